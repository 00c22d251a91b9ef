// SELECT planning and collection access over the in-memory store access: plan shapes for the
// clauses, constant conditions, joins, id lists, counts, special index scans and observers.
#include <gtest/gtest.h>

#include <string>

#include "zql/plan/modification/remote_query_scan.h"
#include "zql/plan/relational/nl_join.h"
#include "zql/plan/relational/sort.h"
#include "zql/plan/scan/count_scan.h"
#include "zql/plan/scan/id_scan.h"
#include "zql/plan/scan/index_scan.h"
#include "zql/plan/scan/scan.h"
#include "zql/plan/scan/union_scan.h"
#include "zql/planner/planner_test_util.h"

namespace zelto::zql::planner {
namespace {

using testing::PlannerFixture;
using testing::render;
using testing::resolved_select;

struct Case {
  const char* text;
  const char* directives;
  const char* expected;
};

void check(PlannerFixture& f, const Case& c) {
  EXPECT_EQ(f.rendered(c.text, c.directives), c.expected) << c.text << " " << c.directives;
}

TEST(SelectPlan, SingleCollectionShapes) {
  PlannerFixture f;
  const Case cases[] = {
      {"SELECT * FROM c", "", "Scan"},
      {"SELECT a FROM c WHERE a > 5", "", "Scan Projection"},
      // Constant conditions: the whole plan is one empty value scan.
      {"SELECT * FROM c WHERE 1 = 2", "", "ValueScan(c)"},
      {"SELECT a FROM c WHERE a > 5 AND false", "", "ValueScan(c)"},
      // LIMIT and OFFSET go into the scan when nothing has to run before them.
      {"SELECT * FROM c LIMIT 5 OFFSET 2", "", "Scan"},
      {"SELECT * FROM c ORDER BY x LIMIT 5 OFFSET 2", "", "Scan Sort(5,2)"},
      {"SELECT a FROM c ORDER BY x", "", "Scan Projection Sort FinalProjection"},
      {"SELECT DISTINCT a AS x FROM c ORDER BY x", "", "Scan Projection Distinct Sort FinalProjection"},
      {"SELECT DISTINCT a FROM c ORDER BY b LIMIT 3 OFFSET 1", "",
       "Scan Projection Sort Distinct Offset(1) Limit(3) FinalProjection"},
      {"SELECT DISTINCT a FROM c LIMIT 3", "", "Scan Projection Distinct Limit(3) FinalProjection"},
      {"SELECT a, count(*) FROM c GROUP BY a HAVING count(*) > 1", "", "Scan GroupBy Filter Projection"},
      // A HAVING over the group keys is no constant, though the keys read as MISSING without a
      // group; one that reads neither keys nor aggregates is.
      {"SELECT a, count(*) FROM c GROUP BY a HAVING a = 'x'", "", "Scan GroupBy Filter Projection"},
      {"SELECT a, count(*) FROM c GROUP BY a HAVING CASE WHEN a = 'x' THEN true END", "",
       "Scan GroupBy Filter Projection"},
      {"SELECT a, count(*) FROM c GROUP BY a HAVING 1 = 0", "", "ValueScan(c)"},
      // The same for every part: a key or an aggregate in a CASE arm or a search's condition
      // is read, and a constant arm is constant.
      {"SELECT a, count(*) FROM c GROUP BY a HAVING CASE WHEN 1 = 0 THEN true END", "", "ValueScan(c)"},
      {"SELECT a, count(*) FROM c GROUP BY a HAVING CASE WHEN false THEN count(*) > 1 END", "",
       "Scan GroupBy Filter Projection"},
      {"SELECT a, count(*) FROM c GROUP BY a HAVING ANY v IN ['x'] SATISFIES v = a END", "",
       "Scan GroupBy Filter Projection"},
      // A WHERE that the scan can hold only loosely (the AND beneath the OR gives up its constant
      // term) is filtered whole afterwards, and LIMIT waits for that filter.
      {"SELECT * FROM c WHERE x = 1 OR (1 = 2 AND y = 3) LIMIT 2", "", "Scan Filter Limit(2)"},
      {"SELECT * FROM c WHERE x = 1 OR y = 3 LIMIT 2", "", "Scan"},
      // Counts of whole collections.
      {"SELECT count(*) FROM c", "", "CountScan Projection"},
      {"SELECT count(1) AS n FROM c", "", "CountScan Projection"},
      {"SELECT count(a) FROM c", "", "Scan GroupBy Projection"},
      {"SELECT count(DISTINCT 1) FROM c", "", "Scan GroupBy Projection"},
      {"SELECT sum(1) FROM c", "", "Scan GroupBy Projection"},
      {"SELECT count(*) FROM c WHERE a > 1", "", "Scan GroupBy Projection"},
      {"SELECT count(*) FROM c", R"({"#disable_special": true})", "Scan GroupBy Projection"},
      // Not folded before planning (there is an aggregate): the count scan gives way afterwards.
      {"SELECT count(*) FROM c WHERE false", "", "ValueScan(c) GroupBy Projection"},
      // Document ids.
      {"SELECT * FROM c USE IDS 'a', 'b' WHERE x = 1", "", "IdScan Filter"},
      {"SELECT * FROM c USE IDS 'a', 'b' LIMIT 1", "", "IdScan Limit(1)"},
      {"SELECT * FROM c WHERE _id = 'a' OR _id = 'b'", "", "IdScan Filter"},
      {"SELECT * FROM c WHERE _id = 'a' OR _id = 'b'", R"({"#auto_use_ids": false})", "Scan"},
  };
  for (const Case& c : cases) check(f, c);
}

TEST(SelectPlan, CollectionRefusingFiltersKeepsTheFilterAndLimit) {
  PlannerFixture f;
  f.store.collection("c").push_filters = false;
  check(f, {"SELECT * FROM c WHERE a > 1 LIMIT 5 OFFSET 1", "", "Scan Filter Offset(1) Limit(5)"});
}

TEST(SelectPlan, ScanDescriptorCarriesPushedWork) {
  PlannerFixture f;
  auto p = f.plan(resolved_select("SELECT * FROM c WHERE a > 5 LIMIT 5 OFFSET 2"));
  ASSERT_TRUE(p);
  const auto* seq = p->get_if<plan::sequence::SequenceOperator>();
  ASSERT_EQ(seq->children.size(), 1u);
  const auto* scan = seq->children[0].get_if<plan::scan::ScanOperator>();
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(scan->scan.limit, 5u);
  EXPECT_EQ(scan->scan.offset, 2u);
  EXPECT_EQ(scan->scan.diff_scan_condition, access::DiffScanCondition::Never);
  ASSERT_NE(scan->scan.operation.if_collection(), nullptr);
  EXPECT_EQ(scan->scan.operation.if_collection()->condition.to_string(), "(`a` > 5)");
  EXPECT_EQ(scan->scan.operation.if_collection()->type_rule, zql_shared::OnUnknownType::LatestVariant);
  EXPECT_TRUE(scan->path.is_null());
}

TEST(SelectPlan, DiffScanConditionsAndExplainedPaths) {
  PlannerFixture f;
  f.store.collection("c").path = types::Value::string("by id");
  struct DiffCase {
    std::uint64_t flags;
    const char* text;
    access::DiffScanCondition expected;
  };
  using enum access::DiffScanCondition;
  const DiffCase cases[] = {
      {0x8, "SELECT * FROM c", Never},
      {0x2 | 0x200 | 0x8, "SELECT * FROM c", WithoutEpochChange},
      {0x2 | 0x200 | 0x8, "SELECT * FROM c WHERE x > 1", WithoutEpochChange},
      // A pushed LIMIT, an OFFSET or a projection rules it out.
      {0x2 | 0x200 | 0x8, "SELECT * FROM c LIMIT 2", Never},
      {0x2 | 0x200 | 0x8, "SELECT * FROM c ORDER BY x OFFSET 2", Never},
      {0x2 | 0x200 | 0x8, "SELECT x FROM c", Never},
      {0x2 | 0x200 | 0x8, "SELECT * FROM c ORDER BY x LIMIT 2", Never},
      {0x2 | 0x200 | 0x400 | 0x8, "SELECT * FROM c ORDER BY x LIMIT 2", WithoutRemoval},
  };
  for (const DiffCase& c : cases) {
    f.store.set_feature_flags(flags::FeatureFlags(c.flags | 0x800));
    auto p = f.plan(resolved_select(c.text), std::nullopt, /*explain=*/true);
    ASSERT_TRUE(p) << c.text;
    const auto* scan = p->get_if<plan::sequence::SequenceOperator>()->children[0].get_if<plan::scan::ScanOperator>();
    ASSERT_NE(scan, nullptr) << c.text;
    EXPECT_EQ(scan->scan.diff_scan_condition, c.expected) << c.text << " " << c.flags;
    EXPECT_EQ(scan->path, types::Value::string("by id")) << c.text;
  }
}

TEST(SelectPlan, Refusals) {
  PlannerFixture f;
  auto message = [&](std::string_view text, std::string_view dirs = "") { return f.rendered(text, dirs); };
  std::string eleven = "SELECT * FROM c0";
  for (int i = 1; i < 11; ++i) {
    eleven += " JOIN c" + std::to_string(i) + " ON c" + std::to_string(i - 1) + ".k = c" + std::to_string(i) + ".k";
  }
  const std::string twelve = eleven + " JOIN c11 ON c10.k = c11.k";
  EXPECT_EQ(message(eleven, R"({"#index": null})").substr(0, 4), "Scan");
  EXPECT_EQ(message(twelve, R"({"#index": null})"),
            "error: Too many joins: the number of joined terms exceeds the maximum permitted.");
  EXPECT_EQ(message("SELECT * FROM a JOIN b ON a.k = b.k", R"({"#max_joins": 0, "#index": null})"),
            "error: Too many joins: the number of joined terms exceeds the maximum permitted.");
  EXPECT_EQ(message("SELECT * FROM a JOIN b ON a.k = b.k JOIN d ON b.k = d.k"),
            "error: Joining to \"b\" and \"d\" disallowed without appropriate index support. Please run ADVISE for "
            "recommendations.");

  f.store.set_feature_flags(flags::FeatureFlags(0x4 | 0x8 | 0x800));
  EXPECT_EQ(message("SELECT * FROM c"), "error: ZQL Internal execution error: Attempt to plan an original syntax statement");
}

TEST(SelectPlan, Joins) {
  PlannerFixture f;
  const Case cases[] = {
      {"SELECT * FROM a JOIN b ON a.k = b.k", R"({"#index": null})", "Scan Join?[Scan]"},
      {"SELECT * FROM a JOIN b ON a.k = b.k", R"({"b": {"#index": ""}})", "Scan Join?[Scan]"},
      // The inner term's WHERE part stays with the term (the join condition)...
      {"SELECT * FROM a JOIN b ON a.k = b.k WHERE b.x = 1", R"({"#index": null})", "Scan Join?[Scan]"},
      // ...but after an outer join it is filtered once the join is done.
      {"SELECT * FROM a LEFT OUTER JOIN b ON a.k = b.k WHERE b.x = 1", R"({"#index": null})",
       "Scan OuterJoin?[Scan] Filter"},
      // An OR across the joined collections is filtered again after the joins.
      {"SELECT * FROM a JOIN b ON a.k = b.k WHERE a.x = 1 OR b.x = 2", R"({"#index": null})",
       "Scan Join?[Scan] Filter"},
      // An inner term whose filter is constantly false reads nothing.
      {"SELECT * FROM a JOIN b ON false", R"({"#index": null})", "Scan Join?[ValueScan(b)]"},
  };
  for (const Case& c : cases) check(f, c);
}

// A later term planned as a collection scan: the conjuncts of its filter that read earlier terms
// cannot go into the scan, so they must still be applied for that term.
TEST(SelectPlan, JoinedCollectionScanKeepsConjunctsReadingEarlierTerms) {
  PlannerFixture f;
  auto p = f.plan(resolved_select("SELECT * FROM a JOIN b ON a.k = b.k WHERE b.x = 1 AND b.y = a.y"),
                  testing::directives_from(R"({"#index": null})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(render(*p), "Scan Join?[Scan]");
  const auto* seq = p->get_if<plan::sequence::SequenceOperator>();
  const auto* join = seq->children.back().get_if<plan::nl_join::NlJoinOperator>();
  ASSERT_NE(join, nullptr);
  ASSERT_TRUE(join->condition);
  const std::string condition = join->condition->to_string();
  EXPECT_NE(condition.find("`a`.`y`"), std::string::npos) << condition;
  EXPECT_NE(condition.find("`a`.`k`"), std::string::npos) << condition;
}

TEST(SelectPlan, SpecialIndexScan) {
  PlannerFixture f;
  auto key = [](const char* name, bool include_missing) {
    return zql_shared::IndexKey{.key = zql_shared::IndexPath::top_level(name),
                                .direction = types::QuerySortDirection::Ascending,
                                .include_missing = include_missing};
  };
  f.store.add_index("default", "c", zql_shared::IndexDescriptor{.index_name = "ia", .collection = "", .keys = {key("a", true)}});
  f.store.add_index("default", "d", zql_shared::IndexDescriptor{.index_name = "da", .collection = "", .keys = {key("a", false)}});
  const Case cases[] = {
      {"SELECT a FROM c ORDER BY a", "", "IndexScan Projection"},
      {"SELECT a FROM c LIMIT 1 OFFSET 2", "", "IndexScan Offset(2) Limit(1) Projection"},
      {"SELECT a FROM d ORDER BY a", "", "Scan Projection Sort FinalProjection"},
      // Without the special path index choice still finds the index.
      {"SELECT a FROM c ORDER BY a", R"({"#disable_special": true})", "IndexScan Projection"},
      {"SELECT a FROM c ORDER BY a", R"({"#index": null})", "Scan Projection Sort FinalProjection"},
      {"SELECT a FROM c ORDER BY a", R"({"#disable_covering": true})", "IndexScan Fetch Projection"},
      {"SELECT b FROM c ORDER BY a", "", "IndexScan Fetch Projection"},
      {"SELECT * FROM c WHERE a > 5", "", "IndexScan Fetch Filter"},
      // The index delivers the order: filter, OFFSET and LIMIT run on index entries, then the
      // documents left are fetched (none are when the index holds every field read).
      {"SELECT * FROM c WHERE a > 5 ORDER BY a LIMIT 2 OFFSET 1", "", "IndexScan Filter Offset(1) Limit(2) Fetch"},
      {"SELECT a FROM c WHERE a > 5 ORDER BY a LIMIT 2 OFFSET 1", "",
       "IndexScan Filter Offset(1) Limit(2) Projection"},
      // A sort that reads a projected column waits for the projection even when the index
      // holds every field read.
      {"SELECT a FROM c WHERE a > 5 ORDER BY a DESC", "", "IndexScan Filter Projection Sort FinalProjection"},
      {"SELECT * FROM c WHERE a > 5 ORDER BY a DESC", "", "IndexScan Filter Sort Fetch"},
      // When the whole WHERE is filtered again at the end, OFFSET and LIMIT come after it.
      {"SELECT * FROM c WHERE a > 5 AND (a < 9 OR (1 = 2 AND a = 3)) ORDER BY a LIMIT 2 OFFSET 1", "",
       "IntersectScan Filter Sort Fetch Filter Offset(1) Limit(2)"},
  };
  for (const Case& c : cases) check(f, c);

  auto p = f.plan(resolved_select("SELECT a FROM c ORDER BY a"));
  ASSERT_TRUE(p);
  const auto* scan = p->get_if<plan::sequence::SequenceOperator>()->children[0].get_if<plan::index_scan::IndexScanOperator>();
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(scan->directives, "special");
  ASSERT_NE(scan->scan.operation.if_index_scan(), nullptr);
  EXPECT_TRUE(scan->scan.operation.if_index_scan()->covering);

  // Without lenient types no index answers the statement.
  f.store.set_feature_flags(flags::FeatureFlags(0x800));
  check(f, {"SELECT a FROM c ORDER BY a", "", "Scan Projection Sort FinalProjection"});
}

// An index delivers the order only when every ORDER BY term is one of its leading keys: a term
// that is no plain path (or a path past the index's keys) leaves a sort after the scan.
TEST(SelectPlan, IndexServesTheOrderOnlyForEveryTerm) {
  PlannerFixture f;
  auto key = [](const char* name, bool include_missing) {
    return zql_shared::IndexKey{.key = zql_shared::IndexPath::top_level(name),
                                .direction = types::QuerySortDirection::Ascending,
                                .include_missing = include_missing};
  };
  f.store.add_index("default", "c", zql_shared::IndexDescriptor{.index_name = "ia", .collection = "", .keys = {key("a", false)}});
  f.store.add_index("default", "e", zql_shared::IndexDescriptor{.index_name = "eab", .collection = "", .keys = {key("a", true), key("b", true)}});
  const Case cases[] = {
      // Index choice on a WHERE key.
      {"SELECT * FROM c WHERE a = 1 ORDER BY a", "", "IndexScan Filter Fetch"},
      {"SELECT * FROM c WHERE a = 1 ORDER BY a, b", "", "IndexScan Fetch Filter Sort"},
      {"SELECT * FROM c WHERE a = 1 ORDER BY a, -b", "", "IndexScan Fetch Filter Sort"},
      {"SELECT * FROM c WHERE a = 1 ORDER BY a, b + 0", "", "IndexScan Fetch Filter Sort"},
      {"SELECT * FROM c WHERE a = 1 ORDER BY a, b[0].n", "", "IndexScan Fetch Filter Sort"},
      {"SELECT a, -b AS nb FROM c WHERE a = 1 ORDER BY a, nb", "", "IndexScan Fetch Filter Projection Sort FinalProjection"},
      {"SELECT * FROM e WHERE a = 1 ORDER BY a, b", "", "IndexScan Filter Fetch"},
      {"SELECT * FROM e WHERE a = 1 ORDER BY a, -b", "", "IndexScan Filter Sort Fetch"},
      // The special scan of a whole index.
      {"SELECT a, b FROM e ORDER BY a, b", "", "IndexScan Projection"},
      {"SELECT a, b FROM e ORDER BY a, -b", "", "IndexScan Projection Sort FinalProjection"},
      {"SELECT a, b FROM e ORDER BY a, b + 0", "", "IndexScan Projection Sort FinalProjection"},
  };
  for (const Case& c : cases) check(f, c);
}

TEST(SelectPlan, ObserversOrderByDocumentId) {
  PlannerFixture f;
  f.store.set_live_query_observer(true);
  f.store.set_feature_flags(flags::FeatureFlags(0x2 | 0x8 | 0x800));
  // The appended id order is dropped again: a collection scan reads in id order.
  check(f, {"SELECT * FROM c", "", "Scan FinalProjection"});
  auto p = f.plan(resolved_select("SELECT * FROM c ORDER BY x"));
  ASSERT_TRUE(p);
  EXPECT_EQ(render(*p), "Scan Sort FinalProjection");
  const auto* sort = p->get_if<plan::sequence::SequenceOperator>()->children[1].get_if<plan::sort::SortOperator>();
  ASSERT_NE(sort, nullptr);
  ASSERT_EQ(sort->order_by.size(), 2u);
  EXPECT_EQ(sort->order_by[1].first, zql_shared::CompiledExpr::from_id().expr());
}

TEST(SelectPlan, RemoteScans) {
  PlannerFixture f;
  f.store.collection("vitals").coalesce_remote = true;
  f.store.set_remote_nodes({"ws://one:1", "ws://two:2"});
  const auto select = resolved_select("SELECT a FROM vitals WHERE a > 1 LIMIT 2");
  resolver::Statement statement(select);
  Planner planner(statement, f.store, nullptr, false, "token", std::nullopt);
  auto p = f.rt.block_on(planner.plan_select(select));
  ASSERT_TRUE(p);
  EXPECT_EQ(render(*p), "UnionScan Limit(2) Projection");
  EXPECT_TRUE(planner.remote_scan_planned);
  const auto* u = p->get_if<plan::sequence::SequenceOperator>()->children[0].get_if<plan::union_scan::UnionScanOperator>();
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(u->children.size(), 2u);
  const auto* r = u->children[1].get_if<plan::remote_query_scan::RemoteQueryScanOperator>();
  ASSERT_NE(r, nullptr);
  const auto* op = r->scan.operation.if_remote_query();
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->node, "ws://two:2");
  EXPECT_EQ(op->auth, "token");
  EXPECT_EQ(op->stmt, "SELECT `a` FROM default:`vitals` `vitals` WHERE (`vitals`.`a` > 1) LIMIT 2");

  // Without an auth text the collection is read here.
  check(f, {"SELECT a FROM vitals", "", "Scan Projection"});
}

}  // namespace
}  // namespace zelto::zql::planner
