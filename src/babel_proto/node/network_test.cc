// Networks of routing nodes wired in memory, every packet through the serializer and the parser.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "babel_proto/node/metrics.h"
#include "babel_proto/node/sim_network.h"
#include "metrics/recorder.h"
#include "metrics/test_support.h"

namespace zelto::babel_proto::testing {
namespace {

TEST(BabelNetwork, ConvergesToShortestPaths) {
  struct Case {
    const char* name;
    std::size_t nodes;
    std::function<void(SimNetwork&)> wire;
  };
  const Case cases[] = {
      {"line of 5", 5, [](SimNetwork& n) { n.line(5); }},
      {"ring of 6", 6, [](SimNetwork& n) { n.ring(6); }},
      {"grid of 4 x 4", 16, [](SimNetwork& n) { n.grid(4, 4); }},
      // One shared segment of four, with a tail of two behind its last member.
      {"segment with a tail", 6, [](SimNetwork& n) {
         n.link({0, 1, 2, 3});
         n.link(3, 4);
         n.link(4, 5);
       }},
  };
  for (const auto& c : cases) {
    SimNetwork net(c.nodes);
    c.wire(net);
    const auto took = net.run_until([&] { return net.converged(); }, std::chrono::seconds(60));
    ASSERT_TRUE(took.has_value()) << c.name;
    // Once converged it stays so.
    net.run_until([] { return false; }, std::chrono::seconds(10), 1);
    EXPECT_TRUE(net.converged()) << c.name;
  }
}

TEST(BabelNetwork, RoutesFollowTheLinks) {
  SimNetwork net(5);
  net.line(5);
  ASSERT_TRUE(net.run_until([&] { return net.converged(); }, std::chrono::seconds(60)));
  for (std::size_t dest = 1; dest < 5; ++dest) EXPECT_EQ(net.next_hop(0, dest), 1u);
  for (std::size_t dest = 0; dest < 4; ++dest) EXPECT_EQ(net.next_hop(4, dest), 3u);
  EXPECT_EQ(net.next_hop(2, 0), 1u);
  EXPECT_EQ(net.next_hop(2, 4), 3u);
  EXPECT_EQ(net.metric(0, 4), 4u);
}

// Cutting a ring makes the far side's routes unfeasible: they recover through seqno requests
// that reach the originator, not by waiting for its routes to expire.
TEST(BabelNetwork, ACutRingRecoversThroughSeqnoRequests) {
  SimNetwork net(6);
  net.ring(6);
  ASSERT_TRUE(net.run_until([&] { return net.converged(); }, std::chrono::seconds(60)));
  ASSERT_EQ(net.next_hop(0, 5), 5u);
  net.cut(5);  // the link 5 - 0
  const auto took = net.run_until([&] { return net.converged(); }, std::chrono::seconds(120));
  ASSERT_TRUE(took.has_value());
  EXPECT_EQ(net.next_hop(0, 5), 1u);
  EXPECT_EQ(net.metric(0, 5), 5u);
  EXPECT_EQ(net.metric(5, 0), 5u);
  EXPECT_GE(net.node(5).seqno(), 1) << "node 0 asked node 5 for a newer seqno";
  EXPECT_GE(net.node(0).seqno(), 1);
}

TEST(BabelNetwork, AnIsolatedNodeIsRetractedEverywhere) {
  SimNetwork net(9);
  net.grid(3, 3);
  ASSERT_TRUE(net.run_until([&] { return net.converged(); }, std::chrono::seconds(60)));
  net.isolate(4);  // the centre: paths around it get longer
  // Nothing polls a node without interfaces; its tables age when it is driven.
  const auto took = net.run_until(
      [&] {
        net.node(4).update(net.now());
        return net.converged();
      },
      std::chrono::seconds(200));
  ASSERT_TRUE(took.has_value());
  for (std::size_t i = 0; i < 9; ++i) {
    if (i != 4) {
      EXPECT_FALSE(net.metric(i, 4).has_value()) << i;
    }
  }
  EXPECT_EQ(net.metric(1, 7), 4u);
  EXPECT_TRUE(net.node(4).get_route_table().empty());
}

class BabelMetricsTest : public ::testing::Test {
 protected:
  BabelMetricsTest() : exporter(std::make_shared<zelto::metrics::testing::RecordingExporter>()) {
    registration_ = *zelto::metrics::global_metrics_recorder().register_exporter(exporter);
  }
  ~BabelMetricsTest() override { zelto::metrics::global_metrics_recorder().unregister_exporter(registration_); }

  // The sum of every movement of each metric (counters and gauges alike), by full key.
  std::map<std::string, double> totals() const {
    std::map<std::string, double> out;
    for (const auto& c : exporter->calls()) {
      const auto op_end = c.find(' ');
      const auto key_end = c.rfind(' ');
      const std::string op = c.substr(0, op_end);
      const std::string key = c.substr(op_end + 1, key_end - op_end - 1);
      const double v = std::stod(c.substr(key_end + 1));
      out[key] += op == "gauge_decrement" ? -v : v;
    }
    return out;
  }
  static std::string babel(const char* name) { return std::string("zelto.network.router.babel.") + name; }

  std::shared_ptr<zelto::metrics::testing::RecordingExporter> exporter;

 private:
  zelto::metrics::ExporterRegistration registration_;
};

TEST_F(BabelMetricsTest, CountersMatchWhatCrossedTheWire) {
  {
    SimNetwork net(3);
    net.line(3);
    ASSERT_TRUE(net.run_until([&] { return net.converged(); }, std::chrono::seconds(60)));
    auto t = totals();
    // Every packet of a two-member link reaches exactly one receiver.
    EXPECT_EQ(t[babel("bytes.tx")], static_cast<double>(net.stats().bytes));
    EXPECT_EQ(t[babel("bytes.rx")], static_cast<double>(net.stats().bytes));
    EXPECT_EQ(t[babel("messages.tx")], static_cast<double>(net.stats().records));
    EXPECT_EQ(t[babel("messages.rx")], static_cast<double>(net.stats().records));
    EXPECT_EQ(t[babel("prefix_updates.rx")], static_cast<double>(net.stats().updates));
    EXPECT_EQ(t[babel("prefix_updates.tx")], static_cast<double>(net.stats().updates));
    EXPECT_GT(t[babel("hellos.tx")], 0);
    EXPECT_EQ(t[babel("hellos.tx")], t[babel("hellos.rx")]);
    EXPECT_EQ(t[babel("ihus.tx")], t[babel("ihus.rx")]);
    EXPECT_EQ(t[babel("interfaces")], 4);
    EXPECT_EQ(t[babel("neighbors")], 4);
    EXPECT_EQ(t[babel("routes{type=\"local\"}")], 3);
    EXPECT_EQ(t[babel("routes{type=\"remote\"}")], 6);
    EXPECT_EQ(t[babel("queues.size")], 0) << "everything queued was polled";

    // A packet with a bad header moves the received bytes and nothing else.
    const auto before = totals();
    const std::vector<std::uint8_t> bad{42, 1, 0, 0};
    net.node(0).handle_inbound(net.now(), SimNetwork::address_of(0, 0), bad, addr("fe80::99"));
    auto after = totals();
    EXPECT_EQ(after[babel("bytes.rx")], before.at(babel("bytes.rx")) + 4);
    after[babel("bytes.rx")] = before.at(babel("bytes.rx"));
    EXPECT_EQ(after, before);
    EXPECT_EQ(net.node(0).connectivity().neighbors().size(), 1u);
  }
  // A dropped node takes its share of the gauges along.
  auto t = totals();
  for (const char* g : {"interfaces", "neighbors", "queues.size", "routes{type=\"local\"}", "routes{type=\"remote\"}"}) {
    EXPECT_EQ(t[babel(g)], 0) << g;
  }
}

}  // namespace
}  // namespace zelto::babel_proto::testing
