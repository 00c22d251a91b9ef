#pragma once
// The inbound side of a session: which update file of the remote is being received, appended
// chunk by chunk to its receiving file; the processing of a complete file by the documents peer;
// and the Ack or Nack owed for it. Its state is mirrored in the stored inbound stream meta, which
// is written after the bytes it describes (first and last chunk of a file only), so that a later
// session resumes where this one stopped.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "logging/log.h"
#include "runtime/task.h"
#include "sync_docs/error/error.h"
#include "sync_docs/machine/inbound_sync/streamer.h"
#include "sync_docs/machine/internal_state.h"
#include "sync_docs/message/doc_message.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/metadata/records/stream_meta.h"
#include "time/instant.h"

namespace zelto::sync_docs::machine::inbound_sync {

using message::UpdateFileIndex;

// Update-file indices run modulo 2^64: the file after 2^64-1 is 0.
constexpr UpdateFileIndex next_index(UpdateFileIndex i) noexcept { return UpdateFileIndex(i.value() + std::uint64_t{1}); }
constexpr UpdateFileIndex previous_index(UpdateFileIndex i) noexcept {
  return UpdateFileIndex(i.value() - std::uint64_t{1});
}

// One received update file: the span its log events run under, and its index.
class InboundCycle {
 public:
  // Opens the info-level span "inbound_cycle".
  explicit InboundCycle(UpdateFileIndex index);
  UpdateFileIndex index() const noexcept { return index_; }
  const logging::Span& span() const noexcept { return span_; }

 private:
  logging::Span span_;
  UpdateFileIndex index_;
};

// No file is being received; the next one must carry `expected_index` when it is known.
struct InboundIdle {
  std::optional<UpdateFileIndex> expected_index;
};

// File `index` is arriving.
struct InboundActive {
  UpdateFileIndex index;
  InboundCycle cycle;
  InboundStreamer streamer;
  // The received offset at which this file's stream meta was last stored; 0 while none was.
  std::uint64_t last_metadata_write_offset = 0;

  std::uint64_t offset() const noexcept { return streamer.offset(); }
  std::uint64_t total_size() const noexcept { return streamer.total_size(); }
  metadata::InboundStreamMeta to_inbound_stream_meta() const;
};

// File `index` was processed; its Ack (no `nack_info`) or Nack is owed to the remote.
struct InboundReceived {
  UpdateFileIndex index;
  InboundCycle cycle;
  std::optional<metadata::NackInfo> nack_info;
  std::optional<float> redundancy;

  // The Received state a stored stream stands for after a restart: the file before `next_index`
  // (wrapping), with the stored Nack and no redundancy, so its answer is sent again.
  static InboundReceived new_when_resuming(UpdateFileIndex next_index, std::optional<metadata::NackInfo> nack);
  // {index + 1, 0, 0, nack_info}.
  metadata::InboundStreamMeta to_inbound_stream_meta() const;
};

// What a chunk or an UpdateCanceled left for the Syncing state to act on.
enum class InboundOutcome : std::uint8_t {
  Partial,          // no file was completed
  AckWithoutDiffs,  // a file was processed and is to be acknowledged; it applied no diff
  AckWithDiffs,     // ... it applied at least one diff
  Nack,             // a file was refused
};

class InboundUpdateSequencer {
 public:
  using State = std::variant<InboundIdle, InboundActive, InboundReceived>;

  explicit InboundUpdateSequencer(State s) : state_(std::move(s)) {}
  static InboundUpdateSequencer idle(std::optional<UpdateFileIndex> expected) {
    return InboundUpdateSequencer(InboundIdle{expected});
  }

  const State& state() const noexcept { return state_; }
  State& state() noexcept { return state_; }
  bool is_idle() const noexcept { return std::holds_alternative<InboundIdle>(state_); }
  bool is_active() const noexcept { return std::holds_alternative<InboundActive>(state_); }
  bool is_received() const noexcept { return std::holds_alternative<InboundReceived>(state_); }
  // The index being received (Active), expected (Idle) or held (Received).
  std::optional<UpdateFileIndex> current_index() const;
  // The stored mirror of the state.
  metadata::InboundStreamMeta to_inbound_stream_meta() const;

  // "Idle { expected_index: Some(4) }", "Active { index: 4 }",
  // "Received { index: 9, redundancy: Some(0.25), nack_info: None }".
  std::string debug() const;

  // The Progress decision owed now and the state after it: Idle acknowledges its expected index
  // at 0, Active its index at the bytes received (both unchanged); Received acknowledges (or
  // nacks) the file by naming the next index, and becomes Idle expecting it.
  static std::pair<message::ProgressDecision, InboundUpdateSequencer> force_progress_decision(
      InboundUpdateSequencer s);

 private:
  State state_;
};

// Accepts one Update chunk: the continuity check, the append, and the persistence of the stream
// (the stream meta after the first and the last chunk; a completed file is processed by the
// documents peer and its answer becomes owed). A chunk of the file just processed is a late
// repetition and is ignored; any other chunk out of sequence resets the session.
runtime::Task<error::Result<std::pair<InboundUpdateSequencer, InboundOutcome>>> receive_update(
    InboundUpdateSequencer s, message::UpdatePayload chunk, DocsMachineInternalState& inner);

// The remote canceled the file `index`: what was received of it is removed and a Nack becomes owed.
runtime::Task<error::Result<InboundUpdateSequencer>> receive_update_canceled(InboundUpdateSequencer s,
                                                                             UpdateFileIndex index,
                                                                             DocsMachineInternalState& inner);

// The continuity check before a chunk of `index`: whether it is accepted, and if so whether it
// starts a new file, continues the current one or repeats the one just processed. A chunk of any
// other index is the reset SessionDiscontinuity UnexpectedUpdateIndex.
enum class ChunkContinuity : std::uint8_t { StartsFile, ContinuesFile, RepeatsProcessedFile };
error::Result<ChunkContinuity> ensure_active(const InboundUpdateSequencer& s, UpdateFileIndex index);

// The processing of a complete file: the documents peer integrates it, its answer becomes the
// owed decision (Received), and the Received mirror is stored with the last-seen time (the time
// of receipt) and, when diffs were applied, the last-update-received time, in the transaction
// the documents peer handed back or a fresh one. `measure_redundancy` is off for a file found
// complete at session start.
runtime::Task<error::Result<std::pair<InboundUpdateSequencer, InboundOutcome>>> handle_full_update_received(
    InboundActive active, DocsMachineInternalState& inner, std::uint64_t received_at_ms, bool measure_redundancy);

// Stores the last-seen time, the stream meta and (when given) the last-update-received time in
// `txn` and commits it; a commit slower than 100 ms is warned about.
runtime::Task<error::Result<void>> persist_stream_meta(metadata::Transaction txn, std::uint64_t last_seen_ms,
                                                       metadata::InboundStreamMeta meta,
                                                       std::optional<std::uint64_t> last_update_received_ms);

// The error a failed stream of file `index` ends in; a gap or a size mismatch deletes the file
// first (a failed deletion is only warned about).
runtime::Task<error::Error> handle_failed_stream(InboundStreamError e, storage::UpdateFile file,
                                                 UpdateFileIndex index);

// The redundancy measure of an Ack receipt: redundant / total, at most 1, recorded in the
// received-update redundancy histogram; none (and nothing recorded) when it is not a finite
// number (a file without diffs).
std::optional<float> record_redundancy(std::uint64_t total, std::uint64_t redundant);

namespace detail {
// Whether a commit that took `elapsed` is slow enough to warn about, and the warning.
bool is_slow_commit(std::chrono::nanoseconds elapsed) noexcept;
void warn_if_slow_commit(std::chrono::nanoseconds elapsed, std::uint64_t transaction_id);
}  // namespace detail

}  // namespace zelto::sync_docs::machine::inbound_sync
