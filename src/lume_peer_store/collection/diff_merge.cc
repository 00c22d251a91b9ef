#include "lume_peer_store/collection/diff_merge.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <boost/unordered/unordered_flat_map.hpp>

#include "configuration/store.h"
#include "crdt/document/archived_merge.h"
#include "logging/log.h"
#include "lume_peer_store/metrics.h"
#include "lume_peer_store/collection/collection_access.h"
#include "lume_peer_store/collection/diff_latency.h"
#include "lume_peer_store/collection/zql_index_definitions.h"
#include "lume_peer_store/tables/store_caches.h"
#include "lume_peer_store/tables/undecodable_row.h"
#include "lume_peer_store/write/batched_write.h"
#include "lume_peer_store/write/collection_write.h"
#include "runtime/child_in_flight.h"
#include "runtime/runtime.h"
#include "store_backend/backend.h"
#include "store_backend/lent_reads.h"

namespace zelto::lume_peer_store::collection {

namespace {

using store::error::Error;
using zelto::metrics::Label;

std::string_view view_of(const types::DocumentId& id) {
  const auto b = id.bytes();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

Error crdt_error(const types::DocumentId& id, crdt::Error e) { return Error::crdt_document(id, std::move(e)); }

// The suppressed outcome, counted for the collection.
SingleDiffResult suppressed_result(std::string_view collection) {
  store_metrics::DIFFS_SUPPRESSED_COUNTER.with_labels({store_metrics::collection_label(collection)}).increment(1);
  SingleDiffResult result;
  result.outcome = DiffMergeOutcome::Suppressed;
  return result;
}

// The pending writes of one chunk.
struct ChunkWrites {
  std::vector<store_backend::PutEntry> rows;
  std::uint64_t row_bytes = 0;
  IndexUpserts postings;
  std::vector<store_backend::Bytes> deleted_ids;
  std::uint64_t index_bytes = 0;
  std::vector<store::event::ModificationEvent> events;
  bool changed = false;
};

struct ChunkLimits {
  std::uint64_t memory_limit = 0;
  std::uint64_t index_flush_bytes = 0;
  std::uint64_t max_batch_size = 0;
};

runtime::Task<StoreResult<void>> write_rows(store_backend::WriteTransaction& backend, const store_backend::Table& table,
                                            ChunkWrites& w) {
  std::vector<store_backend::PutEntry> rows = std::exchange(w.rows, {});
  w.row_bytes = 0;
  if (rows.empty()) co_return StoreResult<void>();
  auto r = co_await backend.put_batch(table, rows);
  if (!r) co_return std::unexpected(Error::database(std::move(r.error())));
  co_return StoreResult<void>();
}

runtime::Task<StoreResult<void>> write_index_rows(store_backend::WriteTransaction& backend, const std::string& collection,
                                                  std::span<const zql_shared::IndexDescriptor> indexes, ChunkWrites& w) {
  if (!w.postings.empty()) {
    if (auto r = co_await flush_pending_upserts(backend, collection, w.postings); !r) co_return r;
  }
  if (!w.deleted_ids.empty()) {
    std::vector<store_backend::Bytes> ids = std::exchange(w.deleted_ids, {});
    const auto names = index_name_list(indexes);
    auto r = co_await backend.delete_postings_batch(collection, names, ids);
    if (!r) co_return std::unexpected(Error::database(std::move(r.error())));
  }
  w.index_bytes = 0;
  co_return StoreResult<void>();
}

// Diffs merged between two turns given to the runtime's other tasks.
constexpr std::size_t kDiffsPerTurn = 32;

// Rows of a chunk written while the diffs after them are merged: the store's lane writes one part
// as the merge goes on with the next, where the chunk's merge and its one write of every row took
// turns. A part is larger than what the lane runs inline beside an idle caller, so it goes to the
// lane's thread.
constexpr std::size_t kRowsPerOverlappedWrite = 250;

// The chunk's one row write in flight, a child of the merging task: it and the merge never run at
// once, and the lane takes its requests in the order they were made. A failed write starts no
// further one; its error is given back at the chunk's end, after any failure of a later merge, as
// when the chunk's rows were all written after its merges.
class RowWrites {
 public:
  // Waits for the write in flight and starts one of `rows`.
  runtime::Task<void> start(store_backend::WriteTransaction& backend, const store_backend::Table& table,
                            std::vector<store_backend::PutEntry> rows) {
    co_await join();
    if (failure_ || rows.empty()) co_return;
    // Made at the first part: a chunk of a few diffs (a single change's) writes its rows at its end.
    if (!write_) write_ = std::make_unique<runtime::ChildInFlight<StoreResult<void>>>();
    write_->start(co_await boost::asio::this_coro::executor, write(backend, table, std::move(rows)));
  }

  // Waits for the write in flight; its failure, or an earlier one, is kept.
  runtime::Task<void> join() {
    if (!write_) co_return;
    auto ended = co_await write_->join();
    if (ended && !*ended && !failure_) failure_.emplace(std::move(ended->error()));
  }

  // The failure kept, if any.
  StoreResult<void> outcome() {
    if (failure_) return std::unexpected(std::move(*failure_));
    return StoreResult<void>();
  }

 private:
  // The rows live in the frame of the write that borrows them.
  static runtime::Task<StoreResult<void>> write(store_backend::WriteTransaction& backend, const store_backend::Table& table,
                                                std::vector<store_backend::PutEntry> rows) {
    auto r = co_await backend.put_batch(table, rows);
    if (!r) co_return std::unexpected(Error::database(std::move(r.error())));
    co_return StoreResult<void>();
  }

  std::unique_ptr<runtime::ChildInFlight<StoreResult<void>>> write_;
  std::optional<Error> failure_;
};

// The diff and the stored document are moved from once, into the merge.
StoreResult<SingleDiffResult> merge_in_span(const DiffMergeContext& ctx, ReceivedDiff&& diff, std::optional<Document>&& prior);
runtime::Task<StoreResult<void>> mark_archived_form(const DiffMergeContext& ctx, const SingleDiffResult& result);
runtime::Task<StoreResult<SingleDiffResult>> suppress_or_fail(const DiffMergeContext& ctx, const types::DocumentId& id,
                                                              StoreResult<SingleDiffResult> result);

// The per-chunk pipeline: merges the diffs at `positions` (in that order) and writes what
// changed. The outcomes land in `outcomes` at the diffs' positions.
runtime::Task<StoreResult<void>> process_chunk(const Collection& collection, transaction::WriteTransaction& txn,
                                               std::vector<ReceivedDiff>& batch, std::span<const std::size_t> positions,
                                               std::unordered_map<std::string_view, Document>& prior,
                                               std::vector<std::uint8_t>& outcomes) {
  StoreWriteAccess access(collection, txn);
  auto actor = co_await access.actor_id();
  if (!actor) co_return std::unexpected(std::move(actor.error()));
  auto indexes = co_await get_zql_indexes_for_collection(access.index_cache(), txn.backend(), collection.name());
  if (!indexes) co_return std::unexpected(index_upkeep_error(std::move(indexes.error())));
  auto table = co_await access.ensure_collection_table();
  if (!table) co_return std::unexpected(std::move(table.error()));
  const auto& parameters = access.parameters();
  ChunkLimits limits{parameters.get<std::uint64_t>(kDiffBatchMemoryParam),
                     parameters.get<std::uint64_t>(kDiffIndexFlushParam), access.max_batch_size()};
  const DiffMergeMetrics merge_metrics(collection.name());
  const DiffMergeContext ctx{collection,
                             txn,
                             *actor,
                             *indexes,
                             parameters,
                             merge_metrics,
                             parameters.get<bool>(kArkvParam),
                             parameters.get<std::uint64_t>(kSoftLimitParam)};
  const bool has_indexes = !indexes->empty();

  ChunkWrites w;
  RowWrites writes;
  bool marked_archived = false;
  std::size_t merged_since_turn = 0;
  for (const std::size_t position : positions) {
    // Merging is CPU work that seldom waits: a chunk of thousands of diffs would otherwise hold
    // its runtime worker for as long as it takes, and with it the instance's other tasks (a
    // connection's keep-alives among them).
    if (++merged_since_turn == kDiffsPerTurn) {
      merged_since_turn = 0;
      co_await runtime::yield();
    }
    ReceivedDiff& received = batch[position];
    std::optional<Document> prior_doc;
    if (auto node = prior.extract(view_of(received.id))) prior_doc.emplace(std::move(node.mapped()));
    // Without a stored document read for the id, its row is written as a new one.
    const bool stored = prior_doc.has_value();
    const types::DocumentId id = received.id;
    // process_single_diff_or_suppress, with the merge as a plain call: only a failed merge and
    // the chunk's first changed document of the archived form have anything to wait for.
    auto result = merge_in_span(ctx, std::move(received), std::move(prior_doc));
    if (!result) result = co_await suppress_or_fail(ctx, id, std::move(result));
    if (!result) {
      co_await writes.join();
      co_return std::unexpected(std::move(result.error()));
    }
    outcomes[position] = static_cast<std::uint8_t>(result->outcome);
    if (result->outcome != DiffMergeOutcome::Changed) continue;
    if (!marked_archived && ctx.archived_format) {
      if (auto marked = co_await mark_archived_form(ctx, *result); !marked) {
        co_await writes.join();
        co_return marked;
      }
      marked_archived = true;
    }

    w.changed = true;
    const auto id_span = id.bytes();
    store_backend::Bytes id_bytes(id_span.begin(), id_span.end());
    w.row_bytes += result->serialized.size();
    // The row takes the id's bytes; only the index writes below need a copy of them.
    w.rows.push_back(store_backend::PutEntry{has_indexes ? id_bytes : std::move(id_bytes), std::move(result->serialized),
                                             result->tombstone, stored});
    if (w.rows.size() >= kRowsPerOverlappedWrite || w.row_bytes >= limits.memory_limit ||
        w.rows.size() >= limits.max_batch_size) {
      w.row_bytes = 0;
      co_await writes.start(txn.backend(), *table, std::exchange(w.rows, {}));
    }

    if (has_indexes) {
      if (result->tombstone) {
        w.index_bytes += id_bytes.size();
        w.deleted_ids.push_back(id_bytes);
      } else {
        for (auto& [index, keys] : result->postings) {
          w.index_bytes += index.size() + id_bytes.size() + kPostingEstimateBytes * keys.size();
          auto it = w.postings.find(index);
          if (it == w.postings.end()) it = w.postings.emplace(index, std::vector<store_backend::IndexPostingBatchEntry>{}).first;
          it->second.push_back(store_backend::IndexPostingBatchEntry{id_bytes, std::move(keys)});
        }
      }
      if (w.index_bytes >= limits.index_flush_bytes) {
        co_await writes.join();
        if (auto r = co_await write_index_rows(txn.backend(), collection.name(), *indexes, w); !r) co_return r;
      }
    }
    if (result->event) w.events.push_back(std::move(*result->event));
  }

  co_await writes.join();
  if (auto r = writes.outcome(); !r) co_return r;
  if (has_indexes) {
    if (auto r = co_await write_index_rows(txn.backend(), collection.name(), *indexes, w); !r) co_return r;
  }
  if (auto r = co_await write_rows(txn.backend(), *table, w); !r) co_return r;
  if (w.changed) txn.mark_collection_changed(collection.name());
  // One run for the chunk, which wakes the receivers at once: sent one by one, its events met a
  // full channel every few dozen and the merge waited each time for the receivers to be scheduled
  // and take them; a quiet run would wait at the next chunk for them to take all of it.
  co_await access.send_events_waking(std::move(w.events));
  co_return StoreResult<void>();
}

}  // namespace

DiffMergeMetrics::DiffMergeMetrics(std::string_view collection)
    : latency(collection),
      merged_changed(store_metrics::DIFFS_MERGED_COUNTER.with_labels(
          {Label("changed", "true"), store_metrics::collection_label(collection)})),
      merged_unchanged(store_metrics::DIFFS_MERGED_COUNTER.with_labels(
          {Label("changed", "false"), store_metrics::collection_label(collection)})) {}

namespace {

// The merge itself: CPU work that never waits, run as a plain call so that a diff costs no
// coroutine frames on its way (the archived form's marker is the callers' to write).
StoreResult<SingleDiffResult> merge_single_diff(const DiffMergeContext& ctx, ReceivedDiff diff,
                                                std::optional<Document> prior) {
  const std::string& name = ctx.collection.name();
  const types::DocumentId& id = diff.id;

  // Latency and novelty: the diff is new when it holds an actor the stored summary lacks or has
  // at a lower counter.
  // Both summaries are read in place: they stay valid until the diff and the stored document are
  // taken for the merge below.
  auto diff_summary = diff.diff.summary_ref();
  if (!diff_summary) return std::unexpected(crdt_error(id, std::move(diff_summary.error())));
  const crdt::Summary* prior_summary = nullptr;
  if (prior) {
    auto s = prior->crdt().summary_ref();
    if (!s) return std::unexpected(crdt_error(id, std::move(s.error())));
    prior_summary = *s;
  }
  const auto latency = min_summary_latency(prior_summary, **diff_summary);
  capture_diff_latency_metrics(ctx.metrics.latency, name, id, latency);
  const bool changed = latency.has_value();

  // Merge, or create from a complete diff. (Received ids were validated, canonical form
  // included, before they got here: the store's diff intake refuses a batch that holds an id
  // whose CBOR is not canonical, rather than keep a tombstone under those bytes, since ids
  // compare and key rows byte for byte and such a row would be a second document for one id.)
  // A stored document the diff brings nothing to is left unmerged. A stored document is merged
  // in place: what is judged against its content before the merge is taken first (its tombstone
  // state and summary for the event, its key values for the postings).
  std::optional<Document> merged;
  std::optional<bool> prior_tombstone;
  // The summary before an in-place merge, which the event is judged against.
  std::optional<crdt::Summary> summary_before;
  std::vector<KeyValues> prior_keys;
  std::optional<types::Value> id_value;
  if (!ctx.indexes.empty()) id_value.emplace(id.to_value());
  const bool in_place = prior && changed;
  if (in_place) {
    auto t = prior->is_tombstone();
    if (!t) return std::unexpected(crdt_error(id, std::move(t.error())));
    prior_tombstone = *t;
    summary_before.emplace(*prior_summary);
    prior_keys.reserve(ctx.indexes.size());
    for (const auto& index : ctx.indexes) {
      prior_keys.push_back(extract_key_values(prior->crdt(), index.key_paths(), *id_value));
    }
    merged.emplace(std::move(*prior));
    prior.reset();
    // An archived store merges into the stored archive without decoding the entries the diff
    // leaves alone, when the diff allows it; the merged document is then read in place as well.
    std::optional<crdt::document::Document> on_stored_form;
    if (ctx.archived_format) {
      auto split = crdt::document::merge_diff_on_stored_form(merged->crdt(), diff.diff);
      if (!split) return std::unexpected(crdt_error(id, std::move(split.error())));
      on_stored_form = std::move(*split);
    }
    if (on_stored_form) {
      merged.emplace(id, std::move(*on_stored_form));
    } else {
      auto r = merged->as_crdt_mut().merge_diff(std::move(diff.diff));
      if (!r) return std::unexpected(crdt_error(id, std::move(r.error())));
    }
  } else if (!prior) {
    auto created = crdt::document::Document::from_actor_and_complete_diff(ctx.actor, std::move(diff.diff));
    if (!created) return std::unexpected(crdt_error(id, std::move(created.error())));
    merged.emplace(id, std::move(*created));
  }

  (changed ? ctx.metrics.merged_changed : ctx.metrics.merged_unchanged).increment(1);

  SingleDiffResult result;
  if (!changed) {
    result.outcome = DiffMergeOutcome::Redundant;
    return result;
  }
  const bool arkv = ctx.archived_format;
  auto bytes = merged->serialize_latest_version_state(arkv);
  if (!bytes) return std::unexpected(Error::document(std::move(bytes.error())));
  if (bytes->size() > ctx.size_soft_limit) {
    if (auto size = check_size_limits(id, bytes->size(), ctx.parameters); !size) {
      return std::unexpected(std::move(size.error()));
    }
  }
  auto tombstone = merged->is_tombstone();
  if (!tombstone) return std::unexpected(crdt_error(id, std::move(tombstone.error())));

  if (!ctx.indexes.empty() && !*tombstone) {
    for (std::size_t i = 0; i < ctx.indexes.size(); ++i) {
      const auto& index = ctx.indexes[i];
      auto keys = posting_outcome_check(name, index, merged->crdt(), in_place ? &prior_keys[i] : nullptr, *id_value);
      if (keys) result.postings.emplace_back(index.index_name, std::move(*keys));
    }
  }
  // The merged document is done with: its event takes it.
  auto event = in_place ? merged_in_place_event(std::move(*merged), *tombstone, *prior_tombstone, *summary_before,
                                                ctx.collection.shared_name(), ctx.txn.id())
                        : modification_event(std::move(*merged), prior ? &*prior : nullptr,
                                             ctx.collection.shared_name(), ctx.txn.id());
  if (!event) return std::unexpected(std::move(event.error()));

  result.outcome = DiffMergeOutcome::Changed;
  result.serialized = std::move(*bytes);
  result.tombstone = *tombstone;
  result.event = std::move(*event);
  return result;
}

}  // namespace

namespace {

StoreResult<SingleDiffResult> merge_in_span(const DiffMergeContext& ctx, ReceivedDiff&& diff,
                                            std::optional<Document>&& prior) {
  const logging::Span span = detail::operation_span("process_single_diff");
  const auto entered = span.enter();
  return merge_single_diff(ctx, std::move(diff), std::move(prior));
}

// A changed document of the archived form: the store records once that it holds that form.
runtime::Task<StoreResult<void>> mark_archived_form(const DiffMergeContext& ctx, const SingleDiffResult& result) {
  if (!ctx.archived_format || result.outcome != DiffMergeOutcome::Changed) co_return StoreResult<void>();
  co_return co_await record_arkv_usage(ctx.txn.backend());
}

// A failed merge: the hard size limit turned into suppression, a diff that builds on a dropped one
// dropped quietly while the mark stands, any other failure given back.
runtime::Task<StoreResult<SingleDiffResult>> suppress_or_fail(const DiffMergeContext& ctx, const types::DocumentId& id,
                                                              StoreResult<SingleDiffResult> result);

}  // namespace

runtime::Task<StoreResult<SingleDiffResult>> process_single_diff(const DiffMergeContext& ctx, ReceivedDiff diff,
                                                                 std::optional<Document> prior) {
  auto result = merge_in_span(ctx, std::move(diff), std::move(prior));
  if (!result) co_return result;
  if (auto marked = co_await mark_archived_form(ctx, *result); !marked) co_return std::unexpected(std::move(marked.error()));
  co_return result;
}

runtime::Task<StoreResult<SingleDiffResult>> process_single_diff_or_suppress(const DiffMergeContext& ctx,
                                                                             ReceivedDiff diff,
                                                                             std::optional<Document> prior) {
  const types::DocumentId id = diff.id;
  auto result = co_await process_single_diff(ctx, std::move(diff), std::move(prior));
  if (result) co_return result;
  co_return co_await suppress_or_fail(ctx, id, std::move(result));
}

namespace {

runtime::Task<StoreResult<SingleDiffResult>> suppress_or_fail(const DiffMergeContext& ctx, const types::DocumentId& id,
                                                              StoreResult<SingleDiffResult> result) {
  const Error& error = result.error();
  const auto& store = ctx.collection.store();
  if (error.kind() == Error::Kind::DocumentSizeLimitError) {
    ZLOG_WARN(kCollectionTarget,
              "dropping replication diff: document would exceed hard size limit; the document will no longer receive "
              "diffs unless it is deleted or evicted from the local store and re-synced",
              logging::redacted("doc_id", id), logging::field("size", error.size_and_limit()->first),
              logging::field("limit", error.size_and_limit()->second));
    if (auto marked = co_await store.set_suppressed_doc_flag(ctx.txn, ctx.collection.name(), id); !marked) {
      co_return std::unexpected(std::move(marked.error()));
    }
    co_return suppressed_result(ctx.collection.name());
  }
  if (error.kind() == Error::Kind::CRDTDocumentError && error.crdt_document_error() != nullptr &&
      error.crdt_document_error()->kind() == crdt::ErrorKind::InvalidDiffReferenceVersion) {
    auto marked = co_await store.is_doc_suppressed(ctx.txn, ctx.collection.name(), id);
    if (!marked) co_return std::unexpected(std::move(marked.error()));
    if (*marked) {
      co_return suppressed_result(ctx.collection.name());
    }
  }
  co_return result;
}

runtime::Task<StoreResult<std::vector<std::uint8_t>>> merge_diffs_batch(const Collection& collection,
                                                                       transaction::WriteTransaction& txn,
                                                                       std::vector<ReceivedDiff> batch) {
  std::vector<std::uint8_t> outcomes(batch.size(), static_cast<std::uint8_t>(DiffMergeOutcome::Unfilled));
  if (batch.empty()) co_return outcomes;

  // The ids stay here for the whole call: the maps below key on views of their bytes.
  std::vector<types::DocumentId> ids;
  ids.reserve(batch.size());
  // Open addressing in one block: a node each would be made for every diff of a bulk.
  boost::unordered_flat_map<std::string_view, std::size_t, std::hash<std::string_view>> position_of;
  position_of.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    ids.push_back(batch[i].id);
    position_of.insert_or_assign(view_of(ids.back()), i);
  }
  std::vector<store_backend::Bytes> keys;
  keys.reserve(ids.size());
  for (const auto& id : ids) keys.emplace_back(id.bytes().begin(), id.bytes().end());
  std::ranges::sort(keys, [](const auto& a, const auto& b) { return store_backend::compare_keys(a, b) < 0; });
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  (void)txn.backend();  // a finished transaction is a broken invariant
  // The diffs not yet merged, in batch order.
  std::vector<std::size_t> remaining(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) remaining[i] = i;
  std::unordered_map<std::string_view, Document> prior;

  auto& caches = collection.store().caches();
  auto table = co_await open_collection_table(caches, txn, collection.name());
  if (!table) co_return std::unexpected(std::move(table.error()));
  if (*table) {
    // Stored versions are merged in the version this store writes.
    auto target = co_await target_crdt_version(caches, txn);
    if (!target) co_return std::unexpected(std::move(target.error()));
    // Ids below the first stored one are new documents: not asked.
    auto absent = co_await store_backend::absent_before_first_stored(txn.backend(), **table,
                                                                     std::span<const store_backend::Bytes>(keys));
    if (!absent) co_return std::unexpected(Error::database(std::move(absent.error())));
    keys.erase(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(*absent));
    if (!keys.empty()) {
      auto rows = co_await txn.backend().get_multiple(**table, keys, /*skip_tombstones=*/false);
      if (!rows) co_return std::unexpected(Error::database(std::move(rows.error())));
      const auto memory_limit = StoreWriteAccess(collection, txn).parameters().get<std::uint64_t>(kDiffBatchMemoryParam);
      std::uint64_t loaded = 0;
      while (auto row = co_await rows->next()) {
        if (!*row) co_return std::unexpected(Error::database(std::move(row->error())));
        auto found = position_of.find(std::string_view(reinterpret_cast<const char*>((*row)->key.data()), (*row)->key.size()));
        if (found == position_of.end()) continue;  // not a key we asked for
        const types::DocumentId& id = ids[found->second];
        auto decoded = Document::from_raw_data(id, (*row)->value, *target);
        if (!decoded) {
          report_undecodable_row("refusing a received diff for a stored document that cannot be decoded",
                                 collection.name(), id.to_string(), (*row)->value, decoded.error().log_text());
          co_return std::unexpected(Error::document(std::move(decoded.error())));
        }
        loaded += (*row)->value.size();
        prior.insert_or_assign(view_of(id), std::move(*decoded));
        if (loaded < memory_limit) continue;

        // Close the chunk: the diffs of the loaded documents, in batch order.
        std::vector<std::size_t> chunk;
        std::erase_if(remaining, [&](std::size_t p) {
          if (!prior.contains(view_of(ids[p]))) return false;
          chunk.push_back(p);
          return true;
        });
        if (auto r = co_await process_chunk(collection, txn, batch, chunk, prior, outcomes); !r) {
          co_return std::unexpected(std::move(r.error()));
        }
        prior.clear();
        loaded = 0;
      }
    }
  }
  if (!remaining.empty()) {
    if (auto r = co_await process_chunk(collection, txn, batch, remaining, prior, outcomes); !r) {
      co_return std::unexpected(std::move(r.error()));
    }
  }
  co_return outcomes;
}

}  // namespace

runtime::Task<StoreResult<std::vector<std::uint8_t>>> update_with_diffs_batch(const Collection& collection,
                                                                             transaction::WriteTransaction& txn,
                                                                             std::vector<ReceivedDiff> batch) {
  return detail::in_operation_span(detail::operation_span("update_with_diffs_batch"), [&] {
    return merge_diffs_batch(collection, txn, std::move(batch));
  });
}

runtime::Task<StoreResult<std::vector<std::uint8_t>>> Collection::update_with_diffs_batch(
    transaction::WriteTransaction& txn, std::vector<ReceivedDiff> batch) const {
  return collection::update_with_diffs_batch(*this, txn, std::move(batch));
}

}  // namespace zelto::lume_peer_store::collection
