#include "backend_sqlite3/schema/schema.h"

#include <fmt/core.h>

#include <limits>
#include <span>
#include <string>
#include <vector>

#include "backend_sqlite3/schema/table_set.h"

namespace zelto::backend_sqlite3 {

Result<bool> table_exists(Connection& conn, std::string_view name) {
  auto stmt = conn.prepare_cached("SELECT name FROM sqlite_master WHERE type='table' AND name=?1");
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  if (auto b = stmt->bind_text(1, name); !b) return std::unexpected(sqlite_error(b.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(sqlite_error(row.error()));
  return *row;
}

Result<std::vector<std::string>> first_column_texts(Statement& stmt) {
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(sqlite_error(row.error()));
    if (!*row) break;
    auto text = stmt.column_text(0);
    if (!text) return std::unexpected(sqlite_error(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

Result<bool> holds_no_row(Connection& conn, std::string_view name) {
  auto stmt = conn.prepare(fmt::format("SELECT 1 FROM {} LIMIT 1", name));
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(sqlite_error(row.error()));
  return !*row;
}

namespace {

Result<EmptyTablesAtCommit> empty_tables_at_commit(Connection& conn) {
  EmptyTablesAtCommit out;
  // The counter first: in a deferred transaction its read takes the snapshot the rest is read in.
  auto counter = get_tx_id(conn);
  if (!counter) return std::unexpected(std::move(counter.error()));
  out.commit_id = *counter;
  auto stmt = conn.prepare("SELECT name FROM sqlite_master WHERE type='table'");
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  auto tables = first_column_texts(*stmt);
  if (!tables) return std::unexpected(std::move(tables.error()));
  for (auto& name : *tables) {
    // A name the backend refuses is never asked about.
    if (!TableSet::is_valid_name(name)) continue;
    auto empty = holds_no_row(conn, name);
    if (!empty) return std::unexpected(std::move(empty.error()));
    if (*empty) out.empty.insert(std::move(name));
  }
  return out;
}

}  // namespace

std::optional<EmptyTablesAtCommit> read_empty_tables_at_commit(Connection& conn) {
  if (!conn.execute_batch("BEGIN")) return std::nullopt;
  auto read = empty_tables_at_commit(conn);
  // Nothing was written: the end of the read only lets its snapshot go.
  if (!conn.execute_batch("COMMIT")) (void)conn.execute_batch("ROLLBACK");
  if (!read) return std::nullopt;
  return std::move(*read);
}

Result<void> execute_fresh(Connection& conn, std::string_view sql) {
  // The backend's schema changes run here: the schema version this connection remembers is
  // no longer known to hold.
  conn.schema_mark.reset();
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  if (stmt->parameter_count() != 0) {
    return std::unexpected(sqlite_error(
        SqliteFailure::misuse(fmt::format("Wrong number of parameters passed to query. Got 0, needed {}",
                                          stmt->parameter_count()))));
  }
  if (auto r = stmt->execute(); !r) return std::unexpected(sqlite_error(r.error()));
  return {};
}

Result<void> create_index(Connection& conn, std::string_view name) {
  return execute_fresh(conn, fmt::format("CREATE INDEX idx_{}_s ON {} (s)", name, name));
}

Result<void> create_tombstone_index(Connection& conn, std::string_view name) {
  return execute_fresh(conn, fmt::format("CREATE INDEX idx_{}_tombstone ON {} (tombstone, k)", name, name));
}

std::string create_table_sql(std::string_view name, bool indexed, bool collection) {
  if (collection) {
    return fmt::format(
        "CREATE TABLE IF NOT EXISTS {} (k BLOB PRIMARY KEY, v BLOB, s INTEGER, tombstone INTEGER NOT NULL DEFAULT 0)",
        name);
  }
  if (indexed) return fmt::format("CREATE TABLE IF NOT EXISTS {} (k BLOB PRIMARY KEY, v BLOB, s INTEGER)", name);
  return fmt::format("CREATE TABLE IF NOT EXISTS {} (k BLOB PRIMARY KEY, v BLOB)", name);
}

Result<std::optional<KvRow>> next_kv_row(Statement& stmt) {
  auto row = stmt.step();
  if (!row) return std::unexpected(sqlite_error(row.error()));
  if (!*row) return std::optional<KvRow>{};
  auto k = stmt.column_blob(0);
  if (!k) return std::unexpected(sqlite_error(k.error()));
  auto v = stmt.column_blob(1);
  if (!v) return std::unexpected(sqlite_error(v.error()));
  return std::optional<KvRow>(KvRow{std::move(*k), std::move(*v)});
}

Result<void> init_default_tables(Connection& conn) {
  conn.schema_mark.reset();
  for (std::string_view sql : {std::string_view("CREATE TABLE IF NOT EXISTS __zelto_internal__ (k BLOB PRIMARY KEY, v BLOB)"),
                               std::string_view("CREATE TABLE IF NOT EXISTS __meta (k BLOB PRIMARY KEY, v BLOB)")}) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(sqlite_or_corrupt(stmt.error()));
    if (auto r = stmt->execute(); !r) return std::unexpected(sqlite_or_corrupt(r.error()));
  }
  return {};
}

Result<std::uint64_t> get_tx_id(Connection& conn) {
  auto stmt = conn.prepare_cached("SELECT v FROM __zelto_internal__ where k = ?1");
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  // Every begin that cannot reuse what its connection read last comes here: neither the key
  // nor the value is copied.
  if (auto b = stmt->bind_text_borrowed(1, kTxIdKey); !b) return std::unexpected(sqlite_error(b.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(sqlite_error(row.error()));
  if (!*row) return 1;
  auto v = stmt->column_blob_view(0);
  if (!v) return std::unexpected(sqlite_error(v.error()));
  if (v->size() != 8) {
    return std::unexpected(BackendError::other(
        fmt::format("could not convert slice of length {} to an array of length 8", v->size())));
  }
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | (*v)[static_cast<std::size_t>(i)];
  // Commit ids are stored signed, so the next one (n + 1) must fit in 63 bits. A counter past
  // that comes only from a damaged file, and a file's contents never end the process: no
  // transaction begins, as with a counter of the wrong length.
  if (n >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(BackendError::other(
        fmt::format("the stored transaction counter {} leaves no commit ID that fits in an i64", n)));
  }
  return n;
}

namespace {

Result<std::uint64_t> write_tx_id(Connection& conn, const char* sql, std::span<const std::uint8_t> bytes) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  if (stmt->parameter_count() != 2) {
    return std::unexpected(sqlite_error(SqliteFailure::misuse("Wrong number of parameters passed to query.")));
  }
  if (auto b = stmt->bind_text(1, kTxIdKey); !b) return std::unexpected(sqlite_error(b.error()));
  if (auto b = stmt->bind_blob(2, bytes); !b) return std::unexpected(sqlite_error(b.error()));
  auto r = stmt->execute();
  if (!r) return std::unexpected(sqlite_error(r.error()));
  return *r;
}

}  // namespace

Result<void> put_tx_id(Connection& conn, std::uint64_t value) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  // Every write transaction ends here. The counter's row is rewritten where it stands: a
  // replacement would give it a new rowid and so rewrite the primary key's index page too, for
  // a key that never changes. Only the first commit of a database inserts it.
  auto updated = write_tx_id(conn, "UPDATE __zelto_internal__ SET v = ?2 WHERE k = ?1", bytes);
  if (!updated) return std::unexpected(std::move(updated.error()));
  if (*updated > 0) return {};
  auto inserted = write_tx_id(conn, "INSERT INTO __zelto_internal__ (k, v) VALUES (?1, ?2)", bytes);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

}  // namespace zelto::backend_sqlite3
