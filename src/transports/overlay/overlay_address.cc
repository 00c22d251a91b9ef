#include "transports/overlay/overlay_address.h"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "auth/link/peer_address.h"
#include "hashio/siphash13.h"

namespace zelto::transports {
namespace {

constexpr std::size_t kHeaderLen = 40;
constexpr std::uint8_t kUdp = 17;

template <std::size_t N>
void put_le(hashio::SipHasher13& h, std::uint64_t v) {
  std::array<std::uint8_t, N> b{};
  for (std::size_t i = 0; i < N; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(b);
}

std::uint16_t get_be16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Where the UDP header starts, past the extension headers that may stand before it; nothing when
// the packet does not carry UDP (or a fragment of it: the checksum covers the whole datagram).
std::optional<std::size_t> udp_offset(std::span<const std::uint8_t> packet, std::size_t end) noexcept {
  std::uint8_t next = packet[6];
  std::size_t at = kHeaderLen;
  for (;;) {
    if (next == kUdp) return at;
    // Hop-by-hop options, routing and destination options: length in 8-byte units past the first 8.
    if (next != 0 && next != 43 && next != 60) return std::nullopt;
    if (at + 2 > end) return std::nullopt;
    const std::size_t len = 8 + 8 * static_cast<std::size_t>(packet[at + 1]);
    next = packet[at];
    at += len;
    if (at > end) return std::nullopt;
  }
}

std::uint32_t sum16(std::uint32_t acc, std::span<const std::uint8_t> bytes) noexcept {
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) acc += get_be16(bytes.data() + i);
  if (i < bytes.size()) acc += static_cast<std::uint32_t>(bytes[i]) << 8;
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return acc;
}

}  // namespace

bool is_peer_address(const Ipv6Address& address) noexcept { return auth::link::PeerAddress::is_overlay(address); }

bool is_peer_address(const boost::asio::ip::address& address) noexcept {
  return address.is_v6() && is_peer_address(address.to_v6());
}

Ipv6Address generate_jumpstart_address(const boost::asio::ip::udp::endpoint& socket_address) {
  hashio::SipHasher13 h;
  const auto address = socket_address.address();
  if (address.is_v6()) {
    put_le<8>(h, 1);
    const auto v6 = address.to_v6();
    h.update(v6.to_bytes());
    put_le<2>(h, socket_address.port());
    // The flow information lives only in the socket address itself.
    sockaddr_in6 raw{};
    std::memcpy(&raw, socket_address.data(), sizeof raw);
    put_le<4>(h, ntohl(raw.sin6_flowinfo));
    put_le<4>(h, v6.scope_id());
  } else {
    put_le<8>(h, 0);
    h.update(address.to_v4().to_bytes());
    put_le<2>(h, socket_address.port());
  }
  const std::uint64_t hash = h.finish();
  Ipv6Address::bytes_type bytes{0xFE, 0x80, 0xB0, 0x07};
  for (std::size_t i = 0; i < 8; ++i) bytes[8 + i] = static_cast<std::uint8_t>(hash >> (56 - 8 * i));
  return Ipv6Address(bytes);
}

std::expected<void, InvalidJumpstartAddress> check_jumpstart_address(const Ipv6Address& address) noexcept {
  const auto b = address.to_bytes();
  static constexpr std::array<std::uint8_t, 8> kPrefix{0xFE, 0x80, 0xB0, 0x07, 0, 0, 0, 0};
  if (!std::equal(kPrefix.begin(), kPrefix.end(), b.begin())) return std::unexpected(InvalidJumpstartAddress{});
  return {};
}

std::optional<SourceDestination> extract_ipv6_source_destination(std::span<const std::uint8_t> packet) noexcept {
  if (packet.size() < kHeaderLen || (packet[0] >> 4) != 6) return std::nullopt;
  Ipv6Address::bytes_type src{}, dst{};
  std::memcpy(src.data(), packet.data() + 8, 16);
  std::memcpy(dst.data(), packet.data() + 24, 16);
  return SourceDestination{Ipv6Address(src), Ipv6Address(dst)};
}

Packet spoof_destination(Packet packet, const Ipv6Address& new_destination) {
  if (packet.size() < kHeaderLen) return packet;
  const auto dst = new_destination.to_bytes();
  std::memcpy(packet.data() + 24, dst.data(), 16);
  if ((packet[0] >> 4) != 6) return packet;

  // The datagram ends where the header's payload length says, or at the end of the bytes when
  // they are fewer.
  const std::size_t end = std::min(packet.size(), kHeaderLen + get_be16(packet.data() + 4));
  const auto at = udp_offset(packet, end);
  if (!at || *at + 8 > end) return packet;
  const std::size_t udp_len = end - *at;
  std::uint8_t* udp = packet.data() + *at;
  udp[6] = 0;
  udp[7] = 0;
  std::uint32_t acc = 0;
  acc = sum16(acc, std::span<const std::uint8_t>(packet.data() + 8, 32));  // source and destination
  acc += static_cast<std::uint32_t>(udp_len);
  acc += kUdp;
  acc = sum16(acc, std::span<const std::uint8_t>(udp, udp_len));
  std::uint16_t checksum = static_cast<std::uint16_t>(~acc & 0xFFFF);
  // Over IPv6 a zero checksum means none was computed, which receivers refuse; all ones stands in.
  if (checksum == 0) checksum = 0xFFFF;
  udp[6] = static_cast<std::uint8_t>(checksum >> 8);
  udp[7] = static_cast<std::uint8_t>(checksum);
  return packet;
}

}  // namespace zelto::transports
