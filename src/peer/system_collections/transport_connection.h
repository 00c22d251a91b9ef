// The connections every transport's connection manager tracks, as the read-only collection
// system:transport_connections: one row per connection in whatever state it is, with its
// transport, direction, kind, the remote peer's key when known and how it was discovered.
//
// The managers are found through the registry's TransportConnectionsService on every scan and
// count; without it, or without managers, the collection is empty. Rows carry no id of their own
// (the engine gives them fresh ones), so a lookup by id finds nothing. The mesh announces the
// collection through the change notifier after each poll of the managers.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "mesh_topology/manager/connection_snapshot.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "types/value/value.h"
#include "zql/datasource/datasource.h"

namespace zelto::peer::system_collections::transport_connection {

inline constexpr std::string_view kName = "transport_connections";

// The snapshots of every live manager, manager by manager in the map's order.
runtime::Task<std::vector<mesh_topology::manager::ConnectionSnapshot>> snapshot_all(
    const service_registry::ServiceRegistry& registry);

// The row of one connection. The id is written unsigned: connection ids are 64-bit numbers with no
// sign, and a signed form would show the upper half of them as negative.
types::Value serialize_snapshot(const mesh_topology::manager::ConnectionSnapshot& snapshot);

class TransportConnectionsCollectionAccess final : public zql::datasource::SystemCollection {
 public:
  explicit TransportConnectionsCollectionAccess(service_registry::ServiceRegistry registry)
      : registry_(std::move(registry)) {}

  // The connections as the managers list them when the scan starts.
  runtime::Task<std::expected<zql::access::ScanReceiverPtr, zql::errors::Error>> collection_scan(
      const zql::access::ScanDescriptor& scan) override;
  runtime::Task<std::expected<std::vector<zql::value::ScanItem>, zql::errors::Error>> get_by_id(
      std::vector<types::Value> ids) override;
  runtime::Task<std::expected<std::uint64_t, zql::errors::Error>> collection_count(
      const std::optional<zql_shared::ScalarExpr>& filter) override;

 private:
  service_registry::ServiceRegistry registry_;
};

}  // namespace zelto::peer::system_collections::transport_connection
