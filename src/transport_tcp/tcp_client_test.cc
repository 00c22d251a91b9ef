#include "transport_tcp/tcp_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include "transport_tcp/listener.h"
#include "transport_tcp/tcp_server.h"
#include "transports/network/external_peers.h"
#include "transport_tcp/test_fixture.h"

namespace zelto::transport_tcp {
namespace {

using testing::TcpBed;
using types::DiscoveredPeer;
using types::DiscoveredPeerType;
using Kind = TcpClientRequest::Kind;

DiscoveredPeer peer(const std::string& url, std::optional<DiscoveredPeerType> type = std::nullopt,
                    std::optional<std::string> hint = std::nullopt) {
  DiscoveredPeer p;
  p.address = boost::urls::url(url);
  p.type = type;
  p.discovery_hint = std::move(hint);
  return p;
}

std::string valid_announce() { return transports::LocalAnnounceData{}.into_discovery_format().display(); }

class ClientTransportTest : public ::testing::Test {
 protected:
  ClientTransportTest() {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<TcpClientRequest>();
    requests.emplace(std::move(tx));
    transport.emplace(create_tcp_client_transport(bed.manager, std::move(rx), bed.registry));
    bed.vt.run_until_idle();
  }
  void send(Kind kind, DiscoveredPeer p) {
    ASSERT_TRUE(requests->try_send(TcpClientRequest{kind, std::move(p)}).has_value());
    bed.vt.run_until_idle();
  }
  std::vector<std::string> events() {
    std::lock_guard lk(bed.fake->mu);
    return bed.fake->events;
  }
  TcpClientRemotePeer& reported(std::size_t i) { return static_cast<TcpClientRemotePeer&>(*bed.fake->peers.at(i)); }

  TcpBed bed;
  std::optional<runtime::mpsc::Sender<TcpClientRequest>> requests;
  std::optional<utils::KronTaskHandle<void>> transport;
};

TEST_F(ClientTransportTest, EachDistinctPeerAppearsOnceWithItsOwnId) {
  send(Kind::Add, peer("tcp://127.0.1.1:4040"));
  send(Kind::Add, peer("tcp://127.0.1.1:4040"));
  send(Kind::Add, peer("tcp://127.0.1.1:4040", DiscoveredPeerType::Candidate));
  send(Kind::Add, peer("tcp://127.0.1.1:4040", std::nullopt, "hint"));
  ASSERT_EQ(bed.fake->peers.size(), 3u);
  EXPECT_LT(reported(0).id(), reported(1).id());
  EXPECT_LT(reported(1).id(), reported(2).id());
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reported(i).transport_id(), transports::TransportId{9});
    EXPECT_EQ(reported(i).transport_type(), transports::LegacyTransport::Tcp);
    EXPECT_EQ(reported(i).role(), transports::ConnectionRole::Client);
    EXPECT_FALSE(reported(i).peer_key().has_value());
    EXPECT_FALSE(reported(i).interface_index().has_value());
  }
  // Removing a peer that was never added reports nothing; a known one disappears once.
  send(Kind::Remove, peer("tcp://127.0.1.9:4040"));
  send(Kind::Remove, peer("tcp://127.0.1.1:4040"));
  send(Kind::Remove, peer("tcp://127.0.1.1:4040"));
  auto id = std::to_string(reported(0).id().value);
  EXPECT_EQ(events(), (std::vector<std::string>{"appeared " + id, "appeared " + std::to_string(reported(1).id().value),
                                                "appeared " + std::to_string(reported(2).id().value),
                                                "disappeared " + id}));
}

TEST_F(ClientTransportTest, TypeAnnounceAndDiscoveryInfoOfAnAddedPeer) {
  auto announce = valid_announce();
  ASSERT_TRUE(transports::RemoteDiscoveryAnnounce::from_str(announce).has_value());
  ASSERT_FALSE(transports::RemoteDiscoveryAnnounce::from_str("C*").has_value());
  send(Kind::Add, peer("tcp://a.local:1", std::nullopt));
  send(Kind::Add, peer("tcp://b.local:1", DiscoveredPeerType::Candidate, announce));
  send(Kind::Add, peer("tcp://c.local:1", DiscoveredPeerType::Force, "C*"));
  ASSERT_EQ(bed.fake->peers.size(), 3u);
  EXPECT_EQ(reported(0).connection_type(), DiscoveredPeerType::Candidate);
  EXPECT_EQ(reported(1).connection_type(), DiscoveredPeerType::Candidate);
  EXPECT_EQ(reported(2).connection_type(), DiscoveredPeerType::Force);
  EXPECT_FALSE(reported(0).remote_announce().has_value());
  ASSERT_TRUE(reported(1).remote_announce().has_value());
  EXPECT_EQ(reported(1).remote_announce()->raw, announce);
  EXPECT_FALSE(reported(2).remote_announce().has_value());
  auto info = reported(1).discovery_info();
  EXPECT_EQ(info.source, "user");
  EXPECT_EQ(info.details, types::Value(types::ValueObject{{"url", types::Value("tcp://b.local:1")}}));
  EXPECT_EQ(reported(1).connect_method().debug(), "UrlResolution(tcp://b.local:1)");
}

TEST_F(ClientTransportTest, PeersOfTheParameterAreAddedAndRemovedToo) {
  auto set = [&](std::vector<DiscoveredPeer> peers) {
    ASSERT_TRUE(bed.params()
                    .set_value(std::string(transports::kDiscoveredPeersParameter), types::discovered_peers_to_value(peers),
                               configuration::PersistMode::MemoryOnly)
                    .has_value());
    bed.vt.run_until_idle();
  };
  set({peer("tcp://127.0.1.1:1", DiscoveredPeerType::Force), peer("udp://127.0.1.2:1", DiscoveredPeerType::Force)});
  ASSERT_EQ(bed.fake->peers.size(), 1u);
  auto first = reported(0).id().value;
  // A changed type is the old peer's removal, then the new one's addition.
  set({peer("tcp://127.0.1.1:1", DiscoveredPeerType::Candidate)});
  ASSERT_EQ(bed.fake->peers.size(), 2u);
  auto second = reported(1).id().value;
  EXPECT_EQ(events(), (std::vector<std::string>{"appeared " + std::to_string(first), "disappeared " + std::to_string(first),
                                                "appeared " + std::to_string(second)}));
}

TEST_F(ClientTransportTest, ClosingTheRequestChannelEndsTheTaskWithoutDisappearances) {
  send(Kind::Add, peer("tcp://127.0.1.1:4040"));
  requests.reset();
  EXPECT_TRUE(bed.pump_until([&] { return transport->is_finished(); }));
  EXPECT_EQ(events().size(), 1u);
}

// A peer added by address connects through its URL and counts under "user".
TEST_F(ClientTransportTest, AnAddedPeerConnectsToItsUrl) {
  auto listener = bind_listener(bed.registry, "127.0.0.1:0", true);
  send(Kind::Add, peer("tcp://127.0.0.1:" + std::to_string(listener->local_address()->port())));
  send(Kind::Add, peer("tcp://127.0.0.1"));
  ASSERT_EQ(bed.fake->peers.size(), 2u);
  auto ok = bed.run(reported(0).connect());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->id, reported(0).id());
  EXPECT_EQ(ok->settings->origin, kOriginUrl);
  auto missing = bed.run(reported(1).connect());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), transports::ConnectError::Kind::MissingPort);
  EXPECT_EQ(bed.count_matching("counter_increment zelto.transport.tcp.connect.failures{",
                               {"origin=\"user\"", "reason=\"missing_port\""}),
            1u);
}

TEST(TcpClientRemotePeerRef, IdentifiesAPeerByMethodInterfaceAndAnnounce) {
  using boost::asio::ip::make_address_v6;
  using boost::asio::ip::tcp;
  auto announce = transports::RemoteDiscoveryAnnounce::from_str(valid_announce());
  ASSERT_TRUE(announce.has_value());
  auto url = [](const char* u) { return ConnectMethod(UrlResolution{boost::urls::url(u)}); };
  auto scoped = [](unsigned long scope) {
    auto a = make_address_v6("fe80::1");
    a.scope_id(scope);
    return ConnectMethod(Sockets{{tcp::endpoint(a, 4040)}});
  };
  transports::DiscoveryInfo user("user", types::Value::null()), mdns("mdns", types::Value::null());
  TcpClientRemotePeerRef base(url("tcp://h:1"), 3u, *announce, user);
  struct Case {
    TcpClientRemotePeerRef other;
    bool same;
  };
  const Case cases[] = {
      {TcpClientRemotePeerRef(url("tcp://h:1"), 3u, *announce, mdns), true},  // discovery info is not compared
      {TcpClientRemotePeerRef(url("tcp://h:2"), 3u, *announce, user), false},
      {TcpClientRemotePeerRef(url("tcp://h:1"), std::nullopt, *announce, user), false},
      {TcpClientRemotePeerRef(url("tcp://h:1"), 3u, std::nullopt, user), false},
      {TcpClientRemotePeerRef(scoped(0), 3u, *announce, user), false},
  };
  for (const auto& c : cases) EXPECT_EQ(base.is_same_peer(c.other), c.same);
  EXPECT_TRUE(TcpClientRemotePeerRef(url("tcp://h:1"), std::nullopt, std::nullopt, user)
                  .is_same_peer(TcpClientRemotePeerRef(url("tcp://h:1"), std::nullopt, std::nullopt, mdns)));
  // Socket addresses compare whole: another scope is another address.
  EXPECT_TRUE(TcpClientRemotePeerRef(scoped(2), {}, {}, user).is_same_peer(TcpClientRemotePeerRef(scoped(2), {}, {}, user)));
  EXPECT_FALSE(TcpClientRemotePeerRef(scoped(2), {}, {}, user).is_same_peer(TcpClientRemotePeerRef(scoped(3), {}, {}, user)));
  auto flowing = [&](std::uint32_t flow) {
    auto e = std::get<Sockets>(scoped(2).variant()).addresses.front();
    reinterpret_cast<sockaddr_in6*>(e.data())->sin6_flowinfo = flow;
    return TcpClientRemotePeerRef(ConnectMethod(Sockets{{e}}), {}, {}, user);
  };
  EXPECT_TRUE(flowing(5).is_same_peer(flowing(5)));
  EXPECT_FALSE(flowing(5).is_same_peer(flowing(6)));
  EXPECT_FALSE(TcpClientRemotePeerRef(scoped(2), {}, {}, user)
                   .is_same_peer(TcpClientRemotePeerRef(ConnectMethod(Sockets{{}}), {}, {}, user)));

  // A reference of another kind is never the same peer.
  class OtherRef final : public transports::RemotePeerRef {
   public:
    bool is_same_peer(const RemotePeerRef&) const override { return true; }
    std::optional<transports::RemoteDiscoveryAnnounce> remote_announce() const override { return std::nullopt; }
    std::optional<transports::DiscoveryInfo> discovery_info() const override { return std::nullopt; }
    runtime::Task<shutdown::Residue> shutdown() const override { co_return shutdown::Residue(); }
  };
  EXPECT_FALSE(base.is_same_peer(OtherRef()));
}

}  // namespace
}  // namespace zelto::transport_tcp
