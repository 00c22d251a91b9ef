/*
 * Turns the state of the connection managers into rows of a collection. Scans and counts both go
 * through `snapshot_all`, which collects the live managers from the service's map and then reads
 * them one after another. A scan hands the finished snapshots to a `ConnectionsProducer`, which
 * serializes and sends them without going back to the managers.
 */
#include "peer/system_collections/transport_connection.h"

#include <memory>
#include <string>
#include <utility>

#include "peer/subsystems/transport_connections.h"
#include "transports/model/ids.h"

namespace zelto::peer::system_collections::transport_connection {

namespace {

using mesh_topology::manager::ConnectionSnapshot;

// Owns its snapshots, so a slow reader of the scan keeps no manager locked.
class ConnectionsProducer final : public zql::datasource::ScanProducer {
 public:
  explicit ConnectionsProducer(std::vector<ConnectionSnapshot> snapshots) : snapshots_(std::move(snapshots)) {}
  runtime::Task<void> produce(zql::datasource::DocumentSender& sender) override {
    for (const auto& snapshot : snapshots_) {
      // A false answer stops the scan, and the remaining snapshots are never serialized.
      if (!co_await zql::datasource::send_document(sender, serialize_snapshot(snapshot))) co_return;
    }
  }

 private:
  std::vector<ConnectionSnapshot> snapshots_;
};

}  // namespace

// The result is not one instant across all managers: a later manager's connections can change
// while an earlier one is being read.
runtime::Task<std::vector<ConnectionSnapshot>> snapshot_all(const service_registry::ServiceRegistry& registry) {
  std::vector<ConnectionSnapshot> out;
  auto service = registry.try_get<subsystems::TransportConnectionsService>();
  if (!service) co_return out;
  std::vector<subsystems::ManagedConnections> live;
  {
    // The inner scope releases the map's read guard before a manager is awaited. An entry that no
    // longer upgrades is skipped, so its connections do not appear.
    auto map = co_await service->map().read();
    for (const auto& entry : *map) {
      if (auto managed = entry.second.upgrade()) live.push_back(std::move(*managed));
    }
  }
  // One manager's lock at a time, never under the map's: the mesh takes them in that order too.
  for (auto& managed : live) {
    // `held` is not used again but must stay: it keeps the manager's lock until this pass ends,
    // while the snapshot is taken.
    auto held = co_await managed.locked->read();
    auto rows = managed.manager->snapshot_connections();
    for (auto& row : rows) out.push_back(std::move(row));
  }
  co_return out;
}

types::Value serialize_snapshot(const ConnectionSnapshot& snapshot) {
  types::ValueObject row;
  row.insert_or_assign("transport", types::Value::string(std::string(transports::legacy_transport_label(snapshot.transport))));
  row.insert_or_assign("side", types::Value::string(snapshot.side ? "server" : "client"));
  row.insert_or_assign("type", types::Value::string(snapshot.type ? "candidate" : "force"));
  row.insert_or_assign("state", types::Value::string(std::string(mesh_topology::manager::snapshot_state_name(snapshot.state))));
  row.insert_or_assign("connection_id", types::Value::u64(static_cast<std::uint64_t>(snapshot.connection_id.value)));
  // An unknown peer leaves the field out of the row altogether; it is not written as null.
  if (snapshot.remote_peer) row.insert_or_assign("remote_peer", types::Value::string(snapshot.remote_peer->to_string()));
  row.insert_or_assign("discovery_info", snapshot.discovery_info.to_value());
  return types::Value::object(std::move(row));
}

runtime::Task<std::expected<zql::access::ScanReceiverPtr, zql::errors::Error>>
TransportConnectionsCollectionAccess::collection_scan(const zql::access::ScanDescriptor&) {
  auto snapshots = co_await snapshot_all(registry_);
  co_return zql::datasource::start_scan(std::make_unique<ConnectionsProducer>(std::move(snapshots)));
}

runtime::Task<std::expected<std::vector<zql::value::ScanItem>, zql::errors::Error>>
TransportConnectionsCollectionAccess::get_by_id(std::vector<types::Value>) {
  co_return std::vector<zql::value::ScanItem>{};
}

runtime::Task<std::expected<std::uint64_t, zql::errors::Error>> TransportConnectionsCollectionAccess::collection_count(
    const std::optional<zql_shared::ScalarExpr>&) {
  // A count costs as much locking as a scan, since it takes the full snapshot and keeps only the
  // size.
  auto snapshots = co_await snapshot_all(registry_);
  co_return static_cast<std::uint64_t>(snapshots.size());
}

}  // namespace zelto::peer::system_collections::transport_connection
