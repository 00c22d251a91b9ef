// Panic capture for the host: the handler slot behind zeltoffi_zelto_set_panic_handler and
// the process panic hook that hands each panic to it before the process aborts.
#pragma once

#include <chrono>
#include <string>

#include "zelto.h"

// The record handed to the host's panic handler (opaque to C).
struct FfiPanic {
  std::string message;
  std::string stack_trace;
};

namespace zelto::ffi {

// The message of a panic whose payload is not text.
inline constexpr std::string_view kNoPanicMessage = "<no panic message to display>";
// The message of the test panics.
inline constexpr std::string_view kTestPanicMessage = "Get away from the beam!";
// Appended to the panic report when the host's handler did not take the panic.
inline constexpr std::string_view kPanicSupportLine =
    "Please report this crash to the Zelto maintainers with the log above.";

// How long the hook waits for a handler on the helper thread, and how long it lets the host
// finish (e.g. an upload) after the handler returned, before aborting.
struct PanicTimings {
  std::chrono::milliseconds handler_timeout{5000};
  std::chrono::milliseconds linger_after_handler{2000};
};
// Tests shorten these; production keeps the defaults.
void set_panic_timings_for_testing(PanicTimings timings);

// Installs the host-facing hook once per process (also routes the C boundary's broken
// invariants into the panic road). Called by the first zeltoffi_zelto_set_panic_handler.
void install_panic_hook_once();

// Whether a handler is installed now.
bool has_panic_handler();

}  // namespace zelto::ffi
