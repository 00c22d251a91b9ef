// The blocking bridge: latency of one synchronous call into an instance's
// runtime from a host thread (direct path) and from inside a runtime (a
// bridge thread per call), beside the runtime's own block_on.
#include <benchmark/benchmark.h>

#include <optional>

#include "ffi/frame/blocking_bridge.h"
#include "runtime/runtime.h"

namespace {

using zelto::runtime::Runtime;
using zelto::runtime::RuntimeOptions;
using zelto::runtime::Task;

Runtime& instance_runtime() {
  static std::optional<Runtime> rt = [] {
    auto r = Runtime::create(RuntimeOptions{.worker_threads = 2});
    return std::optional<Runtime>(std::move(*r));
  }();
  return *rt;
}

Task<int> work() { co_return 1; }

void BM_BlockOnBare(benchmark::State& state) {
  auto h = instance_runtime().handle();
  for (auto _ : state) benchmark::DoNotOptimize(h.block_on(work()));
}
BENCHMARK(BM_BlockOnBare)->UseRealTime();

void BM_BridgeDirectPath(benchmark::State& state) {
  auto h = instance_runtime().handle();
  for (auto _ : state) benchmark::DoNotOptimize(zelto::ffi::block_on_outside_kron_(h, work()));
}
BENCHMARK(BM_BridgeDirectPath)->UseRealTime();

void BM_BridgeThreadPath(benchmark::State& state) {
  auto h = instance_runtime().handle();
  // The whole loop runs inside a task of another runtime, as a host callback
  // on a worker would.
  auto caller = Runtime::create(RuntimeOptions{.worker_threads = 1});
  caller->block_on([](benchmark::State& state, zelto::runtime::Handle h) -> Task<void> {
    for (auto _ : state) benchmark::DoNotOptimize(zelto::ffi::block_on_outside_kron_(h, work()));
    co_return;
  }(state, h));
}
BENCHMARK(BM_BridgeThreadPath)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
