/*
 * Tests how collection terms resolve. Terms are built by term() and USE IDS expressions by parsing
 * ZQL text, then try_from_ast is run and its record or error message is compared. The last test
 * also converts declared types to the compiled form and back.
 */
#include "zql/resolver/binding/collection_resolve.h"

#include <gtest/gtest.h>

#include "zql_parser/frame/parser.h"

namespace zelto::zql::resolver::collection {
namespace {

namespace ast = zql_shared::ast;
using types::Value;
using zql_shared::OnUnknownType;
using SE = zql_shared::ScalarExpr;

ast::Collection term(std::string name, std::optional<std::string> datasource = {}, std::optional<std::string> alias = {}) {
  ast::Collection t;
  t.name = ast::Ident::from(name);
  if (datasource) t.datasource = ast::Ident::from(*datasource);
  if (alias) t.alias = ast::Ident::from(*alias);
  return t;
}

// A text that does not parse records a test failure and yields an empty expression, so the calling
// test carries on to its own checks.
ast::Expr parse(std::string_view text) {
  static const zql_parser::ZeltoQLDialect kDialect;
  auto e = zql_parser::Parser(kDialect).try_with_sql(text)->parse_isolated_expr();
  EXPECT_TRUE(e.has_value()) << text;
  return e ? std::move(*e) : ast::Expr();
}

const Parameters kParams{{"ids", Value::array({Value("x"), Value("y")})}};

TEST(CollectionResolve, NamesAndAliases) {
  struct Case {
    ast::Collection term;
    std::string datasource, name, alias;
  };
  // Each row gives a term, then the expected datasource, name and alias. Only the exact pair
  // system and actives is renamed; another datasource or a change of case leaves the name as
  // written.
  const std::vector<Case> cases{
      {term("cars"), "default", "cars", "cars"},
      {term("cars", std::nullopt, "c"), "default", "cars", "c"},
      {term("actives", "system"), "system", "active_requests", "actives"},
      {term("actives", "default"), "default", "actives", "actives"},
      {term("Actives", "system"), "system", "Actives", "Actives"},
      {term("actives", "SYSTEM"), "SYSTEM", "actives", "actives"},
  };
  for (const Case& c : cases) {
    auto r = try_from_ast(c.term, OnUnknownType::LatestVariant, kParams);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->datasource, c.datasource);
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->alias, c.alias);
    EXPECT_EQ(r->on_unknown_field_type, OnUnknownType::LatestVariant);
    // The kept term is the one written, so it still says actives where name says active_requests.
    EXPECT_EQ(*r->ast, c.term);
    EXPECT_FALSE(r->ids.has_value());
  }
  EXPECT_EQ(try_from_ast(term("cars"), OnUnknownType::Register, kParams)->full_name(), "default:cars");
  auto simple = try_simple("system", "actives");
  ASSERT_TRUE(simple.has_value());
  EXPECT_EQ(simple->full_name(), "system:active_requests");
  EXPECT_EQ(simple->alias, "actives");
  EXPECT_EQ(simple->on_unknown_field_type, OnUnknownType::LatestVariant);
}

TEST(CollectionResolve, UseIds) {
  const auto ids_of = [](std::string_view text) {
    ast::Collection t = term("cars");
    t.ids = parse(text);
    return try_from_ast(std::move(t), OnUnknownType::Register, kParams);
  };
  auto r = ids_of("['a', 2, {'k': 1}]");
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->ids.has_value());
  // The ids keep their own types and order; an object is as good an id as a string or number.
  EXPECT_EQ(*r->ids, (std::vector<SE>{SE::literal(Value("a")), SE::literal(Value(2)),
                                      SE::literal(Value::object({{"k", Value(1)}}))}));
  r = ids_of("[]");
  ASSERT_TRUE(r.has_value());
  // An empty list is a set optional holding no ids, not an absent one.
  EXPECT_EQ(r->ids, std::optional<std::vector<SE>>(std::vector<SE>{}));
  r = ids_of(":ids");
  ASSERT_TRUE(r.has_value());
  // The parameter supplies the whole array, and its two elements become two ids.
  EXPECT_EQ(r->ids->size(), 2u);
  EXPECT_EQ(ids_of("'a'").error().message(), "Forbidden: Invalid USE IDS list format");
  EXPECT_EQ(ids_of("[:nope]").error().message(), "Parameter nope was not provided");
  // a is a document field, so the list has no value outside a document.
  EXPECT_EQ(ids_of("[a]").error().message(), "Expected [a] to be a literal or to statically evaluate to a value");
}

TEST(CollectionResolve, DefinitionsNeverDeclareTheId) {
  ast::Collection t = term("cars");
  t.def.emplace("_id", ast::CrdtType(ast::CrdtType::Register{}));
  // The USE IDS value is wrong as well, which shows that the _id check comes first.
  t.ids = parse("'not an array'");
  EXPECT_EQ(try_from_ast(std::move(t), OnUnknownType::Register, kParams).error().message(),
            "No CRDT type definition can be specified for the document identifier `_id`");

  ast::Collection ok = term("cars");
  ok.def.emplace("m", ast::CrdtType(ast::CrdtType::Map{{{"n", ast::CrdtType(ast::CrdtType::StCounter{})}}}));
  ok.def.emplace("a", ast::CrdtType(ast::CrdtType::Attachment{}));
  auto r = try_from_ast(ok, OnUnknownType::Register, kParams);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->def, ok.def);
  const zql_shared::CrdtTypeDef compiled = to_type_def(ok.def);
  EXPECT_EQ(compiled, (zql_shared::CrdtTypeDef{
                          {"a", zql_shared::DeclaredCrdtType::attachment()},
                          {"m", zql_shared::DeclaredCrdtType::map({{"n", zql_shared::DeclaredCrdtType::st_counter()}})}}));
  // The round trip must give back the nested counter inside m as well as the top-level types.
  EXPECT_EQ(to_ast_def(compiled), ok.def);
}

}  // namespace
}  // namespace zelto::zql::resolver::collection
