// A request's plan rendered with the request's own statistics of each node.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "test_support/run.h"
#include "types/value/value_json.h"
#include "zql/access/testing/fake_store_access.h"
#include "zql/access/testing/scan_descriptors.h"
#include "zql/plan/plan_operator.h"
#include "zql/request/request.h"
#include "zql/request/testing/blank_request.h"

namespace zelto::zql::request::plan_statistics_test {
namespace {

using access::testing::collection_scan;
using plan::PlanOperator;
using types::Value;
using zql_shared::ScalarExpr;

// Runs the text through the jq program, which must be installed, to sort the keys and drop the
// spacing. Two renderings then compare equal when their contents do.
std::string normalised(const std::string& json) {
  int status = 0;
  auto out = test_support::run_with_input("jq -S -c .", json, &status);
  EXPECT_EQ(test_support::exit_code(status), 0) << json;
  return out;
}

// Without a profile source the plan is rendered with no "#stats", which gives the tests their
// baseline.
std::string rendered(const PlanOperator& plan, const plan::RunStatistics* profile = nullptr) {
  return types::to_json_string(Value::object(plan.to_value_object(profile)));
}

plan::DescriptorPtr descriptor() {
  return std::make_shared<const access::testing::FakeCollectionDescriptor>(
      "default", "c", std::make_shared<const access::testing::FakeCollection>());
}

ScalarExpr x_above(std::int64_t n) {
  return ScalarExpr::comparison(">", ScalarExpr::field({"x"}), ScalarExpr::literal(Value(n)));
}
ScalarExpr truth() { return ScalarExpr::literal(Value(true)); }


TEST(PlanStatistics, ShowUnderStatsForNodesWithARecord) {
  auto d = descriptor();
  // Three steps under one Sequence, of which Scan and Filter get a profile below. Limit and the
  // Sequence get none, so they must come out without "#stats".
  auto plan = PlanOperator::new_sequence(
      3, {PlanOperator::new_scan(0, d, "default", "c", "c", collection_scan(truth()), Value::null()),
          PlanOperator::new_filter(1, x_above(5)), PlanOperator::new_limit(2, 1)});
  auto request_record = request::testing::blank_request();
  auto& request = *request_record;
  auto scan = request.get_op_profile(0);
  scan->documents_out += 7;
  auto filter = request.get_op_profile(1);
  filter->documents_in += 7;
  filter->documents_out += 2;
  filter->documents_skipped += 1;
  filter->budget_yields += 4;
  filter->set_sender_yields(5);
  filter->set_receiver_yields(6);
  filter->set_heartbeat_yields(8);
  // Asking again for the same node id must return the existing profile; a second one would split
  // the node's counts.
  EXPECT_EQ(request.get_op_profile(1), filter);

  auto object = plan.to_value_object(&request);
  const auto& children = object.at("children").array_ref();
  EXPECT_FALSE(object.contains("#stats"));
  EXPECT_FALSE(children[2].object_ref().contains("#stats"));
  const auto& stats = children[1].object_ref().at("#stats");
  // The filter's profile never leaves the idle phase, so its rendering has no "phaseTimes" key,
  // and jq shows a missing key as null.
  std::string jq = "jq -S -c '{documentsIn, documentsOut, documentsSkipped, yields, phaseTimes}'";
  int status = 0;
  EXPECT_EQ(test_support::run_with_input(jq, types::to_json_string(stats), &status),
            normalised(R"j({"documentsIn":7,"documentsOut":2,"documentsSkipped":1,
                           "yields":{"budget":4,"sender":5,"receiver":6,"heartbeat":8},
                           "phaseTimes":null})j"));
  EXPECT_EQ(children[0].object_ref().at("#stats").get_field("documentsOut")->as_u64(), 7u);

  // An explained plan never shows profile data.
  auto explained = PlanOperator::new_explain(4, plan).to_value_object(&request);
  EXPECT_EQ(normalised(types::to_json_string(Value::object(explained))), normalised(rendered(plan)));

  // A writer holding the request's lock makes the rendering go on without waiting and without
  // "#stats".
  {
    auto lock = request.lock_for_writing();
    std::string while_locked;
    // The rendering runs on a second thread because a thread must not try a lock it already holds.
    // If it waited for the lock, join() would hang, as this thread gives the lock up only after
    // it.
    std::thread([&] { while_locked = rendered(plan, &request); }).join();
    EXPECT_EQ(normalised(while_locked), normalised(rendered(plan)));
  }
  // With the lock free the statistics are back, which shows that the equality above came from the
  // lock and not from empty profiles.
  EXPECT_NE(normalised(rendered(plan, &request)), normalised(rendered(plan)));
}

}  // namespace
}  // namespace zelto::zql::request::plan_statistics_test
