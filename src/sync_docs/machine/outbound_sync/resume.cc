/*
 * Carries an outbound stream over from one session to the next in two steps. The first runs inside
 * the caller's metadata transaction, makes the stored position and the blob directory agree, and
 * keeps the outcome in the resumer. The second consumes that resumer and compares the index and
 * offset in the remote's first Progress with the stored ones; the match selects the sequencer
 * state to go on from, or a reset error when the two sides can't be joined. With nothing stored
 * and no index named by the remote, a new stream begins instead.
 */
#include "sync_docs/machine/outbound_sync/resume.h"

#include <fmt/format.h>

#include "sync_docs/cause/dyn.h"
#include "sync_docs/machine/gates.h"
#include "sync_docs/storage/layout.h"

namespace zelto::sync_docs::machine::outbound_sync {

namespace {

using error::Error;
using error::PrepareResumeError;
using error::ResetRequired;

// Text for the log fields and debug(); doubled braces are fmt's escape for literal ones. A
// position of 9 in a stream begun at 5, with nothing in flight, prints as "OutboundStreamMeta {
// initial_index: 5, index: 9, offset_acked: 0, update: None }".
std::string debug_stream_meta(const std::optional<metadata::OutboundStreamMeta>& m) {
  if (!m) return "None";
  return fmt::format("OutboundStreamMeta {{ initial_index: {}, index: {}, offset_acked: {}, update: {} }}",
                     m->initial_index, m->index.value(), m->offset_acked,
                     m->update ? fmt::format("SendingUpdateFileMeta {{ total_size: {}, can_be_nacked: {}, canceled: {} }}",
                                             m->update->total_size, m->update->ack_handling.can_be_nacked,
                                             m->update->canceled)
                               : std::string("None"));
}

// Wraps the text as a reset demand instead of a plain failure, for stored positions that
// contradict themselves and that reading them again would not cure.
PrepareResumeError irrecoverable(std::string text) {
  return PrepareResumeError(ResetRequired::irrecoverable_session(error::dyn_error(std::move(text))));
}

// Looks at the file name alone. Companions carry the same prefix, so a companion left without its
// file counts as an outbound file too.
bool is_outbound_file(const std::filesystem::path& p) {
  return p.filename().string().starts_with(storage::kOutboundPrefix);
}

// Opens and commits a transaction of its own, so a caller that holds another write result commits
// that one first. On each failure path it returns before a commit has succeeded, and callers give
// up the resume instead of going on with a position that may not be on disk.
runtime::Task<error::Result<void>> persist_stream_meta(DocsMachineInternalState& inner, const OutboundUpdateSequencer& s) {
  auto txn = co_await inner.documents_peer.metadata().write_transaction();
  if (!txn) co_return std::unexpected(Error::from(std::move(txn.error())));
  if (auto set = co_await metadata::set_outbound_stream_meta(*txn, s.to_outbound_stream_meta()); !set) {
    co_return std::unexpected(Error::from(std::move(set.error())));
  }
  if (auto done = co_await txn->commit(); !done) co_return std::unexpected(Error::from(std::move(done.error())));
  co_return error::Result<void>();
}

}  // namespace

std::string OutboundSequenceResumer::debug() const {
  return fmt::format("OutboundSequenceResumer {{ stored: {}, file_present: {} }}", debug_stream_meta(stored_), file_present_);
}

// File removals take effect at once, while the meta change waits for the caller's commit. The
// order survives an interruption: if a 39-byte file is deleted because its meta says 40 and the
// commit never happens, the next run finds the file missing and marks the update canceled all the
// same.
runtime::Task<std::expected<OutboundSequenceResumer, PrepareResumeError>> OutboundSequenceResumer::prepare_resume(
    metadata::Transaction& txn, const storage::ClaimedSessionStorage& storage) {
  // A stored value that can't be read ends the preparation here, before a single file is touched.
  auto got = co_await metadata::get_outbound_stream_meta(txn);
  if (!got) co_return std::unexpected(PrepareResumeError::from(std::move(got.error())));
  std::optional<metadata::OutboundStreamMeta> stored = std::move(*got);
  std::optional<storage::UpdateFile> expected;
  // Set exactly when a position is stored; the reconciliation below dereferences it under `stored`
  // alone and relies on that.
  if (stored) expected.emplace(storage.outbound_update(stored->index));

  // Files of earlier positions (or of a creation whose position was never committed) go; the
  // inbound files in the same directory are the inbound side's.
  const auto& store = storage.config().blob_store();
  const std::filesystem::path dir = storage.config().blob_dir();
  // The directory may not exist yet, and then there is nothing to sweep.
  if (co_await store.exist(dir)) {
    auto children = co_await store.get_child_files(dir);
    if (!children) co_return std::unexpected(PrepareResumeError::from(std::move(children.error())));
    for (const auto& child : *children) {
      // Without a stored position `expected` is empty and each outbound file goes. With one, the
      // file and its companion are both spared, since the companion is still needed when the
      // file's verdict arrives.
      if (!is_outbound_file(child) || (expected && (child == expected->path() || child == expected->companion_path()))) {
        continue;
      }
      ZLOG_DEBUG(kOutboundTarget, "deleting unexpected outbound update file as session resumes",
                 logging::field("expected", expected ? expected->path().string() : std::string("None")),
                 logging::field("unexpected", child.string()));
      if (auto removed = co_await store.remove(child); !removed) {
        co_return std::unexpected(PrepareResumeError::from(std::move(removed.error())));
      }
    }
  }
  ZLOG_TRACE(kOutboundTarget, "before outbound sequence reconciliation", logging::field("outbound_stream_meta", debug_stream_meta(stored)));

  // Becomes true only for a file in flight whose size matches its meta, whether or not the update
  // was canceled before.
  bool present = false;
  if (stored) {
    // An empty size means the file is missing, which differs from a present file of 0 bytes.
    const std::optional<std::uint64_t> size = co_await expected->size();
    if (stored->update) {
      auto& u = *stored->update;
      if (!size) {
        // An update canceled in an earlier session is expected to lack its file, so only the first
        // discovery is logged and marked.
        if (!u.canceled) {
          ZLOG_DEBUG(kOutboundTarget, "outbound update file didn't exist in the blob store, but metdata indicated that it should; "
                              "marking canceled");
          u.canceled = true;
        }
      } else if (*size != u.total_size) {
        ZLOG_DEBUG(kOutboundTarget, "size of sending file on disk differed from sending metadata; deleting update a marking canceled");
        // A file of the wrong length can't be continued from an offset, so it goes together with
        // its companion. The meta stays, now canceled, because the remote may still hold part of
        // this index and has to be answered about it.
        if (auto removed = co_await store.remove(expected->path()); !removed) {
          co_return std::unexpected(PrepareResumeError::from(std::move(removed.error())));
        }
        if (auto removed = co_await expected->remove_companion(); !removed) {
          co_return std::unexpected(PrepareResumeError::from(std::move(removed.error())));
        }
        u.canceled = true;
      } else {
        present = true;
      }
      // Checked for canceled updates as well, and against the size in the meta, not the one on
      // disk. An offset equal to the total is valid: all bytes arrived and only the verdict is
      // open. With a total of 800, 800 passes and 900 resets.
      if (stored->offset_acked > u.total_size) {
        co_return std::unexpected(irrecoverable(fmt::format(
            "Acknowledged offset exceeded total size of sending update: total_size = {} offset = {}", u.total_size,
            stored->offset_acked)));
      }
    } else {
      if (size) {
        ZLOG_INFO(kOutboundTarget, "no outbound update file metadata; removing unexpected outbound update file");
        if (auto removed = co_await store.remove(expected->path()); !removed) {
          co_return std::unexpected(PrepareResumeError::from(std::move(removed.error())));
        }
        if (auto removed = co_await expected->remove_companion(); !removed) {
          co_return std::unexpected(PrepareResumeError::from(std::move(removed.error())));
        }
      }
      // offset_acked counts bytes of the file in flight, so without such a file only 0 makes
      // sense.
      if (stored->offset_acked != 0) {
        co_return std::unexpected(irrecoverable(fmt::format(
            "Acknowledged offset was non-zero, but metadata didn't indicate existence of any file: offset = {}",
            stored->offset_acked)));
      }
    }
  }
  ZLOG_TRACE(kOutboundTarget, "after outbound sequence reconciliation", logging::field("outbound_stream_meta", debug_stream_meta(stored)));
  // Only a stored position is written back: a made-up one would look, to the next session, like a
  // stream that began at index 0 (and an Ack naming no file would then read as a forgotten
  // session on older protocols).
  if (stored) {
    if (auto set = co_await metadata::set_outbound_stream_meta(txn, *stored); !set) {
      co_return std::unexpected(PrepareResumeError::from(std::move(set.error())));
    }
  }
  co_return OutboundSequenceResumer(std::move(stored), present);
}

// The resumer is taken by value and used up. `p` and `inner` are references held across suspension
// points, and the directive spans view into `p`, so the caller keeps both alive until the task has
// finished.
runtime::Task<error::Result<OutboundUpdateSequencer>> OutboundSequenceResumer::process_initial_progress(
    OutboundSequenceResumer r, const message::ProgressPayload& p, DocsMachineInternalState& inner) {
  const auto* ack = std::get_if<message::AckPayload>(&p.decision);
  const auto* nack = std::get_if<message::NackPayload>(&p.decision);
  // The index names the position the remote stands at: with file 9 in flight, 9 means it still
  // wants that file and 10 means it is through with it. It stays empty for an Ack that names no
  // file, and an empty optional equals neither `v` nor `v + 1` in the comparisons below.
  std::optional<std::uint64_t> p_index;
  if (nack != nullptr) p_index = nack->index.value();
  if (ack != nullptr && ack->index) p_index = ack->index->value();
  const std::uint64_t p_offset = ack != nullptr ? ack->offset : 0;
  // True when the remote holds no bytes of the file at the index it names. A Nack carries no
  // offset and counts as 0.
  const bool whole = nack != nullptr || p_offset == 0;

  // Directives either go with the acknowledgement or are applied on their own (step below).
  const bool travel = gates::kDirectivesTravelWithProgress.allows(inner.protocol_version);
  const std::span<const message::ProgressDirective> all(p.directives.data(), p.directives.size());
  const std::span<const message::ProgressDirective> travelling = travel ? all : std::span<const message::ProgressDirective>{};
  const std::span<const message::ProgressDirective> applied_alone = travel ? std::span<const message::ProgressDirective>{} : all;

  std::optional<OutboundUpdateSequencer> resumed;
  if (!r.stored_) {
    // The remote names a position of a stream this side has no record of, so there is nothing to
    // match it against, whatever the offset.
    if (p_index) co_return std::unexpected(Error(ResetRequired::session_forgotten_by_local_peer(*p_index)));
  } else {
    metadata::OutboundStreamMeta& s = *r.stored_;
    ZLOG_TRACE(kOutboundTarget, "resuming previous outbound sync", logging::field("stored_meta", debug_stream_meta(r.stored_)));
    const OutboundIndexInfo info{s.initial_index, s.index.value()};
    // The resume itself is the trigger. The cycle is moved into the state of whichever branch is
    // taken; idle states copy just its trigger.
    OutboundCycle cycle =
        OutboundTriggerInfo::triggered_now(OutboundTrigger{OutboundTrigger::BeginSync{}}).into_cycle(info);
    const storage::UpdateFile file = inner.documents_peer.session_storage().outbound_update(s.index);
    // A Progress without an index fits only a stream that never got anywhere. Stored 5 of a stream
    // begun at 5 with nothing acknowledged passes; stored 6, 4 acknowledged bytes, or an offset in
    // the Progress itself each show that progress was lost.
    if (!p_index && (s.index.value() != s.initial_index || s.offset_acked != 0 || p_offset != 0)) {
      co_return std::unexpected(Error(ResetRequired::session_forgotten_by_remote_peer(s.index.value())));
    }
    const std::uint64_t v = s.index.value();

    if (!s.update) {
      // Nothing was in flight: idle at the stored index, with the resume itself as the trigger of
      // the first cycle.
      OutboundUpdateSequencer idle(OutboundWait{info, cycle.trigger, std::nullopt});
      if (p_index) {
        auto after = co_await OutboundUpdateSequencer::receive_progress(std::move(idle), p.decision, travelling, inner);
        if (!after) co_return std::unexpected(std::move(after.error()));
        resumed.emplace(std::move(*after));
      } else {
        // A Progress naming no file: the check above already decided that nothing is lost.
        resumed.emplace(std::move(idle));
      }
    } else if (s.update->canceled) {
      const bool keeps_canceled = gates::kResumeCanceledUpdate.allows(inner.protocol_version);
      // Where the gate allows it, the canceled state is rebuilt and receive_progress judges the
      // Progress, so this branch needs no index check of its own.
      if (s.update->ack_handling.can_be_nacked && keeps_canceled) {
        std::optional<storage::UpdateFile> access;
        // The canceled state gets access to the file only if the reconciliation found it intact.
        if (r.file_present_) access = file;
        OutboundUpdateSequencer canceled(
            OutboundCanceled{std::move(cycle), *s.update, std::move(access), OutboundUpdateStart{OutboundUpdateStart::Resumed{}}});
        auto after = co_await OutboundUpdateSequencer::receive_progress(std::move(canceled), p.decision, travelling, inner);
        if (!after) co_return std::unexpected(std::move(after.error()));
        if (auto persisted = co_await persist_stream_meta(inner, *after); !persisted) {
          co_return std::unexpected(std::move(persisted.error()));
        }
        resumed.emplace(std::move(*after));
      } else if (s.update->ack_handling.can_be_nacked && p_index == v && whole) {
        auto nacked = co_await inner.documents_peer.update_nacked(
            limited_text::LimitedText("inferred nack from canceled update when resuming session"), travelling);
        if (!nacked) co_return std::unexpected(std::move(nacked.error()));
        // Committed before persist_stream_meta starts its own transaction.
        if (auto done = co_await nacked->commit(); !done) co_return std::unexpected(Error::from(std::move(done.error())));
        OutboundUpdateSequencer idle(OutboundWait{info.next(), cycle.trigger, std::nullopt});
        if (auto persisted = co_await persist_stream_meta(inner, idle); !persisted) {
          co_return std::unexpected(std::move(persisted.error()));
        }
        resumed.emplace(std::move(idle));
      } else {
        co_return std::unexpected(Error(ResetRequired(ResetRequired::SendingUpdateCanceled{})));
      }
    } else if (p_index == v + 1 && whole) {
      OutboundUpdateSequencer awaiting(AwaitingAck{std::move(cycle), *s.update, file,
                                                   OutboundUpdateStart{OutboundUpdateStart::Resumed{}}, time::Instant::now(), {}});
      auto after = co_await OutboundUpdateSequencer::receive_progress(std::move(awaiting), p.decision, travelling, inner);
      if (!after) co_return std::unexpected(std::move(after.error()));
      if (auto persisted = co_await persist_stream_meta(inner, *after); !persisted) {
        co_return std::unexpected(std::move(persisted.error()));
      }
      resumed.emplace(std::move(*after));
    } else if (p_index == v) {
      // Sending goes on from the remote's offset, not from the stored offset_acked; a Nack of this
      // index therefore starts the file again from 0.
      auto streamer = co_await OutboundStreamer::create_with_offset(file, p_offset);
      if (!streamer) co_return std::unexpected(handle_failed_stream_on_received_progress(std::move(streamer.error().first), v));
      // The size was compared during the preparation, but the file may have changed since. The
      // remote was promised the size in the meta.
      if (streamer->total_size() != s.update->total_size) {
        co_return std::unexpected(handle_failed_stream_on_received_progress(
            OutboundStreamError::UnexpectedSize{s.update->total_size, streamer->total_size()}, v));
      }
      OutboundUpdateSequencer active(OutboundActive{std::move(cycle), OutboundUpdate{*s.update, std::move(*streamer), p_offset},
                                                    OutboundUpdateStart{OutboundUpdateStart::Resumed{}}});
      if (auto persisted = co_await persist_stream_meta(inner, active); !persisted) {
        co_return std::unexpected(std::move(persisted.error()));
      }
      resumed.emplace(std::move(active));
    } else {
      // What remains is an index that is neither the stored one nor its successor, or a successor
      // with a non-zero offset: for stored 9, Ack 8, Ack 11 or Ack 10 at offset 2.
      co_return std::unexpected(Error(ResetRequired(error::SessionDiscontinuity(
          error::SessionDiscontinuity::UnexpectedProgressIndex{p_index.value_or(0), v}))));
    }
  }

  // The span is empty when directives travel with the progress, and the call then has nothing to
  // apply.
  auto changed = co_await inner.documents_peer.apply_directives(applied_alone);
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  if (resumed) {
    // The resumed sequencer was built before the directives were applied, so it has to be told
    // whether they changed something.
    resumed->on_directives_applied(*changed);
    co_return std::move(*resumed);
  }
  // A new stream begins at a random index in every version, so that no chunk or Progress of an
  // earlier stream passes for one of the new. Where the remote is told no initial index (a Reset
  // before protocol 20, or no reset at all) its inbound side adopts the first chunk's index.
  const std::uint64_t first = inner.index_generator ? inner.index_generator->new_initial_index() : 0;
  co_return OutboundUpdateSequencer::begin(first);
}

}  // namespace zelto::sync_docs::machine::outbound_sync
