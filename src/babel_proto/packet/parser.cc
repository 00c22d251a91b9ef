/*
 * Decodes one Babel packet into a list of records. After the header checks, a loop cuts the body
 * into TLVs and hands each to a reader for its type, together with a packet state that lives for
 * that packet alone. Router-Id and Next Hop TLVs yield no record but change that state, and
 * updates both read and change it, so TLVs must be handled in wire order. A reader can yield a
 * record, yield nothing, or call its TLV malformed, which ends the packet but keeps the records
 * before it.
 */
#include "babel_proto/packet/parser.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "logging/log.h"

namespace zelto::babel_proto::tlv::parser {

namespace {

constexpr std::string_view kTarget = "zelto_babel_proto::parser";

using Bytes = std::span<const std::uint8_t>;
using address_v4 = boost::asio::ip::address_v4;
using address_v6 = boost::asio::ip::address_v6;

// What a reader makes of one TLV body: a record or nothing (`value`), or `malformed`, with the
// bytes of the body that its fields took (sub-TLVs follow them).
struct Read {
  // Empty with `malformed` false means that the TLV is passed over and parsing goes on behind it.
  std::optional<Tlv> value;
  std::size_t consumed = 0;
  bool malformed = false;
};

Read malformed() { return Read{std::nullopt, 0, true}; }
// The count decides whether sub-TLVs are looked at: ignored TLVs pass the whole body size, which
// skips them, while TLVs that only change state pass the offset reached.
Read nothing(std::size_t consumed) { return Read{std::nullopt, consumed, false}; }
Read record(Tlv tlv, std::size_t consumed) { return Read{std::move(tlv), consumed, false}; }

// A bounded cursor: every read checks the bytes left, so a short body never reads past its end.
class Cursor {
 public:
  explicit Cursor(Bytes bytes) : bytes_(bytes) {}
  std::size_t offset() const noexcept { return pos_; }
  // `pos_` never exceeds the size, so this cannot wrap; every reader below checks it before
  // moving.
  std::size_t left() const noexcept { return bytes_.size() - pos_; }
  // Like the other readers, leaves both the output and the position untouched when it fails.
  bool u8(std::uint8_t& out) {
    if (left() < 1) return false;
    out = bytes_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& out) {
    if (left() < 2) return false;
    // Network byte order: 0x01 0x2c reads as 300.
    out = static_cast<std::uint16_t>((bytes_[pos_] << 8) | bytes_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u64(std::uint64_t& out) {
    if (left() < 8) return false;
    out = 0;
    for (int i = 0; i < 8; ++i) out = (out << 8) | bytes_[pos_ + i];
    pos_ += 8;
    return true;
  }
  bool skip(std::size_t n) {
    if (left() < n) return false;
    pos_ += n;
    return true;
  }
  // A count of zero succeeds and copies nothing, which is the case of a prefix whose bytes are all
  // omitted.
  bool take(std::uint8_t* out, std::size_t n) {
    if (left() < n) return false;
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out);
    pos_ += n;
    return true;
  }

 private:
  Bytes bytes_;
  std::size_t pos_ = 0;
};

// Widened before multiplying because the result can exceed 16 bits: 300 gives 3000 ms, and 65535
// gives 655350 ms.
time::Duration centiseconds(std::uint16_t v) { return std::chrono::milliseconds(std::uint64_t{v} * 10); }

// All zeros and all ones are reserved values that name no router.
bool valid_router_id(std::uint64_t id) { return id != 0 && id != ~std::uint64_t{0}; }

// Puts fe80:: and six zero bytes in front of the eight given ones. The result carries no scope id.
address_v6 link_local(const std::array<std::uint8_t, 8>& low) {
  address_v6::bytes_type bytes{};
  bytes[0] = 0xfe;
  bytes[1] = 0x80;
  std::copy(low.begin(), low.end(), bytes.begin() + 8);
  return address_v6(bytes);
}

// The address field of a Next Hop or IHU TLV. `short_read` tells a truncated field apart from AE 0
// (which reads nothing and gives no address).
struct AddressRead {
  std::optional<IpAddress> address;
  bool short_read = false;
};

// Both callers turn away encodings of 4 and above first, so the default branch is not reached from
// them. An IPv4 address takes 4 bytes, a full IPv6 one 16 and a link-local one 8.
AddressRead parse_address(std::uint8_t ae, Cursor& in) {
  switch (ae) {
    case 0: return {};
    case 1: {
      address_v4::bytes_type b{};
      if (!in.take(b.data(), b.size())) return {std::nullopt, true};
      return {IpAddress(address_v4(b)), false};
    }
    case 2: {
      address_v6::bytes_type b{};
      if (!in.take(b.data(), b.size())) return {std::nullopt, true};
      return {IpAddress(address_v6(b)), false};
    }
    case 3: {
      std::array<std::uint8_t, 8> low{};
      if (!in.take(low.data(), low.size())) return {std::nullopt, true};
      return {IpAddress(link_local(low)), false};
    }
    default: return {};
  }
}

// The prefix field of an Update, Route Request or Seqno Request. `invalid` covers what the
// encoding cannot mean (a length beyond the family, more omitted bytes than the prefix has, an
// omission without a default prefix); `short_read` a body that ends inside the field. AE 0 gives
// neither and no prefix.
struct PrefixRead {
  std::optional<Prefix> prefix;
  bool invalid = false;
  bool short_read = false;
};

// `state` is null for requests, which cannot omit bytes; updates pass the packet state so that
// omitted bytes can come from the default prefix.
PrefixRead parse_prefix(std::uint8_t ae, const PacketState* state, std::uint8_t plen, std::uint8_t omitted,
                        Cursor& in) {
  // Whole bytes needed to hold the prefix: 6 for /48, 5 for /33 and 0 for /0.
  const std::size_t needed = (std::size_t{plen} + 7) / 8;
  // Must come before the subtractions below, which are unsigned and would wrap. It applies to AE 0
  // as well: length 0 with one omitted byte is invalid.
  if (omitted > needed) return {std::nullopt, true, false};
  switch (ae) {
    case 0: return {};
    case 1: {
      // Checked before any bytes are copied, since a longer prefix would need more than the 4
      // bytes in `b`.
      if (plen > 32) return {std::nullopt, true, false};
      address_v4::bytes_type b{};
      if (omitted > 0) {
        if (state == nullptr || !state->default_prefix_v4) return {std::nullopt, true, false};
        b = state->default_prefix_v4->address.to_v4().to_bytes();
      }
      if (!in.take(b.data() + omitted, needed - omitted)) return {std::nullopt, false, true};
      // Masking clears stray host bits from the wire and also whatever the default prefix left
      // behind the bytes just read.
      return {Prefix{mask_address(IpAddress(address_v4(b)), plen), plen}, false, false};
    }
    case 2: {
      if (plen > 128) return {std::nullopt, true, false};
      address_v6::bytes_type b{};
      if (omitted > 0) {
        if (state == nullptr || !state->default_prefix_v6) return {std::nullopt, true, false};
        // With default prefix 2001:db8:1::/48, length 64 and 6 omitted bytes, only two bytes are
        // read; 0x0002 gives 2001:db8:1:2::/64.
        b = state->default_prefix_v6->address.to_v6().to_bytes();
      }
      if (!in.take(b.data() + omitted, needed - omitted)) return {std::nullopt, false, true};
      return {Prefix{mask_address(IpAddress(address_v6(b)), plen), plen}, false, false};
    }
    case 3: {
      if (plen > 128) return {std::nullopt, true, false};
      // Always 8 bytes here, whatever the length and the omission: peers of this system rely on it.
      std::array<std::uint8_t, 8> low{};
      if (!in.take(low.data(), low.size())) return {std::nullopt, false, true};
      // The length counts from the front of the full address, so /128 keeps all eight bytes read
      // while /64 masks them away and leaves fe80::/64.
      return {Prefix{mask_address(IpAddress(link_local(low)), plen), plen}, false, false};
    }
    default: return {std::nullopt, true, false};
  }
}

// The sub-TLVs after a TLV's fields. Fails only on a mandatory one, none of which is understood.
std::optional<SubTlvError> parse_sub_tlvs(Bytes bytes) {
  Cursor in(bytes);
  while (in.left() > 0) {
    std::uint8_t type = 0;
    in.u8(type);
    // Type 0 is a single padding byte with no length after it, so reading a length here would
    // swallow the next sub-TLV's type.
    if (type == 0) continue;
    std::uint8_t len = 0;
    if (!in.u8(len)) {
      ZLOG_TRACE(kTarget, "Sub-tlv parse error", logging::field("err", std::string("sub-TLV length missing")));
      return std::nullopt;
    }
    if (!in.skip(len)) {
      ZLOG_TRACE(kTarget, "Sub-tlv parse error",
                 logging::field("err", std::string("sub-TLV body runs past its TLV")));
      return std::nullopt;
    }
    // The top bit marks a sub-TLV that must be understood. The error makes stateful_parse_tlv drop
    // the enclosing record; sub-TLVs without that bit are stepped over.
    if (type & 0x80) {
      const SubTlvError err{sub_tlv_id_from_wire(type) ? SubTlvError::Kind::KnownMandatory
                                                       : SubTlvError::Kind::UnknownMandatory,
                            type};
      ZLOG_TRACE(kTarget, "Received an unsupported mandatory Sub-TLV", logging::field("err", to_string(err)));
      return err;
    }
    if (const auto id = sub_tlv_id_from_wire(type)) {
      ZLOG_TRACE(kTarget, "Received non-mandatory unsupported Sub-TLV", logging::field("sub_id", to_string(*id)));
    }
  }
  return std::nullopt;
}

Read parse_hello(Bytes body) {
  Cursor in(body);
  std::uint16_t flags = 0, seqno = 0, interval = 0;
  if (!in.u16(flags) || !in.u16(seqno) || !in.u16(interval)) return malformed();
  Hello hello;
  hello.unicast = (flags & 0x8000) != 0;
  hello.seqno = seqno;
  // A zero interval leaves the field unset: such a hello promises no time for the next one. Unlike
  // in an IHU or an update, it is no reason to ignore the TLV.
  if (interval != 0) hello.interval = centiseconds(interval);
  return record(hello, in.offset());
}

Read parse_ihu(Bytes body) {
  Cursor in(body);
  std::uint8_t ae = 0;
  if (!in.u8(ae)) return malformed();
  // An unknown encoding gives the address an unknown length, so the TLV is ignored as a whole. It
  // is not malformed, and later TLVs still count.
  if (ae >= 4) {
    ZLOG_WARN(kTarget, "ignoring invalid IHU: unknown address encoding");
    return nothing(body.size());
  }
  std::uint16_t rxcost = 0, interval = 0;
  // The skipped byte is reserved.
  if (!in.skip(1) || !in.u16(rxcost) || !in.u16(interval)) return malformed();
  if (interval == 0) {
    ZLOG_WARN(kTarget, "ignoring invalid IHU: interval is zero");
    return nothing(body.size());
  }
  const AddressRead addr = parse_address(ae, in);
  if (addr.short_read) return malformed();
  // With AE 0 the record goes out without an address, and the reader of the record has to allow
  // for that.
  return record(Ihu{centiseconds(interval), rxcost, addr.address}, in.offset());
}

Read parse_router_id(Bytes body, PacketState& state) {
  Cursor in(body);
  std::uint64_t id = 0;
  if (!in.skip(2) || !in.u64(id)) return malformed();
  // An invalid id leaves the router id set earlier in the packet in force.
  if (!valid_router_id(id)) {
    ZLOG_WARN(kTarget, "ignoring invalid router-id TLV");
  } else {
    state.router_id = id;
  }
  return nothing(in.offset());
}

Read parse_next_hop(Bytes body, PacketState& state) {
  Cursor in(body);
  std::uint8_t ae = 0;
  if (!in.u8(ae) || !in.skip(1)) return malformed();
  if (ae >= 4) {
    ZLOG_WARN(kTarget, "ignoring invalid next hop TLV");
    return nothing(body.size());
  }
  const AddressRead addr = parse_address(ae, in);
  // A truncated address is ignored rather than malformed, so the packet's later TLVs still count.
  if (addr.short_read) return nothing(body.size());
  if (addr.address) {
    // Only encoding 1 is IPv4; 2 and 3 both give an IPv6 hop, and 0 gives no address and so
    // changes nothing. The two families are kept apart, so setting one leaves the other alone.
    if (ae == 1) {
      state.next_hop_v4 = addr.address->to_v4();
    } else {
      state.next_hop_v6 = addr.address->to_v6();
    }
  }
  return nothing(in.offset());
}

std::uint64_t implied_router_id(const IpAddress& address) {
  std::uint64_t id = 0;
  if (address.is_v4()) {
    for (const auto b : address.to_v4().to_bytes()) id = (id << 8) | b;
  } else {
    const auto bytes = address.to_v6().to_bytes();
    for (std::size_t i = 8; i < 16; ++i) id = (id << 8) | bytes[i];
  }
  return id;
}

// Reads the fixed fields, then the prefix, settles the next hop, applies the flags to the packet
// state, and only then picks the kind of record. An infinite metric makes a retraction, any other
// an update.
Read parse_update(Bytes body, PacketState& state) {
  Cursor in(body);
  std::uint8_t ae = 0;
  if (!in.u8(ae)) return malformed();
  if (ae >= 4) {
    ZLOG_WARN(kTarget, "ignoring invalid update: unknown address encoding");
    return nothing(body.size());
  }
  std::uint8_t flags = 0, plen = 0, omitted = 0;
  std::uint16_t interval = 0;
  if (!in.u8(flags) || !in.u8(plen) || !in.u8(omitted) || !in.u16(interval)) return malformed();
  if (interval == 0) {
    ZLOG_WARN(kTarget, "ignoring invalid update: interval is zero");
    return nothing(body.size());
  }
  std::uint16_t seqno = 0, metric = 0;
  if (!in.u16(seqno) || !in.u16(metric)) return malformed();
  // Only a short read is malformed. An invalid prefix simply comes back empty and is turned away
  // further down, once the metric is known.
  const PrefixRead pre = parse_prefix(ae, &state, plen, omitted, in);
  if (pre.short_read) return malformed();

  std::optional<IpAddress> next_hop;
  // The next hop has to match the family of the prefix. AE 0 has no prefix, so the family of the
  // packet's sender decides.
  const bool v6_hop = ae == 2 || ae == 3 || (ae == 0 && state.source.is_v6());
  if (v6_hop) {
    if (state.next_hop_v6) next_hop = IpAddress(*state.next_hop_v6);
  } else if (state.next_hop_v4) {
    next_hop = IpAddress(*state.next_hop_v4);
  }
  if (!next_hop) {
    ZLOG_WARN(kTarget, "ignoring invalid update: unable to determine next hop");
    return nothing(body.size());
  }

  if (pre.prefix) {
    // This prefix becomes the default from which later updates of the same family take their
    // omitted bytes.
    if (flags & 0x80) {
      if (pre.prefix->address.is_v4()) {
        state.default_prefix_v4 = pre.prefix;
      } else {
        state.default_prefix_v6 = pre.prefix;
      }
    }
    // Has to precede the router id check below, because the id derived here serves this update as
    // well as later ones.
    if (flags & 0x40) state.router_id = implied_router_id(pre.prefix->address);
  }

  const time::Duration ival = centiseconds(interval);
  // Retractions come before the router id check, since they need none.
  if (metric == kInfinity) {
    if (ae == 0) {
      // Only a zero length with nothing omitted withdraws everything; an odd encoding must not be
      // taken for so wide a retraction.
      if (plen == 0 && omitted == 0) return record(WildcardRetraction{ival, next_hop}, in.offset());
      ZLOG_WARN(kTarget, "ignoring invalid update: invalid wildcard retraction");
      return nothing(body.size());
    }
    if (!pre.prefix) {
      ZLOG_WARN(kTarget, "ignoring invalid update");
      return nothing(body.size());
    }
    return record(PrefixRetraction{ival, *pre.prefix, next_hop}, in.offset());
  }
  // A finite metric needs a prefix to apply to, and AE 0 names none.
  if (ae == 0) {
    ZLOG_WARN(kTarget, "ignoring invalid update: wildcard prefix with finite metric");
    return nothing(body.size());
  }
  // The router id comes from an earlier Router-Id TLV or from the 0x40 flag. Without either, the
  // route has no origin and the update is dropped.
  if (!pre.prefix || !state.router_id) {
    ZLOG_WARN(kTarget, "ignoring invalid update");
    return nothing(body.size());
  }
  return record(Update{ival, *state.router_id, *pre.prefix, seqno, metric, next_hop}, in.offset());
}

Read parse_route_request(Bytes body) {
  Cursor in(body);
  std::uint8_t ae = 0;
  if (!in.u8(ae)) return malformed();
  if (ae >= 4) {
    ZLOG_WARN(kTarget, "ignoring invalid route request: unknown address encoding");
    return nothing(body.size());
  }
  std::uint8_t plen = 0;
  if (!in.u8(plen)) return malformed();
  if (ae == 0) {
    // AE 0 with length 0 asks for the full table; with any other length the request is
    // contradictory and ignored.
    if (plen == 0) return record(WildcardRouteRequest{}, in.offset());
    ZLOG_WARN(kTarget, "ignoring invalid wildcard route request");
    return nothing(body.size());
  }
  // No state and no omitted bytes: a request carries its prefix in full, whatever default an
  // update has set.
  const PrefixRead pre = parse_prefix(ae, nullptr, plen, 0, in);
  if (pre.short_read) return malformed();
  if (!pre.prefix) {
    ZLOG_WARN(kTarget, "ignoring invalid route request: unknown prefix");
    return nothing(body.size());
  }
  return record(RouteRequest{*pre.prefix}, in.offset());
}

Read parse_seqno_request(Bytes body) {
  Cursor in(body);
  std::uint8_t ae = 0;
  if (!in.u8(ae)) return malformed();
  if (ae >= 4) {
    ZLOG_WARN(kTarget, "ignoring invalid seqno request: unknown address encoding");
    return nothing(body.size());
  }
  std::uint8_t plen = 0, hop_count = 0;
  std::uint16_t seqno = 0;
  std::uint64_t router_id = 0;
  // All fixed fields are read before any is judged, so a truncated body counts as malformed even
  // if its router id is bad too.
  if (!in.u8(plen) || !in.u16(seqno) || !in.u8(hop_count) || !in.skip(1) || !in.u64(router_id)) {
    return malformed();
  }
  const PrefixRead pre = parse_prefix(ae, nullptr, plen, 0, in);
  if (pre.short_read) return malformed();
  // This also turns away AE 0, since a seqno request has no wildcard form.
  if (!pre.prefix) {
    ZLOG_WARN(kTarget, "ignoring invalid seqno request: unknown prefix");
    return nothing(body.size());
  }
  if (!valid_router_id(router_id)) {
    ZLOG_WARN(kTarget, "ignoring invalid seqno request: invalid router-id");
    return nothing(body.size());
  }
  return record(SeqnoRequest{router_id, *pre.prefix, seqno, hop_count}, in.offset());
}

Read parse_ack_request(Bytes body) {
  Cursor in(body);
  std::uint16_t opaque = 0, interval = 0;
  // The first two bytes are reserved.
  if (!in.skip(2) || !in.u16(opaque) || !in.u16(interval)) return malformed();
  return record(AckRequest{opaque, centiseconds(interval)}, in.offset());
}

Read parse_ack(Bytes body) {
  Cursor in(body);
  std::uint16_t opaque = 0;
  if (!in.u16(opaque)) return malformed();
  return record(Ack{opaque}, in.offset());
}

// Frames one TLV at the front of `rest` and dispatches it. Returns the TLV's record (or nothing)
// and its length on the wire, or nothing at all when the TLV is malformed.
std::optional<std::pair<std::optional<Tlv>, std::size_t>> stateful_parse_tlv(Bytes rest, PacketState& state) {
  // `rest` must not be empty; the loop in parse_babel_packet sees to that.
  const std::uint8_t type = rest[0];
  // Type 0 is one byte of padding without a length, so it is handled before the length is looked
  // at.
  if (type == 0) return std::pair{std::optional<Tlv>{}, std::size_t{1}};
  if (rest.size() < 2) return std::nullopt;
  const std::size_t len = rest[1];
  // The check above makes this subtraction fit. A body that runs past the packet leaves no way to
  // find the next TLV, hence malformed.
  if (rest.size() - 2 < len) return std::nullopt;
  const Bytes body = rest.subspan(2, len);
  const std::size_t wire_len = 2 + len;

  Read read;
  switch (type) {
    // Longer padding: its content is not read, only stepped over.
    case 1: return std::pair{std::optional<Tlv>{}, wire_len};
    case 2: read = parse_ack_request(body); break;
    case 3: read = parse_ack(body); break;
    case 4: read = parse_hello(body); break;
    case 5: read = parse_ihu(body); break;
    case 6: read = parse_router_id(body, state); break;
    case 7: read = parse_next_hop(body, state); break;
    case 8: read = parse_update(body, state); break;
    case 9: read = parse_route_request(body); break;
    case 10: read = parse_seqno_request(body); break;
    default:
      if (const auto id = tlv_id_from_wire(type)) {
        ZLOG_DEBUG(kTarget, "ignoring unsupported TLV type: likely from a Babel extension",
                   logging::field("tlv_id", to_string(*id)));
      } else {
        ZLOG_DEBUG(kTarget, "ignoring unassigned TLV type.", logging::field("tlv_id", static_cast<unsigned>(type)));
      }
      // The length is enough to step over a type that is not handled, so extensions do not cost
      // the packet its other records.
      return std::pair{std::optional<Tlv>{}, wire_len};
  }
  if (read.malformed) return std::nullopt;
  // A mandatory sub-TLV drops only the record. Changes the reader has already made to the packet
  // state stay, and later TLVs rely on them.
  if (read.consumed < body.size() && parse_sub_tlvs(body.subspan(read.consumed))) {
    return std::pair{std::optional<Tlv>{}, wire_len};
  }
  return std::pair{std::move(read.value), wire_len};
}

}  // namespace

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
  if (bytes.empty()) return std::unexpected(ParseError::Empty);
  if (bytes[0] != kMagic) return std::unexpected(ParseError::BadMagic);
  // The size test comes first so that a one-byte packet is not read past its end.
  if (bytes.size() < 2 || bytes[1] != kVersion) return std::unexpected(ParseError::BadVersion);
  if (bytes.size() < kHeaderLen) return std::unexpected(ParseError::ShortHeader);
  const std::size_t body_len = (std::size_t{bytes[2]} << 8) | bytes[3];
  // Only a body longer than the data is refused. Bytes beyond the stated body are allowed and left
  // unread, because `rest` covers just `body_len` bytes.
  if (bytes.size() - kHeaderLen < body_len) return std::unexpected(ParseError::ShortBody);

  // Fresh for every packet, so no default prefix, router id or next hop carries over from an
  // earlier one.
  PacketState state = PacketState::starting_from(source);
  std::vector<Tlv> out;
  Bytes rest = bytes.subspan(kHeaderLen, body_len);
  while (!rest.empty()) {
    auto parsed = stateful_parse_tlv(rest, state);
    // A malformed TLV is not a ParseError: the caller gets the records read so far, possibly none.
    if (!parsed) break;
    if (parsed->first) out.push_back(std::move(*parsed->first));
    // At least one byte is consumed each time (one for single-byte padding, two or more
    // otherwise), so the loop always ends.
    rest = rest.subspan(parsed->second);
  }
  return out;
}

}  // namespace zelto::babel_proto::tlv::parser
