#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/hex.h"
#include "test_support/run.h"
#include "transports/overlay/overlay_address.h"
#include "transports/overlay/overlay_manager.h"

namespace zelto::transports {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v6;
using boost::asio::ip::udp;

Ipv6Address v6(const char* text) { return make_address_v6(text); }

udp::endpoint v6_endpoint(const char* address, std::uint16_t port, std::uint32_t flowinfo, std::uint32_t scope) {
  sockaddr_in6 raw{};
  raw.sin6_family = AF_INET6;
  raw.sin6_port = htons(port);
  raw.sin6_flowinfo = htonl(flowinfo);
  auto bytes = v6(address).to_bytes();
  std::memcpy(&raw.sin6_addr, bytes.data(), 16);
  raw.sin6_scope_id = scope;
  udp::endpoint e;
  std::memcpy(e.data(), &raw, sizeof raw);
  e.resize(sizeof raw);
  return e;
}

// An IPv6 packet with the given addresses carrying `next` with `payload` (a UDP datagram's bytes
// when next is 17).
Packet ipv6_packet(const Ipv6Address& src, const Ipv6Address& dst, std::uint8_t next, std::vector<std::uint8_t> payload) {
  Packet p(40);
  p[0] = 0x60;
  p[4] = static_cast<std::uint8_t>(payload.size() >> 8);
  p[5] = static_cast<std::uint8_t>(payload.size());
  p[6] = next;
  p[7] = 64;
  auto s = src.to_bytes();
  auto d = dst.to_bytes();
  std::memcpy(p.data() + 8, s.data(), 16);
  std::memcpy(p.data() + 24, d.data(), 16);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// A UDP datagram from port 1000 to 2000 whose checksum is left wrong on purpose.
std::vector<std::uint8_t> udp_datagram(std::string_view body) {
  std::vector<std::uint8_t> d{0x03, 0xE8, 0x07, 0xD0, 0, 0, 0xAB, 0xCD};
  d.insert(d.end(), body.begin(), body.end());
  d[4] = static_cast<std::uint8_t>(d.size() >> 8);
  d[5] = static_cast<std::uint8_t>(d.size());
  return d;
}

Packet udp_packet(const Ipv6Address& src, const Ipv6Address& dst, std::string_view body = "hello") {
  return ipv6_packet(src, dst, 17, udp_datagram(body));
}

// CPython hashes bytes with SipHash-1-3 under zero keys when its hash seed is 0 (this
// interpreter reports algorithm siphash13, which the assertion below checks). The byte feed is
// built here by struct and ipaddress, independently of ours.
TEST(JumpstartAddress, MatchesCPythonOverTheSameFeed) {
  ASSERT_EQ(test_support::run_checked("/usr/bin/python3 -c 'import sys; print(sys.hash_info.algorithm)'"),
            "siphash13\n");
  struct Case {
    udp::endpoint endpoint;
    std::string python_feed;
  };
  std::vector<Case> cases = {
      {udp::endpoint(make_address("192.168.1.20"), 46281),
       "struct.pack('<Q', 0) + ipaddress.IPv4Address('192.168.1.20').packed + struct.pack('<H', 46281)"},
      {udp::endpoint(make_address("127.0.0.1"), 1),
       "struct.pack('<Q', 0) + ipaddress.IPv4Address('127.0.0.1').packed + struct.pack('<H', 1)"},
      {v6_endpoint("fe80::1c2d:3e4f:5a6b:7c8d", 46281, 0, 3),
       "struct.pack('<Q', 1) + ipaddress.IPv6Address('fe80::1c2d:3e4f:5a6b:7c8d').packed + struct.pack('<H', 46281)"
       " + struct.pack('<I', 0) + struct.pack('<I', 3)"},
      {v6_endpoint("fe80::1c2d:3e4f:5a6b:7c8d", 46281, 0, 4),
       "struct.pack('<Q', 1) + ipaddress.IPv6Address('fe80::1c2d:3e4f:5a6b:7c8d').packed + struct.pack('<H', 46281)"
       " + struct.pack('<I', 0) + struct.pack('<I', 4)"},
      {v6_endpoint("2001:db8::42", 65535, 0xABCDE, 0),
       "struct.pack('<Q', 1) + ipaddress.IPv6Address('2001:db8::42').packed + struct.pack('<H', 65535)"
       " + struct.pack('<I', 0xABCDE) + struct.pack('<I', 0)"},
      {v6_endpoint("::ffff:192.168.1.20", 46281, 0, 0),
       "struct.pack('<Q', 1) + ipaddress.IPv6Address('::ffff:192.168.1.20').packed + struct.pack('<H', 46281)"
       " + struct.pack('<I', 0) + struct.pack('<I', 0)"},
  };
  std::string script = "import ipaddress, struct\n";
  for (const auto& c : cases) {
    script += "h = hash(" + c.python_feed + ") % (1 << 64)\n";
    script += "print(ipaddress.IPv6Address(bytes.fromhex('fe80b00700000000') + h.to_bytes(8, 'big')))\n";
  }
  const std::string out = test_support::run_checked("PYTHONHASHSEED=0 /usr/bin/python3 -c " +
                                                    test_support::shell_quote(script));
  std::istringstream lines(out);
  std::vector<Ipv6Address> ours;
  for (const auto& c : cases) {
    std::string want;
    ASSERT_TRUE(std::getline(lines, want)) << out;
    const auto got = generate_jumpstart_address(c.endpoint);
    EXPECT_EQ(got, v6(want.c_str())) << c.python_feed;
    EXPECT_TRUE(check_jumpstart_address(got)) << got.to_string();
    ours.push_back(got);
  }
  // One address on two interfaces: two neighbours.
  EXPECT_NE(ours[2], ours[3]);
}

TEST(OverlayAddress, PeerAddressAndJumpstartRanges) {
  struct Case {
    const char* address;
    bool peer;
    bool jumpstart;
  };
  for (const auto& c : std::vector<Case>{
           {"b4c9::1", true, false},
           {"b4c9:0:1::1", true, false},  // reserved bits: still a peer address
           {"b4c9:ff::1", true, false},
           {"b4c9:100::1", false, false},
           {"b4c8::1", false, false},
           {"::ffff:180.201.0.1", false, false},
           {"fe80:b007::1234", false, true},
           {"fe80:b007:0:1::1", false, false},
           {"fe80::1", false, false},
       }) {
    EXPECT_EQ(is_peer_address(v6(c.address)), c.peer) << c.address;
    EXPECT_EQ(is_peer_address(make_address(c.address)), c.peer) << c.address;
    EXPECT_EQ(check_jumpstart_address(v6(c.address)).has_value(), c.jumpstart) << c.address;
  }
  // The IPv4 address whose bytes begin b4 c9 00.
  EXPECT_FALSE(is_peer_address(make_address("180.201.0.1")));
}

TEST(OverlayAddress, ExtractReadsOnlyIpv6Headers) {
  const auto p = udp_packet(v6("b4c9::1"), v6("fe80::2"));
  EXPECT_EQ(extract_ipv6_source_destination(p), (SourceDestination{v6("b4c9::1"), v6("fe80::2")}));
  EXPECT_EQ(extract_ipv6_source_destination(std::span(p).first(39)), std::nullopt);
  EXPECT_EQ(extract_ipv6_source_destination(Packet{}), std::nullopt);
  auto v4 = p;
  v4[0] = 0x45;
  EXPECT_EQ(extract_ipv6_source_destination(v4), std::nullopt);
}

// scapy recomputes the checksum of each rewritten packet itself (one interpreter for all of them);
// ours must equal it. The checksum's offset is scapy's to find too.
std::vector<std::uint16_t> scapy_udp_checksums(const std::vector<Packet>& packets) {
  const std::string script =
      "import sys\nfrom scapy.all import IPv6, UDP\n"
      "for a in sys.argv[1:]:\n"
      "    p = IPv6(bytes.fromhex(a))\n    del p[UDP].chksum\n    print(IPv6(bytes(p))[UDP].chksum)\n";
  std::string args;
  for (const auto& p : packets) args += " " + test_support::hex(p);
  std::istringstream lines(test_support::run_python(script, args));
  std::vector<std::uint16_t> out;
  for (unsigned v = 0; lines >> v;) out.push_back(static_cast<std::uint16_t>(v));
  return out;
}
std::uint16_t scapy_udp_checksum(const Packet& packet) { return scapy_udp_checksums({packet}).at(0); }

std::uint16_t checksum_at(const Packet& p, std::size_t udp_offset) {
  return static_cast<std::uint16_t>((p[udp_offset + 6] << 8) | p[udp_offset + 7]);
}

TEST(OverlayAddress, SpoofRewritesDestinationAndUdpChecksum) {
  const auto src = v6("fe80::aaaa:bbbb:cccc:dddd");
  std::vector<Packet> outs;
  std::vector<std::uint16_t> ours;
  for (const std::string& body : std::vector<std::string>{"", "x", "hello, neighbour", std::string(1200, '\xff')}) {
    auto out = spoof_destination(udp_packet(src, v6("fe80:b007::1234"), body), v6("b4c9::77"));
    EXPECT_EQ(extract_ipv6_source_destination(out)->destination, v6("b4c9::77"));
    ours.push_back(checksum_at(out, 40));
    outs.push_back(std::move(out));
  }
  // UDP behind a destination-options header.
  std::vector<std::uint8_t> options{17, 0, 1, 4, 0, 0, 0, 0};
  auto datagram = udp_datagram("behind options");
  options.insert(options.end(), datagram.begin(), datagram.end());
  outs.push_back(spoof_destination(ipv6_packet(src, v6("fe80:b007::1"), 60, options), v6("b4c9::77")));
  ours.push_back(checksum_at(outs.back(), 48));
  // A sum that comes to zero is sent as all ones: over IPv6 a zero checksum means none, which
  // receivers drop. The last word of the body cancels the rest of the sum.
  std::string body = "zero sum";
  body[6] = body[7] = 0;
  const auto first = spoof_destination(udp_packet(src, v6("fe80:b007::1"), body), v6("b4c9::77"));
  body[6] = static_cast<char>(first[46]);
  body[7] = static_cast<char>(first[47]);
  outs.push_back(spoof_destination(udp_packet(src, v6("fe80:b007::1"), body), v6("b4c9::77")));
  ours.push_back(checksum_at(outs.back(), 40));
  EXPECT_EQ(ours.back(), 0xFFFF);
  EXPECT_EQ(ours, scapy_udp_checksums(outs));

  // Other payloads keep their bytes; only the destination changes.
  const auto icmp = ipv6_packet(src, v6("fe80:b007::1"), 58, {128, 0, 0x12, 0x34, 0, 1, 0, 1});
  auto out = spoof_destination(icmp, v6("b4c9::77"));
  EXPECT_EQ(std::vector(out.begin() + 40, out.end()), std::vector(icmp.begin() + 40, icmp.end()));
  // A datagram cut short of its header is left as it is.
  auto cut = udp_packet(src, v6("fe80:b007::1"));
  cut.resize(44);
  out = spoof_destination(cut, v6("b4c9::77"));
  EXPECT_EQ(std::vector(out.begin() + 40, out.end()), std::vector(cut.begin() + 40, cut.end()));
}

using Manager = OverlayManager<int>;
const Ipv6Address kLocal = v6("fe80::5151:5151:5151:5151");

TEST(OverlayManager, IncomingFiltersAndRewrites) {
  struct Case {
    const char* name;
    const char* destination;
    bool delivered;
    const char* delivered_to;  // when rewritten
  };
  for (const auto& c : std::vector<Case>{
           {"peer address", "b4c9::99", true, nullptr},
           {"jump-start address", "fe80:b007::1234", true, "fe80::5151:5151:5151:5151"},
           {"global address", "2001:db8::1", true, nullptr},
           {"the local link-local address", "fe80::5151:5151:5151:5151", true, nullptr},
           {"another link-local address", "fe80::1", false, nullptr},
           {"link-local in fe80::/10", "febf::1", false, nullptr},
       }) {
    Manager m(kLocal);
    const auto in = udp_packet(v6("fe80::7"), v6(c.destination));
    const auto out = m.incoming(in, 1);
    ASSERT_EQ(out.has_value(), c.delivered) << c.name;
    if (!out) continue;
    if (c.delivered_to == nullptr) {
      EXPECT_EQ(*out, in) << c.name;
    } else {
      EXPECT_EQ(extract_ipv6_source_destination(*out)->destination, v6(c.delivered_to)) << c.name;
      EXPECT_EQ(checksum_at(*out, 40), scapy_udp_checksum(*out)) << c.name;
    }
  }
  Manager m(kLocal);
  auto v4 = udp_packet(v6("fe80::7"), v6("2001:db8::1"));
  v4[0] = 0x45;
  EXPECT_FALSE(m.incoming(v4, 1));
  EXPECT_FALSE(m.incoming(Packet(20, 0x60), 1));
}

TEST(OverlayManager, IncomingLearnsSourcesExceptToPeerAddresses) {
  Manager m(kLocal);
  ASSERT_TRUE(m.incoming(udp_packet(v6("fe80::7"), v6("b4c9::99")), 1));
  EXPECT_EQ(m.neighbour_of(v6("fe80::7")), std::nullopt);
  ASSERT_TRUE(m.incoming(udp_packet(v6("fe80::7"), v6("fe80:b007::1")), 1));
  EXPECT_EQ(m.neighbour_of(v6("fe80::7")), 1);
  // Dropped packets teach too: learning comes before the link-local filter.
  ASSERT_FALSE(m.incoming(udp_packet(v6("fe80::8"), v6("fe80::1")), 2));
  EXPECT_EQ(m.neighbour_of(v6("fe80::8")), 2);
}

// A host on the link sends with a source that answers to another neighbour: while that
// neighbour is registered the mapping stays; once it is gone the address may be learned anew.
TEST(OverlayManager, AnActiveNeighboursAddressIsNotTakenOver) {
  Manager m(kLocal);
  m.insert_neighbour(1, v6("b4c9::1"));
  m.insert_neighbour(2, v6("b4c9::2"));
  // Neighbour 1 speaks from a link-local source; neighbour 2 claims both of 1's addresses.
  ASSERT_TRUE(m.incoming(udp_packet(v6("fe80::1"), v6("fe80:b007::9")), 1));
  ASSERT_TRUE(m.incoming(udp_packet(v6("fe80::1"), v6("fe80:b007::9")), 2));
  ASSERT_TRUE(m.incoming(udp_packet(v6("b4c9::1"), v6("fe80:b007::9")), 2));
  EXPECT_EQ(m.neighbour_of(v6("fe80::1")), 1);
  EXPECT_EQ(m.neighbour_of(v6("b4c9::1")), 1);
  EXPECT_EQ(m.outgoing(udp_packet(kLocal, v6("b4c9::1")), std::nullopt)->neighbour, 1);
  EXPECT_EQ(m.outgoing(udp_packet(kLocal, v6("fe80::1")), std::nullopt)->neighbour, 1);

  m.remove_neighbour(1);
  EXPECT_EQ(m.neighbour_address(1), std::nullopt);
  EXPECT_EQ(m.neighbour_of(v6("fe80::1")), std::nullopt);
  EXPECT_EQ(m.neighbour_of(v6("b4c9::1")), std::nullopt);
  ASSERT_TRUE(m.incoming(udp_packet(v6("fe80::1"), v6("fe80:b007::9")), 2));
  EXPECT_EQ(m.neighbour_of(v6("fe80::1")), 2);
  // A learned address of a neighbour the owner never registered gives way too.
  ASSERT_TRUE(m.incoming(udp_packet(v6("fe80::3"), v6("fe80:b007::9")), 3));
  ASSERT_TRUE(m.incoming(udp_packet(v6("fe80::3"), v6("fe80:b007::9")), 4));
  EXPECT_EQ(m.neighbour_of(v6("fe80::3")), 4);
  // The owner's registration always wins.
  m.insert_neighbour(5, v6("fe80::1"));
  EXPECT_EQ(m.neighbour_of(v6("fe80::1")), 5);
}

TEST(OverlayManager, OutgoingPicksTheNeighbourOfTheTarget) {
  Manager m(kLocal);
  const auto jumpstart = generate_jumpstart_address(udp::endpoint(make_address("192.168.1.9"), 46281));
  m.insert_neighbour(7, jumpstart);
  m.insert_neighbour(8, v6("b4c9::8"));

  auto to_dest = m.outgoing(udp_packet(kLocal, v6("b4c9::8")), std::nullopt);
  ASSERT_TRUE(to_dest);
  EXPECT_EQ(to_dest->neighbour, 8);
  EXPECT_EQ(to_dest->packet, udp_packet(kLocal, v6("b4c9::8")));
  // The router's next hop decides over the destination.
  auto via = m.outgoing(udp_packet(kLocal, v6("b4c9::8")), jumpstart);
  ASSERT_TRUE(via);
  EXPECT_EQ(via->neighbour, 7);

  auto unknown = m.outgoing(udp_packet(kLocal, v6("b4c9::9")), std::nullopt);
  ASSERT_FALSE(unknown);
  const auto& none = std::get<OutgoingNoNeighbour>(unknown.error().kind);
  EXPECT_EQ(none.target, v6("b4c9::9"));
  EXPECT_EQ(none.known, (std::vector<Ipv6Address>{v6("b4c9::8"), jumpstart}));
  EXPECT_NE(unknown.error().message().find("b4c9::9"), std::string::npos);
  unknown = m.outgoing(udp_packet(kLocal, v6("b4c9::8")), v6("fe80::dead"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(std::get<OutgoingNoNeighbour>(unknown.error().kind).target, v6("fe80::dead"));

  EXPECT_TRUE(std::holds_alternative<OutgoingNotIpv6>(m.outgoing(Packet(10, 0x60), std::nullopt).error().kind));
}

// The neighbour id of the UDP transport is a socket address.
TEST(OverlayManager, SocketAddressesAsNeighbourIds) {
  OverlayManager<udp::endpoint> m(kLocal);
  const udp::endpoint a(make_address("192.168.1.9"), 46281);
  m.insert_neighbour(a, generate_jumpstart_address(a));
  auto out = m.outgoing(udp_packet(kLocal, generate_jumpstart_address(a)), std::nullopt);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->neighbour, a);
}

}  // namespace
}  // namespace zelto::transports
