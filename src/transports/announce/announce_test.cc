/*
 * Checks the announce writer and both readers against literal texts, so a change to the wire
 * format shows up as a failed comparison. Tables run the same inputs through the discovery and
 * hello readers where their behaviour should agree or differ. Further tests pin the OS codes, the
 * network id helpers and the AppName hash, the last by comparison with the external b3sum tool.
 * The texts share one fixed network id, because a random one would have no predictable encoding.
 */
#include <gtest/gtest.h>

#include "test_support/run.h"
#include "transports/announce/announce.h"

namespace zelto::transports {
namespace {

using types::Value;

// Four different bytes, so a mistake in byte order would change the encoded text "AQIDBA".
constexpr NetworkId kNet{0x01020304};

TEST(AnnounceWriter, WritesTheDocumentedTexts) {
  LocalDiscoveryAnnounce d{std::nullopt, kNet, '2', TransportProtocolBits{0}};
  EXPECT_EQ(d.display(), "Q2CGAQIDBA");
  d.wifi_aware_udp_port = 4040;
  d.transport_protocol = TransportProtocolBits{5};
  // The version and network id blocks are unchanged; "FDD8g" adds the port and "GC05" the flags as
  // two hex digits.
  EXPECT_EQ(d.display(), "Q2CGAQIDBAFDD8gGC05");

  LocalAnnounceData hello{"kitchen", kNet, AnnounceOs::MacOS, '2'};
  // The name block is 'j', then 'H' for 7 bytes, then the name itself.
  EXPECT_EQ(hello.hello_text(), "Q2RMCGAQIDBAjHkitchen");
  auto disc = hello.into_discovery_format();
  EXPECT_EQ(disc.display(), "Q2CGAQIDBA");

  // An empty name still writes its block.
  EXPECT_EQ((AnnounceSerializer{std::nullopt, std::string_view(""), std::nullopt, std::nullopt, kNoOsByte, 0}.display()),
            "jA");
}

TEST(AnnounceWriter, CutsLongNamesAtACharacterBoundary) {
  std::string ascii(70, 'a');
  auto text = AnnounceSerializer{std::nullopt, std::string_view(ascii), std::nullopt, std::nullopt, kNoOsByte, 0}.display();
  // '_' is the alphabet character for 63, the longest length a name block can state.
  EXPECT_EQ(text, "j_" + std::string(63, 'a'));
  // 62 ASCII bytes then a two-byte character whose second byte would be the 64th.
  std::string multi = std::string(62, 'b') + "\xC3\xA9" + "c";
  text = AnnounceSerializer{std::nullopt, std::string_view(multi), std::nullopt, std::nullopt, kNoOsByte, 0}.display();
  // The two-byte character would straddle the 63-byte limit, so it goes entirely. The length must
  // then say 62, not 63.
  EXPECT_EQ(text, "j" + std::string(1, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[62]) +
                      std::string(62, 'b'));
  EXPECT_EQ(truncate("h\xC3\xA9llo", 2), "h");
  EXPECT_EQ(truncate("hello", 24), "hello");
}

// Tries both sides of each threshold, since a text exactly as long as the limit still has to fit.
TEST(AnnounceWriter, SerializeMaxLenDropsTheVersionThenEverything) {
  LocalDiscoveryAnnounce d{4040, kNet, '2', TransportProtocolBits{5}};
  auto full = d.display();        // 19 characters
  // The version block comes first and is two characters long, so skipping them gives the expected
  // short form.
  auto without = full.substr(2);  // 17 characters
  EXPECT_EQ(d.serialize_max_len(0), "");
  EXPECT_EQ(d.serialize_max_len(full.size()), full);
  EXPECT_EQ(d.serialize_max_len(full.size() - 1), without);
  EXPECT_EQ(d.serialize_max_len(without.size()), without);
  EXPECT_EQ(d.serialize_max_len(without.size() - 1), "");
}

// Each row lists what the discovery reader should extract; an empty optional means that the block
// was absent or was skipped.
TEST(AnnounceReader, DiscoveryCases) {
  struct Case {
    std::string_view text;
    std::optional<std::uint8_t> version;
    std::optional<std::uint32_t> network;
    std::optional<std::uint16_t> port;
    std::uint8_t flags;
  };
  const Case cases[] = {
      {"", std::nullopt, std::nullopt, std::nullopt, 0},
      {"Q2CGAQIDBA", '2', 0x01020304, std::nullopt, 0},
      {"Q2CGAQIDBA)", '2', 0x01020304, std::nullopt, 0},  // the parenthesis ends the text
      {"Q2CGAQIDBAFDD8gGC05", '2', 0x01020304, 4040, 5},
      {"AB2", '2', std::nullopt, std::nullopt, 0},          // any tag letter of kind 0
      {"Q2Q3", '3', std::nullopt, std::nullopt, 0},         // a later block wins
      {"GCzz", std::nullopt, std::nullopt, std::nullopt, 0},  // flags that are not hex are ignored
      {"GB5", std::nullopt, std::nullopt, std::nullopt, 5},
      {"GD+fF", std::nullopt, std::nullopt, std::nullopt, 0xff},
      {"RMjEnameHA", std::nullopt, std::nullopt, std::nullopt, 0},  // OS, name and kind 7 skipped
  };
  for (const auto& c : cases) {
    auto a = RemoteDiscoveryAnnounce::from_str(c.text);
    ASSERT_TRUE(a.has_value()) << c.text << ": " << a.error().message();
    // The raw text must match in full, even where a closing parenthesis ended the parse early.
    EXPECT_EQ(a->raw, c.text);
    EXPECT_EQ(a->outer_protocol_version, c.version) << c.text;
    EXPECT_EQ(a->network_id.has_value(), c.network.has_value()) << c.text;
    // The expected id is dereferenced only when the row has one; the has_value comparison above
    // covers the rows without.
    if (c.network) {
      EXPECT_EQ(a->network_id->id, *c.network) << c.text;
    }
    EXPECT_EQ(a->wifi_aware_udp_port, c.port) << c.text;
    EXPECT_EQ(a->transport_protocol.bits, c.flags) << c.text;
  }
}

// Each text breaks a single rule. The exact cause is compared, because callers see that text and
// the two readers share it.
TEST(AnnounceReader, Errors) {
  struct Case {
    std::string_view text;
    std::string_view cause;
    bool hello_too;  // the hello reader fails alike (it ignores port blocks)
  };
  // Some rows hinge on the length character: 'F' and 'H' declare 5 and 7 where a network id needs
  // 6, and 'A' declares an empty version. 'w' is index 48, the first tag whose specifier has no
  // meaning. In "FDD8h" the length is right but the last character carries a set trailing bit.
  const Case cases[] = {
      {"Q2CGAQIDB", "value truncated", true},
      {"Q2CFAQIDB", "truncated reading NetworkIdBase64", true},
      {"Q2CHAQIDBAA", "truncated reading NetworkIdBase64", true},
      {"CGAQIDBB", "could not decode NetworkIdBase64", true},  // trailing bits set
      {"CGAQI*BA", "could not decode NetworkIdBase64", true},
      {"Q2w", "could not map TagLengthSpecifier", true},
      {"Q", "value truncated", true},
      {"C", "truncated reading length byte", true},
      {"C*", "could not decode length", true},
      {"AA", "truncated reading OuterProtocolVersion", true},
      {"FCD8", "truncated reading UdpPort", false},
      {"FDD8h", "could not decode UdpPort", false},
  };
  for (const auto& c : cases) {
    auto a = RemoteDiscoveryAnnounce::from_str(c.text);
    ASSERT_FALSE(a.has_value()) << c.text;
    EXPECT_EQ(a.error().cause, c.cause) << c.text;
    auto h = RemoteHelloAnnounce::from_str(c.text);
    // Port rows must succeed in the hello reader, which steps over those blocks without decoding
    // them.
    EXPECT_EQ(!h.has_value(), c.hello_too) << c.text;
    if (!h) {
      EXPECT_EQ(h.error().cause, c.cause) << c.text;
    }
  }
}

TEST(AnnounceReader, OverlongTextsAreRefused) {
  // A long run of well-formed blocks is still refused past the bound, by both readers.
  std::string ok;
  while (ok.size() + 2 <= kMaxAnnounceLen) ok += "Q2";
  // The loop stops at exactly 1024 bytes, so this checks that the bound itself is still allowed;
  // one more block makes 1026.
  EXPECT_TRUE(RemoteDiscoveryAnnounce::from_str(ok).has_value());
  EXPECT_TRUE(RemoteHelloAnnounce::from_str(ok).has_value());
  std::string too_long = ok + "Q2";
  ASSERT_GT(too_long.size(), kMaxAnnounceLen);
  EXPECT_EQ(RemoteDiscoveryAnnounce::from_str(too_long).error().cause, "announce string too long");
  EXPECT_EQ(RemoteHelloAnnounce::from_str(too_long).error().cause, "announce string too long");
}

TEST(AnnounceReader, HelloCases) {
  auto a = RemoteHelloAnnounce::from_str("Q2RMCGAQIDBAjHkitchen");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->outer_protocol_version, '2');
  EXPECT_EQ(a->os, AnnounceOs::MacOS);
  EXPECT_EQ(a->network_id, kNet);
  EXPECT_EQ(a->device_name, "kitchen");
  // Rendering gives back the input because the text already had its blocks in the writer's order
  // and its name was short enough.
  EXPECT_EQ(a->to_string_that_will_not_be_reserialized(), "Q2RMCGAQIDBAjHkitchen");

  // 'Z' is no known OS letter, yet the field is set: an unknown OS differs from a missing one.
  EXPECT_EQ(RemoteHelloAnnounce::from_str("RZ")->os, AnnounceOs::Generic);
  EXPECT_EQ(RemoteHelloAnnounce::from_str("RL")->os, AnnounceOs::Linux);
  // 'B' is kind 1 with an explicit length and 'A' makes that length zero, so the block exists but
  // has no letter to read.
  EXPECT_EQ(RemoteHelloAnnounce::from_str("BA").error().cause, "truncated reading OperatingSystem");
  // A name block whose length runs past the end keeps what is there.
  EXPECT_EQ(RemoteHelloAnnounce::from_str("jZabc")->device_name, "abc");
  // Invalid UTF-8 in the name becomes U+FFFD; a later name replaces an earlier one.
  EXPECT_EQ(RemoteHelloAnnounce::from_str("jCa\xFF")->device_name, "a\xEF\xBF\xBD");
  EXPECT_EQ(RemoteHelloAnnounce::from_str("jBajBb")->device_name, "b");
  // Port and flags blocks are ignored by the hello reader, even malformed ones.
  EXPECT_TRUE(RemoteHelloAnnounce::from_str("FDD8hGCzz").has_value());
  auto empty = RemoteHelloAnnounce::from_str("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, RemoteHelloAnnounce{});
  EXPECT_EQ(empty->debug(), "RemoteHelloAnnounce { outer_protocol_version: None, os: None, network_id: None, device_name: None }");
}

TEST(AnnounceOs, CodesAndPlatform) {
  // Holds on Linux builds; on another platform this expectation and the next one would fail.
  EXPECT_EQ(platform_announce_os(), AnnounceOs::Linux);
  EXPECT_EQ(LocalAnnounceData{}.os, AnnounceOs::Linux);
  EXPECT_EQ(LocalAnnounceData{}.device_name, "zelto");
  EXPECT_EQ(LocalAnnounceData{}.outer_protocol_version, '2');
  EXPECT_EQ(announce_os_from_code(76).value(), AnnounceOs::Linux);
  EXPECT_EQ(announce_os_from_code(5).error(), "invalid value: 5, expected one of: 71, 73, 84, 65, 76, 87, 77, 79");
  // 332 has the same low byte as 'L', so this catches a code narrowed before its range check. The
  // first 18 characters are enough to show the number.
  EXPECT_EQ(announce_os_from_code(256 + 'L').error().substr(0, 18), "invalid value: 332");
  EXPECT_EQ(announce_os_debug(AnnounceOs::OtherApple), "OtherApple");
}

TEST(NetworkId, GroupsValuesAndComparisons) {
  EXPECT_EQ(NetworkId{7}.bipartite_group(3), 1u);
  EXPECT_EQ(NetworkId{5}.to_value(),
            Value::object({{"_zelto_internal_type_jkb12973t4b", Value::u64(1)}, {"_value", Value::u64(5)}}));
  NetworkId five{5};
  EXPECT_TRUE(five.eq_value(Value::u64(5)));
  EXPECT_TRUE(five.eq_value(Value::i64(5)));
  EXPECT_TRUE(five.eq_value(Value::f64(5.0)));
  // A fraction must not be rounded or cut to make a match.
  EXPECT_FALSE(five.eq_value(Value::f64(5.5)));
  EXPECT_FALSE(five.eq_value(Value::i64(-5)));
  EXPECT_FALSE(five.eq_value(Value::string("5")));
  // Id 0 is the telling case: a negative number clamped to zero would wrongly match it.
  EXPECT_FALSE(NetworkId{0}.eq_value(Value::f64(-1.0)));
  EXPECT_EQ(five.debug(), "NetworkId(5)");
}

TEST(AppName, HashMatchesB3sum) {
  for (std::string app : {"", "2a4b6c8d-0000-4000-8000-000000000000", "kitchen"}) {
    // Needs b3sum on the path. printf is used because it adds no newline, which would change the
    // digest.
    auto digest = test_support::run_checked("printf %s " + test_support::shell_quote(app) + " | b3sum --no-names");
    ASSERT_GE(digest.size(), 8u);
    AppName plain(app, 0);
    // Eight hex digits are the digest's first four bytes, which group 0 leaves unchanged.
    EXPECT_EQ(plain.hashed_string(), digest.substr(0, 8)) << app;
    // The sync group is added to the big-endian number, wrapping.
    std::uint32_t base = static_cast<std::uint32_t>(std::stoul(digest.substr(0, 8), nullptr, 16));
    // Adding the largest group equals subtracting one modulo 2^32, which exercises the wrap for
    // any nonzero prefix.
    AppName grouped(app, 0xFFFFFFFFu);
    char expected[9];
    // The zero padding matters, as hashed_string() keeps leading zeros; nine bytes hold eight
    // digits and the terminator.
    std::snprintf(expected, sizeof expected, "%08x", base + 0xFFFFFFFFu);
    EXPECT_EQ(grouped.hashed_string(), expected) << app;
  }
}

}  // namespace
}  // namespace zelto::transports
