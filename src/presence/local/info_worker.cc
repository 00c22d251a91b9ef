/*
 * Publishes figures from the local multihop record to system information. The worker waits for a
 * presence change and the spacing, takes a fresh record from the manager and passes it to
 * publish_presence_info, until the listener returns an error.
 */
#include "presence/local/info_worker.h"

#include <chrono>

#include "logging/log.h"
#include "time/backend.h"

namespace zelto::presence::local {

namespace {

constexpr auto kPublishSpacing = std::chrono::milliseconds(500);

// A neighbour reached over several kinds counts once under each: one with both w and g set adds 1
// to either figure.
std::uint64_t neighbours_with(const MultihopPeerV3& record, Slot slot) {
  std::uint64_t count = 0;
  for (const auto& [network_id, connections] : record.c.peers) {
    if (connections.slot(slot)) ++count;
  }
  return count;
}

}  // namespace

void publish_presence_info(const MultihopPeerV3& record, system_info::SystemInfoSender& sender) {
  sender.send_debounced("device_name", types::Value(record.d));
  sender.send_debounced("is_connected_to_zelto_cloud", types::Value(neighbours_with(record, Slot::h) > 0));
  sender.send_debounced("connections_bluetooth", types::Value::u64(neighbours_with(record, Slot::g)));
  sender.send_debounced("connections_websocket", types::Value::u64(neighbours_with(record, Slot::w)));
  sender.send_debounced("connections_accesspoint", types::Value::u64(neighbours_with(record, Slot::t)));
  sender.send_debounced("connections_p2pwifi", types::Value::u64(neighbours_with(record, Slot::a)));
}

// The arguments are taken by value so that they live in the coroutine across its suspensions.
runtime::Task<void> presence_info_worker(ChangeListener listener, system_info::AbstractSystemInfoSender sender,
                                         std::shared_ptr<const Manager> manager) {
  for (;;) {
    // Both the change and the spacing: a burst of changes is published once per spacing.
    auto spacing = time::delay_for(kPublishSpacing);
    auto changed = co_await listener.changed();
    (void)co_await spacing.wait();
    // Checked only after the spacing, so the worker also waits that out before it ends. A closed
    // channel is the normal end and is not logged.
    if (!changed) {
      if (changed.error().kind != Error::Kind::ChannelClosed) {
        ZLOG_WARN(kPresenceTarget, "local presence change listener reported error",
                  logging::field("error", changed.error().message()));
      }
      co_return;
    }
    // The change is already consumed, so a sender that discards everything just saves building the
    // record.
    if (sender->is_noop()) continue;
    // Read after the spacing, so the figures include changes made during the wait.
    publish_presence_info(manager->multihop_update(), *sender);
  }
}

}  // namespace zelto::presence::local
