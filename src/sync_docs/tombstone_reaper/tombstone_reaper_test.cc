/*
 * Tests the reaper's arithmetic directly and its two tasks on a virtual clock over an in-memory
 * store. The pure functions are checked in several time zones against the system's date command as
 * an independent reference. The task tests use a fixture that sets parameters, starts the reaper
 * and advances the clock, running the tasks until idle at each step so that effects can be checked
 * straight away. What the reaper did is then read from three places: the store's metadata, the
 * recorded system information and the captured log lines.
 */
#include "sync_docs/tombstone_reaper/tombstone_reaper.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "backend_in_memory/backend.h"
#include "backend_in_memory/flaky_backend_test_support.h"
#include "configuration/service_names.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "lume_peer_store/collection/collection_test_support.h"
#include "lume_peer_store/collection/tombstone_reaping.h"
#include "lume_peer_store/test_instance.h"
#include "store_backend/metadata.h"
#include "test_support/run.h"

namespace zelto::sync_docs::tombstone_reaper {
namespace {

using namespace std::chrono_literals;
using lume_peer_store::testing::RawRow;
using lume_peer_store::testing::StoreTest;
using lume_peer_store::testing::tombstone_row;

constexpr std::uint64_t kHourMs = 3'600'000;
constexpr std::uint64_t kDayMs = 24 * kHourMs;

// TZ as the test sets it, restored afterwards.
class ScopedTz {
 public:
  explicit ScopedTz(const std::string& tz) {
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = ::getenv("TZ")) previous_ = old;
    ::setenv("TZ", tz.c_str(), 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all. That differs from an empty TZ, so the destructor unsets the
  // variable in this case instead of writing "".
  std::optional<std::string> previous_;
};

// The local hour at the instant as date(1) reads it in the zone.
unsigned date_hour(const std::string& tz, std::uint64_t instant_ms) {
  // TZ is set for the child command only, and quoted because zones such as "<+0530>-5:30" contain
  // shell metacharacters. The instant is cut to whole seconds, just as local_tz_hour() does it.
  const auto out = test_support::run_checked("TZ=" + test_support::shell_quote(tz) + " date -d @" +
                                             std::to_string(instant_ms / 1000) + " +%H");
  // stoul reads base 10 by default, so "08" gives 8 and is not taken as octal; it also stops at
  // the newline.
  return static_cast<unsigned>(std::stoul(out));
}

// Fixed offsets, a half-hour one, a zone with summer time and named zones of the system's
// database; POSIX forms need no database.
const std::vector<std::string> kZones = {"UTC0", "EST5", "<+0530>-5:30", "<-0930>9:30", "CET-1CEST,M3.5.0,M10.5.0/3",
                                         "Asia/Tokyo", "America/Los_Angeles"};

TEST(LocalTzHour, MatchesDateInEveryZone) {
  // 2024-01-10T00:00Z, a summer instant, one just before a half hour, the epoch, the year 3000.
  const std::vector<std::uint64_t> instants = {1704844800000, 1719792000000 + 13 * kHourMs,
                                               1704844800000 + 29 * 60000 + 59999, 0, 32503680000000 + 5 * kHourMs};
  // The third instant is 00:29:59.999Z, which is 05:59:59.999 at an offset of +5:30. The expected
  // hour is 5; rounding the milliseconds up instead of dropping them would give 6.
  for (const auto& tz : kZones) {
    ScopedTz zone(tz);
    for (auto at : instants) {
      SCOPED_TRACE(tz + " @" + std::to_string(at));
      EXPECT_EQ(local_tz_hour(at), date_hour(tz, at));
    }
  }
}

TEST(NextReapDelay, FollowsTheScheduleAndThePreferredHourInEveryZone) {
  const std::uint64_t now = 1704844800000 + 7 * kHourMs + 12 * 60000 + 345;  // 2024-01-10T07:12:00.345Z
  struct Case {
    std::string name;
    std::optional<std::uint64_t> last;
    std::uint64_t days;
    // From the local hour h at the planned reap: the preferred hour, or none.
    std::function<std::optional<std::uint64_t>(unsigned h)> preferred;
    // From the wait of the schedule alone: the delay expected.
    std::function<time::Duration(time::Duration wait)> expected;
  };
  // Cases using this pass no preferred hour, so they check the schedule alone.
  auto none = [](unsigned) -> std::optional<std::uint64_t> { return std::nullopt; };
  auto same = [](time::Duration w) { return w; };
  // Traced in UTC0, where now is 07:12: a reap 20 hours ago leaves 4 hours, planned for 11:12.
  // Preferring 13 gives k = 2 and 6 hours; preferring 10 gives k = 23 and, with over an hour to
  // spare, 3 hours. In the case under an hour the wait is 59 minutes, planned for 08:11, so
  // preferring 7 cannot step back and gives 23 hours 59 minutes. Without a recorded reap the
  // preferred hour is ignored.
  const std::vector<Case> cases = {
      {"no recorded reap", std::nullopt, 1, [](unsigned h) { return std::optional<std::uint64_t>((h + 5) % 24); },
       [](time::Duration) { return time::Duration::zero(); }},
      {"last 30 hours ago", now - 30 * kHourMs, 1, none, [](time::Duration) { return time::Duration::zero(); }},
      {"last 20 hours ago", now - 20 * kHourMs, 1, none, same},
      {"three days", now - 1000, 3, none, same},
      {"preferred two hours later", now - 20 * kHourMs, 1,
       [](unsigned h) { return std::optional<std::uint64_t>((h + 2) % 24); },
       [](time::Duration w) { return w + 2h; }},
      {"preferred hour is the planned one", now - 20 * kHourMs, 1,
       [](unsigned h) { return std::optional<std::uint64_t>(h); }, same},
      {"preferred the hour before, wait of an hour or more", now - 20 * kHourMs, 1,
       [](unsigned h) { return std::optional<std::uint64_t>((h + 23) % 24); },
       [](time::Duration w) { return w - 1h; }},
      {"preferred the hour before, wait under an hour", now - 24 * kHourMs + 59 * 60000, 1,
       [](unsigned h) { return std::optional<std::uint64_t>((h + 23) % 24); },
       [](time::Duration w) { return w + 23h; }},
      {"overdue, preferred three hours later", now - 50 * kHourMs, 1,
       [](unsigned h) { return std::optional<std::uint64_t>((h + 3) % 24); },
       [](time::Duration) { return time::Duration(3h); }},
      // A reap time from the future or an absurd period must not wrap around.
      {"huge period saturates", now, std::numeric_limits<std::uint64_t>::max(), none,
       [](time::Duration) { return time::Duration::max(); }},
  };
  for (const auto& tz : kZones) {
    ScopedTz zone(tz);
    for (const auto& c : cases) {
      SCOPED_TRACE(tz + ": " + c.name);
      // The delay without a preference is the base for the expectations that shift it, so those
      // check the shift alone; the cases with fixed results check the schedule itself.
      const time::Duration plain = next_reap_delay(now, c.last, c.days, std::nullopt);
      const std::uint64_t planned =
          now + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(plain).count());
      // The preferred hour is chosen relative to the planned local hour, so one table fits every
      // zone. The huge period ignores the hour, so date is not run for its capped instant.
      const auto preferred = c.preferred(c.days > 1000 ? 0 : date_hour(tz, planned));
      EXPECT_EQ(next_reap_delay(now, c.last, c.days, preferred), c.expected(plain));
    }
  }
  // The wait keeps its milliseconds as nanoseconds.
  EXPECT_EQ(next_reap_delay(now, now - kDayMs + 1500, 1, std::nullopt), 1500ms);
}

// The reaper's namespace as the test reads it.
class RecordingSystemInfo final : public SystemInfoService {
 public:
  explicit RecordingSystemInfo(bool refuse = false) : refuse_(refuse) {}
  std::expected<std::shared_ptr<SystemInfoSender>, std::string> register_namespace(std::string_view name) const override {
    // Refused before the name is recorded, so names() lists successful registrations only.
    if (refuse_) return std::unexpected(std::string("namespace already registered"));
    names_->push_back(std::string(name));
    // Each sender shares the value map with this object, so values sent by the reaper's task can
    // be read here through get().
    return std::make_shared<Sender>(values_);
  }
  std::optional<types::Value> get(const std::string& key) const {
    std::lock_guard lock(values_->mu);
    auto it = values_->map.find(key);
    if (it == values_->map.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> names() const { return *names_; }

 private:
  // The mutex guards the map, which a sender writes and get() reads.
  struct Values {
    std::mutex mu;
    std::map<std::string, types::Value> map;
  };
  class Sender final : public SystemInfoSender {
   public:
    explicit Sender(std::shared_ptr<Values> values) : values_(std::move(values)) {}
    void send(std::string_view key, types::Value value) override {
      std::lock_guard lock(values_->mu);
      // A later send replaces the earlier value, so get() shows the latest published reap.
      values_->map.insert_or_assign(std::string(key), std::move(value));
    }

   private:
    std::shared_ptr<Values> values_;
  };
  bool refuse_;
  std::shared_ptr<Values> values_ = std::make_shared<Values>();
  // Held through a pointer so that the const register_namespace() can still append to it.
  std::shared_ptr<std::vector<std::string>> names_ = std::make_shared<std::vector<std::string>>();
};

// The arguments are taken by value because the coroutine may suspend and must own them until it
// resumes.
runtime::Task<std::optional<std::uint64_t>> read_stored(Store store, store_backend::Path path) {
  auto txn = co_await store.read_transaction();
  // EXPECT and not ASSERT: a failing ASSERT uses a plain return, which a coroutine does not allow.
  EXPECT_TRUE(txn.has_value());
  auto v = co_await store.metadata().get_vesk<std::uint64_t>(txn->backend(), std::move(path));
  EXPECT_TRUE(v.has_value());
  // A failed read and a missing value both come back as none; the failed read has already been
  // reported by the expectation above.
  co_return v.value_or(std::nullopt);
}

// A store on the virtual clock with the reaper's services; the reaper starts when a test asks.
class ReaperTest : public ::testing::Test {
 protected:
  // The system information must be in the registry before start(), since the scheduled task looks
  // it up once, at its beginning.
  explicit ReaperTest(bool refuse_namespace = false) : info_(std::make_shared<RecordingSystemInfo>(refuse_namespace)) {
    (void)inst_.registry.register_service(ReaperSystemInfo{info_});
    auto opened = inst_.vt.run(Store::open_with_backend(backend_, 7, inst_.registry, {}));
    // Fatal gtest assertions cannot be used in a constructor, so a failed set-up panics instead.
    if (!opened) zelto::panic("the test store: " + opened.error().message());
    store_.emplace(std::move(*opened));
    // No random part by default, so the tests can predict reap times to the millisecond.
    set<std::uint64_t>("reaper_timing_random_variation_seconds", 0);
  }
  ~ReaperTest() override {
    // Dropping the handles aborts both tasks. Running until idle then lets them finish while the
    // clock, the store and the sinks still exist, as members are destroyed only after this body.
    reaper_.reset();
    inst_.vt.run_until_idle();
  }

  template <class T>
  void set(std::string_view name, T value) {
    auto r = inst_.params->set<T>(name, std::move(value));
    if (!r) zelto::panic("setting a test parameter");
    // Lets the watcher react before returning: after setting "test_force_reap" to true, the forced
    // reap has already run when the caller checks for it.
    inst_.vt.run_until_idle();
  }
  void start() {
    reaper_.emplace(tombstone_reaper::start(inst_.registry, *store_));
    // Runs all work that is due without advancing the clock, so a reap with zero delay is complete
    // on return.
    inst_.vt.run_until_idle();
  }
  std::optional<std::uint64_t> stored(std::string_view key) {
    return inst_.vt.run(read_stored(*store_, store_backend::Path{store_backend::as_bytes(key)}));
  }
  std::optional<std::uint64_t> last_reap() { return stored(lume_peer_store::collection::kLastReapTimeKey); }
  // Tombstones written now; the latest removal time among them.
  std::uint64_t write_tombstones(const std::vector<std::string>& ids) {
    std::vector<RawRow> rows;
    for (const auto& id : ids) rows.push_back(tombstone_row(id));
    (void)inst_.vt.run(StoreTest::commit_rows_task(backend_, StoreTest::table_name("c"), rows));
    std::uint64_t latest = 0;
    for (const auto& row : rows) {
      // The same id serves for every row, as the decoded document is used only for its removal
      // time.
      auto document = store::document::Document::from_raw_data(lume_peer_store::testing::string_id("x"), row.value, std::nullopt);
      EXPECT_TRUE(document.has_value());
      // The outer value_or covers a timestamp that cannot be read, the inner one a document
      // without any; both count as 0 and leave the maximum unchanged.
      latest = std::max(latest, document->crdt().tombstone_max_timestamp().value_or(std::nullopt).value_or(0));
    }
    return latest;
  }
  std::vector<logging::CaptureSink::Record> lines(std::string_view message_start, logging::Level level) const {
    std::vector<logging::CaptureSink::Record> out;
    for (auto& e : sink_->events()) {
      // The level must match exactly, not just be at least as severe. Matching the start of the
      // message allows for texts that go on with variable parts.
      if (e.target == kTarget && e.level == level && e.message.starts_with(message_start)) out.push_back(e);
    }
    return out;
  }
  std::size_t count(std::string_view message_start, logging::Level level = logging::Level::Debug) const {
    return lines(message_start, level).size();
  }
  void advance(time::Duration d) { inst_.vt.advance(d); }

  std::shared_ptr<logging::CaptureSink> sink_ = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  // Declared before the instance and the store, so the capture is in place while they are built
  // and, with members destroyed in reverse order, still there while they go away.
  logging::ScopedSinks sinks_{logging::installed_sinks_and(sink_)};
  lume_peer_store::testing::VirtualInstance inst_;
  std::shared_ptr<backend_in_memory::testing::FlakyBackend> flaky_ =
      std::make_shared<backend_in_memory::testing::FlakyBackend>();
  // The same object as flaky_: the store sees only the general interface, while the tests reach
  // the failure switches through the other pointer.
  std::shared_ptr<store_backend::Backend> backend_ = flaky_;
  std::shared_ptr<RecordingSystemInfo> info_;
  std::optional<Store> store_;
  std::optional<TombstoneReaper> reaper_;
};

// The virtual wall clock starts at the epoch: the first reap comes at once (nothing recorded),
// the next one a day later, moved into the preferred hour of the zone.
TEST_F(ReaperTest, ScheduledReapsLandInThePreferredLocalHourOfEveryZone) {
  set("enable_reaper_preferred_hour_scheduling", true);
  set<std::uint64_t>("reaper_preferred_hour", 3);
  // The store and the clock carry over between zones. In UTC0 the first reap is at 0, the next is
  // planned for hour 24, local hour 0, so k = 3 and it runs at hour 27. EST5 then plans hour 51,
  // which is 22:00 there, so k = 5 and the reap comes at hour 56, 03:00 local.
  for (const auto& tz : kZones) {
    SCOPED_TRACE(tz);
    ScopedTz zone(tz);
    reaper_.reset();
    // Each zone starts from the last reap of the one before, so its plan starts there too.
    const std::uint64_t from = last_reap().value_or(0);
    start();
    // True for the first zone only; later ones start from a recorded reap, and starting the reaper
    // must not reap again.
    if (from == 0) {
      ASSERT_EQ(last_reap(), 0u) << "no recorded reap: reaped at once";
    }
    const std::uint64_t base = last_reap().value_or(0);
    const std::uint64_t planned = base + kDayMs;
    const unsigned h = date_hour(tz, planned);
    const std::uint64_t k = (3 + 24 - h) % 24;
    // The step back needs no check of the wait here, because the plan lies a whole day after the
    // last reap.
    const std::uint64_t expected = k == 23 ? planned - kHourMs : planned + k * kHourMs;
    const std::uint64_t now = time::wall_clock();
    // Stops the test if the target is not ahead, since the unsigned subtraction below would wrap.
    ASSERT_GT(expected, now);
    // Stops one millisecond short, so the pair of checks pins the reap to its exact instant: too
    // early fails the first, too late the second.
    advance(std::chrono::milliseconds(expected - now - 1));
    EXPECT_EQ(last_reap(), base) << "not yet";
    advance(1ms);
    EXPECT_EQ(last_reap(), expected);
    EXPECT_EQ(date_hour(tz, expected), 3u);
  }
}

TEST_F(ReaperTest, AReapPublishesItsTimeAndCountAndTestOverridesWarnAtStartAndEveryReap) {
  set("test_tombstone_ttl_override_seconds", configuration::Seconds{60});
  // Removed after the epoch, so that the first reap's cutoff (which cannot go below 0) is before them.
  advance(1s);
  const std::uint64_t removed = write_tombstones({"a", "b", "c"});
  start();
  // The start warns of the TTL override, and so does the reap that came at once.
  auto warnings = lines("the tombstone TTL test override is set", logging::Level::Warn);
  // The first reap runs inside start(), so two warnings are already there: one from starting and
  // one from the reap.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(lume_peer_store::testing::field_text(warnings[0], "at"), "\"start\"");
  EXPECT_EQ(lume_peer_store::testing::field_text(warnings[0], "value"), "60");
  EXPECT_EQ(lume_peer_store::testing::field_text(warnings[1], "at"), "\"reap\"");
  EXPECT_EQ(count("overriding normal tombstone TTL in favor of test seconds value of 60", logging::Level::Info), 1u);

  // Daily reaps until one is past the tombstones' removal plus the TTL.
  int reaps = 1;
  // Until a reap comes 60 seconds or more after the latest removal, each one must publish a count
  // of 0. The limit of 20 ends the loop if the recorded time never gets that far.
  while (last_reap().value_or(0) < removed + 60'000 && reaps < 20) {
    EXPECT_EQ(info_->get(std::string(kNumTombstonesReaped)), types::Value::u64(0));
    advance(std::chrono::milliseconds(kDayMs));
    ++reaps;
  }
  // The count of the last run alone. The store's running total, checked further down, is also 3,
  // because the earlier runs removed nothing.
  EXPECT_EQ(info_->get(std::string(kNumTombstonesReaped)), types::Value::u64(3));
  EXPECT_EQ(info_->names(), std::vector<std::string>{"reaper"});
  // The time of the reap from the wall clock, in UTC.
  const std::uint64_t at = *last_reap();
  const ::time_t secs = static_cast<::time_t>(at / 1000);
  struct ::tm utc {};
  ::gmtime_r(&secs, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // The text is rebuilt with the C library rather than with reap_time_text(). The clock has moved
  // in whole seconds only, hence ".000Z".
  EXPECT_EQ(info_->get(std::string(kLastReapTime)), types::Value(std::string(text) + ".000Z"));
  EXPECT_EQ(stored(lume_peer_store::collection::kTombstonesReapedKey), 3u);
  EXPECT_EQ(count("Completed tombstone TTL handling"), static_cast<std::size_t>(reaps));
  // One warning per reap plus the one at the start.
  EXPECT_EQ(lines("the tombstone TTL test override is set", logging::Level::Warn).size(),
            static_cast<std::size_t>(reaps) + 1);

  // Back to 0, the override is gone: no more warnings, the TTL is the hours again.
  set("test_tombstone_ttl_override_seconds", configuration::Seconds{0});
  // Another daily reap runs here without the override, so an unchanged number of warnings shows
  // that the parameter is read again in each cycle.
  advance(std::chrono::milliseconds(kDayMs));
  EXPECT_EQ(lines("the tombstone TTL test override is set", logging::Level::Warn).size(),
            static_cast<std::size_t>(reaps) + 1);
  EXPECT_EQ(get_ttl(*inst_.params), time::Duration(168h));
}

TEST_F(ReaperTest, TheFrequencyOverrideReplacesTheScheduleAndWarns) {
  set("test_reaper_frequency_override_seconds", configuration::Seconds{60});
  // A random part of up to ten minutes would break the exact times below, so this shows that the
  // override leaves it out.
  set<std::uint64_t>("reaper_timing_random_variation_seconds", 600);
  start();
  EXPECT_EQ(count("Completed tombstone TTL handling"), 0u) << "the first cycle waits 60 seconds too";
  advance(60s);
  EXPECT_EQ(count("Completed tombstone TTL handling"), 1u);
  EXPECT_EQ(last_reap(), 60'000u);
  advance(60s);
  EXPECT_EQ(count("Completed tombstone TTL handling"), 2u);
  // Three lines for two reaps: the message is logged when a delay is chosen, and the third delay
  // has begun but not ended.
  EXPECT_EQ(count("skipping normal reaper delay in favor of test override of 60 seconds", logging::Level::Info), 3u);
  // One warning at the start and one per reap.
  EXPECT_EQ(lines("the reaper frequency test override is set", logging::Level::Warn).size(), 3u);
}

TEST_F(ReaperTest, WithReapingSwitchedOffTheReaperWakesRarelyAndOnlyAForcedCycleReaps) {
  set("tombstone_ttl_enabled", false);
  set("test_tombstone_ttl_override_seconds", configuration::Seconds{1});
  const std::uint64_t removed = write_tombstones({"a", "b"});
  start();
  // Nothing is recorded and there is no random part, yet the reaper does not spin.
  const std::size_t fired_before = inst_.vt.fired().size();
  advance(10min);
  // With the floor of 60 seconds, ten minutes allow ten wake-ups; the bound leaves room for one
  // more.
  EXPECT_LE(inst_.vt.fired().size() - fired_before, 11u);
  EXPECT_EQ(count("About to check for tombstones with expired TTLs"), 0u);
  EXPECT_EQ(last_reap(), std::nullopt);

  // Moves past the removal plus the 1-second TTL so that the forced reap finds both tombstones
  // expired. The condition also keeps the unsigned difference from wrapping.
  if (time::wall_clock() < removed + 2000) advance(std::chrono::milliseconds(removed + 2000 - time::wall_clock()));
  set("test_force_reap", true);
  EXPECT_EQ(count("triggering test cycle of the tombstone reaper", logging::Level::Info), 1u);
  EXPECT_EQ(count("tombstone reaper test cycle completed successfully", logging::Level::Info), 1u);
  EXPECT_EQ(stored(lume_peer_store::collection::kTombstonesReapedKey), 2u);
  EXPECT_EQ(info_->get(std::string(kLastReapTime)), std::nullopt) << "a test cycle publishes nothing";
  EXPECT_EQ(lines("the tombstone TTL test override is set", logging::Level::Warn).size(), 2u) << "start and the cycle";

  set("test_force_reap", false);
  EXPECT_EQ(count("witnessed TEST_FORCE_REAP value of false in reaper test process", logging::Level::Info), 1u);
  // Still one: going back to false wakes the watcher but starts no reap, and the next change to
  // true starts the second.
  EXPECT_EQ(count("triggering test cycle of the tombstone reaper", logging::Level::Info), 1u);
  set("test_force_reap", true);
  EXPECT_EQ(count("triggering test cycle of the tombstone reaper", logging::Level::Info), 2u);
}

TEST_F(ReaperTest, AFailedReapIsLoggedPublishesNothingAndIsTriedAgainAfterTheIdleFloor) {
  // Only writes are refused. The last reap time can still be read and is empty, so the schedule
  // asks for no delay and the floor alone spaces the attempts.
  flaky_->fail_writes = true;
  start();
  const std::string failed =
      "error occurred while reaping tombstones; expired tombstones may not have been removed this cycle; the reaper "
      "will try again at the next scheduled eviction time";
  auto errors = lines(failed, logging::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(lume_peer_store::testing::field_text(errors[0], "error"), "\"Database error: write transaction refused\"");
  EXPECT_EQ(info_->get(std::string(kLastReapTime)), std::nullopt);
  // Nothing is recorded and there is no random part: without the floor this would spin.
  advance(59s);
  EXPECT_EQ(count(failed, logging::Level::Error), 1u);
  advance(1s);
  EXPECT_EQ(count(failed, logging::Level::Error), 2u);

  flaky_->fail_writes = false;
  // The attempts at 0 and 60 seconds failed, and this one at 120 seconds succeeds, which is the
  // recorded time checked below.
  advance(60s);
  EXPECT_EQ(count("Completed tombstone TTL handling"), 1u);
  EXPECT_EQ(last_reap(), 120'000u);
  EXPECT_NE(info_->get(std::string(kLastReapTime)), std::nullopt);
}

TEST_F(ReaperTest, ALastReapTimeThatCannotBeReadPostponesTheReapByThePeriod) {
  // The failure is used up by the reaper's own read during start(), so the test's later reads of
  // the metadata succeed.
  flaky_->failing_reads = 1;
  start();
  auto warned = lines("error getting transaction for finding last reap time; next reap cycle may be delayed",
                      logging::Level::Warn);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(lume_peer_store::testing::field_text(warned[0], "err"), "\"Database error: read transaction refused\"");
  EXPECT_EQ(last_reap(), std::nullopt) << "read as a reap just now";
  // The failed read counted as a reap at time 0, so the next one is due exactly one day later:
  // nothing a millisecond before, and a recorded time of kDayMs after it.
  advance(std::chrono::milliseconds(kDayMs - 1));
  EXPECT_EQ(last_reap(), std::nullopt);
  advance(1ms);
  EXPECT_EQ(last_reap(), kDayMs);
}

// TEST_F default-constructs its fixture, so the refusing variant needs a class of its own to pass
// the flag.
class RefusedNamespaceTest : public ReaperTest {
 protected:
  RefusedNamespaceTest() : ReaperTest(/*refuse_namespace=*/true) {}
};

TEST_F(RefusedNamespaceTest, TheScheduledReaperDoesNotRunButTheTestCycleDoes) {
  start();
  auto failed = lines("failed to start reaper due to error registering metrics", logging::Level::Info);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(lume_peer_store::testing::field_text(failed[0], "register_result"), "\"namespace already registered\"");
  // The refused registration ends the scheduled task early, while the forced one never registers a
  // namespace and keeps running.
  EXPECT_TRUE(reaper_->scheduled.is_finished());
  // Two days is longer than the period between reaps, so a running schedule would have left a
  // recorded time.
  advance(std::chrono::milliseconds(2 * kDayMs));
  EXPECT_EQ(last_reap(), std::nullopt);
  set("test_force_reap", true);
  EXPECT_EQ(count("tombstone reaper test cycle completed successfully", logging::Level::Info), 1u);
  // The forced reap records its time in the store even though no scheduled task is there to use
  // it.
  EXPECT_NE(last_reap(), std::nullopt);
}

TEST(RandomReaperDelay, StaysWithinTheBoundInWholeSeconds) {
  lume_peer_store::testing::VirtualInstance inst;
  // A bound of 0 must give 0 on each draw, which the other tests rely on for exact times.
  for (std::uint64_t bound : {0u, 1u, 5u}) {
    ASSERT_TRUE(inst.params->set<std::uint64_t>("reaper_timing_random_variation_seconds", bound).has_value());
    std::set<std::int64_t> seen;
    // 200 draws make it practically certain that both ends appear: for a bound of 5 the chance of
    // missing a given end is (5/6)^200, about 10^-16.
    for (int i = 0; i < 200; ++i) {
      const auto d = random_reaper_delay(*inst.params);
      ASSERT_EQ(d % 1s, time::Duration::zero());
      seen.insert(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    }
    EXPECT_EQ(*seen.begin(), 0);
    EXPECT_EQ(*seen.rbegin(), static_cast<std::int64_t>(bound)) << "both ends are drawn";
  }
}

}  // namespace
}  // namespace zelto::sync_docs::tombstone_reaper
