// What a manager lists of its connections and publishes of their counts.
#include <string>
#include <variant>

#include "mesh_topology/manager/manager.h"
#include "mesh_topology/manager/metrics.h"

namespace zelto::mesh_topology::manager {

using zelto::metrics::Label;
using State = ConnectionSnapshot::State;

std::vector<ConnectionSnapshot> TransportConnectionManager::snapshot_connections() const {
  std::vector<ConnectionSnapshot> rows;
  auto row = [&](transports::ConnectionId id, State state) -> ConnectionSnapshot& {
    ConnectionSnapshot& r = rows.emplace_back();
    r.connection_id = id;
    r.transport = transport_type_;
    r.state = state;
    return r;
  };
  auto discovered_peer_of = [&](transports::ConnectionId id) -> const transports::RemotePeerIfc* {
    auto it = discovered_.find(id);
    return it == discovered_.end() ? nullptr : it->second.get();
  };
  auto is_candidate = [](const transports::RemotePeerIfc& p) {
    return p.connection_type() == types::DiscoveredPeerType::Candidate;
  };

  for (const auto& id : connectable_) {
    const auto* p = discovered_peer_of(id);
    if (p == nullptr) continue;
    ConnectionSnapshot& r = row(id, State::Discovered);
    r.remote_peer = p->peer_key();
    r.discovery_info = p->discovery_info();
    r.side = p->role() == transports::ConnectionRole::Server;
    r.type = is_candidate(*p);
  }
  // Then every connection in the order of its id, each in the state of its record.
  for (const auto& [id, state] : connections_) {
    if (const auto* e = std::get_if<ConnectingEntry>(&state)) {
      ConnectionSnapshot& r = row(id, State::Connecting);
      if (const auto* p = discovered_peer_of(id)) {
        r.type = is_candidate(*p);
        r.remote_peer = p->peer_key();
        r.side = p->role() == transports::ConnectionRole::Server;
      }
      auto info = e->peer ? e->peer->discovery_info() : std::nullopt;
      r.discovery_info = info ? std::move(*info) : fallback_discovery_info();
    } else if (const auto* e = std::get_if<EstablishedEntry>(&state)) {
      ConnectionSnapshot& r = row(id, State::Connected);
      r.remote_peer = e->remote_key;
      r.side = e->peer == nullptr;
      if (const auto* p = discovered_peer_of(id)) r.type = is_candidate(*p);
      auto info = e->peer ? e->peer->discovery_info() : std::nullopt;
      r.discovery_info = info ? std::move(*info) : fallback_discovery_info();
    } else if (const auto* e = std::get_if<DisconnectingEntry>(&state)) {
      ConnectionSnapshot& r = row(id, State::Disconnecting);
      if (const auto* p = discovered_peer_of(id)) {
        r.type = is_candidate(*p);
        r.remote_peer = p->peer_key();
      }
      r.side = e->peer == nullptr;
      auto info = e->peer ? e->peer->discovery_info() : std::nullopt;
      r.discovery_info = info ? std::move(*info) : fallback_discovery_info();
    }
  }
  return rows;
}

void TransportConnectionManager::update_connections_gauges() {
  manager_metrics::established_peers_gauge(transport_type_).set(static_cast<double>(totals_->unique_established_peers()));

  std::size_t inbound = 0;
  std::size_t outbound = 0;
  std::size_t connecting = 0;
  std::size_t disc_in = 0;
  std::size_t disc_out = 0;
  for (const auto& [id, state] : connections_) {
    if (std::holds_alternative<ConnectingEntry>(state)) {
      ++connecting;
    } else if (const auto* e = std::get_if<EstablishedEntry>(&state)) {
      ++(e->peer ? outbound : inbound);
    } else if (const auto* e = std::get_if<DisconnectingEntry>(&state)) {
      ++(e->peer ? disc_out : disc_in);
    }
  }
  const std::size_t old_in = inbound_established_.exchange(inbound);
  const std::size_t old_out = outbound_established_.exchange(outbound);
  totals_->update_active_connections(old_in, old_out, inbound, outbound);

  const std::string type(transports::legacy_transport_label(transport_type_));
  auto set = [&](const zelto::metrics::MetricsGauge& g, manager_metrics::Direction d, std::size_t v) {
    g.with_labels({Label("transport_type", type), Label("direction", std::string(manager_metrics::direction_label(d)))})
        .set(static_cast<double>(v));
  };
  set(manager_metrics::CONNECTING_CONNECTIONS_GAUGE, manager_metrics::Direction::Inbound, 0);
  set(manager_metrics::DISCONNECTING_CONNECTIONS_GAUGE, manager_metrics::Direction::Inbound, disc_in);
  set(manager_metrics::CONNECTING_CONNECTIONS_GAUGE, manager_metrics::Direction::Outbound, connecting);
  set(manager_metrics::DISCONNECTING_CONNECTIONS_GAUGE, manager_metrics::Direction::Outbound, disc_out);
}

}  // namespace zelto::mesh_topology::manager
