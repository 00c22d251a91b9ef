/*
 * Changes the local presence state under an exclusive lock and then broadcasts which categories
 * changed, while readers copy what they need under a shared lock. A ChangeListener takes one
 * notification, waiting for it or not, and then empties its queue so that a burst comes back as a
 * single union of categories. Writers release the lock before they notify, so a woken listener
 * already finds the new state and doesn't meet the writer's lock.
 */
#include "presence/local/manager.h"

#include "logging/log.h"

namespace zelto::presence {

// Empties the queue without waiting and adds each notification to so_far. Being closed wins over
// what was gathered: the caller then gets the error and not the categories.
std::expected<ChangeCategories, Error> ChangeListener::drain(ChangeCategories so_far) {
  for (;;) {
    auto next = rx_.try_recv();
    if (next) {
      so_far |= *next;
      continue;
    }
    switch (next.error().kind) {
      case runtime::broadcast::RecvError::Kind::empty:
        return so_far;
      case runtime::broadcast::RecvError::Kind::lagged:
        // What a lagging listener missed can't be known, so everything counts as changed; the loop
        // then goes on with what is still queued.
        so_far.mark_all();
        continue;
      case runtime::broadcast::RecvError::Kind::closed:
        return std::unexpected(Error::channel_closed());
    }
  }
}

// Suspends only for the first notification. The drain that follows never waits, so it returns as
// soon as the queue is empty.
runtime::Task<std::expected<ChangeCategories, Error>> ChangeListener::changed() {
  ChangeCategories so_far;
  for (;;) {
    auto first = co_await rx_.recv();
    if (first) {
      so_far = *first;
      break;
    }
    if (first.error().kind == runtime::broadcast::RecvError::Kind::closed)
      co_return std::unexpected(Error::channel_closed());
    if (first.error().kind == runtime::broadcast::RecvError::Kind::lagged) {
      so_far.mark_all();
      break;
    }
  }
  co_return drain(so_far);
}

std::expected<std::optional<ChangeCategories>, Error> ChangeListener::try_changed() {
  auto first = rx_.try_recv();
  ChangeCategories so_far;
  if (first) {
    so_far = *first;
  } else if (first.error().kind == runtime::broadcast::RecvError::Kind::empty) {
    // An empty queue is no error: the outer expected holds a value and the inner optional is
    // empty.
    return std::nullopt;
  } else if (first.error().kind == runtime::broadcast::RecvError::Kind::closed) {
    return std::unexpected(Error::channel_closed());
  } else {
    so_far.mark_all();
  }
  auto rest = drain(so_far);
  if (!rest) return std::unexpected(rest.error());
  return *rest;
}

namespace local {

// Only the sending end is kept; receivers come from subscribe, so a listener hears only of changes
// made after it subscribed.
Manager::Manager(LocalPeer local_peer, VersionRange local_protocol_version)
    : changes_(runtime::broadcast::channel<ChangeCategories>(kChangeChannelCapacity).first),
      state_(std::move(local_peer), local_protocol_version) {}

ChangeListener Manager::subscribe() const { return ChangeListener(changes_.subscribe()); }

void Manager::notify(ChangeCategories categories) const {
  // Having no listeners is a normal condition, so a failed send is merely traced and the state
  // change stands.
  if (!changes_.send(categories)) {
    ZLOG_TRACE(kPresenceTarget, "local presence change notification: failed to broadcast",
               logging::field("error", std::string_view("no receiver")));
  }
}

std::vector<ImmediatePeer> Manager::immediate_peers() const {
  std::shared_lock lock(mu_);
  std::vector<ImmediatePeer> out;
  for (const auto& [id, p] : state_.peers()) out.push_back(p);
  return out;
}

std::vector<ImmediatePeer> Manager::immediate_peers_from_app(std::string_view app_id) const {
  std::shared_lock lock(mu_);
  std::vector<ImmediatePeer> out;
  for (const auto& [id, p] : state_.peers()) {
    if (p.app_id && *p.app_id == app_id) out.push_back(p);
  }
  return out;
}

ChangeCategories Manager::handle_event(PresenceEvent event) {
  ZLOG_TRACE(kPresenceTarget, "presence event", logging::field("event", event_debug(event)));
  // The categories come from the event alone, not from its effect, so listeners are told even when
  // the state ends up the same.
  const ChangeCategories categories = categories_of(event);
  {
    std::unique_lock lock(mu_);
    apply_event(state_, event, now_unix_millis());
  }
  notify(categories);
  return categories;
}

void Manager::update_announce(const transports::LocalAnnounceData& announce) {
  {
    std::unique_lock lock(mu_);
    state_.local_peer().announce = announce;
  }
  notify({false, true});
}

void Manager::set_local_protocol_version(VersionRange range) {
  {
    std::unique_lock lock(mu_);
    state_.local_protocol_version() = range;
  }
  notify({false, true});
}

void Manager::set_local_peer_info(std::optional<auth::keys::SignedInfo> info) {
  {
    std::unique_lock lock(mu_);
    state_.local_peer().peer_info = std::move(info);
  }
  notify({false, true});
}

void Manager::set_local_identity_service_info(std::optional<auth::keys::SignedInfo> info) {
  {
    std::unique_lock lock(mu_);
    state_.local_peer().identity_service_info = std::move(info);
  }
  notify({false, true});
}

// Unlike the setters above, this one sends no notification.
void Manager::set_in_band_keys_source(std::function<std::vector<auth::keys::RemotePeerKey>()> source) {
  std::unique_lock lock(mu_);
  in_band_keys_ = std::move(source);
}

std::vector<auth::keys::RemotePeerKey> Manager::in_band_ca_keys() const {
  // The source is copied under the lock and called after its release, so it may call back into
  // this manager without deadlocking.
  std::function<std::vector<auth::keys::RemotePeerKey>()> source;
  {
    std::shared_lock lock(mu_);
    source = in_band_keys_;
  }
  return source ? source() : std::vector<auth::keys::RemotePeerKey>{};
}

PresenceGraph Manager::presence_graph() const {
  std::shared_lock lock(mu_);
  // The qualified name is needed because the member function of the same name hides the free one.
  return zelto::presence::presence_graph(state_);
}

MultihopPeerV3 Manager::multihop_update() const {
  std::shared_lock lock(mu_);
  return multihop_update_from_state(state_, now_unix_millis());
}

}  // namespace local
}  // namespace zelto::presence
