#include "peer/network/route_maintenance/route_maintenance.h"

#include <string>
#include <utility>

#include "auth/link/peer_address.h"
#include "logging/log.h"
#include "time/backend.h"

namespace zelto::peer::network::route_maintenance {

std::optional<ip_router::IpRoute> installed_form(const Prefix& prefix, const Route& route) {
  if (!route.next_hop.is_v6() || !route.interface.is_v6()) return std::nullopt;
  const auto destination = auth::link::PeerAddress::try_from(prefix.address);
  if (!destination) return std::nullopt;
  return ip_router::IpRoute{
      .next_hop = route.next_hop.to_v6().to_bytes(),
      .interface = ip_router::InterfaceId::from_interface_address(route.interface.to_v6().to_bytes()),
      .metric = kRouteMetric,
      .destination = ip_router::Ipv6Prefix(destination->octets(), 128),
  };
}

runtime::Task<void> RouteMaintenance::tick(const Routes& selected, time::Instant now,
                                           const std::shared_ptr<ip_router::IpRouterInner>& router) {
  auto changes = reconcile_routes(selected, applied_, missing_, now, kGrace);
  for (const auto& [prefix, route] : changes.removals) {
    const auto form = installed_form(prefix, route);
    if (!form || !router) continue;
    ZLOG_DEBUG(kTarget, "removing route to " + ip_router::to_string(form->destination.address()));
    const ip_router::IpRoute gone = *form;
    co_await router->with_route_table_mut([gone](ip_router::RouteTable& table) { table.remove_route(gone); });
  }
  for (const auto& [prefix, route] : changes.additions) {
    const auto form = installed_form(prefix, route);
    if (!form || !router) continue;
    ZLOG_DEBUG(kTarget, "Adding route to " + ip_router::to_string(form->destination.address()));
    const ip_router::IpRoute added = *form;
    co_await router->with_route_table_mut([added](ip_router::RouteTable& table) { table.add_route(added); });
  }
}

runtime::Task<void> run_route_maintenance(SelectedRoutesSource node, std::weak_ptr<ip_router::IpRouterInner> router) {
  RouteMaintenance maintenance;
  auto ticks = time::interval(kTick);
  for (;;) {
    auto tick = co_await ticks.tick();
    if (!tick) co_return;
    auto selected = co_await node();
    if (!selected) {
      ZLOG_TRACE(kTarget, "babel node dropped, stopping the router task");
      co_return;
    }
    co_await maintenance.tick(*selected, time::Instant::now(), router.lock());
  }
}

utils::KronTaskHandle<void> create_babel_route_maintenance(const utils::TaskExecutor& executor,
                                                           SelectedRoutesSource node,
                                                           std::weak_ptr<ip_router::IpRouterInner> router) {
  return executor.spawn_scoped(utils::TaskSpan::named("babel_router_task"),
                               run_route_maintenance(std::move(node), std::move(router)));
}

}  // namespace zelto::peer::network::route_maintenance
