/*
 * Exercises installing, replacing and removing the process-wide panic handler, the accessors of
 * the panic record, stack capture on demand, and the abort paths. The in-process tests count calls
 * and frees through HostEnv and leave no handler installed. The death tests set up and panic
 * inside EXPECT_DEATH, so that their handlers and settings exist only in the child process, and
 * the text the child leaves on standard error is matched against a pattern. A handler that
 * receives a record owns it and releases it with zeltoffi_panic_free.
 */
#include "ffi/frame/panic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "logging/panic.h"
#include "movel_ffi/char_p.h"
#include "zelto.h"

namespace {

using ::testing::HasSubstr;

// A host handler whose environment counts its calls and frees.
struct HostEnv {
  int calls = 0;
  int frees = 0;
};

void count_call(void* env, FfiPanic_t* panic) {
  static_cast<HostEnv*>(env)->calls++;
  zeltoffi_panic_free(panic);
}
void count_free(void* env) { static_cast<HostEnv*>(env)->frees++; }

// The environment is passed as a bare pointer, so it must outlive the installation. Tests with a
// HostEnv on the stack therefore replace or remove the handler before they return.
BoxDynFnMut1_void_FfiPanic_ptr_t counting(HostEnv& env) { return {&env, count_call, count_free}; }
// A null env_ptr makes the setter remove the current handler. The setter also reports the null
// field on standard error, which the tests expect.
constexpr BoxDynFnMut1_void_FfiPanic_ptr_t kAbsent{nullptr, nullptr, nullptr};

// The text is copied before the boxed string goes back to the library's own free function.
std::string take_string(char_p_boxed_t s) {
  std::string out(s);
  zelto::movel_ffi::free_char_p_boxed(s);
  return out;
}

// An unbuffered write gets the text out before the process aborts. The "!" is there because g++
// still warns about an ignored write() result under a plain cast to void.
void write_err(const std::string& text) { (void)!::write(2, text.data(), text.size()); }

TEST(PanicHandlerSlot, ReplacingAndRemovingFreesEachHandlerOnce) {
  HostEnv first, second;
  zeltoffi_zelto_set_panic_handler(counting(first));
  EXPECT_TRUE(zelto::ffi::has_panic_handler());
  zeltoffi_zelto_set_panic_handler(counting(second));
  // Replacing frees the old environment at once, while the new one stays untouched until its own
  // removal.
  EXPECT_EQ(first.frees, 1);
  EXPECT_EQ(second.frees, 0);

  testing::internal::CaptureStderr();
  zeltoffi_zelto_set_panic_handler(kAbsent);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Encountered invalid bit-pattern for field `.handler.env_ptr` of type `void *`: got "
            "`[00, 00, 00, 00, 00, 00, 00, 00]`\n");
  EXPECT_EQ(second.frees, 1);
  EXPECT_FALSE(zelto::ffi::has_panic_handler());
  // Replacing and removing a handler must not call it.
  EXPECT_EQ(first.calls + second.calls, 0);
}

TEST(PanicHandlerSlot, HandlerWithoutCallIsReportedFreedAndNotInstalled) {
  HostEnv env;
  testing::internal::CaptureStderr();
  zeltoffi_zelto_set_panic_handler({&env, nullptr, count_free});
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("invalid bit-pattern for field `.handler.call`"));
  // The setter takes over the environment even when it refuses the handler, so it still has to
  // free it.
  EXPECT_EQ(env.frees, 1);
  EXPECT_FALSE(zelto::ffi::has_panic_handler());
}

TEST(PanicRecord, AccessorsCopyAndFreeAcceptsNull) {
  // The accessors hand out separate strings, each freed by take_string, and the record itself is
  // freed after them.
  auto* record = new FfiPanic{"it broke", "   0: f\n"};
  EXPECT_EQ(take_string(zeltoffi_panic_message(record)), "it broke");
  EXPECT_EQ(take_string(zeltoffi_panic_stack_trace_string(record)), "   0: f\n");
  zeltoffi_panic_free(record);
  zeltoffi_panic_free(nullptr);

  testing::internal::CaptureStderr();
  EXPECT_EQ(take_string(zeltoffi_panic_message(nullptr)), "");
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("invalid bit-pattern for field `.panic`"));
}

// Kept out of line so that the trace has a frame with this name to look for. The asm barrier
// leaves work after the call, which rules out a tail call that would replace the frame.
[[gnu::noinline]] std::string capture_in_named_frame() {
  std::string out = take_string(zeltoffi_zelto_capture_stack_trace_string_internal());
  asm volatile("" ::: "memory");
  return out;
}

TEST(PanicRecord, CaptureOnDemandShowsTheCaller) {
  std::string trace = capture_in_named_frame();
  EXPECT_THAT(trace, HasSubstr("capture_in_named_frame"));
  EXPECT_THAT(trace, HasSubstr("at src/ffi/frame/panic_test.cc:"));
  // The capture function leaves its own frame out of the trace.
  EXPECT_THAT(trace, ::testing::Not(HasSubstr("zeltoffi_zelto_capture_stack_trace_string_internal")));
}

// --- The abort paths (each in a forked child).

// A handler that writes what it received to standard error.
struct ReportEnv {
  // Filled in by the thread that is about to panic, so report_call can tell whether it runs there
  // or elsewhere.
  std::thread::id panicking_thread;
};
// Both strings are taken before the record is freed, and the report goes out in a single write so
// that it stays in one piece.
void report_call(void* env, FfiPanic_t* panic) {
  auto* e = static_cast<ReportEnv*>(env);
  std::string msg = take_string(zeltoffi_panic_message(panic));
  std::string trace = take_string(zeltoffi_panic_stack_trace_string(panic));
  zeltoffi_panic_free(panic);
  write_err("handler got [" + msg + "] on " +
            (std::this_thread::get_id() == e->panicking_thread ? "the panicking thread" : "a helper thread") +
            "\ntrace:\n" + trace + "end of trace\n");
}
// For environments with static storage, which have nothing to release.
void no_free(void*) {}

// Must run before the panic it is meant to affect. Called inside EXPECT_DEATH, it changes the
// timings of the child only.
void fast_timings() {
  zelto::ffi::set_panic_timings_for_testing({std::chrono::milliseconds(200), std::chrono::milliseconds(10)});
}

// Out of line, so that the trace holds a frame from this source file for the pattern to find.
[[gnu::noinline]] void panicking_caller() {
  zeltoffi_zelto_trigger_test_panic();
}

using PanicCaptureDeathTest = ::testing::Test;

// The closing "$" demands that nothing follows the handler's report: once a handler has finished,
// the default log is not written as well.
TEST(PanicCaptureDeathTest, HandlerOnHelperThreadGetsMessageAndStackTrace) {
  EXPECT_DEATH(
      {
        fast_timings();
        static ReportEnv env{std::this_thread::get_id()};
        zeltoffi_zelto_set_panic_handler({&env, report_call, no_free});
        panicking_caller();
      },
      "handler got \\[Get away from the beam!\\] on a helper thread\ntrace:\n"
      "   0: (.|\n)*at src/ffi/frame/panic_test.cc:[0-9]+\n(.|\n)*end of trace\n$");
}

TEST(PanicCaptureDeathTest, HandlerOnPanickingThreadWhenHelperIsOff) {
  EXPECT_DEATH(
      {
        fast_timings();
        zeltoffi_zelto_use_helper_thread_for_panic_handler_internal(false);
        static ReportEnv env{std::this_thread::get_id()};
        zeltoffi_zelto_set_panic_handler({&env, report_call, no_free});
        zeltoffi_zelto_trigger_test_panic();
      },
      "handler got \\[Get away from the beam!\\] on the panicking thread");
}

// The wait predicate is constantly false, so spurious wakeups cannot end the handler. The
// panicking thread has to give up on it and write the default log.
TEST(PanicCaptureDeathTest, HandlerThatNeverReturnsTimesOutToTheLog) {
  EXPECT_DEATH(
      {
        fast_timings();
        static HostEnv env;
        zeltoffi_zelto_set_panic_handler({&env,
                                          [](void*, FfiPanic_t* p) {
                                            zeltoffi_panic_free(p);
                                            std::mutex m;
                                            std::condition_variable cv;
                                            std::unique_lock lock(m);
                                            cv.wait(lock, [] { return false; });
                                          },
                                          no_free});
        zeltoffi_zelto_trigger_test_panic();
      },
      "custom registered panic handler failed to complete in the allocated time; falling back "
      "to default handling logic\\.(.|\n)*Panic: Get away from the beam!\n(.|\n)*Process "
      "aborting due to panic\n" "Please report this crash");
}

// The leading "^" ties the match to the start of the output, so a "called" or "handler not freed"
// line ahead of the log would fail the test.
TEST(PanicCaptureDeathTest, RemovedHandlerLeavesOnlyTheLog) {
  EXPECT_DEATH(
      {
        static HostEnv env;
        zeltoffi_zelto_set_panic_handler({&env, [](void*, FfiPanic_t*) { write_err("called\n"); },
                                          count_free});
        zeltoffi_zelto_set_panic_handler(kAbsent);
        if (env.frees != 1) write_err("handler not freed\n");
        zeltoffi_zelto_trigger_test_panic();
      },
      "^Encountered invalid bit-pattern[^\n]*\n[^\n]*ERROR tracing_config: Panic: Get away from the beam!");
}

// The exception escapes the thread's function, which ends in std::terminate. An int carries no
// text, hence the placeholder.
TEST(PanicCaptureDeathTest, NonTextPayloadHasTheStandInMessage) {
  EXPECT_DEATH(
      {
        fast_timings();
        static ReportEnv env{};
        zeltoffi_zelto_set_panic_handler({&env, report_call, no_free});
        std::thread([]() noexcept(false) { throw 42; }).join();
      },
      "handler got \\[<no panic message to display>\\]");
}

// With the helper off, the first panic runs the handler on its own thread, and that handler joins
// a thread that panics too. The second panic must not wait for the handler, or both would wait
// forever.
TEST(PanicCaptureDeathTest, SecondPanicWhileHandlerBusyFallsBackToTheLog) {
  EXPECT_DEATH(
      {
        fast_timings();
        zeltoffi_zelto_use_helper_thread_for_panic_handler_internal(false);
        static HostEnv env;
        zeltoffi_zelto_set_panic_handler(
            {&env,
             [](void*, FfiPanic_t* p) {
               zeltoffi_panic_free(p);
               // Another thread panics while this report holds the handler.
               std::thread([] { zelto::panic("second"); }).join();
             },
             no_free});
        zelto::panic("first");
      },
      "Panic: second\n");
}

// EXPECT_DEATH fails if its statement returns, so the main thread sleeps until the background
// panic ends the process. pause() returns after a handled signal, hence the loop.
TEST(PanicCaptureDeathTest, BackgroundTestPanicReachesTheHandler) {
  EXPECT_DEATH(
      {
        fast_timings();
        static ReportEnv env{std::this_thread::get_id()};
        zeltoffi_zelto_set_panic_handler({&env, report_call, no_free});
        zeltoffi_zelto_trigger_test_panic_in_background();
        for (;;) pause();
      },
      "handler got \\[Get away from the beam!\\] on a helper thread");
}

}  // namespace
