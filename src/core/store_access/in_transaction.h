// How the store access's objects reach the statement's transaction by its id. A registered read
// transaction is shared by every holder. Work on the registered write transaction holds the
// registry's slot for its whole run; reading work shares the transaction with the statement's
// other reads, writing work holds it alone until it ends.
#pragma once

#include <expected>
#include <optional>
#include <utility>

#include "core/store_access/core_access.h"
#include "core/store_access/core_error.h"
#include "logging/panic.h"
#include "lume_peer_store/by_id/transactions_by_id.h"
#include "lume_peer_store/transaction.h"
#include "runtime/task.h"

namespace zelto::core::store_access::detail {

using ReadTxn = lume_peer_store::transaction::ReadTransaction;
using WriteTxn = lume_peer_store::transaction::WriteTransaction;

// Runs `work(txn)`, a coroutine on either kind of transaction that answers
// std::expected<T, CoreError>, in the statement's transaction. NoTransaction without one.
template <class T, class F>
runtime::Task<std::expected<T, CoreError>> read_in_transaction(const CoreState& state, F work) {
  const TransactionRef ref = state.transaction;
  lume_peer_store::by_id::StoreTransactionHandle handle(state.store);
  if (ref.kind == TransactionKind::None) co_return std::unexpected(CoreError::no_transaction());
  if (ref.kind == TransactionKind::Read) {
    auto record = handle.get_read_transaction_with_id(ref.id);
    if (!record) co_return std::unexpected(CoreError::store(std::move(record.error())));
    std::shared_ptr<lume_peer_store::by_id::ReadRecord> held = std::move(*record);
    auto result = co_await work(held->transaction);
    co_return result;
  }
  std::optional<std::expected<T, CoreError>> out;
  auto on_record = [&](lume_peer_store::by_id::WriteRecord& record) -> runtime::Task<void> {
    auto guard = co_await record.transaction.read();
    // Reads share the transaction; the registry keeps writers out while they run.
    auto& txn = const_cast<WriteTxn&>(*guard);
    auto result = co_await work(txn);
    out.emplace(std::move(result));
  };
  auto ran = co_await handle.with_write_transaction_with_id(ref.id, on_record);
  if (!ran) {
    if (out) zelto::panic("with_write_transaction_with_id error path runs only if the closure never executed");
    co_return std::unexpected(CoreError::store(std::move(ran.error())));
  }
  co_return std::move(*out);
}

// Runs `work(txn)` alone on the statement's write transaction. `missing` is what a statement
// without a write transaction answers.
template <class T, class F>
runtime::Task<std::expected<T, CoreError>> write_in_transaction(const CoreState& state, CoreError missing, F work) {
  const TransactionRef ref = state.transaction;
  if (ref.kind != TransactionKind::Write) co_return std::unexpected(std::move(missing));
  lume_peer_store::by_id::StoreTransactionHandle handle(state.store);
  std::optional<std::expected<T, CoreError>> out;
  auto on_record = [&](lume_peer_store::by_id::WriteRecord& record) -> runtime::Task<void> {
    auto guard = co_await record.transaction.write();
    auto result = co_await work(*guard);
    out.emplace(std::move(result));
  };
  auto ran = co_await handle.with_write_transaction_with_id(ref.id, on_record);
  if (!ran) {
    if (out) zelto::panic("with_write_transaction_with_id error path runs only if the closure never executed");
    co_return std::unexpected(CoreError::store(std::move(ran.error())));
  }
  co_return std::move(*out);
}

}  // namespace zelto::core::store_access::detail
