// What the host's HTTP listener settings make of the listener: the local authentication server
// it carries, and the TLS files it serves with.
#pragma once

#include <expected>
#include <filesystem>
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

struct TlsFiles {
  std::filesystem::path key;
  std::filesystem::path certificate;
};

// Both TLS paths, or neither; one alone is refused (the listener never falls back to plain HTTP
// when TLS was asked for).
std::expected<std::optional<TlsFiles>, std::string> tls_files(const types::HttpListenConfig& config);

inline constexpr std::string_view kMissingTlsHalf =
    "HTTP server is missing TLS config - both certificate and key are required";

}  // namespace zelto::peer
