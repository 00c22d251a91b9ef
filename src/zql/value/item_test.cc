/*
 * Checks rows end to end through their public interface: how a row id is made from parts, how
 * parts are replaced, extracted and unnested, and how a row turns into value objects, documents,
 * hashes and CBOR. Small helpers build ids, documents and one-part rows from JSON text, and most
 * tests start from them. Expected values are made by a second route where there is one: an id from
 * the object of the parts' ids, a hash from the command-line tool, bytes from a Python decoder.
 * The last two tests cover the consuming conversions and rows that hold only written bytes.
 */
#include "zql/value/item.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cbor/writer.h"
#include "crdt/causal/actor_id.h"
#include "crdt/read/doc_read.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "xxh3/xxh3.h"

namespace zelto::zql::value {
namespace {

using crdt::document::Document;
using types::DocumentId;
using types::Value;
using zql_shared::CrdtPathSegment;
using zql_shared::OnUnknownType;

// The text must be a JSON object, because the object is moved straight out of the parsed value. A
// parse failure is reported with the text itself.
Value::Object obj(std::string_view json) {
  auto v = Value::from_json_str(json);
  EXPECT_TRUE(v) << json;
  return std::move(v->object_ref());
}

// Makes string ids only, and takes the result without a check, so the text must be short enough to
// be an id. Ids of other types are made through try_from_value in the tests that need them.
DocumentId id_of(std::string_view text) { return *DocumentId::try_from_value(Value(std::string(text))); }

// Every document is made by the same fixed actor, so nothing random enters the documents that
// tests compare or hash.
Document doc_of(std::string_view json) {
  auto d = Document::from_actor_and_value(crdt::ActorId::from_siteid64_epoch64(7, 1), Value(obj(json)));
  EXPECT_TRUE(d);
  return std::move(*d);
}

// The null definition declares no types, so the rule alone decides how content shows.
// LatestVariant makes nested maps and arrays visible; under Register a map such as {"a":{"b":3}}
// would be left out of the result.
ScanItem scan(std::string_view id, std::string_view json) {
  return ScanItem::document(id_of(id), doc_of(json), nullptr, OnUnknownType::LatestVariant);
}

// The row starts with a fresh id, which set_scan_item replaces with the id of its only
// contributing part. The result's id is therefore plain "d1" for id "d1", not the composite
// {"c":"d1"}.
Item scanned(std::string name, std::string_view id, std::string_view json) {
  Item item = Item::new_empty();
  EXPECT_TRUE(item.set_scan_item(std::move(name), scan(id, json)));
  return item;
}

// Each key becomes one path segment, and no keys at all asks for the whole row. An evaluation
// error fails the test and yields a default value, so the caller can go on without touching an
// absent result.
types::EvalValue<Value> eval_path(const Item& item, std::vector<std::string> keys,
                                  OnUnknownType rule = OnUnknownType::LatestVariant) {
  zql_shared::CrdtPath path;
  for (auto& k : keys) path.push_back(CrdtPathSegment{std::move(k), std::nullopt});
  auto r =
      ItemEvalDocument(item).materialize_crdt_path(path, zql_shared::CrdtMapRef::none(), rule);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? std::move(*r) : types::EvalValue<Value>();
}

TEST(Item, SpecialRows) {
  const Item eos = Item::new_eos();
  const Item empty = Item::new_empty();
  EXPECT_TRUE(eos.parts().empty());
  EXPECT_TRUE(empty.parts().empty());
  EXPECT_TRUE(eos.is_eos());
  EXPECT_FALSE(empty.is_eos());
  EXPECT_TRUE(eos.id_as_value().is_null());
  // The end of stream answers with a value that is Null, not with MISSING: get() must give a
  // pointer for this line to work at all.
  EXPECT_TRUE(ItemEvalDocument(eos).get_document_id()->get()->is_null());
  EXPECT_NE(empty.id(), Item::new_empty().id());
}

TEST(Item, FromObjectIds) {
  auto a = Item::from_object(obj(R"({"x":1})"));
  auto b = Item::from_object(obj(R"({"x":1})"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id(), b->id());  // nothing to take an id from: distinct rows

  auto with_id = Item::from_object(obj(R"({"_id":"k","x":1})"));
  ASSERT_TRUE(with_id);
  EXPECT_EQ(with_id->id(), id_of("k"));
  // Taking the row id from "_id" does not consume the member: it stays as a part, first here
  // because parts follow key order.
  ASSERT_EQ(with_id->parts().size(), 2u);
  EXPECT_EQ(with_id->parts()[0].first, "_id");

  // A float cannot be an id: an error, never a random id that would break DISTINCT.
  Value::Object bad;
  bad.insert_or_assign("_id", Value(1.5));
  EXPECT_FALSE(Item::from_object(bad));
  EXPECT_FALSE(Item::new_from_scan_item("c", ScanItem::materialised(Value(bad))));

  // The given id wins over the object's own "_id" in both places, the row id and the part. The
  // last check shows that it only replaces a member: an object without "_id" does not gain one.
  const Item replaced = Item::from_object_with_id(id_of("z"), obj(R"({"_id":"k","x":1})"));
  EXPECT_EQ(replaced.id(), id_of("z"));
  EXPECT_EQ(*replaced.field_as_value("_id"), Value("z"));
  EXPECT_FALSE(Item::from_object_with_id(id_of("z"), obj(R"({"x":1})")).find("_id"));
}

TEST(Item, ScanItemIdsAndCompositeIds) {
  Item item = scanned("c", "d1", R"({"a":1})");
  EXPECT_EQ(item.id(), id_of("d1"));
  // With one contributor the two calls differ: set_scan_item gave "d1" itself, while
  // set_composite_id wraps it as the object {"c":"d1"}.
  ASSERT_TRUE(item.set_composite_id());
  EXPECT_EQ(item.id(), *DocumentId::try_from_value(Value(obj(R"({"c":"d1"})"))));

  // A materialised object contributes its "_id"; a value without one contributes nothing.
  ASSERT_TRUE(item.set_scan_item("m", ScanItem::materialised(Value(obj(R"({"_id":7,"v":2})")))));
  EXPECT_EQ(item.id(), *DocumentId::try_from_value(Value(obj(R"({"c":"d1","m":7})"))));
  const DocumentId before = item.id();
  // The ids are gathered again from all parts, but 3 is no object and has no "_id", so the same
  // two contributors give the same composite as before.
  ASSERT_TRUE(item.set_scan_item("n", ScanItem::materialised(Value(3))));
  EXPECT_EQ(item.id(), before);
  // The part now says 8 while the row id was built with 7. The row id follows the parts only when
  // set_scan_item or set_composite_id is called.
  item.set_value("m", Value(obj(R"({"_id":8})")));
  EXPECT_EQ(item.id(), before);  // set_value never touches the id

  // A composite whose CBOR exceeds 256 bytes is an error and leaves the id alone.
  const std::string long_id(250, 'x');
  // The id fits on its own, but not inside the composite. The map head takes 1 byte, the key "big"
  // 4 and the 250-character string 252, which is 257 before "c" and "m" are counted.
  auto big = item.set_scan_item("big", scan(long_id, "{}"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, IdError::Kind::SerializedFormOverLimit);
  EXPECT_EQ(item.id(), before);

  auto from_scan = Item::new_from_scan_item("c", ScanItem::materialised(Value(obj(R"({"_id":"q"})"))));
  ASSERT_TRUE(from_scan);
  EXPECT_EQ(from_scan->id(), id_of("q"));
  // An object without "_id" is not an error here, unlike one whose "_id" cannot be an id: the row
  // gets a fresh id.
  EXPECT_TRUE(Item::new_from_scan_item("c", ScanItem::materialised(Value(obj("{}")))));
}

// Rows of stored documents alone (a join's rows) get the composite id the object of their ids
// gives, whatever the names, their order and the ids' forms.
TEST(Item, CompositeIdsOfDocumentsAreTheObjectsOfTheirIds) {
  const std::string long_name(40, 'n');
  const std::string long_id(120, 'x');
  struct Case {
    std::vector<std::pair<std::string, Value>> parts;  // in the order they are set
  };
  // The cases vary what the encoding of a composite depends on. Names are set out of key order,
  // and "ab" sorts before the shorter "b" by bytes but not by length. One name is empty, and the
  // 40-character name and 120-character id need longer CBOR heads than short strings. The ids also
  // cover integers, an array, an object, a boolean and null.
  const std::vector<Case> cases = {
      {{{"g", Value("g1")}, {"i", Value("i1")}}},
      {{{"z", Value("a")}, {"a", Value("b")}}},
      {{{"b", Value(1)}, {"ab", Value(-5)}, {"", Value("e")}}},
      {{{long_name, Value(long_id)}, {"x", Value(Value::Array{Value(1), Value("t")})}}},
      {{{"m", Value(obj(R"({"k":"v","a":[1,2]})"))}, {"n", Value(true)}, {"o", Value(nullptr)}, {"p", Value(7)}}},
  };
  for (const auto& c : cases) {
    Item item = Item::new_empty();
    Value::Object expected;
    for (const auto& [name, id] : c.parts) {
      auto made = DocumentId::try_from_value(id);
      ASSERT_TRUE(made) << id.debug_string();
      ASSERT_TRUE(item.set_scan_item(name, ScanItem::document(*made, doc_of("{}"), nullptr, OnUnknownType::Register)));
      // The expected object is keyed by name, so the order in which the parts were set cannot show
      // in it, and must not show in the row id either.
      expected.insert_or_assign(name, id);
    }
    EXPECT_EQ(item.id(), *DocumentId::try_from_value(Value(expected))) << Value(expected).debug_string();
    // Each case has at least two contributors, so computing the composite explicitly must change
    // nothing.
    ASSERT_TRUE(item.set_composite_id());
    EXPECT_EQ(item.id(), *DocumentId::try_from_value(Value(expected)));
  }

  // Past the size an id may have: the same error as for any composite, and the id is kept.
  Item item = scanned("a", std::string(200, 'a'), "{}");
  const DocumentId before = item.id();
  // Each id fits alone, but the composite takes 1 byte for the map, 2 + 202 for "a" and its id and
  // 2 + 62 for "b" and its id: 269 bytes, over the limit of 256.
  auto big = item.set_scan_item("b", scan(std::string(60, 'b'), "{}"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, IdError::Kind::SerializedFormOverLimit);
  EXPECT_EQ(item.id(), before);
}

TEST(Item, PartsChangeInPlace) {
  Item item = Item::new_empty();
  for (const char* n : {"a", "b", "c"}) item.set_value(n, Value(n));
  // Setting an existing name replaces that part where it stands, so "a" stays at index 0 and no
  // fourth part appears.
  item.set_value("a", Value(1));
  EXPECT_EQ(item.parts()[0].first, "a");
  EXPECT_EQ(item.parts()[0].second.if_materialised()->value, Value(1));
  // Extraction fills the gap with the last part instead of shifting the rest: a, b, c becomes c,
  // b. Code that holds part indexes or relies on part order must allow for this.
  auto taken = item.extract_field("a");
  ASSERT_TRUE(taken);
  ASSERT_EQ(item.parts().size(), 2u);
  EXPECT_EQ(item.parts()[0].first, "c");
  EXPECT_EQ(item.parts()[1].first, "b");
  EXPECT_FALSE(item.extract_field("a"));
}

TEST(Item, CleanUpRemovesOnlyAuxiliaryParts) {
  Item item = Item::new_empty();
  // Both the prefix and the suffix are needed for a name to be auxiliary, so "$$(x" and "x)$$"
  // stay, while "$$()$$" goes although nothing stands between them. The unnested part's name has
  // the same form and is removed too. The survivors keep their order, unlike after extract_field.
  for (const char* n : {"$$(projection)$$", "keep", "$$(", "$$(x", "x)$$", "$$()$$", "$$(unnested)$$", "z"}) {
    item.set_value(n, Value(1));
  }
  item.clean_up();
  std::vector<std::string> names;
  for (const auto& p : item.parts()) names.push_back(p.first);
  EXPECT_EQ(names, (std::vector<std::string>{"keep", "$$(", "$$(x", "x)$$", "z"}));
}

TEST(Item, UnnestAndValueObjects) {
  Item item = scanned("c", "d1", R"({"a":1})");
  item.set_value("$$(projection)$$", Value(5));

  // Not unnested: one member per part, no row-level "_id".
  Value::Object keyed = item.to_value_object();
  EXPECT_EQ(Value(keyed), Value(obj(R"({"c":{"a":1,"_id":"d1"},"$$(projection)$$":5})")));
  EXPECT_EQ(*item.field_as_value("c"), Value(obj(R"({"a":1,"_id":"d1"})")));
  EXPECT_EQ(item.id_as_value_for("c"), Value("d1"));
  // An absent id reads as Null in two cases: a part that is no object with "_id", and a name the
  // row does not have.
  EXPECT_TRUE(item.id_as_value_for("$$(projection)$$").is_null());
  EXPECT_TRUE(item.id_as_value_for("nope").is_null());

  // Evaluating the empty path adds the row id.
  EXPECT_EQ(*eval_path(item, {}).get(), Value(obj(R"({"_id":"d1","c":{"a":1,"_id":"d1"},"$$(projection)$$":5})")));

  // Works on a copy because a successful unnest drops the other parts, and the original is still
  // needed to compare ids and to lend its part "c" below.
  Item copy = item;
  EXPECT_FALSE(copy.unnest("d"));
  EXPECT_EQ(copy.parts().size(), 2u);
  EXPECT_TRUE(copy.unnest("c"));
  ASSERT_EQ(copy.parts().size(), 1u);
  EXPECT_EQ(copy.parts()[0].first, "$$(unnested)$$");
  EXPECT_EQ(copy.id(), item.id());
  EXPECT_EQ(Value(copy.to_value_object()), Value(obj(R"({"a":1,"_id":"d1"})")));
  // The consuming form runs on a temporary copy, which leaves the row whole for the path checks
  // that follow.
  EXPECT_EQ(Value(Item(copy).into_value_object()), Value(obj(R"({"a":1,"_id":"d1"})")));
  EXPECT_EQ(*eval_path(copy, {}).get(), Value(obj(R"({"a":1,"_id":"d1"})")));
  EXPECT_EQ(*eval_path(copy, {"a"}).get(), Value(1));

  // The part kept need not be the first.
  Item later = Item::new_from_object_with_id(id_of("d1"), "$$(projection)$$", obj(R"({"p":5})"));
  later.insert_or_update("c", *item.field("c"));
  later.set_value("z", Value(6));
  ASSERT_TRUE(later.unnest("c"));
  ASSERT_EQ(later.parts().size(), 1u);
  EXPECT_EQ(later.parts()[0].first, "$$(unnested)$$");
  EXPECT_EQ(Value(later.to_value_object()), Value(obj(R"({"a":1,"_id":"d1"})")));

  // Once unnested, a path starts inside the content: p, q is looked up directly, without the alias
  // "v" in front.
  Item m = Item::new_from_object_with_id(id_of("r"), "v", obj(R"({"p":{"q":2}})"));
  ASSERT_TRUE(m.unnest("v"));
  EXPECT_EQ(*eval_path(m, {"p", "q"}).get(), Value(2));
  EXPECT_TRUE(eval_path(m, {"p", "z"}).is_missing());
}

TEST(Item, PathsIntoParts) {
  Item item = scanned("c", "d1", R"({"a":{"b":3}})");
  item.set_value("m", Value(obj(R"({"x":[1]})")));
  struct Case {
    std::vector<std::string> path;
    std::optional<Value> want;  // nothing: MISSING
  } cases[] = {
      {{"c"}, Value(obj(R"({"a":{"b":3},"_id":"d1"})"))},
      {{"c", "_id"}, Value("d1")},
      {{"c", "_id", "x"}, std::nullopt},
      {{"c", "a", "b"}, Value(3)},
      {{"c", "zz"}, std::nullopt},
      {{"m", "x"}, Value(Value::Array{Value(1)})},
      {{"m"}, Value(obj(R"({"x":[1]})"))},
      {{"none"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = eval_path(item, c.path);
    if (c.want) {
      ASSERT_TRUE(got.get()) << c.path.size();
      EXPECT_EQ(*got.get(), *c.want);
    } else {
      EXPECT_TRUE(got.is_missing());
    }
  }
  EXPECT_TRUE(eval_path(Item::new_eos(), {"c"}).is_missing());
  // A whole part is shown under the caller's rule (Register hides the map "a"); deeper paths
  // keep the part's own rule.
  EXPECT_EQ(*eval_path(item, {"c"}, OnUnknownType::Register).get(), Value(obj(R"({"_id":"d1"})")));
  EXPECT_EQ(*eval_path(item, {"c", "a", "b"}, OnUnknownType::Register).get(), Value(3));
}

TEST(Item, Documents) {
  Item keyed = Item::new_from_object_with_id(id_of("r"), "v", obj(R"({"_id":"r","p":1})"));
  ASSERT_TRUE(keyed.unnest("v"));
  // The "_id" of the object does not become document content: {"_id":"r","p":1} gives a document
  // that shows only p.
  const Document d = keyed.to_document();
  EXPECT_EQ(Value(crdt::document::to_zql_result_value(d, zql_shared::CrdtMapRef::none(), OnUnknownType::Register)),
            Value(obj(R"({"p":1})")));
  // The same object always gives the same document.
  EXPECT_EQ(std::move(keyed).into_document(), d);

  Item unnested = scanned("c", "d1", R"({"a":1})");
  ASSERT_TRUE(unnested.unnest("c"));
  // For an unnested stored document the result is its own content. The "_id" seen in value objects
  // is added when such an object is made, so it does not show here.
  const Document same = unnested.to_document();
  EXPECT_EQ(Value(crdt::document::to_zql_result_value(same, zql_shared::CrdtMapRef::none(), OnUnknownType::Register)),
            Value(obj(R"({"a":1})")));
}

TEST(Item, RowHashes) {
  Item a = scanned("c", "d1", R"({"a":1})");
  Item b = scanned("c", "d1", R"({"a":2})");
  EXPECT_EQ(a.cheap_hash(), b.cheap_hash());  // ids, not contents
  // Starts from the same actor and value as row a and then applies an update, because content_hash
  // sees a document through its version vector rather than its values.
  Document changed = doc_of(R"({"a":1})");
  ASSERT_TRUE(changed.update_at("a", Value(2)));
  Item c = Item::new_empty();
  ASSERT_TRUE(c.set_scan_item("c", ScanItem::document(id_of("d1"), changed, nullptr, OnUnknownType::Register)));
  EXPECT_EQ(a.cheap_hash(), c.cheap_hash());
  EXPECT_NE(*a.content_hash(), *c.content_hash());
  EXPECT_EQ(*a.content_hash(), *Item(a).content_hash());
  // Part names are hashed as well: the same document under another alias is a different row to
  // DISTINCT.
  EXPECT_NE(a.cheap_hash(), scanned("d", "d1", R"({"a":1})").cheap_hash());
}

// The row hash of a materialised row checked against the command-line XXH3 over the stream built
// by hand: id bytes, id length, then per part name, FF and the value's stable hash stream.
TEST(Item, CheapHashMatchesXxhsum) {
  if (!test_support::tool_available("xxhsum")) GTEST_SKIP() << "xxhsum not installed";
  const Item item = Item::new_from_object_with_id(id_of("r"), "v", obj(R"({"n":1})"));
  std::vector<std::uint8_t> stream(item.id().bytes().begin(), item.id().bytes().end());
  // Appends the number as eight bytes, lowest first: 300 (0x12C) becomes 2C 01 and six zero bytes.
  const auto u64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) stream.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  u64(item.id().bytes().size());
  stream.push_back('v');
  stream.push_back(0xFF);
  const auto value_stream = types::stable_hash_stream(Value(obj(R"({"n":1})")));
  stream.insert(stream.end(), value_stream.begin(), value_stream.end());
  test_support::TempDir tmp("zelto-item-hash");
  const auto file = tmp.file("stream.bin");
  test_support::write_file(file, stream);
  const std::string out = test_support::run_checked("xxhsum -H3 " + test_support::shell_quote(file.string()));
  std::ostringstream want;
  want << std::hex;
  // The width holds for the next insertion only, so nothing may be written between here and the
  // hash. Without the padding, a hash with leading zeros would lose them and not match the tool's
  // sixteen digits.
  want.width(16);
  want.fill('0');
  want << item.cheap_hash();
  EXPECT_NE(out.find(want.str()), std::string::npos) << out << " vs " << want.str();
}

// Serialised rows are definite-length CBOR maps with keys in byte order and the shortest heads:
// python3-cbor2 decodes them and, re-encoding the decoded value with keys sorted by their bytes,
// gives the very same bytes.
TEST(Item, SerializeValueMatchesCbor2) {
  Item keyed = scanned("c", "d1", R"({"b":[1,-2,"t"],"a":null})");
  keyed.set_value("m", Value(obj(R"({"z":true,"y":300})")));
  Item unnested_doc = keyed;
  ASSERT_TRUE(unnested_doc.unnest("c"));
  Item unnested_obj = keyed;
  ASSERT_TRUE(unnested_obj.unnest("m"));
  // A projection's row: values only, in key order, and the same parts set out of it.
  const Item projected = Item::from_object_with_id(id_of("r"), obj(R"({"a":1,"ab":"x","b":[2,"y"]})"));
  // The parts are set as z, b, a, so the writer has to sort them: the map must come out as a, b,
  // z.
  Item unordered = Item::new_from_object_with_id(id_of("r"), "z", obj(R"({"n":1})"));
  unordered.set_value("b", Value(std::int64_t{-3}));
  unordered.set_value("a", Value(std::string("t")));
  struct Case {
    const Item* item;
    const char* json;
  } cases[] = {
      {&keyed, R"({"c":{"_id":"d1","a":null,"b":[1,-2,"t"]},"m":{"y":300,"z":true}})"},
      {&unnested_doc, R"({"_id":"d1","a":null,"b":[1,-2,"t"]})"},
      {&unnested_obj, R"({"y":300,"z":true})"},
      {&projected, R"({"a":1,"ab":"x","b":[2,"y"]})"},
      {&unordered, R"({"a":"t","b":-3,"z":{"n":1}})"},
  };
  std::string lines;
  for (const auto& c : cases) {
    cbor::Writer w;
    ASSERT_TRUE(c.item->serialize_value(w));
    // One row per line in hex; the script answers with one line per row in the same order, which
    // lets the loop at the end pair answers with cases.
    lines += test_support::hex(w.data()) + "\n";
  }
  test_support::TempDir tmp("zelto-item-cbor");
  const auto in = tmp.file("rows.txt");
  test_support::write_file(in, lines);
  const std::string script =
      "import sys, json, cbor2\n"
      "def srt(x):\n"
      "    if isinstance(x, list): return [srt(e) for e in x]\n"
      "    if isinstance(x, dict): return {k: srt(x[k]) for k in sorted(x, key=lambda k: k.encode())}\n"
      "    return x\n"
      "for line in open(sys.argv[1]):\n"
      "    b = bytes.fromhex(line.strip())\n"
      "    v = cbor2.loads(b)\n"
      "    print(json.dumps(v, separators=(',', ':')) if cbor2.dumps(srt(v)) == b else 'MISMATCH')\n";
  std::istringstream out(test_support::run_python(script, in.string()));
  std::string line;
  for (const auto& c : cases) {
    ASSERT_TRUE(std::getline(out, line));
    // MISMATCH is not JSON, so it parses to nothing, becomes Null and fails the comparison. One
    // check thus covers both the exact bytes and the decoded content.
    EXPECT_EQ(Value::from_json_str(line).value_or(Value()), Value(obj(c.json))) << line;
  }
}

}  // namespace
}  // namespace zelto::zql::value

namespace zelto::zql::value {
namespace {

// The consuming conversions give what the copying ones give, for every shape of row.
TEST(Item, ConsumingConversionsAgree) {
  std::vector<Item> rows;
  rows.push_back(scanned("c", "d1", R"({"a":1})"));
  // Each new shape is made by copying the last row and changing the copy. The result is five rows:
  // one document, two documents with a value, one of those documents unnested, an object under its
  // alias, and that object unnested.
  rows.push_back(rows.back());
  EXPECT_TRUE(rows.back().set_scan_item("d", scan("d2", R"({"b":[1,2]})")));
  rows.back().set_value("v", Value("x"));
  rows.push_back(rows.back());
  EXPECT_TRUE(rows.back().unnest("d"));
  rows.push_back(Item::new_from_object_with_id(id_of("r"), "o", Value::from_json_str(R"({"k":{"z":null}})")->object_ref()));
  rows.push_back(rows.back());
  EXPECT_TRUE(rows.back().unnest("o"));
  for (const Item& row : rows) {
    EXPECT_EQ(Value(Item(row).into_value_object()), Value(row.to_value_object())) << row.debug_string();
    const Document doc = row.to_document();
    EXPECT_EQ(Item(row).into_document(), doc) << row.debug_string();
  }
  EXPECT_EQ(Value(rows[1].to_value_object()),
            *Value::from_json_str(R"({"c":{"_id":"d1","a":1},"d":{"_id":"d2","b":[1,2]},"v":"x"})"));
  // Only the two documents contribute to the id; "v" was added with set_value, which leaves it as
  // it was.
  EXPECT_EQ(rows[1].id(), *DocumentId::try_from_value(*Value::from_json_str(R"({"c":"d1","d":"d2"})")));
}

// A written row holds its bytes in a block of its own: a copy has its own, and giving the bytes back
// or handing the block over leaves the copy whole.
TEST(Item, WrittenRowsCopyAndGiveBackTheirBytes) {
  Item source = scanned("c", "w", R"({"b":[1,"t"],"a":{"x":null}})");
  ASSERT_TRUE(source.unnest("c"));
  cbor::Writer w;
  ASSERT_TRUE(source.serialize_value(w));
  const std::vector<std::uint8_t> bytes(w.data().begin(), w.data().end());

  // The nesting is kept as given and not worked out from the bytes. It is held in 32 bits with 0
  // for unknown, which is why a count of 2 to the power 40 reads back as none at the end of this
  // test.
  Item row = Item::new_written(id_of("w"), bytes, 3);
  Item copy = row;
  Item taken = row;
  // The returned pointer is dropped at once, which frees the block. The two copies must still hold
  // their bytes afterwards, as copying a row allocates a new block.
  row.take_written();
  EXPECT_TRUE(row.written().empty());
  // Taken, the block is its reader's, with the bytes and nesting the row held.
  const WrittenRow::Ptr block = taken.take_written();
  ASSERT_TRUE(block);
  EXPECT_TRUE(taken.written().empty());
  // The first call moved the pointer out, so a second one returns null instead of the same block:
  // a block has one owner.
  EXPECT_FALSE(taken.take_written());
  EXPECT_EQ(std::vector<std::uint8_t>(block->bytes().begin(), block->bytes().end()), bytes);
  EXPECT_EQ(block->nesting(), std::optional<std::size_t>(3));
  ASSERT_EQ(std::vector<std::uint8_t>(copy.written().begin(), copy.written().end()), bytes);
  EXPECT_EQ(copy.written_nesting(), std::optional<std::size_t>(3));
  // The row has no parts, so the object is read back from the bytes and must equal that of the row
  // they were written from.
  EXPECT_EQ(Value(copy.to_value_object()), Value(source.to_value_object()));
  cbor::Writer again;
  ASSERT_TRUE(copy.serialize_value(again));
  EXPECT_EQ(std::vector<std::uint8_t>(again.data().begin(), again.data().end()), bytes);
  Item assigned = Item::new_eos();
  // Covers copy assignment, which is written separately from the copy constructor and must also
  // allocate a block of its own.
  assigned = copy;
  EXPECT_EQ(Value(std::move(assigned).into_value_object()), Value(source.to_value_object()));
  // A nesting past what the row keeps is not known.
  EXPECT_EQ(Item::new_written(id_of("w"), bytes, std::size_t{1} << 40).written_nesting(), std::nullopt);
}

}  // namespace
}  // namespace zelto::zql::value
