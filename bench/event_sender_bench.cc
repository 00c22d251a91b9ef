// Commit throughput of the document store as its database-event subscribers vary. Each iteration
// is one write transaction on the in-memory backend (so the disk does not hide the events' cost):
// Started, two modification events, and the commit with its Committed event.
//   NoReceiver  - nobody subscribed: every event comes back at once
//   Draining    - one subscriber whose task takes every event as it comes
//   Slow        - one subscriber that takes an event every 20 microseconds; the channel
//                 (32 events) fills and the writer goes at the subscriber's pace
//   NeverTakes  - one subscriber that takes nothing, with a lag time-out of 100 ms: the writer
//                 waits once, drops it, and goes on at full speed
// Each case opens a store of its own. After the runs a table gives each case against NoReceiver.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "backend_in_memory/backend.h"
#include "configuration/persistable_file.h"
#include "configuration/store.h"
#include "lume_peer_store/lume_peer_store.h"
#include "runtime/runtime.h"
#include "service_registry/service_registry.h"
#include "shutdown/coordinated_shutdown.h"
#include "store/event.h"
#include "store_write_transaction_context/write_transaction_context.h"
#include "time/backend.h"
#include "utils/task_executor.h"

namespace {

namespace zr = zelto::runtime;
namespace lps = zelto::lume_peer_store;
using zr::Task;
using Store = lps::lume_peer_store::LumePeerStore;
using zelto::store::event::DatabaseEvent;
using zelto::store::event::ModificationEvent;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark failed: %s\n", what);
    std::abort();
  }
}

zr::Runtime& runtime() {
  static zr::Runtime* rt = [] {
    zr::RuntimeOptions o;
    o.worker_threads = 2;
    return new zr::Runtime(std::move(*zr::Runtime::create(o)));
  }();
  return *rt;
}

struct Fixture {
  zelto::utils::TaskExecutor executor{runtime().handle()};
  zelto::service_registry::ServiceRegistry registry;
  std::optional<zelto::configuration::ParameterStore> params;
  zelto::shutdown::ShutdownCompletionHandle shutdown;
  std::optional<Store> store;

  explicit Fixture(std::chrono::milliseconds lag_timeout) {
    auto file = std::make_shared<zelto::configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/zelto/overrides.json"), zelto::configuration::PersistableFileLayer::Map{}, 2);
    params.emplace(zelto::configuration::ParameterStore::create(executor, {file}, file));
    check(params
              ->set<zelto::configuration::Milliseconds>(
                  "monotonic_sender_lag_timeout_ms",
                  zelto::configuration::Milliseconds{static_cast<std::uint64_t>(lag_timeout.count())})
              .has_value(),
          "set the lag time-out");
    (void)registry.register_service(*params);
    (void)registry.register_service(executor);
    auto opened = runtime().block_on(
        Store::open_with_backend(zelto::backend_in_memory::Backend::create(), 7, registry, shutdown.new_weak_keepalive()));
    check(opened.has_value(), "open store");
    store.emplace(std::move(*opened));
  }
};

Task<void> commit_one(Store store) {
  auto txn = co_await store.write_transaction(zelto::store_write_transaction_context::WriteTransactionContext(
      zelto::store_write_transaction_context::TxnOriginator::user()));
  check(txn.has_value(), "write transaction");
  const auto id = txn->id();
  for (int i = 0; i < 2; ++i) {
    DatabaseEvent event(ModificationEvent{ModificationEvent::Kind::Insert, id, std::make_shared<const std::string>("c"),
                                          zelto::types::DocumentId::from_trusted_str("d" + std::to_string(i)), nullptr});
    (void)co_await txn->monotonic_sender().send(std::move(event));
  }
  txn->mark_collection_changed("c");
  check((co_await std::move(*txn).commit()).has_value(), "commit");
}

Task<void> commits(Store store, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) co_await commit_one(store);
}

enum class Receiver { None, Draining, Slow, NeverTakes };

void run(benchmark::State& state, Receiver kind) {
  Fixture f(kind == Receiver::NeverTakes ? std::chrono::milliseconds(100) : std::chrono::milliseconds(30000));
  std::optional<zelto::backpress::Receiver<DatabaseEvent>> stuck;
  std::optional<zr::JoinHandle<void>> taker;
  if (kind == Receiver::Draining || kind == Receiver::Slow) {
    taker.emplace(runtime().handle().spawn(
        "taker", [](zelto::backpress::Receiver<DatabaseEvent> rx, bool slow) -> Task<void> {
          for (;;) {
            auto e = co_await rx.recv();
            if (!e) co_return;
            if (slow) (void)co_await zelto::time::delay_for(std::chrono::microseconds(20)).wait();
          }
        }(f.store->subscribe_database_events(), kind == Receiver::Slow)));
  } else if (kind == Receiver::NeverTakes) {
    stuck.emplace(f.store->subscribe_database_events());
  }
  constexpr std::int64_t kBatch = 200;
  for (auto _ : state) runtime().block_on(commits(*f.store, kBatch));
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["commits_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                                                       benchmark::Counter::kIsRate);
  f.store.reset();
  if (taker) taker->abort();
}

void NoReceiver(benchmark::State& s) { run(s, Receiver::None); }
void Draining(benchmark::State& s) { run(s, Receiver::Draining); }
void Slow(benchmark::State& s) { run(s, Receiver::Slow); }
void NeverTakes(benchmark::State& s) { run(s, Receiver::NeverTakes); }

BENCHMARK(NoReceiver)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(Draining)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(Slow)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(NeverTakes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")
        times_[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (!times_.contains("NoReceiver")) return;
    std::printf("\nthroughput against NoReceiver (1.00 = as fast):\n");
    for (const char* n : {"Draining", "Slow", "NeverTakes"})
      if (times_.contains(n)) std::printf("  %-10s %.2f\n", n, times_["NoReceiver"] / times_[n]);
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
