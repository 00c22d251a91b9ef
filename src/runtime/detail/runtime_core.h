#pragma once
// The runtime behind Runtime and Handle: an io_context run by named worker
// threads, a registry of live tasks, and the blocking pool.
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

  void worker_main();
  void pool_main(std::uint64_t key);
  struct Spare;
  void spare_main(Spare& spare);
  void reap_spare_threads_locked(std::vector<std::thread>& out);

  RuntimeOptions options_;
  std::optional<RuntimeIo> io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;

  std::mutex mu_;
  std::condition_variable idle_cv_;
  enum class State { running, shutting_down, stopped } state_ = State::running;
  // Live tasks, linked through TaskCore::registry_prev/next.
  TaskCore* live_head_ = nullptr;
  bool live_empty() const { return live_head_ == nullptr; }
  std::vector<std::thread> workers_;
  // Stand-in workers for block_in_place. A spare stays parked between calls
  // (up to the blocking keep-alive time), so a worker that blocks again and
  // again reuses one thread instead of starting one per call.
  struct Spare {
    std::thread thread;
    std::atomic<bool> on_duty{false};  // a block_in_place needs it now
    bool finished = false;             // left its loop (under mu_)
  };
  std::vector<std::unique_ptr<Spare>> spares_;
  std::condition_variable spare_cv_;
  std::once_flag shutdown_once_;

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
