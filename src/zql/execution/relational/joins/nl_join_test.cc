#include "zql/execution/relational/joins/nl_join.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/select.h"
#include "runtime/time.h"
#include "types/ids/document_id.h"
#include "types/value/value.h"
#include "types/value/value_json.h"
#include "zql/request/request.h"
#include "zql/exchange/shared_state.h"
#include "zql/execution/execution_visitor.h"
#include "zql/execution/testing/fake_exchange.h"
#include "zql/execution/testing/operator_fixture.h"
#include "zql/plan/relational/nl_join.h"
#include "zql/plan/plan_operator.h"
#include "zql_shared/eval_error.h"

namespace zelto::zql::execution::relational {
namespace {

using exchange::SendOutcome;
using types::Value;
using SE = zql_shared::ScalarExpr;

constexpr std::uint64_t kJoinId = 21;
const std::string kNoEos = "ZQL Internal execution error: operator nl_join closed without sending EOS";

value::Item nl_join_row(const std::string& json) { return execution::testing::row_from_json(json); }
Value json(const std::string& text) { return *Value::from_json_str(text); }

SE member(const std::string& name) {
  return SE::MaterializeCrdt{"", {{name, std::nullopt}}, {}, zql_shared::OnUnknownType::Register};
}

Error failure(const std::string& text) { return Error(zql_shared::EvalError::internal_execution_error(text)); }

std::shared_ptr<const plan::nl_join::NlJoinOperator> join_node(bool outer, std::optional<SE> condition) {
  // The inner plan is not run from the node here: the tests give the join its inner stand-in.
  return std::make_shared<const plan::nl_join::NlJoinOperator>(plan::nl_join::NlJoinOperator{
      kJoinId, outer, plan::PlanOperator::new_value_scan(99, std::nullopt, {}, false), std::move(condition)});
}

// A row as compact JSON of its parts; "EOS" for the end of stream.
std::string render(const value::Item& r) {
  if (r.is_eos()) return "EOS";
  return types::to_json_string(Value(r.to_value_object()));
}
std::vector<std::string> render(const std::vector<value::Item>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(render(r));
  return out;
}

// What the inner plan answers to an outer row, by the JSON of the row's "k": rows (JSON) or,
// for an entry starting with "!", an error with the rest as its text, after which it fails.
using Script = std::map<std::string, std::vector<std::string>>;

// Stands in for an inner plan: one run per row on its input, each ended by an end of stream. A
// run whose send is answered with a reset is abandoned. Ends when its input ends.
class ScriptedInner final : public ExecutionOperator {
 public:
  ScriptedInner(Script script, SenderPtr output, ReceiverPtr input, std::shared_ptr<std::atomic<int>> runs)
      : script_(std::move(script)), output_(std::move(output)), input_(std::move(input)), runs_(std::move(runs)) {}

  runtime::Task<void> execute(std::shared_ptr<ExecutionContext>) override {
    for (;;) {
      auto received = co_await input_->receive();
      if (!received || !received->has_value()) break;
      runs_->fetch_add(1);
      auto k = (*received)->field_as_value("k");
      const auto& answers = script_[k ? types::to_json_string(*k) : "none"];
      bool abandoned = false;
      for (const auto& a : answers) {
        if (a.front() == '!') {
          co_await output_->error(failure(a.substr(1)));
          output_->close();
          co_return;
        }
        auto outcome = co_await output_->send(nl_join_row(a));
        if (outcome == SendOutcome::Stopped) {
          output_->close();
          co_return;
        }
        if (outcome == SendOutcome::Reset) {
          abandoned = true;
          break;
        }
      }
      if (abandoned) continue;
      auto outcome = co_await output_->send(value::Item::new_eos());
      if (outcome == SendOutcome::Stopped) break;
      output_->reset();
    }
    output_->close();
  }

 private:
  Script script_;
  SenderPtr output_;
  ReceiverPtr input_;
  std::shared_ptr<std::atomic<int>> runs_;
};

runtime::Task<void> run_both(ExecutionOperator& join, ExecutionOperator& inner, std::shared_ptr<ExecutionContext> ctx,
                             runtime::Handle rt) {
  auto inner_task = rt.spawn("inner", inner.execute(ctx));
  co_await join.execute(ctx);
  auto done = co_await inner_task.join();
  EXPECT_TRUE(done.has_value());
}

class NlJoinTest : public execution::testing::OperatorFixture {
 protected:
  // The join and its inner stand-in; feed input_ and set output_ up, then go().
  void prepare(std::shared_ptr<const plan::nl_join::NlJoinOperator> node, Script script) {
    release();
    auto [inner_input, inner_input_end] = new_exchange();
    auto [inner_output_end, inner_output] = new_exchange();
    join_ = wire_join(std::move(node), std::move(inner_input), std::move(inner_output));
    runs_ = std::make_shared<std::atomic<int>>(0);
    inner_ = std::make_unique<ScriptedInner>(std::move(script), std::move(inner_output_end), std::move(inner_input_end),
                                             runs_);
  }

  std::unique_ptr<NlJoinOperator> wire_join(std::shared_ptr<const plan::nl_join::NlJoinOperator> node,
                                            SenderPtr inner_input, ReceiverPtr inner_output) {
    auto in = std::make_unique<execution::testing::FakeReceiver>();
    auto out = std::make_unique<execution::testing::FakeSender>();
    input_ = in.get();
    output_ = out.get();
    return std::make_unique<NlJoinOperator>(std::move(node), std::move(out), std::move(in), std::move(inner_input),
                                            std::move(inner_output));
  }

  void feed(const std::vector<std::string>& outer, bool eos = true) {
    for (const auto& r : outer) input_->push_row(nl_join_row(r));
    if (eos) input_->push_row(value::Item::new_eos());
    input_->end();
  }

  // Runs both to their end (the inner plan must end too); the rows sent, rendered.
  std::vector<std::string> go() {
    rt_.block_on(run_both(*join_, *inner_, context_, rt_.handle()));
    return render(output_->rows);
  }

  // Once both are gone, no exchange of theirs is left.
  void release() {
    join_.reset();
    inner_.reset();
    input_ = nullptr;
    output_ = nullptr;
    EXPECT_EQ(exchange::live_exchanges(), exchanges_before_);
  }
  void TearDown() override { release(); }

  request::OpProfileData& profile() { return OperatorFixture::profile(kJoinId); }

  std::int64_t exchanges_before_ = exchange::live_exchanges();
  std::unique_ptr<NlJoinOperator> join_;
  std::unique_ptr<ScriptedInner> inner_;
  std::shared_ptr<std::atomic<int>> runs_;
};

TEST_F(NlJoinTest, InnerAndLeftJoinsPassMatchingInnerRowsAndUnmatchedOuterRows) {
  struct Case {
    std::string name;
    bool outer;
    std::optional<SE> condition;
    std::vector<std::string> want;
  };
  // Outer rows k = 1, 2, 3. Inner rows for k=1: m true, false, null, "x", 1, absent; for k=2:
  // none; for k=3: m false only.
  const Script script = {
      {"1",
       {R"({"i":1,"m":true})", R"({"i":2,"m":false})", R"({"i":3,"m":null})", R"({"i":4,"m":"x"})",
        R"({"i":5,"m":1})", R"({"i":6})"}},
      {"2", {}},
      {"3", {R"({"i":7,"m":false})"}},
  };
  const std::vector<std::string> all_k1 = {R"({"i":1,"m":true})", R"({"i":2,"m":false})", R"({"i":3,"m":null})",
                                           R"({"i":4,"m":"x"})", R"({"i":5,"m":1})", R"({"i":6})"};
  auto with = [](std::vector<std::string> rows, std::vector<std::string> more) {
    rows.insert(rows.end(), more.begin(), more.end());
    return rows;
  };
  const Case cases[] = {
      {"inner, no condition", false, std::nullopt, with(all_k1, {R"({"i":7,"m":false})", "EOS"})},
      {"inner, TRUE", false, SE::literal(Value(true)), with(all_k1, {R"({"i":7,"m":false})", "EOS"})},
      {"inner, FALSE", false, SE::literal(Value(false)), {"EOS"}},
      {"inner, only Bool true matches", false, member("m"), {R"({"i":1,"m":true})", "EOS"}},
      {"left, no condition", true, std::nullopt, with(all_k1, {R"({"k":2})", R"({"i":7,"m":false})", "EOS"})},
      {"left, only Bool true matches", true, member("m"), {R"({"i":1,"m":true})", R"({"k":2})", R"({"k":3})", "EOS"}},
      {"left, FALSE", true, SE::literal(Value(false)), {R"({"k":1})", R"({"k":2})", R"({"k":3})", "EOS"}},
  };
  for (const auto& c : cases) {
    fresh_request();
    prepare(join_node(c.outer, c.condition), script);
    feed({R"({"k":1})", R"({"k":2})", R"({"k":3})"});
    EXPECT_EQ(go(), c.want) << c.name;
    // The inner plan ran once per outer row, and nothing was stored of it between runs.
    EXPECT_EQ(runs_->load(), 3) << c.name;
    EXPECT_EQ(profile().documents_in.load(), 3u) << c.name;
    EXPECT_EQ(profile().documents_out.load(), c.want.size() - 1) << c.name;
    EXPECT_EQ(profile().evaluation_errors.load(), 0u) << c.name;
  }
}

TEST_F(NlJoinTest, UnmatchedOuterRowTakesTheCompositeIdOfItsParts) {
  prepare(join_node(true, SE::literal(Value(false))), {});
  feed({R"({"o":{"_id":"a","x":1},"p":{"_id":"b"}})", R"({"o":{"_id":"c"}})"});
  EXPECT_EQ(go().size(), 3u);
  // The composite id is the id made of the object of each contributing part's id.
  EXPECT_EQ(output_->rows[0].id(), *types::DocumentId::try_from_value(json(R"({"o":"a","p":"b"})")));
  EXPECT_EQ(output_->rows[1].id(), *types::DocumentId::try_from_value(json(R"({"o":"c"})")));
}

TEST_F(NlJoinTest, MatchingInnerRowsKeepTheirOwnId) {
  prepare(join_node(false, std::nullopt), {{"1", {R"({"_id":"in1","v":1})"}}});
  feed({R"({"k":1,"_id":"out1"})"});
  ASSERT_EQ(go().size(), 2u);
  EXPECT_EQ(output_->rows[0].id_as_value(), Value("in1"));
}

TEST_F(NlJoinTest, EmptyOuterInputSendsOnlyTheEndOfStream) {
  prepare(join_node(true, std::nullopt), {});
  input_->reset_state = false;
  feed({});
  EXPECT_EQ(go(), std::vector<std::string>{"EOS"});
  EXPECT_EQ(runs_->load(), 0);
  EXPECT_EQ(logged("operator closed sender without a prior EOS; sending internal error"), 0u);
}

TEST_F(NlJoinTest, FailedConditionsRejectTheRowAndAreCountedAndLoggedOncePerRequest) {
  // NOT of a string fails to evaluate; NOT of a boolean does not.
  const SE condition = SE(SE::Not{member("m")});
  const Script script = {{"1", {R"({"i":1,"m":"x"})", R"({"i":2,"m":false})", R"({"i":3,"m":"y"})"}}};
  for (int pass = 0; pass < 2; ++pass) {
    prepare(join_node(true, condition), script);
    feed({R"({"k":1})"});
    EXPECT_EQ(go(), (std::vector<std::string>{R"({"i":2,"m":false})", "EOS"}));
  }
  EXPECT_EQ(profile().evaluation_errors.load(), 4u);
  EXPECT_EQ(logged("join condition failed to evaluate; the row does not match"), 1u);
}

TEST_F(NlJoinTest, ErrorsFromEitherSideAreForwardedAndEndTheJoin) {
  struct Case {
    std::string name;
    bool outer_error_first;
    std::vector<std::string> want_rows;
    std::vector<std::string> want_errors;
    int want_runs;
  };
  // k=1 yields one row; k=2 fails after one row; k=3 is never asked for.
  const Script script = {{"1", {R"({"i":1})"}}, {"2", {R"({"i":2})", "!inner failed"}}, {"3", {R"({"i":3})"}}};
  const std::string inner = "ZQL Internal execution error: inner failed";
  const std::string outer = "ZQL Internal execution error: outer failed";
  const Case cases[] = {
      {"outer error first", true, {}, {outer, kNoEos}, 0},
      {"inner error mid-stream", false, {R"({"i":1})", R"({"i":2})"}, {inner, kNoEos}, 2},
  };
  for (const auto& c : cases) {
    prepare(join_node(false, std::nullopt), script);
    input_->reset_state = false;
    if (c.outer_error_first) input_->push(std::unexpected(failure("outer failed")));
    feed({R"({"k":1})", R"({"k":2})", R"({"k":3})"});
    EXPECT_EQ(go(), c.want_rows) << c.name;
    EXPECT_EQ(error_texts(), c.want_errors) << c.name;
    EXPECT_TRUE(output_->closed) << c.name;
    EXPECT_EQ(runs_->load(), c.want_runs) << c.name;
  }
}

TEST_F(NlJoinTest, OuterRowThatCannotHaveAnIdIsAnError) {
  prepare(join_node(true, SE::literal(Value(false))), {});
  input_->reset_state = false;
  feed({R"({"o":{"_id":1.5}})", R"({"o":{"_id":"fine"}})"});
  EXPECT_TRUE(go().empty());
  auto errors = error_texts();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0], kNoEos);
  EXPECT_EQ(errors[1], kNoEos);
}

TEST_F(NlJoinTest, StoppedConsumerStopsTheJoinTheOuterInputAndTheInnerPlan) {
  const Script script = {{"1", {R"({"i":1})", R"({"i":2})", R"({"i":3})"}}, {"2", {R"({"i":4})"}}};
  for (std::size_t stop_after : {std::size_t{1}, std::size_t{3}, std::size_t{4}}) {
    prepare(join_node(false, std::nullopt), script);
    output_->stop_after_rows = stop_after;
    feed({R"({"k":1})", R"({"k":2})"}, /*eos=*/false);
    EXPECT_EQ(go().size(), stop_after) << stop_after;
    EXPECT_TRUE(input_->is_stopped()) << stop_after;
    EXPECT_TRUE(output_->errors.empty()) << stop_after;
  }
}

TEST_F(NlJoinTest, ConsumerResetAbandonsTheOuterRowAndResetsBothInputs) {
  const Script script = {{"1", {R"({"i":1})", R"({"i":2})", R"({"i":3})"}}, {"2", {R"({"i":4})"}}};
  prepare(join_node(false, std::nullopt), script);
  output_->answers = {SendOutcome::Delivered, SendOutcome::Reset};
  feed({R"({"k":1})", R"({"k":2})"});
  EXPECT_EQ(go(), (std::vector<std::string>{R"({"i":1})", R"({"i":4})", "EOS"}));
  EXPECT_EQ(input_->resets(), 1);
  EXPECT_EQ(runs_->load(), 2);
}

TEST_F(NlJoinTest, UnmatchedOuterRowAnsweredWithAResetResetsTheOuterInput) {
  prepare(join_node(true, SE::literal(Value(false))), {});
  output_->answers = {SendOutcome::Reset};
  feed({R"({"k":1})", R"({"k":2})"});
  EXPECT_EQ(go(), (std::vector<std::string>{R"({"k":2})", "EOS"}));
  EXPECT_EQ(input_->resets(), 1);
}

// The join as the visitor builds it, with value scans on both sides: the outer rows k = 1..n,
// each joined with the inner values under "i".
class NlJoinPlanTest : public execution::testing::OperatorFixture {
 protected:
  plan::PlanOperator join_plan(std::size_t outer_rows, bool outer, std::optional<SE> condition) {
    std::vector<Value> keys;
    for (std::size_t k = 1; k <= outer_rows; ++k) keys.push_back(json(R"({"k":)" + std::to_string(k) + "}"));
    auto outer_side = plan::PlanOperator::new_value_scan(30, "o", std::move(keys), false);
    auto inner_side = plan::PlanOperator::new_value_scan(
        31, "i", {json(R"({"m":true,"v":1})"), json(R"({"m":false,"v":2})")}, false);
    return plan::PlanOperator::new_sequence(
        32, {std::move(outer_side), plan::PlanOperator::new_nl_join(kJoinId, outer, std::move(inner_side),
                                                                    std::move(condition))});
  }

  // Starts the plan on one start row and reads its output, stopping it after `stop_after` rows;
  // the rows read and whether the plan completed before the deadline.
  std::pair<std::vector<value::Item>, bool> drive(const plan::PlanOperator& plan, std::size_t stop_after) {
    auto instantiated = instantiate(plan, *context_->store_access(), context_);
    EXPECT_TRUE(instantiated.has_value());
    if (!instantiated) return {};
    auto work = [](Instantiated& p, std::shared_ptr<ExecutionContext> ctx,
                   std::size_t stop_after) -> runtime::Task<std::vector<value::Item>> {
      p.controller->start(ctx);
      auto start = value::Item::new_empty();
      co_await p.input->send(std::move(start));
      p.input->close();
      std::vector<value::Item> rows;
      while (rows.size() < stop_after) {
        auto received = co_await p.output->receive();
        if (!received || !received->has_value()) break;
        rows.push_back(std::move(**received));
      }
      p.output->stop();
      auto done = co_await p.controller->complete();
      EXPECT_TRUE(done.has_value());
      co_return rows;
    };
    auto result = rt_.block_on(
        [](runtime::Task<std::vector<value::Item>> w) -> runtime::Task<std::pair<std::vector<value::Item>, bool>> {
          auto timeout = runtime::sleep_for(std::chrono::seconds(20));
          auto selected = co_await runtime::select(std::move(w), std::move(timeout));
          if (selected.index != 0) co_return std::pair<std::vector<value::Item>, bool>{{}, false};
          co_return std::pair<std::vector<value::Item>, bool>{std::move(*selected.first), true};
        }(work(*instantiated, context_, stop_after)));
    return result;
  }

  // Waits a little for finished tasks to be counted out.
  std::size_t settled_tasks(std::size_t want) {
    auto& core = rt_.handle().core();
    for (int i = 0; i < 1000 && core.live_tasks() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return core.live_tasks();
  }
};

TEST_F(NlJoinPlanTest, JoinsEveryOuterRowWithItsOwnInnerRun) {
  const std::size_t tasks_before = rt_.handle().core().live_tasks();
  const std::int64_t exchanges_before = exchange::live_exchanges();
  // "i"."m" of the inner row.
  const SE condition = SE::MaterializeCrdt{"", {{"i", std::nullopt}, {"m", std::nullopt}}, {},
                                           zql_shared::OnUnknownType::Register};
  struct Case {
    std::string name;
    bool outer;
    std::optional<SE> condition;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"inner, condition",
       false,
       condition,
       {R"({"i":{"m":true,"v":1},"o":{"k":1}})", R"({"i":{"m":true,"v":1},"o":{"k":2}})", "EOS"}},
      {"inner, none",
       false,
       std::nullopt,
       {R"({"i":{"m":true,"v":1},"o":{"k":1}})", R"({"i":{"m":false,"v":2},"o":{"k":1}})",
        R"({"i":{"m":true,"v":1},"o":{"k":2}})", R"({"i":{"m":false,"v":2},"o":{"k":2}})", "EOS"}},
      {"left, FALSE", true, SE::literal(Value(false)), {R"({"o":{"k":1}})", R"({"o":{"k":2}})", "EOS"}},
  };
  for (const auto& c : cases) {
    auto [rows, completed] = drive(join_plan(2, c.outer, c.condition), SIZE_MAX);
    EXPECT_TRUE(completed) << c.name;
    EXPECT_EQ(render(rows), c.want) << c.name;
  }
  EXPECT_EQ(settled_tasks(tasks_before), tasks_before);
  EXPECT_EQ(exchange::live_exchanges(), exchanges_before);
}

TEST_F(NlJoinPlanTest, StoppingTheConsumerMidStreamEndsEveryTaskOfThePlan) {
  const std::size_t tasks_before = rt_.handle().core().live_tasks();
  const std::int64_t exchanges_before = exchange::live_exchanges();
  // 2000 outer rows joined with two inner rows each overfill every exchange of the plan.
  for (std::size_t stop_after : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{700}}) {
    auto [rows, completed] = drive(join_plan(2000, false, std::nullopt), stop_after);
    EXPECT_TRUE(completed) << stop_after;
    EXPECT_EQ(rows.size(), stop_after);
  }
  EXPECT_EQ(settled_tasks(tasks_before), tasks_before);
  EXPECT_EQ(exchange::live_exchanges(), exchanges_before);
}

}  // namespace
}  // namespace zelto::zql::execution::relational
