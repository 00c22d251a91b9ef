/*
 * Carries the read-only side of one live query evaluation: check refuses a statement by its kind,
 * open takes a read transaction and records its epoch and id, and a datasource made from state_
 * takes both the transaction and the shared cells into the scans. Clones meet in state_.shared,
 * while the transaction pointer belongs to each access. What the request read can still be asked
 * for after close.
 */
#include "lume_peer_store/live_query/observer_access.h"

#include <utility>

#include "lume_peer_store/live_query/observer_collection.h"
#include "zql/resolver/records/statement.h"

namespace zelto::lume_peer_store::live_query {

namespace {

using ::zelto::zql::access::StoreError;

constexpr std::string_view kTarget = "zelto_lume_peer_store::live_query";

// Returns an unexpected, so one call serves plain methods and coroutines whatever value type their
// std::expected holds.
std::unexpected<StoreError> refused(std::string_view text) {
  return std::unexpected(StoreError(query::Error::other(std::string(text))));
}

}  // namespace

ObserverAccess::ObserverAccess(Store store, ::zelto::zql::flags::FeatureFlags flags,
                               std::shared_ptr<const SystemDatasourceProvider> system_datasource,
                               std::shared_ptr<const DiffScanState> diff_scan_state,
                               std::shared_ptr<const std::string> app_id)
    : ObserverAccess(ObserverState{std::move(store), std::make_shared<ObserverState::Shared>(), flags,
                                   std::move(system_datasource), nullptr},
                     std::move(app_id)) {
  // The shared cells were made a moment ago and nothing else refers to them yet, so this write
  // goes without diff_scan_mutex.
  state_.shared->diff_scan_state = std::move(diff_scan_state);
}

ObserverAccess::ObserverAccess(ObserverState state, std::shared_ptr<const std::string> app_id)
    : StoreAccessBase(kTarget, std::move(app_id)), state_(std::move(state)) {}

std::shared_ptr<ObserverAccess> ObserverAccess::new_with_diff_scan_state(
    Store store, ::zelto::zql::flags::FeatureFlags flags, std::shared_ptr<const SystemDatasourceProvider> system_datasource,
    std::shared_ptr<const DiffScanState> diff_scan_state, std::shared_ptr<const std::string> app_id) {
  return std::make_shared<ObserverAccess>(std::move(store), flags, std::move(system_datasource),
                                          std::move(diff_scan_state), std::move(app_id));
}

std::shared_ptr<ObserverAccess> ObserverAccess::clone() const {
  // Plain new, because std::make_shared cannot reach the private constructor. Copying state_
  // copies the transaction pointer as it is now: a transaction the source opens later does not
  // reach the clone, and the clone's own open is then refused.
  return std::shared_ptr<ObserverAccess>(new ObserverAccess(state_, app_id()));
}

std::optional<Snapshot> ObserverAccess::snapshot() const {
  std::lock_guard lock(state_.shared->snapshot_mutex);
  return state_.shared->snapshot;
}

std::optional<std::vector<types::DocumentId>> ObserverAccess::take_changed_ids() const {
  std::lock_guard lock(state_.shared->changed_ids->mutex);
  // Taking the ids empties the cell, so a second call returns nothing unless a scan has reported
  // in between.
  return std::exchange(state_.shared->changed_ids->ids, std::nullopt);
}

bool ObserverAccess::diff_scan_requested() const noexcept {
  // Pairs with the release store in ObserverCollection::scan_input.
  return state_.shared->diff_scan_requested.load(std::memory_order_acquire);
}

std::shared_ptr<const ::zelto::zql::access::Datasource> ObserverAccess::default_datasource() const {
  return std::make_shared<const ObserverDatasource>(state_);
}

std::shared_ptr<const ::zelto::zql::access::Datasource> ObserverAccess::system_datasource() const {
  // Both the pointer and the function it points to may be empty, and calling an empty
  // std::function would throw. The weak pointer handed over is empty when no shared_ptr owns this
  // access.
  if (!state_.system_datasource || !*state_.system_datasource) return nullptr;
  return (*state_.system_datasource)("system", weak_from_this());
}

std::vector<std::string> ObserverAccess::datasources() const {
  if (state_.system_datasource && *state_.system_datasource) return {"default", "system"};
  return {"default"};
}

std::expected<void, StoreError> ObserverAccess::check(const ::zelto::zql::resolver::Statement& statement) const {
  namespace resolver = ::zelto::zql::resolver;
  // Removals from system collections need no write transaction, but an observer writes nothing.
  if (statement.get_if<resolver::modification::Remove>()) return refused(kOnlySelects);
  switch (::zelto::zql::access::transaction_need(statement)) {
    case ::zelto::zql::access::TransactionNeed::Read:
      // Show needs no more than Read, as a select does, so it has to be told apart by its type.
      if (statement.get_if<resolver::Show>()) return refused(kOnlySelects);
      return {};
    case ::zelto::zql::access::TransactionNeed::IndexDefinition:
      return refused(kNoIndexMutation);
    case ::zelto::zql::access::TransactionNeed::Mutation:
    case ::zelto::zql::access::TransactionNeed::Removal:
    case ::zelto::zql::access::TransactionNeed::SystemParameters:
      break;
  }
  return refused(kOnlySelects);
}

runtime::Task<std::expected<void, StoreError>> ObserverAccess::open(::zelto::zql::access::TransactionNeed) {
  if (state_.transaction) co_return std::expected<void, StoreError>{};
  auto txn = co_await state_.store.read_transaction();
  if (!txn) co_return std::unexpected(StoreError(query::Error::store(std::move(txn.error()))));
  auto epoch = co_await state_.store.epoch(*txn);
  if (!epoch) co_return std::unexpected(StoreError(query::Error::store(std::move(epoch.error()))));
  {
    // One request reads one snapshot: a clone that opened first wins.
    std::lock_guard lock(state_.shared->snapshot_mutex);
    // The transaction just begun is dropped on this path. Since close leaves the snapshot set, an
    // access that was opened and closed ends here too when it is opened again.
    if (state_.shared->snapshot) co_return refused(kSnapshotAlreadySet);
    state_.shared->snapshot = Snapshot{*epoch, txn->id()};
  }
  // Set last, so that a failure above leaves the access unopened.
  state_.transaction = std::make_shared<transaction::ReadTransaction>(std::move(*txn));
  co_return std::expected<void, StoreError>{};
}

runtime::Task<std::expected<::zelto::zql::access::TransactionOutcome, StoreError>> ObserverAccess::close(bool) {
  // Gives up this access's reference alone: clones and running scans that hold the transaction
  // keep it alive. The commit flag changes nothing.
  state_.transaction.reset();
  co_return ::zelto::zql::access::TransactionOutcome::ended();
}

runtime::Task<std::expected<std::vector<::zelto::zql::value::Item>, StoreError>> ObserverAccess::show(
    const ::zelto::zql::resolver::Show&) {
  // This and the write operations below refuse by themselves, whether or not check ran first.
  co_return refused(kOnlySelects);
}

runtime::Task<std::expected<std::vector<::zelto::zql::value::Item>, StoreError>> ObserverAccess::alter_system(
    const ::zelto::zql::resolver::system_parameter::AlterSystem&) {
  co_return refused(kOnlySelects);
}

runtime::Task<std::expected<std::vector<types::DocumentId>, StoreError>> ObserverAccess::insert(
    const ::zelto::zql::resolver::modification::Insert&) {
  co_return refused(kOnlySelects);
}

runtime::Task<std::expected<std::vector<types::DocumentId>, StoreError>> ObserverAccess::update(
    const ::zelto::zql::resolver::modification::Update&, const Arguments&) {
  co_return refused(kOnlySelects);
}

runtime::Task<std::expected<std::vector<types::DocumentId>, StoreError>> ObserverAccess::remove(
    const ::zelto::zql::resolver::modification::Remove&) {
  co_return refused(kOnlySelects);
}

ObserverAccessFactory observer_access_factory(Store store, std::shared_ptr<const SystemDatasourceProvider> system_datasource,
                                              std::function<std::shared_ptr<const std::string>()> app_id) {
  return [store = std::move(store), system_datasource = std::move(system_datasource), app_id = std::move(app_id)](
             ::zelto::zql::flags::FeatureFlags flags, std::shared_ptr<const DiffScanState> diff_scan_state) {
    // The factory may be called many times, so the captured store and provider are copied here,
    // not moved. The application id is asked for at each call, and an empty function gives a null
    // id.
    return ObserverAccess::new_with_diff_scan_state(store, flags, system_datasource, std::move(diff_scan_state),
                                                    app_id ? app_id() : nullptr);
  };
}

}  // namespace zelto::lume_peer_store::live_query
