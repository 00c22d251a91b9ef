#pragma once
// Shared state of one spawned task or blocking job, between the runtime that
// runs it and the JoinHandle / AbortHandle / TaskSet that observe it.
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detail/executor_function.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/detail/wait.h"
#include "runtime/error.h"

namespace zelto::runtime::detail {

class RuntimeCore;
class TaskCore;

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Told when a task of a set finishes.
class DoneSink {
 public:
  virtual ~DoneSink() = default;
  virtual void task_done(const std::shared_ptr<TaskCore>& task) = 0;
};

std::uint64_t next_task_id() noexcept;

// The task whose handler runs on the calling thread right now, if any.
inline TaskCore*& running_task() noexcept {
  thread_local TaskCore* task = nullptr;
  return task;
}

// Keeps one task on one thread at a time without a strand: every handler of
// the task passes through `run`, and a count of the handlers that arrived
// and have not finished elects the thread that runs them. The first arrival
// runs at once; one that arrives while another thread runs the task is
// queued and run by that thread when its own handler ends, in arrival order.
// Nothing is allocated unless two handlers of one task meet.
class Serial {
 public:
  using Fn = std::move_only_function<void()>;

  // Runs `f` now or moves it into the queue behind the handler running
  // elsewhere.
  template <class F>
  void run(TaskCore* task, F& f) {
    if (count_.fetch_add(1, std::memory_order_acq_rel) != 0) {
      std::lock_guard lk(mu_);
      queue_.emplace_back(std::move(f));
      return;
    }
    invoke(task, f);
    drain(task);
  }

 private:
  template <class F>
  static void invoke(TaskCore* task, F& f) {
    TaskCore*& cur = running_task();
    TaskCore* saved = std::exchange(cur, task);
    struct Restore {
      TaskCore*& cur;
      TaskCore* saved;
      ~Restore() { cur = saved; }
    } restore{cur, saved};
    std::move(f)();
  }
  void drain(TaskCore* task) {
    while (count_.fetch_sub(1, std::memory_order_acq_rel) != 1) {
      Fn next;
      for (;;) {
        {
          std::lock_guard lk(mu_);
          if (!queue_.empty()) {
            next = std::move(queue_.front());
            queue_.pop_front();
            break;
          }
        }
        // The arrival counted itself before queueing: it is about to.
        std::this_thread::yield();
      }
      invoke(task, next);
    }
  }

  std::atomic<std::uint32_t> count_{0};
  std::mutex mu_;
  std::list<Fn> queue_;  // a default-built deque would allocate for every task
};

// The queue of a thread that blocks on a task of a multi-thread runtime and runs that task's
// handlers itself, with those of the tasks spawned from them, instead of handing each one to a
// worker and sleeping until the last: a short statement then runs from start to end on its
// caller's thread without a single thread hand-off. Handlers that other threads complete (a
// store's worker, a timer) are queued here and wake the driving thread. Once the driving thread
// lets go (its task finished, or it must block in place), whatever is queued and everything
// posted later goes to the runtime's workers, so tasks that outlive the call carry on there.
// Blocking-pool jobs of every runtime that are queued or running, less the ones parked in a
// LocalDriver with nothing to run: work on other threads that a caller on the virtual clock must
// let finish before it moves time on.
extern std::atomic<std::int64_t> blocking_work_outstanding;

class LocalDriver : public std::enable_shared_from_this<LocalDriver> {
 public:
  using Fn = std::move_only_function<void()>;
  explicit LocalDriver(RuntimeCore* core) noexcept : core_(core) {}

  RuntimeCore* core() const noexcept { return core_; }
  bool active() const noexcept { return active_.load(std::memory_order_acquire); }

  // Queues `f` for the driving thread and returns true, or returns false (leaving `f` alone)
  // when the driver has let go.
  template <class F>
  bool try_post(F& f) {
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      if (!active_.load(std::memory_order_relaxed)) return false;
      queue_.emplace_back(std::move(f));
      wake = waiting_;
      // Counted busy again from the moment it has something to run, not from when it wakes.
      if (parked_counted_) {
        parked_counted_ = false;
        blocking_work_outstanding.fetch_add(1, std::memory_order_acq_rel);
      }
    }
    if (wake) cv_.notify_one();
    return true;
  }

  // Runs queued handlers until `done` holds or the driver lets go; true when `done` holds.
  // `counted`: the calling thread runs a blocking-pool job, which counts as outstanding work
  // except while it waits here for a handler.
  template <class Done>
  bool run_until(Done done, bool counted = false) {
    std::unique_lock lk(mu_);
    for (;;) {
      if (done()) return true;
      if (!active_.load(std::memory_order_relaxed)) return false;
      if (queue_.empty()) {
        waiting_ = true;
        if (counted) {
          parked_counted_ = true;
          blocking_work_outstanding.fetch_sub(1, std::memory_order_acq_rel);
        }
        cv_.wait(lk, [&] { return !queue_.empty() || !active_.load(std::memory_order_relaxed) || done(); });
        waiting_ = false;
        if (parked_counted_) {
          parked_counted_ = false;
          blocking_work_outstanding.fetch_add(1, std::memory_order_acq_rel);
        }
        continue;
      }
      Fn next = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      next();
      next = nullptr;
      lk.lock();
    }
  }

  // Runs at most `limit` handlers that are queued already, without waiting for more: the
  // wake-ups the finished task left behind (a monitor told that its request ended) run here
  // rather than wake a worker.
  void run_ready(std::size_t limit) {
    std::unique_lock lk(mu_);
    for (std::size_t i = 0; i < limit && !queue_.empty() && active_.load(std::memory_order_relaxed); ++i) {
      Fn next = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      next();
      next = nullptr;
      lk.lock();
    }
  }

  // Stops taking handlers and moves the queued ones to the runtime's workers.
  void release();

 private:
  RuntimeCore* core_;
  std::atomic<bool> active_{true};
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  bool parked_counted_ = false;
  std::deque<Fn> queue_;
};

// The executor of a spawned task: its handlers run on the runtime's
// workers through the task's Serial. A copy keeps the task, and through it
// the runtime core that owns the io_context, alive, so an executor never
// outlives what it posts to. One shared pointer in size, so that Asio's
// type-erased executor keeps it inline instead of allocating; whether it may
// run a function at once is part of its type.
template <bool Never>
class BasicTaskExecutor {
 public:
  explicit BasicTaskExecutor(std::shared_ptr<TaskCore> task) noexcept : task_(std::move(task)) {}

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept;
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    if constexpr (Never) {
      return boost::asio::execution::blocking.never;
    } else {
      return boost::asio::execution::blocking.possibly;
    }
  }
  static constexpr boost::asio::execution::outstanding_work_t query(boost::asio::execution::outstanding_work_t) noexcept {
    return boost::asio::execution::outstanding_work.untracked;
  }
  static constexpr boost::asio::execution::relationship_t query(boost::asio::execution::relationship_t) noexcept {
    return boost::asio::execution::relationship.fork;
  }
  BasicTaskExecutor<true> require(boost::asio::execution::blocking_t::never_t) const noexcept {
    return BasicTaskExecutor<true>(task_);
  }
  BasicTaskExecutor<false> require(boost::asio::execution::blocking_t::possibly_t) const noexcept {
    return BasicTaskExecutor<false>(task_);
  }

  // Runs `f` at once when the caller is this task's own handler and may
  // block; otherwise queues it with the runtime.
  template <class F>
  void execute(F&& f) const;

  const std::shared_ptr<TaskCore>& task() const noexcept { return task_; }

  friend bool operator==(const BasicTaskExecutor& a, const BasicTaskExecutor& b) noexcept {
    return a.task_ == b.task_;
  }
  friend bool operator!=(const BasicTaskExecutor& a, const BasicTaskExecutor& b) noexcept { return !(a == b); }

 private:
  std::shared_ptr<TaskCore> task_;
};
using TaskExecutor = BasicTaskExecutor<false>;

// The io_context of the runtime that runs `task` (defined with the runtime).
boost::asio::io_context& task_io(const TaskCore& task) noexcept;

// One queued handler of a task, from the running thread's recycling cache like Asio's own.
using QueuedOp = boost::asio::detail::executor_function;

// Queues `op` with the runtime that runs `task` (defined with the runtime).
void schedule(const TaskCore& task, QueuedOp op);

class TaskCore : public WaitCore, public std::enable_shared_from_this<TaskCore> {
 public:
  explicit TaskCore(std::string_view name) : id(next_task_id()), name(name) {}
  virtual bool has_value() const = 0;  // under `mu`, or after `done`

  const std::uint64_t id;
  const std::string name;
  bool blocking = false;
  std::atomic<bool> aborted{false};
  std::atomic<bool> done_flag{false};

  // Guarded by `mu`.
  bool done = false;
  bool taken = false;
  std::optional<JoinError> error;
  std::exception_ptr exception;
  bool spawned = false;  // an asynchronous task was handed to co_spawn
  std::shared_ptr<DoneSink> sink;
  WaitList joiners;

  // Only touched by the task's own handlers (through `serial`).
  boost::asio::cancellation_signal signal;
  bool started = false;  // the body was entered
  Serial serial;

  // Held strongly: the io_context lives in the runtime core, and whatever
  // holds this task (its executor, a completion in flight on a foreign
  // thread) must be able to reach it until it lets go.
  std::shared_ptr<RuntimeCore> runtime;
  // The thread that drives this task's handlers itself while it is active, if any.
  std::shared_ptr<LocalDriver> driver;
  // Intrusive links: registering a task allocates nothing.
  TaskCore* registry_prev = nullptr;
  TaskCore* registry_next = nullptr;
  bool registered = false;

  // Asks the task to stop at its next suspension point; a queued blocking job
  // will not start. No effect once the task has finished.
  void abort();

  // Records the end of the task; the value, if any, was stored before.
  // `e` is the exception that ended it, or null.
  void finish(std::exception_ptr e);
  void finish_cancelled() { finish(nullptr); }

  // Parks the calling thread until the task has finished.
  void wait_blocking();

  // Moves the outcome out; a second call is a usage error and aborts.
  // Returns the error, or nothing when a value is ready.
  std::optional<JoinError> take_outcome();
};

template <bool Never>
boost::asio::execution_context& BasicTaskExecutor<Never>::query(boost::asio::execution::context_t) const noexcept {
  return task_io(*task_);
}

template <bool Never>
template <class F>
void BasicTaskExecutor<Never>::execute(F&& f) const {
  if (!Never && running_task() == task_.get()) {
    std::forward<F>(f)();
    return;
  }
  auto run = [task = task_, f = std::forward<F>(f)]() mutable { task->serial.run(task.get(), f); };
  if (LocalDriver* driver = task_->driver.get(); driver != nullptr && driver->try_post(run)) return;
  schedule(*task_, QueuedOp(std::move(run), std::allocator<void>()));
}

template <class T>
class TaskState final : public TaskCore {
 public:
  using TaskCore::TaskCore;
  std::optional<Stored<T>> value;
  bool has_value() const override { return value.has_value(); }

  std::expected<T, JoinError> take() {
    if (auto err = take_outcome()) return std::unexpected(std::move(*err));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*value);
    }
  }
};

}  // namespace zelto::runtime::detail
