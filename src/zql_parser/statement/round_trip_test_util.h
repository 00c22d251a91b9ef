// The printed form of a parsed text read back: the parser's tests and the round-trip fuzz harness
// check with it that every statement and expression the parser accepts prints as a text that
// parses again into the same tree.
//
// "The same tree" leaves out what printing drops on purpose: the parentheses the printer puts
// around every binary operation read back as a Nested node the first tree may not have had, and a
// query's directive map is not printed. The second reading must then be a fixed point: its print
// parses into exactly itself. Those parentheses also cost nesting levels that the first text did
// not spend (a right operand read without them takes no level), so a print that runs out of the
// parser's recursion budget is no fault of the printer.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zql_parser/frame/parser.h"
#include "zql_shared/ast/visitor.h"

namespace zelto::zql_parser::round_trip {

namespace ast = zql_shared::ast;

namespace detail {

// Drops a Nested node around a binary operation and the directives of nested queries, in place.
// The walk only offers const nodes; every tree it is given here is the caller's own copy.
class Normaliser final : public ast::Visitor<int> {
 public:
  ast::ControlFlow<int> post_visit_expr(const ast::Expr& e) override {
    auto& node = const_cast<ast::Expr&>(e);
    if (auto* n = node.get_if<ast::Expr::Nested>(); n != nullptr && n->expr->is<ast::Expr::BinaryOp>()) {
      ast::Expr inner = std::move(*n->expr);
      node = std::move(inner);
    } else if (auto* s = node.get_if<ast::Expr::Subquery>()) {
      s->query->directives.reset();
    } else if (auto* x = node.get_if<ast::Expr::Exists>()) {
      x->subquery->directives.reset();
    } else if (auto* a = node.get_if<ast::Expr::ArraySubquery>()) {
      a->query->directives.reset();
    }
    return ast::ControlFlow<int>::Continue();
  }
};

inline bool deeper(const ParserError& e) { return e.kind() == ParserError::Kind::RecursionLimitExceeded; }

}  // namespace detail

inline ast::Query normalised(ast::Query q) {
  q.directives.reset();
  detail::Normaliser n;
  (void)ast::visit(q, n);
  return q;
}

inline ast::Expr normalised(ast::Expr e) {
  detail::Normaliser n;
  (void)ast::visit(e, n);
  return e;
}

// Parses `text` as a statement; for a SELECT, prints it and checks the round trip. Returns what
// went wrong, or nothing (also when `text` does not parse, or is not a SELECT).
inline std::optional<std::string> check_statement(std::string_view text, const Dialect& dialect) {
  const auto parse = [&dialect](std::string_view t) -> std::expected<ast::Statement, ParserError> {
    auto parser = Parser(dialect).try_with_sql(t);
    if (!parser) return std::unexpected(parser.error());
    return parser->parse_isolated_statement();
  };
  auto first = parse(text);
  if (!first) return std::nullopt;
  const ast::Query* q1 = first->get_if<ast::Query>();
  if (q1 == nullptr) return std::nullopt;
  const std::string printed = ast::to_string(*q1);
  auto second = parse(printed);
  if (!second && detail::deeper(second.error())) return std::nullopt;
  if (!second) return "the print " + printed + " does not parse: " + second.error().to_string();
  const ast::Query* q2 = second->get_if<ast::Query>();
  if (q2 == nullptr) return "the print " + printed + " is not a SELECT";
  if (normalised(*q1) != normalised(*q2)) {
    return "the print " + printed + " parses into another tree, printed " + ast::to_string(*q2);
  }
  const std::string again = ast::to_string(*q2);
  auto third = parse(again);
  if (!third && detail::deeper(third.error())) return std::nullopt;
  if (!third || third->get_if<ast::Query>() == nullptr || *third->get_if<ast::Query>() != *q2) {
    return "the print " + again + " of the reading of " + printed + " does not read back as itself";
  }
  return std::nullopt;
}

// The same for a stand-alone expression.
inline std::optional<std::string> check_expr(std::string_view text, const Dialect& dialect) {
  const auto parse = [&dialect](std::string_view t) -> std::expected<ast::Expr, ParserError> {
    auto parser = Parser(dialect).try_with_sql(t);
    if (!parser) return std::unexpected(parser.error());
    return parser->parse_isolated_expr();
  };
  auto first = parse(text);
  if (!first) return std::nullopt;
  const std::string printed = ast::to_string(*first);
  auto second = parse(printed);
  if (!second && detail::deeper(second.error())) return std::nullopt;
  if (!second) return "the print " + printed + " does not parse: " + second.error().to_string();
  if (normalised(*first) != normalised(*second)) {
    return "the print " + printed + " parses into another tree, printed " + ast::to_string(*second);
  }
  const std::string again = ast::to_string(*second);
  auto third = parse(again);
  if (!third && detail::deeper(third.error())) return std::nullopt;
  if (!third || *third != *second) {
    return "the print " + again + " of the reading of " + printed + " does not read back as itself";
  }
  return std::nullopt;
}

}  // namespace zelto::zql_parser::round_trip
