// The system parameter store beside bare code doing the same work.
// Pairs (compare each _Zelto row with its _Bare row at the same thread count):
//   TypedGet      - typed get of one u64 parameter vs a std::shared_mutex-protected map read
//   WakeUp        - set_value until a watcher task has seen the change vs a bare watch send/changed
//   StoreCreate   - ParameterStore::create over the whole catalogue vs one watch channel per
//                   parameter seeded with its default
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "configuration/index.h"
#include "configuration/persistable_file.h"
#include "configuration/store.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "utils/task_executor.h"

namespace {

using namespace zelto::configuration;
namespace zr = zelto::runtime;
using zelto::runtime::Task;

constexpr std::string_view kParam = "example_parameter";  // u64, no merge

zr::Runtime make_runtime(std::size_t workers) {
  zr::RuntimeOptions o;
  o.worker_threads = workers;
  return std::move(*zr::Runtime::create(o));
}

ParameterStore make_store(const zelto::utils::TaskExecutor& executor) {
  auto file = std::make_shared<PersistableFileLayer>(std::filesystem::path("/nonexistent/dir/overrides.json"),
                                                     PersistableFileLayer::Map{}, 2);
  return ParameterStore::create(executor, LayerList{file}, file);
}

// One store for the whole process, shared by every thread of a multi-threaded run.
struct Shared {
  zr::Runtime rt = make_runtime(2);
  zelto::utils::TaskExecutor executor{rt.handle()};
  ParameterStore store = make_store(executor);
};
Shared& shared() {
  static Shared* s = new Shared;  // never destroyed: benchmark threads may still read it at exit
  return *s;
}

// ---- typed get
void BM_TypedGet_Zelto(benchmark::State& state) {
  const ParameterStore& store = shared().store;
  for (auto _ : state) benchmark::DoNotOptimize(store.get<std::uint64_t>(kParam));
}
std::shared_mutex g_map_mu;
const std::map<std::string, std::uint64_t, std::less<>>& bare_map() {
  static const auto* m = [] {
    auto* out = new std::map<std::string, std::uint64_t, std::less<>>;
    for (const auto& [name, record] : parameter_index()) (*out)[std::string(name)] = 1;
    (*out)[std::string(kParam)] = 42;
    return out;
  }();
  return *m;
}
void BM_TypedGet_Bare(benchmark::State& state) {
  const auto& m = bare_map();
  for (auto _ : state) {
    std::shared_lock lock(g_map_mu);
    benchmark::DoNotOptimize(m.find(kParam)->second);
  }
}
BENCHMARK(BM_TypedGet_Zelto)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_TypedGet_Bare)->Threads(1)->Threads(8)->UseRealTime();

// ---- set to watcher wake-up. A watcher task on the runtime counts the changes it sees; the
// benchmark thread changes the value and spins until the count moves.
template <class Receiver>
Task<void> count_changes(Receiver rx, std::atomic<std::uint64_t>* seen, std::atomic<bool>* stop) {
  while (!stop->load(std::memory_order_acquire)) {
    auto changed = co_await rx.changed();
    if (!changed) co_return;
    (void)rx.borrow_and_update();
    seen->fetch_add(1, std::memory_order_release);
  }
}

template <class Rx, class Set>
void wake_up_loop(benchmark::State& state, zr::Runtime& rt, Rx rx, Set set) {
  std::atomic<std::uint64_t> seen{0};
  std::atomic<bool> stop{false};
  // Spawned from inside the runtime, as the system's own tasks are.
  auto watcher = rt.block_on([](zr::Handle h, Rx rx, std::atomic<std::uint64_t>* seen,
                                std::atomic<bool>* stop) -> Task<zr::JoinHandle<void>> {
    co_return h.spawn("watcher", count_changes(std::move(rx), seen, stop));
  }(rt.handle(), std::move(rx), &seen, &stop));
  // Every value differs from the last one, across the repeated runs of one benchmark too: a
  // set that changes nothing wakes nobody. Both stay inside the parameter's valid range.
  static std::uint64_t value = 100;
  auto next = [] { return value = value == 100 ? 101 : 100; };
  for (auto _ : state) {
    auto before = seen.load(std::memory_order_acquire);
    set(next());
    if (state.error_occurred()) break;
    // Bounded, so that a lost wake-up shows as an error instead of a hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (seen.load(std::memory_order_acquire) == before) {
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("the watcher was not woken within 1 s");
        break;
      }
    }
    if (state.error_occurred()) break;
  }
  stop.store(true, std::memory_order_release);
  set(next());
  (void)rt.block_on(watcher.join());
}

void BM_WakeUp_Zelto(benchmark::State& state) {
  auto& s = shared();
  wake_up_loop(state, s.rt, s.store.watch<std::uint64_t>(kParam), [&](std::uint64_t v) {
    if (!s.store.set_value(kParam, zelto::types::Value::u64(v), PersistMode::MemoryOnly)) state.SkipWithError("set");
  });
}
void BM_WakeUp_Bare(benchmark::State& state) {
  auto& s = shared();
  auto [tx, rx] = zr::watch::channel<std::uint64_t>(42);
  wake_up_loop(state, s.rt, std::move(rx), [&](std::uint64_t v) { (void)tx.send(v); });
}
BENCHMARK(BM_WakeUp_Zelto)->UseRealTime();
BENCHMARK(BM_WakeUp_Bare)->UseRealTime();

// ---- construction over the whole catalogue
void BM_StoreCreate_Zelto(benchmark::State& state) {
  auto& s = shared();
  for (auto _ : state) {
    auto store = make_store(s.executor);
    benchmark::DoNotOptimize(&store);
  }
  state.counters["parameters"] = static_cast<double>(parameter_index().size());
}
void BM_StoreCreate_Bare(benchmark::State& state) {
  for (auto _ : state) {
    std::unordered_map<std::string_view, zr::watch::Sender<zelto::types::Value>> senders;
    senders.reserve(parameter_index().size());
    for (const auto& [name, record] : parameter_index()) {
      const ParameterIndexRecord& r = record;
      auto [tx, rx] = zr::watch::channel<zelto::types::Value>(r.default_value.dynamic_value);
      senders.emplace(name, std::move(tx));
    }
    benchmark::DoNotOptimize(&senders);
  }
}
BENCHMARK(BM_StoreCreate_Zelto)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreCreate_Bare)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
