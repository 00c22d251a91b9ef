/*
 * Runs SQL on one SQLite handle and lends out prepared statements that find their own way back. A
 * cached statement is a list node that moves from the cache to the lent list when prepared and
 * returns when its handle is released, so the handle's iterator stays valid throughout. Callers
 * bind, step and read columns through the handle. SQLite's result codes become SqliteFailure
 * values, read from the connection before another call can change them. A generation number,
 * raised by each flush, tells a returning statement whether it may still be kept.
 */
#include "quarvel_sqlite/connection.h"
#include "logging/log.h"

#include <cstring>

#include <fmt/core.h>

#include <utility>

namespace zelto::quarvel_sqlite {

// ------------------------------------------------------------------ Statement

Statement::Statement(Statement&& o) noexcept
    : conn_(std::exchange(o.conn_, nullptr)),
      stmt_(std::exchange(o.stmt_, nullptr)),
      entry_(o.entry_),
      cached_(std::exchange(o.cached_, false)),
      generation_(o.generation_) {}

// The statement already held is released first, or it would neither be finalized nor return to its
// cache. Self-assignment is skipped because release would drop the very statement being moved.
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::exchange(o.conn_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
    // The source keeps its copies of entry_ and generation_; they are read only while cached_ is
    // true, and the source's flag is cleared next.
    entry_ = o.entry_;
    cached_ = std::exchange(o.cached_, false);
    generation_ = o.generation_;
  }
  return *this;
}

Statement::~Statement() { release(); }

// Does nothing on an empty or moved-from handle, so each statement is given up once. A cached
// statement goes back through conn_, so its connection must still exist at this point.
void Statement::release() noexcept {
  if (stmt_ == nullptr) return;
  if (cached_ && conn_ != nullptr) {
    conn_->give_back(entry_, generation_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  conn_ = nullptr;
  cached_ = false;
}

int Statement::parameter_count() const noexcept { return sqlite3_bind_parameter_count(stmt_); }

std::optional<int> Statement::parameter_index(const char* name) const noexcept {
  int i = sqlite3_bind_parameter_index(stmt_, name);
  // SQLite numbers parameters from 1 and answers 0 for an unknown name.
  if (i == 0) return std::nullopt;
  return i;
}

// With ":from" and ":to" as parameters 1 and 2, asking for ":to" at 2 takes one comparison. A
// wrong or out-of-range guess only costs the full lookup.
std::optional<int> Statement::parameter_index(const char* name, int expected) const noexcept {
  if (expected >= 1 && expected <= sqlite3_bind_parameter_count(stmt_)) {
    const char* at = sqlite3_bind_parameter_name(stmt_, expected);
    // A nameless parameter, such as a plain "?", has a null name and must not reach strcmp.
    if (at != nullptr && std::strcmp(at, name) == 0) return expected;
  }
  return parameter_index(name);
}

namespace {
std::expected<void, SqliteFailure> bind_result(const Connection* conn, int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(conn->failure(rc));
}
}  // namespace

std::expected<void, SqliteFailure> Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // An empty byte string stays a BLOB (a null pointer would bind NULL).
  static const std::uint8_t kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so the caller may free them at
  // once.
  return bind_result(conn_, sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
}

std::expected<void, SqliteFailure> Statement::bind_blob_borrowed(int index, std::span<const std::uint8_t> bytes) {
  // Has to be static: SQLITE_STATIC makes SQLite keep the pointer itself, which must outlive this
  // call.
  static const std::uint8_t kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  return bind_result(conn_, sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_STATIC));
}

std::expected<void, SqliteFailure> Statement::bind_text(int index, std::string_view text) {
  return bind_result(conn_, sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, SqliteFailure> Statement::bind_text_borrowed(int index, std::string_view text) {
  return bind_result(conn_, sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

std::expected<void, SqliteFailure> Statement::bind_int64(int index, std::int64_t value) {
  return bind_result(conn_, sqlite3_bind_int64(stmt_, index, value));
}

std::expected<void, SqliteFailure> Statement::bind_double(int index, double value) {
  return bind_result(conn_, sqlite3_bind_double(stmt_, index, value));
}

std::expected<void, SqliteFailure> Statement::bind_null(int index) {
  return bind_result(conn_, sqlite3_bind_null(stmt_, index));
}

std::expected<bool, SqliteFailure> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The extended code and message live on the connection after a failed step.
  auto f = conn_->failure(rc);
  // Ends the failed run so the statement can be bound and stepped again; f already holds the code
  // and message.
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(f));
}

std::expected<std::uint64_t, SqliteFailure> Statement::execute() {
  auto r = step();
  if (!r) return std::unexpected(std::move(r.error()));
  if (*r) {
    // Ends the run at its first row, so the refused statement is not left open partway.
    sqlite3_reset(stmt_);
    return std::unexpected(SqliteFailure::misuse("Execute returned results - did you mean to call query?"));
  }
  // SQLite counts the latest completed INSERT, UPDATE or DELETE, so after another kind of
  // statement this is an earlier one's number. The statement is not reset here; call reset before
  // binding it again.
  return conn_->changes();
}

// Bound values survive a reset. The ignored result code only repeats the failure of the last step.
void Statement::reset() noexcept { sqlite3_reset(stmt_); }

int Statement::column_count() const noexcept { return sqlite3_column_count(stmt_); }
int Statement::column_type(int col) const noexcept { return sqlite3_column_type(stmt_, col); }
std::int64_t Statement::column_int64(int col) const noexcept { return sqlite3_column_int64(stmt_, col); }

namespace {
const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}
}  // namespace

std::expected<std::vector<std::uint8_t>, SqliteFailure> Statement::column_blob(int col) const {
  auto view = column_blob_view(col);
  if (!view) return std::unexpected(std::move(view.error()));
  return std::vector<std::uint8_t>(view->begin(), view->end());
}

std::expected<std::span<const std::uint8_t>, SqliteFailure> Statement::column_blob_view(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  if (t != SQLITE_BLOB) {
    return std::unexpected(SqliteFailure::mismatch(
        fmt::format("Invalid column type {} at index: {}, name: {}", type_name(t), col,
                    sqlite3_column_name(stmt_, col) ? sqlite3_column_name(stmt_, col) : "")));
  }
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  // SQLite returns a null pointer for a zero-length BLOB, which is a valid empty value and not an
  // error.
  if (p == nullptr || n <= 0) return std::span<const std::uint8_t>{};
  return std::span<const std::uint8_t>(p, static_cast<std::size_t>(n));
}

// Accepts the TEXT storage class alone: an integer 5 gives a mismatch naming "Integer", not the
// string "5". The length comes from SQLite, so embedded NUL bytes are kept.
std::expected<std::string, SqliteFailure> Statement::column_text(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  if (t != SQLITE_TEXT) {
    return std::unexpected(SqliteFailure::mismatch(
        fmt::format("Invalid column type {} at index: {}, name: {}", type_name(t), col,
                    sqlite3_column_name(stmt_, col) ? sqlite3_column_name(stmt_, col) : "")));
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr || n <= 0) return std::string{};
  return std::string(p, static_cast<std::size_t>(n));
}

std::string failure_message(sqlite3* db, int code) {
  const char* msg = db != nullptr && !logging::schema_is_secret() ? sqlite3_errmsg(db) : nullptr;
  return msg != nullptr ? std::string(msg) : std::string(sqlite3_errstr(code));
}

// ------------------------------------------------------------------ Connection

std::expected<std::unique_ptr<Connection>, SqliteFailure> Connection::open(const std::string& path, int flags,
                                                                          const char* vfs) {
  // SQLite takes the path as a C string, so "a\0b" would otherwise open the file "a".
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(SqliteFailure::misuse("path contains an interior NUL byte"));
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, vfs);
  if (rc != SQLITE_OK) {
    // Code and message are read before the close, since they live on the handle. A failed open can
    // still leave a handle that must be closed, and closing null does nothing.
    SqliteFailure f{rc, failure_message(db, rc)};
    if (db != nullptr) f.extended_code = sqlite3_extended_errcode(db);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(f));
  }
  sqlite3_extended_result_codes(db, 1);
  return std::make_unique<Connection>(db);
}

Connection::Connection(sqlite3* db, std::size_t cache_capacity) : db_(db), capacity_(cache_capacity) {}

Connection::~Connection() {
  flush_prepared_statement_cache();
  // Members are destroyed after this body, and a deferred close can leave the handle usable by a
  // remaining statement, so the handler is removed before its context is freed.
  if (progress_context_) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  // close_v2 defers the close while a statement is still unfinalized.
  sqlite3_close_v2(db_);
}

// Lent entries are not in cache_, so asking for the same text while its statement is out prepares
// a second one, and both may later sit in the cache. The search starts at the most recently
// returned entry.
std::expected<Statement, SqliteFailure> Connection::prepare_cached(std::string_view sql) {
  for (auto it = cache_.rbegin(); it != cache_.rend(); ++it) {
    if (it->first == sql) {
      // The statement takes its entry along, key and all, and gives it back with itself: a cached
      // statement's use copies no SQL text.
      auto entry = std::next(it).base();
      // Splicing moves the node without invalidating entry, which now points into lent_.
      lent_.splice(lent_.end(), cache_, entry);
      return Statement(this, entry->second, entry, generation_);
    }
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(failure(rc));
  // Text holding only blanks or comments compiles successfully to no statement.
  if (stmt == nullptr) return std::unexpected(SqliteFailure::misuse("empty SQL statement"));
  // A new statement starts out as a lent entry, so give_back treats it just like one taken from
  // the cache.
  lent_.emplace_back(std::string(sql), stmt);
  return Statement(this, stmt, std::prev(lent_.end()), generation_);
}

std::expected<Statement, SqliteFailure> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(failure(rc));
  if (stmt == nullptr) return std::unexpected(SqliteFailure::misuse("empty SQL statement"));
  return Statement(this, stmt);
}

// Statements ahead of a failing one have already run, and outside a transaction their effects
// stay.
std::expected<void, SqliteFailure> Connection::execute_batch(const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  SqliteFailure f{sqlite3_extended_errcode(db_),
                  msg != nullptr && !logging::schema_is_secret() ? std::string(msg) : std::string(sqlite3_errstr(rc))};
  if ((f.extended_code & 0xff) != (rc & 0xff)) f.extended_code = rc;
  // The message was allocated by SQLite and is freed only after being copied into f.
  sqlite3_free(msg);
  return std::unexpected(std::move(f));
}

void Connection::flush_prepared_statement_cache() noexcept {
  // A flush follows a schema change: the version its owner remembers no longer holds.
  schema_mark.reset();
  // Entries in lent_ are still in use and are left alone. One lent at generation 0 comes back
  // after this step to find generation 1 and is finalized.
  ++generation_;
  for (auto& [key, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
}

// Lent statements do not count towards the capacity. A capacity of 0 empties the cache and makes
// give_back finalize whatever returns.
void Connection::set_statement_cache_capacity(std::size_t capacity) noexcept {
  capacity_ = capacity;
  while (cache_.size() > capacity_) {
    sqlite3_finalize(cache_.front().second);
    cache_.pop_front();
  }
}

void Connection::give_back(std::list<Statement::CacheEntry>::iterator entry, std::uint64_t generation) noexcept {
  sqlite3_stmt* stmt = entry->second;
  sqlite3_reset(stmt);
  // Drops pointers to borrowed buffers, which the caller may free afterwards, and lets the next
  // user start with every parameter NULL.
  sqlite3_clear_bindings(stmt);
  // A statement taken before the cache was flushed may be compiled against
  // an older schema: it is not kept.
  if (generation != generation_ || capacity_ == 0) {
    sqlite3_finalize(stmt);
    lent_.erase(entry);
    return;
  }
  // The entry it left with goes back: lending and giving back a cached statement allocates nothing.
  cache_.splice(cache_.end(), lent_, entry);
  // With a capacity of 16, a seventeenth entry pushes out the front one, which was returned
  // longest ago.
  while (cache_.size() > capacity_) {
    sqlite3_finalize(cache_.front().second);
    cache_.pop_front();
  }
}

// The low byte of an extended code is its primary code: 2067 (a unique constraint) & 0xff is 19,
// the general constraint code. With rc 19 the more precise 2067 is therefore kept, while a code
// with another low byte gives way to rc.
SqliteFailure Connection::failure(int rc) const {
  int ext = sqlite3_extended_errcode(db_);
  // The connection's code can lag behind for failures found outside a step.
  if ((ext & 0xff) != (rc & 0xff)) ext = rc;
  // The connection's message can belong to an earlier failure too.
  if ((ext & 0xff) != (sqlite3_errcode(db_) & 0xff)) return SqliteFailure{ext, sqlite3_errstr(rc)};
  return SqliteFailure{ext, failure_message(db_, rc)};
}

// Pass a non-null context: holding one is also how has_progress_handler and the destructor know
// that a handler is installed.
void Connection::set_progress_handler(int instructions, int (*handler)(void*), std::shared_ptr<void> context) noexcept {
  // Install first, then drop the old context: SQLite never sees a freed one.
  sqlite3_progress_handler(db_, instructions, handler, context.get());
  progress_context_ = std::move(context);
}

void Connection::remove_progress_handler() noexcept {
  // Unhooked before the context is released, so SQLite cannot call the handler with a freed
  // pointer.
  sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  progress_context_.reset();
}

}  // namespace zelto::quarvel_sqlite
