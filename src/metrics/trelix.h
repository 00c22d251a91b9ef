#pragma once
// The bridge that makes the system's recorder the metrics facade's recorder:
// facade metrics become ordinary counter, gauge and histogram handles,
// dispatched to the registered exporters like any other update.
#include <memory>
#include <optional>
#include <string_view>

#include "metrics/facade.h"
#include "metrics/handles.h"
#include "metrics/recorder.h"

namespace zelto::metrics::integrations::trelix {

// The one configuration of histograms created through the facade.
extern const HistogramConfig kFacadeHistogramConfig;

MetricUnit unit_from_facade(facade::Unit unit) noexcept;
Level level_from_facade(facade::Level level) noexcept;
ArcStr convert_string(std::string_view text);

// Handle wrappers: the facade's handles, each forwarding to the dispatch of
// the recorder state that made it (which outlives them: the process-wide
// state is never destroyed).
class MetricsCounterWrapper final : public facade::CounterFn {
 public:
  MetricsCounterWrapper(MetricsCounter handle, MetricsRecorderState& state) : handle_(std::move(handle)), state_(&state) {}
  void increment(std::uint64_t amount) override;
  void absolute(std::uint64_t value) override;
  const MetricsCounter& handle() const noexcept { return handle_; }

 private:
  MetricsCounter handle_;
  MetricsRecorderState* state_;
};

class MetricsGaugeWrapper final : public facade::GaugeFn {
 public:
  MetricsGaugeWrapper(MetricsGauge handle, MetricsRecorderState& state) : handle_(std::move(handle)), state_(&state) {}
  void increment(double amount) override;
  void decrement(double amount) override;
  void set(double value) override;
  const MetricsGauge& handle() const noexcept { return handle_; }

 private:
  MetricsGauge handle_;
  MetricsRecorderState* state_;
};

class MetricsHistogramWrapper final : public facade::HistogramFn {
 public:
  MetricsHistogramWrapper(MetricsHistogram handle, MetricsRecorderState& state)
      : handle_(std::move(handle)), state_(&state) {}
  void record(double value) override;
  const MetricsHistogram& handle() const noexcept { return handle_; }

 private:
  MetricsHistogram handle_;
  MetricsRecorderState* state_;
};

// The facade recorder over one recorder state.
class MetricsRecorderStateWrapper final : public facade::Recorder {
 public:
  explicit MetricsRecorderStateWrapper(std::shared_ptr<MetricsRecorderState> state) : state_(std::move(state)) {}

  // The first description of a name wins.
  void describe_counter(std::string_view name, std::optional<facade::Unit> unit, std::string_view description) override;
  void describe_gauge(std::string_view name, std::optional<facade::Unit> unit, std::string_view description) override;
  void describe_histogram(std::string_view name, std::optional<facade::Unit> unit,
                          std::string_view description) override;
  // One handle per distinct key for the life of the state.
  facade::Counter register_counter(const facade::Key& key, const facade::Metadata& metadata) override;
  facade::Gauge register_gauge(const facade::Key& key, const facade::Metadata& metadata) override;
  facade::Histogram register_histogram(const facade::Key& key, const facade::Metadata& metadata) override;

 private:
  std::shared_ptr<MetricsRecorderState> state_;
};

enum class InstallOutcome { NotEnabled, Installed, AlreadyInstalled };

// Installs the process-wide recorder as the facade's recorder when
// `metrics_exporter_integration_trelix` (the system parameter's value at
// this moment) is true. Later changes of the parameter have no effect. The
// caller reads the parameter (the metrics sit below the parameter store, so
// this layer cannot take the store itself).
InstallOutcome install(bool metrics_exporter_integration_trelix);

}  // namespace zelto::metrics::integrations::trelix
