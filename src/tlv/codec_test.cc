// Stream framing, packaging layers, compression and primitive payloads.
#include "tlv/codec.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "tlv/packaging.h"
#include "tlv/primitives.h"
#include "tlv/test_util.h"

namespace zelto::tlv {
namespace {

using testing::Bytes;
using codec::CodecError;
using codec::TLVCodec;
using packagers::PackagingError;
namespace compression = packagers::compression;

// EVP_EncodeBlock writes a terminating NUL that its return value leaves out, so the buffer needs
// one char more than the text. Four input bytes give 4 * 2 + 1 = 9 chars, of which 8 are kept.
Bytes base64(std::span<const std::uint8_t> in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), static_cast<int>(in.size()));
  return Bytes(out.begin(), out.begin() + n);
}

// ---- Stream codec -------------------------------------------------------

TEST(TLVCodec, WaitsForWholeFrameThenConsumesIt) {
  TLVCodec codec;
  codec::RecvBuffer buf;
  // 0x25 holds the one-byte number 18, so tag 9 with no further tag, and 0x03 is length 1. The
  // value byte is still to come, which decode reports as a result without an envelope: the outer
  // level tells of errors, the inner one of waiting.
  buf.append(Bytes{0x25, 0x03});
  auto r = codec.decode(buf);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(buf.size(), 2u);
  buf.append(Bytes{0xA0});
  r = codec.decode(buf);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, TLV(std::nullopt, {TypeTag::CBOR}, Bytes{0xA0}));
  // The frame has left the buffer by now, so a value borrowed from it would dangle.
  EXPECT_TRUE((*r)->value.is_owned());
  EXPECT_TRUE(buf.empty());
}

TEST(TLVCodec, TwoFramesInOneBufferComeOneByOne) {
  TLVCodec codec;
  // Two whole frames, UTF8 "abc" (0x07 is length 3) and CBOR 0xA0, then a lone 0x25 that opens a
  // third. That last byte must stay buffered for a later call.
  Bytes buf = {0x35, 0x07, 0x61, 0x62, 0x63, 0x25, 0x03, 0xA0, 0x25};
  auto a = codec.decode(buf);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->value.size(), 3u);
  auto b = codec.decode(buf);
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->primary(), TypeTag::CBOR);
  EXPECT_EQ(buf, Bytes{0x25});
  auto c = codec.decode(buf);
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);
}

TEST(TLVCodec, UnknownTagIsADecodeError) {
  TLVCodec codec;
  // 0x15 holds the number 10, which is tag 5 with no further tag. The tag is refused before a
  // length is needed, so one byte gives an error and not a wait for more input, and it stays in
  // the buffer.
  Bytes buf = {0x15};
  auto r = codec.decode(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CodecError::Kind::DecodeError);
  EXPECT_EQ(r.error().decode_error(), Error::unrecognized_type_tag(5));
  EXPECT_EQ(buf.size(), 1u);
}

TEST(TLVCodec, RefusesFramesAboveTheMaximumBeforeTheyArrive) {
  // A header announcing one byte more than allowed fails at once, with only
  // the header received.
  TLVCodec small(1000);
  Bytes header;
  encode_to_writer(Header(std::nullopt, {TypeTag::CBOR}, 1001), header);
  auto r = small.decode(header);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CodecError::Kind::FrameTooLarge);
  EXPECT_EQ(r.error().length(), 1001u);
  EXPECT_EQ(r.error().max(), 1000u);

  // The limit counts value bytes alone: 1000 of them pass although the header in front makes the
  // frame longer than 1000.
  Bytes exact;
  encode_to_writer(TLV(std::nullopt, {TypeTag::CBOR}, Bytes(1000, 0xA0)), exact);
  auto ok = small.decode(exact);
  ASSERT_TRUE(ok && *ok);

  // The default maximum, and a length no machine could hold.
  TLVCodec codec;
  EXPECT_EQ(codec.max_message_size(), kMaxMessageSize);
  // A header size added to 2^64 - 1 would wrap round to a small total, so this length shows that
  // the limit holds without relying on such a sum.
  for (std::uint64_t len : {kMaxMessageSize + 1, ~std::uint64_t{0}}) {
    Bytes h;
    encode_to_writer(Header(std::nullopt, {TypeTag::CBOR}, len), h);
    auto e = codec.decode(h);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), CodecError::Kind::FrameTooLarge);
  }
}

TEST(TLVCodec, RecvBufferPrepareCommit) {
  TLVCodec codec;
  codec::RecvBuffer buf;
  Bytes frame = {0x25, 0x03, 0xA0};
  for (int i = 0; i < 100; ++i) {
    // The room asked for is larger than the frame, and only the three committed bytes may count as
    // received. If the unused rest were decoded too, the frames after the first would be misread.
    auto room = buf.prepare(64);
    std::copy(frame.begin(), frame.end(), room.begin());
    buf.commit(frame.size());
  }
  int n = 0;
  // An error ends the loop through its condition, a missing frame through the break. Either one
  // coming early shows up in the count below.
  while (auto r = codec.decode(buf)) {
    if (!*r) break;
    ++n;
  }
  EXPECT_EQ(n, 100);
  EXPECT_TRUE(buf.empty());
}

// ---- Compression --------------------------------------------------------

TEST(Compression, RawBlockRoundTripsAndMatchesPythonSnappy) {
  testing::TempDir dir;
  // Snappy works in blocks of 64 KiB, so the two largest sizes cross block borders: 70000 is one
  // full block and 4464 bytes, 300000 is four and 37856.
  for (std::size_t n : {0u, 1u, 100u, 70000u, 300000u}) {
    SCOPED_TRACE(n);
    Bytes in = testing::compressible_bytes(n, n);
    auto c = compression::compress(in);
    ASSERT_TRUE(c);
    // Snappy's worst case for input that does not shrink: 100 bytes may take up to 32 + 100 + 16 =
    // 148.
    EXPECT_LE(c->size(), 32 + n + n / 6);
    auto d = compression::decompress(*c);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, in);

    // Outside oracle: our block decompresses there, and theirs here.
    testing::write_file(dir.file("ours"), *c);
    testing::write_file(dir.file("plain"), in);
    // With -c, the paths start at sys.argv[1]: our block, the plain input, then the file python
    // writes its own block to. A failed assert ends python with a nonzero status.
    auto rc = testing::run("/usr/bin/python3 -c \"import snappy,sys; d=open(sys.argv[1],'rb').read(); "
                           "assert snappy.uncompress(d)==open(sys.argv[2],'rb').read(); "
                           "open(sys.argv[3],'wb').write(snappy.compress(open(sys.argv[2],'rb').read()))\" " +
                           dir.file("ours").string() + " " + dir.file("plain").string() + " " +
                           dir.file("theirs").string());
    ASSERT_TRUE(rc);
    auto theirs = compression::decompress(testing::read_file(dir.file("theirs")));
    ASSERT_TRUE(theirs);
    EXPECT_EQ(*theirs, in);
  }
}

TEST(Compression, RefusesClaimedLengthAboveMaximumBeforeAllocating) {
  // A tiny block whose preamble claims 2^32 - 1 bytes.
  Bytes liar = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00};
  auto r = compression::decompress(liar);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_error(), compression::make_error_code(compression::Errc::TooLarge));

  // Within the maximum, but more than any block of six bytes can expand to.
  Bytes short_liar = {0x80, 0x80, 0x40, 0x00, 0xFE, 0x01};  // claims 1 MiB
  // A snappy copy takes at least two bytes and yields at most 64, so six bytes fall far short of
  // 1048576. The claim can be refused from the sizes alone, as corrupt and not as too large.
  auto sl = compression::decompress(short_liar);
  ASSERT_FALSE(sl);
  EXPECT_EQ(sl.error().io_error(), compression::make_error_code(compression::Errc::CorruptInput));
  // The most compressible input still passes that bound.
  Bytes zeros(1 << 20, 0);
  // The same 1 MiB as claimed above, this time honestly: long runs become copies of 64 bytes, the
  // best ratio the format reaches, so a tighter bound would reject valid blocks.
  auto z = compression::compress(zeros);
  ASSERT_TRUE(z);
  EXPECT_EQ(compression::decompress(*z), zeros);

  auto real = compression::compress(Bytes(5000, 'a'));
  ASSERT_TRUE(real);
  // The second argument is an inclusive limit on the decompressed size.
  EXPECT_FALSE(compression::decompress(*real, 4999));
  EXPECT_TRUE(compression::decompress(*real, 5000));
}

TEST(Compression, CorruptAndTruncatedBlocksFail) {
  auto c = compression::compress(testing::compressible_bytes(5000, 1));
  ASSERT_TRUE(c);
  // The length 5000 needs two preamble bytes, so the cuts leave no preamble, half of one, a block
  // broken off midway, and one that lacks just its last byte.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, c->size() / 2, c->size() - 1}) {
    auto r = compression::decompress(std::span<const std::uint8_t>(*c).first(cut));
    ASSERT_FALSE(r) << cut;
    EXPECT_EQ(r.error().kind(), packagers::CompressionError::Kind::CompressionError);
  }
}

// ---- Packaging layers ---------------------------------------------------

TEST(Packaging, PackageThenUnpackageGivesBackTheValue) {
  Bytes value = testing::compressible_bytes(10000, 3);
  TLV tlv(SemanticTag::ZeltoCRDT5, {TypeTag::CBOR}, value);
  // package consumes its argument, so it gets a clone and the original remains for the comparisons
  // below.
  auto packed = package(tlv.clone());
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->type_tags.size(), 2u);
  EXPECT_EQ(packed->type_tags[1], TypeTag::Snappy);
  EXPECT_LT(packed->value.size(), value.size());

  auto borrowed = unpackage_borrowed(*packed);
  ASSERT_TRUE(borrowed);
  EXPECT_EQ(*borrowed, tlv);
  EXPECT_EQ(packed->type_tags.size(), 2u);  // source untouched

  // Unlike the borrowed form above, this one works in place: it strips the layer tag and replaces
  // the value of the envelope itself.
  ASSERT_TRUE(unpackage(*packed));
  EXPECT_EQ(*packed, tlv);
}

TEST(Packaging, LayersAreUndoneOutermostFirst) {
  Bytes value = testing::compressible_bytes(3000, 4);
  auto compressed = compression::compress(value).value();
  // Tag 0 names the primary encoding and the last tag the outermost layer. Base64 therefore has to
  // go first; the snappy reader would otherwise be handed text instead of a block.
  TLV tlv(std::nullopt, {TypeTag::CBOR, TypeTag::Snappy, TypeTag::Base64}, base64(compressed));
  ASSERT_TRUE(unpackage(tlv));
  EXPECT_EQ(tlv, TLV(std::nullopt, {TypeTag::CBOR}, value));
}

TEST(Packaging, BinaryLiteralBorrowsAndInvalidLayersFail) {
  Bytes value = {1, 2, 3};
  TLV lit(std::nullopt, {TypeTag::CBOR, TypeTag::BinaryLiteral}, Value::borrowed(value));
  auto b = unpackage_borrowed(lit);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->value.is_owned());
  // The same address proves that a literal layer is removed without copying, so the source bytes
  // must outlive the result.
  EXPECT_EQ(b->value.bytes().data(), value.data());
  EXPECT_EQ(b->type_tags.size(), 1u);
  ASSERT_TRUE(unpackage(lit));
  EXPECT_EQ(lit, TLV(std::nullopt, {TypeTag::CBOR}, value));

  TLV bad(std::nullopt, {TypeTag::CBOR, TypeTag::P256}, value);
  auto r = unpackage(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PackagingError::invalid_container(65));
  EXPECT_EQ(r.error().message(),
            "The Zelto TLV contained a type tag which is not valid for use as a container (65)");
  // A failed unpackage does not restore its argument: the refused tag is still on the stack, but
  // the value is already gone. Callers who need the bytes after an error must keep a copy or use
  // the borrowed form.
  EXPECT_EQ(bad.type_tags.size(), 2u);
  EXPECT_EQ(bad.value.size(), 0u);

  // Raw numbers in a layer position are no packaging layer either.
  RawTLV raw;
  raw.type_tags.push_back(RawTag<TypeTag>(TypeTag::CBOR));
  raw.type_tags.push_back(RawTag<TypeTag>::raw(300));
  auto rr = unpackage(raw);
  ASSERT_FALSE(rr);
  EXPECT_EQ(rr.error().type_tag(), 300u);
}

TEST(Packaging, BrokenLayersFailWithTheirErrors) {
  TLV snappy(std::nullopt, {TypeTag::CBOR, TypeTag::Snappy}, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
  auto s = unpackage(snappy);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), PackagingError::Kind::CompressionError);

  // Three characters are no whole group of four, so the strict decoder refuses them.
  TLV b64(std::nullopt, {TypeTag::CBOR, TypeTag::Base64}, Bytes{'Q', 'Q', '='});
  auto e = unpackage(b64);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), PackagingError::Kind::BinaryEncodingError);
}

TEST(Base64, StrictStandardDecoding) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  // In "QQ==" the second Q is 010000: two bits finish the byte 0x41 and the four left over are
  // zero. R is 010001, which leaves 0001 over, so "QR==" would be a second spelling of "A" and is
  // refused.
  const Case cases[] = {
      {"", true, ""},          {"QQ==", true, "A"},     {"QUI=", true, "AB"},   {"QUJD", true, "ABC"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"QQ", false, ""},       // padding required
      {"QR==", false, ""},     // non-zero trailing bits
      {"QUJ=", false, ""},     // non-zero trailing bits
      {"Q===", false, ""},     {"QQ=A", false, ""},     {"-_==", false, ""},   // URL-safe alphabet refused
      {"QQ==QQ==", false, ""}, {"QUJD\n", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = packagers::encodings::decode(Bytes(c.in.begin(), c.in.end()));
    EXPECT_EQ(r.has_value(), c.ok);
    if (r && c.ok) {
      EXPECT_EQ(std::string(r->begin(), r->end()), c.out);
    }
  }
  // Against OpenSSL's encoder on random data.
  for (std::size_t n = 0; n < 40; ++n) {
    // The sizes run through each remainder modulo 3, so two, one and no padding characters all
    // occur.
    Bytes in = testing::random_bytes(n, n);
    auto r = packagers::encodings::decode(base64(in));
    ASSERT_TRUE(r) << n;
    EXPECT_EQ(*r, in);
  }
}

// ---- Primitive payloads -------------------------------------------------

TEST(Primitives, NumbersAndTexts) {
  TLV n = primitives::new_with_u64(300);
  // 0x39 is tag 14 with no further tag and 0x05 is length 2. In 0x06 the low bits 10 mark the
  // two-byte form, so the value is 1 * 256 + 0x2C = 300.
  EXPECT_EQ(encode_to_vec(n), (Bytes{0x39, 0x05, 0x06, 0x2C}));
  EXPECT_EQ(primitives::into_u64(std::move(n)), 300u);

  TLV s = primitives::new_with_string("abc");
  EXPECT_EQ(encode_to_vec(s), (Bytes{0x35, 0x07, 0x61, 0x62, 0x63}));
  EXPECT_EQ(primitives::into_string(std::move(s)), "abc");

  auto wrong = primitives::into_u64(primitives::new_with_string("x"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), Error::Kind::DeserializationError);
  // The outer error carries only a general text; what went wrong is in its cause, which must exist
  // before it is read.
  ASSERT_TRUE(wrong.error().cause());
  EXPECT_EQ(wrong.error().cause()->message(),
            "Cannot convert TLV into u64 - the primary_encoding must be `BEV64` but was `UTF8`");

  auto wrong_s = primitives::into_string(primitives::new_with_u64(1));
  ASSERT_FALSE(wrong_s);
  EXPECT_EQ(wrong_s.error().cause()->message(),
            "Cannot convert TLV into a String - the primary_encoding must be `UTF8` but was `BEV64`");

  // No bytes at all, a two-byte form lacking its second byte, and a first byte that announces a
  // longer form than the three bytes present.
  for (Bytes bad : {Bytes{}, Bytes{0x06}, Bytes{0x00, 1, 2}}) {
    auto r = primitives::into_u64(TLV(std::nullopt, {TypeTag::BEV64}, bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().cause()->message(), "The provided BEV64 data was incomplete");
  }
  // 0x03 alone is the number 1; into_u64 ignores bytes after the number.
  EXPECT_EQ(primitives::into_u64(TLV(std::nullopt, {TypeTag::BEV64}, Bytes{0x03, 0xFF})), 1u);

  // A byte that UTF-8 never uses, an overlong NUL, the surrogate U+D800, and the euro sign without
  // its last byte, which is complete in the check after the loop.
  for (Bytes bad : {Bytes{0xFF}, Bytes{0xC0, 0x80}, Bytes{0xED, 0xA0, 0x80}, Bytes{0xE2, 0x82}}) {
    auto r = primitives::into_string(TLV(std::nullopt, {TypeTag::UTF8}, bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to deserialize TLV into requested type");
  }
  EXPECT_EQ(primitives::into_string(TLV(std::nullopt, {TypeTag::UTF8}, Bytes{0xE2, 0x82, 0xAC})), "\u20ac");
}

// ---- Error texts --------------------------------------------------------

TEST(PackagingErrors, TextsAndCauses) {
  using packagers::SerializationError;
  using packagers::SerializationFormat;
  EXPECT_EQ(SerializationError::unsupported(SerializationFormat::ARKV).message(),
            "The provided serialization format ARKV can't be used for this TLV or input");
  EXPECT_EQ(SerializationError::unsupported(SerializationFormat::ZeltoDocumentIdCBORV1).message(),
            "The provided serialization format ZeltoDocumentIdCBORV1 can't be used for this TLV or input");
  EXPECT_EQ(PackagingError::invalid_container(65).debug(), "InvalidContainer { type_tag: 65 }");

  // The conversion nests the error twice: the cause is a PackagingError of kind
  // SerializationError, whose message passes on the inner text.
  Error e = packagers::errors::to_tlv_error(SerializationError::not_a_serialization_format());
  EXPECT_EQ(e.message(), "Failed to deserialize TLV into requested type");
  ASSERT_TRUE(e.source());
  EXPECT_EQ(e.source()->message(), "Not a serialization format");
  ASSERT_TRUE(e.cause_as<PackagingError>());
  EXPECT_EQ(e.cause_as<PackagingError>()->kind(), PackagingError::Kind::SerializationError);

  auto h = packagers::HashFunctionError::not_a_hash_function();
  EXPECT_EQ(h.message(), "Not a hash function");
  auto io = packagers::HashFunctionError::io(std::make_error_code(std::errc::io_error));
  // Only the start is compared, because the text of a system error differs between platforms.
  EXPECT_EQ(io.debug().rfind("IoError(", 0), 0u);
  EXPECT_EQ(packagers::CompressionError::not_a_compression_algorithm().message(), "Not a compression algorithm");
}

TEST(PackagingDeathTest, PackagingAFullStackEndsTheProcess) {
  // Seven tags are the most a stack holds, so building the envelope succeeds and it is the eighth,
  // added by package, that ends the process.
  std::vector<TypeTag> seven(7, TypeTag::BinaryLiteral);
  TLV full(std::nullopt, std::span<const TypeTag>(seven), Bytes{});
  EXPECT_DEATH((void)package(std::move(full)), "excessively nested types");
}

}  // namespace
}  // namespace zelto::tlv

namespace zelto::tlv {
namespace {

// Random and mutated inputs: every reader answers with a value or an error,
// never a crash or a read outside its input (the sanitizers watch).
TEST(Robustness, RandomInputsToEveryReader) {
  // A fixed seed gives the same number sequence in each run, so a failure can be repeated.
  std::mt19937_64 rng(1234);
  TLVCodec codec(1 << 16);
  // Valid envelopes, so that small changes get past the header checks more often than pure noise
  // does. In the third, 0x02 0xA3 is the number 163, tag 81 with more to follow; then come tags 9
  // and 4 and length 0.
  std::vector<Bytes> seeds = {
      {0x35, 0x07, 0x61, 0x62, 0x63},
      {0xEB, 0x39, 0x05, 0x06, 0x2C},
      {0x02, 0xA3, 0x27, 0x11, 0x01},
      into_vec(package(TLV(std::nullopt, {TypeTag::CBOR}, testing::compressible_bytes(300, 5))).value()),
  };
  for (int i = 0; i < 20000; ++i) {
    Bytes in;
    if (i % 2 == 0) {
      in = testing::random_bytes(rng() % 24, rng());
    } else {
      in = seeds[rng() % seeds.size()];
      for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n && !in.empty(); ++k)
        in[rng() % in.size()] = static_cast<std::uint8_t>(rng());
      // The new length lies between 0 and the old one, so an input may be cut anywhere or stay
      // whole.
      in.resize(rng() % (in.size() + 1));
    }
    (void)decode_strict(in);
    (void)decode_lenient(in);
    (void)decode_from<SemanticTag, TypeTag>(Bytes(in));
    auto multi = decode_multiple_with_len(in);
    // An envelope that decodes takes at least two bytes, a tag and a length. The cap keeps the
    // test finite even if next stopped advancing.
    for (int guard = 0; guard < 64 && multi.next(); ++guard) {
    }
    bev64::Cursor c(in);
    (void)decode_header_from_reader<RawTag<SemanticTag>, RawTag<TypeTag>>(c);
    (void)codec.decode_slice(in);
    (void)compression::decompress(in);
    (void)packagers::encodings::decode(in);
    if (auto t = decode_strict(in)) {
      (void)unpackage_borrowed(*t);
      // The clone copies the view, not the bytes, so unpackage starts here from a value that still
      // borrows from the input.
      TLV owned = t->clone();
      (void)unpackage(owned);
      (void)primitives::into_string(t->clone());
      (void)primitives::into_u64(t->clone());
    }
  }
}

TEST(Robustness, EnvelopeWithoutTypeTagsIsRefusedByReaders) {
  // Without type tags primary() reports number 0, which is not BEV64, so the number reader
  // refuses. Unpackaging succeeds, as there is no layer to undo.
  TLV empty;
  EXPECT_FALSE(primitives::into_u64(empty.clone()));
  auto u = unpackage_borrowed(empty);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->type_tags.empty());
}

}  // namespace
}  // namespace zelto::tlv
