// Finalizing: a connection whose transport step is done is secured (or, for an overlay link, made
// into its L2 session) by a finalizing task, after the inbound admission of admission.cc; the
// harvest (completion.cc) and set-up (manager.cc) both hand ready connections here.
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "logging/log.h"
#include "logging/panic.h"
#include "mesh_topology/manager/connect_drop_guard.h"
#include "mesh_topology/manager/manager.h"
#include "transports/connect/secure.h"
#include "transports/mesh_event/mesh_state.h"
#include "transports/transport/services.h"

namespace zelto::mesh_topology::manager {

using transports::LegacyTransport;

namespace {
constexpr std::string_view kLogTarget = "zelto_mesh_topology::connection_manager";

// A failed finalizing still ends in an ordinary outcome, so the harvest learns the id and the
// attempt it belongs to.
FinalizeOutcome finalize_failed(transports::ConnectionId id, FinalizingOrigin origin, transports::ConnectError e) {
  return FinalizeOutcome{id, origin, std::unexpected(std::move(e))};
}

// Waits for the connection's close signal, which can be awaited once. The first call to run takes
// the task out and empties the shared slot before it suspends, so a later call finds nothing and
// returns at once.
runtime::Task<void> await_close(std::shared_ptr<std::optional<runtime::Task<void>>> close) {
  if (!*close) co_return;
  auto task = std::move(**close);
  close->reset();
  co_await std::move(task);
}

// Gives the session's end the outcome type that `RunningConnection::ended` carries; a session
// reports no details, so the outcome is the default one.
runtime::Task<DisconnectOutcome> l2_session_outcome(runtime::Task<void> session) {
  co_await std::move(session);
  co_return DisconnectOutcome{};
}

// An overlay link becomes its L2 session: releasing the connection's handle fires the session's
// shutdown signal, and the connection ends when the session does.
runtime::Task<FinalizeOutcome> finalize_overlay_link(transports::PeerConnection conn, FinalizingOrigin origin,
                                                     transports::TransportId transport_id,
                                                     LegacyTransport transport_type,
                                                     service_registry::ServiceRegistry registry,
                                                     std::shared_ptr<const L2SessionBuilder> l2_builder,
                                                     ConnectDropGuard guard) {
  const transports::ConnectionId id = conn.id;
  // A reference into `conn`, which lives in this coroutine's frame; moving `close_signal` out
  // below leaves the link untouched.
  const auto& link = std::get<transports::OverlayLink>(conn.link);
  // Held weakly, so a long-lived session does not keep the tracker alive.
  std::weak_ptr<transports::MeshStateTracker> tracker = registry.get<transports::MeshStateTracker>();
  std::shared_ptr<const configuration::ParameterStore> params = registry.get<configuration::ParameterStore>();
  // The receiver goes to the builder as the session's shutdown signal, the sender becomes the
  // running connection's handle. If no session comes, the sender goes with this frame.
  auto stop = runtime::oneshot::channel<std::monostate>();
  // `std::function` needs a callable it can copy, so the lambda holds a shared pointer, and all
  // copies of it share the one close task.
  auto close = std::make_shared<std::optional<runtime::Task<void>>>(std::move(conn.close_signal));
  auto building = l2_builder->build(std::move(stop.second), conn.role, [close] { return await_close(close); },
                                    link.addresses, std::move(tracker), std::move(params));
  std::optional<L2Session> session = co_await std::move(building);
  // Until here the task could be dropped while suspended, and the armed guard would report it as
  // stopped. No suspension follows, so from now on the returned outcome is the report.
  guard.disarm();
  if (!session) co_return finalize_failed(id, origin, transports::ConnectError::of(transports::ConnectError::Kind::Timeout));
  transports::LegacySecurityContext context;
  context.remote_peer_key = session->remote;
  std::vector<PresenceEvent> events;
  // The flag is true for an inbound link, that is, when the origin names no outbound attempt. An
  // overlay link brings no announce, hence the empty last field.
  events.push_back(ConnectionAddedEvent{session->remote, transport_id, id, !origin.outbound, transport_type, std::nullopt});
  RunningConnection running{
      .handle = std::make_shared<runtime::oneshot::Sender<std::monostate>>(std::move(stop.first)),
      .ended = l2_session_outcome(std::move(session->run)),
  };
  // The empty third field is the capacity token: overlay links are not secured under a capacity
  // check.
  co_return FinalizeOutcome{id, origin, Finalized{std::move(running), std::move(context), std::nullopt, std::move(events)}};
}

// Picks the path by the kind of link. A raw stream or a secured message link becomes a model, is
// secured and then handed to the physical connection builder; what is left is treated as an
// overlay link. Either way the result is one `FinalizeOutcome`, or the guard's report when the
// task goes early.
runtime::Task<FinalizeOutcome> run_finalizing_task(transports::PeerConnection conn, FinalizingOrigin origin,
                                                   std::optional<transports::CapacityCheck> capacity,
                                                   transports::LocalAnnounceData announce,
                                                   transports::TransportId transport_id,
                                                   LegacyTransport transport_type,
                                                   service_registry::ServiceRegistry registry,
                                                   std::shared_ptr<const PhyConnBuilder> builder,
                                                   std::shared_ptr<const L2SessionBuilder> l2_builder,
                                                   ConnectDropGuard guard) {
  // Copied first because `conn` is taken apart or moved away below, while every outcome needs the
  // id.
  const transports::ConnectionId id = conn.id;
  std::optional<transports::LegacyTransportModel> model;
  if (auto* raw = std::get_if<transports::RawStreamLink>(&conn.link)) {
    model.emplace(transports::StreamModel{std::move(raw->stream)});
  } else if (auto* secured = std::get_if<transports::SecuredMessageLink>(&conn.link)) {
    model.emplace(std::move(*secured));
  }
  if (!model) {
    // Without a session builder the failure is reported as a timeout, the same kind as a session
    // that could not be built. The guard is disarmed first so that the attempt is not reported
    // twice.
    if (!l2_builder) {
      guard.disarm();
      ZLOG_ERROR(kLogTarget, "failing to build L2 session, Zelto is likely shutting down");
      co_return finalize_failed(id, origin, transports::ConnectError::of(transports::ConnectError::Kind::Timeout));
    }
    // The guard moves along with the connection, so the overlay path stays covered while it waits
    // for its session.
    co_return co_await finalize_overlay_link(std::move(conn), origin, transport_id, transport_type, registry,
                                             std::move(l2_builder), std::move(guard));
  }
  // The capacity check, when there is one, is applied while securing; a connection admitted under
  // it comes back with its token.
  auto secured = co_await transports::secure_connection_within_limit(std::move(*model), conn.role, std::move(announce),
                                                                     std::move(registry), std::move(capacity));
  guard.disarm();
  if (!secured) co_return finalize_failed(id, origin, std::move(secured.error()));
  std::vector<PresenceEvent> events;
  // Built before `secured` is moved into the builder, as it reads the peer key and announce from
  // it.
  events.push_back(ConnectionAddedEvent{secured->context.remote_peer_key, transport_id, id, !origin.outbound,
                                        transport_type, secured->context.remote_announce});
  // The settings are dereferenced for `PhyConnData` below, so their absence has to stop here.
  if (!conn.settings) zelto::panic("legacy connection always has settings");
  // A copy, since both the builder and the outcome need the context.
  transports::LegacySecurityContext context = secured->context;
  std::optional<transports::CapacityToken> token = std::move(secured->token);
  // Moving from an optional leaves it engaged with a moved-from token. The reset makes it empty,
  // so the builder sees no token and the outcome alone carries the slot.
  secured->token.reset();
  PhyConnData data{id,         conn.role, *conn.settings, conn.disconnect_reason, conn.closed_locally,
                   std::move(conn.extra), std::move(conn.close_signal)};
  // On a null result the local token is destroyed with this frame instead of reaching the manager.
  std::optional<RunningConnection> running = (*builder)(std::move(*secured), std::move(data));
  if (!running) {
    ZLOG_DEBUG(kLogTarget, "Failed to create a connection future, Zelto is likely shutting down");
    co_return finalize_failed(id, origin, transports::ConnectError::of(transports::ConnectError::Kind::Timeout));
  }
  co_return FinalizeOutcome{id, origin,
                            Finalized{std::move(*running), std::move(context), std::move(token), std::move(events)}};
}
}  // namespace

void TransportConnectionManager::abandon_ready_attempt(transports::ConnectionId id, const FinalizingOrigin& origin) {
  if (!origin.outbound) return;
  // The entry goes only if this attempt still owns it. If attempt 3 is given up while attempt 5 is
  // connecting under the same id, the entry stays, and `reoffer_route` then finds an owner and
  // offers nothing.
  if (const auto* e = state_in<ConnectingEntry>(connections_, id); e && e->attempt == *origin.outbound) {
    connections_.erase(id);
  }
  reoffer_route(id);
  update_connections_gauges();
}

// Hands a ready connection to a finalizing task. An outbound one must still own its connecting
// entry, and a refused one gives its route back through `abandon_ready_attempt`.
void TransportConnectionManager::on_connection_ready(transports::PeerConnection connection) {
  // The origin is good for one call: it is taken and cleared, so the next connection, which may be
  // inbound, is not credited to this attempt. Without one, the connection counts as inbound.
  const FinalizingOrigin origin = ready_attempt_.value_or(FinalizingOrigin{});
  ready_attempt_.reset();
  const transports::ConnectionId id = connection.id;
  if (origin.outbound) {
    const ConnectingEntry* owner = connecting_entry(id);
    // Comparing the attempt as well as the id catches a late result whose id has since passed to a
    // newer attempt.
    if (owner == nullptr || !(owner->attempt == *origin.outbound)) {
      ZLOG_DEBUG(kLogTarget, "Ignoring ready outbound connection that no longer owns connecting state",
                 logging::field("connection_id", id.value),
                 logging::field("outbound_attempt", origin.outbound->attempt.value));
      abandon_ready_attempt(id, origin);
      return;
    }
  }
  // Only accepted connections are admitted against the transport's limit.
  std::optional<transports::CapacityCheck> capacity;
  if (connection.role == transports::ConnectionRole::Server && connection_limit_) {
    capacity = resolve_inbound_capacity_check();
  }
  if (!phy_conn_builder_) {
    ZLOG_DEBUG(kLogTarget, "No physical connection builder present, Zelto is likely shutting down");
    abandon_ready_attempt(id, origin);
    return;
  }
  if (!finalizing_tasks_) {
    abandon_ready_attempt(id, origin);
    return;
  }
  // One flag shared by the task's guard and the connecting entry, so both sides see the same
  // cancellation state.
  transports::SharedFlag cancelled;
  runtime::AbortHandle abort = finalizing_tasks_->spawn(
      run_finalizing_task(std::move(connection), origin, std::move(capacity), local_announce_, transport_id_,
                          transport_type_, registry_, phy_conn_builder_, l2_session_builder_,
                          ConnectDropGuard(cancelled, change_notifier_, completion_.tx,
                                           SetupTaskStopped{id, origin.outbound, SetupTaskStopped::Stage::Finalize})));
  // An inbound connection has no connecting entry, so there is nothing to mark.
  if (!origin.outbound) return;
  auto* entry = state_in<ConnectingEntry>(connections_, id);
  // Without an entry to hold its abort handle, the new task could not be stopped through the
  // table, so it is stopped here.
  if (entry == nullptr || !(entry->attempt == *origin.outbound)) {
    abort.abort();
    return;
  }
  // From here the attempt no longer counts as in flight for the Bluetooth pacing in
  // `connect_to_peer`, which skips finalizing entries.
  entry->finalizing = true;
  // Kept so that a vanished peer or the manager's end can abort this stage too.
  entry->finalizing_task = std::move(abort);
  entry->finalizing_cancelled = cancelled;
  connectable_.erase(id);
}

}  // namespace zelto::mesh_topology::manager
