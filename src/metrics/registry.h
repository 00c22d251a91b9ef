#pragma once
// The exporter that remembers values: one entry per key with running
// figures and the time of the last update, aggregates folded in, flushed by
// its owner as (current, previous flush) pairs, stale run-time metrics
// garbage-collected.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "metrics/exporter.h"
#include "metrics/handles.h"
#include "metrics/histogram.h"
#include "metrics/key.h"
#include "metrics/sharded_map.h"

namespace zelto::metrics {

// Time of a metric's last update: seconds since a process-wide epoch (high
// 32 bits) and nanoseconds of that second (low 32 bits), on the coarse
// monotonic clock.
class AtomicAge {
 public:
  AtomicAge() noexcept : packed_(now()) {}
  static std::uint64_t now() noexcept;
  void refresh() noexcept { packed_.store(now(), std::memory_order_relaxed); }
  // Time since the last refresh.
  std::chrono::nanoseconds load() const noexcept;
  std::uint64_t packed() const noexcept { return packed_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> packed_;
};

struct AtomicCounter {
  std::atomic<std::uint64_t> value{0};
  std::atomic<std::uint64_t> updates{0};
};
struct AtomicGauge {
  std::atomic<std::uint64_t> value_bits{0};  // 0.0
  std::atomic<std::uint64_t> updates{0};
  double value() const noexcept;
};

struct MetricsCounterState {
  ArcPtr<MetricInfo> info;
  std::shared_ptr<AtomicCounter> counter;
  std::shared_ptr<AtomicAge> age;
};
struct MetricsCounterSample {
  std::uint64_t value = 0;
  std::uint64_t updates = 0;
};
struct MetricsGaugeState {
  ArcPtr<MetricInfo> info;
  std::shared_ptr<AtomicGauge> gauge;
  std::shared_ptr<AtomicAge> age;
};
struct MetricsGaugeSample {
  double value = 0.0;
  std::uint64_t updates = 0;
};
struct MetricsHistogramState {
  ArcPtr<MetricInfo> info;
  std::shared_ptr<AtomicHistogram> histogram;
  std::shared_ptr<AtomicAge> age;
  MetricsHistogramSample sample() const { return histogram->sample(); }
};

struct MetricsCounterFlush {
  ArcPtr<MetricInfo> info;
  std::uint64_t value, updates, previous_value, previous_updates;
};
struct MetricsGaugeFlush {
  ArcPtr<MetricInfo> info;
  double value;
  std::uint64_t updates;
  double previous_value;
  std::uint64_t previous_updates;
};
struct MetricsHistogramFlush {
  ArcPtr<MetricInfo> info;
  MetricsHistogramSample sample;
  MetricsHistogramSample previous;
  // Change of the q-quantile from the previous interval to this one.
  std::optional<double> delta_quantile(double q) const noexcept;
};

struct CounterEntry {
  MetricsCounterState state;
  MetricsCounterSample sample;
};
struct GaugeEntry {
  MetricsGaugeState state;
  MetricsGaugeSample sample;
};
struct HistogramEntry {
  MetricsHistogramState state;
  MetricsHistogramSample sample;
};

class MetricsRegistry final : public MetricsExporter, public std::enable_shared_from_this<MetricsRegistry> {
 public:
  static std::shared_ptr<MetricsRegistry> create();

  void counter_increment(const MetricsCounter& h, std::uint64_t v) override;
  void counter_absolute(const MetricsCounter& h, std::uint64_t v) override;
  void gauge_increment(const MetricsGauge& h, double v) override;
  void gauge_decrement(const MetricsGauge& h, double v) override;
  void gauge_set(const MetricsGauge& h, double v) override;
  void histogram_record(const MetricsHistogram& h, double v) override;
  void counter_aggregate_increment(const MetricsCounter& h, std::uint64_t v) override;
  void gauge_aggregate_increment(const MetricsGauge& h, double v) override;
  void gauge_aggregate_decrement(const MetricsGauge& h, double v) override;
  void histogram_aggregate_record(const MetricsHistogram& h, double v) override;

  static MetricsCounterFlush flush_counter_inner(CounterEntry& entry);
  static MetricsGaugeFlush flush_gauge_inner(GaugeEntry& entry);
  static MetricsHistogramFlush flush_histogram_inner(HistogramEntry& entry);

  // Every entry of a map, one shard at a time under its exclusive lock.
  std::vector<MetricsCounterFlush> flush_counters();
  std::vector<MetricsGaugeFlush> flush_gauges();
  std::vector<MetricsHistogramFlush> flush_histograms();

  // Drops collectable entries not updated for at least `max_age`.
  void garbage_collect(std::chrono::nanoseconds max_age);

  // Reading single entries (owner and tests).
  std::optional<MetricsCounterSample> counter(const Key& key) const;
  std::optional<MetricsGaugeSample> gauge(const Key& key) const;
  std::optional<std::uint64_t> histogram_count(const Key& key) const;
  std::size_t counters_len() const { return counters_.size(); }
  std::size_t gauges_len() const { return gauges_.size(); }
  std::size_t histograms_len() const { return histograms_.size(); }

  using CounterMap = detail::ShardedMap<Key, CounterEntry, KeyHasher>;
  using GaugeMap = detail::ShardedMap<Key, GaugeEntry, KeyHasher>;
  using HistogramMap = detail::ShardedMap<Key, HistogramEntry, KeyHasher>;
  CounterMap& counters() noexcept { return counters_; }
  GaugeMap& gauges() noexcept { return gauges_; }
  HistogramMap& histograms() noexcept { return histograms_; }

 private:
  MetricsRegistry() = default;
  template <class Apply>
  void update_counter(const MetricsCounter& h, Apply&& apply);
  template <class Apply>
  void update_gauge(const MetricsGauge& h, Apply&& apply);
  void update_histogram(const MetricsHistogram& h, double v);

  CounterMap counters_;
  GaugeMap gauges_;
  HistogramMap histograms_;
};

}  // namespace zelto::metrics
