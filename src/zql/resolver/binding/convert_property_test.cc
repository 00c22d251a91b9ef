// The printed form of a compiled expression is ZQL again: remote queries and EXPLAIN rebuild
// statements from it. For random trees that convert, compile -> print -> parse -> compile gives
// the same compiled expression.
#include <gtest/gtest.h>
#include <rapidcheck.h>

#include "zql/resolver/binding/collection_resolve.h"
#include "zql/resolver/binding/converter.h"
#include "zql_parser/expression/expr_tree_gen_test_util.h"
#include "zql_parser/frame/parser.h"

namespace zelto::zql::resolver {
namespace {

using types::Value;
using zql_parser::testing::check_property;
using zql_parser::testing::pick;
using zql_parser::testing::TreeGen;
namespace ast = zql_shared::ast;

std::expected<ast::Expr, zql_parser::ParserError> parse(std::string_view text) {
  static const zql_parser::ZeltoQLDialect kDialect;
  auto parser = zql_parser::Parser(kDialect).try_with_sql(text);
  if (!parser) return std::unexpected(parser.error());
  return parser->parse_isolated_expr();
}

// Values for the generator's placeholder names, of every kind a parameter can hold.
const Parameters kParams{
    {"a", Value(3)},
    {"b", Value("it's \"quoted\"\n\\ é")},
    {"c1", Value(-2.5)},
    {"doc", Value::object({{"k", Value::array({Value(true), Value()})}, {"`odd key`", Value(-7)}})},
    {"x_y", Value()},
    {"tags", Value::array({Value("a"), Value(1.0), Value(18446744073709551615ull)})},
};

// Built-in functions of every arity, a few aggregates and unknown names.
const std::vector<std::string> kCalls{"lower", "upper", "length", "abs", "coalesce", "concat", "object_field",
                                      "array_contains", "round", "pos", "substr", "trim", "count", "sum", "nosuch"};

// Compiles, prints, parses and compiles again against `collections` under `rule`; counts the
// trees whose first compilation succeeds.
void check_round_trip(Collections collections, zql_shared::OnUnknownType rule) {
  int converted = 0;
  check_property(
      [&] {
        TreeGen gen;
        gen.call_names = kCalls;
        const ast::Expr tree = gen.expr(pick(0, 4));
        auto first = convert(tree, kParams, collections, rule);
        if (!first) return;
        ++converted;
        const std::string text = first->expr().to_string();
        RC_LOG() << ast::to_string(tree) << "\n  compiled: " << text << "\n";
        auto reparsed = parse(text);
        RC_ASSERT(reparsed.has_value());
        auto second = convert(*reparsed, kParams, collections, rule);
        RC_ASSERT(second.has_value());
        RC_LOG() << "  again: " << second->expr().to_string() << "\n";
        RC_ASSERT(second->expr() == first->expr());
        RC_ASSERT(second->inner().id_guard == first->inner().id_guard);
        // Fields that folding removed (a = NULL is MISSING) stay recorded by the first conversion.
        for (const auto& [name, type] : second->inner().only_top_paths) {
          RC_ASSERT(first->inner().only_top_paths.contains(name));
          RC_ASSERT(first->inner().only_top_paths.at(name) == type);
        }
      },
      3'000);
  // Enough generated trees must reach the comparison, or the property says little.
  EXPECT_GT(converted, 300);
}

TEST(ConvertProperty, CompilePrintParseCompileIsStable) { check_round_trip({}, zql_shared::OnUnknownType::Register); }

// Typed paths: the generator's names declared as a map (with nested fields), an attachment and
// counters in the one collection in scope.
TEST(ConvertProperty, TypedPathsReadBack) {
  ast::Collection term;
  term.name = ast::Ident::from("docs");
  term.def.emplace("a", ast::CrdtType(ast::CrdtType::Map{{{"b", ast::CrdtType(ast::CrdtType::Register{})},
                                                          {"tags", ast::CrdtType(ast::CrdtType::Map{})}}}));
  term.def.emplace("doc", ast::CrdtType(ast::CrdtType::Attachment{}));
  term.def.emplace("x_y", ast::CrdtType(ast::CrdtType::Counter{}));
  term.def.emplace("c1", ast::CrdtType(ast::CrdtType::StCounter{}));
  static const Parameters kNone;
  const std::vector<resolver::Collection> one{*resolver::try_from_ast(std::move(term), zql_shared::OnUnknownType::LatestVariant, kNone)};
  check_round_trip(one, zql_shared::OnUnknownType::LatestVariant);
  check_round_trip(one, zql_shared::OnUnknownType::Register);
}

}  // namespace
}  // namespace zelto::zql::resolver
