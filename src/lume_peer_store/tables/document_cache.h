#pragma once
// The store's document cache and the counting adapter of whole-collection scans.
//
// The cache keeps decoded store documents by (collection, document id), so that reading an
// unchanged row again costs a container-hash comparison instead of a decode. It holds at most
// its capacity in bytes, each entry charged by its size (see charge), so that a scan of large
// documents keeps as little memory as one of small ones; the entry inserted earliest leaves
// first (reads never reorder). Documents handed out share their CRDT state with the cached
// entry until either is written.
//
// A row that does not decode is never cached: it is logged (collection, id, length and
// fingerprint of the bytes, never the bytes), counted per collection and reported as the store's
// DocumentError; scans leave such documents out.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/unordered/unordered_flat_map.hpp>

#include "crdt/document/version.h"
#include "metrics/handles.h"
#include "metrics/metadata.h"
#include "store/document.h"
#include "store/error.h"
#include "store_backend/backend.h"
#include "store_backend/stream.h"
#include "types/ids/document_id.h"

namespace zelto::lume_peer_store::document_cache {

using store::error::Result;

inline constinit zelto::metrics::MetricInfo UNDECODABLE_DOCUMENTS_INFO{
    zelto::metrics::kStatic, "zelto.store.database.undecodable_documents_skipped",
    "Number of documents skipped during a collection scan due to deserialization failure",
    "zelto_lume_peer_store::metrics", zelto::metrics::Level::Info, zelto::metrics::MetricUnit::Count};
inline const zelto::metrics::MetricsCounter UNDECODABLE_DOCUMENTS_COUNTER{UNDECODABLE_DOCUMENTS_INFO};

inline constinit zelto::metrics::MetricInfo DOCUMENT_COUNT_INFO{
    zelto::metrics::kStatic, "zelto.store.database.document_count",
    "The number of documents in a collection in the local database", "zelto_lume_peer_store::metrics",
    zelto::metrics::Level::Info, zelto::metrics::MetricUnit::Count};
inline const zelto::metrics::MetricsGauge DOCUMENT_COUNT_GAUGE{DOCUMENT_COUNT_INFO};

// Counts one undecodable stored document of `collection`, logging it by size and fingerprint.
void report_undecodable(std::string_view message, std::string_view collection, const types::DocumentId& id,
                        std::span<const std::uint8_t> bytes, const std::string& error);

class DocumentCache {
 public:
  // Some 5,000 documents of a KiB, or the 25,000 of a hundred bytes an entry count used to keep.
  static constexpr std::size_t kCapacityBytes = std::size_t{16} << 20;

  // The bytes an entry of a stored row of `row_bytes` is charged: the row, which the document
  // keeps, and twice as much for the state a reader decodes from it (what a heap profile of
  // decoded documents of a KiB shows); its key, held twice (the map and the eviction order);
  // and the entry's own bookkeeping.
  static std::size_t charge(std::string_view collection, const types::DocumentId& id, std::size_t row_bytes);

  // Capacity 0 passes everything through and keeps nothing; so is a row whose charge alone
  // exceeds the capacity.
  explicit DocumentCache(std::size_t capacity_bytes = kCapacityBytes);

  // Whether a row read for the first time may push earlier entries out.
  enum class Admission {
    // Point and change reads: what was read last is what is read next.
    Evicting,
    // Whole-collection scans: cached only while there is room. A scan of a collection larger
    // than the cache would otherwise evict every entry it made before reading it again, paying
    // an insertion and a destruction per row for no hit, and push out what other reads rely on.
    WhileRoom,
  };

  // The store document of a stored row: the cached one refreshed from the row, or the row
  // decoded (to `target_version` when given) and cached as `admission` allows. The cache's lock
  // is held for the whole call, decode included, and never across a wait.
  Result<store::document::Document> get_doc_cached_in(std::string_view collection, const types::DocumentId& id,
                                                      std::span<const std::uint8_t> bytes,
                                                      std::optional<crdt::CRDTVersion> target_version,
                                                      Admission admission = Admission::Evicting);

  // What decoding a stored row gives, off the cache.
  using Decoded = std::expected<store::document::Document, store::document::Error>;
  // get_doc_cached_in for a row already decoded elsewhere (from `bytes`, to the version get_doc_cached_in would decode it to),
  // off the cache's lock: `decoded` stands in for the decode a row not cached needs, with the
  // same outcome (a failure reported and answered as there); a cached row is refreshed from
  // `bytes` as ever and `decoded` left unused.
  Result<store::document::Document> get_doc_cached_decoded(std::string_view collection, const types::DocumentId& id,
                                                           std::span<const std::uint8_t> bytes, Decoded decoded,
                                                           Admission admission = Admission::Evicting);

  // Forgets every cached document of the collection (a rolled-back writer may have left state
  // there that never committed).
  void remove_collection(std::string_view collection);

  std::size_t size() const;
  // The sum of the cached entries' charges, never above the capacity.
  std::size_t bytes_held() const;
  bool contains(std::string_view collection, const types::DocumentId& id) const;

 private:
  struct Key {
    std::string collection;
    types::DocumentId id;
    friend bool operator==(const Key&, const Key&) = default;
  };
  // A lookup's key, borrowed: finding a cached document builds no key.
  struct KeyRef {
    std::string_view collection;
    std::span<const std::uint8_t> id;
  };
  struct KeyHash {
    using is_transparent = void;
    // xxh3's bits are well mixed: the table takes them as they are.
    using is_avalanching = void;
    std::uint64_t seed;
    std::size_t operator()(const Key& k) const noexcept;
    std::size_t operator()(const KeyRef& k) const noexcept;
  };
  struct KeyEq {
    using is_transparent = void;
    static KeyRef ref(const Key& k) noexcept { return {k.collection, k.id.bytes()}; }
    static KeyRef ref(const KeyRef& k) noexcept { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      const KeyRef x = ref(a), y = ref(b);
      return x.collection == y.collection && std::ranges::equal(x.id, y.id);
    }
  };

  struct Entry {
    store::document::Document document;
    std::size_t charge;
  };

  // The lookup and admission of get_doc_cached_in, with the decode of a row not cached left to
  // `decode()`.
  template <class Decode>
  Result<store::document::Document> cached_in(std::string_view collection, const types::DocumentId& id,
                                              std::span<const std::uint8_t> bytes, Decode&& decode,
                                              Admission admission);

  // Evicts the earliest inserted entries until `incoming` more bytes fit.
  void make_room(std::size_t incoming);

  // Room made up front: a scan or a bulk fills the cache at once, and growing it in steps would
  // move every entry each time.
  static constexpr std::size_t kInitialSlots = 4096;

  mutable std::mutex mu_;
  std::size_t capacity_;
  std::size_t held_ = 0;
  // Entries in place rather than a node each: a document read for the first time costs no block.
  boost::unordered_flat_map<Key, Entry, KeyHash, KeyEq> entries_;
  std::deque<Key> order_;
};

// One item of a whole-collection scan.
struct CollectionDocument {
  std::shared_ptr<const std::string> collection;
  store::document::Document document;
};
using CollectionDocumentStream = store_backend::Stream<CollectionDocument, store::error::Error>;

// Live documents and tombstones seen per collection.
struct DocCounts {
  std::uint64_t documents = 0;
  std::uint64_t tombstones = 0;
};

// Passes a scan's items through; with counting on, counts each collection's documents and
// tombstones and, when the scan ends, publishes them once (DEBUG lines and the document-count
// gauges). A collection that yielded nothing is not published.
class DocCountingStream {
 public:
  DocCountingStream(CollectionDocumentStream inner, bool count);

  runtime::Task<std::optional<CollectionDocumentStream::Item>> next();
  // Every remaining document, or the first error.
  runtime::Task<Result<std::vector<CollectionDocument>>> collect();

  // Applied to each item and to the end (nullptr).
  void count_doc(const CollectionDocumentStream::Item* item);

 private:
  CollectionDocumentStream inner_;
  std::optional<std::map<std::string, DocCounts>> counts_;
};

// Every stored document of the named collections, tombstones included, decoded through the cache
// (to `target_version` when given; admitted only while it has room) and counted as they pass. Undecodable rows are left out (the
// cache has logged and counted them).
DocCountingStream documents_with_tombstones(DocumentCache& cache, store_backend::ReadTransaction& txn,
                                            std::vector<std::string> collections,
                                            std::optional<crdt::CRDTVersion> target_version);

}  // namespace zelto::lume_peer_store::document_cache
