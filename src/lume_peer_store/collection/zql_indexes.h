// The store's ZQL index definitions: looking them up (one, a collection's, all), the index range
// scan, and creating and dropping an index with its definition record and its index table.
//
// Storage (zql_index_definitions.h has the record): ["zql_index_", collection, index name] ->
// ZqlIndexMetadata. A collection's list is served from the store's ZqlIndexCache. Creating or
// dropping a definition takes the collection out of the cache until the transaction ends,
// whatever its outcome: until then no list anybody reads is the one that the end leaves.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lume_peer_store/collection/zql_index_definitions.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/transaction.h"
#include "runtime/task.h"
#include "store/error.h"
#include "store_backend/backend.h"
#include "store_backend/stream.h"
#include "zql_shared/index.h"

namespace zelto::lume_peer_store::collection {

using Store = ::zelto::lume_peer_store::lume_peer_store::LumePeerStore;
using zql_shared::IndexDescriptor;

using IndexDescriptorStream = store_backend::Stream<IndexDescriptor, store::error::Error>;

// [collection, index name] below "zql_index_" -> the two names (invalid UTF-8 replaced); none for
// any other number of components.
std::optional<std::pair<std::string, std::string>> path_to_coll_and_name(std::span<const store_backend::Bytes> path);
// [index name] below a collection's folder -> the name; none for any other number of components.
std::optional<std::string> path_to_name(std::span<const store_backend::Bytes> path);

// The definition, or none when the collection has no index of that name. A record that does not
// decode, like a read failure, is the store's database error.
template <store_backend::Token K>
runtime::Task<store::error::Result<std::optional<IndexDescriptor>>> get_zql_index(
    const Store& store, transaction::Transaction<K>& txn, std::string_view index_name, std::string_view collection);

// The collection's definitions (cached), keeping, when `paths` is not empty, only those with a
// key on one of the paths.
template <store_backend::Token K>
runtime::Task<store::error::Result<std::vector<IndexDescriptor>>> get_zql_indexes_for_collection(
    const Store& store, transaction::Transaction<K>& txn, std::string_view collection,
    std::span<const zql_shared::IndexPath> paths = {});

// Every definition of the store in key order (collection, then index name). A record that does
// not decode, or an entry that is not exactly [collection, index name], ends the stream with the
// store's database error.
template <store_backend::Token K>
runtime::Task<store::error::Result<IndexDescriptorStream>> get_all_zql_indexes(const Store& store,
                                                                               transaction::Transaction<K>& txn);

// The ids of the documents whose key values lie in the span, in the first key's direction.
template <store_backend::Token K>
runtime::Task<store::error::Result<store_backend::IndexScanStream>> zql_index_scan(
    const Store& store, transaction::Transaction<K>& txn, const IndexDescriptor& index,
    const store_backend::IndexKeySpan& span);

// CREATE INDEX: the index table filled from the collection's live documents, then the record.
// Refused: no keys, a key with include_missing false, a name the collection already has.
runtime::Task<store::error::Result<void>> create_zql_index(const Store& store, transaction::WriteTransaction& txn,
                                                           std::string_view index_name, std::string_view collection,
                                                           std::vector<zql_shared::IndexKey> keys);

// DROP INDEX: the record and the index table; ZqlIndexNotFound when there is no such index.
runtime::Task<store::error::Result<void>> delete_zql_index(const Store& store, transaction::WriteTransaction& txn,
                                                           std::string_view index_name, std::string_view collection);

}  // namespace zelto::lume_peer_store::collection
