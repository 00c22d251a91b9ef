#include "peer/remote_query/composition.h"

#include <utility>

#include "configuration/store.h"
#include "peer/remote_query/service.h"

namespace zelto::peer::remote_query {

void register_for_lume_peer(const service_registry::ServiceRegistry& registry,
                            std::shared_ptr<const app::ApplicationRepo> apps,
                            std::shared_ptr<const GarbageCollectorHandle::Cell> gc_cell, channels::ChannelRepo& repo,
                            shutdown::WeakKeepAlive keep_alive) {
  auto params = registry.get<configuration::ParameterStore>();
  auto service = std::make_shared<RemoteQueryService>(RemoteQueryService::Parts{
      .gc_handle = GarbageCollectorHandle(std::move(gc_cell), params),
      .registry = registry,
      .apps = std::move(apps),
      .keep_alive = std::move(keep_alive),
  });
  repo.register_service(channels::kRemoteQueryServiceId, std::move(service));
}

}  // namespace zelto::peer::remote_query
