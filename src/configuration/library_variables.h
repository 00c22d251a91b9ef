// The ZELTO_ environment variables that the library reads itself and that are no system
// parameters. The environment layer passes over them in silence: each is read where it is used,
// and a warning that it "is being ignored" would only mislead. The CTest test
// `library_variables` keeps this list and the names the sources read alike.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace zelto::configuration {

inline constexpr std::array<std::string_view, 11> kLibraryVariables = {
    "ZELTO_LOG",                                // logging/tracing_config.h: the on-disk branch's filter
    "ZELTO_LOG_FILE",                           // logging/lume_peer.cc: the host branch's plain log file
    "ZELTO_DISABLE_ALWAYS_DEBUG_ON_DISK_LOGS",  // logging/lume_peer.cc
    "ZELTO_PANIC_WITH_FULL_STACK_TRACE",        // logging/panic.cc
    "ZELTO_KRON_WORKER_THREADS",                // runtime/instance_runtime.cc: an instance's workers
    "ZELTO_OTEL_API_KEY",                       // metrics_exporters/otlp/exporter.cc
    "ZELTO_BLE_SIM",                            // ffi/radio/ble_sim_platform.h: the simulated radio
    "ZELTO_BLE_SIM_AIR",
    "ZELTO_BLE_SIM_MTU",
    "ZELTO_BLE_SIM_LOSS_PERCENT",
    "ZELTO_BLE_SIM_LATENCY_MS",
};

// Whether `variable` (the whole name, compared as the process environment does) is one of them.
constexpr bool is_library_variable(std::string_view variable) noexcept {
  return std::find(kLibraryVariables.begin(), kLibraryVariables.end(), variable) != kLibraryVariables.end();
}

}  // namespace zelto::configuration
