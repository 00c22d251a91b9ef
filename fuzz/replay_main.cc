// Replays checked-in inputs through the harnesses without a fuzzing engine:
//   fuzz_replay <harness> <file or directory>...   every file through one harness
//   fuzz_replay --list                             the harness names
// A failed check or a sanitizer report ends the process with an error, which fails the test.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "harness.h"

namespace zelto::fuzz {
std::vector<Harness>& registry() {
  static std::vector<Harness> r;
  return r;
}
}  // namespace zelto::fuzz

namespace {

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  using zelto::fuzz::registry;
  if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
    for (const auto& h : registry()) std::printf("%s\n", h.name);
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <harness> <file or directory>... | --list\n", argv[0]);
    return 2;
  }
  auto it = std::find_if(registry().begin(), registry().end(),
                         [&](const auto& h) { return std::strcmp(h.name, argv[1]) == 0; });
  if (it == registry().end()) {
    std::fprintf(stderr, "no harness named %s\n", argv[1]);
    return 2;
  }
  std::vector<std::filesystem::path> files;
  for (int i = 2; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p))
        if (e.is_regular_file()) files.push_back(e.path());
    } else if (std::filesystem::is_regular_file(p)) {
      files.push_back(p);
    } else {
      std::fprintf(stderr, "%s: no such file or directory\n", argv[i]);
      return 2;
    }
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "%s: no inputs\n", argv[1]);
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  for (const auto& f : files) {
    auto data = read_file(f);
    // A copy of exactly the input's size, so that a read past its end is caught.
    std::vector<std::uint8_t> exact(data.begin(), data.end());
    std::fprintf(stderr, "%s\n", f.filename().c_str());
    it->body(exact.empty() ? nullptr : exact.data(), exact.size());
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: %zu inputs replayed in %lld ms\n", argv[1], files.size(), static_cast<long long>(ms));
  return 0;
}
