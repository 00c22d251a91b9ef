/*
 * Drives a BabelNode through its public steps and checks the tables and queues it leaves behind.
 * Most tests feed parsed records in with handle_records, which changes neighbours, routes and the
 * update schedule; enqueue_messages then turns due work into records in the interface's queues,
 * and update ages the tables. Time is just the instant passed in, so expiry is tested by calling
 * with a later value. Since the polling calls appear in a single test, queues elsewhere keep
 * growing and a count covers everything sent since the start.
 */
#include "babel_proto/node/node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "babel_proto/node/test_util.h"

namespace zelto::babel_proto {
namespace {

using namespace testing;
namespace route = routing::route;

// A node with one interface, a, and two possible peers, s1 and s2, which stay strangers until a
// test sends their hello. The node starts without routes, so a test sees just the updates it
// causes itself.
class NodeTest : public ::testing::Test {
 protected:
  NodeTest() {
    // The multicast address has to be set before the interface is registered: records meant for
    // the whole link are queued under it, and the tests look them up by this key.
    iface.multicast_address = addr("ff02::1");
    node.upsert_interface(a, iface, at(0));
  }

  // Enters below packet parsing, so a test can combine records freely. They are applied in list
  // order, which matters when a hello must make the sender known before its update is accepted.
  void records(double t, const Address& from, std::vector<Tlv> rs) { node.handle_records(at(t), a, from, rs); }
  // A neighbour that has said hello and reported link cost `cost`.
  void neighbour(double t, const Address& who, std::uint16_t cost = 1, std::uint16_t seqno = 1) {
    records(t, who, {hello(seqno), ihu(cost, a)});
  }
  // The records queued for `destination` on the interface.
  std::vector<Tlv> queued(const Address& destination) const {
    // Needs interface a to be registered, which the constructor has done. A destination with no
    // queue yet reads as an empty list, so tests need not tell the two apart.
    const auto* i = node.connectivity().interface(a);
    auto it = i->queues.find(destination);
    if (it == i->queues.end()) return {};
    return {it->second.begin(), it->second.end()};
  }
  template <class T>
  std::vector<T> queued_of(const Address& destination) const {
    std::vector<T> out;
    for (const auto& r : queued(destination)) {
      if (auto* x = std::get_if<T>(&r)) out.push_back(*x);
    }
    return out;
  }
  // Null means the prefix has no entry, which differs from an entry whose routes have all gone.
  // The pointer leads into the node's own table, so fetch it again after a step that may drop
  // routes.
  const route::Routes* routes_of(const Prefix& q) const {
    auto it = node.routing().remote_routes.find(q);
    return it == node.routing().remote_routes.end() ? nullptr : &it->second;
  }
  const route::Route* route_of(const Prefix& q, const Address& via) const {
    const auto* r = routes_of(q);
    return r ? r->find({a, via}) : nullptr;
  }
  // The key joins prefix and target, so an update to everyone and one to a single neighbour are
  // separate entries. A sent update can stay as an entry with remaining 0; nullopt means there is
  // no entry at all.
  std::optional<PendingUpdate> pending(const Prefix& q, const Target& t) const {
    auto it = node.routing().pending_updates.find(PendingKey{q, t});
    if (it == node.routing().pending_updates.end()) return std::nullopt;
    return it->second;
  }

  InterfaceConfig iface;
  BabelNode node{RouterConfig{}};
  Address a = addr("fe80::a");
  Address s1 = addr("fe80::1");
  Address s2 = addr("fe80::2");
  Prefix p = host("b4c9::77");
};

TEST(Node, RouterIdsAreRandomAndNeverReserved) {
  BabelNode first{RouterConfig{}}, second{RouterConfig{}};
  EXPECT_NE(first.router_id(), second.router_id());
  for (const auto* n : {&first, &second}) {
    EXPECT_NE(n->router_id(), 0u);
    EXPECT_NE(n->router_id(), std::numeric_limits<RouterId>::max());
  }
  EXPECT_EQ(first.seqno(), 0);
}

// 512 bytes is the smallest MTU accepted. The size check must come before generation, or a refused
// poll would use up a hello seqno: it is still 0 after the poll with 511 and becomes 1 after the
// one with 512.
TEST_F(NodeTest, PollingRefusesASmallMtuBeforeGeneratingAnything) {
  neighbour(0, s1);
  auto r = node.poll_transmit_by_neighbor(at(0), {a, s1}, 511);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (TransmitError{MtuTooSmall{511}}));
  EXPECT_EQ(node.connectivity().interface(a)->hello_seqno, 0) << "nothing was generated";
  EXPECT_EQ(node.drain_next_by_neighbor({a, s1}, 100).error(), (TransmitError{MtuTooSmall{100}}));
  EXPECT_TRUE(node.poll_transmit_by_neighbor(at(0), {a, s1}, 512).has_value());
  EXPECT_EQ(node.connectivity().interface(a)->hello_seqno, 1);

  EXPECT_EQ(node.poll_transmit_by_neighbor(at(0), {a, s2}, 1280).error(), (TransmitError{UnknownNeighbor{{a, s2}}}));
  const Address nowhere = addr("fe80::99");
  // s1 is not a neighbour on this address either, yet the error names the interface, so the
  // interface is looked up before the neighbour.
  EXPECT_EQ(node.poll_transmit_by_neighbor(at(0), {nowhere, s1}, 1280).error(),
            TransmitError{UnknownInterface{nowhere}});
  EXPECT_EQ(node.poll_transmit_by_interface(at(0), nowhere, 1280).error(), (TransmitError{UnknownInterface{nowhere}}));
}

TEST_F(NodeTest, AnUpdateBeforeTheFirstIhuIsHeldUntilTheLinkHasACost) {
  records(0, s1, {hello(1), update(9, p, 1, 1)});
  ASSERT_NE(route_of(p, s1), nullptr);
  // The route is stored with its metric, but an infinite link cost keeps it out of selection. The
  // later IHU fills in the cost without a new update: metric 1 plus cost 1 gives total 2.
  EXPECT_EQ(route_of(p, s1)->cost, kInfinity);
  EXPECT_TRUE(node.get_route_table().empty());
  records(0.5, s1, {ihu(1, a)});
  EXPECT_EQ(route_of(p, s1)->cost, 1);
  EXPECT_EQ(route_of(p, s1)->total_metric(), 2);
  const auto table = node.get_route_table();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.at(p), (NeighborKey{a, s1}));

  // Updates from strangers, with the node's own router id or for its own prefixes are ignored.
  const Prefix q = host("b4c9::78");
  // s2 has sent no hello yet, so this update is dropped; the next one comes from a known neighbour
  // and is dropped for its router id.
  records(1, s2, {update(9, q, 1, 1)});
  neighbour(1, s2);
  records(1, s2, {update(node.router_id(), q, 1, 1)});
  EXPECT_EQ(routes_of(q), nullptr);
}

TEST_F(NodeTest, SelectionChangesOnlyForAStrictlyBetterRoute) {
  neighbour(0, s1);
  neighbour(0, s2);
  records(0, s1, {update(9, p, 1, 2)});
  EXPECT_EQ(routes_of(p)->selected, (NeighborKey{a, s1}));
  node.enqueue_messages(at(0));  // sends the triggered update and clears the schedule
  ASSERT_EQ(pending(p, Target::all())->remaining, 0);
  // Both routes now total 2 + 1 = 3, and a tie keeps the current selection, which stops the node
  // switching between equal routes. The next update totals 1 + 1 = 2 and wins.
  records(1, s2, {update(9, p, 1, 2)});
  EXPECT_EQ(routes_of(p)->selected, (NeighborKey{a, s1}));
  EXPECT_EQ(pending(p, Target::all())->remaining, 0);
  records(2, s2, {update(9, p, 2, 1)});
  EXPECT_EQ(routes_of(p)->selected, (NeighborKey{a, s2}));
  // The count was 0 before this step, so the 1 shows that the change of selection itself scheduled
  // an update, due at the same instant.
  EXPECT_EQ(pending(p, Target::all())->remaining, 1);
  EXPECT_EQ(pending(p, Target::all())->due, at(2));
}

TEST_F(NodeTest, AnUnfeasibleUpdateFromTheSelectedNeighbourAsksForANewerSeqno) {
  neighbour(0, s1);
  neighbour(0, s2);
  records(0, s1, {update(9, p, 5, 1)});
  records(0, s2, {update(9, p, 5, 10)});
  node.enqueue_messages(at(0));  // advertising the route records the distance (5, 2)
  ASSERT_NE(node.routing().sources.find({p, 9}), nullptr);
  // With seqno 5 unchanged, metric 3 is not below the recorded 2, so the route is unfeasible. Its
  // metric is stored all the same, and its total of 3 + 1 = 4 still beats the 10 + 1 = 11 through
  // s2.
  records(1, s1, {update(9, p, 5, 3)});
  const auto* r = route_of(p, s1);
  EXPECT_FALSE(r->feasible);
  EXPECT_EQ(r->metric, 3);
  EXPECT_EQ(routes_of(p)->selected, (NeighborKey{a, s1})) << "nothing strictly better exists";
  const auto* local = node.routing().seqno_requests.local({p, 9});
  ASSERT_NE(local, nullptr);
  // One above the seqno 5 on record, the smallest value that would make an update feasible again
  // whatever its metric.
  EXPECT_EQ(local->seqno, 6);
  EXPECT_EQ(local->hop_count, 64);

  // It goes out on every interface, here to the multicast destination.
  node.enqueue_messages(at(1));
  EXPECT_EQ(queued_of<tlv::SeqnoRequest>(addr("ff02::1")), (std::vector<tlv::SeqnoRequest>{{9, p, 6, 64}}));
}

TEST_F(NodeTest, AChangedRouterIdClearsTheSelectionAndRepeatsTheUpdate) {
  neighbour(0, s1);
  records(0, s1, {update(9, p, 5, 1)});
  node.enqueue_messages(at(0));
  // Seqno 1 is older than 5, but distances are kept per prefix and router id, so the one recorded
  // under 9 does not bind id 10.
  records(1, s1, {update(10, p, 1, 1)});
  EXPECT_EQ(route_of(p, s1)->router_id, 10u);
  // The reselection that follows replaces the repeated update with a single one.
  EXPECT_EQ(routes_of(p)->selected, (NeighborKey{a, s1}));
  // A count of 3 here would mean that the repeated update had survived; schedule replaces the
  // entry, count included.
  EXPECT_EQ(pending(p, Target::all())->remaining, 1);
}

// A route of 4 s updates lives 16 s. It is asked for again at 12, becomes unreachable at 16 and
// starts a second lifetime, in which it is kept as unreachable until 16 + 16 = 32. Both limits
// take effect at the exact instant, hence the checks 0.1 s earlier.
TEST_F(NodeTest, RouteLifetimeRequestExpiryAndRemoval) {
  neighbour(0, s1);
  records(0, s1, {update(9, p, 1, 1)});
  auto requests = [&] { return queued_of<tlv::RouteRequest>(s1).size(); };
  node.enqueue_messages(at(11.9));
  EXPECT_EQ(requests(), 0u);
  node.enqueue_messages(at(12));
  EXPECT_EQ(requests(), 1u);
  node.enqueue_messages(at(13));
  EXPECT_EQ(requests(), 1u) << "one request per lifetime";
  node.update(at(15.9));
  EXPECT_EQ(route_of(p, s1)->metric, 1);
  node.update(at(16));
  EXPECT_EQ(route_of(p, s1)->metric, kInfinity);
  EXPECT_TRUE(node.get_route_table().empty());
  node.update(at(31.9));
  EXPECT_NE(route_of(p, s1), nullptr);
  node.update(at(32));
  EXPECT_EQ(route_of(p, s1), nullptr);
  EXPECT_NE(routes_of(p), nullptr) << "the prefix entry stays, empty";
}

TEST_F(NodeTest, RetractionsSetTheMetricToInfinityAndKeepTheExpiry) {
  neighbour(0, s1);
  const Prefix q = host("b4c9::78");
  records(0, s1, {update(9, p, 1, 1), update(9, q, 1, 1)});
  records(1, s1, {tlv::PrefixRetraction{4s, p, s1}});
  EXPECT_EQ(route_of(p, s1)->metric, kInfinity);
  EXPECT_EQ(route_of(p, s1)->seqno, 1);
  // A fresh lifetime from the retraction at 1 would end later than 16. As the metric is already
  // infinite when that expiry comes, the route is removed then, with no second lifetime.
  EXPECT_EQ(route_of(p, s1)->expiry, at(16));
  EXPECT_EQ(node.get_route_table().size(), 1u);
  records(2, s1, {tlv::WildcardRetraction{4s, s1}});
  EXPECT_EQ(route_of(q, s1)->metric, kInfinity);
  EXPECT_TRUE(node.get_route_table().empty());
  node.update(at(16));
  EXPECT_EQ(route_of(p, s1), nullptr);
  // A retraction for an unknown prefix or from a stranger changes nothing.
  records(17, s1, {tlv::PrefixRetraction{4s, host("b4c9::79"), s1}});
  records(17, s2, {tlv::WildcardRetraction{4s, s2}});
  EXPECT_EQ(routes_of(host("b4c9::79")), nullptr);
}

TEST_F(NodeTest, LosingTheNeighbourMakesTheRouteUnusableAtOnce) {
  records(0, s1, {hello(1, 1s), ihu(1, a)});
  // The long interval gives the route 4 × 100 = 400 s, so it is the loss of the neighbour, not the
  // route's own expiry, that disables it at 16.
  records(0, s1, {update(9, p, 1, 1, 100s)});
  EXPECT_EQ(node.get_route_table().size(), 1u);
  node.update(at(15.9));
  ASSERT_NE(node.connectivity().neighbor({a, s1}), nullptr);
  node.update(at(16));
  EXPECT_EQ(node.connectivity().neighbor({a, s1}), nullptr);
  EXPECT_EQ(route_of(p, s1)->cost, kInfinity);
  // Losing the neighbour restarts the lifetime: 16 + 400 = 416. The metric is left alone until
  // then, when it turns infinite and another 400 s run to 816.
  EXPECT_EQ(route_of(p, s1)->expiry, at(416));
  EXPECT_TRUE(node.get_route_table().empty());
  EXPECT_EQ(routes_of(p)->selected, std::nullopt);
  node.update(at(416));
  EXPECT_EQ(route_of(p, s1)->metric, kInfinity);
  EXPECT_EQ(route_of(p, s1)->expiry, at(816));
  node.update(at(816));
  EXPECT_EQ(route_of(p, s1), nullptr);
}

TEST_F(NodeTest, ALocalPrefixReplacesLearntRoutesOnItsSecondAnnouncement) {
  neighbour(0, s1);
  records(0, s1, {update(9, p, 1, 1)});
  node.enqueue_messages(at(0));
  node.upsert_local_route(p, 0, at(1));
  EXPECT_NE(routes_of(p), nullptr);
  records(2, s1, {update(9, p, 2, 7)});
  EXPECT_EQ(route_of(p, s1)->metric, 1) << "updates for a local prefix are ignored";
  // Sends the update from the first announcement, so that the count of 1 checked below must come
  // from the second.
  node.enqueue_messages(at(2));
  node.upsert_local_route(p, 0, at(3));
  EXPECT_EQ(routes_of(p), nullptr);
  EXPECT_EQ(pending(p, Target::all())->remaining, 1);
  EXPECT_TRUE(node.get_route_table().empty()) << "local routes are never exported";
  EXPECT_EQ(node.routing().local_routes.at(p), 0);
}

TEST_F(NodeTest, RequestsAreAnsweredToTheRequester) {
  // A route request for an unknown prefix gets a retraction, even from a stranger.
  records(0, s2, {tlv::RouteRequest{p}});
  node.enqueue_messages(at(0));
  EXPECT_EQ(queued_of<tlv::PrefixRetraction>(s2), (std::vector<tlv::PrefixRetraction>{{16s, p, a}}));

  // A seqno request for the node's own prefix raises its seqno by one at most.
  const Prefix own = host("b4c9::1");
  node.upsert_local_route(own, 0, at(0));
  struct Case {
    std::uint16_t asked;
    std::uint16_t seqno_after;
  };
  // The cases share one node, so their order matters. Asking for 0 or for a seqno already reached
  // changes nothing, and asking for 11 at seqno 1 gives 2, not 11. An update to the requester is
  // scheduled in each case.
  const Case cases[] = {{0, 0}, {1, 1}, {11, 2}, {1, 2}};
  double t = 1;
  for (const auto& c : cases) {
    records(t, s2, {tlv::SeqnoRequest{node.router_id(), own, c.asked, 64}});
    EXPECT_EQ(node.seqno(), c.seqno_after) << c.asked;
    EXPECT_EQ(pending(own, Target::to_neighbor({a, s2}))->due, at(t));
    t += 1;
  }
  // Not for a prefix it does not originate.
  records(t, s2, {tlv::SeqnoRequest{node.router_id(), p, 100, 64}});
  EXPECT_EQ(node.seqno(), 2);
  // The route request at the start may have left an entry for this pair, so the test rules out a
  // new due time rather than the entry itself.
  EXPECT_FALSE(pending(p, Target::to_neighbor({a, s2})).has_value() &&
               pending(p, Target::to_neighbor({a, s2}))->due == at(t));
}

TEST_F(NodeTest, ASeqnoRequestIsAnsweredFromTheSelectedRouteOrForwarded) {
  neighbour(0, s1);
  neighbour(0, s2);
  records(0, s1, {update(9, p, 4, 1)});
  node.enqueue_messages(at(0));
  // The selected route already has seqno 4, so the node answers by itself. Seqno 5 is newer than
  // what it holds, so that request goes on to s1 with the hop count lowered from 10 to 9.
  records(1, s2, {tlv::SeqnoRequest{9, p, 4, 10}});
  EXPECT_EQ(pending(p, Target::to_neighbor({a, s2}))->due, at(1));
  records(2, s2, {tlv::SeqnoRequest{9, p, 5, 10}});
  node.enqueue_messages(at(2));
  EXPECT_EQ(queued_of<tlv::SeqnoRequest>(s1), (std::vector<tlv::SeqnoRequest>{{9, p, 5, 9}}));
  // The newer update that arrives answers the waiting requester.
  records(3, s1, {update(9, p, 5, 1)});
  EXPECT_EQ(pending(p, Target::to_neighbor({a, s2}))->due, at(3));
}

TEST_F(NodeTest, ARepeatedUpdateGoesOutAtTheEnsuredInterval) {
  // Without an IHU the link has no cost, so no route can be selected and nothing reduces the
  // repeated update that a router id change schedules.
  records(0, s1, {hello(1)});
  records(0, s1, {update(9, p, 1, 1)});
  records(0, s1, {update(10, p, 1, 1)});
  ASSERT_EQ(pending(p, Target::all())->remaining, 3);
  std::vector<double> sent;
  for (double t = 0; t <= 8; t += 1) {
    // Nothing drains the queue, so growth during a step means a retraction was sent in it. Three
    // sends two seconds apart give 0, 2 and 4.
    const auto before = queued_of<tlv::PrefixRetraction>(addr("ff02::1")).size();
    node.enqueue_messages(at(t));
    if (queued_of<tlv::PrefixRetraction>(addr("ff02::1")).size() > before) sent.push_back(t);
  }
  EXPECT_EQ(sent, (std::vector<double>{0, 2, 4}));
  EXPECT_FALSE(pending(p, Target::all()).has_value());
}

TEST_F(NodeTest, EveryHelloIsAnsweredWithTheWholeTable) {
  const Prefix own = host("b4c9::1");
  node.upsert_local_route(own, 0, at(0));
  neighbour(0, s1);
  records(0, s1, {update(9, p, 1, 1)});
  neighbour(0, s2);
  node.enqueue_messages(at(0));
  ASSERT_EQ(pending(p, Target::to_neighbor({a, s2}))->remaining, 0);
  // A later hello from a neighbour already known schedules both prefixes to it again.
  records(5, s2, {hello(2)});
  EXPECT_EQ(pending(p, Target::to_neighbor({a, s2}))->remaining, 1);
  EXPECT_EQ(pending(own, Target::to_neighbor({a, s2}))->remaining, 1);
  EXPECT_EQ(pending(own, Target::to_neighbor({a, s2}))->due, at(5));
  node.enqueue_messages(at(5));
  const auto sent = queued_of<tlv::Update>(s2);
  // One copy was queued at 0 and the second at 5. Multicast updates sit in another queue and do
  // not count here.
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [&](const auto& u) { return u.prefix == own; }), 2);
}

TEST_F(NodeTest, RouteRequestsGoToEveryRoutesNeighbour) {
  neighbour(0, s1);
  neighbour(0, s2);
  records(0, s1, {update(9, p, 1, 1)});
  records(0, s2, {update(9, p, 1, 5)});
  ASSERT_EQ(routes_of(p)->selected, (NeighborKey{a, s1}));
  // At 12, 4 s before both routes expire, the unselected route through s2 is refreshed too, which
  // keeps it ready as a fallback.
  node.enqueue_messages(at(12));
  EXPECT_EQ(queued_of<tlv::RouteRequest>(s1), (std::vector<tlv::RouteRequest>{{p}}));
  EXPECT_EQ(queued_of<tlv::RouteRequest>(s2), (std::vector<tlv::RouteRequest>{{p}}));
}

TEST_F(NodeTest, ASeqnoRequestIsAnsweredWhateverRouterIdTheSelectedRouteCarries) {
  neighbour(0, s1);
  neighbour(0, s2);
  records(0, s1, {update(9, p, 4, 1)});
  // The selected route carries id 9, not 77, but its seqno 4 is new enough, so an update is
  // scheduled and no forwarded request is recorded.
  records(1, s2, {tlv::SeqnoRequest{77, p, 4, 10}});
  EXPECT_EQ(pending(p, Target::to_neighbor({a, s2}))->due, at(1));
  EXPECT_EQ(node.routing().seqno_requests.forwarded({p, 77}), nullptr);
  // With an older seqno under another router id it is forwarded instead.
  records(2, s2, {tlv::SeqnoRequest{77, p, 5, 10}});
  EXPECT_NE(node.routing().seqno_requests.forwarded({p, 77}), nullptr);
}

TEST_F(NodeTest, AckRequestsAreAnsweredAndAcksIgnored) {
  records(0, s2, {tlv::AckRequest{0x1234, 0s}, tlv::Ack{0x9999}});
  // The reply is queued while the records are handled, without enqueue_messages, and repeats the
  // request's value. The exact match also shows that the incoming ack added nothing, and neither
  // record makes s2 a neighbour.
  EXPECT_EQ(queued(s2), (std::vector<Tlv>{tlv::Ack{0x1234}}));
  EXPECT_EQ(node.connectivity().neighbor({a, s2}), nullptr);
}

TEST_F(NodeTest, ALongerRouteLifetimeMovesEveryExpiry) {
  neighbour(0, s1);
  records(0, s1, {update(9, p, 1, 1)});
  EXPECT_EQ(route_of(p, s1)->expiry, at(16));
  RouterConfig config;
  config.route_expiry_factor = 6.0;
  node.set_router_config(config);
  // set_router_config takes no instant, so the new expiry comes from stored times: 4 s × 6 = 24
  // from the update at 0. A smaller factor moves it back just as directly, to 4 s × 3 = 12.
  EXPECT_EQ(route_of(p, s1)->expiry, at(24));
  config.route_expiry_factor = 3.0;
  node.set_router_config(config);
  EXPECT_EQ(route_of(p, s1)->expiry, at(12));
  EXPECT_EQ(node.config(), config);
}

TEST_F(NodeTest, AFreshInterfaceSendsItsHelloAndFullUpdateAtOnce) {
  node.upsert_local_route(p, 0, at(0));
  node.enqueue_messages(at(0));
  const auto out = queued(addr("ff02::1"));
  ASSERT_FALSE(out.empty());
  // The hello has to be first in the queue, ahead of the updates. Its seqno is 1 because the
  // interface counter starts at 0 and is raised before sending.
  EXPECT_EQ(std::get<tlv::Hello>(out.front()), (tlv::Hello{4s, 1, false}));
  const auto updates = queued_of<tlv::Update>(addr("ff02::1"));
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.front(), (tlv::Update{16s, node.router_id(), p, 0, 0, a}));
}

}  // namespace
}  // namespace zelto::babel_proto
