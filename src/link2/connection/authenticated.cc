/*
 * Runs the last stage of a link by translating between the QUIC connection, the host's command
 * channel and a `StreamSet`, which does the stream work. QUIC events enter through
 * `handle_norvel`; commands, the expiry pass and the channel's closing enter through `next_poll`
 * and are carried out by `on_polled`. Outcomes of the set go through `result`, which publishes
 * counters and turns the set's failures into connection errors. The set reaches back to
 * compressors and host objects through the two bridge classes. Destroying the stage closes the
 * streams and settles commands still queued, so it completes the work on every way out.
 */
#include "link2/connection/authenticated.h"

#include <fmt/format.h>

#include "link2/compression/compression.h"
#include "link2/endpoint/acceptors.h"
#include "link2/endpoint/davu_ruv.h"
#include "link2/host/commands.h"
#include "link2/host/connection_handle.h"
#include "link2/host/send_handle.h"
#include "link2/host/stream.h"
#include "link2/host/stream_candidate.h"
#include "link2/streams/link_counters.h"
#include "logging/log.h"
#include "types/ids/zelto_metadata.h"

namespace zelto::link2::connection {

namespace {

using streams::Instant;

// The link's compressor behind the stream code's seam.
class CompressorBridge final : public streams::Compressor {
 public:
  explicit CompressorBridge(std::unique_ptr<compression::Compressor> inner) : inner_(std::move(inner)) {}
  RequestedScheme scheme() const override {
    auto s = inner_->scheme();
    return {s.scheme_id, s.arguments};
  }
  std::size_t max_compressed_len(std::size_t n) const override { return inner_->max_compressed_len(n); }
  void write_and_flush(std::span<const std::uint8_t> data, streams::Bytes& out) override {
    inner_->write_and_flush(data, out);
  }
  // Only the error's detail text crosses to the stream code; the kind of the `IoError` is dropped
  // here.
  std::expected<void, std::string> read(std::span<const std::uint8_t> payload, streams::Bytes& out) override {
    auto r = inner_->read(payload, out);
    if (!r) return std::unexpected(r.error().detail);
    return {};
  }

 private:
  std::unique_ptr<compression::Compressor> inner_;
};

// The returned factory captures nothing, so it does not depend on how long the driver lives. A
// failed `init` comes back as its reason text alone.
streams::CompressorFactory link_compressors() {
  return [](const RequestedScheme& s) -> std::expected<std::unique_ptr<streams::Compressor>, std::string> {
    auto c = compression::init(compression::CompressionScheme{s.scheme_id, s.arguments});
    if (!c) return std::unexpected(c.error().reason);
    return std::make_unique<CompressorBridge>(std::move(*c));
  };
}

// The host side of the stream code: the link's host objects, the endpoint's acceptors and the
// blocking pool.
class HostBridge final : public streams::StreamHost {
 public:
  // `link_peer_` is built from the member `peer_`, because the parameter has been moved from by
  // then. This relies on `peer_` being declared before `link_peer_`.
  HostBridge(ConnectionDriver& driver, base::PeerPubkey peer, CommandSender commands)
      : driver_(driver),
        peer_(std::move(peer)),
        commands_(std::move(commands)),
        link_peer_(std::make_shared<const host::LinkPeer>(
            host::LinkPeer{peer_, driver.peer_metadata, driver.link_addresses})) {}

  std::shared_ptr<host::ConcreteStreamCandidate> make_candidate(streams::CandidateSpec spec) override {
    // A reliable candidate gets a cell of its own with the fixed frame budget. Unreliable ones
    // take the driver's cell, the one `set_max_datagram_size` stores into, so a later change of
    // the datagram size reaches them too.
    host::SizeCell size = spec.reliability == streams::Reliability::Reliable
                              ? host::make_size_cell(host::kReliableFrameBudget)
                              : driver_.max_datagram_size;
    // Stays null when the spec has no arguments, which keeps "none given" distinct from "given but
    // empty".
    host::SharedBytes args;
    if (spec.arguments) args = std::make_shared<const std::vector<std::uint8_t>>(std::move(*spec.arguments));
    auto candidate = std::make_shared<host::ConcreteStreamCandidate>(spec.id, spec.step, commands_, peer_, spec.topic,
                                                                     spec.reliability, std::move(size), std::move(args));
    candidate->set_link_peer(link_peer_);
    return candidate;
  }
  std::string candidate_debug(const std::shared_ptr<host::ConcreteStreamCandidate>& c) override {
    return c ? c->debug() : "None";
  }
  std::uint64_t stream_id(const std::shared_ptr<host::ConcreteStream>& stream) override {
    return stream ? stream->id() : 0;
  }
  void close_stream(const std::shared_ptr<host::ConcreteStream>& stream, streams::StreamStatus status) override {
    if (stream) stream->close(status);
  }
  void set_send_status(const std::weak_ptr<host::ConcreteSendHandle>& handle, streams::SendStatus status) override {
    // A handle the host has already dropped is skipped. The cast converts by number, so the two
    // `SendStatus` enums must keep their values in step.
    if (auto h = handle.lock()) h->set_status(static_cast<host::SendStatus>(status));
  }
  // True only for `Started`; every other outcome of `start` reads as false.
  bool start_cancelling(const std::shared_ptr<host::CancelableConnectionHandle>& handle, std::uint64_t id,
                        bool reliable) override {
    return handle->start(commands_, id, reliable ? streams::Reliability::Reliable : streams::Reliability::Unreliable) ==
           host::StartOutcome::Started;
  }
  std::optional<streams::AcceptorInfo> acceptor(const streams::Topic& topic) override {
    // A missing endpoint, a missing acceptor table, an unknown topic and an entry without a
    // callback all give the same answer: no acceptor.
    if (!driver_.endpoint || !driver_.endpoint->acceptors) return std::nullopt;
    auto state = driver_.endpoint->acceptors->find(topic);
    if (!state || !state->callback) return std::nullopt;
    streams::AcceptorInfo info;
    info.reliability = state->reliability;
    // Passes on ids without arguments, as acceptance is decided by id.
    for (const auto& s : state->accepted_compressions) info.accepted_scheme_ids.push_back(s.scheme_id);
    info.debug = fmt::format("acceptor of {}", topic.view());
    // Captures the callback itself because `state` is local to this call, while the offer may be
    // made after it returns.
    info.offer = [callback = state->callback](std::shared_ptr<host::ConcreteStreamCandidate> c) {
      (*callback)(std::move(c));
    };
    return info;
  }
  void run_blocking(std::string name, std::move_only_function<void()> work) override {
    // Capturing the move-only function directly would make the lambda move-only too. Behind a
    // shared pointer the lambda can be copied while the work exists once.
    auto shared = std::make_shared<std::move_only_function<void()>>(std::move(work));
    (void)driver_.endpoint->executor.spawn_blocking(name, [shared] { (*shared)(); });
  }
  void set_max_datagram_size(std::size_t size) override { driver_.max_datagram_size->store(size); }

 private:
  ConnectionDriver& driver_;
  base::PeerPubkey peer_;
  CommandSender commands_;
  // What the streams' users read of the verified peer: the block as the entry stages left it.
  std::shared_ptr<const host::LinkPeer> link_peer_;
};

streams::StreamSet::Options options_for(ConnectionDriver& driver, const base::PeerPubkey& peer) {
  streams::StreamSet::Options o;
  o.peer = peer;
  // Stream 0 is the first bidirectional stream a QUIC client opens, and it stands in when the
  // driver names no control stream.
  o.control_stream = driver.control_stream.value_or(quic::StreamId{0});
  o.compressors = link_compressors();
  const base::PeerPubkey local = driver.endpoint ? driver.endpoint->local_peer : base::PeerPubkey();
  const quic::Side side = driver.connection.side();
  // Captures copies, since the locals are gone by the time the set asks for a topic's counters.
  o.stream_counters = [local, peer, side](const streams::Topic& topic) {
    return streams::registry_stream_counters(local, peer, topic, side);
  };
  types::ZeltoMetadata metadata(driver.peer_metadata);
  // Metadata without the field leaves `remote_always_accepted` empty. A field that parses gives
  // its whole list.
  if (auto field = metadata.get<compression::AlwaysAcceptedCompressionSchemeList>()) {
    compression::CompressionSchemeList list;
    if (*field) {
      list = (*field)->list;
    } else {
      // A list that parses only in part still counts: the decoded schemes are used and the rest is
      // just logged, so a bad entry does not cost the link its compression.
      list = field->error().decoded;
      ZLOG_WARN(kConnectionTarget, "Failed to parse part of the remote metadata's always-accepted compression schemes",
                logging::field("parsed", list.debug()), logging::field("unparsed", field->error().reason));
    }
    for (const auto& s : list.to_vector()) o.remote_always_accepted.push_back({s.scheme_id, s.arguments});
  }
  return o;
}

}  // namespace

Authenticated::Authenticated(ConnectionDriver& driver, base::PeerPubkey peer, CommandReceiver commands)
    : driver_(driver), peer_(std::move(peer)), commands_(std::move(commands)) {
  // Paired with `count_connection_closed` in the destructor.
  streams::count_connection_opened();
  connection_ = std::make_unique<streams::QuicStreamConnection>(driver.connection);
  // The stage keeps no sender of its own besides the candidates': the channel closes when the
  // endpoint and every host object have let go.
  host_ = std::make_unique<HostBridge>(driver, peer_,
                                       driver.command_sender ? *driver.command_sender
                                                             : runtime::mpsc::unbounded_channel<ConnectionCommand>().first);
  // Comes last because the set takes references to `*connection_` and `*host_`. The members are
  // declared in the same order, so the set is also destroyed before the two objects it refers to.
  // `peer_` is used here since the parameter was moved from.
  set_ = std::make_unique<streams::StreamSet>(options_for(driver, peer_), *connection_, *host_, detail::quic_now());
}

Authenticated::~Authenticated() {
  streams::count_connection_closed();
  // Covers endings other than a closed command channel, for instance a QUIC error: streams still
  // open then report that the remote closed them. `on_polled` has already closed them as local
  // when the channel closed.
  set_->close_all(streams::StreamStatus::ClosedByRemote);
  // Whatever the host posted that the stage never ran is settled here, however the stage ended.
  settle_queued_commands(commands_);
  // Comes last so that anything counted while closing is still published.
  publish_counters();
}

void settle_queued_commands(CommandReceiver& commands) {
  // Closing has to precede the draining. Otherwise a sender on another thread could keep the loop
  // busy, or post a command after the last `try_recv` that nobody would settle.
  commands.close();
  while (auto command = commands.try_recv()) host::settle_unexecuted(std::move(*command));
}

// The set keeps running totals while the `count_` functions take increments, so only the growth
// since the last call is passed on. With 3 published and a total of 5, this call adds 2 and an
// immediate second call adds nothing. That makes it harmless to call after every operation.
void Authenticated::publish_counters() {
  const auto& now = set_->counters();
  if (now.implicit_refused > published_.implicit_refused)
    streams::count_implicit_refused(now.implicit_refused - published_.implicit_refused);
  if (now.datagram_dropped_no_stream > published_.datagram_dropped_no_stream)
    streams::count_datagrams_dropped_no_stream(now.datagram_dropped_no_stream -
                                                             published_.datagram_dropped_no_stream);
  published_ = now;
}

// The set's success value is the flag given to `stay`, which asks for another poll when true.
// Counters are published before the outcome is looked at, so an operation that fails the link is
// counted too.
StageResult<LinkEnded> Authenticated::result(streams::StreamSet::Result r) {
  publish_counters();
  if (r) return StageStep<LinkEnded>::stay(*r);
  switch (r.error()) {
    case streams::StreamSet::Failure::ControlStreamUnwriteable:
      return std::unexpected(ConnectionError::control_stream_unwriteable(kAuthenticatedStage));
    case streams::StreamSet::Failure::InvalidDatagram:
      return std::unexpected(ConnectionError::invalid_datagram({}));
    case streams::StreamSet::Failure::ControlDecode:
      return std::unexpected(ConnectionError::decode(kAuthenticatedStage, "undecodable control stream message"));
  }
  // Each case above returns, so this is reached only for a failure value not listed there.
  return StageStep<LinkEnded>::stay(false);
}

// The events for data that came early may have gone to a previous stage, so the set is told to
// look at the control stream and at newly opened streams without waiting for an event.
runtime::Task<StageResult<LinkEnded>> Authenticated::startup(ConnectionDriver& /*driver*/) {
  const auto now = detail::quic_now();
  // Control data and streams that arrived during the entry stages.
  auto r = result(set_->on_readable(set_->options_control(), now));
  // A failed control stream ends the link before any waiting stream is taken up.
  if (!r) co_return r;
  co_return result(set_->on_stream_opened(now));
}

// Reads the clock once, so that everything done for one event carries the same time.
runtime::Task<StageResult<LinkEnded>> Authenticated::handle_norvel(const quic::Event& event, ConnectionDriver&) {
  const auto now = detail::quic_now();
  using E = quic::Event;
  co_return std::visit(
      [&](const auto& e) -> StageResult<LinkEnded> {
        using T = std::decay_t<decltype(e)>;
        // Handshake events have no place after the entry stages, and a lost connection leaves
        // nothing to carry on with; all three end the stage with an error that names it.
        if constexpr (std::is_same_v<T, E::HandshakeDataReady> || std::is_same_v<T, E::Connected> ||
                      std::is_same_v<T, E::ConnectionLost>) {
          return std::unexpected(ConnectionError::unexpected_event(event, kAuthenticatedStage));
        } else if constexpr (std::is_same_v<T, E::DatagramReceived>) {
          return result(set_->on_datagrams(now));
        } else if constexpr (std::is_same_v<T, E::DatagramsUnblocked>) {
          return StageStep<LinkEnded>::stay(false);
        } else if constexpr (std::is_same_v<T, E::StreamOpened>) {
          // This link uses bidirectional streams only, so a peer that opens a unidirectional one
          // ends the connection.
          if (e.direction == quic::Direction::Unidirectional)
            return std::unexpected(ConnectionError::unexpected_event(event, kAuthenticatedStage));
          return result(set_->on_stream_opened(now));
        } else if constexpr (std::is_same_v<T, E::StreamReadable>) {
          return result(set_->on_readable(e.id, now));
        } else if constexpr (std::is_same_v<T, E::StreamWritable>) {
          return result(set_->on_writable(e.id));
        } else if constexpr (std::is_same_v<T, E::StreamFinished>) {
          // `on_finished` reports no outcome, so `result(true)` is there to publish the counters
          // and ask for another poll.
          set_->on_finished(e.id, now);
          return result(true);
        } else if constexpr (std::is_same_v<T, E::StreamStopped>) {
          set_->on_stopped(e.id, now);
          return result(true);
        } else if constexpr (std::is_same_v<T, E::StreamAvailable>) {
          // Room for more unidirectional streams is no error, unlike the peer opening one, but
          // nothing here can use it.
          if (e.direction == quic::Direction::Unidirectional) return StageStep<LinkEnded>::stay(false);
          return result(set_->on_streams_available(now));
        } else {
          return StageStep<LinkEnded>::stay(false);
        }
      },
      event.kind);
}

// Hands out one piece of work per call, commands first: the expiry pass comes up once the queue is
// empty.
std::optional<AuthenticatedPoll> Authenticated::next_poll(const runtime::Notify& wake) {
  // Registers before the first `try_recv`, so a command posted just after an empty check still
  // signals the loop. It happens once, so later calls must pass the same `wake`.
  if (!watching_) {
    commands_.notify_on(wake);
    watching_ = true;
  }
  // The closing is reported a single time. Without the flag each later call would return
  // `ChannelClosed` again and never get to the timer.
  if (!channel_closed_) {
    auto m = commands_.try_recv();
    if (m) return AuthenticatedPoll{AuthenticatedPoll::Command{std::move(*m)}};
    if (m.error() == runtime::Errc::closed) {
      channel_closed_ = true;
      return AuthenticatedPoll{AuthenticatedPoll::ChannelClosed{}};
    }
  }
  // A deadline equal to the current time counts as due. Otherwise the earlier time wins: a QUIC
  // timer at 50 ms with a pass due at 20 ms becomes 20 ms, while one at 10 ms is left alone and
  // the pass is checked again on a later poll.
  const auto due = set_->next_timer();
  if (detail::quic_now() >= due) return AuthenticatedPoll{AuthenticatedPoll::TimerFired{}};
  // The loop waits for the QUIC timer; bringing it forward to the expiry pass wakes the loop in
  // time (an early QUIC timeout does nothing).
  if (!driver_.timer || *driver_.timer > due) driver_.timer = due;
  return std::nullopt;
}

LinkSnapshot Authenticated::snapshot() const {
  LinkSnapshot s;
  s.peer = peer_;
  auto [local, remote] = driver_.address(peer_);
  s.local_address = boost::asio::ip::udp::endpoint(local, endpoint::kOverlayQuicPort);
  s.remote_address = boost::asio::ip::udp::endpoint(remote, endpoint::kOverlayQuicPort);
  auto b = remote.to_bytes();
  // The layer is read off the remote address's first two bytes. The second test matches fe80::/10,
  // the IPv6 link-local range, whose prefix ends two bits into the second byte: 0xbf & 0xc0 is
  // 0x80 and gives "l2", while 0xc0 & 0xc0 is 0xc0 and gives "unknown".
  s.layer = (b[0] == 0xB4 && b[1] == 0xC9) ? "l3" : (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) ? "l2" : "unknown";
  s.is_client = driver_.connection.side() == quic::Side::Client;
  return s;
}

// Takes the command by value so that the visitor can move its contents into the set.
StageResult<LinkEnded> Authenticated::on_command(ConnectionCommand command) {
  const auto now = detail::quic_now();
  return std::visit(
      [&](auto& c) -> StageResult<LinkEnded> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ConnectionCommand::Connect>) {
          return result(set_->connect(std::move(c), now));
        } else if constexpr (std::is_same_v<T, ConnectionCommand::Open>) {
          return result(set_->open(std::move(c), now));
        } else if constexpr (std::is_same_v<T, ConnectionCommand::Close>) {
          set_->close(c.id, c.reliable);
          return result(true);
        } else if constexpr (std::is_same_v<T, ConnectionCommand::Cancel>) {
          set_->cancel(c.id, c.reliable);
          return result(true);
        } else if constexpr (std::is_same_v<T, ConnectionCommand::Send>) {
          // Nothing is returned for a send; its fate reaches the host through the send handle.
          set_->send(std::move(c));
          return result(true);
        } else {
          (void)std::move(c.reply).send(snapshot());
          // Answering with a snapshot does not touch the set, so there are no new counts to
          // publish and `result` is bypassed.
          return StageStep<LinkEnded>::stay(true);
        }
      },
      command.kind);
}

runtime::Task<StageResult<LinkEnded>> Authenticated::on_polled(AuthenticatedPoll poll, ConnectionDriver&) {
  if (auto* c = std::get_if<AuthenticatedPoll::Command>(&poll.kind)) co_return on_command(std::move(c->command));
  if (std::holds_alternative<AuthenticatedPoll::ChannelClosed>(poll.kind)) {
    // The channel closes once the endpoint and the host objects have let go, so the streams end as
    // closed by this side, and the link ends normally.
    set_->close_all(streams::StreamStatus::ClosedByLocal);
    co_return StageStep<LinkEnded>::done(LinkEnded{});
  }
  // The pass returns its own struct instead of a `Result`, so the counters are published here
  // directly. `end_link` takes precedence over `repoll`.
  auto pass = set_->on_timer(detail::quic_now());
  publish_counters();
  if (pass.end_link) co_return StageStep<LinkEnded>::done(LinkEnded{});
  co_return StageStep<LinkEnded>::stay(pass.repoll);
}

runtime::Task<std::expected<void, ConnectionError>> run_authenticated(ConnectionDriver& driver, base::PeerPubkey peer,
                                                                      CommandReceiver commands) {
  // The stage is a local of this coroutine, so its destructor has closed the streams and settled
  // the queue before the caller receives the outcome, whether that is success or an error.
  Authenticated stage(driver, std::move(peer), std::move(commands));
  auto r = co_await run_stage(stage, driver);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::expected<void, ConnectionError>();
}

}  // namespace zelto::link2::connection
