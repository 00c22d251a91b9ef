#pragma once
// The runtime behind Runtime and Handle: named worker threads that run the tasks' handlers from
// queues of their own and take turns waiting on the io_context for I/O completions, a registry of
// live tasks, and the blocking pool.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/detail/task_core.h"

#include <atomic>

namespace zelto::runtime {

enum class Flavor { current_thread, multi_thread };

struct RuntimeOptions {
  Flavor flavor = Flavor::multi_thread;
  // Worker threads of a multi-thread runtime; 0 means one per processor core.
  std::size_t worker_threads = 0;
  // Linux keeps the first 15 bytes of a thread name.
  std::string thread_name = "zelto-worker";
  std::string blocking_thread_name = "zelto-blocking";
  std::size_t max_blocking_threads = 512;
  std::chrono::milliseconds blocking_keep_alive{10'000};
};

namespace detail {

enum class ThreadRole { none, worker, blocking };

class LocalDriver;
class ThreadOrigin;

// The queues and parking place of one worker thread (or of a stand-in for one, see
// RuntimeCore::run_in_place).
struct WorkerSlot {
  // The handler the current one woke first, run by this worker right after it: what a handler
  // wakes is usually what it then waits for, and a worker woken to run it would find nothing
  // else. Only the owning thread touches it.
  std::optional<QueuedOp> next;
  // What this worker queued beyond `next`; idle workers take from the front too.
  std::mutex mu;
  std::deque<QueuedOp> queue;
  std::atomic<std::size_t> queued{0};  // queue.size(), read without the lock
  // The others look into `queue`; a stand-in's wake-ups go to the runtime's shared queue instead.
  bool shares = true;
  // Consecutive runs from `next`: past a few the queue goes first, so that two tasks waking each
  // other for ever do not keep the rest of this worker's queue waiting.
  unsigned next_streak = 0;
  // Under RuntimeCore::idle_mu_.
  std::condition_variable cv;
  bool parked = false;
  bool notified = false;  // woken to look for work, and counted as looking already
  std::thread thread;     // a worker's own thread (started when first needed)
};

struct ThreadContext {
  RuntimeCore* core = nullptr;
  ThreadRole role = ThreadRole::none;
  // Set while this thread drives a block_on of `core` itself (see LocalDriver).
  LocalDriver* driver = nullptr;
  // Set while this worker runs blocking work in place: it is not back in its loop until that
  // work returns, so what it wakes meanwhile must go to the other workers.
  bool in_place = false;
  // Set when a handler of this worker queued a wake behind itself; cleared when those wakes are
  // handed to the other workers (or found already gone to them).
  bool deferred = false;
  // The slot of a worker or stand-in thread; null on every other thread.
  WorkerSlot* slot = nullptr;
};

// The calling thread's runtime context; null after thread-local teardown.
ThreadContext* thread_context() noexcept;

// Names the calling thread with the first 15 bytes of `name`.
void set_thread_name(std::string_view name) noexcept;

// An io_context whose handlers can be destroyed before the object is.
class RuntimeIo : public boost::asio::io_context {
 public:
  using boost::asio::io_context::io_context;
  using boost::asio::io_context::shutdown;
};

class RuntimeCore : public std::enable_shared_from_this<RuntimeCore> {
 public:
  explicit RuntimeCore(RuntimeOptions options);
  ~RuntimeCore();
  RuntimeCore(const RuntimeCore&) = delete;
  RuntimeCore& operator=(const RuntimeCore&) = delete;

  std::error_code start();
  const RuntimeOptions& options() const { return options_; }
  Flavor flavor() const { return options_.flavor; }
  boost::asio::io_context& io() { return *io_; }

  // Adds a task to the live registry; false once shutdown has begun.
  bool register_task(TaskCore& task);
  void task_finished(TaskCore& task);

  // Queues a blocking job; refuses it while shutting down or when no pool
  // thread exists and none can be started. `task` is finished as cancelled if
  // the job is dropped unrun.
  std::error_code submit_blocking(std::shared_ptr<TaskCore> task, std::move_only_function<void()> job);

  // Runs the io_context on the calling thread until `task` finished
  // (current-thread runtimes).
  void drive_until(TaskCore& task);

  // Runs the handlers of `task` (and of the tasks it spawns meanwhile) on the calling thread
  // until `task` finished (multi-thread runtimes, from a thread outside them).
  void drive_local(TaskCore& task, LocalDriver& driver);

  // Runs `work` on this worker thread while a stand-in thread keeps the
  // runtime's other tasks moving.
  void run_in_place(std::move_only_function<void()>& work);

  bool owns_current_thread() const noexcept;

  // Queues a handler of one of this runtime's tasks: on this worker's own queue when called on
  // one of its workers, otherwise on the shared queue. A parked worker is woken only when no
  // worker is looking for work already, since that one will find it.
  void schedule(QueuedOp op);
  // Queues `op` on the shared queue.
  void inject(QueuedOp op);
  // Lets the other workers take what the current handler of the worker owning `slot` woke so far:
  // that handler goes on, maybe for long.
  void share_next(WorkerSlot& slot);

  // Worker threads started so far (they start as work needs them); tests read it.
  std::size_t started_workers();

  // Tasks spawned and not yet finished (blocking jobs included); tests read it to check that
  // work leaves no task behind.
  std::size_t live_tasks();

  // Cancels every task, waits for them, joins every thread. Idempotent.
  // Must not run on a thread of this runtime.
  void shutdown();

 private:
  struct Job {
    std::shared_ptr<TaskCore> task;
    std::move_only_function<void()> fn;
  };

  struct Spare;
  void worker_main(WorkerSlot& slot);
  void worker_loop(WorkerSlot& me, Spare* duty);
  std::optional<QueuedOp> take_local(WorkerSlot& me);
  std::optional<QueuedOp> take_shared();
  std::optional<QueuedOp> steal(WorkerSlot& me);
  bool work_visible() const;
  void push_local(WorkerSlot& me, QueuedOp op);
  void notify_one_worker();
  void end_search(bool& searching);
  void park(WorkerSlot& me, const Spare* duty, bool& searching);
  std::size_t poll_io();
  void wake_slot(WorkerSlot& slot);
  void hand_on_io_role_locked(std::unique_lock<std::mutex>& lk);
  void pool_main(std::uint64_t key);
  void spare_main(Spare& spare);
  void reap_spare_threads_locked(std::vector<std::thread>& out);
  // Starts one of the runtime's threads, named `name`, in the context of the thread that made
  // the runtime (see ThreadOrigin), whichever thread calls it.
  std::thread start_thread(const std::string& name, std::move_only_function<void()> body);

  RuntimeOptions options_;
  // The making thread's signal mask, CPUs and network namespace, for every thread started later.
  std::unique_ptr<const ThreadOrigin> origin_;
  std::optional<RuntimeIo> io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;

  std::mutex mu_;
  std::condition_variable idle_cv_;
  enum class State { running, shutting_down, stopped } state_ = State::running;
  // Live tasks, linked through TaskCore::registry_prev/next.
  TaskCore* live_head_ = nullptr;
  bool live_empty() const { return live_head_ == nullptr; }
  // Stand-in workers for block_in_place. A spare stays parked between calls
  // (up to the blocking keep-alive time), so a worker that blocks again and
  // again reuses one thread instead of starting one per call.
  struct Spare {
    Spare() { slot.shares = false; }
    std::thread thread;
    WorkerSlot slot;
    std::atomic<bool> on_duty{false};  // a block_in_place needs it now
    bool finished = false;             // left its loop (under mu_)
  };
  std::vector<std::unique_ptr<Spare>> spares_;
  std::condition_variable spare_cv_;
  std::once_flag shutdown_once_;

  // The scheduler. Workers never run the io_context side by side: one at a time waits in it
  // (the I/O waiter), and busy ones poll it now and then.
  std::vector<std::unique_ptr<WorkerSlot>> slots_;  // one per worker, made up front
  std::mutex inject_mu_;
  std::deque<QueuedOp> injected_;
  std::atomic<std::size_t> injected_count_{0};
  // Workers looking for work (between waking or running dry and finding some, or parking).
  std::atomic<int> searching_{0};
  // Workers a wake-up could reach: parked ones, the I/O waiter and the ones not started yet.
  // Changed under idle_mu_, read without it.
  std::atomic<int> available_{0};
  std::atomic<bool> io_busy_{false};  // a thread waits in or polls the io_context
  std::atomic<bool> stop_workers_{false};
  std::mutex idle_mu_;
  std::vector<WorkerSlot*> parked_;       // parked on their condition variables
  std::size_t started_ = 0;             // worker threads started
  WorkerSlot* io_waiter_ = nullptr;     // parked in the io_context
  bool io_notified_ = false;            // the I/O waiter was nudged to look for work

  // Blocking pool.
  std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  std::condition_variable pool_empty_cv_;
  std::deque<Job> queue_;
  bool pool_closed_ = false;
  std::size_t idle_ = 0;
  std::size_t pool_threads_ = 0;
  std::uint64_t next_pool_key_ = 0;
  std::map<std::uint64_t, std::thread> pool_live_;
  std::vector<std::thread> pool_retired_;
};

}  // namespace detail
}  // namespace zelto::runtime
