/*
 * Checks the latency calculation on fixed clock readings, then the metric calls made from its
 * result. The first test passes its own `now`, so it does not depend on the wall clock. The second
 * registers a recording exporter with the process-wide recorder and compares the recorded calls as
 * text, so metric names, labels, number format and order are all pinned.
 */
#include "lume_peer_store/collection/diff_latency.h"

#include <gtest/gtest.h>

#include "crdt/causal/actor_id.h"
#include "crdt/causal/summary.h"
#include "metrics/recorder.h"
#include "metrics/test_support.h"
#include "types/ids/document_id.h"

namespace zelto::lume_peer_store::collection::diff_latency_test {
namespace {

using std::chrono::milliseconds;

crdt::ActorId actor(std::uint64_t n) { return crdt::ActorId::from_siteid64_epoch64(n, 1); }
// A hybrid-logical-clock timestamp: milliseconds in the upper 48 bits, a logical counter below.
std::uint64_t hlc(std::uint64_t ms, std::uint16_t logical = 0) { return (ms << 16) | logical; }

TEST(DiffLatency, OldestNewEntryAgainstTheWallClock) {
  const std::uint64_t now = 1'700'000'000'000;
  // The cases hold pointers to this summary, so it has to outlive them.
  const crdt::Summary prior{{actor(1), hlc(now - 500)}, {actor(2), hlc(now - 400)}};
  struct Case {
    const char* name;
    const crdt::Summary* prior;
    crdt::Summary diff;
    std::optional<milliseconds> expected;
  };
  // In the fourth case actor 1 is equal to the prior and drops out, actor 2 has moved on and actor
  // 3 is unknown; the older of those two is 45 ms back, hence 45 and not 500.
  const Case cases[] = {
      {"absent document: oldest of the whole summary", nullptr,
       crdt::Summary{{actor(1), hlc(now - 30)}, {actor(2), hlc(now - 70, 9)}}, milliseconds(70)},
      {"fully covered: none", &prior, crdt::Summary{{actor(1), hlc(now - 600)}, {actor(2), hlc(now - 400)}},
       std::nullopt},
      {"equal timestamps never count", &prior, crdt::Summary{{actor(1), hlc(now - 500)}}, std::nullopt},
      {"only entries past the prior count", &prior,
       crdt::Summary{{actor(1), hlc(now - 500)}, {actor(2), hlc(now - 20)}, {actor(3), hlc(now - 45)}},
       milliseconds(45)},
      {"a higher logical counter is new", &prior, crdt::Summary{{actor(1), hlc(now - 500, 1)}}, milliseconds(500)},
      {"empty diff summary: none", nullptr, crdt::Summary{}, std::nullopt},
      {"sender clock ahead: zero", nullptr, crdt::Summary{{actor(4), hlc(now + 5'000)}}, milliseconds(0)},
      {"timestamp exactly now: zero", nullptr, crdt::Summary{{actor(4), hlc(now, 7)}}, milliseconds(0)},
  };
  for (const auto& c : cases) EXPECT_EQ(min_summary_latency(c.prior, c.diff, now), c.expected) << c.name;
}

// Registered for exactly its own lifetime: each block below makes a new one, so its list starts
// empty and holds no calls from the block before.
class MetricCalls {
 public:
  MetricCalls() : exporter_(std::make_shared<zelto::metrics::testing::RecordingExporter>()) {
    reg_ = *zelto::metrics::global_metrics_recorder().register_exporter(exporter_);
  }
  ~MetricCalls() { zelto::metrics::global_metrics_recorder().unregister_exporter(reg_); }
  std::vector<std::string> calls() const { return exporter_->calls(); }

 private:
  std::shared_ptr<zelto::metrics::testing::RecordingExporter> exporter_;
  zelto::metrics::ExporterRegistration reg_{};
};

TEST(DiffLatency, CaptureRecordsOutcomeAndSeconds) {
  const auto id = *types::DocumentId::try_from_value(types::Value("d"));
  {
    MetricCalls m;
    capture_diff_latency_metrics("cars", id, std::nullopt);
    // No latency counts as "failed" and leaves the histogram untouched.
    EXPECT_EQ(m.calls(), std::vector<std::string>{
                             "counter_increment zelto.store.database.diff_latency_calculation_outcome{collection=\"cars\", "
                             "outcome=\"failed\"} 1"});
  }
  {
    MetricCalls m;
    capture_diff_latency_metrics("cars", id, milliseconds(1500));
    EXPECT_EQ(m.calls(),
              (std::vector<std::string>{
                  "histogram_record zelto.store.database.diff_latency_secs{collection=\"cars\"} 1.5",
                  "counter_increment zelto.store.database.diff_latency_calculation_outcome{collection=\"cars\", "
                  "outcome=\"succeeded\"} 1"}));
  }
  {
    MetricCalls m;
    // Zero is a real latency, unlike `nullopt`, so it is still recorded and two calls are
    // expected.
    capture_diff_latency_metrics("cars", id, milliseconds(0));
    ASSERT_EQ(m.calls().size(), 2u);
    EXPECT_EQ(m.calls()[0], "histogram_record zelto.store.database.diff_latency_secs{collection=\"cars\"} 0");
  }
  auto buckets = zelto::metrics::histogram_buckets_for("zelto.store.database.diff_latency_secs");
  ASSERT_TRUE(buckets.has_value());
  // 22 bounds fit a doubling series: 0.0005 * 2^21 = 1048.576.
  ASSERT_EQ(buckets->size(), 22u);
  EXPECT_DOUBLE_EQ(buckets->front(), 0.0005);
  EXPECT_DOUBLE_EQ(buckets->back(), 1048.576);
}

}  // namespace
}  // namespace zelto::lume_peer_store::collection::diff_latency_test
