/*
 * Checks how index posting tables behave, from the text of their statements up to whole
 * transactions on a real database file. The first two tests need no database: they compare
 * statement texts and count bound parameters. The others share a fixture that opens a backend in a
 * temporary directory, writes postings through a write transaction, commits, and reads them back
 * through a second transaction's scan or cursor. Several of them also ask the sqlite3 command line
 * tool about the same file, so the stored form is judged by something other than the code that
 * wrote it. The tool sees committed data, so a commit or a dropped transaction comes before such a
 * question.
 */
#include "backend_sqlite3/schema/index_tables.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backend_sqlite3/opening/builder.h"
#include "backend_sqlite3/opening/builder_test_support.h"
#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/txn/table_handle_test_support.h"
#include "backend_sqlite3/txn/transaction.h"
#include "test_support/hex.h"
#include "types/ids/document_id.h"

namespace zelto::backend_sqlite3 {
namespace {

using runtime::Task;
using store_backend::IndexBound;
using types::Value;

// Counting colons is enough because table names are hexadecimal and values are bound, so a colon
// in these texts can only begin a parameter name.
std::size_t count_params(const std::string& sql) { return static_cast<std::size_t>(std::count(sql.begin(), sql.end(), ':')); }

// The texts are compared character by character, blanks included, so a harmless-looking change of
// spacing in the builders fails here.
TEST(CompositeIndexTable, Texts) {
  // Two hex digits per byte: "cars" is 63 61 72 73 and the underscore of "by_make" becomes 5f, so
  // the one underscore between the two hex parts cannot be mistaken for part of a name.
  EXPECT_EQ(CompositeIndexTable::table_name("cars", "by_make"), "___idx_coll_63617273_62795f6d616b65");
  // Names with characters SQL would mind never reach the text as they are.
  EXPECT_EQ(CompositeIndexTable::table_name("a'; DROP", "\""), "___idx_coll_61273b2044524f50_22");

  const CompositeIndexTable t("c", "i", 2);
  const std::string T = t.name();
  EXPECT_EQ(T, "___idx_coll_63_69");
  EXPECT_EQ(t.create_sql(),
            "CREATE TABLE IF NOT EXISTS " + T + " (doc_id BLOB NOT NULL PRIMARY KEY, key0 BLOB NOT NULL, key1 BLOB NOT NULL) WITHOUT ROWID");
  // doc_id closes the index columns so that entries with equal keys still have a fixed order, the
  // one the scans ask for in their ORDER BY.
  EXPECT_EQ(t.create_index_sql(), "CREATE INDEX IF NOT EXISTS idx_" + T + " ON " + T + " (key0, key1, doc_id)");
  EXPECT_EQ(t.upsert_sql(), "INSERT OR REPLACE INTO " + T + " (doc_id, key0, key1) VALUES (:doc_id, :key0, :key1)");
  // In the batched text a key parameter carries the field first and the row second: :key1_0 is the
  // second key of the first row.
  EXPECT_EQ(t.upsert_sql_multi(2), "INSERT OR REPLACE INTO " + T +
                                       " (doc_id, key0, key1) VALUES (:doc_id0,:key0_0,:key1_0),(:doc_id1,:key0_1,:key1_1)");
  EXPECT_EQ(t.delete_sql(), "DELETE FROM " + T + " WHERE doc_id = :doc_id");
  EXPECT_EQ(t.delete_sql_in(3), "DELETE FROM " + T + " WHERE doc_id IN (:doc_id0,:doc_id1,:doc_id2)");
  EXPECT_EQ(t.drop_sql(), "DROP TABLE IF EXISTS " + T);
  // With no key fields the index still has a column to stand on, the document id.
  EXPECT_EQ(CompositeIndexTable("c", "i", 0).create_index_sql(), "CREATE INDEX IF NOT EXISTS idx_" + T + " ON " + T + " (doc_id)");

  struct ScanCase {
    store_backend::IndexKeySpan span;
    IndexScanDirection dir;
    std::string where;
    std::vector<std::string> params;
  };
  // An empty span gives no WHERE, which leaves two blanks before ORDER BY in the expected text. In
  // the third case the first field is unbounded on both sides and adds no condition; the
  // parameters of the second are still called :low1 and :high1, since the number is the field's
  // position and not a running count.
  const ScanCase cases[] = {
      {{}, IndexScanDirection::Ascending, "", {}},
      {{{{IndexBound::included(Value(5)), IndexBound::excluded(Value(9))}}},
       IndexScanDirection::Ascending,
       "WHERE key0 >= :low0 AND key0 < :high0",
       {":low0", ":high0"}},
      {{{{IndexBound::unbounded(), IndexBound::unbounded()},
         {IndexBound::excluded(Value("a")), IndexBound::included(Value("b"))}}},
       IndexScanDirection::Descending,
       "WHERE key1 > :low1 AND key1 <= :high1",
       {":low1", ":high1"}},
  };
  for (const auto& c : cases) {
    auto [sql, params] = t.scan_sql(c.span, c.dir);
    // The direction is repeated on each ORDER BY column. A mixed order could not be read by
    // walking the (key0, key1, doc_id) index straight forwards or backwards.
    const std::string dir = c.dir == IndexScanDirection::Ascending ? " ASC" : " DESC";
    EXPECT_EQ(sql, "SELECT doc_id, key0, key1 FROM " + T + " " + c.where + " ORDER BY key0" + dir + ", key1" + dir +
                       ", doc_id" + dir);
    ASSERT_EQ(params.size(), c.params.size());
    for (std::size_t i = 0; i < params.size(); ++i) EXPECT_EQ(params[i].name, c.params[i]);
  }
  // A bound on one side gives one parameter, and what is bound is the encoded value, not the plain
  // 5: the comparison in SQL is between BLOBs.
  auto [sql1, p1] = t.scan_sql({{{IndexBound::included(Value(5)), IndexBound::unbounded()}}}, IndexScanDirection::Ascending);
  ASSERT_EQ(p1.size(), 1u);
  EXPECT_EQ(std::get<Bytes>(p1[0].value), EncodedIndexValue::to_vec(Value(5)));
}

// The engine binds at most 999 parameters per statement: batches are split to fit.
TEST(CompositeIndexTable, BatchStatementsStayWithinTheParameterLimit) {
  // A row takes one parameter for the id and one per key: 999 / 2 = 499 and 999 / 3 = 333. For
  // 5000 keys the division gives 0, which is raised to 1 so that splitting a batch still moves
  // forward.
  EXPECT_EQ(index_upsert_rows_per_statement(1), 499u);
  EXPECT_EQ(index_upsert_rows_per_statement(2), 333u);
  EXPECT_EQ(index_upsert_rows_per_statement(5000), 1u);

  std::vector<IndexPostingBatchEntry> postings(5000);
  for (std::size_t i = 0; i < postings.size(); ++i) {
    // The low and high byte of i make 5000 distinct ids, as i stays below 65536.
    postings[i].doc_id = Bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
    postings[i].keys = {Value(i), Value("x")};
  }
  auto ups = upsert_postings_statements("c", "i", postings);
  ASSERT_EQ(ups.size(), 16u);  // 15 x 333 + 5
  std::size_t rows = 0;
  for (const auto& [sql, params] : ups) {
    EXPECT_LE(params.size(), kMaxBoundParameters);
    EXPECT_EQ(count_params(sql), params.size());
    // Three parameters make a row here, the id and two keys, so the sum shows that no posting is
    // lost or doubled where the batch is cut.
    rows += params.size() / 3;
  }
  EXPECT_EQ(rows, 5000u);
  EXPECT_TRUE(upsert_postings_statements("c", "i", {}).empty());

  // The ids are all the same on purpose: equal ids are not folded together, so the split depends
  // on the length of the list alone.
  std::vector<Bytes> ids(9000, Bytes{1});
  const std::vector<std::string> indexes = {"a", "b"};
  auto dels = delete_postings_statements("c", indexes, ids);
  ASSERT_EQ(dels.size(), 20u);  // per index 9 x 999 + 9
  // Statements come grouped by index: 0 to 9 belong to "a", the last of them with the 9 left over
  // from 9 x 999 = 8991, and number 10 is the first for "b".
  EXPECT_EQ(dels[9].second.size(), 9u);
  EXPECT_NE(dels[10].first.find(CompositeIndexTable::table_name("c", "b")), std::string::npos);
  for (const auto& [sql, params] : dels) EXPECT_LE(params.size(), kMaxBoundParameters);
  EXPECT_TRUE(delete_postings_statements("c", {}, ids).empty());
  EXPECT_TRUE(delete_postings_statements("c", indexes, {}).empty());
}

using test_support::hex;

// Gives the id in its stored bytes, the form postings are written with. Scans hand the id back
// decoded, which is why the tests compare doc("f") with Value("f").
Bytes doc(std::string_view name) {
  auto id = types::DocumentId::from_trusted_str(name);
  return Bytes(id.bytes().begin(), id.bytes().end());
}

// Each test gets a database of its own in a fresh directory. Coroutines of the backend are driven
// to their end by run(), so the test bodies read as plain sequential code.
class IndexTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = inst_.run(Backend::builder(tmp_ / "db", inst_.registry()).build());
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    backend_ = std::move(*opened);
  }
  void TearDown() override { backend_.reset(); }

  template <class T>
  T run(Task<T> t) {
    return inst_.run(std::move(t));
  }
  // Returns null after a recorded failure, as a function with a return value cannot use the ASSERT
  // macros. The caller owns the transaction; letting it go without a commit drops its writes.
  std::unique_ptr<Transaction> begin(bool write) {
    auto t = run(backend_->begin(write, true));
    EXPECT_TRUE(t.has_value()) << t.error().debug();
    return t ? std::move(*t) : nullptr;
  }
  // Runs the script in a separate process on the live database file. It has its own connection, so
  // writes a test's transaction has not committed do not show in the output.
  std::string cli(const std::string& script) {
    return testing::run_cli("sqlite3", tmp_ / "db" / "db.sql", script).output;
  }

  // Holds the rows that came before an error as well as the error itself, so a test can check
  // both. An error from opening the scan and one from within the stream land in the same field.
  struct Scanned {
    std::vector<store_backend::IndexScanItem> items;
    std::optional<store_backend::BackendError> error;
  };
  Scanned scan(Transaction& txn, std::size_t key_count, store_backend::IndexKeySpan span,
               IndexScanDirection dir = IndexScanDirection::Ascending, std::string index = "by_make") {
    // The lambda captures nothing and takes what it needs as parameters, because parameters are
    // kept in the coroutine's frame while captures would stay in the lambda object. Only txn is a
    // reference, and the caller holds it until run() returns.
    return run([](Transaction& txn, std::size_t key_count, store_backend::IndexKeySpan span, IndexScanDirection dir,
                  std::string index) -> Task<Scanned> {
      Scanned out;
      auto stream = co_await txn.index_scan("cars", index, key_count, span, dir);
      if (!stream) {
        out.error = stream.error();
        co_return out;
      }
      // An empty item is the end of the stream; an item that is there may still be an error, hence
      // the second test inside the loop.
      while (auto item = co_await stream->next()) {
        if (!*item) {
          out.error = item->error();
          EXPECT_FALSE(co_await stream->next());  // the error is the last item
          break;
        }
        out.items.push_back(std::move(**item));
      }
      co_return out;
    }(txn, key_count, std::move(span), dir, std::move(index)));
  }

  // Members are destroyed in reverse order, so the backend goes before the directory its files are
  // in and the instance it was built with. TearDown lets it go earlier still.
  testing::Instance inst_;
  testing::TempDir tmp_;
  std::shared_ptr<Backend> backend_;
};

// Covers one value or more of each kind in a single index, so that the order between kinds is
// checked along with the order within them.
TEST_F(IndexTablesTest, PostingsAreScannedInCollationOrder) {
  const std::string T = CompositeIndexTable::table_name("cars", "by_make");
  {
    auto w = begin(true);
    ASSERT_TRUE(run(w->ensure_index("cars", "by_make", 1)));
    ASSERT_TRUE(run(w->ensure_index("cars", "by_make", 1)));  // twice: still one table
    // No posting has been written yet: making the table already counts as a write.
    EXPECT_TRUE(w->wrote());
    // The ids are one letter each and out of order. f, s and u hold 5 as a float, a signed and an
    // unsigned number, which share one encoding, so their order comes from the id.
    std::vector<IndexPostingBatchEntry> postings = {
        {doc("f"), {Value(5.0)}},      {doc("s"), {Value::i64(5)}}, {doc("u"), {Value::u64(5)}},
        {doc("n"), {Value()}},         {doc("m"), {IndexKeyValue::missing()}},
        {doc("a"), {Value("a")}},      {doc("b"), {Value(std::string("a\0", 2))}},
        {doc("t"), {Value(true)}},     {doc("x"), {Value(Value::Array{})}},
        {doc("o"), {Value(Value::Object{{"", Value(1)}})}},
        {doc("q"), {Value(4.5)}},
    };
    ASSERT_TRUE(run(w->upsert_postings_batch("cars", "by_make", postings)));
    // One row per document: a later posting replaces the earlier one.
    const std::vector<IndexKeyValue> nine = {Value(9)};
    // q moves from 4.5, ahead of the fives, to 9, behind them. Were the old row still there, the
    // count below would be 12.
    ASSERT_TRUE(run(w->upsert_posting("cars", "by_make", doc("q"), nine)));
    ASSERT_TRUE(run(w->commit()));
  }
  // The filter on sql leaves out indexes SQLite makes by itself for a constraint, whose sql is
  // null. The table sorts first because "_" comes before "i".
  EXPECT_EQ(cli("SELECT type, name FROM sqlite_master WHERE name LIKE '%idx_coll%' AND sql IS NOT NULL ORDER BY name;"),
            "table|" + T + "\nindex|idx_" + T);
  EXPECT_EQ(cli("SELECT count(*) FROM " + T + ";"), "11");

  auto r = begin(false);
  auto all = scan(*r, 1, {});
  ASSERT_FALSE(all.error) << all.error->debug();
  std::vector<Value> ids;
  for (const auto& it : all.items) ids.push_back(it.doc_id);
  // The kinds follow one another as boolean, numbers, strings, array, object, null and missing.
  // "a" stands before "a" with a zero byte after it, so the zero is compared as content and does
  // not end the string.
  const std::vector<Value> want = {Value("t"), Value("f"), Value("s"), Value("u"), Value("q"), Value("a"),
                                   Value("b"), Value("x"), Value("o"), Value("n"), Value("m")};
  EXPECT_EQ(ids, want);
  // Null and missing are told apart after the round trip, although both sort at the end.
  EXPECT_TRUE(all.items.back().keys[0].is_missing());
  EXPECT_EQ(all.items[6].keys[0], IndexKeyValue(Value(std::string("a\0", 2))));
  EXPECT_EQ(all.items[8].keys[0], IndexKeyValue(Value(Value::Object{{"", Value(1)}})));

  // An inclusive lower bound of 5 finds the float, the signed and the unsigned 5, all read back
  // as the unsigned 5; descending scans give equal keys in descending document id order.
  auto fives = scan(*r, 1, {{{IndexBound::included(Value(5)), IndexBound::included(Value::i64(5))}}},
                    IndexScanDirection::Descending);
  ASSERT_FALSE(fives.error);
  ASSERT_EQ(fives.items.size(), 3u);
  EXPECT_EQ(fives.items[0].doc_id, Value("u"));
  EXPECT_EQ(fives.items[2].doc_id, Value("f"));
  for (const auto& it : fives.items) EXPECT_EQ(it.keys[0], IndexKeyValue(Value::u64(5)));

  // Excluding the two-byte string drops b itself and leaves x, o, n and m, so the lower bound
  // reaches past strings into the kinds behind them.
  auto after_strings = scan(*r, 1, {{{IndexBound::excluded(Value(std::string("a\0", 2))), IndexBound::unbounded()}}});
  ASSERT_EQ(after_strings.items.size(), 4u);
  EXPECT_EQ(after_strings.items[0].doc_id, Value("x"));
}

// 1200 postings with two keys need four statements (3 x 333 + 201) and 1100 ids need two per index
// (999 + 101), so both batch paths cross a statement boundary.
TEST_F(IndexTablesTest, DeletesAndDrops) {
  const std::string T = CompositeIndexTable::table_name("cars", "by_make");
  auto w = begin(true);
  ASSERT_TRUE(run(w->ensure_index("cars", "by_make", 2)));
  ASSERT_TRUE(run(w->ensure_index("cars", "other", 2)));
  std::vector<IndexPostingBatchEntry> postings;
  std::vector<Bytes> ids;
  for (int i = 0; i < 1200; ++i) {
    ids.push_back(doc("d" + std::to_string(i)));
    postings.push_back({ids.back(), {Value(i % 7), Value(i)}});
  }
  ASSERT_TRUE(run(w->upsert_postings_batch("cars", "by_make", postings)));
  ASSERT_TRUE(run(w->upsert_postings_batch("cars", "other", postings)));
  ASSERT_TRUE(run(w->delete_posting("cars", "by_make", ids[0])));
  const std::vector<std::string> both = {"by_make", "other"};
  // Removes d1 to d1100 from both indexes. d0 went from by_make one line earlier, which leaves
  // d1101 to d1199 there, the 99 rows counted after the commit.
  ASSERT_TRUE(run(w->delete_postings_batch("cars", both, std::span(ids).subspan(1, 1100))));
  // The span bounds the first of two keys and says nothing of the second, which then stays open.
  // The scan runs in the write transaction itself and so sees its uncommitted deletes.
  auto left = scan(*w, 2, {{{IndexBound::included(Value(0)), IndexBound::included(Value(0))}}});
  ASSERT_FALSE(left.error);
  for (const auto& it : left.items) EXPECT_EQ(it.keys[0], IndexKeyValue(Value(0)));
  // From 1106 = 7 x 158 to 1197 = 7 x 171 there are 14 multiples of 7.
  EXPECT_EQ(left.items.size(), 14u);  // of d1101..d1199, those with i % 7 == 0
  ASSERT_TRUE(run(w->drop_index("cars", "other")));
  // Dropping an index that is already gone succeeds, as the drop says IF EXISTS.
  ASSERT_TRUE(run(w->drop_index("cars", "other")));
  ASSERT_TRUE(run(w->commit()));
  EXPECT_EQ(cli("SELECT count(*) FROM " + T + ";"), "99");
  // The pattern also matches the secondary index, whose name is idx_ plus the table's: it has to
  // go along with the table.
  EXPECT_EQ(cli("SELECT count(*) FROM sqlite_master WHERE name LIKE '%" + CompositeIndexTable::table_name("cars", "other") + "%';"), "0");

  // A scan of a dropped index fails as the stream's only item.
  auto r = begin(false);
  // The error comes out the same whether opening the scan fails or collect() meets it in the
  // stream.
  auto gone = run([](Transaction& txn) -> Task<Result<std::vector<store_backend::IndexScanItem>>> {
    auto s = co_await txn.index_scan("cars", "other", 2, {}, IndexScanDirection::Ascending);
    if (!s) co_return std::unexpected(s.error());
    co_return co_await s->collect();
  }(*r));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), store_backend::BackendErrorKind::Sqlite);
}

// Index tables used to be rowid tables. One made so by an earlier version, next to one made now,
// takes the same writes and gives the same scans; an ensure leaves its form alone.
TEST_F(IndexTablesTest, TablesMadeAsRowidTablesBeforeReadAndWriteTheSame) {
  const std::string old_table = CompositeIndexTable::table_name("cars", "old");
  const std::string new_table = CompositeIndexTable::table_name("cars", "by_make");
  // The tool makes the table and its index under the very names ensure_index uses. With another
  // index name, IF NOT EXISTS would not find it and a second index would be added.
  cli("CREATE TABLE " + old_table + " (doc_id BLOB NOT NULL PRIMARY KEY, key0 BLOB NOT NULL, key1 BLOB NOT NULL);"
      "CREATE INDEX idx_" + old_table + " ON " + old_table + " (key0, key1, doc_id);");
  std::vector<IndexPostingBatchEntry> postings;
  std::vector<Bytes> ids;
  for (int i = 0; i < 700; ++i) {
    ids.push_back(doc("d" + std::to_string(i)));
    postings.push_back({ids.back(), {Value(i % 9), Value("v" + std::to_string(i % 5))}});
  }
  {
    auto w = begin(true);
    // d1 moves from (1, "v1") to (3, missing). It thereby enters the second span below, and the
    // third one too: its key1 has no upper bound and missing sorts after strings.
    const std::vector<IndexKeyValue> moved = {Value(3), IndexKeyValue::missing()};
    for (const char* index : {"old", "by_make"}) {
      ASSERT_TRUE(run(w->ensure_index("cars", index, 2)));
      ASSERT_TRUE(run(w->upsert_postings_batch("cars", index, postings)));
      ASSERT_TRUE(run(w->upsert_posting("cars", index, ids[1], moved)));
      ASSERT_TRUE(run(w->delete_posting("cars", index, ids[2])));
      const std::vector<std::string> one = {index};
      // Takes d10 to d49. With d2 deleted singly, 700 - 1 - 40 = 659 rows stay in either table.
      ASSERT_TRUE(run(w->delete_postings_batch("cars", one, std::span(ids).subspan(10, 40))));
    }
    ASSERT_TRUE(run(w->commit()));
  }
  // The new table comes first since the hex of "by_make" begins with 62 and that of "old" with 6f.
  EXPECT_EQ(cli("SELECT name, instr(sql, 'WITHOUT ROWID') > 0 FROM sqlite_master WHERE type = 'table' AND name IN ('" +
                old_table + "', '" + new_table + "') ORDER BY name;"),
            new_table + "|1\n" + old_table + "|0");
  EXPECT_EQ(cli("SELECT count(*) FROM " + old_table + " UNION ALL SELECT count(*) FROM " + new_table + ";"), "659\n659");

  auto r = begin(false);
  const store_backend::IndexKeySpan spans[] = {
      {},
      {{{IndexBound::included(Value(3)), IndexBound::included(Value(3))}}},
      {{{IndexBound::excluded(Value(2)), IndexBound::excluded(Value(6))},
        {IndexBound::included(Value("v1")), IndexBound::unbounded()}}},
  };
  for (const auto& span : spans) {
    for (auto dir : {IndexScanDirection::Ascending, IndexScanDirection::Descending}) {
      auto was = scan(*r, 2, span, dir, "old");
      auto now = scan(*r, 2, span, dir, "by_make");
      ASSERT_FALSE(was.error) << was.error->debug();
      ASSERT_FALSE(now.error) << now.error->debug();
      // Two empty scans would agree without showing anything.
      ASSERT_FALSE(now.items.empty());
      ASSERT_EQ(was.items.size(), now.items.size());
      for (std::size_t i = 0; i < now.items.size(); ++i) {
        EXPECT_EQ(was.items[i].doc_id, now.items[i].doc_id);
        EXPECT_EQ(was.items[i].keys, now.items[i].keys);
      }
    }
  }
}

// A stored key that does not read back ends the scan with an error item after the rows before
// it; the process goes on.
TEST_F(IndexTablesTest, UnreadableStoredKeyIsTheLastItem) {
  const std::string T = CompositeIndexTable::table_name("cars", "by_make");
  {
    auto w = begin(true);
    ASSERT_TRUE(run(w->ensure_index("cars", "by_make", 1)));
    std::vector<IndexPostingBatchEntry> postings;
    for (int i = 0; i < 100; ++i) postings.push_back({doc("d" + std::to_string(i)), {Value(i)}});
    ASSERT_TRUE(run(w->upsert_postings_batch("cars", "by_make", postings)));
    ASSERT_TRUE(run(w->commit()));
  }
  // After every number: a string marker without its terminator.
  cli("INSERT INTO " + T + " VALUES (X'" + hex(doc("zz")) + "', X'4061');");
  // Begun after the tool's insert, so that the row is part of what this transaction reads.
  auto r = begin(false);
  auto got = scan(*r, 1, {});
  // The unreadable key sorts behind the numbers, so the 100 good rows are delivered before the
  // scan meets it.
  EXPECT_EQ(got.items.size(), 100u);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message(), "EncodedIndexValue::from_vec: unterminated String");

  // A document id that is not one is reported the same way.
  cli("DELETE FROM " + T + " WHERE key0 = X'4061'; INSERT INTO " + T + " VALUES (X'00', X'70');");
  // A new transaction is needed here: r began before the tool replaced the row.
  auto r2 = begin(false);
  auto bad_id = scan(*r2, 1, {});
  EXPECT_EQ(bad_id.items.size(), 100u);
  ASSERT_TRUE(bad_id.error);
}

// The cursor's one statement answers what the sqlite3 tool answers for the same join on a copy
// of the file: each entry of the span with its document row, tombstones and missing rows left
// out, in index order. While a stream of the transaction holds the connection on the worker, a
// step cannot run on the caller's thread and goes to the worker; it reads the same rows.
TEST_F(IndexTablesTest, CursorJoinAgreesWithTheSqliteTool) {
  const std::string T = CompositeIndexTable::table_name("cars", "by_make");
  {
    auto w = begin(true);
    ASSERT_TRUE(run(w->ensure_index("cars", "by_make", 1)));
    auto docs = run(w->create_collection_table("coll_cars"));
    ASSERT_TRUE(docs) << docs.error().debug();
    auto bulk = run(w->create_table("bulk", false));
    ASSERT_TRUE(bulk) << bulk.error().debug();
    std::vector<IndexPostingBatchEntry> postings;
    for (int i = 0; i < 400; ++i) {
      // Adding 1000 keeps the ids at one width, so their byte order is their numeric order. With
      // 30 different keys for 400 documents, many entries tie and the id decides.
      postings.push_back({doc("d" + std::to_string(1000 + i)), {Value(i % 30)}});
      // These postings point at no document, so an inner join has to leave them out.
      if (i % 11 == 4) continue;  // no document row
      const std::string value = "doc " + std::to_string(i);
      // Every sixth document is written as a tombstone; its row exists, and it is the condition on
      // the tombstone column that keeps it from the result.
      ASSERT_TRUE(run(w->put(*docs, postings.back().doc_id, store_backend::as_bytes(value), i % 6 == 0)));
    }
    ASSERT_TRUE(run(w->upsert_postings_batch("cars", "by_make", postings)));
    std::vector<store_backend::PutEntry> rows;
    // These rows have nothing to do with the index. They feed the long stream that later keeps the
    // connection busy.
    for (int i = 0; i < 3000; ++i) {
      const auto k = store_backend::to_bytes(fmt::format("k{:05}", i));
      rows.push_back({k, k, false});
    }
    for (std::size_t at = 0; at < rows.size(); at += 500) {
      ASSERT_TRUE(run(w->put_batch(*bulk, std::span(rows).subspan(at, 500))));
    }
    ASSERT_TRUE(run(w->commit()));
  }
  const testing::TempDir copy;
  // Committed rows may still lie in the write-ahead log and not in the main file, so the log is
  // copied too where there is one.
  for (const char* name : {"db.sql", "db.sql-wal"}) {
    if (std::filesystem::exists(tmp_ / "db" / name)) std::filesystem::copy_file(tmp_ / "db" / name, copy / name);
  }
  // The tool compares raw BLOBs, so it needs the bounds in their encoded form.
  const auto low = EncodedIndexValue::to_vec(Value(7));
  const auto high = EncodedIndexValue::to_vec(Value(21));
  const std::string oracle =
      testing::run_cli("sqlite3", copy / "db.sql",
                       "SELECT lower(hex(i.doc_id)) || '=' || lower(hex(d.v)) FROM " + T +
                           " i JOIN coll_cars d ON d.k = i.doc_id WHERE d.tombstone = 0 AND i.key0 >= X'" + hex(low) +
                           "' AND i.key0 < X'" + hex(high) + "' ORDER BY i.key0 DESC, i.doc_id DESC;")
          .output;
  ASSERT_FALSE(oracle.empty());

  auto r = begin(false);
  auto docs = run(r->open_table("coll_cars"));
  ASSERT_TRUE(docs && docs->has_value());
  const store_backend::IndexKeySpan span{{{IndexBound::included(Value(7)), IndexBound::excluded(Value(21))}}};
  // Reads a cursor to its end, asking for 50 rows at a time, into the same "id=value" lines the
  // tool prints. The rows of a fill are taken before its flag is looked at, since the last fill
  // may bring rows and say there are no more. The limit of 100 fills ends the loop should a cursor
  // keep promising more.
  auto read_all = [&](store_backend::IndexCursor& cursor) {
    std::string out;
    std::vector<store_backend::IndexCursorRow> got;
    for (int fills = 0; fills < 100; ++fills) {
      got.clear();
      auto more = run(cursor.fill(got, 50));
      EXPECT_TRUE(more.has_value()) << more.error().debug();
      for (const auto& row : got) out += (out.empty() ? "" : "\n") + hex(row.doc_id) + "=" + hex(row.value);
      if (!more || !*more) break;
    }
    return out;
  };
  auto here = r->index_cursor("cars", "by_make", 1, span, IndexScanDirection::Descending, &**docs);
  ASSERT_TRUE(here.has_value());
  EXPECT_EQ(read_all(**here), oracle);

  // A stream of more rows than its channel holds keeps the worker on the connection.
  auto bulk = run(r->open_table("bulk"));
  ASSERT_TRUE(bulk && bulk->has_value());
  auto stream = run(r->get_range(**bulk, store_backend::KeyRange::all(), std::nullopt, std::nullopt));
  ASSERT_TRUE(stream.has_value());
  auto there = r->index_cursor("cars", "by_make", 1, span, IndexScanDirection::Descending, &**docs);
  ASSERT_TRUE(there.has_value());
  std::vector<store_backend::IndexCursorRow> none;
  // With the connection taken, try_fill gives no result instead of waiting and adds no row. The
  // read after it still yields the full answer, so the attempt did not move the cursor.
  EXPECT_FALSE((*there)->try_fill(none, 10).has_value());
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(read_all(**there), oracle);
  // The stream is first read here, after the cursor is done: had it been drained earlier, the
  // connection could have become free and the cursor would not have had to go through the worker.
  auto first = run(stream->next());
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(std::string((*first)->key.begin(), (*first)->key.end()), "k00000");
}

// Many postings in one call, as a CREATE INDEX writes them, go into an empty table by plain INSERT,
// and from a few thousand on the table's own index is made after them. Whichever way they go in,
// the sqlite3 tool reads the same rows, the same index order and the same definitions as after
// the same postings written a statement at a time.
TEST_F(IndexTablesTest, ManyPostingsAtOnceStoreWhatStatementsOneByOneStore) {
  // The three fives encode alike, which gives ties on key0 to be settled by key1 and the id.
  const std::vector<IndexKeyValue> firsts = {
      Value(5.0),  Value::i64(5), Value::u64(5), Value(), IndexKeyValue::missing(), Value("a"),
      Value(std::string("a\0", 2)), Value(true), Value(Value::Array{}),
      Value(Value::Array{Value(1), Value("x")}), Value(Value::Object{{"", Value(1)}}), Value(-2.5)};
  struct Case {
    const char* what;
    std::size_t rows;
    bool ascending;    // document ids in order, each once; else out of order and repeated
    bool held_before;  // the table already holds postings for some of the documents
  };
  // 600 rows take two statements but stay below the size at which the index is made afterwards, so
  // that case fills the table with its index in place.
  const Case cases[] = {
      {"ids in order, index made after", 5000, true, false},
      {"ids out of order and repeated, index made after", 5000, false, false},
      {"ids in order, beside the index", 600, true, false},
      {"into a table that holds postings", 5000, true, true},
  };
  const std::size_t per = index_upsert_rows_per_statement(2);
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    const Case& k = cases[c];
    SCOPED_TRACE(k.what);
    std::vector<IndexPostingBatchEntry> postings;
    std::set<Bytes> ids;
    for (std::size_t j = 0; j < k.rows; ++j) {
      // 7919 shares no factor with 3750, so the first 3750 steps visit each id once in scattered
      // order (0, 419, 838, ...) and the last 1250 repeat ids. Id 0 returns at j = 3750 with other
      // keys, and the later posting has to win.
      const std::size_t id = k.ascending ? j : (j * 7919) % (k.rows * 3 / 4);
      postings.push_back({doc(fmt::format("d{:05}", id)), {firsts[j % firsts.size()], Value::i64(j % 13)}});
      ids.insert(postings.back().doc_id);
    }
    const std::string at_once = fmt::format("at_once_{}", c), by_step = fmt::format("by_step_{}", c);
    {
      auto w = begin(true);
      for (const auto& index : {at_once, by_step}) {
        ASSERT_TRUE(run(w->ensure_index("cars", index, 2)));
        if (k.held_before) {
          std::vector<IndexPostingBatchEntry> held;
          // Every 40th of 5000 documents makes 125 rows, plus one whose id is in no posting: the
          // former must be replaced, the latter must survive. Together they fit one statement.
          for (std::size_t j = 0; j < k.rows; j += 40) held.push_back({postings[j].doc_id, {Value("held"), Value(1)}});
          held.push_back({doc("only held"), {Value("held"), Value(2)}});
          ASSERT_LE(held.size(), per);
          ASSERT_TRUE(run(w->upsert_postings_batch("cars", index, held)));
          ids.insert(held.back().doc_id);
        }
      }
      ASSERT_TRUE(run(w->upsert_postings_batch("cars", at_once, postings)));
      // No call here has more than 333 rows, so each is a single statement; this is the reference
      // the large call is compared with.
      for (std::size_t pos = 0; pos < postings.size(); pos += per) {
        const auto step = std::span(postings).subspan(pos, std::min(per, postings.size() - pos));
        ASSERT_TRUE(run(w->upsert_postings_batch("cars", by_step, step)));
      }
      ASSERT_TRUE(run(w->commit()));
    }
    const std::string A = CompositeIndexTable::table_name("cars", at_once);
    const std::string B = CompositeIndexTable::table_name("cars", by_step);
    // The table's own name is replaced by T so that the two outputs can be equal. INDEXED BY makes
    // SQLite use the secondary index or fail, so the last query reads the index's own entries and
    // not just the table's.
    auto read = [&](const std::string& T) {
      return cli(fmt::format(
          "SELECT type, replace(name, '{0}', 'T'), replace(sql, '{0}', 'T') FROM sqlite_master WHERE tbl_name = '{0}' "
          "ORDER BY type;"
          "SELECT count(*) FROM {0};"
          "SELECT hex(doc_id), hex(key0), hex(key1) FROM {0} ORDER BY doc_id;"
          "SELECT hex(doc_id) FROM {0} INDEXED BY idx_{0} ORDER BY key0, key1, doc_id;",
          T));
    };
    const std::string stored = read(A);
    EXPECT_EQ(stored, read(B));
    // Checks the count against the distinct ids, since two tables that lost the same rows would
    // still be equal.
    EXPECT_NE(stored.find(fmt::format("\n{}\n", ids.size())), std::string::npos);
  }
  // Integrity check also compares index entries with table rows, which matters where the index was
  // built after the fill.
  EXPECT_EQ(cli("PRAGMA integrity_check;"), "ok");
}

// A fill stopped part-way, among its rows or while the table's index is made, fails with the
// interruption, and the transaction it was in leaves neither postings nor table; a fill that is
// let run stores them all.
TEST_F(IndexTablesTest, AFillStoppedPartWayLeavesNothing) {
  const std::string T = CompositeIndexTable::table_name("cars", "by_make");
  std::vector<IndexPostingBatchEntry> postings;
  for (int j = 0; j < 6000; ++j) postings.push_back({doc(fmt::format("d{:05}", j)), {Value(j % 17)}});
  int stopped = 0;
  // The stops fall later and later in the fill. 0 sets none and has to be last, because that round
  // commits and ends the loop.
  for (int calls : {1, 100, 700, 1300, 5000, 0}) {
    SCOPED_TRACE(calls);
    auto w = begin(true);
    ASSERT_TRUE(run(w->ensure_index("cars", "by_make", 1)));
    if (calls > 0) {
      testing::with_connection<bool>(inst_, *w, [calls](Connection& conn) {
        // Stops one statement, once.
        conn.set_progress_handler(100, [](void* p) { return --*static_cast<int*>(p) == 0 ? 1 : 0; },
                                  std::make_shared<int>(calls));
        return true;
      });
    }
    auto filled = run(w->upsert_postings_batch("cars", "by_make", postings));
    if (filled && calls > 0) continue;  // the fill ended before the stop
    if (filled) {
      ASSERT_TRUE(run(w->commit()));
      break;
    }
    ++stopped;
    ASSERT_TRUE(filled.error().sqlite_error());
    EXPECT_EQ(filled.error().sqlite_error()->primary_code(), SQLITE_INTERRUPT);
    // Ends the transaction without a commit before the tool looks. ensure_index ran in the same
    // transaction, so the table must vanish with its rows.
    w.reset();
    EXPECT_EQ(cli("SELECT count(*) FROM sqlite_master WHERE tbl_name = '" + T + "';"), "0");
  }
  // Up to one of the five stops may come too late to hit the fill; with fewer hits the test would
  // show little.
  EXPECT_GE(stopped, 4);
  // Counts once through the table and once through its index, so an index left incomplete would
  // show as a different number.
  EXPECT_EQ(cli("SELECT count(*) FROM " + T + "; SELECT count(*) FROM " + T + " INDEXED BY idx_" + T +
                "; PRAGMA integrity_check;"),
            "6000\n6000\nok");
}

}  // namespace
}  // namespace zelto::backend_sqlite3
