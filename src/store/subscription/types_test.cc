/*
 * Checks how queries are reduced to whole collections, how scan modes add up, and how several sets
 * merge. The helpers build names and queries from plain text, and the tests read results back
 * through the public accessors. Several checks compare pointers with truthy_predicate(), which
 * works because that function hands out one shared object.
 */
#include "store/subscription/types.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zelto::store::subscription::types {
namespace {

constexpr auto Full = ScanMode::Full;
constexpr auto Incr = ScanMode::Incremental;

CollectionName name(std::string_view n) { return std::make_shared<const std::string>(n); }

// The text must compile and, without a limit, must not be constant true, because both results are
// dereferenced here.
QueryRef query(std::string_view text, std::optional<std::uint64_t> limit = std::nullopt) {
  CompiledQuery c;
  c.expression = *query::Expression::compile_old_builder_query(text);
  c.limit = limit;
  auto q = Query::from_compiled(std::move(c));
  EXPECT_TRUE(q.has_value()) << text;
  return *q;
}

TEST(CollectionQuery, WholeCollectionReleasesListAndKeepsFirstMode) {
  auto cq = CollectionQuery::queries();
  cq.add_query(query("a == 1"), Incr);
  cq.add_query(query("a == 2"), Full);
  ASSERT_EQ(cq.listed()->size(), 2u);
  // The absent query drops both listed queries, and its own mode becomes the entry's mode, even
  // though a Full query was listed before.
  cq.add_query(std::nullopt, Incr);
  ASSERT_NE(cq.whole(), nullptr);
  EXPECT_EQ(cq.whole()->mode, Incr);
  // Once the entry is whole, neither another query nor a second whole-collection request changes
  // it, so the mode stays Incremental.
  cq.add_query(query("a == 3"), Full);
  cq.add_query(std::nullopt, Full);
  ASSERT_NE(cq.whole(), nullptr);
  EXPECT_EQ(cq.whole()->mode, Incr);
  const auto preds = cq.predicates();
  ASSERT_EQ(preds.size(), 1u);
  EXPECT_EQ(preds[0].first, truthy_predicate());
  EXPECT_TRUE(truthy_predicate()->expression().is_always_true());
}

TEST(Query, FromCompiled) {
  // A constant-true expression without limit or offset is the whole collection.
  EXPECT_FALSE(Query::from_compiled(CompiledQuery{}).has_value());
  auto c = CompiledQuery{};
  c.order_by.emplace_back(*ql::Expression::compile_old_builder_query("n"), zelto::types::QuerySortDirection::Ascending);

  // The expression is still always true here; the offset alone keeps this from becoming the whole
  // collection, and the order has to survive with it.
  auto with_offset = c;
  with_offset.offset = 1;
  auto q = Query::from_compiled(with_offset);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ((*q)->order_by().size(), 1u);
  EXPECT_EQ((*q)->offset(), 1u);

  // Without limit or offset the order decides nothing and is dropped.
  auto unlimited = c;
  unlimited.expression = *query::Expression::compile_old_builder_query("n > 1");
  q = Query::from_compiled(unlimited);
  ASSERT_TRUE(q.has_value());
  EXPECT_TRUE((*q)->order_by().empty());
}

TEST(Query, CompileWithLeadingConditionAndArguments) {
  auto q = Query::compile_old_query_builder_with_permission(
      ql::Expression::compile_old_builder_query("owner == 'me'")->main(), nullptr, "n > $args.min",
      {{"min", zelto::types::Value(std::int64_t{3})}});
  ASSERT_TRUE(q.has_value());
  ASSERT_TRUE(q->has_value());
  // The leading condition ends up as the conjunct, while the subscription's own text stays the
  // main part with the argument already written in as 3.
  const auto* p = (**q)->expression().predicate();
  ASSERT_NE(p, nullptr);
  ASSERT_NE(p->conjunct(), nullptr);
  EXPECT_EQ(p->main().old_builder_query()->text, "n > 3");
  // An incomplete expression fails in the outer result, whereas "true" below succeeds with an
  // empty inner optional.
  EXPECT_FALSE(Query::compile_old_query_builder_with_permission(std::nullopt, nullptr, "n >", {}).has_value());
  auto whole = Query::compile_old_query_builder_with_permission(std::nullopt, nullptr, "true", {});
  ASSERT_TRUE(whole.has_value());
  EXPECT_FALSE(whole->has_value());
}

TEST(StoreQuerySet, ScanModeQuestions) {
  auto empty = StoreQuerySet::new_nothing();
  EXPECT_EQ(empty.determine_general_scan_mode(), GeneralScanMode::None);
  // Holds because no mode contradicts it: an empty set has nothing that needs a full scan, though
  // its general mode is None and not Incremental.
  EXPECT_TRUE(empty.all_incremental());
  EXPECT_TRUE(empty.collection_fully_incremental("a"));

  auto s = StoreQuerySet::new_nothing();
  s.add_query(name("a"), query("x == 1"), Incr);
  s.add_query(name("b"), std::nullopt, Incr);
  s.add_query(name("c"), query("x == 1"), Incr);
  EXPECT_EQ(s.determine_general_scan_mode(), GeneralScanMode::Incremental);
  EXPECT_TRUE(s.all_incremental());
  // Collection "c" now holds one Incremental and one Full query, which makes the whole set Mixed
  // but leaves "a" and "b" fully incremental.
  s.add_query(name("c"), query("x == 2"), Full);
  EXPECT_EQ(s.determine_general_scan_mode(), GeneralScanMode::Mixed);
  EXPECT_FALSE(s.all_incremental());
  EXPECT_TRUE(s.collection_fully_incremental("a"));
  EXPECT_TRUE(s.collection_fully_incremental("b"));
  EXPECT_FALSE(s.collection_fully_incremental("c"));
  EXPECT_TRUE(s.collection_fully_incremental("unknown"));

  auto names = s.collection_names();
  std::vector<std::string> texts;
  for (const auto& n : names) texts.push_back(*n);
  // The names come from an unordered map, so they are sorted before comparing.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c"}));

  auto all = StoreQuerySet::new_everything_with_scan_mode(Full);
  all.add_query(name("a"), std::nullopt, Incr);  // ignored by an everything set
  EXPECT_TRUE(all.collection_names().empty());
  // An everything set answers with its own mode for whatever name is asked.
  EXPECT_FALSE(all.collection_fully_incremental("a"));
  EXPECT_EQ(all.determine_general_scan_mode(), GeneralScanMode::Full);
}

TEST(StoreQuerySet, MergeOfPerCollectionSetsListsWholeCollectionsAsTruthyPredicate) {
  auto one = StoreQuerySet::new_nothing();
  one.add_query(name("a"), query("x == 1"), Full);
  auto two = StoreQuerySet::new_nothing();
  two.add_query(name("a"), std::nullopt, Incr);
  two.add_query(name("b"), query("y == 1"), Incr);
  // The order matters for the index checks below: the query from the first set is listed first,
  // the whole collection from the second set after it.
  const StoreQuerySet* sets[] = {&one, &two};
  auto merged = StoreQuerySet::merge_all(sets);
  ASSERT_NE(merged.collections(), nullptr);
  const auto& a = merged.collections()->find(name("a"))->second;
  // The merged entry is a list and not a whole collection, so the Full mode of "x == 1" is kept
  // beside the Incremental one.
  ASSERT_NE(a.listed(), nullptr);
  ASSERT_EQ(a.listed()->size(), 2u);
  EXPECT_EQ((*a.listed())[1].first, truthy_predicate());
  EXPECT_EQ((*a.listed())[1].second, Incr);
  EXPECT_EQ(merged.collections()->size(), 2u);
}

TEST(StoreQuerySet, MergeWithEverythingSet) {
  auto everything_incr = StoreQuerySet::new_everything_with_scan_mode(Incr);
  auto all_full = StoreQuerySet::new_nothing();
  all_full.add_query(name("a"), query("x == 1"), Full);
  auto all_incr = StoreQuerySet::new_nothing();
  all_incr.add_query(name("a"), query("x == 1"), Incr);
  auto nothing = StoreQuerySet::new_nothing();
  auto everything_full = StoreQuerySet::new_everything_with_scan_mode(Full);
  struct Case {
    std::vector<const StoreQuerySet*> sets;
    ScanMode expected;
  };
  // The cases fold to Mixed, Incremental, Incremental and Full in turn; Mixed has to come out as
  // Full, and sets that hold nothing must leave the mode alone.
  const Case cases[] = {
      {{&everything_incr, &all_full}, Full},
      {{&everything_incr, &all_incr}, Incr},
      {{&everything_incr, &nothing, &nothing}, Incr},
      {{&nothing, &everything_full}, Full},
  };
  for (const auto& c : cases) {
    auto merged = StoreQuerySet::merge_all(c.sets);
    ASSERT_NE(merged.everything(), nullptr);
    EXPECT_EQ(merged.everything()->mode, c.expected);
  }
}

}  // namespace
}  // namespace zelto::store::subscription::types
