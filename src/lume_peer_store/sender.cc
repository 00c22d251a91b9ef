#include "lume_peer_store/sender.h"

#include <mutex>
#include <utility>

#include "logging/log.h"
#include "logging/panic.h"
#include "lume_peer_store/metrics.h"
#include "runtime/children.h"
#include "time/backend.h"

namespace zelto::lume_peer_store::sender {

namespace {
constexpr std::string_view kTarget = "zelto_lume_peer_store::sender";
using SendResult = std::expected<void, DatabaseEvent>;
}  // namespace

// The lag time-out of the sender's waits for room. A timer armed and cancelled for each wait would
// wake the thread that serves timers twice a wait, and nearly every wait ends long before the
// time-out. So one sleeper serves them all: started by a wait when none is due, it sleeps until
// the time-out of the wait it started for; woken, it rings the wait in progress if that one has
// waited the whole time-out, sleeps on until the time-out of a wait that began later, or ends when
// nobody waits (the next wait starts another). A wait that ends in time only says so here.
struct LagWatch {
  explicit LagWatch(time::Duration t) : timeout(t) {}

  const time::Duration timeout;
  std::mutex mu;
  // The wait in progress (0: none), when it began, and how to wake it.
  std::uint64_t waiting = 0;
  time::Instant since;
  std::optional<runtime::LimitWake> wake;
  std::uint64_t last = 0;  // the number of the latest wait
  std::uint64_t rung = 0;  // the latest wait that ran out
  bool sleeping = false;   // a sleeper is due no later than the time-out of the wait in progress
  runtime::AbortHandle sleeper;

  static runtime::Task<void> sleep(std::shared_ptr<LagWatch> w, time::Instant due) {
    for (;;) {
      // A virtual delay whose trigger was discarded rings the wait as a passed one would.
      const bool discarded = !(co_await time::delay_until(due).wait());
      std::optional<runtime::LimitWake> ring;
      {
        std::lock_guard lk(w->mu);
        if (w->waiting == 0) {
          w->sleeping = false;
          co_return;
        }
        const auto end = w->since + w->timeout;
        if (!discarded && time::Instant::now() < end) {
          due = end;
          continue;
        }
        w->rung = std::exchange(w->waiting, 0);
        w->sleeping = false;
        ring = std::exchange(w->wake, std::nullopt);
      }
      if (ring) (*ring)();
      co_return;
    }
  }
};

namespace {
// A limit of runtime::within that waits on the sender's LagWatch instead of a timer of its own.
class LagLimit {
 public:
  explicit LagLimit(std::shared_ptr<LagWatch> w) : watch_(std::move(w)) {}

  void arm(const boost::asio::any_io_executor&, const runtime::LimitWake& wake) {
    bool start = false;
    time::Instant due;
    {
      std::lock_guard lk(watch_->mu);
      id_ = ++watch_->last;
      watch_->waiting = id_;
      watch_->since = time::Instant::now();
      watch_->wake = wake;
      start = !std::exchange(watch_->sleeping, true);
      due = watch_->since + watch_->timeout;
    }
    if (!start) return;
    auto sleeper = runtime::Handle::current().spawn("lag_timeout", LagWatch::sleep(watch_, due)).abort_handle();
    std::lock_guard lk(watch_->mu);
    watch_->sleeper = std::move(sleeper);
  }
  bool passed() const {
    std::lock_guard lk(watch_->mu);
    return watch_->rung == id_;
  }
  void stop() {
    std::lock_guard lk(watch_->mu);
    if (watch_->waiting != id_) return;
    watch_->waiting = 0;
    watch_->wake.reset();
  }

 private:
  std::shared_ptr<LagWatch> watch_;
  std::uint64_t id_ = 0;
};
}  // namespace

MonotonicSender::MonotonicSender(backpress::Sender<DatabaseEvent> events,
                                 runtime::watch::Sender<CommitInfo> commit_info, utils::TaskExecutor executor,
                                 time::Duration lag_timeout)
    : events_(std::move(events)),
      commit_info_(std::move(commit_info)),
      executor_(std::move(executor)),
      lag_watch_(std::make_shared<LagWatch>(lag_timeout)) {}

MonotonicSender::~MonotonicSender() {
  runtime::AbortHandle sleeper;
  std::optional<runtime::LimitWake> wake;  // a wait's, which keeps that wait's state
  {
    std::lock_guard lk(lag_watch_->mu);
    sleeper = std::move(lag_watch_->sleeper);
    wake = std::exchange(lag_watch_->wake, std::nullopt);
  }
  sleeper.abort();
}

runtime::Task<std::optional<runtime::Permit>> MonotonicSender::room(std::size_t slots) {
  for (;;) {
    auto waited = co_await runtime::within(events_.reserve(slots), LagLimit(lag_watch_), [] { return true; });
    if (waited) co_return std::move(*waited);
    // Whoever still holds the oldest event has not taken it for the whole wait: it goes, so
    // that commits go on. It learns so from its next receive.
    const auto dropped = events_.drop_lagging();
    ZLOG_WARN(kTarget, "database event receiver took nothing within the lag time-out - dropped as lagging",
              logging::field("receivers_dropped", dropped),
              logging::field("lag_timeout", store_metrics::secs(lag_watch_->timeout)));
  }
}

runtime::Task<MonotonicSenderGuard> MonotonicSender::lock() {
  auto self = shared_from_this();
  auto permit = co_await self->lock_.acquire(1);
  // The lock's semaphore is never closed.
  co_return MonotonicSenderGuard(self, std::move(*permit));
}

std::optional<MonotonicSenderGuard> MonotonicSender::try_lock() {
  auto permit = lock_.try_acquire(1);
  if (!permit) return std::nullopt;
  return MonotonicSenderGuard(shared_from_this(), std::move(*permit));
}

void MonotonicSenderGuard::record(const DatabaseEvent& event) {
  if (auto* m = event.modification()) {
    touched_.insert(m->collection);
  } else if (auto* c = event.as_committed()) {
    auto changed = std::exchange(touched_, {});
    sender_->commit_info_.send_modify(
        [&](CommitInfo& info) { info.record_commit(c->txn_id, std::move(changed)); });
  } else if (event.as_rolled_back()) {
    touched_.clear();
  }
}

MonotonicSenderGuard& MonotonicSenderGuard::operator=(MonotonicSenderGuard&& o) noexcept {
  if (this != &o) {
    wake_receivers();
    sender_ = std::move(o.sender_);
    permit_ = std::move(o.permit_);
    touched_ = std::move(o.touched_);
    unwoken_ = std::exchange(o.unwoken_, false);
  }
  return *this;
}

MonotonicSenderGuard::~MonotonicSenderGuard() { wake_receivers(); }

void MonotonicSenderGuard::wake_receivers() noexcept {
  if (!std::exchange(unwoken_, false) || !sender_) return;
  sender_->events_.wake_receivers();
}

std::optional<SendResult> MonotonicSenderGuard::try_queue(DatabaseEvent& event, bool quiet) {
  auto r = quiet ? sender_->events_.try_send_quiet(std::move(event)) : sender_->events_.try_send(std::move(event));
  if (r) {
    unwoken_ = quiet;
    return SendResult{};
  }
  if (r.error().kind == backpress::SendError<DatabaseEvent>::Kind::Full) {
    event = std::move(r.error().value);
    return std::nullopt;
  }
  return SendResult(std::unexpect, std::move(r.error().value));
}

std::optional<SendResult> MonotonicSenderGuard::try_queue_timed(DatabaseEvent& event, time::Instant start,
                                                                bool quiet) {
  auto done = try_queue(event, quiet);
  if (done && *done) record_delay(start, false);
  return done;
}

runtime::Task<SendResult> MonotonicSenderGuard::queue_waiting(DatabaseEvent event, time::Instant start) {
  ZLOG_DEBUG(kTarget, "database monotonic sender channel full - awaiting capacity");
  // Room comes only from receivers that know what is waiting for them.
  wake_receivers();
  // Woken once a share of the channel is free, not at each slot: the room is let go of at once,
  // this event takes a slot of it and the events after it find the rest free. Only the lock's
  // holder sends, so nobody takes that room meanwhile; should anyone, the event waits for one.
  auto permit = co_await sender_->room(sender_->refill_slots());
  std::optional<SendResult> sent;
  if (permit) {
    permit->release();
    sent = try_queue(event);
    if (!sent) permit = co_await sender_->room();
  }
  // Reported whether the wait ended with room or with the channel closed.
  ZLOG_DEBUG(kTarget, "database monotonic sender channel received capacity - event sent",
             logging::field("delay_duration", store_metrics::secs(start.elapsed())));
  record_delay(start, true);
  if (sent) co_return std::move(*sent);
  if (!permit) co_return SendResult(std::unexpect, std::move(event));
  auto r = sender_->events_.send_reserved(std::move(event), std::move(*permit));
  if (!r) co_return SendResult(std::unexpect, std::move(r.error().value));
  co_return SendResult{};
}

runtime::Task<SendResult> MonotonicSenderGuard::send(DatabaseEvent event) {
  record(event);
  // Receivers act on a transaction at its end: only its terminating event wakes them.
  const bool quiet = !event.as_committed() && !event.as_rolled_back();
  const auto start = time::Instant::now();
  if (auto done = try_queue_timed(event, start, quiet)) co_return std::move(*done);
  co_return co_await queue_waiting(std::move(event), start);
}

std::optional<SendResult> MonotonicSenderGuard::try_send_now(DatabaseEvent& event, time::Instant& start) {
  record(event);
  const bool quiet = !event.as_committed() && !event.as_rolled_back();
  start = time::Instant::now();
  return try_queue_timed(event, start, quiet);
}

runtime::Task<SendResult> MonotonicSenderGuard::send_waiting(DatabaseEvent event, time::Instant start) {
  return queue_waiting(std::move(event), start);
}

runtime::Task<void> MonotonicSenderGuard::send_run(std::vector<DatabaseEvent> events, bool wake) {
  if (events.size() <= 1) {
    if (!events.empty()) (void)co_await send(std::move(events.front()));
    co_return;
  }
  for (const auto& event : events) {
    if (event.as_committed() || event.as_rolled_back()) zelto::panic("a run of events holds no transaction's end");
    record(event);
  }
  const std::size_t n = events.size();
  const auto start = time::Instant::now();
  const auto& channel = sender_->events_;
  const bool quiet = !wake;
  auto sent = channel.try_send_run(std::move(events), quiet);
  if (!sent && sent.error().kind == backpress::SendError<std::vector<DatabaseEvent>>::Kind::Full) {
    ZLOG_DEBUG(kTarget, "database monotonic sender channel full - awaiting capacity");
    wake_receivers();
    auto permit = co_await sender_->room(channel.run_slots(n));
    ZLOG_DEBUG(kTarget, "database monotonic sender channel received capacity - event sent",
               logging::field("delay_duration", store_metrics::secs(start.elapsed())));
    record_delay(start, true, n);
    if (permit && channel.send_run_reserved(std::move(sent.error().value), std::move(*permit), quiet) && quiet) {
      unwoken_ = true;
    }
    co_return;
  }
  if (sent) {
    if (quiet) unwoken_ = true;
    record_delay(start, false, n);
  }
}

runtime::Task<SendResult> MonotonicSenderGuard::send_final(MonotonicSenderGuard guard, DatabaseEvent event) {
  guard.record(event);
  const auto start = time::Instant::now();
  if (auto done = guard.try_queue_timed(event, start)) co_return std::move(*done);
  // The wait for room must outlive a cancelled caller: otherwise the lock would pass to the next
  // writer before this transaction's end was published.
  auto handle = guard.sender_->executor_.runtime().handle();
  auto task = handle.spawn("database_send_event",
                           [](MonotonicSenderGuard g, DatabaseEvent e, time::Instant t) -> runtime::Task<SendResult> {
                             co_return co_await g.queue_waiting(std::move(e), t);
                           }(std::move(guard), std::move(event), start));
  auto r = co_await task.join();
  if (!r) co_return SendResult{};  // the runtime is shutting down; nobody is left to tell
  co_return std::move(*r);
}

std::optional<SendResult> MonotonicSenderGuard::try_send_final_now(std::optional<MonotonicSenderGuard>& guard,
                                                                   DatabaseEvent& event, time::Instant& start) {
  guard->record(event);
  start = time::Instant::now();
  auto done = guard->try_queue_timed(event, start);
  if (done) guard.reset();
  return done;
}

runtime::Task<SendResult> MonotonicSenderGuard::send_final_waiting(MonotonicSenderGuard guard, DatabaseEvent event,
                                                                   time::Instant start) {
  co_return co_await guard.queue_waiting(std::move(event), start);
}

void MonotonicSenderGuard::send_rollback_or_spawn_on_drop(
    MonotonicSenderGuard guard, std::uint64_t txn_id,
    std::optional<store_write_transaction_context::WriteTransactionContextHandle> handle) {
  auto event = DatabaseEvent::rolled_back(txn_id);
  // Nothing of this transaction reaches the commit information any more.
  guard.touched_ = {};
  if (guard.try_queue(event)) return;  // queued, or nobody listens: either way done
  ZLOG_DEBUG(kTarget, "database monotonic sender channel full - spawning send");
  auto span = logging::Span(logging::Level::Debug, "database_send_rollback");
  // The task owns the lock until its event is queued, so the next writer's Started cannot
  // overtake it; the context handle goes with the lock.
  auto task = guard.sender_->executor_.spawn_scoped(
      utils::TaskSpan{std::move(span), "database_send_rollback"},
      [](MonotonicSenderGuard g, DatabaseEvent e,
         std::optional<store_write_transaction_context::WriteTransactionContextHandle> h) -> runtime::Task<void> {
        auto permit = co_await g.sender_->room();
        if (permit) (void)g.sender_->events_.send_reserved(std::move(e), std::move(*permit));
        h.reset();
      }(std::move(guard), std::move(event), std::move(handle)));
  task.set_scoped(false);
}

void MonotonicSenderGuard::record_delay(time::Instant start, bool delayed, std::size_t events) {
  // Built once each, on first use: every event of every transaction passes here.
  static const auto immediate_hist =
      store_metrics::EVENT_DELAY_HIST.with_labels({zelto::metrics::Label("outcome", "immediate")});
  static const auto delayed_hist = store_metrics::EVENT_DELAY_HIST.with_labels({zelto::metrics::Label("outcome", "delayed")});
  const auto& hist = delayed ? delayed_hist : immediate_hist;
  // Each event of a run waited as long as the run.
  const auto waited = store_metrics::secs(start.elapsed());
  for (std::size_t i = 0; i < events; ++i) hist.record(waited);
}

}  // namespace zelto::lume_peer_store::sender
