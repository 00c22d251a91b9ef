// How a Lume Peer offers remote queries: the service over the replication garbage collector's
// cell, the parameter store, the registry and the application repository, registered in the
// channel repository under service 5.
#pragma once

#include <memory>

#include "channels/repo.h"
#include "peer/app/application_repo.h"
#include "peer/remote_query/gc_handle.h"
#include "service_registry/service_registry.h"
#include "shutdown/coordinated_shutdown.h"

namespace zelto::peer::remote_query {

void register_for_lume_peer(const service_registry::ServiceRegistry& registry,
                            std::shared_ptr<const app::ApplicationRepo> apps,
                            std::shared_ptr<const GarbageCollectorHandle::Cell> gc_cell, channels::ChannelRepo& repo,
                            shutdown::WeakKeepAlive keep_alive);

}  // namespace zelto::peer::remote_query
