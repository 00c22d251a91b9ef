#include "backend_sqlite3/opening/encrypt_in_place.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <system_error>

#include "backend_sqlite3/opening/builder.h"
#include "backend_sqlite3/opening/db_role.h"
#include "logging/log.h"
#include "quarvel_sqlite/connection.h"
#include "quarvel_sqlite/manager.h"

namespace zelto::backend_sqlite3 {

// The helpers live in a namespace of their own: the unity build puts other files of this namespace
// in the same translation unit.
namespace in_place {
namespace {

namespace fs = std::filesystem;
using quarvel_sqlite::Connection;
using quarvel_sqlite::SqliteFailure;
using store_backend::BackendError;
using store_backend::Result;

constexpr std::string_view kTarget = "zelto_backend_sqlite3::encrypt_in_place";
constexpr std::string_view kPlainFileName = "db.sql";
// What SQLite may keep beside a database file.
constexpr std::string_view kSidecars[] = {"-wal", "-shm", "-journal"};

fs::path with_suffix(const fs::path& path, std::string_view suffix) { return fs::path(path.native() + std::string(suffix)); }

BackendError failed(std::string what, const std::error_code& ec) {
  return BackendError::other("encrypting a plain database: " + std::move(what) + ": " + ec.message());
}

Result<void> remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return std::unexpected(failed("could not remove " + path.string(), ec));
  return {};
}

// The copy and whatever SQLite kept beside it.
Result<void> remove_copy(const fs::path& copy) {
  if (auto removed = remove_file(copy); !removed) return removed;
  for (std::string_view suffix : kSidecars) {
    if (auto removed = remove_file(with_suffix(copy, suffix)); !removed) return removed;
  }
  return {};
}

// Writes what the file system holds of a file, or of a directory's entries, to the disk.
Result<void> flush(const fs::path& path, bool directory) {
  const int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC);
  if (fd == -1) return std::unexpected(failed("could not open " + path.string(), std::error_code(errno, std::generic_category())));
  int rc = 0;
  do {
    rc = ::fsync(fd);
  } while (rc == -1 && errno == EINTR);
  const int saved = errno;
  ::close(fd);
  if (rc == -1) return std::unexpected(failed("could not flush " + path.string(), std::error_code(saved, std::generic_category())));
  return {};
}

BackendError sqlite_failed(const SqliteFailure& failure) { return convert_sqlite_error(failure); }

void set_busy_timeout(Connection& conn, std::chrono::milliseconds busy_timeout) {
  sqlite3_busy_timeout(conn.raw(), static_cast<int>(std::min<std::int64_t>(busy_timeout.count(), INT_MAX)));
}

// The first column of the first row, as text; empty when there is no row.
std::expected<std::string, SqliteFailure> first_text(Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::string();
  return stmt->column_text(0);
}

// Exports every record of the plain database into the keyed copy. Closing the connection, the
// last one on the file, removes the plain database's WAL, which the checkpoint emptied first.
Result<void> export_copy(const fs::path& file, const fs::path& copy, const Passphrase& passphrase,
                         std::chrono::milliseconds busy_timeout) {
  auto opened = Connection::open(file.string(), quarvel_sqlite::Manager::kOpenFlags);
  if (!opened) return std::unexpected(sqlite_failed(opened.error()));
  Connection& conn = **opened;
  set_busy_timeout(conn, busy_timeout);

  {
    // Its first column is 1 when another connection kept the checkpoint from finishing.
    auto checkpoint = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!checkpoint) return std::unexpected(sqlite_failed(checkpoint.error()));
    auto row = checkpoint->step();
    if (!row) return std::unexpected(sqlite_failed(row.error()));
    if (*row && checkpoint->column_int64(0) != 0) return std::unexpected(BackendError::backend_in_use());
  }

  {
    // The key is bound as a value, so that it never appears in the statement's text.
    auto attach = conn.prepare("ATTACH DATABASE ?1 AS zelto_encrypting KEY ?2");
    if (!attach) return std::unexpected(sqlite_failed(attach.error()));
    if (auto bound = attach->bind_text(1, copy.string()); !bound) return std::unexpected(sqlite_failed(bound.error()));
    const std::string_view key = passphrase.expose();
    if (key.size() > static_cast<std::size_t>(INT_MAX)) {
      return std::unexpected(sqlite_failed(SqliteFailure{SQLITE_TOOBIG, "passphrase too long"}));
    }
    int rc = sqlite3_bind_blob(attach->raw(), 2, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_failed(conn.failure(rc)));
    auto attached = attach->step();
    sqlite3_clear_bindings(attach->raw());
    if (!attached) return std::unexpected(sqlite_failed(attached.error()));
  }
  // The copy needs no journal of its own: one cut short is thrown away and made again.
  auto exported = conn.execute_batch(
      "PRAGMA zelto_encrypting.journal_mode = OFF;"
      "SELECT sqlcipher_export('zelto_encrypting');"
      "DETACH DATABASE zelto_encrypting;");
  if (!exported) return std::unexpected(sqlite_failed(exported.error()));
  opened->reset();
  return {};
}

// The copy opens under the passphrase and its pages are sound.
Result<void> check_copy(const fs::path& copy, const Passphrase& passphrase, std::chrono::milliseconds busy_timeout) {
  auto opened = Connection::open(copy.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!opened) return std::unexpected(sqlite_failed(opened.error()));
  if (auto keyed = apply_key((*opened)->raw(), passphrase); !keyed) return std::unexpected(sqlite_failed(keyed.error()));
  set_busy_timeout(**opened, busy_timeout);
  auto checked = first_text(**opened, "PRAGMA quick_check");
  if (!checked) return std::unexpected(sqlite_failed(checked.error()));
  if (*checked != "ok") {
    return std::unexpected(BackendError::corrupt(SQLITE_CORRUPT, "the encrypted copy's PRAGMA quick_check reported: " + *checked));
  }
  return {};
}

Result<void> convert(const fs::path& dir, const fs::path& file, const fs::path& copy, const Passphrase& passphrase,
                     std::chrono::milliseconds busy_timeout) {
  if (auto exported = export_copy(file, copy, passphrase, busy_timeout); !exported) return exported;
  if (auto checked = check_copy(copy, passphrase, busy_timeout); !checked) return checked;
  // A WAL or journal of the plain file left beside the encrypted one would be read into it.
  std::error_code ec;
  const auto wal_size = fs::file_size(with_suffix(file, "-wal"), ec);
  if (!ec && wal_size > 0) return std::unexpected(BackendError::backend_in_use());
  for (std::string_view suffix : kSidecars) {
    if (auto removed = remove_file(with_suffix(file, suffix)); !removed) return removed;
  }
  if (auto flushed = flush(copy, false); !flushed) return flushed;
  fs::rename(copy, file, ec);
  if (ec) return std::unexpected(failed("could not rename " + copy.string(), ec));
  return flush(dir, true);
}

}  // namespace
}  // namespace in_place

store_backend::Result<bool> encrypt_in_place(const std::filesystem::path& dir, const Passphrase& passphrase, std::chrono::milliseconds busy_timeout) {
  using in_place::kPlainFileName;
  using in_place::kTarget;
  using in_place::convert;
  using in_place::remove_copy;
  const std::filesystem::path file = dir / kPlainFileName;
  const std::filesystem::path copy = dir / kEncryptingFileName;
  // Whatever an earlier conversion left is incomplete or was never renamed: the plain file was
  // still whole then, or the conversion is done and only the copy's own sidecars may remain.
  if (auto removed = remove_copy(copy); !removed) return std::unexpected(std::move(removed.error()));
  if (check_encryption_file(file) != EncryptionProbe::Plain) return false;
  const std::string_view role = db_role_label(classify_db_role(file));
  ZLOG_INFO(kTarget, "encrypting a database written in the clear", logging::field("db", role));
  if (auto converted = convert(dir, file, copy, passphrase, busy_timeout); !converted) {
    ZLOG_WARN(kTarget, "the database stays in the clear: encrypting it failed", logging::field("db", role),
              logging::display("error", converted.error().message()));
    (void)remove_copy(copy);
    return std::unexpected(std::move(converted.error()));
  }
  ZLOG_INFO(kTarget, "the database is encrypted now", logging::field("db", role));
  return true;
}

}  // namespace zelto::backend_sqlite3
