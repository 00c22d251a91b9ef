// A simulated Bluetooth LE radio for one process: devices that scan and advertise, the central's
// connection walk up to a ready link, writes and notifications under flow control, L2CAP byte
// pipes, and a model of the air itself (the MTU a link negotiates within 20 … 512, lost GATT
// packets, refused writes and latency, all on the clock abstraction so tests run it on virtual
// time). Each device is a host radio layer behind the transport's two platform interfaces: it
// answers their calls at once and reports everything else as host events on the device's
// channel, as a real host layer would. Nothing here reaches a real radio.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "time/instant.h"
#include "transport_ble/events.h"
#include "transport_ble/platform.h"
#include "utils/task_executor.h"

namespace zelto::ble_sim_radio {

// A link's latency and loss are the worse of its air's and its two ends' (each device's own, in
// `DeviceSettings`): a link is as good as the worst part of it, and two ends alike get exactly
// what they ask for.
struct AirSettings {
  // From a write (or a connect, a disconnect) to its effect at the other end.
  time::Duration latency = std::chrono::milliseconds(5);
  // Share of GATT writes and notifications lost on the way (L2CAP is reliable).
  double loss = 0;
  // GATT packets one direction of a link holds in flight: the one that fills it is taken with a
  // ready event to come, one beyond it is refused with one.
  std::size_t gatt_capacity = 4;
  // Bytes one direction of an L2CAP channel buffers before a send takes nothing.
  std::size_t l2cap_capacity = 4096;
  // How often a scanning central hears each advertising peripheral of its service.
  time::Duration advertising_interval = std::chrono::milliseconds(100);
  // Of the loss: the same seed loses the same packets.
  std::uint32_t seed = 1;
};

struct DeviceSettings {
  // The largest MTU this device negotiates; a link takes the smaller of its two ends', within
  // 20 … 512.
  std::uint32_t max_mtu = 185;
  // Whether the device offers L2CAP; a link runs over it when both ends do.
  bool l2cap = false;
  // This device's own latency and share of lost GATT packets.
  time::Duration latency{};
  double loss = 0;
};

class SimRadio;

class SimAir {
 public:
  SimAir(AirSettings settings, utils::TaskExecutor executor);
  // Stops every timer of the air; devices still held stay, silent.
  ~SimAir();
  SimAir(const SimAir&) = delete;
  SimAir& operator=(const SimAir&) = delete;

  // A device whose events go to `events`. Dropping the radio takes the device off the air: its
  // links end as if its peers had gone out of range.
  std::shared_ptr<SimRadio> add_device(const transport_ble::DeviceId& id, DeviceSettings settings,
                                       transport_ble::HostEventSender events);

  // The peripheral ends its link to the central: the central sees the remote end it (status 19).
  void peripheral_terminates(const transport_ble::DeviceId& peripheral, const transport_ble::DeviceId& central);
  // The link renegotiates its MTU (kept within 20 … 512); both ends are told.
  void renegotiate_mtu(const transport_ble::DeviceId& central, const transport_ble::DeviceId& peripheral,
                       std::uint32_t mtu);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// One device on the air: the central's and the peripheral's platform interfaces in one.
class SimRadio final : public transport_ble::BleClientFfi, public transport_ble::BleServerFfi {
 public:
  SimRadio(std::shared_ptr<SimAir::Core> core, transport_ble::DeviceId id) : core_(std::move(core)), id_(id) {}
  ~SimRadio() override;
  SimRadio(const SimRadio&) = delete;
  SimRadio& operator=(const SimRadio&) = delete;

  const transport_ble::DeviceId& id() const noexcept { return id_; }

  // Central.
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

  // Peripheral.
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
  std::shared_ptr<SimAir::Core> core_;
  transport_ble::DeviceId id_;
};

}  // namespace zelto::ble_sim_radio
