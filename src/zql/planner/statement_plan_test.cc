/*
 * Plans ZQL statements against an in-memory store and checks the outcome, mostly as one line of
 * text such as "Scan#0 Update#1 Sequence#2". A text is first resolved, then planner_for() builds a
 * planner over the fixture's store, and plan_statement() runs to its end on the fixture's runtime.
 * Where the line says too little, a test takes the plan itself from planned() and looks into its
 * nodes. gtest makes a new fixture for each test, but within one test the store keeps its indexes,
 * flags and errors, so the order of the steps matters.
 */
#include "zql/planner/statement_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "zql/plan/modification/remote_remove.h"
#include "zql/plan/modification/update.h"
#include "zql/plan/relational/value_scan.h"
#include "zql/planner/statement_test_util.h"

namespace zelto::zql::planner {
namespace {

using flags::FeatureFlags;
using testing::resolve;
using testing::show;

// set_feature_flags() is given a whole flag set, so a test that turns on a legacy switch combines
// it with these two bits rather than passing the switch alone.
constexpr std::uint64_t kStoreFlags = FeatureFlags::kLenientTypes | FeatureFlags::kJoins;

struct Planned {
  std::optional<resolver::Statement> statement;
  StatementPlan plan = std::nullopt;
};

class StatementPlanTest : public ::testing::Test, public testing::StatementFixture {
 protected:
  // "none" for no plan, the error text for an error, else the rendered plan.
  std::string outcome(const resolver::Statement& statement, std::string_view directive_json = "",
                      bool explain = false, std::string auth = "") {
    auto planner = planner_for(statement, directive_json, explain, std::move(auth));
    auto plan = rt.block_on(plan_statement(*planner, explain));
    if (!plan) return "error: " + plan.error().message();
    if (!*plan) return "none";
    // A finished plan must have taken over the planner's pending operators; one left in ops would
    // be a node that was made but is missing from the returned tree.
    EXPECT_TRUE(planner->ops.empty());
    return show(**plan);
  }
  // The plan of `statement`, which must plan to a node.
  std::optional<plan::PlanOperator> planned(const resolver::Statement& statement, std::string auth = "") {
    auto planner = planner_for(statement, "", false, std::move(auth));
    auto plan = rt.block_on(plan_statement(*planner, false));
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns one. The caller therefore still has to check the optional
    // before it reads the plan.
    EXPECT_TRUE(plan && *plan) << (plan ? "no plan" : plan.error().message());
    return plan ? *plan : std::nullopt;
  }
  // The reference points into `sequence`, so the plan has to outlive it. The node must be a
  // Sequence: get_if() is dereferenced without a check.
  static const std::vector<plan::PlanOperator>& steps(const plan::PlanOperator& sequence) {
    return sequence.get_if<plan::sequence::SequenceOperator>()->children;
  }
  std::string outcome(std::string_view text, std::string_view directive_json = "", bool explain = false) {
    auto statement = resolve(text);
    if (!statement) return "unresolved";
    return outcome(*statement, directive_json, explain);
  }
};

// The tables below fill this by position. Empty directives stand for a statement planned without
// directives.
struct Case {
  std::string_view text;
  std::string_view directives;
  std::string_view expected;
};

// Node ids follow pipeline order and the closing Sequence takes the last one, so a step added or
// dropped shifts the ids after it. "WHERE 1 = 1" shows this: the condition leaves no Filter, and
// Update moves from #2 to #1.
TEST_F(StatementPlanTest, ModificationPlans) {
  // LIMIT 5 OFFSET 2 becomes Offset(2) and then Limit(5), which passes rows 3 to 7; the other
  // order would pass rows 3 to 5. With ORDER BY one Sort(5,2) carries both numbers. USE IDS alone
  // needs no read and becomes a ValueScan of the ids, while a WHERE, LIMIT or RETURNING beside it
  // turns the source into an IdScan. For "#auto_use_ids" the value false, at the top or under the
  // statement's own collection, brings back the full Scan; "maybe" changes nothing.
  const Case cases[] = {
      {"INSERT INTO c DOCUMENTS ({'_id': 'a'}), ({'_id': 'b'})", "", "ValueScan#0(2) Insert#1 Sequence#2"},
      {"INSERT INTO c DOCUMENTS ({'_id': 'a'}) RETURNING a", "", "ValueScan#0(1) Insert#1 Projection#2 Sequence#3"},
      {"UPDATE c SET a = 1 WHERE _id = 'a'", "", "IdScan#0(1) Filter#1 Update#2 Sequence#3"},
      {"UPDATE c SET a = 1 WHERE _id = 'a'", R"({"#auto_use_ids": true})", "IdScan#0(1) Filter#1 Update#2 Sequence#3"},
      {"UPDATE c SET a = 1 WHERE _id = 'a'", R"({"#auto_use_ids": "maybe"})",
       "IdScan#0(1) Filter#1 Update#2 Sequence#3"},
      {"UPDATE c SET a = 1 WHERE _id = 'a'", R"({"#auto_use_ids": false})", "Scan#0 Filter#1 Update#2 Sequence#3"},
      {"UPDATE c SET a = 1 WHERE _id = 'a'", R"({"c": {"#auto_use_ids": false}})",
       "Scan#0 Filter#1 Update#2 Sequence#3"},
      {"UPDATE c SET a = 1 WHERE _id = 'a'", R"({"d": {"#auto_use_ids": false}})",
       "IdScan#0(1) Filter#1 Update#2 Sequence#3"},
      {"UPDATE c SET a = 1 WHERE b = 2", "", "Scan#0 Filter#1 Update#2 Sequence#3"},
      {"UPDATE c SET a = 1 WHERE 1 = 1", "", "Scan#0 Update#1 Sequence#2"},
      {"UPDATE c SET a = 1 ORDER BY a DESC LIMIT 5 OFFSET 2", "", "Scan#0 Sort#1(5,2) Update#2 Sequence#3"},
      {"UPDATE c SET a = 1 LIMIT 5 OFFSET 2", "", "Scan#0 Offset#1(2) Limit#2(5) Update#3 Sequence#4"},
      {"UPDATE c SET a = 1 RETURNING a", "", "Scan#0 Update#1 Projection#2 Sequence#3"},
      {"DELETE FROM c USE IDS 'a', 'b'", "", "ValueScan#0(2) Remove#1 Sequence#2"},
      {"DELETE FROM c USE IDS LIST []", "", "ValueScan#0(0) Remove#1 Sequence#2"},
      {"DELETE FROM c USE IDS 'a', 'b' WHERE x = 1", "", "IdScan#0(2) Filter#1 Remove#2 Sequence#3"},
      {"DELETE FROM c USE IDS 'a' LIMIT 1", "", "IdScan#0(1) Limit#1(1) Remove#2 Sequence#3"},
      {"DELETE FROM c USE IDS 'a' RETURNING a", "", "IdScan#0(1) Remove#1 Projection#2 Sequence#3"},
      {"DELETE FROM c WHERE _id = 'a'", "", "IdScan#0(1) Filter#1 Remove#2 Sequence#3"},
      {"DELETE FROM c RETURNING count(*)", "", "Scan#0 Remove#1 GroupBy#2 Projection#3 Sequence#4"},
      {"DELETE FROM c ORDER BY a LIMIT 3", "", "Scan#0 Sort#1(3,0) Remove#2 Sequence#3"},
      {"EVICT FROM c WHERE a > 1 OFFSET 4", "", "Scan#0 Filter#1 Offset#2(4) Remove#3 Sequence#4"},
  };
  for (const auto& c : cases) {
    // The directives are printed with the text because several cases share one text and differ in
    // nothing else.
    EXPECT_EQ(outcome(c.text, c.directives), c.expected) << c.text << " " << c.directives;
  }
}

TEST_F(StatementPlanTest, IndexedModificationsFetchWholeDocuments) {
  // The index has a single key, the top-level field a, so the statements below that filter on a
  // can use it and the one that filters on b cannot.
  store.add_index("default", "c", zql_shared::IndexDescriptor{
                                      "by_a", "", {zql_shared::IndexKey{.key = zql_shared::IndexPath::top_level("a")}}});
  // The index would cover the statement; the documents are read whole anyway, to be changed.
  EXPECT_EQ(outcome("UPDATE c SET x = 1 WHERE a = 1"), "IndexScan#0 Fetch#1 Filter#2 Update#3 Sequence#4");
  // A range on the key uses the index just as the equality above does, and the Filter stays behind
  // the Fetch to test the whole document.
  EXPECT_EQ(outcome("DELETE FROM c WHERE a > 1"), "IndexScan#0 Fetch#1 Filter#2 Remove#3 Sequence#4");
  EXPECT_EQ(outcome("DELETE FROM c WHERE b > 1"), "Scan#0 Filter#1 Remove#2 Sequence#3");
}

// Index choice weighs the ORDER BY of a modification as it does a SELECT's: an index that gives
// the order is chosen on its own, and the sort still follows, since it also applies the LIMIT.
TEST_F(StatementPlanTest, ModificationsOrderedByAnIndexedFieldReadThatIndex) {
  // The first two statements below put no condition on o, so an index can stand in for the full
  // scan only if documents without o have entries too. That is why include_missing is set.
  store.add_index("default", "c",
                  zql_shared::IndexDescriptor{
                      "by_o", "", {zql_shared::IndexKey{.key = zql_shared::IndexPath::top_level("o"),
                                                        .direction = types::QuerySortDirection::Ascending,
                                                        .include_missing = true}}});
  // In the expected texts Sort#3(-,0) is a sort without LIMIT, and Sort#2(3,0) keeps three rows.
  // The source of the INSERT has no Sort: rows come from the index in order, so Limit(3) can cut
  // them directly. The grouped source has to sort its groups by itself and goes back to a plain
  // Scan.
  const Case cases[] = {
      {"DELETE FROM c ORDER BY o LIMIT 3", "", "IndexScan#0 Fetch#1 Sort#2(3,0) Remove#3 Sequence#4"},
      {"UPDATE c SET x = 1 WHERE b > 1 ORDER BY o", "", "IndexScan#0 Fetch#1 Filter#2 Sort#3(-,0) Update#4 Sequence#5"},
      // Descending is not the index's order.
      {"DELETE FROM c ORDER BY o DESC LIMIT 3", "", "Scan#0 Sort#1(3,0) Remove#2 Sequence#3"},
      {"DELETE FROM c ORDER BY x LIMIT 3", "", "Scan#0 Sort#1(3,0) Remove#2 Sequence#3"},
      // The source SELECT of an INSERT is ordered the same way, unless it groups: the groups
      // do not come out in the order of the entries read, so they are still sorted.
      {"INSERT INTO d SELECT o FROM c ORDER BY o LIMIT 3", "",
       "IndexScan#0 Fetch#1 Limit#2(3) Projection#3 Sequence#4 Insert#5 Sequence#6"},
      {"INSERT INTO d SELECT o, count(*) AS n FROM c GROUP BY o ORDER BY o LIMIT 1", "",
       "Scan#0 GroupBy#1 Projection#2 Sort#3(1,0) FinalProjection#4 Sequence#5 Insert#6 Sequence#7"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text, c.directives), c.expected) << c.text;
}

// "#disable_dml" counts when it is the JSON value true at the top level; false, the number 1 and a
// value under a collection's name leave the plan in place. An unplanned statement gives "none",
// not an error, which tells the engine to run it the legacy way.
TEST_F(StatementPlanTest, DmlSwitchLeavesModificationsUnplanned) {
  const std::string_view texts[] = {"INSERT INTO c DOCUMENTS ({'a': 1})", "UPDATE c SET a = 1",
                                    "DELETE FROM c WHERE a = 1"};
  for (const auto text : texts) {
    EXPECT_EQ(outcome(text, R"({"#disable_dml": true})"), "none") << text;
    EXPECT_NE(outcome(text, R"({"#disable_dml": false})"), "none") << text;
    EXPECT_NE(outcome(text, R"({"#disable_dml": 1})"), "none") << text;
    // A directive of one collection's scope is not the statement's switch.
    EXPECT_NE(outcome(text, R"({"c": {"#disable_dml": true}})"), "none") << text;
  }
  // The store's flag has the same effect as the directive. It stays set for the rest of the test,
  // so the directive cases have to come first.
  store.set_feature_flags(FeatureFlags(kStoreFlags | FeatureFlags::kLegacyDml));
  for (const auto text : texts) EXPECT_EQ(outcome(text), "none") << text;
  // SELECT is not DML.
  EXPECT_NE(outcome("SELECT * FROM c"), "none");
}

// The source SELECT is planned as a complete Sequence of its own, nested as the first child of the
// outer one, and Insert follows it. Planning the source first shows in the ids: the nested
// Sequence has a lower id than Insert, and Insert a lower one than the outer Sequence.
TEST_F(StatementPlanTest, InsertFromSelectPlansTheSourceFirst) {
  auto statement = resolve("INSERT INTO c SELECT * FROM d");
  ASSERT_TRUE(statement);
  auto plan = planned(*statement);
  ASSERT_TRUE(plan);
  const auto& children = steps(*plan);
  // The size is asserted before the children are indexed, so a plan of another shape ends the test
  // here instead of reading past the vector.
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].kind(), plan::PlanKind::Sequence);
  EXPECT_EQ(children[1].kind(), plan::PlanKind::Insert);
  // The source's nodes took the first ids.
  EXPECT_LT(children[0].id(), children[1].id());
  EXPECT_LT(children[1].id(), plan->id());
}

// Each id turns into a row that holds nothing but the key, so 'a' becomes {"_id": "a"}. Remove can
// work from such rows without the documents having been read.
TEST_F(StatementPlanTest, RemovalByIdsNamesTheDocuments) {
  auto statement = resolve("DELETE FROM c USE IDS 'a', 'b'");
  ASSERT_TRUE(statement);
  auto plan = planned(*statement);
  ASSERT_TRUE(plan);
  const auto& scan = steps(*plan).at(0);
  const auto* values = scan.get_if<plan::value_scan::ValueScanOperator>();
  ASSERT_NE(values, nullptr);
  // These rows name documents to remove and are not documents to insert, so the flag that marks an
  // INSERT's source must be off.
  EXPECT_FALSE(values->insert_source);
  ASSERT_EQ(values->values.size(), 2u);
  EXPECT_EQ(values->values[0], types::Value(types::Value::Object{{"_id", types::Value("a")}}));
  EXPECT_EQ(values->values[1], types::Value(types::Value::Object{{"_id", types::Value("b")}}));
}

// One id that is not a literal fails the whole statement, even though the literal 'a' stands
// before it. The error quotes the offending expression in its rendered form.
TEST_F(StatementPlanTest, RemovalByANonLiteralIdFails) {
  auto statement = resolve("DELETE FROM c USE IDS 'a'");
  ASSERT_TRUE(statement);
  auto& remove = std::get<resolver::modification::Remove>(statement->node);
  // The field expression is added to the resolved statement directly, so planning meets it without
  // the text having to get through the parser.
  remove.collection.ids->push_back(zql_shared::ScalarExpr::field({"k"}));
  EXPECT_EQ(outcome(*statement),
            "error: ZQL Internal execution error: Invalid USE IDS element expression: " +
                remove.collection.ids->back().to_string());
}

// Two settings of the resolved statement, LatestVariant for unknown field types and Map for new
// objects, must arrive in the Update node as two flags that are both true. The mutators have to
// arrive unchanged, and the alias is the collection's name, since the text gives no other.
TEST_F(StatementPlanTest, UpdateNodeTakesTheCollectionsReadingRules) {
  auto statement = resolve("UPDATE c SET a = {'x': 1}");
  ASSERT_TRUE(statement);
  auto& update = std::get<resolver::modification::Update>(statement->node);
  update.collection.on_unknown_field_type = zql_shared::OnUnknownType::LatestVariant;
  update.default_object_type = resolver::modification::DefaultObjectType::Map;
  auto plan = planned(*statement);
  ASSERT_TRUE(plan);
  // Index 1 is the Update: the statement has no WHERE, so the Scan at 0 is directly in front of
  // it.
  const auto* node = steps(*plan).at(1).get_if<plan::update::UpdateOperator>();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->mutation_flags, (plan::update::MutationFlags{true, true}));
  EXPECT_EQ(node->mutators, update.mutators);
  EXPECT_EQ(node->alias, "c");
}

// With its column list emptied, RETURNING adds no node under the default flags but a
// FinalProjection under kLegacyProjection. The same resolved statement is planned twice, so the
// difference comes from the store's flags when the second planner is built and run.
TEST_F(StatementPlanTest, ReturningWithoutColumnsUnderLegacyProjection) {
  auto statement = resolve("DELETE FROM c RETURNING a");
  ASSERT_TRUE(statement);
  auto& remove = std::get<resolver::modification::Remove>(statement->node);
  remove.returning.first->clear();
  EXPECT_EQ(outcome(*statement), "Scan#0 Remove#1 Sequence#2");
  store.set_feature_flags(FeatureFlags(kStoreFlags | FeatureFlags::kLegacyProjection));
  EXPECT_EQ(outcome(*statement), "Scan#0 Remove#1 FinalProjection#2 Sequence#3");
}

// Removal on the nodes takes three things together: a collection that coalesces remote data, a
// list of nodes, and an auth text. Scan and Remove are then both replaced by their remote forms,
// and the RemoteRemove node carries the node list and the auth text it will need.
TEST_F(StatementPlanTest, RemoteCollectionsAreRemovedOnTheirNodes) {
  store.collection("c").coalesce_remote = true;
  store.set_remote_nodes({"ws://n1:80"});
  auto statement = resolve("DELETE FROM c WHERE a = 1");
  ASSERT_TRUE(statement);
  EXPECT_EQ(outcome(*statement, "", false, "token"), "RemoteQueryScan#0 Filter#1 RemoteRemove#2 Sequence#3");
  auto plan = planned(*statement, "token");
  ASSERT_TRUE(plan);
  const auto* node = steps(*plan).at(2).get_if<plan::remote_remove::RemoteRemoveOperator>();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->nodes, std::vector<std::string>{"ws://n1:80"});
  EXPECT_EQ(node->auth, "token");
  // Without an auth text nothing is sent: the rows are removed here.
  EXPECT_EQ(outcome(*statement), "Scan#0 Filter#1 Remove#2 Sequence#3");
}

// The check on the collection applies to a real CREATE INDEX or DROP INDEX and is skipped when the
// statement is planned for EXPLAIN, so the same text gives an error or a plan depending on that
// flag.
TEST_F(StatementPlanTest, IndexDdlNeedsAnIndexableCollectionOutsideExplain) {
  EXPECT_EQ(outcome("CREATE INDEX i ON c (a)"), "CreateIndex#0 Sequence#1");
  EXPECT_EQ(outcome("DROP INDEX i ON c"), "DropIndex#0 Sequence#1");
  store.collection("c").indexable = false;
  EXPECT_EQ(outcome("CREATE INDEX i ON c (a)"),
            "error: ZQL Internal execution error: Collection 'c' doesn't support index creation");
  EXPECT_EQ(outcome("DROP INDEX i ON c"),
            "error: ZQL Internal execution error: Collection 'c' doesn't support dropping an index");
  EXPECT_EQ(outcome("CREATE INDEX i ON c (a)", "", true), "CreateIndex#0 Sequence#1");
  EXPECT_EQ(outcome("DROP INDEX i ON c", "", true), "DropIndex#0 Sequence#1");
  // An access that cannot be made now leaves the check to execution.
  store.collection("c").access_error = zql_shared::EvalError::internal_execution_error("offline");
  // The collection is still marked as not indexable here, so getting a plan shows that the failed
  // access ended the check before that mark was looked at.
  EXPECT_EQ(outcome("CREATE INDEX i ON c (a)"), "CreateIndex#0 Sequence#1");
}

// A descriptor that cannot be read fails planning for INSERT, UPDATE, DELETE and index DDL alike,
// unlike the access error of the previous test, which index DDL lets pass. The expected text is
// made from the same failure, so a planner that wrapped or reworded it would not match.
TEST_F(StatementPlanTest, CollectionLookupErrorsPassUnchanged) {
  const auto failure = zql_shared::EvalError::internal_execution_error("no descriptor");
  store.collection("c").descriptor_error = failure;
  const std::string expected = "error: " + errors::Error(failure).message();
  for (const auto text : {"INSERT INTO c DOCUMENTS ({'a': 1})", "UPDATE c SET a = 1", "DELETE FROM c",
                          "CREATE INDEX i ON c (a)", "DROP INDEX i ON c"}) {
    EXPECT_EQ(outcome(text), expected) << text;
  }
}

TEST_F(StatementPlanTest, OtherKinds) {
  EXPECT_EQ(outcome("EXECUTE FUNCTION refresh()"), "ExecuteFunction#0");
  EXPECT_EQ(outcome("ALTER SYSTEM SET zql_strict_mode = true"), "none");
  EXPECT_EQ(outcome("SHOW ALL"), "none");
  const std::string select = outcome("SELECT * FROM c");
  // Every node prints one '#', so their count less one is the highest id when ids run from 0
  // without gaps. A plan of three nodes, for example, has to end in "Sequence#2". The check holds
  // whatever nodes a SELECT is planned into.
  EXPECT_TRUE(select.ends_with("Sequence#" + std::to_string(std::count(select.begin(), select.end(), '#') - 1)))
      << select;
}

// An EXPLAIN or ADVISE that is itself the inner statement has no plan and gives an error that
// names which of the two was found. Both statements are built around a resolved SELECT by hand and
// planned with the explain flag set.
TEST_F(StatementPlanTest, NestedExplainAndAdviseAreRefused) {
  auto select = resolve("SELECT * FROM c");
  ASSERT_TRUE(select);
  // The engine unwraps the outer EXPLAIN and plans what it holds.
  const resolver::Statement explain(resolver::Statement::Explain{*select});
  const resolver::Statement advise(resolver::Statement::Advise{*select, "SELECT * FROM c", false});
  EXPECT_EQ(outcome(explain, "", true),
            "error: ZQL Internal execution error: Encountered an Explain of an Explain or Advise");
  EXPECT_EQ(outcome(advise, "", true),
            "error: ZQL Internal execution error: Encountered an Advise of an Explain or Advise");
}

}  // namespace
}  // namespace zelto::zql::planner
