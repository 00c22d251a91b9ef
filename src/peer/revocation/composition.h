// How a Lume Peer builds its revocation: the storage over the default application's store, the
// service registered in the channel repository under id 6 and following the mesh state, and the
// checker over the same storage registered for the physical connections' handshakes.
#pragma once

#include <memory>

#include "channels/repo.h"
#include "peer/app/application.h"
#include "peer/revocation/service.h"
#include "service_registry/service_registry.h"
#include "transports/mesh_event/mesh_state.h"

namespace zelto::peer::revocation {

// The service, started; the caller owns it and shuts it down with the peer. The registry's
// checker service shuts the checker (and through it the storage) down with the registry.
std::shared_ptr<RevocationService> start_for_lume_peer(const service_registry::ServiceRegistry& registry,
                                                       const std::shared_ptr<app::Application>& app,
                                                       const std::shared_ptr<channels::ChannelRepo>& repo,
                                                       const transports::MeshStateTracker& mesh_state);

}  // namespace zelto::peer::revocation
