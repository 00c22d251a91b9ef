/*
 * Turns a BlobStoreError into its display text, its variant name and, for the two kinds that carry
 * one, the operating-system error.
 */
#include "blob_storage/error.h"

#include <cerrno>

namespace zelto::blob_storage {

// Reads errno when called, so call it before anything else, even a close, can overwrite it.
IoError IoError::last() { return from(std::error_code(errno, std::generic_category())); }

const IoError* BlobStoreError::io_error() const noexcept {
  if (const auto* io = std::get_if<Io>(&get())) return &io->error;
  if (const auto* io = std::get_if<ExternalIo>(&get())) return &io->error;
  return nullptr;
}

std::string BlobStoreError::message() const {
  struct Visitor {
    std::string operator()(const EmptyWorkingDir&) const { return "Working directory cannot be an empty path"; }
    std::string operator()(const FileLock& e) const { return "Failed to create new file lock: " + e.error.message(); }
    std::string operator()(const Io& e) const { return e.error.message; }
    std::string operator()(const ExternalIo& e) const {
      return "I/O error during external operation: " + e.error.message;
    }
    std::string operator()(const Spawn& e) const {
      return "Error while executing spawned task: " + e.error.message();
    }
    std::string operator()(const InvalidConfigProvided& e) const {
      return "invalid BlobStore config provided: " + e.text;
    }
    // An Other made with a null pointer gives an empty text.
    std::string operator()(const Other& e) const { return e.error ? e.error->message() : std::string(); }
  };
  return std::visit(Visitor{}, get());
}

std::string_view BlobStoreError::variant_name() const noexcept {
  // Looked up by the variant's index, so the order must match BlobStoreErrorKinds::Variant: Io is
  // index 2 and gives "Io". A new kind needs its name at the same position.
  static constexpr std::string_view kNames[] = {"EmptyWorkingDir", "FileLock", "Io", "ExternalIo",
                                                "Spawn", "InvalidConfigProvided", "Other"};
  return kNames[get().index()];
}

}  // namespace zelto::blob_storage
