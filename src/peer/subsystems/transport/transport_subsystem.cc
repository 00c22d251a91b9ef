/*
 * Runs the peer's network listeners, client transports and discovery tasks, and holds what is
 * running in cells that can be emptied or refilled at run time. A start draws a new transport id,
 * has the installed builder make a connection manager that is entered in a shared map, creates the
 * transport over that manager and stores it last. The TCP listen address and the UDP server info
 * go out on watches that discovery tasks subscribe to, so a listener may come and go while
 * discovery runs. Conditions from the transports pass through one queue to a monitor task. For TCP
 * and HTTP the wanted settings outlive the listener, and the restart methods rebuild it from them.
 * The manager builder must be installed before the first transport starts.
 */
#include "peer/subsystems/transport/transport_subsystem.h"

#include "peer/network/service/network_service.h"

#include <utility>

#include "auth/identity_source.h"
#include "configuration/service_names.h"
#include "discovery_mdns/entry.h"
#include "discovery_multicast/discovery.h"
#include "transport_awdl/transport.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "peer/subsystems/transport/watchdog.h"
#include "shutdown/runtime.h"
#include "store/sync_scope.h"
#include "transport_tcp/services.h"
#include "transport_tcp/stream.h"
#include "transports/model/condition_reports.h"
#include "transports/virtual_collection/transports_info.h"
#include "utils/task_executor.h"

namespace zelto::peer::subsystems::transport {

namespace {

using boost::asio::ip::tcp;
using transport_tcp::endpoint_text;

// Counted in bytes, not characters. A name of 30 ASCII letters keeps its first 24; a name whose
// 24th byte begins a three-byte character keeps 23, because the cut falls on a character boundary.
constexpr std::size_t kDeviceNameLimit = 24;

// A cell that holds nothing yet but can still be filled by a later `store`. It is built around a
// null pointer and emptied at once; `loaded` answers null for an empty cell and for a null pointer
// alike, so readers need a single check.
template <class T>
shutdown::UntilShutdown<std::shared_ptr<const T>> empty_cell() {
  shutdown::UntilShutdown<std::shared_ptr<const T>> cell(nullptr);
  cell.remove();
  return cell;
}

// The reference points into the registered service, so it holds only as long as the registry keeps
// the executor. Callers here spawn through it in the same expression and do not store it.
const utils::TaskExecutor& executor_of(const service_registry::ServiceRegistry& registry) {
  return *registry.get<utils::TaskExecutor>();
}

}  // namespace

// The slot has two layers: the mutex is shared by every holder of the pointer, and the optional
// inside stays absent until an authentication server is put there.
AuthServerSlot new_auth_server_slot() {
  return std::make_shared<runtime::Mutex<std::optional<AuthServerHandle>>>(std::nullopt);
}

// Hands over all four fields. `tls` can be in the list because the header marks its type as plain
// for the shutdown machinery; a new field needs either a shutdown of its own or such a mark.
runtime::Task<shutdown::Residue> HttpServerIdealState::shutdown() const {
  return shutdown::shutdown_fields(bind_address, enable_websocket, enable_health_endpoint, tls);
}

// Only fills fields and starts no task. The watchdog needs the shared pointer to the finished
// cell, which does not exist while the value is being built in place, so `start` does the spawning
// afterwards.
TransportSubsystem::TransportSubsystem(service_registry::ServiceRegistry registry, AuthServerSlot auth_server_slot,
                                       transports::AppName app_name, shutdown::KeepAlive keep_alive,
                                       ConditionSender conditions)
    : registry_(std::move(registry)),
      auth_server_slot_(std::move(auth_server_slot)),
      app_name_(std::move(app_name)),
      tcp_server_(empty_cell<TcpServerRecord>()),
      // The first receiver goes at once; discovery tasks subscribe their own.
      tcp_listen_address_(runtime::watch::channel<TcpListenAddress>(std::nullopt).first),
      http_server_(empty_cell<transport_websocket::server::WebsocketServer>()),
      udp_transport_(empty_cell<transport_udp::UdpTransport>()),
      udp_server_info_(runtime::watch::channel<std::optional<transport_udp::UdpServerInfo>>(std::nullopt).first),
      ble_central_(empty_cell<BleCentralRecord>()),
      ble_peripheral_(empty_cell<transport_ble::BleServerTransport>()),
      awdl_(empty_cell<utils::KronTaskHandle<void>>()),
      mdns_(empty_cell<utils::KronTaskHandle<void>>()),
      websocket_client_(empty_cell<utils::KronTaskHandle<void>>()),
      tcp_client_(empty_cell<utils::KronTaskHandle<void>>()),
      multicast_(empty_cell<utils::KronTaskHandle<void>>()),
      manager_builder_(empty_cell<TransportConnectionManagerBuilder>()),
      condition_sender_(std::make_shared<const ConditionSender>(std::move(conditions))),
      condition_monitor_(empty_cell<utils::KronTaskHandle<void>>()),
      watchdog_(empty_cell<utils::KronTaskHandle<void>>()),
      keep_alive_(std::move(keep_alive)),
      tcp_stop_notifier_(empty_cell<runtime::Notify>()),
      http_stop_notifier_(empty_cell<runtime::Notify>()) {}

// Order matters here: the cell is built, its write guard taken, the connections map registered,
// the condition monitor started, and the watchdog spawned last, when everything it may look at is
// in place.
SharedTransportCell TransportSubsystem::start(service_registry::ServiceRegistry registry,
                                              AuthServerSlot auth_server_slot, shutdown::KeepAlive keep_alive) {
  auto identity = registry.get<auth::identity_source::IdentitySource>();
  transports::AppName app_name((*identity)->app_id(), 0);
  // The sender goes into the subsystem and the receiver is held back for the monitor. A condition
  // reported before the monitor runs waits in the queue.
  auto [conditions_tx, conditions_rx] = condition_channel();
  // A counter registered before stays, and ids go on from it.
  (void)registry.register_service(utils::TransportIdCounter());

  auto cell = TransportCell::make(registry, std::move(auth_server_slot), std::move(app_name), std::move(keep_alive),
                                  std::move(conditions_tx));
  // The guard lives until `start` returns. A task spawned below that asks for the cell's lock
  // therefore waits until the watchdog's own handle has been stored and the subsystem is complete.
  // Nobody else knows the cell yet, so failing to get the guard can only be a programming error.
  auto guard = cell->try_write();
  if (!guard) zelto::panic("a new transport subsystem cell to be free");
  auto& subsystem = **guard;
  // The map is registered so that others reach the same connections through the registry.
  // Registration is refused when one is there already, so a second `start` over the same registry
  // panics here.
  if (!registry.register_service(subsystem.connections_)) {
    zelto::panic("TransportConnectionsService should not have been registered");
  }
  // Publishes the first discovery hint from the default announce, so that the info service exists
  // before any transport or device name does.
  subsystem.on_local_announce_updated();
  subsystem.start_condition_monitors(std::move(conditions_rx));
  // The connection managers' reports (a refused certificate) join the same queue.
  registry.get_or_register_with<transports::ConditionReports>([] { return transports::ConditionReports(); })
      ->set_sink([sender = subsystem.get_condition_sender()](std::uint32_t source, transports::TransportCondition c) {
        (void)sender.try_send(ConditionMessage{ConditionReport{source, static_cast<std::uint32_t>(c)}});
      });
  const std::string peer_id = types::FullPeerId{(*identity)->peer_id()}.to_string();
  auto watchdog = executor_of(registry).spawn_scoped(
      utils::TaskSpan::named("transport_watchdog", logging::Level::Info, logging::field("peer.id", peer_id)),
      run_transport_watchdog(cell));
  // The handle is scoped to its task, so it has to be kept: dropping it at the end of this
  // function would end the watchdog.
  subsystem.watchdog_.store(std::make_shared<const utils::KronTaskHandle<void>>(std::move(watchdog)));
  return cell;
}

// ------------------------------------------------------------------ managers

runtime::Task<TransportResult<ManagedConnections>> TransportSubsystem::create_transport_manager(
    transports::TransportId id, transports::LegacyTransport kind) {
  // The map's lock is taken before the builder is looked up and held until the entry is made, so
  // nobody who takes the lock sees a manager that was built but not entered. Waiting for it is the
  // only suspension in this method.
  auto map = co_await connections_.map().write();
  auto builder = manager_builder_.try_borrow_to("create transport manager");
  // Two different absences are told apart. A cell that refuses the borrow is an ordinary error
  // that the caller passes on; a null builder in a cell that grants it means the peer was put
  // together in the wrong order, and that panics.
  if (!builder) co_return std::unexpected(TransportError(builder.error().message()));
  const std::shared_ptr<const TransportConnectionManagerBuilder>& build = **builder;
  // The mesh installs its builder while the peer is built, before any transport can start.
  if (!build) zelto::panic("a transport connection manager builder to be set before any transport starts");
  // The announce is handed over as it stands at this moment. The entry below is made by
  // assignment, so an id used twice would silently replace the earlier entry; callers draw a fresh
  // id for each call.
  ManagedConnections managed = (*build)(id, kind, local_announce_);
  (*map)[id] = WeakManagedConnections{managed.locked, managed.manager};
  co_return managed;
}

// The builder is read again for each manager, so a new one affects only managers made afterwards;
// those already handed out stay as they are.
void TransportSubsystem::set_transport_connection_manager_builder(TransportConnectionManagerBuilder builder) {
  manager_builder_.store(std::make_shared<const TransportConnectionManagerBuilder>(std::move(builder)));
}

// ------------------------------------------------------------------ TCP listener

void TransportSubsystem::publish_tcp_listen_address(TcpListenAddress address) const {
  // The borrow is a temporary that ends with the condition, so it is released before the new value
  // is sent. Equal addresses return here: stopping a listener that is already gone publishes
  // absence over absence and wakes nobody.
  if (*tcp_listen_address_.borrow() == address) return;
  tcp_listen_address_.send_replace(std::move(address));
}

runtime::Task<TransportResult<tcp::endpoint>> TransportSubsystem::start_tcp_server(
    SharedTransportCell self, std::optional<std::string> bind_address, transports::LegacyTransport kind) {
  // First, also while a listener runs: the next restart uses what was asked last.
  tcp_ideal_ = TcpServerIdealState{bind_address, kind};
  // With a listener on port 3000 and a call asking for port 4000, the caller gets the endpoint on
  // 3000 back. Port 4000 is already noted in `tcp_ideal_` and is bound at the next restart.
  if (auto running = loaded(tcp_server_)) {
    ZLOG_DEBUG(kTransportSubsystemTarget, "tcp_server already running at " + endpoint_text(running->listen_address));
    co_return running->listen_address;
  }
  ZLOG_DEBUG(kTransportSubsystemTarget, "starting TCP server");
  transports::TransportId id{transport_tcp::next_transport_id(registry_)};
  auto managed = co_await create_transport_manager(id, kind);
  if (!managed) co_return std::unexpected(std::move(managed.error()));
  // A view into `bind_address`, which lives in the coroutine frame until the end. This is why the
  // ideal state above takes a copy of the string: moving it out would leave the view on an emptied
  // one.
  std::optional<std::string_view> address;
  if (bind_address) address = *bind_address;
  auto server = transport_tcp::TcpServer::create(address, true, managed->locked, registry_);
  // A failed bind leaves `tcp_ideal_` set, so `tcp_restart_need` keeps asking for a restart. The
  // cell and the published address are left as they were.
  if (!server) {
    report_listen_failure(transports::condition_source::kTcp, tcp_listen_failure_told_);
    co_return std::unexpected(TransportError(server.error().message()));
  }
  // Cleared on success so that the next failure, after this listener has gone, is reported afresh.
  tcp_listen_failure_told_ = false;
  report_condition(transports::condition_source::kTcp, transports::TransportCondition::Ok);

  const tcp::endpoint listen_address = server->local_address();
  // Taken out before the server is moved into a const record. The supervision task waits on this
  // alone and does not hold the server, so emptying the cell can still end the accept loop.
  auto finished = std::move(server->finished());
  // Counts the listeners that were bound, from 1. The number goes both into the record and to the
  // supervision task, so that `tcp_listener_ended` can compare the two.
  const std::uint64_t generation = ++tcp_generation_;
  tcp_server_.store(std::make_shared<const TcpServerRecord>(TcpServerRecord{generation, listen_address, std::move(*server)}));
  // Published after the record is stored, so a receiver woken by the address finds the listener
  // already in its cell.
  publish_tcp_listen_address(listen_address);
  ZLOG_INFO(kTransportSubsystemTarget, "TCP server listening", logging::field("listen_addr", endpoint_text(listen_address)));

  // One copy goes into the cell, where `tcp_restart_need` picks it up for whoever restarts, and
  // the other goes to the supervision task of this listener. Each start stores a new one, so a
  // restart waits for the latest listener and not for an older one.
  runtime::Notify stopped;
  tcp_stop_notifier_.store(std::make_shared<const runtime::Notify>(stopped));
  auto keep_alive = keep_alive_.load();
  if (!keep_alive) {
    // The record and its address stay until the shutdown that is under way empties them.
    ZLOG_WARN(kTransportSubsystemTarget, "attempting to start a tcp server after shutdown");
    co_return std::unexpected(TransportError("attempting to start a tcp server after shutdown"));
  }
  // Detached: it must see the listener's end even when nobody holds its handle.
  (void)executor_of(registry_).spawn_unscoped(
      utils::TaskSpan::named("transport_tcp_server"),
      supervise_tcp_server(std::move(finished), WeakTransportCell(self), std::move(stopped), *keep_alive, generation));
  co_return listen_address;
}

transport_tcp::ListenerClosed TransportSubsystem::stop_tcp_server() {
  tcp_ideal_.reset();
  tcp_listen_failure_told_ = false;
  ZLOG_DEBUG(kTransportSubsystemTarget, "stopping TCP server");
  transport_tcp::ListenerClosed closed;
  // The close signal must be fetched while the record is still reachable. `running` ends with this
  // statement, so it does not keep the server alive past the `remove` below. With no listener,
  // `closed` stays as default-built.
  if (auto running = loaded(tcp_server_)) closed = running->server.closed();
  tcp_server_.remove();
  publish_tcp_listen_address(std::nullopt);
  return closed;
}

// Three cases. If listener 1 ended by itself, the record still says 1 and is removed. If it was
// stopped or invalidated, the cell is empty and only absence is published, which changes nothing
// when already absent. If listener 2 has taken over, the call for 1 returns before touching the
// cell or the address.
void TransportSubsystem::tcp_listener_ended(std::uint64_t generation) {
  auto record = loaded(tcp_server_);
  // A restart after a timed-out wait may hold the cell already: that listener is not this one's.
  if (record && record->generation != generation) return;
  if (record) {
    ZLOG_WARN(kTransportSubsystemTarget, "TCP server stopped unexpectedly; watchdog will restart it if needed");
    tcp_server_.remove();
  }
  publish_tcp_listen_address(std::nullopt);
}

runtime::Task<TransportResult<>> TransportSubsystem::restart_ideal_tcp_server(SharedTransportCell self) {
  // The need for a restart is found under the read lock, and the host may stop the listener before
  // the write lock is taken. The ideal state is therefore checked again, and its absence counts as
  // success.
  if (!tcp_ideal_) {
    ZLOG_INFO(kTransportSubsystemTarget, "TCP server stopped");
    co_return TransportResult<>{};
  }
  // Copied, not moved, so that the ideal state stays whole for the next attempt if this one fails.
  auto bind_address = tcp_ideal_->bind_address;
  const auto kind = tcp_ideal_->kind;
  ZLOG_INFO(kTransportSubsystemTarget, "restarting the TCP server");
  auto started = co_await start_tcp_server(std::move(self), std::move(bind_address), kind);
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return TransportResult<>{};
}

// Works on both listeners even if only one is wanted: afterwards `tcp_restart_need` and
// `http_restart_need` ask for a rebuild only where an ideal state is set. Absence is published at
// once so that discovery does not go on offering a closed port.
void TransportSubsystem::invalidate_tcp_listeners() const {
  ZLOG_DEBUG(kTransportSubsystemTarget, "invalidating TCP and HTTP servers");
  tcp_server_.remove();
  http_server_.remove();
  publish_tcp_listen_address(std::nullopt);
}

RestartNeed TransportSubsystem::tcp_restart_need() const {
  RestartNeed need;
  // Wanted and running gives false, wanted and gone gives true, and not wanted gives false
  // whatever the cell holds. The notifier is looked up only for a restart; it stays absent if no
  // listener has ever been bound, and then there is nothing to wait for.
  need.needed = tcp_ideal_.has_value() && !tcp_server_running();
  if (need.needed) {
    if (auto notifier = loaded(tcp_stop_notifier_)) need.previous_stopped = *notifier;
  }
  return need;
}

// ------------------------------------------------------------------ HTTP listener

runtime::Task<TransportResult<tcp::endpoint>> TransportSubsystem::start_http_server(
    std::optional<std::string> bind_address, std::optional<HttpTlsMaterial> tls, bool enable_websocket,
    bool enable_health_endpoint, std::optional<AuthServerHandle> auth_server) {
  // Asks more than whether the cell is filled: a server whose serve task has ended is still in the
  // cell but does not count, so the code goes on and replaces it.
  if (http_server_running()) {
    auto running = loaded(http_server_);
    ZLOG_DEBUG(kTransportSubsystemTarget, "websocket_server already running at " + endpoint_text(running->local_address()));
    co_return running->local_address();
  }
  // Set before the steps that can fail, so that a server that could not bind is tried again with
  // the same settings. The address and the TLS material are copied because both are used again
  // below.
  http_ideal_ = HttpServerIdealState{bind_address, enable_websocket, enable_health_endpoint, tls};
  ZLOG_DEBUG(kTransportSubsystemTarget, "start_http_server");
  transports::TransportId id{transport_tcp::next_transport_id(registry_)};
  auto managed = co_await create_transport_manager(id, transports::LegacyTransport::Websocket);
  if (!managed) co_return std::unexpected(std::move(managed.error()));
  std::optional<transport_websocket::http::TlsSource> source;
  if (tls) source = transport_websocket::http::TlsPem{tls->certificate, tls->private_key};
  // Stays null when the caller gave no authentication server. The handle is moved into a pointer
  // to const, so the listener shares the server but cannot change it through this pointer.
  std::shared_ptr<const auth::server::AuthServer> auth;
  if (auth_server) auth = std::move(*auth_server);
  auto server = transport_websocket::server::WebsocketServer::create(
      local_announce_, std::move(bind_address), enable_websocket, enable_health_endpoint, std::move(source),
      managed->locked, std::move(auth), registry_);
  if (!server) {
    report_listen_failure(transports::condition_source::kHttpServer, http_listen_failure_told_);
    co_return std::unexpected(TransportError(server.error().message()));
  }
  http_listen_failure_told_ = false;
  report_condition(transports::condition_source::kHttpServer, transports::TransportCondition::Ok);
  const tcp::endpoint listen_address = server->local_address();
  // Told when this server is gone, whether it ended by itself or was dropped (stopped or
  // invalidated), so that a restart waits only for its socket to close.
  http_stop_notifier_.store(std::make_shared<const runtime::Notify>(server->closed_notifier()));
  // Also pushes out an ended server that was still in the cell. The address and the notifier were
  // read above because the move leaves nothing usable in `server`.
  http_server_.store(std::make_shared<const transport_websocket::server::WebsocketServer>(std::move(*server)));
  co_return listen_address;
}

// Returns nothing to wait for, unlike `stop_tcp_server`. The stop notifier stays in its cell, but
// `http_restart_need` hands it out only while an ideal state is set.
void TransportSubsystem::stop_http_server() {
  http_ideal_.reset();
  http_listen_failure_told_ = false;
  ZLOG_DEBUG(kTransportSubsystemTarget, "stopping HTTP server");
  http_server_.remove();
}

// The authentication server is not part of the ideal state, so the caller passes the current one
// at each restart and a server set in the meantime is picked up.
runtime::Task<TransportResult<>> TransportSubsystem::restart_ideal_http_server(
    std::optional<AuthServerHandle> auth_server) {
  if (!http_ideal_) {
    ZLOG_INFO(kTransportSubsystemTarget, "HTTP server stopped");
    co_return TransportResult<>{};
  }
  // A full copy, since `start_http_server` writes `http_ideal_` anew from these very values while
  // its arguments are moved out of the copy.
  auto ideal = *http_ideal_;
  ZLOG_INFO(kTransportSubsystemTarget, "restarting the HTTP server");
  auto started = co_await start_http_server(std::move(ideal.bind_address), std::move(ideal.tls),
                                            ideal.enable_websocket, ideal.enable_health_endpoint,
                                            std::move(auth_server));
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return TransportResult<>{};
}

RestartNeed TransportSubsystem::http_restart_need() const {
  RestartNeed need;
  // True also when the cell still holds a server that has ended by itself, which
  // `http_server_running` does not count. A server that fails on its own is thus treated like one
  // that was invalidated.
  need.needed = http_ideal_.has_value() && !http_server_running();
  if (need.needed) {
    if (auto notifier = loaded(http_stop_notifier_)) need.previous_stopped = *notifier;
  }
  return need;
}

// ------------------------------------------------------------------ other transports

runtime::Task<TransportResult<>> TransportSubsystem::add_tcp_client(
    runtime::mpsc::Receiver<transport_tcp::TcpClientRequest> requests) {
  transports::TransportId id{transport_tcp::next_transport_id(registry_)};
  auto managed = co_await create_transport_manager(id, transports::LegacyTransport::Tcp);
  if (!managed) co_return std::unexpected(std::move(managed.error()));
  auto client = transport_tcp::create_tcp_client_transport(managed->locked, std::move(requests), registry_);
  // Stored only once everything has succeeded: if no manager could be made, a client that was
  // already running stays in place. The other transports that are started through a manager follow
  // the same order.
  tcp_client_.store(std::make_shared<const utils::KronTaskHandle<void>>(std::move(client)));
  co_return TransportResult<>{};
}

runtime::Task<TransportResult<>> TransportSubsystem::start_udp_transport() {
  // Asked first: without the service nothing would take the interfaces, so no socket is bound.
  auto network = registry_.try_get<network::service::RegisteredNetworkService>();
  if (!network) {
    co_return std::unexpected(TransportError("NetworkService not available, cannot register UDP transport interface"));
  }
  // The transport works over three managers, each with its own id: LAN, Wi-Fi Aware and AWDL. A
  // Wi-Fi Aware manager that is still alive is reused, so a start makes two new managers in that
  // case and three otherwise.
  auto lan = co_await create_transport_manager(transports::TransportId{transport_tcp::next_transport_id(registry_)},
                                               transports::LegacyTransport::Udp);
  if (!lan) co_return std::unexpected(std::move(lan.error()));
  // Locking gives a strong reference or null when that manager is gone or was never set. The
  // receiver subscribed below goes along with it, so the transport has a manager to begin with and
  // can follow later changes.
  transport_udp::SharedDiscoveryManager wifi_aware = wifi_aware_manager_.borrow()->lock();
  if (!wifi_aware) {
    auto made = co_await create_transport_manager(transports::TransportId{transport_tcp::next_transport_id(registry_)},
                                                  transports::LegacyTransport::WifiAware);
    if (!made) co_return std::unexpected(std::move(made.error()));
    wifi_aware = made->locked;
  }
  auto wifi_aware_current = wifi_aware_manager_.subscribe();
  auto awdl = co_await create_transport_manager(transports::TransportId{transport_tcp::next_transport_id(registry_)},
                                                transports::LegacyTransport::Awdl);
  if (!awdl) co_return std::unexpected(std::move(awdl.error()));
  auto transport = transport_udp::create_udp_transport(
      local_announce_.network_id.id,
      transport_udp::UdpTransportManagers{lan->locked, std::move(wifi_aware), std::move(wifi_aware_current), awdl->locked},
      registry_);
  if (!transport) {
    // Not retried: every start is one attempt, and each failed one is told.
    report_condition(transports::condition_source::kUdp, transports::TransportCondition::TcpListenFailure);
    co_return std::unexpected(TransportError(transport.error().message()));
  }
  report_condition(transports::condition_source::kUdp, transports::TransportCondition::Ok);
  auto events = transport->take_interface_events();
  if (!events) co_return std::unexpected(TransportError("Failed to get interface receiver from UDP transport"));
  auto executor = registry_.get<utils::TaskExecutor>();
  // The lambda captures nothing and takes the service and the receiver as parameters. A coroutine
  // keeps its parameters in its own frame, whereas captures would die with the temporary lambda
  // while the task still runs. The handle is given to the transport itself, so the task goes with
  // it.
  transport->set_register_interface_task(executor->spawn_scoped(
      utils::TaskSpan::named("udp_interface_registration"),
      [](std::shared_ptr<network::service::NetworkService> service,
         runtime::mpsc::Receiver<transport_udp::UdpTransportInterfaceEvent> rx) -> runtime::Task<void> {
        co_await service->run_interface_registration(std::move(rx));
      }(network->service, std::move(*events))));
  // Read before the transport is moved into the cell, and published after the cell is filled, so a
  // receiver that sees the info can count on the transport being stored.
  auto info = transport->server_info();
  udp_transport_.store(std::make_shared<const transport_udp::UdpTransport>(std::move(*transport)));
  ZLOG_DEBUG(kTransportSubsystemTarget, "UDP transport started on", logging::field("udp_server_info", info.debug()));
  udp_server_info_.send_replace(std::move(info));
  co_return TransportResult<>{};
}

std::optional<runtime::Notify> TransportSubsystem::stop_udp_transport() {
  std::optional<runtime::Notify> closed;
  // The signal is taken out first because the cell gives no access to the transport after
  // `remove`. It stays absent when no transport was running, which tells the caller that there is
  // no socket to wait for.
  if (auto running = loaded(udp_transport_)) closed = running->socket_closed();
  udp_transport_.remove();
  udp_server_info_.send_replace(std::nullopt);
  return closed;
}
runtime::Task<TransportResult<>> TransportSubsystem::add_ble_transport(BlePlatforms platforms) {
  transports::TransportId id{transport_tcp::next_transport_id(registry_)};
  auto managed = co_await create_transport_manager(id, transports::LegacyTransport::Bluetooth);
  if (!managed) co_return std::unexpected(std::move(managed.error()));
  // One queue for each role: the splitter gets both sending ends and the central and the
  // peripheral get one receiving end each. The splitter may run before the roles exist, as its
  // events wait in the queues.
  auto central_queue = runtime::mpsc::unbounded_channel<transport_ble::CentralEvent>();
  auto peripheral_queue = runtime::mpsc::unbounded_channel<transport_ble::PeripheralEvent>();
  auto splitter = executor_of(registry_).spawn_scoped(
      utils::TaskSpan::named("ble_transport_event_splitter"),
      transport_ble::split_host_events(std::move(platforms.events), std::move(central_queue.first),
                                       std::move(peripheral_queue.first)));
  // The queue is unbounded: a report never waits, and one sent after shutdown is dropped.
  auto conditions = [sender = get_condition_sender()](std::uint32_t source, transports::TransportCondition condition) {
    (void)sender.try_send(ConditionMessage{ConditionReport{source, static_cast<std::uint32_t>(condition)}});
  };
  auto client = transport_ble::create_ble_client_transport(local_announce_.into_discovery_format(), app_name_,
                                                           managed->locked, conditions, std::move(platforms.client),
                                                           std::move(central_queue.second), registry_);
  // The splitter is kept with the central role, but it feeds the peripheral too. Emptying
  // `ble_central_` alone would therefore also cut the peripheral off from host events.
  ble_central_.store(std::make_shared<const BleCentralRecord>(BleCentralRecord{std::move(splitter), std::move(client)}));
  auto server = transport_ble::create_ble_server_transport(local_announce_.into_discovery_format(), app_name_,
                                                           managed->locked, conditions, std::move(platforms.server),
                                                           std::move(peripheral_queue.second), registry_);
  ble_peripheral_.store(std::make_shared<const transport_ble::BleServerTransport>(std::move(server)));
  co_return TransportResult<>{};
}
runtime::Task<TransportResult<>> TransportSubsystem::add_awdl_transport() {
  transports::TransportId id{transport_tcp::next_transport_id(registry_)};
  auto managed = co_await create_transport_manager(id, transports::LegacyTransport::Awdl);
  if (!managed) co_return std::unexpected(std::move(managed.error()));
  transport_awdl::AwdlTransportInputs inputs;
  inputs.announce = local_announce_.into_discovery_format();
  inputs.app_name = app_name_;
  inputs.manager = managed->locked;
  // The queue is unbounded: a report never waits, and one sent after shutdown is dropped.
  inputs.conditions = [sender = get_condition_sender()](discovery_mdns::ConditionEvent e) {
    (void)sender.try_send(ConditionMessage{ConditionReport{e.source, static_cast<std::uint32_t>(e.condition)}});
  };
  // A subscription and not a snapshot, so the task also learns of a UDP transport that starts or
  // stops after it.
  inputs.udp_server_info.emplace(subscribe_udp_server_info());
  inputs.registry = registry_;
  auto task = executor_of(registry_).spawn_scoped(utils::TaskSpan::named("awdl_transport"),
                                                  transport_awdl::run_awdl_transport(std::move(inputs)));
  awdl_.store(std::make_shared<const utils::KronTaskHandle<void>>(std::move(task)));
  co_return TransportResult<>{};
}
runtime::Task<TransportResult<>> TransportSubsystem::start_mdns_discovery() {
  transports::TransportId id{transport_tcp::next_transport_id(registry_)};
  auto managed = co_await create_transport_manager(id, transports::LegacyTransport::Tcp);
  if (!managed) co_return std::unexpected(std::move(managed.error()));
  // The queue is unbounded: a report never waits, and one sent after shutdown is dropped.
  auto conditions = [sender = get_condition_sender()](discovery_mdns::ConditionEvent e) {
    (void)sender.try_send(ConditionMessage{ConditionReport{e.source, static_cast<std::uint32_t>(e.condition)}});
  };
  // Both watches are subscribed here, so discovery may start before any listener: it sees absence
  // first and the address once one is published.
  auto task = executor_of(registry_).spawn_scoped(
      utils::TaskSpan::named("discovery_mdns"),
      discovery_mdns::run_mdns_discovery(registry_, app_name_, local_announce_.into_discovery_format(),
                                         managed->locked, std::move(conditions), subscribe_tcp_listen_address(),
                                         subscribe_udp_server_info()));
  mdns_.store(std::make_shared<const utils::KronTaskHandle<void>>(std::move(task)));
  co_return TransportResult<>{};
}

// Touches only the discovery task. The TCP listener and the UDP transport that it advertised go on
// running, and so does multicast discovery.
void TransportSubsystem::stop_mdns_discovery() {
  mdns_.remove();
}
runtime::Task<TransportResult<>> TransportSubsystem::add_multicast_discovery() {
  ZLOG_DEBUG(kTransportSubsystemTarget, "add_multicast_transport - subscribing to TCP server listen address changes");
  transports::TransportId id{transport_tcp::next_transport_id(registry_)};
  auto managed = co_await create_transport_manager(id, transports::LegacyTransport::Tcp);
  if (!managed) co_return std::unexpected(std::move(managed.error()));
  // Filled by position, so the order here must follow the order of the fields in the config type;
  // the last field is left at its default. Unlike mDNS discovery, this task gets only the TCP
  // address watch and not the UDP server info.
  discovery_multicast::DiscoveryConfig config{std::string(app_name_.app_id()),
                                              app_name_.sync_group(),
                                              local_announce_.into_discovery_format(),
                                              managed->locked,
                                              subscribe_tcp_listen_address(),
                                              registry_,
                                              {}};
  auto task = executor_of(registry_).spawn_scoped(utils::TaskSpan::named("multicast_transport"),
                                                  discovery_multicast::run_multicast_discovery(std::move(config)));
  multicast_.store(std::make_shared<const utils::KronTaskHandle<void>>(std::move(task)));
  co_return TransportResult<>{};
}

void TransportSubsystem::remove_multicast_discovery() {
  multicast_.remove();
}
runtime::Task<TransportResult<>> TransportSubsystem::add_websocket_client(
    transport_websocket::client::CommandSource commands) {
  transports::TransportId id{transport_tcp::next_transport_id(registry_)};
  auto managed = co_await create_transport_manager(id, transports::LegacyTransport::Websocket);
  if (!managed) co_return std::unexpected(std::move(managed.error()));
  // The queue is unbounded: a report never waits, and one sent after shutdown is dropped.
  auto conditions = [sender = get_condition_sender()](transport_websocket::client::ConditionEvent e) {
    (void)sender.try_send(ConditionMessage{ConditionReport{e.source, static_cast<std::uint32_t>(e.condition)}});
  };
  auto client = transport_websocket::client::create_websocket_client_transport(
      local_announce_, managed->locked, std::move(conditions), std::move(commands), registry_);
  // The previous client's handle is released by this store, after the new client has been created,
  // so for a moment both may exist.
  websocket_client_.store(std::make_shared<const utils::KronTaskHandle<void>>(std::move(client)));
  co_return TransportResult<>{};
}

void TransportSubsystem::add_wifi_aware_transport(WifiAwarePlatforms platforms) {
  ZLOG_DEBUG(kTransportSubsystemTarget, "Attempting to create WifiAware on an unsupported platform");
  platforms.events.close();
  // The queued events and both platforms go with `platforms`, here.
}

// ------------------------------------------------------------------ announce, sync

const transports::LocalAnnounceData& TransportSubsystem::set_device_name(std::string_view name) {
  local_announce_.device_name = std::string(transports::truncate(name, kDeviceNameLimit));
  // The discovery hint is derived from the announce and would keep the old name without this call.
  on_local_announce_updated();
  return local_announce_;
}

const transports::LocalAnnounceData& TransportSubsystem::set_sync_group(std::uint32_t group) {
  // Rebuilds the name with the same app id and the new group; an equal group changes nothing. The
  // announce does not hold the group, so no hint is refreshed. Transports started later take the
  // new name from `app_name_`, and nothing is sent from here to those already running.
  if (group != app_name_.sync_group()) app_name_ = transports::AppName(app_name_.app_id(), group);
  return local_announce_;
}

// The service is made at the first call and found at later ones, so the factory and its notifier
// matter only once. The hint is written at each call, whether or not the service is new.
void TransportSubsystem::on_local_announce_updated() const {
  service_registry::ServiceRegistry registry = registry_;  // a handle on the same services
  auto info = registry.get_or_register_with<transports::virtual_collection::TransportsInfoService>(
      [notifier = registry_.try_get<zql_shared::CollectionChangeNotifier>()]() mutable {
        return transports::virtual_collection::TransportsInfoService(std::move(notifier));
      });
  info->set_discovery_hint(local_announce_.into_discovery_format().display());
}

void TransportSubsystem::set_sync_active(bool active) const {
  registry_.get<store::sync_scope::SyncStateService>()->set_sync_active(active);
}

// ------------------------------------------------------------------ conditions

void TransportSubsystem::report_condition(std::uint32_t source, transports::TransportCondition condition) const {
  // The queue is unbounded: a report never waits, and one sent after shutdown is dropped.
  (void)get_condition_sender().try_send(ConditionMessage{ConditionReport{source, static_cast<std::uint32_t>(condition)}});
}

// `told` refers to the flag of the listener concerned. If a port is taken for five tries, the
// first finds false, sets it and reports, and the other four return at once. A successful bind or
// a stop clears the flag.
void TransportSubsystem::report_listen_failure(std::uint32_t source, bool& told) const {
  // The watchdog tries again every second; the host hears of the failure once, until it binds.
  if (told) return;
  told = true;
  report_condition(source, transports::TransportCondition::TcpListenFailure);
}

// Callers get a usable sender in either case and need no check for shutdown. They may keep their
// copy for as long as their task runs, since it does not refer back to the subsystem.
ConditionSender TransportSubsystem::get_condition_sender() const {
  if (auto sender = loaded(condition_sender_)) return *sender;
  return refusing_condition_sender();
}

// `receiver` must be the other end of the queue held in `condition_sender_`; with any other
// receiver the reports sent through the subsystem would not reach this monitor.
void TransportSubsystem::start_condition_monitors(ConditionReceiver receiver) {
  auto identity = registry_.get<auth::identity_source::IdentitySource>();
  const std::string peer_id = types::FullPeerId{(*identity)->peer_id()}.to_string();
  auto monitor = executor_of(registry_).spawn_scoped(
      utils::TaskSpan::named("transport_condition_monitor", logging::Level::Info,
                             logging::field("local.peer_id", peer_id)),
      run_condition_monitor(std::move(receiver)));
  condition_monitor_.store(std::make_shared<const utils::KronTaskHandle<void>>(std::move(monitor)));
}

// ------------------------------------------------------------------ shutdown

runtime::Task<shutdown::Residue> TransportSubsystem::shutdown() const {
  // The list is written by hand, so a new field that holds a task or a transport must be added
  // here as well as in the class, at the matching place. The transports come before the condition
  // sender and its monitor, so the queue is still there while they stop. The generation counter
  // and the two failure flags are plain values and are left out.
  return shutdown::shutdown_fields(registry_, auth_server_slot_, app_name_, local_announce_, tcp_server_,
                                   tcp_listen_address_, tcp_ideal_, http_server_, http_ideal_, udp_transport_,
                                   udp_server_info_, ble_central_, ble_peripheral_, awdl_, mdns_, websocket_client_, tcp_client_,
                                   multicast_, wifi_aware_manager_, manager_builder_, condition_sender_,
                                   condition_monitor_, watchdog_,
                                   keep_alive_, tcp_stop_notifier_, http_stop_notifier_);
}

}  // namespace zelto::peer::subsystems::transport
