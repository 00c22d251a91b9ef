// What a host radio layer hands the transport subsystem to run Bluetooth LE: its two platform
// interfaces and the one channel its events arrive on, and the splitting of those events between
// the central and the peripheral role.
#pragma once

#include <memory>

#include "runtime/channel.h"
#include "runtime/task.h"
#include "transport_ble/events.h"
#include "transport_ble/platform.h"

namespace zelto::peer::subsystems::transport {

struct BlePlatforms {
  std::shared_ptr<transport_ble::BleClientFfi> client;
  std::shared_ptr<transport_ble::BleServerFfi> server;
  transport_ble::HostEventReceiver events;
};

using CentralEventSender = runtime::mpsc::Sender<transport_ble::CentralEvent>;
using CentralEventReceiver = runtime::mpsc::Receiver<transport_ble::CentralEvent>;
using PeripheralEventSender = runtime::mpsc::Sender<transport_ble::PeripheralEvent>;
using PeripheralEventReceiver = runtime::mpsc::Receiver<transport_ble::PeripheralEvent>;

// Forwards each host event to its role in posting order; an event of a role whose channel has
// closed is dropped. Ends (dropping both role senders, which ends both roles' streams) once every
// sender of the host channel is gone.
runtime::Task<void> split_host_events(transport_ble::HostEventReceiver events, CentralEventSender central,
                                      PeripheralEventSender peripheral);

// One running Bluetooth LE transport: the splitter task, and each role's platform with its own
// stream of events. The roles' tasks take their parts from here.
struct BleTransportParts {
  std::shared_ptr<transport_ble::BleClientFfi> client;
  std::shared_ptr<transport_ble::BleServerFfi> server;
  CentralEventReceiver central_events;
  PeripheralEventReceiver peripheral_events;
};

}  // namespace zelto::peer::subsystems::transport
