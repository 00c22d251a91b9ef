#pragma once
// Transactions kept open under an id. The query engine runs one statement as several separate
// calls, and the C interface lets a host begin a transaction, run statements in it and finish it
// in later calls; neither can carry the transaction object between calls, so the store keeps it
// and hands out a random version-4 UUID under which later calls find it again.
//
// Read transactions are kept in a registry that any number of callers look up at once; each
// holder keeps the record alive for as long as it reads. The store's single write transaction
// sits in one slot behind a fair read-write lock:
//   - a work on the write transaction holds the slot shared for its whole run, and only tries it
//     once: while a take (commit, rollback) holds or awaits the slot, new works fail at once
//     instead of queueing behind it;
//   - the work chooses itself whether it reads or writes, through the record's own fair
//     read-write lock around the transaction (works that read run together, a writing work
//     runs alone). Lock order: the slot first, then the record's lock;
//   - a take waits until every running work has released the slot.
// An operation's own error always means that the work was never called.
//
// The records are templates over the store's transaction types, so that this interface sits
// beside the store rather than above it.
#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "shutdown/coordinated_shutdown.h"
#include "store/error.h"
#include "store_transaction_handle/duration_watch.h"
#include "store_write_transaction_context/write_transaction_context.h"

namespace zelto::store_transaction_handle::transaction_handle {

using store::error::Error;
using store::error::Result;
using store::error::Uuid;

// A fresh random (version 4, variant 1) UUID.
Uuid new_v4_uuid();

struct UuidHash {
  std::size_t operator()(const Uuid& id) const noexcept;
};

// The id under which a transaction was registered and its store transaction id (commit id).
struct RegisteredIds {
  Uuid id;
  std::uint64_t txn_id = 0;
  friend bool operator==(const RegisteredIds&, const RegisteredIds&) = default;
};

// A registered read transaction. Holders read through `transaction` by shared reference; the
// transaction ends when the last holder lets go of the record.
template <class ReadTxn>
struct RegisteredReadTransaction {
  ReadTxn transaction;
  duration_watch::Entry tracer;
  shutdown::KeepAlive keepalive;
  std::uint64_t txn_id = 0;
  std::shared_ptr<const std::string> hint;
};

// The registered write transaction. `transaction` is reached only through its lock.
template <class WriteTxn>
struct RegisteredWriteTransaction {
  // The transaction is taken by reference: each move of one moves every part it has.
  RegisteredWriteTransaction(WriteTxn&& txn, duration_watch::Entry tracer_, shutdown::KeepAlive keepalive_,
                             Uuid id_, std::uint64_t txn_id_, std::shared_ptr<const std::string> hint_)
      : transaction(std::move(txn)),
        tracer(std::move(tracer_)),
        keepalive(std::move(keepalive_)),
        id(id_),
        txn_id(txn_id_),
        hint(std::move(hint_)) {}

  runtime::RwLock<WriteTxn> transaction;
  duration_watch::Entry tracer;
  shutdown::KeepAlive keepalive;
  Uuid id;
  std::uint64_t txn_id = 0;
  std::shared_ptr<const std::string> hint;
};

// The interface the store implements. The asynchronous works are type-erased for the virtual
// calls; the typed forms below carry a work's own result through.
template <class ReadTxn, class WriteTxn>
class TransactionHandle {
 public:
  using ReadRecord = RegisteredReadTransaction<ReadTxn>;
  using WriteRecord = RegisteredWriteTransaction<WriteTxn>;
  using Work = std::function<runtime::Task<void>(WriteRecord&)>;
  using SyncWork = std::function<void(const WriteRecord&)>;
  // The value a work's task gives.
  template <class F>
  using work_value_t = typename std::invoke_result_t<F&, WriteRecord&>::value_type;

  virtual ~TransactionHandle() = default;

  virtual runtime::Task<Result<RegisteredIds>> read_transaction_returning_id(
      std::shared_ptr<const std::string> hint) const = 0;
  virtual Result<std::shared_ptr<ReadRecord>> get_read_transaction_with_id(const Uuid& id) const = 0;
  virtual Result<void> read_transaction_rollback(const Uuid& id) const = 0;

  virtual runtime::Task<Result<RegisteredIds>> write_transaction_returning_id(
      store_write_transaction_context::WriteTransactionContext context) const = 0;
  // with_write_transaction with the work's result left to the work.
  virtual runtime::Task<Result<void>> run_on_write_transaction(Uuid id, Work work) const = 0;
  // with_write_transaction_sync likewise.
  virtual Result<void> run_on_write_transaction_sync(const SyncWork& work) const = 0;
  virtual runtime::Task<Result<WriteTxn>> take_write_transaction(Uuid id) const = 0;
  virtual runtime::Task<Result<void>> write_transaction_commit(Uuid id) const = 0;
  virtual runtime::Task<Result<void>> write_transaction_rollback(Uuid id) const = 0;

  // Runs `work(record)` (a coroutine returning Task<T>) on the write transaction registered
  // under `id`: NoWriteTransactionActive when none is registered or the slot is being filled or
  // emptied, NoWriteTransactionFoundWithId when another id is registered; otherwise the work's
  // result.
  template <class F>
  auto with_write_transaction(Uuid id, F work) const -> runtime::Task<Result<work_value_t<F>>> {
    using T = work_value_t<F>;
    if constexpr (std::is_void_v<T>) {
      auto ran = co_await run_on_write_transaction(id, [&work](WriteRecord& record) -> runtime::Task<void> {
        co_await work(record);
      });
      co_return ran;
    } else {
      std::optional<T> out;
      auto ran = co_await run_on_write_transaction(id, [&work, &out](WriteRecord& record) -> runtime::Task<void> {
        out.emplace(co_await work(record));
      });
      if (!ran) co_return std::unexpected(std::move(ran.error()));
      co_return std::move(*out);
    }
  }

  // The same, except that "no write transaction" is reported as NoWriteTransactionFoundWithId
  // without a found id: every store access of the query adapters goes through this one.
  template <class F>
  auto with_write_transaction_with_id(Uuid id, F work) const -> runtime::Task<Result<work_value_t<F>>> {
    auto result = co_await with_write_transaction(id, std::move(work));
    if (!result && result.error().kind() == Error::Kind::NoWriteTransactionActive) {
      co_return std::unexpected(Error::no_write_transaction_found_with_id(id, std::nullopt));
    }
    co_return result;
  }

  // Runs a synchronous `work(record)` on the registered write transaction without waiting; it
  // may read the record's id, txn_id and hint, never its transaction.
  template <class F>
  auto with_write_transaction_sync(F work) const -> Result<std::invoke_result_t<F&, const WriteRecord&>> {
    using T = std::invoke_result_t<F&, const WriteRecord&>;
    if constexpr (std::is_void_v<T>) {
      return run_on_write_transaction_sync([&work](const WriteRecord& record) { work(record); });
    } else {
      std::optional<T> out;
      auto ran = run_on_write_transaction_sync([&work, &out](const WriteRecord& record) { out.emplace(work(record)); });
      if (!ran) return std::unexpected(std::move(ran.error()));
      return std::move(*out);
    }
  }

};

}  // namespace zelto::store_transaction_handle::transaction_handle
