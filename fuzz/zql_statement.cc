// Statement texts and their CBOR arguments from hosts, run through the core's session as a host's
// statements run (parse, check, plan, operators, transaction) over an in-memory store that holds
// a few documents: whatever the text, the session answers with a response or an error, and the
// error renders.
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
#include "harness.h"
#include "lume_peer_store/lume_peer_store.h"
#include "runtime/runtime.h"
#include "service_registry/service_registry.h"
#include "shutdown/coordinated_shutdown.h"
#include "shutdown/until_shutdown.h"
#include "types/value/value.h"
#include "utils/task_executor.h"
#include "zql/engine/engine.h"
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
      auto r = co_await session->statements.execute(std::move(text), std::move(args));
      if (!r) (void)r.error().message();
      co_return;
    }
    auto txn = co_await session->transactions.begin(false, std::string("fuzz"));
    FUZZ_CHECK_MSG(txn.has_value(), txn.error().message());
    auto r = co_await session->transactions.execute(*txn, std::move(text), std::move(args));
    if (!r) (void)r.error().message();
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

  std::optional<core::session::Arguments> args;
  if (nul) {
    auto value = types::Value::from_cbor_bytes(fuzz::bytes(data + 1 + text_size + 1, rest - text_size - 1));
    // Arguments that are not a map of values are the C interface's to refuse; the session never sees them.
    if (!value || !value->is_object()) return 0;
    args.emplace();
    for (auto& [name, v] : value->object_ref()) args->insert_or_assign(std::string(name), std::move(v));
  }
  const World& w = world();
  w.rt->block_on(w.run(std::move(text), std::move(args), rolled_back));
  return 0;
}
