// Two peers replicate through their sessions over the carrier: documents written on either side
// reach the other, both ways, in the frames the replication channel carries.
#include <gtest/gtest.h>

#include "peer_stack.h"

namespace zelto::sync_sessions_test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kColls{"cars"};

TEST(SyncSessionsReplicate, BothWaysAndAgainAfterLaterChanges) {
  GTEST_SKIP() << "waits for the session machine's outbound side";
  VirtualPump pump;
  Pair p(pump);
  p.a.subscribe("cars");
  p.b.subscribe("cars");
  p.a.side.put("cars", "a1", R"({"make":"x"})");
  p.b.side.put("cars", "b1", R"({"make":"y"})");
  ASSERT_TRUE(p.connect()) << p.connect_error;
  ASSERT_TRUE(p.settle());
  EXPECT_FALSE(p.carrier->end(0).has_value());
  EXPECT_TRUE(p.converged(kColls));
  EXPECT_EQ(p.b.side.dump(kColls)["cars"].size(), 2u);

  // Changes while connected wake the idle sessions.
  p.a.side.put("cars", "a1", R"({"make":"z"})");
  p.b.side.remove("cars", "b1");
  ASSERT_TRUE(p.settle());
  EXPECT_TRUE(p.converged(kColls));
  EXPECT_EQ(p.a.side.dump(kColls)["cars"].size(), 1u);
}

}  // namespace
}  // namespace zelto::sync_sessions_test
