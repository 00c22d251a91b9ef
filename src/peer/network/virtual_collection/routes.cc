/*
 * Flattens the overlay router's route table into rows and serves scans and counts of them.
 * registered_router takes a shared pointer to the router out of the network service's cell. A scan
 * passes it to a producer that builds the whole list before sending anything, while a count reads
 * the table's sizes directly.
 */
#include "peer/network/virtual_collection/routes.h"

#include <string>
#include <utility>

#include "peer/network/service/network_service.h"

namespace zelto::peer::network::virtual_collection {

namespace {

types::Value route_row(const ip_router::IpRouterInner& router, const ip_router::IpRoute& route, bool active) {
  types::ValueObject row;
  row.insert_or_assign("active", types::Value(active));
  row.insert_or_assign("destination", types::Value::string(route.destination.to_string()));
  row.insert_or_assign("gateway", types::Value::string(ip_router::to_string(route.next_hop)));
  auto interface = router.find_interface(route.interface);
  row.insert_or_assign("interface",
                       interface ? types::Value::string(ip_router::to_string(interface->address())) : types::Value::null());
  row.insert_or_assign("metric", types::Value::u64(route.metric));
  return types::Value::object(std::move(row));
}

// The router is held only while the scan's task runs.
class RoutesProducer final : public zql::datasource::ScanProducer {
 public:
  explicit RoutesProducer(std::shared_ptr<const ip_router::IpRouter> router) : router_(std::move(router)) {}
  runtime::Task<void> produce(zql::datasource::DocumentSender& sender) override {
    if (!router_) co_return;
    auto rows = route_rows(*router_);
    // Sending can suspend for as long as the reader is slow, so the router is let go first; the
    // rows no longer need it. A second run of the same producer would find no router and send
    // nothing.
    router_.reset();
    for (auto& row : rows) {
      if (!co_await zql::datasource::send_document(sender, std::move(row))) co_return;
    }
  }

 private:
  std::shared_ptr<const ip_router::IpRouter> router_;
};

}  // namespace

std::vector<types::Value> route_rows(const ip_router::IpRouter& router) {
  // One snapshot of the table, so the rows never mix two versions of it.
  const auto table = router.route_table();
  std::vector<types::Value> rows;
  if (!table) return rows;
  const auto& inner = *router.inner();
  // The map key is not used: each row takes its destination from the route itself, so both loops
  // can share route_row.
  for (const auto& [prefix, route] : table->routes()) rows.push_back(route_row(inner, route, true));
  for (const auto& route : table->backups()) rows.push_back(route_row(inner, route, false));
  return rows;
}

std::shared_ptr<const ip_router::IpRouter> registered_router(const service_registry::ServiceRegistry& registry) {
  auto registered = registry.try_get<service::RegisteredNetworkService>();
  if (!registered || !registered->service) return nullptr;
  auto guard = registered->service->router_cell().try_borrow_to("query_network_routes_scan");
  if (!guard) return nullptr;
  // Copies the shared pointer out of the cell, so the caller keeps the router alive after the
  // local guard is gone.
  return **guard;
}

runtime::Task<std::expected<zql::access::ScanReceiverPtr, zql::errors::Error>>
NetworkRoutesCollectionAccess::collection_scan(const zql::access::ScanDescriptor&) {
  // The router is picked when the scan is requested, but its table is read only in produce.
  co_return zql::datasource::start_scan(std::make_unique<RoutesProducer>(registered_router(registry_)));
}

runtime::Task<std::expected<std::vector<zql::value::ScanItem>, zql::errors::Error>>
NetworkRoutesCollectionAccess::get_by_id(std::vector<types::Value>) {
  co_return std::vector<zql::value::ScanItem>{};
}

runtime::Task<std::expected<std::uint64_t, zql::errors::Error>> NetworkRoutesCollectionAccess::collection_count(
    const std::optional<zql_shared::ScalarExpr>&) {
  auto router = registered_router(registry_);
  if (!router) co_return std::uint64_t{0};
  // Both numbers come from this one snapshot: 5 routes in use and 2 alternates give 7, even if the
  // table is replaced meanwhile.
  const auto table = router->route_table();
  if (!table) co_return std::uint64_t{0};
  co_return static_cast<std::uint64_t>(table->active_count() + table->backup_count());
}

}  // namespace zelto::peer::network::virtual_collection
