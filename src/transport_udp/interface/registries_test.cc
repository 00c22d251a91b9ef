#include "transport_udp/interface/registries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/test_sink.h"
#include "transport_udp/socket/test_support.h"
#include "transports/overlay/overlay_address.h"
#include "transports/overlay/overlay_manager.h"

namespace zelto::transport_udp {
namespace {

using transports::ConnectionId;

using testing::announce;
using testing::endpoint;
using testing::v6;

// One interface's registries with its overlay manager; each step logs, and the test reads the mapping both ways.
struct Bed {
  OverlayOwnerRegistry owners;
  transports::OverlayManager<SocketAddr> overlay{v6("fe80::1:2:0:5")};
  logging::LogCapture log;

  // What the worker does for a new owner: register, then point the neighbour at its address.
  bool claim(const SocketAddr& n, OverlayOwner owner, std::optional<Ipv6Address> requested) {
    if (!owners.register_owner(n, std::move(owner), requested)) return false;
    point_neighbour_at(overlay, n, requested.value_or(neighbour_jumpstart_address(n)));
    return true;
  }
  void release(const SocketAddr& n, const OverlayOwner& owner) { release_overlay_owner(owners, overlay, n, owner); }
  // The address `n` is mapped to, checked to map back to `n`.
  std::optional<Ipv6Address> mapped(const SocketAddr& n) {
    auto a = overlay.neighbour_address(n);
    if (a) { EXPECT_EQ(overlay.neighbour_of(*a), n); }
    return a;
  }
  std::size_t logged(std::string_view message) { return log.count(message); }
};

TEST(OverlayOwners, TheNewestOwnerDecidesAndReleasesFallBack) {
  const auto n = endpoint("192.168.1.9", 4040);
  const auto jump = neighbour_jumpstart_address(n);
  const auto c1 = OverlayOwner::candidate(ConnectionId{1});
  const auto l1 = OverlayOwner::lease(UdpOverlayLeaseId::create());

  struct Step {
    const char* what;
    std::function<void(Bed&)> act;
    std::optional<Ipv6Address> expect;
    const char* message;
  };
  // Candidate c1 (no address) then lease l1 (b4c9::8): the lease decides; releasing it restores c1's jump-start
  // address; releasing c1 then empties the neighbour.
  Bed b;
  const std::vector<Step> steps = {
      {"c1", [&](Bed& x) { EXPECT_TRUE(x.claim(n, c1, std::nullopt)); }, jump, nullptr},
      {"l1", [&](Bed& x) { EXPECT_TRUE(x.claim(n, l1, v6("b4c9::8"))); }, v6("b4c9::8"), nullptr},
      {"release l1", [&](Bed& x) { x.release(n, l1); }, jump, "Restored previous UDP overlay owner"},
      {"release c1", [&](Bed& x) { x.release(n, c1); }, std::nullopt, "Released final UDP overlay owner"},
      {"release c1 again", [&](Bed& x) { x.release(n, c1); }, std::nullopt, "Ignored stale UDP overlay owner cleanup"},
  };
  for (const auto& s : steps) {
    s.act(b);
    EXPECT_EQ(b.mapped(n), s.expect) << s.what;
    if (s.message) { EXPECT_EQ(b.logged(s.message), 1u) << s.what; }
  }
  EXPECT_EQ(b.owners.size(), 0u);
  // The final release named the address it unmapped, and the address no longer reaches anyone.
  EXPECT_FALSE(b.overlay.neighbour_of(jump).has_value());
  bool removed_named = false;
  for (const auto& e : b.log.events()) {
    if (e.message != "Released final UDP overlay owner") continue;
    for (const auto& f : e.fields)
      removed_named |= f.name == "removed" && f.value == logging::FieldValue(jump.to_string());
  }
  EXPECT_TRUE(removed_named);
}

TEST(OverlayOwners, ReleasingAnOlderOwnerLeavesTheCurrentMapping) {
  Bed b;
  const auto n = endpoint("fe80::9", 4040);
  const auto c1 = OverlayOwner::candidate(ConnectionId{1});
  const auto l1 = OverlayOwner::lease(UdpOverlayLeaseId::create());
  ASSERT_TRUE(b.claim(n, c1, v6("b4c9::1")));
  ASSERT_TRUE(b.claim(n, l1, v6("b4c9::2")));
  b.release(n, c1);
  EXPECT_EQ(b.logged("Released non-owning UDP overlay registration"), 1u);
  EXPECT_EQ(b.mapped(n), v6("b4c9::2"));
  // The old address of the neighbour reaches nothing once the lease took over.
  EXPECT_FALSE(b.overlay.neighbour_of(v6("b4c9::1")).has_value());
  ASSERT_NE(b.owners.owners(n), nullptr);
  EXPECT_EQ(b.owners.owners(n)->size(), 1u);
}

TEST(OverlayOwners, SameOwnerIsRefusedPerNeighbourAndLeasesGoByToken) {
  OverlayOwnerRegistry owners;
  const auto n = endpoint("127.0.0.1", 1);
  const auto m = endpoint("127.0.0.2", 1);
  const auto lease = UdpOverlayLeaseId::create();
  const auto twin = UdpOverlayLeaseId::create();  // equal content, another token
  struct Case {
    const char* what;
    SocketAddr neighbour;
    OverlayOwner owner;
    bool added;
  };
  {
    const std::vector<Case> cases = {
        {"candidate 5", n, OverlayOwner::candidate(ConnectionId{5}), true},
        {"candidate 5 again", n, OverlayOwner::candidate(ConnectionId{5}), false},
        // The worker refuses one id for two neighbours earlier; this registry does not.
        {"candidate 5 elsewhere", m, OverlayOwner::candidate(ConnectionId{5}), true},
        {"lease", n, OverlayOwner::lease(lease), true},
        {"same lease token", n, OverlayOwner::lease(lease), false},
        {"another lease token", n, OverlayOwner::lease(twin), true},
    };
    for (const auto& c : cases) EXPECT_EQ(owners.register_owner(c.neighbour, c.owner, std::nullopt), c.added) << c.what;
  }
  // A refused lease does not keep the token: the registry holds one reference, the test one.
  EXPECT_EQ(lease.use_count(), 2);
  EXPECT_EQ(owners.owners(n)->size(), 3u);
}

TEST(OverlayOwners, NeighboursDifferingOnlyInScopeOrFlowAreDistinct) {
  OverlayOwnerRegistry owners;
  SocketAddr a(boost::asio::ip::make_address_v6("fe80::1%1"), 9);
  SocketAddr b(boost::asio::ip::make_address_v6("fe80::1%2"), 9);
  SocketAddr c = a;
  reinterpret_cast<sockaddr_in6*>(c.data())->sin6_flowinfo = 5;
  const auto owner = OverlayOwner::candidate(ConnectionId{1});
  EXPECT_TRUE(owners.register_owner(a, owner, std::nullopt));
  EXPECT_TRUE(owners.register_owner(b, owner, std::nullopt));
  EXPECT_TRUE(owners.register_owner(c, owner, std::nullopt));
  EXPECT_EQ(owners.size(), 3u);
  // And each has a jump-start address of its own.
  EXPECT_NE(neighbour_jumpstart_address(a), neighbour_jumpstart_address(b));
  EXPECT_NE(neighbour_jumpstart_address(a), neighbour_jumpstart_address(c));
}

TEST(CandidateRegistry, AnnounceIndexFollowsTheCandidates) {
  CandidateRegistry r;
  const auto a = announce("A1", 7);
  const auto a_other_network = announce("A1", 8);  // same text, another field: another key
  r.add(ConnectionId{1}, {a, endpoint("127.0.0.1", 1)});
  r.add(ConnectionId{2}, {a, endpoint("127.0.0.2", 1)});
  r.add(ConnectionId{3}, {a_other_network, endpoint("127.0.0.3", 1)});
  r.add(ConnectionId{4}, {std::nullopt, endpoint("127.0.0.4", 1)});
  EXPECT_EQ(r.announce_entries(), 2u);
  EXPECT_EQ(r.ids_under(a), (std::set<ConnectionId>{ConnectionId{1}, ConnectionId{2}}));

  // Without an announce the index is untouched; removing an absent id gives nothing.
  EXPECT_TRUE(r.remove_by_id(ConnectionId{4}).has_value());
  EXPECT_FALSE(r.remove_by_id(ConnectionId{4}).has_value());
  EXPECT_EQ(r.announce_entries(), 2u);

  EXPECT_EQ(r.remove_by_id(ConnectionId{1})->neighbour_id, endpoint("127.0.0.1", 1));
  EXPECT_EQ(r.ids_under(a), (std::set<ConnectionId>{ConnectionId{2}}));
  // The last candidate under an announce takes its entry along.
  r.remove_by_id(ConnectionId{2});
  EXPECT_EQ(r.announce_entries(), 1u);
  EXPECT_EQ(r.take_announce(a_other_network), (std::vector<ConnectionId>{ConnectionId{3}}));
  EXPECT_EQ(r.announce_entries(), 0u);
  // Taking the index leaves the records for the caller to remove by id.
  EXPECT_TRUE(r.contains(ConnectionId{3}));
}

}  // namespace
}  // namespace zelto::transport_udp
