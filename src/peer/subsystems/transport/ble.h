// What a host radio layer hands the transport subsystem to run Bluetooth LE: its two platform
// interfaces and the one channel its events arrive on.
#pragma once

#include <memory>

#include "transport_ble/events.h"
#include "transport_ble/platform.h"

namespace zelto::peer::subsystems::transport {

struct BlePlatforms {
  std::shared_ptr<transport_ble::BleClientFfi> client;
  std::shared_ptr<transport_ble::BleServerFfi> server;
  transport_ble::HostEventReceiver events;
};

}  // namespace zelto::peer::subsystems::transport
