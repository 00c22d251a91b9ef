// The local presence manager: the local state behind one read-write lock, every event applied
// under the write lock, and a change channel whose listeners hear of every event and announce
// change after the lock is released.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "auth/keys/peer_key.h"
#include "presence/graph.h"
#include "presence/local/events.h"
#include "presence/local/state.h"
#include "presence/types.h"
#include "runtime/channel.h"
#include "runtime/task.h"

namespace zelto::presence {

inline constexpr std::size_t kChangeChannelCapacity = 16;

// The receiving end of a manager's change channel.
class ChangeListener {
 public:
  explicit ChangeListener(runtime::broadcast::Receiver<ChangeCategories> rx) : rx_(std::move(rx)) {}
  // The categories gathered since the last call (all of them after a lag), or ChannelClosed.
  runtime::Task<std::expected<ChangeCategories, Error>> changed();
  // The same without waiting: nothing when no notification is queued.
  std::expected<std::optional<ChangeCategories>, Error> try_changed();

 private:
  std::expected<ChangeCategories, Error> drain(ChangeCategories so_far);
  runtime::broadcast::Receiver<ChangeCategories> rx_;
};

namespace local {

class Manager {
 public:
  Manager(LocalPeer local_peer, VersionRange local_protocol_version);

  ChangeListener subscribe() const;
  std::vector<ImmediatePeer> immediate_peers() const;
  std::vector<ImmediatePeer> immediate_peers_from_app(std::string_view app_id) const;
  ChangeCategories handle_event(PresenceEvent event);
  void update_announce(const transports::LocalAnnounceData& announce);
  PresenceGraph presence_graph() const;
  // The local peer's own multihop record, stamped now.
  MultihopPeerV3 multihop_update() const;

  // The local values the identity and the version chooser publish; each tells listeners of a
  // rich-peer change.
  void set_local_protocol_version(VersionRange range);
  void set_local_peer_info(std::optional<auth::keys::SignedInfo> info);
  void set_local_identity_service_info(std::optional<auth::keys::SignedInfo> info);

  // The identity's in-band verifying keys, which vouch for the identity-service information of
  // remote records; none until a source is given.
  void set_in_band_keys_source(std::function<std::vector<auth::keys::RemotePeerKey>()> source);
  std::vector<auth::keys::RemotePeerKey> in_band_ca_keys() const;

  // Runs `f` with the state under the shared lock.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mu_);
    return f(std::as_const(state_));
  }

 private:
  void notify(ChangeCategories categories) const;

  runtime::broadcast::Sender<ChangeCategories> changes_;
  mutable std::shared_mutex mu_;
  State state_;
  std::function<std::vector<auth::keys::RemotePeerKey>()> in_band_keys_;
};

}  // namespace local
}  // namespace zelto::presence
