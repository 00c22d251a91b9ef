// The routing node against a routing daemon on the far end of a veth pair, in network namespaces
// the test makes: they become neighbours, the node selects the daemon's route, and the daemon
// installs the node's own prefix. The daemon keeps real time, so this test does too, bounded.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "babel_proto/node/node.h"
#include "babel_proto/node/test_util.h"
#include "test_support/netns.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::babel_proto {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kPort = 6696;
constexpr const char* kGroup = "ff02::1:6";

Address link_local_of(const char* ifname) {
  Address found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  for (auto* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET6 || std::string(a->ifa_name) != ifname) continue;
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr.s6_addr, 16);
    if (b[0] == 0xfe && b[1] == 0x80) found = boost::asio::ip::address_v6(b);
  }
  ::freeifaddrs(list);
  return found;
}

// The node's side of the link: one Babel socket on "bn0", multicast to the Babel group.
class NodeSocket {
 public:
  explicit NodeSocket(unsigned ifindex) : ifindex_(ifindex) {
    fd_ = ::socket(AF_INET6, SOCK_DGRAM, 0);
    int one = 1, hops = 1, zero = 0;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 bind_to{};
    bind_to.sin6_family = AF_INET6;
    bind_to.sin6_port = htons(kPort);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to) != 0) error_ = "bind";
    ipv6_mreq join{};
    ::inet_pton(AF_INET6, kGroup, &join.ipv6mr_multiaddr);
    join.ipv6mr_interface = ifindex_;
    if (error_.empty() && ::setsockopt(fd_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join) != 0) error_ = "join";
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifindex_, sizeof ifindex_);
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &zero, sizeof zero);
  }
  ~NodeSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& error() const { return error_; }

  void send(const Transmit& t) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(kPort);
    const auto bytes = t.destination.to_v6().to_bytes();
    std::memcpy(to.sin6_addr.s6_addr, bytes.data(), 16);
    to.sin6_scope_id = ifindex_;
    ::sendto(fd_, t.packet.data(), t.packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  std::optional<std::pair<Address, std::vector<std::uint8_t>>> receive(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    std::vector<std::uint8_t> buf(4096);
    sockaddr_in6 from{};
    socklen_t len = sizeof from;
    const auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), from.sin6_addr.s6_addr, 16);
    return std::pair{Address(boost::asio::ip::address_v6(b)), std::move(buf)};
  }

 private:
  unsigned ifindex_;
  int fd_ = -1;
  std::string error_;
};

TEST(BabelNodeInterop, BecomesTheDaemonsNeighbourAndTheyTradeRoutes) {
  ZELTO_RUN_IN_NETNS();
  if (!test_support::tool_available("babeld") || !test_support::tool_available("socat")) {
    GTEST_SKIP() << "babeld or socat is missing";
  }
  test_support::VethLink link("bn0", "bn1", "10.67.0.1", "10.67.0.2");
  ASSERT_EQ(link.error(), "");
  const Address local = link_local_of("bn0");
  ASSERT_FALSE(local.is_unspecified());
  NodeSocket socket(::if_nametoindex("bn0"));
  ASSERT_EQ(socket.error(), "");

  test_support::TempDir dir("babel-node");
  int status = 0;
  const std::string setup = test_support::run_status(
      link.there("sysctl -qw net.ipv6.conf.all.forwarding=1; ip -6 route add unreachable 2001:db8:99::/48 proto "
                 "static") + " 2>&1",
      &status);
  ASSERT_EQ(test_support::exit_code(status), 0) << setup;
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
    for (int i = 0; i < 100; ++i) {
      auto t = node.poll_transmit_by_interface(Instant::real_now(), local, 1280);
      ASSERT_TRUE(t.has_value());
      if (!*t) break;
      socket.send(**t);
    }
    if (auto got = socket.receive(std::chrono::milliseconds(50))) {
      ++received;
      daemon_address = got->first;
      node.handle_inbound(Instant::real_now(), local, got->second, got->first);
    }
    const auto routes = node.get_route_table();
    if (auto it = routes.find(theirs); it != routes.end() && daemon_address) {
      learnt = it->second == NeighborKey{local, *daemon_address};
    }
    if (Clock::now() >= next_dump) {
      table = test_support::run_status(link.there(dump) + " 2>&1", &status);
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
  EXPECT_LT(n->txcost, kInfinity) << "the daemon's IHUs name this interface";
}

}  // namespace
}  // namespace zelto::babel_proto
