/*
 * Drives the routing tables directly, with simulated instants from at() in place of a clock, so
 * that expiries and resend times can be checked at their exact boundaries. The cases cover seqno
 * order, feasibility, route selection and the life of local and forwarded seqno requests. Steps
 * within a test build on the table state left by earlier ones, so their order matters.
 */
#include "babel_proto/node/routing.h"

#include <gtest/gtest.h>

#include "babel_proto/node/test_util.h"

namespace zelto::babel_proto::routing {
namespace {

using namespace testing;

// Values exactly half the circle apart are ordered by plain size: 0x8000 is newer than 0 and not
// the reverse, so two different seqnos are never each newer than the other.
TEST(Seqno, ComparisonIsModular) {
  struct Case {
    std::uint16_t a, b;
    bool newer;
  };
  const Case cases[] = {
      {1, 0, true},        {0, 1, false},      {0, 0xFFFF, true}, {0x7FFF, 0, true}, {0x8000, 0, true},
      {0, 0x8000, false},  {0x8001, 1, true},  {1, 0x8001, false}, {5, 5, false},
  };
  for (const auto& c : cases) EXPECT_EQ(seqno_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  EXPECT_TRUE(seqno_not_older(5, 5));
  // Plain 16-bit addition would wrap to 0, the best possible metric.
  EXPECT_EQ(metric_add(0xFFFE, 2), kInfinity);
  EXPECT_EQ(metric_add(1, 2), 3);
}

TEST(SourceTable, FeasibilityAgainstTheStoredDistance) {
  source::SourceTable t(180s);
  const SourceKey low{host("b4c9::1"), 7}, high{host("b4c9::2"), 7};
  t.maintain(low, 1, 5, at(0));
  // The two stored seqnos lie half the circle apart, so that both directions of that boundary can
  // be tested.
  t.maintain(high, 0x8001, 5, at(0));
  struct Case {
    SourceKey key;
    std::uint16_t seqno, metric;
    bool feasible;
  };
  const Case cases[] = {
      {low, 0x8001, 100, true},   // half the circle ahead and numerically larger
      {high, 1, 0, false},        // half the circle behind
      {low, 1, 4, true},          // same seqno, strictly smaller metric
      {low, 1, 5, false},         // same seqno, same metric
      {low, 0, 0, false},         // older
      {low, 0, kInfinity, true},  // a retraction is always feasible
      {SourceKey{host("b4c9::3"), 7}, 0, 9, true},
  };
  for (const auto& c : cases) EXPECT_EQ(t.is_feasible(c.key, c.seqno, c.metric), c.feasible) << c.seqno;
  EXPECT_EQ(t.get_next_seqno(low.prefix, 7), 2);
  // The router id is part of the key, so the same prefix with id 8 has no entry.
  EXPECT_EQ(t.get_next_seqno(low.prefix, 8), std::nullopt);

  // A worse distance neither replaces the entry nor refreshes its expiry.
  t.maintain(low, 1, 9, at(100));
  EXPECT_EQ(t.find(low)->metric, 5);
  EXPECT_EQ(t.find(low)->expiry, at(180));
  t.maintain(low, 1, 3, at(100));
  // The smaller metric replaces the entry and restarts its lifetime: 100 + 180 = 280.
  EXPECT_EQ(t.find(low)->expiry, at(280));
  t.set_keepalive(200s);
  EXPECT_EQ(t.find(low)->expiry, at(300));
  // The entry for `high` was never improved, so its expiry moved from 180 to 200. It survives
  // 199.9 and goes at exactly 200, while `low` lasts until 300.
  t.expire(at(199.9));
  EXPECT_EQ(t.size(), 2u);
  t.expire(at(200));
  EXPECT_EQ(t.size(), 1u);
}

// Sets just the fields that selection and forwarding read; the others keep their defaults.
route::Route route_with(std::uint16_t cost, std::uint16_t metric, bool feasible) {
  route::Route r;
  r.cost = cost;
  r.metric = metric;
  r.feasible = feasible;
  return r;
}

TEST(Routes, OnlyAStrictlyBetterFeasibleRouteDisplacesTheSelection) {
  const NeighborKey a{addr("fe80::1"), addr("fe80::a")}, b{addr("fe80::1"), addr("fe80::b")};
  route::Routes routes;
  routes.insert(a, route_with(1, 2, true));
  EXPECT_TRUE(routes.select());
  EXPECT_EQ(routes.selected, a);
  routes.insert(b, route_with(1, 2, true));
  EXPECT_FALSE(routes.select()) << "a tie keeps the selection";
  // Edits the stored route in place: b now totals 2 against 3 for a.
  routes.find(b)->metric = 1;
  EXPECT_TRUE(routes.select());
  EXPECT_EQ(routes.selected, b);
  // An unfeasible selected route stays while nothing strictly better exists.
  routes.find(b)->feasible = false;
  // a is feasible with a total of 6, which does not beat the 2 of the unfeasible b.
  routes.find(a)->metric = 5;
  EXPECT_FALSE(routes.select());
  EXPECT_EQ(routes.selected, b);
  // No feasible finite route at all clears it.
  routes.find(a)->cost = kInfinity;
  EXPECT_TRUE(routes.select());
  EXPECT_EQ(routes.selected, std::nullopt);
  // The selection is already empty, so nothing changes.
  EXPECT_FALSE(routes.select());
}

// Local requests are resent every 2 s, start with 64 hops and go out 3 times.
class SeqnoTableTest : public ::testing::Test {
 protected:
  seqno_request::PendingSeqnoTable table{2s, 64, 3};
  Prefix p = host("b4c9::1");
  SourceKey key{p, 42};
  NeighborKey requester{addr("fe80::1"), addr("fe80::a")};
  NeighborKey n1{addr("fe80::1"), addr("fe80::b")};
  NeighborKey n2{addr("fe80::2"), addr("fe80::c")};

  tlv::SeqnoRequest request(std::uint16_t seqno, std::uint8_t hops) { return tlv::SeqnoRequest{42, p, seqno, hops}; }
};

TEST_F(SeqnoTableTest, LocalRequestsGoOutSendCountTimesAndRegisterOnce) {
  table.register_local_request(key, 5, at(0));
  // Ignored because the key is already registered, so every request sent below carries 5, not 9.
  table.register_local_request(key, 9, at(1));
  std::vector<double> sent;
  for (double t = 0; t <= 8; t += 0.5) {
    // Runs before the sends of the same instant, so the entry used up at 4 s is removed at 4.5 s.
    table.update(at(t));
    for (const auto& r : table.take_due_local(at(t))) {
      EXPECT_EQ(r, request(5, 64));
      sent.push_back(t);
    }
  }
  EXPECT_EQ(sent, (std::vector<double>{0, 2, 4}));
  EXPECT_EQ(table.local(key), nullptr);
}

TEST_F(SeqnoTableTest, ForwardingNeedsTwoHopsAndPrefersNeighboursNotYetAsked) {
  route::Routes routes;
  routes.insert(requester, route_with(1, 1, true));
  routes.insert(n1, route_with(1, 3, true));
  routes.insert(n2, route_with(1, 4, true));
  table.register_remote_request(request(5, 1), requester, &routes, at(0));
  EXPECT_EQ(table.forwarded(key), nullptr) << "a hop count below 2 is dropped";

  table.register_remote_request(request(5, 2), requester, &routes, at(0));
  // The first request went to n2, the last met of two equal ranks. Now n2 counts as asked and n1
  // wins. The requester has the lowest metric but is skipped both times.
  table.register_remote_request(request(5, 2), requester, &routes, at(1));
  auto out = table.take_outgoing();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NE(out[0].first, out[1].first) << "the neighbour asked first ranks lower the second time";
  for (const auto& [who, r] : out) {
    EXPECT_NE(who, requester);
    EXPECT_EQ(r, request(5, 1));
  }
  EXPECT_TRUE(table.take_outgoing().empty()) << "each forwarded request is sent once";

  // A feasible route outranks one not yet asked.
  routes.find(n1)->feasible = false;
  // Another router id makes another key with its own list of asked neighbours. The second request
  // goes to n2 again, as feasible but asked outranks n1, which is unasked but unfeasible.
  const SourceKey other{p, 43};
  table.register_remote_request(tlv::SeqnoRequest{43, p, 1, 9}, requester, &routes, at(2));
  table.register_remote_request(tlv::SeqnoRequest{43, p, 1, 9}, requester, &routes, at(2));
  out = table.take_outgoing();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].first, n2);
  EXPECT_EQ(out[1].first, n2);
  EXPECT_EQ(out[1].second.hop_count, 8);
  EXPECT_NE(table.forwarded(other), nullptr);
}

TEST_F(SeqnoTableTest, TrySolveAnswersRequestersUpToTheSeqno) {
  // Without routes nothing is queued for sending; just the requesters are recorded.
  table.register_remote_request(request(3, 5), n1, nullptr, at(0));
  table.register_remote_request(request(5, 5), n2, nullptr, at(0));
  table.register_remote_request(request(6, 5), requester, nullptr, at(0));
  table.register_local_request(key, 6, at(0));
  EXPECT_EQ(table.try_solve(key, 5), (std::vector<NeighborKey>{n1, n2}));
  EXPECT_NE(table.local(key), nullptr) << "5 is older than the 6 asked for";
  ASSERT_NE(table.forwarded(key), nullptr);
  EXPECT_EQ(table.forwarded(key)->requesters.size(), 1u);
  EXPECT_EQ(table.try_solve(key, 6), std::vector<NeighborKey>{requester});
  EXPECT_EQ(table.local(key), nullptr);
  // Removed long before its 60 s are up, because an entry without requesters is dropped at the
  // next update.
  table.update(at(1));
  EXPECT_EQ(table.forwarded(key), nullptr) << "no requester left";

  // Forwarded entries otherwise live 60 s after the last request for their key.
  table.register_remote_request(request(9, 5), n1, nullptr, at(10));
  // Extends the expiry from 70 to 90, and the entry is gone at exactly 90.
  table.register_remote_request(request(9, 5), n2, nullptr, at(30));
  table.update(at(89.9));
  EXPECT_NE(table.forwarded(key), nullptr);
  table.update(at(90));
  EXPECT_EQ(table.forwarded(key), nullptr);
}

}  // namespace
}  // namespace zelto::babel_proto::routing
