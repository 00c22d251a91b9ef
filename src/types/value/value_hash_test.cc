/*
 * Pins the stable hash stream byte by byte for each variant, then checks which values must hash
 * apart or alike, and that hashing piece by piece matches hashing the collected stream.
 */
#include "types/value/value_hash.h"

#include <limits>

#include <gtest/gtest.h>

#include "test_support/hex.h"
#include "types/value/value_test_util.h"
#include "xxh3/xxh3.h"

namespace zelto::types {
namespace {

using test_support::hex;

TEST(StableHash, KnownStreams) {
  struct Row {
    Value v;
    const char* stream;
  };
  // In the last row, 01 is the array's variant number, 02 and 01 are U64 and its value, 06 and 78
  // ff are the string "x", and the final 02 is the element count.
  const Row rows[] = {
      {Value(), "0800000000000000"},
      {Value::u64(1), "0200000000000000 0100000000000000"},
      {Value::i64(-1), "0300000000000000 ffffffffffffffff"},
      {Value::i64(5), "0300000000000000 0500000000000000"},
      {Value(true), "0500000000000000 01"},
      {Value(false), "0500000000000000 00"},
      {Value("abc"), "0600000000000000 616263ff"},
      {Value(""), "0600000000000000 ff"},
      {Value::binary(std::string_view("abc")), "0700000000000000 616263 0300000000000000"},
      {Value::array(), "0100000000000000 0000000000000000"},
      {Value::object(), "0000000000000000 0000000000000000"},
      {Value::object({{"a", Value()}}), "0000000000000000 61ff 0800000000000000 0100000000000000"},
      {Value(1.5), "0400000000000000 000000000000f83f"},
      {Value(-0.0), "0400000000000000 0000000000000000"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "0400000000000000 000000000000f87f"},
      {Value(-std::numeric_limits<double>::quiet_NaN()), "0400000000000000 000000000000f87f"},
      {Value(std::bit_cast<double>(0x7FF0000000000001ull)), "0400000000000000 000000000000f87f"},
      {Value::array({Value(1), Value("x")}),
       "0100000000000000 0200000000000000 0100000000000000 0600000000000000 78ff 0200000000000000"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(hex(stable_hash_stream(r.v)), hex(test_support::unhex(r.stream))) << r.v;
  }
}

TEST(StableHash, VariantsAndKeyOrder) {
  // Both payloads are 05 and seven zero bytes; the variant numbers, 2 and 3, keep the streams
  // apart.
  EXPECT_NE(stable_hash_xxh3_64(Value::u64(5)), stable_hash_xxh3_64(Value::i64(5)));
  EXPECT_NE(stable_hash_xxh3_64(Value::u64(5)), stable_hash_xxh3_64(Value(5.0)));
  EXPECT_NE(stable_hash_xxh3_64(Value("a")), stable_hash_xxh3_64(Value::binary(std::string_view("a"))));
  // Inserting the same members in opposite orders must not matter, since the walk visits them in
  // key order.
  Value::Object a, b;
  a.emplace("x", Value(1));
  a.emplace("y", Value(2));
  b.emplace("y", Value(2));
  b.emplace("x", Value(1));
  EXPECT_EQ(stable_hash_xxh3_64(Value(a)), stable_hash_xxh3_64(Value(b)));
  // The hasher sees the stream's concatenation, whatever the pieces.
  Value v = Value::object({{"k", Value::array({Value(1.25), Value("s"), Value::binary(std::string_view("\0\1", 2))})}});
  // The nested value makes the hasher take many short updates, while hash64 gets the same bytes in
  // one span.
  auto s = stable_hash_stream(v);
  EXPECT_EQ(stable_hash_xxh3_64(v), xxh3::hash64(s));
}

}  // namespace
}  // namespace zelto::types
