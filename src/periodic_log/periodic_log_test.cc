/*
 * Checks the texts, arithmetic and timing of periodic reports by capturing what they log. The
 * report tests feed values to an AggregateReporter, close a period with log_latest and read the
 * event back from a CaptureSink as mean, count and change of the mean. State carries over between
 * periods, so the expectations hold only in the order written. The task tests run PeriodicLogger
 * on a virtual clock, so 300-second periods pass without real waiting.
 */
#include "periodic_log/periodic_log.h"

#include <gtest/gtest.h>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "time/virtual_time.h"

namespace zelto::periodic_log {
namespace {

using namespace std::chrono_literals;
using logging::CaptureSink;

Duration d(std::chrono::nanoseconds n) { return Duration::from(n); }

// The cases sit on the edges of the format: 9999999999999998 is still written out while 1e16 takes
// an exponent, and 0.1 + 0.2 shows every digit needed to read the same double back. With the sign
// asked for, zero counts as positive.
TEST(PeriodicLogForms, FloatsAndDurations) {
  struct FloatCase {
    double v;
    std::string_view plain, sign;
  } floats[] = {{2, "2.0", "+2.0"},       {0.25, "0.25", "+0.25"},     {-1.5, "-1.5", "-1.5"},
                {1e16, "1e16", "+1e16"},  {0.000025, "2.5e-5", "+2.5e-5"}, {0, "0.0", "+0.0"},
                {0.1 + 0.2, "0.30000000000000004", "+0.30000000000000004"}, {9999999999999998, "9999999999999998.0", "+9999999999999998.0"}};
  for (const auto& c : floats) {
    EXPECT_EQ(float_text(c.v), c.plain);
    EXPECT_EQ(float_text(c.v, true), c.sign);
  }
  // The unit is the largest that leaves a whole part of at least one, so 1001us becomes 1.001ms.
  // Seconds are the top unit, so an hour stays 3600, and zero falls to ns.
  struct DurationCase {
    std::chrono::nanoseconds n;
    std::string_view text;
  } durations[] = {{1500ms, "1.5s"}, {250ms, "250ms"}, {1001us, "1.001ms"}, {17us, "17µs"}, {0ns, "0ns"},
                   {999ns, "999ns"}, {1s, "1s"},       {3600s + 5ns, "3600.000000005s"}};
  for (const auto& c : durations) EXPECT_EQ(to_string(d(c.n)), c.text);
  EXPECT_EQ(to_signed_string({d(1200ms), true}), "-1.2s");
  EXPECT_EQ(to_signed_string({d(0ns), false}), "+0ns");
}

struct Report {
  std::string mean, count, delta;
};

// The reports logged since the last call, as their three fields' texts.
std::vector<Report> reports(CaptureSink& sink, std::size_t& seen) {
  // seen is the caller's cursor into the sink's whole event list; it moves past each event read,
  // so the next call starts at the first new one.
  std::vector<Report> out;
  auto events = sink.events();
  for (; seen < events.size(); ++seen) {
    const auto& e = events[seen];
    EXPECT_EQ(e.target, kTarget);
    EXPECT_EQ(e.fields.size(), 3u);
    out.push_back({logging::format_value(e.fields[0].value), logging::format_value(e.fields[1].value),
                   logging::format_value(e.fields[2].value)});
  }
  return out;
}

TEST(PeriodicLogReports, CountsAcrossPeriods) {
  auto sink = std::make_shared<CaptureSink>();
  logging::ScopedSinks scoped({sink});
  auto reporter = std::make_shared<AggregateReporter<std::uint64_t>>(Level::Info);
  std::size_t seen = 0;
  auto period = [&](std::vector<std::uint64_t> values) {
    for (auto v : values) reporter->record(v);
    reporter->log_latest("outbound_diff_count_per_update");
    auto got = reports(*sink, seen);
    return got.empty() ? std::string("no event") : got[0].mean + " " + got[0].count + " " + got[0].delta;
  };
  EXPECT_EQ(period({1, 2}), "1.5 2 None");
  EXPECT_EQ(period({3}), "3.0 1 Some(+1.5)");
  EXPECT_EQ(period({0}), "0.0 1 Some(-3.0)");
  EXPECT_EQ(period({0}), "0.0 1 Some(+0.0)");
  // A period without values logs nothing and also forgets the last mean, so the 5 that follows has
  // None instead of a change from 0.0.
  EXPECT_EQ(period({}), "no event");
  EXPECT_EQ(period({5}), "5.0 1 None");
  // UINT64_MAX + 1 does not fit the 64-bit sum. The count is still reported, and with no usable
  // mean the next period has nothing to compare with.
  EXPECT_EQ(period({UINT64_MAX, 1}), "overflowed 2 None");
  EXPECT_EQ(period({4}), "4.0 1 None");
  EXPECT_EQ(sink->events()[0].message, "outbound_diff_count_per_update");
}

TEST(PeriodicLogReports, DurationsAcrossPeriods) {
  auto sink = std::make_shared<CaptureSink>();
  logging::ScopedSinks scoped({sink});
  auto reporter = std::make_shared<AggregateReporter<Duration>>(Level::Info);
  Aggregator<Duration> producer(reporter);
  std::size_t seen = 0;
  auto period = [&](std::vector<std::chrono::nanoseconds> values) {
    for (auto v : values) producer.record(d(v));
    reporter->log_latest("outbound_cycle_duration");
    auto got = reports(*sink, seen);
    return got.empty() ? std::string("no event") : got[0].mean + " " + got[0].count + " " + got[0].delta;
  };
  EXPECT_EQ(period({1s, 2s, 4s}), "2.333333333s 3 None");
  EXPECT_EQ(period({1s}), "1s 1 Some(-1.333333333s)");
  EXPECT_EQ(period({250ms}), "250ms 1 Some(-750ms)");
  EXPECT_EQ(period({250ms}), "250ms 1 Some(+0ns)");
  // Sums past 2^64 seconds overflow.
  reporter->record(Duration{UINT64_MAX, 999'999'999});
  // The value recorded just above falls in this same period, so the count is 2, and the extra 1ns
  // carries the sum to exactly 2^64 seconds.
  EXPECT_EQ(period({1ns}), "overflowed 2 None");
  EXPECT_EQ(period({2ms}), "2ms 1 None");
}

TEST(PeriodicLogReports, EventsTakeTheSeriesLevel) {
  auto sink = std::make_shared<CaptureSink>();
  logging::ScopedSinks scoped({sink});
  AggregateReporter<std::uint64_t> reporter(Level::Warn);
  reporter.record(7);
  reporter.log_latest("series");
  EXPECT_EQ(sink->messages(Level::Warn), std::vector<std::string>{"series"});
}

TEST(PeriodicLoggerTask, ReportsEachPeriodAndEndsWhenTheProducersHaveGone) {
  auto sink = std::make_shared<CaptureSink>();
  logging::ScopedSinks scoped({sink});
  time::VirtualTime vt;
  auto counts = std::make_shared<AggregateReporter<std::uint64_t>>(Level::Info);
  auto durations = std::make_shared<AggregateReporter<Duration>>(Level::Info);
  auto count_producer = std::make_optional<Aggregator<std::uint64_t>>(counts);
  auto duration_producer = std::make_optional<Aggregator<Duration>>(durations);
  PeriodicLogger logger({{"counts", counts}, {"durations", durations}}, 300s);
  // The test gives up its own handles, so that resetting a producer below is the last release on
  // the test's side.
  counts.reset();
  durations.reset();
  auto task = vt.spawn("diagnostics_logger", PeriodicLogger::run(std::move(logger)));

  count_producer->record(4);
  duration_producer->record(d(2s));
  vt.advance(299s);
  EXPECT_TRUE(sink->events().empty()) << "the first pass comes one full period after the start";
  vt.advance(1s);
  EXPECT_EQ(sink->messages(Level::Info), (std::vector<std::string>{"counts", "durations"}));

  // The last values of a dropped series are still reported, then the series is left out.
  count_producer->record(6);
  count_producer.reset();
  duration_producer->record(d(3s));
  vt.advance(300s);
  EXPECT_EQ(sink->messages(Level::Info),
            (std::vector<std::string>{"counts", "durations", "counts", "durations"}));
  // Nothing was recorded since the last pass, so the pass at 900s logs no event and finds no
  // producer left, which ends the task.
  duration_producer.reset();
  vt.advance(300s);
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(sink->events().size(), 4u) << "a period without values logs nothing";
}

TEST(PeriodicLoggerTask, AnEmptyLoggerEndsAtOnce) {
  time::VirtualTime vt;
  auto task = vt.spawn("diagnostics_logger", PeriodicLogger::run(PeriodicLogger({}, 300s)));
  vt.run_until_idle();
  EXPECT_TRUE(task.is_finished());
}

}  // namespace
}  // namespace zelto::periodic_log
