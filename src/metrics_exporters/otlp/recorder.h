#pragma once
// The metrics-facade recorder of the OTLP exporter. Only a fixed allow-list
// of series may leave the process: any other registration gets a discarding
// handle. Approved series get one handle each, over an instrument of the
// exporter's meter, with their labels turned into attributes once.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/facade.h"
#include "metrics_exporters/otlp/meter.h"

namespace zelto::metrics_exporters::otlp {

bool is_approved_metric_series(const metrics::facade::Key& key);
Attributes attributes_for(const metrics::facade::Key& key);
// The unit text given to the collector; none for a plain count.
std::optional<std::string> unit_label(metrics::facade::Unit unit);

class OtlpCounter final : public metrics::facade::CounterFn {
 public:
  OtlpCounter(Attributes attributes, std::shared_ptr<U64Counter> instrument)
      : attributes_(std::move(attributes)), instrument_(std::move(instrument)) {}
  void increment(std::uint64_t n) override;
  // The exported counter rises by the growth of the absolute value, never falls.
  void absolute(std::uint64_t n) override;

 private:
  Attributes attributes_;
  std::shared_ptr<U64Counter> instrument_;
  std::atomic<std::uint64_t> total_{0};
};

class OtlpGauge final : public metrics::facade::GaugeFn {
 public:
  OtlpGauge(Attributes attributes, std::shared_ptr<F64Gauge> instrument)
      : attributes_(std::move(attributes)), instrument_(std::move(instrument)) {}
  void increment(double d) override;
  void decrement(double d) override;
  void set(double v) override;

 private:
  void add(double d);
  Attributes attributes_;
  std::shared_ptr<F64Gauge> instrument_;
  std::atomic<std::uint64_t> value_{0};  // bit pattern of 0.0
};

class OtlpHistogram final : public metrics::facade::HistogramFn {
 public:
  OtlpHistogram(Attributes attributes, std::shared_ptr<F64Histogram> instrument)
      : attributes_(std::move(attributes)), instrument_(std::move(instrument)) {}
  void record(double v) override { instrument_->record(v, attributes_); }

 private:
  Attributes attributes_;
  std::shared_ptr<F64Histogram> instrument_;
};

class OtlpRecorder final : public metrics::facade::Recorder {
 public:
  // Also registers the marker gauge "zelto.sdk.telemetry.report" on `meter`.
  explicit OtlpRecorder(std::shared_ptr<Meter> meter);

  void describe_counter(std::string_view name, std::optional<metrics::facade::Unit> unit,
                        std::string_view description) override;
  void describe_gauge(std::string_view name, std::optional<metrics::facade::Unit> unit,
                      std::string_view description) override;
  void describe_histogram(std::string_view name, std::optional<metrics::facade::Unit> unit,
                          std::string_view description) override;
  metrics::facade::Counter register_counter(const metrics::facade::Key& key,
                                            const metrics::facade::Metadata& metadata) override;
  metrics::facade::Gauge register_gauge(const metrics::facade::Key& key,
                                        const metrics::facade::Metadata& metadata) override;
  metrics::facade::Histogram register_histogram(const metrics::facade::Key& key,
                                                const metrics::facade::Metadata& metadata) override;

 private:
  struct Description {
    std::string text;
    std::optional<metrics::facade::Unit> unit;
  };
  using Descriptions = std::map<std::string, Description, std::less<>>;
  InstrumentInfo info_for(const Descriptions& descriptions, const std::string& name);

  std::shared_ptr<Meter> meter_;
  std::mutex mutex_;
  std::map<std::pair<std::string, Attributes>, std::shared_ptr<OtlpCounter>> counters_;
  std::map<std::pair<std::string, Attributes>, std::shared_ptr<OtlpGauge>> gauges_;
  std::map<std::pair<std::string, Attributes>, std::shared_ptr<OtlpHistogram>> histograms_;
  Descriptions counter_descriptions_;
  Descriptions gauge_descriptions_;
  Descriptions histogram_descriptions_;
};

}  // namespace zelto::metrics_exporters::otlp
