/*
 * Exercises Value by itself: how it is constructed, compared, converted to native types, printed
 * and walked by path, along with the building of objects from unsorted members. Most tests are
 * tables of an input and its expected result, and failed conversions are checked by their exact
 * message text. Equality here is structural, so an expected number has to be of the right variant
 * as well as the right size. This differs from the collations, which treat 5 and 5.0 as equal.
 */
#include "types/value/value.h"

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

namespace zelto::types {
namespace {

TEST(Value, ConstructorsNormaliseIntegers) {
  // A signed argument becomes I64 only when it is negative; zero and above become U64. Value::i64
  // skips this step, so a non-negative I64 can exist and differs from the U64 of the same number.
  EXPECT_EQ(Value(-1).kind(), ValueKind::I64);
  EXPECT_EQ(Value(0).kind(), ValueKind::U64);
  EXPECT_EQ(Value(7), Value::u64(7));
  EXPECT_EQ(Value(std::int64_t{-7}), Value::i64(-7));
  // A character pointer converts to bool by a built-in conversion that outranks building a
  // std::string, so a literal could become a Bool if the overloads allowed it.
  EXPECT_EQ(Value("x").kind(), ValueKind::String);
  EXPECT_EQ(Value(true).kind(), ValueKind::Bool);
  EXPECT_EQ(Value(std::vector<std::string>{"a", "b"}), Value::array({Value("a"), Value("b")}));
}

TEST(Value, StructuralEquality) {
  EXPECT_NE(Value::u64(5), Value::i64(5));
  EXPECT_NE(Value::u64(5), Value(5.0));
  EXPECT_NE(Value::i64(5), Value(5.0));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN differs from itself here, so a Value holding one cannot be found by ==. The two zeros are
  // equal, although they print differently.
  EXPECT_NE(Value(nan), Value(nan));
  EXPECT_EQ(Value(0.0), Value(-0.0));
  EXPECT_EQ(Value(), Value::null());
  EXPECT_NE(Value("a"), Value::binary(std::string_view("a")));
  EXPECT_NE(Value::array({Value(1)}), Value::array({Value(1), Value(2)}));
  Value::Object a{{"b", Value(1)}, {"a", Value(2)}};
  Value::Object b{{"a", Value(2)}, {"b", Value(1)}};
  // The order in which members were added plays no part, but the variant of a nested number does:
  // b as 1 and b as 1.0 make the objects differ.
  EXPECT_EQ(Value(a), Value(b));
  Value::Object c{{"a", Value(2)}, {"b", Value(1.0)}};
  EXPECT_NE(Value(a), Value(c));
}

TEST(Value, ObjectKeysSortAsUnsignedBytes) {
  // The first bytes rise from 0x42 for B through 0x61 and 0x7a to 0xc3. With signed characters
  // 0xc3 would be negative and its key would come first.
  Value::Object o{{"\xc3\xa9", Value(1)}, {"z", Value(2)}, {"ab", Value(3)}, {"a", Value(4)}, {"B", Value(5)}};
  std::vector<std::string> keys;
  for (const auto& [k, v] : o) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "z", "\xc3\xa9"}));
}

// Members arriving in any order: one sort, the last of equal keys kept, as inserting them one
// at a time into an ordered map with insert_or_assign would leave them.
TEST(Value, ObjectFromMembers) {
  using Members = std::vector<std::pair<std::string, int>>;
  auto build = [](const Members& in) {
    ValueMembers m;
    for (const auto& [k, v] : in) m.emplace_back(k, Value(v));
    Members out;
    // The values are read back as U64, so the numbers in the rows must not be negative.
    for (const auto& [k, v] : object_from_members(std::move(m))) out.emplace_back(k, static_cast<int>(*v.if_u64()));
    return out;
  };
  struct Row {
    Members in;
    Members out;
  };
  // The explicit length keeps the zero byte as part of the key; without it the literal would end
  // after the a. The key then sorts between "a" and "ab".
  const std::string nul("a\0", 2);
  // The values number the members by arrival, so the output shows which duplicate survived. From
  // b1, a2, b3, a4, c5 the result is a4, b3, c5. In the last row four of the five members share
  // their first eight bytes, so an order that stopped there would see them as ties.
  const Row rows[] = {
      {{}, {}},
      {{{"a", 1}, {"b", 2}}, {{"a", 1}, {"b", 2}}},
      {{{"b", 1}, {"a", 2}}, {{"a", 2}, {"b", 1}}},
      {{{"a", 1}, {"a", 2}, {"a", 3}}, {{"a", 3}}},
      {{{"b", 1}, {"a", 2}, {"b", 3}, {"a", 4}, {"c", 5}}, {{"a", 4}, {"b", 3}, {"c", 5}}},
      {{{"ab", 1}, {"a", 2}, {nul, 3}, {"", 4}}, {{"", 4}, {"a", 2}, {nul, 3}, {"ab", 1}}},
      {{{"\xc3\xa9", 1}, {"z", 2}, {"\x7f", 3}, {"\xc3\xa9", 4}}, {{"z", 2}, {"\x7f", 3}, {"\xc3\xa9", 4}}},
      // Keys alike in their first eight bytes.
      {{{"abcdefghij", 1}, {"abcdefgh", 2}, {"abcdefghi", 3}, {"abcdefgh", 4}, {"abcdefg", 5}},
       {{"abcdefg", 5}, {"abcdefgh", 4}, {"abcdefghi", 3}, {"abcdefghij", 1}}},
  };
  for (const auto& r : rows) EXPECT_EQ(build(r.in), r.out);

  std::mt19937_64 rng(11);
  for (int round = 0; round < 300; ++round) {
    ValueMembers members;
    // std::string compares its characters as unsigned bytes, so the map has the same key order
    // that the object must have.
    std::map<std::string, Value, std::less<>> model;
    // From 0 to 39 members, so empty input occurs as well.
    const auto n = rng() % 40;
    for (std::uint64_t i = 0; i < n; ++i) {
      // Keys have zero to two characters out of four, which allows only 1 + 4 + 16 = 21 different
      // keys. Longer rounds are therefore bound to contain duplicates.
      std::string key(rng() % 3, 'a');
      for (auto& c : key) c = static_cast<char>("ab\x80\xff"[rng() % 4]);
      // The prefix is exactly eight bytes long: 0x80, the six letters and 0xff. In odd rounds the
      // keys therefore differ only after their eighth byte, or only in length.
      if (round % 2 == 1) key = std::string("\x80prefix\xff", 8) + key;
      members.emplace_back(key, Value(i));
      model.insert_or_assign(key, Value(i));
    }
    auto o = object_from_members(std::move(members));
    // Stops the test on a size mismatch before the members are compared one by one.
    ASSERT_EQ(o.size(), model.size());
    EXPECT_TRUE(std::equal(o.begin(), o.end(), model.begin(), model.end(),
                           [](const auto& x, const auto& y) { return x.first == y.first && x.second == y.second; }));
  }
}

TEST(Value, AsU64) {
  struct Row {
    Value v;
    std::optional<std::uint64_t> want;
  };
  // A whole double converts, but one with a fraction is refused and not truncated. Finite doubles
  // too large for the type give the maximum: 2^64, one past the largest value, already does so.
  // Infinity gives nothing, and so does a negative number, except that -0.0 counts as 0.
  const Row rows[] = {
      {Value::u64(9), 9},
      {Value::i64(4), 4},
      {Value::i64(-1), std::nullopt},
      {Value(3.0), 3},
      {Value(3.5), std::nullopt},
      {Value(1e20), std::numeric_limits<std::uint64_t>::max()},
      {Value(18446744073709551616.0), std::numeric_limits<std::uint64_t>::max()},
      {Value(-0.0), 0},
      {Value(-2.0), std::nullopt},
      {Value(std::numeric_limits<double>::infinity()), std::nullopt},
      {Value(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
      {Value("3"), std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(r.v.as_u64(), r.want) << r.v;
}

TEST(Value, ConversionsOut) {
  EXPECT_EQ(Value(255).into_u8(), 255);
  EXPECT_EQ(Value(256).into_u8().error().message, "out of range integral type conversion attempted");
  // The kind is checked before the range, so -1, an I64, fails with the message for u64, while
  // 256, a U64, fails for its size.
  EXPECT_EQ(Value(-1).into_u8().error().message, "Can only create u64 from U64");
  // The into functions demand the exact kind. I64(3) is refused here although as_u64 accepts a
  // non-negative I64.
  EXPECT_EQ(Value::i64(3).into_u64().error().message, "Can only create u64 from U64");
  EXPECT_EQ(Value(70000).into_u16().error().message, "out of range integral type conversion attempted");
  EXPECT_EQ(Value(1).into_f64().error().message, "Can only create f64 from F64");
  EXPECT_EQ(Value(1.5).into_f64(), 1.5);
  EXPECT_EQ(Value(1).into_bool().error().message, "Can only create bool from Bool");
  EXPECT_EQ(Value(1).into_string().error().message, "Can only create String from String");
  // An element of the wrong kind is reported with the element's own message; the message about the
  // list is for a value that is not an array.
  EXPECT_EQ(Value::array({Value("a"), Value(1)}).into_string_list().error().message,
            "Can only create String from String");
  EXPECT_EQ(Value("a").into_string_list().error().message, "Can only create Vec<String> from Array");
  EXPECT_EQ(Value(1).into_array().error().message, "Can only create ValueArray from Array");
  EXPECT_EQ(Value::array().into_object().error().message, "Can only create ValueObject from Object");
}

TEST(Value, MapConversions) {
  std::map<std::string, std::uint64_t> m{{"b", 2}, {"a", 1}};
  Value v = Value::from_map(m);
  EXPECT_EQ(v.debug_string(), R"(Object({"a": U64(1), "b": U64(2)}))");
  // Works on a copy of v, since the conversion hands its elements over as rvalues to be moved
  // from.
  auto back = Value(v).into_map_of<std::uint64_t>([](Value&& e) { return std::move(e).into_u64(); });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("a"), 1u);
  auto bad = Value::array().into_map_of<std::uint64_t>([](Value&& e) { return std::move(e).into_u64(); });
  EXPECT_EQ(bad.error().message, "Can only create ValueObject from Object");
  Value mixed = Value::object({{"a", Value(1)}, {"b", Value("x")}});
  // One failing element fails the whole map, even though a has already converted. The callback's
  // error is a plain string here, and it arrives as the message of the result's error.
  auto scope = std::move(mixed).into_map_of<int>([](Value&& e) -> std::expected<int, std::string> {
    if (e.is_u64()) return 1;
    return std::unexpected(std::string("Invalid SyncScope value"));
  });
  EXPECT_EQ(scope.error().message, "Invalid SyncScope value");
}

TEST(Value, DebugAndDisplayText) {
  struct Row {
    Value v;
    std::string debug;
    std::string display;
  };
  // The debug text names the variant and keeps 1.0 apart from 1, while the display text writes
  // both as 1 and spells out 1e20 in full. String values are quoted and escaped in both forms.
  // Object keys are quoted and escaped only in the debug form, so the display of a key containing
  // a quote shows it bare.
  const Row rows[] = {
      {Value(), "Null", "Null"},
      {Value(1.5), "F64(1.5)", "1.5"},
      {Value(1.0), "F64(1.0)", "1"},
      {Value(-0.0), "F64(-0.0)", "-0"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "F64(NaN)", "NaN"},
      {Value(-std::numeric_limits<double>::infinity()), "F64(-inf)", "-inf"},
      {Value(1e20), "F64(1e+20)", "100000000000000000000"},
      {Value("x"), "String(\"x\")", "\"x\""},
      {Value("a\"b\n\x01"), "String(\"a\\\"b\\n\\u{1}\")", "\"a\\\"b\\n\\u{1}\""},
      {Value::binary(std::string_view("\x01\x02")), "Binary([1, 2])", "[1, 2]"},
      {Value::array({Value(true)}), "Array([Bool(true)])", "[true]"},
      {Value::object({{"a", Value::array({Value(1), Value("x")})}, {"b", Value()}}),
       R"(Object({"a": Array([U64(1), String("x")]), "b": Null}))", R"({a: [1, "x"], b: Null})"},
      {Value::object({{"a\"b", Value(-3)}}), R"(Object({"a\"b": I64(-3)}))", "{a\"b: -3}"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.v.debug_string(), r.debug);
    EXPECT_EQ(r.v.display_string(), r.display);
  }
}

TEST(Value, FieldsAndTypedObjects) {
  Value inner = Value::object({{"k", Value(1)}});
  // Wraps inner in an object with a type marker, so that only the marker's number varies between
  // the checks.
  auto typed = [&](Value number) {
    return Value::object({{std::string(Value::kTypeMarkerKey), std::move(number)}, {"_value", inner}});
  };
  EXPECT_EQ(Value::array().get_field("a"), nullptr);
  EXPECT_EQ(inner.get_field("x"), nullptr);
  ASSERT_NE(inner.get_field("k"), nullptr);
  // Each typed value is a temporary, so the pointer obtained from it is used within the same
  // expression and not stored.
  ASSERT_NE(typed(Value(4.0)).get_rwmap_inner(), nullptr);
  EXPECT_EQ(*typed(Value(4.0)).get_rwmap_inner(), inner.object_ref());
  // The marker matches by numeric value, as 4 or 4.0. The marker 4.5 is not rounded down to a
  // match.
  EXPECT_NE(typed(Value(4)).get_rwmap_inner(), nullptr);
  EXPECT_EQ(typed(Value(3)).get_rwmap_inner(), nullptr);
  EXPECT_EQ(typed(Value(4.5)).get_rwmap_inner(), nullptr);
  // The unmatched marker 9 yields the same first number as an object with no marker at all.
  EXPECT_EQ(typed(Value(9)).get_object_inner_ref().first, 7);
  EXPECT_EQ(inner.get_object_inner_ref().first, 7);
  EXPECT_EQ(inner.get_object_inner_ref().second, nullptr);
}

TEST(Value, MaterializePath) {
  // An empty path gives the value itself, even when that is Null. A step that cannot be taken,
  // into a Null or to an absent key, gives nullopt, so a Null that was found stays distinct from
  // nothing found.
  EXPECT_EQ(Value().materialize_crdt_path({}), Value());
  std::vector<std::string> p{"a"};
  EXPECT_EQ(Value().materialize_crdt_path(p), std::nullopt);
  Value v = Value::object({{"a", Value::object({{"b", Value(2)}})}});
  std::vector<std::string> ab{"a", "b"};
  EXPECT_EQ(v.materialize_crdt_path(ab), Value(2));
  std::vector<std::string> ax{"a", "x"};
  EXPECT_EQ(v.materialize_crdt_path(ax), std::nullopt);
}

TEST(Value, LeafPaths) {
  Value v = Value::object({{"a", Value::object({{"b", Value(1)}, {"c", Value::array()}})}, {"d", Value::object()}});
  // A set makes the check independent of the visiting order, but it would also hide a path
  // reported twice.
  std::set<std::vector<std::string>> got;
  // The same buffer serves both visits. The second expects an empty path, so the first has to
  // leave the buffer as it found it.
  std::vector<std::string> path;
  v.visit_leaf_paths(path, true, [&](const std::vector<std::string>& p) { got.insert(p); });
  // The empty array under c counts as a leaf, while the empty object under d contributes no path.
  EXPECT_EQ(got, (std::set<std::vector<std::string>>{{"a", "b"}, {"a", "c"}}));
  got.clear();
  v.visit_leaf_paths(path, false, [&](const std::vector<std::string>& p) { got.insert(p); });
  // The inner braces are one empty path: with the flag false, the root object itself is the single
  // leaf.
  EXPECT_EQ(got, (std::set<std::vector<std::string>>{{}}));
}

TEST(Value, EvalValueMap) {
  EvalValue<Value> missing;
  // Mapping MISSING gives MISSING again, not a result computed as if the value were Null.
  EXPECT_TRUE(missing.map([](const Value& v) { return v.is_null(); }).is_missing());
  EvalValue<Value> present(Value(3));
  // The result can have another element type than the input: a Value of 3 becomes the plain
  // integer 4.
  auto m = present.map([](const Value& v) { return *v.as_u64() + 1; });
  ASSERT_FALSE(m.is_missing());
  EXPECT_EQ(*m.get(), 4u);
}

TEST(Value, SmallEnumNames) {
  // The query kinds are named exactly like their enumerators, while the CRDT names are all lower
  // case.
  EXPECT_EQ(ql_kind_name(QlKind::Zql), "Zql");
  EXPECT_EQ(ql_kind_name(QlKind::OldBuilderQuery), "OldBuilderQuery");
  EXPECT_EQ(crdt_type_name(CrdtType::StCounter), "stcounter");
  EXPECT_EQ(crdt_type_name(CrdtType::Set), "set");
}

}  // namespace
}  // namespace zelto::types
