/*
 * Keeps each composite index of a collection in its own SQLite table, one row per document with
 * the document id and its encoded key values, and reads those rows back in key order.
 * CompositeIndexTable only builds SQL text; the index_ops functions pair that text with bound
 * blobs and pass the work to the transaction's worker, and the Transaction methods at the end
 * forward to them. Reads take two routes: a scan pushes batches of rows through a channel to
 * ScanSource, while a cursor steps one held statement on demand, sharing its CursorState with the
 * transaction's lane. An index table has to be made by ensure_index before postings are written to
 * it or read from it.
 */
#include "backend_sqlite3/schema/index_tables.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlcipher/sqlite3.h>

#include <algorithm>

#include "backend_sqlite3/schema/schema.h"
#include "backend_sqlite3/txn/held_cursor.h"
#include "backend_sqlite3/txn/transaction.h"
#include "logging/log.h"
#include "types/ids/document_id.h"

namespace zelto::backend_sqlite3 {

namespace {

constexpr std::string_view kTarget = "zelto_backend_sqlite3::index_tables";

// Writes two lowercase digits per byte, high half first, so "ab" becomes "6162".
void append_hex(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The loop variable is unsigned because a byte of 0x80 or more held in a signed char would shift
  // to a negative index into kHex.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
}

NamedSqlParam blob_param(std::string name, Bytes value) { return NamedSqlParam{std::move(name), std::move(value)}; }

// One scanned row as the worker reads it; the document id becomes a Value on the caller's side.
struct IndexRow {
  // Raw column bytes, not yet checked to be a document id; ScanSource::fill does that check.
  Bytes doc_id;
  std::vector<IndexKeyValue> keys;
};
using IndexMessage = Result<std::vector<IndexRow>>;
using IndexSender = runtime::mpsc::Sender<IndexMessage>;
using IndexReceiver = runtime::mpsc::Receiver<IndexMessage>;

// Columns 1..key_count of a scanned row, the encoded key values, appended to `keys`.
Result<void> read_key_columns(Statement& stmt, std::size_t key_count, std::vector<IndexKeyValue>& keys) {
  keys.reserve(keys.size() + key_count);
  for (std::size_t i = 0; i < key_count; ++i) {
    // Column 0 is the document id in the SELECT texts of scan_sql and cursor_sql, so key i is read
    // from column i + 1.
    const int col = static_cast<int>(i + 1);
    // The table declares its key columns BLOB NOT NULL; a file that breaks that is damaged
    // data, reported like any other unreadable row rather than ending the process.
    if (stmt.column_type(col) != SQLITE_BLOB) {
      return std::unexpected(BackendError::other("composite index column is BLOB by construction"));
    }
    auto bytes = stmt.column_blob(col);
    if (!bytes) return std::unexpected(sqlite_error(bytes.error()));
    auto value = EncodedIndexValue::from_vec(*bytes);
    if (!value) return std::unexpected(BackendError::other(value.error().message));
    keys.push_back(std::move(value->first));
  }
  return {};
}

// The next row of a scan: column 0 the document id, columns 1..n encoded key values.
Result<std::optional<IndexRow>> next_composite_index_row(Statement& stmt, std::size_t key_count) {
  // Three outcomes: an error, an empty optional when the statement has no more rows, or a row with
  // its bytes copied out of the statement.
  auto more = stmt.step();
  if (!more) return std::unexpected(sqlite_error(more.error()));
  if (!*more) return std::optional<IndexRow>{};
  auto doc = stmt.column_blob(0);
  if (!doc) return std::unexpected(sqlite_error(doc.error()));
  IndexRow row{std::move(*doc), {}};
  auto keys = read_key_columns(stmt, key_count, row.keys);
  if (!keys) return std::unexpected(std::move(keys.error()));
  return std::optional<IndexRow>(std::move(row));
}

// Answers false when the message could not be delivered, which stream_scan takes as the sign to
// stop reading rows.
runtime::Task<bool> send(const IndexSender& tx, IndexMessage msg) {
  auto sent = co_await tx.send(std::move(msg));
  co_return sent.has_value();
}

// Runs on the worker's side with its own copies of the text and parameters, since index_scan has
// usually returned by the time rows are read. Failures travel through the channel as a last
// message, and the coroutine itself still ends with success; the reader, not the worker, is the
// one to see them.
StreamTask stream_scan(Connection& conn, IndexSender tx, std::string sql, std::vector<NamedSqlParam> params,
                       std::size_t key_count) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) {
    co_await send(tx, IndexMessage(std::unexpect, sqlite_error(stmt.error())));
    co_return Result<void>{};
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto& p = params[i];
    auto index = stmt->parameter_index(p.name.c_str(), static_cast<int>(i + 1));
    // Only blob parameters are supported here. A value of another type is reported with the same
    // misuse error as an unknown name.
    const auto* bytes = std::get_if<Bytes>(&p.value);
    if (!index || bytes == nullptr) {
      co_await send(tx, IndexMessage(std::unexpect,
                                     sqlite_error(SqliteFailure::misuse("Invalid parameter name: " + p.name))));
      co_return Result<void>{};
    }
    if (auto b = stmt->bind_blob(*index, *bytes); !b) {
      co_await send(tx, IndexMessage(std::unexpect, sqlite_error(b.error())));
      co_return Result<void>{};
    }
  }
  std::vector<IndexRow> batch;
  batch.reserve(kRowBatchSize);
  for (;;) {
    auto row = next_composite_index_row(*stmt, key_count);
    if (!row) {
      // Rows read before the failure are delivered first, so the reader gets them in order and
      // meets the error after them.
      if (!batch.empty() && !co_await send(tx, IndexMessage(std::move(batch)))) co_return Result<void>{};
      co_await send(tx, IndexMessage(std::unexpect, std::move(row.error())));
      co_return Result<void>{};
    }
    if (!*row) break;
    batch.push_back(std::move(**row));
    if (batch.size() == kRowBatchSize) {
      if (!co_await send(tx, IndexMessage(std::move(batch)))) co_return Result<void>{};
      // The send took the buffer away. The vector is put back into a known empty state and given
      // its capacity again, so that the next batch does not grow step by step.
      batch = {};
      batch.reserve(kRowBatchSize);
    }
  }
  // The remainder goes out as a shorter batch, and an empty one is not sent. No end marker
  // follows: the sender dies with this coroutine, and the closed channel is what makes
  // ScanSource::fill answer false.
  if (!batch.empty()) co_await send(tx, IndexMessage(std::move(batch)));
  co_return Result<void>{};
}

// The caller's end of a scan.
class ScanSource final : public store_backend::StreamSource<IndexScanItem> {
 public:
  explicit ScanSource(IndexReceiver rx) : rx_(std::move(rx)) {}

  // Waits for one message and appends its rows to the output. True means that the output holds
  // rows, false that the scan is over. A message without rows does not end the stream; the loop
  // waits for the next one.
  runtime::Task<Result<bool>> fill(std::vector<IndexScanItem>& out) override {
    for (;;) {
      auto msg = co_await rx_.recv();
      if (!msg) co_return false;
      if (!*msg) co_return fail(std::move(msg->error()));
      for (auto& row : **msg) {
        // When a bad id is met, the rows before it in the same message are already in the output,
        // and the error is returned on top of them.
        auto id = types::DocumentIdView::from_bytes(row.doc_id);
        if (!id) {
          // Stored bytes that are no document id: an error item, never the end of the process.
          co_return fail(BackendError::other(fmt::format("invalid document id in index: {}", id.error().message)));
        }
        out.push_back(IndexScanItem{id->to_value(), std::move(row.keys)});
      }
      if (!out.empty()) co_return true;
    }
  }

 private:
  // Both failure paths of fill come through here, so a scan error is logged as it is handed to the
  // caller.
  static Result<bool> fail(BackendError e) {
    ZLOG_ERROR(kTarget, fmt::format("Error while streaming index scan: {}", e.message()));
    return std::unexpected(std::move(e));
  }
  IndexReceiver rx_;
};

// Names and order follow the texts of upsert_sql and delete_sql. With an empty suffix and two keys
// the names are :doc_id, :key0 and :key1; with no keys only :doc_id is left, which is all that
// delete_sql binds.
std::vector<NamedSqlParam> posting_params(ByteView doc_id, std::span<const IndexKeyValue> keys, std::string_view suffix) {
  std::vector<NamedSqlParam> params;
  params.reserve(keys.size() + 1);
  params.push_back(blob_param(fmt::format(":doc_id{}", suffix), Bytes(doc_id.begin(), doc_id.end())));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    params.push_back(blob_param(fmt::format(":key{}{}", i, suffix), EncodedIndexValue::to_vec(keys[i])));
  }
  return params;
}

// `rows`: how many postings the statements write or delete, which decides where they run.
runtime::Task<Result<void>> execute_named(Transaction& txn,
                                          std::vector<std::pair<std::string, std::vector<NamedSqlParam>>> statements,
                                          std::size_t rows) {
  // The worker answers with a number, but it is dropped here: callers learn only whether the batch
  // succeeded.
  auto r = co_await txn.worker().request<std::uint64_t>(
      [&](auto reply) { return signal::ExecuteNamedBatch{std::move(statements), std::move(reply)}; },
      route_for_rows(rows));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Result<void>{};
}

}  // namespace

// A row binds its keys and one document id. With a limit of 100 parameters and 3 keys, for
// example, 100 / 4 gives 25 rows. The floor of 1 matters to the loops that advance by this number:
// a step of 0 would never reach their end.
std::size_t index_upsert_rows_per_statement(std::size_t key_count) {
  return std::max<std::size_t>(1, kMaxBoundParameters / (key_count + 1));
}

// ------------------------------------------------------------------ texts

CompositeIndexTable::CompositeIndexTable(std::string_view collection, std::string_view index, std::size_t key_count)
    : name_(table_name(collection, index)), key_count_(key_count) {}

// Hex digits let arbitrary bytes in either name stand in an unquoted SQL identifier. The
// underscore is no hex digit, so the two parts cannot run together: "a" with "bc" ends in 61_6263,
// while "ab" with "c" ends in 6162_63.
std::string CompositeIndexTable::table_name(std::string_view collection, std::string_view index) {
  std::string name = "___idx_coll_";
  append_hex(name, collection);
  name.push_back('_');
  append_hex(name, index);
  return name;
}

// The document id is the whole primary key, so a document has at most one posting per index, and
// writing it again replaces the old keys. Key columns are numbered from key0 and the other texts
// rely on those names.
std::string CompositeIndexTable::create_sql() const {
  std::string sql = fmt::format("CREATE TABLE IF NOT EXISTS {} (doc_id BLOB NOT NULL PRIMARY KEY", name_);
  for (std::size_t i = 0; i < key_count_; ++i) sql += fmt::format(", key{} BLOB NOT NULL", i);
  // Keyed by the document id itself: a rowid table would keep the id twice more, in its rows and
  // in the index its primary key needs, and every posting would carry a rowid. Tables made before
  // stay rowid tables; every statement here reads and writes both forms alike.
  sql += ") WITHOUT ROWID";
  return sql;
}

// Holds the keys in order and then the document id, the same sequence that scan_sql and cursor_sql
// sort by. SQLite can therefore walk this index in either direction without a sort, and finds in
// it all the columns a plain scan selects.
std::string CompositeIndexTable::create_index_sql() const {
  std::string cols;
  for (std::size_t i = 0; i < key_count_; ++i) cols += fmt::format("key{}, ", i);
  cols += "doc_id";
  return fmt::format("CREATE INDEX IF NOT EXISTS idx_{} ON {} ({})", name_, name_, cols);
}

namespace {
// The document id comes first and the keys follow. The VALUES lists in upsert_sql and rows_sql are
// laid out in this order and have to change with it.
std::string column_list(std::size_t key_count) {
  std::string cols = "doc_id";
  for (std::size_t i = 0; i < key_count; ++i) cols += fmt::format(", key{}", i);
  return cols;
}
}  // namespace

// The single-row form, whose parameter names carry no row number, to be paired with posting_params
// and an empty suffix. A row with the same document id is replaced.
std::string CompositeIndexTable::upsert_sql() const {
  std::string values = ":doc_id";
  for (std::size_t i = 0; i < key_count_; ++i) values += fmt::format(", :key{}", i);
  return fmt::format("INSERT OR REPLACE INTO {} ({}) VALUES ({})", name_, column_list(key_count_), values);
}

std::string CompositeIndexTable::upsert_sql_multi(std::size_t rows) const {
  return rows_sql("INSERT OR REPLACE", rows);
}

// Fails on a document id that is already in the table or comes twice in the statement, so
// fill_postings picks this form only for an empty table and strictly ascending ids.
std::string CompositeIndexTable::insert_sql_multi(std::size_t rows) const { return rows_sql("INSERT", rows); }

// The idx_ prefix has to agree with create_index_sql; with IF EXISTS a mismatch would pass
// silently and leave the index in place.
std::string CompositeIndexTable::drop_index_sql() const { return fmt::format("DROP INDEX IF EXISTS idx_{}", name_); }

// For two keys and two rows the list is (:doc_id0,:key0_0,:key1_0),(:doc_id1,:key0_1,:key1_1): the
// first number is the key column, the second the row. SQLite numbers named parameters by first
// appearance, and write_packed binds by that position, so the order here is part of its contract.
// At least one row is needed for a complete statement.
std::string CompositeIndexTable::rows_sql(std::string_view verb, std::size_t rows) const {
  std::string sql = fmt::format("{} INTO {} ({}) VALUES ", verb, name_, column_list(key_count_));
  for (std::size_t j = 0; j < rows; ++j) {
    if (j > 0) sql.push_back(',');
    sql += fmt::format("(:doc_id{}", j);
    for (std::size_t i = 0; i < key_count_; ++i) sql += fmt::format(",:key{}_{}", i, j);
    sql.push_back(')');
  }
  return sql;
}

// No key column appears in the text, so a table object built with any key count produces the same
// statement.
std::string CompositeIndexTable::delete_sql() const {
  return fmt::format("DELETE FROM {} WHERE doc_id = :doc_id", name_);
}

std::string CompositeIndexTable::delete_sql_in(std::size_t ids) const {
  std::string sql = fmt::format("DELETE FROM {} WHERE doc_id IN (", name_);
  for (std::size_t j = 0; j < ids; ++j) {
    if (j > 0) sql.push_back(',');
    sql += fmt::format(":doc_id{}", j);
  }
  sql.push_back(')');
  return sql;
}

std::string CompositeIndexTable::drop_sql() const { return "DROP TABLE IF EXISTS " + name_; }

// Turns the bounds into one condition each. A first column with an included low and an excluded
// high bound gives "key0 >= :low0 AND key0 < :high0". A span may cover fewer columns than the
// index has, and the rest are then unbounded, but it must not cover more. SQLite compares blobs
// byte by byte, so these ranges depend on the encoding keeping the order of the values.
std::pair<std::string, std::vector<NamedSqlParam>> CompositeIndexTable::scan_sql(const IndexKeySpan& span,
                                                                                IndexScanDirection direction) const {
  using Kind = store_backend::IndexBound::Kind;
  std::vector<std::string> conditions;
  std::vector<NamedSqlParam> params;
  for (std::size_t i = 0; i < span.columns.size(); ++i) {
    const auto& [low, high] = span.columns[i];
    if (low.kind != Kind::Unbounded) {
      conditions.push_back(fmt::format("key{} {} :low{}", i, low.kind == Kind::Included ? ">=" : ">", i));
      params.push_back(blob_param(fmt::format(":low{}", i), EncodedIndexValue::to_vec(low.value)));
    }
    if (high.kind != Kind::Unbounded) {
      conditions.push_back(fmt::format("key{} {} :high{}", i, high.kind == Kind::Included ? "<=" : "<", i));
      params.push_back(blob_param(fmt::format(":high{}", i), EncodedIndexValue::to_vec(high.value)));
    }
  }
  std::string where;
  if (!conditions.empty()) where = "WHERE " + fmt::format("{}", fmt::join(conditions, " AND "));
  const char* dir = direction == IndexScanDirection::Ascending ? " ASC" : " DESC";
  std::string select = "doc_id";
  std::string order;
  for (std::size_t i = 0; i < key_count_; ++i) {
    select += fmt::format(", key{}", i);
    order += fmt::format("key{}{}, ", i, dir);
  }
  // The document id breaks ties between equal keys, which makes the order total. It takes the same
  // direction as the keys, so a descending scan is the exact reverse of an ascending one.
  order += fmt::format("doc_id{}", dir);
  return {fmt::format("SELECT {} FROM {} {} ORDER BY {}", select, name_, where, order), std::move(params)};
}

// Like scan_sql, with the index table as i and, when a documents table is given, its row joined as
// d. The join is an inner one, so a posting whose document has no row there yields nothing.
std::pair<std::string, std::vector<NamedSqlParam>> CompositeIndexTable::cursor_sql(
    const IndexKeySpan& span, IndexScanDirection direction, const store_backend::Table* documents) const {
  using Kind = store_backend::IndexBound::Kind;
  std::vector<std::string> conditions;
  std::vector<NamedSqlParam> params;
  // The tombstone condition is added only for a collection table. It binds no parameter, so the
  // :low and :high names are unaffected.
  if (documents != nullptr && documents->is_collection()) conditions.emplace_back("d.tombstone = 0");
  for (std::size_t i = 0; i < span.columns.size(); ++i) {
    const auto& [low, high] = span.columns[i];
    if (low.kind != Kind::Unbounded) {
      conditions.push_back(fmt::format("i.key{} {} :low{}", i, low.kind == Kind::Included ? ">=" : ">", i));
      params.push_back(blob_param(fmt::format(":low{}", i), EncodedIndexValue::to_vec(low.value)));
    }
    if (high.kind != Kind::Unbounded) {
      conditions.push_back(fmt::format("i.key{} {} :high{}", i, high.kind == Kind::Included ? "<=" : "<", i));
      params.push_back(blob_param(fmt::format(":high{}", i), EncodedIndexValue::to_vec(high.value)));
    }
  }
  const char* dir = direction == IndexScanDirection::Ascending ? " ASC" : " DESC";
  std::string select = "i.doc_id";
  std::string order;
  for (std::size_t i = 0; i < key_count_; ++i) {
    select += fmt::format(", i.key{}", i);
    order += fmt::format("i.key{}{}, ", i, dir);
  }
  order += fmt::format("i.doc_id{}", dir);
  // CROSS JOIN keeps the index table outside: the span and the order come from its own index,
  // and each entry's document is one lookup by primary key.
  std::string from = fmt::format("{} AS i", name_);
  // The document's value is selected last and so lands in column key_count + 1: with two keys, the
  // id is column 0, the keys are 1 and 2, and the value is 3. read_cursor_row and visit_cursor
  // compute the same position.
  if (documents != nullptr) {
    select += ", d.v";
    from += fmt::format(" CROSS JOIN {} AS d ON d.k = i.doc_id", documents->name());
  }
  std::string where;
  if (!conditions.empty()) where = " WHERE " + fmt::format("{}", fmt::join(conditions, " AND "));
  return {fmt::format("SELECT {} FROM {}{} ORDER BY {}", select, from, where, order), std::move(params)};
}

std::vector<std::pair<std::string, std::vector<NamedSqlParam>>> upsert_postings_statements(
    std::string_view collection, std::string_view index, std::span<const IndexPostingBatchEntry> entries) {
  std::vector<std::pair<std::string, std::vector<NamedSqlParam>>> out;
  if (entries.empty()) return out;
  // The first entry sets the key count for the whole call. Keys beyond that count in a later entry
  // are not bound.
  const std::size_t key_count = entries.front().keys.size();
  const CompositeIndexTable table(collection, index, key_count);
  const std::size_t per = index_upsert_rows_per_statement(key_count);
  // Every full statement binds the same names and has the same text: both are made once (a
  // CREATE INDEX over a large collection sends hundreds of statements).
  const std::size_t rows = std::min(per, entries.size());
  std::vector<std::string> names;
  names.reserve(rows * (key_count + 1));
  for (std::size_t j = 0; j < rows; ++j) {
    names.push_back(fmt::format(":doc_id{}", j));
    for (std::size_t i = 0; i < key_count; ++i) names.push_back(fmt::format(":key{}_{}", i, j));
  }
  const std::string full_text = table.upsert_sql_multi(rows);
  const IndexKeyValue missing;
  for (std::size_t pos = 0; pos < entries.size(); pos += per) {
    const std::size_t n = std::min(per, entries.size() - pos);
    std::vector<NamedSqlParam> params;
    params.reserve(n * (key_count + 1));
    // Names are listed row by row, so a shorter last statement uses just the front part of the
    // list.
    std::size_t name = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const auto& e = entries[pos + j];
      params.push_back(blob_param(names[name++], e.doc_id));
      for (std::size_t i = 0; i < key_count; ++i) {
        // All postings of one call carry the same number of keys; a shorter one binds MISSING.
        const IndexKeyValue& k = i < e.keys.size() ? e.keys[i] : missing;
        params.push_back(blob_param(names[name++], EncodedIndexValue::to_vec(k)));
      }
    }
    // A last chunk that is shorter than the others needs its own text, since the number of value
    // groups is part of it.
    out.emplace_back(n == rows ? full_text : table.upsert_sql_multi(n), std::move(params));
  }
  return out;
}

// Makes one run of statements per index, each naming a limited number of ids. If the limit were 2,
// five ids in two indexes would give chunks of 2, 2 and 1 for each table, six statements in all.
std::vector<std::pair<std::string, std::vector<NamedSqlParam>>> delete_postings_statements(
    std::string_view collection, std::span<const std::string> indexes, std::span<const Bytes> doc_ids) {
  std::vector<std::pair<std::string, std::vector<NamedSqlParam>>> out;
  if (indexes.empty() || doc_ids.empty()) return out;
  for (const auto& index : indexes) {
    // The key count of 1 is arbitrary, because the delete text uses only the table name and
    // doc_id.
    const CompositeIndexTable table(collection, index, 1);
    for (std::size_t pos = 0; pos < doc_ids.size(); pos += kIndexDeleteIdsPerStatement) {
      const std::size_t n = std::min(kIndexDeleteIdsPerStatement, doc_ids.size() - pos);
      std::vector<NamedSqlParam> params;
      params.reserve(n);
      for (std::size_t j = 0; j < n; ++j) params.push_back(blob_param(fmt::format(":doc_id{}", j), doc_ids[pos + j]));
      out.emplace_back(table.delete_sql_in(n), std::move(params));
    }
  }
  return out;
}

// ------------------------------------------------------------------ many postings at once

namespace {

// Postings as one request carries them: each posting's document id and then its encoded keys, one
// after another in one buffer, so that a build of many thousand postings makes two allocations
// where one per id and key was made, and the worker binds the bytes where they lie.
struct PackedPostings {
  std::size_t key_count = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> ends;  // where each field ends: key_count + 1 per posting
  // Ids strictly ascending: no two postings are for one document, and a table's rows go in
  // at its end.
  bool ascending_ids = true;

  std::size_t rows() const noexcept { return ends.size() / (key_count + 1); }
  // Field i runs from the end of the field before it to its own end. With one key per posting and
  // ends of 2, 5, 7 and 10 there are 4 / 2 = 2 postings, and field 2, the second document id, is
  // the two bytes from 5 to 7. The index has to be below ends.size(), and the view lasts only
  // while the buffer is unchanged.
  std::span<const std::uint8_t> field(std::size_t i) const noexcept {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::span<const std::uint8_t>(bytes).subspan(begin, ends[i] - begin);
  }
};

PackedPostings pack_postings(std::span<const IndexPostingBatchEntry> entries, std::size_t key_count) {
  PackedPostings p;
  p.key_count = key_count;
  p.ends.reserve(entries.size() * (key_count + 1));
  std::size_t id_bytes = 0;
  for (const auto& e : entries) id_bytes += e.doc_id.size();
  // Most keys encode in a few bytes; the buffer grows for longer ones.
  p.bytes.reserve(id_bytes + entries.size() * key_count * 12);
  const IndexKeyValue missing;
  for (std::size_t j = 0; j < entries.size(); ++j) {
    const auto& e = entries[j];
    // Equal neighbours clear the flag as well, since a repeated id needs the replacing form of the
    // statement. Comparing neighbours is enough to prove the whole run ascending.
    if (j > 0 && !(entries[j - 1].doc_id < e.doc_id)) p.ascending_ids = false;
    p.bytes.insert(p.bytes.end(), e.doc_id.begin(), e.doc_id.end());
    // The end is recorded even when nothing was appended, so that the count of fields per posting
    // stays fixed and rows() divides evenly.
    p.ends.push_back(p.bytes.size());
    for (std::size_t i = 0; i < key_count; ++i) {
      // All postings of one call carry the same number of keys; a shorter one binds MISSING.
      EncodedIndexValue::encode_into(i < e.keys.size() ? e.keys[i] : missing, p.bytes);
      p.ends.push_back(p.bytes.size());
    }
  }
  return p;
}

// Writes the postings with the statement texts of upsert_postings_statements (or their plain
// INSERT form), binding them in the order the texts name them.
Result<std::uint64_t> write_packed(Connection& conn, const CompositeIndexTable& table, const PackedPostings& p,
                                   bool replace) {
  // Works through the postings in chunks of what one statement can bind. Chunks written before a
  // failure are not undone here; that is left to the savepoint or transaction around the call.
  const std::size_t fields = p.key_count + 1;
  const std::size_t per = index_upsert_rows_per_statement(p.key_count);
  const std::size_t rows = p.rows();
  std::uint64_t written = 0;
  for (std::size_t pos = 0; pos < rows; pos += per) {
    const std::size_t n = std::min(per, rows - pos);
    auto stmt = conn.prepare_cached(replace ? table.upsert_sql_multi(n) : table.insert_sql_multi(n));
    if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
    for (std::size_t f = 0; f < n * fields; ++f) {
      // Parameters count from 1 and fields from 0. With two keys there are 3 fields per posting,
      // so at row 100 and f = 4 the field is 304, which is key0 of posting 101, bound to parameter
      // 5, named :key0_1. The bytes are borrowed, so the packed buffer has to stay alive and
      // unchanged until the statement has run.
      if (auto b = stmt->bind_blob_borrowed(static_cast<int>(f + 1), p.field(pos * fields + f)); !b) {
        return std::unexpected(sqlite_error(b.error()));
      }
    }
    auto changed = stmt->execute();
    if (!changed) return std::unexpected(sqlite_error(changed.error()));
    written += *changed;
  }
  return written;
}

// Asks for a single row, so the check costs about the same for a large table as for a small one.
Result<bool> table_is_empty(Connection& conn, const CompositeIndexTable& table) {
  auto stmt = conn.prepare_cached(fmt::format("SELECT 1 FROM {} LIMIT 1", table.name()));
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(sqlite_error(row.error()));
  return !*row;
}

// From this many postings into an empty table, its secondary index is made after the fill:
// SQLite then sorts the keys once and builds the index in order, where each insert would land
// at a random place of it (the rows come in document id order, the index is in key order).
constexpr std::size_t kIndexAfterFillRows = 4096;

// The postings of one request. An empty table, the one a CREATE INDEX fills, takes them by plain
// INSERT (nothing there to replace) and, for many, without its secondary index until they are
// in; the table and index definitions are those ensure_index makes, so a later open reads the
// same schema. A failure that leaves the transaction open leaves the table as it was, its index
// included; most (an interruption among them) roll the whole transaction back.
Result<std::uint64_t> fill_postings(Connection& conn, const CompositeIndexTable& table, const PackedPostings& p) {
  auto empty = table_is_empty(conn, table);
  if (!empty) return std::unexpected(std::move(empty.error()));
  // Existing rows may share ids with the new ones, so they are replaced, and the secondary index
  // stays in place while they are.
  if (!*empty) return write_packed(conn, table, p, true);
  // In an empty table the only possible conflict is between two postings of this request, and
  // strictly ascending ids rule that out.
  const bool replace = !p.ascending_ids;
  if (p.rows() < kIndexAfterFillRows) return write_packed(conn, table, p, replace);

  // Dropping the index, filling the table and making the index again have to succeed or fail as
  // one. The savepoint allows them to be undone without giving up the rest of the transaction.
  if (auto begun = conn.execute_batch("SAVEPOINT index_fill"); !begun) {
    return std::unexpected(sqlite_error(begun.error()));
  }
  // A statement still reading the table keeps its index from being dropped: then the postings
  // go in beside the index as they would into any table.
  auto drop = execute_fresh(conn, table.drop_index_sql());
  const bool dropped = drop.has_value();
  Result<std::uint64_t> written = 0;
  // SQLITE_LOCKED is the one failure that lets the fill go on: the index is still there, the rows
  // are written beside it, and the step that remakes it is skipped. Any other failure of the drop
  // ends the fill before a row is written.
  if (!dropped && !(drop.error().sqlite_error() && drop.error().sqlite_error()->primary_code() == SQLITE_LOCKED)) {
    written = std::unexpected(std::move(drop.error()));
  } else {
    written = write_packed(conn, table, p, replace);
  }
  // Only an index that this call dropped is made again, and only once the rows are in.
  if (written && dropped) {
    if (auto made = execute_fresh(conn, table.create_index_sql()); !made) written = std::unexpected(made.error());
  }
  if (written) {
    if (auto released = conn.execute_batch("RELEASE index_fill"); !released) {
      written = std::unexpected(sqlite_error(released.error()));
    }
  }
  // When SQLite has already rolled the whole transaction back, the connection is in autocommit
  // mode and the savepoint no longer exists. Otherwise ROLLBACK TO undoes the work but leaves the
  // savepoint open, so RELEASE has to follow. The result is ignored so that the caller gets the
  // first error.
  if (!written && !conn.is_autocommit()) (void)conn.execute_batch("ROLLBACK TO index_fill; RELEASE index_fill");
  // Dropping the index changed the schema under the cached statements, so they are discarded
  // whether the fill succeeded or not.
  if (dropped) conn.flush_prepared_statement_cache();
  return written;
}

}  // namespace

// ------------------------------------------------------------------ operations

namespace index_ops {

// Both statements say IF NOT EXISTS, so a repeated call succeeds. It also means that an existing
// table keeps the columns it has, even if it is asked for with another key count.
runtime::Task<Result<void>> ensure_index(Transaction& txn, std::string_view collection, std::string_view index,
                                         std::size_t key_count) {
  const CompositeIndexTable table(collection, index, key_count);
  auto create = table.create_sql();
  auto create_index = table.create_index_sql();
  auto r = co_await txn.worker().request<void>([&](auto reply) {
    return signal::EnsureIndex{std::move(create), std::move(create_index), std::move(reply)};
  });
  // The transaction is marked only after success here and in drop_index, whereas the functions
  // that write or delete postings mark it before they send anything.
  if (r) txn.mark_wrote();
  co_return r;
}

runtime::Task<Result<void>> drop_index(Transaction& txn, std::string_view collection, std::string_view index) {
  // Only the table name enters this text, so the key count is arbitrary. SQLite drops a table's
  // indexes along with it, and a table that does not exist counts as success.
  auto sql = CompositeIndexTable(collection, index, 1).drop_sql();
  auto r = co_await txn.worker().request<void>(
      [&](auto reply) { return signal::DropIndex{std::move(sql), std::move(reply)}; });
  if (r) txn.mark_wrote();
  co_return r;
}

runtime::Task<Result<void>> upsert_posting(Transaction& txn, std::string_view collection, std::string_view index,
                                           ByteView doc_id, std::span<const IndexKeyValue> keys) {
  // Marked before the request goes out, so the mark stands even if the statement then fails.
  txn.mark_wrote();
  // The number of keys given has to equal the number the table was made with. A missing column
  // would violate its NOT NULL rule, and an extra one would name a column that does not exist.
  const CompositeIndexTable table(collection, index, keys.size());
  std::vector<std::pair<std::string, std::vector<NamedSqlParam>>> statements;
  statements.emplace_back(table.upsert_sql(), posting_params(doc_id, keys, ""));
  co_return co_await execute_named(txn, std::move(statements), 1);
}

runtime::Task<Result<void>> delete_posting(Transaction& txn, std::string_view collection, std::string_view index,
                                           ByteView doc_id) {
  // Deleting a posting that does not exist is no error, but it still marks the transaction as
  // having written.
  txn.mark_wrote();
  const CompositeIndexTable table(collection, index, 1);
  std::vector<std::pair<std::string, std::vector<NamedSqlParam>>> statements;
  statements.emplace_back(table.delete_sql(), posting_params(doc_id, {}, ""));
  co_return co_await execute_named(txn, std::move(statements), 1);
}

runtime::Task<Result<void>> upsert_postings_batch(Transaction& txn, std::string_view collection,
                                                  std::string_view index,
                                                  std::span<const IndexPostingBatchEntry> entries) {
  if (entries.empty()) co_return Result<void>{};
  txn.mark_wrote();
  const std::size_t key_count = entries.front().keys.size();
  // Entries that fit in one statement go as an ordinary named batch; one more entry switches to
  // the packed form, which fill_postings can load with the index set aside. If 100 rows fit, 100
  // entries take the first route and 101 the second.
  if (entries.size() <= index_upsert_rows_per_statement(key_count)) {
    co_return co_await execute_named(txn, upsert_postings_statements(collection, index, entries), entries.size());
  }
  auto r = co_await txn.worker().request<std::uint64_t>([&](auto reply) {
    // The closure owns the table description and the packed bytes, so the worker reads neither the
    // caller's entries nor the name views.
    return signal::Run{[reply = std::move(reply), table = CompositeIndexTable(collection, index, key_count),
                        packed = pack_postings(entries, key_count)](Connection& conn) mutable {
      (void)std::move(reply).send(fill_postings(conn, table, packed));
    }};
  });
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Result<void>{};
}

runtime::Task<Result<void>> delete_postings_batch(Transaction& txn, std::string_view collection,
                                                  std::span<const std::string> indexes,
                                                  std::span<const Bytes> doc_ids) {
  if (indexes.empty() || doc_ids.empty()) co_return Result<void>{};
  auto statements = delete_postings_statements(collection, indexes, doc_ids);
  txn.mark_wrote();
  // The row count is an upper bound used for routing: 3 indexes and 200 ids count as 600, even
  // where some documents have no posting.
  co_return co_await execute_named(txn, std::move(statements), indexes.size() * doc_ids.size());
}

// Returns once the worker has accepted the request, before any row is read. An error in preparing
// or running the query therefore appears when the stream is read, not in this result.
runtime::Task<Result<IndexScanStream>> index_scan(Transaction& txn, std::string_view collection,
                                                  std::string_view index, std::size_t key_count,
                                                  const IndexKeySpan& span, IndexScanDirection direction) {
  const CompositeIndexTable table(collection, index, key_count);
  auto [sql, params] = table.scan_sql(span, direction);
  // The capacity counts messages, not rows. A batch size of 1000 with 300 rows per message would
  // give 3; a batch size below one message would give 0, which the floor raises to 1.
  const std::size_t capacity = std::max<std::uint64_t>(1, txn.batch_size() / kRowBatchSize);
  auto [tx, rx] = runtime::mpsc::channel<IndexMessage>(capacity);
  signal::Stream sig{signal::Stream::Kind::IndexScan,
                     [tx = std::move(tx), sql = std::move(sql), params = std::move(params),
                      key_count](Connection& conn) mutable -> StreamTask {
                       return stream_scan(conn, std::move(tx), std::move(sql), std::move(params), key_count);
                     }};
  if (auto sent = txn.worker().signal(std::move(sig)); !sent) co_return std::unexpected(sent.error());
  co_return IndexScanStream(std::make_unique<ScanSource>(std::move(rx)));
}

namespace {

constexpr std::string_view kCursorEnded = "index cursor read after its transaction ended";

// What a cursor's steps share, wherever they run: the lane drops the statement when the
// transaction ends.
struct CursorState : TxnLane::HeldStatement {
  std::string sql;
  std::vector<NamedSqlParam> params;
  std::size_t key_count = 0;
  // True when the query also selects the document's value; try_visit works only then.
  bool joined = false;
  // Set when the rows run out or a step fails. Later steps answer false, so a failure is reported
  // once and the query is not started again.
  bool done = false;
};

// Prepares and binds on the first step rather than when the cursor is made. The statement moves
// into the shared state only after every parameter is bound, so a failed open leaves no half-bound
// statement there.
Result<void> open_statement(CursorState& s, Connection& conn) {
  auto stmt = conn.prepare_cached(s.sql);
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  for (std::size_t i = 0; i < s.params.size(); ++i) {
    const auto& p = s.params[i];
    auto index = stmt->parameter_index(p.name.c_str(), static_cast<int>(i + 1));
    const auto* bytes = std::get_if<Bytes>(&p.value);
    if (!index || bytes == nullptr) {
      return std::unexpected(sqlite_error(SqliteFailure::misuse("Invalid parameter name: " + p.name)));
    }
    if (auto b = stmt->bind_blob(*index, *bytes); !b) return std::unexpected(sqlite_error(b.error()));
  }
  s.stmt.emplace(std::move(*stmt));
  return {};
}

Result<void> read_cursor_row(Statement& stmt, const CursorState& s, store_backend::IndexCursorRow& row) {
  auto doc = stmt.column_blob_view(0);
  if (!doc) return std::unexpected(sqlite_error(doc.error()));
  // The column view is only good until the statement moves on, so the bytes are copied into the
  // row.
  row.doc_id.assign(doc->begin(), doc->end());
  // read_key_columns appends, so keys left from an earlier use of the row have to go first.
  row.keys.clear();
  auto keys = read_key_columns(stmt, s.key_count, row.keys);
  if (!keys) return keys;
  row.value.clear();
  if (s.joined) {
    const int col = static_cast<int>(s.key_count + 1);
    // A document row without a value reads as an empty one, which no document decodes from.
    if (stmt.column_type(col) == SQLITE_BLOB) {
      auto v = stmt.column_blob_view(col);
      if (!v) return std::unexpected(sqlite_error(v.error()));
      row.value.assign(v->begin(), v->end());
    }
  }
  return {};
}

// Up to `max` rows, each handed to `each(stmt)`, which answers whether more are wanted (or the
// failure that ends the read); with the connection held by the caller of this function.
template <class Each>
Result<bool> step_rows(CursorState& s, Connection& conn, std::size_t max, Each&& each) {
  // True means that there may be more rows, false that they are finished. With three rows and a
  // maximum of 2, the first call hands over two and answers true, the second hands over one and
  // answers false. With exactly two rows the first call still answers true, and the second finds
  // nothing. A cursor whose transaction has ended gives an error even if it had been read to its
  // end.
  if (s.ended) return std::unexpected(BackendError::other(std::string(kCursorEnded)));
  if (s.done) return false;
  // Lets go of the statement at once instead of holding it until the cursor or the transaction
  // goes away.
  auto finish = [&s] {
    s.done = true;
    s.stmt.reset();
  };
  if (!s.stmt) {
    if (auto opened = open_statement(s, conn); !opened) {
      finish();
      return std::unexpected(std::move(opened.error()));
    }
  }
  for (std::size_t n = 0; n < max; ++n) {
    auto more = s.stmt->step();
    if (!more) {
      auto error = sqlite_error(more.error());
      finish();
      return std::unexpected(std::move(error));
    }
    if (!*more) {
      finish();
      return false;
    }
    auto wanted = each(*s.stmt);
    if (!wanted) {
      finish();
      ZLOG_ERROR(kTarget, fmt::format("Error while reading index cursor: {}", wanted.error().message()));
      return std::unexpected(std::move(wanted.error()));
    }
    // The row that was just handed over counts as read; the next call continues with the one after
    // it.
    if (!*wanted) break;
  }
  return true;
}

// Appends to the output. A row is added only when it has been read completely, and the rows before
// a failing one stay in the output.
Result<bool> step_cursor(CursorState& s, Connection& conn, std::vector<store_backend::IndexCursorRow>& out,
                         std::size_t max) {
  return step_rows(s, conn, max, [&](Statement& stmt) -> Result<bool> {
    store_backend::IndexCursorRow row;
    if (auto read = read_cursor_row(stmt, s, row); !read) return std::unexpected(std::move(read.error()));
    out.push_back(std::move(row));
    return true;
  });
}

// The joined rows as views of the statement's columns; the keys are not read.
Result<bool> visit_cursor(CursorState& s, Connection& conn, const store_backend::IndexCursor::VisitJoined& visit,
                          std::size_t max) {
  // This column exists only in a joined query, which try_visit checks before coming here.
  const int col = static_cast<int>(s.key_count + 1);
  return step_rows(s, conn, max, [&](Statement& stmt) -> Result<bool> {
    // The id and value passed to the visitor point into the statement's current row. The visitor
    // has to copy what it wants to keep, because the next step or the reset of the statement
    // invalidates them.
    auto doc = stmt.column_blob_view(0);
    if (!doc) return std::unexpected(sqlite_error(doc.error()));
    store_backend::ByteView value;
    // A document row without a value reads as an empty one, which no document decodes from.
    if (stmt.column_type(col) == SQLITE_BLOB) {
      auto v = stmt.column_blob_view(col);
      if (!v) return std::unexpected(sqlite_error(v.error()));
      value = *v;
    }
    return visit(*doc, value);
  });
}

// Steps the statement directly when the connection can be used from here, and otherwise sends the
// step to the worker. Both ways work on the same CursorState, so a read may switch between them
// from one call to the next without losing its place.
class SqliteIndexCursor final : public store_backend::IndexCursor {
 public:
  SqliteIndexCursor(std::shared_ptr<TxnLane> lane, std::weak_ptr<Transaction* const> txn,
                    std::shared_ptr<CursorState> state)
      : state_(state), held_(std::move(lane), std::move(txn), std::move(state), std::string(kCursorEnded)) {}

  // An empty optional means that the step cannot run here at the moment. No row has been consumed
  // then, and fill passes the same request to the worker.
  std::optional<Result<bool>> try_fill(std::vector<store_backend::IndexCursorRow>& out, std::size_t max) override {
    return held_.here<bool>([&](Connection& conn) { return step_cursor(*state_, conn, out, max); });
  }

  std::optional<Result<bool>> try_visit(const VisitJoined& visit, std::size_t max) override {
    // Without a join there is no value column to show, so the caller gets the same empty answer as
    // when the step cannot run here.
    if (!state_->joined) return std::nullopt;
    return held_.here<bool>([&](Connection& conn) { return visit_cursor(*state_, conn, visit, max); });
  }

  runtime::Task<Result<bool>> fill(std::vector<store_backend::IndexCursorRow>& out, std::size_t max) override {
    if (auto here = try_fill(out, max)) co_return std::move(*here);
    // The connection is the worker's for now (a stream of this transaction is open): the step
    // goes there, between the stream's batches.
    using Answer = std::pair<Result<bool>, std::vector<store_backend::IndexCursorRow>>;
    // The closure shares ownership of the state and collects rows in a vector of its own, so the
    // worker touches neither this cursor nor the caller's output vector.
    auto sent = held_.to_worker<Answer>([state = state_, max](Connection& conn) {
      std::vector<store_backend::IndexCursorRow> rows;
      auto more = step_cursor(*state, conn, rows, max);
      return Answer(std::move(more), std::move(rows));
    });
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    auto rx = std::move(*sent);
    auto answer = co_await rx.recv();
    // A closed channel without an answer means that the step was dropped, which is reported as a
    // cursor whose transaction has ended.
    if (!answer) co_return std::unexpected(held_.ended());
    // Rows are handed over before the result is looked at, so those read before a failure reach
    // the caller just as they do through try_fill.
    for (auto& row : answer->second) out.push_back(std::move(row));
    co_return std::move(answer->first);
  }

 private:
  // Has to be declared before held_: members are initialized in declaration order, and the
  // constructor copies the shared pointer here before moving it into held_. The other way round,
  // this pointer would be null.
  std::shared_ptr<CursorState> state_;
  HeldCursor held_;
};

}  // namespace

// Only builds the text and the state; no SQL runs until the first step, so a bad query shows up
// there.
Result<store_backend::IndexCursorPtr> index_cursor(Transaction& txn, std::string_view collection,
                                                   std::string_view index, std::size_t key_count,
                                                   const IndexKeySpan& span, IndexScanDirection direction,
                                                   const store_backend::Table* documents) {
  // Without a lane there is nothing for the statement to be held by, and the caller gets a send
  // error instead of a cursor.
  const auto& lane = txn.worker().lane();
  if (!lane) return std::unexpected(BackendError::send_error());
  const CompositeIndexTable table(collection, index, key_count);
  auto state = std::make_shared<CursorState>();
  auto [sql, params] = table.cursor_sql(span, direction, documents);
  state->sql = std::move(sql);
  state->params = std::move(params);
  state->key_count = key_count;
  state->joined = documents != nullptr;
  // The cursor gets only a weak handle to the transaction, so an open cursor does not keep the
  // transaction alive.
  return std::make_unique<SqliteIndexCursor>(lane, txn.weak_self(), std::move(state));
}

}  // namespace index_ops

}  // namespace zelto::backend_sqlite3

// ------------------------------------------------------------------ Transaction overrides

namespace zelto::backend_sqlite3 {

// This and the methods below are plain forwarders, not coroutines: those that return a task hand
// back the one made by index_ops. That task refers to this transaction and to the caller's names,
// spans and key bounds, so all of them have to stay valid until it has been awaited.
runtime::Task<Result<void>> Transaction::ensure_index(std::string_view collection, std::string_view index,
                                                      std::size_t key_count) {
  return index_ops::ensure_index(*this, collection, index, key_count);
}
runtime::Task<Result<void>> Transaction::drop_index(std::string_view collection, std::string_view index) {
  return index_ops::drop_index(*this, collection, index);
}
runtime::Task<Result<void>> Transaction::upsert_posting(std::string_view collection, std::string_view index,
                                                        ByteView doc_id, std::span<const IndexKeyValue> keys) {
  return index_ops::upsert_posting(*this, collection, index, doc_id, keys);
}
runtime::Task<Result<void>> Transaction::delete_posting(std::string_view collection, std::string_view index,
                                                        ByteView doc_id) {
  return index_ops::delete_posting(*this, collection, index, doc_id);
}
runtime::Task<Result<void>> Transaction::upsert_postings_batch(std::string_view collection, std::string_view index,
                                                               std::span<const IndexPostingBatchEntry> entries) {
  return index_ops::upsert_postings_batch(*this, collection, index, entries);
}
runtime::Task<Result<void>> Transaction::delete_postings_batch(std::string_view collection,
                                                               std::span<const std::string> indexes,
                                                               std::span<const Bytes> doc_ids) {
  return index_ops::delete_postings_batch(*this, collection, indexes, doc_ids);
}
runtime::Task<Result<IndexScanStream>> Transaction::index_scan(std::string_view collection, std::string_view index,
                                                               std::size_t key_count, const IndexKeySpan& span,
                                                               IndexScanDirection direction) {
  return index_ops::index_scan(*this, collection, index, key_count, span, direction);
}
Result<store_backend::IndexCursorPtr> Transaction::index_cursor(std::string_view collection, std::string_view index,
                                                                std::size_t key_count, const IndexKeySpan& span,
                                                                IndexScanDirection direction,
                                                                const store_backend::Table* documents) {
  return index_ops::index_cursor(*this, collection, index, key_count, span, direction, documents);
}

}  // namespace zelto::backend_sqlite3
