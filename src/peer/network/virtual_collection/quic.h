// The instance's QUIC links as the read-only collection system:network_quic: one row per
// connection of the overlay's QUIC bus, as the connection reported itself. A connection that does
// not answer within the bus's time limit is still listed, marked `"responsive": false` with only
// its addresses, so one stuck link does not empty the list. Rows are value objects without an id
// of their own (the engine gives them ids), so a lookup by id finds nothing.
//
// The bus is found in the registry on every scan; while the overlay does not run the collection
// is empty. The bus announces the collection through the change notifier whenever its set of
// connections changes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "link2/endpoint/snapshot.h"
#include "service_registry/service_registry.h"
#include "types/value/value.h"
#include "zql/datasource/datasource.h"
#include "zql/datasource/system_datasource.h"

namespace zelto::peer::network::virtual_collection {

// The collection's name in the system datasource.
inline constexpr std::string_view kNetworkQuicName = "network_quic";

// The row of one connection: the snapshot's JSON form as a value.
types::Value network_quic_row(const link2::endpoint::QuicConnectionSnapshot& snapshot);

// The rows of the registry's QUIC bus; none without one.
runtime::Task<std::vector<types::Value>> network_quic_rows(service_registry::ServiceRegistry registry);

class NetworkQuicCollectionAccess final : public zql::datasource::SystemCollection {
 public:
  explicit NetworkQuicCollectionAccess(service_registry::ServiceRegistry registry) : registry_(std::move(registry)) {}

  // The connections as they answer when the scan starts.
  runtime::Task<std::expected<zql::access::ScanReceiverPtr, zql::errors::Error>> collection_scan(
      const zql::access::ScanDescriptor& scan) override;
  runtime::Task<std::expected<std::vector<zql::value::ScanItem>, zql::errors::Error>> get_by_id(
      std::vector<types::Value> ids) override;
  runtime::Task<std::expected<std::uint64_t, zql::errors::Error>> collection_count(
      const std::optional<zql_shared::ScalarExpr>& filter) override;

 private:
  service_registry::ServiceRegistry registry_;
};

// What the QUIC bus adds to the system datasource: "network_quic".
class NetworkQuicSystemCollections final : public zql::datasource::StoreSystemCollections {
 public:
  explicit NetworkQuicSystemCollections(service_registry::ServiceRegistry registry) : registry_(std::move(registry)) {}
  std::vector<std::string> names() const override { return {std::string(kNetworkQuicName)}; }
  std::shared_ptr<zql::access::CollectionAccess> access(std::string_view name) const override;

 private:
  service_registry::ServiceRegistry registry_;
};

}  // namespace zelto::peer::network::virtual_collection
