/*
 * Runs the operator between a fake input and a fake output, with a fake collection whose count or
 * failure each case sets. The tests queue rows, end the input, run the operator to its end and
 * then compare the rows, errors, call counters and log entries left behind. One test covers the
 * answers themselves, one the type of the count, and one the ways a consumer can interrupt a pass.
 */
#include "zql/execution/scan/count_scan.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zql/request/request.h"
#include "zql/execution/scan/scan_test_util.h"
#include "zql/plan/scan/count_scan.h"
#include "zql/value/item.h"

namespace zelto::zql::execution::scan {
namespace {

using exchange::SendOutcome;
using testing::kMissingEos;
using types::Value;

// Shared by the plan node and the profile lookup; if they differed, the tests would read counters
// the operator never touches.
constexpr std::uint64_t kCountId = 24;

std::shared_ptr<const plan::count_scan::CountScanOperator> count_node(std::vector<std::string> aliases) {
  auto n = std::make_shared<plan::count_scan::CountScanOperator>();
  n->id = kCountId;
  n->collection = "c";
  n->count_aliases = std::move(aliases);
  return n;
}

class CountScanTest : public testing::ScanFixture {
 protected:
  request::OpProfileData& profile() { return ScanFixture::profile(kCountId); }
};

// Two rows per case show that a count is neither kept for the next row nor, when it fails, the end
// of the operator: the second row asks the store again.
TEST_F(CountScanTest, EveryInputRowIsAnsweredWithTheCountAndAnEndOfStream) {
  struct Case {
    std::string name;
    std::vector<std::string> aliases;
    std::optional<errors::Error> failure;
    std::vector<std::string> want;
    std::vector<std::string> want_errors;
  };
  const Case cases[] = {
      {"no alias: the row goes out unchanged", {}, std::nullopt, {"k=1", "EOS", "k=2", "EOS"}, {}},
      {"two aliases, same count", {"a", "b"}, std::nullopt, {"k=1 a=7 b=7", "EOS", "k=2 a=7 b=7", "EOS"}, {}},
      {"alias replaces a part", {"k"}, std::nullopt, {"k=7", "EOS", "k=7", "EOS"}, {}},
      {"store failure: its own text", {"a"}, errors::Error(errors::Error::Store{"disk gone"}), {"EOS", "EOS"},
       {"ZQL Internal execution error: count scan failed: disk gone",
        "ZQL Internal execution error: count scan failed: disk gone"}},
      {"engine failure: its message", {"a"}, errors::Error(zql_shared::EvalError::internal_execution_error("x")),
       {"EOS", "EOS"},
       {"ZQL Internal execution error: count scan failed: ZQL Internal execution error: x",
        "ZQL Internal execution error: count scan failed: ZQL Internal execution error: x"}},
  };
  for (const auto& c : cases) {
    // The totals checked below are per case, so each case has to start from zero counters.
    fresh_request();
    collection().count = 7;
    // Without a failure this is empty and the count of 7 is the answer.
    collection().count_error = c.failure;
    mark_log();
    auto op = make<CountScanOperator>(count_node(c.aliases));
    input_->push_row(execution::testing::row_from_json(R"({"k":1})"));
    input_->push_row(execution::testing::row_from_json(R"({"k":2})"));
    input_->end();
    run(*op);
    EXPECT_EQ(rows(), c.want) << c.name;
    EXPECT_EQ(error_texts(), c.want_errors) << c.name;
    EXPECT_EQ(calls().counts.load(), 2u) << c.name;
    // Only delivered count rows are added, not ends of stream: two rows make 2, although four
    // items went out.
    EXPECT_EQ(profile().documents_out.load(), c.want_errors.empty() ? 2u : 0u) << c.name;
    EXPECT_EQ(logged_since_mark("Count scan failed"), c.failure ? 2u : 0u) << c.name;
    EXPECT_EQ(output_->resets, 2) << c.name;
    EXPECT_TRUE(output_->closed) << c.name;
    EXPECT_EQ(logged(kMissingEos), 0u) << c.name;
  }
}

// Compares the value itself because rendered text such as n=3 would look the same for a signed 3,
// which is a different Value.
TEST_F(CountScanTest, TheCountIsAnUnsignedNumber) {
  collection().count = 3;
  auto op = make<CountScanOperator>(count_node({"n"}));
  // A row without parts but with an id is a document, not an end of stream.
  input_->push_row(value::Item::new_empty());
  input_->end();
  run(*op);
  // The count row and its end of stream.
  ASSERT_EQ(output_->rows.size(), 2u);
  EXPECT_EQ(*output_->rows[0].field_as_value("n"), Value::u64(3));
  EXPECT_EQ(calls().counts.load(), 1u);
}

TEST_F(CountScanTest, EndOfStreamInputResetAndStop) {
  struct Case {
    std::string name;
    std::vector<value::Item> input;
    // The output's replies to successive sends; sends beyond the list are delivered. For a single
    // row the first reply goes to the count row, the second to its end of stream.
    std::deque<SendOutcome> answers;
    // Rows the output takes before it stops; SIZE_MAX is never reached.
    std::size_t stop_after;
    std::vector<std::string> want;
    std::uint64_t counts;
    int input_resets;
    bool input_stopped;
    std::size_t eos_failures;
  };
  auto k = [](int n) { return execution::testing::row_from_json(R"({"k":)" + std::to_string(n) + "}"); };
  // In the second case the row for k=1 is answered with a reset: it is not recorded, gets no end
  // of stream, and the input is reset once. The fake input keeps its queued rows through that
  // reset, so k=2 is still counted, which makes two counts but one visible pass. In the last case
  // the output stops after k=1, so the end of stream fails once and k=2 is never counted.
  const Case cases[] = {
      {"input end of stream is forwarded, not counted", {value::Item::new_eos()}, {}, SIZE_MAX, {"EOS"}, 0, 0, false,
       0},
      {"reset of the count row skips the end of stream", {k(1), k(2)}, {SendOutcome::Reset}, SIZE_MAX,
       {"k=2 a=7", "EOS"}, 2, 1, false, 0},
      {"reset of the end of stream resets the input", {k(1)}, {SendOutcome::Delivered, SendOutcome::Reset}, SIZE_MAX,
       {"k=1 a=7"}, 1, 1, false, 0},
      {"stop while the count row is sent", {k(1), k(2)}, {}, 1, {"k=1 a=7"}, 1, 0, true, 1},
  };
  for (const auto& c : cases) {
    fresh_request();
    collection().count = 7;
    auto op = make<CountScanOperator>(count_node({"a"}));
    output_->answers = c.answers;
    output_->stop_after_rows = c.stop_after;
    mark_log();
    for (const auto& r : c.input) input_->push_row(r);
    input_->end();
    run(*op);
    EXPECT_EQ(rows(), c.want) << c.name;
    EXPECT_EQ(calls().counts.load(), c.counts) << c.name;
    EXPECT_EQ(input_->resets(), c.input_resets) << c.name;
    EXPECT_EQ(input_->is_stopped(), c.input_stopped) << c.name;
    EXPECT_EQ(logged_since_mark("Failed to send EOS"), c.eos_failures) << c.name;
    EXPECT_EQ(logged_since_mark("Failed to send EOS item"), c.eos_failures) << c.name;
  }
}

}  // namespace
}  // namespace zelto::zql::execution::scan
