// The host's text outputs: every event of the host branch becomes one line (format_line) on
// standard error and in the plain log file the host chose, and then reaches the host's event
// hook. Both settings are process-wide and outlive every instance.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "logging/dispatch.h"

namespace zelto::logging {

// set_log_file could not open the path it was given.
struct SetLogFileError {
  std::filesystem::path path;
  std::error_code error;
  // "Failed to open `<path>` for writing: <error>"
  std::string message() const;
};

// Closes the plain log file, then, for a path, opens that file for appending (created when
// missing). On failure no plain log file stays open.
std::expected<void, SetLogFileError> set_log_file(const std::optional<std::filesystem::path>& path);
// Whether a plain log file is open (tested under the same lock set_log_file takes).
bool has_log_file();

// Called for every event of the host branch, on the emitting thread, after its line was written.
// The event's span chain is the layer context the hook may read.
using EventHook = void (*)(const Event& event);
// Stores the hook (empty clears it); the next event sees it.
void set_callback(EventHook hook) noexcept;

// Writes one finished line to standard error and to the plain log file, as one unit with respect
// to every other line and to set_log_file. Failures of either destination are not reported.
void write_host_line(std::string_view line);

// The host branch's outputs for one event: the line, then the hook. Level and target filters sit
// in front of it (the logging set-up composes them).
class HostOutputSink final : public Sink {
 public:
  explicit HostOutputSink(Level max_level = Level::Info) noexcept : max_level_(max_level) {}
  Level max_level() const noexcept override { return max_level_; }
  void on_event(const Event& event) override;

 private:
  Level max_level_;
};

}  // namespace zelto::logging
