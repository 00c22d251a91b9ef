/*
 * Derives what should run from what was requested: it copies the state, then switches parts off or
 * adds to them by the sync switch and the two credentials. The parameter store is read only with
 * sync on, and fields not touched here pass through as requested.
 */
#include "core/transport_sync/sync_state.h"

#include <cstdint>

#include "configuration/service_names.h"
#include "configuration/store.h"

namespace zelto::core::transport_sync {

SyncState SyncState::compute_effective_state(const service_registry::ServiceRegistry& registry) const {
  const types::TransportConfig& requested = transport_config;
  SyncState effective = *this;
  types::TransportConfig& out = effective.transport_config;

  const bool p2p_allowed = is_sync_active && is_x509_valid;
  if (!p2p_allowed) {
    out.peer_to_peer.bluetooth_le.enabled = false;
    out.peer_to_peer.lan.enabled = false;
    out.peer_to_peer.wifi_aware.enabled = false;
    out.peer_to_peer.awdl.enabled = false;
    out.listen.tcp.enabled = false;
    out.listen.udp.enabled = false;
    out.listen.http.enabled = false;
    out.connect.tcp_servers.clear();
  }

  if (is_sync_active && is_web_valid) {
    // The requested URLs are already in the copy; these two come on top, and one that is already
    // listed stays single.
    if (requested.cloud.enabled) out.connect.websocket_urls.insert(requested.cloud.sync_url);
    if (cloud_sync_url) out.connect.websocket_urls.insert(*cloud_sync_url);
  } else {
    out.connect.websocket_urls.clear();
  }

  if (is_sync_active) {
    auto parameters = registry.get<configuration::ParameterStore>();
    const bool overlay_udp = parameters->get<bool>("network_enable_ovl") && parameters->get<bool>("udp_server_enabled");
    // Without an X.509 certificate no peer could complete a handshake with the listener, and the
    // configured listener is off for the same reason: an automatic one would only open a port.
    if (!requested.listen.tcp.enabled && p2p_allowed) {
      const bool has_servers = !requested.connect.tcp_servers.empty();
      // With LAN on, no servers and overlay UDP on, no TCP listener is needed; one configured
      // server makes it needed again. With LAN off, Wi-Fi Aware needs it only while overlay UDP is
      // off.
      const bool needed = requested.peer_to_peer.lan.enabled
                              ? has_servers || !overlay_udp
                              : has_servers || (requested.peer_to_peer.wifi_aware.enabled && !overlay_udp);
      if (needed) {
        out.listen.tcp.enabled = true;
        out.listen.tcp.interface_ip = types::TcpListenConfig::default_interface_ip();
        // The parameter's validator keeps it within 16 bits.
        out.listen.tcp.port =
            static_cast<std::uint16_t>(parameters->get<std::uint64_t>("tcp_server_bind_mdns_server_port"));
      }
    }
    // With sync on the parameters decide alone, whatever was requested.
    out.listen.udp.enabled = overlay_udp;
  }
  return effective;
}

}  // namespace zelto::core::transport_sync
