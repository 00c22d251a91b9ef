#pragma once
// Metric handles. A handle stores nothing: every update goes, synchronously
// on the caller's thread, to each exporter registered with the process-wide
// recorder.
//
// Static declaration, in a component's metrics header:
//   inline constinit MetricInfo BYTES_SENT_INFO{kStatic, "zelto.peer.bytes_sent", "...",
//                                               "zelto_peer::metrics", Level::Info, MetricUnit::Bytes};
//   inline constinit MetricsCounter BYTES_SENT_COUNTER{BYTES_SENT_INFO};
// A labelled variant: BYTES_SENT_COUNTER.with_labels({Label("sync", "doc")}).
#include <cstdint>
#include <vector>

#include "metrics/arc_ptr.h"
#include "metrics/histogram.h"
#include "metrics/metadata.h"

namespace zelto::metrics {

class MetricsCounter {
 public:
  constexpr explicit MetricsCounter(const MetricInfo& static_info) noexcept : info_(kStatic, static_info) {}
  explicit MetricsCounter(ArcPtr<MetricInfo> info, ArcPtr<MetricsCounter> aggregate = {}) noexcept
      : info_(std::move(info)), aggregate_(std::move(aggregate)) {}

  void increment(std::uint64_t amount) const;

  const MetricInfo& info() const noexcept { return *info_; }
  const ArcPtr<MetricInfo>& info_ptr() const noexcept { return info_; }
  const ArcPtr<MetricsCounter>& aggregate() const noexcept { return aggregate_; }

  // A collectable handle for this metric's key plus `labels`, folding into
  // (a copy of) this handle.
  MetricsCounter with_labels(std::vector<Label> labels) const;

 private:
  ArcPtr<MetricInfo> info_;
  ArcPtr<MetricsCounter> aggregate_;
};

class MetricsGauge {
 public:
  constexpr explicit MetricsGauge(const MetricInfo& static_info) noexcept : info_(kStatic, static_info) {}
  explicit MetricsGauge(ArcPtr<MetricInfo> info, ArcPtr<MetricsGauge> aggregate = {}) noexcept
      : info_(std::move(info)), aggregate_(std::move(aggregate)) {}

  void set(double value) const;
  void increment(double amount) const;
  void decrement(double amount) const;

  const MetricInfo& info() const noexcept { return *info_; }
  const ArcPtr<MetricInfo>& info_ptr() const noexcept { return info_; }
  const ArcPtr<MetricsGauge>& aggregate() const noexcept { return aggregate_; }
  MetricsGauge with_labels(std::vector<Label> labels) const;

 private:
  ArcPtr<MetricInfo> info_;
  ArcPtr<MetricsGauge> aggregate_;
};

class MetricsHistogram {
 public:
  constexpr MetricsHistogram(const MetricInfo& static_info, const HistogramConfig& static_config) noexcept
      : info_(kStatic, static_info), config_(kStatic, static_config) {}
  MetricsHistogram(ArcPtr<MetricInfo> info, ArcPtr<HistogramConfig> config,
                   ArcPtr<MetricsHistogram> aggregate = {}) noexcept
      : info_(std::move(info)), config_(std::move(config)), aggregate_(std::move(aggregate)) {}

  void record(double sample) const;

  const MetricInfo& info() const noexcept { return *info_; }
  const ArcPtr<MetricInfo>& info_ptr() const noexcept { return info_; }
  const HistogramConfig& config() const noexcept { return *config_; }
  const ArcPtr<MetricsHistogram>& aggregate() const noexcept { return aggregate_; }
  MetricsHistogram with_labels(std::vector<Label> labels) const;

 private:
  ArcPtr<MetricInfo> info_;
  ArcPtr<HistogramConfig> config_;
  ArcPtr<MetricsHistogram> aggregate_;
};

}  // namespace zelto::metrics
