/*
 * Checks the registry's arithmetic, flush pairs, aggregate chains and garbage collection, and
 * finally its behaviour under concurrent updates. The metric handles are shared constants, but
 * each registry test creates its own registry, so figures start from zero. Labelled handles are
 * derived from these constants, which then serve as their aggregates; that is why many tests find
 * one entry more than they updated directly.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "metrics/recorder.h"

namespace zelto::metrics {
namespace {

constinit MetricInfo kRegistryCounterInfo{kStatic, "zelto.reg.events", "Events", "zelto_metrics::tests", Level::Info,
                                  MetricUnit::Count};
constinit MetricsCounter kCounter{kRegistryCounterInfo};
constinit MetricInfo kGaugeInfo{kStatic, "zelto.reg.level", "Level", "zelto_metrics::tests", Level::Info,
                                MetricUnit::Count};
constinit MetricsGauge kGauge{kGaugeInfo};
// The last figure, 16, is the reservoir size that the histogram test relies on when it records
// more values than fit.
constexpr HistogramConfig kHistConfig{ExponentialBuckets{0.0005, 2.0, 22}, 16};
constinit MetricInfo kHistInfo{kStatic, "zelto.reg.duration_secs", "Durations", "zelto_metrics::tests",
                               Level::Info, MetricUnit::Seconds};
constinit MetricsHistogram kHist{kHistInfo, kHistConfig};

// The numeric part of a counter flush, with equality, so that a test can compare all four figures
// in one expectation.
struct CounterFigures {
  std::uint64_t value, updates, previous_value, previous_updates;
  friend bool operator==(const CounterFigures&, const CounterFigures&) = default;
};
CounterFigures only_counter(const std::vector<MetricsCounterFlush>& flushes, const Key& key) {
  for (const auto& f : flushes)
    if (f.info->key == key) return {f.value, f.updates, f.previous_value, f.previous_updates};
  // ADD_FAILURE marks the test as failed but does not stop it, so a zeroed result is still
  // returned.
  ADD_FAILURE() << "no flush for " << key;
  return {};
}

TEST(Registry, CounterFlushCarriesThePreviousFlush) {
  auto reg = MetricsRegistry::create();
  reg->counter_increment(kCounter, 5);
  EXPECT_EQ(only_counter(reg->flush_counters(), kRegistryCounterInfo.key), (CounterFigures{5, 1, 0, 0}));
  // Nothing was updated since the last flush, yet the entry is reported again, now with equal
  // current and previous figures.
  EXPECT_EQ(only_counter(reg->flush_counters(), kRegistryCounterInfo.key), (CounterFigures{5, 1, 5, 1}));
  reg->counter_increment(kCounter, 2);
  EXPECT_EQ(only_counter(reg->flush_counters(), kRegistryCounterInfo.key), (CounterFigures{7, 2, 5, 1}));
}

TEST(Registry, CounterWrapsAtTheLimit) {
  auto reg = MetricsRegistry::create();
  reg->counter_increment(kCounter, std::numeric_limits<std::uint64_t>::max());
  // The maximum plus 3 is 2^64 + 2, which wraps to 2.
  reg->counter_increment(kCounter, 3);
  EXPECT_EQ(reg->counter(kRegistryCounterInfo.key)->value, 2u);
}

TEST(Registry, AbsoluteCounterFeedsOnlyItsRiseToTheAggregate) {
  auto reg = MetricsRegistry::create();
  MetricsCounter labelled = kCounter.with_labels({Label("peer", "p1")});
  reg->counter_absolute(labelled, 10);
  // Below the current 10, so the value stays put while the update count still rises.
  reg->counter_absolute(labelled, 7);
  auto own = reg->counter(labelled.info().key);
  EXPECT_EQ(own->value, 10u);
  EXPECT_EQ(own->updates, 2u);
  auto agg = reg->counter(kRegistryCounterInfo.key);
  EXPECT_EQ(agg->value, 10u);   // 10, then 0
  EXPECT_EQ(agg->updates, 2u);  // the zero still counts as an update
}

TEST(Registry, LabelledUpdatesAdvanceTheAggregate) {
  auto reg = MetricsRegistry::create();
  MetricsCounter doc = kCounter.with_labels({Label("sync", "doc")});
  MetricsCounter blob = kCounter.with_labels({Label("sync", "blob")});
  reg->counter_increment(doc, 2);
  reg->counter_increment(blob, 3);
  EXPECT_EQ(reg->counter(doc.info().key)->value, 2u);
  EXPECT_EQ(reg->counter(blob.info().key)->value, 3u);
  // 2 from one label set plus 3 from the other.
  EXPECT_EQ(reg->counter(kRegistryCounterInfo.key)->value, 5u);
  for (const auto& f : reg->flush_counters())
    if (f.info->key == kRegistryCounterInfo.key) {  // the unlabelled handle's info
      // Labelled updates created this entry, but through the aggregate handle, so it carries the
      // static info and not a label set's.
      EXPECT_TRUE(f.info.is_static());
    }

  // Chains are followed to their end.
  MetricsCounter deeper = doc.with_labels({Label("peer", "p")});
  // Three entries change: the deeper one, then doc from 2 to 3, then the unlabelled one from 5 to
  // 6.
  reg->counter_increment(deeper, 1);
  EXPECT_EQ(reg->counter(doc.info().key)->value, 3u);
  EXPECT_EQ(reg->counter(kRegistryCounterInfo.key)->value, 6u);
}

TEST(Registry, GaugeAggregateSumsChildLevels) {
  auto reg = MetricsRegistry::create();
  MetricsGauge a = kGauge.with_labels({Label("t", "a")});
  MetricsGauge b = kGauge.with_labels({Label("t", "b")});
  reg->gauge_set(a, 3.0);
  // Forwards 5 - 3 = 2, so the aggregate follows the child's level instead of adding up to 8.
  reg->gauge_set(a, 5.0);
  EXPECT_EQ(reg->gauge(kGaugeInfo.key)->value, 5.0);
  reg->gauge_set(b, 1.5);
  reg->gauge_increment(b, 1.0);
  reg->gauge_decrement(a, 2.0);
  EXPECT_EQ(reg->gauge(a.info().key)->value, 3.0);
  EXPECT_EQ(reg->gauge(b.info().key)->value, 2.5);
  // 5 from a, plus 1.5 and 1 from b, minus 2 from a. These values are exact in binary, so plain
  // equality is fine.
  EXPECT_EQ(reg->gauge(kGaugeInfo.key)->value, 5.5);
  // Two sets and one decrement.
  EXPECT_EQ(reg->gauge(a.info().key)->updates, 3u);

  auto flushes = reg->flush_gauges();
  EXPECT_EQ(flushes.size(), 3u);
  for (const auto& f : flushes) EXPECT_EQ(f.previous_value, 0.0);
  // With no updates in between, the second flush must return what the first one stored.
  for (const auto& f : reg->flush_gauges()) EXPECT_EQ(f.previous_value, f.value);
}

TEST(Registry, HistogramFlushesAndDeltaQuantiles) {
  auto reg = MetricsRegistry::create();
  MetricsHistogram labelled = kHist.with_labels({Label("op", "read")});
  for (double v : {1.0, 2.0, 3.0, 4.0}) reg->histogram_record(labelled, v);
  auto first = reg->flush_histograms();
  ASSERT_EQ(first.size(), 2u);  // the labelled entry and its aggregate
  for (const auto& f : first) {
    // Four values fit in the reservoir of 16, so all of them are kept, in the labelled entry and
    // in the aggregate alike.
    EXPECT_EQ(f.sample.samples, (std::vector<double>{1, 2, 3, 4}));
    EXPECT_TRUE(f.previous.samples.empty());
    EXPECT_EQ(f.sample.quantile(0.5), 2.5);
    // There are no earlier samples to take a quantile from, so there is no delta.
    EXPECT_FALSE(f.delta_quantile(0.5).has_value());
  }
  for (double v : {10.0, 20.0}) reg->histogram_record(labelled, v);
  for (const auto& f : reg->flush_histograms()) {
    // The median of 10 and 20 alone is 15, so the samples cover only the interval since the last
    // flush.
    EXPECT_EQ(f.delta_quantile(0.5), 15.0 - 2.5);
    // Count, sum and maximum run on across flushes: 4 + 2 records, and 10 + 30 for the sum.
    EXPECT_EQ(f.sample.count, 6u);
    EXPECT_EQ(f.sample.sum, 40.0);
    EXPECT_EQ(f.sample.max, 20.0);
  }
  // An empty interval: no delta.
  for (const auto& f : reg->flush_histograms()) {
    EXPECT_TRUE(f.sample.samples.empty());
    EXPECT_FALSE(f.delta_quantile(0.5).has_value());
  }
  // The reservoir size comes from the creating handle's configuration.
  for (int i = 0; i < 100; ++i) reg->histogram_record(kHist, i);
  // The labelled entry from above is still in the map and is flushed as well, hence the check on
  // the key.
  for (const auto& f : reg->flush_histograms())
    if (f.info->key == kHistInfo.key) {
      EXPECT_EQ(f.sample.samples.size(), 16u);
    }
}

TEST(Registry, GarbageCollectionDropsOnlyStaleCollectableEntries) {
  auto reg = MetricsRegistry::create();
  MetricsCounter labelled = kCounter.with_labels({Label("x", "1")});
  reg->counter_increment(labelled, 4);  // also creates the static aggregate
  reg->gauge_set(kGauge.with_labels({Label("x", "1")}), 1.0);
  reg->histogram_record(kHist.with_labels({Label("x", "1")}), 1.0);
  EXPECT_EQ(reg->counters_len(), 2u);

  reg->garbage_collect(std::chrono::hours(1));  // nothing that old
  EXPECT_EQ(reg->counters_len(), 2u);
  EXPECT_EQ(reg->gauges_len(), 2u);
  EXPECT_EQ(reg->histograms_len(), 2u);

  // With a limit of zero, even entries updated a moment ago are old enough, so only the
  // collectable mark decides what stays.
  reg->garbage_collect(std::chrono::nanoseconds(0));
  EXPECT_EQ(reg->counters_len(), 1u);
  EXPECT_EQ(reg->gauges_len(), 1u);
  EXPECT_EQ(reg->histograms_len(), 1u);
  EXPECT_TRUE(reg->counter(kRegistryCounterInfo.key).has_value());
  EXPECT_FALSE(reg->counter(labelled.info().key).has_value());

  // Updated again, it starts from zero with a fresh sample.
  reg->counter_increment(labelled, 1);
  // 1 and not 5: the earlier total went away with the dropped entry.
  EXPECT_EQ(reg->counter(labelled.info().key)->value, 1u);
  for (const auto& f : reg->flush_counters())
    if (f.info->key == labelled.info().key) {
      EXPECT_EQ(f.previous_value, 0u);
    }
}

TEST(Registry, EntryKeepsTheCreatingHandlesInfo) {
  auto reg = MetricsRegistry::create();
  auto other = ArcPtr<MetricInfo>::make_shared(Key(kStatic, "zelto.reg.events"), ArcStr::shared("Another"),
                                               ArcStr::shared("elsewhere"), 1, Level::Debug, MetricUnit::Count);
  reg->counter_increment(kCounter, 1);
  // Same key but different info. The lookup goes by key, so this update joins the existing entry
  // and its description is ignored.
  reg->counter_increment(MetricsCounter(other), 1);
  auto flushes = reg->flush_counters();
  ASSERT_EQ(flushes.size(), 1u);
  EXPECT_EQ(flushes[0].info->description, "Events");
  EXPECT_EQ(flushes[0].value, 2u);
}

TEST(AtomicAge, PackingAndAge) {
  AtomicAge age;
  std::uint64_t p = age.packed();
  // The low half holds nanoseconds within a second, so it stays below one billion.
  EXPECT_LT(p & 0xFFFFFFFFu, 1'000'000'000u);
  auto a1 = age.load();
  EXPECT_GE(a1.count(), 0);
  age.refresh();
  // Not strictly greater, because the coarse clock may not have moved between the two readings.
  EXPECT_GE(age.packed(), p);
}

// The registry as the recorder's exporter, updated from many threads.
TEST(Registry, ConcurrentUpdatesThroughTheGlobalRecorder) {
  auto reg = MetricsRegistry::create();
  auto registration = *global_metrics_recorder().register_exporter(reg);
  constexpr int kThreads = 8, kPer = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // Eight threads share two label values, four threads each, so they contend on the same
      // entries and race to create them.
      MetricsCounter mine = kCounter.with_labels({Label("thread", t % 2)});
      for (int i = 0; i < kPer; ++i) {
        mine.increment(1);
        kGauge.increment(1.0);
        kHist.record(i);
      }
    });
  // Joining before unregistering makes sure that every update has been delivered through the
  // recorder before the exporter is removed.
  for (auto& t : threads) t.join();
  global_metrics_recorder().unregister_exporter(registration);
  kCounter.increment(1);  // no longer reaches the registry

  // 8 * 5000 = 40,000; the increment made after unregistering would show up here as one more.
  EXPECT_EQ(reg->counter(kRegistryCounterInfo.key)->value, std::uint64_t{kThreads} * kPer);
  EXPECT_EQ(reg->counter(kRegistryCounterInfo.key)->updates, std::uint64_t{kThreads} * kPer);
  // Building the labels again gives an equal key, which finds the entry the threads used: 4 * 5000
  // = 20,000.
  EXPECT_EQ(reg->counter(kCounter.with_labels({Label("thread", 0)}).info().key)->value,
            std::uint64_t{kThreads / 2} * kPer);
  // Whole numbers this small add exactly as doubles, so the order of the threads' additions cannot
  // change the sum.
  EXPECT_EQ(reg->gauge(kGaugeInfo.key)->value, double{kThreads} * kPer);
  // The count includes every record, although the reservoir keeps at most 16 samples.
  EXPECT_EQ(reg->histogram_count(kHistInfo.key), std::uint64_t{kThreads} * kPer);
}

}  // namespace
}  // namespace zelto::metrics
