// Live queries on the SQLite backend: how long a live query takes to run again after a commit of
// one document, reading only what changed (diff scan) beside reading the whole collection (full
// scan), and what registered observers of other collections cost a commit.
//
//   Rerun/<N>/diff, Rerun/<N>/full - a live query "SELECT * FROM c<N> WHERE age = 33" (one document
//       in 60 matches) over a collection of N documents; each iteration commits (untimed) a write
//       of one matching document and then times handle_txn_committed: the evaluation through the
//       query engine over the observer access, the change check and the event. "diff" lets the
//       collection scan start from the previous result and read the documents changed since;
//       "full" switches diff scans off (store_observers_allow_diff_scans false).
//   Rerun/<N>/ordered, Rerun/<N>/ordered_limit - the same with diff scans on for "SELECT * FROM
//       c<N> ORDER BY _id" (every document) and "... ORDER BY version DESC LIMIT 100" (the written
//       document moves to the front of the window).
//   Bulk/<N>/ordered - "SELECT * FROM <fresh collection> ORDER BY _id" started on an empty
//       collection; each iteration writes N documents "bulk-0" .. "bulk-<N-1>" in one commit
//       (untimed) and times the re-run that brings them in: ids of mixed lengths, whose store
//       order agrees with the query's only within each length, as after a bulk sync.
//   Commit/0, Commit/100 - one write of one document to "main" and its commit, with no observers
//       registered, and with 100 started observers on other collections ("unrelated_<i>") in the
//       core's live-query store. Afterwards the program checks that none of the 100 ran again.
//
// Collections are filled once with batched writes of 100,000 documents per commit, untimed. The
// sizes come from the environment variable ZELTO_LQ_BENCH_SIZES (default 1000,10000,100000). All times are real time; the
// benchmark thread waits for the task on the runtime.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/opening/builder.h"
#include "configuration/persistable_file.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "core/live_query/live_query_store.h"
#include "core/live_query/store_live_query.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/live_query/live_query.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/write/batched_write.h"
#include "lume_peer_store/write/write_policy.h"
#include "runtime/runtime.h"
#include "service_registry/service_registry.h"
#include "shutdown/coordinated_shutdown.h"
#include "store/document.h"
#include "store_write_transaction_context/write_transaction_context.h"
#include "utils/task_executor.h"
#include "zql/engine/engine.h"
#include "zql/resolver/records/statement.h"
#include "zql_shared/collection_change_notifier.h"

namespace {

namespace zb = zelto::backend_sqlite3;
namespace zr = zelto::runtime;
namespace lps = zelto::lume_peer_store;
namespace lq = zelto::lume_peer_store::live_query;
namespace clq = zelto::core::live_query;
using zr::Task;
using zelto::types::DocumentId;
using zelto::types::Value;
using Store = lps::lume_peer_store::LumePeerStore;
using Document = zelto::store::document::Document;
using lps::collection::Collection;

constexpr int kBatch = 100'000;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark failed: %s\n", what);
    std::abort();
  }
}

DocumentId doc_id(std::uint64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "d%09llu", static_cast<unsigned long long>(n));
  return DocumentId::from_trusted_str(buf);
}
DocumentId bulk_id(std::uint64_t n) { return DocumentId::from_trusted_str("bulk-" + std::to_string(n)); }

Value doc_value(std::uint64_t n, std::uint64_t version) {
  Value::Object o;
  o.insert_or_assign("name", Value::string("user-" + std::to_string(n)));
  o.insert_or_assign("age", Value::u64(n % 60));
  o.insert_or_assign("version", Value::u64(version));
  o.insert_or_assign("city", Value::string(n % 3 == 0 ? "Lisbon" : "Oslo"));
  return Value::object(std::move(o));
}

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
  std::filesystem::path dir;
  std::optional<Store> store;
  std::optional<zelto::zql::engine::Engine> engine;
  std::map<int, bool> filled;

  Ours() {
    dir = std::filesystem::temp_directory_path() / ("zelto_live_query_bench_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto file = std::make_shared<zelto::configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/zelto/overrides.json"), zelto::configuration::PersistableFileLayer::Map{},
        2);
    params.emplace(zelto::configuration::ParameterStore::create(executor, {file}, file));
    (void)registry.register_service(*params);
    (void)registry.register_service(executor);
    (void)registry.register_service(zelto::zql_shared::CollectionChangeNotifier());
    auto backend = rt->block_on(zb::Backend::builder(dir, registry).build());
    check(backend.has_value(), "open backend");
    std::shared_ptr<zelto::store_backend::Backend> shared = std::move(*backend);
    auto opened = rt->block_on(Store::open_with_backend(shared, 7, registry, shutdown.new_weak_keepalive()));
    check(opened.has_value(), "open store");
    store.emplace(std::move(*opened));
    engine = rt->block_on([](zelto::configuration::ParameterStore& p) -> Task<zelto::zql::engine::Engine> {
      co_return zelto::zql::engine::Engine::with_config(p, nullptr, "");
    }(*params));
    check(registry.register_service(*engine).has_value(), "engine");
  }
  ~Ours() { std::filesystem::remove_all(dir); }

  template <class T>
  T run(Task<T> t) {
    return rt->block_on(std::move(t));
  }
  Collection collection(const std::string& name) {
    auto c = lps::traits::collection(*store, name);
    check(c.has_value(), "collection");
    return std::move(*c);
  }
  Task<lps::transaction::WriteTransaction> write_txn() {
    auto txn = co_await store->write_transaction(zelto::store_write_transaction_context::WriteTransactionContext(
        zelto::store_write_transaction_context::TxnOriginator::user()));
    check(txn.has_value(), "write transaction");
    co_return std::move(*txn);
  }
  // One write of one document, committed.
  Task<void> put(std::string coll, std::uint64_t n, std::uint64_t version) {
    auto txn = co_await write_txn();
    auto c = collection(coll);
    auto w = co_await c.insert_value_with_strategy(txn, doc_id(n), doc_value(n, version),
                                                   lps::collection::WriteStrategy::UpdateAll);
    check(w.has_value(), "put");
    check((co_await std::move(txn).commit()).has_value(), "commit");
  }
  Task<void> fill(std::string coll, int n, DocumentId (*id_of)(std::uint64_t) = doc_id) {
    auto rtxn = co_await store->read_transaction();
    check(rtxn.has_value(), "read transaction");
    auto actor = co_await store->actor_id(*rtxn);
    check(actor.has_value(), "actor id");
    { auto ended = std::move(*rtxn); }
    auto c = collection(coll);
    for (int first = 0; first < n; first += kBatch) {
      const int count = std::min(kBatch, n - first);
      auto txn = co_await write_txn();
      auto prepared = co_await c.prepare_batched_write(txn);
      check(prepared.has_value(), "prepare batched write");
      lps::collection::BatchedWriteState state;
      for (int i = 0; i < count; ++i) {
        const auto k = static_cast<std::uint64_t>(first + i);
        auto d = Document::new_with(id_of(k), *actor, doc_value(k, 0));
        check(d.has_value(), "new document");
        check((co_await c.accumulate_write(*actor, std::move(*d), nullptr, txn, *prepared, state)).has_value(),
              "accumulate");
      }
      check((co_await c.finish_batched_write(*prepared, state, txn, true)).has_value(), "finish batched write");
      check((co_await std::move(txn).commit()).has_value(), "commit");
    }
  }
  std::string ensure(int n) {
    std::string coll = std::to_string(n);
    coll.insert(coll.begin(), 'c');
    if (!filled[n]) {
      run(fill(coll, n));
      filled[n] = true;
    }
    return coll;
  }
};
Ours& ours() {
  static Ours* o = new Ours;
  return *o;
}

// The selects of Rerun, by its third argument.
std::string rerun_select(const std::string& coll, std::int64_t kind) {
  switch (kind) {
    case 1: return "SELECT * FROM " + coll + " ORDER BY _id";
    case 2: return "SELECT * FROM " + coll + " ORDER BY version DESC LIMIT 100";
    default: return "SELECT * FROM " + coll + " WHERE age = 33";
  }
}

void Rerun(benchmark::State& state) {
  auto& o = ours();
  const int n = static_cast<int>(state.range(0));
  const bool diff = state.range(1) != 0;
  const std::string coll = o.ensure(n);
  check(o.params->set<bool>("store_observers_allow_diff_scans", diff).has_value(), "parameter");

  auto parsed = zelto::zql::resolver::Statement::parse(rerun_select(coll, state.range(2)), {}, 0);
  check(parsed.has_value(), "parse");
  auto statement = std::make_shared<const zelto::zql::resolver::Statement>(std::move(*parsed));
  auto events = std::make_shared<std::atomic<std::uint64_t>>(0);
  lq::LiveQuery live(*o.store, lq::ZqlQuery{statement, zelto::zql::flags::FeatureFlags::kLegacyProjection},
                     std::make_shared<zelto::zql::engine::Engine>(*o.engine), lq::observer_access_factory(*o.store, nullptr),
                     false, [events](const lq::Event&, const lq::SharedTypeDef&) { ++*events; });
  live.pacing.availability = lq::ConsumerAvailability::AlwaysAvailable;
  check(o.run(live.start()).has_value(), "start");
  check((live.diff_scan_state().has_value() || live.reads_changes_only()) == diff, "diff scans as configured");

  std::uint64_t version = 1'000'000;
  for (auto _ : state) {
    state.PauseTiming();
    o.run(o.put(coll, 33, ++version));  // id 33 has age 33: it is in the result
    state.ResumeTiming();
    check(o.run(live.handle_txn_committed()).has_value(), "re-run");
  }
  check(events->load() == static_cast<std::uint64_t>(state.iterations()) + 1, "every commit changed the result");
  state.counters["docs"] = n;
}

void Bulk(benchmark::State& state) {
  auto& o = ours();
  const int n = static_cast<int>(state.range(0));
  check(o.params->set<bool>("store_observers_allow_diff_scans", true).has_value(), "parameter");
  std::uint64_t events_seen = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string coll = "bulk" + std::to_string(n) + "_" + std::to_string(events_seen);
    auto parsed = zelto::zql::resolver::Statement::parse("SELECT * FROM " + coll + " ORDER BY _id", {}, 0);
    check(parsed.has_value(), "parse");
    auto statement = std::make_shared<const zelto::zql::resolver::Statement>(std::move(*parsed));
    auto size = std::make_shared<std::atomic<std::size_t>>(0);
    lq::LiveQuery live(*o.store, lq::ZqlQuery{statement, zelto::zql::flags::FeatureFlags::kLegacyProjection},
                       std::make_shared<zelto::zql::engine::Engine>(*o.engine),
                       lq::observer_access_factory(*o.store, nullptr), false,
                       [size](const lq::Event& event, const lq::SharedTypeDef&) {
                         if (const auto* u = std::get_if<lq::UpdateEvent>(&event)) *size = u->documents->size();
                       });
    live.pacing.availability = lq::ConsumerAvailability::AlwaysAvailable;
    check(o.run(live.start()).has_value(), "start");
    o.run(o.fill(coll, n, bulk_id));
    state.ResumeTiming();
    check(o.run(live.handle_txn_committed()).has_value(), "re-run");
    state.PauseTiming();
    check(*size == static_cast<std::size_t>(n), "the re-run shows every document");
    ++events_seen;
    state.ResumeTiming();
  }
  state.counters["docs"] = n;
}

void Commit(benchmark::State& state) {
  auto& o = ours();
  const int observers = static_cast<int>(state.range(0));
  std::optional<clq::LiveQueryStore> lqs;
  std::vector<clq::LiveQueryId> ids;
  const auto requests_before = o.engine->vitals()->requests.load();
  if (observers > 0) {
    auto eng = std::make_shared<zelto::zql::engine::Engine>(*o.engine);
    lqs.emplace(*o.store, clq::observer_access_factory(*o.store, eng, o.registry), o.registry,
                clq::store_live_query_maker(eng, o.registry), [](std::string_view) { return false; });
    for (int i = 0; i < observers; ++i) {
      const std::string text = "SELECT * FROM unrelated_" + std::to_string(i);
      auto parsed = zelto::zql::resolver::Statement::parse(text, {}, 0);
      check(parsed.has_value(), "parse");
      clq::QueryDescription query =
          clq::ZqlSelectQuery{text, std::make_shared<const zelto::zql::resolver::select::Select>(*parsed->as_select())};
      const auto id = clq::LiveQueryId::new_random();
      check(o.run(lqs->register_live_query_impl(id, std::move(query), false, {}, false, [](clq::LiveQueryEvent) {}))
                .has_value(),
            "register");
      check(o.run(lqs->start_live_query(id)).has_value(), "start");
      ids.push_back(id);
    }
  }
  const auto requests_started = o.engine->vitals()->requests.load();
  check(requests_started - requests_before == static_cast<std::uint64_t>(observers), "one first run each");
  std::uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    o.run(o.put("main", n % 1000, n));
  }
  // Let the observers' refresh tasks see the last commits before counting.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  check(o.engine->vitals()->requests.load() == requests_started, "no observer of another collection ran again");
  for (const auto& id : ids) o.run(lqs->stop_live_query(id));
}

std::vector<int> sizes_from_env() {
  std::vector<int> out;
  const char* env = std::getenv("ZELTO_LQ_BENCH_SIZES");
  std::string s = env ? env : "1000,10000,100000";
  std::size_t at = 0;
  while (at < s.size()) {
    auto comma = s.find(',', at);
    out.push_back(std::stoi(s.substr(at, comma - at)));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  for (int n : sizes_from_env()) {
    for (int diff : {1, 0}) {
      const std::string name = "Rerun/" + std::to_string(n) + (diff ? "/diff" : "/full");
      benchmark::RegisterBenchmark(name.c_str(), Rerun)->Args({n, diff, 0})->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(n >= 100000 ? 10 : 50);
    }
    for (const auto& [kind, label] : {std::pair{1, "/ordered"}, std::pair{2, "/ordered_limit"}}) {
      const std::string name = "Rerun/" + std::to_string(n) + label;
      benchmark::RegisterBenchmark(name.c_str(), Rerun)->Args({n, 1, kind})->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(n >= 100000 ? 10 : 50);
    }
  }
  for (int n : sizes_from_env()) {
    const std::string name = "Bulk/" + std::to_string(n) + "/ordered";
    benchmark::RegisterBenchmark(name.c_str(), Bulk)->Arg(n)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(n >= 100000 ? 5 : 20);
  }
  benchmark::RegisterBenchmark("Commit/0", Commit)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(300);
  benchmark::RegisterBenchmark("Commit/100", Commit)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(300);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
