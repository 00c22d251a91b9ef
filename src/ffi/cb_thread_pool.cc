/*
 * Runs host callbacks on detached worker threads that take jobs from one shared queue. The queue
 * counts senders and receivers and so behaves like a channel: workers finish what is queued and
 * exit once the last sender is gone, and `send` refuses jobs once no receiver is left. The thread
 * count can be set directly or follow a system parameter through a watching task. `CallbackStrand`
 * sits on top and keeps its own jobs in order even when several workers run.
 */
#include "ffi/cb_thread_pool.h"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "configuration/store.h"
#include "configuration/types.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "ffi/thread_name.h"
#include "utils/task_executor.h"

namespace zelto::ffi {
namespace {

constexpr std::string_view kTarget = "zeltoffi::store::callback_thread_pool";

// Holds its own references to the queue and the live counter, because a detached thread may
// outlive the pool.
void worker_loop(std::shared_ptr<detail::JobQueue> queue, std::shared_ptr<std::atomic<std::size_t>> live) {
  for (;;) {
    std::optional<CallbackJob> job;
    {
      std::unique_lock lock(queue->mu);
      queue->ready.wait(lock, [&] { return !queue->jobs.empty() || queue->senders == 0; });
      if (queue->jobs.empty()) break;  // every sender is gone and nothing is left
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    // An empty item ends one worker. It waits its turn in the queue, so jobs sent before it are
    // taken first.
    if (!job) break;  // the pool shrank
    (*job)();
  }
  {
    std::lock_guard lock(queue->mu);
    --queue->receivers;
  }
  live->fetch_sub(1);
}

// Applies the parameter's current value, then every change, while the pool exists.
runtime::Task<void> follow_parameter(std::weak_ptr<CbThreadPool> weak, runtime::watch::Receiver<configuration::Usize> rx,
                                     std::string parameter) {
  // The first pass skips the wait, so the value present at the start is applied without a change
  // having to occur.
  for (bool first = true;; first = false) {
    if (!first) {
      auto changed = co_await rx.changed();
      if (!changed) co_return;
    }
    std::size_t n = 0;
    {
      // The number is copied out in its own scope, so the borrow ends before threads are started
      // or stopped.
      auto value = rx.borrow_and_update();
      n = value->value;
    }
    // 0 is the default: one worker, so a host's callbacks keep their order unless it asks for more.
    if (n == 0) n = 1;
    // Held weakly between changes, so the watcher does not keep the pool alive; a pool that is
    // gone ends the task.
    std::shared_ptr<CbThreadPool> pool = weak.lock();
    if (!pool) co_return;
    pool->set_num_threads(n);
  }
}

}  // namespace

CallbackSender::CallbackSender(std::shared_ptr<detail::JobQueue> queue) : queue_(std::move(queue)) {
  std::lock_guard lock(queue_->mu);
  ++queue_->senders;
}

CallbackSender::~CallbackSender() {
  // Without a queue there is no count to give back.
  if (!queue_) return;
  bool last = false;
  {
    std::lock_guard lock(queue_->mu);
    last = --queue_->senders == 0;
  }
  // Wakes all workers, since each must see that no sender is left and exit.
  if (last) queue_->ready.notify_all();
}

std::expected<void, std::string> CallbackSender::send(CallbackJob job) const {
  {
    std::lock_guard lock(queue_->mu);
    if (queue_->receivers != 0) {
      queue_->jobs.emplace_back(std::move(job));
      // Cleared explicitly, because the test below takes an empty job to mean it was accepted.
      job = nullptr;
    }
  }
  // A refused job is dropped by the caller, outside the lock: its captures may call the host.
  if (job) return std::unexpected(std::string("sending on a closed channel"));
  queue_->ready.notify_one();
  return {};
}

void CallbackSender::send_stop() const {
  {
    std::lock_guard lock(queue_->mu);
    queue_->jobs.emplace_back(std::nullopt);
  }
  queue_->ready.notify_one();
}

// The pool counts itself as a receiver, so jobs are accepted and kept even while no worker is
// running.
CbThreadPool::CbThreadPool(std::string name)
    : queue_(std::make_shared<detail::JobQueue>()), own_sender_(queue_), name_(std::move(name)) {
  std::lock_guard lock(queue_->mu);
  ++queue_->receivers;
}

std::shared_ptr<CbThreadPool> CbThreadPool::start(std::string name, std::size_t num_threads) {
  std::shared_ptr<CbThreadPool> pool(new CbThreadPool(std::move(name)));
  pool->set_num_threads(num_threads);
  return pool;
}

CbThreadPool::~CbThreadPool() {
  // Declared before the locks, so the task handle is destroyed after both have been released.
  std::optional<utils::KronTaskHandle<void>> watcher;
  {
    std::lock_guard lock(watcher_mu_);
    watcher = std::move(watcher_);
  }
  // Dropping the handle ends the watcher; own_sender_ goes with the members.
  std::lock_guard lock(queue_->mu);
  --queue_->receivers;
}

void CbThreadPool::spawn_worker() {
  const std::string thread_name = name_ + " callback " + std::to_string(thread_counter_.fetch_add(1));
  // Both counts are raised before the thread exists, since the worker lowers them when it ends and
  // might otherwise do so first.
  live_->fetch_add(1);
  {
    std::lock_guard lock(queue_->mu);
    ++queue_->receivers;
  }
  try {
    std::thread worker([queue = queue_, live = live_] { worker_loop(std::move(queue), std::move(live)); });
    name_thread(worker, thread_name);
    worker.detach();
  } catch (const std::system_error& e) {
    zelto::panic("failed to spawn a " + name_ + " callback thread: " + e.code().message());
  }
}

// At most one loop runs. Going from 4 to 2 queues two stop markers and going from 2 to 4 starts
// two workers; an unchanged number does nothing. Shrinking does not wait: busy workers finish
// their jobs before they reach a marker.
void CbThreadPool::set_num_threads(std::size_t n) {
  const std::size_t old = num_threads_.exchange(n);
  for (std::size_t i = n; i < old; ++i) own_sender_.send_stop();
  for (std::size_t i = old; i < n; ++i) spawn_worker();
}

void CbThreadPool::set_num_threads_to_follow_system_parameter(const configuration::ParameterStore& store,
                                                              std::string_view parameter,
                                                              const utils::TaskExecutor& executor) {
  // Declared before the lock, so a replaced task is dropped after `watcher_mu_` is free again.
  std::optional<utils::KronTaskHandle<void>> replaced;
  std::lock_guard lock(watcher_mu_);
  if (watcher_) {
    ZLOG_WARN(kTarget, "overriding previously-registered system-parameter-watching task");
    replaced = std::move(watcher_);
  }
  auto rx = store.watch<configuration::Usize>(parameter);
  auto span = logging::Span::root(logging::Level::Debug, "`STORE_OBSERVERS_NUM_THREADS` watcher");
  span.follows_from(logging::Span::current());
  watcher_.emplace(executor.spawn_scoped(utils::TaskSpan{std::move(span), "`STORE_OBSERVERS_NUM_THREADS` watcher"},
                                         follow_parameter(weak_from_this(), std::move(rx), std::string(parameter))));
}

CallbackStrand::CallbackStrand(CallbackSender sender) : state_(std::make_shared<State>(std::move(sender))) {}

// `scheduled` is true while a turn of this strand is queued or running, and just one turn exists
// at a time; that keeps the jobs in order. A job added meanwhile only joins `pending`, and the
// running turn sees to it.
std::expected<void, std::string> CallbackStrand::post(CallbackJob job) const {
  {
    std::lock_guard lock(state_->mu);
    state_->pending.push_back(std::move(job));
    if (state_->scheduled) return {};
    state_->scheduled = true;
  }
  return schedule(state_);
}

std::expected<void, std::string> CallbackStrand::schedule(const std::shared_ptr<State>& state) {
  auto sent = state->sender.send([state] { run_next(state); });
  if (sent) return {};
  // Nothing will ever run what waits here: drop it, outside the lock.
  std::deque<CallbackJob> dropped;
  {
    std::lock_guard lock(state->mu);
    // The jobs are destroyed when `dropped` leaves scope, after the lock is released.
    dropped.swap(state->pending);
    state->scheduled = false;
  }
  return sent;
}

// Runs one job per turn and then queues again behind other work, so a busy strand does not keep a
// worker to itself. `pending` cannot be empty here, because a turn is scheduled only with a job
// waiting.
void CallbackStrand::run_next(const std::shared_ptr<State>& state) {
  CallbackJob job;
  {
    std::lock_guard lock(state->mu);
    job = std::move(state->pending.front());
    state->pending.pop_front();
  }
  job();
  // Releases the captures before the next job can start, and outside the lock.
  job = nullptr;
  {
    std::lock_guard lock(state->mu);
    if (state->pending.empty()) {
      // Cleared under the same lock as the emptiness check, so a concurrent `post` either has its
      // job seen here or finds the flag down and schedules a turn itself.
      state->scheduled = false;
      return;
    }
  }
  // This worker is a receiver of the queue, so the send cannot be refused here.
  (void)schedule(state);
}

}  // namespace zelto::ffi
