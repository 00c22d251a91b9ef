/*
 * Runs the rounds of the mesh: choose() sweeps expired memories, takes a snapshot of the managers,
 * lifts penalties from connected peers, collects decisions manager by manager and then records a
 * cool-down for each connect. The order matters, because later steps read what earlier ones left
 * in the chooser's maps. Managers are locked shared and one at a time, so a manager can change
 * between the snapshot and its turn in the selection. The connection limits are fixed at
 * construction, whereas the time spans are read again in each round.
 */
#include "mesh_topology/chooser.h"

#include <atomic>
#include <string>

#include <fmt/format.h>

#include "logging/log.h"
#include "mesh_topology/params.h"

namespace zelto::mesh_topology {

namespace {

constexpr std::string_view kMaxWlanClients = "mesh_chooser_max_wlan_clients";
constexpr std::string_view kMaxWlanConnections = "mesh_chooser_max_wlan_connections";
// These two mean "not configured" in resolve_max_wlan, so they have to match the store's defaults;
// otherwise an unset parameter would look configured.
constexpr std::uint64_t kMaxWlanClientsDefault = 4;
constexpr std::uint64_t kMaxWlanConnectionsDefault = 6;

// Once per process, not per chooser: every instance of a process reads the same layers.
std::atomic<bool> deprecation_warned{false};
// A flag of its own, so that a deprecation warning does not suppress a later conflict warning.
std::atomic<bool> conflict_warned{false};

}  // namespace

std::uint64_t PerTransportLimits::limit_of(LegacyTransport t) const noexcept {
  switch (t) {
    case LegacyTransport::Tcp: return max_wlan;
    case LegacyTransport::Awdl:
    case LegacyTransport::WifiAware: return max_wifi_p2p;
    case LegacyTransport::Bluetooth: return max_ble_clients;
    default: return UINT64_MAX;
  }
}

std::uint64_t resolve_max_wlan(const configuration::ParameterStore& params) {
  const auto x = params.get<std::uint64_t>(kMaxWlanClients);
  const auto y = params.get<std::uint64_t>(kMaxWlanConnections);
  // Only values are compared, so a parameter set explicitly to its default counts as unset.
  // Deprecated 4 with current 8 gives 8; deprecated 3 with current 6 gives 3 and a warning; 5 with
  // 8 gives 8 and the conflict warning.
  if (x == kMaxWlanClientsDefault) return y;
  if (y == kMaxWlanConnectionsDefault) {
    // exchange sets the flag and returns its old value in one step, so one caller logs even when
    // several choosers are built at once.
    if (!deprecation_warned.exchange(true)) {
      ZLOG_WARN(detail::kChooserTarget, fmt::format("`{}` is deprecated; prefer `{}`. Using deprecated value {}.",
                                                kMaxWlanClients, kMaxWlanConnections, x));
    }
    return x;
  }
  if (!conflict_warned.exchange(true)) {
    ZLOG_WARN(detail::kChooserTarget,
              fmt::format("Both `{}` (deprecated) and `{}` are configured; using `{}` = {} and ignoring `{}` = {}.",
                          kMaxWlanClients, kMaxWlanConnections, kMaxWlanConnections, y, kMaxWlanClients, x));
  }
  return y;
}

time::Duration cooldown_duration(const transports::TransportSettings& settings, bool no_cooldown_recorded,
                                 const configuration::ParameterStore& params) {
  // A zero span still ends up as an entry in choose(). It does not filter, but it marks the peer
  // as attempted, so the waiver applies once.
  if (no_cooldown_recorded && settings.waive_first_cooldown) return time::Duration::zero();
  return detail::millis_param(params, "mesh_chooser_connection_retry_cooldown_ms");
}

std::uint32_t bipartite_group_of(NetworkId id) { return id.bipartite_group(4) == 0 ? 0 : 1; }

MeshChooser::MeshChooser(const service_registry::ServiceRegistry& registry)
    : last_cleanup_(time::Instant::now()), params_(registry.get<configuration::ParameterStore>()) {
  // Copied once: a parameter changed later does not reach the limits of an existing chooser.
  limits_.max_wlan = resolve_max_wlan(*params_);
  limits_.max_wifi_p2p = params_->get<std::uint64_t>("mesh_chooser_max_wifip2p_connections");
  limits_.max_ble_clients = params_->get<std::uint64_t>("mesh_chooser_max_active_ble_clients");
}

std::vector<MeshDecision> MeshChooser::choose(std::span<const SharedManager> managers,
                                              const PresencePeers& presence) {
  // Comes before the snapshot copies connect_cooldowns_. A peer whose entry is swept here counts
  // as a first attempt again.
  cleanup();
  ChooseContext ctx = prepare_context(managers, presence);

  // A peer that is connected again starts without its penalties on that transport type.
  auto forgive = [&](LegacyTransport t, const NetworkIdKey& key) {
    const NetworkId* id = key.network_id();
    // The penalties are keyed by network id, so there is nothing to lift for a peer without one.
    // Blocks and connect cool-downs are left alone.
    if (id == nullptr) return;
    at_capacity_backoffs_.erase({*id, t});
    eviction_cooldowns_.erase({*id, t});
    peer_terminated_cooldowns_.erase({*id, t});
  };
  // prepare_context has already filtered the candidates, so a penalty lifted here opens the way
  // for the peer from the next round on.
  for (const auto& [t, clients] : ctx.outbound_clients) {
    for (const auto& [key, _] : clients) forgive(t, key);
  }
  for (const auto& [t, keys] : ctx.inbound_keys) {
    for (const auto& key : keys) forgive(t, key);
  }

  std::vector<MeshDecision> decisions;
  // The settings of the manager that carries a decision out give the decision's cool-down.
  std::map<TransportId, transports::TransportSettings> settings_of;
  for (const auto& guarded : managers) {
    std::shared_lock lock(guarded->lock);
    const ManagerState& manager = *guarded->state;
    // The first time a type is seen its churn clock starts now. Managers of one type share the
    // entry, and it outlives the round.
    auto [churn, _] = last_churn_.try_emplace(manager.transport_type(), time::Instant::now());
    // ctx stays const through the loop, so what earlier managers took reaches later calls through
    // `decisions` and the maps passed by reference.
    choose_clients(ctx, manager, churn->second, last_excess_eviction_, eviction_cooldowns_, *params_, decisions);
    settings_of.try_emplace(manager.transport_id(), manager.transport_settings());
  }

  // A separate loop, because a decision can name a different manager from the one whose call
  // produced it, and that manager's settings may be gathered only later in the loop above.
  for (const MeshDecision& d : decisions) {
    if (d.kind != DecisionKind::Connect) continue;
    // Has to be read before the assignment below, whose operator[] creates the entry and would
    // make every attempt look like a repeat.
    const bool first = !connect_cooldowns_.contains(d.connection_id);
    auto settings = settings_of.find(d.transport_id);
    const transports::TransportSettings none;
    connect_cooldowns_[d.connection_id] =
        time::Instant::now() + cooldown_duration(settings != settings_of.end() ? settings->second : none, first, *params_);
  }
  return decisions;
}

ChooseContext MeshChooser::prepare_context(std::span<const SharedManager> managers, const PresencePeers& presence) {
  ChooseContext ctx;
  std::uint64_t next_unknown = 0;
  // The counter runs across all managers of the round, and each call without an id yields a new
  // number. Such keys mean nothing in the next round.
  auto key_of = [&](const std::optional<NetworkId>& id) {
    if (id) return NetworkIdKey::known(*id);
    return NetworkIdKey{NetworkIdKey::Unknown{next_unknown++}};
  };

  for (const auto& guarded : managers) {
    std::shared_lock lock(guarded->lock);
    const ManagerState& manager = *guarded->state;
    const LegacyTransport t = manager.transport_type();
    const time::Instant now = time::Instant::now();

    const auto forced_ids = manager.forced_peer_ids();
    auto is_forced = [&](ConnectionId id) {
      for (const auto& f : forced_ids) {
        if (f == id) return true;
      }
      return false;
    };

    auto& clients = ctx.outbound_clients[t];
    for (const auto& c : manager.established_outbound_connections()) {
      if (!c.has_remote_peer) continue;
      // Computed once and reused: a second key_of call for a connection without an id would give a
      // different key, and the forced mark would miss its client.
      NetworkIdKey key = key_of(c.network_id);
      // A peer connected through two managers of one type counts as one client, with the record of
      // the later manager.
      clients[key] = ClientRecord{c.id, manager.transport_id(), t, c.established_at};
      if (is_forced(c.id)) ctx.forced_keys.insert(key);
    }
    auto& inbound = ctx.inbound_keys[t];
    for (const auto& c : manager.established_inbound_connections()) inbound.insert(key_of(c.network_id));
    auto& active = ctx.active_network_ids[t];
    for (const auto& id : manager.active_network_ids()) active.insert(id);

    auto& candidates = ctx.candidates[t];
    for (const auto& id : manager.connectable_peers()) {
      auto peer = manager.discovered_peer(id);
      // A connectable id may have no discovered peer. The filter comes before the forced check, so
      // forced peers also wait out their blocks and cool-downs.
      if (!peer || filtered_out(manager, *peer, now)) continue;
      NetworkIdKey key = key_of(peer->network_id);
      if (peer->connection_type == types::DiscoveredPeerType::Force) ctx.forced_keys.insert(key);
      candidates.insert(key);
      // Candidates seen by several managers of one type collapse into one key, and the last
      // manager's details decide who connects.
      ctx.candidate_details[{t, key}] = CandidateDetails{peer->id, peer->transport_id, peer->transport_type, peer->peer_key};
    }
  }

  // Without a local id the distances stay empty and the group stays 0; local_has_network_id tells
  // that 0 from a real group 0.
  if (local_network_id_) {
    ctx.distances = get_distance_peers(*local_network_id_, presence);
    ctx.local_has_network_id = true;
    ctx.local_group = bipartite_group_of(*local_network_id_);
  }
  ctx.presence = presence;
  ctx.limits = limits_;
  ctx.churn_interval = detail::millis_param(*params_, "mesh_chooser_churn_interval_ms");
  ctx.churn_min_peer_age = detail::millis_param(*params_, "mesh_chooser_churn_min_peer_age_ms");
  // A copy, so the selection sees the cool-downs as they were before this round's connects are
  // recorded.
  ctx.connect_cooldowns = connect_cooldowns_;
  return ctx;
}

runtime::Task<shutdown::Residue> MeshChooser::shutdown() const { co_return co_await params_->shutdown(); }

}  // namespace zelto::mesh_topology
