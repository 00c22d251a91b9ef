// The central role: scans for peripherals of the peer's service, turns what it hears into remote
// peers for the transport's connection manager, connects to those the mesh chooses and carries
// each connection's byte stream over GATT (the reliable channel) or an L2CAP channel. A main task
// consumes the central's host events; a watcher forgets peripherals that went silent.
//
// Locks: the peer list before a link's lock; the manager's lock is taken with the role's report
// lock held (which orders every report of the main task and the watcher) but never with a link
// lock held. GATT writes are made under the link's GATT lock; connects, disconnects and L2CAP
// calls without any lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/channel.h"
#include "runtime/notify.h"
#include "runtime/semaphore.h"
#include "service_registry/service_registry.h"
#include "time/instant.h"
#include "transport_ble/events.h"
#include "transport_ble/gatt_link.h"
#include "transport_ble/platform.h"
#include "transport_ble/roles.h"
#include "transport_ble/streams.h"
#include "transports/announce/announce.h"
#include "transports/model/discovery_info.h"
#include "utils/kron.h"

namespace zelto::transport_ble {

inline constexpr std::string_view kClientTarget = "zelto_transport_ble::client_transport";
// A connect gives up after this long.
inline constexpr time::Duration kConnectTimeout = std::chrono::seconds(15);
// A disconnected peripheral silent for longer is forgotten.
inline constexpr time::Duration kSilenceLimit = std::chrono::seconds(5);
// At most one entry without an announce is created in this time.
inline constexpr time::Duration kAnnouncelessSpacing = std::chrono::seconds(30);
// A peripheral is reported with this many advertisements heard.
inline constexpr std::uint64_t kReportAfterHeard = 3;

// One peripheral's link. Every field is under `mutex`; the GATT channel has its own lock, taken
// after this one or alone.
struct PeripheralLink {
  std::mutex mutex;
  std::shared_ptr<GattLink> gatt;
  std::uint64_t heard_count = 1;
  time::Instant last_heard;
  std::optional<time::Instant> connected_at;
  // Replaced by each connect; woken by each Connected and each disconnect.
  std::optional<runtime::Notify> connection_notify;
  // Replaced by each connect: 1 once the peripheral is heard enough again after a failed
  // connect, 0 when the entry goes; dropping it tells the connect waiting on it to stop waiting.
  std::optional<runtime::oneshot::Sender<std::uint8_t>> outcome;
  transports::SharedDisconnectReason disconnect_reason;
  std::uint32_t mtu = 20;
  std::uint32_t connection_count = 0;
  LinkState state = LinkState::Disconnected;
  bool reported = false;
  bool l2cap = false;
  bool locally_initiated = false;
  // The entry left the list: nothing will answer a connect's wait any more.
  bool removed = false;

  // Under `mutex`: the outcome taken and `value` sent on it.
  void send_outcome_locked(std::uint8_t value);
};

// One peripheral heard (an entry of the peer list).
struct ClientPeer {
  std::optional<transports::RemoteDiscoveryAnnounce> announce;
  DeviceId device;
  transports::ConnectionId id;
  std::shared_ptr<PeripheralLink> link;
};
using SharedClientPeer = std::shared_ptr<ClientPeer>;

// The peripherals heard, the newest last: advertisements are matched from the newest back.
struct ClientPeerList {
  std::mutex mutex;
  std::vector<SharedClientPeer> peers;
};

// The running role: dropping `task` ends the main task and the watcher, stops scanning and
// empties the list.
struct BleClientTransport {
  utils::KronTaskHandle<void> task;
  std::shared_ptr<ClientPeerList> peers;
};

// Starts the role: the watcher, scanning for the app's service with the local announce in its
// 20-byte form, and the main task over `events`. The registry holds the task executor, the
// parameter store and the transport-id counter.
BleClientTransport create_ble_client_transport(transports::LocalDiscoveryAnnounce local_announce,
                                               const transports::AppName& app_name, SharedTransportManager manager,
                                               ConditionSink conditions, std::shared_ptr<BleClientFfi> platform,
                                               runtime::mpsc::Receiver<CentralEvent> events,
                                               service_registry::ServiceRegistry registry);

// What the manager is handed for a peripheral: its "ble" discovery details name the device.
struct BleDiscoveryDetails {
  std::string uuid;
  types::Value to_value() const;
};

}  // namespace zelto::transport_ble
