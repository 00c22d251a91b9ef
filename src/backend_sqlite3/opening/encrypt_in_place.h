// Encrypting a plain database where it lies: for a database that must be encrypted under the
// instance's passphrase but was written in the clear (by a build that did not encrypt it).
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "backend_sqlite3/opening/encryption.h"
#include "store_backend/error.h"

namespace zelto::backend_sqlite3 {

// Beside "db.sql": the encrypted copy while it is written, before it takes the plain file's place.
inline constexpr std::string_view kEncryptingFileName = "db.sql-encrypting";

// When `dir`/"db.sql" is a plain database, rewrites it encrypted under `passphrase`, its records
// unchanged (those still in its WAL included). The copy is written beside it, checked, flushed
// and renamed over the plain file, and the plain file's WAL, shared memory and journal are gone
// before that, so that a crash at any moment leaves either the whole plain database (converted
// again at the next opening) or the whole encrypted one. A copy a crash cut short is removed first,
// whatever "db.sql" holds. True when the file was converted; false when it was not plain (encrypted,
// missing or unreadable: the opening decides). The caller makes sure that nothing else has the
// database open.
store_backend::Result<bool> encrypt_in_place(const std::filesystem::path& dir, const Passphrase& passphrase,
                                             std::chrono::milliseconds busy_timeout);

}  // namespace zelto::backend_sqlite3
