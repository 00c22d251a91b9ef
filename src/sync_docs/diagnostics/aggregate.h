#pragma once
// The aggregates of the periodic aggregated log: named running totals that components keep
// updating and that a reporter reads under their names. Each aggregate sits behind its own lock,
// so sessions and the reporter may touch it from any thread.
//
//   PeriodicLogRegistry registry;
//   auto diff_counts = std::make_shared<CountAggregate>();
//   registry.append("outbound_diff_count_per_update", diff_counts);
//   diff_counts->add(12);
//   for (const auto& [name, aggregate] : registry.entries()) report(name, aggregate);
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "runtime/task.h"
#include "shutdown/residue.h"

namespace zelto::sync_docs::diagnostics {

// Whether a total holds nothing yet, a value, or went past what it can hold (and then stays so).
enum class TotalState : std::uint8_t { Empty, Valid, Overflowed };

// A count that passed 4,294,967,295 becomes 0 and stays 0: the count itself overflowed.
std::uint32_t next_aggregate_count(std::uint32_t count) noexcept;

// A running total of 64-bit counts, with how many were added.
class CountAggregate {
 public:
  struct Snapshot {
    TotalState state = TotalState::Empty;
    std::uint64_t total = 0;  // meaningful when Valid
    std::uint32_t count = 0;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };

  void add(std::uint64_t value);
  Snapshot snapshot() const;
  // Nothing to stop: the aggregate holds no task.
  runtime::Task<shutdown::Residue> shutdown() const;

 private:
  mutable std::mutex mutex_;
  Snapshot s_;
};

// A duration as whole seconds and nanoseconds below one second, so totals reach 2^64 - 1 seconds.
struct AggregateDuration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below 1,000,000,000

  // A negative duration counts as zero.
  static AggregateDuration from(std::chrono::nanoseconds d) noexcept;
  friend bool operator==(const AggregateDuration&, const AggregateDuration&) = default;
};

// A running total of durations, with how many were added.
class DurationAggregate {
 public:
  struct Snapshot {
    TotalState state = TotalState::Empty;
    AggregateDuration total;  // meaningful when Valid
    std::uint32_t count = 0;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };

  void add(AggregateDuration value);
  void add(std::chrono::nanoseconds value) { add(AggregateDuration::from(value)); }
  Snapshot snapshot() const;
  runtime::Task<shutdown::Residue> shutdown() const;

 private:
  mutable std::mutex mutex_;
  Snapshot s_;
};

using SharedAggregate = std::variant<std::shared_ptr<CountAggregate>, std::shared_ptr<DurationAggregate>>;

// The list of named aggregates the periodic log reports, in the order they were appended.
class PeriodicLogRegistry {
 public:
  struct Entry {
    std::string name;
    SharedAggregate aggregate;
  };

  void append(std::string name, SharedAggregate aggregate);
  // A copy of the list; the aggregates are shared, not copied.
  std::vector<Entry> entries() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace zelto::sync_docs::diagnostics
