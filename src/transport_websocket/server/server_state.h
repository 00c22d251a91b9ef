// What the HTTP server's serve task and every request share: the local values every server hello
// carries, the listener's TLS identity, the WebSocket transport's connection manager, the
// registry, the local authentication server and the two route switches. Immutable once built.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/server/auth_server.h"
#include "service_registry/service_registry.h"
#include "shutdown/residue.h"
#include "time/instant.h"
#include "tlv/envelope.h"
#include "transport_tcp/manager.h"
#include "transport_websocket/http/tls_server.h"
#include "transports/announce/announce.h"

namespace zelto::transport_websocket::server {

// The sync route is served.
struct EnableWebsocket {
  bool value = false;
  runtime::Task<shutdown::Residue> shutdown() const { co_return shutdown::Residue(); }
};
// The health route is served.
struct EnableHealthEndpoint {
  bool value = false;
  runtime::Task<shutdown::Residue> shutdown() const { co_return shutdown::Residue(); }
};

// The app id of the server-side backend deployment: its sync connections are logged at info
// level, every other server's at debug level.
inline constexpr std::string_view kBackendAppId = "backend.zelto.dev";

struct ServerState {
  tlv::TLV local_public_key_tlv;
  transports::LocalAnnounceData local_announce;
  std::string app_id;
  std::optional<http::TlsSource> tls;
  transport_tcp::SharedTransportManager connection_manager;
  service_registry::ServiceRegistry registry;
  std::shared_ptr<const auth::server::AuthServer> auth_server;
  std::uint64_t site_id = 0;
  EnableWebsocket enable_websocket;
  EnableHealthEndpoint enable_health;
  // The token with which a development client names itself instead of a JWT; no token is it
  // while this is absent.
  std::optional<std::string> development_token;
  // How long a connection may go without sending a request's headers (from when the server
  // waits for them, on a kept connection too, and for the TLS handshake or the first bytes), and
  // an HTTP/2 connection without a stream.
  time::Duration header_read_timeout = std::chrono::seconds(30);
};

}  // namespace zelto::transport_websocket::server
