#include "peer/network/legacy/datagrams.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "logging/test_sink.h"
#include "peer/network/legacy/channel_interface.h"

namespace zelto::peer::network::legacy {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ipv6(std::uint16_t payload_len, std::uint8_t fill = 0xaa) {
  Bytes b(40 + payload_len, fill);
  b[0] = 0x60;
  b[4] = static_cast<std::uint8_t>(payload_len >> 8);
  b[5] = static_cast<std::uint8_t>(payload_len);
  return b;
}

Bytes ipv4(std::uint8_t ihl, std::uint16_t total_len, std::size_t actual) {
  Bytes b(actual, 0x11);
  b[0] = static_cast<std::uint8_t>(0x40 | ihl);
  b[2] = static_cast<std::uint8_t>(total_len >> 8);
  b[3] = static_cast<std::uint8_t>(total_len);
  return b;
}

Bytes truncated(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<std::size_t> split_sizes(const Bytes& message, std::size_t* dropped = nullptr) {
  Datagrams d(message);
  std::vector<std::size_t> sizes;
  // Every packet consumes at least one byte, so the message's size bounds the iterations.
  for (std::size_t i = 0; i <= message.size(); ++i) {
    auto p = d.next();
    if (!p) break;
    sizes.push_back(p->size());
  }
  EXPECT_FALSE(d.next().has_value()) << "the iteration must end within the message";
  if (dropped) *dropped = d.dropped();
  return sizes;
}

struct SplitCase {
  const char* name;
  Bytes message;
  std::vector<std::size_t> sizes;
  std::size_t dropped;
};

TEST(Datagrams, SplitsMessagesByTheirPacketHeadersAndNeverReadsPastTheEnd) {
  const std::vector<SplitCase> cases = {
      {"three IPv6 packets", cat({ipv6(0), ipv6(100), ipv6(8)}), {40, 140, 48}, 0},
      {"IPv4 then IPv6", cat({ipv4(5, 60, 60), ipv6(4)}), {60, 44}, 0},
      {"IPv4 with options", ipv4(6, 24, 24), {24}, 0},
      {"version 5", Bytes(60, 0x50), {}, 60},
      {"short non-IPv6", Bytes(19, 0x40), {}, 19},
      {"IPv4 header length below 5", ipv4(4, 40, 40), {}, 40},
      {"IPv4 total length 0", ipv4(5, 0, 40), {}, 40},
      {"IPv4 total length below its header", ipv4(5, 19, 40), {}, 40},
      {"IPv4 header longer than the message", ipv4(15, 60, 40), {}, 40},
      {"IPv4 total length beyond the message", cat({ipv6(0), ipv4(5, 100, 60)}), {40}, 60},
      {"IPv6 payload beyond the message", cat({ipv6(0), truncated(ipv6(100), 60)}), {40}, 60},
      {"IPv6 header cut short", Bytes{0x60, 0, 0, 0, 0, 0}, {}, 6},
      {"empty", Bytes{}, {}, 0},
  };
  for (const auto& c : cases) {
    std::size_t dropped = 0;
    EXPECT_EQ(split_sizes(c.message, &dropped), c.sizes) << c.name;
    EXPECT_EQ(dropped, c.dropped) << c.name;
  }
}

TEST(Datagrams, AnUnparseableHeaderLogsBothFallbacksAndTheNextMessageParsesAfresh) {
  logging::LogCapture log;
  EXPECT_TRUE(split_sizes(Bytes(60, 0x50)).empty());
  std::vector<std::string> messages;
  for (const auto& e : log.events()) messages.push_back(e.message);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Failed to parse IPv6 header from legacy channel data, falling back to IPv4 parsing");
  EXPECT_EQ(messages[1], "Failed to parse IPv4 header from legacy channel data, dropping packets in channel message");
  EXPECT_EQ(split_sizes(ipv6(12)), std::vector<std::size_t>{52});
}

struct PackCase {
  const char* name;
  std::vector<std::size_t> packets;
  std::uint32_t send_size;
  std::vector<std::size_t> messages;
};

TEST(PackMessages, BatchesPacketsUpToTheSendSizeInQueueOrder) {
  const std::vector<PackCase> cases = {
      {"two fit, one follows", {400, 400, 400}, 1000, {800, 400}},
      {"a large packet travels alone", {1500}, 1000, {1500}},
      {"large between small", {100, 1500, 100}, 1000, {100, 1500, 100}},
      {"exactly the size", {500, 500}, 1000, {1000}},
      {"size 0 sends each packet alone", {40, 40, 40}, 0, {40, 40, 40}},
      {"nothing queued", {}, 1000, {}},
  };
  for (const auto& c : cases) {
    std::vector<ip_router::Packet> packets;
    std::uint8_t tag = 0;
    for (auto n : c.packets) packets.push_back(ip_router::make_packet(Bytes(n, tag++)));
    auto out = pack_messages(packets, c.send_size);
    std::vector<std::size_t> sizes;
    Bytes joined, expected;
    for (const auto& m : out) {
      sizes.push_back(m.size());
      joined.insert(joined.end(), m.begin(), m.end());
    }
    for (const auto& p : packets) expected.insert(expected.end(), p->begin(), p->end());
    EXPECT_EQ(sizes, c.messages) << c.name;
    EXPECT_EQ(joined, expected) << c.name << ": order and bytes kept";
  }
}

TEST(LinkLocal, IsTheLow64BitsOfTheOverlayAddressUnderFe80) {
  const Bytes key(32, 0x5a);
  const auto peer = base::PeerPubkey(key);
  const auto ll = link_local_of(peer);
  const auto overlay = auth::link::PeerAddress::from(peer).octets();
  EXPECT_EQ(ll[0], 0xfe);
  EXPECT_EQ(ll[1], 0x80);
  for (int i = 2; i < 8; ++i) EXPECT_EQ(ll[i], 0) << i;
  for (int i = 8; i < 16; ++i) EXPECT_EQ(ll[i], overlay[i]) << i;
  EXPECT_TRUE(is_link_local_64(ll));
  EXPECT_TRUE(is_link_local_64(*ip_router::parse_ipv6("fe80::1:0:0:1")));
  EXPECT_FALSE(is_link_local_64(*ip_router::parse_ipv6("fe80:1::1")));
  EXPECT_FALSE(is_link_local_64(*ip_router::parse_ipv6("2001:db8::1")));
}

}  // namespace
}  // namespace zelto::peer::network::legacy
