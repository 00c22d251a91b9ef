// Merging received diffs into a collection on the SQLite backend, beside the local batched write
// of the same documents, in one run.
//
// Every case handles 10,000 small documents (five fields) of one collection in one write
// transaction and commits; the diffs and documents are built untimed. Diffs per second are the
// items per second of each row.
//   LocalBatch10k     - prepare_batched_write, accumulate_write of 10,000 new documents,
//                       finish_batched_write, commit: the local write of the same documents
//   MergeNew10k       - insert_diffs_batch of the 10,000 complete diffs of new documents
//   MergeRedundant10k - the same diffs once more into a collection that holds them already
//                       (every diff is redundant: read and compared, nothing written)
//   MergeMixed10k     - 9,000 redundant diffs and 1,000 of new documents, interleaved
// After the runs a table gives each merge row against the local batched write: median time per
// iteration over the repetitions (run with --benchmark_repetitions=3 or so), its range, and the
// ratio of the medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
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
#include "configuration/store.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/sync/sync_store.h"
#include "lume_peer_store/write/batched_write.h"
#include "runtime/runtime.h"
#include "service_registry/service_registry.h"
#include "shutdown/coordinated_shutdown.h"
#include "store/document.h"
#include "store/sync_store.h"
#include "store_write_transaction_context/write_transaction_context.h"
#include "types/ids/document_id.h"
#include "types/value/value.h"
#include "utils/task_executor.h"

namespace {

namespace zb = zelto::backend_sqlite3;
namespace zr = zelto::runtime;
namespace lps = zelto::lume_peer_store;
using zr::Task;
using zelto::crdt::document::DocumentDiff;
using zelto::store::sync_store::DiffBatchEntry;
using zelto::types::DocumentId;
using zelto::types::Value;
using Store = lps::lume_peer_store::LumePeerStore;
using Document = zelto::store::document::Document;
using lps::collection::Collection;

// Times four ways of writing 10,000 documents through one store that all cases share, then prints
// how each merge case compares with the local write. The merge cases go through merge_batch, which
// copies the diffs, opens a replication transaction, inserts the batch, checks the outcome codes
// and commits. Static counters outlive a single run of a case, so repetitions keep making new ids,
// while the redundant and mixed cases share a collection that stored_diffs fills once.
// RatioReporter gathers the times as runs are reported and prints its table at the end.
constexpr int kDocs = 10'000;
constexpr int kNewInMixed = 1'000;

// An ordinary function rather than assert, which NDEBUG would remove: many call sites do the
// awaited work inside the argument, so it has to be evaluated in every build.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark failed: %s\n", what);
    std::abort();
  }
}

// The process id keeps runs that overlap in separate directories. main removes this same path at
// the end.
std::filesystem::path bench_root() {
  return std::filesystem::temp_directory_path() / ("zelto_diff_merge_bench_" + std::to_string(::getpid()));
}

// Each case has its own prefix, so their ids cannot collide: prefix n and number 42 give
// n000000042.
DocumentId doc_id(char prefix, std::uint64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%09llu", prefix, static_cast<unsigned long long>(n));
  return DocumentId::from_trusted_str(buf);
}

// The content depends on n alone. For n = 75 the name is user-75, the age 20 + 15 = 35, the score
// 7.5, active is 1 and the city is Lisbon, as 75 divides by 3.
Value doc_value(std::uint64_t n) {
  Value::Object o;
  o.insert_or_assign("name", Value::string("user-" + std::to_string(n)));
  o.insert_or_assign("age", Value::u64(20 + n % 60));
  o.insert_or_assign("score", Value::f64(static_cast<double>(n % 1000) / 10.0));
  o.insert_or_assign("active", Value::u64(n % 2));
  o.insert_or_assign("city", Value::string(n % 3 == 0 ? "Lisbon" : "Oslo"));
  return Value::object(std::move(o));
}

const zelto::crdt::ActorId& peer_actor() {
  static const auto actor = zelto::crdt::ActorId::from_siteid64_epoch64(99, 5);
  return actor;
}

// A received diff, with the id bytes it arrived with.
struct Received {
  DocumentId id;
  DocumentDiff diff;
};

Received received(char prefix, std::uint64_t n) {
  auto doc = Document::new_with(doc_id(prefix, n), peer_actor(), doc_value(n));
  check(doc.has_value(), "peer document");
  auto diff = doc->crdt().gen_complete_diff(zelto::crdt::CRDTVersion::V6);
  check(diff.has_value(), "complete diff");
  return {doc->id(), std::move(*diff)};
}

// Members are initialised in the order they are declared, and executor takes its handle from rt,
// so rt must stay above it.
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
  std::optional<Store> store;

  Ours() {
    auto dir = bench_root() / "ours";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto file = std::make_shared<zelto::configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/zelto/overrides.json"),
        zelto::configuration::PersistableFileLayer::Map{}, 2);
    params.emplace(zelto::configuration::ParameterStore::create(executor, {file}, file));
    (void)registry.register_service(*params);
    (void)registry.register_service(executor);
    auto backend = rt->block_on(zb::Backend::builder(dir, registry).build());
    check(backend.has_value(), "open backend");
    std::shared_ptr<zelto::store_backend::Backend> shared = std::move(*backend);
    auto opened = rt->block_on(Store::open_with_backend(shared, 7, registry, shutdown.new_weak_keepalive()));
    check(opened.has_value(), "open store");
    store.emplace(std::move(*opened));
  }
  // Blocks the calling thread until the task ends, which lets the plain benchmark functions drive
  // coroutines.
  template <class T>
  T run(Task<T> t) {
    return rt->block_on(std::move(t));
  }
  // The caller owns the returned transaction and has to commit it. A failed open aborts the
  // benchmark.
  Task<lps::transaction::WriteTransaction> write_txn(zelto::store_write_transaction_context::TxnOriginator who) {
    auto txn = co_await store->write_transaction(zelto::store_write_transaction_context::WriteTransactionContext(who));
    check(txn.has_value(), "write transaction");
    co_return std::move(*txn);
  }
};
// Built on the first call, which the cases make before their timed loop, and never deleted, so no
// destructor of the store or runtime runs at exit.
Ours& ours() {
  static Ours* o = new Ours;
  return *o;
}

zelto::store_write_transaction_context::TxnOriginator replication() {
  return zelto::store_write_transaction_context::TxnOriginator::replication({});
}

// One merged batch, committed; every outcome is checked against `expect` (0 for any).
Task<void> merge_batch(Ours& o, const std::string& collection, const std::vector<Received>& diffs, std::uint8_t expect) {
  // The store takes the diffs it is lent.
  std::vector<Received> lent = diffs;
  // The copy above and this list are made while the timer runs, so both count in the merge rows.
  std::vector<DiffBatchEntry> batch;
  batch.reserve(lent.size());
  // Each entry points at a diff inside `lent`, so `lent` must not be resized and must outlive the
  // insert.
  for (auto& d : lent) batch.push_back({collection, d.id.bytes(), &d.diff});
  auto txn = co_await o.write_txn(replication());
  auto outcomes = co_await lps::sync::insert_diffs_batch(*o.store, txn, batch, nullptr);
  check(outcomes.has_value(), "insert_diffs_batch");
  // Callers pass 1 where every document is new and 2 where every diff is redundant. The mixed case
  // passes 0, because its batch yields more than one code.
  if (expect != 0) check(std::ranges::all_of(*outcomes, [&](std::uint8_t c) { return c == expect; }), "outcomes");
  check((co_await lps::sync::commit(*o.store, std::move(txn))).has_value(), "commit");
}

void BM_LocalBatch10k(benchmark::State& state) {
  auto& o = ours();
  // A coroutine's frame keeps its parameters but not the captures of its closure, so the inputs
  // come in as arguments.
  o.run([](Ours& o, benchmark::State& state) -> Task<void> {
    auto c = lps::traits::collection(*o.store, "local");
    check(c.has_value(), "collection");
    // Static because each repetition calls the function again: with 3 iterations a run, the second
    // repetition starts at id 30,000 instead of meeting ids already stored.
    static std::uint64_t first = 0;
    for (auto _ : state) {
      state.PauseTiming();
      std::vector<Document> docs;
      for (int i = 0; i < kDocs; ++i) {
        auto d = Document::new_with(doc_id('l', first + i), peer_actor(), doc_value(first + i));
        check(d.has_value(), "document");
        docs.push_back(std::move(*d));
      }
      first += kDocs;
      state.ResumeTiming();
      auto txn = co_await o.write_txn(zelto::store_write_transaction_context::TxnOriginator::user());
      auto actor = co_await o.store->actor_id(txn);
      check(actor.has_value(), "actor id");
      auto prepared = co_await c->prepare_batched_write(txn);
      check(prepared.has_value(), "prepare batched write");
      // One pending state passes through all 10,000 writes and then into finish_batched_write,
      // which comes before the commit.
      lps::collection::BatchedWriteState pending;
      for (auto& d : docs) {
        check((co_await c->accumulate_write(*actor, std::move(d), nullptr, txn, *prepared, pending)).has_value(),
              "accumulate write");
      }
      check((co_await c->finish_batched_write(*prepared, pending, txn, true)).has_value(), "finish batched write");
      check((co_await std::move(txn).commit()).has_value(), "commit");
    }
  }(o, state));
  state.SetItemsProcessed(state.iterations() * kDocs);
}

void BM_MergeNew10k(benchmark::State& state) {
  auto& o = ours();
  o.run([](Ours& o, benchmark::State& state) -> Task<void> {
    static std::uint64_t first = 0;
    for (auto _ : state) {
      state.PauseTiming();
      std::vector<Received> diffs;
      for (int i = 0; i < kDocs; ++i) diffs.push_back(received('n', first + i));
      first += kDocs;
      state.ResumeTiming();
      co_await merge_batch(o, "merged_new", diffs, 1);
    }
  }(o, state));
  state.SetItemsProcessed(state.iterations() * kDocs);
}

// The diffs of the documents that the redundant and mixed cases find stored already.
const std::vector<Received>& stored_diffs() {
  // The first caller fills merged_old and later callers get the same diffs. The vector is never
  // freed, so references to it stay valid until exit.
  static const std::vector<Received>* diffs = [] {
    auto* d = new std::vector<Received>;
    for (int i = 0; i < kDocs; ++i) d->push_back(received('r', static_cast<std::uint64_t>(i)));
    ours().run(merge_batch(ours(), "merged_old", *d, 1));
    return d;
  }();
  return *diffs;
}

void BM_MergeRedundant10k(benchmark::State& state) {
  auto& o = ours();
  // stored_diffs blocks on a task of its own, so it is called before this case starts its task;
  // that also keeps the filling out of the timed loop.
  const auto& diffs = stored_diffs();
  o.run([](Ours& o, benchmark::State& state, const std::vector<Received>& diffs) -> Task<void> {
    for (auto _ : state) co_await merge_batch(o, "merged_old", diffs, 2);
  }(o, state, diffs));
  state.SetItemsProcessed(state.iterations() * kDocs);
}

void BM_MergeMixed10k(benchmark::State& state) {
  auto& o = ours();
  const auto& stored = stored_diffs();
  o.run([](Ours& o, benchmark::State& state, const std::vector<Received>& stored) -> Task<void> {
    static std::uint64_t first = 0;
    constexpr int every = kDocs / kNewInMixed;
    for (auto _ : state) {
      state.PauseTiming();
      std::vector<Received> diffs;
      for (int i = 0; i < kDocs; ++i) {
        // With every = 10, positions 0, 10, up to 9,990 take new documents, which makes 1,000. The
        // other 9,000 take the stored diff at their own position, and the stored diffs at the
        // replaced positions are left out.
        diffs.push_back(i % every == 0 ? received('m', first++) : stored[static_cast<std::size_t>(i)]);
      }
      state.ResumeTiming();
      co_await merge_batch(o, "merged_old", diffs, 0);
    }
  }(o, state, stored));
  state.SetItemsProcessed(state.iterations() * kDocs);
}

// Wall time is measured because the runtime has worker threads of its own, whose work the
// benchmark thread's CPU time would leave out.
BENCHMARK(BM_LocalBatch10k)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeNew10k)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
// Registered ahead of the mixed case, which adds documents to the collection that both use.
BENCHMARK(BM_MergeRedundant10k)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeMixed10k)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  // Aggregate rows such as the mean are skipped, so that only real repetitions enter the median.
  // The accumulated time is in seconds for the whole run: 1.5 s over 3 iterations is stored as
  // 0.5.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      // The function name comes without suffixes for iterations or time type, so Finalize can look
      // cases up by their bare names.
      seconds_[r.run_name.function_name].push_back(r.real_accumulated_time / static_cast<double>(r.iterations));
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const char* merges[] = {"MergeNew10k", "MergeRedundant10k", "MergeMixed10k"};
    const auto local = seconds_.find("BM_LocalBatch10k");
    // A benchmark filter can leave out the local case; without it there is no ratio to give and no
    // table is printed.
    if (local == seconds_.end()) return;
    const Summary l = summary(local->second);
    std::printf("\nTime per iteration (10,000 documents): median [lowest - highest] over the repetitions; ratio of "
                "the medians.\n");
    std::printf("%-18s %-30s %-30s %7s %12s\n", "case", "merge", "local batched write", "ratio", "diffs/s");
    for (const char* m : merges) {
      const auto found = seconds_.find(std::string("BM_") + m);
      if (found == seconds_.end()) continue;
      const Summary s = summary(found->second);
      // The median is in seconds per batch, so 0.5 s gives 10,000 / 0.5 = 20,000 diffs per second.
      std::printf("%-18s %-30s %-30s %6.2fx %12.0f\n", m, s.text.c_str(), l.text.c_str(), s.median / l.median,
                  kDocs / s.median);
    }
  }

 private:
  struct Summary {
    double median;
    std::string text;
  };
  // Takes a copy because it sorts. The vector must not be empty, which holds here since a key in
  // seconds_ is created only together with its first value. Times 0.1, 0.2, 0.3 and 0.4 give the
  // median 0.25 and the text 250.0ms [100.0 - 400.0].
  static Summary summary(std::vector<double> v) {
    std::ranges::sort(v);
    const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.1fms [%.1f - %.1f]", median * 1e3, v.front() * 1e3, v.back() * 1e3);
    return {median, buf};
  }
  // Seconds per iteration, one entry for each repetition, under the benchmark's function name.
  std::map<std::string, std::vector<double>> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  // The overload with an error code does not throw on a file system error, so a failed cleanup
  // leaves the exit status at 0.
  std::filesystem::remove_all(bench_root(), ec);
  return 0;
}
