// The routing node against a routing daemon on the far end of a veth pair, in network namespaces
// the test makes: they become neighbours, the node selects the daemon's route, and the daemon
// installs the node's own prefix. The daemon keeps real time, so this test does too, bounded.
#include <net/if.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "babel_proto/node/node.h"
#include "babel_proto/node/test_util.h"
#include "test_support/multicast_socket.h"
#include "test_support/netns.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::babel_proto {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// The port and group that Babel speakers use by default. The daemon is started with no option for
// either, so these have to match its defaults.
constexpr std::uint16_t kPort = 6696;
constexpr const char* kGroup = "ff02::1:6";

TEST(BabelNodeInterop, BecomesTheDaemonsNeighbourAndTheyTradeRoutes) {
  ZELTO_RUN_IN_NETNS();
  if (!test_support::tool_available("babeld") || !test_support::tool_available("socat")) {
    GTEST_SKIP() << "babeld or socat is missing";
  }
  // The near end, bn0, belongs to the node under test and the far end, bn1, to the daemon.
  test_support::VethLink link("bn0", "bn1", "10.67.0.1", "10.67.0.2");
  ASSERT_EQ(link.error(), "");
  const auto near = test_support::link_local_address("bn0");
  ASSERT_TRUE(near.has_value());
  // The node knows its interface by this link-local address, and the daemon's IHUs have to name it
  // before the link gets a cost.
  const Address local(*near);
  test_support::MulticastSocket socket(::if_nametoindex("bn0"), kPort, kGroup);
  ASSERT_EQ(socket.error(), "");

  test_support::TempDir dir("babel-node");
  int status = 0;
  // The unreachable static route gives the daemon a prefix to announce without any network behind
  // it.
  const std::string setup = test_support::run_status(
      link.there("sysctl -qw net.ipv6.conf.all.forwarding=1; ip -6 route add unreachable 2001:db8:99::/48 proto "
                 "static") + " 2>&1",
      &status);
  ASSERT_EQ(test_support::exit_code(status), 0) << setup;
  // The forty-second timeout outlasts the thirty-second loop below, yet ends the daemon by itself
  // if nothing stops it. Denying local routes leaves the static prefix as the one it
  // redistributes, and the `ctl` socket is what the dump command reads.
  test_support::BackgroundCommand daemon(
      link.there("exec timeout 40 babeld -I '' -S " + (dir / "state").string() + " -g " + (dir / "ctl").string() +
                 " -h 1 -H 1 -C 'redistribute ip 2001:db8:99::/48 allow' -C 'redistribute local deny' bn1 >" +
                 (dir / "daemon.log").string() + " 2>&1"));
  ASSERT_TRUE(daemon.started());
  auto daemon_log = [&] {
    std::ifstream in(dir / "daemon.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };

  // Intervals of a few seconds let several rounds of hellos, IHUs and updates fit into the real
  // time allowed.
  InterfaceConfig config;
  config.full_update_interval = 4s;
  config.hello_interval = 1s;
  config.ihu_interval = 2s;
  config.multicast_address = addr(kGroup);
  BabelNode node{RouterConfig{}};
  const Instant start = Instant::real_now();
  node.upsert_interface(local, config, start);
  const Prefix own = host("b4c9::1:2");
  node.upsert_local_route(own, 0, start);
  const Prefix theirs{addr("2001:db8:99::"), 48};

  const std::string dump = "echo dump | timeout 2 socat - UNIX-CONNECT:" + (dir / "ctl").string();
  bool learnt = false, installed = false;
  int received = 0;
  std::optional<Address> daemon_address;
  std::string table;
  auto next_dump = Clock::now();
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < end && !(learnt && installed)) {
    // Sends until the node has nothing queued, with a cap so that one pass cannot keep the loop
    // from receiving.
    for (int i = 0; i < 100; ++i) {
      auto t = node.poll_transmit_by_interface(Instant::real_now(), local, 1280);
      ASSERT_TRUE(t.has_value());
      if (!*t) break;
      socket.send_to((**t).destination.to_v6(), (**t).packet);
    }
    if (auto got = socket.receive(std::chrono::milliseconds(50))) {
      ++received;
      daemon_address = Address(got->source);
      node.handle_inbound(Instant::real_now(), local, got->bytes, *daemon_address);
    }
    const auto routes = node.get_route_table();
    if (auto it = routes.find(theirs); it != routes.end() && daemon_address) {
      // The daemon's address is known only from a received packet, so the next hop can be compared
      // only after one has arrived.
      learnt = it->second == NeighborKey{local, *daemon_address};
    }
    // Each dump starts a process in the other namespace, so it runs about once a second and not on
    // every pass.
    if (Clock::now() >= next_dump) {
      table = test_support::run_status(link.there(dump) + " 2>&1", &status);
      // This text appears only when the daemon has put the route to the node's prefix into use,
      // which is more than having heard of it.
      installed = table.find("prefix b4c9::1:2/128 from ::/0 installed yes") != std::string::npos;
      next_dump = Clock::now() + std::chrono::seconds(1);
    }
  }
  daemon.stop();

  EXPECT_TRUE(learnt) << received << " packets from " << (daemon_address ? daemon_address->to_string() : "nobody")
                      << "\n" << daemon_log();
  EXPECT_TRUE(installed) << table << "\n" << daemon_log();
  ASSERT_TRUE(daemon_address.has_value());
  const auto* n = node.connectivity().neighbor({local, *daemon_address});
  ASSERT_NE(n, nullptr);
  // The cost starts at kInfinity and turns finite only through an accepted IHU.
  EXPECT_LT(n->txcost, kInfinity) << "the daemon's IHUs name this interface";
}

}  // namespace
}  // namespace zelto::babel_proto
