#include "discovery_mdns/remote_peer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/test_sink.h"
#include "runtime/test_util.h"
#include "transport_tcp/tcp_client.h"

namespace zelto::discovery_mdns {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using transports::ConnectError;
using transports::ConnectionId;
using transports::DiscoveryInfo;
using transports::PeerConnection;
using transports::RemoteDiscoveryAnnounce;
using transports::TransportId;

RemoteDiscoveryAnnounce announce(std::string raw = "peer-a") {
  RemoteDiscoveryAnnounce a;
  a.raw = std::move(raw);
  return a;
}

// An inner peer that fails or succeeds as told and names another source and type.
class ScriptedPeer final : public transports::RemotePeerIfc {
 public:
  explicit ScriptedPeer(bool succeed) : succeed_(succeed) {}
  std::string debug() const override { return "ScriptedPeer"; }
  ConnectionId id() const override { return ConnectionId{41}; }
  TransportId transport_id() const override { return TransportId{9}; }
  std::optional<RemoteDiscoveryAnnounce> remote_announce() const override { return announce(); }
  std::optional<base::PeerPubkey> peer_key() const override { return std::nullopt; }
  transports::LegacyTransport transport_type() const override { return transports::LegacyTransport::Awdl; }
  transports::BoxedRemotePeerRef make_reference() const override { return nullptr; }
  types::DiscoveredPeerType connection_type() const override { return types::DiscoveredPeerType::Force; }
  DiscoveryInfo discovery_info() const override { return DiscoveryInfo("awdl", types::Value::null()); }
  runtime::Task<std::expected<PeerConnection, ConnectError>> connect() override {
    if (succeed_) co_return PeerConnection::overlay(ConnectionId{41}, transports::InterfaceAddressPair{});
    co_return std::unexpected(ConnectError::of(ConnectError::Kind::Timeout));
  }

 private:
  bool succeed_;
};

PeerConstructor scripted(bool succeed, transports::RemotePeerIfc** made = nullptr) {
  return [succeed, made](ConnectionId, TransportId, RemoteDiscoveryAnnounce, std::uint32_t, ConnectTarget) {
    auto peer = std::make_unique<ScriptedPeer>(succeed);
    if (made != nullptr) *made = peer.get();
    return transports::BoxedRemotePeer(std::move(peer));
  };
}

TEST(ConnectableAddresses, LinkLocalNeedsAKnownInterfaceAndIPv6CarriesIt) {
  struct Case {
    const char* address;
    std::uint32_t interface_index;
    const char* text;  // empty when dropped
  };
  const Case cases[] = {
      {"169.254.1.2", 0, ""},
      {"169.254.1.2", 7, "169.254.1.2:4000"},
      {"127.0.0.1", 0, "127.0.0.1:4000"},
      {"fe80::1", 0, ""},
      {"febf::1", 0, ""},
      {"fec0::1", 0, "[fec0::1]:4000"},
      {"fe80::1", 7, "[fe80::1%7]:4000"},
      {"2001:db8::1", 7, "[2001:db8::1%7]:4000"},
      {"2001:db8::1", 0, "[2001:db8::1]:4000"},
  };
  for (const auto& c : cases) {
    logging::LogCapture log;
    platform::ServiceInfo service;
    service.port = 4000;
    service.ip_addrs = {make_address(c.address)};
    const auto got = connectable_addresses(service, c.interface_index, announce());
    if (*c.text == '\0') {
      EXPECT_TRUE(got.empty()) << c.address;
      const std::string family = make_address(c.address).is_v4() ? "IPv4" : "IPv6";
      EXPECT_TRUE(log.has("Ignoring link-local " + family + " address of `peer-a` that we can't connect to: `" +
                          c.address + "`"))
          << c.address;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.address;
    EXPECT_EQ(socket_address_text(got[0]), c.text);
    EXPECT_TRUE(log.events().empty()) << c.address;
  }
}

class RemotePeerTest : public ::testing::Test {
 protected:
  RemotePeerTest() {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<platform::VerifyRequest>();
    receiver.emplace(std::move(rx));
    cell = std::make_shared<VerificationCell>(MdnsVerificationTarget{tx, platform::ServiceRef{"first._x._tcp.local."}, 3});
  }
  transports::BoxedRemotePeer make(bool succeed, SharedVerificationCell verification) {
    return make_mdns_tcp_peer(scripted(succeed), ConnectionId{41}, TransportId{9}, announce(), 3,
                              {tcp::endpoint(make_address("127.0.0.1"), 80)}, "_http-alt", std::move(verification));
  }
  std::vector<platform::VerifyRequest> drain() {
    std::vector<platform::VerifyRequest> out;
    for (int i = 0; i < 16; ++i) {
      auto r = receiver->try_recv();
      if (!r) break;
      out.push_back(std::move(*r));
    }
    return out;
  }

  runtime::Runtime rt = runtime::testing::make_runtime(1);
  std::optional<platform::VerifyReceiver> receiver;
  SharedVerificationCell cell;
};

TEST_F(RemotePeerTest, AFailedAttemptAsksForOneReconfirmOfTheCurrentTarget) {
  auto peer = make(false, cell);
  auto first = rt.block_on(peer->connect());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind(), ConnectError::Kind::Timeout);
  EXPECT_EQ(drain(), (std::vector{platform::VerifyRequest{platform::ServiceRef{"first._x._tcp.local."}, 3}}));

  // A later report of the service moves every peer already handed out.
  {
    std::unique_lock lock(cell->mutex);
    cell->target.service_ref = platform::ServiceRef{"second._x._tcp.local."};
    cell->target.interface_index = 5;
  }
  ASSERT_FALSE(rt.block_on(peer->connect()).has_value());
  EXPECT_EQ(drain(), (std::vector{platform::VerifyRequest{platform::ServiceRef{"second._x._tcp.local."}, 5}}));

  auto good = make(true, cell);
  EXPECT_TRUE(rt.block_on(good->connect()).has_value());
  EXPECT_TRUE(drain().empty());

  // The browse has ended: nobody hears the request, and the error still comes back.
  receiver.reset();
  auto late = rt.block_on(peer->connect());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), ConnectError::Kind::Timeout);
}

TEST_F(RemotePeerTest, TheWrapperNamesItsOwnSourceAndTypeAndForwardsTheRest) {
  auto peer = make(false, cell);
  EXPECT_EQ(peer->id(), ConnectionId{41});
  EXPECT_EQ(peer->transport_id(), TransportId{9});
  EXPECT_EQ(peer->transport_type(), transports::LegacyTransport::Awdl);
  EXPECT_EQ(peer->remote_announce(), announce());
  EXPECT_EQ(peer->connection_type(), types::DiscoveredPeerType::Candidate);
  const DiscoveryInfo info = peer->discovery_info();
  EXPECT_EQ(info.source, "mdns");
  EXPECT_EQ(info.details, types::Value(types::ValueObject{
                              {"service_instance_name", types::Value("_http-alt")},
                              {"addresses", types::Value(types::ValueArray{types::Value("127.0.0.1:80")})}}));
  const std::string debug = peer->debug();
  EXPECT_TRUE(debug.starts_with("MdnsRemotePeer { inner: ScriptedPeer, service_ref: ServiceRef { full_name: "
                                "\"first._x._tcp.local.\" }, interface_index: 3, discovery_info: "))
      << debug;
  EXPECT_TRUE(debug.ends_with(", .. }")) << debug;
}

TEST_F(RemotePeerTest, WithoutACellTheInnerPeerIsHandedOutItself) {
  transports::RemotePeerIfc* inner = nullptr;
  auto peer = make_mdns_tcp_peer(scripted(false, &inner), ConnectionId{41}, TransportId{9}, announce(), 3,
                                 {tcp::endpoint(make_address("127.0.0.1"), 80)}, "_http-alt", nullptr);
  EXPECT_EQ(peer.get(), inner);
  EXPECT_EQ(peer->discovery_info().source, "awdl");
  ASSERT_FALSE(rt.block_on(peer->connect()).has_value());
  EXPECT_TRUE(drain().empty());
}

TEST(LanPeerConstructor, BuildsATcpClientPeerOfTheResolvedAddresses) {
  const std::vector addresses{tcp::endpoint(make_address("127.0.0.1"), 80),
                              tcp::endpoint(boost::asio::ip::address_v6(make_address("fe80::1").to_v6().to_bytes(), 4),
                                            80)};
  auto construct = lan_peer_constructor(service_registry::ServiceRegistry(), "_http-alt");
  auto peer = construct(ConnectionId{12}, TransportId{2}, announce(), 4, addresses);
  auto* tcp_peer = dynamic_cast<transport_tcp::TcpClientRemotePeer*>(peer.get());
  ASSERT_NE(tcp_peer, nullptr);
  EXPECT_EQ(tcp_peer->id(), ConnectionId{12});
  EXPECT_EQ(tcp_peer->transport_id(), TransportId{2});
  EXPECT_EQ(tcp_peer->interface_index(), 4u);
  EXPECT_EQ(tcp_peer->connect_method(), transport_tcp::ConnectMethod(transport_tcp::Sockets{addresses}));
  EXPECT_EQ(tcp_peer->connection_type(), types::DiscoveredPeerType::Candidate);
  EXPECT_EQ(tcp_peer->remote_announce(), announce());
  EXPECT_EQ(tcp_peer->discovery_info().source, "mdns");
  EXPECT_EQ(tcp_peer->discovery_info().details,
            types::Value(types::ValueObject{
                {"service_instance_name", types::Value("_http-alt")},
                {"addresses", types::Value(types::ValueArray{types::Value("127.0.0.1:80"),
                                                             types::Value("[fe80::1%4]:80")})}}));
}

}  // namespace
}  // namespace zelto::discovery_mdns
