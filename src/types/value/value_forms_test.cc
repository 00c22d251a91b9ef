// CBOR and JSON forms of Value, checked against RFC 8949's examples and outside decoders.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "types/value/value_cbor.h"
#include "types/value/value_cbor_prefix.h"
#include "types/value/value_json.h"
#include "types/value/value_test_util.h"

namespace zelto::types {
namespace {

using test_support::hex;
using test_support::unhex;

const double kFormsNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

Value arr(std::initializer_list<Value> l) { return Value::array(Value::Array(l)); }
Value obj(std::initializer_list<std::pair<const std::string, Value>> l) { return Value::object(Value::Object(l)); }

std::expected<Value, cbor::Error> from_hex(std::string_view h) {
  auto b = unhex(h);
  return Value::from_cbor_bytes(b);
}

// Byte strings become arrays of numbers and non-finite floats null: what a JSON round trip
// gives back.
Value json_image(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Object: {
      Value::Object o;
      for (const auto& [k, m] : v.object_ref()) o.emplace(k, json_image(m));
      return Value(std::move(o));
    }
    case ValueKind::Array: {
      Value::Array a;
      for (const auto& e : v.array_ref()) a.push_back(json_image(e));
      return Value(std::move(a));
    }
    case ValueKind::Binary: {
      Value::Array a;
      for (auto b : v.binary_ref()) a.push_back(Value::u64(b));
      return Value(std::move(a));
    }
    case ValueKind::I64: return Value(*v.if_i64());
    case ValueKind::F64: return std::isfinite(*v.if_f64()) ? v : Value();
    default: return v;
  }
}

// python3-cbor2 decodes each line of hex-encoded CBOR in `hex_lines`; its decodings, passed
// through JSON, are the JSON images of `expected`, in order.
void expect_cbor2_reads(const std::string& hex_lines, const std::vector<Value>& expected) {
  const std::string script =
      "import sys, json, cbor2\n"
      "def conv(x):\n"
      "    if isinstance(x, bytes): return list(x)\n"
      "    if isinstance(x, list): return [conv(e) for e in x]\n"
      "    if isinstance(x, dict): return {k: conv(v) for k, v in x.items()}\n"
      "    return x\n"
      "for line in open(sys.argv[1]):\n"
      "    print(json.dumps(conv(cbor2.loads(bytes.fromhex(line.strip())))))\n";
  const auto printed = test_support::run_python_over_lines(script, hex_lines);
  ASSERT_EQ(printed.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto got = Value::from_json_str(printed[i]);
    ASSERT_TRUE(got) << printed[i] << ": " << got.error().message;
    EXPECT_EQ(*got, json_image(expected[i])) << printed[i];
  }
}

// ---------------------------------------------------------------------------------------------
// CBOR.

TEST(ValueCbor, Rfc8949AppendixARoundTrips) {
  // Items that are already in the canonical form this writer makes: read and write back.
  struct Row {
    const char* hex;
    Value v;
  };
  const Row rows[] = {
      {"00", Value(0)},
      {"01", Value(1)},
      {"0a", Value(10)},
      {"17", Value(23)},
      {"1818", Value(24)},
      {"1819", Value(25)},
      {"1864", Value(100)},
      {"1903e8", Value(1000)},
      {"1a000f4240", Value(1000000)},
      {"1b000000e8d4a51000", Value::u64(1000000000000)},
      {"1bffffffffffffffff", Value::u64(UINT64_MAX)},
      {"20", Value(-1)},
      {"29", Value(-10)},
      {"3863", Value(-100)},
      {"3903e7", Value(-1000)},
      {"3b7fffffffffffffff", Value::i64(INT64_MIN)},
      {"f90000", Value(0.0)},
      {"f98000", Value(-0.0)},
      {"f93c00", Value(1.0)},
      {"fb3ff199999999999a", Value(1.1)},
      {"f93e00", Value(1.5)},
      {"f97bff", Value(65504.0)},
      {"fa47c35000", Value(100000.0)},
      {"fa7f7fffff", Value(3.4028234663852886e+38)},
      {"fb7e37e43c8800759c", Value(1.0e+300)},
      {"f90001", Value(5.960464477539063e-8)},
      {"f90400", Value(0.00006103515625)},
      {"f9c400", Value(-4.0)},
      {"fbc010666666666666", Value(-4.1)},
      {"fb3fb999999999999a", Value(0.1)},
      {"f4", Value(false)},
      {"f5", Value(true)},
      {"f6", Value()},
      {"40", Value::binary(std::string_view(""))},
      {"4401020304", Value::binary(std::string_view("\x01\x02\x03\x04"))},
      {"60", Value("")},
      {"6161", Value("a")},
      {"6449455446", Value("IETF")},
      {"62225c", Value("\"\\")},
      {"62c3bc", Value("\xc3\xbc")},
      {"63e6b0b4", Value("\xe6\xb0\xb4")},
      {"64f0908591", Value("\xf0\x90\x85\x91")},
      {"80", arr({})},
      {"83010203", arr({Value(1), Value(2), Value(3)})},
      {"8301820203820405", arr({Value(1), arr({Value(2), Value(3)}), arr({Value(4), Value(5)})})},
      {"a0", obj({})},
      {"a26161016162820203", obj({{"a", Value(1)}, {"b", arr({Value(2), Value(3)})}})},
      {"826161a161626163", arr({Value("a"), obj({{"b", Value("c")}})})},
      {"a56161614161626142616361436164614461656145",
       obj({{"a", Value("A")}, {"b", Value("B")}, {"c", Value("C")}, {"d", Value("D")}, {"e", Value("E")}})},
  };
  for (const auto& r : rows) {
    auto got = from_hex(r.hex);
    ASSERT_TRUE(got) << r.hex << ": " << got.error().message;
    EXPECT_EQ(*got, r.v) << r.hex;
    if (r.v.is_f64()) {
      EXPECT_EQ(std::signbit(*got->if_f64()), std::signbit(*r.v.if_f64())) << r.hex;
    }
    EXPECT_EQ(hex(to_cbor_bytes(r.v)), r.hex);
  }
  // A 25-element array.
  std::string h = "9819";
  Value::Array a;
  for (int i = 1; i <= 25; ++i) {
    a.push_back(Value(i));
    h += hex(to_cbor_bytes(Value(i)));
  }
  EXPECT_EQ(from_hex(h), Value(a));
}

TEST(ValueCbor, Rfc8949AppendixAOtherForms) {
  struct Row {
    const char* hex;
    Value v;
  };
  const Row rows[] = {
      {"c074323031332d30332d32315432303a30343a30305a", Value("2013-03-21T20:04:00Z")},
      {"c11a514b67b0", Value(1363896240)},
      {"c11a5f5e1000", Value(1600000000)},
      {"c1fb41d452d9ec200000", Value(1363896240.5)},
      {"d74401020304", Value::binary(std::string_view("\x01\x02\x03\x04"))},
      {"d818456449455446", Value::binary(std::string_view("dIETF"))},
      {"f7", Value()},
      {"5f42010243030405ff", Value::binary(std::string_view("\x01\x02\x03\x04\x05"))},
      {"7f657374726561646d696e67ff", Value("streaming")},
      {"9fff", arr({})},
      // Keys out of order, repeated (the last wins), or as UTF-8 byte strings.
      {"a2616202616101", obj({{"a", Value(1)}, {"b", Value(2)}})},
      {"a3616101616202616103", obj({{"a", Value(3)}, {"b", Value(2)}})},
      {"bf616203616101416104ff", obj({{"a", Value(4)}, {"b", Value(3)}})},
      {"9f018202039f0405ffff", arr({Value(1), arr({Value(2), Value(3)}), arr({Value(4), Value(5)})})},
      {"9f01820203820405ff", arr({Value(1), arr({Value(2), Value(3)}), arr({Value(4), Value(5)})})},
      {"83018202039f0405ff", arr({Value(1), arr({Value(2), Value(3)}), arr({Value(4), Value(5)})})},
      {"bf61610161629f0203ffff", obj({{"a", Value(1)}, {"b", arr({Value(2), Value(3)})}})},
      {"826161bf61626163ff", arr({Value("a"), obj({{"b", Value("c")}})})},
      {"bf6346756ef563416d7421ff", obj({{"Fun", Value(true)}, {"Amt", Value(-2)}})},
      {"a2616101616102", obj({{"a", Value(2)}})},
      {"a1416101", obj({{"a", Value(1)}})},
      {"a1c1616101", obj({{"a", Value(1)}})},
      {"fa3fc00000", Value(1.5)},
      {"fb3ff8000000000000", Value(1.5)},
      {"1b0000000000000001", Value(1)},
  };
  for (const auto& r : rows) {
    auto got = from_hex(r.hex);
    ASSERT_TRUE(got) << r.hex << ": " << got.error().message;
    EXPECT_EQ(*got, r.v) << r.hex;
  }
}

TEST(ValueCbor, Refusals) {
  struct Row {
    const char* hex;
    std::string message_start;
  };
  const Row rows[] = {
      {"f97c00", "Non finite float value"},
      {"f97e00", "Non finite float value"},
      {"f9fc00", "Non finite float value"},
      {"fa7f800000", "Non finite float value"},
      {"fb7ff8000000000000", "Non finite float value"},
      {"82f97e00", "Non finite float value"},
      {"3b8000000000000000",
       "invalid type: integer `-9223372036854775809` as i128, expected any valid CBOR or JSON value"},
      {"3bffffffffffffffff",
       "invalid type: integer `-18446744073709551616` as i128, expected any valid CBOR or JSON value"},
      {"a201020304", "invalid type:"},
      {"a1f601", "invalid type:"},
      {"a141ff01", "invalid value: byte array, expected a string"},
      {"f0", ""},
      {"f8ff", ""},
      {"1c", ""},
      {"ff", ""},
      {"0001", ""},
      {"", ""},
      {"62c3", ""},
      {"9bffffffffffffffff", ""},
      {"bbffffffffffffffff", ""},
      {"5bffffffffffffffff", ""},
      {"62c328", ""},
  };
  for (const auto& r : rows) {
    auto got = from_hex(r.hex);
    ASSERT_FALSE(got) << r.hex << " read as " << *got;
    EXPECT_TRUE(got.error().message.starts_with(r.message_start)) << r.hex << ": " << got.error().message;
  }
}

// What this system wrote from results may hold non-finite floats: read back when asked to keep
// them, in both decoding paths (the direct one, and the item reader for indefinite lengths and
// tags), with every other refusal unchanged.
TEST(ValueCbor, NonFiniteFloatsKeptWhenAsked) {
  struct Row {
    const char* hex;
    Value want;
  };
  const Row rows[] = {
      {"f97e00", Value(kFormsNaN)},
      {"f97c00", Value(kInf)},
      {"f9fc00", Value(-kInf)},
      {"fa7f800000", Value(kInf)},
      {"fbfff0000000000000", Value(-kInf)},
      {"a16161f97c00", obj({{"a", Value(kInf)}})},
      {"9ff9fc00ff", arr({Value(-kInf)})},
      {"c1f97c00", Value(kInf)},
  };
  for (const auto& r : rows) {
    EXPECT_FALSE(Value::from_cbor_bytes(unhex(r.hex))) << r.hex;
    auto kept = value_from_cbor_bytes(unhex(r.hex), NonFinite::Keep);
    ASSERT_TRUE(kept) << r.hex << ": " << kept.error().message;
    EXPECT_EQ(to_json_string(*kept), to_json_string(r.want)) << r.hex;
    EXPECT_EQ(hex(to_cbor_bytes(*kept)), hex(to_cbor_bytes(r.want))) << r.hex;
  }
  for (const char* refused : {"3b8000000000000000", "a1f601", "ff", "0001", "62c328"}) {
    EXPECT_FALSE(value_from_cbor_bytes(unhex(refused), NonFinite::Keep)) << refused;
  }
}

TEST(ValueCbor, DepthBudget) {
  auto arrays = [](int n) {
    std::vector<std::uint8_t> b(static_cast<std::size_t>(n), 0x81);
    b.back() = 0x80;
    return b;
  };
  EXPECT_TRUE(Value::from_cbor_bytes(arrays(127)));
  auto deep = Value::from_cbor_bytes(arrays(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, cbor::ErrorKind::RecursionLimitExceeded);
  // Tags spend the budget too.
  std::vector<std::uint8_t> tagged(127, 0x81);
  tagged.push_back(0xc1);
  tagged.push_back(0x01);
  EXPECT_FALSE(Value::from_cbor_bytes(tagged));
}

TEST(ValueCbor, WriterDetails) {
  EXPECT_EQ(hex(to_cbor_bytes(Value::i64(5))), "05");
  EXPECT_EQ(hex(to_cbor_bytes(Value::i64(-24))), "37");
  EXPECT_EQ(hex(to_cbor_bytes(Value::i64(-25))), "3818");
  EXPECT_EQ(hex(to_cbor_bytes(Value(kFormsNaN))), "f97e00");
  EXPECT_EQ(hex(to_cbor_bytes(Value(-kFormsNaN))), "f97e00");
  EXPECT_EQ(hex(to_cbor_bytes(Value(kInf))), "f97c00");
  EXPECT_EQ(hex(to_cbor_bytes(Value(-kInf))), "f9fc00");
  EXPECT_EQ(hex(to_cbor_bytes(obj({{"b", Value(1)}, {"a", Value(2)}}))), "a2616102616201");
  EXPECT_EQ(hex(to_cbor_bytes(obj({{"b", Value(1)}, {"aa", Value(2)}}))), "a262616102616201");
  EXPECT_EQ(from_hex("05")->kind(), ValueKind::U64);
  EXPECT_EQ(*from_hex(hex(to_cbor_bytes(Value::i64(7)))), Value::u64(7));
}

// Whole documents are read by a direct decoder that leaves every unusual form and every fault
// to the item reader: both must give the same value or the same error on any input. Inputs:
// encodings of random values, then damaged (bytes changed, cut short, padded, wrapped in tags
// or indefinite forms), and nestings around both depth limits.
TEST(ValueCbor, WholeDocumentReadMatchesItemReader) {
  auto item_reader = [](std::span<const std::uint8_t> b) -> std::expected<Value, cbor::Error> {
    cbor::Reader r(b);
    auto v = read_cbor(r);
    if (!v) return v;
    if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
    return v;
  };
  auto same = [&](const std::vector<std::uint8_t>& b) {
    auto fast = Value::from_cbor_bytes(b);
    auto slow = item_reader(b);
    ASSERT_EQ(fast.has_value(), slow.has_value()) << hex(b);
    if (fast) {
      EXPECT_EQ(hex(to_cbor_bytes(*fast)), hex(to_cbor_bytes(*slow))) << hex(b);
    } else {
      EXPECT_EQ(fast.error().message, slow.error().message) << hex(b);
    }
  };
  testing::RandomValues gen(33);
  gen.finite_only = false;
  std::mt19937_64 rng(34);
  for (int i = 0; i < 3000; ++i) {
    auto b = to_cbor_bytes(gen.value(4));
    same(b);
    switch (rng() % 5) {
      case 0: b[rng() % b.size()] = static_cast<std::uint8_t>(rng()); break;
      case 1: b.resize(rng() % b.size()); break;
      case 2: b.push_back(static_cast<std::uint8_t>(rng())); break;
      case 3: b.insert(b.begin(), {0xc1}); break;
      default: b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng() % b.size()), 0xff); break;
    }
    same(b);
  }
  for (const char* h : {"5f42010243030405ff", "7f657374726561646d696e67ff", "bf6161f5ff", "a2616101416102",
                        "a1416101", "a141ff01", "a16162f97e00", "f97c00", "f8ff", "3b8000000000000000",
                        // Keys out of order: a refused value, one later dropped for its key's
                        // later value, objects out of order inside each other, a cut inside.
                        "a26162016161f97c00", "a3616201616162c328616102", "a36162016161026161f97c00",
                        "a26162a2616401616302616180", "a261620161618201"}) {
    same(unhex(h));
  }
  for (int n : {99, 100, 101, 126, 127, 128}) {
    std::vector<std::uint8_t> arrays(static_cast<std::size_t>(n), 0x81);
    arrays.back() = 0x80;
    same(arrays);
    std::vector<std::uint8_t> maps;
    for (int i = 0; i < n; ++i) maps.insert(maps.end(), {0xa1, 0x61, 0x6b});
    maps.push_back(0xf6);
    same(maps);
  }
}

// Whether a key starting with "_" stands in a map below the top of `v`, the top's "_id" aside.
bool marked_below(const Value& v, bool top) {
  if (const auto* a = v.if_array()) {
    return std::any_of(a->begin(), a->end(), [](const Value& e) { return marked_below(e, false); });
  }
  const auto* o = v.if_object();
  if (o == nullptr) return false;
  return std::any_of(o->begin(), o->end(), [&](const auto& member) {
    if (top && member.first == "_id") return false;
    return (!top && member.first.starts_with('_')) || marked_below(member.second, false);
  });
}

// The one walk over an object's bytes takes what the direct road takes and reads its top level
// as that road decodes it: the members in the decoded object's key order (the last of equal keys
// the one kept), the last "_id", and whether a key starting with "_" stands below the top.
void expect_checked_as_decoded(std::span<const std::uint8_t> b) {
  // A member already there stays, and the object's come after it.
  std::vector<CheckedMember> members{CheckedMember{"before", key_prefix("before"), nullptr, nullptr}};
  CheckedObject object;
  const auto checked = check_direct_cbor_object(b, kDirectCborDepth, members, object);
  const bool is_map = !b.empty() && (b[0] >> 5) == 5;
  ASSERT_EQ(checked, is_map ? direct_cbor_extent(b, kDirectCborDepth) : std::nullopt) << hex(b);
  ASSERT_EQ(members.front().key, "before");
  if (!checked) {
    EXPECT_EQ(members.size(), 1u) << hex(b);
    return;
  }
  EXPECT_EQ(object.bytes.data(), b.data());
  EXPECT_EQ(object.bytes.size(), *checked);
  Value decoded;
  ASSERT_EQ(decode_cbor_prefix(b, kDirectCborDepth, decoded), checked) << hex(b);
  const Value::Object& o = decoded.object_ref();
  auto kept = o.begin();
  for (std::size_t i = 1; i < members.size(); ++i) {
    const CheckedMember& m = members[i];
    if (i > 1) EXPECT_LE(members[i - 1].key, m.key) << hex(b);
    if (i + 1 < members.size() && members[i + 1].key == m.key) continue;
    ASSERT_NE(kept, o.end()) << hex(b);
    EXPECT_EQ(m.key, kept->first) << hex(b);
    EXPECT_EQ(Value::from_cbor_bytes(std::span(m.value, m.end)), kept->second) << hex(b);
    ++kept;
  }
  EXPECT_EQ(kept, o.end()) << hex(b);
  EXPECT_EQ(object.distinct, members.size() - 1 == o.size()) << hex(b);
  const Value* id = decoded.get_field("_id");
  if (id == nullptr) {
    EXPECT_TRUE(object.id.empty()) << hex(b);
  } else {
    EXPECT_EQ(Value::from_cbor_bytes(object.id), *id) << hex(b);
  }
  // With equal keys, a value decoding drops may have marked it.
  if (object.distinct) EXPECT_EQ(object.marked_below, marked_below(decoded, true)) << hex(b);
  if (!object.distinct && marked_below(decoded, true)) EXPECT_TRUE(object.marked_below) << hex(b);
}

// A host may write an object's members in any order, and a key more than once, where every
// writer here writes them in key order: the direct decoder must read such objects as the item
// reader reads them, in key order with the last of equal keys kept, intact or damaged.
TEST(ValueCbor, MembersInAnyOrderReadAsTheItemReaderReadsThem) {
  std::mt19937_64 rng(35);
  // `v` written with every object's members shuffled and, with `repeat`, now and then one of
  // them written again later with another value.
  std::function<void(cbor::Writer&, const Value&, bool)> shuffled = [&](cbor::Writer& w, const Value& v, bool repeat) {
    if (const auto* o = v.if_object()) {
      std::vector<std::pair<std::string, const Value*>> members;
      for (const auto& [k, m] : *o) members.emplace_back(k, &m);
      std::shuffle(members.begin(), members.end(), rng);
      const Value again = Value::u64(rng() % 100);
      if (repeat && !members.empty() && rng() % 3 == 0) {
        const auto at = static_cast<std::ptrdiff_t>(rng() % (members.size() + 1));
        members.insert(members.begin() + at, {members[rng() % members.size()].first, &again});
      }
      w.map(members.size());
      for (const auto& [k, m] : members) {
        w.text(k);
        shuffled(w, *m, repeat);
      }
    } else if (const auto* a = v.if_array()) {
      w.array(a->size());
      for (const auto& e : *a) shuffled(w, e, repeat);
    } else {
      write_cbor(w, v);
    }
  };
  auto item_reader = [](std::span<const std::uint8_t> b) -> std::expected<Value, cbor::Error> {
    cbor::Reader r(b);
    auto v = read_cbor(r);
    if (!v) return v;
    if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
    return v;
  };
  testing::RandomValues gen(36);
  int reordered = 0;
  // The encodings with a key written twice, for an outside reader to read too.
  std::string repeated_lines;
  std::vector<Value> repeated_read;
  for (int i = 0; i < 3000; ++i) {
    // An object of a few members around random values, its keys sharing first bytes (and eight
    // of them) now and then.
    static const char* const kKeys[] = {"", "a", "ab", "b", "_id", "\xc3\xa9", "prefix__1", "prefix__2", "prefix__", "z"};
    Value::Object o;
    for (std::uint64_t m = 0, n = 2 + rng() % 6; m < n; ++m) insert_member(o, kKeys[rng() % std::size(kKeys)], gen.value(3));
    const Value v(std::move(o));
    const bool repeat = i % 2 == 1;
    cbor::Writer w;
    shuffled(w, v, repeat);
    std::vector<std::uint8_t> b = w.take();
    reordered += b != to_cbor_bytes(v);
    expect_checked_as_decoded(b);
    auto fast = Value::from_cbor_bytes(b);
    auto slow = item_reader(b);
    ASSERT_TRUE(slow) << hex(b);
    ASSERT_TRUE(fast) << hex(b);
    EXPECT_EQ(hex(to_cbor_bytes(*fast)), hex(to_cbor_bytes(*slow))) << hex(b);
    if (!repeat) EXPECT_EQ(hex(to_cbor_bytes(*fast)), hex(to_cbor_bytes(v))) << hex(b);
    if (repeat && repeated_read.size() < 400) {
      repeated_lines += hex(b) + "\n";
      repeated_read.push_back(*fast);
    }
    // Damaged: a byte changed or the end cut off, both readers must agree on the value or error.
    b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
    if (rng() % 2 == 0) b.resize(rng() % b.size());
    expect_checked_as_decoded(b);
    fast = Value::from_cbor_bytes(b);
    slow = item_reader(b);
    ASSERT_EQ(fast.has_value(), slow.has_value()) << hex(b);
    if (fast) {
      EXPECT_EQ(hex(to_cbor_bytes(*fast)), hex(to_cbor_bytes(*slow))) << hex(b);
    } else {
      EXPECT_EQ(fast.error().message, slow.error().message) << hex(b);
    }
  }
  EXPECT_GT(reordered, 2000);
  // More members than the walk sorts in place, out of order and one of them twice.
  {
    std::vector<int> order(40);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    order.insert(order.begin() + 5, order[30]);
    cbor::Writer w;
    w.map(order.size());
    for (const int k : order) {
      w.text("key" + std::to_string(k));
      w.u64(static_cast<std::uint64_t>(&k - order.data()));
    }
    expect_checked_as_decoded(w.take());
  }
  // cbor2 keeps the last of equal keys as well.
  expect_cbor2_reads(repeated_lines, repeated_read);
  // Fixed cases: out of order at the first pair, at the last, equal keys next to each other and
  // apart, an object out of order inside one in order, and an empty key; for the walk's readings
  // too, "_id" written twice, keys starting with "_" at the top, below it in a map, in an array
  // and in an object "_id", and not an object.
  for (const char* h : {"a2616201616101", "a3616101616201616100", "a2616101616102", "a3616101616202616103",
                        "a2617aa2616201616101616101", "a2616101600f", "a3635f6964016161f6635f696402",
                        "a2625f7801615f02", "a1616da1625f7801", "a161618181a1625f7801",
                        "a2635f6964a1625f780161610a", "a1635f6964a1625f7801", "a1616d81a16178a1625f7801", "8101",
                        "01"}) {
    const auto b = unhex(h);
    expect_checked_as_decoded(b);
    auto fast = Value::from_cbor_bytes(b);
    auto slow = item_reader(b);
    ASSERT_TRUE(fast && slow) << h;
    EXPECT_EQ(hex(to_cbor_bytes(*fast)), hex(to_cbor_bytes(*slow))) << h;
  }
}

// A value is written only where its bytes read back: the check names the reader's refusal.
TEST(ValueCbor, ReadableCheckAgreesWithReader) {
  const Value rows[] = {
      Value(kFormsNaN),
      Value(-kInf),
      arr({Value(1), obj({{"a", Value(kInf)}})}),
      obj({{"a", Value(1.5)}, {"b", arr({Value(-0.0), Value(5e-324)})}}),
      Value(1.7976931348623157e308),
  };
  testing::RandomValues gen(21);
  gen.finite_only = false;
  std::vector<Value> values(std::begin(rows), std::end(rows));
  for (int i = 0; i < 2000; ++i) values.push_back(gen.value());
  int refused = 0;
  for (const auto& v : values) {
    auto check = check_cbor_readable(v);
    auto back = Value::from_cbor_bytes(to_cbor_bytes(v));
    ASSERT_EQ(check.has_value(), back.has_value()) << v;
    if (!check) {
      ++refused;
      EXPECT_EQ(check.error().message, back.error().message) << v;
      EXPECT_EQ(check.error().message, "Non finite float value");
    }
  }
  EXPECT_GE(refused, 3);
}

TEST(ValueCbor, QlKind) {
  EXPECT_EQ(hex(cbor::to_bytes(QlKind::OldBuilderQuery)), "6f" + hex(std::span(reinterpret_cast<const std::uint8_t*>("OldBuilderQuery"), 15)));
  EXPECT_EQ(hex(cbor::to_bytes(QlKind::Zql)), "635a716c");
  auto read = [](std::string_view h) {
    auto b = unhex(h);
    return cbor::from_bytes<QlKind>(b);
  };
  EXPECT_EQ(read("635a716c"), QlKind::Zql);
  EXPECT_EQ(read("435a716c"), QlKind::Zql);
  EXPECT_EQ(read("01"), QlKind::Zql);
  EXPECT_EQ(read("00"), QlKind::OldBuilderQuery);
  EXPECT_EQ(read("a1635a716cf6"), QlKind::Zql);
  EXPECT_EQ(read("a1635a716ca0"), QlKind::Zql);
  EXPECT_EQ(read("02").error().message, "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_TRUE(read("6178").error().message.starts_with("unknown variant `x`")) << read("6178").error().message;
}

// The tree conversion is a road of its own: integers that fit i64 stay I64 (non-negative ones
// too), non-finite floats are kept, and only texts may be keys; the byte reader gives U64 and
// refuses non-finite floats.
TEST(ValueCbor, ConversionFromTheCborTree) {
  auto tree = [](std::string_view h) {
    auto t = cbor::read_tree(unhex(h));
    EXPECT_TRUE(t) << h;
    return t ? *t : cbor::Tree{};
  };
  struct Row {
    const char* hex;
    Value want;
  };
  const Row rows[] = {
      {"05", Value::i64(5)},
      {"20", Value::i64(-1)},
      {"1b7fffffffffffffff", Value::i64(std::numeric_limits<std::int64_t>::max())},
      {"3b7fffffffffffffff", Value::i64(std::numeric_limits<std::int64_t>::min())},
      {"f97c00", Value(kInf)},
      {"fb3ff8000000000000", Value(1.5)},
      {"f6", Value()},
      {"f5", Value(true)},
      {"4401020304", Value::binary(std::string_view("\x01\x02\x03\x04"))},
      {"7f 6161 6162 ff", Value("ab")},
      {"9f 05 a0 ff", arr({Value::i64(5), obj({})})},
      {"a2 6162 01 6161 82 02 03", obj({{"a", arr({Value::i64(2), Value::i64(3)})}, {"b", Value::i64(1)}})},
      {"a2 6161 01 6161 02", obj({{"a", Value::i64(2)}})},
  };
  for (const auto& r : rows) {
    const cbor::Tree t = tree(r.hex);
    auto by_ref = value_from_cbor_tree(t);
    ASSERT_TRUE(by_ref) << r.hex << ": " << by_ref.error().message;
    EXPECT_EQ(to_json_string(*by_ref), to_json_string(r.want)) << r.hex;
    EXPECT_EQ(by_ref->debug_string(), r.want.debug_string()) << r.hex;
    auto consumed = value_from_cbor_tree(cbor::Tree(t));
    ASSERT_TRUE(consumed) << r.hex;
    EXPECT_EQ(consumed->debug_string(), r.want.debug_string()) << r.hex;
  }
  EXPECT_EQ(*from_hex("05"), Value::u64(5));

  const std::pair<const char*, std::string_view> refused[] = {
      {"1b8000000000000000", "out of range integral type conversion attempted"},
      {"3b8000000000000000", "out of range integral type conversion attempted"},
      {"81 1bffffffffffffffff", "out of range integral type conversion attempted"},
      {"a1 01 02", "only string keys can be expressed as zelto values"},
      {"a1 4161 02", "only string keys can be expressed as zelto values"},
      {"c1 05", "not all cbor values can be represented as zelto values"},
      {"a1 6161 82 01 c1 02", "not all cbor values can be represented as zelto values"},
      {"f7", "not all cbor values can be represented as zelto values"},
      {"f0", "not all cbor values can be represented as zelto values"},
  };
  for (const auto& [h, message] : refused) {
    auto v = value_from_cbor_tree(tree(h));
    ASSERT_FALSE(v) << h;
    EXPECT_EQ(v.error().message, message) << h;
  }
}

TEST(ValueCbor, RecordsEmbedValues) {
  struct Rec {
    Value v;
    ValueOrd k;
  };
  Value v = obj({{"x", arr({Value(1), Value("y")})}});
  cbor::Writer w;
  cbor::encode(w, v);
  cbor::encode(w, ValueOrd(Value(2)));
  auto bytes = w.take();
  cbor::Reader r(bytes);
  Value back;
  ValueOrd k;
  ASSERT_TRUE(cbor::decode(r, back));
  ASSERT_TRUE(cbor::decode(r, k));
  EXPECT_EQ(back, v);
  EXPECT_EQ(k.value, Value(2));
}

// python3-cbor2 decodes everything written; its decoding, passed through JSON, matches.
TEST(ValueCbor, Cbor2DecodesWhatWeWrite) {
  testing::RandomValues gen(11);
  std::vector<Value> values;
  std::string lines;
  for (int i = 0; i < 400; ++i) {
    values.push_back(gen.value());
    lines += hex(to_cbor_bytes(values.back())) + "\n";
  }
  expect_cbor2_reads(lines, values);
}

TEST(ValueCbor, RandomRoundTrip) {
  testing::RandomValues gen(5);
  for (int i = 0; i < 2000; ++i) {
    Value v = gen.value();
    auto bytes = to_cbor_bytes(v);
    auto back = Value::from_cbor_bytes(bytes);
    ASSERT_TRUE(back) << v;
    EXPECT_EQ(hex(to_cbor_bytes(*back)), hex(bytes)) << v;
  }
}

// ---------------------------------------------------------------------------------------------
// JSON.

TEST(ValueJson, NumberTexts) {
  for (const auto& r : testing::number_texts()) EXPECT_EQ(to_json_string(r.value), r.json) << r.value;
}

TEST(ValueJson, WriterForms) {
  EXPECT_EQ(to_json_string(obj({{"b", Value(1)}, {"a", arr({Value(-2), Value(true), Value()})}})),
            R"({"a":[-2,true,null],"b":1})");
  EXPECT_EQ(to_json_string(Value::binary(std::string_view("\x01\x02\xff"))), "[1,2,255]");
  EXPECT_EQ(to_json_string(Value(std::string("q\"\\\b\f\n\r\t\x01\x1f\x7f\xc3\xa9", 13))),
            "\"q\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\"");
  EXPECT_EQ(to_json_pretty(obj({{"a", arr({Value(1), obj({})})}, {"b", arr({})}})),
            "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": []\n}");
}

TEST(ValueJson, Reading) {
  struct Row {
    const char* text;
    Value v;
  };
  const Row rows[] = {
      {"1.0", Value(1.0)},
      {"18446744073709551615", Value::u64(UINT64_MAX)},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-1", Value::i64(-1)},
      {"-9223372036854775808", Value::i64(INT64_MIN)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"-0", Value(-0.0)},
      {"0", Value::u64(0)},
      {"1e2", Value(100.0)},
      {"2.2250738585072011e-308", Value(2.2250738585072011e-308)},
      {"1e-400", Value(0.0)},
      {"0.1", Value(0.1)},
      {"9007199254740993", Value::u64(9007199254740993ull)},
      {"9007199254740993.0", Value(9007199254740992.0)},
      {R"({"a":1,"a":2})", obj({{"a", Value(2)}})},
      {R"({"b":1,"a\u0062":2,"ab":3,"b":4,"":5})", obj({{"", Value(5)}, {"ab", Value(3)}, {"b", Value(4)}})},
      {R"( {"b":1,"a":[true,false,null,"x\u00e9\ud83d\ude00"]} )",
       obj({{"b", Value(1)}, {"a", arr({Value(true), Value(false), Value(), Value("x\xc3\xa9\xf0\x9f\x98\x80")})}})},
  };
  for (const auto& r : rows) {
    auto got = Value::from_json_str(r.text);
    ASSERT_TRUE(got) << r.text << ": " << got.error().message;
    EXPECT_EQ(*got, r.v) << r.text;
    EXPECT_EQ(got->debug_string(), r.v.debug_string()) << r.text;
  }
  EXPECT_EQ(to_json_string(*Value::from_json_str(R"({"b":1,"a":2})")), R"({"a":2,"b":1})");
  EXPECT_EQ(Value::from_json_str("1e400").error().message, "Non finite float value");
  EXPECT_EQ(Value::from_json_str("[-1e400]").error().message, "Non finite float value");
  for (const char* bad : {"", "1 2", "[1,]", "{\"a\"}", "nul", "\"\xff\"", "[1", "01"}) {
    EXPECT_FALSE(Value::from_json_str(bad)) << bad;
  }
  auto nested = [](int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); };
  EXPECT_TRUE(Value::from_json_str(nested(127)));
  EXPECT_FALSE(Value::from_json_str(nested(128)));
  auto objs = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "{\"a\":";
    s += "1";
    s += std::string(static_cast<std::size_t>(n), '}');
    return s;
  };
  EXPECT_TRUE(Value::from_json_str(objs(127)));
  EXPECT_FALSE(Value::from_json_str(objs(128)));
  // Binary goes out as numbers and comes back as an Array.
  EXPECT_EQ(*Value::from_json_str(to_json_string(Value::binary(std::string_view("\x01\x02")))),
            arr({Value(1), Value(2)}));
  EXPECT_EQ(*Value::from_json_str(to_json_string(Value::i64(7))), Value::u64(7));
}

TEST(ValueJson, JsonTree) {
  Value v = obj({{"a", Value::i64(3)}, {"b", Value(-3)}, {"c", Value(kFormsNaN)}, {"d", Value::binary(std::string_view("\x05"))},
                 {"e", Value(1.5)}, {"f", Value("s")}, {"g", Value()}, {"h", Value(true)}});
  boost::json::value j = to_json_value(v);
  EXPECT_TRUE(j.at("a").is_uint64());
  EXPECT_TRUE(j.at("b").is_int64());
  EXPECT_TRUE(j.at("c").is_null());
  EXPECT_EQ(boost::json::serialize(j.at("d")), "[5]");
  Value back = from_json_value(j);
  EXPECT_EQ(back, json_image(v));
  EXPECT_EQ(from_json_value(boost::json::value(std::int64_t{4})), Value::u64(4));
}

// Python's json and jq accept everything written, and Python's reading gives the same value.
TEST(ValueJson, OutsideReadersAgree) {
  testing::RandomValues gen(3);
  gen.finite_only = false;
  std::vector<Value> values;
  std::string lines;
  for (int i = 0; i < 400; ++i) {
    values.push_back(gen.value());
    lines += to_json_string(values.back()) + "\n";
  }
  test_support::TempDir tmp("zelto-value-forms");
  const std::string in = tmp.file("json_in.txt").string();
  test_support::write_file(in, lines);
  int status = 0;
  test_support::run_status("jq -c . " + in + " > /dev/null 2>&1", &status);
  EXPECT_EQ(status, 0) << "jq refused the output";
  const std::string out = test_support::run_python_status("import sys, json\n"
                                                          "for line in open(sys.argv[1], encoding='utf-8'):\n"
                                                          "    print(json.dumps(json.loads(line)))\n",
                                                          in, &status);
  ASSERT_EQ(status, 0) << out;
  std::istringstream s(out);
  std::string line;
  std::size_t i = 0;
  for (; std::getline(s, line) && i < values.size(); ++i) {
    auto got = Value::from_json_str(line);
    ASSERT_TRUE(got) << line;
    EXPECT_EQ(*got, json_image(values[i])) << line;
  }
  EXPECT_EQ(i, values.size());
}

// Large documents with long strings: our writer's bytes are Python's sorted compact dump of the
// same value (UTF-8 order is code point order), and we read Python's dump with the members in
// a shuffled order back to the same value.
TEST(ValueJson, LargeDocumentsMatchPython) {
  testing::RandomValues gen(17);
  auto long_text = [&] {
    std::string s;
    const auto n = gen.pick(4) == 0 ? gen.pick(3000) : gen.pick(40);
    while (s.size() < n) s += gen.any_text();
    return s;
  };
  std::function<Value(int)> make = [&](int depth) -> Value {
    switch (depth > 0 ? gen.pick(6) : 5) {
      case 0: {
        Value::Array a;
        for (auto n = gen.pick(12); n > 0; --n) a.push_back(make(depth - 1));
        return Value(std::move(a));
      }
      case 1:
      case 2: {
        ValueMembers m;
        for (auto n = gen.pick(20); n > 0; --n) m.emplace_back(long_text(), make(depth - 1));
        return Value(object_from_members(std::move(m)));
      }
      default:
        switch (gen.pick(6)) {
          case 0: return Value(static_cast<double>(static_cast<std::int64_t>(gen.pick(4000001)) - 2000000) / 4);
          case 1: return Value::u64(gen.rng() >> gen.pick(64));
          case 2: return Value(-1 - static_cast<std::int64_t>(gen.rng() >> (1 + gen.pick(63))));
          case 3: return Value(gen.pick(2) == 0);
          case 4: return Value();
          default: return Value(long_text());
        }
    }
  };
  std::vector<Value> values;
  std::string lines;
  while (lines.size() < (3u << 20)) {
    values.push_back(make(4));
    lines += to_json_string(values.back()) + "\n";
  }
  test_support::TempDir tmp("zelto-value-forms");
  const std::string in = tmp.file("large_in.txt").string();
  test_support::write_file(in, lines);
  const std::string script =
      "import sys, json, random\n"
      "sys.stdout.reconfigure(encoding='utf-8')\n"
      "rnd = random.Random(1)\n"
      "def shuffle(v):\n"
      "    if isinstance(v, dict):\n"
      "        items = list(v.items())\n"
      "        rnd.shuffle(items)\n"
      "        return {k: shuffle(x) for k, x in items}\n"
      "    if isinstance(v, list):\n"
      "        return [shuffle(x) for x in v]\n"
      "    return v\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "    v = json.loads(line)\n"
      "    print(json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=False))\n"
      "    print(json.dumps(shuffle(v), separators=(',', ':'), ensure_ascii=False))\n";
  int status = 0;
  const std::string out = test_support::run_python_status(script, in, &status);
  ASSERT_EQ(status, 0);
  std::istringstream s(out);
  std::string sorted, shuffled;
  std::size_t i = 0;
  for (; std::getline(s, sorted) && std::getline(s, shuffled) && i < values.size(); ++i) {
    ASSERT_EQ(to_json_string(values[i]), sorted) << i;
    auto back = Value::from_json_str(shuffled);
    ASSERT_TRUE(back) << back.error().message;
    ASSERT_EQ(*back, values[i]) << i;
  }
  EXPECT_EQ(i, values.size());
}

// Python's repr(float) gives the shortest digits: ours must have the same digits, and use
// plain notation exactly for decimal exponents -5..15.
TEST(ValueJson, ShortestDigitsMatchPythonRepr) {
  testing::RandomValues gen(9);
  std::string lines;
  std::vector<double> xs = {1e15, 9.999999999999999e15, 1e16, 1e-5, 9.99999e-6, 1e-6, 5e-324, 2.2250738585072014e-308,
                            1.7976931348623157e308, 0.1, 0.30000000000000004};
  for (int i = 0; i < 3000; ++i) {
    double x = gen.any_double();
    if (std::isfinite(x)) xs.push_back(x);
  }
  for (double x : xs) {
    std::string t;
    append_json_double(t, x);
    lines += hex(std::span(reinterpret_cast<const std::uint8_t*>(&x), 8)) + " " + t + "\n";
  }
  test_support::TempDir tmp("zelto-value-forms");
  const std::string in = tmp.file("floats.txt").string();
  test_support::write_file(in, lines);
  const std::string script =
      "import sys, struct\n"
      "from decimal import Decimal\n"
      "bad = 0\n"
      "for line in open(sys.argv[1]):\n"
      "    h, t = line.split()\n"
      "    x = struct.unpack('<d', bytes.fromhex(h))[0]\n"
      "    r = Decimal(repr(x))\n"
      "    e = r.adjusted()\n"
      "    ok = float(t) == x and Decimal(t).normalize() == r.normalize()\n"
      "    ok = ok and (('e' in t) == (e < -5 or e > 15))\n"
      "    ok = ok and ('e' in t or '.' in t)\n"
      "    if not ok:\n"
      "        bad += 1\n"
      "        print('mismatch', repr(x), t)\n"
      "print('bad', bad)\n";
  int status = 0;
  const std::string out = test_support::run_python_status(script, in, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "bad 0\n");
}

}  // namespace
}  // namespace zelto::types
