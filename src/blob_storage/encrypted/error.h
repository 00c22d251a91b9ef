// The errors of the encrypted back end: its own enumeration, and the error its file-level code
// returns (an operating-system failure or one of the enumeration's variants), which the store turns
// into the blob-store error of the interface.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <variant>

namespace zelto::blob_storage::encrypted {

class EncryptedBlobStoreError {
 public:
  enum class Kind : std::uint8_t {
    BadConfig,
    NoValidPassphraseSet,
    BadHeader,
    Crypto,
    TryFromIntError,
    InvalidOffset,
    ReadInvalidBlock,
    InvalidArguments,
    FailedToFillBuffer,
    InvalidFilename,
  };

  EncryptedBlobStoreError(Kind kind) : kind_(kind) {}  // NOLINT: the variants without payload
  static EncryptedBlobStoreError crypto(std::string cipher_text) { return {Kind::Crypto, std::move(cipher_text)}; }
  static EncryptedBlobStoreError try_from_int(std::string text) { return {Kind::TryFromIntError, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  // The text of the carried cipher or conversion error; empty for the other variants.
  const std::string& detail() const noexcept { return detail_; }
  // "Bad header", "Crypto error: <cipher text>", ...
  std::string message() const;
  // The variant's name, with the carried text in parentheses for Crypto and TryFromIntError.
  std::string debug() const;

  friend bool operator==(const EncryptedBlobStoreError&, const EncryptedBlobStoreError&) = default;

 private:
  EncryptedBlobStoreError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// What a file operation of this back end fails with.
class FileError {
 public:
  struct Io {
    std::error_code code;
    std::string message;
  };

  FileError(EncryptedBlobStoreError e) : v_(std::move(e)) {}  // NOLINT: Other(...)
  FileError(EncryptedBlobStoreError::Kind k) : v_(EncryptedBlobStoreError(k)) {}  // NOLINT
  static FileError io(std::error_code code, std::string message) { return FileError(Io{code, std::move(message)}); }
  // The failure of the last system call (errno), with its own text.
  static FileError last_os_error();
  static FileError os_error(int errnum);
  // An I/O error of kind "other" with our own text ("Failed to write full block").
  static FileError other(std::string message);
  static FileError unexpected_eof();
  static FileError not_found(std::string message);

  bool is_io() const noexcept { return v_.index() == 0; }
  const Io* io() const noexcept { return std::get_if<Io>(&v_); }
  const EncryptedBlobStoreError* encrypted() const noexcept { return std::get_if<EncryptedBlobStoreError>(&v_); }
  bool is(EncryptedBlobStoreError::Kind k) const noexcept { return encrypted() && encrypted()->kind() == k; }
  std::string message() const;

 private:
  explicit FileError(Io io) : v_(std::move(io)) {}
  std::variant<Io, EncryptedBlobStoreError> v_;
};

template <class T>
using FileResult = std::expected<T, FileError>;

}  // namespace zelto::blob_storage::encrypted
