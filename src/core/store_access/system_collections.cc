/*
 * Builds a fresh list of system collection providers from the service registry on each call. Three
 * providers are always made; two more join only when the registry can supply what they need at
 * that moment.
 */
#include "core/store_access/system_collections.h"

#include "core/store_access/network_quic_collection.h"
#include "core/store_access/sync_collections.h"
#include "metrics_exporters/virtual_collection/collection.h"
#include "system_info_virtual_collection/system_info_collection.h"
#include "transports/virtual_collection/transports_info.h"

namespace zelto::core::store_access {

std::vector<std::shared_ptr<const zql::datasource::StoreSystemCollections>> above_store_system_collections(
    const service_registry::ServiceRegistry& services) {
  std::vector<std::shared_ptr<const zql::datasource::StoreSystemCollections>> out{
      std::make_shared<const transports::virtual_collection::TransportsSystemCollections>(services),
      std::make_shared<const system_info_virtual_collection::SystemInfoSystemCollections>(services),
      std::make_shared<const NetworkQuicSystemCollections>(services)};
  // The metrics provider takes the parameter store by reference at construction, so without a
  // registered store the list is simply one entry shorter.
  if (auto params = services.try_get<configuration::ParameterStore>()) {
    out.push_back(std::make_shared<const metrics_exporters::virtual_collection::MetricsSystemCollections>(
        *params, zql::datasource::Audience::Local));
  }
  // A null result is not added.
  if (auto sync = sync_system_collections(services)) out.push_back(std::move(sync));
  return out;
}

}  // namespace zelto::core::store_access
