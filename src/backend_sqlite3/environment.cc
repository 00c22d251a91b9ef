#include "backend_sqlite3/environment.h"

#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include "backend_sqlite3/engine/metrics.h"
#include "logging/log.h"
#include "runtime/children.h"
#include "runtime/may_block.h"
#include "runtime/notify.h"
#include "runtime/runtime.h"
#include "time/generic.h"
#include "time/instant.h"

namespace zelto::backend_sqlite3 {

namespace {
using Clock = std::chrono::steady_clock;

// A producer's outcome; one that ended by exception fails the transaction.
Result<void> stream_outcome(runtime::ChildOutcome<Result<void>> ended) {
  if (ended) return std::move(*ended);
  std::string failure = "unknown failure";
  try {
    std::rethrow_exception(ended.error());
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
  }
  return std::unexpected(BackendError::other("result stream task failed: " + failure));
}

// An asynchronous caller's write. It begins right here when the database's write lock is free
// at once, and then runs as a read does: its short requests and its commit on the caller's
// thread, a worker thread started only for the first request that needs one. A database
// found busy is waited out on a worker thread of its own, which then runs the transaction from
// BEGIN to its end, as every such write did before.
runtime::Task<Result<std::pair<KeepTransactionAlive, TxnStartInfo>>> start_async_write(
    std::shared_ptr<EnvInner> env, std::shared_ptr<TxnLane> lane, bool wait_on_busy) {
  ConnectionPool& pool = env->pool();
  auto acquired = co_await pool.acquire_permit(true);
  if (!acquired) co_return std::unexpected(acquired.error());
  auto alive = std::move(acquired->second);
  TransactionPermit permit = std::move(acquired->first);
  if (auto here = pool.try_begin_write_here(permit)) {
    if (!*here) co_return std::unexpected(here->error());
    TxnStartInfo info{(*here)->commit_id(), (*here)->schema_version()};
    lane->attach_unstarted(std::move(**here), env);
    co_return std::pair{std::move(alive), info};
  }
  auto [tx, rx] = runtime::mpsc::unbounded_channel<TxnWorkerSignal>();
  lane->connect_worker(std::move(tx));
  auto routine = [lane, rx = std::move(rx), guard = WaitGroup::add(env->wait_group())](AcquiredTransaction txn) mutable {
    const bool is_write = txn.is_write();
    lane->attach(std::move(txn));
    return run_txn_worker(std::move(lane), std::move(rx), std::move(guard), is_write);
  };
  auto started = co_await pool.spawn_with_acquired_permit(std::move(permit), wait_on_busy, std::move(routine));
  if (!started) co_return std::unexpected(started.error());
  co_return std::pair{std::move(alive), *started};
}
}  // namespace

// ------------------------------------------------------------------ worker loop

bool start_txn_worker(const std::shared_ptr<EnvInner>& env, std::shared_ptr<TxnLane> lane,
                      runtime::mpsc::Receiver<TxnWorkerSignal> requests, bool is_write) {
  // The worker starts with the first request that may run long (a stream, a large batch), on a
  // thread of its own: a stream's rows are read there while the caller evaluates the batch
  // before, and nothing long holds up the caller's thread.
  auto routine = run_txn_worker(std::move(lane), std::move(requests), WaitGroup::add(env->wait_group()), is_write);
  return env->pool().spawn_worker(std::move(routine));
}

runtime::Task<Result<void>> run_txn_worker(std::shared_ptr<TxnLane> lane,
                                           runtime::mpsc::Receiver<TxnWorkerSignal> requests,
                                           WaitGroup::Guard alive_worker, bool is_write) {
  // A transaction begun on the requesting thread lasts from its begin, not from its worker's start.
  const auto started = lane->began_here().value_or(Clock::now());
  const auto mode = is_write ? sqlite_metrics::TxnMode::write : sqlite_metrics::TxnMode::read;
  const auto ex = co_await boost::asio::this_coro::executor;
  // One flag for both sources: a request queued (or the last sender gone) and a producer ended.
  // The producers of its result streams run as children of this task: they and the requests
  // never run at the same time, and their ends come on the flag instead of a raced wait, whose
  // cancelled loser would unwind by exception on every transaction.
  runtime::Notify wake;
  requests.notify_on(wake);
  runtime::ChildSet<Result<void>> producers(wake);
  Result<void> outcome;
  bool requests_closed = false;

  for (;;) {
    // Producers that ended first: a failure of one ends the transaction before later requests.
    bool failed = false;
    while (auto ended = producers.take_ended()) {
      lane->stream_finished();
      if (auto streamed = stream_outcome(std::move(*ended)); !streamed) {
        outcome = std::unexpected(std::move(streamed.error()));
        failed = true;
        break;
      }
    }
    if (failed) break;

    if (requests_closed) {
      if (producers.empty()) break;
      co_await wake.wait();
      continue;
    }
    auto request = requests.try_recv();
    if (!request) {
      if (request.error() == runtime::Errc::closed) {
        requests_closed = true;
      } else {
        co_await wake.wait();
      }
      continue;
    }

    auto handled = lane->handle_queued(std::move(*request));
    auto& answer = handled.answer;
    if (std::holds_alternative<answer::Done>(answer)) continue;
    if (auto* s = std::get_if<answer::StartStream>(&answer)) {
      producers.start(ex, std::move(s->task));
      continue;
    }
    if (auto* c = std::get_if<answer::Commit>(&answer)) {
      co_await producers.cancel_and_wait();
      auto committed = AcquiredTransaction::commit(std::move(*handled.ended));
      handled.ended.reset();
      (void)std::move(c->reply).send(std::move(committed));
      break;
    }
    outcome = std::unexpected(std::get<BackendError>(std::move(answer)));
    // Streams end before the transaction rolls back.
    break;
  }

  co_await producers.cancel_and_wait();
  // Requests still queued are dropped with their reply senders: their
  // callers see "Channel disconnected"; later ones cannot be sent.
  requests.close();
  while (requests.try_recv()) {
  }
  {
    // Rolls back when nobody committed; connection and permit go back.
    auto [rest, failure] = lane->take_rest();
    if (failure && outcome) outcome = std::unexpected(std::move(*failure));
  }
  alive_worker.reset();
  sqlite_metrics::record_txn_duration(mode, std::chrono::duration<double>(Clock::now() - started).count());
  co_return outcome;
}

// ------------------------------------------------------------------ Backend

std::uint64_t Backend::max_batch_size() const { return env_->batch_size(); }

namespace {
// A begin that did not start counts as timed out or failed.
void count_not_started(sqlite_metrics::TxnMode mode, const BackendError& e) {
  sqlite_metrics::count_txn_attempt(mode, e.kind() == store_backend::BackendErrorKind::BeginTransactionTimeout
                                              ? sqlite_metrics::AttemptOutcome::timed_out
                                              : sqlite_metrics::AttemptOutcome::failed);
}
}  // namespace

namespace {
using StartedAt = Result<std::pair<KeepTransactionAlive, TxnStartInfo>>;

// How long a begin may wait: a start that has to wait is limited on the clock abstraction
// (virtual time in tests); one that needs no wait arms nothing. Timed: given up when the interval
// passes; untimed: each interval is counted and the start goes on.
struct BeginLimit {
  time::Duration interval;
  sqlite_metrics::TxnMode mode;
  bool with_timeout;

  template <class T>
  auto operator()(runtime::Task<T> start) const {
    return runtime::within(std::move(start), time::ClockLimit(interval), [with_timeout = with_timeout, mode = mode] {
      if (with_timeout) return true;
      sqlite_metrics::count_txn_attempt(mode, sqlite_metrics::AttemptOutcome::timed_out);
      return false;
    });
  }
};

// Begins on the caller's thread; the outcome goes to `started_at`, which keeps its time-out when
// the limit gave the start up.
runtime::Task<void> begun_here(StartedAt& started_at, const std::shared_ptr<EnvInner>& env, TxnLane& lane, bool write,
                               BeginLimit limit, runtime::Permit turn) {
  ConnectionPool& pool = env->pool();
  std::optional<Result<std::pair<KeepTransactionAlive, AcquiredTransaction>>> begun;
  if (limit.with_timeout) {
    begun = co_await limit(pool.begin_here(write, false, std::move(turn)));
  } else {
    // The busy waits of an untimed begin block this thread, so no limit could fire meanwhile:
    // its intervals are counted once it is over, the wait for its permit included.
    const auto from = time::Instant::now();
    begun = co_await pool.begin_here(write, true, std::move(turn));
    for (auto waited = time::Instant::now() - from; waited >= limit.interval; waited -= limit.interval) {
      sqlite_metrics::count_txn_attempt(limit.mode, sqlite_metrics::AttemptOutcome::timed_out);
    }
  }
  if (begun && *begun) {
    AcquiredTransaction& txn = (*begun)->second;
    TxnStartInfo info{txn.commit_id(), txn.schema_version()};
    // The worker, its request channel and its wait-group guard are made when a request first
    // needs them; most reads never do.
    lane.attach_unstarted(std::move(txn), env);
    started_at = std::pair{std::move((*begun)->first), info};
  } else if (begun) {
    started_at = std::unexpected(begun->error());
  }
}

// An asynchronous caller's write (see start_async_write), raced against the limit.
runtime::Task<void> raced_write(StartedAt& started_at, const std::shared_ptr<EnvInner>& env,
                                const std::shared_ptr<TxnLane>& lane, BeginLimit limit) {
  auto raced = co_await limit(start_async_write(env, lane, !limit.with_timeout));
  if (raced) started_at = std::move(*raced);
}
}  // namespace

std::unique_ptr<Transaction> Backend::started(bool write, std::shared_ptr<TxnLane> lane, KeepTransactionAlive alive,
                                              TxnStartInfo info) const {
  sqlite_metrics::count_txn_attempt(write ? sqlite_metrics::TxnMode::write : sqlite_metrics::TxnMode::read,
                                    sqlite_metrics::AttemptOutcome::started);
  return std::make_unique<Transaction>(write ? Token::ReadWrite : Token::ReadOnly, TxnWorkerHandle(std::move(lane)),
                                       std::move(alive), info, env_);
}

std::optional<Result<std::unique_ptr<Transaction>>> Backend::begin_now(bool write, runtime::Permit& turn,
                                                                      bool wait_on_busy) const {
  const bool caller_may_block = runtime::this_thread_may_block();
  if (write && !caller_may_block) return std::nullopt;
  auto now = env_->pool().try_begin_here_now(write, turn, wait_on_busy);
  if (!now) return std::nullopt;
  if (!*now) {
    count_not_started(write ? sqlite_metrics::TxnMode::write : sqlite_metrics::TxnMode::read, now->error());
    return Result<std::unique_ptr<Transaction>>(std::unexpect, now->error());
  }
  auto& [alive, txn] = **now;
  const TxnStartInfo info{txn.commit_id(), txn.schema_version()};
  auto lane = std::allocate_shared<TxnLane>(boost::asio::recycling_allocator<TxnLane>(), caller_may_block);
  lane->attach_unstarted(std::move(txn), env_);
  return started(write, std::move(lane), std::move(alive), info);
}

runtime::Task<Result<std::unique_ptr<Transaction>>> Backend::begin(bool write, bool with_timeout, runtime::Permit turn) {
  // A permit and an idle connection at hand: nothing to wait for, so nothing to limit.
  if (with_timeout) {
    if (auto now = begin_now(write, turn)) co_return std::move(*now);
  }
  const auto mode = write ? sqlite_metrics::TxnMode::write : sqlite_metrics::TxnMode::read;
  // Asked once for the begin and kept: a transaction begun where the thread may not block never
  // runs its requests inline, even when a thread that may block uses it later.
  const bool caller_may_block = runtime::this_thread_may_block();
  // From the thread's recycling cache, like the task frames: one is made and let go with every
  // transaction.
  auto lane = std::allocate_shared<TxnLane>(boost::asio::recycling_allocator<TxnLane>(), caller_may_block);
  const auto begin_timeout = configuration::to_duration(env_->begin_timeout());
  // Without the time-out, the start is measured in intervals and never given up.
  const time::Duration interval = with_timeout ? time::Duration(begin_timeout)
                                               : std::max<time::Duration>(begin_timeout, std::chrono::seconds(1));
  const BeginLimit limit{interval, mode, with_timeout};

  // Each road waits in a task of its own that leaves its outcome here: this frame keeps one
  // outcome, and its size within what the thread's recycling cache takes.
  StartedAt started_at = std::unexpected(BackendError::begin_transaction_timeout());
  // Reads, and the writes of a caller whose thread may block, begin here; the worker starts with
  // the first request that needs one. A deferred BEGIN does not wait for writers; an immediate
  // one may wait on a busy database, which only the caller's own work waits for then.
  if (!write || caller_may_block) {
    co_await begun_here(started_at, env_, *lane, write, limit, std::move(turn));
  } else {
    co_await raced_write(started_at, env_, lane, limit);
  }

  if (!started_at) {
    count_not_started(mode, started_at.error());
    co_return std::unexpected(started_at.error());
  }
  co_return started(write, std::move(lane), std::move(started_at->first), started_at->second);
}

std::optional<Result<std::unique_ptr<store_backend::ReadTransaction>>> Backend::try_read_transaction_now() {
  runtime::Permit no_turn;
  auto now = begin_now(false, no_turn);
  if (!now) return std::nullopt;
  if (!*now) return Result<std::unique_ptr<store_backend::ReadTransaction>>(std::unexpect, now->error());
  return Result<std::unique_ptr<store_backend::ReadTransaction>>(std::move(**now));
}

runtime::Task<Result<std::unique_ptr<store_backend::ReadTransaction>>> Backend::read_transaction() {
  // Begun here when nothing has to wait: the begin's own frame is made only for a wait.
  if (auto now = try_read_transaction_now()) co_return std::move(*now);
  auto t = co_await begin(false, true);
  if (!t) co_return std::unexpected(t.error());
  co_return std::unique_ptr<store_backend::ReadTransaction>(std::move(*t));
}

runtime::Task<Result<std::unique_ptr<store_backend::ReadTransaction>>> Backend::background_read_transaction() {
  // The wait for the turn is not part of the begin: the reader before may take a while, and
  // nobody waits on either of them.
  auto turn = co_await env_->pool().background_turn();
  auto t = co_await begin(false, true, std::move(turn));
  if (!t) co_return std::unexpected(t.error());
  co_return std::unique_ptr<store_backend::ReadTransaction>(std::move(*t));
}

runtime::Task<Result<std::unique_ptr<store_backend::WriteTransaction>>> Backend::write_transaction() {
  auto t = co_await begin(true, true);
  if (!t) co_return std::unexpected(t.error());
  co_return std::unique_ptr<store_backend::WriteTransaction>(std::move(*t));
}

std::optional<Result<std::unique_ptr<store_backend::WriteTransaction>>> Backend::try_write_transaction_no_timeout_now() {
  runtime::Permit no_turn;
  const auto from = time::Instant::now();
  auto now = begin_now(true, no_turn, true);
  if (!now) return std::nullopt;
  // Counted as the untimed begin counts them: each interval its busy waits blocked this thread.
  const auto waited = time::Instant::now() - from;
  if (waited >= std::chrono::seconds(1)) {
    const time::Duration interval =
        std::max<time::Duration>(configuration::to_duration(env_->begin_timeout()), std::chrono::seconds(1));
    for (auto left = waited; left >= interval; left -= interval) {
      sqlite_metrics::count_txn_attempt(sqlite_metrics::TxnMode::write, sqlite_metrics::AttemptOutcome::timed_out);
    }
  }
  if (!*now) return Result<std::unique_ptr<store_backend::WriteTransaction>>(std::unexpect, now->error());
  return Result<std::unique_ptr<store_backend::WriteTransaction>>(std::move(**now));
}

runtime::Task<Result<std::unique_ptr<store_backend::WriteTransaction>>> Backend::write_transaction_no_timeout() {
  auto t = co_await begin(true, false);
  if (!t) co_return std::unexpected(t.error());
  co_return std::unique_ptr<store_backend::WriteTransaction>(std::move(*t));
}

}  // namespace zelto::backend_sqlite3
