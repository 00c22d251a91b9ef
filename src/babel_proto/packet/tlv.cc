/*
 * Turns type bytes of Babel packets into ids, names ids and records for display, and clears
 * address bits beyond a prefix length. The two from-wire functions refuse unassigned numbers,
 * while the to_string functions still print a text for them. PacketState::starting_from gives the
 * state that a packet begins with.
 */
#include "babel_proto/packet/tlv.h"

#include <fmt/format.h>

namespace zelto::babel_proto::tlv {

std::optional<TlvId> tlv_id_from_wire(std::uint8_t type) noexcept {
  // Every other byte has an enumerator or lies in the experimental range, so 224 to 254 pass here
  // although only the two ends are named.
  if (type >= 20 && type <= 223) return std::nullopt;
  return static_cast<TlvId>(type);
}

std::string to_string(TlvId id) {
  const auto n = static_cast<std::uint8_t>(id);
  static constexpr const char* kNames[] = {
      "Pad1",      "PadN",      "AckRequest", "Ack",       "Hello",     "Ihu", "RouterId",
      "NextHop",   "Update",    "RouteRequest", "SeqnoRequest", "TsPc", "Hmac", "Reserved0",
      "Reserved1", "Reserved2", "Mac",        "Pc",        "ChallengeRequest", "ChallengeReply"};
  // The array is indexed by wire number, so its order must follow TlvId.
  if (n < 20) return kNames[n];
  // Must come before the next test, which would otherwise print 255 as Experimental31; 231 gives
  // Experimental7.
  if (n == 255) return "ReservedExpansion";
  if (n >= 224) return fmt::format("Experimental{}", n - 224);
  return fmt::format("Unassigned{}", n);
}

std::optional<SubTlvId> sub_tlv_id_from_wire(std::uint8_t type) noexcept {
  if ((type >= 4 && type <= 111) || (type >= 129 && type <= 239)) return std::nullopt;
  return static_cast<SubTlvId>(type);
}

std::string to_string(SubTlvId id) {
  const auto n = static_cast<std::uint8_t>(id);
  switch (n) {
    case 0: return "Pad1";
    case 1: return "PadN";
    case 2: return "Diversity";
    case 3: return "Timestamp";
    case 127: return "ReservedExpansion0";
    case 128: return "SourcePrefix";
    case 255: return "ReservedExpansion1";
    default: break;
  }
  if (n >= 112 && n <= 126) return fmt::format("Experimental{}", n - 112);
  // The second experimental block continues the numbering of the first, which ends at 14: 243
  // gives Experimental18.
  if (n >= 240 && n <= 254) return fmt::format("Experimental{}", n - 240 + 15);
  return fmt::format("Unassigned{}", n);
}

std::string to_string(const SubTlvError& error) {
  // The texts are fixed, digit included: log searches match them whole.
  switch (error.kind) {
    case SubTlvError::Kind::KnownMandatory: return "Encountered known unsupported mandatory Sub-TLV: 0";
    case SubTlvError::Kind::UnknownMandatory: return "Encountered unknown unsupported mandatory Sub-TLV: 0";
  }
  return {};
}

namespace {
template <std::size_t N>
void mask_bytes(std::array<unsigned char, N>& bytes, unsigned plen) {
  for (std::size_t i = 0; i < N; ++i) {
    const unsigned bit = static_cast<unsigned>(i) * 8;
    // Also keeps plen - bit below from wrapping around. With plen 20, bytes 0 and 1 stay, byte 2
    // is masked with 0xF0 and byte 3 becomes 0.
    if (bit >= plen) {
      bytes[i] = 0;
    } else if (plen - bit < 8) {
      bytes[i] &= static_cast<unsigned char>(0xFF << (8 - (plen - bit)));
    }
  }
}
}  // namespace

IpAddress mask_address(const IpAddress& address, std::uint8_t plen) {
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    mask_bytes(bytes, plen);
    return boost::asio::ip::address_v4(bytes);
  }
  auto bytes = address.to_v6().to_bytes();
  mask_bytes(bytes, plen);
  return boost::asio::ip::address_v6(bytes);
}

std::string_view kind_name(const Tlv& tlv) noexcept {
  static constexpr std::string_view kNames[] = {"Hello",          "Ihu",          "Update",
                                                "PrefixRetraction", "WildcardRetraction", "RouteRequest",
                                                "WildcardRouteRequest", "SeqnoRequest", "AckRequest",
                                                "Ack"};
  // The names must stand in the order of the alternatives in Tlv.
  return kNames[tlv.index()];
}

PacketState PacketState::starting_from(const IpAddress& source) {
  PacketState state;
  state.source = source;
  // Only the next hop of the source's own family is known at the start; the other stays unset.
  if (source.is_v4()) state.next_hop_v4 = source.to_v4();
  if (source.is_v6()) state.next_hop_v6 = source.to_v6();
  return state;
}

}  // namespace zelto::babel_proto::tlv
