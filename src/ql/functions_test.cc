// The standard functions against an outside implementation of the same function library
// (python3-jmespath), on the cases where the two languages agree: function calls over fields
// of a document, with string literals only (numbers and other literals are written
// differently in the two languages, so they come from the document).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ql/eval_value.h"
#include "ql/expression.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "types/value/value_json.h"

namespace zelto::ql {
namespace {

// One call and the document it runs on. The expression must be valid in both languages, and the
// document must be valid JSON because it is pasted unquoted into the input file.
struct Case {
  const char* expr;
  const char* doc;
};

// Our result as JSON, or "error".
std::string ours(const Case& c) {
  auto e = Expression::compile_old_builder_query(c.expr);
  // The script looks for this prefix and leaves such text undecoded. It can never equal the
  // outside result "error", so an expression that fails to parse here is reported as a difference.
  if (!e) return "parse error: " + e.error().text();
  auto doc = types::Value::from_json_str(c.doc);
  if (!doc) return "bad document";
  eval::EvalContext ctx{&*doc, c.expr, &jmespath_ext::Runtime::get()};
  auto r = eval::eval_raw_old_builder_query(*doc, *e->main().old_builder_query()->ast, ctx);
  // Every evaluation error becomes the same word, matching the script's own except branch. The
  // test therefore checks that both sides fail, not that they fail for the same reason.
  if (!r) return "error";
  return types::to_json_string(*r);
}

// Evaluates each case here, writes expression, document and result to one JSON file, and has a
// single Python process evaluate them all again. The script prints only disagreements, so one run
// lists every mismatch.
TEST(FunctionsOracleTest, StandardFunctionsAgreeWithTheOutsideLibrary) {
  // Besides ordinary results, the cases cover wrong argument types, wrong argument counts, empty
  // arrays, nulls, and text outside ASCII, where characters and bytes differ in number.
  const Case cases[] = {
      {"abs(n)", R"({"n": -3})"},
      {"abs(x)", R"({"x": -2.5})"},
      {"abs(s)", R"({"s": "x"})"},
      {"abs(n, n)", R"({"n": 1})"},
      {"avg(a)", R"({"a": [1, 2]})"},
      {"avg(a)", R"({"a": []})"},
      {"avg(a)", R"({"a": [1, "x"]})"},
      {"ceil(x)", R"({"x": 1.2})"},
      {"floor(x)", R"({"x": -1.2})"},
      {"ceil(s)", R"({"s": "1"})"},
      {"contains(a, n)", R"({"a": [1, 2, 3], "n": 2})"},
      {"contains(a, n)", R"({"a": [1, 2, 3], "n": 2.0})"},
      {"contains(a, o)", R"({"a": [{"k": [1]}], "o": {"k": [1]}})"},
      {"contains(name, 'nn')", R"({"name": "Ann"})"},
      {"contains(name, 'x')", R"({"name": "Ann"})"},
      {"contains(n, 'x')", R"({"n": 5})"},
      {"ends_with(name, 'nn')", R"({"name": "Ann"})"},
      {"starts_with(name, 'nn')", R"({"name": "Ann"})"},
      {"starts_with(n, 'a')", R"({"n": 1})"},
      {"join(', ', a)", R"({"a": ["x", "y", "z"]})"},
      {"join(', ', a)", R"({"a": []})"},
      {"join(', ', a)", R"({"a": ["x", 1]})"},
      {"keys(o)", R"({"o": {"a": 1, "b": 2}})"},
      {"keys(a)", R"({"a": [1]})"},
      {"values(o)", R"({"o": {"a": 1, "b": [2]}})"},
      {"length(s)", R"({"s": "h\u00e9llo \ud83d\ude00"})"},
      {"length(a)", R"({"a": [1, 2, 3]})"},
      {"length(o)", R"({"o": {"a": 1}})"},
      {"length(n)", R"({"n": 5})"},
      {"max(a)", R"({"a": [3, 9.5, -1]})"},
      {"max(a)", R"({"a": ["b", "abc", "c"]})"},
      {"max(a)", R"({"a": []})"},
      {"max(a)", R"({"a": [1, "a"]})"},
      {"min(a)", R"({"a": [3, 9.5, -1]})"},
      {"min(a)", R"({"a": ["b", "abc", "c"]})"},
      {"merge(a, b)", R"({"a": {"x": 1, "y": 2}, "b": {"y": 3}})"},
      {"merge(a)", R"({"a": {}})"},
      {"merge(a, n)", R"({"a": {}, "n": 1})"},
      {"not_null(n, m, a)", R"({"n": null, "m": null, "a": [1]})"},
      {"not_null(n)", R"({"n": null})"},
      {"reverse(s)", R"({"s": "ab\u00e9"})"},
      {"reverse(a)", R"({"a": [1, "x", null]})"},
      {"reverse(n)", R"({"n": 1})"},
      {"sort(a)", R"({"a": [3, 1.5, -2, 10]})"},
      {"sort(a)", R"({"a": ["b", "B", "a", ""]})"},
      {"sort(a)", R"({"a": [1, "a"]})"},
      {"sum(a)", R"({"a": [1, 2.5, -4]})"},
      {"sum(a)", R"({"a": []})"},
      {"sum(a)", R"({"a": ["1"]})"},
      {"to_array(a)", R"({"a": [1]})"},
      {"to_array(o)", R"({"o": {"k": true}})"},
      {"to_number(s)", R"({"s": "2.0"})"},
      {"to_number(s)", R"({"s": "-17"})"},
      {"to_number(s)", R"({"s": "1e3"})"},
      {"to_number(s)", R"({"s": "abc"})"},
      {"to_number(b)", R"({"b": true})"},
      {"to_number(n)", R"({"n": 4.25})"},
      {"to_string(s)", R"({"s": "x"})"},
      {"to_string(o)", R"({"o": {"a": [1, 2.5, "x", null]}})"},
      {"to_string(n)", R"({"n": 12})"},
      {"type(s)", R"({"s": "x"})"},
      {"type(n)", R"({"n": 1.5})"},
      {"type(b)", R"({"b": false})"},
      {"type(a)", R"({"a": []})"},
      {"type(o)", R"({"o": {}})"},
      {"type(z)", R"({"z": null})"},
      // Nested calls and projections feeding calls.
      {"length(items[*].price)", R"({"items": [{"price": 1}, {"price": 2}]})"},
      {"sum(items[*].price)", R"({"items": [{"price": 1}, {"price": 2.25}]})"},
      {"join('-', reverse(sort(a)))", R"({"a": ["b", "c", "a"]})"},
      {"max(a[])", R"({"a": [[1, 7], 3, [4]]})"},
      {"length(nope(a))", R"({"a": 1})"},
  };
  std::string input = "[";
  for (const auto& c : cases) {
    // A size above 1 means that a case already follows the opening bracket, so a comma is due.
    if (input.size() > 1) input += ",";
    std::string json;
    types::append_json_string(json, c.expr);
    std::string ours_json;
    // The result is already JSON and is encoded again as a string. A string result keeps its inner
    // quotes, so a returned "error" stays distinct from the bare word that marks a failure.
    types::append_json_string(ours_json, ours(c));
    input += "{\"expr\":" + json + ",\"doc\":" + c.doc + ",\"ours\":" + ours_json + "}";
  }
  input += "]";
  test_support::TempDir dir("ql-functions");
  test_support::write_file(dir.file("cases.json"), input);
  // Python treats 2 and 2.0 as equal, so integer and float forms of a number agree. It also treats
  // True and 1 as equal, hence the separate check on bool, which looks at the outermost value
  // only.
  const std::string script = R"PY(
import json, sys, jmespath
for c in json.load(open(sys.argv[1])):
    try:
        want = jmespath.search(c["expr"], c["doc"])
    except Exception:
        want = "error"
    got = c["ours"] if c["ours"] == "error" or c["ours"].startswith("parse error") else json.loads(c["ours"])
    same = (got == want) and (type(got) is bool) == (type(want) is bool)
    if not same:
        print("%s on %s: ours %r, outside %r" % (c["expr"], json.dumps(c["doc"]), got, want))
)PY";
  // Empty output means full agreement; otherwise the failure shows the differing cases.
  EXPECT_EQ(test_support::run_python(script, test_support::shell_quote(dir.file("cases.json").string())), "");
}

}  // namespace
}  // namespace zelto::ql
