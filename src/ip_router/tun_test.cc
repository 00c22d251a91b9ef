// The router behind a TUN device in a network namespace of the test's own: the kernel's ping, UDP
// sockets and its checks of our checksums are the oracle.
#include <gtest/gtest.h>

#include "ip_router/test_fixture.h"
#include "ip_router/tun_link.h"
#include "runtime/runtime.h"
#include "test_support/netns.h"
#include "test_support/run.h"
#include "test_support/tun.h"

namespace zelto::ip_router {
namespace {

using namespace testing;

// Answers each datagram on its port with the same payload reversed, through the router.
struct ReplySink final : UdpSink {
  std::weak_ptr<IpRouterInner> router;
  utils::TaskExecutor* executor = nullptr;
  void sink(const Ipv6Header& ip, const UdpHeader& udp, Bytes payload) override {
    auto inner = router.lock();
    if (!inner) return;
    std::vector<std::uint8_t> back(payload.rbegin(), payload.rend());
    auto b = inner->create_outbound_packet(ip.source);
    b.udp(udp.destination_port, udp.source_port).with_payload(back);
    executor->spawn_unscoped(utils::TaskSpan::named("reply"), [](SendBuilder b) -> runtime::Task<void> {
      (void)co_await b.send();
    }(std::move(b)));
  }
};

class TunRouter : public ::testing::Test {
 protected:
  // Inside the namespace: the device, its addresses and routes, and the router behind it.
  void start() {
    tun_.emplace("ovl0");
    if (!tun_->error().empty()) GTEST_SKIP() << tun_->error();
    test_support::run_checked(
        "ip link set lo up && ip link set ovl0 up && ip -6 addr add fd00::1/64 dev ovl0 nodad && "
        "ip -6 route add b4c9::/24 dev ovl0");
    auto rt = runtime::Runtime::create(runtime::RuntimeOptions{.flavor = runtime::Flavor::multi_thread, .worker_threads = 2});
    ASSERT_TRUE(rt);
    rt_.emplace(std::move(*rt));
    executor_.emplace(rt_->handle());
    sink_ = std::make_shared<ReplySink>();
    router_.emplace(IpRouter::build(addr("b4c9::1")).with_udp_sink(kQuicPort, sink_).build(*executor_));
    sink_->router = router_->inner();
    sink_->executor = &*executor_;
    link_ = std::make_shared<TunLink>(tun_->fd(), addr("fe80::1"));
    rt_->block_on(router_->insert_interface(router_->prepare_interface(link_)));
    IpRoute back{addr("fe80::2"), InterfaceId::from_interface_address(link_->address()), 100,
                 Ipv6Prefix(addr("::"), 0)};
    rt_->block_on(router_->with_route_table_mut([back](RouteTable& t) { t.add_route(back); }));
  }
  ~TunRouter() override {
    if (link_) link_->stop();
    router_.reset();
    rt_.reset();
  }
  static std::string sh(const std::string& command) {
    int status = 0;
    return test_support::run_status(command + " 2>&1", &status);
  }

  std::optional<test_support::TunDevice> tun_;
  std::optional<runtime::Runtime> rt_;
  std::optional<utils::TaskExecutor> executor_;
  std::shared_ptr<ReplySink> sink_;
  std::optional<IpRouter> router_;
  std::shared_ptr<TunLink> link_;
};

TEST_F(TunRouter, PingOfTheLocalAddressIsAnswered) {
  ZELTO_RUN_IN_NETNS();
  if (!test_support::tool_available("ping")) GTEST_SKIP() << "ping is not installed";
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  // The kernel drops echo replies whose checksum is wrong, so three replies mean three good ones.
  auto out = sh("timeout 20 ping -6 -n -c 3 -i 0.2 -W 3 -s 300 b4c9::1");
  EXPECT_NE(out.find("3 received"), std::string::npos) << out;
}

TEST_F(TunRouter, HopLimitOneDrawsTimeExceeded) {
  ZELTO_RUN_IN_NETNS();
  if (!test_support::tool_available("ping")) GTEST_SKIP() << "ping is not installed";
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  auto out = sh("timeout 20 ping -6 -n -c 1 -t 1 -W 3 b4c9::99");
  EXPECT_NE(out.find("Time exceeded"), std::string::npos) << out;
}

TEST_F(TunRouter, UdpReachesItsSinkAndAnotherPortIsUnreachable) {
  ZELTO_RUN_IN_NETNS();
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  // A connected socket learns of Port Unreachable as a refused receive; the reply of the sink
  // reaches the socket only if its UDP checksum is right.
  auto out = sh(R"(timeout 20 /usr/bin/python3 -c '
import socket
for port in (46281, 9999):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.settimeout(3)
    s.connect(("b4c9::1", port))
    s.send(b"overlay")
    try:
        print(port, s.recv(100).decode())
    except ConnectionRefusedError:
        print(port, "refused")
    except socket.timeout:
        print(port, "timeout")
')");
  EXPECT_EQ(out, "46281 yalrevo\n9999 refused\n");
}

}  // namespace
}  // namespace zelto::ip_router
