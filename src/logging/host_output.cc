/*
 * Writes each host event as a line to standard error and the optional log file, then calls the
 * host's hook. One mutex covers the file descriptor and the writing of lines, while the hook is a
 * separate atomic pointer.
 */
#include "logging/host_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace zelto::logging {

namespace {

// Never destroyed: events may be written from static destructors and late threads.
struct PlainFile {
  std::mutex mutex;
  // Negative means that no file is open.
  int fd = -1;
};

PlainFile& plain_file() {
  static PlainFile* f = new PlainFile;
  return *f;
}

std::atomic<EventHook> g_hook{nullptr};

// Writes until the text is out; a failed or empty write gives up on the rest of the line.
void write_all(int fd, std::string_view text) {
  // A write may take only part of the text, so the loop goes on with the remainder.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string SetLogFileError::message() const {
  return "Failed to open `" + path.string() + "` for writing: " + error.message();
}

std::expected<void, SetLogFileError> set_log_file(const std::optional<std::filesystem::path>& path) {
  auto& f = plain_file();
  std::lock_guard lock(f.mutex);
  if (f.fd >= 0) {
    ::close(f.fd);
    // Cleared before the open, so a failure leaves no stale descriptor for later lines.
    f.fd = -1;
  }
  if (!path) return {};
  int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(SetLogFileError{*path, std::error_code(errno, std::generic_category())});
  f.fd = fd;
  return {};
}

bool has_log_file() {
  auto& f = plain_file();
  std::lock_guard lock(f.mutex);
  return f.fd >= 0;
}

void set_callback(EventHook hook) noexcept { g_hook.store(hook, std::memory_order_release); }

void write_host_line(std::string_view line) {
  auto& f = plain_file();
  std::lock_guard lock(f.mutex);
  write_all(STDERR_FILENO, line);
  if (f.fd >= 0) write_all(f.fd, line);
}

void HostOutputSink::on_event(const Event& event) {
  write_host_line(format_line(event));
  // Loaded once, so a concurrent clear cannot turn it null before the call. The line's lock is
  // already released, so the hook may itself call set_log_file.
  if (EventHook hook = g_hook.load(std::memory_order_acquire)) hook(event);
}

}  // namespace zelto::logging
