/*
 * Tests a hybrid logical clock whose 64-bit timestamps hold wall clock milliseconds above a 16-bit
 * counter. Most tests drive a clock through a fake wall clock, g_now, mix next() with observe()
 * for timestamps from elsewhere, and read captured log records for warnings and errors. The main
 * rule is that timestamps keep rising whatever the wall clock does, until the range ends and the
 * value stays at its maximum. The last two tests leave the fake clock: one runs under virtual
 * time, the other has threads share g_clock().
 */
#include "crdt/hlc.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crdt/crdt_test_util.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "time/backend.h"
#include "time/instant.h"

namespace zelto::crdt {
namespace {

// The wall clock the clocks under test read; tests move it at will, backwards too.
std::uint64_t g_now = 0;
std::uint64_t fake_wall_clock() { return g_now; }

class HlcTest : public ::testing::Test {
 protected:
  // g_now outlives a test, so it is reset before each one. The fixture's clock_ is already built
  // by then and picks the value up through fake_wall_clock when asked for a timestamp.
  void SetUp() override { g_now = 1'000'000; }
  std::vector<logging::CaptureSink::Record> events() const { return sink_->events(); }
  std::vector<logging::CaptureSink::Record> warnings() const {
    auto all = events();
    std::erase_if(all, [](const auto& e) { return e.level != logging::Level::Warn; });
    return all;
  }
  // Returns the first field of that name. A missing field gives nullopt, which is unequal to an
  // expected value, so callers need no separate check.
  static std::optional<logging::FieldValue> field(const logging::CaptureSink::Record& r, std::string_view name) {
    for (const auto& f : r.fields) {
      if (f.name == name) return f.value;
    }
    return std::nullopt;
  }

  std::shared_ptr<logging::CaptureSink> sink_ = std::make_shared<logging::CaptureSink>();
  // Declared after sink_ because its initialiser reads sink_, and members are built in declaration
  // order.
  logging::ScopedSinks scoped_{{sink_}};
  HlcClock clock_{&fake_wall_clock};
};

TEST_F(HlcTest, FollowsTheWallClockAndCountsWithinOneMillisecond) {
  EXPECT_EQ(clock_.next(), 1'000'000ull << 16);
  EXPECT_EQ(clock_.next(), (1'000'000ull << 16) + 1);
  EXPECT_EQ(clock_.next(), (1'000'000ull << 16) + 2);
  // A new millisecond moves the upper part on and starts the counter again at 0.
  g_now += 1;
  EXPECT_EQ(clock_.next(), 1'000'001ull << 16);
  EXPECT_TRUE(events().empty());
}

TEST_F(HlcTest, WallClockGoingBackKeepsCountingWithoutWarning) {
  std::uint64_t first = clock_.next();
  // The wall clock now reads 995000, below the 1000000 already issued, so the clock stays at the
  // old millisecond and just counts up.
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
  // last() is the observed value itself. next() must go beyond it, so the counter moves from 7 to
  // 8.
  EXPECT_EQ(clock_.last(), remote);
  EXPECT_EQ(clock_.next(), remote + 1);
  clock_.observe(remote);  // not greater: nothing changes
  EXPECT_EQ(clock_.next(), remote + 2);
}

TEST_F(HlcTest, SkewWarningThresholdAndRateLimit) {
  // Exactly 300000 ms ahead: no warning.
  clock_.observe(hlc_timestamp(g_now + 300'000, 0));
  clock_.next();
  EXPECT_TRUE(warnings().empty());

  // One millisecond past the threshold is enough to warn. The timestamp is still issued as usual,
  // one above the observed one.
  std::uint64_t ts = hlc_timestamp(g_now + 300'001, 5);
  clock_.observe(ts);
  EXPECT_EQ(clock_.next(), ts + 1);
  auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].message, "HlcClock running ahead of wall clock");
  EXPECT_EQ(field(w[0], "ahead_by_ms"), logging::FieldValue(std::uint64_t{300'001}));
  EXPECT_EQ(field(w[0], "wall_clock_ms"), logging::FieldValue(g_now));
  EXPECT_EQ(field(w[0], "hlc_physical_ms"), logging::FieldValue(g_now + 300'001));
  EXPECT_EQ(clock_.last_warning_time(), g_now);

  // 59999 ms after the first warning a second one is held back, although the clock is now 400000
  // ms ahead. One more millisecond completes the 60000 ms interval, and next() warns again without
  // a new observation.
  g_now += 59'999;
  clock_.observe(hlc_timestamp(g_now + 400'000, 0));
  clock_.next();
  EXPECT_EQ(warnings().size(), 1u);
  g_now += 1;
  clock_.next();
  EXPECT_EQ(warnings().size(), 2u);
}

TEST_F(HlcTest, LogicalOverflowMovesThePhysicalPartAhead) {
  // With the counter at its maximum of 65535, adding one carries into the milliseconds: 1000010
  // with a full counter becomes 1000011 with counter 0.
  std::uint64_t ts = hlc_timestamp(g_now + 10, kHlcLogicalMax);
  clock_.observe(ts);
  EXPECT_EQ(clock_.next(), hlc_timestamp(g_now + 11, 0));
  auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].message, "HlcClock logical overflow at time " + std::to_string(g_now + 10));
  // The reported lead is that of the exhausted millisecond, 10, not the 11 that the clock moves on
  // to.
  EXPECT_EQ(field(w[0], "ahead_by_ms"), logging::FieldValue(std::uint64_t{10}));

  // A burst of 65536 writes within one millisecond crosses into the next millisecond once.
  HlcClock burst(&fake_wall_clock);
  std::uint64_t prev = 0;
  // The first 65536 calls use counters 0 to 65535 at g_now. The three left take 0, 1 and 2 in the
  // next millisecond.
  for (int i = 0; i < 65536 + 3; ++i) {
    std::uint64_t t = burst.next();
    ASSERT_GT(t, prev);
    prev = t;
  }
  EXPECT_EQ(prev, hlc_timestamp(g_now + 1, 2));
}

TEST_F(HlcTest, EndOfTheRangeSaturatesInsteadOfWrapping) {
  std::uint64_t top = hlc_timestamp(kHlcPhysicalMax, kHlcLogicalMax - 1);
  clock_.observe(top);
  EXPECT_EQ(clock_.next(), top + 1);
  // At the top the value repeats and strict growth ends, since adding one would wrap to 0 and sort
  // before the earlier timestamps.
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
        rc::gen::pair(rc::gen::inRange(0, 4), rc::gen::inRange<std::uint64_t>(0, 200'000)));
    g_now = 1'000'000;
    HlcClock c(&fake_wall_clock);
    std::uint64_t prev = 0;
    std::uint64_t seen = 0;
    for (auto [op, n] : steps) {
      switch (op) {
        case 0: g_now += n; break;
        // Stops at 0, as an unsigned subtraction below it would jump to the far future and
        // saturate the clock.
        case 1: g_now = g_now > n ? g_now - n : 0; break;
        case 2: {
          // The observation is at most 999 ms ahead, and its counter fits the 16 bits.
          std::uint64_t t = hlc_timestamp(g_now + n % 1000, n % 65536);
          c.observe(t);
          seen = std::max(seen, t);
          break;
        }
        default: {
          std::uint64_t t = c.next();
          RC_ASSERT(t > prev);
          // Checked apart from prev, because an observed timestamp can be larger than the last one
          // issued.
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
  // The control affects more than this clock, so the previous one is put back at the end.
  time::set_current_control(control);
  HlcClock clock;  // the process wall clock, which follows the control
  ASSERT_TRUE(control->set_now(time::Instant(1'000'000, 0) + std::chrono::milliseconds(5)));
  std::uint64_t now = time::wall_clock();
  EXPECT_EQ(clock.next(), now << 16);
  EXPECT_EQ(clock.next(), (now << 16) + 1);
  ASSERT_TRUE(control->set_now(time::Instant(1'000'000, 0) + std::chrono::milliseconds(7)));
  // Going from 5 to 7 ms past the start adds 2 to the milliseconds and clears the counter.
  EXPECT_EQ(clock.next(), (now + 2) << 16);
  time::set_current_control(previous);
}

TEST(GlobalClock, UniqueAndIncreasingAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  // Sized before the threads start, so each thread fills its own element without a lock. The
  // results are read after the joins.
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
    // is_sorted lets equal neighbours pass. Duplicates, within one thread or between two, show up
    // in the merged list below.
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

}  // namespace
}  // namespace zelto::crdt
