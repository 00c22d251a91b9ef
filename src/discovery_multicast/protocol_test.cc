/*
 * Pins the wire format of the multicast datagram from both directions. Messages serialised here
 * are compared with fixed hex and read back by Python's cbor2, while bodies written by cbor2, JSON
 * text or raw bytes are wrapped in an envelope and given to `MulticastMessage::decode`. Most cases
 * work on one small record, so a decoded result can be compared as a whole. The tables list
 * accepted forms beside refused ones, and exact error text is checked just where a case names it.
 */
#include "discovery_multicast/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery_multicast/multicast_test_support.h"

namespace zelto::discovery_multicast::protocol {
namespace {

using test_support::hex;
using test_support::unhex;
using testing::envelope;
using testing::kSmallHex;
using testing::py_body;

// Values follow the field order: app_id, sync_group, announce, port, adv_ms. The group is 0 on
// purpose: bodies that leave `sync_group` out must decode equal to this record.
const MulticastMessage kSmall{ActiveMessage{"a", 0, "b", 5000, 3000}};

TEST(MulticastMessage, EncodesTheSmallMessageToItsSixtyOneBytes) {
  auto bytes = kSmall.serialize();
  EXPECT_EQ(bytes.size(), 61u);
  // The 61 bytes are a two-byte header and a 59-byte body. Both sides are compared as hex, so a
  // mismatch prints readable text.
  EXPECT_EQ(hex(bytes), hex(unhex(kSmallHex)));
  // cbor2 writes the same body for the same record (map entries in field order).
  EXPECT_EQ(hex(std::span<const std::uint8_t>(bytes).subspan(2)),
            hex(py_body("{'Active': {'app_id': 'a', 'sync_group': 0, 'announce': 'b', 'port': 5000, 'adv_ms': 3000}}")));
  auto back = MulticastMessage::decode(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, kSmall);
}

TEST(MulticastMessage, TheOracleReadsWhatWeWriteWithLongTextsAndLargeNumbers) {
  // Each value sits where an encoder may go wrong: a text too long for a one-byte CBOR length, a
  // group above 16 bits, a two-byte UTF-8 character, and port and interval at the maximum of their
  // types.
  MulticastMessage m{ActiveMessage{std::string(300, 'x'), 70000, "2:ab\xc3\xa9", 65535, 4294967295u}};
  auto bytes = m.serialize();
  // Header: 0x25, then a two-byte BEV64 length.
  const std::size_t len = ((bytes[1] >> 2) << 8) | bytes[2];
  // The body is 371 bytes here, 0x173, so the length bytes are 0x06 and 0x73: the low two bits of
  // the first mark the two-byte form, the other six hold the high part, and 1 * 256 + 115 = 371.
  // These checks are fatal because the body is cut out at offset 3 below.
  ASSERT_EQ(bytes[0], 0x25);
  ASSERT_EQ(bytes[1] & 0x03, 0x02);
  ASSERT_EQ(len, bytes.size() - 3);
  const std::string body = hex(std::span<const std::uint8_t>(bytes).subspan(3));
  auto printed = test_support::run_python(
      "import cbor2,json,sys\nv=cbor2.loads(bytes.fromhex(sys.argv[1]))\n"
      "sys.stdout.write(json.dumps(v, sort_keys=False, separators=(',',':'), ensure_ascii=False))\n",
      body);
  // Keys are not sorted by the script, so this comparison pins the order of the map entries as
  // well as their values.
  EXPECT_EQ(printed, "{\"Active\":{\"app_id\":\"" + std::string(300, 'x') +
                         "\",\"sync_group\":70000,\"announce\":\"2:ab\xc3\xa9\",\"port\":65535,\"adv_ms\":4294967295}}");
  auto back = MulticastMessage::decode(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, m);
}

struct Case {
  const char* name;
  std::string literal;  // a Python literal of the body, written by cbor2
  bool ok;
  // Exact refusal text; a case that leaves it out is checked for refusal alone.
  const char* error = "";
};

// Integer keys 0 to 4 stand for the fields in declaration order, which is why key 0 beside
// 'app_id' counts as a duplicate. With several fields absent, the first required one in that order
// is named: a body holding just a port reports `app_id`.
TEST(MulticastMessage, TheReaderAcceptsWhatItShouldAndRefusesTheRest) {
  const std::vector<Case> cases = {
      {"positional keys", "{'Active': {0: 'a', 1: 0, 2: 'b', 3: 5000, 4: 3000}}", true},
      {"another key order", "{'Active': {'adv_ms': 3000, 'port': 5000, 'announce': 'b', 'app_id': 'a', 'sync_group': 0}}",
       true},
      {"variant by index", "{0: {'app_id': 'a', 'announce': 'b', 'port': 5000, 'adv_ms': 3000}}", true},
      {"no sync group", "{'Active': {'app_id': 'a', 'announce': 'b', 'port': 5000, 'adv_ms': 3000}}", true},
      {"unknown keys skipped",
       "{'Active': {'app_id': 'a', 'x': [1, [2, {'y': b'z'}]], 9: -3, 'announce': 'b', 'port': 5000, 'adv_ms': 3000, "
       "'sync_group': 0}}",
       true},
      {"tagged body", "{'Active': cbor2.CBORTag(42, {0: 'a', 1: 0, 2: 'b', 3: 5000, 4: 3000})}", true},
      {"no port", "{'Active': {'app_id': 'a', 'announce': 'b', 'adv_ms': 3000}}", false, "missing field `port`"},
      {"first missing named", "{'Active': {'port': 1}}", false, "missing field `app_id`"},
      {"duplicate by position", "{'Active': {'app_id': 'a', 0: 'c', 'announce': 'b', 'port': 5000, 'adv_ms': 3000}}",
       false, "duplicate field `app_id`"},
      {"port out of range", "{'Active': {'app_id': 'a', 'announce': 'b', 'port': 65536, 'adv_ms': 3000}}", false},
      {"negative adv_ms", "{'Active': {'app_id': 'a', 'announce': 'b', 'port': 1, 'adv_ms': -1}}", false},
      {"text where a number goes", "{'Active': {'app_id': 'a', 'announce': 'b', 'port': '1', 'adv_ms': 1}}", false},
      {"float key", "{'Active': {1.5: 'a', 'app_id': 'a', 'announce': 'b', 'port': 1, 'adv_ms': 1}}", false},
      {"other variant name", "{'Passive': {0: 'a', 2: 'b', 3: 1, 4: 1}}", false},
      {"other variant index", "{1: {0: 'a', 2: 'b', 3: 1, 4: 1}}", false, "variant index 0 <= i < 1"},
      {"two top entries", "{'Active': {0: 'a', 2: 'b', 3: 1, 4: 1}, 'x': 1}", false},
      {"top array", "['Active', {0: 'a', 2: 'b', 3: 1, 4: 1}]", false},
      {"array body", "{'Active': ['a', 0, 'b', 5000, 3000]}", false},
  };
  for (const auto& c : cases) {
    auto decoded = MulticastMessage::decode(envelope(9, py_body(c.literal)));
    // `error()` may be called only on a failed result, hence the conditional in the message.
    EXPECT_EQ(decoded.has_value(), c.ok) << c.name << ": " << (decoded ? "" : decoded.error().message);
    if (decoded && c.ok) {
      // Every accepted case carries app_id 'a' and port 5000, so these two checks fit all of them,
      // whatever the key form or order.
      EXPECT_EQ(decoded->active.app_id, "a") << c.name;
      EXPECT_EQ(decoded->active.port, 5000) << c.name;
    }
    if (!decoded && *c.error != '\0') {
      EXPECT_EQ(decoded.error().message, c.error) << c.name;
    }
  }
}

TEST(MulticastMessage, EnvelopeRules) {
  const auto body = py_body("{'Active': {0: 'a', 1: 0, 2: 'b', 3: 5000, 4: 3000}}");
  // Tag 35 reads as CBOR too; bytes after the envelope are ignored.
  auto alt = envelope(35, body);
  // This byte lies beyond the length given in the header, so it is not part of the value.
  alt.push_back(0xEE);
  auto a = MulticastMessage::decode(alt);
  ASSERT_TRUE(a.has_value()) << a.error().message;
  EXPECT_EQ(*a, kSmall);
  // Trailing bytes inside the value are not.
  auto inner = body;
  // Here the extra byte is added before wrapping, so the header's length covers it and the reader
  // is left with a byte after a complete CBOR item.
  inner.push_back(0x00);
  EXPECT_FALSE(MulticastMessage::decode(envelope(9, inner)).has_value());
  // A type tag with no serialisation format, and a cut envelope.
  EXPECT_FALSE(MulticastMessage::decode(envelope(10, body)).has_value());
  auto cut = kSmall.serialize();
  // The header still announces 59 body bytes, but only 38 remain after its two.
  cut.resize(40);
  EXPECT_FALSE(MulticastMessage::decode(cut).has_value());
  EXPECT_FALSE(MulticastMessage::decode({}).has_value());
}

TEST(MulticastMessage, JsonFormObjectOrArray) {
  auto text = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  // The flag says whether the text must be accepted. The array form lists the five fields by
  // position, a port of 70000 does not fit 16 bits, and a repeated key is refused instead of
  // letting the last value win.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"Active":{"app_id":"a","sync_group":0,"announce":"b","port":5000,"adv_ms":3000}})", true},
      {R"({"Active":{"app_id":"a","announce":"b","port":5000,"adv_ms":3000,"extra":[1]}})", true},
      {R"({"Active":["a",0,"b",5000,3000]})", true},
      {R"({"Active":{"app_id":"a","announce":"b","adv_ms":3000}})", false},
      {R"({"Active":{"app_id":"a","announce":"b","port":70000,"adv_ms":3000}})", false},
      {R"({"Other":{}})", false},
      {R"({"Active":{"app_id":"a","announce":"b","port":5000,"adv_ms":3000,"port":5001}})", false},
      {R"(not json)", false},
  };
  for (const auto& [json, ok] : cases) {
    auto decoded = MulticastMessage::decode(envelope(8, text(json)));
    EXPECT_EQ(decoded.has_value(), ok) << json;
    if (decoded) {
      // Comparing the whole record also proves that an absent `sync_group` reads as 0 and that the
      // extra key leaves no trace.
      EXPECT_EQ(*decoded, kSmall) << json;
    }
  }
}

TEST(MulticastMessage, DeepNestingInASkippedValueIsRefusedNotFollowed) {
  // 200 nested arrays under an unknown key: refused at depth 128, without recursion past it.
  std::vector<std::uint8_t> body = {0xA1, 0x66, 'A', 'c', 't', 'i', 'v', 'e', 0xA1, 0x61, 'x'};
  // Each 0x81 opens an array of one element and the final 0x00 fills the innermost, so the CBOR is
  // well formed and its depth is the reason for refusal.
  body.insert(body.end(), 200, 0x81);
  body.push_back(0x00);
  // The body is 11 + 200 + 1 = 212 bytes, which gives the length bytes 0x02 and 0xD4.
  std::vector<std::uint8_t> env = {0x25, static_cast<std::uint8_t>(((body.size() >> 8) << 2) | 0x02),
                                   static_cast<std::uint8_t>(body.size() & 0xFF)};
  env.insert(env.end(), body.begin(), body.end());
  auto decoded = MulticastMessage::decode(env);
  ASSERT_FALSE(decoded.has_value());
  // The text matters: this body lacks the required fields too, so a refusal alone would not show
  // that the depth limit worked.
  EXPECT_EQ(decoded.error().message, "CBOR nesting too deep");
}

TEST(MulticastMessage, DebugForms) {
  EXPECT_EQ(kSmall.debug(),
            "Active(ActiveMessage { app_id: \"a\", sync_group: 0, announce: \"b\", port: 5000, adv_ms: 3000 })");
  // An IPv6 sender is used because its address must be bracketed to keep the port apart.
  IncomingMessage in{{boost::asio::ip::make_address("fe80::1"), 5000}, kSmall};
  EXPECT_EQ(in.debug(), "IncomingMessage { socket: [fe80::1]:5000, message: " + kSmall.debug() + " }");
}

}  // namespace
}  // namespace zelto::discovery_multicast::protocol
