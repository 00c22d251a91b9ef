/*
 * Chooses which advertised bytes carry a peer's announce and decodes them to text. The choice is
 * made on borrowed spans; the bytes are copied only when the text is built, so the caller's
 * buffers must stay valid for the call.
 */
#include "transport_ble/announce.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "text_utils/utf8.h"

namespace zelto::transport_ble {

namespace {

constexpr std::string_view kAnnounceTarget = "zelto_transport_ble::announce";

using Bytes = std::optional<std::span<const std::uint8_t>>;

std::string hex_or_none(const Bytes& bytes) {
  if (!bytes) return "None";
  std::string out;
  for (auto b : *bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The manufacturer data after this protocol's company identifier, the device name when the data
// belongs to another company or is too short to say.
Bytes announce_source(const Bytes& manufacturer_data, bool has_company_id, const Bytes& device_name) {
  if (!manufacturer_data) return device_name;
  // Without an identifier in front, the data is the announce from its first byte, even when it is
  // empty.
  if (!has_company_id) return manufacturer_data;
  const auto data = *manufacturer_data;
  if (data.size() < 2) return device_name;
  // The low byte comes first: 0x34 0x12 reads as 0x1234.
  const auto company = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
  if (company != kCompanyId) {
    ZLOG_TRACE(kAnnounceTarget, "BLE advertisment with non-ZELTO company ID in manufacturer data, skipping",
               logging::field("company_id", static_cast<std::uint64_t>((data[0] << 8) | data[1])));
    return device_name;
  }
  // Data of exactly two bytes leaves an empty span, which is still a source: the caller gets an
  // empty string, not none.
  return data.subspan(2);
}

}  // namespace

std::optional<std::string> extract_announce_string(Bytes manufacturer_data, bool has_company_id, Bytes device_name) {
  ZLOG_TRACE(kAnnounceTarget, "extract_announce_string", logging::field("manufacturer_data", hex_or_none(manufacturer_data)),
             logging::field("name", hex_or_none(device_name)));
  const Bytes source = announce_source(manufacturer_data, has_company_id, device_name);
  std::optional<std::string> result;
  if (source) result = text_utils::utf8_lossy(*source);
  ZLOG_TRACE(kAnnounceTarget, "extract_announce_string result", logging::field("result", result ? *result : "None"));
  return result;
}

}  // namespace zelto::transport_ble
