/*
 * Keeps callbacks in a map by random id and calls them with a graph's JSON. Reads share the lock
 * and changes take it alone, while host code, closure destructors included, runs with it released.
 * For this, insert and cancel move a displaced callback into a local declared outside the locked
 * block.
 */
#include "peer/subsystems/mesh/presence_observers.h"

#include <vector>

namespace zelto::peer::subsystems::mesh {

PresenceObserverId PresenceObservers::insert(PresenceObserverCallback callback) const {
  auto shared = std::make_shared<const PresenceObserverCallback>(std::move(callback));
  PresenceObserverId id = types::random_uuid_v4();
  std::shared_ptr<const PresenceObserverCallback> replaced;
  {
    std::unique_lock lock(mu_);
    auto [it, fresh] = observers_.try_emplace(id, shared);
    if (!fresh) {
      replaced = std::move(it->second);
      it->second = std::move(shared);
    }
  }
  return id;
}

void PresenceObservers::cancel(const PresenceObserverId& id) const {
  std::shared_ptr<const PresenceObserverCallback> removed;
  {
    std::unique_lock lock(mu_);
    auto it = observers_.find(id);
    if (it == observers_.end()) return;
    removed = std::move(it->second);
    observers_.erase(it);
  }
  // The host's closure is released here, outside the lock.
}

bool PresenceObservers::is_cancelled(const PresenceObserverId& id) const {
  std::shared_lock lock(mu_);
  return !observers_.contains(id);
}

std::size_t PresenceObservers::size() const {
  std::shared_lock lock(mu_);
  return observers_.size();
}

void PresenceObservers::notify_all(const presence::PresenceGraph& graph) const {
  // The copied pointers keep each closure alive through the round even if it is cancelled
  // meanwhile; an observer added by a callback is not in this copy and first hears the next round.
  std::vector<std::pair<PresenceObserverId, std::shared_ptr<const PresenceObserverCallback>>> targets;
  {
    std::shared_lock lock(mu_);
    targets.assign(observers_.begin(), observers_.end());
  }
  if (targets.empty()) return;
  const std::string json = graph.to_json();
  for (const auto& [id, callback] : targets) {
    // One cancelled by an earlier callback of this round is skipped.
    if (is_cancelled(id)) continue;
    (*callback)(json);
  }
}

}  // namespace zelto::peer::subsystems::mesh
