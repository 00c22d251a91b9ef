// Keeping a collection's ZQL index postings in step with the documents written into it.
//
// Every index keeps one posting per document: the document's values at the index's key paths.
// A write of a live document upserts the posting of every index whose key values changed (an
// upsert replaces the earlier posting, so no delete is needed); a tombstone deletes the
// document's postings in every index. Unreadable definitions or a failed posting call fail the
// write: a write stored without its postings would leave indexes that give wrong query results.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lume_peer_store/collection/zql_index_definitions.h"
#include "runtime/task.h"
#include "store/document.h"
#include "store_backend/backend.h"
#include "store_backend/metadata.h"
#include "types/value/value.h"
#include "xxh3/xxh3.h"
#include "zql_shared/index.h"

namespace zelto::crdt::document {
class Document;
}
namespace zelto::types {
class DocumentId;
}

namespace zelto::lume_peer_store::collection {

using KeyValues = std::vector<store_backend::IndexKeyValue>;

// The document's values at `paths` in path order (MISSING where a path is absent; paths below
// "_id" read `id_value`); a tombstone gives an empty list.
KeyValues extract_key_values(const crdt::document::Document& doc, std::span<const zql_shared::IndexPath> paths,
                             const types::Value& id_value);

// The same for a stored version (the one a write replaces): read on its stored bytes where they
// answer, without decoding it.
KeyValues stored_key_values(const crdt::document::Document& doc, std::span<const zql_shared::IndexPath> paths,
                            const types::Value& id_value);

// Same length, and element by element both MISSING or both present and equal.
bool key_values_equal(const KeyValues& a, const KeyValues& b);

// The index names of `indexes`, in their order.
std::vector<std::string> index_name_list(std::span<const zql_shared::IndexDescriptor> indexes);

// XXH3-128 (seed 0, default secret) of a serialised document id: the key of the id sets that
// eviction keeps.
xxh3::U128 document_id_hash(std::span<const std::uint8_t> id_bytes);

// The key values to write for one index, or none when the previous version had the same ones.
// Counts the outcome in "zelto.store.database.index_posting_upsert_outcome".
std::optional<KeyValues> posting_outcome_check(std::string_view collection, const zql_shared::IndexDescriptor& index,
                                               const crdt::document::Document& new_doc,
                                               const crdt::document::Document* previous,
                                               const types::Value& id_value);
// The same against key values taken from the previous version beforehand (none: no previous
// version), for a document merged in place.
std::optional<KeyValues> posting_outcome_check(std::string_view collection, const zql_shared::IndexDescriptor& index,
                                               const crdt::document::Document& new_doc,
                                               const KeyValues* previous_keys, const types::Value& id_value);

// The last storage step of a single-document write, after its row was put: reads the
// collection's definitions (cached) and deletes (tombstone) or upserts the document's postings.
// A collection without indexes gets no posting call at all. The first storage failure ends the
// upkeep (later indexes are not visited) and is returned; the caller fails the write with it.
runtime::Task<store_backend::MetadataResult<void>> upkeep_indexes_for_write(
    ZqlIndexCache& cache, store_backend::WriteTransaction& txn, std::string_view collection,
    const types::DocumentId& id, const crdt::document::Document& new_doc, bool tombstone,
    const crdt::document::Document* previous);

// The same for stored documents: the id is the new document's.
runtime::Task<store_backend::MetadataResult<void>> upkeep_indexes_for_write(
    ZqlIndexCache& cache, store_backend::WriteTransaction& txn, std::string_view collection,
    const store::document::Document& new_doc, bool tombstone, const store::document::Document* previous);

}  // namespace zelto::lume_peer_store::collection
