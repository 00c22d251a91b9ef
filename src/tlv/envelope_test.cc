/*
 * Runs fixed byte sequences, generated headers and hand-built objects through the TLV encoders and
 * the slice, owning and stream readers, and compares the results. The byte literals share one
 * pattern: each tag entry holds twice the tag number, plus one when another tag follows, and after
 * the last entry come the value length and the value. Tag entries and lengths are bev64 integers
 * whose first byte tells their width, so 0x35 is 26 in one byte: tag 13, and the last. Strict
 * readers refuse unknown tags, while lenient ones keep them raw until validate() is called.
 */
#include "tlv/envelope.h"

#include <gtest/gtest.h>

#include "tlv/test_util.h"

namespace zelto::tlv {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One envelope as an object and as bytes; `encoded` is the header followed by `value`. In the
// third row below, the low bits of 0x02 announce a two-byte number, and 0x02 0xD5 gives 213 = 106
// * 2 + 1: semantic tag 106 with more to follow. Then 0x39 is 28, type tag 14 and the last, and
// 0x03 is a length of 1.
struct Example {
  std::optional<SemanticTag> sem;
  std::vector<TypeTag> tags;
  Bytes value;
  Bytes encoded;
};

// The published envelope examples, verbatim.
const Example kExamples[] = {
    {std::nullopt, {TypeTag::UTF8}, {0x61, 0x62, 0x63}, {0x35, 0x07, 0x61, 0x62, 0x63}},
    {SemanticTag::ZeltoSiteIdU64, {TypeTag::BEV64}, {0x06, 0x2C}, {0xEB, 0x39, 0x05, 0x06, 0x2C}},
    {SemanticTag::ZeltoConnectionRejectionReason, {TypeTag::BEV64}, {0x03}, {0x02, 0xD5, 0x39, 0x03, 0x03}},
    {std::nullopt, {TypeTag::CBOR}, {0xA0}, {0x25, 0x03, 0xA0}},
    {SemanticTag::ZeltoDocSyncRecordsV5, {TypeTag::CBOR, TypeTag::Snappy}, {}, {0x02, 0xA3, 0x27, 0x11, 0x01}},
};

TLV make(const Example& ex) { return TLV(ex.sem, std::span<const TypeTag>(ex.tags), ex.value); }

TEST(Envelope, ExamplesEncodeAndDecodeStrictAndLenient) {
  for (const auto& ex : kExamples) {
    TLV tlv = make(ex);
    SCOPED_TRACE(tlv.debug());
    EXPECT_EQ(encode_to_vec(tlv), ex.encoded);
    // The header's encoded_len() leaves the value out, although the header records its length: 2 +
    // 3 = 5 for the first row.
    EXPECT_EQ(tlv.to_header().encoded_len() + ex.value.size(), ex.encoded.size());
    // into_vec consumes its argument, so it gets a clone and `tlv` stays usable for the
    // comparisons below.
    EXPECT_EQ(into_vec(tlv.clone()), ex.encoded);

    auto strict = decode_strict(ex.encoded);
    ASSERT_TRUE(strict) << strict.error().message();
    EXPECT_EQ(*strict, tlv);
    // Reading from a named buffer borrows the value, so the result must not outlive ex.encoded.
    EXPECT_FALSE(strict->value.is_owned());

    auto lenient = decode_lenient(ex.encoded);
    ASSERT_TRUE(lenient);
    auto validated = validate(std::move(*lenient));
    ASSERT_TRUE(validated);
    EXPECT_EQ(*validated, tlv);

    // A temporary buffer is gone after this statement, so here the envelope has to own its value.
    // Both results equal `tlv`, so equality does not depend on who owns the bytes.
    auto owned = decode_from<SemanticTag, TypeTag>(Bytes(ex.encoded));
    ASSERT_TRUE(owned);
    EXPECT_TRUE(owned->value.is_owned());
    EXPECT_EQ(*owned, tlv);
  }
}

TEST(Envelope, HeaderLengthAndTextForms) {
  auto h = decode_header<SemanticTag, TypeTag>(Bytes{0xEB, 0x39, 0x05, 0x06, 0x2C});
  ASSERT_TRUE(h);
  // 0xEB is 117 = 58 * 2 + 1, 0x39 is type tag 14 and the last, and 0x05 is length 2. The header
  // is 3 bytes long, which is also the offset of the value.
  EXPECT_EQ(h->second, 3u);
  EXPECT_EQ(h->first.value_length, 2u);
  EXPECT_EQ(h->first.debug(), "InnerHeader { semantic_tag: Some(ZeltoSiteIdU64), type_tags: [BEV64], value_length: 2 }");
  TLV t(SemanticTag::ZeltoSiteIdU64, {TypeTag::BEV64}, Bytes{0x06, 0x2C});
  EXPECT_EQ(t.debug(), "TLV { semantic_tag: Some(ZeltoSiteIdU64), type_tags: [BEV64], value: <2 bytes> }");

  bev64::Cursor c(std::span<const std::uint8_t>(kExamples[1].encoded));
  // The stub reader stops at the end of the header and leaves the two value bytes in the cursor
  // for the caller to take.
  auto stub = decode_from_reader_stub<SemanticTag, TypeTag>(c);
  ASSERT_TRUE(stub);
  EXPECT_EQ(c.position(), 3u);

  bev64::Cursor s(std::span<const std::uint8_t>(kExamples[4].encoded));
  auto streamed = decode_header_from_reader<SemanticTag, TypeTag>(s);
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->second, 5u);
  EXPECT_EQ(streamed->first, (Header(SemanticTag::ZeltoDocSyncRecordsV5, {TypeTag::CBOR, TypeTag::Snappy}, 0)));
}

// The slice reader takes the one- and two-byte numbers by a shortcut of its own; the stream
// reader goes through the general decoder. Over numbers around each length's limit, written
// minimal and padded, in every place a header has one, the two read the same header, and every
// cut short of the whole header is incomplete.
TEST(Envelope, SliceAndStreamReadersAgreeOnEveryNumberForm) {
  // Each encoded byte adds seven payload bits, so 127, 16383 and 2097151 are the largest numbers
  // that fit in one, two and three bytes, and the number after each needs one byte more.
  const std::uint64_t lengths[] = {0, 1, 63, 64, 127, 128, 300, 1551, 16383, 16384, 2097151, 2097152, 1ULL << 40};
  // A number written in `width` bytes (0: its minimal form).
  auto number = [](Bytes& out, std::uint64_t n, std::size_t width) {
    // A width too small for the number falls back to the minimal form: 147 asked for in one byte
    // is written in two. Large lengths thus stay valid in the narrow rounds.
    if (width == 0 || width < bev64::encode_len(n)) {
      bev64::encode_append(n, out);
      return;
    }
    std::uint8_t buf[bev64::kMaxLen];
    auto written = bev64::encode_padded(std::span<std::uint8_t>(buf, width), n);
    ASSERT_TRUE(written);
    out.insert(out.end(), written->begin(), written->end());
  };
  for (std::uint64_t len : lengths) {
    for (std::size_t width : {0, 1, 2, 3, 9}) {
      // A semantic tag above 63 (a two-byte entry in minimal form), two type tags, the length.
      Bytes b;
      // The same entry, 73 * 2 + 1 = 147, is written twice. In first place it reads as the
      // semantic tag, in second place as a type tag.
      number(b, 73 * 2 + 1, width);
      number(b, 73 * 2 + 1, width == 0 ? 0 : 2);
      number(b, static_cast<std::uint64_t>(TypeTag::CBOR) * 2, width);
      number(b, len, width);
      const Header want(SemanticTag::ZeltoCRDTContainer, {TypeTag::ZeltoCRDTContainerV1, TypeTag::CBOR}, len);
      SCOPED_TRACE(::testing::Message() << "length " << len << ", width " << width);
      // The buffer ends with the header. Header readers report the value length without needing
      // the value to be there, which is why a length of 1 << 40 can be tested.
      auto sliced = decode_header<SemanticTag, TypeTag>(b);
      ASSERT_TRUE(sliced) << sliced.error().message();
      EXPECT_EQ(sliced->first, want);
      EXPECT_EQ(sliced->second, b.size());
      bev64::Cursor cur{std::span<const std::uint8_t>(b)};
      auto streamed = decode_header_from_reader<SemanticTag, TypeTag>(cur);
      ASSERT_TRUE(streamed) << streamed.error().message();
      EXPECT_EQ(streamed->first, want);
      EXPECT_EQ(streamed->second, b.size());
      RawHeader raw;
      auto into = decode_header_into(std::span<const std::uint8_t>(b), raw);
      ASSERT_TRUE(into);
      EXPECT_EQ(*into, b.size());
      EXPECT_EQ(raw.value_length, len);
      // Starts at the empty prefix and stops one byte before the full header. No prefix may pass
      // for a shorter header, or a caller waiting for more data would go on too early.
      for (std::size_t cut = 0; cut < b.size(); ++cut) {
        auto short_of = decode_header<SemanticTag, TypeTag>(std::span<const std::uint8_t>(b.data(), cut));
        ASSERT_FALSE(short_of) << cut;
        EXPECT_EQ(short_of.error(), Error::incomplete_data()) << cut;
      }
    }
  }
}

// `strict` is the error expected from the borrowing and the owning reader, and from the stream
// header reader wherever the fault lies in the header.
struct BadInput {
  const char* what;
  Bytes bytes;
  Error strict;
};

TEST(Envelope, MalformedInputsFail) {
  // 0x27 is 9 * 2 + 1, so it announces another tag; 0x25 is 9 * 2 and ends the list. Seven of the
  // first and one of the second make eight.
  Bytes eight = {0x27, 0x27, 0x27, 0x27, 0x27, 0x27, 0x27, 0x25, 0x01};  // eight CBOR type tags
  // 0xE9 is 116 = 58 * 2, a semantic number marked as the last tag, so no type tag can follow.
  // 0x15 is 10, which is tag 5 and the last. 0x02 opens a two-byte number whose second byte is
  // absent.
  const BadInput cases[] = {
      {"empty", {}, Error::incomplete_data()},
      {"value missing", {0x25, 0x03}, Error::incomplete_data()},
      {"length missing", {0x25}, Error::incomplete_data()},
      {"length truncated", {0x25, 0x02}, Error::incomplete_data()},
      {"tag truncated", {0x02}, Error::incomplete_data()},
      {"semantic only", {0xE9, 0x01}, Error::no_type_tags()},
      {"unknown tag", {0x15, 0x01}, Error::unrecognized_type_tag(5)},
      {"eight type tags", eight, Error::excessively_nested_containers()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = decode_strict(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.strict);
    auto owned = decode_from<SemanticTag, TypeTag>(Bytes(c.bytes));
    ASSERT_FALSE(owned);
    EXPECT_EQ(owned.error(), c.strict);
    bev64::Cursor cur(std::span<const std::uint8_t>(c.bytes));
    auto stream = decode_header_from_reader<SemanticTag, TypeTag>(cur);
    // The header of this row is whole, with type tag 9 and length 1. Just the value is absent, and
    // the header reader does not look for it.
    if (std::string_view(c.what) != "value missing") {
      ASSERT_FALSE(stream);
      EXPECT_EQ(stream.error(), c.strict);
    }
  }
  EXPECT_EQ(Error::unrecognized_type_tag(5).message(), "An unrecognized type tag was found with value 0x5");
  EXPECT_EQ(Error::unrecognized_semantic_tag(200).message(), "An unrecognized semantic tag was found with value 0xC8");
  EXPECT_EQ(Error::excessively_nested_containers().message(), "Malformed TLV \u2014 excessively nested containers");
}

// A stream that hands out its bytes one at a time and then fails as a broken device would.
struct FailingStream {
  Bytes bytes;
  std::size_t pos = 0;
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buf) {
    // The end is reported as an error, not as a count of zero. The reader has to keep the two
    // apart: a cursor that runs out gives incomplete_data, a failing device its own error code.
    if (pos == bytes.size()) return std::unexpected(std::make_error_code(std::errc::io_error));
    buf[0] = bytes[pos++];
    return 1;
  }
};

TEST(Envelope, StreamHeaderReaderPassesReadFailuresOnAsIOError) {
  const auto io = std::make_error_code(std::errc::io_error);
  // Failing at the first tag, inside a two-byte tag, and at the length.
  for (Bytes prefix : {Bytes{}, Bytes{0x02}, Bytes{0x25}}) {
    FailingStream s{prefix};
    auto h = decode_header_from_reader<SemanticTag, TypeTag>(s);
    ASSERT_FALSE(h) << prefix.size();
    EXPECT_EQ(h.error(), Error::io_error(io));
    EXPECT_EQ(h.error().message(), io.message());
  }
}

TEST(Envelope, SevenTypeTagsAreAccepted) {
  // Six entries that announce another and one that ends the list: seven type tags, the longest
  // list accepted.
  Bytes seven = {0x27, 0x27, 0x27, 0x27, 0x27, 0x27, 0x25, 0x01};
  auto r = decode_strict(seven);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type_tags.size(), 7u);
}

TEST(Envelope, LenientReaderKeepsUnknownTags) {
  Bytes unknown = {0x15, 0x01};
  auto r = decode_lenient(unknown);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->type_tags.size(), 1u);
  EXPECT_FALSE(r->type_tags[0].is_validated());
  EXPECT_EQ(r->type_tags[0].number(), 5u);
  // Validation makes the check the lenient reader left out, and gives the error a strict reader
  // gives for the same bytes.
  auto v = validate(std::move(*r));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), Error::unrecognized_type_tag(5));

  // An unknown number in the first position is never taken for a semantic tag.
  Bytes b;
  // 200 * 2 + 1 = 401 announces another tag, which is the place a semantic tag would have.
  bev64::encode_append(200 * 2 + 1, b);
  b.insert(b.end(), {0x25, 0x01});
  auto raw = decode_lenient(b);
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->semantic_tag);
  ASSERT_EQ(raw->type_tags.size(), 2u);
  EXPECT_EQ(raw->type_tags[0].number(), 200u);

  // A raw semantic tag fails validation with the semantic variant.
  RawTLV with_sem;
  // This has to be built by hand, because the lenient reader puts an unknown first number among
  // the type tags, as shown just above.
  with_sem.semantic_tag = RawTag<SemanticTag>::raw(200);
  with_sem.type_tags.push_back(RawTag<TypeTag>(TypeTag::CBOR));
  auto vs = validate(std::move(with_sem));
  ASSERT_FALSE(vs);
  EXPECT_EQ(vs.error(), Error::unrecognized_semantic_tag(200));

  // Mixed form: validated semantic tag, raw type tags.
  auto mixed = decode_from<SemanticTag, RawTag<TypeTag>>(Bytes{0xEB, 0x15, 0x01, 0x00});
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->semantic_tag, SemanticTag::ZeltoSiteIdU64);
  EXPECT_EQ(mixed->type_tags[0].number(), 5u);
}

TEST(Envelope, SemanticNumberAsFirstTypeTagReadsAsSemantic) {
  // Built without a semantic tag but with a semantic-subset number first.
  TLV built(std::nullopt, {TypeTag::ZeltoSiteIdU64, TypeTag::BEV64}, Bytes{0x01});
  auto back = decode_from<SemanticTag, TypeTag>(encode_to_vec(built));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->semantic_tag, SemanticTag::ZeltoSiteIdU64);
  EXPECT_EQ(back->type_tags.size(), 1u);
  // In a later position the same number is an ordinary type tag.
  TLV later(std::nullopt, {TypeTag::CBOR, TypeTag::ZeltoSiteIdU64}, Bytes{});
  auto l = decode_from<SemanticTag, TypeTag>(encode_to_vec(later));
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, later);
}

// Every tag number, first or later in a header, read by the strict, lenient and mixed readers:
// known or not as the table says, semantic only in the first place and only of the subset, and
// refused only by a strict type-tag reader.
TEST(Envelope, EveryTagNumberReadsAsTheTableSaysInEachPlace) {
  std::vector<std::uint64_t> numbers;
  for (std::uint64_t n = 0; n < 140; ++n) numbers.push_back(n);
  numbers.insert(numbers.end(), {200, 1000, 1ULL << 20, 1ULL << 40});
  const auto cbor = static_cast<std::uint64_t>(TypeTag::CBOR);
  for (const std::uint64_t n : numbers) {
    for (const bool first : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "number " << n << (first ? ", first" : ", later"));
      Bytes b;
      bev64::encode_append((first ? n : cbor) * 2 + 1, b);
      bev64::encode_append((first ? cbor : n) * 2, b);
      bev64::encode_append(0, b);
      const auto known = types::type_tag_from_u64(n);
      // The semantic table is asked only for the first place; later on, the same number must read
      // as a type tag.
      const auto semantic = first ? types::semantic_tag_from_u64(n) : std::nullopt;

      RawHeader raw_want;
      if (semantic) raw_want.semantic_tag = RawTag<SemanticTag>(*semantic);
      const RawTag<TypeTag> tag = known ? RawTag<TypeTag>(*known) : RawTag<TypeTag>::raw(n);
      // A semantic number leaves the list of type tags. Any other number stays in it, before CBOR
      // when written first and after it when written later.
      if (!semantic && first) raw_want.type_tags.push_back(tag);
      raw_want.type_tags.push_back(RawTag<TypeTag>(TypeTag::CBOR));
      if (!semantic && !first) raw_want.type_tags.push_back(tag);
      auto raw = decode_header<RawTag<SemanticTag>, RawTag<TypeTag>>(b);
      ASSERT_TRUE(raw) << raw.error().message();
      EXPECT_EQ(raw->first, raw_want);
      EXPECT_EQ(raw->second, b.size());

      auto mixed = decode_header<SemanticTag, RawTag<TypeTag>>(b);
      ASSERT_TRUE(mixed) << mixed.error().message();
      EXPECT_EQ(mixed->first.semantic_tag, semantic);
      EXPECT_EQ(mixed->first.type_tags, raw_want.type_tags);

      auto strict = decode_header<SemanticTag, TypeTag>(b);
      bev64::Cursor cur{std::span<const std::uint8_t>(b)};
      auto streamed = decode_header_from_reader<SemanticTag, TypeTag>(cur);
      // An unknown number gives the type-tag error even in first place, since it was not taken for
      // a semantic tag.
      if (!known) {
        ASSERT_FALSE(strict);
        EXPECT_EQ(strict.error(), Error::unrecognized_type_tag(n));
        ASSERT_FALSE(streamed);
        EXPECT_EQ(streamed.error(), Error::unrecognized_type_tag(n));
        continue;
      }
      ASSERT_TRUE(strict) << strict.error().message();
      EXPECT_EQ(strict->first.semantic_tag, semantic);
      ASSERT_EQ(strict->first.type_tags.size(), raw_want.type_tags.size());
      for (std::size_t i = 0; i < raw_want.type_tags.size(); ++i) {
        EXPECT_EQ(RawTag<TypeTag>(strict->first.type_tags[i]), raw_want.type_tags[i]) << i;
      }
      ASSERT_TRUE(streamed) << streamed.error().message();
      EXPECT_EQ(streamed->first, strict->first);
    }
  }
}

TEST(Envelope, TrailingBytesIgnoredAndEmptyValue) {
  Bytes with_tail = {0x35, 0x07, 0x61, 0x62, 0x63, 0xFF, 0xFF};
  Bytes exact = {0x35, 0x07, 0x61, 0x62, 0x63};
  auto r = decode_strict(with_tail);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, decode_strict(exact).value());
  Bytes empty_value = {0x25, 0x01};
  auto e = decode_strict(empty_value);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->value.size(), 0u);
}

TEST(Envelope, LongValueLengthNeedsNineByteHeader) {
  // A length that does not fit in 32 bits is refused as incomplete, not misread.
  Bytes b = {0x25, 0x00, 0, 0, 0, 1, 0, 0, 0, 0, 0xAA};
  auto r = decode_strict(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::incomplete_data());
}

TEST(Envelope, MultipleWithLen) {
  Bytes two = {0x35, 0x07, 0x61, 0x62, 0x63, 0x25, 0x03, 0xA0};
  // next() answers on two levels: an empty optional means the input is used up, while a present
  // item holds either an envelope with its encoded length or an error.
  auto it = decode_multiple_with_len(two);
  auto a = it.next();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->second, 5u);
  auto b = it.next();
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->second, 3u);
  EXPECT_FALSE(it.next());

  auto empty = decode_multiple_with_len({});
  EXPECT_FALSE(empty.next());

  // The second envelope promises two value bytes (0x05 is 2) and has none. After reporting that,
  // the iterator ends, so a loop over it cannot meet the same error forever.
  Bytes broken = {0x25, 0x03, 0xA0, 0x25, 0x05};
  auto bit = decode_multiple_with_len(broken);
  ASSERT_TRUE(*bit.next());
  auto err = bit.next();
  ASSERT_TRUE(err && !*err);
  EXPECT_EQ(err->error(), Error::incomplete_data());
  EXPECT_FALSE(bit.next());
}

TEST(Envelope, IntoVecReusesSpareCapacity) {
  Bytes value = {1, 2, 3};
  value.reserve(64);
  const std::uint8_t* data = value.data();
  TLV t(std::nullopt, {TypeTag::BinaryLiteral}, std::move(value));
  auto v = into_vec(std::move(t));
  // The same address shows that the value's buffer went into the envelope and out again without a
  // new allocation. The 2 header bytes and 3 value bytes fit in the reserved 64, so the header can
  // go in front in place.
  EXPECT_EQ(v.data(), data);
  EXPECT_EQ(v, (Bytes{0x31, 0x07, 1, 2, 3}));
}

// Accepts `ok_writes` calls and fails from then on, keeping what it took before.
struct FailingWriter {
  int ok_writes;
  Bytes out;
  std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> b) {
    if (ok_writes-- <= 0) return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    out.insert(out.end(), b.begin(), b.end());
    return {};
  }
};

TEST(Envelope, WriterSinkStopsAtFirstFailure) {
  TLV t(std::nullopt, {TypeTag::CBOR}, Bytes{0xA0});
  FailingWriter ok{2, {}};
  auto n = encode_to_writer(t, ok);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  // The header goes out in one write and the value in the next. With one write allowed, the header
  // is already in the sink when the error comes back, so a failure does not undo earlier output.
  FailingWriter bad{1, {}};
  auto e = encode_to_writer(t, bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), std::make_error_code(std::errc::broken_pipe));
  EXPECT_EQ(bad.out, (Bytes{0x25, 0x03}));
}

// Misuse by the caller ends the process instead of returning an Error. EXPECT_DEATH runs each
// statement in a child process and matches its error output, so these texts have to stay in step
// with the code.
TEST(EnvelopeDeathTest, ContractViolations) {
  std::vector<TypeTag> eight(8, TypeTag::CBOR);
  EXPECT_DEATH(TLV(std::nullopt, std::span<const TypeTag>(eight), Bytes{}),
               "A Zelto TLV contained excessively nested types");
  // This header needs two bytes, one for the tag and one for the length, and the buffer holds one.
  Header h(std::nullopt, {TypeTag::CBOR}, 1);
  std::uint8_t small[1];
  EXPECT_DEATH(encode_into(h, std::span<std::uint8_t>(small)), "mid > len");
}

}  // namespace
}  // namespace zelto::tlv
