// The seam between the Bluetooth LE transport and the host's radio layer: the two interfaces the
// host implements (the central's and the peripheral's), in slot order, and the values that cross
// them. Nothing here touches a radio; a host layer (a real stack or the simulated radio) sits on
// the other side.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transports/announce/announce.h"

namespace zelto::transport_ble {

// The platform's identifier of a remote peripheral or central: 16 bytes.
struct DeviceId {
  std::array<std::uint8_t, 16> bytes{};

  // The hyphenated UUID form, lower case: "00112233-4455-6677-8899-aabbccddeeff".
  std::string display() const;
  std::string debug() const { return "DeviceId(" + display() + ")"; }
  friend bool operator==(const DeviceId&, const DeviceId&) = default;
  friend auto operator<=>(const DeviceId&, const DeviceId&) = default;
};

// The 16 bytes as a hyphenated lower-case UUID.
std::string uuid_text(const std::array<std::uint8_t, 16>& bytes);

// The GATT service both roles use: twelve fixed bytes, then the app name's hash, most significant
// byte first, so peers of one app and sync group scan for and advertise one UUID.
std::array<std::uint8_t, 16> service_uuid(const transports::AppName& app);

// The scanning or advertising state a platform reports: 1 while on, 0 otherwise.
using OnlineState = std::uint32_t;
inline constexpr OnlineState kOnline = 1;
inline constexpr OnlineState kOffline = 0;

// Which characteristic a GATT write, notification or received packet belongs to.
enum class SendType : std::uint32_t {
  // Fragments of the reliable channel.
  Data = 1,
  // Its acknowledgements.
  Control = 2,
};
// The send type with that code; nothing for an unknown one.
std::optional<SendType> send_type_from_u32(std::uint32_t code) noexcept;

// What a GATT write or notification did: whether the platform took the bytes, and whether it will
// post a ready-to-send event for the link when it can take more.
struct GattSendResult {
  bool written = false;
  bool ready_pending = false;

  // The 16-bit form of the C boundary: bit 0 written, bit 8 ready-pending.
  static GattSendResult from_bits(std::uint16_t bits) noexcept {
    return GattSendResult{(bits & 0x0001U) != 0, (bits & 0x0100U) != 0};
  }
  std::uint16_t bits() const noexcept {
    return static_cast<std::uint16_t>((written ? 0x0001U : 0U) | (ready_pending ? 0x0100U : 0U));
  }
  friend bool operator==(const GattSendResult&, const GattSendResult&) = default;
};

// The outcome of queueing bytes on a link's L2CAP channel.
struct L2capSendResult {
  enum class Kind : std::uint8_t {
    // `count` bytes were taken.
    Sent = 0,
    // Nothing was taken; an L2CAP ready-to-send event follows.
    WouldBlock = 1,
    Failed = 2,
  };
  Kind kind = Kind::Failed;
  std::size_t count = 0;

  // The host's count: above 0 taken, 0 full, negative failed. A count beyond what was offered is
  // a broken host and fails the channel rather than skip bytes that were never sent.
  static L2capSendResult from_host(std::int32_t value, std::size_t offered) noexcept;
  friend bool operator==(const L2capSendResult&, const L2capSendResult&) = default;
};

// The outcome of reading from a link's L2CAP channel into the unfilled part of a buffer.
struct L2capReadResult {
  enum class Kind : std::uint8_t {
    // `count` bytes were placed at the start of the unfilled part; 0 ends the stream.
    Read = 0,
    // Nothing available; an L2CAP data-available event follows.
    WouldBlock = 1,
    Failed = 2,
  };
  Kind kind = Kind::Failed;
  std::size_t count = 0;

  // The host's count: 0 or more read, −2 nothing available, any other negative failed. A count
  // beyond the room given fails the channel: the bytes past the room cannot be where it says.
  static L2capReadResult from_host(std::int32_t value, std::size_t room) noexcept;
  friend bool operator==(const L2capReadResult&, const L2capReadResult&) = default;
};

// The state of a central's link to one peripheral, as the host reports it.
enum class LinkState : std::uint32_t {
  Disconnected = 0,
  Connected = 1,
  Connecting = 2,
  Disconnecting = 3,
};
std::optional<LinkState> link_state_from_u32(std::uint32_t code) noexcept;
std::string_view link_state_name(LinkState state) noexcept;

// The status that comes with a state change; the host passes a negative value when it has none.
using GattStatus = std::optional<std::int32_t>;
inline GattStatus gatt_status_from_host(std::int32_t value) noexcept {
  return value < 0 ? GattStatus{} : GattStatus{value};
}
// The remote peer itself ended the connection.
inline constexpr std::int32_t kGattStatusPeerTerminated = 19;

// The received signal strength a host reports; absent when it is above 20 or not a number, the
// values hosts use for "unknown".
std::optional<float> rssi_from_host(float value) noexcept;

// The central role's view of the radio. Every operation is synchronous and returns at once; GATT
// writes are made while the caller holds the lock of the link concerned.
class BleClientFfi {
 public:
  virtual ~BleClientFfi() = default;
  // Scans for the service and keeps the announce to hand it to each peripheral it connects to.
  virtual void start_scanning(const std::array<std::uint8_t, 16>& service, std::span<const std::uint8_t> announce) = 0;
  virtual void stop_scanning() = 0;
  virtual OnlineState scanning_state() = 0;
  // The outcome arrives as connection-state events.
  virtual void connect_peripheral(const DeviceId& device) = 0;
  // Closes GATT and L2CAP; `Disconnecting`, later `Disconnected` follow.
  virtual void disconnect_peripheral(const DeviceId& device) = 0;
  // One write without response on the data or control characteristic.
  virtual GattSendResult write_to_peripheral(SendType type, const DeviceId& device, std::span<const std::uint8_t> bytes) = 0;
  virtual L2capSendResult send_l2cap_to_peripheral(const DeviceId& device, std::span<const std::uint8_t> bytes) = 0;
  // `buffer` is the unfilled part of the caller's buffer, zero-filled.
  virtual L2capReadResult read_l2cap_from_peripheral(const DeviceId& device, std::span<std::uint8_t> buffer) = 0;
  virtual void test_flush(bool flag) = 0;
};

// The peripheral role's view of the radio.
class BleServerFfi {
 public:
  virtual ~BleServerFfi() = default;
  // Publishes the service and advertises the announce as the advertised name.
  virtual void start_advertising(const std::array<std::uint8_t, 16>& service, std::span<const std::uint8_t> announce) = 0;
  virtual void stop_advertising() = 0;
  virtual OnlineState advertising_state() = 0;
  // One notification on the read or control-read characteristic.
  virtual GattSendResult notify_to_central(SendType type, const DeviceId& device, std::span<const std::uint8_t> bytes) = 0;
  virtual L2capSendResult send_l2cap_to_central(const DeviceId& device, std::span<const std::uint8_t> bytes) = 0;
  virtual L2capReadResult read_l2cap_from_central(const DeviceId& device, std::span<std::uint8_t> buffer) = 0;
  virtual void test_flush(bool flag) = 0;
};

}  // namespace zelto::transport_ble
