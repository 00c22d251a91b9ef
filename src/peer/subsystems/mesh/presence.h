// What the mesh tells presence, and the presence it tells it to. Presence turns the mesh's news
// (what a physical connection's set-up learned of a peer, the links that joined virtual
// connections, their active-link changes and their ends, the connections the managers established
// and ended, transports that went away) into the picture of the mesh that the chooser ranks peers
// by and the presence graph the host reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "base/peer_pubkey.h"
#include "auth/identity_source.h"
#include "mesh_topology/manager/manager.h"
#include "mesh_topology/presence.h"
#include "multiplexer/physical/setup.h"
#include "presence/local/manager.h"
#include "presence/multihop_manager.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "utils/kron.h"
#include "shutdown/residue.h"
#include "transports/announce/announce.h"
#include "transports/model/ids.h"

namespace zelto::peer::subsystems::mesh {

// A transport's connection manager is gone, and with it every connection it held.
struct TransportGone {
  transports::TransportId transport_id;
  friend bool operator==(const TransportGone&, const TransportGone&) = default;
};

// A physical connection finished its set-up and joined the virtual connection of `peer`.
struct VirtualConnJoined {
  transports::ConnectionId id;
  transports::TransportId transport_id;
  transports::LegacyTransport transport_type = transports::LegacyTransport::Tcp;
  // Whether the peer is the cloud sync backend; no such peer connects in this build.
  bool is_tarvo = false;
  base::PeerPubkey peer;
  friend bool operator==(const VirtualConnJoined&, const VirtualConnJoined&) = default;
};

// The virtual connection to `peer` ended, with every link it held.
struct VirtualConnDestroyed {
  base::PeerPubkey peer;
  friend bool operator==(const VirtualConnDestroyed&, const VirtualConnDestroyed&) = default;
};

using PresenceEvent = std::variant<multiplexer::physical::PeerEvent, mesh_topology::manager::PresenceEvent,
                                   TransportGone, VirtualConnJoined, VirtualConnDestroyed>;

class Presence {
 public:
  virtual ~Presence() = default;
  // Called under the mesh's write lock, in the order the mesh learned the news.
  virtual void handle_event(PresenceEvent event) = 0;
  // The peers known beyond the direct neighbours, by network id, with their connections.
  virtual mesh_topology::PresencePeers multihop_peers() const = 0;
  // The live records of the whole mesh with their verified metadata; none without multihop.
  virtual std::vector<presence::MultihopPeerV3> mesh_peer_records() const { return {}; }
  // The local peer's announce changed (its device name or sync group).
  virtual void update_announce(const transports::LocalAnnounceData& announce) = 0;
  [[nodiscard]] virtual runtime::Task<shutdown::Residue> shutdown() const = 0;
  // The presence graph; a presence that keeps none shows only an empty local peer.
  virtual presence::PresenceGraph presence_graph() const { return {}; }
  // A listener of presence changes; none for a presence that keeps no state.
  virtual std::optional<presence::ChangeListener> subscribe() const { return std::nullopt; }
};

// The peer's presence: the local presence manager fed with the mesh's news. Without the multihop
// manager it knows no peer beyond its direct neighbours, and the chooser ranks peers by the
// managers' view alone; with it, the graph and the chooser see the peers the stored records name.
class PeerPresence final : public Presence, public std::enable_shared_from_this<PeerPresence> {
 public:
  PeerPresence(transports::LocalAnnounceData announce,
               std::shared_ptr<const auth::identity_source::IdentitySource> identity, std::string sdk_version);

  void handle_event(PresenceEvent event) override;
  mesh_topology::PresencePeers multihop_peers() const override;
  std::vector<presence::MultihopPeerV3> mesh_peer_records() const override {
    return multihop_ ? multihop_->multihop_peers() : std::vector<presence::MultihopPeerV3>{};
  }
  void update_announce(const transports::LocalAnnounceData& announce) override;
  runtime::Task<shutdown::Residue> shutdown() const override;
  presence::PresenceGraph presence_graph() const override;
  std::optional<presence::ChangeListener> subscribe() const override {
    return multihop_ ? multihop_->subscribe() : manager_->subscribe();
  }

  // Starts the local presence's tasks: the observers that carry the chooser's protocol version
  // range (when given) and the identity's signed metadata into the local state as they change,
  // and the task that keeps the local presence's figures in system information (when the registry
  // holds that service). Each ends with the presence's shutdown.
  void start(const service_registry::ServiceRegistry& registry,
             std::optional<runtime::watch::Receiver<presence::local::VersionRange>> protocol_version_range);
  // Adds the peers beyond the neighbours; before anything subscribes.
  void enable_multihop(std::shared_ptr<presence::MultihopManager> multihop) { multihop_ = std::move(multihop); }
  const std::shared_ptr<presence::local::Manager>& local_manager() const noexcept { return manager_; }
  const std::shared_ptr<presence::MultihopManager>& multihop() const noexcept { return multihop_; }

  // How many events it was told.
  std::uint64_t events_seen() const { return events_.load(std::memory_order_relaxed); }
  // The announce it was last told of.
  std::optional<transports::LocalAnnounceData> announce() const;
  const presence::local::Manager& manager() const { return *manager_; }
  // Takes the identity's signed metadata into the local state where it changed.
  void take_local_metadata() const;

 private:

  std::atomic<std::uint64_t> events_{0};
  std::shared_ptr<const auth::identity_source::IdentitySource> identity_;
  std::shared_ptr<presence::local::Manager> manager_;
  std::shared_ptr<presence::MultihopManager> multihop_;
  mutable std::mutex mu_;
  std::optional<transports::LocalAnnounceData> announce_;
  mutable std::optional<auth::keys::SignedInfo> seen_peer_info_;
  mutable std::optional<auth::keys::SignedInfo> seen_identity_service_info_;
  mutable std::vector<utils::KronTaskHandle<void>> tasks_;
};

// The local presence event a piece of the mesh's news amounts to; none for news presence does
// not keep (a peer authenticated, an unreadable key).
std::optional<presence::local::PresenceEvent> to_presence_event(const PresenceEvent& event);

// The records' connections as the chooser reads them, by network id.
mesh_topology::PresencePeers to_presence_peers(std::span<const presence::MultihopPeerV3> records);

}  // namespace zelto::peer::subsystems::mesh
