#pragma once
// The one way components spawn tasks on the instance's runtime. Every task
// has a fixed name and runs inside a span chosen at its spawn site:
//
//   auto handle = executor.spawn_scoped(TaskSpan::named("query_request_monitor_task"), monitor());
//
// - scoped: the task belongs to whoever holds the handle; dropping it aborts the task;
// - unscoped: detached; counted and timed under the task's name;
// - blocking: a closure run once on the blocking pool, detached.
//
// The executor keeps no state besides the runtime handle: copies are
// equivalent and usable from any thread.
#include <chrono>
#include <source_location>
#include <string_view>
#include <type_traits>
#include <utility>

#include "metrics/handles.h"
#include "metrics/metadata.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "shutdown/residue.h"
#include "time/instant.h"
#include "utils/kron.h"

namespace zelto::utils {

namespace task_metrics {

inline constexpr std::string_view kMetricsTarget = "zelto_utils::metrics";

inline constinit zelto::metrics::MetricInfo UNSCOPED_TASKS_CREATED_INFO{
    zelto::metrics::kStatic,
    "zelto.utils.executor.unscoped_tasks_created",
    "Number of \"unscoped\" tasks created, labelled by task name",
    kMetricsTarget,
    zelto::metrics::Level::Info,
    zelto::metrics::MetricUnit::Count};
inline constinit zelto::metrics::MetricInfo UNSCOPED_TASKS_DURATION_SECS_INFO{
    zelto::metrics::kStatic,
    "zelto.utils.executor.unscoped_tasks_duration_secs",
    "Time taken for \"unscoped\" tasks to complete, labelled by task name and status (complete or cancelled)",
    kMetricsTarget,
    zelto::metrics::Level::Info,
    zelto::metrics::MetricUnit::Seconds};

enum class TaskEndStatus { completed, cancelled };

// "completed" or "cancelled".
std::string_view status_label(TaskEndStatus status) noexcept;

// Counts one unscoped task under its name.
void record_task_created(std::string_view task_name);
// Records the time since `start` (on the clock abstraction) under the task's
// name and how it ended.
void record_task_status(std::string_view task_name, const time::Instant& start, TaskEndStatus status);

}  // namespace task_metrics

namespace detail {

// Records "cancelled" if the unscoped task's body is torn down while it
// waits; the body disarms it when the caller's future completes.
class EndStatusGuard {
 public:
  EndStatusGuard(std::string_view name, const time::Instant& start) noexcept : name_(name), start_(&start) {}
  EndStatusGuard(const EndStatusGuard&) = delete;
  EndStatusGuard& operator=(const EndStatusGuard&) = delete;
  ~EndStatusGuard() {
    if (armed_) task_metrics::record_task_status(name_, *start_, task_metrics::TaskEndStatus::cancelled);
  }
  void disarm() noexcept { armed_ = false; }

 private:
  std::string_view name_;
  const time::Instant* start_;
  bool armed_ = true;
};

template <class T>
Task<T> unscoped_wrapper(time::Instant start, std::string_view name, Task<T> future) {
  // Set up at the first resumption: a task dropped before it ever ran
  // records no duration.
  EndStatusGuard guard(name, start);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(future);
    guard.disarm();
    task_metrics::record_task_status(name, start, task_metrics::TaskEndStatus::completed);
  } else {
    T out = co_await std::move(future);
    guard.disarm();
    task_metrics::record_task_status(name, start, task_metrics::TaskEndStatus::completed);
    co_return out;
  }
}

}  // namespace detail

class TaskExecutor {
 public:
  explicit TaskExecutor(runtime::Handle handle) : runtime_(std::move(handle)) {}
  explicit TaskExecutor(KronRuntime runtime) : runtime_(std::move(runtime)) {}

  // The executor of the runtime the calling thread runs in; outside every
  // runtime the process stops.
  static TaskExecutor current();

  const KronRuntime& runtime() const noexcept { return runtime_; }

  // The task ends when the handle is dropped.
  template <class T>
  KronTaskHandle<T> spawn_scoped(TaskSpan task_span, Task<T> future) const {
    return runtime_.spawn_scoped(std::move(task_span), std::move(future));
  }

  // The task runs until its future ends (or the runtime goes), whatever
  // becomes of the handle. Counted at spawn; timed when it ends.
  template <class T>
  KronTaskHandle<T> spawn_unscoped(TaskSpan task_span, Task<T> future) const {
    auto start = time::Instant::now();
    task_metrics::record_task_created(task_span.name);
    auto name = task_span.name;
    auto handle =
        runtime_.spawn_scoped(std::move(task_span), detail::unscoped_wrapper<T>(start, name, std::move(future)));
    handle.set_scoped(false);
    return handle;
  }

  // Runs `work` once on the blocking pool; the handle is detached. A refused
  // job is reported when the handle is joined.
  template <class F, class R = std::invoke_result_t<F&>>
  KronTaskHandle<R> spawn_blocking(std::string_view name, F work) const {
    auto handle = runtime_.spawn_blocking(name, std::move(work));
    handle.set_scoped(false);
    return handle;
  }

  // Nothing to release: scoped tasks end with their handles, the rest with
  // the runtime.
  Task<shutdown::Residue> shutdown() const;

 private:
  KronRuntime runtime_;
};

}  // namespace zelto::utils
