/*
 * Checks the payload and interface states of the transports, mostly through what reaches an
 * exporter registered with the global metrics recorder. The payload tests feed byte counts and
 * millisecond times into a PayloadSliState and compare the recorded calls with the state's own
 * totals. PayloadPublication is tested on a bare flag, since it is the claim that lets one
 * recorder publish at a time. The exporters are registered process-wide, so each test that adds
 * one also removes it before it ends.
 */
#include "transports/sli/sli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "metrics/histogram.h"
#include "metrics/recorder.h"
#include "metrics/test_support.h"
#include "service_registry/service_registry.h"

namespace zelto::transports::sli {
namespace {

using metrics::MetricInfo;

// Both test metrics share the prefix zelto.test.sli., so one calls_of filter picks up counter and
// gauge together in the order they were reported.
constinit MetricInfo kTestBytesInfo{metrics::kStatic, "zelto.test.sli.bytes", "test bytes", "test",
                                    metrics::Level::Info, metrics::MetricUnit::Bytes};
constinit MetricInfo kTestLastInfo{metrics::kStatic, "zelto.test.sli.last_at", "test time", "test",
                                   metrics::Level::Info, metrics::MetricUnit::Seconds};
constinit metrics::MetricsCounter kTestBytes{kTestBytesInfo};
constinit metrics::MetricsGauge kTestLast{kTestLastInfo};

// Installs a recording exporter for the life of the object.
struct Recording {
  std::shared_ptr<metrics::testing::RecordingExporter> rec = std::make_shared<metrics::testing::RecordingExporter>();
  // Members are initialised in declaration order, so rec has to stay declared above reg, which
  // hands it to the recorder.
  metrics::ExporterRegistration reg = *metrics::global_metrics_recorder().register_exporter(rec);
  // The recorder is global: an exporter left registered would go on receiving the calls of later
  // tests.
  ~Recording() { metrics::global_metrics_recorder().unregister_exporter(reg); }
  // Matches anywhere in the recorded text, not only at its start, because a call begins with its
  // operation, as in "gauge_set zelto.test.sli.last_at 1". The order of the calls is kept.
  std::vector<std::string> calls_of(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& c : rec->calls())
      if (c.find(prefix) != std::string::npos) out.push_back(c);
    return out;
  }
};

// The counting rules of one direction: every report adds to the counter and the total, only a
// new latest time reaches the gauge, in seconds with the milliseconds kept.
TEST(PayloadSliState, CountsEveryReportAndPublishesOnlyNewLatestTimes) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;  // bytes, timestamp in ms
    std::vector<std::string> want;
    std::uint64_t total;
    std::uint64_t latest;
  };
  // Times go in as milliseconds and come out as seconds: 1234567 becomes 1234.567. In the
  // zero-byte case the time 5000 is dropped too, so latest stays 0. With times 5000 and then 3000
  // the total still grows to 20, but the gauge is set once, to 5.
  const std::vector<Case> cases = {
      {"two payloads add up",
       {{100, 1000}, {50, 2000}},
       {"counter_increment zelto.test.sli.bytes 100", "gauge_set zelto.test.sli.last_at 1",
        "counter_increment zelto.test.sli.bytes 50", "gauge_set zelto.test.sli.last_at 2"},
       150,
       2000},
      {"zero bytes record nothing", {{0, 5000}}, {}, 0, 0},
      {"an earlier time counts but leaves the gauge",
       {{10, 5000}, {10, 3000}},
       {"counter_increment zelto.test.sli.bytes 10", "gauge_set zelto.test.sli.last_at 5",
        "counter_increment zelto.test.sli.bytes 10"},
       20,
       5000},
      {"the same time publishes once",
       {{1, 7000}, {2, 7000}},
       {"counter_increment zelto.test.sli.bytes 1", "gauge_set zelto.test.sli.last_at 7",
        "counter_increment zelto.test.sli.bytes 2"},
       3,
       7000},
      {"seconds keep their fraction",
       {{1, 1234567}},
       {"counter_increment zelto.test.sli.bytes 1", "gauge_set zelto.test.sli.last_at 1234.567"},
       1,
       1234567},
  };
  for (const auto& c : cases) {
    // A new exporter and a new state for each case, so neither calls nor totals carry over from
    // the case before.
    Recording r;
    PayloadSliState state;
    for (auto [bytes, ts] : c.reports) state.record(bytes, ts, kTestBytes, kTestLast);
    EXPECT_EQ(r.calls_of("zelto.test.sli."), c.want) << c.name;
    EXPECT_EQ(state.total(), c.total) << c.name;
    EXPECT_EQ(state.latest(), c.latest) << c.name;
  }
}

// A claim on a taken flag holds nothing and leaves the flag with its holder: a second recorder
// must not be able to publish while the first one does.
TEST(PayloadPublication, OneHolderAtATime) {
  // 0 means free and 1 means taken.
  std::atomic<std::uint8_t> flag{0};
  {
    auto first = PayloadPublication::try_acquire(flag);
    EXPECT_EQ(first.held(), PayloadPublication::Holding);
    auto second = PayloadPublication::try_acquire(flag);
    EXPECT_EQ(second.held(), PayloadPublication::FoundTaken);
    EXPECT_EQ(flag.load(), 1);
    // This claim is a temporary that ends with the statement, while first still holds the flag.
    EXPECT_EQ(PayloadPublication::try_acquire(flag).held(), PayloadPublication::FoundTaken);
    first.release();
    EXPECT_EQ(flag.load(), 0);
    auto third = PayloadPublication::try_acquire(flag);
    EXPECT_EQ(third.held(), PayloadPublication::Holding);
    // third holds the flag now, so first cannot take it back. It reports NotHeld, which is
    // distinct from the FoundTaken of a claim that failed when it was first made.
    EXPECT_FALSE(first.try_reacquire());
    EXPECT_EQ(first.held(), PayloadPublication::NotHeld);
  }
  // Dropping the holding claim freed the flag.
  EXPECT_EQ(flag.load(), 0);
}

// Keeps the last value set on the test gauge.
class LastGauge final : public metrics::MetricsExporter {
 public:
  // Adds the increments of every counter without looking at its name, so the exact sum expected
  // below relies on no other counter running while this exporter is registered.
  void counter_increment(const metrics::MetricsCounter&, std::uint64_t v) override { counted += v; }
  void counter_absolute(const metrics::MetricsCounter&, std::uint64_t) override {}
  void gauge_increment(const metrics::MetricsGauge&, double) override {}
  void gauge_decrement(const metrics::MetricsGauge&, double) override {}
  void gauge_set(const metrics::MetricsGauge& g, double v) override {
    if (g.info().key.to_string() != "zelto.test.sli.last_at") return;
    // gauge_set can arrive from any of the recording threads, and last is a plain double.
    std::lock_guard lock(mutex);
    last = v;
  }
  void histogram_record(const metrics::MetricsHistogram&, double) override {}
  std::atomic<std::uint64_t> counted{0};
  std::mutex mutex;
  double last = 0;
};

// Recorders on several threads: the counter holds every byte and the gauge ends on the latest time.
TEST(PayloadSliState, ConcurrentRecordersLeaveTheLatestTimePublished) {
  auto last = std::make_shared<LastGauge>();
  auto reg = metrics::global_metrics_recorder().register_exporter(last);
  ASSERT_TRUE(reg);
  PayloadSliState state;
  constexpr int kThreads = 4;
  constexpr int kReports = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. state is captured by reference,
    // which holds because the threads are joined before it goes out of scope.
    threads.emplace_back([&state, t] {
      // The times i * 4 + t differ across all reports and interleave between threads: thread 0
      // sends 4 to 8000 and thread 3 sends 7 to 8003. The threads therefore keep competing to
      // publish the newest time.
      for (int i = 1; i <= kReports; ++i)
        state.record(3, static_cast<std::uint64_t>(i * kThreads + t), kTestBytes, kTestLast);
    });
  }
  for (auto& th : threads) th.join();
  metrics::global_metrics_recorder().unregister_exporter(*reg);
  // 2000 * 4 + 4 - 1 = 8003, the last report of the last thread. The bytes come to 3 * 4 * 2000 =
  // 24000.
  const std::uint64_t max_ts = kReports * kThreads + kThreads - 1;
  EXPECT_EQ(state.total(), 3u * kThreads * kReports);
  EXPECT_EQ(last->counted.load(), 3u * kThreads * kReports);
  EXPECT_EQ(state.latest(), max_ts);
  // Read without the mutex, since the writing threads have been joined. The expected value is
  // 8.003 seconds.
  EXPECT_EQ(last->last, static_cast<double>(max_ts) / 1000.0);
}

// The states are the process's, one per kind: every call and every instance's service sees the same one.
TEST(AwdlSliService, OneStatePerKindSharedByInstances) {
  service_registry::ServiceRegistry a;
  service_registry::ServiceRegistry b;
  auto make = [] { return AwdlSliService(); };
  auto sa = a.get_or_register_with<AwdlSliService>(make);
  auto sb = b.get_or_register_with<AwdlSliService>(make);
  EXPECT_EQ(sa, a.get_or_register_with<AwdlSliService>(make));
  // The service objects differ between registries; only the states behind them are shared.
  EXPECT_NE(sa, sb);
  EXPECT_EQ(sa->state_for(LegacyTransport::Awdl), sa->state_for(LegacyTransport::Awdl));
  EXPECT_EQ(sa->state_for(LegacyTransport::Awdl), sb->state_for(LegacyTransport::Awdl));
  EXPECT_NE(sa->state_for(LegacyTransport::Tcp), sa->state_for(LegacyTransport::Udp));
  for (auto kind : kLegacyTransports) EXPECT_EQ(sa->state_for(kind), AwdlSliState::for_kind(kind));
}

TEST(AwdlSliState, InterfaceStatusAndItsGauge) {
  Recording r;
  auto state = AwdlSliState::for_kind(LegacyTransport::Awdl);
  {
    // The inner scope ends the guard's life before the status is read again.
    AwdlInterfaceGuard guard(state);
    state->set_interface_online(true);
    EXPECT_EQ(state->interface_status(), AwdlInterfaceStatus::Online);
  }
  // The listener stopped: its guard reports the interface offline.
  EXPECT_EQ(state->interface_status(), AwdlInterfaceStatus::Offline);
  const std::vector<std::string> want = {"gauge_set zelto.transport.awdl.interface_up 1",
                                         "gauge_set zelto.transport.awdl.interface_up 0"};
  EXPECT_EQ(r.calls_of("interface_up"), want);
}

TEST(WifiAwareMetrics, ConnectionDurationBucketsAreRegisteredAtLoad) {
  const auto bounds = metrics::histogram_buckets_for("zelto.transport.wifi_aware.connection_duration_secs");
  ASSERT_TRUE(bounds);
  // Assertions rather than expectations, because the next lines read the first and last bound.
  ASSERT_EQ(bounds->size(), 22u);
  // The count and both ends fit bounds that double at each step: 0.5 * 2^21 = 1048576, which makes
  // 22 bounds.
  EXPECT_EQ(bounds->front(), 0.5);
  EXPECT_EQ(bounds->back(), 1048576.0);
  for (const auto* meta : metrics::histogram_metas()) {
    if (meta->name == "zelto.transport.wifi_aware.connection_duration_secs") {
      EXPECT_EQ(meta->config.reservoir_size, 128u);
    }
  }
}

}  // namespace
}  // namespace zelto::transports::sli
