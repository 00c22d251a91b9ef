/*
 * Carries host reports from the calls that post them to the queues of the two roles. Both post
 * overloads wrap their event in a HostEvent for one shared channel, and split_host_events drains
 * that channel and sorts by the variant held.
 */
#include "transport_ble/events.h"

namespace zelto::transport_ble {

std::pair<HostEventSender, HostEventReceiver> host_event_channel() {
  return runtime::mpsc::unbounded_channel<HostEvent>();
}

// TestFlush and HandleReleased belong to both roles' variants, so a caller must name the variant
// to choose an overload.
bool post(const HostEventSender& sender, CentralEvent event) {
  return sender.try_send(HostEvent{std::move(event)}).has_value();
}

bool post(const HostEventSender& sender, PeripheralEvent event) {
  return sender.try_send(HostEvent{std::move(event)}).has_value();
}

}  // namespace zelto::transport_ble

namespace zelto::transport_ble {

namespace {
// Events are split one at a time; the bound only guards a loop that stopped advancing.
constexpr std::uint64_t kMaxSplit = std::uint64_t{1} << 62;
}  // namespace

runtime::Task<void> split_host_events(HostEventReceiver events, runtime::mpsc::Sender<CentralEvent> central,
                                      runtime::mpsc::Sender<PeripheralEvent> peripheral) {
  for (std::uint64_t n = 0; n < kMaxSplit; ++n) {
    auto next = events.recv();
    auto received = co_await std::move(next);
    // Returning destroys both senders held by the coroutine.
    if (!received) co_return;
    if (auto* event = std::get_if<CentralEvent>(&received->event)) {
      (void)central.try_send(std::move(*event));
    } else {
      (void)peripheral.try_send(std::move(std::get<PeripheralEvent>(received->event)));
    }
  }
}

}  // namespace zelto::transport_ble
