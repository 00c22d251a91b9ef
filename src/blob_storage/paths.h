// The path rules shared by every back end: blob paths are simple relative paths under the
// store's working directory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include "blob_storage/error.h"

namespace zelto::blob_storage {

// Whether `path` is made of normal components only: no root, no "..", and no "." as its first
// component. Repeated separators, a trailing separator and later "." components are ignored,
// as the platform's path parser does. The empty path qualifies (the working directory itself).
bool is_simple_relative(const std::filesystem::path& path);

// The absolute path of `path` under `working_dir`. A path that is not simple-relative comes from
// a caller that may have taken it from outside data, so it is refused as an `Io` error (invalid
// argument) with the text "Paths must be simple relative paths: `<path>`".
std::expected<std::filesystem::path, BlobStoreError> join_working_dir(const std::filesystem::path& working_dir,
                                                                      const std::filesystem::path& path);

// Two directories on different devices.
struct CrossVolume {
  std::filesystem::path first;
  std::uint64_t first_device = 0;
  std::filesystem::path second;
  std::uint64_t second_device = 0;
};

// Success when both directories (symbolic links followed) lie on one device; otherwise the
// mismatch, or the I/O error that kept the check from being made. Blocking: run it on the
// blocking pool.
std::expected<void, std::variant<IoError, CrossVolume>> deny_cross_volume_blocking(const std::filesystem::path& first,
                                                                                   const std::filesystem::path& second);

}  // namespace zelto::blob_storage
