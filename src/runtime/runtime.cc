#include "runtime/runtime.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/detail/call_stack.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "runtime/may_block.h"
#include "runtime/thread_cache.h"
#include "logging/panic.h"

namespace zelto::runtime {
namespace detail {
namespace {

// The calling thread's context. Constant initialised and trivially destructible, so that a read
// costs one thread-local access and no initialisation guard, and it is still readable while other
// thread-local objects are being destroyed. The thread's first read makes `tls_context_end`, whose
// destructor marks the context gone at the thread's exit.
struct ContextState {
  ThreadContext ctx;
  bool ending_registered = false;
  bool destroyed = false;
};
constinit thread_local ContextState tls_context;

struct ContextEnd {
  ~ContextEnd() { tls_context.destroyed = true; }
};
thread_local ContextEnd tls_context_end;

[[gnu::noinline]] void register_context_end(ContextState& state) noexcept {
  // The odr-use makes the object, and with it the destructor's registration, on this thread.
  static_cast<void>(&tls_context_end);
  state.ending_registered = true;
}

// asio's recycling allocators (coroutine frames, handlers, cancellation slots, task states) keep
// a freed block for the next allocation only on a thread that names its thread information, and
// asio names one inside its own run loop alone. Our threads run handlers themselves, so they
// name this one while they are in a runtime; without it every frame and handler was a fresh
// heap block. Blocks move freely between threads' caches: each is plain heap memory.
using AsioCallStack =
    boost::asio::detail::call_stack<boost::asio::detail::thread_context, boost::asio::detail::thread_info_base>;
// Named only while it lives: a thread-local object that ends after it may still enter a runtime
// (a runtime dropped while the thread ends), and then goes without the cache.
thread_local bool tls_asio_info_gone = false;
struct AsioInfoSlot {
  boost::asio::detail::thread_info_base info;
  ~AsioInfoSlot() { tls_asio_info_gone = true; }
};
thread_local AsioInfoSlot tls_asio_info;

// The wake-ups of other tasks that a handler driven by a block_on caller gave, held for that
// caller to run itself once the handler returns, as a worker runs what its handler woke first
// (see RuntimeCore::schedule). Handing them to a worker would cost a parked one's wake-up on every
// such call: a commit's event receivers, woken at every commit, are the common case. What the held
// ones wake in turn is held too, for a few rounds, so that a receiver passing the event on to the
// task it serves still wakes nobody. That pays only while the held ones are short (a receiver
// that finds nothing to do), not when they do real work the caller would otherwise not wait for:
// a task whose held wake-up took more of the caller's CPU than a budget goes to the workers for
// its next wake-ups from this caller, and is tried again after those.
constexpr std::size_t kMaxHeldWakes = 4;
constexpr unsigned kMaxHeldRounds = 2;
constexpr std::chrono::microseconds kHeldBudget{15};
constexpr unsigned kSlowRefusals = 64;  // wake-ups of a slow task handed on before it is tried again
constexpr std::size_t kSlowTasks = 8;
struct HeldWakes {
  struct Held {
    std::optional<QueuedOp> op;
    const TaskCore* task = nullptr;  // whose wake-up; compared, never followed
  };
  struct Slow {
    const TaskCore* task = nullptr;
    unsigned refusals = 0;
  };
  LocalDriver* driver = nullptr;  // whose caller runs them
  RuntimeCore* core = nullptr;
  std::array<Held, kMaxHeldWakes> ops;
  std::size_t count = 0;
  unsigned round = 0;              // 0: woken by the driven handler itself
  LocalDriver* running = nullptr;  // set while this thread runs held wake-ups of that driver
  unsigned running_round = 0;
  // Tasks whose held wake-up was slow, the oldest replaced first.
  std::array<Slow, kSlowTasks> slow;
  std::size_t next_slow = 0;
};
// The task whose handler the calling thread is queueing (see detail::schedule).
thread_local const TaskCore* tls_queueing = nullptr;
// Named only while it lives, as the asio cache below.
thread_local bool tls_held_gone = false;
struct HeldSlot {
  HeldWakes held;
  ~HeldSlot() { tls_held_gone = true; }
};
thread_local HeldSlot tls_held;

HeldWakes* held_wakes() noexcept { return tls_held_gone ? nullptr : &tls_held.held; }

// Sets the calling thread's context for the life of the guard.
class EnterContext {
 public:
  EnterContext(RuntimeCore* core, ThreadRole role, LocalDriver* driver = nullptr) {
    if (auto* c = thread_context()) {
      saved_ = *c;
      *c = ThreadContext{core, role, driver};
      // Outermost entry only: an inner one (asio's run loop, a nested block_on) keeps the cache
      // that is there.
      if (!tls_asio_info_gone && AsioCallStack::top() == nullptr) asio_info_.emplace(nullptr, tls_asio_info.info);
    }
  }
  ~EnterContext() {
    asio_info_.reset();
    if (auto* c = thread_context()) *c = saved_;
  }
  EnterContext(const EnterContext&) = delete;
  EnterContext& operator=(const EnterContext&) = delete;

 private:
  ThreadContext saved_;
  std::optional<AsioCallStack::context> asio_info_;
};

[[noreturn]] void fatal(const char* what) {
  zelto::panic(std::string("zelto runtime: ") + what);
}

bool thread_cache_named() noexcept { return AsioCallStack::top() != nullptr; }
boost::asio::detail::thread_info_base* thread_cache() noexcept {
  return tls_asio_info_gone ? nullptr : &tls_asio_info.info;
}

}  // namespace

// A thread inherits its signal mask, CPU affinity and network namespace from the thread that
// starts it. The runtime starts most of its threads when work first needs them, from whichever
// thread brought that work: often a host's thread, which may block signals the host takes on a
// thread of its own, be pinned to one CPU, or live in another namespace. So the runtime records
// these of the thread that made it and sets them in every thread it starts. What cannot be set
// again (CPUs gone from the process's set, a namespace the process may no longer enter) stays as
// inherited: the thread still runs.
class ThreadOrigin {
 public:
  ThreadOrigin() {
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
#ifdef __linux__
    // Sized for the machine: a fixed set holds 1024 CPUs and the call fails on more.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
      cpu_set_t* set = CPU_ALLOC(cpus);
      if (set == nullptr) break;
      const std::size_t size = CPU_ALLOC_SIZE(cpus);
      if (sched_getaffinity(0, size, set) == 0) {
        cpus_ = set;
        cpus_size_ = size;
        break;
      }
      CPU_FREE(set);
      if (errno != EINVAL) break;
    }
    netns_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (netns_ >= 0 && fstat(netns_, &st) == 0) {
      netns_dev_ = st.st_dev;
      netns_ino_ = st.st_ino;
    } else if (netns_ >= 0) {
      close(netns_);
      netns_ = -1;
    }
#endif
  }
  ~ThreadOrigin() {
#ifdef __linux__
    if (cpus_ != nullptr) CPU_FREE(cpus_);
    if (netns_ >= 0) close(netns_);
#endif
  }
  ThreadOrigin(const ThreadOrigin&) = delete;
  ThreadOrigin& operator=(const ThreadOrigin&) = delete;

  // Called first by each thread the runtime starts, which begins with every signal blocked.
  void apply() const noexcept {
#ifdef __linux__
    if (netns_ >= 0) {
      struct stat st {};
      const bool same = stat("/proc/thread-self/ns/net", &st) == 0 && st.st_dev == netns_dev_ && st.st_ino == netns_ino_;
      if (!same) setns(netns_, CLONE_NEWNET);
    }
    if (cpus_ != nullptr) sched_setaffinity(0, cpus_size_, cpus_);
#endif
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }

  // Blocks every signal on the calling thread while it starts one: the new thread takes no
  // signal with the starter's mask before it sets the recorded one, and the starter's own mask
  // is back once the guard goes.
  class StartGuard {
   public:
    StartGuard() noexcept {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, &saved_);
    }
    ~StartGuard() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    StartGuard(const StartGuard&) = delete;
    StartGuard& operator=(const StartGuard&) = delete;

   private:
    sigset_t saved_;
  };

 private:
  sigset_t mask_;
#ifdef __linux__
  cpu_set_t* cpus_ = nullptr;
  std::size_t cpus_size_ = 0;
  int netns_ = -1;
  dev_t netns_dev_ = 0;
  ino_t netns_ino_ = 0;
#endif
};

std::thread RuntimeCore::start_thread(const std::string& name, std::move_only_function<void()> body) {
  ThreadOrigin::StartGuard quiet;
  return std::thread([origin = origin_.get(), name, body = std::move(body)]() mutable {
    origin->apply();
    set_thread_name(name);
    body();
  });
}

std::atomic<std::int64_t> blocking_work_outstanding{0};

ThreadContext* thread_context() noexcept {
  ContextState* state = &tls_context;
  // Reached once: the compiler would otherwise call into the dynamic loader again for the return.
  asm("" : "+r"(state));
  if (state->destroyed) return nullptr;
  if (!state->ending_registered) [[unlikely]]
    register_context_end(*state);
  return &state->ctx;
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

namespace {
// A current-thread runtime keeps what a handler wakes behind that handler in the io_context's
// queue of the one thread.
bool wakes_stay_here(const TaskCore& task) noexcept {
  ThreadContext* ctx = thread_context();
  bool here = ctx != nullptr && ctx->core == task.runtime.get() && ctx->role == ThreadRole::worker &&
              ctx->driver == nullptr && !ctx->in_place;
  if (here) ctx->deferred = true;
  return here;
}
}  // namespace

void schedule(const TaskCore& task, QueuedOp op) {
  RuntimeCore& core = *task.runtime;
  struct Queueing {
    const TaskCore* saved;
    ~Queueing() { tls_queueing = saved; }
  } queueing{std::exchange(tls_queueing, &task)};
  if (core.flavor() == Flavor::current_thread) {
    if (wakes_stay_here(task)) {
      boost::asio::defer(core.io(), std::move(op));
    } else {
      boost::asio::post(core.io(), std::move(op));
    }
    return;
  }
  core.schedule(std::move(op));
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

RuntimeCore::RuntimeCore(RuntimeOptions options)
    : options_(std::move(options)), origin_(std::make_unique<const ThreadOrigin>()) {
  if (options_.flavor == Flavor::current_thread) {
    options_.worker_threads = 0;
    io_.emplace(1);
  } else {
    if (options_.worker_threads == 0) options_.worker_threads = std::max(1u, std::thread::hardware_concurrency());
    // Never the hint for one thread: a stand-in and the worker it stands in for may both post to
    // it, and with that hint Asio keeps what a handler posts in its thread's private queue.
    io_.emplace(static_cast<int>(std::max<std::size_t>(2, options_.worker_threads)));
    for (std::size_t i = 0; i < options_.worker_threads; ++i) slots_.push_back(std::make_unique<WorkerSlot>());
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
  if (slots_.empty()) return {};
  // One worker, to wait on the io_context; the others start when there is work for them, so a
  // runtime that mostly idles, or whose callers drive their own calls, holds one thread.
  std::lock_guard lk(idle_mu_);
  try {
    slots_[0]->thread = start_thread(options_.thread_name, [this, slot = slots_[0].get()] { worker_main(*slot); });
    started_ = 1;
    available_.store(static_cast<int>(slots_.size()) - 1);
  } catch (const std::system_error& e) {
    return e.code();
  }
  return {};
}

std::size_t RuntimeCore::started_workers() {
  std::lock_guard lk(idle_mu_);
  return started_;
}

void RuntimeCore::worker_main(WorkerSlot& slot) {
  EnterContext enter(this, ThreadRole::worker);
  worker_loop(slot, nullptr);
}

namespace {
// How often a busy worker looks at the shared queue and the io_context before its own queue, so
// that neither waits behind a worker that always has work of its own.
constexpr unsigned kFairnessInterval = 61;
// Runs in a row from a worker's `next` before its queue goes first.
constexpr unsigned kMaxNextStreak = 3;

// How long a thread that ran out of work keeps looking before it sleeps. Going to sleep and being
// woken costs far more (a futex each way and tens of microseconds before the woken thread runs)
// than what often comes back soon: the reply of a store's worker, the next handler of a chain of
// tasks. Bounded, so an idle runtime sleeps right after its last work. Between a sync's two peers
// on a loaded machine, 100 µs cost a receiver about a tenth more CPU a document, 30 µs none that
// the runs could tell apart.
constexpr std::chrono::microseconds kIdleSpin{30};

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Calls `found` between short pauses until it returns true or `budget` has passed; returns
// whether it did.
template <class Found>
bool spin_until(Found&& found, std::chrono::microseconds budget) {
  const auto until = std::chrono::steady_clock::now() + budget;
  for (;;) {
    if (found()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    for (int i = 0; i < 16; ++i) cpu_relax();
  }
}

std::optional<QueuedOp> pop_front(std::mutex& mu, std::deque<QueuedOp>& q, std::atomic<std::size_t>& count) {
  if (count.load() == 0) return std::nullopt;
  std::lock_guard lk(mu);
  if (q.empty()) return std::nullopt;
  std::optional<QueuedOp> op(std::move(q.front()));
  q.pop_front();
  count.fetch_sub(1);
  return op;
}

// Takes the last parked worker off the list and wakes it as a searcher. `lk` holds the idle lock;
// it is let go before the signal, so the woken worker does not wake into a held lock.
void wake_last_parked(std::vector<WorkerSlot*>& parked, std::atomic<int>& available, std::atomic<int>& searching,
                      std::unique_lock<std::mutex>& lk) {
  WorkerSlot* w = parked.back();
  parked.pop_back();
  available.fetch_sub(1);
  w->parked = false;
  w->notified = true;
  searching.fetch_add(1);
  lk.unlock();
  w->cv.notify_one();
}
}  // namespace

std::optional<QueuedOp> RuntimeCore::take_local(WorkerSlot& me) {
  if (me.next) {
    // A stand-in's queue is its own alone: nobody would run what it left there.
    if (!me.shares || me.next_streak < kMaxNextStreak || me.queued.load(std::memory_order_relaxed) == 0) {
      ++me.next_streak;
      std::optional<QueuedOp> op(std::move(*me.next));
      me.next.reset();
      return op;
    }
    // Behind what this worker queued before it.
    push_local(me, std::move(*me.next));
    me.next.reset();
  }
  me.next_streak = 0;
  return pop_front(me.mu, me.queue, me.queued);
}

std::optional<QueuedOp> RuntimeCore::take_shared() { return pop_front(inject_mu_, injected_, injected_count_); }

std::optional<QueuedOp> RuntimeCore::steal(WorkerSlot& me) {
  if (auto op = take_shared()) return op;
  const std::size_t n = slots_.size();
  // Each thief starts at another victim, so that two of them do not fight over the same queue.
  const std::size_t start = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(&me) >> 6) % n;
  for (std::size_t i = 0; i < n; ++i) {
    WorkerSlot& victim = *slots_[(start + i) % n];
    if (&victim == &me) continue;
    if (auto op = pop_front(victim.mu, victim.queue, victim.queued)) return op;
  }
  return std::nullopt;
}

// Sequentially consistent with the queue counts a pusher raises before it reads `searching_`:
// a searcher that stops looking and then sees nothing, and a pusher that saw it looking, cannot
// both miss the new work.
bool RuntimeCore::work_visible() const {
  if (injected_count_.load() != 0) return true;
  for (const auto& slot : slots_) {
    if (slot->queued.load() != 0) return true;
  }
  return false;
}

void RuntimeCore::push_local(WorkerSlot& me, QueuedOp op) {
  std::lock_guard lk(me.mu);
  me.queue.push_back(std::move(op));
  me.queued.fetch_add(1);
}

namespace {
// The calling thread's CPU time: what a held wake-up cost the caller, not what the machine's load
// added to it.
std::chrono::nanoseconds thread_cpu_time() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Whether `task` was slow when held lately; counts the refusal.
bool refused_as_slow(HeldWakes& held, const TaskCore* task) noexcept {
  for (auto& s : held.slow) {
    if (s.task != task || s.refusals == 0) continue;
    if (--s.refusals == 0) s.task = nullptr;
    return true;
  }
  return false;
}

void note_slow(HeldWakes& held, const TaskCore* task) noexcept {
  for (auto& s : held.slow) {
    if (s.task == task) {
      s.refusals = kSlowRefusals;
      return;
    }
  }
  held.slow[held.next_slow] = {task, kSlowRefusals};
  held.next_slow = (held.next_slow + 1) % kSlowTasks;
}

// Runs the wake-ups this thread holds for `driver`'s caller as a worker would run them: they may
// not block, and what they spawn is not driven here. Called only from that driver's queue on its
// own thread, so `driver` lives while it runs; anywhere else nothing is held for it.
void run_held_wakes(LocalDriver* driver) {
  HeldWakes* held = held_wakes();
  if (held == nullptr || held->count == 0 || held->driver != driver) return;
  std::array<HeldWakes::Held, kMaxHeldWakes> ops;
  const std::size_t n = std::exchange(held->count, 0);
  for (std::size_t i = 0; i < n; ++i) {
    ops[i].op.emplace(std::move(*held->ops[i].op));
    ops[i].task = held->ops[i].task;
    held->ops[i].op.reset();
  }
  held->driver = nullptr;
  held->core = nullptr;
  ThreadContext* ctx = thread_context();
  struct Restore {
    ThreadContext* ctx;
    HeldWakes* held;
    LocalDriver* saved;
    LocalDriver* running;
    unsigned round;
    ~Restore() {
      if (ctx != nullptr) ctx->driver = saved;
      held->running = running;
      held->running_round = round;
    }
  } restore{ctx, held, ctx != nullptr ? std::exchange(ctx->driver, nullptr) : nullptr,
            std::exchange(held->running, driver), std::exchange(held->running_round, held->round)};
  for (std::size_t i = 0; i < n; ++i) {
    const auto start = thread_cpu_time();
    (*ops[i].op)();
    ops[i].op.reset();
    if (thread_cpu_time() - start > kHeldBudget) note_slow(*held, ops[i].task);
  }
}

// Hands the wake-ups this thread holds to the workers.
void share_held_wakes(HeldWakes& held) noexcept {
  if (held.count == 0) return;
  RuntimeCore* core = std::exchange(held.core, nullptr);
  const std::size_t n = std::exchange(held.count, 0);
  held.driver = nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    core->inject(std::move(*held.ops[i].op));
    held.ops[i].op.reset();
  }
}

// Holds `op` for the caller that drives `driver` (see HeldWakes); false, leaving `op` alone, when
// it cannot: the driver let go, the room or the rounds are used up, the task was slow when held
// lately, or another block_on of this thread holds some.
bool hold_wake(HeldWakes& held, RuntimeCore* core, LocalDriver& driver, QueuedOp& op, unsigned round) {
  if (round >= kMaxHeldRounds || held.count == kMaxHeldWakes) return false;
  if (held.count != 0 && held.driver != &driver) return false;
  if (refused_as_slow(held, tls_queueing)) return false;
  if (held.count == 0) {
    // Queued behind the handler that runs now, so the driving thread never sleeps while it holds.
    auto run = [d = &driver] { run_held_wakes(d); };
    if (!driver.try_post(run)) return false;
    held.driver = &driver;
    held.core = core;
    held.round = round;
  }
  auto& slot = held.ops[held.count++];
  slot.op.emplace(std::move(op));
  slot.task = tls_queueing;
  return true;
}
}  // namespace

void RuntimeCore::schedule(QueuedOp op) {
  ThreadContext* ctx = thread_context();
  if (ctx != nullptr && ctx->core == this && ctx->slot == nullptr) {
    if (HeldWakes* held = held_wakes(); held != nullptr) {
      if (ctx->driver != nullptr && hold_wake(*held, this, *ctx->driver, op, 0)) return;
      if (ctx->driver == nullptr && held->running != nullptr &&
          hold_wake(*held, this, *held->running, op, held->running_round + 1)) {
        return;
      }
    }
  }
  if (ctx != nullptr && ctx->core == this && ctx->slot != nullptr && !ctx->in_place) {
    WorkerSlot& me = *ctx->slot;
    if (!me.next) {
      // Run by this worker once the current handler returns, and nobody is woken for it; if the
      // handler goes on instead, share_next hands it to the others.
      me.next.emplace(std::move(op));
      ctx->deferred = true;
      return;
    }
    if (me.shares) {
      push_local(me, std::move(op));
      notify_one_worker();
      return;
    }
  }
  inject(std::move(op));
}

void RuntimeCore::inject(QueuedOp op) {
  {
    std::lock_guard lk(inject_mu_);
    injected_.push_back(std::move(op));
    injected_count_.fetch_add(1);
  }
  notify_one_worker();
}

void RuntimeCore::share_next(WorkerSlot& slot) {
  if (!slot.next) return;
  QueuedOp op(std::move(*slot.next));
  slot.next.reset();
  if (slot.shares) {
    push_local(slot, std::move(op));
    notify_one_worker();
  } else {
    inject(std::move(op));
  }
}

// Wakes one parked worker to look for work, unless one is looking already: that one takes the
// work, or when it finds some and stops looking, wakes the next. So a burst of wake-ups wakes
// workers one after another as each finds work, never all of them for one task.
void RuntimeCore::notify_one_worker() {
  // Also when every worker is busy: each will look for work when its handler returns. A worker
  // that parks raises `available_` before it looks a last time, so it sees what came meanwhile.
  if (searching_.load() != 0 || available_.load() == 0) return;
  std::unique_lock lk(idle_mu_);
  if (searching_.load() != 0 || stop_workers_.load()) return;
  if (!parked_.empty()) {
    wake_last_parked(parked_, available_, searching_, lk);
    return;
  }
  if (io_waiter_ != nullptr && !io_notified_) {
    io_notified_ = true;
    searching_.fetch_add(1);
    // Posted under the lock: the shutdown takes it to stop the workers before it shuts the
    // io_context down, which must not meet a post from a thread outside the runtime.
    boost::asio::post(*io_, [] {});
    return;
  }
  if (started_ < slots_.size()) {
    WorkerSlot* w = slots_[started_].get();
    w->notified = true;
    try {
      w->thread = start_thread(options_.thread_name, [this, w] { worker_main(*w); });
      ++started_;
      available_.fetch_sub(1);
      searching_.fetch_add(1);
    } catch (const std::system_error&) {
      // Fewer workers than asked for: the ones running take the work.
      w->notified = false;
    }
  }
}

void RuntimeCore::end_search(bool& searching) {
  if (!searching) return;
  searching = false;
  // The last one to stop looking wakes another if work is left, since pushers relied on it.
  if (searching_.fetch_sub(1) == 1 && work_visible()) notify_one_worker();
}

std::size_t RuntimeCore::poll_io() {
  if (io_busy_.exchange(true)) return 0;
  std::size_t n = io_->poll();
  io_busy_.store(false);
  return n;
}

void RuntimeCore::worker_loop(WorkerSlot& me, Spare* duty) {
  ThreadContext* ctx = thread_context();
  ctx->slot = &me;
  bool searching = false;
  {
    std::lock_guard lk(idle_mu_);
    if (std::exchange(me.notified, false)) searching = true;
  }
  auto on_duty = [duty] { return duty == nullptr || duty->on_duty.load(); };
  unsigned tick = 0;
  while (!stop_workers_.load() && on_duty()) {
    std::optional<QueuedOp> op;
    auto take = [&op](std::optional<QueuedOp> found) {
      if (found) op.emplace(std::move(*found));
    };
    if (++tick % kFairnessInterval == 0) {
      take(take_shared());
      poll_io();
    }
    if (!op) take(take_local(me));
    if (!op) {
      if (!searching) {
        searching_.fetch_add(1);
        searching = true;
      }
      take(steal(me));
    }
    if (!op) {
      // I/O completions queue their tasks on this worker.
      if (poll_io() > 0) continue;
      // Before parking, the one searcher left keeps looking for a moment, so that work queued
      // right after from outside the workers (a task woken by a reply from another thread, an I/O
      // completion) costs no wake-up; while it looks, wakers wake nobody else, and the others park
      // at once. What a busy worker queued behind its handler is left to it meanwhile (the park
      // below takes it if it is still there): taken at once, two tasks handing work to each other
      // moved from thread to thread. A poll of the io_context returns at once while another
      // thread waits in it.
      if (duty == nullptr && searching_.load() == 1) {
        unsigned round = 0;
        const bool seen = spin_until(
            [&] {
              return stop_workers_.load(std::memory_order_relaxed) || injected_count_.load() != 0 ||
                     (++round % 4 == 0 && poll_io() > 0);
            },
            kIdleSpin);
        if (seen) continue;
      }
      park(me, duty, searching);
      continue;
    }
    end_search(searching);
    ctx->deferred = false;
    (*op)();
    op.reset();
  }
  end_search(searching);
  ctx->deferred = false;
  if (me.next) {
    inject(std::move(*me.next));
    me.next.reset();
  }
  ctx->slot = nullptr;
  std::unique_lock lk(idle_mu_);
  hand_on_io_role_locked(lk);
}

// A thread that leaves the workers for good while nobody waits on the io_context has a parked
// worker take that place, or I/O completions would wait for the next worker to run dry.
void RuntimeCore::hand_on_io_role_locked(std::unique_lock<std::mutex>& lk) {
  if (io_waiter_ != nullptr || parked_.empty() || stop_workers_.load()) return;
  wake_last_parked(parked_, available_, searching_, lk);
}

void RuntimeCore::park(WorkerSlot& me, const Spare* duty, bool& searching) {
  auto on_duty = [duty] { return duty == nullptr || duty->on_duty.load(); };
  std::unique_lock lk(idle_mu_);
  if (stop_workers_.load() || !on_duty()) {
    // Leaving without a last look: pushers that saw this thread looking count on it, so what
    // they queued goes to another worker.
    lk.unlock();
    end_search(searching);
    return;
  }
  if (searching) {
    searching = false;
    searching_.fetch_sub(1);
  }
  const bool io_role = io_waiter_ == nullptr && !io_busy_.exchange(true);
  if (io_role) {
    io_waiter_ = &me;
  } else {
    me.parked = true;
    parked_.push_back(&me);
  }
  available_.fetch_add(1);
  lk.unlock();
  // Work queued after this worker last looked, by a pusher that saw it still looking.
  const bool recheck = work_visible();
  if (io_role) {
    if (!recheck) io_->run_one();
    io_busy_.store(false);
    lk.lock();
    io_waiter_ = nullptr;
    available_.fetch_sub(1);
    if (std::exchange(io_notified_, false)) searching = true;
    return;
  }
  lk.lock();
  if (!recheck) me.cv.wait(lk, [&] { return !me.parked || stop_workers_.load() || !on_duty(); });
  if (me.parked) {
    parked_.erase(std::find(parked_.begin(), parked_.end(), &me));
    available_.fetch_sub(1);
    me.parked = false;
  }
  if (std::exchange(me.notified, false)) searching = true;
}

void RuntimeCore::wake_slot(WorkerSlot& slot) {
  std::unique_lock lk(idle_mu_);
  if (slot.parked) {
    parked_.erase(std::find(parked_.begin(), parked_.end(), &slot));
    available_.fetch_sub(1);
    slot.parked = false;
    lk.unlock();
    slot.cv.notify_one();
    return;
  }
  // Under the lock and never once the workers stop, as in notify_one_worker.
  if (io_waiter_ == &slot && !stop_workers_.load()) boost::asio::post(*io_, [] {});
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
    if (io_->poll_one() > 0) continue;
    // What this thread waits for (a request from another thread, the reply to one of its own)
    // usually comes within microseconds: looking for it a moment spares a sleep and a wake-up.
    if (spin_until([&] { return task.done_flag.load() || io_->stopped() || io_->poll_one() > 0; }, kIdleSpin)) {
      continue;
    }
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
  // What this caller held would wait for a handler that no longer runs here.
  if (HeldWakes* held = held_wakes(); held != nullptr && held->driver == this) share_held_wakes(*held);
  std::lock_guard lk(mu_);
  if (!active_.load(std::memory_order_relaxed)) return;
  active_.store(false, std::memory_order_release);
  // Under the lock, so that no handler posted from now on overtakes the queued ones.
  for (auto& f : queue_) core_->inject(QueuedOp(std::move(f), std::allocator<void>()));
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
    // Works as a worker until its duty ends; a new duty given meanwhile keeps it going.
    worker_loop(spare.slot, &spare);
    lk.lock();
  }
  spare.finished = true;
}

void share_deferred_wakes() noexcept {
  ThreadContext* ctx = thread_context();
  // A blocking caller's held wake-ups go on as a worker's do.
  if (HeldWakes* held = held_wakes(); ctx != nullptr && ctx->slot == nullptr && held != nullptr) {
    share_held_wakes(*held);
  }
  if (ctx == nullptr || !ctx->deferred) return;
  ctx->deferred = false;
  if (ctx->core != nullptr && ctx->role == ThreadRole::worker && ctx->slot != nullptr) ctx->core->share_next(*ctx->slot);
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
          spare->thread = start_thread(options_.thread_name, [this, p = spare.get()] { spare_main(*p); });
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
      // A parked stand-in leaves now; a busy one after its handler.
      core->wake_slot(standin->slot);
    }
  } end{this, standin};
  // What this worker's handler woke so far would wait for the handler to return, and the work
  // about to run may block for long, or on one of those very tasks: the stand-in and the other
  // workers take them meanwhile.
  if (ThreadContext* ctx = thread_context()) {
    ctx->deferred = false;
    if (ctx->slot != nullptr) share_next(*ctx->slot);
  }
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
        pool_live_.emplace(key, start_thread(options_.blocking_thread_name, [this, key] { pool_main(key); }));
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
      for (auto& s : spares_) threads.push_back(std::move(s->thread));
    }
    std::vector<WorkerSlot*> parked;
    {
      std::lock_guard lk(idle_mu_);
      stop_workers_.store(true);
      for (auto& slot : slots_) {
        if (slot->thread.joinable()) threads.push_back(std::move(slot->thread));
      }
      parked.swap(parked_);
      for (auto* w : parked) w->parked = false;
    }
    for (auto* w : parked) w->cv.notify_one();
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

    // 5. Release what is still queued (finished tasks' keep-alives), ours first: dropping a
    // handler may drop objects that belong to the io_context. The
    // io_context itself stays until the core goes: a thread still inside a
    // post to it (a completion from outside the runtime) holds the core.
    for (;;) {
      std::deque<QueuedOp> drop;
      {
        std::lock_guard lk(inject_mu_);
        drop.swap(injected_);
        injected_count_.store(0);
      }
      for (auto& slot : slots_) {
        std::lock_guard lk(slot->mu);
        for (auto& op : slot->queue) drop.push_back(std::move(op));
        slot->queue.clear();
        slot->queued.store(0);
        if (slot->next) {
          drop.push_back(std::move(*slot->next));
          slot->next.reset();
        }
      }
      if (drop.empty()) break;
    }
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

namespace zelto::runtime {

ThreadCacheScope::ThreadCacheScope() noexcept {
  if (detail::thread_cache_named()) return;
  if (auto* info = detail::thread_cache()) named_.emplace(nullptr, *info);
}

}  // namespace zelto::runtime
