// The subsystem's other operations: the static TCP client, the transports this build lacks,
// announce and sync-state updates, the condition queue and the ordered shutdown.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <net/if.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ble_sim_radio/air.h"
#include "time/test_pump.h"
#include "time/virtual_io.h"
#include "peer/subsystems/transport/test_bed.h"
#include "transports/sli/sli.h"
#include "transport_tcp/stream.h"
#include "transport_tcp/tcp_client.h"
#include "transports/virtual_collection/transports_info.h"

namespace zelto::peer::subsystems::transport {
namespace {

using logging::Level;
using std::chrono::milliseconds;
using testing::TransportBed;

TransportResult<> add_tcp_client(TransportBed& bed, runtime::mpsc::Receiver<transport_tcp::TcpClientRequest> rx) {
  auto guard = bed.cell->try_write();
  auto op = (*guard)->add_tcp_client(std::move(rx));
  return bed.run(std::move(op));
}

// The connectable peers of the manager entered for transport `id`.
std::size_t connectable_of(TransportBed& bed, transports::TransportId id) {
  auto map = bed.subsystem().connections().map().try_read();
  if (!map) return 0;
  auto it = (*map)->find(id);
  if (it == (*map)->end()) return 0;
  auto managed = it->second.upgrade();
  if (!managed) return 0;
  auto held = managed->locked->try_read();
  return held ? managed->manager->iter_connectable_peers().size() : 0;
}

std::vector<transports::TransportId> map_ids(TransportBed& bed) {
  std::vector<transports::TransportId> ids;
  auto map = bed.subsystem().connections().map().try_read();
  for (const auto& [id, entry] : **map) ids.push_back(id);
  return ids;
}

TEST(TransportSubsystem, TheTcpClientReportsAddedPeersToItsOwnManagerAndASecondOneReplacesIt) {
  TransportBed bed;
  auto server = bed.start_tcp("127.0.0.1:0");
  ASSERT_TRUE(server.has_value());

  auto [tx1, rx1] = runtime::mpsc::unbounded_channel<transport_tcp::TcpClientRequest>();
  ASSERT_TRUE(add_tcp_client(bed, std::move(rx1)).has_value());
  auto ids = map_ids(bed);
  ASSERT_EQ(ids.size(), 2u) << "one manager per transport";
  EXPECT_NE(ids[0], ids[1]);
  const auto client_id = ids[1];
  EXPECT_EQ(bed.built_kinds()[1], transports::LegacyTransport::Tcp);

  types::DiscoveredPeer peer;
  peer.address = boost::urls::url("tcp://" + transport_tcp::endpoint_text(*server));
  ASSERT_TRUE(tx1.try_send(transport_tcp::TcpClientRequest{transport_tcp::TcpClientRequest::Kind::Add, peer}));
  EXPECT_TRUE(bed.pump_until([&] { return connectable_of(bed, client_id) == 1; }));

  auto [tx2, rx2] = runtime::mpsc::unbounded_channel<transport_tcp::TcpClientRequest>();
  ASSERT_TRUE(add_tcp_client(bed, std::move(rx2)).has_value());
  EXPECT_TRUE(bed.pump_until([&] { return tx1.is_closed(); })) << "the first client stops";
  EXPECT_FALSE(tx2.is_closed());
}

TEST(TransportSubsystem, TheWebsocketClientReportsServersToAWebsocketManagerAndStopsWhenReplacedOrShutDown) {
  TransportBed bed;
  using Event = transport_websocket::client::WebsocketClientPlatformEvent;
  auto add = [&](runtime::mpsc::Receiver<Event> rx) {
    auto guard = bed.cell->try_write();
    auto op = (*guard)->add_websocket_client(transport_websocket::client::CommandSource(
        [rx = std::move(rx)]() mutable -> runtime::Task<std::optional<Event>> {
          auto next = co_await rx.recv();
          if (!next) co_return std::nullopt;
          co_return std::move(*next);
        }));
    return bed.run(std::move(op));
  };
  auto [tx1, rx1] = runtime::mpsc::unbounded_channel<Event>();
  ASSERT_TRUE(add(std::move(rx1)).has_value());
  ASSERT_EQ(bed.built_kinds(), (std::vector<transports::LegacyTransport>{transports::LegacyTransport::Websocket}));
  const auto client_id = map_ids(bed).at(0);
  ASSERT_TRUE(tx1.try_send(Event{Event::Kind::AddUrl, boost::urls::url("wss://sync.example/"), std::nullopt}));
  EXPECT_TRUE(bed.pump_until([&] { return connectable_of(bed, client_id) == 1; }));

  auto [tx2, rx2] = runtime::mpsc::unbounded_channel<Event>();
  ASSERT_TRUE(add(std::move(rx2)).has_value());
  EXPECT_TRUE(bed.pump_until([&] { return tx1.is_closed(); })) << "the first client stops";
  EXPECT_FALSE(tx2.is_closed());
  bed.shutdown();
  EXPECT_TRUE(bed.pump_until([&] { return tx2.is_closed(); })) << "the shutdown stops the client";
}

// Established connections of one manager, counted in both directions.
std::size_t established_of(const ManagedConnections& m) {
  auto held = m.locked->try_read();
  if (!held) return 0;
  return m.manager->iter_established_inbound_connections().size() +
         m.manager->iter_established_outbound_connections().size();
}

// Runs both peers until each manager holds one established connection, for at most `turns`
// turns. The handshake's timers run on the clock: a millisecond of it per idle turn. The
// managers' finished tasks are harvested as the mesh would.
bool establish(time::VirtualTime& vt, const ManagedConnections& client, const ManagedConnections& listener, int turns) {
  auto harvest = [](const ManagedConnections& m) {
    if (auto held = m.locked->try_write()) (void)m.manager->drain_presence_events();
  };
  for (int turn = 0; turn < turns; ++turn) {
    vt.run_until_idle();
    harvest(client);
    harvest(listener);
    if (established_of(client) == 1 && established_of(listener) == 1) return true;
    time::wait_for_io(vt, milliseconds(1));
    vt.advance(milliseconds(1));
  }
  return false;
}

TEST(TransportSubsystem, TwoPeersConnectThroughTheListenerAndTheClientTheirSubsystemsStarted) {
  time::VirtualTime vt;
  // The virtual wall clock starts at the epoch, before the certificates are valid.
  vt.advance(std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()));
  TransportBed a(&vt, true);
  TransportBed b(&vt, true);
  auto server = a.start_tcp("127.0.0.1:0");
  ASSERT_TRUE(server.has_value());
  auto [tx, rx] = runtime::mpsc::unbounded_channel<transport_tcp::TcpClientRequest>();
  ASSERT_TRUE(add_tcp_client(b, std::move(rx)).has_value());
  types::DiscoveredPeer peer;
  peer.address = boost::urls::url("tcp://" + transport_tcp::endpoint_text(*server));
  peer.discovery_hint = a.subsystem().local_announce().into_discovery_format().display();
  ASSERT_TRUE(tx.try_send(transport_tcp::TcpClientRequest{transport_tcp::TcpClientRequest::Kind::Add, peer}));

  auto client = b.manager(0);
  auto listener = a.manager(0);
  ASSERT_TRUE(client && listener);
  ASSERT_TRUE(b.pump_until([&] { return connectable_of(b, client->manager->transport_id()) == 1; }));
  {
    auto held = client->locked->try_write();
    ASSERT_TRUE(held.has_value());
    auto ids = client->manager->iter_connectable_peers();
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_TRUE(client->manager->connect_to_peer(ids[0]).has_value());
  }
  const bool connected = establish(vt, *client, *listener, 20000);
  EXPECT_TRUE(connected);
  if (!connected) {
    // What the managers said about it (each bed's sink sees both peers' lines).
    for (const auto& e : b.sink->events()) {
      if (e.target.find("mesh") != std::string::npos) ADD_FAILURE() << e.target << ": " << e.message;
    }
  }
}

TEST(TransportSubsystem, UdpWithoutTheNetworkServiceIsRefusedAndStopsOfWhatNeverRanAreHarmless) {
  TransportBed bed;
  auto& s = bed.subsystem();
  // Without the overlay network service nothing would register the UDP transport's links.
  auto udp = bed.run(s.start_udp_transport());
  ASSERT_FALSE(udp.has_value());
  EXPECT_EQ(udp.error().message(), "NetworkService not available, cannot register UDP transport interface");
  // The stops of what never ran, and Wi-Fi Aware, which has no transport of its own here. The UDP
  // stop still tells discovery that no UDP server runs.
  auto udp_info = s.subscribe_udp_server_info();
  s.stop_udp_transport();
  EXPECT_TRUE(udp_info.has_changed());
  EXPECT_FALSE(udp_info.borrow()->has_value());
  s.remove_awdl_transport();
  s.stop_mdns_discovery();
  auto [wifi_events, wifi_receiver] = runtime::mpsc::unbounded_channel<WifiAwarePlatformEvent>();
  s.add_wifi_aware_transport(WifiAwarePlatforms{nullptr, nullptr, std::move(wifi_receiver)});
  EXPECT_EQ(bed.logged(Level::Debug, "Attempting to create WifiAware on an unsupported platform"), 1u);
  EXPECT_TRUE(wifi_events.is_closed()) << "the host's later events are dropped as they are posted";
  EXPECT_EQ(bed.built(), 0u) << "no manager for a transport that cannot run";
}

// This host has no awdl0, so the transport only polls for it: it binds nothing.
TEST(TransportSubsystem, TheAwdlTransportGetsAManagerOfItsOwnAndTheNewerOneStays) {
  if (::if_nametoindex("awdl0") != 0) GTEST_SKIP() << "this host has an awdl0";
  TransportBed bed;
  auto add = [](SharedTransportCell cell) -> runtime::Task<TransportResult<>> {
    auto guard = co_await cell->write();
    co_return co_await guard->add_awdl_transport();
  };
  auto added = bed.run(add(bed.cell));
  ASSERT_TRUE(added.has_value()) << added.error().message();
  auto again = bed.run(add(bed.cell));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(bed.built_kinds(),
            (std::vector<transports::LegacyTransport>{transports::LegacyTransport::Awdl, transports::LegacyTransport::Awdl}));
  auto state = transports::sli::AwdlSliState::for_kind(transports::LegacyTransport::Awdl);
  EXPECT_TRUE(bed.pump_until([&] { return state->interface_status() == transports::sli::AwdlInterfaceStatus::Offline; }));
  bed.subsystem().remove_awdl_transport();
  bed.shutdown();
  EXPECT_TRUE(bed.pump_until([&] { return bed.keep_alives_released(); }));
}

runtime::Task<TransportResult<>> add_ble(SharedTransportCell cell, BlePlatforms platforms) {
  auto guard = co_await cell->write();
  auto adding = guard->add_ble_transport(std::move(platforms));
  co_return co_await std::move(adding);
}

TEST(TransportSubsystem, BluetoothLeGetsAManagerUntilShutdownAndNoneAfter) {
  TransportBed bed;
  ble_sim_radio::SimAir air({}, utils::TaskExecutor(bed.vt.handle()));
  std::uint8_t devices = 0;
  // Each transport runs on a radio of its own; the test keeps a sender of the radio's host channel
  // to see when the transport lets that channel go.
  auto platforms = [&](std::optional<transport_ble::HostEventSender>& kept) {
    auto [tx, rx] = transport_ble::host_event_channel();
    kept.emplace(tx);
    transport_ble::DeviceId id;
    id.bytes[15] = ++devices;
    auto radio = air.add_device(id, {}, std::move(tx));
    return BlePlatforms{radio, radio, std::move(rx)};
  };
  std::optional<transport_ble::HostEventSender> first_events, second_events, late_events;
  auto added = bed.run(add_ble(bed.cell, platforms(first_events)));
  ASSERT_TRUE(added.has_value()) << added.error().message();
  EXPECT_EQ(bed.built(), 1u);
  EXPECT_TRUE(bed.subsystem().ble_transport_running());
  EXPECT_FALSE(first_events->is_closed());
  // Another one replaces it: the first one's splitter stops and its host channel closes.
  ASSERT_TRUE(bed.run(add_ble(bed.cell, platforms(second_events))).has_value());
  bed.vt.run_until_idle();
  EXPECT_TRUE(first_events->is_closed());
  EXPECT_FALSE(second_events->is_closed());

  bed.shutdown();
  EXPECT_TRUE(second_events->is_closed());
  auto late = bed.run(add_ble(bed.cell, platforms(late_events)));
  EXPECT_FALSE(late.has_value());
  EXPECT_TRUE(late_events->is_closed()) << "the parts of a transport that cannot start go at once";
}

TEST(BleEventSplitter, EachRoleGetsItsEventsInPostingOrderUntilTheHostLetsGo) {
  time::VirtualTime vt;
  namespace tb = transport_ble;
  auto [host, events] = tb::host_event_channel();
  auto [central_tx, central_rx] = runtime::mpsc::unbounded_channel<tb::CentralEvent>();
  auto [peripheral_tx, peripheral_rx] = runtime::mpsc::unbounded_channel<tb::PeripheralEvent>();
  auto splitter =
      vt.spawn("ble_transport_event_splitter", transport_ble::split_host_events(std::move(events), std::move(central_tx),
                                                                 std::move(peripheral_tx)));
  const tb::DeviceId a{{1}};
  const tb::DeviceId b{{2}};
  EXPECT_TRUE(tb::post(host, tb::CentralEvent{tb::PeripheralMtuUpdated{100, a}}));
  EXPECT_TRUE(tb::post(host, tb::PeripheralEvent{tb::CentralMtuUpdated{200, b}}));
  EXPECT_TRUE(tb::post(host, tb::CentralEvent{tb::PeripheralReadyToSend{b}}));
  EXPECT_TRUE(tb::post(host, tb::PeripheralEvent{tb::CentralUnsubscribed{a}}));
  EXPECT_TRUE(tb::post(host, tb::CentralEvent{tb::PeripheralMtuUpdated{300, b}}));
  vt.run_until_idle();
  std::vector<std::size_t> central_kinds, peripheral_kinds;
  for (int i = 0; i < 10; ++i) {
    auto e = central_rx.try_recv();
    if (!e) break;
    central_kinds.push_back(e->index());
  }
  for (int i = 0; i < 10; ++i) {
    auto e = peripheral_rx.try_recv();
    if (!e) break;
    peripheral_kinds.push_back(e->index());
  }
  EXPECT_EQ(central_kinds, (std::vector<std::size_t>{4, 5, 4}));
  EXPECT_EQ(peripheral_kinds, (std::vector<std::size_t>{4, 1}));

  // A role that has gone drops its events; the other goes on.
  { auto gone = std::move(peripheral_rx); }
  EXPECT_TRUE(tb::post(host, tb::PeripheralEvent{tb::CentralReadyToSend{a}}));
  EXPECT_TRUE(tb::post(host, tb::CentralEvent{tb::PeripheralL2capDataAvailable{a}}));
  vt.run_until_idle();
  auto next = central_rx.try_recv();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->index(), 7u);
  EXPECT_FALSE(splitter.is_finished());

  // The host's last sender gone, the splitter ends and so does the central role's stream.
  { auto gone = std::move(host); }
  vt.run_until_idle();
  EXPECT_TRUE(splitter.is_finished());
  auto end = central_rx.try_recv();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error(), runtime::Errc::closed);
}

// No TCP listener runs here, so discovery only waits for one: it opens no socket and sends
// nothing on the machine's network (tests/two_peers runs it on a link of its own).
TEST(TransportSubsystem, MulticastDiscoveryGetsAManagerOfItsOwnAndWaitsForTheListener) {
  TransportBed bed;
  const std::string waiting = "multicast standing by, waiting for proper TCP server listen address";
  auto added = bed.run([](SharedTransportCell cell) -> runtime::Task<TransportResult<>> {
    auto guard = co_await cell->write();
    co_return co_await guard->add_multicast_discovery();
  }(bed.cell));
  ASSERT_TRUE(added.has_value()) << added.error().message();
  EXPECT_EQ(bed.built(), 1u);
  EXPECT_EQ(bed.built_kinds()[0], transports::LegacyTransport::Tcp);
  EXPECT_TRUE(bed.pump_until([&] { return bed.logged(Level::Debug, waiting) == 1; }));
  // Removed, it is gone: a second add waits anew beside nothing.
  bed.subsystem().remove_multicast_discovery();
  auto again = bed.run([](SharedTransportCell cell) -> runtime::Task<TransportResult<>> {
    auto guard = co_await cell->write();
    co_return co_await guard->add_multicast_discovery();
  }(bed.cell));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(bed.pump_until([&] { return bed.logged(Level::Debug, waiting) == 2; }));
  bed.shutdown();
  EXPECT_TRUE(bed.pump_until([&] { return bed.keep_alives_released(); }));
}

// As multicast discovery: without a TCP listener DNS-SD discovery registers and browses nothing.
TEST(TransportSubsystem, DnsSdDiscoveryGetsAManagerOfItsOwnAndOneRunsAtATime) {
  TransportBed bed;
  const std::string stand_in = "DNS-SD system service unavailable on this host; using the internal back-end";
  auto start = [&bed] {
    return bed.run([](SharedTransportCell cell) -> runtime::Task<TransportResult<>> {
      auto guard = co_await cell->write();
      co_return co_await guard->start_mdns_discovery();
    }(bed.cell));
  };
  auto started = start();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(bed.built(), 1u);
  EXPECT_EQ(bed.built_kinds()[0], transports::LegacyTransport::Tcp);
  EXPECT_TRUE(bed.pump_until([&] { return bed.logged(Level::Info, stand_in) == 1; }));
  auto again = start();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(bed.built(), 2u);
  EXPECT_TRUE(bed.pump_until([&] { return bed.logged(Level::Info, stand_in) == 2; }));
  bed.subsystem().stop_mdns_discovery();
  bed.subsystem().stop_mdns_discovery();
  bed.shutdown();
  EXPECT_TRUE(bed.pump_until([&] { return bed.keep_alives_released(); }));
}

TEST(TransportSubsystem, TheDeviceNameIsCutAtACharacterBoundaryAndTheSyncGroupRebuildsTheAppName) {
  TransportBed bed;
  auto& s = bed.subsystem();
  const std::string two_byte = "\xc3\xa9";  // é
  const std::vector<std::pair<std::string, std::string>> names = {
      {"kitchen", "kitchen"},
      {std::string(30, 'a'), std::string(24, 'a')},
      {std::string(23, 'a') + two_byte + "b", std::string(23, 'a')},
      {std::string(22, 'a') + two_byte + "b", std::string(22, 'a') + two_byte},
  };
  // The discovery hint of system:transports_info follows the announce from the start.
  auto info = bed.registry.get<transports::virtual_collection::TransportsInfoService>();
  EXPECT_EQ(info->get_discovery_hint(), s.local_announce().into_discovery_format().display());
  for (const auto& [given, kept] : names) {
    EXPECT_EQ(s.set_device_name(given).device_name, kept) << given;
    EXPECT_EQ(s.local_announce().device_name, kept);
    EXPECT_EQ(info->get_discovery_hint(), s.local_announce().into_discovery_format().display());
  }

  const auto before = s.app_name();
  EXPECT_EQ(before.app_id(), "transport.example");
  EXPECT_EQ(before.sync_group(), 0u);
  s.set_sync_group(0);
  EXPECT_EQ(s.app_name(), before);
  s.set_sync_group(7);
  EXPECT_EQ(s.app_name().sync_group(), 7u);
  EXPECT_EQ(s.app_name().app_id(), "transport.example");
  EXPECT_NE(s.app_name().hash(), before.hash());
}

TEST(TransportSubsystem, SyncActiveReachesTheSyncStateService) {
  TransportBed bed;
  auto state = bed.registry.get<store::sync_scope::SyncStateService>();
  bed.subsystem().set_sync_active(true);
  EXPECT_TRUE(state->sync_active());
  bed.subsystem().set_sync_active(false);
  EXPECT_FALSE(state->sync_active());
}

// A host callback that records its calls and its release.
struct Recorder {
  std::shared_ptr<std::vector<std::string>> log;
  std::string name;
  Recorder(std::shared_ptr<std::vector<std::string>> l, std::string n) : log(std::move(l)), name(std::move(n)) {}
  Recorder(Recorder&& o) noexcept : log(std::move(o.log)), name(std::move(o.name)) {}
  ~Recorder() {
    if (log) log->push_back("release " + name);
  }
  void operator()(std::uint32_t source, std::uint32_t condition) const {
    log->push_back(name + " " + std::to_string(source) + " " + std::to_string(condition));
  }
};

TEST(TransportConditions, ReportsReachTheHandlerInQueueOrderAndReplacedHandlersAreReleasedFirst) {
  TransportBed bed;
  auto log = std::make_shared<std::vector<std::string>>();
  auto sender = bed.subsystem().get_condition_sender();
  auto report = [&](std::uint32_t source, std::uint32_t condition) {
    ASSERT_TRUE(sender.try_send(ConditionMessage{ConditionReport{source, condition}}).has_value());
  };
  auto handler = [&](std::optional<std::string> name) {
    HandlerChange change;
    if (name) change.handler = ConditionHandler(Recorder(log, *name));
    ASSERT_TRUE(sender.try_send(ConditionMessage{std::move(change)}).has_value());
  };
  report(0, 9);  // before any handler: lost, also for a handler registered later
  handler("a");
  report(3, static_cast<std::uint32_t>(transports::TransportCondition::TcpListenFailure));
  handler("b");
  report(2, 4);
  handler(std::nullopt);
  report(0, 1);  // no handler: dropped
  handler("c");
  bed.settle();
  EXPECT_EQ(*log, (std::vector<std::string>{"a 3 5", "release a", "b 2 4", "release b"}));

  // The shutdown stops the monitor, which gives its handler back, and later senders are refused.
  bed.shutdown();
  EXPECT_EQ(log->back(), "release c");
  auto late = bed.subsystem().get_condition_sender();
  EXPECT_FALSE(late.try_send(ConditionMessage{ConditionReport{0, 1}}).has_value());
  EXPECT_FALSE(refusing_condition_sender().try_send(ConditionMessage{ConditionReport{0, 1}}).has_value());
}

// A registered service that looks at the subsystem when the registry shuts it down.
struct ShutdownProbe {
  [[maybe_unused]] static constexpr std::string_view kServiceName = "zelto_peer::subsystems::transport::ShutdownProbe";
  std::function<void()> at_shutdown;
  runtime::Task<shutdown::Residue> shutdown() const {
    at_shutdown();
    co_return shutdown::Residue{};
  }
};

TEST(TransportSubsystem, ShutdownStopsEverythingLetsTheKeepAliveGoAndRefusesLaterStarts) {
  TransportBed bed;
  // The registry comes first: its services stop while the transports they serve still run.
  const TransportSubsystem* subsystem = &bed.subsystem();
  std::optional<bool> listener_at_registry_shutdown;
  ASSERT_TRUE(bed.registry
                  .register_service(ShutdownProbe{[&] {
                    if (!listener_at_registry_shutdown) listener_at_registry_shutdown = subsystem->tcp_server_running();
                  }})
                  .has_value());
  auto server = bed.start_tcp("127.0.0.1:0");
  ASSERT_TRUE(server.has_value());
  auto [tx, rx] = runtime::mpsc::unbounded_channel<transport_tcp::TcpClientRequest>();
  ASSERT_TRUE(add_tcp_client(bed, std::move(rx)).has_value());
  const auto entries = map_ids(bed).size();

  bed.shutdown();
  EXPECT_EQ(listener_at_registry_shutdown, true);
  EXPECT_TRUE(bed.pump_until([&] { return tx.is_closed(); })) << "the client stopped";
  EXPECT_TRUE(bed.pump_until([&] { return !bed.subsystem().tcp_listen_address().has_value(); }));
  EXPECT_FALSE(bed.subsystem().tcp_server_running());
  // Every keep-alive the subsystem and its supervision task held is gone.
  EXPECT_TRUE(bed.pump_until([&] { return bed.keep_alives_released(); }));
  EXPECT_EQ(map_ids(bed).size(), entries) << "the map is the mesh's to clean";

  auto late = bed.start_tcp("127.0.0.1:0");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "Attempted to create transport manager after the Zelto instance was closed");
  // Wanted and down, but the watchdog has gone with the shutdown.
  bed.advance(milliseconds(2000));
  EXPECT_EQ(bed.logged(Level::Info, "restarting the TCP server"), 0u);
  EXPECT_EQ(bed.logged(Level::Warn, "TCP server stopped unexpectedly; watchdog will restart it if needed"), 0u);
}

runtime::Task<TransportResult<>> add_ble(SharedTransportCell cell, transport_ble::HostEventReceiver events,
                                         std::shared_ptr<ble_sim_radio::SimRadio> radio) {
  return add_ble(std::move(cell), BlePlatforms{radio, radio, std::move(events)});
}

// Both roles of each peer on one simulated air: the central of one dials the other's peripheral,
// and the connection is secured and authenticated as any other, at the narrowest and the widest
// MTU and with packets lost.
TEST(TransportSubsystem, TwoPeersConnectOverBluetoothLeWithOneManagerEach) {
  struct Case {
    std::uint32_t mtu;
    double loss;
  };
  for (const Case c : {Case{20, 0}, Case{185, 0.05}, Case{512, 0.02}}) {
    SCOPED_TRACE("mtu " + std::to_string(c.mtu) + ", loss " + std::to_string(c.loss));
    time::VirtualTime vt;
    vt.advance(std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()));
    TransportBed a(&vt, true);
    TransportBed b(&vt, true);
    ble_sim_radio::AirSettings settings;
    settings.loss = c.loss;
    ble_sim_radio::SimAir air(settings, utils::TaskExecutor(vt.handle()));
    std::vector<std::shared_ptr<ble_sim_radio::SimRadio>> radios;
    for (auto* bed : {&a, &b}) {
      transport_ble::DeviceId id;
      id.bytes[15] = static_cast<std::uint8_t>(radios.size() + 1);
      auto [tx, rx] = transport_ble::host_event_channel();
      radios.push_back(air.add_device(id, {.max_mtu = c.mtu}, std::move(tx)));
      auto added = bed->run(add_ble(bed->cell, std::move(rx), radios.back()));
      ASSERT_TRUE(added.has_value()) << added.error().message();
      EXPECT_EQ(bed->built_kinds(), std::vector<transports::LegacyTransport>{transports::LegacyTransport::Bluetooth})
          << "one manager for both roles";
    }
    auto client = b.manager(0);
    auto listener = a.manager(0);
    ASSERT_TRUE(client && listener);
    ASSERT_TRUE(b.pump_until([&] {
      vt.advance(milliseconds(10));
      return connectable_of(b, client->manager->transport_id()) == 1;
    }));
    {
      auto held = client->locked->try_write();
      ASSERT_TRUE(held.has_value());
      auto ids = client->manager->iter_connectable_peers();
      ASSERT_EQ(ids.size(), 1u);
      ASSERT_TRUE(client->manager->connect_to_peer(ids[0]).has_value());
    }
    EXPECT_TRUE(establish(vt, *client, *listener, 120000));
    // The shutdown empties the two cells; the radio stops advertising and scanning.
    a.shutdown();
    EXPECT_TRUE(a.pump_until([&] {
      return radios[0]->advertising_state() == transport_ble::kOffline &&
             radios[0]->scanning_state() == transport_ble::kOffline;
    }));
    b.shutdown();
    radios.clear();
    vt.run_until_idle();
  }
}

// What one end's manager holds once its finished tasks are harvested: its routes and its
// connection records by state, and of an established one which way it goes.
struct Records {
  bool read = false;
  std::size_t routes = 0, connecting = 0, connected = 0, disconnecting = 0;
  transports::ConnectionId connected_id{};
  bool inbound = false;

  // Nothing but the route to the other end.
  bool idle_with_route() const { return read && routes == 1 && connecting + connected + disconnecting == 0; }
  // One established connection and nothing on its way up or down.
  bool settled() const { return read && connected == 1 && connecting + disconnecting == 0; }
  std::string text() const {
    return fmt::format("routes {}, connecting {}, connected {} ({}), disconnecting {}", routes, connecting, connected,
                       inbound ? "inbound" : "outbound", disconnecting);
  }
};

Records records_of(const ManagedConnections& m) {
  Records r;
  auto held = m.locked->try_write();
  if (!held) return r;
  (void)m.manager->drain_presence_events();
  r.read = true;
  using State = mesh_topology::manager::ConnectionSnapshot::State;
  for (const auto& row : m.manager->snapshot_connections()) {
    switch (row.state) {
      case State::Discovered: ++r.routes; break;
      case State::Connecting: ++r.connecting; break;
      case State::Disconnecting: ++r.disconnecting; break;
      case State::Connected:
        ++r.connected;
        r.connected_id = row.connection_id;
        r.inbound = row.side;
        break;
    }
  }
  return r;
}

// The two peers dial each other over Bluetooth LE at the same moment, round after round: two
// links come up, one each way, each secured and authenticated, and each end sees the two in its
// own order. Both ends keep the same one, and their virtual connection stays on it; when that link
// is lost, both ends still hear each other, have the route again and dial again at once.
TEST(TransportSubsystem, PeersDiallingEachOtherAtOnceOverBluetoothLeKeepOneLinkAndDialAgainWhenItIsLost) {
  time::VirtualTime vt;
  vt.advance(std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()));
  // No service opens a channel here: the virtual connection must not be torn down for that.
  auto no_watchdog = [](const configuration::ParameterStore& params) {
    ASSERT_TRUE(params.set("virt_conn_channel_open_watchdog_secs", configuration::Seconds{0}).has_value());
  };
  TransportBed a(&vt, true, no_watchdog);
  TransportBed b(&vt, true, no_watchdog);
  ble_sim_radio::AirSettings settings;
  settings.loss = 0.02;
  ble_sim_radio::SimAir air(settings, utils::TaskExecutor(vt.handle()));
  std::vector<std::shared_ptr<ble_sim_radio::SimRadio>> radios;
  for (auto* bed : {&a, &b}) {
    transport_ble::DeviceId id;
    id.bytes[15] = static_cast<std::uint8_t>(radios.size() + 1);
    auto [tx, rx] = transport_ble::host_event_channel();
    radios.push_back(air.add_device(id, {.max_mtu = 185}, std::move(tx)));
    auto added = bed->run(add_ble(bed->cell, std::move(rx), radios.back()));
    ASSERT_TRUE(added.has_value()) << added.error().message();
  }
  const std::vector<ManagedConnections> ends{*a.manager(0), *b.manager(0)};
  Records ra, rb;
  auto pump = [&](const std::function<bool()>& done, time::Duration limit) {
    time::testing::PumpOptions o;
    o.clock = time::testing::Clock::NextTimer;
    o.limit = limit;
    return time::testing::pump_until(vt, done, o);
  };
  auto both = [&](auto&& holds) {
    return [&, holds] {
      ra = records_of(ends[0]);
      rb = records_of(ends[1]);
      return holds(ra, rb);
    };
  };
  auto one_link = [](const Records& x, const Records& y) {
    return x.settled() && y.settled() && x.inbound != y.inbound;
  };
  // How often an end let one of two links to its peer go.
  auto duplicates_dropped = [&] {
    std::size_t n = 0;
    for (const auto* bed : {&a, &b}) {
      n += bed->logged(Level::Debug, "Duplicate Bluetooth LE connection to a connected peer, terminating new connection");
      n += bed->logged(Level::Debug, "Duplicate Bluetooth LE connection to a connected peer, terminating older connection");
    }
    return n;
  };

  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(pump(both([](const Records& x, const Records& y) { return x.idle_with_route() && y.idle_with_route(); }),
                     std::chrono::seconds(60)))
        << "a: " << ra.text() << "; b: " << rb.text();
    const std::size_t dropped_before = duplicates_dropped();
    // Both dial in the same turn of the runtime.
    for (const auto& end : ends) {
      auto held = end.locked->try_write();
      ASSERT_TRUE(held.has_value());
      const auto ids = end.manager->iter_connectable_peers();
      ASSERT_EQ(ids.size(), 1u);
      ASSERT_TRUE(end.manager->connect_to_peer(ids[0]).has_value());
    }
    ASSERT_TRUE(pump(both(one_link), std::chrono::seconds(120))) << "a: " << ra.text() << "; b: " << rb.text();
    const Records kept_a = ra;
    const Records kept_b = rb;
    // Both links came up: the round met what it is about.
    EXPECT_GT(duplicates_dropped(), dropped_before);
    // It stays: neither end, nor the virtual connection of either, lets go of the link kept.
    EXPECT_FALSE(pump(both([&](const Records& x, const Records& y) {
                        return !(one_link(x, y) && x.connected_id == kept_a.connected_id &&
                                 y.connected_id == kept_b.connected_id);
                      }),
                      std::chrono::seconds(20)))
        << "a: " << ra.text() << "; b: " << rb.text();
    // The link is lost: its peripheral ends it.
    const std::size_t central = kept_a.inbound ? 1 : 0;
    air.peripheral_terminates(radios[1 - central]->id(), radios[central]->id());
  }
  a.shutdown();
  b.shutdown();
  radios.clear();
  vt.run_until_idle();
}

}  // namespace
}  // namespace zelto::peer::subsystems::transport
