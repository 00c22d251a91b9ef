#include "discovery_mdns/system/dns_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/hex.h"
#include "test_support/run.h"

namespace zelto::discovery_mdns::system {
namespace {

TEST(DnsNames, EncodeAsTheOracleWritesTheFoldedOrAsWrittenName) {
  struct Case {
    std::string name;
    // What dnspython is given: the name as it must go on the wire.
    std::string wire_of;
  };
  const std::vector<Case> cases = {
      {"a._x._tcp.local.", "a._x._tcp.local."},
      {"a._x._tcp.local", "a._x._tcp.local."},
      // Read as an internationalised name: folded to lower case, non-ASCII in its ASCII form.
      {"Host.Local.", "host.local."},
      {"Bücher.local.", "xn--bcher-kva.local."},
      // An underscore inside a label: every label as written, case included.
      {"zelto0f1e2d3c_Ann._http-alt._tcp.Local.", "zelto0f1e2d3c_Ann._http-alt._tcp.Local."},
      {std::string(63, 'a') + ".local.", std::string(63, 'a') + ".local."},
  };
  std::string script = "import sys, dns.name\nfor n in sys.argv[1:]: print(dns.name.from_text(n).to_wire().hex())";
  std::string arguments;
  for (const auto& c : cases) arguments += test_support::shell_quote(c.wire_of) + " ";
  const std::string oracle = test_support::run_python(script, arguments);
  std::string ours;
  for (const auto& c : cases) {
    const auto wire = encode_dns_name(c.name);
    EXPECT_TRUE(wire.has_value()) << c.name << ": " << wire.error();
    ours += (wire ? test_support::hex(*wire) : std::string("-")) + "\n";
  }
  EXPECT_EQ(ours, oracle);
}

TEST(DnsNames, RefuseWhatTheWireCannotCarry) {
  std::string long_name;
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'a') + ".";
  for (const std::string& name : {std::string(64, 'a') + ".local.", long_name, std::string("a..local."),
                                 std::string(".local.")}) {
    EXPECT_FALSE(encode_dns_name(name).has_value()) << name;
  }
  // Within the limits to the byte: 4 labels of 62 with their length bytes and the root make 253.
  std::string longest;
  for (int i = 0; i < 4; ++i) longest += std::string(62, 'b') + ".";
  longest += "c";
  EXPECT_EQ(encode_dns_name(longest).value_or(WireBytes{}).size(), 255u);
}

}  // namespace
}  // namespace zelto::discovery_mdns::system
