#include "time/generic.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "runtime/channel.h"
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

}  // namespace
}  // namespace zelto::time
