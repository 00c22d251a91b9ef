#pragma once
// The read-only collection system:metrics: one row per metric of the process
// that a private registry of this exporter has seen, with its current values
// and the change since the previous scan. Scans by remote peers read a
// registry of their own, so that they never move on the deltas the host's
// own scans see.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "configuration/store.h"
#include "metrics/recorder.h"
#include "metrics/registry.h"
#include "metrics_exporters/onfile/record.h"
#include "types/value/value.h"
#include "utils/kron.h"
#include "zql/datasource/datasource.h"
#include "zql/datasource/system_datasource.h"

namespace zelto::metrics_exporters::virtual_collection {

inline constexpr std::string_view kName = "metrics";

class MetricsExporterVirtualCollection {
 public:
  // Registers the registries with the process's recorder and starts the
  // garbage-collection task on the calling thread's runtime.
  static std::unique_ptr<MetricsExporterVirtualCollection> run(const configuration::ParameterStore& parameters);
  ~MetricsExporterVirtualCollection();

  const std::shared_ptr<metrics::MetricsRegistry>& registry(zql::datasource::Audience audience) const noexcept {
    return audience == zql::datasource::Audience::RemotePeer ? remote_ : local_;
  }

 private:
  MetricsExporterVirtualCollection() = default;
  std::shared_ptr<metrics::MetricsRegistry> local_ = metrics::MetricsRegistry::create();
  std::shared_ptr<metrics::MetricsRegistry> remote_ = metrics::MetricsRegistry::create();
  metrics::ExporterRegistration local_id_{}, remote_id_{};
  std::optional<utils::KronTaskHandle<void>> task_;
};

void install(const configuration::ParameterStore& parameters);
const MetricsExporterVirtualCollection* installed() noexcept;

// The rows of one scan: the status row while nothing is installed.
std::vector<types::Value> scan_rows(const MetricsExporterVirtualCollection* exporter, zql::datasource::Audience audience,
                                    metrics::Level level, const onfile::Quantiles& quantiles);

// The rows a scan would give now.
std::uint64_t row_count(const MetricsExporterVirtualCollection* exporter, zql::datasource::Audience audience,
                        metrics::Level level);

class MetricsExporterVirtualCollectionAccess final : public zql::datasource::SystemCollection {
 public:
  // Reads the level and quantile parameters, falling back (with a warning)
  // to their defaults.
  MetricsExporterVirtualCollectionAccess(const configuration::ParameterStore& parameters,
                                         zql::datasource::Audience audience);

  runtime::Task<std::expected<zql::access::ScanReceiverPtr, zql::errors::Error>> collection_scan(
      const zql::access::ScanDescriptor& scan) override;
  runtime::Task<std::expected<std::vector<zql::value::ScanItem>, zql::errors::Error>> get_by_id(
      std::vector<types::Value> ids) override;
  // The rows a scan would give now, without moving any delta on.
  runtime::Task<std::expected<std::uint64_t, zql::errors::Error>> collection_count(
      const std::optional<zql_shared::ScalarExpr>& filter) override;

  metrics::Level level() const noexcept { return level_; }
  const onfile::Quantiles& quantiles() const noexcept { return quantiles_; }

 private:
  zql::datasource::Audience audience_;
  metrics::Level level_ = metrics::Level::Info;
  onfile::Quantiles quantiles_;
};

// "metrics" in the system datasource, whether or not the exporter is installed.
class MetricsSystemCollections final : public zql::datasource::StoreSystemCollections {
 public:
  MetricsSystemCollections(configuration::ParameterStore parameters, zql::datasource::Audience audience)
      : parameters_(std::move(parameters)), audience_(audience) {}
  std::vector<std::string> names() const override { return {std::string(kName)}; }
  std::shared_ptr<zql::access::CollectionAccess> access(std::string_view name) const override;

 private:
  configuration::ParameterStore parameters_;
  zql::datasource::Audience audience_;
};

}  // namespace zelto::metrics_exporters::virtual_collection
