// The query engine's timing statistics: a window of three slots per measure, so old samples fall
// out as the engine's timed task rotates the window, and the request counters.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>

#include "runtime/short_rw_lock.h"
#include "types/value/value.h"

namespace zelto::zql::query_vitals {

struct VitalStats {
  std::uint64_t min = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t max = 0;
  std::uint64_t mean = 0;
  std::uint64_t median = 0;

  // {"max", "mean", "median", "min"}.
  types::Value to_value_object() const;
  friend bool operator==(const VitalStats&, const VitalStats&) = default;
};

// Count, smallest, largest and running mean of a series of samples.
struct RunningStat {
  std::uint64_t count = 0;
  std::uint64_t min = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t max = 0;
  std::uint64_t mean = 0;

  // The mean moves by the signed difference over the new count, truncated toward zero.
  void add(std::uint64_t sample);
  // min, max, mean and (min + max) / 2; the empty form when there is no sample.
  VitalStats stats() const;
};

class Timer {
 public:
  static constexpr std::size_t kSlots = 3;

  void add_sample(std::uint64_t nanos);
  // Over the slots holding samples: smallest min, largest max, the unweighted mean of the slot
  // means and (min + max) / 2. With no sample at all, an empty VitalStats.
  VitalStats stats() const;
  // Moves to the next slot and empties it.
  void rotate();

 private:
  mutable runtime::ShortRwLock mutex_;
  std::array<RunningStat, kSlots> slots_{};
  std::size_t current_ = 0;
};

struct Vitals {
  void new_parse_time(std::uint64_t nanos) { parse_time.add_sample(nanos); }
  void new_plan_time(std::uint64_t nanos) { plan_time.add_sample(nanos); }
  void new_execution_time(std::uint64_t nanos) { execution_time.add_sample(nanos); }
  // The engine's timed task calls this once per vitals period.
  void rotate() {
    parse_time.rotate();
    plan_time.rotate();
    execution_time.rotate();
  }

  Timer parse_time;
  Timer plan_time;
  Timer execution_time;
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> selects{0};
  std::atomic<std::uint64_t> other{0};
  std::atomic<std::uint64_t> inserts{0};
  std::atomic<std::uint64_t> updates{0};
  std::atomic<std::uint64_t> deletes{0};
};

}  // namespace zelto::zql::query_vitals
