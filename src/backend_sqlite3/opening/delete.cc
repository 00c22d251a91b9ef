/*
 * Deletes a backend's database files, but only while nobody holds a reference to that database.
 * The count check and the unlinking both happen inside one path_refcounts::with_locked callback,
 * keyed by database_file_key. Backend::delete_ is the coroutine front of delete_database, and
 * Backend::in_use reads the same count without deleting.
 */
#include "backend_sqlite3/opening/delete.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/inner.h"
#include "backend_sqlite3/opening/probe.h"
#include "logging/log.h"
#include "text_utils/utf8.h"

namespace zelto::backend_sqlite3 {
namespace {
constexpr std::string_view kTarget = "zelto_backend_sqlite3";
}  // namespace

store_backend::Result<void> delete_database(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / "db.sql";
  if (!text_utils::is_utf8(file.native())) {
    return std::unexpected(store_backend::BackendError::other("DB path should be valid UTF-8"));
  }
  const std::filesystem::path key = database_file_key(dir);
  // Carries the result out of the callback, each path of which must set it before returning.
  std::optional<store_backend::Result<void>> outcome;
  path_refcounts::with_locked(key, [&](std::size_t count) {
    if (count != 0) {
      ZLOG_WARN(kTarget, fmt::format("SQLite3 Backend: refusing to delete backend with non-zero ({}) refcount, '{}'",
                                     count, key.string()));
      outcome = std::unexpected(store_backend::BackendError::backend_in_use());
      return;
    }
    std::vector<std::string> errors;
    // A failure doesn't stop the loop: if "db.sql-wal" can't be removed, "db.sql-shm" is still
    // tried.
    for (const char* name : {"db.sql", "db.sql-wal", "db.sql-shm"}) {
      std::filesystem::path path = dir / name;
      ZLOG_DEBUG(kTarget, fmt::format("SQLite3 Backend: deleting DB file... '{}'", path.string()));
      // A file that is already absent counts as deleted, so repeating the call succeeds.
      if (::unlink(path.c_str()) == 0 || errno == ENOENT) continue;
      // Take errno first, since the formatting and logging below may overwrite it.
      std::error_code ec(errno, std::generic_category());
      std::string debug = fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }} at '{}'", ec.value(),
                                      ec.default_error_condition().message(), ec.message(), path.string());
      ZLOG_ERROR(kTarget, debug);
      errors.push_back(std::move(debug));
    }
    if (errors.empty()) {
      outcome = store_backend::Result<void>{};
      return;
    }
    // The cause names every file that stayed, one line each, in file order.
    outcome = std::unexpected(store_backend::BackendError::other_with_source(
        fmt::format("SQLite3 Backend: Failed to delete DB files at path {}", dir.string()),
        fmt::format("{}", fmt::join(errors, "\n"))));
  });
  return std::move(*outcome);
}

// The answer can be out of date once returned, so delete_database does its own count.
bool Backend::in_use(const std::filesystem::path& dir) { return path_refcounts::count(database_file_key(dir)) != 0; }

// `dir` is taken by value so that the coroutine frame owns it. The body has no co_await, so the
// unlinking blocks the thread that runs the task.
runtime::Task<store_backend::Result<void>> Backend::delete_(std::filesystem::path dir) {
  co_return delete_database(dir);
}

}  // namespace zelto::backend_sqlite3
