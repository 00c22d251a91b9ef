#include "peer/remote_files/log_fulfillers.h"

#include <algorithm>

#include <fmt/format.h>

#include "logging/log.h"
#include "metrics_exporters/onfile/exporter.h"
#include "on_disk_logs/on_disk_logs.h"

namespace zelto::peer::remote_files {

namespace {

constexpr std::string_view kTarget = "zelto_peer::remote_file_request";

LogMetadata metadata_of(const rotating_file::ExportSummary& s) { return LogMetadata{s.range_start, s.range_end}; }

TempfileAndMetadata produced(TempDirectory dir, std::filesystem::path file, const LogMetadata& m) {
  return TempfileAndMetadata{std::move(dir), std::move(file), m.to_attachment_metadata(), m.to_json()};
}

}  // namespace

std::string format_utc(rotating_file::Timestamp t, bool display) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::microseconds>(t - day)};
  std::string out = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), display ? ' ' : 'T',
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  const auto micros = hms.subseconds().count();
  if (micros != 0) {
    out += micros % 1000 == 0 ? fmt::format(".{:03}", micros / 1000) : fmt::format(".{:06}", micros);
  }
  out += display ? " UTC" : "Z";
  return out;
}

boost::json::value LogMetadata::to_json() const {
  boost::json::object o;
  o["range_end"] = range_end ? boost::json::value(format_utc(*range_end, false)) : boost::json::value(nullptr);
  o["range_start"] = range_start ? boost::json::value(format_utc(*range_start, false)) : boost::json::value(nullptr);
  return o;
}

types::Value LogMetadata::to_attachment_metadata() const {
  types::Value::Object o;
  o.emplace("range_end", types::Value(range_end ? format_utc(*range_end, true) : std::string()));
  o.emplace("range_start", types::Value(range_start ? format_utc(*range_start, true) : std::string()));
  return types::Value(std::move(o));
}

runtime::Task<FulfillResult> DeviceLogsFulfiller::fulfill(service_registry::ServiceRegistry,
                                                          std::optional<FlamegraphParameters>) const {
  auto dir = TempDirectory::create_in(dir_);
  if (!dir) {
    co_return std::unexpected(FulfillError{
        "failed to export logs for remote file request (could not create tempdir): " + dir.error().message()});
  }
  auto file = dir->path() / "zelto-logs.log.gz";
  auto exported = on_disk_logs::export_on_disk_logs(file);
  if (!exported) {
    co_return std::unexpected(FulfillError{"failed to export logs for remote file request: " + exported.error().message()});
  }
  co_return produced(std::move(*dir), std::move(file), metadata_of(*exported));
}

std::optional<boost::json::object> DeviceLogsFulfiller::get_diagnostics() const {
  // The pre-check's level is 0 while everything is filtered; the record names a real level.
  const auto raw = std::clamp<std::uint8_t>(logging::detail::g_max_level.load(std::memory_order_relaxed), 1, 5);
  const auto level = static_cast<logging::Level>(raw);
  auto d = on_disk_logs::on_disk_logs_diagnostics(level);
  if (!d) {
    ZLOG_DEBUG(kTarget, "failed to collect diagnostics about on-disk logs", logging::field("error", d.error().message()));
    return std::nullopt;
  }
  auto j = on_disk_logs::to_json(*d);
  if (!j || !j->is_object()) return std::nullopt;
  ZLOG_DEBUG(kTarget, "on-disk logs will be collected", logging::field("diagnostics.root_dir", d->root_dir.string()),
             logging::field("diagnostics.raw_files", d->raw_files.size()),
             logging::field("diagnostics.current_log_level", d->current_log_level));
  return j->get_object();
}

runtime::Task<FulfillResult> DeviceMetricsFulfiller::fulfill(service_registry::ServiceRegistry,
                                                             std::optional<FlamegraphParameters>) const {
  auto dir = TempDirectory::create_in(dir_);
  if (!dir) {
    co_return std::unexpected(FulfillError{
        "failed to export metrics for remote file request (could not create tempdir): " + dir.error().message()});
  }
  const auto* exporter = metrics_exporters::onfile::installed();
  if (exporter == nullptr) co_return std::unexpected(FulfillError{"on-disk metrics haven't been enabled"});
  auto file = dir->path() / "zelto-metrics.log.gz";
  auto exported = exporter->export_on_disk_metrics(file);
  if (!exported) {
    co_return std::unexpected(
        FulfillError{"failed to export metrics for remote file request: " + exported.error().message()});
  }
  co_return produced(std::move(*dir), std::move(file), metadata_of(*exported));
}

}  // namespace zelto::peer::remote_files
