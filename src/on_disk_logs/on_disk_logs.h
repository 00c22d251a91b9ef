// The process's on-disk logs: one installed rotating log writer that the on-disk branch of the
// log subscriber writes every line into, created for an instance's logs directory with limits
// from system parameters and kept in step with them by a watcher task; the flush the panic hook
// runs; the export of the log files and the record of them that diagnostics report.
//
// Everything here is process-wide: each peer build replaces the writer and the watcher. The
// instance that made them owns them through an Installation and ends them when it closes, so a
// closed instance's log files are no longer written.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "configuration/store.h"
#include "logging/dispatch.h"
#include "rotating_file/background_writer.h"
#include "utils/task_executor.h"

namespace zelto::on_disk_logs {

inline constexpr std::string_view kOnDiskLogsTarget = "zelto_logging::on_disk";
inline constexpr std::string_view kLogFilePrefix = "zelto-logs-";
// One unit of `rotating_log_file_max_size_mb` in bytes.
inline constexpr std::uint64_t kSizeUnitBytes = 20'000'000;

// What one set-up installed: the writer and the watcher, or either. Ending it (or dropping it)
// takes out those of them that are still installed, the writer once it has written what was
// queued; what a later set-up has replaced is left to that one. Lines then go to no file until
// the next set-up.
class [[nodiscard]] Installation {
 public:
  Installation() = default;
  Installation(Installation&& o) noexcept;
  Installation& operator=(Installation&& o) noexcept;
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;
  ~Installation() { end(); }

  // Idempotent. Blocks until the writer's thread has written out its queue.
  void end() noexcept;
  // Whether this set-up's writer is the installed one.
  bool holds_writer() const;

 private:
  friend struct InstallationAccess;
  // Numbers of the installations in the process's slots, 0 for none.
  std::uint64_t writer_ = 0;
  std::uint64_t watcher_ = 0;
};

struct SetUp {
  Installation installation;
  // The writer's outcome; the watcher runs either way.
  std::expected<void, rotating_file::NewError> result;
};

// Installs a rotating log writer for `dir` with limits from the parameters and (re)starts the
// watcher "rotating_file_param_watcher" on `executor`, also when the writer could not be made.
SetUp set_up_on_disk_logging(std::filesystem::path dir, const configuration::ParameterStore& params,
                             const utils::TaskExecutor& executor);
// Opens the file set and installs its writer; the previous writer, if any, writes out what it has
// queued and stops. On failure the previous writer stays.
std::expected<Installation, rotating_file::NewError> set_up_on_disk_logging_with_limits(
    std::filesystem::path dir, rotating_file::RotationLimits limits);

// Waits (at most 10 seconds) until the installed writer has written what was queued before the
// call. For the panic path: when another thread holds the writer's slot it returns at once.
void flush_rotating_file();

// The line destination of the on-disk branch: queues the line for the installed writer, or drops
// it when none is installed. The file set's own events never go in.
void write_rotating_output(std::string_view target, std::string line);
// As write_rotating_output, leaving in `line` an emptied buffer for the caller's next line when
// the writer keeps one (empty otherwise).
void pass_rotating_output(std::string_view target, std::string& line);
// As pass_rotating_output for lines of targets other than the file set's own, in order, under one
// hold of the writer's slot; `lines` is left with emptied buffers for the caller's next lines.
void pass_rotating_lines(std::vector<std::string>& lines);

// An on-disk branch of its own: every event at debug level and above as format_line.
class RotatingOutputSink final : public logging::Sink {
 public:
  logging::Level max_level() const noexcept override { return logging::Level::Debug; }
  bool enabled(logging::Level level, std::string_view target) const noexcept override;
  void on_event(const logging::Event& event) override;
};

// The installed writer's shared file set, if any.
std::shared_ptr<rotating_file::SharedFile> installed_file_set();

// ---------------------------------------------------------------------------------------------
// Export

struct ExportLogsError {
  enum class Kind { Export, Unsupported, Unexpected };
  Kind kind;
  std::optional<rotating_file::ExportError> error;  // Export
  std::string message() const;
};

// Flushes the writer and exports the installed file set into one new gzip file at `destination`.
// With `logs_dir`, only the writer of that directory is exported: a process whose writer belongs
// to another instance answers Unexpected rather than hand out that instance's logs.
std::expected<rotating_file::ExportSummary, ExportLogsError> export_on_disk_logs(
    const std::filesystem::path& destination, const std::optional<std::filesystem::path>& logs_dir = std::nullopt);

// ---------------------------------------------------------------------------------------------
// Diagnostics

struct RawFile {
  std::filesystem::path path;
  std::optional<std::uint64_t> size_bytes;
  bool operator==(const RawFile&) const = default;
};

struct OnDiskLogsDiagnostics {
  std::string current_log_level;
  std::filesystem::path root_dir;
  std::vector<RawFile> raw_files;
  bool operator==(const OnDiskLogsDiagnostics&) const = default;
};

struct OnDiskLogsDiagnosticsError {
  enum class Kind { NotEnabled, ListFiles };
  Kind kind;
  std::error_code error;  // ListFiles
  std::string message() const;
};

// Every entry of the installed writer's directory with its size; `host_level` is the host's
// minimum level at this moment. Blocking: lists a directory.
std::expected<OnDiskLogsDiagnostics, OnDiskLogsDiagnosticsError> on_disk_logs_diagnostics(logging::Level host_level);

// {"current_log_level", "raw_files": [{"path", "size_bytes"}], "root_dir"}; fails on a path that is
// not UTF-8.
std::expected<boost::json::value, std::string> to_json(const OnDiskLogsDiagnostics& d);
std::expected<OnDiskLogsDiagnostics, std::string> diagnostics_from_json(const boost::json::value& v);
// The record from its JSON text. A parsed value has already merged a member given twice, so only
// the text can refuse one ("duplicate field `<name>`").
std::expected<OnDiskLogsDiagnostics, std::string> diagnostics_from_json_text(std::string_view text);

}  // namespace zelto::on_disk_logs
