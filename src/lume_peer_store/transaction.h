#pragma once
// The store transaction: a read or write transaction of the document store over a backend
// transaction. Its id is the backend transaction's id, which is the commit id.
//
// A write transaction also holds the commit-ordered sender's lock (with the collections its
// modification events touched), the context that names the writer, its propagation-trace state
// and its timing marks. It ends in exactly one of three ways, each publishing exactly one
// terminating event after its Started event: commit (Committed, or RolledBack when the backend
// commit fails), rollback, or being dropped unfinished (RolledBack, from a spawned task when the
// event channel is full).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "configuration/store.h"
#include "lume_peer_store/propagation.h"
#include "lume_peer_store/sender.h"
#include "runtime/once_cell.h"
#include "runtime/task.h"
#include "store/error.h"
#include "store/event.h"
#include "store_backend/backend.h"
#include "store_transaction_handle/duration_watch.h"
#include "store_write_transaction_context/write_transaction_context.h"
#include "time/instant.h"
#include "utils/kron.h"

namespace zelto::service_registry {
class ServiceRegistry;
}

namespace zelto::lume_peer_store::transaction {

using store::error::Error;
using store::error::Result;
using store_backend::Token;
using store_write_transaction_context::TxnOriginator;
using store_write_transaction_context::WriteTransactionContext;
using store_write_transaction_context::WriteTransactionContextHandle;

// Whether a write transaction's changes may be traced, and the traces it collects until commit.
// Deferred (free) until the first trace is recorded, received or requested.
class TransactionPropagationTraceState {
 public:
  static TransactionPropagationTraceState deferred(std::shared_ptr<propagation::PropagationTracker> tracker,
                                                   const TxnOriginator& originator);

  bool can_trace_document(std::string_view collection, const types::DocumentId& id) const;
  bool can_trace_collection(std::string_view collection) const;
  propagation::UncommittedTraceTracker& traces_mut_or_init();
  // The active tracker; none while still deferred.
  std::optional<propagation::UncommittedTraceTracker> into_traces() &&;
  bool is_active() const noexcept { return std::holds_alternative<propagation::UncommittedTraceTracker>(state_); }

 private:
  explicit TransactionPropagationTraceState(propagation::DeferredTraceTracker d) : state_(std::move(d)) {}
  std::variant<propagation::DeferredTraceTracker, propagation::UncommittedTraceTracker> state_;
};

// Marks of a write transaction's admission, all starting at the call of write_transaction.
struct WriteTimings {
  time::Instant requested_at;
  time::Instant backend_acquired_at;
  time::Instant monotonic_acquired_at;
  time::Instant context_entered_at;
};

// What a cache that took in something of this transaction (a table created or dropped, an index
// defined) needs at its end: whether the transaction's writes became visible. The hooks run once,
// after the backend commit or rollback and before the terminating event is published; a dropped
// or failed write transaction runs them as RolledBack. A read transaction runs them as Committed
// when it ends (it only ever saw committed state).
class TransactionEndHooks {
 public:
  enum class Outcome : std::uint8_t { Committed, RolledBack };
  using Hook = std::function<void(Outcome)>;

  TransactionEndHooks() = default;
  TransactionEndHooks(TransactionEndHooks&& o) noexcept : hooks_(std::exchange(o.hooks_, {})) {}
  TransactionEndHooks& operator=(TransactionEndHooks&&) = delete;

  void on_end(Hook hook) { hooks_.push_back(std::move(hook)); }
  // Runs `invalidate` unless the transaction commits: for caches that already show a schema
  // change (table or index created or dropped) of this transaction.
  void on_schema_changed(std::function<void()> invalidate);
  // Runs every hook once, in registration order.
  void run(Outcome outcome);

 private:
  std::vector<Hook> hooks_;
};

template <Token K>
class Transaction {
 public:
  using Backend = store_backend::Transaction<K>;

  // A read transaction.
  Transaction(std::unique_ptr<Backend> backend, std::uint64_t id)
    requires(K == Token::ReadOnly);
  // A write transaction, as admission builds it.
  Transaction(std::unique_ptr<Backend> backend, std::uint64_t id, sender::MonotonicSenderGuard guard,
              WriteTimings timings, WriteTransactionContextHandle context, TransactionPropagationTraceState traces)
    requires(K == Token::ReadWrite);
  Transaction(Transaction&& o) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  static constexpr Token token() noexcept { return K; }
  std::uint64_t id() const noexcept { return id_; }
  // The backend transaction; its absence is a broken invariant.
  Backend& backend();

  // ---- the epoch cache (filled by the store on the first read) and the eviction bump flag
  std::optional<std::uint64_t> epoch_cache() const noexcept {
    return has_epoch_cache_ ? std::optional<std::uint64_t>(epoch_cache_) : std::nullopt;
  }
  void set_epoch_cache(std::uint64_t epoch) noexcept {
    epoch_cache_ = epoch;
    has_epoch_cache_ = true;
  }
  bool epoch_bumped() const noexcept { return epoch_bumped_; }
  void set_epoch_bumped(bool bumped) noexcept { epoch_bumped_ = bumped; }

  TransactionEndHooks& end_hooks() noexcept { return hooks_; }

  // ---- write transactions only
  std::shared_ptr<WriteTransactionContext> context() const
    requires(K == Token::ReadWrite);
  // Records that the collection changed ("__collections" itself is never recorded).
  void mark_collection_changed(std::string_view name)
    requires(K == Token::ReadWrite);
  // The same with the collection's shared name, which the set then shares.
  void mark_collection_changed(const store::event::SharedName& name)
    requires(K == Token::ReadWrite);
  const store::event::NameSet& collections_changed() const noexcept { return collections_changed_; }
  // Whether the transaction changed "__collections" itself, where the names are recorded.
  bool collection_names_changed() const noexcept { return collection_names_changed_; }
  // Takes the whole set, leaving it empty (the commit path that records it in "__collections").
  store::event::NameSet take_collections_changed()
    requires(K == Token::ReadWrite);
  std::optional<store_write_transaction_context::CurrentOperationHintGuard> try_set_current_operation_hint(std::string hint)
    requires(K == Token::ReadWrite);
  // The commit-ordered sender through which the transaction's modification events go.
  sender::MonotonicSenderGuard& monotonic_sender()
    requires(K == Token::ReadWrite);
  TransactionPropagationTraceState& propagation_trace_state()
    requires(K == Token::ReadWrite);
  // Accepted only from User and RemoteQuery writers; others are logged and ignored.
  void request_propagation_traces(propagation::TraceRequest request)
    requires(K == Token::ReadWrite);
  const std::optional<WriteTimings>& write_timings() const noexcept { return write_timings_; }

  // Commits the backend transaction and publishes Committed (RolledBack when the backend commit
  // failed, which is returned as DatabaseError). A caller that is cancelled meanwhile cannot leave
  // a commit whose outcome was never published: the commit runs in place, within this call,
  // when none of it has to wait, and otherwise the part that waits runs in a task of its own,
  // which keeps the transaction until its end. The task returned refers to nothing of this
  // object, which may go before it is awaited.
  runtime::Task<Result<void>> commit() &&
    requires(K == Token::ReadWrite);
  runtime::Task<Result<void>> rollback() &&
    requires(K == Token::ReadWrite);

 private:
  struct CommitHere;
  // The commit as far as it goes without a wait, inside the commit's span (see transaction.cc).
  CommitHere commit_here(std::string& originator)
    requires(K == Token::ReadWrite);
  // `originator` is the context's text, made once for the span and every line of the commit;
  // `staged` the requested propagation traces, staged and announced by commit_here already.
  static runtime::Task<Result<void>> commit_owned(Transaction self, std::string originator,
                                                  std::optional<propagation::StagedTraceTracker> staged)
    requires(K == Token::ReadWrite);
  static runtime::Task<Result<void>> rollback_owned(Transaction self)
    requires(K == Token::ReadWrite);

  std::optional<TransactionPropagationTraceState> propagation_trace_state_;
  std::optional<sender::MonotonicSenderGuard> monotonic_sender_;
  std::optional<WriteTimings> write_timings_;
  std::unique_ptr<Backend> backend_transaction_;
  store::event::NameSet collections_changed_;
  std::uint64_t id_ = 0;
  std::optional<WriteTransactionContextHandle> context_;
  // The epoch cache as a number and a flag, and every flag side by side in one word: a commit's
  // frames hold the transaction, and each word counts against the size the thread's recycling
  // cache takes.
  std::uint64_t epoch_cache_ = 0;
  bool has_epoch_cache_ = false;
  bool epoch_bumped_ = false;
  bool collection_names_changed_ = false;
  bool ended_ = false;
  TransactionEndHooks hooks_;
};

using ReadTransaction = Transaction<Token::ReadOnly>;
using WriteTransaction = Transaction<Token::ReadWrite>;

extern template class Transaction<Token::ReadOnly>;
extern template class Transaction<Token::ReadWrite>;

using store_transaction_handle::duration_watch::duration_trace_level;

// The store's watch over how long its kept transactions have been running (one task for all of
// them), with the two parameters that pace it, read when each transaction starts. Made empty with
// the store; the first transaction kept starts the task.
class TransactionDurationTracer {
 public:
  // Logs, with a rising level, how long the transaction kept open under `txn_id` has been
  // running; dropping the entry ends that.
  store_transaction_handle::duration_watch::Entry trace(const service_registry::ServiceRegistry& registry,
                                                        const store::error::Uuid& txn_id,
                                                        std::shared_ptr<const std::string> hint);

 private:
  struct Pacing {
    configuration::CachedParameter<configuration::Milliseconds> before;
    configuration::CachedParameter<configuration::Milliseconds> period;
    std::shared_ptr<utils::TaskExecutor> executor;
  };
  runtime::OnceFlag once_;
  std::optional<Pacing> pacing_;
  store_transaction_handle::duration_watch::DurationWatch watch_;
};

}  // namespace zelto::lume_peer_store::transaction
