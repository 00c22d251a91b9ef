#pragma once
// Broken invariants of the C boundary layer. The process stops; it never
// unwinds into the host. The panic-capture layer above installs a hook that
// reports to the host's panic handler before the process ends.
#include <string_view>

namespace zelto::movel_ffi {

using PanicHook = void (*)(std::string_view message);

// Installs the function that reports a broken invariant; it must not return.
// nullptr restores the default (message on standard error, then abort).
void set_panic_hook(PanicHook hook) noexcept;

[[noreturn]] void panic(std::string_view message) noexcept;

}  // namespace zelto::movel_ffi
