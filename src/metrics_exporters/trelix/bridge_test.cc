/*
 * Tests the bridge against a facade recorder that logs text, so that each test compares the exact
 * sequence of describe, register and update calls. Most tests call the exporter methods on
 * `inner()` directly, which leaves the registry's own dispatch out of the picture;
 * `RegisteredWithTheRecorderUntilDropped` instead updates a counter and relies on the process-wide
 * recorder to reach the bridge. Where the log cannot tell two outcomes apart, the tests also look
 * at the cache sizes.
 */
#include "metrics_exporters/trelix/bridge.h"

#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>

namespace zelto::metrics_exporters::trelix::bridge_test {
namespace {

namespace facade = metrics::facade;
using metrics::Label;
using metrics::Level;
using metrics::MetricInfo;
using metrics::MetricUnit;

// A facade recorder that writes down every call and every handle update.
class LoggingRecorder final : public facade::Recorder {
 public:
  // Held by shared pointer in the recorder and in every handle, so a handle can still write after
  // the recorder is gone. The mutex is needed because the concurrency test writes from four
  // threads.
  struct Log {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string s) {
      std::lock_guard lock(mutex);
      lines.push_back(std::move(s));
    }
  };
  // One type serves all three kinds. The two `increment` overloads, for counters and gauges, write
  // the same format, so the kind can be read from the register line but not from an update line.
  struct Fn final : facade::CounterFn, facade::GaugeFn, facade::HistogramFn {
    Fn(std::shared_ptr<Log> l, std::string n) : log(std::move(l)), name(std::move(n)) {}
    void increment(std::uint64_t v) override { log->add(fmt::format("{} increment {}", name, v)); }
    void absolute(std::uint64_t v) override { log->add(fmt::format("{} absolute {}", name, v)); }
    void increment(double v) override { log->add(fmt::format("{} increment {}", name, v)); }
    void decrement(double v) override { log->add(fmt::format("{} decrement {}", name, v)); }
    void set(double v) override { log->add(fmt::format("{} set {}", name, v)); }
    void record(double v) override { log->add(fmt::format("{} record {}", name, v)); }
    std::shared_ptr<Log> log;
    std::string name;
  };

  void describe_counter(std::string_view n, std::optional<facade::Unit> u, std::string_view d) override {
    describe("counter", n, u, d);
  }
  void describe_gauge(std::string_view n, std::optional<facade::Unit> u, std::string_view d) override {
    describe("gauge", n, u, d);
  }
  void describe_histogram(std::string_view n, std::optional<facade::Unit> u, std::string_view d) override {
    describe("histogram", n, u, d);
  }
  facade::Counter register_counter(const facade::Key& k, const facade::Metadata& m) override {
    return facade::Counter(make("counter", k, m));
  }
  facade::Gauge register_gauge(const facade::Key& k, const facade::Metadata& m) override {
    return facade::Gauge(make("gauge", k, m));
  }
  facade::Histogram register_histogram(const facade::Key& k, const facade::Metadata& m) override {
    return facade::Histogram(make("histogram", k, m));
  }

  // Returns a copy taken under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::string> lines() {
    std::lock_guard lock(log->mutex);
    return log->lines;
  }
  void clear() {
    std::lock_guard lock(log->mutex);
    log->lines.clear();
  }
  std::shared_ptr<Log> log = std::make_shared<Log>();

 private:
  // Units appear as their enumeration number, with -1 for none: the tests below expect 0 for
  // Count, 2 for Seconds and 10 for Bytes.
  void describe(std::string_view kind, std::string_view n, std::optional<facade::Unit> u, std::string_view d) {
    log->add(fmt::format("describe {} {} unit={} {}", kind, n, u ? static_cast<int>(*u) : -1, d));
  }
  std::shared_ptr<Fn> make(std::string_view kind, const facade::Key& k, const facade::Metadata& m) {
    std::string name = k.name;
    // Labels are appended in key order, so an empty label key with value `x` reads `,=x`. Handles
    // log under this full name, which tells apart series that share a metric name.
    for (const auto& l : k.labels) name += fmt::format(",{}={}", l.key, l.value);
    log->add(fmt::format("register {} {} target={} module={} level={}", kind, name, m.target,
                         m.module_path ? *m.module_path : "-", static_cast<int>(m.level)));
    return std::make_shared<Fn>(log, name);
  }
};

// Name and module path are static text here, so the module path reaches the facade as both target
// and module.
constinit const MetricInfo kDebugGaugeInfo{metrics::kStatic, "zelto.test.depth", "Queue depth", "zelto_test::queue",
                                     Level::Debug, MetricUnit::Bytes};
constinit const MetricInfo kInfoCounterInfo{metrics::kStatic, "zelto.test.sent", "Messages sent", "zelto_test::send",
                                      Level::Info, MetricUnit::Count};

// The strings are shared rather than static, so the bridge must report the target as "unknown" and
// pass no module. Collectable by default, unlike the two constants above.
MetricInfo runtime_info(std::vector<Label> labels, std::uint8_t collectable = 1) {
  return MetricInfo(metrics::Key(metrics::ArcStr::shared("zelto.test.labelled"), metrics::KeyLabels(std::move(labels))),
                    metrics::ArcStr::shared("Labelled"), metrics::ArcStr::shared("zelto_test::dyn"), collectable,
                    Level::Info, MetricUnit::Seconds);
}

// Each fixture has a registry recorder of its own, so tests do not see each other's exporters. The
// order of the members matters: `bridge` is initialized from the two before it and is destroyed
// before them.
struct Fixture {
  std::shared_ptr<LoggingRecorder> recorder = std::make_shared<LoggingRecorder>();
  metrics::MetricsRecorder metrics_recorder = metrics::MetricsRecorder::create();
  MetricsExporterTrelix bridge{recorder, metrics_recorder};
  MetricsExporterTrelixInner& inner() { return *bridge.inner(); }
};

TEST(TrelixBridge, LevelDecidesRegistrationAtEachMetricsNextUpdate) {
  Fixture f;
  metrics::MetricsGauge gauge(kDebugGaugeInfo);
  f.inner().gauge_set(gauge, 3);  // Debug below the default Info: cached, not registered
  EXPECT_TRUE(f.recorder->lines().empty());
  // The entry exists although nothing was registered, because ages are tracked for metrics below
  // the level too.
  EXPECT_EQ(f.inner().caches()->gauges.size(), 1u);

  // Storing a level calls nothing on the recorder. The next update finds the entry unregistered
  // and registers it; the one after reuses the handle, hence a single describe and register pair
  // for two updates.
  f.inner().level()->store(Level::Debug);
  f.inner().gauge_increment(gauge, 2);
  f.inner().gauge_decrement(gauge, 0.5);
  EXPECT_EQ(f.recorder->lines(), (std::vector<std::string>{
                                     "describe gauge zelto.test.depth unit=10 Queue depth",
                                     "register gauge zelto.test.depth target=zelto_test::queue "
                                     "module=zelto_test::queue level=1",
                                     "zelto.test.depth increment 2",
                                     "zelto.test.depth decrement 0.5",
                                 }));

  f.recorder->clear();
  f.inner().level()->store(Level::Info);
  // This update is what releases the handle. Without it the entry would still be registered when
  // the level falls to Trace, and the log would show the `set 7` line alone.
  f.inner().gauge_set(gauge, 9);  // released, not forwarded
  f.inner().level()->store(Level::Trace);
  f.inner().gauge_set(gauge, 7);  // registered afresh
  EXPECT_EQ(f.recorder->lines(), (std::vector<std::string>{
                                     "describe gauge zelto.test.depth unit=10 Queue depth",
                                     "register gauge zelto.test.depth target=zelto_test::queue "
                                     "module=zelto_test::queue level=1",
                                     "zelto.test.depth set 7",
                                 }));
}

TEST(TrelixBridge, EmptyLabelValuesAreDroppedAndRuntimeModulesAreUnknown) {
  Fixture f;
  // Two keys that differ only in labels with empty values share one entry;
  // an empty label key with a value stays.
  const MetricInfo a = runtime_info({Label("peer", ""), Label("", "x"), Label("kind", "tcp")});
  // Stripping `peer` from the first key and `app` from this one leaves the same two labels in the
  // same order, so the keys become equal.
  const MetricInfo b = runtime_info({Label("", "x"), Label("kind", "tcp"), Label("app", "")});
  metrics::MetricsHistogram ha(metrics::ArcPtr<MetricInfo>::make_shared(a),
                               metrics::ArcPtr<metrics::HistogramConfig>());
  metrics::MetricsHistogram hb(metrics::ArcPtr<MetricInfo>::make_shared(b),
                               metrics::ArcPtr<metrics::HistogramConfig>());
  f.inner().histogram_record(ha, 0.25);
  // Finds the entry made for `ha`, so its value goes to the same handle with no second
  // registration.
  f.inner().histogram_record(hb, 1.5);
  EXPECT_EQ(f.recorder->lines(), (std::vector<std::string>{
                                     "describe histogram zelto.test.labelled unit=2 Labelled",
                                     "register histogram zelto.test.labelled,=x,kind=tcp target=unknown "
                                     "module=- level=2",
                                     "zelto.test.labelled,=x,kind=tcp record 0.25",
                                     "zelto.test.labelled,=x,kind=tcp record 1.5",
                                 }));
  EXPECT_EQ(f.inner().caches()->histograms.size(), 1u);
}

TEST(TrelixBridge, CountersPassValuesUnchangedAndAggregatesDoNothing) {
  Fixture f;
  metrics::MetricsCounter counter(kInfoCounterInfo);
  f.inner().counter_increment(counter, 5);
  f.inner().counter_absolute(counter, 40);
  // Expected to leave no line: the log goes from `increment 5` to `absolute 40` and ends there.
  f.inner().counter_aggregate_increment(counter, 3);
  metrics::MetricsGauge gauge(kDebugGaugeInfo);
  f.inner().gauge_aggregate_increment(gauge, 1);
  f.inner().gauge_aggregate_decrement(gauge, 1);
  EXPECT_EQ(f.recorder->lines(), (std::vector<std::string>{
                                     "describe counter zelto.test.sent unit=0 Messages sent",
                                     "register counter zelto.test.sent target=zelto_test::send "
                                     "module=zelto_test::send level=2",
                                     "zelto.test.sent increment 5",
                                     "zelto.test.sent absolute 40",
                                 }));
  // The log alone would not prove this, as a Debug gauge is silent at level Info anyway. An
  // ordinary update would have left a cache entry, so a size of 0 shows that the aggregate calls
  // did nothing.
  EXPECT_EQ(f.inner().caches()->gauges.size(), 0u);
}

TEST(TrelixBridge, GarbageCollectionDropsOnlyStaleCollectableEntries) {
  Fixture f;
  metrics::MetricsCounter fixed(kInfoCounterInfo);
  metrics::MetricsCounter dynamic(metrics::ArcPtr<MetricInfo>::make_shared(runtime_info({Label("k", "v")})));
  f.inner().counter_increment(fixed, 1);
  f.inner().counter_increment(dynamic, 1);
  // Both entries were updated a moment ago, far less than an hour, so both stay.
  f.inner().caches()->garbage_collect(std::chrono::hours(1));
  EXPECT_EQ(f.inner().caches()->counters.size(), 2u);
  // With an age of zero every entry counts as stale, which leaves `collectable` as the one thing
  // that decides.
  f.inner().caches()->garbage_collect(std::chrono::nanoseconds(0));
  EXPECT_EQ(f.inner().caches()->counters.size(), 1u);  // the static one is never collectable

  f.recorder->clear();
  // The handle went with its entry, so this update describes and registers again before it
  // forwards.
  f.inner().counter_increment(dynamic, 2);  // comes back, registered again
  EXPECT_EQ(f.recorder->lines(), (std::vector<std::string>{
                                     "describe counter zelto.test.labelled unit=2 Labelled",
                                     "register counter zelto.test.labelled,k=v target=unknown module=- level=2",
                                     "zelto.test.labelled,k=v increment 2",
                                 }));
}

TEST(TrelixBridge, RegisteredWithTheRecorderUntilDropped) {
  auto recorder = std::make_shared<LoggingRecorder>();
  metrics::MetricsCounter counter(kInfoCounterInfo);
  {
    // The constructor without a registry recorder uses the process-wide one, through which
    // `counter.increment` reaches the bridge. The inner scope ends the bridge's life before the
    // second increment.
    MetricsExporterTrelix bridge(recorder);
    counter.increment(4);
  }
  counter.increment(6);  // the bridge is gone: nothing more arrives
  auto lines = recorder->lines();
  // Describe, register and one increment; a fourth line would mean that the 6 still got through.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines.back(), "zelto.test.sent increment 4");
}

// All threads may miss the entry at first and compete for the exclusive lock. The first to get it
// registers the counter, and the others must find that done and go on to forward their update.
TEST(TrelixBridge, ConcurrentFirstUpdatesRegisterOnce) {
  Fixture f;
  metrics::MetricsCounter counter(kInfoCounterInfo);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) f.inner().counter_increment(counter, 1);
    });
  }
  // Joining comes before reading the log, or the count could miss updates still under way.
  for (auto& t : threads) t.join();
  auto lines = f.recorder->lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("register"); }), 1);
  // 4 threads times 200 updates: none may be lost, not even those that raced with the
  // registration.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "zelto.test.sent increment 1"), 800);
}

}  // namespace
}  // namespace zelto::metrics_exporters::trelix::bridge_test
