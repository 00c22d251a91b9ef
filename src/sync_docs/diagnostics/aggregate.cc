/*
 * Keeps running totals of counts and durations, and the named list through which they are
 * reported. Each add takes the aggregate's lock, moves an Empty total to Valid or a Valid one to a
 * larger total or Overflowed, and then advances the count. Overflowed has no way back.
 */
#include "sync_docs/diagnostics/aggregate.h"

#include <limits>

namespace zelto::sync_docs::diagnostics {

std::uint32_t next_aggregate_count(std::uint32_t count) noexcept {
  // Zero maps to itself to keep an overflowed count at 0. The first add must therefore set the
  // count to 1 directly.
  if (count == 0 || count == std::numeric_limits<std::uint32_t>::max()) return 0;
  return count + 1;
}

void CountAggregate::add(std::uint64_t value) {
  std::lock_guard lock(mutex_);
  if (s_.state == TotalState::Empty) {
    s_ = Snapshot{TotalState::Valid, value, 1};
    return;
  }
  if (s_.state == TotalState::Valid) {
    // Subtracting from the maximum avoids a sum that wraps: with room for 2 left, adding 3
    // overflows.
    if (value > std::numeric_limits<std::uint64_t>::max() - s_.total) {
      s_.state = TotalState::Overflowed;
      s_.total = 0;
    } else {
      s_.total += value;
    }
  }
  // Additions are still counted after the total has overflowed.
  s_.count = next_aggregate_count(s_.count);
}

CountAggregate::Snapshot CountAggregate::snapshot() const {
  std::lock_guard lock(mutex_);
  return s_;
}

runtime::Task<shutdown::Residue> CountAggregate::shutdown() const { co_return shutdown::Residue(); }

AggregateDuration AggregateDuration::from(std::chrono::nanoseconds d) noexcept {
  if (d.count() <= 0) return {};
  const auto ns = static_cast<std::uint64_t>(d.count());
  return AggregateDuration{ns / 1'000'000'000u, static_cast<std::uint32_t>(ns % 1'000'000'000u)};
}

void DurationAggregate::add(AggregateDuration value) {
  std::lock_guard lock(mutex_);
  if (s_.state == TotalState::Empty) {
    s_ = Snapshot{TotalState::Valid, value, 1};
    return;
  }
  if (s_.state == TotalState::Valid) {
    // Both parts are below one second, so the sum fits 32 bits and carries at most 1: 600,000,000
    // + 700,000,000 gives 300,000,000 and a carry.
    std::uint32_t nanos = s_.total.nanos + value.nanos;
    std::uint64_t carry = 0;
    if (nanos >= 1'000'000'000u) {
      nanos -= 1'000'000'000u;
      carry = 1;
    }
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // The first test must come first, as it keeps the subtraction in the second from wrapping.
    if (value.secs > max - s_.total.secs || carry > max - s_.total.secs - value.secs) {
      s_.state = TotalState::Overflowed;
      s_.total = {};
    } else {
      s_.total = AggregateDuration{s_.total.secs + value.secs + carry, nanos};
    }
  }
  s_.count = next_aggregate_count(s_.count);
}

DurationAggregate::Snapshot DurationAggregate::snapshot() const {
  std::lock_guard lock(mutex_);
  return s_;
}

runtime::Task<shutdown::Residue> DurationAggregate::shutdown() const { co_return shutdown::Residue(); }

void PeriodicLogRegistry::append(std::string name, SharedAggregate aggregate) {
  std::lock_guard lock(mutex_);
  entries_.push_back(Entry{std::move(name), std::move(aggregate)});
}

std::vector<PeriodicLogRegistry::Entry> PeriodicLogRegistry::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

}  // namespace zelto::sync_docs::diagnostics
