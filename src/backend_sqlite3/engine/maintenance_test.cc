/*
 * Tests the schedule arithmetic as plain functions, and the task itself against real SQLite files
 * under virtual time. The fixture sets no start-up delay, no jitter and a 60 second interval, so a
 * test spawns the task, advances the clock by exact amounts and counts the events the callback
 * gathered. A stats event comes from an attempt that ran the vacuum, a pair of space events from
 * an enabled cycle. Tests that spawn the task abort it at the end, as it doesn't finish by itself.
 */
#include "backend_sqlite3/engine/maintenance.h"

#include <gtest/gtest.h>

#include <mutex>

#include "backend_sqlite3/opening/builder_test_support.h"
#include "backend_sqlite3/engine/log.h"
#include "configuration/persistable_file.h"
#include "configuration/store.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "time/virtual_time.h"
#include "utils/task_executor.h"

namespace zelto::backend_sqlite3::maintenance {
namespace {

using testing::TempDir;

TEST(VacuumSchedule, SleepTargetsStayWithinTheJitter) {
  struct Case {
    std::uint64_t interval, jitter, spread, min_target, max_target;
  };
  const Case cases[] = {
      {3600, 1200, 1200, 3000, 4199},  // the defaults
      {10, 1200, 8, 6, 13},            // the spread never exceeds interval - 2
      {60, 0, 0, 60, 60},              // no jitter: the interval itself
      {2, 5, 0, 2, 2},
      {1, 5, 0, 1, 1},  // below 2 seconds: no spread, and never below one second
      {0, 0, 0, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jitter_spread(c.interval, c.jitter), c.spread) << c.interval << "/" << c.jitter;
    EXPECT_EQ(sleep_target(c.interval, c.spread, 0), c.min_target) << c.interval << "/" << c.jitter;
    // r is drawn below the spread, so its largest value is spread - 1: for 10 and 1200 the target
    // runs from 10 - 4 + 0 = 6 to 10 - 4 + 7 = 13.
    std::uint64_t top = c.spread == 0 ? 0 : c.spread - 1;
    EXPECT_EQ(sleep_target(c.interval, c.spread, top), c.max_target) << c.interval << "/" << c.jitter;
  }
}

TEST(VacuumSchedule, PageSizeAsReported) {
  EXPECT_EQ(page_size_from(4096, std::nullopt), 4096);
  EXPECT_EQ(page_size_from(std::nullopt, "8192"), 8192);
  EXPECT_EQ(page_size_from(std::nullopt, "+1024"), 1024);
  EXPECT_EQ(page_size_from(std::nullopt, "-1"), -1);
  EXPECT_EQ(page_size_from(std::nullopt, "4k"), 4096);
  EXPECT_EQ(page_size_from(std::nullopt, ""), 4096);
  EXPECT_EQ(page_size_from(std::nullopt, "+"), 4096);
  EXPECT_EQ(page_size_from(std::nullopt, std::nullopt), 4096);
}

// A database with incremental auto-vacuum (or not) whose freelist holds pages.
std::unique_ptr<quarvel_sqlite::Connection> make_db(const std::filesystem::path& file, int auto_vacuum) {
  ensure_process_setup();
  auto conn = quarvel_sqlite::Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(conn.has_value());
  auto& c = **conn;
  EXPECT_TRUE(c.execute_batch("PRAGMA auto_vacuum = " + std::to_string(auto_vacuum) +
                              "; PRAGMA journal_mode = WAL; CREATE TABLE t(x);"
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                              "INSERT INTO t SELECT randomblob(3000) FROM n; DELETE FROM t;")
                  .has_value());
  return std::move(*conn);
}

// Member order matters: executor_ is built from vt_, and params_ is filled in the constructor body
// from executor_. Destruction runs the other way round, so the clock outlives what runs on it.
class VacuumTaskTest : public ::testing::Test {
 protected:
  VacuumTaskTest() : executor_(vt_.handle()) {
    auto file = std::make_shared<configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/zelto/overrides.json"), configuration::PersistableFileLayer::Map{}, 2);
    params_.emplace(configuration::ParameterStore::create(executor_, {file}, file));
    (void)registry_.register_service(*params_);
    set<std::uint64_t>("backend_sqlite3_incremental_vacuum_startup_delay_secs", 0);
    set<std::uint64_t>("backend_sqlite3_incremental_vacuum_interval_secs", 60);
    set<std::uint64_t>("backend_sqlite3_incremental_vacuum_max_jitter_secs", 0);
    set<std::uint64_t>("backend_sqlite3_incremental_vacuum_batch_pages", 50);
  }
  template <class T>
  void set(std::string_view name, T value) {
    ASSERT_TRUE(params_->set<T>(name, value).has_value());
    vt_.run_until_idle();
  }

  SharedConnection share(std::unique_ptr<quarvel_sqlite::Connection> conn) {
    return std::make_shared<runtime::Mutex<std::unique_ptr<quarvel_sqlite::Connection>>>(std::move(conn));
  }
  // The callback captures the fixture, so a task holding it must be gone before the fixture is
  // destroyed. That is why the tests abort the task and run until idle before they return.
  std::shared_ptr<const BackendCallback> callback() {
    return std::make_shared<const BackendCallback>([this](const BackendInfoEvent& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    });
  }
  std::vector<BackendInfoEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  time::VirtualTime vt_;
  utils::TaskExecutor executor_;
  service_registry::ServiceRegistry registry_;
  std::optional<configuration::ParameterStore> params_;
  TempDir tmp_;
  std::mutex mu_;
  std::vector<BackendInfoEvent> events_;
};

TEST_F(VacuumTaskTest, ADatabaseWithoutIncrementalVacuumEndsTheTask) {
  for (int mode : {0, 1}) {
    auto file = tmp_ / ("db" + std::to_string(mode) + ".sql");
    auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
    {
      logging::ScopedSinks capture(logging::installed_sinks_and(sink));
      vt_.run(IncrementalVacuumTask::execute(share(make_db(file, mode)), registry_, callback()));
    }
    std::size_t disabled = 0;
    for (const auto& e : sink->events()) {
      if (e.target != kMaintenanceTarget) continue;
      // format_value puts quotes round a string, so the expected text has them too.
      for (const auto& f : e.fields) disabled += f.name == "state" && logging::format_value(f.value) == "\"disabled\"";
    }
    EXPECT_EQ(disabled, 1u) << mode;
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(VacuumTaskTest, FirstAttemptIsForcedThenCyclesNeedTheThreshold) {
  set<bool>("backend_sqlite3_enable_incremental_vacuum_reclaim", true);
  auto file = tmp_ / "db.sql";
  auto conn = make_db(file, 2);
  auto task = vt_.spawn("vacuum", IncrementalVacuumTask::execute(share(std::move(conn)), registry_, callback()));
  vt_.run_until_idle();

  // The forced first attempt: 50 pages back, no space report.
  auto first = events();
  ASSERT_EQ(first.size(), 1u);
  auto stats = std::get<BackendInfoEvent::ReclaimStats>(first[0].event).stats;
  EXPECT_EQ(stats.freed, 50u);
  EXPECT_EQ(stats.failures, 0u);
  EXPECT_GT(stats.last.time_since_epoch().count(), 0);
  EXPECT_EQ(stats.total_duration_us, stats.duration_us);

  // A cycle below the threshold reclaims nothing but reports the space.
  vt_.advance(std::chrono::seconds(60));
  auto second = events();
  // About 250 pages are still free, which is below the default threshold, so the cycle adds its
  // two space events and no stats: 1 + 2 = 3.
  ASSERT_EQ(second.size(), 3u);
  auto reclaimable = std::get<BackendInfoEvent::ReclaimableBytes>(second[1].event).bytes;
  auto total = std::get<BackendInfoEvent::DbPageCountBytes>(second[2].event).bytes;
  ASSERT_TRUE(reclaimable && total);
  EXPECT_GT(*reclaimable, 0);
  EXPECT_EQ(*reclaimable % 4096, 0);
  EXPECT_GT(*total, *reclaimable);

  // With a threshold of one page, the next cycle reclaims again.
  set<std::uint64_t>("backend_sqlite3_incremental_vacuum_threshold_bytes", 4096);
  // The batch is far above the roughly 250 pages left, so one attempt empties the freelist. Three
  // events are added, the stats first, as the attempt reports them before the cycle reports space.
  set<std::uint64_t>("backend_sqlite3_incremental_vacuum_batch_pages", 100000);
  vt_.advance(std::chrono::seconds(60));
  auto third = events();
  ASSERT_EQ(third.size(), 6u);
  auto again = std::get<BackendInfoEvent::ReclaimStats>(third[3].event).stats;
  // The space report tells the free space the cycle found, before it reclaimed it all.
  EXPECT_EQ(std::get<BackendInfoEvent::ReclaimableBytes>(third[4].event).bytes, reclaimable);
  EXPECT_EQ(again.freed, 50u + static_cast<std::uint64_t>(*reclaimable / 4096));
  task.abort();
  vt_.run_until_idle();

  // Where the command-line shell is installed, an independent reader confirms from the file that
  // the freelist is empty and the mode is still 2.
  if (testing::tool_available("sqlite3")) {
    EXPECT_EQ(testing::run_cli("sqlite3", file, "PRAGMA freelist_count;\nPRAGMA auto_vacuum;").output, "0\n2");
  }
}

TEST_F(VacuumTaskTest, DisabledReclaimNeverVacuumsNorReports) {
  // The flag isn't set here, so the test rests on its default being off. The task has to stay
  // alive through disabled cycles, or switching the flag on later would have no effect.
  auto task = vt_.spawn("vacuum", IncrementalVacuumTask::execute(share(make_db(tmp_ / "db.sql", 2)), registry_,
                                                                 callback()));
  vt_.run_until_idle();
  for (int i = 0; i < 3; ++i) vt_.advance(std::chrono::seconds(60));
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(task.is_finished());
  // Turned on later: no forced attempt, the threshold applies.
  set<bool>("backend_sqlite3_enable_incremental_vacuum_reclaim", true);
  vt_.advance(std::chrono::seconds(60));
  auto seen = events();
  // Two events and no stats: the forced attempt was passed over while the flag was off and isn't
  // made up, and about 300 free pages stay below the default threshold.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].tag(), BackendInfoEvent::Tag::ReclaimableBytes);
  EXPECT_EQ(seen[1].tag(), BackendInfoEvent::Tag::DbPageCountBytes);
  task.abort();
  vt_.run_until_idle();
}

TEST_F(VacuumTaskTest, ACycleStartsAtTheFirstSliceNotBelowItsTarget) {
  set<std::uint64_t>("backend_sqlite3_incremental_vacuum_interval_secs", 100);
  set<bool>("backend_sqlite3_enable_incremental_vacuum_reclaim", true);
  auto task = vt_.spawn("vacuum", IncrementalVacuumTask::execute(share(make_db(tmp_ / "db.sql", 2)), registry_,
                                                                 callback()));
  vt_.run_until_idle();
  ASSERT_EQ(events().size(), 1u);  // the forced attempt
  // At 100 seconds the task is inside its second slice: the check at 60 found 60 < 100 and slept
  // 60 more. It wakes at 120, where the cycle adds its two space events to the first one.
  vt_.advance(std::chrono::seconds(100));
  EXPECT_EQ(events().size(), 1u) << "a 100 s target sleeps two 60 s slices";
  vt_.advance(std::chrono::seconds(20));
  EXPECT_EQ(events().size(), 3u);
  task.abort();
  vt_.run_until_idle();
}

TEST_F(VacuumTaskTest, StartUpDelayIsCountedInWholeSlices) {
  set<std::uint64_t>("backend_sqlite3_incremental_vacuum_startup_delay_secs", 90);
  set<bool>("backend_sqlite3_enable_incremental_vacuum_reclaim", true);
  auto task = vt_.spawn("vacuum", IncrementalVacuumTask::execute(share(make_db(tmp_ / "db.sql", 2)), registry_,
                                                                 callback()));
  vt_.run_until_idle();
  vt_.advance(std::chrono::seconds(60));
  EXPECT_TRUE(events().empty()) << "60 s < 90 s: another slice";
  vt_.advance(std::chrono::seconds(60));
  EXPECT_EQ(events().size(), 1u) << "the forced attempt after 120 s";
  task.abort();
  vt_.run_until_idle();
}

// The maintenance connection takes its share of the page-cache budget at the opening, before the
// pool's connections join: the task fits it to its share among the connections open each time it
// takes it, whether others joined or left since.
TEST_F(VacuumTaskTest, TheTaskTakesItsConnectionAtItsShareOfTheCacheBudget) {
  // try_reclaim is what takes the connection in a cycle, so with the flag off the share would not
  // be refitted after the start.
  set<bool>("backend_sqlite3_enable_incremental_vacuum_reclaim", true);
  const auto file = tmp_ / "db.sql";
  auto budget = std::make_shared<CacheBudget>(1200);
  ConnectionSettings settings;
  settings.cache_budget = budget;
  const auto hook = make_post_create_hook(settings);
  // The hook counts a connection in the budget and gives it its share at the opening; a connection
  // that is already open keeps its cache size until it is fitted again.
  auto join = [&] {
    auto conn = quarvel_sqlite::Connection::open(file.string(), SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(conn.has_value());
    EXPECT_TRUE(conn.has_value() && hook(**conn).has_value());
    return conn ? std::move(*conn) : nullptr;
  };
  auto maintenance = make_db(file, 2);
  ASSERT_TRUE(hook(*maintenance).has_value());
  std::vector<std::unique_ptr<quarvel_sqlite::Connection>> others;
  others.push_back(join());
  auto shared = share(std::move(maintenance));
  auto cache_kib = [&]() -> std::int64_t {
    // The connection can be taken here because the task lets it go while it sleeps; 0 marks a
    // failure, which no expected share equals. SQLite reports a size set in KiB as a negative
    // number, hence the minus below.
    auto guard = shared->try_lock();
    if (!guard) return 0;
    auto stmt = (**guard)->prepare("PRAGMA cache_size");
    return stmt && stmt->step().value_or(false) ? -stmt->column_int64(0) : 0;
  };
  EXPECT_EQ(cache_kib(), 1200) << "the share it took alone";
  auto task = vt_.spawn("vacuum", IncrementalVacuumTask::execute(shared, registry_, callback(), budget));
  vt_.run_until_idle();
  // The 1200 KiB are split evenly: 600 each for two open connections, 400 for three, and 1200
  // again once the maintenance connection is alone.
  EXPECT_EQ(cache_kib(), 600) << "at its start, beside one other";
  // Each cycle takes the connection (the reclaim is on).
  others.push_back(join());
  vt_.advance(std::chrono::seconds(60));
  EXPECT_EQ(cache_kib(), 400) << "a cycle after a third joined";
  others.clear();
  vt_.advance(std::chrono::seconds(60));
  EXPECT_EQ(cache_kib(), 1200) << "a cycle after the others closed";
  task.abort();
  vt_.run_until_idle();
}

TEST(VacuumLabel, FileNameOrUnknown) {
  TempDir tmp;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((tmp / "x.sql").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(db_label(db), (tmp / "x.sql").string());
  sqlite3_close(db);
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  EXPECT_EQ(db_label(db), "<unknown>");
  sqlite3_close(db);
}

TEST(VacuumStats, DebugForm) {
  IncrementalVacuumStats s;
  s.freed = 3;
  // 86400 seconds is one full day past the epoch, hence 2 January, and the 5 nanoseconds check
  // that the fraction is padded to nine digits.
  s.last = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(86400) + std::chrono::nanoseconds(5));
  s.duration_us = 7;
  s.total_duration_us = 9;
  EXPECT_EQ(s.debug(),
            "IncrementalVacuumStats { freed: 3, failures: 0, last: 1970-01-02T00:00:00.000000005Z, duration_us: 7, "
            "total_duration_us: 9 }");
}

}  // namespace
}  // namespace zelto::backend_sqlite3::maintenance
