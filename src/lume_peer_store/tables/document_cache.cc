/*
 * Keeps decoded documents in memory under a byte budget, and streams whole collections through
 * that cache while counting what is handed out. Lookups arrive with the row's bytes: a hit
 * refreshes the cached document from them, a miss decodes and may store the result. The map, the
 * insertion order used for eviction and the running total of charges change together under one
 * mutex. A scan pulls rows in batches, turns them into documents through the cache, skips those
 * that fail to decode, and reports totals per collection once the stream reaches its end.
 */
#include "lume_peer_store/tables/document_cache.h"

#include <random>

#include <fmt/format.h>

#include "logging/log.h"
#include "lume_peer_store/metrics.h"
#include "lume_peer_store/tables/collection_tables.h"
#include "xxh3/xxh3.h"

namespace zelto::lume_peer_store::document_cache {

using store::error::Error;

namespace {

constexpr std::string_view kLogTarget = "zelto_lume_peer_store::lume_peer_store";

// One random seed per process for the cache's key hashing.
std::uint64_t process_seed() {
  // The function-local static is initialised once, even when several threads call at the same
  // time, so every cache in the process hashes alike. A high draw of 1 and a low draw of 2 give
  // 0x0000000100000002.
  static const std::uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

void report_undecodable(std::string_view message, std::string_view collection, const types::DocumentId& id,
                        std::span<const std::uint8_t> bytes, const std::string& error) {
  // The row is described by its length and a hash padded to 16 digits, so repeated reports of the
  // same bytes can be matched: a hash of 0x2a prints as 000000000000002a.
  ZLOG_ERROR(kLogTarget, message, logging::field("error", error), logging::redacted("id", id),
             logging::schema_name("collection", collection), logging::field("raw_data_len", bytes.size()),
             logging::field("raw_data_xxh3", fmt::format("{:016x}", xxh3::hash64(bytes))));
  UNDECODABLE_DOCUMENTS_COUNTER.with_labels({store_metrics::collection_label(collection)})
      .increment(1);
}

std::size_t DocumentCache::KeyHash::operator()(const Key& k) const noexcept {
  // Delegates so that a stored key and a borrowed KeyRef with the same contents hash alike;
  // otherwise a lookup by KeyRef would miss stored entries.
  return (*this)(KeyRef{k.collection, k.id.bytes()});
}

std::size_t DocumentCache::KeyHash::operator()(const KeyRef& k) const noexcept {
  // The collection's hash seeds the id's: two one-shot hashes of short inputs cost a fraction of
  // one streamed hash, and a name and an id that run into each other differently still differ.
  return static_cast<std::size_t>(xxh3::hash64(k.id, xxh3::hash64(bytes_of(k.collection), seed)));
}

std::size_t DocumentCache::charge(std::string_view collection, const types::DocumentId& id, std::size_t row_bytes) {
  constexpr std::size_t kBookkeeping = sizeof(Key) * 2 + sizeof(Entry) + 4 * sizeof(void*);
  // Names count twice because a cached key is held in both the map and the order queue. A 100-byte
  // row with a 4-byte collection name and a 6-byte id costs 300 + 20 + kBookkeeping.
  return 3 * row_bytes + 2 * (collection.size() + id.bytes().size()) + kBookkeeping;
}

// Capacity is measured in charges, not entries. A charge is never zero, so with a capacity of 0 a
// miss is decoded and returned without being kept.
DocumentCache::DocumentCache(std::size_t capacity_bytes)
    : capacity_(capacity_bytes), entries_(kInitialSlots, KeyHash{process_seed()}, KeyEq{}) {}

// Evicts in insertion order; a hit does not move its key back. The caller must hold mu_. With
// capacity 1000, held_ 900 and incoming 200, entries go until held_ is at most 800. An incoming
// cost above the capacity would empty the cache, so cached_in rules that out first.
void DocumentCache::make_room(std::size_t incoming) {
  while (held_ + incoming > capacity_ && !order_.empty()) {
    auto it = entries_.find(order_.front());
    if (it != entries_.end()) {
      held_ -= it->second.charge;
      entries_.erase(it);
    }
    // Popped even when the map has no such entry, so the loop always advances.
    order_.pop_front();
  }
}

Result<store::document::Document> DocumentCache::get_doc_cached_in(std::string_view collection,
                                                                    const types::DocumentId& id,
                                                                    std::span<const std::uint8_t> bytes,
                                                                    std::optional<crdt::CRDTVersion> target_version,
                                                                    Admission admission) {
  // The target version reaches the decoder only on a miss; a hit refreshes the cached document
  // from the bytes alone.
  return cached_in(collection, id, bytes, [&] { return store::document::Document::from_raw_data(id, bytes, target_version); },
                   admission);
}

Result<store::document::Document> DocumentCache::get_doc_cached_decoded(std::string_view collection,
                                                                        const types::DocumentId& id,
                                                                        std::span<const std::uint8_t> bytes,
                                                                        Decoded decoded, Admission admission) {
  // The decoded result is consumed only on a miss; on a hit it is dropped and the bytes refresh
  // the cached document instead.
  return cached_in(collection, id, bytes, [&] { return std::move(decoded); }, admission);
}

template <class Decode>
Result<store::document::Document> DocumentCache::cached_in(std::string_view collection, const types::DocumentId& id,
                                                           std::span<const std::uint8_t> bytes, Decode&& decode,
                                                           Admission admission) {
  // Held across lookup, decoding and insertion, so two callers that miss the same key cannot both
  // queue it in the order.
  std::unique_lock lock(mu_);
  std::optional<store::document::Error> failure;
  const std::size_t cost = charge(collection, id, bytes.size());
  if (auto it = entries_.find(KeyRef{collection, id.bytes()}); it != entries_.end()) {
    auto refreshed = it->second.document.update_from_raw_data(bytes);
    if (refreshed) {
      // Taken before the charge is adjusted, because that step may erase the entry `it` points to.
      store::document::Document out = it->second.document;
      if (cost != it->second.charge) {
        // A row that grew may push out older entries, itself included when it no longer fits
        // (its key then leaves the order too: make_room finds it gone).
        held_ -= it->second.charge;
        if (cost > capacity_) {
          // Must run before the entry is erased, since the predicate reads the key through `it`.
          std::erase_if(order_, [&](const Key& k) { return KeyEq{}(k, it->first); });
          entries_.erase(it);
        } else {
          it->second.charge = cost;
          held_ += cost;
          // The new charge is already in held_, so nothing further is incoming.
          make_room(0);
        }
      }
      return out;
    }
    failure = std::move(refreshed.error());
  } else {
    auto decoded = decode();
    if (decoded) {
      if (cost > capacity_) return std::move(*decoded);
      // With capacity 1000, held_ 900 and a cost of 200, this admission returns the document
      // uncached and evicts nothing.
      if (admission == Admission::WhileRoom && held_ + cost > capacity_) return std::move(*decoded);
      make_room(cost);
      Key key{std::string(collection), id};
      order_.push_back(key);
      held_ += cost;
      // The stored charge must equal what was added to held_, because eviction later subtracts it.
      auto [slot, inserted] = entries_.emplace(std::move(key), Entry{std::move(*decoded), cost});
      return slot->second.document;
    }
    failure = std::move(decoded.error());
  }
  // Logging and counting run without the mutex; from here only the arguments and the local failure
  // are used, and both paths that get here have set it.
  lock.unlock();
  report_undecodable("skipping undecodable document during cache retrieval; document will not appear in results",
                     collection, id, bytes, failure->log_text());
  return std::unexpected(Error::document(std::move(*failure)));
}

void DocumentCache::remove_collection(std::string_view collection) {
  std::lock_guard lock(mu_);
  boost::unordered::erase_if(entries_, [&](const auto& entry) {
    if (entry.first.collection != collection) return false;
    held_ -= entry.second.charge;
    return true;
  });
  // The order keeps only keys still cached, so eviction keeps bounding the cache.
  std::erase_if(order_, [&](const Key& key) { return key.collection == collection; });
}

std::size_t DocumentCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t DocumentCache::bytes_held() const {
  std::lock_guard lock(mu_);
  // A sum of estimated charges, so it exceeds the raw size of the cached rows.
  return held_;
}

bool DocumentCache::contains(std::string_view collection, const types::DocumentId& id) const {
  std::lock_guard lock(mu_);
  return entries_.contains(KeyRef{collection, id.bytes()});
}

// ---- counting -----------------------------------------------------------------------------------

DocCountingStream::DocCountingStream(CollectionDocumentStream inner, bool count) : inner_(std::move(inner)) {
  if (count) counts_.emplace();
}

runtime::Task<std::optional<CollectionDocumentStream::Item>> DocCountingStream::next() {
  auto item = co_await inner_.next();
  count_doc(item ? &*item : nullptr);
  co_return item;
}

runtime::Task<Result<std::vector<CollectionDocument>>> DocCountingStream::collect() {
  std::vector<CollectionDocument> all;
  while (auto item = co_await next()) {
    // The first error discards the documents gathered so far and leaves the end unreached, so no
    // totals are reported.
    if (!*item) co_return std::unexpected(std::move(item->error()));
    all.push_back(std::move(**item));
  }
  co_return all;
}

// A null item marks the end of the stream, and an error item changes nothing. Live, tombstone,
// live from one collection gives 2 documents and 1 tombstone.
void DocCountingStream::count_doc(const CollectionDocumentStream::Item* item) {
  if (!counts_) return;
  if (item) {
    if (!*item) return;
    DocCounts& c = (*counts_)[*(*item)->collection];
    // A document whose tombstone state cannot be read counts as live: it was readable enough to
    // be handed out.
    auto tombstone = (*item)->document.is_tombstone();
    if (tombstone && *tombstone) {
      ++c.tombstones;
    } else {
      ++c.documents;
    }
    return;
  }
  std::map<std::string, DocCounts> counts = std::move(*counts_);
  // Moving the map out leaves the optional engaged; the reset keeps a further call at the end from
  // reporting again.
  counts_.reset();
  std::uint64_t total_docs = 0, total_tombstones = 0;
  for (const auto& [collection, c] : counts) {
    total_docs += c.documents;
    total_tombstones += c.tombstones;
    // The name is a schema name: withheld while an encrypted store is open in the process.
    ZLOG_DEBUG(kLogTarget, fmt::format("completed scan of '{}` collection", logging::schema_text(collection)),
               logging::field("doc_count", c.documents),
               logging::field("tombstone_count", c.tombstones), logging::schema_name("collection", collection));
    // The gauges are set, not added to, so they show this scan's counts.
    DOCUMENT_COUNT_GAUGE
        .with_labels({store_metrics::collection_label(collection), zelto::metrics::Label("type", "document")})
        .set(static_cast<double>(c.documents));
    DOCUMENT_COUNT_GAUGE
        .with_labels({store_metrics::collection_label(collection), zelto::metrics::Label("type", "tombstone")})
        .set(static_cast<double>(c.tombstones));
  }
  ZLOG_DEBUG(kLogTarget, fmt::format("completed scan of {} collections", counts.size()),
             logging::field("total_docs", total_docs), logging::field("total_tombstones", total_tombstones));
}

namespace {

class CachedDocuments final : public store_backend::StreamSource<CollectionDocument, Error> {
 public:
  CachedDocuments(DocumentCache& cache, collection_tables::CollectionRowStream rows,
                  std::optional<crdt::CRDTVersion> target)
      : cache_(cache), rows_(std::move(rows)), target_(target) {}

  // Reads on while batches yield no usable document, so a batch of undecodable rows is not
  // mistaken for the end, which is signalled by false.
  runtime::Task<std::expected<bool, Error>> fill(std::vector<CollectionDocument>& out) override {
    for (;;) {
      auto batch = co_await rows_.next_batch();
      if (!batch) co_return false;
      if (!*batch) co_return std::unexpected(std::move(batch->error()));
      for (collection_tables::CollectionRow& row : **batch) {
        // WhileRoom keeps a long scan's misses from evicting entries already cached. The
        // collection is read here, before the push below moves its pointer out of the row.
        auto doc = cache_.get_doc_cached_in(*row.collection, row.id, row.bytes, target_, DocumentCache::Admission::WhileRoom);
        if (!doc) continue;  // logged and counted by the cache
        out.push_back(CollectionDocument{std::move(row.collection), std::move(*doc)});
      }
      if (!out.empty()) co_return true;
    }
  }

 private:
  // Held by reference, so the cache must outlive the stream.
  DocumentCache& cache_;
  collection_tables::CollectionRowStream rows_;
  std::optional<crdt::CRDTVersion> target_;
};

}  // namespace

DocCountingStream documents_with_tombstones(DocumentCache& cache, store_backend::ReadTransaction& txn,
                                            std::vector<std::string> collections,
                                            std::optional<crdt::CRDTVersion> target_version) {
  auto rows = collection_tables::document_bytes_with_tombstones(txn, std::move(collections));
  // Counting wraps the decoding stream, so rows skipped as undecodable are in neither total.
  return DocCountingStream(
      CollectionDocumentStream(std::make_unique<CachedDocuments>(cache, std::move(rows), target_version)), true);
}

}  // namespace zelto::lume_peer_store::document_cache
