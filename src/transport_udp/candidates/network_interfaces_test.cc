// The interfaces the transport runs on, their addresses, and the outbound-interface lookup, on
// interfaces made with `ip` inside a network namespace the test makes.
#include "transport_udp/candidates/network_interfaces.h"
#include "transport_udp/interface/udp_transport_interface.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_support/netns.h"
#include "test_support/run.h"

namespace zelto::transport_udp {
namespace {

namespace ip = boost::asio::ip;

TEST(InterfaceAddress, NetworkIdAndIndexAreWrittenBigEndianAfterTheLinkLocalPrefix) {
  EXPECT_EQ(udp_interface_address(16909060, 5).to_string(), "fe80::102:304:0:5");
  EXPECT_EQ(udp_interface_address(0xffffffffu, 0xfffffffeu).to_string(), "fe80::ffff:ffff:ffff:fffe");
  EXPECT_EQ(udp_interface_address(0, 0).to_string(), "fe80::");
}

TEST(InterfaceListing, AwdlNamesAreMarkedAndNothingElseIsFiltered) {
  std::vector<transports::Interface> listed = {
      {"lo", 1, {ip::make_address("127.0.0.1")}},
      {"awdl0", 7, {ip::make_address("fe80::1")}},
      {"LLW0", 8, {ip::make_address("fe80::2")}},
      {"eth0", 2, {ip::make_address("127.0.0.1")}},
  };
  const auto d = discovered_from(listed);
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0], (DiscoveredInterface{"lo", 1, DiscoveredInterfaceType::Other}));
  EXPECT_EQ(d[1].ty, DiscoveredInterfaceType::Awdl);
  EXPECT_EQ(d[2].ty, DiscoveredInterfaceType::Awdl);
  EXPECT_EQ(d[3].debug(), "DiscoveredInterface { name: \"eth0\", interface_index: 2, ty: Other }");
  EXPECT_NE(DiscoveredInterfaceHash{}(d[0]), DiscoveredInterfaceHash{}(DiscoveredInterface{"lo", 2}));
}

TEST(InterfaceListing, ComparesTheWholeAddressWithinOneFamily) {
  std::vector<transports::Interface> listed = {
      {"a", 3, {ip::make_address("::ffff:127.0.0.1")}},
      {"b", 4, {ip::make_address("127.0.0.1"), ip::make_address("fe80::9")}},
  };
  EXPECT_EQ(interface_holding(ip::make_address("127.0.0.1"), listed)->name, "b");
  EXPECT_EQ(interface_holding(ip::make_address_v6("fe80::9%1"), listed)->name, "b");
  auto none = interface_holding(ip::make_address("127.0.0.2"), listed);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "Could not find interface for IP 127.0.0.2");
}

TEST(InterfaceListing, FollowsInterfacesMadeAndRemovedInANamespace) {
  ZELTO_RUN_IN_NETNS();
  test_support::run_checked("ip link set lo up && ip link add udpd0 type veth peer name udpd1 && "
                            "ip addr add 169.254.91.1/24 dev udpd0 && ip link set udpd0 up && ip link set udpd1 up && "
                            "ip route add unreachable 169.254.92.0/24");
  auto listed = discover_network_interfaces();
  ASSERT_TRUE(listed.has_value());
  auto find = [](const std::vector<DiscoveredInterface>& l, std::string_view name) {
    return std::find_if(l.begin(), l.end(), [&](const auto& i) { return i.name == name; });
  };
  auto d0 = find(*listed, "udpd0");
  ASSERT_NE(d0, listed->end());
  EXPECT_NE(find(*listed, "lo"), listed->end());
  EXPECT_EQ(d0->interface_index,
            static_cast<std::uint32_t>(std::stoul(test_support::run_checked("ip -j link show udpd0 | jq .[0].ifindex"))));

  // The lookup follows the routes: the veth's subnet leaves through it, loopback through lo, and an
  // address the namespace routes nowhere (its unreachable route, and no default route) has none.
  auto out = get_outbound_interface(ip::udp::endpoint(ip::make_address("169.254.91.77"), 4040));
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->name, "udpd0");
  auto lo = get_outbound_interface(ip::udp::endpoint(ip::make_address("127.0.0.1"), 4040));
  ASSERT_TRUE(lo.has_value()) << lo.error().message;
  EXPECT_EQ(lo->name, "lo");
  EXPECT_FALSE(get_outbound_interface(ip::udp::endpoint(ip::make_address("169.254.92.77"), 4040)).has_value());

  test_support::run_checked("ip link del udpd0");
  listed = discover_network_interfaces();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(find(*listed, "udpd0"), listed->end());
}

}  // namespace
}  // namespace zelto::transport_udp
