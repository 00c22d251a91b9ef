#include "lume_peer_store/by_id/transactions_by_id.h"

#include <mutex>

#include <boost/asio/recycling_allocator.hpp>

#include "logging/log.h"
#include "logging/panic.h"
#include "runtime/ready.h"
#include "lume_peer_store/state.h"
#include "lume_peer_store/sync/sync_store.h"
#include "lume_peer_store/tables/store_caches.h"

namespace zelto::lume_peer_store::by_id {

namespace {
constexpr std::string_view kTarget = "zelto_lume_peer_store::lume_peer_store";

// The map node of the read a thread let go last, kept for its next read: a one-statement read
// registers and drops one with every call. Nodes of std::allocator serve any map of the type.
using ReadNode = decltype(Registries::read_transactions)::node_type;
thread_local ReadNode t_spare_read_node;
}  // namespace

// ---------------------------------------------------------------- read transactions

namespace {
// Registers a begun read under a new id. A plain call: what it holds stays out of the frame of
// the task that waited for the read. The transaction is moved out of `txn` once, into the record
// built in place: each move of a transaction costs a move of every part a write one has.
th::RegisteredIds register_read(const lume_peer_store::LumePeerStore& store, transaction::ReadTransaction&& txn,
                                shutdown::KeepAlive keepalive, std::shared_ptr<const std::string> hint) {
  const Uuid id = th::new_v4_uuid();
  auto tracer = store.transactions_by_id().duration_tracer.trace(store.registry(), id, hint);
  const std::uint64_t txn_id = txn.id();
  // From the thread's recycling cache: a one-statement read makes and drops one each call.
  auto record = std::allocate_shared<ReadRecord>(boost::asio::recycling_allocator<ReadRecord>(), std::move(txn),
                                                 std::move(tracer), std::move(keepalive), txn_id, std::move(hint));
  auto& registries = store.transactions_by_id();
  std::unique_lock lock(registries.read_mu);
  if (t_spare_read_node.empty()) {
    registries.read_transactions.insert_or_assign(id, std::move(record));
  } else {
    ReadNode node = std::move(t_spare_read_node);
    node.key() = id;
    node.mapped() = std::move(record);
    auto placed = registries.read_transactions.insert(std::move(node));
    if (!placed.inserted) placed.position->second = std::move(placed.node.mapped());
  }
  return th::RegisteredIds{id, txn_id};
}

// The read begun and registered in place when the backend needs no wait for it; none otherwise,
// with `keepalive` and `hint` untouched.
std::optional<Result<th::RegisteredIds>> registered_now(const lume_peer_store::LumePeerStore& store,
                                                       shutdown::KeepAlive& keepalive,
                                                       std::shared_ptr<const std::string>& hint) {
  auto now = store.try_read_transaction_now();
  if (!now) return std::nullopt;
  if (!*now) return Result<th::RegisteredIds>(std::unexpect, std::move(now->error()));
  return register_read(store, std::move(**now), std::move(keepalive), std::move(hint));
}

// The same once the read had to be waited for; `store` is kept alive across the wait.
runtime::Task<Result<th::RegisteredIds>> registered_after_wait(lume_peer_store::LumePeerStore store,
                                                               shutdown::KeepAlive keepalive,
                                                               std::shared_ptr<const std::string> hint) {
  auto txn = co_await store.read_transaction();
  if (!txn) co_return std::unexpected(std::move(txn.error()));
  co_return register_read(store, std::move(*txn), std::move(keepalive), std::move(hint));
}

// The record of the write transaction registered under `id`, out of its slot.
runtime::Task<Result<std::unique_ptr<WriteRecord>>> taken_record(const lume_peer_store::LumePeerStore& store, Uuid id) {
  auto guard = co_await store.transactions_by_id().write_transaction_slot.write();
  if (!*guard) co_return std::unexpected(Error::no_write_transaction_found_with_id(id, std::nullopt));
  if ((*guard)->id != id) co_return std::unexpected(Error::no_write_transaction_found_with_id(id, (*guard)->id));
  co_return std::move(*guard);
}

// taken_record without a wait: none while someone else holds the slot.
std::optional<Result<std::unique_ptr<WriteRecord>>> taken_record_now(const lume_peer_store::LumePeerStore& store,
                                                                     Uuid id) {
  auto guard = store.transactions_by_id().write_transaction_slot.try_write();
  if (!guard) return std::nullopt;
  auto& record = **guard;
  using Taken = Result<std::unique_ptr<WriteRecord>>;
  if (!record) return Taken(std::unexpect, Error::no_write_transaction_found_with_id(id, std::nullopt));
  if (record->id != id) return Taken(std::unexpect, Error::no_write_transaction_found_with_id(id, record->id));
  return std::move(record);
}

runtime::Task<Result<th::RegisteredIds>> shut_down() { co_return std::unexpected(Error::already_shut_down()); }

using Tracer = store_transaction_handle::duration_watch::Entry;

// The begun write transaction's record, put into the held slot; the transaction is moved out of
// `txn`.
th::RegisteredIds place_write(std::unique_ptr<WriteRecord>& held, transaction::WriteTransaction& txn, Tracer&& tracer,
                              shutdown::KeepAlive& keepalive, std::shared_ptr<const std::string>& hint, Uuid id) {
  const std::uint64_t txn_id = txn.id();
  // A record still in the slot cannot hold the write admission we were just given; dropping it
  // rolls back whatever it is.
  held.reset();
  held = std::make_unique<WriteRecord>(std::move(txn), std::move(tracer), std::move(keepalive), id, txn_id,
                                       std::move(hint));
  return th::RegisteredIds{id, txn_id};
}

// The slot waited for, once someone else held it, then the record put into it.
runtime::Task<Result<th::RegisteredIds>> placed_after_wait(lume_peer_store::LumePeerStore store,
                                                           transaction::WriteTransaction txn, Tracer tracer,
                                                           shutdown::KeepAlive keepalive,
                                                           std::shared_ptr<const std::string> hint, Uuid id) {
  auto guard = co_await store.transactions_by_id().write_transaction_slot.write();
  co_return place_write(*guard, txn, std::move(tracer), keepalive, hint, id);
}

// Puts the begun write transaction into the registry's slot under a new id: in place while the
// slot is free, otherwise in a task that waits for it. The transaction is moved out of `txn`.
runtime::Task<Result<th::RegisteredIds>> register_write(const lume_peer_store::LumePeerStore& store,
                                                        transaction::WriteTransaction& txn,
                                                        shutdown::KeepAlive& keepalive,
                                                        std::shared_ptr<const std::string>& hint) {
  const Uuid id = th::new_v4_uuid();
  auto tracer = store.transactions_by_id().duration_tracer.trace(store.registry(), id, hint);
  auto guard = store.transactions_by_id().write_transaction_slot.try_write();
  if (!guard) {
    return placed_after_wait(store, std::move(txn), std::move(tracer), std::move(keepalive), std::move(hint), id);
  }
  return runtime::ready(Result<th::RegisteredIds>(place_write(**guard, txn, std::move(tracer), keepalive, hint, id)));
}

// The store's write transaction once begun, registered; `store` is kept alive across the waits.
runtime::Task<Result<th::RegisteredIds>> registered_write(lume_peer_store::LumePeerStore store,
                                                          shutdown::KeepAlive keepalive,
                                                          std::shared_ptr<const std::string> hint,
                                                          runtime::Task<Result<transaction::WriteTransaction>> opening) {
  auto txn = co_await std::move(opening);
  if (!txn) co_return std::unexpected(std::move(txn.error()));
  co_return co_await register_write(store, *txn, keepalive, hint);
}

// registered_write's steps as plain calls when the writer was admitted in place.
runtime::Task<Result<th::RegisteredIds>> write_registered_now(const lume_peer_store::LumePeerStore& store,
                                                              shutdown::KeepAlive& keepalive,
                                                              std::shared_ptr<const std::string>& hint,
                                                              Result<transaction::WriteTransaction>&& txn) {
  if (!txn) return runtime::ready(Result<th::RegisteredIds>(std::unexpect, std::move(txn.error())));
  return register_write(store, *txn, keepalive, hint);
}

// The write transaction out of the record taken from its slot, the record then ended (which
// stops the tracer, releases the keep-alive and the hint). A plain call: in the taking task's frame
// the transaction would take a slot of its own besides the result's.
transaction::WriteTransaction transaction_of(std::unique_ptr<WriteRecord> record) {
  // Every work held the slot shared and has finished, so nobody holds the record's lock.
  auto inner = record->transaction.try_write();
  if (!inner) zelto::panic("registered write transaction should be free once taken out of its slot");
  transaction::WriteTransaction txn(std::move(**inner));
  inner.reset();
  record.reset();
  return txn;
}

// The taken record's transaction handed to the store's commit.
runtime::Task<Result<void>> committed(const lume_peer_store::LumePeerStore& store, std::unique_ptr<WriteRecord> record) {
  return sync::commit(store, transaction_of(std::move(record)));
}

// The transaction goes from the record to the commit in a plain call, so that the waiting frame
// holds neither it nor a taken transaction's outcome.
runtime::Task<Result<void>> write_transaction_commit_after_wait(lume_peer_store::LumePeerStore store, Uuid id) {
  auto record = co_await taken_record(store, id);
  if (!record) co_return std::unexpected(std::move(record.error()));
  co_return co_await committed(store, std::move(*record));
}
}  // namespace

runtime::Task<Result<th::RegisteredIds>> StoreTransactionHandle::read_transaction_returning_id(
    std::shared_ptr<const std::string> hint) const {
  shutdown::KeepAlive keepalive = store_.shutdown_keepalive().lock();
  if (!keepalive) co_return std::unexpected(Error::already_shut_down());
  // Begun in place when the backend needs no wait; the store's task is made only for a wait.
  if (auto now = registered_now(store_, keepalive, hint)) co_return std::move(*now);
  co_return co_await registered_after_wait(store_, std::move(keepalive), std::move(hint));
}

Result<std::shared_ptr<ReadRecord>> StoreTransactionHandle::get_read_transaction_with_id(const Uuid& id) const {
  auto& registries = store_.transactions_by_id();
  std::shared_lock lock(registries.read_mu);
  auto it = registries.read_transactions.find(id);
  if (it == registries.read_transactions.end()) return std::unexpected(Error::no_read_transaction_found_with_id(id));
  return it->second;
}

Result<void> StoreTransactionHandle::read_transaction_rollback(const Uuid& id) const {
  auto& registries = store_.transactions_by_id();
  std::shared_ptr<ReadRecord> removed;
  {
    std::unique_lock lock(registries.read_mu);
    auto it = registries.read_transactions.find(id);
    if (it == registries.read_transactions.end()) return std::unexpected(Error::no_read_transaction_found_with_id(id));
    ReadNode node = registries.read_transactions.extract(it);
    removed = std::move(node.mapped());
    if (t_spare_read_node.empty()) t_spare_read_node = std::move(node);
  }
  if (const auto count = removed.use_count(); count > 1) {
    ZLOG_DEBUG(kTarget, "Rolling back read transaction that is still in use.",
               logging::field("transaction", store::error::uuid_text(id)), logging::field("strong_count", count));
  }
  return {};
}

// ---------------------------------------------------------------- the write transaction

// A plain call: the keep-alive is taken and the store's writer registered as the task is made,
// which every caller awaits at once. The waiting frame then holds no copy of the context, and
// stays within the size the thread's recycling cache takes.
runtime::Task<Result<th::RegisteredIds>> StoreTransactionHandle::write_transaction_returning_id(
    store_write_transaction_context::WriteTransactionContext context) const {
  shutdown::KeepAlive keepalive = store_.shutdown_keepalive().lock();
  if (!keepalive) return shut_down();
  std::shared_ptr<const std::string> hint;
  if (const auto& description = context.description()) {
    // Made once a write transaction, like the other blocks of its begin: from the thread's cache.
    hint = std::allocate_shared<std::string>(boost::asio::recycling_allocator<std::string>(), *description);
  }
  auto opening = store_.write_transaction_here(std::move(context));
  // Admitted in place: the transaction goes straight into the slot, with no task holding it.
  if (auto* begun = std::get_if<0>(&opening)) return write_registered_now(store_, keepalive, hint, std::move(*begun));
  return registered_write(store_, std::move(keepalive), std::move(hint), std::move(std::get<1>(opening)));
}

runtime::Task<Result<void>> StoreTransactionHandle::run_on_write_transaction(Uuid id, Work work) const {
  auto store = store_;
  auto guard = store.transactions_by_id().write_transaction_slot.try_read();
  if (!guard) co_return std::unexpected(Error::no_write_transaction_active());
  const std::unique_ptr<WriteRecord>& record = **guard;
  if (!record) co_return std::unexpected(Error::no_write_transaction_active());
  if (record->id != id) co_return std::unexpected(Error::no_write_transaction_found_with_id(id, record->id));
  co_await work(*record);
  co_return Result<void>{};
}

Result<void> StoreTransactionHandle::run_on_write_transaction_sync(const SyncWork& work) const {
  auto guard = store_.transactions_by_id().write_transaction_slot.try_read();
  if (!guard) return std::unexpected(Error::no_write_transaction_active());
  const std::unique_ptr<WriteRecord>& record = **guard;
  if (!record) return std::unexpected(Error::no_write_transaction_active());
  work(*record);
  return {};
}

runtime::Task<Result<transaction::WriteTransaction>> StoreTransactionHandle::take_write_transaction(Uuid id) const {
  auto store = store_;
  auto record = co_await taken_record(store, id);
  if (!record) co_return std::unexpected(std::move(record.error()));
  co_return transaction_of(std::move(*record));
}

// A plain call while the slot is free, as it is unless another task uses the transaction at the
// same time: a commit that has to wait for nothing then makes no task at all.
runtime::Task<Result<void>> StoreTransactionHandle::write_transaction_commit(Uuid id) const {
  auto record = taken_record_now(store_, id);
  if (!record) return write_transaction_commit_after_wait(store_, id);
  if (!*record) return runtime::ready(Result<void>(std::unexpect, std::move(record->error())));
  return committed(store_, std::move(**record));
}

runtime::Task<Result<void>> StoreTransactionHandle::write_transaction_rollback(Uuid id) const {
  auto store = store_;
  auto txn = co_await take_write_transaction(id);
  if (!txn) co_return std::unexpected(std::move(txn.error()));
  std::vector<std::string> changed;
  for (const auto& name : txn->collections_changed()) changed.push_back(*name);
  auto rolled_back = co_await std::move(*txn).rollback();
  // Whatever the rollback's outcome: the caches may hold tables and decoded documents that only
  // this transaction saw.
  auto& caches = store.caches();
  for (const auto& name : changed) {
    caches.tables->remove(name);
    caches.documents.remove_collection(name);
  }
  co_return rolled_back;
}

// ---------------------------------------------------------------- listing

std::vector<OpenTransaction> list_open_transactions(const lume_peer_store::LumePeerStore& store) {
  std::vector<OpenTransaction> out;
  auto& registries = store.transactions_by_id();
  {
    std::shared_lock lock(registries.read_mu);
    for (const auto& [id, record] : registries.read_transactions) {
      out.push_back(OpenTransaction{id, record->hint, record->txn_id, false});
    }
  }
  StoreTransactionHandle handle(store.retain());
  auto write = handle.with_write_transaction_sync(
      [](const WriteRecord& record) { return OpenTransaction{record.id, record.hint, record.txn_id, true}; });
  if (write) out.push_back(std::move(*write));
  return out;
}

}  // namespace zelto::lume_peer_store::by_id
