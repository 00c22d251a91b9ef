#include "test_support/fsync_count.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

namespace zelto::test_support {
namespace {

std::mutex& watch_mutex() {
  static std::mutex m;
  return m;
}
// The watched paths with their counts.
std::map<std::string, std::size_t>& watched() {
  static std::map<std::string, std::size_t> w;
  return w;
}
// The watched directories, whose files' flushes count.
std::map<std::string, std::size_t>& watched_dirs() {
  static std::map<std::string, std::size_t> w;
  return w;
}
std::map<std::string, std::size_t>& watches(bool files_in) { return files_in ? watched_dirs() : watched(); }

// What the descriptor names now, as the kernel resolves it.
std::string path_of(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[4096];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

void note_flush(int fd) {
  std::lock_guard lock(watch_mutex());
  auto& w = watched();
  auto& d = watched_dirs();
  if (w.empty() && d.empty()) return;
  const std::string path = path_of(fd);
  if (auto it = w.find(path); it != w.end()) ++it->second;
  if (auto it = d.find(std::filesystem::path(path).parent_path().string()); it != d.end()) ++it->second;
}

std::string resolved(const std::filesystem::path& p) {
  std::error_code ec;
  auto r = std::filesystem::weakly_canonical(std::filesystem::absolute(p), ec);
  return ec ? std::filesystem::absolute(p).string() : r.string();
}

}  // namespace

FsyncCount::FsyncCount(const std::filesystem::path& path) : FsyncCount(path, false) {}

FsyncCount::FsyncCount(const std::filesystem::path& path, bool files_in) : path_(resolved(path)), files_in_(files_in) {
  std::lock_guard lock(watch_mutex());
  watches(files_in_)[path_.string()] = 0;
}

FsyncCount::~FsyncCount() {
  std::lock_guard lock(watch_mutex());
  watches(files_in_).erase(path_.string());
}

std::size_t FsyncCount::count() const {
  std::lock_guard lock(watch_mutex());
  const auto& w = watches(files_in_);
  auto it = w.find(path_.string());
  return it == w.end() ? 0 : it->second;
}

}  // namespace zelto::test_support

// Defined here, these take the place of the C library's in the binary that links this library; each
// goes on to the next definition (a sanitizer's interceptor, else the C library's), found once.
namespace {
using FlushFn = int (*)(int);
FlushFn next_definition(const char* name) { return reinterpret_cast<FlushFn>(::dlsym(RTLD_NEXT, name)); }
int flush_with(FlushFn next, int fd) {
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd);
}
}  // namespace

extern "C" int fsync(int fd) {
  static const FlushFn next = next_definition("fsync");
  zelto::test_support::note_flush(fd);
  return flush_with(next, fd);
}

extern "C" int fdatasync(int fd) {
  static const FlushFn next = next_definition("fdatasync");
  zelto::test_support::note_flush(fd);
  return flush_with(next, fd);
}
