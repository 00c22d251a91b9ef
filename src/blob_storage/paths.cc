/*
 * Splits path text into components and builds the rest on that: the check for simple relative
 * paths is a walk that stops at the first bad component, and the join runs that check before it
 * walks the path again to append each part. The device check stands apart and asks the file
 * system, while the other two work on text alone.
 */
#include "blob_storage/paths.h"

#include <sys/stat.h>

namespace zelto::blob_storage {

namespace {

// The components the platform's parser yields: empty ones (from repeated or trailing
// separators) dropped, and "." dropped everywhere but at the start.
template <class F>
bool for_each_component(const std::string& text, F&& visit) {
  // The visitor gets each component and whether it is the first, and stops the walk by returning
  // false, which is then the result. "/a//./b/" gives "/", "a", "b"; "./a/./b" gives ".", "a",
  // "b".
  std::size_t i = 0;
  bool first = true;
  if (!text.empty() && text.front() == '/') {
    if (!visit(std::string_view("/"), true)) return false;
    first = false;
  }
  while (i < text.size()) {
    const std::size_t end = std::min(text.find('/', i), text.size());
    const std::string_view part(text.data() + i, end - i);
    i = end + 1;
    if (part.empty()) continue;
    if (part == "." && !first) continue;
    if (!visit(part, first)) return false;
    first = false;
  }
  return true;
}

}  // namespace

bool is_simple_relative(const std::filesystem::path& path) {
  return for_each_component(path.native(), [](std::string_view part, bool) {
    // Any ".." is refused, even in "a/../b", which would stay inside. A NUL is refused because
    // system calls take the path as a C string and would see only the part before it.
    return part != "/" && part != "." && part != ".." && part.find('\0') == std::string_view::npos;
  });
}

std::expected<std::filesystem::path, BlobStoreError> join_working_dir(const std::filesystem::path& working_dir,
                                                                      const std::filesystem::path& path) {
  if (!is_simple_relative(path)) {
    return std::unexpected(BlobStoreError::io(IoError{std::make_error_code(std::errc::invalid_argument),
                                                      "Paths must be simple relative paths: `" + path.string() + "`"}));
  }
  std::string out;
  out.reserve(working_dir.native().size() + path.native().size() + 1);
  out = working_dir.native();
  for_each_component(path.native(), [&](std::string_view part, bool) {
    // Adds a separator only where none stands: "/srv" and "/srv/" joined with "a//b/" both give
    // "/srv/a/b". An empty path adds nothing and leaves the working directory as it was.
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(part);
    return true;
  });
  return std::filesystem::path(std::move(out));
}

std::expected<void, std::variant<IoError, CrossVolume>> deny_cross_volume_blocking(const std::filesystem::path& first,
                                                                                   const std::filesystem::path& second) {
  struct stat a {};
  struct stat b {};
  // The error is taken from errno, so it must be fetched before another call can overwrite it. If
  // the first path fails, the second is not looked at.
  if (::stat(first.c_str(), &a) != 0) return std::unexpected(IoError::last());
  if (::stat(second.c_str(), &b) != 0) return std::unexpected(IoError::last());
  if (a.st_dev == b.st_dev) return {};
  return std::unexpected(CrossVolume{first, static_cast<std::uint64_t>(a.st_dev), second,
                                     static_cast<std::uint64_t>(b.st_dev)});
}

}  // namespace zelto::blob_storage
