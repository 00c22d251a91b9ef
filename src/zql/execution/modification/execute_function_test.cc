/*
 * Checks the operator from the outside: each case builds a plan node, runs the operator between
 * the fixture's input and output, and looks at the row or error that arrives. run_call carries
 * most cases and also checks the stream's end, the unread input and the delivered count. The
 * stopped consumer is wired by hand because its output must be stopped before the run.
 * Store-backed functions run in a child process, which reports back through its exit code and
 * error stream.
 */
#include "zql/execution/modification/execute_function.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "types/value/value.h"
#include "types/value/value_json.h"
#include "zql/request/request.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/testing/operator_fixture.h"
#include "zql/expression/async_expression.h"
#include "zql/plan/modification/execute_function.h"
#include "zql/value/item.h"

namespace zelto::zql::execution::modification {
namespace {

using async_expression::EvalResult;
using async_expression::EvalValue;
using types::Value;
using zql_shared::ScalarExpr;

// Ties the plan node to its profile: the operator counts under node->id, and the tests read the
// count back with this value.
constexpr std::uint64_t kId = 5;

ScalarExpr lit(Value v) { return ScalarExpr::literal(std::move(v)); }
Value execute_function_json(const std::string& text) { return *Value::from_json_str(text); }

// Builds the plan node directly, with no parser involved, so a test can give names and argument
// counts that resolution must reject.
std::shared_ptr<const plan::execute_function::ExecuteFunctionOperator> call(std::string name,
                                                                           std::vector<ScalarExpr> args) {
  auto n = std::make_shared<plan::execute_function::ExecuteFunctionOperator>();
  n->id = kId;
  n->function = zql_shared::ast::Ident::from(name);
  for (auto& a : args) n->args.emplace_back(std::move(a));
  return n;
}

// The single row, as its JSON object, and its id; or the error texts.
struct Outcome {
  // Stays empty when no row arrived, which the error cases check.
  std::string row;
  std::string id;
  std::vector<std::string> errors;
};

class ExecuteFunctionTest : public execution::testing::OperatorFixture {
 protected:
  // Each call gets a new request and a new operator, so the count compared at the end belongs to
  // this call alone and several calls can follow one another in a test.
  Outcome run_call(std::string name, std::vector<ScalarExpr> args) {
    fresh_request();
    auto op = wire<ExecuteFunctionOperator>(call(std::move(name), std::move(args)));
    run(*op);
    Outcome out;
    out.errors = error_texts();
    // Allows zero rows too, as a failed call sends only an error.
    EXPECT_LE(output_->rows.size(), 1u);
    if (!output_->rows.empty()) {
      out.row = types::to_json_string(Value(output_->rows[0].to_value_object()));
      out.id = output_->rows[0].id().to_string();
    }
    // One row or one error, then the stream is closed without an end of stream; the input is
    // never read.
    EXPECT_TRUE(output_->closed);
    EXPECT_EQ(input_->receives(), 0);
    // Holds for errors as well: no row, so a count of 0.
    EXPECT_EQ(profile(kId).documents_out.load(), output_->rows.size());
    return out;
  }
};

TEST_F(ExecuteFunctionTest, BuiltInResultsBecomeOneRow) {
  struct Case {
    std::string name;
    std::vector<ScalarExpr> args;
    // Compared as exact text, so 3.0 also pins that rounding 2.5 gives a floating-point value.
    std::string row;
    std::string id;  // empty: a fresh id
  };
  const std::vector<Case> cases = {
      {"upper", {lit(Value("abc"))}, R"({"result":"ABC"})", ""},
      // The name's case does not matter.
      {"UpPeR", {lit(Value("abc"))}, R"({"result":"ABC"})", ""},
      {"round", {lit(Value(2.5))}, R"({"result":3.0})", ""},
      // MISSING is null.
      {"missingif", {lit(Value(1)), lit(Value(1))}, R"({"result":null})", ""},
      // An object is the row; its "_id" is the row's id.
      {"deserialize_json", {lit(Value(R"({"_id":"k1","a":[1]})"))}, R"({"_id":"k1","a":[1]})", "\"k1\""},
      {"deserialize_json", {lit(Value(R"({"a":1})"))}, R"({"a":1})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " -> " + c.row);
    auto got = run_call(c.name, c.args);
    EXPECT_TRUE(got.errors.empty()) << got.errors.front();
    EXPECT_EQ(got.row, c.row);
    // A fresh id cannot be known beforehand, so those cases check only the row.
    if (!c.id.empty()) {
      EXPECT_EQ(got.id, c.id);
    }
  }
}

TEST_F(ExecuteFunctionTest, ObjectWithAnIdThatIsNoIdKeepsTheMemberUnderAFreshRowId) {
  // 400 characters is too long for an id here, so from_object fails and result_row takes its
  // fallback: the member is taken out, a fresh id is made, and the member is put back.
  const std::string object = R"({"_id":")" + std::string(400, 'x') + R"(","a":1})";
  auto got = run_call("deserialize_json", {lit(Value(object))});
  ASSERT_TRUE(got.errors.empty()) << got.errors.front();
  // Both sides are parsed first, so values are compared and not the spelling of the text.
  EXPECT_EQ(execute_function_json(got.row), execute_function_json(object));
  // The id is rendered as JSON, so the long string used as the row id would measure 400 characters
  // plus 2 quotes, 402.
  EXPECT_NE(got.id.size(), 402u);
}

TEST_F(ExecuteFunctionTest, ResolutionAndArityErrorsNameTheFunctionAsWritten) {
  struct Case {
    std::string name;
    std::size_t args;
    std::string error;
  };
  // One case for the failed lookup and one for each side of the range: 3 is above round's 2, and 0
  // is below upper's 1. Mixed-case names show that the message repeats the statement's spelling.
  const Case cases[] = {
      {"No_Such_Fn", 0, "ZQL Internal execution error: unknown function 'No_Such_Fn'"},
      {"ROUND", 3, "ZQL Internal execution error: function 'ROUND' called with 3 argument(s), expected between 1 and 2"},
      {"upper", 0, "ZQL Internal execution error: function 'upper' called with 0 argument(s), expected between 1 and 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The literals only supply a count; the arity check comes before evaluation, so their type
    // does not matter.
    auto got = run_call(c.name, std::vector<ScalarExpr>(c.args, lit(Value(1))));
    EXPECT_EQ(got.errors, std::vector<std::string>{c.error});
    EXPECT_TRUE(got.row.empty());
  }
}

TEST_F(ExecuteFunctionTest, ArgumentThatFailsToEvaluateIsTheError) {
  // A field has no document to be read from.
  auto got = run_call("upper", {ScalarExpr::field({"a"})});
  // Checks that there is one error without fixing its wording, which comes from the evaluator.
  ASSERT_EQ(got.errors.size(), 1u);
  EXPECT_TRUE(got.row.empty());
}

TEST_F(ExecuteFunctionTest, StoppedConsumerTakesNothingAndTheInputIsStopped) {
  // Covers both sends in execute: "upper" yields a row and "no_such" an error, and the consumer
  // must receive neither.
  for (bool error : {false, true}) {
    SCOPED_TRACE(error);
    fresh_request();
    auto op = wire<ExecuteFunctionOperator>(call(error ? "no_such" : "upper", {lit(Value("a"))}));
    output_->refuse_errors = true;
    // Stopped before the run, so the very first send already meets a consumer that has finished.
    output_->stop();
    run(*op);
    EXPECT_TRUE(output_->rows.empty());
    EXPECT_TRUE(output_->errors.empty());
    // Comes from the last branch but one in execute, which passes the output's stop on to the
    // input.
    EXPECT_TRUE(input_->is_stopped());
    EXPECT_EQ(profile(kId).documents_out.load(), 0u);
  }
}

// Store-backed functions live in a process-wide registry that can be filled once, with one
// store context type. Other tests of this binary fill it with theirs, so these run in a child
// process of their own.
class StoreFunction final : public async_expression::AsyncScalarFunction<std::shared_ptr<ExecutionContext>> {
 public:
  // kind picks the behaviour in eval: "fail" and "upper" have their own answers, and any other
  // kind returns an object.
  explicit StoreFunction(std::string kind) : kind_(std::move(kind)) {}
  runtime::Task<EvalResult> eval(std::vector<EvalValue> args, std::shared_ptr<ExecutionContext> store) const override {
    // Shows that the operator hands its execution context through to the function; without one,
    // every call would end in this error.
    if (!store) co_return std::unexpected(zql_shared::EvalError::internal_execution_error("no store context"));
    if (kind_ == "fail") co_return std::unexpected(zql_shared::EvalError::internal_execution_error("store refused"));
    // Differs from the built-in's answer on purpose: if this function were chosen over the
    // built-in, the row would hold this text instead of "X".
    if (kind_ == "upper") co_return EvalValue(Value("from the store"));
    Value::Object object{{"_id", Value("doc-1")}};
    // An absent or MISSING argument leaves "arg" out, so a call without arguments gives just the
    // "_id".
    if (!args.empty() && !args[0].is_missing()) object.insert_or_assign("arg", *args[0].get());
    co_return EvalValue(Value(std::move(object)));
  }
  std::int32_t min_args() const override { return 0; }
  // Makes a call with two arguments fail in the operator's range check, before eval is reached.
  std::int32_t max_args() const override { return 1; }
  bool deterministic() const override { return false; }
  bool allows_index_scan_on_args() const override { return false; }
  // With side effects: only EXECUTE FUNCTION may run it.
  bool is_read_only() const override { return false; }

 private:
  std::string kind_;
};

TEST_F(ExecuteFunctionTest, StoreBackedFunctions) {
  // In this style the child starts the test binary again and runs only this test, so it meets a
  // registry that other tests have not filled.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        async_expression::FunctionDictionary<std::shared_ptr<ExecutionContext>> functions;
        functions.emplace("Store_Doc", std::make_unique<StoreFunction>("doc"));
        functions.emplace("store_fail", std::make_unique<StoreFunction>("fail"));
        // Also a built-in's name: the built-in wins.
        functions.emplace("upper", std::make_unique<StoreFunction>("upper"));
        if (async_expression::register_internal_functions(std::move(functions))) {
          // A truthy result means registration failed. Status 2 tells this apart from failed
          // expectations, which exit with 1.
          std::cerr << "registry already filled\n";
          std::exit(2);
        }
        int failures = 0;
        auto expect = [&](const Outcome& got, const std::string& row, const std::string& error) {
          std::string got_error = got.errors.empty() ? std::string() : got.errors.front();
          // An empty expected row means that no row may have arrived; otherwise both rows are
          // compared as parsed values. The error must match in either case, so an unexpected one
          // fails even when the row is right.
          if ((row.empty() ? got.row.empty() : execute_function_json(got.row) == execute_function_json(row)) && got_error == error) return;
          std::cerr << "got row '" << got.row << "' error '" << got_error << "', want '" << row << "' / '" << error
                    << "'\n";
          // Counted because the parent sees only the exit status and the error stream. Failed
          // expectations inside run_call are caught separately, by HasFailure before the exit.
          ++failures;
        };
        auto doc = run_call("STORE_DOC", {lit(Value(7))});
        expect(doc, R"({"_id":"doc-1","arg":7})", "");
        if (doc.id != "\"doc-1\"") ++failures;
        expect(run_call("store_doc", {}), R"({"_id":"doc-1"})", "");
        expect(run_call("store_fail", {}), "", "ZQL Internal execution error: store refused");
        expect(run_call("store_doc", {lit(Value(1)), lit(Value(2))}), "",
               "ZQL Internal execution error: function 'store_doc' called with 2 argument(s), expected between 0 "
               "and 1");
        expect(run_call("upper", {lit(Value("x"))}), R"({"result":"X"})", "");
        if (failures != 0 || ::testing::Test::HasFailure()) std::exit(1);
        std::cerr << "store functions ok\n";
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "store functions ok");
}

}  // namespace
}  // namespace zelto::zql::execution::modification
