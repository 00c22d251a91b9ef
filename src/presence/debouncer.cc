/*
 * Waits in one loop for either a presence change or a timer, and bumps the watch's counter through
 * fire. Two times steer it: earliest, before which a change may not signal at once, and pending,
 * the deadline of a signal already owed. An error from the listener ends the loop.
 */
#include "presence/debouncer.h"

#include <optional>

#include "logging/log.h"
#include "runtime/select.h"
#include "time/backend.h"
#include "time/instant.h"

namespace zelto::presence {

runtime::Task<void> run_debouncer(ChangeListener listener,
                                  std::shared_ptr<runtime::watch::Sender<std::uint64_t>> signal) {
  ZLOG_TRACE(kPresenceTarget, "presence graph debouncer started");
  time::Instant earliest = time::Instant::now();
  std::optional<time::Instant> pending;
  auto fire = [&] {
    if (signal->receiver_count() == 0) {
      ZLOG_TRACE(kPresenceTarget, "presence graph debouncer: send error - presence notification receiver gone");
    }
    signal->send_modify([](std::uint64_t& v) { ++v; });
    earliest = time::Instant::now() + kDebounceWindow;
    pending.reset();
  };
  for (;;) {
    // pending is a fixed point in time, so rebuilding the timer after each change does not push it
    // back. The quiet timer does start again on each pass, even after an empty change.
    time::Delay timer = pending ? time::delay_until(*pending) : time::delay_for(kQuietRefresh);
    auto waited = co_await runtime::select(listener.changed(), timer.wait());
    if (waited.index == 1) {
      fire();
      continue;
    }
    auto& change = *waited.first;
    if (!change) {
      if (change.error().kind == Error::Kind::ChannelClosed) {
        ZLOG_TRACE(kPresenceTarget, "presence graph debouncer: change_listener channel closed");
      } else {
        ZLOG_WARN(kPresenceTarget, "presence graph debouncer: change_listener reported error - " + change.error().message());
      }
      break;
    }
    if (!change->any()) continue;
    if (time::Instant::now() < earliest) {
      // After a signal at 0ms, a change at 40ms sets the deadline to 1000ms; later ones leave it.
      if (!pending) pending = earliest;
    } else {
      fire();
    }
  }
  ZLOG_TRACE(kPresenceTarget, "presence graph debouncer shut down");
}

}  // namespace zelto::presence
