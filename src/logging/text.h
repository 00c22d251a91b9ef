// Small text and descriptor helpers shared by the logging facility's own files.
#pragma once

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <string_view>

namespace zelto::logging::detail {

// Writes all of `text` to `fd`, again after a signal; gives up silently on any other failure (a
// log line has nowhere to report it).
inline void write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

inline std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace zelto::logging::detail
