// What one evaluation of a live query produces and what a live query hands its consumer: the
// result (documents or result rows) with the epoch and commit id it was read at, the summary
// (count and content hash) that tells whether a result changed, and the change events.
//
// Sequences are shared and never modified once built: a live query, an event and a diff task may
// hold the same one at once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "crdt/error.h"
#include "crdt/document/document.h"
#include "lume_peer_store/live_query/diff_scan_state.h"
#include "types/ids/document_id.h"
#include "utils/chunked_sequence.h"
#include "zql/value/item.h"
#include "zql_shared/crdt_type_def.h"

namespace zelto::lume_peer_store::live_query {

using SharedItems = std::shared_ptr<const std::vector<zql::value::Item>>;

DocumentEntry make_document_entry(types::DocumentId id, crdt::document::Document document);

class QueryResults {
 public:
  // An empty result of kind documents.
  QueryResults() : v_(std::make_shared<const DocumentEntries>()) {}
  static QueryResults documents(SharedDocuments docs) { return QueryResults(Docs(std::move(docs))); }
  static QueryResults items(SharedItems items) { return QueryResults(Items(std::move(items))); }

  bool is_documents() const noexcept { return v_.index() == 0; }
  std::size_t count() const noexcept;
  // The documents of a documents result (the very sequence); an empty sequence for rows.
  SharedDocuments docs_arc() const;
  // The rows of an items result; null for documents.
  const SharedItems* items_ptr() const noexcept { return std::get_if<Items>(&v_); }
  const SharedDocuments* documents_ptr() const noexcept { return std::get_if<Docs>(&v_); }

  // XXH3-64 (default secret, seed 0) over each element's 64-bit hash, little-endian, in result
  // order. Fails only when a stored document's version vector cannot be read.
  std::expected<std::uint64_t, crdt::Error> content_hash() const;

 private:
  using Docs = SharedDocuments;
  using Items = SharedItems;
  explicit QueryResults(std::variant<Docs, Items> v) : v_(std::move(v)) {}

  std::variant<Docs, Items> v_;
};

struct QueryOutput {
  QueryResults results;
  std::uint64_t epoch = 0;
  std::uint64_t commit_id = 0;

  // Drops the result (an empty documents result takes its place); epoch and commit id stay.
  void clear_results() { results = QueryResults(); }
};

// The previous result's documents (none for rows) in id order, with the output's epoch and
// commit id: what the next evaluation's collection scan may start from.
DiffScanState diff_scan_state_from(const QueryOutput& output);

// The element hash of one document: XXH3-64 over its id, and its version vector with the
// vector's clock mode. Two reads of the same state hash alike; every write changes it.
std::expected<std::uint64_t, crdt::Error> hash_document(const DocumentEntry& entry);
// The element hashes of a result, kept beside its documents chunk for chunk as an edit leaves them.
using ElementHashes = utils::ChunkedSequence<std::uint64_t>;
// `QueryResults::content_hash` of a result whose element hashes these are, in result order.
std::uint64_t content_hash_of(const ElementHashes& element_hashes);

// The change event of a live query.
struct InitialEvent {
  SharedDocuments documents;
};
struct UpdateEvent {
  SharedDocuments documents;
  SharedDocuments old_documents;
  std::vector<std::uint64_t> insertions;
  std::vector<std::uint64_t> deletions;  // largest first
  std::vector<std::uint64_t> updates;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> moves;  // (old, new)
};
struct QueryResultEvent {
  bool is_initial = false;
  SharedItems items;
};
using Event = std::variant<InitialEvent, UpdateEvent, QueryResultEvent>;

// The declared CRDT types a consumer renders the event's documents with (none: nothing declared).
using SharedTypeDef = std::shared_ptr<const zql_shared::CrdtTypeDef>;

// An event with the declared types of its documents, as an owner passes it on.
struct DeliveredEvent {
  Event event;
  SharedTypeDef definition;
};

// Called with the live query's lock held, from any worker thread, once per delivered event.
using LiveQueryCb = std::function<void(const Event&, const SharedTypeDef&)>;

}  // namespace zelto::lume_peer_store::live_query
