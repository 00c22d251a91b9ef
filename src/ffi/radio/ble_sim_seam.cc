// The C interface's Bluetooth LE entry points as the simulated radio's module reaches them: the
// exported functions themselves, so the radio drives the seam exactly as any host does.
#include "ffi/radio/ble_sim_seam.h"

namespace zelto::ffi {

ble_sim_radio::HostSeam ble_host_seam() noexcept {
  return ble_sim_radio::HostSeam{
      zelto_add_ble_transport,
      zelto_ble_transport_free_handle,
      ble_scanning_state_changed,
      zelto_transports_ble_advertisement_heard,
      ble_connection_state_changed,
      ble_received_from_peripheral,
      ble_peripheral_mtu_updated,
      ble_peripheral_ready_to_send,
      ble_peripheral_l2cap_ready_to_send,
      ble_peripheral_l2cap_data_available,
      ble_advertising_state_changed,
      ble_central_unsubscribed,
      ble_central_finished_connecting,
      ble_received_from_central,
      ble_central_mtu_updated,
      ble_central_ready_to_send,
      ble_central_l2cap_ready_to_send,
      ble_central_l2cap_data_available,
      zelto_log,
  };
}

}  // namespace zelto::ffi
