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

#include "ffi/error.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/transaction.h"
#include "shutdown/coordinated_shutdown.h"
#include "store_write_transaction_context/write_transaction_context.h"

namespace zelto::ffi::legacy {

using Store = lume_peer_store::lume_peer_store::LumePeerStore;
using ReadTxn = lume_peer_store::transaction::ReadTransaction;
using WriteTxn = lume_peer_store::transaction::WriteTransaction;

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
FfiError transaction_in_use();

// Takes the handle without waiting; labels a write transaction with `operation_hint` (when given)
// until the lock is dropped.
std::expected<TransactionLock<ReadTxn>, FfiError> lock_uncontended(const TransactionHandle<ReadTxn>& handle);
std::expected<TransactionLock<WriteTxn>, FfiError> lock_uncontended(const TransactionHandle<WriteTxn>& handle,
                                                                    std::optional<std::string_view> operation_hint);

// The label of a host's write transaction opened without a hint.
inline constexpr std::string_view kDefaultWriteHint = "write-transaction";

// Ends a write transaction without writing and forgets what the store cached of the collections
// it touched, which only this transaction saw.
void discard_write_transaction(const Store& store, WriteTxn txn);

}  // namespace zelto::ffi::legacy

struct CReadTransaction : zelto::ffi::legacy::TransactionHandle<zelto::ffi::legacy::ReadTxn> {};
struct CWriteTransaction : zelto::ffi::legacy::TransactionHandle<zelto::ffi::legacy::WriteTxn> {};
