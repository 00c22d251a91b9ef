// Tests and benchmarks only: the two Bluetooth LE roles over one simulated air on the virtual
// clock, each device with its own recording manager, and the stream helpers that drive a
// connection's bytes both ways.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ble_sim_radio/air.h"
#include "configuration/persistable_file.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "time/test_pump.h"
#include "time/virtual_time.h"
#include "transport_ble/central.h"
#include "transport_ble/peripheral.h"
#include "transport_ble/test_support.h"
#include "transports/transport/services.h"
#include "utils/task_executor.h"

namespace zelto::ble_sim_radio::testing {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using transport_ble::DeviceId;
using transports::TransportCondition;

// Stands in for the real manager: it stores the peers and connections the roles hand it and writes
// appearances and disappearances to a log that tests can count. The other methods give fixed
// answers and act on nothing, so a test makes its connections through `RolesBed::connect`.
class RecordingManager final : public transports::TransportManager {
 public:
  transports::TransportId transport_id() const override { return transports::TransportId{77}; }
  transports::LegacyTransport legacy_type() const override { return transports::LegacyTransport::Bluetooth; }
  void peer_appeared(transports::BoxedRemotePeer peer) override {
    std::lock_guard lock(mutex);
    // The id is read before the peer is moved into the list on the next line.
    events.push_back("appeared " + std::to_string(peer->id().value));
    peers.push_back(std::move(peer));
  }
  // Leaves no trace, so a peer that is heard again doesn't raise `peer_count`.
  void peer_refreshed(transports::BoxedRemotePeer) override {}
  bool is_peer_discovered(transports::ConnectionId) const override { return false; }
  // Only the log changes. The peer stays in `peers`, so `peer_count` tells how many have appeared,
  // not how many are present.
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
  // Compares whole strings: "appeared 5" doesn't count "disappeared 5".
  std::size_t count(const std::string& event) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
  }

  // Guards the three lists below. The counting methods take it themselves, so a caller must not
  // hold it when calling them.
  std::mutex mutex;
  std::vector<transports::BoxedRemotePeer> peers;
  std::vector<transports::PeerConnection> connections;
  std::vector<std::string> events;
};

// The last byte carries `n`, so stations of one bed need different numbers: `device_id(3)` starts
// with 0xb1 and ends with 0x03.
inline DeviceId device_id(std::uint8_t n) {
  DeviceId id;
  id.bytes[0] = 0xb1;
  id.bytes[15] = n;
  return id;
}

// One device on the air with a role or both, its own manager and its conditions.
struct Station {
  DeviceId id;
  // A second sender on the channel the radio feeds, through which a test can put in host events of
  // its own.
  std::optional<transport_ble::HostEventSender> events;
  std::shared_ptr<SimRadio> radio;
  std::optional<runtime::JoinHandle<void>> splitter;
  std::optional<transport_ble::BleClientTransport> client;
  std::optional<transport_ble::BleServerTransport> server;
  // Borrowed from `manager`, which owns the object; valid as long as that manager lives.
  RecordingManager* recorded = nullptr;
  transport_ble::SharedTransportManager manager;
  // Each condition a role reported, with its source, in order of arrival.
  std::vector<std::pair<std::uint32_t, TransportCondition>> conditions;
};

// With neither flag set, `add` still puts the device on the air but gives it no transport.
struct Roles {
  bool central = false;
  bool peripheral = false;
};

// Runs the air, the roles and the tasks of the tests on one virtual clock, so time passes only
// when a method here pumps it.
class RolesBed {
 public:
  explicit RolesBed(AirSettings settings) {
    utils::TaskExecutor executor(vt.handle());
    // The path names no real file; the store starts from the empty map given here.
    auto file = std::make_shared<configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/dir/overrides.json"), configuration::PersistableFileLayer::Map{}, 2);
    (void)registry.register_service(configuration::ParameterStore::create(executor, {file}, file));
    (void)registry.register_service(executor);
    (void)registry.register_service(utils::TransportIdCounter());
    // Built here and not as a plain member, because it needs the executor made above.
    air.emplace(settings, executor);
  }
  // The roles end, their devices leave the air, and the runtime runs their unwinding.
  ~RolesBed() {
    for (auto& station : stations) {
      station->client.reset();
      station->server.reset();
      station->radio.reset();
    }
    // The stations must still exist during this pass: tasks that are unwinding may report a
    // condition, and the sink writes it into its station.
    vt.run_until_idle();
    stations.clear();
    air.reset();
    vt.run_until_idle();
  }

  // `announce` names the local peer in what it advertises and hands over.
  Station& add(std::uint8_t n, DeviceSettings settings, Roles roles,
               const transports::LocalDiscoveryAnnounce& announce) {
    // Each station has its own allocation, so the returned reference and the one the sink captures
    // stay valid when the vector grows.
    auto& station = *stations.emplace_back(std::make_unique<Station>());
    station.id = device_id(n);
    auto [tx, rx] = transport_ble::host_event_channel();
    // Copies the sender before the original is moved into the radio.
    station.events.emplace(tx);
    station.radio = air->add_device(station.id, settings, std::move(tx));
    auto owned = std::make_unique<RecordingManager>();
    // Taken before ownership passes to the locked manager on the next line.
    station.recorded = owned.get();
    station.manager = std::make_shared<transport_ble::LockedTransportManager>(std::move(owned));
    auto [central_tx, central_rx] = runtime::mpsc::unbounded_channel<transport_ble::CentralEvent>();
    auto [peripheral_tx, peripheral_rx] = runtime::mpsc::unbounded_channel<transport_ble::PeripheralEvent>();
    // Sorts the device's single event stream into one channel for each role. Both channels are
    // made even for a station with one role; the receiver that isn't used ends with this call.
    station.splitter.emplace(
        vt.spawn("ble_transport_event_splitter", transport_ble::split_host_events(std::move(rx), central_tx, peripheral_tx)));
    auto sink = [&station](std::uint32_t source, TransportCondition condition) {
      station.conditions.emplace_back(source, condition);
    };
    if (roles.central) {
      station.client.emplace(transport_ble::create_ble_client_transport(announce, app, station.manager, sink, station.radio,
                                                         std::move(central_rx), registry));
    }
    if (roles.peripheral) {
      station.server.emplace(transport_ble::create_ble_server_transport(announce, app, station.manager, sink, station.radio,
                                                         std::move(peripheral_rx), registry));
    }
    return station;
  }

  // Runs the clock timer to timer until `done` holds, for at most `limit` of virtual time.
  bool run_until(const std::function<bool()>& done, time::Duration limit = 60s) {
    // `limit` counts virtual time, so a wait of 60 seconds passes as fast as the timers can be
    // run.
    time::testing::PumpOptions o;
    o.clock = time::testing::Clock::NextTimer;
    o.limit = limit;
    o.wait = std::chrono::microseconds(0);
    return time::testing::pump_until(vt, done, o);
  }

  template <class T>
  std::optional<T> run(runtime::Task<T> task, time::Duration limit = 60s) {
    // An empty result means that the task didn't finish within `limit` or that joining it failed;
    // an error the task itself returns comes back inside the value.
    auto handle = vt.spawn("bed_run", std::move(task));
    if (!run_until([&] { return handle.is_finished(); }, limit)) return std::nullopt;
    // Reached only once the task has finished, so the join has nothing to wait for.
    auto joined = handle.blocking_join();
    if (!joined) return std::nullopt;
    return std::move(*joined);
  }

  // The central's first reported peer, connected; nothing when no peripheral was reported or the
  // connect never ended.
  std::optional<std::expected<transports::PeerConnection, transports::ConnectError>> connect(Station& central) {
    // This wait and the connect below each have their own 60 seconds, so the whole call can take
    // up to 120 seconds of virtual time.
    if (!run_until([&] { return central.recorded->peer_count() > 0; })) return std::nullopt;
    // Refers to the peer inside its box, so it holds even if `peers` grows while the connect runs.
    auto& peer = *central.recorded->peers.front();
    return run(peer.connect());
  }

  const configuration::ParameterStore& params() { return *registry.get<configuration::ParameterStore>(); }

  // Declared first and so destroyed last, after the members whose tasks and timers run on it.
  time::VirtualTime vt;
  service_registry::ServiceRegistry registry;
  transports::AppName app{"ble-roles-test", 0};
  std::optional<SimAir> air;
  std::vector<std::unique_ptr<Station>> stations;
};

inline transports::LocalDiscoveryAnnounce announce_of(const std::string& name) {
  transports::LocalAnnounceData data;
  data.device_name = name;
  return data.into_discovery_format();
}

// Throws `std::bad_variant_access` if the link isn't a raw stream. The reference borrows from
// `connection`, which has to outlive it.
inline transports::AsyncIO& stream_of(transports::PeerConnection& connection) {
  return *std::get<transports::RawStreamLink>(connection.link).stream;
}

// `bytes` is taken by value so that the coroutine's frame keeps it across suspensions, while `io`
// is only referred to and must outlive the task.
inline runtime::Task<bool> write_all(transports::AsyncIO& io, Bytes bytes) {
  std::size_t done = 0;
  // The cap turns a stream that keeps accepting 0 bytes into a `false` result instead of an
  // endless loop. With 100 bytes and writes of 60 and 40, `done` goes 60, 100 and the loop ends.
  // Empty input succeeds without a write.
  for (int i = 0; i < 100000 && done < bytes.size(); ++i) {
    auto op = io.write(std::span<const std::uint8_t>(bytes).subspan(done));
    auto n = co_await std::move(op);
    if (!n) co_return false;
    done += *n;
  }
  co_return done == bytes.size();
}

// Returns fewer than `len` bytes when the stream ends or fails first, so the caller checks the
// size. For `len` 10, a read of 4 followed by one of 0 gives 4 bytes.
inline runtime::Task<Bytes> read_exactly(transports::AsyncIO& io, std::size_t len) {
  Bytes out(len);
  std::size_t done = 0;
  for (int i = 0; i < 100000 && done < len; ++i) {
    auto op = io.read(std::span<std::uint8_t>(out).subspan(done));
    auto n = co_await std::move(op);
    if (!n || *n == 0) break;
    done += *n;
  }
  // Cuts off the zeros that were not overwritten.
  out.resize(done);
  co_return out;
}

// One read of at most 64 bytes whose content is thrown away. It returns the count or the error as
// it came, which `read_exactly` hides.
inline runtime::Task<std::expected<std::size_t, std::error_code>> read_some(transports::AsyncIO& io) {
  Bytes buffer(64);
  auto op = io.read(buffer);
  co_return co_await std::move(op);
}

}  // namespace zelto::ble_sim_radio::testing
