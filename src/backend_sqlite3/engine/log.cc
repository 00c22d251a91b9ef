#include "backend_sqlite3/engine/log.h"

#include <sqlcipher/sqlite3.h>

#include <atomic>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "backend_sqlite3/engine/fsync_vfs.h"
#include "backend_sqlite3/engine/memory.h"
#include "logging/log.h"

namespace zelto::backend_sqlite3 {
namespace {
constexpr std::string_view kSqliteTarget = "sqlite";
constexpr std::string_view kTarget = "zelto_backend_sqlite3::builder";
}  // namespace

void sqlite_log_callback(void*, int code, const char* message) {
  // SQLite's own texts quote the statement that failed and name tables and indexes, which are
  // made of collection and index names: beside an open encrypted instance they are withheld
  // like every other statement text, and the line keeps its level and code.
  const std::string text = logging::schema_text(message != nullptr ? std::string_view(message) : std::string_view());
  switch (code) {
    case SQLITE_SCHEMA:
      return;
    case SQLITE_OK:
      ZLOG_INFO(kSqliteTarget, text);
      return;
    case SQLITE_NOTICE_RECOVER_WAL:
    case SQLITE_NOTICE_RECOVER_ROLLBACK:
      ZLOG_DEBUG(kSqliteTarget,
                 fmt::format("sqlite successfully recovered from a previous abnormal shutdown: {}", text),
                 logging::field("result_code", code));
      return;
    default:
      ZLOG_WARN(kSqliteTarget, text, logging::field("error_code", code));
      return;
  }
}

namespace {
std::atomic<bool> memory_statistics_kept{false};
}  // namespace

void keep_sqlite_memory_statistics() { memory_statistics_kept.store(true, std::memory_order_release); }

bool ensure_process_setup() {
  static std::atomic<bool> started{false};
  static std::once_flag done;
  bool first = !started.exchange(true, std::memory_order_acq_rel);
  // The flag picks the build that does the set-up; the once-flag makes every other build wait
  // until the durable-sync layer is the default, so that none of their files escapes it.
  std::call_once(done, [] {
    int rc = sqlite3_config(SQLITE_CONFIG_LOG, sqlite_log_callback, nullptr);
    if (rc != SQLITE_OK) {
      ZLOG_ERROR(kTarget, "failed to setup sqlite logging",
                 logging::field("error", fmt::format("{} (code {})", sqlite3_errstr(rc), rc)));
    }
    // Nothing here reads SQLite's memory statistics, and keeping them takes one process-wide mutex
    // around every allocation SQLite makes: connections loading a large schema side by side (an
    // opening's first connections do) then mostly wait on each other. A refusal only costs that.
    if (!memory_statistics_kept.load(std::memory_order_acquire)) (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // A refusal means SQLite had started before (a host of its own opened a database first): its
    // allocator stays, which only costs the kept blocks.
    (void)sqlite3_config(SQLITE_CONFIG_MALLOC, &sqlite_memory_methods());
    fsync_vfs::register_fsync_vfs();
  });
  return first;
}

}  // namespace zelto::backend_sqlite3
