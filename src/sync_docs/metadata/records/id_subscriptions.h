#pragma once
// Id subscriptions: documents that one party of a session subscribed to by id, per priority tier.
//
// Stored per document under ("i", collection, document id) as one unsigned 16-bit flag word,
// `IdSubs`: the low byte is the Local party's tier mask, the high byte the Remote party's (tier
// bits in tiers.h). A word that would become 0 is deleted instead of stored.
//
// In memory the same facts are kept as one document-id filter per (party, tier), `DocIdFilters`,
// which the update builder asks "is this document subscribed at tier T?". The filters are built
// once per session from the records and then kept in step by every change of this file; they
// live in the session metadata cache and are published with the transaction that changed them.
#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "runtime/task.h"
#include "store/doc_id_filter.h"
#include "store_backend/backend.h"
#include "store_backend/metadata.h"
#include "sync_docs/metadata/records/record_keys.h"
#include "sync_docs/metadata/records/tiers.h"
#include "types/ids/document_id.h"

namespace zelto::sync_docs::metadata {

using store::doc_id_filter::DocIdFilter;

// ---------------------------------------------------------------- the flag word

using IdSubs = std::uint16_t;

inline constexpr std::uint8_t party_byte(IdSubs subs, Party party) noexcept {
  return party == Party::Local ? static_cast<std::uint8_t>(subs & 0xFF) : static_cast<std::uint8_t>(subs >> 8);
}
inline constexpr IdSubs with_party_byte(IdSubs subs, Party party, std::uint8_t byte) noexcept {
  return party == Party::Local ? static_cast<IdSubs>((subs & 0xFF00) | byte)
                               : static_cast<IdSubs>((subs & 0x00FF) | (static_cast<IdSubs>(byte) << 8));
}

// One party's change of one document: tiers to add and tiers to remove (tier masks).
struct PartyIdSubChange {
  std::uint8_t add = 0;
  std::uint8_t remove = 0;
  friend bool operator==(const PartyIdSubChange&, const PartyIdSubChange&) = default;
};

// The change of one document for both parties.
struct IdSubChange {
  PartyIdSubChange local;
  PartyIdSubChange remote;
  const PartyIdSubChange& of(Party p) const noexcept { return p == Party::Local ? local : remote; }
  friend bool operator==(const IdSubChange&, const IdSubChange&) = default;
};

// ---------------------------------------------------------------- errors

enum class IdFilterType : std::uint8_t { LocalIdSubs, RemoteIdSubs, SummaryRequests };

// "local id subscriptions", "remote id subscriptions", "summary requests".
std::string_view id_filter_type_text(IdFilterType kind) noexcept;
inline IdFilterType id_filter_type_of(Party p) noexcept {
  return p == Party::Local ? IdFilterType::LocalIdSubs : IdFilterType::RemoteIdSubs;
}

struct IdFilterCapacityExceeded {
  IdFilterType kind = IdFilterType::LocalIdSubs;
  std::uint64_t max_capacity = 0;
  std::optional<Priority> priority;

  // "The maximum number (N) of remote id subscriptions was exceeded (priority: 600)"
  std::string message() const;
  friend bool operator==(const IdFilterCapacityExceeded&, const IdFilterCapacityExceeded&) = default;
};

class FilteredIdsError {
 public:
  FilteredIdsError(MetadataError e) : inner_(std::move(e)) {}  // NOLINT: the natural widening
  FilteredIdsError(IdFilterCapacityExceeded e) : inner_(std::move(e)) {}  // NOLINT

  const MetadataError* metadata() const noexcept { return std::get_if<MetadataError>(&inner_); }
  const IdFilterCapacityExceeded* capacity_exceeded() const noexcept {
    return std::get_if<IdFilterCapacityExceeded>(&inner_);
  }
  // The wrapped error's message, passed through.
  std::string message() const;
  friend bool operator==(const FilteredIdsError&, const FilteredIdsError&) = default;

 private:
  std::variant<MetadataError, IdFilterCapacityExceeded> inner_;
};

template <class T>
using FilteredIdsResult = std::expected<T, FilteredIdsError>;

// ---------------------------------------------------------------- the filters
//
// DocIdFilters (cache_types.h): one filter per (party, tier), every one made up front.

// Applies one party's change to its byte of `subs`, keeping `filters` (when given) in step: the
// tiers to add first (a full filter stops with the error, later tiers untouched), then the tiers
// to remove, each in tier order; a tier in both masks ends up removed. Whether `subs` changed.
std::expected<bool, IdFilterCapacityExceeded> apply_party_id_sub_change(IdSubs& subs, Party party,
                                                                        const PartyIdSubChange& change,
                                                                        DocIdFilters* filters,
                                                                        std::string_view collection,
                                                                        std::span<const std::uint8_t> doc_id);

// ---------------------------------------------------------------- the stored records
//
// The storage side of the id-subscription operations, on the transaction's backend and its
// "documents_meta" view. `filters`, when given, is the transaction's claimed cache entry and is
// kept in step; `max_batch` is the backend's largest batch.

// A document's key: collection name and document id.
using DocKey = std::pair<std::string, types::DocumentId>;

// Keys hashed by collection and id bytes, for flat tables of documents; a lookup may borrow its
// key (a DocKeyRef) instead of building one.
struct DocKeyHash {
  using is_transparent = void;
  std::size_t operator()(const DocKey& k) const noexcept { return (*this)(DocKeyRef{k.first, k.second.bytes()}); }
  std::size_t operator()(const DocKeyRef& k) const noexcept {
    std::size_t h = std::hash<std::string_view>{}(k.collection);
    boost::hash_combine(h, std::hash<std::string_view>{}(std::string_view(
                               reinterpret_cast<const char*>(k.document_id.data()), k.document_id.size())));
    return h;
  }
};
struct DocKeyEq {
  using is_transparent = void;
  static DocKeyRef ref(const DocKey& k) noexcept { return {k.first, k.second.bytes()}; }
  static DocKeyRef ref(const DocKeyRef& k) noexcept { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    const DocKeyRef x = ref(a), y = ref(b);
    return x.collection == y.collection && std::ranges::equal(x.document_id, y.document_id);
  }
};

// Per document, written in key order. A bulk queues a change for every document it names, so
// the changes are gathered in a flat table (no node a document) and put in order when written.
class IdSubChanges {
 public:
  using value_type = std::pair<const DocKey, IdSubChange>;

  IdSubChanges() = default;
  IdSubChanges(std::initializer_list<value_type> changes) : map_(changes) {}

  // The document's change, a new one that changes nothing when it has none yet.
  IdSubChange& operator[](const DocKey& key) { return map_[key]; }
  IdSubChange& operator[](DocKey&& key) { return map_[std::move(key)]; }
  // Queues the document's change unless it has one; whether it was queued.
  bool emplace(DocKey key, IdSubChange change) { return map_.emplace(std::move(key), change).second; }
  const IdSubChange& at(const DocKey& key) const { return map_.at(key); }
  bool contains(const DocKey& key) const { return map_.contains(key); }
  std::size_t size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }

  // Every change, ordered by key; valid until the changes are next changed.
  std::vector<const value_type*> in_key_order() const;

 private:
  boost::unordered_flat_map<DocKey, IdSubChange, DocKeyHash, DocKeyEq> map_;
};

// Builds the filters of every stored record; a full filter logs the error and fails.
runtime::Task<FilteredIdsResult<DocIdFilters>> load_id_sub_filters(store_backend::ReadTransaction& txn,
                                                                   const Metadata& meta, DocIdFilters filters);

// Reads the current words with one multi-key read, applies every change (Remote first, then
// Local), and writes what changed: one batched delete of the words that became 0, then one
// batched put. A full filter stops before anything is written.
// id_sub_change_rows is all of it but the write, which write_held makes of its rows; its keys
// are made first, before anything is read.
class IdSubChangeKeys {
 public:
  // Valid while `changes` is not changed.
  explicit IdSubChangeKeys(const IdSubChanges& changes);

 private:
  friend runtime::Task<FilteredIdsResult<HeldRows>> id_sub_change_rows(store_backend::WriteTransaction& txn,
                                                                      const Metadata& meta, IdSubChangeKeys batch,
                                                                      DocIdFilters* filters);
  std::vector<const IdSubChanges::value_type*> ordered_;
  DocumentKeys keys_;
};
runtime::Task<FilteredIdsResult<HeldRows>> id_sub_change_rows(store_backend::WriteTransaction& txn, const Metadata& meta,
                                                             IdSubChangeKeys batch, DocIdFilters* filters);
runtime::Task<FilteredIdsResult<void>> write_id_sub_changes(store_backend::WriteTransaction& txn, const Metadata& meta,
                                                            const IdSubChanges& changes, DocIdFilters* filters,
                                                            std::uint64_t max_batch);

// Clears one party's byte of every record in scope: a word left with nothing is deleted, others
// rewritten; all changes happen after the scan. With a scope the filters lose the matching
// documents; without one the party's filters are emptied.
runtime::Task<MetadataResult<void>> clear_id_subscription_records_matching(store_backend::WriteTransaction& txn,
                                                                           const Metadata& meta,
                                                                           const std::optional<KeyInScope>& scope,
                                                                           Party party, DocIdFilters* filters);

// Clears one party's byte of the listed documents' records.
runtime::Task<MetadataResult<void>> clear_party_id_subscription_records(store_backend::WriteTransaction& txn,
                                                                        const Metadata& meta, Party party,
                                                                        std::span<const DocKey> documents,
                                                                        DocIdFilters* filters, std::uint64_t max_batch);

// (document id, word) of every record of the collection, in key order.
runtime::Task<MetadataResult<std::vector<std::pair<types::DocumentId, IdSubs>>>> get_all_id_subscription_records(
    store_backend::ReadTransaction& txn, const Metadata& meta, std::string_view collection);

// At most `limit` of them, those whose document id comes after `after` (from the first when
// null): a walk over a collection's records that holds one window of them at a time.
runtime::Task<MetadataResult<std::vector<std::pair<types::DocumentId, IdSubs>>>> get_id_subscription_records_after(
    store_backend::ReadTransaction& txn, const Metadata& meta, std::string_view collection,
    const types::DocumentId* after, std::uint32_t limit);

// ---------------------------------------------------------------- the session operations
//
// The id-subscription operations of a session, inside one of its metadata transactions. The
// filters live in the transaction's cache view: loaded once, changed in place after the view has
// claimed them, published with the transaction. Operations whose writes are batched also take the
// session handle, for its backend's largest batch.

// The cached filters, or the filters built from the stored records (then cached).
runtime::Task<FilteredIdsResult<std::shared_ptr<DocIdFilters>>> get_id_sub_filters(Transaction& txn);

runtime::Task<FilteredIdsResult<void>> apply_id_sub_changes_batch(const SessionMetadata& session, Transaction& txn,
                                                                  const IdSubChanges& changes);
// apply_id_sub_changes_batch but for its write: the rows that write_held_rows writes.
runtime::Task<FilteredIdsResult<HeldRows>> id_sub_changes_batch_rows(Transaction& txn, IdSubChangeKeys batch);

// `scope`: none clears every record of the party; otherwise only the records it holds.
runtime::Task<MetadataResult<void>> clear_id_subscriptions_matching(Transaction& txn,
                                                                    const std::optional<discard_filter::Scope>& scope,
                                                                    Party party);
runtime::Task<MetadataResult<void>> clear_acked_local_id_subscriptions_with_scope(Transaction& txn,
                                                                                  const std::optional<discard_filter::Scope>& scope);
runtime::Task<MetadataResult<void>> clear_remote_id_subscriptions_with_scope(Transaction& txn,
                                                                             const std::optional<discard_filter::Scope>& scope);

runtime::Task<MetadataResult<void>> clear_party_id_subscriptions_batch(const SessionMetadata& session, Transaction& txn,
                                                                       Party party, std::span<const DocKey> documents);

// (document id, word) of every record of the collection, in key order.
runtime::Task<MetadataResult<std::vector<std::pair<types::DocumentId, IdSubs>>>> get_all_id_subscriptions(
    Transaction& txn, std::string_view collection);
// One window of them: at most `limit` records after `after` (from the first when null).
runtime::Task<MetadataResult<std::vector<std::pair<types::DocumentId, IdSubs>>>> get_id_subscriptions_after(
    Transaction& txn, std::string_view collection, const types::DocumentId* after, std::uint32_t limit);

// The stored word of a document (none without a record): a scan reads one for every document it
// meets.
runtime::Task<MetadataResult<std::optional<IdSubs>>> get_id_sub_word(store_backend::ReadTransaction& txn,
                                                                     const Metadata& meta, std::string_view collection,
                                                                     const types::DocumentId& id);

// The stored words of a batch of documents (0 without a record), by position, with one read: a
// scan reads a window of them at once.
runtime::Task<MetadataResult<std::vector<IdSubs>>> get_id_sub_words(store_backend::ReadTransaction& txn,
                                                                    const Metadata& meta,
                                                                    std::span<const DocKeyRef> documents);

// The path of a document's record.
OwnedPath id_sub_path(std::string_view collection, const types::DocumentId& id);

}  // namespace zelto::sync_docs::metadata
