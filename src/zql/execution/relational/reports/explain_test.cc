#include "zql/execution/relational/reports/explain.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/test_util.h"
#include "types/value/value.h"
#include "zql/request/request.h"
#include "zql/access/testing/fake_store_access.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/relational/relational_operators.h"
#include "zql/execution/testing/fake_exchange.h"
#include "zql/execution/testing/operator_fixture.h"
#include "zql/plan/relational/explain.h"
#include "zql/plan/plan_operator.h"
#include "zql/value/item.h"
#include "zql/request/testing/blank_request.h"

namespace zelto::zql::execution::relational {
namespace {

using exchange::SendOutcome;
using execution::testing::FakeReceiver;
using execution::testing::FakeSender;

constexpr std::uint64_t kExplainId = 1;
constexpr std::uint64_t kLimitId = 3;

std::shared_ptr<const plan::explain::ExplainOperator> explain_node() {
  return std::make_shared<const plan::explain::ExplainOperator>(
      plan::explain::ExplainOperator{kExplainId, plan::PlanOperator::new_limit(kLimitId, 5)});
}

class ExplainTest : public execution::testing::OperatorFixture {
 protected:
  ExplainTest() { op_ = wire<ExplainOperator>(explain_node()); }

  void run() { OperatorFixture::run(*op_); }

  std::unique_ptr<ExplainOperator> op_;
};

TEST_F(ExplainTest, OneRowHoldsThePlanWithoutProfileFiguresAndNoEndOfStreamFollows) {
  // Figures the explained operator would show if the rendering were given the request.
  profile(kLimitId).documents_out.store(7);
  run();
  ASSERT_EQ(output_->rows.size(), 1u);
  const auto& row = output_->rows[0];
  ASSERT_EQ(row.parts().size(), 1u);
  EXPECT_EQ(row.parts()[0].first, "plan");
  EXPECT_FALSE(row.id().bytes().empty());
  auto rendered = row.field_as_value("plan");
  ASSERT_TRUE(rendered);
  EXPECT_EQ(*rendered, types::Value(plan::PlanOperator::new_limit(kLimitId, 5).to_value_object(nullptr)));
  EXPECT_FALSE(rendered->object_ref().contains("#stats"));
  EXPECT_EQ(profile(kExplainId).documents_out.load(), 1u);
  EXPECT_EQ(input_->receives(), 0);
  EXPECT_TRUE(output_->closed);
  EXPECT_TRUE(output_->errors.empty());
}

TEST_F(ExplainTest, SendOutcomeDecidesHowTheEndsAreLeft) {
  struct Case {
    std::string name;
    SendOutcome answer;
    bool closed;
    std::uint64_t out;
  };
  const Case cases[] = {
      {"reset: closed, not counted", SendOutcome::Reset, true, 0},
      {"stopped: nothing touched", SendOutcome::Stopped, false, 0},
  };
  for (const auto& c : cases) {
    context_ = ExecutionContext::create(request::testing::blank_request(), RequestIdentity{},
                                        std::make_shared<access::testing::FakeStoreAccess>(), {});
    auto in = std::make_unique<FakeReceiver>();
    auto out = std::make_unique<FakeSender>();
    input_ = in.get();
    output_ = out.get();
    op_ = std::make_unique<ExplainOperator>(explain_node(), std::move(out), std::move(in));
    output_->answers = {c.answer};
    run();
    EXPECT_TRUE(output_->rows.empty()) << c.name;
    EXPECT_EQ(output_->closed, c.closed) << c.name;
    EXPECT_FALSE(input_->is_stopped()) << c.name;
    EXPECT_FALSE(output_->is_stopped()) << c.name;
    EXPECT_TRUE(output_->errors.empty()) << c.name;
    EXPECT_EQ(profile(kExplainId).documents_out.load(), c.out) << c.name;
  }
}

TEST_F(ExplainTest, InputStoppedBeforeTheEndStopsTheOutputInsteadOfClosingIt) {
  input_->stop();
  run();
  EXPECT_EQ(output_->rows.size(), 1u);
  EXPECT_TRUE(output_->is_stopped());
  EXPECT_FALSE(output_->closed);
}

TEST_F(ExplainTest, BuiltForExplainNodes) {
  OperatorParts parts;
  parts.node = explain_node();
  parts.output = std::make_unique<FakeSender>();
  parts.input = std::make_unique<FakeReceiver>();
  EXPECT_NE(dynamic_cast<ExplainOperator*>(build_relational_operator(parts).get()), nullptr);
}

}  // namespace
}  // namespace zelto::zql::execution::relational
