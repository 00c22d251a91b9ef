/*
 * Offers a found service's addresses to the UDP workers and keeps a table of who took what. A
 * report first becomes a plan by comparison with the stored route, then each planned address is
 * delivered and recorded. A fresh route lives in the plan and enters the table only once some
 * worker has taken an address, while a retry updates the stored route in place. `ActivePeerRefs`
 * is kept in step: a service is added when its route gains its first candidate and removed when it
 * loses its last, which is why `has_candidates` is read before changes. Table entries are looked
 * up again after a suspension.
 */
#include "discovery_mdns/udp_handoff.h"

#include <boost/container_hash/hash.hpp>

#include <algorithm>
#include <utility>
#include <variant>

#include "discovery_mdns/remote_peer.h"
#include "logging/log.h"
#include "transport_tcp/services.h"
#include "logging/panic.h"

namespace zelto::discovery_mdns {

namespace {

constexpr std::string_view kLogTarget = "zelto_discovery_mdns";

using transport_udp::UdpCandidateTarget;

struct UdpDelivery {
  UdpSocketAddr socket_addr;
  // Set when the worker is already resolved; empty leaves the choice of worker to the notifier.
  std::optional<UdpCandidateTarget> known_target;
};

// A fresh route to build, a known one to complete, or nothing to do.
struct Fresh {
  // Not in the table yet. If the plan is dropped midway, the route's destructor takes back what
  // was already delivered.
  DeliveredUdpRoute route;
};
struct Unchanged {};
struct Retry {
  std::vector<UdpDelivery> deliveries;
};
using UdpHandoffPlan = std::variant<Fresh, Unchanged, Retry>;

// Only ever clears `all_sent`, so one flag can gather the outcome of many removals.
void remove_from_target(const DeliveredUdpCandidate& c, const transports::RemoteDiscoveryAnnounce& announce,
                        bool& all_sent) {
  if (!c.target.remove_mdns_candidate(announce, c.neighbour_id, c.socket_addr)) all_sent = false;
}

// Yields `Fresh` when there is no matching route, `Unchanged` when every address is with the right
// open worker, and `Retry` with just the addresses to send again otherwise. It sends no candidates
// itself, but it does withdraw an outdated route and drop dead candidates.
runtime::Task<UdpHandoffPlan> prepare_udp_handoff(BrowseOrigin origin, transports::RemoteDiscoveryAnnounce announce,
                                                  UdpPeers& udp_peers, ActivePeerRefs& refs,
                                                  const std::vector<UdpSocketAddr>& addresses,
                                                  const transport_udp::UdpCandidateNotifier& notifier,
                                                  std::uint32_t interface_index) {
  const PeerKey key{interface_index, announce};
  auto found = udp_peers.find(key);
  // The lists are compared element by element, so the same addresses in another order count as a
  // change. That is why callers must pass them sorted.
  if (found == udp_peers.end() || !found->second.matches_offered_snapshot(addresses)) {
    if (found != udp_peers.end()) {
      // Everything the old list handed over is taken back before anything new is sent.
      DeliveredUdpRoute old = std::move(found->second);
      udp_peers.erase(found);
      // Asked before `withdraw`, which empties the candidates and would turn the answer into no.
      if (old.has_candidates()) refs.remove_service(old.remote_announce);
      old.withdraw();
    }
    co_return UdpHandoffPlan(Fresh{DeliveredUdpRoute(origin, std::move(announce), addresses)});
  }
  // Updated even when nothing needs sending, so that a disappearance is matched against the latest
  // stream to report the service.
  found->second.origin = origin;
  std::vector<UdpDelivery> deliveries;
  for (auto& address : found->second.missing_addrs()) deliveries.push_back(UdpDelivery{address, std::nullopt});
  // The resolutions may wait; the route is looked up again afterwards rather than held.
  std::vector<std::pair<UdpSocketAddr, UdpCandidateTarget>> recorded;
  // Copies of the targets, so that the loop below holds nothing inside the table while it waits.
  for (const auto& [address, candidate] : found->second.candidates) recorded.emplace_back(address, candidate.target);
  std::vector<UdpSocketAddr> stale;
  for (const auto& entry : recorded) {
    const UdpSocketAddr address = entry.first;
    const UdpCandidateTarget& current = entry.second;
    auto resolved = co_await notifier.resolve_candidate_target_inner(address, interface_index);
    if (resolved) {
      // An open worker that is still the right one needs nothing. If the system now routes the
      // address through another worker, the address is sent there, and the old candidate stays
      // recorded until `accept` replaces it and takes it back. Only a closed current target makes
      // the entry stale.
      if (resolved->same_target(current) && !resolved->is_closed()) continue;
      if (current.is_closed()) stale.push_back(address);
      deliveries.push_back(UdpDelivery{address, std::move(*resolved)});
    } else if (current.is_closed()) {
      stale.push_back(address);
      deliveries.push_back(UdpDelivery{address, std::nullopt});
    }
  }
  // The earlier iterator may have become invalid during the awaits above.
  auto again = udp_peers.find(key);
  if (again == udp_peers.end()) zelto::panic("snapshot-matched UDP route must exist");
  DeliveredUdpRoute& route = again->second;
  const bool had = route.has_candidates();
  // Their workers have ended: there is nobody left to tell.
  for (const auto& address : stale) route.candidates.erase(address);
  // With the last candidate gone the service stops counting as active; the retry adds it again at
  // its first accepted delivery.
  if (had && !route.has_candidates()) refs.remove_service(route.remote_announce);
  if (deliveries.empty()) co_return UdpHandoffPlan(Unchanged{});
  co_return UdpHandoffPlan(Retry{std::move(deliveries)});
}

// One address to one worker: to the known target, else to the one the system routes it through.
runtime::Task<std::optional<UdpCandidateTarget>> deliver(const UdpDelivery& delivery,
                                                         const transport_udp::UdpCandidateNotifier& notifier,
                                                         const transports::RemoteDiscoveryAnnounce& announce,
                                                         transports::ConnectionId neighbour_id,
                                                         std::uint32_t preferred_interface) {
  transport_udp::Candidate candidate;
  candidate.announce = announce;
  // The names cross over here: the candidate's `neighbour_id` is the socket address, while the id
  // drawn for this attempt becomes its `connection_id`.
  candidate.neighbour_id = delivery.socket_addr;
  candidate.connection_id = neighbour_id;
  if (delivery.known_target) {
    if (!notifier.notify_candidate_on_target(*delivery.known_target, std::move(candidate))) co_return std::nullopt;
    co_return delivery.known_target;
  }
  auto sent = co_await notifier.notify_candidate_with_target(std::move(candidate), preferred_interface);
  if (!sent) co_return std::nullopt;
  co_return std::move(*sent);
}

void record_route(mdns_metrics::InterfaceType interface_type, const DeliveredUdpRoute& route) {
  mdns_metrics::record_service_handoff(interface_type, mdns_metrics::ServiceType::Udp);
  // Counts the addresses that were taken, not those offered: three offered and two delivered
  // records 2.
  mdns_metrics::record_addresses_per_service(interface_type, route.candidates.size());
}

}  // namespace

// Mixes in the same two fields that equality compares, so equal keys hash alike.
std::size_t PeerKeyHash::operator()(const PeerKey& key) const noexcept {
  std::size_t h = AnnounceHash{}(key.announce);
  boost::hash_combine(h, key.interface_index);
  return h;
}

DeliveredUdpRoute::~DeliveredUdpRoute() { withdraw(); }

std::vector<UdpSocketAddr> DeliveredUdpRoute::missing_addrs() const {
  std::vector<UdpSocketAddr> out;
  for (const auto& a : offered_snapshot) {
    if (!candidates.contains(a)) out.push_back(a);
  }
  return out;
}

bool DeliveredUdpRoute::matches_offered_snapshot(const std::vector<UdpSocketAddr>& addresses) const {
  // A route without candidates never matches, so it is built anew rather than retried.
  return !candidates.empty() && addresses == offered_snapshot;
}

void DeliveredUdpRoute::accept(DeliveredUdpCandidate candidate) {
  // Passed as an lvalue and therefore copied, which leaves `candidate` whole for the replacement
  // below.
  auto [it, inserted] = candidates.try_emplace(candidate.socket_addr, candidate);
  if (inserted) return;
  bool ignored = true;
  // The new worker already has the address, so whether the old one could be told does not change
  // what is recorded.
  remove_from_target(it->second, remote_announce, ignored);
  it->second = std::move(candidate);
}

bool DeliveredUdpRoute::withdraw() {
  const bool had = !candidates.empty();
  bool all_sent = true;
  while (!candidates.empty()) {
    // Taken out of the map before its target is told, so a second call, such as the destructor's,
    // finds nothing left to remove.
    auto node = candidates.extract(candidates.begin());
    remove_from_target(node.mapped(), remote_announce, all_sent);
  }
  // False covers two cases: nothing was held, or at least one target could not be told.
  return had && all_sent;
}

runtime::Task<void> hand_off_udp_service(UdpHandoffContext context, UdpPeers& udp_peers, ActivePeerRefs& refs,
                                         PeerKey key, BrowseOrigin origin, std::vector<UdpSocketAddr> addresses) {
  auto plan = co_await prepare_udp_handoff(origin, key.announce, udp_peers, refs, addresses, context.notifier,
                                           key.interface_index);
  if (std::holds_alternative<Unchanged>(plan)) co_return;
  const bool fresh = std::holds_alternative<Fresh>(plan);
  std::vector<UdpDelivery> deliveries;
  if (fresh) {
    for (const auto& a : std::get<Fresh>(plan).route.offered_snapshot) deliveries.push_back(UdpDelivery{a, std::nullopt});
  } else {
    deliveries = std::move(std::get<Retry>(plan).deliveries);
  }
  bool delivered_any = false;
  for (const auto& delivery : deliveries) {
    // Every attempt draws its own id, delivered or not.
    const transports::ConnectionId neighbour_id{static_cast<std::int64_t>(transport_tcp::next_transport_id(context.registry))};
    auto target = co_await deliver(delivery, context.notifier, key.announce, neighbour_id, key.interface_index);
    // An address nobody took is left out of the candidates. If the route is kept, `missing_addrs`
    // offers it again on the next report.
    if (!target) continue;
    // Read now because the target is moved into the record on the next line.
    const std::uint32_t delivery_interface = target->interface_index();
    DeliveredUdpCandidate accepted{delivery.socket_addr, std::move(*target), neighbour_id};
    if (fresh) {
      std::get<Fresh>(plan).route.accept(std::move(accepted));
    } else {
      auto stored = udp_peers.find(key);
      if (stored == udp_peers.end()) zelto::panic("retrying UDP route must remain owned");
      // Suppose both candidates of a route were stale and erased. The first accepted delivery
      // finds none and adds the service; the second finds one and does not add it again.
      const bool had = stored->second.has_candidates();
      stored->second.accept(std::move(accepted));
      if (!had) refs.add_service(stored->second.remote_announce);
    }
    delivered_any = true;
    ZLOG_DEBUG(kLogTarget, "Notified UDP candidate from mDNS discovery", logging::field("interface_index", key.interface_index),
               logging::field("delivery_interface", delivery_interface),
               logging::field("socket_addr", transport_udp::socket_addr_text(delivery.socket_addr)));
  }
  if (fresh) {
    DeliveredUdpRoute& route = std::get<Fresh>(plan).route;
    // A route that took nothing has nothing to take back; it is dropped.
    if (!route.has_candidates()) co_return;
    refs.add_service(route.remote_announce);
    PeerKey stored_key{key.interface_index, route.remote_announce};
    // `emplace` leaves an existing entry untouched, so the key has to be free for the new route to
    // be stored.
    udp_peers.erase(stored_key);
    auto placed = udp_peers.emplace(std::move(stored_key), std::move(route));
    record_route(context.interface_type, placed.first->second);
    co_return;
  }
  // Without a delivery there is no hand-off to count.
  if (!delivered_any) co_return;
  auto stored = udp_peers.find(key);
  if (stored == udp_peers.end()) zelto::panic("retrying UDP route must remain owned");
  record_route(context.interface_type, stored->second);
}

std::optional<bool> withdraw_udp_route(UdpPeers& udp_peers, ActivePeerRefs& refs, const PeerKey& key,
                                       BrowseOrigin origin) {
  if (udp_peers.empty()) return std::nullopt;
  auto found = udp_peers.find(key);
  // If generation 1 offered the route and generation 2 then repeated it, the stored origin is 2,
  // and a late disappearance from generation 1 gets no match and leaves the route alone.
  if (found == udp_peers.end() || !(found->second.origin == origin)) return std::nullopt;
  auto node = udp_peers.extract(found);
  if (node.empty()) zelto::panic("origin-matched UDP route must exist");
  if (node.mapped().has_candidates()) refs.remove_service(node.mapped().remote_announce);
  // The extracted node still owns the route here; its destructor then finds the candidates already
  // gone.
  return node.mapped().withdraw();
}

void drain_udp_peers(UdpPeers& udp_peers, ActivePeerRefs& refs) {
  while (!udp_peers.empty()) {
    auto node = udp_peers.extract(udp_peers.begin());
    const bool had = node.mapped().has_candidates();
    node.mapped().withdraw();
    // The key's announce equals the route's own, because the stored key was built from it.
    if (had) refs.remove_service(node.key().announce);
  }
}

}  // namespace zelto::discovery_mdns
