#pragma once
// The commit-ordered sender of database events.
//
// A writer holds the sender's lock (a MonotonicSenderGuard) from admission until its terminating
// event is queued, so the Started event, the modifications and the Committed or RolledBack event
// of one write transaction leave together and in commit order. A Committed event is recorded in
// the commit-information watch before it is queued.
//
// The Started event and the modifications go in quietly: receivers waiting for them are woken by
// the terminating event (or once half the channel is taken, or when the guard goes without one),
// so a transaction costs them one wake-up on another thread, not one an event.
//
// A full channel makes the writer wait, but not for ever: when no slot frees within the lag
// time-out, the receivers still holding the oldest event are dropped (each is told it lagged)
// and the wait starts again, so a receiver that stopped reading cannot stall every commit. The
// time-out is kept by one sleeper of the sender rather than a timer armed and cancelled for each
// wait (see LagWatch in sender.cc): a bulk of writes meets a full channel every few dozen events,
// and almost every such wait ends long before the time-out.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "backpress/channel.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "store/event.h"
#include "store_write_transaction_context/write_transaction_context.h"
#include "time/instant.h"
#include "utils/task_executor.h"

namespace zelto::lume_peer_store::sender {

using store::event::CommitInfo;
using store::event::DatabaseEvent;

class MonotonicSenderGuard;
struct LagWatch;

class MonotonicSender : public std::enable_shared_from_this<MonotonicSender> {
 public:
  // What monotonic_sender_lag_timeout_ms holds by default.
  static constexpr std::chrono::milliseconds kDefaultLagTimeout{30000};

  MonotonicSender(backpress::Sender<DatabaseEvent> events, runtime::watch::Sender<CommitInfo> commit_info,
                  utils::TaskExecutor executor, time::Duration lag_timeout = kDefaultLagTimeout);
  MonotonicSender(const MonotonicSender&) = delete;
  MonotonicSender& operator=(const MonotonicSender&) = delete;
  // Ends the lag time-out's sleeper, if one is still due.
  ~MonotonicSender();

  // Waits for the lock; the guard releases it when dropped.
  runtime::Task<MonotonicSenderGuard> lock();
  // The lock when it is free at once; none otherwise.
  std::optional<MonotonicSenderGuard> try_lock();

  // A receiver of every database event sent from now on.
  backpress::Receiver<DatabaseEvent> subscribe() const { return events_.subscribe(); }
  runtime::watch::Receiver<CommitInfo> commit_info() const { return commit_info_.subscribe(); }
  const utils::TaskExecutor& executor() const noexcept { return executor_; }

 private:
  friend class MonotonicSenderGuard;
  // `slots` free slots of the channel, dropping the receivers that hold it full past the lag
  // time-out; none when the channel closed.
  runtime::Task<std::optional<runtime::Permit>> room(std::size_t slots = 1);
  // How many slots a writer that met a full channel waits for: woken at each freed slot, it would
  // fill that one and meet a full channel again, once an event.
  std::size_t refill_slots() const noexcept { return std::max<std::size_t>(1, events_.capacity() / 4); }

  runtime::Semaphore lock_{1};
  backpress::Sender<DatabaseEvent> events_;
  runtime::watch::Sender<CommitInfo> commit_info_;
  utils::TaskExecutor executor_;
  std::shared_ptr<LagWatch> lag_watch_;
};

class MonotonicSenderGuard {
 public:
  MonotonicSenderGuard(std::shared_ptr<MonotonicSender> sender, runtime::Permit permit)
      : sender_(std::move(sender)), permit_(std::move(permit)) {}
  // A moved-from guard holds no sender: only the one it moved to wakes the receivers.
  MonotonicSenderGuard(MonotonicSenderGuard&&) noexcept = default;
  MonotonicSenderGuard& operator=(MonotonicSenderGuard&& o) noexcept;
  // Wakes the receivers still sleeping through this guard's quiet events, before the lock goes.
  ~MonotonicSenderGuard();

  // Records the event (touched collections; a commit in the commit information) and queues it,
  // waiting for room while the channel is full. A closed channel hands the event back.
  runtime::Task<std::expected<void, DatabaseEvent>> send(DatabaseEvent event);
  // send without a wait, for a caller that sends from a plain call: none when the channel is
  // full, with the event recorded and kept and `start` set, for send_waiting.
  std::optional<std::expected<void, DatabaseEvent>> try_send_now(DatabaseEvent& event, time::Instant& start);
  runtime::Task<std::expected<void, DatabaseEvent>> send_waiting(DatabaseEvent event, time::Instant start);
  // send for a run of events that leave one after another, none of them a transaction's end: the
  // run crosses the channel as one entry (backpress's try_send_run), which receivers take event
  // by event in the same order, and a bulk of events costs them a wake-up instead of one every
  // few events. A closed channel drops them. A run the transaction's end follows soon is quiet: the
  // end wakes the receivers. With `wake` the run wakes them itself, for a transaction that sends
  // run after run: a quiet run holding the whole channel would lie untaken until the next run met
  // the channel full, and that one would wait for the receivers to take all of it.
  runtime::Task<void> send_run(std::vector<DatabaseEvent> events, bool wake = false);

  // Sends the transaction's terminating event and then releases the lock. When the channel is
  // full the wait runs in a task of its own that keeps the guard, so the event still leaves, and
  // the lock is still released only after it, when the caller is cancelled meanwhile.
  static runtime::Task<std::expected<void, DatabaseEvent>> send_final(MonotonicSenderGuard guard, DatabaseEvent event);
  // send_final without a wait, for a caller that must not be suspended: the event queued (or
  // handed back by a closed channel) and `guard` let go with the lock; none when the channel is
  // full, with the event recorded and kept, `guard` kept, and `start` set for send_final_waiting.
  static std::optional<std::expected<void, DatabaseEvent>> try_send_final_now(
      std::optional<MonotonicSenderGuard>& guard, DatabaseEvent& event, time::Instant& start);
  // The rest of such a send: waits for room here, so it belongs in a task nobody cancels before
  // the event is queued; the lock goes after it.
  static runtime::Task<std::expected<void, DatabaseEvent>> send_final_waiting(MonotonicSenderGuard guard,
                                                                             DatabaseEvent event, time::Instant start);

  // The drop of an unfinished write transaction: RolledBack at once, or from a spawned task when
  // the channel is full (keeping guard and context handle alive until it is sent).
  static void send_rollback_or_spawn_on_drop(
      MonotonicSenderGuard guard, std::uint64_t txn_id,
      std::optional<store_write_transaction_context::WriteTransactionContextHandle> handle);

  const store::event::NameSet& touched() const noexcept { return touched_; }
  // The executor the sender spawns its sends on.
  const utils::TaskExecutor& executor() const noexcept { return sender_->executor_; }

 private:
  void record(const DatabaseEvent& event);
  // Queues without waiting; the event back when full (nullopt result) or closed (error). A
  // quiet event leaves the receivers asleep (see above).
  std::optional<std::expected<void, DatabaseEvent>> try_queue(DatabaseEvent& event, bool quiet = false);
  // The same, timing an event that went in as sent at once.
  std::optional<std::expected<void, DatabaseEvent>> try_queue_timed(DatabaseEvent& event, time::Instant start,
                                                                   bool quiet = false);
  void wake_receivers() noexcept;
  // Waits for room (first come, first served) and queues; timed from `start`.
  runtime::Task<std::expected<void, DatabaseEvent>> queue_waiting(DatabaseEvent event, time::Instant start);
  static void record_delay(time::Instant start, bool delayed, std::size_t events = 1);

  std::shared_ptr<MonotonicSender> sender_;
  runtime::Permit permit_;
  store::event::NameSet touched_;
  bool unwoken_ = false;  // a quiet event went in since the receivers were last woken
};

}  // namespace zelto::lume_peer_store::sender
