// The harvesting side of the connection manager: whatever its connect, finalizing and
// established-connection tasks reported on the completion channel becomes a change of the
// connection table, in the order it was reported; failures are classified and counted per peer,
// and what the chooser and the presence subsystem must learn is queued for them to drain.
// Everything here runs under the owner's write lock and never waits.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "auth/identity_source.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "mesh_topology/chooser.h"
#include "mesh_topology/manager/established_guard.h"
#include "mesh_topology/manager/manager.h"
#include "mesh_topology/manager/metrics.h"
#include "multiplexer/virt/duplicate_keeper.h"
#include "transports/model/condition_reports.h"

namespace zelto::mesh_topology::manager {

using transports::ConnectError;
using transports::ConnectionId;
using transports::LegacyTransport;
using transports::RemoteDiscoveryAnnounce;
using zelto::metrics::Label;

namespace {

constexpr std::string_view kLogTarget = "zelto_mesh_topology::connection_manager";

std::string type_label(LegacyTransport t) { return std::string(transports::legacy_transport_label(t)); }

std::string attempt_text(const OutboundAttempt& a) {
  return fmt::format("OutboundAttempt {{ id: {}, peer_revision: {} }}", a.attempt.debug(), a.revision);
}
std::string attempt_text(const std::optional<OutboundAttempt>& a) {
  return a ? fmt::format("Some({})", attempt_text(*a)) : std::string("None");
}
std::string revision_text(std::optional<PeerRevision> r) {
  return r ? fmt::format("Some({})", *r) : std::string("None");
}

// A duration with its unit, as in "60s", "1.5s" or "250ms".
std::string duration_text(time::Duration d) {
  using namespace std::chrono;
  // The count is in nanoseconds, and the largest unit that divides it exactly is tried first below
  // one second. Zero divides by everything and comes out as "0s".
  const auto ns = d.count();
  if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
  if (ns >= 1'000'000'000) {
    // Nine decimals reach down to the nanosecond, then the trailing zeros go: 1'500'000'000 is
    // first "1.500000000" and then "1.5".
    std::string text = fmt::format("{:.9f}", static_cast<double>(ns) / 1e9);
    while (text.back() == '0') text.pop_back();
    return text + "s";
  }
  if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
  if (ns % 1'000 == 0) return fmt::format("{}µs", ns / 1'000);
  return fmt::format("{}ns", ns);
}

// Covers both ends: this side's own limit, and a remote that answered the hello with its
// at-capacity rejection. Callers that must tell the two apart test LocalAtCapacity first.
bool is_at_capacity(const ConnectError& e) {
  if (e.kind() == ConnectError::Kind::LocalAtCapacity) return true;
  return e.kind() == ConnectError::Kind::ConnectionHello && e.hello_error() &&
         e.hello_error()->kind() == transports::HelloError::Kind::RemoteAtCapacity;
}

// Lives as long as the connection. Parameters are taken by value because a coroutine outlives the
// call that starts it, and holding the token and guard here is what keeps the capacity slot taken.
// A task stopped during the wait below never reaches the release, and its end arrives as
// EstablishedTaskStopped instead.
runtime::Task<void> run_established_task(runtime::Task<DisconnectOutcome> ended,
                                         std::optional<transports::CapacityToken> token, ConnectionId id,
                                         std::unique_ptr<EstablishedTaskGuard> guard, ReportSender reports,
                                         ChangeNotifier notifier) {
  const DisconnectOutcome outcome = co_await std::move(ended);
  // Finished: the task reports the end itself, so the guard must not report it a second time.
  // The slot goes before the end is reported, as the capacity token does.
  guard->release_sender();
  guard.reset();
  // By the time the report can be harvested, the live count no longer includes this connection, so
  // an admission decided on that wake-up sees the free slot.
  token.reset();
  (void)reports.try_send(EstablishedOutcome{id, outcome.is_permanent_failure, outcome.reason});
  // Notified after the send, so that the owner it wakes finds the report already in the channel.
  if (notifier) notifier();
}

// Joins several lambdas into one callable, from which std::visit picks by the report's type. A
// report type that no lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string_view disconnect_reason_name(DisconnectReason r) noexcept {
  switch (r) {
    case DisconnectReason::Unknown: return "Unknown";
    case DisconnectReason::PeerTerminated: return "PeerTerminated";
  }
  return "Unknown";
}

// Empty when the id is not discovered or its peer has no announce. It reads the discovered table,
// so callers must ask before they erase the route.
std::optional<RemoteDiscoveryAnnounce> TransportConnectionManager::discovered_announce(ConnectionId id) const {
  auto it = discovered_.find(id);
  if (it == discovered_.end()) return std::nullopt;
  return it->second->remote_announce();
}

// Harvests first, so that connections whose end was already reported are included. The exchange
// empties the queue, and each event is handed out once.
std::vector<PresenceEvent> TransportConnectionManager::drain_presence_events() {
  harvest_reports();
  return std::exchange(presence_events_, {});
}

// Takes reports without waiting until the channel is empty, applies each at once except for
// stopped setups, then sweeps those and lets the task sets release what has finished. The handlers
// change the table themselves, so the order of the reports decides the result.
void TransportConnectionManager::harvest_reports() {
  std::vector<SetupTaskStopped> stopped;
  // A shut-down, before or in the middle, leaves the rest to the sets' own end.
  while (connect_tasks_) {
    auto report = completion_.rx.try_recv();
    if (!report) break;
    std::visit(Overloaded{
                   [&](const Reported<ConnectOutcome>& r) {
                     // Empty when someone joined the task directly and took the outcome.
                     if (auto out = r->take()) on_connect_outcome(std::move(*out));
                   },
                   [&](const Reported<FinalizeOutcome>& r) {
                     if (auto out = r->take()) on_finalize_outcome(std::move(*out));
                   },
                   [&](const EstablishedOutcome& out) {
                     on_connection_ended(out.id, out.is_permanent_failure, out.reason);
                   },
                   [&](const SetupTaskStopped& s) {
                     if (s.stage == SetupTaskStopped::Stage::Connect) {
                       ZLOG_DEBUG(kLogTarget, "Connecting task stopped early, cleaning up orphaned state",
                                  logging::field("connection_id", s.id.value));
                     } else {
                       ZLOG_TRACE(kLogTarget, "Finalizing task stopped early",
                                  logging::field("connection_id", s.id.value));
                     }
                     // Held back until the channel is empty. If the same attempt also left an
                     // outcome in the queue, that outcome has settled the record by then and the
                     // sweep finds nothing of the attempt to clean up.
                     stopped.push_back(s);
                   },
                   [&](const EstablishedTaskStopped& s) { on_established_task_stopped(s.id); },
               },
               *report);
  }
  sweep_stopped_setups(stopped);
  // What tasks stopped by the shut-down still report has nobody to apply it.
  if (!connect_tasks_) drop_unharvested_reports();
  if (connect_tasks_) connect_tasks_->release_finished();
  if (finalizing_tasks_) finalizing_tasks_->release_finished();
  if (established_tasks_) established_tasks_->release_finished();
}

void TransportConnectionManager::on_connect_outcome(ConnectOutcome out) {
  if (out.result) {
    // on_connection_ready receives the connection alone, so the attempt it came from has to be set
    // before the call.
    set_ready_attempt(FinalizingOrigin{out.attempt});
    on_connection_ready(std::move(*out.result));
    return;
  }
  const ConnectError& error = out.result.error();
  // An obsolete failure is not held against the peer, but on_connect_failed below still runs for
  // it, as the attempt may have left a route to offer again.
  if (should_ignore_attempt_failure(out.id, out.attempt)) {
    ZLOG_DEBUG(kLogTarget, "Connection failure belongs to an obsolete route or superseded attempt",
               logging::field("connection_id", out.id.value), logging::field("attempt", attempt_text(out.attempt)),
               logging::field("error", error.message()));
  } else {
    if (error.is_peer_terminated()) {
      // Queued before on_connect_failed, which on a permanent failure erases the route that this
      // announce is read from.
      if (auto announce = discovered_announce(out.id)) outcomes_.peer_terminated.push_back(std::move(*announce));
    }
    record_and_log_connection_failure(out.id, error);
  }
  on_connect_failed(out.id, error.is_permanent_failure(), out.attempt);
}

void TransportConnectionManager::on_finalize_outcome(FinalizeOutcome out) {
  if (out.result) {
    on_finalized(out.id, std::move(out.origin), std::move(*out.result));
  } else {
    on_finalizing_failed(out.id, out.origin, out.result.error());
  }
}

void TransportConnectionManager::sweep_stopped_setups(const std::vector<SetupTaskStopped>& stopped) {
  // A stopped task's record is ended only while it still belongs to that task's attempt and stage.
  auto owns = [&](const SetupTaskStopped& s, bool finalizing) {
    const ConnectingEntry* e = connecting_entry(s.id);
    // A stop without an attempt owns no record. The stage must match too: a connect task that
    // stops after its entry moved on to finalizing leaves the entry to the finalizing task.
    return s.attempt && e != nullptr && e->attempt == *s.attempt && e->finalizing == finalizing;
  };
  std::vector<ConnectionId> connect_orphans;
  std::vector<ConnectionId> finalize_orphans;
  for (const SetupTaskStopped& s : stopped) {
    const bool finalizing = s.stage == SetupTaskStopped::Stage::Finalize;
    if (!owns(s, finalizing)) continue;
    // Erased during this first pass, before any route is offered again. A second stop for the same
    // id then finds no record and is skipped.
    connections_.erase(s.id);
    (finalizing ? finalize_orphans : connect_orphans).push_back(s.id);
  }
  if (!connect_orphans.empty()) {
    ZLOG_WARN(kLogTarget, "Cleaning up orphaned connecting state after task cancellation",
              logging::field("orphan_count", connect_orphans.size()));
    for (const ConnectionId id : connect_orphans) {
      const bool readded = reoffer_route(id);
      ZLOG_DEBUG(kLogTarget, "Cleaned up orphaned connection", logging::field("connection_id", id.value),
                 logging::field("readded_to_candidates", readded));
    }
  }
  for (const ConnectionId id : finalize_orphans) reoffer_route(id);
  if (!finalize_orphans.empty()) {
    ZLOG_WARN(kLogTarget, "Cleaning up finalizing state after task cancellation",
              logging::field("orphan_count", finalize_orphans.size()));
  }
  if (!connect_orphans.empty() || !finalize_orphans.empty()) update_connections_gauges();
}

// Turns a finished setup into an established connection once three checks pass: an outbound one
// must still own its connecting record, the id must be free, and the manager must not be shut
// down. Each failed check returns early and lets go of the new connection.
void TransportConnectionManager::on_finalized(ConnectionId id, FinalizingOrigin origin, Finalized finalized) {
  transports::BoxedRemotePeerRef peer;
  if (origin.outbound) {
    auto* entry = state_in<ConnectingEntry>(connections_, id);
    // Comparing the attempt as well as the id keeps the late success of a superseded attempt from
    // taking over the record of the one that replaced it.
    if (entry == nullptr || !(entry->attempt == *origin.outbound)) {
      ZLOG_DEBUG(kLogTarget, "Rejecting finalized outbound connection that no longer owns connecting state",
                 logging::field("connection_id", id.value),
                 logging::field("outbound_attempt", attempt_text(*origin.outbound)));
      reoffer_route(id);
      update_connections_gauges();
      return;  // releasing the connection closes it
    }
    // Moved out before the erase, which destroys the entry. The peer goes on into the established
    // entry, where being non-null marks the connection as outbound.
    peer = std::move(entry->peer);
    connections_.erase(id);
    // A success clears the peer's failure history.
    if (peer) {
      // The history is keyed by announce, not by connection id, so a success on one route also
      // clears failures counted on another route with the same announce.
      if (auto announce = peer->remote_announce()) failure_trackers_.erase(*announce);
    }
  }
  // One record per id: a connection that finds its id owned is the duplicate.
  if (connections_.contains(id)) {
    // An outbound connection's own connecting record was erased above, so a record found here
    // belongs to another connection. Checking before that erase would make each outbound success
    // its own duplicate.
    ZLOG_DEBUG(kLogTarget, "Active connection with duplicate ConnectionId detected, terminating new connection",
               logging::field("connection_id", id.value));
    update_connections_gauges();
    return;
  }
  const transports::RemoteHelloAnnounce hello = finalized.context.remote_announce.value_or(transports::RemoteHelloAnnounce{});

  // The task set is gone after a shut-down. This is tested before the live count, the totals and
  // the table are touched, so there is nothing to undo.
  if (!established_tasks_) {
    ZLOG_DEBUG(kLogTarget, "Could not spawn connection task - connection will NOT be added to established map",
               logging::field("connection_id", id.value),
               logging::field("error", shutdown::UntilShutdownError("add an established connection").message()),
               logging::field("transport", type_label(transport_type_)));
    reoffer_route(id);
    update_connections_gauges();
    return;
  }

  connectable_.erase(id);
  // A connection admitted without a token still takes its slot for as long as its task lives.
  std::shared_ptr<transports::CapacityCheck::Counter> slot;
  if (!finalized.token) {
    // Raised here and given back through the guard, which receives the counter. A connection with
    // a token passes a null slot, so that it is counted once and not twice.
    live_connections_->fetch_add(1, std::memory_order_acq_rel);
    slot = live_connections_;
  }
  auto guard = std::make_unique<EstablishedTaskGuard>(change_notifier_, id, established_tasks_->ended_tx, std::move(slot));
  (void)established_tasks_->tasks.spawn(run_established_task(std::move(finalized.connection.ended),
                                                             std::move(finalized.token), id, std::move(guard),
                                                             established_tasks_->ended_tx, change_notifier_));

  const bool outbound = origin.outbound.has_value();
  EstablishedEntry entry;
  entry.attempt = origin.outbound;
  entry.handle = std::move(finalized.connection.handle);
  entry.remote_key = finalized.context.remote_peer_key;
  entry.hello = hello;
  // This time is what the at-capacity eviction sorts by.
  entry.established_at = time::Instant::now();
  entry.peer = std::move(peer);
  // Paired with remove_established_peer in on_connection_ended, which uses the same key taken from
  // the entry.
  totals_->add_established_peer(entry.remote_key);
  connections_.insert_or_assign(id, std::move(entry));
  // Must follow the insertion: it looks the fresh connection up in the table and may end it again
  // at once.
  if (is_bluetooth_) keep_one_bluetooth_connection(id);

  manager_metrics::ESTABLISHED_COUNTER
      .with_labels({Label("transport_type", type_label(transport_type_)),
                    Label("direction", std::string(manager_metrics::direction_label(outbound ? manager_metrics::Direction::Outbound
                                                                                     : manager_metrics::Direction::Inbound)))})
      .increment(1);
  update_connections_gauges();
  // Queued even if the fresh connection has just been ended as a duplicate. Its
  // ConnectionRemovedEvent comes later, when its end is harvested, so these events stand before
  // it.
  for (auto& event : finalized.events) presence_events_.push_back(std::move(event));
}

// Expects fresh_id to be established in the table already. Connections count as the same peer when
// their hello announces are equal. Either the fresh one is ended and all older ones stay, or the
// fresh one stays and every older one collected here is ended.
void TransportConnectionManager::keep_one_bluetooth_connection(ConnectionId fresh_id) {
  // One connection per peer. Of two links that the peers dialled each other on at once, both
  // ends must let the same one go, and each sees the two established in its own order, so the
  // order cannot decide. The keys and the roles do, as the virtual connection decides between
  // its legs, so the two layers agree as well. A newer outbound connection still replaces older
  // outbound ones: those are this end's own, and the other end sees them all as inbound.
  const auto& fresh = std::get<EstablishedEntry>(connections_.at(fresh_id));
  const bool fresh_outbound = fresh.peer != nullptr;
  std::vector<ConnectionId> same_peer;
  std::optional<ConnectionId> crossed;
  for (const auto& [id, state] : connections_) {
    const auto* entry = std::get_if<EstablishedEntry>(&state);
    if (id == fresh_id || entry == nullptr || !(entry->hello == fresh.hello)) continue;
    const bool outbound = entry->peer != nullptr;
    if (!outbound && !fresh_outbound) continue;  // several inbound ones are the remote end's to settle
    // Remembers the first older connection that runs the other way. With a fresh outbound link, an
    // inbound 4 and an outbound 5 are both collected and 4 is the crossed one; with 5 alone,
    // nothing is crossed and the fresh link simply replaces it.
    if (outbound != fresh_outbound && !crossed) crossed = id;
    same_peer.push_back(id);
  }
  if (same_peer.empty()) return;
  if (crossed) {
    const base::PeerPubkey local = *(*registry_.get<auth::identity_source::IdentitySource>())->peer_public_key().borrow();
    // The role is this end's on the fresh link: client if it dialled, server if it accepted. The
    // remote end holds the opposite role on the same link.
    const auto role = fresh_outbound ? transports::ConnectionRole::Client : transports::ConnectionRole::Server;
    if (!multiplexer::is_duplicate_keeper(local, fresh.remote_key, role)) {
      ZLOG_DEBUG(kLogTarget, "Duplicate Bluetooth LE connection to a connected peer, terminating new connection",
                 logging::field("connection_id", fresh_id.value), logging::field("kept", crossed->value));
      if (!terminate_connection(fresh_id)) zelto::panic("a duplicate was just found established");
      return;
    }
  }
  // Walks the collected ids rather than the table, since ending a connection changes its record.
  for (const ConnectionId d : same_peer) {
    const auto& entry = std::get<EstablishedEntry>(connections_.at(d));
    // Replaced by a newer outbound connection, a current route goes with it: the peer is reached
    // by the newer one's. Replaced by an inbound one, it stays, so that this end can dial again
    // when the kept link goes.
    if (entry.peer && fresh_outbound) {
      const std::optional<PeerRevision> stored = stored_revision(d);
      // An entry with an attempt matches only the revision it dialled: if it dialled revision 3
      // and the peer is now stored as 4, the newer route is kept. An entry without an attempt
      // matches only when no revision is stored.
      const bool current_route =
          entry.attempt ? (stored && *stored == entry.attempt->revision) : !stored.has_value();
      if (current_route) {
        discovered_.erase(d);
        peer_revisions_.erase(d);
        connectable_.erase(d);
      }
    }
    ZLOG_DEBUG(kLogTarget, "Duplicate Bluetooth LE connection to a connected peer, terminating older connection",
               logging::field("connection_id", d.value), logging::field("kept", fresh_id.value));
    if (!terminate_connection(d)) zelto::panic("a duplicate was just found established");
  }
}

// Acts only on TLS failures that carry the refused certificate's key. The reports service is
// optional, and a false answer from it also skips the warning, which is how the line is kept to
// once per peer.
void TransportConnectionManager::report_refused_certificate(ConnectionId id, const ConnectError& error) const {
  if (error.kind() != ConnectError::Kind::TLSConnectError || !error.tls_error()) return;
  auto key = error.tls_error()->refused_certificate_key();
  if (!key) return;
  auto reports = registry_.try_get<transports::ConditionReports>();
  if (!reports || !reports->report_refused_certificate(transports::condition_source_of(transport_type_), *key)) return;
  ZLOG_WARN(kLogTarget, "refused a peer whose certificate does not verify; told once per peer",
            logging::field("connection_id", id.value), logging::field("error", error.message()),
            logging::field("transport", type_label(transport_type_)));
}

void TransportConnectionManager::on_finalizing_failed(ConnectionId id, const FinalizingOrigin& origin,
                                                      const ConnectError& error) {
  const std::string type = type_label(transport_type_);
  report_refused_certificate(id, error);
  // Tested first because is_at_capacity is true for this kind too; what reaches the next branch is
  // the remote's rejection. Both are counted before the obsolete check below, so a superseded
  // attempt still shows in the metric.
  if (error.kind() == ConnectError::Kind::LocalAtCapacity) {
    manager_metrics::REJECTED_COUNTER
        .with_labels({Label("transport_type", type), Label("direction", "inbound"), Label("reason", "at_capacity_local")})
        .increment(1);
  } else if (is_at_capacity(error)) {
    manager_metrics::REJECTED_COUNTER
        .with_labels({Label("transport_type", type), Label("direction", "outbound"), Label("reason", "at_capacity_remote")})
        .increment(1);
  }
  // An inbound failure has no attempt, connecting record or discovered route to settle, so the log
  // line is all that remains.
  if (!origin.outbound) {
    ZLOG_WARN(kLogTarget, "failed to finalize inbound connection", logging::field("connection_id", id.value),
              logging::field("error", error.message()), logging::field("transport", type));
    return;
  }
  const OutboundAttempt& attempt = *origin.outbound;
  if (should_ignore_attempt_failure(id, attempt)) {
    ZLOG_DEBUG(kLogTarget, "Finalization failure belongs to an obsolete route or superseded attempt",
               logging::field("connection_id", id.value), logging::field("attempt", attempt_text(attempt)),
               logging::field("error", error.message()));
  } else {
    if (is_at_capacity(error)) {
      if (auto announce = discovered_announce(id)) outcomes_.at_capacity.push_back(std::move(*announce));
    }
    if (error.is_peer_terminated()) {
      if (auto announce = discovered_announce(id)) outcomes_.peer_terminated.push_back(std::move(*announce));
    }
    record_and_log_connection_failure(id, error);
  }
  // Comes last, because a permanent failure erases the route whose announce the lines above read.
  on_connect_failed(id, error.is_permanent_failure(), attempt);
}

// Treats the loss of a task as an ordinary, non-permanent end. With the reason Unknown, the peer
// is not queued as having terminated the connection, and its route can be offered again.
void TransportConnectionManager::on_established_task_stopped(ConnectionId id) {
  const std::string type = type_label(transport_type_);
  ZLOG_DEBUG(kLogTarget, "Established connection task stopped early (task error)",
             logging::field("connection_id", id.value), logging::field("transport", type));
  // When the record is gone or the id is still setting up again, there is no end to apply and the
  // stop is only logged.
  if (is_established(id) || is_disconnecting(id)) {
    ZLOG_DEBUG(kLogTarget, "Cleaning up connection after established task stopped early",
               logging::field("connection_id", id.value), logging::field("transport", type));
    on_connection_ended(id, false, DisconnectReason::Unknown);
  } else {
    ZLOG_DEBUG(kLogTarget, "Established task stopped after connection state was already cleaned up",
               logging::field("connection_id", id.value), logging::field("transport", type));
  }
}

// Empties the queues into the chooser before its next round. Blocking takes the whole announce,
// while the three back-offs are kept per network id and transport type, so an announce without a
// network id is dropped for them.
void TransportConnectionManager::hand_outcomes_to(MeshChooser& chooser) {
  for (const auto& a : drain_permanent_failure_announces()) chooser.block_remote_peer(a);
  for (const auto& a : drain_at_capacity_announces()) {
    if (a.network_id) chooser.record_at_capacity(*a.network_id, transport_type_);
  }
  for (const auto& a : drain_evicted_announces()) {
    if (a.network_id) chooser.record_evicted(*a.network_id, transport_type_);
  }
  for (const auto& a : drain_peer_terminated_announces()) {
    if (a.network_id) chooser.record_peer_terminated(*a.network_id, transport_type_);
  }
  // Cool-downs are cleared before new failures are recorded. An id that is in both sets therefore
  // ends up cooling down; the other order would wipe the fresh failure.
  for (const ConnectionId id : drain_refreshed_peer_ids()) chooser.clear_connect_cooldown(id);
  for (const ConnectionId id : drain_failed_peer_ids()) chooser.record_connect_failure(id);
}

// A failure counts against the route unless the peer's stored revision has changed or another
// lifecycle holds the id. If an attempt at revision 3 fails after the peer was stored as revision
// 4, it is ignored. A missing revision or a missing record does not by itself make the failure
// obsolete.
bool TransportConnectionManager::should_ignore_attempt_failure(ConnectionId id, const OutboundAttempt& attempt) const {
  if (auto r = peer_revisions_.find(id); r != peer_revisions_.end() && r->second != attempt.revision) return true;
  if (auto c = connections_.find(id); c != connections_.end()) {
    const auto* connecting = std::get_if<ConnectingEntry>(&c->second);
    // An established or closing record, or a connecting one from another attempt, means that the
    // id has moved on since this attempt started.
    return connecting == nullptr || !(connecting->attempt == attempt);
  }
  return false;
}

// Removes the attempt's connecting record if it is still there, then settles the route in one of
// three ways: an obsolete failure just offers it again, a permanent one forgets it and queues its
// announce for blocking, and a transient one offers it again, perhaps with a cool-down.
void TransportConnectionManager::on_connect_failed(ConnectionId id, bool is_permanent_failure,
                                                   const OutboundAttempt& attempt) {
  const bool ignore = should_ignore_attempt_failure(id, attempt);
  // Released at the end, once the table and the discovered peers agree again.
  std::optional<ConnectingEntry> removed;
  if (auto* e = state_in<ConnectingEntry>(connections_, id); e && e->attempt == attempt) {
    removed.emplace(std::move(*e));
    connections_.erase(id);
  } else {
    ZLOG_INFO(kLogTarget, "connecting entry for failed attempt is already absent",
              logging::field("connection_id", id.value), logging::field("attempt", attempt_text(attempt)),
              logging::field("is_permanent_failure", is_permanent_failure));
  }
  if (ignore) {
    reoffer_route(id);
    ZLOG_DEBUG(kLogTarget, "Ignoring failure state from an obsolete route or superseded attempt",
               logging::field("connection_id", id.value), logging::field("attempt", attempt_text(attempt)),
               logging::field("current_peer_revision", revision_text(stored_revision(id))),
               logging::field("is_permanent_failure", is_permanent_failure));
  } else if (is_permanent_failure) {
    // The route is about to be forgotten, so pending notes to start or clear its cool-down go with
    // it.
    failed_peer_ids.erase(id);
    refreshed_peer_ids.erase(id);
    if (auto announce = discovered_announce(id)) outcomes_.permanent_failure.push_back(std::move(*announce));
    // The peer, its revision and its connectable mark are erased together; a leftover revision
    // would make a later check judge attempts against a route that is gone.
    discovered_.erase(id);
    peer_revisions_.erase(id);
    connectable_.erase(id);
  } else if (discovered_.contains(id)) {
    reoffer_route(id);
    // Only a route whose peer has another route gets the retry cool-down: the chooser can use
    // the other one meanwhile.
    if (auto announce = discovered_announce(id)) {
      // Another route is a different id with an equal announce. If 4 and 9 share one and 4 fails,
      // 4 goes into failed_peer_ids; if 4 is the peer's one route, it is left out and can be
      // retried without that cool-down.
      for (const auto& [other, peer] : discovered_) {
        if (other == id) continue;
        if (auto a = peer->remote_announce(); a && *a == *announce) {
          failed_peer_ids.insert(id);
          break;
        }
      }
    }
  }
  update_connections_gauges();
}

// Ends the record of an established or closing connection, queues the removal event, and then
// decides whether this end says anything about the discovered route. A second report for the same
// id finds no such record and is ignored.
void TransportConnectionManager::on_connection_ended(ConnectionId id, bool is_permanent_failure,
                                                     DisconnectReason reason) {
  auto record = connections_.find(id);
  auto* est = record == connections_.end() ? nullptr : std::get_if<EstablishedEntry>(&record->second);
  auto* disc = record == connections_.end() ? nullptr : std::get_if<DisconnectingEntry>(&record->second);
  std::optional<OutboundAttempt> attempt;
  // An inbound connection has no peer, so its attempt stays empty and it cannot affect a route's
  // failure state below.
  if (est != nullptr && est->peer) {
    attempt = est->attempt;
  } else if (disc != nullptr) {
    attempt = disc->attempt;
  }
  const bool in_established = est != nullptr;
  const bool in_disconnecting = disc != nullptr;
  // The counts walk every connection; only a trace line wants them.
  if (logging::enabled(logging::Level::Trace)) {
    std::size_t established_count = 0;
    std::size_t disconnecting_count = 0;
    for (const auto& [cid, state] : connections_) {
      established_count += std::holds_alternative<EstablishedEntry>(state) ? 1 : 0;
      disconnecting_count += std::holds_alternative<DisconnectingEntry>(state) ? 1 : 0;
    }
    ZLOG_TRACE(kLogTarget, "on_connection_ended called", logging::field("connection_id", id.value),
               logging::field("is_permanent_failure", is_permanent_failure),
               logging::field("in_established", in_established), logging::field("in_disconnecting", in_disconnecting),
               logging::field("established_count", established_count),
               logging::field("disconnecting_count", disconnecting_count),
               logging::field("transport", type_label(transport_type_)));
  }

  // A connection still setting up has not ended: only an established or closing record ends here.
  if (!in_established && !in_disconnecting) {
    ZLOG_DEBUG(kLogTarget, fmt::format("Unexpected connection {} ended, ignoring.", id.value));
    return;
  }
  // What the presence event reports, from whichever entry there was; the record ends here.
  std::optional<EstablishedEntry> removed_est;
  std::optional<DisconnectingEntry> removed_disc;
  if (in_established) {
    removed_est.emplace(std::move(*est));
    // Undoes the count added in on_finalized. A record that was already closing does not touch the
    // totals here.
    totals_->remove_established_peer(removed_est->remote_key);
  } else {
    removed_disc.emplace(std::move(*disc));
  }
  // From here on est and disc dangle, so the lines below read the moved-out copies and the two
  // flags.
  connections_.erase(record);

  const std::optional<PeerRevision> stored = stored_revision(id);
  // An attempt at revision 3 is obsolete once 4 is stored. With no stored revision it is not.
  const bool obsolete = attempt && stored && *stored != attempt->revision;
  // Asked after the erase, so that this connection's own record cannot count as the other owner.
  const bool other_owner = has_lifecycle_owner(id);
  const bool inbound = removed_est ? removed_est->peer == nullptr : removed_disc->peer == nullptr;
  // Queued whether or not the connection owns its route: presence must learn of the removal even
  // when the route's state belongs to a newer attempt.
  presence_events_.push_back(ConnectionRemovedEvent{removed_est ? removed_est->remote_key : removed_disc->remote_key,
                                                    transport_id_, id, inbound, is_permanent_failure,
                                                    transport_type_});
  if (attempt && !obsolete && !other_owner) {
    // This connection owns its route's failure state.
    if (reason == DisconnectReason::PeerTerminated) {
      if (auto announce = discovered_announce(id)) outcomes_.peer_terminated.push_back(std::move(*announce));
    }
    if (is_permanent_failure) {
      // The announce has to be read before the next line erases the peer it comes from.
      if (auto announce = discovered_announce(id)) outcomes_.permanent_failure.push_back(std::move(*announce));
      discovered_.erase(id);
      peer_revisions_.erase(id);
      connectable_.erase(id);
    } else {
      reoffer_route(id);
    }
  } else {
    // Reached by inbound connections, obsolete attempts and ids that another lifecycle holds. Even
    // a permanent failure does not block the peer or erase the route from here.
    reoffer_route(id);
    ZLOG_DEBUG(kLogTarget, "Connection ended without owning current discovered-route failure state",
               logging::field("connection_id", id.value), logging::field("outbound_attempt", attempt_text(attempt)),
               logging::field("peer_revision", revision_text(stored)),
               logging::field("has_other_lifecycle_owner", other_owner),
               logging::field("is_permanent_failure", is_permanent_failure),
               logging::field("reason", disconnect_reason_name(reason)));
  }
  update_connections_gauges();
}

// Counts failures per peer in a sliding window and picks the log level from the count: a warning
// for each one below the threshold, one error when it is reached, and debug lines while it stays
// reached. A peer without an announce cannot be counted and gets the warning each time.
void TransportConnectionManager::record_and_log_connection_failure(ConnectionId id, const ConnectError& error) {
  const std::string type = type_label(transport_type_);
  auto fields = [&] {
    return std::array{logging::field("error", error.message()), logging::field("connection_id", id.value),
                      logging::field("transport", type)};
  };
  if (auto announce = discovered_announce(id)) {
    // Keyed by announce, so routes with the same announce share one tracker. Window and threshold
    // are copied in when it is created, and a success in on_finalized removes it.
    auto [it, created] = failure_trackers_.try_emplace(*announce);
    ConnectionFailureTracker& tracker = it->second;
    if (created) {
      tracker.window = failure_window_;
      tracker.threshold = failure_threshold_;
    }
    const time::Instant now = time::Instant::now();
    // A clock younger than the window gives a cut-off before its start: everything is inside.
    const time::Instant cutoff = now - tracker.window;
    // The queue is in time order, so trimming stops at the first failure still inside. With a
    // window of 60 s and failures at 0, 20 and 50, one at 65 drops the first and leaves 20, 50 and
    // 65; a failure exactly at the cut-off stays.
    while (!tracker.recent_failures.empty() && tracker.recent_failures.front() < cutoff) {
      tracker.recent_failures.pop_front();
    }
    // Must come before the push. It matters for a threshold of 1, where the new failure alone
    // reaches the limit: after a quiet window it is logged as an error again rather than as a
    // debug line.
    if (tracker.recent_failures.empty()) tracker.exceeded = false;
    tracker.recent_failures.push_back(now);
    if (tracker.recent_failures.size() >= tracker.threshold) {
      const auto f = fields();
      if (tracker.exceeded) {
        ZLOG_DEBUG(kLogTarget, "still repeatedly failing to connect to peer", f[0], f[1], f[2]);
      } else {
        tracker.exceeded = true;
        ZLOG_ERROR(kLogTarget,
                   fmt::format("repeatedly failed to connect to peer (exceeded {} failures in {})", tracker.threshold,
                               duration_text(tracker.window)),
                   f[0], f[1], f[2]);
      }
      // The error or debug line stands in for the plain warning below, so each failure logs one
      // line here.
      return;
    }
    // Falling below the threshold arms the error again, so the next time the count reaches it is
    // reported at full level.
    tracker.exceeded = false;
  }
  const auto f = fields();
  ZLOG_WARN(kLogTarget, "failed to connect to peer", f[0], f[1], f[2]);
}

}  // namespace zelto::mesh_topology::manager
