/*
 * Checks the session accounting behind the discovery gauges, the metrics listed at start-up and
 * the bucket layout of the address histogram. The accounting tests run against the process-wide
 * metrics recorder: the fixture attaches a recording exporter, the code under test moves the
 * gauges, and the assertions rebuild each gauge from the recorded calls. Gauge changes are
 * recorded as increments and decrements, so a test sees the sum of what happened since its own
 * exporter was attached.
 */
#include "discovery_multicast/metrics.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "metrics/recorder.h"
#include "metrics/test_support.h"

namespace zelto::discovery_multicast::multicast_metrics {
namespace {

// The recorder is global, so each test registers its own exporter and removes it on destruction.
// Without the removal, calls made by later tests would still reach an exporter of a finished test.
class SessionAccountingTest : public ::testing::Test {
 protected:
  SessionAccountingTest() : exporter(std::make_shared<zelto::metrics::testing::RecordingExporter>()) {
    registration_ = *zelto::metrics::global_metrics_recorder().register_exporter(exporter);
  }
  ~SessionAccountingTest() override { zelto::metrics::global_metrics_recorder().unregister_exporter(registration_); }

  // The gauge's value as the exporter saw it move.
  double gauge(std::string_view name) const {
    // Replays the call log from zero: after "gauge_increment <name> 4" and "gauge_decrement <name>
    // 4" the result is 0 again. A name that was never recorded also yields 0.
    double v = 0;
    for (const auto& c : exporter->calls()) {
      // The trailing space ends the name, so a gauge whose name merely begins with this one is not
      // counted, and the rest of the string is the number alone.
      const std::string inc = "gauge_increment " + std::string(name) + " ";
      const std::string dec = "gauge_decrement " + std::string(name) + " ";
      if (c.starts_with(inc)) v += std::stod(c.substr(inc.size()));
      if (c.starts_with(dec)) v -= std::stod(c.substr(dec.size()));
    }
    return v;
  }

  std::shared_ptr<zelto::metrics::testing::RecordingExporter> exporter;

 private:
  zelto::metrics::ExporterRegistration registration_;
};

// These must match the recorded names exactly; with a misspelt name gauge() would return 0 and the
// checks for zero would pass without testing anything.
constexpr std::string_view kInterfaces = "zelto.discovery.multicast.active_interfaces";
constexpr std::string_view kTransmitting = "zelto.discovery.multicast.transmitting_interfaces";
constexpr std::string_view kPeers = "zelto.discovery.multicast.active_peers";

TEST_F(SessionAccountingTest, InitializeListsEverySocketOperationAndTheGaugesAtZero) {
  initialize_registry();
  const auto calls = exporter->calls();
  // An increment by 0 is expected for each operation, so the series exists before the first error
  // occurs.
  for (const char* op : {"create", "configure", "bind", "join", "leave", "receive", "send"}) {
    const std::string key = "zelto.discovery.multicast.socket_errors{op=\"" + std::string(op) + "\"}";
    EXPECT_NE(std::find(calls.begin(), calls.end(), "counter_increment " + key + " 0"), calls.end()) << op;
  }
  for (std::string_view g : {kPeers, kInterfaces, kTransmitting}) {
    EXPECT_NE(std::find(calls.begin(), calls.end(), "gauge_increment " + std::string(g) + " 0"), calls.end()) << g;
  }
}

TEST_F(SessionAccountingTest, ANewSessionReplacesTheSharesOfTheOldAndOldTasksChangeNothing) {
  auto state = std::make_shared<SessionState>();
  // Held in an optional so that the old owner can be destroyed in the middle of the test, after
  // its successor has begun.
  std::optional<SessionMetricsOwner> first(SessionMetricsOwner::begin(state));
  auto old_record = first->record();
  old_record->set_interfaces(3, 2);
  old_record->set_peers(4);
  EXPECT_EQ(gauge(kInterfaces), 3);
  EXPECT_EQ(gauge(kPeers), 4);

  auto second = SessionMetricsOwner::begin(state);
  // Beginning a second session on the same state has already withdrawn the 3 interfaces of the
  // first, before the second reports anything.
  EXPECT_EQ(gauge(kInterfaces), 0);
  second.record()->set_interfaces(1, 1);
  EXPECT_EQ(gauge(kInterfaces), 1);
  EXPECT_EQ(gauge(kTransmitting), 1);
  // The stopped session's late updates and its owner's end touch nothing.
  old_record->set_interfaces(5, 5);
  old_record->set_peers(0);
  first.reset();
  EXPECT_EQ(gauge(kInterfaces), 1);
  EXPECT_EQ(gauge(kTransmitting), 1);
  EXPECT_EQ(gauge(kPeers), 0);
  second.record()->set_peers(2);
  EXPECT_EQ(gauge(kPeers), 2);
}

TEST_F(SessionAccountingTest, EndingTheCurrentSessionWithdrawsItsShares) {
  auto state = std::make_shared<SessionState>();
  {
    // The state outlives this inner scope, so the zeros checked below come from the end of the
    // owner and not from the end of the state.
    auto owner = SessionMetricsOwner::begin(state);
    owner.record()->set_interfaces(2, 1);
    owner.record()->set_peers(7);
  }
  EXPECT_EQ(gauge(kInterfaces), 0);
  EXPECT_EQ(gauge(kTransmitting), 0);
  EXPECT_EQ(gauge(kPeers), 0);
}

TEST(AddressesHistogram, ThreeAddressesFallIntoTheBucketBoundedBy396) {
  const auto bounds = kAddressesConfig.buckets.buckets();
  ASSERT_EQ(bounds.size(), 18u);
  EXPECT_DOUBLE_EQ(bounds[0], 0.99);
  // The bounds double from 0.99, so the last of the 18 is 0.99 × 2^17.
  EXPECT_DOUBLE_EQ(bounds[17], 0.99 * 131072);
  // Finds the first upper bound that holds 3: 0.99 and 1.98 are too small, 3.96 is the next.
  auto bucket = std::find_if(bounds.begin(), bounds.end(), [](double b) { return 3.0 <= b; });
  EXPECT_DOUBLE_EQ(*bucket, 3.96);
}

}  // namespace
}  // namespace zelto::discovery_multicast::multicast_metrics
