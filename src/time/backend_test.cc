/*
 * Checks delays, intervals and the slot holding the current clock, mostly on a VirtualTime whose
 * clock the tests move by hand. The usual pattern is to spawn a task, let it run until it waits,
 * then either advance the clock so its trigger fires or discard the trigger so the wait ends
 * without a guard. A frozen guard marks a wait that a virtual trigger ended; a delay that was due
 * already, or one on real time, gives a guard that is not frozen.
 */
#include "time/backend.h"

#include <gtest/gtest.h>

#include <chrono>

#include "runtime/runtime.h"
#include "time/virtual_time.h"

namespace zelto::time {
namespace {

using namespace std::chrono_literals;

TEST(VirtualDelay, DeadlineNotInTheFutureIsReadyAndRegistersNothing) {
  VirtualTime vt;
  auto now = vt.now();
  // The unary plus turns each captureless lambda into a plain function pointer. The lambdas have
  // distinct types otherwise, and the braced list needs a single one.
  for (auto make : {+[](Instant) { return delay_for(0ns); }, +[](Instant n) { return delay_until(n); },
                    +[](Instant n) { return delay_until(n - 1s); }}) {
    auto d = make(now);
    EXPECT_TRUE(d.is_ready_form());
    auto r = vt.run(d.wait());
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->is_frozen());
  }
  EXPECT_EQ(vt.control()->pending_triggers(), 0u);
}

TEST(VirtualDelay, PendingUntilItsTriggerFires) {
  VirtualTime vt;
  auto start = vt.now();
  auto h = vt.spawn("wait", [] () -> runtime::Task<bool> {
    auto r = co_await delay_for(1ns).wait();
    co_return r.has_value() && r->is_frozen();
  }());
  vt.run_until_idle();
  // The clock has not moved yet, so the task must still be parked on its one registered trigger.
  EXPECT_FALSE(h.is_finished());
  EXPECT_EQ(vt.control()->pending_triggers(), 1u);
  vt.advance(1ns);
  ASSERT_TRUE(h.is_finished());
  EXPECT_TRUE(*h.blocking_join());
  EXPECT_EQ(vt.fired(), std::vector<Instant>{start + 1ns});
}

TEST(VirtualDelay, DiscardedTriggerCancelsTheDelay) {
  VirtualTime vt;
  auto h = vt.spawn("wait", [] () -> runtime::Task<bool> {
    auto r = co_await delay_for(1s).wait();
    co_return !r.has_value();
  }());
  vt.run_until_idle();
  vt.control()->discard_all();
  vt.run_until_idle();
  ASSERT_TRUE(h.is_finished());
  EXPECT_TRUE(*h.blocking_join());
}

TEST(VirtualDelay, TriggersWithEqualInstantsAreAllKept) {
  VirtualTime vt;
  int woke = 0;
  for (int i = 0; i < 3; ++i) {
    // The counter goes in as a parameter, not a capture: the closure is a temporary that dies with
    // this statement, while the coroutine runs later.
    vt.spawn("wait", [](int& woke) -> runtime::Task<void> {
      (void)co_await delay_for(5s).wait();
      ++woke;
    }(woke));
  }
  vt.run_until_idle();
  EXPECT_EQ(vt.control()->pending_triggers(), 3u);
  vt.advance(4s);
  // Four of the five seconds have passed, so nobody may wake; the next second brings all three due
  // at the same instant.
  EXPECT_EQ(woke, 0);
  vt.advance(1s);
  EXPECT_EQ(woke, 3);
}

TEST(VirtualInterval, TicksAtStartPlusMultiplesOfThePeriod) {
  VirtualTime vt;
  auto start = vt.now();
  std::vector<Instant> seen;
  auto h = vt.spawn("ticks", [](std::vector<Instant>& seen) -> runtime::Task<void> {
    auto iv = interval(10s);
    for (int i = 0; i < 4; ++i) {
      auto g = co_await iv.tick();
      if (!g) co_return;
      seen.push_back(Instant::now());
    }
  }(seen));
  vt.run_until_idle();
  // The first tick is due at once, at the instant the interval was made.
  vt.advance(0s);
  ASSERT_EQ(seen.size(), 1u);
  // Missed ticks come back to back, each at its own instant.
  vt.advance(25s);
  // From 0 s to 25 s the ticks at 10 s and 20 s fall due. Each wake-up reads its own instant, so
  // the clock has to stop at every trigger on the way rather than jump to 25 s.
  EXPECT_EQ(seen, (std::vector<Instant>{start, start + 10s, start + 20s}));
  vt.advance(5s);
  EXPECT_TRUE(h.is_finished());
  EXPECT_EQ(seen.back(), start + 30s);
}

TEST(VirtualInterval, EndsWhenItsTriggerIsDiscarded) {
  VirtualTime vt;
  auto h = vt.spawn("ticks", []() -> runtime::Task<int> {
    auto iv = interval(1s);
    int n = 0;
    while (co_await iv.tick()) ++n;
    co_return n;
  }());
  vt.advance(2s);
  vt.control()->discard_all();
  vt.run_until_idle();
  ASSERT_TRUE(h.is_finished());
  // Ticks at 0 s, 1 s and 2 s make three; the wait for 3 s is the one that the discard ends, which
  // stops the loop.
  EXPECT_EQ(*h.blocking_join(), 3);
}

TEST(ControlSlot, InstallAndRemove) {
  EXPECT_FALSE(is_time_controlled());
  {
    VirtualTime vt;
    EXPECT_TRUE(is_time_controlled());
    EXPECT_EQ(current_control(), vt.control());
  }
  // Leaving the scope destroyed the VirtualTime, and that must empty the slot.
  EXPECT_FALSE(is_time_controlled());
  auto c = TimeControl::create(Instant(7, 0));
  set_current_control(c);
  EXPECT_EQ(Instant::now(), Instant(7, 0));
  EXPECT_FALSE(c->set_now(Instant(6, 0)));  // time never moves backwards
  // Empties the slot by hand, as no VirtualTime does it here; a leftover control would keep
  // answering Instant::now() on this thread.
  set_current_control(nullptr);
}

TEST(RealDelay, CompletesWithAnEmptyGuard) {
  auto rt = runtime::Runtime::create(runtime::RuntimeOptions{.worker_threads = 1});
  ASSERT_TRUE(rt);
  auto r = rt->block_on(delay_for(1ms).wait());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->is_frozen());
  auto ticks = rt->block_on([]() -> runtime::Task<int> {
    auto iv = interval(1ms);
    int n = 0;
    while (n < 3 && co_await iv.tick()) ++n;
    co_return n;
  }());
  // The count is tested before the await, so no fourth tick is waited for; a failed tick would
  // have left fewer than three.
  EXPECT_EQ(ticks, 3);
}

}  // namespace
}  // namespace zelto::time
