/*
 * Opens a store transaction into a shared cell, lends it to one operation at a time through the
 * cell's busy flag, and ends it by commit, rollback or discard. An operation first wins the flag,
 * then checks that the cell still holds a transaction; in lock_uncontended both refusals give the
 * same error. Commit and rollback receive the transaction by value, after take_out has moved it
 * out of the cell. Rollback and discard also clear the store's caches for the collections the
 * transaction changed.
 */
#include "core/session/legacy_transactions.h"

#include <type_traits>
#include <utility>
#include <vector>

#include "lume_peer_store/sync/sync_store.h"
#include "lume_peer_store/tables/store_caches.h"

namespace zelto::core::session {

namespace {

// The strong exchange fails only when the flag is already set, so a free handle is not refused by
// a spurious failure. Acquire pairs with the release store in ~TransactionLock, so the next
// operation sees what the previous one did to the transaction.
template <class Txn>
bool try_take(TransactionCell<Txn>& cell) {
  bool expected = false;
  return cell.busy.compare_exchange_strong(expected, true, std::memory_order_acquire);
}

// Forgets what the store cached of the collections a write transaction touched.
void forget_cached(const Store& store, const std::vector<std::string>& changed) {
  auto& caches = store.caches();
  for (const auto& name : changed) {
    caches.tables->remove(name);
    caches.documents.remove_collection(name);
  }
}

std::vector<std::string> collections_changed(const WriteTxn& txn) {
  std::vector<std::string> changed;
  for (const auto& name : txn.collections_changed()) changed.push_back(*name);
  return changed;
}

// `action` outlives the call (a text of static storage): a refusal after close names it.
template <class Txn>
runtime::Task<std::expected<TransactionHandle<Txn>, StoreFailure>> open(std::shared_ptr<const Parts> parts,
                                                                       std::string_view action,
                                                                       std::optional<std::string> hint) {
  auto borrowed = parts->store->try_borrow_to(action);
  if (!borrowed) co_return std::unexpected(StoreFailure(std::move(borrowed.error())));
  Store store = **borrowed;
  std::optional<Txn> txn;
  if constexpr (std::is_same_v<Txn, ReadTxn>) {
    auto opened = co_await store.read_transaction();
    if (!opened) co_return std::unexpected(StoreFailure(std::move(opened.error())));
    txn.emplace(std::move(*opened));
  } else {
    store_write_transaction_context::WriteTransactionContext context(
        store_write_transaction_context::TxnOriginator::user(), std::move(hint));
    auto opened = co_await store.write_transaction(std::move(context));
    if (!opened) co_return std::unexpected(StoreFailure(std::move(opened.error())));
    txn.emplace(std::move(*opened));
  }
  // The instance can close while the opening above is suspended. A close before the borrow gives
  // the UntilShutdownError alternative; one noticed here gives a store error, and the new
  // transaction is destroyed with this frame.
  if (!store.shutdown_keepalive().lock()) {
    co_return std::unexpected(StoreFailure(store::error::Error::already_shut_down()));
  }
  shutdown::WeakKeepAlive keepalive = store.shutdown_keepalive();
  auto cell = std::make_shared<TransactionCell<Txn>>();
  cell->txn.emplace(std::move(*txn));
  co_return TransactionHandle<Txn>{std::move(cell), std::move(store), std::move(keepalive)};
}

}  // namespace

store::error::Error transaction_in_use() {
  return store::error::Error::other(store::error::dyn_error(std::string(kTransactionInUse)));
}

std::expected<TransactionLock<ReadTxn>, store::error::Error> lock_uncontended(
    const TransactionHandle<ReadTxn>& handle) {
  if (!try_take(*handle.cell)) return std::unexpected(transaction_in_use());
  // Built before the check so that its destructor clears the flag if the cell proves empty.
  TransactionLock<ReadTxn> lock(handle.cell, std::nullopt);
  if (!handle.cell->txn) return std::unexpected(transaction_in_use());
  return lock;
}

std::expected<TransactionLock<WriteTxn>, store::error::Error> lock_uncontended(
    const TransactionHandle<WriteTxn>& handle, std::optional<std::string_view> operation_hint) {
  if (!try_take(*handle.cell)) return std::unexpected(transaction_in_use());
  if (!handle.cell->txn) {
    // Exists only for its destructor, which clears the flag taken above; setting the hint needs a
    // live transaction, so this case has to leave first.
    TransactionLock<WriteTxn> release(handle.cell, std::nullopt);
    return std::unexpected(transaction_in_use());
  }
  auto hint = operation_hint ? handle.cell->txn->try_set_current_operation_hint(std::string(*operation_hint))
                             : std::optional<store_write_transaction_context::CurrentOperationHintGuard>();
  return TransactionLock<WriteTxn>(handle.cell, std::move(hint));
}

void discard_write_transaction(const Store& store, WriteTxn txn) {
  // The names are copied first because the next line gives the transaction away; the inner scope
  // then ends it before the caches are cleared.
  const auto changed = collections_changed(txn);
  { WriteTxn dropped = std::move(txn); }
  forget_cached(store, changed);
}

runtime::Task<std::expected<TransactionHandle<ReadTxn>, StoreFailure>> LegacyTransactions::read(
    std::string_view action) const {
  return open<ReadTxn>(parts_, action, std::nullopt);
}

runtime::Task<std::expected<TransactionHandle<WriteTxn>, StoreFailure>> LegacyTransactions::write(
    std::string_view action, std::string hint) const {
  return open<WriteTxn>(parts_, action, std::move(hint));
}

std::optional<WriteTxn> LegacyTransactions::take_out(TransactionHandle<WriteTxn>& handle) {
  // The flag stays set after a successful take, so a later lock_uncontended or drop on this handle
  // is turned away at the flag.
  if (!try_take(*handle.cell) || !handle.cell->txn) return std::nullopt;
  WriteTxn txn = std::move(*handle.cell->txn);
  // Moving from the optional's value leaves the optional engaged; the reset is what makes the cell
  // read as ended.
  handle.cell->txn.reset();
  return txn;
}

runtime::Task<std::expected<void, store::error::Error>> LegacyTransactions::commit(Store store, WriteTxn txn) {
  auto committed = co_await lume_peer_store::sync::commit(store, std::move(txn));
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  co_return std::expected<void, store::error::Error>{};
}

runtime::Task<std::expected<void, store::error::Error>> LegacyTransactions::rollback(Store store, WriteTxn txn) {
  const auto changed = collections_changed(txn);
  auto rolled_back = co_await std::move(txn).rollback();
  // Runs before the result is checked, so the cached entries go even when the rollback fails.
  forget_cached(store, changed);
  if (!rolled_back) co_return std::unexpected(std::move(rolled_back.error()));
  co_return std::expected<void, store::error::Error>{};
}

LegacyTransactions::Dropped LegacyTransactions::drop(TransactionHandle<WriteTxn>& handle) {
  bool expected = false;
  if (!handle.cell->busy.compare_exchange_strong(expected, true)) return Dropped::Busy;
  if (!handle.cell->txn) return Dropped::AlreadyEnded;
  WriteTxn taken = std::move(*handle.cell->txn);
  handle.cell->txn.reset();
  discard_write_transaction(handle.store, std::move(taken));
  return Dropped::Discarded;
}

}  // namespace zelto::core::session
