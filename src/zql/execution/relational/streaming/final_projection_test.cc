#include "zql/execution/relational/streaming/final_projection.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "types/value/value.h"
#include "types/value/value_json.h"
#include "zql/request/request.h"
#include "zql/execution/relational/streaming/projection.h"
#include "zql/execution/relational/relational_operators.h"
#include "zql/execution/testing/fake_exchange.h"
#include "zql/execution/testing/operator_fixture.h"
#include "zql/plan/relational/final_projection.h"

namespace zelto::zql::execution::relational {
namespace {

using exchange::SendOutcome;
using execution::testing::FakeReceiver;
using execution::testing::FakeSender;
using types::Value;

constexpr std::uint64_t kFinalId = 41;

// A row from a JSON object, with a projected object kept in it when one is given.
value::Item final_projection_row(const std::string& json, const std::string& projected = "") {
  auto item = execution::testing::row_from_json(json);
  if (!projected.empty()) item.set_value(std::string(kProjectionField), *Value::from_json_str(projected));
  return item;
}

std::shared_ptr<const plan::final_projection::FinalProjectionOperator> final_node(std::optional<std::string> part) {
  auto node = std::make_shared<plan::final_projection::FinalProjectionOperator>();
  node->id = kFinalId;
  node->part = std::move(part);
  return node;
}

// A row as "<document id> <field>=<JSON>;...", or "EOS".
std::string describe(const value::Item& item) {
  if (item.is_eos()) return "EOS";
  std::string out = types::to_json_string(item.id_as_value()) + " ";
  for (const auto& [name, part] : item.parts()) {
    const auto* m = part.if_materialised();
    out += name + "=" + (m != nullptr ? types::to_json_string(m->value) : std::string("<document>")) + ";";
  }
  return out;
}

class FinalProjectionTest : public execution::testing::OperatorFixture {
 protected:
  std::vector<std::string> shape(std::optional<std::string> part, std::vector<value::Item> rows,
                                 std::vector<SendOutcome> answers = {}) {
    op_ = wire<FinalProjectionOperator>(final_node(std::move(part)));
    output_->answers.assign(answers.begin(), answers.end());
    for (auto& r : rows) input_->push_row(std::move(r));
    input_->end();
    run(*op_);
    EXPECT_TRUE(output_->errors.empty());
    EXPECT_TRUE(output_->closed);
    std::vector<std::string> out;
    for (const auto& r : output_->rows) out.push_back(describe(r));
    return out;
  }

  request::OpProfileData& profile() { return OperatorFixture::profile(kFinalId); }

  std::unique_ptr<FinalProjectionOperator> op_;
};

TEST_F(FinalProjectionTest, ShapesEveryRowAndKeepsItsId) {
  struct Case {
    std::string name;
    std::optional<std::string> part;
    std::vector<std::string> want;
  };
  // Both runs of every case: a row with a projected object, then one with an auxiliary field of
  // another name and a field "src".
  auto rows = [] {
    auto second = final_projection_row(R"({"_id":"r2","src":{"k":2},"z":0})");
    second.set_value("$$(other)$$", Value(7));
    return std::vector<value::Item>{final_projection_row(R"({"_id":"r1","a":1,"b":2})", R"({"x":1})"), value::Item::new_eos(),
                                    std::move(second), value::Item::new_eos()};
  };
  const Case cases[] = {
      {"no name removes the auxiliary fields",
       std::nullopt,
       {R"("r1" _id="r1";a=1;b=2;)", "EOS", R"("r2" _id="r2";src={"k":2};z=0;)", "EOS"}},
      {"an empty name lifts the projected object",
       "",
       {R"("r1" $$(unnested)$$={"x":1};)", "EOS", R"("r2" _id="r2";src={"k":2};z=0;$$(other)$$=7;)", "EOS"}},
      {"an alias reduces the row to that field",
       "src",
       {R"("r1" _id="r1";a=1;b=2;$$(projection)$$={"x":1};)", "EOS", R"("r2" $$(unnested)$$={"k":2};)", "EOS"}},
  };
  for (const auto& c : cases) {
    fresh_request();
    EXPECT_EQ(shape(c.part, rows()), c.want) << c.name;
    EXPECT_EQ(profile().documents_in.load(), 2u) << c.name;
    EXPECT_EQ(profile().documents_out.load(), 2u) << c.name;
    EXPECT_EQ(output_->resets, 2) << c.name;
  }
}

TEST_F(FinalProjectionTest, ARowRefusedByAResetIsCountedInButNotOut) {
  auto sent = shape(std::nullopt, {final_projection_row(R"({"_id":"a"})"), final_projection_row(R"({"_id":"b"})"), value::Item::new_eos()},
                    {SendOutcome::Reset});
  EXPECT_EQ(sent, (std::vector<std::string>{R"("b" _id="b";)", "EOS"}));
  EXPECT_EQ(input_->resets(), 1);
  EXPECT_EQ(profile().documents_in.load(), 2u);
  EXPECT_EQ(profile().documents_out.load(), 1u);
}

TEST_F(FinalProjectionTest, BuiltForItsPlanKind) {
  OperatorParts parts;
  parts.node = final_node("");
  parts.output = std::make_unique<FakeSender>();
  parts.input = std::make_unique<FakeReceiver>();
  EXPECT_TRUE(dynamic_cast<FinalProjectionOperator*>(build_relational_operator(parts).get()));
}

}  // namespace
}  // namespace zelto::zql::execution::relational
