#include "peer/subsystems/mesh/listener.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/notify.h"
#include "runtime/select.h"
#include "time/backend.h"
#include "time/instant.h"
#include "zql_shared/collection_change_notifier.h"

namespace zelto::peer::subsystems::mesh {

namespace {

using namespace std::chrono_literals;

constexpr time::Duration kUpdatePeriod = 1s;
constexpr time::Duration kUpdateAfterChange = 100ms;
constexpr time::Duration kPeerKeyLogPeriod = 3600s;

// What woke the listener: news on an event channel, a change signal (or the signal's end), the
// timer.
struct Wake {
  bool notified = false;
  bool changed = false;
  bool changes_closed = false;
};

runtime::Task<Wake> wait_for_news(const runtime::Notify& news, runtime::watch::Receiver<std::uint64_t>& changes,
                                  time::Instant deadline) {
  auto timer = time::delay_until(deadline);
  auto inner = runtime::select(news.wait(), changes.changed());
  auto outer = co_await runtime::select(std::move(inner), timer.wait());
  Wake wake;
  if (outer.first) {
    const auto& got = *outer.first;
    wake.notified = got.first.has_value();
    if (got.second) {
      if (*got.second) {
        wake.changed = true;
      } else {
        wake.changes_closed = true;
      }
    }
  }
  co_return wake;
}

// Takes what is queued without waiting; false once the channel is closed and empty.
template <class T>
bool drain(runtime::mpsc::Receiver<T>& rx, std::vector<T>& out) {
  for (;;) {
    auto v = rx.try_recv();
    if (v) {
      out.push_back(std::move(*v));
      continue;
    }
    return v.error() != runtime::Errc::closed;
  }
}

}  // namespace

runtime::Task<void> peer_event_listener(std::weak_ptr<MeshSubsystem::Cell> weak, PeerEventReceiver peer_events,
                                        runtime::mpsc::Receiver<VirtEvent> virt_events,
                                        runtime::watch::Receiver<std::uint64_t> changes) {
  time::Instant last_update = time::Instant::now();
  time::Instant update_at = last_update + kUpdatePeriod;
  time::Instant peer_key_log_at = last_update + kPeerKeyLogPeriod;
  runtime::Notify news;
  peer_events.notify_on(news);
  virt_events.notify_on(news);
  bool peer_events_open = true;
  bool virt_events_open = true;
  bool changed = changes.has_changed();

  for (;;) {
    // Every branch that is ready runs in this pass, in a fixed order, so that none starves
    // another: the events, the change signal, the update timer, the peer-key log.
    std::vector<PeerEvent> events;
    std::vector<VirtEvent> virt;
    if (peer_events_open) peer_events_open = drain(peer_events, events);
    if (virt_events_open) virt_events_open = drain(virt_events, virt);
    if (!events.empty() || !virt.empty()) {
      auto strong = weak.lock();
      if (!strong) co_return;
      auto mesh = co_await strong->write();
      for (const auto& e : virt) mesh->handle_virt_event(e);
      for (auto& e : events) mesh->handle_peer_event(std::move(e));
    }

    if (changed) {
      changed = false;
      auto strong = weak.lock();
      if (!strong) co_return;
      std::optional<service_registry::ServiceRegistry> registry;
      {
        auto mesh = co_await strong->write();
        co_await mesh->poll_connection_managers();
        registry.emplace(mesh->registry());
      }
      if (auto notifier = registry->try_get<zql_shared::CollectionChangeNotifier>()) {
        notifier->notify("system:transport_connections");
      }
      // A burst of changes waits for the round due 100 ms after the last one.
      update_at = std::min(update_at, last_update + kUpdateAfterChange);
    }

    time::Instant now = time::Instant::now();
    if (now >= update_at) {
      auto strong = weak.lock();
      if (!strong) co_return;
      {
        auto mesh = co_await strong->write();
        co_await mesh->poll_connection_managers();
        co_await mesh->update_mesh();
      }
      last_update = time::Instant::now();
      update_at = last_update + kUpdatePeriod;
    }

    now = time::Instant::now();
    if (now >= peer_key_log_at) {
      if (!weak.lock()) co_return;
      // The hourly log of the peers' keys itself runs as the task "peer_key_log" beside this
      // one, so that reading the peers never holds up the mesh's events.
      peer_key_log_at = now + kPeerKeyLogPeriod;
    }

    const time::Instant deadline = std::min(update_at, peer_key_log_at);
    if (time::Instant::now() >= deadline) continue;
    if (news.try_take()) continue;
    if (changes.has_changed()) {
      (void)changes.borrow_and_update();
      changed = true;
      continue;
    }
    Wake wake = co_await wait_for_news(news, changes, deadline);
    if (wake.changes_closed) co_return;
    changed = wake.changed;
  }
}

}  // namespace zelto::peer::subsystems::mesh
