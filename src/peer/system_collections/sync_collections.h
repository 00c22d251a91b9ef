// The system collections that the instance's replication serves (system:data_sync_info), as the
// statements' and the observers' system datasource finds them in the instance's registry once the
// application is built.
#pragma once

#include <memory>
#include <string_view>

#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/residue.h"
#include "zql/datasource/system_datasource.h"

namespace zelto::peer::system_collections {

struct SyncSystemCollections {
  static constexpr std::string_view kServiceName = "zelto::peer::system_collections::SyncSystemCollections";
  // Holds the replication's state weakly, so that the registry keeping this keeps nothing alive.
  std::shared_ptr<const zql::datasource::StoreSystemCollections> collections;

  runtime::Task<shutdown::Residue> shutdown() const { co_return shutdown::Residue{}; }
};

// The registered collections; null before the application is built.
inline std::shared_ptr<const zql::datasource::StoreSystemCollections> sync_system_collections(
    const service_registry::ServiceRegistry& services) {
  auto registered = services.try_get<SyncSystemCollections>();
  return registered ? registered->collections : nullptr;
}

}  // namespace zelto::peer::system_collections
