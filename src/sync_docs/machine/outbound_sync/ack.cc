// The remote's verdict on the awaited file: the documents peer records it, the next position is
// committed, and only then is the sent file removed, so that a crash in between leaves a file
// that no stored position names (which the next resume removes) rather than a position naming a
// file that is gone.
#include <cerrno>
#include <utility>

#include "sync_docs/cause/dyn.h"
#include "sync_docs/diagnostics/metrics.h"
#include "sync_docs/machine/outbound_sync/sequencer.h"
#include "sync_docs/record/trailer.h"
#include "tlv/envelope.h"

namespace zelto::sync_docs::machine::outbound_sync {

namespace {

using error::Error;
using error::ResetRequired;

// Separates a missing file from every other storage failure. Opening turns it into a lost-file
// reset, while removal accepts it because the file is gone either way. An error that carries no
// I/O error counts as something else.
bool is_not_found(const blob_storage::BlobStoreError& e) {
  const blob_storage::IoError* io = e.io_error();
  return io != nullptr && io->code == std::errc::no_such_file_or_directory;
}

// For contents that do not match or cannot be interpreted. Failed reads are reported as
// unexpected_failure instead, so an I/O problem is not taken as proof that the file changed.
Error verification_failure(std::string text) {
  return Error(ResetRequired::data_verification_failure(error::dyn_error(std::move(text))));
}

// The file as it is now against the hash record stored when it was created: a changed byte, or a
// stored record that is not the file's own trailer, fails.
runtime::Task<error::Result<void>> verify_against_stored_checksum(const storage::UpdateFile& file,
                                                                  const metadata::Checksum& stored) {
  auto blob = co_await file.open();
  if (!blob) {
    // Only a missing file is a reset of its own kind; other open errors pass through unchanged.
    if (is_not_found(blob.error())) {
      ZLOG_DEBUG(kOutboundTarget, "failed to open outbound update file to process ack",
                 logging::field("error", blob.error().message()));
      co_return std::unexpected(Error(ResetRequired(ResetRequired::LostUpdateFileOnAck{})));
    }
    co_return std::unexpected(Error::from(std::move(blob.error())));
  }
  // The stored record has to decode before any file content is judged against it; one that does
  // not decode already counts as failed verification.
  auto expected = tlv::decode_strict(std::span<const std::uint8_t>(stored.bytes.data(), stored.bytes.size()));
  if (!expected) {
    co_return std::unexpected(verification_failure("failed to construct verifier for update file: "
                                                   "Failed to decode TLV checksum: " + expected.error().message()));
  }
  auto verifying = record::VerifyingUpdateFile::open_blob(std::move(*blob), std::move(*expected));
  if (!verifying) {
    if (verifying.error().kind() == record::TrailerError::Kind::Read) {
      co_return std::unexpected(Error::unexpected_failure(error::dyn_error("failed to read update file: " + verifying.error().message())));
    }
    co_return std::unexpected(
        verification_failure("failed to construct verifier for update file: " + verifying.error().message()));
  }
  auto finished = verifying->finish();
  if (!finished) {
    // Kinds other than Read and BadChecksum fall to the default and are reported as a mismatch.
    // Flipping one bit in the file's records ends there.
    switch (finished.error().kind()) {
      case record::TrailerError::Kind::Read:
        co_return std::unexpected(
            Error::unexpected_failure(error::dyn_error("failed to read update file: " + finished.error().message())));
      case record::TrailerError::Kind::BadChecksum:
        co_return std::unexpected(
            verification_failure("failed to construct verifier for update file: " + finished.error().message()));
      default:
        co_return std::unexpected(verification_failure("sent update doesn't match original checksum"));
    }
  }
  co_return error::Result<void>();
}

}  // namespace

// Takes the awaiting state by value and returns an idle sequencer at the next position. An error
// after the commit, such as a failed removal, is still returned although the verdict and the new
// position are already stored.
runtime::Task<error::Result<OutboundUpdateSequencer>> process_acknowledgment(
    AwaitingAck awaiting, Acknowledgment ack, std::optional<BackoffAction> backoff,
    std::span<const message::ProgressDirective> travelling, DocsMachineInternalState& inner) {
  auto& peer = inner.documents_peer;
  const OutboundIndexInfo index = awaiting.cycle.index;
  ZLOG_DEBUG(kOutboundTarget, "remote peer acknowledged update file", logging::field("index", index.index),
             logging::field("is_nack", ack.is_nack));

  // Filled by whichever branch runs. The acknowledged branch may return first, so past the
  // branches it always holds a value.
  std::optional<error::Result<metadata::Transaction>> answered;
  // A nack skips the cancellation and checksum checks, since this path does not hand the file to
  // the documents peer. A file canceled in the meantime can therefore still be nacked and end its
  // cycle.
  if (ack.is_nack) {
    ZLOG_DEBUG(kOutboundTarget, "update file was nacked", logging::field("reason", ack.nack_reason.str()));
    answered.emplace(co_await peer.update_nacked(ack.nack_reason, travelling));
  } else {
    // An update can be canceled in two ways, by the flag in its meta or by its file access being
    // gone. Either one resets when the remote has acknowledged the file.
    if (awaiting.update_meta.canceled) {
      ZLOG_DEBUG(kOutboundTarget, "attempted to integrate a canceled update file");
      co_return std::unexpected(Error(ResetRequired(ResetRequired::SendingUpdateCanceled{})));
    }
    // Also guards the two dereferences of update_access that follow.
    if (!awaiting.update_access) {
      ZLOG_DEBUG(kOutboundTarget, "attempted to integrate an implicitly canceled update file");
      co_return std::unexpected(Error(ResetRequired(ResetRequired::SendingUpdateCanceled{})));
    }
    // Verified before the documents peer reads it, so that nothing is derived from a file that is
    // not the one created.
    auto verified = co_await verify_against_stored_checksum(*awaiting.update_access, awaiting.update_meta.checksum);
    if (!verified) co_return std::unexpected(std::move(verified.error()));
    answered.emplace(co_await peer.update_acked(*awaiting.update_access, awaiting.update_meta.checksum, travelling,
                                                std::move(awaiting.companion_check.handle)));
  }
  if (!*answered) co_return std::unexpected(std::move(answered->error()));
  // The documents peer returns its transaction still open. The next position is written into the
  // same one, so the verdict and the position commit together and a position is never advanced
  // without its verdict.
  metadata::Transaction txn = std::move(**answered);

  // Built before the commit because the stored position is derived from it: once file 7 is
  // answered, position 8 is stored. The trigger and deadline are still empty here and are filled
  // in at the end, so they exist only in memory.
  OutboundUpdateSequencer idle(OutboundWait{index.next(), std::nullopt, std::nullopt});
  if (auto set = co_await metadata::set_outbound_stream_meta(txn, idle.to_outbound_stream_meta()); !set) {
    co_return std::unexpected(Error::from(std::move(set.error())));
  }
  if (auto done = co_await txn.commit(); !done) co_return std::unexpected(Error::from(std::move(done.error())));

  // A nacked update may have no file access left, in which case there is nothing to remove through
  // it.
  if (awaiting.update_access) {
    const storage::UpdateFile& file = *awaiting.update_access;
    ZLOG_DEBUG(kOutboundTarget, "removing update file", logging::field("path", file.path().string()));
    if (co_await file.store().exist(file.path())) {
      // The file can vanish between the existence test and the removal, so not-found is accepted
      // here.
      if (auto removed = co_await file.store().remove(file.path()); !removed && !is_not_found(removed.error())) {
        co_return std::unexpected(Error::from(std::move(removed.error())));
      }
    }
    // Runs even when the main file was already gone, so that the companion is not left behind.
    if (auto removed = co_await file.remove_companion(); !removed) {
      co_return std::unexpected(Error::from(std::move(removed.error())));
    }
  }

  // The cycle ends: the next one follows once the throttle and the back-off allow.
  auto trigger = OutboundTriggerInfo::triggered_now(OutboundTrigger{OutboundTrigger::CycleEnded{}});
  const time::Instant now = time::Instant::now();
  std::optional<time::Instant> deadline = delay_moderator(inner).throttle_delay_deadline(now);
  if (backoff) {
    // The later deadline wins. A throttle of 250 ms and a back-off of 1000 ms give 1000; a
    // throttle of 3000 ms stays 3000. A back-off without a deadline leaves the throttle's value
    // alone.
    if (auto b = backoff->to_deadline(&trigger); b && (!deadline || *b > *deadline)) deadline = b;
    // Counted for each back-off decision, including those that add no delay or lose to the
    // throttle.
    diagnostics::sync_metrics::redundancy_action_count(backoff->is_delay()).increment(1);
  }
  CycleCompletion completion;
  completion.kind = ack.redundancy ? CycleCompletion::Kind::CompletedWithRedundancy : CycleCompletion::Kind::Completed;
  completion.completed_at = now;
  completion.redundancy = ack.redundancy;
  completion.backoff_deadline = deadline;
  // Creation details exist only if the cycle started by creating the file; otherwise these fields
  // keep their defaults.
  if (const auto* created = std::get_if<OutboundUpdateStart::Created>(&awaiting.start.v)) {
    completion.update_created_at = created->at;
    completion.diff_count = created->diff_count;
    completion.start_commit_id = created->start_commit_id;
    completion.end_commit_id = created->end_commit_id;
  }
  // Diagnostics may be absent; the completion is then reported with a null pointer instead of
  // being skipped.
  auto diag = docs_diagnostics(inner);
  awaiting.cycle.on_completion(diag ? &diag->outbound_cycle() : nullptr, completion);

  // Refers into `idle`, so these assignments change the sequencer that is returned.
  auto& wait = std::get<OutboundWait>(idle.state());
  wait.pending_trigger = std::move(trigger);
  wait.delay_deadline = deadline;
  co_return std::move(idle);
}

}  // namespace zelto::sync_docs::machine::outbound_sync
