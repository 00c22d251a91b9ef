/*
 * Checks whose lifetime deferred work follows before and after a spawn request. The work reports
 * through its result or through oneshot channels while the awaiting side finishes, is cancelled,
 * or sees the work fail. After a request the work outlives the task awaiting it; without one it is
 * cancelled with that task, and work that throws comes back as an IncompleteTaskError.
 */
#include "deferred_spawn/deferred_spawn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "runtime/test_util.h"

namespace zelto::deferred_spawn {
namespace {

using runtime::testing::make_runtime;
using runtime::testing::yield;

TaskSpan span(std::string_view name) { return TaskSpan{logging::Span(), name}; }

TEST(DeferredSpawn, WorkThatFinishesAtOnceDeliversItsOutputOnceWithOrWithoutARequest) {
  auto rt = make_runtime();
  for (bool request : {false, true}) {
    auto out = rt.block_on([](bool request) -> Task<std::expected<int, IncompleteTaskError>> {
      auto [spawner, requester] = DeferredSpawner::create();
      if (request) {
        requester.request_spawn();
        requester.request_spawn();  // the second call does nothing
      }
      co_return co_await std::move(spawner).defer(span("ready"), []() -> Task<int> { co_return 5; }()).run();
    }(request));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, 5);
  }
}

TEST(DeferredSpawn, ARequestFromInsideTheWorkDetachesItFromTheAwaitingFuture) {
  auto rt = make_runtime();
  auto [tx, rx] = runtime::oneshot::channel<int>();
  auto [asked_tx, asked_rx] = runtime::oneshot::channel<int>();
  auto [done_tx, done_rx] = runtime::oneshot::channel<int>();
  auto outer = rt.handle().spawn(
      "outer",
      [](runtime::oneshot::Receiver<int> rx, runtime::oneshot::Sender<int> asked,
         runtime::oneshot::Sender<int> done) -> Task<int> {
        auto [spawner, requester] = DeferredSpawner::create();
        // The coroutine lambdas capture nothing and take their inputs as parameters, which move
        // into the coroutine frame. Captures would stay in the temporary lambda object, which is
        // gone before the coroutine ends.
        auto work = [](SpawnRequester req, runtime::oneshot::Receiver<int> rx, runtime::oneshot::Sender<int> asked,
                       runtime::oneshot::Sender<int> done) -> Task<int> {
          req.request_spawn();
          (void)std::move(asked).send(1);
          auto v = (co_await rx.recv()).value_or(-1);
          (void)std::move(done).send(v);
          co_return v;
        }(std::move(requester), std::move(rx), std::move(asked), std::move(done));
        auto r = co_await std::move(spawner).defer(span("integrate"), std::move(work)).run();
        co_return r.value_or(-2);
      }(std::move(rx), std::move(asked_tx), std::move(done_tx)));
  // Waits until request_spawn() has run; an abort before that would take the work down as well.
  ASSERT_TRUE(asked_rx.blocking_recv());
  // Cancel the awaiting task: the detached work carries on and delivers.
  outer.abort();
  // The cancelled task has no output to join.
  EXPECT_FALSE(outer.blocking_join());
  (void)std::move(tx).send(3);
  // The 3 was sent after the awaiting task had ended, so only work that is still running can pass
  // it on.
  EXPECT_EQ(done_rx.blocking_recv().value(), 3);
}

TEST(DeferredSpawn, WithoutARequestTheWorkEndsWithTheAwaitingFuture) {
  auto rt = make_runtime();
  auto [tx, rx] = runtime::oneshot::channel<int>();
  auto outer = rt.handle().spawn("outer", [](runtime::oneshot::Receiver<int> rx) -> Task<int> {
    auto [spawner, requester] = DeferredSpawner::create();
    { auto gone = std::move(requester); }  // the requester leaves without asking
    auto work = [](runtime::oneshot::Receiver<int> rx) -> Task<int> {
      co_return (co_await rx.recv()).value_or(-1);
    }(std::move(rx));
    auto r = co_await std::move(spawner).defer(span("inline"), std::move(work)).run();
    co_return r.value_or(-2);
  }(std::move(rx)));
  // Gives the work a chance to start and wait in recv(). The checks below hold even if it has not
  // got that far.
  for (int i = 0; i < 100; ++i) std::this_thread::yield();
  outer.abort();
  // The loop that follows ends once the receiver is destroyed, so work that outlived its awaiting
  // task would hang the test.
  EXPECT_FALSE(outer.blocking_join());
  // The work's receiver went with it.
  while (!tx.is_closed()) std::this_thread::yield();
}

TEST(DeferredSpawn, SpawnedWorkThatEndsWithoutItsOutputReportsAnIncompleteTask) {
  auto rt = make_runtime();
  auto r = rt.block_on([]() -> Task<std::expected<int, IncompleteTaskError>> {
    auto [spawner, requester] = DeferredSpawner::create();
    auto work = [](SpawnRequester req) -> Task<int> {
      req.request_spawn();
      // Suspends once, so the exception is thrown from resumed work and not on its first run.
      co_await yield();
      throw std::runtime_error("lost");
    }(std::move(requester));
    co_return co_await std::move(spawner).defer(span("doomed"), std::move(work)).run();
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Spawned task exited without sending result");
  EXPECT_EQ(r.error().debug(), "IncompleteTaskError");
}

}  // namespace
}  // namespace zelto::deferred_spawn
