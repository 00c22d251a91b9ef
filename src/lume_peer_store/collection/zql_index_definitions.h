// ZQL index definitions as the write paths read them: the stored record of one index, the read
// of a collection's definitions from the store's metadata, and the store's per-collection cache.
//
// Storage: the metadata folder ["zql_index_", collection] holds one entry per index, the index
// name as the one path component below the folder and the CBOR of ZqlIndexMetadata as value:
//   {"index_keys": [<IndexKey>, ...]}      (IndexKey's form: zql_shared/index.h)
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cbor/codec.h"
#include "runtime/task.h"
#include "store_backend/metadata.h"
#include "zql_shared/index.h"

namespace zelto::lume_peer_store::collection {

inline constexpr std::string_view kZqlIndexFolder = "zql_index_";

// The stored record of one index definition. Reading requires "index_keys" exactly once.
struct ZqlIndexMetadata {
  std::vector<zql_shared::IndexKey> index_keys;
  friend bool operator==(const ZqlIndexMetadata&, const ZqlIndexMetadata&) = default;
};

constexpr auto cbor_record(std::type_identity<ZqlIndexMetadata>) {
  return cbor::record("ZqlIndexMetadata", cbor::field("index_keys", &ZqlIndexMetadata::index_keys));
}

// The store's map from collection name to that collection's definitions. The lock is held only
// for one lookup, insertion or removal, never across a wait.
//
// It only ever holds committed lists: while the open write transaction changes a collection's
// definitions, that collection is neither served nor filled (every reader reads its own view from
// storage), and when the transaction ends its entry goes, whatever the outcome.
class ZqlIndexCache {
 public:
  std::optional<std::vector<zql_shared::IndexDescriptor>> get(std::string_view collection) const;
  // Keeps an entry that is already there (a concurrent reader filled it first).
  void insert_if_absent(std::string_view collection, std::vector<zql_shared::IndexDescriptor> list);
  void remove(std::string_view collection);
  // The open write transaction creates or drops a definition of the collection / has ended.
  void begin_change(std::string_view collection);
  void end_change(std::string_view collection);

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::vector<zql_shared::IndexDescriptor>, std::less<>> entries_;
  std::map<std::string, std::size_t, std::less<>> changing_;
};

// Every definition in the collection's folder, in folder order (ascending encoded index name).
// A record that does not decode, or an entry that is not exactly one name below the folder, is a
// Deserialization error: an unreadable definition must not be mistaken for no index.
runtime::Task<store_backend::MetadataResult<std::vector<zql_shared::IndexDescriptor>>> read_zql_indexes_for_collection(
    store_backend::ReadTransaction& txn, std::string_view collection);

// The cached list, or the folder read (then cached). Nothing is cached for a failed read.
runtime::Task<store_backend::MetadataResult<std::vector<zql_shared::IndexDescriptor>>> get_zql_indexes_for_collection(
    ZqlIndexCache& cache, store_backend::ReadTransaction& txn, std::string_view collection);
// get_zql_indexes_for_collection from a plain call: the cached list, none when it is not cached.
std::optional<std::vector<zql_shared::IndexDescriptor>> zql_indexes_now(const ZqlIndexCache& cache,
                                                                        std::string_view collection);

}  // namespace zelto::lume_peer_store::collection
