// Small POSIX helpers of the file set's sources.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <string_view>
#include <system_error>

namespace zelto::rotating_file::io {

inline std::error_code last_error() { return {errno, std::generic_category()}; }

// Closes the descriptor when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Writes until every byte is out; an interrupted call is retried, one that takes nothing fails.
inline std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace zelto::rotating_file::io
