// Table and oracle helpers of the array and object function tests.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/run.h"
#include "types/value/value_json.h"
#include "zql_shared/scalar_expr/functions/func_name.h"
#include "zql_shared/scalar_expr/functions/functions.h"

namespace zelto::zql_shared::functions::collection_test {

// An argument written as JSON (1 is a U64, -1 an I64, 1.0 an F64), or "MISSING".
inline EvalValue arg(std::string_view text) {
  if (text == "MISSING") return EvalValue::missing();
  auto v = types::Value::from_json_str(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? EvalValue(std::move(*v)) : EvalValue::missing();
}

// The function registered under `name`, called as the evaluator calls it.
inline EvalResult call(std::string_view name, std::vector<EvalValue> args) {
  auto f = FuncName::lookup(name, false);
  if (!f) return std::unexpected(EvalError::internal_func_not_found(std::string(name)));
  return eval_function(*f, std::move(args), nullptr, false);
}

// The result as the tables write it: "MISSING", "ERR <function text>" or the JSON of the value.
inline std::string shown(const EvalResult& r) {
  if (!r) return "ERR " + r.error().field(0);
  if (r->is_missing()) return "MISSING";
  return types::to_json_string(*r->get());
}

struct Case {
  std::string_view name;
  std::vector<std::string> args;
  std::string_view want;
};

inline void run_table(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::vector<EvalValue> args;
    std::string written;
    for (const auto& a : c.args) {
      args.push_back(arg(a));
      written += a + " ";
    }
    EXPECT_EQ(shown(call(c.name, std::move(args))), c.want) << c.name << "(" << written << ")";
  }
}

// Runs a Python script that prints one JSON line [name, arguments, expected result] a case, and
// checks every case; at least `min_cases` must be printed.
inline void check_python_cases(const std::string& script, int min_cases) {
  std::istringstream lines(test_support::run_python(script));
  std::string line;
  int checked = 0;
  while (std::getline(lines, line)) {
    auto row = types::Value::from_json_str(line);
    ASSERT_TRUE(row) << line;
    const auto& parts = row->array_ref();
    std::vector<EvalValue> args;
    for (const types::Value& a : parts[1].array_ref()) args.emplace_back(a);
    EXPECT_EQ(shown(call(parts[0].string_ref(), std::move(args))), types::to_json_string(parts[2])) << line;
    ++checked;
  }
  EXPECT_GE(checked, min_cases);
}

}  // namespace zelto::zql_shared::functions::collection_test
