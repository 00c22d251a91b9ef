#pragma once
// The document store of one instance: the object through which collections, queries,
// replication, the C interface and diagnostics reach stored data.
//
// LumePeerStore is a cheap handle to one shared state. It admits one write transaction at a time
// and any number of read transactions, gives every write transaction its commit id, and
// publishes each writer's Started event, modifications and terminating event in commit order on
// its database-event channel. It keeps the store's epoch in the metadata table "__meta"; with the
// site id, the epoch makes the actor id the store writes with.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "backend_sqlite3/opening/encryption.h"
#include "backpress/channel.h"
#include "crdt/causal/actor_id.h"
#include "lume_peer_store/transaction.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/coordinated_shutdown.h"
#include "store/error.h"
#include "store/event.h"
#include "store_backend/backend.h"
#include "store_backend/metadata.h"
#include "types/ids/sync_scope.h"

namespace zelto::store::wakeup {
class StoreChangeListener;
}

namespace zelto::lume_peer_store {
struct StoreCaches;
struct SyncScopesMirrorInputs;
}

namespace zelto::store::sync_scope {
class SharedSyncScopes;
}
namespace zelto::lume_peer_store::by_id {
struct Registries;
}

namespace zelto::lume_peer_store::lume_peer_store {

using store::error::Error;
using store::error::Result;
using store_backend::Token;
using transaction::ReadTransaction;
using transaction::Transaction;
using transaction::WriteTransaction;

// Steps of opening that callers may replace: they run inside the opening's backend write
// transaction (the migrations; migrations/migrator.h when none is given) or inside the
// "prepare-initial-epoch" transaction (the check of the stored protocol flags; the reading of the
// target CRDT version when none is given), and a failure of either fails the opening.
struct OpenHooks {
  std::function<runtime::Task<Result<void>>(store_backend::WriteTransaction&, std::uint64_t site_id, bool arkv)> migrate;
  std::function<runtime::Task<Result<void>>(WriteTransaction&)> check_initial_transaction;
};

// The store's database opened ahead of the store, beside what its instance opens first: the
// opening LumePeerStore::open makes, with what it logs and reports held until `open` takes it up
// at its own turn, so that the log and the system information see what they would have seen.
class OpenAhead {
 public:
  struct Opening;

  explicit OpenAhead(std::unique_ptr<Opening> opening);
  ~OpenAhead();
  OpenAhead(const OpenAhead&) = delete;
  OpenAhead& operator=(const OpenAhead&) = delete;

  // Starts the opening of `dir`'s database on the registry's task executor.
  static std::shared_ptr<OpenAhead> start(std::filesystem::path dir, std::optional<backend_sqlite3::Passphrase> passphrase,
                                          service_registry::ServiceRegistry registry);

  // When `open` did not take it: waits for the opening and lets it go, so that nothing of it holds
  // the database once this returns. Nothing when it was taken.
  runtime::Task<void> let_go();

 private:
  friend class LumePeerStore;
  std::unique_ptr<Opening> opening_;
};

class LumePeerStore {
 public:
  struct State;

  // Opens (or creates) the store's SQLite database in `dir`, encrypted when a passphrase is given.
  // With `ahead`, an opening of the same directory and passphrase started earlier, its database is
  // taken from there (once; a later store opens its own).
  static runtime::Task<Result<LumePeerStore>> open(std::filesystem::path dir, std::optional<std::uint64_t> site_id,
                                                   std::optional<backend_sqlite3::Passphrase> passphrase,
                                                   service_registry::ServiceRegistry registry,
                                                   shutdown::WeakKeepAlive shutdown_keepalive, OpenHooks hooks = {},
                                                   std::shared_ptr<OpenAhead> ahead = nullptr);
  // The store over a backend that is already open (any backend; tests use the in-memory one).
  static runtime::Task<Result<LumePeerStore>> open_with_backend(std::shared_ptr<store_backend::Backend> backend,
                                                                std::optional<std::uint64_t> site_id,
                                                                service_registry::ServiceRegistry registry,
                                                                shutdown::WeakKeepAlive shutdown_keepalive,
                                                                OpenHooks hooks = {});

  // ---- transactions
  runtime::Task<Result<ReadTransaction>> read_transaction() const;
  // The same read begun in place when the backend needs no wait for it; none otherwise, for
  // read_transaction() to wait.
  std::optional<Result<ReadTransaction>> try_read_transaction_now() const;
  // Waits (without a time-out) until this writer is admitted.
  runtime::Task<Result<WriteTransaction>> write_transaction(store_write_transaction_context::WriteTransactionContext context) const;
  // The same writer: the transaction itself when it was admitted in place with nothing to wait
  // for, otherwise the task that waits. The pending line is written and the writer registered
  // during the call, as with write_transaction().
  std::variant<Result<WriteTransaction>, runtime::Task<Result<WriteTransaction>>> write_transaction_here(
      store_write_transaction_context::WriteTransactionContext context) const;

  // ---- epoch, actor id, suppressed marks
  template <Token K>
  runtime::Task<Result<std::uint64_t>> epoch(Transaction<K>& txn) const;
  runtime::Task<Result<void>> bump_epoch(WriteTransaction& txn) const;
  template <Token K>
  runtime::Task<Result<crdt::ActorId>> actor_id(Transaction<K>& txn) const;
  template <Token K>
  runtime::Task<Result<bool>> is_doc_suppressed(Transaction<K>& txn, std::string_view collection,
                                                const types::DocumentId& id) const;
  runtime::Task<Result<void>> set_suppressed_doc_flag(WriteTransaction& txn, std::string_view collection,
                                                      const types::DocumentId& id) const;
  // Whether a mark existed.
  runtime::Task<Result<bool>> clear_suppressed_doc_flag(WriteTransaction& txn, std::string_view collection,
                                                        const types::DocumentId& id) const;

  // ---- what the store's other parts share
  std::uint64_t site_id() const noexcept;
  const store_backend::Metadata& metadata() const noexcept;
  const std::shared_ptr<store_backend::Backend>& backend() const noexcept;
  const service_registry::ServiceRegistry& registry() const noexcept;
  const shutdown::WeakKeepAlive& shutdown_keepalive() const noexcept;
  const std::shared_ptr<propagation::PropagationTracker>& propagation_tracker() const noexcept;
  // The collection table cache, the document cache and the target-version cache.
  StoreCaches& caches() const noexcept;
  store_write_transaction_context::SharedWriteTransactionContext& write_transaction_context() const noexcept;
  // The transactions registered under an id (by_id/transactions_by_id.h).
  by_id::Registries& transactions_by_id() const noexcept;
  // A receiver of every database event sent from now on.
  backpress::Receiver<store::event::DatabaseEvent> subscribe_database_events() const;
  runtime::watch::Receiver<store::event::CommitInfo> commit_info() const;
  // The store's change listener, created on first use.
  store::wakeup::StoreChangeListener& change_listener() const;

  // ---- sync scopes (lume_peer_store/store_sync_scopes.h)
  const store::sync_scope::SharedSyncScopes& sync_scopes() const noexcept;
  // Assigns the collection's scope (AllPeers removes it) and tells the scopes' mirror; never fails.
  void set_sync_scope(std::string collection, types::SyncScope scope) const;
  // The channels of the scopes' mirror in system information, once; none afterwards.
  std::optional<SyncScopesMirrorInputs> take_sync_scopes_mirror_inputs() const;

  // The shared state (lume_peer_store/state.h), for the store's own facilities.
  const std::shared_ptr<State>& state() const noexcept { return state_; }

  // Another handle to the same store.
  LumePeerStore retain() const { return *this; }
  bool same_store(const LumePeerStore& o) const noexcept { return state_ == o.state_; }

 private:
  explicit LumePeerStore(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A new random store epoch (a fresh epoch gives the store a new actor id).
std::uint64_t new_random_epoch();

// The level of "Write txn acquired" after waiting `waited`: TRACE under 10 s, DEBUG under 31 s,
// INFO from then on.
logging::Level acquired_log_level(time::Duration waited);
// The level of the deadlock detector's line after waiting `waited`: TRACE under 10 s, DEBUG under
// 31 s, WARN under 121 s, ERROR from then on.
logging::Level waiting_log_level(time::Duration waited);

}  // namespace zelto::lume_peer_store::lume_peer_store
