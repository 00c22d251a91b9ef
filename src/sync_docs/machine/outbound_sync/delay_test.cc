// Throttle, redundancy back-off and fsync policy, with the parameter store of a test host.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "configuration/host_test_support.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "sync_docs/machine/outbound_sync/delay.h"
#include "sync_docs/machine/outbound_sync/triggers.h"
#include "time/backend.h"

namespace zelto::sync_docs::machine::outbound_sync {
namespace {

using namespace std::chrono_literals;

class OutboundDelay : public ::testing::Test {
 protected:
  // The code under test reads time::Instant::now() itself, so the virtual control must be the
  // current one for the exact deadline comparisons below. The control it displaces is kept for the
  // destructor.
  OutboundDelay() : control_(time::TimeControl::create(time::Instant(1'000'000, 0))) {
    previous_ = time::current_control();
    time::set_current_control(control_);
  }
  // Runs before the members are destroyed, so control_ is still alive while it is being replaced
  // as the current control.
  ~OutboundDelay() override { time::set_current_control(previous_); }
  time::Instant now() const { return control_->now(); }
  // A read-only handle to the host's own store: what a test sets through host_ shows up in a
  // moderator that was built earlier.
  std::shared_ptr<const configuration::ParameterStore> params() const {
    return host_.registry().get<configuration::ParameterStore>();
  }

  configuration::test_host::Host host_{1};
  std::shared_ptr<time::TimeControl> control_;
  std::shared_ptr<time::TimeControl> previous_;
};

TEST_F(OutboundDelay, BackoffRuleTable) {
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    float ratio;
    long delay_ms;
    float threshold;
    bool backs_off;
  };
  // The rows at the threshold use the same float literal on both sides, so the comparison is exact
  // and shows that equality backs off. The 1.5f pair tells clamping from rejecting: unclamped, a
  // ratio of 1.0 could never reach it.
  const Case cases[] = {
      {0.6f, 1000, 0.6f, true},    // at the threshold
      {0.59f, 1000, 0.6f, false},  // just below
      {1.0f, 1000, 1.5f, true},    // a threshold above 1 is 1
      {0.99f, 1000, 1.5f, false},
      {0.0f, 1000, -0.5f, true},   // a negative threshold is 0: every ratio backs off
      {1.0f, 0, 0.6f, false},      // a zero delay never backs off
      {1.0f, 1000, kNan, false},   // a threshold that is not finite never backs off
      {1.0f, 1000, kInf, false},
      {kNan, 1000, 0.6f, false},   // nor does a ratio that is not a number
  };
  for (const auto& c : cases) {
    auto a = DelayModerator::backoff_for(c.ratio, std::chrono::milliseconds(c.delay_ms), c.threshold);
    EXPECT_EQ(a.is_delay(), c.backs_off) << c.ratio << " " << c.delay_ms << " " << c.threshold;
    // The ratio decides only whether the delay applies, not its length, so the configured value
    // must come back unchanged.
    if (c.backs_off) { EXPECT_EQ(a.delay, time::Duration(std::chrono::milliseconds(c.delay_ms))); }
  }
}

TEST_F(OutboundDelay, ParametersDriveThrottleAndBackoff) {
  // A moderator without a store yields no wait even for a ratio of 1.0, which would reach any
  // clamped threshold.
  DelayModerator none;
  EXPECT_FALSE(none.throttle_delay_deadline(now()));
  EXPECT_FALSE(none.redundancy_backoff_action(1.0f).is_delay());

  DelayModerator m(params());
  // Defaults: no throttle whatever its delay says; back-off of 1000 ms from a ratio of 0.6.
  ASSERT_TRUE(host_.try_set<configuration::Milliseconds>(kThrottleDelayParameter, configuration::Milliseconds{9000u}));
  EXPECT_FALSE(m.throttle_delay_deadline(now()));
  // The threshold is stored as a double and narrowed to float before the comparison, so a stored
  // 0.6 equals 0.6f here and the ratio counts as reached.
  EXPECT_EQ(m.redundancy_backoff_action(0.6f).delay, time::Duration(1000ms));
  EXPECT_FALSE(m.redundancy_backoff_action(0.59f).is_delay());

  ASSERT_TRUE(host_.try_set<bool>(kThrottleParameter, true));
  // The 9000 ms stored earlier had no effect until the switch was turned on; the same moderator
  // now picks up both values.
  EXPECT_EQ(m.throttle_delay_deadline(now()), now() + 9000ms);
  // Zero switches the back-off off while the threshold stays as it was, so the ratio of 1.0 is
  // still above it and only the delay can explain the result.
  ASSERT_TRUE(host_.try_set<configuration::Milliseconds>(kBackoffDelayParameter, configuration::Milliseconds{0u}));
  EXPECT_FALSE(m.redundancy_backoff_action(1.0f).is_delay());
  ASSERT_TRUE(host_.try_set<configuration::Milliseconds>(kBackoffDelayParameter, configuration::Milliseconds{300u}));
  // 0.25 is exact in binary as both double and float, so the next ratio sits precisely on the
  // threshold.
  ASSERT_TRUE(host_.try_set<double>(kBackoffThresholdParameter, 0.25));
  EXPECT_EQ(m.redundancy_backoff_action(0.25f).delay, time::Duration(300ms));
}

TEST_F(OutboundDelay, BackoffDeadlineCountsFromTheTriggerOrFromNow) {
  EXPECT_FALSE(BackoffAction{}.to_deadline(nullptr));
  auto trigger = OutboundTriggerInfo::triggered_now({OutboundTrigger::CycleEnded{}});
  // Moved into the past so that the two bases differ: 1000 ms from the trigger ends 600 ms from
  // now, while without a trigger the full 1000 ms remain.
  trigger.observed_time = now() - 400ms;
  const BackoffAction a{time::Duration(1000ms)};
  EXPECT_EQ(a.to_deadline(&trigger), now() + 600ms);
  EXPECT_EQ(a.to_deadline(nullptr), now() + 1000ms);
  // Without a delay the trigger's time must not become a deadline by itself.
  EXPECT_FALSE(BackoffAction{}.to_deadline(&trigger));
}

// Two different defaults meet here: an unset parameter reads as Never, whereas text matching
// neither word, the empty one included, falls back to OnCreation.
TEST_F(OutboundDelay, FsyncPolicyTextIsExactWithAWarnedFallback) {
  auto capture = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks sinks({capture});
  struct Case {
    std::string text;
    OutboundUpdateFsyncPolicy policy;
    bool warned;
  };
  const Case cases[] = {
      {"Never", OutboundUpdateFsyncPolicy::Never, false},
      {"OnCreation", OutboundUpdateFsyncPolicy::OnCreation, false},
      {"oncreation", OutboundUpdateFsyncPolicy::OnCreation, true},
      {"never", OutboundUpdateFsyncPolicy::OnCreation, true},
      {"", OutboundUpdateFsyncPolicy::OnCreation, true},
  };
  // The capture sink sees the whole process, and the test host's own threads may log while the
  // cases run: count only the parameter warnings.
  const auto warnings = [&] {
    std::vector<logging::CaptureSink::Record> out;
    for (auto& e : capture->events()) {
      if (e.message == "invalid value for system parameter") out.push_back(std::move(e));
    }
    return out;
  };
  for (const auto& c : cases) {
    // The capture keeps the records of earlier cases, so each case is judged by the growth of the
    // count: the third case goes from 0 to 1, the fourth from 1 to 2.
    const auto before = warnings().size();
    EXPECT_EQ(fsync_policy_from_text(c.text), c.policy) << c.text;
    const auto events = warnings();
    ASSERT_EQ(events.size() - before, c.warned ? 1u : 0u) << c.text;
    // Cases without a warning must stop here: for the first two the list is still empty, and
    // back() on an empty vector is undefined.
    if (!c.warned) continue;
    const auto& e = events.back();
    EXPECT_EQ(e.level, logging::Level::Warn);
    EXPECT_EQ(e.message, "invalid value for system parameter");
    // Fields are compared by position, so their order in the warning matters. The first one
    // carries the rejected text and is only counted here.
    ASSERT_EQ(e.fields.size(), 3u);
    EXPECT_EQ(e.fields[1], logging::field("param.name", kFsyncPolicyParameter));
    EXPECT_EQ(e.fields[2], logging::field("fallback", "OnCreation"));
  }
  // The stored default.
  EXPECT_EQ(derive_fsync_policy(*params()), OutboundUpdateFsyncPolicy::Never);
  ASSERT_TRUE(host_.try_set<std::string>(kFsyncPolicyParameter, "OnCreation"));
  EXPECT_EQ(derive_fsync_policy(*params()), OutboundUpdateFsyncPolicy::OnCreation);
}

}  // namespace
}  // namespace zelto::sync_docs::machine::outbound_sync
