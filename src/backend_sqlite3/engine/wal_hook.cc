/*
 * After a commit, SQLite calls the entry point installed for the connection's role, which passes
 * its fixed role to a common implementation that records the log size and may checkpoint. The
 * checkpoint runs synchronously on the committing thread, so its time is added to that commit.
 * Failures end in a log line and never reach SQLite.
 */
#include "backend_sqlite3/engine/wal_hook.h"

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "backend_sqlite3/engine/metrics.h"
#include "logging/log.h"
#include "quarvel_sqlite/connection.h"

namespace zelto::backend_sqlite3 {
namespace {
constexpr std::string_view kTarget = "zelto_backend_sqlite3::wal_hook";
}  // namespace

bool run_passive_checkpoint(DbRole role, sqlite3* db, const char* db_name, int busy_retries) {
  auto start = std::chrono::steady_clock::now();
  int rc = sqlite3_wal_checkpoint_v2(db, db_name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  // Only SQLITE_BUSY is retried; any other error ends the loop at once. With busy_retries = 3
  // there are at most four attempts and three pauses, and with 0 no pause.
  for (int retry = 0; rc == SQLITE_BUSY && retry < busy_retries; ++retry) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rc = sqlite3_wal_checkpoint_v2(db, db_name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    warn_checkpoint_failed(role, fmt::format("{} (code {})", quarvel_sqlite::failure_message(db, rc), rc));
  }
  sqlite_metrics::record_checkpoint_duration(
      role, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return rc == SQLITE_OK;
}

void warn_checkpoint_failed(DbRole role, std::string_view error) {
  ZLOG_WARN(kTarget, "Checkpoint failed", logging::field("error", std::string(error)),
            logging::field("db", db_role_label(role)));
}

int wal_hook_impl(DbRole role, sqlite3* db, const char* db_name, int pages) {
  sqlite_metrics::record_wal_size(role, static_cast<double>(pages));
  // The result can be dropped: a failure is already logged, and a log still at 1000 pages or more
  // triggers another attempt after the next commit.
  if (pages >= kWalCheckpointPages) (void)run_passive_checkpoint(role, db, db_name);
  return SQLITE_OK;
}

int wal_hook_main(void*, sqlite3* db, const char* db_name, int pages) {
  return wal_hook_impl(DbRole::main, db, db_name, pages);
}
int wal_hook_replication_metadata(void*, sqlite3* db, const char* db_name, int pages) {
  return wal_hook_impl(DbRole::replication_metadata, db, db_name, pages);
}
int wal_hook_attachment(void*, sqlite3* db, const char* db_name, int pages) {
  return wal_hook_impl(DbRole::attachment, db, db_name, pages);
}
int wal_hook_system_info(void*, sqlite3* db, const char* db_name, int pages) {
  return wal_hook_impl(DbRole::system_info, db, db_name, pages);
}
int wal_hook_unrecognized(void*, sqlite3* db, const char* db_name, int pages) {
  return wal_hook_impl(DbRole::unrecognized, db, db_name, pages);
}

WalHookFn wal_hook_for(DbRole role) noexcept {
  // Must follow the order of DbRole's values, as the cast role is the index.
  static constexpr std::array<WalHookFn, kDbRoleCount> kHooks{
      wal_hook_main, wal_hook_replication_metadata, wal_hook_attachment, wal_hook_system_info,
      wal_hook_unrecognized};
  return kHooks[static_cast<std::size_t>(role)];
}

void install_wal_hook(sqlite3* db, DbRole role) noexcept { sqlite3_wal_hook(db, wal_hook_for(role), nullptr); }

}  // namespace zelto::backend_sqlite3
