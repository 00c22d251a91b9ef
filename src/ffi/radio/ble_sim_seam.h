#pragma once

#include "ble_sim_radio/module.h"

namespace zelto::ffi {

// The exported Bluetooth LE functions, for the simulated radio's module entry.
ble_sim_radio::HostSeam ble_host_seam() noexcept;

}  // namespace zelto::ffi
