/*
 * Turns a kind and a path into message text, then wraps that text in a general I/O error whose
 * code keeps only whether something was missing.
 */
#include "blob_storage/tiered/error.h"

#include <system_error>

namespace zelto::blob_storage::tiered {

std::string TieredBlobStoreError::message() const {
  const std::string p = path_.string();
  switch (kind_) {
    case Kind::NoSuchDirectory:
      return "Directory `" + p + "` does not exist";
    case Kind::NotADirectory:
      return "Path `" + p + "` exists but is not a directory";
    case Kind::NotARegistry:
      return "Path `" + p + "` exists but is not a registry";
    case Kind::NotData:
      return "Path `" + p + "` exists but is not data";
    case Kind::DirNotEmpty:
      return "Directory `" + p + "` is not empty";
    case Kind::NoSuchData:
      return "In-memory/file data `" + p + "` does not exist";
  }
  // Reached only if the kind holds a value outside the enumerators; the text is that of NotData.
  return "Path `" + p + "` exists but is not data";
}

BlobStoreError TieredBlobStoreError::into_blob_store_error() const {
  // The kind itself does not survive the conversion: a directory that is not empty and a path that
  // is not data differ afterwards only in their text.
  const bool not_found = kind_ == Kind::NoSuchDirectory || kind_ == Kind::NoSuchData;
  const auto code = std::make_error_code(not_found ? std::errc::no_such_file_or_directory : std::errc::io_error);
  return BlobStoreError::io(IoError{code, message()});
}

}  // namespace zelto::blob_storage::tiered
