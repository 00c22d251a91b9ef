#include "lume_peer_store/transaction.h"

#include <chrono>

#include "backend_sqlite3/opening/builder.h"
#include "configuration/store.h"
#include "logging/line_batch.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "lume_peer_store/metrics.h"
#include "runtime/ready.h"
#include "time/backend.h"
#include "utils/task_executor.h"

namespace zelto::lume_peer_store::transaction {

namespace {
constexpr std::string_view kTarget = "zelto_lume_peer_store::transaction";

std::string originator_text(const std::optional<WriteTransactionContextHandle>& ctx) {
  return ctx ? ctx->context()->to_string() : std::string("none");
}

std::uint64_t whole_ms(time::Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void log_committing(std::uint64_t id, const std::string& originator) {
  ZLOG_DEBUG(kTarget, "committing write transaction", logging::field("txn_id", id),
             logging::field("originator", originator));
}

// The transaction's requested propagation traces, staged under its commit id; none without any.
std::optional<propagation::StagedTraceTracker> staged_traces(std::optional<TransactionPropagationTraceState>& state,
                                                             std::uint64_t id) {
  std::optional<propagation::StagedTraceTracker> staged;
  if (state) {
    auto traces = std::move(*state).into_traces();
    state.reset();
    if (traces) staged = std::move(*traces).stage(id);
  }
  return staged;
}

// When the backend commit began and when it had ended (its transaction let go).
struct CommitTimes {
  time::Instant start;
  time::Instant end;
};

// Commits the backend transaction, lets it go, and settles the staged traces by the outcome: the
// backend's error when it failed, none when it committed. The error is kept on the heap: failures
// are rare, and its room in the committing frame would push that past the size the thread's
// recycling cache takes. Awaited to its end, so the references stay valid.
runtime::Task<std::unique_ptr<store_backend::BackendError>> backend_committed(
    std::optional<propagation::StagedTraceTracker>& staged, std::unique_ptr<store_backend::WriteTransaction> backend,
    std::uint64_t id, CommitTimes& times) {
  times.start = time::Instant::now();
  if (!backend) zelto::panic("backend transaction should be present");
  auto committed = co_await backend->commit();
  backend.reset();
  times.end = time::Instant::now();
  if (staged) {
    if (committed) {
      staged->confirm(id);
    } else {
      staged->revert(id);
    }
  }
  if (committed) co_return nullptr;
  co_return std::make_unique<store_backend::BackendError>(std::move(committed.error()));
}

// The end hooks run and the event that ends the transaction: Committed, or RolledBack when the
// backend commit failed.
store::event::DatabaseEvent ended_event(bool committed, std::uint64_t id,
                                        const std::string& originator, TransactionEndHooks& hooks) {
  if (committed) {
    auto committed_at = time::Instant::now();
    ZLOG_DEBUG(kTarget, "Write txn committed", logging::field("txn_id", id), logging::field("originator", originator),
               logging::field("committed_at", logging::FieldValue(committed_at.debug())));
    hooks.run(TransactionEndHooks::Outcome::Committed);
    return store::event::DatabaseEvent::committed(id, committed_at);
  }
  ZLOG_WARN(kTarget, "failed to commit write transaction, rolling back instead", logging::field("txn_id", id),
            logging::field("originator", originator));
  hooks.run(TransactionEndHooks::Outcome::RolledBack);
  return store::event::DatabaseEvent::rolled_back(id);
}

// Makes the ending event (see ended_event) and sends it through the transaction's guard, which
// goes with it. Awaited to its end, so the references stay valid.
runtime::Task<void> published(bool committed, std::uint64_t id,
                              const std::string& originator, TransactionEndHooks& hooks,
                              std::optional<sender::MonotonicSenderGuard>& sender) {
  auto event = ended_event(committed, id, originator, hooks);
  if (!sender) zelto::panic("monotonic_sender should be present");
  auto guard = std::move(*sender);
  sender.reset();
  // An event that the closed channel hands back has nobody to reach; the result stays the backend's.
  (void)co_await sender::MonotonicSenderGuard::send_final(std::move(guard), std::move(event));
}

void log_life_cycle(const WriteTimings& t, const CommitTimes& times, std::uint64_t id, std::string originator) {
  auto lock_wait = t.backend_acquired_at - t.requested_at;
  auto monotonic_wait = t.monotonic_acquired_at - t.backend_acquired_at;
  auto enter_context = t.context_entered_at - t.monotonic_acquired_at;
  auto lock_hold = times.end - t.monotonic_acquired_at;
  auto commit = times.end - times.start;
  auto level = lock_wait >= std::chrono::seconds(1) ? logging::Level::Warn : logging::Level::Debug;
  ZLOG_EVENT(level, kTarget, "write transaction life cycle", logging::field("lock_wait_ms", whole_ms(lock_wait)),
             logging::field("monotonic_wait_ms", whole_ms(monotonic_wait)),
             logging::field("enter_context_ms", whole_ms(enter_context)),
             logging::field("lock_hold_ms", whole_ms(lock_hold)), logging::field("commit_ms", whole_ms(commit)),
             logging::field("txn_id", id), logging::field("originator", logging::FieldValue(std::move(originator))));
  store_metrics::TXN_LOCK_WAIT_HIST.record(store_metrics::secs(lock_wait));
  store_metrics::TXN_MONOTONIC_WAIT_HIST.record(store_metrics::secs(monotonic_wait));
  store_metrics::TXN_LOCK_HOLD_HIST.record(store_metrics::secs(lock_hold));
  store_metrics::TXN_COMMIT_HIST.record(store_metrics::secs(commit));
}

// The rest of a commit whose ending event met a full channel: the wait for room, the lock let go
// after the event, then the life cycle. It runs in a task of its own, which no caller cancels.
runtime::Task<Result<void>> published_after_room(sender::MonotonicSenderGuard guard, store::event::DatabaseEvent event,
                                                 time::Instant start, std::optional<WriteTimings> timings,
                                                 CommitTimes times, std::uint64_t id, std::string originator,
                                                 std::unique_ptr<store_backend::BackendError> failure) {
  // An event that the closed channel hands back has nobody to reach; the result stays the backend's.
  (void)co_await sender::MonotonicSenderGuard::send_final_waiting(std::move(guard), std::move(event), start);
  if (timings) log_life_cycle(*timings, times, id, std::move(originator));
  if (failure) co_return std::unexpected(Error(std::move(*failure)));
  co_return Result<void>{};
}

// The outcome of a commit's task, which keeps the transaction until its end.
runtime::Task<Result<void>> joined(utils::KronTaskHandle<Result<void>> task) {
  auto r = co_await task.join();
  if (!r) co_return std::unexpected(Error(store_backend::BackendError::kron_task("the commit task was cancelled")));
  co_return std::move(*r);
}
}  // namespace

// ---------------------------------------------------------------- trace state

TransactionPropagationTraceState TransactionPropagationTraceState::deferred(
    std::shared_ptr<propagation::PropagationTracker> tracker, const TxnOriginator& originator) {
  return TransactionPropagationTraceState(propagation::DeferredTraceTracker(std::move(tracker), originator.is_user()));
}

bool TransactionPropagationTraceState::can_trace_collection(std::string_view collection) const {
  if (auto* active = std::get_if<propagation::UncommittedTraceTracker>(&state_)) {
    return active->can_trace_collection(collection);
  }
  const auto& set = std::get<propagation::DeferredTraceTracker>(state_).auto_trace();
  return set && set->contains(collection);
}

bool TransactionPropagationTraceState::can_trace_document(std::string_view collection,
                                                          const types::DocumentId& id) const {
  if (auto* active = std::get_if<propagation::UncommittedTraceTracker>(&state_)) {
    return active->can_trace_document(collection, id);
  }
  // While deferred only the collection counts.
  return can_trace_collection(collection);
}

propagation::UncommittedTraceTracker& TransactionPropagationTraceState::traces_mut_or_init() {
  if (auto* deferred = std::get_if<propagation::DeferredTraceTracker>(&state_)) {
    auto active = std::move(*deferred).activate();
    state_.emplace<propagation::UncommittedTraceTracker>(std::move(active));
  }
  return std::get<propagation::UncommittedTraceTracker>(state_);
}

std::optional<propagation::UncommittedTraceTracker> TransactionPropagationTraceState::into_traces() && {
  if (auto* active = std::get_if<propagation::UncommittedTraceTracker>(&state_)) return std::move(*active);
  return std::nullopt;
}

// ---------------------------------------------------------------- end hooks

void TransactionEndHooks::on_schema_changed(std::function<void()> invalidate) {
  on_end([invalidate = std::move(invalidate)](Outcome o) {
    if (o != Outcome::Committed) invalidate();
  });
}

void TransactionEndHooks::run(Outcome outcome) {
  auto hooks = std::exchange(hooks_, {});
  for (auto& h : hooks) h(outcome);
}

// ---------------------------------------------------------------- transaction

template <Token K>
Transaction<K>::Transaction(std::unique_ptr<Backend> backend, std::uint64_t id)
  requires(K == Token::ReadOnly)
    : backend_transaction_(std::move(backend)), id_(id) {}

template <Token K>
Transaction<K>::Transaction(std::unique_ptr<Backend> backend, std::uint64_t id, sender::MonotonicSenderGuard guard,
                            WriteTimings timings, WriteTransactionContextHandle context,
                            TransactionPropagationTraceState traces)
  requires(K == Token::ReadWrite)
    : propagation_trace_state_(std::move(traces)),
      monotonic_sender_(std::move(guard)),
      write_timings_(timings),
      backend_transaction_(std::move(backend)),
      id_(id),
      context_(std::move(context)) {}

template <Token K>
Transaction<K>::Transaction(Transaction&& o) noexcept
    : propagation_trace_state_(std::exchange(o.propagation_trace_state_, std::nullopt)),
      monotonic_sender_(std::exchange(o.monotonic_sender_, std::nullopt)),
      write_timings_(o.write_timings_),
      backend_transaction_(std::move(o.backend_transaction_)),
      collections_changed_(std::exchange(o.collections_changed_, {})),
      id_(o.id_),
      context_(std::exchange(o.context_, std::nullopt)),
      epoch_cache_(o.epoch_cache_),
      has_epoch_cache_(o.has_epoch_cache_),
      epoch_bumped_(o.epoch_bumped_),
      collection_names_changed_(o.collection_names_changed_),
      ended_(std::exchange(o.ended_, true)),
      hooks_(std::move(o.hooks_)) {}

template <Token K>
Transaction<K>::~Transaction() {
  if (ended_) return;
  ended_ = true;
  // The backend transaction ends without writing before anyone learns that it ended.
  backend_transaction_.reset();
  if constexpr (K == Token::ReadWrite) {
    hooks_.run(TransactionEndHooks::Outcome::RolledBack);
    if (monotonic_sender_) {
      auto guard = std::move(*monotonic_sender_);
      monotonic_sender_.reset();
      sender::MonotonicSenderGuard::send_rollback_or_spawn_on_drop(std::move(guard), id_, std::move(context_));
    }
  } else {
    hooks_.run(TransactionEndHooks::Outcome::Committed);
  }
}

template <Token K>
typename Transaction<K>::Backend& Transaction<K>::backend() {
  if (!backend_transaction_) zelto::panic("backend transaction is present");
  return *backend_transaction_;
}

template <Token K>
std::shared_ptr<WriteTransactionContext> Transaction<K>::context() const
  requires(K == Token::ReadWrite)
{
  if (!context_) zelto::panic("All write transactions have a context");
  return context_->context();
}

template <Token K>
void Transaction<K>::mark_collection_changed(std::string_view name)
  requires(K == Token::ReadWrite)
{
  if (name == "__collections") {
    collection_names_changed_ = true;
    return;
  }
  collections_changed_.insert(std::make_shared<const std::string>(name));
}

template <Token K>
void Transaction<K>::mark_collection_changed(const store::event::SharedName& name)
  requires(K == Token::ReadWrite)
{
  if (!name) return mark_collection_changed(std::string_view());
  if (*name == "__collections") {
    collection_names_changed_ = true;
    return;
  }
  collections_changed_.insert(name);
}

template <Token K>
store::event::NameSet Transaction<K>::take_collections_changed()
  requires(K == Token::ReadWrite)
{
  return std::exchange(collections_changed_, {});
}

template <Token K>
std::optional<store_write_transaction_context::CurrentOperationHintGuard> Transaction<K>::try_set_current_operation_hint(
    std::string hint)
  requires(K == Token::ReadWrite)
{
  return context()->try_set_current_operation_hint(std::move(hint));
}

template <Token K>
sender::MonotonicSenderGuard& Transaction<K>::monotonic_sender()
  requires(K == Token::ReadWrite)
{
  if (!monotonic_sender_) zelto::panic("monotonic_sender should be present");
  return *monotonic_sender_;
}

template <Token K>
TransactionPropagationTraceState& Transaction<K>::propagation_trace_state()
  requires(K == Token::ReadWrite)
{
  if (!propagation_trace_state_) zelto::panic("write transactions retain propagation trace state");
  return *propagation_trace_state_;
}

template <Token K>
void Transaction<K>::request_propagation_traces(propagation::TraceRequest request)
  requires(K == Token::ReadWrite)
{
  auto ctx = context();
  if (ctx->originator().is_user()) {
    propagation_trace_state().traces_mut_or_init().request(std::move(request));
    return;
  }
  ZLOG_WARN(kTarget, "Ignoring a propagation trace request from a non-user transaction",
            logging::field("originator", ctx->to_string()), logging::schema_name("collection", request.collection));
}

// What commit_here leaves: the outcome when the commit ran to its end in place, else the part that
// has to wait, for a task. That is the backend commit when the backend's connection was busy (the
// traces already staged), or the wait for room for the ending event once the backend committed.
template <Token K>
struct Transaction<K>::CommitHere {
  enum class Left : std::uint8_t { nothing, backend, room };
  Left left = Left::nothing;
  Result<void> outcome;
  std::optional<propagation::StagedTraceTracker> staged;
  std::optional<store::event::DatabaseEvent> event;
  time::Instant sent_at;
  time::Instant backend_start;
  time::Instant backend_end;
  std::unique_ptr<store_backend::BackendError> failure;
};

// A plain call: nothing in it waits, so no cancellation of the caller can come between the backend
// commit and the publication of its outcome.
template <Token K>
typename Transaction<K>::CommitHere Transaction<K>::commit_here(std::string& originator)
  requires(K == Token::ReadWrite)
{
  CommitHere here;
  log_committing(id_, originator);
  auto staged = staged_traces(propagation_trace_state_, id_);
  if (!backend_transaction_) zelto::panic("backend transaction should be present");
  CommitTimes times;
  times.start = time::Instant::now();
  auto committed = backend_transaction_->try_commit_now();
  if (!committed) {
    here.left = CommitHere::Left::backend;
    here.staged = std::move(staged);
    return here;
  }
  backend_transaction_.reset();
  times.end = time::Instant::now();
  if (staged) {
    if (*committed) {
      staged->confirm(id_);
    } else {
      staged->revert(id_);
    }
  }
  auto event = ended_event(committed->has_value(), id_, originator, hooks_);
  if (!monotonic_sender_) zelto::panic("monotonic_sender should be present");
  time::Instant sent_at;
  // An event that the closed channel hands back has nobody to reach; the result stays the backend's.
  if (!sender::MonotonicSenderGuard::try_send_final_now(monotonic_sender_, event, sent_at)) {
    here.left = CommitHere::Left::room;
    here.event.emplace(std::move(event));
    here.sent_at = sent_at;
    here.backend_start = times.start;
    here.backend_end = times.end;
    if (!*committed) here.failure = std::make_unique<store_backend::BackendError>(std::move(committed->error()));
    return here;
  }
  if (write_timings_) log_life_cycle(*write_timings_, times, id_, std::move(originator));
  ended_ = true;
  if (!*committed) here.outcome = std::unexpected(Error(std::move(committed->error())));
  return here;
}

template <Token K>
runtime::Task<Result<void>> Transaction<K>::commit() &&
  requires(K == Token::ReadWrite)
{
  if (!monotonic_sender_) zelto::panic("monotonic_sender should be present");
  auto originator = originator_text(context_);
  logging::Span span(logging::Level::Error, "commit", logging::field("txn_id", id_),
                     logging::field("originator", originator));
  auto here = [&] {
    // The commit's lines go to the log writer together once it is done: nothing in it waits.
    logging::LineBatch lines;
    auto entered = span.enter();
    return commit_here(originator);
  }();
  if (here.left == CommitHere::Left::nothing) return runtime::ready(std::move(here.outcome));
  // The executor lives in the sender, which the guard keeps wherever the transaction moves.
  const auto& executor = monotonic_sender_->executor();
  if (here.left == CommitHere::Left::backend) {
    // The transaction moves straight into the task: held here too, it would push the joining
    // frame past the size the thread's recycling cache takes.
    auto task = executor.runtime().spawn_scoped(
        utils::TaskSpan{std::move(span), "store_commit"},
        commit_owned(std::move(*this), std::move(originator), std::move(here.staged)));
    task.set_scoped(false);
    return joined(std::move(task));
  }
  // Everything but the event and the lock has ended already.
  auto guard = std::move(*monotonic_sender_);
  monotonic_sender_.reset();
  ended_ = true;
  auto task = executor.runtime().spawn_scoped(
      utils::TaskSpan{std::move(span), "store_commit"},
      published_after_room(std::move(guard), std::move(*here.event), here.sent_at, write_timings_,
                           CommitTimes{here.backend_start, here.backend_end}, id_, std::move(originator),
                           std::move(here.failure)));
  task.set_scoped(false);
  return joined(std::move(task));
}

template <Token K>
runtime::Task<Result<void>> Transaction<K>::commit_owned(Transaction self, std::string originator,
                                                         std::optional<propagation::StagedTraceTracker> staged)
  requires(K == Token::ReadWrite)
{
  // The steps that never wait are plain calls, and each wait runs in a small task of its own: this
  // frame holds the transaction, and with every step's locals it would pass the size the thread's
  // recycling cache takes.
  CommitTimes times;
  auto failure = co_await backend_committed(staged, std::move(self.backend_transaction_), self.id_, times);
  co_await published(failure == nullptr, self.id_, originator, self.hooks_, self.monotonic_sender_);
  if (self.write_timings_) log_life_cycle(*self.write_timings_, times, self.id_, std::move(originator));
  self.ended_ = true;
  if (failure) co_return std::unexpected(Error(std::move(*failure)));
  co_return Result<void>{};
}

template <Token K>
runtime::Task<Result<void>> Transaction<K>::rollback() &&
  requires(K == Token::ReadWrite)
{
  Transaction self(std::move(*this));
  logging::Span span(logging::Level::Error, "rollback", logging::field("txn_id", self.id_),
                     logging::field("originator", originator_text(self.context_)));
  co_return co_await utils::detail::in_span(std::move(span), rollback_owned(std::move(self)));
}

template <Token K>
runtime::Task<Result<void>> Transaction<K>::rollback_owned(Transaction self)
  requires(K == Token::ReadWrite)
{
  const auto originator = originator_text(self.context_);
  ZLOG_DEBUG(kTarget, "rolling back write transaction", logging::field("txn_id", self.id_),
             logging::field("originator", originator));
  if (!self.backend_transaction_) zelto::panic("backend transaction should be present");
  auto backend = std::move(self.backend_transaction_);
  auto rolled_back = co_await backend->rollback();
  backend.reset();
  self.hooks_.run(TransactionEndHooks::Outcome::RolledBack);
  if (!self.monotonic_sender_) zelto::panic("monotonic_sender should be present");
  auto guard = std::move(*self.monotonic_sender_);
  self.monotonic_sender_.reset();
  (void)co_await sender::MonotonicSenderGuard::send_final(std::move(guard),
                                                          store::event::DatabaseEvent::rolled_back(self.id_));
  self.ended_ = true;
  if (!rolled_back) co_return std::unexpected(Error(std::move(rolled_back.error())));
  co_return Result<void>{};
}

template class Transaction<Token::ReadOnly>;
template class Transaction<Token::ReadWrite>;

// ---------------------------------------------------------------- duration tracer

store_transaction_handle::duration_watch::Entry TransactionDurationTracer::trace(
    const service_registry::ServiceRegistry& registry, const store::error::Uuid& txn_id,
    std::shared_ptr<const std::string> hint) {
  once_.call([&] {
    auto params = backend_sqlite3::parameter_store_of(registry);
    pacing_.emplace(Pacing{params->cached<configuration::Milliseconds>("transaction_duration_before_logging_ms"),
                           params->cached<configuration::Milliseconds>("transaction_trace_interval_ms"),
                           backend_sqlite3::task_executor_of(registry)});
  });
  return watch_.watch(*pacing_->executor, txn_id, std::move(hint), configuration::to_duration(pacing_->before.get()),
                      configuration::to_duration(pacing_->period.get()));
}

}  // namespace zelto::lume_peer_store::transaction
