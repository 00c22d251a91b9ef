#pragma once
// A one-shot timer that keeps counting while the machine is suspended.
//
// On Linux it is a timerfd on CLOCK_BOOTTIME (which includes time spent
// suspended) read through the runtime's reactor. A runtime sleep of the same
// duration runs beside it as the fallback: whichever ends first ends the
// timer, and after an error on the descriptor only the sleep decides.
#include <chrono>
#include <expected>
#include <memory>
#include <system_error>

#include "runtime/task.h"
#include "time/instant.h"

namespace zelto::time {

// Identifies the one timer event of every timer (ASCII "TIME").
inline constexpr std::uint64_t kPlatformTimerId = 0x54494D45;

class MonotonicTimeTimer {
 public:
  // Arms a timer for `d`. Must be called on a runtime thread.
  static std::expected<MonotonicTimeTimer, std::error_code> create(Duration d);
  // The same for a duration of whole seconds plus nanoseconds, which may lie
  // beyond what a Duration holds.
  static std::expected<MonotonicTimeTimer, std::error_code> create(std::uint64_t secs, std::uint32_t nanos);
  MonotonicTimeTimer(MonotonicTimeTimer&&) noexcept;
  MonotonicTimeTimer& operator=(MonotonicTimeTimer&&) noexcept;
  ~MonotonicTimeTimer();

  int native_handle() const;

  struct Impl;

 private:
  explicit MonotonicTimeTimer(std::unique_ptr<Impl> impl);
  friend class PlatformTimer;
  std::unique_ptr<Impl> impl_;
};

// The error of a duration the kernel timer cannot hold.
inline constexpr const char* kDurationNotRepresentable = "Duration cannot be represented in isize ticks";
const std::error_category& timer_category() noexcept;

class PlatformTimer {
 public:
  PlatformTimer(MonotonicTimeTimer timer, Duration d);
  ~PlatformTimer();
  // Completes when the kernel timer fires or the fallback sleep elapses.
  runtime::Task<void> wait();
  bool fallen_back() const { return fallen_back_; }


 private:
  MonotonicTimeTimer timer_;
  std::chrono::steady_clock::time_point fallback_deadline_;
  bool fallen_back_ = false;
};

}  // namespace zelto::time
