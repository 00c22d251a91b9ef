/*
 * Checks the archived form of Value by exact bytes and by round trip. The helper `archived` writes
 * a value to a buffer, which is then compared as hex or opened with archive::access and read in
 * place. Fixed cases pin node layout, offsets and key order, while seeded random values check that
 * reading or copying from a view gives the same result as working on an owned Value. The last test
 * damages buffers and expects access to refuse them or to give a view that can be walked in full.
 */
#include "types/value/archived_value.h"

#include <limits>

#include <gtest/gtest.h>

#include "test_support/hex.h"
#include "types/value/value_cbor.h"
#include "types/value/value_hash.h"
#include "types/value/value_json.h"
#include "types/value/value_test_util.h"

namespace zelto::types {
namespace {

using test_support::hex;

// A failed write marks the test as failed and gives back an empty buffer, which the damage loop
// below skips.
std::vector<std::uint8_t> archived(const Value& v) {
  auto a = archive::to_archive(v);
  EXPECT_TRUE(a);
  return a ? *a : std::vector<std::uint8_t>{};
}

// The root node: the last 9 bytes.
std::string root_hex(const Value& v) {
  auto a = archived(v);
  return hex(std::span(a).last(9));
}

TEST(ArchivedValue, NodeBytes) {
  struct Row {
    Value v;
    const char* node;
  };
  // The I64 row shows the byte order: -2 is fe followed by seven ff. The text rows show the
  // padding: "" is all ff, and eight letters leave no room for any.
  const Row rows[] = {
      {Value(true), "050100000000000000"},
      {Value(false), "050000000000000000"},
      {Value(), "080000000000000000"},
      {Value::u64(1), "020100000000000000"},
      {Value::i64(-2), "03feffffffffffffff"},
      {Value(1.5), "04000000000000f83f"},
      {Value(-0.0), "040000000000000080"},
      {Value("abc"), "06616263ffffffffff"},
      {Value(""), "06ffffffffffffffff"},
      {Value("abcdefgh"), "066162636465666768"},
  };
  for (const auto& r : rows) EXPECT_EQ(root_hex(r.v), r.node) << r.v;
  // NaN payloads are kept bit for bit.
  const double odd_nan = std::bit_cast<double>(0xFFF0000000000123ull);
  // Compared as hex because == is false for a NaN even against itself.
  EXPECT_EQ(root_hex(Value(odd_nan)), "04230100000000f0ff");
}

TEST(ArchivedValue, OutOfLineTexts) {
  auto a9 = archived(Value("abcdefghi"));
  // Nine bytes are one too many to stay inline, so the text fills 0 to 8, the node starts at 9 and
  // its payload at 10.
  ASSERT_EQ(a9.size(), 9u + 9u);
  EXPECT_EQ(hex(std::span(a9).subspan(10, 4)), "89000000");
  // Offset from the representation's first byte (10) back to the bytes at 0.
  EXPECT_EQ(hex(std::span(a9).subspan(14, 4)), "f6ffffff");
  auto a100 = archived(Value(std::string(100, 'x')));
  // The first byte carries the low six bits of the length under the top bits 10, and the next byte
  // carries the bits above: 100 is 36 + 1 * 64, giving a4 then 01.
  EXPECT_EQ(hex(std::span(a100).subspan(101, 4)), "a4010000");
  auto back = archive::from_archive<Value>(a100);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Value(std::string(100, 'x')));
}

TEST(ArchivedValue, ObjectsInKeyOrder) {
  Value v = Value::object({{"b", Value(1)}, {"a", Value(2)}});
  auto a = archived(v);
  // Two 17-byte entries, then the root node.
  ASSERT_EQ(a.size(), 2u * 17 + 9);
  // One-letter keys sit inline at the start of their entries, so these bytes are the keys
  // themselves, now in order although b was given first.
  EXPECT_EQ(a[0], 'a');
  EXPECT_EQ(a[17], 'b');
  auto view = archive::access<Value>(a);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->to_value(), v);
  ASSERT_TRUE(view->get_field("b"));
  EXPECT_EQ(view->get_field("b")->u64(), 1u);
  EXPECT_FALSE(view->get_field("c"));
}

TEST(ArchivedValue, DirectSerialisationMatchesRebuilt) {
  testing::RandomValues gen(21);
  gen.finite_only = false;
  for (int i = 0; i < 1000; ++i) {
    // The first pass fixes a non-negative I64, so that case is covered whatever the generator
    // yields.
    Value v = i == 0 ? Value::i64(7) : gen.value(4);
    auto a = archived(v);
    auto view = archive::access<Value>(a);
    ASSERT_TRUE(view) << v;
    const Value back = view->to_value();
    // The hash streams are compared because == on Values is false as soon as a NaN is inside.
    EXPECT_EQ(stable_hash_stream(back), stable_hash_stream(v)) << v;
    cbor::Writer w;
    write_cbor(w, *view);
    EXPECT_EQ(hex(w.data()), hex(to_cbor_bytes(back)));
    std::string j;
    append_json(j, *view);
    EXPECT_EQ(j, to_json_string(back));
  }
  // A non-negative I64 node serialises as an unsigned integer.
  auto a = archived(Value::i64(7));
  cbor::Writer w;
  write_cbor(w, *archive::access<Value>(a));
  EXPECT_EQ(hex(w.data()), "07");
}

TEST(ArchivedValue, CopiesFromTheViewWriteTheOwnedBytes) {
  testing::RandomValues gen(33);
  gen.finite_only = false;
  // Keys of 9 to 23 bytes, interned, repeated at several depths; long and empty texts, bytes.
  Value::Object inner{{"a_key_of_twelve", Value(std::string(300, 'x'))}, {"short", Value::binary(std::string_view(""))}};
  // The keys a_key_of_twelve (15 bytes) and another_long_key (16) fall in the interned range,
  // short (5) fits inline, and the 24-byte key lies just past the upper bound. Using `inner` twice
  // repeats its keys at two depths.
  Value::Object outer{{"a_key_of_twelve", Value(inner)},
                      {"another_long_key", Value::array({Value(inner), Value(""), Value::binary(std::string_view("\x01\x02"))})},
                      {"twenty_four_byte_key_xyz", Value(std::bit_cast<double>(0xFFF0000000000123ull))}};
  for (int i = 0; i < 600; ++i) {
    const Value v = i == 0 ? Value(outer) : gen.value(4);
    const auto a = archived(v);
    const auto view = archive::access<Value>(a);
    ASSERT_TRUE(view) << v;
    for (bool interning : {false, true}) {
      const auto want = testing::archived_twice(v, std::optional<ArchivedValue>{}, interning);
      // Two failed writes would both be empty and compare equal, so an empty result stops the test
      // here.
      ASSERT_FALSE(want.empty());
      EXPECT_EQ(testing::archived_twice(v, std::optional(*view), interning), want) << v;
    }
  }
}

TEST(ArchivedValue, Truthiness) {
  struct Row {
    Value v;
    bool truthy;
  };
  // Containers count by size, not content: an array holding one Null is truthy.
  const Row rows[] = {
      {Value(""), false},
      {Value(0), false},
      {Value(0.0), false},
      {Value(), false},
      {Value::i64(0), false},
      {Value::array(), false},
      {Value::object(), false},
      {Value::binary(std::string_view("")), false},
      {Value(false), false},
      {Value(std::numeric_limits<double>::quiet_NaN()), true},
      {Value::array({Value()}), true},
      {Value("x"), true},
      {Value(-1), true},
      {Value(true), true},
  };
  for (const auto& r : rows) {
    // The buffer needs a name because the view points into it and must not outlive it.
    auto a = archived(r.v);
    EXPECT_EQ(archive::access<Value>(a)->old_builder_is_truthy(), r.truthy) << r.v;
  }
}

TEST(ArchivedValue, ValidationRefusesDamage) {
  auto bad = [](std::vector<std::uint8_t> b) { return !archive::access<Value>(b); };
  EXPECT_TRUE(bad({}));
  EXPECT_TRUE(bad({0x02, 0, 0}));
  EXPECT_TRUE(bad(test_support::unhex("090000000000000000")));  // unknown tag
  EXPECT_TRUE(bad(test_support::unhex("050200000000000000")));  // bool 2
  // f0ffffff is -16; counted from the payload at 1, the element would start at -15.
  EXPECT_TRUE(bad(test_support::unhex("01f0ffffff01000000")));  // element before the buffer
  EXPECT_TRUE(bad(test_support::unhex("0700000000ffffffff")));  // byte string past the end
  // Keys out of order.
  auto a = archived(Value::object({{"a", Value(1)}, {"b", Value(2)}}));
  // Only the inline key letters change places, so the entries now read b, a while all offsets and
  // tags stay valid.
  std::swap(a[0], a[17]);
  EXPECT_TRUE(bad(a));
  // Random damage never reads outside the buffer (ASan watches) and never aborts.
  testing::RandomValues gen(4);
  for (int i = 0; i < 300; ++i) {
    auto b = archived(gen.value(4));
    if (b.empty()) continue;
    // Flips one bit of one byte.
    b[gen.pick(b.size())] ^= static_cast<std::uint8_t>(1u << gen.pick(8));
    auto view = archive::access<Value>(b);
    // Some flips, such as one inside a number, leave a valid buffer. Writing and rebuilding then
    // visit the whole tree, so a bad offset that validation let through would show up here.
    if (view) {
      cbor::Writer w;
      write_cbor(w, *view);
      (void)view->to_value();
    }
  }
}

}  // namespace
}  // namespace zelto::types
