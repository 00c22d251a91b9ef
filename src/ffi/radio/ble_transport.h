// The Bluetooth LE seam of the C interface: a host's two callback tables as the transport's
// platform interfaces, and the host's event calls as host events. Each platform object holds its
// host context (given back on the release thread when the object goes) and its own copy of the
// table, which was checked whole before it was taken.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "ffi/instance/release_callback.h"
#include "transport_ble/events.h"
#include "transport_ble/platform.h"
#include "zelto.h"

// The host's handle: one sender of the transport's host events.
struct BleTransportHandle {
  zelto::transport_ble::HostEventSender sender;
};

namespace zelto::ffi {

// Whether every entry is set; each missing one is named on standard error.
bool check_ble_client_callbacks(const BleClientCallbacks_t& table);
bool check_ble_server_callbacks(const BleServerCallbacks_t& table);

class FfiBleClientPlatform final : public transport_ble::BleClientFfi {
 public:
  // `table` has passed `check_ble_client_callbacks`.
  FfiBleClientPlatform(RetainedContext context, const BleClientCallbacks_t& table)
      : context_(std::move(context)), table_(table) {}

  void start_scanning(const std::array<std::uint8_t, 16>& service, std::span<const std::uint8_t> announce) override;
  void stop_scanning() override;
  transport_ble::OnlineState scanning_state() override;
  void connect_peripheral(const transport_ble::DeviceId& device) override;
  void disconnect_peripheral(const transport_ble::DeviceId& device) override;
  transport_ble::GattSendResult write_to_peripheral(transport_ble::SendType type, const transport_ble::DeviceId& device,
                                                    std::span<const std::uint8_t> bytes) override;
  transport_ble::L2capSendResult send_l2cap_to_peripheral(const transport_ble::DeviceId& device,
                                                          std::span<const std::uint8_t> bytes) override;
  transport_ble::L2capReadResult read_l2cap_from_peripheral(const transport_ble::DeviceId& device,
                                                            std::span<std::uint8_t> buffer) override;
  void test_flush(bool) override {}

 private:
  RetainedContext context_;
  const BleClientCallbacks_t table_;
};

class FfiBleServerPlatform final : public transport_ble::BleServerFfi {
 public:
  FfiBleServerPlatform(RetainedContext context, const BleServerCallbacks_t& table)
      : context_(std::move(context)), table_(table) {}

  void start_advertising(const std::array<std::uint8_t, 16>& service, std::span<const std::uint8_t> announce) override;
  void stop_advertising() override;
  transport_ble::OnlineState advertising_state() override;
  transport_ble::GattSendResult notify_to_central(transport_ble::SendType type, const transport_ble::DeviceId& device,
                                                  std::span<const std::uint8_t> bytes) override;
  transport_ble::L2capSendResult send_l2cap_to_central(const transport_ble::DeviceId& device,
                                                       std::span<const std::uint8_t> bytes) override;
  transport_ble::L2capReadResult read_l2cap_from_central(const transport_ble::DeviceId& device,
                                                         std::span<std::uint8_t> buffer) override;
  void test_flush(bool) override {}

 private:
  RetainedContext context_;
  const BleServerCallbacks_t table_;
};

// The result a host's GATT write or notification gave: bit 0 of each byte.
transport_ble::GattSendResult gatt_result_from_host(BleWriteOutcome_t outcome) noexcept;

}  // namespace zelto::ffi
