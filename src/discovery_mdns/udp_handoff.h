// Found UDP services go to the UDP transport, not to a connection manager: each of a service's
// socket addresses is offered as a candidate to the interface worker that would carry traffic to
// it. A route records what one service handed over, so a repeated report sends only what is
// missing or stale, and a disappearance (or the loop letting go) takes back exactly what was sent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "discovery_mdns/active_peers.h"
#include "discovery_mdns/metrics.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "transport_udp/candidates/candidate_notifier.h"
#include "transports/announce/announce.h"

namespace zelto::discovery_mdns {

using UdpSocketAddr = transport_udp::SocketAddr;

// A found service: the interface it was found on (0 = any) and the announce its name carries.
struct PeerKey {
  std::uint32_t interface_index = 0;
  transports::RemoteDiscoveryAnnounce announce;
  friend bool operator==(const PeerKey&, const PeerKey&) = default;
};
struct PeerKeyHash {
  std::size_t operator()(const PeerKey& key) const noexcept;
};

// Which browse stream, and which start of it, reported an event; a later start has a higher
// generation, so a late report of a replaced stream matches nothing it did not hand over.
struct BrowseOrigin {
  bool from_udp_browse = false;
  std::uint64_t generation = 0;
  friend bool operator==(const BrowseOrigin&, const BrowseOrigin&) = default;
};

struct DeliveredUdpCandidate {
  UdpSocketAddr socket_addr;
  transport_udp::UdpCandidateTarget target;
  transports::ConnectionId neighbour_id;
};

// What one found UDP service handed over. Dropping a route takes back every candidate still
// recorded in it, lowest address first, so no candidate outlives the record of it.
class DeliveredUdpRoute {
 public:
  DeliveredUdpRoute(BrowseOrigin origin, transports::RemoteDiscoveryAnnounce announce,
                    std::vector<UdpSocketAddr> offered)
      : origin(origin), remote_announce(std::move(announce)), offered_snapshot(std::move(offered)) {}
  DeliveredUdpRoute(DeliveredUdpRoute&&) noexcept = default;
  DeliveredUdpRoute& operator=(DeliveredUdpRoute&&) = delete;
  ~DeliveredUdpRoute();

  // The offered addresses without a candidate, in offered order.
  std::vector<UdpSocketAddr> missing_addrs() const;
  // Built from exactly this list and still holding a candidate.
  bool matches_offered_snapshot(const std::vector<UdpSocketAddr>& addresses) const;
  // Records the candidate; one it replaces for the same address is taken back from its target.
  void accept(DeliveredUdpCandidate candidate);
  // Takes back every candidate; true when there was one and every removal was sent.
  bool withdraw();
  bool has_candidates() const noexcept { return !candidates.empty(); }

  BrowseOrigin origin;
  transports::RemoteDiscoveryAnnounce remote_announce;
  // Sorted, without repeats.
  std::vector<UdpSocketAddr> offered_snapshot;
  std::map<UdpSocketAddr, DeliveredUdpCandidate> candidates;
};

using UdpPeers = std::unordered_map<PeerKey, DeliveredUdpRoute, PeerKeyHash>;

// Everything one hand-off needs besides the route table.
struct UdpHandoffContext {
  service_registry::ServiceRegistry& registry;
  const transport_udp::UdpCandidateNotifier& notifier;
  mdns_metrics::InterfaceType interface_type;
};

// Hands a found UDP service's addresses (sorted, without repeats, not empty) to the transport:
// a new or changed service anew (the old route's candidates are taken back first), a known one
// only where a candidate is missing or its worker has ended. Runs to its end before the loop
// takes its next input.
runtime::Task<void> hand_off_udp_service(UdpHandoffContext context, UdpPeers& udp_peers, ActivePeerRefs& refs,
                                         PeerKey key, BrowseOrigin origin, std::vector<UdpSocketAddr> addresses);

// A disappearance: takes the route back when it was last offered by `origin`. Nothing when no
// route matched, else whether the withdrawal reached every target.
std::optional<bool> withdraw_udp_route(UdpPeers& udp_peers, ActivePeerRefs& refs, const PeerKey& key,
                                       BrowseOrigin origin);

// Takes every route back, as when the loop lets go of its UDP state.
void drain_udp_peers(UdpPeers& udp_peers, ActivePeerRefs& refs);

}  // namespace zelto::discovery_mdns
