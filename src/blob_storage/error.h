// The one error of every blob-store operation, and the operating-system error it carries.
#pragma once

#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "base/error_variant.h"
#include "filelock/filelock.h"
#include "utils/kron.h"

namespace zelto::blob_storage {

// An operating-system I/O error: its code and the text shown for it (which may name the file).
struct IoError {
  std::error_code code;
  std::string message;

  // The error with the code's own text.
  static IoError from(std::error_code code) { return IoError{code, code.message()}; }
  // errno of the failed call.
  static IoError last();
};

// A back end's own error, carried inside `Other`: its text and, when it has one, its cause.
class DynError {
 public:
  virtual ~DynError() = default;
  virtual std::string message() const = 0;
  virtual const DynError* source() const { return nullptr; }
};

// A DynError that is only a text.
class MessageError final : public DynError {
 public:
  explicit MessageError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

// The kinds of BlobStoreError, in order.
struct BlobStoreErrorKinds {
  struct EmptyWorkingDir {};
  struct FileLock {
    filelock::FileLockError error;
  };
  struct Io {
    IoError error;
  };
  struct ExternalIo {
    IoError error;
  };
  struct Spawn {
    utils::KronTaskError error;
  };
  struct InvalidConfigProvided {
    std::string text;
  };
  struct Other {
    std::shared_ptr<const DynError> error;
  };
  using Variant = std::variant<EmptyWorkingDir, FileLock, Io, ExternalIo, Spawn, InvalidConfigProvided, Other>;
};

class BlobStoreError : public base::ErrorVariant<BlobStoreErrorKinds> {
 public:
  using ErrorVariant::ErrorVariant;

  static BlobStoreError empty_working_dir() { return BlobStoreError(EmptyWorkingDir{}); }
  static BlobStoreError file_lock(filelock::FileLockError e) { return BlobStoreError(FileLock{std::move(e)}); }
  static BlobStoreError io(IoError e) { return BlobStoreError(Io{std::move(e)}); }
  static BlobStoreError io(std::error_code code) { return io(IoError::from(code)); }
  static BlobStoreError external_io(IoError e) { return BlobStoreError(ExternalIo{std::move(e)}); }
  static BlobStoreError external_io(std::error_code code) { return external_io(IoError::from(code)); }
  static BlobStoreError spawn(utils::KronTaskError e) { return BlobStoreError(Spawn{std::move(e)}); }
  static BlobStoreError invalid_config(std::string text) {
    return BlobStoreError(InvalidConfigProvided{std::move(text)});
  }
  static BlobStoreError other(std::shared_ptr<const DynError> e) { return BlobStoreError(Other{std::move(e)}); }
  static BlobStoreError other_message(std::string text) {
    return other(std::make_shared<MessageError>(std::move(text)));
  }

  // The operating-system error of `Io` and `ExternalIo`, else nullptr.
  const IoError* io_error() const noexcept;

  // The display text, e.g. "I/O error during external operation: No such file or directory".
  std::string message() const;
  // The variant's name, "Io", "FileLock", ... (for logs and tests).
  std::string_view variant_name() const noexcept;
};

}  // namespace zelto::blob_storage
