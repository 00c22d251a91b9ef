// Two network services with real link identities on the virtual clock, their routers joined by one
// point-to-point link: what one end is asked to send arrives at the other end's router. The QUIC
// bus of each runs through its router, so an overlay connect to the other's peer key reaches it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "auth/client/client_test_env.h"
#include "auth/link/peer_address.h"
#include "ip_router/router.h"
#include "peer/network/service/network_service.h"
#include "transports/mesh_event/mesh_state.h"

namespace zelto::peer::network::service::testing {

// One end of a point-to-point link.
class WireEnd final : public ip_router::Interface {
 public:
  explicit WireEnd(const char* address) : address_(*ip_router::parse_ipv6(address)) {}
  explicit WireEnd(ip_router::Ipv6Addr address) : address_(address) {}
  ip_router::Ipv6Addr address() const override { return address_; }
  std::uint32_t mtu() const override { return 1500; }
  runtime::Task<void> enqueue_traffic(ip_router::Packet p, std::optional<ip_router::Ipv6Addr>) override {
    std::shared_ptr<WireEnd> other = peer.lock();
    if (other) other->deliver(std::move(p));
    co_return;
  }
  void register_inbound_traffic_sink(ip_router::DataSink sink) override {
    std::lock_guard lk(mu_);
    sink_.emplace(std::move(sink));
  }
  void deliver(ip_router::Packet p) {
    std::lock_guard lk(mu_);
    ++delivered;
    if (sink_) (void)sink_->send(std::move(p));
  }
  std::weak_ptr<WireEnd> peer;
  std::size_t delivered = 0;

 private:
  ip_router::Ipv6Addr address_;
  std::mutex mu_;
  std::optional<ip_router::DataSink> sink_;
};

// One side: its identity, mesh state, network service and end of the link.
struct LinkedService {
  std::shared_ptr<auth::client::AuthClient> identity;
  std::shared_ptr<transports::MeshStateTracker> mesh = std::make_shared<transports::MeshStateTracker>();
  std::shared_ptr<NetworkService> service;
  std::shared_ptr<WireEnd> link;
  base::PeerPubkey key() const { return *identity->peer_public_key().borrow(); }
  auth::link::PeerAddress address() const { return auth::link::PeerAddress::from(key()); }
};

// Two peers of one offline playground application (in `dir_a`, `dir_b`), each with its network
// service and its end of the link (fe80::a, fe80::b); nothing registered or routed yet.
inline void open_linked(auth::client::testing::ClientEnv& env, const std::filesystem::path& dir_a,
                        const std::filesystem::path& dir_b, LinkedService& a, LinkedService& b) {
  namespace ic = auth::identity_config;
  a.identity = env.open(ic::OfflinePlaygroundIdentityConfig{"app", 5}, dir_a);
  b.identity = env.open(ic::OfflinePlaygroundIdentityConfig{"app", 6}, dir_b);
  ASSERT_TRUE(a.identity && b.identity);
  a.link = std::make_shared<WireEnd>("fe80::a");
  b.link = std::make_shared<WireEnd>("fe80::b");
  a.link->peer = b.link;
  b.link->peer = a.link;
  auto params = env.registry.get<configuration::ParameterStore>();
  for (LinkedService* s : {&a, &b}) {
    s->service = NetworkService::create(NetworkServiceInputs{
        .executor = env.executor,
        .params = params,
        .mesh_state = s->mesh,
        .channel_repo = nullptr,
        .local_key = s->key(),
        .notifier = nullptr,
        .datastreams = nullptr,
        .udp_sink = nullptr,
        .identity = s->identity,
        .connecting_callback = {},
        .stages = {},
    });
    ASSERT_TRUE(s->service->quic_bus());
  }
}

// Registers both link ends and routes each side's overlay address over the link at `metric`.
inline void join_linked(auth::client::testing::ClientEnv& env, LinkedService& a, LinkedService& b,
                        std::uint32_t metric = 100) {
  env.run(a.service->register_interface(1, a.link));
  env.run(b.service->register_interface(1, b.link));
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    const ip_router::IpRoute route{
        .next_hop = to->link->address(),
        .interface = ip_router::InterfaceId::from_interface_address(from->link->address()),
        .metric = metric,
        .destination = ip_router::Ipv6Prefix(to->address().octets(), 128),
    };
    auto router = from->service->router().lock();
    ASSERT_TRUE(router);
    env.run(router->with_route_table_mut([route](ip_router::RouteTable& t) { t.add_route(route); }));
  }
}

// Shuts both services down, then both identities.
inline void close_linked(auth::client::testing::ClientEnv& env, LinkedService& a, LinkedService& b) {
  for (LinkedService* s : {&a, &b})
    if (s->service) (void)env.run(s->service->shutdown());
  env.vt.run_until_idle();
  for (LinkedService* s : {&a, &b})
    if (s->identity) (void)env.run(s->identity->shutdown());
}

}  // namespace zelto::peer::network::service::testing
