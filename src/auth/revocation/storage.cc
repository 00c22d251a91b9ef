/*
 * Keeps signed revocations as documents in the peer store, with an in-memory list of the newest
 * decoded entries in front of them. Writing goes through `process_input`, which stores the entries
 * not yet present in one transaction and then drops the list; the next check reloads it from the
 * store. Checks run over the list first and reach for the store when the list is unavailable or
 * was cut short. Forwarding to other peers bypasses the list and returns the signed bytes as
 * stored. A generation counter keeps a reload that raced with a write from installing stale
 * entries, and a separate counter of the highest commit id is seeded once from the stored
 * documents and only ever rises.
 */
#include "auth/revocation/storage.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "logging/log.h"
#include "lume_peer_store/collection/collection.h"
#include "store_write_transaction_context/write_transaction_context.h"
#include "types/ids/document_id.h"

namespace zelto::auth::revocation {

namespace {

constexpr std::string_view kStorageTarget = "zelto_peer::revocation::storage";
constexpr std::string_view kCacheTarget = "zelto_peer::revocation::cache";

using lume_peer_store::collection::Collection;
using store::document::Document;
using store::document::PathType;
using store_write_transaction_context::TxnOriginator;
using store_write_transaction_context::WriteTransactionContext;
using Store = lume_peer_store::lume_peer_store::LumePeerStore;

StorageError store_error(const store::error::Error& e) { return StorageError{e.message()}; }

// The store is asked for on each call rather than held, so a source that can't supply one makes
// this operation fail and leaves later ones free to succeed.
std::expected<Collection, StorageError> collection_of(const StoreSource& source) {
  auto store = source();
  if (!store) return std::unexpected(StorageError{std::move(store.error())});
  auto c = lume_peer_store::traits::collection(*store, kRevocationCollection);
  if (!c) return std::unexpected(store_error(c.error()));
  return std::move(*c);
}

// Wraps a value in a two-key object: the type marker with its number, and the value itself.
// `into_value` uses it for each field and once more around the whole map.
types::Value typed(std::uint8_t number, types::Value inner) {
  types::Value::Object o;
  o.insert_or_assign(std::string(types::Value::kTypeMarkerKey), types::Value(number));
  o.insert_or_assign(std::string(types::Value::kTypedValueKey), std::move(inner));
  return types::Value::object(std::move(o));
}

std::string id_text(const Document& doc) { return doc.id().to_query_compatible(true); }

// Every live document of the collection with its id text, or the failure to read them.
runtime::Task<StorageResult<std::vector<Document>>> live_documents(const StoreSource& source) {
  // `source` is held by reference across suspension points, so it must outlive the task. The
  // callers here pass a member and await the task at once.
  auto c = collection_of(source);
  if (!c) co_return std::unexpected(std::move(c.error()));
  auto txn = co_await c->store().read_transaction();
  if (!txn) co_return std::unexpected(store_error(txn.error()));
  auto stream = co_await c->documents(*txn);
  if (!stream) co_return std::unexpected(store_error(stream.error()));
  std::vector<Document> out;
  while (auto item = co_await stream->next()) {
    // One unreadable item fails the whole read, so callers never mistake a partial list for the
    // complete one. Documents that can be read but not decoded are dealt with by the callers.
    if (!*item) co_return std::unexpected(store_error(item->error()));
    out.push_back(std::move(**item));
  }
  co_return out;
}

}  // namespace

// ------------------------------------------------------------------ query

bool RevocationQuery::admits(const DateTime& created_at, std::uint64_t gp_commit_id) const {
  // All three bounds are exclusive. With `since_gp_commit_id` at 5, an entry with 5 is refused and
  // one with 6 admitted. A bound of 0 is not the same as no bound: it refuses entries whose commit
  // id is absent, as those count as 0.
  if (since_gp_commit_id && gp_commit_id <= *since_gp_commit_id) return false;
  if (created_after && !(created_at > *created_after)) return false;
  if (created_before && !(created_at < *created_before)) return false;
  return true;
}

std::string RevocationQuery::debug() const {
  auto opt_time = [](const std::optional<DateTime>& t) { return t ? format_date_time(*t) : std::string("None"); };
  return fmt::format("RevocationQuery {{ limit: {}, since_gp_commit_id: {}, created_after: {}, created_before: {} }}",
                     limit ? std::to_string(*limit) : std::string("None"),
                     since_gp_commit_id ? std::to_string(*since_gp_commit_id) : std::string("None"),
                     opt_time(created_after), opt_time(created_before));
}

// ------------------------------------------------------------------ cache

bool RevocationCache::needs_refresh() const {
  // True until the first successful refresh and again after each invalidation. A loaded but empty
  // list does not need a refresh, so an empty collection is not read again on every check.
  std::shared_lock lock(mu_);
  return !entries_.has_value();
}

// Expects `entries` sorted newest first and loaded with one entry more than the maximum where
// there are that many. With a maximum of 100, a list of 101 is cut to the newest 100 and recorded
// as having more; a list of exactly 100 is complete.
void RevocationCache::refresh(std::vector<RevocationEntry> entries, std::uint64_t generation) {
  const bool more = entries.size() > max_size_;
  if (more) entries.resize(max_size_);
  const std::size_t count = entries.size();
  {
    std::unique_lock lock(mu_);
    // Overtaken by an invalidation: the list may lack what was stored meanwhile.
    if (generation_.load(std::memory_order_acquire) != generation) return;
    // Set under the same lock as the list and after the generation check, so a refresh that was
    // overtaken changes neither of them.
    has_more_.store(more, std::memory_order_seq_cst);
    entries_ = std::move(entries);
  }
  ZLOG_INFO(kCacheTarget, "Revocation cache refreshed", logging::field("count", count),
            logging::field("max_size", max_size_), logging::field("has_more", more));
}

// No value means that nothing is loaded and the caller must go to the store; an empty vector means
// that the list was loaded and nothing in it matched. Matches are copied out, so the caller can
// use them after the lock is released.
std::optional<std::vector<RevocationEntry>> RevocationCache::query(const RevocationQuery& q) const {
  std::shared_lock lock(mu_);
  if (!entries_) return std::nullopt;
  const auto& list = *entries_;
  std::size_t end = list.size();
  if (q.created_after) {
    // Newest first: the entries later than the bound are a prefix.
    auto it = std::partition_point(list.begin(), list.end(),
                                   [&](const RevocationEntry& e) { return e.created_at > *q.created_after; });
    end = static_cast<std::size_t>(it - list.begin());
  }
  std::vector<RevocationEntry> out;
  for (std::size_t i = 0; i < end; ++i) {
    // Tested before adding, so a limit of 0 yields nothing. The limit counts matches, not entries
    // looked at.
    if (q.limit && out.size() >= *q.limit) break;
    if (!q.since_gp_commit_id || list[i].gp_commit_id > *q.since_gp_commit_id) out.push_back(list[i]);
  }
  ZLOG_DEBUG(kCacheTarget, "Revocation cache query completed", logging::field("result_count", out.size()),
             logging::field("end_idx", end),
             logging::field("created_after", q.created_after ? format_date_time(*q.created_after) : std::string()),
             logging::field("limit", q.limit ? std::to_string(*q.limit) : std::string()));
  return out;
}

void RevocationCache::invalidate() {
  std::unique_lock lock(mu_);
  // Raised under the lock that `refresh` takes to compare it. A refresh therefore either installs
  // its list first and has it cleared here, or sees the new number and gives up.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  entries_.reset();
}

// ------------------------------------------------------------------ documents

types::Value SignedRevocationDoc::into_value() const {
  types::Value::Object fields;
  fields.insert_or_assign("signed_payload", typed(1, types::Value::binary(signed_payload)));
  fields.insert_or_assign("signature", typed(1, types::Value::binary(signature)));
  fields.insert_or_assign("verifying_key", typed(1, types::Value::binary(verifying_key)));
  fields.insert_or_assign("gp_commit_id", typed(1, types::Value::u64(gp_commit_id)));
  // The text form keeps the time to the nanosecond, so parsing it in `from_document` gives back
  // the same instant.
  fields.insert_or_assign("created_at", typed(1, types::Value(format_date_time(created_at))));
  return typed(types::Value::kRwMapTypeNumber, types::Value::object(std::move(fields)));
}

std::optional<SignedRevocationDoc> SignedRevocationDoc::from_document(const Document& document,
                                                                      std::string_view revocation_id) {
  // A failed read and an absent field both come back as no value, so the caller reports them with
  // the same message.
  auto read = [&](std::string_view key) -> std::optional<types::Value> {
    auto v = document.get_with_path_type(key, PathType::Any);
    if (!v || !*v) return std::nullopt;
    return std::move(**v);
  };
  auto missing = [&](std::string_view message) {
    ZLOG_WARN(kStorageTarget, message, logging::field("revocation_id", std::string(revocation_id)));
    return std::nullopt;
  };
  SignedRevocationDoc out;
  auto bytes = [&](std::string_view key, std::vector<std::uint8_t>& into) {
    auto v = read(key);
    if (!v || !v->is_binary()) return false;
    into = v->binary_ref();
    return true;
  };
  // The first field that is absent or of the wrong type ends the reading with a warning, so a
  // returned record has all five fields filled from the document.
  if (!bytes("signed_payload", out.signed_payload)) return missing("Missing or invalid signed_payload field");
  if (!bytes("signature", out.signature)) return missing("Missing or invalid signature field");
  if (!bytes("verifying_key", out.verifying_key)) return missing("Missing or invalid verifying_key field");
  auto commit = read("gp_commit_id");
  if (!commit || !commit->is_u64()) return missing("Missing or invalid gp_commit_id field");
  out.gp_commit_id = *commit->if_u64();
  auto created = read("created_at");
  if (!created || !created->is_string()) return missing("Missing or invalid created_at field");
  auto at = DateTime::parse_rfc3339(*created->if_string());
  if (!at) return missing("Invalid created_at timestamp format");
  out.created_at = *at;
  return out;
}

SignedRevocationEntry SignedRevocationDoc::into_signed_entry() const {
  return SignedRevocationEntry{signed_payload, signature, base::PeerPubkey(verifying_key)};
}

// Unlike `from_document`, this needs only the payload field and takes the commit id and time from
// inside it. Failures come back as text naming the revocation, and logging them is left to the
// caller.
std::expected<RevocationEntry, std::string> deserialize_entry_from_doc(const Document& document,
                                                                       std::string_view revocation_id) {
  auto v = document.get_with_path_type("signed_payload", PathType::Any);
  if (!v) {
    return std::unexpected(fmt::format("Failed to read signed_payload for revocation {}: {}", revocation_id,
                                       v.error().message()));
  }
  if (!*v) return std::unexpected(fmt::format("Missing signed_payload field for revocation {}", revocation_id));
  if (!(*v)->is_binary()) return std::unexpected(fmt::format("Invalid signed_payload type for revocation {}", revocation_id));
  auto entry = decode_entry_payload((*v)->binary_ref());
  if (!entry) {
    return std::unexpected(
        fmt::format("Failed to deserialize signed_payload for revocation {}: {}", revocation_id, entry.error()));
  }
  return std::move(*entry);
}

// ------------------------------------------------------------------ storage

LumePeerStorage::LumePeerStorage(StoreSource store, std::size_t cache_max_size)
    : store_(std::move(store)),
      cache_(std::make_shared<RevocationCache>(cache_max_size)),
      max_gp_commit_id_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      max_initialized_(std::make_shared<std::atomic<bool>>(false)) {}

runtime::Task<shutdown::Residue> LumePeerStorage::shutdown() const { co_return co_await cache_->shutdown(); }

void LumePeerStorage::raise_max(std::uint64_t value) const {
  // Raises the counter without a lock and never lowers it. A failed exchange reloads `seen`: if
  // the counter stands at 3 and another task sets 9 while this one tries 7, the next test finds 9
  // and stops. A spurious failure only means another round.
  std::uint64_t seen = max_gp_commit_id_->load(std::memory_order_acquire);
  while (seen < value && !max_gp_commit_id_->compare_exchange_weak(seen, value, std::memory_order_acq_rel)) {
  }
}

runtime::Task<StorageResult<std::vector<RevocationEntry>>> LumePeerStorage::query_db(RevocationQuery query) const {
  auto docs = co_await live_documents(store_);
  if (!docs) co_return std::unexpected(std::move(docs.error()));
  std::vector<RevocationEntry> out;
  for (const auto& doc : *docs) {
    const std::string id = id_text(doc);
    auto entry = deserialize_entry_from_doc(doc, id);
    // A document that can't be decoded is skipped with a warning, so one bad record doesn't hide
    // the others.
    if (!entry) {
      ZLOG_WARN(kStorageTarget, "Failed to deserialize revocation entry, skipping", logging::field("revocation_id", id),
                logging::field("error", entry.error()));
      continue;
    }
    if (query.admits(entry->created_at, entry->gp_commit_id)) out.push_back(std::move(*entry));
  }
  // Sorting comes before the cut to the limit, so the limit keeps the newest matches; the cache
  // relies on this order too. Entries created at the same instant stay in the order the collection
  // gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const RevocationEntry& a, const RevocationEntry& b) { return a.created_at > b.created_at; });
  if (query.limit && out.size() > *query.limit) out.resize(*query.limit);
  ZLOG_DEBUG(kStorageTarget, "Queried revocations from database", logging::field("count", out.size()),
             logging::field("limit", query.limit ? std::to_string(*query.limit) : std::string()));
  co_return out;
}

runtime::Task<StorageResult<std::uint64_t>> LumePeerStorage::scan_max_gp_commit_id() const {
  auto docs = co_await live_documents(store_);
  if (!docs) co_return std::unexpected(std::move(docs.error()));
  std::uint64_t max = 0;
  for (const auto& doc : *docs) {
    // Documents with missing or invalid fields don't count, and an empty collection gives 0.
    if (auto read = SignedRevocationDoc::from_document(doc, id_text(doc))) max = std::max(max, read->gp_commit_id);
  }
  co_return max;
}

runtime::Task<void> LumePeerStorage::ensure_max_gp_commit_id_initialized() const {
  // Tasks that arrive before the flag is set may each run the scan. That costs time but does no
  // harm, since `raise_max` keeps the highest value whoever finishes last.
  if (max_initialized_->load(std::memory_order_acquire)) co_return;
  auto scanned = co_await scan_max_gp_commit_id();
  if (!scanned) {
    ZLOG_WARN(kStorageTarget,
              "Failed to seed revocation max_gp_commit_id from __revocation_cache; will retry on next access",
              logging::field("error", scanned.error().message));
    // The flag stays unset, so the next call scans again, and the caller carries on with whatever
    // the counter holds by then.
    co_return;
  }
  // The counter is raised before the flag is set: a task that sees the flag skips the scan and
  // must find the scanned maximum already in place.
  raise_max(*scanned);
  max_initialized_->store(true, std::memory_order_release);
}

runtime::Task<StorageResult<std::uint64_t>> LumePeerStorage::current_max_gp_commit_id() const {
  co_await ensure_max_gp_commit_id_initialized();
  co_return max_gp_commit_id_->load(std::memory_order_acquire);
}

runtime::Task<StorageResult<void>> LumePeerStorage::advance_max_gp_commit_id(std::uint64_t value) const {
  // A value at or below the current one has no effect. Calling this before the seeding scan is
  // fine, as the scan can only raise the counter further.
  raise_max(value);
  co_return StorageResult<void>{};
}

runtime::Task<StorageResult<SignedEntries>> LumePeerStorage::query_signed(RevocationQuery query) const {
  co_await ensure_max_gp_commit_id_initialized();
  SignedEntries out;
  // Read before the documents, so a rise during the read is not reported with a list that may lack
  // the entries behind it.
  out.max_gp_commit_id = max_gp_commit_id_->load(std::memory_order_acquire);
  auto docs = co_await live_documents(store_);
  if (!docs) co_return std::unexpected(std::move(docs.error()));
  for (const auto& doc : *docs) {
    // Here the limit stops the walk in collection order, without the sorting that `query_db` does,
    // so the result is not necessarily the newest entries.
    if (query.limit && out.entries.size() >= *query.limit) break;
    auto read = SignedRevocationDoc::from_document(doc, id_text(doc));
    if (!read || !query.admits(read->created_at, read->gp_commit_id)) continue;
    out.entries.push_back(read->into_signed_entry());
  }
  ZLOG_DEBUG(kStorageTarget, "Query returned signed revocations for peer-to-peer forwarding",
             logging::field("count", out.entries.size()), logging::field("max_gp_commit_id", out.max_gp_commit_id));
  co_return out;
}

// Returns only the entries this call added; those already stored are left as they are and left out
// of the result. The pairs are taken as already verified and decoded, since nothing here looks at
// the signature. The commit counter isn't raised here either: that is what
// `advance_max_gp_commit_id` does.
runtime::Task<StorageResult<std::vector<RevocationEntry>>> LumePeerStorage::process_input(
    std::vector<std::pair<RevocationEntry, SignedRevocationEntry>> pairs) const {
  co_await ensure_max_gp_commit_id_initialized();
  ZLOG_INFO(kStorageTarget, "Processing input of revocation entries for storage", logging::field("count", pairs.size()));
  auto c = collection_of(store_);
  if (!c) co_return std::unexpected(std::move(c.error()));
  // Dropped without a commit on every early return: nothing of this call is stored then.
  WriteTransactionContext context(TxnOriginator::internal(), "revocation cache");
  auto txn = co_await c->store().write_transaction(std::move(context));
  if (!txn) co_return std::unexpected(store_error(txn.error()));
  std::vector<RevocationEntry> stored;
  for (auto& [entry, signed_entry] : pairs) {
    // The revocation id is the document id, which is how a second delivery of the same revocation
    // is recognised.
    const types::DocumentId id = types::DocumentId::from_trusted_str(entry.revocation_id);
    auto existing = co_await c->get(*txn, id);
    if (!existing) co_return std::unexpected(store_error(existing.error()));
    if (*existing) {
      ZLOG_DEBUG(kStorageTarget, "Revocation already exists in storage, skipping",
                 logging::field("revocation_id", entry.revocation_id));
      continue;
    }
    const auto key = signed_entry.verifying_key.bytes();
    SignedRevocationDoc doc{signed_entry.payload, signed_entry.signature,
                            std::vector<std::uint8_t>(key.begin(), key.end()), entry.gp_commit_id, entry.created_at};
    types::Value value = doc.into_value();
    auto inserted = co_await c->insert_value_with_strategy(*txn, id, std::move(value),
                                                           lume_peer_store::collection::WriteStrategy::InsertIfAbsent);
    if (!inserted) co_return std::unexpected(store_error(inserted.error()));
    stored.push_back(entry);
  }
  if (auto committed = co_await std::move(*txn).commit(); !committed) {
    co_return std::unexpected(store_error(committed.error()));
  }
  // Must follow the commit. Invalidating earlier would let a refresh take the new generation, read
  // the collection without these entries and install that list as current. When nothing was added
  // the list is still right and is kept.
  if (!stored.empty()) cache_->invalidate();
  co_return stored;
}

runtime::Task<StorageResult<std::optional<RevocationEntry>>> LumePeerStorage::query_with_check(RevocationQuery query,
                                                                                              EntryCheck check) const {
  using Found = StorageResult<std::optional<RevocationEntry>>;
  if (cache_->needs_refresh()) {
    // Taken before the store is read, so that a write finishing during the read is noticed by
    // `refresh`, which then discards the loaded list.
    const std::uint64_t generation = cache_->generation();
    // The whole collection up to the bound, entries without a commit id included: the cache
    // serves the checks of peers, which enforce those too.
    RevocationQuery all;
    all.since_gp_commit_id = std::nullopt;
    // One more than the cache holds, which is how `refresh` learns whether older entries were left
    // out. The cap keeps the number within the 32-bit limit field.
    all.limit = static_cast<std::uint32_t>(std::min<std::size_t>(cache_->max_size() + 1, UINT32_MAX));
    auto loaded = co_await query_db(all);
    if (loaded) {
      cache_->refresh(std::move(*loaded), generation);
    } else {
      ZLOG_WARN(kStorageTarget, "Failed to refresh cache during query, falling back to direct DB query",
                logging::field("error", loaded.error().message));
    }
  }
  // Can still be empty-handed after a load that succeeded, when an invalidation came in between.
  // The direct query then answers this call, and the next call tries the refresh again.
  auto cached = cache_->query(query);
  if (!cached) {
    ZLOG_DEBUG(kStorageTarget, "Cache unavailable after refresh attempt, querying DB directly",
               logging::field("query", query.debug()));
    auto direct = co_await query_db(query);
    if (!direct) {
      ZLOG_WARN(kStorageTarget, "Failed to query DB directly", logging::field("error", direct.error().message));
      co_return Found(std::nullopt);
    }
    for (auto& e : *direct) {
      if (check(e)) co_return Found(std::move(e));
    }
    co_return Found(std::nullopt);
  }
  // Newest first, so when several entries satisfy the check the latest one found is returned.
  for (auto& e : *cached) {
    if (check(e)) co_return Found(std::move(e));
  }
  // Only a list that was cut short can lack older entries, and only a query with a lower time
  // bound goes on to look for them.
  if (cache_->has_more() && query.created_after && !cached->empty()) {
    const DateTime oldest = cached->back().created_at;
    // If the bound is 50 and the oldest cached match is from 80, the store is asked for what lies
    // between the two.
    if (!(*query.created_after < oldest)) co_return Found(std::nullopt);
    RevocationQuery older;
    older.since_gp_commit_id = query.since_gp_commit_id;
    older.created_after = query.created_after;
    older.created_before = oldest;
    auto rest = co_await query_db(older);
    if (!rest) {
      ZLOG_WARN(kStorageTarget, "Failed to query DB for older revocations, fail-open",
                logging::field("error", rest.error().message));
      co_return Found(std::nullopt);
    }
    ZLOG_DEBUG(kStorageTarget, "Retrieved older revocations from database for check",
               logging::field("db_count", rest->size()));
    for (auto& e : *rest) {
      if (check(e)) co_return Found(std::move(e));
    }
  }
  co_return Found(std::nullopt);
}

}  // namespace zelto::auth::revocation
