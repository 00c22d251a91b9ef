#pragma once
// The interface of every sink of metric updates. Calls come from any thread,
// concurrently; implementations synchronise themselves.
#include <cstdint>

namespace zelto::metrics {

class MetricsCounter;
class MetricsGauge;
class MetricsHistogram;

class MetricsExporter {
 public:
  virtual ~MetricsExporter() = default;

  virtual void counter_increment(const MetricsCounter& counter, std::uint64_t amount) = 0;
  virtual void counter_absolute(const MetricsCounter& counter, std::uint64_t value) = 0;
  virtual void gauge_increment(const MetricsGauge& gauge, double amount) = 0;
  virtual void gauge_decrement(const MetricsGauge& gauge, double amount) = 0;
  virtual void gauge_set(const MetricsGauge& gauge, double value) = 0;
  virtual void histogram_record(const MetricsHistogram& histogram, double sample) = 0;

  // For sinks that follow aggregate chains; the recorder never calls these.
  virtual void counter_aggregate_increment(const MetricsCounter&, std::uint64_t) {}
  virtual void gauge_aggregate_increment(const MetricsGauge&, double) {}
  virtual void gauge_aggregate_decrement(const MetricsGauge&, double) {}
  virtual void histogram_aggregate_record(const MetricsHistogram&, double) {}
};

}  // namespace zelto::metrics
