// Packets crafted and read by scapy, an IPv6 implementation nobody here wrote: our parser and
// checksums must agree with it, and malformed packets must draw the Parameter Problem answers the
// pointer table calls for.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "ip_router/test_fixture.h"
#include "test_support/hex.h"
#include "test_support/run.h"

namespace zelto::ip_router {
namespace {

using namespace testing;

// One script serves both directions, chosen by its first argument. With "make" it prints one "name
// hex" line per packet. With any other word it reads such lines from stdin and prints the decoded
// Parameter Problem: code, pointer, destination, and whether the checksum survives being deleted
// and computed again.
constexpr const char* kScript = R"PY(
import sys, logging
logging.getLogger("scapy").setLevel(logging.ERROR)
from scapy.all import IPv6, IP, UDP, Raw, ICMPv6EchoRequest, ICMPv6ParamProblem, IPv6ExtHdrDestOpt, \
    IPv6ExtHdrHopByHop, IPv6ExtHdrRouting
S, L = "b4c9::9", "b4c9::1"
def out(name, p):
    print(name, bytes(p).hex())
if sys.argv[1] == "make":
    # Well-formed packets: our parser must accept their checksums and our writer must match them.
    for n in (0, 1, 7, 8, 333, 1400):
        out("udp%d" % n, IPv6(src=S, dst=L, hlim=17, tc=0x2e, fl=0xabcde) / UDP(sport=5000, dport=46281) /
            Raw((bytes(range(256)) * 6)[:n]))
    for n in (0, 3, 56):
        out("echo%d" % n, IPv6(src=S, dst=L, hlim=64) / ICMPv6EchoRequest(id=0x4242, seq=9, data=b"z" * n))
    # Malformed ones.
    good = bytes(IPv6(src=S, dst=L) / UDP(sport=1, dport=2) / Raw(b"x" * 20))
    out("short30", good[:30])
    out("short20", good[:20])
    out("plen100", IPv6(src=S, dst=L, plen=100, nh=17) / Raw(b"y" * 60))
    out("hbh_late", IPv6(src=S, dst=L) / IPv6ExtHdrDestOpt() / IPv6ExtHdrHopByHop() / UDP(sport=1, dport=2))
    out("ext_cut", IPv6(src=S, dst=L, nh=60) / Raw(bytes(IPv6ExtHdrDestOpt(nh=17, len=2, autopad=0))[:8]))
    out("frag_cut", IPv6(src=S, dst=L, nh=44) / Raw(b"\x11\x00\x00\x00"))
    out("second_cut", IPv6(src=S, dst=L) / IPv6ExtHdrDestOpt(nh=43) / Raw(bytes(IPv6ExtHdrRouting(nh=17, len=4))[:8]))
    out("ah_zero", IPv6(src=S, dst=L, nh=51) / Raw(b"\x11\x00" + b"\x00" * 10))
    out("v4", IP(src="127.0.0.1", dst="127.0.0.2") / UDP(sport=1, dport=2) / Raw(b"q" * 40))
else:
    for line in sys.stdin:
        name, h = line.split()
        if h == "none":
            print(name, "none")
            continue
        p = IPv6(bytes.fromhex(h))
        pp = p[ICMPv6ParamProblem]
        c = pp.cksum
        del pp.cksum
        ok = IPv6(bytes(p))[ICMPv6ParamProblem].cksum == c
        print(name, "pp", pp.code, pp.ptr, p.dst, "ok" if ok else "bad-checksum")
)PY";

// Probes by importing scapy in a separate interpreter, so a machine without it skips both tests
// instead of failing them.
bool scapy_available() { return test_support::run("/usr/bin/python3 -c 'import scapy.all' 2>/dev/null").has_value(); }

// Keys each packet by the name the script printed. The name and hex are read as
// whitespace-separated pairs, so a packet with empty hex would shift every later pair.
std::map<std::string, std::vector<std::uint8_t>> crafted() {
  std::map<std::string, std::vector<std::uint8_t>> out;
  std::istringstream lines(test_support::run_python(kScript, "make"));
  std::string name, hex;
  while (lines >> name >> hex) out[name] = test_support::unhex(hex);
  return out;
}

TEST(PacketOracle, ScapyPacketsParseAndOurWriterMatchesThem) {
  if (!scapy_available()) GTEST_SKIP() << "python3-scapy is not installed";
  auto packets = crafted();
  // The sizes include an empty payload and the odd lengths 1, 7 and 333, where the 16-bit checksum
  // sum has a lone last byte. The names must match those the script's own loop prints.
  for (std::size_t n : {0, 1, 7, 8, 333, 1400}) {
    auto name = "udp" + std::to_string(n);
    const auto& theirs = packets.at(name);
    auto parsed = parse_ipv6_packet(theirs);
    ASSERT_TRUE(parsed) << name;
    auto udp = parse_udp(parsed->header, parsed->upper);
    ASSERT_TRUE(udp) << name;
    EXPECT_EQ(udp->payload.size(), n);
    EXPECT_EQ(parsed->header.flow_label, 0xabcdeu);
    EXPECT_EQ(parsed->header.traffic_class, 0x2e);
    // The parsed header carries over the addresses, hop limit, traffic class and flow label, while
    // the writer works out the lengths and checksum again. The comparison is byte for byte, so it
    // also requires kQuicPort to equal the script's dport, 46281.
    auto ours = build_udp_packet(parsed->header, 5000, kQuicPort, udp->payload);
    EXPECT_EQ(ours, theirs) << name;
  }
  for (std::size_t n : {0, 3, 56}) {
    auto name = "echo" + std::to_string(n);
    const auto& theirs = packets.at(name);
    auto parsed = parse_ipv6_packet(theirs);
    ASSERT_TRUE(parsed) << name;
    ASSERT_TRUE(parse_icmpv6(parsed->header, parsed->upper)) << name;
    auto type = Icmpv6Type::from_header(parsed->upper);
    EXPECT_EQ(type, Icmpv6Type::echo_request(0x4242, 9));
    // The first 8 bytes are dropped because the writer produces the ICMPv6 header again from the
    // type; leaving them in would put a second header into the body.
    auto ours = build_icmpv6_packet(parsed->header, type, parsed->upper.subspan(8));
    EXPECT_EQ(ours, theirs) << name;
  }
}

using ParameterProblemOracle = RouterFixture;

TEST_F(ParameterProblemOracle, MalformedPacketsDrawTheTablesPointer) {
  if (!scapy_available()) GTEST_SKIP() << "python3-scapy is not installed";
  auto packets = crafted();
  // The pointer is an offset into the offending packet. 4 is the Payload Length field, 40 the
  // first extension header's next-header byte and 41 the byte after it. In second_cut the first
  // extension fills bytes 40 to 47, so the second starts at 48 and its length byte is 49. A
  // 30-byte cut still holds the whole source address (bytes 8 to 23), a 20-byte cut does not.
  const std::map<std::string, std::string> want = {
      {"short30", "pp 0 4 b4c9::9 ok"},
      {"short20", "none"},
      {"plen100", "pp 0 4 b4c9::9 ok"},
      {"hbh_late", "pp 0 40 b4c9::9 ok"},
      {"ext_cut", "pp 0 41 b4c9::9 ok"},
      {"frag_cut", "pp 0 41 b4c9::9 ok"},
      {"second_cut", "pp 0 49 b4c9::9 ok"},
      {"ah_zero", "none"},
      {"v4", "none"},
  };
  std::string answers;
  for (const auto& [name, expected] : want) {
    receive(*link, packets.at(name));
    // The sent packets are taken after each input, so an answer is matched to the packet that drew
    // it.
    auto sent = link->take_sent();
    ASSERT_LE(sent.size(), 1u) << name;
    // The answer quotes the whole offending packet.
    if (!sent.empty()) {
      // 48 is the 40-byte IPv6 header plus the 8-byte ICMPv6 header. The crafted packets here are
      // far below the 1232 bytes that fit under the 1280-byte limit, so none is cut.
      EXPECT_EQ(sent[0].first->size(), 48 + packets.at(name).size()) << name;
    }
    // Silence is written as "none", which the script echoes back, so one map comparison covers
    // answered and unanswered packets alike.
    answers += name + " " + (sent.empty() ? std::string("none") : test_support::hex(*sent[0].first)) + "\n";
  }
  int status = 0;
  auto decoded = test_support::run_with_input("/usr/bin/python3 -c " + test_support::shell_quote(kScript) + " check",
                                              answers, &status);
  ASSERT_EQ(test_support::exit_code(status), 0) << decoded;
  std::istringstream lines(decoded);
  std::string line;
  std::map<std::string, std::string> got;
  while (std::getline(lines, line)) {
    auto space = line.find(' ');
    // Only the first space separates the name from the answer, since the answer has spaces of its
    // own.
    got[line.substr(0, space)] = line.substr(space + 1);
  }
  EXPECT_EQ(got, want);
  // Six of the nine packets in the table expect an answer.
  EXPECT_EQ(metric("parameter_problem").size(), 6u);
}

}  // namespace
}  // namespace zelto::ip_router
