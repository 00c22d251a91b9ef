#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "rotating_file/io.h"
#include "rotating_file/rotating_file.h"

namespace zelto::rotating_file {

using logging::display;
using logging::field;

namespace {

using io::Fd;
using io::last_error;

// Copies all of `in` to the end of `out` through a fixed buffer; the bytes copied.
std::expected<std::uint64_t, std::error_code> copy_all(int in, int out) {
  std::array<char, 64 * 1024> buf{};
  std::uint64_t copied = 0;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return copied;
    if (auto w = io::write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n))); !w) {
      return std::unexpected(w.error());
    }
    copied += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

std::expected<ExportSummary, ExportError> RotatingFile::export_to(const std::filesystem::path& destination) {
  using K = ExportError::Kind;
  auto span = logging::Span(logging::Level::Error, "export");
  auto entered = span.enter();
  ZLOG_INFO(kRotatingFileTarget, "starting compression and export of log files", field("destination", destination.native()));
  const auto live = current_->path();
  if (auto f = current_->flush(); !f) {
    ZLOG_ERROR(kRotatingFileTarget, "failed to flush currently active log file", field("path", live.native()),
               display("error", f.error().message()));
    return std::unexpected(ExportError{K::FlushInput, live, {}, f.error(), std::nullopt});
  }
  if (auto s = current_->sync(); !s) {
    ZLOG_ERROR(kRotatingFileTarget, "failed to fsync currently active log file", field("path", live.native()),
               display("error", s.error().message()));
    return std::unexpected(ExportError{K::SyncInput, live, {}, s.error(), std::nullopt});
  }
  enqueue(live, false, CompressionReason{CompressionReason::Kind::Export, {}});
  for (auto& ticket : work_->drain_handles()) {
    if (auto failure = ticket->wait()) {
      return std::unexpected(ExportError{K::Compress, failure->path, {}, failure->error, std::move(*failure)});
    }
  }
  // Exports hold whatever the logs hold: only the owner reads them.
  Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.fd < 0) return std::unexpected(ExportError{K::CreateOutput, destination, {}, last_error(), std::nullopt});
  ExportSummary summary;
  {
    std::lock_guard lock(files_->mutex);
    if (!files_->paths.empty()) {
      const auto& first = *files_->paths.begin();
      auto t = parse_timestamp(first, storage_);
      if (!t) return std::unexpected(ExportError{K::ParseTimestamp, first, {}, {}, std::nullopt});
      summary.range_start = *t;
    } else {
      summary.range_start = now();
    }
  }
  summary.range_end = now();
  {
    std::lock_guard lock(files_->mutex);
    for (const auto& path : files_->paths) {
      ZLOG_DEBUG(kRotatingFileTarget, "adding file contents to exported file", field("path", path.native()));
      Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (in.fd < 0) return std::unexpected(ExportError{K::ReadInput, path, {}, last_error(), std::nullopt});
      auto copied = copy_all(in.fd, out.fd);
      if (!copied) return std::unexpected(ExportError{K::Copy, path, destination, copied.error(), std::nullopt});
      summary.copied += *copied;
    }
  }
  if (::fsync(out.fd) != 0) return std::unexpected(ExportError{K::SyncOutput, destination, {}, last_error(), std::nullopt});
  ZLOG_INFO(kRotatingFileTarget, "completed export of log files", field("destination", destination.native()),
            field("copied", summary.copied));
  return summary;
}

}  // namespace zelto::rotating_file
