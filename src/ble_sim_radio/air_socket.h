// The air across processes: one process runs a `SimAir` and serves it on a Unix-domain socket;
// a radio in another process joins it as an `AirClient`, a device of that air whose platform
// calls are answered over the socket and whose events come back over it. Two processes' radios
// thus meet as if they shared one air. Only the socket's owner may connect: the socket is made
// 0600, in a directory the caller keeps private.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ble_sim_radio/air.h"
#include "transport_ble/events.h"
#include "transport_ble/platform.h"

namespace zelto::ble_sim_radio {

class AirServer {
 public:
  // Serves `air`, which must outlive the server, at `path`.
  static std::expected<std::unique_ptr<AirServer>, std::string> listen(SimAir& air, const std::filesystem::path& path);
  // Closes the socket and every connection (their devices leave the air) and joins its threads.
  ~AirServer();
  AirServer(const AirServer&) = delete;
  AirServer& operator=(const AirServer&) = delete;

  struct Connection;

 private:
  AirServer(SimAir& air, int listener, std::filesystem::path path);
  void accept_loop();

  SimAir& air_;
  const int listener_;
  const std::filesystem::path path_;
  std::mutex mutex_;
  bool closing_ = false;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::thread acceptor_;
};

// One device on a served air, in this process. Calls wait for the server's answer; once the
// connection is gone they answer as a radio that has gone (off, nothing written, the channel
// failed) and the device's event channel ends.
class AirClient final : public transport_ble::BleClientFfi, public transport_ble::BleServerFfi {
 public:
  static std::expected<std::shared_ptr<AirClient>, std::string> connect(const std::filesystem::path& path,
                                                                         const transport_ble::DeviceId& id,
                                                                         DeviceSettings settings,
                                                                         transport_ble::HostEventSender events);
  // Leaves the air: the server takes the device off it.
  ~AirClient() override;
  AirClient(const AirClient&) = delete;
  AirClient& operator=(const AirClient&) = delete;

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
  AirClient(int fd, transport_ble::HostEventSender events);
  // The answer's payload; none once the connection is gone.
  std::optional<std::vector<std::uint8_t>> call(std::vector<std::uint8_t> request);
  void read_loop();

  const int fd_;
  std::optional<transport_ble::HostEventSender> events_;
  std::mutex calls_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::optional<std::vector<std::uint8_t>> answer_;
  bool closed_ = false;
  std::thread reader_;
};

}  // namespace zelto::ble_sim_radio
