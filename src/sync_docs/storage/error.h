// The failure value of session storage operations that can fail for many reasons at once: the
// chain of messages from the outermost context down to the root cause, where each backend error
// stays as it is, so that a damaged database can still be told apart from every other failure
// once the error has been wrapped in context. It is the metadata layer's error chain with the
// operations the storage needs.
#pragma once

#include <string>

#include "store_backend/error.h"
#include "sync_docs/metadata/database/session_metadata.h"

namespace zelto::sync_docs::storage {

class StorageError {
 public:
  static StorageError msg(std::string text);
  // The backend error's own text, with the error kept for the corruption test.
  static StorageError backend(store_backend::BackendError error);
  static StorageError from_chain(metadata::ErrorChain chain);

  // This error with `cause` (and its causes) below it.
  StorageError caused_by(StorageError cause) &&;

  // The outermost message.
  const std::string& message() const noexcept { return chain_.front().message; }
  const metadata::ErrorChain& chain() const noexcept { return chain_; }
  // Every link's text, outermost first, joined with ": ".
  std::string chain_text() const;
  // The debug form: the message, then each cause on a line of its own under "Caused by:".
  std::string debug() const;

  // Whether some link of the chain is a backend error that reports a damaged database.
  bool chain_is_corruption() const noexcept { return metadata::error_chain_is_corruption(chain_); }

 private:
  explicit StorageError(metadata::ErrorChain chain) : chain_(std::move(chain)) {}
  metadata::ErrorChain chain_;  // never empty
};

}  // namespace zelto::sync_docs::storage
