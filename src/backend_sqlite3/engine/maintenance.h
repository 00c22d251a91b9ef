// The incremental vacuum task of the document store's database. That database is created with
// incremental auto-vacuum, so pages freed by deletions stay in the file's freelist until asked
// back. After a start-up delay, and then about once per interval with random jitter, the task
// reads the freelist and page counts and, when enough space is free (and reclaiming is enabled),
// runs `incremental_vacuum` for a batch of pages followed by a truncating WAL checkpoint. It
// reports through the builder's callback and works only on the maintenance connection it is
// given, never on the pool's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "backend_sqlite3/opening/builder.h"
#include "quarvel_sqlite/connection.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"

namespace zelto::backend_sqlite3::maintenance {

// The maintenance connection behind an asynchronous mutex, shared by the environment and the
// task.
using SharedConnection = std::shared_ptr<runtime::Mutex<std::unique_ptr<quarvel_sqlite::Connection>>>;

inline constexpr std::string_view kMaintenanceTarget = "zelto_backend_sqlite3::maintenance";
inline constexpr std::string_view kTaskName = "incremental_vacuum_task";
// Length of one sleep of the start-up delay and of a cycle, in seconds.
inline constexpr std::uint64_t kSleepSliceSecs = 60;
// Page size used when the database does not tell.
inline constexpr std::int64_t kDefaultPageSize = 4096;

struct VacuumState {
  std::string db;  // the database's label in log events
  SharedConnection connection;
  service_registry::ServiceRegistry registry;
  IncrementalVacuumStats stats;
  std::shared_ptr<const BackendCallback> callback;
  // The page-cache budget the connection is counted in, when it has one.
  std::shared_ptr<CacheBudget> cache_budget;
  std::int64_t page_size = kDefaultPageSize;
  std::int64_t threshold_pages = 0;
  std::uint64_t batch_pages = 1000;
  std::int64_t page_count = -1;      // -1 while not read successfully
  std::int64_t freelist_count = -1;  // -1 while not read successfully
  bool vacuum_ok = false;
  bool checkpoint_ok = false;
  bool page_count_ok = false;
  bool freelist_ok = false;
  bool enabled = false;
};

class IncrementalVacuumTask {
 public:
  // The task body: runs until aborted, or ends at once when the database is not in incremental
  // auto-vacuum mode. Each time it takes the connection, the connection is fitted to its share of
  // `cache_budget` (when given) among the connections open then.
  static runtime::Task<void> execute(SharedConnection connection, service_registry::ServiceRegistry registry,
                                     std::shared_ptr<const BackendCallback> callback,
                                     std::shared_ptr<CacheBudget> cache_budget = nullptr);

  // Reads the threshold (in pages), the batch size and the enable flag; returns the flag.
  static bool refresh(VacuumState& state);
  // One reclaim attempt; `force` ignores the threshold.
  static runtime::Task<void> try_reclaim(VacuumState& state, bool force);
  static void report_space(const VacuumState& state);
  static void report_stats(const VacuumState& state);
};

// The spread of the jitter: min(interval - 2, jitter), 0 for intervals below 2 seconds.
std::uint64_t jitter_spread(std::uint64_t interval_secs, std::uint64_t jitter_secs) noexcept;
// The sleep target: interval - spread / 2 + r (r drawn in [0, spread)), never below 1 second so
// that tiny intervals do not spin.
std::uint64_t sleep_target(std::uint64_t interval_secs, std::uint64_t spread, std::uint64_t r) noexcept;

// A page size as SQLite reported it: an integer as is, a text parsed as a decimal integer with
// an optional sign, anything else 4096.
std::int64_t page_size_from(const std::optional<std::int64_t>& integer, const std::optional<std::string>& text) noexcept;

// The label of the connection's main database in log events: its file name, or "<unknown>".
std::string db_label(sqlite3* db);

}  // namespace zelto::backend_sqlite3::maintenance
