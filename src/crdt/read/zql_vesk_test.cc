/*
 * Checks the ZQL writers in three ways: the decoded and the archived path must give the same
 * bytes, these must equal the CBOR of an expected object, and Python's cbor2 must read them as
 * that object. sample_body builds a map with many kinds of value, forms_of adds its archived form,
 * and canonical supplies the reference bytes. One test runs a table of ids, definitions and rules;
 * the other writes an empty body and then each sample value alone. Running it needs a Python that
 * has cbor2.
 */
#include "crdt/read/zql_vesk.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "crdt/archived/archived_document.h"
#include "crdt/crdt_test_util.h"
#include "crdt/document/v5_document.h"
#include "crdt/map/map_test_util.h"
#include "crdt/read/materialise.h"
#include "types/value/value_cbor.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "types/value/value_json.h"

namespace zelto::crdt::zql_vesk_test {
namespace {

using test_support::hex;
using testing::actor;
using testing::json;
using types::Value;

// Decodes the CBOR with cbor2 and prints it as canonical JSON (sorted keys).
constexpr const char* kDecode = R"(import sys, json, cbor2
obj = cbor2.loads(bytes.fromhex(sys.argv[1]))
print(json.dumps(obj, sort_keys=True, separators=(",", ":")))
)";

// The bytes travel as a hex argument. A non-zero exit fails the test with the script's output as
// the message, and the output is still returned, without the line end that print adds.
std::string decoded_by_cbor2(std::span<const std::uint8_t> bytes) {
  int status = 0;
  std::string out = test_support::run_python_status(kDecode, hex(bytes), &status);
  EXPECT_EQ(status, 0) << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

using testing::dot;
using testing::reg;
using testing::with_dots;
using zql_shared::CrdtMapRef;
using zql_shared::CrdtTypeDef;
using zql_shared::DeclaredCrdtType;
using zql_shared::OnUnknownType;

// Gives the sample one value that emit_filter_passes rejects.
types::AttachmentHandle bad_attachment() {
  types::AttachmentHandle h;
  h.id = {1, 2, 3};  // not an attachment id
  h.len = 7;
  return h;
}

// A body with keys around "_id" in byte order, one key per kind of value, and keys whose
// showing depends on the definition and the rule.
AWRWMap sample_body(bool with_own_id) {
  AWRWMap m;
  // `counter` is the counter of the entry's own dot; the value carries its dots separately.
  auto put = [&](const char* key, EmbeddedCrdt v, std::uint64_t counter) {
    m.insert_variant(key, with_dots(std::move(v), Dotset{dot(1, counter)}));
  };
  // These keys surround "_id" in byte order: "_a" comes first because 'a' is below 'i', and "_idx"
  // comes after because "_id" is a proper prefix of it.
  put("_a", reg(json("1"), dot(1, 1)), 1);
  if (with_own_id) put("_id", reg(json(R"("own")"), dot(1, 1)), 1);
  put("_idx", reg(json("2"), dot(1, 1)), 1);
  AWRWMap inner;
  inner.insert_variant("x", with_dots(reg(json("1"), dot(1, 2)), Dotset{dot(1, 2)}));
  put("b", EmbeddedCrdt(std::move(inner)), 2);
  put("badatt", EmbeddedCrdt(AttachmentRegister(bad_attachment(), dot(1, 3))), 3);
  Counter c;
  c.increment(dot(1, 4), 2.5);
  put("cnt", EmbeddedCrdt(std::move(c)), 4);
  // Holds a register, although some cases declare this key a counter. The key must then vanish
  // from the result.
  put("cntdecl", reg(json("3"), dot(1, 5)), 5);
  AWRWMap only;
  only.insert_variant("y", with_dots(reg(json("2"), dot(1, 6)), Dotset{dot(1, 6)}));
  put("onlymap", EmbeddedCrdt(std::move(only)), 6);
  AWSet set;
  // Inserted as "a", then 1, but the expected result is [1,"a"], so the order comes from the set.
  set.members.emplace(types::ValueOrd{Value("a")}, Dotset{dot(1, 7)});
  set.members.emplace(types::ValueOrd{json("1")}, Dotset{dot(1, 7)});
  put("set", EmbeddedCrdt(std::move(set)), 7);
  CausalCounter<std::int64_t> inc;
  // The base of 10 and the increment of -3 make the 7 that the cases expect under "st".
  inc.increment(dot(2, 8), -3);
  put("st", EmbeddedCrdt(StCounter(I64Register(10, dot(1, 8)), std::move(inc))), 8);
  return m;
}

// Keeps one body in both forms. `doc` is opened from `archive`, so the two stay together and
// `archive` must not change afterwards.
struct Forms {
  AWRWMap map;
  std::vector<std::uint8_t> archive;
  std::optional<v5::document::ArchivedDocument> doc;
  // Needs a `doc` that was opened and whose root is a map; neither is checked here.
  ArchivedAWRWMap archived() const { return *doc->root().value().if_map(); }
};

std::unique_ptr<Forms> forms_of(AWRWMap m) {
  auto f = std::make_unique<Forms>();
  f->map = std::move(m);
  v5::document::Document d;
  d.actor_id = actor(1);
  d.root = AWRWMapEntry(EmbeddedCrdt(f->map));
  // The highest counter in sample_body is 8, for both of the actors it uses, so a summary raised
  // to 9 lies above every dot.
  d.summary.raise(actor(1), 9);
  d.summary.raise(actor(2), 9);
  auto a = v5::document::archive_document(d);
  // ASSERT macros need a function that returns void, so a failure is recorded here and leaves
  // `doc` empty.
  EXPECT_TRUE(a.has_value());
  if (a) f->archive = std::move(*a);
  auto opened = v5::document::ArchivedDocument::open(f->archive);
  EXPECT_TRUE(opened.has_value());
  if (opened) f->doc.emplace(std::move(*opened));
  return f;
}

std::vector<std::uint8_t> canonical(const Value& v) {
  cbor::Writer w;
  types::write_cbor(w, v);
  return w.take();
}

// The decoded and the archived writer give the same bytes: those of the expected object's own
// CBOR form (so its order, its length and a single "_id"), and cbor2 reads them as that object.
TEST(ZqlVeskTest, WritesTheResultObjectOfEachRule) {
  const auto plain = forms_of(sample_body(false));
  const auto own_id = forms_of(sample_body(true));
  // Under these definitions "cntdecl" asks for a counter that the body lacks, and "b" asks for a
  // map that it has.
  CrdtTypeDef counter_decl;
  counter_decl.emplace("cntdecl", DeclaredCrdtType::counter());
  counter_decl.emplace("b", DeclaredCrdtType::map({}));
  const Value id7 = json("7");
  const Value obj_id = json(R"({"k": [1, "two"]})");

  struct Case {
    const char* name;
    const Forms* forms;
    // Null writes no document id, and the body's own "_id", if there is one, then shows.
    const Value* id;
    CrdtMapRef defs;
    OnUnknownType rule;
    const char* want;  // JSON of the expected object
  };
  // "badatt" is in none of the expected objects. The undeclared "cnt", "onlymap", "set" and "st"
  // show under LatestVariant but not under Register, since none of them holds a register.
  const Case cases[] = {
      {"id sorted between _a and _idx", plain.get(), &id7, {}, OnUnknownType::LatestVariant,
       R"({"_a":1,"_id":7,"_idx":2,"b":{"x":1},"cnt":2.5,"cntdecl":3,"onlymap":{"y":2},"set":[1,"a"],"st":7})"},
      {"no id", plain.get(), nullptr, {}, OnUnknownType::LatestVariant,
       R"({"_a":1,"_idx":2,"b":{"x":1},"cnt":2.5,"cntdecl":3,"onlymap":{"y":2},"set":[1,"a"],"st":7})"},
      {"the id replaces the body's own _id", own_id.get(), &obj_id, {}, OnUnknownType::LatestVariant,
       R"({"_a":1,"_id":{"k":[1,"two"]},"_idx":2,"b":{"x":1},"cnt":2.5,"cntdecl":3,"onlymap":{"y":2},"set":[1,"a"],"st":7})"},
      {"the body's own _id without a document id", own_id.get(), nullptr, {}, OnUnknownType::LatestVariant,
       R"({"_a":1,"_id":"own","_idx":2,"b":{"x":1},"cnt":2.5,"cntdecl":3,"onlymap":{"y":2},"set":[1,"a"],"st":7})"},
      {"a declared counter holding only a register is left out", plain.get(), &id7, CrdtMapRef(counter_decl),
       OnUnknownType::LatestVariant,
       R"({"_a":1,"_id":7,"_idx":2,"b":{"x":1},"cnt":2.5,"onlymap":{"y":2},"set":[1,"a"],"st":7})"},
      {"register rule: undeclared keys show registers only", plain.get(), &id7, {}, OnUnknownType::Register,
       R"({"_a":1,"_id":7,"_idx":2,"cntdecl":3})"},
      {"register rule: declared keys show their type", own_id.get(), &id7, CrdtMapRef(counter_decl),
       OnUnknownType::Register, R"({"_a":1,"_id":7,"_idx":2,"b":{"x":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value want = json(c.want);
    cbor::Writer decoded;
    // The extra parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    ASSERT_TRUE((AWRWMapZqlVesk{c.forms->map, c.defs, c.id, c.rule}.serialize(decoded).has_value()));
    EXPECT_EQ(hex(decoded.data()), hex(canonical(want)));
    EXPECT_EQ(json(decoded_by_cbor2(decoded.data())), want);
    cbor::Writer archived;
    ASSERT_TRUE((ArchivedAWRWMapZqlVesk{c.forms->archived(), c.defs, c.id, c.rule}.serialize(archived).has_value()));
    EXPECT_EQ(hex(archived.data()), hex(decoded.data()));
  }
}

TEST(ZqlVeskTest, EmptyBodyAndSingleValues) {
  const auto empty = forms_of(AWRWMap());
  const Value id = json(R"("doc")");
  cbor::Writer w;
  // With no entries the loop in write_zql_selected does nothing, and the id is written after it as
  // the only member.
  ASSERT_TRUE((AWRWMapZqlVesk{empty->map, {}, &id, OnUnknownType::LatestVariant}.serialize(w).has_value()));
  EXPECT_EQ(decoded_by_cbor2(w.data()), R"({"_id":"doc"})");
  cbor::Writer wa;
  ASSERT_TRUE((ArchivedAWRWMapZqlVesk{empty->archived(), {}, &id, OnUnknownType::LatestVariant}.serialize(wa).has_value()));
  EXPECT_EQ(hex(wa.data()), hex(w.data()));

  // Each value of the sample on its own: a nested map carries no "_id"; the attachment whose id
  // does not parse, which the map writers leave out, is an output error when handed over alone.
  const auto f = forms_of(sample_body(false));
  const ArchivedAWRWMap am = f->archived();
  for (std::uint32_t i = 0; i < am.size(); ++i) {
    const std::string key(am.key(i));
    SCOPED_TRACE(key);
    // One index serves the archive and the decoded map, so both must hold the keys in the same
    // order. Each key in the sample has a value, so value_ptr() can be dereferenced.
    const EmbeddedCrdt& v = *f->map.values[i].second.value_ptr();
    cbor::Writer wd, war;
    auto rd = EmbeddedCrdtZqlVesk{v, {}, OnUnknownType::LatestVariant}.serialize(wd);
    auto ra = ArchivedEmbeddedCrdtZqlVesk{am.entry(i).value(), {}, OnUnknownType::LatestVariant}.serialize(war);
    EXPECT_EQ(emit_filter_passes(v), key != "badatt");
    EXPECT_EQ(emit_filter_passes(am.entry(i).value()), key != "badatt");
    if (key == "badatt") {
      ASSERT_FALSE(rd.has_value());
      EXPECT_EQ(rd.error().kind(), ErrorKind::SerializationError);
      // Searches for a part of the message, so text around it does not matter. For the archived
      // path only the kind is checked, as its text comes from the failed parse.
      EXPECT_NE(rd.error().message().find("zql_vesk: emit_filter_passes/to_zql_result_value mismatch"),
                std::string::npos)
          << rd.error().message();
      ASSERT_FALSE(ra.has_value());
      EXPECT_EQ(ra.error().kind(), ErrorKind::SerializationError);
      continue;
    }
    ASSERT_TRUE(rd.has_value()) << rd.error();
    ASSERT_TRUE(ra.has_value()) << ra.error();
    EXPECT_EQ(hex(war.data()), hex(wd.data()));
    EXPECT_EQ(hex(wd.data()), hex(canonical(*to_zql_result_value(v, {}, OnUnknownType::LatestVariant))));
  }
}

}  // namespace
}  // namespace zelto::crdt::zql_vesk_test
