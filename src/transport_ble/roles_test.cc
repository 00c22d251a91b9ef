// The two roles end to end over the simulated radio on the virtual clock: discovery, the connect
// walk, the byte streams TLS runs over, disconnects and condition reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ble_sim_radio/role_bed.h"

namespace zelto::transport_ble {
namespace {

using namespace std::chrono_literals;
using ble_sim_radio::testing::announce_of;
using ble_sim_radio::testing::Bytes;
using ble_sim_radio::testing::read_some;
using ble_sim_radio::testing::RolesBed;
using ble_sim_radio::testing::stream_of;
using transports::TransportCondition;

// Both directions carry `len` bytes at once, each a copy of what the other side wrote.
void exchange(RolesBed& bed, transports::AsyncIO& a, transports::AsyncIO& b, std::size_t len) {
  // Different seeds give the two directions different bytes, so a side that reads back its own
  // data fails the comparison.
  const Bytes ab = transport_ble::testing::random_bytes(len, 11);
  const Bytes ba = transport_ble::testing::random_bytes(len, 12);
  auto w1 = bed.vt.spawn("write_ab", ble_sim_radio::testing::write_all(a, ab));
  auto w2 = bed.vt.spawn("write_ba", ble_sim_radio::testing::write_all(b, ba));
  auto r1 = bed.vt.spawn("read_ab", ble_sim_radio::testing::read_exactly(b, len));
  auto r2 = bed.vt.spawn("read_ba", ble_sim_radio::testing::read_exactly(a, len));
  // All four tasks are started before the wait, so both directions are under way together. The
  // joins below then only collect results. A failed ASSERT returns from this helper alone; the
  // calling test goes on.
  ASSERT_TRUE(bed.run_until([&] { return r1.is_finished() && r2.is_finished() && w1.is_finished() && w2.is_finished(); },
                            600s));
  EXPECT_TRUE(*w1.blocking_join());
  EXPECT_TRUE(*w2.blocking_join());
  EXPECT_EQ(*r1.blocking_join(), ab);
  EXPECT_EQ(*r2.blocking_join(), ba);
}

struct LinkCase {
  // The central's largest MTU. The peripheral always offers 512, so this value is the lower or
  // equal one of the two.
  std::uint32_t mtu;
  // A fraction, not a percentage: 0.05 loses five in a hundred.
  double loss;
  // Set on both radios alike, so the two sides never disagree on whether L2CAP is available.
  bool l2cap;
};

class RolesOverTheAir : public ::testing::TestWithParam<LinkCase> {};

// Walks one connection through its whole life for each link: discovery, connect, traffic both
// ways, then an end brought about by the peripheral. The same expectations hold over GATT and over
// L2CAP.
TEST_P(RolesOverTheAir, DiscoverConnectAndCarryTheStreamBothWays) {
  const LinkCase c = GetParam();
  ble_sim_radio::AirSettings settings;
  settings.loss = c.loss;
  RolesBed bed(settings);
  auto& central = bed.add(1, {.max_mtu = c.mtu, .l2cap = c.l2cap}, {.central = true}, announce_of("central"));
  const auto advertised = announce_of("peripheral");
  auto& peripheral = bed.add(2, {.max_mtu = 512, .l2cap = c.l2cap}, {.peripheral = true}, advertised);

  ASSERT_TRUE(bed.run_until([&] { return central.recorded->peer_count() > 0; }));
  {
    auto& peer = *central.recorded->peers.front();
    EXPECT_EQ(peer.transport_type(), transports::LegacyTransport::Bluetooth);
    EXPECT_EQ(peer.transport_id().value, 77u);
    // The central knows the announce in its form of at most 23 bytes, so that form is compared and
    // not the full one.
    EXPECT_EQ(peer.remote_announce()->raw, advertised.serialize_max_len(23));
    EXPECT_EQ(peer.discovery_info().details, types::Value(types::ValueObject{{"uuid", types::Value(peripheral.id.display())}}));
  }
  EXPECT_EQ(central.recorded->count("appeared " + std::to_string(central.recorded->peers.front()->id().value)), 1u)
      << "reported once, on the third advertisement";

  auto connected = bed.connect(central);
  ASSERT_TRUE(connected.has_value());
  auto& client = *connected;
  // The outer value only says that the connect came to an outcome; the inner one is the connection
  // or its error.
  ASSERT_TRUE(client.has_value()) << client.error().message();
  // The peripheral's side is awaited separately, since the central's connect may finish before the
  // peripheral's manager has recorded its connection.
  ASSERT_TRUE(bed.run_until([&] { return peripheral.recorded->connection_count() == 1; }));
  auto& server = peripheral.recorded->connections.front();
  EXPECT_EQ(server.role, transports::ConnectionRole::Server);
  EXPECT_EQ(client->role, transports::ConnectionRole::Client);
  // At an MTU of 20 one reliable message holds at most 4862 bytes, so over GATT 6000 bytes need at
  // least two messages each way and the stream has to join them without a seam.
  exchange(bed, stream_of(*client), stream_of(server), 6000);

  // The peripheral ends the link: the central's stream fails and the central learns that the
  // peer ended it; the peripheral's manager forgets the connection once.
  bed.air->peripheral_terminates(peripheral.id, central.id);
  auto read = bed.run(read_some(stream_of(*client)));
  ASSERT_TRUE(read.has_value());
  // An error and a read of 0 both count as the end: a GATT stream reports a read error once its
  // connection has ended, while an L2CAP stream may give 0 for the end of the stream.
  EXPECT_FALSE(read->has_value() && **read > 0);
  ASSERT_TRUE(bed.run_until([&] { return peripheral.recorded->events.size() == 1; }));
  EXPECT_EQ(peripheral.recorded->count("disappeared " + std::to_string(server.id.value)), 1u);
  EXPECT_TRUE(client->disconnect_reason.get());
}

INSTANTIATE_TEST_SUITE_P(Links, RolesOverTheAir,
                         ::testing::Values(LinkCase{20, 0, false}, LinkCase{185, 0.05, false},
                                           LinkCase{512, 0.02, false}, LinkCase{185, 0, true}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the loss
                           // is written as a whole percentage: 185, 0.05 and no L2CAP become
                           // Mtu185Loss5Gatt. Two losses within the same percent would give the
                           // same name and clash if the rest were equal.
                           return "Mtu" + std::to_string(info.param.mtu) + "Loss" +
                                  std::to_string(static_cast<int>(info.param.loss * 100)) +
                                  (info.param.l2cap ? "L2cap" : "Gatt");
                         });

TEST(BlePeripheralRole, CentralsWithOneAnnounceKeepTheirOwnConnections) {
  RolesBed bed({});
  // Two centrals claim the same announce; neither may end the other's connection by it.
  auto& first = bed.add(1, {}, {.central = true}, announce_of("same"));
  auto& second = bed.add(2, {}, {.central = true}, announce_of("same"));
  auto& peripheral = bed.add(3, {}, {.peripheral = true}, announce_of("peripheral"));
  auto first_connected = bed.connect(first);
  auto second_connected = bed.connect(second);
  ASSERT_TRUE(first_connected && second_connected);
  auto& a = *first_connected;
  auto& b = *second_connected;
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_TRUE(bed.run_until([&] { return peripheral.recorded->connection_count() == 2; }));
  EXPECT_TRUE(peripheral.recorded->events.empty());
  // The peripheral keeps its centrals by device id, so an equal announce does not make the second
  // replace the first.
  ASSERT_EQ(peripheral.server->centrals->centrals.size(), 2u);

  // The first central leaves: its connection alone is forgotten, once; the second still carries
  // bytes.
  const auto first_id = peripheral.server->centrals->centrals.at(first.id)->id;
  // The connection's id was copied beforehand, because the central's entry is expected to go once
  // its client is released.
  first.client.reset();
  ASSERT_TRUE(bed.run_until([&] { return !peripheral.recorded->events.empty(); }));
  // The first report has arrived; another second of virtual time gives a second, unwanted one the
  // chance to show up. The comparison with the whole list then proves that there was exactly one.
  bed.vt.advance(1s);
  bed.vt.run_until_idle();
  EXPECT_EQ(peripheral.recorded->events, std::vector<std::string>{"disappeared " + std::to_string(first_id.value)});
  transports::PeerConnection* kept = nullptr;
  for (auto& c : peripheral.recorded->connections) {
    // Chosen by id, so the test does not depend on the order in which the two connections were
    // recorded.
    if (c.id != first_id) kept = &c;
  }
  ASSERT_NE(kept, nullptr);
  exchange(bed, stream_of(*b), stream_of(*kept), 500);
}

TEST(BleCentralRole, APlatformFailureForgetsEveryPeripheralAndIsReported) {
  RolesBed bed({});
  auto& central = bed.add(1, {}, {.central = true}, announce_of("central"));
  bed.add(2, {}, {.peripheral = true}, announce_of("p2"));
  bed.add(3, {}, {.peripheral = true}, announce_of("p3"));
  ASSERT_TRUE(bed.run_until([&] { return central.recorded->peer_count() == 2; }));
  // Conditions may have been reported during the start, so the test counts from here.
  const std::size_t reported = central.conditions.size();
  // Posted as an event of the platform, while both peripherals are still there and advertising.
  // They are forgotten because of the report, not because they fell silent.
  ASSERT_TRUE(post(*central.events, ScanningStateChanged{TransportCondition::BleDisabled, kOffline}));
  // Four events are two appearances and two disappearances.
  ASSERT_TRUE(bed.run_until([&] { return central.recorded->events.size() == 4; }));
  for (const auto& peer : central.recorded->peers) {
    EXPECT_EQ(central.recorded->count("disappeared " + std::to_string(peer->id().value)), 1u);
  }
  // One failure gives one report, however many peripherals are lost with it.
  ASSERT_EQ(central.conditions.size(), reported + 1);
  EXPECT_EQ(central.conditions.back(), std::make_pair(kBleConditionSource, TransportCondition::BleDisabled));
}

TEST(BleCentralRole, ASilentPeripheralIsForgottenAndAConnectToItFails) {
  RolesBed bed({});
  auto& central = bed.add(1, {}, {.central = true}, announce_of("central"));
  auto& peripheral = bed.add(2, {}, {.peripheral = true}, announce_of("gone"));
  ASSERT_TRUE(bed.run_until([&] { return central.recorded->peer_count() == 1; }));
  const auto id = central.recorded->peers.front()->id();
  const time::Instant last = time::Instant::now();
  // With both the server and its radio gone, nothing advertises or answers under this device any
  // more.
  peripheral.server.reset();
  peripheral.radio.reset();
  ASSERT_TRUE(bed.run_until([&] { return central.recorded->count("disappeared " + std::to_string(id.value)) == 1; }));
  const auto silent = time::Instant::now() - last;
  // The peripheral is kept through at least five seconds of silence, so a few lost advertisements
  // do not make it vanish, and it is gone at the latest 1.1 seconds after that.
  EXPECT_GT(silent, 5s);
  EXPECT_LE(silent, 6100ms);
  // The recorder still holds the peer after it was reported gone, as a caller might. A connect
  // through it has to end with an error within the minute and must not hang.
  auto connection = bed.run(central.recorded->peers.front()->connect(), 60s);
  ASSERT_TRUE(connection.has_value());
  EXPECT_FALSE(connection->has_value());
}

TEST(BlePeripheralRole, AdvertisesWhileEnabledAndThePlatformIsOk) {
  RolesBed bed({});
  auto& central = bed.add(1, {}, {.central = true}, announce_of("central"));
  auto& peripheral = bed.add(2, {}, {.peripheral = true}, announce_of("peripheral"));
  EXPECT_EQ(peripheral.radio->advertising_state(), kOnline);
  // A connected central is needed so that the failure below has something to drop.
  auto client = bed.connect(central);
  ASSERT_TRUE(client && client->has_value());
  ASSERT_TRUE(bed.run_until([&] { return peripheral.recorded->connection_count() == 1; }));

  // A platform failure drops the central; the platform's next Ok (the radio reports one as it
  // stops) starts advertising again.
  const std::size_t reported = peripheral.conditions.size();
  ASSERT_TRUE(post(*peripheral.events, AdvertisingStateChanged{TransportCondition::NoBlePeripheralPermission, kOffline}));
  ASSERT_TRUE(bed.run_until([&] { return peripheral.recorded->events.size() == 1; }));
  EXPECT_TRUE(peripheral.server->centrals->centrals.empty());
  ASSERT_TRUE(bed.run_until([&] { return peripheral.radio->advertising_state() == kOnline; }));
  ASSERT_GT(peripheral.conditions.size(), reported);
  // The failure must be the first new report. Others may follow it, such as the Ok that brings
  // advertising back, which is why the count above is only checked for growth.
  EXPECT_EQ(peripheral.conditions[reported],
            std::make_pair(kBleConditionSource, TransportCondition::NoBlePeripheralPermission));

  // Switched off twice: one stop; switched on: advertising again.
  ASSERT_TRUE(bed.params().set<bool>("transports_ble_server_is_enabled", false).has_value());
  ASSERT_TRUE(bed.run_until([&] { return peripheral.radio->advertising_state() == kOffline; }));
  ASSERT_TRUE(bed.params().set<bool>("transports_ble_server_is_enabled", false).has_value());
  // The same kind of event restarted advertising a moment ago. Now the parameter is false, and it
  // has to win.
  ASSERT_TRUE(post(*peripheral.events, AdvertisingStateChanged{TransportCondition::Ok, kOffline}));
  // That nothing happens can only be seen after giving it time: the clock moves on a second and
  // all ready work runs before the state is checked.
  bed.vt.advance(1s);
  bed.vt.run_until_idle();
  EXPECT_EQ(peripheral.radio->advertising_state(), kOffline) << "Ok does not override the switch";
  // Turning the parameter on is enough by itself; no further platform event is posted.
  ASSERT_TRUE(bed.params().set<bool>("transports_ble_server_is_enabled", true).has_value());
  ASSERT_TRUE(bed.run_until([&] { return peripheral.radio->advertising_state() == kOnline; }));
}

}  // namespace
}  // namespace zelto::transport_ble
