/*
 * Builds the per-connection driver and runs the coroutine that takes a connection from its
 * handshake to its end. ConnectionDriver::spawn gathers the local link fields, creates the event
 * and command channels, starts connection_task and registers the sending ends with the endpoint's
 * context. The task owns the driver: it runs the entry stages, checks the proven peer against the
 * claimed address, stores the peer's fields, asks the host for consent if a callback is set, then
 * hands over to the authenticated stage. State flows back to the endpoint as posted commands,
 * ending with the removal of the connection's handle. The stages are function slots in the shared
 * endpoint state, so this code sets their order but not their content.
 */
#include "link2/connection/driver.h"

#include "auth/link/parse.h"
#include "auth/link/peer_address.h"
#include "link2/connection/authenticated.h"
#include "link2/connection/stage.h"
#include "logging/log.h"

namespace zelto::link2::connection {

namespace {
transports::InterfaceAddress iface(const std::array<std::uint8_t, 16>& bytes) { return transports::InterfaceAddress{bytes}; }
}  // namespace

// The local address comes first, the remote second. Client and server kinds derive the local side
// from local_peer's key; a link kind carries both addresses and ignores local_peer. For a server
// kind the remote side is merely what the connecting end claims until peer_matches_kind has
// accepted it.
transports::InterfaceAddressPair kind_address_pair(const ConnectionKind& kind, const base::PeerPubkey& local_peer) {
  const auto local_overlay = auth::link::PeerAddress::from(local_peer).octets();
  if (const auto* c = std::get_if<ClientKind>(&kind)) {
    return {iface(local_overlay), iface(auth::link::PeerAddress::from(c->expected_peer).octets())};
  }
  if (const auto* s = std::get_if<ServerKind>(&kind)) return {iface(local_overlay), iface(s->remote_overlay_address)};
  // std::get throws if the variant holds something else, so a new connection kind needs its own
  // branch above this line.
  const auto& l = std::get<LinkKind>(kind);
  return {iface(l.local_address), iface(l.remote_address)};
}

ConnectionDriver::ConnectionDriver(quic::Connection connection_in, std::shared_ptr<const EndpointShared> endpoint_in,
                                   endpoint::CommandSender endpoint_commands_in,
                                   runtime::mpsc::Receiver<ConnectionEventMessage> events_in,
                                   quic::ConnectionHandle handle_in,
                                   std::optional<transports::InterfaceAddressPair> link_addresses_in)
    : connection(std::move(connection_in)),
      endpoint(std::move(endpoint_in)),
      endpoint_commands(std::move(endpoint_commands_in)),
      events(std::move(events_in)),
      handle(handle_in),
      link_addresses(std::move(link_addresses_in)) {}

// Overwrites one of the peer's fields while the connection lives. A kind that apply_update refuses
// is logged at debug level and dropped, and the connection carries on.
void ConnectionDriver::correct_metadata(std::uint8_t kind, std::vector<std::uint8_t> value) {
  if (!remote_fields.apply_update(kind, handshake::FieldValue(std::move(value)))) {
    ZLOG_DEBUG(kConnectionTarget, "Update received for unknown field", logging::field("update", std::uint64_t{kind}));
  }
}

// Takes a snapshot of the identity for the handshake, so later changes to the identity do not
// reach the returned fields. Missing optional parts become empty values; the one error is an
// identity without a certificate configuration.
std::expected<handshake::LinkFields, std::string> get_local_fields(const auth::identity_source::IdentitySourceIfc& identity) {
  std::vector<std::uint8_t> metadata;
  {
    // The lock covers just the copy of the bytes and is released before the other identity getters
    // run.
    std::lock_guard lock(identity.zelto_metadata_mutex());
    metadata = identity.zelto_metadata().bytes();
  }
  auto user_id = identity.user_id().value_or("");
  auto encoded = [](const std::optional<auth::keys::SignedInfo>& info) {
    return info ? info->to_encoded_vec() : std::vector<std::uint8_t>{};
  };
  auto identity_service = encoded(*identity.signed_identity_service_metadata().borrow());
  auto peer_metadata = encoded(*identity.signed_peer_metadata().borrow());
  std::vector<std::uint8_t> permissions;
  {
    auto zsoq = identity.zsoq_certificate_chain();
    auto current = zsoq.borrow();
    if (!current->has_value()) return std::unexpected(std::string("the identity has no QUIC link certificate configuration"));
    handshake::PermissionsCodec::serialize((*current)->config.permission_certificates, permissions);
  }
  // The five arguments share one type, so a swapped pair would still compile and send values under
  // the wrong field. The order is user id, permissions, peer metadata, identity service metadata,
  // zelto metadata.
  return handshake::LinkFields::local(handshake::FieldValue(std::vector<std::uint8_t>(user_id.begin(), user_id.end())),
                                      handshake::FieldValue(std::move(permissions)),
                                      handshake::FieldValue(std::move(peer_metadata)),
                                      handshake::FieldValue(std::move(identity_service)),
                                      handshake::FieldValue(std::move(metadata)));
}

std::optional<std::pair<quic::Bytes, base::PeerPubkey>> ConnectionDriver::get_peer_certificate_and_pubkey() const {
  return peer_certificate_and_pubkey(connection.peer_identity());
}

std::optional<std::pair<quic::Bytes, base::PeerPubkey>> peer_certificate_and_pubkey(
    std::optional<std::vector<quic::Bytes>> identity) {
  // No identity yet is a plain "not now"; a verified but empty chain is a fault worth a line.
  if (!identity) return std::nullopt;
  // The identity was passed by value, which is what allows the first certificate to be moved out
  // at the end instead of copied.
  auto& chain = *identity;
  if (chain.empty()) {
    ZLOG_ERROR(kConnectionTarget, "Peer certificate chain is empty", logging::field("cert_chain", std::string("[]")));
    return std::nullopt;
  }
  // The peer's key comes from the first certificate alone; later entries of the chain are not
  // looked at here.
  auto parsed = auth::link::ZsoqCertificate::parse(chain.front());
  if (!parsed) {
    ZLOG_ERROR(kConnectionTarget, "Couldn't parse peer certificate", logging::field("error", parsed.error()));
    return std::nullopt;
  }
  auto key = parsed->public_key();
  if (!key) {
    ZLOG_ERROR(kConnectionTarget, "Couldn't extract peer public key",
               logging::field("peer_cert", std::to_string(chain.front().size()) + " bytes"));
    return std::nullopt;
  }
  return std::pair{std::move(chain.front()), *key};
}

// Gives the local and remote address, in that order. Stored link addresses win and peer is then
// ignored; otherwise both sides are derived from public keys. spawn stores link addresses for
// LinkKind alone.
std::pair<boost::asio::ip::address_v6, boost::asio::ip::address_v6> ConnectionDriver::address(
    const base::PeerPubkey& peer) const {
  if (link_addresses) {
    return {boost::asio::ip::address_v6(link_addresses->local_addr.bytes),
            boost::asio::ip::address_v6(link_addresses->remote_addr.bytes)};
  }
  return {auth::link::PeerAddress::from(endpoint->local_peer).to_v6(), auth::link::PeerAddress::from(peer).to_v6()};
}

// Must pick the same local address as address() does, since send_transmits stamps it on outgoing
// packets.
boost::asio::ip::address_v6 ConnectionDriver::source_address() const {
  if (link_addresses) return boost::asio::ip::address_v6(link_addresses->local_addr.bytes);
  return auth::link::PeerAddress::from(endpoint->local_peer).to_v6();
}

// Stamps the source address on the whole batch, sends it and empties the caller's vector so it can
// be filled again. The vector is held by reference across the suspension, so the caller must keep
// it alive and untouched until this completes.
runtime::Task<void> ConnectionDriver::send_transmits(std::vector<quic::Transmit>& transmits) {
  if (transmits.empty()) co_return;
  const auto source = source_address();
  for (auto& t : transmits) t.source = source;
  co_await endpoint->transmitter->send_transmits(transmits, source);
  transmits.clear();
}

}  // namespace zelto::link2::connection

// ---------------------------------------------------------------------------------------------
// Spawning and the connection task.

#include <boost/json/parse.hpp>

#include "link2/endpoint/davu_ruv.h"
#include "time/generic.h"

namespace zelto::link2::connection {

namespace {

// How long ask_host waits for the host's answer. The timeout_s log field there repeats the 10 by
// hand, so change both together.
constexpr auto kConnectingTimeout = std::chrono::seconds(10);

void send_to_endpoint(ConnectionDriver& driver, endpoint::EndpointCommand command) {
  // A closed channel means the endpoint is gone, which ends this task anyway.
  (void)driver.endpoint_commands.try_send(std::move(command));
}

// Asks the endpoint to forget this connection. Each way out of connection_task calls it before
// returning, and a new early return there must do the same.
void remove_self(ConnectionDriver& driver) {
  send_to_endpoint(driver, endpoint::EndpointCommand(std::in_place_type<endpoint::RemoveConnection>,
                                                     endpoint::RemoveConnection{driver.handle}));
}

// Empty and malformed input both give nullopt, so the host cannot tell a field that was not sent
// from one that failed to parse. The text null is valid JSON and gives a present value holding
// null.
std::optional<boost::json::value> parse_json(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return std::nullopt;
  boost::system::error_code ec;
  auto v = boost::json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), ec);
  if (ec) return std::nullopt;
  return v;
}

// Adds the peer's permission certificates to the local identity on a best-effort basis. A value
// that cannot be split installs nothing, a refused certificate is logged and the next one is still
// tried, and neither case ends the connection.
runtime::Task<void> install_permissions(ConnectionDriver& driver, const EntryOutcome& entry) {
  const auto value = driver.remote_fields.value(handshake::FieldKind::Permissions).bytes();
  if (value.empty()) co_return;
  auto certificates = handshake::PermissionsCodec::deserialize(value);
  if (!certificates) {
    ZLOG_WARN(kConnectionTarget, "Failed to deserialize permissions field",
              logging::field("error", std::string("a certificate length overruns the value")),
              logging::field("peer", entry.peer.to_string()));
    co_return;
  }
  for (auto& der : *certificates) {
    auto added = co_await driver.endpoint->identity->add_permission_certificate(std::move(der));
    if (!added) {
      ZLOG_WARN(kConnectionTarget, "Failed to add permission certificate from remote peer",
                logging::field("error", added.error().message()), logging::field("peer", entry.peer.to_string()));
    }
  }
}

// Whether the host lets the connection go on.
runtime::Task<bool> ask_host(ConnectionDriver& driver, const EntryOutcome& entry,
                             std::shared_ptr<const ConnectingCallback> callback) {
  const auto peer = entry.peer.to_string();
  auto& in_flight = *driver.endpoint->connecting_in_flight;
  // fetch_add returns the count before the increment. With a limit of 4, a call that sees 3 takes
  // the fourth slot; one that sees 4 undoes its increment and refuses. Adding before comparing
  // keeps two simultaneous callers from both taking the last slot. An early return added between
  // here and the creation of Slot would leave the count raised.
  if (in_flight.fetch_add(1) >= driver.endpoint->connecting_limit) {
    in_flight.fetch_sub(1);
    ZLOG_WARN(kConnectionTarget, "Too many onConnecting callbacks still running, refusing the connection",
              logging::field("peer", peer), logging::field("limit", driver.endpoint->connecting_limit));
    co_return false;
  }
  auto [tx, rx] = runtime::oneshot::channel<bool>();
  auto bytes_of = [&](handshake::FieldKind kind) {
    auto b = driver.remote_fields.value(kind).bytes();
    return std::vector<std::uint8_t>(b.begin(), b.end());
  };
  ConnectingRequest request{entry.peer, parse_json(bytes_of(handshake::FieldKind::PeerMetadata)),
                            parse_json(bytes_of(handshake::FieldKind::IdentityServiceMetadata))};
  // The slot is freed when the job is gone: once the host returned, answered or not, or when the
  // pool refused the job. A host that never returns holds its slot, not a fresh thread per link.
  struct Slot {
    // Shares ownership of the counter, so a job that outlives the wait, or the driver, still has a
    // counter to lower.
    std::shared_ptr<std::atomic<std::size_t>> in_flight;
    ~Slot() { in_flight->fetch_sub(1); }
  };
  // Slot declares a destructor and therefore has no implicit move. Captured by value, each
  // discarded copy would lower the count again; behind a shared pointer it drops once.
  auto slot = std::shared_ptr<Slot>(new Slot{driver.endpoint->connecting_in_flight});
  auto job = [callback = std::move(callback), request = std::move(request), tx = std::move(tx),
              slot = std::move(slot)]() mutable {
    callback->on_connecting(std::move(request), std::move(tx));
    // Frees the slot as soon as the callback returns, without waiting for the pool to destroy the
    // job object.
    slot.reset();
  };
  (void)driver.endpoint->executor.spawn_blocking("on_connecting", std::move(job));
  // The clock also covers time the job spends queued in the pool. The result has two layers: an
  // empty outer one means the time ran out, an empty inner one means the sender was dropped
  // without an answer. After a timeout the job still holds its slot until the callback returns.
  auto answer = co_await time::timeout(kConnectingTimeout, rx.recv());
  if (!answer) {
    ZLOG_ERROR(kConnectionTarget,
               "DANGER: onConnecting callback task blocked for longer than timeout and can't be cancelled. This will "
               "likely cause stability/resource exhaustion issues, please fix immediately.",
               logging::field("peer", peer), logging::field("timeout_s", std::uint64_t{10}));
    co_return false;
  }
  if (!*answer) {
    ZLOG_WARN(kConnectionTarget, "onConnecting callback channel was destroyed, defaulting to reject",
              logging::field("peer", peer));
    co_return false;
  }
  co_return **answer;
}

// Runs one connection from handshake to removal. The driver and the command receiver are taken by
// value so that they live in the coroutine frame for as long as the task does.
runtime::Task<void> connection_task(ConnectionDriver driver, ConnectionKind kind, CommandReceiver commands,
                                    bool callback_at_spawn) {
  // Commands posted during the entry stages are settled when the link ends before running them.
  struct SettleLeftCommands {
    // Points at the coroutine's parameter, which outlives this local guard. Null means the guard
    // is disarmed.
    CommandReceiver* commands;
    ~SettleLeftCommands() {
      if (commands) settle_queued_commands(*commands);
    }
  } left{&commands};
  // (No co_await inside a conditional expression: g++ 12 mishandles its temporaries.)
  std::expected<EntryOutcome, ConnectionError> entry =
      std::unexpected(ConnectionError::authentication_failed("no entry stages"));
  // Without an entry stage the error set above stays in place, so the connection is refused rather
  // than let through unauthenticated.
  if (driver.endpoint->stages.run_entry) entry = co_await driver.endpoint->stages.run_entry(driver, kind);
  // A mismatch is turned into an error in entry, so it shares the failure path below with a failed
  // handshake, including the metric. A rejection by the host does not count as a failed handshake.
  if (entry && !peer_matches_kind(kind, entry->peer)) {
    ZLOG_WARN(kConnectionTarget, "Peer's certificate does not match the address it connected on",
              logging::field("peer", entry->peer.to_string()));
    entry = std::unexpected(ConnectionError::authentication_failed("address claim"));
  }
  if (!entry) {
    ZLOG_WARN(kConnectionTarget, "Authentication failed", logging::field("reason", entry.error().display()));
    link2::metrics::HANDSHAKE_FAILED.increment(1);
    remove_self(driver);
    co_return;
  }
  // An accepted overlay connection is found by its address only once that address is proven.
  if (std::holds_alternative<ServerKind>(kind)) {
    send_to_endpoint(driver, endpoint::EndpointCommand(
                                 std::in_place_type<endpoint::AddIdentifier>,
                                 endpoint::AddIdentifier{driver.handle, kind_address_pair(kind, driver.endpoint->local_peer)}));
  }
  // Here kind is the field kind and hides the connection kind of the outer scope. Empty values are
  // skipped, which keeps whatever remote_fields started with. This has to come before
  // install_permissions and ask_host, as both read remote_fields.
  for (auto [kind, value] : {std::pair{handshake::FieldKind::Permissions, &entry->permissions},
                             std::pair{handshake::FieldKind::PeerMetadata, &entry->peer_metadata},
                             std::pair{handshake::FieldKind::IdentityServiceMetadata,
                                       &entry->identity_service_metadata}}) {
    if (!value->empty()) driver.remote_fields.apply_update(static_cast<std::uint8_t>(kind), handshake::FieldValue(*value));
  }
  co_await install_permissions(driver, *entry);

  std::shared_ptr<const ConnectingCallback> callback;
  // The callback is fetched afresh, but just when one existed at spawn, because remote_fields was
  // set up with that same flag. One installed in between is not asked; one removed in between
  // leaves nothing to ask, and the connection goes on.
  if (callback_at_spawn && driver.endpoint->connecting_callback) callback = driver.endpoint->connecting_callback();
  ZLOG_DEBUG(kConnectionTarget, "Authentication completed", logging::field("peer", entry->peer.to_string()),
             logging::field("will_call_on_connecting", callback != nullptr));
  if (callback && !co_await ask_host(driver, *entry, std::move(callback))) {
    ZLOG_WARN(kConnectionTarget, "onConnecting callback rejected the connection",
              logging::field("peer", entry->peer.to_string()));
    remove_self(driver);
    co_return;
  }

  send_to_endpoint(driver, endpoint::EndpointCommand(std::in_place_type<endpoint::ConnectionsChanged>));
  {
    auto block = driver.remote_fields.value(handshake::FieldKind::ZeltoMetadata).bytes();
    // A copy taken as the authenticated stage starts. A later correct_metadata changes
    // remote_fields and leaves this copy as it is.
    driver.peer_metadata.assign(block.begin(), block.end());
  }
  // A default expected<void> holds success, so with no authenticated stage set the task logs a
  // graceful end, and the guard settles the queued commands.
  std::expected<void, ConnectionError> ended;
  if (driver.endpoint->stages.run_authenticated) {
    // Disarmed before the receiver is moved away, otherwise the guard would work on a moved-from
    // channel when the task ends.
    left.commands = nullptr;  // the stage settles what it leaves
    ended = co_await driver.endpoint->stages.run_authenticated(driver, entry->peer, std::move(commands));
  }
  if (ended) {
    ZLOG_DEBUG(kConnectionTarget, "Connection ended gracefully");
  } else {
    ZLOG_WARN(kConnectionTarget, "Connection ended unexpectedly", logging::field("reason", ended.error().display()));
  }
  remove_self(driver);
}

}  // namespace

// Ties the key proven in the handshake to what the connection was opened for. A client compares
// the whole key it expected; a server derives the overlay address from the key and compares it
// with the claimed one.
bool peer_matches_kind(const ConnectionKind& kind, const base::PeerPubkey& peer) {
  if (const auto* c = std::get_if<ClientKind>(&kind)) return c->expected_peer == peer;
  if (const auto* s = std::get_if<ServerKind>(&kind)) {
    return auth::link::PeerAddress::from(peer).octets() == s->remote_overlay_address;
  }
  return true;  // a link-local connection proves its peer in the link handshake
}

std::expected<quic::ConnectionHandle, std::string> ConnectionDriver::spawn(Setup setup,
                                                                           endpoint::EndpointContext& context,
                                                                           ConnectionKind kind) {
  // Comes first because it is the one step that returns an error, and at this point there is no
  // task or registration to undo.
  auto local_fields = get_local_fields(*setup.endpoint->identity);
  if (!local_fields) return std::unexpected(std::move(local_fields.error()));
  auto [event_tx, event_rx] = runtime::mpsc::unbounded_channel<ConnectionEventMessage>();
  auto [command_tx, command_rx] = runtime::mpsc::unbounded_channel<ConnectionCommand>();
  // Read once, then given to both remote_initial and the task, so the two agree even if the host
  // changes its callback meanwhile.
  const bool callback_at_spawn =
      setup.endpoint->connecting_callback && setup.endpoint->connecting_callback() != nullptr;

  std::optional<transports::InterfaceAddressPair> link;
  if (std::holds_alternative<LinkKind>(kind)) link = kind_address_pair(kind, setup.endpoint->local_peer);
  const auto pair = kind_address_pair(kind, setup.endpoint->local_peer);
  // Copied out because the driver moves into the task below, while the handle is still needed for
  // the registration and the return value.
  const auto handle = setup.handle;
  ConnectionDriver driver(std::move(setup.connection), setup.endpoint, std::move(setup.endpoint_commands),
                          std::move(event_rx), handle, link);
  // An absent datagram size is stored as 0.
  driver.max_datagram_size->store(driver.connection.max_datagram_size().value_or(0));
  driver.local_fields = std::move(*local_fields);
  {
    std::vector<std::uint8_t> own_metadata;
    {
      std::lock_guard lock(setup.endpoint->identity->zelto_metadata_mutex());
      own_metadata = setup.endpoint->identity->zelto_metadata().bytes();
    }
    driver.remote_fields =
        handshake::LinkFields::remote_initial(handshake::FieldValue(std::move(own_metadata)), callback_at_spawn);
  }
  // This copy and the one moved into ctx below post to the same channel, so commands from the
  // driver and from the endpoint's context reach the same receiver.
  driver.command_sender = command_tx;

  const auto [local, remote] = std::pair{pair.local_addr.display(), pair.remote_addr.display()};
  auto span = utils::TaskSpan::named("data_streams_quic_connection", logging::Level::Debug,
                                     logging::field("remote", remote), logging::field("local", local));
  auto task = setup.endpoint->executor.spawn_scoped(
      std::move(span), connection_task(std::move(driver), kind, std::move(command_rx), callback_at_spawn));

  endpoint::ConnectionContext ctx;
  ctx.task.emplace(std::move(task));
  ctx.events.emplace(std::move(event_tx));
  ctx.commands.emplace(std::move(command_tx));
  // An accepted overlay connection is registered under its claimed address only after its
  // certificate proves it (the task sends that identifier).
  std::optional<transports::InterfaceAddressPair> identifier;
  // Client and link connections are registered under their address pair at once. A server
  // connection gets no identifier here, so until its AddIdentifier command is handled it is
  // registered by handle alone.
  if (!std::holds_alternative<ServerKind>(kind)) identifier = pair;
  context.connections.register_connection(handle, std::move(ctx), identifier);
  return handle;
}

}  // namespace zelto::link2::connection
