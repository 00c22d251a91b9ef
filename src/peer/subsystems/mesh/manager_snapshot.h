// A connection manager's view as the chooser reads it, copied under the manager's lock. The
// managers sit behind the asynchronous locks their transports report through, which the
// chooser's synchronous round cannot take; a copy taken by the mesh, one manager at a time,
// gives the round the same answers without holding any manager while it runs.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "mesh_topology/manager_state.h"

namespace zelto::peer::subsystems::mesh {

class ManagerSnapshot final : public mesh_topology::ManagerState {
 public:
  // Reads everything a round asks of `live`; the caller holds its lock.
  explicit ManagerSnapshot(const mesh_topology::ManagerState& live);

  mesh_topology::TransportId transport_id() const override { return transport_id_; }
  mesh_topology::LegacyTransport transport_type() const override { return transport_type_; }
  transports::TransportSettings transport_settings() const override { return settings_; }
  std::vector<mesh_topology::ConnectionId> connectable_peers() const override { return connectable_; }
  std::optional<mesh_topology::DiscoveredPeerState> discovered_peer(mesh_topology::ConnectionId id) const override;
  bool has_active_outbound_to_same_peer(mesh_topology::ConnectionId id) const override;
  std::vector<mesh_topology::ConnectionId> forced_peer_ids() const override { return forced_; }
  std::vector<mesh_topology::NetworkId> active_network_ids() const override { return active_network_ids_; }
  std::vector<mesh_topology::EstablishedConnectionState> established_inbound_connections() const override {
    return inbound_;
  }
  std::vector<mesh_topology::EstablishedConnectionState> established_outbound_connections() const override {
    return outbound_;
  }

 private:
  mesh_topology::TransportId transport_id_;
  mesh_topology::LegacyTransport transport_type_;
  transports::TransportSettings settings_;
  std::vector<mesh_topology::ConnectionId> connectable_;
  // For the connectable ids: the round asks of no other.
  std::map<mesh_topology::ConnectionId, mesh_topology::DiscoveredPeerState> discovered_;
  std::map<mesh_topology::ConnectionId, bool> same_peer_active_;
  std::vector<mesh_topology::ConnectionId> forced_;
  std::vector<mesh_topology::NetworkId> active_network_ids_;
  std::vector<mesh_topology::EstablishedConnectionState> inbound_;
  std::vector<mesh_topology::EstablishedConnectionState> outbound_;
};

}  // namespace zelto::peer::subsystems::mesh
