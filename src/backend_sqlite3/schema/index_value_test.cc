/*
 * Checks the key encoding from four sides: exact bytes, values read back, refusal of malformed
 * input, and sort order. The fixed tables pin single cases, while seeded random values cover
 * combinations of nested kinds. Order is judged by running the sqlite3 command-line tool on the
 * encoded blobs and comparing its row order with the collation function, so that test needs the
 * tool to be installed.
 */
#include "backend_sqlite3/schema/index_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/hex.h"
#include "test_support/run.h"
#include "types/value/value_ord.h"
#include "types/value/value_test_util.h"

namespace zelto::backend_sqlite3 {
namespace {

using types::Value;
using test_support::hex;
using test_support::unhex;

std::string enc_hex(const IndexKeyValue& v) { return hex(EncodedIndexValue::to_vec(v)); }

// Decodes input that should hold exactly one value. A refusal or leftover bytes is recorded as a
// non-fatal failure, so a table loop carries on with its remaining cases; after a refusal the
// result is a default-constructed key value.
IndexKeyValue decode_all(const std::vector<std::uint8_t>& bytes) {
  auto r = EncodedIndexValue::from_vec(bytes);
  EXPECT_TRUE(r.has_value()) << hex(bytes) << ": " << (r ? "" : r.error().message);
  if (!r) return {};
  EXPECT_TRUE(r->second.empty()) << hex(bytes);
  return std::move(r->first);
}

// Builds an object from a literal list; if a key is repeated, the last member wins.
Value obj(std::initializer_list<std::pair<std::string, Value>> members) {
  Value::Object o;
  for (const auto& [k, v] : members) o.insert_or_assign(k, v);
  return Value(std::move(o));
}

// Taking a string_view with an explicit length keeps embedded zeros. Passed as a plain literal,
// "a\0" would be cut at its first zero and become "a".
std::string s(std::string_view text) { return std::string(text); }

// Pins the stored format byte for byte. A failure here after an encoder change means that keys
// already in index tables no longer match newly written ones.
TEST(EncodedIndexValue, FixedEncodings) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    IndexKeyValue value;
    std::string hex;
  };
  // {"a": true} reads as 60 object, 01 member start, 61 00 the key and its terminator, 10 01 true,
  // 00 end of object. In the numbers, 0.5, 1 and 2 begin 83fe, 83ff and 8400 after the tag, so
  // they already sort by their leading bytes. The bytes of -1 after the tag are those of 1 with
  // every bit flipped, which places it below zero.
  const Case cases[] = {
      {Value(false), "1000"},
      {Value(true), "1001"},
      {Value::u64(1), "20 2183ff 8000000000000000"},
      {Value::i64(1), "20 2183ff 8000000000000000"},
      {Value(1.0), "20 2183ff 8000000000000000"},
      {Value::u64(2), "20 218400 8000000000000000"},
      {Value(0.5), "20 2183fe 8000000000000000"},
      {Value::i64(-1), "20 217c00 7fffffffffffffff"},
      {Value::u64(0), "20 218000 0000000000000000"},
      {Value(-0.0), "20 218000 0000000000000000"},
      {Value(inf), "20 2187ff 0000000000000000"},
      {Value(-inf), "20 217800 ffffffffffffffff"},
      {Value(std::nan("")), "20 2187ff 8000000000000000"},
      {Value::binary(std::vector<std::uint8_t>{1, 0, 2}), "30 01 00ff 02 00"},
      {Value(""), "40 00"},
      {Value(s(std::string_view("a\0", 2))), "40 61 00ff 00"},
      {Value(Value::Array{}), "50 00"},
      {Value(Value::Array{Value(true), Value()}), "50 1001 70 00"},
      {Value(Value::Object{}), "60 00"},
      {obj({{"a", Value(true)}}), "60 01 61 00 1001 00"},
      {obj({{"", Value()}}), "60 01 00 70 00"},
      {obj({{s(std::string_view("\0", 1)), Value()}}), "60 01 00ff 00 70 00"},
      {Value(), "70"},
      {IndexKeyValue::missing(), "80"},
  };
  for (const auto& c : cases) {
    // Passing the expected text through unhex and hex brings it to the same spelling as enc_hex,
    // so the table can use spaces to separate the parts.
    const auto want = hex(unhex(c.hex));
    EXPECT_EQ(enc_hex(c.value), want) << (c.value.get() ? c.value.get()->debug_string() : "MISSING");
  }
}

// Values read back as they were written, numbers in their canonical kind.
TEST(EncodedIndexValue, RoundTrip) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    IndexKeyValue in;
    IndexKeyValue out;
  };
  // One key is the other plus a zero byte, so the two differ only through escaping: 6b 00 against
  // 6b 00 FF 00.
  const Value nul_key = obj({{s(std::string_view("k\0", 2)), Value(1)}, {"k", Value(2)}});
  // With an empty key, the member start is followed directly by a terminator. That 0x00 must be
  // read as the end of the key and not as the end of the object, at the top level and in the
  // nested object alike.
  const Value empty_key = obj({{"", Value(1)}, {"b", obj({{"", Value()}})}});
  // The powers of two sit on the edges of the integer kinds. 2^63 still fits unsigned and becomes
  // U64, while 2^64 is one past the range and stays F64. -2^63 is the lowest I64, and -2^64 stays
  // F64.
  const Case cases[] = {
      {Value(5.0), Value::u64(5)},
      {Value::i64(5), Value::u64(5)},
      {Value(-5.0), Value::i64(-5)},
      {Value(-0.0), Value::u64(0)},
      {Value(0.25), Value(0.25)},
      {Value(-1.5e300), Value(-1.5e300)},
      {Value(std::ldexp(1.0, 64)), Value(std::ldexp(1.0, 64))},
      {Value(std::ldexp(1.0, 63)), Value::u64(std::uint64_t{1} << 63)},
      {Value(-std::ldexp(1.0, 63)), Value::i64(std::numeric_limits<std::int64_t>::min())},
      {Value(-std::ldexp(1.0, 64)), Value(-std::ldexp(1.0, 64))},
      {Value::u64(std::numeric_limits<std::uint64_t>::max()), Value::u64(std::numeric_limits<std::uint64_t>::max())},
      {Value::i64(std::numeric_limits<std::int64_t>::min()), Value::i64(std::numeric_limits<std::int64_t>::min())},
      {Value(std::numeric_limits<double>::denorm_min()), Value(std::numeric_limits<double>::denorm_min())},
      {Value(inf), Value(inf)},
      {Value(-inf), Value(-inf)},
      {Value("a"), Value("a")},
      {Value(s(std::string_view("a\0", 2))), Value(s(std::string_view("a\0", 2)))},
      {Value(s(std::string_view("\0\0", 2))), Value(s(std::string_view("\0\0", 2)))},
      {Value::binary(std::vector<std::uint8_t>{0, 0xFF, 0}), Value::binary(std::vector<std::uint8_t>{0, 0xFF, 0})},
      {nul_key, nul_key},
      {empty_key, empty_key},
      {Value(Value::Array{Value(Value::Object{}), Value(Value::Array{}), Value("")}),
       Value(Value::Array{Value(Value::Object{}), Value(Value::Array{}), Value("")})},
      {Value(Value::Array{Value(2.0), obj({{"x", Value(-3.0)}})}),
       Value(Value::Array{Value::u64(2), obj({{"x", Value::i64(-3)}})})},
      {Value(), Value()},
      {IndexKeyValue::missing(), IndexKeyValue::missing()},
  };
  for (const auto& c : cases) {
    const auto bytes = EncodedIndexValue::to_vec(c.in);
    const auto back = decode_all(bytes);
    EXPECT_EQ(back, c.out) << hex(bytes);
  }
  // NaN: no Value equals it, so check the kind.
  const auto nan_back = decode_all(EncodedIndexValue::to_vec(IndexKeyValue(Value(std::nan("")))));
  // Fatal checks, because the lines after them dereference the pointer and then the F64 it should
  // hold.
  ASSERT_NE(nan_back.get(), nullptr);
  ASSERT_TRUE(nan_back.get()->is_f64());
  EXPECT_TRUE(std::isnan(*nan_back.get()->if_f64()));
}

// Encodings mark their own end, so several can be laid one after another without lengths. "ab"
// takes four bytes, 40 61 62 00, and the appended true takes two, so the first read must leave a
// rest of two bytes.
TEST(EncodedIndexValue, ReadsOneValueAndReturnsTheRest) {
  auto bytes = EncodedIndexValue::to_vec(IndexKeyValue(Value("ab")));
  // Must be taken before the next call, which appends to the same vector.
  const auto first_size = bytes.size();
  EncodedIndexValue::encode_into(IndexKeyValue(Value(true)), bytes);
  auto r = EncodedIndexValue::from_vec(bytes);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, IndexKeyValue(Value("ab")));
  ASSERT_EQ(r->second.size(), bytes.size() - first_size);
  auto r2 = EncodedIndexValue::from_vec(r->second);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->first, IndexKeyValue(Value(true)));
  EXPECT_TRUE(r2->second.empty());
}

// The fixed seed makes a failure repeatable. Values are compared by collation and not with ==,
// because a number may come back in another kind and NaN equals nothing.
TEST(EncodedIndexValue, RandomValuesRoundTripToCollationEqualValues) {
  types::testing::RandomValues gen(7);
  // Lets infinities and NaN into the generated values as well.
  gen.finite_only = false;
  for (int i = 0; i < 3000; ++i) {
    const Value v = gen.value(4);
    const auto bytes = EncodedIndexValue::to_vec(v);
    const auto back = decode_all(bytes);
    ASSERT_NE(back.get(), nullptr);
    ASSERT_EQ(types::zql_collate(*back.get(), v), std::strong_ordering::equal) << v.debug_string();
    // Encoding the decoded value must give the same bytes even where the number kind changed, as
    // when F64 5.0 comes back as U64 5.
    ASSERT_EQ(EncodedIndexValue::to_vec(back), bytes) << v.debug_string();
  }
}

TEST(EncodedIndexValue, MalformedInputIsRefused) {
  struct Case {
    std::string hex;
    std::string message;
  };
  // Messages are listed without their common prefix. Several rows differ from valid input by a
  // single detail: the second number row is one byte short, "50 1001" has a whole element but no
  // end byte, and "60 61 00 70 00" puts a key where the 0x01 member start belongs.
  const Case cases[] = {
      {"", "unexpected end of input"},
      {"10", "truncated Bool"},
      {"1002", "invalid Bool"},
      {"20", "invalid Number encoding"},
      {"20 2183ff 80000000000000", "invalid Number encoding"},
      {"20 2283ff 8000000000000000", "invalid Number encoding"},
      {"20 218800 0000000000000000", "invalid Number encoding"},
      {"20 2187ff 0000000000000001", "invalid Number encoding"},
      // Forms the writer never gives: a decoded number must write back to the same bytes.
      {"20 218403 c000000000000001", "invalid Number encoding"},
      {"20 218000 000000000000000e", "invalid Number encoding"},
      {"20 218400 4000000000000000", "invalid Number encoding"},
      {"20 217fff ffffffffffffffff", "invalid Number encoding"},
      {"50 20 2183ff 8000000000000400 00", "invalid Number encoding"},
      {"30 01 02", "unterminated Binary"},
      {"40 61", "unterminated String"},
      {"40 61 00ff", "unterminated String"},
      {"40 ff 00", "invalid UTF-8 in String"},
      {"50", "truncated Array"},
      {"50 1001", "truncated Array"},
      {"50 80 00", "Missing value inside Array"},
      {"60", "truncated Object"},
      {"60 01 61", "unterminated Object key"},
      {"60 01 ff 00 70 00", "invalid UTF-8 in Object key"},
      {"60 01 61 00", "truncated Object"},
      {"60 01 61 00 80 00", "Missing value inside Object"},
      {"60 61 00 70 00", "unknown marker byte 0x61"},
      {"60 01 61 00 70", "truncated Object"},
      {"90", "unknown marker byte 0x90"},
      {"00", "unknown marker byte 0x00"},
      {"50 0f 00", "unknown marker byte 0x0f"},
  };
  for (const auto& c : cases) {
    // The vector from unhex is gone once this statement ends. The error owns its message, so it
    // can still be read below, but the rest span of a successful result could not be used.
    auto r = EncodedIndexValue::from_vec(unhex(c.hex));
    ASSERT_FALSE(r.has_value()) << c.hex;
    EXPECT_EQ(r.error().message, "EncodedIndexValue::from_vec: " + c.message) << c.hex;
  }
}

TEST(EncodedIndexValue, NestingIsBoundedOnRead) {
  // 512 opening markers followed by 512 end bytes is the deepest nesting that reads; the innermost
  // array is entered at depth 511.
  std::vector<std::uint8_t> ok(EncodedIndexValue::kMaxDepth, EncodedIndexValue::kArray);
  ok.insert(ok.end(), EncodedIndexValue::kMaxDepth, EncodedIndexValue::kEnd);
  EXPECT_TRUE(EncodedIndexValue::from_vec(ok));

  // No end bytes are needed: reading must stop at the 513th marker, long before it could notice
  // that the input is truncated.
  std::vector<std::uint8_t> deep(100000, EncodedIndexValue::kArray);
  auto r = EncodedIndexValue::from_vec(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "EncodedIndexValue::from_vec: nesting too deep");
}

// The order of the encodings under SQLite's own BLOB ORDER BY (the sqlite3 tool) is the
// query language's collation with MISSING last, and equal encodings are exactly the values
// the collation calls equal.
TEST(EncodedIndexValue, SqliteBlobOrderIsTheCollation) {
  const double inf = std::numeric_limits<double>::infinity();
  // Many entries are near neighbours or equal in pairs. 2^53 + 1 as U64 and 2^53 as F64 would
  // merge if compared as doubles, as would the largest U64 and 2^64. The three zeros must share
  // one encoding, and so must the lowest I64 and -2^63. Strings and keys with embedded zeros test
  // that the terminator sorts below an escaped zero, and that in turn below 0x01.
  std::vector<IndexKeyValue> values = {
      IndexKeyValue::missing(),
      Value(),
      Value(true),
      Value(false),
      Value::u64(0),
      Value(-0.0),
      Value(0.0),
      Value::i64(-5),
      Value(-1.5),
      Value(-inf),
      Value(inf),
      Value(std::nan("")),
      Value::u64((std::uint64_t{1} << 53) + 1),
      Value(std::ldexp(1.0, 53)),
      Value::u64(std::numeric_limits<std::uint64_t>::max()),
      Value(std::ldexp(1.0, 64)),
      Value::i64(std::numeric_limits<std::int64_t>::min()),
      Value(-std::ldexp(1.0, 63)),
      Value(std::numeric_limits<double>::denorm_min()),
      Value(-std::numeric_limits<double>::denorm_min()),
      Value(1e-300),
      Value::binary(std::vector<std::uint8_t>{}),
      Value::binary(std::vector<std::uint8_t>{0}),
      Value::binary(std::vector<std::uint8_t>{0, 0}),
      Value::binary(std::vector<std::uint8_t>{1}),
      Value::binary(std::vector<std::uint8_t>{0xFF}),
      Value(""),
      Value("a"),
      Value(s(std::string_view("a\0", 2))),
      Value(s(std::string_view("a\0b", 3))),
      Value("a\x01"),
      Value("ab"),
      Value("B"),
      Value("z"),
      Value("\xc3\xa9"),
      Value(Value::Array{}),
      Value(Value::Array{Value(1)}),
      Value(Value::Array{Value(1), Value(2)}),
      Value(Value::Array{Value(1), Value(2.0)}),
      Value(Value::Array{Value()}),
      Value(Value::Array{Value(Value::Array{})}),
      Value(Value::Object{}),
      obj({{"", Value()}}),
      obj({{"", Value(false)}}),
      obj({{"", Value(false)}, {"a", Value(1)}}),
      obj({{s(std::string_view("\0", 1)), Value(1)}}),
      obj({{s(std::string_view("a\0", 2)), Value(1)}}),
      obj({{"a", Value(1)}}),
      obj({{"a", Value(5)}}),
      obj({{"a", Value(1)}, {"b", Value(1)}}),
      obj({{"b", Value(0)}}),
      obj({{"a", Value(Value::Object{})}}),
      obj({{"a", obj({{"", Value()}})}}),
  };
  types::testing::RandomValues gen(11);
  gen.finite_only = false;
  for (int i = 0; i < 400; ++i) values.emplace_back(gen.value(3));

  std::ostringstream sql;
  sql << "CREATE TABLE t (i INTEGER, v BLOB NOT NULL);\nBEGIN;\n";
  for (std::size_t i = 0; i < values.size(); ++i) {
    // MISSING goes in as the one-byte blob 80 and not as an SQL NULL, which the column would
    // refuse.
    sql << "INSERT INTO t VALUES (" << i << ", X'" << enc_hex(values[i]) << "');\n";
  }
  // The row number breaks ties between equal blobs, so the output order is fixed.
  sql << "COMMIT;\nSELECT i FROM t ORDER BY v, i;\n";
  int status = -1;
  const auto out = test_support::run_with_input("sqlite3 :memory:", sql.str(), &status);
  ASSERT_EQ(status, 0);

  std::vector<std::size_t> order;
  std::istringstream lines(out);
  for (std::size_t i; lines >> i;) order.push_back(i);
  // A lost or unreadable row would otherwise shorten the list and quietly leave some pairs
  // unchecked.
  ASSERT_EQ(order.size(), values.size());

  auto name = [&](std::size_t i) {
    return values[i].get() ? values[i].get()->debug_string() : std::string("MISSING");
  };
  // Neighbouring pairs are enough, since an ordering that holds from each row to the next holds
  // across the whole list.
  for (std::size_t k = 1; k < order.size(); ++k) {
    const auto& a = values[order[k - 1]];
    const auto& b = values[order[k]];
    const auto by_collation = types::collate(a, b, types::QlKind::Zql);
    const bool same_bytes = EncodedIndexValue::to_vec(a) == EncodedIndexValue::to_vec(b);
    // Tests both directions at once. Equal bytes require the collation to call the values equal,
    // and different bytes require it to put the first strictly before the second, so two equal
    // values with different encodings fail as well.
    EXPECT_EQ(by_collation, same_bytes ? std::strong_ordering::equal : std::strong_ordering::less)
        << name(order[k - 1]) << " then " << name(order[k]);
  }
}

}  // namespace
}  // namespace zelto::backend_sqlite3
