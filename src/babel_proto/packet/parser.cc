#include "babel_proto/packet/parser.h"

namespace zelto::babel_proto::tlv::parser {

std::string_view to_string(ParseError error) noexcept {
  switch (error) {
    case ParseError::Empty: return "empty packet";
    case ParseError::BadMagic: return "not a Babel packet (magic)";
    case ParseError::BadVersion: return "unsupported Babel version";
    case ParseError::ShortHeader: return "packet too short for its header";
    case ParseError::ShortBody: return "packet shorter than its body length";
  }
  return "unknown parse error";
}

std::expected<std::vector<Tlv>, ParseError> parse_babel_packet(std::span<const std::uint8_t> bytes,
                                                               const IpAddress& source) {
  (void)source;
  if (bytes.empty()) return std::unexpected(ParseError::Empty);
  return std::vector<Tlv>{};
}

}  // namespace zelto::babel_proto::tlv::parser
