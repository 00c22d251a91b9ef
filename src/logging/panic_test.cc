/*
 * Checks the report text, the frame filter, the hook chain and the logging path in-process, and
 * leaves what ends in std::abort to death tests. In-process hook tests call the current hook
 * directly, since zelto::panic would end the test run, and hold a HookRestore because the hook is
 * process-wide. Logging tests replace the sinks for the length of a scope. Death tests match what
 * the child writes to standard error.
 */
#include "logging/panic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "logging/dispatch.h"
#include "logging/test_sink.h"

namespace zelto::logging {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Restores the process hook after a test that replaced it.
class HookRestore {
 public:
  HookRestore() : saved_(current_panic_hook()) {}
  ~HookRestore() { set_panic_hook(*saved_); }

 private:
  std::shared_ptr<const PanicHook> saved_;
};

// The trace ends with a newline and the note starts with one, so a blank line separates them. An
// empty support text differs from an absent one by the final newline.
TEST(PanicReport, TextAroundTheTrace) {
  struct Case {
    std::optional<std::string> message;
    bool full;
    std::optional<std::string> support;
    std::string expected;
  };
  const std::string trace = "   0: f\n";
  const std::string note = "\n(Set ZELTO_PANIC_WITH_FULL_STACK_TRACE=1 for complete backtrace)";
  const Case cases[] = {
      {"boom", false, std::nullopt,
       "Panic: boom\n" + trace + note + "\nProcess aborting due to panic"},
      {"boom", false, "",
       "Panic: boom\n" + trace + note + "\nProcess aborting due to panic\n"},
      {std::nullopt, true, "Visit support",
       "Panic: <no error message to display>\n" + trace +
           "\nProcess aborting due to panic\nVisit support"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(panic_report(PanicInfo{c.message, {}}, trace, c.full, c.support), c.expected);
  }
}

// The split case shows that the start of a name does not decide: its return type begins with std::
// yet the frame is kept, while the gtest frame with a leading void is dropped.
TEST(FilteredBacktraceTest, KeepsOnlyFramesThatMatter) {
  struct Case {
    StackFrame frame;
    bool kept;
  };
  const Case cases[] = {
      {{"", "", 0}, false},
      {{"zelto::store::put()", "/work/x/src/store/put.cc", 10}, true},
      {{"std::thread::_State_impl<>::_M_run()", "/usr/include/c++/12/bits/std_thread.h", 211}, false},
      {{"boost::stacktrace::basic_stacktrace<>::init()", "/usr/include/boost/stacktrace/stacktrace.hpp", 70}, false},
      {{"zelto::logging::log_panics()", "/w/src/logging/panic.cc", 5}, false},
      {{"boost::asio::detail::scheduler::run()", "/usr/include/boost/asio/detail/impl/scheduler.ipp", 1}, false},
      {{"__libc_start_main", "", 0}, false},
      {{"testing::Test::Run()", "", 0}, false},
      {{"void testing::internal::HandleExceptionsInMethodIfSupported<testing::Test, void>(testing::Test*)", "", 0}, false},
      {{"std::vector<int, std::allocator<int> > zelto::split(std::string)", "", 0}, true},
      {{"zelto::logging::safe_set_panic_hook()::lambda", "", 0}, false},
      {{"my_host_function", "", 0}, true},
      {{"zelto::query::run()", "", 0}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(FilteredBacktrace::keep(c.frame), c.kept) << c.frame.name;

  // Numbering counts kept frames only: with the first frame dropped, zelto::store::put() becomes
  // 0, and its path loses everything before src/.
  Backtrace bt({{"__libc_start_main", "", 0},
                {"zelto::store::put()", "/work/main/src/store/put.cc", 10},
                {"no_location", "", 0}});
  EXPECT_EQ(FilteredBacktrace(bt).to_string(),
            "   0: zelto::store::put()\n             at src/store/put.cc:10\n"
            "   1: no_location\n");
  Backtrace empty({{"__libc_start_main", "", 0}});
  EXPECT_EQ(FilteredBacktrace(empty).to_string(), "   <no frames captured>\n");
}

// Kept out of line so that the stack holds a frame of this name for the test below to find.
[[gnu::noinline]] std::string capture_here() {
  std::string out = FilteredBacktrace(Backtrace::capture()).to_string();
  asm volatile("" ::: "memory");  // keeps this frame from becoming a tail call
  return out;
}

TEST(FilteredBacktraceTest, CaptureResolvesOurFramesWithLocations) {
  std::string text = capture_here();
  EXPECT_THAT(text, StartsWith("   0: "));
  EXPECT_THAT(text, HasSubstr("capture_here"));
  EXPECT_THAT(text, HasSubstr("at src/logging/panic_test.cc:"));
}

// While "first" runs, the thread's flag is set, so the nested call to the same wrapper skips the
// lambda and reaches the base hook. No base entry appears for "first" itself, because a wrapper
// does not forward to the previous hook after an ordinary run.
TEST(PanicHooks, SafeHookSendsReentrantPanicToPreviousHook) {
  HookRestore restore;
  std::vector<std::string> seen;
  set_panic_hook([&](const PanicInfo& info) { seen.push_back("base:" + info.message.value_or("")); });
  safe_set_panic_hook([&](const PanicInfo& info) {
    seen.push_back("outer:" + info.message.value_or(""));
    if (info.message == "first") {
      // A panic raised while the hook runs on this thread.
      (*current_panic_hook())(PanicInfo{"inner", {}});
    }
  });
  auto hook = current_panic_hook();
  (*hook)(PanicInfo{"first", {}});
  // The guard was cleared: a later panic on this thread runs the wrapped hook again.
  (*hook)(PanicInfo{"second", {}});
  EXPECT_EQ(seen, (std::vector<std::string>{"outer:first", "base:inner", "outer:second"}));
}

TEST(PanicHooks, ReentrancyGuardIsPerThread) {
  HookRestore restore;
  std::mutex m;
  std::vector<std::string> seen;
  set_panic_hook([&](const PanicInfo&) {
    std::lock_guard lock(m);
    seen.push_back("base");
  });
  safe_set_panic_hook([&](const PanicInfo& info) {
    {
      // The inner scope frees m before the second thread starts; holding it across join() would
      // deadlock, as that thread's hook locks m too.
      std::lock_guard lock(m);
      seen.push_back("wrapped:" + *info.message);
    }
    if (info.message == "main") {
      // Another thread panicking while this thread is inside the hook gets the full hook.
      std::thread other([] { (*current_panic_hook())(PanicInfo{"other", {}}); });
      other.join();
    }
  });
  (*current_panic_hook())(PanicInfo{"main", {}});
  EXPECT_EQ(seen, (std::vector<std::string>{"wrapped:main", "wrapped:other"}));
}

TEST(LogPanics, LogsOneErrorEventThenFlushes) {
  auto sink = std::make_shared<CaptureSink>(Level::Error);
  ScopedSinks scope(SinkList{sink});
  int flushed = 0;
  // Called directly, so the count shows the one flush made by log_panics itself, without the
  // further flush of init_panic's hook.
  log_panics(PanicInfo{"it broke", {}}, "Get help", [&] { ++flushed; });
  EXPECT_EQ(flushed, 1);
  auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Error);
  EXPECT_EQ(events[0].target, "tracing_config::panic");
  EXPECT_THAT(events[0].message, StartsWith("Panic: it broke\n"));
  EXPECT_THAT(events[0].message, HasSubstr("Process aborting due to panic\nGet help"));
}

// With no sinks the error event is not enabled, so the report goes straight to standard error. The
// closing newline is added on that path alone.
TEST(LogPanics, WithoutASinkForErrorsWritesStandardErrorAndSkipsFlush) {
  ScopedSinks none(SinkList{});
  int flushed = 0;
  testing::internal::CaptureStderr();
  log_panics(PanicInfo{std::nullopt, {}}, std::nullopt, [&] { ++flushed; });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(flushed, 0);
  EXPECT_THAT(err, StartsWith("Panic: <no error message to display>\n"));
  EXPECT_THAT(err, testing::EndsWith("Process aborting due to panic\n"));
}

// Death tests run in a forked child, so process-wide hook changes stay there.
using PanicDeathTest = ::testing::Test;

// The mark is written at the second flush: log_panics makes the first after logging the event, and
// the hook makes the second. The match therefore also needs a current sink that takes the error
// event.
TEST(PanicDeathTest, InitPanicReportsAndAborts) {
  EXPECT_DEATH(
      {
        int flushes = 0;
        init_panic(PanicConfig{"Ask for help"}, [&] {
          ++flushes;
          if (flushes == 2) {
            static const char kMark[] = "flushed twice\n";
            (void)!::write(2, kMark, sizeof kMark - 1);
          }
        }, {}, true);
        zelto::panic("disk on fire");
      },
      "Panic: disk on fire(.|\n)*Process aborting due to panic\nAsk for help(.|\n)*flushed twice");
}

// The first panic enters the wrapper and sets the flag; the nested one finds it set and lands in
// the default hook, whose format the pattern matches. The nested panic then aborts, so the text
// "first" is not reported.
TEST(PanicDeathTest, PanicInsideTheReportGoesToThePreviousHook) {
  EXPECT_DEATH(
      {
        safe_set_panic_hook([](const PanicInfo&) { zelto::panic("while reporting"); });
        zelto::panic("first");
      },
      "panicked at .*panic_test.cc:[0-9]+:[0-9]+:\nwhile reporting");
}

// Installing a hook also installs the terminate handler, which the exception reaches by leaving
// the thread function; join() does not return.
TEST(PanicDeathTest, EscapedExceptionTakesThePanicRoad) {
  EXPECT_DEATH(
      {
        init_panic(PanicConfig{}, {}, {}, true);
        std::thread([]() noexcept(false) { throw std::runtime_error("escaped"); }).join();
      },
      "Panic: escaped\n");
}

// Both anchors matter: a report from init_panic's hook would add text and break the match. The
// first override sets the marker, so the second returns false and init_panic leaves early.
TEST(PanicDeathTest, InitPanicAfterOverrideInstallsNothing) {
  EXPECT_DEATH(
      {
        EXPECT_TRUE(override_hook_for_sdks([] {
          safe_set_panic_hook([](const PanicInfo& info) {
            static const char kMark[] = "sdk hook\n";
            (void)!::write(2, kMark, sizeof kMark - 1);
          });
        }));
        EXPECT_FALSE(override_hook_for_sdks({}));
        init_panic(PanicConfig{"never"}, {}, {}, true);
        zelto::panic("x");
      },
      "^sdk hook\n$");
}

}  // namespace
}  // namespace zelto::logging
