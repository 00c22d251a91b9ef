// Helpers of the statement grammar's tests: parse a whole text, print what came back.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zql_parser/parser.h"
#include "zql_shared/ast/format.h"

namespace zelto::zql_parser::statement_test {

inline const ZeltoQLDialect kDialect;
inline const ZeltoQLDialectV4 kDialectV4;

// The whole text as one statement (a tokenizer failure comes back as the error).
inline std::expected<ast::Statement, ParserError> parse(std::string_view text, const Dialect& dialect = kDialect) {
  auto parser = Parser(dialect).try_with_sql(text);
  if (!parser) return std::unexpected(parser.error());
  return parser->parse_isolated_statement();
}

// The text's SELECT, or a failed test.
inline ast::Query parse_select(std::string_view text) {
  auto statement = parse(text);
  if (!statement) {
    ADD_FAILURE() << text << ": " << statement.error();
    return {};
  }
  const ast::Query* query = statement->get_if<ast::Query>();
  if (query == nullptr) {
    ADD_FAILURE() << text << ": not a SELECT";
    return {};
  }
  return *query;
}

// The error text of a text that must fail ("" and a failed test when it parses).
inline std::string parse_error(std::string_view text) {
  auto statement = parse(text);
  if (statement) {
    ADD_FAILURE() << text << ": parsed";
    return "";
  }
  return statement.error().to_string();
}

}  // namespace zelto::zql_parser::statement_test
