/*
 * Turns a document write into posting calls by comparing the key values of its new and previous
 * versions index by index. A write enters through upkeep_indexes_for_write, which gets the
 * definitions through the cache, then either issues one delete naming all indexes or runs
 * posting_outcome_check per index and upserts what that returns. Both overloads of the check end
 * in outcome_at, where values are compared and the outcome is counted. Nothing is kept here
 * between calls: cache and transaction belong to the caller, and posting calls made before a
 * failure are not undone here.
 */
#include "lume_peer_store/collection/index_upkeep.h"

#include "crdt/document/document.h"
#include "crdt/read/index_keys.h"
#include "lume_peer_store/metrics.h"
#include "types/ids/document_id.h"

namespace zelto::lume_peer_store::collection {

namespace sb = store_backend;
using zql_shared::IndexDescriptor;
using zql_shared::IndexPath;

KeyValues extract_key_values(const crdt::document::Document& doc, std::span<const IndexPath> paths,
                             const types::Value& id_value) {
  // The paths are dropped below, so position alone ties a value to its key path. stored_key_values
  // must give the same order, or comparing old with new would mean nothing.
  auto pairs = doc.extract_indexes(id_value, std::vector<IndexPath>(paths.begin(), paths.end()));
  KeyValues out;
  out.reserve(pairs.size());
  for (auto& [path, value] : pairs) out.push_back(std::move(value));
  return out;
}

KeyValues stored_key_values(const crdt::document::Document& doc, std::span<const IndexPath> paths,
                            const types::Value& id_value) {
  auto pairs = crdt::indexes::LatestVariantExtractor::for_stored(doc, id_value,
                                                                 std::vector<IndexPath>(paths.begin(), paths.end()));
  KeyValues out;
  out.reserve(pairs.size());
  for (auto& [path, value] : pairs) out.push_back(std::move(value));
  return out;
}

bool key_values_equal(const KeyValues& a, const KeyValues& b) {
  // EvalValue equality: MISSING equals only MISSING, present values by Value equality.
  return a == b;
}

std::vector<std::string> index_name_list(std::span<const IndexDescriptor> indexes) {
  std::vector<std::string> out;
  out.reserve(indexes.size());
  for (const auto& d : indexes) out.push_back(d.index_name);
  return out;
}

xxh3::U128 document_id_hash(std::span<const std::uint8_t> id_bytes) { return xxh3::hash128_value(id_bytes); }

namespace {

std::optional<KeyValues> outcome_at(std::string_view collection, std::span<const zql_shared::IndexPath> paths,
                                    const crdt::document::Document& new_doc, const KeyValues* previous_keys,
                                    const types::Value& id_value) {
  KeyValues fresh = extract_key_values(new_doc, paths, id_value);
  // Without previous keys the posting counts as changed even if all its values are MISSING: a new
  // {"b": 1} under an index on "a" still gets a posting holding one MISSING.
  const bool unchanged = previous_keys != nullptr && key_values_equal(fresh, *previous_keys);
  // Counted once per check and before any posting call, so "written" also covers an upsert that
  // fails afterwards.
  store_metrics::INDEX_POSTING_UPSERT_OUTCOME_COUNTER
      .with_labels({store_metrics::collection_label(collection),
                    zelto::metrics::Label("outcome", unchanged ? "skipped_unchanged" : "written")})
      .increment(1);
  if (unchanged) return std::nullopt;
  return fresh;
}

}  // namespace

std::optional<KeyValues> posting_outcome_check(std::string_view collection, const IndexDescriptor& index,
                                               const crdt::document::Document& new_doc,
                                               const KeyValues* previous_keys, const types::Value& id_value) {
  // Nothing ties previous_keys to the index: the caller must have read them at this index's key
  // paths, in the same order.
  return outcome_at(collection, index.key_paths(), new_doc, previous_keys, id_value);
}

std::optional<KeyValues> posting_outcome_check(std::string_view collection, const IndexDescriptor& index,
                                               const crdt::document::Document& new_doc,
                                               const crdt::document::Document* previous,
                                               const types::Value& id_value) {
  // Old and new values are read at this one list of paths, which keeps them comparable by
  // position.
  const auto paths = index.key_paths();
  if (previous == nullptr) return outcome_at(collection, paths, new_doc, nullptr, id_value);
  // A previous tombstone gives an empty list, which differs in length from the values of a live
  // document, so writing over a tombstone writes the posting again.
  const KeyValues before = stored_key_values(*previous, paths, id_value);
  return outcome_at(collection, paths, new_doc, &before, id_value);
}

// The coroutine holds references, a view and a pointer, so the caller keeps all arguments alive
// until the task has finished. The tombstone flag alone picks the branch; the state of new_doc is
// not examined for it.
runtime::Task<sb::MetadataResult<void>> upkeep_indexes_for_write(ZqlIndexCache& cache, sb::WriteTransaction& txn,
                                                                 std::string_view collection,
                                                                 const types::DocumentId& id,
                                                                 const crdt::document::Document& new_doc,
                                                                 bool tombstone,
                                                                 const crdt::document::Document* previous) {
  auto indexes = co_await get_zql_indexes_for_collection(cache, txn, collection);
  if (!indexes) co_return std::unexpected(std::move(indexes.error()));
  // The in-memory backend has no index tables and refuses posting calls; a collection without
  // indexes has nothing to keep anyway.
  if (indexes->empty()) co_return sb::MetadataResult<void>();
  const auto id_bytes = id.bytes();
  if (tombstone) {
    // The previous version is not consulted: every index is named, whichever of them held a
    // posting for this document.
    const auto names = index_name_list(*indexes);
    const std::vector<sb::Bytes> ids{sb::Bytes(id_bytes.begin(), id_bytes.end())};
    auto r = co_await txn.delete_postings_batch(collection, names, ids);
    if (!r) co_return std::unexpected(sb::MetadataError::backend(std::move(r.error())));
    co_return sb::MetadataResult<void>();
  }
  const types::Value id_value = id.view().to_value();
  for (const auto& index : *indexes) {
    auto keys = posting_outcome_check(collection, index, new_doc, previous, id_value);
    // The posting already stored holds the same values and stays as it is.
    if (!keys) continue;
    // The batch call takes a single index name, so each changed index gets its own batch of one
    // entry.
    const std::vector<sb::IndexPostingBatchEntry> entries{
        sb::IndexPostingBatchEntry{sb::Bytes(id_bytes.begin(), id_bytes.end()), std::move(*keys)}};
    auto r = co_await txn.upsert_postings_batch(collection, index.index_name, entries);
    if (!r) co_return std::unexpected(sb::MetadataError::backend(std::move(r.error())));
  }
  co_return sb::MetadataResult<void>();
}

runtime::Task<sb::MetadataResult<void>> upkeep_indexes_for_write(ZqlIndexCache& cache, sb::WriteTransaction& txn,
                                                                 std::string_view collection,
                                                                 const store::document::Document& new_doc,
                                                                 bool tombstone,
                                                                 const store::document::Document* previous) {
  // The null check keeps "no previous version" as a null pointer for the other overload, which
  // then writes every index.
  co_return co_await upkeep_indexes_for_write(cache, txn, collection, new_doc.id(), new_doc.crdt(), tombstone,
                                              previous != nullptr ? &previous->crdt() : nullptr);
}

}  // namespace zelto::lume_peer_store::collection
