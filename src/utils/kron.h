#pragma once
// The layer between the task executor and the async runtime: spawning a
// named task inside its logging span, spawning blocking work, the handle
// that every spawn returns (scoped handles abort their task when dropped,
// others detach it), abort handles and joinable task sets.
//
// A task's span is entered on every resumption of the task, on whichever
// worker resumes it: the task body runs on an executor that wraps the
// task's strand and enters the span around each handler it runs. So log
// lines of the task, and of the operations it starts on its own executor,
// carry the task's span, and nothing outside the task ever does.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "logging/log.h"
#include "logging/panic.h"
#include "runtime/channel.h"
#include "runtime/error.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace zelto::utils {

using runtime::Task;

// Target of the runtime layer's trace events.
inline constexpr std::string_view kKronLogTarget = "zelto_utils::executor::runtime::kron";

// What a spawn site hands to the executor: the span the task runs in and
// the task's fixed name (a disabled span carries no name, so it travels
// beside the span).
struct TaskSpan {
  logging::Span span;
  std::string_view name;

  // The spawn sites' convention: a root span named after the task, linked
  // to the span current here as the cause of the task.
  template <class... F>
  static TaskSpan named(std::string_view name, logging::Level level = logging::Level::Debug, F&&... fields) {
    auto span = logging::Span::root(level, name, std::forward<F>(fields)...);
    span.follows_from(logging::Span::current());
    return TaskSpan{std::move(span), name};
  }
};

// Why awaiting a task handle produced no output.
class KronTaskError {
 public:
  enum class Kind { Join, SpawnFailed };

  static KronTaskError join(runtime::JoinError error) { return KronTaskError(std::move(error)); }
  static KronTaskError spawn_failed(std::error_code error) { return KronTaskError(error); }

  Kind kind() const noexcept { return v_.index() == 0 ? Kind::Join : Kind::SpawnFailed; }
  bool is_join() const noexcept { return kind() == Kind::Join; }
  bool is_spawn_failed() const noexcept { return kind() == Kind::SpawnFailed; }
  bool is_cancelled() const noexcept { return is_join() && std::get<0>(v_).is_cancelled(); }
  const runtime::JoinError* join_error() const noexcept { return std::get_if<0>(&v_); }
  const std::error_code* spawn_error() const noexcept { return std::get_if<1>(&v_); }

  // "task 7 was cancelled", or "Failed to spawn task: blocking pool shutting down".
  std::string message() const;
  // "Join(JoinError::Cancelled(Id(7)))", "SpawnFailed(...)".
  std::string debug() const;
  // The value of the "task done" event's `result` field for this error.
  std::string_view result_label() const noexcept;

 private:
  explicit KronTaskError(runtime::JoinError e) : v_(std::in_place_index<0>, std::move(e)) {}
  explicit KronTaskError(std::error_code e) : v_(std::in_place_index<1>, e) {}
  std::variant<runtime::JoinError, std::error_code> v_;
};

// Aborts one task of a task set; dropping it never aborts anything.
class KronAbortHandle {
 public:
  KronAbortHandle() = default;
  explicit KronAbortHandle(runtime::AbortHandle h) : inner_(std::move(h)) {}
  void abort() const {
    if (inner_) inner_->abort();
  }

 private:
  std::optional<runtime::AbortHandle> inner_;
};

namespace detail {

void emit_task_done(std::string_view result);
void emit_task_started(std::string_view name);

// An executor over a task's executor that enters a span around every function it runs.
//
// It stays within the small-object buffer of asio's type-erased executor, which every wake-up of
// the task builds anew (a post requires blocking.never and prefers a relationship, and each
// answer is another erased executor): one a size above it cost a heap block at each. So it is
// one shared pointer to the inner executor and the span, and the properties asked of it are
// recorded beside that pointer and applied to the inner executor when a function runs or a
// property is read, instead of making another inner executor. The properties are those the
// erased executor forwards; asio answers the others itself.
class SpanExecutor {
 public:
  using Inner = boost::asio::any_io_executor;

  // The state comes from the thread's recycling cache: every task run in a span makes one.
  SpanExecutor(Inner inner, logging::Span span)
      : state_(std::allocate_shared<State>(boost::asio::recycling_allocator<State>(),
                                           State{std::move(inner), std::move(span)})) {}

  template <class P>
  auto query(const P& p) const -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    if (props_ == 0) return boost::asio::query(state_->inner, p);
    return boost::asio::query(applied(), p);
  }
  // Every erased executor built from this one asks it for its blocking property, and an erased
  // executor answers that query (its result is a class) in a heap block of its own: so the inner
  // executor is asked directly where its type is one the runtime makes.
  boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const {
    if (field(kBlocking) == 1) return boost::asio::execution::blocking.never;
    return blocking_of(props_ == 0 ? state_->inner : applied());
  }

  SpanExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return with(kBlocking, 1); }
  SpanExecutor prefer(boost::asio::execution::blocking_t::possibly_t) const noexcept { return with(kBlocking, 2); }
  SpanExecutor prefer(boost::asio::execution::outstanding_work_t::tracked_t) const noexcept {
    return with(kOutstanding, 1);
  }
  SpanExecutor prefer(boost::asio::execution::outstanding_work_t::untracked_t) const noexcept {
    return with(kOutstanding, 2);
  }
  SpanExecutor prefer(boost::asio::execution::relationship_t::fork_t) const noexcept { return with(kRelationship, 1); }
  SpanExecutor prefer(boost::asio::execution::relationship_t::continuation_t) const noexcept {
    return with(kRelationship, 2);
  }

  // The runtime's own executors take the properties without an erased executor in between: of
  // those recorded only blocking changes them, and the others they leave as they are. A handler
  // that its task's own thread may run at once runs there in the span with nothing carried.
  template <class F>
  void execute(F&& f) const {
    using Possibly = runtime::detail::BasicTaskExecutor<false>;
    using Never = runtime::detail::BasicTaskExecutor<true>;
    const Inner& inner = state_->inner;
    const unsigned blocking = field(kBlocking);
    if (const auto* possibly = inner.target<Possibly>()) {
      if (blocking == 1) return Never(possibly->task()).execute(entering(std::forward<F>(f)));
      if (runtime::detail::running_task() == possibly->task().get()) {
        // The span's record stays on the thread's span stack until the guard goes, even when
        // the handler ends this executor's state.
        auto entered = state_->span.enter();
        std::forward<F>(f)();
        return;
      }
      return possibly->execute(entering(std::forward<F>(f)));
    }
    if (const auto* never = inner.target<Never>()) {
      if (blocking == 2) return Possibly(never->task()).execute(entering(std::forward<F>(f)));
      return never->execute(entering(std::forward<F>(f)));
    }
    applied().execute(entering(std::forward<F>(f)));
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    if (a.props_ != b.props_) return false;
    return a.state_ == b.state_ ||
           (a.state_->inner == b.state_->inner && a.state_->span.record() == b.state_->span.record());
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

  // The inner executor with the properties asked of this one.
  Inner applied() const {
    Inner ex = state_->inner;
    namespace exe = boost::asio::execution;
    switch (field(kBlocking)) {
      case 1: ex = boost::asio::require(ex, exe::blocking.never); break;
      case 2: ex = boost::asio::prefer(ex, exe::blocking.possibly); break;
      default: break;
    }
    switch (field(kOutstanding)) {
      case 1: ex = boost::asio::prefer(ex, exe::outstanding_work.tracked); break;
      case 2: ex = boost::asio::prefer(ex, exe::outstanding_work.untracked); break;
      default: break;
    }
    switch (field(kRelationship)) {
      case 1: ex = boost::asio::prefer(ex, exe::relationship.fork); break;
      case 2: ex = boost::asio::prefer(ex, exe::relationship.continuation); break;
      default: break;
    }
    return ex;
  }

 private:
  struct State {
    Inner inner;
    logging::Span span;
  };
  // Two bits a property: 0 for not asked, else which value; a later ask replaces an earlier one.
  static constexpr unsigned kBlocking = 0, kOutstanding = 2, kRelationship = 4;

  static boost::asio::execution::blocking_t blocking_of(const Inner& ex) {
    namespace exe = boost::asio::execution;
    using Possibly = runtime::detail::BasicTaskExecutor<false>;
    using Never = runtime::detail::BasicTaskExecutor<true>;
    if (ex.target<Possibly>() != nullptr) return Possibly::query(exe::blocking);
    if (ex.target<Never>() != nullptr) return Never::query(exe::blocking);
    if (const auto* span = ex.target<SpanExecutor>()) return span->query(exe::blocking);
    return boost::asio::query(ex, exe::blocking);
  }

  unsigned field(unsigned at) const noexcept { return (props_ >> at) & 3u; }
  // `f` run with the span entered, wherever and whenever the executor it goes to runs it. As one
  // queued function from the thread's recycling cache, as the erased executor made it: the task
  // executor's own wrapper then stays within the small buffer of the queue's function.
  template <class F>
  runtime::detail::QueuedOp entering(F&& f) const {
    return runtime::detail::QueuedOp(
        [state = state_, f = std::forward<F>(f)]() mutable {
          auto entered = state->span.enter();
          std::move(f)();
        },
        std::allocator<void>());
  }
  SpanExecutor with(unsigned at, unsigned value) const noexcept {
    SpanExecutor out = *this;
    out.props_ = static_cast<std::uint8_t>((props_ & ~(3u << at)) | (value << at));
    return out;
  }

  std::shared_ptr<const State> state_;
  std::uint8_t props_ = 0;
};
// The erased executor's buffer: a shared pointer and a pointer.
static_assert(sizeof(SpanExecutor) <= sizeof(std::shared_ptr<void>) + sizeof(void*) &&
              alignof(SpanExecutor) <= alignof(std::shared_ptr<void>));

template <class T>
Task<T> started_then(std::string name, Task<T> future) {
  emit_task_started(name);
  // The name copy lives exactly as long as the task's body.
  if constexpr (std::is_void_v<T>) {
    co_await std::move(future);
  } else {
    co_return co_await std::move(future);
  }
}

template <class T>
Task<std::optional<runtime::detail::Stored<T>>> boxed(Task<T> future) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(future);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(future);
  }
}

// Runs `future` on the calling task's executor wrapped so that `span` is
// entered around each of its resumptions. A disabled span costs nothing.
//
// The spawned work hands its result back by running its caller on in place when the caller's
// executor is the one finishing it, which is inside the span's last resumption: the caller would
// go on inside `span`, and each span it made next would be a child of this one (a loop of such
// calls chained every span it made, each keeping the one before alive). Unless what runs after
// it is the end of the same work (`CallerGoesOn` false: the body of a spawned task or of a task
// set's member), the caller hops back through its own executor when that happened.
template <class T, bool CallerGoesOn = true>
Task<T> in_span(logging::Span span, Task<T> future) {
  if (span.is_none()) co_return co_await std::move(future);
  auto ex = co_await boost::asio::this_coro::executor;
  // Through an optional: co_spawn default-constructs the value it reports
  // beside an exception, which not every output type allows.
  auto out = co_await boost::asio::co_spawn(SpanExecutor(std::move(ex), span), boxed<T>(std::move(future)),
                                            boost::asio::use_awaitable);
  if constexpr (CallerGoesOn) {
    // Posted to this coroutine's own executor, the one it ran on before.
    if (logging::detail::current_span_record() == span.record().get()) {
      co_await boost::asio::post(boost::asio::use_awaitable);
    }
  }
  if constexpr (!std::is_void_v<T>) co_return std::move(*out);
}

// Waits until cancelled: a spent handle never completes again.
Task<void> pending_forever();

}  // namespace detail

// The handle of a spawned task: awaiting join() yields the task's output or
// why there is none. Dropping a scoped handle aborts its task; dropping any
// other handle leaves the task running, detached.
template <class T>
class KronTaskHandle {
 public:
  KronTaskHandle(runtime::JoinHandle<T> join, bool scoped) : join_(std::move(join)), scoped_(scoped) {}
  KronTaskHandle(KronTaskError spawn_error, bool scoped) : error_(std::move(spawn_error)), scoped_(scoped) {}
  // g++ 12 takes the spawn error of a handle without one for uninitialised where the moves and the
  // destructor below copy or destroy it (-Wmaybe-uninitialized): std::optional touches its value only
  // when it holds one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  KronTaskHandle(KronTaskHandle&& o) noexcept
      : join_(std::exchange(o.join_, runtime::JoinHandle<T>())), error_(std::move(o.error_)), scoped_(o.scoped_) {
    o.error_.reset();
  }
  KronTaskHandle& operator=(KronTaskHandle&& o) noexcept {
    if (this != &o) {
      release();
      join_ = std::exchange(o.join_, runtime::JoinHandle<T>());
      error_ = std::move(o.error_);
      o.error_.reset();
      scoped_ = o.scoped_;
    }
    return *this;
  }
  KronTaskHandle(const KronTaskHandle&) = delete;
  KronTaskHandle& operator=(const KronTaskHandle&) = delete;
  ~KronTaskHandle() { release(); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  bool scoped() const noexcept { return scoped_; }
  void set_scoped(bool scoped) noexcept { scoped_ = scoped; }

  // Running: holds the runtime's join handle (finished or not).
  bool is_running() const noexcept { return join_.valid(); }
  // The task has ended (always false for a failed spawn).
  bool is_finished() const noexcept { return join_.valid() && join_.is_finished(); }
  // The runtime's id of the task, 0 for a failed spawn.
  std::uint64_t id() const noexcept { return join_.valid() ? join_.id() : 0; }

  // Asks the runtime to cancel the task; nothing for a failed spawn. The
  // handle stays awaitable.
  void abort() const {
    if (join_.valid()) join_.abort();
  }

  // The task's output, or why there is none. Await it at most once to
  // completion; the spawn error of a refused blocking job is handed out once,
  // after which the handle never completes again.
  Task<std::expected<T, KronTaskError>> join() {
    if (join_.valid()) {
      auto join = join_;
      auto r = co_await join.join();
      if (r) {
        detail::emit_task_done("completed");
        if constexpr (std::is_void_v<T>) {
          co_return std::expected<T, KronTaskError>{};
        } else {
          co_return std::expected<T, KronTaskError>(std::move(*r));
        }
      }
      auto err = KronTaskError::join(std::move(r.error()));
      detail::emit_task_done(err.result_label());
      co_return std::unexpected(std::move(err));
    }
    if (error_) {
      auto err = std::move(*error_);
      error_.reset();
      detail::emit_task_done(err.result_label());
      co_return std::unexpected(std::move(err));
    }
    co_await detail::pending_forever();
    zelto::panic("kron: a task that never completes completed");  // pending_forever only ends by cancellation
  }

  // For threads outside every runtime: parks until the task ends.
  std::expected<T, KronTaskError> blocking_join() {
    if (join_.valid()) {
      auto r = join_.blocking_join();
      if (r) {
        if constexpr (std::is_void_v<T>) {
          return {};
        } else {
          return std::move(*r);
        }
      }
      return std::unexpected(KronTaskError::join(std::move(r.error())));
    }
    if (error_) {
      auto err = std::move(*error_);
      error_.reset();
      return std::unexpected(std::move(err));
    }
    zelto::panic("kron: a spent task handle was polled again");
  }

 private:
  void release() noexcept {
    if (scoped_ && join_.valid()) join_.abort();
    join_ = runtime::JoinHandle<T>();
    error_.reset();
  }

  // A running handle holds the join handle; a failed one the error until the
  // first join takes it; a spent one neither.
  runtime::JoinHandle<T> join_;
  std::optional<KronTaskError> error_;
  bool scoped_;
};

// The executor's only way into the async runtime: a copy of the runtime's
// handle. Both spawns work from any thread, inside the runtime or not.
class KronRuntime {
 public:
  explicit KronRuntime(runtime::Handle handle) : handle_(std::move(handle)) {}

  const runtime::Handle& handle() const noexcept { return handle_; }

  // Spawns `future` as a task named after the descriptor, running inside its
  // span. Never fails: on a runtime that is shutting down the task is
  // cancelled unpolled. The handle is scoped.
  template <class T>
  KronTaskHandle<T> spawn_scoped(TaskSpan task_span, Task<T> future) const {
    auto body = detail::started_then<T>(std::string(task_span.name), std::move(future));
    return KronTaskHandle<T>(
        handle_.spawn(task_span.name, detail::in_span<T, false>(std::move(task_span.span), std::move(body))), true);
  }

  // Runs `work` once on the blocking pool. A refused job yields a handle
  // whose join reports SpawnFailed; `work` then never runs. The handle is
  // scoped: dropping it keeps a job that has not started from starting.
  template <class F, class R = std::invoke_result_t<F&>>
  KronTaskHandle<R> spawn_blocking(std::string_view name, F work) const {
    auto job = [name_copy = std::string(name), work = std::move(work)]() mutable -> R {
      detail::emit_task_started(name_copy);
      return work();
    };
    auto spawned = handle_.spawn_blocking(name, std::move(job));
    if (!spawned) return KronTaskHandle<R>(KronTaskError::spawn_failed(spawned.error()), true);
    return KronTaskHandle<R>(std::move(*spawned), true);
  }

 private:
  runtime::Handle handle_;
};

// Tasks of one name and span, collected in the order they finish. Dropping
// the set aborts the tasks still in it. Not thread-safe: owners that share a
// set put it under a lock.
template <class T>
class TaskSet {
 public:
  TaskSet(logging::Span span, std::string_view name, std::shared_ptr<const KronRuntime> runtime)
      : span_(std::move(span)), name_(name), runtime_(std::move(runtime)), join_set_(runtime_->handle(), name_) {}

  // Spawns `future` into the set, inside a clone of the set's span.
  KronAbortHandle spawn(Task<T> future) {
    return KronAbortHandle(join_set_.spawn(detail::in_span<T, false>(span_, std::move(future))));
  }

  // The next finished task's outcome; nothing at once when the set is empty.
  Task<std::optional<std::expected<T, KronTaskError>>> join_next() {
    auto r = co_await join_set_.join_next();
    if (!r) co_return std::nullopt;
    if (!*r) co_return std::expected<T, KronTaskError>(std::unexpected(KronTaskError::join(std::move(r->error()))));
    if constexpr (std::is_void_v<T>) {
      co_return std::expected<T, KronTaskError>{};
    } else {
      co_return std::expected<T, KronTaskError>(std::move(**r));
    }
  }

  std::size_t size() const { return join_set_.size(); }
  bool empty() const { return join_set_.empty(); }
  const std::string& name() const noexcept { return name_; }

 private:
  logging::Span span_;
  std::string name_;
  std::shared_ptr<const KronRuntime> runtime_;
  runtime::TaskSet<T> join_set_;
};

}  // namespace zelto::utils
