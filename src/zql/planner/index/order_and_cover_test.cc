/*
 * Exercises the index-choice inputs on small hand-built statements: the index listing after the
 * directive names are applied, the ORDER BY paths, and the paths a covering scan must supply. The
 * listing test drives a coroutine to its end on a test runtime with a fake indexer, while the
 * other tests call plain functions and need no runtime. The collection under test goes by the
 * alias "c"; "other" and "o" are foreign aliases whose paths must stay out of the results.
 */
#include "zql/planner/index/order_and_cover.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/test_util.h"
#include "zql/planner/index/testing.h"
#include "zql_shared/scalar_expr/aggregate.h"

namespace zelto::zql::planner::rule_based {
namespace {

using namespace testing;
using types::QuerySortDirection;

// Stands in for the store's index listing: it answers with whatever the test put in `indexes`, or
// with an error once `fails` is set, and keeps the requested key paths for inspection.
class ListingIndexer final : public access::Indexer {
 public:
  std::vector<IndexDescriptor> indexes;
  bool fails = false;
  std::vector<IndexPath> asked;

  runtime::Task<std::expected<std::vector<IndexDescriptor>, zql_shared::EvalError>> list_indexes(
      std::vector<IndexPath> paths) override {
    // Recorded before the failure check, so a failing call overwrites it too; a test has to look
    // at `asked` before it makes the next call.
    asked = std::move(paths);
    if (fails) co_return std::unexpected(zql_shared::EvalError::internal_execution_error("no index table"));
    co_return indexes;
  }
};

// Reduces descriptors to their names in list order, so one comparison checks both membership and
// sorting.
std::vector<std::string> names_of(const std::vector<IndexDescriptor>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.index_name);
  return out;
}

TEST(ProcessedIndexList, DropsExcludedIndexesAndSortsByName) {
  auto rt = runtime::testing::make_runtime(1);
  ListingIndexer indexer;
  // All five share the key x, so only the names decide the outcome. "-x" is an index whose own
  // name begins with the exclusion sign, and "B" shows that upper case sorts before lower case.
  indexer.indexes = {index("b", {key("x")}), index("-x", {key("x")}), index("a", {key("x")}), index("c", {key("x")}),
                     index("B", {key("x")})};
  // "-c" excludes c, while "-nothere" excludes a name that no index has and changes nothing.
  // "\\-x" is a single backslash in the string, so it prefers the index "-x" instead of excluding
  // one named "x".
  std::vector<std::string> names = {"-c", "\\-x", "b", "-nothere", "\\plain"};
  const auto list = rt.block_on(get_processed_index_list(indexer, {path("x")}, names));
  // B and a stay although nobody preferred them: a preference does not narrow the list, only an
  // exclusion does.
  EXPECT_EQ(names_of(list), (std::vector<std::string>{"-x", "B", "a", "b"}));
  // The argument is rewritten in place: both exclusions are gone, the backslashes are stripped,
  // and "plain" stays although no such index was listed.
  EXPECT_EQ(names, (std::vector<std::string>{"-x", "b", "plain"}));
  EXPECT_EQ(indexer.asked, std::vector<IndexPath>{path("x")});

  // A failed listing must come back as an empty list, so planning can go on without indexes
  // instead of reporting an error.
  indexer.fails = true;
  std::vector<std::string> none;
  EXPECT_TRUE(rt.block_on(get_processed_index_list(indexer, {}, none)).empty());
}

OrderTerm asc(ScalarExpr e) { return {zql_shared::CompiledExpr(std::move(e)), QuerySortDirection::Ascending}; }
OrderTerm desc(ScalarExpr e) { return {zql_shared::CompiledExpr(std::move(e)), QuerySortDirection::Descending}; }
// Uses the same "$$(projection)$$" qualifier as projected(), so a term built there can name a
// column built here.
resolver::select::Binding column(ScalarExpr e, std::string alias) {
  return {std::move(e), std::move(alias), std::string("$$(projection)$$")};
}
ScalarExpr projected(std::string name) { return ScalarExpr::BindingRef{"$$(projection)$$", std::move(name)}; }

TEST(ResolveOrderPaths, LeadingPlainPathsOfTheCollection) {
  using Paths = std::vector<std::pair<IndexPath, QuerySortDirection>>;
  const std::vector<resolver::select::Binding> projection = {column(doc("c", {"z"}), "n"),
                                                             column(ScalarExpr::literal(1), "one")};
  // Traced in order: c.a and c.b.d are plain paths, the alias n stands for c.z, and other.x ends
  // the walk. c.after is lost although it belongs to c, because an index can deliver only a
  // leading run of the sort order.
  const std::vector<OrderTerm> terms = {asc(doc("c", {"a"})), desc(doc("c", {"b", "d"})), asc(projected("n")),
                                        asc(doc("other", {"x"})), asc(doc("c", {"after"}))};
  EXPECT_EQ(resolve_order_paths(terms, projection, "c"),
            (Paths{{path("a"), QuerySortDirection::Ascending},
                   {IndexPath::path({"b", "d"}), QuerySortDirection::Descending},
                   {path("z"), QuerySortDirection::Ascending}}));
  // With no columns to look in, the third term cannot be resolved, so the walk ends after a and
  // b.d.
  EXPECT_EQ(resolve_order_paths(terms, {}, "c").size(), 2u) << "a projection alias means nothing without projection";

  // The alias "one" stands for the literal 1, which is no path. As it comes first, the plain path
  // c.a behind it does not count either.
  const std::vector<OrderTerm> computed = {asc(projected("one")), asc(doc("c", {"a"}))};
  EXPECT_TRUE(resolve_order_paths(computed, projection, "c").empty()) << "an alias of a computed value";

  // c.arr[0] picks one element of an array, which is not a plain field path, so it stops the walk
  // at the first term.
  const std::vector<OrderTerm> position = {
      asc(ScalarExpr::ValuePath{doc("c", {"arr"}), {zql_shared::PathStep::index(ScalarExpr::literal(0))}}),
      asc(doc("c", {"a"}))};
  EXPECT_TRUE(resolve_order_paths(position, projection, "c").empty()) << "an array position";
}

TEST(PathsToCover, FilterAndOutputPathsOfOneCollection) {
  // Each clause reads a field with its own letter, so the expected lists show which clause
  // supplied which path: a projection, b filter, d ORDER BY, e join condition, g group key, h
  // aggregate, i HAVING.
  resolver::select::Select s;
  s.projection = {column(doc("c", {"a"}), "a")};
  s.order_by = {asc(doc("c", {"d"}))};
  resolver::select::FromTerm joined;
  joined.on = ScalarExpr::comparison("=", doc("c", {"e"}), doc("o", {"x"}));
  // The first FROM term has no join condition; the second brings one that also reads o.x, which
  // must not be collected for c.
  s.from = {resolver::select::FromTerm{}, joined};
  s.group_by.first = {resolver::select::Binding{doc("c", {"g"}), "$$(group_by_key_1)$$", std::nullopt}};
  s.group_by.second.insert(zql_shared::Aggregate{zql_shared::Aggregate::Kind::Sum, doc("c", {"h"}), false});
  s.having = ScalarExpr::comparison(">", doc("c", {"i"}), ScalarExpr::literal(1));
  const ScalarExpr filter = ScalarExpr::comparison(">", doc("c", {"b"}), ScalarExpr::literal(1));

  const auto paths = get_paths_to_cover(s, filter, "c");
  ASSERT_TRUE(paths);
  // Paths of the pending filter, ORDER BY and join conditions land here; those of the projection,
  // grouping, aggregates and HAVING land in the output paths. Both lists come out sorted.
  EXPECT_EQ(paths->filter_paths, (std::vector<IndexPath>{path("b"), path("d"), path("e")}));
  EXPECT_EQ(paths->output_paths, (std::vector<IndexPath>{path("a"), path("g"), path("h"), path("i")}));
  EXPECT_FALSE(paths->has_generated_paths);

  resolver::select::Select literal_only;
  literal_only.projection = {column(ScalarExpr::literal(1), "one")};
  const auto only_filter = get_paths_to_cover(literal_only, filter, "c");
  ASSERT_TRUE(only_filter);
  // The optional itself is unset when nothing is output, which is different from holding an empty
  // list.
  EXPECT_FALSE(only_filter->output_paths) << "no output path read";

  resolver::select::Select whole = literal_only;
  // A path without field names is the document itself, and no set of index keys can rebuild that.
  whole.projection.push_back(column(doc("c", {}), "doc"));
  EXPECT_FALSE(get_paths_to_cover(whole, filter, "c")) << "a whole document in the projection";
  EXPECT_FALSE(get_paths_to_cover(literal_only, doc("c", {}), "c")) << "a whole document in the filter";

  // The WHERE beyond the pending filter is read after the access path (after the joins, say).
  resolver::select::Select read_again = literal_only;
  read_again.pred =
      ScalarExpr::Or{{filter, ScalarExpr::comparison("=", doc("c", {"y"}), doc("o", {"z"}))}};
  const auto again = get_paths_to_cover(read_again, filter, "c");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->filter_paths, std::vector<IndexPath>{path("b")});
  EXPECT_EQ(again->output_paths, std::vector<IndexPath>{path("y")}) << "b is a filter path already, z is o's";
  // The WHERE now equals the pending filter, so its only path, b, is already a filter path and the
  // output paths remain unset.
  read_again.pred = filter;
  EXPECT_FALSE(get_paths_to_cover(read_again, filter, "c")->output_paths) << "nothing beyond the pending filter";
  read_again.pred = ScalarExpr::Or{{filter, ScalarExpr::IsNull{doc("c", {})}}};
  EXPECT_FALSE(get_paths_to_cover(read_again, filter, "c")) << "a whole document in the WHERE";

  resolver::select::Select ordered_by_alias = literal_only;
  // Written as a document path whose alias is a generated name, unlike projected(), which builds a
  // binding reference. The result is still a success, with a flag raised instead of a path added.
  ordered_by_alias.order_by = {asc(doc("$$(projection)$$", {"one"}))};
  const auto generated = get_paths_to_cover(ordered_by_alias, filter, "c");
  ASSERT_TRUE(generated);
  EXPECT_TRUE(generated->has_generated_paths);
}

}  // namespace
}  // namespace zelto::zql::planner::rule_based
