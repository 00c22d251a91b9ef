#include "shutdown/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "shutdown/test_support.h"

namespace zelto::shutdown {
namespace {

using ::testing::ElementsAre;
using testing::Driven;
using testing::Gate;
using testing::Part;

TEST(AsyncLockShutdown, MutexWaitsForItsHolderAndExcludesLaterLockers) {
  boost::asio::io_context ctx;
  std::vector<std::string> log;
  Gate holder_done(ctx), part_done(ctx);
  runtime::Mutex<Part> mutex(Part{"guarded", &log, &part_done});

  boost::asio::co_spawn(ctx, [&]() -> Task<void> {
    auto guard = co_await mutex.lock();
    log.push_back("holder in");
    co_await holder_done.wait();
    log.push_back("holder out");
  }, boost::asio::detached);
  ctx.poll();

  Driven op(ctx, shutdown_of(mutex));
  EXPECT_FALSE(op.poll());
  boost::asio::co_spawn(ctx, [&]() -> Task<void> {
    auto guard = co_await mutex.lock();
    log.push_back("later locker");
  }, boost::asio::detached);
  EXPECT_FALSE(op.poll());
  EXPECT_THAT(log, ElementsAre("holder in"));

  holder_done.open();
  EXPECT_FALSE(op.poll());
  // The guarded value is being shut down under the lock; the later locker still waits.
  EXPECT_THAT(log, ElementsAre("holder in", "holder out", "guarded+"));

  part_done.open();
  EXPECT_TRUE(op.poll());
  ctx.restart();
  ctx.poll();
  EXPECT_THAT(log, ElementsAre("holder in", "holder out", "guarded+", "guarded-", "later locker"));
  EXPECT_TRUE(op.take().empty());
}

TEST(AsyncLockShutdown, RwLockLetsReadersInAndKeepsWritersOut) {
  boost::asio::io_context ctx;
  std::vector<std::string> log;
  Gate part_done(ctx);
  runtime::RwLock<Part> lock(Part{"guarded", &log, &part_done, true});
  Driven op(ctx, shutdown_of(lock));
  EXPECT_FALSE(op.poll());
  EXPECT_THAT(log, ElementsAre("guarded+"));
  EXPECT_TRUE(lock.try_read().has_value());
  EXPECT_FALSE(lock.try_write().has_value());

  part_done.open();
  ASSERT_TRUE(op.poll());
  EXPECT_EQ(*op.take().peek<std::string>(), "guarded");
  EXPECT_TRUE(lock.try_write().has_value());
}

TEST(ChannelEndShutdown, DoesNotCloseOrWakeTheChannel) {
  boost::asio::io_context ctx;
  auto [wtx, wrx] = runtime::watch::channel<int>(0);
  auto [mtx, mrx] = runtime::mpsc::unbounded_channel<int>();
  runtime::Semaphore semaphore(1);

  bool woken = false;
  boost::asio::co_spawn(ctx, [&, &wrx = wrx]() -> Task<void> {
    auto r = co_await wrx.changed();
    woken = r.has_value();
  }, boost::asio::detached);
  ctx.poll();

  struct Ends {
    const runtime::watch::Sender<int>& watch;
    const runtime::mpsc::Sender<int>& mpsc;
    const runtime::Semaphore& semaphore;
    Task<Residue> shutdown() const { return shutdown_fields(watch, mpsc, semaphore); }
  } ends{wtx, mtx, semaphore};
  Driven op(ctx, ends.shutdown());
  ASSERT_TRUE(op.poll());
  EXPECT_FALSE(woken);
  EXPECT_FALSE(semaphore.is_closed());

  ASSERT_TRUE(mtx.try_send(5).has_value());
  EXPECT_EQ(mrx.try_recv().value_or(-1), 5);
  ASSERT_TRUE(wtx.send(1).has_value());
  ctx.restart();
  ctx.poll();
  EXPECT_TRUE(woken);
}

}  // namespace
}  // namespace zelto::shutdown
