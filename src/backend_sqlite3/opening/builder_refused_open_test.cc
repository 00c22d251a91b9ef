// Opens that are refused must leave the store's files exactly as they were: the checks run
// before anything is written, even when a killed process left a WAL behind that SQLite would
// otherwise recover, checkpoint and delete.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "backend_sqlite3/opening/builder.h"
#include "backend_sqlite3/opening/builder_test_support.h"
#include "backend_sqlite3/opening/encryption.h"
#include "backend_sqlite3/environment.h"

namespace zelto::backend_sqlite3 {
namespace {

using store_backend::as_bytes;
using store_backend::BackendErrorKind;
using testing::Instance;
using testing::TempDir;

constexpr int kRowsBefore = 10;   // committed and checkpointed by a clean close
constexpr int kRowsInWal = 5;     // committed by the killed writer, only in its WAL

// Every file of the directory with its bytes.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    out[e.path().filename().string()] = bytes.str();
  }
  return out;
}

std::string key(char prefix, int i) { return std::string(1, prefix) + std::to_string(i); }

class RefusedOpenTest : public ::testing::Test {
 protected:
  builder::Builder builder(const std::filesystem::path& dir, bool rebuildable, std::string passphrase) {
    auto b = Backend::builder(dir, inst_.registry()).with_encryption(std::move(passphrase));
    return rebuildable ? std::move(b).rebuildable() : std::move(b);
  }

  // An encrypted store whose table "t" holds kRowsBefore rows, closed cleanly, then
  // kRowsInWal more rows committed by a process killed before it could close: they are only
  // in the WAL it left.
  void make_store_with_wal_of_killed_writer(const std::filesystem::path& dir, bool rebuildable) {
    {
      auto backend = inst_.run(builder(dir, rebuildable, "right").build());
      ASSERT_TRUE(backend.has_value()) << backend.error().debug();
      auto ok = inst_.run([&]() -> runtime::Task<bool> {
        auto txn = co_await (*backend)->write_transaction();
        if (!txn) co_return false;
        auto t = co_await (*txn)->create_table("t", false);
        if (!t) co_return false;
        for (int i = 0; i < kRowsBefore; ++i) {
          if (!co_await (*txn)->put(*t, as_bytes(key('k', i)), as_bytes("v"), false)) co_return false;
        }
        co_return (co_await (*txn)->commit()).has_value();
      }());
      ASSERT_TRUE(ok);
    }
    const auto file = dir / "db.sql";
    pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      sqlite3* db = nullptr;
      if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) ::_exit(2);
      if (!apply_key(db, Passphrase("right"))) ::_exit(3);
      std::string sql = "PRAGMA wal_autocheckpoint = 0; BEGIN;";
      for (int i = 0; i < kRowsInWal; ++i) sql += " INSERT INTO t VALUES (CAST('" + key('w', i) + "' AS BLOB), x'76');";
      sql += " COMMIT;";
      if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(4);
      ::raise(SIGKILL);  // no close: the WAL stays as it is
      ::_exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer exit status " << status;
    ASSERT_GT(std::filesystem::file_size(dir / "db.sql-wal"), 0u);
  }

  // The right passphrase still opens the store, and every committed row is there.
  void expect_every_committed_row(const std::filesystem::path& dir, bool rebuildable) {
    auto backend = inst_.run(builder(dir, rebuildable, "right").build());
    ASSERT_TRUE(backend.has_value()) << backend.error().debug();
    auto missing = inst_.run([&]() -> runtime::Task<std::string> {
      auto txn = co_await (*backend)->read_transaction();
      if (!txn) co_return "no transaction";
      auto t = co_await (*txn)->open_table("t");
      if (!t || !*t) co_return "no table";
      std::string out;
      for (auto [prefix, n] : {std::pair{'k', kRowsBefore}, std::pair{'w', kRowsInWal}}) {
        for (int i = 0; i < n; ++i) {
          auto got = co_await (*txn)->get(**t, as_bytes(key(prefix, i)));
          if (!got || !*got) out += key(prefix, i) + " ";
        }
      }
      co_return out;
    }());
    EXPECT_EQ(missing, "");
  }

  Instance inst_;
  TempDir tmp_;
};

TEST_F(RefusedOpenTest, AWrongPassphraseChangesNoFileEvenWithTheWalOfAKilledWriter) {
  struct Case {
    const char* name;
    bool rebuildable;
    BackendErrorKind refused;  // a rebuildable store reports the refusal as corruption
  };
  for (const auto& c : {Case{"plain", false, BackendErrorKind::InvalidPassphrase},
                        Case{"rebuildable", true, BackendErrorKind::Corrupt}}) {
    SCOPED_TRACE(c.name);
    const auto dir = tmp_ / c.name;
    make_store_with_wal_of_killed_writer(dir, c.rebuildable);
    if (HasFatalFailure()) return;
    const auto before = snapshot(dir);
    ASSERT_TRUE(before.contains("db.sql-wal") && before.contains("db.sql-shm"));
    for (const char* wrong : {"wrong", "Right", "right "}) {
      auto refused = inst_.run(builder(dir, c.rebuildable, wrong).build());
      ASSERT_FALSE(refused.has_value()) << wrong;
      EXPECT_EQ(refused.error().kind(), c.refused) << wrong << ": " << refused.error().debug();
      EXPECT_TRUE(snapshot(dir) == before) << "files changed by a refused open with " << wrong;
    }
    // No passphrase at all and an empty one are refused without a change too.
    auto unkeyed = inst_.run(
        (c.rebuildable ? Backend::builder(dir, inst_.registry()).rebuildable() : Backend::builder(dir, inst_.registry()))
            .build());
    ASSERT_FALSE(unkeyed.has_value());
    EXPECT_TRUE(snapshot(dir) == before) << "files changed by an open without a passphrase";
    auto empty = inst_.run(builder(dir, c.rebuildable, "").build());
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().kind(), BackendErrorKind::InvalidPassphrase) << empty.error().debug();
    EXPECT_TRUE(snapshot(dir) == before) << "files changed by an open with an empty passphrase";

    expect_every_committed_row(dir, c.rebuildable);
  }
}

// An empty passphrase is refused as such before the directory or any file is made: SQLite
// would take it for no key and leave an empty, unencrypted database file behind.
TEST_F(RefusedOpenTest, AnEmptyPassphraseIsRefusedBeforeAnythingIsCreated) {
  for (bool rebuildable : {false, true}) {
    SCOPED_TRACE(rebuildable ? "rebuildable" : "plain");
    const auto dir = tmp_ / (rebuildable ? "r" : "p") / "store";
    auto refused = inst_.run(builder(dir, rebuildable, "").build());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), BackendErrorKind::InvalidPassphrase) << refused.error().debug();
    EXPECT_EQ(refused.error().message(), store_backend::BackendError::invalid_passphrase().message());
    EXPECT_FALSE(std::filesystem::exists(dir)) << "nothing is created for a refused open";
    // The same location then opens with a real passphrase.
    auto opened = inst_.run(builder(dir, rebuildable, "right").build());
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    opened->reset();
    EXPECT_EQ(check_encryption_file(dir / "db.sql"), EncryptionProbe::Encrypted);
  }
}

}  // namespace
}  // namespace zelto::backend_sqlite3
