/*
 * Checks the header probe against real databases and hand-written files, then that a keyed
 * database stays closed to a wrong key or none, and last how a passphrase object behaves when
 * printed, replaced and moved from. The databases are made through the SQLite C API in a temporary
 * directory, with apply_key as the code under test. The command-line tools serve as an independent
 * reader of the same file where they are installed.
 */
#include "backend_sqlite3/opening/encryption.h"

#include <gtest/gtest.h>

#include <optional>

#include "backend_sqlite3/opening/builder_test_support.h"
#include "backend_sqlite3/engine/log.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "test_support/temp_dir.h"

namespace zelto::backend_sqlite3 {
namespace {

using testing::TempDir;

using test_support::write_file;

// A passphrase with a quote, a semicolon and a NUL-free tail: nothing of it may be read as SQL.
const std::string kSecret = "s3cr'et\"; DROP TABLE t; --";

// Keys the connection before its first statement, so that the file is encrypted from its first
// page on. The row 42 is what a reader with the right key must get back.
std::filesystem::path make_encrypted(const TempDir& dir) {
  auto file = dir / "enc.sql";
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_TRUE(apply_key(db, Passphrase(kSecret)).has_value());
  EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (42);", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  return file;
}

TEST(Encryption, HeaderProbe) {
  TempDir dir;
  auto plain = dir / "plain.sql";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(plain.c_str(), &db), SQLITE_OK);
    // Opening alone writes nothing; creating a table puts the header on the disk.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x);", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  auto encrypted = make_encrypted(dir);
  write_file(dir / "empty", "");
  // One byte short of a header: all 15 match, yet the probe must not answer Plain.
  write_file(dir / "short", std::string("SQLite format 3", 15));
  // The explicit length keeps the zero byte, which a conversion from the bare literal would drop,
  // leaving 15 bytes.
  write_file(dir / "header_only", std::string("SQLite format 3\0", 16));
  write_file(dir / "garbage", "this is not a database at all");
  // Sixteen bytes of which only the last differs, '!' for the zero byte, so the comparison must
  // cover the whole header.
  write_file(dir / "no_nul", "SQLite format 3!");

  struct Case {
    std::filesystem::path file;
    EncryptionProbe probe;
  };
  const Case cases[] = {
      {plain, EncryptionProbe::Plain},
      {encrypted, EncryptionProbe::Encrypted},
      {dir / "missing", EncryptionProbe::Undetermined},
      {dir / "empty", EncryptionProbe::Undetermined},
      {dir / "short", EncryptionProbe::Undetermined},
      {dir / "header_only", EncryptionProbe::Plain},
      {dir / "garbage", EncryptionProbe::Encrypted},
      {dir / "no_nul", EncryptionProbe::Encrypted},
      {dir.path(), EncryptionProbe::Undetermined},  // a directory reads nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_encryption_file(c.file), c.probe) << c.file;
    // Undetermined must give false here just as Plain does.
    EXPECT_EQ(is_encrypted_file(c.file), c.probe == EncryptionProbe::Encrypted) << c.file;
  }
}

TEST(Encryption, KeyedFileIsUnreadableWithoutTheKeyAndNeverLogsIt) {
  ensure_process_setup();
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  // Captures what is logged both while the file is made with the real key and while the wrong key
  // fails; it ends before the events are read.
  std::optional<logging::ScopedSinks> capture(std::in_place, logging::installed_sinks_and(sink));
  TempDir dir;
  auto file = make_encrypted(dir);
  {
    // A wrong key: the first read fails as "not a database"; its message holds no key.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // Keying with a wrong passphrase succeeds, as nothing is read yet; the SELECT below is what
    // fails.
    ASSERT_TRUE(apply_key(db, Passphrase("wrong")).has_value());
    EXPECT_EQ(sqlite3_exec(db, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr), SQLITE_NOTADB);
    EXPECT_EQ(std::string(sqlite3_errmsg(db)).find("wrong"), std::string::npos);
    sqlite3_close(db);
  }
  capture.reset();
  for (const auto& e : sink->events()) {
    // Searching for the first four characters also finds a passphrase that was cut short or broken
    // off at its quote.
    EXPECT_EQ(e.message.find("s3cr"), std::string::npos) << e.message;
    for (const auto& f : e.fields) EXPECT_EQ(logging::format_value(f.value).find("s3cr"), std::string::npos);
  }

  // Without a key, the plain tool has to take the file for something other than a database.
  if (testing::tool_available("sqlite3")) {
    auto r = testing::run_cli("sqlite3", file, "SELECT x FROM t;\n");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.output.find("not a database"), std::string::npos) << r.output;
  }
  if (testing::tool_available("sqlcipher")) {
    // The CLI takes the key as a SQL literal: quotes doubled.
    std::string literal;
    // For example, s3cr'et becomes s3cr''et; the double quote and the semicolon need no change
    // inside single quotes.
    for (char c : kSecret) literal += c == '\'' ? std::string("''") : std::string(1, c);
    auto good = testing::run_cli("sqlcipher", file, "PRAGMA key = '" + literal + "';\nSELECT x FROM t;\n");
    EXPECT_EQ(good.output, "42");
    auto bad = testing::run_cli("sqlcipher", file, "PRAGMA key = 'nope';\nSELECT x FROM t;\n");
    EXPECT_NE(bad.output.find("not a database"), std::string::npos) << bad.output;
  }
}

TEST(Encryption, PassphraseIsRedactedAndWipedOnReplace) {
  Passphrase p("first secret");
  EXPECT_EQ(p.debug(), "[REDACTED]");
  // Replacing by move must leave only the new bytes to be exposed.
  p = Passphrase("second");
  EXPECT_EQ(p.expose(), "second");
  Passphrase moved(std::move(p));
  EXPECT_EQ(moved.expose(), "second");
  EXPECT_TRUE(p.expose().empty());  // NOLINT(bugprone-use-after-move): a moved-from passphrase is wiped
}

}  // namespace
}  // namespace zelto::backend_sqlite3
