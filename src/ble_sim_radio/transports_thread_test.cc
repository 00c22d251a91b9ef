// The transports thread and the module entry over it: one thread for the process whose loop never
// ends, blocks run on it while their callers wait (at once when already there), radios made on
// it, the retain and release helpers, and the layer's log lines as the library's logger gets them.
#include "ble_sim_radio/transports_thread.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ble_sim_radio/module.h"

namespace zelto::ble_sim_radio {
namespace {

using namespace std::chrono_literals;

// What reached the library's logger through the layer, as (level, text).
std::mutex logged_mu;
std::vector<std::pair<std::int32_t, std::string>>& logged() {
  static std::vector<std::pair<std::int32_t, std::string>> all;
  return all;
}
void capture_log(ZeltoLogLevel_t level, const char* message) {
  std::lock_guard lock(logged_mu);
  logged().emplace_back(level, message);
}
std::size_t count_logged(std::string_view text) {
  std::lock_guard lock(logged_mu);
  std::size_t n = 0;
  for (const auto& [level, t] : logged()) n += t == text ? 1 : 0;
  return n;
}
std::optional<std::pair<std::int32_t, std::string>> last_logged() {
  std::lock_guard lock(logged_mu);
  if (logged().empty()) return std::nullopt;
  return logged().back();
}

// Threads of this process under the transports thread's name (the kernel keeps 15 characters).
std::size_t threads_named_transports() {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "zelto-transport" ? 1 : 0;
  }
  return n;
}

TEST(TransportsThread, InitStartsOneThreadWhoseLoopRunsWithAKeepAliveThatNeverFires) {
  set_layer_log(capture_log);
  const std::size_t before = count_logged("Initializing Zelto transports.");
  const bool fresh = zelto_transports_thread() == nullptr;
  std::int32_t first = 7, second = 7;
  EXPECT_TRUE(zelto_transports_init(&first));
  LoopThread* thread = zelto_transports_thread();
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(zelto_transports_init(&second));
  EXPECT_EQ(zelto_transports_thread(), thread);
  EXPECT_EQ(count_logged("Initializing Zelto transports."), before + 2);
  EXPECT_EQ(last_logged()->first, 5) << "at trace level";
  // The one-time step sets its cell to 0; later calls leave theirs alone.
  if (fresh) EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 7);

  std::vector<RunLoop::TimerView> timers;
  bool running = false, on_thread = false;
  ZeltoTransportsRun([&] {
    timers = RunLoop::current().timers();
    running = ZELIsCurrentRunLoopRunning();
    on_thread = thread->is_current();
  });
  EXPECT_TRUE(on_thread);
  EXPECT_TRUE(running);
  EXPECT_FALSE(ZELIsCurrentRunLoopRunning()) << "the test thread runs no loop";
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0].next_fire, RunLoop::kDistantFuture);
  EXPECT_EQ(timers[0].interval, std::chrono::duration_cast<RunLoop::Clock::duration>(10s));
  EXPECT_EQ(count_logged("Zelto transports main thread is alive."), 0u);
  EXPECT_EQ(threads_named_transports(), 1u);
}

// A block that runs a block on its own thread, and one queued from another thread meanwhile:
// the nested one runs at once, the queued one after the block that was running.
TEST(TransportsThread, ABlockOnItsOwnThreadRunsAtOnceAndOthersQueueInOrder) {
  set_layer_log(capture_log);
  (void)zelto_transports_init(nullptr);
  LoopThread* thread = zelto_transports_thread();
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  };
  std::thread other;
  ZeltoTransportsRun([&] {
    note("outer");
    // Queued now or a little later, its block waits for this one either way.
    other = std::thread([&] { ZELPerformOnThreadAndWait(thread, [&] { note("from another thread"); }); });
    ZELPerformOnThreadAndWait(thread, [&] {
      note("nested");
      ZELPerformOnThreadAndWait(thread, [&] { note("nested twice"); });
    });
    note("outer ends");
  });
  other.join();
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "nested", "nested twice", "outer ends", "from another thread"}));
}

TEST(TransportsThreadDeathTest, ANullThreadAndACreateBeforeInitEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ZELPerformOnThreadAndWait(nullptr, [] {}),
               "`ZELPerformOnThreadAndWait\\(\\)` requires the `thread` parameter to not be `nil`, but it is: "
               "\\(null\\)");
  // The child process starts from scratch: nothing has initialised the module there.
  EXPECT_DEATH((void)ble_create(reinterpret_cast<const Zelto_t*>(0x10)),
               "Expected the Zelto transports module to be initialized at this point, but it isn't. Make sure "
               "`zelto_transports_init\\(\\)` is called before any of the `zelto_transports_xxx\\(\\)` functions.");
}

// A radio's platform objects are made on the transports thread, whose loop runs while they are:
// the library's add function, which the stand-in seam refuses here, is called there.
bool added_on_transports_thread = false;
bool added_with_loop_running = false;
BleTransportHandle_t* refuse_on_thread(const Zelto_t*, const BleClientCallbacks_t*, void*, const BleServerCallbacks_t*,
                                      void*, void (*)(void*), void (*)(void*)) {
  added_on_transports_thread = zelto_transports_thread() != nullptr && zelto_transports_thread()->is_current();
  added_with_loop_running = ZELIsCurrentRunLoopRunning();
  return nullptr;
}

TEST(TransportsModule, ARadioIsMadeOnTheTransportsThread) {
  HostSeam seam{};
  seam.add_ble_transport = refuse_on_thread;
  seam.log = capture_log;
  ASSERT_TRUE(init(seam).has_value());
  auto created = ble_create(reinterpret_cast<const Zelto_t*>(0x10));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), 1);
  EXPECT_TRUE(added_on_transports_thread);
  EXPECT_TRUE(added_with_loop_running);
}

struct Counted final : RetainedObject {
  explicit Counted(bool& gone) : gone(gone) {}
  ~Counted() override { gone = true; }
  bool& gone;
};

TEST(TransportsThread, ARetainedObjectGoesWithItsLastReleaseAndNullIsLeftAlone) {
  bool gone = false;
  void* p = static_cast<RetainedObject*>(new Counted(gone));
  EXPECT_EQ(ZELRetainPointer(p), p);
  ZELReleasePointer(p);
  EXPECT_FALSE(gone);
  ZELReleasePointer(p);
  EXPECT_TRUE(gone);
  EXPECT_EQ(ZELRetainPointer(nullptr), nullptr);
  ZELReleasePointer(nullptr);
}

TEST(TransportsThread, TheLayersLinesReachTheLoggerAsFormattedWithTheirLevel) {
  set_layer_log(capture_log);
  struct Case {
    const char* name;
    std::function<void()> log;
    std::int32_t level;
    std::string text;
  };
  const Case cases[] = {
      {"arguments", [] { ZELLog(4, "peer %s at %d", "b", 3); }, 4, "peer b at 3"},
      {"a percent sign of the format", [] { ZELLog(2, "100%% sent"); }, 2, "100% sent"},
      {"a percent sign of the text", [] { ZELLog(1, "%s", "50% done"); }, 1, "50% done"},
      // Two in a row stay two: the logger takes the text as it is.
      {"two percent signs of the text", [] { ZELLog(5, "%s", "a%%b"); }, 5, "a%%b"},
      {"no format", [] { ZELLog(3, nullptr); }, 3, "nil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.log();
    auto got = last_logged();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, c.level);
    EXPECT_EQ(got->second, c.text);
  }
}

}  // namespace
}  // namespace zelto::ble_sim_radio
