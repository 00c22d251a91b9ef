// Two peers replicate through their sessions over the carrier, in the frames a replication
// channel carries: documents written on either side reach the other, both ways, under the
// protocol versions of record version 14 (tests/protocol_matrix has the others), and again after
// later changes; the update-file indices of a stream wrap from the largest index to 0 as plain
// successors.
#include <gtest/gtest.h>

#include <limits>

#include "peer_stack.h"

namespace zelto::sync_sessions_test {
namespace {

using namespace std::chrono_literals;
using sync_docs::protocol::ProtocolVersion;

const std::vector<std::string> kColls{"cars", "boats"};

TEST(SyncSessionsReplicate, BothWaysAndAgainAfterLaterChanges) {
  // V25 and older read an Ack without an index as a forgotten session, V23 and older carry
  // directives with the progress.
  for (ProtocolVersion version : {ProtocolVersion::V27, ProtocolVersion::V26, ProtocolVersion::V25,
                                  ProtocolVersion::V24, ProtocolVersion::V23}) {
    SCOPED_TRACE(std::string(sync_docs::protocol::to_string(version)));
    VirtualPump pump;
    ScopedCounters counters;
    Pair p(pump);
    for (Peer* peer : {&p.a, &p.b}) {
      peer->subscribe("cars");
      peer->subscribe("boats");
    }
    p.a.side.put("cars", "a1", R"({"make":"x"})");
    p.a.side.count("cars", "a1", "km", 3);
    p.b.side.put("cars", "b1", R"({"make":"y"})");
    p.b.side.put("boats", "b2", R"({"len":7})");
    ConnectOptions o;
    o.version = version;
    ASSERT_TRUE(p.connect(o)) << p.connect_error;
    Trace t;
    t.attach(p);
    ASSERT_TRUE(p.settle()) << describe(t.steps);
    EXPECT_FALSE(p.carrier->end(0).has_value()) << p.carrier->end(0)->reason;
    EXPECT_TRUE(p.converged(kColls)) << describe(t.steps);
    EXPECT_EQ(p.a.side.dump(kColls)["cars"].size(), 2u);
    EXPECT_EQ(p.a.side.dump(kColls)["boats"].size(), 1u);

    // Changes while connected wake the idle sessions.
    p.a.side.put("cars", "a1", R"({"make":"z"})");
    p.a.side.count("cars", "a1", "km", -1);
    p.b.side.remove("cars", "b1");
    p.b.side.put("boats", "b3", R"({"len":9})");
    ASSERT_TRUE(p.settle()) << describe(t.steps);
    EXPECT_TRUE(p.converged(kColls)) << describe(t.steps);
    EXPECT_EQ(p.a.side.dump(kColls)["cars"].size(), 1u);
    EXPECT_EQ(p.a.side.dump(kColls)["boats"].size(), 2u);
    EXPECT_EQ(counters->total(kResets), 0u);
    EXPECT_EQ(counters->total(kErrorsSend) + counters->total(kErrorsRecv), 0u);
  }
}

TEST(SyncSessionsReplicate, StreamIndicesWrapFromTheLargestToZero) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  VirtualPump pump;
  ScopedCounters counters;
  Pair p(pump);
  p.a.subscribe("cars");
  p.b.subscribe("cars");
  ConnectOptions o;
  o.first_index_a = kMax - 1;
  o.first_index_b = kMax;
  ASSERT_TRUE(p.connect(o)) << p.connect_error;
  Trace t;
  t.attach(p);
  ASSERT_TRUE(p.settle()) << describe(t.steps);
  for (int round = 0; round < 4; ++round) {
    p.a.side.put("cars", "a" + std::to_string(round), R"({"v":1})");
    p.b.side.put("cars", "b" + std::to_string(round), R"({"v":1})");
    ASSERT_TRUE(p.settle()) << describe(t.steps);
  }
  EXPECT_TRUE(p.converged({"cars"}));
  for (int side : {0, 1}) {
    SCOPED_TRACE(side == 0 ? "a" : "b");
    const auto files = t.files_sent(side);
    ASSERT_GE(files.size(), 3u) << describe(t.steps);
    EXPECT_EQ(*files[0].index, side == 0 ? kMax - 1 : kMax);
    for (std::size_t i = 1; i < files.size(); ++i) EXPECT_EQ(*files[i].index, *files[i - 1].index + 1);
  }
  EXPECT_EQ(counters->total(kResets), 0u);
}

}  // namespace
}  // namespace zelto::sync_sessions_test
