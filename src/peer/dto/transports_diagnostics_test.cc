/*
 * Checks the JSON form of the transports snapshot from two sides: sample records are serialised,
 * summarised by a helper and compared with expected text, and a thousand doubles are formatted and
 * handed to Python to compare with its own repr. One exact string also pins the member order and
 * the compact layout.
 */
#include "peer/dto/transports_diagnostics.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_support/diagnostics_oracle.h"
#include "test_support/run.h"

namespace zelto::peer::dto {
namespace {

// Fifteen counters in declaration order, then a count and three latencies for each direction; None
// is what a null reads as.
const std::string kZeroUdp =
    "udp 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
    "outbound_processing_duration_secs 0 None None None\n"
    "inbound_processing_duration_secs 0 None None None\n";

// Records and what Python's json module reads from their JSON.
TEST(TransportsDiagnostics, JsonAsAHostReadsIt) {
  struct Case {
    const char* name;
    TransportsDiagnostics record;
    std::string want;
  };
  TransportsDiagnostics two;
  // The expected line for this record lists the connected and the disconnected ids; the repeated 1
  // must survive, since the writer removes no duplicates.
  two.transports.push_back({"Tcp", {}, {45, 2345}, {}, {1, 1, 3456}});
  two.transports.push_back({"UnitTest", {}, {}, {}, {}});
  TransportsDiagnostics counted;
  counted.udp.datagrams_enqueued = 1;
  counted.udp.datagrams_delivered = 2;
  counted.udp.socket_send_errors = 3;
  // The largest 64-bit value has no exact double, so it shows that counters are written as
  // integers.
  counted.udp.byod_notification_retries = std::numeric_limits<std::uint64_t>::max();
  counted.udp.outbound_processing_duration_secs = {3, 0.001, 0.0015, 0.0015};
  // One value for each layout: scientific below exponent -4, fixed with a trailing .0, and
  // scientific again from exponent 16.
  counted.udp.inbound_processing_duration_secs = {1, 1e-7, 100000.0, 1e16};
  TransportsDiagnostics odd;
  odd.udp.outbound_processing_duration_secs = {2, std::nan(""), std::numeric_limits<double>::infinity(), 2.5};
  const std::vector<Case> cases = {
      {"no transport and no UDP", {}, kZeroUdp},
      {"two transports", two, "Tcp [45, 2345] [1, 1, 3456]\nUnitTest [] []\n" + kZeroUdp},
      {"counters and latencies", counted,
       "udp 1 2 3 0 0 0 0 0 0 0 0 0 0 0 18446744073709551615\n"
       "outbound_processing_duration_secs 3 0.001 0.0015 0.0015\n"
       "inbound_processing_duration_secs 1 1e-07 100000.0 1e+16\n"},
      {"values that are not numbers", odd,
       "udp 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
       "outbound_processing_duration_secs 2 None None 2.5\n"
       "inbound_processing_duration_secs 0 None None None\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test_support::summarise_transports_diagnostics(c.record.to_json()), c.want) << c.name;
  }
  // A parsed comparison need not notice reordered members or added spaces, so the default record
  // is compared as raw text.
  EXPECT_EQ(TransportsDiagnostics{}.to_json(),
            R"({"transports":[],"udp":{"datagrams_enqueued":0,"datagrams_delivered":0,)"
            R"("outbound_processing_duration_secs":{"count":0,"p50_secs":null,"p99_secs":null,"max_secs":null},)"
            R"("inbound_processing_duration_secs":{"count":0,"p50_secs":null,"p99_secs":null,"max_secs":null},)"
            R"("socket_send_errors":0,"socket_receive_errors":0,"recv_dropped_no_sender":0,"recv_dropped_no_sink":0,)"
            R"("sink_delivery_failures":0,"overlay_outgoing_failures":0,"overlay_incoming_rejections":0,)"
            R"("published_interface_handlers":0,"interface_discovery_failures":0,)"
            R"("candidate_notifications_succeeded":0,"candidate_notifications_filtered":0,)"
            R"("candidate_notification_failures":0,"byod_notification_retries":0}})");
}

// Every finite double is written as the shortest text that reads back as itself, as repr writes it.
TEST(TransportsDiagnostics, NumbersAreTheShortestReprForms) {
  // The fixed seed repeats the same sequence on each run, so a failing value can be found again.
  std::mt19937_64 rng(20261229);
  // 1e-5 and 1e-4 lie on either side of the lower switch between layouts. The literal
  // 9.999999999999999e15 rounds to the double 1e16, so it is written as 1e+16.
  std::vector<double> values = {0.0, -0.0, 1.0, 0.1, 1e-5, 1e-4, 123456789012345680.0, 1e15, 9.999999999999999e15,
                                5e-324, std::numeric_limits<double>::max(), std::numeric_limits<double>::min(), -2.5};
  std::uniform_real_distribution<double> secs(0.0, 10.0);
  for (int i = 0; i < 300; ++i) values.push_back(secs(rng));
  while (values.size() < 1000) {
    // Random bit patterns reach subnormals, both signs and extreme exponents, which the 0 to 10
    // range above hardly touches. Those that are not finite are skipped, as they format as null,
    // which Python's float rejects.
    const double v = std::bit_cast<double>(rng());
    if (std::isfinite(v)) values.push_back(v);
  }
  std::string tokens;
  for (double v : values) tokens += json_number(v) + "\n";
  // All values go to one Python process as a single quoted argument. On a mismatch it prints the
  // number of bad tokens and the first five.
  const std::string out = test_support::run_python(
      "import sys\n"
      "bad = [t for t in sys.argv[1].split() if repr(float(t)) != t]\n"
      "print(len(bad), bad[:5])\n",
      test_support::shell_quote(tokens));
  EXPECT_EQ(out, "0 []\n");
  EXPECT_EQ(json_number(std::nullopt), "null");
  EXPECT_EQ(json_number(-std::numeric_limits<double>::infinity()), "null");
}

}  // namespace
}  // namespace zelto::peer::dto
