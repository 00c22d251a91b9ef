#include "core/store_access/core_collection.h"

#include <boost/asio/recycling_allocator.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logging/log.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/collection/zql_indexes.h"
#include "lume_peer_store/query/ql_predicate.h"
#include "lume_peer_store/tables/store_caches.h"
#include "lume_peer_store/zql_access_common.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "utils/task_executor.h"
#include "zql/exchange/async_exchange.h"
#include "zql/exchange/shared_state.h"
#include "zql/access/scan_descriptor.h"
#include "zql_shared/collection_change_notifier.h"

namespace zelto::core::store_access {

namespace {

namespace lps = lume_peer_store;
namespace common = lume_peer_store::zql_access_common;
namespace exchange = zql::exchange;
using zql::value::Item;
using zql::value::ScanItem;
using zql::value::TypeDefRef;
using lps::collection::Collection;

constexpr std::string_view kTarget = "zelto_core::zql::access";
// Rows a local scan reads per fill of its cursor.
constexpr std::size_t kScanFill = 64;
// Written documents at least this many are freed on the blocking pool.
constexpr std::size_t kFreedOnThePool = 256;

std::unexpected<errors::Error> failed(const CoreError& e) {
  return std::unexpected(to_engine_error(e));
}

std::expected<Collection, CoreError> obtain(const CoreState& state, const std::string& name) {
  return common::with_error<CoreError>(lps::traits::collection(state.store, name));
}

Item to_row(store::document::Document doc, const TypeDefRef& def, zql_shared::OnUnknownType rule) {
  auto [id, crdt] = std::move(doc).into_id_and_crdt();
  return Item::new_from_document(std::move(id), std::string(zql::value::kUnnested), std::move(crdt), def,
                                 rule);
}

runtime::Task<void> run_collection_scan(CoreState state, common::DocumentScan scan, common::ScanSenderPtr sender) {
  auto work = [&](auto& txn) -> runtime::Task<std::expected<void, CoreError>> {
    co_return common::with_error<CoreError>(co_await common::send_documents(txn, scan, *sender));
  };
  auto scanned = co_await state.read_in_transaction(work);
  if (!scanned) {
    auto error = to_engine_error(scanned.error());
    (void)co_await sender->error(std::move(error));
  }
  sender->close();
}

// A scan task's span: debug level, named after the task, a child of the span of the statement
// that started it, so that what the scan does is seen as part of that statement.
utils::TaskSpan scan_task_span(std::string_view name) {
  return utils::TaskSpan{logging::Span(logging::Level::Debug, name), name};
}

using StartSender = runtime::oneshot::Sender<std::expected<void, CoreError>>;

// Starts the index scan, reports the start through `started`, then forwards the entries.
runtime::Task<void> run_index_scan(CoreState state, std::shared_ptr<const zql_shared::IndexDescriptor> index,
                                   store_backend::IndexKeySpan span, common::EntrySenderPtr sender,
                                   StartSender started) {
  std::optional<StartSender> start(std::move(started));
  auto report = [&](std::expected<void, CoreError> outcome) {
    if (start) {
      (void)std::move(*start).send(std::move(outcome));
      start.reset();
    }
  };
  auto work = [&](auto& txn) -> runtime::Task<std::expected<bool, CoreError>> {
    auto stream = co_await lps::collection::zql_index_scan(state.store, txn, *index, span);
    if (!stream) co_return std::unexpected(CoreError::store(std::move(stream.error())));
    report(std::expected<void, CoreError>{});
    auto failure = co_await common::send_index_entries(*stream, *sender);
    stream = std::unexpected(store::error::Error::database_message("scan ended"));
    if (failure) co_return std::unexpected(CoreError::store(store::error::Error(std::move(*failure))));
    co_return true;
  };
  auto scanned = co_await state.read_in_transaction(work);
  if (!scanned) {
    // The definition is made of schema names; the span list holds the statement's values.
    ZLOG_ERROR(kTarget, "Error while performing the ZQL index scan: " + scanned.error().log_text(),
               logging::schema_name("idx_descriptor", fmt::format("{} on {} ({} keys)", index->index_name,
                                                                  index->collection, index->keys.size())),
               logging::redacted("span_list", span));
    if (start) {
      report(std::unexpected(scanned.error()));
    } else {
      // A scan that fails after it started ends with its error as the last item: closed without
      // one, the consumer would take the entries sent so far for the whole index.
      auto error = to_engine_error(scanned.error());
      (void)co_await sender->error(std::move(error));
    }
  }
  sender->close();
}

using Updates = std::vector<std::pair<store::document::Document, zql_shared::MapMutators>>;
using UpdatedDocuments = std::expected<std::vector<store::document::Document>, CoreError>;

// The stored document of a row read in this transaction, taken from the row; none when the row
// holds no document of its own id.
std::optional<store::document::Document> row_document(Item& row) {
  auto part = row.extract_field(zql::value::kUnnested);
  if (!part) return std::nullopt;
  auto* read = part->if_document();
  if (read == nullptr || read->id != row.id()) return std::nullopt;
  return store::document::Document(std::move(read->id), std::move(read->document));
}

// The rows' documents, mutated and written in one batch, under the transaction's operation hint.
// The rows were read in this transaction. While it has written nothing to the collection yet, each
// row's document is the stored one and need not be read again. A row whose document is gone by now
// has nothing to update.
runtime::Task<UpdatedDocuments> updated_documents(const Collection& collection, lps::by_id::WriteTxn& txn,
                                                  std::vector<std::pair<Item, zql_shared::MapMutators>>& rows,
                                                  const std::string& name, crdt::CRDTVersion target) {
  auto hint = txn.try_set_current_operation_hint("update");
  Updates updates;
  const bool rows_are_current = !txn.epoch_bumped() && !txn.collections_changed().contains_text(name);
  for (auto& [row, mutators] : rows) {
    if (rows_are_current) {
      // Taken in a plain call: the row's part would take room of its own in this frame.
      if (auto doc = row_document(row)) {
        updates.emplace_back(std::move(*doc), std::move(mutators));
        continue;
      }
    }
    auto doc = co_await collection.get(txn, row.id());
    if (!doc) co_return std::unexpected(CoreError::store(std::move(doc.error())));
    if (*doc) updates.emplace_back(std::move(**doc), std::move(mutators));
  }
  auto written = co_await collection.update_docs_with_mutations_batch(txn, std::move(updates), target);
  co_return common::with_error<CoreError>(std::move(written));
}

}  // namespace

// ---------------------------------------------------------------- datasource

std::expected<std::shared_ptr<const zql::access::CollectionDescriptor>, zql_shared::EvalError>
CoreDatasource::collection_descriptor(const resolver::collection::Collection& collection) const {
  return std::make_shared<const CoreCollectionDescriptor>(collection, state_.push_filters,
                                                          common::collection_type_def(collection));
}

std::expected<std::shared_ptr<zql::access::CollectionAccess>, zql_shared::EvalError> core_collection_access(
    const CoreState& state, const std::shared_ptr<const zql::access::CollectionDescriptor>& descriptor) {
  auto described = CoreCollectionDescriptor::ours(descriptor);
  if (!described) return std::unexpected(std::move(described.error()));
  // From the thread's recycling cache, as the access itself: one a collection a statement reads.
  return std::allocate_shared<CoreCollection>(boost::asio::recycling_allocator<CoreCollection>(), descriptor,
                                              **described, state);
}

std::expected<std::shared_ptr<zql::access::CollectionAccess>, zql_shared::EvalError> CoreDatasource::collection_access(
    const std::shared_ptr<const zql::access::CollectionDescriptor>& descriptor) const {
  return core_collection_access(state_, descriptor);
}

namespace {

// Runs `work(txn)` in the statement's transaction, or in a read transaction of its own when the
// statement has none.
template <class T, class F>
runtime::Task<std::expected<T, CoreError>> in_any_transaction(const CoreState& state, F work) {
  if (state.transaction.kind != TransactionKind::None) {
    co_return co_await state.read_in_transaction(work);
  }
  auto txn = co_await state.store.read_transaction();
  if (!txn) co_return std::unexpected(CoreError::store(std::move(txn.error())));
  auto result = co_await work(*txn);
  co_return result;
}

}  // namespace

runtime::Task<std::expected<std::vector<std::string>, errors::Error>> CoreDatasource::list_collections() const {
  auto collections = obtain(state_, "__collections");
  if (!collections) co_return failed(collections.error());
  auto work = [&](auto& txn) -> runtime::Task<std::expected<std::vector<std::string>, CoreError>> {
    co_return common::with_error<CoreError>(co_await common::collection_names(txn, *collections));
  };
  auto listed = co_await in_any_transaction<std::vector<std::string>>(state_, work);
  if (!listed) co_return failed(listed.error());
  co_return std::move(*listed);
}

runtime::Task<std::expected<bool, errors::Error>> CoreDatasource::is_collection(std::string name) const {
  auto collections = obtain(state_, "__collections");
  if (!collections) co_return failed(collections.error());
  auto id = types::DocumentId::try_from_untrusted_str(name);
  if (!id) co_return failed(CoreError::from_document_id_error(id.error()));
  auto work = [&](auto& txn) -> runtime::Task<std::expected<bool, CoreError>> {
    auto found = co_await collections->get(txn, *id);
    if (!found) co_return std::unexpected(CoreError::store(std::move(found.error())));
    co_return found->has_value();
  };
  auto found = co_await in_any_transaction<bool>(state_, work);
  if (!found) co_return failed(found.error());
  co_return *found;
}

// ---------------------------------------------------------------- collection

CoreCollection::CoreCollection(std::shared_ptr<const zql::access::CollectionDescriptor> descriptor,
                               const CoreCollectionDescriptor& described, CoreState state)
    : descriptor_(std::move(descriptor)),
      collection_(described.collection()),
      def_(described.type_def()),
      state_(std::move(state)) {}

runtime::Task<types::Value> CoreCollection::explain(const zql::access::ScanDescriptor&) {
  co_return types::Value();
}

std::unique_ptr<zql::access::Indexer> CoreCollection::indexer() {
  return std::make_unique<CoreIndexer>(collection_.name, state_, RowReading{def_, collection_.on_unknown_field_type});
}

runtime::Task<std::expected<std::uint64_t, CoreError>> CoreCollection::count() const {
  const std::string name = collection_.name;
  auto work = [&](auto& txn) -> runtime::Task<std::expected<std::uint64_t, CoreError>> {
    co_return common::with_error<CoreError>(co_await lps::collection_count(txn, name));
  };
  co_return co_await state_.read_in_transaction(work);
}

runtime::Task<std::expected<std::uint64_t, errors::Error>> CoreCollection::collection_count(
    const std::optional<zql_shared::ScalarExpr>&) {
  auto n = co_await count();
  if (!n) co_return failed(n.error());
  co_return *n;
}

runtime::Task<std::expected<zql::access::ScanReceiverPtr, errors::Error>> CoreCollection::collection_scan(
    const zql::access::ScanDescriptor& scan) {
  auto collection = obtain(state_, collection_.name);
  if (!collection) co_return failed(collection.error());
  if (state_.transaction.kind == TransactionKind::None) co_return failed(CoreError::no_transaction());
  auto [filter, rule] = common::scan_filter(collection_, scan);
  common::DocumentScan plan{std::move(*collection), std::move(filter), scan.offset.value_or(0),
                            scan_end_mark(scan.limit, scan.offset), def_, rule};
  auto ends = exchange::make_async_exchange<ScanItem, errors::Error>(common::kScanSlots, SIZE_MAX);
  (void)utils::TaskExecutor::current().spawn_unscoped(scan_task_span("store_collection_scan"),
                                                      run_collection_scan(state_, std::move(plan), std::move(ends.sender)));
  co_return std::move(ends.receiver);
}

namespace {

// A row of the cursor as the sink sees it, one object refilled for every row of a scan.
class InPlaceRow final : public zql::access::StoredRow {
 public:
  InPlaceRow(const TypeDefRef& def, zql_shared::OnUnknownType rule) : def_(def), rule_(rule) {}

  // Whether more rows are wanted.
  bool hand(lps::collection::DocumentCursor::Row& row, zql::access::ScanSink& sink) {
    row_ = &row;
    bool more = true;
    if (auto* document = row.in_place()) {
      // Refilled for each row: the sink may have moved parts of the last one away. The type
      // definition is shared by every row and is set again only when it was taken.
      if (part_) {
        part_->id = row.id();
        part_->document = std::move(*document);
        if (part_->def != def_) part_->def = def_;
        part_->rule = rule_;
      } else {
        part_.emplace(row.id(), std::move(*document), def_, rule_);
      }
      more = sink.accept_stored(*this);
    } else if (auto item = take()) {
      more = sink.accept(std::move(*item));
    }
    row_ = nullptr;
    return more;
  }

  ScanItem::Document& in_place() override { return *part_; }
  std::optional<ScanItem> take() override {
    auto document = row_->take();
    if (!document) return std::nullopt;
    auto [id, crdt] = std::move(*document).into_id_and_crdt();
    return ScanItem::document(std::move(id), std::move(crdt), def_, rule_);
  }

 private:
  const TypeDefRef& def_;
  zql_shared::OnUnknownType rule_;
  lps::collection::DocumentCursor::Row* row_ = nullptr;
  std::optional<ScanItem::Document> part_;
};

}  // namespace

runtime::Task<std::expected<void, errors::Error>> CoreCollection::scan_into(const zql::access::ScanDescriptor& scan,
                                                                           zql::access::ScanSink& sink) {
  auto collection = obtain(state_, collection_.name);
  if (!collection) co_return failed(collection.error());
  if (state_.transaction.kind == TransactionKind::None) co_return failed(CoreError::no_transaction());
  auto [filter, rule] = common::scan_filter(collection_, scan);
  const std::uint64_t offset = scan.offset.value_or(0);
  const std::uint64_t end = scan_end_mark(scan.limit, scan.offset);
  // The documents go to the sink as the cursor reads them, inside the work: the cursor reads
  // through the transaction and must end while the transaction is held. Each fill is a plain call
  // on this thread while the connection is free here.
  // A whole collection with no test of the store's own is read in place: each row goes to the
  // sink while the backend's step holds its bytes, and becomes an item only if the sink wants it.
  const bool in_place = !filter && offset == 0 && end == UINT64_MAX && sink.tests_in_place();
  auto work = [&](auto& txn) -> runtime::Task<std::expected<void, CoreError>> {
    auto cursor = co_await collection->document_cursor(txn, filter);
    if (!cursor) co_return std::unexpected(CoreError::store(std::move(cursor.error())));
    std::vector<lps::DocumentStream::Item> items;
    std::uint64_t seen = 0;
    bool more = true;
    bool wanted = true;
    InPlaceRow row_view{def_, rule};
    const lps::collection::DocumentCursor::Visitor visitor = [&](lps::collection::DocumentCursor::Row& row) {
      wanted = row_view.hand(row, sink);
      return wanted;
    };
    while (more && seen < end) {
      items.clear();
      // No more rows read than the scan can still hand on.
      const auto max = static_cast<std::size_t>(std::min<std::uint64_t>(kScanFill, end - seen));
      std::optional<lps::collection::DocumentCursor::Result> filled;
      if (in_place) {
        filled = cursor->try_visit(visitor, max);
        if (filled && !wanted) co_return std::expected<void, CoreError>{};
      } else {
        filled = cursor->try_fill(items, max);
      }
      if (!filled) filled = co_await cursor->fill(items, max);
      for (auto& item : items) {
        if (!item) co_return std::unexpected(CoreError::store(std::move(item.error())));
        if (seen++ < offset) continue;
        auto [id, crdt] = std::move(*item).into_id_and_crdt();
        if (!sink.accept(ScanItem::document(std::move(id), std::move(crdt), def_, rule))) co_return std::expected<void, CoreError>{};
        if (seen >= end) break;
      }
      if (!*filled) co_return std::unexpected(CoreError::store(std::move(filled->error())));
      more = **filled;
    }
    co_return std::expected<void, CoreError>{};
  };
  auto scanned = co_await state_.read_in_transaction(work);
  if (!scanned) co_return failed(scanned.error());
  co_return std::expected<void, errors::Error>{};
}

runtime::Task<std::expected<std::vector<ScanItem>, errors::Error>> CoreCollection::get_by_id(
    std::vector<types::Value> ids) {
  if (ids.empty()) co_return std::vector<ScanItem>{};
  auto collection = obtain(state_, collection_.name);
  if (!collection) co_return failed(collection.error());
  if (state_.transaction.kind == TransactionKind::None) co_return failed(CoreError::no_transaction());
  auto asked = common::asked_ids(ids);
  if (!asked) co_return failed(CoreError::from_document_id_error(asked.error()));
  auto work = [&](auto& txn) -> runtime::Task<std::expected<std::vector<ScanItem>, CoreError>> {
    co_return common::with_error<CoreError>(
        co_await common::documents_by_id(txn, *collection, *asked, def_, collection_.on_unknown_field_type));
  };
  auto found = co_await state_.read_in_transaction(work);
  if (!found) co_return failed(found.error());
  co_return std::move(*found);
}

runtime::Task<std::expected<zql::access::InsertOutcome, errors::Error>> CoreCollection::insert(
    std::map<types::DocumentId, zql_shared::MapMutators> documents, resolver::modification::ConflictStrategy strategy,
    bool with_rows) {
  return insert_documents(std::move(documents), strategy, with_rows);
}

runtime::Task<std::expected<zql::access::InsertOutcome, errors::Error>> CoreCollection::insert_fields(
    std::map<types::DocumentId, zql_shared::InsertFields> documents, resolver::modification::ConflictStrategy strategy,
    bool with_rows) {
  return insert_documents(std::move(documents), strategy, with_rows);
}

template <class ById>
runtime::Task<std::expected<zql::access::InsertOutcome, errors::Error>> CoreCollection::insert_documents(
    ById documents, resolver::modification::ConflictStrategy strategy, bool with_rows) {
  if (state_.transaction.kind == TransactionKind::None) zelto::panic("transaction");
  auto collection = obtain(state_, collection_.name);
  if (!collection) co_return failed(collection.error());
  const crdt::CRDTVersion target = state_.target_crdt_version;
  auto work = [&](lps::by_id::WriteTxn& txn) -> runtime::Task<std::expected<std::vector<store::document::Document>, CoreError>> {
    auto hint = txn.try_set_current_operation_hint("insert");
    if constexpr (std::is_same_v<ById, std::map<types::DocumentId, zql_shared::InsertFields>>) {
      co_return common::with_error<CoreError>(
          co_await collection->exec_insert_fields(txn, std::move(documents), strategy, target));
    } else {
      co_return common::with_error<CoreError>(
          co_await collection->exec_mutations(txn, std::move(documents), strategy, target));
    }
  };
  auto written = co_await state_.write_in_transaction(work);
  if (!written) co_return failed(written.error());
  zql::access::InsertOutcome outcome;
  outcome.ids.reserve(written->size());
  for (const auto& doc : *written) outcome.ids.push_back(doc.id());
  if (with_rows) {
    outcome.rows.reserve(written->size());
    for (auto& doc : *written) outcome.rows.push_back(to_row(std::move(doc), def_, collection_.on_unknown_field_type));
  } else if (written->size() >= kFreedOnThePool) {
    // Nothing reads the written documents any more. Taking thousands of decoded documents apart
    // is work the statement's caller need not wait for; a pool that refuses the job leaves them
    // to be freed here.
    (void)runtime::Handle::current().spawn_blocking("insert_written_free",
                                                    [documents = std::move(*written)]() mutable { documents.clear(); });
  }
  co_return outcome;
}

runtime::Task<std::expected<std::vector<Item>, errors::Error>> CoreCollection::update(
    std::vector<std::pair<Item, zql_shared::MapMutators>> rows, bool with_rows) {
  if (state_.transaction.kind == TransactionKind::None) co_return failed(CoreError::no_transaction());
  auto collection = obtain(state_, collection_.name);
  if (!collection) co_return failed(collection.error());
  const crdt::CRDTVersion target = state_.target_crdt_version;
  auto work = [&](lps::by_id::WriteTxn& txn) { return updated_documents(*collection, txn, rows, collection_.name, target); };
  auto written = co_await state_.write_in_transaction(work);
  if (!written) co_return failed(written.error());
  std::vector<Item> out;
  out.reserve(written->size());
  for (auto& doc : *written) {
    if (with_rows) {
      out.push_back(to_row(std::move(doc), def_, collection_.on_unknown_field_type));
    } else {
      out.push_back(Item::new_id_only(std::move(doc).into_id()));
    }
  }
  co_return out;
}

runtime::Task<std::expected<zql::access::RemoveOutcome, errors::Error>> CoreCollection::remove(
    std::vector<types::DocumentId> ids, zql_shared::ast::RemoveMode mode) {
  if (mode == zql_shared::ast::RemoveMode::Tombstone) {
    // Tombstones are never written by statements; the core's check refuses TOMBSTONE before this.
    co_return co_await CollectionAccess::remove(std::move(ids), mode);
  }
  if (state_.transaction.kind == TransactionKind::None) zelto::panic("transaction");
  auto collection = obtain(state_, collection_.name);
  if (!collection) co_return failed(collection.error());
  const bool evict = mode == zql_shared::ast::RemoveMode::Evict;
  auto work = [&](lps::by_id::WriteTxn& txn) -> runtime::Task<std::expected<std::vector<types::DocumentId>, CoreError>> {
    auto hint = txn.try_set_current_operation_hint(evict ? "evict" : "delete");
    std::vector<types::DocumentId> removed;
    if (!evict) {
      auto done = co_await collection->remove_docs_batch(txn, ids);
      if (!done) co_return std::unexpected(CoreError::store(std::move(done.error())));
      removed = std::move(*done);
    } else {
      // A document whose eviction failed fails the statement: committing it could keep index rows
      // of a row that is gone, and the statement would report nothing of it.
      auto evicted = co_await collection->evict_ids(txn, ids);
      for (auto& one : evicted) {
        if (!one) co_return std::unexpected(CoreError::store(std::move(one.error())));
        if (*one) removed.push_back(std::move(**one));
      }
    }
    co_return removed;
  };
  auto removed = co_await state_.write_in_transaction(work);
  if (!removed) co_return failed(removed.error());
  if (evict && !removed->empty() && state_.post_evict_hook && *state_.post_evict_hook) {
    std::vector<std::pair<std::string, types::DocumentId>> pairs;
    for (const auto& id : *removed) pairs.emplace_back(collection_.name, id);
    (*state_.post_evict_hook)(std::move(pairs));
  }
  zql::access::RemoveOutcome outcome;
  outcome.ids = std::move(*removed);
  co_return outcome;
}

// ---------------------------------------------------------------- indexes

runtime::Task<std::expected<std::vector<zql_shared::IndexDescriptor>, zql_shared::EvalError>> CoreIndexer::list_indexes(
    std::vector<zql_shared::IndexPath> paths) {
  auto work = [&](auto& txn) -> runtime::Task<std::expected<std::vector<zql_shared::IndexDescriptor>, CoreError>> {
    co_return common::with_error<CoreError>(
        co_await lps::collection::get_zql_indexes_for_collection(state_.store, txn, collection_, paths));
  };
  auto found = co_await state_.read_in_transaction(work);
  if (!found) co_return std::unexpected(zql_shared::EvalError::internal_execution_error(found.error().message()));
  co_return std::move(*found);
}

runtime::Task<std::expected<std::unique_ptr<zql::access::Index>, errors::Error>> CoreIndexer::index_by_name(std::string name) {
  // The planner found the index among the collection's cached definitions, which stay cached
  // until a transaction changes them: a name listed there needs no read of its own.
  if (state_.transaction.kind != TransactionKind::None) {
    if (auto listed = state_.store.caches().indexes->get(collection_)) {
      for (auto& index : *listed) {
        if (index.index_name != name) continue;
        co_return std::make_unique<CoreIndex>(std::make_shared<const zql_shared::IndexDescriptor>(std::move(index)),
                                              state_, reading_);
      }
    }
  }
  auto work = [&](auto& txn) -> runtime::Task<std::expected<zql_shared::IndexDescriptor, CoreError>> {
    co_return common::with_error<CoreError>(co_await common::index_by_name(state_.store, txn, name, collection_));
  };
  auto found = co_await state_.read_in_transaction(work);
  if (!found) co_return failed(found.error());
  auto index = std::make_shared<const zql_shared::IndexDescriptor>(std::move(*found));
  co_return std::make_unique<CoreIndex>(std::move(index), state_, reading_);
}

runtime::Task<std::expected<void, CoreError>> CoreIndexer::change_index(
    std::string name, std::optional<std::vector<zql_shared::IndexKey>> keys) {
  const bool create = keys.has_value();
  auto notifier = state_.services.try_get<zql_shared::CollectionChangeNotifier>();
  if (!notifier) zelto::panic("the collection change notifier is registered");
  auto work = [&](lps::by_id::WriteTxn& txn) -> runtime::Task<std::expected<bool, CoreError>> {
    auto hint = txn.try_set_current_operation_hint(create ? "create_index" : "drop_index");
    store::error::Result<void> changed;
    if (create) {
      changed = co_await lps::collection::create_zql_index(state_.store, txn, name, collection_, std::move(*keys));
    } else {
      changed = co_await lps::collection::delete_zql_index(state_.store, txn, name, collection_);
    }
    if (!changed) co_return std::unexpected(CoreError::store(std::move(changed.error())));
    // Observers of the index listing run again once the statement's transaction has committed:
    // told earlier, a re-run could still read the listing without the change, and the commit
    // itself names no collection that would wake them again.
    txn.end_hooks().on_end([notifier](lps::transaction::TransactionEndHooks::Outcome outcome) {
      if (outcome == lps::transaction::TransactionEndHooks::Outcome::Committed) {
        notifier->notify(std::string(zql_shared::system_collections::kIndexes));
      }
    });
    co_return true;
  };
  auto changed = co_await state_.write_in_transaction(work);
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  co_return std::expected<void, CoreError>{};
}

runtime::Task<std::expected<void, errors::Error>> CoreIndexer::create_index(std::string name,
                                                                             std::vector<zql_shared::IndexKey> keys) {
  auto created = co_await change_index(std::move(name), std::move(keys));
  if (!created) co_return failed(created.error());
  co_return std::expected<void, errors::Error>{};
}

runtime::Task<std::expected<void, errors::Error>> CoreIndexer::drop_index(std::string name) {
  auto dropped = co_await change_index(std::move(name), std::nullopt);
  if (!dropped) co_return failed(dropped.error());
  co_return std::expected<void, errors::Error>{};
}

runtime::Task<std::expected<zql::access::IndexEntryReceiverPtr, errors::Error>> CoreIndex::index_scan(
    std::span<const zql_shared::Span> spans) {
  store_backend::IndexKeySpan span = common::index_key_span(spans);
  auto ends = exchange::make_async_exchange<zql::access::IndexEntry, errors::Error>(common::kScanSlots,
                                                                                exchange::default_heartbeat_threshold());
  auto [start_tx, start_rx] = runtime::oneshot::channel<std::expected<void, CoreError>>();
  (void)utils::TaskExecutor::current().spawn_unscoped(
      scan_task_span("query_index_scan"),
      run_index_scan(state_, index_, std::move(span), std::move(ends.sender), std::move(start_tx)));
  auto started = co_await start_rx.recv();
  // A task that ended without a word could not have started the scan.
  if (!started) co_return failed(CoreError::store(store::error::Error::database_message("index scan task ended")));
  if (!*started) co_return failed(started->error());
  co_return std::move(ends.receiver);
}

namespace {

// The core's cursor: the store's cursor over the statement's transaction, its hits made rows of
// the collection. Each fill that may wait runs as a read of the statement's transaction, so that
// it never overlaps the statement's writes.
class CoreIndexCursor final : public zql::access::IndexCursor {
 public:
  CoreIndexCursor(lps::collection::ZqlIndexCursor cursor, CoreState state, RowReading reading)
      : cursor_(std::move(cursor)), state_(std::move(state)), reading_(std::move(reading)) {}

  runtime::Task<std::expected<bool, errors::Error>> fill(std::vector<zql::access::IndexHit>& out,
                                                         std::size_t max) override {
    hits_.clear();
    auto work = [&](auto&) -> runtime::Task<std::expected<bool, CoreError>> {
      co_return common::with_error<CoreError>(co_await cursor_.fill(hits_, max));
    };
    auto got = co_await state_.read_in_transaction(work);
    co_return take(std::move(got), out);
  }

  std::optional<std::expected<bool, errors::Error>> try_fill(std::vector<zql::access::IndexHit>& out,
                                                             std::size_t max) override {
    hits_.clear();
    auto got = cursor_.try_fill(hits_, max);
    if (!got) return std::nullopt;
    return take(common::with_error<CoreError>(std::move(*got)), out);
  }

  std::optional<std::expected<bool, errors::Error>> try_visit(const Visitor& visitor, std::size_t max) override {
    auto got = cursor_.try_visit(
        [&](lps::collection::ZqlIndexCursor::Row& row) {
          hit_.row = &row;
          hit_.id_value.reset();
          return visitor(hit_);
        },
        max);
    hit_.row = nullptr;
    if (!got) return std::nullopt;
    if (!*got) return failed(CoreError::store(std::move(got->error())));
    return **got;
  }

 private:
  // The store's hit as the engine sees it, one object refilled for every hit.
  struct LentHit final : zql::access::IndexCursor::StoredHit {
    explicit LentHit(const RowReading& reading) : reading(reading) {}
    // Made when first asked: a read that keeps no set of the ids it handed on never asks.
    const types::Value& id() override {
      if (!id_value) id_value = row->id().to_value();
      return *id_value;
    }
    std::optional<ScanItem> in_place() override {
      auto* document = row->in_place();
      if (document == nullptr) return std::nullopt;
      // Made where the reader gets it, as take() makes its own: each move of the document is a
      // copy of its holder.
      return std::optional<ScanItem>(std::in_place, std::in_place_type<ScanItem::Document>,
                                     types::DocumentId(row->id()), std::move(*document), reading.def, reading.rule);
    }
    std::optional<Lent> lend_in_place() override {
      const auto* document = row->in_place();
      if (document == nullptr) return std::nullopt;
      return Lent{row->id(), *document, reading.def, reading.rule};
    }
    std::optional<ScanItem> take() override {
      auto taken = row->take_apart();
      if (!taken) return std::nullopt;
      // Made where the statement keeps it: each move of the document is a copy of its holder.
      return std::optional<ScanItem>(std::in_place, std::in_place_type<ScanItem::Document>, std::move(taken->id),
                                     std::move(taken->document), reading.def, reading.rule);
    }
    const RowReading& reading;
    lps::collection::ZqlIndexCursor::Row* row = nullptr;
    std::optional<types::Value> id_value;
  };


  std::expected<bool, errors::Error> take(std::expected<bool, CoreError> got, std::vector<zql::access::IndexHit>& out) {
    for (auto& hit : hits_) {
      zql::access::IndexHit row{zql::access::IndexEntry{hit.id.to_value(), std::move(hit.keys)}, std::nullopt};
      if (hit.document) {
        auto [id, crdt] = std::move(*hit.document).into_id_and_crdt();
        row.document.emplace(ScanItem::document(std::move(id), std::move(crdt), reading_.def, reading_.rule));
      }
      out.push_back(std::move(row));
    }
    hits_.clear();
    if (!got) return failed(got.error());
    return *got;
  }

  lps::collection::ZqlIndexCursor cursor_;
  CoreState state_;
  RowReading reading_;
  std::vector<lps::collection::ZqlIndexHit> hits_;
  LentHit hit_{reading_};
};

}  // namespace

runtime::Task<std::expected<zql::access::IndexCursorPtr, errors::Error>> CoreIndex::index_cursor(
    std::span<const zql_shared::Span> spans, bool with_documents) {
  store_backend::IndexKeySpan span = common::index_key_span(spans);
  auto work = [&](auto& txn) -> runtime::Task<std::expected<lps::collection::ZqlIndexCursor, CoreError>> {
    co_return common::with_error<CoreError>(
        co_await lps::collection::zql_index_cursor(state_.store, txn, *index_, span, with_documents));
  };
  auto opened = co_await state_.read_in_transaction(work);
  if (!opened) co_return failed(opened.error());
  co_return std::make_unique<CoreIndexCursor>(std::move(*opened), state_, reading_);
}

}  // namespace zelto::core::store_access
