// What the benchmarks that work on files share: a fresh directory of their own for each run, and
// set-up checks that stop the program, since a benchmark over a broken set-up measures nothing.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace zelto::bench {

// <temp>/<prefix><pid>/<name>, emptied.
inline std::filesystem::path scratch_dir(std::string_view prefix, std::string_view name) {
  auto p = std::filesystem::temp_directory_path() / (std::string(prefix) + std::to_string(::getpid())) / name;
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark set-up failed: %s\n", what);
    std::abort();
  }
}

}  // namespace zelto::bench
