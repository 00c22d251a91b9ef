/*
 * Checks the latency record, the event counters and the metrics that mirror them. The latency
 * tests feed samples to a LatencyState and compare its snapshot, or ask bucket_of directly. The
 * tests of the transport state drive it and read its own values back; where a MetricsCapture is
 * present, they also compare the text lines that the metrics calls leave in it. The capture is
 * created before the events it has to see.
 */
#include "transport_udp/sli/sli.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "metrics/histogram.h"
#include "metrics/test_support.h"
#include "transport_udp/sli/metrics.h"

namespace zelto::transport_udp {
namespace {

using namespace std::chrono_literals;

LatencySnapshot snapshot_of(const std::vector<std::chrono::nanoseconds>& samples) {
  LatencyState s;
  for (auto d : samples) s.record(d);
  return s.snapshot();
}

// The expected fields are the count, two ranked values and the maximum, in seconds. The second
// ranked value is the 99th percentile, whose rank is rounded up: 99 percent of 4 samples is 3.96,
// hence rank 4. Without samples the three values are absent, not zero.
TEST(UdpLatency, SnapshotsTakeTheBucketBoundCappedByTheMaximum) {
  struct Case {
    const char* name;
    std::vector<std::chrono::nanoseconds> samples;
    LatencySnapshot expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {0, std::nullopt, std::nullopt, std::nullopt}},
      // The 5 ms bound is above the only sample: the maximum wins.
      {"one sample", {3ms}, {1, 0.003, 0.003, 0.003}},
      // Rank 2 of 4 lies in the 1 ms bucket, rank 4 in the 25 ms one, capped at 20 ms.
      {"three small, one large", {1ms, 1ms, 1ms, 20ms}, {4, 0.001, 0.02, 0.02}},
      // Above a second only the maximum describes the sample.
      {"beyond the last bound", {5s}, {1, 5.0, 5.0, 5.0}},
      // 99 of 100 at 10 us: the 99th percentile is still the first bucket's bound.
      {"rank rounding",
       [] {
         // Ninety-nine percent of 100 samples is rank 99, the last of the 10 us ones. The 900 ms
         // sample at rank 100 therefore shows only in the maximum.
         std::vector<std::chrono::nanoseconds> v(99, 10us);
         v.push_back(900ms);
         return v;
       }(),
       {100, 0.00001, 0.00001, 0.9}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(snapshot_of(c.samples), c.expected) << c.name;
  }
}

TEST(UdpLatency, BucketEdgesAreInclusiveUpperBounds) {
  struct Case {
    std::uint64_t nanos;
    std::size_t bucket;
  };
  // Bucket 0 ends at 10,000 ns, so 10,000 stays in it and 10,001 goes to bucket 1. The last
  // bounded bucket, 13, ends at exactly one second; bucket 14 takes everything longer.
  for (const auto& c : std::vector<Case>{{0, 0},
                                         {10'000, 0},
                                         {10'001, 1},
                                         {25'000, 1},
                                         {999'999'999, 13},
                                         {1'000'000'000, 13},
                                         {1'000'000'001, 14},
                                         {UINT64_MAX, 14}}) {
    EXPECT_EQ(LatencyState::bucket_of(c.nanos), c.bucket) << c.nanos;
  }
  // A negative duration (a clock that stepped back) counts as zero.
  LatencyState s;
  // Converted to unsigned without a clamp, -5 would turn into a value near 2^64, land in bucket 14
  // and stay the maximum.
  s.record(-5ns);
  EXPECT_EQ(s.buckets()[0], 1u);
  EXPECT_EQ(s.max_nanos(), 0u);
}

TEST(UdpSli, EveryEventIsCountedInTheStateAndInItsMetric) {
  metrics::testing::MetricsCapture capture;
  UdpTransportSliState state;
  for (std::size_t i = 0; i < kUdpCounterCount; ++i) {
    const auto c = static_cast<UdpCounter>(i);
    // Counter i is counted i + 1 times, so that no two counters can be confused.
    for (std::size_t n = 0; n <= i; ++n) state.count(c);
    const std::string name = "zelto.transport.udp." + std::string(udp_counter_name(c));
    EXPECT_EQ(state.value(c), i + 1) << name;
    // The trailing 1 is the amount: the metric receives one increment per event, not the running
    // total, so counter 2 leaves three such lines.
    EXPECT_EQ(capture.matching("counter_increment " + name + " 1").size(), i + 1) << name;
  }
  const auto s = state.snapshot();
  // The fields stand in the order of the enumerators. Since counter i holds i + 1, a field filled
  // from the wrong counter shows the wrong number. A new counter needs its field added here to be
  // compared.
  const std::vector<std::uint64_t> in_order = {s.datagrams_enqueued,
                                               s.datagrams_delivered,
                                               s.socket_send_errors,
                                               s.socket_receive_errors,
                                               s.recv_dropped_no_sender,
                                               s.recv_dropped_no_sink,
                                               s.sink_delivery_failures,
                                               s.overlay_outgoing_failures,
                                               s.overlay_incoming_rejections,
                                               s.interface_discovery_failures,
                                               s.candidate_notifications_succeeded,
                                               s.candidate_notifications_filtered,
                                               s.candidate_notification_failures,
                                               s.byod_notification_retries,
                                               s.outbound_dropped_queue_full};
  for (std::size_t i = 0; i < in_order.size(); ++i) EXPECT_EQ(in_order[i], i + 1) << i;

  // The loop above left the filtered counter at 12 and the failure counter at 13; one more event
  // each makes 13 and 14.
  UdpTransportMetrics::record_candidate_notification_failure(state);
  UdpTransportMetrics::record_candidate_notification_filtered(state);
  EXPECT_EQ(state.value(UdpCounter::CandidateNotificationFailures), 14u);
  EXPECT_EQ(state.value(UdpCounter::CandidateNotificationsFiltered), 13u);
}

TEST(UdpSli, LatenciesGoToTheRecordAndTheHistogramInSeconds) {
  metrics::testing::MetricsCapture capture;
  UdpTransportSliState state;
  state.record_outbound(3ms);
  state.record_inbound(250us);
  EXPECT_EQ(state.snapshot().outbound_processing_duration_secs, (LatencySnapshot{1, 0.003, 0.003, 0.003}));
  EXPECT_EQ(state.snapshot().inbound_processing_duration_secs.count, 1u);
  EXPECT_EQ(capture
                .matching("histogram_record "
                          "zelto.transport.udp.outbound_processing_duration_secs 0.003")
                .size(),
            1u);
  EXPECT_EQ(capture
                .matching("histogram_record "
                          "zelto.transport.udp.inbound_processing_duration_secs 0.00025")
                .size(),
            1u);
  // Both histograms are declared with their exponential bounds for bucketing exporters.
  const auto bounds = metrics::histogram_buckets_for("zelto.transport.udp.inbound_processing_duration_secs");
  ASSERT_TRUE(bounds.has_value());
  ASSERT_EQ(bounds->size(), 22u);
  EXPECT_DOUBLE_EQ(bounds->front(), 0.0005);
  // Twenty-two bounds that double from 0.0005 end at 0.0005 * 2^21 = 1048.576 seconds.
  EXPECT_DOUBLE_EQ(bounds->back(), 1048.576);
  EXPECT_TRUE(metrics::histogram_buckets_for("zelto.transport.udp.outbound_processing_duration_secs").has_value());
  EXPECT_EQ(udp_metrics::registered_histogram_count(), 2u);
}

TEST(UdpSli, PublishedHandlersComeFromTheLockedRecord) {
  UdpTransportSliState state;
  {
    // The block releases the mutex before the snapshot below, so snapshot() does not run while
    // this thread holds the lock.
    std::lock_guard lock(state.published_mutex());
    state.published_locked() = {3, 5};
  }
  EXPECT_EQ(state.snapshot().published_interface_handlers, 5u);
}

TEST(UdpSli, OneStatePerRegistry) {
  service_registry::ServiceRegistry a;
  service_registry::ServiceRegistry b;
  auto first = instance_sli_state(a);
  first->count(UdpCounter::DatagramsDelivered);
  // A second call for the same registry must hand back the same state, so that separate users of
  // one registry add to the same counts.
  EXPECT_EQ(instance_sli_state(a), first);
  EXPECT_NE(instance_sli_state(b), first);
  EXPECT_EQ(instance_sli_state(b)->value(UdpCounter::DatagramsDelivered), 0u);
}

TEST(UdpMetrics, InitializeShowsEveryCounterAtZeroAndTheGaugeMovesByDifferences) {
  metrics::testing::MetricsCapture capture;
  // An increment by 0 makes each counter known without changing its value, so it can be seen
  // before its first event.
  UdpTransportMetrics::initialize_registry();
  auto zeros = capture.matching("counter_increment zelto.transport.udp.");
  ASSERT_EQ(zeros.size(), kUdpCounterCount);
  for (std::size_t i = 0; i < kUdpCounterCount; ++i) {
    EXPECT_EQ(zeros[i], "counter_increment zelto.transport.udp." +
                            std::string(udp_counter_name(static_cast<UdpCounter>(i))) + " 0");
  }
  EXPECT_EQ(capture
                .matching("gauge_increment "
                          "zelto.transport.udp.published_interface_handlers 0")
                .size(),
            1u);
  // Initialization records no sample, because a zero in a histogram would count as a real latency.
  EXPECT_TRUE(capture.matching("histogram").empty());

  // The arguments are the old and the new count, and only the difference reaches the gauge: 3 to 1
  // is a decrement of 2, 2 to 2 emits nothing, 0 to 4 is an increment of 4.
  adjust_process_wide_published_interface_handlers(3, 1);
  adjust_process_wide_published_interface_handlers(2, 2);
  adjust_process_wide_published_interface_handlers(0, 4);
  auto gauge = capture.matching("gauge_");
  EXPECT_EQ(gauge, (std::vector<std::string>{"gauge_increment zelto.transport.udp.published_interface_handlers 0",
                                             "gauge_decrement zelto.transport.udp.published_interface_handlers 2",
                                             "gauge_increment zelto.transport.udp.published_interface_handlers "
                                             "4"}));
}

}  // namespace
}  // namespace zelto::transport_udp
