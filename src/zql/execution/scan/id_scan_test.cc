/*
 * Runs the id scan over a fake collection and compares what comes out: rendered rows, the number
 * of ids in each store call, counters, errors and log lines. A test stores documents, queues its
 * input rows, closes the input and then runs the operator to its end. The table tests begin each
 * case with a fresh request, so the recorded calls and counters they compare belong to that case
 * alone.
 */
#include "zql/execution/scan/id_scan.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zql/request/request.h"
#include "zql/execution/scan/scan_test_util.h"
#include "zql/plan/scan/id_scan.h"
#include "zql/value/item.h"

namespace zelto::zql::execution::scan {
namespace {

using exchange::SendOutcome;
using testing::docs;
using testing::json;
using testing::kMissingEos;
using types::Value;
using SE = zql_shared::ScalarExpr;

constexpr std::uint64_t kIdScanId = 22;

// Found documents show up under this alias in the rendered rows: document d1 read for the input
// row {"k":0} is expected as k=0 c=#1.
std::shared_ptr<const plan::id_scan::IdScanOperator> id_node(std::vector<SE> ids) {
  auto n = std::make_shared<plan::id_scan::IdScanOperator>();
  n->id = kIdScanId;
  n->alias = "c";
  n->collection = "c";
  n->ids = std::move(ids);
  return n;
}

SE id(int n) { return SE::literal(Value("d" + std::to_string(n))); }
// Reads the named member of the input row. A row without that member yields MISSING, which adds no
// id to the batch.
SE member(const std::string& name) {
  return SE::MaterializeCrdt{"", {{name, std::nullopt}}, {}, zql_shared::OnUnknownType::Register};
}
// NOT of a non-boolean fails to evaluate.
SE failing() { return SE(SE::Not{SE::literal(Value("x"))}); }

// "d1".."dn" as a JSON array.
std::string id_array(int n) {
  std::string out = "[";
  // The comma goes before every element but the first, so n = 2 gives ["d1","d2"].
  for (int i = 1; i <= n; ++i) out += (i > 1 ? ",\"d" : "\"d") + std::to_string(i) + "\"";
  return out + "]";
}

class IdScanTest : public testing::ScanFixture {
 protected:
  request::OpProfileData& profile() { return ScanFixture::profile(kIdScanId); }
  // Ids per store call, in call order, so one comparison checks both how many calls were made and
  // how the ids were split among them.
  std::vector<std::size_t> call_sizes() {
    std::vector<std::size_t> out;
    for (const auto& call : calls().writes.get_by_id_calls) out.push_back(call.size());
    return out;
  }
};

TEST_F(IdScanTest, IdsBecomeStoreCallsAndFoundDocumentsBecomeRows) {
  struct Case {
    std::string name;
    std::vector<SE> ids;
    // The input row the expressions read.
    std::string input;
    std::vector<std::string> want;
    std::vector<std::size_t> calls;
  };
  std::vector<SE> many;
  // Every third id is d9999, which is not stored. Ids without a document still take up room in a
  // batch, so the 600 ids split into 256 + 256 + 88 however few of them are found.
  for (int i = 1; i <= 600; ++i) many.push_back(id(i % 3 == 0 ? 9999 : i));
  std::vector<std::string> found_of_many;
  // The collection holds d1 to d20, and the multiples of 3 were replaced above, which leaves 1, 2,
  // 4, 5 and so on up to 20: 14 rows.
  for (int i = 1; i <= 600; ++i) {
    if (i % 3 != 0 && i <= 20) found_of_many.push_back("k=0 c=#" + std::to_string(i));
  }
  found_of_many.push_back("EOS");
  // The array cases differ in how many id expressions the node has. Alone, an evaluated array is
  // taken apart and its null element still counts towards the call size; beside a second
  // expression it is a single id that matches no document.
  const Case cases[] = {
      {"second id names nothing", {id(1), id(99), id(3)}, R"({"k":0})", {"k=0 c=#1", "k=0 c=#3", "EOS"}, {3}},
      {"same id twice", {id(2), id(2)}, R"({"k":0})", {"k=0 c=#2", "k=0 c=#2", "EOS"}, {2}},
      {"600 literals in three calls", many, R"({"k":0})", found_of_many, {256, 256, 88}},
      {"id read from the row", {member("ref")}, R"({"ref":"d4"})", {"ref=\"d4\" c=#4", "EOS"}, {1}},
      {"single array: each element", {member("refs")}, R"({"refs":["d5",null,"d1"]})",
       {R"(refs=["d5",null,"d1"] c=#5)", R"(refs=["d5",null,"d1"] c=#1)", "EOS"}, {3}},
      {"array beside another id is one id", {member("refs"), id(1)}, R"({"refs":["d5"]})",
       {R"(refs=["d5"] c=#1)", "EOS"}, {2}},
      {"literal array is one id", {SE::literal(json(R"(["d1","d2"])"))}, R"({"k":0})", {"EOS"}, {1}},
      {"missing ids make no call", {member("absent"), member("gone")}, R"({"k":0})", {"EOS"}, {}},
      {"no ids", {}, R"({"k":0})", {"EOS"}, {}},
  };
  for (const auto& c : cases) {
    fresh_request();
    collection().documents = docs(20);
    auto op = make<IdScanOperator>(id_node(c.ids));
    input_->push_row(execution::testing::row_from_json(c.input));
    input_->end();
    run(*op);
    EXPECT_EQ(rows(), c.want) << c.name;
    EXPECT_EQ(call_sizes(), c.calls) << c.name;
    // Each expected list ends with the end of stream, which does not count as a document out.
    EXPECT_EQ(profile().documents_out.load(), c.want.size() - 1) << c.name;
    EXPECT_TRUE(output_->errors.empty()) << c.name;
    EXPECT_TRUE(output_->closed) << c.name;
    EXPECT_EQ(logged(kMissingEos), 0u) << c.name;
  }
}

TEST_F(IdScanTest, AnArrayOfIdsGoesToTheStoreInBoundedCalls) {
  collection().documents = docs(1000);
  auto op = make<IdScanOperator>(id_node({member("refs")}));
  input_->push_row(execution::testing::row_from_json(R"({"refs":)" + id_array(1000) + "}"));
  input_->end();
  run(*op);
  // 1000 ids are three full batches of 256 and a rest of 232. The array has to be the node's one
  // id expression, since otherwise it would count as a single id.
  EXPECT_EQ(call_sizes(), (std::vector<std::size_t>{256, 256, 256, 232}));
  // 1000 documents and the end of stream.
  ASSERT_EQ(output_->rows.size(), 1001u);
  // Found documents keep the order of the array across the calls.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(output_->rows[i].id_as_value(), Value("d" + std::to_string(i + 1))) << i;
  }
  EXPECT_TRUE(output_->rows.back().is_eos());
}

TEST_F(IdScanTest, FailuresEndTheOperatorWithTheErrorAndNoEndOfStream) {
  struct Case {
    std::string name;
    std::vector<SE> ids;
    std::optional<Error> store_error;
    std::vector<std::string> want;
    std::vector<std::size_t> calls;
  };
  std::vector<SE> batch_then_failure;
  // These 256 ids fill a batch, which is read and sent before the failing expression is evaluated.
  // The id after the failure is never reached.
  for (int i = 1; i <= 256; ++i) batch_then_failure.push_back(id(1));
  batch_then_failure.push_back(failing());
  batch_then_failure.push_back(id(2));
  // The input row is empty, so the document is all that a rendered row shows.
  std::vector<std::string> first_batch(256, "c=#1");
  // In the first case d1 is still waiting in a batch that is not full when the next expression
  // fails, so it is neither read nor sent.
  const Case cases[] = {
      {"id fails to evaluate", {id(1), failing(), id(2)}, std::nullopt, {}, {}},
      {"id fails after a full call", batch_then_failure, std::nullopt, first_batch, {256}},
      {"store refuses the ids", {id(1)}, Error(errors::Error::Store{"not an id"}), {}, {1}},
  };
  for (const auto& c : cases) {
    fresh_request();
    collection().documents = docs(5);
    collection().get_by_id_error = c.store_error;
    auto op = make<IdScanOperator>(id_node(c.ids));
    input_->push_row(value::Item::new_empty());
    input_->end();
    run(*op);
    EXPECT_EQ(rows(), c.want) << c.name;
    EXPECT_EQ(call_sizes(), c.calls) << c.name;
    // Exactly one error: the finishing rules must not add their own after the operator has
    // reported its failure.
    ASSERT_EQ(output_->errors.size(), 1u) << c.name;
    if (c.store_error) {
      EXPECT_EQ(output_->errors[0].message(), c.store_error->message()) << c.name;
    } else {
      // The evaluator's own error, not the missing end of stream of the finishing rules.
      EXPECT_EQ(output_->errors[0].message().find("closed without sending EOS"), std::string::npos)
          << output_->errors[0].message();
    }
    EXPECT_TRUE(output_->closed) << c.name;
    EXPECT_EQ(logged(kMissingEos), 0u) << c.name;
  }
}

TEST_F(IdScanTest, StopAndResetFromTheConsumer) {
  struct Case {
    std::string name;
    std::deque<SendOutcome> answers;
    std::size_t stop_after;
    std::vector<std::string> want;
    bool input_stopped;
    int input_resets;
  };
  // In the reset case the second send is answered with Reset. The first input row's pass ends
  // there, without its other documents and without an end of stream, and the second input row then
  // runs in full.
  const Case cases[] = {
      // No end of stream is attempted after a stopped row: nothing is logged.
      {"stop after the first row", {}, 1, {"k=1 c=#1"}, true, 0},
      {"reset abandons the pass", {SendOutcome::Delivered, SendOutcome::Reset}, SIZE_MAX,
       {"k=1 c=#1", "k=2 c=#1", "k=2 c=#2", "k=2 c=#3", "EOS"}, false, 1},
  };
  for (const auto& c : cases) {
    fresh_request();
    collection().documents = docs(5);
    auto op = make<IdScanOperator>(id_node({id(1), id(2), id(3)}));
    output_->answers = c.answers;
    output_->stop_after_rows = c.stop_after;
    input_->push_row(execution::testing::row_from_json(R"({"k":1})"));
    input_->push_row(execution::testing::row_from_json(R"({"k":2})"));
    input_->end();
    run(*op);
    EXPECT_EQ(rows(), c.want) << c.name;
    // A stop travels on to the input. A reset reaches it as a reset instead and leaves it open, so
    // the next row can still be read.
    EXPECT_EQ(input_->is_stopped(), c.input_stopped) << c.name;
    EXPECT_EQ(input_->resets(), c.input_resets) << c.name;
    EXPECT_EQ(logged("Failed to send EOS"), 0u) << c.name;
    EXPECT_TRUE(output_->errors.empty()) << c.name;
  }
}

TEST_F(IdScanTest, AnInputEndOfStreamIsPassedOnWithoutAStoreCall) {
  collection().documents = docs(5);
  auto op = make<IdScanOperator>(id_node({id(1)}));
  input_->push_row(value::Item::new_eos());
  input_->push_row(execution::testing::row_from_json(R"({"k":1})"));
  input_->end();
  run(*op);
  // The leading end of stream goes straight through, and the row behind it still gets a pass of
  // its own with its own end.
  EXPECT_EQ(rows(), (std::vector<std::string>{"EOS", "k=1 c=#1", "EOS"}));
  // The one call belongs to the data row; the end of stream caused none.
  EXPECT_EQ(call_sizes(), std::vector<std::size_t>{1});
  EXPECT_EQ(output_->resets, 2);
  EXPECT_EQ(profile().documents_in.load(), 0u);
}

}  // namespace
}  // namespace zelto::zql::execution::scan
