#pragma once
// A future that runs as part of the task that awaits it until somebody asks
// for it to go on as a task of its own; the awaiting task then keeps waiting
// for the result, but the work no longer depends on it.
//
//   auto [spawner, requester] = DeferredSpawner::create();
//   auto deferred = spawner.defer(TaskSpan::named("integrate_update"), integrate(std::move(requester)));
//   auto result = co_await std::move(deferred).run();   // integrate() may call requester.request_spawn()
//
// Before the request the work is scoped to the awaiting future: cancelling
// or dropping it stops the work. After the request the work is detached and
// runs to its end even if nobody waits for it any more.
//
// The work runs as a task of the current runtime from the start (a
// coroutine frame cannot change tasks once it has begun); until the request
// that task is bound to the awaiting future, and a request takes effect at
// once.
#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "runtime/task.h"
#include "utils/task_executor.h"

namespace zelto::deferred_spawn {

using runtime::Task;
using utils::TaskSpan;

// The spawned work ended without delivering its output (it was cancelled,
// for instance when the runtime shut down).
struct IncompleteTaskError {
  static constexpr std::string_view message() noexcept { return "Spawned task exited without sending result"; }
  static constexpr std::string_view debug() noexcept { return "IncompleteTaskError"; }
  friend bool operator==(IncompleteTaskError, IncompleteTaskError) = default;
};

namespace detail {
// Set once the work has been asked to go on by itself.
using Request = std::shared_ptr<std::atomic<bool>>;
}  // namespace detail

class SpawnRequester {
 public:
  explicit SpawnRequester(detail::Request request) : request_(std::move(request)) {}

  // Asks for the work to continue as a task of its own; only the first call
  // has an effect.
  void request_spawn() {
    if (request_) request_->store(true);
    request_.reset();
  }

 private:
  detail::Request request_;
};

template <class T>
class DeferredSpawn {
 public:
  DeferredSpawn(TaskSpan task_span, detail::Request request, Task<T> future)
      : task_span_(std::move(task_span)), request_(std::move(request)), future_(std::move(future)) {}
  DeferredSpawn(DeferredSpawn&&) noexcept = default;

  // Runs the work to its end: its output, or IncompleteTaskError when the
  // work ended without one (cancelled, for instance when the runtime shut
  // down). Must run on a runtime.
  Task<std::expected<T, IncompleteTaskError>> run() && {
    auto self = std::move(*this);
    auto handle = utils::TaskExecutor::current().spawn_scoped(std::move(self.task_span_), std::move(self.future_));
    handle.set_scoped(false);
    // Until the request, the work goes when this future goes.
    struct BoundUntilRequested {
      const utils::KronTaskHandle<T>& handle;
      const detail::Request& request;
      ~BoundUntilRequested() {
        if (!request->load()) handle.abort();
      }
    } bound{handle, self.request_};
    auto r = co_await handle.join();
    if (!r) co_return std::unexpected(IncompleteTaskError{});
    if constexpr (std::is_void_v<T>) {
      co_return std::expected<T, IncompleteTaskError>{};
    } else {
      co_return std::move(*r);
    }
  }

 private:
  TaskSpan task_span_;
  detail::Request request_;
  Task<T> future_;
};

class DeferredSpawner {
 public:
  // A spawner and the requester that can trigger its spawn, in that order.
  static std::pair<DeferredSpawner, SpawnRequester> create();

  template <class T>
  DeferredSpawn<T> defer(TaskSpan task_span, Task<T> future) && {
    return DeferredSpawn<T>(std::move(task_span), std::move(request_), std::move(future));
  }

 private:
  explicit DeferredSpawner(detail::Request request) : request_(std::move(request)) {}
  detail::Request request_;
};

}  // namespace zelto::deferred_spawn
