// What the transports report over a real loopback link: the diagnostics of both sides list one
// TCP transport with the other side connected, and the payload the physical connections carried
// is counted once on each end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "sync_docs/session/session_test_support.h"
#include "test_support/diagnostics_oracle.h"
#include "test_support/threads.h"
#include "transports/sli/sli.h"
#include "core/two_instances_test_support.h"

namespace zelto::two_peers {

// The two instances and their wiring, shared with the benchmarks.
using namespace core::two_instances;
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

  // Each side runs a listener and a client transport, in no defined order: one of them has the
  // other side connected (A's listener has B, B's client has A), the other nobody; neither has a
  // peer left to connect to.
  const std::string udp_none =
      "udp 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
      "outbound_processing_duration_secs 0 None None None\n"
      "inbound_processing_duration_secs 0 None None None\n";
  const std::regex one_connected("Tcp \\[[0-9]+\\] \\[\\]\n");
  for (bool b : {false, true}) {
    const std::string summary = test_support::summarise_transports_diagnostics(two.transports_diagnostics(b));
    const auto udp_at = summary.find("udp ");
    ASSERT_NE(udp_at, std::string::npos) << summary;
    EXPECT_EQ(summary.substr(udp_at), udp_none);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < udp_at;) {
      const auto end = summary.find('\n', at) + 1;
      lines.push_back(summary.substr(at, end - at));
      at = end;
    }
    std::sort(lines.begin(), lines.end());
    // The TCP managers, and the WebSocket client's, which lives as long as the instance.
    ASSERT_EQ(lines.size(), 3u) << summary;
    // A digit sorts before "]".
    EXPECT_TRUE(std::regex_match(lines[0], one_connected)) << (b ? "B: " : "A: ") << summary;
    EXPECT_EQ(lines[1], "Tcp [] []\n") << summary;
    EXPECT_EQ(lines[2], "Websocket [] []\n") << summary;
  }
}

}  // namespace diagnostics_test
}  // namespace zelto::two_peers
