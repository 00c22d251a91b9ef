#pragma once
// The guard a connect or finalizing task holds while its transport's step runs; set-up (manager.cc)
// and finalizing (finalizing.cc) both arm one.
#include <utility>

#include "mesh_topology/manager/connection_tasks.h"
#include "mesh_topology/manager/manager.h"
#include "transports/transport/peer_connection.h"

namespace zelto::mesh_topology::manager {

// Fires when a connect or finalizing task goes before its transport's step finished: it raises
// the attempt's flag and reports the stop, so that the harvest ends the set-up record left
// behind; disarmed once the step returned.
class ConnectDropGuard {
 public:
  ConnectDropGuard(transports::SharedFlag cancelled, ChangeNotifier notifier, ReportSender reports,
                   SetupTaskStopped stopped)
      : cancelled_(std::move(cancelled)),
        notifier_(std::move(notifier)),
        reports_(std::move(reports)),
        stopped_(std::move(stopped)) {}
  ConnectDropGuard(ConnectDropGuard&& o) noexcept
      : cancelled_(o.cancelled_),
        notifier_(std::move(o.notifier_)),
        reports_(std::move(o.reports_)),
        stopped_(o.stopped_),
        armed_(std::exchange(o.armed_, false)) {}
  ConnectDropGuard& operator=(ConnectDropGuard&&) = delete;
  ~ConnectDropGuard() {
    if (!armed_) return;
    cancelled_.raise();
    (void)reports_.try_send(stopped_);  // unbounded: fails only when the manager is gone
    if (notifier_) notifier_();
  }
  void disarm() { armed_ = false; }

 private:
  transports::SharedFlag cancelled_;
  ChangeNotifier notifier_;
  ReportSender reports_;
  SetupTaskStopped stopped_;
  bool armed_ = true;
};

}  // namespace zelto::mesh_topology::manager
