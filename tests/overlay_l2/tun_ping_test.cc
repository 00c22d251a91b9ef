// The kernel's ping across the overlay: three instances in a line as in the L2 session tests (A in
// the test's namespace, B and C each in one of their own) and a TUN device in A's namespace as one
// more link of A's router. The kernel sends its echo requests for C's overlay address into the
// device; A's router forwards them through B to C, whose router answers, and the replies come back
// through B to the device because A announces the kernel's address to Babel as one of its own.
// The kernel counts only replies whose checksums are right.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <mutex>
#include <string>

#include "babel_proto/node/node.h"
#include "ip_router/tun_link.h"
#include "overlay_l2/fixture.h"
#include "peer/network/babel/config.h"
#include "test_support/run.h"
#include "test_support/tun.h"
#include "time/instant.h"

namespace zelto::overlay_l2 {
namespace {

// The kernel's end of the device. Route maintenance installs only routes to overlay destinations,
// so the kernel takes an address in the overlay's range that no instance holds; it is the source
// of the echo requests and so the destination of C's replies.
constexpr const char* kKernelAddress = "b4c9::d";
constexpr const char* kDevice = "ovl0";

TEST(OverlayL2Tun, TheKernelsPingReachesTheFarEndsOverlayAddressThroughTheMiddle) {
  ZELTO_RUN_IN_NETNS();
  if (!test_support::tool_available("ping")) GTEST_SKIP() << "ping is not installed";
  // Declared before the line, so the link's reader ends before the device's descriptor closes and
  // the routers that drive the link go first.
  test_support::TunDevice tun(kDevice);
  if (!tun.error().empty()) GTEST_SKIP() << tun.error();
  std::shared_ptr<ip_router::testing::TunLink> link;
  Line line;
  ASSERT_EQ(line.start(), "");
  Node& a = *line.a;
  const std::string far = auth::link::PeerAddress::from(line.key_c).to_string();
  const ip_router::Ipv6Addr kernel_address = *ip_router::parse_ipv6(kKernelAddress);
  const ip_router::Ipv6Prefix kernel(kernel_address, 128);

  // The kernel's side: its address on the device, C's overlay address routed into it.
  test_support::run_checked(std::string("ip link set ") + kDevice + " up && ip -6 addr add " + kKernelAddress + "/128 dev " +
                            kDevice + " nodad && ip -6 route add " + far + "/128 dev " + kDevice);
  // A's side: the device as one more link of A's router, the kernel's address routed into it, and
  // that address announced to Babel beside A's own.
  const ip_router::Ipv6Addr link_address = *ip_router::parse_ipv6("fe80::1");
  link = std::make_shared<ip_router::testing::TunLink>(tun.fd(), link_address);
  auto router = a.network()->router().lock();
  ASSERT_NE(router, nullptr);
  a.run(router->insert_interface(router->prepare_interface(link)));
  const ip_router::IpRoute to_kernel{*ip_router::parse_ipv6("fe80::2"),
                                     ip_router::InterfaceId::from_interface_address(link_address), 100, kernel};
  a.run(router->with_route_table_mut([to_kernel](ip_router::RouteTable& t) { t.add_route(to_kernel); }));
  router.reset();
  {
    auto node = a.network()->babel_node().lock();
    ASSERT_NE(node, nullptr);
    std::lock_guard lk(node->mutex);
    node->node.upsert_local_route(babel_proto::Prefix{boost::asio::ip::make_address(kKernelAddress), 128}, 0,
                                  time::Instant::now());
  }
  // A reaches C through B, and B and C learn the kernel's address through A at Babel's metric.
  ASSERT_TRUE(wait_for_route(a, line.key_c, 100)) << describe(routes_to(*a.network(), line.key_c));
  ASSERT_TRUE(wait_for_route(*line.b, kernel, 100)) << describe(routes_to(*line.b->network(), kernel));
  ASSERT_TRUE(wait_for_route(*line.c, kernel, 100)) << describe(routes_to(*line.c->network(), kernel));

  auto out = test_support::run_status("timeout 30 ping -6 -n -c 3 -W 2 -I " + std::string(kKernelAddress) + " " + far + " 2>&1",
                                      nullptr);
  EXPECT_NE(out.find("3 received"), std::string::npos) << out;
  link->stop();
}

}  // namespace
}  // namespace zelto::overlay_l2
