/*
 * Drives the handshakes that run at the start of a connection, turning QUIC events into steps of
 * the field-sync cores. run_entry picks the path by connection kind: a link needs one stage, a
 * server two and a client three, each run to its end before the next starts. Client and server
 * stages share one EntryState, whose reader and writer carry bytes across stage borders, while the
 * core itself is moved from stage to stage. pump is the common loop that takes frames off the
 * control stream, feeds the core and writes its answers.
 */
#include "link2/handshake/stages.h"

#include "auth/link/parse.h"
#include "bev64/bev64.h"
#include "link2/frame/codecs.h"
#include "link2/frame/decode_error.h"
#include "logging/log.h"
#include "logging/panic.h"

namespace zelto::link2::handshake {

namespace {

using connection::ConnectionDriver;
using connection::ConnectionError;
using connection::StageResult;
using connection::StageStep;

constexpr std::string_view kTarget = "zelto_link2::connection::stages::handshake";
// The control stream goes before every data stream: a full data stream never holds up the
// link's own messages.
constexpr std::int32_t kControlStreamPriority = 2147483647;

// Records the id that on_control, pump and the flushes rely on, so it must run before any of them
// touches the stream. The result of setting the priority is ignored.
void take_control_stream(ConnectionDriver& driver, quic::StreamId id) {
  driver.control_stream = id;
  (void)driver.connection.set_priority(id, kControlStreamPriority);
}

template <class E>
bool is(const quic::Event& event) {
  return std::holds_alternative<E>(event.kind);
}

// False as long as no control stream has been taken, so early events for other streams do not
// match.
bool on_control(const ConnectionDriver& driver, quic::StreamId id) {
  return driver.control_stream && *driver.control_stream == id;
}

std::string side_text(const ConnectionDriver& driver) {
  return driver.connection.side() == quic::Side::Server ? "Server" : "Client";
}

// Keeps the stage name the core recorded, so the error names the step that failed and not the
// caller.
ConnectionError sync_error(const SyncError& e) {
  switch (e.kind) {
    case SyncError::Kind::AuthenticationFailed: return ConnectionError::authentication_failed(e.stage);
    case SyncError::Kind::UnknownType:
      return ConnectionError::decode(
          e.stage, frame::DecodeError::unknown_type(frame::TlvType{e.frame.ty}, frame::SharedBytes(e.frame.payload))
                       .message());
    case SyncError::Kind::InvalidMessage:
      return ConnectionError::decode(
          e.stage, frame::DecodeError::invalid_message(frame::TlvType{e.frame.ty}, frame::SharedBytes(e.frame.payload))
                       .message());
  }
  // Reached only for a kind outside the three cases; it then counts as a failed authentication.
  return ConnectionError::authentication_failed(e.stage);
}

// Each failure other than a frame that is too big is reported as the control stream having ended.
ConnectionError reader_error(const ControlReader::Failure& f, std::string_view stage) {
  if (f.kind == ControlReader::Failure::Kind::TooBig) {
    return ConnectionError::decode(stage, frame::DecodeError::message_too_big(f.length).message());
  }
  return ConnectionError::decode(stage, frame::DecodeError::protocol_violation("the control stream ended").message());
}

// The frame counters learn what a core counted since the last look.
void report_counts(const TlvCounts& now, TlvCounts& reported) {
  // Calls count once for each step of difference and raises reported along with it. With 3 now and
  // 1 reported it counts twice, and a second look at the same totals counts nothing.
  for (; reported.decode_invalid < now.decode_invalid; ++reported.decode_invalid)
    frame::count(frame::TlvCounter::DecodeInvalid);
  for (; reported.unknown_type_fatal < now.unknown_type_fatal; ++reported.unknown_type_fatal)
    frame::count(frame::TlvCounter::UnknownTypeFatal);
  for (; reported.unknown_type_optional < now.unknown_type_optional; ++reported.unknown_type_optional)
    frame::count(frame::TlvCounter::UnknownTypeOptional);
}

// Gives nullopt when the driver has no certificate for the peer; the decision about that is left
// to the core.
std::optional<PeerCertificate> peer_certificate(const ConnectionDriver& driver) {
  auto got = driver.get_peer_certificate_and_pubkey();
  if (!got) return std::nullopt;
  return PeerCertificate{std::move(got->first), std::move(got->second)};
}

// Writes what a core answered. A failed write of a checked frame ends the link.
bool write_all(ConnectionDriver& driver, EntryState& state, const std::vector<Outgoing>& out) {
  for (const Outgoing& o : out) {
    bool ok = state.writer.write(driver.connection, *driver.control_stream, o.frame);
    // A failed write of an unchecked frame is passed over and the loop goes on with the next one.
    // The control stream must already be set here.
    if (!ok && o.checked) return false;
  }
  return true;
}

// Frames off the control stream into a core, until the core leaves the step it was in, the
// stream has no whole frame, or something fails. Returns whether the step was left.
template <class Core>
std::expected<bool, ConnectionError> pump(ConnectionDriver& driver, EntryState& state, Core& core,
                                          TlvCounts& reported) {
  // Remembers the step on entry, so the loop stops right after the frame that moves the core on.
  // Frames behind it are left for the next stage.
  const auto step = core.step();
  while (core.step() == step) {
    // Taken before on_frame, which may move the core on, so that an error below still names the
    // stage in which the frame arrived.
    const std::string_view stage = core.stage();
    auto frame = state.reader.next(driver.connection, *driver.control_stream);
    if (!frame) return std::unexpected(reader_error(frame.error(), stage));
    // No whole frame yet: the caller stays in its stage and comes back with the next readable
    // event.
    if (!*frame) return false;
    std::vector<Outgoing> out;
    auto r = core.on_frame(**frame, driver.local_fields, driver.remote_fields, out);
    report_counts(core.counts(), reported);
    // Counts and answers are dealt with before the core's own result, so whatever the core put in
    // out is still written when it refuses the frame. If a checked write fails as well, that error
    // is the one returned.
    if (!write_all(driver, state, out)) return std::unexpected(ConnectionError::control_stream_unwriteable(stage));
    if (!r) return std::unexpected(sync_error(r.error()));
  }
  return true;
}

template <class Output>
StageResult<Output> flush_control(ConnectionDriver& driver, EntryState& state, std::string_view stage) {
  // Pushes out bytes that an earlier write left queued. A failure here ends the stage, while
  // success keeps it running.
  if (!state.writer.flush(driver.connection, *driver.control_stream)) {
    return std::unexpected(ConnectionError::control_stream_unwriteable(stage));
  }
  return StageStep<Output>::stay(true);
}

// ---- Link handshake ----

class LinkHandshake final : public connection::Stage<base::PeerPubkey> {
 public:
  explicit LinkHandshake(std::array<std::uint8_t, 16> local) : local_(local) {}
  std::string_view stage_name() const override { return kLinkHandshakeStage; }

  // Finishes once the peer is known and a control stream is taken. Stream events and Connected may
  // come in either order, and both lead to open_control.
  runtime::Task<StageResult<base::PeerPubkey>> handle_norvel(const quic::Event& event,
                                                             ConnectionDriver& driver) override {
    using S = StageStep<base::PeerPubkey>;
    if (is<quic::Event::HandshakeDataReady>(event) || is<quic::Event::DatagramsUnblocked>(event)) co_return S::stay();
    if (is<quic::Event::DatagramReceived>(event)) {
      // Left queued in QUIC for the authenticated stage.
      ZLOG_DEBUG(kTarget, "LinkHandshake received a datagram", logging::field("side", side_text(driver)),
                 logging::field("ch", std::uint64_t{driver.handle.index}));
      co_return S::stay();
    }
    if (is<quic::Event::Connected>(event)) co_return on_connected(driver);
    // Before Connected this changes nothing, because open_control returns early without a peer
    // key; on_connected tries again by itself.
    if (is<quic::Event::StreamOpened>(event) || is<quic::Event::StreamAvailable>(event)) co_return open_control(driver);
    if (const auto* w = std::get_if<quic::Event::StreamWritable>(&event.kind); w && on_control(driver, w->id)) {
      // Nothing of ours is queued before the control stream exists; the stream stays writable.
      co_return S::stay(true);
    }
    co_return std::unexpected(ConnectionError::unexpected_event(event, kLinkHandshakeStage));
  }

 private:
  // The order matters: certificate, remote address and migration check come first, and only then
  // are the addresses stored and registered with the endpoint. A refused peer therefore never
  // reaches the endpoint command or the control stream.
  StageResult<base::PeerPubkey> on_connected(ConnectionDriver& driver) {
    ZLOG_DEBUG(kTarget, "LinkHandshake received Connected event", logging::field("side", side_text(driver)),
               logging::field("ch", std::uint64_t{driver.handle.index}));
    auto peer = driver.get_peer_certificate_and_pubkey();
    if (!peer) {
      ZLOG_WARN(kTarget, "connection.get_peer_certificate_and_pubkey()", logging::field("side", side_text(driver)));
      return std::unexpected(ConnectionError::authentication_failed(kLinkHandshakeStage));
    }
    peer_key_ = std::move(peer->second);
    if (!driver.remote_ip) {
      ZLOG_ERROR(kTarget, "connection.norvel.remote_address().ip()", logging::field("side", side_text(driver)));
      return std::unexpected(ConnectionError::authentication_failed(kLinkHandshakeStage));
    }
    const auto remote = driver.remote_ip->to_bytes();
    // The intended address is read before link_addresses is overwritten below; afterwards the
    // check would compare the remote address with itself. Without earlier addresses it stays
    // empty.
    std::optional<std::array<std::uint8_t, 16>> intended;
    if (driver.link_addresses) intended = driver.link_addresses->remote_addr.bytes;
    if (auto reason = implicit_migration_refusal(driver.connection.side() == quic::Side::Server, intended, remote)) {
      ZLOG_WARN(kTarget, "remote attempted to have us perform an invalid implicit migration",
                logging::field("intended_victim", driver.remote_ip->to_string()),
                logging::field("prime_suspect", boost::asio::ip::address_v6(*intended).to_string()),
                logging::field("detection_mechanism", std::string(*reason)));
      return std::unexpected(ConnectionError::authentication_failed(kLinkHandshakeStage));
    }
    driver.link_addresses = transports::InterfaceAddressPair{transports::InterfaceAddress{local_},
                                                             transports::InterfaceAddress{remote}};
    // A closed endpoint channel drops the command; the loop notices the endpoint is gone.
    (void)driver.endpoint_commands.try_send(endpoint::EndpointCommand(
        std::in_place_type<endpoint::AddIdentifier>, endpoint::AddIdentifier{driver.handle, *driver.link_addresses}));
    // The stream may have been available before Connected, with no further event to announce it,
    // so it is tried right away.
    return open_control(driver);
  }

  // The client opens the stream and the server accepts it. The stage is then done without a single
  // frame, and the result is the key from the certificate.
  StageResult<base::PeerPubkey> open_control(ConnectionDriver& driver) {
    using S = StageStep<base::PeerPubkey>;
    // Returns before open or accept, so no stream is taken for a peer that has not been
    // identified.
    if (!peer_key_) return S::stay();
    auto id = driver.connection.side() == quic::Side::Client ? driver.connection.open(quic::Direction::Bidirectional)
                                                             : driver.connection.accept(quic::Direction::Bidirectional);
    // No stream to be had yet; a later StreamOpened or StreamAvailable leads back here.
    if (!id) return S::stay();
    take_control_stream(driver, *id);
    return S::done(*peer_key_);
  }

  std::array<std::uint8_t, 16> local_;
  // Empty until Connected has delivered the certificate.
  std::optional<base::PeerPubkey> peer_key_;
};

// ---- Read stages, shared ----

// The event handling of the stages that only read the control stream (the client's second and
// third, the server's second). `Core` answers for the frames; the stage is done once `finished`
// holds and everything written has reached QUIC.
template <class Output, class Core>
class ReadStage : public connection::Stage<Output> {
 public:
  using S = StageStep<Output>;
  // Holds the state by reference, so the EntryState must outlive the stage. The core is owned
  // until output gives up its result.
  ReadStage(Core core, EntryState& state, std::string_view name) : core_(std::move(core)), state_(state), name_(name) {}
  std::string_view stage_name() const override { return name_; }

  runtime::Task<StageResult<Output>> startup(ConnectionDriver& driver) override {
    // Frames that arrived with the previous stage's last one are handled at once.
    co_return readable(driver);
  }

  runtime::Task<StageResult<Output>> handle_norvel(const quic::Event& event, ConnectionDriver& driver) override {
    if (is<quic::Event::HandshakeDataReady>(event) || is<quic::Event::DatagramsUnblocked>(event) ||
        is<quic::Event::StreamAvailable>(event)) {
      co_return S::stay();
    }
    if (const auto* w = std::get_if<quic::Event::StreamWritable>(&event.kind)) {
      // Writable events of other streams are ignored, whereas a readable event of another stream
      // falls through to the unexpected-event error.
      if (!on_control(driver, w->id)) co_return S::stay();
      auto flushed = flush_control<Output>(driver, state_, name_);
      if (!flushed) co_return flushed;
      // The flush may have sent the last queued bytes the stage was waiting for, so the end is
      // checked again here.
      co_return finish_or(S::stay(true));
    }
    if (const auto* r = std::get_if<quic::Event::StreamReadable>(&event.kind); r && on_control(driver, r->id)) {
      co_return readable(driver);
    }
    co_return std::unexpected(ConnectionError::unexpected_event(event, name_));
  }

 protected:
  virtual bool finished() const = 0;
  // Called by finish_or when the stage ends. It may move the core out, so the core must not be
  // used afterwards.
  virtual Output output() = 0;
  Core core_;
  EntryState& state_;

 private:
  StageResult<Output> readable(ConnectionDriver& driver) {
    // A sync that ended on entry reads nothing more: what follows belongs to the next stage.
    if (finished()) return finish_or(S::stay());
    // Reads until the core leaves its current step, and finish_or then decides whether that was
    // the end of the stage.
    auto left = pump(driver, state_, core_, reported_);
    if (!left) return std::unexpected(std::move(left.error()));
    return finish_or(S::stay(state_.reader.take_progress()));
  }
  // Both conditions are needed. A finished core with bytes still queued returns the given result
  // instead, and the writable event that drains the queue completes the stage.
  StageResult<Output> finish_or(StageResult<Output> otherwise) {
    if (finished() && state_.writer.idle()) return S::done(output());
    return otherwise;
  }

  std::string_view name_;
  TlvCounts reported_;
};

class ClientFieldSync2 final : public ReadStage<ClientFieldSync, ClientFieldSync> {
 public:
  ClientFieldSync2(ClientFieldSync core, EntryState& state) : ReadStage(std::move(core), state, kClientFieldSync2) {}

 private:
  // Any step other than AwaitingIhu ends this stage, Done included. The third stage then finds the
  // core finished in startup and reads nothing.
  bool finished() const override { return core_.step() != ClientFieldSync::Step::AwaitingIhu; }
  // Hands the core on with its step and data for the third stage.
  ClientFieldSync output() override { return std::move(core_); }
};

class ClientFieldSync3 final : public ReadStage<base::PeerPubkey, ClientFieldSync> {
 public:
  ClientFieldSync3(ClientFieldSync core, EntryState& state) : ReadStage(std::move(core), state, kClientFieldSync3) {}

 private:
  bool finished() const override { return core_.step() == ClientFieldSync::Step::Done; }
  base::PeerPubkey output() override { return core_.peer_key(); }
};

class ServerFieldSync2 final : public ReadStage<base::PeerPubkey, ServerFieldSync> {
 public:
  ServerFieldSync2(ServerFieldSync core, EntryState& state) : ReadStage(std::move(core), state, kServerFieldSync2) {}

 private:
  // Can already hold in startup, when the frame that ended the first stage also completed the
  // sync. The stage then waits only for the queued answers to leave.
  bool finished() const override { return core_.step() == ServerFieldSync::Step::Done; }
  base::PeerPubkey output() override { return core_.peer_key(); }
};

// ---- Client, first stage ----

class ClientFieldSync1 final : public connection::Stage<ClientFieldSync> {
 public:
  using S = StageStep<ClientFieldSync>;
  ClientFieldSync1(ClientFieldSync core, EntryState& state) : core_(std::move(core)), state_(state) {}
  std::string_view stage_name() const override { return kClientFieldSync1; }

  runtime::Task<StageResult<ClientFieldSync>> handle_norvel(const quic::Event& event,
                                                            ConnectionDriver& driver) override {
    if (is<quic::Event::HandshakeDataReady>(event) || is<quic::Event::DatagramsUnblocked>(event)) co_return S::stay();
    if (is<quic::Event::Connected>(event)) {
      // The Hello is built once, on Connected, since that is when the peer certificate is asked
      // for. A missing certificate reaches the core as nullopt.
      auto hello = core_.on_connected(peer_certificate(driver), driver.local_fields, driver.remote_fields);
      if (!hello) co_return std::unexpected(sync_error(hello.error()));
      // Kept in a member because the stream may not open yet; send_hello picks it up again on
      // StreamAvailable.
      hello_ = std::move(*hello);
      co_return send_hello(driver);
    }
    if (is<quic::Event::StreamAvailable>(event)) co_return send_hello(driver);
    if (const auto* w = std::get_if<quic::Event::StreamWritable>(&event.kind); w && on_control(driver, w->id)) {
      co_return flush_control<ClientFieldSync>(driver, state_, kClientFieldSync1);
    }
    co_return std::unexpected(ConnectionError::unexpected_event(event, kClientFieldSync1));
  }

 private:
  StageResult<ClientFieldSync> send_hello(ConnectionDriver& driver) {
    // A StreamAvailable before Connected ends here, as there is no Hello to send yet.
    if (!hello_) return S::stay();
    // Without stream credit from the server yet, the Hello waits for the next stream-available.
    auto id = driver.connection.open(quic::Direction::Bidirectional);
    if (!id) return S::stay();
    take_control_stream(driver, *id);
    if (!state_.writer.write(driver.connection, *id, RawFrame{kHelloType, std::move(*hello_)})) {
      return std::unexpected(ConnectionError::control_stream_unwriteable(kClientFieldSync1));
    }
    // An optional that was moved from still holds a value, so without the reset the check at the
    // top would take the Hello as unsent.
    hello_.reset();
    // Does not wait for the writer to go idle. Bytes still queued stay in the shared state, and
    // the second stage flushes them.
    return S::done(std::move(core_));
  }

  ClientFieldSync core_;
  EntryState& state_;
  std::optional<std::vector<std::uint8_t>> hello_;
};

// ---- Server, first stage ----

class ServerFieldSync1 final : public connection::Stage<ServerFieldSync> {
 public:
  using S = StageStep<ServerFieldSync>;
  ServerFieldSync1(ServerFieldSync core, EntryState& state) : core_(std::move(core)), state_(state) {}
  std::string_view stage_name() const override { return kServerFieldSync1; }

  runtime::Task<StageResult<ServerFieldSync>> handle_norvel(const quic::Event& event,
                                                            ConnectionDriver& driver) override {
    // Connected needs no work on this side: the core fetches the peer certificate through the
    // callback given to it by run_server_handshake.
    if (is<quic::Event::HandshakeDataReady>(event) || is<quic::Event::Connected>(event) ||
        is<quic::Event::DatagramsUnblocked>(event) || is<quic::Event::StreamAvailable>(event)) {
      co_return S::stay();
    }
    if (const auto* o = std::get_if<quic::Event::StreamOpened>(&event.kind)) {
      // Only the first bidirectional stream is taken as the control stream. A one-way stream or a
      // second stream in this stage is an error.
      if (o->direction != quic::Direction::Bidirectional || driver.control_stream) {
        co_return std::unexpected(ConnectionError::unexpected_event(event, kServerFieldSync1));
      }
      auto id = driver.connection.accept(quic::Direction::Bidirectional);
      // The event has just announced this stream, so an accept that finds none breaks a basic
      // assumption and not a rule the peer could be blamed for.
      if (!id) zelto::panic("Failed to accept a stream we were just notified about");
      take_control_stream(driver, *id);
      // Data may have arrived together with the stream, so it is read at once and not only on the
      // next readable event.
      co_return readable(driver);
    }
    if (const auto* r = std::get_if<quic::Event::StreamReadable>(&event.kind); r && on_control(driver, r->id)) {
      co_return readable(driver);
    }
    if (const auto* w = std::get_if<quic::Event::StreamWritable>(&event.kind)) {
      if (!on_control(driver, w->id)) co_return S::stay();
      co_return flush_control<ServerFieldSync>(driver, state_, kServerFieldSync1);
    }
    co_return std::unexpected(ConnectionError::unexpected_event(event, kServerFieldSync1));
  }

 private:
  StageResult<ServerFieldSync> readable(ConnectionDriver& driver) {
    auto left = pump(driver, state_, core_, reported_);
    if (!left) return std::unexpected(std::move(left.error()));
    // The core has left its step and moves to the second stage, whose startup reads on from the
    // same reader. Answers still queued are flushed there too.
    if (*left) return S::done(std::move(core_));
    return S::stay(state_.reader.take_progress());
  }

  ServerFieldSync core_;
  EntryState& state_;
  TlvCounts reported_;
};

// Borrows the stage for the whole run. Callers keep it as a local and await the result, so it
// lives in their coroutine frame until run_stage returns.
template <class Output, class Poll>
runtime::Task<std::expected<Output, ConnectionError>> run(connection::Stage<Output, Poll>& stage,
                                                          ConnectionDriver& driver) {
  co_return co_await connection::run_stage(stage, driver);
}

}  // namespace

// Writes the type byte, the payload length and then the payload. A two-byte payload of type 0x08
// starts with 08 05, because a length of 2 is encoded as 05.
std::vector<std::uint8_t> encode_frame(const RawFrame& frame) {
  std::vector<std::uint8_t> out;
  // Room for the type byte and a length of up to nine bytes, so the vector does not have to grow.
  out.reserve(frame.payload.size() + 10);
  out.push_back(frame.ty);
  bev64::encode_append(frame.payload.size(), out);
  out.insert(out.end(), frame.payload.begin(), frame.payload.end());
  return out;
}

// Yields nullopt when there is no chain, when the user chain is empty or when its first
// certificate does not parse; otherwise the answer is what hash_salt gives. Only the first
// certificate of the chain is looked at.
std::optional<std::vector<std::uint8_t>> own_hash_salt(const auth::identity_source::IdentitySourceIfc& identity) {
  auto chain = identity.zsoq_certificate_chain().borrow();
  // The tests run left to right: the chain is looked into only once it is known to be present.
  if (!chain->has_value() || (*chain)->config.user_certificate_chain.empty()) return std::nullopt;
  auto own = auth::link::ZsoqCertificate::parse((*chain)->config.user_certificate_chain.front());
  if (!own) return std::nullopt;
  return own->hash_salt();
}

runtime::Task<PeerResult> run_link_handshake(ConnectionDriver& driver, const connection::LinkKind& kind) {
  LinkHandshake stage(kind.local_address);
  co_return co_await run(stage, driver);
}

// Runs the three stages in order and returns the first error, so a later stage never starts on a
// failed core.
runtime::Task<PeerResult> run_client_handshake(ConnectionDriver& driver, const connection::ClientKind& kind,
                                               EntryState& state) {
  ClientFieldSync1 first(ClientFieldSync(kind.expected_peer, state.own_salt), state);
  auto core = co_await run(first, driver);
  if (!core) co_return std::unexpected(std::move(core.error()));
  ClientFieldSync2 second(std::move(*core), state);
  // The result replaces the core that was moved into the second stage, so the variable is usable
  // again after this line.
  core = co_await run(second, driver);
  if (!core) co_return std::unexpected(std::move(core.error()));
  ClientFieldSync3 third(std::move(*core), state);
  co_return co_await run(third, driver);
}

runtime::Task<PeerResult> run_server_handshake(ConnectionDriver& driver, const connection::ServerKind& kind,
                                               EntryState& state) {
  ConnectionDriver* d = &driver;
  // The callback captures a pointer to the driver and not the stage, so it stays valid when the
  // core moves from the first stage to the second. The driver must outlive both.
  ServerFieldSync1 first(ServerFieldSync([d] { return peer_certificate(*d); }, kind.remote_overlay_address), state);
  auto core = co_await run(first, driver);
  if (!core) co_return std::unexpected(std::move(core.error()));
  ServerFieldSync2 second(std::move(*core), state);
  co_return co_await run(second, driver);
}

runtime::Task<std::expected<connection::EntryOutcome, ConnectionError>> run_entry(ConnectionDriver& driver,
                                                                                  const connection::ConnectionKind& kind) {
  if (const auto* link = std::get_if<connection::LinkKind>(&kind)) {
    auto peer = co_await run_link_handshake(driver, *link);
    if (!peer) co_return std::unexpected(std::move(peer.error()));
    // Only the peer key is filled in; the other three members start out empty or at their
    // defaults.
    co_return connection::EntryOutcome{*peer, {}, {}, {}};
  }
  // Lives in this coroutine's frame across all stages, which hold references to it. A new state
  // per stage would lose bytes already read but not yet handled. Links return above without one,
  // as their stage exchanges no frames.
  EntryState state;
  // Must be set before the client handshake starts, because the core takes the salt when it is
  // constructed.
  state.own_salt = own_hash_salt(*driver.endpoint->identity);
  std::optional<PeerResult> peer;
  if (const auto* client = std::get_if<connection::ClientKind>(&kind)) {
    peer = co_await run_client_handshake(driver, *client, state);
  } else {
    // Link and client were ruled out above, so the server alternative is the one left; std::get
    // would throw on a different one.
    peer = co_await run_server_handshake(driver, std::get<connection::ServerKind>(kind), state);
  }
  // One of the two branches has always set peer, so the first dereference is valid; the second
  // test asks whether the handshake succeeded.
  if (!*peer) co_return std::unexpected(std::move(peer->error()));
  co_return connection::EntryOutcome{**peer, {}, {}, {}};
}

}  // namespace zelto::link2::handshake
