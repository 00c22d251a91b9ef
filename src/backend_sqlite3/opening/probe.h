// Whether a database is there, without opening it.
#pragma once

#include <filesystem>

#include "runtime/task.h"

namespace zelto::backend_sqlite3 {

// The key a database is known by while environments use it: the canonical directory (symbolic
// links resolved, as far as the directory exists) joined with "db.sql". Opening and deletion
// both use it, so two spellings of one directory name one database.
std::filesystem::path database_file_key(const std::filesystem::path& dir);

// True only when the file system answered that `dir`/"db.sql" exists (even when it is empty or
// not a database); asked on a blocking thread when the caller runs on a runtime. Never fails.
runtime::Task<bool> database_exists(std::filesystem::path dir);

}  // namespace zelto::backend_sqlite3
