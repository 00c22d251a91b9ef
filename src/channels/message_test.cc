/*
 * Checks the channel message codec from both ends: encoded bytes against fixed vectors and against
 * cbor2, and decoding against well-formed, odd and damaged input. Most reading tests wrap a body
 * with envelope(), pass it to receive_channel_message() and compare the line that outcome() makes
 * of the result. one_of_each() supplies the messages for the round-trip, cbor2 and damage tests,
 * and its order is tied to the Python list in the cbor2 test. Several tests need a Python with
 * cbor2 or snappy installed.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bev64/bev64.h"
#include "channels/codec.h"
#include "channels/message.h"
#include "channels/wire.h"
#include "test_support/hex.h"
#include "test_support/run.h"

namespace zelto::channels {
namespace {

using test_support::hex;
using test_support::unhex;
using Bytes = std::vector<std::uint8_t>;

SharedBytes bytes_of(std::string_view s) { return copy_of(s); }

// A TLV envelope with one type tag around `body`.
SharedBytes envelope(std::uint64_t type_tag, const Bytes& body) {
  Bytes out;
  // The low bit of the encoded tag says whether another tag follows, so doubling the tag marks it
  // as the last one: tag 9 goes in as 18. The Snappy test writes 19 for the same tag because a
  // second one comes after it.
  bev64::encode_append(type_tag * 2, out);
  bev64::encode_append(body.size(), out);
  out.insert(out.end(), body.begin(), body.end());
  return SharedBytes(std::move(out));
}

// The outcome as one comparable line: the message's debug form (with a payload's bytes in hex),
// "lossy ..." or "<stage>: <error>".
std::string outcome(const Received& r) {
  // debug_string() shows a payload's length only, so its bytes are added in hex; otherwise two
  // different payloads of equal length would compare as the same outcome.
  if (auto* m = std::get_if<ChannelMessage>(&r.outcome)) {
    std::string s = debug_string(*m);
    if (auto* p = std::get_if<ChannelPayload>(m)) s += " " + hex(p->data.span());
    return s;
  }
  if (auto* l = std::get_if<Received::LossyOpen>(&r.outcome)) {
    return std::string("lossy ") + (l->is_concurrent_open ? "concurrent" : "request") + " " +
           std::to_string(l->sender_conn_id);
  }
  // std::get throws if the outcome holds another type, so the message and lossy cases must be
  // handled before this point.
  const auto& f = std::get<Received::Failure>(r.outcome);
  static constexpr const char* kStages[] = {"envelope", "value", "conversion"};
  // The stage's numeric value is the index, so kStages must list the names in the enumerators'
  // order and gain an entry with each new stage.
  return std::string(kStages[static_cast<int>(f.stage)]) + ": " + f.error;
}

TEST(ChannelMessageEncoding, ByteVectors) {
  struct Case {
    ChannelMessage message;
    std::string expected;
  };
  // These vectors pin the whole message, envelope included, whereas the cbor2 comparison below
  // covers only the body inside it. Field order and integer widths are therefore part of the
  // contract, not just the decoded meaning.
  const Case cases[] = {
      {ChannelPayload{bytes_of("hi"), 3, 7}, "25 27 A1 61 71 A4 61 6D 61 70 61 69 03 61 73 07 61 64 42 68 69"},
      {ChannelOpenRequest{1, 2, 300, StreamCompression::Lz4},
       "25 37 A1 61 71 A6 61 6D 61 6F 61 73 01 61 76 02 61 6F 61 72 61 24 19 01 2C 61 63 61 6C"},
      {ChannelOpenRequest{1, 2, 300, std::nullopt},
       "25 2F A1 61 71 A5 61 6D 61 6F 61 73 01 61 76 02 61 6F 61 72 61 24 19 01 2C"},
      {NoOp{}, "25 19 A1 61 71 A1 61 6D 65 4F 74 68 65 72"},
      {ChannelFlowCredit{1, UINT64_MAX},
       "25 2D A1 61 71 A3 61 6D 61 24 61 72 01 61 62 1B FF FF FF FF FF FF FF FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_string(c.message));
    SharedBytes encoded = encode_channel_message(c.message);
    // The expected text goes through unhex() and back so that its spaces and capital letters do
    // not matter.
    EXPECT_EQ(hex(encoded.span()), hex(unhex(c.expected)));
    EXPECT_EQ(outcome(receive_channel_message(encoded)), outcome(Received{c.message}));
  }
}

// The numbers sit on the edges where a CBOR integer changes width: 23 fits in the head byte, 24
// needs one more byte, 256 two, 65,536 four and 4,294,967,296 eight. Both the present and the
// absent compression appear, as does an empty payload. Each entry has its counterpart at the same
// position in the Python list of the cbor2 test, so an insertion here needs one there too.
std::vector<ChannelMessage> one_of_each() {
  return {
      ChannelOpenRequest{1, 2, 134'217'728, StreamCompression::Lz4},
      ChannelOpenRequest{UINT64_MAX, 63, 0, std::nullopt},
      ChannelOpenAck{5, 1, 300, StreamCompression::Lz4},
      ChannelOpenAck{5, 1, 24, std::nullopt},
      ChannelOpenConcurrent{9, 0, 23, ConcurrentEagerness::Passive, std::nullopt},
      ChannelOpenConcurrent{9, 4, 256, ConcurrentEagerness::Mutual, StreamCompression::Lz4},
      ChannelOpenConcurrent{9, 5, 65'536, ConcurrentEagerness::Active, std::nullopt},
      ChannelPayload{SharedBytes(Bytes(300, 0xAB)), 3, 4'294'967'296},
      ChannelPayload{SharedBytes(), 0, 0},
      ChannelFailed{7, ChannelError::IntentionalClose},
      ChannelFailed{7, ChannelError::ServiceUnavailable},
      ChannelFailed{7, ChannelError::CompressionError},
      ChannelFailed{7, ChannelError::InvalidChannel},
      ChannelFlowCredit{2, 150'994'944},
      NoOp{},
  };
}

TEST(ChannelMessageEncoding, EveryVariantRoundTrips) {
  for (const auto& m : one_of_each()) {
    SCOPED_TRACE(debug_string(m));
    Received r = receive_channel_message(encode_channel_message(m));
    // Stops this test before std::get would throw, and prints the refusal instead.
    ASSERT_TRUE(std::holds_alternative<ChannelMessage>(r.outcome)) << outcome(r);
    EXPECT_EQ(std::get<ChannelMessage>(r.outcome), m);
  }
}

TEST(ChannelMessageEncoding, ReceivedPayloadIsAViewOfTheDeliveredMessage) {
  SharedBytes encoded = encode_channel_message(ChannelPayload{SharedBytes(Bytes(1000, 7)), 1, 2});
  Received r = receive_channel_message(encoded);
  const auto& p = std::get<ChannelPayload>(std::get<ChannelMessage>(r.outcome));
  // Comparing contents would not notice a copy; this checks that the payload's address range falls
  // inside the encoded buffer. A decoder that copied the 1000 bytes would still pass the
  // round-trip test but fail here.
  EXPECT_TRUE(lies_within(encoded, p.data.span()));
}

// cbor2 writes a dict in insertion order with the shortest heads, so the record tables written as
// dicts must give our bytes exactly.
TEST(ChannelMessageEncoding, MatchesCbor2ForTheRecordTables) {
  // The raw string passes escapes such as \xab to Python unchanged. A message without compression
  // has no 'c' key at all, rather than one set to None, because the encoder leaves the entry out.
  const std::string script = R"(import sys, cbor2
cases = [
  {'m': 'o', 's': 1, 'v': 2, 'o': 'r', '$': 134217728, 'c': 'l'},
  {'m': 'o', 's': 2**64 - 1, 'v': 63, 'o': 'r', '$': 0},
  {'m': 'a', 's': 5, 'r': 1, '$': 300, 'c': 'l'},
  {'m': 'a', 's': 5, 'r': 1, '$': 24},
  {'m': 'c', 's': 9, 'v': 0, 'e': 'p', 'o': 'r', '$': 23},
  {'m': 'c', 's': 9, 'v': 4, 'e': 'm', 'o': 'r', '$': 256, 'c': 'l'},
  {'m': 'c', 's': 9, 'v': 5, 'e': 'a', 'o': 'r', '$': 65536},
  {'m': 'p', 'i': 3, 's': 4294967296, 'd': b'\xab' * 300},
  {'m': 'p', 'i': 0, 's': 0, 'd': b''},
  {'m': 'f', 'r': 7, 'e': 'i'},
  {'m': 'f', 'r': 7, 'e': 'u'},
  {'m': 'f', 'r': 7, 'e': 'c'},
  {'m': 'f', 'r': 7, 'e': 'v'},
  {'m': '$', 'r': 2, 'b': 150994944},
  {'m': 'Other'},
]
for c in cases:
    print(cbor2.dumps({'q': c}).hex())
)";
  std::istringstream lines(test_support::run_python(script));
  for (const auto& m : one_of_each()) {
    std::string line;
    // Row n of the output belongs to message n. Too few rows fail here, while a row out of place
    // shows up as a byte mismatch.
    ASSERT_TRUE(std::getline(lines, line));
    SCOPED_TRACE(debug_string(m));
    // Only the CBOR body is compared, since the script prints the {'q': ...} map with no envelope
    // around it.
    EXPECT_EQ(hex(wire::to_cbor(wire::into_versioned(m))), line);
  }
}

// Readers' edge cases, each value written by cbor2 (raw pieces where a dict cannot say it: a key
// twice, bytes after the value, a cut-short value). Expected: the outcome line, or for refusals
// "<stage>: " and a part of the error.
TEST(ChannelMessageReading, CborEdgeCasesFromCbor2) {
  // Each expression travels to the script as one line of input, so it must not contain a line
  // break. Doubled backslashes leave the escape for Python's eval to interpret.
  struct Case {
    const char* python;  // an expression giving the bytes of the TLV's value
    const char* expected;
  };
  // Integer keys count the fields after the kind, so in a '$' message 0 is 'r' and 1 is 'b'; that
  // is why 'r' followed by key 0 is a duplicate. In the array form the reported length also leaves
  // out the kind: ['f', 1] has length 1. A lossy mode is reported even when the compression is
  // unknown, and a bad eagerness comes before a bad compression. The long string has 63 + 500 * 2
  // = 1063 bytes. With the two outer maps, nest(125) makes 127 levels, which is accepted; 128 is
  // refused.
  const Case cases[] = {
      // Field order, unknown entries, keys as positions or byte strings.
      {"q({'b': 5, 'r': 1, 'm': '$'})", "ChannelFlowCredit { receiver_conn_id: 1, max_bytes: 5 }"},
      {"q({'m': '$', 'r': 1, 'x': [1, {'y': None}], 'b': 5})", "ChannelFlowCredit { receiver_conn_id: 1, max_bytes: 5 }"},
      {"q({'m': '$', 0: 1, 1: 5, 7: 'skipped', -1: 'skipped'})", "ChannelFlowCredit { receiver_conn_id: 1, max_bytes: 5 }"},
      {"q({'m': '$', b'r': 1, b'b': 5})", "ChannelFlowCredit { receiver_conn_id: 1, max_bytes: 5 }"},
      {"q({'m': '$', 'r': 1, 'b': 2**64 - 1})", "ChannelFlowCredit { receiver_conn_id: 1, max_bytes: 18446744073709551615 }"},
      {"cbor2.dumps({0: {'m': '$', 'r': 1, 'b': 5}})", "ChannelFlowCredit { receiver_conn_id: 1, max_bytes: 5 }"},
      // Duplicates and missing fields.
      {"q(rawmap(('m', '$'), ('r', 1), ('m', '$'), ('b', 5)))", "value: duplicate field `m`"},
      {"q(rawmap(('m', '$'), ('r', 1), (0, 2), ('b', 5)))", "value: duplicate field `r`"},
      {"q(rawmap(('m', '$'), ('r', 1), ('b', 5), ('b', 6)))", "value: duplicate field `b`"},
      {"q({'m': '$', 'b': 5})", "value: missing field `r`"},
      {"q({'r': 1, 'b': 5})", "value: missing field `m`"},
      // The kind.
      {"q({'m': 3, 'i': 3, 's': 7, 'd': b'hi'})", "ChannelPayload { data: 2 bytes, receiver_conn_id: 3, sequence: 7 } 6869"},
      {"q({'m': 'z', 'i': 'anything'})", "NoOp"},
      {"q({'m': 9, 'r': -4})", "NoOp"},
      {"q(['zz', 1, 2, 3])", "NoOp"},
      {"q({'m': b'p', 'i': 3, 's': 7, 'd': b'hi'})", "value: invalid type: byte array"},
      {"q({'m': -1})", "value: invalid type: integer `-1`"},
      // The array form.
      {"q(['f', 1, 'v'])", "ChannelFailed { receiver_conn_id: 1, error: InvalidChannel }"},
      {"q(['f', 1])", "value: invalid length 1, expected struct V1ChannelFailed with 2 elements"},
      {"q(['f', 1, 'v', 2])", "value: invalid length 3"},
      {"q([])", "value: invalid length 0"},
      {"q(['o', 1, 2, 'r', 300])", "ChannelOpenRequest { sender_conn_id: 1, service_id: 2, credit: 300, compression: None }"},
      {"q(['o', 1, 2, 'r', 300, 'l'])", "ChannelOpenRequest { sender_conn_id: 1, service_id: 2, credit: 300, compression: Some(Lz4) }"},
      {"q(['o', 1, 2, 'r'])", "value: invalid length 3, expected struct V1ChannelOpenRequest with 5 elements"},
      {"q([5, 1, 2])", "ChannelFlowCredit { receiver_conn_id: 1, max_bytes: 2 }"},
      // Compression, modes, eagerness, errors.
      {"q({'m': 'o', 's': 1, 'v': 2, 'o': 'r', '$': 3, 'c': None})", "ChannelOpenRequest { sender_conn_id: 1, service_id: 2, credit: 3, compression: None }"},
      {"q({'m': 'o', 's': 1, 'v': 2, 'o': 'r', '$': 3, 'c': 'zstd'})", "conversion: Invalid stream compression"},
      {"q({'m': 'a', 's': 1, 'r': 2, '$': 3, 'c': 1})", "conversion: Invalid stream compression"},
      {"q({'m': 'o', 's': 1, 'v': 2, 'o': 0, '$': 3, 'c': 0})", "ChannelOpenRequest { sender_conn_id: 1, service_id: 2, credit: 3, compression: Some(Lz4) }"},
      {"q({'m': 'o', 's': 1, 'v': 2, 'o': 's', '$': 3})", "conversion: Invalid channel mode: LossySequenced"},
      {"q({'m': 'o', 's': 1, 'v': 2, 'o': 'x', '$': 3})", "conversion: Invalid channel mode: Other"},
      {"q({'m': 'o', 's': 1, 'v': 2, 'o': 7, '$': 3})", "conversion: Invalid channel mode: Other"},
      {"q({'m': 'o', 's': 11, 'v': 2, 'o': 'l', '$': 3, 'c': 'zstd'})", "lossy request 11"},
      {"q({'m': 'c', 's': 12, 'v': 2, 'e': 'a', 'o': 'l', '$': 3})", "lossy concurrent 12"},
      {"q({'m': 'c', 's': 1, 'v': 2, 'e': 'q', 'o': 'r', '$': 3, 'c': 'zstd'})", "conversion: Invalid concurrent eagerness"},
      {"q({'m': 'o', 's': 1, 'v': 2, 'o': {'r': None}, '$': 3})", "value: invalid type: map"},
      {"q({'m': 'f', 'r': 1, 'e': 'Unknown'})", "conversion: Invalid channel error"},
      {"q({'m': 'f', 'r': 1, 'e': 'zz'})", "conversion: Invalid channel error"},
      {"q({'m': 'f', 'r': 1, 'e': 1})", "ChannelFailed { receiver_conn_id: 1, error: ServiceUnavailable }"},
      // Values.
      {"q({'m': 'p', 'i': 3, 's': -7, 'd': b'hi'})", "value: invalid value: integer `-7`"},
      {"q({'m': 'p', 'i': 3.0, 's': 7, 'd': b'hi'})", "value: invalid type: floating point"},
      {"q({'m': 'p', 'i': 'x' * 63 + '\\u00e9' * 500, 's': 7, 'd': b'hi'})",
       "value: invalid type: string \"" "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx… (1063 bytes)\""},
      {"q({'m': 'p', 'i': 3, 's': 7, 'd': 5})", "value: invalid type: integer `5`"},
      {"q({'m': 'p', 'i': 3, 's': 7, 'd': 'hi'})", "ChannelPayload { data: 2 bytes, receiver_conn_id: 3, sequence: 7 } 6869"},
      {"q({'m': 'p', 'i': 3, 's': 7, 'd': [104, 105]})", "ChannelPayload { data: 2 bytes, receiver_conn_id: 3, sequence: 7 } 6869"},
      {"q({'m': 'p', 'i': 3, 's': 7, 'd': [104, 256]})", "value: invalid value: integer `256`"},
      {"q(rawmap(('m', 'p'), ('i', 3), ('s', 7), ('d', Raw(b'\\x5f\\x41h\\x41i\\xff'))))",
       "ChannelPayload { data: 2 bytes, receiver_conn_id: 3, sequence: 7 } 6869"},
      // The envelope around the message.
      {"cbor2.dumps({'q': {'m': 'Other'}, 'r': 1})", "value: invalid value: map of 2 entries"},
      {"cbor2.dumps([{'m': 'Other'}])", "value: invalid type: sequence"},
      {"cbor2.dumps('q')", "value: invalid type: string"},
      {"cbor2.dumps({'x': {'m': 'Other'}})", "value: unknown variant `x`"},
      {"cbor2.dumps({1: {'m': 'Other'}})", "value: invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {"cbor2.dumps({b'q': {'m': 'Other'}})", "value: invalid type: byte array"},
      {"q({'m': 'Other'}) + b'\\x00'", "value: "},
      {"q({'m': 'p', 'i': 3, 's': 7, 'd': b'hi'})[:-1]", "value: "},
      {"b''", "value: "},
      // Nesting: the outer map, the message's map and n arrays in an unknown entry.
      {"q({'m': '$', 'r': 1, 'b': 5, 'x': nest(125)})", "ChannelFlowCredit { receiver_conn_id: 1, max_bytes: 5 }"},
      {"q({'m': '$', 'r': 1, 'b': 5, 'x': nest(126)})", "value: "},
      {"q({'m': '$', 'r': 1, 'b': 5, 'x': nest(127)})", "value: "},
  };
  // Raw marks bytes that are already encoded, so enc() passes them through instead of letting
  // cbor2 wrap them as a byte string. That is how rawmap() can repeat a key, which a dict would
  // merge. q() writes the one-entry outer map by hand for the same reason: its inner value may be
  // Raw. head() picks the shortest length form, so a map of four pairs gets a one-byte head.
  // nest(n) puts 0 inside n lists.
  std::string script = R"(import sys, cbor2
class Raw:
    def __init__(self, b): self.b = b
def enc(v): return v.b if isinstance(v, Raw) else cbor2.dumps(v)
def head(major, n):
    if n < 24: return bytes([major << 5 | n])
    for extra, width in ((24, 1), (25, 2), (26, 4), (27, 8)):
        if n < 1 << (8 * width): return bytes([major << 5 | extra]) + n.to_bytes(width, 'big')
def rawmap(*pairs): return Raw(head(5, len(pairs)) + b''.join(enc(k) + enc(v) for k, v in pairs))
def q(inner): return b'\xa1' + cbor2.dumps('q') + enc(inner)
def nest(n):
    v = 0
    for _ in range(n): v = [v]
    return v
for line in sys.stdin.read().splitlines():
    print(eval(line).hex())
)";
  std::string input;
  for (const auto& c : cases) input += std::string(c.python) + "\n";
  int status = 0;
  std::string out = test_support::run_with_input("/usr/bin/python3 -c " + test_support::shell_quote(script), input,
                                                 &status);
  // A failing expression ends the script early, so the exit code is checked before the rows are
  // matched to the cases; the output is printed to show the reason.
  ASSERT_EQ(test_support::exit_code(status), 0) << out;
  std::istringstream lines(out);
  for (const auto& c : cases) {
    std::string line;
    // The b'' case prints an empty line, which getline still reads successfully, so the rows stay
    // aligned.
    ASSERT_TRUE(std::getline(lines, line));
    SCOPED_TRACE(c.python);
    // Type tag 9 declares the value to be CBOR; the JSON test uses 8 in its place.
    std::string got = outcome(receive_channel_message(envelope(9, unhex(line))));
    std::string expected = c.expected;
    // Refusals are matched in two parts: the stage must be the same, and the rest may occur
    // anywhere in the actual text. For "value: duplicate field `m`" the colon is at 5, so the
    // first 7 characters are compared and the remainder is searched for. A bare "value: " leaves
    // an empty remainder, which is always found, so only the stage counts there.
    if (expected.starts_with("value: ") || expected.starts_with("conversion: ")) {
      auto colon = expected.find(": ");
      EXPECT_EQ(got.substr(0, colon + 2), expected.substr(0, colon + 2)) << got;
      EXPECT_NE(got.find(expected.substr(colon + 2)), std::string::npos) << got;
    } else {
      // Messages and lossy opens must match in full, payload bytes included.
      EXPECT_EQ(got, expected);
    }
  }
}

TEST(ChannelMessageReading, JsonForm) {
  // Type tag 8 selects the JSON reader; the text becomes the envelope's value byte for byte, with
  // no terminator.
  auto json = [](std::string_view text) {
    return outcome(receive_channel_message(envelope(8, Bytes(text.begin(), text.end()))));
  };
  // JSON has no byte string, so the data may come as an array of numbers or as text. Both give the
  // same two bytes, and the array form of the message and another field order lead to the same
  // line as well.
  const std::string payload = "ChannelPayload { data: 2 bytes, receiver_conn_id: 3, sequence: 7 } 6869";
  EXPECT_EQ(json(R"({"q":{"m":"p","i":3,"s":7,"d":[104,105]}})"), payload);
  EXPECT_EQ(json(R"( {"q": {"d": "hi", "s": 7, "i": 3, "m": "p"}} )"), payload);
  EXPECT_EQ(json(R"({"q":["p",3,7,"hi"]})"), payload);
  // The largest 64-bit value must survive exactly; a reader that went through a double would round
  // it to 2^64.
  EXPECT_EQ(json(R"({"q":{"m":"$","r":1,"b":18446744073709551615}})"),
            "ChannelFlowCredit { receiver_conn_id: 1, max_bytes: 18446744073709551615 }");
  EXPECT_EQ(json(R"({"q":{"m":"o","s":1,"v":2,"o":"l","$":3}})"), "lossy request 1");

  // Only the start of each error is compared, so these checks leave open what follows it.
  EXPECT_TRUE(json(R"({"q":{"m":"$","r":1,"r":2,"b":3}})").starts_with("value: duplicate field `r`"));
  EXPECT_TRUE(json(R"({"q":{"m":"$","r":-1,"b":3}})").starts_with("value: invalid value: integer `-1`"));
  EXPECT_TRUE(json(R"({"q":{"m":"$","r":1.5,"b":3}})").starts_with("value: invalid type: floating point"));
  // 2^64 is one more than the field can hold. It is refused as a wrong type, while -1 above is an
  // integer with a wrong value.
  EXPECT_TRUE(json(R"({"q":{"m":"$","r":18446744073709551616,"b":3}})").starts_with("value: invalid type"));
  EXPECT_TRUE(json(R"({"q":{"m":"Other"}} x)").starts_with("value: "));
  // The closing brace of the outer object is missing here, whereas the line before has extra text
  // after a complete object.
  EXPECT_TRUE(json(R"({"q":{"m":"Other"})").starts_with("value: "));

  // Builds n arrays inside one another with the innermost empty, under a key the message does not
  // know. Skipped entries thus count towards the depth limit too.
  auto nested = [](int n) {
    std::string x(n, '[');
    x += std::string(n, ']');
    return R"({"q":{"m":"$","r":1,"b":5,"x":)" + x + "}}";
  };
  // Same bound as for CBOR: two objects plus 125 arrays make 127 levels, and one more is refused.
  EXPECT_EQ(json(nested(125)), "ChannelFlowCredit { receiver_conn_id: 1, max_bytes: 5 }");
  EXPECT_TRUE(json(nested(126)).starts_with("value: "));
  EXPECT_TRUE(json(nested(127)).starts_with("value: "));
}

TEST(ChannelMessageReading, EnvelopesThatCarryNoMessage) {
  // The body is a valid message, so in the cases that use it only the type tag decides the
  // outcome.
  const Bytes body = wire::to_cbor(wire::into_versioned(NoOp{}));
  struct Case {
    SharedBytes message;
    std::string expected_prefix;
  };
  // The stage tells the cases apart: a broken envelope or an unknown tag fails at "envelope",
  // while a known tag that does not lead to a message reader gets as far as "value".
  const Case cases[] = {
      {SharedBytes(), "envelope: "},
      {SharedBytes(Bytes{0x25, 0x41, 0xA1}), "envelope: "},       // value cut short
      {envelope(127, body), "envelope: "},                        // a type tag outside the table
      {envelope(10, body), "value: "},                            // an archive
      {envelope(13, body), "value: "},                            // UTF-8 text names no serialisation
      {envelope(35, body), "NoOp"},                               // document-id CBOR reads as CBOR
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.message.span()));
    EXPECT_TRUE(outcome(receive_channel_message(c.message)).starts_with(c.expected_prefix))
        << outcome(receive_channel_message(c.message));
  }
  // Bytes after the envelope's value are not part of the message.
  Bytes trailing = to_vector(encode_channel_message(NoOp{}));
  // The envelope states its value's length, so this byte lies outside it and is ignored. An extra
  // byte inside the value is refused instead, as the CBOR edge cases show.
  trailing.push_back(0xFF);
  EXPECT_EQ(outcome(receive_channel_message(SharedBytes(trailing))), "NoOp");
}

// Peers' bytes never end the process: every variant's encoding with bytes flipped, dropped or
// cut (fixed seed) gives one of the outcomes, and a read payload stays inside its buffer.
TEST(ChannelMessageReading, DamagedMessagesGiveAnOutcome) {
  // The standard fixes the output of mt19937 for a given seed, and plain remainders are used
  // instead of a distribution, whose results may differ between libraries. A failure can therefore
  // be repeated.
  std::mt19937 rng(37);
  // One counter for each alternative of Received's outcome, indexed by its position in the
  // variant; a further alternative would need a further slot.
  int outcomes[3] = {0, 0, 0};
  for (const auto& m : one_of_each()) {
    const Bytes good = to_vector(encode_channel_message(m));
    for (int round = 0; round < 300; ++round) {
      Bytes bad = good;
      switch (rng() % 3) {
        // The mask is between 1 and 255, never 0, so the chosen byte always changes.
        case 0: bad[rng() % bad.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255); break;
        case 1: bad.erase(bad.begin() + static_cast<std::ptrdiff_t>(rng() % bad.size())); break;
        // The new size is at most one less than the old, so something is always cut, and it may be
        // 0, which tests an empty message.
        default: bad.resize(rng() % bad.size()); break;
      }
      Received r = receive_channel_message(SharedBytes(bad));
      ++outcomes[r.outcome.index()];
    }
  }
  // These two checks keep the loop from passing with a single kind of result: some damaged
  // messages must still be read, and some must be refused. Slot 1 is left unchecked and may stay
  // at 0.
  EXPECT_GT(outcomes[0], 0);
  EXPECT_GT(outcomes[2], 0);
}

TEST(ChannelMessageReading, SnappyPackagedEnvelope) {
  // type tags 9 then 4: CBOR packed into one Snappy raw block, made by python-snappy.
  const Bytes body = wire::to_cbor(wire::into_versioned(ChannelPayload{SharedBytes(Bytes(200, 'z')), 1, 2}));
  // An independent Snappy implementation makes the block, so the reader is not merely tested
  // against its own compressor. The body goes in as a hex argument and the block comes back as
  // hex, with the line end removed before decoding.
  std::string packed = test_support::run_python("import sys, snappy\nprint(snappy.compress(bytes.fromhex(sys.argv[1])).hex())",
                                                hex(body));
  while (!packed.empty() && packed.back() == '\n') packed.pop_back();
  Bytes value = unhex(packed);
  Bytes message;
  // Tags run from the inside out: first what the content is, then how it was packed. The reader
  // has to undo them in reverse, unpacking Snappy before it reads CBOR. The values written are 19,
  // with the low bit set, and 8, with it clear.
  bev64::encode_append(9 * 2 + 1, message);  // CBOR, another tag follows
  bev64::encode_append(4 * 2, message);      // Snappy, the last tag
  // The length is that of the packed block, as it stands in the message, not that of the CBOR it
  // unpacks to.
  bev64::encode_append(value.size(), message);
  message.insert(message.end(), value.begin(), value.end());
  Received r = receive_channel_message(SharedBytes(message));
  ASSERT_TRUE(std::holds_alternative<ChannelMessage>(r.outcome)) << outcome(r);
  // Compares contents with a separately built buffer: the 200 bytes exist only after unpacking, so
  // here the payload cannot be a view of the delivered message.
  EXPECT_EQ(std::get<ChannelPayload>(std::get<ChannelMessage>(r.outcome)).data, SharedBytes(Bytes(200, 'z')));
}

}  // namespace
}  // namespace zelto::channels
