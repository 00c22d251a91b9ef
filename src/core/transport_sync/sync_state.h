// One complete state of the transport and sync state machine, and the rule that turns what the
// host requested into what runs.
#pragma once

#include <optional>
#include <string>

#include "service_registry/service_registry.h"
#include "types/ids/transport_config.h"

namespace zelto::core::transport_sync {

struct SyncState {
  types::TransportConfig transport_config;
  // The WebSocket URL of the cloud endpoint, while the cloud sync switch is on.
  std::optional<std::string> cloud_sync_url;
  // Data sync is requested on.
  bool is_sync_active = false;
  // The identity holds an X.509 certificate (peer-to-peer credentials).
  bool is_x509_valid = false;
  // The identity holds web credentials for the server.
  bool is_web_valid = false;

  // The effective state of this requested one: peer-to-peer work only with sync on and X.509
  // credentials, WebSocket URLs only with sync on and web credentials, and with sync on the
  // automatic TCP listener and the overlay UDP listener as the system parameters
  // "network_enable_ovl", "udp_server_enabled" and "tcp_server_bind_mdns_server_port" (read from
  // the registry's parameter store) decide. Changes nothing.
  SyncState compute_effective_state(const service_registry::ServiceRegistry& registry) const;

  friend bool operator==(const SyncState&, const SyncState&) = default;
};

}  // namespace zelto::core::transport_sync
