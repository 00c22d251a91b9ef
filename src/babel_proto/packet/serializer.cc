#include "babel_proto/packet/serializer.h"

#include <algorithm>
#include <limits>

#include "logging/log.h"

namespace zelto::babel_proto::tlv::serializer {

namespace {

constexpr std::string_view kTarget = "zelto_babel_proto::serializer";
// The body length is a 16-bit field: a larger MTU cannot be filled.
constexpr std::size_t kMaxPacket = kHeaderLen + 0xFFFF;

using address_v4 = boost::asio::ip::address_v4;
using address_v6 = boost::asio::ip::address_v6;

class Out {
 public:
  explicit Out(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  void u8(std::uint8_t v) { bytes_.push_back(v); }
  void u16(std::uint16_t v) {
    bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
    bytes_.push_back(static_cast<std::uint8_t>(v));
  }
  void u64(std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  template <typename It>
  void raw(It first, It last) {
    bytes_.insert(bytes_.end(), first, last);
  }

 private:
  std::vector<std::uint8_t>& bytes_;
};

std::uint16_t centiseconds(time::Duration d) {
  if (d <= time::Duration::zero()) return 0;
  const auto cs = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::centi>>(d).count();
  return static_cast<std::uint16_t>(std::min<std::int64_t>(cs, 0xFFFF));
}

bool is_link_local(const address_v6& a) {
  const auto b = a.to_bytes();
  return b[0] == 0xfe && b[1] == 0x80 && std::all_of(b.begin() + 2, b.begin() + 8, [](auto x) { return x == 0; });
}

std::uint8_t ae_of(const IpAddress& a) {
  if (a.is_v4()) return 1;
  return is_link_local(a.to_v6()) ? 3 : 2;
}

// The address bytes of a Next Hop or IHU TLV under the address's encoding.
void write_address(Out& out, const IpAddress& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    out.raw(b.begin(), b.end());
    return;
  }
  const auto b = a.to_v6().to_bytes();
  if (is_link_local(a.to_v6())) {
    out.raw(b.begin() + 8, b.end());
  } else {
    out.raw(b.begin(), b.end());
  }
}

std::size_t address_len(std::uint8_t ae) { return ae == 1 ? 4 : ae == 2 ? 16 : ae == 3 ? 8 : 0; }

// Prefix bytes `first` to ceil(plen / 8) - 1 under encoding `ae`; AE 3 always carries the low 8.
void write_prefix_bytes(Out& out, std::uint8_t ae, const Prefix& prefix, std::size_t first) {
  const std::size_t needed = (std::size_t{prefix.plen} + 7) / 8;
  if (ae == 1) {
    const auto b = prefix.address.to_v4().to_bytes();
    out.raw(b.begin() + static_cast<std::ptrdiff_t>(first), b.begin() + static_cast<std::ptrdiff_t>(needed));
  } else if (ae == 2) {
    const auto b = prefix.address.to_v6().to_bytes();
    out.raw(b.begin() + static_cast<std::ptrdiff_t>(first), b.begin() + static_cast<std::ptrdiff_t>(needed));
  } else if (ae == 3) {
    const auto b = prefix.address.to_v6().to_bytes();
    out.raw(b.begin() + 8, b.end());
  }
}

std::size_t prefix_bytes_len(std::uint8_t ae, const Prefix& prefix, std::size_t first) {
  if (ae == 3) return 8;
  return (std::size_t{prefix.plen} + 7) / 8 - first;
}

bool within_invariants(const Prefix& p) { return p.plen <= (p.address.is_v4() ? 32 : 128); }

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

// The Next Hop TLV the receiver needs before a route record, if any.
void write_next_hop(Out& out, const std::optional<IpAddress>& next_hop, PacketState& state) {
  if (!next_hop) {
    out.u8(static_cast<std::uint8_t>(TlvId::NextHop));
    out.u8(2);
    out.u8(0);
    out.u8(0);
    state.next_hop_v4.reset();
    return;
  }
  if (next_hop->is_v4()) {
    if (state.next_hop_v4 && *state.next_hop_v4 == next_hop->to_v4()) return;
    state.next_hop_v4 = next_hop->to_v4();
  } else {
    if (state.next_hop_v6 && *state.next_hop_v6 == next_hop->to_v6()) return;
    state.next_hop_v6 = next_hop->to_v6();
  }
  const std::uint8_t ae = ae_of(*next_hop);
  out.u8(static_cast<std::uint8_t>(TlvId::NextHop));
  out.u8(static_cast<std::uint8_t>(2 + address_len(ae)));
  out.u8(ae);
  out.u8(0);
  write_address(out, *next_hop);
}

// Writes one record with the TLVs it needs into `out`, advancing `state` as the receiver's will.
void encode(Out& out, const Tlv& tlv, PacketState& state) {
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Hello>) {
          out.u8(static_cast<std::uint8_t>(TlvId::Hello));
          out.u8(6);
          out.u16(r.unicast ? 0x8000 : 0);
          out.u16(r.seqno);
          out.u16(r.interval ? centiseconds(*r.interval) : 0);
        } else if constexpr (std::is_same_v<T, Ihu>) {
          const std::uint8_t ae = r.address ? ae_of(*r.address) : 0;
          out.u8(static_cast<std::uint8_t>(TlvId::Ihu));
          out.u8(static_cast<std::uint8_t>(6 + address_len(ae)));
          out.u8(ae);
          out.u8(0);
          out.u16(r.rxcost);
          out.u16(centiseconds(r.interval));
          if (r.address) write_address(out, *r.address);
        } else if constexpr (std::is_same_v<T, AckRequest>) {
          out.u8(static_cast<std::uint8_t>(TlvId::AckRequest));
          out.u8(6);
          out.u16(0);
          out.u16(r.opaque);
          out.u16(centiseconds(r.interval));
        } else if constexpr (std::is_same_v<T, Ack>) {
          out.u8(static_cast<std::uint8_t>(TlvId::Ack));
          out.u8(2);
          out.u16(r.opaque);
        } else if constexpr (std::is_same_v<T, WildcardRouteRequest>) {
          out.u8(static_cast<std::uint8_t>(TlvId::RouteRequest));
          out.u8(2);
          out.u8(0);
          out.u8(0);
        } else if constexpr (std::is_same_v<T, RouteRequest>) {
          const std::uint8_t ae = ae_of(r.prefix.address);
          out.u8(static_cast<std::uint8_t>(TlvId::RouteRequest));
          out.u8(static_cast<std::uint8_t>(2 + prefix_bytes_len(ae, r.prefix, 0)));
          out.u8(ae);
          out.u8(r.prefix.plen);
          write_prefix_bytes(out, ae, r.prefix, 0);
        } else if constexpr (std::is_same_v<T, SeqnoRequest>) {
          const std::uint8_t ae = ae_of(r.prefix.address);
          out.u8(static_cast<std::uint8_t>(TlvId::SeqnoRequest));
          out.u8(static_cast<std::uint8_t>(14 + prefix_bytes_len(ae, r.prefix, 0)));
          out.u8(ae);
          out.u8(r.prefix.plen);
          out.u16(r.seqno);
          out.u8(r.hop_count);
          out.u8(0);
          out.u64(r.router_id);
          write_prefix_bytes(out, ae, r.prefix, 0);
        } else if constexpr (std::is_same_v<T, Update>) {
          write_next_hop(out, r.next_hop, state);
          std::uint8_t flags = 0;
          if (r.router_id == implied_router_id(r.prefix.address)) {
            flags |= 0x40;
            state.router_id = r.router_id;
          } else if (!(state.router_id && *state.router_id == r.router_id)) {
            out.u8(static_cast<std::uint8_t>(TlvId::RouterId));
            out.u8(10);
            out.u16(0);
            out.u64(r.router_id);
            state.router_id = r.router_id;
          }
          const std::uint8_t ae = ae_of(r.prefix.address);
          const auto [omitted, p_flag] = get_omitted_and_prefix_flag(ae, r.prefix.address, r.prefix.plen, state);
          if (p_flag) flags |= 0x80;
          out.u8(static_cast<std::uint8_t>(TlvId::Update));
          out.u8(static_cast<std::uint8_t>(10 + prefix_bytes_len(ae, r.prefix, omitted)));
          out.u8(ae);
          out.u8(flags);
          out.u8(r.prefix.plen);
          out.u8(omitted);
          out.u16(centiseconds(r.interval));
          out.u16(r.seqno);
          out.u16(r.metric);
          write_prefix_bytes(out, ae, r.prefix, omitted);
        } else if constexpr (std::is_same_v<T, PrefixRetraction>) {
          write_next_hop(out, r.next_hop, state);
          const std::uint8_t ae = ae_of(r.prefix.address);
          const auto [omitted, p_flag] = get_omitted_and_prefix_flag(ae, r.prefix.address, r.prefix.plen, state);
          out.u8(static_cast<std::uint8_t>(TlvId::Update));
          out.u8(static_cast<std::uint8_t>(10 + prefix_bytes_len(ae, r.prefix, omitted)));
          out.u8(ae);
          out.u8(p_flag ? 0x80 : 0);
          out.u8(r.prefix.plen);
          out.u8(omitted);
          out.u16(centiseconds(r.interval));
          out.u16(0);
          out.u16(kInfinity);
          write_prefix_bytes(out, ae, r.prefix, omitted);
        } else if constexpr (std::is_same_v<T, WildcardRetraction>) {
          write_next_hop(out, r.next_hop, state);
          out.u8(static_cast<std::uint8_t>(TlvId::Update));
          out.u8(10);
          out.u8(0);
          out.u8(0);
          out.u8(0);
          out.u8(0);
          out.u16(centiseconds(r.interval));
          out.u16(0);
          out.u16(kInfinity);
        }
      },
      tlv);
}

// Whether the record has an encoding at all: route records need a prefix within its family.
bool encodable(const Tlv& tlv) {
  if (const auto* u = std::get_if<Update>(&tlv)) return within_invariants(u->prefix);
  if (const auto* r = std::get_if<PrefixRetraction>(&tlv)) return within_invariants(r->prefix);
  if (const auto* r = std::get_if<RouteRequest>(&tlv)) return within_invariants(r->prefix);
  if (const auto* r = std::get_if<SeqnoRequest>(&tlv)) return within_invariants(r->prefix);
  return true;
}

}  // namespace

OmittedAndFlag get_omitted_and_prefix_flag(std::uint8_t ae, const IpAddress& prefix, std::uint8_t plen,
                                           PacketState& state) {
  const std::size_t needed = (std::size_t{plen} + 7) / 8;
  std::size_t common = 0;
  if (ae == 1 && prefix.is_v4() && state.default_prefix_v4 && state.default_prefix_v4->address.is_v4()) {
    const auto a = prefix.to_v4().to_bytes();
    const auto d = state.default_prefix_v4->address.to_v4().to_bytes();
    while (common < a.size() && a[common] == d[common]) ++common;
  } else if (ae == 2 && prefix.is_v6() && state.default_prefix_v6 && state.default_prefix_v6->address.is_v6()) {
    const auto a = prefix.to_v6().to_bytes();
    const auto d = state.default_prefix_v6->address.to_v6().to_bytes();
    while (common < a.size() && a[common] == d[common]) ++common;
  }
  const std::size_t omitted = ae == 3 ? 0 : std::min(needed, common);
  if (omitted < needed) {
    if (prefix.is_v4()) {
      state.default_prefix_v4 = Prefix{prefix, plen};
    } else {
      state.default_prefix_v6 = Prefix{prefix, plen};
    }
    return {static_cast<std::uint8_t>(omitted), true};
  }
  return {static_cast<std::uint8_t>(omitted), false};
}

std::optional<Packet> next_packet(std::deque<Tlv>& queue, std::size_t mtu, const IpAddress& local_address) {
  if (mtu < kMinMtu) return std::nullopt;
  const std::size_t limit = std::min(mtu, kMaxPacket);

  Packet packet;
  packet.bytes = {kMagic, kVersion, 0, 0};
  PacketState state = PacketState::starting_from(local_address);
  std::vector<std::uint8_t> group;
  while (!queue.empty()) {
    if (!encodable(queue.front())) {
      // It would never fit and would hold up every record behind it.
      ZLOG_WARN(kTarget, "dropping a Babel record whose prefix is longer than its family",
                logging::field("kind", std::string(kind_name(queue.front()))));
      queue.pop_front();
      continue;
    }
    group.clear();
    PacketState tried = state;
    Out out(group);
    encode(out, queue.front(), tried);
    if (group.size() > limit - packet.bytes.size()) break;
    packet.bytes.insert(packet.bytes.end(), group.begin(), group.end());
    state = std::move(tried);
    packet.records.push_back(std::move(queue.front()));
    queue.pop_front();
  }
  if (packet.records.empty()) return std::nullopt;
  const std::size_t body = packet.bytes.size() - kHeaderLen;
  packet.bytes[2] = static_cast<std::uint8_t>(body >> 8);
  packet.bytes[3] = static_cast<std::uint8_t>(body);
  return packet;
}

}  // namespace zelto::babel_proto::tlv::serializer
