#include "peer/remote_query/datasource.h"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "lume_peer_store/tables/store_caches.h"
#include "lume_peer_store/zql_access_common.h"
#include "runtime/runtime.h"
#include "utils/task_executor.h"
#include "zql/access/scan_descriptor.h"
#include "zql/exchange/async_exchange.h"

namespace zelto::peer::remote_query {

namespace {

namespace lps = lume_peer_store;
namespace common = lume_peer_store::zql_access_common;
using zql::value::Item;
using zql::value::ScanItem;
using zql::value::TypeDefRef;
using EngineError = zql::errors::Error;

constexpr std::string_view kTarget = "zelto_peer::remote_query::execution";

std::unexpected<EngineError> failed(const RemoteExecError& e) { return std::unexpected(to_engine_error(e)); }

std::expected<lps::collection::Collection, RemoteExecError> obtain(const Store& store, const std::string& name) {
  auto collection = lps::traits::collection(store, name);
  if (!collection) return std::unexpected(RemoteExecError::store(std::move(collection.error())));
  return std::move(*collection);
}

Item to_row(store::document::Document doc, const std::string& alias, const TypeDefRef& def,
            zql_shared::OnUnknownType rule) {
  auto [id, crdt] = std::move(doc).into_id_and_crdt();
  return Item::new_from_document(std::move(id), alias, std::move(crdt), def, rule);
}

struct ScanPlan {
  lps::collection::Collection collection;
  std::shared_ptr<const lps::DocumentPredicate> filter;
  TypeDefRef def;
  zql_shared::OnUnknownType rule;
};

using ScanSenderPtr = common::ScanSenderPtr;

// Streams the documents one by one; the scan ends at the first document that cannot be read, or
// as soon as the reader has gone.
template <class Txn>
runtime::Task<std::expected<void, RemoteExecError>> stream_documents(Txn& txn, const ScanPlan& plan,
                                                                     common::ScanSender& sender) {
  store::error::Result<lps::DocumentStream> stream = std::unexpected(store::error::Error::database_message("unread"));
  if (plan.filter) {
    stream = co_await plan.collection.documents_filtered(txn, plan.filter);
  } else {
    stream = co_await plan.collection.documents(txn);
  }
  if (!stream) {
    // A scan that cannot start reads as an empty collection.
    ZLOG_WARN(kTarget, "Error retrieving documents from collection", logging::field("err", stream.error().log_text()));
    co_return std::expected<void, RemoteExecError>{};
  }
  std::optional<store::error::Error> failure;
  for (;;) {
    auto entry = co_await stream->next();
    if (!entry) break;
    if (!*entry) {
      ZLOG_WARN(kTarget, "Error retrieving result from stream", logging::field("err", entry->error().log_text()));
      failure = std::move(entry->error());
      break;
    }
    auto parts = std::move(**entry).into_id_and_crdt();
    ScanItem item = ScanItem::document(std::move(parts.first), std::move(parts.second), plan.def, plan.rule);
    if (co_await sender.send(std::move(item)) == zql::exchange::SendOutcome::Stopped) break;
  }
  // The stream reads through the transaction and must end while it is held.
  stream = std::unexpected(store::error::Error::database_message("scan ended"));
  if (failure) co_return std::unexpected(RemoteExecError::store(std::move(*failure)));
  co_return std::expected<void, RemoteExecError>{};
}

runtime::Task<void> run_scan(RemoteState state, ScanPlan plan, ScanSenderPtr sender) {
  auto work = [&](auto& txn) -> runtime::Task<std::expected<void, RemoteExecError>> {
    co_return co_await stream_documents(txn, plan, *sender);
  };
  auto scanned = co_await state.read_in_transaction(work);
  if (!scanned) {
    auto error = to_engine_error(scanned.error());
    (void)co_await sender->error(std::move(error));
  }
  sender->close();
}

// A read transaction of the datasource's own over "__collections".
template <class T, class F>
runtime::Task<std::expected<T, RemoteExecError>> in_own_read_transaction(const Store& store, F work) {
  auto collections = obtain(store, "__collections");
  if (!collections) co_return std::unexpected(std::move(collections.error()));
  auto txn = co_await store.read_transaction();
  if (!txn) co_return std::unexpected(RemoteExecError::store(std::move(txn.error())));
  auto result = co_await work(*txn, *collections);
  co_return result;
}

}  // namespace

void after_eviction(const std::optional<GarbageCollectorHandle>& gc, const std::string& collection,
                    const std::vector<types::DocumentId>& evicted, std::string_view missing_handle_line) {
  if (evicted.empty()) return;
  if (!gc) {
    ZLOG_DEBUG(kTarget, std::string(missing_handle_line));
    return;
  }
  std::vector<std::pair<std::string, types::DocumentId>> pairs;
  pairs.reserve(evicted.size());
  for (const auto& id : evicted) pairs.emplace_back(collection, id);
  gc->enqueue_post_evict_doc_sync_gc(std::move(pairs));
}

runtime::Task<std::expected<std::vector<types::DocumentId>, RemoteExecError>> evict_in(
    lps::by_id::WriteTxn& txn, const lps::collection::Collection& collection, std::span<const types::DocumentId> ids) {
  std::vector<types::DocumentId> removed;
  auto evicted = co_await collection.evict_ids(txn, ids);
  for (auto& one : evicted) {
    if (!one) co_return std::unexpected(RemoteExecError::store(std::move(one.error())));
    if (*one) removed.push_back(std::move(**one));
  }
  co_return removed;
}

// ---------------------------------------------------------------- datasource

std::expected<std::shared_ptr<const zql::access::CollectionDescriptor>, zql_shared::EvalError>
DocStoreDatasource::collection_descriptor(const zql::resolver::collection::Collection& collection) const {
  if (auto store_collection = obtain(state_.store, collection.name); !store_collection) {
    return std::unexpected(zql_shared::EvalError::internal_execution_error(store_collection.error().message()));
  }
  return std::make_shared<const RemoteQueryCollectionDescriptor>(collection, false);
}

std::expected<std::shared_ptr<zql::access::CollectionAccess>, zql_shared::EvalError> DocStoreDatasource::collection_access(
    const std::shared_ptr<const zql::access::CollectionDescriptor>& descriptor) const {
  auto collection = RemoteQueryCollectionDescriptor::collection_of(descriptor);
  if (!collection) return std::unexpected(std::move(collection.error()));
  auto store_collection = obtain(state_.store, (*collection)->name);
  if (!store_collection) {
    return std::unexpected(zql_shared::EvalError::internal_execution_error(store_collection.error().message()));
  }
  return std::make_shared<RemoteQueryCollection>(**collection, std::move(*store_collection), state_);
}

runtime::Task<std::expected<std::vector<std::string>, EngineError>> DocStoreDatasource::list_collections() const {
  auto work = [](lps::transaction::ReadTransaction& txn,
                 const lps::collection::Collection& collections)
      -> runtime::Task<std::expected<std::vector<std::string>, RemoteExecError>> {
    auto names = co_await common::collection_names(txn, collections);
    if (!names) co_return std::unexpected(RemoteExecError::store(std::move(names.error())));
    co_return std::move(*names);
  };
  auto listed = co_await in_own_read_transaction<std::vector<std::string>>(state_.store, work);
  if (!listed) co_return failed(listed.error());
  co_return std::move(*listed);
}

runtime::Task<std::expected<bool, EngineError>> DocStoreDatasource::is_collection(std::string name) const {
  auto work = [&name](lps::transaction::ReadTransaction& txn,
                      const lps::collection::Collection& collections)
      -> runtime::Task<std::expected<bool, RemoteExecError>> {
    auto stream = co_await collections.documents(txn);
    if (!stream) co_return std::unexpected(RemoteExecError::store(std::move(stream.error())));
    bool found = false;
    for (;;) {
      auto item = co_await stream->next();
      if (!item) break;
      // A register entry that cannot be read names no collection.
      if (!*item) continue;
      const auto value = (*item)->to_untyped_value_with_id_transient();
      const auto* field = value.get_field("name");
      if (field != nullptr && field->if_string() != nullptr && *field->if_string() == name) {
        found = true;
        break;
      }
    }
    stream = std::unexpected(store::error::Error::database_message("listing ended"));
    co_return found;
  };
  auto found = co_await in_own_read_transaction<bool>(state_.store, work);
  if (!found) co_return failed(found.error());
  co_return *found;
}

// ---------------------------------------------------------------- collection

RemoteQueryCollection::RemoteQueryCollection(zql::resolver::collection::Collection collection,
                                             lps::collection::Collection store_collection, RemoteState state)
    : collection_(std::move(collection)),
      store_collection_(std::move(store_collection)),
      def_(common::collection_type_def(collection_)),
      state_(std::move(state)) {}

runtime::Task<types::Value> RemoteQueryCollection::explain(const zql::access::ScanDescriptor&) {
  co_return types::Value();
}

runtime::Task<std::expected<std::uint64_t, RemoteExecError>> RemoteQueryCollection::count() const {
  const std::string name = collection_.name;
  auto work = [&](auto& txn) -> runtime::Task<std::expected<std::uint64_t, RemoteExecError>> {
    auto n = co_await lps::collection_count(txn, name);
    if (!n) co_return std::unexpected(RemoteExecError::store(std::move(n.error())));
    co_return *n;
  };
  co_return co_await state_.read_in_transaction(work);
}

runtime::Task<std::expected<std::uint64_t, EngineError>> RemoteQueryCollection::collection_count(
    const std::optional<zql_shared::ScalarExpr>&) {
  auto n = co_await count();
  if (!n) co_return failed(n.error());
  co_return *n;
}

runtime::Task<std::expected<zql::access::ScanReceiverPtr, EngineError>> RemoteQueryCollection::collection_scan(
    const zql::access::ScanDescriptor& scan) {
  if (scan.offset || scan.limit) co_return failed(RemoteExecError::offset_limit_unsupported());
  auto filter = common::scan_filter(collection_, scan);
  // A remote peer's scan passes over a document its condition cannot evaluate on.
  ScanPlan plan{store_collection_, lps::failures_as_no_match(std::move(filter.filter)), def_, filter.rule};
  auto ends = zql::exchange::make_async_exchange<ScanItem, EngineError>(common::kScanSlots, SIZE_MAX);
  // In a debug span of the task's name below the current one, so the scan's lines show which
  // statement they belong to.
  constexpr std::string_view kScanTask = "store_collection_scan";
  (void)utils::TaskExecutor::current().spawn_unscoped(
      utils::TaskSpan{logging::Span(logging::Level::Debug, kScanTask), kScanTask},
      run_scan(state_, std::move(plan), std::move(ends.sender)));
  co_return std::move(ends.receiver);
}

runtime::Task<std::expected<std::vector<ScanItem>, EngineError>> RemoteQueryCollection::get_by_id(
    std::vector<types::Value> ids) {
  if (ids.empty()) co_return std::vector<ScanItem>{};
  auto asked = common::asked_ids(ids);
  if (!asked) co_return failed(RemoteExecError::document_id(asked.error()));
  auto work = [&](auto& txn) -> runtime::Task<std::expected<std::vector<ScanItem>, RemoteExecError>> {
    auto found = co_await common::documents_by_id(txn, store_collection_, *asked, def_, collection_.on_unknown_field_type);
    if (!found) co_return std::unexpected(RemoteExecError::store(std::move(found.error())));
    co_return std::move(*found);
  };
  auto found = co_await state_.read_in_transaction(work);
  if (!found) co_return failed(found.error());
  co_return std::move(*found);
}

runtime::Task<std::expected<zql::access::InsertOutcome, EngineError>> RemoteQueryCollection::insert(
    std::map<types::DocumentId, zql_shared::MapMutators> documents, zql::resolver::modification::ConflictStrategy strategy,
    bool with_rows) {
  auto work = [&](lps::by_id::WriteTxn& txn)
      -> runtime::Task<std::expected<std::vector<store::document::Document>, RemoteExecError>> {
    auto hint = txn.try_set_current_operation_hint("insert");
    auto target = co_await lps::target_crdt_version(state_.store.caches(), txn);
    if (!target) co_return std::unexpected(RemoteExecError::store(std::move(target.error())));
    auto written = co_await store_collection_.exec_mutations(txn, std::move(documents), strategy, *target);
    if (!written) co_return std::unexpected(RemoteExecError::store(std::move(written.error())));
    co_return std::move(*written);
  };
  auto written = co_await state_.write_in_transaction(work);
  if (!written) co_return failed(written.error());
  zql::access::InsertOutcome outcome;
  for (auto& doc : *written) {
    outcome.ids.push_back(doc.id());
    if (with_rows) outcome.rows.push_back(to_row(std::move(doc), collection_.alias, def_, collection_.on_unknown_field_type));
  }
  co_return outcome;
}

runtime::Task<std::expected<std::vector<Item>, EngineError>> RemoteQueryCollection::update(
    std::vector<std::pair<Item, zql_shared::MapMutators>> rows, bool with_rows) {
  auto work = [&](lps::by_id::WriteTxn& txn)
      -> runtime::Task<std::expected<std::vector<store::document::Document>, RemoteExecError>> {
    auto hint = txn.try_set_current_operation_hint("update");
    auto target = co_await lps::target_crdt_version(state_.store.caches(), txn);
    if (!target) co_return std::unexpected(RemoteExecError::store(std::move(target.error())));
    std::vector<std::pair<store::document::Document, zql_shared::MapMutators>> updates;
    for (auto& [row, mutators] : rows) {
      // Read again in the write transaction: a row whose document is gone has nothing to update.
      auto doc = co_await store_collection_.get(txn, row.id());
      if (!doc) co_return std::unexpected(RemoteExecError::store(std::move(doc.error())));
      if (*doc) updates.emplace_back(std::move(**doc), std::move(mutators));
    }
    auto written = co_await store_collection_.update_docs_with_mutations_batch(txn, std::move(updates), *target);
    if (!written) co_return std::unexpected(RemoteExecError::store(std::move(written.error())));
    co_return std::move(*written);
  };
  auto written = co_await state_.write_in_transaction(work);
  if (!written) co_return failed(written.error());
  std::vector<Item> out;
  out.reserve(written->size());
  for (auto& doc : *written) {
    if (with_rows) {
      out.push_back(to_row(std::move(doc), collection_.alias, def_, collection_.on_unknown_field_type));
    } else {
      out.push_back(Item::new_id_only(std::move(doc).into_id()));
    }
  }
  co_return out;
}

runtime::Task<std::expected<zql::access::RemoveOutcome, EngineError>> RemoteQueryCollection::remove(
    std::vector<types::DocumentId> ids, zql_shared::ast::RemoveMode mode) {
  zql::access::RemoveOutcome outcome;
  if (ids.empty()) co_return outcome;
  const bool evict = mode == zql_shared::ast::RemoveMode::Evict;
  auto work = [&](lps::by_id::WriteTxn& txn) -> runtime::Task<std::expected<std::vector<types::DocumentId>, RemoteExecError>> {
    auto hint = txn.try_set_current_operation_hint(evict ? "evict" : "delete");
    if (!evict) {
      auto removed = co_await store_collection_.remove_docs_batch(txn, ids);
      if (!removed) co_return std::unexpected(RemoteExecError::store(std::move(removed.error())));
      co_return std::move(*removed);
    }
    co_return co_await evict_in(txn, store_collection_, ids);
  };
  auto removed = co_await state_.write_in_transaction(work);
  if (!removed) co_return failed(removed.error());
  if (evict) {
    after_eviction(state_.gc_handle, collection_.name, *removed,
                   "missing `gc_handle` for remote query to perform GC upon eviction");
  }
  outcome.ids = std::move(*removed);
  co_return outcome;
}

}  // namespace zelto::peer::remote_query
