// A router on the virtual clock with links that record what they are handed, for the router's tests.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ip_router/router.h"
#include "metrics/test_support.h"
#include "time/virtual_time.h"

namespace zelto::ip_router::testing {

inline Ipv6Addr addr(const char* text) { return *parse_ipv6(text); }

class RecordingLink final : public Interface {
 public:
  RecordingLink(Ipv6Addr address, std::uint32_t mtu) : address_(address), mtu_(mtu) {}
  Ipv6Addr address() const override { return address_; }
  std::uint32_t mtu() const override { return mtu_; }
  runtime::Task<void> enqueue_traffic(Packet packet, std::optional<Ipv6Addr> next_hop) override {
    std::lock_guard lk(mu_);
    sent_.emplace_back(std::move(packet), next_hop);
    co_return;
  }
  void register_inbound_traffic_sink(DataSink sink) override {
    std::lock_guard lk(mu_);
    sink_.emplace(std::move(sink));
  }

  std::expected<void, Packet> receive(std::vector<std::uint8_t> bytes) {
    std::lock_guard lk(mu_);
    return sink_->send(make_packet(std::move(bytes)));
  }
  std::vector<std::pair<Packet, std::optional<Ipv6Addr>>> take_sent() {
    std::lock_guard lk(mu_);
    return std::exchange(sent_, {});
  }

 private:
  Ipv6Addr address_;
  std::uint32_t mtu_;
  std::mutex mu_;
  std::optional<DataSink> sink_;
  std::vector<std::pair<Packet, std::optional<Ipv6Addr>>> sent_;
};

struct RecordingSink final : UdpSink {
  struct Got {
    Ipv6Header ip;
    UdpHeader udp;
    std::vector<std::uint8_t> payload;
  };
  void sink(const Ipv6Header& ip, const UdpHeader& udp, Bytes payload) override {
    got.push_back(Got{ip, udp, std::vector<std::uint8_t>(payload.begin(), payload.end())});
  }
  std::vector<Got> got;
};

inline constexpr std::uint16_t kQuicPort = 46281;

// A router with local address b4c9::1, a sink on 46281, and one link (fe80::1, MTU 1500) that holds
// the default route back towards every sender.
class RouterFixture : public ::testing::Test {
 protected:
  RouterFixture()
      : sink(std::make_shared<RecordingSink>()),
        router(IpRouter::build(local).with_udp_sink(kQuicPort, sink).build(utils::TaskExecutor(vt.handle()))) {
    link = add_link(addr("fe80::1"), 1500);
    add_route("::", 0, 100, link->address(), addr("fe80::ff"));
  }

  std::shared_ptr<RecordingLink> add_link(Ipv6Addr a, std::uint32_t mtu) {
    auto l = std::make_shared<RecordingLink>(a, mtu);
    vt.run(router.insert_interface(router.prepare_interface(l)));
    return l;
  }
  void add_route(const char* prefix, std::uint8_t len, std::uint32_t metric, Ipv6Addr link_address, Ipv6Addr hop) {
    IpRoute r{hop, InterfaceId::from_interface_address(link_address), metric, Ipv6Prefix(addr(prefix), len)};
    vt.run(router.with_route_table_mut([r](RouteTable& t) { t.add_route(r); }));
  }
  // Hands the packet to the link's sink and lets the worker take it.
  void receive(RecordingLink& l, std::vector<std::uint8_t> bytes) {
    ASSERT_TRUE(l.receive(std::move(bytes)));
    vt.run_until_idle();
  }
  std::vector<std::string> metric(std::string_view part) const { return capture.matching(part); }

  metrics::testing::MetricsCapture capture;
  time::VirtualTime vt;
  Ipv6Addr local = addr("b4c9::1");
  std::shared_ptr<RecordingSink> sink;
  IpRouter router;
  std::shared_ptr<RecordingLink> link;
};

inline Ipv6Header ip_header(const char* source, const char* destination, std::uint8_t hop_limit = 64) {
  Ipv6Header h;
  h.source = addr(source);
  h.destination = addr(destination);
  h.hop_limit = hop_limit;
  return h;
}

inline std::vector<std::uint8_t> udp_packet(const char* source, const char* destination, std::uint16_t port,
                                            std::size_t payload_len = 10, std::uint8_t hop_limit = 64) {
  std::vector<std::uint8_t> payload(payload_len, 0xab);
  return build_udp_packet(ip_header(source, destination, hop_limit), 5000, port, payload);
}

}  // namespace zelto::ip_router::testing
