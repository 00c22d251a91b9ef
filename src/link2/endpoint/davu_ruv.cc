/*
 * Runs the QUIC endpoint as one driver task fed by a command queue. Connects, datagrams,
 * disconnects and snapshot requests are queued as commands, and the driver finishes one before
 * taking the next, so the endpoint and the connection table need no lock. A datagram goes to a
 * known connection's event channel or may start a new connection. A connect reuses a connection
 * registered for its address pair or dials one, then passes the open to that connection's command
 * channel. Binding bypasses the queue and changes the acceptor table directly, which has its own
 * lock because connections share it.
 */
#include "link2/endpoint/davu_ruv.h"

#include "auth/link/peer_address.h"
#include "link2/connection/stage.h"
#include "link2/connection/authenticated.h"
#include "link2/crypto/session_config.h"
#include "link2/handshake/stages.h"
#include "link2/host/connection_handle.h"
#include "link2/host/stream_candidate.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "time/generic.h"

namespace zelto::link2::endpoint {

namespace {

constexpr std::string_view kTarget = "zelto_link2::endpoint";
// One limit for a whole collection, not for each connection in it.
constexpr auto kSnapshotLimit = std::chrono::milliseconds(500);

quic::Instant quic_now() { return time::Instant::now().to_time_point(); }

transports::InterfaceAddress iface(const boost::asio::ip::address_v6& a) { return {a.to_bytes()}; }

// The name goes into the log only; the connect's callback gets PeerNotFound whichever error it
// was.
std::string connect_error_name(quic::ConnectError e) {
  switch (e) {
    case quic::ConnectError::EndpointStopping:
      return "EndpointStopping";
    case quic::ConnectError::TooManyConnections:
      return "TooManyConnections";
    case quic::ConnectError::InvalidRemoteAddress:
      return "InvalidRemoteAddress";
    case quic::ConnectError::UnsupportedVersion:
      return "UnsupportedVersion";
  }
  return "Unknown";
}

}  // namespace

// The local address decides what kind of connection a peer has opened. A local address starting
// with fe80 gives a LinkKind with both addresses; one starting with b4c9 gives a ServerKind with
// the remote address alone. For local fe80::1 and remote fe80::2, l[0] is 0xFE and l[1] is 0x80,
// so the result is a LinkKind. An empty result makes the driver ignore the attempt.
std::optional<connection::ConnectionKind> classify_incoming(const quic::SocketAddress& remote,
                                                           const std::optional<boost::asio::ip::address>& local) {
  // Both family checks must come before the to_v6 calls below, which throw on an IPv4 address.
  if (!local || !local->is_v6()) {
    ZLOG_WARN(kTarget, "Received a new connection with a non-V6 local IP, which is not supported by QUIC Bus");
    return std::nullopt;
  }
  if (!remote.address().is_v6()) {
    ZLOG_WARN(kTarget, "Received a new connection with a non-V6 remote IP, which is not supported by QUIC Bus");
    return std::nullopt;
  }
  const auto l = local->to_v6().to_bytes();
  const auto r = remote.address().to_v6().to_bytes();
  if (l[0] == 0xFE && l[1] == 0x80) return connection::LinkKind{l, r};
  if (l[0] == 0xB4 && l[1] == 0xC9) return connection::ServerKind{r};
  ZLOG_WARN(kTarget, "Received a new connection with an unsupported local IP",
            logging::field("local", local->to_string()), logging::field("remote", remote.address().to_string()));
  return std::nullopt;
}

// Hands the open to the connection's authenticated stage; gives it back when the connection's
// channel is closed.
std::optional<ConnectStream> open_on(ConnectionContext& conn, ConnectStream cmd) {
  // A context without a command sender counts as a closed channel: the open goes back unchanged
  // and the caller may retry it.
  if (!conn.commands) return cmd;
  // The list holds the first scheme, then the rest in their order, and is empty when no
  // compression was asked for.
  std::vector<connection::RequestedScheme> schemes;
  if (cmd.compressions.first) schemes.push_back({cmd.compressions.first->scheme_id, cmd.compressions.first->arguments});
  for (const auto& s : cmd.compressions.rest) schemes.push_back({s.scheme_id, s.arguments});
  // The connection's command has no place for the target, the full schemes or the retry count.
  // They are kept aside here, since a refused open could not be rebuilt without them.
  auto target = std::move(cmd.target);
  auto compressions = std::move(cmd.compressions);
  const auto retries = cmd.retries_left;
  connection::ConnectionCommand command{connection::ConnectionCommand::Connect{
      cmd.topic, cmd.reliability, cmd.optimistic, std::move(schemes), std::move(cmd.arguments), cmd.open_timeout_ms,
      std::move(cmd.callback), std::move(cmd.cancel)}};
  auto sent = conn.commands->try_send(std::move(command));
  if (sent) return std::nullopt;
  // A failed send returns the command inside the error, so the callback, cancel handle and
  // arguments are recovered from it instead of being lost. It is the Connect built above, so this
  // std::get finds the alternative it names.
  auto& back = std::get<connection::ConnectionCommand::Connect>(sent.error().second.kind);
  return ConnectStream{std::move(target),      back.topic,
                       back.reliability,       std::move(compressions),
                       back.optimistic,        static_cast<std::uint32_t>(back.timeout_ms),
                       retries,                std::move(back.then),
                       std::move(back.cancelling_handle), std::move(back.arguments)};
}

// An address that is not V6 becomes the unspecified address "::", and a layer name other than "l2"
// or "l3" becomes Unknown. The responsive flag is left at its default; collect_snapshots clears it
// on the rows it makes for silent connections.
QuicConnectionSnapshot snapshot_row(const connection::LinkSnapshot& s) {
  QuicConnectionSnapshot row;
  row.remote_peer = s.peer;
  row.local_address = s.local_address.address().is_v6() ? s.local_address.address().to_v6() : boost::asio::ip::address_v6();
  row.remote_address =
      s.remote_address.address().is_v6() ? s.remote_address.address().to_v6() : boost::asio::ip::address_v6();
  row.layer = s.layer == "l2" ? Layer::L2 : s.layer == "l3" ? Layer::L3 : Layer::Unknown;
  row.side = s.is_client ? SnapshotSide::Client : SnapshotSide::Server;
  row.max_mtu = s.max_mtu;
  row.max_idle_timeout = s.max_idle_timeout;
  row.keep_alive_interval = s.keep_alive_interval;
  return row;
}

// The methods are const because what changes lives in the EndpointContext passed to them. That
// context belongs to the driver task, so they must run there and nowhere else.
struct DavuRuv::Driver {
  std::shared_ptr<const connection::EndpointShared> shared;
  std::shared_ptr<const zql_shared::CollectionChangeNotifier> notifier;
  // create replaces this with a gauge labelled with the local peer's key before the driver task
  // starts.
  zelto::metrics::MetricsGauge gauge{link2::metrics::CONNECTIONS_INFO};
  quic::ClientConfig client;

  // Tells the notifier that the collection of QUIC connections has changed; without a notifier
  // this does nothing.
  void announce() const {
    if (notifier) notifier->notify(std::string(zql_shared::system_collections::kNetworkQuic));
  }
  void set_gauge(const EndpointContext& ctx) const { gauge.set(static_cast<double>(ctx.connections.size())); }

  void remove_connection(EndpointContext& ctx, quic::ConnectionHandle handle) const {
    ZLOG_DEBUG(kTarget, "Removing connection", logging::field("connection_handle", handle.index));
    auto removed = ctx.connections.remove(handle);
    // An unknown handle ends here, so removing the same connection twice sends a single
    // notification. The context is held until the gauge and the notifier have seen the table
    // without it.
    if (!removed) return;
    set_gauge(ctx);
    announce();
    removed.reset();  // aborts the connection's task and closes its channels
  }

  runtime::Task<void> flush(EndpointContext& ctx, const boost::asio::ip::address_v6& source) const {
    co_await DavuRuv::send_transmits(*shared->transmitter, ctx.transmits, source);
  }

  // There is no second attempt: when the channel is missing or refuses the event, the event is
  // lost and the connection is removed with it. An unknown handle is skipped, as the connection
  // may have been removed while its datagram was queued.
  void forward(EndpointContext& ctx, quic::ConnectionHandle handle, quic::ConnectionEvent event,
               std::optional<boost::asio::ip::address_v6> remote) const {
    auto* conn = ctx.connections.find(handle);
    if (!conn) return;
    // After the removal conn dangles, so nothing may use it past this branch.
    if (!conn->events || !conn->events->try_send(connection::ConnectionEventMessage{std::move(event), remote})) {
      remove_connection(ctx, handle);
    }
  }

  runtime::Task<void> inbound(EndpointContext& ctx, InboundDatagram d) const {
    if (!d.local.address().is_v6()) {
      ZLOG_WARN(kTarget, "Received a datagram with a non-V6 local IP, which is not supported by QUIC Bus");
      co_return;
    }
    const auto local_ip = d.local.address().to_v6();
    // The receive time is passed rather than the current time, so a wait in the command queue does
    // not shift the clock QUIC works with. An empty outcome means there is nothing further to do
    // for this datagram.
    auto outcome = ctx.endpoint.handle(d.received.to_time_point(), d.remote, local_ip, d.ecn, d.payload);
    if (!outcome) co_return;
    if (auto* known = std::get_if<quic::Endpoint::KnownConnection>(&*outcome)) {
      std::optional<boost::asio::ip::address_v6> remote;
      if (d.remote.address().is_v6()) remote = d.remote.address().to_v6();
      forward(ctx, known->handle, std::move(known->event), remote);
      co_return;
    }
    if (auto* response = std::get_if<quic::Endpoint::Response>(&*outcome)) {
      // The endpoint answers by itself here, with no connection involved. The reply leaves from
      // the address the datagram was sent to, so the peer sees it come from the address it
      // contacted.
      ctx.transmits.push_back(std::move(response->transmit));
      co_await flush(ctx, local_ip);
      co_return;
    }
    auto& incoming = std::get<quic::Endpoint::NewConnection>(*outcome).incoming;
    auto kind = classify_incoming(incoming.remote_address(),
                                  incoming.local_ip() ? std::optional<boost::asio::ip::address>(*incoming.local_ip())
                                                      : std::nullopt);
    if (!kind) {
      // Decided before accept, so an attempt of an unsupported kind gets no connection and no
      // entry in the table.
      ctx.endpoint.ignore(std::move(incoming));
      co_return;
    }
    std::optional<quic::Transmit> response;
    auto accepted = ctx.endpoint.accept(std::move(incoming), d.received.to_time_point(), response);
    if (!accepted) {
      ZLOG_WARN(kTarget, "accept failed", logging::field("error", std::string("ConnectionError")));
      // A failed accept may still have produced a packet for the peer, which is sent before the
      // attempt is given up.
      if (response) {
        ctx.transmits.push_back(std::move(*response));
        co_await flush(ctx, local_ip);
      }
      co_return;
    }
    auto [handle, conn] = std::move(*accepted);
    const auto address = incoming_address(*kind);
    // The gauge is not set on this path; run_driver refreshes it once the command is done.
    auto spawned = connection::ConnectionDriver::spawn({std::move(conn), shared, ctx.self, handle}, ctx, *kind);
    if (!spawned) {
      ZLOG_ERROR(kTarget,
                 "Failed to spawn connection due to Data Streams reaching an unexpected state. This is definitely a "
                 "bug, please report this issue to the Zelto team",
                 logging::field("error", spawned.error()), logging::field("address", address));
    }
  }

  // Text for the log. A ClientKind would give an empty string, but classify_incoming produces only
  // the other two kinds.
  static std::string incoming_address(const connection::ConnectionKind& kind) {
    if (const auto* s = std::get_if<connection::ServerKind>(&kind))
      return boost::asio::ip::address_v6(s->remote_overlay_address).to_string();
    if (const auto* l = std::get_if<connection::LinkKind>(&kind))
      return boost::asio::ip::address_v6(l->remote_address).to_string();
    return {};
  }

  // Opens a stream in three steps: find or dial a connection for the target, look up its context,
  // and hand it the open. cmd must stay whole until open_on, because each earlier failure still
  // needs its callback to reject.
  void connect_stream(EndpointContext& ctx, ConnectStream cmd) const {
    const auto local_overlay = auth::link::PeerAddress::from(shared->local_peer).to_v6();
    transports::InterfaceAddressPair identifier;
    boost::asio::ip::address_v6 remote;
    connection::ConnectionKind kind;
    if (const auto* c = std::get_if<ClientTarget>(&cmd.target)) {
      remote = auth::link::PeerAddress::from(c->peer).to_v6();
      // Both overlay addresses are derived from the peers' keys, so the same peer gives the same
      // pair each time and a later connect finds the earlier connection.
      identifier = {iface(local_overlay), iface(remote)};
      kind = connection::ClientKind{c->peer};
    } else {
      const auto& pair = std::get<LinkTarget>(cmd.target).pair;
      // A link target brings its own pair, which serves both as the table key and as the two
      // addresses of the connection kind.
      identifier = pair;
      remote = boost::asio::ip::address_v6(pair.remote_addr.bytes);
      kind = connection::LinkKind{pair.local_addr.bytes, pair.remote_addr.bytes};
    }
    // Several connections may share the pair; the stream goes to the one at the front of the list.
    auto handle = ctx.connections.first_handle(identifier);
    if (!handle) {
      ZLOG_DEBUG(kTarget, "No connection to peer yet, establishing one", logging::field("to", target_debug(cmd.target)));
      // Peer and link targets are both dialled on the overlay QUIC port, since neither form
      // carries a port of its own.
      auto connected =
          ctx.endpoint.connect(quic_now(), client, quic::SocketAddress(remote, kOverlayQuicPort), kServerName);
      std::string failure;
      if (connected) {
        auto [h, conn] = std::move(*connected);
        ZLOG_DEBUG(kTarget, "Sending connect", logging::field("connection_handle", h.index),
                   logging::field("connection", target_debug(cmd.target)));
        auto spawned = connection::ConnectionDriver::spawn({std::move(conn), shared, ctx.self, h}, ctx, kind);
        if (spawned) {
          handle = *spawned;
          set_gauge(ctx);
        } else {
          failure = "ZsoqSpawnFailure(" + spawned.error() + ")";
        }
      } else {
        failure = "Norvel(" + connect_error_name(connected.error()) + ")";
      }
      // Reached with no handle when either the dial or the spawn failed. The retry count is not
      // used here: the callback is rejected at once.
      if (!handle) {
        link2::metrics::ENDPOINT_CONNECT_FAILED.increment(1);
        ZLOG_WARN(kTarget, "Connect failed", logging::field("error", failure));
        cmd.callback.reject(streams::ConnectionError::PeerNotFound);
        return;
      }
    }
    // Looked up by handle even after a fresh spawn, because the open needs the context's command
    // sender and the handle alone does not give it.
    auto* conn = ctx.connections.find(*handle);
    if (!conn) {
      ZLOG_WARN(kTarget, "Connection to peer disappeared while attempting to connect stream",
                logging::field("ch", handle->index));
      cmd.callback.reject(streams::ConnectionError::PeerNotFound);
      return;
    }
    auto returned = open_on(*conn, std::move(cmd));
    if (!returned) return;
    // The refused connection must leave the table before the retry; otherwise first_handle could
    // return the same handle and the next attempt would fail in the same way.
    remove_connection(ctx, *handle);
    if (returned->retries_left == 0) {
      returned->callback.reject(streams::ConnectionError::HandshakeFailed);
      return;
    }
    // The retry joins the end of the queue instead of looping here, so commands already waiting go
    // first. An open that starts with 3 retries gets four attempts: refusals at 3, 2 and 1 queue
    // it again, and a refusal at 0 rejects it with HandshakeFailed.
    --returned->retries_left;
    // Dropped on a closed channel, which fails the callback.
    (void)ctx.self.try_send(EndpointCommand(std::in_place_type<ConnectStream>, std::move(*returned)));
  }

  // One stuck link must not empty the whole table: a connection that does not answer within the
  // limit still gets a row, marked unresponsive with only its addresses.
  runtime::Task<void> collect_snapshots(EndpointContext& ctx, CollectSnapshots cmd) const {
    struct Asked {
      runtime::oneshot::Receiver<connection::LinkSnapshot> reply;
      std::vector<transports::InterfaceAddressPair> identifiers;
      bool l2 = false;
    };
    std::vector<Asked> asked;
    for (auto handle : ctx.connections.handles()) {
      auto* conn = ctx.connections.find(handle);
      // A connection with no command sender, or one whose channel refuses the request, is left out
      // of the result altogether. Only a connection that took the request and stayed silent gets
      // an unresponsive row.
      if (!conn || !conn->commands) continue;
      auto [tx, rx] = runtime::oneshot::channel<connection::LinkSnapshot>();
      connection::ConnectionCommand request{connection::ConnectionCommand::Snapshot{std::move(tx)}};
      if (!conn->commands->try_send(std::move(request))) continue;
      // The pairs are copied now because they supply the addresses if no reply comes.
      asked.push_back({std::move(rx), conn->identifiers});
    }
    std::vector<QuicConnectionSnapshot> rows;
    // Each request is sent before the first wait, so the connections work on them side by side
    // under one deadline. If the first reply takes 400 ms, the second has about 100 ms left.
    const auto deadline = time::Instant::now() + kSnapshotLimit;
    for (auto& a : asked) {
      std::optional<std::expected<connection::LinkSnapshot, std::error_code>> answer;
      const auto now = time::Instant::now();
      if (now < deadline) {
        auto r = co_await time::timeout(deadline - now, a.reply.recv());
        // An empty r is the timeout and leaves answer unset. Otherwise answer is set, even if what
        // it holds is the error of a closed channel.
        if (r) answer = std::move(*r);
      } else if (auto r = a.reply.try_recv(); r || r.error() == runtime::Errc::closed) {
        // Past the deadline nothing is awaited, but a reply that has already arrived still counts.
        // A closed channel is stored as an answer as well, while a channel that is merely empty
        // leads to the unresponsive row.
        answer = std::move(r);
      }
      if (answer) {
        // A dropped reply counts as an answer without a row.
        if (*answer) rows.push_back(snapshot_row(**answer));
        continue;
      }
      QuicConnectionSnapshot silent;
      silent.responsive = false;
      // Without a registered pair the row keeps its default addresses and layer.
      if (!a.identifiers.empty()) {
        silent.local_address = boost::asio::ip::address_v6(a.identifiers.front().local_addr.bytes);
        silent.remote_address = boost::asio::ip::address_v6(a.identifiers.front().remote_addr.bytes);
        // Same prefixes as in classify_incoming, so an unresponsive connection whose local address
        // starts with fe80 is listed under L2 and one with b4c9 under L3. The two places have to
        // change together.
        const auto& l = a.identifiers.front().local_addr.bytes;
        silent.layer = l[0] == 0xFE && l[1] == 0x80 ? Layer::L2 : l[0] == 0xB4 && l[1] == 0xC9 ? Layer::L3
                                                                                             : Layer::Unknown;
      }
      rows.push_back(std::move(silent));
    }
    (void)std::move(cmd.reply).send(std::move(rows));
  }

  // Runs one command to its end. run_driver awaits it before taking the next, so two commands
  // never interleave, and a snapshot collection can hold up the queue for about as long as
  // kSnapshotLimit.
  runtime::Task<void> handle(EndpointContext& ctx, EndpointCommand command) const {
    if (auto* d = std::get_if<InboundDatagram>(&command)) {
      co_await inbound(ctx, std::move(*d));
    } else if (auto* f = std::get_if<ForwardEndpointEvent>(&command)) {
      ctx.endpoint.handle_event(f->handle, f->event);
    } else if (auto* c = std::get_if<ConnectStream>(&command)) {
      connect_stream(ctx, std::move(*c));
    } else if (auto* r = std::get_if<RemoveConnection>(&command)) {
      remove_connection(ctx, r->handle);
    } else if (std::holds_alternative<ConnectionsChanged>(command)) {
      // The table is not touched; the command only passes the notification on.
      announce();
    } else if (auto* a = std::get_if<AddIdentifier>(&command)) {
      if (!ctx.connections.add_identifier(a->handle, a->pair)) {
        ZLOG_WARN(kTarget, "Connection not found when adding identifier",
                  logging::field("connection_handle", a->handle.index));
      }
    } else if (std::holds_alternative<DisconnectAll>(command)) {
      // handles returns a copy, which is needed because each removal below erases from the map it
      // was read from.
      auto handles = ctx.connections.handles();
      std::string list = "[";
      for (std::size_t i = 0; i < handles.size(); ++i) list += (i ? ", " : "") + std::to_string(handles[i].index);
      ZLOG_DEBUG(kTarget, "disconnect_all_peers", logging::field("connections", list + "]"));
      for (auto h : handles) remove_connection(ctx, h);
    } else if (auto* s = std::get_if<CollectSnapshots>(&command)) {
      co_await collect_snapshots(ctx, std::move(*s));
    }
  }
};

namespace {
// Driver, context and receiver are taken by value, so they live in the coroutine's frame.
// Destroying the coroutine therefore drops the connection table, and with it the connections'
// tasks.
runtime::Task<void> run_driver(std::shared_ptr<DavuRuv::Driver> driver, std::unique_ptr<EndpointContext> ctx,
                               CommandReceiver commands) {
  // Publishes the count of the empty table, so the gauge has a value before the first command.
  driver->set_gauge(*ctx);
  for (;;) {
    auto command = co_await commands.recv();
    if (!command) co_return;  // never while the context holds its own sender
    co_await driver->handle(*ctx, std::move(*command));
    // Catches the changes that did not set the gauge themselves, such as an accepted incoming
    // connection.
    driver->set_gauge(*ctx);
  }
}
}  // namespace

// Builds the bus in dependency order: the session before the TLS settings, the shared state before
// the driver, and the driver's fields before its task is spawned, since the task may begin to use
// them right away.
std::shared_ptr<DavuRuv> DavuRuv::create(Options options) {
  auto bus = std::shared_ptr<DavuRuv>(new DavuRuv());
  // The session configuration follows the identity's link certificates for the bus's lifetime;
  // both TLS sides read it at every handshake.
  bus->session_ = crypto::SessionConfig::start(options.executor, options.identity);
  quic::ServerConfig server;
  // A TLS configuration in the options takes the place of the session's own; the server and client
  // sides are chosen independently.
  server.tls = options.server_tls ? std::move(*options.server_tls) : bus->session_->server_tls_config();
  quic::EndpointConfig endpoint_config;
  endpoint_config.max_udp_payload_size = kMaxUdpPayload;
  quic::ClientConfig client;
  client.tls = options.client_tls ? std::move(*options.client_tls) : bus->session_->client_tls_config();
  // Both directions use the same transport settings. They are taken here because the server
  // configuration is moved into the endpoint further down.
  client.transport = server.transport;
  // Copies the key, so nothing later depends on the borrow.
  auto local_peer = *options.identity->peer_public_key().borrow();
  {
    // The braces keep the metadata lock to this one update. A failure is logged and creation goes
    // on.
    std::lock_guard lock(options.identity->zelto_metadata_mutex());
    auto set = options.identity->zelto_metadata().set(compression::AlwaysAcceptedCompressionSchemeList::ours());
    if (!set) {
      ZLOG_DEBUG(kTarget, "Failed to set always-accepted compression schemes in ZeltoMetadata",
                 logging::field("error", set.error().reason));
    }
  }
  // The link's own stages unless a caller supplies others.
  if (!options.stages.run_entry) options.stages.run_entry = handshake::run_entry;
  if (!options.stages.run_authenticated) options.stages.run_authenticated = connection::run_authenticated;
  // The sender goes to two owners: the bus, for outside calls, and the context, whose copy lets
  // the driver queue retries and is passed to each connection it spawns.
  auto [tx, rx] = runtime::mpsc::unbounded_channel<EndpointCommand>();
  bus->acceptors_ = std::make_shared<AcceptorTable>();
  auto shared = std::make_shared<connection::EndpointShared>(connection::EndpointShared{
      local_peer, options.identity, options.executor, options.transmitter, std::move(options.connecting_callback),
      bus->acceptors_, std::move(options.stages)});
  // Set before the driver starts, which sees this state through a pointer to const.
  shared->connecting_limit = options.connecting_limit;
  bus->shared_ = shared;

  auto driver = std::make_shared<Driver>();
  driver->shared = shared;
  driver->notifier = std::move(options.notifier);
  driver->gauge = link2::metrics::CONNECTIONS.with_labels({zelto::metrics::Label("pubkey", local_peer.to_string())});
  driver->client = std::move(client);
  bus->driver_ = driver;
  bus->peer_reachable_ = std::move(options.peer_reachable);
  bus->commands_.emplace(tx);

  auto ctx = std::make_unique<EndpointContext>(EndpointContext{
      quic::Endpoint(endpoint_config, std::move(server)), {}, {}, options.executor, tx});
  auto task = options.executor.spawn_scoped(utils::TaskSpan::named("data_streams_quic_endpoint"),
                                            run_driver(driver, std::move(ctx), std::move(rx)));
  // This is the scoped handle of the driver task, so the bus must keep it for as long as the
  // driver is to run. shutdown takes it out again.
  bus->task_.store(std::make_shared<utils::KronTaskHandle<void>>(std::move(task)));
  return bus;
}

// Destroying the bus also drops the task handle, if shutdown has not taken it already, and that
// ends the driver.
DavuRuv::~DavuRuv() = default;

// Queues the datagram without waiting for it to be processed. Once the driver is gone the datagram
// is dropped with a debug line, and the caller is not told.
void DavuRuv::handle(InboundDatagram datagram) {
  auto sent = commands_->try_send(EndpointCommand(std::in_place_type<InboundDatagram>, std::move(datagram)));
  if (!sent) ZLOG_DEBUG(kTarget, "Dropping inbound ZSOQ datagram: endpoint driver was shut down");
}

void DavuRuv::disconnect_all() {
  if (!commands_->try_send(EndpointCommand(std::in_place_type<DisconnectAll>))) {
    ZLOG_DEBUG(kTarget, "Skipping disconnect_all: endpoint driver was shut down");
  }
}

runtime::Task<shutdown::Residue> DavuRuv::shutdown() const {
  ZLOG_DEBUG(kTarget, "Shutting down ZSOQ endpoint driver.");
  // The exchange lets one caller take the handle; a second or concurrent shutdown gets null and
  // does nothing. The abort is requested but not waited for.
  auto task = task_.exchange(nullptr);
  if (task) {
    task->abort();
    task.reset();
  }
  co_return shutdown::Residue{};
}

// Queues the open and returns at once; the outcome arrives through the callback. The returned
// handle and the one in the command are the same object, so a cancel made by the caller reaches
// the queued open.
std::shared_ptr<host::CancelableConnectionHandle> DavuRuv::connect(ConnectTarget target, streams::Topic topic,
                                                                   streams::Reliability reliability,
                      bool compress, bool optimistic, streams::Continuation callback,
                      std::uint32_t open_timeout_ms, std::optional<std::vector<std::uint8_t>> arguments,
                      std::shared_ptr<host::CancelableConnectionHandle> cancel) {
  const auto to = target_debug(target);
  ZLOG_DEBUG(kTarget, "Requesting connection from the endpoint driver", logging::field("to", to),
             logging::field("topic", topic.str()));
  // The limit is 1024 * 1024 bytes and is advisory: a larger payload is logged and still sent.
  // Exactly 1 MiB logs nothing.
  if (arguments && arguments->size() > 1'048'576) {
    ZLOG_DEBUG(kTarget, "Arguments provided to connect exceeds 1MiB.", logging::field("to", to),
               logging::field("topic", topic.str()),
               logging::field("reliability", reliability == streams::Reliability::Reliable ? "Reliable" : "Unreliable"),
               logging::field("arguments_size", arguments->size()),
               logging::field("expected_consequence",
                              reliability == streams::Reliability::Reliable
                                  ? "This stream may be slow to open, and may even time out"
                                  : "This and other unreliable streams may be slow to open (possibly timing out), "
                                    "accept and close"));
  }
  if (!cancel) cancel = host::CancelableConnectionHandle::create();
  // Copied before the command takes cancel by move, which would leave nothing to return.
  auto handle = cancel;
  // The fields are positional, so their order must match ConnectStream. The 3 is the number of
  // retries that connect_stream counts down.
  ConnectStream cmd{std::move(target), topic,           reliability,         {}, optimistic, open_timeout_ms, 3,
                    std::move(callback),  std::move(cancel), std::move(arguments)};
  if (compress) cmd.compressions.first = compression::CompressionScheme::lz4_framed();
  // On a closed channel the command comes back and is dropped here, which fails its callback.
  (void)commands_->try_send(EndpointCommand(std::in_place_type<ConnectStream>, std::move(cmd)));
  return handle;
}

DavuRuv::Acceptor::~Acceptor() {
  // g++ 12 at -O3 takes the removed state's shared pointer for uninitialised when the topic held none.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  // The removed state, and with it the host's callback, is released here, outside the table's lock.
  (void)bus_->acceptors_->remove(topic_);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
}

// bind inserts the entry before it creates this object, and the destructor removes it, so a
// missing entry means the bookkeeping is broken and the call panics instead of guessing.
streams::Reliability DavuRuv::Acceptor::reliability() const {
  auto r = bus_->acceptors_->reliability(topic_);
  if (!r) zelto::panic("`AcceptorState` _should_ have stayed in the `acceptors` map until self was destroyed");
  return *r;
}

std::expected<std::shared_ptr<DavuRuv::Acceptor>, host::BindError> DavuRuv::bind(std::string_view text,
                                                                                 streams::Reliability reliability,
                                                                                 AcceptorCallback callback) {
  // The name is checked before the table is touched, so an invalid one leaves no entry behind.
  auto topic = streams::Topic::try_from(text);
  if (!topic) return std::unexpected(host::BindError::InvalidTopic);
  AcceptorState state{{compression::CompressionScheme::lz4_framed()},
                      std::make_shared<const AcceptorCallback>(std::move(callback)), reliability};
  // The insert is both the test and the claim, under one lock: of two threads binding the same
  // topic, one succeeds and the other gets TopicAlreadyBound.
  if (!acceptors_->insert(*topic, std::move(state))) return std::unexpected(host::BindError::TopicAlreadyBound);
  // The acceptor shares ownership of the bus, so the table is still there when its destructor
  // removes the topic. The topic stays bound for as long as the acceptor lives, and discarding the
  // result releases it at once.
  return std::make_shared<Acceptor>(shared_from_this(), *topic);
}

host::BindResult DavuRuv::bind_topic(std::string_view topic, host::Reliability reliability,
                                     host::CandidateCallback on_candidate) {
  // Shared by the table's state and every offer taken from it; the host's callback is released
  // when the last of them goes.
  auto callback = std::make_shared<host::CandidateCallback>(std::move(on_candidate));
  // Adapts the candidate's concrete type to the host interface. std::function needs a copyable
  // callable, which the captured shared pointer provides whatever the host's callback is.
  auto bound = bind(topic, reliability, [callback](std::shared_ptr<host::ConcreteStreamCandidate> candidate) {
    (*callback)(std::shared_ptr<host::IStreamCandidate>(std::move(candidate)));
  });
  if (!bound) return std::unexpected(bound.error());
  return std::shared_ptr<host::IAcceptor>(std::move(*bound));
}

// Checks the request, then turns the host's types into the driver's and queues the open. A failed
// check calls on_result before this returns, on the caller's own thread, and gives back a handle
// with nothing to cancel.
std::shared_ptr<host::IConnectionHandle> DavuRuv::connect(host::ConnectTarget target, std::string_view text,
                                                          host::Reliability reliability, bool compress,
                                                          std::uint32_t open_timeout_ms, host::ResultCallback on_result,
                                                          std::optional<host::Payload> arguments) {
  auto topic = streams::Topic::try_from(text);
  if (!topic) {
    on_result(std::unexpected(host::ConnectionError::InvalidTopic));
    return host::noop_connection_handle();
  }
  // The reachability test applies to peer targets when a predicate was supplied; an address pair
  // goes straight on. It comes after the topic check, so a bad topic for an unreachable peer
  // reports InvalidTopic.
  if (const auto* peer = std::get_if<base::PeerPubkey>(&target); peer && peer_reachable_ && !peer_reachable_(*peer)) {
    on_result(std::unexpected(host::ConnectionError::InvalidTarget));
    return host::noop_connection_handle();
  }
  ConnectTarget to;
  if (const auto* peer = std::get_if<base::PeerPubkey>(&target)) to = ClientTarget{*peer};
  else to = LinkTarget{std::get<transports::InterfaceAddressPair>(target)};
  auto cancel = host::CancelableConnectionHandle::create();
  // Takes over the host's callback and unpacks the link's result: an accepted candidate is passed
  // on through the host interface, and a rejection keeps its reason. The lambda is mutable so that
  // it can call the callback it owns.
  streams::Continuation continuation(
      [on_result = std::move(on_result)](streams::ConnectionResult result) mutable {
        if (auto* accepted = std::get_if<streams::Accepted>(&result)) {
          on_result(host::ConnectionResult(std::shared_ptr<host::IStreamCandidate>(std::move(accepted->candidate))));
        } else {
          on_result(std::unexpected(std::get<streams::Rejected>(result).reason));
        }
      },
      "host connect");
  return connect(std::move(to), *topic, reliability, compress, false, std::move(continuation), open_timeout_ms,
                 std::move(arguments));
}

// The request waits its turn in the driver's queue, so the reply can take longer than the
// collection limit. The result is empty both when there are no connections and when the driver has
// stopped.
runtime::Task<std::vector<QuicConnectionSnapshot>> DavuRuv::connection_snapshots() {
  auto [tx, rx] = runtime::oneshot::channel<std::vector<QuicConnectionSnapshot>>();
  if (!commands_->try_send(EndpointCommand(std::in_place_type<CollectSnapshots>,
                                           CollectSnapshots{logging::Span::current(), std::move(tx)}))) {
    co_return std::vector<QuicConnectionSnapshot>{};
  }
  auto reply = co_await rx.recv();
  // The sender was dropped without a reply, for instance because the driver was aborted with the
  // request still queued.
  if (!reply) co_return std::vector<QuicConnectionSnapshot>{};
  co_return std::move(*reply);
}

// Sends the queued packets from one source address and empties the queue. The arguments are
// references held across the await, so the caller must keep them alive until it finishes.
runtime::Task<void> DavuRuv::send_transmits(connection::SendTransmits& transmitter,
                                            std::vector<quic::Transmit>& transmits,
                                            const boost::asio::ip::address_v6& source) {
  if (transmits.empty()) co_return;
  for (auto& t : transmits) t.source = source;
  co_await transmitter.send_transmits(transmits, source);
  // Cleared after the send, so the next flush does not repeat these packets; the vector keeps its
  // capacity for reuse.
  transmits.clear();
}

}  // namespace zelto::link2::endpoint
