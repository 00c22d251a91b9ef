#pragma once
// The store's transactions addressable by id (store_transaction_handle/transaction_handle.h has
// the rules): the registry of read transactions and the slot of the write transaction live in
// the store's shared state; StoreTransactionHandle is the interface over one store handle.
//
// A registered write transaction keeps the store's single write admission until it is taken out
// and finished. Rolling it back by id also makes the store forget what it cached of the
// collections the transaction changed (their tables and their decoded documents), so no later
// reader is handed state that never committed.
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "lume_peer_store/lume_peer_store.h"
#include "runtime/semaphore.h"
#include "runtime/short_rw_lock.h"
#include "store_transaction_handle/transaction_handle.h"

namespace zelto::lume_peer_store::by_id {

namespace th = store_transaction_handle::transaction_handle;
using th::Uuid;
using store::error::Error;
using store::error::Result;
using ReadRecord = th::RegisteredReadTransaction<transaction::ReadTransaction>;
using WriteRecord = th::RegisteredWriteTransaction<transaction::WriteTransaction>;
using Handle = th::TransactionHandle<transaction::ReadTransaction, transaction::WriteTransaction>;

enum class TransactionKind : std::uint8_t { Write = 0, Read = 1, None = 2 };

// The transaction a statement runs in: its registry id (none for None) and the store
// transaction's commit id.
struct TransactionRef {
  Uuid id{};
  std::uint64_t commit_id = 0;
  TransactionKind kind = TransactionKind::None;
};

// The members of the store's state that hold registered transactions. Both start empty.
struct Registries {
  // Held only for one map operation, never across a wait.
  mutable runtime::ShortRwLock read_mu;
  std::unordered_map<Uuid, std::shared_ptr<ReadRecord>, th::UuidHash> read_transactions;
  runtime::RwLock<std::unique_ptr<WriteRecord>> write_transaction_slot;
  // How long each registered transaction has been open, one watch for all of them.
  transaction::TransactionDurationTracer duration_tracer;
};

class StoreTransactionHandle final : public Handle {
 public:
  explicit StoreTransactionHandle(lume_peer_store::LumePeerStore store) : store_(std::move(store)) {}

  runtime::Task<Result<th::RegisteredIds>> read_transaction_returning_id(
      std::shared_ptr<const std::string> hint) const override;
  Result<std::shared_ptr<ReadRecord>> get_read_transaction_with_id(const Uuid& id) const override;
  Result<void> read_transaction_rollback(const Uuid& id) const override;

  runtime::Task<Result<th::RegisteredIds>> write_transaction_returning_id(
      store_write_transaction_context::WriteTransactionContext context) const override;
  runtime::Task<Result<void>> run_on_write_transaction(Uuid id, Work work) const override;
  Result<void> run_on_write_transaction_sync(const SyncWork& work) const override;
  runtime::Task<Result<transaction::WriteTransaction>> take_write_transaction(Uuid id) const override;
  // Commits through the store's replication-interface commit, which records the changed
  // collections in "__collections" first.
  runtime::Task<Result<void>> write_transaction_commit(Uuid id) const override;
  runtime::Task<Result<void>> write_transaction_rollback(Uuid id) const override;

  const lume_peer_store::LumePeerStore& store() const noexcept { return store_; }

 private:
  lume_peer_store::LumePeerStore store_;
};

// One open transaction as the diagnostics list it.
struct OpenTransaction {
  Uuid id;
  std::shared_ptr<const std::string> hint;
  std::uint64_t txn_id = 0;
  bool write = false;
};

// The registered read transactions (in no particular order), then the write transaction when one
// is registered and its slot is not being filled or emptied.
std::vector<OpenTransaction> list_open_transactions(const lume_peer_store::LumePeerStore& store);

}  // namespace zelto::lume_peer_store::by_id
