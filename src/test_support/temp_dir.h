#pragma once
// A fresh directory for one test, removed with everything in it when the object goes (even after a
// test took the owner's permissions away). Test cases run as parallel processes, so every directory
// is unique (mkdtemp under $TMPDIR or /tmp); its path is canonical, so it compares equal to the
// paths the code under test resolves.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::test_support {

class TempDir {
 public:
  // `tag` starts the directory's name, to tell the owner when one is left behind.
  explicit TempDir(std::string_view tag = "zelto-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // A path inside the directory (nothing is created).
  std::filesystem::path file(std::string_view name) const { return path_ / name; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view content);
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> content);
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);
// The file's bytes as text; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);
// The count another process writes to `path` as decimal text after each step of its work; 0 while
// the file is absent, empty or half rewritten.
int completed_writes(const std::filesystem::path& path);

}  // namespace zelto::test_support
