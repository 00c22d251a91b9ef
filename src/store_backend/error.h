#pragma once
// BackendError: the one error of every storage-backend operation. Each variant has a fixed
// display text; `is_corruption` tells a damaged database from every other failure.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zelto::store_backend {

// Variants in declaration order.
enum class BackendErrorKind : std::uint8_t {
  TableNotFound,
  NoCommitIdIndex,
  TableExists,
  InvalidTableName,
  KronTask,
  SendError,
  RecvError,
  Sqlite,
  Corrupt,
  PoolBuild,
  Pool,
  BeginTransactionTimeout,
  BackendInUse,
  BatchSizeExceeded,
  Poisoned,
  Other,
  InvalidPassphrase,
  PassphraseNotGiven,
  ExtraneousPassphraseGiven,
  NotInitialized,
  NotImplemented,
  AlreadyEncrypted,
  ZqlIndexingUnavailable,
  ZqlIndexAlreadyExists,
  ZqlIndexNotFound,
  InvalidKey,
};
inline constexpr std::size_t kBackendErrorKinds = 26;

// The variant's name ("TableNotFound", ...).
const char* backend_error_kind_name(BackendErrorKind kind) noexcept;

// An SQLite failure as the backend reports it: the extended result code and SQLite's message.
// The primary code is the low byte of the extended code.
struct SqliteErrorInfo {
  int extended_code = 0;
  std::string message;
  int primary_code() const noexcept { return extended_code & 0xFF; }
  friend bool operator==(const SqliteErrorInfo&, const SqliteErrorInfo&) = default;
};

class BackendError {
 public:
  // ---- construction, one factory per variant
  static BackendError table_not_found() { return BackendError(BackendErrorKind::TableNotFound); }
  static BackendError no_commit_id_index() { return BackendError(BackendErrorKind::NoCommitIdIndex); }
  static BackendError table_exists() { return BackendError(BackendErrorKind::TableExists); }
  static BackendError invalid_table_name() { return BackendError(BackendErrorKind::InvalidTableName); }
  // A failed runtime task; `message` is the task failure's own text.
  static BackendError kron_task(std::string message);
  static BackendError send_error() { return BackendError(BackendErrorKind::SendError); }
  // A wrapped error; `recv_disconnected()` is the usual one ("Channel disconnected").
  static BackendError recv_error(std::string message);
  static BackendError recv_disconnected() { return recv_error("Channel disconnected"); }
  static BackendError sqlite(SqliteErrorInfo info);
  static BackendError sqlite(int extended_code, std::string message) {
    return sqlite(SqliteErrorInfo{extended_code, std::move(message)});
  }
  static BackendError corrupt(SqliteErrorInfo info);
  static BackendError corrupt(int extended_code, std::string message) {
    return corrupt(SqliteErrorInfo{extended_code, std::move(message)});
  }
  static BackendError pool_build(std::string message);
  static BackendError pool(std::string message);
  static BackendError begin_transaction_timeout() { return BackendError(BackendErrorKind::BeginTransactionTimeout); }
  static BackendError backend_in_use() { return BackendError(BackendErrorKind::BackendInUse); }
  static BackendError batch_size_exceeded(std::uint64_t actual, std::uint64_t max);
  static BackendError poisoned() { return BackendError(BackendErrorKind::Poisoned); }
  // A wrapped dynamic error. When the wrapped error is an SQLite error, pass it as `sqlite` so
  // that is_corruption can look at its code (the message is then the SQLite message).
  static BackendError other(std::string message);
  static BackendError other(SqliteErrorInfo sqlite);
  // Other with a cause: `source` is the message of the error that caused it.
  static BackendError other_with_source(std::string message, std::string source);
  static BackendError invalid_passphrase() { return BackendError(BackendErrorKind::InvalidPassphrase); }
  static BackendError passphrase_not_given() { return BackendError(BackendErrorKind::PassphraseNotGiven); }
  static BackendError extraneous_passphrase_given() { return BackendError(BackendErrorKind::ExtraneousPassphraseGiven); }
  static BackendError not_initialized() { return BackendError(BackendErrorKind::NotInitialized); }
  static BackendError not_implemented(std::string what);
  static BackendError already_encrypted() { return BackendError(BackendErrorKind::AlreadyEncrypted); }
  static BackendError zql_indexing_unavailable() { return BackendError(BackendErrorKind::ZqlIndexingUnavailable); }
  static BackendError zql_index_already_exists() { return BackendError(BackendErrorKind::ZqlIndexAlreadyExists); }
  static BackendError zql_index_not_found(std::string name);
  static BackendError invalid_key(std::vector<std::uint8_t> key);

  // ---- inspection
  BackendErrorKind kind() const noexcept { return kind_; }
  // The display text, word for word as the variant table gives it.
  std::string message() const;
  // The debug form: the variant name, then the payload in parentheses (single payload) or as a
  // braced list of named fields (BatchSizeExceeded { actual: 1, max: 2 },
  // ZqlIndexNotFound { name: "ab" }).
  std::string debug() const;
  // True for Corrupt; for Sqlite, and for Other wrapping an SQLite error, when the primary code
  // is SQLITE_CORRUPT (11) or SQLITE_NOTADB (26); false otherwise.
  bool is_corruption() const noexcept;

  // Payloads (empty / zero for variants without them).
  // KronTask, RecvError, PoolBuild, Pool, Other: the wrapped message; NotImplemented: the
  // feature text; ZqlIndexNotFound: the index name; Sqlite, Corrupt: SQLite's message.
  const std::string& text() const noexcept { return text_; }
  // Sqlite, Corrupt, and Other when it wraps an SQLite error.
  const std::optional<SqliteErrorInfo>& sqlite_error() const noexcept { return sqlite_; }
  // The message of the error's cause, when it has one.
  const std::optional<std::string>& source() const noexcept { return source_; }
  std::uint64_t actual() const noexcept { return actual_; }  // BatchSizeExceeded
  std::uint64_t max() const noexcept { return max_; }        // BatchSizeExceeded
  const std::vector<std::uint8_t>& key() const noexcept { return key_; }  // InvalidKey

  friend bool operator==(const BackendError&, const BackendError&) = default;

 private:
  explicit BackendError(BackendErrorKind kind) : kind_(kind) {}
  BackendErrorKind kind_;
  std::string text_;
  std::optional<SqliteErrorInfo> sqlite_;
  std::optional<std::string> source_;
  std::uint64_t actual_ = 0;
  std::uint64_t max_ = 0;
  std::vector<std::uint8_t> key_;
};

template <class T>
using Result = std::expected<T, BackendError>;

}  // namespace zelto::store_backend
