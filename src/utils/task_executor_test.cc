/*
 * Runs TaskExecutor on real runtimes and on virtual time, and checks which tasks survive their
 * handles and which metrics they leave. Oneshot channels make the outcome visible from the test
 * thread: a closed sender shows that a task was destroyed, and a received value shows that it ran
 * on. ExecutorMetrics must be created before the spawns it is to observe, since it collects
 * updates from its registration onwards. Metric updates are compared as text lines, built by
 * created() and duration().
 */
#include "utils/task_executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "metrics/recorder.h"
#include "metrics/test_support.h"
#include "runtime/channel.h"
#include "runtime/test_util.h"
#include "time/backend.h"
#include "time/virtual_time.h"

namespace zelto::utils {
namespace {

using runtime::testing::make_runtime;

// Written out again instead of taken from the header, so a changed metric name fails these tests.
constexpr std::string_view kCreated = "zelto.utils.executor.unscoped_tasks_created";
constexpr std::string_view kDuration = "zelto.utils.executor.unscoped_tasks_duration_secs";

// Sees every metric update of the process while it lives; keeps only the
// executor's own.
class ExecutorMetrics {
 public:
  // The exporter is shared with the recorder, while reg_ is what the destructor needs to
  // unregister it again.
  ExecutorMetrics() : exporter_(std::make_shared<zelto::metrics::testing::RecordingExporter>()) {
    reg_ = *zelto::metrics::global_metrics_recorder().register_exporter(exporter_);
  }
  ~ExecutorMetrics() { zelto::metrics::global_metrics_recorder().unregister_exporter(reg_); }

  // Returns a filtered copy in the recorded order, so a test can compare the sequence as well as
  // the content.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (auto& c : exporter_->calls()) {
      if (c.find("zelto.utils.executor.") != std::string::npos) out.push_back(c);
    }
    return out;
  }

 private:
  std::shared_ptr<zelto::metrics::testing::RecordingExporter> exporter_;
  zelto::metrics::ExporterRegistration reg_{};
};

// For "a" the line ends in {task_name="a"} 1, where 1 is the increment of this one call and not a
// running total.
std::string created(std::string_view name) {
  return "counter_increment " + std::string(kCreated) + "{task_name=\"" + std::string(name) + "\"} 1";
}
// The seconds are passed as text, so "2.5" must match the exporter's formatting exactly.
std::string duration(std::string_view name, std::string_view status, std::string_view secs) {
  return "histogram_record " + std::string(kDuration) + "{task_name=\"" + std::string(name) + "\", status=\"" +
         std::string(status) + "\"} " + std::string(secs);
}

// Takes the receiver by value so that the coroutine frame owns it: destroying the task also
// destroys the receiver, which the sender sees as closed. Returns -1 if the channel yields no
// value.
Task<int> executor_wait_for_value(runtime::oneshot::Receiver<int> rx) {
  auto v = co_await rx.recv();
  co_return v ? *v : -1;
}

TEST(TaskExecutor, CurrentIsTheCallingWorkersRuntime) {
  auto rt = make_runtime();
  auto other = make_runtime();
  // The second handle is a parameter and not a capture, because parameters are copied into the
  // coroutine frame while captures stay in the temporary lambda object. The result is true when
  // the probe did not run on the other runtime.
  auto landed = rt.block_on([](runtime::Handle other) -> Task<bool> {
    auto ex = TaskExecutor::current();
    auto h = ex.spawn_scoped(TaskSpan{logging::Span(), "probe"}, [](runtime::Handle other) -> Task<bool> {
      co_return runtime::Handle::current() == other;
    }(other));
    co_return !(co_await h.join()).value();
  }(other.handle()));
  EXPECT_TRUE(landed);
}

TEST(TaskExecutorDeathTest, CurrentOutsideEveryRuntimeStopsTheProcess) {
  // This style starts the test binary afresh for the child process, instead of continuing from a
  // fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)TaskExecutor::current(), "");
}

TEST(TaskExecutor, DroppingScopedHandlesCancelsButUnscopedAndBlockingWorkRunsOn) {
  auto rt = make_runtime();
  TaskExecutor ex(rt.handle());

  // The returned handle is discarded, so it is destroyed at the end of the spawn statement. The
  // loop then waits for the abort to reach the task, and would spin forever if the task lived on.
  auto [tx1, rx1] = runtime::oneshot::channel<int>();
  (void)ex.spawn_scoped(TaskSpan{logging::Span(), "scoped"}, executor_wait_for_value(std::move(rx1)));
  while (!tx1.is_closed()) std::this_thread::yield();  // the task's receiver was dropped

  // The task outlives its handle if the 1 sent after the drop comes back through the second
  // channel as 1 + 1 = 2.
  auto [tx2, rx2] = runtime::oneshot::channel<int>();
  auto [out_tx, out_rx] = runtime::oneshot::channel<int>();
  auto h = ex.spawn_unscoped(TaskSpan{logging::Span(), "unscoped"},
                             [](runtime::oneshot::Receiver<int> rx, runtime::oneshot::Sender<int> out) -> Task<void> {
                               auto v = co_await executor_wait_for_value(std::move(rx));
                               (void)std::move(out).send(v + 1);
                             }(std::move(rx2), std::move(out_tx)));
  EXPECT_FALSE(h.scoped());
  { auto drop = std::move(h); }
  (void)std::move(tx2).send(1);
  EXPECT_EQ(out_rx.blocking_recv().value(), 2);

  auto [btx, brx] = runtime::oneshot::channel<int>();
  {
    // The lambda is mutable because sending consumes the captured sender. The handle leaves its
    // scope without a join, and the 9 must still arrive.
    auto b = ex.spawn_blocking("blocking", [tx = std::move(btx)]() mutable { (void)std::move(tx).send(9); });
    EXPECT_FALSE(b.scoped());
  }
  EXPECT_EQ(brx.blocking_recv().value(), 9);
}

TEST(TaskExecutor, UnscopedTasksAreCountedByName) {
  ExecutorMetrics m;
  auto rt = make_runtime();
  TaskExecutor ex(rt.handle());
  // The empty name is a label value like the others and gets its own count.
  for (auto name : {"a", "a", "b", ""}) {
    auto h = ex.spawn_unscoped(TaskSpan{logging::Span(), name}, []() -> Task<void> { co_return; }());
    ASSERT_TRUE(h.blocking_join());
  }
  auto calls = m.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), created("a")), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), created("b")), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), created("")), 1);
}

TEST(TaskExecutor, UnscopedDurationsFollowVirtualTimeAndRecordHowTheTaskEnded) {
  ExecutorMetrics m;
  time::VirtualTime vt;
  TaskExecutor ex(vt.handle());

  // Completes after 5 virtual seconds.
  auto done = ex.spawn_unscoped(TaskSpan{logging::Span(), "sleeper"}, []() -> Task<int> {
    (void)co_await time::delay_for(std::chrono::seconds(5)).wait();
    co_return 4;
  }());
  // Aborted while it waits, 2.5 virtual seconds in.
  auto waiting = ex.spawn_unscoped(TaskSpan{logging::Span(), "waiter"}, []() -> Task<void> {
    (void)co_await time::delay_for(std::chrono::hours(1)).wait();
  }());
  // Aborted before it ever ran: counted, never timed.
  auto unstarted = ex.spawn_unscoped(TaskSpan{logging::Span(), "unstarted"}, []() -> Task<void> { co_return; }());
  unstarted.abort();

  // Lets both sleeping tasks run up to their delays. The guard that records a cancellation is
  // created at a task's first resumption, so "waiter" must have started before it is aborted.
  vt.run_until_idle();
  vt.advance(std::chrono::milliseconds(2500));
  waiting.abort();
  // Tears down the aborted task while the clock still stands at 2.5 s; its duration is read at
  // that moment.
  vt.run_until_idle();
  // 2.5 s + 2.5 s reaches the 5 s deadline of "sleeper".
  vt.advance(std::chrono::milliseconds(2500));
  EXPECT_TRUE(done.is_finished());

  auto calls = m.calls();
  // The three counts come first because they are made at the spawn. The durations follow in the
  // order in which the tasks ended, not in the order of spawning.
  EXPECT_EQ(calls, (std::vector<std::string>{created("sleeper"), created("waiter"), created("unstarted"),
                                             duration("waiter", "cancelled", "2.5"),
                                             duration("sleeper", "completed", "5")}));
}

TEST(TaskExecutor, ANeverEndingUnscopedTaskIsRecordedCancelledWhenTheRuntimeGoes) {
  ExecutorMetrics m;
  // The sender lives outside the block and never sends, so the task can neither get a value nor
  // see the channel close. Only the end of the runtime finishes it.
  auto [tx, rx] = runtime::oneshot::channel<int>();
  {
    auto rt = make_runtime();
    TaskExecutor ex(rt.handle());
    // The task writes to this flag once, before it waits. The loop below does not pass until that
    // has happened, so the reference is no longer used when the block ends, and the task is known
    // to have started.
    std::atomic<bool> started{false};
    (void)ex.spawn_unscoped(TaskSpan{logging::Span(), "forever"},
                            [](runtime::oneshot::Receiver<int> rx, std::atomic<bool>& s) -> Task<int> {
                              s = true;
                              co_return co_await executor_wait_for_value(std::move(rx));
                            }(std::move(rx), started));
    while (!started) std::this_thread::yield();
    // So far there is just the count from the spawn; the duration is added while the runtime is
    // destroyed.
    EXPECT_EQ(m.calls().size(), 1u);
  }
  auto calls = m.calls();
  ASSERT_EQ(calls.size(), 2u);
  // Only the beginning is compared, because the duration depends on how long the block took.
  EXPECT_TRUE(calls[1].starts_with(
      "histogram_record zelto.utils.executor.unscoped_tasks_duration_secs{task_name=\"forever\", status=\"cancelled\"} "))
      << calls[1];
}

TEST(TaskExecutor, BlockingSpawnOnAShutDownRuntimeFailsWhenJoinedAndRecordsNothing) {
  ExecutorMetrics m;
  auto rt = make_runtime();
  TaskExecutor ex(rt.handle());
  // Shut down before either spawn, so both paths meet a runtime that takes no more work.
  rt.shutdown();
  auto h = ex.spawn_blocking("refused", [] { return 1; });
  auto r = h.blocking_join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to spawn task: blocking pool shutting down");

  // An unscoped spawn there is counted, cancelled unpolled, never timed.
  auto u = ex.spawn_unscoped(TaskSpan{logging::Span(), "late"}, []() -> Task<int> { co_return 1; }());
  auto ur = u.blocking_join();
  ASSERT_FALSE(ur);
  EXPECT_TRUE(ur.error().is_cancelled());
  // spawn_unscoped counts the task before it hands it to the runtime, so the refused task still
  // appears. Its wrapper never ran, so no guard existed to record a duration. spawn_blocking calls
  // no metric function.
  EXPECT_EQ(m.calls(), std::vector<std::string>{created("late")});
}

TEST(TaskExecutor, ShutdownCompletesAtOnceAndLeavesTasksRunning) {
  auto rt = make_runtime();
  TaskExecutor ex(rt.handle());
  auto [tx, rx] = runtime::oneshot::channel<int>();
  auto h = ex.spawn_scoped(TaskSpan{logging::Span(), "survivor"}, executor_wait_for_value(std::move(rx)));
  auto residue = rt.block_on(ex.shutdown());
  EXPECT_TRUE(residue.empty());
  // The task still waits for its value here; the 8 sent next shows that it can also finish
  // normally after the shutdown.
  EXPECT_FALSE(h.is_finished());
  (void)std::move(tx).send(8);
  EXPECT_EQ(h.blocking_join().value(), 8);
}

}  // namespace
}  // namespace zelto::utils
