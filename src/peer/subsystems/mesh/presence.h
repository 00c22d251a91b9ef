// What the mesh tells presence, and the presence it tells it to. Presence turns the mesh's news
// (what a physical connection's set-up learned of a peer, the links that joined virtual
// connections, their active-link changes and their ends, the connections the managers established and ended, transports that went away)
// into the picture of the mesh that the chooser ranks peers by.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "base/peer_pubkey.h"
#include "mesh_topology/manager/manager.h"
#include "mesh_topology/presence.h"
#include "multiplexer/physical/setup.h"
#include "runtime/task.h"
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
  // The local peer's announce changed (its device name or sync group).
  virtual void update_announce(const transports::LocalAnnounceData& announce) = 0;
  [[nodiscard]] virtual runtime::Task<shutdown::Residue> shutdown() const = 0;
};

// The presence of a peer that does not exchange presence documents: it takes the mesh's news and
// knows no peer beyond its direct neighbours, so the chooser ranks peers by the managers' view
// alone.
class LocalPresence final : public Presence {
 public:
  void handle_event(PresenceEvent) override { events_.fetch_add(1, std::memory_order_relaxed); }
  mesh_topology::PresencePeers multihop_peers() const override { return {}; }
  void update_announce(const transports::LocalAnnounceData& announce) override {
    std::lock_guard lock(mu_);
    announce_ = announce;
  }
  runtime::Task<shutdown::Residue> shutdown() const override { co_return shutdown::Residue(); }

  // How many events it was told.
  std::uint64_t events_seen() const { return events_.load(std::memory_order_relaxed); }
  // The announce it was last told of.
  std::optional<transports::LocalAnnounceData> announce() const {
    std::lock_guard lock(mu_);
    return announce_;
  }

 private:
  std::atomic<std::uint64_t> events_{0};
  mutable std::mutex mu_;
  std::optional<transports::LocalAnnounceData> announce_;
};

}  // namespace zelto::peer::subsystems::mesh
