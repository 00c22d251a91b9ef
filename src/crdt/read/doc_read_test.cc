// Reads of stored documents in each stored form: decoded, slim member, archive member, and an
// actor pair with a nested archive.
#include "crdt/read/doc_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "bev64/bev64.h"
#include "cbor/writer.h"
#include "crdt/archived/archived_document.h"
#include "crdt/archived/archived_test_util.h"
#include "crdt/crdt_test_util.h"
#include "crdt/read/doc_read_arkv.h"
#include "crdt/read/doc_read_internal.h"
#include "crdt/records/v5_records.h"
#include "logging/test_sink.h"
#include "ql/ast.h"
#include "ql/parser.h"
#include "types/value/value_json.h"
#include "zql_shared/eval_visitor.h"
#include "zql_shared/query_expr.h"

namespace zelto::crdt::document::doc_read_test {
namespace {

using testing::actor;
using testing::Replica;
using testing::json;
using types::EvalValue;
using types::Value;
using zql_shared::CrdtPath;
using zql_shared::CrdtPathSegment;
using zql_shared::OnUnknownType;
using zql_shared::QueryExpr;
using zql_shared::QueryExprPair;
using zql_shared::ScalarExpr;

// Decoded is the form most tests take as the reference for the others. The other three start as
// undecoded bytes, so is_decoded() on them tells whether a read was answered from the bytes or had
// to decode the document and keep the result.
enum class Form { Decoded, Slim, Arkv, ArkvWithActor };
// The list most loops run over. It must be kept in step with Form by hand: a form added to the
// enum alone would compile and be left out of those loops. A few tests name a shorter list on
// purpose, for example where slim records cannot hold the value.
constexpr Form kForms[] = {Form::Decoded, Form::Slim, Form::Arkv, Form::ArkvWithActor};
// Gives the names for failure traces. The switch has no default, so a compiler that warns about
// unhandled enumerators points here when Form grows; the final return is reached only by a value
// outside the enumerators.
const char* form_name(Form f) {
  switch (f) {
    case Form::Decoded: return "decoded";
    case Form::Slim: return "slim";
    case Form::Arkv: return "arkv";
    case Form::ArkvWithActor: return "arkv-with-actor";
  }
  return "?";
}

// Wraps payload bytes as the member that Document::from_stored_member takes. The kind, semantic
// tag and type tag are separate arguments and nothing here compares them, so a caller must pass
// three that name the same form. The bytes are taken by value and moved in, so passing an lvalue
// copies it and leaves the caller's bytes intact.
DocTLVMarker marker(DocTLVMarker::Kind kind, tlv::SemanticTag sem, tlv::TypeTag type, std::vector<std::uint8_t> b) {
  return DocTLVMarker{kind, tlv::TLV(sem, {type}, tlv::Value(std::move(b)))};
}

Document failed(const std::string& why) {
  ADD_FAILURE() << "cannot store the document: " << why;
  return Document::new_document(actor(1));
}

// The document held in one stored form.
Document held_as(const v5::document::Document& d, Form f) {
  using Kind = DocTLVMarker::Kind;
  // Each call encodes the document anew, so the result has no decoding kept from an earlier read.
  // Tests that call held_as once per read depend on this: a Document shared between reads may
  // already have been decoded by the first, and the second would then no longer exercise the
  // bytes.
  switch (f) {
    case Form::Decoded: {
      auto r = Document::from_latest(CRDTVersion::V6, d);
      EXPECT_TRUE(r.has_value());
      return std::move(*r);
    }
    case Form::Slim: {
      auto b = v5::document::to_cbor_bytes(d);
      if (!b) return failed(b.error().message);
      return Document::from_stored_member(
          CRDTVersion::V6, marker(Kind::Slim, tlv::SemanticTag::ZeltoCRDT6Slim, tlv::TypeTag::CBOR, *b), std::nullopt);
    }
    case Form::Arkv: {
      auto b = v5::document::archive_document(d);
      if (!b) return failed(b.error().message());
      return Document::from_stored_member(
          CRDTVersion::V6, marker(Kind::Arkv, tlv::SemanticTag::ZeltoCRDT6Arkv, tlv::TypeTag::ARKV, *b), std::nullopt);
    }
    case Form::ArkvWithActor: {
      // This form has two layers: the document becomes a full diff archived on its own, and those
      // bytes are then archived again beside the actor id. Either step can fail, so each is
      // checked before its result is used.
      auto nested = v5::document::archive_full_diff(v5::document::FullDocumentDiff{d});
      if (!nested) return failed(nested.error().message());
      auto b = v5::document::archive_actor_pair({d.actor_id, *nested});
      if (!b) return failed(b.error().message());
      return Document::from_stored_member(
          CRDTVersion::V6,
          marker(Kind::ArkvWithActor, tlv::SemanticTag::ZeltoCRDT6ArkvWithActor, tlv::TypeTag::ARKV, *b),
          std::nullopt);
    }
  }
  // Reached only when f is not one of the enumerators; the cases above all return.
  return Document::new_document(actor(1));
}

// Builds the document that actor 1 would have by writing this JSON. A plain object becomes a map
// and a plain scalar a register. An object with the internal type key and "_value" picks the kind
// itself: 1 makes a register, which can thus hold a whole object, and 0 a counter.
v5::document::Document from_value(std::string_view text) {
  auto d = v5::document::Document::from_actor_and_value(actor(1), json(text));
  EXPECT_TRUE(d.has_value()) << text;
  return std::move(*d);
}

// Takes its argument by value because delete_document changes the document in place and returns
// just a status. The caller's document stays live and can be used again after the call.
v5::document::Document deleted(v5::document::Document d) {
  auto r = d.delete_document(false);
  EXPECT_TRUE(r.has_value());
  return d;
}

// A document whose key k holds a register ("r") and a counter (3.5) written concurrently; the
// counter's write is the later one.
v5::document::Document register_and_counter() {
  // Both replicas write k before either has seen the other, which is what leaves two live variants
  // under one key. Syncing first would make the second write follow the first instead. The key
  // "other" has a single variant and serves as a plain neighbour in the tests that use this
  // document.
  Replica a(1), b(2);
  EXPECT_TRUE(a.local(10, {set_register("k", Value("r")), set_register("other", Value(1))}).has_value());
  EXPECT_TRUE(b.local(11, {increment("k", 3.5)}).has_value());
  // Carries b's writes into a, whose document is then returned, so the counter arrives beside the
  // register that a already holds.
  EXPECT_TRUE(testing::sync(b, a).has_value());
  return testing::arkv::document_of(a);
}

// Each step is a key with a declared type code. The codes used in these tests are 0 for a map, 1
// register, 2 counter, 3 attachment, 5 set and 6 for no declared type. The result of from_code is
// dereferenced at once, so a code passed here must be one it accepts.
CrdtPath crdt_path(std::initializer_list<std::pair<const char*, std::uint8_t>> segs) {
  CrdtPath p;
  for (const auto& [k, code] : segs) p.push_back(*CrdtPathSegment::from_code(k, code));
  return p;
}

// A register holding an object, so that paths continue inside a plain value.
constexpr std::string_view kDocText =
    R"({"a": "x", "r": {"_zelto_internal_type_jkb12973t4b": 1, "_value": {"b": 2, "l": [10, 20]}},
        "m": {"n": {"deep": true}}, "c": {"_zelto_internal_type_jkb12973t4b": 0, "_value": 1.5}})";

// ---- Path reads ---------------------------------------------------------------------------------

TEST(DocReadPaths, ReadsAtTextualPathsInEveryForm) {
  // One row drives four reads. An empty typed or untyped means that the read finds nothing, and
  // the row's untyped value is also what both hint reads must return.
  struct Case {
    const char* path;
    std::optional<const char*> typed;     // get
    std::optional<const char*> untyped;   // get_untyped and the hint reads
    // Set where the path ends at an entry of the document. It is empty beside a value when the
    // path ends inside a register's plain content: r.b reads 2, but the register is at r, so there
    // is no type to report for b.
    std::optional<CrdtType> hint;
  };
  // The rows without a value cover different dead ends: r.l[2] is one past the end of [10, 20],
  // "missing" is an absent key, and a.b steps into a string. They must all look the same to the
  // caller, as must text that is no path at all.
  const Case cases[] = {
      {"a", R"({"_zelto_internal_type_jkb12973t4b": 1, "_value": "x"})", R"("x")", CrdtType::Register},
      {"r.b", "2", "2", std::nullopt},
      {"r.l[1]", "20", "20", std::nullopt},
      {"r.l[2]", std::nullopt, std::nullopt, std::nullopt},
      {"m.n.deep", R"({"_zelto_internal_type_jkb12973t4b": 1, "_value": true})", "true", CrdtType::Register},
      {"c", R"({"_zelto_internal_type_jkb12973t4b": 0, "_value": 1.5})", "1.5", CrdtType::Counter},
      {"missing", std::nullopt, std::nullopt, std::nullopt},
      {"a.b", std::nullopt, std::nullopt, std::nullopt},
      {"a[", std::nullopt, std::nullopt, std::nullopt},  // does not parse
  };
  const auto d = from_value(kDocText);
  for (Form f : kForms) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(form_name(f)) + " " + c.path);
      const Document doc = held_as(d, f);
      auto typed = get(doc, c.path);
      // The two sides must agree on presence before the value is compared, because the expected
      // optional is dereferenced whenever the read found something. The assertion is fatal for
      // that reason.
      ASSERT_EQ(typed.has_value(), c.typed.has_value());
      if (typed) {
        EXPECT_EQ(*typed, json(*c.typed));
      }
      auto untyped = get_untyped(held_as(d, f), c.path);
      ASSERT_EQ(untyped.has_value(), c.untyped.has_value());
      if (untyped) {
        EXPECT_EQ(*untyped, json(*c.untyped));
      }
      // The decoded state is checked after misses as well as hits. For the slim form and path
      // "a[", the keeping read must still leave the document decoded although it returns nothing,
      // and the transient read must leave it undecoded.
      for (bool transient : {false, true}) {
        const Document fresh = held_as(d, f);
        auto h = transient ? get_value_with_hint_transient(fresh, c.path) : get_value_with_hint(fresh, c.path);
        ASSERT_EQ(h.has_value(), c.untyped.has_value());
        if (h) {
          EXPECT_EQ(h->value, json(*c.untyped));
          EXPECT_EQ(h->crdt_type, c.hint);
        }
        // Only the reads that keep the decoded document leave it decoded.
        EXPECT_EQ(fresh.is_decoded(), f == Form::Decoded || !transient);
      }
    }
  }
}

TEST(DocReadPaths, DeletedDocumentReadsNothing) {
  // A deleted document differs from a missing path. The path reads give nothing or MISSING and the
  // whole-document views give null or an empty object, but materialize_crdt_path must fail with
  // EmptyCRDT, so its callers can tell a deleted document from a live one that lacks the key.
  const auto d = deleted(from_value(kDocText));
  for (Form f : kForms) {
    SCOPED_TRACE(form_name(f));
    const Document doc = held_as(d, f);
    EXPECT_FALSE(get(doc, "a").has_value());
    EXPECT_FALSE(get(doc, "").has_value());
    EXPECT_FALSE(get_untyped(doc, "a").has_value());
    EXPECT_FALSE(get_value_with_hint_transient(doc, "a").has_value());
    EXPECT_EQ(untyped_value_transient(doc), Value::null());
    EXPECT_TRUE(to_untyped_json_value(doc).is_null());
    EXPECT_TRUE(to_zql_result_value(doc, {}, OnUnknownType::LatestVariant).empty());
    EXPECT_TRUE(get_value_at_path(doc, crdt_path({{"a", 6}})).is_missing());
    // Uses a newly stored document because to_untyped_json_value above keeps its decoding in doc.
    // Reading doc here would test the decoded path in each form.
    auto m = materialize_crdt_path(held_as(d, f), crdt_path({{"a", 6}}), {}, OnUnknownType::LatestVariant);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind(), ErrorKind::EmptyCRDT);
  }
}

TEST(DocReadPaths, KeyWhoseVariantsWereAllRemovedReadsNothing) {
  auto d = from_value(R"({"a": 1, "b": 2})");
  // The 6 is the code for no declared type, so the removal is not tied to one kind. The key must
  // then be absent from reads, not null: the whole object is expected to be {"b": 2} with no trace
  // of "a".
  ASSERT_TRUE(d.remove_with_type_and_kind("a", 6, false).has_value());
  for (Form f : kForms) {
    SCOPED_TRACE(form_name(f));
    EXPECT_FALSE(get(held_as(d, f), "a").has_value());
    EXPECT_TRUE(get_value_at_path(held_as(d, f), crdt_path({{"a", 6}})).is_missing());
    EXPECT_EQ(to_zql_result_value(held_as(d, f), {}, OnUnknownType::LatestVariant), json(R"({"b": 2})").object_ref());
  }
}

// ---- Whole-document views -----------------------------------------------------------------------

TEST(DocReadViews, TransientReadsLeaveTheDocumentUndecoded) {
  const auto d = from_value(kDocText);
  const Document doc = held_as(d, Form::Slim);
  const Value expected = json(R"({"a": "x", "r": {"b": 2, "l": [10, 20]}, "m": {"n": {"deep": true}}, "c": 1.5})");
  EXPECT_EQ(untyped_value_transient(doc), expected);
  // The second read repeats the first to show that a transient read leaves nothing behind that
  // changes the next answer.
  EXPECT_EQ(untyped_value_transient(doc), expected);
  EXPECT_FALSE(doc.is_decoded());
  // This must stay the last read: it keeps its decoding in the document, after which no check of
  // the undecoded state could hold.
  EXPECT_EQ(types::from_json_value(to_untyped_json_value(doc)), expected);
  EXPECT_TRUE(doc.is_decoded());
}

TEST(DocReadViews, QueryResultIsTheSameInEveryForm) {
  const auto d = testing::arkv::rich_document();
  // Declares two keys and leaves the others undeclared, so a single result mixes variants chosen
  // by declaration with variants chosen by the rule for unknown types.
  zql_shared::CrdtTypeDef defs;
  defs.emplace("hits", zql_shared::DeclaredCrdtType::counter());
  defs.emplace("profile_settings", zql_shared::DeclaredCrdtType::map({}));
  for (auto rule : {OnUnknownType::LatestVariant, OnUnknownType::Register}) {
    for (const zql_shared::CrdtMapRef declared : {zql_shared::CrdtMapRef(), zql_shared::CrdtMapRef(defs)}) {
      const auto want = to_zql_result_value(held_as(d, Form::Decoded), declared, rule);
      // Without this check the comparison below could pass with each form returning the same empty
      // object.
      EXPECT_FALSE(want.empty());
      for (Form f : kForms) {
        SCOPED_TRACE(form_name(f));
        const Document doc = held_as(d, f);
        EXPECT_EQ(to_zql_result_value(doc, declared, rule), want);
        // Building the whole query object must not leave a decoded document behind, for the slim
        // form as well as for the archives.
        EXPECT_EQ(doc.is_decoded(), f == Form::Decoded);
      }
    }
  }
}

// ---- Typed paths ----------------------------------------------------------------------------------

TEST(DocReadMaterialize, SlimWalkPicksDeclaredVariantsAndHandsOverTheRest) {
  const auto d = register_and_counter();
  // The key k holds a register and a counter at once, so the declared type decides what is read. A
  // declared set is not there at all and gives MISSING, not one of the two variants that are.
  struct Case {
    std::uint8_t declared;
    std::optional<Value> want;  // none: MISSING
    bool decodes;               // the slim walk handed over to the decoded walk
  };
  const Case cases[] = {
      {2, Value::f64(3.5), false},   // counter
      {1, Value("r"), false},        // register
      {5, std::nullopt, false},      // set: none
      {6, Value::f64(3.5), true},    // no type: the latest variant, chosen on the decoded document
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.declared));
    for (Form f : kForms) {
      SCOPED_TRACE(form_name(f));
      const Document doc = held_as(d, f);
      // The rule passed here is LatestVariant, and it matters just for code 6. There the counter
      // wins because its write is the later one, giving 3.5 and not "r".
      auto r = materialize_crdt_path(doc, crdt_path({{"k", c.declared}}), {}, OnUnknownType::LatestVariant);
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->opt(), c.want);
      // The slim walk can pick a variant whose type is declared, but choosing the latest among
      // several makes it decode, so the expected state differs by row. The archives must answer
      // these same rows, the undeclared one included, without decoding.
      if (f == Form::Slim) {
        EXPECT_EQ(doc.is_decoded(), c.decodes);
      }
      if (f == Form::Arkv || f == Form::ArkvWithActor) {
        EXPECT_FALSE(doc.is_decoded());
      }
    }
  }
}

TEST(DocReadMaterialize, PathsInsideRegistersAndMapsAgreeAcrossForms) {
  const auto d = from_value(kDocText);
  // The empty path reads the whole body. The others end inside a register's object, in a nested
  // map, in a scalar or counter that has no members, or at absent keys.
  const CrdtPath paths[] = {
      {},
      crdt_path({{"r", 6}, {"b", 6}}),
      crdt_path({{"r", 1}, {"l", 6}}),
      crdt_path({{"r", 6}, {"zz", 6}}),
      crdt_path({{"m", 0}, {"n", 6}}),
      crdt_path({{"m", 0}, {"n", 0}, {"deep", 1}}),
      crdt_path({{"a", 6}, {"x", 6}}),
      crdt_path({{"c", 2}}),
      crdt_path({{"c", 6}, {"x", 6}}),
      crdt_path({{"nothing", 6}}),
  };
  for (const auto& p : paths) {
    const auto want = materialize_crdt_path(held_as(d, Form::Decoded), p, {}, OnUnknownType::LatestVariant);
    // An absent key is a success that carries MISSING, not an error, so this holds for the paths
    // that lead nowhere too.
    ASSERT_TRUE(want.has_value());
    for (Form f : kForms) {
      SCOPED_TRACE(form_name(f));
      auto got = materialize_crdt_path(held_as(d, f), p, {}, OnUnknownType::LatestVariant);
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *want);
    }
  }
  // Fixes one answer by value. The loop above compares the forms with each other and would also
  // pass if they were all wrong in the same way.
  auto inside = materialize_crdt_path(held_as(d, Form::Slim), crdt_path({{"r", 6}, {"b", 6}}), {},
                                      OnUnknownType::LatestVariant);
  EXPECT_EQ(inside->opt(), Value(2));
}

// A body whose keys each show one rule of the walk and of the result rule:
//   tie     a register {"b": 1} and a map {x: 1} written with equal dots
//   later   a register 5, then a map {x: 2} written later by another actor
//   onlymap a map {y: 2};  cnt a counter 2.0;  reg5 a register 5
//   rmreg   a removed register beside a counter 4.0;  gone a removed register alone
//   att     an attachment;  badatt an attachment whose id does not parse
// A handle whose id parses (a 32-byte content hash).
types::AttachmentHandle good_attachment(std::uint64_t len) {
  types::AttachmentHandle h;
  bev64::encode_append(17 * 2, h.id);
  // This number is the count of the bytes appended next, so the two 32s must change together. The
  // variant test needs the id to parse, since it takes its expected attachment value from
  // to_untyped_value.
  bev64::encode_append(32, h.id);
  h.id.insert(h.id.end(), 32, 0x5a);
  h.len = len;
  return h;
}

v5::document::Document variant_document() {
  using testing::dot;
  using testing::reg;
  using testing::with_dots;
  // The variants are inserted directly with chosen dots, which allows cases such as "tie", where a
  // register and a map share the dot (1, 3), so neither is later than the other.
  AWRWMap m;
  // Builds a nested map with one register. The same dot goes to the inner register here and, at
  // the call, to the entry that holds the map, so the map is exactly as recent as its single
  // member.
  auto map_of = [](const char* key, const char* value_json, Dot d) {
    AWRWMap inner;
    inner.insert_variant(key, with_dots(reg(json(value_json), d), Dotset{d}));
    return EmbeddedCrdt(std::move(inner));
  };
  auto counter = [](double v, Dot d) {
    Counter c;
    c.increment(d, v);
    return EmbeddedCrdt(std::move(c));
  };
  m.insert_variant("tie", with_dots(reg(json(R"({"b": 1})"), dot(1, 3)), Dotset{dot(1, 3)}));
  m.insert_variant("tie", with_dots(map_of("x", "1", dot(1, 3)), Dotset{dot(1, 3)}));
  m.insert_variant("later", with_dots(reg(json("5"), dot(1, 2)), Dotset{dot(1, 2)}));
  m.insert_variant("later", with_dots(map_of("x", "2", dot(2, 9)), Dotset{dot(2, 9)}));
  m.insert_variant("onlymap", with_dots(map_of("y", "2", dot(1, 1)), Dotset{dot(1, 1)}));
  m.insert_variant("cnt", with_dots(counter(2.0, dot(1, 4)), Dotset{dot(1, 4)}));
  m.insert_variant("reg5", with_dots(reg(json("5"), dot(1, 1)), Dotset{dot(1, 1)}));
  // A removed variant keeps its type but has no live value. Placed beside a live counter it must
  // not take part in the choice; placed alone, under "gone", it must leave the key unreadable.
  m.insert_variant("rmreg", AWRWMapEntry::removed(CrdtType::Register));
  m.insert_variant("rmreg", with_dots(counter(4.0, dot(1, 6)), Dotset{dot(1, 6)}));
  m.insert_variant("gone", AWRWMapEntry::removed(CrdtType::Register));
  m.insert_variant("att", with_dots(EmbeddedCrdt(AttachmentRegister(good_attachment(3), dot(1, 7))),
                                    Dotset{dot(1, 7)}));
  types::AttachmentHandle bad;
  bad.id = {1, 2, 3};
  bad.len = 7;
  m.insert_variant("badatt", with_dots(EmbeddedCrdt(AttachmentRegister(bad, dot(1, 8))), Dotset{dot(1, 8)}));
  v5::document::Document d;
  d.actor_id = actor(1);
  d.root = AWRWMapEntry(EmbeddedCrdt(std::move(m)));
  // The summary has to cover the dots used above. The highest are (1, 8) and (2, 9), so 9 for both
  // actors is enough; a new variant with a greater dot needs a higher number here.
  d.summary.raise(actor(1), 9);
  d.summary.raise(actor(2), 9);
  return d;
}

TEST(DocReadMaterialize, VariantChoiceAndDeadEndsInEveryForm) {
  const auto d = variant_document();
  auto untyped_att = good_attachment(3).to_untyped_value();
  ASSERT_TRUE(untyped_att.has_value());
  // Adds the attachment's computed value to an expected object, so the expected text need not
  // repeat the rendered handle.
  auto with_att = [&](const char* text) {
    Value v = json(text);
    v.object_ref().insert_or_assign("att", *untyped_att);
    return v;
  };
  constexpr auto Latest = OnUnknownType::LatestVariant;
  constexpr auto Reg = OnUnknownType::Register;
  // The warnings field counts the log events of one read, so a row also fixes when a dropped value
  // is reported and when it is passed over in silence.
  struct Case {
    const char* name;
    CrdtPath path;
    OnUnknownType rule;
    std::optional<Value> want;  // none: MISSING
    std::size_t warnings = 0;
  };
  // Equal dots fall back to the type code: in "tie" both are (1, 3), and register code 1 beats map
  // code 0, giving {"b": 1}. In "later" the dot decides: (2, 9) is greater than (1, 2), so the map
  // wins. A declared type never falls back to another variant: "rmreg" declared as a register is
  // MISSING although a counter of 4.0 is live. Under the registers rule, keys with no live
  // register are left out, and the bad attachment is not even looked at, hence no warning.
  const Case cases[] = {
      {"whole body, latest variants", {}, Latest,
       with_att(R"({"cnt": 2.0, "later": {"x": 2}, "onlymap": {"y": 2}, "reg5": 5, "rmreg": 4.0, "tie": {"b": 1}})"),
       1},
      {"whole body, registers only", {}, Reg, json(R"({"later": 5, "reg5": 5, "tie": {"b": 1}})")},
      {"equal dots: the higher type code", crdt_path({{"tie", 6}}), Latest, json(R"({"b": 1})")},
      {"the greater dot", crdt_path({{"later", 6}}), Latest, json(R"({"x": 2})")},
      {"declared register", crdt_path({{"later", 1}}), Latest, json("5")},
      {"declared map", crdt_path({{"tie", 0}}), Reg, json(R"({"x": 1})")},
      {"removed declared type beside another", crdt_path({{"rmreg", 1}}), Latest, std::nullopt},
      {"removed entry does not compete", crdt_path({{"rmreg", 6}}), Latest, json("4.0")},
      {"all removed", crdt_path({{"gone", 6}}), Latest, std::nullopt},
      {"inside a register's object", crdt_path({{"tie", 1}, {"b", 6}}), Latest, json("1")},
      {"inside a register's scalar", crdt_path({{"reg5", 6}, {"b", 6}}), Latest, std::nullopt},
      {"inside a counter", crdt_path({{"cnt", 6}, {"b", 6}}), Latest, std::nullopt},
      {"inside a nested map", crdt_path({{"later", 0}, {"x", 6}}), Latest, json("2")},
      {"declared type inside a register", crdt_path({{"tie", 1}, {"b", 1}}), Latest, std::nullopt},
      {"attachment", crdt_path({{"att", 6}}), Latest, *untyped_att},
      {"attachment's length", crdt_path({{"att", 3}, {"len", 6}}), Latest, json("3")},
      {"declared type inside an attachment", crdt_path({{"att", 3}, {"len", 1}}), Latest, std::nullopt},
      {"attachment without an untyped form", crdt_path({{"badatt", 6}}), Latest, std::nullopt, 1},
      {"through an attachment without an untyped form", crdt_path({{"badatt", 6}, {"len", 6}}), Latest,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (Form f : kForms) {
      SCOPED_TRACE(form_name(f));
      auto sink = std::make_shared<logging::CaptureSink>();
      // Declared outside the scope below so that it outlives the captured logging, and filled with
      // a placeholder error because the type needs an initial value. The read overwrites it.
      std::expected<EvalValue<Value>, Error> got = std::unexpected(Error::noop());
      {
        // The sink is new for each read and is removed before the assertions run, so the count
        // covers this one read. held_as runs inside the scope too, so storing the document must
        // not log either.
        logging::ScopedSinks scoped({sink});
        got = materialize_crdt_path(held_as(d, f), c.path, {}, c.rule);
      }
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->opt(), c.want);
      EXPECT_EQ(sink->events().size(), c.warnings);
    }
  }
}

// Slim records crafted by hand: what the walk refuses.
TEST(DocReadMaterialize, SlimWalkRefusesMalformedRecords) {
  // Writes a record with the single key "r" and wraps it with correct tags, so just the content
  // can be at fault. The callback must write exactly one CBOR item as the value of "r"; fewer or
  // more would damage the record in a way the case does not mean to test.
  auto slim = [](auto&& write_root_entry) {
    cbor::Writer w;
    w.map(1);
    w.text("r");
    write_root_entry(w);
    return Document::from_stored_member(
        CRDTVersion::V6,
        marker(DocTLVMarker::Kind::Slim, tlv::SemanticTag::ZeltoCRDT6Slim, tlv::TypeTag::CBOR, w.take()),
        std::nullopt);
  };
  // Writes the root entry {"v": {"m": {"v": ...}}} and leaves the innermost value, the map's
  // members, to the callback. The callback is captured by copy because the returned lambda is
  // called after this function has ended.
  auto entry_with_map = [](auto&& write_values) {
    return [write_values](cbor::Writer& w) {
      w.map(1);
      w.text("v");
      w.map(1);
      w.text("m");
      w.map(1);
      w.text("v");
      write_values(w);
    };
  };
  // A well-formed register entry, {"v": {"r": {"v": 1}}}. It follows the bad keys below so that
  // the key is the one thing wrong with those records.
  auto reg_entry = [](cbor::Writer& w) {
    w.map(1);
    w.text("v");
    w.map(1);
    w.text("r");
    w.map(1);
    w.text("v");
    w.u64(1);
  };
  struct Case {
    const char* name;
    Document doc;
    ErrorKind want;
  };
  std::vector<Case> cases;
  // The key pair has the right shape but a type code that must be refused. The next case has the
  // right length but text in place of the code.
  cases.push_back({"entry key [k, 9]", slim(entry_with_map([&](cbor::Writer& w) {
                     w.map(1);
                     w.array(2);
                     w.text("k");
                     w.u64(9);
                     reg_entry(w);
                   })),
                   ErrorKind::InvalidEvalCbor});
  cases.push_back({"entry key [k, text]", slim(entry_with_map([&](cbor::Writer& w) {
                     w.map(1);
                     w.array(2);
                     w.text("k");
                     w.text("x");
                     reg_entry(w);
                   })),
                   ErrorKind::InvalidEvalCbor});
  // From here the records are wrong in shape at successive levels: the members of the root map,
  // then the value of the root entry, then a missing root entry.
  cases.push_back({"map values not a map", slim(entry_with_map([](cbor::Writer& w) { w.u64(3); })),
                   ErrorKind::InvalidEvalCbor});
  cases.push_back({"embedded value not a map", slim([](cbor::Writer& w) {
                     w.map(1);
                     w.text("v");
                     w.u64(1);
                   }),
                   ErrorKind::InvalidEvalCbor});
  // The single byte is an empty CBOR map: valid CBOR, but without the key "r". It must be refused
  // as a malformed document, not taken for an empty one.
  cases.push_back({"no root entry", Document::from_stored_member(
                                        CRDTVersion::V6,
                                        marker(DocTLVMarker::Kind::Slim, tlv::SemanticTag::ZeltoCRDT6Slim,
                                               tlv::TypeTag::CBOR, std::vector<std::uint8_t>{0xa0}),
                                        std::nullopt),
                   ErrorKind::InvalidEvalCbor});
  // These bytes announce a map with one pair and a one-byte text key, then end. They are broken at
  // the CBOR level and must give InvalidCbor, whereas well-formed CBOR of the wrong shape gives
  // InvalidEvalCbor.
  cases.push_back({"not CBOR", Document::from_stored_member(
                                   CRDTVersion::V6,
                                   marker(DocTLVMarker::Kind::Slim, tlv::SemanticTag::ZeltoCRDT6Slim,
                                          tlv::TypeTag::CBOR, std::vector<std::uint8_t>{0xa1, 0x61}),
                                   std::nullopt),
                   ErrorKind::InvalidCbor});
  // An entry with no value is a valid record of a document with nothing in it, so the expected
  // error is EmptyCRDT and not one of the malformed kinds.
  cases.push_back({"root without value", slim([](cbor::Writer& w) { w.map(0); }), ErrorKind::EmptyCRDT});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is the same throughout. In these records "k" is never readable, and the walk must
    // say why with an error instead of answering MISSING.
    auto r = materialize_crdt_path(c.doc, crdt_path({{"k", 6}}), {}, OnUnknownType::LatestVariant);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.want) << r.error();
  }
}

// A statement reads one row path by path (filter, sort key, group key, each aggregate), then the
// next row: the first read of a row locates the members of its record, the reads after it start
// from them, and a read they cannot answer goes to the record's index. Every read, however the
// rows and paths alternate, must give what the decoded document gives, value or error; two rows
// whose records differ in one byte only must never be taken for each other.
TEST(DocReadMaterialize, RowsReadPathByPathAgreeWithTheDecodedDocument) {
  constexpr std::string_view kRow =
      R"({"i": 7, "f": 2.5, "s": "text", "b": true, "n": null, "a": [1, "x", null], "o": {"p": 1, "q": [2]},
          "r": {"_zelto_internal_type_jkb12973t4b": 1, "_value": {"b": 2, "l": [10, 20]}},
          "c": {"_zelto_internal_type_jkb12973t4b": 0, "_value": 1.5}})";
  std::string next_row(kRow);
  // Replaces six characters with six others, so the two texts keep the same length and differ in
  // one digit. The byte comparison at the end of the test depends on this.
  next_row.replace(next_row.find("\"i\": 7"), 6, "\"i\": 8");
  auto removed = from_value(R"({"i": 1, "s": "kept"})");
  ASSERT_TRUE(removed.remove_with_type_and_kind("i", 6, false).has_value());
  // A value nested deeper than the walk over the bytes follows: that record is read through its
  // index alone.
  const std::string deep = R"({"i": 9, "o": )" + std::string(70, '[') + "1" + std::string(70, ']') + "}";
  // Rows 0 and 1 are the pair that differs in one byte. They are adjacent so that the loops read
  // one straight after the other, and the last part of the test takes them by index.
  const v5::document::Document rows[] = {
      from_value(kRow), from_value(next_row), variant_document(), removed, deleted(from_value(kRow)), from_value(deep),
  };
  // Many paths exist in some rows only; "tie" and "later", for instance, belong to
  // variant_document. Read across the rows, they would show an answer carried over from the
  // previous row.
  const CrdtPath paths[] = {
      crdt_path({{"i", 6}}),           crdt_path({{"f", 6}}),           crdt_path({{"s", 6}}),
      crdt_path({{"b", 6}}),           crdt_path({{"n", 6}}),           crdt_path({{"a", 6}}),
      crdt_path({{"o", 6}}),           crdt_path({{"o", 0}, {"p", 6}}), crdt_path({{"o", 6}, {"q", 6}}),
      crdt_path({{"r", 6}, {"b", 6}}), crdt_path({{"r", 1}, {"l", 6}}), crdt_path({{"c", 6}}),
      crdt_path({{"c", 2}}),           crdt_path({{"tie", 6}}),         crdt_path({{"later", 0}, {"x", 6}}),
      crdt_path({{"missing", 6}}),     crdt_path({{"a", 6}, {"x", 6}}), {},
  };
  using Read = std::expected<EvalValue<Value>, Error>;
  // Compares values in full but errors by kind alone, so the wording of an error may differ
  // between the stored form and the decoded one.
  auto same = [](const Read& got, const Read& want) {
    if (want.has_value() != got.has_value()) return false;
    return want ? *got == *want : got.error().kind() == want.error().kind();
  };
  for (Form f : {Form::Slim, Form::Arkv}) {
    SCOPED_TRACE(form_name(f));
    std::vector<Document> decoded;
    // The reference documents are built once and shared by the reads below, since they start out
    // decoded and have no undecoded state to lose.
    for (const auto& d : rows) decoded.push_back(held_as(d, Form::Decoded));
    // A fresh document for each read: one that handed a read over to its decoding keeps it.
    auto check = [&](std::size_t row, const CrdtPath& p) {
      const Read want = materialize_crdt_path(decoded[row], p, {}, OnUnknownType::Register);
      const Read got = materialize_crdt_path(held_as(rows[row], f), p, {}, OnUnknownType::Register);
      EXPECT_TRUE(same(got, want)) << "row " << row << ", path of " << p.size() << " steps starting "
                                   << (p.empty() ? "nowhere" : p.front().key);
    };
    // Row by row, every path of a row in turn; then path by path, the rows in turn.
    for (std::size_t row = 0; row < std::size(rows); ++row) {
      for (const auto& p : paths) check(row, p);
    }
    for (const auto& p : paths) {
      for (std::size_t row = 0; row < std::size(rows); ++row) check(row, p);
    }
  }

  // The next row's record in the very bytes of the last one, of the same length.
  auto first = v5::document::to_cbor_bytes(rows[0]);
  auto second = v5::document::to_cbor_bytes(rows[1]);
  ASSERT_TRUE(first && second);
  // Equal sizes let the copy below replace the whole buffer without leaving bytes of the other
  // record at its end.
  ASSERT_EQ(first->size(), second->size());
  // One buffer holds the records in turn, so address and length stay the same while the content
  // changes. A reader that recognised a record by those two alone would answer 7 for the second
  // record.
  std::vector<std::uint8_t> buffer = *first;
  const CrdtPath i = crdt_path({{"i", 6}});
  // Goes back to the first record at the end, so an answer remembered from the first visit or left
  // over from the second is caught either way.
  for (const auto& [record, want] : {std::pair{&*first, 7}, std::pair{&*second, 8}, std::pair{&*first, 7}}) {
    std::copy(record->begin(), record->end(), buffer.begin());
    auto got = detail::slim_materialize_crdt_path(buffer, i, {}, OnUnknownType::Register);
    // Both layers of the result must be filled: the outer one shows that there was no error, the
    // inner one that this function had an answer to give.
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->opt(), Value(want));
  }
}

// ---- Expression pairs ---------------------------------------------------------------------------

std::unique_ptr<ql::Ast> old_lit(const char* json_text) { return ql::Ast::literal_value(*Value::from_json_str(json_text)); }
QueryExpr old_q(std::shared_ptr<const ql::Ast> a) { return QueryExpr::old_builder_query(std::move(a)); }
// A node kind no evaluator runs (the parser never builds slices).
std::shared_ptr<const ql::Ast> unsupported_node() {
  auto a = std::make_shared<ql::Ast>();
  a->kind = ql::AstKind::Slice;
  return a;
}
QueryExpr zql_q(ScalarExpr e) { return QueryExpr::zql(std::move(e)); }

TEST(DocReadEval, PairsEvaluateAlikeInEveryForm) {
  const auto d = from_value(R"({"a": "x", "n": 3, "m": {"k": [1, 2]}})");
  const Value overlay = json(R"({"_id": "doc-1"})");
  // A row expects a value when want is set, and otherwise an error of the given kind.
  struct Case {
    const char* name;
    QueryExprPair pair;
    std::optional<const char*> want;      // the value, or
    ErrorKind error = ErrorKind::Noop;  // the error
  };
  auto field = [](std::vector<std::string> p) { return zql_q(ScalarExpr::field(std::move(p))); };
  // A condition that does not hold makes the result false without running the main expression:
  // with condition 1 the main field zz is absent, yet no error appears. A condition that itself
  // fails gives its error, even where the main field exists. In the and/or/not row, zz && 0 gives
  // 0 because the right side decides alone, then 0 || !a goes on to !"x", which is false.
  const Case cases[] = {
      {"zql field", {std::nullopt, field({"a"})}, R"("x")"},
      {"zql nested field", {std::nullopt, field({"m", "k"})}, "[1, 2]"},
      {"zql missing main", {std::nullopt, field({"zz"})}, std::nullopt, ErrorKind::InvalidPointer},
      {"zql condition 1 is false, main not evaluated",
       {zql_q(ScalarExpr::literal(Value(1))), field({"zz"})},
       "false"},
      {"zql condition missing", {field({"zz"}), field({"a"})}, std::nullopt, ErrorKind::InvalidPointer},
      {"zql condition true",
       {zql_q(ScalarExpr::comparison(types::ComparisonOp::Eq, ScalarExpr::field({"n"}), ScalarExpr::literal(Value(3)))),
        field({"a"})},
       R"("x")"},
      {"old field", {std::nullopt, old_q(ql::Ast::field("a", 0))}, R"("x")"},
      {"old overlay id", {std::nullopt, old_q(ql::Ast::field("_id", 0))}, R"("doc-1")"},
      {"old index from the end",
       {std::nullopt, old_q(ql::Ast::subexpr(ql::Ast::subexpr(ql::Ast::field("m", 0), ql::Ast::field("k", 0)),
                                             ql::Ast::index_of(-1, 0)))},
       "2"},
      {"old missing is an error", {std::nullopt, old_q(ql::Ast::field("zz", 0))}, std::nullopt, ErrorKind::InvalidPointer},
      {"old condition false",
       {old_q(ql::Ast::comparison(ql::Comparator::Gt, ql::Ast::field("n", 0), old_lit("5"))),
        old_q(ql::Ast::field("a", 0))},
       "false"},
      {"old condition true",
       {old_q(ql::Ast::comparison(ql::Comparator::Le, ql::Ast::field("n", 0), old_lit("3.0"))),
        old_q(ql::Ast::field("a", 0))},
       R"("x")"},
      {"old and/or/not",
       {std::nullopt, old_q(ql::Ast::or_of(ql::Ast::and_of(ql::Ast::field("zz", 0), old_lit("0")),
                                           ql::Ast::not_of(ql::Ast::field("a", 0))))},
       "false"},
      {"old unsupported node",
       {std::nullopt, old_q(unsupported_node())},
       std::nullopt,
       ErrorKind::InvalidFunction},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (Form f : kForms) {
      SCOPED_TRACE(form_name(f));
      const Document doc = held_as(d, f);
      auto r = eval_with_overlay_to_value(doc, overlay, c.pair);
      // Only ZQL expressions need the decoded document.
      const bool zql = c.pair.main.is_zql() || (c.pair.condition && c.pair.condition->is_zql());
      // An expression counts as ZQL when either half of the pair is. The slim form then ends up
      // decoded; with the older language it stays as bytes, and the archives stay undecoded for
      // both.
      EXPECT_EQ(doc.is_decoded(), f == Form::Decoded || (f == Form::Slim && zql));
      if (c.want) {
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(*r, json(*c.want));
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), c.error) << r.error();
      }
    }
  }
}

// Projections, filters, flattening and function calls give the same answers in every form; the
// slim evaluation decodes only the values they work on, never the document.
TEST(DocReadEval, ProjectionsAndFunctionsInEveryForm) {
  const auto d = from_value(R"({"a": "x", "n": 3, "m": {"k": [1, 2]}, "items": [{"p": 5}, {"p": 12}]})");
  const Value overlay = json(R"({"_id": "doc-1"})");
  // The overlay counts as part of the document: length(@) is 5 for the four stored keys plus
  // "_id". The sum row adds 5 and 12 to reach 17, and its regex reads the id from the overlay as
  // well.
  const std::pair<const char*, const char*> cases[] = {
      {"length(m.k)", "2"},
      {"contains(m.k, 2)", "true"},
      {"m.k[?@ > 1]", "[2]"},
      {"items[*].p", "[5, 12]"},
      {"items[?p > 10].p", "[12]"},
      {"sum(items[*].p) == 17 && regex(_id, '^doc')", "true"},
      {"items[*].p[]", "[5, 12]"},
      {"length(@)", "5"},
      {"keys(m)", R"(["k"])"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto tree = ql::single_complete_value_expr(text);
    ASSERT_TRUE(tree.has_value()) << tree.error().text();
    const QueryExprPair pair{std::nullopt, old_q(std::shared_ptr<const ql::Ast>(std::move(*tree)))};
    for (Form f : kForms) {
      SCOPED_TRACE(form_name(f));
      const Document doc = held_as(d, f);
      auto r = eval_with_overlay_to_value(doc, overlay, pair);
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, json(want));
      EXPECT_EQ(doc.is_decoded(), f == Form::Decoded);
    }
  }
}

// The bytes of a slim member answer as the decoded document does where the two could part:
// the overlay's id against a stored "_id", keys whose variants the legacy rule must choose or
// that were removed, indexes out of range, false filters (false, not the filter's value),
// the overlay's truthiness, and comparisons across kinds.
TEST(DocReadEval, SlimBytesAnswerAsTheDecodedDocument) {
  // Holds one key for each kind of false value (zero, empty string, empty array, empty object,
  // null), with 0.5 and a non-empty object as true ones beside them.
  const auto plain = from_value(
      R"({"a": "x", "n": 3, "l": [1, 2, 3], "z": 0, "e": "", "ea": [], "eo": {}, "nul": null,
          "h": 0.5, "r": {"_zelto_internal_type_jkb12973t4b": 1, "_value": {"o": {"p": [4, 5]}}}})");
  const auto variants = register_and_counter();
  const auto removed = [] {
    Replica a(1);
    // A root entry "_id" cannot be written through the document's update, only by map operations
    // (as older documents and peers hold it).
    EXPECT_TRUE(
        a.local(10, {set_register("gone", Value(1)), set_register("a", Value("x")), set_register("_id", Value("stored"))})
            .has_value());
    // The removal comes as a second operation, after the write, so "gone" remains a key of the map
    // with no live variant. The rows that read "@" expect it to be left out.
    EXPECT_TRUE(a.local(11, {remove("gone", CrdtType::Register, false)}).has_value());
    return testing::arkv::document_of(a);
  }();
  const auto empty = from_value("{}");
  struct Case {
    const v5::document::Document* doc;
    const char* overlay;
    const char* filter;  // nullptr: none
    const char* main;
    const char* want;
  };
  // With an overlay id the stored "_id" is hidden; with the empty overlay {} it shows through. A
  // filter that does not hold gives false and not its own value: "z" is 0, yet the row expects
  // false. Equality across kinds answers false instead of failing, so n == 'x' is false and n !=
  // 'x' is true.
  const Case cases[] = {
      {&removed, R"({"_id": "doc-1"})", nullptr, "_id", R"("doc-1")"},
      {&removed, R"({"_id": "doc-1"})", nullptr, "@", R"({"_id": "doc-1", "a": "x"})"},
      {&removed, "{}", nullptr, "_id", R"("stored")"},
      {&plain, R"({"_id": "doc-1"})", nullptr, "r.o.p[-1]", "5"},
      {&plain, "{}", nullptr, "l[-1]", "3"},
      {&plain, "{}", "z", "a", "false"},
      {&plain, "{}", "e", "a", "false"},
      {&plain, "{}", "ea", "a", "false"},
      {&plain, "{}", "eo", "a", "false"},
      {&plain, "{}", "nul", "a", "false"},
      {&plain, "{}", "h", "a", R"("x")"},
      {&plain, "{}", "r", "a", R"("x")"},
      {&plain, "{}", "@", "a", R"("x")"},
      // The whole document is an object: empty (no overlay member, no root key) it is false.
      {&empty, "{}", "@", "'kept'", "false"},
      {&empty, "{}", "!@", "'kept'", R"("kept")"},
      {&empty, R"({"_id": "doc-1"})", "@", "'kept'", R"("kept")"},
      {&plain, "{}", nullptr, "a == 'x'", "true"},
      {&plain, "{}", nullptr, "a < 'y'", "true"},
      {&plain, "{}", nullptr, "'w' < a", "true"},
      {&plain, "{}", nullptr, "n == 'x'", "false"},
      {&plain, "{}", nullptr, "n != 'x'", "true"},
      {&plain, "{}", nullptr, "n == 3", "true"},
      {&variants, "{}", nullptr, "k", "3.5"},
      {&variants, "{}", nullptr, "other", "1"},
      {&removed, "{}", nullptr, "@", R"({"_id": "stored", "a": "x"})"},
  };
  const auto tree = [](const char* text) {
    auto t = ql::single_complete_value_expr(text);
    EXPECT_TRUE(t.has_value()) << text << ": " << t.error().text();
    return old_q(std::shared_ptr<const ql::Ast>(std::move(*t)));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter ? c.filter : "-") + " / " + c.main);
    // A row without a filter becomes a pair without a condition, which is not the same as a
    // condition that is true: no filter is evaluated at all.
    const QueryExprPair pair{c.filter ? std::optional(tree(c.filter)) : std::nullopt, tree(c.main)};
    const Value overlay = json(c.overlay);
    for (Form f : kForms) {
      SCOPED_TRACE(form_name(f));
      auto r = eval_with_overlay_to_value(held_as(*c.doc, f), overlay, pair);
      // Records the failure and moves on, so one failing form does not hide the results of the
      // remaining rows.
      if (!r) {
        ADD_FAILURE() << r.error();
        continue;
      }
      EXPECT_EQ(*r, json(c.want));
    }
  }
}

// One older-language query against every stored form: its value, or its error (with the error's
// text when given).
struct OldCase {
  // An empty want means that an error of the given kind is expected. The message is compared as a
  // prefix and may be null, so a row can fix the start of the text without repeating details that
  // follow it.
  const char* query;
  std::optional<const char*> want;
  ErrorKind error = ErrorKind::Noop;
  const char* message = nullptr;
};

// The fatal assertions in here end this helper and not the test that called it, so a caller with
// several tables still runs the later ones.
void expect_old_cases(const v5::document::Document& d, const Value& overlay, std::span<const OldCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto tree = ql::single_complete_value_expr(c.query);
    ASSERT_TRUE(tree.has_value()) << tree.error().text();
    const QueryExprPair pair{std::nullopt, old_q(std::shared_ptr<const ql::Ast>(std::move(*tree)))};
    for (Form f : kForms) {
      SCOPED_TRACE(form_name(f));
      auto r = eval_with_overlay_to_value(held_as(d, f), overlay, pair);
      if (c.want) {
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(*r, json(*c.want));
      } else {
        ASSERT_FALSE(r.has_value()) << *r;
        EXPECT_EQ(r.error().kind(), c.error) << r.error();
        if (c.message) {
          // Cuts the actual message to the length of the expected one, so "invalid pointer" also
          // matches a longer text that begins with it.
          EXPECT_EQ(r.error().message().substr(0, std::string_view(c.message).size()), c.message);
        }
      }
    }
  }
}

// Steps, comparisons, logic, projections and calls on plain content: a missing field is an
// error, not a null, and every form answers alike.
TEST(DocReadEval, OlderLanguageStepsAndErrorsInEveryForm) {
  const auto d = from_value(
      R"({"n": 0, "one": 1, "s": "1", "arr": [1, 2, 3], "o": {"k": 1},
          "nested": [[1, 2], 3, [4, [5]]], "objs": [{"p": 1}, {"p": 5}], "nul": null})");
  const Value overlay = json(R"({"_id": "doc-1"})");
  constexpr ErrorKind P = ErrorKind::InvalidPointer, W = ErrorKind::WrongType, I = ErrorKind::InvalidIndex;
  // In zz && n the left side fails, but n is 0 and settles the result alone, so the value is 0. In
  // zz && one the right side is true and settles nothing, so the left error stands; when both
  // sides fail, the left error is the one reported. Array order is by element and then by length,
  // so [1, 2] is less than [1, 2, 0]. Flattening opens one level: [4, [5]] gives 4 and [5].
  // Arguments are evaluated before the function is looked up, so nosuch(zz) reports the missing
  // field.
  const OldCase cases[] = {
      {"_id", R"("doc-1")"},
      {"@", R"({"_id": "doc-1", "n": 0, "one": 1, "s": "1", "arr": [1, 2, 3], "o": {"k": 1},
                "nested": [[1, 2], 3, [4, [5]]], "objs": [{"p": 1}, {"p": 5}], "nul": null})"},
      {"zz", std::nullopt, P, "invalid pointer"},
      {"o.zz", std::nullopt, P},
      {"o.k", "1"},
      {"n.k", std::nullopt, W, "wrong type"},
      {"s.k", std::nullopt, W},
      {"nul", "null"},
      {"zz.a", std::nullopt, P},
      // Indexes.
      {"arr[-1]", "3"},
      {"arr[-3]", "1"},
      {"arr[-4]", std::nullopt, I, "invalid index"},
      {"arr[3]", std::nullopt, I},
      {"o[0]", std::nullopt, W},
      {"@[0]", std::nullopt, W},
      {"s[0]", std::nullopt, W},
      // Comparisons: numbers across kinds, incomparable kinds answer only equality.
      {"nul == null", "true"},
      {"one == 1.0", "true"},
      {"s == 1", "false"},
      {"s != 1", "true"},
      {"s < 1", std::nullopt, W},
      {"o == {\"k\": 2}", "false"},
      {"o != {\"k\": 2}", "true"},
      {"o == {\"k\": 1}", "true"},
      {"o < {\"k\": 2}", std::nullopt, W},
      {"[1, 2] < [1, 2, 0]", "true"},
      {"zz == 1", std::nullopt, P},
      // and/or give an operand; a left error stands unless the right decides alone.
      {"n && zz", "0"},
      {"one && o[0]", std::nullopt, W},
      {"zz && n", "0"},
      {"zz && one", std::nullopt, P},
      {"zz && o[0]", std::nullopt, P},
      {"one || zz", "1"},
      {"n || o[0]", std::nullopt, W},
      {"zz || one", "1"},
      {"zz || n", std::nullopt, P},
      {"zz || o[0]", std::nullopt, P},
      {"n || s", R"("1")"},
      {"!zz", std::nullopt, P},
      {"!n", "true"},
      // Projections and flattening.
      {"n[*]", std::nullopt, W},
      {"objs[?p > 2].p", "[5]"},
      {"objs[*].q", std::nullopt, P},
      {"arr[*].q", std::nullopt, W},
      {"nested[]", "[1, 2, 3, 4, [5]]"},
      {"o[]", std::nullopt, W},
      // Function calls.
      {"length(arr)", "3"},
      {"contains(arr, zz)", std::nullopt, P},
      {"nosuch(arr)", std::nullopt, ErrorKind::InvalidFunction, "invalid function: nosuch"},
      {"nosuch(zz)", std::nullopt, P},
      {"length(n)", std::nullopt, ErrorKind::FunctionEvalError, "function (length) evaluation error: "},
  };
  expect_old_cases(d, overlay, cases);

  // The overlay's id hides a key "_id" of the map, also in the whole document's value.
  Replica r(1);
  // Written through a replica's map operation, which lets the document hold its own "_id" for the
  // overlay to hide.
  ASSERT_TRUE(r.local(10, {set_register("_id", Value("inner")), set_register("a", Value(1))}).has_value());
  const OldCase shadowed[] = {{"_id", R"("doc-1")"}, {"@", R"({"_id": "doc-1", "a": 1})"}};
  expect_old_cases(testing::arkv::document_of(r), overlay, shadowed);
}

// Typed values: fields only in maps and registers, indexes only in register arrays, and the
// truthiness of each kind.
TEST(DocReadEval, OlderLanguageOnTypedValuesInEveryForm) {
  const auto d = testing::arkv::rich_document();
  const Value overlay = json(R"({"_id": "doc-1"})");
  constexpr ErrorKind P = ErrorKind::InvalidPointer, W = ErrorKind::WrongType;
  // A step into a counter, set or attachment is the wrong type, while the removed key "gone" is
  // simply absent. Truth does not follow content for each kind: length(tags) is 2, yet !tags is
  // true. In the same way stock || 'x' passes over the settable counter and gives "x".
  const OldCase cases[] = {
      {"name", R"("alice")"},
      {"hits", "1.5"},
      {"gone", std::nullopt, P},
      {"name.x", std::nullopt, W},
      {"hits.x", std::nullopt, W},
      {"stock.x", std::nullopt, W},
      {"tags.x", std::nullopt, W},
      {"photo.x", std::nullopt, W},
      {"tags[0]", std::nullopt, W},
      {"stock[0]", std::nullopt, W},
      // A settable counter and a set are false whatever they hold; an attachment is true.
      {"!stock", "true"},
      {"!tags", "true"},
      {"!photo", "false"},
      {"!hits", "false"},
      {"stock || 'x'", R"("x")"},
      {"length(tags)", "2"},
  };
  expect_old_cases(d, overlay, cases);
}

// The whole document is true when its id is, or else when its body is.
TEST(DocReadEval, OverlayTruthinessInEveryForm) {
  const auto empty = from_value("{}");
  const auto full = from_value(R"({"a": 1})");
  struct Case {
    const v5::document::Document* doc;
    const char* overlay;
    bool truthy;
  };
  // With an empty id the body decides: {} is false and {"a": 1} is true. With the id "x" even an
  // empty body is true.
  const Case cases[] = {
      {&empty, R"({"_id": ""})", false}, {&empty, R"({"_id": "x"})", true},
      {&full, R"({"_id": ""})", true},   {&full, R"({"_id": 0})", true},
  };
  // The query is the negation of the whole document, so the result is a plain boolean and the
  // expected value is the opposite of the row's truthy field.
  auto tree = ql::single_complete_value_expr("!@");
  ASSERT_TRUE(tree.has_value());
  const QueryExprPair pair{std::nullopt, old_q(std::shared_ptr<const ql::Ast>(std::move(*tree)))};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.overlay);
    for (Form f : kForms) {
      SCOPED_TRACE(form_name(f));
      auto r = eval_with_overlay_to_value(held_as(*c.doc, f), json(c.overlay), pair);
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, Value(!c.truthy));
    }
  }
}

// A false condition met on its own (not inside a projection) is "no-op".
TEST(DocReadEval, FalseConditionOutsideAProjectionIsNoop) {
  const auto d = from_value(R"({"a": 1})");
  // The false condition is a node inside the main expression and not the condition of the pair. A
  // false pair condition gives the value false, whereas this one must surface as the Noop error.
  std::shared_ptr<const ql::Ast> q = ql::Ast::filter(old_lit("false"), ql::Ast::field("a", 0));
  for (Form f : kForms) {
    SCOPED_TRACE(form_name(f));
    auto r = eval_with_overlay_to_value(held_as(d, f), json(R"({"_id": "x"})"), {std::nullopt, old_q(q)});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Noop);
  }
}

TEST(DocReadEval, DeletedDocumentIsEmptyCrdt) {
  const auto d = deleted(from_value(R"({"a": 1})"));
  for (Form f : kForms) {
    SCOPED_TRACE(form_name(f));
    // Runs a field read in both languages, since they are evaluated differently but must agree
    // that a deleted document is an error and not a document with missing fields.
    for (const QueryExpr& main : {old_q(ql::Ast::field("a", 0)), zql_q(ScalarExpr::field({"a"}))}) {
      auto r = eval_with_overlay_to_value(held_as(d, f), Value::object(), {std::nullopt, main});
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::EmptyCRDT);
    }
  }
}

TEST(DocReadEval, TruthinessFollowsTheMainExpressionsLanguage) {
  const auto d = from_value(R"({"a": 1})");
  struct Case {
    const char* literal;
    bool old_truthy;
    bool zql_truthy;
  };
  // The older language counts non-empty and non-zero values as true, so "s", -1 and [0] are true
  // while -0.0 and {} are not. ZQL accepts just the literal true: even 1 is false there.
  const Case cases[] = {
      {R"("")", false, false}, {R"("s")", true, false}, {"0", false, false},     {"1", true, false},
      {"-1", true, false},     {"-0.0", false, false},  {"0.5", true, false},    {"null", false, false},
      {"[]", false, false},    {"[0]", true, false},    {"{}", false, false},    {R"({"a": 0})", true, false},
      {"false", false, false}, {"true", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    for (Form f : kForms) {
      SCOPED_TRACE(form_name(f));
      auto old = eval_with_overlay_is_truthy(held_as(d, f), Value::object(), {std::nullopt, old_q(old_lit(c.literal))});
      ASSERT_TRUE(old.has_value()) << old.error();
      EXPECT_EQ(*old, c.old_truthy);
      auto z = eval_with_overlay_is_truthy(held_as(d, f), Value::object(),
                                           {std::nullopt, zql_q(ScalarExpr::literal(json(c.literal)))});
      ASSERT_TRUE(z.has_value()) << z.error();
      EXPECT_EQ(*z, c.zql_truthy);
    }
  }
  // NaN has no JSON literal: it comes from the document (slim records cannot hold it).
  Value::Object o;
  // NaN equals no number, zero included, and the older language is expected to count it as true.
  // It is built as a Value and written into the document, then read back through a field.
  o.emplace("nan", Value::f64(std::nan("")));
  auto nan_doc = v5::document::Document::from_actor_and_value(actor(1), Value(std::move(o)));
  ASSERT_TRUE(nan_doc.has_value());
  for (Form f : {Form::Decoded, Form::Arkv, Form::ArkvWithActor}) {
    auto t = eval_with_overlay_is_truthy(held_as(*nan_doc, f), Value::object(),
                                         {std::nullopt, old_q(ql::Ast::field("nan", 0))});
    ASSERT_TRUE(t.has_value()) << form_name(f) << " " << t.error();
    EXPECT_TRUE(*t) << form_name(f);
  }
}

// The query layer's value of a pair: kind errors are Null, an absent field MISSING or Null as
// asked, other errors (a deleted document among them) come back.
TEST(DocReadEval, EvaluateForProjectionsAndSorts) {
  const auto d = from_value(R"({"a": "x", "n": 3})");
  const auto id = types::DocumentId::try_from_value(Value("doc-9"));
  ASSERT_TRUE(id.has_value());
  struct Case {
    const char* name;
    QueryExprPair pair;
    // The two expectations belong to the last argument of evaluate. With true an absent field
    // stays MISSING; with false it becomes null. The text "error" is a mark of this table and not
    // JSON.
    std::optional<const char*> with_flag, without_flag;  // none: MISSING
    ErrorKind error = ErrorKind::Noop;                   // when both are "error"
  };
  // An expression that cannot be evaluated here. It shows that a failed ZQL evaluation turns into
  // null whatever the flag is, while an absent field depends on the flag.
  const auto async_fn = zql_q(ScalarExpr(ScalarExpr::AsyncFunction{zql_shared::functions::FuncName{.name = "f"}, {}}));
  const Case cases[] = {
      {"old field", {std::nullopt, old_q(ql::Ast::field("a", 0))}, R"("x")", R"("x")"},
      {"old id", {std::nullopt, old_q(ql::Ast::field("_id", 0))}, R"("doc-9")", R"("doc-9")"},
      {"old absent field", {std::nullopt, old_q(ql::Ast::field("zz", 0))}, std::nullopt, "null"},
      {"zql absent field", {std::nullopt, zql_q(ScalarExpr::field({"zz"}))}, std::nullopt, "null"},
      {"zql failed expression", {std::nullopt, async_fn}, "null", "null"},
      {"old false filter", {old_q(ql::Ast::field("zz", 0)), old_q(ql::Ast::field("a", 0))}, std::nullopt, "null"},
      {"old unsupported node", {std::nullopt, old_q(unsupported_node())}, "error", "error", ErrorKind::InvalidFunction},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (Form f : kForms) {
      SCOPED_TRACE(form_name(f));
      for (bool flag : {true, false}) {
        const auto want = flag ? c.with_flag : c.without_flag;
        auto r = evaluate(held_as(d, f), id->view(), c.pair, flag);
        // Has to come before the value is compared, because the mark "error" does not parse as
        // JSON. The continue skips the assertion that the read succeeded.
        if (want && std::string_view(*want) == "error") {
          ASSERT_FALSE(r.has_value());
          EXPECT_EQ(r.error().kind(), c.error) << r.error();
          continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error();
        if (want) {
          EXPECT_EQ(r->opt(), json(*want)) << flag;
        } else {
          EXPECT_TRUE(r->is_missing()) << flag;
        }
      }
    }
  }
  // Deletion must come back as an error even with the flag that turns absent fields into MISSING;
  // otherwise a deleted document would look like a live one without the field.
  for (Form f : kForms) {
    auto r = evaluate(held_as(deleted(d), f), id->view(), {std::nullopt, old_q(ql::Ast::field("a", 0))}, true);
    ASSERT_FALSE(r.has_value()) << form_name(f);
    EXPECT_EQ(r.error().kind(), ErrorKind::EmptyCRDT) << form_name(f);
  }
}

// ---- Document with id ---------------------------------------------------------------------------

TEST(DocReadWithId, AnswersTheIdAndOwnedValues) {
  const auto d = from_value(R"({"a": {"b": 7}})");
  const auto id = types::DocumentId::try_from_value(Value("doc-9"));
  ASSERT_TRUE(id.has_value());
  for (Form f : kForms) {
    const Document doc = held_as(d, f);
    const DocumentWithId with_id(id->view(), doc);
    auto got_id = with_id.get_document_id();
    ASSERT_TRUE(got_id.has_value());
    EXPECT_EQ(got_id->opt(), Value("doc-9"));
    // The steps declare "a" as a map and leave "b" open, so the value is found through a nested
    // map and read as a register.
    auto v = with_id.materialize_crdt_path(crdt_path({{"a", 0}, {"b", 6}}), {}, OnUnknownType::LatestVariant);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->opt(), Value(7)) << form_name(f);
    // The query evaluator reads the stored document through it.
    zql_shared::EvalVisitor<Error> visitor(with_id);
    const auto expr = ScalarExpr::comparison(types::ComparisonOp::Gt, ScalarExpr::field({"a", "b"}),
                                          ScalarExpr::literal(Value::u64(5)));
    // A successful visit leaves its result on the visitor, and pop takes it off. Success is
    // therefore checked before popping, as a failed visit gives no result to take.
    ASSERT_TRUE(visitor.visit(expr).has_value());
    EXPECT_EQ(visitor.pop().opt(), Value(true)) << form_name(f);
  }
}

// The evaluator reads a stored document in every form as it reads the same data as a plain
// object, and evaluation errors reach the caller as the CRDT error carrying them.
TEST(DocReadWithId, EvaluatesAsThePlainObjectDoes) {
  using SE = ScalarExpr;
  constexpr std::string_view kText =
      R"({"a": {"b": 7, "s": "Hello"}, "tags": ["x", "y", "z"], "n": null, "k": 2.5, "o": {"p": [1, {"q": true}]}})";
  const auto d = from_value(kText);
  const auto id = types::DocumentId::try_from_value(Value("doc-9"));
  ASSERT_TRUE(id.has_value());
  Value::Object plain = *json(kText).if_object();
  // A stored document gets its id from DocumentWithId, but a plain object has no such source.
  // Without this member the expressions that read the id would differ for that reason alone.
  plain.emplace("_id", Value("doc-9"));
  const auto lit = [](std::string_view j) { return SE::literal(json(j)); };
  const auto f = [](std::vector<std::string> names) { return SE::field(std::move(names)); };
  // Refers to the loop variable "v". It has meaning only inside the array search and array
  // transform below, which bind that same name.
  const auto v = SE(SE::BindingRef{"", "v"});
  const auto at = [](SE base, SE index) {
    return SE(SE::ValuePath{std::move(base), {zql_shared::PathStep::index(std::move(index))}});
  };
  std::vector<SE> exprs;
  exprs.push_back(SE(SE::GetDocumentId{}));
  exprs.push_back(f({"a", "b"}));
  exprs.push_back(f({"a", "zz"}));
  exprs.push_back(f({"o"}));
  exprs.push_back(SE(SE::IsNull{f({"n"})}));
  exprs.push_back(SE(SE::IsNotNull{f({"nothing"})}));
  exprs.push_back(SE(SE::And{{SE::comparison(">", f({"a", "b"}), lit("5")), SE::comparison("<", f({"k"}), lit("3"))}}));
  exprs.push_back(SE(SE::Or{{SE::comparison("=", f({"n"}), lit("1")), SE::comparison("=", f({"x"}), lit("1"))}}));
  exprs.push_back(at(f({"tags"}), lit("1")));
  exprs.push_back(SE(SE::InExpr(lit(R"("z")"), f({"tags"}))));
  exprs.push_back(SE(SE::In{f({"k"}), {lit("1"), lit("2.5")}}));
  exprs.push_back(SE(SE::Like{f({"a", "s"}), lit(R"("h%O")"), std::nullopt, lit("true"), lit("false")}));
  // Looks for true among the values under "o", where it sits two levels down, in an object inside
  // the array p.
  exprs.push_back(SE(SE::ArraySearch{zql_shared::ArraySearchOp::Any, std::nullopt, "v", true, f({"o"}),
                                     SE::comparison("=", v, lit("true"))}));
  exprs.push_back(SE(SE::ArrayObjectTransform{std::nullopt, v, std::nullopt, "v", f({"tags"}), std::nullopt, false}));
  // The list alternates names and values. The second value is an absent field, so the row shows
  // whether both evaluators treat a missing member alike.
  exprs.push_back(SE(SE::DynamicObjectLiteral{{lit(R"("b")"), f({"a", "b"}), lit(R"("m")"), f({"missing"})}}));
  SE::Case c;
  // The simple form of CASE compares this field with each WHEN value: 7 equals 7, so the result is
  // "seven". There is no ELSE part.
  c.simple = f({"a", "b"});
  c.when_then.push_back({lit("7"), lit(R"("seven")")});
  exprs.push_back(SE(std::move(c)));

  const zql_shared::ObjectEvalDocument plain_doc(plain);
  for (Form form : kForms) {
    const Document doc = held_as(d, form);
    const DocumentWithId with_id(id->view(), doc);
    for (const SE& e : exprs) {
      // New visitors for each expression keep the results apart: nothing left from one expression
      // can be popped as the answer to the next. The two have different error types, so only their
      // values are compared.
      zql_shared::EvalVisitor<zql_shared::EvalError> on_plain(plain_doc);
      zql_shared::EvalVisitor<Error> on_crdt(with_id);
      auto want = on_plain.visit(e);
      auto got = on_crdt.visit(e);
      ASSERT_TRUE(want.has_value()) << e;
      ASSERT_TRUE(got.has_value()) << e << " " << form_name(form) << ": " << got.error();
      EXPECT_EQ(on_crdt.pop(), on_plain.pop()) << e << " " << form_name(form);
    }
    zql_shared::EvalVisitor<Error> on_crdt(with_id);
    // The plain evaluator's error type is not the one callers of the document see. This checks the
    // conversion: the kind becomes ZQLError and the original text is kept within the message.
    auto failed = on_crdt.visit(SE(SE::AsyncFunction{zql_shared::functions::FuncName{.name = "f"}, {}}));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ErrorKind::ZQLError);
    EXPECT_EQ(failed.error().message(),
              "ZQL evaluation failed with ZQL Internal execution error: function 'f' requires asynchronous evaluation");
  }
}

// ---- Archived diff --------------------------------------------------------------------------------

TEST(DocReadArkvDiff, AgainstTheEmptySummaryCarriesEverything) {
  const auto d = testing::arkv::rich_document();
  auto bytes = v5::document::archive_document(d);
  ASSERT_TRUE(bytes.has_value());
  auto a = v5::document::ArchivedDocument::open(*bytes);
  ASSERT_TRUE(a.has_value());
  // An empty summary stands for a reader that has seen no writes, so nothing may be left out of
  // the diff.
  auto diff = arkv_document::diff(*a, Summary());
  ASSERT_TRUE(diff.has_value()) << diff.error();
  EXPECT_EQ(diff->version, d.summary);
  EXPECT_TRUE(diff->reference_version.empty());
  ASSERT_TRUE(diff->diff.has_value());
  EXPECT_EQ(diff->diff->dots, d.root.dots);
  // Compares the whole diff with the one computed from the decoded document. The checks before it
  // state fixed facts about the result, which would still fail if both computations dropped the
  // same part.
  EXPECT_EQ(*diff, d.diff(Summary()));
}

#ifdef ZELTO_CRDT_HAVE_RAPIDCHECK

// The set is small on purpose of collision: generated writes, nested members and paths all draw
// from it, so concurrent writes often meet under one key and paths often lead to something.
const std::vector<std::string> kKeys = {"a", "b", "ninebytes"};
const std::vector<CrdtType> kTypes = {CrdtType::Map,        CrdtType::Register,  CrdtType::Counter,
                                      CrdtType::Attachment, CrdtType::StCounter, CrdtType::Set};

rc::Gen<Value> gen_plain(int depth) {
  return rc::gen::exec([depth]() -> Value {
    // The upper bound of inRange is exclusive. Above depth 2 all seven cases can occur; from depth
    // 2 on the range stops at 5, which leaves the scalars and so ends the recursion.
    switch (*rc::gen::inRange(0, depth < 2 ? 7 : 5)) {
      case 0: return Value(nullptr);
      case 1: return Value(*rc::gen::arbitrary<bool>());
      case 2: return Value::u64(*rc::gen::inRange<std::uint64_t>(0, 5));
      case 3: return Value(*rc::gen::elementOf(kKeys));
      case 4: return Value::f64(*rc::gen::element(0.5, -2.0));
      case 5: return Value::array(*rc::gen::container<Value::Array>(*rc::gen::inRange(0, 3), gen_plain(depth + 1)));
      default: {
        Value::Object o;
        const int n = *rc::gen::inRange(0, 3);
        // Keys are drawn independently and may repeat. A repeated key replaces the earlier value,
        // so the object can have fewer than n members.
        for (int i = 0; i < n; ++i) o.insert_or_assign(*rc::gen::elementOf(kKeys), *gen_plain(depth + 1));
        return Value(std::move(o));
      }
    }
  });
}

rc::Gen<MapFieldOp> gen_op(int depth) {
  return rc::gen::exec([depth]() -> MapFieldOp {
    const std::string key = *rc::gen::elementOf(kKeys);
    // With ten numbers for nine cases, 8 and 9 both reach the default, so nested map updates are
    // twice as likely as the others. From depth 2 on the range ends at 7, and no further nesting
    // is generated.
    switch (*rc::gen::inRange(0, depth < 2 ? 10 : 8)) {
      case 0: return set_register(key, *gen_plain(0));
      // An object whose members the generated paths name, so that walks continue inside it.
      case 1: return set_register(key, Value(Value::Object{{*rc::gen::elementOf(kKeys), *gen_plain(1)}}));
      case 2: return increment(key, *rc::gen::element(1.0, -2.5));
      case 3: return set_op(key, *rc::gen::element(SetOp::add(Value(1)), SetOp::add(Value("x"))));
      case 4: return stcounter_op(key, *rc::gen::element(StCounterOp::set(5), StCounterOp::increment(-2)));
      case 5: return set_attachment(key, testing::arkv::handle(3, *rc::gen::arbitrary<bool>()));
      case 6: return remove(key, *rc::gen::elementOf(kTypes), *rc::gen::arbitrary<bool>());
      case 7: return remove_latest(key);
      default:
        return update_map(key, *rc::gen::container<std::vector<MapFieldOp>>(*rc::gen::inRange(1, 3), gen_op(depth + 1)));
    }
  });
}

// A document from up to three replicas writing concurrently, so keys carry several variants.
v5::document::Document gen_document() {
  // Gives one to three replicas, whose actor numbers start at 1.
  const std::size_t n = *rc::gen::inRange<std::size_t>(1, 4);
  std::vector<Replica> rs;
  for (std::size_t i = 0; i < n; ++i) rs.emplace_back(i + 1);
  const int steps = *rc::gen::inRange(1, 10);
  for (int s = 0; s < steps; ++s) {
    const std::size_t i = *rc::gen::inRange<std::size_t>(0, n);
    // With one replica the neighbour (i + 1) % n would be the replica itself, so syncing is
    // skipped. Otherwise about a third of the steps sync and the rest write. The result of a write
    // is dropped, so operations that a replica refuses do not fail the case, but a failed sync
    // does.
    if (n > 1 && *rc::gen::inRange(0, 3) == 0) {
      RC_ASSERT(testing::sync(rs[i], rs[(i + 1) % n]).has_value());
    } else {
      (void)rs[i].local(*rc::gen::container<std::vector<MapFieldOp>>(*rc::gen::inRange(1, 4), gen_op(0)));
    }
  }
  // Brings the other replicas' writes into the first one, whose document is returned. Without this
  // pass, writes made since the last sync would be lost from the result.
  for (std::size_t i = 1; i < n; ++i) RC_ASSERT(testing::sync(rs[i], rs[0]).has_value());
  return testing::arkv::document_of(rs[0]);
}

CrdtPath gen_path() {
  CrdtPath p;
  // At full size: paths of every length at every case size.
  const int n = testing::pick(rc::gen::inRange(0, 4));
  for (int i = 0; i < n; ++i) {
    // Code 6 is listed three times, so three steps in seven have no declared type and let the rule
    // choose the variant. The others declare a map, register, counter or set, often one that the
    // key does not hold.
    p.push_back(*CrdtPathSegment::from_code(*rc::gen::elementOf(kKeys),
                                            *rc::gen::element<std::uint8_t>(0, 1, 2, 5, 6, 6, 6)));
  }
  return p;
}

TEST(DocReadProperty, SlimWalkArchiveAndDecodedReadsAgree) {
  testing::check_property([] {
    const auto d = gen_document();
    // Discards a generated document that has such an actor instead of counting it as a failure;
    // the archived forms are not compared for it.
    RC_PRE(!testing::arkv::has_empty_actor(d));
    for (int k = 0; k < 6; ++k) {
      const CrdtPath p = gen_path();
      const auto rule = *rc::gen::element(OnUnknownType::LatestVariant, OnUnknownType::Register);
      const auto want = materialize_crdt_path(held_as(d, Form::Decoded), p, {}, rule);
      const auto want_steps = get_value_at_path(held_as(d, Form::Decoded), p);
      // Each read below gets a newly stored document, so no form answers from a decoding that an
      // earlier path left behind.
      for (Form f : {Form::Slim, Form::Arkv, Form::ArkvWithActor}) {
        const auto got = materialize_crdt_path(held_as(d, f), p, {}, rule);
        // Presence of a value is compared first. After that both sides hold either a value or an
        // error, and either branch can read them without another check.
        RC_ASSERT(got.has_value() == want.has_value());
        if (got) {
          RC_ASSERT(*got == *want);
        }
        if (!got) {
          RC_ASSERT(got.error().kind() == want.error().kind());
        }
        RC_ASSERT(get_value_at_path(held_as(d, f), p) == want_steps);
      }
    }
    const auto want_zql = to_zql_result_value(held_as(d, Form::Decoded), {}, OnUnknownType::LatestVariant);
    RC_ASSERT(to_zql_result_value(held_as(d, Form::Arkv), {}, OnUnknownType::LatestVariant) == want_zql);
  });
}

// The query object of a document (with and without its id) as `held` writes it, and whether that
// decoded the document.
struct QueryObject {
  // Two results of the same write, with the id inserted and without it, plus whether the document
  // had to be decoded. The defaulted equality includes that last flag, so a decoded reference must
  // have it adjusted before whole objects are compared.
  std::vector<std::uint8_t> with_id, without_id;
  bool decoded = false;
  bool operator==(const QueryObject&) const = default;
};
QueryObject query_object(const Document& held, zql_shared::CrdtMapRef declared) {
  const Value id = Value::string("doc-1");
  QueryObject out;
  cbor::Writer with, without;
  EXPECT_TRUE(held.serialize_zql(with, declared, OnUnknownType::LatestVariant, &id).has_value());
  EXPECT_TRUE(held.serialize_zql(without, declared, OnUnknownType::LatestVariant, nullptr).has_value());
  out.with_id = with.take();
  out.without_id = without.take();
  // Behind bytes already written (the rows before it), by a cursor writer: bytes that do not
  // answer after all must leave those as they were, and the object is the same.
  const std::vector<std::uint8_t> before = {0x9f, 0x01};
  // Starts with two bytes that stand for earlier output. After the write the first two must be
  // unchanged and the rest must equal the object written into an empty buffer.
  std::vector<std::uint8_t> behind = before;
  {
    // The inner scope ends the cursor writer before the buffer is examined.
    cbor::Writer cursor(behind, cbor::Writer::Cursor{});
    EXPECT_TRUE(held.serialize_zql(cursor, declared, OnUnknownType::LatestVariant, &id).has_value());
  }
  EXPECT_EQ(std::vector<std::uint8_t>(behind.begin(), behind.begin() + 2), before);
  EXPECT_EQ(std::vector<std::uint8_t>(behind.begin() + 2, behind.end()), out.with_id);
  // Read after all three writes, so it is false only when none of them had to decode the document.
  out.decoded = held.is_decoded();
  return out;
}

// A slim member writes its query object from its bytes where they answer alone, the same bytes
// as the decoded document's: the id at its sorted place among the keys around it,
// nested maps recursively, declared types choosing the variant. A counter leaves the writing to
// the decoded document.
TEST(DocReadQueryObject, SlimBytesWriteTheDecodedObject) {
  zql_shared::CrdtTypeDef declared_map;
  // Declares "m" as a map with a register "n", and "a" as a counter. In the cases "a" is stored as
  // another kind, so the declaration makes the writer leave that key out.
  declared_map.emplace("m", zql_shared::DeclaredCrdtType::map({{"n", zql_shared::DeclaredCrdtType::reg()}}));
  declared_map.emplace("a", zql_shared::DeclaredCrdtType::counter());
  struct Case {
    const char* text;
    bool from_bytes;
  };
  // The row with "_ic" and "_ie" has keys just before and just after "_id" in sorted order, so an
  // id written at a fixed place would give different bytes. In the first row the id is the only
  // member.
  const Case cases[] = {
      {R"({})", true},
      {R"({"a": 1, "b": "x", "l": [1, "two", null], "f": 1.5, "t": true})", true},
      {R"({"A": 1, "_": 2, "_ic": 3, "_ie": 4, "ab": 5, "a": 6})", true},
      {R"({"m": {"n": {"deep": [1, {"x": 2}]}, "o": 1}, "z": {}})", true},
      // Maps within maps ten deep, each beside a register.
      {R"({"b": {"a": {"b": {"a": {"b": {"a": {"b": {"a": {"b": {"a": {"x": 1, "y": ["z"]}, "r0": 0}, "r1": 1}, )"
       R"("r2": 2}, "r3": 3}, "r4": 4}, "r5": 5}, "r6": 6}, "r7": 7}, "r8": 8}, "r9": 9})",
       true},
      {R"({"r": {"_zelto_internal_type_jkb12973t4b": 1, "_value": {"b": 2}}})", true},
      {R"({"c": {"_zelto_internal_type_jkb12973t4b": 0, "_value": 1.5}, "a": 1})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto d = from_value(c.text);
    // The null entry means that nothing is declared, so each text is written both with and without
    // declarations.
    const zql_shared::CrdtTypeDef* const defs[] = {nullptr, &declared_map};
    for (const zql_shared::CrdtTypeDef* def : defs) {
      const zql_shared::CrdtMapRef declared = def ? zql_shared::CrdtMapRef(*def) : zql_shared::CrdtMapRef();
      QueryObject want = query_object(held_as(d, Form::Decoded), declared);
      const QueryObject got = query_object(held_as(d, Form::Slim), declared);
      // Declared as a counter, "a" of a register is left out: the bytes answer then too.
      want.decoded = !c.from_bytes;
      EXPECT_EQ(got, want) << (def ? "declared" : "undeclared");
    }
  }
  // Several live variants of a key and a deleted document: the decoded writer answers, the same.
  for (const auto& d : {register_and_counter(), deleted(from_value(R"({"a": 1})"))}) {
    const QueryObject want = query_object(held_as(d, Form::Decoded), {});
    const QueryObject got = query_object(held_as(d, Form::Slim), {});
    EXPECT_EQ(got.with_id, want.with_id);
    EXPECT_EQ(got.without_id, want.without_id);
  }
}

TEST(DocReadProperty, SlimQueryObjectIsTheDecodedOne) {
  testing::check_property([] {
    const auto d = gen_document();
    // Each key declared as one kind, or not at all.
    zql_shared::CrdtTypeDef def;
    for (const auto& key : kKeys) {
      // One draw in four leaves the key undeclared. The declared kind is chosen without regard to
      // the document, so it often differs from what the key holds, and the writer must then leave
      // out or choose as the decoded one does.
      switch (*rc::gen::inRange(0, 4)) {
        case 0: def.emplace(key, zql_shared::DeclaredCrdtType::reg()); break;
        case 1: def.emplace(key, zql_shared::DeclaredCrdtType::map({{"a", zql_shared::DeclaredCrdtType::reg()}})); break;
        case 2: def.emplace(key, zql_shared::DeclaredCrdtType::counter()); break;
        default: break;
      }
    }
    for (const auto declared : {zql_shared::CrdtMapRef(), zql_shared::CrdtMapRef(def)}) {
      const QueryObject want = query_object(held_as(d, Form::Decoded), declared);
      const QueryObject got = query_object(held_as(d, Form::Slim), declared);
      // Reports the share of cases answered without decoding. The assertions below hold whichever
      // way was taken, so this figure is what shows that the byte writer is really exercised.
      RC_CLASSIFY(!got.decoded, "written from the bytes");
      RC_ASSERT(got.with_id == want.with_id);
      RC_ASSERT(got.without_id == want.without_id);
    }
  });
}

// ZQL expressions over the generated documents' keys: typed paths (with and without declared
// types, so steps also meet plain values, counters and removed variants), literals,
// comparisons, AND/OR/NOT and the IS tests.
ScalarExpr gen_zql_expr(int depth) {
  using SE = ScalarExpr;
  auto sub = [depth] { return gen_zql_expr(depth + 1); };
  // From depth 3 on only a field or a literal can be drawn, which ends the recursion. AND, OR and
  // the comparisons branch, so without this bound the trees would grow quickly.
  switch (testing::pick(rc::gen::inRange(0, depth < 3 ? 8 : 2))) {
    case 0: return SE::field_path(gen_path(), *rc::gen::element(OnUnknownType::LatestVariant, OnUnknownType::Register));
    case 1:
      // The texts must be valid JSON, as the parsed value is dereferenced at once.
      return SE::literal(*Value::from_json_str(
          *rc::gen::element<std::string>("1", "0.5", "-2.0", "\"a\"", "\"x\"", "null", "true", "[1]", "{}")));
    case 2:
      return SE::comparison(*rc::gen::element<std::string>("=", "<>", "<", "<=", ">", ">="), sub(), sub());
    case 3: return SE(SE::And{{sub(), sub()}});
    case 4: return SE(SE::Or{{sub(), sub(), sub()}});
    case 5: return SE(SE::Not{sub()});
    case 6: return *rc::gen::element(0, 1) == 0 ? SE(SE::IsNull{sub()}) : SE(SE::IsNotNull{sub()});
    default: return *rc::gen::element(0, 1) == 0 ? SE(SE::IsMissing{sub()}) : SE(SE::IsNotMissing{sub()});
  }
}

// The same expression, as the main expression and as a condition, gives the same value or the
// same error on the slim bytes, the archive and the decoded document.
TEST(DocReadProperty, ZqlExpressionsEvaluateAlikeOnBytesArchivesAndDecoded) {
  testing::check_property([] {
    const auto d = gen_document();
    RC_PRE(!testing::arkv::has_empty_actor(d));
    const Value overlay(Value::Object{{"_id", Value("id")}});
    for (int k = 0; k < 6; ++k) {
      const ScalarExpr expr = gen_zql_expr(0);
      // The first pair returns the value of the expression. The second uses it as a condition over
      // a constant, so its result shows whether the expression counted as true, was not true, or
      // failed.
      const QueryExprPair pairs[] = {{std::nullopt, zql_q(expr)},
                                     {zql_q(expr), zql_q(ScalarExpr::literal(Value("held")))}};
      for (const auto& pair : pairs) {
        const auto want = eval_with_overlay_to_value(held_as(d, Form::Decoded), overlay, pair);
        for (Form f : {Form::Slim, Form::Arkv, Form::ArkvWithActor}) {
          const auto got = eval_with_overlay_to_value(held_as(d, f), overlay, pair);
          // Logged before the assertions, so a failing case prints the form, the expression and
          // the document that led to it.
          RC_LOG() << form_name(f) << " " << expr.to_string() << "\n" << d.debug() << "\n";
          RC_ASSERT(got.has_value() == want.has_value());
          if (got) {
            RC_ASSERT(*got == *want);
          } else {
            RC_ASSERT(got.error().kind() == want.error().kind());
          }
        }
      }
    }
  });
}

std::unique_ptr<ql::Ast> gen_old_expr(int depth) {
  // From depth 2 on three cases remain: a field, and two steps with a single generated operand.
  // The tree stops branching there, and the remaining chain ends when a field is drawn.
  switch (*rc::gen::inRange(0, depth < 2 ? 9 : 3)) {
    case 0: return ql::Ast::field(*rc::gen::elementOf(kKeys), 0);
    case 1: return ql::Ast::subexpr(gen_old_expr(depth + 1), ql::Ast::field(*rc::gen::elementOf(kKeys), 0));
    case 2: return ql::Ast::subexpr(gen_old_expr(depth + 1), ql::Ast::index_of(*rc::gen::inRange(-2, 3), 0));
    // Indexes run from -2 to 2 against arrays that are often shorter, so they fall outside at both
    // ends as well as inside.
    case 3:
      return ql::Ast::comparison(*rc::gen::element(ql::Comparator::Eq, ql::Comparator::Lt, ql::Comparator::Ge),
                                 gen_old_expr(depth + 1), ql::Ast::literal_value(*Value::from_json_str(*rc::gen::element<std::string>("1", "0.5", "\"a\"", "null", "[1]"))));
    case 4: return ql::Ast::and_of(gen_old_expr(depth + 1), gen_old_expr(depth + 1));
    case 5: return ql::Ast::not_of(gen_old_expr(depth + 1));
    case 6: {
      // The right side is either the element itself or one of its fields. The field often does not
      // fit the element, which brings errors from inside a projection into the comparison.
      auto rhs = *rc::gen::arbitrary<bool>() ? ql::Ast::identity() : ql::Ast::field(*rc::gen::elementOf(kKeys), 0);
      return ql::Ast::projection(gen_old_expr(depth + 1), std::move(rhs));
    }
    case 7: return ql::Ast::flatten(gen_old_expr(depth + 1));
    default: {
      std::vector<std::unique_ptr<ql::Ast>> args;
      args.push_back(gen_old_expr(depth + 1));
      return ql::Ast::function(*rc::gen::element<std::string>("length", "type", "to_array", "keys"), std::move(args));
    }
  }
}

TEST(DocReadProperty, OlderLanguageEvaluatesAlikeOnBytesArchivesAndDecoded) {
  testing::check_property([] {
    const auto d = gen_document();
    RC_PRE(!testing::arkv::has_empty_actor(d));
    // The overlay also has "b", one of the generated keys. The bytes must therefore let an overlay
    // member other than the id hide a stored key too.
    const Value overlay(Value::Object{{"_id", Value("id")}, {"b", Value(1)}});
    for (int k = 0; k < 6; ++k) {
      std::shared_ptr<const ql::Ast> expr = gen_old_expr(0);
      RC_LOG() << expr->debug_string() << "\n" << d.debug() << "\n";
      const QueryExprPair pair{std::nullopt, old_q(expr)};
      const auto want = eval_with_overlay_to_value(held_as(d, Form::Decoded), overlay, pair);
      // Compares the slim form and the plain archive with the decoded document; the actor pair is
      // not read in this test.
      for (Form f : {Form::Slim, Form::Arkv}) {
        RC_LOG() << form_name(f) << "\n";
        const auto got = eval_with_overlay_to_value(held_as(d, f), overlay, pair);
        RC_ASSERT(got.has_value() == want.has_value());
        if (got) {
          RC_ASSERT(*got == *want);
        } else {
          RC_ASSERT(got.error().kind() == want.error().kind());
        }
      }
    }
  });
}

// Damaged slim members (truncated, bytes flipped) give answers or errors, never a read outside
// the bytes.
TEST(DocReadProperty, DamagedSlimMembersAreReadSafely) {
  testing::check_property([] {
    const auto d = gen_document();
    auto bytes = v5::document::to_cbor_bytes(d);
    // The damage below picks a position inside the bytes, which needs at least one byte to exist.
    RC_PRE(bytes.has_value() && !bytes->empty());
    std::vector<std::uint8_t> damaged = *bytes;
    if (*rc::gen::arbitrary<bool>()) {
      // The bound is exclusive, so the result is at least one byte shorter than the record and can
      // be empty.
      damaged.resize(*rc::gen::inRange<std::size_t>(0, damaged.size()));
    } else {
      const int flips = *rc::gen::inRange(1, 4);
      for (int i = 0; i < flips; ++i) {
        // The mask is never zero, so each flip changes the byte it lands on. Two flips may land on
        // the same byte.
        damaged[*rc::gen::inRange<std::size_t>(0, damaged.size())] ^= *rc::gen::inRange<std::uint8_t>(1, 255);
      }
    }
    const Document doc = Document::from_stored_member(
        CRDTVersion::V6,
        marker(DocTLVMarker::Kind::Slim, tlv::SemanticTag::ZeltoCRDT6Slim, tlv::TypeTag::CBOR, damaged),
        std::nullopt);
    // The results are dropped because any answer or error is accepted. The reads share one
    // document, so a later read may start from a decoding that an earlier one left.
    for (int k = 0; k < 4; ++k) {
      (void)materialize_crdt_path(doc, gen_path(), {}, OnUnknownType::LatestVariant);
      const QueryExprPair pair{std::nullopt, old_q(std::shared_ptr<const ql::Ast>(gen_old_expr(0)))};
      (void)eval_with_overlay_to_value(doc, Value::object(), pair);
    }
    // A query object written from the damaged bytes is the one their decoding writes, where they
    // still decode.
    cbor::Writer got;
    // The comparison has meaning only when the object was written from the bytes. If an earlier
    // read or the write itself decoded the document, there would be just one writer to compare
    // with itself.
    if (doc.serialize_zql(got, {}, OnUnknownType::LatestVariant, nullptr) && !doc.is_decoded()) {
      const Document decoded = Document::from_stored_member(
          CRDTVersion::V6,
          marker(DocTLVMarker::Kind::Slim, tlv::SemanticTag::ZeltoCRDT6Slim, tlv::TypeTag::CBOR, damaged),
          std::nullopt);
      cbor::Writer want;
      // The same bytes are stored again and decoded explicitly for the reference. Damage can leave
      // a record whose parts can be read while the whole does not decode; then there is nothing to
      // compare.
      if (decoded.inner() && decoded.serialize_zql(want, {}, OnUnknownType::LatestVariant, nullptr)) {
        RC_ASSERT(got.take() == want.take());
      }
    }
  });
}

TEST(DocReadProperty, ArchivedDiffEqualsTheDecodedDiff) {
  testing::check_property([] {
    const auto d = gen_document();
    RC_PRE(!testing::arkv::has_empty_actor(d));
    Summary seen;
    // Builds a reader that has seen a random part of the document. For each actor it has seen
    // nothing, all, or all but the last count: with c = 5 the summary gets no entry, 5 or 4. The c
    // > 0 test keeps c - 1 from going below zero.
    for (const auto& [a, c] : d.summary) {
      const int choice = *rc::gen::inRange(0, 3);
      if (choice == 1) seen.set(a, c);
      if (choice == 2 && c > 0) seen.set(a, c - 1);
    }
    auto bytes = v5::document::archive_document(d);
    RC_ASSERT(bytes.has_value());
    auto a = v5::document::ArchivedDocument::open(*bytes);
    RC_ASSERT(a.has_value());
    auto diff = arkv_document::diff(*a, seen);
    RC_ASSERT(diff.has_value());
    // Compares the whole diff, so the archive must leave out exactly the writes that the decoded
    // document leaves out for the same summary.
    RC_ASSERT(*diff == d.diff(seen));
  });
}

#endif

}  // namespace
}  // namespace zelto::crdt::document::doc_read_test
