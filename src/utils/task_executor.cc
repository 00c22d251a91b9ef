/*
 * Records the metrics of unscoped tasks and implements the parts of TaskExecutor that are not
 * templates. Each record call builds a labelled metric from the static info and updates it at
 * once, so nothing is kept between calls.
 */
#include "utils/task_executor.h"

#include "metrics/histogram.h"
#include "metrics/key.h"
#include "metrics/trelix.h"

namespace zelto::utils {
namespace task_metrics {

std::string_view status_label(TaskEndStatus status) noexcept {
  return status == TaskEndStatus::completed ? "completed" : "cancelled";
}

void record_task_created(std::string_view task_name) {
  using namespace zelto::metrics;
  MetricsCounter counter(
      ArcPtr<MetricInfo>::make_shared(labelled_info(UNSCOPED_TASKS_CREATED_INFO, {Label("task_name", task_name)})));
  counter.increment(1);
}

void record_task_status(std::string_view task_name, const time::Instant& start, TaskEndStatus status) {
  using namespace zelto::metrics;
  // Read the clock first, before any metric work adds to the duration.
  auto elapsed = start.elapsed();
  MetricsHistogram histogram(
      ArcPtr<MetricInfo>::make_shared(labelled_info(
          UNSCOPED_TASKS_DURATION_SECS_INFO, {Label("task_name", task_name), Label("status", status_label(status))})),
      ArcPtr<HistogramConfig>(kStatic, integrations::trelix::kFacadeHistogramConfig));
  // The whole seconds and the rest are converted to double separately and then added: 2.5 s
  // becomes 2 plus 500,000,000 / 1e9, recorded as 2.5.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  auto nanos = elapsed - secs;
  histogram.record(static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9);
}

}  // namespace task_metrics

// Wraps the handle of the caller's runtime; no new runtime is started.
TaskExecutor TaskExecutor::current() { return TaskExecutor(runtime::Handle::current()); }

Task<shutdown::Residue> TaskExecutor::shutdown() const { co_return shutdown::Residue(); }

}  // namespace zelto::utils
