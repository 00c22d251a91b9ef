/*
 * Stores three kinds of per-document rows in one metadata table and keeps two cached facts about
 * them in step with the table. The record functions work on a backend transaction and a metadata
 * view, turning keys and values to bytes and back. The session operations wrap them, answer reads
 * as empty where there is no documents metadata, and maintain the cached request filter and
 * invalidated-id count. Writes go out in batches no larger than the limit given, and an error ends
 * the operation at the first failing step.
 */
#include "sync_docs/metadata/records/summaries.h"

#include <algorithm>

#include "cbor/codec.h"
#include "cbor/reader.h"
#include "cbor/writer.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/log.h"
#include "service_registry/service_registry.h"
#include "store_backend/backend.h"
#include "store_backend/lent_writes.h"
#include "sync_docs/metadata/records/rows_at.h"

namespace zelto::sync_docs::metadata {

namespace {

// The most bytes the encoding of `s` can take: a record is written for every document a sync
// touches, and a buffer grown from empty reallocates several times on the way to it.
std::size_t encoded_summaries_bound(const Summaries& s) {
  constexpr std::size_t kHead = 9;  // the longest CBOR head
  // Starts with the outer map's head, so a record with neither party is bounded by 9 bytes. A
  // party with one actor of 16 bytes adds its key and two heads, then 1 + 9 + 16 + 9 = 35 bytes
  // for the actor.
  std::size_t n = kHead;
  for (Party p : {Party::Local, Party::Remote}) {
    const auto& summary = s.of(p);
    if (!summary) continue;
    n += kHead + party_key(p).size() + kHead;
    for (const auto& [actor, counter] : *summary) n += 1 + kHead + actor.as_ref().size() + kHead;
  }
  return n;
}

// The encoding of `s` appended to `out`.
std::expected<void, cbor::Error> append_summaries(std::vector<std::uint8_t>& out, const Summaries& s) {
  cbor::Writer w(out);
  // The number of pairs is announced before any pair is written, so it must agree with the loop
  // below, which skips the same absent parties. With only r present it is 1.
  w.map((s.l ? 1 : 0) + (s.r ? 1 : 0));
  for (Party p : {Party::Local, Party::Remote}) {
    const auto& summary = s.of(p);
    if (!summary) continue;
    w.text(party_key(p));
    // On failure the bytes already appended stay in `out`; both callers abandon their buffer in
    // that case.
    if (auto e = crdt::write_cbor(w, *summary); !e) return std::unexpected(std::move(e.error()));
  }
  w.close();
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, cbor::Error> encode_summaries(const Summaries& s) {
  std::vector<std::uint8_t> out;
  out.reserve(encoded_summaries_bound(s));
  if (auto e = append_summaries(out, s); !e) return std::unexpected(std::move(e.error()));
  return out;
}

namespace {

// decode_summaries on a reader of its own, started over on `bytes`: a batch's records are read
// with one reader, whose frame stack keeps its room from record to record.
std::expected<Summaries, cbor::Error> decode_summaries_with(cbor::Reader& r, std::span<const std::uint8_t> bytes) {
  // The reset comes first, so whatever state the previous record left in the reader, including
  // that of a failed one, does not carry over into this one.
  r.reset(bytes);
  auto head = r.next();
  if (!head) return std::unexpected(std::move(head.error()));
  if (head->type != cbor::Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(*head), "struct Summaries"));
  Summaries out;
  // Repeats are tracked apart from `out`, because a null value leaves its optional empty: "l":
  // null followed by a second "l" must still fail, and `out.l` alone could not show it.
  bool seen[2] = {false, false};
  for (;;) {
    auto key = r.next();
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->type == cbor::Type::End) break;
    if (key->type != cbor::Type::Text) return std::unexpected(cbor::invalid_type(cbor::describe(*key), "a string key"));
    const auto name = key->text();
    if (name != "l" && name != "r") {
      // The value of an unknown key has to be consumed, nested content included, or the next turn
      // of the loop would take it for a key.
      if (auto s = r.skip(); !s) return std::unexpected(std::move(s.error()));
      continue;
    }
    const std::size_t i = name == "l" ? 0 : 1;
    if (seen[i]) return std::unexpected(cbor::duplicate_field(name));
    seen[i] = true;
    auto value = r.next();
    if (!value) return std::unexpected(std::move(value.error()));
    // The map may end only where a key is expected; an end right after a key means that its value
    // is missing.
    if (value->type == cbor::Type::End) return std::unexpected(cbor::unexpected_end(*value));
    if (value->type == cbor::Type::Null || value->type == cbor::Type::Undefined) continue;
    // The head of the value has already been taken from the reader for the null check, so it is
    // passed along instead of being read again.
    auto summary = crdt::read_summary(r, *value);
    if (!summary) return std::unexpected(std::move(summary.error()));
    (i == 0 ? out.l : out.r) = std::move(*summary);
  }
  // Both summaries may have been read by now, yet a failure to finish the input still rejects the
  // whole record.
  if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
  return out;
}

}  // namespace

std::expected<Summaries, cbor::Error> decode_summaries(std::span<const std::uint8_t> bytes) {
  cbor::Reader r(bytes);
  // The helper resets the reader to these same bytes, so a fresh reader and a reused one take the
  // same path.
  return decode_summaries_with(r, bytes);
}

// Fills the array from its last byte backwards, taking the lowest 8 bits each time: 258 becomes
// six zero bytes, then 1, then 2. Big-endian bytes at a fixed width compare like the numbers
// themselves, so 255 sorts before 256; the deletion up to a bound depends on that.
std::array<std::uint8_t, 8> seq_component(std::uint64_t seq) noexcept {
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i, seq >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seq & 0xFF);
  return out;
}

// ---------------------------------------------------------------- the stored records

namespace {

constexpr std::string_view kSummaries = "s";
// Differs from the summaries' letter only in case. The two are separate folders, and mixing them
// up would make one kind of row be read or deleted as the other.
constexpr std::string_view kRequests = "S";
constexpr std::string_view kInvalidated = "I";

using store_backend::PutEntry;

// One CBOR null, the value of requests and invalidated ids.
const Bytes& null_value() {
  // Built on the first call and kept for the life of the process, so the reference handed out
  // stays valid.
  static const Bytes kNull{0xF6};
  return kNull;
}

// Takes the rows by value so that the coroutine owns them: each batch is a span into this vector
// and has to stay valid while the write is suspended.
runtime::Task<MetadataResult<void>> put_in_batches(store_backend::WriteTransaction& txn, const Metadata& meta,
                                                   std::vector<PutEntry> rows, std::uint64_t max_batch) {
  // A limit of 0 is raised to 1, since with a step of 0 the loop below would never advance.
  const auto step = static_cast<std::size_t>(std::max<std::uint64_t>(1, max_batch));
  for (std::size_t i = 0; i < rows.size(); i += step) {
    // The last batch takes what is left: 10 rows with a step of 4 go out as 4, 4 and 2.
    auto n = std::min(step, rows.size() - i);
    auto r = co_await txn.put_batch(meta.table(), std::span<const PutEntry>(rows.data() + i, n));
    // Batches before the failing one have already been handed to the transaction; nothing here
    // takes them back.
    if (!r) co_return std::unexpected(MetadataError::backend(std::move(r.error())));
  }
  co_return MetadataResult<void>();
}

// (collection, document id) of a key [letter, collection, id]; a key of another shape is corrupt.
MetadataResult<std::pair<std::shared_ptr<const std::string>, types::DocumentId>> doc_key_of(
    const Bytes& key, std::size_t segments, CollectionMemo& memo, std::string_view what) {
  // The collection and the id are the last two segments in both layouts: indexes 1 and 2 of a
  // three-segment request key, 3 and 4 of a five-segment invalidated-id key. The size check comes
  // before the indexing, which would otherwise run past a short path.
  auto path = store_backend::parse_path(key);
  if (!path || path->size() != segments) return std::unexpected(corrupt(std::string(what) + " key of another shape"));
  // One memo is used for a whole scan and hands out shared strings, so callers copy the collection
  // out of the pointer when they need their own.
  auto collection = memo.collection((*path)[segments - 2]);
  if (!collection) return std::unexpected(corrupt(std::string(what) + " collection is not UTF-8"));
  auto id = document_id_of_segment((*path)[segments - 1]);
  if (!id) return std::unexpected(corrupt(std::string(what) + " key holds an invalid document id"));
  return std::pair(std::move(*collection), std::move(*id));
}

}  // namespace

runtime::Task<MetadataResult<Summaries>> get_summary_record(store_backend::ReadTransaction& txn, const Metadata& meta,
                                                            std::string_view collection, const types::DocumentId& id) {
  // The key serialised straight from its components: the receiver's scan reads one record for
  // every document it sends back, and a path of owned components would be built for each.
  const Bytes key = document_key(kSummaries, collection, id.bytes());
  auto raw = co_await txn.get(meta.table(), key);
  if (!raw) co_return std::unexpected(MetadataError::backend(std::move(raw.error())));
  // A missing row reads as a record with neither party; the caller cannot tell the two apart, and
  // absence is not an error.
  if (!*raw) co_return Summaries{};
  auto s = decode_summaries(**raw);
  if (!s) co_return std::unexpected(MetadataError::deserialization(std::move(s.error())));
  co_return std::move(*s);
}

runtime::Task<MetadataResult<std::vector<Summaries>>> get_summary_records(store_backend::ReadTransaction& txn,
                                                                          const Metadata& meta,
                                                                          std::span<const DocKey> keys) {
  // One default entry per key is made up front, so a position the read does not report simply
  // stays empty.
  std::vector<Summaries> out(keys.size());
  if (keys.empty()) co_return out;
  // The views passed to the read come from this object, so it has to outlive the awaited call.
  const DocumentKeys keys_of(kSummaries, keys);
  const auto paths = keys_of.views();
  // Each record is decoded where the read holds it; a key asked twice gets the first decode's copy.
  std::optional<MetadataError> failed;
  // Only the most recently decoded position is remembered. A repeated key that arrives right after
  // its twin is copied; one that arrives later is decoded again, with the same result.
  std::optional<std::size_t> last_decoded;
  cbor::Reader reader(ByteView{});
  const RowAt at = [&](std::size_t position, ByteView value) {
    // The callback returns nothing, so it cannot stop the read. The first decoding error is kept
    // and the remaining rows are passed over.
    if (failed) return;
    if (last_decoded && std::ranges::equal(paths[*last_decoded], paths[position])) {
      out[position] = out[*last_decoded];
      return;
    }
    auto s = decode_summaries_with(reader, value);
    if (!s) {
      failed.emplace(MetadataError::deserialization(std::move(s.error())));
      return;
    }
    out[position] = std::move(*s);
    // Set only after a successful decode, so a copy is never taken from an entry that was not
    // filled.
    last_decoded = position;
  };
  auto read = co_await visit_rows_at(txn, meta, paths, at);
  // An error of the read itself is reported ahead of a decoding error found along the way.
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return out;
}

MetadataResult<HeldRows> summary_rows(std::span<const SummariesEntry> entries) {
  // A bulk writes a record for every document: the batch's keys and values are written into one
  // buffer each and lent to the write, with no owned key and value per record.
  std::vector<DocKeyRef> docs;
  // These references borrow the collections and ids of `entries`, which must stay alive and
  // unchanged while the keys are built from them.
  docs.reserve(entries.size());
  std::size_t room = 0;
  for (const auto& e : entries) {
    docs.push_back(DocKeyRef{e.collection, e.doc_id.bytes()});
    // Adding up the per-record bounds sizes the single value buffer for the whole batch.
    room += encoded_summaries_bound(e.summaries);
  }
  DocumentKeys keys(kSummaries, docs);
  LentValues values(room);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (auto w = append_summaries(values.buffer(), entries[i].summaries); !w)
      return std::unexpected(MetadataError::serialization(std::move(w.error())));
    // Closes the value just appended and pairs it with the key at the same index, so it must run
    // once per entry, after the append and in the entries' order.
    values.end_row(keys.views()[i]);
  }
  // Keys and values move into the result together, since the rows were closed with views taken
  // from `keys`.
  return HeldRows(std::move(keys), std::move(values));
}

runtime::Task<MetadataResult<void>> put_summary_records(store_backend::WriteTransaction& txn, const Metadata& meta,
                                                        std::span<const SummariesEntry> entries, std::uint64_t max_batch) {
  if (entries.empty()) co_return MetadataResult<void>();
  // Every entry is encoded before the first write, so an encoding error returns with the
  // transaction untouched.
  auto rows = summary_rows(entries);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return co_await write_held(txn, meta, std::move(*rows), max_batch);
}

// Works in two passes. The first reads the folder and sorts the matching keys into deletions and
// rewrites; the second applies them. Only keys are kept between the passes, so a record to be
// rewritten is fetched and decoded once more.
runtime::Task<MetadataResult<void>> clear_summary_records_matching(store_backend::WriteTransaction& txn,
                                                                   const Metadata& meta,
                                                                   const std::optional<KeyInScope>& scope, Party party) {
  auto rows = co_await folder_rows(txn, meta, path_of(kSummaries));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<Bytes> deletes;
  std::vector<Bytes> rewrites;
  for (auto& row : *rows) {
    // Decoding comes before the scope test, so an unreadable record fails the call even when it
    // lies outside the scope.
    auto summaries = decode_summaries(row.value);
    if (!summaries) co_return std::unexpected(MetadataError::deserialization(std::move(summaries.error())));
    auto path = store_backend::parse_path(row.key);
    // A key of another shape is passed over here, whereas the request and invalidated-id readers
    // report it as corrupt.
    if (!path || path->size() != 3) continue;
    // Without a scope every well-shaped record matches.
    if (scope && !(*scope)((*path)[1], (*path)[2])) continue;
    summaries->clear_party(party);
    // Clearing Remote turns {l, r} into {l}, which is rewritten, and {r} into nothing, which is
    // deleted. A record holding only l is rewritten with the same content.
    if (summaries->is_empty()) {
      deletes.push_back(std::move(row.key));
    } else {
      rewrites.push_back(std::move(row.key));
    }
  }
  // Destroys the loaded rows before the writes begin; the keys still needed have been moved out.
  rows->clear();
  for (const auto& key : deletes) {
    auto r = co_await txn.del_key(meta.table(), key);
    if (!r) co_return std::unexpected(MetadataError::backend(std::move(r.error())));
  }
  for (const auto& key : rewrites) {
    auto value = co_await txn.get(meta.table(), key);
    if (!value) co_return std::unexpected(MetadataError::backend(std::move(value.error())));
    // A record that is no longer there has nothing to clear, and writing it would create an empty
    // one.
    if (!*value) continue;
    auto summaries = decode_summaries(**value);
    if (!summaries) co_return std::unexpected(MetadataError::deserialization(std::move(summaries.error())));
    // The first pass changed only its own decoded copy, so the party has to be cleared again on
    // the fresh one.
    summaries->clear_party(party);
    auto bytes = encode_summaries(*summaries);
    if (!bytes) co_return std::unexpected(MetadataError::serialization(std::move(bytes.error())));
    auto r = co_await txn.put(meta.table(), key, *bytes, false);
    if (!r) co_return std::unexpected(MetadataError::backend(std::move(r.error())));
  }
  co_return MetadataResult<void>();
}

runtime::Task<MetadataResult<void>> delete_summary_request_records(store_backend::WriteTransaction& txn,
                                                                   const Metadata& meta) {
  auto folder = path_of(kRequests);
  auto r = co_await meta.del_folder(txn, Path(folder));
  if (!r) co_return std::unexpected(std::move(r.error()));
  // The folder deletion yields more than success, but callers of this operation learn only whether
  // it worked.
  co_return MetadataResult<void>();
}

runtime::Task<MetadataResult<void>> put_summary_request_records(store_backend::WriteTransaction& txn,
                                                                const Metadata& meta, std::span<const DocKey> batch,
                                                                std::uint64_t max_batch) {
  std::vector<PutEntry> rows;
  rows.reserve(batch.size());
  // The key is made of the collection and id alone, so asking twice for the same document still
  // leaves one row.
  for (const auto& [collection, id] : batch)
    rows.push_back(PutEntry{document_key(kRequests, collection, id.bytes()), null_value(), false});
  co_return co_await put_in_batches(txn, meta, std::move(rows), max_batch);
}

runtime::Task<MetadataResult<std::vector<DocKey>>> get_summary_request_records(store_backend::ReadTransaction& txn,
                                                                               const Metadata& meta) {
  auto rows = co_await folder_rows(txn, meta, path_of(kRequests));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<DocKey> out;
  out.reserve(rows->size());
  CollectionMemo memo;
  for (const auto& row : *rows) {
    // One malformed key fails the whole read; no partial list is returned.
    auto key = doc_key_of(row.key, 3, memo, "summary request");
    if (!key) co_return std::unexpected(std::move(key.error()));
    out.emplace_back(*key->first, std::move(key->second));
  }
  co_return out;
}

std::vector<DocKeyRef> doc_key_refs(std::span<const DocKey> batch) {
  std::vector<DocKeyRef> out;
  out.reserve(batch.size());
  // The loop binds by reference on purpose: the results borrow from the batch's own elements, and
  // a copy per turn would leave them dangling. They are usable only as long as the batch is.
  for (const auto& [collection, id] : batch) out.push_back(DocKeyRef{collection, id.bytes()});
  return out;
}

runtime::Task<FilteredIdsResult<std::optional<DocIdFilter>>> load_summary_request_filter(
    store_backend::ReadTransaction& txn, const Metadata& meta, const service_registry::ServiceRegistry& registry) {
  auto requests = co_await get_summary_request_records(txn, meta);
  if (!requests) co_return std::unexpected(FilteredIdsError(std::move(requests.error())));
  std::optional<DocIdFilter> filter;
  // The references borrow from `requests`, which lives in the coroutine until the insertion is
  // done.
  auto added = insert_summary_requests(filter, doc_key_refs(*requests), registry);
  if (!added)
    co_return std::unexpected(FilteredIdsError(IdFilterCapacityExceeded{IdFilterType::SummaryRequests, added.error(), std::nullopt}));
  co_return filter;
}

runtime::Task<MetadataResult<std::vector<InvalidatedId>>> get_invalidated_id_records(store_backend::ReadTransaction& txn,
                                                                                     const Metadata& meta) {
  auto rows = co_await folder_rows(txn, meta, path_of(kInvalidated));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<InvalidatedId> out;
  out.reserve(rows->size());
  CollectionMemo memo;
  for (const auto& row : *rows) {
    auto path = store_backend::parse_path(row.key);
    // The five segments are letter, priority, sequence number, collection and id. The check also
    // guards the access to index 1 below.
    if (!path || path->size() != 5) co_return std::unexpected(corrupt("invalidated id key of another shape"));
    auto priority = priority_tier_from_bytes((*path)[1]);
    if (!priority) co_return std::unexpected(MetadataError::deserialization(std::move(priority.error())));
    auto key = doc_key_of(row.key, 5, memo, "invalidated id");
    if (!key) co_return std::unexpected(std::move(key.error()));
    // The sequence number is left out of the result, so a document invalidated after two different
    // numbers appears twice.
    out.push_back(InvalidatedId{*key->first, std::move(key->second), *priority});
  }
  co_return out;
}

runtime::Task<MetadataResult<std::uint64_t>> count_invalidated_id_records(store_backend::ReadTransaction& txn,
                                                                          const Metadata& meta) {
  // Counts the rows of the folder without parsing their keys, so a malformed key that would fail
  // the full read is still counted here.
  auto range = store_backend::MetadataRange::folder(Path(path_of(kInvalidated)));
  auto n = co_await txn.count_range(meta.table(), range.key_range(), false);
  if (!n) co_return std::unexpected(MetadataError::backend(std::move(n.error())));
  co_return *n;
}

runtime::Task<MetadataResult<void>> put_invalidated_id_records(store_backend::WriteTransaction& txn, const Metadata& meta,
                                                               std::span<const InvalidatedId> ids,
                                                               std::optional<std::uint64_t> invalidated_after,
                                                               std::uint64_t max_batch) {
  // No number is stored like the number 0, as eight zero bytes. Such ids sort first within their
  // tier, and a clearing with a bound above 0 removes them.
  const auto after = seq_component(invalidated_after.value_or(0));
  std::vector<PutEntry> rows;
  rows.reserve(ids.size());
  for (const auto& id : ids) {
    // A level outside the tiers is filed under the tier it reads back as, so that the clearing
    // by tier, which walks only the five tiers, reaches it too.
    OwnedPath path = path_of(kInvalidated, priority_dto_bytes(normalise_tier(id.priority)));
    // The sequence number must come before the collection and id: within a tier, everything below
    // a bound is then one contiguous range.
    path.emplace_back(after.begin(), after.end());
    path.emplace_back(id.collection.begin(), id.collection.end());
    auto b = id.doc_id.bytes();
    path.emplace_back(b.begin(), b.end());
    rows.push_back(PutEntry{store_backend::join_path(path), null_value(), false});
  }
  co_return co_await put_in_batches(txn, meta, std::move(rows), max_batch);
}

runtime::Task<MetadataResult<std::uint64_t>> delete_invalidated_id_records(store_backend::WriteTransaction& txn,
                                                                           const Metadata& meta) {
  auto folder = path_of(kInvalidated);
  co_return co_await meta.del_folder(txn, Path(folder));
}

runtime::Task<MetadataResult<std::uint64_t>> delete_invalidated_id_records_until(store_backend::WriteTransaction& txn,
                                                                                 const Metadata& meta,
                                                                                 std::uint64_t bound) {
  const auto until = seq_component(bound);
  std::uint64_t deleted = 0;
  // The tier precedes the sequence number in the key, so the ids below a bound form a separate
  // range in each tier and need one deletion apiece. With a bound of 10, an id filed under 9 goes
  // and one filed under 10 stays, whatever its tier.
  for (const auto& tier : kTiers) {
    OwnedPath folder = path_of(kInvalidated, priority_dto_bytes(tier));
    OwnedPath sub;
    sub.emplace_back(until.begin(), until.end());
    auto range = store_backend::MetadataRange::folder_up_to(Path(folder), Path(sub));
    auto n = co_await meta.del_range(txn, std::move(range));
    // Tiers handled before the failure have already been deleted in the transaction, and their
    // count is lost with the error.
    if (!n) co_return std::unexpected(std::move(n.error()));
    deleted += *n;
  }
  co_return deleted;
}

// ---------------------------------------------------------------- the session operations

namespace {

constexpr std::string_view kTarget = "zelto_sync_docs::metadata::summaries";
constexpr std::string_view kMaxInvalidatedIds = "replication_metadata_max_invalidated_ids";

}  // namespace

runtime::Task<MetadataResult<Summaries>> get_summary(Transaction& txn, std::string_view collection,
                                                     const types::DocumentId& id) {
  // Without documents metadata nothing can have been stored, so the answer is an empty record; a
  // read does not ask for the mutable view.
  if (!txn.documents_meta()) co_return Summaries{};
  co_return co_await get_summary_record(txn.backend(), *txn.documents_meta(), collection, id);
}

runtime::Task<MetadataResult<std::vector<Summaries>>> get_summaries(Transaction& txn, std::span<const DocKey> keys) {
  // Even without metadata the result has one entry per key, so callers can index it by the key's
  // position.
  if (!txn.documents_meta()) co_return std::vector<Summaries>(keys.size());
  co_return co_await get_summary_records(txn.backend(), *txn.documents_meta(), keys);
}

runtime::Task<MetadataResult<void>> set_summaries_batch(const SessionMetadata& session, Transaction& txn,
                                                        std::span<const SummariesEntry> entries) {
  // Returns before the mutable metadata is asked for, so an empty batch leaves the transaction
  // alone.
  if (entries.empty()) co_return MetadataResult<void>();
  co_return co_await put_summary_records(txn.write_backend(), txn.documents_meta_mut(), entries, max_batch_of(session));
}

runtime::Task<MetadataResult<void>> write_held_rows(const SessionMetadata& session, Transaction& txn, HeldRows rows) {
  if (rows.empty()) co_return MetadataResult<void>();
  co_return co_await write_held(txn.write_backend(), txn.documents_meta_mut(), std::move(rows), max_batch_of(session));
}

runtime::Task<MetadataResult<void>> clear_summaries_matching(Transaction& txn, const std::optional<discard_filter::Scope>& scope,
                                                             Party party) {
  // The predicate made from the scope is passed by reference and lives only to the end of this
  // expression, so the task must be awaited here and not kept for later.
  co_return co_await clear_summary_records_matching(txn.write_backend(), txn.documents_meta_mut(), key_in_scope(scope), party);
}

runtime::Task<MetadataResult<void>> clear_remote_summaries_with_scope(Transaction& txn,
                                                                      const std::optional<discard_filter::Scope>& scope) {
  ZLOG_TRACE(kTarget, "clearing remote summaries with filter");
  co_return co_await clear_summaries_matching(txn, scope, Party::Remote);
}

runtime::Task<MetadataResult<void>> clear_acked_local_summaries_with_scope(Transaction& txn,
                                                                           const std::optional<discard_filter::Scope>& scope) {
  ZLOG_TRACE(kTarget, "clearing local summaries with filter");
  // Every local summary in scope is removed; the scope is the only test applied.
  co_return co_await clear_summaries_matching(txn, scope, Party::Local);
}

runtime::Task<MetadataResult<void>> clear_all_summary_requests(Transaction& txn) {
  auto r = co_await delete_summary_request_records(txn.write_backend(), txn.documents_meta_mut());
  // On failure the cached filter keeps its old content, since the stored requests cannot be taken
  // as gone.
  if (!r) co_return r;
  // Later reads in this transaction see that nothing is pending.
  txn.cache().summary_request_filter.get_mut() = std::make_shared<SummaryRequestFilter>();
  co_return r;
}

runtime::Task<FilteredIdsResult<void>> set_summary_requests_batch(const SessionMetadata& session, Transaction& txn,
                                                                  std::span<const DocKey> batch) {
  // The rows are written before the filter is touched, so a failed write does not add requests to
  // the cache.
  auto stored = co_await put_summary_request_records(txn.write_backend(), txn.documents_meta_mut(), batch,
                                                     max_batch_of(session));
  if (!stored) co_return std::unexpected(FilteredIdsError(std::move(stored.error())));
  auto refs = doc_key_refs(batch);
  auto updated = txn.cache().summary_request_filter.try_update(refs, txn.registry());
  if (!updated)
    co_return std::unexpected(FilteredIdsError(IdFilterCapacityExceeded{IdFilterType::SummaryRequests, updated.error(), std::nullopt}));
  co_return FilteredIdsResult<void>();
}

runtime::Task<FilteredIdsResult<std::shared_ptr<std::optional<DocIdFilter>>>> get_summary_request_filter(
    Transaction& txn) {
  auto& cell = txn.cache().summary_request_filter;
  // A null pointer means not loaded yet, while a pointer to an empty optional means loaded with
  // nothing pending. The second is returned as it is, so the absence of requests is not looked up
  // again.
  if (cell.get()) co_return cell.get();
  std::optional<DocIdFilter> filter;
  if (txn.documents_meta()) {
    auto loaded = co_await load_summary_request_filter(txn.backend(), *txn.documents_meta(), txn.registry());
    // A failed load is not cached, so the next call tries again.
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    filter = std::move(*loaded);
  }
  // The same shared object is cached and returned. Without documents metadata it holds no filter,
  // and that answer is cached too.
  auto shared = std::make_shared<SummaryRequestFilter>(std::move(filter));
  cell.get_mut() = shared;
  co_return shared;
}

runtime::Task<MetadataResult<std::vector<DocKey>>> get_unsatisfied_summary_requests(Transaction& txn) {
  if (!txn.documents_meta()) co_return std::vector<DocKey>{};
  co_return co_await get_summary_request_records(txn.backend(), *txn.documents_meta());
}

runtime::Task<MetadataResult<std::vector<InvalidatedId>>> get_invalidated_ids(Transaction& txn) {
  auto& count = txn.cache().invalidated_id_count;
  // The count has three states: unset is unknown, 0 is known empty, and any other value is the
  // number of stored ids. Only a known 0 allows the scan to be skipped.
  if (count.get() == std::optional<std::uint64_t>(0)) co_return std::vector<InvalidatedId>{};
  if (!txn.documents_meta()) co_return std::vector<InvalidatedId>{};
  auto ids = co_await get_invalidated_id_records(txn.backend(), *txn.documents_meta());
  if (!ids) co_return ids;
  // A full read gives the exact number, which fills an unset count or corrects a differing one;
  // the cell is left alone when it already agrees.
  if (count.get() != std::optional<std::uint64_t>(ids->size())) count.get_mut() = ids->size();
  co_return ids;
}

runtime::Task<MetadataResult<bool>> add_invalidated_ids_batch(const SessionMetadata& session, Transaction& txn,
                                                              std::span<const InvalidatedId> ids,
                                                              std::optional<std::uint64_t> invalidated_after) {
  ZLOG_TRACE(kTarget, "adding a batch of invalidated ids",
             logging::field("invalidated_after", invalidated_after.value_or(0)),
             logging::field("count", static_cast<std::uint64_t>(ids.size())));
  // An empty batch reports no overflow, even when the stored ids already exceed the limit.
  if (ids.empty()) co_return false;
  const auto& meta = txn.documents_meta_mut();
  auto& count = txn.cache().invalidated_id_count;
  std::uint64_t current = 0;
  if (count.get()) {
    current = *count.get();
  } else {
    // The folder is counted only when the cache does not know the number; the result is kept for
    // later calls in the transaction.
    auto counted = co_await count_invalidated_id_records(txn.backend(), meta);
    if (!counted) co_return std::unexpected(std::move(counted.error()));
    current = *counted;
    count.get_mut() = current;
  }
  const auto max = txn.registry().get<configuration::ParameterStore>()->get<std::uint64_t>(kMaxInvalidatedIds);
  const auto batch = static_cast<std::uint64_t>(ids.size());
  // Testing `current > max` first keeps `max - current` from wrapping, and comparing against the
  // difference avoids a sum that could overflow. With a limit of 100 and 90 stored, a batch of 10
  // fits and one of 11 overflows; with 120 stored any nonempty batch does.
  if (current > max || batch > max - current) {
    // This also sets the cached count to 0, which matches the store because the batch is dropped
    // as well.
    auto cleared = co_await clear_invalidated_ids(txn);
    if (!cleared) co_return std::unexpected(std::move(cleared.error()));
    ZLOG_TRACE(kTarget, "invalidated ids has overflowed; scan continuity will be reset");
    co_return true;
  }
  auto written = co_await put_invalidated_id_records(txn.write_backend(), meta, ids, invalidated_after,
                                                     max_batch_of(session));
  if (!written) co_return std::unexpected(std::move(written.error()));
  // Raised only after the write has succeeded: 90 stored and a batch of 10 make 100.
  count.get_mut() = current + batch;
  co_return false;
}

runtime::Task<MetadataResult<void>> clear_invalidated_ids(Transaction& txn) {
  auto& count = txn.cache().invalidated_id_count;
  // Has to be taken before the next line sets the count to 0; read afterwards, it would be true
  // every time and the deletion would never run.
  const bool known_empty = count.get() == std::optional<std::uint64_t>(0);
  count.get_mut() = 0;
  if (known_empty) co_return MetadataResult<void>();
  auto r = co_await delete_invalidated_id_records(txn.write_backend(), txn.documents_meta_mut());
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return MetadataResult<void>();
}

runtime::Task<MetadataResult<void>> clear_invalidated_ids_until(Transaction& txn, std::uint64_t bound) {
  auto& count = txn.cache().invalidated_id_count;
  // A copy, not a reference, because the cell is reset on the next line and the old number is
  // needed at the end.
  const std::optional<std::uint64_t> before = count.get();
  // The count is unknown while the deletion runs. If it fails, the cell stays unset and a later
  // batch counts the rows afresh.
  count.get_mut().reset();
  if (before == std::optional<std::uint64_t>(0)) co_return MetadataResult<void>();
  auto deleted = co_await delete_invalidated_id_records_until(txn.write_backend(), txn.documents_meta_mut(), bound);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  ZLOG_TRACE(kTarget, "cleared invalidated IDs", logging::field("count", *deleted));
  // A known count drops by the number deleted, stopping at 0 since the type is unsigned: 12 less 5
  // leaves 7, and 3 less 5 gives 0. A count that was unknown before stays unknown, as the deletion
  // does not tell how many rows remain.
  if (before) count.get_mut() = *before >= *deleted ? *before - *deleted : 0;
  co_return MetadataResult<void>();
}

}  // namespace zelto::sync_docs::metadata
