// The GATT service a simulated peripheral publishes, as the radio layers of real hosts publish it:
// six characteristics of fixed UUIDs and the L2CAP PSM as two big-endian bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "transport_ble/platform.h"

namespace zelto::ble_sim_radio {

using Uuid = std::array<std::uint8_t, 16>;

// Data, central to peripheral (send type 1), write without response.
inline constexpr Uuid kCharWrite = {0x21, 0x09, 0x8F, 0xDF, 0xEE, 0xBF, 0x4A, 0x35,
                                    0x8A, 0x90, 0xFA, 0x7E, 0x31, 0xF5, 0x46, 0x35};
// Control, central to peripheral (send type 2), write without response.
inline constexpr Uuid kCharControlWrite = {0xCA, 0x1E, 0x82, 0xB6, 0x74, 0x9A, 0x4E, 0xD1,
                                           0xA3, 0xE4, 0x75, 0xE5, 0x87, 0xCA, 0x58, 0xBE};
// Data, peripheral to central (send type 1), notify.
inline constexpr Uuid kCharRead = {0x95, 0xF2, 0x93, 0xB1, 0x19, 0x23, 0x47, 0x0F,
                                   0xB8, 0xEB, 0x76, 0x12, 0x67, 0x9B, 0x1E, 0xDF};
// Control, peripheral to central (send type 2), notify.
inline constexpr Uuid kCharControlRead = {0x4C, 0x5B, 0x8F, 0xF9, 0xAF, 0x58, 0x41, 0xE2,
                                          0xA7, 0x05, 0x43, 0xE6, 0x25, 0x0D, 0x89, 0x03};
// The peripheral's L2CAP PSM, read.
inline constexpr Uuid kCharPsm = {0x0F, 0xE9, 0xEE, 0x12, 0x16, 0x04, 0x4F, 0xA7,
                                  0x93, 0x8A, 0x7C, 0x3A, 0xD1, 0x85, 0xB6, 0xF6};
// The central's announce, written once per connection (with response).
inline constexpr Uuid kCharAnnounce = {0xB6, 0x9B, 0xEE, 0x36, 0xD2, 0x05, 0x48, 0xFC,
                                       0x9D, 0x71, 0x7D, 0xAC, 0xD7, 0x97, 0xBB, 0x7A};

// The characteristic a GATT payload of `type` travels on, from the central or from the peripheral.
Uuid characteristic_for(transport_ble::SendType type, bool from_central) noexcept;
// The send type of a write a peripheral receives: control on the control-write characteristic,
// data on any other but the announce one; none for the announce.
std::optional<transport_ble::SendType> send_type_of_write(const Uuid& characteristic) noexcept;

// The PSM characteristic's value: the PSM, most significant byte first.
std::array<std::uint8_t, 2> psm_value(std::uint16_t psm) noexcept;
// A central takes only a value of exactly two bytes.
std::optional<std::uint16_t> parse_psm(std::span<const std::uint8_t> value) noexcept;

}  // namespace zelto::ble_sim_radio
