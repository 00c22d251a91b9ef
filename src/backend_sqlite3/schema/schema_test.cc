/*
 * Exercises the schema helpers against real database files in a temporary directory, and the
 * table-name rule and the handle cache in memory. The fixture opens one connection but creates no
 * tables, so a test that uses the counter calls init_default_tables first. Stored bytes are then
 * checked with the sqlite3 command-line tool or replaced with raw SQL, which pins the file format
 * independently of the helpers that write and read it.
 */
#include "backend_sqlite3/schema/schema.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "backend_sqlite3/opening/builder_test_support.h"
#include "backend_sqlite3/schema/table_set.h"

namespace zelto::backend_sqlite3 {
namespace {

using store_backend::BackendErrorKind;

class SchemaTest : public ::testing::Test {
 protected:
  SchemaTest() {
    auto c = Connection::open((tmp_ / "db.sql").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(c);
    conn_ = std::move(*c);
  }
  // Declared before conn_ because members are destroyed in reverse order: the connection closes
  // before its directory object goes.
  testing::TempDir tmp_;
  std::unique_ptr<Connection> conn_;
};

TEST_F(SchemaTest, FreshDatabaseHasTheInternalTablesAndCounterOne) {
  ASSERT_TRUE(init_default_tables(*conn_));
  ASSERT_TRUE(init_default_tables(*conn_));  // again: nothing changes
  // Creating the tables inserts no counter row; the 1 is what get_tx_id answers when the row is
  // absent.
  EXPECT_EQ(get_tx_id(*conn_).value(), 1u);
  // A BLOB primary key is not the rowid, so SQLite backs each table with an automatic index, and
  // those appear in the listing too.
  EXPECT_EQ(testing::run_cli("sqlite3", tmp_ / "db.sql", "SELECT name FROM sqlite_master ORDER BY name;").output,
            "__meta\n__zelto_internal__\nsqlite_autoindex___meta_1\nsqlite_autoindex___zelto_internal___1");
  EXPECT_TRUE(table_exists(*conn_, "__meta").value());
  EXPECT_FALSE(table_exists(*conn_, "nope").value());
}

TEST_F(SchemaTest, CounterRowIsEightBytesLittleEndian) {
  ASSERT_TRUE(init_default_tables(*conn_));
  // Eight different bytes, so a swap of any two would show: the lowest, 08, must be stored first.
  ASSERT_TRUE(put_tx_id(*conn_, 0x0102030405060708ULL));
  EXPECT_EQ(get_tx_id(*conn_).value(), 0x0102030405060708ULL);
  EXPECT_EQ(testing::run_cli("sqlite3", tmp_ / "db.sql", "SELECT typeof(k), hex(v) FROM __zelto_internal__;").output,
            "text|0807060504030201");

  ASSERT_TRUE(conn_->execute_batch("UPDATE __zelto_internal__ SET v = x'01020304050607'"));
  auto seven = get_tx_id(*conn_);
  ASSERT_FALSE(seven);
  EXPECT_EQ(seven.error().kind(), BackendErrorKind::Other);

  // The next commit id must fit the stored signed form: a damaged counter past that is refused,
  // it does not reach a write that would end the process.
  ASSERT_TRUE(conn_->execute_batch("UPDATE __zelto_internal__ SET v = x'feffffffffffff7f'"));
  // Little-endian, this is 2^63 - 2, the largest counter accepted: its successor, 2^63 - 1, is the
  // largest signed 64-bit value.
  EXPECT_EQ(get_tx_id(*conn_).value(), 0x7FFFFFFFFFFFFFFEULL);
  // In order: 2^63 - 1, which fits but whose successor does not, then 2^63, then 2^64 - 1.
  for (const char* damaged : {"ffffffffffffff7f", "0000000000000080", "ffffffffffffffff"}) {
    ASSERT_TRUE(conn_->execute_batch(std::string("UPDATE __zelto_internal__ SET v = x'") + damaged + "'"));
    auto refused = get_tx_id(*conn_);
    ASSERT_FALSE(refused) << damaged;
    EXPECT_EQ(refused.error().kind(), BackendErrorKind::Other) << damaged;
  }
}

// The counter changes at every commit, its key never: each commit rewrites the one page that
// holds the row, not the page of the key's index as well. SQLite's own checkpoint count of the
// frames in the log is the witness.
TEST_F(SchemaTest, CounterCommitWritesOnePage) {
  ASSERT_TRUE(init_default_tables(*conn_));
  ASSERT_TRUE(conn_->execute_batch("PRAGMA journal_mode=WAL"));
  auto checkpoint = [&](const char* mode) {
    auto s = conn_->prepare(std::string("PRAGMA wal_checkpoint(") + mode + ")");
    EXPECT_TRUE(s);
    EXPECT_TRUE(s && s->step().value_or(false));
    return s ? s->column_int64(1) : -1;
  };
  ASSERT_TRUE(put_tx_id(*conn_, 7));  // the first commit inserts the row
  EXPECT_EQ(checkpoint("TRUNCATE"), 0);
  for (std::uint64_t next : {8u, 9u}) {
    ASSERT_TRUE(put_tx_id(*conn_, next));
    EXPECT_EQ(checkpoint("PASSIVE"), 1) << next;
    EXPECT_EQ(checkpoint("TRUNCATE"), 0);
  }
  EXPECT_EQ(get_tx_id(*conn_).value(), 9u);
  EXPECT_EQ(testing::run_cli("sqlite3", tmp_ / "db.sql", "SELECT count(*), typeof(k), hex(v) FROM __zelto_internal__;").output,
            "1|text|0900000000000000");
}

TEST_F(SchemaTest, NotADatabaseIsCorrupt) {
  conn_.reset();
  {
    std::FILE* f = std::fopen((tmp_ / "junk.sql").c_str(), "wb");
    std::string junk(4096, 'x');
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  auto c = Connection::open((tmp_ / "junk.sql").string(), SQLITE_OPEN_READWRITE);
  // Opening succeeds even on junk, since SQLite reads the file's header only when a statement
  // first needs it; the damage surfaces in init_default_tables.
  ASSERT_TRUE(c);
  auto r = init_default_tables(**c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), BackendErrorKind::Corrupt);
  EXPECT_TRUE(r.error().is_corruption());
}

TEST_F(SchemaTest, KeyValueRowsReadOnlyBlobs) {
  // The empty blob must come back as an empty value, not as an error. The NULL and the text lie in
  // columns next_kv_row does not read, so they do no harm.
  auto s = conn_->prepare("SELECT x'01', x'', NULL, 'text'");
  ASSERT_TRUE(s);
  // Key and value from the first two columns.
  auto row = next_kv_row(*s);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->key, (Bytes{1}));
  EXPECT_TRUE((*row)->value.empty());
  EXPECT_FALSE(next_kv_row(*s).value().has_value());

  // Here the NULL is in the value column, and a NULL is not a blob.
  auto bad = conn_->prepare("SELECT x'01', NULL");
  auto err = next_kv_row(*bad);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind(), BackendErrorKind::Sqlite);
}

TEST(TableSetTest, NameRule) {
  // The near misses matter: "idx" lacks the underscore of the refused prefix, "__meta" has only
  // two leading underscores, and "a___" has three but not at the start. The empty name passes too.
  for (const char* ok : {"users", "Users_2", "__meta", "_x", "", "idx", "a___"}) {
    EXPECT_TRUE(TableSet::is_valid_name(ok)) << ok;
  }
  for (const char* bad : {"idx_users", "___idx_coll_a", "a-b", "a b", "caf\xC3\xA9", "a;b", "a'b", "[a]", "a\nb"}) {
    EXPECT_FALSE(TableSet::is_valid_name(bad)) << bad;
  }
  // The explicit length keeps the NUL inside the view; built from the pointer alone, it would end
  // after "a", a valid name.
  EXPECT_FALSE(TableSet::is_valid_name(std::string_view("a\0b", 3)));
}

TEST(TableSetTest, CacheFollowsTheNewestSchemaVersion) {
  TableCache cache;
  cache.insert("a", TableSet("a", false, false), 7);
  EXPECT_EQ(cache.schema_version(), 7);
  cache.insert("b", TableSet("b", true, false), 5);  // older: ignored
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(cache.get("b", 5));
  EXPECT_TRUE(cache.get("a", 7));
  cache.insert("c", TableSet("c", true, true), 9);  // newer: starts over
  EXPECT_EQ(cache.schema_version(), 9);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(cache.get("a", 7));
  // Asking at the new version shows that the entry itself was dropped, not just hidden by a
  // version mismatch.
  EXPECT_FALSE(cache.get("a", 9));
  auto c = cache.get("c", 9);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->collection() && c->indexed());
  cache.insert("c", TableSet("c", false, false), 9);  // same version: replaced
  EXPECT_FALSE(cache.get("c", 9)->indexed());
}

}  // namespace
}  // namespace zelto::backend_sqlite3
