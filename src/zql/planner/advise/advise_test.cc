/*
 * Checks index advice at two levels: the helpers for names, spans and used indexes run on
 * hand-built values, and whole ADVISE plannings run through a fixture over a test store. Some
 * fixture tests seed the planner with the records index choice would leave and read the statement
 * by id, so the key derivation is seen on its own. The others plan plain text, so that index
 * choice makes the records and the second planning decides which proposals are suggested. Each
 * call of the fixture's advise replaces the statement, the planner and the plan, while indexes and
 * settings put into the store stay until the test ends.
 */
#include "zql/planner/advise/advise.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zql/plan/relational/advise.h"
#include "zql/plan/modification/create_index.h"
#include "zql/access/scan_descriptor.h"
#include "zql/planner/statement_test_util.h"

namespace zelto::zql::planner::advise {
namespace {

using plan::PlanOperator;
using types::QuerySortDirection;
using zql_shared::IndexKey;
using zql_shared::IndexPath;
using zql_shared::ScalarExpr;
using SpanBound = access::SpanBound;

// Sets include_missing on every key, because the tests compare whole keys and the advised ones are
// expected to carry it too.
IndexKey key(std::vector<std::string> path, QuerySortDirection d = QuerySortDirection::Ascending) {
  return IndexKey{.key = IndexPath::from_components(path), .direction = d, .include_missing = true};
}

// Pins how paths turn into names. The path of two components prints as `address`.`city`; its dot
// becomes an underscore and only the outermost back-quotes go, which leaves address`_`city. The
// single component x.y has its own dot replaced as well, and a descending key leaves no trace in
// the name.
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

// Four kinds of span on one collection show where the line runs: a has both bounds included with
// the same expression and is the point; b, c and d each miss one part of that condition.
TEST(AdviseSpans, PointsAreEqualityAndEverythingElseIsRange) {
  const auto lit = [](int v) { return ScalarExpr::literal(types::Value(v)); };
  const auto span = [](SpanBound low, SpanBound high) { return access::PlannedSpan{std::move(low), std::move(high)}; };
  rule_based::SpanSet::Map first;
  first.emplace(IndexPath::top_level("a"), span(SpanBound::included(lit(1)), SpanBound::included(lit(1))));
  first.emplace(IndexPath::top_level("b"), span(SpanBound::excluded(lit(2)), SpanBound::unbounded()));
  // Both bounds are included but the expressions differ (1 and 2), so this is a range.
  first.emplace(IndexPath::top_level("c"), span(SpanBound::included(lit(1)), SpanBound::included(lit(2))));
  // The expressions are equal but the bounds are excluded, so this is no point either.
  first.emplace(IndexPath::top_level("d"), span(SpanBound::excluded(lit(3)), SpanBound::excluded(lit(3))));
  rule_based::SpanSet::Map second;
  second.emplace(IndexPath::top_level("e"), span(SpanBound::included(lit(4)), SpanBound::included(lit(4))));
  // Nests an And inside an Or, so the walk has to descend through both shapes; the point e of the
  // inner map must land in the same list as a.
  const rule_based::SpanSet set(rule_based::SpanSet::Or{{rule_based::SpanSet(first),
                                                         rule_based::SpanSet(rule_based::SpanSet::And{{second}})}});
  std::vector<PathDirection> equality;
  std::vector<PathDirection> range;
  classify_spanset(set, equality, range);
  const auto paths = [](const std::vector<PathDirection>& list) {
    std::string out;
    for (const auto& [path, direction] : list) {
      // Spans carry no sort direction, so each entry has to come out ascending whatever its kind.
      EXPECT_EQ(direction, QuerySortDirection::Ascending);
      out += path.to_string() + " ";
    }
    return out;
  };
  EXPECT_EQ(paths(equality), "`a` `e` ");
  EXPECT_EQ(paths(range), "`b` `c` `d` ");
}

// The collection descriptor is null, so the walk over the plan has to take the index from the scan
// itself.
PlanOperator index_scan(std::uint64_t id, std::string name) {
  zql_shared::IndexDescriptor index{name, "c", {key({"a"})}};
  access::ScanDescriptor scan{.limit = {}, .offset = {}, .operation = access::ScanOperation{
                                access::IndexScanOperation(index, {}, false, false, access::DeduplicateScan::Off)}};
  return PlanOperator::new_index_scan(id, nullptr, "default", "c", "c", std::move(scan), "");
}

// Puts scans below a sequence, a union, an intersection and a join. The inner scan sits two levels
// under the join, so the flag must be handed down through the nested sequence and intersection,
// while the scans before the join keep false.
TEST(AdviseUsedIndexes, InnerSidesOfJoinsAreMarked) {
  const PlanOperator plan = PlanOperator::new_sequence(
      9, {PlanOperator::new_union_scan(2, {index_scan(0, "outer"), index_scan(1, "other")}, false),
          PlanOperator::new_nl_join(
              5, false,
              PlanOperator::new_sequence(4, {PlanOperator::new_intersect_scan(3, "d", {index_scan(6, "inner")}, false)}),
              std::nullopt),
          PlanOperator::new_filter(7, ScalarExpr::literal(types::Value(true)))});
  // Compared as a list, so the order matters too: indexes come out in the order the plan holds
  // them.
  std::vector<std::pair<std::string, bool>> seen;
  for (const auto& used : collect_index_descriptors(plan, false)) seen.emplace_back(used.index.index_name, used.under_join);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"outer", false}, {"other", false}, {"inner", true}}));
  // A join's outer side is what came before it in the sequence, not searched through the join.
  EXPECT_TRUE(collect_index_descriptors(PlanOperator::new_filter(1, ScalarExpr::literal(types::Value(true))), false)
                  .empty());
}

// Plans ADVISE for a text and gives back the resulting node. The node lives in plan_, so a
// returned pointer, and anything read through it, ends with the next call of advise. The planner
// stays open to the tests because the proposals that the second planning did not use can be seen
// only in its advised_indexes.
class AdviseTest : public ::testing::Test, public testing::StatementFixture {
 protected:
  // ADVISE of `text`; `seed` runs on the planner first, standing in for what index choice records.
  const plan::advise::AdviseOperator* advise(std::string_view text, bool provision = false,
                                             const std::function<void(Planner&)>& seed = {}) {
    auto statement = testing::resolve(text);
    // A text that does not resolve gives null, which is why callers assert on the pointer before
    // they read the node.
    if (!statement) return nullptr;
    // The statement is moved to its final place before the planner is made from it, since the
    // planner refers to it through both plannings.
    statement_ = std::make_unique<resolver::Statement>(std::move(*statement));
    planner = planner_for(*statement_);
    // Runs before the first planning, so seeded entries come ahead of whatever index choice adds
    // to the same lists.
    if (seed) seed(*planner);
    // The earlier plan is overwritten here, and with it the node returned by the previous call.
    plan_ = rt.block_on(plan_advise(*planner, *statement_, std::string(text), provision));
    return plan_->get_if<plan::advise::AdviseOperator>();
  }

  // The collection and WHERE of a one-collection SELECT.
  static std::pair<resolver::Collection, ScalarExpr> entry(std::string_view select_text) {
    // The text is resolved only to borrow a real collection and predicate for a seed; both are
    // returned as copies, so they outlive this statement.
    auto s = testing::resolve(select_text);
    EXPECT_TRUE(s && s->as_select());
    const auto& select = *s->as_select();
    return {*select.from.at(0).from.collection(), select.pred};
  }

  // The advised indexes as "name(key asc|desc, ...)".
  std::vector<std::string> advised() const {
    // Keys are printed with a comma after each one, the last included, so an index on a alone
    // reads adv_c_a(`a` asc,).
    std::vector<std::string> out;
    for (const auto& index : planner->advised_indexes) {
      std::string text = index.index_name + "(";
      for (const auto& k : index.keys) {
        EXPECT_TRUE(k.include_missing);
        text += k.key.to_string() + (k.direction == QuerySortDirection::Ascending ? " asc," : " desc,");
      }
      out.push_back(text + ")");
    }
    return out;
  }

  std::unique_ptr<Planner> planner;

 private:
  std::unique_ptr<resolver::Statement> statement_;
  std::optional<PlanOperator> plan_;
};

// Covers statements where index choice never records a collection: no collection at all, a read by
// ids, and nested EXPLAIN or ADVISE. A node must still come back, with the note in place of an
// error.
TEST_F(AdviseTest, StatementsThatScanNoCollectionGetNoAdvice) {
  // Planning refuses an EXPLAIN or ADVISE inside the ADVISE before index choice runs.
  for (const auto text : {"EXECUTE FUNCTION refresh()", "SHOW ALL", "DELETE FROM c USE IDS 'a'",
                          "EXPLAIN SELECT * FROM c WHERE a = 1", "ADVISE SELECT * FROM c WHERE a = 1"}) {
    const auto* node = advise(text);
    ASSERT_NE(node, nullptr) << text;
    EXPECT_EQ(node->note, "no advice available for statement") << text;
    EXPECT_TRUE(node->suggested_indexes.empty());
    EXPECT_TRUE(node->existing_indexes.empty());
    EXPECT_TRUE(node->children.empty());
    EXPECT_EQ(node->statement, text);
  }
}

// The statement reads its documents by id, so planning it runs no index choice: the seeded
// entries are all ADVISE sees, and the plan of the second planning uses no index.
constexpr std::string_view kById = "SELECT a, d FROM c USE IDS 'x' ORDER BY o DESC";

// In the first case a = 1 gives the equality key a, the statement's ORDER BY gives o descending,
// and b > 2 gives the range key b, in that order. The covering variant then appends d from the
// projection a, d; a is a key already and is not repeated.
TEST_F(AdviseTest, KeysComeFromEqualityThenOrderThenRange) {
  const struct {
    std::string_view where;
    std::vector<std::string> expected;
  } cases[] = {
      {"SELECT * FROM c WHERE a = 1 AND b > 2",
       {"adv_c_a_o_b(`a` asc,`o` desc,`b` asc,)", "adv_c_cov_a_o_b_d(`a` asc,`o` desc,`b` asc,`d` asc,)"}},
      // One key for a path that is both a point and a range.
      {"SELECT * FROM c WHERE a = 1 AND a > 0",
       {"adv_c_a_o(`a` asc,`o` desc,)", "adv_c_cov_a_o_d(`a` asc,`o` desc,`d` asc,)"}},
      {"SELECT * FROM c WHERE e.f >= 3",
       {"adv_c_o_e`_`f(`o` desc,`e`.`f` asc,)", "adv_c_cov_o_e`_`f_a_d(`o` desc,`e`.`f` asc,`a` asc,`d` asc,)"}},
      // No span: the ORDER BY alone.
      {"SELECT * FROM c WHERE a LIKE '%x'", {"adv_c_o(`o` desc,)", "adv_c_cov_o_a_d(`o` desc,`a` asc,`d` asc,)"}},
  };
  for (const auto& c : cases) {
    // The WHERE comes from the seed, while the ORDER BY and the projection come from the statement
    // text, so each case changes only the predicates.
    const auto* node = advise(kById, false, [&](Planner& p) { p.scanned_collections.push_back(entry(c.where)); });
    ASSERT_NE(node, nullptr) << c.where;
    EXPECT_EQ(advised(), c.expected) << c.where;
    // The second planning reads by id and uses none of them.
    EXPECT_EQ(node->note, "optimal indexing already exists") << c.where;
    EXPECT_TRUE(node->suggested_indexes.empty());
  }
}

// Takes three routes to a note without a proposal: an ORDER BY on the whole document, no ORDER BY
// at all, and a collection that cannot be indexed.
TEST_F(AdviseTest, NotesOfCollectionsWithoutAdvice) {
  // Ordering by the whole document gives no key.
  const auto* ordered = advise("SELECT * FROM c USE IDS 'x' ORDER BY c", false, [&](Planner& p) {
    // A LIKE pattern with a leading wildcard yields no span, so the ORDER BY is the only possible
    // source of keys here.
    p.scanned_collections.push_back(entry("SELECT * FROM c WHERE a LIKE '%x'"));
  });
  ASSERT_NE(ordered, nullptr);
  EXPECT_EQ(ordered->note, "no keys to advise on");

  auto [c, where] = entry("SELECT * FROM c WHERE a LIKE '%x'");
  const auto* node = advise("SELECT * FROM c USE IDS 'x'", false, [&](Planner& p) { p.scanned_collections.emplace_back(c, where); });
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->note, "no keys to advise on");
  EXPECT_TRUE(advised().empty());

  // The seed has to supply the collection here, since index choice does not record one without an
  // indexer.
  store.collection("c").indexable = false;
  store.add_index("default", "c", zql_shared::IndexDescriptor{"i", "", {key({"a"})}});
  node = advise(kById, false, [&](Planner& p) {
    p.scanned_collections.push_back(entry("SELECT * FROM c WHERE a = 1"));
    p.existing_indexes.push_back(zql_shared::IndexDescriptor{"i", "c", {key({"a"})}});
  });
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->note, "collection c does not support indexing");
  // The seeded index i belongs to c and matches the predicate, yet it is not listed once the
  // collection is found not indexable.
  EXPECT_TRUE(node->existing_indexes.empty());
}

// The existing index has the keys a, o descending, z. The derived keys a, o descending are its
// leading part, so it already serves them, and the extra z at the end does no harm.
TEST_F(AdviseTest, ExistingIndexesOfTheCollectionPreventAdvice) {
  const auto seed = [&](std::string index_collection) {
    // Captures by copy because the inner lambda outlives index_collection, a parameter of the
    // outer one.
    return [=](Planner& p) {
      p.scanned_collections.push_back(entry("SELECT * FROM c WHERE a = 1"));
      p.existing_indexes.push_back(
          zql_shared::IndexDescriptor{"i", index_collection, {key({"a"}), key({"o"}, QuerySortDirection::Descending),
                                                              key({"z"})}});
    };
  };
  const auto* node = advise(kById, false, seed("c"));
  ASSERT_NE(node, nullptr);
  EXPECT_TRUE(advised().empty());
  EXPECT_EQ(node->note, "optimal indexes already exist");
  ASSERT_EQ(node->existing_indexes.size(), 1u);
  EXPECT_EQ(node->existing_indexes[0].to_value(),
            (plan::advise::SuggestedIndex{"default", "c", "i",
                                          {key({"a"}), key({"o"}, QuerySortDirection::Descending), key({"z"})}, ""})
                .to_value());

  // The same index recorded under another collection must not count: both the plain and the
  // covering proposal come back and nothing is listed as existing.
  node = advise(kById, false, seed("other"));
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(advised().size(), 2u);
  EXPECT_TRUE(node->existing_indexes.empty());
}

}  // namespace
}  // namespace zelto::zql::planner::advise

namespace zelto::zql::planner::advise {
namespace {

// The node as text: note, then suggested and existing indexes with their reasons, then the
// children's kinds and ids and the node's own id.
std::string summary(const plan::advise::AdviseOperator& node) {
  // A reason is printed only when there is one, so existing indexes appear without brackets.
  std::string out = "note=" + node.note;
  const auto list = [&](std::string_view name, const std::vector<plan::advise::SuggestedIndex>& indexes) {
    for (const auto& index : indexes) {
      out += " | " + std::string(name) + " " + index.datasource + ":" + index.collection_name + "." + index.index_name;
      if (!index.reason.empty()) out += " (" + index.reason + ")";
    }
  };
  list("suggested", node.suggested_indexes);
  list("existing", node.existing_indexes);
  for (const auto& child : node.children) out += " | " + testing::show(child);
  // The node's own id is part of the text, so the expected strings also pin how many ids the
  // plannings use. A change that plans one operator more shifts these numbers even if the advice
  // is the same.
  return out + " | Advise#" + std::to_string(node.id);
}

// Runs without a seed, so the records come from real index choice and a proposal is listed only if
// the second plan reads it.
TEST_F(AdviseTest, SuggestionsFromZqlText) {
  // Selecting a, b lets the index on (a, b) answer the statement alone, so the covering variant
  // wins there, while SELECT * is left with the plain index on a. In the join, d.k = c.k compares
  // k with a value of an earlier row, so it counts as an equality on d, and its scan on the inner
  // side adds the join reason.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"SELECT * FROM c WHERE a = 1", "note= | suggested default:c.adv_c_a (equality predicates on `a`) | Advise#6"},
      {"SELECT a, b FROM c WHERE a = 1",
       "note= | suggested default:c.adv_c_cov_a_b (equality predicates on `a`; covering index) | Advise#7"},
      {"SELECT * FROM c WHERE a = 1 AND b > 2 ORDER BY o DESC",
       "note= | suggested default:c.adv_c_a_o_b (equality predicates on `a`; order by on `o`; range predicates on "
       "`b`) | Advise#7"},
      {"SELECT * FROM c JOIN d ON d.k = c.k WHERE c.a = 1",
       "note= | suggested default:c.adv_c_a (equality predicates on `a`) | suggested default:d.adv_d_k (equality "
       "predicates on `k`; supports join) | Advise#14"},
      {"UPDATE c SET x = 1 WHERE a = 1",
       "note= | suggested default:c.adv_c_a (equality predicates on `a`) | Advise#9"},
      {"DELETE FROM c WHERE a > 1 ORDER BY o",
       "note= | suggested default:c.adv_c_o_a (order by on `o`; range predicates on `a`) | Advise#11"},
      // The ORDER BY of an INSERT's source SELECT orders the keys as a SELECT's does.
      {"INSERT INTO d SELECT * FROM c WHERE a > 1 ORDER BY o",
       "note= | suggested default:c.adv_c_o_a (order by on `o`; range predicates on `a`) | Advise#11"},
      {"SELECT * FROM c", "note=no keys to advise on | Advise#2"},
      {"SELECT * FROM c WHERE a LIKE '%x'", "note=no keys to advise on | Advise#2"},
  };
  for (const auto& [text, expected] : cases) {
    const auto* node = advise(text);
    ASSERT_NE(node, nullptr) << text;
    EXPECT_EQ(summary(*node), expected) << text;
  }
}

TEST_F(AdviseTest, ProvisionPlansTheCreationOfEverySuggestion) {
  // This is the join of the text cases, where the ADVISE node had id 14. With provision the two
  // CREATE INDEX nodes take 14 and 15 first, which moves it to 16.
  const auto* node = advise("SELECT * FROM c JOIN d ON d.k = c.k WHERE c.a = 1", true);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(summary(*node),
            "note= | suggested default:c.adv_c_a (equality predicates on `a`) | suggested default:d.adv_d_k (equality "
            "predicates on `k`; supports join) | CreateIndex#14 | CreateIndex#15 | Advise#16");
  // Children follow the order of the suggestions, so the second one creates the index on d.
  const auto* create = node->children.at(1).get_if<plan::create_index::CreateIndexOperator>();
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create->collection, "d");
  EXPECT_EQ(create->name, "adv_d_k");
  EXPECT_TRUE(create->fail_if_exists);
  EXPECT_EQ(create->keys, std::vector<IndexKey>{key({"k"})});
}

// The existing index has the keys a, z and begins with the one advised key a, so it is enough for
// a = 1. For a = 1 AND b = 2 the advised keys are a, b, which it does not begin with, so a
// proposal is made beside it.
TEST_F(AdviseTest, IndexesThatAlreadyServeTheStatement) {
  store.add_index("default", "c", zql_shared::IndexDescriptor{"by_a", "", {key({"a"}), key({"z"})}});
  // Has the same name on another collection, to show that only the index of c is listed.
  store.add_index("default", "d", zql_shared::IndexDescriptor{"by_a", "", {key({"a"})}});
  const auto* node = advise("SELECT * FROM c WHERE a = 1");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(summary(*node), "note=optimal indexes already exist | existing default:c.by_a | Advise#4");
  // An index that does not begin with the advised keys leaves the suggestion standing; the new
  // plan prefers the suggestion only when it costs less.
  node = advise("SELECT * FROM c WHERE a = 1 AND b = 2");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->existing_indexes.size(), 1u);
  EXPECT_EQ(planner->advised_indexes.at(0).index_name, "adv_c_a_b");

  // Index choice gives up on a collection without an indexer before it records it.
  store.collection("c").indexable = false;
  node = advise("SELECT * FROM c WHERE a = 1");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(summary(*node), "note=no advice available for statement | Advise#2");
}

}  // namespace
}  // namespace zelto::zql::planner::advise
