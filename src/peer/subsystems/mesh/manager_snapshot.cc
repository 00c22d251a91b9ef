/*
 * Copies a manager's state once at construction and answers later queries from that copy, without
 * going back to the live manager.
 */
#include "peer/subsystems/mesh/manager_snapshot.h"

namespace zelto::peer::subsystems::mesh {

ManagerSnapshot::ManagerSnapshot(const mesh_topology::ManagerState& live)
    : transport_id_(live.transport_id()),
      transport_type_(live.transport_type()),
      settings_(live.transport_settings()),
      connectable_(live.connectable_peers()),
      forced_(live.forced_peer_ids()),
      active_network_ids_(live.active_network_ids()),
      inbound_(live.established_inbound_connections()),
      outbound_(live.established_outbound_connections()) {
  // Walks the copied ids rather than asking again, so both maps are keyed from the list that
  // connectable_peers() returns. An id with no discovered peer gets no entry in discovered_, but
  // still gets its flag.
  for (const auto& id : connectable_) {
    if (auto peer = live.discovered_peer(id)) discovered_.insert_or_assign(id, std::move(*peer));
    same_peer_active_.insert_or_assign(id, live.has_active_outbound_to_same_peer(id));
  }
}

std::optional<mesh_topology::DiscoveredPeerState> ManagerSnapshot::discovered_peer(
    mesh_topology::ConnectionId id) const {
  auto it = discovered_.find(id);
  if (it == discovered_.end()) return std::nullopt;
  return it->second;
}

// An id outside the copied list reads as false.
bool ManagerSnapshot::has_active_outbound_to_same_peer(mesh_topology::ConnectionId id) const {
  auto it = same_peer_active_.find(id);
  return it != same_peer_active_.end() && it->second;
}

}  // namespace zelto::peer::subsystems::mesh
