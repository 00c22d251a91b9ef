#include "peer/network/l2/session.h"

#include <utility>

#include "auth/link/peer_address.h"
#include "logging/log.h"
#include "runtime/select.h"

namespace zelto::peer::network::l2 {

ip_router::IpRoute session_route(const base::PeerPubkey& remote, const ip_router::Ipv6Addr& local_link,
                                 const ip_router::Ipv6Addr& remote_link) {
  return ip_router::IpRoute{
      .next_hop = remote_link,
      .interface = ip_router::InterfaceId::from_interface_address(local_link),
      .metric = kSessionRouteMetric,
      .destination = ip_router::Ipv6Prefix(auth::link::PeerAddress::from(remote).octets(), 128),
  };
}

runtime::Task<void> add_default_route(const std::shared_ptr<ip_router::IpRouter>& router, ip_router::IpRoute route) {
  ZLOG_DEBUG(kL2Target, "Adding default route to " + ip_router::to_string(route.destination.address()));
  co_await router->with_route_table_mut([route](ip_router::RouteTable& t) { t.add_route(route); });
}

runtime::Task<void> remove_default_route(const std::shared_ptr<ip_router::IpRouter>& router, ip_router::IpRoute route) {
  ZLOG_DEBUG(kL2Target, "removing default route to " + ip_router::to_string(route.destination.address()));
  co_await router->with_route_table_mut([route](ip_router::RouteTable& t) { t.remove_route(route); });
}

std::optional<AcceptedCandidate> accept_candidate(const base::PeerPubkey& local, std::shared_ptr<L2Candidate> candidate,
                                                  bool replication_over_ovl) {
  if (candidate->remote == local) {
    ZLOG_DEBUG(kL2Target, "ignoring L2 attempt to connect to self");
    return std::nullopt;
  }
  const bool replication = allows_overlay_replication(candidate->negotiation, replication_over_ovl);
  return AcceptedCandidate{std::move(candidate), replication};
}

namespace {
runtime::Task<void> fired(runtime::oneshot::Receiver<std::monostate> s) { (void)co_await s.recv(); }

runtime::Task<void> stop_signal(runtime::oneshot::Receiver<std::monostate> shutdown,
                                std::optional<runtime::oneshot::Receiver<std::monostate>> superseded) {
  if (!superseded) {
    co_await fired(std::move(shutdown));
    co_return;
  }
  (void)co_await runtime::select(fired(std::move(shutdown)), fired(std::move(*superseded)));
}
}  // namespace

runtime::Task<void> run_l2_session(L2SessionParts parts) {
  L2Candidate& c = *parts.accepted.candidate;
  // No structured binding: it would live across the suspensions below.
  auto channel = runtime::mpsc::unbounded_channel<service::StreamBytes>();
  auto inbox = std::move(channel.second);
  auto sender = c.stream->open(std::move(channel.first));
  const auto local_link = c.local.address().to_v6().to_bytes();
  const auto remote_link = c.remote_address.address().to_v6().to_bytes();
  const auto route = session_route(c.remote, local_link, remote_link);
  if (auto router = parts.router.lock()) co_await add_default_route(router, route);
  std::optional<MeshTrackerReversion> reversion;
  if (auto tracker = parts.tracker.lock()) {
    reversion.emplace(parts.tracker, c.remote);
    tracker->send(transports::MeshEvent::overlay_up(c.remote, parts.accepted.replication_over_overlay ? 1 : 0));
  }
  {
    BabelL2Task babel(parts.node, babel_proto::NeighborKey{c.local.address(), c.remote_address.address()},
                      std::move(sender), std::move(inbox));
    auto ended = co_await runtime::select(babel.run(), stop_signal(std::move(parts.shutdown), std::move(parts.superseded)));
    ZLOG_DEBUG(kL2Target, ended.index == 0 ? "babel L2 task completed" : "L2 session shutdown requested");
  }
  if (parts.completion) co_await parts.completion();
  if (auto router = parts.router.lock()) co_await remove_default_route(router, route);
  reversion.reset();
}

}  // namespace zelto::peer::network::l2
