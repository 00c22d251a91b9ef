/*
 * Keeps the discovered peers and starts outbound connects to them. A reported peer is stored under
 * a fresh revision and becomes connectable unless a connection already owns its id;
 * `connect_to_peer` then takes it out of `connectable_`, spawns a task and records a
 * `ConnectingEntry` in `connections_`. The task's result, or its guard's report when it went
 * early, arrives on `completion_` for the harvest. Incoming overlay links skip the connecting
 * stage and go straight to `on_connection_ready`. At the end the task sets go before the leftover
 * reports are dropped.
 */
#include "mesh_topology/manager/manager.h"

#include <iterator>
#include <utility>
#include <variant>

#include "logging/log.h"
#include "time/backend.h"
#include "logging/panic.h"
#include "transports/connect/secure.h"
#include "mesh_topology/chooser.h"
#include "mesh_topology/manager/connect_drop_guard.h"
#include "mesh_topology/manager/metrics.h"
#include "mesh_topology/params.h"
#include "utils/task_executor.h"
#include "transports/transport/services.h"
#include "transports/mesh_event/mesh_state.h"

namespace zelto::mesh_topology::manager {

using transports::BoxedRemotePeer;
using transports::LegacyTransport;

namespace {
// No value means no limit: `on_connection_ready` then skips the inbound capacity check for that
// transport.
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
  // Reached only by a value outside the enumerators. Leaving out a `default` case lets the
  // compiler point out a state added without a name.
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
  // The executor and the parameters are dereferenced unchecked, so both must be in the registry
  // before a manager is made.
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
  // On other transports the throttle keeps its default state, and `connect_to_peer` does not ask
  // it.
  if (is_bluetooth_) ble_throttle_ = BleThrottle::from_params(*params_);
  update_connections_gauges();
}

TransportConnectionManager::~TransportConnectionManager() {
  // The totals outlive this manager, so its share is taken back: one removal per established
  // entry, then the direction counts.
  for (const auto& [id, state] : connections_) {
    if (const auto* entry = std::get_if<EstablishedEntry>(&state)) totals_->remove_established_peer(entry->remote_key);
  }
  // The exchange reads and clears in one step. With 2 inbound and 1 outbound connections the
  // change is 2, 1 to 0, 0, which lowers the shared totals by just that much.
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
  // The sets go before the reports are dropped, because a task destroyed here can still put its
  // guard's report on the channel.
  connect_tasks_.reset();
  finalizing_tasks_.reset();
  established_tasks_.reset();
  drop_unharvested_reports();
}

// Unlike the destructor, this leaves the connection table and the totals as they are. The null
// pointers are what later calls notice: `connect_to_peer` answers that the instance is closed, and
// `on_connection_ready` gives the attempt up.
void TransportConnectionManager::shutdown_tasks() {
  connect_tasks_.reset();
  finalizing_tasks_.reset();
  established_tasks_.reset();
  phy_conn_builder_.reset();
  l2_session_builder_.reset();
  drop_unharvested_reports();
}

namespace {
constexpr std::string_view kLogTarget = "zelto_mesh_topology::connection_manager";

using ConnectFuture = runtime::Task<std::expected<transports::PeerConnection, transports::ConnectError>>;

// The pacing delay is waited out inside the task, so `connect_to_peer` itself returns at once. A
// failed connect is an ordinary outcome too; the guard speaks up only when the task goes before
// its connect has finished.
runtime::Task<ConnectOutcome> run_connect_task(std::optional<time::Duration> delay, ConnectFuture connect,
                                               transports::ConnectionId id, OutboundAttempt attempt,
                                               ConnectDropGuard guard) {
  if (delay) (void)co_await time::delay_for(*delay).wait();
  auto result = co_await std::move(connect);
  guard.disarm();
  co_return ConnectOutcome{id, attempt, std::move(result)};
}

}  // namespace

// Counts sightings, not peers: a refresh of a known peer adds one as well.
void TransportConnectionManager::notify_peer_discovered() {
  manager_metrics::peers_discovered_counter(transport_type_).increment(1);
  totals_->note_peer_discovered();
  signal();
}

void TransportConnectionManager::store_peer(transports::ConnectionId id, BoxedRemotePeer peer) {
  // Every store gets a new revision, which tells a route from its re-discovery. An attempt started
  // at revision 4 is recognisable as outdated once a refresh has stored the peer at 5.
  const PeerRevision revision = next_peer_revision_++;
  discovered_.insert_or_assign(id, std::move(peer));
  peer_revisions_.insert_or_assign(id, revision);
}

void TransportConnectionManager::register_discovered_peer(BoxedRemotePeer peer) {
  const transports::ConnectionId id = peer->id();
  const transports::BoxedRemotePeerRef reference = peer->make_reference();
  // Matches are collected first, since erasing from `discovered_` inside the loop would invalidate
  // its iterator.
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
  // An id whose connection is still alive stays out, or the chooser would be offered a peer it
  // already has.
  if (!has_lifecycle_owner(id)) connectable_.insert(id);
}

void TransportConnectionManager::peer_appeared(BoxedRemotePeer peer) {
  notify_peer_discovered();
  register_discovered_peer(std::move(peer));
}

void TransportConnectionManager::peer_refreshed(BoxedRemotePeer peer) {
  const transports::ConnectionId id = peer->id();
  // A fresh sighting overrides an earlier failure, so the id moves from one set to the other and
  // the chooser does not get both messages for it.
  failed_peer_ids.erase(id);
  refreshed_peer_ids.insert(id);
  notify_peer_discovered();
  // A known id just has its record replaced: no search for the same peer under other ids, and its
  // place in `connectable_` stays as it was. An unknown one is registered like a new peer.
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
  // Nothing was known under this id, so no connection is touched.
  if (it == discovered_.end()) {
    peer_revisions_.erase(id);
    return;
  }
  // Read before the erase, which invalidates `it`.
  const types::DiscoveredPeerType type = it->second->connection_type();
  discovered_.erase(it);
  peer_revisions_.erase(id);
  // A candidate's connections live on until they end or the chooser ends them.
  if (type == types::DiscoveredPeerType::Candidate) return;
  // For other types the connection goes with the peer. An attempt being set up is aborted in both
  // stages and its record erased here; an established connection is moved to closing below.
  if (auto* c = state_in<ConnectingEntry>(connections_, id)) {
    c->connect_task.abort();
    if (c->finalizing_task) c->finalizing_task->abort();
    connections_.erase(id);
  }
  (void)terminate_connection(id);
  // Covers both changes above, so the gauges are set once from the final table.
  update_connections_gauges();
}

// Checks run from the owner of the id, through connectable and pacing, to the stored route, and
// the first refusal is returned. Up to the pacing check nothing has changed, so a refused id stays
// connectable for a later try.
std::expected<void, transports::ManagerConnectError> TransportConnectionManager::connect_to_peer(
    transports::ConnectionId id) {
  using transports::ManagerConnectError;
  using Kind = ManagerConnectError::Kind;
  const logging::Span span(logging::Level::Debug, "connect_to_peer",
                           logging::field("transport_type", std::string(transports::legacy_transport_label(transport_type_))),
                           logging::field("remote_connection_id", id.value));
  const auto entered = span.enter();
  // Who owns the id comes before whether it is known: an attempt in flight is the better answer.
  if (auto owned = connections_.find(id); owned != connections_.end()) {
    // Indexed by the variant's alternative, so the order must follow `ConnectionState`:
    // connecting, established, disconnecting. The assertion below checks the count, not the order.
    static constexpr Kind kByState[] = {Kind::AlreadyConnecting, Kind::AlreadyEstablished, Kind::Disconnecting};
    static_assert(std::variant_size_v<ConnectionState> == std::size(kByState));
    return std::unexpected(ManagerConnectError::of(kByState[owned->second.index()], id));
  }
  if (!connectable_.contains(id)) return std::unexpected(ManagerConnectError::of(Kind::UnknownPeer, id));
  auto found = discovered_.find(id);
  // A forced peer skips the pacing. An id without a stored peer does not, so on Bluetooth it can
  // be refused for pacing before it is refused as unknown.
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

  // The attempt id tells attempts on one id apart, and the revision ties this one to the route it
  // was started on.
  const OutboundAttempt attempt{AttemptId{next_attempt_id_++}, revision_of(id)};
  transports::BoxedRemotePeerRef reference = found->second->make_reference();
  ConnectFuture connect = found->second->connect();
  // Taken out before the task exists, so the same route is not offered twice; a failed attempt
  // brings it back.
  connectable_.erase(id);
  transports::SharedFlag cancelled;
  if (!connect_tasks_) {
    // The id stays out of connectable and the attempt id stays used: the instance is closing.
    return std::unexpected(ManagerConnectError::instance_closed(shutdown::UntilShutdownError("begin connecting")));
  }
  // Comes after the closing check, so an attempt that cannot run does not count as a started one.
  // Without throttling the connect has no delay.
  const std::optional<time::Duration> delay = throttled ? ble_throttle_.start() : std::nullopt;
  // The task may finish before its entry is in the table. Its report then waits on the channel,
  // since the harvest needs the write lock that the owner holds during this call.
  runtime::AbortHandle abort = connect_tasks_->spawn(run_connect_task(
      delay, std::move(connect), id, attempt,
      ConnectDropGuard(cancelled, change_notifier_, completion_.tx,
                       SetupTaskStopped{id, attempt, SetupTaskStopped::Stage::Connect})));
  ConnectingEntry entry;
  entry.peer = std::move(reference);
  // The same flag the guard received, so cancelling through the entry reaches the task's guard.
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

// An incoming link has no discovered peer to take an id from, so it draws one from the shared
// counter. `ready_attempt_` is not set on this path, so the link is finalized as inbound, without
// a connecting entry.
void TransportConnectionManager::inform_incoming_l2(transports::IncomingL2Link link) {
  const auto counter = registry_.get<utils::TransportIdCounter>();
  const transports::ConnectionId id{static_cast<std::int64_t>(counter->next())};
  on_connection_ready(transports::PeerConnection::overlay(id, link.addresses));
}

}  // namespace zelto::mesh_topology::manager
