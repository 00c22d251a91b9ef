// The mapping of C++ types and declared records to CBOR.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cbor/cbor.h"
#include "test_support/hex.h"

namespace zelto::cbor::test_records {

using Bytes = std::vector<std::uint8_t>;

// A record keyed by short text names, one of them written only when present.
struct Handle {
  Bytes id;
  std::uint64_t len = 0;
  // Left out of the encoded map when it holds no value, so the pair count in the map head drops
  // from three to two.
  std::optional<std::map<std::string, std::string>> metadata;
  bool operator==(const Handle&) const = default;
};
// The argument only carries the type, so no Handle is built. As a template argument of
// std::type_identity, Handle brings its own namespace into the lookup, which is how this function
// is found.
constexpr auto cbor_record(std::type_identity<Handle>) {
  return record("AttachmentHandle", field("i", &Handle::id), field("l", &Handle::len),
                field("m", &Handle::metadata).omit_if_empty());
}

// Integer keys, a defaulted optional field, a nested record, a borrowed string.
struct Inner {
  std::int32_t x = 0;
  // Points into the bytes that were read, so that buffer must outlive the record.
  std::string_view label;
  bool operator==(const Inner&) const = default;
  static constexpr auto cbor_record() {
    // The integer is the key on the wire and the quoted name is not written: Inner{7, "z"} becomes
    // a2 00 07 01 617a.
    return record("Inner", field_at(0, &Inner::x, "x"), field_at(1, &Inner::label, "label"));
  }
};

struct Outer {
  std::string name;
  std::vector<Inner> items;
  std::uint16_t port = 4040;  // the default when missing
  double ratio = 0;
  bool operator==(const Outer&) const = default;
};
constexpr auto cbor_record(std::type_identity<Outer>) {
  // The two modifiers differ when writing: `port` may be missing on input but is written even at
  // 4040, while `ratio` is dropped from the output when it is 0.
  return record("Outer", field("name", &Outer::name), field("items", &Outer::items),
                field("port", &Outer::port).optional_field(), field("ratio", &Outer::ratio).omit_if_empty());
}

// Written as an array in field order.
struct Point {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::optional<std::string> note;
  bool operator==(const Point&) const = default;
};
constexpr auto cbor_record(std::type_identity<Point>) {
  // Position stands for the name here, so an absent `note` still takes its slot as null (f6), and
  // reordering the fields would change the encoded form.
  return record_array("Point", field("x", &Point::x), field("y", &Point::y), field("note", &Point::note));
}

// A type with its own functions: a direction written as its name.
enum class Direction { Ascending = 1, Descending = 2 };
// The enumerator's number is not written, so 1 and 2 could change without touching the encoded
// form; the names could not.
void cbor_encode(Writer& w, const Direction& d) { w.text(d == Direction::Ascending ? "Ascending" : "Descending"); }
Result cbor_decode(Reader& r, const Item& head, Direction& out) {
  // The order matters: read_unit_variant returns an index into this list and also accepts one from
  // the input, so integer 1 reads as Descending although Ascending is the enumerator with value 1.
  static constexpr std::string_view names[] = {"Ascending", "Descending"};
  auto i = read_unit_variant(r, head, names, "Direction");
  if (!i) return std::unexpected(i.error());
  out = *i == 0 ? Direction::Ascending : Direction::Descending;
  return {};
}

}  // namespace zelto::cbor::test_records

namespace zelto::cbor {
namespace {

using namespace test_records;

using test_support::unhex;
using test_support::hex;
TEST(CborRecord, MapWithTextKeysOmitsAnAbsentOptional) {
  Handle h{{16, 32, 1, 2}, 5, std::nullopt};
  // a2 opens a map of two pairs: "i" (6169) with four bytes (44), then "l" (616c) with 5. The
  // absent optional goes together with its key and is not written as null.
  EXPECT_EQ(hex(to_bytes(h)), "a2" "6169" "4410200102" "616c" "05");
  h.metadata = std::map<std::string, std::string>{{"k", "v"}};
  const auto b = to_bytes(h);
  EXPECT_EQ(hex(b), "a3" "6169" "4410200102" "616c" "05" "616d" "a1616b6176");
  EXPECT_EQ(from_bytes<Handle>(b).value(), h);
}

TEST(CborRecord, ReadingSkipsUnknownKeysInAnyOrder) {
  // {"x": [1, {"deep": 2}], "l": 7, "zz": h'00', "i": h'01'}
  auto h = from_bytes<Handle>(unhex("a4 6178 8201a164 64656570 02 616c 07 627a7a 4100 6169 4101"));
  ASSERT_TRUE(h) << h.error().message;
  // "i" comes last, behind a nested array and map under "x", so it is reached only if skipping
  // consumes each unknown value whole.
  EXPECT_EQ(h->id, Bytes{1});
  EXPECT_EQ(h->len, 7u);
  EXPECT_FALSE(h->metadata);
  // Indefinite map, chunked key.
  h = from_bytes<Handle>(unhex("bf 7f 6169 ff 40 616c 01 ff"));
  ASSERT_TRUE(h) << h.error().message;
  // The key "i" arrives as 7f 6169 ff, so matching it takes the content of the chunk, not the raw
  // bytes; 40 then gives it an empty byte string.
  EXPECT_EQ(h->len, 1u);
}

TEST(CborRecord, FieldErrorsNameTheField) {
  struct Case {
    const char* hex;
    ErrorKind kind;
    const char* message;
  };
  // In the last row, 3b with the argument 2^63 stands for -1 - 2^63, one below the int64_t
  // minimum, hence "as i128" in the text. The one-element array 81 40 fills `i` but not `l`, and
  // its error quotes all three declared fields as the expected length.
  const Case cases[] = {
      {"a1 6169 40", ErrorKind::MissingField, "missing field `l`"},
      {"a1 616c 01", ErrorKind::MissingField, "missing field `i`"},
      {"a3 6169 40 616c 01 6169 40", ErrorKind::DuplicateField, "duplicate field `i`"},
      {"a2 6169 40 616c 61 78", ErrorKind::InvalidType, "invalid type: string \"x\", expected u64"},
      // The text is in its debug form: NUL as \0, DEL as \u{7f}.
      {"a2 6169 40 616c 63 00227f", ErrorKind::InvalidType,
       "invalid type: string \"\\0\\\"\\u{7f}\", expected u64"},
      {"a2 6169 40 616c 20", ErrorKind::InvalidValue, "invalid value: integer `-1`, expected u64"},
      {"81 40", ErrorKind::InvalidLength, "invalid length 1, expected struct AttachmentHandle with 3 elements"},
      {"05", ErrorKind::InvalidType, "invalid type: integer `5`, expected struct AttachmentHandle"},
      {"a2 6169 40 616c 3b8000000000000000", ErrorKind::InvalidValue,
       "invalid value: integer `-9223372036854775809` as i128, expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto h = from_bytes<Handle>(unhex(c.hex));
    // Has to be fatal, because error() may not be called on an expected that holds a value.
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind, c.kind);
    EXPECT_EQ(h.error().message, c.message);
  }
}

TEST(CborRecord, ArrayFormInFieldOrder) {
  // Records keyed by name also read from an array; trailing optional fields may be left out,
  // extra elements are skipped.
  auto h = from_bytes<Handle>(unhex("82 4101 05"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->len, 5u);
  // f6 gives the optional `metadata` a null, and the fourth element, the map {1: 2}, belongs to no
  // field and is passed over as a whole.
  h = from_bytes<Handle>(unhex("84 4101 05 f6 a10102"));
  ASSERT_TRUE(h) << h.error().message;

  const Point p{3, -4, std::nullopt};
  // 83 opens three elements, 23 is -1 - 3 = -4, and f6 holds the place of the absent note.
  EXPECT_EQ(hex(to_bytes(p)), "830323f6");
  EXPECT_EQ(from_bytes<Point>(to_bytes(p)).value(), p);
  const Point q{1, 2, "n"};
  EXPECT_EQ(from_bytes<Point>(to_bytes(q)).value(), q);
  // By name as well.
  EXPECT_EQ(from_bytes<Point>(unhex("a2 6178 01 6179 02")).value(), (Point{1, 2, std::nullopt}));
  auto short_point = from_bytes<Point>(unhex("81 01"));
  ASSERT_FALSE(short_point);
  EXPECT_EQ(short_point.error().message, "invalid length 1, expected struct Point with 3 elements");
}

TEST(CborRecord, IntegerKeysNestedRecordsDefaultsAndBorrowedStrings) {
  const Outer o{"top", {{1, "a"}, {-2, "bb"}}, 80, 0.5};
  const auto b = to_bytes(o);
  auto back = from_bytes<Outer>(b);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, o);
  // The borrowed labels point into the input.
  const auto* base = reinterpret_cast<const char*>(b.data());
  // Strictly above the base because container heads come before any label. `b` is a named variable
  // so that it outlives the views in `back`.
  EXPECT_TRUE(back->items[1].label.data() > base && back->items[1].label.data() < base + b.size());
  // Inner is written with integer keys.
  EXPECT_EQ(hex(to_bytes(Inner{7, "z"})), "a2" "00" "07" "01" "617a");

  // Missing optional port keeps the default; ratio 0 is not written and reads back as 0.
  const Outer minimal{"m", {}, 4040, 0};
  EXPECT_EQ(hex(to_bytes(minimal)), "a3" "646e616d65" "616d" "656974656d73" "80" "64706f7274" "190fc8");
  // The input is a temporary that is gone after this statement; `name` owns its text and `items`
  // is empty, so nothing in `m` refers to it.
  auto m = from_bytes<Outer>(unhex("a2 646e616d65 616d 656974656d73 80"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->port, 4040);
  // A nested error.
  auto bad = from_bytes<Outer>(unhex("a2 646e616d65 616d 656974656d73 81 a1 00 61 78"));
  ASSERT_FALSE(bad);
  // The message is the one for the field that failed, without a path through `items`.
  EXPECT_EQ(bad.error().message, "invalid type: string \"x\", expected i32");
  // A borrowed string cannot come from chunks.
  auto chunked = from_bytes<Inner>(unhex("a1 01 7f 6161 ff"));
  ASSERT_FALSE(chunked);
  EXPECT_EQ(chunked.error().kind, ErrorKind::InvalidType);
}

TEST(CborRecord, AdlCodecsForOwnTypes) {
  EXPECT_EQ(hex(to_bytes(Direction::Descending)), "6a44657363656e64696e67");
  EXPECT_EQ(from_bytes<Direction>(unhex("01")).value(), Direction::Descending);
  auto bad = from_bytes<Direction>(unhex("6455702121"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unknown variant `Up!!`, expected `Ascending` or `Descending`");
  EXPECT_EQ(from_bytes<Direction>(unhex("02")).error().message,
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
  // The enumeration forms: a one-entry map whose value says "no content".
  EXPECT_EQ(from_bytes<Direction>(unhex("a1 6941736365 6e64696e67 f6")).value(), Direction::Ascending);
  EXPECT_EQ(from_bytes<Direction>(unhex("a1 6941736365 6e64696e67 f7")).value(), Direction::Ascending);
  EXPECT_EQ(from_bytes<Direction>(unhex("bf 6941736365 6e64696e67 a0 ff")).value(), Direction::Ascending);
  EXPECT_EQ(from_bytes<Direction>(unhex("49 41736365 6e64696e67")).value(), Direction::Ascending);
  // 01 counts as content, which a variant without content cannot take; null, undefined and the
  // empty map above do not count.
  EXPECT_FALSE(from_bytes<Direction>(unhex("a1 6941736365 6e64696e67 01")));
  EXPECT_EQ(from_bytes<Direction>(unhex("81 01")).error().message, "invalid type: sequence, expected enum Direction");
}

TEST(CborBuiltins, IntegersAreRangeChecked) {
  EXPECT_EQ(from_bytes<std::uint8_t>(unhex("18ff")).value(), 255);
  EXPECT_EQ(from_bytes<std::uint8_t>(unhex("190100")).error().message,
            "invalid value: integer `256`, expected u8");
  // A negative integer is stored as n and means -1 - n: 387f is -1 - 127 = -128, the int8_t
  // minimum, and 3880 is -129, one too low.
  EXPECT_EQ(from_bytes<std::int8_t>(unhex("387f")).value(), -128);
  EXPECT_FALSE(from_bytes<std::int8_t>(unhex("3880")));
  EXPECT_EQ(from_bytes<std::int64_t>(unhex("3b7fffffffffffffff")).value(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(from_bytes<std::uint64_t>(unhex("1bffffffffffffffff")).value(), ~0ull);
  // A float head is refused for an integer type even when its value is whole.
  EXPECT_EQ(from_bytes<std::int64_t>(unhex("f93c00")).error().message,
            "invalid type: floating point `1.0`, expected i64");
  // 39 is a negative integer with a two-byte argument: 0x01f3 = 499, and -1 - 499 = -500.
  EXPECT_EQ(hex(to_bytes(std::int16_t{-500})), "3901f3");
}

TEST(CborBuiltins, FloatsAcceptEveryWidthAndIntegers) {
  EXPECT_EQ(from_bytes<double>(unhex("f93e00")).value(), 1.5);
  EXPECT_EQ(from_bytes<double>(unhex("fa47c35000")).value(), 100000.0);
  EXPECT_EQ(from_bytes<double>(unhex("20")).value(), -1.0);
  EXPECT_EQ(from_bytes<float>(unhex("fb3ff8000000000000")).value(), 1.5f);
  EXPECT_FALSE(from_bytes<float>(unhex("fb7e37e43c8800759c")));  // 1e300 does not fit
  EXPECT_EQ(hex(to_bytes(1.5f)), "f93e00");
  // The shortest width that holds the value exactly is written: 1.5 fits a half, while 0.1f needs
  // more than a half's ten fraction bits and takes four bytes.
  EXPECT_EQ(hex(to_bytes(0.1f)), "fa3dcccccd");
}

TEST(CborBuiltins, BytesFromByteStringsOrArraysOfSmallIntegers) {
  EXPECT_EQ(from_bytes<Bytes>(unhex("43010203")).value(), (Bytes{1, 2, 3}));
  EXPECT_EQ(from_bytes<Bytes>(unhex("83010203")).value(), (Bytes{1, 2, 3}));
  EXPECT_EQ(from_bytes<Bytes>(unhex("81190100")).error().message, "invalid value: integer `256`, expected u8");
  EXPECT_EQ(from_bytes<Bytes>(unhex("6161")).error().message, "invalid type: string \"a\", expected byte array");
  using Digest = std::array<std::uint8_t, 4>;
  EXPECT_EQ(from_bytes<Digest>(unhex("4401020304")).value(), (Digest{1, 2, 3, 4}));
  // A fixed-size array needs exactly its own length; a shorter input is not padded.
  EXPECT_EQ(from_bytes<Digest>(unhex("43010203")).error().message, "invalid length 3, expected 4 bytes");
  const Bytes in = unhex("4401020304");
  auto view = from_bytes<std::span<const std::uint8_t>>(in);
  ASSERT_TRUE(view);
  // One byte in, just past the head 44: the span refers to `in` itself, not to a copy.
  EXPECT_EQ(view->data(), in.data() + 1);
}

TEST(CborBuiltins, ContainersRoundTrip) {
  using M = std::map<std::string, std::vector<std::optional<std::int64_t>>>;
  const M m{{"a", {1, std::nullopt, -3}}, {"b", {}}};
  // Inside a container an empty optional becomes null to keep its position: 83 01 f6 22 is [1,
  // null, -3].
  EXPECT_EQ(hex(to_bytes(m)), "a2" "6161" "8301f622" "6162" "80");
  EXPECT_EQ(from_bytes<M>(to_bytes(m)).value(), m);
  // Later duplicates win when the reader is lenient.
  EXPECT_EQ((from_bytes<std::map<std::string, int>>(unhex("a2 6161 01 6161 02")).value()),
            (std::map<std::string, int>{{"a", 2}}));
  EXPECT_FALSE((from_bytes<std::map<std::string, int>>(unhex("a2 6161 01 6161 02"), {.strict_keys = true})));
  using T = std::tuple<int, std::string, bool>;
  EXPECT_EQ(from_bytes<T>(to_bytes(T{1, "x", true})).value(), (T{1, "x", true}));
  EXPECT_EQ(from_bytes<T>(unhex("820161 78")).error().message, "invalid length 2, expected a tuple of size 3");
  EXPECT_EQ(from_bytes<T>(unhex("84 01 6178 f5 00")).error().message, "invalid length 4, expected a tuple of size 3");
  // An indefinite array (9f ... ff) states no count, so its length is settled only when the break
  // is met.
  EXPECT_EQ((from_bytes<std::pair<int, int>>(unhex("9f0102ff")).value()), (std::pair<int, int>{1, 2}));
  // A declared count beyond the input is refused before anything is reserved.
  auto huge = from_bytes<std::vector<Outer>>(unhex("9b 00000000ffffffff a0"));
  ASSERT_FALSE(huge);
  // The head declares 4294967295 elements with one byte left. Reader::read_item compares the two
  // and reports truncated input.
  EXPECT_EQ(huge.error().kind, ErrorKind::EndOfInput);
}

TEST(CborBuiltins, RawKeepsAnItemAsItsBytes) {
  const Bytes in = unhex("82 c1a16161820102 07");
  auto r = from_bytes<std::pair<Raw, int>>(in);
  ASSERT_TRUE(r);
  // c1 is a tag in front of the map, and it is kept as part of the item.
  EXPECT_EQ(hex(r->first.bytes), "c1a16161820102");
  EXPECT_EQ(hex(to_bytes(*r)), hex(in));
}

TEST(CborBuiltins, TrailingDataAfterTheItemIsRefused) {
  auto v = from_bytes<int>(unhex("0505"));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, ErrorKind::TrailingData);
  // The first 05 is a complete item of one byte, so the leftover starts at offset 1.
  EXPECT_EQ(v.error().message, "trailing data at offset 1");
}

}  // namespace
}  // namespace zelto::cbor
