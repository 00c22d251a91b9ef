/*
 * Lets the query engine read and write the peer store through one datasource, "default". A
 * collection name becomes a descriptor, the descriptor an access, and the access gives scans,
 * lookups, writes and an indexer. A scan spawns a producer task with its own read transaction and
 * at once returns the receiving end of an exchange, so its failures arrive as items of the stream.
 * Lookups, counts and writes open their own transactions as well, so two calls for one statement
 * may see different commits. A write commits only after its steps have succeeded, and answers its
 * rows or ids only after the commit. A process-wide counter tells how many producers are running.
 */
#include "zql_store/store_adapter.h"

#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lume_peer_store/by_id/reading_works.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/collection/zql_indexes.h"
#include "lume_peer_store/tables/store_caches.h"
#include "runtime/runtime.h"
#include "store_write_transaction_context/write_transaction_context.h"
#include "zql/engine/collection_descriptor.h"
#include "zql/execution/exchange/async_exchange.h"
#include "zql/plan/scan_descriptor.h"
#include "zql/resolver/collection.h"

namespace zelto::zql_store {
namespace {

namespace engine = zql::engine;
namespace errors = zql::errors;
namespace lps = lume_peer_store;
using lps::collection::Collection;
using zql::value::ScanItem;

// Slots of a scan's exchange, as the engine's store access sizes them.
constexpr std::size_t kScanCapacity = 256;

// Atomic because producers are separate tasks that may start and end on different threads at the
// same time.
std::atomic<std::int64_t> g_live_producers{0};

// Counts a producer for as long as its coroutine runs; the destructor also counts it out when the
// coroutine is destroyed while suspended. Copying is ruled out because a copy would be counted out
// without having been counted in.
struct LiveProducer {
  LiveProducer() { ++g_live_producers; }
  ~LiveProducer() { --g_live_producers; }
  LiveProducer(const LiveProducer&) = delete;
  LiveProducer& operator=(const LiveProducer&) = delete;
};

// Only the message is carried over, so the engine sees each store failure as the same kind of
// error with a different text.
errors::Error store_error(const store::error::Error& e) { return errors::Error(errors::Error::Store{e.message()}); }

// T has no part in the result: the unexpected value converts to an expected of whatever value type
// with this error, so failed<void> also serves methods that answer rows or outcomes.
template <class T>
std::unexpected<errors::Error> failed(const store::error::Error& e) {
  return std::unexpected(store_error(e));
}

// Uses the document up: its id and CRDT move into the item. The rule travels with the item.
ScanItem to_scan_item(store::document::Document doc, zql_shared::OnUnknownType rule) {
  auto [id, crdt] = std::move(doc).into_id_and_crdt();
  return ScanItem::document(std::move(id), std::move(crdt), nullptr, rule);
}

// Marks the write as the user's own. The store is taken by reference, so it has to live until the
// task is done; callers pass their member and await at once.
runtime::Task<store::error::Result<lps::transaction::WriteTransaction>> write_txn(const Store& store) {
  co_return co_await store.write_transaction(store_write_transaction_context::WriteTransactionContext(
      store_write_transaction_context::TxnOriginator::user()));
}

// Commits the transaction and answers `value`, or the failure of the commit.
template <class T>
runtime::Task<std::expected<T, errors::Error>> commit_with(lps::transaction::WriteTransaction txn, T value) {
  // The value was built before the commit but leaves only after it, so rows of a write that failed
  // to commit are never handed out.
  auto committed = co_await std::move(txn).commit();
  if (!committed) co_return std::unexpected(store_error(committed.error()));
  co_return std::move(value);
}

using ScanSenderPtr = std::unique_ptr<zql::execution::exchange::Sender<ScanItem, errors::Error>>;
using EntrySenderPtr = std::unique_ptr<zql::execution::exchange::Sender<engine::IndexEntry, errors::Error>>;

// Sends the error but does not close the exchange; the producer still does that at its end.
template <class T>
runtime::Task<void> end_with_error(zql::execution::exchange::Sender<T, errors::Error>& sender, errors::Error e) {
  co_await sender.error(std::move(e));
}

// Sends the live documents of the collection in key order, then ends the exchange; a failure is
// the stream's last item. Stops when the reader stops.
runtime::Task<void> produce_documents(Store store, Collection collection, zql_shared::OnUnknownType rule,
                                      ScanSenderPtr sender) {
  // Declared before the inner block, so it is destroyed after the transaction and after close(). A
  // reader that has just seen the end may therefore still find this producer counted for a moment.
  LiveProducer live;
  {
    // The transaction opens when the task runs, not when the scan was asked for, so the scan sees
    // the store as of then. The block around it ends the transaction before the exchange is
    // closed, so a reader that sees the end knows that it is gone.
    auto txn = co_await store.read_transaction();
    if (!txn) {
      co_await end_with_error(*sender, store_error(txn.error()));
    } else {
      auto stream = co_await collection.documents(*txn);
      if (!stream) {
        co_await end_with_error(*sender, store_error(stream.error()));
      } else {
        while (true) {
          auto item = co_await stream->next();
          // No item means that the collection is at its end; an item that holds an error is a
          // failed read, after which nothing more is read.
          if (!item) break;
          if (!*item) {
            co_await end_with_error(*sender, store_error(item->error()));
            break;
          }
          auto row = to_scan_item(std::move(**item), rule);
          auto outcome = co_await sender->send(std::move(row));
          // Nobody reads any more, for example because a LIMIT above the scan is filled, so
          // reading the rest of the collection would be wasted.
          if (outcome == zql::execution::exchange::SendOutcome::Stopped) break;
        }
      }
      // The stream reads through the transaction and ends before it.
      stream = std::unexpected(store::error::Error::database_message("scan ended"));
    }
  }
  // Reached after success, after an error and after a stop alike, so a reader is not left waiting
  // for an end.
  sender->close();
}

// The backend's bound of one span bound.
store_backend::IndexBound to_bound(const zql_shared::SpanBound& b) {
  using Kind = zql_shared::SpanBound::Kind;
  // Returns before the value is looked at, since an unbounded side has none to offer.
  if (b.kind == Kind::Unbounded) return store_backend::IndexBound::unbounded();
  // The backend takes the plain value, so the wrapper that gives it an order comes off. A range
  // such as n > 1 becomes excluded(1) as the lower bound and unbounded as the upper.
  auto value = b.value.map([](const types::ValueOrd& v) { return v.value; });
  return b.kind == Kind::Included ? store_backend::IndexBound::included(std::move(value))
                                  : store_backend::IndexBound::excluded(std::move(value));
}

// Sends the entries of the index within the span, then ends the exchange.
runtime::Task<void> produce_entries(Store store, zql_shared::IndexDescriptor index, store_backend::IndexKeySpan span,
                                    EntrySenderPtr sender) {
  LiveProducer live;
  {
    auto txn = co_await store.read_transaction();
    if (!txn) {
      co_await end_with_error(*sender, store_error(txn.error()));
    } else {
      // The index and the span are the coroutine's own parameters, so they live in its frame for
      // as long as the stream reads.
      auto stream = co_await lps::collection::zql_index_scan(store, *txn, index, span);
      if (!stream) {
        co_await end_with_error(*sender, store_error(stream.error()));
      } else {
        while (true) {
          auto item = co_await stream->next();
          if (!item) break;
          if (!*item) {
            // An entry's error is of another type than the stream's own, so it is first turned
            // into a store error.
            co_await end_with_error(*sender, store_error(store::error::Error(std::move(item->error()))));
            break;
          }
          auto entry = lps::by_id::to_index_entry(std::move(**item));
          auto outcome = co_await sender->send(std::move(entry));
          if (outcome == zql::execution::exchange::SendOutcome::Stopped) break;
        }
      }
      stream = std::unexpected(store::error::Error::database_message("scan ended"));
    }
  }
  sender->close();
}

// Holds the index's description and no transaction: the one in which index_by_name found it is
// over before a scan starts, and each scan opens a new one.
class AdapterIndex final : public engine::Index {
 public:
  AdapterIndex(Store store, zql_shared::IndexDescriptor index) : store_(std::move(store)), index_(std::move(index)) {}

  runtime::Task<std::expected<engine::IndexEntryReceiverPtr, errors::Error>> index_scan(
      std::span<const zql_shared::Span> spans) override {
    store_backend::IndexKeySpan span;
    // The spans go by position: the first bounds the first column of the index, the second the
    // next. They are copied because the argument is only a view of the caller's memory, which may
    // be gone when the producer runs.
    for (const auto& s : spans) span.columns.emplace_back(to_bound(s.lower), to_bound(s.upper));
    auto ends = zql::execution::exchange::make_async_exchange<engine::IndexEntry, errors::Error>(kScanCapacity,
                                                                                                   kScanCapacity);
    // The producer gets copies of the store and the index, so this object may be destroyed while
    // the scan goes on. Needs a current runtime to spawn on.
    runtime::Handle::current().spawn("zql_store_index_scan",
                                     produce_entries(store_, index_, std::move(span), std::move(ends.sender)));
    // Success here means only that the producer was started. A transaction or index that cannot be
    // opened shows up when the receiver is read.
    co_return std::move(ends.receiver);
  }

 private:
  Store store_;
  zql_shared::IndexDescriptor index_;
};

// Each method runs in a transaction of its own, so a list of indexes may be out of date by the
// time one of them is looked up by name.
class AdapterIndexer final : public engine::Indexer {
 public:
  AdapterIndexer(Store store, Collection collection) : store_(std::move(store)), collection_(std::move(collection)) {}

  // Its error is an EvalError, unlike that of the other methods here, so it does not go through
  // failed().
  runtime::Task<std::expected<std::vector<zql_shared::IndexDescriptor>, zql_shared::EvalError>> list_indexes(
      std::vector<zql_shared::IndexPath> paths) override {
    auto txn = co_await store_.read_transaction();
    if (!txn) co_return std::unexpected(zql_shared::EvalError::internal_execution_error(txn.error().message()));
    auto found = co_await lps::collection::get_zql_indexes_for_collection(store_, *txn, collection_.name(), paths);
    if (!found) co_return std::unexpected(zql_shared::EvalError::internal_execution_error(found.error().message()));
    co_return std::move(*found);
  }

  runtime::Task<std::expected<std::unique_ptr<engine::Index>, errors::Error>> index_by_name(std::string name) override {
    auto txn = co_await store_.read_transaction();
    if (!txn) co_return failed<void>(txn.error());
    auto found = co_await lps::collection::get_zql_index(store_, *txn, name, collection_.name());
    if (!found) co_return failed<void>(found.error());
    // The lookup itself worked and found nothing under this name for this collection. The engine
    // needs an index to scan, so the empty answer becomes an error that names the index.
    if (!*found) co_return std::unexpected(errors::Error(errors::Error::Store{"no index named " + name}));
    co_return std::make_unique<AdapterIndex>(store_, std::move(**found));
  }

  runtime::Task<std::expected<void, errors::Error>> create_index(std::string name,
                                                                 std::vector<zql_shared::IndexKey> keys) override {
    auto txn = co_await write_txn(store_);
    if (!txn) co_return failed<void>(txn.error());
    auto created = co_await lps::collection::create_zql_index(store_, *txn, name, collection_.name(), std::move(keys));
    // Returning here leaves the transaction uncommitted, so the index is reported as created only
    // when both the creation and the commit went through.
    if (!created) co_return failed<void>(created.error());
    auto committed = co_await std::move(*txn).commit();
    if (!committed) co_return failed<void>(committed.error());
    co_return std::expected<void, errors::Error>{};
  }

  runtime::Task<std::expected<void, errors::Error>> drop_index(std::string name) override {
    auto txn = co_await write_txn(store_);
    if (!txn) co_return failed<void>(txn.error());
    auto dropped = co_await lps::collection::delete_zql_index(store_, *txn, name, collection_.name());
    if (!dropped) co_return failed<void>(dropped.error());
    auto committed = co_await std::move(*txn).commit();
    if (!committed) co_return failed<void>(committed.error());
    co_return std::expected<void, errors::Error>{};
  }

 private:
  Store store_;
  Collection collection_;
};

// Carries the collection's handle from the resolving of the name to the access, so the name is not
// looked up a second time.
class AdapterDescriptor final : public engine::CollectionDescriptor {
 public:
  explicit AdapterDescriptor(Collection collection) : collection_(std::move(collection)) {}
  // The adapter applies no filter, LIMIT or OFFSET itself: the plan keeps them.
  bool push_filters() const override { return false; }
  bool coalesce_remote() const override { return false; }
  const Collection& collection() const noexcept { return collection_; }

 private:
  Collection collection_;
};

class AdapterCollectionAccess final : public engine::CollectionAccess {
 public:
  AdapterCollectionAccess(Store store, Collection collection)
      : store_(std::move(store)), collection_(std::move(collection)) {}

  // Says the same for each scan of the collection, since the adapter has only one way to scan it.
  runtime::Task<types::Value> explain(const zql::plan::ScanDescriptor&) override {
    co_return types::Value::string("collection table " + collection_.name());
  }

  std::unique_ptr<engine::Indexer> indexer() override { return std::make_unique<AdapterIndexer>(store_, collection_); }

  // Walks the documents and counts them one by one, so the cost grows with the collection. The
  // result type has no place for an error: a u64 is the count, a string the message of a failure,
  // and callers have to tell them apart.
  runtime::Task<types::Value> collection_count(const std::optional<zql_shared::ScalarExpr>&) override {
    auto txn = co_await store_.read_transaction();
    if (!txn) co_return types::Value::string(txn.error().message());
    auto stream = co_await collection_.documents(*txn);
    if (!stream) co_return types::Value::string(stream.error().message());
    std::uint64_t n = 0;
    std::optional<std::string> failure;
    while (true) {
      auto item = co_await stream->next();
      if (!item) break;
      if (!*item) {
        // Kept as a string of its own so that the stream can be ended before the answer is given.
        failure = item->error().message();
        break;
      }
      ++n;
    }
    stream = std::unexpected(store::error::Error::database_message("count ended"));
    if (failure) co_return types::Value::string(*failure);
    co_return types::Value::u64(n);
  }

  runtime::Task<std::expected<engine::ScanReceiverPtr, errors::Error>> collection_scan(
      const zql::plan::ScanDescriptor& scan) override {
    // Register is the rule unless the scan is a collection operation that brings its own. Nothing
    // else is taken from the descriptor here; LIMIT and OFFSET stay with the plan.
    auto rule = zql_shared::OnUnknownType::Register;
    if (const auto* full = scan.operation.if_collection()) rule = full->type_rule;
    auto ends = zql::execution::exchange::make_async_exchange<ScanItem, errors::Error>(kScanCapacity, kScanCapacity);
    runtime::Handle::current().spawn("zql_store_collection_scan",
                                     produce_documents(store_, collection_, rule, std::move(ends.sender)));
    co_return std::move(ends.receiver);
  }

  // One transaction serves all the ids, so the items belong to one state of the store. They follow
  // the order of the ids, a repeated id gives its document again, and a missing document is
  // skipped: 'a', 'a' and an unknown id give two items.
  runtime::Task<std::expected<std::vector<ScanItem>, errors::Error>> get_by_id(std::vector<types::Value> ids) override {
    auto txn = co_await store_.read_transaction();
    if (!txn) co_return failed<void>(txn.error());
    std::vector<ScanItem> out;
    for (const auto& value : ids) {
      // A value that cannot be an id names no document.
      auto id = zql::value::to_id(value);
      if (!id) continue;
      auto doc = co_await collection_.get(*txn, *id);
      if (!doc) co_return failed<void>(doc.error());
      if (*doc) out.push_back(to_scan_item(std::move(**doc), zql_shared::OnUnknownType::Register));
    }
    co_return out;
  }

  // The map holds each id once, so one call cannot insert the same id twice. What happens to an id
  // that is already stored is decided by the strategy, which is passed on.
  runtime::Task<std::expected<engine::InsertOutcome, errors::Error>> insert(
      std::map<types::DocumentId, zql_shared::MapMutators> documents,
      zql::resolver::modification::ConflictStrategy strategy) override {
    auto txn = co_await write_txn(store_);
    if (!txn) co_return failed<void>(txn.error());
    // Read through the same transaction as the mutations, which are then written for this CRDT
    // version.
    auto target = co_await lps::target_crdt_version(store_.caches(), *txn);
    if (!target) co_return failed<void>(target.error());
    auto written = co_await collection_.exec_mutations(*txn, std::move(documents), strategy, *target);
    if (!written) co_return failed<void>(written.error());
    engine::InsertOutcome outcome;
    // The rows are made from the documents that the write gave back, so they show the result of
    // the mutations without another read.
    for (auto& doc : *written) outcome.rows.push_back(to_row(std::move(doc)));
    co_return co_await commit_with(std::move(*txn), std::move(outcome));
  }

  // The rows were read in an earlier transaction, so only their ids are used: each document is
  // fetched again here and the mutators apply to its present content. Three rows of which one
  // document is gone give two updates.
  runtime::Task<std::expected<std::vector<zql::value::Item>, errors::Error>> update(
      std::vector<std::pair<zql::value::Item, zql_shared::MapMutators>> rows) override {
    auto txn = co_await write_txn(store_);
    if (!txn) co_return failed<void>(txn.error());
    auto target = co_await lps::target_crdt_version(store_.caches(), *txn);
    if (!target) co_return failed<void>(target.error());
    std::vector<std::pair<store::document::Document, zql_shared::MapMutators>> updates;
    for (auto& [row, mutators] : rows) {
      // A row whose document is gone by now has nothing to update.
      auto doc = co_await collection_.get(*txn, row.id());
      if (!doc) co_return failed<void>(doc.error());
      if (*doc) updates.emplace_back(std::move(**doc), std::move(mutators));
    }
    auto written = co_await collection_.update_docs_with_mutations_batch(*txn, std::move(updates), *target);
    if (!written) co_return failed<void>(written.error());
    std::vector<zql::value::Item> out;
    for (auto& doc : *written) out.push_back(to_row(std::move(doc)));
    co_return co_await commit_with(std::move(*txn), std::move(out));
  }

  runtime::Task<std::expected<engine::RemoveOutcome, errors::Error>> remove(
      std::vector<types::DocumentId> ids, zql_shared::ast::RemoveMode mode) override {
    // Handed to the base class before a write transaction is opened, since the adapter handles
    // only the two other modes itself.
    if (mode == zql_shared::ast::RemoveMode::Tombstone) {
      co_return co_await CollectionAccess::remove(std::move(ids), mode);
    }
    auto txn = co_await write_txn(store_);
    if (!txn) co_return failed<void>(txn.error());
    engine::RemoveOutcome outcome;
    if (mode == zql_shared::ast::RemoveMode::Delete) {
      auto removed = co_await collection_.remove_docs_batch(*txn, ids);
      if (!removed) co_return failed<void>(removed.error());
      outcome.ids = std::move(*removed);
    } else {
      // Eviction answers for each id on its own: an error, nothing, or the evicted id. One error
      // ends the whole call before the commit, while an id with nothing to evict is just left out
      // of the outcome.
      auto evicted = co_await collection_.evict_ids(*txn, ids);
      for (auto& one : evicted) {
        if (!one) co_return failed<void>(one.error());
        if (*one) outcome.ids.push_back(std::move(**one));
      }
    }
    co_return co_await commit_with(std::move(*txn), std::move(outcome));
  }

 private:
  // The counterpart of to_scan_item for written documents: it makes a whole row under kUnnested,
  // with Register as the rule.
  static zql::value::Item to_row(store::document::Document doc) {
    auto [id, crdt] = std::move(doc).into_id_and_crdt();
    return zql::value::Item::new_from_document(std::move(id), std::string(zql::value::kUnnested), std::move(crdt),
                                               nullptr, zql_shared::OnUnknownType::Register);
  }

  Store store_;
  Collection collection_;
};

class AdapterDatasource final : public engine::Datasource {
 public:
  explicit AdapterDatasource(Store store) : store_(std::move(store)) {}

  std::expected<std::shared_ptr<const engine::CollectionDescriptor>, zql_shared::EvalError> collection_descriptor(
      const zql::resolver::collection::Collection& collection) const override {
    auto handle = lps::traits::collection(store_, collection.name);
    if (!handle) return std::unexpected(zql_shared::EvalError::internal_execution_error(handle.error().message()));
    return std::make_shared<const AdapterDescriptor>(std::move(*handle));
  }

  std::expected<std::shared_ptr<engine::CollectionAccess>, zql_shared::EvalError> collection_access(
      const std::shared_ptr<const engine::CollectionDescriptor>& descriptor) const override {
    // The engine passes descriptors by their base type, so one made by another datasource could
    // arrive here. The cast gives null for that, and for a null descriptor too, and both get the
    // same error.
    const auto* ours = dynamic_cast<const AdapterDescriptor*>(descriptor.get());
    if (ours == nullptr) {
      return std::unexpected(zql_shared::EvalError::internal_execution_error("not a descriptor of this datasource"));
    }
    return std::make_shared<AdapterCollectionAccess>(store_, ours->collection());
  }

 private:
  Store store_;
};

}  // namespace

// A reading of the moment that may have changed when the caller looks at it. At zero the counted
// producers are done and their transactions closed.
std::int64_t live_producers() noexcept { return g_live_producers.load(); }

// default_ is built from the member store_, because the parameter has been moved from by then.
// This needs store_ to be declared before default_ in the class, as members are initialised in
// that order.
StoreAdapter::StoreAdapter(Store store, zql::engine::FeatureFlags flags)
    : store_(std::move(store)), flags_(flags), default_(std::make_shared<const AdapterDatasource>(store_)) {}

// The name must match exactly, case included; for any other name the caller gets null and has to
// check for it.
std::shared_ptr<const zql::engine::Datasource> StoreAdapter::datasource(std::string_view name) const {
  return name == "default" ? default_ : nullptr;
}

}  // namespace zelto::zql_store
