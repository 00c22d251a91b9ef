/*
 * Picks the characteristic for a send type and direction, finds the send type of an incoming
 * write, and turns a PSM into two bytes and back, without any state.
 */
#include "ble_sim_radio/gatt_layout.h"

namespace zelto::ble_sim_radio {

using transport_ble::SendType;

Uuid characteristic_for(SendType type, bool from_central) noexcept {
  if (from_central) return type == SendType::Control ? kCharControlWrite : kCharWrite;
  return type == SendType::Control ? kCharControlRead : kCharRead;
}

std::optional<SendType> send_type_of_write(const Uuid& characteristic) noexcept {
  if (characteristic == kCharAnnounce) return std::nullopt;
  return characteristic == kCharControlWrite ? SendType::Control : SendType::Data;
}

std::array<std::uint8_t, 2> psm_value(std::uint16_t psm) noexcept {
  return {static_cast<std::uint8_t>(psm >> 8), static_cast<std::uint8_t>(psm & 0xFF)};
}

std::optional<std::uint16_t> parse_psm(std::span<const std::uint8_t> value) noexcept {
  if (value.size() != 2) return std::nullopt;
  // Bytes 0x12 and 0x34 give 0x1234; `value[0]` widens to int before the shift, so no bits are
  // lost.
  return static_cast<std::uint16_t>((value[0] << 8) | value[1]);
}

}  // namespace zelto::ble_sim_radio
