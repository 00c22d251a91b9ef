/*
 * Runs blocking work on a plain thread, inside both runtime flavors and on a pool thread, and
 * checks the strategy picked, the thread used, the span fields and events captured, and the result
 * handed back. The probe helper returns the strategy together with the thread the work ran on, so
 * each caller can compare that thread with its own.
 */
#include "utils/coop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <string>
#include <thread>

#include "logging/test_sink.h"
#include "runtime/test_util.h"
#include "utils/kron.h"

namespace zelto::utils {
namespace {

using runtime::testing::make_runtime;

struct Seen {
  BlockingStrategy strategy;
  std::thread::id thread;
};

// Runs coop_try_block_in_place and reports what the work saw.
Seen probe() {
  // Read separately because the call below returns just the work's result; both lookups happen on
  // the same thread, so they see the same runtime.
  auto strategy = current_blocking_strategy();
  auto thread = coop_try_block_in_place(logging::Span(logging::Level::Debug, "probe_work"),
                                        [] { return std::this_thread::get_id(); });
  return {strategy, thread};
}

TEST(CoopBlocking, TheStrategyFollowsTheCallingThreadsRuntime) {
  // No runtime.
  auto bare = probe();
  EXPECT_EQ(bare.strategy, BlockingStrategy::kron_bare);
  EXPECT_EQ(bare.thread, std::this_thread::get_id());

  // A current-thread runtime.
  auto single = make_runtime(1, runtime::Flavor::current_thread);
  auto s = single.block_on([]() -> Task<std::pair<Seen, std::thread::id>> {
    // Braces evaluate left to right and nothing suspends in between, so the second id is that of
    // the thread that called probe. Equal ids mean the work ran inline.
    co_return std::pair{probe(), std::this_thread::get_id()};
  }());
  EXPECT_EQ(s.first.strategy, BlockingStrategy::kron_single_threaded);
  EXPECT_EQ(s.first.thread, s.second);

  // A worker and a blocking-pool thread of a multi-thread runtime.
  auto multi = make_runtime(2);
  auto w = multi.block_on([]() -> Task<std::pair<Seen, std::thread::id>> {
    co_return std::pair{probe(), std::this_thread::get_id()};
  }());
  EXPECT_EQ(w.first.strategy, BlockingStrategy::kron_in_place);
  EXPECT_EQ(w.first.thread, w.second);
  KronRuntime kron(multi.handle());
  // A pool thread is not a worker, but it still has a current runtime handle, and the strategy
  // depends on that handle's flavor alone.
  auto b = kron.spawn_blocking("pool_probe", [] { return std::pair{probe(), std::this_thread::get_id()}; })
               .blocking_join()
               .value();
  EXPECT_EQ(b.first.strategy, BlockingStrategy::kron_in_place);
  EXPECT_EQ(b.first.thread, b.second);

  EXPECT_EQ(strategy_label(BlockingStrategy::kron_bare), "kron_bare");
  EXPECT_EQ(strategy_label(BlockingStrategy::kron_single_threaded), "kron_single_threaded");
  EXPECT_EQ(strategy_label(BlockingStrategy::kron_in_place), "kron_in_place");
}

TEST(CoopBlocking, TheStrategyIsRecordedOnTheSpan) {
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks sinks({sink});
  logging::Span span(logging::Level::Debug, "probe_work");
  // The span is passed by value, so the checks below also rely on the copy and the original
  // sharing one record. The test thread has no runtime, hence kron_bare.
  coop_try_block_in_place(span, [] {});
  ASSERT_EQ(span.record()->recorded_fields().size(), 1u);
  EXPECT_EQ(span.record()->recorded_fields()[0],
            logging::field("task.blocking_strategy", std::string_view("kron_bare")));
}

TEST(CoopBlocking, OtherTasksOfTheWorkerKeepRunningWhileTheWorkBlocks) {
  // One worker: the second task can only run if the blocked worker's place
  // went to another thread.
  auto rt = make_runtime(1);
  auto progressed = rt.block_on([]() -> Task<bool> {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // The flag is a parameter, not a capture: parameters live in the coroutine's frame, while the
    // lambda object is a temporary that is gone once this statement ends.
    auto other = runtime::Handle::current().spawn("other", [](std::shared_ptr<std::atomic<bool>> f) -> Task<void> {
      *f = true;
      co_return;
    }(flag));
    // The work spins without suspending, so it holds its thread until the other task sets the
    // flag. The 20 second limit turns a stall into a false result instead of a hang.
    co_return coop_try_block_in_place(logging::Span(), [&] {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!*flag && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      return flag->load();
    });
  }());
  EXPECT_TRUE(progressed);
}

TEST(CoopBlocking, TheWorkRunsInsideTheSpanAndItsResultIsReturnedAsIs) {
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks sinks({sink});
  auto r = coop_try_block_in_place(logging::Span(logging::Level::Debug, "write_system_parameter_overrides"),
                                   []() -> std::expected<int, std::string> {
                                     ZLOG_DEBUG("test", "working");
                                     return std::unexpected("disk full");
                                   });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "disk full");
  // A disabled span: the work still runs.
  EXPECT_EQ(coop_try_block_in_place(logging::Span(), [] { return 3; }), 3);
  // One event in total: the work's own log line. Neither recording the strategy nor the second
  // call, whose span is disabled, adds another.
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0].spans, std::vector<std::string>{"write_system_parameter_overrides"});
}

}  // namespace
}  // namespace zelto::utils
