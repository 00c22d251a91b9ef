// The Babel packet vocabulary: TLV and sub-TLV type numbers, the records the node reads and
// queues (`Tlv`), prefixes, and the state that later TLVs of one packet inherit from earlier ones.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/ip/address.hpp>

#include "time/instant.h"

namespace zelto::babel_proto::tlv {

using IpAddress = boost::asio::ip::address;

inline constexpr std::uint8_t kMagic = 42;
inline constexpr std::uint8_t kVersion = 2;
inline constexpr std::size_t kHeaderLen = 4;
// Metric of a retraction: the route is unreachable.
inline constexpr std::uint16_t kInfinity = 0xFFFF;

// Numeric value is the wire type. Types 20 to 223 are unassigned and have no value here.
enum class TlvId : std::uint8_t {
  Pad1 = 0,
  PadN = 1,
  AckRequest = 2,
  Ack = 3,
  Hello = 4,
  Ihu = 5,
  RouterId = 6,
  NextHop = 7,
  Update = 8,
  RouteRequest = 9,
  SeqnoRequest = 10,
  TsPc = 11,
  Hmac = 12,
  Reserved0 = 13,
  Reserved1 = 14,
  Reserved2 = 15,
  Mac = 16,
  Pc = 17,
  ChallengeRequest = 18,
  ChallengeReply = 19,
  // 224 + n is Experimental<n>, n in 0..30.
  Experimental0 = 224,
  Experimental30 = 254,
  ReservedExpansion = 255,
};

// The id of wire type `type`, or nothing for an unassigned type.
std::optional<TlvId> tlv_id_from_wire(std::uint8_t type) noexcept;
// "Pad1", "Hello", "Experimental7", ...
std::string to_string(TlvId id);

// Numeric value is the wire sub-TLV type; types 4 to 111 and 129 to 239 have no value.
enum class SubTlvId : std::uint8_t {
  Pad1 = 0,
  PadN = 1,
  Diversity = 2,
  Timestamp = 3,
  // 112 + n is Experimental<n>, n in 0..14.
  Experimental0 = 112,
  Experimental14 = 126,
  ReservedExpansion0 = 127,
  SourcePrefix = 128,
  // 240 + m is Experimental<15 + m>, m in 0..14.
  Experimental15 = 240,
  Experimental29 = 254,
  ReservedExpansion1 = 255,
};

std::optional<SubTlvId> sub_tlv_id_from_wire(std::uint8_t type) noexcept;
std::string to_string(SubTlvId id);

// Why a sub-TLV scan refused its TLV: a mandatory sub-TLV that this system does not understand.
struct SubTlvError {
  enum class Kind : std::uint8_t { KnownMandatory, UnknownMandatory };
  Kind kind;
  std::uint8_t type;
};
std::string to_string(const SubTlvError& error);

// An address with a prefix length; a parsed prefix has every bit beyond `plen` cleared.
struct Prefix {
  IpAddress address;
  std::uint8_t plen = 0;

  bool operator==(const Prefix&) const = default;
};

// `address` with every bit beyond `plen` cleared (plen capped at the family's width).
IpAddress mask_address(const IpAddress& address, std::uint8_t plen);

struct Hello {
  // Absent when the wire interval is 0.
  std::optional<time::Duration> interval;
  std::uint16_t seqno = 0;
  bool unicast = false;
  bool operator==(const Hello&) const = default;
};

struct Ihu {
  time::Duration interval{};  // never zero
  std::uint16_t rxcost = 0;
  std::optional<IpAddress> address;  // absent for AE 0
  bool operator==(const Ihu&) const = default;
};

struct Update {
  time::Duration interval{};  // never zero
  std::uint64_t router_id = 0;
  Prefix prefix;
  std::uint16_t seqno = 0;
  std::uint16_t metric = 0;  // never kInfinity
  // The parser always sets it; unset only in records built for sending.
  std::optional<IpAddress> next_hop;
  bool operator==(const Update&) const = default;
};

struct PrefixRetraction {
  time::Duration interval{};
  Prefix prefix;
  std::optional<IpAddress> next_hop;
  bool operator==(const PrefixRetraction&) const = default;
};

struct WildcardRetraction {
  time::Duration interval{};
  std::optional<IpAddress> next_hop;
  bool operator==(const WildcardRetraction&) const = default;
};

struct RouteRequest {
  Prefix prefix;
  bool operator==(const RouteRequest&) const = default;
};

struct WildcardRouteRequest {
  bool operator==(const WildcardRouteRequest&) const = default;
};

struct SeqnoRequest {
  std::uint64_t router_id = 0;  // never 0 nor all ones
  Prefix prefix;
  std::uint16_t seqno = 0;
  std::uint8_t hop_count = 0;
  bool operator==(const SeqnoRequest&) const = default;
};

struct AckRequest {
  std::uint16_t opaque = 0;
  time::Duration interval{};  // zero allowed
  bool operator==(const AckRequest&) const = default;
};

struct Ack {
  std::uint16_t opaque = 0;
  bool operator==(const Ack&) const = default;
};

// One record per TLV that carries information for the node. The alternatives' indices are the
// kinds' numbers (Hello 0 ... Ack 9), which the node's per-kind counters rely on.
using Tlv = std::variant<Hello, Ihu, Update, PrefixRetraction, WildcardRetraction, RouteRequest,
                         WildcardRouteRequest, SeqnoRequest, AckRequest, Ack>;

// "Hello", "Ihu", ... for the record's kind.
std::string_view kind_name(const Tlv& tlv) noexcept;

// What later TLVs of one packet take from earlier ones. Lives for one packet, on the reader's side
// and, mirrored, on the writer's.
struct PacketState {
  std::optional<std::uint64_t> router_id;
  IpAddress source;
  std::optional<boost::asio::ip::address_v4> next_hop_v4;
  std::optional<Prefix> default_prefix_v4;
  std::optional<boost::asio::ip::address_v6> next_hop_v6;
  std::optional<Prefix> default_prefix_v6;

  // The state at the start of a packet seen from (or sent from) `source`.
  static PacketState starting_from(const IpAddress& source);
};

}  // namespace zelto::babel_proto::tlv
