// Panics: a broken invariant ends the process after one report.
//
// zelto::panic(message) runs the process panic hook chain on the panicking thread and then
// aborts; it never unwinds. std::terminate (an escaped exception, a noexcept violation) takes
// the same road once any hook has been installed. The chain starts with a default hook that
// writes the message and location to standard error; init_panic() and the C interface's panic
// capture stack their hooks on top through safe_set_panic_hook().
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace zelto {

// Reports a broken invariant and ends the process (std::abort after the hooks ran).
[[noreturn]] void panic(std::string_view message,
                        std::source_location location = std::source_location::current()) noexcept;

}  // namespace zelto

namespace zelto::logging {

struct PanicInfo {
  // The payload when it is text; empty when the panic carried something else (a terminate
  // with a non-standard exception, or no exception at all).
  std::optional<std::string> message;
  std::source_location location;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// The hook installed now (the default one when none was set).
std::shared_ptr<const PanicHook> current_panic_hook();
// Installs `hook` as the process hook, unconditionally; returns the one it replaced.
std::shared_ptr<const PanicHook> set_panic_hook(PanicHook hook);

// Installs a wrapper around `hook` that keeps the previously installed hook: a panic raised
// on a thread that is already running a wrapped hook goes to the previous hook instead.
void safe_set_panic_hook(PanicHook hook);

// Set once the C interface has installed its host-facing hook; after that init_panic()
// installs nothing. Read and written only under its mutex.
bool hook_overridden_by_sdks();
// Sets the marker and, under the same lock, runs `install` (so an init_panic() cannot slip
// in between). Returns false, running nothing, when the marker was already set.
bool override_hook_for_sdks(const std::function<void()>& install);

struct PanicConfig {
  // The support text appended to every report (environment variable "PANIC_MESSAGE").
  std::optional<std::string> message;
  // Reads "PANIC_MESSAGE" from the environment.
  static PanicConfig from_env();
};

// Installs the logging hook: log_panics(), then `wait`, then `flush` again, then abort when
// `abort_process`. Does nothing once the C interface has overridden the hook.
void init_panic(PanicConfig config, std::function<void()> flush, std::function<void()> wait,
                bool abort_process);

// Builds the report "Panic: <message>\n<stack trace><note>\nProcess aborting due to panic"
// (+ "\n" + support when a support text is given) and logs it as one ERROR event of target
// "tracing_config::panic" (then calls `flush`), or writes it to standard error when no sink
// takes that event.
void log_panics(const PanicInfo& info, const std::optional<std::string>& support,
                const std::function<void()>& flush);
// The report text log_panics() emits; `trace` is the rendered stack trace.
std::string panic_report(const PanicInfo& info, std::string_view trace, bool full_trace,
                         const std::optional<std::string>& support);

// True when ZELTO_PANIC_WITH_FULL_STACK_TRACE is set (any value, "0" and "" included).
// Read at the first call only.
bool use_full_stack_trace();

// One resolved frame of a captured stack.
struct StackFrame {
  std::string name;  // demangled; empty when unknown
  std::string file;  // empty when unknown
  unsigned line = 0;
};

// A captured, symbol-resolved stack of the calling thread, innermost frame first.
class Backtrace {
 public:
  // Captures the calling thread's stack, skipping this function's own frames.
  static Backtrace capture();
  explicit Backtrace(std::vector<StackFrame> frames) : frames_(std::move(frames)) {}
  const std::vector<StackFrame>& frames() const noexcept { return frames_; }
  // Every frame, numbered, with its location.
  std::string to_string() const;

 private:
  std::vector<StackFrame> frames_;
};

// Renders only the frames that matter: drops frames without name and file, the toolchain's
// and standard library's, the stack capturer's, the panic machinery's own, and the async
// runtime's scheduler frames. Paths are shortened to start at the source tree's "src/".
class FilteredBacktrace {
 public:
  explicit FilteredBacktrace(const Backtrace& backtrace) : backtrace_(backtrace) {}
  std::string to_string() const;
  // Whether a frame is kept (exposed for tests).
  static bool keep(const StackFrame& frame);

 private:
  const Backtrace& backtrace_;
};

}  // namespace zelto::logging
