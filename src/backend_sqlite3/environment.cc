#include "backend_sqlite3/environment.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "backend_sqlite3/engine/metrics.h"
#include "logging/log.h"
#include "runtime/detail/race.h"
#include "runtime/may_block.h"
#include "runtime/notify.h"
#include "runtime/runtime.h"
#include "runtime/select.h"

namespace zelto::backend_sqlite3 {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

// Named, not anonymous: the worker's coroutine frame holds one.
namespace worker_parts {

// The producers of a transaction's result streams, run as children of the worker's own task:
// they and the requests never run at the same time, on a runtime of one thread or of many, and
// the worker learns of their ends through its wake-up flag instead of racing two waits, whose
// cancelled loser would unwind by exception on every transaction.
class Producers {
 public:
  explicit Producers(runtime::Notify wake) : wake_(std::move(wake)) {}
  Producers(const Producers&) = delete;
  Producers& operator=(const Producers&) = delete;
  // A worker that unwinds (its task was cancelled) takes its producers along.
  ~Producers() { cancel_all(); }

  bool empty() const noexcept { return running_.empty(); }

  // Starts `task` on `ex` (the worker's executor); it runs until it first waits.
  void start(const boost::asio::any_io_executor& ex, StreamTask task) {
    auto slot = std::make_shared<Slot>();
    running_.push_back(slot);
    runtime::detail::launch(ex, slot->child, slot->parked, run(slot.get(), std::move(task), wake_), slot);
  }

  // The outcome of one producer that has finished, if one has.
  std::optional<Result<void>> take_finished() {
    for (auto it = running_.begin(); it != running_.end(); ++it) {
      if (!(*it)->finished) continue;
      Result<void> out = std::move(*(*it)->outcome);
      running_.erase(it);
      return out;
    }
    return std::nullopt;
  }

  // Cancels the producers still running: each unwinds at its next wait, so nothing of theirs
  // still holds a statement once they are gone.
  void cancel_all() {
    for (auto& slot : running_) {
      if (!slot->finished) slot->child.cancel.emit(boost::asio::cancellation_type::terminal);
    }
  }

  bool all_finished() const {
    return std::all_of(running_.begin(), running_.end(), [](const auto& slot) { return slot->finished; });
  }
  void clear() noexcept { running_.clear(); }

 private:
  struct Slot {
    runtime::detail::Child<void> child;
    // Nobody parks here: the worker waits on its wake-up flag.
    runtime::detail::Parked parked;
    std::optional<Result<void>> outcome;
    bool finished = false;
  };

  // Runs one producer and records how it ended before it sets the worker's flag. The slot
  // outlives the run (the launch keeps it).
  static runtime::Task<void> run(Slot* slot, StreamTask task, runtime::Notify wake) {
    std::optional<std::string> failure;
    try {
      slot->outcome.emplace(co_await std::move(task));
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    if (failure) slot->outcome.emplace(std::unexpect, BackendError::other("result stream task failed: " + *failure));
    slot->finished = true;
    wake.notify();
  }

  runtime::Notify wake_;
  std::vector<std::shared_ptr<Slot>> running_;
};

// Cancels the producers and waits until every one has unwound.
runtime::Task<void> finish_producers(Producers& producers, const runtime::Notify& wake) {
  producers.cancel_all();
  while (!producers.all_finished()) co_await wake.wait();
  producers.clear();
}

}  // namespace worker_parts

namespace {
using worker_parts::finish_producers;
using worker_parts::Producers;
// Runs `start` to its end. It begins at once, so a start that needs no wait (a free permit, an
// idle connection) arms no timer; one that has to wait arms a timer of `interval`. When it
// fires first: with `give_up`, the start is cancelled and awaited and the result is nothing;
// without, `on_interval` runs and the timer is armed again. A start and a timer seen ready at
// once are settled either way. A cancelled caller cancels the start and awaits it (it may
// borrow from the caller's frame).
template <class T>
runtime::Task<std::optional<T>> start_with_timer(runtime::Task<T> start, Clock::duration interval, bool give_up,
                                                 const std::function<void()>& on_interval) {
  struct Race {
    runtime::detail::Child<T> start;
    runtime::detail::Parked parked;
    std::optional<boost::asio::steady_timer> timer;
    bool fired = false;
    void stop(boost::asio::cancellation_type_t type) {
      if (!start.done) start.cancel.emit(type);
      if (timer) timer->cancel();  // its handler then runs with an error code: nothing is thrown
    }
    struct OnCancel {
      Race* race;
      void operator()(boost::asio::cancellation_type_t type) { race->stop(type); }
    };
  };
  auto race = std::make_shared<Race>();
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::detail::launch(ex, race->start, race->parked, std::move(start), race);
  bool gave_up = false;
  if (!race->start.done) {
    auto arm = [&] {
      race->fired = false;
      race->timer.emplace(ex, Clock::now() + interval);
      race->timer->async_wait(boost::asio::bind_executor(ex, [race](boost::system::error_code ec) {
        if (!ec) race->fired = true;
        race->parked.notify();
      }));
    };
    arm();
    const bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    bool passed_on = false;
    for (;;) {
      const bool done = race->start.done;
      if (race->fired && (!done || runtime::detail::random_bit())) {
        if (give_up) {
          gave_up = true;
          break;
        }
        on_interval();
        arm();
        continue;
      }
      if (done) break;
      co_await runtime::detail::park_for_children(race->parked, typename Race::OnCancel{race.get()}, passed_on);
    }
    if (gave_up) {
      race->stop(boost::asio::cancellation_type::terminal);
      while (!race->start.done) {
        co_await runtime::detail::park_for_children(race->parked, typename Race::OnCancel{race.get()}, passed_on);
      }
    } else {
      race->timer->cancel();
    }
    co_await boost::asio::this_coro::throw_if_cancelled(throws);
  }
  if (gave_up) co_return std::nullopt;
  if (race->start.error) std::rethrow_exception(race->start.error);
  co_return std::move(*race->start.value);
}

}  // namespace

// ------------------------------------------------------------------ worker loop

runtime::Task<Result<void>> run_txn_worker(std::shared_ptr<TxnLane> lane,
                                           runtime::mpsc::Receiver<TxnWorkerSignal> requests,
                                           WaitGroup::Guard alive_worker, bool is_write) {
  const auto started = Clock::now();
  const auto mode = is_write ? sqlite_metrics::TxnMode::write : sqlite_metrics::TxnMode::read;
  const auto ex = co_await boost::asio::this_coro::executor;
  // One flag for both sources: a request queued (or the last sender gone) and a producer ended.
  runtime::Notify wake;
  requests.notify_on(wake);
  Producers producers(wake);
  Result<void> outcome;
  bool requests_closed = false;

  for (;;) {
    // Producers that ended first: a failure of one ends the transaction before later requests.
    bool failed = false;
    while (auto ended = producers.take_finished()) {
      lane->stream_finished();
      if (!*ended) {
        outcome = std::unexpected(std::move(ended->error()));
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
      co_await finish_producers(producers, wake);
      auto committed = AcquiredTransaction::commit(std::move(*handled.ended));
      handled.ended.reset();
      (void)std::move(c->reply).send(std::move(committed));
      break;
    }
    outcome = std::unexpected(std::get<BackendError>(std::move(answer)));
    // Streams end before the transaction rolls back.
    break;
  }

  co_await finish_producers(producers, wake);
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

runtime::Task<Result<std::unique_ptr<Transaction>>> Backend::begin(bool write, bool with_timeout) {
  const auto mode = write ? sqlite_metrics::TxnMode::write : sqlite_metrics::TxnMode::read;
  auto channel = runtime::mpsc::unbounded_channel<TxnWorkerSignal>();
  runtime::mpsc::Sender<TxnWorkerSignal> tx = std::move(channel.first);
  auto lane = std::make_shared<TxnLane>();
  const auto begin_timeout = configuration::to_duration(env_->begin_timeout());
  // Without the time-out, the start is measured in intervals and never given up.
  const Clock::duration interval =
      with_timeout ? Clock::duration(begin_timeout) : std::max<Clock::duration>(begin_timeout, std::chrono::seconds(1));
  const auto count_interval = [mode] { sqlite_metrics::count_txn_attempt(mode, sqlite_metrics::AttemptOutcome::timed_out); };
  std::optional<runtime::mpsc::Receiver<TxnWorkerSignal>> rx(std::move(channel.second));
  ConnectionPool& pool = env_->pool();

  Result<std::pair<KeepTransactionAlive, TxnStartInfo>> started = std::unexpected(BackendError::begin_transaction_timeout());
  // Reads, and the writes of a caller whose thread may block, begin here; the worker starts with
  // the first request that needs one. A deferred BEGIN does not wait for writers; an immediate
  // one may wait on a busy database, which only the caller's own work waits for then.
  if (!write || runtime::this_thread_may_block()) {
    std::optional<Result<std::pair<KeepTransactionAlive, AcquiredTransaction>>> begun;
    if (with_timeout) {
      begun = co_await start_with_timer(pool.begin_here(write, false), interval, true, count_interval);
    } else {
      // The permit is waited for without a limit; the begin's busy waits run on this thread,
      // so their intervals are counted once it is over.
      auto acquired = co_await pool.acquire_permit(write);
      if (!acquired) {
        begun.emplace(std::unexpected(acquired.error()));
      } else {
        const auto from = Clock::now();
        auto alive = std::move(acquired->second);
        auto txn = pool.begin_with_permit(std::move(acquired->first), true);
        for (auto waited = Clock::now() - from; waited >= interval; waited -= interval) count_interval();
        if (txn) {
          begun.emplace(std::pair{std::move(alive), std::move(*txn)});
        } else {
          begun.emplace(std::unexpected(txn.error()));
        }
      }
    }
    if (begun && *begun) {
      AcquiredTransaction& txn = (*begun)->second;
      TxnStartInfo info{txn.commit_id(), txn.schema_version()};
      // The routine's receiver and wait-group guard go to the worker when it starts; the lane
      // is held weakly here (it owns this closure).
      lane->attach_unstarted(std::move(txn), [env = env_, rx = std::move(*rx), guard = WaitGroup::add(env_->wait_group()),
                                              lane = std::weak_ptr<TxnLane>(lane), write]() mutable {
        auto held = lane.lock();
        if (!held) return false;
        auto routine = run_txn_worker(std::move(held), std::move(rx), std::move(guard), write);
        // The worker starts with the first stream, and streams the rows from a thread of its
        // own, so that the caller evaluates a batch while the next one is read.
        return env->pool().spawn_worker(std::move(routine));
      });
      started = std::pair{std::move((*begun)->first), info};
    } else if (begun) {
      started = std::unexpected(begun->error());
    }
  } else {
    // The asynchronous caller's write runs on a worker thread of its own from BEGIN to its end.
    auto make_routine = [&] {
      return [lane, rx = std::move(*rx), guard = WaitGroup::add(env_->wait_group())](AcquiredTransaction txn) mutable {
        const bool is_write = txn.is_write();
        lane->attach(std::move(txn));
        return run_txn_worker(std::move(lane), std::move(rx), std::move(guard), is_write);
      };
    };
    if (with_timeout) {
      auto raced = co_await start_with_timer(pool.spawn_with_txn_request(write, make_routine()), interval, true,
                                             count_interval);
      if (raced) started = std::move(*raced);
    } else {
      auto acquired = co_await pool.acquire_permit(write);
      if (!acquired) {
        started = std::unexpected(acquired.error());
      } else {
        auto alive = std::move(acquired->second);
        auto report = co_await start_with_timer(
            pool.spawn_with_acquired_permit(std::move(acquired->first), true, make_routine()), interval, false,
            count_interval);
        if (report && *report) {
          started = std::pair{std::move(alive), **report};
        } else if (report) {
          started = std::unexpected(report->error());
        }
      }
    }
  }

  if (!started) {
    auto outcome = started.error().kind() == store_backend::BackendErrorKind::BeginTransactionTimeout
                       ? sqlite_metrics::AttemptOutcome::timed_out
                       : sqlite_metrics::AttemptOutcome::failed;
    sqlite_metrics::count_txn_attempt(mode, outcome);
    co_return std::unexpected(started.error());
  }
  sqlite_metrics::count_txn_attempt(mode, sqlite_metrics::AttemptOutcome::started);
  co_return std::make_unique<Transaction>(write ? Token::ReadWrite : Token::ReadOnly, TxnWorkerHandle(std::move(tx), std::move(lane)),
                                          std::move(started->first), started->second, env_);
}

runtime::Task<Result<std::unique_ptr<store_backend::ReadTransaction>>> Backend::read_transaction() {
  auto t = co_await begin(false, true);
  if (!t) co_return std::unexpected(t.error());
  co_return std::unique_ptr<store_backend::ReadTransaction>(std::move(*t));
}

runtime::Task<Result<std::unique_ptr<store_backend::WriteTransaction>>> Backend::write_transaction() {
  auto t = co_await begin(true, true);
  if (!t) co_return std::unexpected(t.error());
  co_return std::unique_ptr<store_backend::WriteTransaction>(std::move(*t));
}

runtime::Task<Result<std::unique_ptr<store_backend::WriteTransaction>>> Backend::write_transaction_no_timeout() {
  auto t = co_await begin(true, false);
  if (!t) co_return std::unexpected(t.error());
  co_return std::unique_ptr<store_backend::WriteTransaction>(std::move(*t));
}

}  // namespace zelto::backend_sqlite3
