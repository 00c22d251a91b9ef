// At-rest encryption helpers: the secret passphrase, the 16-byte header probe that tells a
// plain database file from an encrypted one, and keying a connection. The key is handed to
// SQLCipher through its C API only: it never appears in SQL text, in SQLite's log or in an
// error message.
#pragma once

#include <sqlcipher/sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "quarvel_sqlite/connection.h"
#include "text_utils/passphrase.h"

namespace zelto::backend_sqlite3 {

// The secret passphrase; its bytes are wiped when it is destroyed or replaced.
using Passphrase = text_utils::Passphrase;

// What the first 16 bytes of a database file say.
enum class EncryptionProbe : std::uint8_t { Plain = 0, Encrypted = 1, Undetermined = 2 };

std::string_view encryption_probe_name(EncryptionProbe probe) noexcept;

// Plain when the first 16 bytes are "SQLite format 3" and a zero byte, Encrypted when they
// differ, Undetermined when the file cannot be opened or holds fewer than 16 bytes.
EncryptionProbe check_encryption_file(const std::filesystem::path& file);

// True only when 16 bytes were read and differ from the plain header.
bool is_encrypted_file(const std::filesystem::path& file);

// Keys the connection (sqlite3_key) with the passphrase's bytes.
std::expected<void, quarvel_sqlite::SqliteFailure> apply_key(sqlite3* db, const Passphrase& passphrase);

}  // namespace zelto::backend_sqlite3
