/*
 * Checks the allow-list and the exported form of the OTLP recorder. The first test asks
 * `is_approved_metric_series` about single keys, with no recorder involved. The second registers
 * handles over a real `Meter`, updates them and compares parts of the decoded `ScopeMetrics` text,
 * so a changed name, unit, value or field order shows up there. Test and recorder share the meter,
 * which is how the test can collect what the handles recorded.
 */
#include "metrics_exporters/otlp/recorder.h"

#include <gtest/gtest.h>

#include "metrics_exporters/otlp/otlp_test_support.h"

namespace zelto::metrics_exporters::otlp::recorder_test {
namespace {

namespace facade = metrics::facade;
using testing::decode;

const facade::Metadata kMeta{"zelto_test", facade::Level::Info, "zelto_test"};
constexpr const char* kFailures = "zelto.transport.websocket.connection_failures";
constexpr const char* kAttempts = "zelto.transport.websocket.connection_attempts";

TEST(OtlpRecorder, OnlyTheFifteenSeriesPass) {
  struct Case {
    facade::Key key;
    bool approved;
  };
  // Each rejected row departs from an approved series in one respect: letter case, an extra label,
  // no label, another label key, another value, or a name one letter short. A check that matched
  // just part of the key would let one of them through.
  const std::vector<Case> cases{
      {{kFailures, {{"reason", "tls"}}}, true},
      {{kFailures, {{"reason", "TLS"}}}, false},
      {{kFailures, {{"reason", "tls"}, {"peer", "a"}}}, false},
      {{kFailures, {}}, false},
      {{kFailures, {{"outcome", "tls"}}}, false},
      {{"zelto.network.peers.established", {{"transport_type", "websocket"}}}, true},
      {{"zelto.network.peers.established", {{"transport_type", "tcp"}}}, false},
      {{"zelto.replication.update_integration.outcomes", {{"outcome", "empty_update"}}}, true},
      {{kAttempts, {{"outcome", "timed_out"}}}, true},
      {{"zelto.transport.websocket.connection_attempt", {{"outcome", "failed"}}}, false},
  };
  std::size_t approved = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(is_approved_metric_series(c.key), c.approved) << c.key.name << " " << c.key.labels.size();
    approved += c.approved;
  }
  // Sums the table's own flags, not the function's results, so it pins the table: `tls`,
  // `websocket`, `empty_update` and `timed_out` make 4.
  EXPECT_EQ(approved, 4u);
  // All fifteen, by counting every label value that passes.
  std::size_t n = 0;
  // Eight reasons, three attempt outcomes, three integration outcomes and one transport type: 8 +
  // 3 + 3 + 1 = 15.
  for (const char* v : {"io", "tls", "http", "other", "no_jwt", "config", "protocol", "handshake"})
    n += is_approved_metric_series({kFailures, {{"reason", v}}});
  for (const char* v : {"established", "failed", "timed_out"}) n += is_approved_metric_series({kAttempts, {{"outcome", v}}});
  for (const char* v : {"success", "empty_update", "error"})
    n += is_approved_metric_series({"zelto.replication.update_integration.outcomes", {{"outcome", v}}});
  n += is_approved_metric_series({"zelto.network.peers.established", {{"transport_type", "websocket"}}});
  EXPECT_EQ(n, 15u);
}

// What a collector receives for each kind of handle, read by the protocol's
// decoder.
TEST(OtlpRecorder, MeasurementsAsTheCollectorReadsThem) {
  auto meter = std::make_shared<Meter>("zelto-metrics-exporter-trelix");
  OtlpRecorder recorder(meter);
  recorder.describe_counter(kFailures, facade::Unit::Count, "First");
  // The later description replaces the earlier one; the expected text below has no "First".
  recorder.describe_counter(kFailures, facade::Unit::Count, "Connection failures");
  recorder.describe_counter("zelto.other", facade::Unit::Bytes, "Not approved");
  // Neither a description nor a label that is valid on another series gets this name through. A
  // discarding handle shows as a null `inner()`.
  EXPECT_EQ(recorder.register_counter({"zelto.other", {{"reason", "tls"}}}, kMeta).inner(), nullptr);

  auto tls = recorder.register_counter({kFailures, {{"reason", "tls"}}}, kMeta);
  // Registering an equal key again must return the same handle, as the running total for
  // `absolute` lives in it.
  EXPECT_EQ(tls.inner(), recorder.register_counter({kFailures, {{"reason", "tls"}}}, kMeta).inner());
  // The exported value rises by 10, then 0, then 2, giving 12. Had the drop to 7 moved the
  // baseline, the last call would add 5 and the result would be 15.
  tls.absolute(10);
  tls.absolute(7);
  tls.absolute(12);
  // Adding zero still yields a data point: `io` is expected below with `as_int: 0`.
  recorder.register_counter({kFailures, {{"reason", "io"}}}, kMeta).increment(0);

  recorder.describe_gauge("zelto.network.peers.established", facade::Unit::Seconds, "");
  auto peers = recorder.register_gauge({"zelto.network.peers.established", {{"transport_type", "websocket"}}}, kMeta);
  peers.increment(2.5);
  peers.decrement(1.0);

  recorder.describe_histogram(kAttempts, facade::Unit::Milliseconds, "Attempts");
  recorder.register_histogram({kAttempts, {{"outcome", "failed"}}}, kMeta).record(7);

  const std::string text = decode(meter->collect_scope(1, 2), "ScopeMetrics");
  // Each label set comes out as a metric entry of its own, `tls` before `io` as registered, not
  // alphabetically. No unit line stands between description and sum, because a plain count has
  // none.
  const std::string want_counter = R"(metrics {
  name: "zelto.transport.websocket.connection_failures"
  description: "Connection failures"
  sum {
    data_points {
      as_int: 12
      attributes {
        key: "reason"
        value {
          string_value: "tls"
        }
      }
    }
    aggregation_temporality: AGGREGATION_TEMPORALITY_CUMULATIVE
    is_monotonic: true
  }
}
metrics {
  name: "zelto.transport.websocket.connection_failures"
  description: "Connection failures"
  sum {
    data_points {
      as_int: 0
      attributes {
        key: "reason"
        value {
          string_value: "io"
        }
      }
    }
)";
  EXPECT_NE(text.find(want_counter), std::string::npos) << text;
  // No description when it is empty; "s" for seconds; the last value.
  EXPECT_NE(text.find(R"(  name: "zelto.network.peers.established"
  unit: "s"
  gauge {
    data_points {
      as_double: 1.5
      attributes {
        key: "transport_type"
        value {
          string_value: "websocket"
        }
      }
)"),
            std::string::npos)
      << text;
  // No metadata for this histogram: the default boundaries, 7 in (5, 10].
  EXPECT_NE(text.find("  unit: \"ms\"\n  histogram {"), std::string::npos) << text;
  // The two zeros are the buckets up to 0 and (0, 5]; the 7 lands in the third.
  EXPECT_NE(text.find("      count: 1\n      sum: 7\n      bucket_counts: 0\n      bucket_counts: 0\n      "
                      "bucket_counts: 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("      explicit_bounds: 10000\n"), std::string::npos) << text;
  // Nothing in this test registers this gauge; the recorder's constructor did.
  EXPECT_NE(text.find(R"(  name: "zelto.sdk.telemetry.report"
  description: "Presence marker emitted with every scheduled SDK telemetry report"
  unit: "{process}"
  gauge {
    data_points {
      as_int: 1
)"),
            std::string::npos)
      << text;

  // A handle stays usable after a collection, and `set` replaces the 1.5 rather than adding to it.
  peers.set(-3.0);
  EXPECT_NE(decode(meter->collect_scope(1, 3), "ScopeMetrics").find("as_double: -3\n"), std::string::npos);
}

}  // namespace
}  // namespace zelto::metrics_exporters::otlp::recorder_test
