/*
 * Writes the own presence document and evicts stored documents that no live record accounts for.
 * Each job changes the store in a single write transaction, which takes effect only at its final
 * commit, so a failure on the way leaves the store as it was. Eviction first compares a cheap
 * count with the live records and opens its write transaction only when the surplus reaches the
 * threshold.
 */
#include "presence/multihop_store.h"

#include <set>
#include <vector>

#include "logging/log.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/tables/store_caches.h"
#include "presence/multihop_crdt.h"
#include "store/document.h"
#include "store_write_transaction_context/write_transaction_context.h"

namespace zelto::presence {

namespace {

using store_write_transaction_context::TxnOriginator;
using store_write_transaction_context::WriteTransactionContext;

Error store_error(const store::error::Error& e) { return {Error::Kind::StoreError, e.message()}; }
Error crdt_error(const crdt::Error& e) { return {Error::Kind::CRDTError, e.message()}; }

}  // namespace

// Reads, changes and writes back the document inside one transaction, so an existing document is
// updated in place and not replaced by a new one.
runtime::Task<std::expected<void, Error>> persist_update(Store store, base::PeerPubkey own_key, MultihopPeerV3 update) {
  ZLOG_TRACE(kPresenceTarget, "persisting multihop update");
  auto coll = lume_peer_store::traits::collection(store, kPresenceCollection);
  if (!coll) co_return std::unexpected(store_error(coll.error()));
  const types::DocumentId id = multihop_doc_id(own_key);
  // Dropped without a commit on every early return.
  auto txn = co_await store.write_transaction(WriteTransactionContext(TxnOriginator::internal(), "presence-update"));
  if (!txn) co_return std::unexpected(store_error(txn.error()));
  // Used only for a document created below; an existing one is not migrated here.
  auto target = co_await lume_peer_store::target_crdt_version(store.caches(), *txn);
  if (!target) co_return std::unexpected(store_error(target.error()));
  auto existing = co_await coll->get(*txn, id);
  if (!existing) co_return std::unexpected(store_error(existing.error()));
  std::optional<store::document::Document> doc = std::move(*existing);
  // The first persist starts from an empty object under the store's own actor id, brought to the
  // target version before any field is written.
  if (!doc) {
    auto actor = co_await store.actor_id(*txn);
    if (!actor) co_return std::unexpected(store_error(actor.error()));
    auto made = store::document::Document::new_with(id, *actor, types::Value::object());
    if (!made) co_return std::unexpected(crdt_error(made.error()));
    if (auto migrated = made->as_crdt_mut().migrate(*target); !migrated) {
      co_return std::unexpected(crdt_error(migrated.error()));
    }
    doc.emplace(std::move(*made));
  }
  // This error is already a presence error and passes through unconverted.
  if (auto written = update_crdt(update, doc->as_crdt_mut()); !written) co_return std::unexpected(written.error());
  if (auto stored = co_await coll->update(*txn, std::move(*doc)); !stored) {
    co_return std::unexpected(store_error(stored.error()));
  }
  if (auto committed = co_await std::move(*txn).commit(); !committed) {
    co_return std::unexpected(store_error(committed.error()));
  }
  co_return std::expected<void, Error>{};
}

// Returns the counts even when nothing is evicted; `ran` tells whether the threshold was reached.
runtime::Task<std::expected<EvictionOutcome, Error>> evict_data_if_needed(Store store, base::PeerPubkey own_key,
                                                                          std::optional<MultihopList> current,
                                                                          std::chrono::milliseconds ttl,
                                                                          std::uint64_t now) {
  EvictionOutcome out;
  auto coll = lume_peer_store::traits::collection(store, kPresenceCollection);
  if (!coll) co_return std::unexpected(store_error(coll.error()));
  {
    // The read transaction ends with this block, before the write transaction below is opened.
    auto read = co_await store.read_transaction();
    if (!read) co_return std::unexpected(store_error(read.error()));
    // Tombstones count too, since the eviction pass also walks and removes them.
    auto count = co_await coll->count_with_tombstones(*read);
    if (!count) co_return std::unexpected(store_error(count.error()));
    out.num_docs = *count;
  }
  // The own document is kept whatever the list says, even if its record is missing from it or has
  // expired.
  std::set<types::DocumentId> keep{multihop_doc_id(own_key)};
  if (current && *current) {
    for (const auto& record : **current) {
      // The list may have aged since it was built, so liveness is tested again at `now`. A record
      // expired by then neither counts as active nor protects its document.
      if (!record.is_ttl_unexpired(ttl, now)) continue;
      ++out.num_active_docs;
      keep.insert(multihop_doc_id(record.peer_key));
    }
  }
  ZLOG_DEBUG(kPresenceTarget, "num multihop docs", logging::field("num_docs", out.num_docs),
             logging::field("num_active_docs", out.num_active_docs));
  // Before the first live-query event the list is empty for want of news, not of live peers.
  if (!current) co_return out;
  // Clamped at zero because the list and the count are taken separately: 3 documents against 5
  // active records give 0, not a wrapped huge number. With 520 documents and 520 live records the
  // result is also 0, and nothing is evicted.
  const std::uint64_t inactive = out.num_docs > out.num_active_docs ? out.num_docs - out.num_active_docs : 0;
  if (inactive < kEvictionThreshold) co_return out;
  ZLOG_INFO(kPresenceTarget, "evicting multihop documents - sync performance may be temporarily degraded");
  out.ran = true;

  auto txn = co_await store.write_transaction(WriteTransactionContext(TxnOriginator::internal(), "presence-eviction"));
  if (!txn) co_return std::unexpected(store_error(txn.error()));
  auto stream = co_await coll->documents_with_tombstones(*txn);
  if (!stream) co_return std::unexpected(store_error(stream.error()));
  // The ids are collected first and evicted after the loop, so the collection is not changed while
  // it is being streamed.
  std::vector<types::DocumentId> doomed;
  while (auto item = co_await stream->next()) {
    // An unreadable row is left for a later round rather than failing this one.
    if (!*item) continue;
    // Tombstones of peers outside the keep set are selected like any other document.
    if (!keep.contains((*item)->id())) doomed.push_back((*item)->id());
  }
  auto results = co_await coll->evict_ids(*txn, doomed);
  // Each id has its own result. A failed one only marks the outcome as partial, and the evictions
  // that succeeded are still committed.
  for (const auto& r : results) {
    if (r) {
      ++out.evicted;
    } else {
      out.partial = true;
    }
  }
  if (out.partial) ZLOG_ERROR(kPresenceTarget, "Failed to remove some or all multihop documents");
  // If the commit fails, the caller gets the error instead of the outcome, so evictions that did
  // not take effect are not reported as done.
  if (auto committed = co_await std::move(*txn).commit(); !committed) {
    co_return std::unexpected(store_error(committed.error()));
  }
  co_return out;
}

}  // namespace zelto::presence
