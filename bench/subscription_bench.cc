// Subscription scans: the evaluator over 100,000 documents with 10 subscriptions, and the sync scan
// cursor over a collection of 100,000 documents, whole or from a commit that changed 1,000.
//
//   Evaluate100k_Ours   - Evaluator::evaluate of every document and finalize, 10 subscriptions on
//                         the collection: 6 plain predicates, 2 with LIMIT/OFFSET, 2 with ORDER BY
//                         and LIMIT (documents built and decoded untimed)
//   Evaluate100k_Raw    - the same 10 predicates evaluated on every document straight through the
//                         document evaluator (eval_with_overlay_is_truthy), no bookkeeping
//   ScanFull_Ours       - build_sync_scan_cursor from the start, every item taken
//   ScanFull_Raw        - "SELECT k, v FROM <table>" on our file into owned byte strings
//   ScanIncremental_Ours - the cursor from the commit that changed 1,000 documents
//   ScanIncremental_Raw - "SELECT k, v FROM <table> WHERE s >= ?1 ORDER BY s"
// A table after the runs gives each of our rows against its raw row (median of the repetitions).
#include <benchmark/benchmark.h>
#include <sqlcipher/sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/opening/builder.h"
#include "configuration/persistable_file.h"
#include "configuration/store.h"
#include "crdt/read/doc_read.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/write/batched_write.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/sync_scan/sync_scan_cursor.h"
#include "lume_peer_store/tables/collection_tables.h"
#include "runtime/runtime.h"
#include "service_registry/service_registry.h"
#include "shutdown/coordinated_shutdown.h"
#include "store/document.h"
#include "store/subscription/engine.h"
#include "store_write_transaction_context/write_transaction_context.h"
#include "types/ids/document_id.h"
#include "types/value/value.h"
#include "utils/task_executor.h"

namespace {

namespace zr = zelto::runtime;
namespace lps = zelto::lume_peer_store;
namespace sub = zelto::store::subscription;
using zr::Task;
using zelto::types::DocumentId;
using zelto::types::Value;
using Store = lps::lume_peer_store::LumePeerStore;
using Document = zelto::store::document::Document;

constexpr int kDocs = 100'000;
// Must divide kDocs evenly: fill() uses kDocs / kChanged as the step between rewritten documents,
// so 100,000 / 1,000 rewrites ids 0, 100, 200 and so on up to 99,900.
constexpr int kChanged = 1'000;

// Unlike assert, this stays active in release builds, so a failed setup step or a wrong count ends
// the run before the ratio table is printed.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark failed: %s\n", what);
    std::abort();
  }
}

// Pads n to nine digits, so 42 gives "u000000042" and ids below 1,000,000,000 sort as their
// numbers do. The same n yields the same id, which is how the second write in fill() replaces
// documents instead of adding new ones.
DocumentId doc_id(std::uint64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "u%09llu", static_cast<unsigned long long>(n));
  return DocumentId::from_trusted_str(buf);
}

// Depends on nothing but n and version, so the queries see the same data in each run and a rewrite
// changes just the version field. For n = 5: name user-5, age 25, score 59.5 (5 * 7919 = 39,595,
// remainder 595, divided by 10), active 1, city Oslo.
Value doc_value(std::uint64_t n, std::uint64_t version) {
  Value::Object o;
  o.insert_or_assign("name", Value::string("user-" + std::to_string(n)));
  o.insert_or_assign("age", Value::u64(20 + n % 60));
  // 7919 and 1000 share no factor, so 1,000 consecutive n take each score from 0.0 to 99.9 once,
  // in scattered order; "score < 50" thus matches half of them.
  o.insert_or_assign("score", Value::f64(static_cast<double>((n * 7919) % 1000) / 10.0));
  o.insert_or_assign("active", Value::u64(n % 2));
  o.insert_or_assign("city", Value::string(n % 3 == 0 ? "Lisbon" : "Oslo"));
  o.insert_or_assign("version", Value::u64(version));
  return Value::object(std::move(o));
}

const zelto::crdt::ActorId& actor() {
  static const auto a = zelto::crdt::ActorId::from_siteid64_epoch64(7, 1);
  return a;
}

// ------------------------------------------------------------------ evaluator

struct Subscriptions {
  // The evaluator gets the address of this set, so the object has to outlive it; the benchmarks
  // keep theirs in a function-local static.
  sub::types::StoreQuerySet set = sub::types::StoreQuerySet::new_nothing();
  sub::types::StoreQuerySet nothing = sub::types::StoreQuerySet::new_nothing();
  // The expressions of specs in the same order, for the raw run, which ignores LIMIT, OFFSET and
  // ORDER BY.
  std::vector<zelto::store::query::Expression> predicates;
  sub::types::CollectionName collection = std::make_shared<const std::string>("users");

  Subscriptions() {
    struct Spec {
      const char* where;
      std::optional<std::uint64_t> limit, offset;
      const char* order_by;
    };
    // Selectivity varies widely: "age > 30" takes 49 of the 60 ages, "name == 'user-5'" a single
    // document, and "age < 25 && city == 'Lisbon'" 2 in 60, since of n % 60 from 0 to 4 just 0 and
    // 3 are divisible by 3.
    const Spec specs[] = {
        {"age > 30", {}, {}, nullptr},
        {"city == 'Oslo'", {}, {}, nullptr},
        {"score < 50", {}, {}, nullptr},
        {"active == 1", {}, {}, nullptr},
        {"age < 25 && city == 'Lisbon'", {}, {}, nullptr},
        {"name == 'user-5'", {}, {}, nullptr},
        {"age > 40", 100, 10, nullptr},
        {"score > 90", {}, 500, nullptr},
        {"active == 1", 50, {}, "score"},
        {"city == 'Oslo'", 10, 5, "age"},
    };
    for (const auto& s : specs) {
      sub::types::CompiledQuery c;
      c.expression = *zelto::store::query::Expression::compile_old_builder_query(s.where);
      // Copied here because c is moved into the set at the end of the loop body.
      predicates.push_back(c.expression);
      c.limit = s.limit;
      c.offset = s.offset;
      if (s.order_by) {
        c.order_by.emplace_back(*zelto::ql::Expression::compile_old_builder_query(s.order_by),
                                zelto::types::QuerySortDirection::Ascending);
      }
      set.add_query(collection, sub::types::Query::from_compiled(std::move(c)), sub::types::ScanMode::Full);
    }
  }
};

// Built on the first call and kept for the life of the process. Both evaluator benchmarks call it
// ahead of their timed loop, so they read the same decoded documents and pay nothing for making
// them.
const std::vector<Document>& documents() {
  static const auto* docs = [] {
    auto* v = new std::vector<Document>;
    v->reserve(kDocs);
    for (int i = 0; i < kDocs; ++i) {
      auto d = Document::new_with(doc_id(static_cast<std::uint64_t>(i)), actor(), doc_value(static_cast<std::uint64_t>(i), 0));
      check(d.has_value(), "new document");
      v->push_back(std::move(*d));
    }
    return v;
  }();
  return *docs;
}

void BM_Evaluate100k_Ours(benchmark::State& state) {
  static Subscriptions subs;
  const auto& docs = documents();
  std::uint64_t matched = 0;
  for (auto _ : state) {
    // A fresh evaluator for each iteration: finalize() consumes it, and progress towards a LIMIT
    // or OFFSET must not carry over into the next pass.
    sub::engine::PrioritisedSets sets{{zelto::types::Priority{600}, &subs.set}};
    sub::engine::Evaluator ev(sets, subs.nothing, {}, {}, nullptr);
    for (const auto& d : docs) {
      // Results reach the caller by three routes: returned here, queued for pop_output(), or
      // handed out by finalize(). The loop takes them all, so their cost is measured too. A result
      // counts once if at least one bit is set, whereas the raw run counts each matching
      // predicate, so the two totals are not comparable.
      auto m = ev.evaluate(subs.collection, d);
      if (m && m->match_bits) ++matched;
      while (auto out = ev.pop_output()) matched += out->doc.match_bits ? 1 : 0;
    }
    for (auto& m : std::move(ev).finalize()) matched += m.doc.match_bits ? 1 : 0;
  }
  // Makes the count observable, so the compiler cannot drop the work that produced it.
  benchmark::DoNotOptimize(matched);
  state.SetItemsProcessed(state.iterations() * kDocs);
}

void BM_Evaluate100k_Raw(benchmark::State& state) {
  static Subscriptions subs;
  const auto& docs = documents();
  std::uint64_t matched = 0;
  for (auto _ : state) {
    for (const auto& d : docs) {
      // The id is passed beside the document body as an overlay. It is built once per document and
      // shared by the ten predicates, so its cost is part of the raw time but is not multiplied by
      // ten.
      Value::Object overlay;
      overlay.emplace("_id", d.id().to_value());
      const Value ov(std::move(overlay));
      for (const auto& p : subs.predicates) {
        auto r = zelto::crdt::document::eval_with_overlay_is_truthy(d.crdt(), ov, *p.query_expr_pair());
        // An evaluation error counts as no match.
        matched += r.has_value() && *r;
      }
    }
  }
  benchmark::DoNotOptimize(matched);
  state.SetItemsProcessed(state.iterations() * kDocs);
}

// ------------------------------------------------------------------ scan cursor

std::filesystem::path temp_dir(const char* name) {
  // The process id keeps concurrent runs apart, and removing what is there first guarantees an
  // empty directory, which the exact scan counts rely on.
  auto p = std::filesystem::temp_directory_path() / ("zelto_subscription_bench_" + std::to_string(::getpid())) / name;
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

// Members are initialized in declaration order, and that order matters: the executor takes a
// handle from rt, and the constructor body needs the executor, registry and dir before it can open
// the store.
struct Ours {
  std::optional<zr::Runtime> rt = [] {
    zr::RuntimeOptions o;
    o.worker_threads = 2;
    return std::optional<zr::Runtime>(std::move(*zr::Runtime::create(o)));
  }();
  zelto::utils::TaskExecutor executor{rt->handle()};
  zelto::service_registry::ServiceRegistry registry;
  std::optional<zelto::configuration::ParameterStore> params;
  zelto::shutdown::ShutdownCompletionHandle shutdown;
  std::filesystem::path dir = temp_dir("ours");
  std::optional<Store> store;
  // Id of the commit that rewrote the kChanged documents, set by fill() and used as the inclusive
  // start of the incremental scans.
  std::uint64_t changed_from = 0;

  Ours() {
    auto file = std::make_shared<zelto::configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/zelto/overrides.json"), zelto::configuration::PersistableFileLayer::Map{}, 2);
    params.emplace(zelto::configuration::ParameterStore::create(executor, {file}, file));
    (void)registry.register_service(*params);
    (void)registry.register_service(executor);
    auto backend = rt->block_on(zelto::backend_sqlite3::Backend::builder(dir, registry).build());
    check(backend.has_value(), "open backend");
    std::shared_ptr<zelto::store_backend::Backend> shared = std::move(*backend);
    auto opened = rt->block_on(Store::open_with_backend(shared, 7, registry, shutdown.new_weak_keepalive()));
    check(opened.has_value(), "open store");
    store.emplace(std::move(*opened));
    fill();
  }

  // The caller owns the returned transaction and has to commit it.
  Task<lps::transaction::WriteTransaction> write_txn() {
    auto txn = co_await store->write_transaction(zelto::store_write_transaction_context::WriteTransactionContext(
        zelto::store_write_transaction_context::TxnOriginator::user()));
    check(txn.has_value(), "write transaction");
    co_return std::move(*txn);
  }

  // One batched write of documents [first, first + n) at `version`; the commit id.
  Task<std::uint64_t> write(std::uint64_t first, int n, std::uint64_t version, std::uint64_t stride) {
    auto c = lps::traits::collection(*store, "users");
    check(c.has_value(), "collection");
    auto txn = co_await write_txn();
    // Read now because commit() consumes the transaction.
    const std::uint64_t id = txn.id();
    auto prepared = co_await c->prepare_batched_write(txn);
    check(prepared.has_value(), "prepare batched write");
    // Shared by the whole batch: accumulate_write() adds to it for each document and
    // finish_batched_write() completes it, which must happen before the commit.
    lps::collection::BatchedWriteState st;
    for (int i = 0; i < n; ++i) {
      // With first 0 and stride 100, i = 3 addresses document 300; stride 1 addresses a contiguous
      // run.
      const std::uint64_t k = first + static_cast<std::uint64_t>(i) * stride;
      auto d = Document::new_with(doc_id(k), actor(), doc_value(k, version));
      check(d.has_value(), "new document");
      check((co_await c->accumulate_write(actor(), std::move(*d), nullptr, txn, *prepared, st)).has_value(),
            "accumulate write");
    }
    check((co_await c->finish_batched_write(*prepared, st, txn, true)).has_value(), "finish batched write");
    check((co_await std::move(txn).commit()).has_value(), "commit");
    co_return id;
  }

  void fill() {
    // The order matters: the base write comes first, so that a scan from the second commit finds
    // just the 1,000 rewritten documents. They reuse existing ids, so a full scan still yields
    // 100,000.
    rt->block_on(write(0, kDocs, 0, 1));
    changed_from = rt->block_on(write(0, kChanged, 1, kDocs / kChanged));
  }

  // Counts what the cursor yields, from the start when `from` is empty.
  Task<std::uint64_t> drain(std::optional<std::uint64_t> from) {
    auto txn = co_await store->read_transaction();
    check(txn.has_value(), "read transaction");
    // The inputs hold pointers to this set and to `nothing`. Both are declared before the cursor,
    // so they are destroyed after it.
    auto subs = sub::types::StoreQuerySet::new_nothing();
    subs.add_query(std::make_shared<const std::string>("users"), std::nullopt, sub::types::ScanMode::Incremental);
    auto nothing = sub::types::StoreQuerySet::new_nothing();
    lps::sync_scan::SyncScanInputs inputs;
    inputs.start = sub::scan::SubscriptionScanStart(from);
    inputs.subscriptions = &subs;
    inputs.additional = &nothing;
    auto cursor = co_await lps::sync_scan::build_sync_scan_cursor(*store, *txn, inputs);
    check(cursor.has_value(), "cursor");
    // Items that carry an error are not counted, so a failure shows up as a wrong total in
    // scan_case().
    std::uint64_t n = 0;
    while (auto item = co_await cursor->next()) n += item->has_value();
    co_return n;
  }
};

// Opens and fills the store on first use, so a run filtered to the evaluator benchmarks skips that
// work.
Ours& ours() {
  static Ours* o = new Ours;
  return *o;
}

// Opens its own connection to the file our store has open, so opening, preparing and closing are
// part of each measured iteration. It returns the number of rows read.
std::uint64_t raw_scan(std::optional<std::uint64_t> from) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2((ours().dir / "db.sql").c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, "unix") ==
            SQLITE_OK,
        "raw open");
  const std::string table = lps::collection_table_name("users");
  // The bound is inclusive because `from` is the id of the very commit whose rows are wanted.
  const std::string sql = from ? "SELECT k, v FROM " + table + " WHERE s >= ?1 ORDER BY s" : "SELECT k, v FROM " + table;
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK, "raw prepare");
  if (from) sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(*from));
  std::uint64_t n = 0;
  // Any result other than a row ends the loop; a scan cut short is noticed by the count check in
  // scan_case().
  while (sqlite3_step(st) == SQLITE_ROW) {
    // SQLite's column pointers last only until the next step, so key and value are copied into
    // vectors, which is also the cost of handing out owned bytes.
    const auto* k = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 0));
    std::vector<std::uint8_t> key(k, k + sqlite3_column_bytes(st, 0));
    const auto* v = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 1));
    std::vector<std::uint8_t> value(v, v + sqlite3_column_bytes(st, 1));
    benchmark::DoNotOptimize(key);
    benchmark::DoNotOptimize(value);
    ++n;
  }
  // The statement goes first: sqlite3_close refuses to close a connection that still has one.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

void scan_case(benchmark::State& state, bool incremental, bool raw) {
  // Called ahead of the loop, so opening and filling the store is not timed.
  auto& o = ours();
  const std::optional<std::uint64_t> from = incremental ? std::optional(o.changed_from) : std::nullopt;
  std::uint64_t n = 0;
  for (auto _ : state) n = raw ? raw_scan(from) : o.rt->block_on(o.drain(from));
  // Checks the last iteration's count, outside the timed loop: a scan that missed or repeated
  // documents must not produce a figure.
  check(n == static_cast<std::uint64_t>(incremental ? kChanged : kDocs), "scan count");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

void BM_ScanFull_Ours(benchmark::State& s) { scan_case(s, false, false); }
void BM_ScanFull_Raw(benchmark::State& s) { scan_case(s, false, true); }
void BM_ScanIncremental_Ours(benchmark::State& s) { scan_case(s, true, false); }
void BM_ScanIncremental_Raw(benchmark::State& s) { scan_case(s, true, true); }

BENCHMARK(BM_Evaluate100k_Ours)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Evaluate100k_Raw)->Unit(benchmark::kMillisecond)->Iterations(5);
// Wall-clock time, because the calling thread's CPU time would leave out work done on the
// runtime's own threads.
BENCHMARK(BM_ScanFull_Ours)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ScanFull_Raw)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ScanIncremental_Ours)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_ScanIncremental_Raw)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// Our rows against their raw rows: the ratio of the medians.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Prints as usual and also remembers one time per benchmark. With repetitions, the median is
  // reported after the single runs and overwrites their entry; without them, the single run's time
  // stays.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      std::string name = r.benchmark_name();
      // Cuts the settings the library appends, so "BM_ScanFull_Ours/iterations:5/real_time" is
      // stored as "BM_ScanFull_Ours". The median's suffix follows the slash and goes too.
      if (auto slash = name.find('/'); slash != std::string::npos) name.resize(slash);
      // Given in the benchmark's own unit; the table's "ms" heading holds because all six are
      // registered in milliseconds.
      times_[name] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-28s %12s %12s %8s\n", "case", "ours (ms)", "raw (ms)", "ratio");
    for (const char* c : {"Evaluate100k", "ScanFull", "ScanIncremental"}) {
      const auto o = times_.find(std::string("BM_") + c + "_Ours");
      const auto r = times_.find(std::string("BM_") + c + "_Raw");
      // A filter may have run just one half of a pair, which leaves no ratio to print.
      if (o == times_.end() || r == times_.end()) continue;
      // Above 1 means ours is slower: 30 ms against 20 ms prints 1.50.
      std::printf("%-28s %12.2f %12.2f %8.2f\n", c, o->second, r->second, o->second / r->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
