/*
 * Composes the peer from its subsystems and offers their operations as coroutines. new_lume_peer
 * builds the parts in order of need around a shared registry and two locked cells, transport and
 * mesh, then moves them into the Peer through Parts. An operation copies the cell it needs, locks
 * it for reading or writing and calls the subsystem, often inside a logging span. Waits for a
 * closing socket or a virtual connection upgrade are made after the lock is released. shutdown
 * ends the registry first, then the remaining parts one by one.
 */
#include "peer/composition/peer.h"

#include <fstream>
#include <iterator>
#include <type_traits>
#include <utility>

#include "auth/identity_source.h"
#include "configuration/store.h"
#include "configuration/types.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "peer/composition/blob_apps.h"
#include "peer/composition/http_listen.h"
#include "peer/composition/replication_apps.h"
#include "peer/remote_query/composition.h"
#include "peer/revocation/composition.h"
#include "peer/service/replication/replication_service.h"
#include "presence/multihop_manager.h"
#include "sync_docs/local_subscriptions/changes.h"
#include "sync_docs/protocol/chooser.h"
#include "time/generic.h"
#include "transport_udp/transport.h"
#include "transports/connect/protocol_chooser.h"
#include "utils/kron.h"
#include "utils/task_executor.h"
#include "utils/transport_id_counter.h"

namespace zelto::peer {
namespace {

namespace transport = subsystems::transport;
namespace mesh = subsystems::mesh;

// The span of one operation, with the local peer and the subsystem it forwards to. The identity is
// looked up only when a subscriber wants the span.
logging::Span operation_span(const service_registry::ServiceRegistry& registry, std::string_view name,
                             std::string_view subsystem) {
  if (!logging::enabled_for(logging::Level::Info, kPeerTarget)) return logging::Span();
  // The identity is optional here: if the registry has none, the span is still made, with an empty
  // peer id.
  auto identity = registry.try_get<auth::identity_source::IdentitySource>();
  std::string peer_id = identity ? (*identity)->peer_id().key.to_string() : std::string();
  return logging::Span(logging::Level::Info, name, logging::field("local.peer_id", peer_id),
                       logging::field("peer.subsystem", std::string(subsystem)));
}


// Changes the announce under the transport cell, then tells presence of the result once that cell
// is let go: the two cells are never held at once.
template <class Change>
runtime::Task<void> change_announce(transport::SharedTransportCell transport_cell, mesh::MeshSubsystem::Shared mesh_cell,
                                    Change change) {
  // Declared outside the block so that the new announce outlives the write guard. The guard ends
  // at the closing brace, before the mesh cell is locked.
  transports::LocalAnnounceData announce;
  {
    auto guard = co_await transport_cell->write();
    announce = change(*guard);
  }
  auto guard = co_await mesh_cell->read();
  guard->presence()->update_announce(announce);
}

}  // namespace

// Bundles the finished parts so that new_lume_peer can build them in the order their dependencies
// ask for and pass them on as one value. The constructor moves every member out, so a Parts is
// spent after one use. A new subsystem needs a member here, a line in the constructor and a place
// in shutdown.
struct Peer::Parts {
  service_registry::ServiceRegistry registry;
  subsystems::AuthSubsystem auth;
  std::shared_ptr<revocation::RevocationService> revocation;
  DatabaseSubsystem database;
  transport::SharedTransportCell transport;
  mesh::MeshSubsystem::Shared mesh;
  subsystems::ObservabilitySubsystem observability;
  subsystems::DiagnosticsSubsystem diagnostics;
  std::shared_ptr<const protocol::ProtocolWrapper> protocol;
};

Peer::Peer(Parts parts)
    : registry_(std::move(parts.registry)),
      auth_(std::move(parts.auth)),
      revocation_(std::move(parts.revocation)),
      database_(std::move(parts.database)),
      transport_(std::move(parts.transport)),
      mesh_(std::move(parts.mesh)),
      observability_(std::move(parts.observability)),
      diagnostics_(std::move(parts.diagnostics)),
      protocol_(std::move(parts.protocol)) {}

namespace {

// The multihop presence over the application's store, with its internal subscriptions made
// through the application's local subscriptions. Both are reached through weak references: the
// presence outlives neither.
std::function<std::shared_ptr<presence::MultihopManager>(std::shared_ptr<presence::local::Manager>)>
multihop_presence(service_registry::ServiceRegistry registry, const std::shared_ptr<app::Application>& app) {
  std::weak_ptr<app::Application> weak_app = app;
  // An application without document sync gives a null pointer here, and locking the weak pointer
  // then fails each time: adding a subscription answers nullopt and cancelling does nothing.
  std::weak_ptr<const sync_docs::local_subscriptions::DocSyncSubscriptions> weak_subs =
      app->doc_sync() ? app->doc_sync()->subscriptions() : nullptr;
  // Returns a factory rather than a manager, because the manager needs the local presence manager,
  // which arrives as the factory's argument. The registry is captured by value, so the factory may
  // be called after this function has returned.
  return [registry, weak_app, weak_subs](std::shared_ptr<presence::local::Manager> local) {
    presence::StoreSource store = [weak_app](std::string_view action) -> std::expected<presence::Store, presence::Error> {
      auto closed = [action] {
        return presence::Error{presence::Error::Kind::UntilShutdownError,
                               "Attempted to " + std::string(action) + " after the Zelto instance was closed"};
      };
      // There are two ways to be closed: the application object is gone, or it still exists but
      // its store refuses the borrow. Both reach the presence as UntilShutdownError, so it has one
      // kind of error to handle.
      auto strong = weak_app.lock();
      if (!strong) return std::unexpected(closed());
      auto guard = strong->store(action);
      if (!guard) return std::unexpected(presence::Error{presence::Error::Kind::UntilShutdownError, guard.error().message()});
      // The borrow ends when this callback returns, so the presence receives what retain yields
      // and not the guard itself.
      return (*guard)->retain();
    };
    presence::AddSubscription add = [weak_subs](std::string collection, std::string expression)
        -> std::optional<sync_docs::local_subscriptions::SubscriptionHandle> {
      auto subs = weak_subs.lock();
      if (!subs) return std::nullopt;
      return subs->modify_local_subscriptions_with(
          sync_docs::local_subscriptions::change::AddInternal{std::move(collection), std::move(expression)});
    };
    // A cancel has nobody to report to. Its result is dropped, and when the subscriptions are
    // already gone there is nothing left to cancel.
    presence::CancelSubscription cancel = [weak_subs](sync_docs::local_subscriptions::SubscriptionHandle handle) {
      if (auto subs = weak_subs.lock()) {
        (void)subs->modify_local_subscriptions_with(sync_docs::local_subscriptions::change::Cancel{handle});
      }
    };
    return presence::MultihopManager::start(registry, std::move(local), std::move(store), std::move(add),
                                            std::move(cancel));
  };
}

}  // namespace

runtime::Task<std::expected<std::shared_ptr<Peer>, types::ZeltoError>> Peer::new_lume_peer(Inputs inputs) {
  // A handle of its own is taken, because the registry is passed on to nearly all the steps below
  // and finally moves into the Peer with the parts. Services registered on the way must be in
  // place before the step that looks them up.
  service_registry::ServiceRegistry registry = inputs.registry;
  auto identity = registry.get<auth::identity_source::IdentitySource>();
  auto params = registry.get<configuration::ParameterStore>();
  auto executor = registry.get<utils::TaskExecutor>();
  logging::Span span = logging::Span(logging::Level::Info, "new_lume_peer",
                                     logging::field("local.peer_id", (*identity)->peer_id().key.to_string()));
  std::string app_id = (*identity)->app_id();
  // Every part below presents the local credentials; an identity that left them until they were
  // first needed issues them now.
  if (auto issued = co_await (*identity)->ensure_credentials(); !issued) {
    // No subsystem has been started at this point, so an early return leaves nothing to shut down.
    co_return std::unexpected(types::ZeltoError("the local credentials could not be issued: " + issued.error().message(),
                                                types::ZeltoErrorCode::Unknown));
  }

  // The mesh events: every physical connection reports through a copy of the sender.
  auto [peer_events_tx, peer_events_rx] = runtime::mpsc::unbounded_channel<mesh::PeerEvent>();

  // Comes before the transport and the mesh because both are given its server slot: the transport
  // subsystem when it starts, the virtual connections through their options. set_auth_server later
  // works on this same subsystem.
  subsystems::AuthSubsystem auth(registry);

  // The wrapper sees the application repository through a weak pointer. It lends its callbacks to
  // the chooser and to the virtual connection options below, and is itself kept as the peer's
  // protocol part.
  auto wrapper = std::make_shared<const protocol::ProtocolWrapper>(std::weak_ptr<const app::ApplicationRepo>(inputs.app_repo));

  // The chooser asks the application's flags at every connection, so a flag adopted later counts.
  auto chooser = std::make_shared<const sync_docs::protocol::ProtocolVersionChooser>(
      [active = wrapper->active_flags(), app_id]() { return (*active)(app_id); }, *params);
  // Registered in the form connection set-up and the virtual connections look up: raw flag codes
  // and texts.
  if (!registry.register_service(sync_docs::protocol::for_transports(chooser))) {
    // The virtual connection options below fetch the transports' chooser from the registry and
    // dereference it, so composition cannot go on without this registration.
    zelto::panic("Failed to register ProtocolVersionChooser");
  }

  transport::SharedTransportCell transport_cell =
      transport::TransportSubsystem::start(registry, auth.auth_server_slot(), inputs.keep_alive);

  // Opened before the mesh, because the multihop presence, the revocation service and
  // observability all take its default application.
  auto database = co_await DatabaseSubsystem::new_lume_peer(registry, inputs.app_repo, inputs.keep_alive);
  if (!database) co_return std::unexpected(std::move(database.error()));

  // Registered before the mesh is composed, so that parts built from the registry after this point
  // can look it up.
  subsystems::DiagnosticsSubsystem diagnostics(*executor);
  diagnostics.register_in(registry);

  // Declared outside the block: the transport guard must end there, while the mesh cell is still
  // needed for the services below and for the Peer.
  mesh::MeshSubsystem::Shared mesh_cell;
  {
    // Held across the whole mesh step: the mesh installs its connection-manager builder.
    auto guard = co_await transport_cell->write();
    transport::TransportSubsystem& transport_subsystem = *guard;
    // One ReplicationApps object serves both the replication service factory and the overlay, and
    // one BlobApps object is shared in the same way. Both reach the repository through weak
    // pointers, so neither keeps it alive.
    auto apps = std::make_shared<ReplicationApps>(std::weak_ptr<const app::ApplicationRepo>(inputs.app_repo), *identity,
                                                   *executor);
    // The replication and blob factories capture this weak handle. Strong copies inside them would
    // keep the instance's close waiting, since it waits for the keep-alives still held.
    shutdown::WeakKeepAlive weak_keep_alive = inputs.keep_alive;
    auto blob_apps = std::make_shared<BlobApps>(std::weak_ptr<const app::ApplicationRepo>(inputs.app_repo));

    multiplexer::VirtRepoOptions virt{
        .runtime = executor->runtime().handle(),
        .chooser = *registry.get<transports::ProtocolVersionChooser>(),
        .acceptor = nullptr,
        .should_upgrade = [should = wrapper->should_perform_blocking_upgrade()](
                              std::string app, multiplexer::RawProtocolFlags remote)
            -> runtime::Task<std::expected<bool, std::string>> {
          // The multiplexer knows the flags only in raw form. They are decoded here for the
          // wrapper's callback, and the wrapper's typed error is reduced to its text on the way
          // back.
          auto flags = sync_docs::protocol::ProtocolFlags::from_raw(remote);
          auto answer = co_await (*should)(std::move(app), std::move(flags));
          if (!answer) co_return std::unexpected(answer.error().message());
          co_return *answer;
        },
        .perform_upgrade = [perform = wrapper->perform_blocking_upgrade()](
                               std::string app, multiplexer::RawProtocolFlags remote)
            -> runtime::Task<std::expected<void, std::string>> {
          // The same translation as for the question above, but this callback does the upgrade.
          // Its success carries no value, so an empty expected is returned.
          auto flags = sync_docs::protocol::ProtocolFlags::from_raw(remote);
          auto answer = co_await (*perform)(std::move(app), std::move(flags));
          if (!answer) co_return std::unexpected(answer.error().message());
          co_return std::expected<void, std::string>{};
        },
        .keepalive = inputs.keep_alive,
        // The physical connections check the tokens of WebSocket peers with the server the HTTP
        // listener carries.
        .auth_slot = auth.auth_server_slot(),
        .check_interval =
            configuration::to_duration(params->get<configuration::Milliseconds>("virt_conn_check_interval_ms")),
        // Read at every check by the repository as its default, 60 s.
        .idle_timeout_ms = std::nullopt,
        .identity = identity->shared(),
    };
    // Collects what the mesh needs from the transport side while the write guard is held. The
    // announce and the connections are read from the locked subsystem here, so this cannot be
    // moved outside the block.
    mesh::MeshInputs mesh_inputs{
        .registry = registry,
        .local_announce = transport_subsystem.local_announce(),
        .connections = transport_subsystem.connections(),
        .install_builder =
            [&transport_subsystem](subsystems::TransportConnectionManagerBuilder builder) {
              // The captured reference points into the locked cell. The builder may be installed
              // this way only while the guard above is held, that is, until the mesh's
              // new_lume_peer has finished.
              transport_subsystem.set_transport_connection_manager_builder(std::move(builder));
            },
        .replication_service =
            [apps, registry, weak_keep_alive](const std::shared_ptr<channels::ChannelRepo>& repo) {
              // A factory is passed, not a finished service, because the service needs the channel
              // repository that comes in as the argument. The captures are copies, so the factory
              // does not depend on this function's locals.
              return std::make_shared<service::replication::ReplicationService>(apps, registry, weak_keep_alive, repo);
            },
        .blob_service =
            [blob_apps, registry, weak_keep_alive](const std::shared_ptr<channels::ChannelRepo>& repo) {
              return std::make_shared<transfer::BlobService>(blob_apps, registry, weak_keep_alive, repo);
            },
        .overlay_apps = apps,
        .overlay_blob_apps = blob_apps,
        .peer_events_tx = std::move(peer_events_tx),
        .peer_events_rx = std::move(peer_events_rx),
        .virt_repo = std::move(virt),
        .multihop_presence = multihop_presence(registry, database->default_app()),
        .protocol_version_range = chooser->subscribe_protocol_version_range(),
    };
    // The transport cell stays write-locked during this wait. Code that runs as part of it must go
    // through the inputs and not lock the cell again, or it would wait for the guard held here.
    mesh_cell = co_await mesh::MeshSubsystem::new_lume_peer(std::move(mesh_inputs));
  }

  std::shared_ptr<revocation::RevocationService> revocation_service;
  {
    // These services need the channel repository, which exists once the mesh is composed. The read
    // guard ends with the block, before observability is awaited.
    auto guard = co_await mesh_cell->read();
    revocation_service = revocation::start_for_lume_peer(registry, database->default_app(), guard->channel_repo(),
                                                         *guard->mesh_state());
    // Receives the collector's cell, not the collector. After the database shutdown has emptied
    // the cell, a request from this side fails to borrow it instead of reaching a collector that
    // has ended.
    remote_query::register_for_lume_peer(registry, database->app_repo(), database->gc_cell(), *guard->channel_repo(),
                                         inputs.keep_alive);
  }

  // Only the first path is used: a list of three passes its first entry, and an empty list passes
  // nullopt. The task is named before it is awaited, which keeps the temporaries of this call out
  // of the co_await expression.
  auto observability_start = subsystems::ObservabilitySubsystem::new_lume_peer(
      registry, database->default_app(), (*identity)->peer_id().key.to_string(),
      inputs.observability_paths.empty() ? std::nullopt : std::optional(inputs.observability_paths.front()));
  auto observability = co_await std::move(observability_start);

  // Everything that can fail with an error has succeeded by now. The move-only locals must not be
  // used after this, and the chooser lives on through the registry and the callbacks given away
  // above.
  Parts parts{
      .registry = registry,
      .auth = std::move(auth),
      .revocation = std::move(revocation_service),
      .database = std::move(*database),
      .transport = std::move(transport_cell),
      .mesh = std::move(mesh_cell),
      .observability = std::move(observability),
      .diagnostics = std::move(diagnostics),
      .protocol = std::move(wrapper),
  };
  co_return std::make_shared<Peer>(std::move(parts));
}

// ------------------------------------------------------------------ transports

namespace {

using tcp_endpoint = boost::asio::ip::tcp::endpoint;
// The default argument lets TransportResult<> stand for an operation that succeeds without a
// value.
template <class T = void>
using TransportResult = Peer::TransportResult<T>;

// Runs an operation's body inside the operation's span, entered around each resumption of the
// body, so that what it logs after a wait still carries the span.
template <class T>
runtime::Task<T> in_operation(const service_registry::ServiceRegistry& registry, std::string_view name,
                              std::string_view subsystem, runtime::Task<T> body) {
  // This function is not a coroutine, so the span is built during the call, and the references and
  // string views are no longer needed once it returns. The body is a task whose arguments were
  // already moved into its own frame.
  return utils::detail::in_span(operation_span(registry, name, subsystem), std::move(body));
}

runtime::Task<TransportResult<tcp_endpoint>> start_tcp_server_in(transport::SharedTransportCell cell,
                                                                 std::optional<std::string> listen_address,
                                                                 transports::LegacyTransport kind) {
  // The cell is a by-value parameter, so it lives in the coroutine frame and is destroyed after
  // the guard. The subsystem therefore stays alive while it is locked, whatever happens to the
  // Peer meanwhile. The other helpers here that take a cell rely on the same order.
  auto guard = co_await cell->write();
  // The subsystem is handed the cell it lives in while that cell is write-locked. It may keep the
  // handle for later, but must not wait for the lock before this call completes.
  auto started = co_await guard->start_tcp_server(cell, std::move(listen_address), kind);
  co_return started;
}

runtime::Task<TransportResult<>> add_multicast_discovery_in(transport::SharedTransportCell cell) {
  auto guard = co_await cell->write();
  co_return co_await guard->add_multicast_discovery();
}

runtime::Task<TransportResult<>> add_tcp_client_in(transport::SharedTransportCell cell,
                                                   runtime::mpsc::Receiver<transport_tcp::TcpClientRequest> requests) {
  auto guard = co_await cell->write();
  auto added = co_await guard->add_tcp_client(std::move(requests));
  co_return added;
}

// The peer's commands as the WebSocket client transport takes them.
struct WebsocketCommands {
  // operator() is a coroutine that reaches the receiver through this object, so the object must
  // outlive each task it returns and must not be moved while one is pending.
  runtime::mpsc::Receiver<WebsocketClientCommand> receiver;
  runtime::Task<std::optional<transport_websocket::client::WebsocketClientPlatformEvent>> operator()() {
    using Event = transport_websocket::client::WebsocketClientPlatformEvent;
    auto next = co_await receiver.recv();
    // When the channel yields nothing more, nullopt tells the transport that the commands have
    // ended.
    if (!next) co_return std::nullopt;
    // Connect becomes AddUrl and everything else becomes RemoveUrl. A kind added to
    // WebsocketClientCommand would be taken for a removal until it is handled here.
    const auto kind = next->kind == WebsocketClientCommand::Kind::Connect ? Event::Kind::AddUrl : Event::Kind::RemoveUrl;
    co_return Event{kind, std::move(next->url), next->routing_hint};
  }
};

runtime::Task<TransportResult<>> add_websocket_client_in(transport::SharedTransportCell cell,
                                                         runtime::mpsc::Receiver<WebsocketClientCommand> commands) {
  // Named before the call: g++ 12 destroys a temporary of a co_await expression too early.
  transport_websocket::client::CommandSource source(WebsocketCommands{std::move(commands)});
  auto guard = co_await cell->write();
  auto added = co_await guard->add_websocket_client(std::move(source));
  co_return added;
}

std::expected<std::string, transport::TransportError> read_tls_file(const std::filesystem::path& path) {
  // Binary mode leaves the bytes as they are on disk, without newline translation. Only a failed
  // open is reported: an empty file gives an empty string.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(transport::TransportError("cannot read TLS file " + path.string()));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Takes the auth subsystem by reference, so this task is valid only while the Peer that owns it
// exists. The server found in the slot at this moment is the one passed to the listener, which is
// why start_http_listen sets it first.
runtime::Task<TransportResult<tcp_endpoint>> start_http_server_in(
    const subsystems::AuthSubsystem& auth, transport::SharedTransportCell cell, std::optional<std::string> listen_address,
    std::optional<transport::HttpTlsMaterial> tls, bool enable_websocket, bool enable_health_endpoint) {
  // The slot's mutex is let go before the transport cell is taken: never two of the peer's locks.
  std::optional<transport::AuthServerHandle> server = co_await auth.auth_server();
  auto guard = co_await cell->write();
  auto started = co_await guard->start_http_server(std::move(listen_address), std::move(tls), enable_websocket,
                                                   enable_health_endpoint, std::move(server));
  co_return started;
}

// The transport subsystem's asynchronous operations that take no argument, under its write lock.
template <class R>
runtime::Task<R> on_transport(transport::SharedTransportCell cell,
                              runtime::Task<R> (transport::TransportSubsystem::*op)()) {
  // When the member returns a task, partial ordering prefers this overload, and the inner task
  // runs to its end under the write lock. The plain overload below would match as well, but it
  // would hand back the unfinished task and release the lock first.
  auto guard = co_await cell->write();
  co_return co_await ((*guard).*op)();
}

// The transport subsystem's operations that take no argument, under its write lock.
template <class R>
runtime::Task<R> on_transport(transport::SharedTransportCell cell, R (transport::TransportSubsystem::*op)()) {
  auto guard = co_await cell->write();
  // A void member leaves nothing to return, and running off the end completes the task.
  if constexpr (std::is_void_v<R>) {
    ((*guard).*op)();
  } else {
    co_return ((*guard).*op)();
  }
}

runtime::Task<Peer::TransportResult<>> add_ble_transport_in(transport::SharedTransportCell cell,
                                                            transport::BlePlatforms platforms) {
  // The write lock is held until the task that adds the transport has finished, so other transport
  // operations wait for that long.
  auto guard = co_await cell->write();
  auto adding = guard->add_ble_transport(std::move(platforms));
  co_return co_await std::move(adding);
}

runtime::Task<void> add_wifi_aware_transport_in(transport::SharedTransportCell cell,
                                                transport::WifiAwarePlatforms platforms) {
  auto guard = co_await cell->write();
  guard->add_wifi_aware_transport(std::move(platforms));
}

// Returns once the listening socket is closed (or the bound passed), so that a start on the same
// port right after binds at once instead of waiting for the watchdog's retry.
runtime::Task<void> stop_tcp_server_in(transport::SharedTransportCell cell) {
  transport_tcp::ListenerClosed closed;
  {
    // The lock covers the stop alone. What it returns is kept in a variable declared outside the
    // block, so that the wait can happen after the guard is gone.
    auto guard = co_await cell->write();
    closed = guard->stop_tcp_server();
  }
  // The wait for the socket to close is the caller's, not the cell's: a caller that starts the
  // server again after this returns still finds the port free, while the other transport
  // operations are not held up for as long as the close takes.
  if (!co_await closed.wait()) {
    // Running out of time is no failure for the caller: the task completes all the same, and the
    // port may still be taken for a while.
    ZLOG_WARN(transport::kTransportSubsystemTarget, "the stopped TCP listener did not close in time");
  }
}

runtime::Task<void> invalidate_tcp_listeners_in(transport::SharedTransportCell cell) {
  // Unlike the start and stop helpers this takes the read lock, so it can run beside other readers
  // such as tcp_listen_address.
  auto guard = co_await cell->read();
  guard->invalidate_tcp_listeners();
}

}  // namespace

std::expected<std::optional<transport::HttpTlsMaterial>, transport::TransportError> http_tls_material(
    const types::HttpListenConfig& config) {
  // No path at all is a success with an empty optional and means plain HTTP, while a single path
  // is an error. Callers have to tell the two apart, as start_http_listen does before it binds
  // anything.
  if (!config.tls_key_path && !config.tls_certificate_path) return std::optional<transport::HttpTlsMaterial>{};
  if (!config.tls_key_path || !config.tls_certificate_path) {
    return std::unexpected(transport::TransportError(
        "the HTTP listener needs both tls_key_path and tls_certificate_path for TLS, or neither"));
  }
  // Both files are read before any material is filled in, so the result is either complete or an
  // error naming the file that could not be opened.
  auto certificate = read_tls_file(*config.tls_certificate_path);
  if (!certificate) return std::unexpected(std::move(certificate.error()));
  auto key = read_tls_file(*config.tls_key_path);
  if (!key) return std::unexpected(std::move(key.error()));
  transport::HttpTlsMaterial material;
  material.certificate.assign(certificate->begin(), certificate->end());
  material.private_key.assign(key->begin(), key->end());
  std::fill(key->begin(), key->end(), '\0');
  return std::optional<transport::HttpTlsMaterial>(std::move(material));
}

runtime::Task<Peer::TransportResult<boost::asio::ip::tcp::endpoint>> Peer::start_tcp_server(
    std::optional<std::string> listen_address, transports::LegacyTransport kind) const {
  return in_operation(registry_, "start_tcp_server", "transport",
                      start_tcp_server_in(transport_, std::move(listen_address), kind));
}

// Returns once the socket is closed (or the bound passed): the tasks that hold it end only when
// the runtime runs them again, and a start on the same port right after would fail to bind.
runtime::Task<void> stop_udp_transport_in(transport::SharedTransportCell cell) {
  std::optional<runtime::Notify> closed;
  {
    // Only the stop runs under the lock. The Notify it returns is moved out to this frame, where
    // it lives until the wait below ends.
    auto guard = co_await cell->write();
    closed = guard->stop_udp_transport();
  }
  // Without a Notify there is no closing socket to wait for, and the stop is complete at once.
  if (!closed) co_return;
  // The wait is bounded, so a socket that never reports its close delays the caller by no more
  // than kSocketCloseBound. After that the stop still counts as done, with a warning.
  auto done = co_await time::timeout(transport_udp::kSocketCloseBound, closed->wait());
  if (!done) ZLOG_WARN(transport::kTransportSubsystemTarget, "the stopped UDP transport's socket did not close in time");
}

runtime::Task<void> Peer::stop_udp_transport() const {
  return in_operation(registry_, "stop_udp_transport", "transport", stop_udp_transport_in(transport_));
}

runtime::Task<void> Peer::stop_tcp_server() const {
  return in_operation(registry_, "stop_tcp_server", "transport", stop_tcp_server_in(transport_));
}

runtime::Task<Peer::TransportResult<>> Peer::add_multicast_discovery() const {
  return in_operation(registry_, "add_multicast_discovery", "transport", add_multicast_discovery_in(transport_));
}

runtime::Task<Peer::TransportResult<>> Peer::add_tcp_client(
    runtime::mpsc::Receiver<transport_tcp::TcpClientRequest> requests) const {
  return in_operation(registry_, "add_tcp_client", "transport", add_tcp_client_in(transport_, std::move(requests)));
}

runtime::Task<Peer::TransportResult<>> Peer::add_websocket_client(
    runtime::mpsc::Receiver<WebsocketClientCommand> commands) const {
  // The receiver passes through several owners: it is moved into the helper's frame, then into the
  // WebsocketCommands functor, and with that into the transport. The caller keeps only the sending
  // side.
  return in_operation(registry_, "add_websocket_client", "transport",
                      add_websocket_client_in(transport_, std::move(commands)));
}

runtime::Task<Peer::TransportResult<boost::asio::ip::tcp::endpoint>> Peer::start_http_server(
    std::optional<std::string> listen_address, std::optional<transport::HttpTlsMaterial> tls, bool enable_websocket,
    bool enable_health_endpoint) const {
  return in_operation(registry_, "start_http_server", "transport",
                      start_http_server_in(auth_, transport_, std::move(listen_address), std::move(tls),
                                           enable_websocket, enable_health_endpoint));
}

runtime::Task<void> Peer::stop_http_server() const {
  return in_operation(registry_, "stop_http_server", "transport",
                      on_transport(transport_, &transport::TransportSubsystem::stop_http_server));
}

runtime::Task<Peer::TransportResult<boost::asio::ip::tcp::endpoint>> Peer::start_http_listen(
    types::HttpListenConfig config, std::shared_ptr<const auth::server::Backend> backend) const {
  // This member is itself a coroutine and uses registry_, auth_ and transport_ after its waits, so
  // the Peer must stay alive until it ends. LazyPeer ensures that by holding a shared pointer
  // across the call.
  auto identity = registry_.get<auth::identity_source::IdentitySource>();
  auto server = choose_auth_server(config, std::move(backend), (*identity)->is_offline_playground_identity());
  if (!server) co_return std::unexpected(TransportError(std::move(server.error())));
  // Must come before start_http_server, which reads the slot when it starts the listener. A choice
  // of none is stored as well, so the slot matches the new configuration.
  co_await set_auth_server(std::move(*server));
  std::string bind = config.interface_ip + ":" + std::to_string(config.port);
  // A listener configured for TLS never serves in the clear: with one of its two files missing
  // from the configuration it does not start. Started in plain HTTP, it would carry the login
  // routes' credentials and tokens and the WebSocket sync unencrypted to clients that were told
  // to expect TLS; an error the host sees is the safer answer to a half-finished configuration.
  auto tls = http_tls_material(config);
  if (!tls) {
    ZLOG_ERROR(kPeerTarget, "the HTTP server does not start", logging::field("error", tls.error().message()));
    co_return std::unexpected(std::move(tls.error()));
  }
  ZLOG_INFO(kPeerTarget, "starting HTTP server", logging::field("bind", bind),
            logging::field("enable_websocket", config.websocket_sync));
  // The final false leaves the health endpoint off. A caller that wants it uses start_http_server
  // directly.
  auto started = co_await start_http_server(std::move(bind), std::move(*tls), config.websocket_sync, false);
  if (!started) {
    ZLOG_ERROR(kPeerTarget, "Failed to start HTTP server", logging::field("error", started.error().message()));
    // The cause goes to the log and the caller receives a fixed text. Key and TLS errors above are
    // returned with their own messages.
    co_return std::unexpected(TransportError("Failed to start HTTP server"));
  }
  co_return started;
}

runtime::Task<void> Peer::stop_http_listen() const {
  // The slot is emptied before the listener stops, so an HTTP server started afterwards through
  // start_http_server carries no server left over from this one.
  co_await set_auth_server(std::nullopt);
  co_await stop_http_server();
}

runtime::Task<void> Peer::invalidate_tcp_listeners() const {
  return in_operation(registry_, "invalidate_tcp_listeners", "transport", invalidate_tcp_listeners_in(transport_));
}

// For operations that need only the write lock and a subsystem member of the same name. The TCP
// and UDP stops are written out because they go on waiting after the lock is released, and
// invalidate_tcp_listeners because it takes the read lock.
#define ZELTO_PEER_TRANSPORT_OP(result, name)                                                 \
  runtime::Task<result> Peer::name() const {                                                 \
    return in_operation(registry_, #name, "transport",                                       \
                        on_transport(transport_, &transport::TransportSubsystem::name));     \
  }

ZELTO_PEER_TRANSPORT_OP(Peer::TransportResult<>, start_udp_transport)
ZELTO_PEER_TRANSPORT_OP(Peer::TransportResult<>, start_mdns_discovery)
ZELTO_PEER_TRANSPORT_OP(void, stop_mdns_discovery)
ZELTO_PEER_TRANSPORT_OP(Peer::TransportResult<>, add_awdl_transport)
ZELTO_PEER_TRANSPORT_OP(void, remove_awdl_transport)
ZELTO_PEER_TRANSPORT_OP(void, remove_multicast_discovery)

#undef ZELTO_PEER_TRANSPORT_OP

runtime::Task<Peer::TransportResult<>> Peer::add_ble_transport(transport::BlePlatforms platforms) const {
  return in_operation(registry_, "add_ble_transport", "transport", add_ble_transport_in(transport_, std::move(platforms)));
}

runtime::Task<void> Peer::add_wifi_aware_transport(transport::WifiAwarePlatforms platforms) const {
  return in_operation(registry_, "add_wifi_aware_transport", "transport",
                      add_wifi_aware_transport_in(transport_, std::move(platforms)));
}

runtime::Task<void> Peer::set_sync_active(bool active) const {
  // Copies the cell into the frame, where it outlives the guard declared after it. This operation
  // does not go through in_operation, so it opens no span.
  transport::SharedTransportCell cell = transport_;
  auto guard = co_await cell->write();
  guard->set_sync_active(active);
}

runtime::Task<void> Peer::set_sync_group(std::uint32_t sync_group) const {
  // The group is captured by value because the task runs after this function has returned. The
  // setter returns the resulting announce, which change_announce then carries to the presence
  // under the mesh lock.
  auto change = [sync_group](transport::TransportSubsystem& subsystem) { return subsystem.set_sync_group(sync_group); };
  return in_operation(registry_, "set_sync_group", "transport", change_announce(transport_, mesh_, std::move(change)));
}

runtime::Task<void> Peer::set_device_name(std::string device_name) const {
  // The name is moved into the closure, which travels in the coroutine frame, so it stays valid
  // while the task waits for the transport lock.
  auto change = [name = std::move(device_name)](transport::TransportSubsystem& subsystem) {
    return subsystem.set_device_name(name);
  };
  return in_operation(registry_, "set_device_name", "transport", change_announce(transport_, mesh_, std::move(change)));
}

runtime::Task<std::optional<boost::asio::ip::tcp::endpoint>> Peer::tcp_listen_address() const {
  transport::SharedTransportCell cell = transport_;
  // Reading the address needs no exclusive access, but it still waits while a start or stop holds
  // the write lock.
  auto guard = co_await cell->read();
  co_return guard->tcp_listen_address();
}

// ------------------------------------------------------------------ mesh

runtime::Task<std::string> Peer::presence_graph_json() const {
  mesh::MeshSubsystem::Shared mesh_cell = mesh_;
  // A shared owner of the presence is taken under the lock. The graph is then built and turned
  // into JSON with the mesh cell free, so a large graph does not hold up a writer.
  std::shared_ptr<mesh::Presence> presence;
  {
    auto guard = co_await mesh_cell->read();
    presence = guard->presence();
  }
  co_return presence->presence_graph().to_json();
}

runtime::Task<std::expected<mesh::PresenceObserverId, shutdown::UntilShutdownError>> Peer::presence_register_observer(
    mesh::PresenceObserverCallback callback) const {
  mesh::MeshSubsystem::Shared mesh_cell = mesh_;
  // The read lock is enough to reach the presence, and the observer methods below use it too. The
  // error type lets a registration be refused after a shutdown; the mesh's answer is passed on
  // unchanged.
  auto guard = co_await mesh_cell->read();
  co_return guard->presence_register_observer(std::move(callback));
}

runtime::Task<void> Peer::presence_observer_cancel(mesh::PresenceObserverId id) const {
  mesh::MeshSubsystem::Shared mesh_cell = mesh_;
  auto guard = co_await mesh_cell->read();
  guard->presence_observer_cancel(id);
}

runtime::Task<bool> Peer::presence_observer_is_cancelled(mesh::PresenceObserverId id) const {
  mesh::MeshSubsystem::Shared mesh_cell = mesh_;
  auto guard = co_await mesh_cell->read();
  co_return guard->presence_observer_is_cancelled(id);
}

runtime::Task<void> Peer::set_legacy_presence_callback(std::optional<mesh::PresenceCallback> callback) const {
  mesh::MeshSubsystem::Shared mesh_cell = mesh_;
  auto guard = co_await mesh_cell->read();
  // The callback sits in a holder of its own, so it can be replaced while the mesh is locked only
  // for reading.
  guard->legacy_presence_callback()->store_option(std::move(callback));
}

runtime::Task<std::string> Peer::transports_diagnostics() const {
  mesh::MeshSubsystem::Shared mesh_cell = mesh_;
  auto guard = co_await mesh_cell->read();
  // Gathering is a task that runs on the locked subsystem, so the guard has to stay until it is
  // done. The JSON is then made from the finished value.
  auto diagnostics = co_await guard->diagnostics();
  co_return diagnostics.to_json();
}

namespace {

runtime::Task<bool> out_of_band_upgrade_in(mesh::MeshSubsystem::Shared mesh_cell, std::string app_id,
                                           std::vector<std::uint8_t> raw_flags) {
  // Shared ownership lets the connection repository outlive the guard, so the upgrade can run with
  // the mesh unlocked.
  std::shared_ptr<multiplexer::VirtualConnRepo> repo;
  {
    auto guard = co_await mesh_cell->read();
    repo = guard->virtual_connections();
  }
  // The mesh's lock is let go before the upgrade waits for busy connections.
  bool done = co_await repo->perform_out_of_band_upgrade(std::move(app_id), std::move(raw_flags));
  co_return done;
}

}  // namespace

runtime::Task<bool> Peer::perform_out_of_band_upgrade(std::vector<std::uint8_t> raw_flags) const {
  // The identity is needed only while the task is being built: its app id is copied into the
  // task's arguments here. The flags go to the connection repository undecoded.
  auto identity = registry_.get<auth::identity_source::IdentitySource>();
  return in_operation(registry_, "perform_out_of_band_upgrade", "mesh",
                      out_of_band_upgrade_in(mesh_, (*identity)->app_id(), std::move(raw_flags)));
}

// ------------------------------------------------------------------ auth, observability

runtime::Task<void> Peer::set_auth_server(std::optional<transport::AuthServerHandle> server) const {
  co_await auth_.set_auth_server(std::move(server));
}

bool Peer::get_lume_peer_info_is_enabled() const {
  // A synchronous method has no resumptions to wrap, so the span is entered with in_scope and not
  // through in_operation.
  const logging::Span span = operation_span(registry_, "get_lume_peer_info_is_enabled", "observability");
  auto params = registry_.get<configuration::ParameterStore>();
  return span.in_scope([&] { return params->get<bool>("lume_peer_info_is_enabled"); });
}

void Peer::set_lume_peer_info_is_enabled(bool enabled) const {
  const logging::Span span = operation_span(registry_, "set_lume_peer_info_is_enabled", "observability");
  auto params = registry_.get<configuration::ParameterStore>();
  span.in_scope([&] {
    // A failure to store is logged and not returned. A caller that must be sure can read the value
    // back with get_lume_peer_info_is_enabled.
    if (auto stored = params->set<bool>("lume_peer_info_is_enabled", enabled); !stored) {
      ZLOG_WARN(kPeerTarget, "could not store lume_peer_info_is_enabled",
                logging::field("error", stored.error().to_string()));
    }
  });
}

// ------------------------------------------------------------------ database

std::optional<sync_docs::local_subscriptions::SubscriptionHandle> Peer::modify_local_subscriptions_with(
    sync_docs::local_subscriptions::LocalSubscriptionChange change) const {
  const logging::Span span = operation_span(registry_, "modify_local_subscriptions", "database");
  return span.in_scope([&] {
    const auto& app = database_.default_app();
    // default_app already panics when there is no application. What this check adds is an
    // application without document sync, which has no subscriptions to change.
    if (!app || !app->doc_sync()) zelto::panic("default app should exist for lume peer");
    return app->doc_sync()->subscriptions()->modify_local_subscriptions_with(std::move(change));
  });
}

// ------------------------------------------------------------------ shutdown

runtime::Task<shutdown::Residue> Peer::shutdown() const {
  // Each part is awaited before the next begins and its residue is pushed at once, so the order
  // within the composite is the order of the shutdown. Adding or moving a part changes both.
  std::vector<shutdown::Residue> parts;
  shutdown::Residue registry = co_await registry_.shutdown();
  parts.push_back(std::move(registry));
  shutdown::Residue auth = co_await auth_.shutdown();
  parts.push_back(std::move(auth));
  // The service is shut down while its cell still gives access to it, and the cell is emptied
  // afterwards. When load finds nothing, this entry is left out and only the cell's own residue is
  // pushed.
  if (auto service = revocation_.load()) {
    shutdown::Residue revocation = co_await (*service)->shutdown();
    parts.push_back(std::move(revocation));
  }
  shutdown::Residue revocation_cell = co_await revocation_.shutdown();
  parts.push_back(std::move(revocation_cell));
  // This empties the collector's cell, which the remote queries share, so their requests stop
  // being queued before the transport and the mesh go down.
  shutdown::Residue database = co_await database_.shutdown();
  parts.push_back(std::move(database));
  shutdown::Residue transport = co_await transport_->shutdown();
  parts.push_back(std::move(transport));
  shutdown::Residue mesh = co_await mesh_->shutdown();
  parts.push_back(std::move(mesh));
  shutdown::Residue observability = co_await observability_.shutdown();
  parts.push_back(std::move(observability));
  shutdown::Residue diagnostics = co_await diagnostics_.shutdown();
  parts.push_back(std::move(diagnostics));
  // Debug socket: the core's, shut down with the core.
  parts.emplace_back();
  // Comes last because the chooser and the virtual connections use callbacks lent by this wrapper,
  // and the transport and the mesh have been shut down by now.
  shutdown::Residue protocol = co_await protocol_.shutdown();
  parts.push_back(std::move(protocol));
  co_return shutdown::make_composite(std::move(parts));
}

}  // namespace zelto::peer
