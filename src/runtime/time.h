#pragma once
// Waiting for time.
//
// The seam for virtual time: nothing in the runtime layer waits on an Asio
// timer directly except RealTime. Code that must also run on a virtual clock
// waits through a TimerSource: RealTime arms a steady_timer; a virtual clock
// (built by the clock abstraction for tests) implements wait_until by parking
// the waiter on a oneshot channel that the clock's harness fires when virtual
// time passes the deadline. Both forms are cancellable awaitables, so
// time-outs and select treat them alike.
#include <chrono>

#include "runtime/task.h"

namespace zelto::runtime {

using Clock = std::chrono::steady_clock;

class TimerSource {
 public:
  virtual ~TimerSource() = default;
  virtual Clock::time_point now() const = 0;
  // Completes at or after `deadline`; throws operation_aborted when cancelled.
  virtual Task<void> wait_until(Clock::time_point deadline) = 0;
};

// The monotonic clock of the machine.
class RealTime final : public TimerSource {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  Task<void> wait_until(Clock::time_point deadline) override;
};

// The process-wide real-time source.
TimerSource& real_time();

// Sleeps on real time. Cancellation throws operation_aborted.
Task<void> sleep_until(Clock::time_point deadline);
Task<void> sleep_for(Clock::duration d);

// Periodic ticks on a TimerSource: the first tick is due at once, the k-th at
// start + k * period; ticks missed because tick() was called late are
// delivered back to back until the schedule has caught up.
class Interval {
 public:
  Interval(TimerSource& source, Clock::duration period)
      : source_(&source), period_(period), next_(source.now()) {}
  explicit Interval(Clock::duration period) : Interval(real_time(), period) {}

  // Waits for the next tick and returns its scheduled instant.
  Task<Clock::time_point> tick();
  Clock::duration period() const { return period_; }

 private:
  TimerSource* source_;
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace zelto::runtime
