/*
 * Serves the engine's reads for an observer request: the datasource hands out collections, a
 * collection its indexer, and the indexer its indexes, with the request's ObserverState passed
 * down at each step. Document and index reads use the transaction in that state and fail with
 * kNotOpened without one, while listing collection names begins its own. Both kinds of collection
 * scan go through scan_input, which decides between a full scan and one that starts from the
 * previous result. Work is done in methods that return query::Error, and thin engine-facing
 * methods convert the error.
 */
#include "lume_peer_store/live_query/observer_collection.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/collection/zql_indexes.h"
#include "lume_peer_store/live_query/observer_scans.h"
#include "lume_peer_store/query/ql_predicate.h"
#include "lume_peer_store/tables/store_caches.h"
#include "lume_peer_store/zql_access_common.h"
#include "runtime/channel.h"
#include "utils/task_executor.h"
#include "zql/exchange/async_exchange.h"
#include "zql/exchange/shared_state.h"
#include "zql/access/scan_descriptor.h"

namespace zelto::lume_peer_store::live_query {

namespace {

namespace exchange = ::zelto::zql::exchange;
namespace resolver = ::zelto::zql::resolver;
namespace common = ::zelto::lume_peer_store::zql_access_common;
using ::zelto::zql::access::DiffScanCondition;
using ::zelto::zql::value::ScanItem;
using ::zelto::zql::value::TypeDefRef;

using common::kScanSlots;

std::unexpected<query::Error> not_opened() { return std::unexpected(query::Error::other(std::string(kNotOpened))); }

// Moves the value out on success and converts the error otherwise. It dereferences the result into
// a value, so it does not fit std::expected<void, ...>; scan_into converts by hand for that
// reason.
template <class T>
std::expected<T, errors::Error> to_engine(std::expected<T, query::Error> r) {
  if (!r) return std::unexpected(to_engine_error(r.error()));
  return std::move(*r);
}

std::expected<collection::Collection, query::Error> obtain(const ObserverState& state, std::string_view name) {
  return common::with_error<query::Error>(traits::collection(state.store, name));
}

// The collection names of the store's collection list, in its order; `until` stops the reading at
// the first name it accepts. Reads in a transaction of its own.
runtime::Task<std::expected<std::vector<std::string>, query::Error>> collection_names(
    const ObserverState& state, const std::function<bool(const std::string&)>& until) {
  // The names come from the "__collections" collection. Because the transaction is begun here and
  // not taken from the state, names can be listed before the access is opened, and the list may be
  // of another moment than the request's snapshot.
  auto collections = obtain(state, "__collections");
  if (!collections) co_return std::unexpected(std::move(collections.error()));
  auto txn = co_await state.store.read_transaction();
  if (!txn) co_return std::unexpected(query::Error::store(std::move(txn.error())));
  co_return common::with_error<query::Error>(co_await common::collection_names(*txn, *collections, until));
}

}  // namespace

// The engine's error keeps the message and a failure kind worked out from the underlying store
// error.
errors::Error to_engine_error(const query::Error& e) {
  return errors::Error::store_failure(common::store_failure_kind(e.store_error()), e.message());
}

// ---------------------------------------------------------------- datasource

std::expected<std::shared_ptr<const ::zelto::zql::access::CollectionDescriptor>, zql_shared::EvalError>
ObserverDatasource::collection_descriptor(const resolver::collection::Collection& collection) const {
  return std::make_shared<const ObserverCollectionDescriptor>(collection, /*push_filters=*/false);
}

std::expected<std::shared_ptr<::zelto::zql::access::CollectionAccess>, zql_shared::EvalError> ObserverDatasource::collection_access(
    const std::shared_ptr<const ::zelto::zql::access::CollectionDescriptor>& descriptor) const {
  // The engine passes back a descriptor, and the resolved collection is read out of it; a failure
  // to do so is returned as it is.
  auto collection = ObserverCollectionDescriptor::collection_of(descriptor);
  if (!collection) return std::unexpected(std::move(collection.error()));
  // The new access owns its own copy of the resolved collection, so it does not depend on how long
  // the descriptor lives.
  return std::make_shared<ObserverCollection>(std::make_shared<const resolver::collection::Collection>(**collection),
                                              state_);
}

runtime::Task<std::expected<std::vector<std::string>, errors::Error>> ObserverDatasource::list_collections() const {
  // An empty function as the stop condition: the whole list is wanted.
  co_return to_engine(co_await collection_names(state_, {}));
}

runtime::Task<std::expected<bool, errors::Error>> ObserverDatasource::is_collection(std::string name) const {
  bool found = false;
  // The predicate both records the match and stops the reading. With names a, b, c and a search
  // for b, it returns false for a, then sets found and returns true for b, and c is not looked at.
  // If no name matches, found stays false.
  auto until_found = [&](const std::string& n) { return found = (n == name); };
  auto names = co_await collection_names(state_, until_found);
  // A failed read is an error, not the answer that the collection does not exist.
  if (!names) co_return std::unexpected(to_engine_error(names.error()));
  co_return found;
}

// ---------------------------------------------------------------- collection

runtime::Task<types::Value> ObserverCollection::explain(const ::zelto::zql::access::ScanDescriptor&) {
  co_return types::Value();
}

std::unique_ptr<::zelto::zql::access::Indexer> ObserverCollection::indexer() {
  return std::make_unique<ObserverIndexer>(collection_, state_);
}

runtime::Task<std::expected<std::uint64_t, query::Error>> ObserverCollection::count() const {
  if (!state_.transaction) co_return not_opened();
  co_return common::with_error<query::Error>(
      co_await ::zelto::lume_peer_store::collection_count(*state_.transaction, collection_->name));
}

runtime::Task<std::expected<std::uint64_t, errors::Error>> ObserverCollection::collection_count(
    const std::optional<zql_shared::ScalarExpr>&) {
  co_return to_engine(co_await count());
}

runtime::Task<std::expected<CollectionScanInput, query::Error>> ObserverCollection::scan_input(
    const ::zelto::zql::access::ScanDescriptor& scan) {
  // Splits the descriptor into the filter the scan applies and the rule that goes with it; both
  // travel in the scan input below.
  auto [filter, rule] = common::scan_filter(*collection_, scan);
  if (!state_.transaction) co_return not_opened();
  auto handle = obtain(state_, collection_->name);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  CollectionScanInput input{
      .scan = {.collection = std::move(*handle), .filter = std::move(filter),
               .def = common::collection_type_def(*collection_), .rule = rule},
      .transaction = state_.transaction,
      .diff_state = nullptr,
      .condition = scan.diff_scan_condition,
      .changed_ids = nullptr};
  // The epoch is read through the request's own transaction, so the comparison below concerns the
  // very data this scan will read.
  auto epoch = co_await state_.store.epoch(*state_.transaction);
  if (!epoch) co_return std::unexpected(query::Error::store(std::move(epoch.error())));

  if (scan.diff_scan_condition != DiffScanCondition::Never) {
    // Recorded before it is known whether a previous result can be used. A first evaluation has no
    // state to start from, yet the live query still learns from the flag that the scan was planned
    // as diff-scannable.
    state_.shared->diff_scan_requested.store(true, std::memory_order_release);
  }
  std::shared_ptr<const DiffScanState> state;
  {
    // Only the first collection scan of a request receives the previous result.
    std::lock_guard lock(state_.shared->diff_scan_mutex);
    // The state is taken even when this scan turns out unable to use it, so a second scan in the
    // same request finds null and reads in full. The returns above leave it in place.
    state = std::exchange(state_.shared->diff_scan_state, nullptr);
  }
  // A live query that asks for the changes alone merges them into the result it keeps itself,
  // removals included.
  const bool usable = state && scan.diff_scan_condition != DiffScanCondition::Never && state->epoch == *epoch;
  if (usable) {
    input.diff_state = std::move(state);
    // Passed along only with a usable state, so a full scan has no cell to report changed ids
    // into.
    input.changed_ids = state_.shared->changed_ids;
  } else {
    // Without a state there is nothing to compare with, so the planned condition is overridden to
    // make the scan a full one.
    input.condition = DiffScanCondition::Never;
  }
  co_return input;
}

runtime::Task<std::expected<::zelto::zql::access::ScanReceiverPtr, query::Error>> ObserverCollection::scan(
    const ::zelto::zql::access::ScanDescriptor& scan) {
  // Taken before the first wait: a store read may resume this coroutine on the store's thread.
  const auto executor = utils::TaskExecutor::current();
  // The heartbeat threshold is the largest possible value here, where an index scan takes the
  // exchange's default.
  auto ends = exchange::make_async_exchange<ScanItem, errors::Error>(kScanSlots, SIZE_MAX);
  auto input = co_await scan_input(scan);
  if (!input) co_return std::unexpected(std::move(input.error()));
  // Failures up to this point are returned to the caller; later ones can only reach it through the
  // exchange. The task owns its input, transaction included, so it does not rely on this
  // collection or on the access staying open.
  auto task = collection_scan_task(std::move(*input), std::move(ends.sender));
  (void)executor.spawn_unscoped(utils::TaskSpan::named("store_collection_scan_observer_collection"), std::move(task));
  co_return std::move(ends.receiver);
}

runtime::Task<std::expected<void, errors::Error>> ObserverCollection::scan_into(
    const ::zelto::zql::access::ScanDescriptor& scan, ::zelto::zql::access::ScanSink& sink) {
  auto input = co_await scan_input(scan);
  if (!input) co_return std::unexpected(to_engine_error(input.error()));
  // Runs the scan within this coroutine, with no exchange or spawned task. The sink is used by
  // reference and must live until the scan ends, and a failure midway comes back as this method's
  // result.
  auto scanned = co_await collection_scan_into(std::move(*input), sink);
  if (!scanned) co_return std::unexpected(to_engine_error(scanned.error()));
  co_return std::expected<void, errors::Error>{};
}

runtime::Task<std::expected<::zelto::zql::access::ScanReceiverPtr, errors::Error>> ObserverCollection::collection_scan(
    const ::zelto::zql::access::ScanDescriptor& scan) {
  // The parameter hides the method of the same name, hence this->.
  co_return to_engine(co_await this->scan(scan));
}

runtime::Task<std::expected<std::vector<ScanItem>, query::Error>> ObserverCollection::by_ids(
    std::vector<types::Value> ids) {
  // No ids means no documents, answered before any check, so this succeeds even without an open
  // transaction.
  if (ids.empty()) co_return std::vector<ScanItem>{};
  auto handle = obtain(state_, collection_->name);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  const TypeDefRef def = common::collection_type_def(*collection_);
  if (!state_.transaction) co_return not_opened();
  // Converts the requested values to document ids first; if that fails, the whole call fails with
  // an id error and no document is read.
  auto asked = common::asked_ids(ids);
  if (!asked) co_return std::unexpected(query::Error::id(std::move(asked.error())));
  co_return common::with_error<query::Error>(co_await common::documents_by_id(
      *state_.transaction, *handle, *asked, def, collection_->on_unknown_field_type));
}

runtime::Task<std::expected<std::vector<ScanItem>, errors::Error>> ObserverCollection::get_by_id(
    std::vector<types::Value> ids) {
  co_return to_engine(co_await by_ids(std::move(ids)));
}

// ---------------------------------------------------------------- indexes

runtime::Task<std::expected<std::vector<zql_shared::IndexDescriptor>, query::Error>> ObserverIndexer::indexes(
    std::vector<zql_shared::IndexPath> paths) {
  if (!state_.transaction) co_return not_opened();
  {
    // A live query that asks for the changes alone reads fewer documents through the collection
    // scan that takes them than through any index.
    std::lock_guard lock(state_.shared->diff_scan_mutex);
    // Looks at the state without taking it, because scan_input must still find it there. With
    // changes_only set, the empty list leaves the planner no index to choose, which leads it to
    // the collection scan.
    if (state_.shared->diff_scan_state && state_.shared->diff_scan_state->changes_only) {
      co_return std::vector<zql_shared::IndexDescriptor>{};
    }
  }
  // The lock's block has ended by now. A std::mutex must be unlocked by the thread that locked it,
  // and this coroutine may resume on another one after the wait.
  co_return common::with_error<query::Error>(
      co_await collection::get_zql_indexes_for_collection(state_.store, *state_.transaction, collection_->name, paths));
}

runtime::Task<std::expected<std::vector<zql_shared::IndexDescriptor>, zql_shared::EvalError>>
ObserverIndexer::list_indexes(std::vector<zql_shared::IndexPath> paths) {
  auto found = co_await indexes(std::move(paths));
  // This interface wants an EvalError, so to_engine does not fit, and only the message is carried
  // over.
  if (!found) co_return std::unexpected(zql_shared::EvalError::internal_execution_error(found.error().message()));
  co_return std::move(*found);
}

runtime::Task<std::expected<std::unique_ptr<::zelto::zql::access::Index>, query::Error>> ObserverIndexer::by_name(std::string name) {
  if (!state_.transaction) co_return not_opened();
  auto found = co_await common::index_by_name(state_.store, *state_.transaction, name, collection_->name);
  if (!found) co_return std::unexpected(query::Error::store(std::move(found.error())));
  // Held by shared_ptr because the index passes its descriptor on to each scan task it spawns.
  auto index = std::make_shared<const zql_shared::IndexDescriptor>(std::move(*found));
  co_return std::make_unique<ObserverIndex>(std::move(index), state_);
}

runtime::Task<std::expected<std::unique_ptr<::zelto::zql::access::Index>, errors::Error>> ObserverIndexer::index_by_name(
    std::string name) {
  co_return to_engine(co_await by_name(std::move(name)));
}

runtime::Task<std::expected<void, errors::Error>> ObserverIndexer::create_index(std::string,
                                                                                 std::vector<zql_shared::IndexKey>) {
  // Index changes are refused with the same text that ObserverAccess::check gives for such
  // statements.
  co_return std::unexpected(to_engine_error(query::Error::other(std::string(kNoIndexMutation))));
}

runtime::Task<std::expected<void, errors::Error>> ObserverIndexer::drop_index(std::string) {
  co_return std::unexpected(to_engine_error(query::Error::other(std::string(kNoIndexMutation))));
}

runtime::Task<std::expected<::zelto::zql::access::IndexEntryReceiverPtr, query::Error>> ObserverIndex::scan(
    std::span<const zql_shared::Span> spans) {
  // Taken before the first wait, as in ObserverCollection::scan.
  const auto executor = utils::TaskExecutor::current();
  auto ends = exchange::make_async_exchange<::zelto::zql::access::IndexEntry, errors::Error>(kScanSlots,
                                                                                exchange::default_heartbeat_threshold());
  if (!state_.transaction) co_return not_opened();
  // The spans are a view of the caller's memory, so they are turned into a key span before the
  // first wait and the task is given that instead.
  store_backend::IndexKeySpan span = common::index_key_span(spans);
  // Carries one message from the task: whether the scan could start. Waiting for it lets a failed
  // start be returned from this method and not surface later among the entries.
  auto [start_tx, start_rx] = runtime::oneshot::channel<std::expected<void, store::error::Error>>();
  auto task = index_scan_task(state_.store, index_, state_.transaction, std::move(span), std::move(ends.sender),
                              std::move(start_tx));
  (void)executor.spawn_unscoped(utils::TaskSpan::named("live_query_index_scan"), std::move(task));
  auto started = co_await start_rx.recv();
  // A task that ended without a word could not have started the scan.
  if (!started) co_return std::unexpected(query::Error::store(store::error::Error::database_message("index scan task ended")));
  // Two layers are checked: the test above asks whether any message came, this one whether the
  // message reports success. The receiver is handed out only when both hold.
  if (!*started) co_return std::unexpected(query::Error::store(std::move(started->error())));
  co_return std::move(ends.receiver);
}

runtime::Task<std::expected<::zelto::zql::access::IndexEntryReceiverPtr, errors::Error>> ObserverIndex::index_scan(
    std::span<const zql_shared::Span> spans) {
  co_return to_engine(co_await scan(spans));
}

}  // namespace zelto::lume_peer_store::live_query
