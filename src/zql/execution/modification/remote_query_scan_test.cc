/*
 * Drives the remote query scan between a fake input and a fake output, with a fake node that
 * answers from replies keyed by URL and records its calls. The fixture's tests script the reply
 * and the input, run the operator to its end, then compare emitted rows, errors, profile counters
 * and log lines. Where node streams were opened, settle checks that they have ended. The last test
 * runs whole plans over real exchanges and compares the counts of live tasks and exchanges before
 * and after.
 */
#include "zql/execution/modification/remote_query_scan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "types/value/value.h"
#include "types/value/value_json.h"
#include "zql/request/request.h"
#include "zql/access/testing/fake_store_access.h"
#include "zql/execution/concurrency_manager.h"
#include "zql/exchange/shared_state.h"
#include "zql/execution/execution_visitor.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/testing/operator_fixture.h"
#include "zql/plan/modification/remote_query_scan.h"
#include "zql/value/item.h"
#include "zql_shared/eval_error.h"
#include "zql/request/testing/blank_request.h"

namespace zelto::zql::execution::modification {
namespace {

using access::testing::FakeCalls;
using access::testing::FakeRemoteNode;
using access::testing::FakeRemoteReply;
using exchange::SendOutcome;
using execution::testing::row_from_json;
using types::Value;
using zql_shared::ScalarExpr;

constexpr std::uint64_t kId = 9;
const std::string kNode = "ws://peer-a:4040/q";
// Log text matched word for word; tests count it to tell whether the operator closed its output
// without an end of stream.
const std::string kMissingEos = "operator closed sender without a prior EOS; sending internal error";

Value remote_query_scan_json(const std::string& text) { return *Value::from_json_str(text); }
errors::Error store_error(std::string text) { return errors::Error(errors::Error::Store{std::move(text)}); }

// The text fields all differ, so a test that inspects the descriptor at the node would notice two
// of them swapped. `args` binds the :n of the statement to 1.
access::ScanDescriptor remote_scan(std::optional<ScalarExpr> filter = std::nullopt, std::string node = kNode) {
  access::RemoteQueryScanOperation op;
  op.auth = "SELECT * FROM c";
  op.stmt = "SELECT * FROM `c` WHERE a > :n";
  op.args.emplace("n", Value(1));
  op.node = std::move(node);
  op.node_filter = std::move(filter);
  return access::ScanDescriptor{std::nullopt, std::nullopt, access::ScanOperation{std::move(op)},
                              access::DiffScanCondition::Never};
}

std::shared_ptr<const plan::remote_query_scan::RemoteQueryScanOperator> node(access::ScanDescriptor scan) {
  // The alias "d" is the key under which the node's document appears in the expected rows.
  return std::make_shared<const plan::remote_query_scan::RemoteQueryScanOperator>(
      plan::remote_query_scan::RemoteQueryScanOperator{kId, "default", "d", std::move(scan)});
}

// "EOS", or the row's object as JSON.
std::vector<std::string> rqs_render(const std::vector<value::Item>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.is_eos() ? "EOS" : types::to_json_string(Value(r.to_value_object())));
  return out;
}

class RemoteQueryScanTest : public execution::testing::OperatorFixture {
 protected:
  std::unique_ptr<RemoteQueryScanOperator> make(access::ScanDescriptor scan) {
    auto in = std::make_unique<execution::testing::FakeReceiver>();
    auto out = std::make_unique<execution::testing::FakeSender>();
    // The operator owns both ends and the fixture keeps raw pointers, so `input_` and `output_`
    // may be read only while the returned operator lives, and a further make() replaces them.
    input_ = in.get();
    output_ = out.get();
    return std::make_unique<RemoteQueryScanOperator>(node(std::move(scan)), remote_, std::move(out), std::move(in));
  }
  void reply(FakeRemoteReply r, const std::string& url = kNode) { remote_->replies[url] = std::move(r); }

  // Waits until every stream the fake node opened has ended.
  void settle() {
    // The count is polled inside the runtime, giving way between looks so that stream tasks can
    // finish; the bound of 100000 rounds turns a leak into a failed expectation, not a hang. The
    // shared pointer is a parameter, so the coroutine itself holds a reference.
    rt_.block_on([](std::shared_ptr<FakeCalls> calls) -> runtime::Task<void> {
      for (int i = 0; i < 100000 && calls->live_scans.load() != 0; ++i) co_await yield_now();
    }(calls_));
    EXPECT_EQ(calls_->live_scans.load(), 0);
  }

  request::OpProfileData& profile() { return OperatorFixture::profile(kId); }

  // Declared before `remote_`, whose initialiser uses it; members are initialised in declaration
  // order.
  std::shared_ptr<FakeCalls> calls_ = std::make_shared<FakeCalls>();
  std::shared_ptr<FakeRemoteNode> remote_ = std::make_shared<FakeRemoteNode>(calls_);
};

// Two input rows times two documents give four rows, and each cycle closes with its own "EOS". The
// third "EOS" is the input's, forwarded on its own.
TEST_F(RemoteQueryScanTest, EachInputRowIsACycleOfTheNodesRowsEndedByAnEndOfStream) {
  reply({false, {remote_query_scan_json(R"({"_id":"r1","v":1})"), remote_query_scan_json(R"({"_id":"r2","v":2})")}, std::nullopt, std::nullopt});
  auto op = make(remote_scan());
  input_->push_row(row_from_json(R"({"o":1})"));
  input_->push_row(row_from_json(R"({"o":2})"));
  input_->push_row(value::Item::new_eos());
  input_->end();
  run(*op);
  EXPECT_EQ(rqs_render(output_->rows),
            (std::vector<std::string>{R"({"d":{"_id":"r1","v":1},"o":1})", R"({"d":{"_id":"r2","v":2},"o":1})", "EOS",
                                      R"({"d":{"_id":"r1","v":1},"o":2})", R"({"d":{"_id":"r2","v":2},"o":2})", "EOS",
                                      "EOS"}));
  // The emitted row takes its id from the node's document.
  EXPECT_EQ(output_->rows[0].id().to_string(), "\"r1\"");
  // One reset follows each end of stream: two from the cycles and one from the forwarded item.
  EXPECT_EQ(output_->resets, 3);
  EXPECT_TRUE(output_->closed);
  EXPECT_TRUE(output_->errors.empty());
  EXPECT_EQ(profile().documents_out.load(), 4u);

  // The descriptor goes to the node unchanged, with the request's id as text.
  ASSERT_EQ(remote_->calls.size(), 2u);
  const auto want_id = request::format_request_id(context_->identity().uuid);
  for (const auto& call : remote_->calls) {
    EXPECT_EQ(call.request_id, want_id);
    const auto* sent = call.scan.operation.if_remote_query();
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->stmt, "SELECT * FROM `c` WHERE a > :n");
    EXPECT_EQ(sent->auth, "SELECT * FROM c");
    EXPECT_EQ(sent->node, kNode);
    EXPECT_EQ(sent->args.at("n"), Value(1));
  }
  EXPECT_EQ(want_id.size(), 36u);
  settle();
}

// The input is ended before the run, so the operator finds it closed at its start and leaves
// documents_in at 0 although it reads the row. The single "EOS" is the end of that row's cycle, in
// which the node returned nothing.
TEST_F(RemoteQueryScanTest, RowsOfAnInputAlreadyClosedAreNotCounted) {
  auto op = make(remote_scan());
  input_->push_row(row_from_json(R"({"o":1})"));
  input_->end();
  run(*op);
  EXPECT_EQ(rqs_render(output_->rows), std::vector<std::string>{"EOS"});
  EXPECT_EQ(profile().documents_in.load(), 0u);
  settle();
}

// Two input rows are fed in each case, so a node that takes part is called twice, and a filter
// that cannot be evaluated is counted twice. A node left out still yields one "EOS" per row.
TEST_F(RemoteQueryScanTest, NodeFilterDecidesWhetherTheNodeIsAsked) {
  auto node_is = [](std::string label) {
    return ScalarExpr::comparison("=", ScalarExpr::field({"d", "_node"}), ScalarExpr::literal(Value(label)));
  };
  // A store-backed call that is not registered under that name cannot be evaluated.
  const ScalarExpr failing =
      ScalarExpr::AsyncFunction{zql_shared::functions::FuncName{"no_such_store_fn", 0, 0, false, false, true}, {}};
  struct Case {
    std::string name;
    std::optional<ScalarExpr> filter;
    std::string url;
    std::size_t calls;
    std::uint64_t evaluation_errors;
  };
  // A URL without a port gets the one of its scheme, so the label in the wss case is peer-a:443.
  const std::vector<Case> cases = {
      {"no filter", std::nullopt, kNode, 2, 0},
      {"this node", node_is("peer-a:4040"), kNode, 2, 0},
      {"default port of the scheme", node_is("peer-a:443"), "wss://peer-a/x", 2, 0},
      {"another node", node_is("peer-b:4040"), kNode, 0, 0},
      {"fails to evaluate", failing, kNode, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_request();
    // The fake node lives as long as the test, so its calls add up; without the clear the second
    // case would see 4 instead of 2.
    remote_->calls.clear();
    reply({false, {remote_query_scan_json(R"({"_id":"r1"})")}, std::nullopt, std::nullopt}, c.url);
    auto op = make(remote_scan(c.filter, c.url));
    input_->push_row(row_from_json(R"({"o":1})"));
    input_->push_row(row_from_json(R"({"o":2})"));
    input_->end();
    run(*op);
    EXPECT_EQ(remote_->calls.size(), c.calls);
    std::vector<std::string> want;
    for (int i = 0; i < 2; ++i) {
      if (c.calls != 0) want.push_back(R"({"d":{"_id":"r1"},"o":)" + std::to_string(i + 1) + "}");
      want.push_back("EOS");
    }
    EXPECT_EQ(rqs_render(output_->rows), want);
    EXPECT_EQ(profile().evaluation_errors.load(), c.evaluation_errors);
    settle();
  }
}

// The descriptor here is of a collection scan, so if_remote_query gives null and execute ends
// before its first receive: the queued row stays unread and the node is not called.
TEST_F(RemoteQueryScanTest, DescriptorOfAnotherKindIsAnErrorWithoutEndOfStream) {
  access::ScanDescriptor scan{std::nullopt, std::nullopt,
                            access::ScanOperation::collection(ScalarExpr::literal(Value(true)),
                                                            zql_shared::OnUnknownType::Register),
                            access::DiffScanCondition::Never};
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused);
    auto op = make(scan);
    output_->refuse_errors = refused;
    input_->push_row(row_from_json(R"({"o":1})"));
    run(*op);
    EXPECT_TRUE(output_->rows.empty());
    EXPECT_EQ(error_texts(), refused ? std::vector<std::string>{}
                                     : std::vector<std::string>{"ZQL Internal execution error: invalid scan descriptor"});
    EXPECT_EQ(output_->closed, !refused);
    EXPECT_EQ(input_->receives(), 0);
    EXPECT_TRUE(remote_->calls.empty());
  }
  // The counts cover both passes: the descriptor is reported in each, the failed send only in the
  // second.
  EXPECT_EQ(logged("Invalid descriptor for remote query scan"), 2u);
  EXPECT_EQ(logged("Failed to send error: ZQL Internal execution error: invalid scan descriptor"), 1u);
}

// In the first case the call itself fails, so the scripted r1 never comes out. In the second the
// pair of 1 and an error breaks the stream after one document, and the row made from r1 stays
// delivered. Neither case ends with an "EOS".
TEST_F(RemoteQueryScanTest, RemoteFailuresReachTheConsumerUnchangedAndEndTheOperator) {
  struct Case {
    std::string name;
    FakeRemoteReply reply;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"the call fails", {false, {remote_query_scan_json(R"({"_id":"r1"})")}, store_error("node unreachable"), std::nullopt}, {}},
      {"the stream fails",
       {false, {remote_query_scan_json(R"({"_id":"r1"})"), remote_query_scan_json(R"({"_id":"r2"})")}, std::nullopt,
        std::pair<std::size_t, errors::Error>{1, store_error("node unreachable")}},
       {R"({"d":{"_id":"r1"},"o":1})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_request();
    reply(c.reply);
    auto op = make(remote_scan());
    input_->push_row(row_from_json(R"({"o":1})"));
    input_->push_row(row_from_json(R"({"o":2})"));
    input_->end();
    run(*op);
    EXPECT_EQ(rqs_render(output_->rows), c.rows);
    EXPECT_EQ(error_texts(), std::vector<std::string>{store_error("node unreachable").message()});
    EXPECT_TRUE(output_->closed);
    // The next input row is not read; the producer learns that nobody will.
    EXPECT_EQ(input_->receives(), 1);
    EXPECT_TRUE(input_->is_stopped());
    EXPECT_EQ(logged(kMissingEos), 0u);
    settle();
  }
}

TEST_F(RemoteQueryScanTest, RowsThatAreNoObjectAreRefused) {
  // The good document comes first, so the test shows that rows already sent stand, and that 42
  // ends the run with an error in place of an end of stream.
  reply({false, {remote_query_scan_json(R"({"_id":"r1"})"), Value(42)}, std::nullopt, std::nullopt});
  auto op = make(remote_scan());
  input_->push_row(row_from_json(R"({"o":1})"));
  input_->end();
  run(*op);
  EXPECT_EQ(rqs_render(output_->rows), std::vector<std::string>{R"({"d":{"_id":"r1"},"o":1})"});
  EXPECT_EQ(error_texts(),
            std::vector<std::string>{"ZQL Internal execution error: remote node returned a row that is not an object"});
  EXPECT_TRUE(output_->closed);
  settle();
}

TEST_F(RemoteQueryScanTest, ConsumerStopMidStreamStopsTheNodeAndTheInput) {
  std::vector<Value> rows;
  for (int i = 0; i < 20; ++i) rows.push_back(remote_query_scan_json(R"({"_id":"r)" + std::to_string(i) + R"("})"));
  reply({false, rows, std::nullopt, std::nullopt});
  auto op = make(remote_scan());
  // The node has 18 more documents than are taken and the input is not ended, so it is the stop
  // that brings the run to its end. The second input row starts no cycle, hence the single call.
  output_->stop_after_rows = 2;
  input_->push_row(row_from_json(R"({"o":1})"));
  input_->push_row(row_from_json(R"({"o":2})"));
  run(*op);
  EXPECT_EQ(output_->rows.size(), 2u);
  EXPECT_TRUE(input_->is_stopped());
  EXPECT_EQ(remote_->calls.size(), 1u);
  EXPECT_EQ(logged(kMissingEos), 0u);
  settle();
}

TEST_F(RemoteQueryScanTest, ConsumerResetMidCycleAbandonsItAndWaitsForTheNextRow) {
  reply({false, {remote_query_scan_json(R"({"_id":"r1"})"), remote_query_scan_json(R"({"_id":"r2"})"), remote_query_scan_json(R"({"_id":"r3"})")}, std::nullopt,
         std::nullopt});
  auto op = make(remote_scan());
  // The second send is answered with Reset: r2 of the first cycle is not kept and r3 is not sent.
  // The second cycle then runs in full, so documents_out is 1 + 3 = 4, and the first cycle has no
  // "EOS".
  output_->answers = {SendOutcome::Delivered, SendOutcome::Reset};
  input_->push_row(row_from_json(R"({"o":1})"));
  input_->push_row(row_from_json(R"({"o":2})"));
  input_->end();
  run(*op);
  EXPECT_EQ(rqs_render(output_->rows),
            (std::vector<std::string>{R"({"d":{"_id":"r1"},"o":1})", R"({"d":{"_id":"r1"},"o":2})",
                                      R"({"d":{"_id":"r2"},"o":2})", R"({"d":{"_id":"r3"},"o":2})", "EOS"}));
  EXPECT_EQ(input_->resets(), 1);
  EXPECT_EQ(profile().documents_out.load(), 4u);
  EXPECT_EQ(remote_->calls.size(), 2u);
  settle();
}

TEST_F(RemoteQueryScanTest, InputErrorIsForwardedAndEndsTheOperator) {
  auto op = make(remote_scan());
  // The error is taken first and breaks the outer loop with `eos_sent` still false, so a second
  // error about the missing end of stream follows it. The row queued behind is never read, so the
  // node gets no call.
  input_->push(std::unexpected(store_error("upstream failed")));
  input_->push_row(row_from_json(R"({"o":1})"));
  input_->reset_state = false;
  run(*op);
  EXPECT_EQ(error_texts(),
            (std::vector<std::string>{store_error("upstream failed").message(),
                                      "ZQL Internal execution error: operator remote_query_scan closed without sending "
                                      "EOS"}));
  EXPECT_TRUE(remote_->calls.empty());
  // The run was streaming: the consumer is told that no end of stream will come.
  EXPECT_EQ(logged(kMissingEos), 1u);
}

// Both remote operators as a request runs them: built by the visitor from a datasource that
// reaches other peers, joined by real exchanges. Whether the consumer reads to the end or stops
// after the first row, no task, exchange or node stream outlives the request.
TEST(RemotePlans, LeaveNothingBehindWhetherReadToTheEndOrStopped) {
  for (bool remove : {false, true}) {
    for (bool stop_early : {false, true}) {
      SCOPED_TRACE(std::string(remove ? "remote remove" : "remote query scan") + (stop_early ? ", stopped" : ""));
      auto rt = runtime::testing::make_runtime(2);
      auto store = std::make_shared<access::testing::FakeStoreAccess>();
      auto& node_access = store->add_datasource("peers").remote_node();
      std::vector<Value> rows;
      // Ids run from r10 to r49; the remove's input rows below use the same ones.
      for (int i = 0; i < 40; ++i) rows.push_back(remote_query_scan_json(R"({"_id":"r)" + std::to_string(10 + i) + R"("})"));
      node_access.replies[kNode] = FakeRemoteReply{remove, remove ? std::vector<Value>{} : rows, std::nullopt,
                                                   std::nullopt};
      auto context = ExecutionContext::create(request::testing::blank_request(), RequestIdentity{}, store, {});
      // Taken before the plan is instantiated, so whatever building and running it adds must be
      // gone again at the end.
      const auto tasks_before = rt.handle().core().live_tasks();
      const auto exchanges_before = exchange::live_exchanges();

      auto plan = remove ? plan::PlanOperator::new_remote_remove(3, "peers", "c", "c", "", {kNode}, std::nullopt,
                                                                 zql_shared::ast::RemoveMode::Delete, true)
                         : plan::PlanOperator::new_remote_query_scan(3, "peers", "d", remote_scan());
      std::vector<value::Item> input;
      // The remove takes 40 rows and is expected to give 40 back; the scan needs a single empty
      // row to start one cycle of 40 documents. Both therefore count 40 when read to the end.
      if (remove) {
        for (int i = 0; i < 40; ++i) input.push_back(row_from_json(R"({"c":{"_id":"r)" + std::to_string(10 + i) + R"("}})"));
        input.push_back(value::Item::new_eos());
      } else {
        input.push_back(value::Item::new_empty());
      }
      {
        auto made = instantiate(plan, *store, context);
        ASSERT_TRUE(made) << made.error().message();
        auto got = rt.block_on([](Instantiated& p, std::shared_ptr<ExecutionContext> ctx, std::vector<value::Item> in,
                                  bool stop) -> runtime::Task<std::size_t> {
          p.controller->start(ctx);
          for (auto& row : in) co_await p.input->send(std::move(row));
          p.input->close();
          std::size_t n = 0;
          for (;;) {
            auto received = co_await p.output->receive();
            // An error ends the loop just as the end of the output does; in a full read it would
            // show as a count below 40.
            if (!received || !received->has_value()) break;
            if (!(**received).is_eos()) ++n;
            if (stop) {
              p.output->stop();
              break;
            }
          }
          auto done = co_await p.controller->complete();
          EXPECT_TRUE(done.has_value());
          co_return n;
        }(*made, context, std::move(input), stop_early));
        EXPECT_EQ(got, stop_early ? 1u : 40u);
      }
      context.reset();
      // Tasks may still be winding down on the runtime's threads, so the counts are polled for
      // about two seconds. The expectations after the loop then show which count did not come
      // back.
      for (int i = 0; i < 2000; ++i) {
        if (rt.handle().core().live_tasks() == tasks_before && exchange::live_exchanges() == exchanges_before &&
            store->calls().live_scans.load() == 0) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(rt.handle().core().live_tasks(), tasks_before);
      EXPECT_EQ(exchange::live_exchanges(), exchanges_before);
      EXPECT_EQ(store->calls().live_scans.load(), 0);
    }
  }
}

}  // namespace
}  // namespace zelto::zql::execution::modification
