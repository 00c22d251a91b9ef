/*
 * Builds the stream of documents a sync scan reads, tombstones included. A parameter decides
 * between one pass over each collection and one pass per subscription; both are put together from
 * two readers, one for rows changed since a commit and one for whole collections. The streams are
 * pulled: next on the outermost source asks the ones inside it until an item comes, and nullopt
 * means the end. Failures while a cursor is being built are returned as its result, whereas a
 * failure while reading travels through the stream as an error item.
 */
#include "lume_peer_store/sync_scan/sync_scan_cursor.h"

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_set>
#include <utility>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "lume_peer_store/collection/collection_rows.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/tables/store_caches.h"
#include "lume_peer_store/tables/undecodable_row.h"
#include "service_registry/service_registry.h"
#include "store/doc_id_filter.h"
#include "store/query/expression.h"
#include "types/ids/document_id.h"

namespace zelto::lume_peer_store::sync_scan {

namespace {

using store::error::Error;
using store::error::Result;
using store::subscription::scan::ScanItem;
using lume_peer_store::LumePeerStore;
using Item = ScanStream::Item;
using CollectionName = std::shared_ptr<const std::string>;

// For rows with a damaged key. A row whose value does not decode is reported under the document
// cache's own message.
constexpr std::string_view kUndecodableMessage = "skipping undecodable document during sync scan";

// One collection table's changed rows.
struct ChangedTable {
  // Shared by all items of the table, so a row costs a reference count and not a copy of the name.
  CollectionName collection;
  store_backend::RowStream rows;
};

// Yields the changed rows table by table in the order given. The row streams are open before the
// source is made; decoding happens one row at a time as the caller pulls.
class ChangedRowsSource final : public ScanStream::Source {
 public:
  ChangedRowsSource(LumePeerStore store, std::vector<ChangedTable> tables, crdt::CRDTVersion version)
      : store_(std::move(store)), tables_(std::move(tables)), version_(version) {}

  runtime::Task<std::optional<Item>> next() override {
    while (index_ < tables_.size()) {
      auto& table = tables_[index_];
      auto row = co_await table.rows.next();
      if (!row) {
        // A table that has ended is not asked again, and since index_ only grows, the source stays
        // ended once the last table is done.
        ++index_;
        continue;
      }
      // A read error is handed on without moving index_, so the following call goes back to the
      // same table.
      if (!*row) co_return Item(std::unexpect, Error(std::move(row->error())));
      co_return decode(table.collection, **row);
    }
    co_return std::nullopt;
  }

 private:
  // Turns a row into a document or an error item. A row that cannot be decoded does not end the
  // stream: the next call goes on with the row after it.
  Item decode(const CollectionName& collection, const store_backend::Row& row) {
    // The key is checked rather than trusted: a damaged key becomes an error item, as a damaged
    // value does.
    auto view = types::DocumentIdView::from_bytes(row.key);
    if (!view) {
      report_undecodable_row(kUndecodableMessage, *collection, damaged_key_text(row.key), row.value,
                             "invalid document id");
      return Item(std::unexpect, Error::database_message("invalid document id in collection " + *collection));
    }
    // May skip the check only because the view above has just accepted the same bytes; this must
    // stay behind that test.
    auto id = types::DocumentId::from_tlv_unchecked(row.key);
    // Decoded here rather than through the document cache: a changed row is read once by this
    // scan, and a bulk's new rows would only push out what the store's other readers cached,
    // under the lock they wait on.
    auto doc = store::document::Document::from_raw_data(id, row.value, version_);
    if (!doc) {
      // The log text is taken before the error is moved into the item below, so the two statements
      // cannot change places.
      document_cache::report_undecodable(collection::detail::kCacheSkipMessage, *collection, id, row.value,
                                         doc.error().log_text());
      return Item(std::unexpect, Error::document(std::move(doc.error())));
    }
    // The evaluator asks every scanned document whether it is deleted, and the update built from
    // the scan asks its summary next: one pass over the stored member answers both, where each
    // question would walk it again.
    (void)doc->crdt().is_tombstone_keeping_summary();
    return ScanItem{collection, std::move(*doc)};
  }

  LumePeerStore store_;
  std::vector<ChangedTable> tables_;
  crdt::CRDTVersion version_;
  std::size_t index_ = 0;
};

// Fits the document cache's stream to the Source interface by moving collection and document over.
// Whole-collection scans thus read through the cache, unlike the changed rows above.
class CountingSource final : public ScanStream::Source {
 public:
  explicit CountingSource(document_cache::DocCountingStream inner) : inner_(std::move(inner)) {}

  runtime::Task<std::optional<Item>> next() override {
    auto item = co_await inner_.next();
    if (!item) co_return std::nullopt;
    if (!*item) co_return Item(std::unexpect, std::move(item->error()));
    co_return ScanItem{std::move((*item)->collection), std::move((*item)->document)};
  }

 private:
  document_cache::DocCountingStream inner_;
};

// The streams one after the other; with `dedup`, a (collection, id) already yielded is dropped.
class ChainSource final : public ScanStream::Source {
 public:
  ChainSource(std::vector<ScanStream> parts, bool dedup) : parts_(std::move(parts)), dedup_(dedup) {}

  runtime::Task<std::optional<Item>> next() override {
    while (index_ < parts_.size()) {
      auto item = co_await parts_[index_].next();
      if (!item) {
        // Assigning an empty stream destroys the finished part, so its resources are released
        // before the next part is read.
        parts_[index_] = ScanStream();
        ++index_;
        continue;
      }
      // Only documents are compared; error items pass through even when two parts meet the same
      // bad row. The set gains an entry for each distinct document and keeps it until the source
      // is destroyed.
      if (dedup_ && *item) {
        const auto id = (*item)->document.id().bytes();
        std::string key = *(*item)->collection;
        // The byte 0xFF does not occur in UTF-8 text, so for such names the joined key splits in
        // just one way. Without it, name "ab" with id bytes "c" and name "a" with "bc" would count
        // as the same document.
        key.push_back('\xFF');
        key.append(reinterpret_cast<const char*>(id.data()), id.size());
        if (!seen_.insert(std::move(key)).second) continue;
      }
      co_return item;
    }
    co_return std::nullopt;
  }

 private:
  std::vector<ScanStream> parts_;
  bool dedup_;
  std::size_t index_ = 0;
  std::unordered_set<std::string> seen_;
};

class FilterSource final : public ScanStream::Source {
 public:
  FilterSource(ScanStream inner, std::function<bool(const ScanItem&)> keep)
      : inner_(std::move(inner)), keep_(std::move(keep)) {}

  runtime::Task<std::optional<Item>> next() override {
    for (;;) {
      auto item = co_await inner_.next();
      // The order of the tests matters: the end and error items return before keep_ is reached, so
      // the predicate is only ever given a real document.
      if (!item || !*item || keep_(**item)) co_return item;
    }
  }

 private:
  ScanStream inner_;
  std::function<bool(const ScanItem&)> keep_;
};

// With no parts the stream ends at the first call, so callers need no special case when nothing is
// to be scanned.
ScanStream chain(std::vector<ScanStream> parts, bool dedup) {
  return ScanStream(std::make_unique<ChainSource>(std::move(parts), dedup));
}

bool is_excluded(const SyncScanInputs& inputs, std::string_view collection) {
  return std::find(inputs.excluded.begin(), inputs.excluded.end(), collection) != inputs.excluded.end();
}

// Without a registered parameter store the answer is false, which selects the per-collection
// cursor.
bool per_subscription_enabled(const LumePeerStore& store) {
  auto params = store.registry().try_get<configuration::ParameterStore>();
  return params && params->get<bool>(kPerSubscriptionParameter);
}

// The store's collections that are not excluded.
runtime::Task<Result<std::vector<std::string>>> all_collections_but_excluded(ReadTransaction& txn,
                                                                            const SyncScanInputs& inputs) {
  auto names = co_await collection_names_with_transaction(txn, /*include_internal=*/true);
  if (!names) co_return std::unexpected(std::move(names.error()));
  std::erase_if(*names, [&](const std::string& n) { return is_excluded(inputs, n); });
  co_return std::move(*names);
}

// A scan of some collections: changed rows from S when `incremental` and the scan starts at a
// commit, else whole.
runtime::Task<Result<ScanStream>> scan_of(const LumePeerStore& store, ReadTransaction& txn, const SyncScanInputs& inputs,
                                          std::vector<std::string> collections, bool incremental) {
  // Without a start commit there is nothing to count changes from, so even an incremental request
  // falls through to the whole scan.
  if (incremental && inputs.start.commit_id()) {
    // Named, not a temporary of the awaited call: the compiler's coroutine lowering destroys such
    // temporaries twice.
    std::function<bool(std::string_view)> include =
        [wanted = std::unordered_set<std::string>(collections.begin(), collections.end())](std::string_view c) {
          return wanted.contains(std::string(c));
        };
    co_return co_await changed_with_tombstones(store, txn, std::move(include), *inputs.start.commit_id());
  }
  co_return co_await documents_with_tombstones(store, txn, std::move(collections));
}

}  // namespace

// Opens each wanted table up front and leaves reading the rows to the stream. `include` is given
// the decoded collection name, not the table name.
runtime::Task<Result<ScanStream>> changed_with_tombstones(const LumePeerStore& store, ReadTransaction& txn,
                                                          std::function<bool(std::string_view collection)> include,
                                                          std::uint64_t since) {
  auto version = co_await target_crdt_version(store.caches(), txn);
  if (!version) co_return std::unexpected(std::move(version.error()));
  auto& backend = txn.backend();
  auto tables = co_await backend.list_tables_with_prefix(kCollectionTablePrefix);
  if (!tables) co_return std::unexpected(Error(std::move(tables.error())));
  std::vector<ChangedTable> changed;
  for (const auto& table_name : *tables) {
    // A table that has the prefix but whose name does not decode is passed over, as is one that
    // `include` turns down; neither is an error.
    auto collection = decode_collection_table_name(table_name);
    if (!collection || !include(*collection)) continue;
    auto table = co_await backend.open_table(table_name);
    if (!table) co_return std::unexpected(Error(std::move(table.error())));
    if (!*table) continue;
    // No key order is asked for, so callers must not rely on the order of rows within a
    // collection.
    auto rows = co_await backend.get_changed(**table, since, /*order_by_key=*/false);
    if (!rows) co_return std::unexpected(Error(std::move(rows.error())));
    // The name is moved out here, which is possible only because `include` has already seen it.
    changed.push_back({std::make_shared<const std::string>(std::move(*collection)), std::move(*rows)});
  }
  co_return ScanStream(std::make_unique<ChangedRowsSource>(store.retain(), std::move(changed), *version));
}

runtime::Task<Result<ScanStream>> documents_with_tombstones(const LumePeerStore& store, ReadTransaction& txn,
                                                            std::vector<std::string> collections) {
  auto version = co_await target_crdt_version(store.caches(), txn);
  if (!version) co_return std::unexpected(std::move(version.error()));
  co_return ScanStream(std::make_unique<CountingSource>(
      document_cache::documents_with_tombstones(store.caches().documents, txn.backend(), std::move(collections), *version)));
}

// Reads each candidate collection once, either its changes or the whole of it. The queries
// themselves are not tested here, so documents that match none of them come through as well.
runtime::Task<Result<ScanStream>> build_per_collection_cursor(const LumePeerStore& store, ReadTransaction& txn,
                                                              const SyncScanInputs& inputs) {
  const StoreQuerySet& subs = *inputs.subscriptions;
  const StoreQuerySet& additional = *inputs.additional;
  // all_of is true for an empty list, so having no id filters counts the same as having only empty
  // ones.
  const bool id_filters_empty = std::all_of(inputs.id_filters.begin(), inputs.id_filters.end(),
                                            [](const auto* f) { return f->is_empty(); });

  // Candidates in first-seen order, without duplicates or excluded names.
  std::vector<std::string> candidates;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string_view name) {
    if (is_excluded(inputs, name)) return;
    if (seen.emplace(name).second) candidates.emplace_back(name);
  };
  if (additional.collections() && (id_filters_empty || subs.collections())) {
    for (const auto& n : subs.collection_names()) add(*n);
    for (const auto& n : additional.collection_names()) add(*n);
  } else {
    // The named collections do not bound the scan in this branch, so each collection of the store
    // is a candidate, internal ones included; add still drops the excluded names.
    auto all = co_await collection_names_with_transaction(txn, /*include_internal=*/true);
    if (!all) co_return std::unexpected(std::move(all.error()));
    for (const auto& n : *all) add(n);
  }

  std::vector<std::string> full;
  std::vector<std::string> incremental;
  for (auto& c : candidates) {
    // Both sets must agree before a collection is read from the start commit on. If one set wants
    // a incrementally and b in full, a scan from a commit reads the changes of a and the whole of
    // b; a scan without a start commit reads both whole.
    const bool inc = inputs.start.commit_id() && subs.collection_fully_incremental(c) &&
                     additional.collection_fully_incremental(c);
    (inc ? incremental : full).push_back(std::move(c));
  }

  std::vector<ScanStream> parts;
  if (!incremental.empty()) {
    auto part = co_await scan_of(store, txn, inputs, std::move(incremental), true);
    if (!part) co_return std::unexpected(std::move(part.error()));
    parts.push_back(std::move(*part));
  }
  if (!full.empty()) {
    auto part = co_await documents_with_tombstones(store, txn, std::move(full));
    if (!part) co_return std::unexpected(std::move(part.error()));
    parts.push_back(std::move(*part));
  }
  // Needs no dedup: candidates are unique and each went into just one of the two lists, so no
  // collection is in both parts.
  co_return chain(std::move(parts), /*dedup=*/false);
}

// Gives each query a scan of its own, so a collection with three queries is read three times. A
// document can match in several parts, and the chain at the end removes the repeats.
runtime::Task<Result<ScanStream>> build_per_subscription_cursor(const LumePeerStore& store, ReadTransaction& txn,
                                                                const SyncScanInputs& inputs) {
  std::vector<ScanStream> parts;
  const std::array<const StoreQuerySet*, 2> sets = {inputs.subscriptions, inputs.additional};

  for (const auto* set : sets) {
    const auto* everything = set->everything();
    if (!everything) continue;
    auto names = co_await all_collections_but_excluded(txn, inputs);
    if (!names) co_return std::unexpected(std::move(names.error()));
    // This part has no filter, since a set that wants everything takes each document, deleted ones
    // too.
    auto part = co_await scan_of(store, txn, inputs, std::move(*names), set->all_incremental());
    if (!part) co_return std::unexpected(std::move(part.error()));
    parts.push_back(std::move(*part));
  }

  for (const auto* set : sets) {
    if (!set->collections()) continue;
    for (const auto& [collection, queries] : set->predicates_with_scan_mode()) {
      if (is_excluded(inputs, *collection)) continue;
      for (const auto& [query, mode] : queries) {
        std::vector<std::string> one(1, *collection);
        auto part = co_await scan_of(store, txn, inputs, std::move(one),
                                     mode == store::subscription::types::ScanMode::Incremental);
        if (!part) co_return std::unexpected(std::move(part.error()));
        // The query is captured by copy because the predicate runs while the stream is read, long
        // after this loop has ended.
        auto keep = [query](const ScanItem& item) {
          auto m = store::query::doc_matches_with_id(item.document.id(), item.document.crdt(), query->expression(),
                                                     /*exclude_tombstones=*/true);
          // A query that fails to evaluate counts as no match, so the document is left out of this
          // part and no error item appears. Tombstones do not match here either.
          return m.has_value() && *m;
        };
        parts.push_back(ScanStream(std::make_unique<FilterSource>(std::move(*part), std::move(keep))));
      }
    }
  }

  // Documents subscribed to by id.
  std::vector<const store::doc_id_filter::DocIdFilter*> filters;
  if (inputs.extra_filter) filters.push_back(inputs.extra_filter);
  filters.insert(filters.end(), inputs.id_filters.begin(), inputs.id_filters.end());
  auto names = co_await all_collections_but_excluded(txn, inputs);
  if (!names) co_return std::unexpected(std::move(names.error()));
  // Reads the changes whenever the scan starts at a commit, whatever modes the queries have, and
  // whole collections otherwise.
  auto by_id = co_await scan_of(store, txn, inputs, std::move(*names), /*incremental=*/true);
  if (!by_id) co_return std::unexpected(std::move(by_id.error()));
  // Only the pointers are moved into the predicate, so the filters themselves have to outlive the
  // stream. With no filters any_of is false and this part yields no documents.
  auto in_filter = [filters = std::move(filters)](const ScanItem& item) {
    // The fingerprint is computed once per document and then tried on each filter. It covers the
    // collection name as well, so equal ids in two collections are told apart.
    const auto fp = store::doc_id_filter::DocIdFilter::fingerprint(*item.collection, item.document.id().bytes());
    return std::any_of(filters.begin(), filters.end(), [fp](const auto* f) { return f->contains_fingerprint(fp); });
  };
  parts.push_back(ScanStream(std::make_unique<FilterSource>(std::move(*by_id), std::move(in_filter))));

  // Dedup keeps the first occurrence. A document with x = 5 that passes both x > 0 and x > 2
  // arrives from two parts and is yielded once.
  co_return chain(std::move(parts), /*dedup=*/true);
}

runtime::Task<Result<ScanStream>> build_sync_scan_cursor(const LumePeerStore& store, ReadTransaction& txn,
                                                         const SyncScanInputs& inputs) {
  // The parameter is read each time a cursor is built, so a change applies from the next scan on
  // and leaves running streams as they are.
  if (per_subscription_enabled(store)) co_return co_await build_per_subscription_cursor(store, txn, inputs);
  co_return co_await build_per_collection_cursor(store, txn, inputs);
}

}  // namespace zelto::lume_peer_store::sync_scan
