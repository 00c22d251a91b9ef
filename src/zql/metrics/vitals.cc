/*
 * Keeps running statistics of timings in a ring of slots and merges the slots on reading. Samples
 * go into the current slot under an exclusive lock, readers share the lock, and a rotation moves
 * on to the oldest slot and clears it, which drops its samples.
 */
#include "zql/metrics/vitals.h"

#include <mutex>
#include <shared_mutex>

#include "logging/panic.h"

namespace zelto::zql::query_vitals {

types::Value VitalStats::to_value_object() const {
  return types::Value::object({{"max", types::Value::u64(max)},
                               {"mean", types::Value::u64(mean)},
                               {"median", types::Value::u64(median)},
                               {"min", types::Value::u64(min)}});
}

namespace {

std::uint64_t midpoint(std::uint64_t min, std::uint64_t max) {
  // The sum is widened because two large 64-bit values would wrap.
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(min) + max) >> 1);
}

}  // namespace

void RunningStat::add(std::uint64_t sample) {
  // One more increment would wrap the count to 0, and the mean divides by it.
  if (count == std::numeric_limits<std::uint64_t>::max()) zelto::panic("running statistic sample count overflowed");
  count += 1;
  // Below 2^63 the difference and the count fit a signed 64-bit word, whose division is far
  // cheaper than the 128-bit one and truncates the same way.
  constexpr std::uint64_t kTop = std::uint64_t{1} << 63;
  if (((sample | mean) & kTop) == 0 && count < kTop) {
    const auto diff = static_cast<std::int64_t>(sample) - static_cast<std::int64_t>(mean);
    mean = static_cast<std::uint64_t>(static_cast<std::int64_t>(mean) + diff / static_cast<std::int64_t>(count));
  } else {
    const auto diff = static_cast<__int128>(sample) - static_cast<__int128>(mean);
    mean = static_cast<std::uint64_t>(static_cast<__int128>(mean) + diff / static_cast<__int128>(count));
  }
  if (sample < min) min = sample;
  if (sample > max) max = sample;
}

VitalStats RunningStat::stats() const {
  // Without this the midpoint of the initial min and max would give a median of 2^63 - 1 instead
  // of 0.
  if (count == 0) return VitalStats{};
  return VitalStats{min, max, mean, midpoint(min, max)};
}

void Timer::add_sample(std::uint64_t nanos) {
  std::unique_lock lock(mutex_);
  slots_[current_].add(nanos);
}

VitalStats Timer::stats() const {
  std::shared_lock lock(mutex_);
  VitalStats s;
  unsigned __int128 sum = 0;
  std::uint64_t used = 0;
  for (const auto& slot : slots_) {
    if (slot.count == 0) continue;
    ++used;
    sum += slot.mean;
    if (slot.min < s.min) s.min = slot.min;
    if (slot.max > s.max) s.max = slot.max;
  }
  if (used == 0) return s;
  // Slots weigh the same whatever their counts: means 20 and 50 give 35.
  s.mean = static_cast<std::uint64_t>(sum / used);
  s.median = midpoint(s.min, s.max);
  return s;
}

void Timer::rotate() {
  std::unique_lock lock(mutex_);
  current_ = (current_ + 1) % kSlots;
  slots_[current_] = RunningStat{};
}

}  // namespace zelto::zql::query_vitals
