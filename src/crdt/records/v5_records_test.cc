// Record forms of the current document and diff: slim and large, CBOR and JSON. Round trips over
// generated documents, the layout as an outside decoder (cbor2) sees it, inputs crafted with
// cbor2 in the alternative forms the readers must take, and the edge cases of the forms.
#include "crdt/records/v5_records.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cbor/reader.h"
#include "cbor/writer.h"
#include "crdt/records/map_records.h"
#include "crdt/map/map_test_util.h"
#include "crdt/records/slim_cbor.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "types/value/value_test_util.h"

namespace zelto::crdt::v5_records_test {
namespace {

using testing::Replica;
using types::Value;
using test_support::hex;
using test_support::unhex;
namespace doc = v5::document;
namespace large = v5::large_document;

// Leaves crdt_version unset. Records carry no version and read back without one, so a document
// built here can be compared with == to what a reader returns.
doc::Document document_of(const Replica& r) {
  doc::Document d;
  d.actor_id = r.id;
  d.root = r.root;
  d.summary = r.summary;
  return d;
}

// Deletes the replica's root the way a document deletion does: the root entry takes a removal.
void delete_root(Replica& r, bool remove_wins) {
  // The deletion needs a dot not used before, so it takes the counter after the highest one in the
  // summary: a highest counter of 2 gives 3, and an empty summary gives 0 + 1 = 1.
  std::uint64_t next = r.summary.max_counter().value_or(0) + 1;
  // The summary has to cover the new dot before the root is updated, since the update is given
  // both the dot and the summary.
  r.summary.raise(r.id, next);
  ActorTracker tracker(r.id, r.version);
  // ASSERT_TRUE leaves only this helper, not the test that called it. It needs a function
  // returning void, which is why the replica is changed in place and nothing is returned.
  ASSERT_TRUE(r.root.update(Dot::zero(), Dot(r.id, next), r.summary, EntryOp(EntryRemove{remove_wins}), tracker));
}

// A document with one of each kind, nested map, removals and a tombstone below.
doc::Document rich_document() {
  // EXPECT is used below instead of ASSERT because the function returns a document, and a gtest
  // ASSERT can only return from a void function. A refused operation therefore marks the test as
  // failed while the document is still handed back.
  Replica a(1);
  EXPECT_TRUE(a.local(1, {set_register("k", Value("v")), increment("n", 2.5), update_map("m", {set_register("x", Value(1))}),
                          set_op("s", SetOp::add(Value(3))), stcounter_op("c", StCounterOp::set(5)),
                          set_attachment("f", types::AttachmentHandle{{1, 2, 3}, 9, {}})}));
  // The two removals leave different tombstones. The remove-wins one on "m" leaves entries under
  // four kinds (AWRWMap, Attachment, Counter, Register), the plain one on "n" a single add-wins
  // tombstone under Counter. The large Cbor2SeesTheLayout test spells out exactly this result, so
  // a change here changes its expected text.
  EXPECT_TRUE(a.local(2, {remove("m", CrdtType::Map, true), remove("n", CrdtType::Counter)}));
  return document_of(a);
}

// Holds registers alone, one live ("k") and one removed ("z"), so that the slim JSON writer
// accepts it. Tests that go through JSON or need a small record build on it; rich_document would
// be refused there.
doc::Document register_document() {
  Replica a(3);
  EXPECT_TRUE(a.local(4, {set_register("k", Value("v")), set_register("z", Value(2.5))}));
  EXPECT_TRUE(a.local(5, {remove("z", CrdtType::Register, false)}));
  return document_of(a);
}

// On a writer error the failure is recorded and an empty vector returned, so the error is reported
// without dereferencing an expected that holds no value.
std::vector<std::uint8_t> cbor_bytes(const doc::Document& d) {
  auto b = doc::to_cbor_bytes(d);
  EXPECT_TRUE(b) << b.error().message;
  return b ? *b : std::vector<std::uint8_t>{};
}

// Gives the encoding of a single component. The crafted records below are pieced together from
// such hex parts, so that they vary the form of the record around the components and not the
// components themselves.
template <class T>
std::string cbor_hex(const T& v) {
  return hex(testing::cbor_of(v));
}

// The output is returned as printed, with its final newline; callers that decode the last line as
// hex must cut that newline off. A script that fails shows its output in the message.
std::string run_py(const std::string& script, const std::string& arg) {
  int status = 0;
  std::string out = test_support::run_python_status(script, arg, &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

// ---- Slim forms -----------------------------------------------------------------------------

TEST(V5RecordsSlim, DocumentRoundTripsInCborAndJson) {
  for (const doc::Document& d : {rich_document(), register_document()}) {
    auto back = doc::document_from_cbor(cbor_bytes(d));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, d);
  }
  // JSON member names are texts: only maps of registers can be written.
  const doc::Document regs = register_document();
  auto text = doc::to_json_string(regs);
  ASSERT_TRUE(text) << text.error().message;
  auto back = doc::document_from_json(*text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, regs);
  EXPECT_FALSE(doc::to_json_string(rich_document()));
}

TEST(V5RecordsSlim, RecordsReadBackWithoutVersion) {
  doc::Document d = register_document();
  // The record has no member for the version, so V6 is lost on writing. Comparing whole documents
  // would fail here, which is why the test looks at crdt_version alone.
  d.crdt_version = CRDTVersion::V6;
  auto back = doc::document_from_cbor(cbor_bytes(d));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->crdt_version.has_value());
  auto json = doc::document_from_json(*doc::to_json_string(d));
  ASSERT_TRUE(json);
  EXPECT_FALSE(json->crdt_version.has_value());
  // The conversion from a large document follows the same rule; an empty root is enough to see it.
  auto large_back = doc::from_large_document(large::Document{d.actor_id, d.summary, {}});
  EXPECT_FALSE(large_back.crdt_version.has_value());
}

// What an outside decoder sees: the documented keys, in order, with their value types.
TEST(V5RecordsSlim, Cbor2SeesTheLayout) {
  const doc::Document d = rich_document();
  // The three diffs differ in which optional members they have: `full` has an empty reference and
  // so no "r", `cut` has a reference and an entry, and `bare` has neither, leaving "v" alone.
  doc::DocumentDiff full{d.summary, Summary(), d.root};
  doc::DocumentDiff cut{d.summary, Summary{{testing::actor(1), 1}}, d.root.aw_diff(Summary{{testing::actor(1), 1}})};
  doc::DocumentDiff bare{d.summary, Summary(), std::nullopt};
  // The records travel as separate hex arguments split by spaces. Hex digits need no shell
  // quoting, unlike the file path used in the cursor writer test.
  const std::string arg = hex(cbor_bytes(d)) + " " + hex(*doc::to_cbor_bytes(full)) + " " +
                          hex(*doc::to_cbor_bytes(cut)) + " " + hex(*doc::to_cbor_bytes(bare));
  const std::string script =
      "import sys, cbor2\n"
      "for h in sys.argv[1:]:\n"
      "    b = bytes.fromhex(h)\n"
      "    d = cbor2.loads(b)\n"
      "    print(hex(b[0]), list(d.keys()), [type(v).__name__ for v in d.values()])\n";
  // The first byte shows that the map has a definite length: 0xa0 plus the number of members, so
  // 0xa3 for the document, 0xa2 without "r", 0xa3 with it and 0xa1 for "v" alone. An indefinite
  // map would begin with 0xbf. The key lists also pin the order of the members.
  EXPECT_EQ(run_py(script, arg),
            "0xa3 ['a', 'v', 'r'] ['bytes', 'list', 'dict']\n"
            "0xa2 ['v', 'd'] ['list', 'dict']\n"
            "0xa3 ['v', 'r', 'd'] ['list', 'list', 'dict']\n"
            "0xa1 ['v'] ['list']\n");
}

TEST(V5RecordsSlim, DiffRoundTripsAndEmptyPartsAreLeftOut) {
  const doc::Document d = rich_document();
  const Summary ref{{testing::actor(1), 1}};
  // One diff for each way of leaving members out: no reference, both members present, and neither.
  // Equality after reading shows that an absent "r" comes back as an empty summary and an absent
  // "d" as no entry.
  const doc::DocumentDiff diffs[] = {
      {d.summary, Summary(), d.root},
      {d.summary, ref, d.root.aw_diff(ref)},
      {d.summary, Summary(), std::nullopt},
  };
  for (const auto& diff : diffs) {
    auto back = doc::document_diff_from_cbor(*doc::to_cbor_bytes(diff));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, diff);
  }
  // {"v": []} alone: an empty reference and no entry.
  const doc::DocumentDiff nothing{Summary(), Summary(), std::nullopt};
  // Byte by byte: a1 is a map of one member, 61 76 the one-letter text "v", 80 an empty array.
  // Even an empty summary is written, because "v" is required when reading.
  EXPECT_EQ(hex(*doc::to_cbor_bytes(nothing)), "a1617680");
  EXPECT_EQ(*doc::to_json_string(nothing), "{\"v\":[]}");
  auto json_back = doc::document_diff_from_json("{\"v\":[]}");
  ASSERT_TRUE(json_back);
  EXPECT_TRUE(json_back->reference_version.empty());
  EXPECT_FALSE(json_back->diff);
}

// Inputs in the alternative forms, written by cbor2 around the components our writer made.
TEST(V5RecordsSlim, ReaderTakesTheFormsCbor2Writes) {
  const doc::Document d = register_document();
  // These parts come from the project's own writer; the script treats them as finished bytes and
  // builds only the map around them.
  const std::string a = cbor_hex(d.actor_id), v = cbor_hex(d.summary), r = cbor_hex(d.root);
  // The maps are joined by hand because a Python dict can neither repeat a key nor hold encoded
  // bytes as members. m() puts the count into the first byte, which works up to 23 pairs; the
  // longest case has 6 and starts with 0xa6. For 'tagged', the encoded null is cut off the end so
  // that only the tag's head stays in front of the map. In 'unknown keys', 'ab' begins like the
  // known 'a' and 7 lies past the last position, 2.
  const std::string script =
      "import sys, cbor2\n"
      "a, v, r = (bytes.fromhex(x) for x in sys.argv[1:4])\n"
      "k = cbor2.dumps\n"
      "def m(pairs): return bytes([0xa0 + len(pairs)]) + b''.join(x + y for x, y in pairs)\n"
      "def indef(pairs): return b'\\xbf' + b''.join(x + y for x, y in pairs) + b'\\xff'\n"
      "cases = {\n"
      "  'plain': m([(k('a'), a), (k('v'), v), (k('r'), r)]),\n"
      "  'reordered': m([(k('r'), r), (k('a'), a), (k('v'), v)]),\n"
      "  'positions': m([(k(0), a), (k(1), v), (k(2), r)]),\n"
      "  'mixed keys': m([(k(2), r), (k('a'), a), (k(1), v)]),\n"
      "  'indefinite': indef([(k('a'), a), (k('v'), v), (k('r'), r)]),\n"
      "  'tagged': k(cbor2.CBORTag(55799, None))[:-1] + m([(k('a'), a), (k('v'), v), (k('r'), r)]),\n"
      "  'unknown keys': m([(k('x'), k([1, {'y': 2}])), (k('a'), a), (k('ab'), k(None)), (k('v'), v),\n"
      "                     (k(7), k(b'zz')), (k('r'), r)]),\n"
      "  'duplicate a': m([(k('a'), a), (k('v'), v), (k('r'), r), (k('a'), a)]),\n"
      "  'duplicate by position': m([(k('v'), v), (k(1), v), (k('a'), a), (k('r'), r)]),\n"
      "  'missing a': m([(k('v'), v), (k('r'), r)]),\n"
      "  'missing v': m([(k('a'), a), (k('r'), r)]),\n"
      "  'missing r': m([(k('a'), a), (k('v'), v)]),\n"
      "  'negative key': m([(k(-1), k(0)), (k('a'), a), (k('v'), v), (k('r'), r)]),\n"
      "  'bytes key': m([(k(b'a'), a), (k('a'), a), (k('v'), v), (k('r'), r)]),\n"
      "  'array': b'\\x83' + a + v + r,\n"
      "  'trailing': m([(k('a'), a), (k('v'), v), (k('r'), r)]) + b'\\x00',\n"
      "  'truncated': m([(k('a'), a), (k('v'), v), (k('r'), r)])[:-1],\n"
      "}\n"
      "for name, b in cases.items(): print(name + '|' + b.hex())\n";
  const std::string out = run_py(script, a + " " + v + " " + r);
  struct Want {
    const char* name;
    const char* error;  // empty: reads as the document
  };
  // Every name here must match a case of the script. The errors call a field by its letter even
  // when the input used its position: 'duplicate by position' sends 'v' and then 1, and the
  // message says `v`. The 'array' row shows that CBOR refuses the form that the JSON reader
  // accepts.
  const Want wants[] = {
      {"plain", ""},
      {"reordered", ""},
      {"positions", ""},
      {"mixed keys", ""},
      {"indefinite", ""},
      {"tagged", ""},
      {"unknown keys", ""},
      {"duplicate a", "duplicate field `a`"},
      {"duplicate by position", "duplicate field `v`"},
      {"missing a", "missing field `a`"},
      {"missing v", "missing field `v`"},
      {"missing r", "missing field `r`"},
      {"negative key", "invalid type: integer `-1`, expected field identifier"},
      {"bytes key", "invalid type: byte array, expected field identifier"},
      {"array", "invalid type: sequence, expected struct Document"},
      {"trailing", "TrailingData"},
      {"truncated", "EndOfInput"},
  };
  std::map<std::string, std::string> cases;
  std::size_t pos = 0;
  // Each line is a name, a bar and hex digits. The bar separates them because several names
  // contain spaces. The loop counts on print ending every line with a newline, the last one
  // included.
  while (pos < out.size()) {
    const std::size_t nl = out.find('\n', pos);
    const std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    const std::size_t bar = line.find('|');
    cases[line.substr(0, bar)] = line.substr(bar + 1);
  }
  // Catches a case that was added to the script or to the table but not to both; at() below then
  // throws for a name that differs.
  ASSERT_EQ(cases.size(), std::size(wants));
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    const auto bytes = unhex(cases.at(w.name));
    auto got = doc::document_from_cbor(bytes);
    if (std::string(w.error).empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, d);
      // The single-field readers agree on every accepted form.
      EXPECT_EQ(*v5_document_slim_cbor_summary(bytes), d.summary);
      // These take the whole record as bytes, just as the full reader does, so reordered, tagged
      // and positional records must give the same answers through them.
      EXPECT_EQ(*v5_document_slim_cbor_actor(bytes), d.actor_id);
      // False because the register "k" is still live, even though "z" below the root is removed.
      EXPECT_EQ(*v5_document_slim_cbor_is_tombstone(bytes), false);
    } else {
      ASSERT_FALSE(got);
      // Some expected words are found in the message ("missing field") and others are names of an
      // error kind ("EndOfInput"), so the search runs over both joined together.
      const std::string text = got.error().message + " " + std::string(cbor::kind_name(got.error().kind));
      EXPECT_NE(text.find(w.error), std::string::npos) << text;
    }
  }
}

TEST(V5RecordsSlim, JsonReaderTakesObjectsAndArrays) {
  const doc::Document d = register_document();
  // The text comes without its quotes, so the rows add them around it.
  const std::string a = *actor_id_json_text(d.actor_id);
  const std::string v = testing::json_of(d.summary), r = testing::json_of(d.root);
  struct Row {
    std::string text;
    const char* error;
  };
  // An accepted row must give the whole document, not merely parse. The rows also cover whitespace
  // around a record, which is allowed, against a stray "x" after it, which is not, and an unknown
  // member whose value is itself nested and has to be skipped whole.
  const Row rows[] = {
      {"{\"a\":\"" + a + "\",\"v\":" + v + ",\"r\":" + r + "}", ""},
      {"  [\"" + a + "\"," + v + "," + r + "]\n", ""},
      {"{\"r\":" + r + ",\"x\":[1,{}],\"a\":\"" + a + "\",\"v\":" + v + "}", ""},
      {"[\"" + a + "\"," + v + "]", "invalid length 2, expected struct Document with 3 elements"},
      {"{\"a\":\"" + a + "\",\"v\":" + v + "}", "missing field `r`"},
      {"{\"a\":\"" + a + "\",\"a\":\"" + a + "\",\"v\":" + v + ",\"r\":" + r + "}", "duplicate field `a`"},
      {"{\"a\":\"" + a + "\",\"v\":" + v + ",\"r\":" + r + "} x", "Trailing"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto got = doc::document_from_json(row.text);
    if (std::string(row.error).empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, d);
    } else {
      ASSERT_FALSE(got);
      const std::string text = got.error().message + " " + std::string(cbor::kind_name(got.error().kind));
      EXPECT_NE(text.find(row.error), std::string::npos) << text;
    }
  }
  // In the array form a diff may stop after its required first element: [[]] is an empty "v" with
  // the reference and the entry left out. With no element at all "v" is missing, and the error
  // reports the length found, 0, although one element would have been enough.
  auto diff = doc::document_diff_from_json("[[]]");
  ASSERT_TRUE(diff) << diff.error().message;
  auto short_diff = doc::document_diff_from_json("[]");
  ASSERT_FALSE(short_diff);
  EXPECT_EQ(short_diff.error().message, "invalid length 0, expected struct DocumentDiff with 3 elements");
}

TEST(V5RecordsSlim, DiffReaderEdgeCases) {
  const doc::Document d = register_document();
  const std::string v = cbor_hex(d.summary), r = cbor_hex(d.root);
  struct Row {
    const char* name;
    std::string hex;
    const char* error;
    // The two flags say which optional members an accepted row must come back with; rows that
    // leave them out expect an empty reference and no entry.
    bool has_ref = false;
    bool has_diff = false;
  };
  // "d" is an optional value, so null (f6) and undefined (f7) both read as absent. "r" is a
  // summary that may be left out but not be null. The positions row uses one summary for both 0
  // and 1, which is enough to see that the reference was filled.
  const Row rows[] = {
      {"null d", "a26176" + v + "6164f6", ""},
      {"positions", "a300" + v + "01" + v + "02" + r, "", true, true},
      {"null r refused", "a26176" + v + "6172f6", "expected"},
      {"missing v", "a16164" + r, "missing field `v`"},
      {"undefined d", "a26176" + v + "6164f7", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = doc::document_diff_from_cbor(unhex(row.hex));
    if (std::string(row.error).empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->version, d.summary);
      EXPECT_EQ(!got->reference_version.empty(), row.has_ref);
      EXPECT_EQ(got->diff.has_value(), row.has_diff);
      if (row.has_diff) {
        EXPECT_EQ(*got->diff, d.root);
      }
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message.find(row.error), std::string::npos) << got.error().message;
    }
  }
  // The JSON reader draws the same line: a null "d" is an absent entry in the object and array
  // forms alike, while a null "r" is refused.
  for (const char* text : {"{\"v\":[],\"d\":null}", "[[],[],null]"}) {
    auto got = doc::document_diff_from_json(text);
    ASSERT_TRUE(got) << text;
    EXPECT_FALSE(got->diff);
  }
  EXPECT_FALSE(doc::document_diff_from_json("{\"v\":[],\"r\":null}"));
}

TEST(V5RecordsSlim, NestingBeyondTheLimitIsRefused) {
  // An unknown member holding 200 nested arrays.
  std::vector<std::uint8_t> b = {0xa2, 0x61, 'v', 0x80, 0x61, 'x'};
  // 0x81 opens an array of one element, so 200 of them nest 200 levels deep, past the limit of
  // 128. The 0x00 pushed next is the innermost element and completes the input, leaving depth as
  // the reason for refusal. The arrays sit under an unknown key, so the limit has to hold while a
  // value is being skipped too.
  b.insert(b.end(), 200, 0x81);
  b.push_back(0x00);
  auto got = doc::document_diff_from_cbor(b);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, cbor::ErrorKind::RecursionLimitExceeded);
  // The same depth in JSON, with matching brackets so that the text is otherwise well formed.
  std::string json = "{\"v\":[],\"x\":" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_FALSE(doc::document_diff_from_json(json));
}

TEST(V5RecordsSlim, DebugTexts) {
  doc::Document d;
  d.actor_id = testing::actor(5);
  d.crdt_version = CRDTVersion::V6;
  EXPECT_EQ(d.debug(), "Document { actor_id: " + d.actor_id.debug() + ", summary: " + d.summary.debug() +
                           ", root: " + d.root.debug() + ", crdt_version: Some(V6) }");
  // A default diff has no entry, and its debug text ends at "diff: None" without mentioning a root
  // type.
  doc::DocumentDiff diff;
  EXPECT_EQ(diff.debug(), "DocumentDiff { version: " + Summary().debug() +
                              ", reference_version: " + Summary().debug() + ", diff: None }");
  d.crdt_version.reset();
  EXPECT_EQ(doc::FullDocumentDiff{d}.debug(), "FullDocumentDiff(" + d.debug() + ")");
  EXPECT_NE(d.debug().find("crdt_version: None"), std::string::npos);
}

// ---- Large forms ----------------------------------------------------------------------------

std::string cbor_hex_of_entry(const v5::awrwmap::AWRWMapEntryRef& e) {
  // The view only borrows its parts, so they must still be alive when this is called; a view made
  // in the argument itself, over an entry that outlives the call, is fine.
  cbor::Writer w;
  EXPECT_TRUE(v5::awrwmap::write_large_entry_cbor(w, e));
  return hex(w.take());
}

std::expected<v5::awrwmap::AWRWMapEntry, cbor::Error> large_entry_from_hex(const std::string& h) {
  const auto bytes = unhex(h);
  cbor::Reader r(bytes);
  // The entry reader continues from a head that has already been read, so the head is taken first
  // and handed over.
  auto head = r.next();
  if (!head) return std::unexpected(head.error());
  auto e = v5::awrwmap::read_large_entry(r, *head);
  if (!e) return e;
  // Reading the entry says nothing about the bytes behind it; finish() turns leftover input into
  // an error, so a crafted hex string with a wrong length does not pass unnoticed.
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return e;
}

// The large document record around our large entry writer (the form is only read here).
std::vector<std::uint8_t> large_document_bytes(const doc::Document& d) {
  cbor::Writer w;
  // The count must match the three key and value pairs written below; a definite map has no end
  // mark that could make up for a wrong number.
  w.map(3);
  w.text("actor_id");
  EXPECT_TRUE(write_cbor(w, d.actor_id));
  w.text("summary");
  EXPECT_TRUE(write_cbor(w, d.summary));
  w.text("root");
  EXPECT_TRUE(v5::awrwmap::write_large_entry_cbor(w, large_entry_view(d.root)));
  return w.take();
}

// Converts the root as a map and does not look at root_type, so it suits only diffs whose root is
// a map. The register root in JsonCarriesOnlyEmptyMaps is converted directly, with its own kind.
doc::DocumentDiff to_current(large::DocumentDiff&& l) {
  doc::DocumentDiff out;
  out.version = std::move(l.version);
  out.reference_version = std::move(l.reference_version);
  if (l.diff) out.diff = from_large_entry(CrdtType::Map, std::move(*l.diff));
  return out;
}

TEST(V5RecordsLarge, DiffAndDocumentRoundTrip) {
  const doc::Document d = rich_document();
  const Summary ref{{testing::actor(1), 1}};
  const doc::DocumentDiff diffs[] = {{d.summary, Summary(), d.root}, {d.summary, ref, d.root.aw_diff(ref)}};
  for (const auto& diff : diffs) {
    // The view refers into `diff`, which lives until the end of the loop body and so outlasts the
    // writing.
    auto bytes = large::to_cbor_bytes(large::DocumentDiffRef::from(diff));
    ASSERT_TRUE(bytes) << bytes.error().message;
    auto back = large::document_diff_from_cbor(*bytes);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(to_current(std::move(*back)), diff);
  }
  auto ld = large::document_from_cbor(large_document_bytes(d));
  ASSERT_TRUE(ld) << ld.error().message;
  // Whole equality works because document_of sets no version and the conversion leaves it empty.
  EXPECT_EQ(doc::from_large_document(std::move(*ld)), d);
}

TEST(V5RecordsLarge, Cbor2SeesTheLayout) {
  const doc::Document d = rich_document();
  doc::DocumentDiff diff{d.summary, Summary(), d.root};
  auto bytes = large::to_cbor_bytes(large::DocumentDiffRef::from(diff));
  ASSERT_TRUE(bytes);
  // The map's keys are themselves maps of name and kind, so the script sorts by both. The name
  // alone would not fix the order, since "m" occurs under four kinds.
  const std::string script =
      "import sys, cbor2\n"
      "d = cbor2.loads(bytes.fromhex(sys.argv[1]))\n"
      "print(list(d.keys()), list(d['d'].keys()))\n"
      "vals = d['d']['v']['Map']['values']\n"
      "for k in sorted(vals, key=lambda k: (k['name'], k['kind'])):\n"
      "    e = vals[k]\n"
      "    t = e.get('t')\n"
      "    print(k['name'], k['kind'], sorted(e.keys()), list(e['v'].keys()) if 'v' in e else None,\n"
      "          None if t is None else [x for x in ('add_wins', 'remove_wins') if t[x] is not None])\n";
  // Two names stand for the map type: as a typed value it is "Map", as the kind of a key it is
  // "AWRWMap". The removed entries have neither dots nor a value and so consist of "t" alone,
  // which always shows both of its parts; the script lists the one that is not null.
  EXPECT_EQ(run_py(script, hex(*bytes)),
            "['v', 'd'] ['d', 'v']\n"
            "c StCounter ['d', 'v'] ['StCounter'] None\n"
            "f Attachment ['d', 'v'] ['Attachment'] None\n"
            "k Register ['d', 'v'] ['Register'] None\n"
            "m AWRWMap ['t'] None ['remove_wins']\n"
            "m Attachment ['t'] None ['remove_wins']\n"
            "m Counter ['t'] None ['remove_wins']\n"
            "m Register ['t'] None ['remove_wins']\n"
            "n Counter ['t'] None ['add_wins']\n"
            "s Set ['d', 'v'] ['Set'] None\n");
}

// cbor2 re-encodes what we wrote in its own way (doubles for floats, its own header choices),
// once as is, once tagged with every record key replaced by its position where the key names a
// field of the diff, entry or tombstone records.
TEST(V5RecordsLarge, ReaderTakesWhatCbor2ReEncodes) {
  const doc::Document d = rich_document();
  const Summary ref{{testing::actor(1), 1}};
  const doc::DocumentDiff diff{d.summary, ref, d.root.aw_diff(ref)};
  auto bytes = large::to_cbor_bytes(large::DocumentDiffRef::from(diff));
  ASSERT_TRUE(bytes);
  // pos is the diff with keys 0, 1 and 2 for "v", "r" and "d". entry() rewrites each nested entry
  // the same way, with 0, 1 and 2 for "d", "t" and "v"; a map value becomes {0: {0: ...}}, the
  // first 0 being the position of "Map" among the kinds and the second that of "values". The
  // 'unknown' member has to be skipped.
  const std::string script =
      "import sys, cbor2\n"
      "d = cbor2.loads(bytes.fromhex(sys.argv[1]))\n"
      "def entry(e):\n"
      "    out = {}\n"
      "    for k, v in e.items():\n"
      "        if k == 't':\n"
      "            v = {['add_wins', 'remove_wins'].index(tk): tv for tk, tv in v.items()}\n"
      "        if k == 'v' and 'Map' in v:\n"
      "            v = {0: {0: {kk: entry(ve) for kk, ve in v['Map']['values'].items()}}}\n"
      "        out[['d', 't', 'v'].index(k)] = v\n"
      "    return out\n"
      "pos = {0: d['v'], 1: d['r'], 2: entry(d['d']), 'unknown': [1, 2]}\n"
      "print(cbor2.dumps(d).hex())\n"
      "print(cbor2.dumps(cbor2.CBORTag(55799, pos)).hex())\n";
  const std::string out = run_py(script, hex(*bytes));
  const std::size_t nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // The second part leaves out the final newline. For "ab\ncd\n" the size is 6 and nl is 2, so
  // substr(3, 2) gives "cd".
  for (const std::string& h : {out.substr(0, nl), out.substr(nl + 1, out.size() - nl - 2)}) {
    auto back = large::document_diff_from_cbor(unhex(h));
    ASSERT_TRUE(back) << back.error().message << " " << h;
    EXPECT_EQ(to_current(std::move(*back)), diff);
  }
  // The slim document the same way.
  const std::string slim_script =
      "import sys, cbor2\n"
      "d = cbor2.loads(bytes.fromhex(sys.argv[1]))\n"
      "print(cbor2.dumps(cbor2.CBORTag(24, {2: d['r'], 1: d['v'], 0: d['a']})).hex())\n";
  const std::string slim = run_py(slim_script, hex(cbor_bytes(d)));
  auto slim_back = doc::document_from_cbor(unhex(slim.substr(0, slim.size() - 1)));
  ASSERT_TRUE(slim_back) << slim_back.error().message;
  EXPECT_EQ(*slim_back, d);
}

TEST(V5RecordsLarge, EntryAndTombstoneEdgeCases) {
  // Nothing to write: the empty map, read back as such.
  Dotset none;
  v5::awrwmap::AWRWMapEntryRef empty;
  // The view holds the address of the dot set, so `none` must outlive it. An empty dot set counts
  // as nothing to write, which is why no "d" appears in the result.
  empty.dots = &none;
  EXPECT_EQ(cbor_hex_of_entry(empty), "a0");
  // A tombstone with only its remove-wins part writes add_wins as null.
  Dotset rw{testing::dot(1, 2)};
  v5::awrwmap::AWRWMapEntryRef only_rw;
  only_rw.dots = &none;
  only_rw.tombstone = v5::awrwmap::TombstoneRef{std::nullopt, &rw};
  const std::string h = cbor_hex_of_entry(only_rw);
  // The 28 digits are a1 (one member), 61 74 ("t"), a2 (two members), 68 and the eight letters of
  // "add_wins", then f6 for null. Both tombstone members are counted in the a2 although only one
  // has content.
  EXPECT_EQ(h.substr(0, 28), "a16174a2" "686164645f77696e73" "f6");
  std::string json;
  ASSERT_TRUE(v5::awrwmap::append_large_entry_json(json, only_rw));
  EXPECT_EQ(json.substr(0, 25), "{\"t\":{\"add_wins\":null,\"re");
}

TEST(V5RecordsLarge, EntryReadsBack) {
  auto empty = large_entry_from_hex("a0");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, v5::awrwmap::AWRWMapEntry{});
  // {"t": {"add_wins": null, "remove_wins": [[actor 1, 2]]}, "v": null}
  const std::string rw = "a2" "6174" "a2" "686164645f77696e73" "f6" "6b72656d6f76655f77696e73" "81" + cbor_hex(testing::dot(1, 2)) + "6176f6";
  // Null stands for absent both inside the tombstone and for the entry's "v", so the reader gives
  // an entry with neither an add-wins part nor a value.
  auto got = large_entry_from_hex(rw);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(got->tombstone);
  EXPECT_FALSE(got->tombstone->add_wins);
  EXPECT_EQ(*got->tombstone->remove_wins, Dotset{testing::dot(1, 2)});
  EXPECT_FALSE(got->value);
  // The add-wins part needs both its members.
  auto missing = large_entry_from_hex("a16174a168" "6164645f77696e73" "a164646f747380");
  // The add-wins record here ends after "dots". The outer tombstone lacks "remove_wins" as well,
  // but the inner record is read first, so its missing member is the one reported.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `tombstone`");
}

// Typed values: the one-entry map with the kind's name or position; nothing else.
TEST(V5RecordsLarge, TypedValueForms) {
  const std::string empty_map = "a16676616c756573a0";  // {"values": {}}
  struct Row {
    const char* name;
    std::string value_hex;
    const char* error;
  };
  // The typed value must be a map with exactly one entry, its key choosing the kind. The kinds
  // have positions 0 to 5, so 00 is the map and 06 is the first number past the end. "two entries"
  // adds "Set" with an empty array (63 53 65 74 80), and its count of 2 is what the error reports.
  const Row rows[] = {
      {"by name", "a1634d6170" + empty_map, ""},
      {"by position", "a100" + empty_map, ""},
      {"indefinite", "bf634d6170" + empty_map + "ff", ""},
      {"bare name", "634d6170", "invalid type"},
      {"array", "81634d6170", "invalid type"},
      {"two entries", "a2634d6170" + empty_map + "6353657480", "invalid length 2"},
      {"unknown kind", "a1634d6178" + empty_map, "unknown variant `Max`, expected one of `Map`, `Counter`, `Register`, "
                                                 "`Attachment`, `StCounter`, `Set`"},
      {"position past the kinds", "a106" + empty_map, "invalid value: integer `6`"},
      {"values missing", "a1634d6170a0", "missing field `values`"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The prefix is an entry with "v" as its single member: a1, then 61 76.
    auto got = large_entry_from_hex("a16176" + row.value_hex);
    if (std::string(row.error).empty()) {
      ASSERT_TRUE(got) << got.error().message;
      ASSERT_TRUE(got->value);
      // The map is the first alternative of the value, matching its position 0 in the record.
      EXPECT_EQ(got->value->index(), 0u);
      EXPECT_TRUE((*std::get<0>(*got->value)).values.empty());
    } else {
      ASSERT_FALSE(got);
      const std::string text = got.error().message + " " + std::string(cbor::kind_name(got.error().kind));
      EXPECT_NE(text.find(row.error), std::string::npos) << text;
    }
  }
}

// Map keys: {"name": text, "kind": CrdtType}; the kind as its name, its position or {name: null}.
TEST(V5RecordsLarge, MapKeysAndRepeatedEntries) {
  // Any readable entry would do here, as these rows test the key; a removed register is a short
  // one.
  const std::string entry_a = cbor_hex_of_entry(large_entry_view(AWRWMapEntry::removed(CrdtType::Register)));
  // Builds a map of two members: "name" with the text "k", then "kind" with whatever bytes the row
  // supplies.
  auto key = [](const std::string& kind_hex) { return "a2" "646e616d65" "616b" "646b696e64" + kind_hex; };
  const std::string text_kind = "6852656769737465" "72";  // "Register"
  struct Row {
    const char* name;
    std::string kind_hex;
    const char* error;
  };
  // Position 1 is Register, so the accepted rows all describe the same key. The form with a
  // one-entry map needs null as its value and refuses 01. "Map" is unknown in this place, since a
  // key's kind uses the name `AWRWMap`.
  const Row rows[] = {
      {"name", text_kind, ""},
      {"position", "01", ""},
      {"unit map", "a1" + text_kind + "f6", ""},
      {"unit map by position", "a101f6", ""},
      {"unit map with a value", "a1" + text_kind + "01", "invalid type"},
      {"position 6", "06", "invalid value: integer `6`"},
      {"unknown", "634d6170", "unknown variant `Map`, expected one of `AWRWMap`"},
      {"array", "8101", "invalid type"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The nesting is an entry with "v", in it "Map", in that "values" with a count of one, and
    // then the key under test followed by its entry.
    auto got = large_entry_from_hex("a16176a1634d6170a16676616c756573a1" + key(row.kind_hex) + entry_a);
    if (std::string(row.error).empty()) {
      ASSERT_TRUE(got) << got.error().message;
      const auto& values = (*std::get<0>(*got->value)).values;
      ASSERT_EQ(values.size(), 1u);
      EXPECT_EQ(values[0].first, (v5::awrwmap::MapKey{"k", CrdtType::Register}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message.find(row.error), std::string::npos) << got.error().message;
    }
  }
  // Two entries under one key and kind: the later one stands.
  AWRWMapEntry first{EmbeddedCrdt(ValueRegister(Value(1), testing::dot(1, 1)))};
  // The two entries differ in value, actor and counter, so a result that mixed them would equal
  // neither.
  first.dots = Dotset{testing::dot(1, 1)};
  AWRWMapEntry second{EmbeddedCrdt(ValueRegister(Value(2), testing::dot(2, 3)))};
  second.dots = Dotset{testing::dot(2, 3)};
  const std::string k = key(text_kind);
  // The count is 2 although both keys are the same bytes. The result is checked after the
  // conversion, so it covers the reader and from_large_entry together.
  auto got = large_entry_from_hex("a16176a1634d6170a16676616c756573a2" + k + cbor_hex_of_entry(large_entry_view(first)) +
                                  k + cbor_hex_of_entry(large_entry_view(second)));
  ASSERT_TRUE(got) << got.error().message;
  AWRWMapEntry converted = from_large_entry(CrdtType::Map, std::move(*got));
  const AWRWMap* m = converted.value_ptr()->if_map();
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ(m->values[0].second, second);
}

TEST(V5RecordsLarge, JsonCarriesOnlyEmptyMaps) {
  doc::Document d = register_document();
  doc::DocumentDiff diff{d.summary, Summary(), d.root};
  // Even registers fail here, although the slim form can write the same document to JSON: a key of
  // the large map is a record of name and kind, never a plain text.
  auto refused = large::to_json_string(large::DocumentDiffRef::from(diff));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "key must be a string");
  // An empty root map without dots or tombstone.
  doc::DocumentDiff empty{Summary(), Summary(), AWRWMapEntry(EmbeddedCrdt(AWRWMap()))};
  auto text = large::to_json_string(large::DocumentDiffRef::from(empty));
  ASSERT_TRUE(text) << text.error().message;
  // "r" is missing because the reference is empty, and the entry has no "d" or "t" because it has
  // no dots and no tombstone. What is left is the empty map under its type name.
  EXPECT_EQ(*text, "{\"v\":[],\"d\":{\"v\":{\"Map\":{\"values\":{}}}}}");
  auto back = large::document_diff_from_json(*text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(to_current(std::move(*back)), empty);
  // A leaf value, tombstone and dots in JSON.
  AWRWMapEntry reg{EmbeddedCrdt(ValueRegister(Value("x"), testing::dot(1, 4)))};
  reg.dots = Dotset{testing::dot(1, 4)};
  // Gives the tombstone a dot set as well as an add-wins part, so neither of its two members is
  // written as null and both have to survive the JSON round trip.
  reg.tombstone = Tombstone{Dotset{testing::dot(2, 1)}, AddWinsTombstone(Dotset{testing::dot(3, 1)}, Summary{{testing::actor(3), 1}})};
  doc::DocumentDiff leaf{Summary{{testing::actor(1), 4}}, Summary{{testing::actor(2), 1}}, reg};
  auto leaf_text = large::to_json_string(large::DocumentDiffRef::from(leaf));
  ASSERT_TRUE(leaf_text) << leaf_text.error().message;
  auto leaf_back = large::document_diff_from_json(*leaf_text);
  ASSERT_TRUE(leaf_back) << leaf_back.error().message;
  ASSERT_TRUE(leaf_back->diff);
  // The kind has to come from the caller, so the register root is converted as Register here;
  // to_current would pass Map.
  EXPECT_EQ(from_large_entry(CrdtType::Register, std::move(*leaf_back->diff)), reg);
  // A JSON map with a member cannot be a large map.
  EXPECT_FALSE(large::document_diff_from_json("{\"v\":[],\"d\":{\"v\":{\"Map\":{\"values\":{\"k\":{}}}}}}"));
  // The array form of the large document.
  const std::string a = *actor_id_json_text(d.actor_id);
  // The root {} has no dots, tombstone or value. Nothing in it tells its kind, so the conversion's
  // rule that a document root is a map decides, and the result equals a removed map.
  auto ld = large::document_from_json("[\"" + a + "\",[],{}]");
  ASSERT_TRUE(ld) << ld.error().message;
  doc::Document converted = doc::from_large_document(std::move(*ld));
  EXPECT_EQ(converted.root, AWRWMapEntry::removed(CrdtType::Map));
  auto short_doc = large::document_from_json("[\"" + a + "\"]");
  ASSERT_FALSE(short_doc);
  EXPECT_EQ(short_doc.error().message, "invalid length 1, expected struct Document with 3 elements");
}

TEST(V5RecordsLarge, DocumentReaderRefusesMissingAndRepeatedFields) {
  const doc::Document d = register_document();
  auto full = large_document_bytes(d);
  // Drop the last member ("root") by rewriting the header and cutting its bytes.
  const std::string a = cbor_hex(d.actor_id), v = cbor_hex(d.summary);
  // Each key starts with its text head: 68 for the eight letters of "actor_id", 67 for the seven
  // of "summary".
  const std::string ak = "686163746f725f6964", vk = "6773756d6d617279";
  auto missing = large::document_from_cbor(unhex("a2" + ak + a + vk + v));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `root`");
  // The actor comes first by name and then again as position 0, so the repeat is found across the
  // two ways of naming a field. Position 2 supplies an empty root (a0), which leaves the repeat as
  // the thing wrong.
  auto repeated = large::document_from_cbor(unhex("a4" + ak + a + vk + v + "00" + a + "02a0"));
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message, "duplicate field `actor_id`");
  auto by_position = large::document_from_cbor(unhex("a300" + a + "01" + v + "02a0"));
  ASSERT_TRUE(by_position) << by_position.error().message;
  // An array holding the three fields in the right order is refused in CBOR, as for the slim
  // document.
  EXPECT_FALSE(large::document_from_cbor(unhex("83" + a + v + "a0")));
}

// The record written through the cursor writer (its own buffer, and a caller's vector after
// bytes already there) is the one the appending writer writes.
template <class T>
void expect_cursor_bytes_are_the_appended_ones(const T& v, const std::string& name) {
  // Takes the bytes of the plain appending writer as the measure for the other two ways of
  // writing. The writers live in inner blocks, so a vector is compared only after the writer
  // working on it is gone.
  std::vector<std::uint8_t> appended;
  {
    cbor::Writer w(appended);
    ASSERT_TRUE(doc::write_cbor(w, v).has_value()) << name;
  }
  auto own = doc::to_cbor_bytes(v);
  ASSERT_TRUE(own.has_value()) << name;
  EXPECT_EQ(hex(*own), hex(appended)) << name;
  // Bytes already in the caller's vector must stay as they are, with the record directly behind
  // them; the expected "0102" in front of the record checks both.
  std::vector<std::uint8_t> after = {0x01, 0x02};
  {
    cbor::Writer w(after, cbor::Writer::Cursor{});
    ASSERT_TRUE(doc::write_cbor(w, v).has_value()) << name;
  }
  EXPECT_EQ(hex(after), "0102" + hex(appended)) << name;
}

TEST(V5RecordsSlim, CursorWriterWritesWhatTheAppendingWriterWrites) {
  // Names and strings around the lengths where a head grows.
  std::vector<MapFieldOp> long_ops;
  // CBOR keeps a length up to 23 in the first byte and then needs one, two or four more bytes,
  // from 24, 256 and 65536 on. The sizes sit on both sides of each step. Each size is used for a
  // register's name, its string value and a counter's name, so both forms of key meet every head
  // size.
  for (std::size_t n : {23u, 24u, 255u, 256u, 65535u, 65536u}) {
    long_ops.push_back(set_register(std::string(n, 'k'), Value(std::string(n, 'v'))));
    long_ops.push_back(increment(std::string(n, 'c'), 1.0));
  }
  Replica named(5);
  ASSERT_TRUE(named.local(long_ops));

  Replica overwritten(6);
  ASSERT_TRUE(overwritten.local({set_register("k", Value(1)), update_map("m", {set_register("x", Value("a"))})}));
  // The second round changes the same two registers, one of them inside a map, so that the records
  // come from values that replaced earlier ones.
  ASSERT_TRUE(overwritten.local({set_register("k", Value(2)), update_map("m", {set_register("x", Value("b"))})}));

  // Several writers: a second replica changes what it received from the first.
  Replica first(7), second(8);
  ASSERT_TRUE(first.local({set_register("a", Value(1)), set_op("s", SetOp::add(Value(1)))}));
  ASSERT_TRUE(testing::sync(first, second).has_value());
  ASSERT_TRUE(second.local({set_register("a", Value(2)), set_op("s", SetOp::add(Value(2))), increment("n", -1.0)}));
  ASSERT_TRUE(first.local({remove("a", CrdtType::Register, false)}));
  ASSERT_TRUE(testing::sync(first, second).has_value());
  // Used below as the reference of a partial diff for every case. It only has replicas in common
  // with "several writers"; the other cases are made by other replicas, so for them it mainly
  // makes sure that "r" is written.
  const Summary first_seen = first.summary;

  Replica deleted(9);
  ASSERT_TRUE(deleted.local({set_register("k", Value("v")), increment("n", 1.0)}));
  delete_root(deleted, false);

  const std::pair<const char*, doc::Document> cases[] = {
      {"every kind, nested, removed", rich_document()},
      {"registers, one removed", register_document()},
      {"long names and strings", document_of(named)},
      {"registers overwritten", document_of(overwritten)},
      {"several writers", document_of(second)},
      {"deleted", document_of(deleted)},
  };
  for (const auto& [name, d] : cases) {
    expect_cursor_bytes_are_the_appended_ones(d, name);
    // An empty reference gives a diff without "r", while the one after it includes "r", so the
    // cursor writer is compared on maps of different member counts.
    expect_cursor_bytes_are_the_appended_ones(doc::DocumentDiff{d.summary, Summary(), d.root.aw_diff(Summary())},
                                              std::string(name) + ", complete diff");
    expect_cursor_bytes_are_the_appended_ones(doc::DocumentDiff{d.summary, first_seen, d.root.aw_diff(first_seen)},
                                              std::string(name) + ", partial diff");
  }
  // The long names read back by an outside decoder at their lengths.
  test_support::TempDir tmp("zelto-v5-records");
  // The record goes through a file because it is too long for an argument: the six sizes add up to
  // 131629, used three times each, so nearly 395000 bytes and double that in hex, beyond what
  // Linux takes as a single argument.
  const std::string path = tmp.file("named.cbor").string();
  test_support::write_file(path, cbor_bytes(document_of(named)));
  // A key is either a plain text or a sequence whose first element is the name, and the script
  // takes the length of the name in both cases.
  const auto lengths = run_py(
      "import sys, cbor2\n"
      "d = cbor2.loads(open(sys.argv[1], 'rb').read())\n"
      "keys = d['r']['v']['m']['v'].keys()\n"
      "print(sorted(len(k if isinstance(k, str) else k[0]) for k in keys))\n",
      test_support::shell_quote(path));
  // Each length appears twice, once for the register and once for the counter of that size.
  EXPECT_EQ(lengths, "[23, 23, 24, 24, 255, 255, 256, 256, 65535, 65535, 65536, 65536]\n");
}

// ---- Properties ---------------------------------------------------------------------------------

#ifdef ZELTO_CRDT_HAVE_RAPIDCHECK

const std::vector<std::string> kKeys = {"a", "b", "m"};
// The key sets are kept very small so that random operations often hit the same name, with
// different kinds, nested maps and removals meeting there.
const std::vector<std::string> kInnerKeys = {"x", "y"};
const std::vector<CrdtType> kTypes = {CrdtType::Map,        CrdtType::Register,  CrdtType::Counter,
                                      CrdtType::Attachment, CrdtType::StCounter, CrdtType::Set};

// Draws one random operation. With registers_only set, the choice is between setting a register
// and removing one, so the document stays writable as JSON.
rc::Gen<MapFieldOp> gen_op(int depth, bool registers_only) {
  return rc::gen::exec([depth, registers_only]() -> MapFieldOp {
    const std::string key = depth == 0 ? *rc::gen::elementOf(kKeys) : *rc::gen::elementOf(kInnerKeys);
    // The upper bound of inRange is excluded. At depth 0 and 1 the numbers are 0 to 12, and 10, 11
    // and 12 all fall to the default case, a nested map; at depth 2 they stop at 9, so no further
    // map is made and the recursion ends. The choice from 0, 1 and 7 sets a register twice as
    // often as it removes one.
    const int kind = registers_only ? *rc::gen::element(0, 1, 7) : *rc::gen::inRange(0, depth < 2 ? 13 : 10);
    switch (kind) {
      case 0:
      case 1:
        // Null is a value that a register can hold, so the records must keep it apart from a
        // register that was removed.
        return set_register(key, *rc::gen::element(Value(1), Value("t"), Value(-2.5), Value(nullptr)));
      case 2: return increment(key, *rc::gen::element(1.0, -2.0, 0.5));
      case 3: return set_op(key, *rc::gen::element(SetOp::add(Value(1)), SetOp::remove(Value(1))));
      case 4: return stcounter_op(key, *rc::gen::element(StCounterOp::set(5), StCounterOp::increment(2)));
      case 5: return set_attachment(key, types::AttachmentHandle{{7}, 3, {}});
      case 6: return remove(key, *rc::gen::elementOf(kTypes), false);
      case 7: return remove(key, CrdtType::Register, false);
      case 8: return remove_latest(key);
      case 9: return remove_all(key);
      default:
        // A nested update has one or two operations, as 3 is excluded, each drawn one level
        // deeper.
        return update_map(key, *rc::gen::container<std::vector<MapFieldOp>>(*rc::gen::inRange(1, 3),
                                                                            gen_op(depth + 1, false)));
    }
  });
}

// Both parts are taken from the same replica, the diff being its root cut against a summary that
// may be empty.
struct Generated {
  doc::Document document;
  doc::DocumentDiff diff;
};

// Two replicas that share a start and then change apart; the first may be deleted.
Generated generate(bool registers_only) {
  Replica a(1), b(2);
  auto script = [&](Replica& r) {
    const int n = *rc::gen::inRange(0, 4);
    // Runs up to three rounds of one or two operations. Their results are dropped, so an operation
    // that the replica refuses does not fail the property.
    for (int i = 0; i < n; ++i) {
      (void)r.local(*rc::gen::container<std::vector<MapFieldOp>>(*rc::gen::inRange(1, 3), gen_op(0, registers_only)));
    }
  };
  script(a);
  RC_ASSERT(testing::sync(a, b).has_value());
  script(a);
  script(b);
  // About one run in four deletes the root, with either kind of removal, so that documents and
  // diffs without a root value are covered too.
  if (*rc::gen::inRange(0, 4) == 0) delete_root(a, *rc::gen::arbitrary<bool>());
  Generated g;
  g.document = document_of(a);
  // The other replica's summary gives a partial diff, and may name changes that `a` has not seen;
  // the empty one gives a complete diff without a reference.
  const Summary peer = *rc::gen::element(b.summary, Summary());
  g.diff = doc::DocumentDiff{a.summary, peer, a.root.aw_diff(peer)};
  return g;
}

TEST(V5RecordsProperty, SlimAndLargeFormsRoundTrip) {
  testing::check_property([] {
    const bool registers_only = *rc::gen::arbitrary<bool>();
    const Generated g = generate(registers_only);
    auto bytes = doc::to_cbor_bytes(g.document);
    RC_ASSERT(bytes.has_value());
    auto back = doc::document_from_cbor(*bytes);
    RC_ASSERT(back.has_value());
    RC_ASSERT(*back == g.document);

    auto diff_bytes = doc::to_cbor_bytes(g.diff);
    RC_ASSERT(diff_bytes.has_value());
    auto diff_back = doc::document_diff_from_cbor(*diff_bytes);
    RC_ASSERT(diff_back.has_value());
    RC_ASSERT(*diff_back == g.diff);

    auto large_bytes = large::to_cbor_bytes(large::DocumentDiffRef::from(g.diff));
    RC_ASSERT(large_bytes.has_value());
    auto large_back = large::document_diff_from_cbor(*large_bytes);
    RC_ASSERT(large_back.has_value());
    RC_ASSERT(to_current(std::move(*large_back)) == g.diff);

    auto large_doc = large::document_from_cbor(large_document_bytes(g.document));
    RC_ASSERT(large_doc.has_value());
    RC_ASSERT(doc::from_large_document(std::move(*large_doc)) == g.document);

    // JSON: whatever can be written reads back; maps of registers can always be written.
    auto text = doc::to_json_string(g.document);
    // A document of registers has to be written. Any other may be refused for its keys, and then
    // there is nothing to read back.
    RC_ASSERT(text.has_value() || !registers_only);
    if (text) {
      auto json_back = doc::document_from_json(*text);
      RC_ASSERT(json_back.has_value());
      RC_ASSERT(*json_back == g.document);
    }
    // Writing the diff is not demanded here even for registers; if it succeeds, the text must read
    // back to an equal diff.
    auto diff_text = doc::to_json_string(g.diff);
    if (diff_text) {
      auto json_back = doc::document_diff_from_json(*diff_text);
      RC_ASSERT(json_back.has_value());
      RC_ASSERT(*json_back == g.diff);
    }
  });
}

TEST(V5RecordsProperty, SingleFieldReadersAgreeWithTheFullDecode) {
  testing::check_property([] {
    const Generated g = generate(*rc::gen::arbitrary<bool>());
    const auto bytes = *doc::to_cbor_bytes(g.document);
    auto summary = v5_document_slim_cbor_summary(bytes);
    RC_ASSERT(summary.has_value());
    RC_ASSERT(*summary == g.document.summary);
    auto actor = v5_document_slim_cbor_actor(bytes);
    RC_ASSERT(actor.has_value());
    RC_ASSERT(*actor == g.document.actor_id);
    auto tomb = v5_document_slim_cbor_is_tombstone(bytes);
    RC_ASSERT(tomb.has_value());
    // The single-field reader must give the same answer from the bytes as the decoded root does,
    // and deleted documents from generate() supply cases where that answer is true.
    RC_ASSERT(*tomb == g.document.root.is_pure_tombstone());
    const auto diff_bytes = *doc::to_cbor_bytes(g.diff);
    auto ref = v5_diff_slim_cbor_reference_summary(diff_bytes);
    RC_ASSERT(ref.has_value());
    RC_ASSERT(*ref == g.diff.reference_version);
  });
}

// The cursor writer against the appending one over random documents and diffs.
TEST(V5RecordsProperty, CursorWriterWritesWhatTheAppendingWriterWrites) {
  testing::check_property([] {
    const Generated g = generate(*rc::gen::arbitrary<bool>());
    for (bool diff : {false, true}) {
      std::vector<std::uint8_t> appended;
      // The cursor writer starts behind one byte that is already there. The same byte is put in
      // front of the appended record afterwards, so one comparison covers both that byte and the
      // record.
      std::vector<std::uint8_t> cursor = {0xff};
      {
        cbor::Writer a(appended);
        cbor::Writer c(cursor, cbor::Writer::Cursor{});
        RC_ASSERT((diff ? doc::write_cbor(a, g.diff) : doc::write_cbor(a, g.document)).has_value());
        RC_ASSERT((diff ? doc::write_cbor(c, g.diff) : doc::write_cbor(c, g.document)).has_value());
      }
      appended.insert(appended.begin(), 0xff);
      RC_ASSERT(cursor == appended);
    }
  });
}

// Cut and flipped records: every reader answers, none crashes, and a reader that accepts a
// damaged document gives one that writes again.
TEST(V5RecordsProperty, DamagedRecordsNeverCrash) {
  testing::check_property([] {
    const Generated g = generate(false);
    std::vector<std::vector<std::uint8_t>> inputs = {*doc::to_cbor_bytes(g.document), *doc::to_cbor_bytes(g.diff),
                                                     *large::to_cbor_bytes(large::DocumentDiffRef::from(g.diff)),
                                                     large_document_bytes(g.document)};
    for (auto& input : inputs) {
      // An empty input would leave the ranges below with no number to pick from.
      if (input.empty()) continue;
      const bool cut = *rc::gen::arbitrary<bool>();
      if (cut) {
        // The new length is always below the old one, so at least one byte is lost, and the input
        // may become empty.
        input.resize(*rc::gen::inRange<std::size_t>(0, input.size()));
      } else {
        const std::size_t at = *rc::gen::inRange<std::size_t>(0, input.size());
        // Exactly one bit is flipped, so the byte always changes. Depending on where it falls,
        // that can alter a type, a length or just a value, and some damaged records still read
        // without an error.
        input[at] ^= static_cast<std::uint8_t>(1u << *rc::gen::inRange(0, 8));
      }
      if (auto d = doc::document_from_cbor(input)) (void)doc::to_cbor_bytes(*d);
      (void)doc::document_diff_from_cbor(input);
      (void)large::document_diff_from_cbor(input);
      // Goes on to the conversion when the damaged record is accepted, since the conversion must
      // cope with whatever the reader lets through.
      if (auto l = large::document_from_cbor(input)) (void)doc::from_large_document(std::move(*l));
      (void)v5_document_slim_cbor_summary(input);
      (void)v5_document_slim_cbor_actor(input);
      (void)v5_document_slim_cbor_is_tombstone(input);
      (void)v5_diff_slim_cbor_reference_summary(input);
      // The JSON readers get the same bytes as text, which for binary records mostly means input
      // that is not JSON at all.
      const std::string text(input.begin(), input.end());
      (void)doc::document_from_json(text);
      (void)large::document_diff_from_json(text);
    }
  });
}

#endif

}  // namespace
}  // namespace zelto::crdt::v5_records_test
