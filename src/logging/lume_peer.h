// The library's one process-wide log subscriber and the settings the host changes at run time.
//
// The subscriber has two branches. The host branch writes each event that passes the host's
// minimum level and enabled flag as one line to standard error and the plain log file, hands it
// to the host's event hook and publishes ERROR events as "recent_errors". The configuration
// branch writes every DEBUG-and-above event, whatever the host chose, into the on-disk rotating
// log files (unless ZELTO_DISABLE_ALWAYS_DEBUG_ON_DISK_LOGS asks the configuration branch to
// follow the host's settings too). Everything here is process-wide and outlives the instances.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "logging/dispatch.h"
#include "logging/env_filter.h"
#include "logging/tracing_config.h"

namespace zelto::logging::lume_peer {

// ------------------------------------------------------------------------------- host outputs

// Called for every event of the host branch, on the emitting thread (several at once).
using EventHook = void (*)(const Event& event);
// Takes effect for the next event; null removes the hook.
void set_callback(EventHook hook) noexcept;

struct SetLogFileError {
  std::string path;
  int error = 0;  // errno
  // "Failed to open `<path>` for writing: <error>"
  std::string message() const;
};
// Closes the plain log file, then (with a path) opens that file for appending, creating it
// readable by its owner only.
std::expected<void, SetLogFileError> set_log_file(std::optional<std::string_view> path);
bool has_log_file();

// ------------------------------------------------------------------------- on-disk log seam

// The destination of the configuration branch's lines: the on-disk rotating log files, installed
// by the on-disk logging set-up. Lines are dropped while none is installed.
class RotatingOutput : public tracing_config::LineOutput {
 public:
  // Hands what was written to the operating system (the panic path calls it).
  virtual void flush() {}
};
// Installs (or, with null, removes) the rotating output; returns the one it replaced.
std::shared_ptr<RotatingOutput> set_rotating_output(std::shared_ptr<RotatingOutput> output);
std::shared_ptr<RotatingOutput> rotating_output();
void flush_rotating_file();

// Why an export of the on-disk logs failed: an operating-system error when it was one (empty
// otherwise), and what was being done.
struct ExportFailure {
  std::error_code io;
  std::string message;
};
// Writes every on-disk log file, compressed, into one file at `path`; gives the bytes written.
using OnDiskLogExport = std::function<std::expected<std::uint64_t, ExportFailure>(const std::string& path)>;
// Installed by the on-disk logging set-up (null: none).
void set_on_disk_log_export(OnDiskLogExport exporter);
// Fails without an I/O cause while no on-disk logging is set up.
std::expected<std::uint64_t, ExportFailure> export_on_disk_logs(const std::string& path);

// ------------------------------------------------------------------------ system information

// The publishing side of the "logs" namespace of one instance's system information.
class InfoSender {
 public:
  virtual ~InfoSender() = default;
  virtual void publish_enabled(bool enabled) = 0;
  virtual void publish_minimum_level(std::string_view level) = 0;
  virtual void publish_recent_errors(const std::map<std::string, std::string>& fields) = 0;
};
// Publishes "enabled" and "minimum_level" at once and keeps the sender (replacing any other).
void register_info_sender(std::shared_ptr<InfoSender> sender);
// Drops the kept sender when it is `own`; another instance's sender stays.
void deregister_info_sender(const InfoSender* own);

// ------------------------------------------------------------------------------- set-up

// Builds and installs the subscriber once per process; concurrent callers wait for it.
void init_once();
bool initialised() noexcept;
// Whether the configuration branch records DEBUG whatever the host chose (read at init_once).
bool always_debug_on_disk() noexcept;

bool get_enabled() noexcept;
void set_enabled(bool enabled);
bool get_emoji_headings_enabled() noexcept;
void set_emoji_headings_enabled(bool enabled) noexcept;

// The host's minimum level (INFO until changed).
Level get_max_log_level() noexcept;
// No lock-poisoned failure: a thread that fails while holding the filter's lock ends the process
// through `panic`, and an exception releases the lock, so the filter is never left half-replaced.
enum class ReloadError { FilterGone };
// Replaces the host filter and stores the level; before init_once the level is only stored and
// used when the subscriber is built. Fails, storing nothing, when the subscriber was removed.
std::expected<void, ReloadError> set_max_log_level(Level level);

// Passes events of at least `level`, never those of the silenced chatty targets.
EnvFilter level_filter(Level level);
enum class SetLevelFilterResult { Done, NotInitialised, FilterGone };
SetLevelFilterResult set_level_filter(EnvFilter filter);

// The support sentence appended to panic reports.
inline constexpr std::string_view kPanicSupportLine =
    "Please report this crash to Zelto support, with the logs of this instance: https://support.zelto.invalid/";

}  // namespace zelto::logging::lume_peer
