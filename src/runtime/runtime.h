#pragma once
// The async runtime: tasks (C++20 coroutines on Boost.Asio) run by named
// worker threads, a blocking pool, join handles, abort handles, task sets,
// the lookup of the calling thread's runtime and blocking on a task.
//
// Model:
// - A task is a Task<T> spawned under a name. Its executor passes every
//   handler of the task through a per-task counter (detail::Serial), so one
//   task never runs on two threads at once, while different tasks run in
//   parallel on the workers.
// - Cancellation is cooperative: abort() emits terminal cancellation on the
//   task's Asio cancellation slot, from a handler of the task itself. The operation the task is suspended in (or
//   the next one it starts) throws boost::system::system_error with
//   operation_aborted; the task unwinds and its handle yields a cancelled
//   JoinError. Every waiting operation of this layer is safe to cancel.
// - Dropping a Runtime cancels every task, waits until they have unwound,
//   stops the workers, lets running blocking jobs finish (queued ones are
//   dropped) and joins every thread. A drop from one of the runtime's own
//   threads hands all of that to a detached thread "zelto-runtime-drop".
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "runtime/detail/runtime_core.h"
#include "runtime/detail/task_core.h"
#include "runtime/detail/wait.h"
#include "runtime/error.h"
#include "runtime/task.h"

namespace zelto::runtime {

class Handle;
template <class T>
class TaskSet;

// Aborts one task; dropping it does nothing to the task.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskCore> task) : task_(std::move(task)) {}
  void abort() const {
    if (task_) task_->abort();
  }
  std::uint64_t id() const { return task_ ? task_->id : 0; }
  bool is_finished() const { return task_ && task_->done_flag.load(); }

 private:
  std::shared_ptr<detail::TaskCore> task_;
};

// The awaitable end of a spawned task. Dropping it detaches the task.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  std::uint64_t id() const { return st_->id; }
  const std::string& name() const { return st_->name; }
  bool is_finished() const { return st_->done_flag.load(); }
  bool valid() const { return st_ != nullptr; }
  void abort() const { st_->abort(); }
  AbortHandle abort_handle() const { return AbortHandle(st_); }

  // Waits for the task's end: its value, or why there is none. The value is
  // moved out, so join completes once; a second join is a usage error.
  // Cancelling the join leaves the task and its outcome untouched.
  Task<std::expected<T, JoinError>> join() const {
    auto st = st_;
    if (st->done_flag.load()) {
      detail::share_deferred_wakes();
      co_return st->take();
    }
    co_await detail::async_wait(st, &detail::TaskCore::joiners, detail::make_wait_node(),
                                [](detail::TaskCore& c) { return c.done; }, boost::asio::use_awaitable);
    co_return st->take();
  }

  // Parks the calling (non-runtime) thread until the task ends.
  std::expected<T, JoinError> blocking_join() const {
    st_->wait_blocking();
    return st_->take();
  }

 private:
  friend class Handle;
  std::shared_ptr<detail::TaskState<T>> st_;
};

namespace detail {

template <class T>
Task<void> run_task(std::shared_ptr<TaskState<T>> st, Task<T> task) {
  // Aborted before it was ever polled: the body never runs.
  if (st->aborted.load()) co_return;
  st->started = true;
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    st->value.emplace();
  } else {
    st->value.emplace(co_await std::move(task));
  }
}

// The completion of co_spawn; runs as a handler of the task. It carries the
// task's cancellation slot itself (a binder would hide that it has no
// executor of its own).
class TaskDone {
 public:
  using cancellation_slot_type = boost::asio::cancellation_slot;

  explicit TaskDone(std::shared_ptr<TaskCore> st) : slot_(st->signal.slot()), st_(std::move(st)) {}
  TaskDone(TaskDone&& o) noexcept : slot_(o.slot_), st_(std::move(o.st_)) {}
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }
  TaskDone& operator=(TaskDone&&) = delete;
  ~TaskDone() {
    // Destroyed unrun only while a runtime is being torn down.
    if (st_) st_->finish_cancelled();
  }
  void operator()(std::exception_ptr e) {
    auto st = std::move(st_);
    st->finish(e);
  }

 private:
  cancellation_slot_type slot_;
  std::shared_ptr<TaskCore> st_;
};

// Aborts when called on a worker thread of any runtime: blocking a worker on
// a task of its own runtime can deadlock it.
void check_may_block(const char* what);

// Rethrows the task's exception, or throws system_error(Errc::cancelled).
[[noreturn]] void rethrow_outcome(TaskCore& st, const JoinError& err);

}  // namespace detail

// Blocking-pool work of every runtime in the process that is queued or running (a job that waits
// for its next handler does not count): a harness that drives a virtual clock lets it reach zero
// before it moves time on, so that timers never overtake answers still being computed.
inline std::int64_t outstanding_blocking_work() noexcept {
  return detail::blocking_work_outstanding.load(std::memory_order_acquire);
}

// A shared reference to a runtime, through which tasks are spawned. Copies
// are cheap; a handle may outlive its runtime, and spawns then yield
// cancelled tasks.
class Handle {
 public:
  explicit Handle(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}

  Flavor flavor() const { return core_->flavor(); }
  bool operator==(const Handle& o) const { return core_ == o.core_; }

  // The runtime of the calling thread: one of its workers or blocking-pool
  // threads, or a thread inside block_on of a current-thread runtime.
  enum class NoCurrent { no_context, thread_local_destroyed };
  static std::expected<Handle, NoCurrent> try_current();
  // As try_current; aborts the process outside every runtime.
  static Handle current();

  // Spawns `task` under `name`. Never fails: on a runtime that is shutting
  // down the task is cancelled unpolled.
  template <class T>
  JoinHandle<T> spawn(std::string_view name, Task<T> task) const {
    return JoinHandle<T>(spawn_state<T>(name, std::move(task), nullptr));
  }

  // Runs `f` once on the blocking pool. Refused with
  // Errc::blocking_pool_shutting_down while the runtime shuts down, or with
  // the system's error when no pool thread can be started.
  template <class F, class R = std::invoke_result_t<F&>>
  std::expected<JoinHandle<R>, std::error_code> spawn_blocking(std::string_view name, F f) const {
    auto st = std::make_shared<detail::TaskState<R>>(name);
    st->blocking = true;
    auto ec = core_->submit_blocking(st, [st, f = std::move(f)]() mutable {
      if (st->aborted.load()) {
        st->finish_cancelled();
        return;
      }
      std::exception_ptr e;
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          st->value.emplace();
        } else {
          st->value.emplace(f());
        }
      } catch (...) {
        e = std::current_exception();
      }
      st->finish(e);
    });
    if (ec) return std::unexpected(ec);
    return JoinHandle<R>(std::move(st));
  }

  // Runs `task` to its end and returns its value, rethrowing its exception;
  // a task cancelled by the runtime's shutdown throws system_error with
  // Errc::cancelled. For threads outside every runtime (or on a blocking-pool
  // thread); on a worker thread it aborts the process.
  template <class T>
  T block_on(Task<T> task) const {
    return block_on(std::move(task), std::identity{});
  }
  // The same, with the task spawned on `wrap(executor)` instead of the task's own executor: an
  // executor over it that does something around every handler of the task (entering a span).
  template <class T, class Wrap>
  T block_on(Task<T> task, Wrap wrap) const {
    detail::check_may_block("block_on");
    if (flavor() == Flavor::current_thread) {
      auto st = spawn_state<T>("block_on", std::move(task), nullptr, nullptr, std::move(wrap));
      core_->drive_until(*st);
      return finish_block_on(*st);
    }
    // The calling thread runs the task itself rather than sleeping while workers do.
    auto driver = std::make_shared<detail::LocalDriver>(core_.get());
    auto st = spawn_state<T>("block_on", std::move(task), nullptr, driver, std::move(wrap));
    core_->drive_local(*st, *driver);
    return finish_block_on(*st);
  }

  detail::RuntimeCore& core() const { return *core_; }

 private:
  template <class T>
  static T finish_block_on(detail::TaskState<T>& st_ref) {
    auto* st = &st_ref;
    auto r = st->take();
    if (!r) detail::rethrow_outcome(*st, r.error());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  template <class T>
  friend class TaskSet;

  template <class T, class Wrap = std::identity>
  std::shared_ptr<detail::TaskState<T>> spawn_state(std::string_view name, Task<T> task,
                                                    std::shared_ptr<detail::DoneSink> sink,
                                                    std::shared_ptr<detail::LocalDriver> driver = nullptr,
                                                    Wrap wrap = {}) const {
    // From the spawning worker's recycling cache, like the coroutine frames.
    auto st = std::allocate_shared<detail::TaskState<T>>(
        boost::asio::recycling_allocator<detail::TaskState<T>>(), name);
    st->sink = std::move(sink);
    st->runtime = core_;
    if (driver == nullptr) {
      // A task spawned from a handler that a blocking caller drives is driven there too.
      auto* ctx = detail::thread_context();
      if (ctx != nullptr && ctx->driver != nullptr && ctx->driver->core() == core_.get() && ctx->driver->active()) {
        driver = ctx->driver->shared_from_this();
      }
    }
    st->driver = std::move(driver);
    if (!core_->register_task(*st)) {
      st->finish_cancelled();
      return st;
    }
    // Held across co_spawn so that an abort, whose emission waits for this
    // mutex, cannot race the installation of the cancellation handler.
    std::lock_guard lk(st->mu);
    st->spawned = true;
    // TaskDone has no executor of its own: co_spawn then completes it on the
    // task's executor anyway, and the cancellation proxy it leaves in
    // `signal` holds no executor, so `signal` (inside the task, which the
    // executor holds) makes no cycle. The function object lives in
    // co_spawn's outermost frame and keeps `signal` (which that frame's
    // cancellation state points into) alive until the frame is gone.
    detail::TaskDone done(st);
    static_assert(std::is_void_v<typename boost::asio::associated_executor<
                      detail::TaskDone, detail::TaskExecutor>::asio_associated_executor_is_unspecialised>,
                  "the cancellation proxy must not hold an executor");
    boost::asio::co_spawn(
        wrap(detail::TaskExecutor(st)),
        [keep = std::shared_ptr<detail::TaskCore>(st), st, task = std::move(task)]() mutable {
          return detail::run_task<T>(std::move(st), std::move(task));
        },
        std::move(done));
    return st;
  }

  std::shared_ptr<detail::RuntimeCore> core_;
};

// Owns a runtime. Destroying it shuts the runtime down (see the top).
class Runtime {
 public:
  static std::expected<Runtime, std::error_code> create(RuntimeOptions options = {});
  Runtime(Runtime&&) noexcept = default;
  Runtime& operator=(Runtime&&) noexcept;
  ~Runtime();

  Handle handle() const { return Handle(core_); }
  Flavor flavor() const { return core_->flavor(); }
  std::size_t worker_threads() const { return core_->options().worker_threads; }

  // As Handle::try_current / Handle::current.
  static std::expected<Handle, Handle::NoCurrent> try_current() { return Handle::try_current(); }
  static Handle current() { return Handle::current(); }

  template <class T>
  T block_on(Task<T> task) const {
    return handle().block_on(std::move(task));
  }

  // Shuts down now (what the destructor does). Aborts the process when called
  // from a thread of this runtime; destroy the Runtime there instead.
  void shutdown();

 private:
  explicit Runtime(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}
  void drop();
  std::shared_ptr<detail::RuntimeCore> core_;
};

// Runs blocking `work` on the calling thread. On a worker of a multi-thread
// runtime a stand-in worker keeps the runtime's other tasks running until
// `work` returns; on a blocking-pool thread or outside every runtime `work`
// simply runs. On a current-thread runtime it aborts the process (that
// runtime has no other thread to keep its tasks going).
template <class F>
auto block_in_place(F&& work) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  auto* ctx = detail::thread_context();
  if (ctx == nullptr || ctx->role != detail::ThreadRole::worker) return work();
  if (ctx->driver != nullptr) {
    // A thread driving its own block_on hands its queued handlers to the workers instead.
    ctx->driver->release();
    return work();
  }
  if (ctx->core->flavor() == Flavor::current_thread) {
    detail::check_may_block("block_in_place on a current-thread runtime");
  }
  std::optional<detail::Stored<R>> out;
  std::exception_ptr e;
  std::move_only_function<void()> fn = [&] {
    try {
      if constexpr (std::is_void_v<R>) {
        work();
        out.emplace();
      } else {
        out.emplace(work());
      }
    } catch (...) {
      e = std::current_exception();
    }
  };
  ctx->core->run_in_place(fn);
  if (e) std::rethrow_exception(e);
  if constexpr (!std::is_void_v<R>) return std::move(*out);
}

// Many tasks of one name, collected in the order they finish. Dropping the
// set aborts the tasks still in it.
template <class T>
class TaskSet {
 public:
  TaskSet(Handle runtime, std::string name)
      : rt_(std::move(runtime)), name_(std::move(name)), core_(std::make_shared<Core>()) {}
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&&) = delete;
  ~TaskSet() {
    if (core_) abort_all();
  }

  AbortHandle spawn(Task<T> task) { return spawn_registered(std::move(task)); }

  // The next finished task's outcome; nothing when the set is empty.
  // Cancel-safe: a cancelled join_next takes no outcome.
  Task<std::optional<std::expected<T, JoinError>>> join_next() {
    auto core = core_;
    for (;;) {
      {
        std::lock_guard lk(core->mu);
        if (!core->finished.empty()) {
          auto st = std::move(core->finished.front());
          core->finished.pop_front();
          co_return st->take();
        }
        if (core->running.empty()) co_return std::nullopt;
      }
      co_await detail::async_wait(
          core, &Core::waiters, detail::make_wait_node(),
          [](Core& c) { return !c.finished.empty() || c.running.empty(); }, boost::asio::use_awaitable);
    }
  }

  // Called, on the thread that finished the task, each time a finished task's outcome has become
  // available to the joins: a joiner that polls with try_join_next learns there is something
  // to take only after it can be taken.
  void on_finished(std::function<void()> hook) {
    std::lock_guard lk(core_->mu);
    core_->hook = std::make_shared<std::function<void()>>(std::move(hook));
  }

  // The outcome of a task that has already finished, without waiting: nothing when none has
  // (the set may still hold running tasks). For a joiner that must not suspend, such as one
  // holding a lock of its caller's.
  std::optional<std::expected<T, JoinError>> try_join_next() {
    std::shared_ptr<detail::TaskState<T>> st;
    {
      std::lock_guard lk(core_->mu);
      if (core_->finished.empty()) return std::nullopt;
      st = std::move(core_->finished.front());
      core_->finished.pop_front();
    }
    return st->take();
  }

  void abort_all() {
    std::vector<std::shared_ptr<detail::TaskCore>> tasks;
    {
      std::lock_guard lk(core_->mu);
      for (auto& [p, st] : core_->running) tasks.push_back(st);
    }
    for (auto& t : tasks) t->abort();
  }

  std::size_t size() const {
    std::lock_guard lk(core_->mu);
    return core_->running.size() + core_->finished.size();
  }
  bool empty() const { return size() == 0; }

 private:
  struct Core final : detail::WaitCore, detail::DoneSink {
    detail::WaitList waiters;
    std::unordered_map<detail::TaskCore*, std::shared_ptr<detail::TaskState<T>>> running;
    std::deque<std::shared_ptr<detail::TaskState<T>>> finished;
    std::shared_ptr<std::function<void()>> hook;
    void task_done(const std::shared_ptr<detail::TaskCore>& task) override {
      detail::ReadyList ready;
      std::shared_ptr<std::function<void()>> h;
      {
        std::lock_guard lk(mu);
        auto it = running.find(task.get());
        if (it == running.end()) return;
        finished.push_back(std::move(it->second));
        running.erase(it);
        wake_all(waiters, ready);
        h = hook;
      }
      detail::complete_all(ready);
      if (h && *h) (*h)();
    }
  };

  AbortHandle spawn_registered(Task<T> task) {
    // The task may finish before spawn_state returns. finish() raises
    // done_flag before it tells the set, and the set ignores tasks it does not
    // know yet, so a task seen finished here is collected here instead.
    auto st = rt_.spawn_state<T>(name_, std::move(task), core_);
    detail::ReadyList ready;
    std::shared_ptr<std::function<void()>> h;
    {
      std::lock_guard lk(core_->mu);
      if (st->done_flag.load()) {
        core_->finished.push_back(st);
        detail::WaitCore::wake_all(core_->waiters, ready);
        h = core_->hook;
      } else {
        core_->running.emplace(st.get(), st);
      }
    }
    detail::complete_all(ready);
    if (h && *h) (*h)();
    return AbortHandle(st);
  }

  Handle rt_;
  std::string name_;
  std::shared_ptr<Core> core_;
};

// Gives the other ready tasks of the caller's runtime a turn: its continuation goes to the back of the
// executor's queue. A task gives up its worker only where it waits, so long walks over data that
// seldom wait call this every so many items; an abort of the task takes effect here too.
inline Task<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace zelto::runtime
