#include "crdt/causal/hlc.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crdt/crdt_test_util.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "time/backend.h"
#include "time/instant.h"

namespace zelto::crdt::hlc_test {
namespace {

// The wall clock the clocks under test read; tests move it at will, backwards too.
std::uint64_t g_now = 0;
std::uint64_t fake_wall_clock() { return g_now; }

class HlcTest : public ::testing::Test {
 protected:
  void SetUp() override { g_now = 1'000'000; }
  std::vector<logging::CaptureSink::Record> events() const { return sink_->events(); }
  std::vector<logging::CaptureSink::Record> warnings() const {
    auto all = events();
    std::erase_if(all, [](const auto& e) { return e.level != logging::Level::Warn; });
    return all;
  }
  static std::optional<logging::FieldValue> field(const logging::CaptureSink::Record& r, std::string_view name) {
    for (const auto& f : r.fields) {
      if (f.name == name) return f.value;
    }
    return std::nullopt;
  }

  std::shared_ptr<logging::CaptureSink> sink_ = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks scoped_{{sink_}};
  HlcClock clock_{&fake_wall_clock};
};

TEST_F(HlcTest, FollowsTheWallClockAndCountsWithinOneMillisecond) {
  EXPECT_EQ(clock_.next(), 1'000'000ull << 16);
  EXPECT_EQ(clock_.next(), (1'000'000ull << 16) + 1);
  EXPECT_EQ(clock_.next(), (1'000'000ull << 16) + 2);
  g_now += 1;
  EXPECT_EQ(clock_.next(), 1'000'001ull << 16);
  EXPECT_TRUE(events().empty());
}

TEST_F(HlcTest, WallClockGoingBackKeepsCountingWithoutWarning) {
  std::uint64_t first = clock_.next();
  g_now -= 5000;
  EXPECT_EQ(clock_.next(), first + 1);
  EXPECT_EQ(clock_.next(), first + 2);
  EXPECT_TRUE(events().empty());
  g_now += 5001;  // past the old physical part again
  EXPECT_EQ(clock_.next(), (1'000'001ull << 16));
}

TEST_F(HlcTest, ObserveRaisesTheNextTimestamp) {
  std::uint64_t remote = hlc_timestamp(g_now + 10, 7);
  clock_.observe(remote);
  EXPECT_EQ(clock_.last(), remote);
  EXPECT_EQ(clock_.next(), remote + 1);
  clock_.observe(remote);  // not greater: nothing changes
  EXPECT_EQ(clock_.next(), remote + 2);
}

TEST_F(HlcTest, SkewWarningThresholdAndRateLimit) {
  // Exactly 300000 ms ahead: adopted, no warning.
  const std::uint64_t edge = hlc_timestamp(g_now + 300'000, 0);
  clock_.observe(edge);
  EXPECT_EQ(clock_.next(), edge + 1);
  EXPECT_TRUE(warnings().empty());

  // The wall clock stepping back leaves the clock itself more than that ahead: next() warns.
  g_now -= 1;
  EXPECT_EQ(clock_.next(), edge + 2);
  auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].message, "HlcClock running ahead of wall clock");
  EXPECT_EQ(field(w[0], "ahead_by_ms"), logging::FieldValue(std::uint64_t{300'001}));
  EXPECT_EQ(field(w[0], "wall_clock_ms"), logging::FieldValue(g_now));
  EXPECT_EQ(field(w[0], "hlc_physical_ms"), logging::FieldValue(g_now + 300'001));
  EXPECT_EQ(clock_.last_warning_time(), g_now);

  // Once a minute at most, whether next() or a refused observation finds the skew.
  g_now += 59'999;
  clock_.observe(hlc_timestamp(g_now + 400'000, 0));
  clock_.next();
  EXPECT_EQ(warnings().size(), 1u);
  g_now += 1;
  clock_.observe(hlc_timestamp(g_now + 400'000, 0));
  EXPECT_EQ(warnings().size(), 2u);
}

// Observed timestamps come from peers. One more than 300000 ms ahead of the wall clock would
// drag every later write of the process with it (to saturation for the largest ones): it is
// logged and left out, and the clock keeps following the wall clock.
TEST_F(HlcTest, FarFutureObservationsAreNotAdopted) {
  struct Case {
    const char* what;
    std::uint64_t ts;
  };
  const Case cases[] = {
      {"just past the bound", hlc_timestamp(g_now + 300'001, 0)},
      {"an hour ahead", hlc_timestamp(g_now + 3'600'000, 9)},
      {"the last millisecond", hlc_timestamp(kHlcPhysicalMax, 0)},
      {"the largest counter", ~std::uint64_t{0}},
  };
  for (const auto& c : cases) {
    const std::size_t logged = warnings().size();
    HlcClock clock(&fake_wall_clock);
    const std::uint64_t before = clock.next();
    clock.observe(c.ts);
    EXPECT_EQ(clock.last(), before) << c.what;
    EXPECT_EQ(clock.next(), before + 1) << c.what;
    EXPECT_EQ(clock.next(), before + 2) << c.what;
    auto w = warnings();
    ASSERT_EQ(w.size(), logged + 1) << c.what;
    EXPECT_EQ(w.back().message, "HlcClock running ahead of wall clock");
    EXPECT_EQ(field(w.back(), "hlc_physical_ms"), logging::FieldValue(hlc_physical(c.ts))) << c.what;
    EXPECT_EQ(field(w.back(), "ahead_by_ms"), logging::FieldValue(hlc_physical(c.ts) - g_now)) << c.what;
  }
  // Once the wall clock has caught up, the same timestamp is adopted.
  HlcClock clock(&fake_wall_clock);
  const std::uint64_t later = hlc_timestamp(g_now + 400'000, 3);
  clock.observe(later);
  EXPECT_LT(clock.last(), later);
  g_now += 100'000;
  clock.observe(later);
  EXPECT_EQ(clock.next(), later + 1);
}

TEST_F(HlcTest, LogicalOverflowMovesThePhysicalPartAhead) {
  std::uint64_t ts = hlc_timestamp(g_now + 10, kHlcLogicalMax);
  clock_.observe(ts);
  EXPECT_EQ(clock_.next(), hlc_timestamp(g_now + 11, 0));
  auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].message, "HlcClock logical overflow at time " + std::to_string(g_now + 10));
  EXPECT_EQ(field(w[0], "ahead_by_ms"), logging::FieldValue(std::uint64_t{10}));

  // A burst of 65536 writes within one millisecond crosses into the next millisecond once.
  HlcClock burst(&fake_wall_clock);
  std::uint64_t prev = 0;
  for (int i = 0; i < 65536 + 3; ++i) {
    std::uint64_t t = burst.next();
    ASSERT_GT(t, prev);
    prev = t;
  }
  EXPECT_EQ(prev, hlc_timestamp(g_now + 1, 2));
}

TEST_F(HlcTest, EndOfTheRangeSaturatesInsteadOfWrapping) {
  g_now = kHlcPhysicalMax;  // a timestamp this far ahead is adopted only near the wall clock
  std::uint64_t top = hlc_timestamp(kHlcPhysicalMax, kHlcLogicalMax - 1);
  clock_.observe(top);
  EXPECT_EQ(clock_.next(), top + 1);
  EXPECT_EQ(clock_.next(), ~std::uint64_t{0});
  EXPECT_EQ(clock_.next(), ~std::uint64_t{0});
  auto errors = events();
  std::erase_if(errors, [](const auto& e) { return e.level != logging::Level::Error; });
  EXPECT_EQ(errors.size(), 1u);  // logged once, not on every write

  // A wall clock beyond the 48-bit field saturates as well.
  HlcClock future(&fake_wall_clock);
  g_now = kHlcPhysicalMax + 5;
  EXPECT_EQ(future.next(), ~std::uint64_t{0});
}

TEST_F(HlcTest, NeverGoesBackwardsWhateverTheWallClockAndObservationsDo) {
  testing::check_property([] {
    auto steps = *rc::gen::container<std::vector<std::pair<int, std::uint64_t>>>(
        rc::gen::pair(rc::gen::inRange(0, 5), rc::gen::inRange<std::uint64_t>(0, 200'000)));
    g_now = 1'000'000;
    HlcClock c(&fake_wall_clock);
    std::uint64_t prev = 0;
    std::uint64_t seen = 0;
    for (auto [op, n] : steps) {
      switch (op) {
        case 0: g_now += n; break;
        case 1: g_now = g_now > n ? g_now - n : 0; break;
        case 2: {
          std::uint64_t t = hlc_timestamp(g_now + n % 1000, n % 65536);
          c.observe(t);
          seen = std::max(seen, t);
          break;
        }
        case 3: {
          // Too far ahead: not adopted.
          const std::uint64_t before = c.last();
          c.observe(hlc_timestamp(g_now + kHlcSkewWarnAheadMs + 1 + n, n % 65536));
          RC_ASSERT(c.last() == before);
          break;
        }
        default: {
          std::uint64_t t = c.next();
          RC_ASSERT(t > prev);
          RC_ASSERT(t > seen);
          prev = t;
        }
      }
    }
  });
}

TEST(HlcVirtualTime, FollowsTheVirtualWallClock) {
  auto control = time::TimeControl::create(time::Instant(1'000'000, 0));
  auto previous = time::current_control();
  time::set_current_control(control);
  HlcClock clock;  // the process wall clock, which follows the control
  ASSERT_TRUE(control->set_now(time::Instant(1'000'000, 0) + std::chrono::milliseconds(5)));
  std::uint64_t now = time::wall_clock();
  EXPECT_EQ(clock.next(), now << 16);
  EXPECT_EQ(clock.next(), (now << 16) + 1);
  ASSERT_TRUE(control->set_now(time::Instant(1'000'000, 0) + std::chrono::milliseconds(7)));
  EXPECT_EQ(clock.next(), (now + 2) << 16);
  time::set_current_control(previous);
}

TEST(GlobalClock, UniqueAndIncreasingAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      got[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) got[t].push_back(g_clock().next());
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::uint64_t> all;
  for (const auto& v : got) {
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

}  // namespace
}  // namespace zelto::crdt::hlc_test
