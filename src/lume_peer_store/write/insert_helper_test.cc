/*
 * Checks flattening, difference-only writes and mutator filtering against small documents built in
 * memory. Most tests are tables of named cases run through one loop, with the case name printed on
 * failure. Writes are judged in two ways: by reading values back at a path, and by comparing
 * document summaries, which shows whether anything was recorded even where the visible values stay
 * the same. The helpers at the top build typed objects, attachments in both representations and
 * documents with one fixed actor.
 */
#include "lume_peer_store/write/insert_helper.h"

#include <gtest/gtest.h>

#include "crdt/causal/actor_id.h"
#include "tlv/envelope.h"
#include "types/ids/attachment_handle.h"
#include "types/ids/document_id.h"
#include "crdt/crdt_test_util.h"

namespace zelto::lume_peer_store::insert_helper::insert_helper_test {
namespace {

using crdt::document::Document;
using types::Value;
using zql_shared::MapMutators;
using zql_shared::Mutator;
namespace m = zql_shared::mutators;

const std::string kMarker(Value::kTypeMarkerKey);

using ::zelto::crdt::testing::json;

// A typed object {marker: code, "_value": inner}.
Value typed(std::uint64_t code, Value inner) {
  // The payload key is spelled out instead of taken from Value::kTypedValueKey, so these tests
  // fail if that constant changes.
  return Value(Value::Object{{kMarker, Value(code)}, {"_value", std::move(inner)}});
}

// Constant arguments give every test document the same actor, so no result depends on a generated
// id.
crdt::ActorId actor() { return crdt::ActorId::from_siteid64_epoch64(7, 1); }

Document doc_of(const Value& v) {
  auto d = Document::from_actor_and_value(actor(), v);
  // EXPECT is used because ASSERT_TRUE returns without a value and so does not compile in a
  // function that returns one.
  EXPECT_TRUE(d.has_value());
  return std::move(*d);
}

// The path is taken by value so that the span has storage for the length of the call. The result
// of inner() is dereferenced unchecked, so the document must be decodable.
std::optional<Value> at(const Document& d, std::vector<std::string> path) {
  return (*d.inner())->get_value_at_path(std::span<const std::string>(path));
}

// The id is a 128-bit hash value made of `fill` repeated 16 times, so different fills give
// different ids. The metadata is the same for every handle, which leaves the id and the length to
// tell them apart.
types::AttachmentHandle attachment(std::uint8_t fill, std::uint64_t len) {
  auto id = tlv::encode_to_vec(tlv::TLV(std::nullopt, {tlv::TypeTag::XXH3_128}, tlv::Value(std::vector<std::uint8_t>(16, fill))));
  auto h = types::AttachmentHandle::create(id, len, json(R"({"mime": "text/plain"})"));
  EXPECT_TRUE(h.has_value());
  return *h;
}

// The older attachment form: "_type" in place of the marker.
Value legacy(const types::AttachmentHandle& h) {
  // Works on a copy and swaps only the marker; the other fields stay, so converting it back must
  // give exactly h.to_typed_value().
  Value v = h.to_typed_value();
  v.if_object()->erase(kMarker);
  v.if_object()->emplace("_type", Value("zelto_attachment"));
  return v;
}

// ---- flattening

TEST(FlatValue, EveryValueKindBecomesItsLeaf) {
  // Each case goes through the public entry point, so the paths start at the root object.
  const auto h = attachment(1, 4);
  struct Case {
    const char* name;
    Value value;
    std::vector<std::tuple<std::vector<std::string>, LeafKind, Value>> expected;
  };
  // The typed map case expects {m, e} and {m, k}: the wrapper itself must not show up as a path
  // component. The typed register and the typed map both carry an object, but only the map is
  // walked.
  const Case cases[] = {
      {"plain fields, nested", json(R"({"a": 1, "b": {"c": "x", "d": [1]}})"),
       {{{"a"}, LeafKind::Register, Value(1)}, {{"b", "c"}, LeafKind::Register, Value("x")},
        {{"b", "d"}, LeafKind::Register, json("[1]")}}},
      {"empty object", json(R"({"e": {}})"), {{{"e"}, LeafKind::EmptyMap, typed(4, Value(Value::Object{}))}}},
      {"counter, integer becomes float", Value(Value::Object{{"n", typed(0, Value(3))}}),
       {{{"n"}, LeafKind::Counter, typed(0, Value(3.0))}}},
      {"counter, negative", Value(Value::Object{{"n", typed(0, Value(-2))}}),
       {{{"n"}, LeafKind::Counter, typed(0, Value(-2.0))}}},
      {"typed register keeps an object whole", Value(Value::Object{{"r", typed(1, json(R"({"x": 1})"))}}),
       {{{"r"}, LeafKind::Register, json(R"({"x": 1})")}}},
      {"register of an array", Value(Value::Object{{"r", typed(3, json("[1, 2]"))}}),
       {{{"r"}, LeafKind::Register, json("[1, 2]")}}},
      {"typed map is walked", Value(Value::Object{{"m", typed(4, json(R"({"k": 1, "e": {}})"))}}),
       {{{"m", "e"}, LeafKind::EmptyMap, typed(4, Value(Value::Object{}))}, {{"m", "k"}, LeafKind::Register, Value(1)}}},
      {"typed empty map", Value(Value::Object{{"m", typed(4, Value(Value::Object{}))}}),
       {{{"m"}, LeafKind::EmptyMap, typed(4, Value(Value::Object{}))}}},
      {"settable counter and set keep their payload",
       Value(Value::Object{{"s", typed(5, Value(4))}, {"t", typed(6, json(R"(["a"])"))}}),
       {{{"s"}, LeafKind::StCounter, Value(4)}, {{"t"}, LeafKind::Set, json(R"(["a"])")}}},
      {"attachment is one leaf", Value(Value::Object{{"f", h.to_typed_value()}}),
       {{{"f"}, LeafKind::Attachment, h.to_typed_value()}}},
      {"legacy attachment is converted", Value(Value::Object{{"f", legacy(h)}}),
       {{{"f"}, LeafKind::Attachment, h.to_typed_value()}}},
  };
  for (const auto& c : cases) {
    auto flat = FlatValue::try_from(c.value);
    ASSERT_TRUE(flat.has_value()) << c.name << ": " << flat.error().message();
    FlatValue::Map expected;
    // The expected leaves may be listed in any order, since the map sorts them by path and then by
    // kind.
    for (const auto& [path, kind, v] : c.expected) expected.emplace(std::pair(path, kind), v);
    // Comparing whole maps catches surplus leaves as well as missing or wrong ones.
    EXPECT_EQ(flat->entries(), expected) << c.name;
  }
}

// All cases but the first put the bad object one level down, under x, so they also show that an
// error inside a member comes back through the recursion.
TEST(FlatValue, RefusesMalformedTypedObjects) {
  struct Case {
    const char* name;
    Value value;
    std::string message_prefix;
  };
  // The cases follow the order of the checks in flatten_value. A marker of "1" or -1 is not an
  // unsigned number, 7 is the first code out of range, and code 0 without a payload passes the
  // range check and fails at the lookup. The last three have a payload of the wrong type for their
  // code.
  const Case cases[] = {
      {"not an object", json("[1]"), "wrong type"},
      {"marker not unsigned", Value(Value::Object{{"x", Value(Value::Object{{kMarker, Value("1")}})}}),
       "invalid typed object type"},
      {"marker negative", Value(Value::Object{{"x", Value(Value::Object{{kMarker, Value(-1)}})}}),
       "invalid typed object type"},
      {"unknown code", Value(Value::Object{{"x", typed(7, Value(1))}}), "invalid CRDT type: 7"},
      {"no _value", Value(Value::Object{{"x", Value(Value::Object{{kMarker, Value(0)}})}}), "does not exist"},
      {"counter of text", Value(Value::Object{{"x", typed(0, Value("s"))}}),
       "typed object value mismatch (expected: "},
      {"array register of a number", Value(Value::Object{{"x", typed(3, Value(1))}}),
       "typed object value mismatch (expected: "},
      {"map of a number", Value(Value::Object{{"x", typed(4, Value(1))}}), "typed object value mismatch (expected: "},
  };
  for (const auto& c : cases) {
    auto flat = FlatValue::try_from(c.value);
    ASSERT_FALSE(flat.has_value()) << c.name;
    // Only the beginning is compared, because the mismatch messages go on after "expected: ".
    EXPECT_TRUE(flat.error().message().starts_with(c.message_prefix)) << c.name << ": " << flat.error().message();
  }
}

// ---- writing only the differences

TEST(UpdateDifferentValues, WritesOnlyWhatDiffers) {
  // The attachment is added by hand because the JSON text holds only the plain fields. The
  // document ends up with registers, two nested maps and an attachment, so both kinds that can be
  // dropped are present.
  const auto h = attachment(2, 9);
  Value stored = json(R"({"a": 1, "b": "x", "nested": {"c": true}, "m": {"k": 1}})");
  stored.if_object()->emplace("f", h.to_typed_value());
  const Document base = doc_of(stored);
  // Taken once, before the cases run. Each call receives its own copy of `base`, so one case
  // cannot influence the next.
  const auto base_summary = *base.summary();

  struct Case {
    const char* name;
    Value value;
    bool changes;
    std::vector<std::pair<std::vector<std::string>, Value>> expect_at;
  };
  // Holds the same handle as the stored document but in the older form; it counts as equal only
  // because flattening converts it first.
  Value same_with_legacy = json(R"({"a": 1, "b": "x", "nested": {"c": true}})");
  same_with_legacy.if_object()->emplace("f", legacy(h));
  const Case cases[] = {
      {"all equal", json(R"({"a": 1, "b": "x", "nested": {"c": true}})"), false, {}},
      {"equal attachment given in the legacy form", same_with_legacy, false, {}},
      {"one field differs", json(R"({"a": 2, "b": "x"})"), true, {{{"a"}, Value(2)}, {{"b"}, Value("x")}}},
      {"absent field is added, others stay", json(R"({"z": null})"), true,
       {{{"z"}, Value()}, {{"a"}, Value(1)}, {{"nested", "c"}, Value(true)}}},
      {"empty object over an existing map", json(R"({"m": {}})"), true, {{{"m", "k"}, Value(1)}}},
      {"counter always applied", Value(Value::Object{{"n", typed(0, Value(2))}}), true, {{{"n"}, Value(2.0)}}},
  };
  for (const auto& c : cases) {
    auto out = update_different_values(c.value, base);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
    // The summary reveals writes that a read would miss: an empty object written over m is
    // recorded as a change, although m.k still reads 1 afterwards.
    EXPECT_EQ(*out->summary() != base_summary, c.changes) << c.name;
    // Fields that the new value does not mention are checked here too, such as a and nested.c
    // after adding z: an absent field means unchanged, not removed.
    for (const auto& [path, v] : c.expect_at) EXPECT_EQ(at(*out, path), std::optional<Value>(v)) << c.name;
  }
}

TEST(UpdateDifferentValues, ChangedRegisterStaysARegister) {
  // r starts as a register holding 1. The plain [5] flattens to a register leaf that differs, so
  // the filter wraps it as typed(1, [5]) before it is written.
  const Document reg = doc_of(Value(Value::Object{{"r", typed(1, Value(1))}}));
  auto out = update_different_values(json(R"({"r": [5]})"), reg);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(at(*out, {"r"}), std::optional<Value>(json("[5]")));
  // A second write of the same value changes nothing.
  auto again = update_different_values(json(R"({"r": [5]})"), *out);
  ASSERT_TRUE(again.has_value());
  // An equal summary means the second leaf was dropped, and that happens only if r is visited as a
  // register holding [5]. This checks the kind left by the first write, which reading the value
  // alone would not.
  EXPECT_EQ(*again->summary(), *out->summary());
}

TEST(UpdateDifferentValues, CounterIncrementIsNeverDropped) {
  // A counter already at 2 and a write of +2: dropping the equal-looking increment would lose it.
  Document base = doc_of(json(R"({"a": 1})"));
  // The counter is created by an increment on the document itself, so the update below meets a
  // counter that already exists.
  ASSERT_TRUE(base.increment_pn_counter("n", 2).has_value());
  auto out = update_different_values(Value(Value::Object{{"n", typed(0, Value(2))}}), base);
  ASSERT_TRUE(out.has_value());
  // 2 + 2 = 4; a result of 2 would mean that the increment was treated as already present.
  EXPECT_EQ(at(*out, {"n"}), std::optional<Value>(Value(4.0)));
}

TEST(UpdateDifferentValues, EmptyValueKeepsTheStoredFields) {
  const Document base = doc_of(json(R"({"a": 1})"));
  // The empty object flattens to a single empty-map leaf at the empty path, so one write goes to
  // the root. It must succeed without clearing a.
  auto out = update_different_values(json("{}"), base);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(at(*out, {"a"}), std::optional<Value>(Value(1)));
}

TEST(UpdateDifferentValues, FlatteningErrorLeavesTheDocumentAlone) {
  const Document base = doc_of(json(R"({"a": 1})"));
  // Code 9 is refused while the value is being flattened, before the document is read or written.
  auto out = update_different_values(Value(Value::Object{{"x", typed(9, Value(1))}}), base);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "invalid CRDT type: 9");
  // Looks at the caller's document, of which the call only received a copy.
  EXPECT_EQ(at(base, {"a"}), std::optional<Value>(Value(1)));
}

TEST(UpdateDifferentValues, StoredDocumentIsCopiedOnlyWhenSomethingIsWritten) {
  const auto id = *types::DocumentId::try_from_value(Value("d"));
  auto stored = store::document::Document::new_with(id, actor(), json(R"({"a": 1, "b": "x"})"));
  ASSERT_TRUE(stored.has_value());
  // Keeps a second handle alive during the updates, so that a write in place would show up as a
  // changed value here.
  const store::document::Document held = *stored;  // another handle on the same state

  auto same = update_different_values(json(R"({"a": 1})"), *stored);
  ASSERT_TRUE(same.has_value());
  // The leaf a = 1 equals the stored one and is dropped, which leaves nothing to write. The
  // function returns before as_crdt_mut, so the result still shares its state.
  EXPECT_TRUE(same->shares_crdt());

  auto changed = update_different_values(json(R"({"a": 2})"), *stored);
  ASSERT_TRUE(changed.has_value());
  // Here a differs, so the mutable accessor is used and the write lands in a separate state: the
  // result reads 2 while `held` still reads 1.
  EXPECT_EQ(at(changed->crdt(), {"a"}), std::optional<Value>(Value(2)));
  EXPECT_EQ(at(held.crdt(), {"a"}), std::optional<Value>(Value(1)));  // the other handle keeps the old state
  EXPECT_EQ(changed->id(), id);

  // Goes through the overload for stored documents; b already holds "x", so its only mutator is
  // removed and nothing remains.
  EXPECT_EQ(filter_equal_paths_from_mutator(held, MapMutators{{"b", Mutator{m::SetValue{Value("x")}}}}), std::nullopt);
}

// ---- removing mutators that change nothing

Mutator set(Value v) { return Mutator{m::SetValue{std::move(v)}}; }
Mutator inc(double x) { return Mutator{m::IncrementCounter{x}}; }
// Called with no fields, this gives the empty map mutator that pruning removes.
Mutator nested(MapMutators fields) { return Mutator{m::MapUpdate{std::move(fields)}}; }
Mutator attach(types::AttachmentHandle h) { return Mutator{m::SetAttachment{std::move(h)}}; }

TEST(FilterEqualPaths, RemovesOnlyMutatorsThatChangeNothing) {
  const auto h = attachment(3, 11);
  Value stored = json(R"({"a": 1, "b": {"c": "x", "d": 2}, "r": 5})");
  stored.if_object()->emplace("f", h.to_typed_value());
  Document doc = doc_of(stored);
  // Adds a stored counter at n, so that an increment is tried against both a counter and, at r, a
  // register.
  ASSERT_TRUE(doc.increment_pn_counter("n", 1).has_value());

  struct Case {
    const char* name;
    MapMutators in;
    std::optional<MapMutators> out;
  };
  // Several cases differ from a match in one respect only. The handle with empty metadata has the
  // stored id and length, yet it is a different attachment. StCounterSet{5} carries the number
  // that r holds, but only a SetValue can match a register. Setting b to 1 meets a document where
  // b is a map, so the stored paths b.c and b.d stop at a mutator that has no fields.
  const Case cases[] = {
      {"all equal: nothing left", MapMutators{{"a", set(Value(1))}, {"b", nested({{"c", set(Value("x"))}})}},
       std::nullopt},
      {"a different value stays", MapMutators{{"a", set(Value(2))}}, MapMutators{{"a", set(Value(2))}}},
      {"equal and different siblings",
       MapMutators{{"b", nested({{"c", set(Value("x"))}, {"d", set(Value(3))}})}},
       MapMutators{{"b", nested({{"d", set(Value(3))}})}}},
      {"equal attachment removed, other attachment stays",
       MapMutators{{"f", attach(h)}, {"g", attach(h)}}, MapMutators{{"g", attach(h)}}},
      {"attachment with other metadata stays", MapMutators{{"f", attach(types::AttachmentHandle{h.id, h.len, {}})}},
       MapMutators{{"f", attach(types::AttachmentHandle{h.id, h.len, {}})}}},
      {"counter increment on a counter stays", MapMutators{{"n", inc(1)}}, MapMutators{{"n", inc(1)}}},
      {"counter increment on a register stays", MapMutators{{"r", inc(1)}}, MapMutators{{"r", inc(1)}}},
      {"settable counter stays", MapMutators{{"r", Mutator{m::StCounterSet{5}}}},
       MapMutators{{"r", Mutator{m::StCounterSet{5}}}}},
      {"empty map mutator pruned", MapMutators{{"e", nested({})}, {"a", set(Value(9))}},
       MapMutators{{"a", set(Value(9))}}},
      {"only empty maps: nothing left", MapMutators{{"e", nested({{"x", nested({})}})}}, std::nullopt},
      {"path through a non-map mutator is not followed", MapMutators{{"b", set(Value(1))}},
       MapMutators{{"b", set(Value(1))}}},
  };
  for (const auto& c : cases) {
    // The mutators are passed by value, so c.in is copied and the table stays intact.
    auto out = filter_equal_paths_from_mutator(doc, c.in);
    // The optional is compared as a whole: no value and an empty set of mutators are different
    // results, and a fully redundant write must give the former.
    EXPECT_EQ(out, c.out) << c.name;
  }
}

}  // namespace
}  // namespace zelto::lume_peer_store::insert_helper::insert_helper_test
