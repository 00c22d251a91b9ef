/*
 * Checks the outbound adapter against a real router with two recording links, and the inbound
 * adapter alone with headers made by hand. Bed puts the router on a virtual clock and runs each
 * batch to its end, so a test can read the raw IPv6 packets from the links straight afterwards and
 * compare them by byte offset.
 */
#include "peer/network/service/router_transmitter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "auth/link/peer_address.h"
#include "logging/test_sink.h"
#include "peer/network/service/network_service.h"
#include "time/virtual_time.h"

namespace zelto::peer::network::service {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using boost::asio::ip::make_address;

// Copies every packet it is given and ignores the next hop. It drops the inbound sink, so no
// traffic ever enters the router through it.
class CaptureLink : public ip_router::Interface {
 public:
  explicit CaptureLink(const char* address) : address_(*ip_router::parse_ipv6(address)) {}
  ip_router::Ipv6Addr address() const override { return address_; }
  std::uint32_t mtu() const override { return 1500; }
  runtime::Task<void> enqueue_traffic(ip_router::Packet p, std::optional<ip_router::Ipv6Addr>) override {
    std::lock_guard lk(mu);
    packets.emplace_back(*p);
    co_return;
  }
  void register_inbound_traffic_sink(ip_router::DataSink) override {}
  // Empties the record as well, so a later call returns only packets sent since.
  std::vector<Bytes> taken() {
    std::lock_guard lk(mu);
    return std::exchange(packets, {});
  }

 private:
  ip_router::Ipv6Addr address_;
  std::mutex mu;
  std::vector<Bytes> packets;
};

// Without `from` the source stays unset. An overlay destination can do without one, while a
// link-local transmit is then skipped.
link2::quic::Transmit transmit(const char* to, std::optional<const char*> from, Bytes contents, std::uint8_t ecn = 0) {
  link2::quic::Transmit t;
  t.destination = link2::quic::SocketAddress(make_address(to), kOverlayUdpPort);
  t.ecn = ecn;
  if (from) t.source = make_address(*from).to_v6();
  t.contents = std::move(contents);
  return t;
}

// Network byte order: the bytes 0xb4 0xc9 read as 46281.
std::uint16_t be16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
// The field straddles two bytes, after the four version bits. A packet that starts 0x60 0x30 has
// class 0x03.
std::uint8_t traffic_class(const Bytes& b) { return static_cast<std::uint8_t>((b[0] & 0x0f) << 4 | b[1] >> 4); }

class Bed {
 public:
  Bed() : router_(ip_router::IpRouter::build(*ip_router::parse_ipv6("b4c9::1")).build(utils::TaskExecutor(vt.handle()))) {
    for (auto* link : {&one, &two}) {
      auto p = router_->prepare_interface(*link);
      vt.run(router_->insert_interface(std::move(p)));
    }
  }
  // Hands over the whole batch and runs the task on the virtual clock. The transmitter gets only a
  // weak reference, so router_ must be alive when the task is made.
  void send(std::vector<link2::quic::Transmit> list) {
    RouterTransmitter tx(router_->inner());
    auto task = tx.send_transmits(list);
    ASSERT_TRUE(task.has_value());
    EXPECT_TRUE(list.empty()) << "the list is taken whole";
    vt.run(std::move(*task));
  }

  logging::LogCapture log;
  time::VirtualTime vt;
  // Declared after the clock because its executor is built from the clock's handle, and so
  // destroyed before it.
  std::optional<ip_router::IpRouter> router_;
  std::shared_ptr<CaptureLink> one = std::make_shared<CaptureLink>("fe80::1");
  std::shared_ptr<CaptureLink> two = std::make_shared<CaptureLink>("fe80::2");
};

TEST(RouterTransmitter, ALinkLocalTransmitLeavesOnTheSourcesInterfaceWithTheOverlayPortsAndItsEcn) {
  Bed bed;
  // Both go to the same destination and differ in source, so only the source can explain which
  // link each one leaves by.
  bed.send({transmit("fe80::9", "fe80::2", Bytes(100, 7), 3), transmit("fe80::9", "fe80::1", Bytes(20, 8))});
  auto on_two = bed.two->taken();
  auto on_one = bed.one->taken();
  ASSERT_EQ(on_two.size(), 1u);
  ASSERT_EQ(on_one.size(), 1u);
  const Bytes& p = on_two[0];
  // The IPv6 header takes 40 bytes with the next-header field at byte 6 and the source address at
  // bytes 8 to 23. The UDP ports follow at 40 and 42, and the payload after 8 bytes of UDP header.
  EXPECT_EQ(p[6], 17) << "UDP";
  EXPECT_EQ(be16(p, 40), kOverlayUdpPort);
  EXPECT_EQ(be16(p, 42), kOverlayUdpPort);
  EXPECT_EQ(p.size(), 40u + 8u + 100u);
  EXPECT_EQ(traffic_class(p) & 0x03, 3) << "the ECN codepoint in the two low bits";
  EXPECT_EQ(traffic_class(on_one[0]) & 0x03, 0) << "no ECN leaves the traffic class as built";
  EXPECT_TRUE(std::equal(p.begin() + 8, p.begin() + 24, ip_router::parse_ipv6("fe80::2")->begin())) << "its source";
}

TEST(RouterTransmitter, ATransmitWithoutSourceIsSkippedAloneAndTheRestGoes) {
  Bed bed;
  // The transmit without a source comes first, so the second one arrives only if the loop carries
  // on past it.
  bed.send({transmit("fe80::9", std::nullopt, Bytes(10, 1)), transmit("fe80::9", "fe80::1", Bytes(10, 2))});
  EXPECT_EQ(bed.one->taken().size(), 1u);
  EXPECT_EQ(bed.two->taken().size(), 0u);
}

TEST(RouterTransmitter, AnOverlayTransmitWithoutRouteWaitsAndLeavesOnceARouteIsIn) {
  Bed bed;
  bed.send({transmit("b4c9::77", std::nullopt, Bytes(30, 3))});
  EXPECT_EQ(bed.router_->inner()->pending_packets(), 1u) << "buffered, counted as sent";
  const auto dest = *ip_router::parse_ipv6("b4c9::77");
  bed.vt.run(bed.router_->with_route_table_mut([&](ip_router::RouteTable& t) {
    t.add_route(ip_router::IpRoute{.next_hop = *ip_router::parse_ipv6("fe80::77"),
                                   .interface = ip_router::InterfaceId::from_interface_address(*ip_router::parse_ipv6("fe80::1")),
                                   .metric = 100,
                                   .destination = ip_router::Ipv6Prefix(dest, 128)});
  }));
  // Gives the router the chance to release the buffered packet now that its destination has a
  // route.
  bed.vt.run_until_idle();
  auto sent = bed.one->taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::equal(sent[0].begin() + 8, sent[0].begin() + 24, ip_router::parse_ipv6("b4c9::1")->begin()))
      << "from the local overlay address";
}

// A caller can tell from the empty result that nothing was taken, and it still owns the list.
TEST(RouterTransmitter, AGoneRouterLeavesTheTransmitsWhereTheyAre) {
  std::weak_ptr<ip_router::IpRouterInner> gone;
  RouterTransmitter tx(gone);
  std::vector<link2::quic::Transmit> list{transmit("fe80::9", "fe80::1", Bytes(5, 5))};
  EXPECT_FALSE(tx.send_transmits(list).has_value());
  EXPECT_EQ(list.size(), 1u);
}

TEST(BusSink, HandsThePayloadWithAddressesAndEcnToTheBus) {
  std::optional<IncomingDatagram> got;
  BusSink sink([&](IncomingDatagram d) { got = std::move(d); });
  ip_router::Ipv6Header h;
  // Only the two low bits count as ECN, so class 0x02 must come out as codepoint 2.
  h.traffic_class = 0x02;
  h.source = *ip_router::parse_ipv6("fe80::5");
  h.destination = *ip_router::parse_ipv6("fe80::1");
  // The UDP length covers the 8-byte header and the 4 payload bytes, hence 12.
  ip_router::UdpHeader u{.source_port = 46281, .destination_port = 46281, .length = 12, .checksum = 0};
  const Bytes payload{1, 2, 3, 4};
  sink.sink(h, u, payload);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ecn, 2);
  EXPECT_EQ(got->remote.address().to_string(), "fe80::5");
  EXPECT_EQ(got->remote.port(), 46281);
  EXPECT_EQ(got->local.address().to_string(), "fe80::1");
  EXPECT_EQ(got->contents, payload);
}

}  // namespace
}  // namespace zelto::peer::network::service
