// The executor's spawns beside the runtime layer's bare spawn, the cost of a
// time limit on a future that is ready at once, and the delay queue's insert
// and expiry of 100,000 keys whose deadlines have passed.
#include <benchmark/benchmark.h>

#include <vector>

#include "runtime/runtime.h"
#include "time/delay_queue.h"
#include "time/generic.h"
#include "utils/task_executor.h"

namespace {

using zelto::runtime::Task;

zelto::runtime::Runtime& shared_runtime() {
  static auto rt = [] {
    zelto::runtime::RuntimeOptions o;
    o.worker_threads = 2;
    return std::move(*zelto::runtime::Runtime::create(o));
  }();
  return rt;
}

Task<int> ready() { co_return 1; }

constexpr int kBatch = 1000;

// Spawns kBatch tasks per iteration, then joins them (joining is not timed).
template <class Spawn>
void spawn_batch(benchmark::State& state, Spawn spawn) {
  for (auto _ : state) {
    auto handles = spawn();
    state.PauseTiming();
    for (auto& h : handles) benchmark::DoNotOptimize(h.blocking_join());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_RuntimeSpawn(benchmark::State& state) {
  auto handle = shared_runtime().handle();
  spawn_batch(state, [&] {
    std::vector<zelto::runtime::JoinHandle<int>> hs;
    hs.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i) hs.push_back(handle.spawn("bench_task", ready()));
    return hs;
  });
}
BENCHMARK(BM_RuntimeSpawn)->UseRealTime();

void BM_ExecutorSpawnScoped(benchmark::State& state) {
  zelto::utils::TaskExecutor ex(shared_runtime().handle());
  spawn_batch(state, [&] {
    std::vector<zelto::utils::KronTaskHandle<int>> hs;
    hs.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      hs.push_back(ex.spawn_scoped(zelto::utils::TaskSpan::named("bench_task"), ready()));
    }
    return hs;
  });
}
BENCHMARK(BM_ExecutorSpawnScoped)->UseRealTime();

void BM_ExecutorSpawnUnscoped(benchmark::State& state) {
  zelto::utils::TaskExecutor ex(shared_runtime().handle());
  spawn_batch(state, [&] {
    std::vector<zelto::utils::KronTaskHandle<int>> hs;
    hs.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      hs.push_back(ex.spawn_unscoped(zelto::utils::TaskSpan::named("bench_task"), ready()));
    }
    return hs;
  });
}
BENCHMARK(BM_ExecutorSpawnUnscoped)->UseRealTime();

// An enabled span (as when a sink records debug): every resumption enters it.
void BM_ExecutorSpawnScopedEnabledSpan(benchmark::State& state) {
  zelto::utils::TaskExecutor ex(shared_runtime().handle());
  spawn_batch(state, [&] {
    std::vector<zelto::utils::KronTaskHandle<int>> hs;
    hs.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      hs.push_back(ex.spawn_scoped(zelto::utils::TaskSpan::named("bench_task", zelto::logging::Level::Error), ready()));
    }
    return hs;
  });
}
BENCHMARK(BM_ExecutorSpawnScopedEnabledSpan)->UseRealTime();

void BM_AwaitReadyDirectly(benchmark::State& state) {
  for (auto _ : state) {
    shared_runtime().block_on([]() -> Task<void> {
      int sum = 0;
      for (int i = 0; i < kBatch; ++i) sum += co_await ready();
      benchmark::DoNotOptimize(sum);
    }());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AwaitReadyDirectly)->UseRealTime();

void BM_AwaitReadyUnderTimeout(benchmark::State& state) {
  for (auto _ : state) {
    shared_runtime().block_on([]() -> Task<void> {
      int sum = 0;
      for (int i = 0; i < kBatch; ++i) sum += (co_await zelto::time::timeout(std::chrono::seconds(10), ready())).value();
      benchmark::DoNotOptimize(sum);
    }());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AwaitReadyUnderTimeout)->UseRealTime();

void BM_DelayQueueInsertAndExpire100k(benchmark::State& state) {
  constexpr int kKeys = 100'000;
  for (auto _ : state) {
    auto drained = shared_runtime().block_on([]() -> Task<int> {
      zelto::time::DelayQueue<int> q;
      auto past = zelto::time::Instant::now() - std::chrono::seconds(1);
      for (int i = 0; i < kKeys; ++i) q.insert_at(i, past + std::chrono::microseconds(i % 1000));
      int n = 0;
      while (auto e = co_await q.next()) n += e->has_value() ? 1 : 0;
      co_return n;
    }());
    if (drained != kKeys) state.SkipWithError("not every key expired");
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_DelayQueueInsertAndExpire100k)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
