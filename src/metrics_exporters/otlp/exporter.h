#pragma once
// Always-on remote metrics: the allow-listed series and a marker pushed over
// OTLP/HTTP to a collector, every export interval, authenticated with the
// API key from ZELTO_OTEL_API_KEY. Off unless `metrics_exporter_otlp_enabled`
// and a key are given; process-wide once installed, with the first install's
// context.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "configuration/store.h"
#include "metrics_exporters/otlp/meter.h"
#include "metrics_exporters/trelix/bridge.h"

namespace zelto::metrics_exporters::otlp {

// Placeholders until the deployment's own services are named: an endpoint
// and a suffix no resolver will ever answer for.
inline constexpr std::string_view kDefaultCollectorEndpoint = "https://collector.staging.zelto.invalid/v1/metrics";
inline constexpr std::string_view kStagingDomainSuffix = ".staging.zelto.invalid";
inline constexpr std::uint64_t kMinimumIntervalSecs = 10;

struct ResolvedConfig {
  std::string endpoint;
  std::string app;
  std::string_view environment;  // "staging" or "custom"
  friend bool operator==(const ResolvedConfig&, const ResolvedConfig&) = default;
};

// Step of the install that finds where to export: none (the deployment has
// no collector) or the configuration, or an error text.
std::expected<std::optional<ResolvedConfig>, std::string> resolve_config(std::string_view endpoint_parameter,
                                                                         const std::optional<std::string>& server_url,
                                                                         const std::optional<std::string>& app_id);
// The key when present, valid UTF-8 and not blank; used untrimmed.
std::optional<std::string> api_key_from(const char* value);
// The same random version-4 UUID for the whole process.
const std::string& service_instance_id();
// The ten resource attributes, in their order.
Attributes resource_attributes(const ResolvedConfig& config);

class MetricsExporterOtlp {
 public:
  MetricsExporterOtlp(ResolvedConfig config, std::unique_ptr<MeterProvider> provider,
                      std::shared_ptr<metrics::facade::Recorder> recorder, std::uint64_t interval_secs)
      : config_(std::move(config)), bridge_(std::move(recorder)), provider_(std::move(provider)),
        interval_secs_(interval_secs) {}
  // Shuts the provider down (a last export) before the bridge leaves.
  ~MetricsExporterOtlp() { provider_.reset(); }

  const ResolvedConfig& config() const noexcept { return config_; }
  std::uint64_t interval_secs() const noexcept { return interval_secs_; }
  MeterProvider& provider() const noexcept { return *provider_; }
  const trelix::MetricsExporterTrelix& bridge() const noexcept { return bridge_; }

 private:
  ResolvedConfig config_;
  trelix::MetricsExporterTrelix bridge_;
  std::unique_ptr<MeterProvider> provider_;
  std::uint64_t interval_secs_;
};

void install(const configuration::ParameterStore& parameters, const std::optional<std::string>& server_url,
             const std::optional<std::string>& app_id);
const MetricsExporterOtlp* installed() noexcept;

}  // namespace zelto::metrics_exporters::otlp
