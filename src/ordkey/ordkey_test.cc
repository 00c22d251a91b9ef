/*
 * Pins the key format to literal hex and checks the writer, the reader and a separately coded
 * value order against each other. Tables fix value to key, key to value and key to error; other
 * tests take single reader functions, nesting depth and number fields. The ordering tests draw
 * seeded random values, let the sqlite3 program sort their keys as BLOBs, sort the values with
 * key_order and require the same sequence, so sqlite3 has to be runnable. key_order and its
 * helpers restate the order without looking at key bytes, and must change together with the tags.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "ordkey/de.h"
#include "ordkey/number.h"
#include "ordkey/se.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "types/value/value.h"
#include "types/value/value_test_util.h"

namespace zelto::ordkey {
namespace {

using types::Value;
using types::ValueKind;
using test_support::hex;
using test_support::unhex;

// Negating this sets the sign bit, so kNaN and -kNaN are two bit patterns that have to end in one
// key.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

Value arr(std::initializer_list<Value> l) { return Value::array(Value::Array(l)); }

std::string key_hex(const Value& v, bool number_mode = false) { return hex(se::value_key(v, number_mode)); }

// 300 is 0x012c, two bytes, hence tag 0x14 + 2 = 0x16. -300 keeps the low two bytes of its two's
// complement, fed4, under tag 0x14 - 2 = 0x12. The double 1.5 is 3ff8000000000000 and starts with
// bff8 once its sign bit is flipped; -1.5 is bff8000000000000 and is inverted to 4007ffffffffffff.
TEST(OrdKey, WorkedExamples) {
  struct Row {
    Value v;
    // Spaces may group the digits and are dropped before the comparison; the letter case has to be
    // the one hex() gives.
    const char* key;
    bool number_mode;
  };
  const Row rows[] = {
      {Value(), "01", false},
      {Value(false), "04", false},
      {Value(true), "05", false},
      {Value(0), "14", false},
      {Value(1), "1501", false},
      {Value(300), "16012c", false},
      {Value(255), "15ff", false},
      {Value(256), "160100", false},
      {Value::u64(UINT64_MAX), "1cffffffffffffffff", false},
      {Value(-1), "13ff", false},
      {Value(-255), "1301", false},
      {Value(-256), "12ff00", false},
      {Value(-300), "12fed4", false},
      {Value::i64(INT64_MIN), "0c8000000000000000", false},
      {Value::i64(5), "1505", false},
      {Value::u64(5), "1505", false},
      {Value(1.5), "07bff8000000000000", false},
      {Value(-1.5), "074007ffffffffffff", false},
      {Value(0.0), "078000000000000000", false},
      {Value(-0.0), "078000000000000000", false},
      {Value(kNaN), "07fff8000000000000", false},
      {Value(-kNaN), "07fff8000000000000", false},
      {Value("ab"), "03616200", false},
      {Value(""), "0300", false},
      {Value(std::string("a\0b", 3)), "036100ff6200", false},
      {Value::binary(std::string_view("\0\1", 2)), "0200ff0100", false},
      {arr({Value(1), Value("a")}), "081501036100" "00", false},
      {arr({}), "0800", false},
      {Value::object({{"a", Value(true)}}), "1d0361000500", false},
      {Value(0), "2180000000000000000000", true},
      {Value(1), "2183ff8000000000000000", true},
      {Value(1.0), "2183ff8000000000000000", true},
      {Value(3), "21840 0c000000000000000", true},
      {Value(3.0), "218400c000000000000000", true},
      {Value(0.5), "2183fe8000000000000000", true},
      {Value(-1), "217c007fffffffffffffff", true},
      {Value(-1.0), "217c007fffffffffffffff", true},
      {Value::i64(INT64_MIN), "217bc17fffffffffffffff", true},
      {Value::u64((1ull << 53) + 1), "2184348000000000000400", true},
      {Value(-0.0), "2180000000000000000000", true},
      {Value(kInf), "2187ff0000000000000000", true},
      {Value(-kInf), "217800ffffffffffffffff", true},
      {Value(kNaN), "2187ff8000000000000000", true},
  };
  for (const auto& r : rows) {
    std::string want;
    for (const char* c = r.key; *c; ++c) {
      if (*c != ' ') want.push_back(*c);
    }
    EXPECT_EQ(key_hex(r.v, r.number_mode), want) << r.v << (r.number_mode ? " (number mode)" : "");
  }
}

// Several rows are forms the reader takes although serialize_value does not write them: an f32, a
// map key tagged as bytes, a positive number under a negative tag, and a map that names one key
// twice. In that map the later entry wins, so "a" ends as 0 and not as true.
TEST(OrdKey, ReadsBack) {
  struct Row {
    const char* key;
    Value v;
  };
  const Row rows[] = {
      {"1501ffff", Value(1)},  // trailing bytes ignored
      {"14", Value(0)},
      {"13ff", Value(-1)},
      {"0c8000000000000000", Value::i64(INT64_MIN)},
      {"0c0000000000000005", Value::u64(5)},  // a non-negative 8-byte negative form
      {"1cffffffffffffffff", Value::u64(UINT64_MAX)},
      {"07bff8000000000000", Value(1.5)},
      {"06bfc00000", Value(1.5)},
      {"03616200", Value("ab")},
      {"036100ff6200", Value(std::string("a\0b", 3))},
      {"0200ff0100", Value::binary(std::string_view("\0\1", 2))},
      {"081501036100" "00", arr({Value(1), Value("a")})},
      {"1d0361000500", Value::object({{"a", Value(true)}})},
      {"1d036100050361001400", Value::object({{"a", Value(0)}})},
      {"1d02610005" "00", Value::object({{"a", Value(true)}})},
      {"218400c000000000000000", Value::u64(3)},
      {"217c007fffffffffffffff", Value::i64(-1)},
      {"2183fe8000000000000000", Value(0.5)},
      {"2184348000000000000400", Value::u64((1ull << 53) + 1)},
      {"217bc17fffffffffffffff", Value::i64(INT64_MIN)},
      {"2180000000000000000000", Value::u64(0)},
      {"01", Value()},
  };
  for (const auto& r : rows) {
    auto got = de::from_slice(unhex(r.key));
    ASSERT_TRUE(got) << r.key << ": " << got.error().to_string();
    EXPECT_EQ(*got, r.v) << r.key;
  }
  // Escapes beyond the inline room of the scratch list.
  std::string many(300, '\0');
  // The x after 300 escaped zeros shows that the bytes behind the last escape are kept as well.
  many += "x";
  auto k = se::value_key(Value(many));
  EXPECT_EQ(de::from_slice(k), Value(many));
  auto b = se::value_key(Value::binary(std::string_view(many)));
  EXPECT_EQ(de::from_slice(b), Value::binary(std::string_view(many)));
}

TEST(OrdKey, Refusals) {
  struct Row {
    const char* key;
    // The full error text is compared, so rewording a message in the reader breaks its row.
    std::string error;
  };
  // 036100ff runs out of input because 00 FF is an escaped zero and no terminator follows. 03ff00
  // is complete, but a lone FF is not UTF-8. In 1d03610000 the value of "a" would start with 00,
  // which ends a container and starts no value. The infinity and NaN rows are well formed, and
  // those tagged 07 and 21 are what the writer gives; from_slice refuses the value, not the form.
  const Row rows[] = {
      {"", "UnexpectedEof"},
      {"00", "CantDecode"},
      {"09", "CantDecode"},
      {"1e", "CantDecode"},
      {"ff", "CantDecode"},
      {"036100ff", "UnexpectedEof"},
      {"0361", "UnexpectedEof"},
      {"03ff00", "InvalidUtf8"},
      {"081501", "UnexpectedEof"},
      {"1d036100", "UnexpectedEof"},
      {"1d03610000", "CantDecode"},
      {"21800000", "UnexpectedEof"},
      {"1601", "UnexpectedEof"},
      {"12ff", "UnexpectedEof"},
      {"07bff8", "UnexpectedEof"},
      {"2188000000000000000000", "CantDecode"},   // exponent above 0x7FF
      {"2187ff0000000000000001", "CantDecode"},   // infinity exponent, other mantissa
      {"217800 7fffffffffffffff", "CantDecode"},  // negative NaN
      // Number forms the writer never gives, each one bit or one shift away from a form it does.
      {"218403 c000000000000001", "CantDecode"},  // 24 with a stray low bit
      {"218000 000000000000000e", "CantDecode"},  // below the smallest subnormal's unit
      {"218000 0000000000000800", "CantDecode"},  // subnormal with bits under its 12 zero bits
      {"2183ff 8000000000000400", "CantDecode"},  // 1.0 with a bit under the double's precision
      {"218400 4000000000000000", "CantDecode"},  // 1 with the top mantissa bit clear
      {"217fff ffffffffffffffff", "CantDecode"},  // negative zero
      {"217c00 7ffffffffffffffe", "CantDecode"},  // -1 with a stray low bit
      {"07fff0000000000000", "Custom(\"Non finite float value\")"},
      {"07000fffffffffffff", "Custom(\"Non finite float value\")"},
      {"06ff800000", "Custom(\"Non finite float value\")"},
      {"2187ff8000000000000000", "Custom(\"Non finite float value\")"},
      {"2187ff0000000000000000", "Custom(\"Non finite float value\")"},
      {"1d150105" "00", "Custom(\"invalid type: U64, expected a string\")"},
      {"1d02ff0005" "00", "Custom(\"invalid value: byte array, expected a string\")"},
  };
  for (const auto& r : rows) {
    std::string h;
    for (const char* c = r.key; *c; ++c) {
      if (*c != ' ') h.push_back(*c);
    }
    auto got = de::from_slice(unhex(h));
    ASSERT_FALSE(got) << r.key << " read as " << *got;
    EXPECT_EQ(got.error().to_string(), r.error) << r.key;
  }
}

TEST(OrdKey, DepthLimit) {
  // Gives n containers, each inside the one before, closed by n end bytes. Two maps come out as 1d
  // 03 00 1d 00 00.
  auto nested = [](std::size_t n, std::uint8_t open) {
    std::vector<std::uint8_t> k(n, open);
    if (open == se::kMap) {
      // {"": {"": ... }}: each level is a key then the next map.
      k.clear();
      for (std::size_t i = 0; i < n; ++i) {
        k.push_back(se::kMap);
        // The innermost map gets no key: its end byte would then stand where a value must start,
        // and the input would fail for that reason instead of its depth.
        if (i + 1 < n) {
          k.push_back(se::kText);
          k.push_back(0);
        }
      }
    }
    k.insert(k.end(), n, 0x00);
    return k;
  };
  // Both sides of the limit are pinned for both container kinds. The 129-level inputs are
  // otherwise well formed, so depth is the only reason left to refuse them.
  EXPECT_TRUE(de::from_slice(nested(128, se::kSeq)));
  EXPECT_EQ(de::from_slice(nested(129, se::kSeq)).error().kind, ErrorKind::TooDeep);
  EXPECT_TRUE(de::from_slice(nested(128, se::kMap)));
  EXPECT_EQ(de::from_slice(nested(129, se::kMap)).error().kind, ErrorKind::TooDeep);
  // Far deeper input is refused without exhausting the stack.
  EXPECT_EQ(de::from_slice(std::vector<std::uint8_t>(1 << 20, se::kSeq)).error().kind, ErrorKind::TooDeep);
}

// The terminator is consumed too: 61 62 63 00 62 00 61 gives "abc" and leaves three bytes. A
// result can borrow from the input only when nothing is escaped; with 00 FF pairs the FF bytes
// have to go, which needs a string of its own.
TEST(OrdKey, EscapedStringsAndViews) {
  std::vector<std::uint8_t> in = unhex("61626300620061");
  de::Bytes view(in);
  de::EscapePositions esc;
  auto s = de::pop_until_terminator(view, esc);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->is_borrowed());
  EXPECT_EQ(s->str(), "abc");
  EXPECT_EQ(view.size(), 3u);
  in = unhex("6100ff00ff6200");
  // Assigning to the vector may replace its storage, so the view is taken again before each read,
  // and the borrowed result of the first call must not be used any more.
  view = de::Bytes(in);
  s = de::pop_until_terminator(view, esc);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->is_borrowed());
  EXPECT_EQ(s->str(), std::string("a\0\0b", 4));
  EXPECT_TRUE(view.empty());
  // A 00 that is the last byte terminates.
  in = unhex("6100");
  view = de::Bytes(in);
  // The same position list serves all three calls, so escapes found in the previous string must
  // not leak into this one.
  EXPECT_EQ(de::pop_until_terminator(view, esc)->str(), "a");
}

// The integer readers take 1 to 8 bytes; the tags give no other count, so any other is a
// caller's broken invariant.
TEST(OrdKeyDeathTest, IntegerReadersRefuseCountsOutsideOneToEight) {
  // Sixteen bytes are enough even for a count of 9, so the count check is what fails and not a
  // lack of input.
  const std::vector<std::uint8_t> in(16, 0x01);
  for (std::size_t count : {std::size_t{0}, std::size_t{9}}) {
    // The message is matched as well, so renaming mag in the reader breaks this test.
    EXPECT_DEATH((void)de::Deserializer(in).pop_u64(count), "assertion failed: mag >= 1 && mag <= 8") << count;
    EXPECT_DEATH((void)de::Deserializer(in).pop_i64(count), "assertion failed: mag >= 1 && mag <= 8") << count;
  }
  de::Deserializer d(in);
  EXPECT_EQ(d.pop_u64(8), 0x0101010101010101u);
  // The byte 01 alone reads as -255: pop_i64 fills the missing high bytes with ones, which undoes
  // the writer's cut to the low bytes (-255 is written as 13 01).
  EXPECT_EQ(d.pop_i64(1), static_cast<std::int64_t>(0xFFFFFFFFFFFFFF01u));
}

TEST(OrdKey, NumberFields) {
  using number::Number;
  // Takes the ten bytes without the tag. The span has a fixed size, so a shorter literal would be
  // read past its end.
  auto num = [](const char* h) {
    auto b = unhex(h);
    return Number::from_bytes(std::span<const std::uint8_t, 10>(b.data(), 10));
  };
  // The exponent field gives E = 0x3ff = 1023 and the mantissa is 2^63, so the value is 2^63 ×
  // 2^(1023 − 1086) = 1. One exponent lower is 0.5, which no integer can hold.
  EXPECT_EQ(num("83ff8000000000000000")->to_u64(), 1u);
  EXPECT_EQ(num("83fe8000000000000000")->to_u64(), std::nullopt);
  EXPECT_EQ(num("83fe8000000000000000")->to_f64(), 0.5);
  EXPECT_EQ(num("7c007fffffffffffffff")->to_i64(), -1);
  EXPECT_EQ(num("7c007fffffffffffffff")->to_u64(), std::nullopt);
  // For a negative number both fields are undone first: 0x7bc1 ^ 0x7fff = 0x43e = 1086, and the
  // inverted mantissa is 2^63, so the value is -2^63.
  EXPECT_EQ(num("7bc17fffffffffffffff")->to_i64(), INT64_MIN);
  EXPECT_EQ(num("7bc17fffffffffffffff")->to_f64(), -9223372036854775808.0);
  // 2^64 - 1 and 2^64.
  EXPECT_EQ(num("843effffffffffffffff")->to_u64(), UINT64_MAX);
  // E is 0x43f = 1087 here, so 2^63 is doubled to 2^64, one more than a u64 holds, while the
  // double is exact.
  EXPECT_EQ(num("843f8000000000000000")->to_u64(), std::nullopt);
  EXPECT_EQ(num("843f8000000000000000")->to_f64(), 18446744073709551616.0);
  // from_bytes does not ask for the writer's form. The smallest subnormal has mantissa 2^12, so a
  // mantissa of 1 lies below that unit and reads as zero, while 0x1000 on the next line gives the
  // double with bits 1.
  EXPECT_EQ(num("80000000000000000001")->to_f64(), std::bit_cast<double>(std::uint64_t{0}));
  EXPECT_EQ(num("80000000000000001000")->to_f64(), std::bit_cast<double>(std::uint64_t{1}));
  EXPECT_FALSE(num("88000000000000000000"));
  EXPECT_FALSE(num("78008000000000000000"));
  // Integers and floats of equal value give one key; numbers round-trip through the reader.
  types::testing::RandomValues gen(13);
  for (int i = 0; i < 3000; ++i) {
    const double x = gen.any_double();
    // Infinities and NaN have keys, but from_slice refuses them.
    if (!std::isfinite(x)) continue;
    auto k = se::value_key(Value(x), true);
    auto back = de::from_slice(k);
    ASSERT_TRUE(back) << x;
    // A whole double that fits 64 bits comes back as an integer: 1.0 reads as the u64 1. Its bits
    // can't be compared then, so the integer is written again and has to give the same key.
    if (back->is_f64()) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*back->if_f64()), std::bit_cast<std::uint64_t>(x == 0 ? 0.0 : x)) << x;
    } else {
      EXPECT_EQ(se::value_key(*back, true), k) << x;
      EXPECT_EQ(std::trunc(x), x);
    }
    // Integers exactly representable as doubles.
    const std::int64_t n = static_cast<std::int64_t>(gen.rng() >> 11) - (std::int64_t{1} << 52);
    // n lies between -2^52 and 2^52 - 1, where the cast to double is exact. Beyond 2^53 the cast
    // could round, and the two keys would rightly differ.
    EXPECT_EQ(se::value_key(Value(n), true), se::value_key(Value(static_cast<double>(n)), true)) << n;
  }
}

// ---------------------------------------------------------------------------------------------
// Ordering: sqlite3's ORDER BY over the key bytes as BLOBs against the values' own order.

int rank(const Value& v, bool number_mode) {
  // The ranks follow the tag bytes, so false and true differ and sequences (08) come before
  // negative integers (0C to 13). An I64 may hold a non-negative number and then shares rank 8
  // with U64. In number mode all numbers share one rank above Object, because tag 21 is larger
  // than 1d.
  switch (v.kind()) {
    case ValueKind::Null: return 0;
    case ValueKind::Binary: return 1;
    case ValueKind::String: return 2;
    case ValueKind::Bool: return *v.if_bool() ? 4 : 3;
    case ValueKind::F64: return number_mode ? 20 : 5;
    case ValueKind::Array: return 6;
    case ValueKind::I64:
      if (number_mode) return 20;
      return *v.if_i64() < 0 ? 7 : 8;
    case ValueKind::U64: return number_mode ? 20 : 8;
    case ValueKind::Object: return 10;
  }
  return 0;
}

// Numbers as exact (value) order with NaN last; integers compared among themselves exactly.
int cmp_numbers(const Value& a, const Value& b) {
  auto nan = [](const Value& v) { return v.is_f64() && std::isnan(*v.if_f64()); };
  // Two NaNs tie whatever their sign, as they share a key, and a NaN goes above +∞.
  if (nan(a) || nan(b)) return nan(a) == nan(b) ? 0 : (nan(a) ? 1 : -1);
  // A plain double would make 2^53 and 2^53 + 1 equal although their keys differ.
  auto as_ld = [](const Value& v) -> long double {
    if (v.is_u64()) return static_cast<long double>(*v.if_u64());
    if (v.is_i64()) return static_cast<long double>(*v.if_i64());
    return static_cast<long double>(*v.if_f64());
  };
  const long double x = as_ld(a), y = as_ld(b);  // 64-bit mantissa: exact for all of these
  return x < y ? -1 : (x > y ? 1 : 0);
}

// string_view compares chars as unsigned bytes and puts a prefix first, just as the keys are
// ordered; a signed comparison would put bytes from 0x80 up below ASCII.
int cmp_bytes(std::string_view a, std::string_view b) {
  auto c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Negative, zero or positive as a sorts before, with or after b. Equal ranks don't mean equal
// kinds, since an I64 can meet a U64 or, in number mode, an F64, so the switch sends all numbers
// to cmp_numbers, which takes mixed pairs.
int key_order(const Value& a, const Value& b, bool nm) {
  const int ra = rank(a, nm), rb = rank(b, nm);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (a.kind()) {
    case ValueKind::Binary:
      return cmp_bytes({reinterpret_cast<const char*>(a.binary_ref().data()), a.binary_ref().size()},
                       {reinterpret_cast<const char*>(b.binary_ref().data()), b.binary_ref().size()});
    case ValueKind::String: return cmp_bytes(a.string_ref(), b.string_ref());
    case ValueKind::Array: {
      const auto& x = a.array_ref();
      const auto& y = b.array_ref();
      for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
        if (int c = key_order(x[i], y[i], nm)) return c;
      }
      // When one array is the start of the other, the shorter goes first: its end byte 00 meets a
      // value tag, and those start at 01.
      return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
    }
    case ValueKind::Object: {
      // Key and value are compared pair by pair, as they are written. Comparing all the keys first
      // would give another order: {a: 2, b: 0} has to follow {a: 1, c: 0}.
      auto i = a.object_ref().begin(), j = b.object_ref().begin();
      for (; i != a.object_ref().end() && j != b.object_ref().end(); ++i, ++j) {
        if (int c = cmp_bytes(i->first, j->first)) return c;
        if (int c = key_order(i->second, j->second, nm)) return c;
      }
      if (i != a.object_ref().end()) return 1;
      if (j != b.object_ref().end()) return -1;
      return 0;
    }
    case ValueKind::Null:
    case ValueKind::Bool: return 0;
    default: return cmp_numbers(a, b);
  }
}

Value random_key_value(types::testing::RandomValues& gen, int depth, bool numbers_only) {
  if (numbers_only) {
    switch (gen.pick(5)) {
      case 0: return Value::u64(gen.rng() >> gen.pick(64));
      // Starting from -1 reaches INT64_MIN without overflow: the largest 63-bit draw gives -1 -
      // (2^63 - 1).
      case 1: return Value::i64(-1 - static_cast<std::int64_t>((gen.rng() >> 1) >> gen.pick(63)));
      // Quarters from -5 to 5 meet the small integers of the next case on purpose of ties: 8 / 4.0
      // and 2 share a key in number mode.
      case 2: return Value(static_cast<double>(static_cast<std::int64_t>(gen.pick(41)) - 20) / 4.0);
      case 3: return Value(static_cast<std::int64_t>(gen.pick(41)) - 20);
      default: {
        // These sit on edges: both zeros, the smallest subnormals, 2^64 just past the u64 range,
        // and -2^63. The last literal has no exact double and rounds to 2^53.
        const double specials[] = {kNaN, -kNaN, kInf, -kInf, 0.0, -0.0, 5e-324, -5e-324, 18446744073709551616.0,
                                   -9223372036854775808.0, 9007199254740993.0};
        return gen.pick(2) ? Value(specials[gen.pick(11)]) : Value(gen.any_double());
      }
    }
  }
  // Depth falls by one per level, so nesting ends far below the reader's limit.
  if (depth > 0 && gen.pick(5) == 0) {
    Value::Array a;
    for (std::uint64_t i = gen.pick(4); i > 0; --i) a.push_back(random_key_value(gen, depth - 1, false));
    return Value(std::move(a));
  }
  if (depth > 0 && gen.pick(10) == 0) {
    Value::Object o;
    for (std::uint64_t i = gen.pick(3); i > 0; --i) o.insert_or_assign(gen.any_text(), random_key_value(gen, depth - 1, false));
    return Value(std::move(o));
  }
  // Sends a third of the remaining draws to the number cases, so that numbers often meet inside
  // mixed data as well.
  if (gen.pick(3) == 0) return random_key_value(gen, 0, true);
  return gen.scalar();
}

void check_sqlite_order(bool number_mode, bool numbers_only, std::uint64_t seed) {
  types::testing::RandomValues gen(seed);
  gen.finite_only = false;
  std::vector<Value> values;
  std::string sql = "CREATE TABLE t(id INTEGER, k BLOB);\nBEGIN;\n";
  for (int i = 0; i < 600; ++i) {
    values.push_back(random_key_value(gen, 3, numbers_only));
    sql += "INSERT INTO t VALUES(" + std::to_string(i) + ", X'" + hex(se::value_key(values.back(), number_mode)) + "');\n";
  }
  // SQLite compares BLOBs byte by byte with a prefix first. Equal keys are common here, and the id
  // makes their order definite; the sort below breaks ties by index in the same way.
  sql += "COMMIT;\nSELECT id FROM t ORDER BY k, id;\n";
  int status = 0;
  const std::string out = test_support::run_with_input("sqlite3 :memory:", sql, &status);
  ASSERT_EQ(status, 0) << out;
  std::vector<int> got;
  std::istringstream s(out);
  for (int id; s >> id;) got.push_back(id);
  std::vector<int> want(values.size());
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<int>(i);
  std::sort(want.begin(), want.end(), [&](int a, int b) {
    const int c = key_order(values[a], values[b], number_mode);
    return c < 0 || (c == 0 && a < b);
  });
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got[i], want[i]) << "position " << i << ": sqlite has " << values[got[i]] << ", expected "
                               << values[want[i]];
  }
  // Every key reads back to a value with the same key.
  for (const auto& v : values) {
    auto k = se::value_key(v, number_mode);
    auto back = de::from_slice(k);
    // An infinity or NaN, even deep in an array, is the only accepted reason for a key not to read
    // back.
    if (!back) {
      EXPECT_EQ(back.error().to_string(), "Custom(\"Non finite float value\")") << v;
      continue;
    }
    // Keys are compared instead of values, since the kind may change on the way: in number mode
    // 2.0 comes back as an integer.
    EXPECT_EQ(hex(se::value_key(*back, number_mode)), hex(k)) << v;
  }
}

TEST(OrdKey, SqliteOrderMixedKinds) { check_sqlite_order(false, false, 1); }
// Outside number mode each float sorts before every integer, as tag 07 is below 0C; 1.5 comes
// before -300.
TEST(OrdKey, SqliteOrderNumbersOwnForms) { check_sqlite_order(false, true, 2); }
TEST(OrdKey, SqliteOrderNumberMode) { check_sqlite_order(true, true, 3); }
TEST(OrdKey, SqliteOrderNumberModeMixed) { check_sqlite_order(true, false, 4); }

// After a terminator comes the end of the key, an end byte or a tag, all below the FF that marks
// an escape. So 08 03 61 00 1c … stays below 08 03 61 00 ff …, however large the element behind
// "a" is.
TEST(OrdKey, PrefixRules) {
  auto k = [](const Value& v) { return se::value_key(v); };
  EXPECT_LT(k(Value("a")), k(Value(std::string("a\0", 2))));
  EXPECT_LT(k(Value(std::string("a\0", 2))), k(Value("ab")));
  EXPECT_LT(k(arr({Value("a"), Value::u64(UINT64_MAX)})), k(arr({Value(std::string("a\0", 2))})));
  EXPECT_LT(k(arr({Value(1)})), k(arr({Value(1), Value(2)})));
  EXPECT_LT(k(Value(-256)), k(Value(-255)));
}

}  // namespace
}  // namespace zelto::ordkey
