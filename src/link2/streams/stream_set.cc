/*
 * Runs the logical streams of one connection, each bound to a locked topic. Reliable streams get a
 * bidirectional QUIC stream of their own; unreliable ones are negotiated by frames on the shared
 * control stream and carry messages in datagrams prefixed with the stream id. A stream starts as
 * an entry in `pending_`, is offered to host code as a candidate, and moves to `reliable_` or
 * `unreliable_` when the matching open command comes back. The topic lock travels with it and is
 * released on teardown. Commands, QUIC events and the timer all work on these same containers, and
 * `OutQueue` keeps frames in order while QUIC is blocked.
 */
#include "link2/streams/stream_set.h"

#include <algorithm>

#include <fmt/format.h>

#include "bev64/bev64.h"
#include "logging/log.h"

namespace zelto::link2::streams {

namespace {
constexpr std::string_view kTarget = "zelto::link2::streams";
using connection::OpenStep;
using frame::TlvType;
using connection::RequestedScheme;
using logging::field;

// Upper bound for one read call only. `read_into` keeps reading in chunks of this size until QUIC
// has no more, so it does not limit how much one event can buffer.
constexpr std::size_t kReadChunk = 64 * 1024;

void encode_scheme(const RequestedScheme& s, Bytes& out) {
  (void)frame::encode_compression_scheme(compression::CompressionScheme{s.scheme_id, s.arguments}, out);
}

// Gives nullopt for a malformed payload and leaves the consequence to the caller: both handshake
// drivers treat it as fatal for the stream.
std::optional<RequestedScheme> decode_scheme(const frame::SharedBytes& payload) {
  auto scheme = frame::parse_compression_scheme(payload.span());
  if (!scheme) return std::nullopt;
  return RequestedScheme{std::move(scheme->scheme_id), std::move(scheme->arguments)};
}

// Copies the payload into a buffer of its own, so the arguments given to a candidate do not depend
// on the receive buffer. Absent arguments stay absent and are kept distinct from empty ones.
std::optional<Bytes> to_bytes(const std::optional<frame::SharedBytes>& b) {
  if (!b) return std::nullopt;
  return b->to_vector();
}

// For log fields only: two lowercase digits per byte, so the bytes 0x0a 0xff become "0aff".
std::string hex(std::span<const std::uint8_t> b) {
  std::string s;
  for (auto x : b) s += fmt::format("{:02x}", x);
  return s;
}
}  // namespace

// ---------------------------------------------------------------- OutQueue

OutQueue::Result OutQueue::write(StreamConnection& c, quic::StreamId id, Bytes& scratch,
                                 std::weak_ptr<host::ConcreteSendHandle> handle, StreamHost& host,
                                 std::size_t* written) {
  // Once closed, the queue stays closed. The handle is still told, so a send that arrives after
  // the close does not wait for a status.
  if (closed_) {
    host.set_send_status(handle, SendStatus::Failed);
    return Result::Closed;
  }
  // Anything already waiting must go out first. Writing directly here would put this frame ahead
  // of, or in the middle of, an earlier one and corrupt the peer's framing.
  if (!entries_.empty()) {
    entries_.push_back(Entry{std::move(scratch), 0, std::move(handle)});
    // The buffer now belongs to the entry. Assigning a fresh one leaves the caller's scratch in a
    // known empty state for its next use.
    scratch = Bytes();
    return Result::Queued;
  }
  auto n = c.write(id, scratch);
  if (!n) {
    // Blocked is not a failure: nothing was accepted, so the whole frame is queued from offset 0
    // and `flush` sends it when the stream becomes writable.
    if (n.error() == quic::WriteError::Blocked) {
      entries_.push_back(Entry{std::move(scratch), 0, std::move(handle)});
      scratch = Bytes();
      return Result::Queued;
    }
    // Stopped is kept apart from Closed in the result, but the handle sees Failed for both. The
    // queue itself is not closed here; callers that own the stream tear it down on these results.
    host.set_send_status(handle, SendStatus::Failed);
    return n.error() == quic::WriteError::Stopped ? Result::Stopped : Result::Closed;
  }
  // A partial write leaves a tail that must follow before any other frame. With 1000 bytes offered
  // and 600 accepted, the entry is queued at offset 600 and the handle gets no status yet.
  if (*n < scratch.size()) {
    entries_.push_back(Entry{std::move(scratch), *n, std::move(handle)});
    scratch = Bytes();
    return Result::Queued;
  }
  // Reached only when the whole frame was taken, so `written` is left untouched for results other
  // than Written.
  if (written) *written = *n;
  host.set_send_status(handle, SendStatus::Sent);
  return Result::Written;
}

// Sends queued frames from the front until the queue is empty or QUIC takes no more. `counter`, if
// given, grows by the bytes accepted in this call, including those of a frame that is still
// incomplete. An empty open queue yields Written.
OutQueue::Result OutQueue::flush(StreamConnection& c, quic::StreamId id, StreamHost& host, std::uint64_t* counter) {
  if (closed_) return Result::Closed;
  while (!entries_.empty()) {
    Entry& e = entries_.front();
    auto n = c.write(id, std::span<const std::uint8_t>(e.bytes).subspan(e.offset));
    if (!n) {
      if (n.error() == quic::WriteError::Blocked) return Result::Queued;
      // The stream cannot carry the rest either, so closing the queue fails the front entry
      // together with those behind it.
      close(host);
      return n.error() == quic::WriteError::Stopped ? Result::Stopped : Result::Closed;
    }
    if (counter) *counter += *n;
    e.offset += *n;
    // Short write: with 1000 bytes, offset 600 and 300 accepted, the offset becomes 900 and the
    // entry stays at the front. The next flush resumes at byte 900.
    if (e.offset < e.bytes.size()) return Result::Queued;
    // The entry leaves the queue before the host is notified, so the queue already reflects the
    // finished frame when host code runs. A frame is reported Sent only after its last byte was
    // accepted.
    auto handle = std::move(e.handle);
    entries_.pop_front();
    host.set_send_status(handle, SendStatus::Sent);
  }
  return Result::Written;
}

// Fails what is still queued and turns later writes away. The entries are moved out before the
// host is called, so a second close finds nothing and reports no handle twice.
void OutQueue::close(StreamHost& host) {
  closed_ = true;
  auto entries = std::move(entries_);
  entries_.clear();
  for (auto& e : entries) host.set_send_status(e.handle, SendStatus::Failed);
}

// ---------------------------------------------------------------- StreamSet

StreamSet::StreamSet(Options options, StreamConnection& connection, StreamHost& host, Instant now)
    : options_(std::move(options)),
      c_(connection),
      host_(host),
      control_{options_.control_stream, {}, {}},
      next_unreliable_id_(connection.side() == quic::Side::Client ? 2 : 3),
      timer_(now + kIdlePass) {}

// Callers still waiting on a continuation get their rejection, and open streams their close, even
// when the set is simply destroyed.
StreamSet::~StreamSet() { close_all(StreamStatus::ClosedByRemote); }

// Works because each alternative of the variant has an `expiry` member; a new kind of pending
// entry needs one too.
Instant StreamSet::expiry_of(const Pending& p) {
  return std::visit([](const auto& e) { return e.expiry; }, p);
}

// Entry point for new pending work. It cancels the idle countdown, and the first entry sets the
// timer to its own expiry; `on_timer` computes the minimum over all entries afterwards. The
// handshake drivers push an entry back directly instead, since its expiry has not changed.
void StreamSet::add_pending(Pending p) {
  inactive_since_.reset();
  if (pending_.empty()) timer_ = expiry_of(p);
  pending_.push_back(std::move(p));
}

// Removes by swapping the last entry into the gap, so the order of `pending_` is not stable. With
// [A, B, C], taking index 0 leaves [C, B]. The index must be valid, and references into `pending_`
// must not be used after the call. A loop that takes entries has to look at the same index again.
std::optional<StreamSet::Pending> StreamSet::take_pending(std::size_t index) {
  Pending p = std::move(pending_[index]);
  // The check avoids moving the last entry onto itself.
  if (index + 1 != pending_.size()) pending_[index] = std::move(pending_.back());
  pending_.pop_back();
  return p;
}

// Returns an index, not a pointer, because callers usually go on to `take_pending`. The index is
// good only until `pending_` changes.
template <class Pred>
std::optional<std::size_t> StreamSet::find_pending(Pred pred) const {
  for (std::size_t i = 0; i < pending_.size(); ++i)
    if (pred(pending_[i])) return i;
  return std::nullopt;
}

// Hands the candidate to the caller's continuation through the host's blocking runner rather than
// calling it here. The task name is built first, while `then` and `candidate` still hold their
// values; both are then moved into the task, which owns them from there on.
void StreamSet::run_continuation(std::string prefix, std::shared_ptr<host::ConcreteStreamCandidate> candidate,
                                 Continuation then) {
  std::string name = prefix + host_.candidate_debug(candidate) + " using " + then.debug_name();
  host_.run_blocking(std::move(name), [then = std::move(then), candidate = std::move(candidate)]() mutable {
    then(Accepted{std::move(candidate)});
  });
}

// Only open streams have metrics. A stream that is still pending, including an optimistic one that
// can already send, yields nullopt.
std::optional<StreamMetrics> StreamSet::metrics(std::uint64_t id, bool reliable) const {
  if (reliable) {
    auto it = reliable_.find(id);
    if (it == reliable_.end()) return std::nullopt;
    return it->second.metrics;
  }
  auto it = unreliable_.find(id);
  if (it == unreliable_.end()) return std::nullopt;
  return it->second.metrics;
}

// ---------------------------------------------------------------- commands

StreamSet::Result StreamSet::connect(connection::ConnectionCommand::Connect cmd, Instant now) {
  auto lock = topics_.lock_topic(cmd.topic, TopicSide::Client);
  if (!lock) {
    ZLOG_DEBUG(kTarget, "Rejecting stream connection request, topic is already locked", field("topic", cmd.topic.str()));
    cmd.then.reject(ConnectionError::ConnectionRejected);
    return false;
  }
  // A timeout of 0 means the caller set none and gets the default `kPendingLimit`. The deadline is
  // absolute, so a request that must wait for a free QUIC stream does not get a new allowance when
  // it is retried.
  const Instant deadline =
      now + (cmd.timeout_ms == 0 ? std::chrono::duration_cast<Instant::duration>(kPendingLimit)
                                 : std::chrono::duration_cast<Instant::duration>(std::chrono::milliseconds(cmd.timeout_ms)));
  auto requested = std::move(cmd.requested_compressions);
  if (cmd.optimistic) {
    // An optimistic opener compresses before the peer answers, so only what it always accepts.
    std::erase_if(requested, [&](const RequestedScheme& s) {
      // Schemes are matched by id alone; arguments are not compared. If the caller asks for A and
      // B and the remote always accepts only B, the request goes on with B. With no match it goes
      // on uncompressed.
      return std::none_of(options_.remote_always_accepted.begin(), options_.remote_always_accepted.end(),
                          [&](const RequestedScheme& a) { return a.scheme_id == s.scheme_id; });
    });
  }
  if (cmd.reliability == Reliability::Reliable) {
    return connect_reliable(std::move(*lock), cmd.optimistic, deadline, std::move(requested), std::move(cmd.then),
                            std::move(cmd.cancelling_handle), std::move(cmd.arguments), now);
  }
  // Not an error: the stream is still opened, just without the compression that was asked for.
  if (!requested.empty()) ZLOG_WARN(kTarget, "Ignoring compression requests for unreliable stream");
  auto r = connect_unreliable(std::move(*lock), cmd.optimistic, deadline, std::move(cmd.then),
                              std::move(cmd.cancelling_handle), std::move(cmd.arguments));
  if (!r) return std::unexpected(r.error());
  return true;
}

StreamSet::Result StreamSet::open(connection::ConnectionCommand::Open cmd, Instant now) {
  if (connection::is_reliable(cmd.step)) return open_reliable(std::move(cmd), now);
  return open_unreliable(std::move(cmd), now);
}

void StreamSet::close(std::uint64_t id, bool reliable) {
  if (reliable)
    close_reliable(id, StreamStatus::ClosedByLocal);
  else
    close_unreliable(id, StreamStatus::ClosedByLocal);
}

// Withdraws a connection attempt that has not reached the caller yet. A reliable stream in
// ReadyToOpen, or an unreliable one whose continuation has been used, no longer matches, so a late
// cancel does nothing.
void StreamSet::cancel(std::uint64_t id, bool reliable) {
  auto index = find_pending([&](const Pending& p) {
    if (reliable) {
      auto* r = std::get_if<ReliablePending>(&p);
      return r && r->machine.id.value == id && !std::holds_alternative<ReadyToOpen>(r->stage);
    }
    auto* u = std::get_if<UnreliablePending>(&p);
    return u && u->id == id && u->then.pending();
  });
  if (!index) return;
  Pending p = *take_pending(*index);
  ZLOG_DEBUG(kTarget,
             "Cancelling pending stream. If this was unexpected, you may need to either keep a `ConnectionHandle` alive "
             "until the stream is open, or call `detach()` on it to prevent it from cancelling the connection process "
             "when dropped.",
             field("pending", fmt::format("id {} reliable {}", id, reliable)));
  if (auto* u = std::get_if<UnreliablePending>(&p)) {
    u->topic.unlock(topics_);
    u->then.reject(ConnectionError::ConnectionCancelled);
    // The peer may have the open request already, so it is told to drop its side. The result is
    // not checked, as the local state is gone either way.
    scratch_.clear();
    (void)frame::encode_close_unreliable_stream(id, scratch_);
    (void)write_control(scratch_);
    return;
  }
  auto& r = std::get<ReliablePending>(p);
  if (auto* ar = std::get_if<AwaitingResponse>(&r.stage)) {
    // An optimistic stream may already have been opened by the caller while the answer is
    // outstanding. That stream has to be closed as well, with its handler released first, the
    // order used by the other teardown paths.
    std::optional<EarlyOpen> early = std::move(ar->early);
    if (early) early->on_datagram.reset();
    ar->topic.unlock(topics_);
    if (ar->then) ar->then->reject(ConnectionError::ConnectionCancelled);
    if (early) host_.close_stream(early->stream, StreamStatus::ClosedByLocal);
  }
  // Fails frames queued behind the opening request before the QUIC stream is ended.
  r.machine.write_buf.close(host_);
  end_quic_stream(r.machine);
}

// Frames one message and sends or queues it. Failures are reported through the send handle, so
// there is no return value.
void StreamSet::send(connection::ConnectionCommand::Send cmd) {
  if (!cmd.reliable) {
    auto it = unreliable_.find(cmd.stream_id);
    if (it == unreliable_.end()) {
      host_.set_send_status(cmd.handle, SendStatus::Failed);
      return;
    }
    send_unreliable(it->second, std::move(cmd.payload), cmd.handle);
    return;
  }
  // The stream's machine, compressor and counters: an open stream, or an optimistic one whose
  // answer has not arrived (its frames queue behind the opening request).
  StreamMachine* machine = nullptr;
  Compressor* compressor = nullptr;
  StreamMetrics* metrics = nullptr;
  if (auto it = reliable_.find(cmd.stream_id); it != reliable_.end()) {
    machine = &it->second.machine;
    compressor = it->second.compressor.get();
    metrics = &it->second.metrics;
  } else {
    for (auto& p : pending_) {
      auto* r = std::get_if<ReliablePending>(&p);
      if (!r || r->machine.id.value != cmd.stream_id) continue;
      // Before the peer's answer, sending is allowed only on an optimistic stream that the caller
      // has opened. Such frames follow the opening request in the same queue, so the peer reads
      // the request first. There is no metrics object at this stage, which is why `metrics` may
      // stay null.
      if (auto* ar = std::get_if<AwaitingResponse>(&r->stage); ar && ar->optimistic && ar->early) {
        machine = &r->machine;
        compressor = ar->own_compressor.get();
      }
      break;
    }
  }
  if (!machine) {
    ZLOG_DEBUG(kTarget, "Tried to send on a non-existent reliable stream", field("stream_id", cmd.stream_id));
    host_.set_send_status(cmd.handle, SendStatus::Failed);
    return;
  }
  // `scratch_` is shared by the sending paths and may hold leftovers, since `OutQueue::write`
  // empties it only when it queues.
  scratch_.clear();
  std::expected<void, frame::DecodeError> encoded;
  if (compressor) {
    // Compressed straight into the frame, its length written for the compressor's bound and
    // rewritten in place.
    encoded = frame::encode_frame(scratch_, TlvType::Datagram, compressor->max_compressed_len(cmd.payload.size()),
                                  [&](Bytes& out) { compressor->write_and_flush(cmd.payload, out); });
  } else {
    encoded = frame::encode_datagram(cmd.payload, scratch_);
  }
  // Nothing has been written at this point, so the stream itself stays open and only this message
  // fails.
  if (!encoded) {
    ZLOG_DEBUG(kTarget, "Failed to encode message", field("error", encoded.error().message()));
    if (metrics) metrics->add_sent(1, cmd.payload.size(), 0);
    host_.set_send_status(cmd.handle, SendStatus::Failed);
    return;
  }
  std::size_t written = 0;
  auto r = machine->write_buf.write(c_, machine->id, scratch_, cmd.handle, host_, &written);
  // Must come before the close below: `close_reliable` destroys the stream that `metrics` points
  // into.
  if (metrics) metrics->add_sent(1, cmd.payload.size(), r == OutQueue::Result::Written ? written : 0);
  if (r == OutQueue::Result::Closed || r == OutQueue::Result::Stopped)
    close_reliable(cmd.stream_id, StreamStatus::ClosedByRemote);
}

// ---------------------------------------------------------------- QUIC events

StreamSet::Result StreamSet::on_stream_opened(Instant now) {
  // Accepts until QUIC has no more new streams, so one event may cover several.
  while (auto id = c_.accept_bidi()) {
    // The control stream can turn up here like any other stream opened by the peer. It has its own
    // frame decoder and must not be registered as a pending stream.
    if (*id == control_.id) {
      auto r = drive_control(now);
      if (!r) return r;
      continue;
    }
    // Nothing is known about the stream until its opening frames are read, so it starts without a
    // topic or a lock. It is driven at once because those frames may have arrived with it.
    add_pending(ReliablePending{StreamMachine{*id, {}, {}}, AwaitingTopic{}, std::nullopt, now + kPendingLimit});
    drive_reliable(*id, now);
  }
  return true;
}

StreamSet::Result StreamSet::on_readable(quic::StreamId id, Instant now) {
  if (id == control_.id) return drive_control(now);
  return drive_reliable(id, now);
}

StreamSet::Result StreamSet::on_writable(quic::StreamId id) {
  // Losing the control stream is a failure of the whole link, as unreliable streams are negotiated
  // there. Losing any other stream ends just that stream.
  if (id == control_.id) {
    auto r = control_.write_buf.flush(c_, id, host_);
    if (r == OutQueue::Result::Closed || r == OutQueue::Result::Stopped)
      return std::unexpected(Failure::ControlStreamUnwriteable);
    return true;
  }
  if (auto it = reliable_.find(id.value); it != reliable_.end()) {
    // Collects the bytes that this flush handed to QUIC. The message itself was counted when it
    // was sent, hence the zeros in `add_sent`.
    std::uint64_t raw = 0;
    auto r = it->second.machine.write_buf.flush(c_, id, host_, &raw);
    it->second.metrics.add_sent(0, 0, raw);
    if (r == OutQueue::Result::Closed || r == OutQueue::Result::Stopped)
      close_reliable(id.value, StreamStatus::ClosedByRemote);
    return true;
  }
  // Covers an opening request, or early optimistic frames, that could not be written in one go.
  // The outcome is ignored: on failure the queue has closed itself, and the entry stays until a
  // read, a close or its expiry removes it.
  for (auto& p : pending_) {
    if (auto* r = std::get_if<ReliablePending>(&p); r && r->machine.id == id) {
      (void)r->machine.write_buf.flush(c_, id, host_);
      break;
    }
  }
  return true;
}

// Drains the stream first, so that messages received before the end still reach the handler. If
// that drive already ended the stream, `close_reliable` finds nothing and returns.
void StreamSet::on_finished(quic::StreamId id, Instant now) {
  drive_reliable(id, now);
  close_reliable(id.value, StreamStatus::ClosedByRemote);
  (void)c_.reset(id, 0);
}

// Reads what is there before resetting. The stream is not closed outright here; it goes away when
// the drive sees its end or a later write fails.
void StreamSet::on_stopped(quic::StreamId id, Instant now) {
  drive_reliable(id, now);
  (void)c_.reset(id, 0);
}

// Retries the connects that were waiting for QUIC to allow another stream. They keep their topic
// lock and original expiry throughout.
bool StreamSet::on_streams_available(Instant now) {
  // The blocked entries are separated before any retry, because `connect_reliable` adds to
  // `pending_` itself. If streams run out again part way, the rest re-enter as BlockedReliable.
  std::vector<Pending> all = std::move(pending_);
  pending_.clear();
  std::vector<BlockedReliable> blocked;
  for (auto& p : all) {
    if (auto* b = std::get_if<BlockedReliable>(&p))
      blocked.push_back(std::move(*b));
    else
      pending_.push_back(std::move(p));
  }
  bool repoll = false;
  for (auto& b : blocked)
    repoll |= connect_reliable(std::move(b.topic), b.optimistic, b.expiry, std::move(b.requested), std::move(b.then),
                               std::move(b.cancelling_handle), std::move(b.arguments), now);
  return repoll;
}

// A datagram is the stream id followed by whole frames. The returned bool says whether a stream
// was closed along the way.
StreamSet::Result StreamSet::on_datagrams(Instant now) {
  bool closed_any = false;
  while (auto d = c_.recv_datagram()) {
    auto id = bev64::decode_slice(*d);
    // Without a readable id the datagram belongs to no stream, and this is treated as a failure of
    // the link.
    if (!id) return std::unexpected(Failure::InvalidDatagram);
    // Taken before `*d` is moved, and includes the id prefix, so received raw bytes are counted
    // like the sent ones in `send_unreliable`.
    const std::size_t datagram_len = d->size();
    frame::SharedBytes rest(std::move(*d));
    rest.advance(id->second);
    auto it = unreliable_.find(id->first);
    // Datagrams may overtake the control frames or the local open, as QUIC gives no order between
    // the two. They are kept for a while and handed over by `deliver_held`.
    if (it == unreliable_.end() || !it->second.on_datagram) {
      hold_datagram(id->first, rest.to_vector(), now);
      continue;
    }
    UnreliableStream& s = it->second;
    s.metrics.add_received(0, 0, datagram_len);
    // A fresh decoder for each datagram, so a frame cut off in one cannot absorb bytes from the
    // next.
    frame::UnreliableStreamCodec codec;
    for (;;) {
      auto m = codec.decode(rest);
      // An empty result means that the datagram is used up; an error is handled further down.
      if (m && !*m) break;
      if (m) {
        s.metrics.add_received(1, (*m)->size(), 0);
        (*s.on_datagram)((*m)->to_vector());
        continue;
      }
      if (m.error().is_skippable()) {
        ZLOG_WARN(kTarget, "Recoverable protocol mismatch while reading unreliable stream",
                  field("error", m.error().message()));
        continue;
      }
      ZLOG_ERROR(kTarget, "Unrecoverable protocol mismatch while reading unreliable stream",
                 field("error", m.error().message()));
      // This erases the stream that `s` refers to, so the loop must be left without touching `s`
      // again.
      close_unreliable(id->first, StreamStatus::ClosedByRemote);
      closed_any = true;
      break;
    }
  }
  return closed_any;
}

// ---------------------------------------------------------------- expiry

void StreamSet::check_for_leaked_streams() const {
  std::size_t expected = reliable_.size();
  for (const auto& p : pending_) expected += std::holds_alternative<ReliablePending>(p) ? 1 : 0;
  const std::size_t open = c_.open_peer_bidi_streams();
  // A few streams may be between QUIC and this set (accepted but not read yet); many more are
  // streams nobody here will ever end.
  if (open > expected + 10) {
    ZLOG_WARN(kTarget,
              "Detected more open streams than expected; possible stream leak. This shouldn't affect your "
              "application, but please report this to Zelto.",
              field("expected_open_streams", expected), field("open_streams", open));
  }
}

// Ends idle links, expires pending entries, re-arms the timer and drops stale datagrams. `repoll`
// is set when QUIC streams were ended, and `end_link` tells the caller to give up the connection.
StreamSet::Pass StreamSet::on_timer(Instant now) {
  Pass pass;
  // Idling takes two passes: one that finds the set empty records the time, and a later one, at
  // least `kIdlePass` after it, ends the link. New pending work or a newly opened stream in
  // between resets the mark.
  if (inactive_since_ && now - *inactive_since_ >= kIdlePass) {
    if (!pending_.empty() || !reliable_.empty() || !unreliable_.empty())
      ZLOG_ERROR(kTarget,
                 "Connection still marked as inactive despite activity exiting on it. This indicates a bug in "
                 "ConnectionDriver garbage-collection, please report this to Zelto.");
    pass.end_link = true;
    return pass;
  }
  check_for_leaked_streams();

  // Expired entries are set apart before any is handled, because `close_unreliable` searches and
  // edits `pending_` itself. An entry that expires exactly at `now` counts as expired.
  std::vector<Pending> all = std::move(pending_);
  pending_.clear();
  std::optional<Instant> earliest;
  std::vector<Pending> expired;
  for (auto& p : all) {
    const Instant e = expiry_of(p);
    if (e > now) {
      earliest = earliest ? std::min(*earliest, e) : e;
      pending_.push_back(std::move(p));
    } else {
      expired.push_back(std::move(p));
    }
  }
  for (auto& p : expired) {
    if (auto* b = std::get_if<BlockedReliable>(&p)) {
      b->topic.unlock(topics_);
      b->then.reject(ConnectionError::HandshakeTimedOut);
    } else if (auto* u = std::get_if<UnreliablePending>(&p)) {
      u->topic.unlock(topics_);
      if (u->then.pending())
        u->then.reject(ConnectionError::HandshakeTimedOut);
      else if (u->opener)
        close_unreliable(u->id, StreamStatus::ClosedByRemote);
    } else if (auto* m = std::get_if<OptimisticMarker>(&p)) {
      // The caller opened the stream optimistically and the peer did not answer in time, so the
      // already open stream is closed.
      close_unreliable(m->id, StreamStatus::ClosedByRemote);
    } else if (auto* r = std::get_if<ReliablePending>(&p)) {
      pass.repoll = true;
      r->machine.write_buf.close(host_);
      end_quic_stream(r->machine);
      if (auto* ar = std::get_if<AwaitingResponse>(&r->stage)) {
        // Silence until the deadline counts as a refusal, the same as a stream that the peer ends
        // without an answer.
        counters_.implicit_refused += 1;
        ar->topic.unlock(topics_);
        if (ar->then) ar->then->reject(ConnectionError::HandshakeTimedOut);
        if (ar->early) {
          ar->early->on_datagram.reset();
          host_.close_stream(ar->early->stream, StreamStatus::ClosedByRemote);
        }
      } else if (auto* ready = std::get_if<ReadyToOpen>(&r->stage)) {
        ready->topic.unlock(topics_);
      }
    }
  }
  expired.clear();

  if (pending_.empty() && reliable_.empty() && unreliable_.empty()) {
    ZLOG_DEBUG(kTarget, "Marking connection as inactive", field("connection", options_.peer.to_string()));
    inactive_since_ = now;
  } else {
    inactive_since_.reset();
  }
  // The next pass is due after `kIdlePass` at the latest, earlier if a pending entry runs out
  // first. With a pass interval of 30 s and an entry expiring in 5 s, the timer is set 5 s ahead.
  timer_ = now + kIdlePass;
  if (earliest) timer_ = std::min(timer_, *earliest);

  std::uint64_t dropped = 0;
  // Held datagrams all get the same lifetime and are appended on arrival, so the oldest is at the
  // front and the scan can stop at the first one still valid.
  while (!datagrams_.empty() && datagrams_.front().expiry <= now) {
    // The byte total must shrink with each removal, as `hold_datagram` checks its limit against
    // it.
    datagram_bytes_ -= datagrams_.front().payload.size();
    datagrams_.pop_front();
    ++dropped;
  }
  if (dropped > 0) {
    counters_.datagram_dropped_no_stream += dropped;
    ZLOG_WARN(kTarget, "Dropped datagrams that were received, but whose stream wasn't opened in time",
              field("dropped", dropped));
  }
  return pass;
}

// Local teardown only: no close frame, finish or stop is sent. Each container is moved out before
// the host is called, so host calls see a set that is already empty.
void StreamSet::close_all(StreamStatus reason) {
  auto reliable = std::move(reliable_);
  reliable_.clear();
  // `false` leaves the QUIC stream alone; the topic, the handler and the host's stream are still
  // released.
  for (auto& [id, s] : reliable) terminate(std::move(s), false, reason);
  auto unreliable = std::move(unreliable_);
  unreliable_.clear();
  for (auto& [id, s] : unreliable) {
    s.topic.unlock(topics_);
    s.on_datagram.reset();
    host_.close_stream(s.stream, reason);
  }
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& p : pending) {
    if (auto* r = std::get_if<ReliablePending>(&p)) {
      r->machine.write_buf.close(host_);
      if (auto* ar = std::get_if<AwaitingResponse>(&r->stage)) {
        ar->topic.unlock(topics_);
        // Only a caller that has not been served yet has a continuation here. For an optimistic
        // stream it ran at connect time, and the early open below is what has to be closed
        // instead.
        if (ar->then) ar->then->reject(ConnectionError::HandshakeFailed);
        if (ar->early) {
          ar->early->on_datagram.reset();
          host_.close_stream(ar->early->stream, reason);
        }
      } else if (auto* ready = std::get_if<ReadyToOpen>(&r->stage)) {
        ready->topic.unlock(topics_);
      }
    } else if (auto* u = std::get_if<UnreliablePending>(&p)) {
      u->topic.unlock(topics_);
      u->then.reject(ConnectionError::HandshakeFailed);
    } else if (auto* b = std::get_if<BlockedReliable>(&p)) {
      b->topic.unlock(topics_);
      b->then.reject(ConnectionError::HandshakeFailed);
    }
  }
  // The byte counter is reset together with the queue it describes; otherwise the room it accounts
  // for would stay taken.
  datagrams_.clear();
  datagram_bytes_ = 0;
}

// ---------------------------------------------------------------- reliable streams

void StreamSet::end_quic_stream(StreamMachine& m) {
  (void)c_.finish(m.id);
  (void)c_.stop(m.id, 0);
}

// Moves what QUIC has for the stream into the read buffer and returns the raw byte count. `ended`
// is set on FIN and on read errors other than Blocked, and is not cleared here, so callers start
// it at false.
std::uint64_t StreamSet::read_into(StreamMachine& m, bool& ended) {
  std::uint64_t raw = 0;
  for (;;) {
    auto chunk = c_.read(m.id, kReadChunk);
    if (!chunk) {
      if (chunk.error() != quic::ReadError::Blocked) ended = true;
      return raw;
    }
    raw += chunk->data.size();
    const bool fin = chunk->fin;
    // Pushed before FIN is looked at, since the last chunk can carry both data and the end of the
    // stream.
    m.read_buf.push(frame::SharedBytes(std::move(chunk->data)));
    if (fin) {
      ended = true;
      return raw;
    }
  }
}

// Without a `stream_counters` factory the metrics still count, but have no sink attached.
StreamMetrics StreamSet::new_metrics(const Topic& topic) const {
  StreamMetrics m;
  if (options_.stream_counters) m.sink = options_.stream_counters(topic);
  return m;
}

// Opens a QUIC stream and queues the request on it. For an optimistic request the caller gets its
// candidate at once; otherwise the continuation waits in the pending entry for the answer. Returns
// false only if no QUIC stream was available and the request was parked.
bool StreamSet::connect_reliable(TopicLock lock, bool optimistic, Instant expiry, std::vector<RequestedScheme> requested,
                                 Continuation then, std::shared_ptr<host::CancelableConnectionHandle> handle,
                                 std::optional<Bytes> arguments, Instant /*now*/) {
  auto id = c_.open_bidi();
  if (!id) {
    ZLOG_WARN(kTarget,
              "Could not open new reliable stream because the underlying QUIC connection ran out of streams, adding to "
              "pending streams in case it frees up",
              field("topic", lock.topic().str()), field("self", options_.peer.to_string()));
    add_pending(BlockedReliable{std::move(lock), expiry, optimistic, std::move(requested), std::move(then),
                                std::move(handle), std::move(arguments)});
    return false;
  }
  ZLOG_DEBUG(kTarget, "Opening new reliable stream", field("topic", lock.topic().str()), field("stream_id", id->value));
  StreamMachine machine{*id, {}, {}};
  // Shared exit for a stream that QUIC opened but that cannot be used. It needs `lock` and `then`
  // intact, so it may be called only before they are moved into the pending entry or the
  // continuation.
  auto fail = [&](ConnectionError reason) {
    lock.unlock(topics_);
    then.reject(reason);
    end_quic_stream(machine);
    return true;
  };
  // The handle can be tied to the stream only now that the id exists. A false result is answered
  // as a cancellation.
  if (handle && !host_.start_cancelling(handle, id->value, true)) return fail(ConnectionError::ConnectionCancelled);

  std::unique_ptr<Compressor> own;
  if (optimistic) {
    // An optimistic sender compresses before the peer has chosen, so there must be no choice left:
    // one scheme or none.
    if (requested.size() > 1) {
      ZLOG_ERROR(kTarget,
                 "Optimistic stream failed to select a single compression scheme, causing it to fail. This is "
                 "definitely a bug, please report this to Zelto.",
                 field("topic", lock.topic().str()), field("compression", hex(requested[0].scheme_id)),
                 field("excess_compressions", requested.size() - 1));
      return fail(ConnectionError::HandshakeFailed);
    }
    if (requested.size() == 1) {
      auto made = options_.compressors ? options_.compressors(requested[0])
                                       : std::expected<std::unique_ptr<Compressor>, std::string>(
                                             std::unexpected("no compressors"));
      if (!made) {
        ZLOG_ERROR(kTarget, "Failed to initialize compression set by ourself", field("error", made.error()));
        return fail(ConnectionError::HandshakeFailed);
      }
      // Kept with the pending entry, so that early sends are compressed by the same object the
      // open stream uses later.
      own = std::move(*made);
    }
  }

  // OpenStream goes last because the accepting side acts as soon as it sees that frame, using the
  // arguments and schemes gathered up to then. Anything of the kind sent after it would be read as
  // stream data.
  Bytes request;
  if (arguments) (void)frame::encode_arguments(*arguments, request);
  for (const auto& s : requested) encode_scheme(s, request);
  (void)frame::encode_open_stream(lock.topic(), request);
  // No send handle is attached to handshake frames. Queued is fine here: `on_writable` flushes
  // pending streams too.
  auto r = machine.write_buf.write(c_, machine.id, request, {}, host_);
  if (r == OutQueue::Result::Closed || r == OutQueue::Result::Stopped) {
    ZLOG_WARN(kTarget, "QUIC stream opened improperly.");
    return fail(ConnectionError::HandshakeFailed);
  }

  AwaitingResponse ar{std::nullopt, std::move(lock), std::nullopt, false, optimistic, std::move(own), std::nullopt};
  if (optimistic) {
    // The candidate carries no peer arguments, as nothing has been received yet.
    auto candidate =
        host_.make_candidate({ar.topic.topic(), Reliability::Reliable, id->value, std::nullopt, OpenStep::ReliableOptimistic});
    run_continuation("Optimistically connect ", std::move(candidate), std::move(then));
  } else {
    ar.then = std::move(then);
  }
  add_pending(ReliablePending{std::move(machine), std::move(ar), std::nullopt, expiry});
  return true;
}

// Makes the stream live. The id and the metrics are taken from `machine` and `lock` before both
// are moved into the map.
void StreamSet::insert_reliable(TopicLock lock, StreamMachine machine, std::unique_ptr<Compressor> compressor,
                                std::optional<ReceiveHandler> handler, std::shared_ptr<host::ConcreteStream> stream) {
  const std::uint64_t id = machine.id.value;
  ZLOG_DEBUG(kTarget, "Opening stream", field("stream", fmt::format("{} on {}", id, lock.topic().view())));
  auto metrics = new_metrics(lock.topic());
  reliable_.insert_or_assign(id, ReliableStream{std::move(lock), std::move(machine), std::move(compressor),
                                                std::move(handler), std::move(stream), std::move(metrics)});
  inactive_since_.reset();
}

// Completes a stream after host code accepted its candidate. The stream must still be pending, and
// its stage must fit the step in the command; otherwise the host's stream is closed again and the
// QUIC stream ended. Returns false if QUIC has nothing to do.
bool StreamSet::open_reliable(connection::ConnectionCommand::Open cmd, Instant now) {
  const std::uint64_t open_id = host_.stream_id(cmd.stream);
  auto index = find_pending([&](const Pending& p) {
    auto* r = std::get_if<ReliablePending>(&p);
    return r && r->machine.id.value == open_id;
  });
  // Releases everything the open would have used. `taken` must be out of `pending_` already; with
  // nullopt there was no entry and just the host's side is closed.
  auto fail_open = [&](std::optional<Pending> taken) {
    cmd.on_datagram.reset();
    host_.close_stream(cmd.stream, StreamStatus::ClosedByRemote);
    if (!taken) return false;
    auto& r = std::get<ReliablePending>(*taken);
    std::visit(
        [&](auto& st) {
          using T = std::decay_t<decltype(st)>;
          // AwaitingTopic is the one stage without a topic lock.
          if constexpr (!std::is_same_v<T, AwaitingTopic>) st.topic.unlock(topics_);
        },
        r.stage);
    r.machine.write_buf.close(host_);
    end_quic_stream(r.machine);
    return true;
  };
  auto unexpected = [&](std::optional<Pending> taken) {
    ZLOG_WARN(kTarget, "Attempted to open a reliable stream, but the corresponding pending stream was in an unexpected state.",
              field("topic", open_id), field("pending", taken ? "present" : "none"));
    return fail_open(std::move(taken));
  };
  if (!index) return unexpected(std::nullopt);
  // A reference into `pending_`, usable only until `take_pending` is called on that index.
  auto& entry = std::get<ReliablePending>(pending_[*index]);
  if (std::holds_alternative<AwaitingTopic>(entry.stage)) return unexpected(take_pending(*index));
  if (auto* ar = std::get_if<AwaitingResponse>(&entry.stage)) {
    // A continuation still in place means that the caller has not been given a candidate from
    // here, so an open cannot belong to this stage.
    if (ar->then) return unexpected(take_pending(*index));
    if (cmd.step != OpenStep::ReliableOptimistic) return fail_open(take_pending(*index));
    if (cmd.arguments)
      ZLOG_WARN(kTarget,
                "Client side StreamCandidate::open was provided arguments, but the client may only pass arguments "
                "during `connect`. Ignoring the arguments.",
                field("stream", open_id));
    // The answer is still outstanding: the open waits in the pending stream.
    ar->early = EarlyOpen{std::move(cmd.on_datagram), std::move(cmd.stream)};
    return false;
  }
  // From here on the stage is ReadyToOpen, the other two having returned above.
  Pending taken = *take_pending(*index);
  auto& r = std::get<ReliablePending>(taken);
  auto& ready = std::get<ReadyToOpen>(r.stage);
  std::unique_ptr<Compressor> compressor;
  switch (cmd.step) {
    // Accepting side. The answer mirrors the request: arguments and the chosen scheme first,
    // AcceptStream last, because the opener stops collecting at that frame. If no scheme was
    // agreed on none is named, and the stream stays uncompressed.
    case OpenStep::ReliableAccept: {
      if (!ready.acceptor) return fail_open(std::move(taken));
      Bytes frames;
      if (cmd.arguments) (void)frame::encode_arguments(*cmd.arguments, frames);
      if (ready.compressor) encode_scheme(ready.compressor->scheme(), frames);
      frame::encode_accept_stream(frames);
      auto w = r.machine.write_buf.write(c_, r.machine.id, frames, {}, host_);
      if (w == OutQueue::Result::Closed || w == OutQueue::Result::Stopped) return fail_open(std::move(taken));
      // Moved only after the answer was written or queued, so a failed open still has its entry
      // complete for cleanup.
      compressor = std::move(ready.compressor);
      break;
    }
    case OpenStep::ReliableAfterAnswer:
    case OpenStep::ReliableOptimistic: {
      if (cmd.arguments)
        ZLOG_WARN(kTarget,
                  "Client side StreamCandidate::open was provided arguments, but the client may only pass arguments "
                  "during `connect`. Ignoring the arguments.",
                  field("stream", open_id));
      if (ready.acceptor) {
        if (cmd.step == OpenStep::ReliableOptimistic)
          ZLOG_ERROR(kTarget, "Attempted to optimistically open a stream despite being the server side of the connection");
        return fail_open(std::move(taken));
      }
      // An optimistic opener built its compressor at connect time, whereas a normal one learns the
      // scheme from the answer and builds it here. With neither, the stream is uncompressed.
      if (cmd.step == OpenStep::ReliableOptimistic) {
        compressor = std::move(ready.compressor);
      } else if (ready.scheme) {
        auto made = options_.compressors ? options_.compressors(*ready.scheme)
                                         : std::expected<std::unique_ptr<Compressor>, std::string>(
                                               std::unexpected("no compressors"));
        if (!made) {
          ZLOG_ERROR(kTarget, "Failed to initialize compression set by server", field("error", made.error()));
          return fail_open(std::move(taken));
        }
        compressor = std::move(*made);
      }
      break;
    }
    default:
      return fail_open(std::move(taken));
  }
  // Copied first, since the machine is moved into the map by the next statement.
  const quic::StreamId id = r.machine.id;
  insert_reliable(std::move(ready.topic), std::move(r.machine), std::move(compressor), std::move(cmd.on_datagram),
                  std::move(cmd.stream));
  // Data that came in behind the handshake frame is already in the read buffer, and QUIC would not
  // announce those bytes again. Without this drive they would sit there until more arrived.
  drive_reliable(id, now);
  return true;
}

// Reads a stream and delivers each complete message to its handler; a partial frame stays buffered
// for the next call. Ids that are not open are passed to the handshake drivers. Returns true if
// data was read or the stream ended.
bool StreamSet::drive_reliable(quic::StreamId id, Instant now) {
  auto it = reliable_.find(id.value);
  if (it == reliable_.end()) return drive_pending_reliable(id, now);
  ReliableStream& s = it->second;
  bool ended = false;
  const std::size_t before = s.machine.read_buf.size();
  s.metrics.add_received(0, 0, read_into(s.machine, ended));
  bool transmit = s.machine.read_buf.size() != before;
  // Only noted here and acted on after the loop, so messages that arrived together with the end
  // are delivered first.
  StreamStatus status = ended ? StreamStatus::ClosedByRemote : StreamStatus::Open;
  if (s.on_datagram) {
    for (;;) {
      auto f = frame::next_stream_frame(s.machine.read_buf);
      std::optional<frame::DecodeError> error;
      if (!f) {
        error = f.error();
      } else if (!*f) {
        break;
      } else if ((*f)->ty == TlvType::Datagram) {
        Bytes message;
        if (s.compressor) {
          auto d = s.compressor->read((*f)->payload.span(), message);
          // A message that cannot be decompressed ends the stream, just as a broken frame does; it
          // is not skipped.
          if (!d) error = frame::DecodeError::decompress(TlvType::Datagram, compression::IoError::other(d.error()));
        } else {
          message = (*f)->payload.to_vector();
        }
        if (!error) {
          s.metrics.add_received(1, message.size(), 0);
          (*s.on_datagram)(std::move(message));
          continue;
        }
      } else {
        // Frame types this side does not know are counted. Those marked skippable are passed over
        // and the rest end the stream.
        frame::count_unknown((*f)->ty);
        auto unknown = frame::DecodeError::unknown_type((*f)->ty, std::move((*f)->payload));
        if (unknown.is_skippable()) {
          ZLOG_WARN(kTarget, "Recoverable protocol mismatch while reading reliable stream",
                    field("stream_id", id.value), field("error", unknown.message()));
          continue;
        }
        error = std::move(unknown);
      }
      ZLOG_ERROR(kTarget, "Unrecoverable protocol mismatch while reading reliable stream", field("stream_id", id.value),
                 field("error", error->message()));
      // This side ends the stream it could not read.
      status = StreamStatus::ClosedByLocal;
      break;
    }
  } else {
    // A stream opened without a handler is still read, which keeps QUIC flow control moving and
    // lets the end be noticed. The data is thrown away.
    s.machine.read_buf.clear();
  }
  if (status == StreamStatus::Open) return transmit;
  // Moved out and erased before `terminate`, so the host is called when the id is no longer listed
  // as open. `s` must not be used after this.
  ReliableStream gone = std::move(it->second);
  reliable_.erase(it);
  terminate(std::move(gone), true, status);
  return true;
}

// ReadyToOpen is left out on purpose: bytes arriving then are data for a handler that does not
// exist yet, and wait in QUIC or the read buffer until `open_reliable`.
bool StreamSet::drive_pending_reliable(quic::StreamId id, Instant now) {
  auto index = find_pending([&](const Pending& p) {
    auto* r = std::get_if<ReliablePending>(&p);
    return r && r->machine.id == id && !std::holds_alternative<ReadyToOpen>(r->stage);
  });
  if (!index) return false;
  // The driver owns the entry from here. It either pushes it back, in its old or a new stage, or
  // drops it after cleaning up.
  auto p = std::get<ReliablePending>(std::move(*take_pending(*index)));
  if (std::holds_alternative<AwaitingTopic>(p.stage)) return drive_awaiting_topic(std::move(p), now);
  return drive_awaiting_response(std::move(p), now);
}

// Accepting side of the reliable handshake: collects schemes and arguments until OpenStream names
// the topic, then offers a candidate to the acceptor.
bool StreamSet::drive_awaiting_topic(ReliablePending p, Instant now) {
  auto& st = std::get<AwaitingTopic>(p.stage);
  bool ended = false;
  (void)read_into(p.machine, ended);
  const std::string peer = options_.peer.to_string();
  const std::uint64_t sid = p.machine.id.value;
  // No topic lock is held at any point where this is called, so ending the QUIC stream is all the
  // cleanup needed.
  auto refuse = [&] {
    // Silent to the peer: the stream ends before any answer.
    end_quic_stream(p.machine);
    return true;
  };
  for (;;) {
    auto f = frame::next_stream_frame(p.machine.read_buf);
    if (!f) {
      ZLOG_ERROR(kTarget, "Unrecoverable error while awaiting awaiting topic for stream", field("peer", peer),
                 field("stream_id", sid), field("error", f.error().message()));
      return refuse();
    }
    if (!*f) {
      // Checked only when no complete frame is left, so a full request that arrived together with
      // the end of the stream is still handled.
      if (ended) return refuse();
      // Waits for more data under the same expiry. What was gathered so far stays in `p`.
      pending_.push_back(std::move(p));
      return false;
    }
    frame::Frame& fr = **f;
    if (fr.ty == TlvType::CompressionScheme) {
      auto s = decode_scheme(fr.payload);
      if (!s) {
        ZLOG_ERROR(kTarget, "Unrecoverable error while awaiting awaiting topic for stream", field("peer", peer),
                   field("stream_id", sid), field("error", "invalid compression scheme"));
        return refuse();
      }
      // Both id and arguments take part in the comparison, so the same scheme with other arguments
      // counts as another candidate.
      if (std::find(st.requested.begin(), st.requested.end(), *s) != st.requested.end()) {
        ZLOG_WARN(kTarget, "Received duplicate compression scheme in stream opening request", field("peer", peer),
                  field("stream_id", sid), field("scheme", hex(s->scheme_id)));
      } else {
        st.requested.push_back(std::move(*s));
      }
      continue;
    }
    if (fr.ty == TlvType::Arguments) {
      if (p.arguments)
        ZLOG_WARN(kTarget, "Received duplicate arguments in stream opening request", field("peer", peer),
                  field("stream_id", sid));
      // If arguments are sent twice, the later ones replace the earlier.
      p.arguments = fr.payload.to_vector();
      continue;
    }
    if (fr.ty != TlvType::OpenStream) {
      frame::count_unknown(fr.ty);
      auto e = frame::DecodeError::unknown_type(fr.ty, fr.payload);
      if (e.is_skippable()) {
        ZLOG_DEBUG(kTarget, "Recoverable error while awaiting awaiting topic for stream", field("peer", peer),
                   field("stream_id", sid), field("error", e.message()));
        continue;
      }
      ZLOG_ERROR(kTarget, "Unrecoverable error while awaiting awaiting topic for stream", field("peer", peer),
                 field("stream_id", sid), field("error", e.message()));
      return refuse();
    }
    auto topic = Topic::try_from(fr.payload.span());
    if (!topic) {
      ZLOG_ERROR(kTarget, "Unrecoverable error while awaiting awaiting topic for stream", field("peer", peer),
                 field("stream_id", sid), field("error", "invalid topic"));
      return refuse();
    }
    auto acceptor = host_.acceptor(*topic);
    // A topic nobody accepts, one registered as unreliable and one already locked all look the
    // same to the peer: the stream ends without an answer, which its side reports as a rejection.
    if (!acceptor || acceptor->reliability != Reliability::Reliable) return refuse();
    auto lock = topics_.lock_topic(*topic, TopicSide::Server);
    if (!lock) return refuse();
    std::unique_ptr<Compressor> chosen;
    // The opener's order decides, not the acceptor's. If A, B, C are requested and C, B accepted,
    // B is chosen; should B fail to initialize, C is tried. If nothing fits, the stream goes on
    // uncompressed.
    for (const auto& s : st.requested) {
      if (std::find(acceptor->accepted_scheme_ids.begin(), acceptor->accepted_scheme_ids.end(), s.scheme_id) ==
              acceptor->accepted_scheme_ids.end() ||
          !options_.compressors)
        continue;
      auto made = options_.compressors(s);
      if (!made) {
        ZLOG_DEBUG(kTarget, "Failed to initialize compression scheme, falling back to next scheme", field("peer", peer),
                   field("stream_id", sid), field("error", made.error()));
        continue;
      }
      ZLOG_DEBUG(kTarget, "Initialized compression scheme", field("peer", peer), field("stream_id", sid),
                 field("scheme", hex(s.scheme_id)));
      chosen = std::move(*made);
      break;
    }
    auto candidate = host_.make_candidate({*topic, Reliability::Reliable, sid, p.arguments, OpenStep::ReliableAccept});
    std::string name = "Accept " + host_.candidate_debug(candidate) + " using " + acceptor->debug;
    // This replaces the stage that `st` refers to, so `st` is dead from here on. The expiry is
    // kept: the acceptor has to open within the time granted when the stream arrived.
    p.stage = ReadyToOpen{std::move(*lock), true, std::move(chosen), std::nullopt};
    pending_.push_back(std::move(p));
    // Queued after the entry is back in `pending_`, so an open that results from the offer finds
    // it there.
    host_.run_blocking(std::move(name), [offer = std::move(acceptor->offer), candidate = std::move(candidate)]() mutable {
      offer(std::move(candidate));
    });
    (void)now;
    return true;
  }
}

// Opening side of the reliable handshake: gathers the peer's scheme and arguments until
// AcceptStream arrives. What follows depends on whether the caller already holds a candidate.
bool StreamSet::drive_awaiting_response(ReliablePending p, Instant now) {
  auto& ar = std::get<AwaitingResponse>(p.stage);
  bool ended = false;
  (void)read_into(p.machine, ended);
  const std::string peer = options_.peer.to_string();
  const std::string topic = ar.topic.topic().str();
  // Uses `p` and `ar` by reference, so it must run before `p` is moved away. A peer that ends the
  // stream without answering has refused, which the caller sees as ConnectionRejected; a broken
  // answer becomes HandshakeFailed.
  auto fail = [&](bool closed_before_answer) {
    counters_.implicit_refused += 1;
    p.machine.write_buf.close(host_);
    end_quic_stream(p.machine);
    ar.topic.unlock(topics_);
    if (ar.then) {
      if (closed_before_answer) {
        ZLOG_DEBUG(kTarget, "Peer closed the stream before responding", field("topic", topic));
        ar.then->reject(ConnectionError::ConnectionRejected);
      } else {
        ar.then->reject(ConnectionError::HandshakeFailed);
      }
    }
    if (ar.early) {
      ar.early->on_datagram.reset();
      host_.close_stream(ar.early->stream, StreamStatus::ClosedByRemote);
    }
    return true;
  };
  for (;;) {
    auto f = frame::next_stream_frame(p.machine.read_buf);
    if (!f) {
      ZLOG_ERROR(kTarget, "Unrecoverable error while awaiting stream acceptance", field("peer", peer),
                 field("topic", topic), field("error", f.error().message()));
      return fail(false);
    }
    if (!*f) {
      if (ended) return fail(true);
      pending_.push_back(std::move(p));
      return false;
    }
    frame::Frame& fr = **f;
    if (fr.ty == TlvType::CompressionScheme) {
      auto s = decode_scheme(fr.payload);
      // The answer may name one scheme at most. A second one, or one that cannot be decoded, fails
      // the handshake, unlike the request, where several are allowed.
      if (ar.compression || !s) {
        ZLOG_ERROR(kTarget, "Received multiple compression schemes in response to stream opening request",
                   field("peer", peer), field("topic", topic));
        return fail(false);
      }
      ar.compression = std::move(*s);
      continue;
    }
    if (fr.ty == TlvType::Arguments) {
      // Stricter than the accepting side, which only warns about repeated arguments.
      if (ar.got_arguments) {
        ZLOG_ERROR(kTarget, "Received multiple arguments in response to stream opening request", field("peer", peer),
                   field("topic", topic));
        return fail(false);
      }
      ar.got_arguments = true;
      p.arguments = fr.payload.to_vector();
      continue;
    }
    if (fr.ty != TlvType::AcceptStream) {
      frame::count_unknown(fr.ty);
      auto e = frame::DecodeError::unknown_type(fr.ty, fr.payload);
      if (e.is_skippable()) {
        ZLOG_WARN(kTarget, "Recoverable error while awaiting stream acceptance", field("peer", peer),
                  field("topic", topic), field("error", e.message()));
        continue;
      }
      ZLOG_ERROR(kTarget, "Unrecoverable error while awaiting stream acceptance", field("peer", peer),
                 field("topic", topic), field("error", e.message()));
      return fail(false);
    }
    // Accepted. Bytes after AcceptStream are data and stay queued in the machine.
    const quic::StreamId id = p.machine.id;
    // The continuation ran at connect time. If the caller has opened in the meantime, the stored
    // open is completed now, and the drive delivers data that came in behind the answer; if not,
    // the stream waits in ReadyToOpen.
    if (ar.optimistic) {
      if (ar.early) {
        EarlyOpen early = std::move(*ar.early);
        insert_reliable(std::move(ar.topic), std::move(p.machine), std::move(ar.own_compressor),
                        std::move(early.on_datagram), std::move(early.stream));
        drive_reliable(id, now);
      } else {
        p.stage = ReadyToOpen{std::move(ar.topic), false, std::move(ar.own_compressor), std::nullopt};
        pending_.push_back(std::move(p));
      }
      return true;
    }
    // The continuation and the topic are read out of `ar` before the new stage is assigned, as
    // that assignment destroys `ar`.
    auto then = std::move(ar.then);
    auto candidate = host_.make_candidate(
        {ar.topic.topic(), Reliability::Reliable, id.value, p.arguments, OpenStep::ReliableAfterAnswer});
    p.stage = ReadyToOpen{std::move(ar.topic), false, nullptr, std::move(ar.compression)};
    pending_.push_back(std::move(p));
    // Runs after the entry is stored, so the open that follows can find it.
    if (then) run_continuation("Connect ", std::move(candidate), std::move(*then));
    return true;
  }
}

// Ends a reliable stream whether open or pending. An unknown id is ignored, which lets callers
// close without checking whether a drive has done so already.
void StreamSet::close_reliable(std::uint64_t id, StreamStatus status) {
  ZLOG_DEBUG(kTarget, "Closing reliable stream", field("stream_id", id), field("self", options_.peer.to_string()),
             field("status", std::string(to_string(status))));
  if (auto it = reliable_.find(id); it != reliable_.end()) {
    ReliableStream s = std::move(it->second);
    reliable_.erase(it);
    terminate(std::move(s), true, status);
    return;
  }
  auto index = find_pending([&](const Pending& p) {
    auto* r = std::get_if<ReliablePending>(&p);
    return r && r->machine.id.value == id;
  });
  if (!index) return;
  auto p = std::get<ReliablePending>(std::move(*take_pending(*index)));
  p.machine.write_buf.close(host_);
  end_quic_stream(p.machine);
  if (auto* ready = std::get_if<ReadyToOpen>(&p.stage)) {
    ready->topic.unlock(topics_);
  } else if (auto* ar = std::get_if<AwaitingResponse>(&p.stage)) {
    // Closing before an answer counts as a refusal, and a waiting caller is rejected accordingly.
    counters_.implicit_refused += 1;
    ar->topic.unlock(topics_);
    if (ar->then) ar->then->reject(ConnectionError::ConnectionRejected);
    if (ar->early) {
      ar->early->on_datagram.reset();
      host_.close_stream(ar->early->stream, StreamStatus::ClosedByRemote);
    }
  }
}

// Last step for an open stream, which the caller has already removed from the map.
// `with_connection` decides whether queued sends are failed and the QUIC stream is ended too.
void StreamSet::terminate(ReliableStream s, bool with_connection, StreamStatus status) {
  ZLOG_DEBUG(kTarget, "Closing stream", field("stream", s.machine.id.value), field("connection", with_connection),
             field("status", std::string(to_string(status))));
  s.topic.unlock(topics_);
  if (with_connection) {
    s.machine.write_buf.close(host_);
    end_quic_stream(s.machine);
  }
  // The handler is released before the host hears of the close, so it no longer exists once the
  // stream is reported closed.
  s.on_datagram.reset();
  host_.close_stream(s.stream, status);
}

// ---------------------------------------------------------------- unreliable streams

bool StreamSet::write_control(Bytes& frame) {
  auto r = control_.write_buf.write(c_, control_.id, frame, {}, host_);
  return r == OutQueue::Result::Written || r == OutQueue::Result::Queued;
}

std::expected<void, StreamSet::Failure> StreamSet::connect_unreliable(
    TopicLock lock, bool optimistic, Instant expiry, Continuation then,
    std::shared_ptr<host::CancelableConnectionHandle> handle, std::optional<Bytes> arguments) {
  const std::uint64_t id = next_unreliable_id_;
  // Ids go up by 4 from a start that differs by side: the client uses 2, 6, 10 and the server 3,
  // 7, 11. Both can therefore assign ids without asking each other. An id is used up even if the
  // request is cancelled right below.
  next_unreliable_id_ += 4;
  if (handle && !host_.start_cancelling(handle, id, false)) {
    lock.unlock(topics_);
    then.reject(ConnectionError::ConnectionCancelled);
    return {};
  }
  scratch_.clear();
  // Arguments precede the open frame they belong to, as on reliable streams.
  if (arguments) (void)frame::encode_arguments(*arguments, scratch_);
  (void)frame::encode_open_unreliable_stream(id, lock.topic(), scratch_);
  if (!write_control(scratch_)) {
    then.reject(ConnectionError::HandshakeFailed);
    lock.unlock(topics_);
    return std::unexpected(Failure::ControlStreamUnwriteable);
  }
  if (optimistic) {
    auto candidate =
        host_.make_candidate({lock.topic(), Reliability::Unreliable, id, std::nullopt, OpenStep::UnreliableOpener});
    // Moving `then` away here is what marks the request as optimistic: the entry below gets a
    // consumed continuation, and `cancel`, `on_timer` and `open_unreliable` tell the two cases
    // apart by `then.pending()`.
    run_continuation("Optimistically Connect ", std::move(candidate), std::move(then));
  }
  add_pending(UnreliablePending{std::move(lock), id, true, std::move(then), expiry});
  return {};
}

// Reads the control stream and handles the open, accept, refuse and close messages of unreliable
// streams. Unexpected messages are logged and passed over; a decoding error that cannot be skipped
// fails the link. Returns true if a refusal was written.
StreamSet::Result StreamSet::drive_control(Instant now) {
  bool ended = false;
  (void)read_into(control_, ended);
  bool transmit = false;
  for (;;) {
    auto m = control_decoder_.decode(control_.read_buf);
    if (!m) {
      if (m.error().is_skippable()) continue;
      ZLOG_ERROR(kTarget, "Unrecoverable error on control stream", field("error", m.error().message()));
      return std::unexpected(Failure::ControlDecode);
    }
    if (!*m) break;
    ZLOG_TRACE(kTarget, "Received message on control stream", field("payload", static_cast<std::uint64_t>((*m)->index())));
    // The optimistic form of an open is handled as the plain one.
    std::optional<frame::OpenUnreliableStream> open;
    if (auto* plain = std::get_if<frame::OpenUnreliableStream>(&**m)) open = std::move(*plain);
    if (auto* early = std::get_if<frame::OptimisticOpenUnreliableStream>(&**m))
      open = frame::OpenUnreliableStream{early->open.assigned_id, early->open.topic, std::move(early->arguments)};
    if (open) {
      auto acceptor = host_.acceptor(open->topic);
      std::optional<TopicLock> lock;
      if (acceptor && acceptor->reliability == Reliability::Unreliable)
        lock = topics_.lock_topic(open->topic, TopicSide::Server);
      // Unlike a reliable stream, there is no QUIC stream whose end could signal a refusal, so one
      // has to be sent explicitly. It covers a missing acceptor, a topic of the other reliability
      // and a topic that is already locked.
      if (!lock) {
        scratch_.clear();
        (void)frame::encode_refuse_unreliable_stream(open->assigned_id, scratch_);
        if (!write_control(scratch_)) return std::unexpected(Failure::ControlStreamUnwriteable);
        transmit = true;
        continue;
      }
      auto candidate = host_.make_candidate(
          {open->topic, Reliability::Unreliable, open->assigned_id, to_bytes(open->arguments), OpenStep::UnreliableAccepting});
      std::string name = "Accept " + host_.candidate_debug(candidate) + " using " + acceptor->debug;
      // `false` marks the accepting side. The accept frame is not sent yet; `open_unreliable`
      // writes it once the acceptor takes the candidate, and until then `kPendingLimit` applies.
      add_pending(UnreliablePending{std::move(*lock), open->assigned_id, false, {}, now + kPendingLimit});
      host_.run_blocking(std::move(name),
                         [offer = std::move(acceptor->offer), candidate = std::move(candidate)]() mutable {
                           offer(std::move(candidate));
                         });
      continue;
    }
    if (auto* close = std::get_if<frame::CloseUnreliableStream>(&**m)) {
      // ClosedByRemote keeps `close_unreliable` from sending a close frame back to the peer that
      // just sent one.
      close_unreliable(close->id, StreamStatus::ClosedByRemote);
      continue;
    }
    const bool accept = std::holds_alternative<frame::AcceptUnreliableStream>(**m);
    const std::uint64_t id =
        accept ? std::get<frame::AcceptUnreliableStream>(**m).id : std::get<frame::RefuseUnreliableStream>(**m).id;
    // The answer can meet two kinds of entry: a request not yet opened locally, or the marker left
    // by a caller that opened optimistically before the answer.
    auto index = find_pending([&](const Pending& p) {
      if (auto* u = std::get_if<UnreliablePending>(&p)) return u->id == id;
      if (auto* o = std::get_if<OptimisticMarker>(&p)) return o->id == id;
      return false;
    });
    std::optional<Pending> taken;
    if (index) taken = take_pending(*index);
    auto* u = taken ? std::get_if<UnreliablePending>(&*taken) : nullptr;
    const bool marker = taken && std::holds_alternative<OptimisticMarker>(*taken);
    if (accept) {
      auto args = to_bytes(std::get<frame::AcceptUnreliableStream>(**m).arguments);
      // The peer accepted. The entry is replaced by one with `opener` false, meaning answered, and
      // a fresh `kPendingLimit` for the caller to open. A normal request now gets its candidate;
      // an optimistic one already has it, so its new entry just waits.
      if (u && u->opener) {
        auto candidate =
            host_.make_candidate({u->topic.topic(), Reliability::Unreliable, id, args, OpenStep::UnreliableOpener});
        // Taken out, like the candidate's topic above, before the entry is rebuilt from the same
        // object.
        Continuation then = std::move(u->then);
        add_pending(UnreliablePending{std::move(u->topic), id, false, {}, now + kPendingLimit});
        if (then.pending()) run_continuation("Connect ", std::move(candidate), std::move(then));
      } else if (marker) {
        if (args)
          ZLOG_WARN(kTarget,
                    "Received AcceptUnreliableStream with arguments for an optimistically opened stream. Ignoring the "
                    "arguments.",
                    field("id", id));
      } else {
        ZLOG_WARN(kTarget,
                  "Received unexpected AcceptUnreliableStream message, the acceptor probably took too long to respond "
                  "leading the request to time out.",
                  field("id", id));
        if (u) u->topic.unlock(topics_);
      }
      continue;
    }
    if (u && u->opener) {
      u->topic.unlock(topics_);
      if (u->then.pending()) {
        ZLOG_DEBUG(kTarget, "Peer refused the unreliable stream connection", field("topic", u->topic.topic().str()));
        u->then.reject(ConnectionError::ConnectionRejected);
      } else {
        close_unreliable(id, StreamStatus::ClosedByRemote);
      }
    } else if (marker) {
      close_unreliable(id, StreamStatus::ClosedByRemote);
    } else {
      ZLOG_WARN(kTarget, "Received RefuseUnreliableStream message, but no pending stream was found for it.",
                field("id", id));
      if (u) u->topic.unlock(topics_);
    }
  }
  return transmit;
}

// Turns a pending unreliable stream into an open one. The accepting side announces this to the
// peer, while an opener whose answer is outstanding leaves a marker behind.
StreamSet::Result StreamSet::open_unreliable(connection::ConnectionCommand::Open cmd, Instant /*now*/) {
  const std::uint64_t open_id = host_.stream_id(cmd.stream);
  const bool accepting = cmd.step == OpenStep::UnreliableAccepting;
  auto index = find_pending([&](const Pending& p) {
    auto* u = std::get_if<UnreliablePending>(&p);
    return u && u->id == open_id;
  });
  // The entry is gone once its time has run out or the peer has closed or refused it, so the
  // host's stream is closed straight away.
  if (!index) {
    ZLOG_WARN(kTarget, "Attempted to open unreliable stream, but the request must have timed out in the meantime.",
              field("stream", open_id));
    cmd.on_datagram.reset();
    host_.close_stream(cmd.stream, StreamStatus::ClosedByRemote);
    return false;
  }
  auto u = std::get<UnreliablePending>(std::move(*take_pending(*index)));
  if (u.opener && u.then.pending()) {
    ZLOG_ERROR(kTarget,
               "Attempted to open an unreliable stream, but the pending stream had a continuation that should have been "
               "consumed already. This is definitely a bug, please report it.",
               field("stream", open_id));
    u.topic.unlock(topics_);
    cmd.on_datagram.reset();
    host_.close_stream(cmd.stream, StreamStatus::ClosedByRemote);
    u.then.reject(ConnectionError::HandshakeFailed);
    return false;
  }
  // `opener` is still true only if no answer has arrived. The marker carries the original expiry,
  // so a peer that stays silent still causes the stream to be closed by `on_timer`.
  if (u.opener) add_pending(OptimisticMarker{u.id, u.expiry});
  bool transmit = false;
  if (accepting) {
    scratch_.clear();
    if (cmd.arguments) (void)frame::encode_arguments(*cmd.arguments, scratch_);
    (void)frame::encode_accept_unreliable_stream(u.id, scratch_);
    if (!write_control(scratch_)) {
      u.topic.unlock(topics_);
      cmd.on_datagram.reset();
      host_.close_stream(cmd.stream, StreamStatus::ClosedByRemote);
      return std::unexpected(Failure::ControlStreamUnwriteable);
    }
    transmit = true;
  } else if (cmd.arguments) {
    ZLOG_WARN(kTarget,
              "Client side StreamCandidate::open was provided arguments, but the client may only pass arguments during "
              "`connect`. Ignoring the arguments.",
              field("stream", open_id));
  }
  // Held datagrams are delivered before the stream is put in the map, ahead of any read later by
  // `on_datagrams`. The handler is moved into the map just below, so this is the last place to use
  // it from `cmd`.
  if (cmd.on_datagram) deliver_held(u.id, *cmd.on_datagram);
  ZLOG_DEBUG(kTarget, "Opening unreliable stream", field("stream", fmt::format("{} on {}", u.id, u.topic.topic().view())));
  auto metrics = new_metrics(u.topic.topic());
  unreliable_.insert_or_assign(u.id, UnreliableStream{u.id, std::move(u.topic), std::move(cmd.on_datagram),
                                                      std::move(cmd.stream), std::move(metrics)});
  inactive_since_.reset();
  return transmit;
}

// Closes an open stream or, failing that, removes the pending entries with this id.
void StreamSet::close_unreliable(std::uint64_t id, StreamStatus status) {
  if (auto it = unreliable_.find(id); it != unreliable_.end()) {
    UnreliableStream s = std::move(it->second);
    unreliable_.erase(it);
    s.topic.unlock(topics_);
    // The peer is told only about a local close. If the close came from the peer or from a timeout
    // or refusal, no frame is sent.
    if (status == StreamStatus::ClosedByLocal) {
      scratch_.clear();
      (void)frame::encode_close_unreliable_stream(id, scratch_);
      (void)write_control(scratch_);
    }
    ZLOG_DEBUG(kTarget, "Closing unreliable stream", field("stream_id", id), field("status", std::string(to_string(status))));
    s.on_datagram.reset();
    host_.close_stream(s.stream, status);
    return;
  }
  bool found = false;
  // No increment after a removal: `take_pending` moves the last entry into slot `i`, and that one
  // has to be checked as well.
  for (std::size_t i = 0; i < pending_.size();) {
    if (auto* u = std::get_if<UnreliablePending>(&pending_[i]); u && u->id == id) {
      auto p = std::get<UnreliablePending>(std::move(*take_pending(i)));
      ZLOG_DEBUG(kTarget, "Closing pending unreliable stream", field("stream_id", id),
                 field("status", std::string(to_string(status))));
      p.topic.unlock(topics_);
      p.then.reject(ConnectionError::HandshakeFailed);
      found = true;
      continue;
    }
    if (auto* o = std::get_if<OptimisticMarker>(&pending_[i]); o && o->id == id) {
      take_pending(i);
      found = true;
      continue;
    }
    ++i;
  }
  if (!found)
    ZLOG_WARN(kTarget, "Attempted to close non-existent unreliable stream", field("stream_id", id),
              field("status", std::string(to_string(status))));
}

// Sends one message as a single datagram; there is no queue and no splitting, so it either goes
// now or fails.
void StreamSet::send_unreliable(UnreliableStream& s, Bytes payload, const std::weak_ptr<host::ConcreteSendHandle>& handle) {
  // No value means that the connection cannot send datagrams; the limit of 0 then makes the size
  // check below fail the message. The host is kept informed of the current limit with each send.
  const std::size_t max = c_.max_datagram_size().value_or(0);
  host_.set_max_datagram_size(max);
  scratch_.clear();
  bev64::encode_append(s.id, scratch_);
  if (auto e = frame::encode_datagram(payload, scratch_); !e) {
    ZLOG_DEBUG(kTarget, "Failed to encode message", field("error", e.error().message()));
    host_.set_send_status(handle, SendStatus::Failed);
    return;
  }
  // The limit applies to the whole datagram, id and frame header included. With a maximum of 1200,
  // an encoded size of 1200 passes and 1201 fails, so the usable payload is smaller than the
  // maximum.
  if (scratch_.size() > max) {
    ZLOG_WARN(kTarget, "Failed to send datagram: payload too large", field("len", scratch_.size()), field("mtu", max));
    host_.set_send_status(handle, SendStatus::Failed);
    return;
  }
  // Read before the buffer is given away, which leaves `scratch_` empty for the next user.
  const std::size_t encoded = scratch_.size();
  if (!c_.send_datagram(std::exchange(scratch_, Bytes()))) {
    host_.set_send_status(handle, SendStatus::Failed);
    return;
  }
  s.metrics.add_sent(1, payload.size(), encoded);
  // Sent means that QUIC took the datagram. Whether it arrives is not tracked.
  host_.set_send_status(handle, SendStatus::Sent);
}

// When either limit would be exceeded, the new datagram is dropped and the older ones stay. With a
// limit of 100 bytes and 90 held, one of 10 bytes still fits and one of 20 does not. The stored
// payload no longer has the id prefix.
void StreamSet::hold_datagram(std::uint64_t id, Bytes payload, Instant now) {
  // A peer may send for ids it never opens; what is held for them is bounded in count and bytes
  // as well as in time.
  if (datagrams_.size() >= options_.max_pending_datagrams ||
      datagram_bytes_ + payload.size() > options_.max_pending_datagram_bytes) {
    counters_.datagram_dropped_no_stream += 1;
    ZLOG_DEBUG(kTarget, "Dropped a datagram for a stream that is not open: too many held", field("stream_id", id));
    return;
  }
  // Raised here and lowered in `on_timer` and `deliver_held`, so it has to match the sum of the
  // held payloads.
  datagram_bytes_ += payload.size();
  datagrams_.push_back(PendingDatagram{id, std::move(payload), now + kPendingLimit});
}

// Hands a newly opened stream the datagrams that arrived too early, in arrival order. Those for
// other ids stay where they are and keep their order, which the expiry scan in `on_timer` depends
// on.
void StreamSet::deliver_held(std::uint64_t id, ReceiveHandler& handler) {
  for (auto it = datagrams_.begin(); it != datagrams_.end();) {
    if (it->stream_id != id) {
      ++it;
      continue;
    }
    // Moved out and erased before decoding, with the byte count adjusted while the payload still
    // has its size.
    PendingDatagram held = std::move(*it);
    datagram_bytes_ -= held.payload.size();
    it = datagrams_.erase(it);
    frame::SharedBytes rest(std::move(held.payload));
    frame::UnreliableStreamCodec codec;
    for (;;) {
      auto m = codec.decode(rest);
      if (m && !*m) break;
      if (!m) {
        ZLOG_WARN(kTarget, "Failed to decode pending datagram", field("error", m.error().message()), field("pending", id));
        // A whole frame of another type is skipped; one that runs past the end ends the datagram.
        if (m.error().kind() == frame::DecodeError::Kind::UnknownType) continue;
        break;
      }
      handler((*m)->to_vector());
    }
  }
}

}  // namespace zelto::link2::streams
