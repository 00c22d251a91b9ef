// Held by every established-connection task. How it goes tells the harvest whether the task
// finished (the sender was released first: the task reports its outcome itself) or stopped early
// (aborted, or its task set dropped: the guard reports the connection's id on the completion
// channel).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <functional>
#include <optional>
#include <type_traits>

#include "mesh_topology/manager/manager.h"
#include "runtime/channel.h"

namespace zelto::mesh_topology::manager {

class EstablishedTaskGuard {
 public:
  // `ended` is where a stop is reported: the manager's completion channel, which is told an
  // EstablishedTaskStopped, or a channel of bare connection ids.
  template <class T>
  EstablishedTaskGuard(ChangeNotifier change_notifier, transports::ConnectionId id, runtime::mpsc::Sender<T> ended,
                       std::shared_ptr<transports::CapacityCheck::Counter> slots)
      : change_notifier_(std::move(change_notifier)), slots_(std::move(slots)) {
    report_stop_ = [ended = std::move(ended), id] {
      // Unbounded: fails only when the manager is gone.
      if constexpr (std::is_same_v<T, ConnectionReport>) {
        (void)ended.try_send(EstablishedTaskStopped{id});
      } else {
        (void)ended.try_send(id);
      }
    };
  }
  EstablishedTaskGuard(const EstablishedTaskGuard&) = delete;
  EstablishedTaskGuard& operator=(const EstablishedTaskGuard&) = delete;

  // The task finished: it reports its outcome itself, the guard must not report a second end.
  void release_sender() { report_stop_ = nullptr; }

  ~EstablishedTaskGuard() {
    if (slots_) {
      slots_->fetch_sub(1, std::memory_order_acq_rel);
      slots_.reset();
    }
    if (report_stop_) {
      report_stop_();
      report_stop_ = nullptr;
    }
    if (change_notifier_) change_notifier_();
  }

 private:
  ChangeNotifier change_notifier_;
  // Holds the sender; empty once the task finished.
  std::function<void()> report_stop_;
  std::shared_ptr<transports::CapacityCheck::Counter> slots_;
};

}  // namespace zelto::mesh_topology::manager
