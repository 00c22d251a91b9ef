/*
 * Drives whole chooser rounds against fake managers on a virtual clock and compares the returned
 * decisions with the expected ones. Most tests set up connections and discovered peers, run a
 * round, then move the clock to just before and exactly onto a time limit. Limits are lowered
 * through parameters where a single pick or eviction has to reveal the ranking. The distance walk
 * is tested directly, and a randomised test at the end checks general rules over many generated
 * states.
 */
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/test_sink.h"
#include "mesh_topology/fake_manager.h"

namespace zelto::mesh_topology {
namespace {

using namespace std::chrono_literals;
using testing::ChooserFixture;
using testing::connect;
using testing::disconnect;
using T = LegacyTransport;
using ::testing::ElementsAre;

// Keeps the order of the decisions, so the result can be compared with an expected list even when
// managers of other types take part in the round.
std::vector<MeshDecision> of_type(const std::vector<MeshDecision>& all, T type) {
  std::vector<MeshDecision> out;
  for (const auto& d : all) {
    if (d.transport_type == type) out.push_back(d);
  }
  return out;
}

// A multihop peer's neighbours, each over the local-network link "l".
void link(PresencePeers& p, std::uint32_t a, std::uint32_t b) {
  // Presence stores each neighbour under the peer that reports it, and the distance walk follows
  // only those entries. Both directions are written so that the link can be walked from either
  // end.
  PeerConnections c;
  c.links[0] = true;
  p[NetworkId{a}][NetworkId{b}] = c;
  p[NetworkId{b}][NetworkId{a}] = c;
}

class Selection : public ChooserFixture {};

// Two clients fill the Bluetooth limit, so none of the five discovered peers gets a free slot and
// any connect has to come from churn.
TEST_F(Selection, FullTransportOnlyChurnsOnceThePeersAreOldEnough) {
  MeshChooser chooser(registry_);
  auto& ble = add_manager(1, T::Bluetooth);
  ble.connect_out(1, 101, now());
  ble.connect_out(2, 102, now());
  for (std::uint64_t c = 10; c < 15; ++c) ble.discover(c, static_cast<std::uint32_t>(c + 100));
  EXPECT_TRUE(round(chooser).empty());  // the type's churn clock starts with its first round
  // The churn interval is 120 s: nothing happens at 119 s, and exactly one pick is made at 120 s.
  vt_.advance(119s);
  EXPECT_TRUE(round(chooser).empty());
  vt_.advance(1s);
  auto decisions = round(chooser);
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].reason, (std::variant<ConnectReason, EvictReason>(ConnectReason::Churn)));
  // The churn above restarted the clock, so a second round at the same instant stays empty
  // although the fake never opened the picked connection.
  EXPECT_TRUE(round(chooser).empty());
  // A connection younger than the minimum age holds the next churn back.
  ble.connect_out(3, 103, now());
  // Removes the first connection so that the type holds two again; with three it would be over the
  // limit and evict instead.
  ble.outbound.erase(ble.outbound.begin());
  vt_.advance(120s);
  // The interval has passed, but this connection is 59 s old and the minimum age is 60 s. The
  // second added below meets it. The held-back round did not restart the clock, so the churn
  // follows at once.
  ble.outbound.back().established_at = now() - 59s;
  EXPECT_TRUE(of_type(round(chooser), T::Bluetooth).empty());
  vt_.advance(1s);
  EXPECT_EQ(round(chooser).size(), 1u);
}

// Both Bluetooth slots are taken. The forced peer is connected all the same, while the ordinary
// candidate 11 has to wait.
TEST_F(Selection, ForcedPeerIsConnectedWhateverTheLimit) {
  MeshChooser chooser(registry_);
  auto& ble = add_manager(1, T::Bluetooth);
  ble.connect_out(1, 101, now());
  ble.connect_out(2, 102, now());
  ble.discover(10, 110, types::DiscoveredPeerType::Force);
  ble.discover(11, 111);
  EXPECT_EQ(round(chooser), std::vector{connect(1, T::Bluetooth, ConnectReason::Forced, 10)});
}

TEST_F(Selection, ForcedConnectionsDoNotCountAsExcess) {
  set("mesh_chooser_max_active_ble_clients", std::uint64_t{1});
  MeshChooser chooser(registry_);
  auto& ble = add_manager(1, T::Bluetooth);
  ble.discover(1, 101, types::DiscoveredPeerType::Force);
  // The peer stays discovered as forced, which is what exempts its connection. The count is then 1
  // against a limit of 1. Without the exemption it would be 2, and one of the two clients would be
  // evicted.
  ble.connectable.clear();  // connected: no longer connectable
  ble.connect_out(1, 101, now());
  ble.connect_out(2, 102, now());
  EXPECT_TRUE(round(chooser).empty());
}

// Redundancy penalties of two candidates for tcp, each already connected over other types.
struct PenaltyCase {
  const char* name;
  std::vector<T> a_over;
  std::vector<T> b_over;
  // On a tie a is expected, because the stable sort leaves candidates in key order.
  std::uint64_t first;  // connection picked: 10 for a, 11 for b
  ConnectReason reason;
  // Lets GoogleTest print the case by name in messages instead of dumping its bytes.
  friend void PrintTo(const PenaltyCase& c, std::ostream* os) { *os << c.name; }
};

class Penalties : public Selection, public ::testing::WithParamInterface<PenaltyCase> {};

// One free tcp slot means that the single pick shows the winner. Candidate a is network id 21 on
// connection 10, b is network id 22 on connection 11. Neither is in presence and no local network
// id is set, so the penalty is the first key that can separate them.
TEST_P(Penalties, FewerRedundantLinksWin) {
  set("mesh_chooser_max_wlan_connections", std::uint64_t{1});
  MeshChooser chooser(registry_);
  auto& tcp = add_manager(1, T::Tcp);
  tcp.discover(10, 21);
  tcp.discover(11, 22);
  std::uint64_t next_id = 2, next_conn = 100;
  std::map<T, testing::FakeManager*> others;
  // Creates one manager per type on first use and reuses it for the other candidate. Ids start at
  // 2 because the tcp manager has 1.
  auto over = [&](T t, std::uint32_t net) {
    if (!others.contains(t)) others[t] = &add_manager(next_id++, t);
    others[t]->connect_out(next_conn++, net, now());
  };
  for (T t : GetParam().a_over) over(t, 21);
  for (T t : GetParam().b_over) over(t, 22);
  EXPECT_EQ(of_type(round(chooser), T::Tcp), std::vector{connect(1, T::Tcp, GetParam().reason, GetParam().first)});
}

// In the last two cases an unconnected peer keeps its penalty of 1 against 1 + 1 = 2 over
// Bluetooth, and Multicast gives 1 + 2 = 3 against 1 + 2 + 1 = 4.
INSTANTIATE_TEST_SUITE_P(
    Selection, Penalties,
    ::testing::Values(
        // 1 + 4 + 1 = 6 against 1 + 4 + 2 = 7.
        PenaltyCase{"WebsocketAndBluetoothBeatUnitTestAndUdp", {T::Websocket, T::Bluetooth}, {T::UnitTest, T::Udp}, 10,
                    ConnectReason::PickedLowerRedundancyPenalty},
        // 6 against 1 + 3 + 2 = 6.
        PenaltyCase{"EqualPenalties", {T::Websocket, T::Bluetooth}, {T::Awdl, T::Udp}, 10, ConnectReason::PickedEqual},
        PenaltyCase{"UnconnectedBeatsBluetooth", {T::Bluetooth}, {}, 11, ConnectReason::PickedLowerRedundancyPenalty},
        PenaltyCase{"MulticastAndWifiAwareWeighTwo", {T::Multicast}, {T::WifiAware, T::Bluetooth}, 10,
                    ConnectReason::PickedLowerRedundancyPenalty}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers the three ways of being active on a type: outbound, inbound, and listed as active without
// being either. Each such peer is also discovered under a fresh connection id, so only its network
// id can give it away.
TEST_F(Selection, PeerActiveOnTheSameTransportIsNeverPicked) {
  MeshChooser chooser(registry_);
  auto& udp = add_manager(1, T::Udp);
  udp.connect_out(1, 5, now());   // established under another id
  udp.discover(10, 5);
  udp.connect_in(2, 6, now());    // the peer dialled us
  udp.discover(11, 6);
  udp.extra_active.push_back(NetworkId{7});  // connecting
  udp.discover(12, 7);
  udp.discover(13, 8);
  // The other three are dropped before the reason is worked out, which is why 13 counts as the
  // only option.
  EXPECT_EQ(round(chooser), std::vector{connect(1, T::Udp, ConnectReason::OnlyOption, 13)});
}

TEST_F(Selection, RankingPrefersSeparateMeshesOtherGroupDistanceAndFewerNeighbours) {
  MeshChooser chooser(registry_);
  chooser.set_local_network_id(NetworkId{1});
  PresencePeers presence;
  // 1 - 2 - 3 - 5 and 3 - 6; 7 hangs off 5 like 6 off 3, with fewer neighbours than 3.
  link(presence, 1, 2);
  link(presence, 2, 3);
  link(presence, 3, 5);
  link(presence, 3, 6);
  link(presence, 5, 7);
  auto& udp = add_manager(1, T::Udp);
  udp.discover(10, 50);  // not in the local mesh
  udp.discover(11, 2);   // distance 1
  udp.discover(12, 3);   // distance 2, three neighbours
  udp.discover(13, 6);   // distance 3, one neighbour
  udp.discover(14, 5);   // distance 3, two neighbours
  udp.discover(15, 12);  // other group (12 mod 4 is 0), not in the local mesh
  // Each reason names the key that separates a pick from the next one in the list. Peers 6 and 5
  // tie at distance 3 and are split by one neighbour against two; 5 beats 3 by distance 3 against
  // 2, and 3 beats 2 by 2 against 1. Peer 2 comes last and has nothing left to be compared with.
  EXPECT_THAT(round(chooser, presence),
              ElementsAre(connect(1, T::Udp, ConnectReason::PickedDifferentBipartiteGroup, 15),
                          connect(1, T::Udp, ConnectReason::PickedNotInLocalMesh, 10),
                          connect(1, T::Udp, ConnectReason::PickedFewerPeerConnections, 13),
                          connect(1, T::Udp, ConnectReason::PickedFurtherHopDistance, 14),
                          connect(1, T::Udp, ConnectReason::PickedFurtherHopDistance, 12),
                          connect(1, T::Udp, ConnectReason::OnlyOption, 11)));
}

// A local id of 5 is in group 1, so peer 8 on connection 11 wins; a local id of 4 is in group 0,
// so peer 9 on connection 10 does. Without a local id the groups are ignored, and 9 and 8 tie
// although their groups differ.
TEST_F(Selection, BipartiteGroupNeedsALocalNetworkId) {
  struct Case {
    std::optional<std::uint32_t> local;
    std::uint32_t other;
    ConnectReason reason;
    std::int64_t picked;  // 0: either
  };
  // Candidates 9 (group 1) and 8 (group 0), or 12 and 8 (both group 0).
  for (const Case& c : {Case{5, 9, ConnectReason::PickedDifferentBipartiteGroup, 11},
                        Case{4, 9, ConnectReason::PickedDifferentBipartiteGroup, 10},
                        Case{4, 12, ConnectReason::PickedEqual, 0}, Case{std::nullopt, 9, ConnectReason::PickedEqual, 0}}) {
    SCOPED_TRACE(c.local ? std::to_string(*c.local) : "none");
    // Drops the managers of the previous case, which would otherwise take part in this round too.
    managers_.clear();
    set("mesh_chooser_max_wlan_connections", std::uint64_t{1});
    MeshChooser chooser(registry_);
    if (c.local) chooser.set_local_network_id(NetworkId{*c.local});
    auto& tcp = add_manager(1, T::Tcp);
    tcp.discover(10, c.other);
    tcp.discover(11, 8);
    auto decisions = round(chooser);
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_EQ(decisions[0].reason, (std::variant<ConnectReason, EvictReason>(c.reason)));
    if (c.picked != 0) {
      EXPECT_EQ(decisions[0].connection_id, ConnectionId{c.picked});
    }
  }
  EXPECT_EQ(bipartite_group_of(NetworkId{8}), 0u);
  EXPECT_EQ(bipartite_group_of(NetworkId{5}), 1u);
  EXPECT_EQ(bipartite_group_of(NetworkId{4}), bipartite_group_of(NetworkId{12}));
}

// Links 2 and 6 are the first and last radio links, 0 and 1 the local-network ones, so the cases
// sit on both edges of the radio range. The last case repeats link 2 with the rule switched off.
TEST_F(Selection, RedundantBluetoothRuleLooksAtTheRadioLinksOnly) {
  struct Case {
    bool enabled;
    std::size_t link;
    bool picked;
  };
  for (const Case& c : {Case{true, 2, false}, Case{true, 6, false}, Case{true, 0, true}, Case{true, 1, true},
                        Case{false, 2, true}}) {
    SCOPED_TRACE(std::to_string(c.enabled) + " link " + std::to_string(c.link));
    managers_.clear();
    set("mesh_chooser_avoid_redundant_bluetooth", c.enabled);
    MeshChooser chooser(registry_);
    PresencePeers presence;
    PeerConnections conn;
    conn.links[c.link] = true;
    presence[NetworkId{7}][NetworkId{30}] = PeerConnections{};
    presence[NetworkId{7}][NetworkId{31}] = conn;  // not the first entry: every one is examined
    add_manager(1, T::Bluetooth).discover(10, 7);
    EXPECT_EQ(round(chooser, presence).size(), c.picked ? 1u : 0u);
  }
}

// Three clients exceed the limit of 2. They tie on all the other keys, so the start time decides
// and the one begun 3 s ago goes.
TEST_F(Selection, OneExcessConnectionGoesPerInterval) {
  MeshChooser chooser(registry_);
  auto& ble = add_manager(1, T::Bluetooth);
  ble.connect_out(1, 101, now() - 3s);
  ble.connect_out(2, 102, now() - 1s);
  ble.connect_out(3, 103, now() - 2s);
  EXPECT_EQ(round(chooser), std::vector{disconnect(1, T::Bluetooth, EvictReason::ExcessPickedOlderConnection, 1)});
  // The manager has not ended it yet.
  vt_.advance(9s);
  // The fake still holds all three connections, so the type is still over its limit and only the
  // 10 s interval prevents another eviction.
  EXPECT_TRUE(round(chooser).empty());
  vt_.advance(1s);
  EXPECT_EQ(round(chooser).size(), 1u);
  // Only a group or local-mesh eviction keeps the peer from coming back.
  EXPECT_TRUE(chooser.eviction_cooldowns().empty());
}

// One client against a limit of 0 is an excess, but there is no second victim to compare it with.
TEST_F(Selection, SingleVictimIsNotEvicted) {
  set("mesh_chooser_max_active_ble_clients", std::uint64_t{0});
  MeshChooser chooser(registry_);
  add_manager(1, T::Bluetooth).connect_out(1, 101, now());
  EXPECT_TRUE(round(chooser).empty());
}

// One inbound and two outbound connections make 3 against a limit of 2. Only the outbound ones can
// be evicted, and connection 2 is the older of them.
TEST_F(Selection, InboundConnectionsCountTowardsTheExcess) {
  set("mesh_chooser_max_active_ble_clients", std::uint64_t{2});
  MeshChooser chooser(registry_);
  auto& ble = add_manager(1, T::Bluetooth);
  ble.connect_in(1, 101, now());
  ble.connect_out(2, 102, now() - 1s);
  ble.connect_out(3, 103, now());
  EXPECT_EQ(round(chooser), std::vector{disconnect(1, T::Bluetooth, EvictReason::ExcessPickedOlderConnection, 2)});
}

TEST_F(Selection, GroupEvictionSuppressesReconnection) {
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks sinks({sink});
  set("mesh_chooser_max_active_ble_clients", std::uint64_t{1});
  MeshChooser chooser(registry_);
  chooser.set_local_network_id(NetworkId{5});
  auto& ble = add_manager(1, T::Bluetooth);
  ble.connect_out(1, 9, now());   // same group as the local peer
  ble.connect_out(2, 8, now());   // the other group
  // Peer 9 shares group 1 with local id 5. The group is compared before the start time, and both
  // connections started at the same instant anyway.
  EXPECT_EQ(round(chooser), std::vector{disconnect(1, T::Bluetooth, EvictReason::ExcessSameBipartiteGroup, 1)});
  EXPECT_EQ(chooser.eviction_cooldowns().at({NetworkId{9}, T::Bluetooth}), now() + 30s);
  bool logged = false;
  for (const auto& e : sink->events()) logged = logged || e.message == "excess group eviction — suppressing reconnection";
  EXPECT_TRUE(logged);
  // Both connections ended; the evicted peer is discovered again but kept out for 30 s.
  ble.outbound.clear();
  ble.discover(10, 9);
  vt_.advance(29s);
  EXPECT_TRUE(round(chooser).empty());
  vt_.advance(1s);
  EXPECT_EQ(round(chooser).size(), 1u);
}

TEST_F(Selection, DistancesWalkTheWholeGraphOnce) {
  PresencePeers presence;
  link(presence, 1, 2);
  link(presence, 2, 3);
  link(presence, 3, 1);  // a cycle
  link(presence, 3, 4);
  link(presence, 10, 11);  // unreachable
  presence[NetworkId{4}][NetworkId{20}] = PeerConnections{};  // a neighbour presence knows nothing else of
  // Peer 3 is at distance 1 through the link that closes the cycle, not 2 by way of peer 2. Peer
  // 20 has no entry of its own but still gets a distance, while 10 and 11 are absent from the
  // result.
  auto d = get_distance_peers(NetworkId{1}, presence);
  EXPECT_EQ(d, (DistancePeers{{NetworkId{1}, 0}, {NetworkId{2}, 1}, {NetworkId{3}, 1}, {NetworkId{4}, 2}, {NetworkId{20}, 3}}));
  // A start that presence does not know yields just itself.
  EXPECT_EQ(get_distance_peers(NetworkId{99}, presence), (DistancePeers{{NetworkId{99}, 0}}));
}

// Random managers and rounds with a fixed seed: whatever the state, a round keeps the limits,
// asks each manager only for its own connectable peers, and evicts at most one connection per
// type.
TEST_F(Selection, RandomRoundsKeepTheirLimits) {
  std::mt19937 rng(0x5eed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  constexpr std::array kTypes = {T::Tcp, T::Bluetooth, T::Udp, T::WifiAware};
  set("mesh_chooser_max_wlan_connections", std::uint64_t{3});
  // One chooser serves all iterations, so churn clocks and cooldowns from earlier rounds carry
  // over into new random states.
  MeshChooser chooser(registry_);
  chooser.set_local_network_id(NetworkId{1});
  for (int iteration = 0; iteration < 200; ++iteration) {
    SCOPED_TRACE(iteration);
    managers_.clear();
    std::vector<testing::FakeManager*> fakes;
    // An iteration creates at most 5 * (4 + 2 + 8) = 70 connections, so blocks of 1000 keep ids
    // from repeating while the chooser remembers older ones.
    std::int64_t conn = 1000 * static_cast<std::uint64_t>(iteration);
    for (int m = pick(1, 5); m > 0; --m) {
      // Manager n gets id n and sits at index n - 1 of fakes, which the lookup by transport id
      // below relies on.
      auto& f = add_manager(fakes.size() + 1, kTypes[pick(0, kTypes.size() - 1)]);
      for (int i = pick(0, 4); i > 0; --i) f.connect_out(++conn, pick(2, 30), now() - std::chrono::seconds(pick(0, 100)));
      for (int i = pick(0, 2); i > 0; --i) f.connect_in(++conn, pick(2, 30), now());
      for (int i = pick(0, 8); i > 0; --i) {
        std::optional<std::uint32_t> net;
        // About one peer in six has no network id, and about one in ten is forced.
        if (pick(0, 5) > 0) net = pick(2, 30);
        f.discover(++conn, net, pick(0, 9) == 0 ? types::DiscoveredPeerType::Force : types::DiscoveredPeerType::Candidate);
      }
      fakes.push_back(&f);
    }
    PresencePeers presence;
    for (int i = pick(0, 20); i > 0; --i) link(presence, pick(1, 30), pick(1, 30));
    vt_.advance(std::chrono::seconds(pick(0, 200)));

    // Taken before the round, so that the checks below use the state the chooser decided on.
    std::map<T, std::set<NetworkId>> active;
    for (auto* f : fakes) {
      for (auto id : f->active_network_ids()) active[f->type_].insert(id);
    }
    const auto decisions = round(chooser, presence);

    std::map<T, int> picks, evictions, churns;
    std::set<std::pair<std::uint64_t, std::uint64_t>> asked;
    for (const auto& d : decisions) {
      ASSERT_GE(d.transport_id.value, 1u);
      ASSERT_LE(d.transport_id.value, fakes.size());
      const auto& f = *fakes[d.transport_id.value - 1];
      EXPECT_EQ(f.type_, d.transport_type);
      if (d.kind == DecisionKind::Disconnect) {
        ++evictions[d.transport_type];
        EXPECT_TRUE(std::any_of(f.outbound.begin(), f.outbound.end(), [&](const auto& c) { return c.id == d.connection_id; }));
        continue;
      }
      EXPECT_TRUE(asked.insert({d.transport_id.value, d.connection_id.value}).second) << "asked twice";
      EXPECT_TRUE(std::find(f.connectable.begin(), f.connectable.end(), d.connection_id) != f.connectable.end());
      const auto peer = f.discovered_peer(d.connection_id);
      ASSERT_TRUE(peer);
      // Forced picks ignore the limit and are left out of the counts.
      if (std::get<ConnectReason>(d.reason) == ConnectReason::Forced) continue;
      ++picks[d.transport_type];
      if (std::get<ConnectReason>(d.reason) == ConnectReason::Churn) ++churns[d.transport_type];
      if (peer->network_id) {
        EXPECT_FALSE(active[d.transport_type].contains(*peer->network_id));
      }
    }
    for (const auto& [t, n] : picks) {
      const std::uint64_t limit = chooser.limits().limit_of(t);
      const std::uint64_t count = active[t].size();
      // Skips unlimited types; with no active peers the + 1 below would wrap the bound to 0.
      if (limit == UINT64_MAX) continue;
      // The free slots, and one churn pick beyond them: a type churns at most once a round,
      // also when a later manager of the type finds it full.
      EXPECT_LE(static_cast<std::uint64_t>(n), (limit > count ? limit - count : 0) + 1)
          << ::testing::PrintToString(decisions);
      EXPECT_LE(churns[t], 1);
    }
    // Holds even with several managers of one type, because the first eviction starts the interval
    // that stops the later ones.
    for (const auto& [t, n] : evictions) EXPECT_LE(n, 1);
    for (const auto& d : decisions) chooser.clear_connect_cooldown(d.connection_id);
  }
}

}  // namespace
}  // namespace zelto::mesh_topology
