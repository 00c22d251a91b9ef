/*
 * Passes conditions to a replaceable sink and reports a refused peer once while it is remembered.
 * Copies of the object share one state, guarded by its mutex.
 */
#include "transports/model/condition_reports.h"

#include <utility>

namespace zelto::transports {

ConditionReports::ConditionReports() : state_(std::make_shared<State>()) {}

void ConditionReports::set_sink(Sink sink) const {
  std::lock_guard lock(state_->mutex);
  // After shutdown a new sink is dropped, so reporting cannot start again.
  if (!state_->shut_down) state_->sink = std::move(sink);
}

void ConditionReports::report(std::uint32_t source, TransportCondition condition) const {
  Sink sink;
  {
    std::lock_guard lock(state_->mutex);
    sink = state_->sink;
  }
  // Outside the lock: the sink only queues, but it is the caller's code.
  if (sink) sink(source, condition);
}

bool ConditionReports::report_refused_certificate(std::uint32_t source, const CertificateKeyDigest& peer) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->refused.insert(peer).second) return false;
    state_->order.push_back(peer);
    // The 1025th peer pushes out the oldest; set and queue must lose the same digest.
    if (state_->order.size() > kRememberedRefusals) {
      state_->refused.erase(state_->order.front());
      state_->order.pop_front();
    }
  }
  // Called after the lock is released, because `report` locks the same non-recursive mutex.
  report(source, TransportCondition::CannotEstablishConnection);
  return true;
}

runtime::Task<shutdown::Residue> ConditionReports::shutdown() const {
  {
    std::lock_guard lock(state_->mutex);
    state_->shut_down = true;
    state_->sink = nullptr;
  }
  co_return shutdown::Residue();
}

}  // namespace zelto::transports
