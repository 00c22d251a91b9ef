// The peer's control surface for its transports: the C layer's transport state machine decides
// what should run, the peer forwards each decision here under the subsystem's write lock, and the
// subsystem creates the transport with a fresh id and its own connection manager, keeps it in a
// cell (emptying or replacing the cell stops it), publishes the TCP listen address, remembers what
// the TCP and HTTP listeners should be (their ideal states, which the watchdog restores), owns the
// queue of transport conditions and holds the application name and local announce.
//
// The subsystem lives in the peer's `RwLockWithShutdown` cell. Operations that create a connection
// manager are coroutines: the manager map's lock is asynchronous (the mesh holds it across its own
// suspensions), so the caller awaits them with the write guard held. The others return at once.
// Tasks reach the subsystem only through weak references to the cell.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/server/auth_server.h"
#include "peer/cell/rw_lock_with_shutdown.h"
#include "peer/subsystems/transport/ble.h"
#include "peer/subsystems/transport/wifi_aware.h"
#include "peer/subsystems/transport/conditions.h"
#include "peer/subsystems/transport_connections.h"
#include "runtime/channel.h"
#include "runtime/notify.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/coordinated_shutdown.h"
#include "shutdown/residue.h"
#include "shutdown/until_shutdown.h"
#include "transport_ble/central.h"
#include "transport_ble/events.h"
#include "transport_ble/peripheral.h"
#include "transport_tcp/tcp_client.h"
#include "transport_tcp/tcp_server.h"
#include "transport_udp/transport.h"
#include "transport_websocket/client/websocket_client.h"
#include "transport_websocket/server/websocket_server.h"
#include "transports/announce/announce.h"
#include "transports/model/ids.h"
#include "utils/kron.h"

namespace zelto::peer::subsystems::transport {

inline constexpr std::string_view kTransportSubsystemTarget = "zelto_peer::subsystems::transport";
// The refusal of an operation that a build leaves out. This build has every transport, so only
// stand-ins of the subsystem answer it.
inline constexpr std::string_view kNotAvailableMessage = "not available in this build";

// A failure of an operation: a component's own error passed on as its message, or one of the
// subsystem's.
class TransportError {
 public:
  explicit TransportError(std::string message) : message_(std::move(message)) {}
  static TransportError not_available() { return TransportError(std::string(kNotAvailableMessage)); }
  const std::string& message() const noexcept { return message_; }
  friend bool operator==(const TransportError&, const TransportError&) = default;

 private:
  std::string message_;
};

template <class T = void>
using TransportResult = std::expected<T, TransportError>;

// The local authentication server the HTTP listener serves; the peer's auth subsystem holds the
// same slot and the C layer fills it.
using AuthServerHandle = std::shared_ptr<auth::server::AuthServer>;
using AuthServerSlot = std::shared_ptr<runtime::Mutex<std::optional<AuthServerHandle>>>;
AuthServerSlot new_auth_server_slot();

// What the TCP listener should be while the host wants it.
struct TcpServerIdealState {
  // Absent: the listener's default, "[::]:0".
  std::optional<std::string> bind_address;
  // The kind of the manager its connections go to.
  transports::LegacyTransport kind = transports::LegacyTransport::Tcp;

  runtime::Task<shutdown::Residue> shutdown() const { return shutdown::shutdown_fields(bind_address, kind); }
  friend bool operator==(const TcpServerIdealState&, const TcpServerIdealState&) = default;
};

// Certificate and private key of an HTTP listener, as the host configured them. Never logged.
struct HttpTlsMaterial {
  std::vector<std::uint8_t> certificate;
  std::vector<std::uint8_t> private_key;
  friend bool operator==(const HttpTlsMaterial&, const HttpTlsMaterial&) = default;
};

// What the HTTP listener should be while the host wants it.
struct HttpServerIdealState {
  std::optional<std::string> bind_address;
  bool enable_websocket = false;
  bool enable_health_endpoint = false;
  std::optional<HttpTlsMaterial> tls;

  runtime::Task<shutdown::Residue> shutdown() const;
  friend bool operator==(const HttpServerIdealState&, const HttpServerIdealState&) = default;
};

// A running TCP listener: the server (dropping it ends the accept loop) and where it listens.
// `generation` tells one start's record from the next, so that the supervision task of an old
// listener never clears a new one.

struct TcpServerRecord {
  std::uint64_t generation = 0;
  boost::asio::ip::tcp::endpoint listen_address;
  transport_tcp::TcpServer server;
};

using TcpListenAddress = std::optional<boost::asio::ip::tcp::endpoint>;

// The running central role of the Bluetooth LE transport with the task that splits the host's
// events between the two roles.
struct BleCentralRecord {
  utils::KronTaskHandle<void> splitter;
  transport_ble::BleClientTransport central;
};

class TransportSubsystem;
using TransportCell = cell::RwLockWithShutdown<TransportSubsystem>;
using SharedTransportCell = std::shared_ptr<TransportCell>;
using WeakTransportCell = std::weak_ptr<TransportCell>;

// What the watchdog finds under the read lock for one listener.
struct RestartNeed {
  bool needed = false;
  // The previous listener's stop notifier, when there was one; the cell keeps it.
  std::optional<runtime::Notify> previous_stopped;
};

class TransportSubsystem {
 public:
  // Builds the subsystem for a peer: the application name over the identity's app id with sync
  // group 0, the default local announce, an empty connections map (registered in `registry`), the
  // condition queue with its monitor, and the watchdog "transport_watchdog". The registry holds
  // the parameter store, the task executor and the identity source. Called once per peer.
  static SharedTransportCell start(service_registry::ServiceRegistry registry, AuthServerSlot auth_server_slot,
                                   shutdown::KeepAlive keep_alive);

  // Use `start`; public only for the cell, which builds its value in place.
  TransportSubsystem(service_registry::ServiceRegistry registry, AuthServerSlot auth_server_slot,
                     transports::AppName app_name, shutdown::KeepAlive keep_alive, ConditionSender conditions);
  TransportSubsystem(const TransportSubsystem&) = delete;
  TransportSubsystem& operator=(const TransportSubsystem&) = delete;

  // ---------------------------------------------------------------- TCP listener
  // Records the ideal state first (also when a listener runs already, whose address it then
  // returns), then binds, publishes the listen address and starts the supervision task, which
  // holds only a weak reference to `self`.
  runtime::Task<TransportResult<boost::asio::ip::tcp::endpoint>> start_tcp_server(
      SharedTransportCell self, std::optional<std::string> bind_address, transports::LegacyTransport kind);
  // Clears the ideal state and drops the listener; the watchdog leaves it down. The socket closes
  // as the accept loop unwinds: a caller that binds the same port next waits for what is returned.
  transport_tcp::ListenerClosed stop_tcp_server();
  // The watchdog's restart: nothing when the ideal state is absent, else `start_tcp_server` with
  // it (which returns the running listener's address when one runs).
  runtime::Task<TransportResult<>> restart_ideal_tcp_server(SharedTransportCell self);
  // Drops both running listeners and leaves their ideal states, so the watchdog rebuilds them.
  // Touches only the atomic cells and the address watch, so the read lock is enough.
  void invalidate_tcp_listeners() const;
  // The listen address watch: absent while no listener runs; publications wake receivers only
  // when the address changes.
  runtime::watch::Receiver<TcpListenAddress> subscribe_tcp_listen_address() const {
    return tcp_listen_address_.subscribe();
  }
  TcpListenAddress tcp_listen_address() const { return *tcp_listen_address_.borrow(); }

  // ---------------------------------------------------------------- HTTP listener
  // Returns the running server's address when one runs (the ideal state then stays as it was);
  // otherwise records the ideal state, creates a WebSocket manager and the server, and keeps the
  // server and its stop notifier.
  runtime::Task<TransportResult<boost::asio::ip::tcp::endpoint>> start_http_server(
      std::optional<std::string> bind_address, std::optional<HttpTlsMaterial> tls, bool enable_websocket,
      bool enable_health_endpoint, std::optional<AuthServerHandle> auth_server);
  void stop_http_server();
  runtime::Task<TransportResult<>> restart_ideal_http_server(std::optional<AuthServerHandle> auth_server);

  // ---------------------------------------------------------------- other transports
  // The static TCP client: peers named by address arrive through `requests`. Replaces a running
  // one.
  runtime::Task<TransportResult<>> add_tcp_client(runtime::mpsc::Receiver<transport_tcp::TcpClientRequest> requests);
  // The UDP transport. Needs the overlay network service, which registers the transport's
  // interfaces.
  runtime::Task<TransportResult<>> start_udp_transport();
  // Empties the UDP transport cell (the transport and its registration task stop with it) and
  // publishes absence, waking every receiver even when nothing ran. The stopped transport's
  // socket closes once its tasks have ended: the signal of that, when one ran.
  std::optional<runtime::Notify> stop_udp_transport();
  // What discovery advertises of the running UDP transport; absent while none runs.
  runtime::watch::Receiver<std::optional<transport_udp::UdpServerInfo>> subscribe_udp_server_info() const {
    return udp_server_info_.subscribe();
  }
  // Bluetooth LE over the host radio layer's platforms: the task "ble_transport_event_splitter"
  // handing the host's events to the central and the peripheral role, both reporting to one
  // manager of kind Bluetooth (one transport id). Replaces a running one. After shutdown no
  // manager can be made: the platforms are dropped at once, giving their host contexts back.
  runtime::Task<TransportResult<>> add_ble_transport(BlePlatforms platforms);
  bool ble_transport_running() const { return loaded(ble_central_) != nullptr; }
  // The AWDL transport ("awdl_transport"): a manager of its own, listening on awdl0 once it is up
  // and running DNS-SD discovery there. Replaces a running one.
  runtime::Task<TransportResult<>> add_awdl_transport();
  void remove_awdl_transport() { awdl_.remove(); }
  // DNS-SD discovery on the LAN ("discovery_mdns"): registers the TCP listener (and the UDP
  // transport while one runs) and reports the peers it finds to a TCP manager of its own.
  // Replaces a running one.
  runtime::Task<TransportResult<>> start_mdns_discovery();
  void stop_mdns_discovery();
  // Multicast discovery on the LAN ("multicast_transport"): advertises the TCP listener while
  // there is one and reports the peers it hears to a TCP manager of its own. Replaces a running
  // one.
  runtime::Task<TransportResult<>> add_multicast_discovery();
  void remove_multicast_discovery();
  // The WebSocket client transport: servers named by the commands and by
  // `transports_discovered_peers`, reported to a manager of its own, its conditions into the
  // condition queue. Replaces a running one.
  runtime::Task<TransportResult<>> add_websocket_client(transport_websocket::client::CommandSource commands);
  // No Wi-Fi Aware transport exists on this platform: logs, closes the event channel (later
  // events are dropped as they are posted) and drops both platforms, giving their contexts back.
  void add_wifi_aware_transport(WifiAwarePlatforms platforms);

  // ---------------------------------------------------------------- managers
  // A new manager for one transport from the installed builder, entered in the connections map.
  // After shutdown the builder cell's error.
  runtime::Task<TransportResult<ManagedConnections>> create_transport_manager(transports::TransportId id,
                                                                             transports::LegacyTransport kind);
  void set_transport_connection_manager_builder(TransportConnectionManagerBuilder builder);
  const TransportConnectionsService& connections() const noexcept { return connections_; }

  // ---------------------------------------------------------------- announce, sync
  // Cut to at most 24 bytes at a character boundary. Returns the announce now in force.
  const transports::LocalAnnounceData& set_device_name(std::string_view name);
  const transports::LocalAnnounceData& set_sync_group(std::uint32_t group);
  void on_local_announce_updated() const;
  void set_sync_active(bool active) const;
  const transports::AppName& app_name() const noexcept { return app_name_; }
  const transports::LocalAnnounceData& local_announce() const noexcept { return local_announce_; }

  // ---------------------------------------------------------------- conditions
  // A clone of the queue's sender; after shutdown one whose sends are refused.
  ConditionSender get_condition_sender() const;
  // Queues a report for the host's condition callback. The listeners report `Ok` (source
  // `kTcp`, `kHttpServer`, `kUdp`) each time they bind and `TcpListenFailure` when they cannot:
  // the TCP and HTTP listeners once until they bind (the watchdog retries them every second),
  // the UDP transport at each start, as nothing retries it.
  void report_condition(std::uint32_t source, transports::TransportCondition condition) const;
  // Spawns "transport_condition_monitor" over `receiver`, replacing (stopping) a previous one.
  void start_condition_monitors(ConditionReceiver receiver);

  // ---------------------------------------------------------------- watchdog
  RestartNeed tcp_restart_need() const;
  RestartNeed http_restart_need() const;
  const service_registry::ServiceRegistry& registry() const noexcept { return registry_; }
  const AuthServerSlot& auth_server_slot() const noexcept { return auth_server_slot_; }
  const std::optional<TcpServerIdealState>& tcp_ideal_state() const noexcept { return tcp_ideal_; }
  const std::optional<HttpServerIdealState>& http_ideal_state() const noexcept { return http_ideal_; }
  bool tcp_server_running() const { return loaded(tcp_server_) != nullptr; }
  // A server whose serve task ended by itself does not count: the watchdog replaces it.
  bool http_server_running() const {
    auto server = loaded(http_server_);
    return server && !server->has_ended();
  }
  std::optional<boost::asio::ip::tcp::endpoint> http_listen_address() const {
    auto server = loaded(http_server_);
    if (!server) return std::nullopt;
    return server->local_address();
  }
  // The supervision task's step once the listener of `generation` has ended (write lock held):
  // the cell is emptied and absence published, unless a newer listener fills it already.
  void tcp_listener_ended(std::uint64_t generation);

  // Fields one after another in declaration order; every cell is emptied, so what it held stops
  // when its last owner lets go. The connections map stays.
  runtime::Task<shutdown::Residue> shutdown() const;

 private:
  template <class T>
  using Cell = shutdown::UntilShutdown<std::shared_ptr<const T>>;

  template <class T>
  static std::shared_ptr<const T> loaded(const Cell<T>& cell) {
    auto outer = cell.load();
    return outer ? *outer : nullptr;
  }
  // Publishes only a changed address.
  void publish_tcp_listen_address(TcpListenAddress address) const;
  // `TcpListenFailure` for `source` unless `told` says it was reported since the listener last
  // bound or stopped.
  void report_listen_failure(std::uint32_t source, bool& told) const;

  // Declaration order is shutdown order.
  service_registry::ServiceRegistry registry_;
  AuthServerSlot auth_server_slot_;
  transports::AppName app_name_;
  transports::LocalAnnounceData local_announce_;
  // An atomic cell: emptying it under the read lock (an invalidation) is safe.
  mutable Cell<TcpServerRecord> tcp_server_;
  runtime::watch::Sender<TcpListenAddress> tcp_listen_address_;
  std::optional<TcpServerIdealState> tcp_ideal_;
  // Atomic as the TCP cell: an invalidation empties it under the read lock.
  mutable Cell<transport_websocket::server::WebsocketServer> http_server_;
  std::optional<HttpServerIdealState> http_ideal_;
  Cell<transport_udp::UdpTransport> udp_transport_;
  runtime::watch::Sender<std::optional<transport_udp::UdpServerInfo>> udp_server_info_;
  Cell<BleCentralRecord> ble_central_;
  Cell<transport_ble::BleServerTransport> ble_peripheral_;
  Cell<utils::KronTaskHandle<void>> awdl_;
  Cell<utils::KronTaskHandle<void>> mdns_;
  Cell<utils::KronTaskHandle<void>> websocket_client_;
  Cell<utils::KronTaskHandle<void>> tcp_client_;
  Cell<utils::KronTaskHandle<void>> multicast_;
  // The Wi-Fi Aware transport's manager while one runs; the UDP transport follows it.
  runtime::watch::Sender<transport_udp::WeakDiscoveryManager> wifi_aware_manager_{
      runtime::watch::channel<transport_udp::WeakDiscoveryManager>({}).first};
  Cell<TransportConnectionManagerBuilder> manager_builder_;
  Cell<ConditionSender> condition_sender_;
  Cell<utils::KronTaskHandle<void>> condition_monitor_;
  Cell<utils::KronTaskHandle<void>> watchdog_;
  shutdown::UntilShutdown<shutdown::KeepAlive> keep_alive_;
  Cell<runtime::Notify> tcp_stop_notifier_;
  Cell<runtime::Notify> http_stop_notifier_;

  // Shared with the mesh through the registry; not shut down here.
  TransportConnectionsService connections_;
  std::uint64_t tcp_generation_ = 0;
  // A failure to bind was reported, and the listener has not bound or stopped since.
  bool tcp_listen_failure_told_ = false;
  bool http_listen_failure_told_ = false;
};

}  // namespace zelto::peer::subsystems::transport

// Plain bytes: nothing to stop.
template <>
struct zelto::shutdown::IsPlain<zelto::peer::subsystems::transport::HttpTlsMaterial> : std::true_type {};
