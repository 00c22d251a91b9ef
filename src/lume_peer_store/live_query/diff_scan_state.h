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
#include <mutex>
#include <optional>
#include <vector>

#include "crdt/document/document.h"
#include "types/ids/document_id.h"
#include "utils/chunked_sequence.h"

namespace zelto::lume_peer_store::live_query {

// One document of a live query's result. Results are shared between a live query, its events and
// the next evaluation's diff-scan state; nobody changes an entry once it is built.
struct DocumentEntry {
  std::shared_ptr<const types::DocumentId> id;
  std::shared_ptr<const crdt::document::Document> document;
};

// The documents of one result, in its order. Consecutive results of a live query share the chunks
// of their unchanged runs, so that a result made from the previous one and a few changed documents
// costs about the change, and whoever shows both (the C interface) can tell the unchanged runs by
// their chunks.
using DocumentEntries = utils::ChunkedSequence<DocumentEntry>;
using SharedDocuments = std::shared_ptr<const DocumentEntries>;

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
  // The scan sends only the documents changed since `commit_id` that are still alive, and reports
  // the ids of every changed one (`ChangedIds`); the caller merges them into the result it keeps,
  // removals included, so `documents` may stay empty. Honoured only for a scan planned with a
  // diff-scan condition and at the same epoch; otherwise the scan is full. While it is pending,
  // the collection's indexes are not offered to the planner, so that the scan that takes it runs.
  bool changes_only = false;

  // The state over these entries (sorted here; they share id and document with their source).
  static DiffScanState from_entries(std::vector<DocumentEntry> entries, std::uint64_t epoch, std::uint64_t commit_id);

  // Whether a document of this id is among the previous documents (found by halving).
  bool contains(const types::DocumentId& id) const noexcept;
};

// What a scan of the changes alone reports to the evaluation that asked for it: the ids of every
// document changed since the previous result (left, updated or new), ascending in document id
// order, once. Nothing when the scan read the collection in full instead.
struct ChangedIds {
  std::mutex mutex;
  std::optional<std::vector<types::DocumentId>> ids;
};

}  // namespace zelto::lume_peer_store::live_query
