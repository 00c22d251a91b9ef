// The replication's records in their CBOR forms, checked byte for byte and by python3-cbor2.
#include "system_info/records.h"

#include <gtest/gtest.h>

#include "test_support/run.h"

namespace zelto::system_info {
namespace {

using namespace std::chrono;
using types::SyncScope;
using types::Value;

// Two uppercase digits per byte with nothing between them, so an expected encoding can be joined
// from CBOR heads and text_hex pieces: 0x81, 0xA3 gives "81A3".
std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02X}", b);
  return out;
}

// Only the characters' own bytes. The CBOR head that carries the length is written out by the
// caller, as "65" before the five bytes of "scope".
std::string text_hex(std::string_view s) {
  return hex(std::vector<std::uint8_t>(s.begin(), s.end()));
}

// A whole second, so its text has no fraction; cases that need one add it to this instant.
const DateTimeNs kAt = DateTimeNs(sys_days(year(2024) / 5 / 6)) + 7h + 8min + 9s;

TEST(SyncScopeEntries, ExactBytesAndAnOutsideDecoder) {
  const SyncScopeEntries one{{SyncScope::LocalPeerOnly, kAt, SyncScopeSetBy::AlterSystem}};
  const auto bytes = to_cbor(one);
  // 81 is an array of one and A3 a map of three pairs. A short text's head is 0x60 plus its
  // length: 6D for the 13 bytes of "LocalPeerOnly", 74 for the 20 of the date-time, 6C for the 12
  // of "alter_system".
  EXPECT_EQ(hex(bytes), "81A3" + std::string("65") + text_hex("scope") + "6D" + text_hex("LocalPeerOnly") + "66" +
                            text_hex("set_at") + "74" + text_hex("2024-05-06T07:08:09Z") + "66" + text_hex("set_by") +
                            "6C" + text_hex("alter_system"));
  // Python prints a dict in insertion order, so this also pins the order in which the members are
  // written.
  EXPECT_EQ(test_support::run_python("import cbor2, sys\nprint(cbor2.loads(bytes.fromhex(sys.argv[1])))\n", hex(bytes)),
            "[{'scope': 'LocalPeerOnly', 'set_at': '2024-05-06T07:08:09Z', 'set_by': 'alter_system'}]\n");
  // An expected that holds an error never equals a value, so this fails on a decoding error too.
  EXPECT_EQ(sync_scope_entries_from_cbor(bytes), one);
  const SyncScopeEntries two{{SyncScope::GromPeerOnly, kAt, SyncScopeSetBy::Startup},
                             {SyncScope::LocalPeerOnly, kAt + 1500ms, SyncScopeSetBy::Sdk}};
  // More than one entry: each map's end is read before the next entry.
  EXPECT_EQ(sync_scope_entries_from_cbor(to_cbor(two)), two);
  // An empty history is still an array, with zero elements, and not an empty byte string.
  EXPECT_EQ(hex(to_cbor(SyncScopeEntries{})), "80");
  EXPECT_EQ(to_json_value(one[0]), *Value::from_json_str(
                                       R"({"scope":"LocalPeerOnly","set_at":"2024-05-06T07:08:09Z","set_by":"alter_system"})"));
}

TEST(SyncScopeEntries, DateTimeFractions) {
  const struct {
    DateTimeNs at;
    std::string_view text;
  } cases[] = {
      {kAt, "2024-05-06T07:08:09Z"},
      {kAt + 500ms, "2024-05-06T07:08:09.500Z"},
      {kAt + 123456us, "2024-05-06T07:08:09.123456Z"},
      {kAt + 1ns, "2024-05-06T07:08:09.000000001Z"},
  };
  // Each text is checked in both directions. The fraction keeps its full width: 500ms is ".500"
  // and 1ns is ".000000001" with its leading zeros.
  for (const auto& c : cases) {
    EXPECT_EQ(datetime_text(c.at), c.text);
    EXPECT_EQ(parse_datetime_text(c.text), c.at) << c.text;
  }
  // A numeric offset reads as the same instant in UTC.
  const struct {
    std::string_view text;
    DateTimeNs at;
  } offsets[] = {
      {"2024-05-06T07:08:09+00:00", kAt},
      {"2024-05-06T09:38:09.500+02:30", kAt + 500ms},
      {"2024-05-05T23:08:09-08:00", kAt},
  };
  // The offset is subtracted: 09:38:09.500 at +02:30 is 07:08:09.500 UTC, and 23:08:09 at -08:00
  // passes midnight into 07:08:09 of the next day.
  for (const auto& c : offsets) EXPECT_EQ(parse_datetime_text(c.text), c.at) << c.text;
  // Each text breaks one rule: a space for the "T", month 13, no zone, a point without digits, an
  // offset without its colon, an offset of 24 hours, and a sign that is neither plus nor minus.
  for (std::string_view bad : {"2024-05-06 07:08:09Z", "2024-13-06T07:08:09Z", "2024-05-06T07:08:09", "2024-05-06T07:08:09.Z",
                               "2024-05-06T07:08:09+0000", "2024-05-06T07:08:09+24:00", "2024-05-06T07:08:09*00:00"}) {
    EXPECT_EQ(parse_datetime_text(bad), std::nullopt) << bad;
  }
}

// Encoded by python3-cbor2, so every shape comes from outside our writer.
TEST(SyncScopeEntries, DecodingTable) {
  const struct {
    const char* python;  // the value cbor2 encodes
    // Empty where decoding has to fail.
    std::optional<SyncScopeEntry> entry;
  } cases[] = {
      {R"([{'scope': 'allpeers', 'set_at': '2024-05-06T07:08:09Z', 'set_by': 'startup'}])",
       SyncScopeEntry{SyncScope::AllPeers, kAt, SyncScopeSetBy::Startup}},
      {R"([{'set_by': 1, 'extra': [1, 2], 'set_at': '2024-05-06T07:08:09.500Z', 'scope': 'GromPeerOnly'}])",
       SyncScopeEntry{SyncScope::GromPeerOnly, kAt + 500ms, SyncScopeSetBy::Sdk}},
      {R"([{'scope': 'LumePeersOnly', 'set_at': '2024-05-06T07:08:09Z', 'set_by': {'alter_system': None}}])",
       SyncScopeEntry{SyncScope::LumePeersOnly, kAt, SyncScopeSetBy::AlterSystem}},
      {R"([{'scope': 'Nowhere', 'set_at': '2024-05-06T07:08:09Z', 'set_by': 'sdk'}])", std::nullopt},
      {R"([{'scope': 'AllPeers', 'set_at': '2024-05-06T07:08:09Z'}])", std::nullopt},
      {R"([{'scope': 'AllPeers', 'set_at': 'yesterday', 'set_by': 'sdk'}])", std::nullopt},
      {R"([{'scope': 'AllPeers', 'set_at': '2024-05-06T07:08:09Z', 'set_by': 3}])", std::nullopt},
      {R"([{'scope': 'AllPeers', 'set_at': '2024-05-06T07:08:09Z', 'set_by': 'someone'}])", std::nullopt},
  };
  for (const auto& c : cases) {
    // The case's text is pasted into the script as Python source, so it must be a valid Python
    // expression.
    std::string encoded = test_support::run_python(
        std::string("import cbor2\nprint(cbor2.dumps(") + c.python + ").hex())\n");
    while (!encoded.empty() && encoded.back() == '\n') encoded.pop_back();
    std::vector<std::uint8_t> bytes;
    // Two hex digits make one byte: "81a3" gives 0x81, then 0xA3.
    for (std::size_t i = 0; i + 1 < encoded.size(); i += 2) {
      bytes.push_back(static_cast<std::uint8_t>(std::stoi(encoded.substr(i, 2), nullptr, 16)));
    }
    auto decoded = sync_scope_entries_from_cbor(bytes);
    if (c.entry) {
      // ASSERT leaves the test here on failure, before the next line dereferences a result without
      // a value.
      ASSERT_TRUE(decoded.has_value()) << c.python << ": " << decoded.error().message;
      EXPECT_EQ(*decoded, SyncScopeEntries{*c.entry}) << c.python;
    } else {
      EXPECT_FALSE(decoded.has_value()) << c.python;
    }
  }
}

TEST(LocalSubscriptionEntry, FormsAndDecoding) {
  const LocalSubscriptionEntry plain{"SELECT * FROM COLLECTION cars", std::nullopt};
  const auto bytes = to_cbor(plain);
  // The query's 29 bytes are more than the 23 a one-byte head can hold, so the head is 78 followed
  // by the length, 1D. "params" is written even when there are no arguments, as null (F6).
  EXPECT_EQ(hex(bytes), "A2" + std::string("65") + text_hex("query") + "78" + fmt::format("{:02X}", plain.query.size()) +
                            text_hex(plain.query) + "66" + text_hex("params") + "F6");
  EXPECT_EQ(local_subscription_from_cbor(bytes), plain);

  const LocalSubscriptionEntry with{"q", Value::object({{"b", Value::u64(1)}, {"a", Value::u64(2)}})};
  // The arguments are given as b, a and come out as a, b, so the encoded order doesn't follow the
  // order of construction.
  EXPECT_EQ(test_support::run_python("import cbor2, sys\nprint(list(cbor2.loads(bytes.fromhex(sys.argv[1]))['params']))\n",
                                     hex(to_cbor(with))),
            "['a', 'b']\n");
  EXPECT_EQ(local_subscription_from_cbor(to_cbor(with)), with);

  // Only "query": no arguments; a repeated member or no query fails.
  EXPECT_EQ(local_subscription_from_cbor(std::vector<std::uint8_t>{0xA1, 0x65, 'q', 'u', 'e', 'r', 'y', 0x61, 'x'}),
            (LocalSubscriptionEntry{"x", std::nullopt}));
  // A0 is a complete, empty map, so the failure comes from the missing query and not from input
  // cut short.
  EXPECT_FALSE(local_subscription_from_cbor(std::vector<std::uint8_t>{0xA0}).has_value());
  // A2 announces two pairs and both are there, so only the repeated key can be refused; neither
  // "x" nor "y" wins.
  EXPECT_FALSE(local_subscription_from_cbor(std::vector<std::uint8_t>{0xA2, 0x65, 'q', 'u', 'e', 'r', 'y', 0x61, 'x', 0x65,
                                                                      'q', 'u', 'e', 'r', 'y', 0x61, 'y'})
                   .has_value());
}

}  // namespace
}  // namespace zelto::system_info
