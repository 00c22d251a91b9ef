#include "transport_ble/events.h"

namespace zelto::transport_ble {

std::pair<HostEventSender, HostEventReceiver> host_event_channel() {
  return runtime::mpsc::unbounded_channel<HostEvent>();
}

bool post(const HostEventSender& sender, CentralEvent event) {
  return sender.try_send(HostEvent{std::move(event)}).has_value();
}

bool post(const HostEventSender& sender, PeripheralEvent event) {
  return sender.try_send(HostEvent{std::move(event)}).has_value();
}

}  // namespace zelto::transport_ble
