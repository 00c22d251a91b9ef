/*
 * Exercises the chooser from outside: first how the TCP limit follows from the current and the
 * deprecated parameter, then what whole rounds decide and remember. A typical test sets
 * parameters, builds a chooser, adds fake managers with discovered or connected peers, runs
 * round() and compares the decisions or the chooser's maps. The time moves by explicit advances,
 * so the tests can compare cool-down ends with now() exactly. Parameters that feed the limits have
 * to be set before construction.
 */
#include <chrono>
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
using T = LegacyTransport;

// Keeps the order of logging and ignores other levels, so the tests can compare the complete list
// of warnings.
std::vector<std::string> warnings(const logging::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events()) {
    if (e.level == logging::Level::Warn) out.push_back(e.message);
  }
  return out;
}

class MaxWlan : public ChooserFixture {};

// Each case runs in its own process, so "once per process" is observable.
TEST_F(MaxWlan, DeprecatedValueAloneIsUsedAndWarnedOncePerProcess) {
  auto sink = std::make_shared<logging::CaptureSink>();
  // Must be installed before the first chooser, because the constructor is what logs the warning.
  logging::ScopedSinks sinks({sink});
  set("mesh_chooser_max_wlan_clients", std::uint64_t{3});
  EXPECT_EQ(MeshChooser(registry_).limits().max_wlan, 3u);
  // The second chooser finds the process-wide flag already set: it resolves the same limit but
  // adds no warning.
  EXPECT_EQ(MeshChooser(registry_).limits().max_wlan, 3u);
  EXPECT_THAT(warnings(*sink),
              ::testing::ElementsAre("`mesh_chooser_max_wlan_clients` is deprecated; prefer "
                                     "`mesh_chooser_max_wlan_connections`. Using deprecated value 3."));
}

TEST_F(MaxWlan, BothSetUsesTheCurrentOneAndNamesBoth) {
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks sinks({sink});
  set("mesh_chooser_max_wlan_clients", std::uint64_t{5});
  set("mesh_chooser_max_wlan_connections", std::uint64_t{8});
  // Both values differ from their defaults of 4 and 6, which is what counts as a conflict; the
  // current parameter wins.
  EXPECT_EQ(MeshChooser(registry_).limits().max_wlan, 8u);
  EXPECT_EQ(MeshChooser(registry_).limits().max_wlan, 8u);
  EXPECT_THAT(warnings(*sink),
              ::testing::ElementsAre("Both `mesh_chooser_max_wlan_clients` (deprecated) and "
                                     "`mesh_chooser_max_wlan_connections` are configured; using "
                                     "`mesh_chooser_max_wlan_connections` = 8 and ignoring "
                                     "`mesh_chooser_max_wlan_clients` = 5."));
}

TEST_F(MaxWlan, CurrentValueAloneIsUsedSilently) {
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks sinks({sink});
  set("mesh_chooser_max_wlan_connections", std::uint64_t{4});
  set("mesh_chooser_max_wifip2p_connections", std::uint64_t{3});
  set("mesh_chooser_max_active_ble_clients", std::uint64_t{1});
  // The limits are read here, so the three values above have to be in place already.
  MeshChooser chooser(registry_);
  EXPECT_EQ(chooser.limits().max_wlan, 4u);
  EXPECT_EQ(chooser.limits().limit_of(T::Tcp), 4u);
  EXPECT_EQ(chooser.limits().limit_of(T::Awdl), 3u);
  EXPECT_EQ(chooser.limits().limit_of(T::WifiAware), 3u);
  EXPECT_EQ(chooser.limits().limit_of(T::Bluetooth), 1u);
  // These types belong to no limited group and get the largest value, which means unlimited.
  for (T t : {T::Udp, T::Websocket, T::Multicast, T::UnitTest}) EXPECT_EQ(chooser.limits().limit_of(t), UINT64_MAX);
  // The deprecated parameter is still at its default, so setting the current one alone is no
  // conflict.
  EXPECT_TRUE(warnings(*sink).empty());
}

class Round : public ChooserFixture {};

TEST_F(Round, NoManagersGiveNoDecisionsButStillCleanUp) {
  set("mesh_chooser_cleanup_interval_ms", configuration::Milliseconds{1000});
  MeshChooser chooser(registry_);
  chooser.record_connect_failure(ConnectionId{1});
  // Long enough for both conditions: past the 5 s cool-down, so the entry has expired, and past
  // the 1 s interval, so the sweep is due.
  vt_.advance(6s);
  EXPECT_TRUE(round(chooser).empty());
  EXPECT_TRUE(chooser.connect_cooldowns().empty());
}

TEST_F(Round, ConnectedPeerLosesItsPenaltiesOnThatTransportOnly) {
  MeshChooser chooser(registry_);
  chooser.record_at_capacity(NetworkId{7}, T::Bluetooth);
  chooser.record_at_capacity(NetworkId{7}, T::Tcp);
  chooser.record_evicted(NetworkId{7}, T::Bluetooth);
  chooser.record_peer_terminated(NetworkId{7}, T::Bluetooth);
  chooser.block_remote_peer(testing::announce(7));
  // An established outbound connection on Bluetooth is what triggers the forgiveness in the next
  // round.
  add_manager(1, T::Bluetooth).connect_out(10, 7, now());
  round(chooser);
  EXPECT_FALSE(chooser.at_capacity_backoffs().contains({NetworkId{7}, T::Bluetooth}));
  // Penalties are lifted per transport type, so being connected over Bluetooth says nothing about
  // Tcp.
  EXPECT_TRUE(chooser.at_capacity_backoffs().contains({NetworkId{7}, T::Tcp}));
  EXPECT_TRUE(chooser.eviction_cooldowns().empty());
  EXPECT_TRUE(chooser.peer_terminated_cooldowns().empty());
  // A block is not tied to a transport, and a connection does not lift it.
  EXPECT_TRUE(chooser.blocked_peers().contains(NetworkId{7}));
}

TEST_F(Round, InboundConnectionAlsoClearsPenalties) {
  MeshChooser chooser(registry_);
  chooser.record_at_capacity(NetworkId{7}, T::Tcp);
  // No outbound client exists here, so the penalty can only go through the inbound keys of the
  // snapshot.
  add_manager(1, T::Tcp).connect_in(10, 7, now());
  round(chooser);
  EXPECT_TRUE(chooser.at_capacity_backoffs().empty());
}

TEST_F(Round, ConnectSetsACooldownSoAPendingAttemptIsNotPickedAgain) {
  MeshChooser chooser(registry_);
  auto& tcp = add_manager(1, T::Tcp);
  tcp.discover(10, 9);
  EXPECT_EQ(round(chooser), std::vector{connect(1, T::Tcp, ConnectReason::OnlyOption, 10)});
  ASSERT_TRUE(chooser.connect_cooldowns().contains(ConnectionId{10}));
  // The default cool-down counts from the round that made the decision, not from a reported
  // failure.
  EXPECT_EQ(chooser.connect_cooldowns().at(ConnectionId{10}), now() + 5s);
  // The manager has not yet moved the peer out of its connectable set.
  vt_.advance(1s);
  // The fake still lists the peer as connectable, so its cool-down is what keeps it out, with 4 s
  // to go.
  EXPECT_TRUE(round(chooser).empty());
  // Once the cool-down has passed the peer is tried again, marked as a retry.
  vt_.advance(5s);
  // Six seconds after the first pick, so one second past the end of the cool-down.
  EXPECT_EQ(round(chooser), std::vector{connect(1, T::Tcp, ConnectReason::CooldownRetry, 10)});
}

TEST_F(Round, FirstAttemptCooldownIsWaivedWhereTheTransportSaysSo) {
  MeshChooser chooser(registry_);
  auto& tcp = add_manager(1, T::Tcp);
  tcp.settings.waive_first_cooldown = true;
  tcp.discover(10, 9);
  ASSERT_EQ(round(chooser).size(), 1u);
  // The waiver records a cool-down of zero length rather than none; the entry ends now and does
  // not filter.
  EXPECT_EQ(chooser.connect_cooldowns().at(ConnectionId{10}), now());
  // The second decision for the same peer is no first attempt.
  vt_.advance(1s);
  ASSERT_EQ(round(chooser).size(), 1u);
  // The entry from the first round exists, so this attempt is not a first one and gets the full 5
  // s despite the waiver.
  EXPECT_EQ(chooser.connect_cooldowns().at(ConnectionId{10}), now() + 5s);
}

TEST_F(Round, CooldownFollowsTheSettingsOfTheManagerThatConnects) {
  MeshChooser chooser(registry_);
  // This manager has no waiver and no peer of its own, but its turn comes first.
  add_manager(1, T::Udp);
  auto& second = add_manager(2, T::Udp);
  second.settings.waive_first_cooldown = true;
  second.discover(20, 9);
  // The first manager's call already picks the shared candidate, for the second manager.
  EXPECT_EQ(round(chooser), std::vector{connect(2, T::Udp, ConnectReason::OnlyOption, 20)});
  // With the settings of the first manager, whose call made the decision, this would be now() +
  // 5s.
  EXPECT_EQ(chooser.connect_cooldowns().at(ConnectionId{20}), now());
}

TEST_F(Round, CooldownDurationReadsTheParameterAtEachCall) {
  transports::TransportSettings settings;
  // The flag alone does not waive anything: the transport has to allow it as well.
  EXPECT_EQ(cooldown_duration(settings, true, params()), 5s);
  settings.waive_first_cooldown = true;
  EXPECT_EQ(cooldown_duration(settings, true, params()), 0s);
  // A recorded cool-down outweighs the waiver.
  EXPECT_EQ(cooldown_duration(settings, false, params()), 5s);
  set("mesh_chooser_connection_retry_cooldown_ms", configuration::Milliseconds{1200});
  // The new value applies at once, unlike the limits, which a chooser keeps from its construction.
  EXPECT_EQ(cooldown_duration(settings, false, params()), 1200ms);
}

TEST_F(Round, ManagersOfOneTypeShareLimitAndPeersGoToTheirOwnManager) {
  set("mesh_chooser_max_wlan_connections", std::uint64_t{6});
  MeshChooser chooser(registry_);
  auto& first = add_manager(1, T::Tcp);
  auto& second = add_manager(2, T::Tcp);
  // Five outbound clients against a limit of 6 leave one free slot for both Tcp managers together.
  for (std::uint32_t n = 1; n <= 5; ++n) first.connect_out(100 + n, n, now());
  first.discover(20, 40);
  second.discover(30, 50);
  const auto decisions = round(chooser);
  // One slot left for the type: the first manager's call takes it, the second has none. The
  // picked peer may be the second manager's, and then its manager carries the decision out.
  ASSERT_EQ(decisions.size(), 1u);
  // Either peer may win, but transport and connection id have to belong together: 20 is known to
  // the first manager, 30 to the second.
  const MeshDecision& d = decisions[0];
  EXPECT_TRUE((d.transport_id == TransportId{1} && d.connection_id == ConnectionId{20}) ||
              (d.transport_id == TransportId{2} && d.connection_id == ConnectionId{30}));
}

TEST_F(Round, SamePeerOnTwoTypesIsAskedForUnderEachTypesOwnId) {
  MeshChooser chooser(registry_);
  add_manager(1, T::Tcp).discover(10, 9);
  add_manager(2, T::Udp).discover(20, 9);
  // The extra parentheses keep the macro from splitting its argument at the comma between the two
  // elements; braces do not protect it.
  EXPECT_EQ(round(chooser), (std::vector{connect(1, T::Tcp, ConnectReason::OnlyOption, 10),
                                         connect(2, T::Udp, ConnectReason::OnlyOption, 20)}));
}

TEST_F(Round, PeerSeenByTwoManagersOfOneTypeIsAskedForOnce) {
  MeshChooser chooser(registry_);
  add_manager(1, T::Udp).discover(10, 9);
  add_manager(2, T::Udp).discover(20, 9);
  // Both sightings share one key, so one candidate remains; which manager connects is left open
  // here.
  EXPECT_EQ(round(chooser).size(), 1u);
}

TEST_F(Round, PeersWithoutNetworkIdNeverShareAKey) {
  MeshChooser chooser(registry_);
  auto& udp = add_manager(1, T::Udp);
  udp.discover(10, std::nullopt);
  udp.discover(11, std::nullopt);
  udp.discover(12, std::nullopt);
  // Udp has no limit, so all three should be picked. If absent ids shared a key, the candidate set
  // would hold fewer than three.
  auto decisions = round(chooser);
  std::vector<std::uint64_t> ids;
  for (const auto& d : decisions) ids.push_back(d.connection_id.value);
  // The order of the decisions is not part of the rule, so it is not compared.
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre(10, 11, 12));
}

TEST_F(Round, PeerOfTheSameLinkAlreadyConnectedIsNoCandidate) {
  MeshChooser chooser(registry_);
  auto& udp = add_manager(1, T::Udp);
  udp.discover(10, 9);
  // The peer stays discovered and has no cool-down, so has_active_outbound_to_same_peer, the first
  // check in filtered_out, has to reject it.
  udp.same_peer_active.push_back(ConnectionId{10});
  EXPECT_TRUE(round(chooser).empty());
}

TEST_F(Round, ShutdownCompletesWithoutWaitingOnTime) {
  MeshChooser chooser(registry_);
  (void)vt_.run(chooser.shutdown());
  // No timer fired while the shutdown ran, so it finished without letting time pass.
  EXPECT_TRUE(vt_.fired().empty());
}

}  // namespace
}  // namespace zelto::mesh_topology
