#include "movel_ffi/panic.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace zelto::movel_ffi {
namespace {
std::atomic<PanicHook> g_hook{nullptr};
}  // namespace

void set_panic_hook(PanicHook hook) noexcept { g_hook.store(hook, std::memory_order_release); }

void panic(std::string_view message) noexcept {
  if (PanicHook hook = g_hook.load(std::memory_order_acquire)) hook(message);
  // A hook that returns still ends the process: nothing after a broken
  // invariant may run on.
  std::fprintf(stderr, "panicked: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace zelto::movel_ffi
