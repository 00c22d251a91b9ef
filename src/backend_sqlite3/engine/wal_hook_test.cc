/*
 * Tests the WAL commit hook against a real SQLite database in a temporary directory. The fixture
 * leaves committed pages waiting in the WAL, and two tests then call the hook directly with a
 * chosen page count, so no WAL of that length has to be written. The last test installs the hook
 * and lets ordinary commits trigger it. Results are read from captured metrics, log events and the
 * size of the database file.
 */
#include "backend_sqlite3/engine/wal_hook.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "backend_sqlite3/opening/builder_test_support.h"
#include "backend_sqlite3/engine/log.h"
#include "backend_sqlite3/engine/metrics.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"

namespace zelto::backend_sqlite3 {
namespace {

using testing::MetricsCapture;
using testing::TempDir;

class WalHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_process_setup();
    std::filesystem::create_directory(dir_ / "zelto_replication");
    file_ = dir_ / "zelto_replication" / "db.sql";
    ASSERT_EQ(sqlite3_open(file_.c_str(), &db_), SQLITE_OK);
    // No automatic checkpoint: only the hook under test may move pages into the file.
    exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(x BLOB);");
    // Each insert commits by itself, and with automatic checkpoints off its pages stay in the WAL,
    // so a later checkpoint has something to copy.
    for (int i = 0; i < 20; ++i) exec("INSERT INTO t VALUES (randomblob(3000));");
  }
  // Closing a null handle is a no-op, so this also holds when SetUp stopped before the open.
  void TearDown() override { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  }
  std::uintmax_t db_file_size() const { return std::filesystem::file_size(file_); }

  TempDir dir_;
  std::filesystem::path file_;
  sqlite3* db_ = nullptr;
};

TEST_F(WalHookTest, CheckpointsPassivelyFromAThousandPages) {
  MetricsCapture metrics;
  const std::vector<std::pair<std::string, std::string>> db = {{"db", "replication_metadata"}};
  auto before = db_file_size();

  EXPECT_EQ(wal_hook_impl(DbRole::replication_metadata, db_, "main", 999), SQLITE_OK);
  EXPECT_EQ(metrics.histogram_count(sqlite_metrics::WAL_SIZE_PAGES_INFO.key, db), 1u);
  EXPECT_EQ(metrics.histogram_count(sqlite_metrics::CHECKPOINT_DURATION_SECS_INFO.key, db), 0u);
  EXPECT_EQ(db_file_size(), before) << "no checkpoint below 1000 pages";

  EXPECT_EQ(wal_hook_impl(DbRole::replication_metadata, db_, "main", 1000), SQLITE_OK);
  EXPECT_EQ(metrics.histogram_count(sqlite_metrics::WAL_SIZE_PAGES_INFO.key, db), 2u);
  EXPECT_EQ(metrics.histogram_count(sqlite_metrics::CHECKPOINT_DURATION_SECS_INFO.key, db), 1u);
  EXPECT_GT(db_file_size(), before) << "the checkpoint copied the WAL's pages into the file";
}

TEST_F(WalHookTest, AFailedCheckpointIsTimedLoggedAndNeverFailsTheCommit) {
  MetricsCapture metrics;
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  {
    logging::ScopedSinks capture(logging::installed_sinks_and(sink));
    // 5000 is past the threshold, so a checkpoint is tried, and the unknown schema name makes it
    // fail. SQLite passes a hook's error on to the committing statement, hence the expected
    // SQLITE_OK.
    EXPECT_EQ(wal_hook_impl(DbRole::attachment, db_, "no_such_schema", 5000), SQLITE_OK);
  }
  EXPECT_EQ(metrics.histogram_count(sqlite_metrics::CHECKPOINT_DURATION_SECS_INFO.key, {{"db", "attachment"}}), 1u);
  bool warned = false;
  for (const auto& e : sink->events()) {
    if (e.message != "Checkpoint failed") continue;
    warned = e.level == logging::Level::Warn;
    ASSERT_EQ(e.fields.size(), 2u);
    EXPECT_EQ(e.fields[0].name, "error");
    EXPECT_EQ(e.fields[1].name, "db");
    EXPECT_EQ(std::get<std::string>(e.fields[1].value), "attachment");
  }
  EXPECT_TRUE(warned);
}

TEST_F(WalHookTest, TheInstalledEntryPointLabelsItsRole) {
  MetricsCapture metrics;
  for (DbRole role : kAllDbRoles) EXPECT_NE(wal_hook_for(role), nullptr);
  install_wal_hook(db_, DbRole::system_info);
  // Each autocommitted insert runs the hook once, giving the count of 2. SQLite hands the hook the
  // schema name "main", which must not become the label.
  exec("INSERT INTO t VALUES (x'01');");
  exec("INSERT INTO t VALUES (x'02');");
  EXPECT_EQ(metrics.histogram_count(sqlite_metrics::WAL_SIZE_PAGES_INFO.key, {{"db", "system_info"}}), 2u);
  EXPECT_EQ(metrics.histogram_count(sqlite_metrics::WAL_SIZE_PAGES_INFO.key, {{"db", "main"}}), 0u);
}

}  // namespace
}  // namespace zelto::backend_sqlite3
