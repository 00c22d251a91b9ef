#include "peer/network/route_maintenance/route_maintenance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/test_sink.h"
#include "time/virtual_time.h"

namespace zelto::peer::network::route_maintenance {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

const Prefix kA{make_address("b4c9::a"), 128};
const Route kViaOne{make_address("fe80::11"), make_address("fe80::1")};
const Route kViaTwo{make_address("fe80::22"), make_address("fe80::2")};

ip_router::Ipv6Addr addr(const char* text) { return make_address(text).to_v6().to_bytes(); }

// The maintenance task on the virtual clock, over a real router, fed by a selection the test
// changes between ticks as a routing node would when a neighbour's virtual connection joins or is
// destroyed.
class Harness {
 public:
  Harness()
      : router_(std::make_unique<ip_router::IpRouter>(
            ip_router::IpRouter::build(addr("b4c9::1")).build(utils::TaskExecutor(vt_.handle())))) {
    auto state = state_;
    task_ = create_babel_route_maintenance(
        utils::TaskExecutor(vt_.handle()),
        [state]() -> runtime::Task<std::optional<Routes>> {
          ++state->reads;
          co_return state->selection;
        },
        router_->inner());
    at(time::Duration::zero());  // the first tick is due at once
  }

  void select(Routes routes) { state_->selection = std::move(routes); }
  void drop_node() { state_->selection.reset(); }
  void drop_router() {
    router_.reset();
    vt_.run_until_idle();
  }
  // Moves the clock to `t` after the start, ticking on the way.
  void at(time::Duration t) { vt_.advance_to(start_ + t); }
  std::optional<ip_router::IpRoute> route(const char* destination) const {
    return router_->route_table()->exact_route(ip_router::Ipv6Prefix(addr(destination), 128));
  }
  std::shared_ptr<const ip_router::RouteTable> table() const { return router_->route_table(); }
  int reads() const { return state_->reads; }
  bool finished() const { return task_->is_finished(); }
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    for (const auto& e : log_.events())
      if (e.target == kTarget) out.push_back(e.message);
    return out;
  }

 private:
  struct State {
    std::optional<Routes> selection = Routes{};
    int reads = 0;
  };
  logging::LogCapture log_;
  time::VirtualTime vt_;
  time::Instant start_ = vt_.now();
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::unique_ptr<ip_router::IpRouter> router_;
  std::optional<utils::KronTaskHandle<void>> task_;
};

TEST(RouteMaintenance, ANewRouteIsInstalledWithinOneTick) {
  Harness h;
  h.at(50ms);
  h.select({{kA, kViaOne}});
  EXPECT_FALSE(h.route("b4c9::a"));
  h.at(100ms);
  const auto installed = h.route("b4c9::a");
  ASSERT_TRUE(installed);
  EXPECT_EQ(*installed, (ip_router::IpRoute{addr("fe80::11"),
                                            ip_router::InterfaceId::from_interface_address(addr("fe80::1")), 100,
                                            ip_router::Ipv6Prefix(addr("b4c9::a"), 128)}));
  EXPECT_EQ(h.changes(), std::vector<std::string>{"Adding route to b4c9::a"});
  // An unchanged selection leaves the router's table alone: the same snapshot stays published.
  const auto table = h.table();
  h.at(2s);
  EXPECT_EQ(h.table(), table);
  EXPECT_EQ(h.changes().size(), 1u);
}

TEST(RouteMaintenance, TicksEveryHundredMilliseconds) {
  Harness h;
  EXPECT_EQ(h.reads(), 1);
  h.at(99ms);
  EXPECT_EQ(h.reads(), 1);
  h.at(1s);
  EXPECT_EQ(h.reads(), 11);
}

// The selection at each instant, and whether the router holds a route to b4c9::a (and through
// which next hop) at the instants checked. A neighbour's virtual connection destroyed at `lost`
// and joined again at `back` takes its route out of the selection between the two.
TEST(RouteMaintenance, GracePeriod) {
  struct Case {
    const char* name;
    time::Duration lost;
    std::optional<time::Duration> back;
    Route back_via;
    // (instant, next hop the router uses or empty for none)
    std::vector<std::pair<time::Duration, const char*>> checks;
    std::vector<std::string> changes;
  };
  const std::vector<Case> cases = {
      {"rejoined within the grace period: never removed",
       1050ms,
       3050ms,
       kViaOne,
       {{1500ms, "fe80::11"}, {3s, "fe80::11"}, {4200ms, "fe80::11"}, {8s, "fe80::11"}},
       {"Adding route to b4c9::a"}},
      {"gone for good: removed 3 s after the first tick that missed it",
       1050ms,
       std::nullopt,
       kViaOne,
       {{4050ms, "fe80::11"}, {4099ms, "fe80::11"}, {4100ms, nullptr}, {8s, nullptr}},
       {"Adding route to b4c9::a", "removing route to b4c9::a"}},
      {"back through another neighbour within the grace period: replaced at once",
       1050ms,
       2050ms,
       kViaTwo,
       {{2099ms, "fe80::11"}, {2100ms, "fe80::22"}, {8s, "fe80::22"}},
       {"Adding route to b4c9::a", "removing route to b4c9::a", "Adding route to b4c9::a"}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.select({{kA, kViaOne}});
    h.at(100ms);
    h.at(c.lost);
    h.select({});
    bool came_back = false;
    for (const auto& [at, via] : c.checks) {
      if (c.back && !came_back && *c.back <= at) {
        h.at(*c.back);
        h.select({{kA, c.back_via}});
        came_back = true;
      }
      h.at(at);
      const auto route = h.route("b4c9::a");
      if (via == nullptr) {
        EXPECT_FALSE(route) << c.name << " at " << std::chrono::duration<double>(at).count();
      } else {
        ASSERT_TRUE(route) << c.name << " at " << std::chrono::duration<double>(at).count();
        EXPECT_EQ(route->next_hop, addr(via)) << c.name;
        EXPECT_EQ(h.table()->backup_count(), 0u) << c.name;
      }
    }
    EXPECT_EQ(h.changes(), c.changes) << c.name;
  }
}

TEST(RouteMaintenance, RoutesTheRouterCannotTakeAreSkippedForGood) {
  Harness h;
  h.select({
      {Prefix{make_address("2001:db8::1"), 128}, kViaOne},                              // not an overlay address
      {Prefix{make_address("127.0.0.1"), 32}, Route{make_address("127.0.0.2"), make_address("127.0.0.3")}},
      {Prefix{make_address("b4c9::b"), 128}, Route{make_address("127.0.0.2"), make_address("fe80::1")}},  // IPv4 hop
      {Prefix{make_address("b4c9::c"), 128}, Route{make_address("fe80::11"), make_address("127.0.0.3")}},
  });
  h.at(1s);
  EXPECT_EQ(h.table()->active_count(), 0u);
  EXPECT_TRUE(h.changes().empty());
  // A /64 of the overlay goes in as the /128 of its address.
  h.select({{Prefix{make_address("b4c9::d"), 64}, kViaOne}});
  h.at(2s);
  EXPECT_TRUE(h.route("b4c9::d"));
  EXPECT_EQ(h.table()->active_count(), 1u);
}

TEST(RouteMaintenance, RouterGoneSkipsNodeGoneEnds) {
  Harness h;
  h.select({{kA, kViaOne}});
  h.drop_router();
  h.at(1s);
  EXPECT_FALSE(h.finished());
  EXPECT_TRUE(h.changes().empty());
  const int reads = h.reads();
  h.drop_node();
  h.at(1100ms);
  EXPECT_TRUE(h.finished());
  h.at(2s);
  EXPECT_EQ(h.reads(), reads + 1);
}

}  // namespace
}  // namespace zelto::peer::network::route_maintenance
