// The Wi-Fi Aware seam: the two interfaces a host's Wi-Fi Aware stack implements (the library
// never touches that radio), the events the host reports, and what a host hands the transport
// subsystem. Peers cross as their announce texts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "runtime/channel.h"
#include "transports/announce/announce.h"
#include "transports/model/ids.h"

namespace zelto::peer::subsystems::transport {

class WifiAwareClientFfi {
 public:
  virtual ~WifiAwareClientFfi() = default;
  virtual void start_searching(const std::string& service_name, const transports::LocalDiscoveryAnnounce& announce) = 0;
  virtual void stop_searching() = 0;
  virtual void create_network(const transports::RemoteDiscoveryAnnounce& remote, std::uint64_t network_token) = 0;
  virtual void cancel_network(const transports::RemoteDiscoveryAnnounce& remote, std::uint64_t network_token) = 0;
  virtual void update_peer(const transports::RemoteDiscoveryAnnounce& remote, std::uint64_t first,
                           std::uint64_t second) = 0;
};

class WifiAwareServerFfi {
 public:
  virtual ~WifiAwareServerFfi() = default;
  virtual void start_advertising(const transports::LocalDiscoveryAnnounce& announce, const std::string& service_name,
                                 std::uint16_t port) = 0;
  virtual void stop_advertising() = 0;
  virtual void update_peer(const transports::RemoteHelloAnnounce& remote, std::uint64_t value) = 0;
  virtual void update_parameter_u64(std::uint64_t parameter, std::uint64_t value) = 0;
};

namespace wifi_aware {

struct PeerAppeared {
  transports::RemoteDiscoveryAnnounce announce;
};
struct PeerDisappeared {
  transports::RemoteDiscoveryAnnounce announce;
};
struct ScanningStateChanged {
  std::uint32_t state = 0;
  transports::TransportCondition condition = transports::TransportCondition::Unknown;
};
struct NetworkDidCreate {
  transports::RemoteDiscoveryAnnounce announce;
  std::string address;
  std::uint64_t network_token = 0;
  std::uint32_t scope_id = 0;
  std::uint16_t port = 0;
  std::optional<std::uint8_t> protocol;
};
struct PeerDidNotConnect {
  transports::RemoteDiscoveryAnnounce announce;
  std::uint64_t network_token = 0;
};
struct GoOfflineRequest {};
struct GoOnlineRequest {};

struct AdvertisingStateChanged {
  std::uint32_t state = 0;
  transports::TransportCondition condition = transports::TransportCondition::Unknown;
};
struct NetworkScopeIdAdded {
  std::uint32_t scope_id = 0;
};
struct NetworkScopeIdRemoved {
  std::uint32_t scope_id = 0;
};

using ServerEvent =
    std::variant<AdvertisingStateChanged, NetworkScopeIdAdded, NetworkScopeIdRemoved, GoOfflineRequest, GoOnlineRequest>;

}  // namespace wifi_aware

// In declaration order: seven client-role events, then the server role's.
using WifiAwarePlatformEvent =
    std::variant<wifi_aware::PeerAppeared, wifi_aware::PeerDisappeared, wifi_aware::ScanningStateChanged,
                 wifi_aware::NetworkDidCreate, wifi_aware::PeerDidNotConnect, wifi_aware::GoOfflineRequest,
                 wifi_aware::GoOnlineRequest, wifi_aware::ServerEvent>;

using WifiAwareEventSender = runtime::mpsc::Sender<WifiAwarePlatformEvent>;
using WifiAwareEventReceiver = runtime::mpsc::Receiver<WifiAwarePlatformEvent>;

struct WifiAwarePlatforms {
  std::shared_ptr<WifiAwareClientFfi> client;
  std::shared_ptr<WifiAwareServerFfi> server;
  WifiAwareEventReceiver events;
};

}  // namespace zelto::peer::subsystems::transport
