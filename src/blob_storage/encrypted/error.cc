/*
 * Turns the errors of the encrypted back end into text and builds the I/O side of FileError. The
 * named constructors pair an error code with a message, so callers can branch on the code and
 * still show the text. FileError::message returns the I/O text when there is one and otherwise
 * hands over to EncryptedBlobStoreError::message.
 */
#include "blob_storage/encrypted/error.h"

#include <cerrno>
#include <cstring>

namespace zelto::blob_storage::encrypted {

std::string EncryptedBlobStoreError::message() const {
  switch (kind_) {
    case Kind::BadConfig: return "Bad config";
    case Kind::NoValidPassphraseSet: return "Passphrase must be set";
    case Kind::BadHeader: return "Bad header";
    case Kind::Crypto: return "Crypto error: " + detail_;
    case Kind::TryFromIntError: return detail_;
    case Kind::InvalidOffset: return "Invalid offset in a block";
    case Kind::ReadInvalidBlock: return "Block invalid during read";
    case Kind::InvalidArguments: return "Invalid arguments";
    case Kind::FailedToFillBuffer: return "Failed to fill buffer";
    case Kind::InvalidFilename: return "Invalid filename";
  }
  return "";
}

std::string EncryptedBlobStoreError::debug() const {
  switch (kind_) {
    case Kind::BadConfig: return "BadConfig";
    case Kind::NoValidPassphraseSet: return "NoValidPassphraseSet";
    case Kind::BadHeader: return "BadHeader";
    case Kind::Crypto: return "Crypto(" + detail_ + ")";
    case Kind::TryFromIntError: return "TryFromIntError(" + detail_ + ")";
    case Kind::InvalidOffset: return "InvalidOffset";
    case Kind::ReadInvalidBlock: return "ReadInvalidBlock";
    case Kind::InvalidArguments: return "InvalidArguments";
    case Kind::FailedToFillBuffer: return "FailedToFillBuffer";
    case Kind::InvalidFilename: return "InvalidFilename";
  }
  return "";
}

FileError FileError::os_error(int errnum) {
  // With the generic category an errno value compares equal to the matching std::errc:
  // os_error(ENOENT) and not_found() both give no_such_file_or_directory.
  std::error_code code(errnum, std::generic_category());
  return io(code, std::strerror(errnum));
}

// Call it straight after the failed call, since a later library or system call may overwrite
// errno.
FileError FileError::last_os_error() { return os_error(errno); }

FileError FileError::other(std::string message) {
  return io(std::make_error_code(std::errc::io_error), std::move(message));
}

FileError FileError::unexpected_eof() {
  return io(std::make_error_code(std::errc::io_error), "failed to fill whole buffer");
}

FileError FileError::not_found(std::string message) {
  return io(std::make_error_code(std::errc::no_such_file_or_directory), std::move(message));
}

std::string FileError::message() const {
  if (const auto* e = io()) return e->message;
  // The variant has two alternatives, so with no Io the pointer from encrypted() is not null.
  return encrypted()->message();
}

}  // namespace zelto::blob_storage::encrypted
