/*
 * Runs one remote peer's side of an attachment exchange: at most one attachment is fetched from
 * the remote and at most one served to it. check_ready and wait_ready turn queue changes,
 * availability changes and due timers into poll flags; next_message then handles the due timers,
 * sends what was pushed, and runs the availability, inbound and outbound steps until one yields a
 * message. Timer keys live in the inbound, the outbound and the backoff entries, and a handler
 * panics when its timer has no owner, so state is swapped through replace_inbound and
 * replace_outbound, which drop the old timers.
 */
#include "peer/transfer/peer/attachments_peer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "logging/log.h"
#include "logging/panic.h"
#include "peer/transfer/message/codec.h"
#include "peer/transfer/peer/peer_metrics.h"
#include "runtime/select.h"

namespace zelto::peer::transfer {

namespace msg = transfer::message;
using logging::field;

namespace attachments_peer_detail {

std::string key_text(const std::optional<TimerKey>& k) { return k ? fmt::format("Some({})", *k) : "None"; }

// Saturating, so that a range a remote names near the top of the offsets cannot wrap round.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  // The test subtracts instead of adding, so it cannot itself overflow.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Ranges are (offset, length) pairs. {0, 10} and {5, 10} give {5, 5}; the disjoint {0, 4} and {10,
// 5} have start 10 and end 4, so they give {10, 0} and not a wrapped length.
ByteRange intersect(ByteRange a, ByteRange b) {
  auto start = std::max(a.first, b.first);
  auto end = std::min(sat_add(a.first, a.second), sat_add(b.first, b.second));
  return end < start ? ByteRange{start, 0} : ByteRange{start, end - start};
}

// The port is held by the task, which may outlive the machine that spawned it until it stops.
runtime::Task<PeerResult<base::HeadroomBytes>> read_run(std::shared_ptr<const PeerPort> port, AttachmentId id,
                                                       std::uint64_t offset, std::uint64_t len) {
  co_return co_await port->read_exact(id, offset, len);
}

// The sender stays alive in this coroutine's frame, so the channel neither delivers nor closes and
// the wait lasts until the task is dropped.
runtime::Task<void> never() {
  auto [tx, rx] = runtime::oneshot::channel<time::Unit>();
  (void)co_await rx.recv();
}

// 1 queue changed, 2 availability changed; negative when that sender is gone.
runtime::Task<int> watch_wait(const ChangeWatch* w, bool open, int tag) {
  // A source already known to be closed parks here, so that it cannot win the select again and
  // again and keep wait_ready spinning.
  if (!open) {
    co_await never();
    co_return 0;
  }
  bool alive = co_await w->wait_change();
  co_return alive ? tag : -tag;
}

// The tag 3 matches none of the closed-source tags, so wait_ready just loops and check_ready finds
// the due deadline.
runtime::Task<int> timer_wait(time::DelayQueue<PeerTimer>* timers) {
  co_await timers->next_ready();
  co_return 3;
}

runtime::Task<int> either_watch(const ChangeWatch* q, bool q_open, const ChangeWatch* a, bool a_open) {
  auto qw = watch_wait(q, q_open, 1);
  auto aw = watch_wait(a, a_open, 2);
  auto s = co_await runtime::select(std::move(qw), std::move(aw));
  co_return s.index == 0 ? *s.first : *s.second;
}

}  // namespace attachments_peer_detail

using namespace attachments_peer_detail;

namespace detail {
BlobMessage get_message(const AttachmentId& id, std::vector<msg::ByteRange> ranges) {
  return BlobMessage(msg::AttachmentGetPayload{id, std::move(ranges)});
}
BlobMessage chunk_message(const AttachmentId& id, std::uint64_t offset, message::MessageBytes bytes) {
  return BlobMessage(msg::AttachmentChunkPayload{id, offset, std::move(bytes)});
}
// Keeps a small piece from pinning a large receive buffer. A 100 KiB piece may stay in a buffer of
// up to 264 KiB (twice its size plus 64 KiB); in a 1 MiB buffer it is copied out and the big block
// is let go.
channels::SharedBytes buffered_piece(message::MessageBytes bytes) {
  constexpr std::size_t kSlack = std::size_t{64} << 10;
  auto piece = std::move(bytes).into_shared();
  if (piece.buffer_size() > 2 * piece.size() + kSlack) return channels::copy_of(piece.span());
  return piece;
}
blob_storage::BytePieces run_of(std::vector<channels::SharedBytes> pieces) {
  // The pieces move into their shared home before any span is taken. The spans point at the bytes
  // of these pieces, and the owner travels with them so that the bytes live as long as the run.
  auto owner = std::make_shared<const std::vector<channels::SharedBytes>>(std::move(pieces));
  std::vector<std::span<const std::uint8_t>> spans;
  spans.reserve(owner->size());
  for (const auto& piece : *owner) spans.push_back(piece.span());
  return blob_storage::BytePieces(std::move(spans), std::move(owner));
}
BlobMessage err_message(const AttachmentId& id, msg::AttachmentErrorKind kind) {
  return BlobMessage(msg::AttachmentErrPayload{id, kind});
}
BlobMessage ids_message(std::vector<AttachmentId> ids) {
  return BlobMessage(msg::AttachmentAvailabilityIdsPayload{std::move(ids)});
}
BlobMessage data_message(std::shared_ptr<const std::vector<std::uint8_t>> data) {
  return BlobMessage(msg::AttachmentAvailabilityDataPayload(std::move(data)));
}
Inbound make_inbound(const AttachmentId& id, TimerKey expiry, std::uint64_t missing_len, bool no_remote_availability) {
  return Inbound{id, expiry, missing_len, std::nullopt, 0, {}, 0, no_remote_availability, std::nullopt, 0};
}
std::vector<msg::ByteRange> wire_ranges(const std::vector<ByteRange>& ranges) {
  std::vector<msg::ByteRange> out;
  out.reserve(ranges.size());
  for (const auto& r : ranges) out.push_back(msg::ByteRange{r.first, r.second});
  return out;
}
Outbound make_outbound(const AttachmentId& id, const std::vector<msg::ByteRange>& ranges, std::size_t keep,
                       TimerKey expiry) {
  Outbound out{id, {}, expiry, std::nullopt, false, 0, {}, std::nullopt, 0, 0};
  // A remote chooses how many ranges it names; those past `keep` are left out without an error.
  auto n = std::min(keep, ranges.size());
  for (std::size_t i = 0; i < n; ++i) out.ranges.emplace_back(ranges[i].start, ranges[i].len);
  return out;
}
}  // namespace detail

time::Duration millis(std::uint64_t ms) {
  // Far beyond any sensible setting, and still inside the clock's range.
  constexpr std::uint64_t kCap = std::uint64_t{100} * 365 * 24 * 3600 * 1000;
  ms = std::min(ms, kCap);
  // Split so that each part stays small: 2500 becomes 2 s plus 500 ms.
  return std::chrono::seconds(ms / 1000) + std::chrono::milliseconds(ms % 1000);
}

std::string Inbound::debug() const {
  return fmt::format(
      "Inbound {{ id: {}, expiry: {}, missing_len: {} bytes, buffer_expiry: {}, buffer_offset: {}, buffer_data: {} "
      "bytes }}",
      id.debug(), key_text(expiry), missing_len, key_text(buffer_expiry), buffer_offset, buffer_len);
}

std::string Outbound::debug() const {
  std::string r = "[";
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i) r += ", ";
    r += fmt::format("({}, {})", ranges[i].first, ranges[i].second);
  }
  r += "]";
  return fmt::format(
      "Outbound {{ id: {}, ranges: {}, expiry: {}, backoff_expiry: {}, backoff_active: {}, buffer_offset: {}, "
      "buffer_data: {} bytes }}",
      id.debug(), r, key_text(expiry), key_text(backoff_expiry), backoff_active, buffer_offset, buffer_data.size());
}

// The later initialisers read port_ and not the moved-from parameter, so port_ has to be declared
// before those members. The remote counts as unfiltered at first, and our own availability is
// announced by the first next_message only when the filter is enabled.
AttachmentsPeer::AttachmentsPeer(types::PeerId remote, std::shared_ptr<const PeerPort> port)
    : port_(std::move(port)),
      local_peer_id_(port_->local_peer_id()),
      remote_peer_id_(std::move(remote)),
      remote_availability_(port_->unfiltered_remote_availability()),
      queue_changes_(port_->subscribe_queue_changes()),
      availability_changes_(port_->subscribe_availability_changes()),
      permission_checks_(port_->parameters().watch<bool>("enable_attachment_permission_checks")),
      outbound_backoff_enabled_(port_->outbound_data_incomplete_backoff_enabled()),
      poll_availability_(port_->availability_filter_enabled()) {}

// A destructor cannot await, so an unfinished inbound goes back through the port's send_ call and
// not through return_to_queue_if_incomplete as on expiry. Clearing the outbound also takes it off
// the port's active count.
AttachmentsPeer::~AttachmentsPeer() {
  auto previous = replace_inbound(std::nullopt);
  if (previous) port_->send_return_to_queue_if_incomplete(previous->id);
  (void)replace_outbound(std::nullopt);
  port_->deregister_peer(remote_peer_id_);
}

std::uint64_t AttachmentsPeer::param(std::string_view name) const {
  return port_->parameters().get<std::uint64_t>(name);
}

TimerKey AttachmentsPeer::arm(PeerTimer timer, time::Duration after) {
  return timers_.insert_at(std::move(timer), time::Instant::now() + after);
}

void AttachmentsPeer::move_timer(TimerKey key, time::Duration after) {
  timers_.reset_at(key, time::Instant::now() + after);
}

// Does nothing on an empty key. A handler whose timer has just fired resets the key itself first,
// since the queue has already handed that timer out and it must not be removed here.
void AttachmentsPeer::drop_timer(std::optional<TimerKey>& key) {
  if (key) (void)timers_.remove(*key);
  key.reset();
}

void AttachmentsPeer::push_message(BlobMessage message) {
  ZLOG_DEBUG(kPeerLogTarget, "Push message " + message.debug());
  pushed_.push_back(std::move(message));
}

// Returns the previous inbound with its timers dropped and its write aborted. It does not put the
// attachment back in the queue; that is left to the caller.
std::optional<Inbound> AttachmentsPeer::replace_inbound(std::optional<Inbound> next) {
  ZLOG_DEBUG(kPeerLogTarget, "Replace inbound with " + (next ? "Some(" + next->debug() + ")" : std::string("None")));
  if (inbound_) {
    drop_timer(inbound_->expiry);
    drop_timer(inbound_->buffer_expiry);
    if (inbound_->writing) inbound_->writing->abort();
    // The slot is free now, so the next attachment may be dequeued. Installing a new inbound does
    // not need this.
    if (!next) poll_inbound_ = true;
  }
  // After the swap `next` holds the old value, which is what gets returned.
  std::swap(inbound_, next);
  return next;
}

// The one place here where the port's active count changes: down for an outbound that leaves, up
// for one that enters, so a direct replacement leaves it as it was. A read ahead still running for
// the old one is aborted.
std::optional<Outbound> AttachmentsPeer::replace_outbound(std::optional<Outbound> next) {
  ZLOG_DEBUG(kPeerLogTarget, "Replace outbound with " + (next ? "Some(" + next->debug() + ")" : std::string("None")));
  auto& active = port_->active_outbound();
  if (outbound_) {
    drop_timer(outbound_->expiry);
    drop_timer(outbound_->backoff_expiry);
    if (outbound_->reading) outbound_->reading->abort();
    active.fetch_sub(1);
  }
  if (next) {
    active.fetch_add(1);
    poll_outbound_ = true;
  }
  std::swap(outbound_, next);
  return next;
}

// The first backoff lasts exactly `duration`. Each further call while the entry exists adds one
// second more than the last, up to the configured maximum; the count starts afresh only once the
// entry has been erased.
void AttachmentsPeer::set_backoff(const AttachmentId& id, time::Duration duration, bool availability_false_positive) {
  auto it = backoffs_.find(id);
  if (it == backoffs_.end()) {
    auto key = arm_backoff(id, duration);
    backoffs_.emplace(id, BackoffEntry{key, 0, false, availability_false_positive});
    return;
  }
  auto& e = it->second;
  ++e.count;
  e.expired = false;
  e.availability_false_positive = availability_false_positive;
  auto max_ms = param("attachments_peer_max_backoff_duration_ms");
  auto whole_secs = max_ms / 1000;
  // With a maximum of 2500 ms, whole_secs is 2: counts 1 and 2 add 1 s and 2 s, and from count 3
  // on the extra is the full 2.5 s. Comparing in whole seconds avoids multiplying the count.
  time::Duration extra =
      e.count <= whole_secs ? time::Duration(std::chrono::seconds(e.count)) : millis(max_ms);
  if (e.expiry) {
    move_timer(*e.expiry, duration + extra);
  } else {
    e.expiry = arm_backoff(id, duration + extra);
  }
}

// The timer must go with the entry, because on_backoff_timer panics when it finds no entry for its
// id. Returns whether there was one.
bool AttachmentsPeer::remove_backoff(const AttachmentId& id) {
  auto it = backoffs_.find(id);
  if (it == backoffs_.end()) return false;
  drop_timer(it->second.expiry);
  backoffs_.erase(it);
  return true;
}

// ------------------------------------------------------------------------------------ waiting

bool AttachmentsPeer::check_ready() {
  if (queue_open_ && queue_changes_.has_changed()) {
    // Marked as seen before the work is done, so a change that comes in meanwhile counts as new.
    queue_changes_.mark_seen();
    poll_inbound_ = true;
    if (!poll_outbound_ && availability_open_ && availability_changes_.has_changed()) poll_availability_ = true;
    return true;
  }
  // While outbound work is pending the change is left unseen, so it is not lost and shows up again
  // once poll_outbound_ is clear.
  if (!poll_outbound_ && availability_open_ && availability_changes_.has_changed()) {
    availability_changes_.mark_seen();
    poll_availability_ = true;
    return true;
  }
  if (has_pending_work()) return true;
  auto deadline = timers_.earliest_deadline();
  if (deadline && *deadline <= time::Instant::now()) {
    // The timer itself is handled by next_message. The flag may be set with no outbound present;
    // outbound_step then just clears it.
    poll_outbound_ = true;
    return true;
  }
  // A source whose sender went is no longer watched, as wait_ready's wait finds.
  if (queue_open_ && queue_changes_.is_closed()) queue_open_ = false;
  if (availability_open_ && availability_changes_.is_closed()) availability_open_ = false;
  return false;
}

void AttachmentsPeer::notify_on(const runtime::Notify& n) {
  // Covers the two change sources only; due timers are waited for through wait_timer.
  queue_changes_.notify_on(n);
  availability_changes_.notify_on(n);
}

runtime::Task<void> AttachmentsPeer::wait_ready() {
  for (;;) {
    // The waits below only wake this loop. Whether there is work, and which flag to set for it, is
    // decided here alone.
    if (check_ready()) co_return;
    // Nothing is pending, so the availability side is watched too (poll_outbound is clear).
    auto watches = either_watch(&queue_changes_, queue_open_, &availability_changes_, availability_open_);
    auto timer = timer_wait(&timers_);
    auto woke = co_await runtime::select(std::move(watches), std::move(timer));
    int tag = woke.index == 0 ? *woke.first : *woke.second;
    // A negative tag means the sender is gone; with the flag clear, the next round parks that side
    // instead of asking it again.
    if (tag == -1) queue_open_ = false;
    if (tag == -2) availability_open_ = false;
  }
}

runtime::Task<void> AttachmentsPeer::wait_timer() { co_await timers_.next_ready(); }

// ------------------------------------------------------------------------------------- timers

runtime::Task<PeerResult<bool>> AttachmentsPeer::poll_timers() { co_return co_await poll_timers_inner(); }

// Handles at most one due timer and returns true if it did, so callers loop to drain several. It
// returns false at once when none is due and does not wait for a later one.
runtime::Task<PeerResult<bool>> AttachmentsPeer::poll_timers_inner() {
  auto deadline = timers_.earliest_deadline();
  if (!deadline || *deadline > time::Instant::now()) co_return false;
  auto item = co_await timers_.next();
  if (!item || !*item) zelto::panic("the delay queue failed to hand out a due timer");
  PeerTimer timer = std::move((**item).data);
  switch (timer.kind) {
    case PeerTimer::Kind::OutboundBackoff: {
      if (!outbound_ || !outbound_->backoff_expiry) zelto::panic("OutboundBackoff timer without its outbound");
      // The fired timer's key is cleared first, so that a later replace_outbound does not try to
      // remove it. backoff_active stays set, which tells outbound_step that the one wait has been
      // used.
      outbound_->backoff_expiry.reset();
      poll_outbound_ = true;
      break;
    }
    case PeerTimer::Kind::OutboundExpiry: {
      if (!outbound_ || !outbound_->expiry) zelto::panic("OutboundExpiry timer without its outbound");
      outbound_->expiry.reset();
      ZLOG_DEBUG(kPeerLogTarget, "Outbound expired, id " + outbound_->id.to_string());
      (void)replace_outbound(std::nullopt);
      break;
    }
    case PeerTimer::Kind::InboundExpiry: {
      if (!inbound_ || !inbound_->expiry) zelto::panic("InboundExpiry timer without its inbound");
      inbound_->expiry.reset();
      // Copied, because the inbound may change or vanish during the awaits below.
      AttachmentId id = inbound_->id;
      auto settled = co_await settle_inbound_write();
      if (!settled) co_return std::unexpected(std::move(settled.error()));
      // Settling the write can finish or replace the inbound; the expiry then no longer concerns
      // the current one.
      if (!inbound_ || inbound_->id != id) break;
      ZLOG_DEBUG(kPeerLogTarget, "Inbound expired, id " + id.to_string());
      auto back = co_await port_->return_to_queue_if_incomplete(id);
      if (!back) co_return std::unexpected(std::move(back.error()));
      (void)replace_inbound(std::nullopt);
      // The backoff is in place before the next dequeue, which is given backoffs_ and so can take
      // into account that this remote just timed out on the id.
      auto after = param_ms("attachments_peer_inflight_backoff_after_timeout_ms");
      set_backoff(id, after, false);
      break;
    }
    case PeerTimer::Kind::InboundBufferExpiry: {
      if (!inbound_ || !inbound_->buffer_expiry) zelto::panic("InboundBufferExpiry timer without its inbound");
      inbound_->buffer_expiry.reset();
      // Bytes gathered so far are written out when the buffer has waited long enough, even though
      // it may not be full.
      auto flushed = co_await flush_inbound_buffer();
      if (!flushed) co_return std::unexpected(std::move(flushed.error()));
      break;
    }
    case PeerTimer::Kind::Backoff: {
      if (!timer.id) zelto::panic("Backoff timer without an id");
      auto done = co_await on_backoff_timer(*timer.id);
      if (!done) co_return std::unexpected(std::move(done.error()));
      break;
    }
  }
  co_return true;
}

// An entry outlives its backoff. While the attachment is still wanted and the remote may have it,
// the entry lingers and this runs again after each linger interval; keeping it keeps the count, so
// a renewed failure backs off longer.
runtime::Task<PeerResult<void>> AttachmentsPeer::on_backoff_timer(AttachmentId id) {
  auto it = backoffs_.find(id);
  if (it == backoffs_.end() || !it->second.expiry) zelto::panic("Backoff timer without its entry");
  ZLOG_DEBUG(kPeerLogTarget, "Backoff expired, id " + id.to_string());
  it->second.expiry.reset();
  auto state = co_await port_->record_state(id);
  if (!state) co_return std::unexpected(std::move(state.error()));
  // Looked up again because the map may have changed during the await, which would leave the old
  // iterator dangling.
  it = backoffs_.find(id);
  if (it == backoffs_.end()) zelto::panic("Backoff entry vanished while its timer was handled");
  if (*state == RecordState::Missing || *state == RecordState::Complete || !remote_availability_->may_contain(id)) {
    backoffs_.erase(it);
    co_return PeerResult<void>{};
  }
  auto& e = it->second;
  // An entry set because the availability filter was wrong about the remote is not marked expired,
  // though it lingers like the others.
  e.expired = !e.availability_false_positive;
  auto linger = param_ms("attachments_peer_backoff_linger_interval_ms");
  e.expiry = arm_backoff(id, linger);
  // Dequeuing is worth a try only when the record is idle and the single inbound slot is free.
  if (*state == RecordState::IncompleteIdle && !inbound_) poll_inbound_ = true;
  co_return PeerResult<void>{};
}

// ------------------------------------------------------------------------------------ sending

runtime::Task<PeerResult<std::optional<BlobMessage>>> AttachmentsPeer::next_message(std::size_t budget) {
  auto r = co_await next_message_inner(budget);
  if (!r) {
    ZLOG_DEBUG(kPeerLogTarget, "Failed to produce the next blob message: " + error_text(r.error()));
    // Failures are counted here by kind, in one place for all steps, and then handed on unchanged
    // to the caller.
    peer_metrics::BLOB_ERRORS_SEND.with_labels({metrics::Label("error_type", std::string(error_label(r.error())))})
        .increment(1);
  }
  co_return r;
}

runtime::Task<PeerResult<std::optional<BlobMessage>>> AttachmentsPeer::next_message_inner(std::size_t budget) {
  using Out = PeerResult<std::optional<BlobMessage>>;
  // Timers re-armed with a zero period fall due again at once; what is left waits for the next
  // call, which the readiness wait announces.
  std::size_t rounds = timers_.size() + 8;
  // Bounded by the number of timers at the start plus a few, so zero-length periods cannot hold up
  // the sending for good.
  for (std::size_t i = 0; i < rounds; ++i) {
    auto handled = co_await poll_timers_inner();
    if (!handled) co_return Out(std::unexpected(std::move(handled.error())));
    if (!*handled) break;
  }
  // Pushed messages go out before any step runs, one per call and in the order they were pushed.
  if (!pushed_.empty()) {
    BlobMessage m = std::move(pushed_.front());
    pushed_.pop_front();
    co_return Out(std::optional<BlobMessage>(std::move(m)));
  }
  std::optional<BlobMessage> m;
  if (poll_availability_) {
    // Cleared before the await, so that a request raised while the step runs is kept for the next
    // call.
    poll_availability_ = false;
    m = co_await availability_step();
  }
  if (!m && poll_inbound_) {
    auto r = co_await inbound_step();
    if (!r) co_return r;
    m = std::move(*r);
  }
  if (!m && poll_outbound_) {
    auto r = co_await outbound_step(budget);
    if (!r) co_return r;
    m = std::move(*r);
  }
  co_return Out(std::move(m));
}

runtime::Task<std::optional<BlobMessage>> AttachmentsPeer::availability_step() {
  auto cursor = availability_cursor_;
  auto changes = co_await port_->local_availability_changes(cursor);
  // The cursor moves on even when the list of ids is empty and nothing is sent, so the next call
  // asks only for what changed after this point.
  availability_cursor_ = changes.counter;
  if (auto* ids = std::get_if<std::vector<AttachmentId>>(&changes.changes)) {
    if (ids->empty()) co_return std::nullopt;
    ZLOG_DEBUG(kPeerLogTarget, fmt::format("Sending availability of {} Ids", ids->size()));
    auto m = detail::ids_message(std::move(*ids));
    co_return m;
  }
  auto& data = std::get<std::shared_ptr<const std::vector<std::uint8_t>>>(changes.changes);
  ZLOG_DEBUG(kPeerLogTarget, fmt::format("Sending availability data ({} bytes)", data ? data->size() : 0));
  auto m = detail::data_message(std::move(data));
  co_return m;
}

runtime::Task<PeerResult<std::optional<BlobMessage>>> AttachmentsPeer::inbound_step() {
  using Out = PeerResult<std::optional<BlobMessage>>;
  // After a successful dequeue poll_inbound_ is still set; the next call ends up here and clears
  // it. Clearing the inbound sets it again.
  if (inbound_) {
    poll_inbound_ = false;
    co_return Out(std::nullopt);
  }
  const RemoteAvailabilityView& remote = *remote_availability_;
  auto dequeued = co_await port_->dequeue_incomplete(backoffs_, remote);
  if (!dequeued) co_return Out(std::unexpected(std::move(dequeued.error())));
  if (!*dequeued) {
    ZLOG_TRACE(kPeerLogTarget, "Nothing to dequeue");
    poll_inbound_ = false;
    co_return Out(std::nullopt);
  }
  const AttachmentView& att = **dequeued;
  auto timeout = param_ms("attachments_peer_inflight_timeout_ms");
  auto key = arm_kind(PeerTimer::Kind::InboundExpiry, timeout);
  auto valid = att.valid_len();
  // Cannot go below zero, even if more bytes are valid than the length says.
  std::uint64_t missing_len = att.len() > valid ? att.len() - valid : 0;
  bool unfiltered = remote_availability_->is_unfiltered();
  auto in = detail::make_inbound(att.id(), key, missing_len, unfiltered);
  (void)replace_inbound(std::move(in));
  // Only the gaps are requested, so an attachment that was partly fetched before is resumed and
  // not started over.
  auto missing = att.missing_ranges();
  auto ranges = detail::wire_ranges(missing);
  auto m = detail::get_message(att.id(), std::move(ranges));
  co_return Out(std::move(m));
}

runtime::Task<PeerResult<std::optional<BlobMessage>>> AttachmentsPeer::outbound_step(std::size_t budget_in) {
  using Out = PeerResult<std::optional<BlobMessage>>;
  if (!outbound_) {
    poll_outbound_ = false;
    co_return Out(std::nullopt);
  }
  // At least one byte, since a zero budget would make c zero below and servable ranges would look
  // unavailable.
  const std::uint64_t budget = std::max<std::uint64_t>(budget_in, 1);
  const std::uint64_t readahead = param("attachments_peer_max_outbound_attachment_readahead");
  AttachmentId id = outbound_->id;
  // Looked up afresh on each step, so an attachment that has gone since the request is answered
  // with NotFound.
  auto found = co_await port_->get_attachment_for_transfer(id);
  if (!found) co_return Out(std::unexpected(std::move(found.error())));
  if (!*found) {
    ZLOG_DEBUG(kPeerLogTarget, "Replying with NotFound " + id.to_string());
    (void)replace_outbound(std::nullopt);
    auto m = detail::err_message(id, msg::AttachmentErrorKind::NotFound);
    co_return Out(std::move(m));
  }
  AttachmentRef att = std::move(*found);
  std::optional<BlobMessage> chunk;
  // Counted before the loop, since ranges that cannot be served yet go to the back of the same
  // queue. Each one is tried at most once per step.
  const std::size_t passes = outbound_->ranges.size();
  for (std::size_t pass = 0; pass < passes && !chunk; ++pass) {
    if (outbound_->ranges.empty()) zelto::panic("outbound ranges ran out within the counted passes");
    auto [o, l] = outbound_->ranges.front();
    outbound_->ranges.pop_front();
    // Empty ranges and those reaching past the end are dropped without a reply. The sum saturates,
    // so a huge offset fails this test too.
    if (l == 0 || sat_add(o, l) > att->len()) continue;
    ByteRange buffered{outbound_->buffer_offset, outbound_->buffer_data.size()};
    if (intersect({o, l}, buffered).second == 0) {
      // Reads more than one chunk's worth at a time. For a range {0, 100000}, a budget of 16384
      // and a readahead of 65536, the first read takes 65536 bytes, if they are valid, and serves
      // four chunks.
      auto r = std::min<std::uint64_t>(l, std::max(budget, readahead));
      auto [s, k] = att->valid_range(o, r);
      if (k != 0) {
        ZLOG_TRACE(kPeerLogTarget, fmt::format("get_attachment_chunk, id {}, offset {}, len {}", id.to_string(), s, k));
        std::optional<runtime::JoinHandle<PeerResult<base::HeadroomBytes>>> ahead;
        // Taken out of the outbound whether or not it fits, so that a new read ahead can be
        // started further down.
        ahead.swap(outbound_->reading);
        PeerResult<base::HeadroomBytes> bytes;
        // The earlier read is used only if it starts at the wanted offset and does not exceed what
        // is valid now. Being shorter is fine: the chunk is cut to the buffer and the rest stays
        // queued.
        if (ahead && outbound_->reading_offset == s && outbound_->reading_len != 0 && outbound_->reading_len <= k) {
          auto joined = co_await ahead->join();
          if (!joined) co_return Out(std::unexpected(PeerError::other("the read ahead of " + id.to_string() +
                                                                      " ended without its bytes")));
          bytes = std::move(*joined);
        } else {
          if (ahead) ahead->abort();
          bytes = co_await port_->read_exact(id, s, k);
        }
        if (!bytes) co_return Out(std::unexpected(std::move(bytes.error())));
        outbound_->buffer_data = std::move(*bytes);
        outbound_->buffer_offset = s;
        buffered = ByteRange{s, outbound_->buffer_data.size()};
      }
    }
    auto [p, q] = intersect({o, l}, buffered);
    auto c = std::min(q, budget);
    if (c == 0) {
      // None of these bytes are available yet; the range waits at the back while the others get
      // their turn.
      outbound_->ranges.emplace_back(o, l);
      continue;
    }
    auto& buf = outbound_->buffer_data;
    auto rel = static_cast<std::size_t>(p - outbound_->buffer_offset);
    // A chunk that ends the buffer takes its block (what it skips joins the room for the frame's
    // head); one inside it is copied out, since the rest stays buffered.
    base::HeadroomBytes bytes;
    if (rel + c == buf.size()) {
      bytes = std::move(buf);
      buf = {};
      bytes.keep(rel, static_cast<std::size_t>(c));
    } else {
      bytes = base::HeadroomBytes::copy_of(buf.view().subspan(rel, static_cast<std::size_t>(c)), message::kChunkHeadRoom);
    }
    if (p < o || p + c > o + l) zelto::panic("outbound chunk outside its range");
    // What lies on either side of the chunk is queued again. Range {0, 100} with bytes 30 to 60
    // buffered and a budget of 20 sends 30 to 50 and leaves {0, 30} and {50, 50}.
    if (p > o) outbound_->ranges.emplace_back(o, p - o);
    if (p + c < o + l) outbound_->ranges.emplace_back(p + c, o + l - p - c);
    // Starts only when this chunk used up the buffer, so one buffer and one read at most are held.
    // In the example of 100000 bytes that is after the fourth chunk, with 34464 bytes left to
    // read.
    if (p + c < o + l && outbound_->buffer_data.empty() && !outbound_->reading) {
      // The rest of the range is read while this chunk goes out.
      auto r = std::min<std::uint64_t>(o + l - p - c, std::max(budget, readahead));
      auto [s, k] = att->valid_range(p + c, r);
      // Valid bytes that begin later would not continue this chunk, so they are not read in
      // advance.
      if (k != 0 && s == p + c) {
        auto run = read_run(port_, id, s, k);
        // The handle is kept in the outbound: a later step joins or aborts it, and
        // replace_outbound aborts it.
        outbound_->reading.emplace(runtime::Handle::current().spawn("attachments outbound read", std::move(run)));
        outbound_->reading_offset = s;
        outbound_->reading_len = k;
      }
    }
    ZLOG_DEBUG(kPeerLogTarget, fmt::format("Outbound data, id {}, offset {}, len {}", id.to_string(), p, c));
    chunk.emplace(detail::chunk_message(id, p, std::move(bytes)));
  }
  if (outbound_->ranges.empty()) {
    ZLOG_DEBUG(kPeerLogTarget, "Attachment " + id.to_string() + " completely sent");
    (void)replace_outbound(std::nullopt);
    // With a chunk in hand the flag stays set; the next call finds no outbound and clears it then.
    if (!chunk) poll_outbound_ = false;
    co_return Out(std::move(chunk));
  }
  if (chunk) {
    // Progress was made, so a later gap may wait through a backoff again, and the expiry is pushed
    // out by a full timeout.
    outbound_->backoff_active = false;
    drop_timer(outbound_->backoff_expiry);
    if (!outbound_->expiry) zelto::panic("an outbound without its expiry timer");
    move_timer(*outbound_->expiry, param_ms("attachments_peer_inflight_timeout_ms"));
    co_return Out(std::move(chunk));
  }
  // All bytes of a complete attachment are valid, so any range that passed the bounds check must
  // have given a chunk.
  if (att->is_complete()) zelto::panic("ranges of a complete attachment could not be served");
  // The remote is kept waiting at most once between chunks. If backoff is disabled, or one has
  // already passed without new bytes, the answer is Incomplete.
  bool reply_incomplete = !outbound_backoff_enabled_ || outbound_->backoff_active;
  if (!reply_incomplete) {
    auto inflight = co_await port_->is_inflight(id);
    if (!inflight) co_return Out(std::unexpected(std::move(inflight.error())));
    // Waiting makes sense only while the attachment is itself being fetched, since more bytes may
    // then arrive.
    if (*inflight) {
      ZLOG_DEBUG(kPeerLogTarget, "Setting up outbound backoff for " + id.to_string());
      outbound_->backoff_active = true;
      auto wait = param_ms("attachments_peer_outbound_data_incomplete_backoff_ms");
      outbound_->backoff_expiry = arm_kind(PeerTimer::Kind::OutboundBackoff, wait);
      // Quiet until the backoff timer sets the flag again, so the loop does not retry ranges that
      // still lack data.
      poll_outbound_ = false;
      co_return Out(std::nullopt);
    }
  }
  ZLOG_DEBUG(kPeerLogTarget, "Replying with Incomplete " + id.to_string());
  (void)replace_outbound(std::nullopt);
  auto m = detail::err_message(id, msg::AttachmentErrorKind::Incomplete);
  co_return Out(std::move(m));
}

}  // namespace zelto::peer::transfer
