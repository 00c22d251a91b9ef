/*
 * Takes the remote's update chunks and cancellations, builds up one file at a time and keeps the
 * stored stream meta in step with it. receive_update has ensure_active judge the chunk's index,
 * appends the data through a streamer and, once the file is complete, passes it to
 * handle_full_update_received, which has the documents peer process it. The state goes from Idle
 * through Active to Received, and force_progress_decision turns Received into an Ack or Nack and
 * into Idle on the next index. Calls take the sequencer by value and give one back only on
 * success, so after an error there is no state to continue with.
 */
#include "sync_docs/machine/inbound_sync/sequencer.h"

#include <cmath>

#include <fmt/format.h>

#include "sync_docs/diagnostics/metrics.h"
#include "sync_docs/metadata/records/session_state.h"
#include "sync_docs/update/integrate/receive.h"
#include "types/overloaded.h"

namespace zelto::sync_docs::machine::inbound_sync {
namespace {
constexpr std::string_view kTarget = "zelto_sync_docs::machine::inbound_sync";

using error::Error;
using error::ResetRequired;
using error::SessionDiscontinuity;
using types::Overloaded;

// The reason of the Nack owed for a file its sender canceled.
constexpr std::string_view kCanceledBySender = "Update was canceled by sender";

std::string debug_index(const std::optional<UpdateFileIndex>& i) {
  return i ? fmt::format("Some({})", i->value()) : std::string("None");
}

// Quotes and backslashes in the reason get a backslash in front, so that the quoted text keeps a
// clear end. Other characters are copied as they are.
std::string debug_nack(const std::optional<metadata::NackInfo>& n) {
  if (!n) return "None";
  std::string quoted;
  for (char c : n->reason.str()) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return "Some(NackInfo { reason: \"" + quoted + "\" })";
}

std::string debug_redundancy(const std::optional<float>& r) { return r ? fmt::format("Some({})", *r) : "None"; }

Error discontinuity(SessionDiscontinuity d) { return Error(ResetRequired(std::move(d))); }

// The remote's declared size decides how much this peer stores for one file: a declaration above
// what any peer writes is refused before anything is stored, by resetting the session.
std::optional<Error> check_declared_size(const message::UpdatePayload& chunk) {
  // The limit itself is still accepted, and an empty result means that the chunk may go on.
  if (chunk.total_size() <= message::kMaxUpdateTotalSize) return std::nullopt;
  return Error(ResetRequired::data_verification_failure(error::dyn_error(
      fmt::format("Received update file chunk declaring a total size above the limit: index = {}, total size = {}, "
                  "limit = {}",
                  chunk.index().value(), chunk.total_size(), message::kMaxUpdateTotalSize))));
}

// Cleanup on the way to reporting another error. A failed removal is therefore only logged, so
// that it does not hide the error that led here.
runtime::Task<void> delete_failed_file(const storage::UpdateFile& file) {
  // The copy lives in the coroutine frame, so the store and path used after a suspension do not
  // depend on the caller's object.
  const storage::UpdateFile f = file;
  if (!(co_await f.store().exist(f.path()))) co_return;
  if (auto removed = co_await f.store().remove(f.path()); !removed) {
    ZLOG_WARN(kTarget, "unable to delete failed inbound update file",
              logging::field("error", removed.error().message()));
  }
}

// After a chunk that left the file incomplete: the stream meta is stored for the file's first
// chunk (and its last, which does not come here), never in between; a failure is retried with the
// next chunk, since the written offset then stays 0.
runtime::Task<void> handle_partial_update_received(InboundActive& active, DocsMachineInternalState& inner,
                                                   std::uint64_t received_at_ms) {
  const bool is_last_chunk = active.offset() == active.total_size();
  // With a total of 5000 and chunks of 1000, the first chunk stores offset 1000 and the next three
  // return here. The stored offset may thus lag behind the file, which resume preparation makes up
  // for by going by the file's size.
  if (active.last_metadata_write_offset != 0 && !is_last_chunk) co_return;
  ZLOG_TRACE(kTarget, "persisting stream metadata for first or last chunk",
             logging::field("current_offset", active.offset()),
             logging::field("last_metadata_write_offset", active.last_metadata_write_offset),
             logging::field("is_last_chunk", is_last_chunk));
  auto txn = co_await inner.documents_peer.metadata().write_transaction();
  // Not passed on as an error: the chunk is already in the file, and losing this write costs only
  // the early record of the position.
  if (!txn) {
    ZLOG_DEBUG(kTarget, "failed to persist stream metadata after writing update file chunk",
               logging::field("error", txn.error().message()));
    co_return;
  }
  // No time of a last received update is given, since an unfinished file has not updated anything
  // yet.
  auto persisted =
      co_await persist_stream_meta(std::move(*txn), received_at_ms, active.to_inbound_stream_meta(), std::nullopt);
  if (!persisted) {
    ZLOG_DEBUG(kTarget, "failed to persist stream metadata after writing update file chunk",
               logging::field("error", persisted.error().message()));
    co_return;
  }
  ZLOG_TRACE(kTarget, "stream metadata persisted successfully");
  // Set only after the commit succeeded. Setting it earlier would turn a failed write into one
  // that is not tried again.
  active.last_metadata_write_offset = active.offset();
}

}  // namespace

// One span for each file. The cycle moves along from InboundActive to InboundReceived, so
// receiving and processing a file are logged under the same span.
InboundCycle::InboundCycle(UpdateFileIndex index)
    : span_(logging::Level::Info, "inbound_cycle"), index_(index) {}

// An unfinished file owes no Nack, so that field stays empty.
metadata::InboundStreamMeta InboundActive::to_inbound_stream_meta() const {
  return metadata::InboundStreamMeta{index, offset(), total_size(), std::nullopt};
}

// The stored record names the file expected next, while Received names the one finished, so the
// index goes back by one: 4 gives Received 3. At 0 it wraps to the largest value, and next_index
// leads back to 0. The redundancy is not part of the record and is therefore unknown after a
// resume.
InboundReceived InboundReceived::new_when_resuming(UpdateFileIndex next, std::optional<metadata::NackInfo> nack) {
  const UpdateFileIndex index = previous_index(next);
  return InboundReceived{index, InboundCycle(index), std::move(nack), std::nullopt};
}

// Received 3 is stored as index 4 with offset 0 and total 0. The Nack is stored with it, so one
// that is still owed outlives the session.
metadata::InboundStreamMeta InboundReceived::to_inbound_stream_meta() const {
  return metadata::InboundStreamMeta{next_index(index), 0, 0, nack_info};
}

// The meaning depends on the state: Idle gives the file still to come, or nothing if any would do,
// whereas Active and Received give the file they hold. receive_update_canceled compares against
// this.
std::optional<UpdateFileIndex> InboundUpdateSequencer::current_index() const {
  return std::visit(Overloaded{
                        [](const InboundIdle& s) { return s.expected_index; },
                        [](const InboundActive& s) { return std::optional<UpdateFileIndex>(s.index); },
                        [](const InboundReceived& s) { return std::optional<UpdateFileIndex>(s.index); },
                    },
                    state_);
}

// Idle expecting 4 and Received 3 without a Nack give the same record, so the stored form cannot
// tell them apart. Both lead to the same Ack for offset 0 of index 4.
metadata::InboundStreamMeta InboundUpdateSequencer::to_inbound_stream_meta() const {
  return std::visit(Overloaded{
                        [](const InboundIdle& s) { return metadata::InboundStreamMeta{s.expected_index, 0, 0, {}}; },
                        [](const InboundActive& s) { return s.to_inbound_stream_meta(); },
                        [](const InboundReceived& s) { return s.to_inbound_stream_meta(); },
                    },
                    state_);
}

// Tests compare these strings literally, so a change of wording or spacing here has to be made
// there too.
std::string InboundUpdateSequencer::debug() const {
  return std::visit(
      Overloaded{
          [](const InboundIdle& s) { return "Idle { expected_index: " + debug_index(s.expected_index) + " }"; },
          [](const InboundActive& s) { return fmt::format("Active {{ index: {} }}", s.index.value()); },
          [](const InboundReceived& s) {
            return fmt::format("Received {{ index: {}, redundancy: {}, nack_info: {} }}", s.index.value(),
                               debug_redundancy(s.redundancy), debug_nack(s.nack_info));
          },
      },
      state_);
}

// Idle and Active come back unchanged and would give the same decision again. Received is used up
// by the call: its Nack or ratio is delivered once, and a second call on the returned sequencer
// gives a plain Ack for the same index.
std::pair<message::ProgressDecision, InboundUpdateSequencer> InboundUpdateSequencer::force_progress_decision(
    InboundUpdateSequencer s) {
  if (auto* idle = std::get_if<InboundIdle>(&s.state_)) {
    message::AckPayload ack{idle->expected_index, 0, std::nullopt};
    return {message::ProgressDecision(ack), std::move(s)};
  }
  if (auto* active = std::get_if<InboundActive>(&s.state_)) {
    // Built before s is moved, because active points into it. Active 4 with 1500 bytes written
    // asks the remote to go on at offset 1500 of index 4.
    message::AckPayload ack{active->index, active->offset(), std::nullopt};
    return {message::ProgressDecision(ack), std::move(s)};
  }
  InboundReceived& received = std::get<InboundReceived>(s.state_);
  const UpdateFileIndex next = next_index(received.index);
  std::optional<message::ProgressDecision> decision;
  // A Nack takes precedence and has no place for a ratio, so one that is present is only logged.
  // The Nack names the next index, not the refused file: after Received 3 it carries 4.
  if (received.nack_info) {
    if (received.redundancy) {
      ZLOG_TRACE(kTarget, "dropping redundancy provided for Nack", logging::field("redundancy", *received.redundancy));
    }
    decision.emplace(message::NackPayload{next, message::NackType::Everything, std::move(received.nack_info->reason)});
  } else {
    std::optional<message::LossyRatio> ratio;
    if (received.redundancy) ratio = message::LossyRatio(*received.redundancy);
    decision.emplace(message::AckPayload{next, 0, ratio});
  }
  // The decision already owns the reason and ratio, so nothing of the old state is needed any
  // more.
  return {std::move(*decision), InboundUpdateSequencer::idle(next)};
}

// Only judges the index and changes nothing. For Received 3, a chunk of 3 is a repeat, 4 starts a
// new file, and 5 is a discontinuity that reports 5 received and 4 expected.
error::Result<ChunkContinuity> ensure_active(const InboundUpdateSequencer& s, UpdateFileIndex index) {
  using UnexpectedIndex = SessionDiscontinuity::UnexpectedUpdateIndex;
  const auto unexpected = [&](UpdateFileIndex expected) -> error::Result<ChunkContinuity> {
    return std::unexpected(discontinuity(UnexpectedIndex{index.value(), expected.value()}));
  };
  if (const auto* idle = std::get_if<InboundIdle>(&s.state())) {
    // Without an expected index, as in a first session, the remote chooses where the numbering
    // starts.
    if (!idle->expected_index || *idle->expected_index == index) return ChunkContinuity::StartsFile;
    return unexpected(*idle->expected_index);
  }
  if (const auto* active = std::get_if<InboundActive>(&s.state())) {
    // Only the index is compared here. The total size is checked in receive_update, and the offset
    // is left to the streamer.
    if (active->index == index) return ChunkContinuity::ContinuesFile;
    return unexpected(active->index);
  }
  const auto& received = std::get<InboundReceived>(s.state());
  // The sender repeats the last chunk of a file it sent completely, so that it is processed: the
  // file was, and a new file over it would be a second copy (or a gap). The next index is the file
  // that follows, whose sender has evidently moved on.
  if (received.index == index) return ChunkContinuity::RepeatsProcessedFile;
  if (next_index(received.index) == index) return ChunkContinuity::StartsFile;
  return unexpected(next_index(received.index));
}

runtime::Task<error::Result<std::pair<InboundUpdateSequencer, InboundOutcome>>> receive_update(
    InboundUpdateSequencer s, message::UpdatePayload chunk, DocsMachineInternalState& inner) {
  using Out = error::Result<std::pair<InboundUpdateSequencer, InboundOutcome>>;
  // Taken before any file work, so that the stored last-seen time tells when the chunk arrived and
  // not when its processing ended.
  const std::uint64_t received_at_ms = time::wall_clock();
  const UpdateFileIndex index = chunk.index();
  auto continuity = ensure_active(s, index);
  if (!continuity) co_return std::unexpected(std::move(continuity.error()));
  if (*continuity == ChunkContinuity::RepeatsProcessedFile) {
    ZLOG_DEBUG(kTarget, "ignoring a chunk of the update file that was already received and processed",
               logging::field("index", index.value()), logging::field("offset", chunk.offset()));
    // The state stays Received and nothing is written, neither the file nor the last-seen time.
    // Partial tells the caller that this chunk finished no file.
    co_return Out(std::pair{std::move(s), InboundOutcome::Partial});
  }
  // Applies to continuing chunks as well, and has to come before open, which is given the declared
  // size.
  if (auto too_large = check_declared_size(chunk)) co_return std::unexpected(std::move(*too_large));

  std::optional<InboundActive> active;
  if (*continuity == ChunkContinuity::StartsFile) {
    const storage::UpdateFile file = inner.documents_peer.session_storage().inbound_update(index);
    // A file's first chunk in this session need not be at offset 0: after a recovery at offset 300
    // of index 7, the sequencer is Idle on 7 and the remote was told to continue at 300.
    auto opened = co_await InboundStreamer::open(file, chunk.offset(), chunk.total_size());
    if (!opened) {
      Error failed = co_await handle_failed_stream(std::move(opened.error()), file, index);
      co_return std::unexpected(std::move(failed));
    }
    // The last 0 means that no meta has been written for this file yet, which makes the partial
    // path below store it after this chunk.
    active.emplace(InboundActive{index, InboundCycle(index), std::move(*opened), 0});
  } else {
    // s is only a shell from here on, and the sequencer returned at the end is built from active.
    active.emplace(std::move(std::get<InboundActive>(s.state())));
    // The first chunk fixes the total size. If a later one declares another, the two cannot belong
    // to the same file, so the chunk is refused before its data is written.
    if (chunk.total_size() != active->total_size()) {
      InboundStreamError mismatch(InboundStreamError::UnexpectedSize{active->total_size(), chunk.total_size()});
      Error failed = co_await handle_failed_stream(std::move(mismatch), active->streamer.file(), index);
      co_return std::unexpected(std::move(failed));
    }
  }

  // Only a view: the bytes belong to chunk, which is a by-value parameter and so stays alive in
  // the coroutine frame while receive is suspended.
  const std::span<const std::uint8_t> data = chunk.data().view();
  auto progress = co_await active->streamer.receive(chunk.offset(), data);
  if (!progress) {
    Error failed = co_await handle_failed_stream(std::move(progress.error()), active->streamer.file(), index);
    co_return std::unexpected(std::move(failed));
  }
  // The last chunk skips the partial path. Its meta is stored by the processing, already pointing
  // at the next index.
  if (*progress == StreamProgress::Complete) {
    co_return co_await handle_full_update_received(std::move(*active), inner, received_at_ms, true);
  }
  co_await handle_partial_update_received(*active, inner, received_at_ms);
  co_return Out(std::pair{InboundUpdateSequencer(std::move(*active)), InboundOutcome::Partial});
}

runtime::Task<error::Result<InboundUpdateSequencer>> receive_update_canceled(InboundUpdateSequencer s,
                                                                             UpdateFileIndex index,
                                                                             DocsMachineInternalState& inner) {
  const std::uint64_t received_at_ms = time::wall_clock();
  // With no index known, a cancellation of any file is accepted. In Received the index compared is
  // that of the processed file, so canceling that one passes here and fails in the next check with
  // an error of its own.
  if (const auto current = s.current_index(); current && *current != index) {
    co_return std::unexpected(
        discontinuity(SessionDiscontinuity::UnexpectedUpdateCanceledIndex{index.value(), current->value()}));
  }
  if (s.is_received()) {
    co_return std::unexpected(discontinuity(SessionDiscontinuity::UpdateCanceledAfterReceived{index.value()}));
  }
  const storage::UpdateFile file = inner.documents_peer.session_storage().inbound_update(index);
  // A file canceled before its first chunk has nothing on disk, which is no error. The removal
  // comes before the meta is stored: if the session ends in between, resume preparation finds a
  // record without its file and starts that index again at offset 0.
  if (co_await file.store().exist(file.path())) {
    if (auto removed = co_await file.store().remove(file.path()); !removed)
      co_return std::unexpected(Error::from(std::move(removed.error())));
  }
  // A canceled file counts as finished and refused, so the next Progress is a Nack for the index
  // after it.
  InboundReceived received{index, InboundCycle(index),
                           metadata::NackInfo{limited_text::LimitedText(kCanceledBySender)}, std::nullopt};
  const metadata::InboundStreamMeta meta = received.to_inbound_stream_meta();
  auto txn = co_await inner.documents_peer.metadata().write_transaction();
  if (!txn) co_return std::unexpected(Error::from(std::move(txn.error())));
  auto persisted = co_await persist_stream_meta(std::move(*txn), received_at_ms, meta, std::nullopt);
  // Unlike after a partial chunk, a failed write fails the call, since the record is what keeps
  // the owed Nack across sessions.
  if (!persisted) co_return std::unexpected(std::move(persisted.error()));
  co_return InboundUpdateSequencer(std::move(received));
}

// 3 redundant diffs of 4 give 0.75, and anything above 1 is capped at 1. For 0 of 0 the division
// gives NaN, which passes the comparison untouched and is caught by the finite check, so nothing
// is recorded and the Ack goes without a ratio.
std::optional<float> record_redundancy(std::uint64_t total, std::uint64_t redundant) {
  float ratio = static_cast<float>(redundant) / static_cast<float>(total);
  if (ratio > 1.0f) ratio = 1.0f;
  if (!std::isfinite(ratio)) return std::nullopt;
  diagnostics::sync_metrics::RECEIVED_UPDATE_REDUNDANCY.record(ratio);
  return ratio;
}

// Has the documents peer process the complete file and moves the stream on to the next index. A
// refused file is a success here as well: it comes back as the outcome Nack with the reason kept
// in Received, and only failures to process or store are errors.
runtime::Task<error::Result<std::pair<InboundUpdateSequencer, InboundOutcome>>> handle_full_update_received(
    InboundActive active, DocsMachineInternalState& inner, std::uint64_t received_at_ms, bool measure_redundancy) {
  using Out = error::Result<std::pair<InboundUpdateSequencer, InboundOutcome>>;
  const std::uint64_t processed_at_ms = time::wall_clock();
  const storage::UpdateFile file = active.streamer.file();
  // Nothing is entered across the suspension: the span only frames the call.
  const logging::Span span = active.cycle.span().in_scope([] {
    return logging::Span(logging::Level::Debug, "documents_peer", logging::field("operation", "receive_update"));
  });
  auto got = co_await inner.documents_peer.update_received(file);
  // Returns before the stream meta moves on, so a failed processing does not mark the file as
  // finished.
  if (!got) co_return std::unexpected(std::move(got.error()));
  auto& [receipt, maybe_txn] = *got;

  std::optional<metadata::NackInfo> nack;
  std::optional<float> redundancy;
  InboundOutcome outcome = InboundOutcome::Nack;
  if (const auto* ack = receipt.as_ack()) {
    // False when the file was left over from an earlier session, in which case the ratio stays
    // empty.
    if (measure_redundancy) {
      redundancy = record_redundancy(ack->num_diffs, ack->num_redundant_diffs);
    }
    outcome = ack->num_diffs != 0 ? InboundOutcome::AckWithDiffs : InboundOutcome::AckWithoutDiffs;
  } else {
    nack = metadata::NackInfo{receipt.as_nack()->reason};
  }
  // Last use of active: its cycle moves on here, after the file and the span were taken from it.
  InboundReceived received{active.index, std::move(active.cycle), std::move(nack), redundancy};
  const metadata::InboundStreamMeta meta = received.to_inbound_stream_meta();

  // If the documents peer hands back a transaction, the meta is written into that one, so its
  // contents and the step to the next index are committed together or not at all. A new
  // transaction is opened only when there is none.
  std::optional<metadata::Transaction> txn = maybe_txn.take();
  if (!txn) {
    auto opened = co_await inner.documents_peer.metadata().write_transaction();
    if (!opened) co_return std::unexpected(Error::from(std::move(opened.error())));
    txn.emplace(std::move(*opened));
  }
  std::optional<std::uint64_t> last_update_received;
  // A Nack, or an Ack for a file without diffs, leaves the stored time of the last update as it
  // was.
  if (outcome == InboundOutcome::AckWithDiffs) last_update_received = processed_at_ms;
  auto persisted = co_await persist_stream_meta(std::move(*txn), received_at_ms, meta, last_update_received);
  if (!persisted) co_return std::unexpected(std::move(persisted.error()));
  co_return Out(std::pair{InboundUpdateSequencer(std::move(received)), outcome});
}

// Owns the transaction and ends it: either all values are committed together, or an error returns
// early and the transaction is dropped without a commit.
runtime::Task<error::Result<void>> persist_stream_meta(metadata::Transaction txn, std::uint64_t last_seen_ms,
                                                       metadata::InboundStreamMeta meta,
                                                       std::optional<std::uint64_t> last_update_received_ms) {
  if (auto r = co_await metadata::set_last_seen(txn, last_seen_ms); !r)
    co_return std::unexpected(Error::from(std::move(r.error())));
  if (auto r = co_await metadata::set_inbound_stream_meta(txn, meta); !r)
    co_return std::unexpected(Error::from(std::move(r.error())));
  if (last_update_received_ms) {
    if (auto r = co_await metadata::set_last_update_received_time(txn, *last_update_received_ms); !r)
      co_return std::unexpected(Error::from(std::move(r.error())));
  }
  const time::Instant started = time::Instant::now();
  // Read beforehand, while the transaction is still open, because the warning needs it after the
  // commit.
  const std::uint64_t id = txn.backend().id();
  auto committed = co_await txn.commit();
  // Comes before the check of the result, so that a slow commit is reported even if it failed.
  detail::warn_if_slow_commit(started.elapsed(), id);
  if (!committed) co_return std::unexpected(Error::from(std::move(committed.error())));
  co_return error::Result<void>{};
}

// Maps a stream error to the error of the session and decides whether the file stays. After a gap
// or a wrong size it is deleted, because its contents no longer fit what the remote sends. After a
// failed append or another error it stays, and a later session can continue from its size.
runtime::Task<Error> handle_failed_stream(InboundStreamError e, storage::UpdateFile file, UpdateFileIndex index) {
  if (const auto* gap = e.get_if<InboundStreamError::GapFound>()) {
    // A chunk at offset 1500 where 1000 was expected is reported with both numbers, and the
    // session resets.
    const SessionDiscontinuity::UnexpectedUpdateOffset offsets{index.value(), gap->received_offset,
                                                               gap->expected_offset};
    co_await delete_failed_file(file);
    co_return discontinuity(offsets);
  }
  if (e.is<InboundStreamError::UnexpectedSize>()) {
    co_await delete_failed_file(file);
    co_return Error::unexpected_failure(std::move(e));
  }
  if (const auto* append = e.get_if<InboundStreamError::AppendFailed>()) co_return Error::from(append->error);
  co_return Error::unexpected_failure(std::move(e));
}

namespace detail {

namespace {
// Cuts off fractions of a millisecond: 1.5 seconds give 1000 + 500 = 1500, and 100.9 milliseconds
// give 100.
std::uint64_t whole_ms(std::chrono::nanoseconds elapsed) noexcept {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = elapsed - secs;
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1000000;
}
}  // namespace

// Compares whole milliseconds, so a commit counts as slow from 101 ms on; one of 100.9 ms does
// not.
bool is_slow_commit(std::chrono::nanoseconds elapsed) noexcept { return whole_ms(elapsed) > 100; }

void warn_if_slow_commit(std::chrono::nanoseconds elapsed, std::uint64_t transaction_id) {
  if (!is_slow_commit(elapsed)) return;
  ZLOG_WARN(kTarget, "slow metadata sync transaction commit", logging::field("elapsed_ms", whole_ms(elapsed)),
            logging::field("id", transaction_id));
}

}  // namespace detail

}  // namespace zelto::sync_docs::machine::inbound_sync
