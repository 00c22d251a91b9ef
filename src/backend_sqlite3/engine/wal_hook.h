// The WAL hook of the connection that opens a database: it measures the write-ahead log after
// every commit on that connection and checkpoints it passively once it holds 1000 pages.
// SQLite's hook carries no context of ours, so the role that labels the metrics is fixed by
// which of the five entry points is installed.
#pragma once

#include <string_view>

#include <sqlcipher/sqlite3.h>

#include "backend_sqlite3/opening/db_role.h"

namespace zelto::backend_sqlite3 {

// WAL size, in pages, at which the hook checkpoints.
inline constexpr int kWalCheckpointPages = 1000;

using WalHookFn = int (*)(void*, sqlite3*, const char*, int);

// Records the WAL size and, at 1000 pages or more, runs a passive checkpoint of `db_name` on
// `db` and records its duration, whether or not it succeeded. Always SQLITE_OK: a commit never
// fails because of the hook.
int wal_hook_impl(DbRole role, sqlite3* db, const char* db_name, int pages);

// A passive checkpoint of `db_name` on `db`: its duration recorded whether or not it succeeded,
// a failure logged as a warning. What the hook runs at its threshold, and what the connection
// pool runs for its connections on a thread of its own (see ConnectionPool), where it may try
// again `busy_retries` times, a millisecond apart, while another connection's checkpoint holds the
// lock (a passive one never waits for it). Whether it succeeded.
bool run_passive_checkpoint(DbRole role, sqlite3* db, const char* db_name, int busy_retries = 0);
// The warning line of a checkpoint that failed, or could not start.
void warn_checkpoint_failed(DbRole role, std::string_view error);

int wal_hook_main(void*, sqlite3* db, const char* db_name, int pages);
int wal_hook_replication_metadata(void*, sqlite3* db, const char* db_name, int pages);
int wal_hook_attachment(void*, sqlite3* db, const char* db_name, int pages);
int wal_hook_system_info(void*, sqlite3* db, const char* db_name, int pages);
int wal_hook_unrecognized(void*, sqlite3* db, const char* db_name, int pages);

// The entry point of a role.
WalHookFn wal_hook_for(DbRole role) noexcept;

// Installs the role's hook on `db` (replacing SQLite's automatic checkpoint on that connection).
void install_wal_hook(sqlite3* db, DbRole role) noexcept;

}  // namespace zelto::backend_sqlite3
