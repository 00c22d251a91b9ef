/*
 * Builds small plans by hand and asks check_covering about them: single index scans,
 * intersections, unions, and a filter, which it does not accept. scan_of supplies the index scans,
 * and the intersections and most complex unions are put together from those. The death tests pin
 * down that an unsupported node stops the process instead of counting as not covering.
 */
#include "zql/planner/index/covering.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "zql/plan/scan/index_scan.h"
#include "zql/plan/scan/intersect_scan.h"
#include "zql/plan/scan/union_scan.h"
#include "zql/planner/index/index_scans.h"
#include "zql/planner/index/testing.h"

namespace zelto::zql::planner::rule_based {
namespace {

using namespace testing;
using plan::PlanOperator;

PlanOperator scan_of(std::vector<IndexKey> keys) {
  // Shared by all calls, so each scan gets its own id from 0 up; the other plans use ids from 100
  // up.
  static std::uint64_t id = 0;
  return PlanOperator::new_index_scan(id++, nullptr, "local", "coll", "c",
                                      make_iscan_desc(index("ix", std::move(keys)), {}, false,
                                                      access::DeduplicateScan::Off),
                                      "");
}

TEST(CheckCovering, IndexKeysUnionsAndIntersections) {
  const PlanOperator ab = scan_of({key("a"), key("b", false)});
  const PlanOperator c = scan_of({key("c")});
  const std::vector<IndexPath> a_and_id = {path("a"), path("_id")};
  const std::vector<IndexPath> inner = {IndexPath::path({"b", "x"})};
  const std::vector<IndexPath> a_and_c = {path("a"), path("c")};

  EXPECT_FALSE(check_covering(ab, {})) << "no paths";
  EXPECT_TRUE(check_covering(ab, a_and_id));
  EXPECT_TRUE(check_covering(ab, inner)) << "a key without MISSING still supplies values";
  EXPECT_FALSE(check_covering(ab, a_and_c));

  const PlanOperator inter = PlanOperator::new_intersect_scan(100, "c", {ab, c}, true);
  EXPECT_TRUE(check_covering(inter, a_and_c)) << "each path from some input";
  const PlanOperator uni = PlanOperator::new_union_scan(101, {ab, c}, false);
  // Fails because each child lacks one path: ab has no c, and the other has no a.
  EXPECT_FALSE(check_covering(uni, a_and_c));
  EXPECT_TRUE(check_covering(PlanOperator::new_union_scan(102, {ab, scan_of({key("c"), key("a")})}, false),
                             std::vector<IndexPath>{path("a")}));
  // No child can fail, so an empty union covers whatever is asked.
  EXPECT_TRUE(check_covering(PlanOperator::new_union_scan(103, {}, false), a_and_c));
  EXPECT_TRUE(check_covering(ab, std::vector<IndexPath>{path("_id")}));
  // Paths inside the id come from the id every index entry carries.
  EXPECT_TRUE(check_covering(ab, std::vector<IndexPath>{IndexPath::path({"_id", "part"}), path("a")}));
  // _id counts only as the first step; under x it is an ordinary field, and no key supplies it.
  EXPECT_FALSE(check_covering(ab, std::vector<IndexPath>{IndexPath::path({"x", "_id"})}));
}

TEST(CheckCoveringDeathTest, OnlyIndexAccessPathsCanCover) {
  const PlanOperator filter = PlanOperator::new_filter(200, ScalarExpr::literal(true));
  // The path must not be an id path, which would be accepted before the plan is looked at.
  EXPECT_DEATH(check_covering(filter, std::vector<IndexPath>{path("a")}), "entered unreachable code");
  // The union passes the question to its child, so the filter is met one level down.
  const PlanOperator uni = PlanOperator::new_union_scan(201, {filter}, false);
  EXPECT_DEATH(check_covering(uni, std::vector<IndexPath>{path("a")}), "entered unreachable code");
}

}  // namespace
}  // namespace zelto::zql::planner::rule_based
