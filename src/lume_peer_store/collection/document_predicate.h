#pragma once
// The row test of a filtered collection scan. The query layers implement it (an expression of the
// older predicate language, with or without its compiled ZQL form); the collection only hands it
// each candidate row as a document.
#include "crdt/document/document.h"
#include "types/ids/document_id.h"

namespace zelto::lume_peer_store {

class DocumentPredicate {
 public:
  virtual ~DocumentPredicate() = default;

  // Whether the row's document matches. `document` is the stored document as it was written (not
  // migrated to the store's target version). Only a definite match answers true: an evaluation
  // error or a result that is not true answers false.
  //
  // Called on the storage backend's worker thread while the scan runs, possibly concurrently
  // with other scans sharing the predicate: it must not block, take locks held across awaits, or
  // call back into the transaction.
  virtual bool matches(const types::DocumentId& id, const crdt::document::Document& document) const = 0;
};

}  // namespace zelto::lume_peer_store
