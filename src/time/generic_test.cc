#include "time/generic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "time/virtual_time.h"

namespace zelto::time {
namespace {

using namespace std::chrono_literals;

runtime::Task<int> ready_value(int v) { co_return v; }

runtime::Task<int> never() {
  auto [tx, rx] = runtime::oneshot::channel<int>();
  auto v = co_await rx.recv();
  co_return v ? *v : -1;
}

TEST(Timeout, ReadyTaskWinsUnlessTheLimitIsAlsoReady) {
  VirtualTime vt;
  EXPECT_EQ(vt.run(timeout(1s, ready_value(7))), TimeoutResult<int>(7));
  // With a zero limit both sides are ready on the first poll: either may
  // win, and over many runs both do.
  int won = 0, lost = 0;
  for (int i = 0; i < 200; ++i) {
    auto r = vt.run(timeout(0s, ready_value(1)));
    (r ? won : lost)++;
  }
  EXPECT_GT(won, 0);
  EXPECT_GT(lost, 0);
}

TEST(Timeout, ElapsesForATaskThatNeverEndsAndCancelsIt) {
  VirtualTime vt;
  auto start = vt.now();
  bool unwound = false;
  auto guarded = [](bool& unwound) -> runtime::Task<int> {
    struct Mark {
      bool& b;
      ~Mark() { b = true; }
    } mark{unwound};
    co_return co_await never();
  };
  auto r = vt.run(timeout(5s, guarded(unwound)));
  EXPECT_EQ(r, std::unexpected(Elapsed{}));
  EXPECT_TRUE(unwound);
  EXPECT_EQ(vt.now(), start + 5s);
}

TEST(Timeout, CountsTheLimitFromTheFirstAwait) {
  VirtualTime vt;
  auto t = timeout(5s, never());
  vt.advance(100s);  // the limit has not started yet
  auto start = vt.now();
  EXPECT_FALSE(vt.run(std::move(t)));
  EXPECT_EQ(vt.now(), start + 5s);
}

TEST(Timeout, DiscardedTriggerCountsAsElapsed) {
  VirtualTime vt;
  auto h = vt.spawn("t", timeout(5s, never()));
  vt.run_until_idle();
  vt.control()->discard_all();
  vt.run_until_idle();
  ASSERT_TRUE(h.is_finished());
  EXPECT_EQ(*h.blocking_join(), std::unexpected(Elapsed{}));
}

TEST(Timeout, ErrorsOfTheTaskPassThrough) {
  VirtualTime vt;
  auto failing = []() -> runtime::Task<std::expected<int, std::string>> { co_return std::unexpected("broken"); };
  auto r = vt.run(timeout(1s, failing()));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::unexpected(std::string("broken")));
}

// A limit armed again after each passing: each passing is due a period after the one before, on
// virtual time, and the task runs on through them until it ends or the limit gives up.
TEST(ClockLimit, PassesEveryPeriodOfVirtualTimeUntilGivenUpOrTheTaskEnds) {
  VirtualTime vt;
  auto ends_after = [](Duration d, int v) -> runtime::Task<int> {
    (void)co_await delay_for(d).wait();
    co_return v;
  };
  struct Case {
    const char* name;
    Duration task_takes;
    int give_up_at;  // the passing that gives up; 0: none does
    std::optional<int> want;
    int passes;
  };
  const Case cases[] = {
      {"given up at the third passing", 1h, 3, std::nullopt, 3},
      {"ends between the second and third", 12s, 0, 9, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = vt.now();
    int passes = 0;
    auto got = vt.run(runtime::within(ends_after(c.task_takes, 9), ClockLimit(5s),
                                      [&passes, give_up_at = c.give_up_at] { return ++passes == give_up_at; }));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(passes, c.passes);
    EXPECT_EQ(vt.now(), start + (c.want ? c.task_takes : 15s));
  }
}

// On real time the task starts at once and the limit is a timer armed only
// when the task has to wait.
TEST(Timeout, OnRealTime) {
  auto rt = std::move(*runtime::Runtime::create(runtime::RuntimeOptions{.worker_threads = 2}));
  auto after = [](std::chrono::milliseconds d, int v) -> runtime::Task<int> {
    co_await runtime::sleep_for(d);
    co_return v;
  };
  auto throws_after_a_wait = []() -> runtime::Task<int> {
    co_await runtime::sleep_for(1ms);
    throw std::runtime_error("inner");
  };
  struct Case {
    const char* name;
    Duration limit;
    std::function<runtime::Task<int>()> task;
    TimeoutResult<int> want;
  };
  const Case cases[] = {
      {"ready", 1h, [] { return ready_value(3); }, 3},
      {"ready with no time left", 0s, [] { return ready_value(4); }, 4},
      {"waits, then ends in time", 10s, [&] { return after(2ms, 5); }, 5},
      {"never ends", 5ms, [] { return never(); }, std::unexpected(Elapsed{})},
      {"ends too late", 2ms, [&] { return after(1000ms, 6); }, std::unexpected(Elapsed{})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rt.block_on(timeout(c.limit, c.task())), c.want) << c.name;
  }
  EXPECT_THROW(rt.block_on(timeout(10s, throws_after_a_wait())), std::runtime_error);
}

TEST(Timeout, AbortOfTheCallerCancelsTheTaskAndWaitsForIt) {
  auto rt = std::move(*runtime::Runtime::create(runtime::RuntimeOptions{.worker_threads = 2}));
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto [started_tx, started_rx] = runtime::oneshot::channel<int>();
  auto h = rt.handle().spawn("caller", [](std::shared_ptr<std::atomic<bool>> unwound,
                                          runtime::oneshot::Sender<int> started) -> runtime::Task<void> {
    auto inner = [](std::shared_ptr<std::atomic<bool>> unwound, runtime::oneshot::Sender<int> started) -> runtime::Task<int> {
      struct Mark {
        std::shared_ptr<std::atomic<bool>> b;
        ~Mark() { *b = true; }
      } mark{unwound};
      (void)std::move(started).send(1);
      co_return co_await never();
    };
    (void)co_await timeout(1h, inner(unwound, std::move(started)));
    ADD_FAILURE() << "the caller went on after its abort";
  }(unwound, std::move(started_tx)));
  ASSERT_TRUE(started_rx.blocking_recv());
  h.abort();
  auto r = h.blocking_join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_TRUE(*unwound);
}

// A task that takes a while to unwind once cancelled (a clean-up write, say) and borrows from the
// caller's frame: the caller, cancelled while it waits, is woken by its own limit going away
// before the task has ended, and must wait on rather than unwind under it.
TEST(Timeout, ACancelledCallerOutlastsATaskThatUnwindsSlowly) {
  VirtualTime vt;
  struct Order {
    bool task_ended = false;
    bool caller_left_first = false;
  };
  auto order = std::make_shared<Order>();
  auto h = vt.spawn("caller", [](std::shared_ptr<Order> order) -> runtime::Task<void> {
    struct Leave {
      Order& o;
      ~Leave() {
        if (!o.task_ended) o.caller_left_first = true;
      }
    } leave{*order};
    auto task = [](std::shared_ptr<Order> o) -> runtime::Task<int> {
      struct Mark {
        Order& o;
        ~Mark() { o.task_ended = true; }
      } mark{*o};
      try {
        (void)co_await never();
      } catch (...) {
      }
      co_await boost::asio::this_coro::throw_if_cancelled(false);
      co_await delay_for(20ms).wait();
      co_return 0;
    };
    (void)co_await timeout(1h, task(order));
  }(order));
  vt.run_until_idle();
  h.abort();
  vt.run_until_idle();
  // The limit is gone and the task still unwinds: the caller must still be there.
  EXPECT_FALSE(order->caller_left_first);
  vt.advance(20ms);
  ASSERT_TRUE(h.is_finished());
  EXPECT_TRUE(order->task_ended);
  EXPECT_FALSE(order->caller_left_first);
}

}  // namespace
}  // namespace zelto::time
