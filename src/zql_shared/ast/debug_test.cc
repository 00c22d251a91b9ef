/*
 * Pins the structural rendering of syntax trees by building nodes by hand and comparing
 * `debug_string` output with the exact expected text. Expressions are checked through a table of
 * pairs, then two trees with the same printed form are shown to render apart, and finally whole
 * statements are rendered with their nested parts. The expected texts are assembled from shared
 * fragments, so a change to how an identifier renders affects most of the expectations at once.
 */
#include "zql_shared/ast/debug.h"

#include <gtest/gtest.h>

#include "zql_shared/ast/ast_test_util.h"

namespace zelto::zql_shared::ast {
namespace {

using namespace zelto::zql_shared::ast::testing;
using Op = BinaryOperator;

// Rendering of the bare names that `id` builds. An unquoted name shows `quote_style: None`,
// whereas the grave-accented case below shows its quote character inside `Some`.
const std::string kA = R"(Identifier(Ident { value: "a", quote_style: None }))";
const std::string kB = R"(Identifier(Ident { value: "b", quote_style: None }))";
const std::string kC = R"(Identifier(Ident { value: "c", quote_style: None }))";

TEST(AstDebugTest, ExpressionsShowTheirVariantsAndFieldsByName) {
  struct Case {
    Expr expr;
    std::string rendered;
  };
  // Expected texts are mostly raw strings, so the `\n` in the "it's" row is a backslash and an n:
  // the rendering escapes the newline but leaves the apostrophe alone. A raw piece that seems to
  // end in `Some()` really ends in `Some(`, because the last parenthesis belongs to the delimiter;
  // the closing one comes from the text added after the fragment.
  const Case cases[] = {
      {bin(id("a"), Op::Plus, id("b")), "BinaryOp { left: " + kA + ", op: Plus, right: " + kB + " }"},
      {Expr::IsNull{id("a")}, "IsNull(" + kA + ")"},
      {Expr::IsDistinctFrom{id("a"), id("b")}, "IsDistinctFrom(" + kA + ", " + kB + ")"},
      {Expr(Ident::quoted("x`y", '`')), R"(Identifier(Ident { value: "x`y", quote_style: Some('`') }))"},
      {num("10"), R"(Value(Number("10", false)))"},
      {Expr(Value::number("10", true)), R"(Value(Number("10", true)))"},
      {str("it's\n"), R"(Value(SingleQuotedString("it's\n")))"},
      {Expr(Value(Value::Variable{{"x", "ns"}})), R"(Value(Variable(NamespacedVariable { name: "x", namespace: Some("ns") })))"},
      {Expr(Value::null()), "Value(Null)"},
      {Expr::Like{true, id("a"), str("x!%"), U'!'},
       "Like { negated: true, expr: " + kA + R"(, pattern: Value(SingleQuotedString("x!%")), escape_char: Some('!') })"},
      {Expr::Path{id("a"), {PathComponent::field("b"), PathComponent::element(num("0"))}},
       "Path { expr: " + kA + R"(, components: [Field(Ident { value: "b", quote_style: None }), )"
       R"(Element(Value(Number("0", false)))] })"},
      {Expr::Case{std::nullopt, {id("a"), num("1")}, Box<Expr>(id("b"))},
       "Case { simple: None, when_then: [" + kA + R"(, Value(Number("1", false))], case_else: Some()" + kB + ") }"},
      {array({id("a")}), "Array([" + kA + "])"},
      {Expr::call("f", {id("a")}),
       R"(Function { name: ObjectName([Ident { value: "f", quote_style: None }]), args: [Unnamed(Expr()" + kA +
           "))], over: None, distinct: false, special: false }"},
      {Expr::ArraySearch{ArraySearchOp::AnyAndEvery, std::nullopt, Ident::from("v"), true, id("a"), id("b")},
       R"(ArraySearch { op: AnyAndEvery, name: None, var: Ident { value: "v", quote_style: None }, nested: true, )"
       "expr: " + kA + ", condition: " + kB + " }"},
  };
  for (const Case& c : cases) {
    // The comparison covers the structural form, and a failure also prints the case's ZQL text,
    // which identifies the row.
    EXPECT_EQ(debug_string(c.expr), c.rendered) << to_string(c.expr);
  }
}

TEST(AstDebugTest, TreesThatPrintAlikeRenderApart) {
  // A chain nested to the left and one nested to the right print the same text.
  const Expr left = bin(bin(id("a"), Op::Plus, id("b")), Op::Plus, id("c"));
  const Expr right = bin(id("a"), Op::Plus, bin(id("b"), Op::Plus, id("c")));
  // Equal printed text is the premise of this test, so it is asserted first: without it the
  // inequality below would show nothing about trees that print alike.
  ASSERT_EQ(to_string(left), to_string(right));
  EXPECT_NE(debug_string(left), debug_string(right));
  EXPECT_EQ(debug_string(right),
            "BinaryOp { left: " + kA + ", op: Plus, right: BinaryOp { left: " + kB + ", op: Plus, right: " + kC + " } }");
}

TEST(AstDebugTest, StatementsShowEveryField) {
  Query q = select({SelectItem::ExprWithAlias{id("a"), Ident::from("x")}}, "c");
  // The chosen alternative stays visible inside the optional, so this limit renders as
  // `Some(Fixed(5))`.
  q.limit = RowsToReturn::Fixed{5};
  q.directives = types::Value::from_json_str(R"({"#profile":true})").value();
  const std::string collection =
      R"(Collection { name: Ident { value: "c", quote_style: None }, alias: None, datasource: None, def: {}, ids: None })";
  const std::string query = R"(Query { distinct: false, projection: [ExprWithAlias { expr: )" + kA +
                            R"(, alias: Ident { value: "x", quote_style: None } }], from: [FromTerm { from: Collection()" +
                            collection +
                            R"(), on: None, op: Inner }], selection: None, order_by: [], limit: Some(Fixed(5)), )"
                            R"(offset: None, group_by: [], having: None, directives: Some(Object({"#profile": Bool(true)})) })";
  EXPECT_EQ(debug_string(q), query);
  // Boxes leave no trace in the rendering. `Advise(Advise {` is the statement's variant name
  // followed by the node's own type name, while `Explain` wraps its inner statement directly.
  EXPECT_EQ(debug_string(Statement(Statement::Explain{Statement(Advise{Statement(q), 8, true})})),
            "Explain(Advise(Advise { statement: Query(" + query + "), offset: 8, provision: true }))");

  Collection defined{Ident::from("c"), Ident::from("p"), Ident::from("sys"), {}, std::nullopt};
  // "b" goes in before "a", yet the expected text lists "a" first: definitions render in key
  // order, not insertion order.
  defined.def.emplace("b", CrdtType(CrdtType::StCounter{}));
  CrdtType::Map inner;
  inner.fields.emplace("x", CrdtType(CrdtType::Register{}));
  defined.def.emplace("a", CrdtType(inner));
  Remove remove;
  remove.collection = defined;
  remove.remove_mode = RemoveMode::Tombstone;
  // An engaged optional around a list renders as `Some([Wildcard])`, which keeps a present list
  // distinct from an absent one, shown as `None`.
  remove.returning = std::vector<SelectItem>{SelectItem::Wildcard{}};
  EXPECT_EQ(debug_string(Statement(remove)),
            R"(Remove(Remove { collection: Collection { name: Ident { value: "c", quote_style: None }, )"
            R"(alias: Some(Ident { value: "p", quote_style: None }), datasource: Some(Ident { value: "sys", quote_style: None }), )"
            R"(def: {"a": Map({"x": Register}), "b": StCounter}, ids: None }, selection: None, order_by: [], limit: None, )"
            R"(offset: None, returning: Some([Wildcard]), directives: None, remove_mode: Tombstone }))");

  // The outer and inner mutators carry opposite `new_syntax` values, so a rendering that took the
  // flag from the wrong level would fail.
  const Mutator m{Ident::from("a"),
                  Mutation(Mutation::Bulk{{Mutator{Ident::from("b"), Mutation(Mutation::Set{num("1"), false}), false}}}),
                  true};
  EXPECT_EQ(debug_string(m),
            R"(Mutator { path: Ident { value: "a", quote_style: None }, mutation: Bulk([Mutator { path: Ident { value: "b", )"
            R"(quote_style: None }, mutation: Set { expr: Value(Number("1", false)), assignment: false }, new_syntax: false }]), )"
            "new_syntax: true }");
  // The pattern renders with its escape character still in place, and that character is shown
  // separately as a quoted character.
  EXPECT_EQ(debug_string(Statement(Statement::Show{std::nullopt, "q!_%", U'!', true})),
            R"(Show { name: None, pattern: Some("q!_%"), escape_char: Some('!'), case_insensitive: true })");
}

}  // namespace
}  // namespace zelto::zql_shared::ast
