// How a sender paces its files, seen on the virtual clock: with a change every half second on A,
// the files A sends follow each other as fast as the changes come; no closer than the throttle
// delay when outbound updates are throttled; and no closer than the redundancy back-off when the
// acknowledgements report a ratio at or above the threshold (a threshold of 0 takes every ratio).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "configuration/store.h"
#include "peer_stack.h"

namespace zelto::sync_sessions_test {
namespace {

using namespace std::chrono_literals;
using Side = sync_docs::update::testing::Side;
using configuration::Milliseconds;

struct PacingCase {
  const char* name;
  std::function<void(Side&)> configure;
  // The closest two of A's files may follow each other, and whether that bound is the point.
  time::Duration min_gap;
  time::Duration max_min_gap;
  // "zelto.replication.redundancy_action_count" under action="delay": at least this many.
  std::uint64_t delays = 0;
};

TEST(SyncSessionsPacing, ThrottleAndRedundancyBackOffSpaceTheSendersFiles) {
  const PacingCase cases[] = {
      {"unpaced", [](Side&) {}, 0s, 2s, 0},
      {"throttled by 5 s",
       [](Side& a) {
         a.inst.set<bool>("replication_throttle_outbound_updates", true);
         a.inst.set<Milliseconds>("replication_throttled_outbound_updates_delay_ms", Milliseconds{5000});
       },
       5s, 1h, 0},
      {"backing off 3 s after every acknowledgement",
       [](Side& a) {
         a.inst.set<double>("doc_sync_redundancy_backoff_threshold", 0.0);
         a.inst.set<Milliseconds>("doc_sync_redundancy_backoff_delay_ms", Milliseconds{3000});
       },
       3s, 1h, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualPump pump;
    ScopedCounters counters;
    Pair p(pump);
    c.configure(p.a.side);
    p.a.subscribe("cars");
    p.b.subscribe("cars");
    ASSERT_TRUE(p.connect()) << p.connect_error;
    ASSERT_TRUE(p.settle());
    Trace t;
    t.attach(p);
    for (int i = 0; i < 16; ++i) {
      p.a.side.put("cars", "d" + std::to_string(i), R"({"v":1})");
      pump.pass(500ms);
    }
    ASSERT_TRUE(p.settle()) << describe(t.steps);
    EXPECT_TRUE(p.converged({"cars"}));
    const auto files = t.files_sent(0);
    ASSERT_GE(files.size(), 2u) << describe(t.steps);
    time::Duration closest = 24h;
    for (std::size_t i = 1; i < files.size(); ++i) closest = std::min(closest, files[i].at - files[i - 1].at);
    EXPECT_GE(closest, c.min_gap) << describe(t.steps);
    EXPECT_LT(closest, c.max_min_gap) << describe(t.steps);
    EXPECT_GE(counters->keyed("zelto.replication.redundancy_action_count{action=\"delay\"}"), c.delays);
    EXPECT_EQ(counters->total(kResets), 0u);
  }
}

}  // namespace
}  // namespace zelto::sync_sessions_test
