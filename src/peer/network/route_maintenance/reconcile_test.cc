#include "peer/network/route_maintenance/reconcile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace zelto::peer::network::route_maintenance {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

const time::Instant kStart(1'000'000, 0);
constexpr time::Duration kGrace = 3s;

Prefix host(const char* address) { return Prefix{make_address(address), 128}; }
Route via(const char* next_hop, const char* interface = "fe80::1") {
  return Route{make_address(next_hop), make_address(interface)};
}

// One call of the caller's loop: what `selected` is at `at` and what the call must answer.
struct Step {
  time::Duration at;
  Routes selected;
  Reconciliation want;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(ReconcileRoutes, Table) {
  const Prefix a = host("b4c9::a");
  const Prefix b = host("b4c9::b");
  const Route r1 = via("fe80::11");
  const Route r2 = via("fe80::22");
  const Route r1_other_interface = via("fe80::11", "fe80::2");
  const std::vector<Case> cases = {
      {"nothing selected, nothing installed", {{0s, {}, {}}}},
      {"a new route is added once", {{0s, {{a, r1}}, {{{a, r1}}, {}}}, {100ms, {{a, r1}}, {}}}},
      {"a changed next hop is one removal and one addition",
       {{0s, {{a, r1}}, {{{a, r1}}, {}}}, {100ms, {{a, r2}}, {{{a, r2}}, {{a, r1}}}}}},
      {"a changed interface counts as a change",
       {{0s, {{a, r1}}, {{{a, r1}}, {}}}, {100ms, {{a, r1_other_interface}}, {{{a, r1_other_interface}}, {{a, r1}}}}}},
      {"a vanished route stays until the grace period is over",
       {{0s, {{a, r1}}, {{{a, r1}}, {}}},
        {100ms, {}, {}},  // first seen missing
        {3s, {}, {}},
        {3099ms, {}, {}},
        {3100ms, {}, {{}, {{a, r1}}}},
        {3200ms, {}, {}}}},
      {"a route back in time is neither removed nor added",
       {{0s, {{a, r1}}, {{{a, r1}}, {}}},
        {100ms, {}, {}},
        {1s, {{a, r1}}, {}},
        {2s, {}, {}},  // missing again: the grace period starts anew
        {4900ms, {}, {}},
        {5s, {}, {{}, {{a, r1}}}}}},
      {"a route back with another next hop is replaced at once",
       {{0s, {{a, r1}}, {{{a, r1}}, {}}}, {100ms, {}, {}}, {1s, {{a, r2}}, {{{a, r2}}, {{a, r1}}}}, {5s, {{a, r2}}, {}}}},
      {"prefixes keep their own grace periods",
       {{0s, {{a, r1}, {b, r2}}, {{{a, r1}, {b, r2}}, {}}},
        {100ms, {{b, r2}}, {}},
        {1s, {}, {}},
        {3100ms, {}, {{}, {{a, r1}}}},
        {4s, {}, {{}, {{b, r2}}}}}},
      {"a clock that goes back ages nothing", {{5s, {{a, r1}}, {{{a, r1}}, {}}}, {5s, {}, {}}, {1s, {}, {}}}},
  };
  for (const auto& c : cases) {
    Routes installed;
    MissingSince missing;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      const auto got = reconcile_routes(step.selected, installed, missing, kStart + step.at, kGrace);
      EXPECT_EQ(got, step.want) << c.name << ", step " << i;
    }
  }
}

TEST(ReconcileRoutes, MemoryBetweenCalls) {
  const Prefix a = host("b4c9::a");
  Routes installed;
  MissingSince missing;
  reconcile_routes({{a, via("fe80::11")}}, installed, missing, kStart, kGrace);
  reconcile_routes({}, installed, missing, kStart + 1s, kGrace);
  EXPECT_EQ(missing, (MissingSince{{a, kStart + 1s}}));
  // Still missing: the first instant it was seen missing is kept.
  reconcile_routes({}, installed, missing, kStart + 2s, kGrace);
  EXPECT_EQ(missing, (MissingSince{{a, kStart + 1s}}));
  EXPECT_TRUE(installed.contains(a));
  reconcile_routes({{a, via("fe80::11")}}, installed, missing, kStart + 2500ms, kGrace);
  EXPECT_TRUE(missing.empty());
  reconcile_routes({}, installed, missing, kStart + 3s, kGrace);
  reconcile_routes({}, installed, missing, kStart + 6s, kGrace);
  EXPECT_TRUE(missing.empty());
  EXPECT_TRUE(installed.empty());
  // IPv4 prefixes and prefixes of other lengths are routes like any other here; what the router
  // takes is decided when they are applied.
  const Prefix v4{make_address("127.0.0.0"), 8};
  const Prefix a64{make_address("b4c9::a"), 64};
  const auto got = reconcile_routes({{v4, via("127.0.0.1", "127.0.0.2")}, {a64, via("fe80::11")}}, installed, missing,
                                    kStart + 7s, kGrace);
  EXPECT_EQ(got.additions.size(), 2u);
  EXPECT_EQ(installed.size(), 2u);
}

}  // namespace
}  // namespace zelto::peer::network::route_maintenance
