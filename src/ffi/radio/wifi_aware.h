// The Wi-Fi Aware seam of the C interface: a host's two callback tables as the transport's
// platform interfaces, one host context shared by both, and the host's event calls as platform
// events, each peer named by an announce text parsed before it is posted.
#pragma once

#include <optional>
#include <string>

#include "ffi/instance/release_callback.h"
#include "peer/subsystems/transport/wifi_aware.h"
#include "zelto.h"

struct WifiAwareTransportHandle {
  zelto::peer::subsystems::transport::WifiAwareEventSender sender;
};

namespace zelto::ffi {

bool check_wifi_aware_client_callbacks(const WifiAwareClientCallbacks_t& table);
bool check_wifi_aware_server_callbacks(const WifiAwareServerCallbacks_t& table);

class FfiWifiAwareClientPlatform final : public peer::subsystems::transport::WifiAwareClientFfi {
 public:
  FfiWifiAwareClientPlatform(RetainedContext context, const WifiAwareClientCallbacks_t& table)
      : context_(std::move(context)), table_(table) {}
  void start_searching(const std::string& service_name, const transports::LocalDiscoveryAnnounce& announce) override;
  void stop_searching() override;
  void create_network(const transports::RemoteDiscoveryAnnounce& remote, std::uint64_t network_token) override;
  void cancel_network(const transports::RemoteDiscoveryAnnounce& remote, std::uint64_t network_token) override;
  void update_peer(const transports::RemoteDiscoveryAnnounce& remote, std::uint64_t first, std::uint64_t second) override;

 private:
  RetainedContext context_;
  const WifiAwareClientCallbacks_t table_;
};

class FfiWifiAwareServerPlatform final : public peer::subsystems::transport::WifiAwareServerFfi {
 public:
  FfiWifiAwareServerPlatform(RetainedContext context, const WifiAwareServerCallbacks_t& table)
      : context_(std::move(context)), table_(table) {}
  void start_advertising(const transports::LocalDiscoveryAnnounce& announce, const std::string& service_name,
                         std::uint16_t port) override;
  void stop_advertising() override;
  void update_peer(const transports::RemoteHelloAnnounce& remote, std::uint64_t value) override;
  void update_parameter_u64(std::uint64_t parameter, std::uint64_t value) override;

 private:
  RetainedContext context_;
  const WifiAwareServerCallbacks_t table_;
};

// The announce a host's text names; none (after the debug line "Invalid announce string: "
// with the text) for a null, empty or unparseable one.
std::optional<transports::RemoteDiscoveryAnnounce> wifi_aware_announce_of(const char* text);

}  // namespace zelto::ffi
