#pragma once
// The clock through which components read the time, wait and time out.
//
// Every operation first looks at the calling thread's control slot. When a
// test installed a TimeControl there, the operation runs on virtual time:
// delays and intervals register triggers with the control and complete only
// when its harness fires them. Otherwise real time is used.
//
// A delay completes with a FrozenTimeControlGuard: on virtual time it holds
// the release side of the trigger that woke it, so a harness can wait until
// the woken task has dropped it (finished reacting) before moving time on.
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <variant>
#include <vector>

#include "runtime/channel.h"
#include "runtime/task.h"
#include "time/instant.h"
#include "time/platform_timer.h"

namespace zelto::time {

struct Unit {};

// The virtual clock discarded a trigger without firing it.
struct Cancelled {
  const char* message() const { return "Cancelled"; }
};

class FrozenTimeControlGuard {
 public:
  FrozenTimeControlGuard() = default;
  explicit FrozenTimeControlGuard(runtime::oneshot::Sender<Unit> release) : release_(std::move(release)) {}
  bool is_frozen() const { return release_.has_value(); }

 private:
  std::optional<runtime::oneshot::Sender<Unit>> release_;
};

class TimeControl;
class Interval;
Interval interval(Duration period);

// A one-shot wait for a deadline. Await `wait()` once.
class Delay {
 public:
  using Result = std::expected<FrozenTimeControlGuard, Cancelled>;

  struct RuntimeForm {
    std::chrono::steady_clock::time_point deadline;
  };
  struct VirtualForm {
    runtime::oneshot::Receiver<Unit> wake;
    std::optional<runtime::oneshot::Sender<Unit>> release;
  };
  struct ReadyForm {};
  struct PlatformForm {
    std::unique_ptr<PlatformTimer> timer;
  };

  explicit Delay(RuntimeForm f) : form_(std::move(f)) {}
  explicit Delay(VirtualForm f) : form_(std::move(f)) {}
  explicit Delay(ReadyForm f) : form_(f) {}
  explicit Delay(PlatformForm f);
  Delay(Delay&&) noexcept;
  Delay& operator=(Delay&&) noexcept;
  ~Delay();

  // Waits for the deadline. Cancellation of the awaiting task throws
  // operation_aborted as every runtime wait does.
  runtime::Task<Result> wait();

  bool is_ready_form() const { return std::holds_alternative<ReadyForm>(form_); }
  bool is_virtual_form() const { return std::holds_alternative<VirtualForm>(form_); }
  bool is_platform_form() const { return std::holds_alternative<PlatformForm>(form_); }

  // A virtual or ready delay on `control` (ready when the thread's current
  // instant is not before `deadline`).
  static Delay new_mock(const std::shared_ptr<TimeControl>& control, Instant deadline);

 private:
  friend class Interval;
  friend Interval interval(Duration period);
  std::variant<RuntimeForm, VirtualForm, ReadyForm, PlatformForm> form_;
};

Delay delay_for(Duration d);
// The steady-clock instant `d` from now, clamped to the clock's range.
std::chrono::steady_clock::time_point deadline_after(Duration d);
Delay delay_until(Instant t);
// A delay that keeps counting while the machine is suspended. Must be called
// on a runtime thread when no TimeControl is installed. On error the caller
// uses delay_for instead.
std::expected<Delay, std::error_code> delay_for_with_suspension(Duration d);

// Ticks at a fixed period; the first tick is due at once, the k-th at the
// start plus k periods, and missed ticks come back to back.
class Interval {
 public:
  // The next tick, or nothing when the virtual clock discarded its trigger.
  runtime::Task<std::optional<FrozenTimeControlGuard>> tick();
  Duration period() const { return period_; }

 private:
  friend Interval interval(Duration period);
  struct RealForm {
    std::chrono::steady_clock::time_point next;
  };
  struct VirtualForm {
    runtime::oneshot::Receiver<Unit> wake;
    std::optional<runtime::oneshot::Sender<Unit>> release;
    Instant tick;
    std::shared_ptr<TimeControl> control;
  };
  Interval(Duration period, std::variant<RealForm, VirtualForm> form) : period_(period), form_(std::move(form)) {}

  Duration period_;
  std::variant<RealForm, VirtualForm> form_;
};

Interval interval(Duration period);

// The virtual clock. The library only reads it; tests create and drive it
// (see time/virtual_time.h).
class TimeControl : public std::enable_shared_from_this<TimeControl> {
 public:
  struct Trigger {
    runtime::oneshot::Sender<Unit> wake;
    runtime::oneshot::Receiver<Unit> release;
    Instant at;
  };

  static std::shared_ptr<TimeControl> create(Instant start);
  static std::shared_ptr<TimeControl> create() { return create(Instant::real_now()); }

  Instant now() const;
  Duration elapsed() const;
  Delay register_trigger_time(Instant t);

  // Harness side: moving time and firing triggers.
  // Sets the current instant; moving backwards is refused (returns false).
  bool set_now(Instant t);
  // Removes and returns the earliest trigger due at or before `t`, if any.
  std::optional<Trigger> pop_due(Instant t);
  std::optional<Instant> next_trigger_at() const;
  std::size_t pending_triggers() const;
  // Drops every pending trigger unfired: their delays complete Cancelled.
  void discard_all();

 private:
  TimeControl(Instant start) : start_(start), current_(start) {}
  mutable std::shared_mutex mu_;
  // Min-heap by instant only; equal instants have no defined order.
  std::vector<Trigger> heap_;
  Instant start_;
  Instant current_;
};

std::shared_ptr<TimeControl> current_control();
bool is_time_controlled();
void set_current_control(std::shared_ptr<TimeControl> control);

}  // namespace zelto::time
