#include "mesh_topology/manager/manager.h"

#include <iterator>
#include <utility>
#include <variant>

#include "logging/log.h"
#include "time/backend.h"
#include "logging/panic.h"
#include "transports/connect/secure.h"
#include "mesh_topology/chooser.h"
#include "mesh_topology/manager/metrics.h"
#include "mesh_topology/params.h"
#include "utils/task_executor.h"
#include "transports/transport/services.h"
#include "transports/mesh_event/mesh_state.h"

namespace zelto::mesh_topology::manager {

using transports::BoxedRemotePeer;
using transports::LegacyTransport;

namespace {
std::optional<std::size_t> limit_for(LegacyTransport t, const configuration::ParameterStore& params) {
  switch (t) {
    case LegacyTransport::Tcp: return static_cast<std::size_t>(resolve_max_wlan(params));
    case LegacyTransport::Awdl:
    case LegacyTransport::WifiAware:
      return static_cast<std::size_t>(params.get<std::uint64_t>("mesh_chooser_max_wifip2p_connections"));
    default: return std::nullopt;
  }
}
}  // namespace

std::string_view snapshot_state_name(ConnectionSnapshot::State s) noexcept {
  switch (s) {
    case ConnectionSnapshot::State::Discovered: return "discovered";
    case ConnectionSnapshot::State::Connecting: return "connecting";
    case ConnectionSnapshot::State::Connected: return "connected";
    case ConnectionSnapshot::State::Disconnecting: return "disconnecting";
  }
  return "discovered";
}

transports::DiscoveryInfo fallback_discovery_info() { return transports::DiscoveryInfo("unknown", types::Value::null()); }

TransportConnectionManager::TransportConnectionManager(transports::TransportId transport_id,
                                                       LegacyTransport transport_type,
                                                       transports::LocalAnnounceData local_announce,
                                                       const service_registry::ServiceRegistry& registry,
                                                       ChangeNotifier change_notifier)
    : transport_id_(transport_id),
      transport_type_(transport_type),
      is_bluetooth_(transport_type == LegacyTransport::Bluetooth),
      local_announce_(std::move(local_announce)),
      totals_(EstablishedTotals::for_type(transport_type)),
      change_notifier_(std::move(change_notifier)) {
  const auto executor = registry.get<utils::TaskExecutor>();
  // Each task tells the owner to look only once its report is on the channel, so that a harvest
  // woken by it finds the report.
  connect_tasks_ = std::make_unique<ConnectTaskSet>(executor->runtime().handle(), "transport_connection_manager_connect",
                                                    completion_.tx, change_notifier_);
  finalizing_tasks_ = std::make_unique<FinalizingTaskSet>(
      executor->runtime().handle(), "transport_connection_manager_finalizing", completion_.tx, change_notifier_);
  established_tasks_ = std::make_unique<EstablishedTaskSet>(
      executor->runtime().handle(), "transport_connection_manager_connection_worker", completion_.tx);
  registry_ = registry;
  params_ = registry.get<configuration::ParameterStore>();
  failure_window_ = detail::seconds_param(*params_, "transports_connection_failure_window_secs");
  failure_threshold_ = static_cast<std::size_t>(params_->get<std::uint64_t>("transports_connection_failure_threshold"));
  connection_limit_ = limit_for(transport_type, *params_);
  if (is_bluetooth_) ble_throttle_ = BleThrottle::from_params(*params_);
  update_connections_gauges();
}

TransportConnectionManager::~TransportConnectionManager() {
  for (const auto& [id, state] : connections_) {
    if (const auto* entry = std::get_if<EstablishedEntry>(&state)) totals_->remove_established_peer(entry->remote_key);
  }
  const std::size_t old_in = inbound_established_.exchange(0);
  const std::size_t old_out = outbound_established_.exchange(0);
  totals_->update_active_connections(old_in, old_out, 0, 0);
  signal();
  // Aborting is what dropping the task sets does to the tasks they still hold.
  for (auto& [id, state] : connections_) {
    if (auto* entry = std::get_if<ConnectingEntry>(&state)) {
      entry->connect_task.abort();
      if (entry->finalizing_task) entry->finalizing_task->abort();
    }
  }
  connect_tasks_.reset();
  finalizing_tasks_.reset();
  established_tasks_.reset();
  drop_unharvested_reports();
}

void TransportConnectionManager::shutdown_tasks() {
  connect_tasks_.reset();
  finalizing_tasks_.reset();
  established_tasks_.reset();
  phy_conn_builder_.reset();
  l2_session_builder_.reset();
  drop_unharvested_reports();
}

void TransportConnectionManager::drop_unharvested_reports() {
  // Outcomes no harvest will take go with the sets, as the sets' own finished tasks would: a
  // finished connection's handle must not keep it open past the shutdown.
  while (completion_.rx.try_recv()) {
  }
}

namespace {
constexpr std::string_view kLogTarget = "zelto_mesh_topology::connection_manager";

// Fires when a connect or finalizing task goes before its transport's step finished: it raises
// the attempt's flag and reports the stop, so that the harvest ends the set-up record left
// behind; disarmed once the step returned.
class ConnectDropGuard {
 public:
  ConnectDropGuard(transports::SharedFlag cancelled, ChangeNotifier notifier, ReportSender reports,
                   SetupTaskStopped stopped)
      : cancelled_(std::move(cancelled)),
        notifier_(std::move(notifier)),
        reports_(std::move(reports)),
        stopped_(std::move(stopped)) {}
  ConnectDropGuard(ConnectDropGuard&& o) noexcept
      : cancelled_(o.cancelled_),
        notifier_(std::move(o.notifier_)),
        reports_(std::move(o.reports_)),
        stopped_(o.stopped_),
        armed_(std::exchange(o.armed_, false)) {}
  ConnectDropGuard& operator=(ConnectDropGuard&&) = delete;
  ~ConnectDropGuard() {
    if (!armed_) return;
    cancelled_.raise();
    (void)reports_.try_send(stopped_);  // unbounded: fails only when the manager is gone
    if (notifier_) notifier_();
  }
  void disarm() { armed_ = false; }

 private:
  transports::SharedFlag cancelled_;
  ChangeNotifier notifier_;
  ReportSender reports_;
  SetupTaskStopped stopped_;
  bool armed_ = true;
};

using ConnectFuture = runtime::Task<std::expected<transports::PeerConnection, transports::ConnectError>>;

runtime::Task<ConnectOutcome> run_connect_task(std::optional<time::Duration> delay, ConnectFuture connect,
                                               transports::ConnectionId id, OutboundAttempt attempt,
                                               ConnectDropGuard guard) {
  if (delay) (void)co_await time::delay_for(*delay).wait();
  auto result = co_await std::move(connect);
  guard.disarm();
  co_return ConnectOutcome{id, attempt, std::move(result)};
}

FinalizeOutcome finalize_failed(transports::ConnectionId id, FinalizingOrigin origin, transports::ConnectError e) {
  return FinalizeOutcome{id, origin, std::unexpected(std::move(e))};
}

runtime::Task<void> await_close(std::shared_ptr<std::optional<runtime::Task<void>>> close) {
  if (!*close) co_return;
  auto task = std::move(**close);
  close->reset();
  co_await std::move(task);
}

runtime::Task<DisconnectOutcome> l2_session_outcome(runtime::Task<void> session) {
  co_await std::move(session);
  co_return DisconnectOutcome{};
}

// An overlay link becomes its L2 session: releasing the connection's handle fires the session's
// shutdown signal, and the connection ends when the session does.
runtime::Task<FinalizeOutcome> finalize_overlay_link(transports::PeerConnection conn, FinalizingOrigin origin,
                                                     transports::TransportId transport_id,
                                                     LegacyTransport transport_type,
                                                     service_registry::ServiceRegistry registry,
                                                     std::shared_ptr<const L2SessionBuilder> l2_builder,
                                                     ConnectDropGuard guard) {
  const transports::ConnectionId id = conn.id;
  const auto& link = std::get<transports::OverlayLink>(conn.link);
  std::weak_ptr<transports::MeshStateTracker> tracker = registry.get<transports::MeshStateTracker>();
  std::shared_ptr<const configuration::ParameterStore> params = registry.get<configuration::ParameterStore>();
  auto stop = runtime::oneshot::channel<std::monostate>();
  auto close = std::make_shared<std::optional<runtime::Task<void>>>(std::move(conn.close_signal));
  auto building = l2_builder->build(std::move(stop.second), conn.role, [close] { return await_close(close); },
                                    link.addresses, std::move(tracker), std::move(params));
  std::optional<L2Session> session = co_await std::move(building);
  guard.disarm();
  if (!session) co_return finalize_failed(id, origin, transports::ConnectError::of(transports::ConnectError::Kind::Timeout));
  transports::LegacySecurityContext context;
  context.remote_peer_key = session->remote;
  std::vector<PresenceEvent> events;
  events.push_back(ConnectionAddedEvent{session->remote, transport_id, id, !origin.outbound, transport_type, std::nullopt});
  RunningConnection running{
      .handle = std::make_shared<runtime::oneshot::Sender<std::monostate>>(std::move(stop.first)),
      .ended = l2_session_outcome(std::move(session->run)),
  };
  co_return FinalizeOutcome{id, origin, Finalized{std::move(running), std::move(context), std::nullopt, std::move(events)}};
}

runtime::Task<FinalizeOutcome> run_finalizing_task(transports::PeerConnection conn, FinalizingOrigin origin,
                                                   std::optional<transports::CapacityCheck> capacity,
                                                   transports::LocalAnnounceData announce,
                                                   transports::TransportId transport_id,
                                                   LegacyTransport transport_type,
                                                   service_registry::ServiceRegistry registry,
                                                   std::shared_ptr<const PhyConnBuilder> builder,
                                                   std::shared_ptr<const L2SessionBuilder> l2_builder,
                                                   ConnectDropGuard guard) {
  const transports::ConnectionId id = conn.id;
  std::optional<transports::LegacyTransportModel> model;
  if (auto* raw = std::get_if<transports::RawStreamLink>(&conn.link)) {
    model.emplace(transports::StreamModel{std::move(raw->stream)});
  } else if (auto* secured = std::get_if<transports::SecuredMessageLink>(&conn.link)) {
    model.emplace(std::move(*secured));
  }
  if (!model) {
    if (!l2_builder) {
      guard.disarm();
      ZLOG_ERROR(kLogTarget, "failing to build L2 session, Zelto is likely shutting down");
      co_return finalize_failed(id, origin, transports::ConnectError::of(transports::ConnectError::Kind::Timeout));
    }
    co_return co_await finalize_overlay_link(std::move(conn), origin, transport_id, transport_type, registry,
                                             std::move(l2_builder), std::move(guard));
  }
  auto secured = co_await transports::secure_connection_within_limit(std::move(*model), conn.role, std::move(announce),
                                                                     std::move(registry), std::move(capacity));
  guard.disarm();
  if (!secured) co_return finalize_failed(id, origin, std::move(secured.error()));
  std::vector<PresenceEvent> events;
  events.push_back(ConnectionAddedEvent{secured->context.remote_peer_key, transport_id, id, !origin.outbound,
                                        transport_type, secured->context.remote_announce});
  if (!conn.settings) zelto::panic("legacy connection always has settings");
  transports::LegacySecurityContext context = secured->context;
  std::optional<transports::CapacityToken> token = std::move(secured->token);
  secured->token.reset();
  PhyConnData data{id,         conn.role, *conn.settings, conn.disconnect_reason, conn.closed_locally,
                   std::move(conn.extra), std::move(conn.close_signal)};
  std::optional<RunningConnection> running = (*builder)(std::move(*secured), std::move(data));
  if (!running) {
    ZLOG_DEBUG(kLogTarget, "Failed to create a connection future, Zelto is likely shutting down");
    co_return finalize_failed(id, origin, transports::ConnectError::of(transports::ConnectError::Kind::Timeout));
  }
  co_return FinalizeOutcome{id, origin,
                            Finalized{std::move(*running), std::move(context), std::move(token), std::move(events)}};
}
}  // namespace

void TransportConnectionManager::notify_peer_discovered() {
  manager_metrics::peers_discovered_counter(transport_type_).increment(1);
  signal();
}

bool TransportConnectionManager::has_lifecycle_owner(transports::ConnectionId id) const {
  return connections_.contains(id);
}

bool TransportConnectionManager::is_connection_tracked(transports::ConnectionId id) const {
  return connectable_.contains(id) || has_lifecycle_owner(id);
}

void TransportConnectionManager::store_peer(transports::ConnectionId id, BoxedRemotePeer peer) {
  const PeerRevision revision = next_peer_revision_++;
  discovered_.insert_or_assign(id, std::move(peer));
  peer_revisions_.insert_or_assign(id, revision);
}

void TransportConnectionManager::register_discovered_peer(BoxedRemotePeer peer) {
  const transports::ConnectionId id = peer->id();
  const transports::BoxedRemotePeerRef reference = peer->make_reference();
  std::vector<transports::ConnectionId> same;
  for (const auto& [stored_id, stored] : discovered_) {
    const transports::BoxedRemotePeerRef stored_ref = stored->make_reference();
    if (reference->is_same_peer(*stored_ref)) same.push_back(stored_id);
  }
  // The same physical peer under another id: its old record goes, a connection it has lives on.
  for (const auto& old : same) {
    discovered_.erase(old);
    peer_revisions_.erase(old);
    connectable_.erase(old);
  }
  store_peer(id, std::move(peer));
  if (!has_lifecycle_owner(id)) connectable_.insert(id);
}

void TransportConnectionManager::peer_appeared(BoxedRemotePeer peer) {
  notify_peer_discovered();
  register_discovered_peer(std::move(peer));
}

void TransportConnectionManager::peer_refreshed(BoxedRemotePeer peer) {
  const transports::ConnectionId id = peer->id();
  failed_peer_ids.erase(id);
  refreshed_peer_ids.insert(id);
  notify_peer_discovered();
  if (discovered_.contains(id)) {
    store_peer(id, std::move(peer));
  } else {
    register_discovered_peer(std::move(peer));
  }
}

void TransportConnectionManager::peer_disappeared(transports::ConnectionId id) {
  signal();
  connectable_.erase(id);
  failed_peer_ids.erase(id);
  refreshed_peer_ids.erase(id);
  auto it = discovered_.find(id);
  if (it == discovered_.end()) {
    peer_revisions_.erase(id);
    return;
  }
  const types::DiscoveredPeerType type = it->second->connection_type();
  discovered_.erase(it);
  peer_revisions_.erase(id);
  // A candidate's connections live on until they end or the chooser ends them.
  if (type == types::DiscoveredPeerType::Candidate) return;
  if (auto* c = state_in<ConnectingEntry>(connections_, id)) {
    c->connect_task.abort();
    if (c->finalizing_task) c->finalizing_task->abort();
    connections_.erase(id);
  }
  (void)terminate_connection(id);
  update_connections_gauges();
}

std::expected<void, transports::NoSuchEstablishedConnection> TransportConnectionManager::terminate_connection(
    transports::ConnectionId id) {
  auto it = connections_.find(id);
  if (it == connections_.end() || !std::holds_alternative<EstablishedEntry>(it->second)) {
    return std::unexpected(transports::NoSuchEstablishedConnection{id});
  }
  EstablishedEntry entry = std::get<EstablishedEntry>(std::move(it->second));
  // A disconnecting connection no longer makes its peer an established one.
  totals_->remove_established_peer(entry.remote_key);
  const manager_metrics::Direction dir = entry.peer ? manager_metrics::Direction::Outbound : manager_metrics::Direction::Inbound;
  it->second = DisconnectingEntry{entry.attempt, std::move(entry.hello), std::move(entry.peer), entry.remote_key};
  // Releasing the handle is what makes the connection close.
  entry.handle.reset();
  manager_metrics::DISCONNECTING_CONNECTIONS_COUNTER
      .with_labels({zelto::metrics::Label("transport_type", std::string(transports::legacy_transport_label(transport_type_))),
                    zelto::metrics::Label("direction", std::string(manager_metrics::direction_label(dir)))})
      .increment(1);
  update_connections_gauges();
  return {};
}

std::expected<void, transports::ManagerConnectError> TransportConnectionManager::connect_to_peer(
    transports::ConnectionId id) {
  using transports::ManagerConnectError;
  using Kind = ManagerConnectError::Kind;
  // Who owns the id comes before whether it is known: an attempt in flight is the better answer.
  if (auto owned = connections_.find(id); owned != connections_.end()) {
    static constexpr Kind kByState[] = {Kind::AlreadyConnecting, Kind::AlreadyEstablished, Kind::Disconnecting};
    static_assert(std::variant_size_v<ConnectionState> == std::size(kByState));
    return std::unexpected(ManagerConnectError::of(kByState[owned->second.index()], id));
  }
  if (!connectable_.contains(id)) return std::unexpected(ManagerConnectError::of(Kind::UnknownPeer, id));
  auto found = discovered_.find(id);
  const bool throttled =
      is_bluetooth_ && (found == discovered_.end() || found->second->connection_type() != types::DiscoveredPeerType::Force);
  if (throttled) {
    // Attempts before their finalizing hold the radio.
    std::size_t inflight = 0;
    for (const auto& [cid, state] : connections_) {
      if (const auto* e = std::get_if<ConnectingEntry>(&state); e && !e->finalizing) ++inflight;
    }
    if (auto refused = ble_throttle_.refusal(id, inflight)) return std::unexpected(*refused);
  }
  if (found == discovered_.end()) return std::unexpected(ManagerConnectError::of(Kind::UnknownPeer, id));

  const OutboundAttempt attempt{AttemptId{next_attempt_id_++}, revision_of(id)};
  transports::BoxedRemotePeerRef reference = found->second->make_reference();
  ConnectFuture connect = found->second->connect();
  connectable_.erase(id);
  transports::SharedFlag cancelled;
  if (!connect_tasks_) {
    // The id stays out of connectable and the attempt id stays used: the instance is closing.
    return std::unexpected(ManagerConnectError::instance_closed(shutdown::UntilShutdownError("begin connecting")));
  }
  const std::optional<time::Duration> delay = throttled ? ble_throttle_.start() : std::nullopt;
  runtime::AbortHandle abort = connect_tasks_->spawn(run_connect_task(
      delay, std::move(connect), id, attempt,
      ConnectDropGuard(cancelled, change_notifier_, completion_.tx,
                       SetupTaskStopped{id, attempt, SetupTaskStopped::Stage::Connect})));
  ConnectingEntry entry;
  entry.peer = std::move(reference);
  entry.connect_cancelled = cancelled;
  entry.attempt = attempt;
  entry.connect_task = std::move(abort);
  connections_.insert_or_assign(id, std::move(entry));
  manager_metrics::CONNECTING_COUNTER
      .with_labels({zelto::metrics::Label("transport_type", std::string(transports::legacy_transport_label(transport_type_))),
                    zelto::metrics::Label("direction", "outbound")})
      .increment(1);
  update_connections_gauges();
  return {};
}

void TransportConnectionManager::abandon_ready_attempt(transports::ConnectionId id, const FinalizingOrigin& origin) {
  if (!origin.outbound) return;
  if (const auto* e = state_in<ConnectingEntry>(connections_, id); e && e->attempt == *origin.outbound) {
    connections_.erase(id);
  }
  reoffer_route(id);
  update_connections_gauges();
}

bool TransportConnectionManager::reoffer_route(transports::ConnectionId id) {
  if (!discovered_.contains(id) || has_lifecycle_owner(id)) return false;
  connectable_.insert(id);
  return true;
}

void TransportConnectionManager::on_connection_ready(transports::PeerConnection connection) {
  const FinalizingOrigin origin = ready_attempt_.value_or(FinalizingOrigin{});
  ready_attempt_.reset();
  const transports::ConnectionId id = connection.id;
  if (origin.outbound) {
    const ConnectingEntry* owner = connecting_entry(id);
    if (owner == nullptr || !(owner->attempt == *origin.outbound)) {
      ZLOG_DEBUG(kLogTarget, "Ignoring ready outbound connection that no longer owns connecting state",
                 logging::field("connection_id", id.value),
                 logging::field("outbound_attempt", origin.outbound->attempt.value));
      abandon_ready_attempt(id, origin);
      return;
    }
  }
  // Only accepted connections are admitted against the transport's limit.
  std::optional<transports::CapacityCheck> capacity;
  if (connection.role == transports::ConnectionRole::Server && connection_limit_) {
    capacity = resolve_inbound_capacity_check();
  }
  if (!phy_conn_builder_) {
    ZLOG_DEBUG(kLogTarget, "No physical connection builder present, Zelto is likely shutting down");
    abandon_ready_attempt(id, origin);
    return;
  }
  if (!finalizing_tasks_) {
    abandon_ready_attempt(id, origin);
    return;
  }
  transports::SharedFlag cancelled;
  runtime::AbortHandle abort = finalizing_tasks_->spawn(
      run_finalizing_task(std::move(connection), origin, std::move(capacity), local_announce_, transport_id_,
                          transport_type_, registry_, phy_conn_builder_, l2_session_builder_,
                          ConnectDropGuard(cancelled, change_notifier_, completion_.tx,
                                           SetupTaskStopped{id, origin.outbound, SetupTaskStopped::Stage::Finalize})));
  if (!origin.outbound) return;
  auto* entry = state_in<ConnectingEntry>(connections_, id);
  if (entry == nullptr || !(entry->attempt == *origin.outbound)) {
    abort.abort();
    return;
  }
  entry->finalizing = true;
  entry->finalizing_task = std::move(abort);
  entry->finalizing_cancelled = cancelled;
  connectable_.erase(id);
}

void TransportConnectionManager::inform_incoming_l2(transports::IncomingL2Link link) {
  const auto counter = registry_.get<utils::TransportIdCounter>();
  const transports::ConnectionId id{static_cast<std::int64_t>(counter->next())};
  on_connection_ready(transports::PeerConnection::overlay(id, link.addresses));
}

PeerRevision TransportConnectionManager::revision_of(transports::ConnectionId id) const {
  auto it = peer_revisions_.find(id);
  if (it == peer_revisions_.end()) zelto::panic("every stored peer has a discovery revision");
  return it->second;
}

void TransportConnectionManager::start_connecting(transports::ConnectionId id, ConnectingEntry entry) {
  connectable_.erase(id);
  connections_.insert_or_assign(id, std::move(entry));
  update_connections_gauges();
}

void TransportConnectionManager::add_established(transports::ConnectionId id, EstablishedEntry entry) {
  connectable_.erase(id);
  totals_->add_established_peer(entry.remote_key);
  connections_.insert_or_assign(id, std::move(entry));
  update_connections_gauges();
}

void TransportConnectionManager::end_connection(transports::ConnectionId id) {
  if (const auto* e = state_in<EstablishedEntry>(connections_, id)) totals_->remove_established_peer(e->remote_key);
  connections_.erase(id);
  if (discovered_.contains(id)) connectable_.insert(id);
  update_connections_gauges();
}

}  // namespace zelto::mesh_topology::manager
