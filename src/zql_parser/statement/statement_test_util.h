// Helpers of the statement grammar's tests: a whole text's SELECT, or its error.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zql_parser/frame/parser.h"
#include "zql_parser/modification/dml_test_util.h"
#include "zql_shared/ast/format.h"

namespace zelto::zql_parser::statement_test {

using dml_testing::parse;
inline const Dialect& kDialect = dml_testing::kBase;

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
