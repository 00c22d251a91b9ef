/*
 * Names a database by a canonical path and answers whether its file exists. The existence check
 * touches the disk, so on a runtime it goes to a blocking thread while the coroutine waits;
 * without one it runs on the caller's thread. Failures along the way become a fallback path or
 * false, not an error.
 */
#include "backend_sqlite3/opening/probe.h"

#include <system_error>

#include "backend_sqlite3/environment.h"
#include "runtime/runtime.h"
#include "utils/task_executor.h"

namespace zelto::backend_sqlite3 {

std::filesystem::path database_file_key(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(dir, ec);
  // Each fallback needs less of the file system: the last is purely lexical and may stay relative.
  if (ec) canonical = std::filesystem::absolute(dir, ec).lexically_normal();
  if (ec) canonical = dir.lexically_normal();
  // "a/b/" canonicalises with an empty last component.
  if (!canonical.has_filename() && canonical.has_parent_path() && canonical != canonical.root_path())
    canonical = canonical.parent_path();
  // A root directory keeps its empty last component, so "/" gives "/db.sql".
  return canonical / "db.sql";
}

namespace {
bool file_exists(const std::filesystem::path& file) {
  std::error_code ec;
  bool exists = std::filesystem::exists(file, ec);
  return !ec && exists;
}
}  // namespace

runtime::Task<bool> database_exists(std::filesystem::path dir) {
  std::filesystem::path file = dir / "db.sql";
  auto rt = runtime::Handle::try_current();
  if (!rt) co_return file_exists(file);
  // A refused job answers false, as a missing file does.
  auto job = utils::TaskExecutor(*rt).spawn_blocking("sqlite3_backend_exists", [file] { return file_exists(file); });
  auto answer = co_await job.join();
  // The join may bring no value, so that is tested before the answer is read.
  co_return answer.has_value() && *answer;
}

runtime::Task<bool> Backend::exists(std::filesystem::path dir) { return database_exists(std::move(dir)); }

}  // namespace zelto::backend_sqlite3
