#pragma once
// The row test of a filtered collection scan. The query layers implement it (an expression of the
// older predicate language, with or without its compiled ZQL form); the collection only hands it
// each candidate row as a document.
#include <expected>
#include <memory>
#include <utility>

#include "crdt/document/document.h"
#include "crdt/error.h"
#include "types/ids/document_id.h"

namespace zelto::lume_peer_store {

class DocumentPredicate {
 public:
  virtual ~DocumentPredicate() = default;

  // Whether the row's document matches. `document` is the stored document as it was written (not
  // migrated to the store's target version). An evaluation that fails only because the document
  // has another shape than the test expects answers false; any other failure is returned, and
  // the reader decides whether it ends the read or passes the document over.
  //
  // Called on the storage backend's worker thread while the scan runs, possibly concurrently
  // with other scans sharing the predicate: it must not block, take locks held across awaits, or
  // call back into the transaction.
  virtual std::expected<bool, crdt::Error> matches(const types::DocumentId& id,
                                                   const crdt::document::Document& document) const = 0;
};

// The same test with every failure answered as no match, for the reads that pass over a document
// their test cannot evaluate instead of failing (a remote peer's collection scans).
class FailuresAsNoMatch final : public DocumentPredicate {
 public:
  explicit FailuresAsNoMatch(std::shared_ptr<const DocumentPredicate> inner) : inner_(std::move(inner)) {}

  std::expected<bool, crdt::Error> matches(const types::DocumentId& id,
                                           const crdt::document::Document& document) const override {
    auto m = inner_->matches(id, document);
    return m.has_value() && *m;
  }

 private:
  std::shared_ptr<const DocumentPredicate> inner_;
};

inline std::shared_ptr<const DocumentPredicate> failures_as_no_match(std::shared_ptr<const DocumentPredicate> predicate) {
  if (!predicate) return predicate;
  return std::make_shared<const FailuresAsNoMatch>(std::move(predicate));
}

}  // namespace zelto::lume_peer_store
