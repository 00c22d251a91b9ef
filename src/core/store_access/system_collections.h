// The system collections that layers above the store serve, beside the engine's and the store's
// own: every statement and every observer of an instance sees the same list.
#pragma once

#include <memory>
#include <vector>

#include "service_registry/service_registry.h"
#include "zql/datasource/system_datasource.h"

namespace zelto::core::store_access {

// In listing order: system:transports_info, system:system_info, system:network_quic, then
// system:data_sync_info once the application is built.
std::vector<std::shared_ptr<const zql::datasource::StoreSystemCollections>> above_store_system_collections(
    const service_registry::ServiceRegistry& services);

}  // namespace zelto::core::store_access
