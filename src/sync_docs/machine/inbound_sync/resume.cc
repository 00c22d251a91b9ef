/*
 * Rebuilds the receiving side of a session from two records that may disagree after an
 * interruption: the stored stream meta and the partly received file. Preparation deletes stray
 * inbound files, corrects the meta to match the file, picks the state that fits and writes that
 * state's meta back through the caller's transaction, which it does not commit. Resuming then
 * consumes the prepared state and returns the sequencer together with the decision for a Progress
 * to the remote. A file that was complete but unprocessed is applied at that point, not during
 * preparation.
 */
#include "sync_docs/machine/inbound_sync/resume.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "logging/panic.h"
#include "sync_docs/storage/layout.h"
#include "types/overloaded.h"

namespace zelto::sync_docs::machine::inbound_sync {
namespace {
constexpr std::string_view kTarget = "zelto_sync_docs::machine::inbound_sync::resume";

using error::Error;
using error::PrepareResumeError;
using error::ResetRequired;
using types::Overloaded;

// Shows of the nack info only whether it is present.
std::string debug_meta(const metadata::InboundStreamMeta& m) {
  return fmt::format("InboundStreamMeta {{ index: {}, offset: {}, total_size: {}, pending_nack_info: {} }}",
                     m.index ? fmt::format("Some({})", m.index->value()) : std::string("None"), m.offset, m.total_size,
                     m.pending_nack_info ? "Some(..)" : "None");
}

// Judges by the file name's prefix alone, so that the cleanup leaves the directory's other files
// in place.
bool is_inbound_file(const std::filesystem::path& p) {
  return p.filename().string().starts_with(storage::kInboundPrefix);
}

// Brings the stored meta in line with the receiving file; every repair is logged.
runtime::Task<std::expected<void, PrepareResumeError>> reconcile_meta(metadata::InboundStreamMeta& m,
                                                                      const std::optional<storage::UpdateFile>& file) {
  // Stays empty both when no file is expected and when the expected one has no size to report; the
  // code below treats the two alike, as no file.
  std::optional<std::uint64_t> size;
  if (file) size = co_await file->size();
  // Dereferences `file`, so it may run only where `size` is set. The meta is zeroed after the
  // removal has succeeded; index and nack info are kept, because they are still needed to answer
  // the remote.
  const auto remove = [&]() -> runtime::Task<std::expected<void, PrepareResumeError>> {
    auto removed = co_await file->store().remove(file->path());
    if (!removed) co_return std::unexpected(PrepareResumeError::from(std::move(removed.error())));
    m.offset = 0;
    m.total_size = 0;
    co_return std::expected<void, PrepareResumeError>{};
  };
  // Without a file there is nothing to continue, so offset and total go to 0. The index survives,
  // which lets the session resume as having received at that index.
  if (!size) {
    if (m.offset > 0) {
      ZLOG_INFO(kTarget,
                "Initialization recovery. Receiving meta indicated a positive file offset but no file was present. "
                "File presumed lost. Resetting offset to 0...");
      m.offset = 0;
    }
    m.total_size = 0;
  } else if (m.pending_nack_info) {
    ZLOG_INFO(kTarget,
              "Initialization recovery. Receiving file existed on disk but receiving progress info was set. File "
              "deletion must have previously failed. Removing file...");
    co_return co_await remove();
  } else if (!m.index) {
    ZLOG_INFO(kTarget,
              "Initialization recovery. Receiving file existed on disk but receiving index is unknown. Removing "
              "file...");
    co_return co_await remove();
  } else if (m.offset > *size) {
    ZLOG_INFO(kTarget,
              "Initialization recovery. Receiving file smaller than receiving meta would indicate. File progress must "
              "have been lost. Rewinding metadata offset to file length...");
    // The file decides in both directions, since only bytes on disk can be continued: a stored
    // offset of 100 with a 60-byte file becomes 60 here, and a stored 40 becomes 60 in the next
    // branch. The total is left as stored.
    m.offset = *size;
  } else if (m.offset < *size) {
    ZLOG_INFO(kTarget,
              "Initialization recovery. Receiving file larger than receiving meta would indicate. Metadata "
              "transaction must have failed to commit. Fast-forwarding metadata to match file length...");
    m.offset = *size;
  } else if (*size == 0) {
    // Reached when offset and file length are both 0. Clearing the total keeps the caller from
    // opening a stream for an empty file.
    m.total_size = 0;
  }
  co_return std::expected<void, PrepareResumeError>{};
}

}  // namespace

runtime::Task<std::expected<InboundSequenceResumer, PrepareResumeError>> InboundSequenceResumer::prepare_resume(
    metadata::Transaction& txn, const storage::ClaimedSessionStorage& storage) {
  // A session with no stored meta gets the default one, which has no index: every inbound file
  // then counts as stray and the result is Idle.
  auto stored = co_await metadata::get_inbound_stream_meta(txn);
  if (!stored) co_return std::unexpected(PrepareResumeError::from(std::move(stored.error())));
  metadata::InboundStreamMeta m = stored->value_or(metadata::InboundStreamMeta{});

  std::optional<storage::UpdateFile> expected;
  if (m.index) expected.emplace(storage.inbound_update(*m.index));
  const blob_storage::DynamicBlobStore& store = storage.config().blob_store();
  auto children = co_await store.get_child_files(storage.config().blob_dir());
  if (!children) co_return std::unexpected(PrepareResumeError::from(std::move(children.error())));
  // At most one inbound file, the one at the stored index, may outlive this loop. A failed removal
  // ends the preparation.
  for (const std::filesystem::path& child : *children) {
    if (!is_inbound_file(child) || (expected && child == expected->path())) continue;
    ZLOG_DEBUG(kTarget, "deleting unexpected inbound update file as session resumes",
               logging::field("expected", expected ? expected->path().string() : std::string("None")),
               logging::field("unexpected", child.string()));
    if (auto removed = co_await store.remove(child); !removed)
      co_return std::unexpected(PrepareResumeError::from(std::move(removed.error())));
  }

  ZLOG_TRACE(kTarget, "before inbound sequence reconciliation", logging::field("inbound_stream_meta", debug_meta(m)));
  if (auto reconciled = co_await reconcile_meta(m, expected); !reconciled)
    co_return std::unexpected(std::move(reconciled.error()));

  std::optional<InboundSequenceResumer> resumer;
  // Chosen on the corrected meta, so the order matters: no index gives Idle, a known total reopens
  // the file, bytes without a known total give Recovering, and the rest gives Received.
  if (!m.index) {
    resumer.emplace(InboundIdle{});
  } else if (m.total_size != 0) {
    auto opened = co_await InboundStreamer::open(*expected, m.offset, m.total_size);
    if (!opened) {
      // An open that fails always ends in a required reset: one that already asks for it is passed
      // on, and any other error is wrapped as an irrecoverable session.
      Error failed = co_await handle_failed_stream(std::move(opened.error()), *expected, *m.index);
      if (const ResetRequired* reset = failed.reset_required()) co_return std::unexpected(PrepareResumeError(*reset));
      co_return std::unexpected(PrepareResumeError(ResetRequired::irrecoverable_session(error::wrap(std::move(failed)))));
    }
    // The stored offset may lag the file (meta is written for a file's first and last chunk
    // only), so the next chunk stores it again.
    resumer.emplace(InboundActive{*m.index, InboundCycle(*m.index), std::move(*opened), 0});
  } else if (m.offset != 0 && !m.pending_nack_info) {
    // For example, a stored index 5 with offset 0 and total 0 beside a 60-byte file was moved to
    // offset 60 above and becomes Recovering at 5 and 60.
    resumer.emplace(InboundRecovering{*m.index, m.offset});
  } else {
    resumer.emplace(InboundReceived::new_when_resuming(*m.index, std::move(m.pending_nack_info)));
  }

  // Taken from the chosen state and not from `m`, so that the stored meta matches what the session
  // will run with.
  const metadata::InboundStreamMeta mirror = resumer->to_inbound_stream_meta();
  ZLOG_TRACE(kTarget, "after inbound sequence reconciliation", logging::field("inbound_stream_meta", debug_meta(mirror)),
             logging::field("sequence_state", resumer->debug()));
  if (auto set = co_await metadata::set_inbound_stream_meta(txn, mirror); !set)
    co_return std::unexpected(PrepareResumeError::from(std::move(set.error())));
  co_return std::move(*resumer);
}

// Recovering is written with total 0, so an interruption before the next chunk leads back to
// Recovering and not to a reopened stream.
metadata::InboundStreamMeta InboundSequenceResumer::to_inbound_stream_meta() const {
  return std::visit(Overloaded{
                        [](const InboundIdle& s) { return metadata::InboundStreamMeta{s.expected_index, 0, 0, {}}; },
                        [](const InboundActive& s) { return s.to_inbound_stream_meta(); },
                        [](const InboundReceived& s) { return s.to_inbound_stream_meta(); },
                        [](const InboundRecovering& s) { return metadata::InboundStreamMeta{s.index, s.offset, 0, {}}; },
                    },
                    state_);
}

std::string InboundSequenceResumer::debug() const {
  // Handled apart because Recovering has no counterpart in the sequencer; its branch in the
  // visitor below only makes the visit complete.
  if (const auto* r = std::get_if<InboundRecovering>(&state_)) {
    return fmt::format("Recovering {{ index: {}, offset: {} }}", r->index.value(), r->offset);
  }
  return std::visit(Overloaded{
                        [](const InboundRecovering&) { return std::string(); },
                        [](const auto& s) { return InboundUpdateSequencer(s).debug(); },
                    },
                    state_);
}

// Takes the resumer by value because its state, including an open streamer, is moved into the
// sequencer or into the processing of the file.
runtime::Task<error::Result<std::pair<message::ProgressDecision, InboundUpdateSequencer>>>
InboundSequenceResumer::resume(InboundSequenceResumer r, DocsMachineInternalState& inner) {
  using Out = error::Result<std::pair<message::ProgressDecision, InboundUpdateSequencer>>;
  // Without the total no streamer can be opened. The Ack tells the remote how far the file got,
  // such as index 5 and offset 60, and the sequencer waits idle at that index for a chunk, which
  // carries the total again.
  if (auto* recovering = std::get_if<InboundRecovering>(&r.state_)) {
    message::AckPayload ack{recovering->index, recovering->offset, std::nullopt};
    co_return Out(std::pair{message::ProgressDecision(ack), InboundUpdateSequencer::idle(recovering->index)});
  }
  // All bytes had arrived before the interruption, so no further chunk would trigger the
  // processing; it has to happen here.
  if (auto* active = std::get_if<InboundActive>(&r.state_); active && active->streamer.is_complete()) {
    ZLOG_INFO(kTarget,
              "an update file was previously fully received but was not processed; it will now be processed as we "
              "resume the session");
    const std::uint64_t now_ms = time::wall_clock();
    auto processed = co_await handle_full_update_received(std::move(*active), inner, now_ms, false);
    if (!processed) {
      Error& e = processed.error();
      // Resets and unexpected failures keep their kind so that the caller can act on them; other
      // errors become an unexpected failure that retains only their message text.
      if (e.kind() == Error::Kind::ResetRequired || e.kind() == Error::Kind::UnexpectedFailure)
        co_return std::unexpected(std::move(e));
      co_return std::unexpected(Error::unexpected_failure(
          error::dyn_error("Failed to apply update file when resuming session; " + e.message())));
    }
    co_return Out(InboundUpdateSequencer::force_progress_decision(std::move(processed->first)));
  }
  // Recovering has returned above, so its branch exists only because the visitor must accept every
  // alternative.
  InboundUpdateSequencer s = std::visit(Overloaded{
                                            [](InboundRecovering&) -> InboundUpdateSequencer {
                                              zelto::panic("a recovering inbound resumer was resumed above");
                                            },
                                            [](auto& state) { return InboundUpdateSequencer(std::move(state)); },
                                        },
                                        r.state_);
  co_return Out(InboundUpdateSequencer::force_progress_decision(std::move(s)));
}

}  // namespace zelto::sync_docs::machine::inbound_sync
