#pragma once
// How often the process flushed one file or directory to disk (fsync or fdatasync on a descriptor
// of it) while a FsyncCount lives: for tests of whether code asks for durability, which no file's
// content shows. A test binary that uses FsyncCount gets counting wrappers in front of the C
// library's fsync and fdatasync for all of its code; the calls go on to the kernel unchanged.
#include <cstddef>
#include <filesystem>

namespace zelto::test_support {

class FsyncCount {
 public:
  // `path` need not exist yet; it is compared with what each flushed descriptor names then. One
  // FsyncCount per path at a time.
  explicit FsyncCount(const std::filesystem::path& path);
  // Counts the flushes of whatever files lie directly in `directory` when they are flushed (a
  // temporary file whose name is not known ahead) instead of one path.
  static FsyncCount files_in(const std::filesystem::path& directory) { return FsyncCount(directory, true); }
  ~FsyncCount();
  FsyncCount(const FsyncCount&) = delete;
  FsyncCount& operator=(const FsyncCount&) = delete;

  std::size_t count() const;

 private:
  FsyncCount(const std::filesystem::path& path, bool files_in);
  std::filesystem::path path_;
  bool files_in_ = false;
};

}  // namespace zelto::test_support
