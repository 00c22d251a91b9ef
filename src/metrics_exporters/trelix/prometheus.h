#pragma once
// The Prometheus exporter: the bridge over a Prometheus recorder, served as
// the text exposition on an HTTP listener ("http-listener" mode) or kept for
// the host to render ("handle" mode), with a task that follows the level and
// garbage-collection parameters and drops stale handles.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "configuration/store.h"
#include "metrics_exporters/trelix/bridge.h"
#include "metrics_exporters/trelix/prometheus_recorder.h"
#include "utils/kron.h"

namespace zelto::metrics_exporters::trelix {

// A literal IPv4 "a.b.c.d:port" or IPv6 "[addr]:port" socket address; no
// host names.
std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text);

class MetricsExporterPrometheus {
 public:
  // Builds and starts the exporter from the parameters; must run on a thread
  // of an instance's runtime, whose tasks then serve it.
  static std::expected<std::unique_ptr<MetricsExporterPrometheus>, std::string> run(
      const configuration::ParameterStore& parameters);
  // Ends its tasks (and so closes its listener).
  ~MetricsExporterPrometheus();

  // The bound listener address; none in handle mode.
  const std::optional<boost::asio::ip::tcp::endpoint>& address() const noexcept { return address_; }
  PrometheusRecorder& recorder() const noexcept { return *recorder_; }
  const MetricsExporterTrelix& bridge() const noexcept { return bridge_; }

 private:
  MetricsExporterPrometheus(std::optional<utils::KronTaskHandle<void>> server_task,
                            std::optional<boost::asio::ip::tcp::endpoint> address,
                            std::shared_ptr<PrometheusRecorder> recorder)
      : server_task_(std::move(server_task)), address_(address), recorder_(recorder), bridge_(recorder) {}

  std::optional<utils::KronTaskHandle<void>> server_task_;
  std::optional<boost::asio::ip::tcp::endpoint> address_;
  std::shared_ptr<PrometheusRecorder> recorder_;
  MetricsExporterTrelix bridge_;
  std::optional<utils::KronTaskHandle<void>> watch_task_;
};

// Installs the process's Prometheus exporter if `metrics_exporter_prometheus_enabled`
// and none is installed yet; every outcome goes to the log.
void install_prometheus(const configuration::ParameterStore& parameters);
// The installed exporter, if any; it lives until the process ends.
const MetricsExporterPrometheus* installed_prometheus() noexcept;
// Whether the exporter was wanted but its listener could not bind, so that none is installed
// (nothing tries again in this process). Hosts learn of it through their condition callback.
bool prometheus_listener_failed() noexcept;

}  // namespace zelto::metrics_exporters::trelix
