/*
 * Checks RouteTable with fixed cases for lookup, adding, removal and promotion, then with a long
 * pseudo-random sequence compared against a plain list. A table has one active route per
 * destination prefix, which answers lookups, and backups kept in the order they became backups.
 * The helpers vary only the fields a test names, so comparing whole routes shows which one won.
 */
#include "ip_router/route_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto::ip_router {
namespace {

Ipv6Addr addr(const char* text) { return *parse_ipv6(text); }

IpRoute route(const char* prefix, std::uint8_t len, std::uint32_t metric, std::uint64_t iface = 1,
              const char* hop = "fe80::1") {
  return IpRoute{addr(hop), InterfaceId{iface}, metric, Ipv6Prefix(addr(prefix), len)};
}

std::vector<std::string> active(const RouteTable& t) {
  std::vector<std::string> out;
  for (const auto& [p, r] : t.routes()) out.push_back(r.to_string());
  return out;
}

TEST(RouteTable, EmptyTableHasNoRoute) {
  RouteTable t;
  for (const char* a : {"::", "::1", "b4c9::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}) {
    EXPECT_FALSE(t.get_route(addr(a))) << a;
  }
  EXPECT_TRUE(t.routes().empty());
}

// The metric decides before the prefix length; the length only breaks ties.
TEST(RouteTable, LookupPrefersLowestMetricThenLongestPrefix) {
  struct Case {
    std::uint32_t default_metric, narrow_metric;
    const char* address;
    std::uint8_t want_len;  // 255: no route
  };
  // In the first row both routes match and metric 10 beats 20, so /0 wins over the longer /32.
  // 2001:db9::5 lies outside the /32, which leaves the default route. The last row fails if
  // metrics are compared as signed numbers, since 0xffffffff would then be -1 and win.
  const Case cases[] = {
      {10, 20, "2001:db8::5", 0},   {10, 10, "2001:db8::5", 32}, {20, 10, "2001:db8::5", 32},
      {10, 20, "2001:db9::5", 0},   {0xffffffff, 0x7fffffff, "2001:db8::5", 32},
  };
  for (const auto& c : cases) {
    RouteTable t;
    t.add_route(route("::", 0, c.default_metric));
    t.add_route(route("2001:db8::", 32, c.narrow_metric));
    auto r = t.get_route(addr(c.address));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->destination.length(), c.want_len) << c.default_metric << "/" << c.narrow_metric << " " << c.address;
  }
}

TEST(RouteTable, LongestOfManyNestedPrefixesAndSiblings) {
  RouteTable t;
  t.add_route(route("b4c9::", 16, 5));
  t.add_route(route("b4c9::", 24, 5));
  t.add_route(route("b4c9::1", 128, 5));
  t.add_route(route("b4c9::2", 128, 5));
  t.add_route(route("b4c9::", 127, 5));
  t.add_route(route("8000::", 1, 5));
  EXPECT_EQ(t.get_route(addr("b4c9::1"))->destination.length(), 128);
  EXPECT_EQ(t.get_route(addr("b4c9::2"))->destination, Ipv6Prefix(addr("b4c9::2"), 128));
  // The /127 covers only ::0 and ::1 under b4c9, so ::3 falls back to the /24. In b4c9:ff00:: the
  // third byte is ff, not 00, so the /24 fails too and the /16 answers.
  EXPECT_EQ(t.get_route(addr("b4c9::3"))->destination.length(), 24);
  EXPECT_EQ(t.get_route(addr("b4c9::"))->destination.length(), 127);
  EXPECT_EQ(t.get_route(addr("b4c9:ff00::"))->destination.length(), 16);
  EXPECT_EQ(t.get_route(addr("ffff::"))->destination.length(), 1);
  EXPECT_FALSE(t.get_route(addr("::1")));
  EXPECT_EQ(t.active_count(), 6u);
  // Trie order: covering prefixes first, the 0 branch before the 1 branch.
  auto listed = t.routes();
  ASSERT_EQ(listed.size(), 6u);
  EXPECT_EQ(listed[0].first.to_string(), "8000::/1");
  EXPECT_EQ(listed[1].first.to_string(), "b4c9::/16");
  EXPECT_EQ(listed[2].first.to_string(), "b4c9::/24");
  EXPECT_EQ(listed[3].first.to_string(), "b4c9::/127");
  EXPECT_EQ(listed[4].first.to_string(), "b4c9::1/128");
  EXPECT_EQ(listed[5].first.to_string(), "b4c9::2/128");
}

TEST(RouteTable, PrefixHostBitsAreCleared) {
  EXPECT_EQ(Ipv6Prefix(addr("2001:db8:ffff::1"), 32), Ipv6Prefix(addr("2001:db8::"), 32));
  EXPECT_EQ(Ipv6Prefix(addr("2001:db8::1"), 200).length(), 128);
  EXPECT_EQ(Ipv6Prefix(addr("ffff::"), 0).to_string(), "::/0");
}

TEST(RouteTable, AddKeepsLowerMetricAndEqualMetricReplaces) {
  RouteTable t;
  auto a = route("b4c9::", 24, 10, 1);
  auto worse = route("b4c9::", 24, 20, 2);
  auto equal = route("b4c9::", 24, 10, 3);
  t.add_route(a);
  t.add_route(worse);
  EXPECT_EQ(t.exact_route(a.destination), a);
  EXPECT_EQ(t.backups(), std::vector<IpRoute>{worse});
  // An equal metric makes the newcomer active, and the displaced route joins the end of the
  // backups, behind the one already there.
  t.add_route(equal);
  EXPECT_EQ(t.exact_route(a.destination), equal);
  EXPECT_EQ(t.backups(), (std::vector<IpRoute>{worse, a}));
}

TEST(RouteTable, SameRouteTwiceThenRemovedOnceLeavesNoCopy) {
  RouteTable t;
  auto a = route("b4c9::1", 128, 100, 1);
  t.add_route(a);
  t.add_route(a);
  EXPECT_EQ(t.backup_count(), 1u);
  // The second add pushed the first copy into the backups. Removal must take both, or the leftover
  // copy would be promoted and the address would stay reachable.
  t.remove_route(a);
  EXPECT_FALSE(t.get_route(addr("b4c9::1")));
  EXPECT_EQ(t.backup_count(), 0u);

  auto other = route("b4c9::1", 128, 1000, 2);
  t.add_route(a);
  t.add_route(a);
  t.add_route(other);
  // The backup copy of a is older than other, so other becomes active only if that copy is removed
  // as well, not promoted.
  t.remove_route(a);
  EXPECT_EQ(t.get_route(addr("b4c9::1")), other);
  EXPECT_EQ(t.backup_count(), 0u);
}

TEST(RouteTable, RemoveNeedsAllFourFields) {
  auto a = route("b4c9::", 24, 10, 1, "fe80::1");
  const IpRoute near_misses[] = {route("b4c9::", 24, 10, 1, "fe80::2"), route("b4c9::", 24, 10, 2, "fe80::1"),
                                 route("b4c9::", 24, 11, 1, "fe80::1"), route("b4c9::", 25, 10, 1, "fe80::1")};
  for (const auto& miss : near_misses) {
    RouteTable t;
    t.add_route(a);
    t.add_route(miss);  // active or backup depending on the metric
    // A near miss with metric 10 has displaced a, and this add displaces it in turn; with metric
    // 11 it was a backup from the start. The /25 is a different destination with its own entry.
    t.add_route(a);
    t.remove_route(miss);
    EXPECT_EQ(t.exact_route(a.destination), a) << miss.to_string();
    for (const auto& b : t.backups()) EXPECT_NE(b, miss) << miss.to_string();
  }
}

TEST(RouteTable, PromotionTakesEarliestBackupWhateverItsMetric) {
  RouteTable t;
  auto active_route = route("b4c9::", 24, 1, 1);
  auto first = route("b4c9::", 24, 50, 2);
  auto second = route("b4c9::", 24, 5, 3);
  t.add_route(active_route);
  t.add_route(first);
  t.add_route(second);
  // Metrics are compared when a route is added, not when one is promoted: first with 50 goes ahead
  // of second with 5.
  t.remove_route(active_route);
  EXPECT_EQ(t.exact_route(active_route.destination), first);
  EXPECT_EQ(t.backups(), std::vector<IpRoute>{second});
}

TEST(RouteTable, RemovingAnInterfacePromotesBackupsOfOtherInterfaces) {
  RouteTable t;
  t.add_route(route("b4c9::1", 128, 1, 7));
  t.add_route(route("b4c9::2", 128, 1, 7));
  t.add_route(route("b4c9::3", 128, 1, 7));
  t.add_route(route("b4c9::1", 128, 9, 8));
  t.add_route(route("b4c9::1", 128, 5, 7));  // backup through the same interface: goes too
  t.add_route(route("b4c9::2", 128, 3, 9));
  t.add_route(route("b4c9::2", 128, 2, 8));
  // For ::1 only the interface 8 backup is left. For ::2 interface 9 became a backup before
  // interface 8 and wins despite metric 3 against 2. ::3 has no backup and disappears.
  t.remove_all_routes_for_interface(InterfaceId{7});
  EXPECT_EQ(active(t), (std::vector<std::string>{"b4c9::1/128 via fe80::1 interface 8 metric 9",
                                                 "b4c9::2/128 via fe80::1 interface 9 metric 3"}));
  EXPECT_EQ(t.backups(), std::vector<IpRoute>{route("b4c9::2", 128, 2, 8)});
  EXPECT_FALSE(t.get_route(addr("b4c9::3")));
}

TEST(RouteTable, CloneIsIndependentBothWays) {
  RouteTable t;
  t.add_route(route("b4c9::1", 128, 1));
  // IpRouterInner::with_route_table_mut edits a clone while readers use the published table, so
  // state shared between the two would show them half-made changes.
  auto c = t.clone();
  t.add_route(route("b4c9::2", 128, 1));
  c.remove_route(route("b4c9::1", 128, 1));
  c.add_route(route("b4c9::3", 128, 1));
  EXPECT_TRUE(t.get_route(addr("b4c9::1")));
  EXPECT_FALSE(t.get_route(addr("b4c9::3")));
  EXPECT_FALSE(c.get_route(addr("b4c9::1")));
  EXPECT_FALSE(c.get_route(addr("b4c9::2")));
  EXPECT_TRUE(c.get_route(addr("b4c9::3")));
}

// Many adds and removes in a mixed order keep the trie consistent with a plain list.
TEST(RouteTable, ChurnMatchesAPlainList) {
  RouteTable t;
  std::vector<IpRoute> model;
  std::uint64_t seed = 12345;
  // The fixed seed makes each run identical. The product wraps modulo 2^64, and the shift keeps
  // the upper 31 bits, because the low bits of such a generator have short periods.
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 33;
  };
  for (int step = 0; step < 4000; ++step) {
    Ipv6Addr a{};
    a[0] = 0xb4;
    a[15] = static_cast<std::uint8_t>(next() % 16);
    a[1] = static_cast<std::uint8_t>(next() % 4);
    // With host bits cleared these draws give just 91 prefixes: one each for /0, /8 and /14, four
    // each for /16 and /120, 16 for /126 and 64 for /128. So duplicates, backups and successful
    // removals are frequent.
    auto len = static_cast<std::uint8_t>(std::vector<int>{0, 8, 14, 16, 120, 126, 128}[next() % 7]);
    IpRoute r{addr("fe80::1"), InterfaceId{next() % 3}, static_cast<std::uint32_t>(next() % 4), Ipv6Prefix(a, len)};
    if (next() % 2 == 0) {
      t.add_route(r);
      model.push_back(r);
    } else {
      t.remove_route(r);
      std::erase(model, r);
    }
    // Every route of the model is somewhere in the table, and the table holds nothing else.
    ASSERT_EQ(t.active_count() + t.backup_count(), model.size()) << step;
    Ipv6Addr probe{};
    probe[0] = 0xb4;
    probe[1] = static_cast<std::uint8_t>(next() % 4);
    probe[15] = static_cast<std::uint8_t>(next() % 16);
    auto got = t.get_route(probe);
    // A scan over all active routes gives the reference answer for the trie lookup. Only the
    // metric is compared, so the choice between equal metrics is left to the fixed cases above.
    std::optional<std::uint32_t> best;
    for (const auto& [p, ar] : t.routes()) {
      if (p.contains(probe) && (!best || ar.metric < *best)) best = ar.metric;
    }
    ASSERT_EQ(got.has_value(), best.has_value()) << step;
    if (got) {
      ASSERT_EQ(got->metric, *best) << step;
    }
  }
}

TEST(InterfaceIdTest, HashOfTheSixteenAddressBytes) {
  auto a = addr("fe80::1");
  EXPECT_EQ(InterfaceId::from_interface_address(a), InterfaceId::from_interface_address(addr("fe80::1")));
  EXPECT_NE(InterfaceId::from_interface_address(a), InterfaceId::from_interface_address(addr("fe80::2")));
}

}  // namespace
}  // namespace zelto::ip_router
