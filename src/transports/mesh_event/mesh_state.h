// The mesh state: which remote peers are reachable right now and over which stack (a virtual
// connection, an overlay link session, or both). Producers feed events into the one tracker of a
// peer instance; each subscriber gets the current state as events, then every difference between
// the states it wakes up to.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/peer_pubkey.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "shutdown/residue.h"

namespace zelto::transports {

enum class MeshEventKind : std::uint8_t {
  // A virtual connection to the peer is up (or its active connection is the tracked one again).
  LegacyUp = 0,
  // An overlay link session to the peer is up.
  OverlayUp = 1,
  // The virtual connection is gone (or its active connection stopped being the tracked one).
  LegacyDown = 2,
  // An overlay link session to the peer ended.
  OverlayDown = 3,
};

// What an event carries besides its kind and peer depends on the kind; read it through the
// accessor that names it, which answers false or 0 for a kind that does not carry it.
class MeshEvent {
 public:
  MeshEventKind kind = MeshEventKind::LegacyUp;
  base::PeerPubkey peer;

  MeshEvent() = default;

  static MeshEvent legacy_up(base::PeerPubkey peer, bool prefer_ovl, bool active_only = false) {
    return {MeshEventKind::LegacyUp, prefer_ovl, active_only, std::move(peer)};
  }
  static MeshEvent overlay_up(base::PeerPubkey peer, std::uint8_t flag) {
    return {MeshEventKind::OverlayUp, flag, 0, std::move(peer)};
  }
  static MeshEvent legacy_down(base::PeerPubkey peer, bool active_only = false) {
    return {MeshEventKind::LegacyDown, active_only, 0, std::move(peer)};
  }
  static MeshEvent overlay_down(base::PeerPubkey peer) { return {MeshEventKind::OverlayDown, 0, 0, std::move(peer)}; }

  // LegacyUp: the virtual connection prefers the overlay.
  bool prefers_overlay() const noexcept { return kind == MeshEventKind::LegacyUp && flags_[0] != 0; }
  // OverlayUp: the overlay entry's flag.
  std::uint8_t overlay_flag() const noexcept { return kind == MeshEventKind::OverlayUp ? flags_[0] : 0; }
  // LegacyUp and LegacyDown: the event moves only the active mark, not the entry itself.
  bool active_only() const noexcept {
    if (kind == MeshEventKind::LegacyUp) return flags_[1] != 0;
    if (kind == MeshEventKind::LegacyDown) return flags_[0] != 0;
    return false;
  }

  std::string debug() const;
  friend bool operator==(const MeshEvent&, const MeshEvent&) = default;

 private:
  MeshEvent(MeshEventKind k, std::uint8_t lead, std::uint8_t trail, base::PeerPubkey p)
      : kind(k), peer(std::move(p)), flags_{lead, trail} {}

  // Kept as the pair the debug form prints; the accessors above say what each slot means.
  std::array<std::uint8_t, 2> flags_{};
};

struct LegacyPeerState {
  std::uint64_t since = 0;       // event number when the entry was made
  std::uint64_t changed_at = 0;  // event number of the last change of `active`
  std::uint8_t prefer_ovl = 0;
  std::uint8_t active = 1;
  friend bool operator==(const LegacyPeerState&, const LegacyPeerState&) = default;
};

struct OvlPeerState {
  std::uint64_t since = 0;
  std::uint32_t sessions = 0;
  std::uint8_t flag = 0;
  friend bool operator==(const OvlPeerState&, const OvlPeerState&) = default;
};

struct MeshState {
  std::unordered_map<base::PeerPubkey, LegacyPeerState> legacy;
  std::unordered_map<base::PeerPubkey, OvlPeerState> overlay;
  // Every event applied, ignored ones included.
  std::uint64_t event_number = 0;

  // Applies one event; whether the state changed.
  bool handle_event(const MeshEvent& event);
  // The effect of the active-connection change of a peer's virtual connection; whether the
  // state changed.
  bool handle_active_conn_change(const base::PeerPubkey& peer, std::uint8_t indicator, std::uint32_t code);
  friend bool operator==(const MeshState&, const MeshState&) = default;
};

// The events that take a subscriber from `previous` to `next` (iteration order of the maps).
void diff_mesh_states(const MeshState& previous, const MeshState& next, std::deque<MeshEvent>& out);

class MeshEventStream;

namespace detail {
struct MeshShared {
  mutable std::shared_mutex mu;
  MeshState state;
};
}  // namespace detail

class MeshStateTracker {
 public:
  static constexpr std::string_view kServiceName = "zelto_transports::mesh_event::MeshStateTracker";

  MeshStateTracker();
  MeshStateTracker(MeshStateTracker&&) noexcept = default;

  void send(const MeshEvent& event) const;
  void handle_active_conn_change(const base::PeerPubkey& peer, std::uint8_t indicator, std::uint32_t code) const;
  // A stream that starts from the current state.
  MeshEventStream subscribe() const;
  // A copy of the current state.
  MeshState snapshot() const;
  std::size_t subscriber_count() const { return version_.receiver_count(); }
  // Grows by one with every change published to the subscribers.
  std::uint64_t version() const { return *version_.borrow(); }
  runtime::Task<shutdown::Residue> shutdown() const { co_return shutdown::Residue(); }

 private:
  explicit MeshStateTracker(runtime::watch::Sender<std::uint64_t> version);
  template <class F>
  void apply(F&& f) const;

  std::shared_ptr<detail::MeshShared> shared_;
  // Bumped only when the state changed; its receivers are the subscribers' wake-ups, and its
  // release ends their streams.
  runtime::watch::Sender<std::uint64_t> version_;

  friend class MeshEventStream;
};

class MeshEventStream {
 public:
  // The next event; nothing once the tracker is gone and every difference was handed out.
  runtime::Task<std::optional<MeshEvent>> next();

 private:
  friend class MeshStateTracker;
  MeshEventStream(std::shared_ptr<const detail::MeshShared> shared, runtime::watch::Receiver<std::uint64_t> rx)
      : shared_(std::move(shared)), rx_(std::move(rx)) {}

  std::shared_ptr<const detail::MeshShared> shared_;
  runtime::watch::Receiver<std::uint64_t> rx_;
  MeshState previous_;
  std::deque<MeshEvent> pending_;
  bool first_ = true;
};

}  // namespace zelto::transports
