// The mesh chooser: in rounds, for all transports together, decides which discovered peers each
// transport connects to and which of its connections it drops. Between rounds it remembers the
// peers it must leave alone for a while (blocks, cool-downs and back-offs).
//
// The mesh subsystem owns the one chooser of an instance and drives it from one place: it
// records what the managers reported, runs `choose` and carries out the decisions. The chooser
// has no lock of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "mesh_topology/decision.h"
#include "mesh_topology/manager_state.h"
#include "mesh_topology/presence.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/residue.h"
#include "time/instant.h"

namespace zelto::mesh_topology {

// The connection limits per group of transport types, read when a chooser is built.
struct PerTransportLimits {
  std::uint64_t max_wlan = 6;
  std::uint64_t max_wifi_p2p = 4;
  std::uint64_t max_ble_clients = 2;

  // tcp: max_wlan; awdl, wifi_aware: max_wifi_p2p; bluetooth: max_ble_clients; others unlimited.
  std::uint64_t limit_of(LegacyTransport t) const noexcept;
};

// The limit of TCP connections from the current and the deprecated parameter; a deprecated
// value or a conflict is warned about once per process.
std::uint64_t resolve_max_wlan(const configuration::ParameterStore& params);

// How long a peer waits before the next connect attempt: none for a first attempt when the
// transport waives it, else `mesh_chooser_connection_retry_cooldown_ms`.
time::Duration cooldown_duration(const transports::TransportSettings& settings, bool no_cooldown_recorded,
                                 const configuration::ParameterStore& params);

// The group of the two-group split of the mesh: 0 for ids divisible by 4, else 1.
std::uint32_t bipartite_group_of(NetworkId id);

// A remote peer within one round: its network id, or a number unique in the round for a peer
// without one, so that two such peers never share a key.
struct NetworkIdKey {
  struct Unknown {
    std::uint64_t n = 0;
    friend bool operator==(const Unknown&, const Unknown&) = default;
    friend auto operator<=>(const Unknown&, const Unknown&) = default;
  };
  std::variant<NetworkId, Unknown> value;

  static NetworkIdKey known(NetworkId id) { return NetworkIdKey{id}; }
  const NetworkId* network_id() const { return std::get_if<NetworkId>(&value); }
  friend bool operator==(const NetworkIdKey&, const NetworkIdKey&) = default;
  friend auto operator<=>(const NetworkIdKey&, const NetworkIdKey&) = default;
};

struct ClientRecord {
  ConnectionId id;
  // The manager that holds the connection.
  TransportId transport_id;
  LegacyTransport transport_type = LegacyTransport::Tcp;
  time::Instant started;
};

struct CandidateDetails {
  ConnectionId id;
  TransportId transport_id;
  LegacyTransport transport_type = LegacyTransport::Tcp;
  std::optional<base::PeerPubkey> peer_key;
};

// The snapshot one round works on. Per-type parts are keyed by transport type, so that managers
// of one type share them.
struct ChooseContext {
  bool local_has_network_id = false;
  std::uint32_t local_group = 0;
  time::Duration churn_interval{};
  time::Duration churn_min_peer_age{};
  std::map<LegacyTransport, std::map<NetworkIdKey, ClientRecord>> outbound_clients;
  std::map<LegacyTransport, std::set<NetworkIdKey>> inbound_keys;
  std::map<LegacyTransport, std::set<NetworkId>> active_network_ids;
  std::map<LegacyTransport, std::set<NetworkIdKey>> candidates;
  // Per type: the same peer is discovered under different ids on different transports.
  std::map<std::pair<LegacyTransport, NetworkIdKey>, CandidateDetails> candidate_details;
  std::set<NetworkIdKey> forced_keys;
  PresencePeers presence;
  DistancePeers distances;
  std::map<ConnectionId, time::Instant> connect_cooldowns;
  PerTransportLimits limits;
};

struct AtCapacityBackoff {
  time::Instant until;
  time::Duration next_backoff{};
};

using PeerOnTransport = std::pair<NetworkId, LegacyTransport>;

// Appends the decisions of one manager's transport to `decisions` (client selection).
void choose_clients(const ChooseContext& ctx, const ManagerState& manager, time::Instant& last_churn,
                    std::map<LegacyTransport, time::Instant>& last_excess_eviction,
                    std::map<PeerOnTransport, time::Instant>& eviction_cooldowns,
                    const configuration::ParameterStore& params, std::vector<MeshDecision>& decisions);

class MeshChooser {
 public:
  // Takes the parameter store from the registry (which must hold one).
  explicit MeshChooser(const service_registry::ServiceRegistry& registry);

  // One round over the managers, in their order.
  std::vector<MeshDecision> choose(std::span<const SharedManager> managers, const PresencePeers& presence);

  void set_local_network_id(std::optional<NetworkId> id) { local_network_id_ = id; }
  std::optional<NetworkId> local_network_id() const { return local_network_id_; }
  const PerTransportLimits& limits() const { return limits_; }

  // What the managers reported since the last round.
  void block_remote_peer(const std::optional<transports::RemoteDiscoveryAnnounce>& announce);
  void record_connect_failure(ConnectionId id);
  void clear_connect_cooldown(ConnectionId id);
  void record_at_capacity(NetworkId network_id, LegacyTransport transport);
  void record_evicted(NetworkId network_id, LegacyTransport transport);
  void record_peer_terminated(NetworkId network_id, LegacyTransport transport);
  // Drops expired entries, at most once per `mesh_chooser_cleanup_interval_ms`.
  void cleanup();

  // The chooser's memories, for diagnostics and tests.
  const std::map<NetworkId, time::Instant>& blocked_peers() const { return blocked_peers_; }
  const std::map<ConnectionId, time::Instant>& connect_cooldowns() const { return connect_cooldowns_; }
  const std::map<PeerOnTransport, AtCapacityBackoff>& at_capacity_backoffs() const { return at_capacity_backoffs_; }
  const std::map<PeerOnTransport, time::Instant>& eviction_cooldowns() const { return eviction_cooldowns_; }
  const std::map<PeerOnTransport, time::Instant>& peer_terminated_cooldowns() const {
    return peer_terminated_cooldowns_;
  }

  // Nothing of the chooser's own needs stopping; the parameter store is shut down through it.
  runtime::Task<shutdown::Residue> shutdown() const;

 private:
  ChooseContext prepare_context(std::span<const SharedManager> managers, const PresencePeers& presence);
  // Whether a discovered peer is kept from the round's candidates.
  bool filtered_out(const ManagerState& manager, const DiscoveredPeerState& peer, time::Instant now) const;

  std::map<NetworkId, time::Instant> blocked_peers_;
  std::map<LegacyTransport, time::Instant> last_churn_;
  std::map<LegacyTransport, time::Instant> last_excess_eviction_;
  std::map<ConnectionId, time::Instant> connect_cooldowns_;
  std::map<PeerOnTransport, AtCapacityBackoff> at_capacity_backoffs_;
  std::map<PeerOnTransport, time::Instant> eviction_cooldowns_;
  std::map<PeerOnTransport, time::Instant> peer_terminated_cooldowns_;
  time::Instant last_cleanup_;
  std::optional<NetworkId> local_network_id_;
  std::shared_ptr<configuration::ParameterStore> params_;
  PerTransportLimits limits_;
};

}  // namespace zelto::mesh_topology
