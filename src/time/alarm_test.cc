#include "time/alarm.h"

#include <gtest/gtest.h>

#include <chrono>

#include "runtime/notify.h"
#include "time/virtual_time.h"

namespace zelto::time {
namespace {

using namespace std::chrono_literals;

runtime::Task<void> arm_in_task(Alarm& alarm, Instant at) {
  alarm.arm(at);
  co_return;
}

TEST(Alarm, RingsOnceAtTheEarliestInstantArmed) {
  VirtualTime vt;
  runtime::Notify rung;
  Alarm alarm(rung);
  auto arm = [&](Duration from_now) { vt.run(arm_in_task(alarm, vt.now() + from_now)); };

  arm(5s);
  arm(9s);  // later than the pending one, which stays
  vt.advance(4s);
  EXPECT_FALSE(rung.try_take());
  vt.advance(1s);
  EXPECT_TRUE(rung.try_take());
  vt.advance(10s);
  EXPECT_FALSE(rung.try_take());  // nothing was left armed for the later instant

  arm(8s);
  arm(3s);  // earlier: replaces the pending one
  vt.advance(3s);
  EXPECT_TRUE(rung.try_take());
  vt.advance(10s);
  EXPECT_FALSE(rung.try_take());

  arm(2s);
  alarm.cancel();
  vt.advance(5s);
  EXPECT_FALSE(rung.try_take());

  arm(0s);  // already due
  vt.run_until_idle();
  EXPECT_TRUE(rung.try_take());
}

}  // namespace
}  // namespace zelto::time
