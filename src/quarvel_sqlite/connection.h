#pragma once
// One SQLite connection with a small cache of prepared statements, and the
// statement handles lent out of it. A connection is used by one thread at a
// time (it is opened without SQLite's own mutex); nothing here locks.
#include <sqlcipher/sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::quarvel_sqlite {

// A failure reported by SQLite: its extended result code and message text.
struct SqliteFailure {
  int extended_code = SQLITE_ERROR;
  std::string message;

  int primary_code() const noexcept { return extended_code & 0xff; }
  bool is_corruption() const noexcept {
    return primary_code() == SQLITE_CORRUPT || primary_code() == SQLITE_NOTADB;
  }
  // For failures this layer finds itself (wrong parameter count, a column of
  // the wrong storage class); they travel as SQLITE_MISUSE / SQLITE_MISMATCH.
  static SqliteFailure misuse(std::string message) { return {SQLITE_MISUSE, std::move(message)}; }
  static SqliteFailure mismatch(std::string message) { return {SQLITE_MISMATCH, std::move(message)}; }
};

// SQLite's message for the last failure on `db` (its text for `code` when there is no connection or
// the message belongs to another failure). While schema names are secret (an encrypted instance is
// open) it is SQLite's generic text for the code instead: its own messages quote statements and name
// tables and indexes, which are made of collection and index names, and failures reach log lines.
std::string failure_message(sqlite3* db, int code);

class Connection;

// A prepared statement. Destroying it finalizes the statement, or, for one
// lent from a connection's cache, resets it and hands it back.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  sqlite3_stmt* raw() const noexcept { return stmt_; }
  explicit operator bool() const noexcept { return stmt_ != nullptr; }

  int parameter_count() const noexcept;
  // 1-based index of a named parameter such as ":from"; none when absent.
  std::optional<int> parameter_index(const char* name) const noexcept;
  // The same, tried first at `expected`: a statement that names its parameters in the order they
  // are bound then binds n of them in n steps, where the lookup alone walks every name before.
  std::optional<int> parameter_index(const char* name, int expected) const noexcept;

  std::expected<void, SqliteFailure> bind_blob(int index, std::span<const std::uint8_t> bytes);
  // bind_blob without a copy: `bytes` must stay as they are until this Statement is dropped (its
  // bindings are cleared then) or the parameter is bound again.
  std::expected<void, SqliteFailure> bind_blob_borrowed(int index, std::span<const std::uint8_t> bytes);
  std::expected<void, SqliteFailure> bind_text(int index, std::string_view text);
  // bind_text without a copy, under bind_blob_borrowed's rule.
  std::expected<void, SqliteFailure> bind_text_borrowed(int index, std::string_view text);
  std::expected<void, SqliteFailure> bind_int64(int index, std::int64_t value);
  std::expected<void, SqliteFailure> bind_double(int index, double value);
  std::expected<void, SqliteFailure> bind_null(int index);

  // One step: true when a row is ready, false when the statement is done.
  std::expected<bool, SqliteFailure> step();
  // Runs a statement that returns no rows to its end; the number of rows
  // changed. A statement that yields a row is refused.
  std::expected<std::uint64_t, SqliteFailure> execute();
  void reset() noexcept;

  int column_count() const noexcept;
  int column_type(int col) const noexcept;
  std::int64_t column_int64(int col) const noexcept;
  // Column as bytes; only a BLOB converts.
  std::expected<std::vector<std::uint8_t>, SqliteFailure> column_blob(int col) const;
  // The same bytes without a copy, valid until the next step, reset or
  // conversion of this column.
  std::expected<std::span<const std::uint8_t>, SqliteFailure> column_blob_view(int col) const;
  // Column as text; TEXT (and the text form of other values except NULL).
  std::expected<std::string, SqliteFailure> column_text(int col) const;

 private:
  friend class Connection;
  using CacheEntry = std::pair<std::string, sqlite3_stmt*>;
  // A statement lent from the cache: its entry, which carries the key, leaves the cache with it and
  // comes back with it, so a lending moves no SQL text.
  Statement(Connection* conn, sqlite3_stmt* stmt, std::list<CacheEntry>::iterator entry, std::uint64_t generation)
      : conn_(conn), stmt_(stmt), entry_(entry), cached_(true), generation_(generation) {}
  // A statement prepared afresh.
  Statement(Connection* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  void release() noexcept;

  Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::list<CacheEntry>::iterator entry_{};  // in the connection's lent entries, while cached_
  bool cached_ = false;                       // false for a statement prepared afresh
  std::uint64_t generation_ = 0;              // the cache generation it was taken from
};

class Connection {
 public:
  static constexpr std::size_t kDefaultStatementCacheCapacity = 16;

  // Opens `path` with `flags` through `vfs` (null: the default VFS).
  static std::expected<std::unique_ptr<Connection>, SqliteFailure> open(const std::string& path, int flags,
                                                                       const char* vfs = nullptr);
  // Takes ownership of an already opened handle.
  explicit Connection(sqlite3* db, std::size_t cache_capacity = kDefaultStatementCacheCapacity);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* raw() const noexcept { return db_; }

  // A statement from the cache keyed by the exact text, or newly prepared
  // and returned to the cache when the handle is dropped.
  std::expected<Statement, SqliteFailure> prepare_cached(std::string_view sql);
  // A statement prepared afresh, finalized when dropped.
  std::expected<Statement, SqliteFailure> prepare(std::string_view sql);
  // Runs one or more statements without parameters.
  std::expected<void, SqliteFailure> execute_batch(const std::string& sql);
  // Finalizes every cached statement; statements lent out are finalized
  // when they come back.
  void flush_prepared_statement_cache() noexcept;
  std::size_t cached_statement_count() const noexcept { return cache_.size(); }
  void set_statement_cache_capacity(std::size_t capacity) noexcept;

  bool is_autocommit() const noexcept { return sqlite3_get_autocommit(db_) != 0; }
  std::uint64_t changes() const noexcept { return static_cast<std::uint64_t>(sqlite3_changes(db_)); }

  // The failure for result code `rc`, with the connection's current message.
  SqliteFailure failure(int rc) const;

  // Installs `handler` to be called every `instructions` virtual-machine
  // instructions; a non-zero answer interrupts the running statement. The
  // connection keeps `context` alive while it is installed.
  void set_progress_handler(int instructions, int (*handler)(void*), std::shared_ptr<void> context) noexcept;
  void remove_progress_handler() noexcept;
  bool has_progress_handler() const noexcept { return progress_context_ != nullptr; }

  // A schema version its owner read through this connection, with the value of the owner's own
  // change counter it was read at. The connection only keeps it: it is valid for this
  // connection alone, and only the owner knows when the counter says the schema may have moved.
  struct SchemaMark {
    std::uint64_t counter = 0;
    std::int32_t schema_version = 0;
    // "PRAGMA data_version" in the read transaction that read both, when a reader read them:
    // while it reads the same, no other connection has committed since, and both still hold.
    std::optional<std::int64_t> data_version;
  };
  std::optional<SchemaMark> schema_mark;
  // The generation of its owner's page-cache budget this connection's cache was last sized at. The
  // connection only keeps it, as it keeps schema_mark.
  std::uint64_t cache_generation = 0;
  // Lent before the other idle connections of its pool: its owner keeps the database file's
  // memory map on this one, and the map's pages count in the process's memory once per
  // connection that maps them.
  bool lend_first = false;
  // Whether SQLite may map the database file for this connection (its owner's setting).
  bool maps_file = true;

 private:
  friend class Statement;
  void give_back(std::list<Statement::CacheEntry>::iterator entry, std::uint64_t generation) noexcept;

  sqlite3* db_;
  std::size_t capacity_;
  std::uint64_t generation_ = 0;
  // Most recently returned last; evicted from the front.
  std::list<Statement::CacheEntry> cache_;
  // The entries of the cached statements lent out, each with its key and statement: spliced out of
  // the cache when lent and back in when given back, so that neither allocates nor copies.
  std::list<Statement::CacheEntry> lent_;
  std::shared_ptr<void> progress_context_;
};

}  // namespace zelto::quarvel_sqlite
