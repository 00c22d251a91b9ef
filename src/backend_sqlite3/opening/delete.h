// Deleting a database's files while no environment uses it.
#pragma once

#include <filesystem>

#include "store_backend/error.h"

namespace zelto::backend_sqlite3 {

// Removes "db.sql", "db.sql-wal" and "db.sql-shm" from `dir`, in this order; files that are not
// there are no failure. The check that no environment uses the database and the removals are
// one step under the lock that environments are counted under, keyed by the database's
// canonical path: no backend on the same database can be opened between them.
// `BackendInUse` while a backend on the database is alive (or being opened); `Other` when a
// file could not be removed.
store_backend::Result<void> delete_database(const std::filesystem::path& dir);

}  // namespace zelto::backend_sqlite3
