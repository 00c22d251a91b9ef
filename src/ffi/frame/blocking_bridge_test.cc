/*
 * Checks that blocking on a runtime's work brings back its result, its last-error message and its
 * exception, whether the caller is a plain thread, is already inside a runtime, or is exiting
 * after its runtime context has gone. It also covers a detached task and the log span entered
 * around the work. The fixture makes a new runtime for each test and empties the thread's message
 * slot, which would otherwise carry over between tests on the same thread. Work leaves its message
 * on the thread where it finishes, and take_message reads the caller's slot, which shows whether
 * the bridge carried it across.
 */
#include "ffi/frame/blocking_bridge.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "logging/test_sink.h"
#include "zelto.h"

namespace zelto::ffi {
namespace {

// The message zelto_error_message hands out on this thread, or "<none>".
std::string take_message() {
  char* m = zelto_error_message();
  if (m == nullptr) return "<none>";
  std::string s(m);
  std::free(m);
  return s;
}

runtime::Task<int> failing(std::string message, int status) {
  // Nothing suspends between this and the co_return, so carry_last_error looks for the message on
  // the same thread.
  set_thread_local_error_message(message);
  co_return status;
}

runtime::Task<int> succeeding() { co_return 0; }

class BlockingBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = runtime::Runtime::create(runtime::RuntimeOptions{.worker_threads = 2});
    ASSERT_TRUE(rt);
    rt_.emplace(std::move(*rt));
    (void)take_message();
  }
  runtime::Handle handle() const { return rt_->handle(); }
  std::optional<runtime::Runtime> rt_;
};

TEST_F(BlockingBridgeTest, HostThreadSeesTheMessageOnce) {
  EXPECT_EQ(block_on_outside_kron_(handle(), failing("store failed", 1)), 1);
  EXPECT_EQ(take_message(), "store failed");
  EXPECT_EQ(take_message(), "<none>");
}

TEST_F(BlockingBridgeTest, MessageSurvivesWorkThatSetsNone) {
  set_thread_local_error_message("older");
  // If the work finishes on this thread, carry_last_error takes "older" out of the slot and
  // block_on_impl puts it back. If it finishes on a thread with no message, the slot is not
  // written at all.
  EXPECT_EQ(block_on_outside_kron_(handle(), succeeding()), 0);
  EXPECT_EQ(take_message(), "older");
  set_thread_local_error_message("older");
  block_on_outside_kron_(handle(), failing("newer", 1));
  EXPECT_EQ(take_message(), "newer");
}

TEST_F(BlockingBridgeTest, CallFromAWorkerUsesABridgeThread) {
  // A host callback running on a worker calls back into the library.
  auto h = handle();
  auto outcome = h.block_on([](runtime::Handle h) -> runtime::Task<std::pair<int, std::string>> {
    int status = block_on_outside_kron_(h, failing("from callback", 7));
    // Read with no suspension since the blocking call, hence on the very thread whose slot was
    // just filled.
    co_return std::pair{status, take_message()};
  }(h));
  EXPECT_EQ(outcome, (std::pair<int, std::string>{7, "from callback"}));
}

TEST_F(BlockingBridgeTest, AHostThreadDrivesTheWorkItselfAndAWorkerHandsItToABridgeThread) {
  // Never suspends, so the id is that of the thread on which the work starts.
  auto first_resumed_on = []() -> runtime::Task<std::thread::id> { co_return std::this_thread::get_id(); };
  EXPECT_EQ(block_on_outside_kron_(handle(), first_resumed_on()), std::this_thread::get_id());
  auto h = handle();
  auto on_worker = h.block_on([](runtime::Handle h, auto work) -> runtime::Task<bool> {
    // A worker in a host callback: the work starts on another thread, the bridge thread.
    co_return block_on_outside_kron_(h, work()) != std::this_thread::get_id();
  }(h, first_resumed_on));
  EXPECT_TRUE(on_worker);
}

// Asks the bridge from a thread-local destructor that runs after the runtime's own per-thread
// context has been torn down.
struct BridgeAtThreadExit {
  // Empty until the thread fills it in; the destructor then has nothing to ask and returns.
  std::optional<runtime::Handle> handle;
  // Both pointers lead to locals of the test. They stay valid because join returns only after the
  // thread's thread-local destructors have run.
  bool* outside_every_runtime = nullptr;
  int* output = nullptr;
  ~BridgeAtThreadExit() {
    if (!handle) return;
    *outside_every_runtime = detail::outside_every_runtime();
    *output = block_on_outside_kron_(*handle, succeeding()) + 5;
  }
};

TEST_F(BlockingBridgeTest, AThreadWhoseRuntimeContextIsGoneUsesABridgeThread) {
  // Both start at values the final checks reject, so a destructor that never ran fails the test.
  bool outside = true;
  int output = 0;
  std::thread([&] {
    // Made before the runtime's context, so destroyed after it.
    thread_local BridgeAtThreadExit at_exit;
    at_exit.handle = handle();
    at_exit.outside_every_runtime = &outside;
    at_exit.output = &output;
    // Touches the runtime's per-thread context after at_exit was constructed, which fixes the
    // reverse order of destruction. Here the answer is still no_context; in the destructor it no
    // longer is, so outside_every_runtime gives false.
    EXPECT_EQ(runtime::Handle::try_current().error(), runtime::Handle::NoCurrent::no_context);
  }).join();
  EXPECT_FALSE(outside);
  // succeeding() returns 0 and the destructor adds 5, so 5 means the blocking call really
  // returned.
  EXPECT_EQ(output, 5);
}

TEST_F(BlockingBridgeTest, CallFromAnotherInstancesRuntimeRunsOnThisOne) {
  auto other = runtime::Runtime::create(runtime::RuntimeOptions{.worker_threads = 1});
  ASSERT_TRUE(other);
  auto mine = handle();
  // This body runs inside the other runtime's context, so both blocking calls go through a bridge
  // thread. The second is made only if the first gives true.
  auto ran_on_mine = other->block_on([](runtime::Handle mine) -> runtime::Task<bool> {
    co_return block_on_outside_kron_(mine, []() -> runtime::Task<bool> {
      auto current = runtime::Handle::try_current();
      co_return current && *current == runtime::Handle::current();
    }()) && block_on_outside_kron_(mine, [](runtime::Handle mine) -> runtime::Task<bool> {
      // Compares with the handle passed in, so work that ran under the caller's runtime would give
      // false.
      co_return runtime::Handle::current() == mine;
    }(mine));
  }(mine));
  EXPECT_TRUE(ran_on_mine);
}

TEST_F(BlockingBridgeTest, UnscopedTaskOutlivesTheCallThatStartedIt) {
  auto [release_tx, release_rx] = runtime::oneshot::channel<int>();
  auto [done_tx, done_rx] = runtime::oneshot::channel<int>();
  // The channel ends are parameters and not captures: the closure dies with this statement while
  // the task goes on, and only parameters live in the coroutine frame.
  spawn_unscoped(handle(), utils::TaskSpan::named("zelto_start_live_query"),
                 [](runtime::oneshot::Receiver<int> release, runtime::oneshot::Sender<int> done) -> runtime::Task<void> {
                   auto v = co_await release.recv();
                   (void)std::move(done).send(v ? *v + 1 : -1);
                 }(std::move(release_rx), std::move(done_tx)));
  // The spawning call has returned; the task still waits and then finishes.
  (void)std::move(release_tx).send(41);
  // 41 goes in and 42 comes out, so the task was still alive after the spawn; -1 would mean it
  // received no value.
  EXPECT_EQ(done_rx.blocking_recv(), 42);
}

// Logs where it starts; lets go of the calling thread, so that it goes on on a worker, and logs
// there; then starts a task of its own, which logs in no span of the call.
runtime::Task<std::thread::id> logs_on_the_caller_then_on_a_worker(runtime::Handle h) {
  ZLOG_DEBUG("zelto_t", "first");
  runtime::block_in_place([] {});
  // This is the suspension point at which the coroutine can change threads; block_in_place alone
  // does not move it.
  co_await boost::asio::post(boost::asio::use_awaitable);
  ZLOG_DEBUG("zelto_t", "second");
  // Spawned directly on the handle, so it does not inherit the call's SpanExecutor. Its join is
  // awaited, which puts its line before "after" in the log.
  auto own = h.spawn("own", []() -> runtime::Task<void> {
    ZLOG_DEBUG("zelto_t", "own task");
    co_return;
  }());
  (void)co_await own.join();
  // Set after the last co_await, as a message set earlier could stay behind on a thread the
  // coroutine has left.
  set_thread_local_error_message("left on a worker");
  co_return std::this_thread::get_id();
}

TEST_F(BlockingBridgeTest, TheCallsSpanIsOnEveryLineOfItsWorkOnWhicheverThreadAndOnNoneAfter) {
  auto h = handle();
  // From a host thread, and from a worker in a host callback (the bridge thread's road).
  const std::vector<bool> from_a_worker = {false, true};
  for (bool on_worker : from_a_worker) {
    SCOPED_TRACE(on_worker ? "from a worker" : "from a host thread");
    // New in each round, so the lines of the first round do not show up in the second.
    logging::LogCapture capture;
    auto call = [](runtime::Handle h) {
      logging::Span host(logging::Level::Debug, "host");
      auto entered = host.enter();
      auto caller = std::this_thread::get_id();
      // "the_call" is made while "host" is entered and so becomes its child. That is why a line
      // logged on a worker, where "host" was not entered, still lists both.
      auto finished_on = block_on_outside_kron_in_span(h, logging::Span(logging::Level::Debug, "the_call"),
                                                       logs_on_the_caller_then_on_a_worker(h));
      ZLOG_DEBUG("zelto_t", "after");
      // The message is taken inside the lambda because it sits in the slot of the thread that made
      // the call, which need not be the test's thread.
      return std::pair{finished_on != caller, take_message()};
    };
    std::pair<bool, std::string> outcome;
    if (on_worker) {
      outcome = h.block_on([](runtime::Handle h, auto call) -> runtime::Task<std::pair<bool, std::string>> {
        // A plain call with no co_await, so it blocks a thread that is inside the runtime's
        // context, as a host callback would.
        co_return call(h);
      }(h, call));
    } else {
      outcome = call(h);
    }
    EXPECT_EQ(outcome, (std::pair<bool, std::string>{true, "left on a worker"}));
    std::vector<std::pair<std::string, std::vector<std::string>>> lines;
    for (const auto& e : capture.events()) {
      // Keeps only this test's target, since other code may log during the capture.
      if (e.target == "zelto_t") lines.emplace_back(e.message, e.spans);
    }
    using Spans = std::vector<std::string>;
    std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"first", Spans{"host", "the_call"}},
        {"second", Spans{"host", "the_call"}},
        {"own task", Spans{}},
        {"after", Spans{"host"}},
    };
    EXPECT_EQ(lines, expected);
  }
}

TEST_F(BlockingBridgeTest, VoidWorkAndExceptionsPassThrough) {
  bool ran = false;
  // `ran` can be passed by reference because the call returns only after the work has ended.
  block_on_outside_kron_(handle(), [](bool& ran) -> runtime::Task<void> {
    ran = true;
    co_return;
  }(ran));
  EXPECT_TRUE(ran);
  EXPECT_THROW(block_on_outside_kron_(handle(), []() -> runtime::Task<int> {
                 throw std::runtime_error("boom");
                 // Never reached, but it makes the lambda a coroutine. Without it the exception
                 // would leave the lambda call itself, before the bridge had any work to run.
                 co_return 0;
               }()),
               std::runtime_error);
}

}  // namespace
}  // namespace zelto::ffi
