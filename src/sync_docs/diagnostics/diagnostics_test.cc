/*
 * Checks the running totals behind the periodic diagnostics, and the histograms and counters of
 * document replication. The aggregate tests take a total from empty through valid to overflowed,
 * then reach the same totals from two sides: DocsDiagnostics, which records into them, and the
 * registry's entries, which share them. The metric tests compare registered bucket bounds with the
 * layouts set in metrics.h and read labelled counters back through a capture.
 */
#include "sync_docs/diagnostics/diagnostics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "backend_sqlite3/opening/builder_test_support.h"
#include "metrics/histogram.h"
#include "sync_docs/diagnostics/aggregate.h"
#include "sync_docs/diagnostics/metrics.h"

namespace zelto::sync_docs::diagnostics {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

TEST(DiagnosticsAggregates, CountTotalsAndOverflow) {
  CountAggregate a;
  EXPECT_EQ(a.snapshot(), (CountAggregate::Snapshot{TotalState::Empty, 0, 0}));
  a.add(12);
  EXPECT_EQ(a.snapshot(), (CountAggregate::Snapshot{TotalState::Valid, 12, 1}));
  a.add(3);
  EXPECT_EQ(a.snapshot(), (CountAggregate::Snapshot{TotalState::Valid, 15, 2}));
  a.add(kMaxU64 - 15);  // exactly fits
  EXPECT_EQ(a.snapshot(), (CountAggregate::Snapshot{TotalState::Valid, kMaxU64, 3}));
  a.add(1);
  // The sum no longer fits in 64 bits, so from here on the test compares only the state and the
  // count and leaves the total out.
  EXPECT_EQ(a.snapshot().state, TotalState::Overflowed);
  EXPECT_EQ(a.snapshot().count, 4u);
  a.add(0);  // an overflowed total stays so; the count goes on
  EXPECT_EQ(a.snapshot().state, TotalState::Overflowed);
  EXPECT_EQ(a.snapshot().count, 5u);

  CountAggregate zero;
  zero.add(0);  // a first value of 0 is a valid total, not an empty one
  EXPECT_EQ(zero.snapshot(), (CountAggregate::Snapshot{TotalState::Valid, 0, 1}));
}

TEST(DiagnosticsAggregates, CountOfAdditionsWrapsToZeroAndStays) {
  struct Case {
    std::uint32_t count, next;
  };
  // The last two rows make zero a final state: kMaxU32 steps to 0 and 0 steps to 0, so a wrapped
  // count cannot restart at 1 and pass for a small one. A fresh aggregate's first addition, which
  // must show a count of 1, therefore cannot come out of this step.
  for (const auto& c : std::vector<Case>{{1, 2}, {kMaxU32 - 1, kMaxU32}, {kMaxU32, 0}, {0, 0}}) {
    EXPECT_EQ(next_aggregate_count(c.count), c.next) << c.count;
  }
}

TEST(DiagnosticsAggregates, DurationTotalsCarryNanosAndOverflow) {
  DurationAggregate a;
  a.add(1500ms);
  a.add(700ms);
  // 1 s 500'000'000 ns plus 700'000'000 ns gives 1'200'000'000 ns, of which one full second is
  // carried: 2 s and 200'000'000 ns.
  EXPECT_EQ(a.snapshot(), (DurationAggregate::Snapshot{TotalState::Valid, {2, 200'000'000}, 2}));
  a.add(-5s);  // counts as nothing, but is counted
  EXPECT_EQ(a.snapshot(), (DurationAggregate::Snapshot{TotalState::Valid, {2, 200'000'000}, 3}));

  // The carry of the nanoseconds is what overflows.
  a.add(AggregateDuration{kMaxU64 - 2, 800'000'000});
  // The seconds alone would fit, as 2 + (kMaxU64 - 2) is kMaxU64, but 200'000'000 + 800'000'000 ns
  // makes one more second.
  EXPECT_EQ(a.snapshot().state, TotalState::Overflowed);
  EXPECT_EQ(a.snapshot().count, 4u);
  a.add(1ns);
  EXPECT_EQ(a.snapshot().state, TotalState::Overflowed);
  EXPECT_EQ(a.snapshot().count, 5u);

  DurationAggregate b;
  b.add(AggregateDuration{kMaxU64 - 1, 999'999'999});
  b.add(AggregateDuration{1, 0});  // reaches the largest value, no carry
  EXPECT_EQ(b.snapshot(), (DurationAggregate::Snapshot{TotalState::Valid, {kMaxU64, 999'999'999}, 2}));
}

TEST(DiagnosticsAggregates, DocsDiagnosticsShareTheirAggregatesWithTheRegistryInOrder) {
  PeriodicLogRegistry registry;
  auto diagnostics = DocsDiagnostics::new_in(registry);
  // Taken before anything is recorded: the values checked below can appear in these entries only
  // if they share the aggregates.
  const auto entries = registry.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "outbound_diff_count_per_update");
  EXPECT_EQ(entries[1].name, "outbound_create_update_delay");
  EXPECT_EQ(entries[2].name, "outbound_cycle_duration");

  diagnostics.outbound_cycle().diff_count_per_update->add(12);
  diagnostics.outbound_cycle().cycle_duration->add(2s);
  // std::get throws if the entry holds the other aggregate type, so these lines also fix which
  // kind stands at each position.
  EXPECT_EQ(std::get<std::shared_ptr<CountAggregate>>(entries[0].aggregate)->snapshot().total, 12u);
  EXPECT_EQ(std::get<std::shared_ptr<DurationAggregate>>(entries[1].aggregate)->snapshot().state, TotalState::Empty);
  EXPECT_EQ(std::get<std::shared_ptr<DurationAggregate>>(entries[2].aggregate)->snapshot().total,
            (AggregateDuration{2, 0}));

  backend_sqlite3::testing::Instance inst;
  inst.run(diagnostics.shutdown());
  // Shutting down does not release: the reporter still reads the totals.
  EXPECT_EQ(diagnostics.outbound_cycle().diff_count_per_update->snapshot().count, 1u);
}

TEST(DiagnosticsMetrics, HistogramBucketsRegisteredAtLoad) {
  auto bytes = zelto::metrics::histogram_buckets_for("zelto.replication.bytes_sent");
  ASSERT_TRUE(bytes.has_value());
  ASSERT_EQ(bytes->size(), 22u);
  // Doubling from 64, the 22nd bound is 64 × 2^21 = 134'217'728 bytes.
  for (std::size_t i = 0; i < bytes->size(); ++i) EXPECT_DOUBLE_EQ((*bytes)[i], std::ldexp(64.0, int(i))) << i;

  struct Case {
    std::string name;
    double start;
    std::size_t count;
  };
  // Between them these rows use each bucket layout of metrics.h other than the byte layout checked
  // above.
  const std::vector<Case> cases{
      {"zelto.replication.create_update_delay", 0.0005, 22},
      {"zelto.replication.sync_scope_overrides", 0.99, 21},
      {"zelto.replication.sent_update_redundancy", 0.99, 18},
      {"zelto.replication.update_creation.diff_count", 0.99, 18},
      {"zelto.replication.update_integration.metadata_processing_duration", 0.0025, 22},
      {"zelto.replication.update_integration.doc_store_duration", 0.0025, 22},
  };
  for (const auto& c : cases) {
    auto b = zelto::metrics::histogram_buckets_for(c.name);
    ASSERT_TRUE(b.has_value()) << c.name;
    ASSERT_EQ(b->size(), c.count) << c.name;
    EXPECT_DOUBLE_EQ(b->front(), c.start) << c.name;
    // With factor 2 the last of n bounds is start × 2^(n - 1): 0.0005 × 2^21 = 1048.576, and 0.99
    // × 2^17 = 129'761.28.
    EXPECT_DOUBLE_EQ(b->back(), std::ldexp(c.start, int(c.count) - 1)) << c.name;
  }

  // Each doc-sync histogram is registered exactly once.
  std::multiset<std::string> names;
  // The registry may hold histograms from elsewhere in the program, so only this prefix counts. A
  // multiset keeps repeated names, which a set would hide.
  for (const auto* m : zelto::metrics::histogram_metas()) {
    if (m->name.starts_with("zelto.replication.")) names.emplace(m->name);
  }
  EXPECT_EQ(names.size(), sync_metrics::registered_histogram_count());
  for (const auto& n : names) EXPECT_EQ(names.count(n), 1u) << n;
}

TEST(DiagnosticsMetrics, LabelledHandlesCountUnderTheirLabels) {
  backend_sqlite3::testing::MetricsCapture m;
  using record::UpdateFlavor;
  sync_metrics::update_files_created(UpdateFlavor::SessionSync).increment(1);
  sync_metrics::update_files_created(UpdateFlavor::DiffSync).increment(1);
  sync_metrics::update_files_created(UpdateFlavor::DiffSync).increment(1);
  sync_metrics::local_session_syncs(false).increment(1);
  sync_metrics::integration_outcomes(sync_metrics::IntegrationOutcome::EmptyUpdate).increment(1);
  sync_metrics::diffs_integrated(true, false).increment(1);
  // The keys come from the metric infos, so renaming a metric needs no change here, while the
  // label names and values are spelled out and must match metrics.cc.
  const auto& created = sync_metrics::UPDATE_FILES_CREATED_INFO.key;
  EXPECT_EQ(m.counter(created, {{"update_type", "session_sync"}}), 1u);
  EXPECT_EQ(m.counter(created, {{"update_type", "diff_sync"}}), 2u);
  // A label that was never incremented reads as 0, which shows that the increments did not land
  // under a neighbouring flavor.
  EXPECT_EQ(m.counter(created, {{"update_type", "summary_response"}}), 0u);
  EXPECT_EQ(m.counter(sync_metrics::LOCAL_SESSION_SYNCS_INFO.key, {{"required_by", "local"}}), 1u);
  EXPECT_EQ(m.counter(sync_metrics::INTEGRATION_OUTCOMES_INFO.key, {{"outcome", "empty_update"}}), 1u);
  EXPECT_EQ(m.counter(sync_metrics::DIFFS_INTEGRATED_INFO.key, {{"redundant", "true"}, {"suppressed", "false"}}), 1u);
}

}  // namespace
}  // namespace zelto::sync_docs::diagnostics
