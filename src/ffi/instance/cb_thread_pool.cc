#include "ffi/instance/cb_thread_pool.h"

#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "configuration/store.h"
#include "configuration/types.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "ffi/instance/thread_name.h"
#include "utils/task_executor.h"

namespace zelto::ffi {
namespace {

constexpr std::string_view kTarget = "zeltoffi::store::callback_thread_pool";

// A worker counts as idle from the moment it is started, so that jobs queued before it runs
// do not start another for the same work.
void worker_loop(std::shared_ptr<detail::JobQueue> queue) {
  for (bool first = true;; first = false) {
    std::optional<CallbackJob> job;
    {
      std::unique_lock lock(queue->mu);
      if (!first) ++queue->idle;
      queue->ready.wait(lock, [&] { return !queue->jobs.empty() || queue->senders == 0; });
      --queue->idle;
      if (queue->jobs.empty()) break;  // every sender is gone and nothing is left
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    if (!job) break;  // the pool shrank
    (*job)();
  }
  {
    std::lock_guard lock(queue->mu);
    --queue->receivers;
  }
  queue->live.fetch_sub(1);
}

// Applies the parameter's current value, then every change, while the pool exists.
runtime::Task<void> follow_parameter(std::weak_ptr<CbThreadPool> weak, runtime::watch::Receiver<configuration::Usize> rx,
                                     std::string parameter) {
  for (bool first = true;; first = false) {
    if (!first) {
      auto changed = co_await rx.changed();
      if (!changed) co_return;
    }
    std::size_t n = 0;
    {
      auto value = rx.borrow_and_update();
      n = value->value;
    }
    // 0 is the default: one worker, so a host's callbacks keep their order unless it asks for more.
    if (n == 0) n = 1;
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
  if (!queue_) return;
  bool last = false;
  {
    std::lock_guard lock(queue_->mu);
    last = --queue_->senders == 0;
  }
  if (last) queue_->ready.notify_all();
}

std::expected<void, std::string> CallbackSender::send(CallbackJob job) const {
  std::optional<std::size_t> worker;
  {
    std::lock_guard lock(queue_->mu);
    if (queue_->receivers != 0) {
      queue_->jobs.emplace_back(std::move(job));
      job = nullptr;
      worker = detail::take_worker_to_start(*queue_);
    }
  }
  // A refused job is dropped by the caller, outside the lock: its captures may call the host.
  if (job) return std::unexpected(std::string("sending on a closed channel"));
  if (worker) detail::start_worker(queue_, *worker);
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

namespace detail {

std::optional<std::size_t> take_worker_to_start(JobQueue& queue) {
  if (!queue.pool_open || queue.started >= queue.wanted || queue.jobs.size() <= queue.idle) return std::nullopt;
  ++queue.started;
  ++queue.idle;
  ++queue.receivers;
  queue.live.fetch_add(1);
  return queue.next_index++;
}

void start_worker(const std::shared_ptr<JobQueue>& queue, std::size_t index) {
  const std::string thread_name = queue->name + " callback " + std::to_string(index);
  try {
    std::thread worker([queue, thread_name] {
      name_this_thread(thread_name);
      worker_loop(queue);
    });
    worker.detach();
  } catch (const std::system_error& e) {
    zelto::panic("failed to spawn a " + queue->name + " callback thread: " + e.code().message());
  }
}

}  // namespace detail

CbThreadPool::CbThreadPool(std::string name)
    : queue_(std::make_shared<detail::JobQueue>()), own_sender_(queue_), name_(std::move(name)) {
  std::lock_guard lock(queue_->mu);
  queue_->name = name_;
  ++queue_->receivers;
}

std::shared_ptr<CbThreadPool> CbThreadPool::start(std::string name, std::size_t num_threads) {
  std::shared_ptr<CbThreadPool> pool(new CbThreadPool(std::move(name)));
  pool->set_num_threads(num_threads);
  return pool;
}

CbThreadPool::~CbThreadPool() {
  std::optional<utils::KronTaskHandle<void>> watcher;
  {
    std::lock_guard lock(watcher_mu_);
    watcher = std::move(watcher_);
  }
  // Dropping the handle ends the watcher; own_sender_ goes with the members.
  std::lock_guard lock(queue_->mu);
  --queue_->receivers;
  queue_->pool_open = false;
}

void CbThreadPool::set_num_threads(std::size_t n) {
  std::size_t stops = 0;
  std::vector<std::size_t> workers;
  {
    std::lock_guard lock(queue_->mu);
    num_threads_.store(n);
    queue_->wanted = n;
    if (queue_->started > n) {
      stops = queue_->started - n;
      queue_->started = n;
    }
    // Jobs already waiting with no idle worker to take them get theirs now.
    while (auto index = detail::take_worker_to_start(*queue_)) workers.push_back(*index);
  }
  for (std::size_t i = 0; i < stops; ++i) own_sender_.send_stop();
  for (std::size_t index : workers) detail::start_worker(queue_, index);
}

void CbThreadPool::set_num_threads_to_follow_system_parameter(const configuration::ParameterStore& store,
                                                              std::string_view parameter,
                                                              const utils::TaskExecutor& executor) {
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
    dropped.swap(state->pending);
    state->scheduled = false;
  }
  return sent;
}

void CallbackStrand::run_next(const std::shared_ptr<State>& state) {
  CallbackJob job;
  {
    std::lock_guard lock(state->mu);
    job = std::move(state->pending.front());
    state->pending.pop_front();
  }
  job();
  job = nullptr;
  {
    std::lock_guard lock(state->mu);
    if (state->pending.empty()) {
      state->scheduled = false;
      return;
    }
  }
  // This worker is a receiver of the queue, so the send cannot be refused here.
  (void)schedule(state);
}

}  // namespace zelto::ffi
