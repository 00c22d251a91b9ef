/*
 * Runs the filter, limit, offset, sort and projection operators on scripted rows and checks what
 * comes out: rows, errors, resets, profile counters and log lines. An operator either runs its own
 * receive loop between two fakes, where the input is queued first and run() then drives the loop
 * to its end, or sits inline behind a serial link, where each push drives it directly. Rows carry
 * a number in "n", so an expected output is a short list of integers. The fakes belong to the
 * operator under test and the fixture only points at them, so the operator must outlive the
 * checks.
 */
#include "zql/execution/relational/relational_operators.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/test_sink.h"
#include "runtime/runtime.h"
#include "runtime/test_util.h"
#include "types/value/value.h"
#include "zql/request/request.h"
#include "zql/access/testing/fake_store_access.h"
#include "zql/execution/serial_exchange.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/relational/collecting/sort.h"
#include "zql/execution/relational/streaming/filter.h"
#include "zql/execution/relational/streaming/limit.h"
#include "zql/execution/relational/streaming/offset.h"
#include "zql/execution/relational/streaming/projection.h"
#include "zql/execution/testing/fake_exchange.h"
#include "zql/execution/testing/operator_fixture.h"
#include "zql/plan/scan/count_scan.h"
#include "zql/plan/relational/filter.h"
#include "zql/plan/relational/limit.h"
#include "zql/plan/relational/offset.h"
#include "zql/plan/relational/projection.h"
#include "zql/plan/relational/sort.h"
#include "zql/request/testing/blank_request.h"

namespace zelto::zql::execution::relational {
namespace {

using exchange::SendOutcome;
using execution::testing::FakeReceiver;
using execution::testing::FakeSender;
using types::Value;
using SE = zql_shared::ScalarExpr;

// Profiles are looked up by these ids. They differ so that chained operators, such as an offset
// feeding a limit, keep separate counters.
constexpr std::uint64_t kFilterId = 7;
constexpr std::uint64_t kLimitId = 8;
constexpr std::uint64_t kOffsetId = 9;

// Row i holds {"n": i}, plus the extra members given.
value::Item relational_operators_row(const std::string& json) { return execution::testing::row_from_json(json); }
// numbered(3) gives the row {"n":3}.
value::Item numbered(int n) { return relational_operators_row(R"({"n":)" + std::to_string(n) + "}"); }

// The member `name` of the current row.
SE member(const std::string& name) {
  return SE::MaterializeCrdt{"", {{name, std::nullopt}}, {}, zql_shared::OnUnknownType::Register};
}

// The node is filled while still mutable and becomes const on return, since operators share it
// read-only.
std::shared_ptr<const plan::filter::FilterOperator> filter_node(SE condition) {
  auto node = std::make_shared<plan::filter::FilterOperator>();
  node->id = kFilterId;
  node->condition = std::move(condition);
  return node;
}
std::shared_ptr<const plan::limit::LimitOperator> limit_node(std::uint64_t n) {
  auto node = std::make_shared<plan::limit::LimitOperator>();
  node->id = kLimitId;
  node->limit = n;
  return node;
}
std::shared_ptr<const plan::offset::OffsetOperator> offset_node(std::uint64_t n) {
  auto node = std::make_shared<plan::offset::OffsetOperator>();
  node->id = kOffsetId;
  node->offset = n;
  return node;
}

// The "n" member of every row, -1 for the end of stream.
std::vector<int> numbers(const std::vector<value::Item>& rows) {
  std::vector<int> out;
  for (const auto& r : rows) {
    if (r.is_eos()) {
      // The marker takes a place in the list, so an expected {1, 2, -1} checks that it came once
      // and after the rows.
      out.push_back(-1);
      continue;
    }
    auto object = r.to_value_object();
    const Value* n = object.count("n") ? &object.at("n") : nullptr;
    // A row whose "n" is absent or not an unsigned integer becomes -2, which neither a test row
    // nor the end marker produces, so a damaged row shows up as a mismatch instead of being
    // skipped.
    out.push_back(n && n->if_u64() ? static_cast<int>(*n->if_u64()) : -2);
  }
  return out;
}

// Gives the tests one operator wired between fakes. The request context lives in the fixture, so
// operators run one after another in a test add to the same counters until context_ is replaced.
class RelationalTest : public execution::testing::OperatorFixture {
 protected:
  // An operator in a task of its own between a fake input and a fake output.
  template <class Op, class Node>
  std::unique_ptr<Op> own_task(Node node) {
    // Wiring comes before any use of input_ or output_ in a test, because it gives the operator
    // its own pair of fakes.
    return wire<Op>(std::move(node));
  }

  // Blocks until the send has finished and returns the outcome the feeding operator would see.
  SendOutcome push(ItemSender& link, value::Item item) { return rt_.block_on(link.send(std::move(item))); }
};

// Truthiness plays no part: 1 and "yes" drop a row just as null or a missing member does, whether
// they come from a literal or from the row. None of these counts as an evaluation error.
TEST_F(RelationalTest, FilterPassesOnlyRowsWhoseConditionIsTheBooleanTrue) {
  struct Case {
    std::string name;
    SE condition;
    std::vector<int> want;
  };
  // Rows: flag true, false, null, absent, 1, "yes".
  const std::vector<std::string> rows = {R"({"n":1,"flag":true})", R"({"n":2,"flag":false})", R"({"n":3,"flag":null})",
                                         R"({"n":4})", R"({"n":5,"flag":1})", R"({"n":6,"flag":"yes"})"};
  const Case cases[] = {
      {"true", SE::literal(Value(true)), {1, 2, 3, 4, 5, 6, -1}},
      {"false", SE::literal(Value(false)), {-1}},
      {"null", SE::literal(Value()), {-1}},
      {"one", SE::literal(Value(1)), {-1}},
      {"string", SE::literal(Value("yes")), {-1}},
      {"missing member", member("nothing"), {-1}},
      {"boolean member", member("flag"), {1, -1}},
  };
  for (const auto& c : cases) {
    // A new context for each case starts the counters at zero. All cases use the same filter id,
    // so the exact counts below would otherwise add up from case to case.
    context_ = ExecutionContext::create(request::testing::blank_request(), RequestIdentity{},
                                        std::make_shared<access::testing::FakeStoreAccess>(), {});
    auto op = own_task<FilterOperator>(filter_node(c.condition));
    for (const auto& r : rows) input_->push_row(relational_operators_row(r));
    input_->push_row(value::Item::new_eos());
    input_->end();
    run(*op);
    EXPECT_EQ(numbers(output_->rows), c.want) << c.name;
    EXPECT_EQ(profile(kFilterId).documents_in.load(), rows.size()) << c.name;
    // The end marker is in the expected list but is not a document, hence the minus one: {1, -1}
    // means one document out of six in.
    EXPECT_EQ(profile(kFilterId).documents_out.load(), c.want.size() - 1) << c.name;
    EXPECT_EQ(profile(kFilterId).evaluation_errors.load(), 0u) << c.name;
    EXPECT_TRUE(output_->closed) << c.name;
    EXPECT_TRUE(output_->errors.empty()) << c.name;
  }
}

TEST_F(RelationalTest, FailedConditionsDropTheirRowsAreCountedAndLoggedOncePerRequest) {
  // NOT of a string fails to evaluate.
  const SE condition = SE(SE::Not{member("flag")});
  // Both passes keep the same context_. In each, rows 2 and 4 hold strings and fail, while row 3
  // gives NOT true, a plain false that is dropped without being counted. Two failures in two
  // passes make the four expected below.
  for (int pass = 0; pass < 2; ++pass) {
    auto op = own_task<FilterOperator>(filter_node(condition));
    for (const auto* r : {R"({"n":1,"flag":false})", R"({"n":2,"flag":"x"})", R"({"n":3,"flag":true})",
                          R"({"n":4,"flag":"y"})"}) {
      input_->push_row(relational_operators_row(r));
    }
    input_->push_row(value::Item::new_eos());
    input_->end();
    run(*op);
    EXPECT_EQ(numbers(output_->rows), (std::vector<int>{1, -1}));
    EXPECT_TRUE(output_->errors.empty());
  }
  // Two filters of the same request: four failures counted, one log line.
  EXPECT_EQ(profile(kFilterId).evaluation_errors.load(), 4u);
  EXPECT_EQ(logged("filter condition failed to evaluate; the row is dropped"), 1u);
  auto rendered = profile(kFilterId).to_value_object();
  EXPECT_EQ(rendered.object_ref().at("evaluationErrors"), Value(std::uint64_t{4}));
}

TEST_F(RelationalTest, EndOfStreamOnlyIsForwardedAndTheOutputClosedWithoutWarning) {
  auto op = own_task<FilterOperator>(filter_node(SE::literal(Value(true))));
  // With a reset the input may end without a marker and no error follows. Turning that off means
  // the silence checked below can only come from the marker having been forwarded.
  input_->reset_state = false;
  input_->push_row(value::Item::new_eos());
  input_->end();
  run(*op);
  EXPECT_EQ(numbers(output_->rows), std::vector<int>{-1});
  EXPECT_EQ(output_->resets, 1);
  EXPECT_TRUE(output_->closed);
  EXPECT_TRUE(output_->errors.empty());
  EXPECT_EQ(logged("operator closed sender without a prior EOS; sending internal error"), 0u);
}

TEST_F(RelationalTest, InputEndingWithoutEndOfStreamIsReportedAsAnInternalError) {
  struct Case {
    std::string name;
    bool reset;
    bool error_first;
    std::vector<std::string> want;
  };
  const std::string missing = "ZQL Internal execution error: operator filter closed without sending EOS";
  const std::string upstream = "ZQL Internal execution error: upstream failed";
  // A reset excuses the missing marker but does not hide an error item. Without the reset an
  // upstream error is followed by the missing-marker error, in that order.
  const Case cases[] = {
      {"ended", false, false, {missing}},
      {"ended after a reset", true, false, {}},
      {"error item", false, true, {upstream, missing}},
      {"error item after a reset", true, true, {upstream}},
  };
  for (const auto& c : cases) {
    auto op = own_task<FilterOperator>(filter_node(SE::literal(Value(true))));
    input_->reset_state = c.reset;
    if (c.error_first) {
      // Queued ahead of the row, so that the row count below shows whether the loop went on past
      // the error.
      input_->push(std::unexpected(Error(zql_shared::EvalError::internal_execution_error("upstream failed"))));
    }
    input_->push_row(numbered(1));
    input_->end();
    run(*op);
    EXPECT_EQ(error_texts(), c.want) << c.name;
    // An error item ends the loop: the row behind it is never taken.
    EXPECT_EQ(output_->rows.size(), c.error_first ? 0u : 1u) << c.name;
    EXPECT_TRUE(output_->closed) << c.name;
  }
  // The message text does not name the operator, so the event's fields are searched for it, along
  // with the warning level.
  bool named = false;
  for (const auto& e : sink_->events()) {
    if (e.message != "operator closed sender without a prior EOS; sending internal error") continue;
    named = e.level == logging::Level::Warn &&
            std::find(e.fields.begin(), e.fields.end(), logging::field("operator", std::string("filter"))) != e.fields.end();
  }
  EXPECT_TRUE(named);
}

TEST_F(RelationalTest, ConsumerStopIsPassedUpstreamWithoutEvaluatingTheNextRow) {
  // The second row would fail to evaluate if it were looked at.
  auto op = own_task<FilterOperator>(filter_node(SE(SE::Not{member("flag")})));
  // The fake output stops after accepting row 1, as a consumer does that has read enough.
  output_->stop_after_rows = 1;
  input_->push_row(relational_operators_row(R"({"n":1,"flag":false})"));
  input_->push_row(relational_operators_row(R"({"n":2,"flag":"x"})"));
  input_->push_row(relational_operators_row(R"({"n":3,"flag":false})"));
  run(*op);  // the input never ends: only the stop can end the loop
  EXPECT_EQ(numbers(output_->rows), std::vector<int>{1});
  EXPECT_TRUE(input_->is_stopped());
  EXPECT_EQ(profile(kFilterId).evaluation_errors.load(), 0u);
  // The loop asks for input a second time, but the zero error count shows that the stop is noticed
  // before the condition of row 2 is evaluated. Row 3 is not asked for.
  EXPECT_EQ(input_->receives(), 2);
}

TEST_F(RelationalTest, DownstreamResetMakesAnOwnTaskOperatorResetItsInputAndGoOn) {
  auto op = own_task<FilterOperator>(filter_node(SE::literal(Value(true))));
  // The answers are used up one per send: row 1 is delivered and row 2 is met with a reset. Later
  // sends are delivered again, so row 3 and the marker arrive.
  output_->answers = {SendOutcome::Delivered, SendOutcome::Reset};
  for (int i = 1; i <= 3; ++i) input_->push_row(numbered(i));
  input_->push_row(value::Item::new_eos());
  input_->end();
  run(*op);
  EXPECT_EQ(numbers(output_->rows), (std::vector<int>{1, 3, -1}));
  EXPECT_EQ(input_->resets(), 1);
  // Only delivered rows count as documents out. Row 2 was lost to the reset and the marker is no
  // document, which leaves rows 1 and 3.
  EXPECT_EQ(profile(kFilterId).documents_out.load(), 2u);
}

TEST_F(RelationalTest, BudgetYieldsOnceEverySixtyFourUnchangedChecks) {
  auto op = own_task<OffsetOperator>(offset_node(0));
  // Sixty-four rows reach the yield interval exactly once. Offset 0 passes them all on, so the
  // output size also shows that yielding loses no row.
  for (int i = 0; i < 64; ++i) input_->push_row(numbered(i));
  input_->end();
  run(*op);
  EXPECT_EQ(profile(kOffsetId).budget_yields.load(), 1u);
  EXPECT_EQ(output_->rows.size(), 64u);
}

TEST_F(RelationalTest, LimitAndOffsetCountEveryRunFromZero) {
  struct Case {
    std::string name;
    bool limit;
    std::uint64_t count;
    int rows;
    std::vector<int> want;
    int input_resets;
    std::uint64_t in, out;
  };
  // A limit learns that there is more only when a row beyond it arrives. Limit 2 of 5 therefore
  // takes in 3 rows, passes 2, sends its own end marker and resets the input once. Limit 3 of 3
  // sees no extra row, so the upstream marker ends the run without a reset. An offset reads to the
  // end: offset 5 on 3 rows takes in 3 and passes none.
  const Case cases[] = {
      {"limit 0", true, 0, 3, {-1}, 1, 1, 0},
      {"limit 0 on no rows", true, 0, 0, {-1}, 0, 0, 0},
      {"limit n of n", true, 3, 3, {1, 2, 3, -1}, 0, 3, 3},
      {"limit n of more", true, 2, 5, {1, 2, -1}, 1, 3, 2},
      {"offset 0", false, 0, 3, {1, 2, 3, -1}, 0, 3, 3},
      {"offset 2", false, 2, 4, {3, 4, -1}, 0, 4, 2},
      {"offset past the end", false, 5, 3, {-1}, 0, 3, 0},
  };
  for (const auto& c : cases) {
    context_ = ExecutionContext::create(request::testing::blank_request(), RequestIdentity{},
                                        std::make_shared<access::testing::FakeStoreAccess>(), {});
    std::unique_ptr<StreamingOperator> op;
    if (c.limit) {
      op = own_task<LimitOperator>(limit_node(c.count));
    } else {
      op = own_task<OffsetOperator>(offset_node(c.count));
    }
    // A limit that ended the run is not sent the rest: the producer abandons it.
    for (int i = 1; i <= c.rows; ++i) {
      // Limit 2 of 5 queues rows 1 to 3 only; the third is the one that ends the run.
      if (c.limit && static_cast<std::uint64_t>(i) > c.count + 1) break;
      input_->push_row(numbered(i));
    }
    // A limit that was exceeded has already sent its own marker. Another one queued here would be
    // read as the end of a further, empty run and would add a second -1.
    if (!(c.limit && static_cast<std::uint64_t>(c.rows) > c.count)) input_->push_row(value::Item::new_eos());
    input_->end();
    run(*op);
    const auto id = c.limit ? kLimitId : kOffsetId;
    EXPECT_EQ(numbers(output_->rows), c.want) << c.name;
    EXPECT_EQ(input_->resets(), c.input_resets) << c.name;
    EXPECT_EQ(profile(id).documents_in.load(), c.in) << c.name;
    EXPECT_EQ(profile(id).documents_out.load(), c.out) << c.name;
    EXPECT_TRUE(output_->closed) << c.name;
    EXPECT_TRUE(output_->errors.empty()) << c.name;
  }
}

TEST_F(RelationalTest, SecondRunOfALiveQueryPassesAsManyRowsAsTheFirst) {
  auto op = own_task<LimitOperator>(limit_node(2));
  // The loop variable hides the fixture's run() within the loop, so the call that drives the
  // operator has to stay below it.
  for (int run = 0; run < 2; ++run) {
    // No marker separates the two batches. Row 3 of each goes over the limit, which ends that run,
    // resets the input and sets the count back to zero. If the count were kept, the second batch
    // would pass no rows.
    for (int i = 1; i <= 3; ++i) input_->push_row(numbered(i));
  }
  input_->end();
  run(*op);
  EXPECT_EQ(numbers(output_->rows), (std::vector<int>{1, 2, -1, 1, 2, -1}));
  EXPECT_EQ(input_->resets(), 2);
  EXPECT_TRUE(output_->errors.empty());
  EXPECT_EQ(logged("operator closed sender without a prior EOS; sending internal error"), 0u);
}

TEST_F(RelationalTest, EndOfStreamThatCannotBeDeliveredEndsTheLoopQuietly) {
  struct Case {
    std::string name;
    bool limit;
    std::string debug;
  };
  // The marker can come from the operator itself, when a limit is exceeded, or from upstream, when
  // an offset passes it on. Each path has its own debug message.
  const Case cases[] = {{"generated", true, "Failed to send EOS"}, {"forwarded", false, "Failed to forward EOS"}};
  for (const auto& c : cases) {
    std::unique_ptr<StreamingOperator> op;
    if (c.limit) {
      // With limit 0 the first row is already one too many, so the first thing sent is the
      // generated marker.
      op = own_task<LimitOperator>(limit_node(0));
      input_->push_row(numbered(1));
    } else {
      op = own_task<OffsetOperator>(offset_node(0));
      input_->push_row(value::Item::new_eos());
    }
    input_->reset_state = false;
    // This answers the first send, which in both cases is the end marker.
    output_->answers = {SendOutcome::Stopped};
    // Bait behind the marker: if the loop went on after the failed send, receives() would be 2.
    input_->push_row(numbered(2));
    input_->end();
    run(*op);
    EXPECT_TRUE(output_->rows.empty()) << c.name;
    EXPECT_TRUE(output_->errors.empty()) << c.name;
    EXPECT_TRUE(output_->closed) << c.name;
    EXPECT_EQ(input_->receives(), 1) << c.name;
    EXPECT_EQ(logged(c.debug), 1u) << c.name;
  }
}

// Behind a serial link, as the second stage of a sequence.
class InlineTest : public RelationalTest {
 protected:
  // Builds an operator whose input is a serial receiver, and returns the sender that drives it.
  // output_ is pointed at this stage's fake, so the checks read what the stage sends on.
  template <class Op, class Node>
  std::unique_ptr<execution::SerialSender> inline_stage(Node node) {
    auto in = std::make_unique<execution::SerialReceiver>(context_);
    // The address is taken before the receiver moves into the operator. Moving the unique_ptr does
    // not move the receiver, so the reference stays valid, and the returned sender owns the
    // operator that owns the receiver.
    auto* paired = in.get();
    auto out = std::make_unique<FakeSender>();
    output_ = out.get();
    auto op = std::make_unique<Op>(std::move(node), std::move(out), std::move(in));
    return std::make_unique<execution::SerialSender>(std::move(op), *paired);
  }
};

TEST_F(InlineTest, LimitThreeOffsetTwoEndsTheRunWhenTheSixthRowArrives) {
  auto in = std::make_unique<FakeReceiver>();
  input_ = in.get();
  auto limit = inline_stage<LimitOperator>(limit_node(3));
  // The offset is the head of the chain and runs the receive loop; the limit does its work inside
  // the offset's sends.
  auto offset = std::make_unique<OffsetOperator>(offset_node(2), std::move(limit), std::move(in));
  for (int i = 1; i <= 6; ++i) input_->push_row(numbered(i));
  input_->end();
  run(*offset);
  // The offset drops rows 1 and 2, the limit passes 3, 4 and 5, and row 6 makes it end the run.
  // The resulting reset travels back through the offset to the input.
  EXPECT_EQ(numbers(output_->rows), (std::vector<int>{3, 4, 5, -1}));
  EXPECT_EQ(input_->resets(), 1);
  EXPECT_TRUE(output_->closed);
  EXPECT_TRUE(output_->errors.empty());
  EXPECT_EQ(profile(kOffsetId).documents_in.load(), 6u);
  // The offset sends four rows to the limit, but the sixth is met with a reset and so is not
  // counted as delivered. The limit still counts it as taken in, which makes 4 below.
  EXPECT_EQ(profile(kOffsetId).documents_out.load(), 3u);
  EXPECT_EQ(profile(kLimitId).documents_in.load(), 4u);
  EXPECT_EQ(profile(kLimitId).documents_out.load(), 3u);
  EXPECT_EQ(logged("inline operator closed sender without a prior EOS (sync close cannot send error)"), 0u);
}

TEST_F(InlineTest, CloseWarnsOnlyWhenNoEndOfStreamWasSent) {
  struct Case {
    std::string name;
    std::vector<SendOutcome> answers;
    bool eos;
    std::size_t warnings;
  };
  // A close without a marker is expected after a downstream reset, so only the first case warns.
  const Case cases[] = {
      {"rows only", {}, false, 1},
      {"end of stream", {}, true, 0},
      {"downstream reset", {SendOutcome::Reset}, false, 0},
  };
  // Log lines pile up over the cases, so the expected figure is a running total: 1 after each of
  // the three.
  std::size_t warned = 0;
  for (const auto& c : cases) {
    auto link = inline_stage<FilterOperator>(filter_node(SE::literal(Value(true))));
    output_->answers = {c.answers.begin(), c.answers.end()};
    auto outcome = push(*link, numbered(1));
    EXPECT_EQ(outcome, c.answers.empty() ? SendOutcome::Delivered : c.answers.front()) << c.name;
    if (c.eos) push(*link, value::Item::new_eos());
    link->close();
    EXPECT_TRUE(output_->closed) << c.name;
    // An inline close is synchronous and cannot send, so even the warning case leaves no error at
    // the output.
    EXPECT_TRUE(output_->errors.empty()) << c.name;
    warned += c.warnings;
    EXPECT_EQ(logged("inline operator closed sender without a prior EOS (sync close cannot send error)"), warned)
        << c.name;
  }
}

TEST_F(InlineTest, StopOfTheConsumerReachesTheFeederEvenWhileRowsAreDropped) {
  auto link = inline_stage<OffsetOperator>(offset_node(100));
  // A row swallowed by the offset still counts as delivered for the feeder, which has to go on
  // sending.
  EXPECT_EQ(push(*link, numbered(1)), SendOutcome::Delivered);
  EXPECT_FALSE(link->is_stopped());
  output_->stop();
  // The offset would drop this row anyway; the feeder still learns that nobody reads on.
  EXPECT_EQ(push(*link, numbered(2)), SendOutcome::Stopped);
  EXPECT_TRUE(link->is_stopped());
  // The second row is refused before it is counted, so only the first shows as taken in.
  EXPECT_EQ(profile(kOffsetId).documents_in.load(), 1u);
}

TEST_F(InlineTest, ErrorsAreForwardedToTheOutput) {
  auto link = inline_stage<LimitOperator>(limit_node(1));
  // The error passes through the operator to its output, and the result tells the feeder that it
  // was taken on.
  auto forwarded = rt_.block_on(link->error(Error(zql_shared::EvalError::internal_execution_error("boom"))));
  EXPECT_TRUE(forwarded);
  EXPECT_EQ(error_texts(), std::vector<std::string>{"ZQL Internal execution error: boom"});
}

// The operators the default factory makes, wired by the visitor: the filter in a task of its own,
// the limit behind it inline.
// A store-backed function handing back its argument after a real wait (it gives up its worker),
// and only when it is given the request's store context.
class StoreEcho final : public async_expression::AsyncScalarFunction<std::shared_ptr<ExecutionContext>> {
 public:
  runtime::Task<async_expression::EvalResult> eval(std::vector<async_expression::EvalValue> args,
                                                   std::shared_ptr<ExecutionContext> store) const override {
    co_await runtime::yield();
    // A call that loses the request's context fails here, which the zero evaluation error counts
    // in the test would reveal.
    if (!store) co_return std::unexpected(zql_shared::EvalError::internal_execution_error("no store context"));
    co_return std::move(args.at(0));
  }
  std::int32_t min_args() const override { return 1; }
  std::int32_t max_args() const override { return 1; }
  bool deterministic() const override { return true; }
  bool allows_index_scan_on_args() const override { return false; }
  bool is_read_only() const override { return true; }
};

SE store_echo(SE arg) {
  std::vector<SE> args;
  args.push_back(std::move(arg));
  // The arity and flags repeat, in the same order, what StoreEcho reports about itself. The name
  // is the key it is registered under.
  return SE::AsyncFunction{zql_shared::functions::FuncName{"store_echo", 1, 1, true, false, true}, std::move(args)};
}

// Expressions that cannot wait are evaluated as plain calls; a sort key, condition or element
// that calls the store is still awaited (evaluated directly it would fail: the keys sorting as
// NULL, every row dropped, the element left out), and so are the keys beside one. The
// registry is filled once a process, so this runs in a child of its own.
TEST_F(RelationalTest, ExpressionsThatCallTheStoreAreStillAwaited) {
  // Out of the macro's arguments, whose commas braces do not shield.
  auto awaited = [this] {
    async_expression::FunctionDictionary<std::shared_ptr<ExecutionContext>> functions;
    functions.emplace("store_echo", std::make_unique<StoreEcho>());
    // A true result means the registry was filled before. The exit code 2 keeps that apart from
    // failed checks, which exit with 1.
    if (async_expression::register_internal_functions(std::move(functions))) {
      std::cerr << "registry already filled\n";
      std::exit(2);
    }
    // Rows: id order differs from k order, g groups them.
    const std::vector<std::string> rows = {R"({"_id":"a","n":1,"k":3,"g":1,"flag":false})",
                                           R"({"_id":"b","n":2,"k":1,"g":2,"flag":true})",
                                           R"({"_id":"c","n":3,"k":2,"g":1,"flag":true})"};
    // Runs the operator, which owns the fake output the checks then read.
    auto run_op = [&](ExecutionOperator& op) {
      fresh_request();
      for (const auto& r : rows) input_->push_row(relational_operators_row(r));
      input_->push_row(value::Item::new_eos());
      input_->end();
      run(op);
      EXPECT_TRUE(output_->errors.empty());
    };
    auto sort_by = [](std::vector<plan::SortTerm> keys) {
      auto node = std::make_shared<plan::sort::SortOperator>();
      node->id = 11;
      node->order_by = std::move(keys);
      return node;
    };
    const auto asc = types::QuerySortDirection::Ascending;
    auto by_echo = own_task<SortOperator>(sort_by({{store_echo(member("k")), asc}}));
    run_op(*by_echo);
    // The keys 3, 1 and 2 belong to rows 1, 2 and 3, so ascending order is 2, 3, 1. Keys that had
    // all turned into NULL could not produce it.
    EXPECT_EQ(numbers(output_->rows), (std::vector<int>{2, 3, 1, -1}));
    // A direct key first, an awaited one after it.
    auto by_both = own_task<SortOperator>(sort_by({{member("g"), asc}, {store_echo(member("k")), asc}}));
    run_op(*by_both);
    // Rows 1 and 3 share g = 1 and are ordered by k, so 3 (k = 2) comes before 1 (k = 3). Row 2
    // with g = 2 is last.
    EXPECT_EQ(numbers(output_->rows), (std::vector<int>{3, 1, 2, -1}));
    EXPECT_EQ(profile(11).evaluation_errors.load(), 0u);

    auto filter = own_task<FilterOperator>(filter_node(store_echo(member("flag"))));
    run_op(*filter);
    EXPECT_EQ(numbers(output_->rows), (std::vector<int>{2, 3, -1}));
    EXPECT_EQ(profile(kFilterId).evaluation_errors.load(), 0u);

    auto projection = std::make_shared<plan::projection::ProjectionOperator>();
    projection->id = 12;
    // One element is evaluated directly and the other is awaited, so both ways are used within a
    // single row.
    projection->projections = {plan::AsyncBinding{member("n"), "n"},
                               plan::AsyncBinding{store_echo(member("k")), "e"}};
    auto project = own_task<ProjectionOperator>(projection);
    run_op(*project);
    std::vector<int> echoed;
    for (const auto& r : output_->rows) {
      if (r.is_eos()) continue;
      const auto e = r.field_as_value("e");
      echoed.push_back(e && e->if_u64() ? static_cast<int>(*e->if_u64()) : -2);
    }
    EXPECT_EQ(numbers(output_->rows), (std::vector<int>{1, 2, 3, -1}));
    // A projection keeps the input order, so the echoed values are k as given in the rows, not
    // sorted.
    EXPECT_EQ(echoed, (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(profile(12).evaluation_errors.load(), 0u);

    // Checks that fail in the child process are unknown to the parent, so they have to be turned
    // into an exit code.
    if (::testing::Test::HasFailure()) std::exit(1);
    std::cerr << "awaited ok\n";
    std::exit(0);
  };
  // In this style the child starts the test binary anew instead of going on from a fork, so its
  // registry is empty and it inherits none of the runtime's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(awaited(), ::testing::ExitedWithCode(0), "awaited ok");
}

TEST_F(RelationalTest, FilterThenLimitRunThroughTheDefaultFactory) {
  const auto store = std::make_shared<access::testing::FakeStoreAccess>();
  // The limit of 10 is well above the row count, so the end marker seen at the output is the one
  // that was sent in.
  auto plan = plan::PlanOperator::new_sequence(
      1, {plan::PlanOperator::new_filter(kFilterId, member("keep")), plan::PlanOperator::new_limit(kLimitId, 10)});
  auto instantiated = instantiate(plan, *store, context_);
  ASSERT_TRUE(instantiated) << instantiated.error().message();
  // The lambda captures nothing and gets its data as parameters, since a coroutine's frame copies
  // its parameters but not the closure. The plan is passed by reference and outlives the blocking
  // call.
  auto got = rt_.block_on([](Instantiated& p, std::shared_ptr<ExecutionContext> ctx) -> runtime::Task<std::vector<value::Item>> {
    // The controller is started before the first send, so the filter's task is there to take the
    // rows.
    p.controller->start(ctx);
    for (const auto* r : {R"({"n":1,"keep":true})", R"({"n":2,"keep":false})", R"({"n":3,"keep":true})"}) {
      auto item = relational_operators_row(r);
      co_await p.input->send(std::move(item));
    }
    auto eos = value::Item::new_eos();
    co_await p.input->send(std::move(eos));
    // All rows and the marker are sent before the first receive, so they have to fit into the
    // links without a reader.
    p.input->close();
    std::vector<value::Item> rows;
    while (true) {
      auto received = co_await p.output->receive();
      // The outer check catches a link that has closed, the inner one an error item. The end
      // marker is neither: it is kept and shows as -1.
      if (!received || !received->has_value()) break;
      rows.push_back(std::move(**received));
    }
    auto done = co_await p.controller->complete();
    EXPECT_TRUE(done.has_value());
    co_return rows;
  }(*instantiated, context_));
  EXPECT_EQ(numbers(got), (std::vector<int>{1, 3, -1}));
  // Row 2 was dropped by the filter and does not reach the limit.
  EXPECT_EQ(profile(kLimitId).documents_in.load(), 2u);
}

TEST(RelationalFactory, BuildsOnlyFilterLimitAndOffset) {
  // Fills in both ends but no child links, which is enough for the node types used here.
  auto parts_of = [](plan::PlanOperator::Node node) {
    OperatorParts parts;
    parts.node = std::move(node);
    parts.output = std::make_unique<FakeSender>();
    parts.input = std::make_unique<FakeReceiver>();
    return parts;
  };
  auto filter = parts_of(filter_node(SE::literal(Value(true))));
  auto limit = parts_of(limit_node(1));
  auto offset = parts_of(offset_node(1));
  // The builder takes its parts by non-const reference, so each set needs a named variable. The
  // operator is a temporary that lives until the end of the statement, long enough for the cast.
  EXPECT_TRUE(dynamic_cast<FilterOperator*>(build_relational_operator(filter).get()));
  EXPECT_TRUE(dynamic_cast<LimitOperator*>(build_relational_operator(limit).get()));
  EXPECT_TRUE(dynamic_cast<OffsetOperator*>(build_relational_operator(offset).get()));
  auto sort = parts_of(std::make_shared<const plan::sort::SortOperator>());
  EXPECT_TRUE(dynamic_cast<SortOperator*>(build_relational_operator(sort).get()));
  // A kind of another family is left alone, its ends with it.
  auto count = parts_of(std::make_shared<const plan::count_scan::CountScanOperator>());
  EXPECT_EQ(build_relational_operator(count), nullptr);
  // The output is still held after nullptr, so the parts can be offered to another builder.
  EXPECT_TRUE(count.output);
}

}  // namespace
}  // namespace zelto::zql::execution::relational
