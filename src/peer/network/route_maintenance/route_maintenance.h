// Route maintenance: the task that copies the routing node's selected routes into the overlay
// router ten times a second, each as a /128 route to the destination's overlay address, keeping
// a route the node lost for a grace period before the router loses it too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "ip_router/route_table.h"
#include "ip_router/router.h"
#include "peer/network/route_maintenance/reconcile.h"
#include "runtime/task.h"
#include "time/instant.h"
#include "utils/task_executor.h"

namespace zelto::peer::network::route_maintenance {

inline constexpr time::Duration kTick = std::chrono::milliseconds(100);
inline constexpr time::Duration kGrace = std::chrono::seconds(3);
// Below the first route a channel interface installs for its peer, so the node's route wins and
// that one waits as the alternative.
inline constexpr std::uint32_t kRouteMetric = 100;
inline constexpr std::string_view kTarget = "zelto_peer::network::route_maintenance";

// The routing node's selection, read under the node's read lock; nothing once the node is gone.
using SelectedRoutesSource = std::function<runtime::Task<std::optional<Routes>>()>;

// The router's form of a node route: the destination's overlay address as a /128 with the node's
// next hop, on the interface named by the route's interface address, at kRouteMetric. Nothing for
// a destination outside the overlay or an address that is not IPv6; such routes are never
// installed.
std::optional<ip_router::IpRoute> installed_form(const Prefix& prefix, const Route& route);

// The memory of one maintenance task: what it installed and since when each installed prefix has
// been missing.
class RouteMaintenance {
 public:
  // Reconciles `selected` at `now` and applies the outcome to the router (when it is still
  // there), removals first, each change a table update of its own. The memory moves on whether
  // or not the router took a change, so a route that could not go in is not tried again until the
  // node's route for its prefix changes or goes.
  runtime::Task<void> tick(const Routes& selected, time::Instant now,
                           const std::shared_ptr<ip_router::IpRouterInner>& router);

  const Routes& applied() const noexcept { return applied_; }
  const MissingSince& missing() const noexcept { return missing_; }

 private:
  Routes applied_;
  MissingSince missing_;
};

// The loop: a tick every kTick until the node is gone.
runtime::Task<void> run_route_maintenance(SelectedRoutesSource node, std::weak_ptr<ip_router::IpRouterInner> router);

// Spawns the loop as "babel_router_task"; the handle's owner ends it by dropping it.
utils::KronTaskHandle<void> create_babel_route_maintenance(const utils::TaskExecutor& executor,
                                                           SelectedRoutesSource node,
                                                           std::weak_ptr<ip_router::IpRouterInner> router);

}  // namespace zelto::peer::network::route_maintenance
