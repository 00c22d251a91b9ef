// Turns one received Babel packet into its records, in packet order.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "babel_proto/packet/tlv.h"

namespace zelto::babel_proto::tlv::parser {

// Only the header can make a packet fail; past it a malformed TLV ends the record list instead.
enum class ParseError : std::uint8_t {
  Empty,
  BadMagic,
  BadVersion,
  ShortHeader,  // no room for the body length
  ShortBody,    // fewer bytes than the body length announces
};
std::string_view to_string(ParseError error) noexcept;

// `bytes` is exactly one packet, `source` the neighbour that sent it. Bytes past the announced
// body (a trailer) are never read.
std::expected<std::vector<Tlv>, ParseError> parse_babel_packet(std::span<const std::uint8_t> bytes,
                                                               const IpAddress& source);

}  // namespace zelto::babel_proto::tlv::parser
