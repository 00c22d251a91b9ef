/*
 * Drives run_debouncer on a virtual clock, with a Manager as the source of changes, and reads the
 * watch's counter after letting the task run until idle.
 */
#include "presence/debouncer.h"

#include <gtest/gtest.h>

#include "presence/local/presence_test_support.h"
#include "time/virtual_time.h"

namespace zelto::presence {
namespace {

using namespace std::chrono_literals;
using namespace local::testing;

class DebouncerTest : public ::testing::Test {
 protected:
  DebouncerTest() : manager(local_peer(key(1)), local::VersionRange{}) {
    auto [tx, rx] = runtime::watch::channel<std::uint64_t>(0);
    signal = std::make_shared<runtime::watch::Sender<std::uint64_t>>(std::move(tx));
    signals.emplace(std::move(rx));
    task = vt.spawn("presence_debouncer", run_debouncer(manager.subscribe(), signal));
    // The task must take its start time before a test moves the clock, as the 15 seconds count
    // from there.
    vt.run_until_idle();
  }
  ~DebouncerTest() override {
    task.abort();
    // Lets the aborted task unwind while manager and signal still exist.
    vt.run_until_idle();
  }
  std::uint64_t count() const { return *signals->borrow(); }
  void change() {
    manager.update_announce(transports::LocalAnnounceData{});
    vt.run_until_idle();
  }

  time::VirtualTime vt;
  local::Manager manager;
  std::shared_ptr<runtime::watch::Sender<std::uint64_t>> signal;
  std::optional<runtime::watch::Receiver<std::uint64_t>> signals;
  runtime::JoinHandle<void> task;
};

TEST_F(DebouncerTest, ABurstGivesOneSignalNowAndOneAtTheEndOfTheSecond) {
  change();
  EXPECT_EQ(count(), 1u);
  for (int i = 0; i < 5; ++i) {
    vt.advance(40ms);
    change();
  }
  EXPECT_EQ(count(), 1u);
  // The five changes end at 200ms, so this reaches 999ms after the first signal, and the next step
  // completes the second.
  vt.advance(799ms);
  EXPECT_EQ(count(), 1u);
  vt.advance(1ms);
  EXPECT_EQ(count(), 2u);
  vt.advance(900ms);
  EXPECT_EQ(count(), 2u);
}

TEST_F(DebouncerTest, QuietMeshIsSignalledEveryFifteenSeconds) {
  vt.advance(14'999ms);
  EXPECT_EQ(count(), 0u);
  vt.advance(1ms);
  EXPECT_EQ(count(), 1u);
  vt.advance(15s);
  EXPECT_EQ(count(), 2u);
}

}  // namespace
}  // namespace zelto::presence
