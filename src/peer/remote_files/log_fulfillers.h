// The fulfillers that export this device's on-disk logs and on-disk metrics, each as one gzip file
// with the time range the exported files cover.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "peer/remote_files/fulfiller.h"
#include "rotating_file/rotating_file.h"

namespace zelto::peer::remote_files {

// The time range an export covers; either bound may be unknown.
struct LogMetadata {
  std::optional<rotating_file::Timestamp> range_start;
  std::optional<rotating_file::Timestamp> range_end;

  // {"range_end", "range_start"}: RFC 3339 in UTC with "Z" and the fraction's digits as needed, or null.
  boost::json::value to_json() const;
  // The attachment's metadata: two texts, "2024-05-01 12:00:00.250 UTC", empty when unknown.
  types::Value to_attachment_metadata() const;
};

// "2024-05-01T12:00:00.25Z"-style with 0, 3 or 6 fraction digits; `display` gives the spaced
// form that ends in " UTC".
std::string format_utc(rotating_file::Timestamp t, bool display);

class DeviceLogsFulfiller final : public RemoteFileFulfiller {
 public:
  explicit DeviceLogsFulfiller(std::filesystem::path working_directory) : dir_(std::move(working_directory)) {}
  FileKind kind() const noexcept override { return FileKind::DeviceLogs; }
  runtime::Task<FulfillResult> fulfill(service_registry::ServiceRegistry registry,
                                       std::optional<FlamegraphParameters> parameters) const override;
  std::optional<boost::json::object> get_diagnostics() const override;

 private:
  std::filesystem::path dir_;
};

class DeviceMetricsFulfiller final : public RemoteFileFulfiller {
 public:
  explicit DeviceMetricsFulfiller(std::filesystem::path working_directory) : dir_(std::move(working_directory)) {}
  FileKind kind() const noexcept override { return FileKind::DeviceMetrics; }
  runtime::Task<FulfillResult> fulfill(service_registry::ServiceRegistry registry,
                                       std::optional<FlamegraphParameters> parameters) const override;

 private:
  std::filesystem::path dir_;
};

}  // namespace zelto::peer::remote_files
