#pragma once
// What one evaluation of a live ZQL query hands the next, so that the next collection scan can
// start from the previous result and read only the documents changed since it: the previous
// result's documents in document id order, and the epoch and commit id they were read at.
//
//   auto state = DiffScanState::from_entries(entries, output_epoch, output_commit_id);
//   ObserverAccess access(store, flags, system, std::make_shared<const DiffScanState>(std::move(state)));
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "crdt/document/document.h"
#include "types/ids/document_id.h"

namespace zelto::lume_peer_store::live_query {

// One document of a live query's result. Results are shared between a live query, its events and
// the next evaluation's diff-scan state; nobody changes an entry once it is built.
struct DocumentEntry {
  std::shared_ptr<const types::DocumentId> id;
  std::shared_ptr<const crdt::document::Document> document;
};

// The order in which diff scans merge: the ids' bytes compared bytewise, a proper prefix first.
// It is also the order in which a collection streams its documents.
inline bool document_id_less(const types::DocumentId& a, const types::DocumentId& b) noexcept {
  const auto x = a.bytes();
  const auto y = b.bytes();
  return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

struct DiffScanState {
  // Ascending in document id order (document_id_less); ids are distinct.
  std::vector<DocumentEntry> documents;
  std::uint64_t epoch = 0;
  std::uint64_t commit_id = 0;

  // The state over these entries (sorted here; they share id and document with their source).
  static DiffScanState from_entries(std::vector<DocumentEntry> entries, std::uint64_t epoch, std::uint64_t commit_id);

  // Whether a document of this id is among the previous documents (found by halving).
  bool contains(const types::DocumentId& id) const noexcept;
};

}  // namespace zelto::lume_peer_store::live_query
