// Host callbacks run on small pools of named OS threads, never on the instance's runtime: a
// host callback may block, call back into the library or take host locks, and a runtime
// worker stuck in one would stall the store.
//
// A pool takes jobs from one queue shared by its workers. Dispatchers keep a sending end of
// their own; the pool holds one too, so the queue has a sender while the pool lives. A pool's
// size is how many workers it may have: a worker starts when a job is queued that no idle
// worker is there to take, so a pool nobody sends to costs no thread. Workers end when the
// pool shrinks (one absent job ends one worker, after the jobs queued before it) or when every
// sender is gone and the queue is drained.
//
// Jobs of one pool run in queue order on whichever worker is free, so with several workers
// two jobs may overlap and finish out of order. What must reach its host in order, one at a
// time (the events of one live query), goes through a `CallbackStrand` of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "utils/kron.h"

namespace zelto::configuration {
class ParameterStore;
}
namespace zelto::utils {
class TaskExecutor;
}

namespace zelto::ffi {

using CallbackJob = std::move_only_function<void()>;

namespace detail {
// The queue of one pool: many producers, many consumers. An absent job ends one worker.
struct JobQueue {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::optional<CallbackJob>> jobs;
  std::size_t senders = 0;
  // The pool itself and each live worker: once none is left, nothing would ever take a job.
  std::size_t receivers = 0;
  // Starting workers as jobs need them. `wanted` is the pool's size, `started` the workers it
  // has started and not told to end, `idle` those waiting for a job; `next_index` names the
  // next worker (never reused). No worker starts once the pool is gone.
  std::size_t wanted = 0;
  std::size_t started = 0;
  std::size_t idle = 0;
  std::size_t next_index = 0;
  bool pool_open = true;
  std::string name;
  std::atomic<std::size_t> live{0};
};

// The index of a worker to start for the jobs queued now, if the pool may start one; called
// with `queue.mu` held, and the caller starts it after letting go of the lock.
std::optional<std::size_t> take_worker_to_start(JobQueue& queue);
void start_worker(const std::shared_ptr<JobQueue>& queue, std::size_t index);
}  // namespace detail

// A sending end of a pool's queue.
class CallbackSender {
 public:
  explicit CallbackSender(std::shared_ptr<detail::JobQueue> queue);
  CallbackSender(const CallbackSender& o) : CallbackSender(o.queue_) {}
  CallbackSender(CallbackSender&& o) noexcept : queue_(std::move(o.queue_)) {}
  CallbackSender& operator=(const CallbackSender&) = delete;
  CallbackSender& operator=(CallbackSender&&) = delete;
  ~CallbackSender();

  // Queues the job; never waits. Fails (handing the job back to be dropped by the caller)
  // only when the pool and all its workers are gone.
  std::expected<void, std::string> send(CallbackJob job) const;

 private:
  friend class CbThreadPool;
  void send_stop() const;
  std::shared_ptr<detail::JobQueue> queue_;
};

class CbThreadPool : public std::enable_shared_from_this<CbThreadPool> {
 public:
  // An unbounded pool named `name` with `num_threads` workers.
  static std::shared_ptr<CbThreadPool> start(std::string name, std::size_t num_threads);

  CbThreadPool(const CbThreadPool&) = delete;
  CbThreadPool& operator=(const CbThreadPool&) = delete;
  // Closes the pool's own sending end (workers end once no dispatcher holds one) and stops
  // the parameter watcher.
  ~CbThreadPool();

  // Grows or shrinks the pool to `n` workers: growing starts workers only for jobs already
  // waiting, shrinking ends the surplus of the started ones. A worker that cannot be started
  // ends the process.
  void set_num_threads(std::size_t n);
  // Follows the system parameter `parameter` (an unsigned count; 0 means one worker): a
  // scoped task spawned through `executor` applies the current value at
  // once and every later change. A second call replaces the first watcher.
  void set_num_threads_to_follow_system_parameter(const configuration::ParameterStore& store,
                                                  std::string_view parameter, const utils::TaskExecutor& executor);

  CallbackSender sender() const { return CallbackSender(queue_); }
  const std::string& name() const noexcept { return name_; }
  // The number of workers the pool is meant to have.
  std::size_t num_threads() const noexcept { return num_threads_.load(); }
  // Workers alive now (started and not yet ended).
  std::size_t live_threads() const noexcept { return queue_->live.load(); }

 private:
  CbThreadPool(std::string name);

  std::shared_ptr<detail::JobQueue> queue_;
  CallbackSender own_sender_;
  std::string name_;
  std::atomic<std::size_t> num_threads_{0};
  std::mutex watcher_mu_;
  std::optional<utils::KronTaskHandle<void>> watcher_;
};

// Runs the jobs given to it on a pool strictly one after another, in the order given, whatever
// the pool's size: at most one of its jobs is queued on the pool or running at any time, and
// each, when done, queues the next. Jobs of different strands still run side by side.
class CallbackStrand {
 public:
  explicit CallbackStrand(CallbackSender sender);

  // Fails when the pool can no longer take jobs; the job is then dropped here.
  std::expected<void, std::string> post(CallbackJob job) const;

 private:
  struct State {
    explicit State(CallbackSender s) : sender(std::move(s)) {}
    CallbackSender sender;
    std::mutex mu;
    std::deque<CallbackJob> pending;
    bool scheduled = false;
  };
  static void run_next(const std::shared_ptr<State>& state);
  static std::expected<void, std::string> schedule(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace zelto::ffi
