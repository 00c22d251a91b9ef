#include "ffi/transport_sync.h"

#include <utility>

namespace zelto::ffi {

bool TransportConditionMonitor::set_callback(std::unique_ptr<ConditionCallback> callback) {
  std::shared_ptr<ConditionCallback> replaced;
  std::shared_ptr<ConditionCallback> refused;
  bool taken = false;
  {
    std::lock_guard lock(mu_);
    if (ended_) {
      refused = std::move(callback);
    } else {
      replaced = std::exchange(current_, std::shared_ptr<ConditionCallback>(std::move(callback)));
      taken = true;
    }
  }
  // Released outside the lock: a release only queues to the release worker, but keep the lock
  // free of host-facing work all the same.
  return taken;
}

void TransportConditionMonitor::report(std::uint32_t source, std::uint32_t condition) const {
  std::shared_ptr<ConditionCallback> current;
  {
    std::lock_guard lock(mu_);
    current = current_;
  }
  if (current) (*current)(source, condition);
}

void TransportConditionMonitor::end() {
  std::shared_ptr<ConditionCallback> dropped;
  std::lock_guard lock(mu_);
  ended_ = true;
  dropped = std::move(current_);
}

bool TransportConditionMonitor::has_callback() const {
  std::lock_guard lock(mu_);
  return current_ != nullptr;
}

}  // namespace zelto::ffi
