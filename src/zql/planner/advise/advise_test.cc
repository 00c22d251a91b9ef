#include "zql/planner/advise/advise.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zql/plan/advise.h"
#include "zql/plan/scan_descriptor.h"
#include "zql/planner/statement_test_util.h"

namespace zelto::zql::planner::advise {
namespace {

using plan::PlanOperator;
using types::QuerySortDirection;
using zql_shared::IndexKey;
using zql_shared::IndexPath;
using zql_shared::ScalarExpr;
using SpanBound = span::SpanBound;

IndexKey key(std::vector<std::string> path, QuerySortDirection d = QuerySortDirection::Ascending) {
  return IndexKey{.key = IndexPath::from_components(path), .direction = d, .include_missing = true};
}

TEST(AdviseNames, IndexNamesFromKeys) {
  const struct {
    std::string base;
    std::vector<IndexKey> keys;
    std::string expected;
  } cases[] = {
      {"cars", {key({"color"}), key({"year"})}, "adv_cars_color_year"},
      {"cars_cov", {key({"color"}), key({"year"}), key({"price"})}, "adv_cars_cov_color_year_price"},
      {"people", {key({"address", "city"})}, "adv_people_address`_`city"},
      {"c", {key({"a"}, QuerySortDirection::Descending)}, "adv_c_a"},
      {"c", {key({"x.y"})}, "adv_c_x_y"},
  };
  for (const auto& c : cases) EXPECT_EQ(index_name_from_keys(c.base, c.keys), c.expected);
}

TEST(AdviseSpans, PointsAreEqualityAndEverythingElseIsRange) {
  const auto lit = [](int v) { return ScalarExpr::literal(types::Value(v)); };
  const auto span = [](SpanBound low, SpanBound high) { return span::PlannedSpan{std::move(low), std::move(high)}; };
  rule_based::SpanSet::Map first;
  first.emplace(IndexPath::top_level("a"), span(SpanBound::included(lit(1)), SpanBound::included(lit(1))));
  first.emplace(IndexPath::top_level("b"), span(SpanBound::excluded(lit(2)), SpanBound::unbounded()));
  first.emplace(IndexPath::top_level("c"), span(SpanBound::included(lit(1)), SpanBound::included(lit(2))));
  first.emplace(IndexPath::top_level("d"), span(SpanBound::excluded(lit(3)), SpanBound::excluded(lit(3))));
  rule_based::SpanSet::Map second;
  second.emplace(IndexPath::top_level("e"), span(SpanBound::included(lit(4)), SpanBound::included(lit(4))));
  const rule_based::SpanSet set(rule_based::SpanSet::Or{{rule_based::SpanSet(first),
                                                         rule_based::SpanSet(rule_based::SpanSet::And{{second}})}});
  std::vector<PathDirection> equality;
  std::vector<PathDirection> range;
  classify_spanset(set, equality, range);
  const auto paths = [](const std::vector<PathDirection>& list) {
    std::string out;
    for (const auto& [path, direction] : list) {
      EXPECT_EQ(direction, QuerySortDirection::Ascending);
      out += path.to_string() + " ";
    }
    return out;
  };
  EXPECT_EQ(paths(equality), "`a` `e` ");
  EXPECT_EQ(paths(range), "`b` `c` `d` ");
}

PlanOperator index_scan(std::uint64_t id, std::string name) {
  zql_shared::IndexDescriptor index{name, "c", {key({"a"})}};
  plan::ScanDescriptor scan{.operation = plan::ScanOperation{
                                plan::IndexScanOperation(index, {}, false, false, plan::DeduplicateScan::Off)}};
  return PlanOperator::new_index_scan(id, nullptr, "default", "c", "c", std::move(scan), "");
}

TEST(AdviseUsedIndexes, InnerSidesOfJoinsAreMarked) {
  const PlanOperator plan = PlanOperator::new_sequence(
      9, {PlanOperator::new_union_scan(2, {index_scan(0, "outer"), index_scan(1, "other")}, false),
          PlanOperator::new_nl_join(
              5, false,
              PlanOperator::new_sequence(4, {PlanOperator::new_intersect_scan(3, "d", {index_scan(6, "inner")}, false)}),
              std::nullopt),
          PlanOperator::new_filter(7, ScalarExpr::literal(types::Value(true)))});
  std::vector<std::pair<std::string, bool>> seen;
  for (const auto& used : collect_index_descriptors(plan, false)) seen.emplace_back(used.index.index_name, used.under_join);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"outer", false}, {"other", false}, {"inner", true}}));
  // A join's outer side is what came before it in the sequence, not searched through the join.
  EXPECT_TRUE(collect_index_descriptors(PlanOperator::new_filter(1, ScalarExpr::literal(types::Value(true))), false)
                  .empty());
}

class AdviseTest : public ::testing::Test, public testing::StatementFixture {
 protected:
  const plan::advise::AdviseOperator* advise(std::string_view text, bool provision = false) {
    auto statement = testing::resolve(text);
    if (!statement) return nullptr;
    statements_.push_back(std::make_unique<resolver::Statement>(std::move(*statement)));
    const resolver::Statement& s = *statements_.back();
    auto planner = planner_for(s);
    plans_.push_back(rt.block_on(plan_advise(*planner, s, std::string(text), provision)));
    return plans_.back().get_if<plan::advise::AdviseOperator>();
  }

 private:
  std::vector<std::unique_ptr<resolver::Statement>> statements_;
  std::vector<PlanOperator> plans_;
};

TEST_F(AdviseTest, StatementsThatScanNoCollectionGetNoAdvice) {
  for (const auto text : {"EXECUTE FUNCTION refresh()", "SHOW ALL", "DELETE FROM c USE IDS 'a'"}) {
    const auto* node = advise(text);
    ASSERT_NE(node, nullptr) << text;
    EXPECT_EQ(node->note, "no advice available for statement") << text;
    EXPECT_TRUE(node->suggested_indexes.empty());
    EXPECT_TRUE(node->existing_indexes.empty());
    EXPECT_TRUE(node->children.empty());
    EXPECT_EQ(node->statement, text);
  }
}

}  // namespace
}  // namespace zelto::zql::planner::advise
