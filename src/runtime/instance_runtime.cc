#include "runtime/instance_runtime.h"

#include "text_utils/utf8.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "logging/log.h"

namespace zelto::runtime {
namespace {

constexpr std::string_view kTarget = "zeltoffi::runtime";

bool valid_utf8(std::string_view s) { return text_utils::is_utf8(s); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<std::size_t> parse_worker_threads(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string_view s(value);
  if (!valid_utf8(s)) return std::nullopt;
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  if (n == 0 || n > SIZE_MAX) return std::nullopt;
  return static_cast<std::size_t>(n);
}

std::expected<TaskRuntime, std::error_code> TaskRuntime::create() {
  RuntimeOptions options;
  options.flavor = Flavor::multi_thread;
  if (auto n = parse_worker_threads(std::getenv("ZELTO_KRON_WORKER_THREADS"))) options.worker_threads = *n;
  auto rt = Runtime::create(std::move(options));
  if (!rt) return std::unexpected(rt.error());
  Handle handle = rt->handle();
  return TaskRuntime(std::move(handle), std::move(*rt));
}

TaskRuntime::~TaskRuntime() {
  if (!runtime_) return;
  Runtime rt = std::move(*runtime_);
  runtime_.reset();
  if (rt.handle().core().owns_current_thread()) {
    // Dropping it here hands the shutdown to a detached "zelto-runtime-drop"
    // thread; waiting for that thread would wait for this one.
    return;
  }
  // A thread outside every runtime (the host's, as a rule) carries nothing that could leak
  // into the drop, which is then the same here as on a fresh thread: only a thread that
  // belongs to another runtime, or is ending, hands the drop to one of its own.
  if (auto current = Handle::try_current(); !current && current.error() == Handle::NoCurrent::no_context) {
    return;  // `rt` goes here, on this thread
  }
  std::thread dropper;
  try {
    dropper = std::thread([rt = std::move(rt)]() mutable {
      detail::set_thread_name("zelto-runtime-drop");
      try {
        Runtime gone = std::move(rt);
      } catch (...) {
        ZLOG_ERROR(kTarget, "when waiting for detached drop of inner `async` runtime");
      }
    });
  } catch (const std::system_error& e) {
    // The runtime went with the closure that no thread took: it has been
    // dropped on this thread by the time this is logged.
    ZLOG_ERROR(kTarget, std::string("could not spawn thread for runtime drop: ") + e.code().message());
    return;
  }
  dropper.join();
}

}  // namespace zelto::runtime
