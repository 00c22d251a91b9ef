#pragma once
// Batched writes: many documents into one collection inside one write transaction, with bounded
// memory. Rows and index postings are gathered and written with multi-row storage calls when a
// byte or row-count threshold is reached; the modification events are held back and sent, in
// accumulation order, when the batch finishes.
//
//   prepare_batched_write   once: index definitions, the table, the thresholds (read once)
//   accumulate_write        per document: stamp, serialise, size check, gather, flush when due
//   finish_batched_write    once: write what is pending, mark the collection changed, send
//
// A batch whose operation fails is abandoned: its state is dropped, finish is not called, and
// its events are never sent. What was already flushed stays in the caller's transaction.
//
// Bounds: pending row bytes stay below dml_batch_memory_limit_bytes plus one document and the
// rows of one storage call at most the backend's max batch size; pending index work (estimated
// at 64 bytes per posting plus the index name and the document id) below
// dml_index_update_batch_flush_bytes plus one document's postings. Both thresholds are tested
// after a document is added, so the document that reaches one is part of the flush.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "configuration/store.h"
#include "lume_peer_store/write/write_parameters.h"
#include "lume_peer_store/write/write_policy.h"
#include "lume_peer_store/write/write_seams.h"
#include "runtime/task.h"
#include "store_backend/backend.h"
#include "zql_shared/index.h"

namespace zelto::lume_peer_store::collection {

inline constexpr std::string_view kBatchMemoryParam = "dml_batch_memory_limit_bytes";
inline constexpr std::string_view kIndexFlushParam = "dml_index_update_batch_flush_bytes";
// The estimated bytes of one pending posting beyond its index name and document id.
inline constexpr std::uint64_t kPostingEstimateBytes = 64;

// Gathered index upserts, per index name.
using IndexUpserts = std::map<std::string, std::vector<store_backend::IndexPostingBatchEntry>, std::less<>>;

// The read-only part of a batch.
struct PreparedBatchedWrite {
  std::vector<zql_shared::IndexDescriptor> indexes;
  store_backend::Table table;
  // Whether the collection has postings to keep (it has index definitions).
  bool has_index_table = false;
  // The store's watched write parameters: each document's size check reads the limits' current
  // values, as a lookup by name would, without finding them by name again.
  std::shared_ptr<const WriteParameters> parameters = nullptr;
  std::uint64_t memory_limit = 0;
  std::uint64_t index_flush_bytes = 0;
  std::uint64_t max_batch_size = 0;
  bool archived_format = false;
};

// The pending work of a batch; starts empty.
struct BatchedWriteState {
  std::vector<store_backend::PutEntry> rows;
  std::vector<store_backend::Bytes> index_deletes;
  std::vector<store::event::ModificationEvent> events;
  IndexUpserts index_upserts;
  // Documents written over a previous version that were given a posting in this batch.
  std::set<store_backend::Bytes, store_backend::KeyLess> posted_over_previous;
  std::uint64_t row_bytes = 0;
  std::uint64_t index_bytes = 0;
  bool archived_usage_recorded = false;
};

// Collection::prepare_batched_write. Index definitions that cannot be read fail the batch: a
// batch written without its postings would leave indexes that answer queries wrongly.
runtime::Task<StoreResult<PreparedBatchedWrite>> prepare_batched_write(WriteAccess& access);
// prepare_batched_write from a plain call, where the table and the index definitions are known
// without a wait; none otherwise, for the task to do.
std::optional<StoreResult<PreparedBatchedWrite>> prepare_batched_write_now(WriteAccess& access);

// What a caller that decoded the previous version (a copy of it) read there before changing it:
// its tombstone state and its summary, which an undecoded one gives only from a walk over its
// whole record.
struct PreviousState {
  bool tombstone = false;
  crdt::Summary summary;
  // Bit i: the write left every field the collection's index i reads as it was, so that its key
  // values are the previous version's.
  std::uint64_t unchanged_indexes = 0;
};

// Collection::accumulate_write: adds `doc` (replacing `previous`, if any) to the batch and gives
// it back as it will be stored. `known`, when given, is `previous`'s state. `row`, when not empty,
// is the row of `doc` made as it was built (new_doc_from_fields), written unless stamping the
// document changes it.
runtime::Task<StoreResult<Document>> accumulate_write(const crdt::ActorId& local_actor, Document doc,
                                                      const Document* previous, WriteAccess& access,
                                                      const PreparedBatchedWrite& prepared, BatchedWriteState& state,
                                                      const PreviousState* known = nullptr,
                                                      std::vector<std::uint8_t> row = {});

// One document's way through accumulate_write, kept so that what a wait interrupts goes on from
// where it stood.
struct AccumulatePass {
  // The step that comes next; each of the last three is a wait that fell due.
  enum class At { start, arkv_usage, index_flush, row_flush };

  AccumulatePass(const crdt::ActorId& actor, Document d, const Document* prev, const PreviousState* known_state = nullptr)
      : local_actor(&actor), doc(std::move(d)), previous(prev), known(prev == nullptr ? nullptr : known_state) {}

  const crdt::ActorId* local_actor;
  Document doc;
  const Document* previous;
  const PreviousState* known;
  // The row made as the document was built, if any (see accumulate_write's `row`), then the
  // stamped row, until the pass gathers it.
  std::vector<std::uint8_t> bytes;
  std::optional<bool> previous_tombstone;
  At at = At::start;
};

// accumulate_write's steps as plain calls up to the first wait that falls due: its outcome when
// none did, none otherwise, with `pass` standing at that wait for accumulate_rest.
std::optional<StoreResult<Document>> try_accumulate_now(AccumulatePass& pass, WriteAccess& access,
                                                        const PreparedBatchedWrite& prepared, BatchedWriteState& state);

// The rest of a pass that try_accumulate_now left at a wait: the wait, then the steps after it.
runtime::Task<StoreResult<Document>> accumulate_rest(AccumulatePass pass, WriteAccess& access,
                                                     const PreparedBatchedWrite& prepared, BatchedWriteState& state);

// Collection::finish_batched_write: writes what is pending, marks the collection changed when
// asked (the operation wrote at least one document), then sends the events in order. A failure
// leaves the events unsent and the collection unmarked.
runtime::Task<StoreResult<void>> finish_batched_write(const PreparedBatchedWrite& prepared, BatchedWriteState& state,
                                                      WriteAccess& access, bool mark_changed);

// Writes the gathered upserts with one call per index and leaves `upserts` empty (its storage
// kept), on success and on failure alike.
runtime::Task<StoreResult<void>> flush_pending_upserts(store_backend::WriteTransaction& txn, std::string_view collection,
                                                       IndexUpserts& upserts);

}  // namespace zelto::lume_peer_store::collection
