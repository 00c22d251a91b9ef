/*
 * Compares the views, path reads and query results of small hand-built maps with expected values
 * written out in full, so a missing or extra key fails just as a wrong value does. The view and
 * path tests share one document from sample(); the query and attachment tests build their own
 * maps, because they need variants that clash with declarations or an id that does not parse. The
 * helpers obj and typed build the expected side, so both views of a value can be read next to each
 * other.
 */
#include "crdt/read/materialise.h"

#include <gtest/gtest.h>

#include <map>

#include "crdt/crdt_test_util.h"
#include "crdt/map/map_test_util.h"
#include "logging/test_sink.h"

namespace zelto::crdt::materialise_test {
namespace {

using testing::dot;
using testing::reg;
using testing::with_dots;
using types::Value;

// Spelled out here as a literal, so a change of the marker key in the views makes the typed
// comparisons fail.
constexpr std::string_view kMarker = "_zelto_internal_type_jkb12973t4b";

Value obj(std::initializer_list<std::pair<const std::string, Value>> members) {
  return Value(Value::Object(members));
}
// Wraps one layer only: a map's members need their own call, while the content of a register stays
// plain inside its single wrapper.
Value typed(std::uint64_t code, Value inner) { return obj({{std::string(kMarker), Value(code)}, {"_value", std::move(inner)}}); }

// A document-like map:
//   s: register "x"            n: register {"a": [10, {"b": true}]}
//   c: counter 1.5 + 2         t: settable counter set to 10, +3
//   set: set {1, "a"}          k: register 1 (dot 5) and counter 4 (dot 7)
//   m: map {z: register null}  att: attachment
EmbeddedCrdt sample() {
  AWRWMap m;
  m.insert_variant("s", with_dots(reg(Value("x"), dot(1, 1)), Dotset{dot(1, 1)}));
  // Arrays and objects nested inside one register let path reads go past the last CRDT value and
  // on through plain data.
  m.insert_variant("n", with_dots(reg(obj({{"a", Value(Value::Array{Value(10), obj({{"b", Value(true)}})})}}), dot(1, 2)),
                                  Dotset{dot(1, 2)}));
  // Increments from two different actors must add up: 1.5 + 2 shows as 3.5.
  Counter c;
  c.increment(dot(1, 3), 1.5);
  c.increment(dot(2, 3), 2);
  m.insert_variant("c", with_dots(EmbeddedCrdt(std::move(c)), Dotset{dot(2, 3)}));
  // The base of 10 and the increment of 3 show together as 13. The expected value is an integer,
  // whereas a plain counter shows as a floating-point number even when it is whole (4.0 for k).
  CausalCounter<std::int64_t> inc;
  inc.increment(dot(2, 4), 3);
  m.insert_variant("t", with_dots(EmbeddedCrdt(StCounter(I64Register(10, dot(1, 4)), std::move(inc))), Dotset{dot(2, 4)}));
  AWSet set;
  // Put in as "a", then 1, but the views expect [1, "a"]: the array does not follow the order of
  // insertion.
  set.members.emplace(types::ValueOrd{Value("a")}, Dotset{dot(1, 5)});
  set.members.emplace(types::ValueOrd{Value(1)}, Dotset{dot(1, 5)});
  m.insert_variant("set", with_dots(EmbeddedCrdt(std::move(set)), Dotset{dot(1, 5)}));
  // Two variants under one key. The views and the path "k" expect the counter's 4.0, so the
  // register's 1 must stay hidden there.
  m.insert_variant("k", with_dots(reg(Value(1), dot(1, 5)), Dotset{dot(1, 5)}));
  Counter kc;
  kc.increment(dot(1, 7), 4);
  m.insert_variant("k", with_dots(EmbeddedCrdt(std::move(kc)), Dotset{dot(1, 7)}));
  AWRWMap inner;
  // A register holding null is still a value: z must appear as a null member and must not be left
  // out like a key without a valued variant.
  inner.insert_variant("z", with_dots(reg(Value(), dot(1, 6)), Dotset{dot(1, 6)}));
  m.insert_variant("m", with_dots(EmbeddedCrdt(std::move(inner)), Dotset{dot(1, 6)}));
  return EmbeddedCrdt(std::move(m));
}

TEST(MaterialiseTest, TypedAndUntypedViews) {
  const EmbeddedCrdt doc = sample();
  const Value untyped = untyped_value(doc);
  EXPECT_EQ(untyped, obj({
                         {"c", Value(3.5)},
                         {"k", Value(4.0)},
                         {"m", obj({{"z", Value()}})},
                         {"n", obj({{"a", Value(Value::Array{Value(10), obj({{"b", Value(true)}})})}})},
                         {"s", Value("x")},
                         {"set", Value(Value::Array{Value(1), Value("a")})},
                         {"t", Value::i64(13)},
                     }));
  const Value t = typed_value(doc);
  // A wrapper appears at each CRDT value and stops there: the array in n and the object inside it
  // carry no marker, whereas the nested map m wraps its own member z again.
  EXPECT_EQ(t, typed(4, obj({
                            {"c", typed(0, Value(3.5))},
                            {"k", typed(0, Value(4.0))},
                            {"m", typed(4, obj({{"z", typed(1, Value())}}))},
                            {"n", typed(1, obj({{"a", Value(Value::Array{Value(10), obj({{"b", Value(true)}})})}}))},
                            {"s", typed(1, Value("x"))},
                            {"set", typed(6, Value(Value::Array{Value(1), Value("a")}))},
                            {"t", typed(5, Value::i64(13))},
                        })));
}

TEST(MaterialiseTest, MapWithOneRegisterView) {
  AWRWMap m;
  m.insert_variant("a", with_dots(reg(Value("x"), dot(1, 1)), Dotset{dot(1, 1)}));
  EXPECT_EQ(typed_value(EmbeddedCrdt(m)), typed(4, obj({{"a", typed(1, Value("x"))}})));
  EXPECT_EQ(untyped_value(EmbeddedCrdt(m)), obj({{"a", Value("x")}}));
  // The overload for a bare map must give the same object as the one that takes the map as an
  // embedded value.
  EXPECT_EQ(typed_value(m), typed(4, obj({{"a", typed(1, Value("x"))}})));
}

TEST(MaterialiseTest, PathReads) {
  const EmbeddedCrdt doc = sample();
  struct Case {
    const char* path;
    bool untyped;
    std::optional<PathRead> want;  // none: InvalidPointer
  };
  // The untyped flag matters only while the walk ends on a CRDT value: "n.a[0]" asks for the typed
  // view and still gives a bare 10 without a type. The refused rows cover an index past the end
  // (the array has elements 0 and 1), a negative index, a field of an array, a missing member, a
  // step into a scalar or a counter, and an index into a map.
  const Case cases[] = {
      {"", true, PathRead{CrdtType::Map, untyped_value(doc)}},
      {"@", false, PathRead{CrdtType::Map, typed_value(doc)}},
      {"s", false, PathRead{CrdtType::Register, typed(1, Value("x"))}},
      {"s", true, PathRead{CrdtType::Register, Value("x")}},
      {"k", true, PathRead{CrdtType::Counter, Value(4.0)}},
      {"m.z", true, PathRead{CrdtType::Register, Value()}},
      {"n.a", true, PathRead{std::nullopt, Value(Value::Array{Value(10), obj({{"b", Value(true)}})})}},
      {"n.a[0]", false, PathRead{std::nullopt, Value(10)}},
      {"n.a[1].b", true, PathRead{std::nullopt, Value(true)}},
      {"n.a[1]['b']", true, PathRead{std::nullopt, Value(true)}},
      {"n.a[2]", true, std::nullopt},
      {"n.a[-1]", true, std::nullopt},
      {"n.a.b", true, std::nullopt},
      {"n.x", true, std::nullopt},
      {"s.x", true, std::nullopt},
      {"s[0]", true, std::nullopt},
      {"[0]", true, std::nullopt},
      {"c.x", true, std::nullopt},
      {"nope", true, std::nullopt},
      {"@.a[-1]", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto path = parse_path(c.path);
    // Every row must parse, even those that want InvalidPointer, so a refusal below comes from the
    // walk and not from the parser. For example, "n.a[-1]" parses to Index(-1) and only get turns
    // it down.
    ASSERT_TRUE(path.has_value());
    auto r = get(doc, *path, c.untyped);
    if (!c.want) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidPointer);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, *c.want);
    }
  }
  // A register holding an array at the root of the walk.
  auto arr = reg(Value(Value::Array{Value("a"), Value("b")}), dot(1, 1));
  // Here the walk begins on a register and not a map, so the index applies directly to the array
  // it holds.
  EXPECT_EQ(get(arr, *parse_path("[1]"), true)->value, Value("b"));
}

using zql_shared::CrdtMapRef;
using zql_shared::CrdtTypeDef;
using zql_shared::DeclaredCrdtType;
using zql_shared::OnUnknownType;

TEST(MaterialiseTest, QueryResults) {
  AWRWMap m;
  Counter c;
  c.increment(dot(1, 3), 2);
  m.insert_variant("cnt", with_dots(EmbeddedCrdt(std::move(c)), Dotset{dot(1, 3)}));
  // The register has dot 5 and the counter dot 7. Without a declaration LatestVariant therefore
  // shows 4.0, while the Register rule shows "r" although it is older.
  m.insert_variant("k", with_dots(reg(Value("r"), dot(1, 5)), Dotset{dot(1, 5)}));
  Counter kc;
  kc.increment(dot(1, 7), 4);
  m.insert_variant("k", with_dots(EmbeddedCrdt(std::move(kc)), Dotset{dot(1, 7)}));
  m.insert_variant("regonly", with_dots(reg(Value(1), dot(1, 1)), Dotset{dot(1, 1)}));
  AWRWMap inner;
  inner.insert_variant("x", with_dots(reg(Value(1), dot(1, 1)), Dotset{dot(1, 1)}));
  inner.insert_variant("y", with_dots(reg(Value(2), dot(1, 1)), Dotset{dot(1, 1)}));
  m.insert_variant("sub", with_dots(EmbeddedCrdt(std::move(inner)), Dotset{dot(1, 1)}));

  // Undeclared: latest variants.
  EXPECT_EQ(Value(to_zql_result_value(m, CrdtMapRef::none(), OnUnknownType::LatestVariant)),
            obj({{"cnt", Value(2.0)}, {"k", Value(4.0)}, {"regonly", Value(1)}, {"sub", obj({{"x", Value(1)}, {"y", Value(2)}})}}));
  // Undeclared under the register rule: only register variants show.
  EXPECT_EQ(Value(to_legacy_zql_result_value(m, CrdtMapRef::none())), obj({{"k", Value("r")}, {"regonly", Value(1)}}));
  // Same expectation as for the legacy function. The keys cnt and sub drop out because neither has
  // a register variant.
  EXPECT_EQ(Value(to_zql_result_value(m, CrdtMapRef::none(), OnUnknownType::Register)), obj({{"k", Value("r")}, {"regonly", Value(1)}}));

  // Declared: k as a register, regonly as a map (it has no map variant: left out), sub as a
  // map whose y is a counter (left out).
  CrdtTypeDef def;
  // A declaration outranks recency: k now shows "r" under LatestVariant too, although the counter
  // is newer.
  def.emplace("k", DeclaredCrdtType::reg());
  def.emplace("regonly", DeclaredCrdtType::map({}));
  // The nested definition names only y, so x falls under the rule for undeclared keys inside sub,
  // and y disappears because it holds a register and no counter.
  def.emplace("sub", DeclaredCrdtType::map(CrdtTypeDef{{"y", DeclaredCrdtType::counter()}}));
  def.emplace("cnt", DeclaredCrdtType::counter());
  const CrdtMapRef decl(def);
  EXPECT_EQ(Value(to_zql_result_value(m, decl, OnUnknownType::LatestVariant)),
            obj({{"cnt", Value(2.0)}, {"k", Value("r")}, {"sub", obj({{"x", Value(1)}})}}));
  // Both rules agree here: each key of the outer map is declared, and the one undeclared key, x,
  // has a register as its only variant.
  EXPECT_EQ(Value(to_legacy_zql_result_value(m, decl)), obj({{"cnt", Value(2.0)}, {"k", Value("r")}, {"sub", obj({{"x", Value(1)}})}}));
}

TEST(MaterialiseTest, AttachmentsInViewsAndQueryResults) {
  types::AttachmentHandle bad;
  // The typed object can be built from these bytes without parsing them, so both views still show
  // the attachment; the query result needs a parsed id and leaves the key out.
  bad.id = {1, 2, 3};  // not an attachment id
  bad.len = 7;
  AWRWMap m;
  m.insert_variant("att", with_dots(EmbeddedCrdt(AttachmentRegister(bad, dot(1, 1))), Dotset{dot(1, 1)}));
  m.insert_variant("ok", with_dots(reg(Value(1), dot(1, 1)), Dotset{dot(1, 1)}));
  const Value shown = bad.to_typed_value();
  EXPECT_EQ(untyped_inner_value(m), obj({{"att", shown}, {"ok", Value(1)}}));
  EXPECT_EQ(inner_value(m), obj({{"att", shown}, {"ok", typed(1, Value(1))}}));

  auto sink = std::make_shared<logging::CaptureSink>();
  {
    // Capture starts after the two views have been built, so the single event counted below
    // belongs to the query result.
    logging::ScopedSinks scoped({sink});
    EXPECT_EQ(Value(to_zql_result_value(m, CrdtMapRef::none(), OnUnknownType::LatestVariant)), obj({{"ok", Value(1)}}));
  }
  auto events = sink->events();
  // Must be an ASSERT: the lines below index events[0], which does not exist in an empty list.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::Level::Warn);
  EXPECT_EQ(events[0].message, "Attachment failed to materialize in untyped form: failed to parse Attachment ID");
  ASSERT_EQ(events[0].fields.size(), 2u);
  // The stored id is the document's data: the line names it but never shows it.
  EXPECT_EQ(events[0].fields[0].name, "raw_attachment_id");
  EXPECT_EQ(logging::format_value(events[0].fields[0].value), "[REDACTED]");
  EXPECT_EQ(events[0].fields[1].name, "error");
}

}  // namespace
}  // namespace zelto::crdt::materialise_test
