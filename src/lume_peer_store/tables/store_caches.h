#pragma once
// The caches the store state keeps for its collections (tables, documents, target version, index
// definitions), and the store-transaction forms of the table, flag and version operations over
// them.
//
// A store transaction (lume_peer_store::transaction::Transaction) wraps a backend transaction
// (backend()) and runs its end hooks once when it commits, rolls back, fails or is dropped; the
// forms below take any such transaction.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lume_peer_store/collection/zql_index_definitions.h"
#include "lume_peer_store/tables/collection_tables.h"
#include "lume_peer_store/tables/document_cache.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/tables/protocol_flags.h"

namespace zelto::lume_peer_store {

// The collection names a committed transaction found recorded in "__collections", so that a
// commit need not look each of its collections up again. A commit that may have removed names
// (it changed "__collections" itself, or evicted) forgets them all; names a commit learned reach
// the set only when no such commit forgot the set after that commit began its lookups, which the
// generation it was given then tells.
class RecordedCollectionNames {
 public:
  std::uint64_t generation() const {
    std::lock_guard lk(mu_);
    return generation_;
  }
  bool contains(std::string_view name) const {
    std::lock_guard lk(mu_);
    return names_.find(name) != names_.end();
  }
  void forget_all() {
    std::lock_guard lk(mu_);
    ++generation_;
    names_.clear();
  }
  void learn(std::uint64_t generation, std::vector<std::string> names) {
    std::lock_guard lk(mu_);
    if (generation != generation_) return;
    for (auto& n : names) names_.insert(std::move(n));
  }

 private:
  mutable std::mutex mu_;
  std::uint64_t generation_ = 0;
  std::set<std::string, std::less<>> names_;
};

struct StoreCaches {
  std::shared_ptr<collection_tables::CollectionTableCache> tables =
      std::make_shared<collection_tables::CollectionTableCache>();
  document_cache::DocumentCache documents;
  TargetVersionCache target_version;
  // The ZQL index definitions of each collection (collection/zql_indexes.h keeps it in step).
  std::shared_ptr<collection::ZqlIndexCache> indexes = std::make_shared<collection::ZqlIndexCache>();
  // Moves when a collection's ZQL indexes change (and again when the changing transaction
  // ends), so that a query plan kept from before is checked again.
  std::shared_ptr<std::atomic<std::int64_t>> schema_changes = std::make_shared<std::atomic<std::int64_t>>(0);
  RecordedCollectionNames recorded_collections;
};

template <class Txn>
runtime::Task<Result<std::vector<std::string>>> collection_names_with_transaction(Txn& txn, bool include_internal) {
  return collection_tables::collection_names_with_transaction_backend(txn.backend(), include_internal);
}

// The same in a read transaction of its own.
runtime::Task<Result<std::vector<std::string>>> collection_names(lume_peer_store::LumePeerStore store,
                                                                 bool include_internal);

template <class Txn>
runtime::Task<Result<std::optional<store_backend::Table>>> open_collection_table(StoreCaches& caches, Txn& txn,
                                                                                 std::string_view collection) {
  return collection_tables::open_collection_table(*caches.tables, txn.backend(), collection);
}

// Creates the collection's table when missing; a created table reaches the cache only once the
// transaction commits.
template <class WriteTxn>
runtime::Task<Result<store_backend::Table>> ensure_collection_table(StoreCaches& caches, WriteTxn& txn,
                                                                    std::string_view collection) {
  using Hooks = std::remove_reference_t<decltype(txn.end_hooks())>;
  auto on_end = [&hooks = txn.end_hooks()](std::function<void(bool)> f) {
    hooks.on_end([f = std::move(f)](typename Hooks::Outcome o) { f(o == Hooks::Outcome::Committed); });
  };
  return collection_tables::ensure_collection_table(caches.tables, txn.backend(), collection, std::move(on_end));
}

template <class Txn>
runtime::Task<Result<std::uint64_t>> collection_count(Txn& txn, std::string_view collection) {
  return collection_tables::collection_count(txn.backend(), collection);
}

template <class Txn>
runtime::Task<Result<crdt::CRDTVersion>> target_crdt_version(StoreCaches& caches, Txn& txn) {
  return target_crdt_version(caches.target_version, caches.documents, txn.backend());
}

template <class Txn>
runtime::Task<Result<ProtocolFlagSet>> stored_protocol_flags(StoreCaches& caches, Txn& txn) {
  return stored_protocol_flags(caches.documents, txn.backend());
}

template <class Txn>
runtime::Task<Result<ProtocolFlagSet>> active_protocol_flags(StoreCaches& caches, Txn& txn) {
  return active_protocol_flags(caches.documents, txn.backend());
}

}  // namespace zelto::lume_peer_store
