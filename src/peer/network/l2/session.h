// One L2 session: an L2 link's "__babel_l2" stream turned into an overlay link. While it lives
// the neighbour's /128 has a direct route at metric 1000 (the routes Babel selects carry 100, so
// they win), the mesh state counts the peer reachable over the overlay, and Babel runs with the
// one neighbour.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/peer_pubkey.h"
#include "ip_router/router.h"
#include "peer/network/l2/babel_l2.h"
#include "peer/network/l2/candidate.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "transports/mesh_event/mesh_state.h"

namespace zelto::peer::network::l2 {

inline constexpr std::uint32_t kSessionRouteMetric = 1000;

// The neighbour's /128 straight over the link: next hop its link-local address, on the interface
// of the local link-local address.
ip_router::IpRoute session_route(const base::PeerPubkey& remote, const ip_router::Ipv6Addr& local_link,
                                 const ip_router::Ipv6Addr& remote_link);
runtime::Task<void> add_default_route(const std::shared_ptr<ip_router::IpRouter>& router, ip_router::IpRoute route);
runtime::Task<void> remove_default_route(const std::shared_ptr<ip_router::IpRouter>& router, ip_router::IpRoute route);

// Withdraws the session's share of the peer's overlay reachability when dropped.
class MeshTrackerReversion {
 public:
  MeshTrackerReversion(std::weak_ptr<transports::MeshStateTracker> tracker, base::PeerPubkey peer)
      : tracker_(std::move(tracker)), peer_(std::move(peer)) {}
  MeshTrackerReversion(const MeshTrackerReversion&) = delete;
  MeshTrackerReversion& operator=(const MeshTrackerReversion&) = delete;
  ~MeshTrackerReversion() {
    if (auto t = tracker_.lock()) t->send(transports::MeshEvent::overlay_down(peer_));
  }

 private:
  std::weak_ptr<transports::MeshStateTracker> tracker_;
  base::PeerPubkey peer_;
};

struct AcceptedCandidate {
  std::shared_ptr<L2Candidate> candidate;
  bool replication_over_overlay = false;
};

// The session's go-ahead: nothing for a candidate from the local peer itself (logged at debug).
std::optional<AcceptedCandidate> accept_candidate(const base::PeerPubkey& local, std::shared_ptr<L2Candidate> candidate,
                                                  bool replication_over_ovl);

struct L2SessionParts {
  AcceptedCandidate accepted;
  std::weak_ptr<ip_router::IpRouter> router;
  std::weak_ptr<transports::MeshStateTracker> tracker;
  std::weak_ptr<LockedNode> node;
  // The connection manager's end of the session; its sender dropped counts as fired.
  runtime::oneshot::Receiver<std::monostate> shutdown;
  // The connection's completion, awaited once Babel has ended.
  std::function<runtime::Task<void>()> completion;
  // Fired when another link to the neighbour takes the session over; none when nothing can.
  std::optional<runtime::oneshot::Receiver<std::monostate>> superseded;
};

runtime::Task<void> run_l2_session(L2SessionParts parts);

}  // namespace zelto::peer::network::l2
