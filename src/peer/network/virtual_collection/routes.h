// The overlay router's route table as the read-only collection system:network_routes: one row
// per route, the routes in use ("active": true) before the alternates the table keeps behind them.
//
// The network service is found in the registry on every scan and count; without it, or once its
// router cell is emptied by shutdown, the collection is empty. Rows carry no id of their own, so a
// lookup by id finds nothing. The router announces the collection when its table changes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "ip_router/router.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "types/value/value.h"
#include "zql/datasource/datasource.h"

namespace zelto::peer::network::virtual_collection {

inline constexpr std::string_view kName = "network_routes";

// The rows of the router's current table: each route's interface address is looked up as its row
// is built, Null when the router no longer has that interface.
std::vector<types::Value> route_rows(const ip_router::IpRouter& router);

// The registry's router while the network service runs; null otherwise.
std::shared_ptr<const ip_router::IpRouter> registered_router(const service_registry::ServiceRegistry& registry);

class NetworkRoutesCollectionAccess final : public zql::datasource::SystemCollection {
 public:
  explicit NetworkRoutesCollectionAccess(service_registry::ServiceRegistry registry) : registry_(std::move(registry)) {}

  runtime::Task<std::expected<zql::access::ScanReceiverPtr, zql::errors::Error>> collection_scan(
      const zql::access::ScanDescriptor& scan) override;
  runtime::Task<std::expected<std::vector<zql::value::ScanItem>, zql::errors::Error>> get_by_id(
      std::vector<types::Value> ids) override;
  // Routes in use plus alternates, without building rows.
  runtime::Task<std::expected<std::uint64_t, zql::errors::Error>> collection_count(
      const std::optional<zql_shared::ScalarExpr>& filter) override;

 private:
  service_registry::ServiceRegistry registry_;
};

}  // namespace zelto::peer::network::virtual_collection
