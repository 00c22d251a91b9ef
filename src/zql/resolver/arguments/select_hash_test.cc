/*
 * Pins the exact bytes hash_value feeds to a hasher, by collecting them in a string where a hash
 * would mix them.
 */
#include "zql/resolver/arguments/select_hash.h"

#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <string>

#include "types/value/value.h"

namespace zelto::zql::resolver {
namespace {

using types::Value;

Value::Object obj(std::string_view json) {
  auto v = Value::from_json_str(json);
  EXPECT_TRUE(v) << json;
  return std::move(v->object_ref());
}

TEST(SelectHash, HashValueStreams) {
  struct Collect {
    std::string bytes;
    void update(std::span<const std::uint8_t> s) { bytes.append(s.begin(), s.end()); }
  };
  const auto stream = [](const Value& v) {
    Collect c;
    hash_value(v, c);
    return c.bytes;
  };
  EXPECT_EQ(stream(Value::u64(5)), stream(Value::i64(5)));
  EXPECT_NE(stream(Value(1.0)), stream(Value::u64(1)));
  using namespace std::string_literals;
  EXPECT_EQ(stream(Value(1.0)), "1\xff"s);
  EXPECT_EQ(stream(Value(1e21)), "1000000000000000000000\xff"s);
  EXPECT_EQ(stream(Value(-0.0)), "-0\xff"s);
  EXPECT_EQ(stream(Value(0.1)), "0.1\xff"s);
  EXPECT_EQ(stream(Value(std::nan(""))), "NaN\xff"s);
  EXPECT_EQ(stream(Value(-INFINITY)), "-inf\xff"s);
  EXPECT_EQ(stream(Value::null()), "$$null$$\xff"s);
  // The array adds no bytes of its own: its 1 is eight bytes, low byte first, and "s" follows
  // directly. The literal is split before b because "\x01b" would read as one escape.
  EXPECT_EQ(stream(Value(obj(R"({"a":true,"b":[1,"s"]})"))),
            "a\xff\x01"s + "b\xff"s + "\x01\0\0\0\0\0\0\0"s + "s\xff"s);
  // The length comes first as eight bytes, so no closing 0xff follows the data.
  EXPECT_EQ(stream(Value::binary("xy")), "\x02\0\0\0\0\0\0\0xy"s);
}

}  // namespace
}  // namespace zelto::zql::resolver
