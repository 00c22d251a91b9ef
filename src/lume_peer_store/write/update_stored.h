#pragma once
// A change applied to a document as the write transaction stores it. A writer that changes a copy
// it read earlier and hands the whole copy back spends the local actor's next counters on its
// operations; another writer of the same document under the same actor may have spent those
// counters since on operations of its own, and merging the two states then drops both sides'
// operations (each side takes the other's counters as already seen). Changing the stored version
// inside the transaction leaves no window for that.
#include <functional>
#include <optional>

#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/transaction.h"
#include "lume_peer_store/write/write_seams.h"
#include "runtime/task.h"
#include "store/document.h"
#include "types/ids/document_id.h"

namespace zelto::lume_peer_store::collection {

// Given the live stored document, or an empty one under the local actor when none is stored live,
// what to write under the same id, or none to write nothing.
using StoredChange = std::function<std::optional<store::document::Document>(store::document::Document)>;

// Whether something was written. A document built on the live stored version replaces it as it
// stands; one built on the empty document is merged with the tombstone, if any.
runtime::Task<store::error::Result<bool>> update_stored(WriteAccess& access, const types::DocumentId& id,
                                                        const StoredChange& change);
runtime::Task<store::error::Result<bool>> update_stored(const Collection& collection,
                                                        transaction::WriteTransaction& txn,
                                                        const types::DocumentId& id, const StoredChange& change);

}  // namespace zelto::lume_peer_store::collection
