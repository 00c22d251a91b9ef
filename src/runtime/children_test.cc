#include "runtime/children.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/test_util.h"

// The limit has a named namespace: the coroutine frames of runtime/children.h hold it, and a
// frame of a header must not depend on a type of an anonymous namespace.
namespace zelto::runtime::children_test {

// A limit passed by hand, from another task of the same single-threaded runtime.
struct HandLimit {
  struct State {
    int arms = 0;
    int stops = 0;
    bool passed = false;
    // Let go once used: it holds the race, which holds the limit.
    std::optional<LimitWake> wake;
    void pass() {
      passed = true;
      auto w = std::move(*wake);
      wake.reset();
      w();
    }
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  void arm(const boost::asio::any_io_executor&, const LimitWake& wake) {
    ++state->arms;
    state->passed = false;
    state->wake = wake;
  }
  bool passed() const { return state->passed; }
  void stop() {
    ++state->stops;
    state->wake.reset();
  }
};

}  // namespace zelto::runtime::children_test

namespace zelto::runtime {
namespace {

using children_test::HandLimit;

using testing::make_runtime;
using testing::yield;

// Sets `flag` when its frame goes, however it ends.
struct Unwound {
  bool& flag;
  ~Unwound() { flag = true; }
};

Task<int> value_when_sent(oneshot::Receiver<int> rx, bool& unwound) {
  Unwound mark{unwound};
  auto v = co_await rx.recv();
  co_return v ? *v : -1;
}

Task<int> ready(int v) { co_return v; }

Task<int> throws_at_once() {
  throw std::runtime_error("producer broke");
  co_return 0;
}

TEST(ChildSet, EndsComeOnTheFlagWithTheirOutcomes) {
  auto rt = make_runtime(1, Flavor::current_thread);
  rt.block_on([]() -> Task<void> {
    const auto ex = co_await boost::asio::this_coro::executor;
    Notify ended;
    ChildSet<int> set(ended);
    auto [tx, rx] = oneshot::channel<int>();
    bool unwound = false;
    set.start(ex, value_when_sent(std::move(rx), unwound));
    EXPECT_FALSE(ended.try_take()) << "a child that waits has not ended";
    EXPECT_FALSE(set.take_ended().has_value());

    // Children that need no wait have ended before start returns.
    set.start(ex, ready(1));
    set.start(ex, throws_at_once());
    EXPECT_TRUE(ended.try_take());
    auto first = set.take_ended();
    EXPECT_EQ(first.value().value(), 1);
    auto second = set.take_ended();
    EXPECT_THROW(std::rethrow_exception(second.value().error()), std::runtime_error);
    EXPECT_FALSE(set.empty());

    EXPECT_TRUE(std::move(tx).send(2));
    co_await ended.wait();
    EXPECT_EQ(set.take_ended().value().value(), 2);
    EXPECT_TRUE(set.empty());
  }());
}

TEST(ChildSet, CancelledChildrenUnwindBeforeTheParentGoesOn) {
  auto rt = make_runtime(1, Flavor::current_thread);
  rt.block_on([]() -> Task<void> {
    const auto ex = co_await boost::asio::this_coro::executor;
    Notify ended;
    bool a = false, b = false;
    auto [tx_a, rx_a] = oneshot::channel<int>();
    auto [tx_b, rx_b] = oneshot::channel<int>();
    {
      ChildSet<int> set(ended);
      set.start(ex, value_when_sent(std::move(rx_a), a));
      set.start(ex, ready(3));
      co_await set.cancel_and_wait();
      EXPECT_TRUE(a);
      EXPECT_TRUE(set.empty()) << "the outcomes of a cancelled set are dropped";

      // A set dropped with a child still running cancels it; it unwinds at its next turn.
      set.start(ex, value_when_sent(std::move(rx_b), b));
    }
    for (int i = 0; i < 10 && !b; ++i) co_await yield();
    EXPECT_TRUE(b);
  }());
}

// Lets the other tasks of the runtime run for a while.
Task<void> turns() {
  for (int i = 0; i < 20; ++i) co_await yield();
}

TEST(Within, ArmsTheLimitOnlyForATaskThatWaits) {
  auto rt = make_runtime(1, Flavor::current_thread);
  HandLimit limit;
  auto state = limit.state;
  int passes = 0;
  auto got = rt.block_on(within(ready(5), std::move(limit), [&] { return ++passes, true; }));
  EXPECT_EQ(got, std::optional<int>(5));
  EXPECT_EQ(state->arms, 0);
  EXPECT_EQ(passes, 0);
}

TEST(Within, APassingLimitGivesUpOrIsArmedAgain) {
  struct Case {
    const char* name;
    int passes_before_giving_up;  // the limit passes this many times and the last one gives up
    bool send_value;              // else the task never ends by itself
    std::optional<int> expected;
    int arms;
  };
  const Case cases[] = {
      {"given up at the first passing", 1, false, std::nullopt, 1},
      {"counted twice, then given up", 3, false, std::nullopt, 3},
      {"counted twice, then the task ends", 100, true, 7, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = make_runtime(1, Flavor::current_thread);
    HandLimit limit;
    auto state = limit.state;
    auto [tx, rx] = oneshot::channel<int>();
    bool unwound = false;
    int passes = 0;
    auto raced = rt.handle().spawn(
        "raced", within(value_when_sent(std::move(rx), unwound), std::move(limit),
                        [&, give_up_at = c.passes_before_giving_up] { return ++passes == give_up_at; }));
    const int fired = c.send_value ? 2 : c.passes_before_giving_up;
    for (int i = 0; i < fired; ++i) {
      rt.block_on(turns());
      ASSERT_EQ(state->arms, i + 1);
      state->pass();
    }
    rt.block_on(turns());
    if (c.send_value) {
      EXPECT_FALSE(raced.is_finished());
      EXPECT_TRUE(std::move(tx).send(7));
    }
    auto got = rt.block_on(raced.join());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.expected);
    EXPECT_EQ(state->arms, c.arms);
    EXPECT_EQ(passes, fired);
    EXPECT_TRUE(unwound);
    // A limit that won is not stopped; one armed when the task won is.
    EXPECT_EQ(state->stops, c.send_value ? 1 : 0);
  }
}

TEST(Within, ACancelledCallerStopsTheLimitAndAwaitsTheTask) {
  auto rt = make_runtime(1, Flavor::current_thread);
  HandLimit limit;
  auto state = limit.state;
  auto [tx, rx] = oneshot::channel<int>();
  bool unwound = false;
  auto raced = rt.handle().spawn(
      "raced", within(value_when_sent(std::move(rx), unwound), std::move(limit), [] { return true; }));
  rt.block_on(turns());
  EXPECT_EQ(state->arms, 1);
  raced.abort();
  auto got = rt.block_on(raced.join());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is_cancelled());
  EXPECT_TRUE(unwound);
  EXPECT_GE(state->stops, 1);
}

}  // namespace
}  // namespace zelto::runtime
