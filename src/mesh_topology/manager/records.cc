// The operations on the connection table that set-up, finalizing, admission and the harvest all
// use; none of them calls back into those sides.
#include <utility>
#include <variant>

#include "mesh_topology/manager/manager.h"
#include "mesh_topology/manager/metrics.h"

namespace zelto::mesh_topology::manager {

void TransportConnectionManager::drop_unharvested_reports() {
  // Outcomes no harvest will take go with the sets, as the sets' own finished tasks would: a
  // finished connection's handle must not keep it open past the shutdown.
  while (completion_.rx.try_recv()) {
  }
}

bool TransportConnectionManager::has_lifecycle_owner(transports::ConnectionId id) const {
  return connections_.contains(id);
}

bool TransportConnectionManager::is_connection_tracked(transports::ConnectionId id) const {
  return connectable_.contains(id) || has_lifecycle_owner(id);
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
  totals_->note_disconnecting();
  update_connections_gauges();
  return {};
}

bool TransportConnectionManager::reoffer_route(transports::ConnectionId id) {
  if (!discovered_.contains(id) || has_lifecycle_owner(id)) return false;
  connectable_.insert(id);
  return true;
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
