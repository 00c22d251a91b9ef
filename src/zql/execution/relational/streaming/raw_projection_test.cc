/*
 * Runs the RAW projection over hand-built expressions and compares what it sends as short text
 * lines holding id, part names and fields. Beside the rows, the tests check the profile counts,
 * which tell a row dropped for having no object from one dropped because its evaluation failed.
 */
#include "zql/execution/relational/streaming/raw_projection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "types/value/value.h"
#include "types/value/value_json.h"
#include "zql/request/request.h"
#include "zql/execution/relational/relational_operators.h"
#include "zql/execution/testing/fake_exchange.h"
#include "zql/execution/testing/operator_fixture.h"
#include "zql/plan/relational/raw_projection.h"

namespace zelto::zql::execution::relational {
namespace {

using execution::testing::FakeReceiver;
using execution::testing::FakeSender;
using types::Value;
using SE = zql_shared::ScalarExpr;

constexpr std::uint64_t kRawId = 31;

value::Item raw_projection_row(const std::string& json) { return execution::testing::row_from_json(json); }

SE member(const std::string& name) {
  return SE::MaterializeCrdt{"", {{name, std::nullopt}}, {}, zql_shared::OnUnknownType::Register};
}

// Sets the id that profile() looks up, so the counts checked below belong to this operator.
std::shared_ptr<const plan::raw_projection::RawProjectionOperator> raw_node(SE expression) {
  auto node = std::make_shared<plan::raw_projection::RawProjectionOperator>();
  node->id = kRawId;
  node->expression = std::move(expression);
  return node;
}

// A row as "<document id> <fields as JSON>", or "EOS".
std::string describe(const value::Item& item) {
  if (item.is_eos()) return "EOS";
  std::string names;
  // Each name is followed by a comma, and no names leave an empty string. The expected text of an
  // empty object therefore has two spaces in a row: "r1", then {}.
  for (const auto& [name, part] : item.parts()) names += name + ",";
  return types::to_json_string(item.id_as_value()) + " " + names + " " + types::to_json_string(Value(item.to_value_object()));
}

class RawProjectionTest : public execution::testing::OperatorFixture {
 protected:
  // No end of stream is added here; callers put it among the rows, which lets one call cover
  // several runs.
  std::vector<std::string> project(SE expression, std::vector<value::Item> rows) {
    op_ = wire<RawProjectionOperator>(raw_node(std::move(expression)));
    for (auto& r : rows) input_->push_row(std::move(r));
    input_->end();
    run(*op_);
    EXPECT_TRUE(output_->errors.empty());
    EXPECT_TRUE(output_->closed);
    std::vector<std::string> out;
    for (const auto& r : output_->rows) out.push_back(describe(r));
    return out;
  }

  request::OpProfileData& profile() { return OperatorFixture::profile(kRawId); }

  std::unique_ptr<RawProjectionOperator> op_;
};

TEST_F(RawProjectionTest, AnObjectBecomesTheRowUnderTheReceivedId) {
  struct Case {
    std::string name;
    SE expression;
    std::vector<std::string> want;
    // The number of data rows that should be delivered, not counting the end of stream.
    std::uint64_t out;
  };
  // The inner "_id" is replaced by the received row's id; the other fields of the row go.
  const std::string object_row = R"({"_id":"r1","o":{"b":1,"_id":"inner","a":{"x":[2]}},"n":5,"s":"t"})";
  // An "_id" field is replaced when the object has one but is not added when it lacks one: the
  // empty object keeps the id "r1" and shows no fields.
  const Case cases[] = {
      {"object", member("o"), {R"("r1" _id,a,b, {"_id":"r1","a":{"x":[2]},"b":1})", "EOS"}, 1},
      {"empty object", SE::literal(*Value::from_json_str("{}")), {R"("r1"  {})", "EOS"}, 1},
      {"MISSING", member("absent"), {"EOS"}, 0},
      {"number", member("n"), {"EOS"}, 0},
      {"string", member("s"), {"EOS"}, 0},
      {"NULL", SE::literal(Value()), {"EOS"}, 0},
  };
  for (const auto& c : cases) {
    // The cases share one operator id, so a new request is needed for the counts to start from
    // zero.
    fresh_request();
    EXPECT_EQ(project(c.expression, {raw_projection_row(object_row), value::Item::new_eos()}), c.want) << c.name;
    EXPECT_EQ(profile().documents_in.load(), 1u) << c.name;
    EXPECT_EQ(profile().documents_out.load(), c.out) << c.name;
    // A result that is not an object drops the row without counting as a failure.
    EXPECT_EQ(profile().evaluation_errors.load(), 0u) << c.name;
  }
}

// The first run holds rows a and b, the second holds c. All three fail, so the profile counts 3
// errors while the request logs a single warning.
TEST_F(RawProjectionTest, AFailureDropsTheRowAndIsCountedOnce) {
  // NOT of an object fails; the run goes on, and the next run too.
  auto sent = project(SE(SE::Not{member("o")}), {raw_projection_row(R"({"_id":"a","o":{"x":1}})"), raw_projection_row(R"({"_id":"b","o":{"x":2}})"),
                                                 value::Item::new_eos(), raw_projection_row(R"({"_id":"c","o":{}})"),
                                                 value::Item::new_eos()});
  // A run that loses all its rows still passes on its end of stream.
  EXPECT_EQ(sent, (std::vector<std::string>{"EOS", "EOS"}));
  EXPECT_EQ(profile().documents_in.load(), 3u);
  EXPECT_EQ(profile().evaluation_errors.load(), 3u);
  EXPECT_EQ(logged("RAW projection failed to evaluate; the row is dropped"), 1u);
  EXPECT_EQ(output_->resets, 2);
}

// Only the choice of class is checked; the fake ends are there to complete the parts and no row is
// run.
TEST_F(RawProjectionTest, BuiltForItsPlanKind) {
  OperatorParts parts;
  parts.node = raw_node(member("o"));
  parts.output = std::make_unique<FakeSender>();
  parts.input = std::make_unique<FakeReceiver>();
  EXPECT_TRUE(dynamic_cast<RawProjectionOperator*>(build_relational_operator(parts).get()));
}

}  // namespace
}  // namespace zelto::zql::execution::relational
