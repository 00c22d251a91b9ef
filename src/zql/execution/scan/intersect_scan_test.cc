/*
 * Drives the intersect scan with scripted children, input and consumer, then checks the rows,
 * errors, counters and the state its ends are left in. make() builds the operator over fake ends
 * and must come first, because it also creates the children that child_pass() fills. The scripts
 * are queued before run(), in the order in which the trigger rows will use them. Where a pass can
 * emit several ids they are compared sorted, so the tests do not depend on emission order.
 */
#include "zql/execution/scan/intersect_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "zql/request/request.h"
#include "zql/execution/scan/fan_in_test_util.h"
#include "zql/plan/scan/intersect_scan.h"

namespace zelto::zql::execution::scan {
namespace {

using exchange::SendOutcome;
using execution::testing::row_from_json;
using V = std::vector<std::string>;

// make() gives this id to the plan node and profile() looks the counters up by it, so the two must
// agree.
constexpr std::uint64_t kIntersectId = 41;

// Shifting a 64-bit value by 64 is undefined in C++, so 64 and above return all ones directly.
// Three children give (1 << 3) - 1 = 7, one bit for each.
std::uint64_t mask_of(std::size_t n) { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }
// doc("a", R"("x":1)") gives {"c":{"_id":"a","x":1}}. The outer key has to equal the alias set in
// make().
std::string doc(const std::string& id, const std::string& more = "") {
  return R"({"c":{"_id":")" + id + "\"" + (more.empty() ? "" : "," + more) + "}}";
}

class IntersectScanTest : public testing::FanInFixture {
 protected:
  std::unique_ptr<IntersectScanOperator> make(std::size_t n, bool early_out = true, bool covering = false) {
    auto node = std::make_shared<plan::intersect_scan::IntersectScanOperator>();
    node->id = kIntersectId;
    node->alias = "c";
    node->early_out = early_out;
    node->covering = covering;
    auto kids = children(n);
    // Both ends are moved into the operator below, so each operator built needs a new pair.
    new_ends();
    return std::make_unique<IntersectScanOperator>(node, std::move(kids.senders), std::move(kids.receivers),
                                                   std::move(own_output_), std::move(own_input_), mask_of(n));
  }
  request::OpProfileData& profile() { return OperatorFixture::profile(kIntersectId); }
  // The ids emitted before the end of stream, sorted; the end of stream must come last.
  V emitted_ids() const {
    // An empty result returns early, since back() and pop_back() on an empty vector are undefined.
    // A failed EXPECT does not stop the function.
    auto got = testing::rendered(output_->rows, "c", "_id");
    EXPECT_FALSE(got.empty());
    if (got.empty()) return got;
    EXPECT_EQ(got.back(), "EOS");
    got.pop_back();
    std::sort(got.begin(), got.end());
    return got;
  }
};

TEST_F(IntersectScanTest, OnlyIdsThatEveryChildProducedAreEmitted) {
  struct Case {
    std::string name;
    std::vector<V> children;
    bool early_out;
    V want;
  };
  // The first two cases share their rows and their result: early out may save work but must not
  // change what is emitted. In the repeated id case "a" arrives twice from child 0 and sets the
  // same bit twice, leaving 0b01 instead of 0b11; counting arrivals would wrongly reach two.
  const Case cases[] = {
      {"two children", {{doc("a"), doc("b"), doc("c")}, {doc("b"), doc("c"), doc("d")}}, true, {R"("b")", R"("c")"}},
      {"without early out", {{doc("a"), doc("b"), doc("c")}, {doc("b"), doc("c"), doc("d")}}, false,
       {R"("b")", R"("c")"}},
      {"a repeated id still needs the other child", {{doc("a"), doc("a")}, {doc("b")}}, true, {}},
      {"a child without rows", {{doc("a")}, {}}, true, {}},
      {"three children", {{doc("a"), doc("b")}, {doc("b"), doc("a")}, {doc("b")}}, false, {R"("b")"}},
      {"rows without an id are ignored", {{doc("a"), R"({"c":{"x":1}})"}, {doc("a"), R"({"c":{"x":1}})"}}, true,
       {R"("a")"}},
  };
  for (const auto& c : cases) {
    // The counters below are compared with this case's rows alone, so each case gets a new
    // request.
    fresh_request();
    auto op = make(c.children.size(), c.early_out);
    for (std::size_t i = 0; i < c.children.size(); ++i) child_pass(i, c.children[i]);
    input_->push_row(row_from_json(R"({"k":1})"));
    input_->end();
    run(*op);
    EXPECT_EQ(emitted_ids(), c.want) << c.name;
    // The end of stream is not counted: the first case puts three rows on the output but expects 2
    // here.
    EXPECT_EQ(profile().documents_out.load(), c.want.size()) << c.name;
    EXPECT_EQ(profile().documents_skipped.load(), 0u) << c.name;
    EXPECT_TRUE(output_->errors.empty()) << c.name;
    EXPECT_TRUE(output_->closed) << c.name;
    for (std::size_t i = 0; i < c.children.size(); ++i) {
      // One row per child is the trigger itself; the end of the input must not reach a child as
      // another row.
      EXPECT_EQ(child_in_[i]->rows.size(), 1u) << c.name;
      EXPECT_TRUE(child_in_[i]->closed) << c.name;
      EXPECT_TRUE(child_out_[i]->is_stopped()) << c.name;
    }
  }
}

TEST_F(IntersectScanTest, TheFieldsOfEveryChildAreMergedIntoTheTriggerRow) {
  auto op = make(2);
  child_pass(0, {doc("a", R"("x":1)")});
  child_pass(1, {doc("a", R"("y":2)")});
  input_->push_row(row_from_json(R"({"k":1})"));
  input_->end();
  run(*op);
  ASSERT_EQ(output_->rows.size(), 2u);
  EXPECT_EQ(testing::rendered(output_->rows, "c")[0], R"({"_id":"a","x":1,"y":2})");
  // The output row is a copy of the trigger row, so its own field survives next to the merged
  // object.
  EXPECT_NE(output_->rows[0].find("k"), nullptr);
  EXPECT_EQ(output_->rows[0].id_as_value(), types::Value("a"));
}

TEST_F(IntersectScanTest, UpToSixtyFourChildrenEachTakeOneBit) {
  // 63 and 64 straddle the edge where the full mask becomes all ones and the top bit of the word
  // is in use.
  for (std::size_t n : {2u, 3u, 63u, 64u}) {
    fresh_request();
    auto op = make(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Every child has "all"; each also has an id of its own, and all but the last "most".
      V rows = {doc("own" + std::to_string(i)), doc("all")};
      // "most" lacks just the last child's bit. With 64 children it reaches 2^63 - 1, so a mask
      // that lost its top bit would emit it as well.
      if (i + 1 < n) rows.push_back(doc("most"));
      child_pass(i, rows);
    }
    input_->push_row(row_from_json(R"({"k":1})"));
    input_->end();
    run(*op);
    EXPECT_EQ(emitted_ids(), V{R"("all")"}) << n;
  }
}

TEST_F(IntersectScanTest, MoreThanSixtyFourChildrenAreRefused) {
  // mask_of(65) equals mask_of(64), so the mask cannot tell the two apart; the number of children
  // has to.
  auto op = make(65);
  input_->push_row(row_from_json(R"({"k":1})"));
  input_->end();
  run(*op);
  EXPECT_TRUE(output_->rows.empty());
  EXPECT_EQ(error_texts(), V{"ZQL Internal execution error: Intersect scan operator has too many children"});
  EXPECT_TRUE(output_->closed);
  EXPECT_TRUE(child_in_[0]->rows.empty());
}

TEST_F(IntersectScanTest, EachTriggerRowRunsAFreshIntersection) {
  auto op = make(2);
  child_pass(0, {doc("a")});
  child_pass(1, {doc("a")});
  // The second script of each child answers the second trigger. Were the first pass's candidates
  // kept, this "a" would meet child 1's old bit and be emitted again.
  child_pass(0, {doc("a")});
  child_pass(1, {});
  input_->push_row(row_from_json(R"({"k":1})"));
  input_->push_row(row_from_json(R"({"k":2})"));
  input_->end();
  run(*op);
  EXPECT_EQ(testing::rendered(output_->rows, "c", "_id"), (V{R"("a")", "EOS", "EOS"}));
  EXPECT_EQ(child_in_[0]->rows.size(), 2u);
}

TEST_F(IntersectScanTest, AChildErrorIsForwardedAndTheIntersectionEnds) {
  auto op = make(2);
  // The error takes the place of child 0's rows. Child 1 still delivers "a", which must not go
  // out, as one child never confirmed it.
  child_out_[0]->push(std::unexpected(errors::Error(errors::Error::Store{"broken"})));
  child_pass(1, {doc("a")});
  input_->push_row(row_from_json(R"({"k":1})"));
  input_->end();
  run(*op);
  EXPECT_EQ(output_->errors.size(), 1u);
  EXPECT_EQ(testing::rendered(output_->rows, "c", "_id"), V{"EOS"});
}

TEST_F(IntersectScanTest, InputEndOfStreamIsPassedOnAndNoChildIsStarted) {
  auto op = make(2);
  input_->push_row(value::Item::new_eos());
  input_->end();
  run(*op);
  EXPECT_EQ(testing::rendered(output_->rows, "c", "_id"), V{"EOS"});
  EXPECT_TRUE(child_in_[0]->rows.empty());
  EXPECT_TRUE(child_in_[1]->rows.empty());
  EXPECT_TRUE(output_->errors.empty());
}

TEST_F(IntersectScanTest, StopAndResetWhileEmitting) {
  // Stop: no end of stream; the stop goes upstream and the children are closed.
  {
    auto op = make(2, false);
    child_pass(0, {doc("a"), doc("b")});
    child_pass(1, {doc("a"), doc("b")});
    // Two ids match, so a stop at the first leaves one unsent and shows that emission really
    // breaks off.
    output_->stop_after_rows = 1;
    input_->push_row(row_from_json(R"({"k":1})"));
    run(*op);  // the input never ends
    EXPECT_EQ(output_->rows.size(), 1u);
    EXPECT_TRUE(input_->is_stopped());
    EXPECT_FALSE(output_->closed);
    EXPECT_TRUE(child_in_[0]->closed);
    EXPECT_TRUE(child_out_[1]->is_stopped());
  }
  // Reset: the pass is dropped without an end of stream; the next trigger starts over.
  {
    fresh_request();
    auto op = make(2, false);
    child_pass(0, {doc("a"), doc("b")});
    child_pass(1, {doc("a"), doc("b")});
    child_pass(0, {doc("c")});
    child_pass(1, {doc("c")});
    // The first send, of "a" or "b", is answered with a reset. That row is not among those
    // expected below, and neither is an end of stream for its pass.
    output_->answers = {SendOutcome::Reset};
    input_->push_row(row_from_json(R"({"k":1})"));
    input_->push_row(row_from_json(R"({"k":2})"));
    input_->end();
    run(*op);
    EXPECT_EQ(testing::rendered(output_->rows, "c", "_id"), (V{R"("c")", "EOS"}));
    EXPECT_EQ(input_->resets(), 1);
  }
}

}  // namespace
}  // namespace zelto::zql::execution::scan
