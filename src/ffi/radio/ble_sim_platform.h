// The simulated Bluetooth LE radio as an instance's platform layer, when the environment selects
// it: machines without a radio (and tests) then run the Bluetooth LE transport over the simulated
// air, in this process or served by another on a Unix-domain socket. Off unless selected; without
// it this platform has no Bluetooth LE transport.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ble_sim_radio/module.h"
#include "core/transport_sync/platform.h"

namespace zelto::ffi {

class Zelto;

// The environment variables that select and shape the simulated radio.
inline constexpr const char* kBleSimEnv = "ZELTO_BLE_SIM";
inline constexpr const char* kBleSimAirEnv = "ZELTO_BLE_SIM_AIR";
inline constexpr const char* kBleSimMtuEnv = "ZELTO_BLE_SIM_MTU";
inline constexpr const char* kBleSimLossEnv = "ZELTO_BLE_SIM_LOSS_PERCENT";
inline constexpr const char* kBleSimLatencyEnv = "ZELTO_BLE_SIM_LATENCY_MS";

// A variable's value, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The radio the variables ask for; nothing when the radio is not selected
// (`ZELTO_BLE_SIM` unset or "0", and no air socket), and the reason when a value does not read.
std::expected<std::optional<ble_sim_radio::RadioSettings>, std::string> sim_radio_selection(const EnvLookup& env);
std::expected<std::optional<ble_sim_radio::RadioSettings>, std::string> sim_radio_selection_from_environment();

// One instance's platform layer over the process's simulated radio module, with the radio's
// settings read when that instance opened: instances of one process each have their own.
class SimRadioPlatform final : public core::transport_sync::PlatformTransports {
 public:
  explicit SimRadioPlatform(ble_sim_radio::RadioSettings settings) : settings_(std::move(settings)) {}
  // The instance the radio registers with; until then a create answers Unavailable.
  void attach(std::weak_ptr<Zelto> instance) { instance_ = std::move(instance); }

  std::expected<void, core::transport_sync::SdkTransportsError> init() const override;
  std::expected<core::transport_sync::BleHandle, core::transport_sync::SdkTransportsError> ble_create() const override;
  std::expected<void, core::transport_sync::SdkTransportsError> ble_destroy(
      core::transport_sync::BleHandle handle) const override;

 private:
  const ble_sim_radio::RadioSettings settings_;
  std::weak_ptr<Zelto> instance_;
};

}  // namespace zelto::ffi
