/*
 * Runs platform timers on a real one-worker runtime and checks which side ends them: the kernel
 * timer or the fallback sleep. Each test passes a coroutine to block_on, because timers can only
 * be created inside the runtime, and asserts on the value it returns.
 */
#include "time/platform_timer.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>

#include "runtime/runtime.h"
#include "time/backend.h"

namespace zelto::time {
namespace {

using namespace std::chrono_literals;

// The count includes the dot entries and the descriptor opendir itself holds, so it is only
// meaningful compared with another call.
int open_descriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

class PlatformTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = runtime::Runtime::create(runtime::RuntimeOptions{.worker_threads = 1});
    ASSERT_TRUE(rt);
    rt_.emplace(std::move(*rt));
  }
  std::optional<runtime::Runtime> rt_;
};

TEST_F(PlatformTimerTest, FiresThroughTheKernelTimer) {
  auto done = rt_->block_on([]() -> runtime::Task<bool> {
    auto d = delay_for_with_suspension(2ms);
    if (!d || !d->is_platform_form()) co_return false;
    auto r = co_await d->wait();
    co_return r.has_value();
  }());
  EXPECT_TRUE(done);
}

TEST_F(PlatformTimerTest, FallbackSleepEndsATimerWhoseEventNeverComes) {
  auto fell_back = rt_->block_on([]() -> runtime::Task<bool> {
    auto timer = MonotonicTimeTimer::create(std::chrono::hours(1));
    if (!timer) co_return false;
    // The kernel timer is an hour away and the fallback 1 ms, so the sleep has to win.
    // fallen_back() must still be false, as only a descriptor error sets it.
    PlatformTimer pt(std::move(*timer), 1ms);
    co_await pt.wait();
    co_return !pt.fallen_back();
  }());
  EXPECT_TRUE(fell_back);
}

TEST_F(PlatformTimerTest, UnrepresentableDurationFailsAndLeavesNoDescriptor) {
  int before = 0;
  auto results = rt_->block_on([&before]() -> runtime::Task<std::vector<std::string>> {
    // The reactor opens its own descriptors on first use.
    (void)MonotonicTimeTimer::create(1s);
    before = open_descriptors();
    std::vector<std::string> out;
    // 2^63 ns and beyond cannot be armed.
    for (std::uint64_t secs : {9'223'372'037ull, ~0ull}) {
      // 2^63 ns is about 9'223'372'036.85 s, so the first value is the smallest whole second that
      // is refused; the second would wrap in 64-bit arithmetic.
      auto t = MonotonicTimeTimer::create(secs, 0);
      out.push_back(t ? "armed" : t.error().message());
    }
    EXPECT_EQ(open_descriptors(), before);
    auto ok = MonotonicTimeTimer::create(9'223'372'036ull, 0);
    out.push_back(ok ? "armed" : ok.error().message());
    co_return out;
  }());
  EXPECT_EQ(results, (std::vector<std::string>{kDurationNotRepresentable, kDurationNotRepresentable, "armed"}));
}

TEST_F(PlatformTimerTest, ZeroDurationFiresAtOnce) {
  auto ok = rt_->block_on([]() -> runtime::Task<bool> {
    auto d = delay_for_with_suspension(0ns);
    if (!d) co_return false;
    co_return (co_await d->wait()).has_value();
  }());
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace zelto::time
