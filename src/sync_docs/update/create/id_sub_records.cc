/*
 * Decides, for scanned documents and for stored local id subscriptions, which add or remove
 * records go into an update, and writes them through the write hooks. For a scanned document, the
 * match flags and the stored word reduce to two facts, matching and subscribed, from which one
 * shared decision picks the record. Subscriptions whose documents a whole-log scan no longer finds
 * are handled separately: a windowed walk over the stored entries is checked first against the
 * sealed digests of met documents, then against the store. Nothing here changes a stored entry
 * directly; the code reads entries and hands records to the hooks.
 */
#include "sync_docs/update/create/id_sub_records.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "sync_docs/cause/dyn.h"
#include "sync_docs/record/record.h"
#include "xxh3/xxh3.h"

namespace zelto::sync_docs::update {

using record::UpdateFlavor;

namespace {

runtime::Task<error::Result<void>> through_hook(record::Record record, const WriteHookContext& tx) {
  auto written = co_await on_update_tx(std::move(record), tx);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return error::Result<void>();
}

// Whether the stored entry of the document holds a local id subscription.
runtime::Task<error::Result<bool>> holds_local_id_sub(metadata::Transaction& txn, std::string_view collection,
                                                      const types::DocumentId& document) {
  // Without documents metadata there is no entry to read, which counts as not subscribed rather
  // than as an error.
  const auto& meta = txn.documents_meta();
  if (!meta) co_return false;
  auto word = co_await metadata::get_id_sub_word(txn.backend(), *meta, collection, document);
  if (!word) co_return std::unexpected(error::Error::from(std::move(word.error())));
  // An entry may exist for the remote party alone, so its presence is not enough: the local byte
  // must be nonzero.
  co_return word->has_value() && metadata::party_byte(**word, metadata::Party::Local) != 0;
}

bool is_everything(const store::subscription::types::StoreQuerySet& local) { return local.everything() != nullptr; }

}  // namespace

bool writes_id_sub_additions(const ScanFlavor& flavor) noexcept {
  switch (flavor.flavor) {
    case UpdateFlavor::DiffSync:
    case UpdateFlavor::SummaryResponse:
      return true;
    case UpdateFlavor::SessionSync:
      // Additions depend on the session sync mode while removals do not: in mode 1 a document that
      // stops matching still loses its subscription, but one that starts matching gets no record.
      return flavor.session_sync_mode == 0;
    case UpdateFlavor::LegacyEpochReset:
    case UpdateFlavor::SummaryRequests:
    case UpdateFlavor::NoDiffs:
      return false;
  }
  return false;
}

bool writes_id_sub_removals(const ScanFlavor& flavor) noexcept {
  switch (flavor.flavor) {
    case UpdateFlavor::DiffSync:
    case UpdateFlavor::SummaryResponse:
    case UpdateFlavor::SessionSync:
      return true;
    case UpdateFlavor::LegacyEpochReset:
    case UpdateFlavor::SummaryRequests:
    case UpdateFlavor::NoDiffs:
      return false;
  }
  return false;
}

error::Error to_error(metadata::FilteredIdsError e) {
  if (const auto* full = e.capacity_exceeded()) {
    // A full filter is kept apart from metadata errors because it turns into the error that
    // disables replication, with the original message carried along.
    return error::DisableRequired(error::DisableRequired::IdFilterCapacityExceeded{error::dyn_error(full->message())});
  }
  return error::Error::from(*e.metadata());
}

// Names are copied into owned strings, so the caller's views may end after construction, but the
// transaction is held by reference and must outlive the walk. A window of 0 is raised to 1: with
// 0, an empty read would not count as short and next() would take the last element of an empty
// list.
LocalIdSubWalk::LocalIdSubWalk(metadata::Transaction& txn, std::span<const std::string_view> collections,
                               std::uint32_t window)
    : txn_(txn), collections_(collections.begin(), collections.end()), window_(std::max<std::uint32_t>(window, 1)) {
  std::sort(collections_.begin(), collections_.end());
  // A collection named twice would be walked twice, and its keys handed out twice.
  collections_.erase(std::unique(collections_.begin(), collections_.end()), collections_.end());
}

runtime::Task<error::Result<std::vector<metadata::DocKey>>> LocalIdSubWalk::next() {
  std::vector<metadata::DocKey> out;
  // Bounded: every round reads a window further into one collection or moves to the next.
  while (out.empty() && collection_ < collections_.size()) {
    const std::string& collection = collections_[collection_];
    auto records =
        co_await metadata::get_id_subscriptions_after(txn_, collection, after_ ? &*after_ : nullptr, window_);
    if (!records) co_return std::unexpected(error::Error::from(std::move(records.error())));
    // A short window means the collection is exhausted. With a window of 2, four records take
    // three reads, of 2, 2 and 0; only the last moves on to the next collection.
    if (records->size() < window_) {
      ++collection_;
      after_.reset();
    } else {
      // The position is the last record read, whether or not it holds a local subscription, so
      // that filtered records are not read again. It is copied before the loop below moves the ids
      // out.
      after_ = records->back().first;
    }
    for (auto& [id, word] : *records) {
      // Records with only a remote subscription are dropped here. A window can thus come out
      // empty, and the outer loop then reads on, which is why an empty answer can stand for the
      // end of the walk.
      if (metadata::party_byte(word, metadata::Party::Local) != 0) out.emplace_back(collection, std::move(id));
    }
  }
  most_held_ = std::max(most_held_, out.size());
  co_return out;
}

runtime::Task<error::Result<bool>> any_local_id_sub(metadata::Transaction& txn,
                                                    std::span<const std::string_view> collections) {
  LocalIdSubWalk walk(txn, collections);
  auto first = co_await walk.next();
  if (!first) co_return std::unexpected(std::move(first.error()));
  // One call is enough, since next() skips windows without a local subscription by itself.
  co_return !first->empty();
}

namespace {

// The collection's length goes first, so that no other (collection, id) pair has the same input.
std::pair<std::uint64_t, std::uint64_t> met_digest(std::string_view collection, const types::DocumentId& id) {
  std::uint8_t length[8];
  std::uint64_t n = collection.size();
  for (auto& b : length) {
    // Lowest byte first, independent of the machine's byte order: a length of 258 gives 2, 1 and
    // six zeros.
    b = static_cast<std::uint8_t>(n);
    n >>= 8;
  }
  xxh3::Hasher128 h;
  h.update(length)
      .update(std::span(reinterpret_cast<const std::uint8_t*>(collection.data()), collection.size()))
      .update(id.bytes());
  const auto d = h.digest_value();
  return {d.high, d.low};
}

}  // namespace

void MetDocuments::add(std::string_view collection, const types::DocumentId& id) {
  digests_.push_back(met_digest(collection, id));
}

// contains() does a binary search, so adding after this call requires sealing again. Duplicate
// digests do no harm.
void MetDocuments::seal() { std::ranges::sort(digests_); }

bool MetDocuments::contains(std::string_view collection, const types::DocumentId& id) const {
  return std::ranges::binary_search(digests_, met_digest(collection, id));
}

runtime::Task<error::Result<void>> remove_id_subs_of_vanished_documents(
    const WriteHookContext& tx, std::span<const std::string_view> collections,
    const lume_peer_store::sync::SyncStoreInterface& store, lume_peer_store::transaction::ReadTransaction& store_txn,
    std::uint32_t window, std::size_t* most_held, const MetDocuments* met) {
  LocalIdSubWalk walk(tx.txn, collections, window);
  for (;;) {
    auto keys = co_await walk.next();
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    if (keys->empty()) break;
    // One collection per window: the walk hands out no more.
    auto name = std::make_shared<const std::string>(keys->front().first);
    // Held or not by the window's position: a met document is decided without a copy of its id,
    // and only the ids the store yields are looked up.
    std::vector<char> held(keys->size(), 0);
    std::vector<store::sync_store::DocumentKey> asked;
    // Positions of the asked keys in the window, needed because the key list itself is moved into
    // the query.
    std::vector<std::size_t> asked_at;
    for (std::size_t pos = 0; pos < keys->size(); ++pos) {
      const auto& key = (*keys)[pos];
      if (met && met->contains(key.first, key.second)) {
        held[pos] = 1;
      } else {
        asked.push_back({name, key.second});
        asked_at.push_back(pos);
      }
    }
    // When the scan met the whole window, the store is not queried.
    if (!asked.empty()) {
      auto found = co_await store.query_summaries_by_id(store_txn, std::move(asked));
      if (!found) co_return std::unexpected(error::Error::from(std::move(found.error())));
      std::set<types::DocumentId> yielded;
      // Bounded by the store: at most one item per key asked for.
      while (auto item = co_await found->stream->next()) {
        // A failed item ends the run. Skipping it would make its document look vanished and write
        // a removal for something the store may still hold.
        if (!*item) co_return std::unexpected(error::Error::from(std::move(item->error())));
        yielded.insert(std::move((*item)->first.id));
      }
      for (auto pos : asked_at) {
        if (yielded.contains((*keys)[pos].second)) held[pos] = 1;
      }
    }
    // Going by position keeps the removals in key order. For keys A, B, C with B met, A and C are
    // asked for; if the store yields only C, held is 0, 1, 1 and just A is removed.
    for (std::size_t pos = 0; pos < keys->size(); ++pos) {
      if (held[pos]) continue;
      const auto& [collection, id] = (*keys)[pos];
      if (auto w = co_await write_remove_id_sub_record(tx, collection, id); !w) co_return std::unexpected(std::move(w.error()));
    }
  }
  // Raised, not overwritten, so one counter can span several calls; it stays untouched when the
  // run fails.
  if (most_held) *most_held = std::max(*most_held, walk.most_held());
  co_return error::Result<void>();
}

runtime::Task<error::Result<void>> write_remove_id_sub_record(const WriteHookContext& tx, std::string_view collection,
                                                              const types::DocumentId& document) {
  // The record borrows the document id, so the caller's id must stay in place until this task has
  // finished.
  co_return co_await through_hook(
      record::RemoveSubscriptionIdRecord{record::CollName(collection), record::DocIdRef::borrowed(document),
                                         kDefaultIdSubPriority},
      tx);
}

namespace {

// What a scanned document's local id subscription calls for: the record to write, if any, and
// whether the document has just entered the local subscriptions.
struct IdSubChangeAction {
  enum class Write { None, Add, Remove } write = Write::None;
  bool entered = false;
};

IdSubChangeAction id_sub_change_action(const ScanFlavor& flavor, bool matches, bool subscribed) noexcept {
  using Write = IdSubChangeAction::Write;
  // Entering is reported even when the flavor writes no additions: under SummaryRequests a new
  // match gives no record but still true. The caller therefore cannot read true as "a record was
  // written".
  if (matches && !subscribed) return {writes_id_sub_additions(flavor) ? Write::Add : Write::None, true};
  if (!matches && subscribed && writes_id_sub_removals(flavor)) return {Write::Remove, false};
  return {};
}

}  // namespace

std::optional<bool> id_sub_change_without_record(const ScanFlavor& flavor,
                                                 const store::subscription::types::StoreQuerySet& local,
                                                 std::uint8_t match_flags, std::optional<metadata::IdSubs> stored_word) {
  if (is_everything(local)) return false;
  const bool hit = (match_flags & scan_match::kLocalIdSubFilterHit) != 0;
  // A hit may be false, so it needs the stored word; a word of 0 is a known answer, unlike none.
  // Without a hit the document counts as unsubscribed and no read is needed.
  if (hit && !stored_word) return std::nullopt;
  const bool subscribed = hit && metadata::party_byte(*stored_word, metadata::Party::Local) != 0;
  const auto action = id_sub_change_action(flavor, (match_flags & scan_match::kLocalQuery) != 0, subscribed);
  // For DiffSync, flags 0x01 call for an addition, so the answer is none; flags 0x00 need nothing
  // and give false.
  if (action.write != IdSubChangeAction::Write::None) return std::nullopt;
  return action.entered;
}

namespace {

// Writes the record a scanned document's local id subscription calls for, if any; whether it
// enters the remote's id subscriptions.
error::Result<bool> write_id_sub_change(const ScanFlavor& flavor, const WriteHookContext& tx, std::string_view collection,
                                        const types::DocumentId& document, bool matches, bool subscribed) {
  const auto action = id_sub_change_action(flavor, matches, subscribed);
  using Write = IdSubChangeAction::Write;
  if (action.write == Write::None) return action.entered;
  record::Record change = action.write == Write::Add
                              ? record::Record(record::AddSubscriptionIdRecord{record::CollName(collection),
                                                                               record::DocIdRef::borrowed(document),
                                                                               kDefaultIdSubPriority})
                              : record::Record(record::RemoveSubscriptionIdRecord{record::CollName(collection),
                                                                                  record::DocIdRef::borrowed(document),
                                                                                  kDefaultIdSubPriority});
  // The plain hook is not awaited, which lets callers that are not coroutines write the record
  // too.
  if (auto w = on_plain_update_tx(std::move(change), tx); !w) return std::unexpected(std::move(w.error()));
  return action.entered;
}

}  // namespace

// Two layers of answer: an empty optional means that nothing was written and the word must be read
// first, while a contained error means the write itself failed.
std::optional<error::Result<bool>> write_id_sub_change_records_known(
    const ScanFlavor& flavor, const WriteHookContext& tx, const store::subscription::types::StoreQuerySet& local,
    std::string_view collection, const types::DocumentId& document, std::uint8_t match_flags,
    std::optional<metadata::IdSubs> stored_word) {
  if (is_everything(local)) return false;
  const bool hit = (match_flags & scan_match::kLocalIdSubFilterHit) != 0;
  if (hit && !stored_word) return std::nullopt;
  const bool subscribed = hit && metadata::party_byte(*stored_word, metadata::Party::Local) != 0;
  return write_id_sub_change(flavor, tx, collection, document, (match_flags & scan_match::kLocalQuery) != 0, subscribed);
}

runtime::Task<error::Result<bool>> write_id_sub_change_records(const ScanFlavor& flavor, const WriteHookContext& tx,
                                                               const store::subscription::types::StoreQuerySet& local,
                                                               std::string_view collection,
                                                               const types::DocumentId& document,
                                                               std::uint8_t match_flags,
                                                               std::optional<metadata::IdSubs> stored_word) {
  // Reaching past this point implies a filter hit without a known word, and nothing written yet,
  // so the write below cannot duplicate a record.
  if (auto known = write_id_sub_change_records_known(flavor, tx, local, collection, document, match_flags, stored_word)) {
    co_return std::move(*known);
  }
  // The filter only narrows the reads down; the stored entry decides.
  auto held = co_await holds_local_id_sub(tx.txn, collection, document);
  if (!held) co_return std::unexpected(std::move(held.error()));
  // With flags 0x03 and no local byte stored, the hit was false: the document counts as newly
  // entered, and DiffSync writes an addition.
  co_return write_id_sub_change(flavor, tx, collection, document, (match_flags & scan_match::kLocalQuery) != 0, *held);
}

}  // namespace zelto::sync_docs::update
