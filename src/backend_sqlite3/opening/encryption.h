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

namespace zelto::backend_sqlite3 {

// A passphrase. Its bytes are wiped when it is destroyed or replaced; its debug form never
// shows it.
class Passphrase {
 public:
  // A short text is copied out of the argument's inline buffer rather than moved, so the
  // argument is wiped too.
  explicit Passphrase(std::string text) : text_(std::move(text)) { wipe_moved_from(text); }
  Passphrase(const Passphrase& other) : text_(other.text_) {}
  Passphrase(Passphrase&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  Passphrase& operator=(const Passphrase& other);
  Passphrase& operator=(Passphrase&& other) noexcept;
  ~Passphrase() { wipe(); }

  std::string_view expose() const noexcept { return text_; }
  std::string debug() const { return "[REDACTED]"; }

 private:
  void wipe() noexcept;
  static void wipe_moved_from(std::string& s) noexcept;
  std::string text_;
};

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
