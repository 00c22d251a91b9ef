/*
 * Checks the link metrics through a real metrics registry that each fixture installs as an
 * exporter. Most tests file made-up statistics for a remote and then compare its eight gauges in
 * one vector. The gauges and the bucket registry are shared by the whole process, so the tests use
 * distinct addresses and compare unlabelled sums with a value read beforehand. The last test needs
 * no fixture, as it checks a plain conversion.
 */
#include "link2/metrics/link_metrics.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/keys/peer_key.h"
#include "metrics/recorder.h"
#include "metrics/registry.h"

namespace zelto::link2::metrics {
namespace {

using namespace std::chrono_literals;
using zelto::metrics::Label;

// The figures as the metrics registry holds them, with the registry installed as an exporter.
// The per-remote registry is process-wide, so each test uses remotes of its own.
class LinkMetrics : public ::testing::Test {
 protected:
  LinkMetrics() : registry_(zelto::metrics::MetricsRegistry::create()) {
    // The handle is kept because the destructor needs it to take this registry out of the global
    // recorder again, before the next test installs its own.
    registration_ = *zelto::metrics::global_metrics_recorder().register_exporter(registry_);
  }
  ~LinkMetrics() override { zelto::metrics::global_metrics_recorder().unregister_exporter(registration_); }

  // Reads the child for the given remote, or the unlabelled metric when there is none. A missing
  // sample reads as 0, so a gauge never touched and one set to zero look the same here.
  double gauge(const MetricsGauge& g, std::optional<std::string> remote = std::nullopt) const {
    const MetricsGauge child = remote ? g.with_labels({Label("remote", *remote)}) : g;
    auto sample = registry_->gauge(child.info().key);
    return sample ? sample->value : 0.0;
  }
  std::uint64_t counter(const MetricsCounter& c) const {
    auto sample = registry_->counter(c.info().key);
    return sample ? sample->value : 0;
  }
  // rtt, mtu, then the six UDP totals of one remote.
  std::vector<double> figures(const std::string& remote) const {
    std::vector<double> out{gauge(PATH_RTT, remote), gauge(PATH_MTU, remote)};
    // The expected vectors in the tests rely on this order: transmit before receive, and
    // datagrams, bytes, I/Os within each.
    for (const auto* g : {&UDP_TX_DATAGRAMS, &UDP_TX_BYTES, &UDP_TX_IOS, &UDP_RX_DATAGRAMS, &UDP_RX_BYTES, &UDP_RX_IOS})
      out.push_back(gauge(*g, remote));
    return out;
  }

  std::shared_ptr<zelto::metrics::MetricsRegistry> registry_;
  zelto::metrics::ExporterRegistration registration_;
};

PathStats stats(std::chrono::nanoseconds rtt, std::uint64_t mtu, UdpTotals tx, UdpTotals rx) {
  return PathStats{rtt, mtu, tx, rx};
}
boost::asio::ip::address addr(const char* text) { return boost::asio::ip::make_address(text); }

TEST_F(LinkMetrics, StreamCountersCarryBothKeysAndThisSidesRole) {
  const auto client = auth::keys::LocalPeerKey::random().public_key();
  const auto server = auth::keys::LocalPeerKey::random().public_key();
  // One stream, seen from both ends of the link.
  const StreamMetrics at_client(client, server, "__babel_l2", quic::Side::Client);
  // Local and remote are swapped along with the side, so both ends must yield the same client and
  // server labels and differ only in the role.
  const StreamMetrics at_server(server, client, "__babel_l2", quic::Side::Server);
  const std::string both = "client=\"" + client.to_string() + "\", server=\"" + server.to_string() + "\", ";
  EXPECT_EQ(at_client.messages_sent.info().key.to_string(),
            "zelto.stream.messages_sent{" + both + "role=\"Client\", topic=\"__babel_l2\"}");
  EXPECT_EQ(at_server.bytes_received.info().key.to_string(),
            "zelto.stream.bytes_received{" + both + "role=\"Server\", topic=\"__babel_l2\"}");

  // The unlabelled counter is shared by all streams, so the check further down is relative to this
  // value.
  const auto before = counter(STREAM_RAW_BYTES_SENT);
  struct Case {
    const MetricsCounter& counter;
    std::string_view name;
    zelto::metrics::MetricUnit unit;
  };
  const Case cases[] = {
      {at_client.messages_sent, "zelto.stream.messages_sent", zelto::metrics::MetricUnit::Count},
      {at_client.messages_received, "zelto.stream.messages_received", zelto::metrics::MetricUnit::Count},
      {at_client.bytes_sent, "zelto.stream.bytes_sent", zelto::metrics::MetricUnit::Bytes},
      {at_client.bytes_received, "zelto.stream.bytes_received", zelto::metrics::MetricUnit::Bytes},
      {at_client.raw_bytes_sent, "zelto.stream.raw_bytes_sent", zelto::metrics::MetricUnit::Bytes},
      {at_client.raw_bytes_received, "zelto.stream.raw_bytes_received", zelto::metrics::MetricUnit::Bytes},
  };
  std::uint64_t n = 1;
  for (const auto& c : cases) {
    EXPECT_EQ(c.counter.info().key.name().view(), c.name);
    EXPECT_EQ(c.counter.info().unit, c.unit) << c.name;
    EXPECT_EQ(c.counter.info().module_path.view(), "zelto_link2::metrics") << c.name;
    // Each counter gets a different amount, 1 to 6, so two counters mixed up in the constructor
    // would show. The raw bytes sent come fifth and get 5, which the sum below counts on.
    c.counter.increment(n);
    EXPECT_EQ(counter(c.counter), n) << c.name;
    ++n;
  }
  // The unlabelled metric is the sum of its children.
  at_server.raw_bytes_sent.increment(100);
  EXPECT_EQ(counter(STREAM_RAW_BYTES_SENT), before + 5 + 100);
  EXPECT_EQ(connections_gauge(client).info().key.to_string(),
            "zelto.network.connections{pubkey=\"" + client.to_string() + "\"}");
}

// Follows two live connections in one bucket: the path figures come from whichever collected last,
// the totals from both.
TEST_F(LinkMetrics, TwoConnectionsToOneRemoteShowTheLatestPathAndTheSumOfTheirTotals) {
  const auto remote = addr("127.0.10.1");
  ConnectionMetrics first;
  ConnectionMetrics second;
  EXPECT_GT(second.id(), first.id());
  EXPECT_FALSE(first.remote());
  first.collect(remote, stats(20ms, 1200, {10, 1000, 9}, {8, 800, 7}));
  EXPECT_EQ(figures("127.0.10.1"), (std::vector<double>{0.020, 1200, 10, 1000, 9, 8, 800, 7}));
  second.collect(remote, stats(5ms, 1452, {1, 100, 1}, {2, 200, 2}));
  // The sums are 10 + 1 = 11 datagrams, 1000 + 100 = 1100 bytes and 9 + 1 = 10 I/Os sent.
  EXPECT_EQ(figures("127.0.10.1"), (std::vector<double>{0.005, 1452, 11, 1100, 10, 10, 1000, 9}));
  // The one collected last decides the path figures; totals are replaced, not added up again.
  first.collect(remote, stats(30ms, 1300, {12, 1200, 11}, {8, 800, 7}));
  // The first connection's 10 datagrams became 12, so the total is 12 + 1 = 13; adding snapshots
  // up would have given 23.
  EXPECT_EQ(figures("127.0.10.1"), (std::vector<double>{0.030, 1300, 13, 1300, 12, 10, 1000, 9}));
  EXPECT_EQ(first.remote(), remote);
}

TEST_F(LinkMetrics, WhenTheLastConnectionEndsThePathDropsToZeroAndTheTotalsStay) {
  const auto remote = addr("127.0.10.2");
  // The unlabelled gauge sums over remotes, and other tests' remotes may be part of it, so only
  // the change is checked.
  const double mtu_sum_before = gauge(PATH_MTU);
  {
    ConnectionMetrics first;
    first.collect(remote, stats(1500us, 1200, {3, 300, 3}, {4, 400, 4}));
    EXPECT_EQ(gauge(PATH_MTU), mtu_sum_before + 1200);
    {
      ConnectionMetrics second;
      second.collect(remote, stats(2ms, 1400, {1, 10, 1}, {1, 10, 1}));
    }
    // One connection left: its own path, both totals.
    EXPECT_EQ(figures("127.0.10.2"), (std::vector<double>{0.0015, 1200, 4, 310, 4, 5, 410, 5}));
  }
  // Both connections have ended and the bucket is gone; the totals are now held by the gauges
  // alone.
  EXPECT_EQ(figures("127.0.10.2"), (std::vector<double>{0, 0, 4, 310, 4, 5, 410, 5}));
  EXPECT_EQ(gauge(PATH_MTU), mtu_sum_before);
  // A later connection starts a fresh bucket and adds its own totals on top.
  ConnectionMetrics later;
  // The new bucket has published nothing yet, so its 2 datagrams are added to the 4 already in the
  // gauge, giving 6, and its 20 bytes to 310, giving 330.
  later.collect(remote, stats(1ms, 1252, {2, 20, 2}, {0, 0, 0}));
  EXPECT_EQ(figures("127.0.10.2"), (std::vector<double>{0.001, 1252, 6, 330, 6, 5, 410, 5}));
  // A connection never collected retires without a trace.
  { ConnectionMetrics unused; }
  EXPECT_EQ(figures("127.0.10.2"), (std::vector<double>{0.001, 1252, 6, 330, 6, 5, 410, 5}));
}

// Covers both kinds of move: a connection whose remote address changes, and a ConnectionMetrics
// object moved in C++.
TEST_F(LinkMetrics, AConnectionWhoseRemoteChangesTakesItsTotalsAlong) {
  const auto old_remote = addr("127.0.10.3");
  const auto new_remote = addr("::1");
  ConnectionMetrics staying;
  staying.collect(old_remote, stats(10ms, 1200, {1, 1, 1}, {1, 1, 1}));
  ConnectionMetrics moving;
  moving.collect(old_remote, stats(20ms, 1300, {5, 50, 5}, {6, 60, 6}));
  // Withdraws the 5 datagrams from the old remote, whose total falls from 6 back to 1, and files
  // all 7 under the new one.
  moving.collect(new_remote, stats(25ms, 1350, {7, 70, 7}, {8, 80, 8}));
  EXPECT_EQ(moving.remote(), new_remote);
  EXPECT_EQ(figures("127.0.10.3"), (std::vector<double>{0.010, 1200, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(figures("::1"), (std::vector<double>{0.025, 1350, 7, 70, 7, 8, 80, 8}));
  // Moved, then ended: its totals stay with its last remote only.
  std::optional<ConnectionMetrics> moved(std::move(moving));
  // Ends the connection through the object that took it over. The moved-from one lives on to the
  // end of the test, and its destructor must not retire the connection a second time.
  moved.reset();
  EXPECT_EQ(figures("::1"), (std::vector<double>{0, 0, 7, 70, 7, 8, 80, 8}));
  EXPECT_EQ(figures("127.0.10.3"), (std::vector<double>{0.010, 1200, 1, 1, 1, 1, 1, 1}));
}

// Eight connections collect for the same remote in parallel. A lost or doubled difference would
// leave the final totals off, since they are compared exactly.
TEST_F(LinkMetrics, ConnectionsCollectingAtOnceKeepTheTotalsExact) {
  const auto remote = addr("127.0.10.4");
  constexpr int kThreads = 8, kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      ConnectionMetrics mine;
      // Totals grow with each round as a real connection's would, so every thread ends with 200,
      // and 400 for the received bytes.
      for (std::uint64_t i = 1; i <= kRounds; ++i) mine.collect(remote, stats(1ms, 1200, {i, i, i}, {i, 2 * i, i}));
    });
  }
  for (auto& t : threads) t.join();
  const double n = kThreads * kRounds;
  // Every connection ended before its thread was joined, so the path is zero. The totals are 8 *
  // 200 = 1600, and 3200 for the received bytes, even if the bucket was forgotten and made anew
  // between threads.
  EXPECT_EQ(figures("127.0.10.4"), (std::vector<double>{0, 0, n, n, n, n, 2 * n, n}));
}

// Packets and bytes get different values in each direction, so a swapped field would show; the
// packet count must appear both as datagrams and as I/Os.
TEST(PathStatsOf, TheQuicLayersCountsBecomeTheRemotesFigures) {
  quic::ConnectionStats s;
  s.rtt = 1234us;
  s.current_mtu = 1452;
  s.sent_packets = 3;
  s.sent_bytes = 3000;
  s.received_packets = 4;
  s.received_bytes = 4000;
  const auto p = path_stats_of(s);
  EXPECT_EQ(p.rtt, 1234us);
  EXPECT_EQ(p.mtu, 1452u);
  EXPECT_EQ(p.udp_tx.datagrams, 3u);
  EXPECT_EQ(p.udp_tx.bytes, 3000u);
  EXPECT_EQ(p.udp_tx.ios, 3u);
  EXPECT_EQ(p.udp_rx.datagrams, 4u);
  EXPECT_EQ(p.udp_rx.bytes, 4000u);
  EXPECT_EQ(p.udp_rx.ios, 4u);
}

}  // namespace
}  // namespace zelto::link2::metrics
