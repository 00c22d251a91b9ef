// The metrics-facade bridge on the update path: one update of a registered
// metric through the bridge into a Prometheus recorder's handle, beside the
// same update into a registry, with the allocations counted per update (the
// bridge promises none once a metric is registered); and a registry flush of
// 10^4 series, which every scan of system:metrics and every dump of the
// on-file exporter pays.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "metrics/handles.h"
#include "metrics/registry.h"
#include "metrics_exporters/trelix/bridge.h"
#include "metrics_exporters/trelix/prometheus_recorder.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace zelto::metrics;
using zelto::metrics_exporters::trelix::MetricsExporterTrelix;
using zelto::metrics_exporters::trelix::PrometheusRecorder;

constinit const MetricInfo kInfo{kStatic, "zelto.bench.sent", "Sent", "zelto_bench", Level::Info, MetricUnit::Count};
constinit const MetricsCounter kCounter(kInfo);

void report_allocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs_per_update"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations() * state.threads()),
      // Every thread sees the process's count: the threads' figures are one figure, not parts of a sum.
      benchmark::Counter::kAvgThreads);
}

void BridgeUpdate(benchmark::State& state) {
  static auto recorder = std::make_shared<PrometheusRecorder>();
  static MetricsExporterTrelix bridge(recorder, MetricsRecorder::create());
  auto& inner = *bridge.inner();
  inner.counter_increment(kCounter, 1);  // registers it
  const auto before = g_allocations.load();
  for (auto _ : state) inner.counter_increment(kCounter, 1);
  report_allocations(state, before);
}
BENCHMARK(BridgeUpdate)->Threads(1)->Threads(8)->UseRealTime();

void RegistryUpdate(benchmark::State& state) {
  static auto registry = MetricsRegistry::create();
  registry->counter_increment(kCounter, 1);
  const auto before = g_allocations.load();
  for (auto _ : state) registry->counter_increment(kCounter, 1);
  report_allocations(state, before);
}
BENCHMARK(RegistryUpdate)->Threads(1)->Threads(8)->UseRealTime();

void RegistryFlush10k(benchmark::State& state) {
  auto registry = MetricsRegistry::create();
  std::vector<MetricsCounter> counters;
  for (int i = 0; i < 10000; ++i) counters.push_back(kCounter.with_labels({Label("series", std::to_string(i))}));
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& c : counters) registry->counter_increment(c, 1);
    state.ResumeTiming();
    benchmark::DoNotOptimize(registry->flush_counters());
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(RegistryFlush10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
