#pragma once
// The on-file metrics exporter: a registry of its own attached to the
// process's recorder, and a task that periodically writes one row per metric
// updated since its previous dump into rotating files "zelto-metrics-*" in
// the metrics directory. Process-wide: installed at most once, never removed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "configuration/store.h"
#include "metrics/recorder.h"
#include "metrics/registry.h"
#include "rotating_file/background_writer.h"
#include "utils/kron.h"

namespace zelto::metrics_exporters::onfile {

inline constexpr std::string_view kOnFileTarget = "zelto_metrics_exporter_onfile";
inline constexpr std::string_view kMetricsFilePrefix = "zelto-metrics-";
// The largest age limit in whole seconds the parameter may ask for.
inline constexpr std::uint64_t kMaxFileAgeSecs = 9'223'372'036'854'775ull;

struct ExportMetricsError {
  enum class Kind { Export, Unsupported, Unexpected };
  Kind kind;
  std::optional<rotating_file::ExportError> error;  // Export
  std::string message() const;
};

class MetricsExporterOnFile {
 public:
  // Opens the file set, registers the registry and starts the dump task on
  // the calling thread's runtime. The error is the failure's text.
  static std::expected<std::unique_ptr<MetricsExporterOnFile>, std::string> run(
      std::filesystem::path directory, const configuration::ParameterStore& parameters);
  // Stops the task and detaches the registry from the recorder.
  ~MetricsExporterOnFile();
  MetricsExporterOnFile(const MetricsExporterOnFile&) = delete;
  MetricsExporterOnFile& operator=(const MetricsExporterOnFile&) = delete;

  // Every file of the set into one new gzip file at `destination`.
  std::expected<rotating_file::ExportSummary, ExportMetricsError> export_on_disk_metrics(
      const std::filesystem::path& destination) const;

  const std::filesystem::path& directory() const noexcept { return directory_; }
  const std::shared_ptr<rotating_file::SharedFile>& file_set() const noexcept { return files_; }
  const std::shared_ptr<metrics::MetricsRegistry>& registry() const noexcept { return registry_; }
  // Whether the dump task has ended (after a failed dump, or with its runtime).
  bool task_finished() const;

 private:
  MetricsExporterOnFile() = default;
  std::filesystem::path directory_;
  std::shared_ptr<rotating_file::SharedFile> files_;
  std::shared_ptr<metrics::MetricsRegistry> registry_ = metrics::MetricsRegistry::create();
  std::optional<metrics::ExporterRegistration> registration_;
  std::optional<utils::KronTaskHandle<void>> task_;
};

// Installs the process's on-file exporter for `directory` if
// `metrics_exporter_onfile_enabled` and none is installed yet; every outcome
// goes to the log. Runs on a thread of the instance's runtime.
void install(std::filesystem::path directory, const configuration::ParameterStore& parameters);
const MetricsExporterOnFile* installed() noexcept;

// Exports the installed exporter's files. With `metrics_dir` (the asking
// instance's metrics directory) an exporter of another directory answers
// Unexpected rather than hand out another instance's files.
std::expected<rotating_file::ExportSummary, ExportMetricsError> export_on_disk_metrics(
    const std::filesystem::path& destination, const std::optional<std::filesystem::path>& metrics_dir);

}  // namespace zelto::metrics_exporters::onfile
