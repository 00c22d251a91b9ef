#include "peer/remote_query/composition.h"

#include <utility>
#include <vector>

#include "configuration/store.h"
#include "metrics_exporters/virtual_collection/collection.h"
#include "peer/remote_query/service.h"
#include "system_info_virtual_collection/system_info_collection.h"
#include "transports/virtual_collection/transports_info.h"

namespace zelto::peer::remote_query {

void register_for_lume_peer(const service_registry::ServiceRegistry& registry,
                            std::shared_ptr<const app::ApplicationRepo> apps,
                            std::shared_ptr<const GarbageCollectorHandle::Cell> gc_cell, channels::ChannelRepo& repo,
                            shutdown::WeakKeepAlive keep_alive) {
  auto params = registry.get<configuration::ParameterStore>();
  std::vector<std::shared_ptr<const zql::datasource::StoreSystemCollections>> system{
      std::make_shared<const transports::virtual_collection::TransportsSystemCollections>(registry),
      std::make_shared<const system_info_virtual_collection::SystemInfoSystemCollections>(registry),
      std::make_shared<const metrics_exporters::virtual_collection::MetricsSystemCollections>(
          *params, zql::datasource::Audience::RemotePeer)};
  auto service = std::make_shared<RemoteQueryService>(RemoteQueryService::Parts{
      .gc_handle = GarbageCollectorHandle(std::move(gc_cell), params),
      .registry = registry,
      .apps = std::move(apps),
      .system_collections = std::move(system),
      .keep_alive = std::move(keep_alive),
  });
  repo.register_service(channels::kRemoteQueryServiceId, std::move(service));
}

}  // namespace zelto::peer::remote_query
