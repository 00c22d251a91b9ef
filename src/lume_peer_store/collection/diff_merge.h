#pragma once
// Merging the diffs that replication receives into one collection, inside the store's write
// transaction.
//
// The batch driver reads the stored versions of the batch's documents with one multi-key read,
// in chunks of at most batch_memory_limit_bytes of stored bytes; each chunk's diffs are merged
// one by one and the changed documents written in batches (rows bounded by the same byte limit
// and the backend's batch size, index postings by index_update_batch_flush_bytes). The outcome
// list has one code per diff, in batch order (store/sync_store.h: 1 changed, 2 redundant,
// 3 suppressed).
//
// A stored row that does not decode is never treated as absent: a diff merged as if the document
// were new could replace a document this store cannot read (say, one written by a newer
// version) with a partial one. The row is kept as it is, logged, counted as undecodable, and the
// batch fails with the decoding error.
//
// Suppression: a diff that would push its document past document_size_hard_limit_bytes is
// dropped and the document marked suppressed in the store's metadata ("suppressed_doc",
// collection, id); later diffs that build on the dropped one fail their merge with
// InvalidDiffReferenceVersion and are dropped quietly while the mark stands. Removal and
// eviction clear the mark.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "crdt/causal/actor_id.h"
#include "crdt/diff/versioned_diff.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/collection/diff_latency.h"
#include "lume_peer_store/collection/index_upkeep.h"
#include "lume_peer_store/write/collection_write_access.h"
#include "runtime/task.h"
#include "store/document.h"
#include "store/event.h"
#include "store/sync_store.h"
#include "types/ids/document_id.h"
#include "zql_shared/index.h"

namespace zelto::lume_peer_store::collection {

using store::sync_store::DiffMergeOutcome;

inline constexpr std::string_view kDiffBatchMemoryParam = "batch_memory_limit_bytes";
inline constexpr std::string_view kDiffIndexFlushParam = "index_update_batch_flush_bytes";

// One received diff for a document of the collection; the id has been validated.
struct ReceivedDiff {
  types::DocumentId id;
  crdt::document::DocumentDiff diff;
};

// What merging one diff gave.
struct SingleDiffResult {
  DiffMergeOutcome outcome = DiffMergeOutcome::Redundant;
  // Changed: everything the batch writes.
  store_backend::Bytes serialized;
  bool tombstone = false;
  // (index name, new key values), for the indexes whose key values changed.
  std::vector<std::pair<std::string, KeyValues>> postings;
  std::optional<store::event::ModificationEvent> event;
};

// The metrics of one collection's merges, labelled once for a chunk instead of once per diff.
struct DiffMergeMetrics {
  explicit DiffMergeMetrics(std::string_view collection);
  DiffLatencyMetrics latency;
  zelto::metrics::MetricsCounter merged_changed;
  zelto::metrics::MetricsCounter merged_unchanged;
};

// What the merge of one diff works with besides the diff.
struct DiffMergeContext {
  const Collection& collection;
  transaction::WriteTransaction& txn;
  const crdt::ActorId& actor;
  std::span<const zql_shared::IndexDescriptor> indexes;
  const configuration::ParameterStore& parameters;
  const DiffMergeMetrics& metrics;
  // Read once for a chunk rather than once per diff: the stored form written, and the size up to
  // which a document needs no size check.
  bool archived_format = false;
  std::uint64_t size_soft_limit = 0;
};

// Collection::process_single_diff: merges the diff into `prior` (or creates the document from a
// complete diff), counts the merge and, for a changed document, serialises it and gathers its
// postings and modification event.
runtime::Task<StoreResult<SingleDiffResult>> process_single_diff(const DiffMergeContext& ctx, ReceivedDiff diff,
                                                                 std::optional<Document> prior);

// Collection::process_single_diff_or_suppress: the same, with the hard size limit turned into
// suppression (see above).
runtime::Task<StoreResult<SingleDiffResult>> process_single_diff_or_suppress(const DiffMergeContext& ctx,
                                                                             ReceivedDiff diff,
                                                                             std::optional<Document> prior);

// Collection::update_with_diffs_batch. The caller guarantees that no id occurs twice in `batch`.
runtime::Task<StoreResult<std::vector<std::uint8_t>>> update_with_diffs_batch(const Collection& collection,
                                                                             transaction::WriteTransaction& txn,
                                                                             std::vector<ReceivedDiff> batch);

}  // namespace zelto::lume_peer_store::collection
