/*
 * Builds and runs the part of a peer that decides which transport links to open or close and
 * reports the resulting peers to presence, the mesh state and the host. Construction flows from
 * new_lume_peer through with_presence, which wires the services together, to start, which puts the
 * result in a lockable cell and spawns the background tasks. Events from links and virtual
 * connections arrive through channels and are passed on by handle_peer_event and
 * handle_virt_event. A mesh round drains what the managers recorded into the chooser, lets it
 * choose over snapshots and carries out its decisions. The managers are shared with the transports
 * through a map of weak entries, so code here upgrades an entry and takes that manager's lock
 * before using it.
 */
#include "peer/subsystems/mesh/mesh_subsystem.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "auth/identity_source.h"
#include "configuration/store.h"
#include "presence/debouncer.h"
#include "runtime/select.h"
#include "sdk_version/sdk_version.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "mesh_topology/manager/phy_builder.h"
#include "peer/network/l2/session_builder.h"
#include "peer/network/service/network_service.h"
#include "peer/peers_virtual_collection/peers.h"
#include "peer/subsystems/mesh/listener.h"
#include "peer/subsystems/mesh/manager_snapshot.h"
#include "peer/subsystems/mesh/virt_ends.h"
#include "transport_udp/sli/sli.h"
#include "utils/task_executor.h"

namespace zelto::peer::subsystems::mesh {

using logging::field;
using mesh_topology::manager::TransportConnectionManager;

// All state sits behind one pointer, so moving a MeshSubsystem leaves these members at the same
// address. with_presence fills the struct with designated initializers, which C++ accepts only in
// declaration order, so reordering members here means reordering them there too.
struct MeshSubsystem::Parts {
  service_registry::ServiceRegistry registry;
  // Kept for the managers' builder and the virtual connections, which hold copies.
  PeerEventSender peer_events;
  // Held by value because its record of cooldowns, capacity and blocked peers has to last from one
  // update_mesh round to the next.
  mesh_topology::MeshChooser chooser;
  std::shared_ptr<multiplexer::VirtualConnRepo> virtual_connections;
  std::shared_ptr<Presence> presence;
  // Starts empty. presence_notifications holds the same cell and loads it on each round, so a
  // callback stored later is picked up without restarting the task.
  std::shared_ptr<shutdown::UntilShutdown<PresenceCallback>> legacy_presence_callback;
  // Unlike the callback cells this one starts with a value, an observer list without entries, so
  // observers can register as soon as the subsystem exists.
  std::shared_ptr<shutdown::UntilShutdown<PresenceObservers>> presence_observers;
  // The same cell is given to the connection-manager builder, so a handler stored here later is
  // visible to managers that were built earlier.
  std::shared_ptr<multiplexer::physical::OnConnectingCell> connection_request_handler;
  std::shared_ptr<channels::ChannelRepo> channel_repo;
  // The debouncer of presence changes and the task that hands the graph to the host.
  std::shared_ptr<shutdown::UntilShutdown<utils::KronTaskHandle<void>>> presence_listener_task;
  std::shared_ptr<shutdown::UntilShutdown<utils::KronTaskHandle<void>>> peer_listener_task;
  std::shared_ptr<shutdown::UntilShutdown<utils::KronTaskHandle<void>>> peer_key_log_task;

  // Not shut down here: registered services, stopped by the registry.
  TransportConnectionsService connections;
  // Fetched back from the registry after registration, so this pointer and lookups through the
  // registry reach the same tracker.
  std::shared_ptr<transports::MeshStateTracker> mesh_state;
  std::uint64_t mesh_updates = 0;
  // Stopped before the registry, whose network service carries its streams.
  std::shared_ptr<overlay::OverlayReplication> overlay_replication;
};

namespace {

// An empty cell: the cells start empty and are filled later (by the host, or by start).
template <class T>
std::shared_ptr<shutdown::UntilShutdown<T>> empty_cell(T placeholder = T{}) {
  // The cell has to be constructed with some value, so the placeholder goes in first and is
  // removed at once. What callers receive is a cell holding nothing that can still be filled.
  auto cell = std::make_shared<shutdown::UntilShutdown<T>>(std::move(placeholder));
  cell->remove();
  return cell;
}

// The registry's notifier of collection changes; none in a registry without one.
std::shared_ptr<const zql_shared::CollectionChangeNotifier> subsystem_notifier(
    const service_registry::ServiceRegistry& registry) {
  return registry.try_get<zql_shared::CollectionChangeNotifier>();
}

using TaskHandle = utils::KronTaskHandle<void>;
std::shared_ptr<shutdown::UntilShutdown<TaskHandle>> empty_task_cell() {
  return empty_cell<TaskHandle>(TaskHandle(runtime::JoinHandle<void>(), true));
}

// Renders an event for the debug log. std::visit needs an overload for each alternative of
// PeerEvent, so a new alternative without one here stops the build instead of being logged
// wrongly.
std::string debug_of(const PeerEvent& event) {
  struct {
    std::string operator()(const multiplexer::physical::PeerVersionAnnounced& e) const {
      return fmt::format("PeerVersionAnnounced {{ peer: {}, transport: {}, min_version: {}, max_version: {} }}",
                         e.peer.to_string(), transports::legacy_transport_name(e.transport), e.min_version,
                         e.max_version);
    }
    std::string operator()(const multiplexer::physical::PeerAuthenticated& e) const {
      return fmt::format("PeerAuthenticated {{ peer: {}, transport: {}, is_wildcard: {} }}", e.peer.to_string(),
                         transports::legacy_transport_name(e.transport), e.is_wildcard);
    }
    std::string operator()(const multiplexer::physical::PeerMetadataVerified& e) const {
      return fmt::format("PeerMetadataVerified {{ peer: {} }}", e.peer.to_string());
    }
    std::string operator()(const multiplexer::physical::IdentityServiceMetadataVerified& e) const {
      return fmt::format("IdentityServiceMetadataVerified {{ peer: {} }}", e.peer.to_string());
    }
    // Either side may be absent: a first link has no old id and a lost last link has no new one.
    // The absent side is printed as None.
    std::string operator()(const multiplexer::ActiveConnChanged& e) const {
      auto id = [](const std::optional<multiplexer::PhyId>& p) { return p ? p->display() : std::string("None"); };
      return fmt::format("ActiveConnChanged {{ new_active: {}, old_active: {}, remote: {} }}", id(e.new_active),
                         id(e.old_active), e.remote);
    }
  } visitor;
  return std::visit(visitor, event);
}

// Keeps the last four decimal digits for the diagnostics: 123456789 becomes 6789. Leading zeros
// vanish, so 120042 becomes 42, and two ids that differ by a multiple of 10000 give the same
// result. Use it for display, not as a key.
std::int64_t short_id(transports::NetworkId id) { return id.id % 10000; }

using VirtEventSender = runtime::mpsc::Sender<VirtEvent>;

// Each transport's connection manager, made when the transport starts: it reports to the mesh
// through the change signal, and its secured links become physical connections of the
// instance's virtual connections.
struct BuilderDeps {
  service_registry::ServiceRegistry registry;
  // Weak, so the builder, which the transport subsystem keeps, does not hold the virtual
  // connections alive by itself.
  std::weak_ptr<multiplexer::VirtualConnRepo> repo;
  PeerEventSender peer_events;
  std::shared_ptr<const multiplexer::physical::OnConnectingCell> on_connecting;
  // Shared by the managers of all transports, so one receiver hears about a change in any of them.
  std::shared_ptr<runtime::watch::Sender<std::uint64_t>> changed;
  VirtEventSender virt_events;
  // With the overlay on: the sessions of the transports' overlay links.
  std::shared_ptr<const mesh_topology::manager::L2SessionBuilder> l2_sessions;
};

// Returns a function that may run many times, once per started transport. It therefore copies out
// of its captured deps and never moves from them.
TransportConnectionManagerBuilder make_builder(BuilderDeps deps) {
  return [deps = std::move(deps)](transports::TransportId id, transports::LegacyTransport type,
                                  const transports::LocalAnnounceData& announce) {
    // Copied out so that the manager's callback captures just the signal and not the whole set of
    // dependencies.
    auto changed = deps.changed;
    auto owned = std::make_unique<TransportConnectionManager>(
        id, type, announce, deps.registry, [changed] { changed->send_modify([](std::uint64_t& v) { ++v; }); });
    // The on_joined callback reports a new physical connection as a VirtualConnJoined that
    // handle_virt_event later passes to presence. Its send result is dropped on purpose: a failed
    // send leaves the link itself untouched.
    mesh_topology::manager::PhyBuilderDeps phy{
        .registry = deps.registry,
        // Without the repository the instance is closing: the manager then builds no connection.
        .repo = deps.repo.lock(),
        .transport = type,
        .peer_events = deps.peer_events,
        .on_connecting = deps.on_connecting,
        .duplicate_keeper = nullptr,
        .make_setup = nullptr,
        .on_joined =
            [events = deps.virt_events, id, type](transports::ConnectionId connection, const base::PeerPubkey& peer) {
              (void)events.try_send(VirtEvent{VirtualConnJoined{connection, id, type, false, peer}});
            },
    };
    owned->set_phy_conn_builder(std::make_shared<const mesh_topology::manager::PhyConnBuilder>(
        mesh_topology::manager::make_phy_conn_builder(std::move(phy))));
    // Null when the overlay network is switched off, since with_presence then has no network
    // service to take a session builder from.
    owned->set_l2_session_builder(deps.l2_sessions);
    ManagedConnections made;
    // The raw pointer has to be taken before the next line moves the owner away. It stays valid
    // for as long as locked is held, and callers take the lock of locked before they go through
    // it.
    made.manager = owned.get();
    made.locked = std::make_shared<transport_tcp::LockedTransportManager>(std::move(owned));
    return made;
  };
}

// The live managers of the map, in its order.
runtime::Task<std::vector<ManagedConnections>> live_managers(const TransportConnectionsService& connections) {
  // Collects strong references under the map's read lock, which is released on return, so callers
  // can wait for each manager's lock without blocking the map. Entries whose manager has ended are
  // skipped here and erased by poll_connection_managers. The service is taken by reference into a
  // coroutine, so it must outlive the await.
  std::vector<ManagedConnections> out;
  auto map = co_await connections.map().read();
  for (const auto& [id, weak] : *map) {
    if (auto live = weak.upgrade()) out.push_back(std::move(*live));
  }
  co_return out;
}

}  // namespace

// Moves the assembled state to the heap. A MeshSubsystem that has been moved from holds a null
// parts_, and its methods must not be called.
MeshSubsystem::MeshSubsystem(Parts parts) : parts_(std::make_unique<Parts>(std::move(parts))) {}
// The move constructor and the destructor are defaulted in this source file because unique_ptr
// needs the full definition of Parts to destroy it.
MeshSubsystem::MeshSubsystem(MeshSubsystem&&) noexcept = default;
MeshSubsystem::~MeshSubsystem() = default;

// Makes the peer's own presence, starts it and then leaves the wiring to with_presence. The
// version range is moved out of inputs here, while the other inputs are still whole when they are
// passed on.
runtime::Task<MeshSubsystem::Shared> MeshSubsystem::new_lume_peer(MeshInputs inputs) {
  auto identity = inputs.registry.get<auth::identity_source::IdentitySource>();
  auto presence = std::make_shared<PeerPresence>(inputs.local_announce, std::move(identity), sdk_version::human_readable_sdk_version());
  presence->start(inputs.registry, std::move(inputs.protocol_version_range));
  // Multihop needs both the parameter and a factory in the inputs. With the parameter on and no
  // factory, presence carries on without it and nothing is raised.
  const bool use_multihop = inputs.registry.get<configuration::ParameterStore>()->get<bool>("presence_use_multihop");
  if (use_multihop && inputs.multihop_presence) {
    presence->enable_multihop(inputs.multihop_presence(presence->local_manager()));
  }
  co_return co_await with_presence(std::move(inputs), std::move(presence));
}

// Wires the parts together in dependency order: registered services, channel services, overlay,
// virtual connections, and then the manager builder that refers to them. A duplicate registration
// or an absent required factory panics, so a half-wired subsystem is never returned.
runtime::Task<MeshSubsystem::Shared> MeshSubsystem::with_presence(MeshInputs inputs,
                                                                  std::shared_ptr<Presence> presence) {
  service_registry::ServiceRegistry& registry = inputs.registry;
  // The identity is read when the listener starts; a registry without one is a composition fault.
  (void)registry.get<auth::identity_source::IdentitySource>();
  auto params = registry.get<configuration::ParameterStore>();

  // The managers' change signal: a version bumped on every change, never read for its value.
  // No structured bindings here: they would live across the overlay's construction below.
  auto changed_pair = runtime::watch::channel<std::uint64_t>(0);
  auto changed = std::make_shared<runtime::watch::Sender<std::uint64_t>>(std::move(changed_pair.first));

  const bool replication_over_ovl = params->get<bool>("replication_over_ovl");
  const bool network_enable_ovl = params->get<bool>("network_enable_ovl");
  if (replication_over_ovl && !network_enable_ovl) ZLOG_WARN(kMeshTarget, kOverlayReplicationWithoutNetwork);

  // register_inner gives a true result when a service of that type was there already. That would
  // mean two subsystems share one registry, hence the panic.
  if (registry.register_inner(transports::MeshStateTracker())) {
    zelto::panic("MeshStateTracker should not have been registered");
  }
  auto mesh_state = registry.get<transports::MeshStateTracker>();
  if (registry.register_inner(peers_virtual_collection::PeersDataProviderService::from_presence(presence))) {
    zelto::panic("PeersDataProviderService should not have been registered");
  }

  // The transport subsystem may have registered its map already; a different one would split
  // the managers between two maps.
  if (auto existing = registry.try_get<TransportConnectionsService>()) {
    // Compares addresses, not contents: two equal but separate maps would still leave the
    // transports adding managers to one while this class reads the other.
    if (&existing->map() != &inputs.connections.map()) {
      zelto::panic("TransportConnectionsService should not have been registered");
    }
  } else if (registry.register_inner(inputs.connections)) {
    zelto::panic("TransportConnectionsService should not have been registered");
  }

  // Created before the builder so that both the builder and Parts can hold the same cell.
  auto connection_request_handler = empty_cell<multiplexer::physical::OnConnectingCallback>();
  auto executor = registry.get<utils::TaskExecutor>();
  auto channel_repo = channels::ChannelRepo::create(*executor);

  // The overlay network runs beside the service channels when it is switched on.
  std::shared_ptr<network::service::NetworkService> network;
  // Registering the network hands its shutdown to the registry. The local pointer is kept for the
  // overlay's endpoint and the session builder below, and stays null when the parameter is off.
  if (network_enable_ovl) {
    network = network::service::NetworkService::from_registry(registry, channel_repo, nullptr);
    if (registry.register_inner(network::service::RegisteredNetworkService{network})) {
      zelto::panic("this should be the first registration");
    }
  }
  if (!inputs.replication_service) zelto::panic("the replication service should exist for lume peer");
  // The factory itself is checked before the call and its result after it, since an empty
  // std::function-like input and a factory that returns null are separate failures.
  std::shared_ptr<channels::Service> replication = inputs.replication_service(channel_repo);
  if (!replication) zelto::panic("the replication service should exist for lume peer");
  channel_repo->register_service(channels::kReplicationServiceId, std::move(replication));
  // Blob transfer is optional, unlike replication: no factory means no blob service. A factory
  // that was given but yields null is still a composition error.
  if (inputs.blob_service) {
    std::shared_ptr<channels::Service> blob = inputs.blob_service(channel_repo);
    if (!blob) zelto::panic("the blob service factory built no service");
    channel_repo->register_service(channels::kBlobServiceId, std::move(blob));
  }

  // Replication over the overlay as well, when both parameters say so; the service channels
  // carry it in any case.
  std::shared_ptr<overlay::OverlayReplication> overlay_replication;
  // With replication_over_ovl true and network_enable_ovl false, network is null, so this block is
  // skipped and the warning logged above is the only effect.
  if (replication_over_ovl && network) {
    if (!inputs.overlay_apps) zelto::panic("overlay replication needs the peer's applications");
    auto creating = overlay::OverlayReplication::create(overlay::OverlayReplicationInputs{
        .registry = registry,
        .apps = inputs.overlay_apps,
        .blob_apps = inputs.overlay_blob_apps,
        .endpoint = network->quic_bus(),
        .tracker = mesh_state,
    });
    overlay_replication = co_await std::move(creating);
  }

  // The unbounded queue lets connection callbacks report without waiting. Copies of the sender go
  // to the acceptor's events, to the wrapper that reports connection ends and to the manager
  // builder, and start passes the one receiver to the listener task.
  auto [virt_tx, virt_rx] = runtime::mpsc::unbounded_channel<VirtEvent>();
  channels::VirtMeshEvents events;
  // The returned bool tells the acceptor whether the event was queued; it is false when the send
  // fails.
  events.conn_up = [tx = virt_tx](const channels::VirtualConnUp& up) { return tx.try_send(VirtEvent{up}).has_value(); };
  events.active_changed = [tx = virt_tx](const multiplexer::ActiveConnChanged& change) {
    return tx.try_send(VirtEvent{change}).has_value();
  };
  // Has to be set before virt_repo is moved into the repository on the next statement. The wrapper
  // around the acceptor gets its own sender, so that the end of a virtual connection reaches the
  // same queue as its start.
  inputs.virt_repo.acceptor = report_virtual_conn_ends(
      std::make_unique<channels::ChannelVirtAcceptor>(channel_repo, registry, std::move(events)), virt_tx);
  auto virtual_connections = std::make_shared<multiplexer::VirtualConnRepo>(std::move(inputs.virt_repo));

  mesh_topology::MeshChooser chooser(registry);
  chooser.set_local_network_id(inputs.local_announce.network_id);

  if (!inputs.install_builder) zelto::panic("the transport subsystem should take the connection-manager builder");
  // Installed only after the repository, the request cell and the network exist, because a
  // transport may start and build its manager from this point on. It also has to precede the block
  // below, which moves those local pointers into Parts.
  inputs.install_builder(make_builder(BuilderDeps{
      .registry = registry,
      .repo = virtual_connections,
      .peer_events = inputs.peer_events_tx,
      .on_connecting = connection_request_handler,
      .changed = changed,
      .virt_events = virt_tx,
      .l2_sessions = network ? network->l2_session_builder() : nullptr,
  }));

  Parts parts{
      .registry = registry,
      .peer_events = inputs.peer_events_tx,
      .chooser = std::move(chooser),
      .virtual_connections = std::move(virtual_connections),
      .presence = std::move(presence),
      .legacy_presence_callback = empty_cell<PresenceCallback>(),
      .presence_observers = std::make_shared<shutdown::UntilShutdown<PresenceObservers>>(PresenceObservers()),
      .connection_request_handler = std::move(connection_request_handler),
      .channel_repo = std::move(channel_repo),
      .presence_listener_task = empty_task_cell(),
      .peer_listener_task = empty_task_cell(),
      .peer_key_log_task = empty_task_cell(),
      .connections = inputs.connections,
      .mesh_state = std::move(mesh_state),
      .overlay_replication = std::move(overlay_replication),
  };
  co_return co_await start(MeshSubsystem(std::move(parts)), std::move(inputs.peer_events_rx), std::move(virt_rx),
                           std::move(changed_pair.second));
}

runtime::Task<MeshSubsystem::Shared> MeshSubsystem::start(MeshSubsystem subsystem, PeerEventReceiver peer_events,
                                                          runtime::mpsc::Receiver<VirtEvent> virt_events,
                                                          runtime::watch::Receiver<std::uint64_t> changes) {
  // The services and the peer id are read before the subsystem moves into the cell, as parts_ is
  // null in the local object afterwards.
  auto executor = subsystem.parts_->registry.get<utils::TaskExecutor>();
  auto identity = subsystem.parts_->registry.get<auth::identity_source::IdentitySource>();
  const std::string local_peer_id = (*identity)->peer_public_key().borrow()->to_string();

  Shared shared = Cell::make(std::move(subsystem));
  // The write lock is held until this function returns. A spawned task may run at once, but it
  // cannot lock the subsystem before the task handles are stored.
  auto guard = co_await shared->write();
  // The listener gets a weak reference because the subsystem holds the listener's handle; a strong
  // one would make the two keep each other alive.
  std::weak_ptr<Cell> weak = shared;
  auto task = executor->spawn_scoped(
      utils::TaskSpan::named("peer_event_listener", logging::Level::Debug, field("peer.id", local_peer_id)),
      peer_event_listener(std::move(weak), std::move(peer_events), std::move(virt_events), std::move(changes)));
  guard->parts_->peer_listener_task->store(std::move(task));
  guard->parts_->peer_key_log_task->store(
      executor->spawn_scoped(utils::TaskSpan::named("peer_key_log", logging::Level::Debug),
                             peers_virtual_collection::log_peer_keys_periodically(guard->parts_->registry)));
  // A presence that offers no change listener gets no notification task. Its task cell then stays
  // empty.
  if (auto listener = guard->parts_->presence->subscribe()) {
    // Links the two halves of the task: the debouncer bumps this signal and the notifier waits on
    // it. The number itself carries no meaning.
    auto [signal_tx, signal_rx] = runtime::watch::channel<std::uint64_t>(0);
    auto signal = std::make_shared<runtime::watch::Sender<std::uint64_t>>(std::move(signal_tx));
    auto notifications = executor->spawn_scoped(
        utils::TaskSpan::named("presence_event_listener", logging::Level::Debug),
        presence_notifications(std::move(*listener), std::move(signal), std::move(signal_rx),
                               std::weak_ptr<Presence>(guard->parts_->presence), guard->parts_->legacy_presence_callback,
                               guard->parts_->presence_observers,
                               subsystem_notifier(guard->parts_->registry)));
    guard->parts_->presence_listener_task->store(std::move(notifications));
  }
  co_return shared;
}

runtime::Task<void> MeshSubsystem::presence_notifications(
    presence::ChangeListener listener, std::shared_ptr<runtime::watch::Sender<std::uint64_t>> signal,
    runtime::watch::Receiver<std::uint64_t> signals, std::weak_ptr<Presence> weak_presence,
    std::shared_ptr<shutdown::UntilShutdown<PresenceCallback>> legacy,
    std::shared_ptr<shutdown::UntilShutdown<PresenceObservers>> observers,
    std::shared_ptr<const zql_shared::CollectionChangeNotifier> notifier) {
  // The lambda captures nothing and takes all it needs as parameters, because a coroutine copies
  // or moves its parameters into its own frame, while captures stay in the closure object and
  // could be destroyed first.
  auto notify = [](runtime::watch::Receiver<std::uint64_t> signals, std::weak_ptr<Presence> weak_presence,
                   std::shared_ptr<shutdown::UntilShutdown<PresenceCallback>> legacy,
                   std::shared_ptr<shutdown::UntilShutdown<PresenceObservers>> observers,
                   std::shared_ptr<const zql_shared::CollectionChangeNotifier> notifier) -> runtime::Task<void> {
    for (;;) {
      // Each round waits for a change and then marks it as seen, so changes that pile up while the
      // host is being called lead to one further round and not to one each. A false result ends
      // the task.
      if (!co_await signals.changed()) co_return;
      (void)signals.borrow_and_update();
      // Locked afresh on each round, so the task keeps presence alive only while it is delivering
      // a notification and ends once presence is gone.
      auto presence = weak_presence.lock();
      if (!presence) co_return;
      // Live queries on the peers collection run again before the host hears of the new graph.
      if (notifier) notifier->notify(std::string(zql_shared::system_collections::kPeers));
      // The callback and the observers are loaded per round and each is skipped when its cell is
      // empty. The JSON text is built only when there is a callback to receive it.
      if (auto callback = legacy->load()) (*callback)(presence->presence_graph().to_json());
      if (auto registry = observers->load()) registry->notify_all(presence->presence_graph());
    }
  };
  (void)co_await runtime::select(presence::run_debouncer(std::move(listener), std::move(signal)),
                                 notify(std::move(signals), std::move(weak_presence), std::move(legacy),
                                        std::move(observers), std::move(notifier)));
}

// Fails with the cell's error when the observer list can no longer be borrowed, so the caller
// learns that its callback was not stored.
std::expected<PresenceObserverId, shutdown::UntilShutdownError> MeshSubsystem::presence_register_observer(
    PresenceObserverCallback callback) const {
  auto registry = parts_->presence_observers->try_borrow_to("register presence observer");
  if (!registry) return std::unexpected(registry.error());
  return (*registry)->insert(std::move(callback));
}

// Does nothing when the cell holds no observer list, which makes a late cancel harmless for the
// caller.
void MeshSubsystem::presence_observer_cancel(const PresenceObserverId& id) const {
  if (auto registry = parts_->presence_observers->load()) registry->cancel(id);
}

// No observer list counts as cancelled, since no callback can be reached through it any more.
bool MeshSubsystem::presence_observer_is_cancelled(const PresenceObserverId& id) const {
  auto registry = parts_->presence_observers->load();
  return !registry || registry->is_cancelled(id);
}

void MeshSubsystem::log_event(const PeerEvent& event) {
  ZLOG_DEBUG("zelto_transports", "transport peer_event", field("peer_event", debug_of(event)));
}

// Logging comes first because the event is moved into presence on the next line.
void MeshSubsystem::handle_peer_event(PeerEvent event) {
  log_event(event);
  parts_->presence->handle_event(PresenceEvent{std::move(event)});
}

// Translates each report about a virtual connection into what presence and the mesh state need.
// The chain ends in std::get, which throws std::bad_variant_access for an alternative not handled
// above it, so a new kind of VirtEvent needs its own branch before that point.
void MeshSubsystem::handle_virt_event(const VirtEvent& event) {
  if (const auto* up = std::get_if<channels::VirtualConnUp>(&event)) {
    ZLOG_DEBUG("zelto_transports", "transport peer_event",
               field("peer_event", fmt::format("VirtConnCreated {{ target: {}, prefer_ovl: {} }}",
                                               up->peer.key.to_string(), up->prefer_ovl)));
    // Only the mesh state hears of a new virtual connection. Presence learns of the physical link
    // through the joined event below.
    parts_->mesh_state->send(transports::MeshEvent::legacy_up(up->peer.key, up->prefer_ovl));
    peers_virtual_collection::log_peer_key(up->peer.key, "new connection");
    return;
  }
  if (const auto* joined = std::get_if<VirtualConnJoined>(&event)) {
    ZLOG_DEBUG("zelto_transports", "transport peer_event",
               field("peer_event",
                     fmt::format("VirtConnJoined {{ id: {}, transport_id: {}, transport_type: {}, is_tarvo: {} }}",
                                 joined->id.value, joined->transport_id.value,
                                 transports::legacy_transport_name(joined->transport_type), joined->is_tarvo)));
    parts_->presence->handle_event(PresenceEvent{*joined});
    return;
  }
  if (const auto* destroyed = std::get_if<VirtualConnDestroyed>(&event)) {
    ZLOG_DEBUG("zelto_transports", "transport peer_event",
               field("peer_event", fmt::format("VirtConnDestroyed {{ target: {} }}", destroyed->peer.to_string())));
    // The end of a virtual connection goes to both: presence drops its view first, then the mesh
    // state marks the peer down.
    parts_->presence->handle_event(PresenceEvent{*destroyed});
    parts_->mesh_state->send(transports::MeshEvent::legacy_down(destroyed->peer));
    return;
  }
  const auto& change = std::get<multiplexer::ActiveConnChanged>(event);
  // This is a copy, so change.remote can still be read after the copy has been moved into presence
  // further down.
  PeerEvent as_peer_event{change};
  log_event(as_peer_event);
  // Parsed before anything is forwarded. An unreadable key therefore leaves presence and the mesh
  // state both untouched, and not just one of them updated.
  auto peer = base::PeerPubkey::parse(change.remote);
  if (!peer) {
    // The virtual connection names its peer by the key's text; one that does not parse names
    // no peer the mesh state could hold.
    ZLOG_WARN(kMeshTarget, "active connection change of an unreadable peer key", field("remote", change.remote));
    return;
  }
  // The mesh state call below receives link counts of 0 or 1, new before old. A first link gives 1
  // and 0, a lost last link gives 0 and 1, and a switch from one link to another gives 1 and 1.
  parts_->presence->handle_event(PresenceEvent{std::move(as_peer_event)});
  // Gaining an active link from none marks the peer active, losing the last one inactive; a
  // switch between two links changes nothing.
  parts_->mesh_state->handle_active_conn_change(*peer, change.new_active ? 1 : 0, change.old_active ? 1 : 0);
}

// Works in two phases: under the map's read lock it moves the managers' queued events to presence
// and notes ended transports, then it erases those under the write lock. The inner block matters,
// because the write lock could not be granted while this task still held the read lock.
runtime::Task<void> MeshSubsystem::poll_connection_managers() {
  std::vector<transports::TransportId> gone;
  {
    auto map = co_await parts_->connections.map().read();
    for (const auto& [id, weak] : *map) {
      auto live = weak.upgrade();
      if (!live) {
        gone.push_back(id);
        continue;
      }
      // Filled under the manager's lock but delivered after its release, so presence never runs
      // while that manager is blocked.
      std::vector<mesh_topology::manager::PresenceEvent> events;
      {
        auto manager = co_await live->locked->write();
        events = live->manager->drain_presence_events();
      }
      for (auto& e : events) parts_->presence->handle_event(PresenceEvent{std::move(e)});
    }
  }
  // Skips the write lock in the usual case where no transport has ended, so other readers of the
  // map are not held up.
  if (gone.empty()) co_return;
  auto map = co_await parts_->connections.map().write();
  for (const auto& id : gone) {
    // The map was unlocked between the two phases, so each id is looked up again. If transport 7
    // had ended in the first phase and was restarted since, its entry upgrades now and is kept,
    // and presence is not told that it has gone.
    auto it = map->find(id);
    // A transport that started again under the same id keeps its new entry.
    if (it == map->end() || it->second.upgrade()) continue;
    map->erase(it);
    parts_->presence->handle_event(PresenceEvent{TransportGone{id}});
  }
}

// Draining empties the manager's list, so each permanent failure is passed to the chooser once.
runtime::Task<void> MeshSubsystem::block_permanently_failed() {
  auto managers = co_await live_managers(parts_->connections);
  for (auto& m : managers) {
    auto manager = co_await m.locked->write();
    for (const auto& announce : m.manager->drain_permanent_failure_announces()) {
      std::optional<transports::RemoteDiscoveryAnnounce> a(announce);
      parts_->chooser.block_remote_peer(a);
    }
  }
}

// Feeds three kinds of refusal to the chooser: peer full, link evicted, and link ended by the
// peer. They are recorded by network id together with transport type, so a refusal on one
// transport is distinct from one on another. Announces without a network id are drained as well
// but leave no record.
runtime::Task<void> MeshSubsystem::record_at_capacity_peers() {
  auto managers = co_await live_managers(parts_->connections);
  for (auto& m : managers) {
    auto manager = co_await m.locked->write();
    const auto type = m.manager->transport_type();
    for (const auto& a : m.manager->drain_at_capacity_announces()) {
      if (a.network_id) parts_->chooser.record_at_capacity(*a.network_id, type);
    }
    for (const auto& a : m.manager->drain_evicted_announces()) {
      if (a.network_id) parts_->chooser.record_evicted(*a.network_id, type);
    }
    for (const auto& a : m.manager->drain_peer_terminated_announces()) {
      if (a.network_id) parts_->chooser.record_peer_terminated(*a.network_id, type);
    }
  }
}

// Runs one full round of choosing. The manager's reports are drained into the chooser before
// choose is called, so that its decisions already reflect the latest failures and limits.
runtime::Task<void> MeshSubsystem::update_mesh() {
  co_await block_permanently_failed();
  co_await record_at_capacity_peers();
  const mesh_topology::PresencePeers multihop = parts_->presence->multihop_peers();

  auto managers = co_await live_managers(parts_->connections);
  std::vector<mesh_topology::SharedManager> views;
  views.reserve(managers.size());
  for (auto& m : managers) {
    auto manager = co_await m.locked->write();
    // Refreshes are applied before failures. A peer that appears in both lists therefore ends the
    // step with its failure recorded, not with a cleared cooldown.
    for (const auto& id : m.manager->drain_refreshed_peer_ids()) parts_->chooser.clear_connect_cooldown(id);
    for (const auto& id : m.manager->drain_failed_peer_ids()) parts_->chooser.record_connect_failure(id);
    // The view is made while the manager is locked, and the lock is released at the end of each
    // pass. No manager is locked by this method while the chooser runs.
    views.push_back(std::make_shared<mesh_topology::GuardedManager>(std::make_unique<ManagerSnapshot>(*m.manager)));
  }
  // Counts rounds that reached the choosing step, including those that yield no decision.
  ++parts_->mesh_updates;
  const auto decisions = parts_->chooser.choose(views, multihop);
  co_await execute_decisions(decisions);
}

// Carries out decisions one at a time. Each transport is looked up again because it may have
// stopped since the choice was made, in which case the decision is dropped. Failures are logged
// and do not stop the remaining decisions.
runtime::Task<void> MeshSubsystem::execute_decisions(std::span<const mesh_topology::MeshDecision> decisions) {
  for (const auto& d : decisions) {
    std::optional<ManagedConnections> live;
    {
      // The map lock ends with this block, before the manager's lock is awaited. The upgraded copy
      // keeps the manager alive in between.
      auto map = co_await parts_->connections.map().read();
      auto it = map->find(d.transport_id);
      if (it != map->end()) live = it->second.upgrade();
    }
    if (!live) continue;
    const std::string connection_id = std::to_string(d.connection_id.value);
    const std::string transport_type(transports::legacy_transport_name(d.transport_type));
    const std::string reason(d.reason_name());
    auto manager = co_await live->locked->write();
    // Disconnect is the only kind tested for; any other kind falls through to a connection
    // attempt.
    if (d.kind == mesh_topology::DecisionKind::Disconnect) {
      ZLOG_INFO(kMeshTarget, "Mesh chooser requesting disconnection", field("connection_id", connection_id),
                field("transport_type", transport_type), field("reason", reason));
      if (auto r = live->manager->terminate_connection(d.connection_id); !r) {
        ZLOG_DEBUG(kMeshTarget, "terminate_connection failed", field("connection_id", connection_id));
      }
      continue;
    }
    ZLOG_INFO(kMeshTarget, "Mesh chooser requesting connection", field("connection_id", connection_id),
              field("transport_type", transport_type), field("reason", reason));
    auto r = live->manager->connect_to_peer(d.connection_id);
    if (r) continue;
    // A throttled BLE attempt was put off and did not fail, so it is logged at the lower trace
    // level.
    if (r.error().kind() == transports::ManagerConnectError::Kind::BleThrottled) {
      ZLOG_TRACE(kMeshTarget, "Outbound BLE connect deferred by gate", field("id", connection_id));
    } else {
      ZLOG_DEBUG(kMeshTarget, "connect_to_peer failed", field("error", r.error().message()));
    }
  }
}

namespace {
// The values are matched by position, so this order has to follow the field order of the result
// type.
dto::UdpLatencyDiagnostics udp_latency(const transport_udp::LatencySnapshot& l) {
  return {l.count, l.p50_secs, l.p99_secs, l.max_secs};
}

// Copied field by field: a counter added to the snapshot shows up in the diagnostics only once it
// has a line here.
dto::UdpTransportDiagnostics udp_diagnostics(const transport_udp::UdpTransportSliSnapshot& s) {
  dto::UdpTransportDiagnostics d;
  d.datagrams_enqueued = s.datagrams_enqueued;
  d.datagrams_delivered = s.datagrams_delivered;
  d.outbound_processing_duration_secs = udp_latency(s.outbound_processing_duration_secs);
  d.inbound_processing_duration_secs = udp_latency(s.inbound_processing_duration_secs);
  d.socket_send_errors = s.socket_send_errors;
  d.socket_receive_errors = s.socket_receive_errors;
  d.recv_dropped_no_sender = s.recv_dropped_no_sender;
  d.recv_dropped_no_sink = s.recv_dropped_no_sink;
  d.sink_delivery_failures = s.sink_delivery_failures;
  d.overlay_outgoing_failures = s.overlay_outgoing_failures;
  d.overlay_incoming_rejections = s.overlay_incoming_rejections;
  d.published_interface_handlers = s.published_interface_handlers;
  d.interface_discovery_failures = s.interface_discovery_failures;
  d.candidate_notifications_succeeded = s.candidate_notifications_succeeded;
  d.candidate_notifications_filtered = s.candidate_notifications_filtered;
  d.candidate_notification_failures = s.candidate_notification_failures;
  d.byod_notification_retries = s.byod_notification_retries;
  return d;
}
}  // namespace

// Takes one manager's read lock at a time, so the entries for different transports may describe
// slightly different moments.
runtime::Task<dto::TransportsDiagnostics> MeshSubsystem::diagnostics() const {
  dto::TransportsDiagnostics out;
  // Zero while the instance has run no UDP transport.
  if (auto udp = parts_->registry.try_get<transport_udp::UdpTransportSliService>()) {
    out.udp = udp_diagnostics(udp->state->snapshot());
  }
  auto managers = co_await live_managers(parts_->connections);
  for (auto& m : managers) {
    auto manager = co_await m.locked->read();
    dto::SingleTransport t;
    t.connection_type = std::string(transports::legacy_transport_name(m.manager->transport_type()));
    // Used for inbound and outbound links alike, which end up in one list. A connection whose
    // hello carries no network id is left out.
    auto add_connected = [&t](const auto& established) {
      for (const auto& [id, entry] : established) {
        if (entry->hello.network_id) t.connected.push_back(short_id(*entry->hello.network_id));
      }
    };
    add_connected(m.manager->iter_established_inbound_connections());
    add_connected(m.manager->iter_established_outbound_connections());
    for (const auto& id : m.manager->iter_connectable_peers()) {
      auto peer = m.manager->discovered_peer(id);
      // Here an unknown network id is kept as a 1, so the length of the list still equals the
      // number of connectable peers. A peer with network id 123456 is shown as 3456.
      t.disconnected.push_back(peer && peer->network_id ? short_id(*peer->network_id) : 1);
    }
    // Sorting makes the report independent of the order in which the manager's containers are
    // walked.
    std::sort(t.connected.begin(), t.connected.end());
    std::sort(t.disconnected.begin(), t.disconnected.end());
    out.transports.push_back(std::move(t));
  }
  co_return out;
}

// Stops the parts one after another and merges what each leaves behind into one residue. The tasks
// come last, so presence_notifications may still run a round while the earlier parts are already
// stopping. The pointers in Parts are not reset, so the accessors below still return them
// afterwards.
runtime::Task<shutdown::Residue> MeshSubsystem::shutdown() const {
  const Parts& p = *parts_;
  std::vector<shutdown::Residue> residues;
  if (p.overlay_replication) residues.push_back(co_await p.overlay_replication->shutdown());
  residues.push_back(co_await p.registry.shutdown());
  residues.push_back(co_await p.chooser.shutdown());
  residues.push_back(co_await p.virtual_connections->shutdown());
  residues.push_back(co_await p.presence->shutdown());
  residues.push_back(co_await p.legacy_presence_callback->shutdown());
  residues.push_back(co_await p.presence_observers->shutdown());
  residues.push_back(co_await p.connection_request_handler->shutdown());
  residues.push_back(co_await p.channel_repo->shutdown());
  residues.push_back(co_await p.presence_listener_task->shutdown());
  residues.push_back(co_await p.peer_listener_task->shutdown());
  residues.push_back(co_await p.peer_key_log_task->shutdown());
  co_return shutdown::Residue::hold(std::move(residues));
}

// This and the accessors below that return references point into the heap-held Parts, so those
// references are valid for the subsystem's lifetime and survive a move of it.
const service_registry::ServiceRegistry& MeshSubsystem::registry() const { return parts_->registry; }
const std::shared_ptr<channels::ChannelRepo>& MeshSubsystem::channel_repo() const { return parts_->channel_repo; }
const std::shared_ptr<multiplexer::VirtualConnRepo>& MeshSubsystem::virtual_connections() const {
  return parts_->virtual_connections;
}
const std::shared_ptr<transports::MeshStateTracker>& MeshSubsystem::mesh_state() const { return parts_->mesh_state; }
const std::shared_ptr<Presence>& MeshSubsystem::presence() const { return parts_->presence; }
const mesh_topology::MeshChooser& MeshSubsystem::chooser() const { return parts_->chooser; }
const std::shared_ptr<multiplexer::physical::OnConnectingCell>& MeshSubsystem::connection_request_handler() const {
  return parts_->connection_request_handler;
}
const std::shared_ptr<shutdown::UntilShutdown<PresenceCallback>>& MeshSubsystem::legacy_presence_callback() const {
  return parts_->legacy_presence_callback;
}
// A plain integer, not an atomic one, so it must not be read while update_mesh may be running on
// another thread.
std::uint64_t MeshSubsystem::mesh_updates() const { return parts_->mesh_updates; }
// Null unless both overlay parameters were on at construction, so callers have to check it.
const std::shared_ptr<overlay::OverlayReplication>& MeshSubsystem::overlay_replication() const {
  return parts_->overlay_replication;
}

}  // namespace zelto::peer::subsystems::mesh
