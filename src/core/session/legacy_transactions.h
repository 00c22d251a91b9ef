// The older transactions a host holds across calls: the handle owns the store transaction itself
// (nothing is registered by id). A handle serves one operation at a time; an operation takes it
// without waiting, and a second operation meeting it busy fails instead of touching it.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/session/parts.h"
#include "core/zelto_core.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/transaction.h"
#include "shutdown/coordinated_shutdown.h"
#include "shutdown/until_shutdown.h"
#include "store/error.h"
#include "store_write_transaction_context/write_transaction_context.h"

namespace zelto::core::session {

using Store = ZeltoCore::Store;
using ReadTxn = lume_peer_store::transaction::ReadTransaction;
using WriteTxn = lume_peer_store::transaction::WriteTransaction;

// What an older call fails with when it borrows the instance's store itself: the instance was
// closed, or the store's own error.
using StoreFailure = std::variant<shutdown::UntilShutdownError, store::error::Error>;

// The store transaction of a handle and the flag of the one operation using it.
template <class Txn>
struct TransactionCell {
  std::optional<Txn> txn;
  std::atomic<bool> busy{false};
};

template <class Txn>
struct TransactionHandle {
  std::shared_ptr<TransactionCell<Txn>> cell;
  Store store;
  // The instance's keep-alive, not upgraded: a handle the host still holds must not make closing
  // the instance wait for it (the close would never end if the host commits after it).
  shutdown::WeakKeepAlive keepalive;
};

// The use of a handle by one operation; released when dropped.
template <class Txn>
class TransactionLock {
 public:
  TransactionLock(std::shared_ptr<TransactionCell<Txn>> cell,
                  std::optional<store_write_transaction_context::CurrentOperationHintGuard> hint)
      : cell_(std::move(cell)), hint_(std::move(hint)) {}
  TransactionLock(TransactionLock&&) noexcept = default;
  TransactionLock& operator=(TransactionLock&&) = delete;
  ~TransactionLock() {
    hint_.reset();
    if (cell_) cell_->busy.store(false, std::memory_order_release);
  }
  Txn& txn() { return *cell_->txn; }

 private:
  std::shared_ptr<TransactionCell<Txn>> cell_;
  std::optional<store_write_transaction_context::CurrentOperationHintGuard> hint_;
};

// What an operation reports when the handle is already in use (or already ended).
store::error::Error transaction_in_use();
inline constexpr std::string_view kTransactionInUse = "The transaction is in use by another call, or has already ended";

// Takes the handle without waiting; labels a write transaction with `operation_hint` (when given)
// until the lock is dropped.
std::expected<TransactionLock<ReadTxn>, store::error::Error> lock_uncontended(const TransactionHandle<ReadTxn>& handle);
std::expected<TransactionLock<WriteTxn>, store::error::Error> lock_uncontended(
    const TransactionHandle<WriteTxn>& handle, std::optional<std::string_view> operation_hint);

// The label of a host's write transaction opened without a hint.
inline constexpr std::string_view kDefaultWriteHint = "write-transaction";

// Ends a write transaction without writing and forgets what the store cached of the collections
// it touched, which only this transaction saw.
void discard_write_transaction(const Store& store, WriteTxn txn);

// The store side of the older transaction handles: opening them on the instance's store, and
// ending them (commit, rollback, or the discard of a handle dropped without either).
class LegacyTransactions {
 public:
  explicit LegacyTransactions(std::shared_ptr<const Parts> parts) : parts_(std::move(parts)) {}

  // A store failure names the instance's shutdown when the keep-alive is gone after opening. The
  // action is a text of static storage: the refusal after close keeps a view of it.
  runtime::Task<std::expected<TransactionHandle<ReadTxn>, StoreFailure>> read(std::string_view action) const;
  runtime::Task<std::expected<TransactionHandle<WriteTxn>, StoreFailure>> write(std::string_view action,
                                                                               std::string hint) const;

  // Takes the transaction out of a handle that commit or rollback consumes; nothing while another
  // call still runs on it (the handle is then left to that call) or when it has already ended.
  static std::optional<WriteTxn> take_out(TransactionHandle<WriteTxn>& handle);

  // Commit and rollback run on the store the handle keeps alive, also after the instance closed.
  static runtime::Task<std::expected<void, store::error::Error>> commit(Store store, WriteTxn txn);
  static runtime::Task<std::expected<void, store::error::Error>> rollback(Store store, WriteTxn txn);

  // A handle dropped without commit or rollback: its transaction is discarded, so the write slot
  // goes to the next writer at once. Busy leaves it to the call that uses it.
  enum class Dropped { Busy, Discarded, AlreadyEnded };
  static Dropped drop(TransactionHandle<WriteTxn>& handle);

 private:
  std::shared_ptr<const Parts> parts_;
};

}  // namespace zelto::core::session
