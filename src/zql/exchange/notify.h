// A wake-up signal between two tasks that keeps one permit.
//
// `notify_one` wakes the task parked in `wait`; when none is parked it stores a single permit
// (permits do not add up), which the next `try_take` or `wait` consumes at once. A waiter tests
// its condition first and then calls `try_take`: a notification sent after the test is never
// lost, because with nobody parked it became the permit. A stale permit costs one extra test.
//
// Meant for one waiting task at a time (each end of an exchange waits on its own notifier);
// any number of threads may notify.
#pragma once

#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>

#include "runtime/detail/wait.h"
#include "runtime/task.h"

namespace zelto::zql::exchange {

class Notify {
 public:
  Notify() : core_(std::make_shared<Core>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one() const {
    runtime::detail::ReadyList ready;
    {
      std::lock_guard lk(core_->mu);
      if (core_->waiters.empty()) {
        core_->permit = true;
      } else {
        runtime::detail::WaitCore::wake_one(core_->waiters, ready);
      }
    }
    runtime::detail::complete_all(ready);
  }

  // Polls once without parking: consumes a stored permit.
  bool try_take() const {
    std::lock_guard lk(core_->mu);
    return std::exchange(core_->permit, false);
  }

  // Parks until notified (at once when a permit is stored). Cancelling it consumes nothing.
  runtime::Task<void> wait() const {
    auto core = core_;
    co_await runtime::detail::async_wait(
        core, &Core::waiters, runtime::detail::make_wait_node(),
        [](Core& c) { return std::exchange(c.permit, false); }, boost::asio::use_awaitable);
  }

 private:
  struct Core final : runtime::detail::WaitCore {
    bool permit = false;
    runtime::detail::WaitList waiters;
  };
  std::shared_ptr<Core> core_;
};

}  // namespace zelto::zql::exchange
