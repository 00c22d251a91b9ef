// Tests: the syntax tree of one statement from its text, as the resolvers receive it.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "zql_parser/frame/parser.h"
#include "zql_shared/ast/query.h"

namespace zelto::zql::testing {

// The V4 dialect when asked (it alone reads UPDATE's arrow mutators). A text that does not
// parse fails the test and gives an empty statement.
inline zql_shared::ast::Statement parse_statement(std::string_view text, bool v4 = false) {
  static const zql_parser::ZeltoQLDialect kDialect;
  static const zql_parser::ZeltoQLDialectV4 kDialectV4;
  const zql_parser::Dialect& dialect = v4 ? static_cast<const zql_parser::Dialect&>(kDialectV4)
                                          : static_cast<const zql_parser::Dialect&>(kDialect);
  auto parser = zql_parser::Parser(dialect).try_with_sql(text);
  EXPECT_TRUE(parser.has_value()) << text;
  if (!parser) return {};
  auto statement = parser->parse_isolated_statement();
  EXPECT_TRUE(statement.has_value()) << text << ": " << statement.error();
  return statement ? std::move(*statement) : zql_shared::ast::Statement();
}

// The statement's node of kind N (Query, Insert, CreateIndex, Statement::AlterSystem, ...);
// another kind fails the test and gives an empty node.
template <class N>
N parse_node(std::string_view text, bool v4 = false) {
  auto statement = parse_statement(text, v4);
  auto* node = statement.template get_if<N>();
  EXPECT_NE(node, nullptr) << text;
  return node ? std::move(*node) : N{};
}

}  // namespace zelto::zql::testing
