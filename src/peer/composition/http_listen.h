// The local authentication server the host's HTTP listener settings make the listener carry.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "auth/server/backend.h"
#include "peer/subsystems/transport/transport_subsystem.h"
#include "types/ids/transport_config.h"

namespace zelto::peer {

// The identity provider's server when the settings make this instance one (the flag, a signing
// key, verifying keys and the host's backend); else the development server of the offline
// playground identity; else none. A key that does not parse is the error and nothing is built.
std::expected<std::optional<subsystems::transport::AuthServerHandle>, std::string> choose_auth_server(
    const types::HttpListenConfig& config, std::shared_ptr<const auth::server::Backend> backend,
    bool offline_playground_identity);

}  // namespace zelto::peer
