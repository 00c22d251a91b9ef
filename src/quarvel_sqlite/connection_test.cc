#include "quarvel_sqlite/connection.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "logging/log.h"

namespace zelto::quarvel_sqlite {
namespace {

std::unique_ptr<Connection> memory_db() {
  auto c = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

TEST(ConnectionTest, CachedStatementIsReusedAndFlushed) {
  auto db = memory_db();
  ASSERT_TRUE(db->execute_batch("CREATE TABLE t (k BLOB PRIMARY KEY, v BLOB)"));
  sqlite3_stmt* first = nullptr;
  {
    auto s = db->prepare_cached("SELECT v FROM t WHERE k = ?1");
    ASSERT_TRUE(s);
    first = s->raw();
  }
  EXPECT_EQ(db->cached_statement_count(), 1u);
  {
    auto s = db->prepare_cached("SELECT v FROM t WHERE k = ?1");
    EXPECT_EQ(s->raw(), first);
    // A statement lent out while the cache is flushed is not taken back.
    db->flush_prepared_statement_cache();
  }
  EXPECT_EQ(db->cached_statement_count(), 0u);
}

// Statements lent out together and given back in another order each come back under their own
// text, however often the cache's entries are taken and returned, and the capacity still holds.
TEST(ConnectionTest, StatementsGivenBackInAnyOrderKeepTheirOwnText) {
  auto db = memory_db();
  const std::string a = "SELECT 1", b = "SELECT 2", c = "SELECT 3";
  for (int round = 0; round < 3; ++round) {
    auto sa = db->prepare_cached(a);
    auto sb = db->prepare_cached(b);
    ASSERT_TRUE(sa && sb);
    EXPECT_EQ(db->cached_statement_count(), 0u);
    sb = std::unexpected(SqliteFailure::misuse("given back"));
    sa = std::unexpected(SqliteFailure::misuse("given back"));
    EXPECT_EQ(db->cached_statement_count(), 2u);
  }
  for (const auto& text : {a, b, a, b}) {
    auto s = db->prepare_cached(text);
    ASSERT_TRUE(s);
    EXPECT_EQ(std::string(sqlite3_sql(s->raw())), text);
  }
  db->set_statement_cache_capacity(1);
  for (const auto& text : {a, b, c}) ASSERT_TRUE(db->prepare_cached(text));
  EXPECT_EQ(db->cached_statement_count(), 1u);
  auto s = db->prepare_cached(c);
  ASSERT_TRUE(s);
  EXPECT_EQ(std::string(sqlite3_sql(s->raw())), c);
}

// One text lent twice at once is two statements; a statement moved along is given back once, by
// its last holder, and each comes back to the cache under the text it was compiled from.
TEST(ConnectionTest, TheSameTextLentTwiceAndMovedStatementsComeBackOnce) {
  auto db = memory_db();
  const std::string text = "SELECT ?1";
  auto first = db->prepare_cached(text);
  auto second = db->prepare_cached(text);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->raw(), second->raw());
  sqlite3_stmt* const raw_second = second->raw();
  {
    Statement moved = std::move(*second);
    Statement again;
    again = std::move(moved);
    EXPECT_EQ(again.raw(), raw_second);
    EXPECT_EQ(db->cached_statement_count(), 0u);
  }
  EXPECT_EQ(db->cached_statement_count(), 1u);
  second = std::unexpected(SqliteFailure::misuse("given back"));
  EXPECT_EQ(db->cached_statement_count(), 1u);
  first = std::unexpected(SqliteFailure::misuse("given back"));
  EXPECT_EQ(db->cached_statement_count(), 2u);
  for (int i = 0; i < 2; ++i) {
    auto s = db->prepare_cached(text);
    ASSERT_TRUE(s);
    EXPECT_EQ(std::string(sqlite3_sql(s->raw())), text);
    ASSERT_TRUE(s->bind_int64(1, 7 + i));
    ASSERT_TRUE(s->step().value());
    EXPECT_EQ(s->column_int64(0), 7 + i);
  }
  EXPECT_EQ(db->cached_statement_count(), 2u);
}

}  // namespace
}  // namespace zelto::quarvel_sqlite

namespace zelto::quarvel_sqlite {
namespace {

TEST(ConnectionTest, ColumnsConvertOnlyFromTheirStorageClass) {
  auto db = memory_db();
  auto s = db->prepare("SELECT x'0102', NULL, 'text', 7, x''");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->step().value());
  EXPECT_EQ(s->column_blob(0).value(), (std::vector<std::uint8_t>{1, 2}));
  auto null_blob = s->column_blob(1);
  ASSERT_FALSE(null_blob);
  EXPECT_EQ(null_blob.error().primary_code(), SQLITE_MISMATCH);
  EXPECT_FALSE(s->column_blob(2));
  EXPECT_EQ(s->column_text(2).value(), "text");
  EXPECT_FALSE(s->column_text(3));
  EXPECT_TRUE(s->column_blob(4).value().empty());
}

TEST(ConnectionTest, EmptyByteStringsBindAsBlobsAndFailuresKeepTheirCodes) {
  auto db = memory_db();
  auto s = db->prepare("SELECT typeof(?1)");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->bind_blob(1, std::span<const std::uint8_t>()));
  ASSERT_TRUE(s->step().value());
  EXPECT_EQ(s->column_text(0).value(), "blob");

  auto bad = db->prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().primary_code(), SQLITE_ERROR);
  EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos);

  ASSERT_TRUE(db->execute_batch("CREATE TABLE t (k PRIMARY KEY)"));
  ASSERT_TRUE(db->execute_batch("INSERT INTO t VALUES (1)"));
  auto dup = db->prepare("INSERT INTO t VALUES (1)");
  auto r = dup->execute();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().primary_code(), SQLITE_CONSTRAINT);
  auto rows = db->prepare("SELECT 1");
  EXPECT_FALSE(rows->execute());  // a statement that yields rows is not executed
}

// The position is only a first guess: a name bound at another place, a repeated name, an unknown
// name and a guess out of range all answer what the plain lookup answers.
TEST(ConnectionTest, AGuessedParameterPositionNeverChangesTheAnswer) {
  auto db = memory_db();
  auto s = db->prepare_cached("SELECT :a, :b, :a, :c");
  ASSERT_TRUE(s);
  struct Case {
    const char* name;
    int guess;
    std::optional<int> index;
  };
  for (Case c : {Case{":a", 1, 1}, Case{":b", 2, 2}, Case{":c", 3, 3}, Case{":c", 1, 3}, Case{":a", 2, 1},
                 Case{":b", 0, 2}, Case{":b", 4, 2}, Case{":b", -1, 2}, Case{":d", 1, std::nullopt},
                 Case{"a", 1, std::nullopt}}) {
    EXPECT_EQ(s->parameter_index(c.name, c.guess), c.index) << c.name << " at " << c.guess;
    EXPECT_EQ(s->parameter_index(c.name), c.index) << c.name;
  }
}

// SQLite's own messages name the tables of the statement that failed, which are made of collection
// names: while schema names are secret, a failure carries SQLite's generic text for its code.
TEST(ConnectionTest, FailureMessagesNameNoTableWhileSchemaNamesAreSecret) {
  auto db = memory_db();
  const auto fail = [&] {
    auto prepared = db->prepare("SELECT * FROM coll_736563726574");
    EXPECT_FALSE(prepared.has_value());
    auto batch = db->execute_batch("INSERT INTO coll_736563726574 VALUES (1)");
    EXPECT_FALSE(batch.has_value());
    return std::pair{prepared ? std::string() : prepared.error().message, batch ? std::string() : batch.error().message};
  };
  auto [plain_prepare, plain_batch] = fail();
  EXPECT_NE(plain_prepare.find("coll_736563726574"), std::string::npos) << plain_prepare;
  EXPECT_NE(plain_batch.find("coll_736563726574"), std::string::npos) << plain_batch;
  logging::SecretSchema encrypted_instance_open;
  auto [secret_prepare, secret_batch] = fail();
  EXPECT_EQ(secret_prepare, sqlite3_errstr(SQLITE_ERROR));
  EXPECT_EQ(secret_batch, sqlite3_errstr(SQLITE_ERROR));
}

}  // namespace
}  // namespace zelto::quarvel_sqlite
