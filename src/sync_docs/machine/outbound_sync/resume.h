#pragma once
// Resuming the outbound stream a previous session left: the stored position reconciled with the
// file on disk while the session is prepared, then the remote's first Progress deciding where the
// stream goes on.
#include <expected>
#include <optional>
#include <string>

#include "runtime/task.h"
#include "sync_docs/error/error.h"
#include "sync_docs/machine/internal_state.h"
#include "sync_docs/machine/outbound_sync/sequencer.h"
#include "sync_docs/message/doc_message.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/metadata/records/stream_meta.h"
#include "sync_docs/storage/session_storage.h"

namespace zelto::sync_docs::machine::outbound_sync {

class OutboundSequenceResumer {
 public:
  // Removes every outbound file but the stored position's, marks a file in flight canceled when
  // it is missing or has another size, checks the acknowledged offset, and stores the reconciled
  // meta in `txn` (the caller commits).
  static runtime::Task<std::expected<OutboundSequenceResumer, error::PrepareResumeError>> prepare_resume(
      metadata::Transaction& txn, const storage::ClaimedSessionStorage& storage);

  // The remote's first Progress: the resumed sequencer (or a fresh one when nothing was stored),
  // with the Progress's directives applied.
  static runtime::Task<error::Result<OutboundUpdateSequencer>> process_initial_progress(
      OutboundSequenceResumer r, const message::ProgressPayload& p, DocsMachineInternalState& inner);

  // The reconciled stored meta; none when the previous session stored none.
  const std::optional<metadata::OutboundStreamMeta>& stored() const noexcept { return stored_; }
  std::string debug() const;

  // Whether the stored position's file was on disk (with the size its meta states).
  bool file_present() const noexcept { return file_present_; }

  explicit OutboundSequenceResumer(std::optional<metadata::OutboundStreamMeta> stored, bool file_present = false)
      : stored_(std::move(stored)), file_present_(file_present) {}

 private:
  std::optional<metadata::OutboundStreamMeta> stored_;
  bool file_present_ = false;
};

}  // namespace zelto::sync_docs::machine::outbound_sync
