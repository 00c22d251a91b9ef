#include "time/alarm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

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

// Arms at whole seconds of virtual time and records the seconds at which the alarm rings. The
// expected rings follow from the contract alone: after each ring (and from the start) the alarm
// rings once, at the earliest instant armed since, and never for an instant that a replaced
// sleeper was still waiting for.
TEST(Alarm, RingsAtTheEarliestInstantArmedAcrossReArms) {
  struct ArmAt {
    int second;  // when arm is called
    int target;  // the instant armed
  };
  struct Case {
    std::string name;
    std::vector<ArmAt> arms;
    std::vector<int> rings;
  };
  const std::vector<Case> cases = {
      {"later keeps the earlier", {{0, 5}, {0, 9}}, {5}},
      {"earlier replaces the later", {{0, 8}, {0, 3}}, {3}},
      {"each earlier than the last", {{0, 9}, {0, 7}, {1, 5}, {2, 3}}, {3}},
      {"the same instant twice", {{0, 4}, {0, 4}}, {4}},
      {"earlier, then one between", {{0, 9}, {0, 2}, {1, 6}}, {2}},
      {"after a ring, later than the replaced sleeper", {{0, 8}, {0, 3}, {3, 13}}, {3, 13}},
      {"after a ring, earlier than the replaced sleeper", {{0, 8}, {0, 3}, {3, 5}}, {3, 5}},
      {"after a ring, at the replaced sleeper's instant", {{0, 8}, {0, 3}, {4, 8}}, {3, 8}},
      {"after a ring, later than a replaced sleeper still waiting", {{0, 6}, {0, 4}, {5, 7}}, {4, 7}},
      {"already due", {{2, 1}}, {2}},
  };
  constexpr int kHorizon = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualTime vt;
    runtime::Notify rung;
    Alarm alarm(rung);
    const Instant start = vt.now();
    std::vector<int> rings;
    for (int second = 0; second <= kHorizon; ++second) {
      for (const auto& a : c.arms) {
        if (a.second == second) vt.run(arm_in_task(alarm, start + std::chrono::seconds(a.target)));
      }
      vt.run_until_idle();
      if (rung.try_take()) rings.push_back(second);
      vt.advance(1s);
      if (rung.try_take()) rings.push_back(second + 1);
    }
    EXPECT_EQ(rings, c.rings);
  }
}

}  // namespace
}  // namespace zelto::time
