// ZQL statements run end to end over the document store's real collections on the SQLite backend,
// as a host's statement runs: through the session (core/session/), which makes a fresh core store
// access per statement and calls the query engine's `execute` (request record, statement cache,
// parse on a miss, check, transaction, plan or cached plan, operators, commit, request completion). Each case's statement and data are in
// zql_store_data.h; bench/zql_sqlite_bench.cc runs the SQL equivalents on Debian's SQLite, and
// bench/zql_store_compare runs both and prints the ratios.
//
// Times are real time; the benchmark thread only waits for the statement's task on the runtime.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/opening/builder.h"
#include "configuration/persistable_file.h"
#include "configuration/store.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/write/batched_write.h"
#include "runtime/runtime.h"
#include "service_registry/service_registry.h"
#include "shutdown/coordinated_shutdown.h"
#include "store/document.h"
#include "store_write_transaction_context/write_transaction_context.h"
#include "types/value/value.h"
#include "utils/task_executor.h"
#include "core/session/session.h"
#include "shutdown/until_shutdown.h"
#include "zql/engine/engine.h"
#include "zql/resolver/records/collection.h"
#include "zql/value/item.h"
#include "zql_shared/collection_change_notifier.h"
#include "zql_store_data.h"

namespace {

namespace zr = zelto::runtime;
namespace lps = zelto::lume_peer_store;
using zelto::types::Value;
using zr::Task;
using Store = lps::lume_peer_store::LumePeerStore;
using Document = zelto::store::document::Document;

// Stops the whole process instead of throwing, because set-up has no benchmark state to report
// through. The message is an argument and so is built even when the check passes.
void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
    std::abort();
  }
}

// Moves the value out of the parse result, and aborts on malformed text instead of returning an
// error. It serves both the loading of documents and the arguments of an insert.
Value parse(const std::string& text) {
  auto v = Value::from_json_str(text);
  check(v.has_value(), "JSON of the data");
  return std::move(*v);
}

// Members are initialised in declaration order, and the executor's initialiser needs the runtime's
// handle, so the runtime stays first. The optionals are filled in the constructor's body, each
// once the things it depends on exist.
struct Ours {
  std::optional<zr::Runtime> rt = [] {
    zr::RuntimeOptions o;
    o.worker_threads = 4;
    return std::optional<zr::Runtime>(std::move(*zr::Runtime::create(o)));
  }();
  zelto::utils::TaskExecutor executor{rt->handle()};
  zelto::service_registry::ServiceRegistry registry;
  std::optional<zelto::configuration::ParameterStore> params;
  zelto::shutdown::ShutdownCompletionHandle shutdown;
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("zelto_zql_store_bench_" + std::to_string(::getpid()));
  std::optional<Store> store;
  std::optional<zelto::core::session::Session> session;
  // Start of the next insert's id range. It lives here and not in a case, so ids continue across
  // iterations and cases: after an insert of 100 rows at 10,000,000 the next one starts at
  // 10,000,100.
  long long next_insert_id = 10'000'000;

  // The order matters: the services are registered before the backend builder and the store
  // receive the registry, and the session exists before create_index sends a statement through it.
  // The loads bypass the session and write to the store directly.
  Ours() {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto file = std::make_shared<zelto::configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/zelto/overrides.json"), zelto::configuration::PersistableFileLayer::Map{},
        2);
    params.emplace(zelto::configuration::ParameterStore::create(executor, {file}, file));
    (void)registry.register_service(*params);
    (void)registry.register_service(executor);
    (void)registry.register_service(zelto::zql_shared::CollectionChangeNotifier());
    auto backend = rt->block_on(zelto::backend_sqlite3::Backend::builder(dir, registry).build());
    check(backend.has_value(), "open backend");
    std::shared_ptr<zelto::store_backend::Backend> shared = std::move(*backend);
    auto opened = rt->block_on(Store::open_with_backend(shared, 7, registry, shutdown.new_weak_keepalive()));
    check(opened.has_value(), "open store");
    store.emplace(std::move(*opened));
    rt->block_on(make_engine());
    rt->block_on(load("items", zql_store_bench::kItems, zql_store_bench::item_json));
    rt->block_on(load("groups", zql_store_bench::kGroups, zql_store_bench::group_json));
    // Comes after both loads, so the index is built over documents already present.
    rt->block_on(create_index());
  }
  // The session holds its own copy of the store, so it is released first, then the store, and the
  // directory goes last.
  ~Ours() {
    session.reset();
    store.reset();
    std::filesystem::remove_all(dir);
  }

  // The documents of the JSON texts, stored in one batched write.
  Task<void> load(const char* name, long long n, std::string (*json)(long long)) {
    auto txn = co_await store->write_transaction(zelto::store_write_transaction_context::WriteTransactionContext(
        zelto::store_write_transaction_context::TxnOriginator::user()));
    check(txn.has_value(), "write transaction");
    // Read inside the same transaction; every document written below carries this actor.
    auto actor = co_await store->actor_id(*txn);
    check(actor.has_value(), "actor id");
    auto collection = lps::traits::collection(*store, name);
    check(collection.has_value(), "collection");
    auto prepared = co_await collection->prepare_batched_write(*txn);
    check(prepared.has_value(), "prepare batched write");
    lps::collection::BatchedWriteState state;
    for (long long i = 0; i < n; ++i) {
      // The parsed value is a temporary that ends with this statement, so the object is kept by
      // value, not by reference. This also makes it free to be changed below.
      auto object = parse(json(i)).object_ref();
      auto id = zelto::zql::value::to_id(object.at("_id"));
      check(id.has_value(), "document id");
      // The id is handed to the document separately, so it must be read before this erase and is
      // not stored again among the fields.
      object.erase("_id");
      auto doc = Document::new_with(*id, *actor, Value::object(std::move(object)));
      check(doc.has_value(), "new document");
      auto written = co_await collection->accumulate_write(*actor, std::move(*doc), nullptr, *txn, *prepared, state);
      check(written.has_value(), "accumulate write");
    }
    // The state gathered over all rows is finished once, before the commit; the commit consumes
    // the transaction, so nothing may use it afterwards.
    check((co_await collection->finish_batched_write(*prepared, state, *txn, true)).has_value(), "finish write");
    check((co_await std::move(*txn).commit()).has_value(), "commit");
  }

  // The engine spawns its timed task on the runtime it is made on.
  Task<void> make_engine() {
    auto engine =
        std::make_shared<const zelto::zql::engine::Engine>(zelto::zql::engine::Engine::with_config(*params, nullptr, ""));
    session.emplace(zelto::core::session::Parts{
        .store = std::make_shared<const zelto::shutdown::UntilShutdown<Store>>(*store),
        .registry = registry,
        .engine = std::move(engine),
        .executor = executor,
        // Requests under the store access's own app id, nothing after an eviction: no instance around.
        .app_id = nullptr,
        .post_evict_hook = {},
    });
    // With nothing awaited in the body, this statement is what makes the function a coroutine, so
    // that block_on runs it within the runtime.
    co_return;
  }

  // One statement as the C interface runs it, through the session.
  Task<std::expected<zelto::core::session::Response, zelto::core::session::Error>> execute(
      std::string text, std::optional<zelto::core::session::Arguments> arguments) {
    // Text and arguments are taken by value: the coroutine's frame owns them, whatever temporaries
    // the caller built them from.
    co_return co_await session->statements.execute(std::move(text), std::move(arguments));
  }

  Task<void> create_index() {
    auto created =
        co_await execute(std::string("CREATE INDEX by_k ON items (") + zql_store_bench::kIndexedPath + ")", std::nullopt);
    check(created.has_value(), "create index");
  }
};

Ours& ours() {
  static Ours* o = new Ours;
  return *o;
}

// The first call of ours() does all the set-up, ahead of the timed loop.
void run_case(benchmark::State& state, const zql_store_bench::Case& c) {
  using zql_store_bench::Bind;
  auto& o = ours();
  long long run = 0;
  for (auto _ : state) {
    zelto::core::session::Arguments arguments;
    switch (c.bind) {
      case Bind::none:
        break;
      case Bind::docs:
        // Generating and parsing the new documents is kept out of the measured time.
        state.PauseTiming();
        arguments.emplace("docs", parse(zql_store_bench::inserted_json(o.next_insert_id, c.rows)));
        o.next_insert_id += c.rows;
        state.ResumeTiming();
        break;
      case Bind::id:
        // Steps through the ids in a scattered, repeatable order, the same as the SQLite
        // program's. If kItems were 10,000, runs 0, 1 and 2 would ask for 0, 7919 and 5838.
        arguments.emplace("id", Value::i64(static_cast<int64_t>((run * 7919) % zql_store_bench::kItems)));
        break;
      case Bind::group:
        arguments.emplace("k", Value::i64(static_cast<int64_t>((run * 37) % zql_store_bench::kGroups)));
        break;
    }
    ++run;
    auto outcome = o.rt->block_on(o.execute(c.zql, std::move(arguments)));
    if (!outcome) {
      state.SkipWithError(("failed: " + outcome.error().message()).c_str());
      return;
    }
    // Only the cases bound to an id or a group have their row count compared; the others need only
    // succeed.
    if (c.bind == Bind::id || c.bind == Bind::group) {
      if (static_cast<long long>(outcome->items.size()) != c.rows) {
        state.SkipWithError(("wrong row count " + std::to_string(outcome->items.size())).c_str());
        return;
      }
    }
    benchmark::DoNotOptimize(outcome->items.data());
  }
  // Uses the case's declared row count, not a tally: 200 iterations of a 50-row case report 10,000
  // items.
  state.SetItemsProcessed(state.iterations() * c.rows);
}

}  // namespace

int main(int argc, char** argv) { return zql_store_bench::run_cases(argc, argv, run_case); }
