/*
 * Turns the raw numbers a host reports into typed values and builds the service UUID from an app
 * name. Each conversion checks its range first, so a code or count the transport cannot use comes
 * out as Failed or as no value. Nothing here keeps state, so the functions can be called in any
 * order.
 */
#include "transport_ble/platform.h"

#include <cmath>

#include "types/ids/uuid.h"

namespace zelto::transport_ble {

namespace {
constexpr std::array<std::uint8_t, 12> kServicePrefix = {0x33, 0x1D, 0xCA, 0xA1, 0x39, 0x95,
                                                         0x83, 0xE8, 0x09, 0x0A, 0x63, 0x78};
}  // namespace

std::string uuid_text(const std::array<std::uint8_t, 16>& bytes) { return types::uuid_text(bytes); }

std::string DeviceId::display() const { return uuid_text(bytes); }

std::array<std::uint8_t, 16> service_uuid(const transports::AppName& app) {
  std::array<std::uint8_t, 16> out{};
  std::copy(kServicePrefix.begin(), kServicePrefix.end(), out.begin());
  // The hash has to be 4 bytes: it starts at offset 12 and must end exactly at byte 16.
  std::copy(app.hash().begin(), app.hash().end(), out.begin() + kServicePrefix.size());
  return out;
}

std::optional<SendType> send_type_from_u32(std::uint32_t code) noexcept {
  switch (code) {
    case 1:
      return SendType::Data;
    case 2:
      return SendType::Control;
    default:
      return std::nullopt;
  }
}

L2capSendResult L2capSendResult::from_host(std::int32_t value, std::size_t offered) noexcept {
  // The sign is settled before the cast, because a negative value would turn into a huge size_t.
  if (value > 0) {
    const auto count = static_cast<std::size_t>(value);
    if (count > offered) return L2capSendResult{Kind::Failed, 0};
    return L2capSendResult{Kind::Sent, count};
  }
  if (value == 0) return L2capSendResult{Kind::WouldBlock, 0};
  return L2capSendResult{Kind::Failed, 0};
}

L2capReadResult L2capReadResult::from_host(std::int32_t value, std::size_t room) noexcept {
  // Unlike in sending, 0 is a success here and becomes Read with count 0.
  if (value >= 0) {
    const auto count = static_cast<std::size_t>(value);
    if (count > room) return L2capReadResult{Kind::Failed, 0};
    return L2capReadResult{Kind::Read, count};
  }
  if (value == -2) return L2capReadResult{Kind::WouldBlock, 0};
  return L2capReadResult{Kind::Failed, 0};
}

std::optional<LinkState> link_state_from_u32(std::uint32_t code) noexcept {
  if (code > 3) return std::nullopt;
  // The cast is valid because the enumerators cover 0 to 3 without a gap.
  return static_cast<LinkState>(code);
}

std::string_view link_state_name(LinkState state) noexcept {
  switch (state) {
    case LinkState::Disconnected:
      return "Disconnected";
    case LinkState::Connected:
      return "Connected";
    case LinkState::Connecting:
      return "Connecting";
    case LinkState::Disconnecting:
      return "Disconnecting";
  }
  return "Disconnected";
}

std::optional<float> rssi_from_host(float value) noexcept {
  // NaN needs its own test, since NaN > 20 is false and would let it through.
  if (std::isnan(value) || value > 20.0F) return std::nullopt;
  return value;
}

}  // namespace zelto::transport_ble
