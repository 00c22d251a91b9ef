/*
 * Walks the global list of registered histogram configurations and checks, for each expected name,
 * the reservoir size, the number of bounds and their values.
 */
#include "peer/metrics/peer_metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics/histogram.h"

namespace zelto::peer::peer_metrics {
namespace {

// The five histograms register their buckets, once each, when the library loads; an exporter
// finds them by name.
TEST(PeerMetrics, HistogramBucketsAreRegisteredAtLoad) {
  struct Case {
    const char* name;
    double start;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"zelto.peer.bytes_sent", 524288, 22},
      {"zelto.peer.bytes_received", 524288, 22},
      {"zelto.peer.revocation_diff_entries_sent", 0.99, 21},
      {"zelto.peer.revocation_apply_diff_latency", 0.0025, 22},
      {"zelto.peer.revocation_existing_connection_check_latency", 0.0025, 22},
  };
  for (const auto& c : cases) {
    int registered = 0;
    for (const auto* meta : zelto::metrics::histogram_metas()) {
      if (meta->name != c.name) continue;
      ++registered;
      EXPECT_EQ(meta->config.reservoir_size, 1024u) << c.name;
      const auto bounds = meta->config.buckets.buckets();
      // A wrong size ends the test here, before the loop compares bounds that have no expected
      // counterpart.
      ASSERT_EQ(bounds.size(), c.count) << c.name;
      for (std::size_t i = 0; i < bounds.size(); ++i) {
        // Each bound doubles the one before: for the byte histograms bound 0 is 524288 and bound
        // 21 is 524288 x 2^21, or 1 TiB.
        EXPECT_DOUBLE_EQ(bounds[i], c.start * static_cast<double>(1u << i)) << c.name << " bound " << i;
      }
    }
    // Zero means the registration is missing, two that it was made twice.
    EXPECT_EQ(registered, 1) << c.name;
  }
  EXPECT_EQ(REVOCATION_APPLY_DIFF_LATENCY_HIST.info().description.view(),
            "End-to-end latency of applying a revocation Diff on a Lume Peer");
}

}  // namespace
}  // namespace zelto::peer::peer_metrics
