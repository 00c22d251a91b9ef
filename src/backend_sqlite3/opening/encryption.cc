/*
 * Tells plain database files from others by their first 16 bytes, and keys open connections. The
 * probe reads the file directly, without SQLite, so it needs no passphrase. Its Encrypted answer
 * means only that the header differs from the plain one, not that some key would open the file.
 */
#include "backend_sqlite3/opening/encryption.h"
#include "quarvel_sqlite/connection.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

namespace zelto::backend_sqlite3 {

std::string_view encryption_probe_name(EncryptionProbe probe) noexcept {
  switch (probe) {
    case EncryptionProbe::Plain: return "Plain";
    case EncryptionProbe::Encrypted: return "Encrypted";
    case EncryptionProbe::Undetermined: return "Undetermined";
  }
  return "Undetermined";
}

namespace {

constexpr std::array<char, 16> kPlainHeader{'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                            'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

// The first 16 bytes, or false when they could not all be read.
bool read_header(const std::filesystem::path& file, std::array<char, 16>& out) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd == -1) return false;
  std::size_t got = 0;
  while (got < out.size()) {
    // One read may return less than was asked for, so the next continues at `got`: after 10 bytes
    // it asks for the 6 still lacking.
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file, a negative count an error other than EINTR; both leave `got`
    // below 16.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == out.size();
}

}  // namespace

EncryptionProbe check_encryption_file(const std::filesystem::path& file) {
  std::array<char, 16> header{};
  if (!read_header(file, header)) return EncryptionProbe::Undetermined;
  return header == kPlainHeader ? EncryptionProbe::Plain : EncryptionProbe::Encrypted;
}

bool is_encrypted_file(const std::filesystem::path& file) {
  return check_encryption_file(file) == EncryptionProbe::Encrypted;
}

std::expected<void, quarvel_sqlite::SqliteFailure> apply_key(sqlite3* db, const Passphrase& passphrase) {
  std::string_view key = passphrase.expose();
  if (key.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(quarvel_sqlite::SqliteFailure{SQLITE_TOOBIG, "passphrase too long"});
  }
  // The length is passed as an int, hence the bound above. A wrong passphrase is not noticed here:
  // it shows at the first read of the database.
  int rc = sqlite3_key(db, key.data(), static_cast<int>(key.size()));
  if (rc != SQLITE_OK) {
    return std::unexpected(quarvel_sqlite::SqliteFailure{sqlite3_extended_errcode(db), quarvel_sqlite::failure_message(db, rc)});
  }
  return {};
}

}  // namespace zelto::backend_sqlite3
