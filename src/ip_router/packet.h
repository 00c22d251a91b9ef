// IPv6 packets as the router reads and writes them: the fixed header and its extension headers,
// UDP datagrams and ICMPv6 messages with their checksums over the IPv6 pseudo-header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ip_router/address.h"

namespace zelto::ip_router {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kProtoUdp = 17;
inline constexpr std::uint8_t kProtoIcmpv6 = 58;
inline constexpr std::size_t kIpv6HeaderLen = 40;
inline constexpr std::size_t kUdpHeaderLen = 8;
inline constexpr std::size_t kIcmpv6HeaderLen = 8;
// The most an ICMPv6 error message may take, with its IPv6 header.
inline constexpr std::size_t kIcmpv6ErrorMax = 1280;
inline constexpr std::size_t kMaxUdpPayload = 65527;

struct Ipv6Header {
  std::uint8_t traffic_class = 0;
  std::uint32_t flow_label = 0;  // 20 bits
  std::uint16_t payload_length = 0;
  std::uint8_t next_header = 0;
  std::uint8_t hop_limit = 0;
  Ipv6Addr source{};
  Ipv6Addr destination{};

  // Reads the first 40 bytes (at least 40 must be present); the version is not checked.
  static Ipv6Header read(Bytes bytes) noexcept;
  void write(std::uint8_t* out) const noexcept;
  std::string debug() const;
};

struct UdpHeader {
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint16_t length = 0;
  std::uint16_t checksum = 0;
};

// An ICMPv6 message type with its type-specific fields: the code and the four bytes after the
// checksum, kept as they are on the wire.
class Icmpv6Type {
 public:
  enum class Kind : std::uint8_t {
    Unknown,
    DestinationUnreachable,
    PacketTooBig,
    TimeExceeded,
    ParameterProblem,
    EchoRequest,
    EchoReply,
    RouterSolicitation,
    RouterAdvertisement,
    NeighborSolicitation,
    NeighborAdvertisement,
    Redirect,
  };
  enum DestUnreachableCode : std::uint8_t {
    kNoRoute = 0,
    kProhibited = 1,
    kBeyondScope = 2,
    kAddressUnreachable = 3,
    kPortUnreachable = 4,
    kSourceAddressFailedPolicy = 5,
    kRejectRoute = 6,
  };

  static Icmpv6Type destination_unreachable(std::uint8_t code) noexcept { return {1, code, 0}; }
  static Icmpv6Type packet_too_big(std::uint32_t mtu) noexcept { return {2, 0, mtu}; }
  static Icmpv6Type time_exceeded(std::uint8_t code) noexcept { return {3, code, 0}; }
  static Icmpv6Type parameter_problem(std::uint8_t code, std::uint32_t pointer) noexcept { return {4, code, pointer}; }
  static Icmpv6Type echo_request(std::uint16_t id, std::uint16_t seq) noexcept {
    return {128, 0, (std::uint32_t{id} << 16) | seq};
  }
  static Icmpv6Type echo_reply(std::uint16_t id, std::uint16_t seq) noexcept {
    return {129, 0, (std::uint32_t{id} << 16) | seq};
  }
  // From the first 8 bytes of a message (type, code, checksum, four bytes).
  static Icmpv6Type from_header(Bytes header) noexcept;
  static Icmpv6Type raw(std::uint8_t type, std::uint8_t code, std::uint32_t rest) noexcept { return {type, code, rest}; }

  Kind kind() const noexcept;
  std::uint8_t type_number() const noexcept { return type_; }
  std::uint8_t code() const noexcept { return code_; }
  std::uint32_t rest() const noexcept { return rest_; }
  std::uint32_t mtu() const noexcept { return rest_; }
  std::uint32_t pointer() const noexcept { return rest_; }
  std::uint16_t identifier() const noexcept { return static_cast<std::uint16_t>(rest_ >> 16); }
  std::uint16_t sequence() const noexcept { return static_cast<std::uint16_t>(rest_); }
  // Error messages have type numbers below 128.
  bool is_error() const noexcept { return type_ < 128; }
  // Errors and neighbour discovery are cut to 1280 bytes; echoes and unrecognised types are not.
  bool truncates_payload() const noexcept;

  // The metric label: "dest_unreachable", "packet_too_big", "time_exceeded", "parameter_problem",
  // "echo_request", "echo_reply" or "other".
  std::string_view label() const noexcept;
  std::string debug() const;
  friend bool operator==(const Icmpv6Type&, const Icmpv6Type&) = default;

 private:
  Icmpv6Type(std::uint8_t type, std::uint8_t code, std::uint32_t rest) noexcept : type_(type), code_(code), rest_(rest) {}
  std::uint8_t type_;
  std::uint8_t code_;
  std::uint32_t rest_;
};

struct ExtensionHeader {
  std::uint8_t protocol = 0;  // the number that announced this header
  std::size_t offset = 0;     // where it starts in the packet
  Bytes bytes;                // the whole header
};

// Why an IPv6 packet could not be read.
struct Ipv6ParseError {
  enum class Kind : std::uint8_t {
    UnexpectedVersion,      // the version field is not 6
    HopByHopNotAtStart,     // a Hop-by-Hop header after another extension header
    AuthHeaderMalformed,    // an authentication header with an impossible length
    FixedHeaderTooShort,    // fewer than 40 bytes
    PayloadTooShort,        // fewer payload bytes than the Payload Length field says
    ExtensionHeaderTooShort // the payload ends inside an extension header
  };
  Kind kind;
  std::size_t layer_start = 0;  // offset of the layer concerned
  std::size_t present = 0;      // bytes present (fixed header too short)

  std::string message() const;
};

struct ParsedIpv6 {
  Ipv6Header header;
  std::vector<ExtensionHeader> extensions;
  std::uint8_t upper_protocol = 0;   // the last header's next header
  std::size_t upper_offset = 0;      // where the upper layer starts
  Bytes upper;                       // the upper layer, limited to the Payload Length
  std::size_t extensions_len() const noexcept { return upper_offset - kIpv6HeaderLen; }
};

std::expected<ParsedIpv6, Ipv6ParseError> parse_ipv6_packet(Bytes packet);

// The Internet checksum over the IPv6 pseudo-header and an upper-layer message whose checksum
// field is included as it stands: zero when the message is intact.
std::uint16_t upper_layer_checksum(const Ipv6Addr& source, const Ipv6Addr& destination, std::uint8_t protocol,
                                   Bytes message) noexcept;

enum class UpperError : std::uint8_t { UdpZeroChecksum, UdpBadChecksum, UdpMalformed, IcmpMalformed, IcmpBadChecksum };
// "udp_checksum", "udp_decode", "icmp_checksum", "icmp_decode".
std::string_view upper_error_label(UpperError e) noexcept;

struct UdpDatagram {
  UdpHeader header;
  Bytes payload;
};
// Reads a UDP datagram from an IPv6 payload and checks its checksum.
std::expected<UdpDatagram, UpperError> parse_udp(const Ipv6Header& ip, Bytes payload);
// Checks an ICMPv6 message (header and body) and its checksum.
std::expected<Bytes, UpperError> parse_icmpv6(const Ipv6Header& ip, Bytes message);

// Packet writers. Each sets the lengths and the checksum.
std::vector<std::uint8_t> build_udp_packet(const Ipv6Header& ip, std::uint16_t source_port,
                                           std::uint16_t destination_port, Bytes payload);
std::vector<std::uint8_t> build_icmpv6_packet(const Ipv6Header& ip, const Icmpv6Type& type, Bytes payload);

enum class BuildError : std::uint8_t { PayloadTooLarge, MalformedExtension };
std::string_view build_error_message(BuildError e) noexcept;
// The fixed header, the extension headers as they are (the last one's next header set to
// `next_header`) and the payload.
std::expected<std::vector<std::uint8_t>, BuildError> build_raw_packet(const Ipv6Header& ip,
                                                                      std::span<const ExtensionHeader> extensions,
                                                                      std::uint8_t next_header, Bytes payload);

}  // namespace zelto::ip_router
