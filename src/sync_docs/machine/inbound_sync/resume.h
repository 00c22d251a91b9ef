#pragma once
// Resuming the inbound stream a previous session left: the stored stream meta reconciled with the
// receiving file on disk (a crash can leave either ahead of the other), and the first Progress of
// the new session, which tells the remote where to continue.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "runtime/task.h"
#include "sync_docs/error/error.h"
#include "sync_docs/machine/inbound_sync/sequencer.h"
#include "sync_docs/machine/internal_state.h"
#include "sync_docs/message/doc_message.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/metadata/records/stream_meta.h"
#include "sync_docs/storage/session_storage.h"

namespace zelto::sync_docs::machine::inbound_sync {

// A stored position with no total size: the remote is told to continue at `offset` of `index`.
struct InboundRecovering {
  UpdateFileIndex index;
  std::uint64_t offset = 0;
};

class InboundSequenceResumer {
 public:
  using State = std::variant<InboundIdle, InboundActive, InboundReceived, InboundRecovering>;

  explicit InboundSequenceResumer(State s) : state_(std::move(s)) {}
  // A session without a stored inbound stream.
  static InboundSequenceResumer fresh() { return InboundSequenceResumer(InboundIdle{}); }

  // Reads the stored inbound stream meta in `txn`, removes every inbound file but the expected
  // one, reconciles the meta with that file, stores the reconciled mirror in `txn` (the caller
  // commits) and builds the resumer. An unreadable meta, or a receiving file that cannot be
  // opened again, resets.
  static runtime::Task<std::expected<InboundSequenceResumer, error::PrepareResumeError>> prepare_resume(
      metadata::Transaction& txn, const storage::ClaimedSessionStorage& storage);

  const State& state() const noexcept { return state_; }
  // The stored mirror: Idle {expected, 0, 0}, Active {index, offset, total}, Received
  // {index + 1, 0, 0, nack}, Recovering {index, offset, 0}.
  metadata::InboundStreamMeta to_inbound_stream_meta() const;
  std::string debug() const;

  // The decision of the session's first Progress and the inbound sequencer that follows it.
  // Recovering acknowledges its position and expects that index; a file received completely
  // but not processed is processed now (without measuring its redundancy); any other state
  // gives its force_progress_decision. A failed processing fails with the error itself when it is
  // a reset or an unexpected failure, else with an unexpected failure naming it.
  static runtime::Task<error::Result<std::pair<message::ProgressDecision, InboundUpdateSequencer>>> resume(
      InboundSequenceResumer r, DocsMachineInternalState& inner);

 private:
  State state_;
};

}  // namespace zelto::sync_docs::machine::inbound_sync
