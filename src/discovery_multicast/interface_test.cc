#include "discovery_multicast/interface.h"

#include <gtest/gtest.h>

namespace zelto::discovery_multicast::interface {
namespace {

using boost::asio::ip::make_address;

TEST(Candidates, TheGreatestIpv4AndLinkLocalIpv6OfEachOrdinaryInterface) {
  std::vector<transports::Interface> list = {
      {"eth0", 4, {make_address("127.0.0.5"), make_address("fe80::1"), make_address("192.168.1.7"),
                   make_address("2001:db8::1")}},
      {"eth1", 5, {make_address("2001:db8::2")}},
      {"lo", 1, {make_address("127.0.0.1"), make_address("::1")}},
      {"awdl0", 7, {make_address("fe80::9")}},
      {"llw0", 8, {make_address("fe80::8")}},
      {"wlan0", 6, {make_address("fe80::2"), make_address("fe80::10")}},
  };
  auto got = candidates_from(list);
  std::vector<std::string> text;
  for (const auto& c : got) text.push_back(c.debug());
  EXPECT_EQ(text, (std::vector<std::string>{"IpIface { ifindex: 4, addr: 192.168.1.7 }",
                                            "IpIface { ifindex: 4, addr: fe80::1 }",
                                            "IpIface { ifindex: 6, addr: fe80::10 }"}));
}

TEST(Candidates, ObserveReportsAdditionsAndRemovalsAndKeepsTheNewSet) {
  InterfaceCandidates stored;
  IpIface a{4, make_address("127.0.0.5")};
  IpIface b{4, make_address("127.0.0.6")};
  auto first = stored.observe({a});
  EXPECT_EQ(first.added, std::vector<IpIface>{a});
  EXPECT_TRUE(first.removed.empty());
  // An address change is one removal and one addition.
  auto second = stored.observe({b});
  EXPECT_EQ(second.added, std::vector<IpIface>{b});
  EXPECT_EQ(second.removed, std::vector<IpIface>{a});
  EXPECT_EQ(stored.current(), std::set<IpIface>{b});
}

}  // namespace
}  // namespace zelto::discovery_multicast::interface
