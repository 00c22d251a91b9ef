/*
 * Checks how the cell's lock orders writers, readers and the shutdown of the value inside. A fake
 * subsystem whose shutdown lasts 5 s of virtual time writes each step to a shared log, so a test
 * can stop the clock in the middle of a shutdown and see who gets in. Tasks run on the virtual
 * clock, apart from one test that parks a real thread. The outcome text of a writer tells whether
 * it reached the subsystem before or after its shutdown.
 */
#include "peer/cell/rw_lock_with_shutdown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support/threads.h"
#include "time/backend.h"
#include "time/virtual_time.h"

namespace zelto::peer::cell {
namespace {

using namespace std::chrono_literals;
using Log = std::shared_ptr<std::vector<std::string>>;

// A subsystem that refuses work after its shutdown, whose shutdown takes a while of virtual time
// and hands back a residue holding its name.
class FakeSubsystem {
 public:
  FakeSubsystem(std::string name, Log log, time::Duration shutdown_takes)
      : name_(std::move(name)), log_(std::move(log)), takes_(shutdown_takes) {}

  std::string start_transport() {
    std::string outcome = shut_down_ ? "refused after shutdown" : "started";
    log_->push_back(name_ + " " + outcome);
    return outcome;
  }

  // The flag is set only after the delay, so a writer let in halfway would log "started"; "refused
  // after shutdown" therefore proves that it waited for the end.
  runtime::Task<shutdown::Residue> shutdown() const {
    log_->push_back(name_ + " shutdown begins");
    if (takes_ > time::Duration::zero()) co_await time::delay_for(takes_).wait();
    shut_down_ = true;
    log_->push_back(name_ + " shutdown ends");
    co_return shutdown::Residue::hold(name_);
  }

 private:
  std::string name_;
  Log log_;
  time::Duration takes_;
  // Mutable because the cell shuts its value down under the read lock, through a const method.
  mutable bool shut_down_ = false;
};

using Cell = RwLockWithShutdown<FakeSubsystem>;

struct PeerCellTest : ::testing::Test {
  time::VirtualTime vt;
  Log log = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<Cell> cell = Cell::make("transport", log, 5s);

  // A writer that starts a transport, as a peer operation does.
  runtime::JoinHandle<std::string> spawn_writer() {
    // The cell is passed as a parameter, not captured: parameters live in the coroutine frame,
    // whereas captures would die with the temporary lambda while the task is still suspended.
    return vt.spawn("writer", [](std::shared_ptr<Cell> c) -> runtime::Task<std::string> {
      auto guard = co_await c->write();
      co_return guard->start_transport();
    }(cell));
  }
  runtime::JoinHandle<shutdown::Residue> spawn_shutdown() {
    return vt.spawn("shutdown", [](std::shared_ptr<Cell> c) -> runtime::Task<shutdown::Residue> {
      // Through the shared handle, as a record holding the cell shuts it down.
      auto residue = co_await shutdown::shutdown_of(c);
      co_return residue;
    }(cell));
  }
};

// The residue is passed on unchanged, which the name held in it shows.
TEST_F(PeerCellTest, ShutdownYieldsTheValuesResidueAndLeavesTheValueInPlace) {
  auto done = spawn_shutdown();
  vt.advance(5s);
  ASSERT_TRUE(done.is_finished());
  auto residue = done.blocking_join();
  ASSERT_TRUE(residue.has_value());
  ASSERT_NE(residue->peek<std::string>(), nullptr);
  EXPECT_EQ(*residue->peek<std::string>(), "transport");

  // The cell refuses nothing: a writer after the shutdown reaches the shut-down subsystem.
  auto writer = spawn_writer();
  vt.run_until_idle();
  ASSERT_TRUE(writer.is_finished());
  EXPECT_EQ(*writer.blocking_join(), "refused after shutdown");
}

// The 10 s advance is twice what the shutdown needs, so the empty log shows that it is stuck at
// the lock and has not even begun. Once the guard is released it starts and takes its full 5 s.
TEST_F(PeerCellTest, AWriterInProgressHoldsTheShutdownBack) {
  auto held = cell->try_write();
  ASSERT_TRUE(held.has_value());
  auto done = spawn_shutdown();
  vt.advance(10s);
  EXPECT_TRUE(log->empty()) << "the shutdown began under a writer";
  EXPECT_FALSE(done.is_finished());

  (*held)->start_transport();
  held.reset();
  vt.run_until_idle();
  vt.advance(5s);
  ASSERT_TRUE(done.is_finished());
  EXPECT_EQ(*log, (std::vector<std::string>{"transport started", "transport shutdown begins", "transport shutdown ends"}));
}

// The readers are tried before any writer queues, because the lock is fair and would put later
// readers behind that writer. The shutdown ends at 4 s + 1 s = 5 s, and the writer gets in only
// then.
TEST_F(PeerCellTest, WritersWaitForTheShutdownWhileReadersGoOn) {
  auto done = spawn_shutdown();
  vt.run_until_idle();
  ASSERT_EQ(log->size(), 1u);  // shutdown begins

  // Readers share the lock with the shutdown.
  EXPECT_TRUE(cell->try_read().has_value());
  auto reader = vt.spawn("reader", [](std::shared_ptr<Cell> c) -> runtime::Task<bool> {
    auto guard = co_await c->read();
    co_return true;
  }(cell));
  vt.run_until_idle();
  EXPECT_TRUE(reader.is_finished());

  EXPECT_FALSE(cell->try_write().has_value());
  auto writer = spawn_writer();
  vt.advance(4s);
  EXPECT_FALSE(writer.is_finished());
  vt.advance(1s);
  ASSERT_TRUE(done.is_finished());
  ASSERT_TRUE(writer.is_finished());
  EXPECT_EQ(*writer.blocking_join(), "refused after shutdown");
  EXPECT_EQ(log->back(), "transport refused after shutdown");
}

// The thread blocks in real time while the shutdown waits on virtual time, so nothing moves until
// the test advances the clock. The 50 ms check expects a timeout.
TEST_F(PeerCellTest, AHostThreadsBlockingWriteWaitsForTheShutdown) {
  auto done = spawn_shutdown();
  vt.run_until_idle();
  std::atomic<bool> wrote = false;
  std::thread host([&] {
    auto guard = cell->blocking_write();
    wrote = true;
  });
  // The host thread parks; give it time to queue behind the shutdown's read lock.
  EXPECT_FALSE(test_support::eventually([&] { return wrote.load(); }, 50ms));
  vt.advance(5s);
  EXPECT_TRUE(done.is_finished());
  EXPECT_TRUE(test_support::eventually([&] { return wrote.load(); }));
  host.join();
  EXPECT_TRUE(wrote);
}

// After the reset the guard holds the last strong reference. Moving it into an inner block leaves
// `guard` itself empty, so the cell dies at the end of that block although the variable is still
// in scope.
TEST_F(PeerCellTest, AGuardKeepsTheCellAlive) {
  std::weak_ptr<Cell> weak = cell;
  auto guard = vt.run(cell->write());
  cell.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(guard->start_transport(), "started");
  { auto gone = std::move(guard); }
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace zelto::peer::cell
