/*
 * Builds backend errors and turns them into text. Each factory fixes the kind and fills just the
 * payload fields that kind uses; message(), debug() and is_corruption() later switch on the kind
 * to decide which of those fields to read. A factory and the switches must therefore agree on
 * where a payload lives. Payloads are stored raw, and prefixes, quoting and number formatting are
 * applied when text is asked for.
 */
#include "store_backend/error.h"

#include <fmt/format.h>

#include "text_utils/debug_text.h"

namespace zelto::store_backend {

namespace {
// Indexed by the numeric value of BackendErrorKind, so the order must match the enum exactly. A
// name too many fails to compile, but a missing one leaves a null pointer at the end, and a
// swapped pair silently mislabels errors.
constexpr const char* kNames[kBackendErrorKinds] = {
    "TableNotFound",
    "NoCommitIdIndex",
    "TableExists",
    "InvalidTableName",
    "KronTask",
    "SendError",
    "RecvError",
    "Sqlite",
    "Corrupt",
    "PoolBuild",
    "Pool",
    "BeginTransactionTimeout",
    "BackendInUse",
    "BatchSizeExceeded",
    "Poisoned",
    "Other",
    "InvalidPassphrase",
    "PassphraseNotGiven",
    "ExtraneousPassphraseGiven",
    "NotInitialized",
    "NotImplemented",
    "AlreadyEncrypted",
    "ZqlIndexingUnavailable",
    "ZqlIndexAlreadyExists",
    "ZqlIndexNotFound",
    "InvalidKey",
};

constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteNotADb = 26;

// Compares primary codes, so extended variants count too: 267 is 0x10B, its low byte is 11, and it
// is treated as corruption.
bool sqlite_corruption(const SqliteErrorInfo& e) noexcept {
  return e.primary_code() == kSqliteCorrupt || e.primary_code() == kSqliteNotADb;
}

// Renders bytes as decimal numbers, not characters: {1, 255} gives "[1, 255]" and an empty key
// gives "[]".
std::string key_list(const std::vector<std::uint8_t>& key) {
  std::string out = "[";
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(key[i]);
  }
  out += "]";
  return out;
}
}  // namespace

const char* backend_error_kind_name(BackendErrorKind kind) noexcept {
  auto i = static_cast<std::size_t>(kind);
  // A value cast from outside the enum yields "?" instead of reading past the table.
  return i < kBackendErrorKinds ? kNames[i] : "?";
}

BackendError BackendError::kron_task(std::string message) {
  BackendError e(BackendErrorKind::KronTask);
  e.text_ = std::move(message);
  return e;
}

BackendError BackendError::recv_error(std::string message) {
  BackendError e(BackendErrorKind::RecvError);
  e.text_ = std::move(message);
  return e;
}

BackendError BackendError::sqlite(SqliteErrorInfo info) {
  BackendError e(BackendErrorKind::Sqlite);
  // The message is copied before info is moved from on the next line; swapping the two would leave
  // text_ with a moved-from string.
  e.text_ = info.message;
  e.sqlite_ = std::move(info);
  return e;
}

BackendError BackendError::corrupt(SqliteErrorInfo info) {
  BackendError e(BackendErrorKind::Corrupt);
  e.text_ = info.message;
  e.sqlite_ = std::move(info);
  return e;
}

BackendError BackendError::pool_build(std::string message) {
  BackendError e(BackendErrorKind::PoolBuild);
  e.text_ = std::move(message);
  return e;
}

BackendError BackendError::pool(std::string message) {
  BackendError e(BackendErrorKind::Pool);
  e.text_ = std::move(message);
  return e;
}

BackendError BackendError::batch_size_exceeded(std::uint64_t actual, std::uint64_t max) {
  BackendError e(BackendErrorKind::BatchSizeExceeded);
  // The two numbers are stored as given, without checking that actual is larger than max.
  e.actual_ = actual;
  e.max_ = max;
  return e;
}

BackendError BackendError::other(std::string message) {
  BackendError e(BackendErrorKind::Other);
  e.text_ = std::move(message);
  return e;
}

BackendError BackendError::other(SqliteErrorInfo sqlite) {
  BackendError e(BackendErrorKind::Other);
  e.text_ = sqlite.message;
  // Filling sqlite_ is what sets this overload apart from the plain text one: debug() then prints
  // the code, and is_corruption() can examine it.
  e.sqlite_ = std::move(sqlite);
  return e;
}

BackendError BackendError::other_with_source(std::string message, std::string source) {
  BackendError e(BackendErrorKind::Other);
  e.text_ = std::move(message);
  // The cause appears in neither message() nor debug(); callers reach it through source(). It does
  // take part in equality.
  e.source_ = std::move(source);
  return e;
}

BackendError BackendError::not_implemented(std::string what) {
  BackendError e(BackendErrorKind::NotImplemented);
  // Holds the feature text alone; message() puts the fixed sentence in front of it.
  e.text_ = std::move(what);
  return e;
}

BackendError BackendError::zql_index_not_found(std::string name) {
  BackendError e(BackendErrorKind::ZqlIndexNotFound);
  e.text_ = std::move(name);
  return e;
}

BackendError BackendError::invalid_key(std::vector<std::uint8_t> key) {
  BackendError e(BackendErrorKind::InvalidKey);
  e.key_ = std::move(key);
  return e;
}

std::string BackendError::message() const {
  // Every kind is listed and there is no default, which lets compilers that check enum switches
  // warn when a new kind is left out.
  switch (kind_) {
    case BackendErrorKind::TableNotFound:
      return "table not found";
    case BackendErrorKind::NoCommitIdIndex:
      return "table has no commit ID index";
    case BackendErrorKind::TableExists:
      return "table already exists";
    case BackendErrorKind::InvalidTableName:
      return "invalid table name";
    case BackendErrorKind::SendError:
      return "error sending signal";
    case BackendErrorKind::KronTask:
    case BackendErrorKind::RecvError:
    case BackendErrorKind::Sqlite:
    case BackendErrorKind::Corrupt:
    case BackendErrorKind::PoolBuild:
    case BackendErrorKind::Pool:
    case BackendErrorKind::Other:
      return text_;
    case BackendErrorKind::BeginTransactionTimeout:
      return "timed out while beginning transaction";
    case BackendErrorKind::BackendInUse:
      return "operation not allowed - backend is still in use";
    case BackendErrorKind::BatchSizeExceeded:
      return fmt::format("batch size {} exceeds maximum {}", actual_, max_);
    case BackendErrorKind::Poisoned:
      return "database poisoned";
    case BackendErrorKind::InvalidPassphrase:
      return "wrong encryption key provided";
    case BackendErrorKind::PassphraseNotGiven:
      return "No passphrase was provided while required.";
    case BackendErrorKind::ExtraneousPassphraseGiven:
      return "A passphrase was provided while not required.";
    case BackendErrorKind::NotInitialized:
      return "The database is not initialized.";
    case BackendErrorKind::NotImplemented:
      return "The feature is not implemented yet : " + text_;
    case BackendErrorKind::AlreadyEncrypted:
      return "The database is already encrypted.";
    case BackendErrorKind::ZqlIndexingUnavailable:
      return "the database implementation does not support indexing";
    case BackendErrorKind::ZqlIndexAlreadyExists:
      return "an index with the given name already exists on the given collection";
    case BackendErrorKind::ZqlIndexNotFound:
      return "the index " + text_utils::debug_quote(text_) + " was not found";
    case BackendErrorKind::InvalidKey:
      return "invalid key " + key_list(key_);
  }
  // Reached only if kind_ holds a value that is not an enumerator.
  return {};
}

std::string BackendError::debug() const {
  std::string name = backend_error_kind_name(kind_);
  switch (kind_) {
    case BackendErrorKind::KronTask:
    case BackendErrorKind::RecvError:
    case BackendErrorKind::PoolBuild:
    case BackendErrorKind::Pool:
      return name + "(" + text_utils::debug_quote(text_) + ")";
    case BackendErrorKind::Other:
      // Other has two shapes, chosen by whether an SQLite error was wrapped. Doubled braces are
      // fmt's escape for literal ones.
      if (sqlite_) return fmt::format("Other(SqliteError {{ code: {}, message: {} }})", sqlite_->extended_code,
                                      text_utils::debug_quote(sqlite_->message));
      return name + "(" + text_utils::debug_quote(text_) + ")";
    case BackendErrorKind::Sqlite:
    case BackendErrorKind::Corrupt:
      // Both factories for these kinds set sqlite_, so the 0 is just a fallback that avoids
      // dereferencing an empty optional.
      return fmt::format("{}(SqliteError {{ code: {}, message: {} }})", name, sqlite_ ? sqlite_->extended_code : 0,
                         text_utils::debug_quote(text_));
    case BackendErrorKind::NotImplemented:
      return name + "(" + text_utils::debug_quote(text_) + ")";
    case BackendErrorKind::BatchSizeExceeded:
      return fmt::format("BatchSizeExceeded {{ actual: {}, max: {} }}", actual_, max_);
    case BackendErrorKind::ZqlIndexNotFound:
      return "ZqlIndexNotFound { name: " + text_utils::debug_quote(text_) + " }";
    case BackendErrorKind::InvalidKey:
      return "InvalidKey(" + key_list(key_) + ")";
    // The remaining kinds carry no payload, so the bare name is the whole debug form. A new kind
    // with a payload needs its own case, or its data is dropped here.
    default:
      return name;
  }
}

bool BackendError::is_corruption() const noexcept {
  switch (kind_) {
    // The kind alone decides; the stored code is not consulted, even if it is 0.
    case BackendErrorKind::Corrupt:
      return true;
    case BackendErrorKind::Sqlite:
    case BackendErrorKind::Other:
      // An Other built from plain text has no SQLite error and gives false; the check must come
      // first because it guards the dereference.
      return sqlite_ && sqlite_corruption(*sqlite_);
    default:
      return false;
  }
}

}  // namespace zelto::store_backend
