#pragma once
// Alarm: notifies a runtime::Notify when an instant comes, on real or virtual time, so that a task
// waiting on that flag for its other sources needs no timer raced against them.
//
// A small task sleeps until the instant. Armed again for a later instant, the alarm keeps the
// earlier one (its owner re-reads its deadlines when woken, so waking early costs one round and
// a later instant is armed then); armed for an earlier instant, it replaces the pending one.
// Dropping the alarm cancels it.
#include <utility>

#include "runtime/notify.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "time/backend.h"
#include "time/instant.h"

namespace zelto::time {

class Alarm {
 public:
  explicit Alarm(runtime::Notify wake) : wake_(std::move(wake)) {}
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;
  ~Alarm() { cancel(); }

  // Makes sure `wake` is notified no later than `at`. Called on a runtime thread.
  void arm(Instant at) {
    if (task_.valid() && !task_.is_finished() && at_ <= at) return;
    cancel();
    at_ = at;
    task_ = runtime::Handle::current().spawn("alarm", ring(delay_until(at), wake_));
  }

  void cancel() {
    if (task_.valid()) task_.abort();
    task_ = runtime::JoinHandle<void>();
  }

 private:
  static runtime::Task<void> ring(Delay delay, runtime::Notify wake) {
    (void)co_await delay.wait();
    wake.notify();
  }

  runtime::Notify wake_;
  runtime::JoinHandle<void> task_;
  Instant at_;
};

}  // namespace zelto::time
