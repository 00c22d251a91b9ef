// Held by every established-connection task. How it goes tells the joiner whether the task
// finished (the channel sender was released first, nothing is sent) or stopped early (aborted,
// or its task set dropped: the connection's id arrives on the channel).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include "mesh_topology/manager/manager.h"
#include "runtime/channel.h"

namespace zelto::mesh_topology::manager {

class EstablishedTaskGuard {
 public:
  EstablishedTaskGuard(ChangeNotifier change_notifier, transports::ConnectionId id,
                       std::optional<runtime::mpsc::Sender<transports::ConnectionId>> ended,
                       std::shared_ptr<transports::CapacityCheck::Counter> slots)
      : change_notifier_(std::move(change_notifier)), id_(id), ended_(std::move(ended)), slots_(std::move(slots)) {}
  EstablishedTaskGuard(const EstablishedTaskGuard&) = delete;
  EstablishedTaskGuard& operator=(const EstablishedTaskGuard&) = delete;

  // The task finished: it reports through its output, not through the channel.
  void release_sender() { ended_.reset(); }

  ~EstablishedTaskGuard() {
    if (slots_) {
      slots_->fetch_sub(1, std::memory_order_acq_rel);
      slots_.reset();
    }
    if (ended_) {
      (void)ended_->try_send(id_);  // unbounded: fails only when the joiner is gone
      ended_.reset();
    }
    if (change_notifier_) change_notifier_();
  }

 private:
  ChangeNotifier change_notifier_;
  transports::ConnectionId id_;
  std::optional<runtime::mpsc::Sender<transports::ConnectionId>> ended_;
  std::shared_ptr<transports::CapacityCheck::Counter> slots_;
};

}  // namespace zelto::mesh_topology::manager
