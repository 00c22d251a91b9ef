/*
 * Checks the order of a close: the target shuts down, running work is waited for, and then the
 * residue goes. Target writes both ends of that order to a log, and VirtualTime drives the close,
 * either to its end or until nothing more can run.
 */
#include "shutdown/coordinated_shutdown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "time/virtual_time.h"

namespace zelto::shutdown {
namespace {

// A target whose residue records when it is released.
class Target final : public Shutdown {
 public:
  // The log is borrowed here and by the residue, so it must outlive both.
  explicit Target(std::vector<std::string>& log) : log_(log) {}
  Task<Residue> shutdown() const override {
    log_.push_back("shutdown");
    struct Lock {
      std::vector<std::string>* log;
      Lock(std::vector<std::string>* l) : log(l) {}
      // Nulls the source, so moves on the way into the box log nothing and the release shows up
      // once.
      Lock(Lock&& o) noexcept : log(std::exchange(o.log, nullptr)) {}
      ~Lock() {
        if (log) log->push_back("residue released");
      }
    };
    co_return Residue::hold(Lock(&log_));
  }

 private:
  std::vector<std::string>& log_;
};

TEST(CoordinatedShutdown, CompletesAtOnceWithoutKeepAlives) {
  time::VirtualTime vt;
  std::vector<std::string> log;
  Target target(log);
  ShutdownCompletionHandle handle;
  auto weak = handle.new_weak_keepalive();  // taken but not upgraded
  vt.run(coordinated_shutdown(target, std::move(handle)));
  EXPECT_EQ(log, (std::vector<std::string>{"shutdown", "residue released"}));
  EXPECT_EQ(weak.lock(), nullptr);  // every later upgrade fails
}

TEST(CoordinatedShutdown, TakingKeepAlivesLeavesTheHandleAndAMovedHandleHandsNoneOut) {
  time::VirtualTime vt;
  std::vector<std::string> log;
  Target target(log);
  ShutdownCompletionHandle handle;
  auto first = handle.new_weak_keepalive();
  auto second = handle.new_weak_keepalive();
  EXPECT_FALSE(first.expired());
  EXPECT_EQ(first.lock(), second.lock());  // one guard, however many are taken
  ShutdownCompletionHandle moved = std::move(handle);
  EXPECT_TRUE(handle.new_weak_keepalive().expired());  // NOLINT(bugprone-use-after-move): what the close leaves
  vt.run(coordinated_shutdown(target, std::move(moved)));
  EXPECT_TRUE(first.expired());
  EXPECT_TRUE(second.expired());
}

TEST(CoordinatedShutdown, UpgradedKeepAliveDelaysCompletionAndTheResidue) {
  time::VirtualTime vt;
  std::vector<std::string> log;
  Target target(log);
  ShutdownCompletionHandle handle;
  // The temporary weak reference is gone after this line; the strong one it gave keeps the
  // channel's sender alive.
  KeepAlive working = handle.new_weak_keepalive().lock();
  ASSERT_NE(working, nullptr);
  auto close = vt.spawn("close", coordinated_shutdown(target, std::move(handle)));
  // Runs the close up to its wait, where working holds it.
  vt.run_until_idle();
  EXPECT_FALSE(close.is_finished());
  EXPECT_EQ(log, std::vector<std::string>{"shutdown"});  // the directory would still be locked
  working.reset();
  vt.run_until_idle();
  EXPECT_TRUE(close.is_finished());
  EXPECT_EQ(log, (std::vector<std::string>{"shutdown", "residue released"}));
}

TEST(CoordinatedShutdown, DroppingTheCloseReleasesEverything) {
  std::vector<std::string> log;
  WeakKeepAlive weak;
  {
    time::VirtualTime vt;
    Target target(log);
    ShutdownCompletionHandle handle;
    weak = handle.new_weak_keepalive();
    KeepAlive working = weak.lock();
    auto close = vt.spawn("close", coordinated_shutdown(target, std::move(handle)));
    vt.run_until_idle();
    // working is still held, so the wait cannot have ended by itself: the residue is released
    // because aborting destroys the suspended task and its locals.
    close.abort();
    vt.run_until_idle();
    EXPECT_EQ(log, (std::vector<std::string>{"shutdown", "residue released"}));
  }
  // The end of the scope dropped working, the last strong reference.
  EXPECT_EQ(weak.lock(), nullptr);
}

}  // namespace
}  // namespace zelto::shutdown
