// What the mesh chooser reads of the manager: the connectable and forced peers, the active
// outbound connections and network ids, the discovered peers and the established connections by
// direction. Connections come from the one connection table in the order of their ids; the
// discovered and connectable peers in the order of their own maps. The chooser's rounds and their
// tests see these orders.
#include "mesh_topology/manager/manager.h"

#include <variant>

namespace zelto::mesh_topology::manager {

std::vector<transports::ConnectionId> TransportConnectionManager::iter_connectable_peers() const {
  return {connectable_.begin(), connectable_.end()};
}

std::vector<transports::ConnectionId> TransportConnectionManager::iter_forced_peer_ids() const {
  std::vector<transports::ConnectionId> out;
  for (const auto& [id, peer] : discovered_) {
    if (peer->connection_type() == types::DiscoveredPeerType::Force) out.push_back(id);
  }
  return out;
}

std::vector<const transports::RemotePeerRef*> TransportConnectionManager::iter_active_outbound_connections() const {
  std::vector<const transports::RemotePeerRef*> out;
  for (const auto& [id, state] : connections_) {
    // Every state keeps the peer of an outbound connection.
    std::visit([&](const auto& e) { if (e.peer) out.push_back(e.peer.get()); }, state);
  }
  return out;
}

std::vector<transports::NetworkId> TransportConnectionManager::iter_active_network_ids() const {
  std::vector<transports::NetworkId> out;
  auto from_ref = [&](const transports::RemotePeerRef& r) {
    if (auto a = r.remote_announce(); a && a->network_id) out.push_back(*a->network_id);
  };
  for (const auto& [id, state] : connections_) {
    if (const auto* e = std::get_if<ConnectingEntry>(&state)) {
      if (e->peer) from_ref(*e->peer);
    } else if (const auto* e = std::get_if<EstablishedEntry>(&state)) {
      if (e->peer) {
        from_ref(*e->peer);
      } else if (e->hello.network_id) {
        out.push_back(*e->hello.network_id);
      }
    } else if (const auto* e = std::get_if<DisconnectingEntry>(&state)) {
      if (e->peer) from_ref(*e->peer);
      if (e->hello.network_id) out.push_back(*e->hello.network_id);
    }
  }
  return out;
}

std::vector<std::pair<transports::ConnectionId, const EstablishedEntry*>>
TransportConnectionManager::iter_established_inbound_connections() const {
  std::vector<std::pair<transports::ConnectionId, const EstablishedEntry*>> out;
  for (const auto& [id, state] : connections_) {
    if (const auto* e = std::get_if<EstablishedEntry>(&state); e && !e->peer) out.emplace_back(id, e);
  }
  return out;
}

std::vector<std::pair<transports::ConnectionId, const EstablishedEntry*>>
TransportConnectionManager::iter_established_outbound_connections() const {
  std::vector<std::pair<transports::ConnectionId, const EstablishedEntry*>> out;
  for (const auto& [id, state] : connections_) {
    if (const auto* e = std::get_if<EstablishedEntry>(&state); e && e->peer) out.emplace_back(id, e);
  }
  return out;
}

std::optional<DiscoveredPeerState> TransportConnectionManager::discovered_peer(ConnectionId id) const {
  auto it = discovered_.find(id);
  if (it == discovered_.end()) return std::nullopt;
  const auto& p = *it->second;
  DiscoveredPeerState s{id, p.transport_id(), p.transport_type(), std::nullopt, p.peer_key(), p.connection_type()};
  if (auto a = p.remote_announce()) s.network_id = a->network_id;
  return s;
}

bool TransportConnectionManager::has_active_outbound_to_same_peer(ConnectionId id) const {
  auto it = discovered_.find(id);
  if (it == discovered_.end()) return false;
  const transports::BoxedRemotePeerRef fresh = it->second->make_reference();
  for (const transports::RemotePeerRef* r : iter_active_outbound_connections()) {
    if (r->is_same_peer(*fresh)) return true;
  }
  return false;
}

namespace {
EstablishedConnectionState state_of(ConnectionId id, const EstablishedEntry& e) {
  EstablishedConnectionState s{id, e.hello.network_id, e.established_at, e.peer != nullptr};
  if (e.peer) {
    // An outbound connection is known by its discovery announce.
    auto a = e.peer->remote_announce();
    s.network_id = a ? a->network_id : std::nullopt;
  }
  return s;
}
}  // namespace

std::vector<EstablishedConnectionState> TransportConnectionManager::established_inbound_connections() const {
  std::vector<EstablishedConnectionState> out;
  for (const auto& [id, e] : iter_established_inbound_connections()) out.push_back(state_of(id, *e));
  return out;
}

std::vector<EstablishedConnectionState> TransportConnectionManager::established_outbound_connections() const {
  std::vector<EstablishedConnectionState> out;
  for (const auto& [id, e] : iter_established_outbound_connections()) out.push_back(state_of(id, *e));
  return out;
}

}  // namespace zelto::mesh_topology::manager
