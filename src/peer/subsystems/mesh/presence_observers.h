// The host's presence observers: each registered callback receives the presence graph as JSON on
// every debounced change, until it is cancelled or the mesh shuts down.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "presence/graph.h"
#include "types/ids/uuid.h"

namespace zelto::peer::subsystems::mesh {

using PresenceObserverId = types::Uuid;
using PresenceObserverCallback = std::function<void(std::string)>;

class PresenceObservers {
 public:
  PresenceObservers() = default;
  // Moved only while it is built, before anyone else can reach it.
  PresenceObservers(PresenceObservers&& o) noexcept : observers_(std::move(o.observers_)) {}

  // Shared through a cell that hands out const references: the registry guards itself.
  PresenceObserverId insert(PresenceObserverCallback callback) const;
  // Removes the observer; an unknown id does nothing. A notification already running may still
  // call it once; its callback is released when that call returns.
  void cancel(const PresenceObserverId& id) const;
  bool is_cancelled(const PresenceObserverId& id) const;
  // Writes the graph once and hands every observer its own copy, in id order. The callbacks run
  // outside the lock, so one that registers or cancels observers (itself included) goes through.
  void notify_all(const presence::PresenceGraph& graph) const;
  std::size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  mutable std::map<PresenceObserverId, std::shared_ptr<const PresenceObserverCallback>> observers_;
};

}  // namespace zelto::peer::subsystems::mesh
