#include "sync_docs/update/integrate/into_metadata.h"

#include <chrono>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logging/log.h"
#include "sync_docs/diagnostics/metrics.h"
#include "logging/panic.h"
#include "runtime/runtime.h"
#include "store/sync_store.h"
#include "sync_docs/metadata/records/id_subscriptions.h"
#include "sync_docs/metadata/records/scan_markers.h"
#include "sync_docs/metadata/records/session_state.h"
#include "sync_docs/metadata/records/summaries.h"
#include "time/instant.h"

namespace zelto::sync_docs::update {

namespace {

constexpr std::string_view kTarget = "zelto_sync_docs::update::integrate::into_metadata";
// Records between two turns given to the runtime's other tasks: a few milliseconds of work.
constexpr std::uint64_t kRecordsPerTurn = 64;

using metadata::ScanContinuityInvalidationBit;
using metadata::ScanMarkKind;

Error from_filtered(metadata::FilteredIdsError e) {
  if (const auto* m = e.metadata()) return Error::from(*m);
  return error::DisableRequired(
      error::DisableRequired::IdFilterCapacityExceeded{error::dyn_error(e.capacity_exceeded()->message())});
}

// The document-store half as the reading hooks see it: the sender, and the store that decides
// whether a diff the stored summaries call covered is really redundant.
class SenderForwarder final : public StoreForwarder {
 public:
  explicit SenderForwarder(DocStoreUpdateSender& sender) : sender_(sender) {}

  Result<void> send_assumed_epoch(AssumedEpochInfo info) override { return sender_.send_assumed_epoch(std::move(info)); }

  runtime::Task<Result<void>> ready_record_sender() override {
    auto ready = co_await sender_.record_sender();
    if (!ready) co_return std::unexpected(std::move(ready.error()));
    co_return Result<void>();
  }

  runtime::Task<DiffDisposition> send_diff(record::DiffRecord diff, bool covered) override {
    if (covered) {
      // The stored local summary only says what the remote acknowledged of the local document;
      // a document evicted since then is gone from the store although that summary still covers
      // it. Only what the store holds makes a diff redundant; when the store cannot be asked,
      // the diff goes on and the store decides.
      auto held = co_await store_covers(diff);
      if (held && *held) co_return DiffDisposition::Redundant;
    }
    auto sent = co_await sender_.send_record(DocStoreRecord::diff(std::move(diff)));
    co_return sent && *sent ? DiffDisposition::Forwarded : DiffDisposition::TaskEnded;
  }

  bool takes_diff_here(const record::DiffRecord& diff) const override {
    return sender_.takes_diff_here(diff.doc_diff.get().serialized_len().value_or(0));
  }
  void send_diff_here(record::DiffRecord&& diff) override {
    const std::uint64_t bytes = diff.doc_diff.get().serialized_len().value_or(0);
    sender_.send_diff_here(std::move(diff), bytes);
  }

  runtime::Task<bool> send_trace(record::PropagationTraceRecord trace) override {
    auto sent = co_await sender_.send_record(DocStoreRecord::propagation_trace(std::move(trace)));
    co_return sent && *sent;
  }

  // Ends the store snapshot this forwarder read through.
  void release() { store_read_.reset(); }

 private:
  runtime::Task<Result<bool>> store_covers(const record::DiffRecord& diff) {
    auto diff_summary = diff.doc_diff.get().summary();
    if (!diff_summary) co_return false;
    const auto& store = sender_.store();
    if (!store_read_) {
      auto txn = co_await store->read_transaction();
      if (!txn) co_return std::unexpected(Error::from(std::move(txn.error())));
      store_read_.emplace(std::move(*txn));
    }
    store::sync_store::DocumentKey key{std::make_shared<const std::string>(diff.coll.view()), diff.doc_id.to_owned()};
    std::vector<store::sync_store::DocumentKey> keys{key};
    auto found = co_await store->query_summaries_by_id(*store_read_, std::move(keys));
    if (!found) co_return std::unexpected(Error::from(std::move(found.error())));
    // One key asked: at most one item before the end.
    for (int i = 0; i < 2; ++i) {
      auto item = co_await found->stream->next();
      if (!item) co_return false;
      if (!*item) co_return std::unexpected(Error::from(std::move(item->error())));
      if ((*item)->first == key) co_return (*item)->second.descends(*diff_summary);
    }
    co_return false;
  }

  DocStoreUpdateSender& sender_;
  std::optional<lume_peer_store::transaction::ReadTransaction> store_read_;
};

// Whether flush_metadata has anything to write at `threshold`: asked after every record, and a
// coroutine frame per record would be made only to find that nothing has to be.
bool metadata_flush_due(const ProcessingRecordsState& st, std::uint64_t threshold) {
  auto due = [&](std::size_t pending) { return pending != 0 && pending >= threshold; };
  return due(st.pending_id_sub_changes.size()) || due(st.pending_summary_requests.size()) ||
         due(st.pending_summaries.size()) || due(st.pending_invalidated_ids.size());
}

runtime::Task<Result<void>> flush_metadata(const metadata::SessionMetadata& session, metadata::Transaction& txn,
                                           ProcessingRecordsState& st, std::uint64_t threshold) {
  if (!st.pending_id_sub_changes.empty() && st.pending_id_sub_changes.size() >= threshold) {
    auto changes = std::exchange(st.pending_id_sub_changes, {});
    auto applied = co_await metadata::apply_id_sub_changes_batch(session, txn, changes);
    if (!applied) co_return std::unexpected(from_filtered(std::move(applied.error())));
  }
  if (!st.pending_summary_requests.empty() && st.pending_summary_requests.size() >= threshold) {
    auto requests = std::exchange(st.pending_summary_requests, {});
    auto stored = co_await metadata::set_summary_requests_batch(session, txn, requests);
    if (!stored) co_return std::unexpected(from_filtered(std::move(stored.error())));
  }
  if (!st.pending_summaries.empty() && st.pending_summaries.size() >= threshold) {
    auto entries = st.pending_summaries.take();
    auto stored = co_await metadata::set_summaries_batch(session, txn, entries);
    if (!stored) co_return std::unexpected(Error::from(std::move(stored.error())));
  }
  if (!st.pending_invalidated_ids.empty() && st.pending_invalidated_ids.size() >= threshold) {
    auto ids = std::exchange(st.pending_invalidated_ids, {});
    const std::optional<std::uint64_t> after = st.invalidated_after;
    auto overflowed = co_await metadata::add_invalidated_ids_batch(session, txn, ids, after);
    if (!overflowed) co_return std::unexpected(Error::from(std::move(overflowed.error())));
    if (*overflowed) st.invalidated_id_overflow = true;
  }
  co_return Result<void>();
}

// Records read ahead of the one applied: the stored summaries their documents need come in one
// read per window instead of one per record.
constexpr std::size_t kRecordsReadAhead = 256;

// Records that never write summary records beside the pending ones: the summaries read ahead
// stay what the store holds while they are applied.
bool keeps_stored_summaries(record::RecordKind kind) {
  switch (kind) {
    case record::RecordKind::Diff:
    case record::RecordKind::Summary:
    case record::RecordKind::AddSubscriptionId:
    case record::RecordKind::RemoveSubscriptionId:
    case record::RecordKind::SummaryRequest:
    case record::RecordKind::PropagationTrace:
    case record::RecordKind::NoOp:
      return true;
    default:
      return false;
  }
}

// The stored summaries of the documents the window's diffs and summaries name, unless pending.
runtime::Task<Result<void>> read_ahead_summaries(metadata::Transaction& txn, PendingSummaries& pending,
                                                 std::span<const record::Record> window) {
  std::vector<metadata::DocKey> keys;
  for (const auto& r : window) {
    std::string_view collection;
    const record::DocIdRef* id = nullptr;
    if (const auto* d = r.get_if<record::DiffRecord>()) {
      collection = d->coll.view();
      id = &d->doc_id;
    } else if (const auto* s = r.get_if<record::SummaryRecord>()) {
      collection = s->coll.view();
      id = &s->doc_id;
    } else {
      continue;
    }
    types::DocumentId owned = id->to_owned();
    if (pending.find(collection, owned) != nullptr) continue;
    keys.emplace_back(std::string(collection), std::move(owned));
  }
  co_return co_await read_ahead_stored(txn, pending, std::move(keys));
}

std::optional<SessionSyncMarker> marker_of(const std::optional<std::uint64_t>& v) {
  return v ? std::optional<SessionSyncMarker>(SessionSyncMarker(*v)) : std::nullopt;
}

}  // namespace

runtime::Task<Result<MetadataIntegrationOutcome>> integrate_updates_into_metadata(MetadataIntegrationArgs args,
                                                                                 DocStoreUpdateSender sender) {
  const auto start = time::Instant::now();
  if (!args.session || !args.txn || !args.reader || !args.remote_permission || !args.local_subscriptions) {
    panic("integrate_updates_into_metadata needs its session, transaction, reader, permission and subscriptions");
  }
  auto& txn = *args.txn;
  const subscription::SyncQuerySet local_queries = args.local_subscriptions->to_sync_queries();
  ProcessingRecordsState st;
  st.batch_size = std::max<std::uint64_t>(args.session->backend()->max_batch_size(), 1);

  auto seq = co_await metadata::get_last_scan_seq_number(txn);
  if (!seq) co_return std::unexpected(Error::from(std::move(seq.error())));
  if (*seq) {
    st.invalidated_after = (*seq)->value;
    auto sending = co_await metadata::get_sending_update_scan_continuity(txn);
    if (!sending) co_return std::unexpected(Error::from(std::move(sending.error())));
    auto synced = co_await metadata::get_synced_scan_continuity(txn);
    if (!synced) co_return std::unexpected(Error::from(std::move(synced.error())));
    auto has_summaries = [](const std::shared_ptr<const metadata::ScanContinuity>& c) {
      return c && c->scan_marker.summaries_mark().has_value();
    };
    st.continuity = has_summaries(*sending) || has_summaries(*synced);
  }

  SenderForwarder forwarder(sender);
  RxHookContext ctx{txn, args.protocol, *args.remote_permission, local_queries, forwarder, st};
  std::vector<record::Record> window;
  window.reserve(kRecordsReadAhead);
  record::Record read = record::NoOpRecord{};
  std::size_t window_pos = 0;
  bool file_ended = false;
  // The reader's failure: reported once the records before it are applied.
  std::optional<record::RecordError> read_failure;
  // Bounded by the file: every pass consumes one record, or reads the next window.
  for (;;) {
    if (window_pos == window.size()) {
      if (read_failure) {
        ZLOG_WARN(kTarget, read_failure->message());
        co_return std::unexpected(Error::from(std::move(*read_failure)));
      }
      if (file_ended) break;
      // What was read ahead for the last window goes with it: it is never more than a window.
      window.clear();
      window_pos = 0;
      st.pending_summaries.forget_stored();
      while (window.size() < kRecordsReadAhead) {
        auto next = args.reader->next(read);
        if (!next) {
          file_ended = true;
          break;
        }
        if (!*next) {
          read_failure.emplace(std::move(next->error()));
          break;
        }
        // The window outlives the reader's buffer: its records own their keys.
        window.push_back(std::move(read).into_owned());
      }
      auto read = co_await read_ahead_summaries(txn, st.pending_summaries, window);
      if (!read) co_return std::unexpected(std::move(read.error()));
      continue;
    }
    if (args.stop && args.stop->load()) {
      co_return std::unexpected(
          Error::unexpected_failure(error::dyn_error("the document-store half of the integration failed")));
    }
    record::Record rec = std::move(window[window_pos++]);
    ++st.num_records;
    if (!keeps_stored_summaries(rec.kind())) st.pending_summaries.forget_stored();
    if (args.tracer) args.tracer->trace_record(rec.deep_owned());
    // The records of a bulk mostly wait for nothing: those go as plain calls, without frames.
    auto applied = on_update_rx_here(rec, ctx);
    if (!applied) applied.emplace(co_await on_update_rx(std::move(rec), ctx));
    if (!*applied) co_return std::unexpected(std::move(applied->error()));
    if (metadata_flush_due(st, st.batch_size)) {
      auto flushed = co_await flush_metadata(*args.session, txn, st, st.batch_size);
      if (!flushed) co_return std::unexpected(std::move(flushed.error()));
    }
    // Decoding and judging records seldom waits: without a turn now and then this walk holds its
    // worker through a whole file, and a connection's keep-alive and reads wait behind it.
    if (st.num_records % kRecordsPerTurn == 0) co_await runtime::yield();
  }

  auto flushed = co_await flush_metadata(*args.session, txn, st, 1);
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  forwarder.release();
  auto finished = co_await std::move(sender).finish();
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  if (st.invalidated_id_overflow) {
    ZLOG_INFO(kTarget, "clearing scan marker for outbound updates", logging::field("reason", "invalidated_id_overflow"));
    const auto kinds = ScanMarkKind::all_diff_variants();
    if (auto c = co_await metadata::invalidate_scan_marks(txn, kinds); !c) {
      co_return std::unexpected(Error::from(std::move(c.error())));
    }
    st.add_invalidation_reason(ScanContinuityInvalidationBit::InvalidatedIdOverflow);
  }
  if (st.continuity_invalidation_reasons) {
    metadata::record_sending_scan_continuity_invalidation(*st.continuity_invalidation_reasons);
  }
  if (args.tracer) args.tracer->finalize();
  diagnostics::sync_metrics::INTEGRATION_METADATA_DURATION.record(std::chrono::duration<double>(start.elapsed()).count());

  MetadataIntegrationOutcome out;
  out.end_of_session_sync = marker_of(st.end_session_sync);
  out.summary_requests_expected = marker_of(st.summary_requests_expected);
  out.summary_requests_enclosed = marker_of(st.summary_requests_enclosed);
  out.num_records = st.num_records;
  out.num_diffs = st.num_diffs;
  out.num_redundant_diffs = st.num_redundant_diffs;
  out.triggers_session_sync = st.triggers_session_sync;
  co_return out;
}

}  // namespace zelto::sync_docs::update
