// Client selection for one transport: the best-ranked peers within the transport type's limit,
// a slow rotation (churn) once the type is full, and the eviction of one excess connection at a
// time.
#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include "logging/log.h"
#include "mesh_topology/chooser.h"
#include "mesh_topology/params.h"

namespace zelto::mesh_topology {

namespace {

// Added to a candidate's penalty per other transport type over which it is already connected;
// indexed by the type's byte value.
constexpr std::array<std::uint32_t, 8> kTransportWeights = {2, 2, 4, 3, 1, 2, 2, 4};
// Also serves as the cut-off in choose_clients, which drops candidates with a penalty of 1000 or
// more. The weights in the table above add up to 20, so with the starting penalty of 1,
// connections over other types reach 21 at most and never cross it. Keep that gap when changing a
// weight.
constexpr std::uint32_t kSameTransportWeight = 1000;
constexpr std::uint32_t kUnknownHopDistance = 100;
constexpr std::uint32_t kUnknownPeerConnections = 2;

// What connect candidates and eviction victims are sorted by. The defaults describe a peer about
// which nothing is known: treated as inside the local mesh, in our own group and 100 hops away, so
// it ranks behind a peer known to be outside the mesh but ahead of a same-group mesh peer three
// hops away.
struct PeerRank {
  NetworkIdKey key;
  std::uint32_t penalty = 1;
  std::uint32_t peer_connections = 0;
  std::uint32_t hop_distance = kUnknownHopDistance;
  bool active_here = false;
  bool in_local_mesh = true;
  bool other_group = false;
  // Eviction victims only.
  std::optional<ClientRecord> client;
};

// Fills the keys that depend on the peer alone. The penalty and active_here depend on the
// transport being chosen for and are left to penalty_pass, which has to run before the ranks are
// sorted.
PeerRank make_rank(const ChooseContext& ctx, const NetworkIdKey& key) {
  PeerRank r;
  r.key = key;
  const NetworkId* id = key.network_id();
  if (id == nullptr) {
    r.peer_connections = kUnknownPeerConnections;
    return r;
  }
  auto p = ctx.presence.find(*id);
  r.in_local_mesh = p != ctx.presence.end();
  r.peer_connections = r.in_local_mesh ? static_cast<std::uint32_t>(p->second.size()) : 0;
  // A peer that the walk from the local peer did not reach keeps the distance of 100 and so counts
  // as further away than any peer reached in fewer hops.
  if (auto d = ctx.distances.find(*id); d != ctx.distances.end()) r.hop_distance = d->second;
  // Until the local network id is known there is no group to compare with, so other_group stays
  // equal for all peers and the ranking falls through to the next key.
  r.other_group = ctx.local_has_network_id && bipartite_group_of(*id) != ctx.local_group;
  return r;
}

// A type without an entry in the map counts as one with no keys.
template <class V, class K>
bool contains_key(const std::map<LegacyTransport, V>& per_type, LegacyTransport t, const K& key) {
  auto it = per_type.find(t);
  return it != per_type.end() && it->second.contains(key);
}

bool connected_over_radio(const ChooseContext& ctx, const NetworkIdKey& key) {
  const NetworkId* id = key.network_id();
  if (id == nullptr) return false;
  auto it = ctx.presence.find(*id);
  if (it == ctx.presence.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [](const auto& entry) { return entry.second.runs_over_radio_link(); });
}

// Adds up the penalties one transport type at a time over all ranks. A connection in either
// direction counts, and counts once per type even if the peer is both an outbound client and
// inbound.
void penalty_pass(const ChooseContext& ctx, LegacyTransport chosen_for, bool avoid_redundant_bluetooth,
                  std::vector<PeerRank>& ranks) {
  for (LegacyTransport t : transports::kLegacyTransports) {
    const auto weight =
        t == chosen_for ? kSameTransportWeight : kTransportWeights[static_cast<std::size_t>(t)];
    for (PeerRank& r : ranks) {
      // The penalty ends up at 1000 or more here, so a Bluetooth candidate that presence shows on
      // a radio link with any of its neighbours is later dropped from the picks.
      if (avoid_redundant_bluetooth && chosen_for == LegacyTransport::Bluetooth && connected_over_radio(ctx, r.key)) {
        r.penalty = kSameTransportWeight;
      }
      if (contains_key(ctx.outbound_clients, t, r.key) || contains_key(ctx.inbound_keys, t, r.key)) {
        r.penalty += weight;
      } else if (t == chosen_for) {
        const NetworkId* id = r.key.network_id();
        // Catches a peer that is active on this type but listed neither as client nor as inbound
        // under this key, for instance while its connection is still being set up.
        if (id != nullptr && contains_key(ctx.active_network_ids, t, *id)) r.active_here = true;
      }
    }
  }
}

// The first of the five ranking keys in which two candidates differ, best first.
std::optional<ConnectReason> first_connect_difference(const PeerRank& a, const PeerRank& b) {
  if (a.in_local_mesh != b.in_local_mesh) return ConnectReason::PickedNotInLocalMesh;
  if (a.other_group != b.other_group) return ConnectReason::PickedDifferentBipartiteGroup;
  if (a.hop_distance != b.hop_distance) return ConnectReason::PickedFurtherHopDistance;
  if (a.penalty != b.penalty) return ConnectReason::PickedLowerRedundancyPenalty;
  if (a.peer_connections != b.peer_connections) return ConnectReason::PickedFewerPeerConnections;
  return std::nullopt;
}

// Tests the same keys in the same order as first_connect_difference. Change both together, or the
// reported reason no longer names the key that decided the order.
bool better_candidate(const PeerRank& a, const PeerRank& b) {
  if (a.in_local_mesh != b.in_local_mesh) return !a.in_local_mesh;
  if (a.other_group != b.other_group) return a.other_group;
  if (a.hop_distance != b.hop_distance) return a.hop_distance > b.hop_distance;
  if (a.penalty != b.penalty) return a.penalty < b.penalty;
  return a.peer_connections < b.peer_connections;
}

// Reverses the order of better_candidate, so the peer least worth connecting to goes first, and
// settles ties by the earlier start. It dereferences client, so each rank passed in must have it
// set.
bool more_evictable(const PeerRank& a, const PeerRank& b) {
  if (a.in_local_mesh != b.in_local_mesh) return a.in_local_mesh;
  if (a.other_group != b.other_group) return !a.other_group;
  if (a.hop_distance != b.hop_distance) return a.hop_distance < b.hop_distance;
  if (a.penalty != b.penalty) return a.penalty > b.penalty;
  if (a.peer_connections != b.peer_connections) return a.peer_connections > b.peer_connections;
  return a.client->started < b.client->started;
}

// Expects the victim first and the runner-up second, as more_evictable sorts them. A mesh
// difference therefore means that the victim is inside the local mesh and the runner-up is not,
// and a hop difference that the victim is the nearer one.
EvictReason first_evict_difference(const PeerRank& a, const PeerRank& b) {
  if (a.in_local_mesh != b.in_local_mesh) return EvictReason::ExcessPickedNotInLocalMesh;
  if (a.other_group != b.other_group) return EvictReason::ExcessSameBipartiteGroup;
  if (a.hop_distance != b.hop_distance) return EvictReason::ExcessPickedFurtherHopDistance;
  if (a.penalty != b.penalty) return EvictReason::ExcessPickedHigherRedundancyPenalty;
  if (a.peer_connections != b.peer_connections) return EvictReason::ExcessPickedMoreConnectedPeer;
  if (a.client->started != b.client->started) return EvictReason::ExcessPickedOlderConnection;
  return EvictReason::ExcessPickedEqual;
}

}  // namespace

// Appends to decisions in a fixed order: forced peers, then ranked or churn picks, then at most
// one eviction. It also reads the connects that earlier calls of the round left there, so the same
// vector must be passed for all managers of a round. The clock and cooldown arguments are updated
// in place and carry over to later rounds.
void choose_clients(const ChooseContext& ctx, const ManagerState& manager, time::Instant& last_churn,
                    std::map<LegacyTransport, time::Instant>& last_excess_eviction,
                    std::map<PeerOnTransport, time::Instant>& eviction_cooldowns,
                    const configuration::ParameterStore& params, std::vector<MeshDecision>& decisions) {
  const LegacyTransport t = manager.transport_type();
  const time::Instant now = time::Instant::now();
  const bool avoid_redundant_bluetooth = params.get<bool>("mesh_chooser_avoid_redundant_bluetooth");

  static const std::map<NetworkIdKey, ClientRecord> kNoClients;
  static const std::set<NetworkIdKey> kNoKeys;
  auto clients_it = ctx.outbound_clients.find(t);
  const auto& clients = clients_it != ctx.outbound_clients.end() ? clients_it->second : kNoClients;
  auto inbound_it = ctx.inbound_keys.find(t);
  const auto& inbound = inbound_it != ctx.inbound_keys.end() ? inbound_it->second : kNoKeys;
  auto candidates_it = ctx.candidates.find(t);
  const auto& candidates = candidates_it != ctx.candidates.end() ? candidates_it->second : kNoKeys;
  auto active_it = ctx.active_network_ids.find(t);
  const std::size_t active_count = active_it != ctx.active_network_ids.end() ? active_it->second.size() : 0;

  const std::uint64_t limit = ctx.limits.limit_of(t);
  // Connects already decided for this type take up room too. With a limit of 3, one active peer
  // and one earlier pick, one slot is left for this manager.
  const std::uint64_t count =
      active_count + static_cast<std::uint64_t>(std::count_if(decisions.begin(), decisions.end(), [t](const auto& d) {
        return d.kind == DecisionKind::Connect && d.transport_type == t;
      }));

  // Churn needs a full type, an elapsed interval and no outbound client younger than the minimum
  // age. With no outbound clients at all the age condition holds trivially.
  const bool churn_due =
      now.duration_since(last_churn) >= ctx.churn_interval && count >= limit &&
      std::all_of(clients.begin(), clients.end(),
                  [&](const auto& c) { return now.duration_since(c.second.started) >= ctx.churn_min_peer_age; });
  std::uint64_t slots = 0;
  if (churn_due) {
    // The clock restarts as soon as churn is due, even if no eligible candidate is found below.
    last_churn = now;
    slots = 1;
  } else if (count < limit) {
    // The check above keeps this unsigned subtraction from wrapping when the type is over its
    // limit.
    slots = limit - count;
  }

  // A candidate goes to the manager that discovered it: managers of one type share their
  // candidates, and a connection id means something only to its own manager.
  auto details_of = [&](const NetworkIdKey& key) -> const CandidateDetails& {
    return ctx.candidate_details.at({t, key});
  };
  auto already_asked = [&](const CandidateDetails& d) {
    return std::any_of(decisions.begin(), decisions.end(), [&](const MeshDecision& m) {
      return m.kind == DecisionKind::Connect && m.transport_id == d.transport_id && m.connection_id == d.id;
    });
  };
  auto connect = [&](const NetworkIdKey& key, ConnectReason reason) {
    const CandidateDetails& d = details_of(key);
    decisions.push_back(MeshDecision{DecisionKind::Connect, d.transport_id, t, reason, d.id});
  };

  // Configured peers are connected whatever the limit.
  for (const auto& key : candidates) {
    if (ctx.forced_keys.contains(key) && !already_asked(details_of(key))) connect(key, ConnectReason::Forced);
  }

  // Slots were computed before the forced picks, so forced peers do not use them up.
  if (slots > 0) {
    std::vector<PeerRank> ranks;
    for (const auto& key : candidates) {
      // A peer picked for a manager of the same type earlier in the round is not picked twice.
      if (!ctx.forced_keys.contains(key) && !already_asked(details_of(key))) ranks.push_back(make_rank(ctx, key));
    }
    penalty_pass(ctx, t, avoid_redundant_bluetooth, ranks);
    // Stable over the key order, so that equal candidates come out the same way every round.
    std::stable_sort(ranks.begin(), ranks.end(), better_candidate);
    // Runs before the reasons are worked out, so that a pick is compared only with candidates that
    // could have been chosen instead.
    std::erase_if(ranks, [](const PeerRank& r) { return r.active_here || r.penalty >= kSameTransportWeight; });
    const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(slots, ranks.size()));
    for (std::size_t i = 0; i < taken; ++i) {
      const CandidateDetails& details = details_of(ranks[i].key);
      ConnectReason reason;
      if (churn_due) {
        reason = ConnectReason::Churn;
      } else if (ctx.connect_cooldowns.contains(details.id)) {
        reason = ConnectReason::CooldownRetry;
      } else if (i + 1 == ranks.size()) {
        // True for the last eligible candidate, also when others were picked before it in this
        // round.
        reason = ConnectReason::OnlyOption;
      } else {
        reason = first_connect_difference(ranks[i], ranks[i + 1]).value_or(ConnectReason::PickedEqual);
      }
      connect(ranks[i].key, reason);
    }
  }

  // Excess eviction: one outbound connection per interval while the type is above its limit.
  std::uint64_t excess = 0;
  // Despite its name this is the total of connections that are not forced, in both directions. The
  // surplus shows only in the comparison with the limit.
  for (const auto& [key, _] : clients) excess += ctx.forced_keys.contains(key) ? 0 : 1;
  for (const auto& key : inbound) excess += ctx.forced_keys.contains(key) ? 0 : 1;
  if (excess <= limit) return;
  if (auto last = last_excess_eviction.find(t);
      last != last_excess_eviction.end() &&
      now.duration_since(last->second) < detail::seconds_param(params, "mesh_chooser_excess_evict_interval_secs")) {
    return;
  }
  std::vector<PeerRank> victims;
  // Inbound connections count towards the total but cannot be evicted here; only outbound clients
  // become victims.
  for (const auto& [key, client] : clients) {
    if (ctx.forced_keys.contains(key)) continue;
    victims.push_back(make_rank(ctx, key));
    victims.back().client = client;
  }
  penalty_pass(ctx, t, avoid_redundant_bluetooth, victims);
  std::stable_sort(victims.begin(), victims.end(), more_evictable);
  // A lone victim stays, because the reason is defined by comparison with a runner-up. Returning
  // here leaves the eviction interval unstarted.
  if (victims.size() < 2 || !victims.front().client) return;
  const PeerRank& victim = victims[0];
  const EvictReason reason = first_evict_difference(victim, victims[1]);
  // The ids come from the client record, since the victim may belong to another manager of the
  // same type.
  decisions.push_back(
      MeshDecision{DecisionKind::Disconnect, victim.client->transport_id, victim.client->transport_type, reason, victim.client->id});
  last_excess_eviction[t] = now;
  const NetworkId* id = victim.key.network_id();
  // The cooldown is keyed by network id, so a victim without one gets none.
  if ((reason == EvictReason::ExcessSameBipartiteGroup || reason == EvictReason::ExcessPickedNotInLocalMesh) &&
      id != nullptr) {
    const time::Duration cooldown = detail::seconds_param(params, "mesh_chooser_eviction_cooldown_secs");
    eviction_cooldowns[{*id, t}] = now + cooldown;
    ZLOG_DEBUG(detail::kChooserTarget, "excess group eviction — suppressing reconnection",
               logging::field("net_id", id->id), logging::field("transport_type", transports::legacy_transport_name(t)),
               logging::field("cooldown_secs",
                              static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(cooldown).count())));
  }
}

}  // namespace zelto::mesh_topology
