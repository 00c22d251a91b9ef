#pragma once
// How a statement's work reaches the transaction it runs in by the id under which the store
// registered it. A registered read transaction is shared by every holder. Work on the registered
// write transaction holds the registry's slot for its whole run, so a commit or rollback by id
// waits for it: reading work shares the transaction with the statement's other reads, writing
// work holds it alone until it ends.
//
// A work is a coroutine over the store transaction that answers std::expected<T, E> in the
// caller's error type E. Where the statement has no transaction of the kind needed, the work
// never runs and the answer is the caller's `missing`; where the registry holds no transaction
// under the id, the work never runs and the answer is `to_error` of the registry's store error.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "logging/panic.h"
#include "lume_peer_store/by_id/transactions_by_id.h"
#include "lume_peer_store/transaction.h"
#include "runtime/detail/wait.h"
#include "runtime/ready.h"
#include "runtime/task.h"

namespace zelto::lume_peer_store::by_id {

using ReadTxn = transaction::ReadTransaction;
using WriteTxn = transaction::WriteTransaction;

// The std::expected<T, E> a work on `Txn` answers.
template <class F, class Txn>
using work_result_t = typename std::invoke_result_t<F&, Txn&>::value_type;

namespace detail {

// Runs `work` on the registered write transaction under its lock, taken for reading or writing,
// holding the registry's slot for reading meanwhile; the errors are with_write_transaction_with_id's.
// The slot is only ever tried, and the transaction's lock is taken at once where it is free, as
// it is unless another work of the statement holds it: the work then runs straight from this
// frame, without the handle's frames around it.
template <bool Write, class R, class F, class ToError>
runtime::Task<R> on_write_record(const lume_peer_store::LumePeerStore& store, Uuid id, F work, ToError to_error) {
  // Kept for the run, as the handle's road keeps it.
  const lume_peer_store::LumePeerStore kept = store;
  auto slot = kept.transactions_by_id().write_transaction_slot.try_read();
  if (!slot || !**slot) co_return std::unexpected(to_error(Error::no_write_transaction_found_with_id(id, std::nullopt)));
  WriteRecord& record = ***slot;
  if (record.id != id) co_return std::unexpected(to_error(Error::no_write_transaction_found_with_id(id, record.id)));
  if constexpr (Write) {
    auto guard = record.transaction.try_write();
    if (guard) {
      runtime::detail::share_deferred_wakes();
    } else {
      guard.emplace(co_await record.transaction.write());
    }
    co_return co_await work(**guard);
  } else {
    auto guard = record.transaction.try_read();
    if (guard) {
      runtime::detail::share_deferred_wakes();
    } else {
      guard.emplace(co_await record.transaction.read());
    }
    // Reads share the transaction; the lock keeps writers out while they run.
    co_return co_await work(const_cast<WriteTxn&>(**guard));
  }
}

// Runs `work` on the registered read transaction, held until the work ends.
template <class R, class F>
runtime::Task<R> on_read_record(std::shared_ptr<ReadRecord> held, F work) {
  co_return co_await work(held->transaction);
}

}  // namespace detail

// Runs `work(txn)`, a coroutine on either kind of transaction, in the statement's transaction.
template <class F, class ToError, class R = work_result_t<F, ReadTxn>>
runtime::Task<R> read_in_transaction(const lume_peer_store::LumePeerStore& store, TransactionRef ref,
                                     typename R::error_type missing, F work, ToError to_error) {
  static_assert(std::is_same_v<R, work_result_t<F, WriteTxn>>, "a reading work answers alike on both transactions");
  // A plain call that picks the task: the point read's frames then fit the thread's recycling
  // cache, and callers await the answer in the same expression, so nothing runs in between.
  if (ref.kind == TransactionKind::None) return runtime::ready(R(std::unexpected(std::move(missing))));
  if (ref.kind == TransactionKind::Read) {
    StoreTransactionHandle handle(store);
    auto record = handle.get_read_transaction_with_id(ref.id);
    if (!record) return runtime::ready(R(std::unexpected(to_error(std::move(record.error())))));
    return detail::on_read_record<R>(std::move(*record), std::move(work));
  }
  return detail::on_write_record<false, R>(store, ref.id, std::move(work), std::move(to_error));
}

// Runs `work(txn)` alone on the statement's write transaction.
template <class F, class ToError, class R = work_result_t<F, WriteTxn>>
runtime::Task<R> write_in_transaction(const lume_peer_store::LumePeerStore& store, TransactionRef ref,
                                      typename R::error_type missing, F work, ToError to_error) {
  // A plain call that picks the task, as read_in_transaction.
  if (ref.kind != TransactionKind::Write) return runtime::ready(R(std::unexpected(std::move(missing))));
  return detail::on_write_record<true, R>(store, ref.id, std::move(work), std::move(to_error));
}

}  // namespace zelto::lume_peer_store::by_id
