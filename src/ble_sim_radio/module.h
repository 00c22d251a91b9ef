// The simulated radio as a host radio layer: its module entry (start the module, create and
// destroy one instance's radio) fills the C interface's two Bluetooth LE callback tables over a
// device on the air and reports what the air did through the C interface's event functions, as
// a host with a real Bluetooth stack does. The C interface reaches the radio only through those
// tables and events.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "ble_sim_radio/air.h"
#include "utils/task_executor.h"
#include "zelto.h"

namespace zelto::ble_sim_radio {

// The C interface's Bluetooth LE entry points, as a host layer calls them; the library hands its
// own exported functions over.
struct HostSeam {
  decltype(&zelto_add_ble_transport) add_ble_transport;
  decltype(&zelto_ble_transport_free_handle) free_handle;
  decltype(&ble_scanning_state_changed) scanning_state_changed;
  decltype(&zelto_transports_ble_advertisement_heard) advertisement_heard;
  decltype(&ble_connection_state_changed) connection_state_changed;
  decltype(&ble_received_from_peripheral) received_from_peripheral;
  decltype(&ble_peripheral_mtu_updated) peripheral_mtu_updated;
  decltype(&ble_peripheral_ready_to_send) peripheral_ready_to_send;
  decltype(&ble_peripheral_l2cap_ready_to_send) peripheral_l2cap_ready_to_send;
  decltype(&ble_peripheral_l2cap_data_available) peripheral_l2cap_data_available;
  decltype(&ble_advertising_state_changed) advertising_state_changed;
  decltype(&ble_central_unsubscribed) central_unsubscribed;
  decltype(&ble_central_finished_connecting) central_finished_connecting;
  decltype(&ble_received_from_central) received_from_central;
  decltype(&ble_central_mtu_updated) central_mtu_updated;
  decltype(&ble_central_ready_to_send) central_ready_to_send;
  decltype(&ble_central_l2cap_ready_to_send) central_l2cap_ready_to_send;
  decltype(&ble_central_l2cap_data_available) central_l2cap_data_available;
  // Where the layer's own log lines go.
  decltype(&zelto_log) log;
};

// One instance's radio: the context of both callback tables.
struct SimPlatform;

// The callback tables every simulated platform registers.
BleClientCallbacks_t sim_client_callbacks() noexcept;
BleServerCallbacks_t sim_server_callbacks() noexcept;

// One air and the instances' radios on it.
class SimModule {
 public:
  SimModule(AirSettings settings, utils::TaskExecutor executor, HostSeam seam);
  SimModule(const SimModule&) = delete;
  SimModule& operator=(const SimModule&) = delete;

  // Puts a device on the air for `instance` and registers its tables with the instance; the
  // platform handle it returns is given back to `destroy`. With `air_socket` the device joins the
  // air served there (another process's) instead of this module's own. Fails (with the code the
  // module entry reports) when the instance refuses the tables (1) or the served air cannot be
  // reached (2).
  std::expected<SimPlatform*, std::int32_t> create(const Zelto_t* instance, const transport_ble::DeviceId& id,
                                                   DeviceSettings device = {},
                                                   const std::optional<std::filesystem::path>& air_socket = std::nullopt);
  // Silences the radio's reports (the C interface hears nothing from it afterwards), takes its
  // device off the air and lets the transport handle go once no report holds it.
  void destroy(SimPlatform* platform);

  SimAir& air() noexcept { return air_; }

 private:
  utils::TaskExecutor executor_;
  HostSeam seam_;
  SimAir air_;
};

// ---------------------------------------------------------------- the process's module entry

// One instance's radio: the device it is (its MTU, latency and loss) and, given, the socket of
// another process's air it joins instead of the module's own. Each instance brings its own, so
// instances of one process can differ.
struct RadioSettings {
  DeviceSettings device;
  std::optional<std::filesystem::path> air_socket;
};

// Starts the module once per process: the transports thread ("zelto-transports", on which every
// radio is made and destroyed) and an air run by a thread of its own, adding no latency or loss
// of its own (its links take their ends'). Later calls start nothing. Error codes are never set:
// the entry succeeds whenever it returns.
std::expected<void, std::int32_t> init(const HostSeam& seam);
// A radio for `instance` with a fresh device identifier, made on the transports thread while the
// caller waits. Before `init` the process ends.
std::expected<SimPlatform*, std::int32_t> ble_create(const Zelto_t* instance, const RadioSettings& settings = {});
std::expected<void, std::int32_t> ble_destroy(SimPlatform* platform);

}  // namespace zelto::ble_sim_radio
