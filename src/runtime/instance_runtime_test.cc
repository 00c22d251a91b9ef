/*
 * Checks how the worker count is parsed and how a TaskRuntime ends on different threads. The drop
 * is judged from outside, by thread counts and by the thread names seen while it runs. The worker
 * count is read from the environment at creation, so the variable must be set before create().
 */
#include "runtime/instance_runtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <latch>
#include <thread>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "test_support/thread_name_watch.h"
#include "test_support/threads.h"

namespace zelto::runtime {
namespace {

using test_support::eventually;
using test_support::thread_count;

TEST(WorkerThreads, ParsesOnlyPlainPositiveNumbers) {
  struct Case {
    const char* value;
    std::optional<std::size_t> want;
  };
  // The two 20-digit values straddle the 64-bit limit. Before the last digit n is
  // 1844674407370955161; a final 5 allows exactly that much, a final 6 only 1844674407370955160,
  // so it is refused before n can wrap.
  const Case cases[] = {
      {" 3 ", 3}, {"+3", 3}, {"\t12\n", 12}, {"18446744073709551615", std::size_t(18446744073709551615ull)},
      {"0", {}},  {"-1", {}}, {"3.5", {}},    {"three", {}},
      {"", {}},   {"+", {}},  {"-", {}},      {"18446744073709551616", {}},
      {"1 2", {}}, {"\xff" "3", {}}, {nullptr, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_worker_threads(c.value), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(TaskRuntimeTest, WorkerCountFromTheEnvironmentAndNoThreadLeftAfterDrop) {
  // ThreadSanitizer starts a helper thread of its own at the first thread
  // creation; let that happen before counting.
  std::thread([] {}).join();
  auto before = thread_count();
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks sinks({sink});
  for (const char* value : {" 3 ", "0"}) {
    setenv("ZELTO_KRON_WORKER_THREADS", value, 1);
    {
      auto rt = TaskRuntime::create();
      ASSERT_TRUE(rt.has_value());
      // "0" parses to nothing and leaves the default. hardware_concurrency() may return 0 when the
      // count is unknown, hence the floor of 1.
      auto want = std::string(value) == " 3 " ? 3u : std::max(1u, std::thread::hardware_concurrency());
      EXPECT_EQ(rt->runtime()->worker_threads(), want);
      auto job = rt->handle().spawn_blocking("job", [] { return 1; });
      EXPECT_EQ(job.value().blocking_join().value(), 1);
      EXPECT_GT(thread_count(), before);
    }
    EXPECT_TRUE(eventually([&] { return thread_count() == before; })) << thread_count() << " threads, " << before << " before";
  }
  unsetenv("ZELTO_KRON_WORKER_THREADS");
  EXPECT_TRUE(sink->events().empty());
}

TEST(TaskRuntimeTest, DropWithoutARuntimeStartsNoThread) {
  auto rt = TaskRuntime::create();
  ASSERT_TRUE(rt.has_value());
  { Runtime taken = std::move(*rt->runtime()); }
  // Moving out of an optional leaves it engaged, so it is emptied here to make the destructor take
  // its early return.
  rt->runtime().reset();
  auto before = thread_count();
  { auto gone = std::move(*rt); }
  EXPECT_TRUE(eventually([&] { return thread_count() == before; })) << thread_count() << " threads, " << before << " before";
}

// A thread outside every runtime drops the runtime in place; a thread of another runtime still
// hands the drop to a thread of its own.
TEST(TaskRuntimeTest, OnlyAThreadOfAnotherRuntimeHandsTheDropToAThreadOfItsOwn) {
  for (bool from_other_runtime : {false, true}) {
    auto rt = TaskRuntime::create();
    ASSERT_TRUE(rt.has_value());
    test_support::ThreadNameWatch watch;
    // The local's destructor runs on whichever thread calls this; the moved-from `rt` is left
    // empty and does nothing at its own end.
    auto drop = [&rt] { auto gone = std::move(*rt); };
    if (from_other_runtime) {
      RuntimeOptions o;
      o.worker_threads = 1;
      auto other = std::move(*Runtime::create(o));
      auto job = other.handle().spawn_blocking("drop", drop);
      ASSERT_TRUE(job.has_value());
      // Joining the job also waits for the drop thread, which the destructor joins, so the watch
      // stops only after that thread has run.
      ASSERT_TRUE(job->blocking_join().has_value());
    } else {
      drop();
    }
    const auto seen = watch.stop();
    // Linux keeps 15 characters of a thread name, which cuts "zelto-runtime-drop" to this.
    EXPECT_EQ(seen.contains("zelto-runtime-d"), from_other_runtime);
  }
}

TEST(TaskRuntimeTest, DropFromATaskOfItsOwnRuntime) {
  auto holder = std::make_shared<std::optional<TaskRuntime>>(std::move(*TaskRuntime::create()));
  std::latch dropped(1);
  (*holder)->handle().spawn("drop", [](std::shared_ptr<std::optional<TaskRuntime>> holder, std::latch& l) -> Task<void> {
    // Runs the destructor on one of the runtime's own threads; if it waited for the shutdown
    // there, the latch would never be reached and the test would hang.
    holder->reset();
    l.count_down();
    co_return;
  }(holder, dropped));
  holder.reset();
  dropped.wait();
}

}  // namespace
}  // namespace zelto::runtime
