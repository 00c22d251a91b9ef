/*
 * Tests the older document and diff records from both sides. Records built by a Python script with
 * cbor2, or written out as JSON text, are read and converted into current documents, and diffs
 * written here are decoded again by cbor2. Further tests send a current document's diff through
 * the older form and merge it into another replica, check what is refused and with which message,
 * and feed in damaged or deeply nested bytes. A property test, built if RapidCheck is present,
 * repeats the round trip on random edits. The CBOR cases need a Python with cbor2, and the helpers
 * fail the test if the script does not exit with 0.
 */
#include "crdt/legacy/legacy_doc.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cbor/writer.h"
#include "crdt/crdt_test_util.h"
#include "crdt/legacy/legacy_v4_records.h"
#include "crdt/map/map_test_util.h"
#include "crdt/read/materialise.h"
#include "test_support/hex.h"
#include "test_support/run.h"

namespace zelto::crdt::legacy_doc_test {
namespace {

using test_support::hex;
using test_support::unhex;
using testing::actor;
using testing::dot;
using types::Value;
using v3::document::DocumentDiff;
using v4::ReprDiff;
using v4::ReprType;

// Gives the text an actor id has inside a JSON record, so expected strings can be formatted around
// it. The result is dereferenced directly, so the id must be one that has a text.
std::string b64(const ActorId& a) { return *actor_id_json_text(a); }

// Runs a cbor2 script with one argument and returns its output lines as name -> rest.
std::map<std::string, std::string> python_cases(const std::string& script, const std::string& arg) {
  int status = 0;
  const std::string out = test_support::run_python_status(script, arg, &status);
  // A failing script reports its own output here. The map may then be empty or partial, which is
  // why callers check for the names they need.
  EXPECT_EQ(status, 0) << out;
  std::map<std::string, std::string> cases;
  std::istringstream in(out);
  // Both parts are read up to the next white space, so a case must print as one name and one value
  // without blanks, as hex text does.
  std::string name, rest;
  while (in >> name >> rest) cases[name] = rest;
  return cases;
}

// Decodes CBOR with cbor2 and prints it as compact JSON (bytes as hex, tags as {"tag": n, "value": v}).
std::string cbor2_json(std::span<const std::uint8_t> bytes) {
  // conv turns byte strings into hex at each level, dictionary keys included, because JSON can
  // hold neither. The dictionary order is kept, so comparing the output also checks the order in
  // which keys were written.
  const std::string script =
      "import sys, json, cbor2\n"
      "def conv(x):\n"
      "    if isinstance(x, bytes): return x.hex()\n"
      "    if isinstance(x, list): return [conv(e) for e in x]\n"
      "    if isinstance(x, dict): return {conv(k): conv(v) for k, v in x.items()}\n"
      "    return x\n"
      "print(json.dumps(conv(cbor2.loads(bytes.fromhex(sys.argv[1]))), separators=(',', ':')))\n";
  int status = 0;
  std::string out = test_support::run_python_status(script, hex(bytes), &status);
  EXPECT_EQ(status, 0) << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Legacy documents crafted outside: one field "k" holding the register 5 at dot (A, 2) under a
// map root at dot (A, 1); the summary {A: 10}. Each case varies how the record is spelt.
const char* kCraftScript = R"PY(
import sys, cbor2
A = bytes.fromhex(sys.argv[1])
d = cbor2.dumps
def dot(c): return [A, c]
def indef(pairs): return b"\xbf" + b"".join(d(k) + v for k, v in pairs) + b"\xff"
def fixed(pairs): return bytes([0xa0 + len(pairs)]) + b"".join(d(k) + v for k, v in pairs)
reg = {"v": 5, "d": dot(2)}
field_repr = {"d": dot(2), "v": "p", "p": reg}
field_entry = {"d": [dot(2)], "v": field_repr}
root_repr = {"d": dot(1), "v": "O", "o": {"k": field_entry}}
root_entry = {"d": [dot(1)], "v": root_repr}
meta = {"s": A, "v": [dot(10)]}
cases = {}
cases["plain"] = d({"m": meta, "r": root_entry})
cases["positions"] = d({0: {0: A, 1: [dot(10)]}, 1: {0: [dot(1)], 2: root_repr}})
cases["indefinite_tagged"] = b"\xd9\xd9\xf7" + indef([
    ("m", indef([("s", d(A)), ("v", d([dot(10)]))])),
    ("r", d(cbor2.CBORTag(1000, root_entry)))])
odd_repr = dict(root_repr, v=2, z=[1, {"x": None}])
odd_field = dict(field_repr, v={"p": None})
odd_repr["o"] = {"k": {"d": [dot(2)], "v": odd_field, "t": []}}
cases["unknown_keys_and_type_forms"] = d({"m": meta, "x": [1, 2, {"deep": None}], 9: "skip", "r": {"d": [dot(1)], "v": odd_repr}})
cases["dup_key"] = fixed([("m", d(meta)), ("m", d(meta)), ("r", d(root_entry))])
cases["array_form"] = d([meta, root_entry])
cases["negative_key"] = fixed([(-1, d(0)), ("m", d(meta)), ("r", d(root_entry))])
cases["byte_key"] = fixed([(b"m", d(meta)), ("r", d(root_entry))])
cases["missing_r"] = d({"m": meta})
dup_variant = fixed([("d", d(dot(2))), ("v", d("p")), ("p", d(reg)), ("p", d(reg))])
cases["dup_variant"] = fixed([("m", d(meta)), ("r", fixed([("v", fixed([("d", d(dot(1))), ("v", d("O")), ("o", fixed([("k", fixed([("v", dup_variant)]))]))]))]))])
cases["null_type"] = d({"m": meta, "r": {"v": {"d": dot(1), "v": None, "o": {}}}})
cases["bad_type"] = d({"m": meta, "r": {"v": {"d": dot(1), "v": "Z"}}})
cases["type_position_6"] = d({"m": meta, "r": {"v": {"d": dot(1), "v": 6}}})
for k, v in cases.items(): print(k, v.hex())
)PY";

// Each case of the script is one complete record under a name. Four spellings of the same document
// must give the same result, and the others must fail with one exact message.
TEST(LegacyDocRecordsTest, DocumentsCraftedOutsideReadAndConvert) {
  const ActorId a = actor(1);
  auto cases = python_cases(kCraftScript, hex(a.as_ref()));
  ASSERT_FALSE(cases.empty());
  // "positions" uses the numbers 0, 1 and 2 as keys in place of names. "indefinite_tagged" uses
  // maps without a length and puts tags in front. The last case adds keys the reader does not know
  // and spells the value type in two other ways: as the index 2, which is "O" in the list p, c, O,
  // a, A, t, and as the map {"p": None}.
  for (const char* name : {"plain", "positions", "indefinite_tagged", "unknown_keys_and_type_forms"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(cases.contains(name));
    auto doc = legacy::document_from_cbor(unhex(cases[name]));
    ASSERT_TRUE(doc.has_value()) << doc.error().message;
    // Takes the version 3 path, which runs the array migration first. These records hold no
    // arrays, so the field must come through unchanged.
    auto v5 = legacy::v5_document_from_v3(std::move(*doc));
    ASSERT_TRUE(v5.has_value()) << v5.error().message();
    EXPECT_EQ(v5->actor_id, a);
    // The summary comes from the metadata, not from the dots in the tree: it says 10 although the
    // highest dot in use is 2.
    EXPECT_EQ(v5->summary, (Summary{{a, 10}}));
    EXPECT_EQ(v5->root.dots, Dotset{Dot(a, 1)});
    ASSERT_NE(v5->root.value_ptr(), nullptr);
    const AWRWMap* m = v5->root.value_ptr()->if_map();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->size(), 1u);
    // The lookup takes a type besides the key, so finding the entry also proves that it was
    // converted into a register.
    const AWRWMapEntry* k = m->find("k", CrdtType::Register);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->dots, Dotset{Dot(a, 2)});
    // The register keeps its own dot, separate from the dot set of the entry around it. Both are
    // (A, 2) here.
    EXPECT_EQ(*k->value_ptr()->if_register(), ValueRegister(Value::u64(5), Dot(a, 2)));
  }

  struct Refusal {
    const char* name;
    const char* message;
  };
  // Some failures depend on where the fault sits. A repeated record key is a "duplicate field",
  // while a repeated value part such as p is a "duplicated field". A null type counts as absent
  // and so reports a missing `v`. The six types have the positions 0 to 5, which makes 6 the first
  // one out of range.
  const Refusal refusals[] = {
      {"dup_key", "duplicate field `m`"},
      {"array_form", "invalid type: sequence, expected struct Document"},
      {"negative_key", "invalid type: integer `-1`, expected a field identifier"},
      {"byte_key", "invalid type: byte array, expected a field identifier"},
      {"missing_r", "missing field `r`"},
      {"dup_variant", "duplicated field: p"},
      {"null_type", "missing field `v`"},
      {"bad_type", "unknown variant `Z`, expected one of `p`, `c`, `O`, `a`, `A`, `t`"},
      {"type_position_6", "invalid value: integer `6`, expected variant index 0 <= i < 6"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(cases.contains(r.name));
    auto doc = legacy::document_from_cbor(unhex(cases[r.name]));
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().message, r.message);
  }
}

TEST(LegacyDocRecordsTest, JsonDocuments) {
  const ActorId a = actor(1);
  const std::string s = b64(a);
  // In these format strings a doubled brace stands for one literal brace, and {0} is the actor
  // text. The root is a map whose field "k" holds the register 5, like the documents from the
  // script.
  const std::string root = fmt::format(
      R"({{"d":[["{0}",1]],"v":{{"d":["{0}",1],"v":"O","o":{{"k":{{"d":[["{0}",2]],"v":{{"d":["{0}",2],"v":"p","p":{{"v":5,"d":["{0}",2]}}}}}}}}}}}})",
      s);
  const std::string meta = fmt::format(R"({{"s":"{0}","v":[["{0}",10]]}})", s);
  // Three spellings of one document: an object, an array with the fields in order, and an object
  // with the keys the other way round, an array as metadata and an unknown key "x".
  for (const std::string& text : {fmt::format(R"({{"m":{},"r":{}}})", meta, root), fmt::format("[{},{}]", meta, root),
                                  fmt::format(R"({{"r":{},"m":["{}",[["{}",10]]],"x":1}})", root, s, s)}) {
    SCOPED_TRACE(text);
    auto doc = legacy::document_from_json(text);
    ASSERT_TRUE(doc.has_value()) << doc.error().message;
    // Uses the version 4 path, which skips the array migration, so both entry points are covered
    // by the two document tests.
    auto v5 = legacy::v5_document_from_v4(std::move(*doc));
    ASSERT_TRUE(v5.has_value());
    const AWRWMapEntry* k = v5->root.value_ptr()->if_map()->find("k", CrdtType::Register);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->value_ptr()->if_register()->value, Value::u64(5));
  }

  struct Refusal {
    std::string text;
    std::string message;
  };
  // JSON differs from CBOR in two ways. A document may be an array, but it needs both elements, so
  // one alone gives "invalid length 1". The value type may not be a number: 0 is refused here,
  // while the CBOR reader takes an index.
  const std::vector<Refusal> refusals = {
      {fmt::format("[{}]", meta), "invalid length 1, expected struct Document with 2 elements"},
      {fmt::format(R"({{"m":{0},"m":{0},"r":{{}}}})", meta), "duplicate field `m`"},
      {fmt::format(R"({{"m":{},"r":{{"v":[1]}}}})", meta), "expected a map for Repr"},
      {fmt::format(R"({{"m":{0},"r":{{"v":{{"d":["{1}",1],"v":"p","p":{{"v":1,"d":["{1}",1]}},"p":{{"v":1,"d":["{1}",1]}}}}}}}})", meta, s),
       "duplicated field: p"},
      {fmt::format(R"({{"m":{0},"r":{{"v":{{"d":["{1}",1],"v":null}}}}}})", meta, s), "missing field `v`"},
      {fmt::format(R"({{"m":{0},"r":{{"v":{{"v":"p","d":["{1}",1],"d":["{1}",1]}}}}}})", meta, s), "duplicate field `d`"},
      {fmt::format(R"({{"m":{0},"r":{{"v":{{"d":["{1}",1],"v":"O","v":null}}}}}})", meta, s), "duplicate field `v`"},
      {fmt::format(R"({{"m":{0},"r":{{"v":{{"d":["{1}",1],"v":"Z"}}}}}})", meta, s),
       "unknown variant `Z`, expected one of `p`, `c`, `O`, `a`, `A`, `t`"},
      {fmt::format(R"({{"m":{0},"r":{{"v":{{"d":["{1}",1],"v":0}}}}}})", meta, s),
       "invalid type: integer `0`, expected enum ReprType"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.text);
    auto doc = legacy::document_from_json(r.text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().message, r.message);
  }
  // A null type followed by a real one is no duplicate: the null counts as absent.
  auto late = legacy::document_from_json(
      fmt::format(R"({{"m":{0},"r":{{"v":{{"d":["{1}",1],"v":null,"v":"O","o":{{}}}}}}}})", meta, s));
  ASSERT_TRUE(late.has_value()) << late.error().message;
  // r.v is an optional box, hence the two dereferences. The type must be the later, real one.
  EXPECT_EQ((*late->r.v)->v, ReprType::Object);
}

// A diff with every part: removal dots, nested fields, a counter, an attachment and the
// reference summary.
DocumentDiff full_diff() {
  // The initialisers after the dot and the type fill the parts p, c, o, a and A in that order.
  // Here p alone is set.
  ReprDiff field{dot(2, 3), ReprType::Primitive, ValueRegister(Value("x"), dot(2, 3)), {}, {}, {}, {}};
  ReprDiff root;
  root.d = dot(1, 9);
  // The type says Object, yet the root also gets a counter, array changes and an attachment below.
  // The record writes whatever parts are present, whichever type is named.
  root.v = ReprType::Object;
  Counter c;
  c.increment(dot(1, 8), 1.5);
  root.c = c;
  root.o = v4::RWMap<ReprDiff>{};
  // The quote in the key makes the JSON writer escape it and the reader undo that.
  root.o->emplace("f\"q", v4::MapEntry<ReprDiff>{Dotset{dot(2, 3)}, {}, Box<ReprDiff>(field)});
  // An entry with removal dots and no value, as a deleted field leaves it.
  root.o->emplace("gone", v4::MapEntry<ReprDiff>{{}, Dotset{dot(3, 1)}, std::nullopt});
  // Two array changes: the first at position 0 with a bare vertex, the second at position 3 with
  // dots and a value. Position 0 is the default and is left out when written.
  root.a = std::vector<v4::RgaDiff<ReprDiff>>{
      {0, v4::Vertex<ReprDiff>{dot(1, 1), {}, std::nullopt}},
      {3, v4::Vertex<ReprDiff>{dot(1, 2), Dotset{dot(1, 2)}, Box<ReprDiff>(field)}}};
  types::AttachmentHandle h;
  h.id = {7};
  h.len = 4;
  root.A = AttachmentRegister(h, dot(1, 6));
  DocumentDiff d;
  d.v = Summary{{actor(1), 9}, {actor(2), 3}};
  d.r = Summary{{actor(3), 1}};
  // False agrees with the reference summary above, which is not empty.
  d.c = false;
  d.d = v4::MapEntry<ReprDiff>{Dotset{dot(1, 9)}, Dotset{dot(3, 1)}, Box<ReprDiff>(root)};
  return d;
}

TEST(LegacyDiffRecordsTest, WrittenFormsMatchAnOutsideDecoder) {
  const std::string a1 = hex(actor(1).as_ref());
  // Against nothing, with nothing to send: {"v": ..., "c": true}.
  DocumentDiff empty{Summary{{actor(1), 4}}, {}, true, std::nullopt};
  auto bytes = legacy::diff_to_cbor(empty);
  ASSERT_TRUE(bytes.has_value());
  // 0xa2 opens a map of two pairs, so the empty reference summary and the absent root diff take no
  // space in the record.
  EXPECT_EQ((*bytes)[0], 0xa2);
  EXPECT_EQ(cbor2_json(*bytes), fmt::format(R"({{"v":[["{}",4]],"c":true}})", a1));
  // The same record in JSON, with the actor id as text where cbor2 shows the raw bytes as hex.
  EXPECT_EQ(*legacy::diff_to_json(empty), fmt::format(R"({{"v":[["{}",4]],"c":true}})", b64(actor(1))));

  const DocumentDiff full = full_diff();
  bytes = legacy::diff_to_cbor(full);
  ASSERT_TRUE(bytes.has_value());
  const std::string a2 = hex(actor(2).as_ref()), a3 = hex(actor(3).as_ref());
  // Shows what is left out: the position 0 of the first array change, the value of "gone", and the
  // unset parts of each value. The counter increment at dot (1, 8) appears as {"t":8,"v":1.5}
  // under its actor, and the attachment id {7} as "07".
  const std::string expected = fmt::format(
      R"({{"v":[["{0}",9],["{1}",3]],"r":[["{2}",1]],"c":false,"d":{{"d":[["{0}",9]],"t":[["{2}",1]],)"
      R"("v":{{"d":["{0}",9],"v":"O","c":{{"{0}":{{"t":8,"v":1.5}}}},)"
      R"("o":{{"f\"q":{{"d":[["{1}",3]],"v":{{"d":["{1}",3],"v":"p","p":{{"v":"x","d":["{1}",3]}}}}}},"gone":{{"t":[["{2}",1]]}}}},)"
      R"("a":[{{"v":{{"i":["{0}",1]}}}},{{"s":3,"v":{{"i":["{0}",2],"d":[["{0}",2]],"v":{{"d":["{1}",3],"v":"p","p":{{"v":"x","d":["{1}",3]}}}}}}}}],)"
      R"("A":{{"v":{{"i":"07","l":4}},"d":["{0}",6]}}}}}}}})",
      a1, a2, a3);
  EXPECT_EQ(cbor2_json(*bytes), expected);

  // JSON carries the same record; both read back to the same diff.
  auto json = legacy::diff_to_json(full);
  ASSERT_TRUE(json.has_value());
  auto from_json = legacy::diff_from_json(*json);
  ASSERT_TRUE(from_json.has_value()) << from_json.error().message << "\n" << *json;
  // Full equality covers the parts that were not written as well: they must come back as their
  // defaults.
  EXPECT_EQ(*from_json, full);
  auto from_cbor = legacy::diff_from_cbor(*bytes);
  ASSERT_TRUE(from_cbor.has_value()) << from_cbor.error().message;
  EXPECT_EQ(*from_cbor, full);
}

TEST(LegacyDiffRecordsTest, SmallRecordsAndRefusedTypes) {
  // An entry with nothing, a diff value without parts, an array change at position 0.
  v4::MapEntry<ReprDiff> nothing;
  // 0xa0 is a map of no pairs. Empty dot sets and a missing value are left out, so an empty entry
  // shrinks to one byte.
  EXPECT_EQ(*v4::to_cbor_bytes(nothing), std::vector<std::uint8_t>{0xa0});
  EXPECT_EQ(*v4::to_json_string(nothing), "{}");
  ReprDiff bare{dot(1, 1), ReprType::Counter, {}, {}, {}, {}, {}};
  // Two pairs, the dot and the type. The type is written even though the counter it names is
  // absent.
  EXPECT_EQ(testing::cbor_of(bare)[0], 0xa2);
  v4::RgaDiff<ReprDiff> change{0, v4::Vertex<ReprDiff>{dot(1, 2), {}, std::nullopt}};
  EXPECT_EQ(testing::json_of(change), fmt::format(R"({{"v":{{"i":["{}",2]}}}})", b64(actor(1))));
  // Reading restores the position that was not written as 0, so the change compares equal.
  auto back = v4::read_rga_diff_json(testing::json_item(testing::json_of(change)));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, change);

  // Touched has no record: writing it fails in both forms.
  DocumentDiff touched{Summary{{actor(1), 1}}, {}, true,
                       v4::MapEntry<ReprDiff>{{}, {}, Box<ReprDiff>(ReprDiff{dot(1, 1), ReprType::Touched, {}, {}, {}, {}, {}})}};
  // The type sits in the root value, below the diff itself, so the error has to travel up through
  // the nested writers.
  auto c = legacy::diff_to_cbor(touched);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message, "the enum variant ReprType::Touched cannot be serialized");
  auto j = legacy::diff_to_json(touched);
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error().message, "the enum variant ReprType::Touched cannot be serialized");
}

// Covers which fields may be missing, how short an array form may be and how a type may be spelt.
// JSON cases come from a table, and the CBOR forms are written by hand afterwards.
TEST(LegacyDiffRecordsTest, ReaderEdgeCases) {
  const std::string s = b64(actor(1));
  const std::string d1 = fmt::format(R"(["{}",1])", s);
  struct Case {
    std::string json;
    std::string error;  // empty: accepted
  };
  // In the array form trailing optional elements may be absent. [[],[],true] lacks the fourth and
  // is accepted, while [[],[]] lacks the required flag and is refused. In the same way a value
  // needs its dot and type, two of seven elements. An array change may omit its position in the
  // object form but not its vertex.
  const std::vector<Case> cases = {
      {fmt::format(R"({{"v":[],"c":true}})"), ""},
      {fmt::format(R"({{"v":[],"c":true,"d":null}})"), ""},
      {fmt::format(R"([[],[],true])"), ""},
      {fmt::format(R"([[],[{0}],false,{{"v":{{"d":{0},"v":"p"}}}}])", d1), ""},
      {R"([[],[]])", "invalid length 2, expected struct DocumentDiff with 4 elements"},
      {R"({"v":[]})", "missing field `c`"},
      {R"({"c":true})", "missing field `v`"},
      {R"({"v":[],"c":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"v":[],"v":[],"c":true})", "duplicate field `v`"},
      {fmt::format(R"({{"v":[],"c":true,"d":{{"v":[{0},"p"]}}}})", d1), ""},
      {fmt::format(R"({{"v":[],"c":true,"d":{{"v":[{0}]}}}})", d1),
       "invalid length 1, expected struct ReprDiff with 7 elements"},
      {fmt::format(R"({{"v":[],"c":true,"d":{{"v":{{"d":{0},"v":{{"O":null}},"a":[{{"v":{{"i":{0}}}}}]}}}}}})", d1), ""},
      {fmt::format(R"({{"v":[],"c":true,"d":{{"v":{{"d":{0},"v":"p","a":[{{"s":3}}]}}}}}})", d1), "missing field `v`"},
      {fmt::format(R"({{"v":[],"c":true,"d":{{"v":{{"d":{0},"v":"p","a":[[3]]}}}}}})", d1),
       "invalid length 1, expected struct RgaDiff with 2 elements"},
      {fmt::format(R"({{"v":[],"c":true,"d":{{"v":{{"d":{0},"v":"Z"}}}}}})", d1),
       "unknown variant `Z`, expected one of `p`, `c`, `O`, `a`, `A`, `t`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto d = legacy::diff_from_json(c.json);
    if (c.error.empty()) {
      // The error is read just when the expectation fails, so streaming it is valid for an
      // accepted record too.
      EXPECT_TRUE(d.has_value()) << d.error().message;
    } else {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error().message, c.error);
    }
  }

  // CBOR: keys as positions ("v" of a ReprDiff is 1), unknown positions and texts skipped,
  // indefinite maps, tags in front; arrays refused.
  cbor::Writer w;
  // The tag wraps the whole record, and the reader has to step over it before it finds the map.
  w.tag(55799);
  w.begin_map();
  // The keys of the record count as v 0, r 1, c 2 and d 3. Positions and names are mixed on
  // purpose of the test: "v" follows as text, and r is not written at all.
  w.u64(2);  // "c"
  w.boolean(false);
  w.text("v");
  w.array(0);
  w.u64(3);  // "d"
  w.map(1);
  w.text("v");
  // Four pairs follow: the dot under 0, the type under 1, and two entries to be skipped.
  w.map(4);
  w.u64(0);
  (void)write_cbor(w, dot(1, 1));
  w.u64(1);
  w.text("O");
  // A value has seven fields, at positions 0 to 6, so 7 is the first unknown one.
  w.u64(7);
  w.text("skipped");
  w.text("zz");
  // The skipped value is an array with content. The reader must skip the element too, or it would
  // take the 1 for the next key.
  w.array(1);
  w.u64(1);
  w.end();
  auto bytes = w.take();
  auto d = legacy::diff_from_cbor(bytes);
  ASSERT_TRUE(d.has_value()) << d.error().message;
  ASSERT_TRUE(d->d.has_value());
  // The type stands after the dot and before the skipped entries, so this also shows that skipping
  // does not disturb what was read.
  EXPECT_EQ((**d->d->v).v, ReprType::Object);
  EXPECT_EQ((**d->d->v).d, dot(1, 1));
  EXPECT_FALSE(d->c);

  // The same three elements that JSON accepts as [[],[],true] are refused in CBOR, where a record
  // has to be a map.
  cbor::Writer arr;
  arr.array(3);
  arr.array(0);
  arr.array(0);
  arr.boolean(true);
  auto refused = legacy::diff_from_cbor(arr.take());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "invalid type: sequence, expected struct DocumentDiff");
}

// A current document with a map root: a register "a", a counter "n" and a nested map "m".
v5::document::Document sample_document() {
  // The fields are made by local edits on a replica, so dots and summary fit together as they
  // would in a real document.
  testing::Replica r(1);
  EXPECT_TRUE(r.local(5, {MapFieldOp{MapFieldOp::Update{"a", EmbeddedOp{RegisterWrite{Value(1)}}}}}).has_value());
  EXPECT_TRUE(r.local(6, {MapFieldOp{MapFieldOp::Update{"n", EmbeddedOp{CounterIncrement{2.5}}}}}).has_value());
  EXPECT_TRUE(r.local(7, {MapFieldOp{MapFieldOp::Update{
                             "m", EmbeddedOp{MapOps{{MapFieldOp{MapFieldOp::Update{"b", EmbeddedOp{RegisterWrite{Value("x")}}}}}}}}}})
                  .has_value());
  // The document takes the replica's actor, root and summary. Its version stays unset.
  v5::document::Document d;
  d.actor_id = r.id;
  d.root = r.root;
  d.summary = r.summary;
  return d;
}

TEST(LegacyDiffTest, LegacyDiffCarriesTheWholeRootAndConvertsBack) {
  const v5::document::Document doc = sample_document();

  // An empty summary stands for a peer that has seen nothing, so the whole root is sent and the
  // completeness flag is set.
  auto full = v5::document::legacy_diff(doc, Summary{});
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_TRUE(full->c);
  EXPECT_TRUE(full->r.empty());
  EXPECT_EQ(full->v, doc.summary);
  ASSERT_TRUE(full->d.has_value());
  ASSERT_TRUE(full->d->v.has_value());
  EXPECT_EQ((**full->d->v).v, ReprType::Object);
  EXPECT_EQ(full->d->d, doc.root.dots);

  // A peer that has seen everything gets no root diff, yet the reply still names the summary it
  // was based on.
  auto none = v5::document::legacy_diff(doc, doc.summary);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->d.has_value());
  EXPECT_FALSE(none->c);
  EXPECT_EQ(none->r, doc.summary);

  // Through the wire in both forms and back into a current diff; merged into an empty replica
  // it gives the same fields.
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "cbor");
    // Starts as an error, because a default-constructed result would count as a successful read.
    std::expected<DocumentDiff, cbor::Error> read = std::unexpected(cbor::Error{});
    if (json) {
      read = legacy::diff_from_json(*legacy::diff_to_json(*full));
    } else {
      read = legacy::diff_from_cbor(*legacy::diff_to_cbor(*full));
    }
    ASSERT_TRUE(read.has_value()) << read.error().message;
    // Compared before the conversion below, which moves the content out of the diff.
    EXPECT_EQ(*read, *full);
    auto current = v5::document::try_from(std::move(*read));
    ASSERT_TRUE(current.has_value()) << current.error().message();
    EXPECT_EQ(current->version, doc.summary);
    EXPECT_TRUE(current->reference_version.empty());
    ASSERT_TRUE(current->diff.has_value());
    testing::Replica other(2);
    // The receiver starts with a removed map as its root, so the fields looked up later can come
    // just from the delivered diff.
    other.root = AWRWMapEntry::removed(CrdtType::Map);
    ASSERT_TRUE(testing::deliver(other, testing::Message{std::move(current->diff), current->version}).has_value());
    const AWRWMapEntry* a = other.entry("a", CrdtType::Register);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->value_ptr()->if_register()->value, Value(1));
    const AWRWMapEntry* n = other.entry("n", CrdtType::Counter);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->value_ptr()->if_counter()->counter_value(), 2.5);
    const AWRWMapEntry* m = other.entry("m", CrdtType::Map);
    ASSERT_NE(m, nullptr);
    // Delivery has to bring the summary along with the fields. Otherwise the receiver would not
    // know what it has seen.
    EXPECT_EQ(other.summary, doc.summary);
  }
}

TEST(LegacyDiffTest, WhatTheOlderGenerationCannotHoldIsAnError) {
  // A set anywhere to send has no older form.
  v5::document::Document doc = sample_document();
  // The set is put straight into the map, without an edit, so it has no dots and the summary does
  // not mention it. The conversion must still refuse it, even though the set is empty.
  doc.root.value_ptr()->if_map()->insert_variant("s", AWRWMapEntry(EmbeddedCrdt(AWSet{})));
  auto r = v5::document::legacy_diff(doc, Summary{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::UnsupportedDiffTargetVersion);

  // Received roots that are neither map nor register, and array changes, are refused.
  auto with_root = [](ReprDiff root) {
    // Wraps a root value in a diff that is valid in other respects, so a refusal can come just
    // from the root.
    return DocumentDiff{Summary{{actor(1), 3}}, {}, true, v4::MapEntry<ReprDiff>{Dotset{dot(1, 3)}, {}, Box<ReprDiff>(std::move(root))}};
  };
  // Two bad shapes: a counter as the root itself, and a map root whose field "arr" carries array
  // changes. The list of changes is empty, so its presence alone is enough for the refusal.
  ReprDiff counter_root{dot(1, 3), ReprType::Counter, {}, Counter{}, {}, {}, {}};
  ReprDiff array_below{dot(1, 3), ReprType::Object, {}, {}, v4::RWMap<ReprDiff>{}, {}, {}};
  ReprDiff field{dot(1, 3), ReprType::Array, {}, {}, {}, std::vector<v4::RgaDiff<ReprDiff>>{}, {}};
  array_below.o->emplace("arr", v4::MapEntry<ReprDiff>{Dotset{dot(1, 3)}, {}, Box<ReprDiff>(field)});
  for (ReprDiff root : {counter_root, array_below}) {
    auto c = v5::document::try_from(with_root(root));
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().kind(), ErrorKind::InvalidRepr);
  }

  // A legacy diff without a root diff converts to a current diff without one.
  auto empty = v5::document::try_from(DocumentDiff{Summary{{actor(1), 3}}, Summary{{actor(2), 1}}, false, std::nullopt});
  // No root diff is a valid case and not an error, and both summaries must survive it unchanged.
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->diff.has_value());
  EXPECT_EQ(empty->version, (Summary{{actor(1), 3}}));
  EXPECT_EQ(empty->reference_version, (Summary{{actor(2), 1}}));
}

// Damaged input of any kind is an error or a document, never a crash.
TEST(LegacyDocRobustnessTest, TruncatedFlippedAndDeepInputs) {
  const ActorId a = actor(1);
  auto cases = python_cases(kCraftScript, hex(a.as_ref()));
  ASSERT_TRUE(cases.contains("plain"));
  const std::vector<std::uint8_t> doc = unhex(cases["plain"]);
  // Reads and, if that works, also converts, because a damaged record may still be readable and
  // then reach the conversion. The results are ignored: the point is that both calls return.
  auto try_doc = [](std::span<const std::uint8_t> b) {
    auto d = legacy::document_from_cbor(b);
    if (d) (void)legacy::v5_document_from_v3(std::move(*d));
  };
  const auto diff = *legacy::diff_to_cbor(full_diff());
  auto try_diff = [](std::span<const std::uint8_t> b) {
    auto d = legacy::diff_from_cbor(b);
    if (d) (void)legacy::diff_from_legacy(std::move(*d));
  };
  for (const auto* input : {&doc, &diff}) {
    // The inputs are told apart by address, as the loop walks over pointers to the two buffers.
    const bool is_doc = input == &doc;
    // n stays below the full size, so these are the true prefixes, the empty one included. None of
    // them is a whole record, and each must be an error.
    for (std::size_t n = 0; n < input->size(); ++n) {
      std::span<const std::uint8_t> prefix(input->data(), n);
      if (is_doc) {
        EXPECT_FALSE(legacy::document_from_cbor(prefix).has_value());
      } else {
        EXPECT_FALSE(legacy::diff_from_cbor(prefix).has_value());
      }
    }
    // Flips one bit at a time in a fresh copy. A flip can leave a valid record, for example with
    // another number in it, so success or failure is not checked here.
    for (std::size_t i = 0; i < input->size(); ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        auto flipped = *input;
        flipped[i] ^= static_cast<std::uint8_t>(1u << bit);
        is_doc ? try_doc(flipped) : try_diff(flipped);
      }
    }
  }
  const std::string json = *legacy::diff_to_json(full_diff());
  for (std::size_t n = 0; n < json.size(); ++n) EXPECT_FALSE(legacy::diff_from_json(json.substr(0, n)).has_value());

  // Nesting beyond the readers' limit is refused.
  std::string deep_json = "{\"m\":{\"s\":\"" + b64(a) + "\",\"v\":[]},\"r\":";
  // Each level opens three braces, and tail collects the three that close them. After 60 levels an
  // empty entry {} forms the centre, then tail and one last brace close the document.
  std::string tail;
  for (int i = 0; i < 60; ++i) {
    deep_json += "{\"v\":{\"d\":[\"" + b64(a) + "\",1],\"v\":\"O\",\"o\":{\"k\":";
    tail += "}}}";
  }
  deep_json += "{}" + tail + "}";
  EXPECT_FALSE(legacy::document_from_json(deep_json).has_value());
  // The same nesting as a diff in CBOR. The required v and c come first, so the reader has them
  // before it enters the nested part.
  cbor::Writer w;
  w.map(3);
  w.text("v");
  w.array(0);
  w.text("c");
  w.boolean(true);
  w.text("d");
  // The maps carry their length, so no closing bytes are needed after the innermost empty map.
  for (int i = 0; i < 60; ++i) {
    w.map(1);
    w.text("v");
    w.map(3);
    w.text("d");
    (void)write_cbor(w, Dot(a, 1));
    w.text("v");
    w.text("O");
    w.text("o");
    w.map(1);
    w.text("k");
  }
  w.map(0);
  auto deep = legacy::diff_from_cbor(w.take());
  ASSERT_FALSE(deep.has_value());
  // The kind is checked as well, so a malformed test record could not pass for a depth refusal.
  EXPECT_EQ(deep.error().kind, cbor::ErrorKind::RecursionLimitExceeded);
}

#ifdef ZELTO_CRDT_HAVE_RAPIDCHECK

// Few keys make the random edits meet on the same field, with different types and after removals.
const std::vector<std::string> kPropKeys = {"a", "b", "m"};
const std::vector<std::string> kPropInnerKeys = {"x", "y"};
const std::vector<CrdtType> kPropTypes = {CrdtType::Map, CrdtType::Register, CrdtType::Counter, CrdtType::Attachment};

// Operations of the kinds the older generation knows (no settable counters, no sets).
rc::Gen<MapFieldOp> gen_legacy_op(int depth) {
  return rc::gen::exec([depth]() -> MapFieldOp {
    const std::string key = depth == 0 ? *rc::gen::elementOf(kPropKeys) : *rc::gen::elementOf(kPropInnerKeys);
    // The upper bound is exclusive. Above depth 2 the numbers run from 0 to 8, and 6 to 8 lead to
    // a nested map. At depth 2 they end at 5, so there is no further nesting and the recursion
    // stops.
    switch (*rc::gen::inRange(0, depth < 2 ? 9 : 6)) {
      case 0:
      case 1: return set_register(key, Value(*rc::gen::inRange(0, 4)));
      case 2: return increment(key, *rc::gen::element(1.0, -2.0, 0.5));
      case 3: {
        types::AttachmentHandle h;
        h.id = {static_cast<std::uint8_t>(*rc::gen::inRange(0, 3))};
        h.len = 1;
        return set_attachment(key, h);
      }
      // Key and type are picked independently, so a removal may name a type the field does not
      // hold.
      case 4: return remove(key, *rc::gen::elementOf(kPropTypes), *rc::gen::arbitrary<bool>());
      case 5: return remove_latest(key);
      default:
        // One or two edits inside the nested map, with the inner keys.
        return update_map(key, *rc::gen::container<std::vector<MapFieldOp>>(*rc::gen::inRange(1, 3), gen_legacy_op(depth + 1)));
    }
  });
}

// Any diff the current model sends to an older peer reads back unchanged from both record
// forms, and converts into a current diff.
TEST(LegacyDiffProperty, DiffsForOlderPeersRoundTripThroughBothForms) {
  testing::check_property([] {
    testing::Replica a(1, CRDTVersion::V5);
    const auto steps = testing::pick(rc::gen::inRange(1, 12));
    Summary peer;
    testing::Replica b = a;  // the older peer, which saw the first `cut` changes
    // cut runs from 0 to steps. 0 is a peer that has seen nothing, and steps is one that is up to
    // date.
    const auto cut = testing::pick(rc::gen::inRange(0, steps + 1));
    for (int i = 0; i < steps; ++i) {
      // Taken before edit i, so the peer has seen exactly the batches numbered below cut.
      if (i == cut) {
        peer = a.summary;
        b = a;
      }
      auto ops = *rc::gen::container<std::vector<MapFieldOp>>(*rc::gen::inRange(1, 3), gen_legacy_op(0));
      (void)a.local(static_cast<std::uint64_t>(10 + i), std::move(ops));
    }
    // The loop ends at steps - 1, so a peer that has seen every batch is set up here.
    if (cut == steps) {
      peer = a.summary;
      b = a;
    }
    v5::document::Document doc;
    doc.actor_id = a.id;
    doc.root = a.root;
    doc.summary = a.summary;

    auto legacy = v5::document::legacy_diff(doc, peer);
    RC_ASSERT(legacy.has_value());
    RC_ASSERT(legacy->c == peer.empty());
    // A root diff is present exactly when the root holds something the peer has not seen.
    RC_ASSERT(legacy->d.has_value() == !doc.root.all_seen_by(peer));

    auto cbor = legacy::diff_to_cbor(*legacy);
    RC_ASSERT(cbor.has_value());
    auto from_cbor = legacy::diff_from_cbor(*cbor);
    RC_ASSERT(from_cbor.has_value());
    // Checked for both forms against the diff that was written, before the CBOR copy is moved into
    // the conversion.
    RC_ASSERT(*from_cbor == *legacy);
    auto json = legacy::diff_to_json(*legacy);
    RC_ASSERT(json.has_value());
    auto from_json = legacy::diff_from_json(*json);
    RC_ASSERT(from_json.has_value());
    RC_ASSERT(*from_json == *legacy);

    auto current = v5::document::try_from(std::move(*from_cbor));
    RC_ASSERT(current.has_value());
    RC_ASSERT(current->version == doc.summary);
    RC_ASSERT(current->reference_version == peer);

    // The older peer merging it ends with the sender's fields.
    RC_ASSERT(testing::deliver(b, testing::Message{std::move(current->diff), current->version}).has_value());
    RC_ASSERT(b.summary == a.summary);
    // Compares plain values, since the older form need not carry the same inner structure. A root
    // without a value counts as an empty Value on both sides.
    const Value want = a.root.value_ptr() ? untyped_value(*a.root.value_ptr()) : Value();
    const Value got = b.root.value_ptr() ? untyped_value(*b.root.value_ptr()) : Value();
    RC_ASSERT(got == want);
  });
}

#endif

}  // namespace
}  // namespace zelto::crdt::legacy_doc_test
