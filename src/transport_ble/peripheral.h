// The peripheral role: advertises the peer's service with the local announce while
// `transports_ble_server_is_enabled` holds and the platform reports Ok, accepts each central that
// finishes connecting, and hands one byte stream per central (over GATT through the reliable
// channel, or over L2CAP) to the connection manager as an incoming connection.
//
// Centrals are known by their link (the platform's device identifier), never by the announce they
// wrote: that text is unauthenticated, and keying by it would let any central end another's
// connection by claiming its announce.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "runtime/channel.h"
#include "service_registry/service_registry.h"
#include "time/instant.h"
#include "transport_ble/events.h"
#include "transport_ble/gatt_link.h"
#include "transport_ble/platform.h"
#include "transport_ble/roles.h"
#include "transports/announce/announce.h"
#include "utils/kron.h"

namespace zelto::transport_ble {

inline constexpr std::string_view kServerTarget = "zelto_transport_ble::server_transport";

// One accepted central.
struct CentralInner {
  // 1 connected, 0 removed, 3 ended by a protocol error of the reliable channel.
  enum : std::uint8_t { kRemoved = 0, kConnected = 1, kTerminated = 3 };

  DeviceId device;
  transports::RemoteDiscoveryAnnounce announce;
  time::Instant connected_at;
  std::atomic<std::uint8_t> state{kConnected};
  // This side closed the connection (reported as locally_initiated).
  std::atomic<bool> locally_closed{false};
  std::shared_ptr<GattLink> gatt;
};

struct ServerPeer {
  std::shared_ptr<CentralInner> inner;
  // The manager knows the central by it.
  transports::ConnectionId id;
};
using SharedServerPeer = std::shared_ptr<ServerPeer>;

struct CentralMap {
  std::mutex mutex;
  std::map<DeviceId, SharedServerPeer> centrals;
};

// The running role: dropping `task` ends it; every central is then removed and advertising
// stopped.
struct BleServerTransport {
  utils::KronTaskHandle<void> task;
  std::shared_ptr<CentralMap> centrals;
};

// Starts advertising at once when enabled, then the main task "transport_ble_server" over
// `events`. The registry holds the task executor, the parameter store and the transport-id
// counter.
BleServerTransport create_ble_server_transport(transports::LocalDiscoveryAnnounce local_announce,
                                               const transports::AppName& app_name, SharedTransportManager manager,
                                               ConditionSink conditions, std::shared_ptr<BleServerFfi> platform,
                                               runtime::mpsc::Receiver<PeripheralEvent> events,
                                               service_registry::ServiceRegistry registry);

}  // namespace zelto::transport_ble
