// What the transports report over a real loopback link: the diagnostics of both sides list one
// TCP transport with the other side connected, and the payload the physical connections carried
// is counted once on each end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>

#include "sync_docs/session/session_test_support.h"
#include "test_support/diagnostics_oracle.h"
#include "test_support/threads.h"
#include "transports/sli/sli.h"
#include "two_peers/instances.h"

namespace zelto::two_peers {
namespace diagnostics_test {

using namespace std::chrono_literals;
using sync_docs::machine::testing::ScopedCounters;

TEST(TransportsOverLoopback, DiagnosticsListThePeerAndPayloadIsCountedOnBothEnds) {
  ScopedCounters counters;
  // The states are the process's: only the difference this test makes is its own.
  const auto tcp = transports::sli::AwdlSliState::for_kind(transports::LegacyTransport::Tcp);
  const std::uint64_t sent_before = tcp->payloads_sent.total();
  const std::uint64_t received_before = tcp->payloads_received.total();

  Instances two;
  auto written = two.execute(false, "INSERT INTO " + std::string(kCollection) + " DOCUMENTS ({'_id': 'x', 'v': 1})");
  ASSERT_TRUE(written.has_value()) << written.error();
  ASSERT_TRUE(two.wait_until([&] { return two.documents(true).size() == 1; }, 30s));

  // Every chunk one side sent, the other received; the counters saw what the states saw.
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  const bool settled = test_support::eventually(
      [&] {
        sent = tcp->payloads_sent.total() - sent_before;
        received = tcp->payloads_received.total() - received_before;
        return sent > 0 && sent == received &&
               counters->keyed("zelto.multiplexer.phy.bytes_sent{transport_type=\"tcp\"}") == sent &&
               counters->keyed("zelto.multiplexer.phy.bytes_received{transport_type=\"tcp\"}") == received;
      },
      10s);
  EXPECT_TRUE(settled) << "sent " << sent << ", received " << received;
  EXPECT_GT(tcp->payloads_sent.latest(), 0u);

  // A's listener has B connected and B's client has A; neither has a peer left to connect to.
  const std::regex one_connected(
      "Tcp \\[[0-9]+\\] \\[\\]\n"
      "udp 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
      "outbound_processing_duration_secs 0 None None None\n"
      "inbound_processing_duration_secs 0 None None None\n");
  for (bool b : {false, true}) {
    const std::string summary = test_support::summarise_transports_diagnostics(two.transports_diagnostics(b));
    EXPECT_TRUE(std::regex_match(summary, one_connected)) << (b ? "B: " : "A: ") << summary;
  }
}

}  // namespace diagnostics_test
}  // namespace zelto::two_peers
