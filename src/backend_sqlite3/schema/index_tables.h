#pragma once
// Query-language index (posting) tables.
//
// Each index of a collection is a table of its own, one row per document: the document id's
// stored bytes and, per indexed field, the field's EncodedIndexValue, so that SQLite's BLOB order
// is the collation order and a secondary index over the key columns answers key spans in either
// direction. Tables are made keyed by the document id (WITHOUT ROWID); those an earlier version
// made as rowid tables keep that form and are read and written by the same statements. The table is named "___idx_coll_<hex of collection>_<hex of index>": the names never
// reach SQL text themselves, whatever they contain.
//
// Statement sizes: the engine binds at most 999 parameters per statement, so a batched upsert
// writes 999 / (key count + 1) rows per statement and a batched delete 999 ids per statement;
// all statements of one call still travel to the worker as one request. A batch of more rows than
// one statement takes travels packed in one buffer and is bound where it lies; into an empty
// table (a CREATE INDEX's) it goes by plain INSERT, with the table's own index made after it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend_sqlite3/schema/index_value.h"
#include "backend_sqlite3/txn/worker.h"
#include "store_backend/backend.h"

namespace zelto::backend_sqlite3 {

class Transaction;

using store_backend::IndexKeySpan;
using store_backend::IndexPostingBatchEntry;
using store_backend::IndexScanDirection;
using store_backend::IndexScanItem;
using store_backend::IndexScanStream;

// Rows per batched upsert statement and ids per batched delete statement.
std::size_t index_upsert_rows_per_statement(std::size_t key_count);
inline constexpr std::size_t kIndexDeleteIdsPerStatement = kMaxBoundParameters;

// The statement texts of one index table.
class CompositeIndexTable {
 public:
  CompositeIndexTable(std::string_view collection, std::string_view index, std::size_t key_count);

  // "___idx_coll_" + hex(collection) + "_" + hex(index), lower-case hexadecimal.
  static std::string table_name(std::string_view collection, std::string_view index);

  const std::string& name() const noexcept { return name_; }
  std::size_t key_count() const noexcept { return key_count_; }

  std::string create_sql() const;
  std::string create_index_sql() const;
  std::string upsert_sql() const;
  std::string upsert_sql_multi(std::size_t rows) const;
  // upsert_sql_multi's rows by plain INSERT, for a table that holds none of them yet.
  std::string insert_sql_multi(std::size_t rows) const;
  // Drops the secondary index create_index_sql makes.
  std::string drop_index_sql() const;
  std::string delete_sql() const;
  std::string delete_sql_in(std::size_t ids) const;
  std::string drop_sql() const;
  // The scan text and its named parameters (":low<i>" / ":high<i>") with encoded values.
  std::pair<std::string, std::vector<NamedSqlParam>> scan_sql(const IndexKeySpan& span,
                                                              IndexScanDirection direction) const;
  // The text of a cursor: scan_sql's rows, with `documents` joined to them by document id (its
  // value the last column; a tombstone row of a collection table left out).
  std::pair<std::string, std::vector<NamedSqlParam>> cursor_sql(const IndexKeySpan& span, IndexScanDirection direction,
                                                                const store_backend::Table* documents) const;

 private:
  std::string rows_sql(std::string_view verb, std::size_t rows) const;

  std::string name_;
  std::size_t key_count_;
};

// The statements of a batched upsert / delete, as they are sent (exposed for tests).
std::vector<std::pair<std::string, std::vector<NamedSqlParam>>> upsert_postings_statements(
    std::string_view collection, std::string_view index, std::span<const IndexPostingBatchEntry> entries);
std::vector<std::pair<std::string, std::vector<NamedSqlParam>>> delete_postings_statements(
    std::string_view collection, std::span<const std::string> indexes, std::span<const Bytes> doc_ids);

// The index operations of a SQLite transaction (the Transaction's overrides call these).
namespace index_ops {
runtime::Task<Result<void>> ensure_index(Transaction& txn, std::string_view collection, std::string_view index,
                                         std::size_t key_count);
runtime::Task<Result<void>> drop_index(Transaction& txn, std::string_view collection, std::string_view index);
runtime::Task<Result<void>> upsert_posting(Transaction& txn, std::string_view collection, std::string_view index,
                                           ByteView doc_id, std::span<const IndexKeyValue> keys);
runtime::Task<Result<void>> delete_posting(Transaction& txn, std::string_view collection, std::string_view index,
                                           ByteView doc_id);
runtime::Task<Result<void>> upsert_postings_batch(Transaction& txn, std::string_view collection,
                                                  std::string_view index,
                                                  std::span<const IndexPostingBatchEntry> entries);
runtime::Task<Result<void>> delete_postings_batch(Transaction& txn, std::string_view collection,
                                                  std::span<const std::string> indexes,
                                                  std::span<const Bytes> doc_ids);
// The scan streams its rows like the range reads; a stored key or document id that does not
// read back ends the stream with an error item (logged too), after the rows before it.
runtime::Task<Result<IndexScanStream>> index_scan(Transaction& txn, std::string_view collection,
                                                  std::string_view index, std::size_t key_count,
                                                  const IndexKeySpan& span, IndexScanDirection direction);
// One statement, stepped under the transaction's lane where the connection is free on the
// caller's thread, else by a request to its worker; a stored key that does not read back fails
// the fill after the rows before it.
Result<store_backend::IndexCursorPtr> index_cursor(Transaction& txn, std::string_view collection,
                                                   std::string_view index, std::size_t key_count,
                                                   const IndexKeySpan& span, IndexScanDirection direction,
                                                   const store_backend::Table* documents);
}  // namespace index_ops

}  // namespace zelto::backend_sqlite3
