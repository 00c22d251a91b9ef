#include "lume_peer_store/sync/sync_store.h"

#include <algorithm>
#include <map>
#include <span>
#include <string_view>

#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>

#include "logging/log.h"
#include "logging/panic.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/collection/diff_merge.h"
#include "lume_peer_store/sync_scan/sync_scan_cursor.h"
#include "lume_peer_store/tables/store_caches.h"
#include "store/wakeup.h"
#include "zql_shared/collection_change_notifier.h"

namespace zelto::lume_peer_store::sync {

namespace {

constexpr std::string_view kTarget = "zelto_lume_peer_store::lume_peer_store";

using collection::ReceivedDiff;
using store::sync_store::DiffBatchEntry;
using store::sync_store::DocumentKey;
using store::sync_store::QuerySubscriptions;
using store::sync_store::SubscriptionScanInputs;
using store::subscription::scan::ScanItem;
using store::subscription::scan::ScanStream;
using store::sync_store::SummariesById;
using store::sync_store::SummaryStream;

std::string_view view_of(const types::DocumentId& id) {
  const auto b = id.bytes();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The diffs of one collection gathered so far.
struct Group {
  std::vector<std::size_t> positions;
  std::vector<ReceivedDiff> diffs;
  // Open addressing in one block: a node each would be made for every diff of a bulk.
  boost::unordered_flat_set<std::string_view, std::hash<std::string_view>> ids;
};

// Merges a group's diffs and writes their outcomes at the group's positions.
runtime::Task<Result<void>> merge_group(const lume_peer_store::LumePeerStore& store, transaction::WriteTransaction& txn,
                                        const std::string& name, std::vector<std::size_t> positions,
                                        std::vector<ReceivedDiff> diffs, std::vector<std::uint8_t>& outcomes) {
  auto coll = traits::collection(store, std::string_view(name));
  if (!coll) co_return std::unexpected(std::move(coll.error()));
  auto merged = co_await coll->update_with_diffs_batch(txn, std::move(diffs));
  if (!merged) co_return std::unexpected(std::move(merged.error()));
  const std::size_t n = std::min(merged->size(), positions.size());
  for (std::size_t k = 0; k < n; ++k) outcomes[positions[k]] = (*merged)[k];
  co_return Result<void>{};
}

// The summaries of the keyed documents, collection by collection.
class KeyedSummaries final : public SummaryStream {
 public:
  using Groups = std::map<std::string, std::pair<std::shared_ptr<const std::string>, std::vector<types::DocumentId>>>;

  KeyedSummaries(lume_peer_store::LumePeerStore store, transaction::ReadTransaction& txn, Groups groups)
      : store_(std::move(store)), txn_(txn), groups_(std::move(groups)), next_group_(groups_.begin()) {}

  runtime::Task<std::optional<Item>> next() override {
    for (;;) {
      if (current_) {
        auto item = co_await current_->next();
        if (item) {
          if (!*item) co_return Item(std::unexpect, std::move(item->error()));
          co_return summary_of(std::move(**item));
        }
        current_.reset();
      }
      if (next_group_ == groups_.end()) co_return std::nullopt;
      auto& [name, group] = *next_group_++;
      current_name_ = group.first;
      auto coll = traits::collection(store_, current_name_);
      if (!coll) co_return Item(std::unexpect, std::move(coll.error()));
      auto stream = co_await coll->get_multiple_with_tombstone(txn_, group.second);
      if (!stream) co_return Item(std::unexpect, std::move(stream.error()));
      current_.emplace(std::move(*stream));
    }
  }

 private:
  Item summary_of(store::document::Document doc) const {
    // The stream's own copy gives its summary up without copying it.
    std::expected<crdt::Summary, crdt::Error> summary =
        doc.shares_crdt() ? doc.crdt().summary() : std::move(doc).into_crdt().into_summary();
    if (!summary) return Item(std::unexpect, Error::crdt_document(doc.id(), std::move(summary.error())));
    return Item(std::pair(DocumentKey{current_name_, doc.id()}, std::move(*summary)));
  }

  lume_peer_store::LumePeerStore store_;
  transaction::ReadTransaction& txn_;
  Groups groups_;
  Groups::iterator next_group_;
  std::shared_ptr<const std::string> current_name_;
  std::optional<DocumentStream> current_;
};

// The keyed documents (tombstones included) of each collection, ascending by name, in the order
// their ids were given.
using KeyGroups = std::map<std::string, std::pair<std::shared_ptr<const std::string>, std::vector<types::DocumentId>>>;

KeyGroups group_by_collection(std::vector<DocumentKey> keys) {
  KeyGroups groups;
  for (auto& key : keys) {
    auto it = groups.find(*key.collection);
    if (it == groups.end()) {
      it = groups.emplace(*key.collection, std::pair(key.collection, std::vector<types::DocumentId>{})).first;
    }
    it->second.second.push_back(std::move(key.id));
  }
  return groups;
}

// The ids of one read by key of the appended documents. A multi-key read sizes its row channel by
// its key count and fills it without waiting for the consumer, so one read of every appended id
// (every document the remote holds by id, on each update) would hold all their rows at once.
inline constexpr std::size_t kAppendedIdsPerRead = 512;

// The scan without the appended keys' documents, then those documents read by key, a slice of
// ids at a time: each (collection, id) comes once, after everything the scan found.
class AppendedDocsSource final : public ScanStream::Source {
 public:
  using Item = ScanStream::Item;

  AppendedDocsSource(lume_peer_store::LumePeerStore store, transaction::ReadTransaction& txn, ScanStream scan,
                     std::vector<DocumentKey> keys)
      : store_(std::move(store)), txn_(txn), scan_(std::move(scan)) {
    for (const auto& key : keys) appended_.emplace(*key.collection, std::string(view_of(key.id)));
    groups_ = group_by_collection(std::move(keys));
    next_group_ = groups_.begin();
  }

  runtime::Task<std::optional<Item>> next() override {
    while (!scan_.is_finished()) {
      auto item = co_await scan_.next();
      if (!item) break;
      if (*item && appended_.contains({*(*item)->collection, std::string(view_of((*item)->document.id()))})) continue;
      co_return item;
    }
    for (;;) {
      if (current_) {
        auto doc = co_await current_->next();
        if (doc) {
          if (!*doc) co_return Item(std::unexpect, std::move(doc->error()));
          co_return ScanItem{current_name_, std::move(**doc)};
        }
        current_.reset();
      }
      if (next_group_ != groups_.end() && next_id_ == next_group_->second.second.size()) {
        ++next_group_;
        next_id_ = 0;
      }
      if (next_group_ == groups_.end()) co_return std::nullopt;
      const auto& [name, group] = *next_group_;
      current_name_ = group.first;
      auto coll = traits::collection(store_, std::string_view(*current_name_));
      if (!coll) co_return Item(std::unexpect, std::move(coll.error()));
      const std::size_t n = std::min(kAppendedIdsPerRead, group.second.size() - next_id_);
      auto stream = co_await coll->get_multiple_with_tombstone(
          txn_, std::span<const types::DocumentId>(group.second).subspan(next_id_, n));
      if (!stream) co_return Item(std::unexpect, std::move(stream.error()));
      next_id_ += n;
      current_.emplace(std::move(*stream));
    }
  }

 private:
  lume_peer_store::LumePeerStore store_;
  transaction::ReadTransaction& txn_;
  ScanStream scan_;
  std::set<std::pair<std::string, std::string>> appended_;
  KeyGroups groups_;
  KeyGroups::iterator next_group_;
  // The first id of next_group_ not read yet.
  std::size_t next_id_ = 0;
  std::shared_ptr<const std::string> current_name_;
  std::optional<DocumentStream> current_;
};

}  // namespace

ScanStream append_docs(lume_peer_store::LumePeerStore store, transaction::ReadTransaction& txn, ScanStream scan,
                       std::vector<DocumentKey> keys) {
  return ScanStream(std::make_unique<AppendedDocsSource>(std::move(store), txn, std::move(scan), std::move(keys)));
}

runtime::Task<Result<QuerySubscriptions>> query_subscriptions(lume_peer_store::LumePeerStore store,
                                                              transaction::ReadTransaction& txn,
                                                              SubscriptionScanInputs inputs) {
  if (inputs.additional == nullptr) zelto::panic("a subscription scan is given an additional query set");
  std::vector<const store::subscription::types::StoreQuerySet*> sets;
  sets.reserve(inputs.subscriptions.size());
  for (const auto& [priority, set] : inputs.subscriptions) sets.push_back(set);
  const auto merged = store::subscription::types::StoreQuerySet::merge_all(sets);

  store::subscription::engine::IdFilters prioritised;
  sync_scan::SyncScanInputs scan_inputs;
  if (inputs.id_subscriptions) {
    for (const auto& [priority, filter] : inputs.id_subscriptions->filters) {
      prioritised.emplace_back(priority, filter);
      scan_inputs.id_filters.push_back(filter);
    }
    scan_inputs.extra_filter = inputs.id_subscriptions->extra_filter;
  }

  auto version = co_await target_crdt_version(store.caches(), txn);
  if (!version) co_return std::unexpected(std::move(version.error()));

  scan_inputs.start = inputs.start;
  scan_inputs.subscriptions = &merged;
  scan_inputs.additional = inputs.additional;
  scan_inputs.excluded = inputs.excluded;
  auto cursor = co_await sync_scan::build_sync_scan_cursor(store, txn, scan_inputs);
  if (!cursor) co_return std::unexpected(std::move(cursor.error()));
  ScanStream stream = inputs.appended.empty()
                          ? std::move(*cursor)
                          : append_docs(store.retain(), txn, std::move(*cursor), std::move(inputs.appended));

  store::subscription::engine::Evaluator evaluator(inputs.subscriptions, *inputs.additional,
                                                   std::span<const std::string_view>(inputs.excluded.data(), inputs.excluded.size()),
                                                   std::move(prioritised), scan_inputs.extra_filter);
  if (inputs.id_subscriptions) inputs.id_subscriptions->pending.reset();
  co_return QuerySubscriptions{std::move(evaluator), std::move(stream), txn.id()};
}

runtime::Task<Result<std::vector<std::uint8_t>>> insert_diffs_batch(lume_peer_store::LumePeerStore store,
                                                                    transaction::WriteTransaction& txn,
                                                                    std::span<const DiffBatchEntry> batch,
                                                                    std::set<std::string>* touched) {
  std::vector<std::uint8_t> outcomes(batch.size(), 0);
  if (batch.empty()) co_return outcomes;

  // Every id is checked before any of them keys a read or a row.
  std::vector<types::DocumentId> ids;
  ids.reserve(batch.size());
  for (const auto& entry : batch) {
    auto id = types::DocumentId::from_untrusted_tlv(entry.document_id);
    if (!id) {
      co_return std::unexpected(Error::other(store::error::dyn_error(
          fmt::format("Invalid document id in a received diff: {}", id.error().message))));
    }
    ids.push_back(std::move(*id));
  }

  std::map<std::string, Group, std::less<>> groups;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const DiffBatchEntry& entry = batch[i];
    auto it = groups.find(entry.collection);
    if (it == groups.end()) {
      it = groups.emplace(std::string(entry.collection), Group{}).first;
      // Room for every diff still to come: a growing vector would copy the diffs it holds.
      it->second.positions.reserve(batch.size() - i);
      it->second.diffs.reserve(batch.size() - i);
      it->second.ids.reserve(batch.size() - i);
    }
    Group& group = it->second;
    if (!group.ids.insert(view_of(ids[i])).second) {
      // A second diff for a document of the group: what came before it is merged first.
      auto positions = std::exchange(group.positions, {});
      auto diffs = std::exchange(group.diffs, {});
      group.ids.clear();
      if (auto r = co_await merge_group(store, txn, it->first, std::move(positions), std::move(diffs), outcomes); !r) {
        co_return std::unexpected(std::move(r.error()));
      }
      group.ids.insert(view_of(ids[i]));
      group.positions.reserve(batch.size() - i);
      group.diffs.reserve(batch.size() - i);
    }
    group.positions.push_back(i);
    group.diffs.emplace_back(ids[i], std::move(*entry.diff));
  }

  for (auto& [name, group] : groups) {
    if (touched != nullptr) touched->insert(name);
    auto hint = txn.try_set_current_operation_hint(std::string(kIntegrateDiffsHint) + logging::schema_text(name));
    auto r = co_await merge_group(store, txn, name, std::move(group.positions), std::move(group.diffs), outcomes);
    if (!r) co_return std::unexpected(std::move(r.error()));
  }
  co_return outcomes;
}

namespace {

// Whether the commit of `txn` has names to look up or record in "__collections": a collection it
// changed that the store has not recorded, or recorded names that may be gone.
bool has_names_to_record(const lume_peer_store::LumePeerStore& store, const transaction::WriteTransaction& txn) {
  if (txn.collection_names_changed() || txn.epoch_bumped()) return true;
  const auto& recorded = store.caches().recorded_collections;
  for (const auto& name : txn.collections_changed()) {
    if (!recorded.contains(*name)) return true;
  }
  return false;
}

// The commit that records the names first.
runtime::Task<Result<void>> record_and_commit(lume_peer_store::LumePeerStore store, transaction::WriteTransaction txn) {
  auto collections = traits::collection(store, kCollectionsCollection);
  if (!collections) co_return std::unexpected(std::move(collections.error()));
  const auto changed = txn.take_collections_changed();
  auto& recorded = store.caches().recorded_collections;
  // Read before this commit records any name: its own records change "__collections" too.
  const bool names_may_be_gone = txn.collection_names_changed() || txn.epoch_bumped();
  if (names_may_be_gone) recorded.forget_all();
  const std::uint64_t generation = recorded.generation();
  std::vector<std::string> learned;
  std::size_t written = 0;
  for (const auto& name : changed) {
    if (!names_may_be_gone && recorded.contains(*name)) continue;
    auto id = types::DocumentId::try_from_untrusted_str(*name);
    if (!id) {
      auto error = Error::other(store::error::dyn_error(
          fmt::format("Collection name cannot be recorded as a document id: {}", id.error().to_string())));
      ZLOG_WARN(kTarget, fmt::format("Error storing collection {}: {}", logging::schema_text(*name), error.log_text()));
      co_return std::unexpected(std::move(error));
    }
    auto existing = co_await collections->get(txn, *id);
    if (!existing) co_return std::unexpected(std::move(existing.error()));
    if (*existing) {
      learned.push_back(*name);
      continue;
    }
    // What the insert leaves is learned by a later commit's look-up: over a tombstone, an
    // initial insert writes nothing.
    types::Value::Object object;
    object.insert_or_assign("name", types::Value::string(*name));
    auto inserted = co_await collections->insert_value_with_strategy(
        txn, std::move(*id), types::Value::object(std::move(object)), collection::WriteStrategy::InsertInitialIfAbsent);
    if (!inserted) {
      ZLOG_WARN(kTarget,
                fmt::format("Error storing collection {}: {}", logging::schema_text(*name), inserted.error().log_text()));
      co_return std::unexpected(std::move(inserted.error()));
    }
    ++written;
  }
  auto committed = co_await std::move(txn).commit();
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  recorded.learn(generation, std::move(learned));
  if (written > 0) {
    ZLOG_DEBUG(kTarget, "collections recorded", logging::field("count", written));
    // Live queries over "system:collections" learn of the new names from the instance's
    // collection-change notifier; a store opened without one (tests, tools) has nobody to tell.
    if (auto notifier = store.registry().try_get<zql_shared::CollectionChangeNotifier>()) {
      notifier->notify(std::string(zql_shared::system_collections::kCollections));
    }
  }
  co_return Result<void>{};
}

}  // namespace

// A plain call picks the road: most commits change only collections already recorded and go
// straight to the commit. What it reads cannot change before the task runs, since the open write
// transaction keeps every other commit out.
runtime::Task<Result<void>> commit(lume_peer_store::LumePeerStore store, transaction::WriteTransaction txn) {
  if (has_names_to_record(store, txn)) return record_and_commit(std::move(store), std::move(txn));
  // The commit's task refers to nothing of `txn`, which may go as this call returns.
  return std::move(txn).commit();
}

// ---------------------------------------------------------------- LumePeerSyncStore

runtime::Task<Result<transaction::ReadTransaction>> LumePeerSyncStore::read_transaction() const {
  return store_.read_transaction();
}

runtime::Task<Result<transaction::WriteTransaction>> LumePeerSyncStore::write_transaction(
    store_write_transaction_context::WriteTransactionContext context) const {
  return store_.write_transaction(std::move(context));
}

runtime::Task<Result<std::vector<std::uint8_t>>> LumePeerSyncStore::insert_diffs_batch(
    transaction::WriteTransaction& txn, std::span<const DiffBatchEntry> batch, std::set<std::string>* touched) const {
  return sync::insert_diffs_batch(store_, txn, batch, touched);
}

runtime::Task<Result<SummariesById>> LumePeerSyncStore::query_summaries_by_id(transaction::ReadTransaction& txn,
                                                                             std::vector<DocumentKey> keys) const {
  SummariesById out{std::make_unique<KeyedSummaries>(store_, txn, group_by_collection(std::move(keys))), txn.id()};
  co_return out;
}

store::sync_scope::SyncScopes LumePeerSyncStore::get_sync_scopes() const {
  logging::Span span(logging::Level::Info, "get_sync_scopes");
  auto entered = span.enter();
  return store_.sync_scopes().get();
}

runtime::Task<Result<QuerySubscriptions>> LumePeerSyncStore::query_subscriptions(transaction::ReadTransaction& txn,
                                                                                SubscriptionScanInputs inputs) const {
  return sync::query_subscriptions(store_, txn, std::move(inputs));
}

runtime::Task<reriziduv::Receiver<store::wakeup::SharedCommitEvent>> LumePeerSyncStore::get_lossy_commit_event_receiver()
    const {
  co_return store_.change_listener().subscribe();
}

runtime::Task<Result<std::uint64_t>> LumePeerSyncStore::epoch(transaction::ReadTransaction& txn) const {
  return store_.epoch(txn);
}

runtime::Task<Result<std::uint64_t>> LumePeerSyncStore::epoch(transaction::WriteTransaction& txn) const {
  return store_.epoch(txn);
}

runtime::Task<Result<void>> LumePeerSyncStore::commit(transaction::WriteTransaction txn) const {
  return sync::commit(store_, std::move(txn));
}

}  // namespace zelto::lume_peer_store::sync
