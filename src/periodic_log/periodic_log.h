// One log event per measurement series and period, for measurements taken many times a second.
//
// A producer records each value into its aggregate (a running total and a count) from whatever
// task it runs on; the periodic logger wakes once per period and logs, for each series, the mean
// over the period, how many values there were and how the mean moved since the previous period:
//
//   auto reporter = std::make_shared<AggregateReporter<Duration>>(Level::Info);
//   Aggregator<Duration> cycles(reporter);          // the producer's handle
//   PeriodicLogger logger({{"outbound_cycle_duration", reporter}}, std::chrono::seconds(300));
//   executor.spawn_scoped("diagnostics_logger", std::move(logger).run());
//
// A series whose producer dropped its aggregator is reported one last time and then left out;
// the task ends once no series is left.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "runtime/task.h"
#include "shutdown/shutdown.h"
#include "time/instant.h"

namespace zelto::periodic_log {

using logging::Level;

inline constexpr std::string_view kTarget = "zelto_periodic_log::aggregate";

// A duration as seconds and nanoseconds, so that sums overflow only past 2^64 seconds.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below 10^9
  static Duration from(std::chrono::nanoseconds d);
  bool operator==(const Duration&) const = default;
  auto operator<=>(const Duration&) const = default;
};

struct SignedDuration {
  Duration magnitude;
  bool negative = false;
  bool operator==(const SignedDuration&) const = default;
};

// "1.5s", "250ms", "1.001ms", "17µs", "0ns".
std::string to_string(const Duration& d);
// "+1.5s", "-750ms".
std::string to_signed_string(const SignedDuration& d);
// The shortest decimal that reads back as `v`, with a digit after the point; exponent form from
// 10^16 and below 10^-4: "2.0", "0.25", "1e16", "2.5e-5". With `sign`, "+" before a
// non-negative value.
std::string float_text(double v, bool sign = false);

// What a value type brings: its sum (none on overflow), its mean and the change of the mean.
template <class T>
struct ValueType;

template <>
struct ValueType<Duration> {
  using Mean = Duration;
  using Delta = SignedDuration;
  static std::optional<Duration> checked_add(const Duration& total, const Duration& value);
  static Duration compute_mean(const Duration& total, std::uint32_t count);
  static SignedDuration delta(const Duration& mean, const Duration& previous);
  static std::string mean_text(const Duration& mean) { return to_string(mean); }
  static std::string delta_text(const SignedDuration& delta) { return to_signed_string(delta); }
};

template <>
struct ValueType<std::uint64_t> {
  using Mean = double;
  using Delta = double;
  static std::optional<std::uint64_t> checked_add(std::uint64_t total, std::uint64_t value);
  static double compute_mean(std::uint64_t total, std::uint32_t count);
  static double delta(double mean, double previous) { return mean - previous; }
  static std::string mean_text(double mean) { return float_text(mean); }
  static std::string delta_text(double delta) { return float_text(delta, true); }
};

// One period's report of a series.
template <class T>
struct Aggregate {
  using Mean = typename ValueType<T>::Mean;
  using Delta = typename ValueType<T>::Delta;
  std::optional<Mean> mean;  // none after an overflow
  std::uint32_t count = 0;   // 0 after the count overflowed
  std::optional<Delta> delta_from_previous;
  Level level = Level::Info;

  // One event at the report's level: the name as message, then mean, count, delta_from_previous.
  void log_report(std::string_view name) const {
    std::string mean_text = mean ? ValueType<T>::mean_text(*mean) : std::string("overflowed");
    std::string delta_text =
        delta_from_previous ? "Some(" + ValueType<T>::delta_text(*delta_from_previous) + ")" : std::string("None");
    ZLOG_EVENT(level, kTarget, name, logging::field("mean", logging::Display{std::move(mean_text)}),
               logging::field("count", count),
               logging::field("delta_from_previous", logging::Display{std::move(delta_text)}));
  }
};

// A series as the periodic logger sees it.
class LogLatest {
 public:
  virtual ~LogLatest() = default;
  // Takes the period gathered so far and logs it under `name`; nothing when it had no value.
  virtual void log_latest(std::string_view name) = 0;
};

// The shared state of one series.
template <class T>
class AggregateReporter final : public LogLatest {
 public:
  using Mean = typename ValueType<T>::Mean;

  explicit AggregateReporter(Level level) : level_(level) {}

  void record(const T& value) {
    std::lock_guard lock(mutex_);
    if (!period_) {
      period_ = Period{value, 1};
      return;
    }
    if (period_->total) period_->total = ValueType<T>::checked_add(*period_->total, value);
    period_->count = period_->count >= 1 && period_->count <= UINT32_MAX - 1 ? period_->count + 1 : 0;
  }

  std::optional<Aggregate<T>> take_latest() {
    std::lock_guard lock(mutex_);
    std::optional<Period> period = std::exchange(period_, std::nullopt);
    if (!period) {
      previous_.reset();
      return std::nullopt;
    }
    Aggregate<T> report;
    report.count = period->count;
    report.level = level_;
    if (period->total && period->count != 0) report.mean = ValueType<T>::compute_mean(*period->total, period->count);
    if (report.mean && previous_) report.delta_from_previous = ValueType<T>::delta(*report.mean, *previous_);
    previous_ = report.mean;
    return report;
  }

  void log_latest(std::string_view name) override {
    if (auto report = take_latest()) report->log_report(name);
  }

  // Nothing to stop: no final report is made.
  runtime::Task<shutdown::Residue> shutdown() const { co_return shutdown::Residue{}; }

 private:
  struct Period {
    std::optional<T> total;
    std::uint32_t count;
  };
  const Level level_;
  std::mutex mutex_;
  std::optional<Mean> previous_;
  std::optional<Period> period_;
};

// The producer's handle on a series.
template <class T>
class Aggregator {
 public:
  explicit Aggregator(std::shared_ptr<AggregateReporter<T>> reporter) : reporter_(std::move(reporter)) {}
  void record(const T& value) const { reporter_->record(value); }
  runtime::Task<shutdown::Residue> shutdown() const { return reporter_->shutdown(); }

 private:
  std::shared_ptr<AggregateReporter<T>> reporter_;
};

class PeriodicLogger {
 public:
  struct Entry {
    std::string name;
    std::shared_ptr<LogLatest> reporter;
  };

  PeriodicLogger(std::vector<Entry> entries, time::Duration period)
      : entries_(std::move(entries)), period_(period) {}

  // One reporting pass, in list order; a series whose producer has gone is then left out.
  void log();
  std::size_t size() const noexcept { return entries_.size(); }

  // Waits a period, reports, and again, until no series is left.
  static runtime::Task<void> run(PeriodicLogger logger);

 private:
  std::vector<Entry> entries_;
  time::Duration period_;
};

}  // namespace zelto::periodic_log
