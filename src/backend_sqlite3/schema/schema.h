#pragma once
// The storage schema every database of the backend carries, and the small
// worker-side helpers that the transaction operations share.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backend_sqlite3/connection.h"
#include "store_backend/backend.h"

namespace zelto::backend_sqlite3 {

using store_backend::Bytes;
using store_backend::ByteView;
// One key-value row.
using KvRow = store_backend::Row;

inline constexpr std::string_view kInternalTable = "__zelto_internal__";
inline constexpr std::string_view kMetaTable = "__meta";
// The counter's key in the internal table (stored as TEXT).
inline constexpr std::string_view kTxIdKey = "tx_id";

// Whether a table of that name exists (schema lookup through the cache).
Result<bool> table_exists(Connection& conn, std::string_view name);
// The first column of every row, as text.
Result<std::vector<std::string>> first_column_texts(Statement& stmt);
// Whether the table holds no row; its name is one the caller checked. The statement is not kept:
// a caller asks this of many tables once, and kept they would push the statements of the reads
// and writes out of the connection's cache.
Result<bool> holds_no_row(Connection& conn, std::string_view name);

// The empty tables of a file, as one read saw them at the counter's value `commit_id`. Every
// commit that can change a table or its rows advances the counter, so a read transaction that
// begins at that id finds the same.
struct EmptyTablesAtCommit {
  std::uint64_t commit_id = 0;
  std::unordered_set<std::string> empty;
};
// Read in a read transaction of its own, on a connection that is in none; none when any of it
// fails, for the caller's own reads to ask again and report what they find.
std::optional<EmptyTablesAtCommit> read_empty_tables_at_commit(Connection& conn);
// "CREATE INDEX idx_<name>_s ON <name> (s)", prepared afresh.
Result<void> create_index(Connection& conn, std::string_view name);
// "CREATE INDEX idx_<name>_tombstone ON <name> (tombstone, k)", prepared afresh.
Result<void> create_tombstone_index(Connection& conn, std::string_view name);
// The CREATE TABLE text of a key-value table of the given flavour.
std::string create_table_sql(std::string_view name, bool indexed, bool collection);
// Runs a statement prepared afresh that must have no parameters; it may change the schema, so the
// connection forgets the schema version it remembers.
Result<void> execute_fresh(Connection& conn, std::string_view sql);

// The next row of a cursor: column 0 as the key, column 1 as the value (both
// BLOB); none at the end.
Result<std::optional<KvRow>> next_kv_row(Statement& stmt);

// Creates the internal tables; `Corrupt` for a damaged file or one that is
// not a database.
Result<void> init_default_tables(Connection& conn);
// The transaction counter; 1 when it has never been written.
Result<std::uint64_t> get_tx_id(Connection& conn);
// Stores the counter (inside the caller's transaction).
Result<void> put_tx_id(Connection& conn, std::uint64_t value);

}  // namespace zelto::backend_sqlite3
