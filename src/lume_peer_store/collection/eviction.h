// Eviction: a device forgets documents without recording their removal.
//
//                                  removal                         eviction
//   row of a live document         kept, becomes a tombstone       deleted
//   row holding a tombstone        left alone                      deleted like any other
//   ZQL index rows                 deleted by the write path       deleted
//   suppressed mark                cleared                         cleared
//   store epoch                    unchanged                       bumped once per write transaction
//   collection marked changed      yes                             no
//   modification event             removal                         removal, one per evicted id
//   change scans afterwards        the tombstone                   nothing for the id
//   id known only by its mark      none                            evicted
//
// An id is evicted when a row was deleted or a suppressed mark was cleared for it. A predicate,
// when given, must accept the stored document first; an id without a row then evicts nothing.
//
// The epoch is bumped because a forgotten document's dots may be met again: a new epoch gives
// the store a new actor id, so nothing written after the eviction can reuse them. One bump per
// transaction is enough, and the transaction remembers that it bumped.
//
// Every operation runs inside the caller's write transaction and never commits it; effects made
// before a failure stay in the transaction for the caller to commit or roll back.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/transaction.h"
#include "runtime/task.h"
#include "store/document.h"
#include "store/error.h"
#include "store_backend/backend.h"
#include "types/ids/document_id.h"

namespace zelto::lume_peer_store::collection {

// A test on the stored document (decoded at the store's target version): true allows the
// eviction. Empty means no predicate.
using EvictPredicate = std::function<bool(const store::document::Document&)>;
// The id when this call evicted something for it, none otherwise.
using EvictResult = std::expected<std::optional<types::DocumentId>, store::error::Error>;

// Collection::evict: one id, with its index rows.
runtime::Task<EvictResult> evict(const Collection& coll, transaction::WriteTransaction& txn, types::DocumentId id,
                                 EvictPredicate predicate = {});

// Collection::evict_ids: one result per given id, in order. Without a predicate the rows go in
// batches and no document is decoded; a failure of a step that serves the whole list (reading
// the index definitions, any step of the batched path, deleting index rows) gives a list that
// holds only that error. With a predicate a failure of one id is that id's entry.
runtime::Task<std::vector<EvictResult>> evict_ids(const Collection& coll, transaction::WriteTransaction& txn,
                                                  std::span<const types::DocumentId> ids,
                                                  EvictPredicate predicate = {});

// Collection::evict_inner: one id, without its index rows.
runtime::Task<EvictResult> evict_inner(const Collection& coll, transaction::WriteTransaction& txn,
                                       types::DocumentId id, const EvictPredicate& predicate);

// Collection::evict_ids_batch: evict_ids without a predicate.
runtime::Task<std::vector<EvictResult>> evict_ids_batch(const Collection& coll, transaction::WriteTransaction& txn,
                                                        std::span<const types::DocumentId> ids);

// Collection::evict_ids_batch_inner: the keys (id encodings) of the ids evicted. The ids are
// matched by the keys the backend reports deleted, which is exact where 128-bit hashes of them
// would only almost surely be.
runtime::Task<std::expected<store_backend::ByteSet, store::error::Error>> evict_ids_batch_inner(
    const Collection& coll, transaction::WriteTransaction& txn, std::span<const types::DocumentId> ids);

// Collection::delete_from_doc_indexes: the rows of `ids` in every named index. A failure is
// logged and returned: it fails the eviction, since an index that keeps rows of documents that
// no longer exist answers queries wrongly.
runtime::Task<std::expected<void, store::error::Error>> delete_from_doc_indexes(
    const Collection& coll, transaction::WriteTransaction& txn, std::span<const std::string> index_names,
    std::span<const types::DocumentId> ids);

}  // namespace zelto::lume_peer_store::collection
