#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_support/netns.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "transport_udp/socket/test_support.h"

namespace zelto::transport_udp {
namespace {

using testing::endpoint;
using testing::UdpBed;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

int int_option(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

TEST(PktInfoSocket, ReportsSourceDestinationAndArrivalInterfaceOverLoopback) {
  UdpBed b;
  const std::uint32_t lo = ::if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  auto v6 = b.open("::");
  auto v4 = b.open("127.0.0.1");
  struct Case {
    const char* what;
    const AsyncPktInfoUdpSocket* from;
    SocketAddr to;
    const AsyncPktInfoUdpSocket* at;
    std::string source;
    std::string destination;
  };
  const std::vector<Case> cases = {
      {"IPv6 to the dual-stack socket", &v6, endpoint("::1", b.port_of(v6)), &v6, "::1", "::1"},
      // An IPv4 sender reaches the dual-stack socket under its mapped address.
      {"IPv4 to the dual-stack socket", &v4, endpoint("127.0.0.1", b.port_of(v6)), &v6, "::ffff:127.0.0.1",
       "127.0.0.1"},
      // The IPv6 socket sends to an IPv4 neighbour through the mapped form, same port.
      {"dual-stack socket to an IPv4 socket", &v6, endpoint("127.0.0.1", b.port_of(v4)), &v4, "127.0.0.1", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    const auto payload = bytes_of(c.what);
    b.send(*c.from, payload, c.to);
    auto [meta, got] = b.receive(*c.at);
    EXPECT_EQ(got, payload) << c.what;
    EXPECT_EQ(meta.len, payload.size()) << c.what;
    EXPECT_EQ(meta.source.address().to_string(), c.source) << c.what;
    EXPECT_EQ(meta.source.port(), b.port_of(*c.from)) << c.what;
    ASSERT_TRUE(meta.dst_ip.has_value()) << c.what;
    EXPECT_EQ(meta.dst_ip->to_string(), c.destination) << c.what;
    EXPECT_EQ(meta.interface_index, lo) << c.what;
  }
}

TEST(PktInfoSocket, EmptyAndLargestDatagramsArriveWhole) {
  UdpBed b;
  auto v6 = b.open("::");
  auto v4 = b.open("127.0.0.1");
  // An empty datagram is a datagram, not a closed socket.
  b.send(v4, {}, endpoint("127.0.0.1", b.port_of(v6)));
  EXPECT_EQ(b.receive(v6).first.len, 0u);
  // The largest IPv4 payload; loopback carries it unfragmented.
  std::vector<std::uint8_t> big(65507);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  b.send(v4, big, endpoint("127.0.0.1", b.port_of(v6)));
  auto [meta, got] = b.receive(v6);
  EXPECT_EQ(meta.len, big.size());
  EXPECT_EQ(got, big);
}

TEST(PktInfoSocket, DualStackWithoutPortSharingSoABusyPortFails) {
  UdpBed b;
  auto first = b.open("::");
  const int fd = first.native_handle();
  EXPECT_EQ(int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY), 0);
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 0);
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEPORT), 0);
  for (const char* address : {"::", "0.0.0.0", "127.0.0.1"}) {
    auto second = create_async_udp_socket(endpoint(address, b.port_of(first)), b.vt.handle());
    ASSERT_FALSE(second.has_value()) << address;
    EXPECT_EQ(second.error().code, std::error_code(EADDRINUSE, std::system_category())) << address;
  }
  // A socket of another program that asks for sharing does not get a share either.
  const auto out = test_support::run_python(R"(import socket,sys
s=socket.socket(socket.AF_INET6,socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)
s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEPORT,1)
try:
  s.bind(('::',int(sys.argv[1]))); print('bound')
except OSError as e:
  print('refused', e.errno)
)",
                                            std::to_string(b.port_of(first)));
  EXPECT_EQ(out, "refused " + std::to_string(EADDRINUSE) + "\n");
}

TEST(PktInfoSocket, CreationOutsideEveryRuntimeFails) {
  auto s = create_async_udp_socket(endpoint("::", 0));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "Failed to get default runtime");
}

TEST(PktInfoSocket, SendErrorsComeBackToTheCaller) {
  UdpBed b;
  auto v4 = b.open("127.0.0.1");
  // An IPv4 socket cannot reach an IPv6 destination.
  auto sent = b.run(v4.send_to(bytes_of("x"), endpoint("::1", 9)));
  ASSERT_FALSE(sent.has_value());
  EXPECT_NE(sent.error().code.value(), 0);
}

TEST(PktInfoSocketOnALink, ArrivalInterfaceTellsTheLinkFromLoopbackAndSocatIsTheNeighbour) {
  ZELTO_RUN_IN_NETNS();
  if (!test_support::tool_available("socat")) GTEST_SKIP() << "socat is missing";
  test_support::VethLink link("us0", "us1", "10.78.0.1", "10.78.0.2");
  ASSERT_EQ(link.error(), "");
  UdpBed b;
  auto s = b.open("::");
  const auto port = std::to_string(b.port_of(s));
  const std::uint32_t veth = ::if_nametoindex("us0");
  const std::uint32_t lo = ::if_nametoindex("lo");
  ASSERT_NE(veth, 0u);
  // The far end's link-local address, for an IPv6 datagram over the link.
  const std::string far_ll =
      test_support::run_checked(link.there("ip -6 -o addr show dev us1 scope link | awk '{print $4}' | "
                                           "cut -d/ -f1 | tr -d '\\n'"));
  const std::string here_ll = test_support::run_checked(
      "ip -6 -o addr show dev us0 scope link | awk "
      "'{print $4}' | cut -d/ -f1 | tr -d '\\n'");
  ASSERT_FALSE(far_ll.empty());
  ASSERT_FALSE(here_ll.empty());

  struct Case {
    const char* what;
    std::string command;
    std::uint32_t index;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"IPv4 over the link", link.there("echo -n v4 | timeout 10 socat -u STDIN UDP4-SENDTO:10.78.0.1:" + port), veth,
       "::ffff:10.78.0.2"},
      {"IPv6 link-local over the link",
       link.there("echo -n v6 | timeout 10 socat -u STDIN UDP6-SENDTO:[" + here_ll + "%us1]:" + port), veth,
       far_ll + "%us0"},
      {"loopback", "echo -n lo | timeout 10 socat -u STDIN UDP4-SENDTO:127.0.0.1:" + port, lo, "::ffff:127.0.0.1"},
  };
  for (const auto& c : cases) {
    test_support::run_checked(c.command);
    auto [meta, got] = b.receive(s);
    EXPECT_EQ(meta.interface_index, c.index) << c.what;
    EXPECT_EQ(meta.source.address().to_string(), c.source) << c.what;
  }

  // Our datagram to the far end: to its IPv4 address (mapped on the way out) and to its link-local address,
  // whose scope id names the link.
  for (const auto& [what, to] : std::vector<std::pair<std::string, SocketAddr>>{
           {"v4", endpoint("10.78.0.2", 47001)},
           {"v6", SocketAddr(boost::asio::ip::make_address_v6(far_ll + "%us0"), 47002)}}) {
    // One datagram, then the listener prints it and ends.
    const std::string listen = what == "v4" ? "UDP4-RECVFROM:47001" : "UDP6-RECVFROM:47002";
    test_support::BackgroundCommand listener(link.there("exec timeout 10 socat -u " + listen + " STDOUT"));
    ASSERT_TRUE(listener.started());
    // The listener needs a moment to bind; what it misses is lost, so send until it has one.
    for (int i = 0; i < 200 && !listener.wait_output("to " + what, std::chrono::milliseconds(20)); ++i) {
      b.send(s, bytes_of("to " + what), to);
    }
    EXPECT_EQ(listener.wait_exit(std::chrono::seconds(10)), 0) << what;
    EXPECT_EQ(listener.output(), "to " + what) << what;
  }
}

// The far end counts the datagrams it gets, by the sequence number each begins with.
constexpr const char* kCounter = R"(import socket,sys
s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)
s.bind(('10.78.0.2',47003))
s.settimeout(15)
print('ready',flush=True)
seen=[]
try:
  while len(seen)<int(sys.argv[1]):
    d,a=s.recvfrom(4096)
    seen.append(int(d[:8]))
except socket.timeout:
  pass
print(' '.join(map(str,seen)),flush=True)
)";

TEST(PktInfoSocketOnALink, ASendThatFindsTheSocketFullWaitsAndSendsOnce) {
  ZELTO_RUN_IN_NETNS();
  test_support::VethLink link("us0", "us1", "10.78.0.1", "10.78.0.2");
  ASSERT_EQ(link.error(), "");
  // A slow queue on the link keeps each datagram charged to the socket until it leaves, so a
  // small send buffer fills and the socket reports that it would block.
  int status = 0;
  const auto tc = test_support::run_status("tc qdisc add dev us0 root tbf rate 80kbit burst 1600 limit 200000 2>&1",
                                           &status);
  if (test_support::exit_code(status) != 0) GTEST_SKIP() << "no traffic shaping here: " << tc;
  test_support::TempDir dir("udp-full");
  const auto script = dir.path() / "counter.py";
  std::ofstream(script) << kCounter;
  constexpr int kCount = 12;
  test_support::BackgroundCommand counter(
      link.there("exec /usr/bin/python3 " + script.string() + " " + std::to_string(kCount)));
  ASSERT_TRUE(counter.wait_output("ready\n", std::chrono::seconds(5))) << counter.output();

  UdpBed b;
  auto s = b.open("::");
  const int small = 2048;
  ASSERT_EQ(::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  auto sends = [](AsyncPktInfoUdpSocket s, int count) -> runtime::Task<int> {
    int failed = 0;
    for (int i = 0; i < count; ++i) {
      char head[9];
      std::snprintf(head, sizeof head, "%08d", i);
      std::vector<std::uint8_t> payload(1000, 'x');
      std::copy(head, head + 8, payload.begin());
      if (!co_await s.send_to(payload, endpoint("10.78.0.2", 47003))) ++failed;
    }
    co_return failed;
  };
  const auto started = std::chrono::steady_clock::now();
  auto h = b.vt.spawn("sends", sends(s, kCount));
  time::testing::PumpOptions o;
  o.clock = time::testing::Clock::Stands;
  o.wait = std::chrono::milliseconds(2);
  o.real_limit = std::chrono::seconds(20);
  ASSERT_TRUE(time::testing::pump_until(b.vt, [&] { return h.is_finished(); }, o));
  EXPECT_EQ(*h.blocking_join(), 0);
  // The shaper lets about a datagram through every tenth of a second: the sender waited.
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
  std::string expected;
  for (int i = 0; i < kCount; ++i) expected += (i ? " " : "") + std::to_string(i);
  EXPECT_EQ(counter.wait_exit(std::chrono::seconds(20)), 0);
  EXPECT_EQ(counter.output(), "ready\n" + expected + "\n");
}

}  // namespace
}  // namespace zelto::transport_udp
