/*
 * Tests registration, dispatch and exporter lifetime. Handle updates reach only the process-wide
 * recorder, so tests of dispatch register there through a guard that unregisters at scope end,
 * while the slot tests use a recorder of their own. The generation counter is common to both,
 * which is why generations are compared relatively and the exhaustion test puts the counter back.
 */
#include "metrics/recorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "metrics/handles.h"
#include "metrics/test_support.h"

namespace zelto::metrics {
namespace {

using testing::CountingExporter;
using testing::RecordingExporter;

// Description and handle are both constant-initialized, so they are ready before any dynamic
// initialization runs.
constinit MetricInfo kCounterInfo{kStatic, "zelto.test.events", "Events", "zelto_metrics::tests", Level::Info,
                                  MetricUnit::Count};
constinit MetricsCounter kCounter{kCounterInfo};
constinit MetricInfo kGaugeInfo{kStatic, "zelto.test.level", "Level", "zelto_metrics::tests", Level::Debug,
                                MetricUnit::Percent};
constinit MetricsGauge kGauge{kGaugeInfo};
constexpr HistogramConfig kHistConfig{ExponentialBuckets{0.0005, 2.0, 22}, 1024};
constinit MetricInfo kHistInfo{kStatic, "zelto.test.duration_secs", "Durations", "zelto_metrics::tests", Level::Info,
                               MetricUnit::Seconds};
constinit MetricsHistogram kHist{kHistInfo, kHistConfig};

// Registers into the process-wide recorder for one test.
struct GlobalRegistration {
  explicit GlobalRegistration(std::shared_ptr<MetricsExporter> e)
      : reg(*global_metrics_recorder().register_exporter(std::move(e))) {}
  // Without this an exporter would stay in the process-wide recorder and receive the updates of
  // later tests.
  ~GlobalRegistration() { global_metrics_recorder().unregister_exporter(reg); }
  ExporterRegistration reg;
};

TEST(Recorder, UpdatesWithoutExportersGoNowhere) {
  // Holds only if every earlier test in the process has unregistered its exporters.
  EXPECT_TRUE(global_metrics_recorder().state().exporter_snapshot()->empty());
  kCounter.increment(1);
  kGauge.set(2);
  kHist.record(3);
}

TEST(Recorder, HandlesDispatchToEveryExporterInSlotOrder) {
  auto first = std::make_shared<RecordingExporter>();
  auto second = std::make_shared<RecordingExporter>();
  // `r1` is registered before `r2`, and destruction at scope end unregisters them in reverse.
  GlobalRegistration r1(first), r2(second);
  kCounter.increment(3);
  kGauge.increment(1.5);
  kGauge.decrement(-2);  // passed through unchanged
  // The calls are compared as text, so NaN can be checked although it is not equal to itself.
  kGauge.set(std::nan(""));
  kHist.record(0.25);
  std::vector<std::string> expected{
      "counter_increment zelto.test.events 3", "gauge_increment zelto.test.level 1.5",
      "gauge_decrement zelto.test.level -2",   "gauge_set zelto.test.level nan",
      "histogram_record zelto.test.duration_secs 0.25",
  };
  EXPECT_EQ(first->calls(), expected);
  EXPECT_EQ(second->calls(), expected);
}

// Updates reach exactly the exporters registered when they are made, also as the list empties
// and fills again.
TEST(Recorder, UpdatesFollowTheListAsItEmptiesAndFills) {
  auto first = std::make_shared<RecordingExporter>();
  auto second = std::make_shared<RecordingExporter>();
  // Updates 1, 3 and 5 are made with nothing registered and must be lost, not kept for the next
  // exporter. The distinct amounts show which update arrived where.
  kCounter.increment(1);
  {
    GlobalRegistration r(first);
    kCounter.increment(2);
  }
  kCounter.increment(3);
  {
    GlobalRegistration r(second);
    kCounter.increment(4);
  }
  kCounter.increment(5);
  EXPECT_EQ(first->calls(), std::vector<std::string>{"counter_increment zelto.test.events 2"});
  EXPECT_EQ(second->calls(), std::vector<std::string>{"counter_increment zelto.test.events 4"});
}

TEST(Recorder, AggregateIsNotPassedSeparately) {
  auto rec = std::make_shared<RecordingExporter>();
  GlobalRegistration r(rec);
  MetricsCounter labelled = kCounter.with_labels({Label("kind", "a")});
  // The exporter sees one call, for the labelled counter. The unlabelled parent can be reached
  // through `aggregate()`, but gets no call of its own.
  labelled.increment(2);
  ASSERT_EQ(rec->calls(), std::vector<std::string>{R"(counter_increment zelto.test.events{kind="a"} 2)"});
  EXPECT_EQ(labelled.info().collectable, 1);
  ASSERT_TRUE(labelled.aggregate());
  // Compares the descriptions by content, not by address.
  EXPECT_EQ(labelled.aggregate()->info(), kCounterInfo);
}

TEST(Recorder, RegistrationSlotsAndGenerations) {
  auto recorder = MetricsRecorder::create();
  auto a = std::make_shared<RecordingExporter>();
  auto b = std::make_shared<RecordingExporter>();
  auto c = std::make_shared<RecordingExporter>();
  auto ra = *recorder.register_exporter(a);
  auto rb = *recorder.register_exporter(b);
  auto ra2 = *recorder.register_exporter(a);  // the same exporter twice
  EXPECT_EQ(ra.index, 0u);
  EXPECT_EQ(rb.index, 1u);
  EXPECT_EQ(ra2.index, 2u);
  // Only differences are checked, because the counter is process-wide and its value depends on the
  // registrations made before.
  EXPECT_EQ(rb.generation, ra.generation + 1);
  EXPECT_EQ(ra2.generation, ra.generation + 2);

  // Lists the exporters in slot order as raw pointers, so that identity is compared.
  auto names = [&] {
    std::vector<MetricsExporter*> out;
    for (const auto& e : *recorder.state().exporter_snapshot()) out.push_back(e.get());
    return out;
  };
  EXPECT_EQ(names(), (std::vector<MetricsExporter*>{a.get(), b.get(), a.get()}));

  recorder.unregister_exporter(ra2);
  EXPECT_EQ(names(), (std::vector<MetricsExporter*>{a.get(), b.get()}));  // the other registration stays

  // Slot 2 was freed before slot 0, so the free list now reads 0, then 2, and the next
  // registration takes 0.
  recorder.unregister_exporter(ra);
  auto rc = *recorder.register_exporter(c);
  EXPECT_EQ(rc.index, 0u);  // the most recently freed slot
  EXPECT_EQ(rc.generation, ra2.generation + 1);
  // `c` comes first although it registered last: the list follows slots, not registration time.
  EXPECT_EQ(names(), (std::vector<MetricsExporter*>{c.get(), b.get()}));

  // Stale, unknown and repeated unregistrations change nothing.
  recorder.unregister_exporter(ra);
  // Three slots exist, so index 99 is out of range and must be turned away before any slot is
  // read.
  recorder.unregister_exporter(99, 1);
  // Here the slot is in use and only the generation is wrong.
  recorder.unregister_exporter(rb.index, rb.generation + 100);
  EXPECT_EQ(names(), (std::vector<MetricsExporter*>{c.get(), b.get()}));
  recorder.unregister_exporter(rb);
  // The slot is already free the second time. Freeing it again would put it on the free list
  // twice.
  recorder.unregister_exporter(rb);
  EXPECT_EQ(names(), (std::vector<MetricsExporter*>{c.get()}));
}

TEST(Recorder, GenerationExhaustion) {
  auto recorder = MetricsRecorder::create();
  auto& next = detail::next_exporter_generation();
  std::uint64_t saved = next.load();
  // Leaves exactly one generation to hand out: the first registration takes max - 1, and the
  // second finds the counter at the maximum.
  next.store(std::numeric_limits<std::uint64_t>::max() - 1);
  auto e = std::make_shared<RecordingExporter>();
  auto last = recorder.register_exporter(e);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->generation, std::numeric_limits<std::uint64_t>::max() - 1);
  // Taken after the successful registration, so it includes the references the recorder holds.
  long uses = e.use_count();
  auto refused = recorder.register_exporter(e);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "metrics exporter registration IDs exhausted");
  EXPECT_EQ(e.use_count(), uses);  // dropped, registry unchanged
  // The refused registration must not have added a second entry for the same exporter.
  EXPECT_EQ(recorder.state().exporter_snapshot()->size(), 1u);
  // The counter is shared by the whole process; left at the maximum, it would make every later
  // registration fail.
  next.store(saved);
}

// An exporter that checks it is never called after destruction started.
struct LifetimeExporter final : MetricsExporter {
  std::atomic<bool> destroyed{false};
  // Not owned. The total must outlive each exporter, including one kept alive by a snapshot that
  // an update still holds.
  std::atomic<std::uint64_t>* total;
  explicit LifetimeExporter(std::atomic<std::uint64_t>* t) : total(t) {}
  // The flag is set while the object is being destroyed, so a call overlapping the destructor can
  // be noticed.
  ~LifetimeExporter() override { destroyed = true; }
  void counter_increment(const MetricsCounter&, std::uint64_t v) override {
    EXPECT_FALSE(destroyed.load());
    total->fetch_add(v, std::memory_order_relaxed);
  }
  void counter_absolute(const MetricsCounter&, std::uint64_t) override {}
  void gauge_increment(const MetricsGauge&, double) override {}
  void gauge_decrement(const MetricsGauge&, double) override {}
  void gauge_set(const MetricsGauge&, double) override {}
  void histogram_record(const MetricsHistogram&, double) override {}
};

// Eight threads update one counter while another thread keeps registering and unregistering
// short-lived exporters. Every list change republishes all shards, so the updates keep meeting
// fresh and outdated snapshots.
TEST(Recorder, ConcurrentUpdatesWhileExportersComeAndGo) {
  auto steady = std::make_shared<CountingExporter>();
  GlobalRegistration keep(steady);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> churn_total{0};
  constexpr int kThreads = 8, kPer = 20000;
  std::thread churn([&] {
    while (!stop.load()) {
      // The recorder gets the only strong reference, so the exporter dies on unregistration or
      // when the last update holding an old list returns.
      auto reg = *global_metrics_recorder().register_exporter(std::make_shared<LifetimeExporter>(&churn_total));
      global_metrics_recorder().unregister_exporter(reg);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < kPer; ++i) kCounter.increment(1);
    });
  // The updating threads are joined before `stop` is set, so the churn goes on for as long as
  // updates are made.
  for (auto& t : threads) t.join();
  stop = true;
  churn.join();
  // `steady` is registered throughout, so it must see every update: 8 * 20000 = 160000.
  EXPECT_EQ(steady->total.load(), std::uint64_t{kThreads} * kPer);
  // Only an upper bound is possible: at most one short-lived exporter is in any list, so an update
  // adds 1 here or nothing, depending on timing.
  EXPECT_LE(churn_total.load(), std::uint64_t{kThreads} * kPer);
}

}  // namespace
}  // namespace zelto::metrics
