/*
 * Drives the union scan with fake children whose output is queued in advance, and checks the
 * merged rows, the counts and the state in which the exchanges are left. child_in_ holds what the
 * operator fed to a child, child_out_ what the child hands back, and each child_pass call queues
 * the output of one pass. Tests call make first, since it creates the exchanges they then fill.
 */
#include "zql/execution/scan/union_scan.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zql/request/request.h"
#include "zql/execution/scan/fan_in_test_util.h"
#include "zql/plan/scan/union_scan.h"

namespace zelto::zql::execution::scan {
namespace {

using exchange::SendOutcome;
using execution::testing::row_from_json;
using V = std::vector<std::string>;

constexpr std::uint64_t kUnionId = 31;

class UnionScanTest : public testing::FanInFixture {
 protected:
  // The ends are moved into the operator, so each call needs a new pair, made by new_ends.
  std::unique_ptr<UnionScanOperator> make(std::size_t n, bool all = false) {
    auto node = std::make_shared<plan::union_scan::UnionScanOperator>();
    node->id = kUnionId;
    node->all = all;
    auto kids = children(n);
    new_ends();
    return std::make_unique<UnionScanOperator>(node, std::move(kids.senders), std::move(kids.receivers),
                                               std::move(own_output_), std::move(own_input_));
  }
  request::OpProfileData& profile() { return OperatorFixture::profile(kUnionId); }
  // The "_id" of each output row's part "c".
  V ids() const { return testing::rendered(output_->rows, "c", "_id"); }
};

TEST_F(UnionScanTest, RowsOfEveryChildAreMergedAndRepeatedIdsDroppedUnlessAllIsSet) {
  struct Case {
    std::string name;
    bool all;
    std::vector<V> children;
    std::size_t want_rows;
    std::size_t want_distinct;
  };
  // want_distinct counts the different ids among the rows: with all set, three rows of id a give 3
  // rows and 1 distinct id.
  const Case cases[] = {
      {"same id from two children", false, {{R"({"c":{"_id":"a"}})"}, {R"({"c":{"_id":"a"}})"}}, 1, 1},
      {"same id twice from one child", false, {{R"({"c":{"_id":"a"}})", R"({"c":{"_id":"a"}})"}, {}}, 1, 1},
      {"all keeps duplicates", true, {{R"({"c":{"_id":"a"}})", R"({"c":{"_id":"a"}})"}, {R"({"c":{"_id":"a"}})"}}, 3, 1},
      {"distinct ids", false, {{R"({"c":{"_id":"a"}})", R"({"c":{"_id":"b"}})"}, {R"({"c":{"_id":"c"}})"}}, 3, 3},
      {"children without rows", false, {{}, {}, {}}, 0, 0},
      {"no children", false, {}, 0, 0},
  };
  for (const auto& c : cases) {
    fresh_request();
    auto op = make(c.children.size(), c.all);
    for (std::size_t i = 0; i < c.children.size(); ++i) child_pass(i, c.children[i]);
    input_->push_row(row_from_json(R"({"k":1})"));
    input_->end();
    run(*op);
    ASSERT_FALSE(output_->rows.empty()) << c.name;
    // Even a union without children ends its pass with an end of stream, which is taken off below
    // so that the counts cover rows alone.
    EXPECT_TRUE(output_->rows.back().is_eos()) << c.name;
    auto got = ids();
    got.pop_back();
    EXPECT_EQ(got.size(), c.want_rows) << c.name;
    // Rows of different children may arrive in any order, and std::unique drops only neighbouring
    // repeats, so the ids are sorted first.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(static_cast<std::size_t>(std::unique(got.begin(), got.end()) - got.begin()), c.want_distinct) << c.name;
    EXPECT_EQ(profile().documents_out.load(), c.want_rows) << c.name;
    // Every child was fed a copy of the row, and is closed and stopped at the end.
    for (std::size_t i = 0; i < c.children.size(); ++i) {
      ASSERT_EQ(child_in_[i]->rows.size(), 1u) << c.name;
      EXPECT_NE(child_in_[i]->rows[0].find("k"), nullptr) << c.name;
      EXPECT_TRUE(child_in_[i]->closed) << c.name;
      EXPECT_TRUE(child_out_[i]->is_stopped()) << c.name;
    }
    EXPECT_TRUE(output_->closed) << c.name;
    EXPECT_TRUE(output_->errors.empty()) << c.name;
  }
}

TEST_F(UnionScanTest, EachPassStartsWithNoIdsSeen) {
  auto op = make(2);
  child_pass(0, {R"({"c":{"_id":"a"}})"});
  child_pass(1, {R"({"c":{"_id":"a"}})"});
  // In the second pass a comes from child 0 alone and must appear again, though the first pass has
  // sent it already.
  child_pass(0, {R"({"c":{"_id":"a"}})"});
  child_pass(1, {});
  input_->push_row(row_from_json(R"({"k":1})"));
  input_->push_row(row_from_json(R"({"k":2})"));
  input_->end();
  run(*op);
  EXPECT_EQ(ids(), (V{R"("a")", "EOS", R"("a")", "EOS"}));
  EXPECT_EQ(child_in_[0]->rows.size(), 2u);
  EXPECT_EQ(profile().documents_in.load(), 3u);  // rows of children count; the closed input's do not
}

TEST_F(UnionScanTest, AChildErrorIsForwardedAndThePassStillEnds) {
  auto op = make(2);
  // Child 0 gets an error and no queued pass, yet the union must still reach its end of stream
  // once child 1 is done.
  child_out_[0]->push(std::unexpected(errors::Error(errors::Error::Store{"broken"})));
  child_pass(1, {});
  input_->push_row(row_from_json(R"({"k":1})"));
  input_->end();
  run(*op);
  ASSERT_EQ(output_->errors.size(), 1u);
  EXPECT_EQ(ids(), V{"EOS"});
}

TEST_F(UnionScanTest, InputEndOfStreamIsPassedOnWithoutFeedingTheChildren) {
  auto op = make(1);
  input_->push_row(value::Item::new_eos());
  input_->end();
  // With the input not reset, closing without an end of stream of its own is an error, which the
  // last check relies on.
  input_->reset_state = false;
  run(*op);
  EXPECT_EQ(ids(), V{"EOS"});
  EXPECT_TRUE(child_in_[0]->rows.empty());
  // The end of stream was not the union's own: ending now owes one.
  EXPECT_EQ(error_texts(), V{"ZQL Internal execution error: operator union_scan closed without sending EOS"});
}

TEST_F(UnionScanTest, AConsumerThatStopsMidStreamEndsTheUnionWithoutEndOfStream) {
  auto op = make(1);
  child_pass(0, {R"({"c":{"_id":"a"}})", R"({"c":{"_id":"b"}})", R"({"c":{"_id":"c"}})"});
  output_->stop_after_rows = 1;
  input_->push_row(row_from_json(R"({"k":1})"));
  run(*op);  // the input never ends: only the stop ends the run
  // Only a is delivered; the next row meets the stop, so b and c never reach the output.
  EXPECT_EQ(output_->rows.size(), 1u);
  EXPECT_TRUE(input_->is_stopped());
  EXPECT_TRUE(child_in_[0]->closed);
  EXPECT_TRUE(child_out_[0]->is_stopped());
  EXPECT_FALSE(output_->closed);
}

TEST_F(UnionScanTest, AResetAbandonsThePassAndTheNextPassSeesOnlyItsOwnRows) {
  auto op = make(1);
  child_pass(0, {R"({"c":{"_id":"a"}})", R"({"c":{"_id":"b"}})", R"({"c":{"_id":"c"}})"});
  child_pass(0, {R"({"c":{"_id":"d"}})"});
  // The send of a is delivered and that of b is answered with a reset, which ends the first pass
  // without an end of stream.
  output_->answers = {SendOutcome::Delivered, SendOutcome::Reset};
  input_->push_row(row_from_json(R"({"k":1})"));
  input_->push_row(row_from_json(R"({"k":2})"));
  input_->end();
  run(*op);
  // The rest of the abandoned pass ("c") is read off and dropped before the child is fed again.
  EXPECT_EQ(ids(), (V{R"("a")", R"("d")", "EOS"}));
  EXPECT_EQ(input_->resets(), 1);
  EXPECT_EQ(child_in_[0]->rows.size(), 2u);
}

TEST_F(UnionScanTest, AChildWhoseInputIsStoppedEndsTheUnion) {
  auto op = make(2);
  // Child 0 comes first and is fed, then the send to child 1 finds it stopped, so the pass ends
  // before any row is merged and a is never sent.
  child_in_[1]->stop();
  child_pass(0, {R"({"c":{"_id":"a"}})"});
  input_->push_row(row_from_json(R"({"k":1})"));
  input_->end();
  input_->reset_state = false;
  run(*op);
  EXPECT_TRUE(output_->rows.empty());
  EXPECT_EQ(error_texts(), V{"ZQL Internal execution error: operator union_scan closed without sending EOS"});
}

}  // namespace
}  // namespace zelto::zql::execution::scan
