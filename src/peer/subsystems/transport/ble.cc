/*
 * Sorts one stream of radio events into a central and a peripheral queue, waiting on neither, so a
 * role's events keep their arrival order.
 */
#include "peer/subsystems/transport/ble.h"

#include <utility>
#include <variant>

namespace zelto::peer::subsystems::transport {

runtime::Task<void> split_host_events(transport_ble::HostEventReceiver events, CentralEventSender central,
                                      PeripheralEventSender peripheral) {
  for (;;) {
    auto next = co_await events.recv();
    // Both senders go with this coroutine once the host's stream ends.
    if (!next) break;
    if (auto* c = std::get_if<transport_ble::CentralEvent>(&next->event)) {
      // A closed role drops its events; the other role goes on.
      (void)central.try_send(std::move(*c));
    } else {
      (void)peripheral.try_send(std::move(std::get<transport_ble::PeripheralEvent>(next->event)));
    }
  }
}

}  // namespace zelto::peer::subsystems::transport
