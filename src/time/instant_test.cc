/*
 * Checks Instant arithmetic and text, its conversion to and from the steady clock, and the wall
 * clock functions in real and virtual time. Most tests are tables of inputs and expected values,
 * with the failing input streamed into the message. Operations that must abort run as death tests,
 * which execute in a child process, so the test itself carries on afterwards. The last test
 * installs a VirtualTime for its scope, and the same free functions then read the virtual clock.
 */
#include "time/instant.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "time/backend.h"
#include "time/virtual_time.h"

namespace zelto::time {
namespace {

using namespace std::chrono_literals;

TEST(Instant, ArithmeticCarriesNanoseconds) {
  struct Case {
    Instant start;
    Duration d;
    Instant want;
  } cases[] = {
      {Instant(1, 999'999'999), 1ns, Instant(2, 0)},
      {Instant(1, 0), -1ns, Instant(0, 999'999'999)},
      {Instant(-1, 500), 1500ms, Instant(0, 500'000'500)},
      {Instant(5, 0), 0ns, Instant(5, 0)},
  };
  // Each row is checked in both directions, so a carry going forward must be undone by a borrow
  // going back. For example, -1 s plus 500 ns, moved by 1500 ms, gives 0 s and 500'000'500 ns, and
  // subtracting 1500 ms must return to second -1.
  for (const auto& c : cases) {
    EXPECT_EQ(c.start + c.d, c.want) << c.start.debug();
    EXPECT_EQ(c.want - c.d, c.start) << c.want.debug();
  }
}

// The debug text a committed transaction's log line carries, at the ends of both numbers.
TEST(Instant, DebugTextNamesBothParts) {
  // The fourth row holds more nanoseconds than fit in a second and expects them printed unchanged:
  // neither the constructor nor debug() may carry them into the seconds.
  const std::pair<Instant, std::string_view> cases[] = {
      {Instant(0, 0), "Instant { secs: 0, nanos: 0 }"},
      {Instant(38832, 740841781), "Instant { secs: 38832, nanos: 740841781 }"},
      {Instant(-1, 999'999'999), "Instant { secs: -1, nanos: 999999999 }"},
      {Instant(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint32_t>::max()),
       "Instant { secs: -9223372036854775808, nanos: 4294967295 }"},
      {Instant(std::numeric_limits<std::int64_t>::max(), 1), "Instant { secs: 9223372036854775807, nanos: 1 }"},
  };
  for (const auto& [instant, text] : cases) EXPECT_EQ(instant.debug(), text);
}

TEST(Instant, DurationSinceSaturatesAtZero) {
  Instant a(10, 0), b(12, 5);
  EXPECT_EQ(b.duration_since(a), 2s + 5ns);
  // With the operands swapped the true difference is negative, about -2 s; all three forms must
  // clamp it to zero.
  EXPECT_EQ(a.duration_since(b), 0ns);
  EXPECT_EQ(a - b, 0ns);
  EXPECT_EQ(a.saturating_duration_since(b), 0ns);
}

TEST(Instant, RoundTripsThroughSteadyClock) {
  auto tp = std::chrono::steady_clock::now();
  auto i = Instant::from_time_point(tp);
  EXPECT_EQ(i.to_time_point(), std::chrono::time_point_cast<std::chrono::steady_clock::duration>(tp));
  EXPECT_LT(i.subsec_nanos(), 1'000'000'000u);
}

TEST(InstantDeathTest, OverflowAborts) {
  // The last instant with a normal nanosecond part: one more nanosecond carries into a seconds
  // field that is already at its maximum.
  Instant far(std::numeric_limits<std::int64_t>::max(), 999'999'999);
  EXPECT_DEATH((void)(far + 1ns), "overflow");
}

TEST(WallClock, MidnightOfTimestamps) {
  using namespace std::chrono;
  struct Case {
    std::int64_t ms;
    year_month_day want;
  } cases[] = {
      {-1, 1969y / December / 31},
      {0, 1970y / January / 1},
      {86'399'999, 1970y / January / 1},
      {86'400'000, 1970y / January / 2},
      {-86'400'000, 1969y / December / 31},
      {-86'400'001, 1969y / December / 30},
      {1'700'000'000'000, 2023y / November / 14},
  };
  // Negative timestamps must round down to the earlier midnight. At -1 ms the day is 1969-12-31,
  // where division truncating toward zero would give 1970-01-01; -86'400'000 is itself a midnight
  // and stays on its own day.
  for (const auto& c : cases) {
    auto got = midnight_utc_from_timestamp(c.ms);
    EXPECT_EQ(got, DateTime(sys_days(c.want))) << c.ms;
  }
  // The last days the calendar holds; past them there is no date to give.
  const std::int64_t last_day_ms = sys_days(year::max() / December / 31).time_since_epoch().count() * 86'400'000;
  const std::int64_t first_day_ms = sys_days(year::min() / January / 1).time_since_epoch().count() * 86'400'000;
  // Adding 86'399'999 ms reaches the last millisecond of the final day, which must still convert.
  EXPECT_EQ(midnight_utc_from_timestamp(last_day_ms + 86'399'999), DateTime(sys_days(year::max() / December / 31)));
  EXPECT_EQ(midnight_utc_from_timestamp(first_day_ms), DateTime(sys_days(year::min() / January / 1)));
  // The first two values lie just outside the calendar, one millisecond beyond each end; the other
  // two are the extremes of the integer type.
  for (std::int64_t ms : {last_day_ms + 86'400'000, first_day_ms - 1, std::numeric_limits<std::int64_t>::max(),
                          std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_DEATH((void)midnight_utc_from_timestamp(ms), "Timestamp should parse into DateTime") << ms;
  }
}

TEST(WallClock, RealClockAgreesWithSystemClock) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  auto wc = wall_clock();
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  // Samples taken before and after bracket the reading, so the test needs no tolerance for elapsed
  // time.
  EXPECT_GE(wc, static_cast<std::uint64_t>(before));
  EXPECT_LE(wc, static_cast<std::uint64_t>(after));
  EXPECT_EQ(datetime().time_since_epoch().count() / 1000, static_cast<std::int64_t>(wall_clock() / 1000));
}

TEST(WallClock, VirtualWallClockCountsFromTheControlsStart) {
  // The control starts at second 500, yet the wall clock reads 0 there. Advancing 1500 ms moves
  // the Instant to 501.5 s and the wall clock to 1500 ms.
  VirtualTime vt(Instant(500, 0));
  EXPECT_EQ(wall_clock(), 0u);
  vt.advance(1500ms);
  EXPECT_EQ(wall_clock(), 1500u);
  EXPECT_EQ(Instant::now(), Instant(501, 500'000'000));
  EXPECT_EQ(datetime(), DateTime(std::chrono::milliseconds(1500)));
}

}  // namespace
}  // namespace zelto::time
