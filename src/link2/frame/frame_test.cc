/*
 * Checks frames and their decoders against wire bytes written out in hex, mostly through tables
 * with one named case per row. Encoders are compared byte for byte; decoders read from a
 * DefragRead queue or a single buffer and must give the expected values, errors and leftover
 * bytes. Helper loops call the control and handshake decoders on the same queue until they report
 * an error, nothing more or the end of the handshake, and the split tests cut the input at each
 * byte boundary. Counters reads the metrics raised along the way.
 */
#include "link2/frame/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "link2/frame/codecs.h"
#include "metrics/test_support.h"
#include "test_support/hex.h"

namespace zelto::link2::frame {
namespace {

using test_support::hex;
using test_support::unhex;

// The result is dereferenced without a check, so t has to be a valid topic. Invalid ones are
// tested through try_from itself.
Topic topic(std::string_view t) { return *Topic::try_from(t); }

// The pattern runs 1, 8, 15 and so on, modulo 256. Neighbouring bytes differ, so a lost, doubled
// or shifted byte shows up in a comparison, which a buffer of equal bytes would hide.
Bytes filled(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

// Puts a copy of the bytes into the queue as one chunk. Empty input leaves the queue empty,
// because push drops empty chunks.
DefragRead queue_of(std::span<const std::uint8_t> bytes) {
  DefragRead q;
  q.push(SharedBytes::copy_of(bytes));
  return q;
}

// One row of the encoder table. encode appends a single frame to the buffer it is given;
// expected_hex is that frame alone and may contain spaces between its fields.
struct EncodeCase {
  std::string name;
  std::function<std::expected<void, DecodeError>(Bytes&)> encode;
  std::string expected_hex;
};

TEST(LinkFrameEncode, StreamFramesByteForByte) {
  const Bytes two_hundred = filled(200);
  compression::CompressionScheme ab{{'a', 'b'}, {'c'}};
  // A length below 128 takes one byte holding twice the value plus one: 5 gives 0b, 3 gives 07.
  // 200 needs two bytes, 02 c8, where the low bits of 02 announce one more byte. Scheme ab with
  // argument c has 1 + 2 + 1 = 4 payload bytes, hence 09. Stream ids inside a payload use the same
  // form.
  const std::vector<EncodeCase> cases = {
      {"empty message", [](Bytes& o) { return encode_datagram({}, o); }, "00 01"},
      {"five bytes", [](Bytes& o) { return encode_datagram(Bytes{1, 2, 3, 4, 5}, o); }, "00 0b 0102030405"},
      {"200 bytes", [&](Bytes& o) { return encode_datagram(two_hundred, o); }, "00 02c8 " + hex(two_hundred)},
      {"scheme with empty id, bound 1 rewritten as 0",
       [](Bytes& o) { return encode_compression_scheme(compression::CompressionScheme::lz4_framed(), o); }, "80 01"},
      {"scheme ab with argument c", [&](Bytes& o) { return encode_compression_scheme(ab, o); }, "80 09 02 6162 63"},
      {"reliable open", [](Bytes& o) { return encode_open_stream(topic("abc"), o); }, "01 07 616263"},
      {"unreliable open", [](Bytes& o) { return encode_open_unreliable_stream(5, topic("t"), o); }, "01 05 0b 74"},
      {"unreliable open, two-byte id",
       [](Bytes& o) { return encode_open_unreliable_stream(200, topic("t"), o); }, "01 07 02c8 74"},
      {"accept unreliable", [](Bytes& o) { return encode_accept_unreliable_stream(0, o); }, "04 03 01"},
      {"refuse unreliable", [](Bytes& o) { return encode_refuse_unreliable_stream(5, o); }, "06 03 0b"},
      {"close unreliable", [](Bytes& o) { return encode_close_unreliable_stream(200, o); }, "07 05 02c8"},
      {"arguments", [](Bytes& o) { return encode_arguments(Bytes{'h', 'i'}, o); }, "0a 05 6869"},
      {"accept stream",
       [](Bytes& o) {
         // encode_accept_stream returns nothing, so a success value is supplied to fit the table's
         // signature.
         encode_accept_stream(o);
         return std::expected<void, DecodeError>();
       },
       "03 01"},
  };
  for (const auto& c : cases) {
    Bytes out = {0xEE};  // frames are appended to what the buffer holds
    ASSERT_TRUE(c.encode(out).has_value()) << c.name;
    // The leading ee has to survive, which shows that the length is rewritten relative to the
    // start of the frame and not of the buffer. Going through unhex and hex takes the spaces out
    // of the expected text.
    EXPECT_EQ(hex(out), "ee" + hex(unhex(c.expected_hex))) << c.name;
  }
}

TEST(LinkFrameEncode, BoundAtOrPastTwoToThe32IsRefusedAndAppendsNothing) {
  Bytes out = {1, 2};
  bool wrote = false;
  // The bound is exactly 2^32, the smallest one refused. encode_frame compares it before touching
  // out or calling the writer, and the error carries the largest permitted length, 2^32 - 1,
  // rather than the bound.
  auto r = encode_frame(out, TlvType::Datagram, kPayloadLenLimit, [&](Bytes&) { wrote = true; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DecodeError::message_too_big(4294967295));
  EXPECT_FALSE(wrote);
  EXPECT_EQ(out, (Bytes{1, 2}));
}

TEST(LinkFrameEncode, ShorterPayloadThanBoundKeepsTheWidthPadded) {
  Bytes out;
  ASSERT_TRUE(encode_frame(out, TlvType::Arguments, 300, [](Bytes& o) { o.push_back(0xAB); }));
  // 300 needs two length bytes; the real length 1 is written padded in those two.
  EXPECT_EQ(hex(out), hex(unhex("0a 02 01 ab")));
  // The decoder goes by the value of the length and does not insist on its shortest form, so a
  // padded frame reads back like any other.
  auto q = queue_of(out);
  auto r = tlv_decode(q);
  ASSERT_TRUE(r && std::holds_alternative<Frame>(*r));
  EXPECT_EQ(std::get<Frame>(*r), (Frame{TlvType::Arguments, SharedBytes::copy_of(Bytes{0xAB})}));
}

// The header decoder's answers, one buffered prefix each.
TEST(LinkFrameDecode, HeaderAnswersTable) {
  // expected holds a whole frame, an exact NeedMore or just the kind of error; the text of an
  // error is not compared here.
  struct Case {
    std::string name;
    std::string input;
    std::variant<Frame, NeedMore, DecodeError::Kind> expected;
  };
  // In 00 06 the byte 06 is binary 110: one low zero bit means one more length byte, and the bit
  // above the marker is worth 256, so the frame has at least 3 + 256 bytes. In 00 30 the same
  // reading gives a five-byte length of at least 2^32. Once those five bytes are read, count
  // becomes the length itself while frame_len still includes the six header bytes.
  const std::vector<Case> cases = {
      {"nothing", "", NeedMore{2, 2}},
      {"one byte", "00", NeedMore{2, 2}},
      {"empty frame", "00 01", Frame{TlvType::Datagram, {}}},
      {"padded length decodes like the shortest", "00 02 05 0102030405",
       Frame{TlvType::Datagram, SharedBytes::copy_of(Bytes{1, 2, 3, 4, 5})}},
      {"four-byte padded length", "00 08 000005 0102030405",
       Frame{TlvType::Datagram, SharedBytes::copy_of(Bytes{1, 2, 3, 4, 5})}},
      {"cut in the payload: exact bytes missing", "00 0b 0102", NeedMore{3, 7}},
      {"two-byte length incomplete", "00 02", NeedMore{3, 3}},
      {"two-byte length incomplete with value bits", "00 06", NeedMore{3 + 256, 3 + 256}},
      {"five-byte length of 2^32 announced by its first byte", "00 30", NeedMore{6 + (1ull << 32), 6 + (1ull << 32)}},
      {"five-byte length of 2^32 read whole", "00 30 00000000", NeedMore{1ull << 32, 6 + (1ull << 32)}},
      {"six-byte prefix", "00 20", DecodeError::Kind::ProtocolViolation},
      {"seven-byte prefix", "00 40 0000000000", DecodeError::Kind::ProtocolViolation},
      {"eight-byte prefix", "00 80", DecodeError::Kind::ProtocolViolation},
      {"nine-byte prefix", "00 00 0000000000000005 0102030405", DecodeError::Kind::ProtocolViolation},
  };
  for (const auto& c : cases) {
    auto bytes = unhex(c.input);
    // Both buffer forms give the same answer.
    for (int form = 0; form < 2; ++form) {
      std::expected<TlvDecoded, DecodeError> r;
      std::size_t left = 0;
      if (form == 0) {
        auto q = queue_of(bytes);
        r = tlv_decode(q);
        left = q.size();
      } else {
        auto b = SharedBytes::copy_of(bytes);
        r = tlv_decode(b);
        left = b.size();
      }
      if (auto* kind = std::get_if<DecodeError::Kind>(&c.expected)) {
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind(), *kind) << c.name;
        // An error takes nothing off the input either, the same as a need-more.
        EXPECT_EQ(left, bytes.size()) << c.name;
        continue;
      }
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      if (auto* more = std::get_if<NeedMore>(&c.expected)) {
        ASSERT_TRUE(std::holds_alternative<NeedMore>(*r)) << c.name;
        EXPECT_EQ(std::get<NeedMore>(*r), *more) << c.name;
        EXPECT_EQ(left, bytes.size()) << c.name << ": a need-more leaves the buffer as it was";
      } else {
        ASSERT_TRUE(std::holds_alternative<Frame>(*r)) << c.name;
        EXPECT_EQ(std::get<Frame>(*r), std::get<Frame>(c.expected)) << c.name;
        EXPECT_EQ(left, 0u) << c.name;
      }
    }
  }
}

TEST(LinkFrameDecode, PayloadInOneChunkIsNotCopied) {
  Bytes wire;
  ASSERT_TRUE(encode_datagram(filled(50), wire));
  // Header and payload share this one chunk. Decoding advances past the two header bytes, and the
  // 50 bytes left are exactly the payload, so take moves the chunk out instead of gathering a
  // copy.
  SharedBytes chunk{Bytes(wire)};
  DefragRead q;
  q.push(chunk);
  auto r = tlv_decode(q);
  ASSERT_TRUE(r && std::holds_alternative<Frame>(*r));
  EXPECT_TRUE(std::get<Frame>(*r).payload.shares_block_with(chunk));
  EXPECT_EQ(std::get<Frame>(*r).payload.to_vector(), filled(50));
}

TEST(LinkFrameDefragRead, TakeAndAdvanceAcrossChunks) {
  DefragRead q;
  SharedBytes a(Bytes{1, 2, 3});
  SharedBytes b(Bytes{4, 5});
  q.push(a);
  q.push(SharedBytes());  // empty chunks are not kept
  q.push(b);
  EXPECT_EQ(q.size(), 5u);
  EXPECT_TRUE(q.take(0).empty());
  // One byte of a, the 3, stays at the front of the queue after this.
  SharedBytes first = q.take(2);
  EXPECT_TRUE(first.shares_block_with(a));
  EXPECT_EQ(first.to_vector(), (Bytes{1, 2}));
  // Needs the last byte of a and the first of b, so the two are gathered into a new buffer that
  // shares neither block. That leaves the 5 as the rest of b, which the next take can share again.
  SharedBytes across = q.take(2);
  EXPECT_FALSE(across.shares_block_with(a));
  EXPECT_EQ(across.to_vector(), (Bytes{3, 4}));
  SharedBytes whole = q.take(10);  // at most what is queued
  EXPECT_TRUE(whole.shares_block_with(b));
  EXPECT_EQ(whole.to_vector(), (Bytes{5}));
  EXPECT_TRUE(q.take(3).empty());
  // a and b still show all their bytes, because the queue shortened its own handles and not these.
  // Advancing by 4 then uses up a whole and one byte of b.
  q.push(a);
  q.push(b);
  q.advance(4);
  EXPECT_EQ(q.take(5).to_vector(), (Bytes{5}));
}

TEST(LinkFrameTlvType, Display) {
  // Unnamed numbers come out in decimal. 0x80 is among them, although TlvType has the constant
  // CompressionScheme for that type.
  const std::vector<std::pair<std::uint8_t, std::string>> cases = {
      {0x00, "Datagram"}, {0x01, "OpenStream"}, {0x02, "2"}, {0x03, "AcceptStream"},
      {0x04, "AcceptUnreliableStream"}, {0x05, "5"}, {0x06, "RefuseUnreliableStream"},
      {0x07, "CloseUnreliableStream"}, {0x08, "Hello"}, {0x09, "Ihu"}, {0x0A, "Arguments"}, {0x0B, "11"},
      {0x80, "128"}, {0x81, "FieldUpdate"}, {0xFF, "255"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(TlvType{v}.display(), text);
}

TEST(LinkFrameDecodeError, Texts) {
  // The first payload goes through the escape forms of debug_bytes: hex for 01 and 00, a plain A,
  // then an escaped quote, backslash and newline. Type 0x85 has no name and appears as 133.
  const std::vector<std::pair<DecodeError, std::string>> cases = {
      {DecodeError::invalid_message(TlvType::AcceptUnreliableStream, SharedBytes::copy_of(unhex("01 00 41 22 5c 0a"))),
       "The message of type AcceptUnreliableStream has an invalid payload: b\"\\x01\\x00A\\\"\\\\\\n\""},
      {DecodeError::unknown_type(TlvType{0x85}, SharedBytes()), "Message of unknown type 133 with payload: b\"\""},
      {DecodeError::protocol_violation("why"), "Protocol Violation: why"},
      {DecodeError::message_too_big(4294967295),
       "The message exceeded the maximum size (2^32 - 6 bytes on reliable streams, MTU on unreliable ones), "
       "requesting 4294967295B."},
      {DecodeError::decompress(TlvType::Datagram, compression::IoError::invalid_data("ERROR_x")),
       "Message of type Datagram failed to decompress: InvalidData: ERROR_x"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}

TEST(LinkFrameTopic, Validity) {
  // The rows mark out the rule: 1 to 15 bytes, made of ASCII letters, digits, underscores and
  // spaces. The string with a zero byte is built with an explicit length of 3; without it the text
  // would end after the a and be a valid topic.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a", true},          {"__babel_l2", true},       {"Az 09_", true},  {"fifteen_bytes_x", true},
      {"sixteen_bytes_xx", false}, {"", false},          {"a-b", false},    {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(Topic::try_from(text).has_value(), ok) << text;
  EXPECT_EQ(topic("abc").debug(), "\"abc\"");
}

// ---- Stream decoders ----

struct Counters {
  metrics::testing::MetricsCapture capture;
  std::size_t of(std::string_view name) const { return capture.matching(name).size(); }
};

TEST(LinkReliableStreamCodec, MessagesUnknownTypesAndBounds) {
  Counters counters;
  Bytes wire;
  ASSERT_TRUE(encode_datagram(Bytes{'x'}, wire));
  wire.insert(wire.end(), {0x85, 0x03, 0xAA});  // optional, unknown
  ASSERT_TRUE(encode_datagram(Bytes{'y'}, wire));
  wire.insert(wire.end(), {0x05, 0x01});  // mandatory, unknown
  // The queue now holds four frames: x, an optional unknown one, y and a mandatory unknown one.
  // The types 0x85 and 0x05 differ only in their top bit, yet the first error is skippable and the
  // second is not.
  auto q = queue_of(wire);
  ReliableStreamCodec codec;
  auto m = codec.decode(q);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->to_vector(), (Bytes{'x'}));
  m = codec.decode(q);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is_skippable());
  EXPECT_EQ(m.error(), DecodeError::unknown_type(TlvType{0x85}, SharedBytes::copy_of(Bytes{0xAA})));
  m = codec.decode(q);  // the reader goes on after a skippable one
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->to_vector(), (Bytes{'y'}));
  m = codec.decode(q);
  ASSERT_FALSE(m);
  EXPECT_FALSE(m.error().is_skippable());
  EXPECT_EQ(m.error().kind(), DecodeError::Kind::UnknownType);
  // The failing frame has left the queue as well, so this call finds no bytes and returns an empty
  // value instead of repeating the error.
  m = codec.decode(q);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->has_value());
  EXPECT_EQ(counters.of("unknown_type_optional"), 1u);
  EXPECT_EQ(counters.of("unknown_type_fatal"), 1u);

  // A length of 2^32 or more is refused from its first byte, before the rest of the header.
  auto big = queue_of(unhex("00 30"));
  auto r = codec.decode(big);
  ASSERT_FALSE(r);
  // The error carries the smallest size the whole frame can have: six header bytes plus 2^32.
  EXPECT_EQ(r.error(), DecodeError::message_too_big(6 + (1ull << 32)));
  // A frame past the decoder's own bound is refused once its length is known, not buffered.
  ReliableStreamCodec small(100);
  Bytes over;
  ASSERT_TRUE(encode_datagram(filled(95), over));  // 97 bytes in all: fits
  auto ok = queue_of(over);
  ASSERT_TRUE(small.decode(ok).value().has_value());
  over.clear();
  ASSERT_TRUE(encode_datagram(filled(99), over));  // 101 bytes
  // Three bytes hold the type, the one-byte length c7 for 99 and one payload byte. The refusal
  // thus comes with 98 bytes of the frame still to arrive.
  auto too = queue_of(std::span<const std::uint8_t>(over).first(3));
  r = small.decode(too);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DecodeError::message_too_big(101));
  // A prefix too long for the header ends the stream instead of waiting for ever.
  auto longp = queue_of(unhex("00 20"));
  r = codec.decode(longp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DecodeError::Kind::ProtocolViolation);
}

TEST(LinkUnreliableStreamCodec, OneDatagram) {
  Counters counters;
  struct Case {
    std::string name;
    std::string datagram;
    std::vector<std::variant<Bytes, DecodeError>> expected;
  };
  // A datagram has no continuation, so a frame that would need more bytes is an error. That error
  // carries the count still missing, not the frame's size: the cut frame has 2 of its 5 payload
  // bytes and gives 3. An empty datagram is no error and yields no message.
  const std::vector<Case> cases = {
      {"one message", "00 05 6869", {Bytes{'h', 'i'}}},
      {"two messages", "00 03 61 00 01", {Bytes{'a'}, Bytes{}}},
      {"nothing", "", {}},
      {"cut frame never continues", "00 0b 0102", {DecodeError::message_too_big(3)}},
      {"one byte", "00", {DecodeError::message_too_big(2)}},
      {"other type", "01 03 61", {DecodeError::unknown_type(TlvType::OpenStream, SharedBytes::copy_of(Bytes{'a'}))}},
      {"long prefix", "00 00 00", {DecodeError::protocol_violation("")}},
  };
  for (const auto& c : cases) {
    auto d = SharedBytes::copy_of(unhex(c.datagram));
    UnreliableStreamCodec codec;
    std::vector<std::variant<Bytes, DecodeError>> got;
    // The limit keeps a decoder that makes no progress from hanging the test; it lies well above
    // the two messages a row has at most.
    for (int i = 0; i < 10; ++i) {
      auto r = codec.decode(d);
      if (!r) {
        got.emplace_back(r.error());
        break;
      }
      // Tests whether a message is present, not whether it has bytes: the frame 00 01 is a real
      // message with an empty payload.
      if (!*r) break;
      got.emplace_back((*r)->to_vector());
    }
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (auto* e = std::get_if<DecodeError>(&c.expected[i])) {
        ASSERT_TRUE(std::holds_alternative<DecodeError>(got[i])) << c.name;
        // For this kind the row gives an empty reason, so the kind alone is compared.
        if (e->kind() == DecodeError::Kind::ProtocolViolation) {
          EXPECT_EQ(std::get<DecodeError>(got[i]).kind(), e->kind()) << c.name;
        } else {
          EXPECT_EQ(std::get<DecodeError>(got[i]), *e) << c.name;
        }
      } else {
        EXPECT_EQ(got[i], c.expected[i]) << c.name;
      }
    }
  }
}

using ControlResult = std::variant<ControlMessage, DecodeError>;

// Collects results until an error or until the queue holds no further whole frame. Arguments
// waiting for their message stay inside the codec, so pieces of one stream have to be passed with
// the same codec and queue. The limit of 20 stops a decoder that makes no progress.
std::vector<ControlResult> decode_control(ControlStreamCodec& codec, DefragRead& q) {
  std::vector<ControlResult> out;
  for (int i = 0; i < 20; ++i) {
    auto r = codec.decode(q);
    if (!r) {
      out.emplace_back(r.error());
      break;  // the control stream's reader ends the link on any error
    }
    if (!*r) break;
    out.emplace_back(**r);
  }
  return out;
}

SharedBytes sb(std::string_view s) { return SharedBytes::copy_of(s); }

TEST(LinkControlStreamCodec, MessagesAndMalformedInputs) {
  struct Case {
    std::string name;
    std::string wire;
    std::vector<ControlResult> expected;
    // How often the decode_invalid metric must be raised. Rows that end in InvalidMessage expect
    // 1; protocol violations and unknown types expect 0.
    std::size_t decode_invalid = 0;
  };
  // An Arguments frame gives no result of its own: it is held and attached to the next open or
  // accept. Empty arguments, 0a 01, are still present and differ from nullopt. Close, refuse and
  // unknown types cannot take held arguments, so these rows expect a protocol violation, as does a
  // second Arguments frame. In the incomplete id, 02 announces two bytes but the payload ends
  // after one.
  const std::vector<Case> cases = {
      {"open with arguments", "0a 05 6869 01 05 0b 74",
       {OpenUnreliableStream{5, topic("t"), sb("hi")}}},
      {"open without arguments", "01 05 0b 74", {OpenUnreliableStream{5, topic("t"), std::nullopt}}},
      {"optimistic open", "0a 03 41 02 07 02c8 74",
       {OptimisticOpenUnreliableStream{OptimisticOpenStream{200, topic("t")}, sb("A")}}},
      {"accept with arguments", "0a 01 04 03 0b", {AcceptUnreliableStream{5, sb("")}}},
      {"refuse and close", "06 03 0b 07 03 01", {RefuseUnreliableStream{5}, CloseUnreliableStream{0}}},
      {"arguments then close",
       "0a 03 41 07 03 0b",
       {DecodeError::protocol_violation(
           "Unconsumed Arguments still existed after decoding a message of type CloseUnreliableStream.")}},
      {"arguments then refuse",
       "0a 03 41 06 03 0b",
       {DecodeError::protocol_violation(
           "Unconsumed Arguments still existed after decoding a message of type RefuseUnreliableStream.")}},
      {"arguments then unknown optional type",
       "0a 03 41 85 01",
       {DecodeError::protocol_violation("Unconsumed Arguments still existed after decoding a message of type 133.")}},
      {"two arguments", "0a 03 41 0a 03 42",
       {DecodeError::protocol_violation("Received Arguments, but unconsumed Arguments still existed.")}},
      {"accept with a byte after the id", "04 05 0b 00",
       {DecodeError::invalid_message(TlvType::AcceptUnreliableStream, SharedBytes::copy_of(unhex("0b 00")))}, 1},
      {"close with an incomplete id", "07 03 02",
       {DecodeError::invalid_message(TlvType::CloseUnreliableStream, SharedBytes::copy_of(unhex("02")))}, 1},
      {"refuse empty", "06 01", {DecodeError::invalid_message(TlvType::RefuseUnreliableStream, SharedBytes())}, 1},
      {"open with a 16-byte topic", "01 23 0b " + hex(unhex("6161616161616161 6161616161616161")),
       {DecodeError::invalid_message(TlvType::OpenStream,
                                     SharedBytes::copy_of(unhex("0b 6161616161616161 6161616161616161")))},
       1},
      {"open with an empty topic", "01 03 0b",
       {DecodeError::invalid_message(TlvType::OpenStream, SharedBytes::copy_of(unhex("0b")))}, 1},
      {"open with a bad character", "01 05 0b 2d",
       {DecodeError::invalid_message(TlvType::OpenStream, SharedBytes::copy_of(unhex("0b 2d")))}, 1},
      {"unknown mandatory type", "05 01", {DecodeError::unknown_type(TlvType{5}, SharedBytes())}},
      {"field update after the field sync", "81 03 02",
       {DecodeError::unknown_type(TlvType::FieldUpdate, SharedBytes::copy_of(unhex("02")))}},
      {"length too long for any header", "07 00", {DecodeError::protocol_violation("")}},
  };
  for (const auto& c : cases) {
    // Counted anew for each row, because decode_invalid is the number for that row alone.
    Counters counters;
    auto q = queue_of(unhex(c.wire));
    ControlStreamCodec codec;
    auto got = decode_control(codec, q);
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      auto* want_err = std::get_if<DecodeError>(&c.expected[i]);
      // An empty reason in the table means that the text is not compared, only the kind. Rows that
      // give a reason are compared in full below.
      if (want_err && want_err->kind() == DecodeError::Kind::ProtocolViolation && want_err->reason().empty()) {
        ASSERT_TRUE(std::holds_alternative<DecodeError>(got[i])) << c.name;
        EXPECT_EQ(std::get<DecodeError>(got[i]).kind(), DecodeError::Kind::ProtocolViolation) << c.name;
        continue;
      }
      EXPECT_TRUE(got[i] == c.expected[i]) << c.name << " #" << i << ": "
                                           << (std::holds_alternative<DecodeError>(got[i])
                                                   ? std::get<DecodeError>(got[i]).message()
                                                   : std::string("a message"));
    }
    EXPECT_EQ(counters.of("tlv.decode_invalid"), c.decode_invalid) << c.name;
  }
}

TEST(LinkControlStreamCodec, InvalidMessageKeepsPendingArguments) {
  // Three frames: arguments A, an accept without its id, and an accept of stream 5. The codec is
  // called directly because decode_control would stop at the error of the second.
  auto q = queue_of(unhex("0a 03 41 04 01 04 03 0b"));
  ControlStreamCodec codec;
  auto r = codec.decode(q);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DecodeError::Kind::InvalidMessage);
  EXPECT_TRUE(codec.has_pending_arguments());
  // The invalid accept did not use up the arguments, so the valid one that follows receives them.
  r = codec.decode(q);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, ControlMessage(AcceptUnreliableStream{5, sb("A")}));
}

// The incremental decoder gives the same messages whichever way the bytes are cut into chunks.
TEST(LinkControlStreamCodec, SplitFeedsAtEveryByteBoundary) {
  // Six frames give four messages, since the two Arguments frames are merged into what follows
  // them. The id 70000 takes three bytes and the 300 argument bytes need a two-byte length, so
  // cuts also fall inside ids and lengths.
  Bytes wire;
  ASSERT_TRUE(encode_arguments(Bytes{'a', 'r', 'g'}, wire));
  ASSERT_TRUE(encode_open_unreliable_stream(4, topic("__babel_l2"), wire));
  ASSERT_TRUE(encode_accept_unreliable_stream(70000, wire));
  ASSERT_TRUE(encode_arguments(filled(300), wire));
  ASSERT_TRUE(encode_accept_unreliable_stream(8, wire));
  ASSERT_TRUE(encode_close_unreliable_stream(4, wire));
  const std::vector<ControlResult> expected = {
      OpenUnreliableStream{4, topic("__babel_l2"), sb("arg")},
      AcceptUnreliableStream{70000, std::nullopt},
      AcceptUnreliableStream{8, SharedBytes::copy_of(filled(300))},
      CloseUnreliableStream{4},
  };
  // Cuts are ascending offsets into wire. Each piece becomes a chunk of its own, and whatever is
  // complete is decoded before the next piece arrives, with codec and queue kept across the
  // pieces.
  auto feed = [&](const std::vector<std::size_t>& cuts) {
    ControlStreamCodec codec;
    DefragRead q;
    std::vector<ControlResult> got;
    std::size_t at = 0;
    // One more round than there are cuts, because the last piece runs to the end of wire. A cut at
    // 0 or at the end makes an empty piece, which push drops.
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
      std::size_t end = i < cuts.size() ? cuts[i] : wire.size();
      q.push(SharedBytes::copy_of(std::span<const std::uint8_t>(wire).subspan(at, end - at)));
      at = end;
      for (auto& m : decode_control(codec, q)) got.push_back(std::move(m));
    }
    return got;
  };
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    auto got = feed({cut});
    ASSERT_EQ(got.size(), expected.size()) << "cut at " << cut;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == expected[i]) << "cut at " << cut;
  }
  // With a cut after each byte, the chunks are one byte long, so longer payloads have to be
  // gathered from many chunks.
  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < wire.size(); ++i) every.push_back(i);
  auto got = feed(every);
  ASSERT_EQ(got.size(), expected.size()) << "one byte at a time";
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == expected[i]) << "one byte at a time";
}

TEST(LinkReliableStreamCodec, SplitFeedsAtEveryByteBoundary) {
  Bytes wire;
  // 127 is the longest payload with a one-byte length and 128 the shortest that needs two, so both
  // header widths are cut. The empty message has to come back as a message too.
  const std::vector<Bytes> messages = {Bytes{}, filled(1), filled(127), filled(128), filled(1000)};
  for (const auto& m : messages) ASSERT_TRUE(encode_datagram(m, wire));
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    // The second cut makes the middle piece empty, one byte or 131 bytes long, the last being the
    // size of the whole frame of the 128-byte message (1 + 2 + 128). Taking the minimum keeps it
    // inside wire.
    for (std::size_t cut2 : {cut, std::min(wire.size(), cut + 1), std::min(wire.size(), cut + 131)}) {
      ReliableStreamCodec codec;
      DefragRead q;
      std::vector<Bytes> got;
      std::size_t at = 0;
      for (std::size_t end : {cut, cut2, wire.size()}) {
        q.push(SharedBytes::copy_of(std::span<const std::uint8_t>(wire).subspan(at, end - at)));
        at = end;
        for (int i = 0; i < 10; ++i) {
          auto r = codec.decode(q);
          ASSERT_TRUE(r) << r.error().message();
          // An empty value means that more bytes are needed, and the loop goes on to the next
          // piece.
          if (!*r) break;
          got.push_back((*r)->to_vector());
        }
      }
      EXPECT_EQ(got, messages) << "cuts at " << cut << ", " << cut2;
    }
  }
}

// ---- The opening handshake of a reliable stream ----

using Step = std::variant<handshake::Step, DecodeError>;

// Collects the steps of one handshake. It ends on an error, when nothing more can be decoded, or
// after the open or accept step, because the bytes behind that belong to the stream's messages and
// not to the handshake.
std::vector<Step> decode_handshake(ReliableStreamHandshakeCodec& codec, DefragRead& q) {
  std::vector<Step> out;
  for (int i = 0; i < 20; ++i) {
    auto r = codec.decode(q);
    if (!r) {
      out.emplace_back(r.error());
      break;
    }
    // Nothing to decode is a step of its own here, not an empty optional as with the other stream
    // codecs, and it is left out of the result.
    if (std::holds_alternative<handshake::NothingYet>(*r)) break;
    out.emplace_back(*r);
    if (std::holds_alternative<handshake::OpenStream>(*r) || std::holds_alternative<handshake::AcceptStream>(*r)) {
      break;
    }
  }
  return out;
}

TEST(LinkReliableStreamHandshakeCodec, RequestsAndResponses) {
  const compression::CompressionScheme lz4 = compression::CompressionScheme::lz4_framed();
  const compression::CompressionScheme ab{{'a', 'b'}, {'c'}};
  struct Case {
    std::string name;
    // Decides which frame completes the handshake: OpenStream while a request is read,
    // AcceptStream while a response is read. The other one is then an unknown type.
    HandshakeStage stage;
    std::string wire;
    std::vector<Step> expected;
    std::size_t decode_invalid = 0;
  };
  // A scheme frame with an empty payload, 80 01, stands for lz4_framed. In 80 09 02616263 the byte
  // 02 is the id's length, so ab is the id and c the argument; 80 07 036162 claims three id bytes
  // but has two. Arguments give a step each and may come before or after schemes, and a repeat is
  // passed on where the control codec would refuse it.
  const std::vector<Case> cases = {
      {"full request", HandshakeStage::OpenStream, "0a 05 6869 80 01 80 09 02616263 01 07 616263",
       {handshake::ArgumentsReceived{sb("hi")}, handshake::CompressionSchemeReceived{lz4},
        handshake::CompressionSchemeReceived{ab}, handshake::OpenStream{topic("abc")}}},
      {"scheme before arguments", HandshakeStage::OpenStream, "80 01 0a 01 01 03 61",
       {handshake::CompressionSchemeReceived{lz4}, handshake::ArgumentsReceived{SharedBytes()},
        handshake::OpenStream{topic("a")}}},
      {"bare request", HandshakeStage::OpenStream, "01 03 61", {handshake::OpenStream{topic("a")}}},
      {"response, payload of accept ignored", HandshakeStage::StreamResponse, "80 01 03 03 ff",
       {handshake::CompressionSchemeReceived{lz4}, handshake::AcceptStream{}}},
      {"optional unknown skipped", HandshakeStage::OpenStream, "85 03 00 01 03 61",
       {handshake::Skip{}, handshake::OpenStream{topic("a")}}},
      {"mandatory unknown fails", HandshakeStage::OpenStream, "05 01",
       {DecodeError::unknown_type(TlvType{5}, SharedBytes())}},
      {"accept while reading a request", HandshakeStage::OpenStream, "03 01",
       {DecodeError::unknown_type(TlvType::AcceptStream, SharedBytes())}},
      {"open while reading a response", HandshakeStage::StreamResponse, "01 03 61",
       {DecodeError::unknown_type(TlvType::OpenStream, sb("a"))}},
      {"repeated arguments are passed on", HandshakeStage::StreamResponse, "0a 01 0a 03 41 03 01",
       {handshake::ArgumentsReceived{SharedBytes()}, handshake::ArgumentsReceived{sb("A")}, handshake::AcceptStream{}}},
      {"scheme id longer than its payload", HandshakeStage::OpenStream, "80 07 036162",
       {DecodeError::invalid_message(TlvType::CompressionScheme, SharedBytes::copy_of(unhex("036162")))}, 1},
      {"invalid topic", HandshakeStage::OpenStream, "01 05 612d",
       {DecodeError::invalid_message(TlvType::OpenStream, sb("a-"))}, 1},
      {"too long a prefix", HandshakeStage::OpenStream, "01 00", {DecodeError::protocol_violation("")}},
  };
  for (const auto& c : cases) {
    Counters counters;
    auto q = queue_of(unhex(c.wire));
    ReliableStreamHandshakeCodec codec(c.stage);
    auto got = decode_handshake(codec, q);
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      auto* want_err = std::get_if<DecodeError>(&c.expected[i]);
      // As in the control table, an empty reason asks for the kind alone.
      if (want_err && want_err->reason().empty() && want_err->kind() == DecodeError::Kind::ProtocolViolation) {
        ASSERT_TRUE(std::holds_alternative<DecodeError>(got[i])) << c.name;
        EXPECT_EQ(std::get<DecodeError>(got[i]).kind(), DecodeError::Kind::ProtocolViolation) << c.name;
        continue;
      }
      EXPECT_TRUE(got[i] == c.expected[i]) << c.name << " #" << i;
    }
    EXPECT_EQ(counters.of("tlv.decode_invalid"), c.decode_invalid) << c.name;
  }
}

TEST(LinkReliableStreamHandshakeCodec, ArgumentsRefusedWhenTheFlagSaysSo) {
  auto q = queue_of(unhex("0a 01 01 03 61"));
  // The other handshake tests leave the flag out and have arguments accepted, so it is on by
  // default.
  ReliableStreamHandshakeCodec codec(HandshakeStage::OpenStream, /*arguments_allowed=*/false);
  auto r = codec.decode(q);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            DecodeError::protocol_violation("Received unexpected Arguments TLV during reliable stream handshake."));
  codec.set_arguments_allowed(true);
  // A new queue keeps this check independent of what the refused call left in q. The flag takes
  // effect on a codec already in use.
  auto q2 = queue_of(unhex("0a 01"));
  EXPECT_TRUE(codec.decode(q2).has_value());
}

TEST(LinkReliableStreamHandshakeCodec, LeavesTheMessagesAfterTheHandshakeQueued) {
  Bytes wire;
  ASSERT_TRUE(encode_open_stream(topic("docs"), wire));
  ASSERT_TRUE(encode_datagram(Bytes{'m'}, wire));
  auto q = queue_of(wire);
  ReliableStreamHandshakeCodec hs(HandshakeStage::OpenStream);
  // One call takes one frame, so the datagram behind the open is still queued for the data codec,
  // which reads from the same queue.
  auto s = hs.decode(q);
  ASSERT_TRUE(s);
  EXPECT_TRUE(*s == handshake::Step(handshake::OpenStream{topic("docs")}));
  ReliableStreamCodec data;
  auto m = data.decode(q);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->to_vector(), (Bytes{'m'}));
}

// ---- Field-sync stages ----

TEST(LinkStageFrames, AcceptedSkippedAndRefused) {
  Counters counters;
  const Frame hello{TlvType::Hello, sb("h")};
  // The second argument lists the types this stage accepts; a frame of a listed type comes back
  // unchanged.
  auto r = filter_stage_frame(hello, {TlvType::Hello, TlvType::FieldUpdate});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, hello);
  // An optional type that is not listed gives an empty value, meaning that the caller can pass
  // over it, and is counted as unknown_type_optional.
  r = filter_stage_frame(Frame{TlvType{0x90}, {}}, {TlvType::Ihu});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  // Hello is a known type, but a stage that does not list it treats it as unknown. Being
  // mandatory, it is an error that carries the payload.
  r = filter_stage_frame(hello, {TlvType::Ihu});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DecodeError::unknown_type(TlvType::Hello, sb("h")));
  // invalid_payload builds the error from the frame and also raises the decode_invalid metric,
  // which accounts for the count of 1 below.
  EXPECT_EQ(invalid_payload(hello), DecodeError::invalid_message(TlvType::Hello, sb("h")));
  EXPECT_EQ(counters.of("unknown_type_optional"), 1u);
  EXPECT_EQ(counters.of("unknown_type_fatal"), 1u);
  EXPECT_EQ(counters.of("decode_invalid"), 1u);

  // A whole Hello frame with two payload bytes, then the first byte of another frame. The second
  // call cannot complete that one and returns an empty value, not an error.
  auto q = queue_of(unhex("08 05 0102 09"));
  auto f = next_control_frame(q);
  ASSERT_TRUE(f && *f);
  EXPECT_EQ(**f, (Frame{TlvType::Hello, SharedBytes::copy_of(Bytes{1, 2})}));
  f = next_control_frame(q);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->has_value());
}

}  // namespace
}  // namespace zelto::link2::frame
