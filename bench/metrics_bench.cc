// Counter increments from several threads through the metric handles, beside
// a bare shared std::atomic fetch_add doing the same counting.
//   metrics_bench --benchmark_filter=. (ratios: compare each Counter* row with BareAtomic at
//   the same thread count)
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "metrics/handles.h"
#include "metrics/recorder.h"
#include "metrics/registry.h"

namespace {

using namespace zelto::metrics;

constinit MetricInfo kInfo{kStatic, "zelto.bench.events", "Events counted by the benchmark", "zelto_metrics::bench",
                           Level::Info, MetricUnit::Count};
constinit MetricsCounter kCounter{kInfo};

std::atomic<std::uint64_t> g_bare{0};

void BareAtomic(benchmark::State& state) {
  for (auto _ : state) g_bare.fetch_add(1, std::memory_order_relaxed);
}

// The cheapest possible sink: one shared atomic, like the bare baseline.
struct AtomicExporter final : MetricsExporter {
  std::atomic<std::uint64_t> total{0};
  void counter_increment(const MetricsCounter&, std::uint64_t v) override {
    total.fetch_add(v, std::memory_order_relaxed);
  }
  void counter_absolute(const MetricsCounter&, std::uint64_t) override {}
  void gauge_increment(const MetricsGauge&, double) override {}
  void gauge_decrement(const MetricsGauge&, double) override {}
  void gauge_set(const MetricsGauge&, double) override {}
  void histogram_record(const MetricsHistogram&, double) override {}
};

void CounterNoExporter(benchmark::State& state) {
  for (auto _ : state) kCounter.increment(1);
}

ExporterRegistration g_registration{};

template <class Exporter>
void CounterOneExporter(benchmark::State& state) {
  if (state.thread_index() == 0) {
    std::shared_ptr<MetricsExporter> e;
    if constexpr (std::is_same_v<Exporter, MetricsRegistry>)
      e = MetricsRegistry::create();
    else
      e = std::make_shared<Exporter>();
    g_registration = *global_metrics_recorder().register_exporter(std::move(e));
  }
  for (auto _ : state) kCounter.increment(1);
  if (state.thread_index() == 0) global_metrics_recorder().unregister_exporter(g_registration);
}

BENCHMARK(BareAtomic)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(CounterNoExporter)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(CounterOneExporter<AtomicExporter>)->Name("CounterOneAtomicExporter")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(CounterOneExporter<MetricsRegistry>)->Name("CounterOneRegistryExporter")->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
