/*
 * Pins down the archive format from three sides: exact bytes for small values, values that survive
 * archiving and reading back, and damaged buffers that must be refused with a particular error.
 * Most tests build a buffer through archive_of, then either rebuild an owned value through
 * round_trip or read it in place through a view. Views point into the buffer, so each test keeps
 * that buffer in a local while it reads. The root record sits at the end of an archive and its
 * targets come before it, which is why the hand-built and hand-edited buffers count positions back
 * from the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "archive/archive.h"
#include "archive/archive_test_types.h"
#include "test_support/hex.h"

namespace zelto::archive {
namespace {

using testing::Record;
using testing::Tree;
using Buf = std::vector<std::uint8_t>;
using test_support::unhex;

// Reports a failed archive as a test failure, then returns an empty buffer instead of
// dereferencing the error, so the calling test carries on.
template <class T>
Buf archive_of(const T& v) {
  auto a = to_archive(v);
  EXPECT_TRUE(a.has_value());
  return a.value_or(Buf{});
}

// Archives the value, then rebuilds an owned copy from the bytes alone. T must be default
// constructible, because a refused archive yields T{} after the failure is recorded.
template <class T>
T round_trip(const T& v) {
  Buf a = archive_of(v);
  auto back = from_archive<T>(a);
  EXPECT_TRUE(back.has_value()) << (back ? "" : message(back.error()));
  if (!back) return T{};
  // The move is needed for results that cannot be copied, such as the unique_ptr case below.
  return std::move(*back);
}

TEST(ArchiveScalars, LittleEndianBytesAndRoundTrip) {
  EXPECT_EQ(archive_of(std::uint32_t{0x01020304}), unhex("04030201"));
  // -2 is 0xfffe in 16 bits, so the low byte fe comes first.
  EXPECT_EQ(archive_of(std::int16_t{-2}), unhex("feff"));
  EXPECT_EQ(archive_of(std::uint64_t{1}), unhex("0100000000000000"));
  EXPECT_EQ(archive_of(true), unhex("01"));
  EXPECT_EQ(archive_of(false), unhex("00"));
  EXPECT_EQ(archive_of(1.0), unhex("000000000000f03f"));
  EXPECT_EQ(archive_of(1.0f), unhex("0000803f"));

  EXPECT_EQ(round_trip(std::numeric_limits<std::int64_t>::min()), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(round_trip(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(round_trip(std::int8_t{-128}), -128);
  // Floats keep their bits: -0.0 and NaN payloads.
  EXPECT_TRUE(std::signbit(round_trip(-0.0)));
  // A NaN with payload 0x123. NaN compares unequal even to itself, so the next check compares bit
  // patterns; a comparison of doubles would fail even on a perfect copy.
  const double nan = std::bit_cast<double>(std::uint64_t{0x7ff8000000000123});
  EXPECT_EQ(std::bit_cast<std::uint64_t>(round_trip(nan)), 0x7ff8000000000123u);
}

// A text takes an 8-byte representation. Up to 8 bytes sit inside it, padded with ff, and a longer
// text is written first and reached through a length header and an offset.
TEST(ArchiveText, RepresentationBytes) {
  EXPECT_EQ(archive_of(std::string("abc")), unhex("616263ffffffffff"));
  EXPECT_EQ(archive_of(std::string()), unhex("ffffffffffffffff"));
  EXPECT_EQ(archive_of(std::string("12345678")), unhex("3132333435363738"));
  // Out of line: the 9 bytes, then header 89 00 00 00 and the offset from the representation's
  // first byte (position 9) back to position 0: -9.
  EXPECT_EQ(archive_of(std::string("123456789")), unhex("313233343536373839 89000000 f7ffffff"));
  Buf a = archive_of(std::string(100, 'x'));
  ASSERT_EQ(a.size(), 108u);
  // The header's first byte holds the length's low six bits under the tag 0x80, and the higher
  // bits follow in the next bytes. 100 is 1 * 64 + 36, so the bytes are 0x80 + 36 = a4, then 01.
  // The tag byte has the form of a UTF-8 continuation byte, which cannot begin a valid inline
  // text.
  EXPECT_EQ(Buf(a.begin() + 100, a.begin() + 104), unhex("a4010000"));
  // The representation starts at 100 and the text at 0, so the offset is -100, or 0xffffff9c.
  EXPECT_EQ(Buf(a.begin() + 104, a.end()), unhex("9cffffff"));
}

TEST(ArchiveText, RoundTrips) {
  // The lengths straddle the format's edges: 8 and 9 around the inline limit, 63 and 64 where the
  // length outgrows the header's first byte. The last text passes its length explicitly, since a
  // plain literal would stop at the NUL.
  for (std::string s : {std::string(), std::string("a"), std::string("\xc3\xa9t\xc3\xa9"), std::string("12345678"),
                        std::string("123456789"), std::string(63, 'q'), std::string(64, 'q'), std::string(70000, 'z'),
                        std::string("\xf0\x9f\x98\x80 emoji"), std::string("with\0nul", 8)}) {
    EXPECT_EQ(round_trip(s), s) << s.size();
    Buf a = archive_of(s);
    auto v = access<std::string>(a);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->size(), s.size());
    EXPECT_EQ(v->is_inline(), s.size() <= 8);
  }
}

TEST(ArchiveText, Utf8Check) {
  EXPECT_TRUE(is_utf8("plain ascii text, long enough for the fast path"));
  // U+10FFFF, the second character here, is the highest code point there is.
  EXPECT_TRUE(is_utf8("\xe2\x82\xac \xf4\x8f\xbf\xbf"));
  // In order: a lone continuation byte, an overlong NUL, a cut-off sequence, a surrogate, a value
  // above U+10FFFF, an overlong three-byte form, a five-byte form, and a bad byte right after
  // eight ASCII ones.
  for (std::string_view bad : {"\x80", "\xc0\x80", "\xc3", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe0\x80\x80",
                               "\xf8\x88\x80\x80\x80", "abcdefgh\xff"}) {
    EXPECT_FALSE(is_utf8(bad)) << bad;
  }
}

TEST(ArchiveContainers, VectorsOptionalsPointersPairs) {
  EXPECT_EQ(round_trip(Buf{1, 2, 3}), (Buf{1, 2, 3}));
  EXPECT_EQ(round_trip(std::vector<std::uint32_t>{}), std::vector<std::uint32_t>{});
  EXPECT_EQ(round_trip(std::vector<std::string>{"a", "", "longer than eight", "z"}),
            (std::vector<std::string>{"a", "", "longer than eight", "z"}));
  using VV = std::vector<std::vector<std::uint16_t>>;
  // The empty vector in the middle checks that a zero count does not disturb its neighbours.
  EXPECT_EQ(round_trip(VV{{1, 2}, {}, {3}}), (VV{{1, 2}, {}, {3}}));
  EXPECT_EQ(round_trip(std::vector<bool>{}), std::vector<bool>{});

  // A vector's record: offset from the record back to the elements, then the count.
  EXPECT_EQ(archive_of(Buf{7, 8}), unhex("0708 feffffff 02000000"));

  // A flag byte, then the value's full width. An empty optional keeps that width and fills it with
  // zeros, so the record's size does not depend on its content.
  EXPECT_EQ(archive_of(std::optional<std::uint16_t>{0x0102}), unhex("01 0201"));
  EXPECT_EQ(archive_of(std::optional<std::uint16_t>{}), unhex("00 0000"));
  EXPECT_EQ(round_trip(std::optional<std::string>{"optional text here"}), std::optional<std::string>{"optional text here"});
  EXPECT_EQ(round_trip(std::optional<std::string>{}), std::optional<std::string>{});

  // A null pointer is the offset 1.
  EXPECT_EQ(archive_of(std::unique_ptr<std::uint8_t>{}), unhex("01000000"));
  // The byte is written at 0 and the pointer at 1, hence the offset -1.
  EXPECT_EQ(archive_of(std::make_unique<std::uint8_t>(9)), unhex("09 ffffffff"));
  auto p = round_trip(std::make_unique<std::string>("boxed string value"));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "boxed string value");

  using P = std::pair<std::string, std::int64_t>;
  EXPECT_EQ(round_trip(P{"key of some length", -5}), (P{"key of some length", -5}));
}

TEST(ArchiveContainers, MapsAreSortedAndSearchable) {
  // The keys are listed out of order on purpose; std::map sorts them, and the archive keeps that
  // order, so index 0 is the empty key.
  std::map<std::string, std::uint32_t> m{{"b", 2}, {"a", 1}, {"a long key, not inline", 3}, {"", 0}};
  EXPECT_EQ(round_trip(m), m);
  Buf a = archive_of(m);
  auto v = access<std::map<std::string, std::uint32_t>>(a);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 4u);
  EXPECT_EQ(v->key(0).str(), "");
  EXPECT_EQ(v->key(1).str(), "a");
  EXPECT_EQ(v->find(std::string_view("a long key, not inline")), 3u);
  EXPECT_EQ(v->find(std::string_view("b")), 2u);
  // A missing key gives a result that tests false.
  EXPECT_FALSE(v->find(std::string_view("c")));

  std::map<std::uint64_t, std::vector<std::string>> n{{5, {"x"}}, {1, {}}, {900, {"y", "zzzzzzzzzzzz"}}};
  EXPECT_EQ(round_trip(n), n);
}

TEST(ArchiveContainers, NestedArchive) {
  Record inner{42, "inner record name", true, 2.5, {"t1", "tag number two"}};
  // The inner value is archived on its own first and then embedded as bytes. Its offsets are
  // relative, so they still hold at the new position inside the outer archive.
  Nested<Record> n{archive_of(inner)};
  using Outer = std::pair<std::string, Nested<Record>>;
  Buf a = archive_of(Outer{"outer label", n});
  auto v = access<Outer>(a);
  ASSERT_TRUE(v);
  auto root = v->second().root();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->id(), 42u);
  EXPECT_EQ(root->name().str(), "inner record name");
  EXPECT_EQ(v->second().bytes().size(), n.bytes.size());
}

TEST(ArchiveContainers, ReferencesToSharedTargets) {
  // Two references and a sequence reference to targets written once, as interners do.
  Writer w;
  const std::uint32_t id = w.append(std::string_view("actor-7"));
  // The position must be taken before the put, because it names where the 77 will start.
  const std::uint32_t num = w.pos();
  w.put(std::uint64_t{77});
  using Root = std::pair<std::vector<Ref<std::uint64_t>>, SeqRef<std::uint8_t>>;
  // The references carry absolute positions in the writer, so their targets have to be written
  // before this call.
  write(w, Root{{Ref<std::uint64_t>{num}, Ref<std::uint64_t>{num}}, SeqRef<std::uint8_t>{id, 7}});
  auto a = std::move(w).finish();
  ASSERT_TRUE(a);
  auto v = access<Root>(*a);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->first().size(), 2u);
  for (auto r : v->first()) EXPECT_EQ(r.get(), 77u);
  auto bytes = v->second().bytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "actor-7");
  auto it = v->first().begin();  // iterators outlive the temporary view
  EXPECT_EQ((*++it).get(), 77u);

  Buf bad = *a;
  // The root takes the last 16 bytes and the two 4-byte references the 8 before it; adding 4 skips
  // the first reference.
  store_le(bad.data() + bad.size() - 16 - 8 + 4, std::int32_t{100});  // second Ref -> outside
  EXPECT_EQ(validate<Root>(bad).error(), Error::kOutOfBounds);
}

TEST(ArchiveExtension, HandWrittenRecordAndRecursiveTree) {
  Record r{7, "a name longer than eight", false, std::nullopt, {"x", "", "yyyyyyyyyyyyyyy"}};
  EXPECT_EQ(round_trip(r), r);
  Record r2{0, "", true, -1.5, {}};
  EXPECT_EQ(round_trip(r2), r2);

  Tree t{1, {Tree{2, {}}, Tree{3, {Tree{4, {}}, Tree{5, {}}}}}};
  EXPECT_EQ(round_trip(t), t);
  Buf a = archive_of(t);
  auto v = access_trusted<Tree>(a);
  ASSERT_TRUE(v);
  // Index 1 under the root is node 3, and index 1 under that is node 5.
  EXPECT_EQ(v->children()[1].children()[1].label(), 5);
}

TEST(ArchiveWriter, ErrorsStickAndDiscardTheOutput) {
  {
    // The output is capped at 16 bytes, less than the 20 bytes of text alone.
    Writer w(Buf{}, 16);
    write(w, std::string(20, 'x'));
    EXPECT_FALSE(w.ok());
    auto out = std::move(w).finish();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), Error::kArchiveTooLarge);
  }
  {
    Writer w;
    // The distance 0xA0000000 is above 2^31 - 1, so a signed 32-bit offset cannot hold it.
    w.put_offset(0xA0000000u, 0);
    EXPECT_EQ(std::move(w).finish().error(), Error::kOffsetTooLarge);
  }
  {
    // A text of 2^30 bytes cannot be archived; its bytes are never read.
    static const char small[1] = {'x'};
    Writer w;
    write(w, std::string_view(small, std::size_t{1} << 30));
    EXPECT_EQ(std::move(w).finish().error(), Error::kTooLong);
  }
  {
    Writer w;
    // The first error wins; the second call must not replace it.
    w.fail(Error::kUnsupported);
    w.fail(Error::kTooLong);
    EXPECT_EQ(std::move(w).finish().error(), Error::kUnsupported);
  }
}

// ---------------------------------------------------------------------------------------------
// Corrupted archives: every one is refused with the expected error.

void put_i32(Buf& b, std::size_t at, std::int32_t v) { store_le(b.data() + at, v); }
void put_u32(Buf& b, std::size_t at, std::uint32_t v) { store_le(b.data() + at, v); }

// One damaged archive and the error it must give. The checks capture the test's local buffers by
// reference, so they have to run before that test returns.
struct Corruption {
  const char* name;
  std::function<std::expected<void, Error>()> check;
  Error expected;
};

TEST(ArchiveValidation, CorruptedArchivesAreRefused) {
  const Buf bytes = archive_of(Buf{1, 2, 3, 4});         // 4 bytes, record at 4
  const Buf text = archive_of(std::string("123456789"));  // 9 bytes, representation at 9
  const Buf u64s = archive_of(std::vector<std::uint64_t>{1, 2});  // 16 bytes, record at 16
  const Buf strs = archive_of(std::vector<std::string>{"abc", "defghijklmno"});

  // Takes the buffer by value, so every edit works on a copy and the shared originals stay intact
  // for later cases.
  auto with = [](Buf b, auto&& edit) { edit(b); return b; };
  // Worked numbers for the first cases: the byte vector's archive is 12 bytes with its record at
  // 4. Offset 5 leads to 9, and four elements would end at 13; offset -5 leads to -1. The text
  // archive is 17 bytes, and header byte 0x92 claims 18. Among the 64-bit elements, 0xFFFFFFFF * 8
  // does not fit in 32 bits, while 4 * 8 = 32 does but exceeds the 24-byte buffer.
  std::vector<Corruption> cases = {
      {"offset past the end", [&] { return validate<Buf>(with(bytes, [](Buf& b) { put_i32(b, 4, 5); })); },
       Error::kOutOfBounds},
      {"negative offset before the buffer",
       [&] { return validate<Buf>(with(bytes, [](Buf& b) { put_i32(b, 4, -5); })); }, Error::kOutOfBounds},
      {"most negative offset", [&] { return validate<Buf>(with(bytes, [](Buf& b) { put_i32(b, 4, INT32_MIN); })); },
       Error::kOutOfBounds},
      {"length past the end", [&] { return validate<Buf>(with(bytes, [](Buf& b) { put_u32(b, 8, 13); })); },
       Error::kOutOfBounds},
      {"text length past the end",
       [&] { return validate<std::string>(with(text, [](Buf& b) { b[9] = 0x92; })); }, Error::kOutOfBounds},
      {"text length at the maximum",
       [&] { return validate<std::string>(with(text, [](Buf& b) { put_u32(b, 9, 0xFFFFFFBFu); })); },
       Error::kOutOfBounds},
      {"text offset pointing forward into itself",
       [&] { return validate<std::string>(with(text, [](Buf& b) { put_i32(b, 13, 0); })); }, Error::kOutOfBounds},
      {"count times size overflows",
       [&] { return validate<std::vector<std::uint64_t>>(with(u64s, [](Buf& b) { put_u32(b, 20, 0xFFFFFFFFu); })); },
       Error::kOverflow},
      {"count times size beyond the buffer",
       [&] { return validate<std::vector<std::uint64_t>>(with(u64s, [](Buf& b) { put_u32(b, 20, 4); })); },
       Error::kOutOfBounds},
      {"element text pointing outside",
       [&] {
         return validate<std::vector<std::string>>(with(strs, [](Buf& b) {
           // the second element's text offset (elements start after the 12 out-of-line bytes)
           put_i32(b, 12 + 8 + 4, 1000);
         }));
       },
       Error::kOutOfBounds},
      {"truncated root", [&] { return validate<Buf>(Buf(bytes.begin(), bytes.begin() + 7)); }, Error::kTruncated},
      {"empty buffer", [&] { return validate<std::uint32_t>(Buf{}); }, Error::kTruncated},
      {"root pointing outside", [&] { return validate<Buf>(unhex("7f000000 01000000")); }, Error::kOutOfBounds},
      {"invalid bool", [&] { return validate<bool>(unhex("02")); }, Error::kInvalidValue},
      {"invalid optional flag", [&] { return validate<std::optional<std::uint8_t>>(unhex("0200")); },
       Error::kInvalidValue},
      {"invalid UTF-8 inline", [&] { return validate<std::string>(unhex("c328ffffffffffff")); }, Error::kInvalidValue},
      {"invalid UTF-8 out of line",
       [&] { return validate<std::string>(with(text, [](Buf& b) { b[3] = 0xFE; })); }, Error::kInvalidValue},
      {"null pointer taken literally elsewhere",
       [&] { return validate<std::unique_ptr<std::uint32_t>>(unhex("02000000")); }, Error::kOutOfBounds},
      {"unsorted map keys",
       [&] {
         // Entries lie as key, value pairs, 1 10 2 20, so bytes 0 and 2 are the keys.
         Buf m = archive_of(std::map<std::uint8_t, std::uint8_t>{{1, 10}, {2, 20}});
         std::swap(m[0], m[2]);
         return validate<std::map<std::uint8_t, std::uint8_t>>(m);
       },
       Error::kInvalidValue},
      {"duplicate map keys",
       [&] {
         Buf m = archive_of(std::map<std::uint8_t, std::uint8_t>{{1, 10}, {2, 20}});
         // Keys must strictly increase, so two equal ones are refused as well.
         m[2] = 1;
         return validate<std::map<std::uint8_t, std::uint8_t>>(m);
       },
       Error::kInvalidValue},
      {"nested archive shorter than its root",
       [&] { return validate<Nested<std::uint64_t>>(archive_of(Nested<std::uint64_t>{Buf{1, 2, 3}})); },
       Error::kTruncated},
      {"nested archive referring outside its bytes",
       [&] {
         // The inner vector points 4 bytes before the nested range: inside the outer buffer,
         // outside the nested archive.
         Buf outer = unhex("aabbccdd");
         // Offset -4 and count 4. The nested range starts at 4 in the outer buffer, so this names
         // aa bb cc dd, which a check against the outer bounds alone would accept.
         Buf inner = unhex("fcffffff 04000000");
         outer.insert(outer.end(), inner.begin(), inner.end());
         // The outer record sits at 12: offset -8 leads back to 4, and the length is 8.
         outer.insert(outer.end(), {0xf8, 0xff, 0xff, 0xff, 0x08, 0, 0, 0});
         return validate<Nested<Buf>>(outer);
       },
       Error::kOutOfBounds},
  };
  for (const auto& c : cases) {
    auto r = c.check();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name << ": " << name(r.error());
  }
}

TEST(ArchiveValidation, RootShorterThanRecordIsRefusedWithoutWalking) {
  // One byte short of the root record. Even access_trusted must check this size, or reading the
  // root's fields would run off the buffer.
  EXPECT_EQ(access_trusted<Record>(Buf(Archive<Record>::kSize - 1, 0)).error(), Error::kTruncated);
  Nested<Record> n{Buf(5, 0)};
  Buf a = archive_of(n);
  auto v = access_trusted<Nested<Record>>(a);
  ASSERT_TRUE(v);
  // The outer archive is well formed, so the short inner one is noticed only when root() is asked
  // for.
  EXPECT_EQ(v->root().error(), Error::kTruncated);
}

// Builds from the innermost node outwards, giving depth + 1 nodes: chain(2) is 0 holding 1 holding
// 2.
Tree chain(int depth) {
  Tree t{depth, {}};
  for (int i = depth - 1; i >= 0; --i) t = Tree{i, {std::move(t)}};
  return t;
}

TEST(ArchiveValidation, NestingDepthIsLimited) {
  Buf ok = archive_of(chain(100));
  EXPECT_TRUE(validate<Tree>(ok));
  // The same bytes that pass under the default limits fail under a tighter one, so depth is the
  // caller's limit and not part of the format.
  EXPECT_EQ(validate<Tree>(ok, Limits{.max_depth = 50}).error(), Error::kTooDeep);
  Buf deep = archive_of(chain(300));
  EXPECT_EQ(validate<Tree>(deep).error(), Error::kTooDeep);
}

TEST(ArchiveValidation, OverlappingReferencesCannotMultiplyWork) {
  // Eight tree nodes whose child vectors all point at the eight nodes themselves: a cycle with
  // branching 8. Without a work budget validating it would visit 8^256 nodes.
  const int k = 8;
  // A node is 12 bytes: label, offset to the children, child count. The eight nodes fill 96 bytes
  // and the root takes the last 12.
  Buf b(k * 12 + 12);
  for (int i = 0; i < k; ++i) {
    put_i32(b, i * 12, i);
    // The offset counts from its own field, so each one leads back to position 0. For node 2 the
    // field is at 28 and holds -28.
    put_i32(b, i * 12 + 4, -(i * 12 + 4));
    put_u32(b, i * 12 + 8, k);
  }
  std::size_t root = k * 12;
  put_i32(b, root, 99);
  put_i32(b, root + 4, -static_cast<std::int32_t>(root + 4));
  put_u32(b, root + 8, k);
  auto r = validate<Tree>(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == Error::kTooMuchWork || r.error() == Error::kTooDeep) << name(r.error());
  // With the depth limit out of the way, the work budget alone has to stop the walk.
  EXPECT_EQ(validate<Tree>(b, Limits{.max_depth = 100000}).error(), Error::kTooMuchWork);
}

TEST(ArchiveValidation, SharedLeavesWithinBudget) {
  // Many references to one copy of a key (as the interners produce) stay within the budget.
  Writer w;
  // Sixteen bytes, too long to be stored inline, so each element really refers to the shared copy.
  const std::string key = "shared key text!";
  std::uint32_t at = w.append(key);
  std::uint32_t first = w.pos();
  // The elements stand for 80,000 bytes of text in an archive of 40,024 bytes, so the budget has
  // to leave room for targets that are reached many times.
  const int n = 5000;
  for (int i = 0; i < n; ++i) write_text_record(w, key, TextResolver{at});
  // Writes the vector's record by hand, offset first and then the count. It must come last, since
  // the end of the buffer is where the root is read.
  w.put_offset(first);
  w.put(static_cast<std::uint32_t>(n));
  auto a = std::move(w).finish();
  ASSERT_TRUE(a);
  auto v = access<std::vector<std::string>>(*a);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[n - 1].str(), key);
}

}  // namespace
}  // namespace zelto::archive
