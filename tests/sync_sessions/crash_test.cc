// A process running both sessions is killed (SIGKILL) right after one of A's session steps, each
// of which ends with its metadata committed: after every such step in turn. The next process
// opens both peers from their files and reconnects; the stores converge, and no session resets
// (neither by a Reset nor by starting over from stored state that could not be resumed).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "peer_stack.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::sync_sessions_test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kColls{"cars"};
constexpr std::string_view kStartedOver = "resetting local session metadata to avoid unintended behavior";

// Both peers subscribe (subscriptions live in memory: every process subscribes again).
void subscribe(Pair& p) {
  p.a.subscribe("cars");
  p.b.subscribe("cars");
}

// The peers brought together under `dir`, then new documents on both for the exchange that the
// crash interrupts.
void prepare(const std::filesystem::path& dir) {
  VirtualPump pump;
  Pair p(pump, dir);
  subscribe(p);
  p.a.side.put("cars", "before", R"({"v":0})");
  ASSERT_TRUE(p.connect()) << p.connect_error;
  ASSERT_TRUE(p.settle());
  p.disconnect();
  p.a.side.put_many("cars", "a", 0, 40);
  p.b.side.put_many("cars", "b", 0, 10);
}

// A's steps in the exchange after `prepare`, run to its end.
int steps_of_a(const std::filesystem::path& dir) {
  VirtualPump pump;
  Pair p(pump, dir);
  subscribe(p);
  if (!p.connect()) return 0;
  int steps = 0;
  p.carrier->on_step([&](const Pair::Carrier::Step& s) { steps += s.side == 0 ? 1 : 0; });
  EXPECT_TRUE(p.settle());
  EXPECT_TRUE(p.converged(kColls));
  return steps;
}

TEST(SyncSessionsCrashHost, RunsUntilKilled) {
  // "<step>:<directory>"
  const char* task = std::getenv("ZELTO_SYNC_SESSIONS_CRASH");
  if (task == nullptr) GTEST_SKIP() << "run by the crash test only";
  const std::string text(task);
  const auto colon = text.find(':');
  ASSERT_NE(colon, std::string::npos);
  const int stop_after = std::stoi(text.substr(0, colon));
  const std::filesystem::path dir = text.substr(colon + 1);
  VirtualPump pump;
  Pair p(pump, dir);
  subscribe(p);
  ASSERT_TRUE(p.connect()) << p.connect_error;
  int steps = 0;
  p.carrier->on_step([&](const Pair::Carrier::Step& s) {
    if (s.side != 0 || ++steps != stop_after) return;
    test_support::write_file(dir / "progress", std::string_view("1"));
    // Nothing of the process moves on: the parent's SIGKILL comes within a bounded time.
    for (int i = 0; i < 6000; ++i) std::this_thread::sleep_for(10ms);
  });
  (void)p.settle();
}

TEST(SyncSessionsCrash, KilledAfterAnyStepTheNextProcessConvergesWithoutAReset) {
  // The child runs one test by name: a shard of this binary's tests must not deselect it.
  ::unsetenv("GTEST_TOTAL_SHARDS");
  ::unsetenv("GTEST_SHARD_INDEX");
  int total = 0;
  {
    test_support::TempDir dir("zelto-session-crash");
    prepare(dir.path());
    if (HasFatalFailure()) return;
    total = steps_of_a(dir.path());
  }
  ASSERT_GE(total, 4) << "the exchange is too short to be interrupted";
  for (int step = 1; step <= total; ++step) {
    SCOPED_TRACE("killed after A's step " + std::to_string(step) + " of " + std::to_string(total));
    test_support::TempDir dir("zelto-session-crash");
    prepare(dir.path());
    if (HasFatalFailure()) return;
    test_support::kill_child_after_writes("SyncSessionsCrashHost.RunsUntilKilled",
                                          "ZELTO_SYNC_SESSIONS_CRASH=" + std::to_string(step) + ":" + dir.path().string(),
                                          dir / "progress", 1, 120s);
    if (HasFatalFailure()) return;

    auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Info);
    logging::ScopedSinks sinks({sink});
    ScopedCounters counters;
    VirtualPump pump;
    Pair p(pump, dir.path());
    subscribe(p);
    ASSERT_TRUE(p.connect()) << p.connect_error;
    ASSERT_TRUE(p.settle());
    EXPECT_TRUE(p.converged(kColls));
    EXPECT_EQ(p.a.side.dump(kColls)["cars"].size(), 51u);
    EXPECT_EQ(counters->total(kResets), 0u);
    EXPECT_EQ(counters->total(kErrorsSend) + counters->total(kErrorsRecv), 0u);
    for (const auto& e : sink->events()) EXPECT_NE(e.message, kStartedOver) << "a session started over";
  }
}

}  // namespace
}  // namespace zelto::sync_sessions_test
