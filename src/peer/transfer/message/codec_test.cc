/*
 * Checks the blob frame codec from both ends: messages are encoded and decoded back, and
 * hand-written frames are fed to the decoder to see whether they read, are ignored or are refused.
 * Python's cbor2 acts as an independent reader and writer, so an error shared by our encoder and
 * decoder still shows. Several tests compare addresses and buffer sizes, because a chunk's bytes
 * must reach the frame, and leave it, without a copy. The tests share no state, but a frame passed
 * to decode_bytes must stay alive while its message is used, which is why frames are held in named
 * variables.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/headroom_bytes.h"
#include "cbor/writer.h"
#include "peer/service/replication/frame.h"
#include "peer/transfer/message/codec.h"
#include "peer/transfer/message/message_test_support.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "tlv/envelope.h"

namespace zelto::peer::transfer::message {
namespace codec_test {

using test_support::hex;
using test_support::unhex;

using testing::attachment_id;
using testing::cbor_frame;
using testing::frame;
using testing::id_bytes;
using testing::json_frame;
using testing::kPythonFrameValue;
using testing::lines;

// The sample messages of the round trip and of the cbor2 reading test. The latter compares its
// output with a list in this same order, so an entry added here needs its line at the same place
// there.
std::vector<BlobMessage> every_kind() {
  // The edges are covered as well as the usual values: no ranges, a range whose length is the
  // largest 64-bit number, a chunk without bytes and an announcement without ids.
  return {
      BlobMessage(AttachmentGetPayload{attachment_id(), {{0, 100}, {200, 100}}}),
      BlobMessage(AttachmentGetPayload{attachment_id(), {}}),
      BlobMessage(AttachmentGetPayload{attachment_id(), {{0, std::numeric_limits<std::uint64_t>::max()}}}),
      BlobMessage(AttachmentChunkPayload{attachment_id(1), 4096, {9, 8, 7}}),
      BlobMessage(AttachmentChunkPayload{attachment_id(1), 0, {}}),
      BlobMessage(AttachmentErrPayload{attachment_id(), AttachmentErrorKind::Incomplete}),
      BlobMessage(AttachmentErrPayload{attachment_id(), AttachmentErrorKind::NotFound}),
      BlobMessage(AttachmentErrPayload{attachment_id(), AttachmentErrorKind::NotAllowed}),
      BlobMessage(AttachmentErrPayload{attachment_id(), AttachmentErrorKind::Busy}),
      BlobMessage(AttachmentAvailabilityDataPayload({0xde, 0xad})),
      BlobMessage(AttachmentAvailabilityIdsPayload{{attachment_id(1), attachment_id(2)}}),
      BlobMessage(AttachmentAvailabilityIdsPayload{}),
  };
}

// The 51 bytes of CBOR are 11 for the envelope, the map head, "m", "e" and the key "id", 2 for the
// byte string head 58 22, 34 for the id and 4 for the key and value of the error kind. The TLV
// header adds 2, which makes 53.
TEST(BlobFrameGolden, NotAllowedIsFiftyThreeBytes) {
  auto f = Encoder::encode(BlobMessage(AttachmentErrPayload{attachment_id(0x11), AttachmentErrorKind::NotAllowed}));
  ASSERT_EQ(f.size(), 53u);
  // Pins the exact bytes, key order included. A round trip alone would still pass if encoder and
  // decoder changed together, while peers running another build could no longer read the frame.
  EXPECT_EQ(hex(f), "2567" "a16131a3616d6165626964" "5822" + hex(id_bytes(0x11)) + "61656161");
  // cbor2 reads the value as the versioned map, and writes that map back to the same bytes.
  const std::string script = R"(
import sys, cbor2
v = bytes.fromhex(sys.argv[1])[2:]
o = cbor2.loads(v)
assert cbor2.dumps(o) == v
print(list(o.keys()), list(o['1'].keys()), o['1']['m'], o['1']['e'], o['1']['id'].hex())
)";
  // The script drops the two header bytes and asserts that cbor2 writes the value back unchanged.
  // That holds while the encoder uses the shortest CBOR heads and definite lengths, since cbor2
  // writes those and keeps the order of the keys.
  EXPECT_EQ(test_support::run_python(script, hex(f)),
            "['1'] ['m', 'id', 'e'] e a " + hex(id_bytes(0x11)) + "\n");
}

TEST(BlobFrameRoundTrip, EveryKind) {
  for (const auto& m : every_kind()) {
    auto f = Encoder::encode(m);
    // No semantic tag, the single type tag CBOR.
    auto env = tlv::decode_strict(f);
    // The envelope is checked apart from the message, because Decoder also takes other type tags,
    // such as JSON, and so would not notice a wrong one here.
    ASSERT_TRUE(env.has_value());
    EXPECT_FALSE(env->semantic_tag.has_value());
    ASSERT_EQ(env->type_tags.size(), 1u);
    EXPECT_EQ(env->primary(), tlv::TypeTag::CBOR);
    auto back = Decoder::decode_bytes(f);
    ASSERT_TRUE(back.has_value()) << m.debug() << ": " << back.error().message();
    ASSERT_TRUE(back->has_value()) << m.debug();
    // Two layers are opened: the outer one tells a readable frame from an error, the inner one a
    // message from a frame to ignore.
    EXPECT_EQ(**back, m);
    // The writer path writes the same bytes as the one-buffer path.
    struct Sink {
      // Appends whatever it is given, since a frame may come in two writes: the head, then a
      // chunk's content. A message with no tail comes in one.
      std::vector<std::uint8_t> out;
      std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> b) {
        out.insert(out.end(), b.begin(), b.end());
        return {};
      }
    } sink;
    ASSERT_TRUE(Encoder::encode_to_writer(m, sink).has_value());
    EXPECT_EQ(sink.out, f) << m.debug();
  }
}

// A chunk read behind room for its head is framed where it lies: the same bytes as the copying
// encoder, its bytes never moved, and nothing of what the block held before (a block comes back
// from the cache with a previous payload's bytes) reaches the frame.
TEST(BlobFrameEncode, ChunksReadBehindRoomAreFramedInPlace) {
  // The body is filled with seed + i * 7 modulo 256. As 7 and 256 share no factor, the values
  // repeat only after 256 bytes, so a shift by a few bytes changes the content.
  const auto filled = [](std::size_t room, std::size_t len, std::uint8_t seed) {
    auto bytes = base::HeadroomBytes(room, len);
    for (std::size_t i = 0; i < len; ++i) bytes.body()[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
  };
  // Lengths at each width of the CBOR byte-string head, offsets at each width of the integer.
  for (std::size_t len : {0u, 3u, 23u, 24u, 255u, 256u, 65'535u, 65'536u, 1u << 20}) {
    // The head in front of the content has no fixed size. A byte string of 23 bytes takes a
    // one-byte CBOR head, 24 takes two, 256 three and 65,536 five; an offset of 2^40 takes nine
    // bytes where 0 takes one. The head has to end exactly where the body begins for each pairing.
    for (std::uint64_t offset : {0ull, 23ull, 65'536ull, 1ull << 40}) {
      auto bytes = filled(kChunkHeadRoom, len, static_cast<std::uint8_t>(len));
      // Address and content are noted now because `bytes` is moved into the message below and
      // can't be asked afterwards.
      const std::uint8_t* body = bytes.body().data();
      const std::vector<std::uint8_t> content(bytes.view().begin(), bytes.view().end());
      const auto want = Encoder::encode(BlobMessage(AttachmentChunkPayload{attachment_id(1), offset, content}));
      auto frame = Encoder::encode_shared(BlobMessage(AttachmentChunkPayload{attachment_id(1), offset, std::move(bytes)}));
      ASSERT_EQ(frame.to_vector(), want) << len << " at " << offset;
      // The content is the last field of the frame, so it starts `len` bytes before the frame's
      // end. If that is the address the body had before, the head was written in front of it and
      // nothing moved. An empty chunk has no bytes whose place could be compared.
      if (len != 0) { EXPECT_EQ(frame.data() + frame.size() - len, body) << len << ": the bytes were copied"; }
    }
  }
  // Bytes skipped at the front join the room; a room too small for the head costs a copy, not the frame.
  auto skipped = filled(kChunkHeadRoom, 100, 1);
  // Keeps 60 bytes from offset 40, so the content now begins 40 bytes later and the space in front
  // of it grows from 256 to 296.
  skipped.keep(40, 60);
  const std::vector<std::uint8_t> tail(skipped.view().begin(), skipped.view().end());
  // Eight bytes of room can't hold the head, as the id alone takes 34. This is the case where
  // encode_shared has to fall back to copying.
  auto cramped = filled(8, 100, 1);
  for (auto* b : {&skipped, &cramped}) {
    const std::vector<std::uint8_t> content(b->view().begin(), b->view().end());
    const auto want = Encoder::encode(BlobMessage(AttachmentChunkPayload{attachment_id(), 5, content}));
    EXPECT_EQ(Encoder::encode_shared(BlobMessage(AttachmentChunkPayload{attachment_id(), 5, std::move(*b)})).to_vector(), want);
  }
  // The first byte kept is the one at index 40: 1 + 40 * 7 = 281, which is 25 as a byte.
  EXPECT_EQ(tail.front(), static_cast<std::uint8_t>(1 + 40 * 7)) << "keep drops the bytes before its offset";
  // A long chunk, then a shorter last one in a block of about its size (the cache hands back the
  // long one's): the short frame carries its own bytes and ends with them.
  { auto long_frame = Encoder::encode_shared(BlobMessage(AttachmentChunkPayload{attachment_id(), 0, filled(kChunkHeadRoom, 1u << 20, 0xAA)})); }
  // 948,576 bytes, close enough to the first chunk's size for its block to be used again. The
  // inner scope above ends the long frame first, since a block still in use could not be handed
  // out. Other seeds give the two chunks different bytes, so leftovers would show.
  const std::size_t short_len = (1u << 20) - 100'000;
  auto last = filled(kChunkHeadRoom, short_len, 0x55);
  const std::vector<std::uint8_t> expected(last.view().begin(), last.view().end());
  auto frame = Encoder::encode_shared(BlobMessage(AttachmentChunkPayload{attachment_id(), 1u << 20, std::move(last)}));
  auto back = Decoder::decode_shared(frame);
  ASSERT_TRUE(back.has_value() && back->has_value());
  const auto* chunk = (*back)->get_if<AttachmentChunkPayload>();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->offset, 1u << 20);
  EXPECT_TRUE(chunk->chunk.view().size() == short_len && std::ranges::equal(chunk->chunk.view(), expected));
  // Both ends must be the same address. A frame sized by its block and not by its content would
  // carry old bytes after the chunk.
  EXPECT_EQ(frame.span().data() + frame.size(), chunk->chunk.view().data() + short_len) << "the frame ends with the chunk";
}

// Our frames as cbor2 reads them: the structure, and cbor2's own writing of it gives our bytes.
TEST(BlobFrameOracle, Cbor2ReadsOurFrames) {
  // One frame per line in hex, so a single Python process reads the whole set. The script splits
  // its input at white space.
  std::string input;
  for (const auto& m : every_kind()) input += hex(Encoder::encode(m)) + "\n";
  const std::string script = std::string(kPythonFrameValue) + R"(
for line in sys.stdin.read().split():
    m = frame_value(line)['1']
    print(repr({k: (v.hex() if isinstance(v, bytes) else [x.hex() for x in v] if k == 'i' else v) for k, v in m.items()}))
)";
  int status = 0;
  auto out = test_support::run_with_input("/usr/bin/python3 -c " + test_support::shell_quote(script), input, &status);
  // The exit code is checked before the output is compared, so a missing interpreter or cbor2
  // module fails here with its own error text and not as a list of wrong lines.
  ASSERT_EQ(test_support::exit_code(status), 0) << out;
  const std::string id = hex(id_bytes()), id1 = hex(id_bytes(1)), id2 = hex(id_bytes(2));
  // One line for each entry of every_kind(), in its order. The keys stand in the order they have
  // in the frame, because Python prints a dict in the order it was filled. The largest length has
  // to come back as 18446744073709551615, neither negative nor rounded.
  const std::vector<std::string> want = {
      "{'m': 'g', 'id': '" + id + "', 'r': [[0, 100], [200, 100]]}",
      "{'m': 'g', 'id': '" + id + "', 'r': []}",
      "{'m': 'g', 'id': '" + id + "', 'r': [[0, 18446744073709551615]]}",
      "{'m': 'c', 'id': '" + id1 + "', 'o': 4096, 'c': '090807'}",
      "{'m': 'c', 'id': '" + id1 + "', 'o': 0, 'c': ''}",
      "{'m': 'e', 'id': '" + id + "', 'e': 'i'}",
      "{'m': 'e', 'id': '" + id + "', 'e': 'f'}",
      "{'m': 'e', 'id': '" + id + "', 'e': 'a'}",
      "{'m': 'e', 'id': '" + id + "', 'e': 'b'}",
      "{'m': 'F', 'd': 'dead'}",
      "{'m': 'f', 'i': ['" + id1 + "', '" + id2 + "']}",
      "{'m': 'f', 'i': []}",
  };
  EXPECT_EQ(lines(out), want);
}

// What cbor2 writes in the other forms a reader takes: keys in another order, "m" by index,
// the array form, byte fields as integer arrays or text, error kinds by index, unknown keys.
TEST(BlobFrameOracle, OursReadsCbor2Frames) {
  // The array form lists the tag and then the payload's values in the order the encoder writes
  // them. Indexes count from 0: an "m" of 0 is "g" and 3 is "F", and an "e" of 2 is the kind
  // written "a". The order of these enumerations is therefore part of the format, and reordering
  // them would change what such frames mean.
  const std::string script = R"(
import cbor2
ident = bytes([0x45, 0x41]) + bytes([7]) * 32
items = [
    {'1': {'id': ident, 'r': [[1, 2]], 'm': 'g'}},
    {'1': ['g', ident, [[1, 2]]]},
    {'1': {'m': 0, 'id': list(ident), 'r': [[1, 2]]}},
    {'1': {'m': 'c', 'id': ident, 'o': 5, 'c': b'xy'}},
    {'1': ['c', ident, 5, b'xy']},
    {'1': {'x': [1, {'q': None}], 'c': 'xy', 'o': 5, 'm': 'c', 'id': ident}},
    {'1': {'m': 'c', 'id': ident, 'o': 5, 'c': [120, 121]}},
    {'1': {'m': 'e', 'id': ident, 'e': 2}},
    {'1': {'m': 'e', 'id': ident, 'e': 'a'}},
    {'1': ['e', ident, 'a']},
    {'1': {'m': 3, 'd': [1, 2, 3]}},
    {'1': ['F', b'\x01\x02\x03']},
    {'1': {'m': 'f', 'i': [ident, list(ident)]}},
    {'1': ['f', []]},
]
for it in items:
    print(cbor2.dumps(it).hex())
)";
  const auto out = lines(test_support::run_python(script));
  const std::vector<std::uint8_t> xy{'x', 'y'};
  // Paired with the script's items by position. Runs of equal entries are different spellings of
  // one message, such as the first three, which are all the request for range (1, 2).
  const std::vector<BlobMessage> want = {
      AttachmentGetPayload{attachment_id(), {{1, 2}}},
      AttachmentGetPayload{attachment_id(), {{1, 2}}},
      AttachmentGetPayload{attachment_id(), {{1, 2}}},
      AttachmentChunkPayload{attachment_id(), 5, xy},
      AttachmentChunkPayload{attachment_id(), 5, xy},
      AttachmentChunkPayload{attachment_id(), 5, xy},
      AttachmentChunkPayload{attachment_id(), 5, xy},
      AttachmentErrPayload{attachment_id(), AttachmentErrorKind::NotAllowed},
      AttachmentErrPayload{attachment_id(), AttachmentErrorKind::NotAllowed},
      AttachmentErrPayload{attachment_id(), AttachmentErrorKind::NotAllowed},
      AttachmentAvailabilityDataPayload({1, 2, 3}),
      AttachmentAvailabilityDataPayload({1, 2, 3}),
      AttachmentAvailabilityIdsPayload{{attachment_id(), attachment_id()}},
      AttachmentAvailabilityIdsPayload{},
  };
  ASSERT_EQ(out.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // The frame needs a name of its own: a decoded chunk may point into it, and decode_bytes is
    // deleted for temporary vectors.
    auto f = frame(unhex(out[i]));
    auto m = Decoder::decode_bytes(f);
    ASSERT_TRUE(m.has_value()) << i << ": " << m.error().message();
    ASSERT_TRUE(m->has_value()) << i;
    EXPECT_EQ(**m, want[i]) << i << ": " << (*m)->debug();
  }
}

// attachment_id() as a JSON array of its bytes.
std::string json_attachment_id() {
  // 69 and 65 are 0x45 and 0x41, the two bytes in front of the hash; with the 32 sevens the array
  // has 34 numbers.
  std::string id = "[69, 65";
  for (int i = 0; i < 32; ++i) id += ", 7";
  return id + "]";
}

TEST(BlobFrameDecode, JsonFramesReadTheSameShape) {
  const std::string id = json_attachment_id();
  // Kept in a variable because its value is framed again further down, without its first three
  // bytes, the TLV header. This value is 145 bytes long and its header is one byte longer than
  // that of the 51-byte value in the golden test, so a change to the text's length can change how
  // many bytes must be dropped there.
  auto get = json_frame(R"({"1": {"m": "g", "id": )" + id + R"(, "r": [[0, 10]]}})");
  auto m = Decoder::decode_bytes(get);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(**m, BlobMessage(AttachmentGetPayload{attachment_id(), {{0, 10}}}));
  auto chunk = json_frame(R"({"1": ["c", )" + id + R"(, 3, [1, 2]]})");
  auto c = Decoder::decode_bytes(chunk);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  const auto* p = (*c)->get_if<AttachmentChunkPayload>();
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->chunk.is_borrowed()) << "JSON leaves nothing to borrow";
  EXPECT_EQ(p->chunk, MessageBytes({1, 2}));
  // The same value under the archive type tag is no frame.
  auto arkv = frame(std::vector<std::uint8_t>(get.begin() + 3, get.end()), tlv::TypeTag::ARKV);
  auto a = Decoder::decode_bytes(arkv);
  ASSERT_FALSE(a.has_value());
  // The TLV itself is well formed, so the error is not InvalidTlv: the type tag is judged after
  // the envelope has been read.
  EXPECT_EQ(a.error().kind(), DecoderError::Kind::Undeserializable);
}

TEST(BlobFrameDecode, ChunksBorrowFromTheFrame) {
  auto f = Encoder::encode(BlobMessage(AttachmentChunkPayload{attachment_id(), 9, {1, 2, 3, 4}}));
  auto m = Decoder::decode_bytes(f);
  ASSERT_TRUE(m.has_value());
  const auto* p = (*m)->get_if<AttachmentChunkPayload>();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->chunk.is_borrowed());
  // The view has to lie within the frame's own memory, which equal content alone would not prove.
  EXPECT_GE(p->chunk.view().data(), f.data());
  EXPECT_LE(p->chunk.view().data() + p->chunk.size(), f.data() + f.size());
  // to_owned cuts the tie to the frame, for a message that must outlive it. The comparison below
  // goes by content, so a borrowed and an owned chunk are equal.
  auto owned = (*m)->to_owned();
  EXPECT_FALSE(owned.get_if<AttachmentChunkPayload>()->chunk.is_borrowed());
  EXPECT_EQ(owned, **m);
}

TEST(BlobFrameDecode, ChunksOfASharedPayloadShareItsBuffer) {
  auto f = Encoder::encode(BlobMessage(AttachmentChunkPayload{attachment_id(), 9, {1, 2, 3, 4}}));
  const channels::SharedBytes payload(std::move(f));
  auto m = Decoder::decode_shared(payload);
  ASSERT_TRUE(m.has_value());
  auto* p = (*m)->get_if<AttachmentChunkPayload>();
  ASSERT_TRUE(p);
  // Not borrowed, although nothing was copied: the chunk holds a share of the payload's buffer and
  // so keeps it alive by itself.
  EXPECT_FALSE(p->chunk.is_borrowed());
  EXPECT_EQ(p->chunk, MessageBytes({1, 2, 3, 4}));
  // into_shared is called on an rvalue and takes the bytes out of the chunk, so the chunk's
  // content is compared before this line.
  auto piece = std::move(p->chunk).into_shared();
  const auto whole = payload.span();
  EXPECT_GE(piece.span().data(), whole.data());
  EXPECT_LE(piece.span().data() + piece.size(), whole.data() + whole.size());
  // The piece is 4 bytes long, but the buffer behind it has the size of the whole payload. A copy
  // would report a buffer of its own size, as the JSON chunk below does with 2.
  EXPECT_EQ(piece.buffer_size(), whole.size()) << "the payload's own buffer, not a copy";
  // A JSON chunk has no bytes in the payload to share: it stays owned.
  const std::string id = json_attachment_id();
  const channels::SharedBytes json(json_frame(R"({"1": ["c", )" + id + R"(, 3, [1, 2]]})"));
  auto j = Decoder::decode_shared(json);
  ASSERT_TRUE(j.has_value()) << j.error().message();
  EXPECT_EQ((*j)->get_if<AttachmentChunkPayload>()->chunk, MessageBytes({1, 2}));
  EXPECT_EQ(std::move((*j)->get_if<AttachmentChunkPayload>()->chunk).into_shared().buffer_size(), 2u);
}

// A frame that is well formed but names no known kind gives success without a message, so newer
// peers can send new kinds without causing an error. Compare the refused frames below, where the
// shape of a known kind is broken.
TEST(BlobFrameDecode, MessagesToIgnore) {
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
      {"bare n", frame(unhex("616e"))},
      {"n with null", cbor_frame([](cbor::Writer& w) { w.map(1); w.text("n"); w.null(); })},
      {"Other", cbor_frame([](cbor::Writer& w) { w.map(1); w.text("1"); w.map(1); w.text("m"); w.text("Other"); })},
      {"unknown tag with fields", cbor_frame([](cbor::Writer& w) {
         // An "id" that is a number would be refused in a known kind. Here the tag is unknown, so
         // the payload is skipped without being judged.
         w.map(1); w.text("1"); w.map(2); w.text("m"); w.text("z"); w.text("id"); w.u64(3);
       })},
      {"tag index 7", cbor_frame([](cbor::Writer& w) { w.map(1); w.text("1"); w.map(1); w.text("m"); w.u64(7); })},
      {"array of an unknown tag", cbor_frame([](cbor::Writer& w) { w.map(1); w.text("1"); w.array(2); w.text("q"); w.u64(1); })},
      {"indefinite envelope", frame(unhex("bf 61 31 a1 61 6d 61 7a ff"))},
      {"array of an unknown tag with many values", cbor_frame([](cbor::Writer& w) {
         // The count 1001 is the tag and 1000 values. An unknown kind has no known number of
         // values, so a long array must be skipped too and not taken for a wrong length.
         w.map(1); w.text("1"); w.array(1001); w.text("q");
         for (int i = 0; i < 1000; ++i) w.u64(i);
       })},
  };
  for (const auto& [name, bytes] : cases) {
    auto r = Decoder::decode_bytes(bytes);
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error().message();
    EXPECT_FALSE(r->has_value()) << name;
  }
}

// A frame to refuse and the error kind it must give. An empty `text` means that the message text
// is not compared.
struct Refused {
  std::string name;
  std::vector<std::uint8_t> bytes;
  DecoderError::Kind kind;
  std::string text = {};
};

// Opens the envelope and the message map. `entries` counts the pairs the caller must still write,
// "m" included: a chunk without "o" passes 3 for "m", "id" and "c". A wrong count would make the
// CBOR itself malformed, and the case would be refused for another reason than the one it names.
void v1(cbor::Writer& w, std::size_t entries) {
  w.map(1);
  w.text("1");
  w.map(entries);
}

// The kind tells how far reading came: InvalidTlv when the envelope can't be read,
// Undeserializable when the value is not a message of the right shape, Conversion when the shape
// is right but an id is not an attachment id.
TEST(BlobFrameDecode, RefusedFramesAndTheirErrors) {
  using K = DecoderError::Kind;
  const std::string id_err = "could not convert message to native format: ";
  auto trailing_inside = Encoder::encode(BlobMessage(AttachmentErrPayload{attachment_id(), AttachmentErrorKind::Busy}));
  {
    // Re-frame the value with one byte more inside it.
    std::vector<std::uint8_t> value(trailing_inside.begin() + 2, trailing_inside.end());
    // The value was 51 bytes long, so the added byte stands at offset 51, the number the expected
    // text names. It is framed again so that the TLV length covers it.
    value.push_back(0x00);
    trailing_inside = frame(value);
  }
  const std::vector<Refused> cases = {
      {"empty", {}, K::InvalidTlv},
      {"value shorter than announced", unhex("25 11 a1"), K::InvalidTlv},
      {"bytes after the item", trailing_inside, K::Undeserializable,
       "Undeserializable session message: trailing data at offset 51"},
      {"UTF-8 type tag", frame(unhex("616e"), tlv::TypeTag::UTF8), K::Undeserializable},
      {"compressed", [] {
         // The value is the bare "n" that is ignored under the CBOR tag alone, so it is the second
         // type tag that causes the refusal.
         tlv::TLV t(std::nullopt, {tlv::TypeTag::CBOR, tlv::TypeTag::Snappy}, unhex("616e"));
         return tlv::encode_to_vec(t);
       }(), K::Undeserializable},
      {"bare 1", frame(unhex("6131")), K::Undeserializable},
      {"other key", cbor_frame([](cbor::Writer& w) { w.map(1); w.text("4"); w.map(0); }), K::Undeserializable},
      {"integer key", cbor_frame([](cbor::Writer& w) { w.map(1); w.u64(1); w.map(0); }), K::Undeserializable},
      {"two entries", cbor_frame([](cbor::Writer& w) { w.map(2); w.text("1"); w.map(0); w.text("n"); w.null(); }),
       K::Undeserializable},
      {"n with a value", cbor_frame([](cbor::Writer& w) { w.map(1); w.text("n"); w.u64(1); }), K::Undeserializable},
      {"no tag", cbor_frame([](cbor::Writer& w) { v1(w, 1); w.text("d"); w.bytes(unhex("00")); }), K::Undeserializable,
       "Undeserializable session message: missing field `m`"},
      {"chunk without o", cbor_frame([](cbor::Writer& w) {
         v1(w, 3); w.text("m"); w.text("c"); w.text("id"); w.bytes(id_bytes()); w.text("c"); w.bytes(unhex("01"));
       }), K::Undeserializable, "Undeserializable session message: missing field `o`"},
      {"repeated key", cbor_frame([](cbor::Writer& w) {
         // The second "d" has the same bytes as the first and is still refused: a known key may
         // not repeat, even when its values agree.
         v1(w, 3); w.text("m"); w.text("F"); w.text("d"); w.bytes(unhex("01")); w.text("d"); w.bytes(unhex("01"));
       }), K::Undeserializable, "Undeserializable session message: duplicate field `d`"},
      {"error kind x", cbor_frame([](cbor::Writer& w) {
         v1(w, 3); w.text("m"); w.text("e"); w.text("id"); w.bytes(id_bytes()); w.text("e"); w.text("x");
       }), K::Undeserializable},
      {"error kind full name", cbor_frame([](cbor::Writer& w) {
         // This form takes error kinds as a letter or an index. The full name belongs to the
         // unified message, which is read at the end of the bounds test.
         v1(w, 3); w.text("m"); w.text("e"); w.text("id"); w.bytes(id_bytes()); w.text("e"); w.text("NotAllowed");
       }), K::Undeserializable},
      {"error index 4", cbor_frame([](cbor::Writer& w) {
         // An unknown error kind is refused, unlike an unknown message kind, which is ignored.
         v1(w, 3); w.text("m"); w.text("e"); w.text("id"); w.bytes(id_bytes()); w.text("e"); w.u64(4);
       }), K::Undeserializable},
      {"range of three", cbor_frame([](cbor::Writer& w) {
         v1(w, 3); w.text("m"); w.text("g"); w.text("id"); w.bytes(id_bytes()); w.text("r"); w.array(1); w.array(3);
         w.u64(1); w.u64(2); w.u64(3);
       }), K::Undeserializable},
      {"range of one", cbor_frame([](cbor::Writer& w) {
         v1(w, 3); w.text("m"); w.text("g"); w.text("id"); w.bytes(id_bytes()); w.text("r"); w.array(1); w.array(1); w.u64(1);
       }), K::Undeserializable},
      {"negative range start", cbor_frame([](cbor::Writer& w) {
         v1(w, 3); w.text("m"); w.text("g"); w.text("id"); w.bytes(id_bytes()); w.text("r"); w.array(1); w.array(2);
         w.i64(-1); w.u64(2);
       }), K::Undeserializable},
      {"byte value 256", cbor_frame([](cbor::Writer& w) {
         v1(w, 2); w.text("m"); w.text("F"); w.text("d"); w.array(1); w.u64(256);
       }), K::Undeserializable},
      {"array form one value short", cbor_frame([](cbor::Writer& w) {
         // A chunk needs four values in array form: tag, id, offset and bytes. Without the last
         // there is no default to fall back on.
         w.map(1); w.text("1"); w.array(3); w.text("c"); w.bytes(id_bytes()); w.u64(5);
       }), K::Undeserializable},
      {"array form one value more", cbor_frame([](cbor::Writer& w) {
         // "F" takes the tag and one value, so the third is one too many. Unknown keys are skipped
         // in a map, but extra values of a known kind in an array are not.
         w.map(1); w.text("1"); w.array(3); w.text("F"); w.bytes(id_bytes()); w.u64(5);
       }), K::Undeserializable},
      {"id not a hash", cbor_frame([](cbor::Writer& w) {
         v1(w, 3); w.text("m"); w.text("g"); w.text("id"); w.bytes(unhex("250301")); w.text("r"); w.array(0);
       }), K::Conversion, id_err + "TLV is not a hash: CBOR"},
      {"one bad id of several", cbor_frame([](cbor::Writer& w) {
         // One id that can't be converted refuses the whole announcement; the good ids around it
         // are not kept.
         v1(w, 2); w.text("m"); w.text("f"); w.text("i"); w.array(3); w.bytes(id_bytes()); w.bytes(unhex("250301"));
         w.bytes(id_bytes());
       }), K::Conversion, id_err + "TLV is not a hash: CBOR"},
  };
  for (const auto& c : cases) {
    auto r = Decoder::decode_bytes(c.bytes);
    // The streamed text is evaluated when the assertion fails, which is when `r` does hold a
    // value, so looking into it is valid there.
    ASSERT_FALSE(r.has_value()) << c.name << ": " << (r->has_value() ? (*r)->debug() : "no message");
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().message();
    if (!c.text.empty()) { EXPECT_EQ(r.error().message(), c.text) << c.name; }
  }
  // Unknown keys are skipped however many there are, and are never taken for a repeat.
  auto many = cbor_frame([](cbor::Writer& w) {
    // The 1004 entries are "m", "d", 1000 times "x" and twice "o". "o" is a key of chunks but
    // unknown to "F", so which keys count as known depends on the message's kind.
    v1(w, 1004); w.text("m"); w.text("F"); w.text("d"); w.bytes(unhex("0102"));
    for (int i = 0; i < 1000; ++i) { w.text("x"); w.u64(i); }
    w.text("o"); w.u64(1);
    w.text("o"); w.u64(2);
  });
  auto read = Decoder::decode_bytes(many);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(**read, BlobMessage(AttachmentAvailabilityDataPayload({1, 2})));

  // Bytes after the TLV's value are not examined.
  auto f = Encoder::encode(BlobMessage(AttachmentErrPayload{attachment_id(), AttachmentErrorKind::Busy}));
  // This byte lies after the length the TLV header announces, unlike the one in the refused case
  // above, which lies inside the value.
  f.push_back(0xff);
  EXPECT_TRUE(Decoder::decode_bytes(f).has_value());
}

// What a peer sends is bounded before it is kept: the frame, a request's ranges, an
// announcement's ids. One past each bound is refused; the bound itself reads.
TEST(BlobFrameDecode, BoundsOnFramesRangesAndIds) {
  const auto get_with = [](std::size_t n) {
    return cbor_frame([n](cbor::Writer& w) {
      v1(w, 3); w.text("m"); w.text("g"); w.text("id"); w.bytes(id_bytes()); w.text("r"); w.array(n);
      for (std::size_t i = 0; i < n; ++i) { w.array(2); w.u64(i); w.u64(1); }
    });
  };
  auto at = get_with(kMaxRanges);
  auto ok = Decoder::decode_bytes(at);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ((*ok)->get_if<AttachmentGetPayload>()->ranges.size(), kMaxRanges);
  auto over = get_with(kMaxRanges + 1);
  auto r = Decoder::decode_bytes(over);
  ASSERT_FALSE(r.has_value());
  // The text gives the announced count, 65,537, and the bound. The indefinite array below has no
  // count to give, so there just the refusal is checked.
  EXPECT_EQ(r.error().message(), "Undeserializable session message: invalid length 65537, expected at most 65536 ranges");
  // The same past the bound in an indefinite array, which announces no count.
  auto indefinite = cbor_frame([](cbor::Writer& w) {
    v1(w, 3); w.text("m"); w.text("g"); w.text("id"); w.bytes(id_bytes()); w.text("r"); w.begin_array();
    // The loop runs up to and including kMaxRanges and so writes one range too many. The reader
    // has to count while it reads to notice.
    for (std::size_t i = 0; i <= kMaxRanges; ++i) { w.array(2); w.u64(i); w.u64(1); }
    w.end();
  });
  EXPECT_FALSE(Decoder::decode_bytes(indefinite).has_value());
  // A count far beyond the input is refused without being trusted.
  auto lying = cbor_frame([](cbor::Writer& w) {
    // Announces 2^40 ids and sends none. Reserving memory by the announced count before comparing
    // it with the bound would fail here.
    v1(w, 2); w.text("m"); w.text("f"); w.text("i"); w.head(cbor::Major::Array, std::uint64_t{1} << 40);
  });
  EXPECT_FALSE(Decoder::decode_bytes(lying).has_value());

  // Each id takes 36 bytes, 2 of head and 34 of content, so 262,145 of them make about 9.4 MB.
  // That is below the 32 MiB frame limit, so it is the bound on ids that refuses the frame.
  auto ids = cbor_frame([](cbor::Writer& w) {
    v1(w, 2); w.text("m"); w.text("f"); w.text("i"); w.array(kMaxAvailabilityIds + 1);
    for (std::size_t i = 0; i <= kMaxAvailabilityIds; ++i) w.bytes(id_bytes());
  });
  auto too_many = Decoder::decode_bytes(ids);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().message(),
            "Undeserializable session message: invalid length 262145, expected at most 262144 ids");

  std::vector<std::uint8_t> huge(kMaxFrameLen + 1, 0);
  auto big = Decoder::decode_bytes(huge);
  ASSERT_FALSE(big.has_value());
  // A frame over the limit is reported as Undeserializable, not as InvalidTlv, which is what a
  // broken envelope gives.
  EXPECT_EQ(big.error().kind(), DecoderError::Kind::Undeserializable);
}

// The unified replication message reads its attachment lists with the same bounds.
TEST(BlobFrameDecode, TheUnifiedMessageKeepsTheSameBounds) {
  // The same request under the envelope key "4", which Decoder refuses and read_frame takes. Both
  // use the bounded list readers, so a change to a bound applies to both paths.
  const auto unified_get = [](std::size_t n) {
    return cbor_frame([n](cbor::Writer& w) {
      w.map(1); w.text("4"); w.map(3); w.text("m"); w.text("g"); w.text("id"); w.bytes(id_bytes()); w.text("r");
      w.array(n);
      for (std::size_t i = 0; i < n; ++i) { w.array(2); w.u64(i); w.u64(1); }
    });
  };
  std::vector<std::uint8_t> scratch;
  auto at = unified_get(kMaxRanges);
  auto ok = service::replication::read_frame(at, scratch);
  ASSERT_TRUE(ok.has_value()) << ok.error().text;
  ASSERT_TRUE(ok->blob());
  EXPECT_EQ(ok->blob()->get_if<AttachmentGetPayload>()->ranges.size(), kMaxRanges);
  auto over = unified_get(kMaxRanges + 1);
  auto refused = service::replication::read_frame(over, scratch);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().step, service::replication::FrameStep::Envelope);
  auto ids = cbor_frame([](cbor::Writer& w) {
    w.map(1); w.text("4"); w.map(2); w.text("m"); w.text("f"); w.text("i"); w.array(kMaxAvailabilityIds + 1);
    for (std::size_t i = 0; i <= kMaxAvailabilityIds; ++i) w.bytes(id_bytes());
  });
  EXPECT_FALSE(service::replication::read_frame(ids, scratch).has_value());
  // And the unified form spells error kinds out in full.
  auto err = service::replication::read_frame(
      cbor_frame([](cbor::Writer& w) {
        w.map(1); w.text("4"); w.map(3); w.text("m"); w.text("e"); w.text("id"); w.bytes(id_bytes()); w.text("e");
        w.text("NotAllowed");
      }),
      scratch);
  ASSERT_TRUE(err.has_value()) << err.error().text;
  EXPECT_EQ(*err->blob(), BlobMessage(AttachmentErrPayload{attachment_id(), AttachmentErrorKind::NotAllowed}));
}

TEST(BlobFrameEncode, AFailedWriteIsAnIoError) {
  struct Broken {
    // Fails at the first write. An announcement without ids still has a head to write, so the
    // writer is certain to be called.
    std::expected<void, std::error_code> write_all(std::span<const std::uint8_t>) {
      return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    }
  } broken;
  auto r = Encoder::encode_to_writer(BlobMessage(AttachmentAvailabilityIdsPayload{}), broken);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CompatError::Kind::Io);
  EXPECT_EQ(r.error().message(),
            "I/O error while encoding TLV: " + std::make_error_code(std::errc::broken_pipe).message());
}

// Ranges are printed in full as (start, length) pairs, while chunks and availability data show
// just their size: `chunk: 2` stands for two bytes. Logged messages thus stay short and carry no
// content.
TEST(BlobMessageForms, DebugTextsAndSharedData) {
  const std::string id = attachment_id().debug();
  EXPECT_EQ(BlobMessage(AttachmentGetPayload{attachment_id(), {{0, 4}, {6, 1}}}).debug(),
            "AttachmentGet(AttachmentGetPayload { id: " + id + ", ranges: [(0, 4), (6, 1)] })");
  EXPECT_EQ(BlobMessage(AttachmentChunkPayload{attachment_id(), 3, {1, 2}}).debug(),
            "AttachmentChunk(AttachmentChunkPayload { id: " + id + ", offset: 3, chunk: 2 })");
  EXPECT_EQ(BlobMessage(AttachmentErrPayload{attachment_id(), AttachmentErrorKind::NotFound}).debug(),
            "AttachmentErr(AttachmentErrPayload { id: " + id + ", err: NotFound })");
  EXPECT_EQ(BlobMessage(AttachmentAvailabilityDataPayload({1, 2, 3})).debug(),
            "AttachmentAvailabilityData(AttachmentAvailabilityDataPayload { data: 3 })");
  EXPECT_EQ(BlobMessage(AttachmentAvailabilityIdsPayload{{attachment_id()}}).debug(),
            "AttachmentAvailabilityIds(AttachmentAvailabilityIdsPayload { ids: [" + id + "] })");

  // One buffer goes to every peer: encoding does not take it from the payload.
  auto buffer = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{5, 6});
  BlobMessage a{AttachmentAvailabilityDataPayload(buffer)};
  BlobMessage b{AttachmentAvailabilityDataPayload(buffer)};
  EXPECT_EQ(Encoder::encode(a), Encoder::encode(b));
  // The payload still holds the very same buffer after encoding, so one allocation can serve any
  // number of peers.
  EXPECT_EQ(a.get_if<AttachmentAvailabilityDataPayload>()->buffer().get(), buffer.get());
}

}  // namespace codec_test
}  // namespace zelto::peer::transfer::message
