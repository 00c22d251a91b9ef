#pragma once
// The shared state behind every LumePeerStore handle. The store's facilities each own a member
// here (add yours, and create it in LumePeerStore::open_with_backend); only code of this folder
// includes this header.
#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>

#include "configuration/store.h"
#include "logging/log.h"
#include "lume_peer_store/by_id/transactions_by_id.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/metrics.h"
#include "lume_peer_store/sender.h"
#include "lume_peer_store/store_sync_scopes.h"
#include "lume_peer_store/tables/store_caches.h"
#include "lume_peer_store/write/write_parameters.h"
#include "store/wakeup.h"
#include "store_write_transaction_context/write_transaction_context.h"
#include "utils/task_executor.h"

namespace zelto::lume_peer_store::lume_peer_store {

// The stored epoch as the latest write transaction read it, so that the next ones need not read
// it again. Only write transactions use it: they see the latest commit, which an older read
// snapshot may not. A write transaction fills it while it holds the write lock; a bump empties it
// at once and again when its transaction ends (whatever the outcome, however late), so a value
// left here was read after the last bump committed.
class CommittedEpoch {
 public:
  std::optional<std::uint64_t> get() const {
    std::lock_guard lk(mu_);
    return value_;
  }
  void set(std::uint64_t epoch) {
    std::lock_guard lk(mu_);
    value_ = epoch;
  }
  void clear() {
    std::lock_guard lk(mu_);
    value_.reset();
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::uint64_t> value_;
};

// The epoch a write transaction knows without a read: its own kept one, else the one the last
// write transaction read, which it then keeps; none when it has to read the stored one.
std::optional<std::uint64_t> epoch_without_read(CommittedEpoch& committed, WriteTransaction& txn);

// The store's two system-information tasks (the collector of its counts and the watcher of its
// sync scopes, info/) are not members: the single-app builder starts them once the instance's
// one application store is built and stops them before the store. A store opened on its own
// (tests, tools) or a second time on an instance would find their namespaces taken; the state
// keeps only the mirror's inputs (take_sync_scopes_mirror_inputs).
struct LumePeerStore::State {
  // Held while an encrypted store is open, and given up last, after the backend: its collections'
  // names appear in no log line or metric label of the process meanwhile.
  std::optional<logging::SecretSchema> secret_labels;
  std::shared_ptr<const store_backend::Metadata> metadata;
  std::shared_ptr<sender::MonotonicSender> monotonic_sender;
  mutable std::mutex change_listener_mu;
  mutable std::unique_ptr<store::wakeup::StoreChangeListener> change_listener;
  std::shared_ptr<store_backend::Backend> backend;
  std::shared_ptr<propagation::PropagationTracker> propagation_tracker;
  service_registry::ServiceRegistry registry;
  std::shared_ptr<configuration::ParameterStore> params;
  std::shared_ptr<const collection::WriteParameters> write_parameters;
  std::shared_ptr<utils::TaskExecutor> executor;
  mutable store_write_transaction_context::SharedWriteTransactionContext write_context;
  std::unique_ptr<StoreSyncScopes> sync_scopes;
  std::uint64_t site_id = 0;
  shutdown::WeakKeepAlive shutdown_keepalive;
  std::shared_ptr<StoreCaches> caches = std::make_shared<StoreCaches>();
  std::shared_ptr<CommittedEpoch> committed_epoch = std::make_shared<CommittedEpoch>();
  // Registered transactions go before the caches and the backend they use.
  by_id::Registries transactions_by_id;

  ~State() {
    // The listener's task reads the event channel; it goes first.
    std::lock_guard lk(change_listener_mu);
    change_listener.reset();
  }
};

// LumePeerStore::actor_id where it needs no read (epoch_without_read); none where it does.
std::optional<crdt::ActorId> actor_id_without_read(const LumePeerStore::State& state, WriteTransaction& txn);

}  // namespace zelto::lume_peer_store::lume_peer_store
