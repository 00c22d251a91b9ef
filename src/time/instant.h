#pragma once
// Instants of the clock abstraction. An Instant is a point on the monotonic
// clock, or on a virtual clock when a test installed one on the thread.
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

namespace zelto::time {

using Duration = std::chrono::nanoseconds;

class Instant {
 public:
  constexpr Instant() = default;
  constexpr Instant(std::int64_t secs, std::uint32_t nanos) : secs_(secs), nanos_(nanos) {}

  // The current instant: virtual when the thread has a TimeControl.
  static Instant now();
  // The machine's monotonic clock, ignoring any TimeControl.
  static Instant real_now();
  static Instant from_time_point(std::chrono::steady_clock::time_point tp);
  std::chrono::steady_clock::time_point to_time_point() const;

  std::int64_t secs() const { return secs_; }
  std::uint32_t subsec_nanos() const { return nanos_; }

  // From this instant to now; zero when this instant lies in the future.
  Duration elapsed() const;
  // From `earlier` to this instant; zero when `earlier` is the later one.
  Duration duration_since(Instant earlier) const;
  Duration saturating_duration_since(Instant earlier) const { return duration_since(earlier); }

  // Overflowing the instant's range is a broken invariant and aborts.
  Instant operator+(Duration d) const;
  Instant operator-(Duration d) const;
  Instant& operator+=(Duration d) { return *this = *this + d; }
  Duration operator-(Instant earlier) const { return duration_since(earlier); }

  friend constexpr auto operator<=>(const Instant&, const Instant&) = default;

  std::string debug() const;

 private:
  std::int64_t secs_ = 0;
  std::uint32_t nanos_ = 0;  // always below 1e9
};

// Milliseconds since the Unix epoch; on virtual time, virtual milliseconds
// since the TimeControl began.
std::uint64_t wall_clock();

using DateTime = std::chrono::sys_time<std::chrono::milliseconds>;

// wall_clock() as a UTC date-time.
DateTime datetime();
// 00:00:00.000 UTC of the day holding `timestamp_ms` (negative values count
// back from the epoch: -1 ms is on 1969-12-31).
DateTime midnight_utc_from_timestamp(std::int64_t timestamp_ms);

}  // namespace zelto::time
