#include "ip_router/router.h"

#include <gtest/gtest.h>

#include <map>

#include "ip_router/test_fixture.h"
#include "zql_shared/collection_change_notifier.h"

namespace zelto::ip_router {
namespace {

using namespace testing;
using namespace std::chrono_literals;

struct Answer {
  ParsedIpv6 ip;
  Icmpv6Type type;
  std::vector<std::uint8_t> bytes;
};

// The one ICMPv6 message the link was handed, checked and read.
std::optional<Answer> only_icmp(RecordingLink& l) {
  auto sent = l.take_sent();
  if (sent.size() != 1) return std::nullopt;
  std::vector<std::uint8_t> bytes = *sent[0].first;
  auto parsed = parse_ipv6_packet(bytes);
  if (!parsed || parsed->upper_protocol != kProtoIcmpv6) return std::nullopt;
  if (!parse_icmpv6(parsed->header, parsed->upper)) return std::nullopt;
  auto type = Icmpv6Type::from_header(parsed->upper);
  return Answer{*parsed, type, std::move(bytes)};
}

using RouterTest = RouterFixture;

TEST_F(RouterTest, OutboundHeaderDefaults) {
  auto b = router.create_outbound_packet(addr("b4c9::2"));
  EXPECT_EQ(b.header().hop_limit, 64);
  EXPECT_EQ(b.header().traffic_class, 0);
  EXPECT_EQ(b.header().flow_label, 0u);
  EXPECT_EQ(b.header().source, local);
  EXPECT_EQ(router.create_outbound_packet(addr("b4c9::2"), 7).header().hop_limit, 7);
  auto s = router.create_outbound_packet_with_source(addr("fe80::5"), addr("fe80::6"));
  EXPECT_EQ(s.header().source, addr("fe80::5"));
}

TEST_F(RouterTest, ErrorsAreCutTo1280BytesAndEchoesAreNot) {
  std::vector<std::uint8_t> payload(2000, 0x5a);
  auto echo = router.create_outbound_packet(addr("b4c9::2"));
  echo.icmpv6_with_payload(Icmpv6Type::echo_reply(1, 2), payload);
  EXPECT_EQ(echo.packet()->size(), 40u + 8u + 2000u);
  auto du = router.create_outbound_packet(addr("b4c9::2"));
  du.icmpv6_with_payload(Icmpv6Type::destination_unreachable(0), payload);
  ASSERT_EQ(du.packet()->size(), 1280u);
  auto parsed = parse_ipv6_packet(*du.packet());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->upper.size(), 8u + 1232u);
  EXPECT_TRUE(parse_icmpv6(parsed->header, parsed->upper));
}

TEST_F(RouterTest, SendOnInterfaceChecksTheLinkAndItsMtu) {
  struct Case {
    std::size_t payload;  // UDP payload; the packet is 48 bytes longer
    bool known_interface;
    std::string want;  // empty: sent
  };
  const Case cases[] = {
      {1452, true, ""},
      {1453, true, "ICMPv6 Response: PacketTooBig { mtu: 1500 }"},
      {10, false, "An internal error occurred: The requested interface is not available"},
  };
  for (const auto& c : cases) {
    auto b = router.create_outbound_packet(addr("b4c9::2"));
    std::vector<std::uint8_t> payload(c.payload, 1);
    b.udp(1, 2).with_payload(payload);
    auto id = c.known_interface ? InterfaceId::from_interface_address(link->address()) : InterfaceId{42};
    auto r = vt.run(b.send_on_interface(id, addr("fe80::9")));
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.payload;
      auto sent = link->take_sent();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].first->size(), 1500u);
      EXPECT_EQ(sent[0].second, addr("fe80::9"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_TRUE(link->take_sent().empty());
    }
  }
}

class PendingTest : public RouterFixture {
 protected:
  PendingTest() {
    // No default route here: the destinations below have none until a test adds one.
    vt.run(router.with_route_table_mut([](RouteTable& t) { t = RouteTable(); }));
  }
  void send_udp(const char* destination, std::uint8_t tag) {
    auto b = router.create_outbound_packet(addr(destination));
    std::vector<std::uint8_t> payload{tag};
    b.udp(1, 2).with_payload(payload);
    auto r = vt.run(b.send());
    ASSERT_TRUE(r);
  }
  static std::uint8_t tag_of(const Packet& p) { return p->back(); }
};

TEST_F(PendingTest, PacketWaitsForItsRoute) {
  send_udp("b4c9::2", 1);
  EXPECT_TRUE(link->take_sent().empty());
  vt.advance(2s);
  add_route("b4c9::2", 128, 100, link->address(), addr("fe80::2"));
  auto sent = link->take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(tag_of(sent[0].first), 1);
  EXPECT_EQ(sent[0].second, addr("fe80::2"));
  EXPECT_EQ(router.inner()->pending_destinations(), 0u);
}

TEST_F(PendingTest, PacketsThreeSecondsOldAreGoneAtTheFlushOrTheSweep) {
  send_udp("b4c9::2", 1);
  vt.advance(3s);
  add_route("b4c9::2", 128, 100, link->address(), addr("fe80::2"));
  EXPECT_TRUE(link->take_sent().empty());

  // Without any route change, the buffer's own timer lets old packets go.
  send_udp("b4c9::3", 2);
  EXPECT_EQ(router.inner()->pending_packets(), 1u);
  vt.advance(4s);
  EXPECT_EQ(router.inner()->pending_packets(), 0u);
  EXPECT_EQ(router.inner()->pending_destinations(), 0u);
}

TEST_F(PendingTest, ThirtyThirdPacketEvictsTheOldestOfItsDestinationOnly) {
  for (std::uint8_t i = 0; i < 33; ++i) send_udp("b4c9::2", i);
  send_udp("b4c9::3", 200);
  add_route("b4c9::", 24, 100, link->address(), addr("fe80::2"));
  auto sent = link->take_sent();
  ASSERT_EQ(sent.size(), 33u);
  std::vector<std::uint8_t> to_2, to_3;
  for (auto& [p, hop] : sent) {
    auto parsed = parse_ipv6_packet(*p);
    (parsed->header.destination == addr("b4c9::2") ? to_2 : to_3).push_back(tag_of(p));
  }
  ASSERT_EQ(to_2.size(), 32u);
  EXPECT_EQ(to_2.front(), 1);
  EXPECT_EQ(to_2.back(), 32);
  EXPECT_EQ(to_3, std::vector<std::uint8_t>{200});
}

TEST_F(PendingTest, DestinationsAreBounded) {
  for (std::size_t i = 0; i < IpRouterInner::kPendingDestinations + 50; ++i) {
    Ipv6Addr d = addr("b4c9::");
    d[14] = static_cast<std::uint8_t>(i >> 8);
    d[15] = static_cast<std::uint8_t>(i);
    auto b = router.create_outbound_packet(d);
    b.udp(1, 2).with_payload(std::vector<std::uint8_t>{1});
    ASSERT_TRUE(vt.run(b.send()));
  }
  EXPECT_EQ(router.inner()->pending_destinations(), IpRouterInner::kPendingDestinations);
  // Known destinations still queue.
  send_udp("b4c9::", 9);
  EXPECT_EQ(router.inner()->pending_packets(), IpRouterInner::kPendingDestinations + 1);
}

TEST_F(PendingTest, RouteLossIsCountedAndTimed) {
  auto r1 = IpRoute{addr("fe80::2"), InterfaceId::from_interface_address(link->address()), 100,
                    Ipv6Prefix(addr("b4c9::2"), 128)};
  auto r2 = r1;
  r2.destination = Ipv6Prefix(addr("b4c9::3"), 128);
  auto r1b = r1;
  r1b.next_hop = addr("fe80::7");
  auto change = [&](auto f) { vt.run(router.with_route_table_mut(f)); };
  const auto base = metric("route_loss.count").size();  // the fixture's default route went
  change([&](RouteTable& t) { t.add_route(r1); t.add_route(r2); });
  change([&](RouteTable& t) { t.remove_route(r1); });
  EXPECT_EQ(metric("route_loss.count").size(), base + 1);
  change([&](RouteTable& t) { t.remove_route(r2); });
  EXPECT_EQ(metric("route_loss.count").size(), base + 2);
  vt.advance(2s);
  change([&](RouteTable& t) { t.add_route(r1); });
  EXPECT_EQ(metric("route_loss.duration_secs"), std::vector<std::string>{
      "histogram_record zelto.network.router.route_loss.duration_secs 2"});
  // A prefix that keeps an active route counts neither way.
  change([&](RouteTable& t) { t.add_route(r1b); t.remove_route(r1); });
  EXPECT_EQ(metric("route_loss.count").size(), base + 2);
  EXPECT_EQ(metric("route_loss.duration_secs").size(), 1u);
}

TEST_F(PendingTest, RouteLossRecordForgetsTheOldestBeyond1024) {
  auto id = InterfaceId::from_interface_address(link->address());
  auto route_n = [&](std::size_t i) {
    Ipv6Addr d = addr("b4c9::");
    d[14] = static_cast<std::uint8_t>(i >> 8);
    d[15] = static_cast<std::uint8_t>(i);
    return IpRoute{addr("fe80::2"), id, 100, Ipv6Prefix(d, 128)};
  };
  const auto base = metric("route_loss.count").size();
  vt.run(router.with_route_table_mut([&](RouteTable& t) {
    for (std::size_t i = 0; i <= 1024; ++i) t.add_route(route_n(i));
  }));
  for (std::size_t i = 0; i <= 1024; ++i) {
    vt.advance(1ms);
    vt.run(router.with_route_table_mut([&](RouteTable& t) { t.remove_route(route_n(i)); }));
  }
  EXPECT_EQ(metric("route_loss.count").size(), base + 1025);
  vt.run(router.with_route_table_mut([&](RouteTable& t) { t.add_route(route_n(0)); t.add_route(route_n(1)); }));
  // Prefix 0 was forgotten when the 1025th was lost; prefix 1 is still timed.
  EXPECT_EQ(metric("route_loss.duration_secs").size(), 1u);
}

TEST(RouterNotifier, EveryUpdateNotifiesEvenWithoutChange) {
  time::VirtualTime vt;
  auto notifier = std::make_shared<zql_shared::CollectionChangeNotifier>();
  auto router = IpRouter::build(addr("b4c9::1"))
                    .with_collection_change_notifier(notifier)
                    .build(utils::TaskExecutor(vt.handle()));
  auto rx = notifier->subscribe();
  vt.run(router.with_route_table_mut([](RouteTable&) {}));
  vt.run(router.with_route_table_mut([](RouteTable&) {}));
  auto info = rx.borrow();
  EXPECT_EQ(info->revision_of("system:network_routes"), std::optional<std::uint64_t>(2));
}

TEST_F(RouterTest, SameAddressTwiceLeavesOneInterfaceAndEndsTheFirstWorker) {
  auto first = std::make_shared<RecordingLink>(addr("fe80::20"), 1500);
  auto second = std::make_shared<RecordingLink>(addr("fe80::20"), 1500);
  vt.run(router.insert_interface(router.prepare_interface(first)));
  vt.run(router.insert_interface(router.prepare_interface(second)));
  EXPECT_EQ(router.inner()->interface_count(), 2u);  // fe80::1 and fe80::20
  EXPECT_EQ(router.inner()->find_interface(InterfaceId::from_interface_address(addr("fe80::20"))), second);
  vt.run_until_idle();
  // The first worker is gone, so its sink hands packets back.
  EXPECT_FALSE(first->receive(udp_packet("b4c9::9", "b4c9::1", kQuicPort)));
  EXPECT_TRUE(second->receive(udp_packet("b4c9::9", "b4c9::1", kQuicPort)));
}

TEST_F(RouterTest, RemovingAnInterfaceTakesItsRoutesAndWorker) {
  auto other = add_link(addr("fe80::30"), 1500);
  add_route("b4c9::5", 128, 100, other->address(), addr("fe80::31"));
  auto id = InterfaceId::from_interface_address(other->address());
  vt.run(router.remove_interface(id));
  EXPECT_EQ(router.inner()->find_interface(id), nullptr);
  EXPECT_EQ(router.get_next_hop(addr("b4c9::5"))->interface, InterfaceId::from_interface_address(link->address()));
  vt.run_until_idle();
  EXPECT_FALSE(other->receive(udp_packet("b4c9::9", "b4c9::1", kQuicPort)));
}

// ---------------------------------------------------------------- inbound

TEST_F(RouterTest, UdpToALocalAddressReachesItsSink) {
  receive(*link, udp_packet("b4c9::9", "b4c9::1", kQuicPort, 33));
  // An interface address is local too.
  receive(*link, udp_packet("b4c9::9", "fe80::1", kQuicPort, 5));
  ASSERT_EQ(sink->got.size(), 2u);
  EXPECT_EQ(sink->got[0].payload.size(), 33u);
  EXPECT_EQ(sink->got[0].ip.source, addr("b4c9::9"));
  EXPECT_EQ(sink->got[0].udp.destination_port, kQuicPort);
  EXPECT_EQ(sink->got[1].ip.destination, addr("fe80::1"));
  EXPECT_TRUE(link->take_sent().empty());
  EXPECT_EQ(metric("udp_packets_sunk").size(), 2u);
  EXPECT_EQ(metric("packets_sunk").size(), 4u);  // packets_sunk and udp_packets_sunk, twice
}

TEST_F(RouterTest, PortWithoutSinkIsAnsweredPortUnreachable) {
  auto offending = udp_packet("b4c9::9", "b4c9::1", 9999);
  receive(*link, offending);
  EXPECT_TRUE(sink->got.empty());
  auto a = only_icmp(*link);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, Icmpv6Type::destination_unreachable(4));
  EXPECT_EQ(a->ip.header.destination, addr("b4c9::9"));
  EXPECT_EQ(a->ip.header.source, local);
  EXPECT_TRUE(std::equal(offending.begin(), offending.end(), a->ip.upper.begin() + 8));
  EXPECT_EQ(metric("udp_port_unreachable").size(), 1u);
  EXPECT_TRUE(metric("icmpv6_responses_sent").empty());
}

TEST_F(RouterTest, EchoRequestIsAnswered) {
  std::vector<std::uint8_t> data = {1, 2, 3, 4, 5};
  receive(*link, build_icmpv6_packet(ip_header("b4c9::9", "b4c9::1"), Icmpv6Type::echo_request(0x1234, 7), data));
  auto a = only_icmp(*link);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, Icmpv6Type::echo_reply(0x1234, 7));
  EXPECT_EQ(a->ip.header.hop_limit, 64);
  EXPECT_EQ(a->ip.header.destination, addr("b4c9::9"));
  EXPECT_EQ(std::vector<std::uint8_t>(a->ip.upper.begin() + 8, a->ip.upper.end()), data);
  EXPECT_EQ(metric("icmpv6_inbound"),
            std::vector<std::string>{"counter_increment zelto.network.router.icmpv6_inbound{icmpv6_type=\"echo_request\"} 1"});
  EXPECT_EQ(metric("icmpv6_responses_sent"),
            std::vector<std::string>{"counter_increment zelto.network.router.icmpv6_responses_sent{icmpv6_type=\"echo_reply\"} 1"});
}

TEST_F(RouterTest, EchoAnswersCompleteOutstandingRequests) {
  auto reply_rx = router.inner()->expect_echo_answer(EchoRequest{addr("b4c9::9"), 5, 6});
  auto hop_rx = router.inner()->expect_echo_answer(EchoRequest{addr("b4c9::77"), 8, 9});
  receive(*link, build_icmpv6_packet(ip_header("b4c9::9", "b4c9::1"), Icmpv6Type::echo_reply(5, 6), {}));
  auto quoted = build_icmpv6_packet(ip_header("b4c9::1", "b4c9::77", 1), Icmpv6Type::echo_request(8, 9), {});
  receive(*link, build_icmpv6_packet(ip_header("b4c9::50", "b4c9::1"), Icmpv6Type::time_exceeded(0), quoted));
  auto reply = reply_rx.try_recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->from, addr("b4c9::9"));
  EXPECT_EQ(reply->type.kind(), Icmpv6Type::Kind::EchoReply);
  auto hop = hop_rx.try_recv();
  ASSERT_TRUE(hop);
  EXPECT_EQ(hop->from, addr("b4c9::50"));
  EXPECT_EQ(hop->type, Icmpv6Type::time_exceeded(0));
  EXPECT_TRUE(link->take_sent().empty());
}

TEST_F(RouterTest, ForwardingLowersTheHopLimitOrAnswers) {
  auto far = add_link(addr("fe80::40"), 1280);
  add_route("b4c9::40", 128, 100, far->address(), addr("fe80::41"));
  add_route("b4c9::66", 128, 100, addr("fe80::dead"), addr("fe80::41"));  // interface never registered
  struct Case {
    const char* destination;
    std::uint8_t hop_limit;
    std::size_t payload;
    std::optional<Icmpv6Type> answer;  // nothing: forwarded on `far`
  };
  const Case cases[] = {
      {"b4c9::40", 2, 10, std::nullopt},
      {"b4c9::40", 1, 10, Icmpv6Type::time_exceeded(0)},
      {"b4c9::40", 0, 10, Icmpv6Type::time_exceeded(0)},
      {"b4c9::40", 64, 1232, std::nullopt},
      {"b4c9::40", 64, 1352, Icmpv6Type::packet_too_big(1280)},
      {"b4c9::66", 64, 10, Icmpv6Type::destination_unreachable(0)},
  };
  // No default route for these: the answers go back through a route of their own.
  vt.run(router.with_route_table_mut([](RouteTable& t) { t.remove_all_routes_for_interface(InterfaceId::from_interface_address(addr("fe80::1"))); }));
  add_route("b4c9::9", 128, 100, link->address(), addr("fe80::ff"));
  for (const auto& c : cases) {
    auto packet = udp_packet("b4c9::9", c.destination, 7, c.payload, c.hop_limit);
    receive(*link, packet);
    if (!c.answer) {
      auto sent = far->take_sent();
      ASSERT_EQ(sent.size(), 1u) << c.payload;
      EXPECT_EQ(sent[0].second, addr("fe80::41"));
      auto parsed = parse_ipv6_packet(*sent[0].first);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->header.hop_limit, c.hop_limit - 1);
      EXPECT_TRUE(parse_udp(parsed->header, parsed->upper));
      EXPECT_TRUE(link->take_sent().empty());
      continue;
    }
    auto a = only_icmp(*link);
    ASSERT_TRUE(a) << c.destination << " " << int{c.hop_limit};
    EXPECT_EQ(a->type, *c.answer);
    EXPECT_EQ(a->ip.header.destination, addr("b4c9::9"));
    if (c.answer->kind() == Icmpv6Type::Kind::PacketTooBig) EXPECT_EQ(a->bytes.size(), 1280u);
    EXPECT_TRUE(far->take_sent().empty());
  }
}

TEST_F(RouterTest, NoRouteAnswerWaitsWhenTheSourceHasNoRouteEither) {
  vt.run(router.with_route_table_mut([](RouteTable& t) { t = RouteTable(); }));
  receive(*link, udp_packet("b4c9::9", "b4c9::50", 7));
  EXPECT_TRUE(link->take_sent().empty());
  EXPECT_EQ(router.inner()->pending_packets(), 1u);
  add_route("b4c9::9", 128, 100, link->address(), addr("fe80::ff"));
  auto a = only_icmp(*link);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, Icmpv6Type::destination_unreachable(0));
}

TEST_F(RouterTest, ProtocolsOtherThanUdpAndIcmpAreForwardedNotSunk) {
  auto other = add_link(addr("fe80::50"), 1500);
  add_route("b4c9::50", 128, 100, other->address(), addr("fe80::51"));
  auto tcp = [](const char* destination) {
    std::vector<std::uint8_t> segment(20, 0);
    return *build_raw_packet(ip_header("b4c9::9", destination), {}, 6, segment);
  };
  receive(*link, tcp("b4c9::1"));
  EXPECT_TRUE(link->take_sent().empty());
  EXPECT_EQ(metric("packets_dropped").size(), 1u);
  receive(*link, tcp("b4c9::50"));
  ASSERT_EQ(other->take_sent().size(), 1u);
}

TEST_F(RouterTest, ForwardedPacketKeepsItsExtensionHeadersAndFlowLabel) {
  auto other = add_link(addr("fe80::50"), 1500);
  add_route("b4c9::50", 128, 100, other->address(), addr("fe80::51"));
  std::vector<std::uint8_t> opts = {17, 0, 1, 4, 0, 0, 0, 0};  // destination options, PadN
  std::vector<std::uint8_t> upper(12, 0x77);
  auto h = ip_header("b4c9::9", "b4c9::50", 9);
  h.flow_label = 0xabcde;
  h.traffic_class = 0x2e;
  ExtensionHeader ext{60, 40, opts};
  auto packet = *build_raw_packet(h, std::span(&ext, 1), 17, upper);
  receive(*link, packet);
  auto sent = other->take_sent();
  ASSERT_EQ(sent.size(), 1u);
  auto expect = packet;
  expect[7] = 8;
  EXPECT_EQ(*sent[0].first, expect);
}

TEST_F(RouterTest, BadUpperLayersAreDroppedAndCounted) {
  auto zero = udp_packet("b4c9::9", "b4c9::1", kQuicPort);
  zero[46] = zero[47] = 0;
  auto wrong = udp_packet("b4c9::9", "b4c9::50", kQuicPort);  // forwarded packets are checked too
  wrong[50] ^= 1;
  auto short_len = udp_packet("b4c9::9", "b4c9::1", kQuicPort);
  short_len[45] = 7;
  auto bad_icmp = build_icmpv6_packet(ip_header("b4c9::9", "b4c9::1"), Icmpv6Type::echo_request(1, 1), {});
  bad_icmp[42] ^= 0xff;
  struct Case {
    std::vector<std::uint8_t> packet;
    const char* label;
  };
  const Case cases[] = {{zero, "udp_checksum"}, {wrong, "udp_checksum"}, {short_len, "udp_decode"},
                        {bad_icmp, "icmp_checksum"}};
  std::map<std::string, std::size_t> want;
  for (const auto& c : cases) {
    auto before = metric("packets_dropped").size();
    receive(*link, c.packet);
    ++want[c.label];
    EXPECT_EQ(metric(std::string("parse_errors{error_type=\"") + c.label + "\"}").size(), want[c.label]) << c.label;
    EXPECT_EQ(metric("packets_dropped").size(), before + 1) << c.label;
  }
  EXPECT_TRUE(sink->got.empty());
  EXPECT_TRUE(link->take_sent().empty());
}

// ---------------------------------------------------------------- what errors may answer

TEST_F(RouterTest, ErrorsNeverAnswerErrorsOrMulticast) {
  auto quoted = udp_packet("b4c9::1", "b4c9::9", 1);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    bool answered;
  };
  const Case cases[] = {
      {"forwarded error", build_icmpv6_packet(ip_header("b4c9::9", "b4c9::50", 1), Icmpv6Type::destination_unreachable(0), quoted), false},
      {"forwarded echo", build_icmpv6_packet(ip_header("b4c9::9", "b4c9::50", 1), Icmpv6Type::echo_request(1, 1), {}), true},
      {"to multicast", udp_packet("b4c9::9", "ff02::1", 7, 10, 1), false},
      {"from multicast", udp_packet("ff02::1", "b4c9::50", 7, 10, 1), false},
      {"from unspecified", udp_packet("::", "b4c9::50", 7, 10, 1), false},
      {"port to multicast source", udp_packet("ff02::2", "b4c9::1", 9999), false},
  };
  for (const auto& c : cases) {
    receive(*link, c.packet);
    EXPECT_EQ(link->take_sent().size(), c.answered ? 1u : 0u) << c.name;
  }
}

TEST_F(RouterTest, ErrorAnswersAreRateLimited) {
  std::size_t answered = 0;
  for (int i = 0; i < 150; ++i) {
    receive(*link, udp_packet("b4c9::9", "b4c9::50", 7, 10, 1));
    answered += link->take_sent().size();
  }
  EXPECT_EQ(answered, static_cast<std::size_t>(IpRouterInner::kIcmpErrorBurst));
  vt.advance(100ms);
  for (int i = 0; i < 50; ++i) {
    receive(*link, udp_packet("b4c9::9", "b4c9::50", 7, 10, 1));
    answered += link->take_sent().size();
  }
  EXPECT_EQ(answered, 110u);
  // Echo replies are not errors and are not limited.
  for (int i = 0; i < 5; ++i) {
    receive(*link, build_icmpv6_packet(ip_header("b4c9::9", "b4c9::1"), Icmpv6Type::echo_request(1, i), {}));
  }
  EXPECT_EQ(link->take_sent().size(), 5u);
}

}  // namespace
}  // namespace zelto::ip_router
