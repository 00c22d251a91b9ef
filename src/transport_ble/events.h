// What the host's radio layer reports to the transport. Every report is one host event posted on
// one unbounded channel, so no host call waits for the transport; the kind of an event is its
// index in `HostEvent` (0 to 9 for the central role, 10 wrapping one peripheral-role event, whose
// own kind is its index in `PeripheralEvent`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/channel.h"
#include "transport_ble/platform.h"
#include "transports/model/ids.h"

namespace zelto::transport_ble {

// ---------------------------------------------------------------- central role

struct ScanningStateChanged {
  transports::TransportCondition condition = transports::TransportCondition::Unknown;
  OnlineState state = kOffline;
};
struct ConnectionStateChanged {
  bool l2cap = false;
  DeviceId device;
  std::uint32_t mtu = 0;
  LinkState state = LinkState::Disconnected;
  GattStatus status;
};
struct AdvertisementHeard {
  DeviceId device;
  std::optional<float> rssi;
  // The announce found in the advertisement (`extract_announce_string`), if any.
  std::optional<std::string> announce;
};
struct ReceivedFromPeripheral {
  SendType type = SendType::Data;
  DeviceId device;
  std::vector<std::uint8_t> bytes;
};
struct PeripheralMtuUpdated {
  std::uint32_t mtu = 0;
  DeviceId device;
};
struct PeripheralReadyToSend {
  DeviceId device;
};
struct PeripheralL2capReadyToSend {
  DeviceId device;
};
struct PeripheralL2capDataAvailable {
  DeviceId device;
};
struct TestFlush {
  bool flag = false;
};
// The handle of the transport was released: the role ends.
struct HandleReleased {};

// ---------------------------------------------------------------- peripheral role

struct AdvertisingStateChanged {
  transports::TransportCondition condition = transports::TransportCondition::Unknown;
  OnlineState state = kOffline;
};
struct CentralUnsubscribed {
  DeviceId device;
};
struct CentralFinishedConnecting {
  bool l2cap = false;
  std::uint32_t mtu = 0;
  DeviceId device;
  // The central's announce, as it wrote it to the service.
  std::vector<std::uint8_t> announce;
};
struct ReceivedFromCentral {
  SendType type = SendType::Data;
  DeviceId device;
  std::vector<std::uint8_t> bytes;
};
struct CentralMtuUpdated {
  std::uint32_t mtu = 0;
  DeviceId device;
};
struct CentralReadyToSend {
  DeviceId device;
};
struct CentralL2capReadyToSend {
  DeviceId device;
};
struct CentralL2capDataAvailable {
  DeviceId device;
};

using PeripheralEvent =
    std::variant<AdvertisingStateChanged, CentralUnsubscribed, CentralFinishedConnecting, ReceivedFromCentral,
                 CentralMtuUpdated, CentralReadyToSend, CentralL2capReadyToSend, CentralL2capDataAvailable, TestFlush,
                 HandleReleased>;

using CentralEvent =
    std::variant<ScanningStateChanged, ConnectionStateChanged, AdvertisementHeard, ReceivedFromPeripheral,
                 PeripheralMtuUpdated, PeripheralReadyToSend, PeripheralL2capReadyToSend, PeripheralL2capDataAvailable,
                 TestFlush, HandleReleased>;

// One host event: a central-role event (kinds 0 to 9) or a peripheral-role one (kind 10).
struct HostEvent {
  std::variant<CentralEvent, PeripheralEvent> event;

  // 0 to 9 for the central role's events, 10 for the peripheral role's.
  std::uint32_t kind() const noexcept {
    if (const auto* central = std::get_if<CentralEvent>(&event)) return static_cast<std::uint32_t>(central->index());
    return 10;
  }
};

using HostEventSender = runtime::mpsc::Sender<HostEvent>;
using HostEventReceiver = runtime::mpsc::Receiver<HostEvent>;

// The one channel of a transport's host events.
std::pair<HostEventSender, HostEventReceiver> host_event_channel();

// Posts without waiting; false when the transport has gone (its receiver closed), which a host
// call cannot do anything about.
bool post(const HostEventSender& sender, CentralEvent event);
bool post(const HostEventSender& sender, PeripheralEvent event);

// The body of "ble_transport_event_splitter": each host event to its role's queue, a
// peripheral-role event unwrapped. An event whose role is gone is dropped; the end of the host's
// channel closes both queues.
runtime::Task<void> split_host_events(HostEventReceiver events, runtime::mpsc::Sender<CentralEvent> central,
                                      runtime::mpsc::Sender<PeripheralEvent> peripheral);

}  // namespace zelto::transport_ble
