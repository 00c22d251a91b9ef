#include <gtest/gtest.h>

#include "runtime/test_util.h"
#include "transports/model/test_io.h"
#include "transports/transport/interfaces.h"

namespace zelto::transports {
namespace {

// Two kinds of reference, each identified by an address text.
template <int Kind>
class AddressRef final : public RemotePeerRef {
 public:
  // The class body never uses `Kind`; it only makes each instantiation a distinct type, which is
  // what the typeid comparison in `as` tells apart.
  explicit AddressRef(std::string address) : address(std::move(address)) {}
  bool is_same_peer(const RemotePeerRef& other) const override {
    // A reference of another kind comes back as null, so equal address texts are not enough for a
    // match.
    const auto* o = as<AddressRef>(other);
    return o != nullptr && o->address == address;
  }
  std::optional<RemoteDiscoveryAnnounce> remote_announce() const override { return std::nullopt; }
  std::optional<DiscoveryInfo> discovery_info() const override { return DiscoveryInfo("user", types::Value::null()); }
  runtime::Task<shutdown::Residue> shutdown() const override { co_return shutdown::Residue(); }
  std::string address;
};
using TcpRef = AddressRef<0>;
using UdpRef = AddressRef<1>;

TEST(RemotePeerRef, OnlyReferencesOfOneKindNameTheSamePeer) {
  TcpRef a("127.0.1.1:4040"), same("127.0.1.1:4040"), other("127.0.1.2:4040");
  // Same text as `a`, so only the type can make the comparisons below fail; they run both ways to
  // show the relation is symmetric.
  UdpRef udp("127.0.1.1:4040");
  EXPECT_TRUE(a.is_same_peer(same));
  EXPECT_FALSE(a.is_same_peer(other));
  EXPECT_FALSE(a.is_same_peer(udp));
  EXPECT_FALSE(udp.is_same_peer(a));
  EXPECT_EQ(a.type(), typeid(TcpRef));
}

// Leaves role() alone so that the interface's default is what gets tested. Its connect() reads no
// member, in keeping with the rule that the peer may be dropped while the task runs.
class FakePeer final : public RemotePeerIfc {
 public:
  std::string debug() const override { return "FakePeer"; }
  ConnectionId id() const override { return ConnectionId{5}; }
  TransportId transport_id() const override { return TransportId{1}; }
  std::optional<RemoteDiscoveryAnnounce> remote_announce() const override { return std::nullopt; }
  std::optional<base::PeerPubkey> peer_key() const override { return std::nullopt; }
  LegacyTransport transport_type() const override { return LegacyTransport::Tcp; }
  BoxedRemotePeerRef make_reference() const override { return std::make_unique<TcpRef>("h:1"); }
  types::DiscoveredPeerType connection_type() const override { return types::DiscoveredPeerType::Candidate; }
  DiscoveryInfo discovery_info() const override { return DiscoveryInfo("user", types::Value::null()); }
  runtime::Task<std::expected<PeerConnection, ConnectError>> connect() override {
    co_return PeerConnection::raw_stream(ConnectionId{5}, ConnectionRole::Client,
                                         std::make_unique<testing::MemoryIO>(std::vector<std::uint8_t>{1, 2}),
                                         TransportSettings{std::chrono::seconds(2), true, false, 3});
  }
};

TEST(PeerConnection, FormsAndSharedCells) {
  auto rt = runtime::testing::make_runtime(1);
  FakePeer peer;
  EXPECT_EQ(peer.role(), ConnectionRole::Client);
  EXPECT_TRUE(peer.make_reference()->is_same_peer(TcpRef("h:1")));

  auto dialled = rt.block_on(peer.connect());
  ASSERT_TRUE(dialled.has_value());
  EXPECT_TRUE(dialled->is_raw_stream());
  EXPECT_EQ(dialled->settings->origin, 3);
  EXPECT_EQ(dialled->settings->keepalive_interval, std::chrono::seconds(2));
  // The transport and the connection task share the cells.
  auto reason = dialled->disconnect_reason;
  // The copies are taken before anything is set. Seeing the later changes through them shows that
  // copying shares the cell instead of duplicating its value.
  auto closed = dialled->closed_locally;
  EXPECT_FALSE(reason.get());
  EXPECT_FALSE(closed.is_raised());
  dialled->disconnect_reason.set(1);
  dialled->closed_locally.raise();
  EXPECT_TRUE(reason.get());
  EXPECT_TRUE(closed.is_raised());

  InterfaceAddressPair pair;
  // Marks the pair with one byte so that the comparison below tests the addresses passed in.
  pair.remote_addr.bytes[15] = 2;
  auto l2 = PeerConnection::overlay(ConnectionId{9}, pair);
  EXPECT_EQ(l2.role, ConnectionRole::Server);
  EXPECT_FALSE(l2.settings.has_value());
  EXPECT_FALSE(l2.time_value.has_value());
  EXPECT_EQ(std::get<OverlayLink>(l2.link).addresses, pair);
  EXPECT_FALSE(l2.disconnect_reason.get());
  EXPECT_FALSE(l2.closed_locally.is_raised());
  // The neutral close signal is complete at once.
  rt.block_on(std::move(l2.close_signal));
}

}  // namespace
}  // namespace zelto::transports
