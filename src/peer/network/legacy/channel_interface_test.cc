#include "peer/network/legacy/channel_interface.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "configuration/host_test_support.h"
#include "logging/test_sink.h"
#include "time/virtual_time.h"

namespace zelto::peer::network::legacy {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

base::PeerPubkey key(std::uint8_t last) {
  Bytes k(32, 0x21);
  k.back() = last;
  return base::PeerPubkey(k);
}

auth::identity_data::IdentityData identity(const base::PeerPubkey& pk) {
  auth::identity_data::IdentityDataFields f;
  f.app_name = "app";
  f.site_id = 7;
  f.pk = pk;
  return auth::identity_data::IdentityData(std::move(f));
}

// The channel layer's side of one channel: what the multiplexer would feed in and take out.
struct ConnectionSide {
  std::optional<runtime::mpsc::Sender<channels::Inbound>> inbound;
  runtime::mpsc::Receiver<channels::Outbound> outbound;
  runtime::watch::Sender<std::uint64_t> ready_to_send;
  runtime::watch::Sender<std::optional<std::uint64_t>> acknowledged;
  runtime::watch::Sender<std::uint32_t> send_size;
  runtime::mpsc::Receiver<channels::CloseNotice> close_notices;
};

std::pair<ConnectionSide, channels::Channel> make_channel(const base::PeerPubkey& remote, channels::ProtocolFlags flags,
                                                          std::uint32_t send_size) {
  auto [in_tx, in_rx] = runtime::mpsc::channel<channels::Inbound>(1);
  auto [out_tx, out_rx] = runtime::mpsc::channel<channels::Outbound>(1);
  auto [ready_tx, ready_rx] = runtime::watch::channel<std::uint64_t>(0);
  auto [ack_tx, ack_rx] = runtime::watch::channel<std::optional<std::uint64_t>>(std::nullopt);
  auto [size_tx, size_rx] = runtime::watch::channel<std::uint32_t>(send_size);
  auto [close_tx, close_rx] = runtime::mpsc::unbounded_channel<channels::CloseNotice>();
  channels::Channel ch(channels::ChannelParts{1, 2, 3, channels::kLinkServiceId, identity(remote), 15, std::move(flags),
                                              std::move(in_rx), std::move(out_tx), std::move(ready_rx),
                                              std::move(ack_rx), std::move(size_rx), std::move(close_tx)});
  return {ConnectionSide{std::move(in_tx), std::move(out_rx), std::move(ready_tx), std::move(ack_tx), std::move(size_tx),
                         std::move(close_rx)},
          std::move(ch)};
}

Bytes ipv6_packet(const ip_router::Ipv6Addr& src, const ip_router::Ipv6Addr& dst, std::uint16_t payload) {
  Bytes b(40 + payload, 0);
  b[0] = 0x60;
  b[4] = static_cast<std::uint8_t>(payload >> 8);
  b[5] = static_cast<std::uint8_t>(payload);
  b[6] = 59;  // no next header
  b[7] = 64;
  std::copy(src.begin(), src.end(), b.begin() + 8);
  std::copy(dst.begin(), dst.end(), b.begin() + 24);
  return b;
}

// A router link that keeps what the router sends on it.
class CaptureLink : public ip_router::Interface {
 public:
  ip_router::Ipv6Addr address() const override { return *ip_router::parse_ipv6("fe80::99"); }
  std::uint32_t mtu() const override { return 1500; }
  runtime::Task<void> enqueue_traffic(ip_router::Packet p, std::optional<ip_router::Ipv6Addr>) override {
    std::lock_guard lk(mu);
    packets.emplace_back(*p);
    co_return;
  }
  void register_inbound_traffic_sink(ip_router::DataSink) override {}
  std::mutex mu;
  std::vector<Bytes> packets;
};

class Harness {
 public:
  explicit Harness(channels::ProtocolFlags flags = {}, bool replication_over_ovl = false, std::uint32_t send_size = 1000)
      : params_(std::make_shared<configuration::ParameterStore>(configuration::test_host::in_memory_parameters(exec()))),
        mesh_(std::make_shared<transports::MeshStateTracker>()),
        router_(std::make_shared<ip_router::IpRouter>(
            ip_router::IpRouter::build(auth::link::PeerAddress::from(local_).octets()).build(exec()))) {
    EXPECT_TRUE(params_->set("replication_over_ovl", replication_over_ovl).has_value());
    registration_ = std::make_shared<InterfaceRegistration>(router_, mesh_, params_, exec());
    auto [side, ch] = make_channel(remote_, std::move(flags), send_size);
    side_.emplace(std::move(side));
    channel_.emplace(std::move(ch));
  }

  utils::TaskExecutor exec() const { return utils::TaskExecutor(vt_.handle()); }
  void open() {
    registration_->channel_opened(std::move(*channel_));
    channel_.reset();
    vt_.run_until_idle();
  }
  ip_router::InterfaceId iface_id() const { return ip_router::InterfaceId::from_interface_address(link_local_of(remote_)); }
  std::optional<ip_router::IpRoute> route() const {
    return router_->route_table()->exact_route(
        ip_router::Ipv6Prefix(auth::link::PeerAddress::from(remote_).octets(), 128));
  }
  std::optional<transports::OvlPeerState> overlay() const {
    auto s = mesh_->snapshot();
    auto it = s.overlay.find(remote_);
    if (it == s.overlay.end()) return std::nullopt;
    return it->second;
  }
  // Takes one message the channel handed to the connection, marking it handed out.
  std::optional<Bytes> take_message() {
    vt_.run_until_idle();
    auto m = side_->outbound.try_recv();
    if (!m) return std::nullopt;
    side_->ready_to_send.send_modify([](std::uint64_t& n) { ++n; });
    vt_.run_until_idle();
    return channels::to_vector(m->data);
  }

  logging::LogCapture log;
  time::VirtualTime vt_;
  base::PeerPubkey local_ = key(1);
  base::PeerPubkey remote_ = key(2);
  std::shared_ptr<configuration::ParameterStore> params_;
  std::shared_ptr<transports::MeshStateTracker> mesh_;
  std::shared_ptr<ip_router::IpRouter> router_;
  std::shared_ptr<InterfaceRegistration> registration_;
  std::optional<ConnectionSide> side_;
  std::optional<channels::Channel> channel_;
};

TEST(LegacyChannelInterface, AnOpenedChannelBecomesAnInterfaceWithAFirstRouteAndItsEndTakesBothAway) {
  Harness h;
  h.open();
  ASSERT_NE(h.router_->inner()->find_interface(h.iface_id()), nullptr);
  auto r = h.route();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->metric, kInitialRouteMetric);
  EXPECT_EQ(r->interface, h.iface_id());
  ASSERT_TRUE(h.overlay().has_value()) << "the overlay connection is reported";
  EXPECT_EQ(h.overlay()->flag, 0);

  // The remote closes the channel: the interface, its route and the report all go.
  h.side_->inbound.reset();
  h.vt_.run_until_idle();
  EXPECT_EQ(h.router_->inner()->find_interface(h.iface_id()), nullptr);
  EXPECT_FALSE(h.route().has_value());
  EXPECT_FALSE(h.overlay().has_value()) << "the report is withdrawn when the channel ends";
}

TEST(LegacyChannelInterface, TheOverlayFlagNeedsPreferOvlAndTheParameter) {
  struct Case {
    channels::ProtocolFlags flags;
    bool parameter;
    std::uint8_t flag;
  };
  for (const Case& c : {Case{{4}, true, 1}, Case{{4}, false, 0}, Case{{2}, true, 0}}) {
    Harness h(c.flags, c.parameter);
    h.open();
    ASSERT_TRUE(h.overlay().has_value());
    EXPECT_EQ(h.overlay()->flag, c.flag) << c.parameter;
  }
}

TEST(LegacyChannelInterface, AChannelOpenedWithoutARouterInstallsNothing) {
  Harness h;
  h.router_.reset();
  h.open();
  EXPECT_FALSE(h.overlay().has_value());
}

TEST(LegacyChannelInterface, OutboundPacketsAreBatchedUpToTheSendSize) {
  Harness h({}, false, 1000);
  h.open();
  auto iface = h.router_->inner()->find_interface(h.iface_id());
  ASSERT_NE(iface, nullptr);
  const auto src = auth::link::PeerAddress::from(h.local_).octets();
  const auto dst = auth::link::PeerAddress::from(h.remote_).octets();
  // Queued in one go, before the channel task runs: they leave as one message of two packets
  // and one of one.
  h.vt_.run([](std::shared_ptr<ip_router::Interface> f, Bytes p) -> runtime::Task<void> {
    for (int i = 0; i < 3; ++i) co_await f->enqueue_traffic(ip_router::make_packet(p), std::nullopt);
  }(iface, ipv6_packet(src, dst, 360)));
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 4; ++i) {
    auto m = h.take_message();
    if (!m) break;
    sizes.push_back(m->size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{800, 400}));

}

TEST(LegacyChannelInterface, InboundMessagesAreSplitAndForwarded) {
  Harness h({}, false, 1000);
  h.open();
  const auto dst = auth::link::PeerAddress::from(h.remote_).octets();
  // One message of two packets for a third peer reaches the link the router forwards on.
  auto capture = std::make_shared<CaptureLink>();
  auto prepared = h.router_->prepare_interface(capture);
  const auto capture_id = prepared.id;
  h.vt_.run(h.router_->insert_interface(std::move(prepared)));
  const auto third = auth::link::PeerAddress::from(key(3)).octets();
  h.vt_.run(h.router_->with_route_table_mut([&](ip_router::RouteTable& t) {
    t.add_route(ip_router::IpRoute{.next_hop = third, .interface = capture_id, .metric = 1,
                                   .destination = ip_router::Ipv6Prefix(third, 128)});
  }));
  Bytes message = ipv6_packet(dst, third, 10);
  Bytes second = ipv6_packet(dst, third, 20);
  message.insert(message.end(), second.begin(), second.end());
  channels::Inbound inbound{channels::SharedBytes(std::move(message)), 0};
  ASSERT_TRUE(h.side_->inbound->try_send(std::move(inbound)).has_value());
  h.vt_.run_until_idle();
  std::lock_guard lk(capture->mu);
  ASSERT_EQ(capture->packets.size(), 2u);
  EXPECT_EQ(capture->packets[0].size(), 50u);
  EXPECT_EQ(capture->packets[1].size(), 60u);
}

}  // namespace
}  // namespace zelto::peer::network::legacy
