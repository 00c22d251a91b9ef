/*
 * Reads and writes IPv6, UDP and ICMPv6 packets in network byte order. Parsing copies no payload:
 * the results are spans into the caller's buffer, which must outlive them. An inbound packet goes
 * through parse_ipv6_packet first, and its upper-layer part then goes to the UDP or ICMPv6 parser,
 * which checks lengths before the checksum. The builders work the other way, writing headers into
 * a new vector and filling in the checksum last, except for build_raw_packet, which copies a
 * finished upper layer. One checksum routine serves both directions.
 */
#include "ip_router/packet.h"

#include <algorithm>
#include <cstring>

namespace zelto::ip_router {

namespace {

std::uint16_t be16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
// The bytes are widened before shifting, since shifting a promoted int by 24 could reach its sign
// bit.
std::uint32_t be32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) noexcept {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

// One's complement sum of big-endian words. `acc` carries the sum from one buffer to the next,
// which is right only if each buffer but the last has even length; the 40-byte pseudo-header does.
std::uint32_t sum_words(Bytes b, std::uint32_t acc) noexcept {
  std::size_t i = 0;
  for (; i + 1 < b.size(); i += 2) acc += be16(b.data() + i);
  // An odd last byte counts as the high half of a word padded with zero: 0xab adds 0xab00.
  if (i < b.size()) acc += std::uint32_t{b[i]} << 8;
  // Fold now and then so that long messages cannot overflow the accumulator.
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return acc;
}

// The extension headers the fixed header may be followed by, with the generic length rule.
bool is_extension(std::uint8_t n) noexcept {
  // A number not listed ends the walk over the headers and becomes the upper protocol, as 50 (ESP)
  // and 59 (no next header) do.
  switch (n) {
    case 0:    // Hop-by-Hop options
    case 43:   // Routing
    case 44:   // Fragment
    case 51:   // Authentication
    case 60:   // Destination options
    case 135:  // Mobility
    case 139:  // Host identity
    case 140:  // Shim6
      return true;
    default:
      return false;
  }
}

}  // namespace

// Reads the first 40 bytes without a size check, so the caller must have made one. The version is
// not stored; write() always puts 6.
Ipv6Header Ipv6Header::read(Bytes b) noexcept {
  Ipv6Header h;
  // The traffic class straddles two bytes: 0x6a 0xb1 holds version 6, class 0xab and, in the last
  // four bits, the top of the flow label.
  h.traffic_class = static_cast<std::uint8_t>((b[0] & 0x0f) << 4 | b[1] >> 4);
  h.flow_label = (std::uint32_t{b[1]} & 0x0f) << 16 | std::uint32_t{b[2]} << 8 | b[3];
  h.payload_length = be16(b.data() + 4);
  h.next_header = b[6];
  h.hop_limit = b[7];
  std::memcpy(h.source.data(), b.data() + 8, 16);
  std::memcpy(h.destination.data(), b.data() + 24, 16);
  return h;
}

// `out` must have room for the 40-byte header.
void Ipv6Header::write(std::uint8_t* out) const noexcept {
  out[0] = static_cast<std::uint8_t>(0x60 | traffic_class >> 4);
  // Only 20 bits of the flow label fit: 0x12345 puts 1 into the low half of this byte, then 0x23
  // and 0x45 into the next two.
  out[1] = static_cast<std::uint8_t>((traffic_class & 0x0f) << 4 | ((flow_label >> 16) & 0x0f));
  out[2] = static_cast<std::uint8_t>(flow_label >> 8);
  out[3] = static_cast<std::uint8_t>(flow_label);
  put16(out + 4, payload_length);
  out[6] = next_header;
  out[7] = hop_limit;
  std::memcpy(out + 8, source.data(), 16);
  std::memcpy(out + 24, destination.data(), 16);
}

std::string Ipv6Header::debug() const {
  return "Ipv6Header { source: " + to_string(source) + ", destination: " + to_string(destination) +
         ", next_header: " + std::to_string(next_header) + ", hop_limit: " + std::to_string(hop_limit) +
         ", payload_length: " + std::to_string(payload_length) + ", traffic_class: " + std::to_string(traffic_class) +
         " }";
}

// Needs at least 8 bytes. Bytes 2 and 3, the checksum, are skipped; the last four are kept as one
// number, which is an MTU, a pointer, or identifier and sequence depending on the type.
Icmpv6Type Icmpv6Type::from_header(Bytes h) noexcept { return Icmpv6Type(h[0], h[1], be32(h.data() + 4)); }

Icmpv6Type::Kind Icmpv6Type::kind() const noexcept {
  switch (type_) {
    case 1: return Kind::DestinationUnreachable;
    case 2: return Kind::PacketTooBig;
    case 3: return Kind::TimeExceeded;
    case 4: return Kind::ParameterProblem;
    case 128: return Kind::EchoRequest;
    case 129: return Kind::EchoReply;
    case 133: return Kind::RouterSolicitation;
    case 134: return Kind::RouterAdvertisement;
    case 135: return Kind::NeighborSolicitation;
    case 136: return Kind::NeighborAdvertisement;
    case 137: return Kind::Redirect;
    default: return Kind::Unknown;
  }
}

// Tells build_icmpv6_packet which messages to cut to the size limit. Echo messages must return
// their data whole, and an unknown type is left as it is.
bool Icmpv6Type::truncates_payload() const noexcept {
  auto k = kind();
  return k != Kind::Unknown && k != Kind::EchoRequest && k != Kind::EchoReply;
}

// These strings are matched by text against the metric labels in metrics.cc, so a change here must
// be made there too, or the type is counted as "other".
std::string_view Icmpv6Type::label() const noexcept {
  switch (kind()) {
    case Kind::DestinationUnreachable: return "dest_unreachable";
    case Kind::PacketTooBig: return "packet_too_big";
    case Kind::TimeExceeded: return "time_exceeded";
    case Kind::ParameterProblem: return "parameter_problem";
    case Kind::EchoRequest: return "echo_request";
    case Kind::EchoReply: return "echo_reply";
    default: return "other";
  }
}

std::string Icmpv6Type::debug() const {
  switch (kind()) {
    case Kind::DestinationUnreachable: return "DestinationUnreachable(" + std::to_string(code_) + ")";
    case Kind::PacketTooBig: return "PacketTooBig { mtu: " + std::to_string(rest_) + " }";
    case Kind::TimeExceeded: return "TimeExceeded(" + std::to_string(code_) + ")";
    case Kind::ParameterProblem:
      return "ParameterProblem { code: " + std::to_string(code_) + ", pointer: " + std::to_string(rest_) + " }";
    case Kind::EchoRequest:
      return "EchoRequest { id: " + std::to_string(identifier()) + ", seq: " + std::to_string(sequence()) + " }";
    case Kind::EchoReply:
      return "EchoReply { id: " + std::to_string(identifier()) + ", seq: " + std::to_string(sequence()) + " }";
    case Kind::RouterSolicitation: return "RouterSolicitation";
    case Kind::RouterAdvertisement: return "RouterAdvertisement";
    case Kind::NeighborSolicitation: return "NeighborSolicitation";
    case Kind::NeighborAdvertisement: return "NeighborAdvertisement";
    case Kind::Redirect: return "Redirect";
    case Kind::Unknown: break;
  }
  // The raw fields are printed so that a type with no name can still be identified in a log.
  return "Unknown { type: " + std::to_string(type_) + ", code: " + std::to_string(code_) +
         ", bytes5to8: " + std::to_string(rest_) + " }";
}

std::string Ipv6ParseError::message() const {
  switch (kind) {
    case Kind::UnexpectedVersion: return "unexpected IP version (not 6)";
    case Kind::HopByHopNotAtStart: return "Hop-by-Hop header not directly after the IPv6 header";
    case Kind::AuthHeaderMalformed: return "malformed authentication header at offset " + std::to_string(layer_start);
    case Kind::FixedHeaderTooShort: return "IPv6 header cut short (" + std::to_string(present) + " bytes)";
    case Kind::PayloadTooShort: return "IPv6 payload shorter than its payload length";
    case Kind::ExtensionHeaderTooShort: return "extension header cut short at offset " + std::to_string(layer_start);
  }
  return "IPv6 parse error";
}

// Walks the extension chain from the fixed header to the upper layer. Throughout, `off` never
// passes `end`, so `end - off` cannot wrap, and each header is at least 8 bytes long, so the loop
// finishes.
std::expected<ParsedIpv6, Ipv6ParseError> parse_ipv6_packet(Bytes packet) {
  using K = Ipv6ParseError::Kind;
  // Tested before the length, so a short packet of another IP version is reported as a wrong
  // version. An empty packet has no version to test and is reported as cut short with 0 bytes
  // present.
  if (!packet.empty() && (packet[0] >> 4) != 6) return std::unexpected(Ipv6ParseError{K::UnexpectedVersion});
  if (packet.size() < kIpv6HeaderLen) {
    return std::unexpected(Ipv6ParseError{K::FixedHeaderTooShort, 0, packet.size()});
  }
  ParsedIpv6 out;
  out.header = Ipv6Header::read(packet);
  // The stated payload length sets the end, not the buffer: 100 received bytes with a payload
  // length of 20 are read up to byte 60, and the rest is ignored.
  std::size_t end = kIpv6HeaderLen + out.header.payload_length;
  if (packet.size() < end) return std::unexpected(Ipv6ParseError{K::PayloadTooShort, 0});
  std::size_t off = kIpv6HeaderLen;
  std::uint8_t next = out.header.next_header;
  while (is_extension(next)) {
    // Number 0 is valid only as the very first extension, directly at offset 40.
    if (next == 0 && off != kIpv6HeaderLen) return std::unexpected(Ipv6ParseError{K::HopByHopNotAtStart, off});
    // The next-header and length bytes must both be there before either is read.
    if (end - off < 2) return std::unexpected(Ipv6ParseError{K::ExtensionHeaderTooShort, off});
    std::size_t len;
    if (next == 44) {
      // A fragment header has a fixed size, and its second byte is not a length.
      len = 8;
    } else if (next == 51) {
      // An authentication header holds at least its 12 fixed bytes.
      if (packet[off + 1] == 0) return std::unexpected(Ipv6ParseError{K::AuthHeaderMalformed, off});
      // Authentication headers count in 4-byte units less two: a length byte of 4 gives 24 bytes,
      // and the smallest accepted, 1, gives 12.
      len = (std::size_t{packet[off + 1]} + 2) * 4;
    } else {
      // The other extensions count in 8-byte units beyond the first: a length byte of 0 gives 8
      // bytes and 2 gives 24.
      len = (std::size_t{packet[off + 1]} + 1) * 8;
    }
    if (end - off < len) return std::unexpected(Ipv6ParseError{K::ExtensionHeaderTooShort, off});
    // The number is stored beside the bytes because a header does not hold its own type; that
    // stands in the header before it.
    out.extensions.push_back(ExtensionHeader{next, off, packet.subspan(off, len)});
    next = packet[off];
    off += len;
  }
  out.upper_protocol = next;
  out.upper_offset = off;
  out.upper = packet.subspan(off, end - off);
  return out;
}

// Serves two purposes. With the checksum field zero in `message`, the result is the value to store
// there; with the field filled in, a correct message gives 0, which is what the parsers test for.
std::uint16_t upper_layer_checksum(const Ipv6Addr& source, const Ipv6Addr& destination, std::uint8_t protocol,
                                   Bytes message) noexcept {
  // Layout: 16 bytes of source, 16 of destination, a 4-byte message length, three zero bytes and
  // the protocol. The hop limit is not in it, so lowering that on the way leaves checksums valid.
  std::uint8_t pseudo[40] = {};
  std::memcpy(pseudo, source.data(), 16);
  std::memcpy(pseudo + 16, destination.data(), 16);
  put32(pseudo + 32, static_cast<std::uint32_t>(message.size()));
  pseudo[39] = protocol;
  std::uint32_t acc = sum_words(Bytes(pseudo, sizeof pseudo), 0);
  acc = sum_words(message, acc);
  return static_cast<std::uint16_t>(~acc & 0xffff);
}

std::string_view upper_error_label(UpperError e) noexcept {
  switch (e) {
    case UpperError::UdpZeroChecksum:
    case UpperError::UdpBadChecksum: return "udp_checksum";
    case UpperError::UdpMalformed: return "udp_decode";
    case UpperError::IcmpMalformed: return "icmp_decode";
    case UpperError::IcmpBadChecksum: return "icmp_checksum";
  }
  return "udp_decode";
}

// Expects the whole upper layer, starting at the UDP header, and the IPv6 header it came with for
// the checksum.
std::expected<UdpDatagram, UpperError> parse_udp(const Ipv6Header& ip, Bytes payload) {
  if (payload.size() < kUdpHeaderLen) return std::unexpected(UpperError::UdpMalformed);
  UdpDatagram d;
  d.header.source_port = be16(payload.data());
  d.header.destination_port = be16(payload.data() + 2);
  d.header.length = be16(payload.data() + 4);
  d.header.checksum = be16(payload.data() + 6);
  std::size_t len = payload.size();
  // A length of 0 means the datagram fills the payload. Otherwise it may be shorter than the
  // payload: length 12 in a 20-byte payload yields 4 data bytes, and the last 8 are left out of
  // both the checksum and the result.
  if (d.header.length != 0) {
    if (d.header.length < kUdpHeaderLen || d.header.length > payload.size()) {
      return std::unexpected(UpperError::UdpMalformed);
    }
    len = d.header.length;
  }
  if (d.header.checksum == 0) return std::unexpected(UpperError::UdpZeroChecksum);
  auto datagram = payload.first(len);
  if (upper_layer_checksum(ip.source, ip.destination, kProtoUdp, datagram) != 0) {
    return std::unexpected(UpperError::UdpBadChecksum);
  }
  d.payload = datagram.subspan(kUdpHeaderLen);
  return d;
}

// Returns the message with its header still in place, as handle_icmpv6 reads the type from it.
std::expected<Bytes, UpperError> parse_icmpv6(const Ipv6Header& ip, Bytes message) {
  if (message.size() < kIcmpv6HeaderLen || message.size() > 0xffffffffULL) {
    return std::unexpected(UpperError::IcmpMalformed);
  }
  if (upper_layer_checksum(ip.source, ip.destination, kProtoIcmpv6, message) != 0) {
    return std::unexpected(UpperError::IcmpBadChecksum);
  }
  return message;
}

// Takes addresses and the remaining fields from `ip` but sets the next header and payload length
// itself. Both length fields have 16 bits, so the payload may be at most 65,527 bytes.
std::vector<std::uint8_t> build_udp_packet(const Ipv6Header& ip, std::uint16_t source_port,
                                           std::uint16_t destination_port, Bytes payload) {
  std::size_t udp_len = kUdpHeaderLen + payload.size();
  std::vector<std::uint8_t> out(kIpv6HeaderLen + udp_len);
  Ipv6Header h = ip;
  h.next_header = kProtoUdp;
  h.payload_length = static_cast<std::uint16_t>(udp_len);
  h.write(out.data());
  std::uint8_t* u = out.data() + kIpv6HeaderLen;
  put16(u, source_port);
  put16(u + 2, destination_port);
  put16(u + 4, static_cast<std::uint16_t>(udp_len));
  if (!payload.empty()) std::memcpy(u + kUdpHeaderLen, payload.data(), payload.size());
  // The vector starts out zeroed, so the checksum field counts as 0 in this sum.
  std::uint16_t sum = upper_layer_checksum(h.source, h.destination, kProtoUdp, Bytes(u, udp_len));
  // A computed zero goes out as all ones: zero means "no checksum", which IPv6 forbids.
  put16(u + 6, sum == 0 ? 0xffff : sum);
  return out;
}

std::vector<std::uint8_t> build_icmpv6_packet(const Ipv6Header& ip, const Icmpv6Type& type, Bytes payload) {
  if (type.truncates_payload()) {
    // Shortens the view, not the caller's data, so that the finished packet with both headers
    // stays within kIcmpv6ErrorMax.
    payload = payload.first(std::min(payload.size(), kIcmpv6ErrorMax - kIpv6HeaderLen - kIcmpv6HeaderLen));
  }
  std::size_t msg_len = kIcmpv6HeaderLen + payload.size();
  std::vector<std::uint8_t> out(kIpv6HeaderLen + msg_len);
  Ipv6Header h = ip;
  h.next_header = kProtoIcmpv6;
  h.payload_length = static_cast<std::uint16_t>(msg_len);
  h.write(out.data());
  std::uint8_t* m = out.data() + kIpv6HeaderLen;
  m[0] = type.type_number();
  m[1] = type.code();
  put32(m + 4, type.rest());
  if (!payload.empty()) std::memcpy(m + kIcmpv6HeaderLen, payload.data(), payload.size());
  // Written last, when all other bytes of the message are in place and its own field is still
  // zero.
  put16(m + 2, upper_layer_checksum(h.source, h.destination, kProtoIcmpv6, Bytes(m, msg_len)));
  return out;
}

std::string_view build_error_message(BuildError e) noexcept {
  switch (e) {
    case BuildError::PayloadTooLarge: return "payload too large for one IPv6 packet";
    case BuildError::MalformedExtension: return "malformed extension header";
  }
  return "build error";
}

// Joins a header, an extension chain and an upper layer that already carries its checksum; the
// payload is copied as it is. The payload length and next header in `ip` are replaced.
std::expected<std::vector<std::uint8_t>, BuildError> build_raw_packet(const Ipv6Header& ip,
                                                                      std::span<const ExtensionHeader> extensions,
                                                                      std::uint8_t next_header, Bytes payload) {
  std::size_t ext_len = 0;
  for (const auto& e : extensions) {
    // Each header needs its first two bytes; the first is overwritten below.
    if (e.bytes.size() < 2) return std::unexpected(BuildError::MalformedExtension);
    ext_len += e.bytes.size();
  }
  if (ext_len + payload.size() > 0xffff) return std::unexpected(BuildError::PayloadTooLarge);
  std::vector<std::uint8_t> out;
  out.reserve(std::max<std::size_t>(1500, kIpv6HeaderLen + ext_len + payload.size()));
  out.resize(kIpv6HeaderLen);
  Ipv6Header h = ip;
  h.payload_length = static_cast<std::uint16_t>(ext_len + payload.size());
  h.next_header = extensions.empty() ? next_header : extensions.front().protocol;
  h.write(out.data());
  for (std::size_t i = 0; i < extensions.size(); ++i) {
    auto at = out.size();
    out.insert(out.end(), extensions[i].bytes.begin(), extensions[i].bytes.end());
    // Relinks the chain, so the stored next-header bytes need not match the list. For extensions 0
    // and 44 before UDP, the fixed header gets 0, the first extension starts with 44 and the
    // second with 17.
    out[at] = i + 1 < extensions.size() ? extensions[i + 1].protocol : next_header;
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace zelto::ip_router
