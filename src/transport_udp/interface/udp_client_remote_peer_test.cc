#include "transport_udp/interface/udp_client_remote_peer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include "time/virtual_time.h"
#include "transport_udp/socket/test_support.h"

namespace zelto::transport_udp {
namespace {

using testing::announce;
using testing::endpoint;

UdpClientRemotePeer peer(SocketAddr at, std::optional<transports::RemoteDiscoveryAnnounce> a, std::uint8_t type = 0) {
  UdpClientRemotePeer::Fields f;
  f.socket_addr = at;
  f.remote_announce = std::move(a);
  f.connection_id = transports::ConnectionId{7};
  f.transport_id = transports::TransportId{3};
  f.interface_addresses = {transports::InterfaceAddress{boost::asio::ip::make_address_v6("fe80::1").to_bytes()},
                           transports::InterfaceAddress{boost::asio::ip::make_address_v6("b4c9::2").to_bytes()}};
  f.connection_type = type;
  f.discovery_info = transports::DiscoveryInfo("unknown", types::Value());
  return UdpClientRemotePeer(std::move(f));
}

// Another transport's reference that happens to hold the same address.
class OtherRef final : public transports::RemotePeerRef {
 public:
  explicit OtherRef(SocketAddr a) : a_(a) {}
  bool is_same_peer(const transports::RemotePeerRef& other) const override { return false; }
  std::optional<transports::RemoteDiscoveryAnnounce> remote_announce() const override { return std::nullopt; }
  std::optional<transports::DiscoveryInfo> discovery_info() const override { return std::nullopt; }
  runtime::Task<shutdown::Residue> shutdown() const override { co_return shutdown::Residue(); }

 private:
  SocketAddr a_;
};

TEST(UdpClientRemotePeer, SamePeerIsSameSocketAddressOfTheSameKind) {
  SocketAddr flow = endpoint("fe80::5", 9);
  reinterpret_cast<sockaddr_in6*>(flow.data())->sin6_flowinfo = 1;
  struct Case {
    const char* what;
    SocketAddr a;
    SocketAddr b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"same v4", endpoint("127.0.0.1", 9), endpoint("127.0.0.1", 9), true},
      {"other port", endpoint("127.0.0.1", 9), endpoint("127.0.0.1", 10), false},
      {"v4 and its mapped form", endpoint("127.0.0.1", 9), endpoint("::ffff:127.0.0.1", 9), false},
      {"scope ids differ", endpoint("fe80::5%1", 9), endpoint("fe80::5%2", 9), false},
      {"flow information differs", endpoint("fe80::5", 9), flow, false},
      {"same v6", endpoint("fe80::5%1", 9), endpoint("fe80::5%1", 9), true},
  };
  for (const auto& c : cases) {
    // Announces are not compared.
    auto a = peer(c.a, announce("one")).make_reference();
    auto b = peer(c.b, announce("two")).make_reference();
    EXPECT_EQ(a->is_same_peer(*b), c.same) << c.what;
    EXPECT_EQ(b->is_same_peer(*a), c.same) << c.what;
  }
  auto ours = peer(endpoint("127.0.0.1", 9), std::nullopt).make_reference();
  EXPECT_FALSE(ours->is_same_peer(OtherRef(endpoint("127.0.0.1", 9))));
}

TEST(UdpClientRemotePeer, ConnectYieldsTheOverlayLinkAtOnce) {
  time::VirtualTime vt;
  auto p = std::make_unique<UdpClientRemotePeer>(peer(endpoint("127.0.0.1", 9), std::nullopt, 1));
  const auto expected_pair = p->fields().interface_addresses;
  auto connect = p->connect();
  // The record may go before the connect runs.
  p.reset();
  auto got = vt.run(std::move(connect));
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(std::holds_alternative<transports::OverlayLink>(got->link));
  EXPECT_EQ(std::get<transports::OverlayLink>(got->link).addresses, expected_pair);
  EXPECT_EQ(got->id, transports::ConnectionId{7});
  EXPECT_EQ(got->role, transports::ConnectionRole::Client);
  EXPECT_FALSE(got->settings.has_value());
  EXPECT_FALSE(got->remote_announce.has_value());
  EXPECT_FALSE(got->closed_locally.is_raised());
  vt.run(std::move(got->close_signal));
}

TEST(UdpClientRemotePeer, ReportsWhatTheWorkerGaveIt) {
  auto without = peer(endpoint("127.0.0.1", 9), std::nullopt, 0);
  EXPECT_FALSE(without.remote_announce().has_value());
  EXPECT_FALSE(without.make_reference()->remote_announce().has_value());
  EXPECT_FALSE(without.peer_key().has_value());
  EXPECT_EQ(without.role(), transports::ConnectionRole::Client);
  EXPECT_EQ(without.connection_type(), types::DiscoveredPeerType::Force);
  EXPECT_EQ(peer(endpoint("127.0.0.1", 9), std::nullopt, 1).connection_type(), types::DiscoveredPeerType::Candidate);
  auto with = peer(endpoint("127.0.0.1", 9), announce("A"), 1);
  EXPECT_EQ(with.make_reference()->remote_announce()->raw, "A");
  EXPECT_EQ(with.make_reference()->discovery_info()->source, "unknown");
  const auto text = with.debug();
  EXPECT_EQ(text.rfind("UdpClientRemotePeer { connection_id: ConnectionId(7), "
                       "transport_id: TransportId(3), "
                       "transport_type: Udp, socket_addr: 127.0.0.1:9, "
                       "remote_announce: Some(",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("connection_type: 1, discovery_info: "), std::string::npos) << text;
}

// A reference holds no resource, with an announce or without one: its shutdown leaves nothing.
TEST(UdpClientRemotePeer, AReferenceShutsDownToNothing) {
  time::VirtualTime vt;
  for (auto held : {std::optional<transports::RemoteDiscoveryAnnounce>(announce("one")),
                    std::optional<transports::RemoteDiscoveryAnnounce>()}) {
    SCOPED_TRACE(held ? "with an announce" : "without one");
    auto ref = peer(endpoint("127.0.0.1", 9), std::move(held)).make_reference();
    EXPECT_TRUE(vt.run(ref->shutdown()).empty());
  }
}

}  // namespace
}  // namespace zelto::transport_udp
