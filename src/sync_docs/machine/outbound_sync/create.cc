// Creating the file of an activated outbound cycle: the documents peer writes the records, this
// step closes the file with its hash record, persists it and stores the new outbound position.
#include <cstdint>
#include <utility>

#include "configuration/store.h"
#include "sync_docs/machine/gates.h"
#include "sync_docs/machine/outbound_sync/sequencer.h"
#include "sync_docs/metadata/records/session_state.h"
#include "sync_docs/protocol_tracer/protocol_tracer.h"
#include "sync_docs/record/sink.h"
#include "sync_docs/record/trailer.h"
#include "sync_docs/record/writer.h"
#include "sync_docs/update/ack/companion.h"
#include "sync_docs/update/create/trigger.h"

namespace zelto::sync_docs::machine::outbound_sync {

namespace {

using error::Error;

// What the update file and its companion keep in the blob store's memory before they move to
// their temporary files. A bulk's file runs to tens of MiB and is read back from its file to be
// sent; held in memory up to the store's per-blob limit, the two of them stood at twice that limit
// at the sender's peak. A small file (the usual few changes) stays in memory as before.
constexpr std::uint64_t kTempBlobMemoryBytes = 1024 * 1024;

// The outcome stored with the last-seen time in `txn`, then committed.
runtime::Task<error::Result<void>> store_outcome(metadata::Transaction txn, const OutboundUpdateSequencer& s,
                                                 std::uint64_t started_ms) {
  const metadata::OutboundStreamMeta meta = s.to_outbound_stream_meta();
  if (auto set = co_await metadata::set_outbound_stream_meta(txn, meta); !set) {
    co_return std::unexpected(Error::from(std::move(set.error())));
  }
  if (auto seen = co_await metadata::set_last_seen(txn, started_ms); !seen) {
    co_return std::unexpected(Error::from(std::move(seen.error())));
  }
  if (auto done = co_await txn.commit(); !done) co_return std::unexpected(Error::from(std::move(done.error())));
  co_return error::Result<void>();
}

}  // namespace

runtime::Task<error::Result<OutboundUpdateSequencer>> generate_update(OutboundActivating activating,
                                                                     DocsMachineInternalState& inner,
                                                                     const inbound_sync::InboundSyncSignaller& signaller,
                                                                     OutboundUpdateFsyncPolicy policy) {
  auto& peer = inner.documents_peer;
  const std::uint64_t started_ms = time::wall_clock();
  // The retry wait counts from the attempt's start, read before anything suspends.
  const time::Instant started = time::Instant::now();
  const message::UpdateFileIndex index = activating.cycle.index.file_index();
  const storage::UpdateFile file = peer.session_storage().outbound_update(index);
  ZLOG_DEBUG(kOutboundTarget, "creating outbound update file", logging::field("path", file.path().string()));

  auto temp = co_await file.store().new_temp_blob_within(kTempBlobMemoryBytes);
  if (!temp) co_return std::unexpected(Error::from(std::move(temp.error())));
  record::HashedTempBlob<blob_storage::DynamicTempBlob> sink(std::move(*temp));
  std::unique_ptr<record::RecordTracer> tracer;
  if (peer.registry().get<configuration::ParameterStore>()->get<bool>(protocol_tracer::kParameter))
    tracer = protocol_tracer::record_tracer(peer.protocol_version(), protocol_tracer::MessageDirection::Send);
  record::RecordWriter writer(sink, peer.protocol_version(), record::EncodingOptions::derive_from(peer.protocol_flags()),
                              peer.protocol_settings().record_writer_setting != 0, record::UpdateFlavor::DiffSync,
                              std::move(tracer));
  // The companion goes into a temporary blob of its own as the records are written, so that what
  // it holds never waits in memory for the end of a large file. Without one the Ack reads the file.
  std::optional<record::TempBlobSink<blob_storage::DynamicTempBlob>> companion_sink;
  std::optional<update::AckCompanionBuilder> companion;
  if (auto companion_temp = co_await file.store().new_temp_blob_within(kTempBlobMemoryBytes)) {
    companion_sink.emplace(std::move(*companion_temp));
    companion.emplace(*companion_sink);
    writer.observe_written(&*companion);
  } else {
    ZLOG_DEBUG(kOutboundTarget, "no temporary blob for the acknowledgement companion; the Ack will read the file",
               logging::field("error", companion_temp.error().message()));
  }

  std::optional<error::Result<update::CreationResult>> made;
  {
    const logging::Span span(logging::Level::Debug, "documents_peer", logging::field("operation", "create_sending_update"));
    update::CreationContext context{index};
    made.emplace(co_await peer.create_sending_update_if_needed(writer, std::move(context)));
  }

  if (!*made) {
    Error e = std::move(made->error());
    const auto* interrupted = e.interrupted();
    if (interrupted == nullptr) co_return std::unexpected(std::move(e));
    // Interrupted: the same cycle tries again, but only after a growing wait, so that a cause that
    // persists does not spin the session.
    ZLOG_DEBUG(kOutboundTarget, "creating the next sending update failed; will try again",
               logging::field("error", error::message(*interrupted)));
    if (*interrupted == error::UpdateFileCreationInterrupted::InitialDiffLimitExceeded) {
      if (gates::kForceProgressOnDiffLimit.allows(inner.protocol_version)) {
        signaller.force_progress_message();
      } else {
        ZLOG_DEBUG(kOutboundTarget, "not forcing a progress message: the protocol cannot send one without a decision");
      }
    }
    activating.retry_at = started + std::chrono::duration_cast<time::Duration>(activating.retry.next_delay());
    OutboundUpdateSequencer again(std::move(activating));
    auto txn = co_await peer.metadata().write_transaction();
    if (!txn) co_return std::unexpected(Error::from(std::move(txn.error())));
    if (auto stored = co_await store_outcome(std::move(*txn), again, started_ms); !stored) {
      co_return std::unexpected(std::move(stored.error()));
    }
    co_return std::move(again);
  }

  update::CreationResult result = std::move(**made);
  if (!result.created) {
    ZLOG_DEBUG(kOutboundTarget, "no update to send; deferring outbound sync cycle", logging::field("path", file.path().string()));
    const time::Instant now = time::Instant::now();
    auto deadline = delay_moderator(inner).throttle_delay_deadline(now);
    CycleCompletion completion;
    completion.kind = CycleCompletion::Kind::Deferred;
    completion.completed_at = now;
    auto diag = docs_diagnostics(inner);
    activating.cycle.on_completion(diag ? &diag->outbound_cycle() : nullptr, completion);
    OutboundUpdateSequencer idle(OutboundWait{activating.cycle.index, std::nullopt, deadline});
    if (auto stored = co_await store_outcome(std::move(result.txn), idle, started_ms); !stored) {
      co_return std::unexpected(std::move(stored.error()));
    }
    co_return std::move(idle);
  }

  ZLOG_DEBUG(kOutboundTarget, "an outbound update was created", logging::field("path", file.path().string()));
  const update::CreatedUpdate& created = *result.created;
  if (auto size = std::move(writer).finalize(); !size) co_return std::unexpected(Error::from(std::move(size.error())));
  auto finished = record::append_hash_trailer(std::move(sink));
  if (!finished) {
    co_return std::unexpected(Error::from(blob_storage::BlobStoreError::io(std::move(finished.error()))));
  }
  const std::vector<std::uint8_t> hash_record = record::encode_hash_trailer(finished->checksum);
  const std::uint64_t total_size = finished->total_size;
  const bool sync_data = policy == OutboundUpdateFsyncPolicy::OnCreation;
  // The companion goes first and is bound to the file's hash record: a crash before the position
  // below is committed leaves both to the next resume, which removes them; one that could not be
  // written leaves the Ack to the file.
  if (companion && std::move(*companion).finish_into_sink(hash_record)) {
    if (auto written = co_await file.persist_companion(std::move(*companion_sink).finish(), sync_data); !written) {
      ZLOG_WARN(kOutboundTarget, "could not write the acknowledgement companion of an outbound update file",
                logging::field("path", file.path().string()), logging::field("error", written.error().message()));
    }
  }
  auto persisted = co_await file.persist(std::move(finished->blob), sync_data);
  if (!persisted) co_return std::unexpected(Error::from(std::move(persisted.error())));
  auto streamer = co_await OutboundStreamer::create(file);
  if (!streamer) co_return std::unexpected(stream_error_while_sending(std::move(streamer.error().first)));
  if (streamer->total_size() != total_size) {
    co_return std::unexpected(stream_error_while_sending(OutboundStreamError::UnexpectedSize{total_size, streamer->total_size()}));
  }

  metadata::SendingUpdateFileMeta meta;
  meta.total_size = total_size;
  meta.checksum = metadata::Checksum(hash_record);
  meta.ack_handling.can_be_nacked = created.can_be_nacked;
  OutboundUpdateStart::Created start{time::Instant::now(), created.num_docs, std::nullopt, std::nullopt};
  if (created.scan_range) {
    start.start_commit_id = created.scan_range->start;
    start.end_commit_id = created.scan_range->end;
  }
  OutboundUpdateSequencer active(OutboundActive{std::move(activating.cycle),
                                                OutboundUpdate{std::move(meta), std::move(*streamer), 0},
                                                OutboundUpdateStart{start}});
  if (auto stored = co_await store_outcome(std::move(result.txn), active, started_ms); !stored) {
    co_return std::unexpected(std::move(stored.error()));
  }
  co_return std::move(active);
}

}  // namespace zelto::sync_docs::machine::outbound_sync
