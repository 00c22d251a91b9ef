#include "runtime/runtime.h"

#include <pthread.h>

#include <boost/asio/detail/call_stack.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <cstdio>
#include <cstdlib>

#include "runtime/may_block.h"
#include "logging/panic.h"

namespace zelto::runtime {
namespace detail {
namespace {

// Trivially destructible, so it is still readable while other thread-local
// objects are being destroyed.
thread_local bool tls_destroyed = false;

struct ContextSlot {
  ThreadContext ctx;
  ~ContextSlot() { tls_destroyed = true; }
};
thread_local ContextSlot tls_slot;

// Sets the calling thread's context for the life of the guard.
class EnterContext {
 public:
  EnterContext(RuntimeCore* core, ThreadRole role, LocalDriver* driver = nullptr) {
    if (auto* c = thread_context()) {
      saved_ = *c;
      *c = ThreadContext{core, role, driver};
    }
  }
  ~EnterContext() {
    if (auto* c = thread_context()) *c = saved_;
  }
  EnterContext(const EnterContext&) = delete;
  EnterContext& operator=(const EnterContext&) = delete;

 private:
  ThreadContext saved_;
};

[[noreturn]] void fatal(const char* what) {
  zelto::panic(std::string("zelto runtime: ") + what);
}

std::thread named_thread(std::string name, std::move_only_function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)]() mutable {
    set_thread_name(name);
    body();
  });
}

}  // namespace

std::atomic<std::int64_t> blocking_work_outstanding{0};

ThreadContext* thread_context() noexcept {
  if (tls_destroyed) return nullptr;
  return &tls_slot.ctx;
}

void set_thread_name(std::string_view name) noexcept {
  char buf[16] = {};
  name.copy(buf, 15);
  pthread_setname_np(pthread_self(), buf);
}

std::uint64_t next_task_id() noexcept {
  static std::atomic<std::uint64_t> next{1};
  std::uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
  if (id == 0) id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

void check_may_block(const char* what) {
  auto* ctx = thread_context();
  if (ctx != nullptr && ctx->role == ThreadRole::worker) {
    zelto::panic(std::string("zelto runtime: ") + what +
                 " called on a runtime worker thread; blocking a worker would stall the tasks it runs");
  }
}

void rethrow_outcome(TaskCore& st, const JoinError& err) {
  std::exception_ptr e;
  {
    std::lock_guard lk(st.mu);
    e = st.exception;
  }
  if (!err.is_cancelled() && e) std::rethrow_exception(e);
  throw boost::system::system_error(make_error_code(Errc::cancelled), err.message());
}

// ---- TaskCore ----

boost::asio::io_context& task_io(const TaskCore& task) noexcept { return task.runtime->io(); }

bool wakes_stay_here(const TaskCore& task) noexcept {
  ThreadContext* ctx = thread_context();
  bool here = ctx != nullptr && ctx->core == task.runtime.get() && ctx->role == ThreadRole::worker &&
              ctx->driver == nullptr && !ctx->in_place;
  if (here) ctx->deferred = true;
  return here;
}

void TaskCore::abort() {
  {
    std::lock_guard lk(mu);
    if (done || aborted.exchange(true)) return;
    if (blocking || !spawned) return;  // a queued job checks the flag; an unspawned task too
  }
  // Emitted from a handler of the task, so never while the task runs on
  // another worker (the slot belongs to whatever the task is waiting in).
  auto self = shared_from_this();
  BasicTaskExecutor<true>(self).execute([self] {
    {
      // Also waits for a co_spawn that is still installing its handler.
      std::lock_guard lk(self->mu);
      if (self->done) return;
    }
    // Handlers of one task may run in another order than they were posted
    // in: this one can come before the task's first. That task sees the
    // flag and skips its body; emitting now would instead fail co_spawn's own
    // first suspension, outside the body.
    if (!self->started) return;
    // `done` only changes in a handler of the task, so the task still runs.
    self->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

void TaskCore::finish(std::exception_ptr e) {
  ReadyList ready;
  std::shared_ptr<DoneSink> to_tell;
  {
    std::lock_guard lk(mu);
    if (done) return;
    done = true;
    // A task that produced its value keeps it even if an abort came too late
    // to stop it: the value may be a message it already took.
    if (has_value()) {
    } else if (aborted.load() || !e) {
      error = JoinError{id, JoinError::Kind::cancelled, {}, false};
    } else if (e) {
      JoinError je{id, JoinError::Kind::panicked, {}, false};
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        je.panic_message = ex.what();
        je.has_panic_message = true;
      } catch (...) {
      }
      error = std::move(je);
      exception = e;
    }
    to_tell = std::move(sink);  // a set holds its finished tasks: no cycle back
    sink.reset();
    done_flag.store(true);
    WaitCore::wake_all(joiners, ready);
  }
  complete_all(ready);
  if (to_tell) to_tell->task_done(shared_from_this());
  if (registered) runtime->task_finished(*this);
}

void TaskCore::wait_blocking() {
  auto node = make_wait_node();
  blocking_wait(*this, &TaskCore::joiners, node, [](TaskCore& c) { return c.done; });
}

std::optional<JoinError> TaskCore::take_outcome() {
  std::lock_guard lk(mu);
  if (!done) fatal("task outcome taken before the task finished");
  if (taken) fatal("a join handle was awaited again after it produced its result");
  taken = true;
  return error;
}

// ---- RuntimeCore ----

RuntimeCore::RuntimeCore(RuntimeOptions options) : options_(std::move(options)) {
  if (options_.flavor == Flavor::current_thread) {
    options_.worker_threads = 0;
    io_.emplace(1);
  } else {
    if (options_.worker_threads == 0) options_.worker_threads = std::max(1u, std::thread::hardware_concurrency());
    // Never the hint for one thread, even with one worker: with it Asio keeps
    // what a handler posts in that thread's private queue until the handler
    // returns, and a worker inside block_in_place may not return for long
    // while the tasks it woke wait in that queue for its stand-in.
    io_.emplace(static_cast<int>(std::max<std::size_t>(2, options_.worker_threads)));
  }
  work_.emplace(io_->get_executor());
  if (options_.max_blocking_threads == 0) options_.max_blocking_threads = 1;
}

RuntimeCore::~RuntimeCore() {
  // Runtime always shuts down before its last reference goes; this covers a
  // core that never started.
  work_.reset();
}

std::error_code RuntimeCore::start() {
  std::lock_guard lk(mu_);
  try {
    for (std::size_t i = 0; i < options_.worker_threads; ++i) {
      workers_.push_back(named_thread(options_.thread_name, [this] { worker_main(); }));
    }
  } catch (const std::system_error& e) {
    return e.code();
  }
  return {};
}

void RuntimeCore::worker_main() {
  EnterContext enter(this, ThreadRole::worker);
  io_->run();
}

bool RuntimeCore::owns_current_thread() const noexcept {
  auto* ctx = thread_context();
  return ctx != nullptr && ctx->core == this && ctx->role != ThreadRole::none;
}

std::size_t RuntimeCore::live_tasks() {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (auto* t = live_head_; t != nullptr; t = t->registry_next) ++n;
  return n;
}

bool RuntimeCore::register_task(TaskCore& task) {
  std::lock_guard lk(mu_);
  if (state_ != State::running) return false;
  task.registry_prev = nullptr;
  task.registry_next = live_head_;
  if (live_head_ != nullptr) live_head_->registry_prev = &task;
  live_head_ = &task;
  task.registered = true;
  return true;
}

void RuntimeCore::task_finished(TaskCore& task) {
  std::lock_guard lk(mu_);
  if (task.registry_prev != nullptr) {
    task.registry_prev->registry_next = task.registry_next;
  } else {
    live_head_ = task.registry_next;
  }
  if (task.registry_next != nullptr) task.registry_next->registry_prev = task.registry_prev;
  task.registry_prev = task.registry_next = nullptr;
  if (live_empty()) idle_cv_.notify_all();
}

void RuntimeCore::drive_until(TaskCore& task) {
  EnterContext enter(this, ThreadRole::worker);
  while (!task.done_flag.load()) {
    if (io_->stopped()) io_->restart();
    io_->run_one();
  }
}

namespace {
// Bounds what a finished block_on still runs of the handlers it left queued.
constexpr std::size_t kReadyAfterEnd = 64;
}  // namespace

void RuntimeCore::drive_local(TaskCore& task, LocalDriver& driver) {
  const ThreadContext* outer = thread_context();
  const bool counted = outer != nullptr && outer->role == ThreadRole::blocking;
  {
    // The handlers run here as they would on a worker: they may not block on the runtime, and
    // what they spawn is driven here too.
    EnterContext enter(this, ThreadRole::worker, &driver);
    if (driver.run_until([&] { return task.done_flag.load(); }, counted)) driver.run_ready(kReadyAfterEnd);
    driver.release();
  }
  // A handler let go of the driver to block in place: the workers finish the task.
  if (!task.done_flag.load()) task.wait_blocking();
}

void LocalDriver::release() {
  std::lock_guard lk(mu_);
  if (!active_.load(std::memory_order_relaxed)) return;
  active_.store(false, std::memory_order_release);
  // Under the lock, so that no handler posted from now on overtakes the queued ones.
  for (auto& f : queue_) boost::asio::post(core_->io(), std::move(f));
  queue_.clear();
}

void RuntimeCore::reap_spare_threads_locked(std::vector<std::thread>& out) {
  for (auto it = spares_.begin(); it != spares_.end();) {
    if ((*it)->finished) {
      out.push_back(std::move((*it)->thread));
      it = spares_.erase(it);
    } else {
      ++it;
    }
  }
}

void RuntimeCore::spare_main(Spare& spare) {
  EnterContext enter(this, ThreadRole::worker);
  std::unique_lock lk(mu_);
  for (;;) {
    // Serves through the runtime's shutdown until the workers stop: a task
    // blocked in place may wait for one that only the stand-in can run.
    bool called = spare_cv_.wait_for(lk, options_.blocking_keep_alive, [&] {
      return spare.on_duty.load() || state_ == State::stopped;
    });
    if (state_ == State::stopped || !called) break;
    lk.unlock();
    // Leaves at the first handler after its duty ends, or when the runtime
    // stops; a new duty given meanwhile keeps it going.
    ThreadContext* ctx = thread_context();
    while (spare.on_duty.load()) {
      if (ctx != nullptr) ctx->deferred = false;
      if (io_->run_one() == 0) break;
    }
    // What the last handler woke went to the shared queue when it returned, and unlike a post,
    // that move wakes nobody: every worker may be parked already, and the tasks would wait for
    // the next timer or socket. One post wakes a worker, which runs them with it.
    if (ctx != nullptr && ctx->deferred) {
      ctx->deferred = false;
      boost::asio::post(*io_, [] {});
    }
    lk.lock();
  }
  spare.finished = true;
}

namespace {
void hand_over_deferred(RuntimeCore& core) {
  // What this worker's handler woke so far waits in the worker's private queue until the
  // handler returns, and the work about to run may block for long, or on one of those very
  // tasks: the shared queue lets the stand-in and the other workers run them meanwhile. Each
  // counts as outstanding from now on instead of when the handler ends.
  // A current-thread runtime has no other thread to hand them to, and its io_context, made for
  // one thread, would put the queue back onto itself, which empties it: the tasks were lost.
  if (core.flavor() == Flavor::current_thread) return;
  namespace ad = boost::asio::detail;
  auto& sched = boost::asio::use_service<ad::scheduler>(core.io());
  using Stack = ad::call_stack<ad::thread_context, ad::thread_info_base>;
  auto* info = static_cast<ad::scheduler_thread_info*>(Stack::contains(&sched));
  if (info == nullptr || info->private_op_queue.empty()) return;
  for (; info->private_outstanding_work > 0; --info->private_outstanding_work) sched.work_started();
  sched.post_deferred_completions(info->private_op_queue);
}
}  // namespace

void share_deferred_wakes() noexcept {
  ThreadContext* ctx = thread_context();
  if (ctx == nullptr || !ctx->deferred) return;
  // Also stale once the handler that deferred has returned and its queue went to the shared one.
  ctx->deferred = false;
  if (ctx->core != nullptr && ctx->role == ThreadRole::worker) hand_over_deferred(*ctx->core);
}

void RuntimeCore::run_in_place(std::move_only_function<void()>& work) {
  Spare* standin = nullptr;
  std::vector<std::thread> reaped;
  {
    std::lock_guard lk(mu_);
    reap_spare_threads_locked(reaped);
    if (state_ == State::running) {
      for (auto& s : spares_) {
        if (!s->finished && !s->on_duty.load()) {
          standin = s.get();
          break;
        }
      }
      if (standin == nullptr) {
        auto spare = std::make_unique<Spare>();
        try {
          spare->thread = named_thread(options_.thread_name, [this, p = spare.get()] { spare_main(*p); });
          standin = spares_.emplace_back(std::move(spare)).get();
        } catch (const std::system_error&) {
          // No stand-in: the work still runs, with one worker fewer meanwhile.
        }
      }
      if (standin != nullptr) standin->on_duty.store(true);
    }
  }
  if (standin != nullptr) spare_cv_.notify_all();
  for (auto& t : reaped) t.join();
  struct EndDuty {
    RuntimeCore* core;
    Spare* standin;
    ~EndDuty() {
      if (standin == nullptr) return;
      standin->on_duty.store(false);
      // Wakes a stand-in waiting for a handler, if it is the one to take it.
      boost::asio::post(*core->io_, [] {});
    }
  } end{this, standin};
  if (ThreadContext* ctx = thread_context()) ctx->deferred = false;
  hand_over_deferred(*this);
  struct InPlace {
    ThreadContext* ctx = thread_context();
    bool saved = ctx != nullptr && ctx->in_place;
    InPlace() {
      if (ctx != nullptr) ctx->in_place = true;
    }
    ~InPlace() {
      if (ctx != nullptr) ctx->in_place = saved;
    }
  } in_place;
  work();
}

std::error_code RuntimeCore::submit_blocking(std::shared_ptr<TaskCore> task, std::move_only_function<void()> job) {
  std::vector<std::thread> retired;
  std::error_code result;
  bool wake = false;
  {
    std::lock_guard lk(pool_mu_);
    if (pool_closed_) return make_error_code(Errc::blocking_pool_shutting_down);
    retired.swap(pool_retired_);
    queue_.push_back(Job{std::move(task), std::move(job)});
    blocking_work_outstanding.fetch_add(1, std::memory_order_acq_rel);
    if (queue_.size() <= idle_) {
      wake = true;
    } else if (pool_threads_ < options_.max_blocking_threads) {
      std::uint64_t key = next_pool_key_++;
      try {
        pool_live_.emplace(key, named_thread(options_.blocking_thread_name, [this, key] { pool_main(key); }));
        ++pool_threads_;
      } catch (const std::system_error& e) {
        if (pool_threads_ == 0) {
          queue_.pop_back();
          blocking_work_outstanding.fetch_sub(1, std::memory_order_acq_rel);
          result = e.code();
        }
      }
    }
  }
  // Woken after the lock is let go: a thread woken under it would only block on it again.
  if (wake) pool_cv_.notify_one();
  for (auto& t : retired) t.join();
  return result;
}

void RuntimeCore::pool_main(std::uint64_t key) {
  EnterContext enter(this, ThreadRole::blocking);
  std::unique_lock lk(pool_mu_);
  for (;;) {
    if (queue_.empty()) {
      if (pool_closed_) break;
      ++idle_;
      bool woken = pool_cv_.wait_for(lk, options_.blocking_keep_alive,
                                     [this] { return !queue_.empty() || pool_closed_; });
      --idle_;
      if (!woken) break;  // idle for the keep-alive time
      continue;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    job.fn();
    job = Job{};
    // After the job's end has woken whoever awaits it.
    blocking_work_outstanding.fetch_sub(1, std::memory_order_acq_rel);
    lk.lock();
  }
  --pool_threads_;
  auto it = pool_live_.find(key);
  pool_retired_.push_back(std::move(it->second));
  pool_live_.erase(it);
  pool_empty_cv_.notify_all();
}

void RuntimeCore::shutdown() {
  std::call_once(shutdown_once_, [this] {
    // 1. Refuse new work and cancel every live task.
    std::vector<std::shared_ptr<TaskCore>> live;
    {
      std::lock_guard lk(mu_);
      state_ = State::shutting_down;
      for (auto* t = live_head_; t != nullptr; t = t->registry_next) live.push_back(t->shared_from_this());
    }
    std::deque<Job> dropped;
    {
      std::lock_guard lk(pool_mu_);
      pool_closed_ = true;
      dropped.swap(queue_);
      pool_cv_.notify_all();
    }
    blocking_work_outstanding.fetch_sub(static_cast<std::int64_t>(dropped.size()), std::memory_order_acq_rel);
    for (auto& job : dropped) job.task->finish_cancelled();
    dropped.clear();
    for (auto& t : live) t->abort();
    live.clear();

    // 2. Wait until the tasks have unwound.
    if (options_.flavor == Flavor::current_thread) {
      EnterContext enter(this, ThreadRole::worker);
      for (;;) {
        {
          std::lock_guard lk(mu_);
          if (live_empty()) break;
        }
        if (io_->stopped()) io_->restart();
        io_->run_one();
      }
    } else {
      std::unique_lock lk(mu_);
      idle_cv_.wait(lk, [this] { return live_empty(); });
    }

    // 3. Stop the workers and the stand-ins.
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      state_ = State::stopped;
      threads.swap(workers_);
      for (auto& s : spares_) threads.push_back(std::move(s->thread));
    }
    spare_cv_.notify_all();
    work_.reset();
    io_->stop();
    for (auto& t : threads) t.join();
    {
      std::lock_guard lk(mu_);
      spares_.clear();
    }

    // 4. Let running blocking jobs end; join the pool.
    {
      std::unique_lock lk(pool_mu_);
      pool_empty_cv_.wait(lk, [this] { return pool_threads_ == 0; });
      threads.swap(pool_retired_);
    }
    for (auto& t : threads) t.join();

    // 5. Release what is still queued (finished tasks' keep-alives). The
    // io_context itself stays until the core goes: a thread still inside a
    // post to it (a completion from outside the runtime) holds the core.
    io_->shutdown();
  });
}

}  // namespace detail

// ---- Handle / Runtime ----

bool this_thread_may_block() noexcept {
  const auto* ctx = detail::thread_context();
  return ctx != nullptr && ctx->driver != nullptr && ctx->driver->core() == ctx->core && ctx->driver->active();
}

std::expected<Handle, Handle::NoCurrent> Handle::try_current() {
  auto* ctx = detail::thread_context();
  if (ctx == nullptr) return std::unexpected(NoCurrent::thread_local_destroyed);
  if (ctx->core == nullptr || ctx->role == detail::ThreadRole::none) return std::unexpected(NoCurrent::no_context);
  return Handle(ctx->core->shared_from_this());
}

Handle Handle::current() {
  auto h = try_current();
  if (!h) {
    detail::fatal(h.error() == NoCurrent::no_context
                      ? "there is no runtime on this thread; this must be called from a runtime context"
                      : "the runtime context of this thread was already destroyed");
  }
  return *h;
}

std::expected<Runtime, std::error_code> Runtime::create(RuntimeOptions options) {
  auto core = std::make_shared<detail::RuntimeCore>(std::move(options));
  if (auto ec = core->start()) {
    core->shutdown();
    return std::unexpected(ec);
  }
  return Runtime(std::move(core));
}

Runtime& Runtime::operator=(Runtime&& o) noexcept {
  if (this != &o) {
    drop();
    core_ = std::move(o.core_);
  }
  return *this;
}

Runtime::~Runtime() { drop(); }

void Runtime::shutdown() {
  if (!core_) return;
  if (core_->owns_current_thread()) detail::fatal("Runtime::shutdown called from one of the runtime's own threads");
  core_->shutdown();
}

void Runtime::drop() {
  if (!core_) return;
  auto core = std::move(core_);
  if (!core->owns_current_thread()) {
    core->shutdown();
    return;
  }
  // Waiting here would wait for this very thread: hand the shutdown to a
  // thread of its own and let this one return to its runtime.
  try {
    std::thread(
        [core = std::move(core)]() mutable {
          detail::set_thread_name("zelto-runtime-drop");
          core->shutdown();
          core.reset();
        })
        .detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "zelto runtime: could not start a thread to drop a runtime: %s\n", e.what());
    detail::fatal("a runtime was dropped on its own thread and no other thread could take over");
  }
}

}  // namespace zelto::runtime
