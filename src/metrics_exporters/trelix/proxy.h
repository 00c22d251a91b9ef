#pragma once
// The proxy exporter: the bridge over a recorder that hands every describe
// and register on to the metrics facade's current recorder (this thread's,
// else the process's), so that whatever records through the facade in this
// process sees the registry's metrics beside its own.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "configuration/store.h"
#include "metrics/facade.h"
#include "metrics_exporters/trelix/bridge.h"
#include "utils/kron.h"

namespace zelto::metrics_exporters::trelix {

// Stateless. With no recorder in the facade, or when the facade's recorder
// is the registry's own (which would feed every metric back into the
// registry, and from there into the proxy again), descriptions are dropped
// and handles discard their updates.
class ProxyRecorder final : public metrics::facade::Recorder {
 public:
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
};

class MetricsExporterProxy {
 public:
  // Must run on a thread of an instance's runtime, which runs the level watch.
  static std::expected<std::unique_ptr<MetricsExporterProxy>, std::string> run(
      const configuration::ParameterStore& parameters);
  ~MetricsExporterProxy();

  const MetricsExporterTrelix& bridge() const noexcept { return bridge_; }

 private:
  MetricsExporterProxy() : bridge_(std::make_shared<ProxyRecorder>()) {}
  MetricsExporterTrelix bridge_;
  std::optional<utils::KronTaskHandle<void>> level_task_;
};

// Installs the process's proxy exporter if `metrics_exporter_trelix_proxy_enabled`
// and none is installed yet; every outcome goes to the log.
void install_proxy(const configuration::ParameterStore& parameters);
const MetricsExporterProxy* installed_proxy() noexcept;

}  // namespace zelto::metrics_exporters::trelix
