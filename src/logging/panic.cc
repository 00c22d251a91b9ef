/*
 * Ends the process through one chain of hooks: zelto::panic and the terminate handler each build a
 * PanicInfo, run the current hook without holding the hook mutex, then abort. The hook sits in a
 * mutex-guarded shared_ptr, and safe_set_panic_hook links a new hook to the one before it, with a
 * thread-local flag sending nested panics down the chain. init_panic adds the hook that captures a
 * stack, builds the report and logs it. A second mutex guards the override marker; where both are
 * needed, it is taken before the hook mutex.
 */
#include "logging/panic.h"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <mutex>

#include "logging/log.h"
#include "logging/text.h"

namespace zelto::logging {

namespace {

constexpr std::string_view kPanicTarget = "tracing_config::panic";

void write_stderr(std::string_view text) noexcept { detail::write_all(STDERR_FILENO, text); }

// The end of the chain, like a runtime's built-in report: thread, location, message.
void default_hook(const PanicInfo& info) {
  char name[32] = "<unnamed>";
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) {
    std::snprintf(name, sizeof name, "<unnamed>");
  }
  std::string text = fmt::format("thread '{}' panicked", name);
  // A PanicInfo from the terminate handler carries a default source_location, so the location part
  // is left out when the file name is null or empty.
  if (info.location.file_name() != nullptr && *info.location.file_name() != '\0') {
    text += fmt::format(" at {}:{}:{}", info.location.file_name(), info.location.line(),
                        info.location.column());
  }
  text += ":\n";
  text += info.message.value_or("<no panic message to display>");
  text += '\n';
  write_stderr(text);
}

struct HookState {
  std::mutex mutex;
  std::shared_ptr<const PanicHook> hook = std::make_shared<const PanicHook>(default_hook);
};

// Never destroyed: a panic can happen during static destruction.
HookState& hooks() {
  static HookState* s = new HookState;
  return *s;
}

struct OverrideMarker {
  std::mutex mutex;
  bool overridden = false;
};

OverrideMarker& marker() {
  static OverrideMarker* m = new OverrideMarker;
  return *m;
}

// Set while this thread runs a hook installed by safe_set_panic_hook.
thread_local bool t_reentrant = false;
// How deep this thread is in zelto::panic; a hook chain that keeps panicking ends here.
thread_local int t_panic_depth = 0;

// Recovers the text by rethrowing the active exception and letting the catch clauses sort it by
// type. The result is nullopt when no exception is active, when the type is none of the three
// handled, or when a thrown char pointer is null, which std::string must not be built from.
std::optional<std::string> message_of_current_exception() {
  std::exception_ptr error = std::current_exception();
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? std::optional<std::string>(s) : std::nullopt;
  } catch (...) {
  }
  return std::nullopt;
}

[[noreturn]] void run_hooks_and_abort(const PanicInfo& info) noexcept {
  // The first three panics on a thread each run the current hook; a fourth skips it and aborts at
  // once. The count is not lowered because this function does not return.
  if (++t_panic_depth <= 3) {
    try {
      // The local shared_ptr keeps the hook alive while it runs, even if another thread installs a
      // new one meanwhile.
      if (auto hook = current_panic_hook(); hook && *hook) (*hook)(info);
    } catch (...) {
      // A hook that throws has nothing further to report; the process ends regardless.
    }
  }
  std::abort();
}

[[noreturn]] void terminate_handler() noexcept {
  PanicInfo info{message_of_current_exception(), std::source_location{}};
  run_hooks_and_abort(info);
}

void install_terminate_handler_once() {
  static std::once_flag once;
  std::call_once(once, [] { std::set_terminate(terminate_handler); });
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    // Keeps the payload bits of the lead byte: for 0xC3 0xA9, len is 2, the mask 0x1f leaves 3,
    // and the loop yields (3 << 6) | 0x29 = 0xE9.
    std::uint32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, values past the Unicode range and surrogates. For example, 0xC0 0x80
    // decodes to 0, below the two-byte minimum of 0x80.
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::shared_ptr<const PanicHook> current_panic_hook() {
  auto& st = hooks();
  std::lock_guard lock(st.mutex);
  return st.hook;
}

std::shared_ptr<const PanicHook> set_panic_hook(PanicHook hook) {
  install_terminate_handler_once();
  auto& st = hooks();
  auto next = std::make_shared<const PanicHook>(std::move(hook));
  std::lock_guard lock(st.mutex);
  return std::exchange(st.hook, std::move(next));
}

void safe_set_panic_hook(PanicHook hook) {
  install_terminate_handler_once();
  auto& st = hooks();
  // Reading the old hook and storing the wrapper under one lock keeps two concurrent installers
  // from losing each other's hook.
  std::lock_guard lock(st.mutex);
  std::shared_ptr<const PanicHook> previous = st.hook;
  st.hook = std::make_shared<const PanicHook>(
      [previous = std::move(previous), hook = std::move(hook)](const PanicInfo& info) {
        // The flag is shared by all wrappers on the thread, so a nested panic falls through each
        // stacked wrapper to the first hook that is not one.
        if (t_reentrant) {
          // A panic raised while a hook runs on this thread: report it the simple way.
          // The outer run still owns the flag and clears it when it returns.
          if (previous && *previous) (*previous)(info);
          return;
        }
        t_reentrant = true;
        hook(info);
        t_reentrant = false;
      });
}

bool hook_overridden_by_sdks() {
  auto& m = marker();
  std::lock_guard lock(m.mutex);
  return m.overridden;
}

bool override_hook_for_sdks(const std::function<void()>& install) {
  auto& m = marker();
  std::lock_guard lock(m.mutex);
  if (m.overridden) return false;
  m.overridden = true;
  // Runs with the marker's mutex held, so `install` must not call init_panic or the other marker
  // functions: the mutex is not recursive.
  if (install) install();
  return true;
}

PanicConfig PanicConfig::from_env() {
  PanicConfig config;
  if (const char* value = std::getenv("PANIC_MESSAGE")) config.message = value;
  return config;
}

void init_panic(PanicConfig config, std::function<void()> flush, std::function<void()> wait,
                bool abort_process) {
  auto& m = marker();
  std::lock_guard lock(m.mutex);
  if (m.overridden) return;
  safe_set_panic_hook([support = std::move(config.message), flush = std::move(flush),
                       wait = std::move(wait), abort_process](const PanicInfo& info) {
    log_panics(info, support, flush);
    if (wait) wait();
    if (flush) flush();
    // With abort_process false the hook returns, and a panic that came through run_hooks_and_abort
    // still aborts there.
    if (abort_process) std::abort();
  });
}

bool use_full_stack_trace() {
  static const bool full = [] {
    const char* value = std::getenv("ZELTO_PANIC_WITH_FULL_STACK_TRACE");
    // A value that is not valid UTF-8 counts as unset.
    return value != nullptr && valid_utf8(value);
  }();
  return full;
}

std::string panic_report(const PanicInfo& info, std::string_view trace, bool full_trace,
                         const std::optional<std::string>& support) {
  std::string report = "Panic: ";
  report += info.message ? std::string_view(*info.message) : "<no error message to display>";
  report += '\n';
  report += trace;
  if (!full_trace) report += "\n(Set ZELTO_PANIC_WITH_FULL_STACK_TRACE=1 for complete backtrace)";
  report += "\nProcess aborting due to panic";
  // An empty support text still adds its newline; only nullopt adds nothing.
  if (support) {
    report += '\n';
    report += *support;
  }
  return report;
}

void log_panics(const PanicInfo& info, const std::optional<std::string>& support,
                const std::function<void()>& flush) {
  Backtrace backtrace = Backtrace::capture();
  bool full = use_full_stack_trace();
  std::string trace = full ? backtrace.to_string() : FilteredBacktrace(backtrace).to_string();
  std::string report = panic_report(info, trace, full, support);
  if (enabled_for(Level::Error, kPanicTarget)) {
    ZLOG_ERROR(kPanicTarget, report);
    if (flush) flush();
  } else {
    report += '\n';
    write_stderr(report);
  }
}

}  // namespace zelto::logging

namespace zelto {

void panic(std::string_view message, std::source_location location) noexcept {
  logging::PanicInfo info{std::string(message), location};
  logging::run_hooks_and_abort(info);
}

}  // namespace zelto
