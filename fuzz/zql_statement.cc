// Statement texts and their CBOR arguments from hosts, run through the core's session as a host's
// statements run (parse, check, plan, operators, transaction) over an in-memory store that holds
// a few documents, and the answer handed over as the C interface hands it: the arguments decoded
// by its reader, the rows made into its query-result items and each item read through its
// exported functions as CBOR and as JSON, the errors turned into its error records. Whatever the
// text, the answer is a result whose every item reads (as a map, in both forms) or an error that
// renders.
//
// Input: one mode byte, the statement text, and after a NUL byte the arguments as CBOR (a map of
// names to values). Bit 0 of the mode runs the statement inside an explicit write transaction
// that is rolled back afterwards, so the store stays as it was; without it the statement runs on
// its own and a write commits.
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "backend_in_memory/backend.h"
#include "configuration/persistable_file.h"
#include "configuration/store.h"
#include "core/session/session.h"
#include "ffi/store/zql/execute.h"
#include "ffi/store/zql/ffi_access.h"
#include "ffi/store/zql/response.h"
#include "harness.h"
#include "lume_peer_store/lume_peer_store.h"
#include "runtime/runtime.h"
#include "service_registry/service_registry.h"
#include "shutdown/coordinated_shutdown.h"
#include "shutdown/until_shutdown.h"
#include "types/value/value.h"
#include "types/value/value_cbor.h"
#include "utils/task_executor.h"
#include "zql/engine/engine.h"
#include "zelto.h"
#include "zql_shared/collection_change_notifier.h"

namespace {
using namespace zelto;
using Store = lume_peer_store::lume_peer_store::LumePeerStore;

// The documents every input finds (committed once, before the first input).
constexpr const char* kSeed[] = {
    "INSERT INTO cars DOCUMENTS ({'_id': 1, 'make': 'a', 'year': 2001, 'tags': ['x', 'y'], 'o': {'p': 1, 'q': "
    "[1, 2]}}), ({'_id': 'two', 'make': 'b', 'year': 1999, 'price': 2.5}), ({'_id': {'k': 3}, 'make': NULL})",
    "INSERT INTO COLLECTION people (`n` PN_COUNTER, `m` MAP(`a` REGISTER)) DOCUMENTS ({'_id': 1, 'name': 'x'})",
};

// The session's answer as a host receives it: a failure becomes the C interface's error record
// (whose message renders), rows become its query-result handle, and every item of that handle
// reads through the exported functions a host calls. An item whose JSON is empty did not read
// back as a map: the C interface then hands the host nothing, which only bytes it never writes
// may cause.
void hand_over(std::expected<zql::request::ExecuteResponse, core::session::Error> answer) {
  if (!answer) {
    (void)ffi::from_session_error(answer.error()).description();
    return;
  }
  auto result = ffi::query_result_from_response(std::move(*answer));
  if (!result) {
    (void)result.error().description();
    return;
  }
  FfiQueryResult_t* handle = ffi::QueryResult::into_c(std::move(*result));
  const std::size_t count = zeltoffi_query_result_item_count(handle);
  for (std::size_t i = 0; i < count; ++i) {
    FfiQueryResultItem_t* item = zeltoffi_query_result_item_at(handle, i);
    FUZZ_CHECK(item != nullptr);
    slice_boxed_uint8_t cbor = zeltoffi_query_result_item_cbor(item);
    auto map = types::value_from_cbor_bytes(std::span<const std::uint8_t>(cbor.ptr, cbor.len), types::NonFinite::Keep);
    FUZZ_CHECK_MSG(map.has_value() && map->is_object(), fuzz::hex(std::span<const std::uint8_t>(cbor.ptr, cbor.len)));
    zelto_c_bytes_free(cbor);
    char_p_boxed_t json = zeltoffi_query_result_item_json(item);
    const std::string text = json != nullptr ? json : "";
    zelto_c_string_free(json);
    FUZZ_CHECK_MSG(!text.empty() && text.front() == '{', "item " + std::to_string(i) + " has no JSON");
    auto parsed = types::Value::from_json_str(text);
    FUZZ_CHECK_MSG(parsed.has_value() && parsed->is_object(), text);
    zeltoffi_query_result_item_free(item);
  }
  zeltoffi_query_result_free(handle);
}

// One store and session for the whole run. Kept until the process ends: its runtime's threads
// are still serving it when the harness returns.
struct World {
  World() {
    runtime::RuntimeOptions o;
    o.worker_threads = 2;
    rt.emplace(std::move(*runtime::Runtime::create(o)));
    executor.emplace(rt->handle());
    auto file = std::make_shared<configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/zelto/overrides.json"), configuration::PersistableFileLayer::Map{}, 2);
    params.emplace(configuration::ParameterStore::create(*executor, {file}, file));
    (void)registry.register_service(*params);
    (void)registry.register_service(*executor);
    (void)registry.register_service(zql_shared::CollectionChangeNotifier());
    rt->block_on(setup(this));
  }

  // The store, the engine and the session are made on the runtime, as the core makes its own.
  static runtime::Task<void> setup(World* w) {
    auto store = co_await Store::open_with_backend(backend_in_memory::Backend::create(), 7, w->registry,
                                                   w->shutdown.new_weak_keepalive());
    FUZZ_CHECK_MSG(store.has_value(), store.error().message());
    auto engine = std::make_shared<const zql::engine::Engine>(zql::engine::Engine::with_config(*w->params, nullptr, ""));
    (void)w->registry.register_service(*engine);
    w->session.emplace(core::session::Parts{
        .store = std::make_shared<const shutdown::UntilShutdown<Store>>(std::move(*store)),
        .registry = w->registry,
        .engine = std::move(engine),
        .executor = *w->executor,
        .app_id = nullptr,
        .post_evict_hook = {},
    });
    for (const char* text : kSeed) {
      auto done = co_await w->session->statements.execute(text, std::nullopt);
      FUZZ_CHECK_MSG(done.has_value(), done.error().message());
    }
  }

  runtime::Task<void> run(std::string text, std::optional<core::session::Arguments> args, bool rolled_back) const {
    if (!rolled_back) {
      hand_over(co_await session->statements.execute(std::move(text), std::move(args)));
      co_return;
    }
    auto txn = co_await session->transactions.begin(false, std::string("fuzz"));
    FUZZ_CHECK_MSG(txn.has_value(), txn.error().message());
    hand_over(co_await session->transactions.execute(*txn, std::move(text), std::move(args)));
    auto done = co_await session->transactions.complete(*txn, core::session::CompletionAction::Rollback);
    FUZZ_CHECK_MSG(done.has_value(), done.error().message());
  }

  std::optional<runtime::Runtime> rt;
  std::optional<utils::TaskExecutor> executor;
  std::optional<configuration::ParameterStore> params;
  service_registry::ServiceRegistry registry;
  shutdown::ShutdownCompletionHandle shutdown;
  std::optional<core::session::Session> session;
};

const World& world() {
  static const World* w = new World();
  return *w;
}

}  // namespace

ZELTO_FUZZ_TARGET(zql_statement) {
  if (size < 1) return 0;
  const bool rolled_back = (data[0] & 1) != 0;
  const char* begin = reinterpret_cast<const char*>(data + 1);
  const std::size_t rest = size - 1;
  const void* nul = std::memchr(begin, 0, rest);
  const std::size_t text_size = nul ? static_cast<const char*>(nul) - begin : rest;
  std::string text(begin, text_size);

  // Text that is not UTF-8, and arguments that are not a map of values, are refused by the C
  // interface as a host's call would be; the session never sees them.
  if (!ffi::statement_text(text)) return 0;
  std::optional<core::session::Arguments> args;
  if (nul) {
    auto decoded = ffi::args_from_cbor_bytes(fuzz::bytes(data + 1 + text_size + 1, rest - text_size - 1));
    if (!decoded) return 0;
    args = std::move(*decoded);
  }
  const World& w = world();
  w.rt->block_on(w.run(std::move(text), std::move(args), rolled_back));
  return 0;
}
