// The connection manager of one transport: the bookkeeper between the transport, which reports
// the remote peers it discovers, and the mesh, whose chooser reads the manager's view and whose
// network service asks it to connect and disconnect. It tracks every discovered peer, and every
// connection from its start to its end as one record in one table, in one lifetime state at a
// time: set-up (connecting, then finalizing), established, closing; a record that ended is gone.
// The connections' tasks report their ends on one completion channel, which the harvest
// (`drain_presence_events`) drains in the order the reports arrived.
//
// By concept, beside this header:
// - `connection_states.h`: the lifetime states with their data, their diagram and the table;
// - `connection_tasks.h`: the tasks, their outcomes, the reports and the completion channel;
// - `established_guard.h`: what reports an established-connection task that went early;
// - `presence_events.h`, `failure_tracker.h`, `connection_snapshot.h`: what the manager hands
//   out; `chooser_outcomes.h`: what the chooser learns from connections' ends;
// - `ble_throttle.h`: the pacing of Bluetooth LE connects; `established_totals.h`: the
//   established connections of all managers of one transport type; `metrics.h`: the metric
//   family; `phy_builder.h`: the production builder of physical connections;
//   `connect_drop_guard.h`: the guard of a connect or finalizing task.
// And its sources, each using only those after it: `manager.cc` (discovery and connecting),
// `completion.cc` (the harvest of the reports and the failures), `finalizing.cc` (securing a
// ready connection), `admission.cc` (inbound admission at the limit and the eviction order),
// `records.cc` (the table operations every side shares); beside them `queries.cc` (what the
// chooser reads) and `snapshot.cc` (the snapshot rows and the gauges).
//
// The manager is not thread-safe by itself: its owner keeps it behind one reader-writer lock,
// changes it under the write lock and reads it under the read lock. No operation blocks or waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/peer_pubkey.h"
#include "configuration/store.h"
#include "configuration/types.h"
#include "mesh_topology/manager/ble_throttle.h"
#include "mesh_topology/manager/chooser_outcomes.h"
#include "mesh_topology/manager/connection_snapshot.h"
#include "mesh_topology/manager/connection_states.h"
#include "mesh_topology/manager/connection_tasks.h"
#include "mesh_topology/manager/established_totals.h"
#include "mesh_topology/manager/failure_tracker.h"
#include "mesh_topology/manager/l2_session_builder.h"
#include "mesh_topology/manager/presence_events.h"
#include "mesh_topology/manager_state.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "service_registry/service_registry.h"
#include "time/instant.h"
#include "transports/announce/announce.h"
#include "transports/connect/capacity.h"
#include "transports/transport/interfaces.h"

namespace zelto::mesh_topology {
class MeshChooser;
}

namespace zelto::mesh_topology::manager {

using ChangeNotifier = std::function<void()>;

// One established connection as the inbound admission weighs it for eviction.
struct EvictionCandidate {
  transports::ConnectionId connection_id;
  bool is_outbound = false;
  time::Instant established_at;
};

class TransportConnectionManager final : public transports::TransportManager, public ManagerState {
 public:
  // Needs the task executor and the parameter store in `registry`; a missing one is a start-up
  // fault. Every parameter is read once: later changes do not reach this manager.
  TransportConnectionManager(transports::TransportId transport_id, transports::LegacyTransport transport_type,
                             transports::LocalAnnounceData local_announce,
                             const service_registry::ServiceRegistry& registry, ChangeNotifier change_notifier);
  ~TransportConnectionManager() override;
  TransportConnectionManager(const TransportConnectionManager&) = delete;
  TransportConnectionManager& operator=(const TransportConnectionManager&) = delete;

  // TransportInfo
  transports::TransportId transport_id() const override { return transport_id_; }
  transports::LegacyTransport legacy_type() const override { return transport_type_; }

  // DiscoveryManager
  void peer_appeared(transports::BoxedRemotePeer peer) override;
  void peer_refreshed(transports::BoxedRemotePeer peer) override;
  bool is_peer_discovered(transports::ConnectionId id) const override { return discovered_.contains(id); }
  void peer_disappeared(transports::ConnectionId id) override;

  // ConnectionManager
  // Starts an outbound attempt to a connectable peer; every refusal is an error, none is silent.
  std::expected<void, transports::ManagerConnectError> connect_to_peer(transports::ConnectionId id) override;
  void on_connection_ready(transports::PeerConnection connection) override;
  void inform_incoming_l2(transports::IncomingL2Link link) override;
  // Moves an established connection to closing (disconnecting), releasing its handle so that it closes.
  std::expected<void, transports::NoSuchEstablishedConnection> terminate_connection(
      transports::ConnectionId id) override;
  // A connectable id or one with a connection state.
  bool is_connection_tracked(transports::ConnectionId id) const override;

  // Gives up a ready outbound connection before any finalizing task exists: its connecting
  // entry goes and its route is offered again. Nothing for an inbound one.
  void abandon_ready_attempt(transports::ConnectionId id, const FinalizingOrigin& origin);

  // Harvests what the connections' tasks reported since the last call, in the order they
  // reported it, turning each outcome into a change of the connection table, then hands over the
  // presence events gathered since the last call, oldest first. Never waits.
  std::vector<PresenceEvent> drain_presence_events();
  // What the mesh chooser learns before its next round; each leaves its set or queue empty.
  std::unordered_set<transports::ConnectionId> drain_failed_peer_ids() { return std::exchange(failed_peer_ids, {}); }
  std::unordered_set<transports::ConnectionId> drain_refreshed_peer_ids() {
    return std::exchange(refreshed_peer_ids, {});
  }
  std::vector<transports::RemoteDiscoveryAnnounce> drain_permanent_failure_announces() {
    return ChooserOutcomes::drain(outcomes_.permanent_failure);
  }
  std::vector<transports::RemoteDiscoveryAnnounce> drain_at_capacity_announces() {
    return ChooserOutcomes::drain(outcomes_.at_capacity);
  }
  std::vector<transports::RemoteDiscoveryAnnounce> drain_evicted_announces() {
    return ChooserOutcomes::drain(outcomes_.evicted);
  }
  std::vector<transports::RemoteDiscoveryAnnounce> drain_peer_terminated_announces() {
    return ChooserOutcomes::drain(outcomes_.peer_terminated);
  }

  // Hands the chooser what it must learn before its next round, draining the six queues and
  // sets: announces of peers that failed for good are blocked; at-capacity, evicted and
  // peer-terminated ones with a network id back off on this transport type; failed ids get
  // their retry cool-down and refreshed ones lose it.
  void hand_outcomes_to(MeshChooser& chooser);

  // An outbound attempt ended without a connection. An obsolete or superseded one only gives
  // its route back; a permanent failure forgets the route.
  void on_connect_failed(transports::ConnectionId id, bool is_permanent_failure, const OutboundAttempt& attempt);
  // Whether a failure of `attempt` belongs to a route re-discovered since, or to an id that a
  // newer attempt or a connection owns now.
  bool should_ignore_attempt_failure(transports::ConnectionId id, const OutboundAttempt& attempt) const;
  // An established or disconnecting connection ended.
  void on_connection_ended(transports::ConnectionId id, bool is_permanent_failure, DisconnectReason reason);
  // Counts a failure against the peer's window and logs it, once as an error when the peer
  // keeps failing.
  void record_and_log_connection_failure(transports::ConnectionId id, const transports::ConnectError& error);
  // Orders the candidates of one direction for eviction, the first to go first. Only for the
  // two dropping actions.
  static void pick_eviction_victims(configuration::AtCapacityAction action, std::vector<EvictionCandidate>& candidates);
  // The capacity check a newly accepted connection is secured under, after the transport's
  // at-capacity action had its say (which may evict established connections).
  std::optional<transports::CapacityCheck> resolve_inbound_capacity_check();

  const ConnectionFailureTracker* failure_tracker(const transports::RemoteDiscoveryAnnounce& a) const {
    auto it = failure_trackers_.find(a);
    return it == failure_trackers_.end() ? nullptr : &it->second;
  }
  bool is_established(transports::ConnectionId id) const {
    return state_in<EstablishedEntry>(connections_, id) != nullptr;
  }
  bool is_disconnecting(transports::ConnectionId id) const {
    return state_in<DisconnectingEntry>(connections_, id) != nullptr;
  }
  std::optional<PeerRevision> stored_revision(transports::ConnectionId id) const {
    auto it = peer_revisions_.find(id);
    return it == peer_revisions_.end() ? std::nullopt : std::optional<PeerRevision>(it->second);
  }
  // Set by the harvest just before it hands a finished connect on to on_connection_ready.
  void set_ready_attempt(FinalizingOrigin origin) { ready_attempt_ = origin; }

  // The connect, finalizing and established tasks; null once shut down.
  ConnectTaskSet* connect_tasks() { return connect_tasks_.get(); }
  FinalizingTaskSet* finalizing_tasks() { return finalizing_tasks_.get(); }
  EstablishedTaskSet* established_tasks() { return established_tasks_.get(); }
  // Installed by the network service once it can run physical connections; cleared at close.
  void set_phy_conn_builder(std::shared_ptr<const PhyConnBuilder> builder) { phy_conn_builder_ = std::move(builder); }
  // Installed with the overlay's network service: the sessions of the transport's overlay links.
  void set_l2_session_builder(std::shared_ptr<const L2SessionBuilder> builder) {
    l2_session_builder_ = std::move(builder);
  }
  // Stops every task the manager started; later connects are refused as shutting down.
  void shutdown_tasks();
  // The attempt recorded for `id` while it is connecting.
  const ConnectingEntry* connecting_entry(transports::ConnectionId id) const {
    return state_in<ConnectingEntry>(connections_, id);
  }

  bool has_lifecycle_owner(transports::ConnectionId id) const;
  void notify_peer_discovered();
  void register_discovered_peer(transports::BoxedRemotePeer peer);

  // The chooser's queries: connections in the order of their ids, discovered peers in the order
  // of their own map.
  std::vector<transports::ConnectionId> iter_connectable_peers() const;
  std::vector<transports::ConnectionId> iter_forced_peer_ids() const;
  std::vector<const transports::RemotePeerRef*> iter_active_outbound_connections() const;
  std::vector<transports::NetworkId> iter_active_network_ids() const;
  std::vector<std::pair<transports::ConnectionId, const EstablishedEntry*>> iter_established_inbound_connections() const;
  std::vector<std::pair<transports::ConnectionId, const EstablishedEntry*>> iter_established_outbound_connections() const;

  // None for a maximum under one millisecond, else a uniform whole number of milliseconds below it.
  static std::optional<time::Duration> sample_outbound_ble_jitter(time::Duration max) {
    return BleThrottle::sample_jitter(max);
  }

  // Rows of what the manager knows now: the connectable discovered peers, then every connection
  // record in the order of its id (connecting, connected or disconnecting).
  std::vector<ConnectionSnapshot> snapshot_connections() const;
  // Publishes the connecting, disconnecting and established counts by direction and the
  // established peers; runs after every change of the connection table and once at construction.
  void update_connections_gauges();

  // Used by connection set-up and completion, which own the transitions between these states.
  PeerRevision revision_of(transports::ConnectionId id) const;
  AttemptId next_attempt_id() { return AttemptId{next_attempt_id_++}; }
  void start_connecting(transports::ConnectionId id, ConnectingEntry entry);
  void add_established(transports::ConnectionId id, EstablishedEntry entry);
  // Ends the connection state of `id` (a joined end) and makes it connectable again when it is
  // still discovered.
  void end_connection(transports::ConnectionId id);

  // ManagerState: what the chooser reads.
  LegacyTransport transport_type() const override { return transport_type_; }
  transports::TransportSettings transport_settings() const override { return settings_; }
  std::vector<ConnectionId> connectable_peers() const override { return iter_connectable_peers(); }
  std::optional<DiscoveredPeerState> discovered_peer(ConnectionId id) const override;
  bool has_active_outbound_to_same_peer(ConnectionId id) const override;
  std::vector<ConnectionId> forced_peer_ids() const override { return iter_forced_peer_ids(); }
  std::vector<NetworkId> active_network_ids() const override { return iter_active_network_ids(); }
  std::vector<EstablishedConnectionState> established_inbound_connections() const override;
  std::vector<EstablishedConnectionState> established_outbound_connections() const override;

  std::optional<std::size_t> connection_limit() const { return connection_limit_; }
  std::size_t ble_inflight_cap() const { return ble_throttle_.inflight_cap(); }
  time::Duration ble_min_connect_interval() const { return ble_throttle_.min_connect_interval(); }
  time::Duration ble_max_connect_jitter() const { return ble_throttle_.max_connect_jitter(); }
  time::Duration failure_window() const { return failure_window_; }
  std::size_t failure_threshold() const { return failure_threshold_; }
  bool is_bluetooth() const { return is_bluetooth_; }
  const transports::LocalAnnounceData& local_announce() const { return local_announce_; }
  const std::shared_ptr<transports::CapacityCheck::Counter>& live_connections() const { return live_connections_; }
  const std::shared_ptr<EstablishedTotals>& established_totals() const { return totals_; }

  std::unordered_set<transports::ConnectionId> refreshed_peer_ids;
  std::unordered_set<transports::ConnectionId> failed_peer_ids;

 private:
  void store_peer(transports::ConnectionId id, transports::BoxedRemotePeer peer);
  // Makes a still discovered id connectable again when no connection state owns it; true when
  // it did.
  bool reoffer_route(transports::ConnectionId id);
  // The announce of the discovered peer of `id`, when it has one.
  std::optional<transports::RemoteDiscoveryAnnounce> discovered_announce(transports::ConnectionId id) const;
  void harvest_reports();
  void drop_unharvested_reports();
  void on_connect_outcome(ConnectOutcome out);
  void on_finalize_outcome(FinalizeOutcome out);
  void on_established_task_stopped(transports::ConnectionId id);
  // Ends the set-up records whose tasks went early, in one sweep per harvest.
  void sweep_stopped_setups(const std::vector<SetupTaskStopped>& stopped);
  void on_finalized(transports::ConnectionId id, FinalizingOrigin origin, Finalized finalized);
  void on_finalizing_failed(transports::ConnectionId id, const FinalizingOrigin& origin,
                            const transports::ConnectError& error);
  // Tells the host, through the registry's condition reports, of a peer whose certificate this
  // side refused, the first time it refuses that peer.
  void report_refused_certificate(transports::ConnectionId id, const transports::ConnectError& error) const;
  // Of the established Bluetooth LE connections to the peer of the one just established, keeps
  // the one the peer keeps too and terminates the others.
  void keep_one_bluetooth_connection(transports::ConnectionId fresh);
  void signal() const {
    if (change_notifier_) change_notifier_();
  }

  transports::TransportId transport_id_;
  transports::LegacyTransport transport_type_;
  bool is_bluetooth_;
  std::optional<std::size_t> connection_limit_;
  transports::LocalAnnounceData local_announce_;
  transports::TransportSettings settings_;
  std::optional<FinalizingOrigin> ready_attempt_;
  std::unordered_map<transports::ConnectionId, transports::BoxedRemotePeer> discovered_;
  std::unordered_map<transports::ConnectionId, PeerRevision> peer_revisions_;
  std::unordered_set<transports::ConnectionId> connectable_;
  // One record per connection from its start to its end; see connection_states.h.
  ConnectionTable connections_;
  std::uint64_t next_peer_revision_ = 0;
  std::uint64_t next_attempt_id_ = 0;
  // Connection slots in use: established-connection tasks alive and places taken by tokens.
  std::shared_ptr<transports::CapacityCheck::Counter> live_connections_ =
      std::make_shared<transports::CapacityCheck::Counter>(0);
  std::unordered_map<transports::RemoteDiscoveryAnnounce, ConnectionFailureTracker, AnnounceHash> failure_trackers_;
  std::vector<PresenceEvent> presence_events_;
  ChooserOutcomes outcomes_;
  std::atomic<std::size_t> inbound_established_{0};
  std::atomic<std::size_t> outbound_established_{0};
  std::shared_ptr<EstablishedTotals> totals_;
  std::shared_ptr<configuration::ParameterStore> params_;
  service_registry::ServiceRegistry registry_;
  ChangeNotifier change_notifier_;
  // Paces outbound connects on Bluetooth LE; lets all pass elsewhere.
  BleThrottle ble_throttle_;
  time::Duration failure_window_{};
  std::size_t failure_threshold_;
  // Every connection task reports its end here; the harvest drains it.
  CompletionChannel completion_;
  std::unique_ptr<ConnectTaskSet> connect_tasks_;
  std::unique_ptr<FinalizingTaskSet> finalizing_tasks_;
  std::unique_ptr<EstablishedTaskSet> established_tasks_;
  std::shared_ptr<const PhyConnBuilder> phy_conn_builder_;
  std::shared_ptr<const L2SessionBuilder> l2_session_builder_;
};

}  // namespace zelto::mesh_topology::manager
