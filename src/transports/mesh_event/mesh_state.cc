/*
 * Applies connection events to per-peer tables and turns the difference between two copies of
 * those tables back into events. The tracker changes the shared state under the exclusive lock,
 * then bumps a watch counter if something changed. A stream wakes on that counter, copies the
 * state under the shared lock and diffs it against the copy it kept from its last wake.
 * Subscribers therefore see net differences, not a log: what happens between two wakes is merged.
 */
#include "transports/mesh_event/mesh_state.h"

#include <mutex>

namespace zelto::transports {

std::string MeshEvent::debug() const {
  // The flags are printed raw, whatever the kind: an OverlayUp with flag 7 prints kind 1 and flags
  // [7, 0].
  return "MeshEvent { kind: " + std::to_string(static_cast<int>(kind)) + ", flags: [" + std::to_string(flags_[0]) + ", " +
         std::to_string(flags_[1]) + "], peer: " + peer.to_string() + " }";
}

bool MeshState::handle_event(const MeshEvent& event) {
  // Counted before any check, so an ignored event uses up a number too, and a new entry's `since`
  // differs from that of the entry it replaces.
  ++event_number;
  switch (event.kind) {
    case MeshEventKind::LegacyUp:
      if (event.active_only()) return false;
      // Replaces an existing entry as well; the new `since` makes the diff report a down and an
      // up.
      legacy.insert_or_assign(event.peer,
                              LegacyPeerState{event_number, event_number, event.prefers_overlay() ? std::uint8_t{1} : std::uint8_t{0}, 1});
      return true;
    case MeshEventKind::OverlayUp: {
      // An existing entry keeps its `since` and flag. The post-increment counts this session: 0
      // becomes 1 and returns true, 1 becomes 2 and returns false.
      auto [it, inserted] = overlay.try_emplace(event.peer, OvlPeerState{event_number, 0, event.overlay_flag()});
      return it->second.sessions++ == 0;
    }
    case MeshEventKind::LegacyDown: {
      if (event.active_only()) return false;
      auto it = legacy.find(event.peer);
      if (it == legacy.end()) return false;
      // Read before the erase, which invalidates the iterator.
      bool prefer_ovl = it->second.prefer_ovl != 0;
      legacy.erase(it);
      // A connection that preferred the overlay also held one of its sessions.
      if (prefer_ovl) handle_event(MeshEvent::overlay_down(event.peer));
      // The nested call's result is not needed: erasing the entry is already a change.
      return true;
    }
    case MeshEventKind::OverlayDown: {
      auto it = overlay.find(event.peer);
      if (it == overlay.end()) return false;
      if (it->second.sessions > 1) {
        --it->second.sessions;
        return false;
      }
      overlay.erase(it);
      return true;
    }
  }
  return false;
}

bool MeshState::handle_active_conn_change(const base::PeerPubkey& peer, std::uint8_t indicator, std::uint32_t code) {
  // This branch takes no event number and leaves `changed_at` alone; the diff still notices,
  // because it compares `active` too.
  if (code == 1 && indicator == 0) {
    auto it = legacy.find(peer);
    if (it == legacy.end() || it->second.active == 0) return false;
    it->second.active = 0;
    return true;
  }
  if (code != 1 && indicator == 1) {
    ++event_number;
    auto it = legacy.find(peer);
    if (it == legacy.end()) return false;
    it->second.active = 1;
    // Set even if the entry was already active, so a mark that went off and on between two wakes
    // still shows as a down and an up.
    it->second.changed_at = event_number;
    return true;
  }
  return false;
}

void diff_mesh_states(const MeshState& previous, const MeshState& next, std::deque<MeshEvent>& out) {
  for (const auto& [peer, old] : previous.legacy) {
    auto it = next.legacy.find(peer);
    if (it == next.legacy.end()) {
      if (old.active) out.push_back(MeshEvent::legacy_down(peer, true));
      out.push_back(MeshEvent::legacy_down(peer));
      continue;
    }
    const auto& now = it->second;
    // A different `since` means the entry was made anew between the copies, even if its other
    // fields match.
    if (now.since != old.since) {
      if (old.active) out.push_back(MeshEvent::legacy_down(peer, true));
      out.push_back(MeshEvent::legacy_down(peer));
      out.push_back(MeshEvent::legacy_up(peer, now.prefer_ovl != 0));
      if (now.active) out.push_back(MeshEvent::legacy_up(peer, now.prefer_ovl != 0, true));
    } else if (now.changed_at != old.changed_at || now.active != old.active) {
      if (old.active) out.push_back(MeshEvent::legacy_down(peer, true));
      if (now.active) out.push_back(MeshEvent::legacy_up(peer, now.prefer_ovl != 0, true));
    }
  }
  for (const auto& [peer, now] : next.legacy) {
    if (previous.legacy.contains(peer)) continue;
    out.push_back(MeshEvent::legacy_up(peer, now.prefer_ovl != 0));
    if (now.active) out.push_back(MeshEvent::legacy_up(peer, now.prefer_ovl != 0, true));
  }
  // Session counts are not compared: going from 1 to 2 sessions gives no event.
  for (const auto& [peer, old] : previous.overlay) {
    auto it = next.overlay.find(peer);
    if (it == next.overlay.end()) {
      out.push_back(MeshEvent::overlay_down(peer));
    } else if (it->second.since != old.since) {
      out.push_back(MeshEvent::overlay_down(peer));
      out.push_back(MeshEvent::overlay_up(peer, it->second.flag));
    }
  }
  for (const auto& [peer, now] : next.overlay) {
    if (!previous.overlay.contains(peer)) out.push_back(MeshEvent::overlay_up(peer, now.flag));
  }
}

// The channel's first receiver is dropped here, so it does not count as a subscriber.
MeshStateTracker::MeshStateTracker() : MeshStateTracker(runtime::watch::channel<std::uint64_t>(0).first) {}

MeshStateTracker::MeshStateTracker(runtime::watch::Sender<std::uint64_t> version)
    : shared_(std::make_shared<detail::MeshShared>()), version_(std::move(version)) {}

template <class F>
void MeshStateTracker::apply(F&& f) const {
  bool changed;
  {
    // Released before the bump, so a woken subscriber finds the new state and is not held up by
    // this lock.
    std::unique_lock lk(shared_->mu);
    changed = std::forward<F>(f)(shared_->state);
  }
  // Unchanged events wake nobody.
  if (changed) version_.send_modify([](std::uint64_t& v) { ++v; });
}

void MeshStateTracker::send(const MeshEvent& event) const {
  apply([&](MeshState& s) { return s.handle_event(event); });
}

void MeshStateTracker::handle_active_conn_change(const base::PeerPubkey& peer, std::uint8_t indicator,
                                                 std::uint32_t code) const {
  apply([&](MeshState& s) { return s.handle_active_conn_change(peer, indicator, code); });
}

MeshEventStream MeshStateTracker::subscribe() const {
  return MeshEventStream(shared_, version_.subscribe());
}

MeshState MeshStateTracker::snapshot() const {
  std::shared_lock lk(shared_->mu);
  return shared_->state;
}

runtime::Task<std::optional<MeshEvent>> MeshEventStream::next() {
  // Loops because a wake can bring no difference, as when an entry was added and removed in
  // between.
  while (pending_.empty()) {
    // The version is marked as seen before the state is copied, so a change landing between the
    // two costs an extra wake and is not lost.
    if (first_) {
      // The first wait returns at once: the current state is the first difference.
      first_ = false;
      (void)rx_.borrow_and_update();
    } else {
      auto c = co_await rx_.changed();
      if (!c) co_return std::nullopt;
    }
    MeshState current;
    {
      std::shared_lock lk(shared_->mu);
      current = shared_->state;
    }
    diff_mesh_states(previous_, current, pending_);
    previous_ = std::move(current);
  }
  auto e = std::move(pending_.front());
  pending_.pop_front();
  co_return e;
}

}  // namespace zelto::transports
