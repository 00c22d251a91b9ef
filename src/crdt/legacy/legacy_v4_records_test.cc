/*
 * Pins the byte and text shapes of the v4 diff and representation records, and what happens when
 * received ones are converted. One richly filled diff entry is encoded and compared with what a
 * Python CBOR decoder makes of it, then read back. Hand-written CBOR items, built straight on the
 * writer because the encoder would not produce them, probe the readers: unusual but accepted forms
 * on one side, refusals with their messages on the other. The last test sends an edited copy of
 * the rich entry through encoding, decoding and conversion, so it depends on that entry holding a
 * map field and array changes.
 */
#include "crdt/legacy/legacy_v4_records.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "crdt/crdt_test_util.h"
#include "crdt/map/map_generations.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "types/value/value_test_util.h"

namespace zelto::crdt::v4::legacy_v4_records_test {
namespace {

using crdt::testing::dot;
using test_support::hex;
using types::Value;

// Gives an actor id as the lowercase hex the decoded output shows for byte strings, so expected
// text can be put together from actor numbers.
std::string actor_hex(std::uint64_t n) {
  auto a = crdt::testing::actor(n);
  return hex(a.as_ref());
}

// A diff entry with every part: two dots, removal dots, and a value diff holding a register, a
// counter, a nested field, two array changes and an attachment.
MapEntry<ReprDiff> full_entry() {
  // Shared by the field "f" and the second array change, so the same nested diff is written at two
  // depths.
  ReprDiff inner;
  inner.d = dot(2, 3);
  inner.v = ReprType::Primitive;
  inner.p = ValueRegister(Value("x"), dot(2, 3));
  MapEntry<ReprDiff> field{Dotset{dot(2, 3)}, {}, Box<ReprDiff>(inner)};

  ReprDiff d;
  d.d = dot(1, 9);
  d.v = ReprType::Object;
  d.p = ValueRegister(Value(1), dot(1, 7));
  Counter c;
  c.increment(dot(1, 8), 1.5);
  d.c = c;
  // The optional map has to be engaged before `d.o->emplace` reaches through it.
  d.o = RWMap<ReprDiff>{};
  d.o->emplace("f", field);
  // A shift of 0 is left out on writing, so this change comes out as {"v":{"i":...}}, while the
  // next one carries "s":3. Both forms are compared in the expected text.
  RgaDiff<ReprDiff> plain{0, Vertex<ReprDiff>{dot(1, 1), {}, std::nullopt}};
  RgaDiff<ReprDiff> shifted{3, Vertex<ReprDiff>{dot(1, 2), Dotset{dot(1, 2)}, Box<ReprDiff>(inner)}};
  d.a = std::vector{plain, shifted};
  types::AttachmentHandle h;
  h.id = {7};
  h.len = 4;
  d.A = AttachmentRegister(h, dot(1, 6));
  // The dots of actor 1 are listed first here, yet the expected text has actor 2's [..,4] before
  // actor 1's [..,9]: the written order is that of the Dotset, not of this list.
  return MapEntry<ReprDiff>{Dotset{dot(1, 9), dot(2, 4)}, Dotset{dot(3, 1)}, Box<ReprDiff>(d)};
}

TEST(LegacyV4RecordsTest, DiffEntryMatchesAnOutsideDecoder) {
  auto bytes = to_cbor_bytes(full_entry());
  ASSERT_TRUE(bytes.has_value());
  test_support::TempDir tmp("zelto-legacy-v4");
  const std::string in = tmp.file("v4_diff.hex").string();
  test_support::write_file(in, hex(*bytes));
  // JSON has no byte strings, so conv turns them into hex, in keys as well as values (the
  // counter's map is keyed by actor id). Python dicts keep insertion order, so the comparison also
  // covers the order in which the writer emits keys.
  const std::string script =
      "import sys, json, cbor2\n"
      "def conv(x):\n"
      "    if isinstance(x, bytes): return x.hex()\n"
      "    if isinstance(x, list): return [conv(e) for e in x]\n"
      "    if isinstance(x, dict): return {conv(k): conv(v) for k, v in x.items()}\n"
      "    return x\n"
      "print(json.dumps(conv(cbor2.loads(bytes.fromhex(open(sys.argv[1]).read().strip()))), separators=(',', ':')))\n";
  int status = 0;
  std::string out = test_support::run_python_status(script, in, &status);
  // Also fails when Python or its cbor2 module is not available; the captured output is shown
  // then.
  ASSERT_EQ(status, 0) << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  const std::string a1 = actor_hex(1), a2 = actor_hex(2), a3 = actor_hex(3);
  const std::string inner = fmt::format(R"({{"d":["{1}",3],"v":"p","p":{{"v":"x","d":["{1}",3]}}}})", a1, a2);
  // Doubled braces are literal ones, and {3} inserts the finished inner diff. fmt does not scan
  // inserted arguments again, so the single braces inside it are harmless.
  const std::string want = fmt::format(
      R"({{"d":[["{1}",4],["{0}",9]],"t":[["{2}",1]],"v":{{"d":["{0}",9],"v":"O",)"
      R"("p":{{"v":1,"d":["{0}",7]}},"c":{{"{0}":{{"t":8,"v":1.5}}}},)"
      R"("o":{{"f":{{"d":[["{1}",3]],"v":{3}}}}},)"
      R"("a":[{{"v":{{"i":["{0}",1]}}}},{{"s":3,"v":{{"i":["{0}",2],"d":[["{0}",2]],"v":{3}}}}}],)"
      R"("A":{{"v":{{"i":"07","l":4}},"d":["{0}",6]}}}}}})",
      a1, a2, a3, inner);
  EXPECT_EQ(out, want);

  auto back = diff_map_entry_from_cbor(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, full_entry());
}

std::vector<std::uint8_t> cbor_bytes(const std::function<void(cbor::Writer&)>& f) {
  cbor::Writer w;
  f(w);
  return w.take();
}
// A void function because ASSERT_TRUE returns from the function it stands in, which the
// value-returning helpers could not allow. A failure leaves this helper, not the test calling it.
void dot_at(cbor::Writer& w, std::uint64_t a, std::uint64_t c) { ASSERT_TRUE(write_cbor(w, dot(a, c)).has_value()); }

TEST(LegacyV4RecordsTest, ReaderEdgeCases) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    // A part of the message is enough to match.
    const char* error;  // nullptr: accepted
  };
  // Entries 1 and 10 are looked up by index after the loop, so new cases belong at the end. The
  // repeated key case names one field first as "d" and then as position 0, which must count as the
  // same key.
  const Case cases[] = {
      {"empty entry", cbor_bytes([](auto& w) { w.map(0); }), nullptr},
      {"indefinite entry with a tag and positions",
       cbor_bytes([](auto& w) {
         w.tag(55799);
         w.begin_map();
         // Position 2 of a map entry is "v". Inside the diff that follows, 0 is "d" and 1 is "v",
         // so the same number means different fields at the two levels.
         w.u64(2);
         w.map(2);
         w.u64(0);
         dot_at(w, 1, 1);
         w.u64(1);
         w.text("c");
         // Back in the outer map: 7 is past the entry's three fields and "zz" is no name of one,
         // so both are skipped along with their values.
         w.u64(7);
         w.u64(1);
         w.text("zz");
         w.null();
         w.end();
       }),
       nullptr},
      {"null value", cbor_bytes([](auto& w) { w.map(1); w.text("v"); w.null(); }), nullptr},
      {"negative key", cbor_bytes([](auto& w) { w.map(1); w.i64(-1); w.u64(0); }), "invalid type"},
      {"byte-string key", cbor_bytes([](auto& w) { w.map(1); w.bytes(std::span<const std::uint8_t>()); w.u64(0); }),
       "invalid type"},
      {"array entry", cbor_bytes([](auto& w) { w.array(0); }), "struct MapEntry"},
      {"repeated key", cbor_bytes([](auto& w) { w.map(2); w.text("d"); w.array(0); w.u64(0); w.array(0); }),
       "duplicate field `d`"},
      {"diff without d",
       cbor_bytes([](auto& w) { w.map(1); w.text("v"); w.map(1); w.text("v"); w.text("p"); }), "missing field `d`"},
      {"unknown type text",
       cbor_bytes([](auto& w) { w.map(1); w.text("v"); w.map(2); w.text("d"); dot_at(w, 1, 1); w.text("v"); w.text("Z"); }),
       "unknown variant `Z`, expected one of `p`, `c`, `O`, `a`, `A`, `t`"},
      {"type position 6",
       cbor_bytes([](auto& w) { w.map(1); w.text("v"); w.map(2); w.text("d"); dot_at(w, 1, 1); w.text("v"); w.u64(6); }),
       "variant index 0 <= i < 6"},
      {"type as a one-entry map",
       cbor_bytes([](auto& w) {
         // The value beside the type name is undefined here rather than null, and is accepted too.
         w.map(1); w.text("v"); w.map(2); w.text("d"); dot_at(w, 1, 1); w.text("v"); w.map(1); w.text("O"); w.undefined();
       }),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = diff_map_entry_from_cbor(c.bytes);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      // Stops the test before error() is called on a result that holds a value, which would be
      // undefined behaviour.
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
  }
  // The positional form means what the names mean.
  auto positional = diff_map_entry_from_cbor(cases[1].bytes);
  ASSERT_TRUE(positional.has_value());
  ASSERT_TRUE(positional->v);
  EXPECT_EQ((*positional->v)->d, dot(1, 1));
  EXPECT_EQ((*positional->v)->v, ReprType::Counter);
  EXPECT_EQ((*diff_map_entry_from_cbor(cases[10].bytes)->v)->v, ReprType::Object);
}

TEST(LegacyV4RecordsTest, WritingLeavesOutEmptyParts) {
  // a0 is the CBOR head of a map with no entries.
  EXPECT_EQ(hex(*to_cbor_bytes(MapEntry<ReprDiff>{})), "a0");
  ReprDiff bare;
  bare.d = dot(1, 1);
  bare.v = ReprType::Tombstone;
  auto b = to_cbor_bytes(MapEntry<ReprDiff>{{}, {}, Box<ReprDiff>(bare)});
  ASSERT_TRUE(b.has_value());
  // Five bytes: a1 opens a map of one, 61 76 is the text "v", a2 opens a map of two ("d" and "v",
  // the required parts), and 61 starts its first key.
  EXPECT_EQ(hex(*b).substr(0, 10), "a16176a261");  // {"v": {2 entries ...
  // The type sits two records deep, so this also shows that an error from the type's writer
  // travels up through the enclosing records.
  bare.v = ReprType::Touched;
  auto touched = to_cbor_bytes(MapEntry<ReprDiff>{{}, {}, Box<ReprDiff>(bare)});
  ASSERT_FALSE(touched.has_value());
  EXPECT_EQ(touched.error().message, "the enum variant ReprType::Touched cannot be serialized");
}

TEST(LegacyV4RecordsTest, RepresentationsOfDocuments) {
  // Wraps what `body` writes as the value of "v" in a one-entry map, so `body` has to write
  // exactly one item.
  auto repr_entry = [](const std::function<void(cbor::Writer&)>& body) {
    return cbor_bytes([&](auto& w) {
      w.map(1);
      w.text("v");
      body(w);
    });
  };
  auto reg = [](cbor::Writer& w) { ASSERT_TRUE(write_cbor(w, ValueRegister(Value(1), dot(1, 1))).has_value()); };
  // A representation with a map variant holding a register, and a leftover counter.
  auto good = doc_map_entry_from_cbor(repr_entry([&](auto& w) {
    // The count covers "v", "o", "d", "c" and "q"; it has to change with the entries written
    // below. The type and the map variant come before "d" to show that order does not matter.
    w.map(5);
    w.text("v");
    w.text("O");
    w.text("o");
    w.map(1);
    w.text("k");
    w.map(1);
    w.text("v");
    w.map(3);
    w.text("d");
    dot_at(w, 1, 1);
    w.text("v");
    w.text("p");
    w.text("p");
    reg(w);
    w.text("d");
    dot_at(w, 1, 2);
    w.text("c");
    w.map(0);
    w.text("q");  // not a key of the record: skipped
    w.array(1);
    w.u64(1);
  }));
  ASSERT_TRUE(good.has_value()) << good.error().message;
  const Repr& r = **good->v;
  EXPECT_EQ(r.v, ReprType::Object);
  EXPECT_EQ(r.d, dot(1, 2));
  // Object and Counter: a variant is kept even when it is not the one the type names.
  ASSERT_EQ(r.variants.size(), 2u);
  const auto& m = std::get<RWMap<Repr>>(*r.variant(ReprType::Object));
  EXPECT_EQ(std::get<ValueRegister>(*(*m.at("k").v)->variant(ReprType::Primitive)), ValueRegister(Value(1), dot(1, 1)));

  struct Bad {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  // These messages are compared whole. A variant given twice is worded differently from a repeated
  // "d" or "v", and with both of those missing, "d" is the one reported.
  const Bad bad[] = {
      {"two p", repr_entry([&](auto& w) {
         w.map(4); w.text("d"); dot_at(w, 1, 1); w.text("v"); w.text("p"); w.text("p"); reg(w); w.text("p"); reg(w);
       }),
       "duplicated field: p"},
      {"two v", repr_entry([&](auto& w) { w.map(3); w.text("d"); dot_at(w, 1, 1); w.text("v"); w.text("p"); w.text("v"); w.text("p"); }),
       "duplicate field `v`"},
      {"no v", repr_entry([&](auto& w) { w.map(1); w.text("d"); dot_at(w, 1, 1); }), "missing field `v`"},
      {"no d nor v", repr_entry([&](auto& w) { w.map(0); }), "missing field `d`"},
      {"array", repr_entry([&](auto& w) { w.array(0); }), "expected a map for Repr"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto got = doc_map_entry_from_cbor(c.bytes);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.error);
  }
}

TEST(LegacyV4RecordsTest, AReceivedDiffWithArrayChangesIsRefused) {
  // The array changes sit in a field of the root map.
  MapEntry<ReprDiff> root = full_entry();
  // A reference into `root`, so edits through it change what is encoded next.
  ReprDiff& field = *(*root.v)->o->at("f").v.value();
  field.a = (*root.v)->a;
  auto bytes = to_cbor_bytes(root);
  ASSERT_TRUE(bytes.has_value());
  auto read = diff_map_entry_from_cbor(*bytes);
  // Decoding accepts the nested array changes; the refusal comes from the conversion.
  ASSERT_TRUE(read.has_value());
  auto converted = awrw_entry_from_v4_diff(std::move(*read));
  ASSERT_FALSE(converted.has_value());
  EXPECT_EQ(converted.error().kind(), ErrorKind::InvalidRepr);

  // Without them the same diff converts (the root's own parts other than "o" are dropped).
  field.a.reset();
  // The root's own diff still has its array changes at this point, so it is their place inside a
  // map field that made the first conversion fail.
  auto ok = awrw_entry_from_v4_diff(*diff_map_entry_from_cbor(*to_cbor_bytes(root)));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->crdt_type(), CrdtType::Map);
}

}  // namespace
}  // namespace zelto::crdt::v4::legacy_v4_records_test
