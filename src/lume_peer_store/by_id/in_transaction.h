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
#include "runtime/ready.h"
#include "runtime/task.h"

namespace zelto::lume_peer_store::by_id {

using ReadTxn = transaction::ReadTransaction;
using WriteTxn = transaction::WriteTransaction;

// The std::expected<T, E> a work on `Txn` answers.
template <class F, class Txn>
using work_result_t = typename std::invoke_result_t<F&, Txn&>::value_type;

namespace detail {

// Runs `work` on the registered write transaction under its lock, taken for reading or writing.
template <bool Write, class R, class F, class ToError>
runtime::Task<R> on_write_record(const lume_peer_store::LumePeerStore& store, const Uuid& id, F& work,
                                 ToError& to_error) {
  StoreTransactionHandle handle(store);
  std::optional<R> out;
  auto on_record = [&](WriteRecord& record) -> runtime::Task<void> {
    if constexpr (Write) {
      auto guard = co_await record.transaction.write();
      out.emplace(co_await work(*guard));
    } else {
      auto guard = co_await record.transaction.read();
      // Reads share the transaction; the lock keeps writers out while they run.
      auto& txn = const_cast<WriteTxn&>(*guard);
      out.emplace(co_await work(txn));
    }
  };
  auto ran = co_await handle.with_write_transaction_with_id(id, on_record);
  if (!ran) {
    if (out) zelto::panic("with_write_transaction_with_id error path runs only if the closure never executed");
    co_return std::unexpected(to_error(std::move(ran.error())));
  }
  co_return std::move(*out);
}

// Runs `work` on the registered read transaction, held until the work ends.
template <class R, class F>
runtime::Task<R> on_read_record(std::shared_ptr<ReadRecord> held, F work) {
  co_return co_await work(held->transaction);
}

// Runs a reading `work` on the registered write transaction, owning what the run refers to.
template <class R, class F, class ToError>
runtime::Task<R> reading_on_write_record(const lume_peer_store::LumePeerStore& store, Uuid id, F work,
                                         ToError to_error) {
  co_return co_await on_write_record<false, R>(store, id, work, to_error);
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
  return detail::reading_on_write_record<R>(store, ref.id, std::move(work), std::move(to_error));
}

// Runs `work(txn)` alone on the statement's write transaction.
template <class F, class ToError, class R = work_result_t<F, WriteTxn>>
runtime::Task<R> write_in_transaction(const lume_peer_store::LumePeerStore& store, TransactionRef ref,
                                      typename R::error_type missing, F work, ToError to_error) {
  if (ref.kind != TransactionKind::Write) co_return std::unexpected(std::move(missing));
  co_return co_await detail::on_write_record<true, R>(store, ref.id, work, to_error);
}

}  // namespace zelto::lume_peer_store::by_id
