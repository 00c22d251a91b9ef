// DNS names and record data in wire form, uncompressed: the form the platform's DNS-SD service
// takes for registered and reconfirmed records.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::discovery_mdns::system {

using WireBytes = std::vector<std::uint8_t>;

// A dotted name as length-prefixed labels ending with the root label; with or without its final
// dot it encodes the same. It is first read as an internationalised name (non-ASCII labels in
// their ASCII form, letters folded to lower case; a label beginning with "_" is taken as
// written); when that reading refuses it, as it refuses an underscore inside a label, every label
// is taken as written. Empty labels, labels over 63 bytes and names over 255 bytes are refused.
std::expected<WireBytes, std::string> encode_dns_name(std::string_view name);

// Priority, weight and port in network byte order, then the target name.
std::expected<WireBytes, std::string> encode_srv(std::uint16_t priority, std::uint16_t weight, std::uint16_t port,
                                                 std::string_view target);

}  // namespace zelto::discovery_mdns::system
