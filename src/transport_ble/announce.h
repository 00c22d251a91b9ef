// The announce string of a heard advertisement: in the manufacturer data when there is some
// (behind this protocol's company identifier when the host includes one), otherwise in the
// advertised device name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zelto::transport_ble {

// The company identifier an advertisement of this protocol carries in its manufacturer data.
inline constexpr std::uint16_t kCompanyId = 0x0000;

// With `has_company_id`, the manufacturer data begins with a little-endian company identifier;
// data of another company falls back to the device name. The text is decoded as UTF-8 with each
// invalid sequence replaced, never refused; none when the chosen source is absent.
std::optional<std::string> extract_announce_string(std::optional<std::span<const std::uint8_t>> manufacturer_data,
                                                   bool has_company_id,
                                                   std::optional<std::span<const std::uint8_t>> device_name);

}  // namespace zelto::transport_ble
