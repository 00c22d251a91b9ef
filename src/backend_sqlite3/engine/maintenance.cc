/*
 * Gives free pages of a database back to the file system from one long-running coroutine. It
 * learns the database's label, mode and page size, waits out the start-up delay, then loops: sleep
 * to a jittered target, re-read the parameters, measure the free space, reclaim a batch if there
 * is enough, report. The state lives in that coroutine's frame and is passed by reference to the
 * steps it awaits; the page size must be known before the threshold is turned into pages. The
 * connection is unlocked during the sleeps.
 */
#include "backend_sqlite3/engine/maintenance.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <random>

#include <fmt/format.h>

#include "configuration/store.h"
#include "logging/log.h"
#include "time/backend.h"
#include "time/instant.h"

namespace zelto::backend_sqlite3::maintenance {
namespace {

using quarvel_sqlite::Connection;
using quarvel_sqlite::SqliteFailure;

// The event fields every log line of the task carries.
#define ZELTO_VACUUM_FIELDS(state) logging::field("db", (state).db), logging::field("task", "incremental_vacuum")

std::string failure_text(const SqliteFailure& f) { return fmt::format("{} (code {})", f.message, f.extended_code); }

// The first column of the first row of a pragma; every row is consumed.
std::expected<std::int64_t, SqliteFailure> pragma_int(Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(SqliteFailure{SQLITE_ERROR, sql + " returned no row"});
  std::int64_t value = stmt->column_int64(0);
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  return value;
}

std::expected<void, SqliteFailure> run_to_end(Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

configuration::ParameterStore& params(const VacuumState& state) { return *parameter_store_of(state.registry); }

std::uint64_t param_u64(const service_registry::ServiceRegistry& registry, std::string_view name) {
  return parameter_store_of(registry)->get<std::uint64_t>(name);
}

std::uint64_t random_below(std::uint64_t bound) {
  // A bound of 0 is answered first, since bound - 1 would wrap to the largest 64-bit value and the
  // draw would cover the whole range.
  if (bound == 0) return 0;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(rng);
}

runtime::Task<void> sleep_secs(std::uint64_t secs) {
  // The cap of 2^30 seconds, about 34 years, is applied while the value is still unsigned, so a
  // huge parameter can neither turn negative in the cast nor overflow a count of nanoseconds.
  auto delay = time::delay_for(std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(secs, 1u << 30))));
  co_await delay.wait();
}

std::uint64_t whole_secs(time::Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

std::uint64_t jitter_spread(std::uint64_t interval_secs, std::uint64_t jitter_secs) noexcept {
  if (interval_secs < 2) return 0;
  return std::min(interval_secs - 2, jitter_secs);
}

std::uint64_t sleep_target(std::uint64_t interval_secs, std::uint64_t spread, std::uint64_t r) noexcept {
  // Taking half the spread off centres the draw on the interval: 3600 with spread 1200 gives a
  // base of 3000, and r from 0 to 1199 gives 3000 to 4199. The inner min keeps the unsigned
  // subtraction from wrapping.
  std::uint64_t base = interval_secs - std::min(interval_secs, spread / 2);
  return std::max<std::uint64_t>(1, base + r);
}

std::int64_t page_size_from(const std::optional<std::int64_t>& integer, const std::optional<std::string>& text) noexcept {
  if (integer) return *integer;
  if (!text || text->empty()) return kDefaultPageSize;
  std::string_view digits(*text);
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Trailing characters reject the whole text, so "4k" gives 4096 and not 4; a lone sign or a
  // number too large for 64 bits gives the default as well.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return kDefaultPageSize;
  return negative ? -value : value;
}

std::string db_label(sqlite3* db) {
  // This SQLite has no sqlite3_db_name: database number 0 is always "main", so its file name
  // labels it.
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr || *file == '\0') return "<unknown>";
  return file;
}

namespace {
// The connection the task has just taken, at its share of the page-cache budget: it took its
// share at the opening, before the pool's connections joined, and holds it between the task's
// steps, when nothing lends it.
Connection& taken(const VacuumState& state, Connection& conn) noexcept {
  if (state.cache_budget) state.cache_budget->fit(conn);
  return conn;
}
}  // namespace

// Runs before each attempt, so changed parameters apply from the next cycle on. The division
// rounds down: 10000 bytes at 4096 per page is 2 pages, and less than one page becomes 0, which
// lets even an empty freelist through. A page size of zero or less, which page_size_from can
// return, is replaced by the default here.
bool IncrementalVacuumTask::refresh(VacuumState& state) {
  auto& store = params(state);
  auto threshold_bytes = store.get<std::uint64_t>("backend_sqlite3_incremental_vacuum_threshold_bytes");
  state.threshold_pages =
      state.page_size > 0 ? static_cast<std::int64_t>(threshold_bytes / static_cast<std::uint64_t>(state.page_size))
                          : static_cast<std::int64_t>(threshold_bytes / kDefaultPageSize);
  state.batch_pages = store.get<std::uint64_t>("backend_sqlite3_incremental_vacuum_batch_pages");
  state.enabled = store.get<bool>("backend_sqlite3_enable_incremental_vacuum_reclaim");
  return state.enabled;
}

runtime::Task<void> IncrementalVacuumTask::try_reclaim(VacuumState& state, bool force) {
  {
    // The lock is held from the first count to the checkpoint and released before the statistics
    // are reported, so the callback runs without it. The early returns skip that report.
    auto guard = co_await state.connection->lock();
    // Closed by the environment's end: the task is aborted and goes at its next wait.
    if (!*guard) co_return;
    Connection& conn = taken(state, **guard);

    // Reset first, so a failed read leaves -1 and not an earlier cycle's count. The flag ties the
    // warning to the change from working to failing, so a lasting failure doesn't repeat it.
    state.freelist_count = -1;
    if (auto v = pragma_int(conn, "PRAGMA freelist_count"); v) {
      state.freelist_count = *v;
      state.freelist_ok = true;
    } else {
      if (state.freelist_ok) {
        ZLOG_WARN(kMaintenanceTarget, "failed to obtain freelist count", ZELTO_VACUUM_FIELDS(state),
                  logging::field("error", failure_text(v.error())));
      }
      state.freelist_ok = false;
    }

    state.page_count = -1;
    if (auto v = pragma_int(conn, "PRAGMA page_count"); v) {
      state.page_count = *v;
      state.page_count_ok = true;
    } else {
      if (state.page_count_ok) {
        ZLOG_WARN(kMaintenanceTarget, "failed to obtain page count", ZELTO_VACUUM_FIELDS(state),
                  logging::field("error", failure_text(v.error())));
      }
      state.page_count_ok = false;
    }

    // An unread freelist count of -1 is below any threshold of 0 or more, so it ends an unforced
    // attempt, while a forced one goes on regardless.
    if (!force && state.freelist_count < state.threshold_pages) co_return;

    state.stats.last = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    auto start = std::chrono::steady_clock::now();
    auto vacuum = run_to_end(conn, fmt::format("PRAGMA incremental_vacuum({})", state.batch_pages));
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    state.stats.duration_us = static_cast<std::uint64_t>(micros.count());
    state.stats.total_duration_us += state.stats.duration_us;

    if (vacuum) {
      state.vacuum_ok = true;
      // In WAL mode the shortened database sits in the log until a checkpoint copies it over, so
      // the main file shrinks here and not at the vacuum; TRUNCATE also cuts the log file to zero
      // length.
      auto checkpoint = run_to_end(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
      if (checkpoint) {
        state.checkpoint_ok = true;
        std::int64_t after = pragma_int(conn, "PRAGMA freelist_count").value_or(0);
        // The counter adds up over attempts. The max turns a negative difference into 0, for
        // example -1 - 250 after a failed first count, which would otherwise become a huge
        // unsigned number.
        state.stats.freed += static_cast<std::uint64_t>(std::max<std::int64_t>(0, state.freelist_count - after));
        ZLOG_DEBUG(kMaintenanceTarget, "incremental vacuum reclaimed pages", ZELTO_VACUUM_FIELDS(state),
                   logging::field("self.freelist_count", state.freelist_count), logging::field("after", after));
      } else {
        if (state.checkpoint_ok) {
          ZLOG_WARN(kMaintenanceTarget, "checkpoint(TRUNCATE) failed", ZELTO_VACUUM_FIELDS(state),
                    logging::field("error", failure_text(checkpoint.error())));
        }
        state.checkpoint_ok = false;
        state.stats.failures += 1;
      }
    } else {
      if (state.vacuum_ok) {
        ZLOG_WARN(kMaintenanceTarget, "vacuum failed", ZELTO_VACUUM_FIELDS(state),
                  logging::field("error", failure_text(vacuum.error())));
      }
      state.vacuum_ok = false;
      state.stats.failures += 1;
    }
  }
  report_stats(state);
}

void IncrementalVacuumTask::report_space(const VacuumState& state) {
  if (!state.callback) return;
  // An unread count is reported as no value, since -1 would otherwise come out as -4096 bytes. The
  // counts predate the attempt, so 250 free pages of 4096 are told as 1024000 bytes even if it
  // freed them.
  auto bytes = [&](std::int64_t count) -> std::optional<std::int64_t> {
    if (count < 0) return std::nullopt;
    return count * state.page_size;
  };
  (*state.callback)(BackendInfoEvent{BackendInfoEvent::ReclaimableBytes{bytes(state.freelist_count)}});
  (*state.callback)(BackendInfoEvent{BackendInfoEvent::DbPageCountBytes{bytes(state.page_count)}});
  ZLOG_DEBUG(kMaintenanceTarget, "incremental vacuum space", ZELTO_VACUUM_FIELDS(state),
             logging::field("freelist_count", state.freelist_count), logging::field("page_count", state.page_count));
}

void IncrementalVacuumTask::report_stats(const VacuumState& state) {
  if (!state.callback) return;
  (*state.callback)(BackendInfoEvent{BackendInfoEvent::ReclaimStats{state.stats}});
  ZLOG_DEBUG(kMaintenanceTarget, "incremental vacuum stats", ZELTO_VACUUM_FIELDS(state),
             logging::display("stats", state.stats.debug()));
}

runtime::Task<void> IncrementalVacuumTask::execute(SharedConnection connection,
                                                   service_registry::ServiceRegistry registry,
                                                   std::shared_ptr<const BackendCallback> callback,
                                                   std::shared_ptr<CacheBudget> cache_budget) {
  VacuumState state;
  state.cache_budget = std::move(cache_budget);
  state.connection = std::move(connection);
  state.registry = std::move(registry);
  state.callback = std::move(callback);
  {
    auto guard = co_await state.connection->lock();
    if (!*guard) co_return;
    Connection& conn = taken(state, **guard);
    state.db = db_label(conn.raw());
    // Mode 2 is incremental. Another mode ends the task, but a failed read doesn't: the task then
    // goes on.
    if (auto mode = pragma_int(conn, "PRAGMA auto_vacuum"); mode && *mode != 2) {
      ZLOG_DEBUG(kMaintenanceTarget, "incremental vacuum", ZELTO_VACUUM_FIELDS(state), logging::field("state", "disabled"));
      co_return;
    }
    std::optional<std::int64_t> integer;
    std::optional<std::string> text;
    if (auto stmt = conn.prepare("PRAGMA page_size"); stmt) {
      if (auto row = stmt->step(); row && *row) {
        if (stmt->column_type(0) == SQLITE_INTEGER) {
          integer = stmt->column_int64(0);
        } else if (stmt->column_type(0) == SQLITE_TEXT) {
          if (auto t = stmt->column_text(0); t) text = std::move(*t);
        }
      }
    }
    state.page_size = page_size_from(integer, text);
    ZLOG_DEBUG(kMaintenanceTarget, "incremental vacuum page size", ZELTO_VACUUM_FIELDS(state),
               logging::field("page_size", state.page_size));
  }

  auto started = time::Instant::now();
  // The delay is re-read after each slice and the slice isn't cut to fit: 90 seconds take two
  // slices, 120 seconds, and 0 skips the loop.
  while (whole_secs(started.elapsed()) <
         param_u64(state.registry, "backend_sqlite3_incremental_vacuum_startup_delay_secs")) {
    co_await sleep_secs(kSleepSliceSecs);
  }

  ZLOG_TRACE(kMaintenanceTarget, "starting", ZELTO_VACUUM_FIELDS(state));
  // The forced attempt has its one chance here; if reclaiming is switched on later, the threshold
  // applies from the start.
  if (refresh(state)) co_await try_reclaim(state, /*force=*/true);

  for (;;) {
    std::uint64_t interval = param_u64(state.registry, "backend_sqlite3_incremental_vacuum_interval_secs");
    std::uint64_t jitter = param_u64(state.registry, "backend_sqlite3_incremental_vacuum_max_jitter_secs");
    std::uint64_t spread = jitter_spread(interval, jitter);
    std::uint64_t target = sleep_target(interval, spread, random_below(spread));
    auto cycle_start = time::Instant::now();
    // Sleeping in slices lets a new interval or jitter take effect within a minute. The target is
    // redrawn just when one of them changed, and cycle_start stays, so time already slept counts:
    // a drop from 3600 to 60 without jitter ends the wait at that check.
    while (cycle_start.elapsed() < std::chrono::seconds(static_cast<std::int64_t>(target))) {
      co_await sleep_secs(std::min(target, kSleepSliceSecs));
      std::uint64_t i = param_u64(state.registry, "backend_sqlite3_incremental_vacuum_interval_secs");
      std::uint64_t j = param_u64(state.registry, "backend_sqlite3_incremental_vacuum_max_jitter_secs");
      if (i != interval || j != jitter) {
        interval = i;
        jitter = j;
        spread = jitter_spread(interval, jitter);
        target = sleep_target(interval, spread, random_below(spread));
      }
    }
    ZLOG_TRACE(kMaintenanceTarget, "check cycle running", ZELTO_VACUUM_FIELDS(state));
    if (refresh(state)) {
      co_await try_reclaim(state, /*force=*/false);
      report_space(state);
    }
    ZLOG_TRACE(kMaintenanceTarget, "check cycle complete", ZELTO_VACUUM_FIELDS(state));
  }
}

#undef ZELTO_VACUUM_FIELDS

}  // namespace zelto::backend_sqlite3::maintenance
