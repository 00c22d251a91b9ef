// The mesh subsystem: the part of a running peer between the transports and the services. It
// owns the channel repository, the virtual-connection repository, the mesh chooser and the
// mesh-state tracker, gives every transport a connection manager wired to them, and runs the one
// task that turns what the managers and connections report into presence, mesh state and connect
// and disconnect decisions.
//
// The peer keeps it in a RwLockWithShutdown cell. Only the listener task changes it (under the
// write lock, one branch at a time); diagnostics read it. Lock order: the mesh, then the map of
// connection managers, then one manager at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "channels/repo.h"
#include "channels/service.h"
#include "channels/virt_protocol.h"
#include "mesh_topology/chooser.h"
#include "mesh_topology/decision.h"
#include "multiplexer/multiplexer.h"
#include "multiplexer/physical/setup.h"
#include "multiplexer/virt/repo.h"
#include "peer/cell/rw_lock_with_shutdown.h"
#include "peer/dto/transports_diagnostics.h"
#include "peer/overlay/overlay_replication.h"
#include "peer/subsystems/mesh/presence.h"
#include "peer/subsystems/mesh/presence_observers.h"
#include "peer/subsystems/transport_connections.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "zql_shared/collection_change_notifier.h"
#include "service_registry/service_registry.h"
#include "shutdown/residue.h"
#include "shutdown/until_shutdown.h"
#include "transports/announce/announce.h"
#include "transports/mesh_event/mesh_state.h"
#include "utils/kron.h"

namespace zelto::peer::subsystems::mesh {

// What the physical connections' set-up tells the mesh of a peer.
using PeerEvent = multiplexer::physical::PeerEvent;
using PeerEventSender = runtime::mpsc::Sender<PeerEvent>;
using PeerEventReceiver = runtime::mpsc::Receiver<PeerEvent>;

// What a virtual connection tells the mesh: that it came up, that a physical connection joined
// it, that its active link changed, and that the last virtual connection to its peer ended (one
// per application may run to the same peer; see `virt_ends.h`). The virtual connection's own task
// tells the first, third and last, and the last before the repository lets a successor to the
// same peer start, so one channel keeps them in order per peer.
using VirtEvent =
    std::variant<channels::VirtualConnUp, VirtualConnJoined, multiplexer::ActiveConnChanged, VirtualConnDestroyed>;

// A callback that takes the presence graph as JSON text.
using PresenceCallback = std::function<void(std::string)>;

inline constexpr std::string_view kMeshTarget = "zelto_peer::subsystems::mesh";

// The warning for an overlay replication asked for without the overlay network.
inline constexpr std::string_view kOverlayReplicationWithoutNetwork =
    "`replication_over_ovl` is enabled but `network_enable_ovl` is not. Ignoring `replication_over_ovl` and falling "
    "back to legacy channel-based replication. To use OVL replication, set both system parameters to `true` at "
    "startup.";

// What the peer's composition hands the mesh.
struct MeshInputs {
  // Holds the task executor, the parameter store, the identity source, the protocol-version
  // chooser and the transport-id counter.
  service_registry::ServiceRegistry registry;
  // The transport subsystem's: the announce every manager offers, and the map of its managers.
  transports::LocalAnnounceData local_announce;
  TransportConnectionsService connections;
  // Hands the transport subsystem the builder of its connection managers.
  std::function<void(TransportConnectionManagerBuilder)> install_builder;
  // Builds the channel replication service, registered under its service id. Called once the
  // mesh-state tracker is registered, with the channel repository the service opens channels on.
  std::function<std::shared_ptr<channels::Service>(const std::shared_ptr<channels::ChannelRepo>&)>
      replication_service;
  // Builds the blob service (attachment transfer), registered under its service id beside the
  // replication service; none is registered when empty.
  std::function<std::shared_ptr<channels::Service>(const std::shared_ptr<channels::ChannelRepo>&)> blob_service{};
  // The peer's applications as replication over the overlay reaches them, used only when both
  // overlay parameters are on; without the first there is no replication over the overlay, without
  // the second no attachment transfer over it.
  std::shared_ptr<service::replication::ReplicationApps> overlay_apps{};
  std::shared_ptr<transfer::BlobApps> overlay_blob_apps{};
  // Both ends of the peer-event channel; copies of the sender go to every physical connection.
  PeerEventSender peer_events_tx;
  PeerEventReceiver peer_events_rx;
  // The peer's values for the virtual-connection repository; the mesh puts in the acceptor.
  multiplexer::VirtRepoOptions virt_repo;
  // Builds the multihop presence over the local presence manager, when `presence_use_multihop`
  // asks for it; without it presence knows the direct neighbours only.
  std::function<std::shared_ptr<presence::MultihopManager>(std::shared_ptr<presence::local::Manager>)>
      multihop_presence{};
  // The protocol version range the chooser publishes; presence shows the library's whole range
  // without it.
  std::optional<runtime::watch::Receiver<sync_docs::protocol::ProtocolVersionRange>> protocol_version_range{};
};

class MeshSubsystem {
 public:
  using Cell = cell::RwLockWithShutdown<MeshSubsystem>;
  using Shared = cell::SharedRwLockWithShutdown<MeshSubsystem>;

  // Builds the subsystem with a presence of the local peer and starts it. Every failure is a
  // fault of the composition and ends the process.
  static runtime::Task<Shared> new_lume_peer(MeshInputs inputs);
  // The same over a presence of the caller's.
  static runtime::Task<Shared> with_presence(MeshInputs inputs, std::shared_ptr<Presence> presence);

  // Built by the factories only; public for the cell's in-place construction.
  struct Parts;
  explicit MeshSubsystem(Parts parts);
  MeshSubsystem(MeshSubsystem&&) noexcept;
  MeshSubsystem(const MeshSubsystem&) = delete;
  MeshSubsystem& operator=(const MeshSubsystem&) = delete;
  ~MeshSubsystem();

  // News from a physical connection's set-up: handed to presence.
  void handle_peer_event(PeerEvent event);
  // News from a virtual connection: a new one goes into the mesh state, a joined link into
  // presence, an active-link change into presence and the mesh state, and its end into presence
  // and the mesh state, which forgets the peer and tells its subscribers.
  void handle_virt_event(const VirtEvent& event);
  static void log_event(const PeerEvent& event);

  // Hands presence what every live manager gathered, and forgets the managers that are gone.
  runtime::Task<void> poll_connection_managers();
  // The chooser blocks the peers whose connects failed for good.
  runtime::Task<void> block_permanently_failed();
  // The chooser backs off from the peers that were at capacity, evicted us or ended the
  // connection themselves.
  runtime::Task<void> record_at_capacity_peers();
  // One chooser round over the live managers, its decisions carried out.
  runtime::Task<void> update_mesh();
  // Carries the decisions out in order; one whose manager is gone is skipped, a failure does
  // not stop the others.
  runtime::Task<void> execute_decisions(std::span<const mesh_topology::MeshDecision> decisions);

  // Per live manager, under its read lock: the short ids (network id modulo 10000) of its
  // established connections that know the peer's network id, and of its connectable peers (1 for
  // one whose announce has none). No UDP transport runs in this build: its counters are zero.
  runtime::Task<dto::TransportsDiagnostics> diagnostics() const;

  // Shuts down, in order: replication over the overlay, the registry's services, the chooser, the virtual connections,
  // presence, the callback and handler cells, the channel repository and the listener task.
  runtime::Task<shutdown::Residue> shutdown() const;

  const service_registry::ServiceRegistry& registry() const;
  const std::shared_ptr<channels::ChannelRepo>& channel_repo() const;
  const std::shared_ptr<multiplexer::VirtualConnRepo>& virtual_connections() const;
  const std::shared_ptr<transports::MeshStateTracker>& mesh_state() const;
  // Null unless both overlay parameters were on when the mesh was built.
  const std::shared_ptr<overlay::OverlayReplication>& overlay_replication() const;
  const mesh_topology::MeshChooser& chooser() const;
  const std::shared_ptr<Presence>& presence() const;
  // Where the host's connection-request handler goes; every physical connection reads it.
  const std::shared_ptr<multiplexer::physical::OnConnectingCell>& connection_request_handler() const;
  const std::shared_ptr<shutdown::UntilShutdown<PresenceCallback>>& legacy_presence_callback() const;
  // The host's presence observers; after shutdown registration fails and every id reads as
  // cancelled.
  std::expected<PresenceObserverId, shutdown::UntilShutdownError> presence_register_observer(
      PresenceObserverCallback callback) const;
  void presence_observer_cancel(const PresenceObserverId& id) const;
  bool presence_observer_is_cancelled(const PresenceObserverId& id) const;
  // Chooser rounds run so far.
  std::uint64_t mesh_updates() const;

 private:
  static runtime::Task<Shared> start(MeshSubsystem subsystem, PeerEventReceiver peer_events,
                                     runtime::mpsc::Receiver<VirtEvent> virt_events,
                                     runtime::watch::Receiver<std::uint64_t> changes);

  // Debounces presence changes and, on each signal, hands the graph to the legacy callback and
  // the observers; ends when presence goes away.
  static runtime::Task<void> presence_notifications(
      presence::ChangeListener listener, std::shared_ptr<runtime::watch::Sender<std::uint64_t>> signal,
      runtime::watch::Receiver<std::uint64_t> signals, std::weak_ptr<Presence> weak_presence,
      std::shared_ptr<shutdown::UntilShutdown<PresenceCallback>> legacy,
      std::shared_ptr<shutdown::UntilShutdown<PresenceObservers>> observers,
      std::shared_ptr<const zql_shared::CollectionChangeNotifier> notifier);

  std::unique_ptr<Parts> parts_;
};

}  // namespace zelto::peer::subsystems::mesh
