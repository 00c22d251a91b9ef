/*
 * Tests the plan nodes built by the PlanOperator factories from three sides: the covering variant
 * of a plan, the values the factories store, and visitor dispatch. The covering tests build small
 * plans over fake descriptors, call as_covering and compare the result with its source both by
 * value and by node address, because nodes are shared through pointers to const. The dispatch test
 * depends on a list with one node per kind in tag order, so that list, the table of visit names
 * and the ids must change together when a kind is added or moved.
 */
#include "zql/plan/plan_operator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zql/access/testing/fake_store_access.h"
#include "zql/access/testing/scan_descriptors.h"
#include "zql/plan/relational/advise.h"
#include "zql/plan/scan/count_scan.h"
#include "zql/plan/modification/create_index.h"
#include "zql/plan/relational/distinct.h"
#include "zql/plan/modification/drop_index.h"
#include "zql/plan/modification/execute_function.h"
#include "zql/plan/relational/explain.h"
#include "zql/plan/scan/fetch.h"
#include "zql/plan/relational/filter.h"
#include "zql/plan/relational/final_projection.h"
#include "zql/plan/relational/group_by.h"
#include "zql/plan/scan/id_scan.h"
#include "zql/plan/scan/index_scan.h"
#include "zql/plan/modification/insert.h"
#include "zql/plan/scan/intersect_scan.h"
#include "zql/plan/relational/limit.h"
#include "zql/plan/relational/nl_join.h"
#include "zql/plan/relational/offset.h"
#include "zql/plan/relational/projection.h"
#include "zql/plan/relational/raw_projection.h"
#include "zql/plan/modification/remote_query_scan.h"
#include "zql/plan/modification/remote_remove.h"
#include "zql/plan/modification/remove.h"
#include "zql/plan/scan/scan.h"
#include "zql/plan/sequence.h"
#include "zql/plan/relational/sort.h"
#include "zql/plan/scan/union_scan.h"
#include "zql/plan/modification/update.h"
#include "zql/plan/relational/value_scan.h"
#include "zql/access/planned_span.h"
#include "zql/resolver/records/select.h"

namespace zelto::zql::plan::plan_operator_test {
namespace {

using types::Value;
using zql_shared::ScalarExpr;
using namespace access::testing::scan_names;

// Every call makes a new descriptor object, so a test that compares descriptors must hold on to
// one result and pass that same one in.
DescriptorPtr descriptor() {
  return std::make_shared<const access::testing::FakeCollectionDescriptor>(
      "default", "c", std::make_shared<const access::testing::FakeCollection>());
}



// The name becomes the index name of the scan; datasource, collection and alias are fixed. The
// scan starts out non-covering, which the checks on untouched source nodes rely on.
PlanOperator index_scan_node(std::uint64_t id, std::string name) {
  return PlanOperator::new_index_scan(id, descriptor(), "default", "c", "c", access::testing::unbounded_index_scan(std::move(name)), "");
}

// Precondition: p is an IndexScan node and the scan inside it is an index scan, since both lookups
// are dereferenced directly.
bool is_covering(const PlanOperator& p) {
  return p.get_if<index_scan::IndexScanOperator>()->scan.operation.if_index_scan()->covering;
}

// A filter, a projection and a collection scan stand for kinds in which as_covering has nothing to
// change. The result must be the same node, not merely an equal one.
TEST(PlanCovering, KindsOtherThanIndexAccessPathsAreSharedUnchanged) {
  const PlanOperator plans[] = {
      PlanOperator::new_filter(1, ScalarExpr::field({"x"})),
      PlanOperator::new_projection(2, {}, false),
      PlanOperator::new_scan(3, descriptor(), "default", "c", "c", collection_scan(), Value::null()),
  };
  for (const auto& p : plans) {
    auto covering = p.as_covering();
    EXPECT_EQ(covering.kind(), p.kind());
    // The variant holds one shared_ptr type per kind, so std::get with the visited type picks the
    // matching alternative from the result. Equal raw pointers prove that the node is shared; a
    // result of another kind would make std::get throw.
    std::visit([&](const auto& a) { EXPECT_EQ(a.get(), std::get<std::decay_t<decltype(a)>>(covering.node()).get()); },
               p.node());
  }
}

// Intersection 5 holds index scan 0 and union 4, and the union holds index scans 1 and 2 and
// filter 3. The rewrite must therefore pass through two levels to reach the scans in the union.
TEST(PlanCovering, ReachesEveryIndexScanThroughIntersectionsAndUnions) {
  auto first = index_scan_node(0, "i0");
  auto second = index_scan_node(1, "i1");
  auto third = index_scan_node(2, "i2");
  auto filter = PlanOperator::new_filter(3, ScalarExpr::field({"x"}));
  auto u = PlanOperator::new_union_scan(4, {second, third, filter}, false);
  // The last argument is early_out, given as true so that the check on the derived node shows it
  // was carried over and not reset.
  auto plan = PlanOperator::new_intersect_scan(5, "c", {first, u}, true);

  auto covering = plan.as_covering();
  const auto* inter = covering.get_if<intersect_scan::IntersectScanOperator>();
  // ASSERT ends the test on null, because the expectations after it dereference the pointer.
  ASSERT_NE(inter, nullptr);
  EXPECT_TRUE(inter->covering);
  EXPECT_TRUE(inter->early_out);
  EXPECT_EQ(inter->alias, "c");
  EXPECT_EQ(covering.id(), 5u);
  ASSERT_EQ(inter->children.size(), 2u);
  EXPECT_TRUE(is_covering(inter->children[0]));
  EXPECT_EQ(inter->children[0].id(), 0u);
  const auto* uc = inter->children[1].get_if<union_scan::UnionScanOperator>();
  ASSERT_NE(uc, nullptr);
  // Two children of the union change and nodes are const, so the union itself has to be a new
  // node, though it keeps id 4.
  EXPECT_NE(uc, u.get_if<union_scan::UnionScanOperator>());
  EXPECT_EQ(inter->children[1].id(), 4u);
  ASSERT_EQ(uc->children.size(), 3u);
  EXPECT_TRUE(is_covering(uc->children[0]));
  EXPECT_TRUE(is_covering(uc->children[1]));
  EXPECT_EQ(uc->children[1].id(), 2u);
  // A child that is no index access path stays the very node it was.
  EXPECT_EQ(uc->children[2].get_if<filter::FilterOperator>(), filter.get_if<filter::FilterOperator>());

  // The plan it was derived from is untouched.
  EXPECT_FALSE(plan.get_if<intersect_scan::IntersectScanOperator>()->covering);
  // The source scans are shared with the plan, so a flag set in place instead of on a copy would
  // show up here.
  EXPECT_FALSE(is_covering(first));
  EXPECT_FALSE(is_covering(second));
}

// Datasource, collection and alias get three different texts, so a dropped field or two swapped
// arguments cannot go unnoticed.
TEST(PlanCovering, IndexScanCopyKeepsEveryOtherField) {
  auto d = descriptor();
  auto node = PlanOperator::new_index_scan(7, d, "ds", "coll", "al", access::testing::unbounded_index_scan("i"), "#a,#b");
  auto covering = node.as_covering();
  const auto* c = covering.get_if<index_scan::IndexScanOperator>();
  ASSERT_NE(c, nullptr);
  // A different address shows that the flag was set on a copy; the last two checks of the test
  // confirm it from the value side.
  EXPECT_NE(c, node.get_if<index_scan::IndexScanOperator>());
  EXPECT_EQ(c->id, 7u);
  // This compares pointers: the copy must refer to the same descriptor object, not to an equal
  // one.
  EXPECT_EQ(c->descriptor, d);
  EXPECT_EQ(c->datasource, "ds");
  EXPECT_EQ(c->collection, "coll");
  EXPECT_EQ(c->alias, "al");
  EXPECT_EQ(c->directives, "#a,#b");
  EXPECT_EQ(c->scan.operation.if_index_scan()->index.index_name, "i");
  EXPECT_TRUE(is_covering(covering));
  EXPECT_FALSE(is_covering(node));
}

TEST(PlanCovering, AnIndexScanNodeOverAnotherScanKindIsABrokenInvariant) {
  // The node kind says index scan while the operation inside is a collection scan. The factory
  // accepts the pair, and the mismatch comes to light when as_covering needs the index scan.
  auto node = PlanOperator::new_index_scan(0, descriptor(), "default", "c", "c", collection_scan(), "");
  // EXPECT_DEATH runs the call in a child process and matches the text against its stderr, so the
  // abort does not end the test run. The cast to void discards the result.
  EXPECT_DEATH((void)node.as_covering(), "internal error: entered unreachable code");
}

TEST(PlanConstructors, DefaultsTheConstructorsSet) {
  // The child is already covering, yet the new intersection reports false: the factory does not
  // derive the flag from its children.
  auto inter = PlanOperator::new_intersect_scan(0, "c", {index_scan_node(1, "i").as_covering()}, false);
  EXPECT_FALSE(inter.get_if<intersect_scan::IntersectScanOperator>()->covering);

  // Limit 10 without an offset: the absent offset reads as 0, while the limit is kept as an
  // optional.
  auto sort = PlanOperator::new_sort(1, {}, 10, std::nullopt);
  EXPECT_EQ(sort.get_if<sort::SortOperator>()->offset, 0u);
  EXPECT_EQ(sort.get_if<sort::SortOperator>()->limit, std::optional<std::uint64_t>(10));

  std::vector<std::string> aliases{"b", "a"};
  auto count = PlanOperator::new_count_scan(2, descriptor(), "default", "c", "c", aliases, std::nullopt);
  // Emptying the caller's list first shows that the node owns its own copy. The expected order b,
  // a also shows that the aliases are not sorted.
  aliases.clear();
  EXPECT_EQ(count.get_if<count_scan::CountScanOperator>()->count_aliases, (std::vector<std::string>{"b", "a"}));
}

TEST(PlanConstructors, ProjectionAndGroupingKeepExpressionAndAliasOfEachBinding) {
  // The first binding has a qualification, which the node drops. The second has an empty alias,
  // the form of a wildcard item, and must keep it empty.
  std::vector<resolver::select::Binding> items{{ScalarExpr::field({"a"}), "a", "$$(projection)$$"},
                                               {ScalarExpr::field({"b"}), "", std::nullopt}};
  // items is passed by copy, so the grouping node further down can be built from the same
  // bindings.
  auto p = PlanOperator::new_projection(0, items, true);
  const auto* rec = p.get_if<projection::ProjectionOperator>();
  ASSERT_EQ(rec->projections.size(), 2u);
  EXPECT_EQ(rec->projections[0], (AsyncBinding{ScalarExpr::field({"a"}), "a"}));
  EXPECT_EQ(rec->projections[1], (AsyncBinding{ScalarExpr::field({"b"}), ""}));
  EXPECT_TRUE(rec->keep_input);

  zql_shared::AggregateSet aggregates;
  // Sum and distinct = true both differ from the AsyncAggregate defaults, Count and false, so a
  // field that was not copied fails the checks below.
  aggregates.insert(zql_shared::Aggregate{zql_shared::Aggregate::Kind::Sum, ScalarExpr::field({"n"}), true});
  auto g = PlanOperator::new_group_by(1, items, aggregates);
  const auto* grec = g.get_if<group_by::GroupByOperator>();
  ASSERT_EQ(grec->keys.size(), 2u);
  ASSERT_EQ(grec->aggregates.size(), 1u);
  const auto& [name, agg] = *grec->aggregates.begin();
  // The expected key comes from name() itself, which keeps the test independent of how aggregate
  // names are spelled.
  EXPECT_EQ(name, aggregates.begin()->name());
  EXPECT_EQ(agg.function, zql_shared::Aggregate::Kind::Sum);
  EXPECT_TRUE(agg.distinct);
  EXPECT_EQ(agg.expr, ScalarExpr::field({"n"}));
}

// Every kind, one node each, with ids equal to their tags.
std::vector<PlanOperator> one_of_each_kind() {
  // List position, id and PlanKind tag are the same number from 0 to 28, so a node for a new kind
  // belongs at the position of its tag. The nested distinct nodes use ids 98 and 99, outside that
  // range, so that a visit to a child in place of its parent would show.
  auto d = descriptor();
  std::vector<PlanOperator> out;
  out.push_back(PlanOperator::new_advise(0, "SELECT 1", "", {}, {}, {}));
  out.push_back(PlanOperator::new_explain(1, PlanOperator::new_distinct(99)));
  out.push_back(PlanOperator::new_filter(2, ScalarExpr::literal(Value(true))));
  out.push_back(PlanOperator::new_group_by(3, {}, {}));
  out.push_back(PlanOperator::new_limit(4, 1));
  out.push_back(PlanOperator::new_offset(5, 1));
  out.push_back(PlanOperator::new_projection(6, {}, false));
  out.push_back(PlanOperator::new_raw_projection(7, ScalarExpr::field({"a"})));
  out.push_back(PlanOperator::new_scan(8, d, "default", "c", "c", collection_scan(), Value::null()));
  out.push_back(PlanOperator::new_id_scan(9, d, "default", "c", "c", {}));
  out.push_back(PlanOperator::new_sequence(10, {}));
  out.push_back(PlanOperator::new_sort(11, {}, std::nullopt, std::nullopt));
  out.push_back(PlanOperator::new_final_projection(12, std::nullopt));
  out.push_back(PlanOperator::new_distinct(13));
  out.push_back(PlanOperator::new_create_index(14, d, "default", "c", "i", {}, true));
  out.push_back(PlanOperator::new_drop_index(15, d, "default", "c", "i", true));
  out.push_back(PlanOperator::new_execute_function(16, zql_shared::ast::Ident::from("f"), {}));
  out.push_back(index_scan_node(17, "i"));
  out.push_back(PlanOperator::new_fetch(18, d, "default", "c", "c"));
  out.push_back(PlanOperator::new_intersect_scan(19, "c", {}, true));
  out.push_back(PlanOperator::new_union_scan(20, {}, false));
  out.push_back(PlanOperator::new_nl_join(21, false, PlanOperator::new_distinct(98), std::nullopt));
  out.push_back(PlanOperator::new_count_scan(22, d, "default", "c", "c", {}, std::nullopt));
  out.push_back(PlanOperator::new_remote_query_scan(
      23, "system", "v", ScanDescriptor{std::nullopt, std::nullopt, ScanOperation{RemoteQueryScanOperation{}},
                                        DiffScanCondition::Never}));
  out.push_back(PlanOperator::new_value_scan(24, std::nullopt, {}, false));
  out.push_back(PlanOperator::new_insert(25, d, "default", "c", resolver::modification::ConflictStrategy::Fail, {},
                                         false, flags::FeatureFlags()));
  out.push_back(PlanOperator::new_update(26, d, "default", "c", "c", {}, {}, {}, false));
  out.push_back(PlanOperator::new_remove(27, d, "default", "c", zql_shared::ast::RemoveMode::Evict, false));
  out.push_back(PlanOperator::new_remote_remove(28, "default", "c", "c", "", {}, std::nullopt,
                                                zql_shared::ast::RemoveMode::Delete, false));
  return out;
}

// Names the visit operation that was called, with the id of the node it received.
class NamingVisitor final : public Visitor<std::string> {
 public:
// The kind list expands this once per kind with the operator name K and the namespace s, so
// signature and text come from the same entry. The entry for Filter and filter yields
// visit_filter, which returns "visit_filter 2" for the node with id 2.
#define ZELTO_ZQL_PLAN_TEST_VISIT(K, s)                                                            \
  std::string visit_##s(const std::shared_ptr<const s::K##Operator>& node) override {            \
    return std::string("visit_" #s " ") + std::to_string(node->id);                               \
  }
  ZELTO_ZQL_PLAN_KINDS(ZELTO_ZQL_PLAN_TEST_VISIT)
#undef ZELTO_ZQL_PLAN_TEST_VISIT
};

TEST(PlanVisitor, EachKindReachesItsOwnVisitOperation) {
  // These names are written out by hand in tag order. If they came from the kind list, a wrong
  // pairing in that list would appear on both sides of the comparison and pass.
  const char* visits[] = {"advise",      "explain",          "filter",         "group_by",
                          "limit",       "offset",           "projection",     "raw_projection",
                          "scan",        "id_scan",          "sequence",       "sort",
                          "final_projection", "distinct",    "create_index",   "drop_index",
                          "execute_function", "index_scan",  "fetch",          "intersect_scan",
                          "union_scan",  "nl_join",          "count_scan",     "remote_query_scan",
                          "value_scan",  "insert",           "update",         "remove",
                          "remote_remove"};
  auto plans = one_of_each_kind();
  // The count is checked before the loop because one missing node would shift the tags of all
  // nodes after it and bury the cause under follow-on failures.
  ASSERT_EQ(plans.size(), kPlanKinds);
  NamingVisitor v;
  for (std::size_t tag = 0; tag < plans.size(); ++tag) {
    EXPECT_EQ(static_cast<std::size_t>(plans[tag].kind()), tag);
    EXPECT_EQ(plans[tag].id(), tag);
    // For tag 22 the expected text is "visit_count_scan 22": the name shows which operation ran,
    // the number which node it received.
    EXPECT_EQ(plans[tag].accept(v), std::string("visit_") + visits[tag] + " " + std::to_string(tag));
  }
  // The kind name follows the enumerator's spelling, not the snake-case form used by the visit
  // operations.
  EXPECT_EQ(plan_kind_name(PlanKind::RemoteQueryScan), "RemoteQueryScan");
}

}  // namespace
}  // namespace zelto::zql::plan::plan_operator_test
