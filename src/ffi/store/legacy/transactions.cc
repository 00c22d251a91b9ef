#include "ffi/store/legacy/transactions.h"

#include <utility>

#include "ffi/blocking_bridge.h"
#include "ffi/legacy_error.h"
#include "ffi/zelto_instance.h"
#include "logging/log.h"
#include "lume_peer_store/sync/sync_store.h"
#include "lume_peer_store/tables/store_caches.h"
#include "movel_ffi/checks.h"
#include "zelto.h"

namespace zelto::ffi::legacy {

namespace {
constexpr std::string_view kTarget = "zeltoffi::store::legacy";

template <class Txn>
bool try_take(TransactionCell<Txn>& cell) {
  bool expected = false;
  return cell.busy.compare_exchange_strong(expected, true, std::memory_order_acquire);
}
}  // namespace

FfiError transaction_in_use() {
  return FfiError::store_database(store::error::Error::other(
      store::error::dyn_error("The transaction is in use by another call, or has already ended")));
}

std::expected<TransactionLock<ReadTxn>, FfiError> lock_uncontended(const TransactionHandle<ReadTxn>& handle) {
  if (!try_take(*handle.cell)) return std::unexpected(transaction_in_use());
  TransactionLock<ReadTxn> lock(handle.cell, std::nullopt);
  if (!handle.cell->txn) return std::unexpected(transaction_in_use());
  return lock;
}

std::expected<TransactionLock<WriteTxn>, FfiError> lock_uncontended(const TransactionHandle<WriteTxn>& handle,
                                                                    std::optional<std::string_view> operation_hint) {
  if (!try_take(*handle.cell)) return std::unexpected(transaction_in_use());
  if (!handle.cell->txn) {
    TransactionLock<WriteTxn> release(handle.cell, std::nullopt);
    return std::unexpected(transaction_in_use());
  }
  auto hint = operation_hint ? handle.cell->txn->try_set_current_operation_hint(std::string(*operation_hint))
                             : std::optional<store_write_transaction_context::CurrentOperationHintGuard>();
  return TransactionLock<WriteTxn>(handle.cell, std::move(hint));
}

void discard_write_transaction(const Store& store, WriteTxn txn) {
  std::vector<std::string> changed;
  for (const auto& name : txn.collections_changed()) changed.push_back(*name);
  { WriteTxn dropped = std::move(txn); }
  auto& caches = store.caches();
  for (const auto& name : changed) {
    caches.tables->remove(name);
    caches.documents.remove_collection(name);
  }
}

namespace {

template <class Txn>
runtime::Task<std::expected<TransactionHandle<Txn>, std::int32_t>> open(core::ZeltoCore core, std::string action,
                                                                      std::optional<std::string> hint) {
  auto borrowed = core.store(action);
  if (!borrowed) co_return std::unexpected(CError{borrowed.error().message(), kStatusGeneric}.set_and_return());
  Store store = **borrowed;
  std::optional<Txn> txn;
  if constexpr (std::is_same_v<Txn, ReadTxn>) {
    auto opened = co_await store.read_transaction();
    if (!opened) co_return std::unexpected(CError::from(opened.error()).set_and_return());
    txn.emplace(std::move(*opened));
  } else {
    store_write_transaction_context::WriteTransactionContext context(
        store_write_transaction_context::TxnOriginator::user(), std::move(hint));
    auto opened = co_await store.write_transaction(std::move(context));
    if (!opened) co_return std::unexpected(CError::from(opened.error()).set_and_return());
    txn.emplace(std::move(*opened));
  }
  if (!store.shutdown_keepalive().lock()) {
    co_return std::unexpected(CError::from(store::error::Error::already_shut_down()).set_and_return());
  }
  shutdown::WeakKeepAlive keepalive = store.shutdown_keepalive();
  auto cell = std::make_shared<TransactionCell<Txn>>();
  cell->txn.emplace(std::move(*txn));
  co_return TransactionHandle<Txn>{std::move(cell), std::move(store), std::move(keepalive)};
}

// Takes the transaction out of a handle that commit or rollback consumes; frees the handle.
std::expected<WriteTxn, std::int32_t> take_out(CWriteTransaction* handle) {
  if (!try_take(*handle->cell) || !handle->cell->txn) {
    // Another call still runs on it: leave the handle to that call rather than free it under it.
    return std::unexpected(CError{"The transaction is in use by another call, or has already ended",
                                  kStatusGeneric}.set_and_return());
  }
  WriteTxn txn = std::move(*handle->cell->txn);
  handle->cell->txn.reset();
  delete handle;
  return txn;
}

runtime::Task<std::int32_t> commit(Store store, WriteTxn txn) {
  auto committed = co_await lume_peer_store::sync::commit(store, std::move(txn));
  if (!committed) co_return CError::from(committed.error()).set_and_return();
  co_return 0;
}

runtime::Task<std::int32_t> rollback(Store store, WriteTxn txn) {
  std::vector<std::string> changed;
  for (const auto& name : txn.collections_changed()) changed.push_back(*name);
  auto rolled_back = co_await std::move(txn).rollback();
  auto& caches = store.caches();
  for (const auto& name : changed) {
    caches.tables->remove(name);
    caches.documents.remove_collection(name);
  }
  if (!rolled_back) co_return CError::from(rolled_back.error()).set_and_return();
  co_return 0;
}

// Commit and rollback run on the store the handle keeps alive, also after the instance closed:
// a runtime of the calling context when there is one, else a small one of their own.
std::int32_t run_end(const Zelto_t* zelto, runtime::Task<std::int32_t> work) {
  return block_on_outside_kron_(zelto->instance->runtime_handle(), std::move(work));
}

}  // namespace

}  // namespace zelto::ffi::legacy

namespace {
namespace mf = zelto::movel_ffi;
namespace zf = zelto::ffi;
namespace lg = zelto::ffi::legacy;
}  // namespace

extern "C" {

ZELTO_EXPORT CReadTransactionResult_t zelto_read_transaction(Zelto_t* zelto) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t *")) {
    return {zf::CError{"The instance handle is NULL", zf::kStatusGeneric}.set_and_return(), nullptr};
  }
  std::shared_ptr<zf::Zelto> instance = zelto->instance;
  auto opened = zf::block_on_outside_kron_(
      instance->runtime_handle(),
      lg::open<lg::ReadTxn>(instance->core(), "start a read transaction", std::nullopt));
  if (!opened) return {opened.error(), nullptr};
  auto* handle = new CReadTransaction{std::move(*opened)};
  return {0, handle};
}

ZELTO_EXPORT void zelto_read_transaction_free(CReadTransaction_t* txn) {
  if (!mf::check_non_null(txn, "txn", "CReadTransaction_t *")) return;
  delete txn;
}

ZELTO_EXPORT CWriteTransactionResult_t zelto_write_transaction(Zelto_t* zelto, char_p_ref_t log_hint) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t *")) {
    return {zf::CError{"The instance handle is NULL", zf::kStatusGeneric}.set_and_return(), nullptr};
  }
  std::string hint = log_hint != nullptr ? std::string(log_hint) : std::string(lg::kDefaultWriteHint);
  std::shared_ptr<zf::Zelto> instance = zelto->instance;
  auto opened = zf::block_on_outside_kron_(
      instance->runtime_handle(),
      lg::open<lg::WriteTxn>(instance->core(), "start a write transaction", std::move(hint)));
  if (!opened) return {opened.error(), nullptr};
  auto* handle = new CWriteTransaction{std::move(*opened)};
  return {0, handle};
}

ZELTO_EXPORT int32_t zelto_write_transaction_commit(Zelto_t* zelto, CWriteTransaction_t* txn) {
  const bool zelto_ok = mf::check_non_null(zelto, "zelto", "Zelto_t *");
  const bool txn_ok = mf::check_non_null(txn, "txn", "CWriteTransaction_t *");
  if (!zelto_ok || !txn_ok) return zf::CError{"A required handle is NULL", zf::kStatusGeneric}.set_and_return();
  lg::Store store = txn->store;
  auto taken = lg::take_out(txn);
  if (!taken) return taken.error();
  return lg::run_end(zelto, lg::commit(std::move(store), std::move(*taken)));
}

ZELTO_EXPORT int32_t zelto_write_transaction_rollback(Zelto_t* zelto, CWriteTransaction_t* txn) {
  const bool zelto_ok = mf::check_non_null(zelto, "zelto", "Zelto_t *");
  const bool txn_ok = mf::check_non_null(txn, "txn", "CWriteTransaction_t *");
  if (!zelto_ok || !txn_ok) return zf::CError{"A required handle is NULL", zf::kStatusGeneric}.set_and_return();
  lg::Store store = txn->store;
  auto taken = lg::take_out(txn);
  if (!taken) return taken.error();
  return lg::run_end(zelto, lg::rollback(std::move(store), std::move(*taken)));
}

ZELTO_EXPORT void zelto_write_transaction_free(CWriteTransaction_t* txn) {
  if (!mf::check_non_null(txn, "txn", "CWriteTransaction_t *")) return;
  lg::Store store = txn->store;
  bool expected = false;
  if (!txn->cell->busy.compare_exchange_strong(expected, true)) {
    ZLOG_WARN(lg::kTarget, "write transaction freed while another call uses it; leaving it to that call");
    return;
  }
  if (txn->cell->txn) {
    // Freeing discards: the write slot goes to the next writer at once.
    ZLOG_WARN(lg::kTarget, "write transaction freed without commit or rollback; discarding it");
    lg::WriteTxn taken = std::move(*txn->cell->txn);
    txn->cell->txn.reset();
    lg::discard_write_transaction(store, std::move(taken));
  }
  delete txn;
}

}  // extern "C"
