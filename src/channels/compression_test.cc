#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "channels/codec.h"
#include "channels/compression.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "tlv/envelope.h"

namespace zelto::channels {
namespace {

using test_support::hex;
using Bytes = std::vector<std::uint8_t>;

// Text-like data: words from a small vocabulary, so that it compresses and repeats across payloads.
Bytes sample(std::size_t n, std::uint32_t seed) {
  static const char* kWords[] = {"alpha ", "beta ", "gamma ", "delta ", "channel ", "payload ", "credit ", "frame "};
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    std::string_view w = kWords[rng() % 8];
    out.insert(out.end(), w.begin(), w.end());
  }
  out.resize(n);
  return out;
}

std::string sha256_hex(const Bytes& b) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(b.data(), b.size(), digest);
  return hex(std::span<const std::uint8_t>(digest, sizeof digest));
}

Bytes compress(StatefulCompressor& c, const Bytes& plain) {
  SharedBytes p(plain);
  auto r = c.compress(p);
  EXPECT_TRUE(r) << (r ? "" : r.error().debug());
  return to_vector(p);
}

std::expected<Bytes, CompressionError> decompress(StatefulDecompressor& d, const Bytes& wire) {
  SharedBytes p(wire);
  auto r = d.decompress(p);
  if (!r) return std::unexpected(r.error());
  return to_vector(p);
}

TEST(StatefulCompressor, FrameHeaderAndBlockSizeFromTheFirstPayload) {
  StatefulCompressor c;
  Bytes first = compress(c, sample(100, 1));
  ASSERT_GE(first.size(), 11u);
  EXPECT_EQ(hex(std::span(first).first(7)), "04224d184040c0");
  // One block, and no end mark: the frame goes on in the next payload.
  std::uint32_t block = first[7] | first[8] << 8 | first[9] << 16 | (first[10] & 0x7f) << 24;
  EXPECT_EQ(first.size(), 7u + 4u + block);

  Bytes second = compress(c, sample(100, 2));
  EXPECT_NE(hex(std::span(second).first(4)), "04224d18");

  struct Case {
    std::size_t first_payload;
    std::uint8_t block_descriptor;  // the block maximum in bits 4-6
  };
  for (Case k : {Case{1, 0x40}, Case{65'536, 0x40}, Case{65'537, 0x50}, Case{262'144, 0x50}, Case{262'145, 0x70},
                 Case{300'000, 0x70}}) {
    StatefulCompressor fresh;
    SharedBytes empty;
    ASSERT_TRUE(fresh.compress(empty));
    EXPECT_TRUE(empty.empty());  // an empty payload stays empty and does not begin the frame
    Bytes out = compress(fresh, sample(k.first_payload, 3));
    EXPECT_EQ(out[5], k.block_descriptor) << k.first_payload;
  }
}

// Payloads of one channel: small and large, repeated (the linked history makes a repeat cheap),
// empty ones between.
std::vector<Bytes> channel_payloads() {
  return {sample(100, 1), sample(100, 1), {}, sample(70'000, 2), sample(1, 3), sample(300'000, 4), {},
          sample(5'000, 5), sample(5'000, 5)};
}

TEST(StatefulCompressor, EveryPayloadDecodesGivenTheEarlierOnes) {
  StatefulCompressor c;
  StatefulDecompressor d;
  auto payloads = channel_payloads();
  std::vector<Bytes> wire;
  for (const auto& p : payloads) wire.push_back(compress(c, p));
  EXPECT_LT(wire[1].size(), 20u) << "the repeat refers back into the previous payload";
  EXPECT_LT(wire[8].size(), 100u);
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    auto r = decompress(d, wire[i]);
    ASSERT_TRUE(r) << i << ": " << r.error().debug();
    EXPECT_EQ(*r, payloads[i]) << i;
  }
  // Without the earlier payloads a later one cannot be decoded.
  StatefulDecompressor late;
  EXPECT_FALSE(decompress(late, wire[1]));
}

// A payload is the host's once handed on, and it may write over it: the history later blocks
// refer to is never read from a payload already handed on, nor from an output buffer that grew.
TEST(StatefulDecompressor, LaterPayloadsNeverReadAHandedOnPayload) {
  StatefulCompressor c;
  StatefulDecompressor d;
  // Each of a pair repeats the one before it, so its blocks refer back across the boundary; the
  // last grows its output several times while referring back within itself.
  const std::vector<Bytes> payloads = {sample(70'000, 7), sample(70'000, 7), sample(300'000, 8), sample(300'000, 8),
                                       Bytes(3'000'000, 'q'), sample(5'000, 7)};
  std::vector<SharedBytes> handed_on;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    SharedBytes p(compress(c, payloads[i]));
    ASSERT_TRUE(d.decompress(p)) << i;
    EXPECT_EQ(sha256_hex(to_vector(p)), sha256_hex(payloads[i])) << i;
    const auto bytes = p.span();
    std::memset(const_cast<std::uint8_t*>(bytes.data()), 0xAA, bytes.size());
    handed_on.push_back(std::move(p));
  }
}

// Checks the payloads' wire forms (one stream) with decoders nobody here wrote. Every payload holds
// whole blocks: each prefix of the stream, ended with an end mark, is a complete frame that
// python3-lz4 decodes to the payloads so far; the lz4 tool reads the whole stream so ended.
void expect_outside_decoders_read(const std::vector<Bytes>& payloads, const std::vector<Bytes>& wire) {
  std::string hex_lines;
  Bytes stream, plain;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    hex_lines += hex(wire[i]) + "\n";
    stream.insert(stream.end(), wire[i].begin(), wire[i].end());
    plain.insert(plain.end(), payloads[i].begin(), payloads[i].end());
  }
  int status = 0;
  std::string out = test_support::run_with_input(
      "/usr/bin/python3 -c " + test_support::shell_quote("import sys, hashlib, lz4.frame\n"
                                                         "stream = b''\n"
                                                         "for line in sys.stdin.read().splitlines():\n"
                                                         "    stream += bytes.fromhex(line)\n"
                                                         "    if not stream: print(''); continue\n"
                                                         "    plain = lz4.frame.decompress(stream + bytes(4))\n"
                                                         "    print(hashlib.sha256(plain).hexdigest())\n"),
      hex_lines, &status);
  ASSERT_EQ(test_support::exit_code(status), 0) << out.substr(0, 2000);
  std::istringstream lines(out);
  Bytes so_far;
  for (const auto& p : payloads) {
    so_far.insert(so_far.end(), p.begin(), p.end());
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    std::string expected = so_far.empty() ? "" : sha256_hex(so_far);
    EXPECT_EQ(line, expected) << so_far.size();
  }

  test_support::TempDir dir("channels-lz4");
  stream.insert(stream.end(), {0, 0, 0, 0});
  test_support::write_file(dir / "stream.lz4", stream);
  test_support::run_checked("lz4 -q -d -f " + (dir / "stream.lz4").string() + " " + (dir / "plain").string());
  EXPECT_EQ(test_support::read_file(dir / "plain"), plain);
}

TEST(StatefulCompressor, OutsideDecodersReadTheStream) {
  StatefulCompressor c;
  auto payloads = channel_payloads();
  std::vector<Bytes> wire;
  for (const auto& p : payloads) wire.push_back(compress(c, p));
  expect_outside_decoders_read(payloads, wire);
}

Bytes noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A payload's blocks after `from` (the frame header, if it has one): each one's size on the wire
// and whether it is stored as it is.
struct Block {
  std::size_t size;
  bool stored;
};
std::vector<Block> blocks_of(const Bytes& wire, std::size_t from) {
  std::vector<Block> out;
  for (std::size_t pos = from; pos + 4 <= wire.size();) {
    std::uint32_t head = wire[pos] | wire[pos + 1] << 8 | wire[pos + 2] << 16 | static_cast<std::uint32_t>(wire[pos + 3]) << 24;
    std::size_t size = head & 0x7fff'ffffu;
    out.push_back({size, (head >> 31) != 0});
    pos += 4 + size;
  }
  return out;
}

// Incompressible data goes out in stored blocks, and later compressed blocks still refer back into
// it, from the next payload and from the next block of the same payload: a decoder that took a
// stored block for anything but the bytes it holds would decode those references wrongly.
TEST(StatefulCompressor, StoredBlocksStayInTheHistory) {
  const Bytes random = noise(200'000, 9);
  const Bytes last_of_random(random.end() - 5'000, random.end());
  const Bytes block_of_random(random.begin(), random.begin() + 65'536);
  const std::vector<Bytes> payloads = {
      sample(60'000, 1),  // begins the frame with blocks of 64 KiB
      random,             // four blocks, none of which shrinks
      last_of_random,     // small: only the history makes it shrink
      // Text, then random bytes, then a repeat of their end, which refers back into the stored
      // block just before it, then a run that makes the last block worth compressing.
      joined({sample(65'536, 2), block_of_random, Bytes(block_of_random.end() - 4'000, block_of_random.end()),
              Bytes(30'000, 'z')}),
      sample(60'000, 1),  // a repeat of the first payload, beyond the history's reach
  };
  StatefulCompressor c;
  StatefulDecompressor d;
  std::vector<Bytes> wire;
  for (const auto& p : payloads) wire.push_back(compress(c, p));

  for (Block b : blocks_of(wire[1], 0)) EXPECT_TRUE(b.stored) << b.size;
  EXPECT_EQ(wire[1].size(), random.size() + 4 * 4) << "stored, with nothing but the block headers added";
  ASSERT_EQ(blocks_of(wire[2], 0).size(), 1u);
  EXPECT_LT(wire[2].size(), 100u) << "the repeat refers back into the stored blocks";
  auto mixed = blocks_of(wire[3], 0);
  ASSERT_EQ(mixed.size(), 3u);
  EXPECT_FALSE(mixed[0].stored);
  EXPECT_TRUE(mixed[1].stored);
  EXPECT_FALSE(mixed[2].stored);
  EXPECT_LT(mixed[2].size, 1'000u) << "the repeat in the last block refers back into the stored one";

  for (std::size_t i = 0; i < payloads.size(); ++i) {
    auto r = decompress(d, wire[i]);
    ASSERT_TRUE(r) << i << ": " << r.error().debug();
    EXPECT_EQ(sha256_hex(*r), sha256_hex(payloads[i])) << i;
  }
  expect_outside_decoders_read(payloads, wire);
}

// The frame's blocks as payloads, cut at block boundaries: the header with the first block, then
// one block each, the end mark with the last.
std::vector<Bytes> split_at_blocks(const Bytes& frame) {
  std::vector<Bytes> out;
  std::size_t pos = 7, start = 0;
  while (pos + 4 <= frame.size()) {
    std::uint32_t size = frame[pos] | frame[pos + 1] << 8 | frame[pos + 2] << 16 | (frame[pos + 3] & 0x7f) << 24;
    if (size == 0 && frame[pos + 3] == 0) break;  // the end mark
    pos += 4 + size;
    out.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(start), frame.begin() + static_cast<std::ptrdiff_t>(pos));
    start = pos;
  }
  if (!out.empty()) out.back().insert(out.back().end(), frame.begin() + static_cast<std::ptrdiff_t>(start), frame.end());
  return out;
}

TEST(StatefulDecompressor, ReadsFramesOfTheLz4Tool) {
  test_support::TempDir dir("channels-lz4");
  Bytes plain = sample(200'000, 9);
  plain.insert(plain.end(), plain.begin(), plain.begin() + 50'000);
  test_support::write_file(dir / "plain", plain);
  test_support::run_checked("lz4 -q -f -BD -B4 --no-frame-crc " + (dir / "plain").string() + " " +
                            (dir / "plain.lz4").string());
  Bytes frame = test_support::read_file(dir / "plain.lz4");

  StatefulDecompressor whole;
  auto r = decompress(whole, frame);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(*r, plain);

  auto pieces = split_at_blocks(frame);
  ASSERT_GT(pieces.size(), 3u);
  StatefulDecompressor blockwise;
  Bytes joined;
  for (const auto& piece : pieces) {
    auto part = decompress(blockwise, piece);
    ASSERT_TRUE(part) << part.error().debug();
    joined.insert(joined.end(), part->begin(), part->end());
  }
  EXPECT_EQ(joined, plain);
  // After the end mark a new frame may begin on the same channel.
  auto again = decompress(blockwise, frame);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, plain);
}

TEST(StatefulDecompressor, RefusesBombsBrokenAndCutPayloads) {
  {  // At most the limit per payload, however well the bytes compress.
    StatefulCompressor c;
    Bytes zeros(kMaxDecodedPayload + 1, 0);
    Bytes wire = compress(c, zeros);
    EXPECT_LT(wire.size(), 200'000u);
    StatefulDecompressor d;
    auto r = decompress(d, wire);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CompressionError::Kind::Decompression);
  }
  {
    StatefulCompressor c;
    Bytes first = compress(c, Bytes(1000, 'a'));
    Bytes second = compress(c, Bytes(1001, 'b'));
    StatefulDecompressor d(1000);
    EXPECT_TRUE(decompress(d, first));
    EXPECT_FALSE(decompress(d, second));
    // A failed stream stays failed: its history is gone.
    EXPECT_FALSE(decompress(d, first));
  }
  {  // A payload that ends inside a block.
    StatefulCompressor c;
    Bytes wire = compress(c, sample(5000, 1));
    StatefulDecompressor d;
    auto r = decompress(d, Bytes(wire.begin(), wire.end() - 3));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug_name(), "Decompression");
  }
  {  // Not an LZ4 frame at all, and a frame whose header checksum is wrong.
    StatefulDecompressor d;
    EXPECT_FALSE(decompress(d, Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    StatefulCompressor c;
    Bytes wire = compress(c, sample(100, 1));
    wire[6] ^= 0xFF;
    StatefulDecompressor d2;
    EXPECT_FALSE(decompress(d2, wire));
  }
}

// Decoders share the memory they decode into on a thread: a large payload decoded first leaves
// more room than a later decoder's limit, which must still hold to the byte, and a payload must
// come out as its own bytes, not what an earlier one left.
TEST(StatefulDecompressor, LimitAndBytesHoldAfterALargerPayload) {
  struct Case {
    std::size_t limit;
    std::size_t size;
    bool decodes;
  };
  const Case cases[] = {
      {1000, 999, true}, {1000, 1000, true}, {1000, 1001, false}, {70'000, 70'000, true}, {70'000, 70'001, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", size " << c.size);
    {
      StatefulCompressor big_c;
      StatefulDecompressor big_d;
      const Bytes big = sample(900'000, 7);
      auto r = decompress(big_d, compress(big_c, big));
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, big);
    }
    StatefulCompressor sc;
    StatefulDecompressor sd(c.limit);
    const Bytes plain = sample(c.size, 8);
    auto r = decompress(sd, compress(sc, plain));
    EXPECT_EQ(r.has_value(), c.decodes);
    if (r) { EXPECT_EQ(sha256_hex(*r), sha256_hex(plain)); }
  }
}

// A decoded payload is held for as long as its receiver keeps it, so its buffer is its bytes and
// no more, however far the decoder's first guess at its size was off: text that shrinks a lot,
// bytes that do not shrink at all, and one that grows the buffer several times.
TEST(StatefulDecompressor, DecodedPayloadHoldsOnlyItsBytes) {
  std::mt19937 rng(5);
  Bytes noise(300'000);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  const Bytes cases[] = {sample(1'000, 1), sample(300'000, 2), noise, Bytes(3'000'000, 'z')};
  for (const auto& plain : cases) {
    SCOPED_TRACE(testing::Message() << plain.size() << " bytes");
    StatefulCompressor c;
    StatefulDecompressor d;
    SharedBytes p(compress(c, plain));
    ASSERT_TRUE(d.decompress(p));
    EXPECT_EQ(sha256_hex(to_vector(p)), sha256_hex(plain));
    EXPECT_EQ(p.buffer_size(), plain.size());
  }
}

// Damaged streams (fixed seed): each payload decodes or fails, never reading or writing outside
// its buffers.
TEST(StatefulDecompressor, DamagedStreamsFailCleanly) {
  std::mt19937 rng(34);
  std::vector<Bytes> wire;
  StatefulCompressor c;
  for (const auto& p : channel_payloads()) wire.push_back(compress(c, p));
  int failures = 0;
  for (int round = 0; round < 200; ++round) {
    StatefulDecompressor d;
    for (Bytes w : wire) {
      if (!w.empty() && rng() % 4 == 0) w[rng() % w.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      auto r = decompress(d, w);
      if (!r) {
        ++failures;
        break;
      }
      EXPECT_LE(r->size(), kMaxDecodedPayload);
    }
  }
  EXPECT_GT(failures, 0);
}

// A payload message compressed straight into its buffer is the same bytes as the payload
// compressed on its own and then encoded, through a stream of payloads of several sizes (the
// first fixing the block size, an empty one in the middle) and connection ids and sequences whose
// CBOR heads take from one to nine bytes. The blocks stored as they are are views of the payload,
// not copies of it, with the message's own bytes between them.
TEST(EncodeCompressedPayload, SameBytesAsCompressingThenEncoding) {
  struct Case {
    std::size_t size;
    std::uint64_t receiver_conn_id;
    std::uint64_t sequence;
    bool random = false;  // incompressible: its blocks are stored as they are
  };
  // The first payload fixes 64 KiB blocks, so the large ones span several.
  const Case cases[] = {
      {1, 23, 24},
      {300 * 1024, 1, 0},
      {0, 255, 256},
      {64 * 1024, 65'535, 65'536, true},
      {70'000, 1ull << 32, (1ull << 32) - 1, true},
      {5, ~0ull, ~0ull},
      {1024 * 1024, 7, 8, true},
      {1024 * 1024 + 3, 7, 9},
  };
  StatefulCompressor direct;
  StatefulCompressor separate;
  std::uint32_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes data = sample(c.size, seed++);
    if (c.random) {
      std::mt19937 rng(seed);
      for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    }
    const SharedBytes payload{Bytes(data)};
    auto got = encode_compressed_payload(direct, payload, c.receiver_conn_id, c.sequence);
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    SharedBytes compressed{Bytes(data)};
    ASSERT_TRUE(separate.compress(compressed).has_value());
    const auto want = encode_channel_message(ChannelPayload{compressed, c.receiver_conn_id, c.sequence});
    EXPECT_EQ(hex(multiplexer::joined(*got).span()), hex(want.span()));
    std::size_t viewed = 0;
    for (const auto& piece : got->pieces()) {
      if (piece.shares_block_with(payload)) viewed += piece.size();
    }
    // A stored payload's blocks are all left where they lie; a compressed one is all copied.
    EXPECT_EQ(viewed, c.random ? c.size : 0u);
  }
}

// `message` cut at `cuts` (increasing, inside the message): the chunks a multiplexer delivers.
std::vector<SharedBytes> cut(const SharedBytes& message, std::vector<std::size_t> cuts) {
  std::vector<SharedBytes> out;
  std::size_t from = 0;
  cuts.push_back(message.size());
  for (std::size_t to : cuts) {
    if (to <= from || to > message.size()) continue;
    out.push_back(message.slice(from, to - from));
    from = to;
  }
  return out;
}

TEST(ReceiveChannelMessage, ChunkedPayloadDecodesAsTheJoinedOne) {
  // One channel's stream: the first payload begins the frame and fixes 64 KiB blocks, the second
  // spans several blocks linked to the first, the third is a single byte; half of the second
  // is noise, so its blocks are large and some are stored as they are.
  Bytes second = sample(200 * 1024, 2);
  {
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < second.size() / 2; ++i) second[i] = static_cast<std::uint8_t>(rng());
  }
  const std::vector<Bytes> plain = {sample(10'000, 1), second, sample(1, 3)};
  const std::uint64_t receiver = 300, first_sequence = 70'000;

  // Where a message's parts begin: its header, its CBOR head and its data (the LZ4 bytes).
  struct Layout {
    std::size_t size, cbor_at, data_at;
  };
  struct Case {
    const char* name;
    std::vector<std::size_t> (*cuts)(const Layout&);
  };
  const Case cases[] = {
      {"inside the header", [](const Layout&) { return std::vector<std::size_t>{1}; }},
      {"at the CBOR head", [](const Layout& l) { return std::vector<std::size_t>{l.cbor_at}; }},
      {"inside the CBOR head", [](const Layout& l) { return std::vector<std::size_t>{l.cbor_at + 3, l.cbor_at + 13}; }},
      {"inside the data's length", [](const Layout& l) { return std::vector<std::size_t>{l.data_at - 1}; }},
      {"at the data", [](const Layout& l) { return std::vector<std::size_t>{l.data_at}; }},
      {"inside the first LZ4 header", [](const Layout& l) { return std::vector<std::size_t>{l.data_at + 2}; }},
      {"inside an LZ4 block",
       [](const Layout& l) { return std::vector<std::size_t>{l.data_at + 9, (l.data_at + l.size) / 2}; }},
      {"before the last byte", [](const Layout& l) { return std::vector<std::size_t>{l.size - 1}; }},
      {"every byte of the front alone",
       [](const Layout& l) {
         std::vector<std::size_t> v;
         for (std::size_t i = 1; i <= l.data_at + 8; ++i) v.push_back(i);
         return v;
       }},
      {"chunks of the link's size and an odd one",
       [](const Layout& l) {
         std::vector<std::size_t> v;
         for (std::size_t i = 32 * 1024; i < l.size; i += 32 * 1024) v.push_back(i);
         v.push_back(l.size - 3);
         return v;
       }},
  };

  StatefulCompressor compressor;
  std::vector<SharedBytes> messages;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    auto m = encode_compressed_payload(compressor, SharedBytes(plain[i]), receiver, first_sequence + i);
    ASSERT_TRUE(m.has_value()) << m.error().debug();
    messages.push_back(multiplexer::joined(*m));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatefulDecompressor joined_decoder, split_decoder;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      SCOPED_TRACE(i);
      const SharedBytes& message = messages[i];
      auto whole = receive_channel_message(message);
      auto* payload = std::get_if<ChannelMessage>(&whole.outcome);
      ASSERT_NE(payload, nullptr);
      auto& p = std::get<ChannelPayload>(*payload);
      std::vector<std::uint8_t> head;
      wire::write_payload_head(receiver, first_sequence + i, p.data.size(), head);
      const std::size_t data_at = static_cast<std::size_t>(p.data.span().data() - message.span().data());
      const Layout layout{message.size(), data_at - head.size(), data_at};
      ASSERT_TRUE(joined_decoder.decompress(p.data).has_value());
      EXPECT_EQ(sha256_hex(to_vector(p.data)), sha256_hex(plain[i]));

      const auto chunks = cut(message, c.cuts(layout));
      ASSERT_GT(chunks.size(), 1u);
      auto got = receive_channel_message(chunks);
      auto* split = std::get_if<Received::SplitPayload>(&got.outcome);
      ASSERT_NE(split, nullptr);
      EXPECT_EQ(split->receiver_conn_id, receiver);
      EXPECT_EQ(split->sequence, first_sequence + i);
      // The data is left where it arrived: views of the message, not copies.
      for (const auto& d : split->data) EXPECT_TRUE(lies_within(message, d.span()));
      auto decoded = split_decoder.decompress(split->data);
      ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
      EXPECT_EQ(sha256_hex(to_vector(*decoded)), sha256_hex(plain[i]));
    }
  }
}

TEST(ReceiveChannelMessage, ChunkedMessagesOtherThanOurPayloadsReadAsJoined) {
  // A payload whose receiver id is written in more bytes than it needs, one whose bytes head is
  // long for its length, and a message of another kind: none is the front this side writes, so
  // each is read as its joined bytes are, however it is cut.
  const auto with_cbor = [](Bytes cbor) {
    Bytes out;
    tlv::encode_to_writer(tlv::Header(std::nullopt, {tlv::TypeTag::CBOR}, cbor.size()), out);
    out.insert(out.end(), cbor.begin(), cbor.end());
    return SharedBytes(std::move(out));
  };
  const Bytes front = {0xa1, 0x61, 'q', 0xa4, 0x61, 'm', 0x61, 'p', 0x61, 'i'};
  Bytes long_id = front;
  long_id.insert(long_id.end(), {0x18, 0x05, 0x61, 's', 0x02, 0x61, 'd', 0x43, 1, 2, 3});
  Bytes long_length = front;
  long_length.insert(long_length.end(), {0x05, 0x61, 's', 0x02, 0x61, 'd', 0x58, 0x03, 1, 2, 3});
  Bytes short_data = front;  // the bytes head claims more than follows
  short_data.insert(short_data.end(), {0x05, 0x61, 's', 0x02, 0x61, 'd', 0x44, 1, 2, 3});
  const SharedBytes messages[] = {
      with_cbor(long_id),
      with_cbor(long_length),
      with_cbor(short_data),
      encode_channel_message(ChannelFlowCredit{9, 1 << 20}),
  };
  for (const auto& message : messages) {
    SCOPED_TRACE(hex(message.span()));
    const auto want = receive_channel_message(message);
    for (std::size_t at = 1; at < message.size(); ++at) {
      SCOPED_TRACE(at);
      const auto got = receive_channel_message(cut(message, {at}));
      ASSERT_FALSE(std::holds_alternative<Received::SplitPayload>(got.outcome));
      EXPECT_EQ(got.outcome.index(), want.outcome.index());
      if (auto* m = std::get_if<ChannelMessage>(&want.outcome)) { EXPECT_EQ(std::get<ChannelMessage>(got.outcome), *m); }
      if (auto* f = std::get_if<Received::Failure>(&want.outcome)) { EXPECT_EQ(std::get<Received::Failure>(got.outcome), *f); }
    }
  }
}

TEST(CompressionAgreement, FlagAndRefusal) {
  struct Case {
    std::uint64_t service;
    std::uint32_t version;
    bool flag;
  };
  for (Case k : {Case{0, 15, true}, Case{0, 14, false}, Case{4, 16, true}, Case{63, 15, false}, Case{63, 99, false},
                 Case{5, 0, false}}) {
    EXPECT_EQ(compression_flag(k.service, k.version), k.flag) << k.service << " " << k.version;
    EXPECT_EQ(OutgoingCompression::compressor(k.flag).has_value(), k.flag);
  }

  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks scoped(logging::installed_sinks_and(sink));
  EXPECT_TRUE(IncomingCompression::fail_if_not_allowed(true, 7, 15));
  EXPECT_TRUE(IncomingCompression::fail_if_not_allowed(false, 7, 14));
  auto refused = IncomingCompression::fail_if_not_allowed(true, 7, 14);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (IncomingCompression::Refusal{7, ChannelError::InvalidChannel}));
  auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::Level::Warn);
  EXPECT_EQ(events[0].message, "channel failed due to compression request forbidden by protocol");
  EXPECT_EQ(events[0].fields, (std::vector<logging::Field>{logging::field("receiver_id", std::uint64_t{7}),
                                                            logging::field("protocol_version", std::uint32_t{14})}));
}

}  // namespace
}  // namespace zelto::channels
