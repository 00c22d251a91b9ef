/*
 * Feeds hand-written Babel packets to `parse_babel_packet` and checks the returned records, the
 * error, and the log output. Header failures have their own table with the header bytes spelled
 * out; the other tests write just the TLV bytes and let `packet` put a valid header in front. Log
 * checks hang a capture sink on the logger for the length of a scope and read it back after the
 * call. The last test damages one valid packet by cutting and overwriting it, then parses random
 * bytes, to exercise the bounds handling.
 */
#include "babel_proto/packet/parser.h"

#include <gtest/gtest.h>

#include <random>

#include "babel_proto/packet/test_records.h"
#include "logging/test_sink.h"
#include "test_support/hex.h"

namespace zelto::babel_proto::tlv {
namespace {

using namespace testing;
using parser::parse_babel_packet;
using parser::ParseError;
using test_support::unhex;

// Builds a packet that passes the header checks, so whatever a test sees comes from the TLVs in
// `body_hex`. The TLV type and length bytes are the caller's job; this adds just the four header
// bytes.
std::vector<std::uint8_t> packet(std::string_view body_hex) {
  auto body = unhex(body_hex);
  // Magic 42 (0x2a), version 2, then the body length with its high byte first: the 4-byte body
  // `0302 0001` becomes `2a02 0004 0302 0001`. The length field holds 16 bits, so a body has to
  // stay below 65536 bytes for the header to match it.
  std::vector<std::uint8_t> out = {42, 2, static_cast<std::uint8_t>(body.size() >> 8),
                                   static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Each row spells out its own header, so `packet` is not used here. The rows also fix the order of
// the checks: the single byte `2a` reports BadVersion, not ShortHeader, so magic and version are
// judged before the parser asks whether the length field is there.
TEST(BabelParserHeader, OnlyTheHeaderCanFailAPacket) {
  struct Case {
    const char* name;
    const char* hex;
    // `nullopt` means the packet must parse. `records` is compared just in that case, so the 0 in
    // failing rows has no effect.
    std::optional<ParseError> error;
    std::size_t records;
  };
  const IpAddress from = ip("fe80::1");
  // The two body-length rows sit on either side of the limit. `0005` with four bytes following is
  // ShortBody, while `0004` with eight following parses and yields one record, because the second
  // Ack lies past the announced end.
  for (const auto& c : {
           Case{"empty", "", ParseError::Empty, 0},
           Case{"wrong magic", "2b02 0000", ParseError::BadMagic, 0},
           Case{"wrong version", "2a01 0000", ParseError::BadVersion, 0},
           Case{"magic alone", "2a", ParseError::BadVersion, 0},
           Case{"no body length", "2a02 00", ParseError::ShortHeader, 0},
           Case{"body length past the end", "2a02 0005 0302 0001", ParseError::ShortBody, 0},
           Case{"empty body", "2a02 0000", std::nullopt, 0},
           Case{"trailer ignored", "2a02 0004 0302 0001 ffff ffff 0302", std::nullopt, 1},
           Case{"body cut at its length", "2a02 0004 0302 0001 0302 0002", std::nullopt, 1},
       }) {
    SCOPED_TRACE(c.name);
    const auto bytes = unhex(c.hex);
    const auto got = parse_babel_packet(bytes, from);
    if (c.error) {
      // ASSERT rather than EXPECT, because the next lines call `error()`, which is undefined when
      // the result holds a value.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
      EXPECT_FALSE(parser::to_string(got.error()).empty());
    } else {
      ASSERT_TRUE(got.has_value()) << parser::to_string(got.error());
      EXPECT_EQ(got->size(), c.records);
    }
  }
}

// Router-Id TLV: type 6, length 0x0a = 10, two reserved bytes, then the eight id bytes that
// `kRidValue` repeats as a number. It yields no record itself; it supplies the id for Updates
// later in the same packet, so rows put it before them.
constexpr const char* kRid = "060a 0000 0102030405060708 ";
constexpr std::uint64_t kRidValue = 0x0102030405060708;
// Update, AE 2, 2001:db8:1::/48, interval 4 s, seqno 5, metric 64.
constexpr const char* kUpdate48 = "0810 02 00 30 00 0190 0005 0040 20010db80001 ";

// Router id, next hops and default prefix are set by one TLV and used by later ones in the same
// packet, so the order inside a body matters. Nothing carries over between packets: the last row
// expects its Update to be dropped for lack of a router id, although earlier rows parsed valid
// ones.
TEST(BabelParser, RecordsAndTheirWarnings) {
  struct Case {
    const char* name;
    // Spaces just group the bytes. Every length byte is written by hand, so a row whose payload
    // changes size needs its length byte changed too, or it tests truncation instead.
    std::string body;
    std::vector<Tlv> want;
    // Compared as a complete, ordered list. A row that leaves it out therefore asserts that the
    // packet logs no warning, which is how silent endings are told apart from reported skips.
    std::vector<std::string> warnings = {};
    const char* source = "fe80::1";
  };
  const auto nh = ip("fe80::1");
  // A trailing Ack such as `0302 0009` is a marker: it appears in `want` when the bad TLV before
  // it was skipped, and is missing when that TLV ended the packet. Update flag 0x80 stores the
  // address as default prefix, and 0x40 takes the router id from its last eight bytes. In `0812 02
  // 00 80 08`, a /128 needs 16 bytes and omits 8, so 8 are carried and the length is 10 + 8 =
  // 0x12; the omitted half comes from the stored default.
  const std::vector<Case> cases = {
      {"hello and ihus",
       "0406 8000 0007 0190  0506 00 00 0100 01f4  050e 03 00 0060 0190 021122fffe334455",
       {Hello{cs(400), 7, true}, Ihu{cs(500), 256, std::nullopt}, Ihu{cs(400), 0x60, ip("fe80::211:22ff:fe33:4455")}}},
      {"hello with interval 0 has none", "0406 0000 0001 0000", {Hello{std::nullopt, 1, false}}},
      {"ihu with AE 1 and 2",
       "050a 01 00 0001 0064 c0000201  0516 02 00 0002 0064 20010db8000000000000000000000009",
       {Ihu{cs(100), 1, ip("192.0.2.1")}, Ihu{cs(100), 2, ip("2001:db8::9")}}},
      {"invalid ihus are skipped alone",
       "0506 00 00 0100 0000  0506 05 00 0100 0190  0302 0009",
       {Ack{9}},
       {"ignoring invalid IHU: interval is zero", "ignoring invalid IHU: unknown address encoding"}},
      {"a truncated ihu address ends the packet", "050a 02 00 0100 0190 20010db8  0302 0009", {}},
      {"update before any router id", kUpdate48, {}, {"ignoring invalid update"}},
      {"router id then update",
       std::string(kRid) + kUpdate48,
       {Update{cs(400), kRidValue, pfx("2001:db8:1::", 48), 5, 64, nh}}},
      {"router id from the prefix (R flag)",
       "081a 02 40 80 00 0190 0005 0040 20010db8000000000a0b0c0d0e0f1011",
       {Update{cs(400), 0x0a0b0c0d0e0f1011, pfx("2001:db8::a0b:c0d:e0f:1011", 128), 5, 64, nh}}},
      {"ipv4 prefix without an ipv4 next hop",
       std::string(kRid) + "080d 01 00 18 00 0190 0005 0040 c00002",
       {},
       {"ignoring invalid update: unable to determine next hop"}},
      {"ipv4 prefix after an ipv4 next hop",
       std::string("0706 01 00 c0000201 ") + kRid + "080d 01 00 18 00 0190 0005 0040 c00002",
       {Update{cs(400), kRidValue, pfx("192.0.2.0", 24), 5, 64, ip("192.0.2.1")}}},
      {"ipv4 neighbour: R flag takes the 4 address bytes",
       "080e 01 40 20 00 0190 0005 0040 c0000207",
       {Update{cs(400), 0xc0000207, pfx("192.0.2.7", 32), 5, 64, ip("192.0.2.1")}},
       {},
       "192.0.2.1"},
      {"a default prefix fills omitted bytes",
       std::string(kRid) + "081a 02 80 80 00 0190 0001 0010 20010db8000000010000000000000001"
                           "0812 02 00 80 08 0190 0002 0020 0000000000000002",
       {Update{cs(400), kRidValue, pfx("2001:db8:0:1::1", 128), 1, 16, nh},
        Update{cs(400), kRidValue, pfx("2001:db8:0:1::2", 128), 2, 32, nh}}},
      {"omitted beyond the prefix length",
       std::string(kRid) + "080c 02 00 10 03 0190 0001 0010 2001",
       {},
       {"ignoring invalid update"}},
      {"omitted before any default prefix",
       std::string(kRid) + "0812 02 00 80 08 0190 0002 0020 0000000000000002",
       {},
       {"ignoring invalid update"}},
      {"a default of the other family does not fill omitted bytes",
       std::string("0706 01 00 c0000201 ") + kRid + "080e 01 80 20 00 0190 0001 0010 c0000209" +
           "0812 02 00 80 08 0190 0002 0020 0000000000000002",
       {Update{cs(400), kRidValue, pfx("192.0.2.9", 32), 1, 16, ip("192.0.2.1")}},
       {"ignoring invalid update"}},
      {"bits beyond the prefix length are cleared",
       std::string(kRid) + "080f 02 00 22 00 0190 0001 0010 20010dbfff",
       {Update{cs(400), kRidValue, pfx("2001:dbf:c000::", 34), 1, 16, nh}}},
      {"a router id with a mandatory sub-tlv still counts",
       std::string("060d 0000 0102030405060708 800100 ") + kUpdate48,
       {Update{cs(400), kRidValue, pfx("2001:db8:1::", 48), 5, 64, nh}}},
      {"P and R stay when a mandatory sub-tlv drops the update",
       "081d 02 c0 80 00 0190 0001 0010 20010db8000000010000000000000001 800100"
       "0812 02 00 80 08 0190 0002 0020 0000000000000002",
       {Update{cs(400), 1, pfx("2001:db8:0:1::2", 128), 2, 32, nh}}},
      {"hello sub-tlvs: mandatory drops, truncated and optional keep",
       "0409 0000 0001 0190 850100  0409 0000 0004 0190 f00100  0408 0000 0002 0190 0205"
       "040b 0000 0003 0190 0200 00 4000",
       {Hello{cs(400), 2, false}, Hello{cs(400), 3, false}}},
      {"a next hop with a short address changes nothing",
       std::string("070a 02 00 20010db800000001 ") + kRid + kUpdate48,
       {Update{cs(400), kRidValue, pfx("2001:db8:1::", 48), 5, 64, nh}}},
      {"next hops by AE",
       std::string("0712 02 00 20010db8000000000000000000000042 ") + kRid + kUpdate48 +
           "070a 03 00 0000000000000077 " + kUpdate48 + "0702 00 00 " + kUpdate48 + "0702 09 00 " + kUpdate48,
       {Update{cs(400), kRidValue, pfx("2001:db8:1::", 48), 5, 64, ip("2001:db8::42")},
        Update{cs(400), kRidValue, pfx("2001:db8:1::", 48), 5, 64, ip("fe80::77")},
        Update{cs(400), kRidValue, pfx("2001:db8:1::", 48), 5, 64, ip("fe80::77")},
        Update{cs(400), kRidValue, pfx("2001:db8:1::", 48), 5, 64, ip("fe80::77")}},
       {"ignoring invalid next hop TLV"}},
      {"padding, extension and unassigned types are skipped",
       "00 0103 000000 00 1002 aabb 6401 ff e000 ff00 0302 0001",
       {Ack{1}}},
      {"a length past the body stops there", "0302 0001 0305 0002", {Ack{1}}},
      {"a short field stops there", "0302 0001 0301 00 0302 0003", {Ack{1}}},
      {"route requests",
       "0902 00 00  0902 00 08  0908 02 30 20010db80001  090a 03 40 0000000000000000  0903 01 21 00  0902 04 00"
       "0906 01 20 c0000201",
       {WildcardRouteRequest{}, RouteRequest{pfx("2001:db8:1::", 48)}, RouteRequest{pfx("fe80::", 64)},
        RouteRequest{pfx("192.0.2.1", 32)}},
       {"ignoring invalid wildcard route request", "ignoring invalid route request: unknown prefix",
        "ignoring invalid route request: unknown address encoding"}},
      {"seqno requests",
       "0a14 02 30 0007 05 00 0102030405060708 20010db80001"
       "0a0e 00 00 0007 05 00 0102030405060708"
       "0a14 02 30 0007 05 00 0000000000000000 20010db80001"
       "0a14 02 30 0007 05 00 ffffffffffffffff 20010db80001"
       "0a0e 07 00 0007 05 00 0102030405060708",
       {SeqnoRequest{kRidValue, pfx("2001:db8:1::", 48), 7, 5}},
       {"ignoring invalid seqno request: unknown prefix", "ignoring invalid seqno request: invalid router-id",
        "ignoring invalid seqno request: invalid router-id",
        "ignoring invalid seqno request: unknown address encoding"}},
      {"acknowledgments", "0206 0000 1234 0000  0302 1234", {AckRequest{0x1234, cs(0)}, Ack{0x1234}}},
      {"retractions",
       "080a 00 00 00 00 0190 0000 ffff  080a 00 00 08 00 0190 0000 ffff  0810 02 00 30 00 0190 0000 ffff "
       "20010db80001  080a 00 00 00 00 0190 0000 0040",
       {WildcardRetraction{cs(400), nh}, PrefixRetraction{cs(400), pfx("2001:db8:1::", 48), nh}},
       {"ignoring invalid update: invalid wildcard retraction",
        "ignoring invalid update: wildcard prefix with finite metric"}},
      {"an ipv4 neighbour's wildcard retraction", "080a 00 00 00 00 0190 0000 ffff",
       {WildcardRetraction{cs(400), ip("192.0.2.1")}}, {}, "192.0.2.1"},
      {"link-local prefixes always carry 8 bytes",
       std::string(kRid) + "0812 03 00 80 05 0190 0001 0010 021122fffe334455 0812 03 00 40 00 0190 0001 0010 "
                           "021122fffe334455 0302 0001",
       {Update{cs(400), kRidValue, pfx("fe80::211:22ff:fe33:4455", 128), 1, 16, nh},
        Update{cs(400), kRidValue, pfx("fe80::", 64), 1, 16, nh}, Ack{1}}},
      {"invalid updates are skipped alone",
       "080a 04 00 00 00 0190 0000 0040  0810 02 00 30 00 0000 0005 0040 20010db80001  0302 0001",
       {Ack{1}},
       {"ignoring invalid update: unknown address encoding", "ignoring invalid update: interval is zero"}},
      {"invalid router ids leave the state",
       std::string("060a 0000 ffffffffffffffff 060a 0000 0000000000000000 ") + kUpdate48,
       {},
       {"ignoring invalid router-id TLV", "ignoring invalid router-id TLV", "ignoring invalid update"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink for each row, so warnings from one packet cannot be counted against the next.
    auto sink = std::make_shared<logging::CaptureSink>();
    logging::ScopedSinks scoped(logging::installed_sinks_and(sink));
    const auto bytes = packet(c.body);
    const auto got = parse_babel_packet(bytes, ip(c.source));
    // Guards the dereference below, which is undefined on an error result. A failure here leaves
    // the whole test, so later rows do not run.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(sink->messages(logging::Level::Warn, "zelto_babel_proto::parser"), c.warnings);
  }
}

TEST(BabelParser, SkipsAndSubTlvsAreLoggedWithTheirNames) {
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks scoped(logging::installed_sinks_and(sink));
  // The three skipped TLVs (types 16, 100 and 254) come before the two Hellos, whose sub-TLVs
  // produce the trace-level events. That order lets `want` be shortened from its end. The Hello
  // lengths 8 and 9 are the six fixed bytes plus a sub-TLV of two or three bytes.
  const auto bytes = packet("1002 aabb 6401 ff fe00  0408 0000 0001 0190 0300  0409 0000 0002 0190 800100");
  ASSERT_TRUE(parse_babel_packet(bytes, ip("fe80::1")).has_value());
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : sink->events()) {
    // Drops events of other targets and events without fields. Of the rest, just the first field
    // is compared, so moving the id or error out of first place in a log call breaks this test.
    if (e.target != "zelto_babel_proto::parser" || e.fields.empty()) continue;
    const auto& v = e.fields[0].value;
    // A known type is logged by name and an unassigned one by number, so both string and integer
    // values are turned into text. Another value type would leave this empty and show up as a
    // mismatch such as `tlv_id=`.
    std::string text;
    if (const auto* s = std::get_if<std::string>(&v)) {
      text = *s;
    } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
      text = std::to_string(*u);
    } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
      text = std::to_string(*i);
    }
    got.emplace_back(e.message, e.fields[0].name + "=" + text);
  }
  std::vector<std::pair<std::string, std::string>> want = {
      {"ignoring unsupported TLV type: likely from a Babel extension", "tlv_id=Mac"},
      {"ignoring unassigned TLV type.", "tlv_id=100"},
      {"ignoring unsupported TLV type: likely from a Babel extension", "tlv_id=Experimental30"},
      {"Received non-mandatory unsupported Sub-TLV", "sub_id=Timestamp"},
      {"Received an unsupported mandatory Sub-TLV", "err=Encountered known unsupported mandatory Sub-TLV: 0"},
  };
  // Builds that compile trace events out keep only the type skips.
  if (logging::kStaticMaxLevel < logging::Level::Trace) want.resize(3);
  EXPECT_EQ(got, want);
}

// Experimental names count from the start of their range: 231 - 224 = 7 for TLVs and 113 - 112 = 1
// for sub-TLVs. The mandatory sub-TLV range carries the count on instead of restarting it, so 241
// is 16.
TEST(BabelParser, Names) {
  EXPECT_EQ(to_string(TlvId::Hello), "Hello");
  EXPECT_EQ(to_string(TlvId::ChallengeReply), "ChallengeReply");
  EXPECT_EQ(to_string(static_cast<TlvId>(231)), "Experimental7");
  EXPECT_EQ(to_string(TlvId::ReservedExpansion), "ReservedExpansion");
  // Probes the edges of the assigned ranges: 223 has no id while its neighbour 224 does. The casts
  // above bypass this lookup, so they show nothing about which wire values are accepted.
  EXPECT_FALSE(tlv_id_from_wire(20));
  EXPECT_FALSE(tlv_id_from_wire(223));
  EXPECT_TRUE(tlv_id_from_wire(224));
  EXPECT_EQ(to_string(static_cast<SubTlvId>(113)), "Experimental1");
  EXPECT_EQ(to_string(static_cast<SubTlvId>(241)), "Experimental16");
  EXPECT_EQ(to_string(SubTlvId::SourcePrefix), "SourcePrefix");
  EXPECT_EQ(to_string(SubTlvId::ReservedExpansion0), "ReservedExpansion0");
  EXPECT_FALSE(sub_tlv_id_from_wire(4));
  EXPECT_FALSE(sub_tlv_id_from_wire(111));
  EXPECT_FALSE(sub_tlv_id_from_wire(129));
  EXPECT_FALSE(sub_tlv_id_from_wire(239));
  EXPECT_EQ(to_string(SubTlvError{SubTlvError::Kind::UnknownMandatory, 200}),
            "Encountered unknown unsupported mandatory Sub-TLV: 0");
}

// A packet cut anywhere, or with any byte changed, never reads out of bounds and never fails past
// the header; a cut packet yields a prefix of the whole packet's records, since later TLVs never
// change earlier ones.
TEST(BabelParser, DamagedPacketsAreBounded) {
  // Eight TLVs but seven records, since the Router-Id yields none. The second Update omits eight
  // bytes and relies on the default prefix of the first, so damage to one TLV can also affect how
  // a later one is read.
  const std::string full = std::string(kRid) +
                           "0406 8000 0007 0190 050e 03 00 0060 0190 021122fffe334455 081a 02 80 80 00 0190 0001 0010 "
                           "20010db8000000010000000000000001 0812 02 00 80 08 0190 0002 0020 0000000000000002 "
                           "0a14 02 30 0007 05 00 0102030405060708 20010db80001 0908 02 30 20010db80001 0302 0001";
  const auto whole_bytes = packet(full);
  const IpAddress from = ip("fe80::1");
  const auto whole = parse_babel_packet(whole_bytes, from);
  ASSERT_TRUE(whole.has_value());
  ASSERT_EQ(whole->size(), 7u);

  // Tries every body length from 0 to the full one. The Router-Id takes 12 bytes and the Hello 8,
  // so cut 19 gives no record and cut 20 gives the Hello.
  for (std::size_t cut = 0; cut + 4 <= whole_bytes.size(); ++cut) {
    auto bytes = whole_bytes;
    bytes.resize(4 + cut);
    // The length field must shrink with the body; otherwise the shorter packets would fail with
    // ShortBody and no TLV would be reached.
    bytes[2] = static_cast<std::uint8_t>(cut >> 8);
    bytes[3] = static_cast<std::uint8_t>(cut);
    const auto got = parse_babel_packet(bytes, from);
    ASSERT_TRUE(got.has_value()) << cut;
    // Has to come before `std::equal`, which takes no end for `whole` and would read past it if
    // `got` were longer.
    ASSERT_LE(got->size(), whole->size());
    EXPECT_TRUE(std::equal(got->begin(), got->end(), whole->begin())) << cut;
  }

  // Damaged packets log a warning each: keep them off the test's output.
  logging::ScopedSinks quiet(logging::SinkList{});
  // The fixed seed gives the same packets on every run, so a failing round can be repeated.
  std::mt19937 rng(6696);
  // No expected records exist for random damage, so results are discarded; what counts is that
  // each call returns. The source alternates between IPv6 and IPv4 so that both next-hop fallbacks
  // are exercised.
  for (int round = 0; round < 20000; ++round) {
    auto bytes = whole_bytes;
    const int changes = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < changes; ++i) {
      // Positions start at 4, leaving the header intact so that the damage reaches the TLV code.
      // Two changes may hit the same byte, so a round can alter fewer bytes than `changes`.
      bytes[4 + rng() % (bytes.size() - 4)] = static_cast<std::uint8_t>(rng());
    }
    (void)parse_babel_packet(bytes, round % 2 ? from : ip("192.0.2.1"));
  }
  // Packets here are 4 to 303 bytes long, including ones with an empty body.
  for (int round = 0; round < 5000; ++round) {
    std::vector<std::uint8_t> bytes(4 + rng() % 300);
    // Values 0 to 11 cover the TLV types 0 to 10 and keep the length bytes small, so a packet
    // tends to hold many short TLVs rather than stopping at an oversized first one. The header
    // bytes are filled too, so they must be set after this loop.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() % 12);
    bytes[0] = 42;
    bytes[1] = 2;
    bytes[2] = 0;
    // Keeps the low eight bits, which never announces more than is present. Up to 255 body bytes
    // are announced in full; a body of 299 announces 43, and the other 256 bytes count as trailer.
    bytes[3] = static_cast<std::uint8_t>(bytes.size() - 4);
    (void)parse_babel_packet(bytes, from);
  }
}

}  // namespace
}  // namespace zelto::babel_proto::tlv
