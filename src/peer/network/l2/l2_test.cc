/*
 * Exercises L2 links from the exchange map up to whole sessions, mostly on virtual time so that
 * waits of seconds cost nothing. The map tests cover both orders of arrival, displacement and
 * expiry, and the candidate tests cover which addresses and capabilities are accepted. The Babel
 * tests join nodes with in-memory pipes, where what one task sends arrives in the other's inbox,
 * and wait until routes have spread. The session test uses a stream whose far end stays open, so
 * that a session ends by its shutdown signal. Tasks are spawned and then driven by advancing the
 * clock or running until idle, and results are checked only after that.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/test_sink.h"
#include "peer/network/l2/babel_l2.h"
#include "peer/network/l2/candidate.h"
#include "peer/network/l2/exchange_map.h"
#include "peer/network/l2/session.h"
#include "time/virtual_time.h"

namespace zelto::peer::network::l2 {
namespace {

using namespace std::chrono_literals;
using Map = ExchangeMap<int, std::string>;

TEST(ExchangeMap, ParkedValuesAndWaitersMeetWhicheverComesFirst) {
  time::VirtualTime vt;
  Map map;
  // Parked first, taken at once by the later receiver.
  ASSERT_TRUE(map.send(1, "early").has_value());
  EXPECT_EQ(vt.run(map.receive(1)), std::optional<std::string>("early"));
  EXPECT_EQ(map.size(), 0u);

  // A waiter first gets the value straight away.
  auto waiting = vt.spawn("receive", map.receive(2));
  // The receiver has to run up to its wait first. Without this step the send would find no waiting
  // place and park the value, repeating the case above.
  vt.run_until_idle();
  ASSERT_TRUE(map.send(2, "late").has_value());
  vt.run_until_idle();
  ASSERT_TRUE(waiting.is_finished());
  EXPECT_EQ(*waiting.blocking_join(), std::optional<std::string>("late"));

  // A newer parked value replaces the older one.
  ASSERT_TRUE(map.send(3, "old").has_value());
  // Sending again under a key that holds a parked value overwrites it, so one key never holds two
  // and "old" is lost.
  ASSERT_TRUE(map.send(3, "new").has_value());
  EXPECT_EQ(vt.run(map.receive(3)), std::optional<std::string>("new"));
}

TEST(ExchangeMap, ASecondReceiverDisplacesTheFirstAndAGoneReceiverGivesTheValueBack) {
  time::VirtualTime vt;
  Map map;
  auto first = vt.spawn("first", map.receive(1));
  vt.run_until_idle();
  // The second receive replaces the waiting place under key 1 and drops the first one's sender,
  // which ends the first wait with nothing. The value sent later reaches the second receiver
  // alone.
  auto second = vt.spawn("second", map.receive(1));
  vt.run_until_idle();
  ASSERT_TRUE(first.is_finished());
  EXPECT_EQ(*first.blocking_join(), std::nullopt);
  ASSERT_TRUE(map.send(1, "v").has_value());
  vt.run_until_idle();
  EXPECT_EQ(*second.blocking_join(), std::optional<std::string>("v"));

  auto gone = vt.spawn("gone", map.receive(2));
  vt.run_until_idle();
  // Aborting destroys the receiver but leaves its waiting place in the map. A send does not prune
  // such places, so it finds this one, fails to deliver and returns the value instead of parking
  // it.
  gone.abort();
  vt.run_until_idle();
  auto back = map.send(2, "returned");
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error(), "returned");
}

TEST(ExchangeMap, AParkedValueNobodyTakesExpires) {
  Map map;
  // A fixed start time is passed to every call, so the test needs no clock at all.
  const auto t0 = time::Instant(1'000'000, 0);
  ASSERT_TRUE(map.send(1, "stale", t0).has_value());
  // The limit is inclusive. With a lifetime of 10 s the value survives at 9.999 s and is dropped
  // at exactly 10 s.
  EXPECT_EQ(map.prune(t0 + kParkedLifetime - 1ms), 0u);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.prune(t0 + kParkedLifetime), 1u);
  EXPECT_EQ(map.size(), 0u);
  // Pruning also happens on the next use of the map.
  ASSERT_TRUE(map.send(2, "stale", t0).has_value());
  // This send prunes before it stores: key 2 has reached its lifetime and goes, then key 3 is
  // parked, which leaves one entry and not two.
  ASSERT_TRUE(map.send(3, "fresh", t0 + kParkedLifetime).has_value());
  EXPECT_EQ(map.size(), 1u);
}

// Reports the addresses and negotiation it was built with, and one fixed peer key for every
// instance.
class FakeL2Candidate : public L2StreamCandidate {
 public:
  FakeL2Candidate(const char* local, const char* remote,
                  std::optional<sync_docs::protocol::SyncNegotiation> negotiation = std::nullopt)
      : key_(std::vector<std::uint8_t>(32, 7)),
        local_(boost::asio::ip::make_address(local), 46281),
        remote_(boost::asio::ip::make_address(remote), 46281),
        negotiation_(std::move(negotiation)) {}
  const base::PeerPubkey& remote_peer() const override { return key_; }
  // The tests that use this class stop at handing the candidate over, so the stream is never
  // opened and a null sender is enough.
  std::unique_ptr<service::StreamSender> open(service::StreamInbox) override { return nullptr; }
  link2::quic::SocketAddress local_address() const override { return local_; }
  link2::quic::SocketAddress remote_address() const override { return remote_; }
  std::optional<sync_docs::protocol::SyncNegotiation> sync_negotiation() const override { return negotiation_; }

 private:
  base::PeerPubkey key_;
  link2::quic::SocketAddress local_, remote_;
  std::optional<sync_docs::protocol::SyncNegotiation> negotiation_;
};

TEST(L2Candidate, OnlyLinkLocalSlash64AddressesOnBothEndsAreAccepted) {
  struct Case {
    const char* local;
    const char* remote;
    const char* error;  // nullptr: accepted
  };
  // The second remote address starts with fe80 but has 1 in its fourth group, so it lies outside
  // fe80::/64 even though it is within fe80::/10. Each failing case has one bad end, so the
  // message shows which end was refused.
  for (const Case& c : {Case{"fe80::1", "fe80::2", nullptr},
                        Case{"fe80::1", "fe80:0:0:1::2", "incoming L2 connection has invalid remote interface address"},
                        Case{"2001:db8::1", "fe80::2", "incoming L2 connection has invalid local interface address"}}) {
    logging::LogCapture log;
    auto made = make_l2_candidate(std::make_unique<FakeL2Candidate>(c.local, c.remote));
    EXPECT_EQ(made.has_value(), c.error == nullptr) << c.local << " " << c.remote;
    if (c.error) {
      ASSERT_FALSE(log.events().empty());
      EXPECT_EQ(log.events().back().message, c.error);
    }
  }
}

TEST(L2Candidate, ReplicationOverTheOverlayNeedsTheCapabilityAndTheParameter) {
  // The two negotiations differ only in their last flag, 4 against 2, so the differing results
  // come from the capability alone.
  sync_docs::protocol::SyncNegotiation with{.min_supported_version = 1, .max_supported_version = 1, .flags = {1, 4}};
  sync_docs::protocol::SyncNegotiation without{.min_supported_version = 1, .max_supported_version = 1, .flags = {1, 2}};
  EXPECT_TRUE(allows_overlay_replication(with, true));
  EXPECT_FALSE(allows_overlay_replication(with, false));
  EXPECT_FALSE(allows_overlay_replication(without, true));
  EXPECT_FALSE(allows_overlay_replication(std::nullopt, true));
}

TEST(L2Acceptor, AStreamOnAnUnknownLocalAddressIsLoggedAndHandedToNobody) {
  time::VirtualTime vt;
  logging::LogCapture log;
  service::InterfaceTable table;
  // Only fe80::1 is registered. The address fe80::9 used below is link-local too, so it is the
  // table lookup that refuses it and not the address range.
  table.insert(ip_router::InterfaceId::from_interface_address(*ip_router::parse_ipv6("fe80::1")),
               service::InterfaceTable::Entry{1, *ip_router::parse_ipv6("fe80::1"), nullptr, {}});
  CandidateExchange exchange;
  accept_l2_stream(std::make_unique<FakeL2Candidate>("fe80::9", "fe80::2"), table, exchange);
  EXPECT_EQ(exchange.size(), 0u) << "never parked";
  ASSERT_FALSE(log.events().empty());
  EXPECT_EQ(log.events().back().message, "received L2 connection on unknown interface address");

  accept_l2_stream(std::make_unique<FakeL2Candidate>("fe80::1", "fe80::2"), table, exchange);
  // The session side has to build the same pair, local address first; with the two swapped it
  // would wait under another key.
  transports::InterfaceAddressPair key{.local_addr = {*ip_router::parse_ipv6("fe80::1")},
                                       .remote_addr = {*ip_router::parse_ipv6("fe80::2")}};
  // The candidate is already parked, so this returns without anyone sending again.
  auto got = vt.run(exchange.receive(key));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->local.address().to_string(), "fe80::1");
}

// Two nodes, each with one L2 link to the other, joined by in-memory streams.
class Pipe : public service::StreamSender {
 public:
  explicit Pipe(service::StreamInbox to) : to_(std::move(to)) {}
  // Counts attempts, including those after close. A closed pipe returns false and drops the
  // message.
  bool send(service::StreamBytes m) override {
    ++sent;
    return to_ && to_->try_send(std::move(m)).has_value();
  }
  // Dropping the inbox handle is what the other end sees as the end of its stream, since the pipe
  // holds the only sender.
  void close() { to_.reset(); }
  int sent = 0;

 private:
  std::optional<service::StreamInbox> to_;
};

TEST(BabelL2Task, TwoNeighboursLearnEachOthersLocalRouteAndAClosedStreamEndsTheTask) {
  time::VirtualTime vt;
  auto a = std::make_shared<LockedNode>(babel_proto::RouterConfig{});
  auto b = std::make_shared<LockedNode>(babel_proto::RouterConfig{});
  const auto a_ll = boost::asio::ip::make_address("fe80::a");
  const auto b_ll = boost::asio::ip::make_address("fe80::b");
  const auto a_ovl = boost::asio::ip::make_address("b4c9::a");
  const auto b_ovl = boost::asio::ip::make_address("b4c9::b");
  // Both nodes get their interface before any task starts, because the task names that address as
  // the receiving interface for each packet. The /128 prefix makes each local route a single
  // overlay address.
  for (auto& [n, ll, ovl] : {std::tuple{a, a_ll, a_ovl}, std::tuple{b, b_ll, b_ovl}}) {
    std::lock_guard lk(n->mutex);
    n->node.upsert_interface(ll, babel_proto::InterfaceConfig{}, vt.now());
    n->node.upsert_local_route(babel_proto::Prefix{ovl, 128}, 0, vt.now());
  }
  auto [to_a_tx, to_a_rx] = runtime::mpsc::unbounded_channel<service::StreamBytes>();
  auto [to_b_tx, to_b_rx] = runtime::mpsc::unbounded_channel<service::StreamBytes>();
  // The pipes are crossed: what a sends goes into b's inbox and the other way round.
  auto a_sends = std::make_unique<Pipe>(std::move(to_b_tx));
  auto b_sends = std::make_unique<Pipe>(std::move(to_a_tx));
  // The raw pointers are taken before ownership moves into the tasks. They stay valid as long as
  // ta and tb exist, even after a task's run has ended.
  Pipe* a_pipe = a_sends.get();
  Pipe* b_pipe = b_sends.get();
  BabelL2Task ta(a, {a_ll, b_ll}, std::move(a_sends), std::move(to_a_rx));
  BabelL2Task tb(b, {b_ll, a_ll}, std::move(b_sends), std::move(to_b_rx));
  // The spawned coroutine works on ta's own members, so ta must outlive it.
  auto ha = vt.spawn("a", ta.run());
  auto [stop_tx, stop_rx] = runtime::oneshot::channel<std::monostate>();
  auto hb = vt.spawn("b", tb.run_until(std::move(stop_rx)));
  // Takes the node's lock for each look and releases it on return, so the tasks can lock the node
  // again when the clock next moves.
  auto learnt = [&](const std::shared_ptr<LockedNode>& n, const boost::asio::ip::address& dest) {
    std::lock_guard lk(n->mutex);
    for (const auto& [prefix, key] : n->node.get_route_table())
      if (prefix.address == dest) return true;
    return false;
  };
  // At most 600 steps of 100 ms, which is 60 s of virtual time. The loop stops as soon as both
  // routes are known, and a route that never arrives fails the checks below instead of hanging.
  for (int i = 0; i < 600 && !(learnt(a, b_ovl) && learnt(b, a_ovl)); ++i) vt.advance(100ms);
  EXPECT_TRUE(learnt(a, b_ovl));
  EXPECT_TRUE(learnt(b, a_ovl));
  EXPECT_GT(a_pipe->sent, 0);

  // The stop signal ends b at once; closing b's side of the stream ends a.
  std::move(stop_tx).send(std::monostate{});
  // The clock is not advanced here, so b has to end on the stop signal alone and not on its next
  // tick.
  vt.run_until_idle();
  EXPECT_TRUE(hb.is_finished());
  // Stopping b's task does not close the stream: tb still owns its pipe, and with it the sender
  // for a's inbox. So a keeps running until that pipe is closed.
  EXPECT_FALSE(ha.is_finished());
  b_pipe->close();
  // 20 ms is two ticks, enough for a to wake and see that its inbox has ended.
  vt.advance(20ms);
  EXPECT_TRUE(ha.is_finished());
  EXPECT_TRUE(ha.blocking_join().has_value());
}

// A hub whose node holds a link to each of four leaves, each link on a local address of its own
// (as each L2 session is): the hub's links share its node's generation pass, and every leaf
// must still hear, through the hub, every other leaf's local route; stopping them ends each.
TEST(BabelL2Task, LeavesOfAHubWithALinkEachLearnEachOthersRoutesThroughIt) {
  constexpr int kLeaves = 4;
  static constexpr std::string_view kNames[] = {"hub-0", "hub-1", "hub-2", "hub-3", "leaf-0", "leaf-1", "leaf-2", "leaf-3"};
  time::VirtualTime vt;
  auto hub = std::make_shared<LockedNode>(babel_proto::RouterConfig{});
  std::vector<std::shared_ptr<LockedNode>> leaves;
  std::vector<boost::asio::ip::address> leaf_ovl;
  std::vector<std::unique_ptr<BabelL2Task>> tasks;
  std::vector<runtime::oneshot::Sender<std::monostate>> stops;
  std::vector<runtime::JoinHandle<void>> handles;
  {
    std::lock_guard lk(hub->mutex);
    // The hub has a local route of its own, so the leaves can be checked for a direct route as
    // well as for those passed on.
    hub->node.upsert_local_route(babel_proto::Prefix{boost::asio::ip::make_address("b4c9::100"), 128}, 0, vt.now());
  }
  for (int i = 0; i < kLeaves; ++i) {
    // Link i gets its own address on each side: for i = 0 the hub has fe80::1:1, the leaf
    // fe80::2:1, and the leaf's overlay address is b4c9::1. Separate hub addresses keep the
    // neighbour keys distinct.
    const auto hub_ll = boost::asio::ip::make_address("fe80::1:" + std::to_string(i + 1));
    const auto leaf_ll = boost::asio::ip::make_address("fe80::2:" + std::to_string(i + 1));
    leaf_ovl.push_back(boost::asio::ip::make_address("b4c9::" + std::to_string(i + 1)));
    auto leaf = std::make_shared<LockedNode>(babel_proto::RouterConfig{});
    {
      std::lock_guard lk(hub->mutex);
      hub->node.upsert_interface(hub_ll, babel_proto::InterfaceConfig{}, vt.now());
    }
    {
      std::lock_guard lk(leaf->mutex);
      leaf->node.upsert_interface(leaf_ll, babel_proto::InterfaceConfig{}, vt.now());
      leaf->node.upsert_local_route(babel_proto::Prefix{leaf_ovl.back(), 128}, 0, vt.now());
    }
    auto [to_hub_tx, to_hub_rx] = runtime::mpsc::unbounded_channel<service::StreamBytes>();
    auto [to_leaf_tx, to_leaf_rx] = runtime::mpsc::unbounded_channel<service::StreamBytes>();
    // For each link the hub's task is pushed before the leaf's, and the naming below depends on
    // it: task 4 becomes kNames[2], "hub-2", and task 5 becomes kNames[4 + 2], "leaf-2".
    tasks.push_back(std::make_unique<BabelL2Task>(hub, babel_proto::NeighborKey{hub_ll, leaf_ll},
                                                  std::make_unique<Pipe>(std::move(to_leaf_tx)), std::move(to_hub_rx)));
    tasks.push_back(std::make_unique<BabelL2Task>(leaf, babel_proto::NeighborKey{leaf_ll, hub_ll},
                                                  std::make_unique<Pipe>(std::move(to_hub_tx)), std::move(to_leaf_rx)));
    leaves.push_back(std::move(leaf));
  }
  for (std::size_t t = 0; t < tasks.size(); ++t) {
    auto [stop_tx, stop_rx] = runtime::oneshot::channel<std::monostate>();
    stops.push_back(std::move(stop_tx));
    // Even tasks are the hub's links, odd ones the leaves'.
    const std::string_view name = kNames[t % 2 == 0 ? t / 2 : kLeaves + t / 2];
    // The coroutine refers to the task object, which the vector owns until the test ends.
    handles.push_back(vt.spawn(name, tasks[t]->run_until(std::move(stop_rx))));
  }
  auto learnt = [&](const std::shared_ptr<LockedNode>& n, const boost::asio::ip::address& dest) {
    std::lock_guard lk(n->mutex);
    for (const auto& [prefix, key] : n->node.get_route_table())
      if (prefix.address == dest) return true;
    return false;
  };
  // With four leaves this asks for 12 routes, one for each ordered pair of different leaves. The
  // links join each leaf to the hub only, so such a route can have come only through the hub.
  auto all_learnt = [&] {
    for (int i = 0; i < kLeaves; ++i)
      for (int j = 0; j < kLeaves; ++j)
        if (i != j && !learnt(leaves[static_cast<std::size_t>(i)], leaf_ovl[static_cast<std::size_t>(j)])) return false;
    return true;
  };
  for (int i = 0; i < 600 && !all_learnt(); ++i) vt.advance(100ms);
  for (int i = 0; i < kLeaves; ++i) {
    SCOPED_TRACE("leaf " + std::to_string(i));
    EXPECT_TRUE(learnt(leaves[static_cast<std::size_t>(i)], boost::asio::ip::make_address("b4c9::100")));
    // The same pairs are checked again one by one, so that a failure names the leaf and the
    // missing route, which the combined wait cannot tell.
    for (int j = 0; j < kLeaves; ++j)
      if (i != j) { EXPECT_TRUE(learnt(leaves[static_cast<std::size_t>(i)], leaf_ovl[static_cast<std::size_t>(j)])) << j; }
  }
  for (auto& stop : stops) std::move(stop).send(std::monostate{});
  // No virtual time passes, so all eight tasks have to end on their stop signals and not on a
  // tick.
  vt.run_until_idle();
  for (auto& h : handles) EXPECT_TRUE(h.is_finished());
}

TEST(BabelL2Task, RegisteringANeighbourMakesTheNodeKnowItAtOnce) {
  time::VirtualTime vt;
  auto n = std::make_shared<LockedNode>(babel_proto::RouterConfig{});
  const auto ll = boost::asio::ip::make_address("fe80::a");
  const auto neighbour = boost::asio::ip::make_address("fe80::b");
  {
    std::lock_guard lk(n->mutex);
    n->node.upsert_interface(ll, babel_proto::InterfaceConfig{}, vt.now());
  }
  auto [tx, rx] = runtime::mpsc::unbounded_channel<service::StreamBytes>();
  BabelL2Task task(n, {ll, neighbour}, std::make_unique<Pipe>(std::move(tx)), std::move(rx));
  // The task is never run and no packet comes in, so the Hello built locally is the only thing
  // that can make the neighbour known.
  task.register_neighbor();
  // The lock is taken only after the registration, which locks the same mutex itself; holding it
  // across that call would deadlock.
  std::lock_guard lk(n->mutex);
  EXPECT_NE(n->node.connectivity().neighbor({ll, neighbour}), nullptr);
}


// A stream whose far end the test holds: it keeps the session's inbox open until the test closes
// it and counts what the session sends.
class HeldStream : public service::StreamCandidate {
 public:
  explicit HeldStream(base::PeerPubkey remote) : remote_(std::move(remote)) {}
  const base::PeerPubkey& remote_peer() const override { return remote_; }
  std::unique_ptr<service::StreamSender> open(service::StreamInbox inbox) override {
    // Keeping the inbox handle stops the session from seeing an ended stream, so only its shutdown
    // signal can end it here.
    inbox_.emplace(std::move(inbox));
    auto [tx, rx] = runtime::mpsc::unbounded_channel<service::StreamBytes>();
    // The receiving end is kept too, so what the session sends has somewhere to go. Nothing reads
    // it.
    sink_.emplace(std::move(rx));
    return std::make_unique<Pipe>(std::move(tx));
  }

 private:
  base::PeerPubkey remote_;
  std::optional<service::StreamInbox> inbox_;
  std::optional<runtime::mpsc::Receiver<service::StreamBytes>> sink_;
};

// Builds the candidate directly, without the address checks, and leaves the negotiation empty, as
// for a peer that sent none.
std::shared_ptr<L2Candidate> held_candidate(const base::PeerPubkey& remote, const char* local, const char* remote_ip) {
  auto c = std::make_shared<L2Candidate>();
  c->remote = remote;
  c->stream = std::make_unique<HeldStream>(remote);
  c->local = link2::quic::SocketAddress(boost::asio::ip::make_address(local), 46281);
  c->remote_address = link2::quic::SocketAddress(boost::asio::ip::make_address(remote_ip), 46281);
  return c;
}

TEST(L2Session, ASessionHoldsItsRouteAndReachabilityUntilItsShutdownAndTwoSessionsCountAsOne) {
  time::VirtualTime vt;
  logging::LogCapture log;
  const auto local_key = base::PeerPubkey(std::vector<std::uint8_t>(32, 1));
  const auto remote_key = base::PeerPubkey(std::vector<std::uint8_t>(32, 2));
  auto router = std::make_shared<ip_router::IpRouter>(
      ip_router::IpRouter::build(auth::link::PeerAddress::from(local_key).octets()).build(utils::TaskExecutor(vt.handle())));
  auto tracker = std::make_shared<transports::MeshStateTracker>();
  auto node = std::make_shared<LockedNode>(babel_proto::RouterConfig{});
  {
    // The links' interfaces, as their registration would have put them into the node.
    std::lock_guard lk(node->mutex);
    // These are the local ends of the two sessions started below.
    for (const char* a : {"fe80::1", "fe80::11"})
      node->node.upsert_interface(boost::asio::ip::make_address(a), babel_proto::InterfaceConfig{}, vt.now());
  }
  // The candidate carries the local peer's own key as its remote, and it has to be refused before
  // any session is built from it.
  EXPECT_FALSE(accept_candidate(local_key, held_candidate(local_key, "fe80::1", "fe80::2"), false).has_value())
      << "a candidate from the local peer itself";

  struct Running {
    std::optional<runtime::oneshot::Sender<std::monostate>> stop;
    runtime::JoinHandle<void> task;
  };
  auto start = [&](const char* local, const char* remote) {
    auto accepted = accept_candidate(local_key, held_candidate(remote_key, local, remote), false);
    EXPECT_TRUE(accepted.has_value());
    auto [stop_tx, stop_rx] = runtime::oneshot::channel<std::monostate>();
    // The handle starts empty because the shutdown receiver has to exist before the task that
    // takes it can be spawned.
    Running r{std::move(stop_tx), {}};
    r.task = vt.spawn("l2_session", run_l2_session(L2SessionParts{
                                        .accepted = std::move(*accepted),
                                        .router = router,
                                        .tracker = tracker,
                                        .node = node,
                                        .shutdown = std::move(stop_rx),
                                        .completion = nullptr,
                                        .superseded = std::nullopt,
                                    }));
    // Runs the session up to its first wait, so its route and reachability can be checked as soon
    // as this returns.
    vt.run_until_idle();
    return r;
  };
  // The route is for the one overlay address derived from the remote's key, hence 128 bits. Both
  // sessions lead to this same destination.
  const auto dest = ip_router::Ipv6Prefix(auth::link::PeerAddress::from(remote_key).octets(), 128);
  auto reachable = [&] { return tracker->snapshot().overlay.contains(remote_key); };

  auto one = start("fe80::1", "fe80::2");
  auto r = router->route_table()->exact_route(dest);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->metric, kSessionRouteMetric);
  // The next hop is the remote's link-local address, while the outgoing interface is identified by
  // the local one.
  EXPECT_EQ(r->next_hop, *ip_router::parse_ipv6("fe80::2"));
  EXPECT_EQ(r->interface, ip_router::InterfaceId::from_interface_address(*ip_router::parse_ipv6("fe80::1")));
  EXPECT_TRUE(reachable());

  // A second link to the same peer over another pair of addresses. Reachability is per peer, so it
  // must last until both sessions are over.
  auto two = start("fe80::11", "fe80::12");
  std::move(*one.stop).send(std::monostate{});
  vt.advance(20ms);
  EXPECT_TRUE(one.task.is_finished());
  EXPECT_TRUE(reachable()) << "the second session still holds the peer";
  std::move(*two.stop).send(std::monostate{});
  vt.advance(20ms);
  EXPECT_TRUE(two.task.is_finished());
  EXPECT_FALSE(reachable()) << "the last session's end withdraws the peer";
  // The route is looked up only after both sessions have ended, when neither may have left one
  // behind.
  EXPECT_FALSE(router->route_table()->exact_route(dest).has_value());
  int requested = 0;
  // Each comparison adds 0 or 1, so the sum counts the matching log events, one for each session
  // that was told to stop.
  for (const auto& e : log.events()) requested += e.message == "L2 session shutdown requested";
  EXPECT_EQ(requested, 2);
}

}  // namespace
}  // namespace zelto::peer::network::l2
