/*
 * Tests the generated statement on its own, and the operator between a fake input, a fake output
 * and fake nodes. The statement test parses the text back to show that quoted names survive. The
 * operator tests choose what the nodes reply, push candidate rows and end-of-stream markers, run
 * the operator to its end and compare what the nodes were asked, what was emitted and what was
 * recorded as changed. Those three lists can differ, and many of the tests turn on where they do.
 */
#include "zql/execution/modification/remote_remove.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "types/value/value.h"
#include "types/value/value_json.h"
#include "zql/request/request.h"
#include "zql/access/testing/fake_store_access.h"
#include "zql/execution/concurrency_manager.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/testing/operator_fixture.h"
#include "zql/plan/modification/remote_remove.h"
#include "zql/value/item.h"
#include "zql_parser/frame/parser.h"

namespace zelto::zql::execution::modification {
namespace {

using access::testing::FakeCalls;
using access::testing::FakeRemoteNode;
using access::testing::FakeRemoteReply;
using exchange::SendOutcome;
using types::Value;
using zql_shared::ScalarExpr;
using zql_shared::ast::RemoveMode;

// The plan node and profile() share this id, so the counters a test reads are those the operator
// writes.
constexpr std::uint64_t kId = 4;
const std::string kA = "ws://peer-a:4040";
const std::string kB = "ws://peer-b:4040";
// Tests that end a run early expect this text zero times in the log, which shows that the early
// end was not taken for a forgotten end of stream.
const std::string kMissingEos = "operator closed sender without a prior EOS; sending internal error";

// The parse result is dereferenced unchecked, so the text must be valid JSON.
Value remote_remove_json(const std::string& text) { return *Value::from_json_str(text); }
errors::Error store_error(std::string text) { return errors::Error(errors::Error::Store{std::move(text)}); }

// Two nodes, no RETURNING and no filter unless a test says otherwise. The mode has no constructor
// parameter, and the operator tests leave it at Delete.
struct NodeSpec {
  NodeSpec(std::vector<std::string> n = {kA, kB}, bool r = false, std::optional<ScalarExpr> f = std::nullopt)
      : nodes(std::move(n)), returning(r), filter(std::move(f)) {}
  std::vector<std::string> nodes;
  bool returning = false;
  std::optional<ScalarExpr> filter;
  RemoveMode mode = RemoveMode::Delete;
};

std::shared_ptr<const plan::remote_remove::RemoteRemoveOperator> node(NodeSpec spec) {
  // The fields are filled by position, so their order must follow the plan struct. The alias "c"
  // must match the one in candidate(), since the operator looks up a row's "_node" under it.
  return std::make_shared<const plan::remote_remove::RemoteRemoveOperator>(plan::remote_remove::RemoteRemoveOperator{
      kId, "default", "cars", "c", "DELETE FROM cars WHERE x", std::move(spec.nodes), std::move(spec.filter),
      spec.mode, spec.returning});
}

// Candidate rows as the scan before the operator gives them: the document under the alias.
value::Item candidate(const std::string& id, const std::string& extra = "") {
  // The extra text is spliced in after the id and so must begin with a comma: "b" with ,"_node":5
  // gives {"_id":"b","_node":5}.
  return *value::Item::new_from_scan_item("c", value::ScanItem::materialised(remote_remove_json(R"({"_id":")" + id + "\"" + extra + "}")));
}

// Ids are rendered as JSON, so a string id keeps its quotes in the expected lists, which sets it
// apart from the bare EOS of the marker.
std::vector<std::string> rr_render(const std::vector<value::Item>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.is_eos() ? "EOS" : r.id().to_string());
  return out;
}
std::vector<std::string> rr_render(const std::vector<types::DocumentId>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(id.to_string());
  return out;
}

TEST(RemoteRemoveStatement, NamesAreQuotedSoThatTheNodeReadsThemBack) {
  struct Case {
    RemoveMode mode;
    std::string datasource, collection;
    std::string text;
  };
  // In the last case the collection name is two accents: doubling makes four, and the enclosing
  // pair brings the text to six.
  const Case cases[] = {
      {RemoveMode::Evict, "default", "cars", "EVICT FROM `default`:`cars` USE IDS LIST :ids RETURNING _id"},
      {RemoveMode::Delete, "d", "c", "DELETE FROM `d`:`c` USE IDS LIST :ids RETURNING _id"},
      {RemoveMode::Tombstone, "d", "a`b", "TOMBSTONE FROM `d`:`a``b` USE IDS LIST :ids RETURNING _id"},
      // Names that would end the quote and append a clause of their own.
      {RemoveMode::Delete, "d", "c` WHERE true --", "DELETE FROM `d`:`c`` WHERE true --` USE IDS LIST :ids RETURNING _id"},
      {RemoveMode::Delete, "x`:`y", "it's \"q\"", "DELETE FROM `x``:``y`:`it's \"q\"` USE IDS LIST :ids RETURNING _id"},
      {RemoveMode::Evict, "", "``", "EVICT FROM ``:`````` USE IDS LIST :ids RETURNING _id"},
  };
  const zql_parser::ZeltoQLDialect dialect;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto text = remote_remove_statement(c.mode, c.datasource, c.collection);
    EXPECT_EQ(text, c.text);
    // The statement parser of the node reads back exactly the names, the mode and the ids list.
    auto parser = zql_parser::Parser(dialect).try_with_sql(text);
    ASSERT_TRUE(parser.has_value());
    auto statement = parser->parse_isolated_statement();
    ASSERT_TRUE(statement.has_value()) << statement.error();
    const auto* remove = statement->get_if<zql_shared::ast::Remove>();
    ASSERT_NE(remove, nullptr);
    EXPECT_EQ(remove->remove_mode, c.mode);
    ASSERT_TRUE(remove->collection.datasource.has_value());
    EXPECT_EQ(remove->collection.datasource->value, c.datasource);
    EXPECT_EQ(remove->collection.name.value, c.collection);
    EXPECT_TRUE(remove->collection.ids.has_value());
    // The WHERE inside one of the names must stay part of that name, so the parsed statement has
    // no condition of its own.
    EXPECT_FALSE(remove->selection.has_value());
    ASSERT_TRUE(remove->returning.has_value());
    EXPECT_EQ(remove->returning->size(), 1u);
  }
}

class RemoteRemoveTest : public execution::testing::OperatorFixture {
 protected:
  // The operator owns both fakes, and input_ and output_ are plain pointers into them. A test must
  // therefore keep the operator alive while it reads them, and a second call to make() points them
  // at the new pair.
  std::unique_ptr<RemoteRemoveOperator> make(NodeSpec spec = {}) {
    auto in = std::make_unique<execution::testing::FakeReceiver>();
    auto out = std::make_unique<execution::testing::FakeSender>();
    input_ = in.get();
    output_ = out.get();
    return std::make_unique<RemoteRemoveOperator>(node(std::move(spec)), remote_, std::move(out), std::move(in));
  }
  void reply(const std::string& url, FakeRemoteReply r) { remote_->replies[url] = std::move(r); }
  // With the first field true, the fake node reports back the ids it was asked for, in place of a
  // fixed list of rows.
  void echo(const std::string& url) { reply(url, FakeRemoteReply{true, {}, std::nullopt, std::nullopt}); }
  // This does not end the input. A test calls input_->end() itself, or leaves it out to show that
  // the operator finishes for another reason.
  void push(const std::vector<value::Item>& rows) {
    for (const auto& r : rows) input_->push_row(r);
  }

  std::vector<std::string> changed() { return rr_render(rt_.block_on(context_->changed_ids())); }
  // The ids argument of each call, as JSON.
  std::vector<std::string> asked() {
    std::vector<std::string> out;
    for (const auto& call : remote_->calls) {
      out.push_back(types::to_json_string(call.scan.operation.if_remote_query()->args.at("ids")));
    }
    return out;
  }
  // Waits until no scan on a fake node is live, which shows that the operator left no stream open.
  // The number of yields is bounded, so a stream that stays open fails the check and does not hang
  // the test.
  void settle() {
    rt_.block_on([](std::shared_ptr<FakeCalls> calls) -> runtime::Task<void> {
      for (int i = 0; i < 100000 && calls->live_scans.load() != 0; ++i) co_await yield_now();
    }(calls_));
    EXPECT_EQ(calls_->live_scans.load(), 0);
  }
  request::OpProfileData& profile() { return OperatorFixture::profile(kId); }

  // Must stay declared before remote_, whose initialiser takes this pointer.
  std::shared_ptr<FakeCalls> calls_ = std::make_shared<FakeCalls>();
  std::shared_ptr<FakeRemoteNode> remote_ = std::make_shared<FakeRemoteNode>(calls_);
};

TEST_F(RemoteRemoveTest, GatheredIdsGoToEachNodeInByteOrder) {
  // The first node removes only "b"; the second is asked for what is left.
  reply(kA, {false, {remote_remove_json(R"({"_id":"b"})")}, std::nullopt, std::nullopt});
  echo(kB);
  auto op = make();
  // The second "a" falls on the first in the map, and the map's order turns c, a, b into a, b, c.
  push({candidate("c"), candidate("a"), candidate("b"), candidate("a"), value::Item::new_eos()});
  input_->end();
  run(*op);
  EXPECT_EQ(asked(), (std::vector<std::string>{R"(["a","b","c"])", R"(["a","c"])"}));
  // Without RETURNING only the end of stream is emitted.
  EXPECT_EQ(rr_render(output_->rows), std::vector<std::string>{"EOS"});
  EXPECT_EQ(changed(), (std::vector<std::string>{"\"b\"", "\"a\"", "\"c\""}));
  EXPECT_TRUE(output_->closed);
  // The count is of rows received, so the repeated "a" is in it and the end of stream is not.
  EXPECT_EQ(profile().documents_in.load(), 4u);

  ASSERT_EQ(remote_->calls.size(), 2u);
  const auto& first = remote_->calls[0];
  EXPECT_EQ(first.request_id, request::format_request_id(context_->identity().uuid));
  EXPECT_FALSE(first.scan.limit.has_value());
  EXPECT_FALSE(first.scan.offset.has_value());
  const auto* sent = first.scan.operation.if_remote_query();
  EXPECT_EQ(sent->stmt, "DELETE FROM `default`:`cars` USE IDS LIST :ids RETURNING _id");
  EXPECT_EQ(sent->auth, "DELETE FROM cars WHERE x");
  EXPECT_EQ(sent->node, kA);
  EXPECT_FALSE(sent->node_filter.has_value());
  EXPECT_EQ(sent->args.size(), 1u);
  settle();
}

TEST_F(RemoteRemoveTest, RunsWithNothingToAskContactNoNode) {
  for (auto nodes : {std::vector<std::string>{}, std::vector<std::string>{kA, kB}}) {
    SCOPED_TRACE(nodes.size());
    remote_->calls.clear();
    auto op = make(NodeSpec{nodes});
    // The two cases lack opposite things: first a candidate but no nodes, then two nodes but no
    // candidate. The end of stream must come out in both.
    if (nodes.empty()) input_->push_row(candidate("a"));
    input_->push_row(value::Item::new_eos());
    input_->end();
    run(*op);
    EXPECT_TRUE(remote_->calls.empty());
    EXPECT_EQ(rr_render(output_->rows), std::vector<std::string>{"EOS"});
    EXPECT_TRUE(output_->closed);
  }
}

// The fixed replies ignore what was asked. Node A's "a" takes the row out of the map and emits it;
// "z" finds no entry, and neither does node B's "a", so these add to the changed ids alone. "c" is
// reported by no node and is not emitted.
TEST_F(RemoteRemoveTest, ReturningEmitsEachGatheredRowOnceWhileEveryReportIsListed) {
  // Both nodes report "a"; "b" only the second; "z" was never gathered.
  reply(kA, {false, {remote_remove_json(R"({"_id":"a"})"), remote_remove_json(R"({"_id":"z"})")}, std::nullopt, std::nullopt});
  reply(kB, {false, {remote_remove_json(R"({"_id":"a"})"), remote_remove_json(R"({"_id":"b"})")}, std::nullopt, std::nullopt});
  auto op = make(NodeSpec{{kA, kB}, true});
  push({candidate("a"), candidate("b"), candidate("c"), value::Item::new_eos()});
  input_->end();
  run(*op);
  EXPECT_EQ(rr_render(output_->rows), (std::vector<std::string>{"\"a\"", "\"b\"", "EOS"}));
  // The emitted row is the gathered row itself.
  EXPECT_EQ(types::to_json_string(Value(output_->rows[0].to_value_object())), R"({"c":{"_id":"a"}})");
  EXPECT_EQ(changed(), (std::vector<std::string>{"\"a\"", "\"z\"", "\"a\"", "\"b\""}));
  EXPECT_EQ(profile().documents_out.load(), 2u);
  settle();
}

TEST_F(RemoteRemoveTest, RowsThatNameANodeGoOnlyToThatNode) {
  // RETURNING is needed here, because without it the rows are not kept and their "_node" cannot be
  // looked at. The 5 of "b" is not a string, so "b" goes to both nodes, as does "d", which has no
  // "_node".
  auto op = make(NodeSpec{{kA, kB}, true});
  push({candidate("a", R"(,"_node":"peer-a:4040")"), candidate("b", R"(,"_node":5)"),
        candidate("c", R"(,"_node":"peer-b:4040")"), candidate("d"), value::Item::new_eos()});
  input_->end();
  run(*op);
  EXPECT_EQ(asked(), (std::vector<std::string>{R"(["a","b","d"])", R"(["b","c","d"])"}));
  settle();
}

TEST_F(RemoteRemoveTest, NodeFilterLeavesNodesOut) {
  // The filter reads c._node from the small document the operator builds for a node, here
  // {"c":{"_node":"peer-b:4040"}} for the second one.
  auto node_is = [](std::string label) {
    return ScalarExpr::comparison("=", ScalarExpr::field({"c", "_node"}), ScalarExpr::literal(Value(label)));
  };
  const ScalarExpr failing =
      ScalarExpr::AsyncFunction{zql_shared::functions::FuncName{"no_such_store_fn", 0, 0, false, false, true}, {}};
  struct Case {
    std::string name;
    ScalarExpr filter;
    std::vector<std::string> nodes;
    // The filter is evaluated once per node, so one that fails counts 2 for two nodes. A failure
    // leaves the node out, just as a false result does.
    std::uint64_t evaluation_errors;
  };
  const std::vector<Case> cases = {
      {"matches the second", node_is("peer-b:4040"), {kB}, 0},
      {"matches none", node_is("peer-c:4040"), {}, 0},
      {"fails to evaluate", failing, {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_request();
    remote_->calls.clear();
    auto op = make(NodeSpec{{kA, kB}, false, c.filter});
    push({candidate("a"), value::Item::new_eos()});
    input_->end();
    run(*op);
    std::vector<std::string> nodes;
    for (const auto& call : remote_->calls) nodes.push_back(call.scan.operation.if_remote_query()->node);
    EXPECT_EQ(nodes, c.nodes);
    EXPECT_EQ(rr_render(output_->rows), std::vector<std::string>{"EOS"});
    EXPECT_EQ(profile().evaluation_errors.load(), c.evaluation_errors);
    settle();
  }
}

TEST_F(RemoteRemoveTest, ChangedIdsAreAddedToThoseOfTheRequestAcrossRuns) {
  echo(kA);
  rt_.block_on(context_->add_changed_ids({types::DocumentId::from_trusted_str("earlier")}));
  auto op = make(NodeSpec{{kA}, true});
  push({candidate("a"), value::Item::new_eos(), candidate("b"), value::Item::new_eos()});
  input_->end();
  run(*op);
  EXPECT_EQ(asked(), (std::vector<std::string>{R"(["a"])", R"(["b"])"}));
  EXPECT_EQ(rr_render(output_->rows), (std::vector<std::string>{"\"a\"", "EOS", "\"b\"", "EOS"}));
  // One reset for each of the two end-of-stream markers, which readies the output for a further
  // run.
  EXPECT_EQ(output_->resets, 2);
  EXPECT_EQ(changed(), (std::vector<std::string>{"\"earlier\"", "\"a\"", "\"b\""}));
  settle();
}

TEST_F(RemoteRemoveTest, NodeStreamErrorIsForwardedAndTheOtherNodesStillAsked) {
  // The 1 lets one row through before the error, so "a" is reported and "b" is not. Node B is then
  // asked for "b" alone, and the run still closes with its end of stream.
  reply(kA, {false, {remote_remove_json(R"({"_id":"a"})"), remote_remove_json(R"({"_id":"b"})")}, std::nullopt,
             std::pair<std::size_t, errors::Error>{1, store_error("node a broke")}});
  echo(kB);
  auto op = make();
  push({candidate("a"), candidate("b"), value::Item::new_eos()});
  input_->end();
  run(*op);
  EXPECT_EQ(error_texts(), std::vector<std::string>{store_error("node a broke").message()});
  EXPECT_EQ(asked(), (std::vector<std::string>{R"(["a","b"])", R"(["b"])"}));
  EXPECT_EQ(rr_render(output_->rows), std::vector<std::string>{"EOS"});
  EXPECT_EQ(changed(), (std::vector<std::string>{"\"a\"", "\"b\""}));
  settle();
}

TEST_F(RemoteRemoveTest, FailedCallEndsTheOperatorKeepingWhatEarlierNodesRemoved) {
  echo(kA);
  // An error in the third field fails the call itself, before there is a stream. Unlike an error
  // within a stream, this ends the whole operator.
  reply(kB, {false, {}, store_error("peer b unreachable"), std::nullopt});
  rt_.block_on(context_->add_changed_ids({types::DocumentId::from_trusted_str("earlier")}));
  auto op = make(NodeSpec{{kA, kB}, true});
  // "b" names the second node, so the first is asked only for "a".
  push({candidate("a"), candidate("b", R"(,"_node":"peer-b:4040")"), value::Item::new_eos(), candidate("c")});
  input_->end();
  run(*op);
  EXPECT_EQ(asked(), (std::vector<std::string>{R"(["a"])", R"(["b"])"}));
  EXPECT_EQ(error_texts(), std::vector<std::string>{store_error("peer b unreachable").message()});
  // There is no EOS after "a", since the call failed before the run got as far as sending one.
  EXPECT_EQ(rr_render(output_->rows), std::vector<std::string>{"\"a\""});
  EXPECT_TRUE(output_->closed);
  EXPECT_EQ(logged(kMissingEos), 0u);
  // Later input is not read and the producer learns that nobody will.
  EXPECT_EQ(input_->receives(), 3);
  EXPECT_TRUE(input_->is_stopped());
  // The first node did remove "a".
  EXPECT_EQ(changed(), (std::vector<std::string>{"\"earlier\"", "\"a\""}));
  settle();
}

TEST_F(RemoteRemoveTest, RowsOfTheNodeThatAreNoObjectOrNoIdAreErrors) {
  // The number 7 is refused as no object, and the id of 400 characters cannot become a document
  // id. The good row between them must still be taken.
  reply(kA, {false, {Value(7), remote_remove_json(R"({"_id":"a"})"), Value(Value::Object{{"_id", Value(std::string(400, 'x'))}})}, std::nullopt, std::nullopt});
  auto op = make(NodeSpec{{kA}});
  push({candidate("a"), value::Item::new_eos()});
  input_->end();
  run(*op);
  ASSERT_EQ(output_->errors.size(), 2u);
  EXPECT_EQ(error_texts().front(), "ZQL Internal execution error: remote node returned a row that is not an object");
  EXPECT_EQ(rr_render(output_->rows), std::vector<std::string>{"EOS"});
  EXPECT_EQ(changed(), std::vector<std::string>{"\"a\""});
  settle();
}

TEST_F(RemoteRemoveTest, ConsumerResetWhileEmittingAbandonsTheRun) {
  echo(kA);
  auto op = make(NodeSpec{{kA}, true});
  // The answers apply to the sends in turn: "a" is delivered and "b" meets the reset. "b" was
  // already recorded as reported by then, so it is among the changed ids without being emitted,
  // while "c" is not read from the node.
  output_->answers = {SendOutcome::Delivered, SendOutcome::Reset};
  push({candidate("a"), candidate("b"), candidate("c"), value::Item::new_eos(), candidate("d"),
        value::Item::new_eos()});
  input_->end();
  run(*op);
  // The abandoned run sends no end of stream; the next run starts from an empty map.
  EXPECT_EQ(rr_render(output_->rows), (std::vector<std::string>{"\"a\"", "\"d\"", "EOS"}));
  EXPECT_EQ(asked(), (std::vector<std::string>{R"(["a","b","c"])", R"(["d"])"}));
  EXPECT_EQ(input_->resets(), 1);
  // The node's stream was stopped part-way; what it reported still counts.
  EXPECT_EQ(changed(), (std::vector<std::string>{"\"a\"", "\"b\"", "\"d\""}));
  settle();
}

TEST_F(RemoteRemoveTest, ConsumerStopWhileEmittingStopsTheNodeAndTheInput) {
  std::vector<value::Item> candidates;
  for (int i = 0; i < 20; ++i) {
    // Starting at 10 keeps the ids at two digits, k10 to k29, so their byte order is also their
    // numeric order.
    auto id = "k" + std::to_string(10 + i);
    candidates.push_back(candidate(id));
  }
  echo(kA);
  auto op = make(NodeSpec{{kA}, true});
  // The third send is turned down. "k12" had been reported before that send, so it is listed as
  // changed although only two rows come out.
  output_->stop_after_rows = 2;
  push(candidates);
  input_->push_row(value::Item::new_eos());
  run(*op);
  EXPECT_EQ(rr_render(output_->rows), (std::vector<std::string>{"\"k10\"", "\"k11\""}));
  EXPECT_TRUE(input_->is_stopped());
  EXPECT_EQ(logged(kMissingEos), 0u);
  EXPECT_EQ(changed(), (std::vector<std::string>{"\"k10\"", "\"k11\"", "\"k12\""}));
  settle();
}

TEST_F(RemoteRemoveTest, InputErrorIsForwardedAndTheReportedIdsKept) {
  echo(kA);
  auto op = make(NodeSpec{{kA}});
  push({candidate("a"), value::Item::new_eos()});
  // The input is not ended after this error, so the run returns because the operator stops reading
  // at it. The first run was complete by then, and its "a" must still reach the changed ids.
  input_->push(std::unexpected(store_error("scan failed")));
  run(*op);
  EXPECT_EQ(error_texts().front(), store_error("scan failed").message());
  EXPECT_EQ(changed(), std::vector<std::string>{"\"a\""});
  EXPECT_TRUE(output_->closed);
  settle();
}

}  // namespace
}  // namespace zelto::zql::execution::modification
