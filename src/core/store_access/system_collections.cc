#include "core/store_access/system_collections.h"

#include "transports/virtual_collection/transports_info.h"

namespace zelto::core::store_access {

std::vector<std::shared_ptr<const zql::datasource::StoreSystemCollections>> above_store_system_collections(
    const service_registry::ServiceRegistry& services) {
  return {std::make_shared<const transports::virtual_collection::TransportsSystemCollections>(services)};
}

}  // namespace zelto::core::store_access
