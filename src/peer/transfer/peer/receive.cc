// Applying what the remote sends: its requests, the chunks of the attachment being fetched, its
// refusals and its availability.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "logging/panic.h"
#include "peer/transfer/peer/attachments_peer.h"
#include "peer/transfer/peer/peer_metrics.h"

namespace zelto::peer::transfer {

namespace msg = transfer::message;
using logging::field;

// Wraps receive_inner so that an error from any kind of message is logged and counted by label in
// one place; the error itself still goes back to the caller.
runtime::Task<PeerResult<void>> AttachmentsPeer::receive_message(BlobMessage message,
                                                                 const CheckPermission& permission) {
  auto r = co_await receive_inner(std::move(message), permission);
  if (!r) {
    ZLOG_DEBUG(kPeerLogTarget, "error receiving blob", field("error", error_text(r.error())));
    peer_metrics::BLOB_ERRORS_RECV.with_labels({metrics::Label("error_type", std::string(error_label(r.error())))})
        .increment(1);
  }
  co_return r;
}

runtime::Task<PeerResult<void>> AttachmentsPeer::receive_inner(BlobMessage message,
                                                               const CheckPermission& permission) {
  auto& v = message.variant();
  if (auto* get = std::get_if<msg::AttachmentGetPayload>(&v)) {
    msg::AttachmentGetPayload taken = std::move(*get);
    co_return co_await on_interest(std::move(taken), permission);
  }
  if (auto* chunk = std::get_if<msg::AttachmentChunkPayload>(&v)) {
    msg::AttachmentChunkPayload taken = std::move(*chunk);
    co_return co_await on_inbound_update(std::move(taken));
  }
  if (auto* err = std::get_if<msg::AttachmentErrPayload>(&v)) {
    msg::AttachmentErrPayload taken = std::move(*err);
    co_return co_await on_error_reply(std::move(taken));
  }
  if (auto* data = std::get_if<msg::AttachmentAvailabilityDataPayload>(&v)) {
    co_return on_availability_data(data->data());
  }
  if (auto* ids = std::get_if<msg::AttachmentAvailabilityIdsPayload>(&v)) {
    on_availability_ids(ids->ids);
    co_return PeerResult<void>{};
  }
  // A message of any other kind is accepted without effect and is not an error.
  co_return PeerResult<void>{};
}

runtime::Task<PeerResult<void>> AttachmentsPeer::on_interest(msg::AttachmentGetPayload get,
                                                             const CheckPermission& permission) {
  // A request without ranges is a cancel, the same form on_inbound_update sends for a chunk it
  // does not want. It drops the outbound only if that is for the same id, so a late cancel cannot
  // stop a newer transfer.
  if (get.ranges.empty()) {
    if (outbound_ && outbound_->id == get.id) (void)replace_outbound(std::nullopt);
    co_return PeerResult<void>{};
  }
  auto max_outbound = param("attachments_peer_max_concurrent_outbound");
  // Tested before the links are looked up, so a busy peer refuses without asking the store. With a
  // limit of 4, a request that finds 4 active is told Busy.
  if (port_->active_outbound().load() >= max_outbound) {
    auto busy = detail::err_message(get.id, msg::AttachmentErrorKind::Busy);
    push_message(std::move(busy));
    co_return PeerResult<void>{};
  }
  // Read once, before the awaits, so that the decision and the log lines below agree even if the
  // setting changes meanwhile.
  const bool checks = *permission_checks_.borrow();
  auto links = co_await port_->attachment_links(get.id);
  if (!links) co_return std::unexpected(std::move(links.error()));
  const bool link_found = !links->empty();
  bool found_permission = false;
  if (checks) {
    for (const auto& link : *links) {
      auto allowed = co_await permission.has_read_permission(link.collection, link.document, get.id);
      // One permitting link is enough. A check that fails with an error counts as no permission
      // through that link, and the search goes on with the next.
      if (allowed && *allowed) {
        found_permission = true;
        break;
      }
    }
  } else {
    // Without permission checks only what a stored document links is served: the id alone
    // must not open every file of the store to any remote.
    found_permission = link_found;
  }
  auto peers = fmt::format("({}, {})", local_peer_id_.debug(), remote_peer_id_.debug());
  if (found_permission) {
    ZLOG_DEBUG(kPeerLogTarget, "accepting the AttachmentGet request", field("attachment_id", get.id.to_string()),
               field("peers", peers), field("enable_attachment_permission_checks", checks),
               field("link_found", link_found), field("found_permission", found_permission));
    auto timeout = param_ms("attachments_peer_inflight_timeout_ms");
    // The timer is armed first because the outbound carries its key.
    auto key = arm_kind(PeerTimer::Kind::OutboundExpiry, timeout);
    // A request may list no more ranges than are served; the requester asks again for the rest.
    auto out = detail::make_outbound(get.id, get.ranges, kMaxRequestRanges, key);
    (void)replace_outbound(std::move(out));
    co_return PeerResult<void>{};
  }
  // NotAllowed tells the remote that a link exists but none grants it access. With checks off a
  // refusal is always NotFound, since found_permission then equals link_found.
  auto kind = link_found ? msg::AttachmentErrorKind::NotAllowed : msg::AttachmentErrorKind::NotFound;
  ZLOG_DEBUG(kPeerLogTarget, "rejecting the AttachmentGet request", field("attachment_id", get.id.to_string()),
             field("peers", peers), field("enable_attachment_permission_checks", checks),
             field("link_found", link_found), field("found_permission", found_permission),
             field("err", std::string(msg::to_string(kind))));
  auto refusal = detail::err_message(get.id, kind);
  push_message(std::move(refusal));
  co_return PeerResult<void>{};
}

runtime::Task<PeerResult<void>> AttachmentsPeer::on_inbound_update(msg::AttachmentChunkPayload chunk) {
  // A chunk for anything but the current fetch is dropped and answered with a cancel, so that the
  // remote stops sending that attachment.
  if (!inbound_ || inbound_->id != chunk.id) {
    auto cancel = detail::get_message(chunk.id, {});
    push_message(std::move(cancel));
    co_return PeerResult<void>{};
  }
  ZLOG_DEBUG(kPeerLogTarget, fmt::format("Inbound data for id {}, offset {}, len {}", chunk.id.to_string(), chunk.offset,
                                  chunk.chunk.size()));
  const auto flush_after = param_ms("attachments_peer_inbound_buffer_flush_timeout_ms");
  // Taken before any flush is awaited, so the expiry set at the end counts from the chunk's
  // arrival and not from the end of a slow write.
  const auto now = time::Instant::now();
  bool pending = !chunk.chunk.empty();
  // Each round either takes the whole chunk or flushes, which empties the buffer or ends the
  // fetch; so two rounds do, and the bound only guards against a fault here.
  for (int round = 0; pending && inbound_; ++round) {
    if (round > 3) zelto::panic("an inbound chunk was not taken after a flush");
    // Bound afresh in each round, because a flush can end the fetch and leave inbound_ empty.
    auto& in = *inbound_;
    // The limit shrinks near the end of an attachment, so the last bytes need not wait for the
    // buffer timer: with an unwritten_len() of 100, a 100-byte chunk is flushed at once.
    const std::uint64_t flush_at = std::min<std::uint64_t>(in.unwritten_len(), kMaxInboundBuffer);
    const bool first = in.buffer_pieces.empty();
    // An empty buffer takes a chunk at any offset; otherwise the chunk must start exactly where
    // the buffer ends. A buffer at offset 100 with 50 bytes takes a chunk at 150, while one at 200
    // forces a flush first. The subtraction comes before the sum so that the sum cannot wrap
    // round.
    if (first || (in.buffer_len <= std::numeric_limits<std::uint64_t>::max() - in.buffer_offset &&
                  in.buffer_offset + in.buffer_len == chunk.offset)) {
      if (first) {
        in.buffer_offset = chunk.offset;
        drop_timer(in.buffer_expiry);
        // Armed for the first piece only: later pieces do not put the flush off, which bounds how
        // long bytes stay buffered.
        in.buffer_expiry = arm_kind(PeerTimer::Kind::InboundBufferExpiry, flush_after);
      }
      in.buffer_len += chunk.chunk.size();
      in.buffer_pieces.push_back(detail::buffered_piece(std::move(chunk.chunk)));
      pending = false;
      if (in.buffer_len >= flush_at) {
        auto f = co_await flush_inbound_buffer();
        if (!f) co_return f;
      }
    } else {
      auto f = co_await flush_inbound_buffer();
      if (!f) co_return f;
    }
  }
  if (inbound_) {
    // Each fetch must own an expiry timer, and each chunk taken for it pushes that timer back.
    if (!inbound_->expiry) zelto::panic("an inbound without its expiry timer");
    timers_.reset_at(*inbound_->expiry, now + param_ms("attachments_peer_inflight_timeout_ms"));
  }
  co_return PeerResult<void>{};
}

namespace receive_detail {
// The port is held by the task, which may outlive the machine that spawned it until it stops.
runtime::Task<PeerResult<UpdateOutcome>> write_run(std::shared_ptr<const PeerPort> port, AttachmentId id,
                                                   std::uint64_t offset, blob_storage::BytePieces bytes) {
  co_return co_await port->update_attachment(id, offset, std::move(bytes));
}
}  // namespace receive_detail

// Waits for the background write, if there is one, and applies its outcome. The fetch may be over
// afterwards, so callers must look at inbound_ again.
runtime::Task<PeerResult<void>> AttachmentsPeer::settle_inbound_write() {
  if (!inbound_ || !inbound_->writing) co_return PeerResult<void>{};
  // The handle leaves inbound_ before the await, so a write is joined only once.
  runtime::JoinHandle<PeerResult<UpdateOutcome>> writing = std::move(*inbound_->writing);
  inbound_->writing.reset();
  inbound_->writing_len = 0;
  AttachmentId id = inbound_->id;
  auto joined = co_await writing.join();
  // The outer failure means the task gave no result; the inner one below is the write's own error.
  if (!joined) co_return std::unexpected(PeerError::other("the write of received bytes of " + id.to_string() +
                                                          " ended without an outcome"));
  if (!*joined) co_return std::unexpected(std::move(joined->error()));
  co_return co_await take_update_outcome(std::move(id), std::move(**joined));
}

// Settles the earlier write before starting another, so a fetch has at most one write in flight
// and missing_len is up to date when it is compared below.
runtime::Task<PeerResult<void>> AttachmentsPeer::flush_inbound_buffer() {
  auto settled = co_await settle_inbound_write();
  if (!settled) co_return settled;
  // The settled write may have completed or ended the fetch, and then nothing is left to flush.
  if (!inbound_ || inbound_->buffer_pieces.empty()) co_return PeerResult<void>{};
  drop_timer(inbound_->buffer_expiry);
  AttachmentId id = inbound_->id;
  const std::uint64_t offset = inbound_->buffer_offset;
  blob_storage::BytePieces bytes = detail::run_of(std::move(inbound_->buffer_pieces));
  inbound_->buffer_pieces = {};
  inbound_->buffer_len = 0;
  ZLOG_DEBUG(kPeerLogTarget, fmt::format("Flushing inbound buffer for id {}, offset {}, len {}", id.to_string(), offset,
                                  bytes.size()));
  const auto error_backoff = param_ms("attachments_peer_inbound_error_backoff_ms");
  // Compared by subtraction, since offset + size could itself wrap. At 9 below the largest offset,
  // 9 bytes still fit and 10 do not.
  if (bytes.size() > std::numeric_limits<std::uint64_t>::max() - offset) {
    // Bytes whose end wraps round the offsets lie past any attachment: not written, and the
    // remote that sent them is avoided for a while.
    auto back = co_await port_->return_to_queue_if_incomplete(id);
    if (!back) co_return std::unexpected(std::move(back.error()));
    set_backoff(id, error_backoff, false);
    (void)replace_inbound(std::nullopt);
    co_return PeerResult<void>{};
  }
  // With 100 bytes missing, a run of 40 goes to a task and its outcome is taken by the next
  // settle. If that leaves 60, a run of 60 is awaited below instead, so completion is handled
  // before this call returns.
  if (bytes.size() < inbound_->missing_len) {
    // Short of completing the attachment: written while the next chunks arrive, so that the
    // link and the disk work at once.
    const std::uint64_t len = bytes.size();
    auto run = receive_detail::write_run(port_, id, offset, std::move(bytes));
    inbound_->writing.emplace(runtime::Handle::current().spawn("attachments inbound write", std::move(run)));
    inbound_->writing_len = len;
    co_return PeerResult<void>{};
  }
  auto outcome = co_await port_->update_attachment(id, offset, std::move(bytes));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return co_await take_update_outcome(std::move(id), std::move(*outcome));
}

// Brings the fetch in line with what the store reports after a write. An outcome without an
// attachment ends the fetch, as does a complete one; an incomplete one where nothing was written
// also sets a backoff.
runtime::Task<PeerResult<void>> AttachmentsPeer::take_update_outcome(AttachmentId id, UpdateOutcome outcome) {
  if (!outcome.attachment) {
    (void)replace_inbound(std::nullopt);
    co_return PeerResult<void>{};
  }
  const AttachmentView& att = *outcome.attachment;
  if (inbound_) {
    auto valid = att.valid_len();
    // Clamped at 0, because the unsigned difference would otherwise wrap to a huge count.
    inbound_->missing_len = att.len() > valid ? att.len() - valid : 0;
    if (att.is_complete()) {
      (void)replace_inbound(std::nullopt);
    } else if (!outcome.written) {
      set_backoff(id, param_ms("attachments_peer_inbound_error_backoff_ms"), false);
      (void)replace_inbound(std::nullopt);
    }
  }
  // Progress is reported even when the fetch was just dropped, so the change that completes an
  // attachment is announced too.
  if (outcome.ranges_changed) {
    AttachmentRef changed = outcome.attachment;
    co_await port_->notify_callbacks_progress(std::move(changed));
  }
  co_return PeerResult<void>{};
}

runtime::Task<PeerResult<void>> AttachmentsPeer::on_error_reply(msg::AttachmentErrPayload err) {
  if (!inbound_ || inbound_->id != err.id) co_return PeerResult<void>{};
  // The write in flight is settled first, so that its bytes count when the store decides whether
  // the attachment is still incomplete.
  auto settled = co_await settle_inbound_write();
  if (!settled) co_return settled;
  // Settling may have ended the fetch, for instance by completing it; the refusal then no longer
  // matters.
  if (!inbound_ || inbound_->id != err.id) co_return PeerResult<void>{};
  // Copied out because replace_inbound below discards the fetch it belongs to.
  const bool no_remote_availability = inbound_->no_remote_availability;
  AttachmentId id = inbound_->id;
  auto back = co_await port_->return_to_queue_if_incomplete(id);
  if (!back) co_return std::unexpected(std::move(back.error()));
  (void)replace_inbound(std::nullopt);
  switch (err.err) {
    case msg::AttachmentErrorKind::Incomplete:
      set_backoff(id, param_ms("attachments_peer_inbound_incomplete_backoff_ms"), false);
      break;
    case msg::AttachmentErrorKind::NotAllowed:
    case msg::AttachmentErrorKind::Busy:
      set_backoff(id, param_ms("attachments_peer_inbound_error_backoff_ms"), false);
      break;
    case msg::AttachmentErrorKind::NotFound:
      // Without this flag, the refusal contradicts what the remote advertised, so the backoff is
      // marked as a false positive and later availability news can lift it. With the flag set, a
      // plain backoff is set only if the availability known now may contain the id.
      if (no_remote_availability) {
        if (remote_availability_->may_contain(id)) {
          set_backoff(id, param_ms("attachments_peer_inbound_error_backoff_ms"), false);
        }
      } else {
        set_backoff(id, param_ms("attachments_peer_inbound_availability_false_positive_ms"), true);
      }
      break;
  }
  co_return PeerResult<void>{};
}

void AttachmentsPeer::on_availability_ids(const std::vector<AttachmentId>& ids) {
  bool wake = false;
  for (const auto& id : ids) {
    remote_availability_->add_id(id);
    auto it = backoffs_.find(id);
    if (it == backoffs_.end()) {
      // An id without a backoff can be tried at once. One held by an ordinary backoff stays held
      // and does not by itself cause a poll.
      wake = true;
    } else if (it->second.availability_false_positive) {
      (void)remove_backoff(id);
      wake = true;
    }
  }
  if (wake) poll_inbound_ = true;
}

PeerResult<void> AttachmentsPeer::on_availability_data(const std::vector<std::uint8_t>& data) {
  auto decoded = port_->decode_remote_availability(data);
  // On a decoding error the previous availability stays in place.
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  remote_availability_ = std::move(*decoded);
  // Gathered first and removed afterwards, so that backoffs_ does not change while it is iterated.
  std::vector<AttachmentId> cleared;
  for (const auto& [id, entry] : backoffs_) {
    if (entry.availability_false_positive && remote_availability_->may_contain(id)) cleared.push_back(id);
  }
  for (const auto& id : cleared) (void)remove_backoff(id);
  poll_inbound_ = true;
  return {};
}

}  // namespace zelto::peer::transfer
