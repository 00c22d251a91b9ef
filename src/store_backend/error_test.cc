/*
 * Checks BackendError through its public accessors: the kind, name, message, debug text and
 * corruption flag of the values its factories build. A table pairs one error of each kind with the
 * literal texts expected of it, and the first test walks that table by index against the enum. The
 * second test covers how payloads are rendered at their edges, and the third how SQLite result
 * codes and other kinds count towards corruption. The tests share no state.
 */
#include "store_backend/error.h"

#include <gtest/gtest.h>

#include <set>

namespace zelto::store_backend {
namespace {

// An error with what its accessors must return. The text fields point at string literals, so a row
// may be copied or returned without owning its texts.
struct ErrorRow {
  BackendError error;
  const char* name;
  const char* message;
  const char* debug;
  bool corruption;
};

// Every variant once, in declaration order.
std::vector<ErrorRow> rows() {
  // Position is part of the expectation: the table test compares a row's index with the numeric
  // value of its kind, so a new kind needs its row at the same place as its enumerator.
  return {
      {BackendError::table_not_found(), "TableNotFound", "table not found", "TableNotFound", false},
      {BackendError::no_commit_id_index(), "NoCommitIdIndex", "table has no commit ID index", "NoCommitIdIndex", false},
      {BackendError::table_exists(), "TableExists", "table already exists", "TableExists", false},
      {BackendError::invalid_table_name(), "InvalidTableName", "invalid table name", "InvalidTableName", false},
      {BackendError::kron_task("task panicked"), "KronTask", "task panicked", "KronTask(\"task panicked\")", false},
      {BackendError::send_error(), "SendError", "error sending signal", "SendError", false},
      {BackendError::recv_disconnected(), "RecvError", "Channel disconnected", "RecvError(\"Channel disconnected\")",
       false},
      {BackendError::sqlite(1, "no such table: t"), "Sqlite", "no such table: t",
       "Sqlite(SqliteError { code: 1, message: \"no such table: t\" })", false},
      {BackendError::corrupt(11, "database disk image is malformed"), "Corrupt", "database disk image is malformed",
       "Corrupt(SqliteError { code: 11, message: \"database disk image is malformed\" })", true},
      {BackendError::pool_build("bad size"), "PoolBuild", "bad size", "PoolBuild(\"bad size\")", false},
      {BackendError::pool("timed out"), "Pool", "timed out", "Pool(\"timed out\")", false},
      {BackendError::begin_transaction_timeout(), "BeginTransactionTimeout", "timed out while beginning transaction",
       "BeginTransactionTimeout", false},
      {BackendError::backend_in_use(), "BackendInUse", "operation not allowed - backend is still in use",
       "BackendInUse", false},
      {BackendError::batch_size_exceeded(1001, 1000), "BatchSizeExceeded", "batch size 1001 exceeds maximum 1000",
       "BatchSizeExceeded { actual: 1001, max: 1000 }", false},
      {BackendError::poisoned(), "Poisoned", "database poisoned", "Poisoned", false},
      {BackendError::other("anything"), "Other", "anything", "Other(\"anything\")", false},
      {BackendError::invalid_passphrase(), "InvalidPassphrase", "wrong encryption key provided", "InvalidPassphrase",
       false},
      {BackendError::passphrase_not_given(), "PassphraseNotGiven", "No passphrase was provided while required.",
       "PassphraseNotGiven", false},
      {BackendError::extraneous_passphrase_given(), "ExtraneousPassphraseGiven",
       "A passphrase was provided while not required.", "ExtraneousPassphraseGiven", false},
      {BackendError::not_initialized(), "NotInitialized", "The database is not initialized.", "NotInitialized", false},
      {BackendError::not_implemented("vacuum"), "NotImplemented", "The feature is not implemented yet : vacuum",
       "NotImplemented(\"vacuum\")", false},
      {BackendError::already_encrypted(), "AlreadyEncrypted", "The database is already encrypted.", "AlreadyEncrypted",
       false},
      {BackendError::zql_indexing_unavailable(), "ZqlIndexingUnavailable",
       "the database implementation does not support indexing", "ZqlIndexingUnavailable", false},
      {BackendError::zql_index_already_exists(), "ZqlIndexAlreadyExists",
       "an index with the given name already exists on the given collection", "ZqlIndexAlreadyExists", false},
      {BackendError::zql_index_not_found("ab"), "ZqlIndexNotFound", "the index \"ab\" was not found",
       "ZqlIndexNotFound { name: \"ab\" }", false},
      {BackendError::invalid_key({1, 2}), "InvalidKey", "invalid key [1, 2]", "InvalidKey([1, 2])", false},
  };
}

TEST(BackendErrorTest, EveryVariantHasItsTextsInDeclarationOrder) {
  auto all = rows();
  // Catches a kind added without a row. It is an ASSERT because after a count mismatch the
  // comparisons by index below would only report follow-on failures.
  ASSERT_EQ(all.size(), kBackendErrorKinds);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& r = all[i];
    // Names the row in a failure message, since all rows share the EXPECT lines below.
    SCOPED_TRACE(r.name);
    // Needs enumerators numbered from 0 without gaps: the third row, at index 2, must have a kind
    // whose value is 2.
    EXPECT_EQ(static_cast<std::size_t>(r.error.kind()), i);
    // Compares characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(backend_error_kind_name(r.error.kind()), r.name);
    EXPECT_EQ(r.error.message(), r.message);
    // The debug form is the kind's name plus any payload: a single value in parentheses, named
    // fields in braces, as in BatchSizeExceeded { actual: 1001, max: 1000 }.
    EXPECT_EQ(r.error.debug(), r.debug);
    // Of the table's rows only Corrupt expects true; its Sqlite row carries code 1, which does not
    // count.
    EXPECT_EQ(r.error.is_corruption(), r.corruption);
  }
}

TEST(BackendErrorTest, PayloadTextsAreQuotedAndKeysListed) {
  // The raw string shows the expected text literally: the quote and the backslash inside the name
  // each gain one backslash in front.
  EXPECT_EQ(BackendError::zql_index_not_found("a\"b\\c").message(), R"(the index "a\"b\\c" was not found)");
  EXPECT_EQ(BackendError::zql_index_not_found("").message(), "the index \"\" was not found");
  EXPECT_EQ(BackendError::invalid_key({}).message(), "invalid key []");
  // Key bytes are listed as unsigned decimals; 255 would show up as -1 if they were treated as
  // signed.
  EXPECT_EQ(BackendError::invalid_key({0, 255}).message(), "invalid key [0, 255]");
  // The source is kept beside the message and not joined to it; an error built without one reports
  // nullopt.
  auto o = BackendError::other_with_source("Failed to delete", "permission denied");
  EXPECT_EQ(o.message(), "Failed to delete");
  EXPECT_EQ(o.source(), "permission denied");
  EXPECT_EQ(BackendError::other("x").source(), std::nullopt);
  // The two numbers differ so that swapped accessors would fail: the actual size comes first, the
  // maximum second.
  auto b = BackendError::batch_size_exceeded(3, 2);
  EXPECT_EQ(b.actual(), 3u);
  EXPECT_EQ(b.max(), 2u);
}

TEST(BackendErrorTest, CorruptionIsTheCorruptVariantOrSqliteCorruptOrNotADatabase) {
  struct Case {
    BackendError error;
    bool corruption;
  };
  // SQLite keeps the primary code in the low 8 bits of an extended one, so 267 = 256 + 11 must
  // count like 11. An Other error that carries SQLite info is judged by its code (26 counts, 10
  // does not), while text alone does not count, however it reads. Corrupt counts even with code 0.
  const Case cases[] = {
      {BackendError::sqlite(11, "malformed"), true},          // SQLITE_CORRUPT
      {BackendError::sqlite(26, "not a database"), true},     // SQLITE_NOTADB
      {BackendError::sqlite(267, "corrupt vtab"), true},      // SQLITE_CORRUPT_VTAB: primary code 11
      {BackendError::sqlite(5, "database is locked"), false},  // SQLITE_BUSY
      {BackendError::sqlite(1, "error"), false},
      {BackendError::other(SqliteErrorInfo{26, "file is not a database"}), true},
      {BackendError::other(SqliteErrorInfo{10, "disk I/O error"}), false},
      {BackendError::other("malformed"), false},  // not an SQLite error
      {BackendError::corrupt(0, ""), true},
      {BackendError::recv_error("database disk image is malformed"), false},
  };
  // The debug text identifies the failing case, as the loop has only this one line to report.
  for (const auto& c : cases) EXPECT_EQ(c.error.is_corruption(), c.corruption) << c.error.debug();
}

}  // namespace
}  // namespace zelto::store_backend
