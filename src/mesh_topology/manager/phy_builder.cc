/*
 * Turns a secured link into a running physical connection. The builder fills a set-up context from
 * the shared dependencies and the per-connection data, picks the set-up function, optionally wraps
 * it to announce a join, and starts the connection. The result is split in two: a handle whose
 * release asks for shutdown, and a task that yields the disconnect outcome and keeps the
 * transport's own data until then.
 */
#include "mesh_topology/manager/phy_builder.h"

#include <utility>

#include "auth/keys/peer_key.h"
#include "transports/transport/peer_connection.h"

namespace zelto::mesh_topology::manager {

namespace {

namespace physical = multiplexer::physical;

// The transport's own data lives as long as the connection's task, not only as long as its handle.
runtime::Task<DisconnectOutcome> report(runtime::Task<physical::PhysicalConnOutcome> future,
                                        std::unique_ptr<transports::PeerConnectionExtra> extra) {
  const auto out = co_await std::move(future);
  // Destroyed before the outcome is handed over, so whoever awaits this task finds the transport's
  // data already gone.
  extra.reset();
  co_return DisconnectOutcome{out.is_permanent_failure,
                              out.peer_terminated ? DisconnectReason::PeerTerminated : DisconnectReason::Unknown};
}

using JoinedSink = std::function<void(transports::ConnectionId, const base::PeerPubkey&)>;

// A free coroutine with by-value parameters: its frame owns the functions and the link across the
// suspension. A failed set-up passes through unchanged and tells nobody; a successful one is
// announced before the caller gets the result.
runtime::Task<physical::SetupResult> set_up_then_tell(physical::SetupFn setup, JoinedSink joined,
                                                      transports::ConnectionId id,
                                                      std::shared_ptr<multiplexer::FramedIO> io) {
  auto done = co_await setup(std::move(io));
  if (done) joined(id, done->remote_peer_key);
  co_return done;
}

// The set-up, followed by the news that the connection joined its virtual connection.
physical::SetupFn telling_joined(physical::SetupFn setup, JoinedSink joined, transports::ConnectionId id) {
  if (!joined) return setup;
  // The lambda is not mutable, so setup and joined are copied into the coroutine on each call. The
  // coroutine therefore does not depend on this closure staying alive.
  return [setup = std::move(setup), joined = std::move(joined), id](std::shared_ptr<multiplexer::FramedIO> io) {
    return set_up_then_tell(setup, joined, id, std::move(io));
  };
}

}  // namespace

std::uint8_t attestation_type_of(const transports::LegacySecurityContext& context) {
  // Only the presence of a key counts here, not its content.
  if (!context.transport_public_key) return physical::kNoAttestation;
  return static_cast<std::uint8_t>(auth::keys::SignaturePurpose::TlsKeyAttestation);
}

PhyConnBuilder make_phy_conn_builder(PhyBuilderDeps deps) {
  return [deps = std::move(deps)](transports::SecuredConnection secured,
                                  PhyConnData data) -> std::optional<RunningConnection> {
    // Returning here destroys the link and the connection data, as both were passed by value.
    if (!deps.repo) return std::nullopt;
    const transports::LegacySecurityContext& context = secured.context;
    physical::SetupContext setup{};
    // The physical id reuses the connection id's number, so connection 3 is PhyId 3 on the
    // multiplexer's side.
    setup.id = multiplexer::PhyId{static_cast<std::uint64_t>(data.id.value)};
    setup.transport = deps.transport;
    setup.role = data.role;
    setup.attestation_type = attestation_type_of(context);
    setup.security = context;
    setup.keepalive = data.settings.keepalive_interval;
    setup.conn_info = multiplexer::PhyConnInfo{data.settings.preference, data.settings.large_chunks};
    setup.registry = deps.registry;
    setup.repo = deps.repo;
    setup.peer_events = deps.peer_events;
    setup.on_connecting = deps.on_connecting;
    setup.duplicate_keeper = deps.duplicate_keeper;

    // The fields are consumed piece by piece. Moving secured.io leaves secured.context intact,
    // which matters because context is a reference into it and is still read below; data.extra
    // stays behind for report.
    physical::PhysicalConnInputs in{deps.registry,
                                    deps.transport,
                                    data.role,
                                    data.id,
                                    std::move(secured.io),
                                    std::move(data.close_signal),
                                    data.closed_locally,
                                    data.disconnect_reason,
                                    context.remote_peer_key,
                                    context.remote_announce.value_or(transports::RemoteHelloAnnounce{}),
                                    data.settings,
                                    telling_joined(deps.make_setup ? deps.make_setup(std::move(setup))
                                                                   : physical::established_setup(std::move(setup)),
                                                   deps.on_joined, data.id)};
    auto handle = physical::run_physical_connection(std::move(in));
    // Taken out before the handle is moved into shared ownership: releasing the handle must ask
    // the task to end, not destroy it while it is still closing.
    auto future = std::move(handle.future);
    // Releasing the handle drops the shutdown sender, which ends the connection in order.
    auto kept = std::make_shared<physical::PhysicalConnHandle>(std::move(handle));
    return RunningConnection{std::move(kept), report(std::move(future), std::move(data.extra))};
  };
}

}  // namespace zelto::mesh_topology::manager
