/*
 * Keeps the stored subscription word of each document and the in-memory filters in agreement. A
 * batch of changes is sorted, the current words are read, each change is applied to word and
 * filters together, and the result is a set of rows to put and keys to delete, written last. The
 * filters are rebuilt from the records when the transaction's cache holds none. The functions
 * taking a Transaction fetch the table, the claimed filters and the batch limit, then hand over to
 * the storage functions above them. Because filters change before rows are written, rows returned
 * without being written must still be written by the caller.
 */
#include "sync_docs/metadata/records/id_subscriptions.h"

#include <algorithm>

#include "cbor/codec.h"
#include "cbor/writer.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "ordkey/de.h"
#include "ordkey/se.h"
#include "service_registry/service_registry.h"
#include "store_backend/lent_writes.h"
#include "sync_docs/metadata/records/rows_at.h"

namespace zelto::sync_docs::metadata {

std::string_view id_filter_type_text(IdFilterType kind) noexcept {
  switch (kind) {
    case IdFilterType::LocalIdSubs:
      return "local id subscriptions";
    case IdFilterType::RemoteIdSubs:
      return "remote id subscriptions";
    case IdFilterType::SummaryRequests:
      return "summary requests";
  }
  // Reached only by a value outside the enumeration, which a cast can produce; the switch itself
  // covers each named kind.
  return "summary requests";
}

std::string IdFilterCapacityExceeded::message() const {
  std::string out = "The maximum number (" + std::to_string(max_capacity) + ") of ";
  out += id_filter_type_text(kind);
  out += " was exceeded";
  if (priority) out += " (priority: " + priority_label(*priority) + ")";
  return out;
}

std::string FilteredIdsError::message() const {
  // The variant holds one of two errors, so when there is no metadata error the std::get below
  // finds the capacity error.
  if (const auto* m = metadata()) return m->message();
  return std::get<IdFilterCapacityExceeded>(inner_).message();
}

std::expected<bool, IdFilterCapacityExceeded> apply_party_id_sub_change(IdSubs& subs, Party party,
                                                                        const PartyIdSubChange& change,
                                                                        DocIdFilters* filters,
                                                                        std::string_view collection,
                                                                        std::span<const std::uint8_t> doc_id) {
  // Kept for the result, which reports the net effect: adding and removing the same unset tier in
  // one change touches the filter twice but leaves the word equal, so the answer is false.
  const IdSubs before = subs;
  // Work is done on a copy of the party's byte. Example for Remote: subs 0x0100 gives byte 0x01;
  // add 0x02 makes it 0x03, remove 0x01 makes it 0x02, and subs ends as 0x0200. The Local byte is
  // never touched.
  std::uint8_t byte = party_byte(subs, party);
  for (std::size_t i = 0; i < kTiers.size(); ++i) {
    const auto bit = static_cast<std::uint8_t>(1u << i);
    // Bit i stands for kTiers[i]. A tier whose bit is already set is skipped, so its filter is not
    // given the document a second time and uses up no more capacity.
    if (!(change.add & bit) || (byte & bit)) continue;
    if (filters) {
      auto inserted = filters->tier_mut(party, kTiers[i]).insert_new(collection, doc_id);
      if (!inserted) {
        // The tiers added before the full one are already in their filters, so they are put into
        // the word too; otherwise the two would disagree. The removals have not been looked at
        // yet.
        subs = with_party_byte(subs, party, byte);
        return std::unexpected(IdFilterCapacityExceeded{id_filter_type_of(party), inserted.error().max_capacity, kTiers[i]});
      }
    }
    byte |= bit;
  }
  for (std::size_t i = 0; i < kTiers.size(); ++i) {
    const auto bit = static_cast<std::uint8_t>(1u << i);
    // Only a tier that is set is removed, and the byte tested here already includes the additions
    // above. A filter is thus never asked to remove a document whose bit was not set.
    if (!(change.remove & bit) || !(byte & bit)) continue;
    byte &= static_cast<std::uint8_t>(~bit);
    if (filters) filters->tier_mut(party, kTiers[i]).remove(collection, doc_id);
  }
  subs = with_party_byte(subs, party, byte);
  return subs != before;
}

// ---------------------------------------------------------------- the stored records

namespace {

constexpr std::string_view kTarget = "zelto_sync_docs::metadata::id_subscriptions";
constexpr std::string_view kFolder = "i";

using store_backend::Row;

// The value must decode as an unsigned 16-bit integer; failing that, the record is reported as a
// deserialization error and not read as an empty word.
MetadataResult<IdSubs> decode_word(ByteView value) {
  auto v = cbor::from_bytes<std::uint16_t>(value);
  if (!v) return std::unexpected(MetadataError::deserialization(std::move(v.error())));
  return *v;
}

// The longest encoding of a word: a CBOR head with two bytes of argument.
constexpr std::size_t kMaxWordBytes = 3;
// A word's encoding appended to `out`.
void append_word(Bytes& out, IdSubs subs) {
  // The encoding is appended without clearing `out`, so many words can share one buffer. Its
  // length varies with the value: 0x0001 takes one byte, 0x00FF two, and 0x0100, a lone Remote
  // bit, takes three.
  cbor::Writer w(out);
  cbor::encode(w, static_cast<std::uint64_t>(subs));
}
Bytes encode_word(IdSubs subs) {
  Bytes out;
  append_word(out, subs);
  return out;
}

// The (collection, document id) segments of an "i" record's key; a key of another shape is corrupt.
MetadataResult<std::pair<ByteView, ByteView>> key_segments(const OwnedPath& path) {
  // The three segments are the folder, the collection and the document id. The returned views
  // point into `path`, which must outlive them.
  if (path.size() != 3) return std::unexpected(corrupt("id subscription key with " + std::to_string(path.size()) + " segments"));
  return std::pair<ByteView, ByteView>(path[1], path[2]);
}

// The current words of `keys` (0 for a missing record), by position: decoded where the read
// holds the rows, with no owned row or key per record.
runtime::Task<MetadataResult<std::vector<IdSubs>>> read_words(store_backend::ReadTransaction& txn,
                                                              const Metadata& meta, std::span<const ByteView> keys) {
  // Starting from zeros is what makes a missing record read as 0: the callback only fills
  // positions whose row exists.
  std::vector<IdSubs> out(keys.size(), 0);
  std::optional<MetadataError> failed;
  const RowAt at = [&](std::size_t position, ByteView value) {
    // The callback has no way to stop the visit, so the first decoding error is kept and the
    // remaining rows are passed over. It is reported after the visit, behind any error of the read
    // itself.
    if (failed) return;
    auto w = decode_word(value);
    if (!w) {
      failed.emplace(std::move(w.error()));
      return;
    }
    out[position] = *w;
  };
  auto read = co_await visit_rows_at(txn, meta, keys, at);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return out;
}

// read_words of the documents `filters` may hold, 0 for the others: each tier bit of a stored
// word is in its party's filter of that tier, so a document no filter holds has no word set. A
// bulk to a new peer names only such documents, and reads nothing. Without filters, every word.
runtime::Task<MetadataResult<std::vector<IdSubs>>> read_words_filters_may_hold(
    store_backend::ReadTransaction& txn, const Metadata& meta, std::span<const IdSubChanges::value_type* const> docs,
    std::span<const ByteView> keys, const DocIdFilters* filters) {
  // `docs` and `keys` must run in parallel, because position i of one is taken to describe
  // position i of the other. With no filters there is nothing to rule a document out.
  if (filters == nullptr) co_return co_await read_words(txn, meta, keys);
  std::vector<std::size_t> held;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const auto& [collection, id] = docs[i]->first;
    // A filter that answers yes for a document it does not really hold costs only a needless read,
    // as the missing record gives 0. A wrong no would be harmful: the stored word would be taken
    // as 0 and its other bits lost on the next write.
    if (filters->may_hold(collection, id.bytes())) held.push_back(i);
  }
  if (held.size() == keys.size()) co_return co_await read_words(txn, meta, keys);
  std::vector<IdSubs> out(keys.size(), 0);
  if (held.empty()) co_return out;
  std::vector<ByteView> held_keys;
  held_keys.reserve(held.size());
  for (std::size_t i : held) held_keys.push_back(keys[i]);
  auto read = co_await read_words(txn, meta, held_keys);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // Puts the shorter answer back at the callers' positions. With four documents of which 1 and 3
  // may be held, read[0] goes to out[1], read[1] to out[3], and out[0] and out[2] stay 0.
  for (std::size_t j = 0; j < held.size(); ++j) out[held[j]] = (*read)[j];
  co_return out;
}

}  // namespace

OwnedPath id_sub_path(std::string_view collection, const types::DocumentId& id) {
  auto doc = id.bytes();
  return OwnedPath{Bytes{'i'}, Bytes(collection.begin(), collection.end()), Bytes(doc.begin(), doc.end())};
}

runtime::Task<MetadataResult<std::vector<IdSubs>>> get_id_sub_words(store_backend::ReadTransaction& txn,
                                                                    const Metadata& meta,
                                                                    std::span<const DocKeyRef> documents) {
  if (documents.empty()) co_return std::vector<IdSubs>{};
  // The keys are a local of this coroutine so that the views handed to the read stay valid until
  // it finishes.
  const DocumentKeys keys(kFolder, documents);
  co_return co_await read_words(txn, meta, keys.views());
}

runtime::Task<MetadataResult<std::optional<IdSubs>>> get_id_sub_word(store_backend::ReadTransaction& txn,
                                                                     const Metadata& meta, std::string_view collection,
                                                                     const types::DocumentId& id) {
  // The key serialised straight from its components: a path of views would be made and joined
  // into a key of its own for every document.
  const Bytes key = document_key(kFolder, collection, id.bytes());
  auto raw = co_await txn.get(meta.table(), key);
  if (!raw) co_return std::unexpected(MetadataError::backend(std::move(raw.error())));
  // A missing record is told apart from a failed read: the outer result carries the error, the
  // inner optional the absence. The batch form above gives 0 instead.
  if (!*raw) co_return std::optional<IdSubs>();
  auto word = decode_word(**raw);
  if (!word) co_return std::unexpected(std::move(word.error()));
  co_return std::optional<IdSubs>(*word);
}

runtime::Task<FilteredIdsResult<DocIdFilters>> load_id_sub_filters(store_backend::ReadTransaction& txn,
                                                                   const Metadata& meta, DocIdFilters filters) {
  // The whole folder is read first, then each set bit becomes one insert. A single malformed key
  // or value fails the load, since filters built from only some records would wrongly answer that
  // a document has no subscription.
  auto rows = co_await folder_rows(txn, meta, path_of(kFolder));
  if (!rows) co_return std::unexpected(FilteredIdsError(std::move(rows.error())));
  // Records of one collection lie next to each other in key order, so remembering the last name
  // spares checking its bytes for every row.
  CollectionMemo memo;
  for (const auto& row : *rows) {
    auto path = store_backend::parse_path(row.key);
    if (!path) co_return std::unexpected(FilteredIdsError(corrupt("id subscription key is not a path")));
    auto segments = key_segments(*path);
    if (!segments) co_return std::unexpected(FilteredIdsError(std::move(segments.error())));
    auto collection = memo.collection(segments->first);
    if (!collection) co_return std::unexpected(FilteredIdsError(corrupt("id subscription collection is not UTF-8")));
    // The id is parsed only to check it; the filter is given the raw segment.
    if (!document_id_of_segment(segments->second))
      co_return std::unexpected(FilteredIdsError(corrupt("id subscription key holds an invalid document id")));
    auto word = decode_word(row.value);
    if (!word) co_return std::unexpected(FilteredIdsError(std::move(word.error())));
    for (Party party : {Party::Local, Party::Remote}) {
      const std::uint8_t byte = party_byte(*word, party);
      for (std::size_t i = 0; i < kTiers.size(); ++i) {
        // Example: word 0x0201 has Local byte 0x01 and Remote byte 0x02, so the document goes into
        // Local's filter for kTiers[0] and Remote's for kTiers[1].
        if (!(byte & (1u << i))) continue;
        auto inserted = filters.tier_mut(party, kTiers[i]).insert_new(**collection, segments->second);
        if (inserted) continue;
        const auto capacity = inserted.error().max_capacity;
        const auto tier = priority_label(kTiers[i]);
        if (party == Party::Local) {
          ZLOG_ERROR(kTarget, "Exceeded max number of documents (" + std::to_string(capacity) +
                                  ") that can be subject to the local peer's subscriptions at any one time (priority: " +
                                  tier + ")");
        } else {
          ZLOG_ERROR(kTarget, "Exceeded max number of documents (" + std::to_string(capacity) +
                                  ") that can be subject to a remote peer's subscriptions at any one time (priority: " +
                                  tier + ")");
        }
        // The partly filled filters are dropped with the coroutine, and the caller gets the party,
        // capacity and tier that failed.
        co_return std::unexpected(FilteredIdsError(IdFilterCapacityExceeded{id_filter_type_of(party), capacity, kTiers[i]}));
      }
    }
  }
  co_return std::move(filters);
}

std::vector<const IdSubChanges::value_type*> IdSubChanges::in_key_order() const {
  std::vector<const value_type*> out;
  out.reserve(map_.size());
  // Only pointers into the flat table are sorted, so no key is copied. Adding an entry may move
  // the table's elements and leave these pointers dangling.
  for (const auto& entry : map_) out.push_back(&entry);
  // The table iterates in no useful order. Keys compare by collection first and by document id
  // second.
  std::ranges::sort(out, [](const value_type* a, const value_type* b) { return a->first < b->first; });
  return out;
}

namespace {
DocumentKeys keys_in_order(std::span<const IdSubChanges::value_type* const> ordered) {
  std::vector<DocKeyRef> docs;
  docs.reserve(ordered.size());
  // Key k belongs to ordered[k]; id_sub_change_rows relies on this when it pairs keys, words and
  // changes by position. The references borrow from the table's entries, so no name or id is
  // copied here.
  for (const auto* entry : ordered) docs.push_back(DocKeyRef{entry->first.first, entry->first.second.bytes()});
  return DocumentKeys(kFolder, docs);
}
}  // namespace

IdSubChangeKeys::IdSubChangeKeys(const IdSubChanges& changes)
    : ordered_(changes.in_key_order()), keys_(keys_in_order(ordered_)) {}

runtime::Task<FilteredIdsResult<HeldRows>> id_sub_change_rows(store_backend::WriteTransaction& txn, const Metadata& meta,
                                                             IdSubChangeKeys batch, DocIdFilters* filters) {
  // With no changes there is nothing to read or write, and an empty set of rows is returned.
  if (batch.ordered_.empty()) co_return HeldRows();
  // A bulk changes a word for every document: the batch's keys and new words are written into
  // one buffer each, read and written where they lie, with no owned key or value per document.
  const auto& ordered = batch.ordered_;
  // The keys are moved out because they must leave with the rows at the end, while `ordered` goes
  // on referring to the batch, a by-value parameter living in the coroutine frame.
  DocumentKeys keys = std::move(batch.keys_);
  auto current = co_await read_words_filters_may_hold(txn, meta, ordered, keys.views(), filters);
  if (!current) co_return std::unexpected(FilteredIdsError(std::move(current.error())));
  std::vector<Bytes> deletes;
  // Sized for the worst case, so 1000 documents get 3000 bytes even if most words turn out shorter
  // or are deleted.
  LentValues words(ordered.size() * kMaxWordBytes);
  std::size_t k = 0;
  for (const auto* entry : ordered) {
    const auto& [doc, change] = *entry;
    const ByteView key = keys.views()[k];
    // The index moves on here, before the `continue` below, so that an unchanged document does not
    // shift the pairing of later keys and words.
    IdSubs subs = (*current)[k++];
    bool changed = false;
    // The two parties own separate bytes, so the order does not alter the final word; it decides
    // which party's capacity error is seen when both would fail.
    for (Party party : {Party::Remote, Party::Local}) {
      auto r = apply_party_id_sub_change(subs, party, change.of(party), filters, doc.first, doc.second.bytes());
      if (!r) co_return std::unexpected(FilteredIdsError(r.error()));
      // The call stands in its own statement above: folded into this expression, a change by
      // Remote would short-circuit and Local's change would never be applied.
      changed = changed || *r;
    }
    if (!changed) continue;
    // Example: word 0x0001 with Local removing 0x01 becomes 0 and its key is queued for deletion;
    // 0x0101 becomes 0x0100 and is put, as Remote still holds a tier.
    if (subs == 0) {
      deletes.emplace_back(key.begin(), key.end());
    } else {
      append_word(words.buffer(), subs);
      words.end_row(key);
    }
  }
  // The rows to put borrow their keys from `keys` and their values from `words`, so both are
  // handed over together and live until the write is done.
  co_return HeldRows(std::move(keys), std::move(words), std::move(deletes));
}

runtime::Task<FilteredIdsResult<void>> write_id_sub_changes(store_backend::WriteTransaction& txn, const Metadata& meta,
                                                            const IdSubChanges& changes, DocIdFilters* filters,
                                                            std::uint64_t max_batch) {
  if (changes.empty()) co_return FilteredIdsResult<void>();
  // The filters have already taken the changes when this returns, before the first row reaches the
  // backend.
  auto rows = co_await id_sub_change_rows(txn, meta, IdSubChangeKeys(changes), filters);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  auto w = co_await write_held(txn, meta, std::move(*rows), max_batch);
  if (!w) co_return std::unexpected(FilteredIdsError(std::move(w.error())));
  co_return FilteredIdsResult<void>();
}

runtime::Task<MetadataResult<void>> clear_id_subscription_records_matching(store_backend::WriteTransaction& txn,
                                                                           const Metadata& meta,
                                                                           const std::optional<KeyInScope>& scope,
                                                                           Party party, DocIdFilters* filters) {
  auto rows = co_await folder_rows(txn, meta, path_of(kFolder));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // Only keys are collected during the scan; which list a key goes to depends on whether the other
  // party still has a tier set.
  std::vector<Bytes> deletes;
  std::vector<Bytes> rewrites;
  for (auto& row : *rows) {
    // Decoding comes before the key and scope checks, so an unreadable word fails the call even
    // for a record outside the scope. Nothing has been written at that point.
    auto word = decode_word(row.value);
    if (!word) co_return std::unexpected(std::move(word.error()));
    auto path = store_backend::parse_path(row.key);
    // A key that is not a three-segment path is left in the table as it is, where loading the
    // filters would report it as corrupt.
    if (!path || path->size() != 3) continue;
    if (scope && !(*scope)((*path)[1], (*path)[2])) continue;
    const std::uint8_t byte = party_byte(*word, party);
    // Example for clearing Local: 0x0002 becomes 0 and is deleted, while 0x0102 keeps 0x0100 and
    // is rewritten.
    if (with_party_byte(*word, party, 0) == 0) {
      deletes.push_back(std::move(row.key));
    } else {
      rewrites.push_back(std::move(row.key));
    }
    // With a scope, each matching document leaves just the tiers its byte names. Without one this
    // is skipped, because the party's filters are emptied as a whole at the end.
    if (scope && filters) filters->remove_tiers(party, byte, as_text((*path)[1]), (*path)[2]);
  }
  for (const auto& key : deletes) {
    auto r = co_await txn.del_key(meta.table(), key);
    if (!r) co_return std::unexpected(MetadataError::backend(std::move(r.error())));
  }
  for (const auto& key : rewrites) {
    // The scan kept no values for these keys, so the word is read again and only the one party's
    // byte is zeroed. A record no longer there is passed over, not created.
    auto value = co_await txn.get(meta.table(), key);
    if (!value) co_return std::unexpected(MetadataError::backend(std::move(value.error())));
    if (!*value) continue;
    auto word = decode_word(**value);
    if (!word) co_return std::unexpected(std::move(word.error()));
    auto r = co_await txn.put(meta.table(), key, encode_word(with_party_byte(*word, party, 0)), false);
    if (!r) co_return std::unexpected(MetadataError::backend(std::move(r.error())));
  }
  // Done after the last write, so a backend error on the way leaves the filters of an unscoped
  // clear untouched.
  if (!scope && filters) filters->clear_party(party);
  co_return MetadataResult<void>();
}

runtime::Task<MetadataResult<void>> clear_party_id_subscription_records(store_backend::WriteTransaction& txn,
                                                                        const Metadata& meta, Party party,
                                                                        std::span<const DocKey> documents,
                                                                        DocIdFilters* filters, std::uint64_t max_batch) {
  std::vector<Bytes> keys;
  keys.reserve(documents.size());
  for (const auto& doc : documents) keys.push_back(document_key(kFolder, doc.first, doc.second.bytes()));
  // The vector of views is a temporary, which lives until the end of this full expression and so
  // through the awaited read. The keys it points to are kept in `keys`.
  auto current = co_await read_words(txn, meta, std::vector<ByteView>(keys.begin(), keys.end()));
  if (!current) co_return std::unexpected(std::move(current.error()));
  std::vector<Bytes> deletes;
  LentValues words(documents.size() * kMaxWordBytes);
  // All words are read before the loop, so a document listed twice shows its old byte both times.
  // The set lets only the first through; otherwise its tiers would be removed from the filters
  // twice and its row queued twice.
  store_backend::ByteSet done;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const IdSubs word = (*current)[i];
    // A missing record reads as 0: it holds no byte of the party's.
    const std::uint8_t byte = party_byte(word, party);
    // The zero test comes first, so documents without a tier of this party cost no set entry and
    // cause no write.
    if (byte == 0 || !done.insert(keys[i]).second) continue;
    if (filters) filters->remove_tiers(party, byte, documents[i].first, documents[i].second.bytes());
    // The other party's byte survives: clearing Remote in 0x0201 leaves 0x0001, which is put,
    // while 0x0200 leaves 0 and is deleted.
    const IdSubs rest = with_party_byte(word, party, 0);
    if (rest == 0) {
      deletes.push_back(keys[i]);
    } else {
      append_word(words.buffer(), rest);
      words.end_row(keys[i]);
    }
  }
  // The rows borrow from `words` and `keys`, both locals of this coroutine, so the write is
  // awaited here and not handed back unfinished.
  const auto puts = words.rows();
  co_return co_await delete_then_put(txn, meta, deletes, puts, max_batch);
}

namespace {
using IdSubRecords = std::vector<std::pair<types::DocumentId, IdSubs>>;

// The last of exactly three components of a key that join_path wrote, read in place (a view of
// the key unless it holds escaped bytes): a window of records reads one for every document the
// remote holds by id, and their paths are of no use beyond the id.
std::optional<ordkey::de::CowBytes> third_of_three(ByteView key) {
  ordkey::de::EscapePositions escapes;
  ordkey::de::CowBytes part;
  std::size_t count = 0;
  while (!key.empty()) {
    // Each component must open with the bytes tag. The count goes up only after the tag matches,
    // and a fourth component ends the parse at once.
    if (key[0] != ordkey::se::kBytes || ++count > 3) return std::nullopt;
    key = key.subspan(1);
    // Takes the component off the front of `key`, including its terminator, so the loop ends when
    // the key is used up. A component without a terminator makes the whole key invalid.
    auto popped = ordkey::de::pop_until_terminator(key, escapes);
    if (!popped) return std::nullopt;
    // Each component overwrites the one before, so after three rounds only the document id
    // remains.
    part = std::move(*popped);
  }
  if (count != 3) return std::nullopt;
  return part;
}

// Fails on the first bad record and may leave earlier ones in `out`; both callers drop `out` in
// that case. The rows are owned here because a segment may be a view into its row's key.
MetadataResult<void> append_records(std::vector<store_backend::Row> rows, IdSubRecords& out) {
  out.reserve(out.size() + rows.size());
  for (const auto& row : rows) {
    auto segment = third_of_three(row.key);
    if (!segment) return std::unexpected(corrupt("id subscription key of another shape"));
    auto id = document_id_of_segment(segment->bytes());
    if (!id) return std::unexpected(corrupt("id subscription key holds an invalid document id"));
    auto word = decode_word(row.value);
    if (!word) return std::unexpected(std::move(word.error()));
    out.emplace_back(std::move(*id), *word);
  }
  return {};
}
}  // namespace

runtime::Task<MetadataResult<IdSubRecords>> get_all_id_subscription_records(store_backend::ReadTransaction& txn,
                                                                            const Metadata& meta,
                                                                            std::string_view collection) {
  IdSubRecords out;
  // The folder includes the collection, so the scan covers that collection's records alone and
  // each key has the document id as its third component.
  auto rows = co_await folder_rows(txn, meta, path_of(kFolder, store_backend::as_bytes(collection)));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  if (auto r = append_records(std::move(*rows), out); !r) co_return std::unexpected(std::move(r.error()));
  co_return out;
}

runtime::Task<MetadataResult<IdSubRecords>> get_id_subscription_records_after(store_backend::ReadTransaction& txn,
                                                                              const Metadata& meta,
                                                                              std::string_view collection,
                                                                              const types::DocumentId* after,
                                                                              std::uint32_t limit) {
  IdSubRecords out;
  // A window of no records is answered without asking the backend.
  if (limit == 0) co_return out;
  const OwnedPath folder = path_of(kFolder, store_backend::as_bytes(collection));
  auto range = store_backend::MetadataRange::folder(Path(folder));
  // The record of `after` need not exist any more: the start is computed from its key alone. To
  // walk a collection, a caller passes the last id of one window as `after` of the next, until a
  // window comes back empty.
  if (after) {
    OwnedPath last = folder;
    const auto bytes = after->bytes();
    last.emplace_back(bytes.begin(), bytes.end());
    // The least key above the last one read: what follows it is that key with one more byte.
    range.start = store_backend::join_path(Path(last));
    range.start.push_back(0x00);
  }
  // The limit goes to the backend, so no more than one window of rows is collected.
  auto rows = co_await txn.get_range(meta.table(), range.key_range(), limit, false);
  if (!rows) co_return std::unexpected(MetadataError::backend(std::move(rows.error())));
  auto all = co_await rows->collect();
  if (!all) co_return std::unexpected(MetadataError::backend(std::move(all.error())));
  if (auto r = append_records(std::move(*all), out); !r) co_return std::unexpected(std::move(r.error()));
  co_return out;
}

// ---------------------------------------------------------------- the session operations

runtime::Task<FilteredIdsResult<std::shared_ptr<DocIdFilters>>> get_id_sub_filters(Transaction& txn) {
  auto& cell = txn.cache().id_sub_filters;
  // Filters already cached are shared, not copied, so callers see the same object.
  if (cell.get()) co_return cell.get();
  auto fresh = DocIdFilters::new_as_configured(txn.registry());
  // Without a table there are no records to load, and the empty filters are returned without being
  // cached; a later call looks again.
  if (!txn.documents_meta()) co_return std::make_shared<DocIdFilters>(std::move(fresh));
  auto loaded = co_await load_id_sub_filters(txn.backend(), *txn.documents_meta(), std::move(fresh));
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto shared = std::make_shared<DocIdFilters>(std::move(*loaded));
  // The cell is set only after every record has loaded, so a failed load leaves it empty and the
  // next call starts over.
  cell.get_mut() = shared;
  co_return shared;
}

runtime::Task<FilteredIdsResult<void>> apply_id_sub_changes_batch(const SessionMetadata& session, Transaction& txn,
                                                                  const IdSubChanges& changes) {
  const auto& meta = txn.documents_meta_mut();
  // The view claims the filters before they are changed in place. The result is passed on as it
  // is, since the storage functions accept null as having no filters to keep in step.
  DocIdFilters* filters = txn.cache().id_sub_filters.claim_mut();
  co_return co_await write_id_sub_changes(txn.write_backend(), meta, changes, filters, max_batch_of(session));
}

runtime::Task<FilteredIdsResult<HeldRows>> id_sub_changes_batch_rows(Transaction& txn, IdSubChangeKeys batch) {
  const auto& meta = txn.documents_meta_mut();
  DocIdFilters* filters = txn.cache().id_sub_filters.claim_mut();
  // The claimed filters are changed by this call, although the rows are only returned. Dropping
  // the rows and still publishing the transaction would leave filters and records in disagreement.
  co_return co_await id_sub_change_rows(txn.write_backend(), meta, std::move(batch), filters);
}

runtime::Task<MetadataResult<void>> clear_id_subscriptions_matching(Transaction& txn,
                                                                    const std::optional<discard_filter::Scope>& scope,
                                                                    Party party) {
  const auto& meta = txn.documents_meta_mut();
  DocIdFilters* filters = txn.cache().id_sub_filters.claim_mut();
  // A scope of everything becomes none here, so it also takes the short way of emptying the
  // party's filters whole. The temporary test is passed by reference and lives until the awaited
  // call has finished.
  co_return co_await clear_id_subscription_records_matching(txn.write_backend(), meta, key_in_scope(scope), party, filters);
}

runtime::Task<MetadataResult<void>> clear_acked_local_id_subscriptions_with_scope(Transaction& txn,
                                                                                  const std::optional<discard_filter::Scope>& scope) {
  ZLOG_TRACE(kTarget, "clearing acked local id subs with filter");
  co_return co_await clear_id_subscriptions_matching(txn, scope, Party::Local);
}

runtime::Task<MetadataResult<void>> clear_remote_id_subscriptions_with_scope(Transaction& txn,
                                                                             const std::optional<discard_filter::Scope>& scope) {
  ZLOG_TRACE(kTarget, "clearing remote id subs with filter");
  co_return co_await clear_id_subscriptions_matching(txn, scope, Party::Remote);
}

runtime::Task<MetadataResult<void>> clear_party_id_subscriptions_batch(const SessionMetadata& session, Transaction& txn,
                                                                       Party party, std::span<const DocKey> documents) {
  const auto& meta = txn.documents_meta_mut();
  DocIdFilters* filters = txn.cache().id_sub_filters.claim_mut();
  // The listed documents are read and changed in one pass, with deletes and puts split by the
  // backend's largest batch.
  co_return co_await clear_party_id_subscription_records(txn.write_backend(), meta, party, documents, filters,
                                                         max_batch_of(session));
}

runtime::Task<MetadataResult<std::vector<std::pair<types::DocumentId, IdSubs>>>> get_all_id_subscriptions(
    Transaction& txn, std::string_view collection) {
  // A session whose table does not exist yet has no records, which is an empty answer and not an
  // error.
  if (!txn.documents_meta()) co_return std::vector<std::pair<types::DocumentId, IdSubs>>{};
  co_return co_await get_all_id_subscription_records(txn.backend(), *txn.documents_meta(), collection);
}

runtime::Task<MetadataResult<std::vector<std::pair<types::DocumentId, IdSubs>>>> get_id_subscriptions_after(
    Transaction& txn, std::string_view collection, const types::DocumentId* after, std::uint32_t limit) {
  // An empty window also results when there is no table, so a walk over the collection ends at
  // once.
  if (!txn.documents_meta()) co_return std::vector<std::pair<types::DocumentId, IdSubs>>{};
  co_return co_await get_id_subscription_records_after(txn.backend(), *txn.documents_meta(), collection, after, limit);
}

}  // namespace zelto::sync_docs::metadata
