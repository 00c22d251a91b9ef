#include "zql/execution/relational/joins/value_scan.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/test_sink.h"
#include "runtime/test_util.h"
#include "types/value/value.h"
#include "types/value/value_json.h"
#include "zql/request/request.h"
#include "zql/access/testing/fake_store_access.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/relational/relational_operators.h"
#include "zql/execution/testing/fake_exchange.h"
#include "zql/execution/testing/operator_fixture.h"
#include "zql/plan/relational/value_scan.h"
#include "zql/value/item.h"

namespace zelto::zql::execution::relational {
namespace {

using exchange::SendOutcome;
using execution::testing::FakeReceiver;
using execution::testing::FakeSender;
using types::Value;

constexpr std::uint64_t kScanId = 11;
const std::string kMissingEos = "operator closed sender without a prior EOS; sending internal error";

Value json(const std::string& text) { return *Value::from_json_str(text); }
value::Item value_scan_row(const std::string& text) { return *value::Item::from_object(json(text).object_ref()); }

std::shared_ptr<const plan::value_scan::ValueScanOperator> node(std::vector<Value> values,
                                                                std::optional<std::string> alias = std::nullopt) {
  auto n = std::make_shared<plan::value_scan::ValueScanOperator>();
  n->id = kScanId;
  n->values = std::move(values);
  n->alias = std::move(alias);
  return n;
}

// A row as "name=value" per part in part order; "EOS" for the end of stream.
std::string render(const value::Item& r) {
  if (r.is_eos()) return "EOS";
  std::string out;
  for (const auto& [name, part] : r.parts()) {
    if (!out.empty()) out += " ";
    out += name + "=" + types::to_json_string(*r.field_as_value(name));
  }
  return out;
}
std::vector<std::string> render(const std::vector<value::Item>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(render(r));
  return out;
}

class ValueScanTest : public execution::testing::OperatorFixture {
 protected:
  void fresh() { fresh_request(); }

  std::unique_ptr<ValueScanOperator> make(std::shared_ptr<const plan::value_scan::ValueScanOperator> n) {
    return wire<ValueScanOperator>(std::move(n));
  }

  request::OpProfileData& profile() { return OperatorFixture::profile(kScanId); }
};

TEST_F(ValueScanTest, EveryValueBecomesACopyOfTheInputRowWithTheValueAdded) {
  struct Case {
    std::string name;
    std::vector<Value> values;
    std::optional<std::string> alias;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no values", {}, std::nullopt, {"EOS"}},
      {"scalars without alias", {Value(1), Value("s")}, std::nullopt,
       {R"(k="x" ($1)=1)", R"(k="x" ($1)="s")", "EOS"}},
      {"object members in key order", {json(R"({"b":2,"a":1})")}, std::nullopt, {R"(k="x" a=1 b=2)", "EOS"}},
      {"empty object adds nothing", {json("{}")}, std::nullopt, {R"(k="x")", "EOS"}},
      {"object under an alias", {json(R"({"b":2,"a":1})")}, "v", {R"(k="x" v={"a":1,"b":2})", "EOS"}},
      {"scalar under an alias", {Value(true)}, "v", {R"(k="x" v=true)", "EOS"}},
      {"member replaces the input part", {json(R"({"k":"y","z":0})")}, std::nullopt, {R"(k="y" z=0)", "EOS"}},
      {"alias replaces the input part", {Value(5)}, "k", {"k=5", "EOS"}},
  };
  for (const auto& c : cases) {
    fresh();
    auto op = make(node(c.values, c.alias));
    auto input = value_scan_row(R"({"k":"x"})");
    const auto input_id = input.id();
    input_->push_row(std::move(input));
    input_->end();
    run(*op);
    EXPECT_EQ(render(output_->rows), c.want) << c.name;
    for (std::size_t i = 0; i + 1 < output_->rows.size(); ++i) {
      EXPECT_EQ(output_->rows[i].id(), input_id) << c.name << " row " << i;
    }
    EXPECT_EQ(output_->resets, 1) << c.name;
    EXPECT_TRUE(output_->closed) << c.name;
    EXPECT_TRUE(output_->errors.empty()) << c.name;
    // An input closed before the operator started holds only the engine's start row: not a document.
    EXPECT_EQ(profile().documents_in.load(), 0u) << c.name;
    EXPECT_EQ(profile().documents_out.load(), c.values.size()) << c.name;
  }
}

// The start row has no parts: an object's members become the row's parts in key order, "_id"
// with its own value; a row whose "_id" names a document carries that id (a removal by ids reads
// it), the others keep the start row's id.
TEST_F(ValueScanTest, AnObjectOnTheStartRowGivesItsMembersAsTheParts) {
  auto op = make(node({json(R"({"z":1,"_id":"doc","f10":2,"f2":3})"), json("{}"), json(R"({"a":[1]})")}));
  auto start = value::Item::new_empty();
  const auto start_id = start.id();
  input_->push_row(std::move(start));
  input_->end();
  run(*op);
  EXPECT_EQ(render(output_->rows),
            (std::vector<std::string>{R"(_id="doc" f10=2 f2=3 z=1)", "", "a=[1]", "EOS"}));
  ASSERT_EQ(output_->rows.size(), 4u);
  EXPECT_EQ(output_->rows[0].id(), *value::to_id(types::Value("doc")));
  EXPECT_EQ(output_->rows[1].id(), start_id);
  EXPECT_EQ(output_->rows[2].id(), start_id);
  EXPECT_TRUE(output_->errors.empty());
}

TEST_F(ValueScanTest, EachInputRowEmitsTheWholeListAgain) {
  auto op = make(node({Value(1), Value(2)}));
  input_->push_row(value_scan_row(R"({"k":"x"})"));
  input_->push_row(value_scan_row(R"({"k":"y"})"));
  input_->end();
  run(*op);
  EXPECT_EQ(render(output_->rows), (std::vector<std::string>{R"(k="x" ($1)=1)", R"(k="x" ($1)=2)", "EOS",
                                                             R"(k="y" ($1)=1)", R"(k="y" ($1)=2)", "EOS"}));
  EXPECT_EQ(output_->resets, 2);
  EXPECT_EQ(profile().documents_out.load(), 4u);
  EXPECT_EQ(logged(kMissingEos), 0u);
}

TEST_F(ValueScanTest, RowsOfAnInputStillOpenAtStartCountAsDocumentsIn) {
  auto op = make(node({Value(1)}));
  // The input never ends; the consumer stops at the second end of stream.
  output_->stop_after_rows = 4;
  input_->push_row(value_scan_row(R"({"k":"x"})"));
  input_->push_row(value::Item::new_eos());
  input_->push_row(value_scan_row(R"({"k":"y"})"));
  run(*op);
  EXPECT_EQ(render(output_->rows), (std::vector<std::string>{R"(k="x" ($1)=1)", "EOS", "EOS", R"(k="y" ($1)=1)"}));
  EXPECT_EQ(profile().documents_in.load(), 2u);
  EXPECT_TRUE(input_->is_stopped());
}

TEST_F(ValueScanTest, InputEndOfStreamIsPassedOnAloneAndDoesNotCountAsOurs) {
  auto op = make(node({Value(1)}));
  input_->reset_state = false;
  input_->push_row(value::Item::new_eos());
  input_->end();
  run(*op);
  EXPECT_EQ(render(output_->rows), std::vector<std::string>{"EOS"});
  EXPECT_EQ(output_->resets, 1);
  EXPECT_EQ(profile().documents_in.load(), 0u);
  // The end of stream was not this operator's, so ending here owes the consumer one.
  EXPECT_EQ(error_texts(),
            std::vector<std::string>{"ZQL Internal execution error: operator value_scan closed without sending EOS"});
  EXPECT_EQ(logged(kMissingEos), 1u);
  EXPECT_TRUE(output_->closed);
}

TEST_F(ValueScanTest, ResetAnsweredToTheEndOfStreamResetsTheInputNotTheOutput) {
  auto op = make(node({Value(1)}));
  output_->answers = {SendOutcome::Delivered, SendOutcome::Reset};
  input_->push_row(value_scan_row(R"({"k":"x"})"));
  input_->end();
  run(*op);
  EXPECT_EQ(render(output_->rows), std::vector<std::string>{R"(k="x" ($1)=1)"});
  EXPECT_EQ(input_->resets(), 1);
  EXPECT_EQ(output_->resets, 0);
  EXPECT_TRUE(output_->closed);
  EXPECT_TRUE(output_->errors.empty());
}

TEST_F(ValueScanTest, ResetInTheMiddleAbandonsThePassAndTheNextRowStartsOver) {
  auto op = make(node({Value(1), Value(2), Value(3)}));
  output_->answers = {SendOutcome::Delivered, SendOutcome::Reset};
  input_->push_row(value_scan_row(R"({"k":"x"})"));
  input_->push_row(value_scan_row(R"({"k":"y"})"));
  input_->end();
  run(*op);
  EXPECT_EQ(render(output_->rows), (std::vector<std::string>{R"(k="x" ($1)=1)", R"(k="y" ($1)=1)",
                                                             R"(k="y" ($1)=2)", R"(k="y" ($1)=3)", "EOS"}));
  EXPECT_EQ(input_->resets(), 1);
  EXPECT_EQ(output_->resets, 1);
  EXPECT_EQ(profile().documents_out.load(), 4u);
}

TEST_F(ValueScanTest, ConsumerStopInTheMiddleEndsAtOnceAndStopsTheInput) {
  auto op = make(node({Value(1), Value(2), Value(3)}));
  output_->stop_after_rows = 1;
  input_->push_row(value_scan_row(R"({"k":"x"})"));
  run(*op);  // the input never ends: only the stop can end the loop
  EXPECT_EQ(render(output_->rows), std::vector<std::string>{R"(k="x" ($1)=1)"});
  EXPECT_FALSE(output_->closed);
  EXPECT_TRUE(input_->is_stopped());
  EXPECT_TRUE(output_->errors.empty());
  EXPECT_EQ(logged(kMissingEos), 0u);
}

TEST_F(ValueScanTest, StoppedAtTheEndOfStreamLogsBothLines) {
  auto op = make(node({}));
  output_->answers = {SendOutcome::Stopped};
  input_->push_row(value_scan_row(R"({"k":"x"})"));
  input_->push_row(value_scan_row(R"({"k":"y"})"));
  input_->end();
  run(*op);
  EXPECT_TRUE(output_->rows.empty());
  EXPECT_EQ(input_->receives(), 1);
  EXPECT_EQ(logged("Failed to send EOS"), 1u);
  EXPECT_EQ(logged("Failed to send EOS item"), 1u);
  EXPECT_EQ(logged(kMissingEos), 0u);
}

TEST_F(ValueScanTest, UpstreamErrorIsForwardedAndEndsTheOperator) {
  auto op = make(node({Value(1)}));
  input_->reset_state = true;
  input_->push(std::unexpected(Error(zql_shared::EvalError::internal_execution_error("upstream failed"))));
  input_->push_row(value_scan_row(R"({"k":"x"})"));
  input_->end();
  run(*op);
  EXPECT_TRUE(output_->rows.empty());
  EXPECT_EQ(error_texts(), std::vector<std::string>{"ZQL Internal execution error: upstream failed"});
  EXPECT_TRUE(output_->closed);
}

TEST_F(ValueScanTest, BuiltForValueScanNodes) {
  OperatorParts parts;
  parts.node = node({Value(1)});
  parts.output = std::make_unique<FakeSender>();
  parts.input = std::make_unique<FakeReceiver>();
  EXPECT_NE(dynamic_cast<ValueScanOperator*>(build_relational_operator(parts).get()), nullptr);
}

}  // namespace
}  // namespace zelto::zql::execution::relational
