/*
 * Serves a collection's index definitions from a cache, falling back to a read of the metadata
 * folder. get_zql_indexes_for_collection tries the cache first, then reads storage and offers the
 * result to the cache, which may decline it. A writer brackets its change with begin_change and
 * end_change; between them get misses and insert_if_absent does nothing, so readers go to storage.
 * One mutex guards both maps, shared for lookups and exclusive for changes.
 */
#include "lume_peer_store/collection/zql_index_definitions.h"

#include <mutex>

#include "logging/log.h"
#include "text_utils/utf8.h"

namespace zelto::lume_peer_store::collection {

namespace sb = store_backend;
using zql_shared::IndexDescriptor;

std::optional<std::vector<IndexDescriptor>> ZqlIndexCache::get(std::string_view collection) const {
  std::shared_lock lock(mutex_);
  if (changing_.contains(collection)) return std::nullopt;
  auto it = entries_.find(collection);
  if (it == entries_.end()) return std::nullopt;
  // A copy, taken while the lock is held; a reference could dangle once another thread erases the
  // entry.
  return it->second;
}

void ZqlIndexCache::insert_if_absent(std::string_view collection, std::vector<IndexDescriptor> list) {
  std::unique_lock lock(mutex_);
  // Checked under the same exclusive lock as the insertion, so no change can begin between the
  // two.
  if (changing_.contains(collection) || entries_.find(collection) != entries_.end()) return;
  entries_.emplace(std::string(collection), std::move(list));
}

void ZqlIndexCache::remove(std::string_view collection) {
  std::unique_lock lock(mutex_);
  if (auto it = entries_.find(collection); it != entries_.end()) entries_.erase(it);
}

void ZqlIndexCache::begin_change(std::string_view collection) {
  std::unique_lock lock(mutex_);
  if (auto it = entries_.find(collection); it != entries_.end()) entries_.erase(it);
  auto it = changing_.find(collection);
  if (it == changing_.end()) it = changing_.emplace(std::string(collection), 0).first;
  // A count, not a flag: after two begin_change calls the first end_change leaves 1 and the
  // collection stays blocked, and the second removes the entry.
  ++it->second;
}

void ZqlIndexCache::end_change(std::string_view collection) {
  std::unique_lock lock(mutex_);
  if (auto it = entries_.find(collection); it != entries_.end()) entries_.erase(it);
  if (auto it = changing_.find(collection); it != changing_.end() && --it->second == 0) changing_.erase(it);
}

runtime::Task<sb::MetadataResult<std::vector<IndexDescriptor>>> read_zql_indexes_for_collection(
    sb::ReadTransaction& txn, std::string_view collection) {
  auto table = co_await txn.open_metadata_table();
  if (!table) co_return std::unexpected(sb::MetadataError::backend(std::move(table.error())));
  const sb::Metadata metadata(std::move(*table));
  const sb::Path folder{sb::as_bytes(kZqlIndexFolder), sb::as_bytes(collection)};
  auto stream = co_await metadata.folder_items<ZqlIndexMetadata>(txn, folder);
  std::vector<IndexDescriptor> out;
  while (auto batch = co_await stream.next_batch()) {
    if (!*batch) co_return std::unexpected(std::move(batch->error()));
    for (auto& item : **batch) {
      if (item.path.size() != 1) co_return std::unexpected(sb::metadata_detail::bad_path());
      out.push_back(IndexDescriptor{text_utils::utf8_lossy(item.path.front()), std::string(collection),
                                    std::move(item.value.index_keys)});
    }
  }
  // An empty folder yields an empty list, which is a success and is offered to the cache like any
  // other.
  co_return out;
}

std::optional<std::vector<IndexDescriptor>> zql_indexes_now(const ZqlIndexCache& cache, std::string_view collection) {
  ZLOG_TRACE("zelto_lume_peer_store::lume_peer_store", "retrieving ZQL indexes for collection",
             logging::schema_name("collection_name", collection));
  return cache.get(collection);
}

runtime::Task<sb::MetadataResult<std::vector<IndexDescriptor>>> get_zql_indexes_for_collection(
    ZqlIndexCache& cache, sb::ReadTransaction& txn, std::string_view collection) {
  if (auto hit = zql_indexes_now(cache, collection)) co_return std::move(*hit);
  auto list = co_await read_zql_indexes_for_collection(txn, collection);
  if (!list) co_return std::unexpected(std::move(list.error()));
  // Passes a copy because the list is still returned below, whether or not the cache keeps it.
  cache.insert_if_absent(collection, *list);
  co_return std::move(*list);
}

}  // namespace zelto::lume_peer_store::collection
