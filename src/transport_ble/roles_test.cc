// The two roles end to end over the simulated radio on the virtual clock: discovery, the connect
// walk, the byte streams TLS runs over, disconnects and condition reports.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "ble_sim_radio/air.h"
#include "configuration/persistable_file.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "time/test_pump.h"
#include "time/virtual_time.h"
#include "transport_ble/central.h"
#include "transport_ble/connect_error.h"
#include "transport_ble/peripheral.h"
#include "transport_ble/test_support.h"
#include "transports/transport/services.h"
#include "utils/task_executor.h"

namespace zelto::transport_ble {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using transports::TransportCondition;

class RecordingManager final : public transports::TransportManager {
 public:
  transports::TransportId transport_id() const override { return transports::TransportId{77}; }
  transports::LegacyTransport legacy_type() const override { return transports::LegacyTransport::Bluetooth; }
  void peer_appeared(transports::BoxedRemotePeer peer) override {
    std::lock_guard lock(mutex);
    events.push_back("appeared " + std::to_string(peer->id().value));
    peers.push_back(std::move(peer));
  }
  void peer_refreshed(transports::BoxedRemotePeer) override {}
  bool is_peer_discovered(transports::ConnectionId) const override { return false; }
  void peer_disappeared(transports::ConnectionId id) override {
    std::lock_guard lock(mutex);
    events.push_back("disappeared " + std::to_string(id.value));
  }
  std::expected<void, transports::ManagerConnectError> connect_to_peer(transports::ConnectionId) override {
    return {};
  }
  void on_connection_ready(transports::PeerConnection connection) override {
    std::lock_guard lock(mutex);
    connections.push_back(std::move(connection));
  }
  std::expected<void, transports::NoSuchEstablishedConnection> terminate_connection(
      transports::ConnectionId) override {
    return {};
  }
  void inform_incoming_l2(transports::IncomingL2Link) override {}
  bool is_connection_tracked(transports::ConnectionId) const override { return false; }

  std::size_t peer_count() {
    std::lock_guard lock(mutex);
    return peers.size();
  }
  std::size_t connection_count() {
    std::lock_guard lock(mutex);
    return connections.size();
  }
  std::size_t count(const std::string& event) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
  }

  std::mutex mutex;
  std::vector<transports::BoxedRemotePeer> peers;
  std::vector<transports::PeerConnection> connections;
  std::vector<std::string> events;
};

DeviceId device_id(std::uint8_t n) {
  DeviceId id;
  id.bytes[0] = 0xb1;
  id.bytes[15] = n;
  return id;
}

// One device on the air with a role or both, its own manager and its conditions.
struct Station {
  DeviceId id;
  std::optional<HostEventSender> events;
  std::shared_ptr<ble_sim_radio::SimRadio> radio;
  std::optional<runtime::JoinHandle<void>> splitter;
  std::optional<BleClientTransport> client;
  std::optional<BleServerTransport> server;
  RecordingManager* recorded = nullptr;
  SharedTransportManager manager;
  std::vector<std::pair<std::uint32_t, TransportCondition>> conditions;
};

struct Roles {
  bool central = false;
  bool peripheral = false;
};

class RolesBed {
 public:
  explicit RolesBed(ble_sim_radio::AirSettings settings) {
    utils::TaskExecutor executor(vt.handle());
    auto file = std::make_shared<configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/dir/overrides.json"), configuration::PersistableFileLayer::Map{}, 2);
    EXPECT_TRUE(registry.register_service(configuration::ParameterStore::create(executor, {file}, file)).has_value());
    EXPECT_TRUE(registry.register_service(executor).has_value());
    EXPECT_TRUE(registry.register_service(utils::TransportIdCounter()).has_value());
    air.emplace(settings, executor);
  }
  // The roles end, their devices leave the air, and the runtime runs their unwinding.
  ~RolesBed() {
    for (auto& station : stations) {
      station->client.reset();
      station->server.reset();
      station->radio.reset();
    }
    vt.run_until_idle();
    stations.clear();
    air.reset();
    vt.run_until_idle();
  }

  // `announce` names the local peer in what it advertises and hands over.
  Station& add(std::uint8_t n, ble_sim_radio::DeviceSettings settings, Roles roles,
               const transports::LocalDiscoveryAnnounce& announce) {
    auto& station = *stations.emplace_back(std::make_unique<Station>());
    station.id = device_id(n);
    auto [tx, rx] = host_event_channel();
    station.events.emplace(tx);
    station.radio = air->add_device(station.id, settings, std::move(tx));
    auto owned = std::make_unique<RecordingManager>();
    station.recorded = owned.get();
    station.manager = std::make_shared<LockedTransportManager>(std::move(owned));
    auto [central_tx, central_rx] = runtime::mpsc::unbounded_channel<CentralEvent>();
    auto [peripheral_tx, peripheral_rx] = runtime::mpsc::unbounded_channel<PeripheralEvent>();
    station.splitter.emplace(
        vt.spawn("ble_transport_event_splitter", split_host_events(std::move(rx), central_tx, peripheral_tx)));
    auto sink = [&station](std::uint32_t source, TransportCondition condition) {
      station.conditions.emplace_back(source, condition);
    };
    if (roles.central) {
      station.client.emplace(create_ble_client_transport(announce, app, station.manager, sink, station.radio,
                                                         std::move(central_rx), registry));
    }
    if (roles.peripheral) {
      station.server.emplace(create_ble_server_transport(announce, app, station.manager, sink, station.radio,
                                                         std::move(peripheral_rx), registry));
    }
    return station;
  }

  // Runs the clock timer to timer until `done` holds, for at most `limit` of virtual time.
  bool run_until(const std::function<bool()>& done, time::Duration limit = 60s) {
    time::testing::PumpOptions o;
    o.clock = time::testing::Clock::NextTimer;
    o.limit = limit;
    o.wait = std::chrono::microseconds(0);
    return time::testing::pump_until(vt, done, o);
  }

  template <class T>
  std::optional<T> run(runtime::Task<T> task, time::Duration limit = 60s) {
    auto handle = vt.spawn("bed_run", std::move(task));
    if (!run_until([&] { return handle.is_finished(); }, limit)) return std::nullopt;
    auto joined = handle.blocking_join();
    if (!joined) return std::nullopt;
    return std::move(*joined);
  }

  // The central's first reported peer, connected.
  std::expected<transports::PeerConnection, transports::ConnectError> connect(Station& central) {
    EXPECT_TRUE(run_until([&] { return central.recorded->peer_count() > 0; }));
    auto& peer = *central.recorded->peers.front();
    auto connection = run(peer.connect());
    EXPECT_TRUE(connection.has_value());
    return std::move(*connection);
  }

  const configuration::ParameterStore& params() { return *registry.get<configuration::ParameterStore>(); }

  time::VirtualTime vt;
  service_registry::ServiceRegistry registry;
  transports::AppName app{"ble-roles-test", 0};
  std::optional<ble_sim_radio::SimAir> air;
  std::vector<std::unique_ptr<Station>> stations;
};

transports::LocalDiscoveryAnnounce announce_of(const std::string& name) {
  transports::LocalAnnounceData data;
  data.device_name = name;
  return data.into_discovery_format();
}

transports::AsyncIO& stream_of(transports::PeerConnection& connection) {
  return *std::get<transports::RawStreamLink>(connection.link).stream;
}

runtime::Task<bool> write_all(transports::AsyncIO& io, Bytes bytes) {
  std::size_t done = 0;
  for (int i = 0; i < 100000 && done < bytes.size(); ++i) {
    auto op = io.write(std::span<const std::uint8_t>(bytes).subspan(done));
    auto n = co_await std::move(op);
    if (!n) co_return false;
    done += *n;
  }
  co_return done == bytes.size();
}

runtime::Task<Bytes> read_exactly(transports::AsyncIO& io, std::size_t len) {
  Bytes out(len);
  std::size_t done = 0;
  for (int i = 0; i < 100000 && done < len; ++i) {
    auto op = io.read(std::span<std::uint8_t>(out).subspan(done));
    auto n = co_await std::move(op);
    if (!n || *n == 0) break;
    done += *n;
  }
  out.resize(done);
  co_return out;
}

runtime::Task<std::expected<std::size_t, std::error_code>> read_some(transports::AsyncIO& io) {
  Bytes buffer(64);
  auto op = io.read(buffer);
  co_return co_await std::move(op);
}

// Both directions carry `len` bytes at once, each a copy of what the other side wrote.
void exchange(RolesBed& bed, transports::AsyncIO& a, transports::AsyncIO& b, std::size_t len) {
  const Bytes ab = testing::random_bytes(len, 11);
  const Bytes ba = testing::random_bytes(len, 12);
  auto w1 = bed.vt.spawn("write_ab", write_all(a, ab));
  auto w2 = bed.vt.spawn("write_ba", write_all(b, ba));
  auto r1 = bed.vt.spawn("read_ab", read_exactly(b, len));
  auto r2 = bed.vt.spawn("read_ba", read_exactly(a, len));
  ASSERT_TRUE(bed.run_until([&] { return r1.is_finished() && r2.is_finished() && w1.is_finished() && w2.is_finished(); },
                            600s));
  EXPECT_TRUE(*w1.blocking_join());
  EXPECT_TRUE(*w2.blocking_join());
  EXPECT_EQ(*r1.blocking_join(), ab);
  EXPECT_EQ(*r2.blocking_join(), ba);
}

struct LinkCase {
  std::uint32_t mtu;
  double loss;
  bool l2cap;
};

class RolesOverTheAir : public ::testing::TestWithParam<LinkCase> {};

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
    EXPECT_EQ(peer.remote_announce()->raw, advertised.serialize_max_len(23));
    EXPECT_EQ(peer.discovery_info().details, types::Value(types::ValueObject{{"uuid", types::Value(peripheral.id.display())}}));
  }
  EXPECT_EQ(central.recorded->count("appeared " + std::to_string(central.recorded->peers.front()->id().value)), 1u)
      << "reported once, on the third advertisement";

  auto client = bed.connect(central);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  ASSERT_TRUE(bed.run_until([&] { return peripheral.recorded->connection_count() == 1; }));
  auto& server = peripheral.recorded->connections.front();
  EXPECT_EQ(server.role, transports::ConnectionRole::Server);
  EXPECT_EQ(client->role, transports::ConnectionRole::Client);
  exchange(bed, stream_of(*client), stream_of(server), 6000);

  // The peripheral ends the link: the central's stream fails and the central learns that the
  // peer ended it; the peripheral's manager forgets the connection once.
  bed.air->peripheral_terminates(peripheral.id, central.id);
  auto read = bed.run(read_some(stream_of(*client)));
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value() && **read > 0);
  ASSERT_TRUE(bed.run_until([&] { return peripheral.recorded->events.size() == 1; }));
  EXPECT_EQ(peripheral.recorded->count("disappeared " + std::to_string(server.id.value)), 1u);
  EXPECT_TRUE(client->disconnect_reason.get());
}

INSTANTIATE_TEST_SUITE_P(Links, RolesOverTheAir,
                         ::testing::Values(LinkCase{20, 0, false}, LinkCase{185, 0.05, false},
                                           LinkCase{512, 0.02, false}, LinkCase{185, 0, true}),
                         [](const auto& info) {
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
  auto a = bed.connect(first);
  auto b = bed.connect(second);
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_TRUE(bed.run_until([&] { return peripheral.recorded->connection_count() == 2; }));
  EXPECT_TRUE(peripheral.recorded->events.empty());
  ASSERT_EQ(peripheral.server->centrals->centrals.size(), 2u);

  // The first central leaves: its connection alone is forgotten, once; the second still carries
  // bytes.
  const auto first_id = peripheral.server->centrals->centrals.at(first.id)->id;
  first.client.reset();
  ASSERT_TRUE(bed.run_until([&] { return !peripheral.recorded->events.empty(); }));
  bed.vt.advance(1s);
  bed.vt.run_until_idle();
  EXPECT_EQ(peripheral.recorded->events, std::vector<std::string>{"disappeared " + std::to_string(first_id.value)});
  transports::PeerConnection* kept = nullptr;
  for (auto& c : peripheral.recorded->connections) {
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
  const std::size_t reported = central.conditions.size();
  ASSERT_TRUE(post(*central.events, ScanningStateChanged{TransportCondition::BleDisabled, kOffline}));
  ASSERT_TRUE(bed.run_until([&] { return central.recorded->events.size() == 4; }));
  for (const auto& peer : central.recorded->peers) {
    EXPECT_EQ(central.recorded->count("disappeared " + std::to_string(peer->id().value)), 1u);
  }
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
  peripheral.server.reset();
  peripheral.radio.reset();
  ASSERT_TRUE(bed.run_until([&] { return central.recorded->count("disappeared " + std::to_string(id.value)) == 1; }));
  const auto silent = time::Instant::now() - last;
  EXPECT_GT(silent, 5s);
  EXPECT_LE(silent, 6100ms);
  auto connection = bed.run(central.recorded->peers.front()->connect(), 60s);
  ASSERT_TRUE(connection.has_value());
  EXPECT_FALSE(connection->has_value());
}

TEST(BlePeripheralRole, AdvertisesWhileEnabledAndThePlatformIsOk) {
  RolesBed bed({});
  auto& central = bed.add(1, {}, {.central = true}, announce_of("central"));
  auto& peripheral = bed.add(2, {}, {.peripheral = true}, announce_of("peripheral"));
  EXPECT_EQ(peripheral.radio->advertising_state(), kOnline);
  auto client = bed.connect(central);
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(bed.run_until([&] { return peripheral.recorded->connection_count() == 1; }));

  // A platform failure drops the central; the platform's next Ok (the radio reports one as it
  // stops) starts advertising again.
  const std::size_t reported = peripheral.conditions.size();
  ASSERT_TRUE(post(*peripheral.events, AdvertisingStateChanged{TransportCondition::NoBlePeripheralPermission, kOffline}));
  ASSERT_TRUE(bed.run_until([&] { return peripheral.recorded->events.size() == 1; }));
  EXPECT_TRUE(peripheral.server->centrals->centrals.empty());
  ASSERT_TRUE(bed.run_until([&] { return peripheral.radio->advertising_state() == kOnline; }));
  ASSERT_GT(peripheral.conditions.size(), reported);
  EXPECT_EQ(peripheral.conditions[reported],
            std::make_pair(kBleConditionSource, TransportCondition::NoBlePeripheralPermission));

  // Switched off twice: one stop; switched on: advertising again.
  ASSERT_TRUE(bed.params().set<bool>("transports_ble_server_is_enabled", false).has_value());
  ASSERT_TRUE(bed.run_until([&] { return peripheral.radio->advertising_state() == kOffline; }));
  ASSERT_TRUE(bed.params().set<bool>("transports_ble_server_is_enabled", false).has_value());
  ASSERT_TRUE(post(*peripheral.events, AdvertisingStateChanged{TransportCondition::Ok, kOffline}));
  bed.vt.advance(1s);
  bed.vt.run_until_idle();
  EXPECT_EQ(peripheral.radio->advertising_state(), kOffline) << "Ok does not override the switch";
  ASSERT_TRUE(bed.params().set<bool>("transports_ble_server_is_enabled", true).has_value());
  ASSERT_TRUE(bed.run_until([&] { return peripheral.radio->advertising_state() == kOnline; }));
}

}  // namespace
}  // namespace zelto::transport_ble
