/*
 * Tests scheme selection, the scheme list and its byte encoding, and LZ4 compression of message
 * sequences, both directly and through the frame codec. The LZ4 tests pair a sender with a
 * receiver that sees the payloads in order, because each payload may depend on earlier ones; a
 * fresh pair starts a fresh history. Inputs come from seeded generators, so failures can be
 * repeated. The last two tests compare against outside LZ4 decoders and encoders, and are skipped
 * where those are not installed.
 */
#include "link2/compression/compression.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "link2/frame/codecs.h"
#include "link2/frame/frame.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "types/ids/zelto_metadata.h"

namespace zelto::link2::compression {
namespace {

using test_support::hex;
using test_support::unhex;

CompressionScheme scheme(std::string_view id, std::string_view args) {
  return {Bytes(id.begin(), id.end()), Bytes(args.begin(), args.end())};
}

std::unique_ptr<Compressor> lz4() {
  auto c = init(CompressionScheme::lz4_framed());
  if (!c) ADD_FAILURE() << c.error().reason;
  return std::move(*c);
}

// Text that compresses, with enough variety that each message differs.
Bytes text_message(std::size_t n, std::uint32_t seed) {
  static const std::string words[] = {"alpha ", "bravo ", "charlie ", "delta ", "echo ", "foxtrot "};
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) {
    const auto& w = words[rng() % 6];
    b.insert(b.end(), w.begin(), w.end());
  }
  // The loop stops at the first word that reaches n, so the last word may be cut here to give
  // exactly n bytes.
  b.resize(n);
  return b;
}

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  // The standard fixes the output of mt19937, so a seed gives the same bytes on every platform.
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

TEST(LinkCompressionInit, SchemeTable) {
  struct Case {
    CompressionScheme scheme;
    std::string error;  // empty: a compressor
  };
  const std::vector<Case> cases = {
      {scheme("", ""), ""},
      {scheme("lz4", ""), "Unsupported compression scheme"},
      {scheme("", "x"), "LZ4 framed compression scheme does not accept arguments"},
      {scheme("lz4", "x"), "Unsupported compression scheme"},
  };
  for (const auto& c : cases) {
    auto r = init(c.scheme);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.scheme.debug();
      EXPECT_EQ((*r)->debug(), "Lz4Framed");
      EXPECT_EQ((*r)->scheme(), CompressionScheme::lz4_framed());
    } else {
      ASSERT_FALSE(r) << c.scheme.debug();
      // The refused scheme comes back inside the error together with the reason.
      EXPECT_EQ(r.error(), (CompressionInitError{c.scheme, c.error}));
    }
  }
}

TEST(LinkCompressionSchemeList, InsertFromAndIntersect) {
  CompressionSchemeList l;
  EXPECT_EQ(l.insert(CompressionScheme::lz4_framed()), std::nullopt);
  // The second insert hands the duplicate back, and the size stays 1.
  EXPECT_EQ(l.insert(CompressionScheme::lz4_framed()), CompressionScheme::lz4_framed());
  EXPECT_EQ(l.size(), 1u);
  EXPECT_EQ(l.insert(scheme("x", "1")), std::nullopt);
  EXPECT_EQ(l.insert(scheme("x", "2")), std::nullopt);  // equal only when both fields are
  EXPECT_EQ(l.to_vector(), (std::vector{CompressionScheme::lz4_framed(), scheme("x", "1"), scheme("x", "2")}));

  const std::vector<CompressionScheme> with_dup = {scheme("b", ""), scheme("a", ""), scheme("b", "")};
  // The first "b" keeps its place and the later one is dropped, so the order is b, a rather than
  // sorted.
  EXPECT_EQ(CompressionSchemeList::from(with_dup).to_vector(), (std::vector{scheme("b", ""), scheme("a", "")}));

  const std::vector<CompressionScheme> mine = {scheme("A", "1"), scheme("B", "1")};
  const std::vector<CompressionScheme> theirs = {scheme("B", "2"), scheme("C", "")};
  // Only the id "B" is in both lists, and the result keeps argument "1" from the left list, not
  // "2" from the right one.
  EXPECT_EQ(CompressionSchemeList::from(mine).intersect(CompressionSchemeList::from(theirs)).to_vector(),
            (std::vector{scheme("B", "1")}));
  EXPECT_TRUE(CompressionSchemeList().intersect(CompressionSchemeList::from(mine)).empty());
  EXPECT_EQ(CompressionSchemeList::from(std::vector{scheme("A", "")}).debug(),
            "CompressionSchemeList { stack: Some(CompressionScheme { scheme_id: b\"A\", arguments: b\"\" }), heap: [] }");
}

TEST(LinkCompressionAlwaysAccepted, DecodeTable) {
  struct Case {
    std::string field;
    std::vector<CompressionScheme> schemes;
    bool ok;
  };
  // In these rows a one-byte length L is written as 2L + 1: 01 is an empty body, 03 one byte, 05
  // two, 07 three and 09 four. So 09 02 6162 63 is a four-byte body with a two-byte id, "ab", and
  // the argument "c".
  const std::vector<Case> cases = {
      {"", {}, true},
      {"01", {CompressionScheme::lz4_framed()}, true},
      {"01 01", {CompressionScheme::lz4_framed()}, true},  // the duplicate is dropped
      {"09 02 6162 63", {scheme("ab", "c")}, true},
      {"05 01 61 01", {scheme("a", ""), CompressionScheme::lz4_framed()}, true},
      {"05 00 78", {scheme("", "x")}, true},  // an empty id with arguments is representable
      {"05 01", {}, false},                    // the entry needs two more bytes
      {"01 07 036162", {CompressionScheme::lz4_framed()}, false},  // n = 3, two bytes follow
      {"01 02", {CompressionScheme::lz4_framed()}, false},         // incomplete length
      {"01 03 01", {CompressionScheme::lz4_framed()}, false},      // n = 1, nothing follows
  };
  for (const auto& c : cases) {
    auto r = AlwaysAcceptedCompressionSchemeList::decode(unhex(c.field));
    if (c.ok) {
      ASSERT_TRUE(r) << c.field << ": " << r.error().reason;
      EXPECT_EQ(r->list.to_vector(), c.schemes) << c.field;
    } else {
      ASSERT_FALSE(r) << c.field;
      // Entries decoded before the malformed one have to survive in the error.
      EXPECT_EQ(r.error().decoded.to_vector(), c.schemes) << c.field;
    }
  }
}

TEST(LinkCompressionAlwaysAccepted, EncodeAndRoundTrip) {
  Bytes out;
  ASSERT_TRUE(AlwaysAcceptedCompressionSchemeList::ours().encode(out));
  EXPECT_EQ(hex(out), "01");
  AlwaysAcceptedCompressionSchemeList l;
  l.list.insert(scheme("ab", "c"));
  l.list.insert(CompressionScheme::lz4_framed());
  // This body takes 1 + 1 + 200 = 202 bytes. 2 * 202 + 1 does not fit in one byte, so the round
  // trip also covers a longer length prefix.
  l.list.insert(scheme("z", std::string(200, 'q')));
  out.clear();
  ASSERT_TRUE(l.encode(out));
  // Twelve hex digits cover the first two entries: 09 02 61 62 63 for "ab" with "c", then 01 for
  // the empty scheme.
  EXPECT_EQ(hex(out).substr(0, 12), "090261626301");
  auto back = AlwaysAcceptedCompressionSchemeList::decode(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->list, l.list);

  // As field 1 of the metadata block.
  types::ZeltoMetadata md;
  ASSERT_TRUE(md.set(AlwaysAcceptedCompressionSchemeList::ours()));
  // Key 1, then 03 for a value of one byte, then that value, 01.
  EXPECT_EQ(hex(md.bytes()), "010301");
  auto got = md.get<AlwaysAcceptedCompressionSchemeList>();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->list.to_vector(), (std::vector{CompressionScheme::lz4_framed()}));
}

TEST(LinkCompressionLz4, MaxCompressedLenHoldsForWhatTheEncoderWrites) {
  EXPECT_EQ(Lz4Framed::lz4_max_compressed_len(0), 39u);
  EXPECT_EQ(Lz4Framed::lz4_max_compressed_len(1000), 1139u);
  // 99 * 110 / 100 rounds down to 108, and 39 more makes 147.
  EXPECT_EQ(Lz4Framed::lz4_max_compressed_len(99), 147u);
  // Incompressible input is where the bound is tightest; the first message also carries the
  // frame header.
  for (std::size_t n : {0u, 1u, 15u, 1000u, 65535u, 65536u, 65537u, 200000u, 1u << 20}) {
    // The sizes around 65536 sit at the edge of one block: 65537 bytes need a second block header
    // for a single byte.
    auto c = lz4();
    for (int i = 0; i < 2; ++i) {
      Bytes out;
      // The seed changes with i, so the second message is not a repeat that would shrink to a
      // reference to the first.
      auto msg = random_bytes(n, static_cast<std::uint32_t>(n + i));
      c->write_and_flush(msg, out);
      // For n = 1 the first output is a 7-byte frame header, a 4-byte block size and the byte
      // itself, 12 in all, well under the bound of 40.
      EXPECT_LE(out.size(), c->max_compressed_len(n)) << n << " message " << i;
    }
  }
}

TEST(LinkCompressionLz4, MessagesDecodeInOrderOnlyWithTheirHistory) {
  auto sender = lz4();
  auto receiver = lz4();
  std::vector<Bytes> payloads;
  // The first two messages are equal because they share a seed. The empty one adds no bytes once
  // the frame header is out, and 70000 bytes spread over two blocks.
  std::vector<Bytes> messages = {text_message(3000, 1), text_message(3000, 1), Bytes{}, text_message(70000, 2)};
  for (const auto& m : messages) {
    Bytes p;
    sender->write_and_flush(m, p);
    payloads.push_back(p);
  }
  // The repeated message refers back to the first: far smaller than it.
  EXPECT_LT(payloads[1].size() * 10, payloads[0].size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    Bytes out = {0x55};  // appended to
    ASSERT_TRUE(receiver->read(payloads[i], out)) << i;
    Bytes want = {0x55};
    want.insert(want.end(), messages[i].begin(), messages[i].end());
    EXPECT_EQ(out, want) << i;
  }
  // The second payload alone means nothing to a fresh decoder.
  auto fresh = lz4();
  Bytes out;
  // It starts with a block size where a new decoder expects a frame's magic number.
  EXPECT_FALSE(fresh->read(payloads[1], out));
}

TEST(LinkCompressionLz4, CorruptPayloadFailsTheStreamAsDecompress) {
  auto sender = lz4();
  frame::Bytes wire;
  const Bytes m = text_message(500, 3);
  ASSERT_TRUE(frame::encode_compressed_datagram(*sender, m, wire));
  // Both copies go through one sender, so the second is encoded against the history of the first.
  ASSERT_TRUE(frame::encode_compressed_datagram(*sender, m, wire));
  frame::ReliableStreamCodec codec;
  codec.compressor = lz4();
  frame::DefragRead q;
  q.push(frame::SharedBytes::copy_of(wire));
  auto first = codec.decode(q);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->to_vector(), m);
  // Garbage in place of a block: the magic number of a new frame that is not one.
  frame::Bytes bad;
  // The byte after the magic number must carry version 01 in its top two bits; ff carries 11, so
  // the header is rejected.
  ASSERT_TRUE(frame::encode_datagram(unhex("04224d18 ff ff ff ff ff ff ff"), bad));
  frame::DefragRead q2;
  q2.push(frame::SharedBytes::copy_of(bad));
  frame::ReliableStreamCodec broken;
  broken.compressor = lz4();
  auto r = broken.decode(q2);
  ASSERT_FALSE(r);
  // The datagram's own framing is intact, so the failure has to be reported as one of
  // decompression and not of parsing.
  EXPECT_EQ(r.error().kind(), frame::DecodeError::Kind::Decompress);
  EXPECT_EQ(r.error().ty(), frame::TlvType::Datagram);
  EXPECT_EQ(r.error().error().kind, IoError::Kind::InvalidData);
  // A stream whose history broke refuses every later message, even a sound one.
  frame::DefragRead q3;
  q3.push(frame::SharedBytes::copy_of(wire));
  // A codec with a fresh compressor decoded these same bytes above, so the refusal can only come
  // from state left by the earlier failure.
  EXPECT_FALSE(broken.decode(q3));
}

// Compressed frames cut anywhere by the transport still decode, in order, through the stream codec.
TEST(LinkCompressionLz4, CompressedStreamSplitAtEveryByteBoundary) {
  auto sender = lz4();
  const std::vector<Bytes> messages = {text_message(300, 1), Bytes{}, text_message(300, 1), random_bytes(200, 2)};
  frame::Bytes wire;
  for (const auto& m : messages) ASSERT_TRUE(frame::encode_compressed_datagram(*sender, m, wire));
  // Both ends are included: with cut at 0 or at the full size, one of the two pushes is empty.
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    frame::ReliableStreamCodec codec;
    // Each cut needs a new receiver, since the wire bytes begin with the frame header and an empty
    // history.
    codec.compressor = lz4();
    frame::DefragRead q;
    std::vector<Bytes> got;
    std::size_t at = 0;
    for (std::size_t end : {cut, wire.size()}) {
      q.push(frame::SharedBytes::copy_of(std::span<const std::uint8_t>(wire).subspan(at, end - at)));
      at = end;
      // Four messages need at most five calls, the last one finding no more; the limit of ten ends
      // the loop if the codec never reports that.
      for (int i = 0; i < 10; ++i) {
        auto r = codec.decode(q);
        ASSERT_TRUE(r) << "cut at " << cut << ": " << r.error().message();
        // Success without a value means the queue holds no complete frame yet, which is expected
        // when the cut falls inside one.
        if (!*r) break;
        got.push_back((*r)->to_vector());
      }
    }
    EXPECT_EQ(got, messages) << "cut at " << cut;
  }
}

// A small payload that claims to unpack into far more than the bound stops at the bound.
TEST(LinkCompressionLz4, DecompressionIsBounded) {
  auto sender = lz4();
  const Bytes zeros(8 << 20, 0);
  Bytes bomb;
  sender->write_and_flush(zeros, bomb);
  // LZ4 can shrink by at most about 255 to 1, so 8 MiB of zeros take roughly 33 KB.
  ASSERT_LT(bomb.size(), 64u * 1024);
  struct Case {
    std::size_t bound;
    bool ok;
  };
  // The last two bounds are one byte apart: a message of exactly the bound passes, and one byte
  // over it fails.
  for (const auto& c : {Case{1 << 20, false}, Case{(8 << 20) - 1, false}, Case{8 << 20, true}}) {
    auto receiver = Lz4Framed::create(c.bound);
    ASSERT_TRUE(receiver);
    Bytes out;
    auto r = (*receiver)->read(bomb, out);
    EXPECT_EQ(r.has_value(), c.ok) << c.bound;
    if (c.ok) {
      EXPECT_EQ(out.size(), zeros.size());
    } else {
      EXPECT_TRUE(out.empty()) << "nothing of a refused message is kept";
      // out starts empty, so read reserves no more than the bound plus one byte; the two blocks on
      // top are slack.
      EXPECT_LE(out.capacity(), c.bound + 2 * 65536 + 1) << "no more memory than the bound and a block";
    }
  }
}

// ---- Outside oracles: the lz4 tool and the Python binding of the library. ----

std::string python_lz4_available() {
  int status = 0;
  // The import alone decides: exit code 0 gives an empty string, and otherwise the result is the
  // text shown as the reason for skipping.
  test_support::run_python_status("import lz4.frame\n", "", &status);
  return test_support::exit_code(status) == 0 ? "" : "python3 lz4 module not installed";
}

// One direction's payloads, completed with the frame's end mark (a zero block size: no checksum
// was asked for), form one LZ4 frame that other decoders read.
TEST(LinkCompressionLz4Oracle, OutsideDecodersReadOneDirectionPlusTheEndMark) {
  if (!test_support::tool_available("lz4")) GTEST_SKIP() << "lz4 tool not installed";
  if (auto why = python_lz4_available(); !why.empty()) GTEST_SKIP() << why;
  test_support::TempDir dir("link2-lz4");
  auto sender = lz4();
  Bytes stream;
  Bytes plain;
  for (std::size_t i = 0; i < 6; ++i) {
    // Messages 2 and 5 are random, of 2000 and 5000 bytes; the others are text of 1, 40001, 120001
    // and 160001 bytes. The texts share a seed, so each longer one begins with the shorter ones
    // and can refer back to them.
    Bytes m = i % 3 == 2 ? random_bytes(1000 * i, static_cast<std::uint32_t>(i)) : text_message(1 + 40000 * i, 7);
    frame::Bytes wire;
    ASSERT_TRUE(frame::encode_compressed_datagram(*sender, m, wire));
    frame::SharedBytes w = frame::SharedBytes::copy_of(wire);
    auto f = frame::tlv_decode(w);
    ASSERT_TRUE(f && std::holds_alternative<frame::Frame>(*f));
    // The datagram framing is taken off, since the outside decoders understand only the LZ4 bytes
    // inside.
    auto payload = std::get<frame::Frame>(*f).payload.span();
    stream.insert(stream.end(), payload.begin(), payload.end());
    plain.insert(plain.end(), m.begin(), m.end());
  }
  stream.insert(stream.end(), {0, 0, 0, 0});
  test_support::write_file(dir / "s.lz4", stream);
  test_support::run_checked("lz4 -d -q -f " + test_support::shell_quote((dir / "s.lz4").string()) + " " +
                            test_support::shell_quote((dir / "cli.out").string()));
  EXPECT_EQ(test_support::read_file(dir / "cli.out"), plain);
  test_support::run_python(
      "import sys, lz4.frame\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "open(sys.argv[2], 'wb').write(lz4.frame.decompress(data))\n",
      test_support::shell_quote((dir / "s.lz4").string()) + " " + test_support::shell_quote((dir / "py.out").string()));
  EXPECT_EQ(test_support::read_file(dir / "py.out"), plain);
}

// Our decoder takes whatever frame parameters the format allows, not only the ones we write.
TEST(LinkCompressionLz4Oracle, ReadsWhatPythonLz4Compressed) {
  if (auto why = python_lz4_available(); !why.empty()) GTEST_SKIP() << why;
  test_support::TempDir dir("link2-lz4");
  const Bytes plain = text_message(300000, 11);
  test_support::write_file(dir / "plain", plain);
  // These settings differ from our encoder's: larger blocks, independent blocks, checksums and a
  // stored content size. Blocks over 64 KiB do not fit in the first round of read, so the decoder
  // has to hand them out over several rounds.
  const std::vector<std::string> settings = {
      "",
      "block_size=lz4.frame.BLOCKSIZE_MAX4MB, content_checksum=True",
      "block_linked=False, block_checksum=True, store_size=True",
      "compression_level=12, block_size=lz4.frame.BLOCKSIZE_MAX256KB",
  };
  for (const auto& s : settings) {
    // The empty setting yields compress(data, ), which Python accepts because a trailing comma is
    // allowed in a call.
    test_support::run_python(
        "import sys, lz4.frame\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "open(sys.argv[2], 'wb').write(lz4.frame.compress(data, " + s + "))\n",
        test_support::shell_quote((dir / "plain").string()) + " " + test_support::shell_quote((dir / "c").string()));
    auto compressed = test_support::read_file(dir / "c");
    ASSERT_FALSE(compressed.empty()) << s;
    auto receiver = lz4();
    Bytes out;
    auto r = receiver->read(compressed, out);
    ASSERT_TRUE(r) << s << ": " << r.error().debug();
    EXPECT_EQ(out, plain) << s;
    // A frame ended inside the stream is followed by the next one.
    Bytes again;
    // The same receiver is used on purpose: after the end of one frame its decoder has to expect a
    // new header.
    ASSERT_TRUE(receiver->read(compressed, again)) << s;
    EXPECT_EQ(again, plain) << s;
  }
}

}  // namespace
}  // namespace zelto::link2::compression
