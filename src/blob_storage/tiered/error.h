// The tiered store's own errors and the blob-store errors they become. Each message puts the path
// between two backticks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "blob_storage/error.h"

namespace zelto::blob_storage::tiered {

class TieredBlobStoreError {
 public:
  enum class Kind : std::uint8_t { NoSuchDirectory, NotADirectory, NotARegistry, NotData, DirNotEmpty, NoSuchData };

  TieredBlobStoreError(Kind kind, std::filesystem::path path) : kind_(kind), path_(std::move(path)) {}
  Kind kind() const noexcept { return kind_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  // "Directory `a/b` does not exist", "Path `x` exists but is not data", ...
  std::string message() const;
  // `Io` of kind not-found for NoSuchDirectory and NoSuchData, `Io` of kind other for the rest.
  BlobStoreError into_blob_store_error() const;

 private:
  Kind kind_;
  std::filesystem::path path_;
};

inline BlobStoreError tiered_error(TieredBlobStoreError::Kind kind, std::filesystem::path path) {
  return TieredBlobStoreError(kind, std::move(path)).into_blob_store_error();
}

}  // namespace zelto::blob_storage::tiered
