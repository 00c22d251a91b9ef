/*
 * Checks build_path_expression by comparing whole expressions, so path types, the remaining
 * definition and the split between typed and plain steps are all covered. Small helpers build the
 * bases and steps, `built` expects success and `refusal` returns the error text. The cases go
 * through the kinds of base in turn: stored fields, whole documents, other expressions and
 * attachments.
 */
#include "zql/crdt_map/path_expression.h"

#include <gtest/gtest.h>

namespace zelto::zql::crdt_map {
namespace {

using types::CrdtType;
using types::Value;
using zql_shared::CrdtMapRef;
using zql_shared::CrdtPath;
using zql_shared::CrdtTypeDef;
using zql_shared::DeclaredCrdtType;
using zql_shared::OnUnknownType;
using zql_shared::PathStep;
using SE = zql_shared::ScalarExpr;

SE materialize(std::string collection, CrdtPath path, CrdtTypeDef def = {}, OnUnknownType rule = OnUnknownType::Register) {
  return SE(SE::MaterializeCrdt{std::move(collection), std::move(path), std::move(def), rule});
}
SE value_path(SE base, std::vector<PathStep> steps) { return SE(SE::ValuePath{std::move(base), std::move(steps)}); }
PathStep f(std::string name) { return PathStep::field(std::move(name)); }
PathStep at(std::uint64_t i) { return PathStep::index(SE::literal(Value(i))); }

// A failure is reported with its message and yields a default expression, so the caller's
// comparison still runs without reading a missing value.
SE built(SE base, std::vector<PathStep> steps, CrdtMapRef def = {}) {
  auto r = build_path_expression(std::move(base), std::move(steps), def);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? std::move(*r) : SE();
}
// The prefix on success keeps an unexpected conversion from matching an expected error message.
std::string refusal(SE base, std::vector<PathStep> steps) {
  auto r = build_path_expression(std::move(base), std::move(steps), CrdtMapRef());
  return r ? "converted: " + r->to_string() : r.error().message();
}

// The field a: a map whose definition declares b as a register.
const CrdtTypeDef kNested{{"b", DeclaredCrdtType::reg()}};
// The path already ends at a, so the definition describes the contents of a and not the document
// around it.
SE field_a(OnUnknownType rule = OnUnknownType::Register) { return materialize("", {{"a", CrdtType::Map}}, kNested, rule); }

TEST(BuildPathExpression, TypedFieldsAsFarAsTheDefinitionGoes) {
  // b is a register, so it closes the typed path and c stays plain. The expected definition is
  // empty because nothing is declared below a register.
  EXPECT_EQ(built(field_a(), {f("b"), f("c")}),
            value_path(materialize("", {{"a", CrdtType::Map}, {"b", CrdtType::Register}}), {f("c")}));
  // Under this rule the undeclared x gets no type, which leaves it open to further fields: y joins
  // the path too and no value path is built.
  EXPECT_EQ(built(field_a(OnUnknownType::LatestVariant), {f("x"), f("y")}),
            materialize("", {{"a", CrdtType::Map}, {"x", std::nullopt}, {"y", std::nullopt}}, {},
                        OnUnknownType::LatestVariant));
  // Under the Register rule the same undeclared x is typed as a register, so y falls into a value
  // path.
  EXPECT_EQ(built(field_a(), {f("x"), f("y")}),
            value_path(materialize("", {{"a", CrdtType::Map}, {"x", CrdtType::Register}}), {f("y")}));
  // An index keeps everything after it plain, and the base unchanged.
  EXPECT_EQ(built(field_a(), {at(0), f("b")}), value_path(field_a(), {at(0), f("b")}));
  // Without steps the definition must come back intact, though it is moved out of the expression
  // during the walk.
  EXPECT_EQ(built(field_a(), {}), field_a());
  // A nested map carries its own definition on.
  const CrdtTypeDef deep{{"m", DeclaredCrdtType::map({{"k", DeclaredCrdtType::counter()}})}};
  // The result carries the definition of m, the map reached, in place of the one that declared m.
  EXPECT_EQ(built(materialize("c", {{"a", CrdtType::Map}}, deep), {f("m")}),
            materialize("c", {{"a", CrdtType::Map}, {"m", CrdtType::Map}}, {{"k", DeclaredCrdtType::counter()}}));
  // A field of another type ends the typed part.
  const SE reg = materialize("", {{"r", CrdtType::Register}});
  EXPECT_EQ(built(reg, {f("x")}), value_path(reg, {f("x")}));
}

TEST(BuildPathExpression, WholeDocumentsTakeEveryLeadingField) {
  const CrdtTypeDef def{{"a", DeclaredCrdtType::map({{"b", DeclaredCrdtType::counter()}})}};
  // The index ends the path after b, and the document keeps its full definition instead of the one
  // reached.
  EXPECT_EQ(built(materialize("c", {}, def), {f("a"), f("b"), at(2)}),
            value_path(materialize("c", {{"a", CrdtType::Map}, {"b", CrdtType::Counter}}, def), {at(2)}));
  // Past the declarations fields carry no type, whatever the rule.
  EXPECT_EQ(built(materialize("c", {}, def), {f("a"), f("b"), f("z")}),
            materialize("c", {{"a", CrdtType::Map}, {"b", CrdtType::Counter}, {"z", std::nullopt}}, def));
  EXPECT_EQ(built(materialize("c", {}, {}), {f("x"), f("y")}),
            materialize("c", {{"x", std::nullopt}, {"y", std::nullopt}}, {}));
  // A map that declares nothing is typed itself, but gives no types to the fields below it.
  const CrdtTypeDef empty_map{{"a", DeclaredCrdtType::map({})}};
  EXPECT_EQ(built(materialize("c", {}, empty_map), {f("a"), f("b")}),
            materialize("c", {{"a", CrdtType::Map}, {"b", std::nullopt}}, empty_map));
}

// Bases that are not stored paths: an existing value path is extended in place, and a function
// call is wrapped in a new one.
TEST(BuildPathExpression, OtherBasesGrowAValuePath) {
  const SE vp = value_path(SE::literal(Value::object()), {f("a")});
  EXPECT_EQ(built(vp, {at(1), f("b")}), value_path(SE::literal(Value::object()), {f("a"), at(1), f("b")}));
  const SE call(SE::Function{*zql_shared::functions::FuncName::try_from("lower"), {}});
  EXPECT_EQ(built(call, {f("a")}), value_path(call, {f("a")}));
}

TEST(BuildPathExpression, AttachmentFields) {
  const SE att = materialize("", {{"att", CrdtType::Attachment}});
  const auto part = [&](types::AttachmentInnerPathKind kind, std::string key = {}) {
    return SE(SE::AttachmentPath{att, types::AttachmentInnerPath{kind, std::move(key)}});
  };
  using K = types::AttachmentInnerPathKind;
  EXPECT_EQ(built(att, {f("id")}), part(K::Id));
  EXPECT_EQ(built(att, {f("len")}), part(K::Len));
  EXPECT_EQ(built(att, {f("metadata")}), part(K::Metadata));
  EXPECT_EQ(built(att, {f("metadata"), f("k")}), part(K::MetadataKey, "k"));
  EXPECT_EQ(built(att, {}), att);
  // One key may follow metadata, so a third name is refused.
  EXPECT_EQ(refusal(att, {f("metadata"), f("k"), f("l")}), "Attachment input error: provided path is not a valid attachment field");
  EXPECT_EQ(refusal(att, {f("size")}), "Attachment input error: provided path is not a valid attachment field");
  // An index is refused before the names are parsed, hence the different message.
  EXPECT_EQ(refusal(att, {at(0)}), "Attachment input error: element selection is disallowed in an attachment");
  // A metadata part followed by a name is read again as one attachment path.
  EXPECT_EQ(built(part(K::Metadata), {f("k")}), part(K::MetadataKey, "k"));
  // An attachment declared for the first field of a plain path over a whole document.
  const CrdtTypeDef def{{"att", DeclaredCrdtType::attachment()}};
  // The base names att only as a plain step, so whether it is an attachment depends on the
  // collection definition passed in. With it, len becomes an attachment part over the whole base;
  // without it, len is one more plain step.
  const SE over_doc = value_path(materialize("c", {}), {f("att")});
  EXPECT_EQ(built(over_doc, {f("len")}, CrdtMapRef(def)),
            SE(SE::AttachmentPath{over_doc, types::AttachmentInnerPath{K::Len, {}}}));
  EXPECT_EQ(built(over_doc, {f("len")}), value_path(materialize("c", {}), {f("att"), f("len")}));
}

}  // namespace
}  // namespace zelto::zql::crdt_map
