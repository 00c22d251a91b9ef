/*
 * Runs the scan operator against a fake collection and checks the rows it sends, the scans it
 * opens and how it ends. A test sets up documents and failures, builds the operator with make,
 * queues input rows and then runs it. Rows are compared in rendered form, where a prefix such as
 * k=1 comes from the input row and c=#1 is the document with n = 1. Table cases begin with
 * fresh_request, since their counts are per case.
 */
#include "zql/execution/scan/scan.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zql/request/request.h"
#include "zql/execution/scan/scan_test_util.h"
#include "zql/plan/plan_operator.h"
#include "zql/plan/scan/scan.h"
#include "zql/value/item.h"
#include "zql_shared/eval_error.h"

namespace zelto::zql::execution::scan {
namespace {

using exchange::SendOutcome;
using testing::docs;
using testing::kMissingEos;
using types::Value;
using SE = zql_shared::ScalarExpr;

constexpr std::uint64_t kScanId = 21;

// Builds a plan node for collection c with the given pushed condition; the default, a literal
// true, serves tests that look only at rows, errors and counts. std::get throws if the plan holds
// another kind of operator.
std::shared_ptr<const plan::scan::ScanOperator> scan_node(SE condition = SE::literal(Value(true))) {
  auto descriptor = std::make_shared<const access::testing::FakeCollectionDescriptor>(
      "default", "c", std::make_shared<const access::testing::FakeCollection>());
  auto plan = plan::PlanOperator::new_scan(
      kScanId, descriptor, "default", "c", "c",
      access::ScanDescriptor{std::nullopt, std::nullopt,
                           access::ScanOperation::collection(std::move(condition), zql_shared::OnUnknownType::Register),
                           access::DiffScanCondition::Never},
      Value());
  return std::get<std::shared_ptr<const plan::scan::ScanOperator>>(plan.node());
}

Error store_error(const std::string& text) { return Error(errors::Error::Store{text}); }

// Rendered rows for the documents from through to, both included: from 1 to 2 with prefix "k=1 "
// gives k=1 c=#1 and k=1 c=#2. When to is below from, as for an empty collection, the result is
// empty.
std::vector<std::string> numbered(int from, int to, const std::string& prefix = "") {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(prefix + "c=#" + std::to_string(i));
  return out;
}

class ScanTest : public testing::ScanFixture {
 protected:
  request::OpProfileData& profile() { return ScanFixture::profile(kScanId); }
};

TEST_F(ScanTest, EachInputRowScansTheWholeCollectionInStoreOrder) {
  struct Case {
    std::string name;
    int documents;
    // Slots of the store's exchange: fewer than a batch makes the store park mid-batch.
    std::size_t capacity;
  };
  const Case cases[] = {
      {"empty collection", 0, 16},
      {"one document", 1, 16},
      {"several batches", 150, 16},
      {"store ahead of the reader", 150, 256},
  };
  for (const auto& c : cases) {
    fresh_request();
    collection().documents = docs(c.documents);
    collection().scan_capacity = c.capacity;
    auto op = make<ScanOperator>(scan_node());
    input_->push_row(execution::testing::row_from_json(R"({"k":1})"));
    input_->push_row(execution::testing::row_from_json(R"({"k":2})"));
    input_->end();
    run(*op);

    std::vector<std::string> want;
    // Each pass ends in its own end of stream, also when the collection is empty: 150 documents
    // make 302 rows over two passes, of which only the 300 documents count in documents_out.
    for (int pass = 1; pass <= 2; ++pass) {
      for (auto& r : numbered(1, c.documents, "k=" + std::to_string(pass) + " ")) want.push_back(r);
      want.push_back("EOS");
    }
    EXPECT_EQ(rows(), want) << c.name;
    // Each row takes its id from the scanned document.
    if (c.documents > 0) {
      EXPECT_EQ(output_->rows[0].id_as_value(), Value("d1")) << c.name;
    }
    EXPECT_EQ(calls().scans.load(), 2u) << c.name;
    EXPECT_EQ(profile().documents_out.load(), 2u * c.documents) << c.name;
    EXPECT_EQ(output_->resets, 2) << c.name;
    EXPECT_TRUE(output_->closed) << c.name;
    EXPECT_TRUE(output_->errors.empty()) << c.name;
    EXPECT_EQ(logged(kMissingEos), 0u) << c.name;
    EXPECT_EQ(settled_live_scans(), 0) << c.name;
  }
}

// The store evaluates a pushed condition without the request's arguments: every pass, the one
// of each outer row, gets it with the arguments in place of its parameters, those in a CASE arm
// or a search's condition too. A parameter without an argument stays (and fails in the store).
TEST_F(ScanTest, EveryPassGetsTheConditionWithTheArguments) {
  // Puts one parameter in the comparison that the arm tests and the other inside the search that
  // is the arm's result, so binding has to reach both through nested expressions.
  const auto condition = [](SE p, SE q) {
    SE::Case c;
    c.when_then.push_back({zql_shared::Box<SE>(SE::comparison("=", SE::field({"a"}), std::move(p))),
                           zql_shared::Box<SE>(SE(SE::ArraySearch{zql_shared::ArraySearchOp::Any, std::nullopt, "v",
                                                                  false, SE::field({"l"}), std::move(q)}))});
    return SE(std::move(c));
  };
  const SE p = SE(SE::Parameter{"p"});
  const SE q = SE(SE::Parameter{"q"});
  struct Case {
    const char* name;
    Value::Object arguments;
    std::string want;
  };
  const Case cases[] = {
      {"both bound", {{"p", Value(5)}, {"q", Value(true)}}, condition(SE::literal(Value(5)), SE::literal(Value(true))).to_string()},
      {"one without an argument", {{"p", Value(5)}}, condition(SE::literal(Value(5)), q).to_string()},
      {"no arguments", {}, condition(p, q).to_string()},
  };
  for (const Case& c : cases) {
    fresh_request(c.arguments);
    collection().documents = docs(2);
    auto op = make<ScanOperator>(scan_node(condition(p, q)));
    for (int k = 1; k <= 3; ++k) input_->push_row(execution::testing::row_from_json("{\"k\":" + std::to_string(k) + "}"));
    input_->end();
    run(*op);
    // The store must see one condition per input row. With only p given, 5 stands in its place and
    // q stays a parameter.
    EXPECT_EQ(calls().writes.scan_conditions, std::vector<std::string>(3, c.want)) << c.name;
    EXPECT_EQ(rows().size(), 3u * 3u) << c.name;
  }
}

TEST_F(ScanTest, StoreErrorsEndTheScanAfterTheRowsBeforeThem) {
  struct Case {
    std::string name;
    std::optional<Error> open_error;
    std::optional<std::pair<std::size_t, Error>> error_after;
    std::vector<std::string> want;
  };
  // The wanted rows have no end of stream, because the error ends the pass instead: a failure
  // after 10 documents leaves ten rows and one error.
  const Case cases[] = {
      {"cannot open", store_error("no such collection"), std::nullopt, {}},
      {"fails after 10", std::nullopt, std::pair{std::size_t{10}, store_error("disk")}, numbered(1, 10)},
      {"fails after a full batch", std::nullopt, std::pair{std::size_t{64}, store_error("disk")}, numbered(1, 64)},
      {"fails at once", std::nullopt, std::pair{std::size_t{0}, store_error("disk")}, {}},
  };
  for (const auto& c : cases) {
    fresh_request();
    collection().documents = docs(100);
    collection().scan_error = c.open_error;
    collection().scan_error_after = c.error_after;
    auto op = make<ScanOperator>(scan_node());
    input_->push_row(value::Item::new_empty());
    input_->end();
    run(*op);
    EXPECT_EQ(rows(), c.want) << c.name;
    ASSERT_EQ(output_->errors.size(), 1u) << c.name;
    // A case sets exactly one of the two errors, so error_after holds a value whenever open_error
    // is empty.
    const auto& sent = c.open_error ? *c.open_error : c.error_after->second;
    EXPECT_EQ(output_->errors[0].message(), sent.message()) << c.name;
    EXPECT_TRUE(output_->closed) << c.name;
    EXPECT_EQ(logged(kMissingEos), 0u) << c.name;
    EXPECT_EQ(settled_live_scans(), 0) << c.name;
  }
}

TEST_F(ScanTest, AConsumerThatStopsMidBatchStopsTheStoreAndTheInput) {
  collection().documents = docs(200);
  auto op = make<ScanOperator>(scan_node());
  output_->stop_after_rows = 3;
  input_->push_row(value::Item::new_empty());
  input_->push_row(value::Item::new_empty());
  run(*op);
  EXPECT_EQ(rows(), numbered(1, 3));
  EXPECT_EQ(logged("Failed to send EOS"), 1u);
  EXPECT_EQ(logged("Failed to send EOS item"), 1u);
  EXPECT_TRUE(input_->is_stopped());
  // One scan for two queued rows: once the consumer has stopped, the second row must not open
  // another.
  EXPECT_EQ(calls().scans.load(), 1u);
  EXPECT_EQ(settled_live_scans(), 0);
}

TEST_F(ScanTest, AResetAbandonsThePassAndTheNextRowScansAfresh) {
  collection().documents = docs(5);
  auto op = make<ScanOperator>(scan_node());
  // The first row is delivered and the second is answered with a reset, so only document 1 of the
  // first pass shows in the output and no end of stream follows it. The second pass then gives all
  // five documents and its end, seven rows in total.
  output_->answers = {SendOutcome::Delivered, SendOutcome::Reset};
  input_->push_row(execution::testing::row_from_json(R"({"k":1})"));
  input_->push_row(execution::testing::row_from_json(R"({"k":2})"));
  input_->end();
  run(*op);
  auto want = numbered(1, 1, "k=1 ");
  for (auto& r : numbered(1, 5, "k=2 ")) want.push_back(r);
  want.push_back("EOS");
  EXPECT_EQ(rows(), want);
  EXPECT_EQ(input_->resets(), 1);
  EXPECT_EQ(calls().scans.load(), 2u);
  EXPECT_EQ(settled_live_scans(), 0);
}

TEST_F(ScanTest, EndingBeforeAnyPassOwesTheConsumerAnError) {
  struct Case {
    std::string name;
    bool input_reset;
    std::vector<std::string> want_errors;
  };
  // With no input row there is no pass and so no end of stream. That is an error unless the input
  // was reset, in which case the operator closes quietly.
  const Case cases[] = {
      {"input not reset", false, {"ZQL Internal execution error: operator scan closed without sending EOS"}},
      {"input reset", true, {}},
  };
  for (const auto& c : cases) {
    fresh_request();
    auto op = make<ScanOperator>(scan_node());
    input_->reset_state = c.input_reset;
    mark_log();
    input_->end();
    run(*op);
    EXPECT_EQ(error_texts(), c.want_errors) << c.name;
    // Each error owed is also logged once, so the number of wanted errors serves as the wanted
    // number of log events.
    EXPECT_EQ(logged_since_mark(kMissingEos), c.want_errors.size()) << c.name;
    EXPECT_TRUE(output_->closed) << c.name;
    EXPECT_EQ(calls().scans.load(), 0u) << c.name;
  }
}

TEST_F(ScanTest, RowsOfAnInputOpenAtStartCountAsDocumentsIn) {
  collection().documents = docs(1);
  auto op = make<ScanOperator>(scan_node());
  // Four rows are exactly two passes of one document and one end of stream each, so the stop falls
  // between passes.
  output_->stop_after_rows = 4;
  input_->push_row(execution::testing::row_from_json(R"({"k":1})"));
  // The end of stream arriving as input is not special here: it runs a pass too.
  input_->push_row(value::Item::new_eos());
  // Taken only to learn that the consumer is gone.
  input_->push_row(execution::testing::row_from_json(R"({"k":3})"));
  run(*op);
  EXPECT_EQ(rows(), (std::vector<std::string>{"k=1 c=#1", "EOS", "c=#1", "EOS"}));
  // Three items are queued but one is counted: the end of stream and the row taken after the stop
  // add nothing.
  EXPECT_EQ(profile().documents_in.load(), 1u);
}

}  // namespace
}  // namespace zelto::zql::execution::scan
