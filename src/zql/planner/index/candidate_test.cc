/*
 * Checks index costing against hand-computed numbers, then how spans and ORDER BY terms line up
 * with index keys, and finally how IndexBuildInfo takes in directives and judges whether an index
 * covers a statement. The table-driven tests tag a failure with the row it came from. Descriptors
 * are declared ahead of the candidates, because a candidate holds only a pointer to its index.
 */
#include "zql/planner/index/candidate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zql/planner/index/build_info.h"
#include "zql/planner/index/testing.h"

namespace zelto::zql::planner::rule_based {
namespace {

using namespace testing;

// Takes the address of ix, so the descriptor passed in must outlive the candidate. The defaults
// mean no misses and a paid fetch, leaving a test to name just what it varies.
IndexCandidate candidate(const IndexDescriptor& ix, KeyRange spans, std::uint64_t missed_filters = 0,
                         std::uint64_t missed_order = 0, double order_factor = 1.1, bool covers = false) {
  return IndexCandidate{std::move(spans), &ix, missed_filters, missed_order, order_factor, covers};
}

TEST(IndexCandidateCost, NarrowLeadingKeysAreCheapAndEveryMissCosts) {
  const IndexDescriptor a = index("ia", {key("a")});
  const IndexDescriptor ab = index("iab", {key("a"), key("b")});
  struct Case {
    const char* what;
    IndexCandidate c;
    double cost;
  };
  // 1000 * 1.1 * 0.288 = 316.8: the open first key adds 10 percent, and the point on the second
  // key is weighted 1.2.
  const double twisted = 1000.0 * 1.1 * (0.24 * 1.2);
  const double two_points = 1000.0 * 0.24 * (0.24 * 1.2);
  // A single key with no misses costs 1.2b for the fetch plus b for the key, or 2.2b: b is 240 for
  // a point, 510 and 490 for one open side, 250 for a range and 520 for a boolean. Two open keys
  // give 1000 * 1.1 * 1.1 = 1210, and a candidate without spans keeps b at 1000.
  const std::vector<Case> cases = {
      {"point on the only key", candidate(a, {point(5)}), 528.0},
      {"lower bound only", candidate(a, {sp(exc(5), unb())}), 1122.0},
      {"upper bound only", candidate(a, {sp(unb(), exc(5))}), 1.2 * 490 + 490},
      {"half-open range", candidate(a, {sp(inc(1), exc(5))}), 550.0},
      {"closed range of two values", candidate(a, {sp(inc(1), inc(5))}), 550.0},
      {"boolean point", candidate(a, {point(true)}), 1.2 * 520 + 520},
      {"covering pays no fetch", candidate(a, {point(5)}, 0, 0, 1.1, true), 240.0},
      {"missed filter and order", candidate(a, {point(5)}, 1, 1, 13.0), 288.0 + 240.0 * 14 + 240.0 * 1.1},
      {"unconstrained first key", candidate(ab, {all(), point(1)}), 1.2 * twisted + twisted * 2},
      {"second key weighs less", candidate(ab, {point(1), point(2)}), 1.2 * two_points + two_points * 2},
      {"every key unbounded", candidate(ab, {all(), all()}), 1.2 * 1210 + 1210 * 2},
      {"keys past the spans add only their count", candidate(ab, {point(5)}), 288.0 + 480.0},
      {"no spans at all", candidate(ab, {}), 1200.0 + 2000.0},
  };
  // Compared within a tolerance, as the expected values are not computed in the same steps as
  // cost() and may round differently.
  for (const Case& c : cases) EXPECT_NEAR(c.c.cost(), c.cost, 1e-9) << c.what;
}

TEST(IndexCandidateCost, EqualCostsOrderByKeyCountAndNotANumberLast) {
  const IndexDescriptor one = index("one", {key("a")});
  const IndexDescriptor two = index("two", {key("a"), key("b")});
  // b = 240 for both: 1.2b + b(1.0 * 1 + 1) against 1.2b + b(1.0 * 0 + 2).
  const IndexCandidate short_index = candidate(one, {point(5)}, 0, 1, 1.0);
  const IndexCandidate long_index = candidate(two, {point(5)}, 0, 0, 1.0);
  // Both come to 768. They have to be exactly equal, since the key count is looked at only when
  // neither cost is lower.
  ASSERT_EQ(short_index.cost(), long_index.cost());
  EXPECT_EQ(IndexCandidate::cmp_cost(short_index, long_index), std::weak_ordering::less);
  EXPECT_EQ(IndexCandidate::cmp_cost(long_index, short_index), std::weak_ordering::greater);
  EXPECT_EQ(IndexCandidate::cmp_cost(short_index, short_index), std::weak_ordering::equivalent);

  const IndexCandidate cheap = candidate(one, {point(5)});
  const IndexCandidate dear = candidate(one, {sp(exc(5), unb())});
  EXPECT_EQ(IndexCandidate::cmp_cost(cheap, dear), std::weak_ordering::less);
  EXPECT_EQ(IndexCandidate::cmp_cost(dear, cheap), std::weak_ordering::greater);

  const IndexCandidate nan = candidate(one, {point(5)}, 0, 1, std::numeric_limits<double>::quiet_NaN());
  ASSERT_TRUE(std::isnan(nan.cost()));
  EXPECT_EQ(IndexCandidate::cmp_cost(nan, cheap), std::weak_ordering::greater);
  EXPECT_EQ(IndexCandidate::cmp_cost(cheap, nan), std::weak_ordering::greater);
}

TEST(IndexCandidateText, NamesTheIndexItsKeysCostSpansAndMisses) {
  IndexDescriptor ix = index("ix", {key("a"), desc_key("b")}, "coll");
  // This third key gets no span below, so it adds to the cost only through the key count.
  ix.keys.push_back(IndexKey{IndexPath::path({"c", "d"}), QuerySortDirection::Ascending, true});
  const IndexCandidate c = candidate(ix, {point(5), sp(exc(1), unb())}, 2, 1, 1.1, false);
  const double b = 1000.0 * 0.24 * (0.51 * 1.2);
  // Grouped as in cost(), because the text prints enough digits to tell neighbouring doubles apart
  // and another grouping could round to a different last digit. The total is about 1101.6.
  const double cost = 1.2 * b + (b * (1.1 * 1 + 3) + b * 2 * 1.1);
  EXPECT_EQ(c.to_string(), "CANDIDATE:[`coll`.`ix`(`a` Ascending,`b` Descending,`c`.`d` Ascending), cost: " +
                               fmt::format("{}", cost) +
                               ", spans: [[5, 5], (1, +inf)], missed: [f:2, o:1, oc:1.1], covers: false]");
  const IndexCandidate covering = candidate(ix, {point(5)}, 0, 0, 13.0, true);
  EXPECT_EQ(covering.to_string(),
            "CANDIDATE:[`coll`.`ix`(`a` Ascending,`b` Descending,`c`.`d` Ascending), cost: 720, spans: [[5, 5]], "
            "missed: [f:0, o:0, oc:13], covers: true]");
}

TEST(SpansForDesc, LinesSpansUpWithKeysAndRefusesIndexesThatLoseDocuments) {
  // Used as a bound both ways: on a key that drops MISSING, a range from NULL inclusive is served,
  // while one starting just after NULL is refused.
  const Value null = Value::null();
  struct Case {
    const char* what;
    IndexDescriptor ix;
    SpanMap leaf;
    std::optional<std::pair<KeyRange, std::uint64_t>> expected;
  };
  // The false given to key() makes a key that drops MISSING. With keys x and y, y dropping
  // MISSING, a span on y yields an open span for x and a count of 1; a span on x alone yields
  // nothing, because documents lacking y are absent from the index. An index without keys gives an
  // empty range and 0, since no key is left to fail the last check.
  const std::vector<Case> cases = {
      {"pending key before the constrained one",
       index("i", {key("x"), key("y", false)}),
       {{path("y"), point(1)}},
       std::pair{KeyRange{all(), point(1)}, 1}},
      {"unconstrained key without MISSING after the span",
       index("i", {key("x"), key("y", false)}),
       {{path("x"), point(1)}},
       std::nullopt},
      {"only MISSING on a key without MISSING",
       index("i", {key("a", false)}),
       {{path("a"), sp(inc(missing()), inc(missing()))}},
       std::nullopt},
      {"everything after NULL on a key without MISSING",
       index("i", {key("a", false)}),
       {{path("a"), sp(exc(null), unb())}},
       std::nullopt},
      {"from NULL on, NULL included",
       index("i", {key("a", false)}),
       {{path("a"), sp(inc(null), unb())}},
       std::pair{KeyRange{sp(inc(null), unb())}, 1}},
      {"unbounded span on a key without MISSING", index("i", {key("a", false)}), {{path("a"), all()}}, std::nullopt},
      {"unbounded span on a key with MISSING",
       index("i", {key("a")}),
       {{path("a"), all()}},
       std::pair{KeyRange{all()}, 1}},
      {"empty leaf, every key keeps MISSING",
       index("i", {key("a"), key("b")}),
       {},
       std::pair{KeyRange{}, 0}},
      {"empty leaf, a key drops MISSING", index("i", {key("a", false)}), {}, std::nullopt},
      {"index without keys", index("i", {}), {{path("a"), point(1)}}, std::pair{KeyRange{}, 0}},
      {"gap between constrained keys",
       index("i", {key("a"), key("b"), key("c", false)}),
       {{path("a"), point(1)}, {path("c"), point(2)}},
       std::pair{KeyRange{point(1), all(), point(2)}, 2}},
      {"trailing pending keys get no span",
       index("i", {key("a"), key("b"), key("c")}),
       {{path("a"), point(1)}},
       std::pair{KeyRange{point(1)}, 1}},
      {"paths the index lacks are not used",
       index("i", {key("a")}),
       {{path("a"), point(1)}, {path("z"), point(2)}},
       std::pair{KeyRange{point(1)}, 1}},
      {"a key without MISSING stops the walk before a later span",
       index("i", {key("a", false), key("b")}),
       {{path("b"), point(2)}},
       std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(spans_for_desc(c.leaf, c.ix), c.expected) << c.what;
}

TEST(MissedOrderForDesc, CountsTermsTheIndexCannotDeliverInOrder) {
  const std::vector<IndexKey> by_b = {key("b")};
  struct Case {
    const char* what;
    IndexDescriptor ix;
    SpanMap leaf;
    std::vector<IndexKey> order;
    std::uint64_t missed;
  };
  // An equality on a lets ORDER BY b through with 0 missed, while a range on a stops the walk at
  // once and leaves 1. Where the key drops MISSING, [1, 5] keeps the order usable but [1, +inf)
  // does not. When b drops MISSING, ORDER BY a over an empty leaf goes back to 1 although a
  // matched. Two terms on a one-key index leave 2 - 1 = 1.
  const std::vector<Case> cases = {
      {"no ORDER BY", index("i", {key("a")}), {}, {}, 0},
      {"equality on the first key skipped", index("i", {key("a"), key("b")}), {{path("a"), point(5)}}, by_b, 0},
      {"direction differs",
       index("i", {key("a"), key("b")}),
       {{path("a"), point(5)}},
       {key("b", true, QuerySortDirection::Descending)},
       1},
      {"range on the first key is not skipped",
       index("i", {key("a"), key("b")}),
       {{path("a"), sp(exc(1), exc(5))}},
       by_b,
       1},
      {"key without MISSING and a span that excludes MISSING",
       index("i", {key("a", false)}),
       {{path("a"), sp(inc(1), inc(5))}},
       {key("a")},
       0},
      {"MISSING sorts after every value, so an open upper end admits it",
       index("i", {key("a", false)}),
       {{path("a"), sp(inc(1), unb())}},
       {key("a")},
       1},
      {"key without MISSING and a span that admits MISSING",
       index("i", {key("a", false)}),
       {{path("a"), all()}},
       {key("a")},
       1},
      {"key without MISSING and no span", index("i", {key("a", false), key("b")}), {{path("b"), point(1)}},
       {key("a")}, 1},
      {"empty leaf, both terms served", index("i", {key("a"), key("b")}), {}, {key("a"), key("b")}, 0},
      {"empty leaf, second key first", index("i", {key("a"), key("b")}), {}, by_b, 1},
      {"empty leaf, key without MISSING", index("i", {key("a", false)}), {}, {key("a")}, 1},
      {"later key without MISSING voids the served terms", index("i", {key("a"), key("b", false)}), {}, {key("a")},
       1},
      {"more terms than keys", index("i", {key("a")}), {}, {key("a"), key("b")}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(missed_order_for_desc(c.leaf, c.ix, c.order), c.missed) << c.what;
}

TEST(InterestingKeys, CollectsThePathsOfEveryLeaf) {
  // The path a sits in two leaves at different depths, and c.d has an unbounded span: each entry's
  // path is collected, whatever its span.
  SpanSet tree{SpanSet::Or{{SpanSet{SpanMap{{path("a"), point(1)}}},
                            SpanSet{SpanSet::And{{SpanSet{SpanMap{{path("b"), point(2)}, {path("a"), point(3)}}},
                                                  SpanSet{SpanMap{{IndexPath::path({"c", "d"}), all()}}}}}}}}};
  // Already holds z, which must survive, because the call adds to the set and does not replace it.
  std::set<IndexPath> keys{path("z")};
  get_interesting_keys(keys, tree);
  EXPECT_EQ(keys, (std::set<IndexPath>{path("a"), path("b"), IndexPath::path({"c", "d"}), path("z")}));
}

resolver::Collection collection(std::string alias) {
  resolver::Collection c;
  c.datasource = "local";
  c.name = "coll";
  c.alias = std::move(alias);
  return c;
}

// The text must be a JSON object, as the parsed result is dereferenced to build the return value.
directives::Directives dirs(std::string_view json) {
  auto v = Value::from_json_str(json);
  EXPECT_TRUE(v.has_value()) << json;
  return *v->if_object();
}

TEST(IndexBuildInfoReset, ReadsTheIndexChoiceDirectives) {
  IndexBuildInfo info;
  EXPECT_EQ(info.alias(), "");
  // Leftovers of the previous collection go.
  info.indexes.push_back(index("old", {key("a")}));
  info.has_projection = true;
  // False means index scans remain allowed. With no directives the settings fall back to their
  // defaults, and what the last collection left is cleared.
  ASSERT_FALSE(info.reset(collection("c"), std::nullopt));
  EXPECT_EQ(info.alias(), "c");
  EXPECT_TRUE(info.index_names.empty());
  EXPECT_TRUE(info.used_directives.empty());
  EXPECT_TRUE(info.indexes.empty());
  EXPECT_FALSE(info.has_projection);
  EXPECT_EQ(info.order_factor, 1.1);
  EXPECT_EQ(info.max_scans, 32u);
  EXPECT_EQ(info.intersects, 4u);
  EXPECT_EQ(info.max_inlist, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(info.max_serial_ranges, 10u);

  struct Case {
    const char* json;
    bool disabled;
    // Compared in order, and that order is fixed by reset and not by the JSON: #intersects comes
    // before #prefer_order though it is written second.
    std::vector<std::string> used;
    // The defaults from here on equal those of a reset without directives, so a row spells out
    // only what changes.
    double order_factor = 1.1;
    std::uint64_t intersects = 4, max_scans = 32, max_serial_ranges = 10;
    std::uint64_t max_inlist = std::numeric_limits<std::uint64_t>::max();
  };
  // #prefer_order true raises the factor to 13 and forces intersects to 0 even beside an explicit
  // 3. A value of the wrong type leaves the default but still counts as used. A block under the
  // alias c wins over the top level, 2 against 5, and one under another name is ignored. A null
  // #index disables index scans even beside an explicit false, while a list of names keeps them on
  // despite #disable_index_scan.
  const std::vector<Case> cases = {
      {R"({"#prefer_order": true, "#intersects": 3})", false, {"#intersects", "#prefer_order"}, 13.0, 0},
      {R"({"#prefer_order": false, "#intersects": 3})", false, {"#intersects", "#prefer_order"}, 1.1, 3},
      {R"({"#max_serial_ranges": "many"})", false, {"#max_serial_ranges"}},
      {R"({"#max_serial_ranges": 0, "#max_scans": 1, "#max_inlist": 7})",
       false,
       {"#max_scans", "#max_inlist", "#max_serial_ranges"},
       1.1,
       4,
       1,
       0,
       7},
      {R"({"#intersects": "x"})", false, {"#intersects"}},
      {R"({"c": {"#max_scans": 2}, "#max_scans": 5})", false, {"#max_scans"}, 1.1, 4, 2},
      {R"({"other": {"#max_scans": 2}})", false, {}},
      {R"({"#disable_index_scan": true})", true, {}},
      {R"({"#disable_index_scan": "yes"})", false, {}},
      {R"({"c": {"#disable_index_scan": true}})", false, {}},
      {R"({"#index": ""})", true, {}},
      {R"({"#index": null, "#disable_index_scan": false})", true, {}},
      {R"({"#index": ["ix"], "#disable_index_scan": true})", false, {}},
  };
  // One info serves all rows, so each reset also has to undo what the row before it set.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    ASSERT_EQ(info.reset(collection("c"), dirs(c.json)), c.disabled);
    if (c.disabled) continue;
    EXPECT_EQ(info.used_directives, c.used);
    EXPECT_EQ(info.order_factor, c.order_factor);
    EXPECT_EQ(info.intersects, c.intersects);
    EXPECT_EQ(info.max_scans, c.max_scans);
    EXPECT_EQ(info.max_serial_ranges, c.max_serial_ranges);
    EXPECT_EQ(info.max_inlist, c.max_inlist);
  }

  // Names are stored in list order and as written: the leading minus and the backslash are still
  // there after reset.
  ASSERT_FALSE(info.reset(collection("c"), dirs(R"({"#index": ["b", "-a", "\\-c"]})")));
  EXPECT_EQ(info.index_names, (std::vector<std::string>{"b", "-a", "\\-c"}));
}

TEST(IndexBuildInfoCovers, EveryReadPathNeedsAKeyThatKeepsMissing) {
  IndexBuildInfo info;
  const IndexDescriptor ab = index("ab", {key("a"), key("b")});
  const IndexDescriptor a_b_without = index("ab2", {key("a"), key("b", false)});
  const IndexDescriptor only_a = index("a", {key("a")});
  EXPECT_FALSE(info.covers_all_paths(ab)) << "nothing to cover is known";

  info.has_projection = true;
  // Paths from both lists need a key, except _id, which needs none: here a and b are both keys of
  // ab.
  info.paths_to_cover = PathsToCover{{path("a"), path("_id")}, std::vector<IndexPath>{path("b")}, false};
  EXPECT_TRUE(info.covers_all_paths(ab));
  info.paths_to_cover = PathsToCover{{path("a"), IndexPath::path({"_id", "k"})}, std::vector<IndexPath>{path("b")}, false};
  EXPECT_TRUE(info.covers_all_paths(ab)) << "a path inside the id comes from the id";
  // The two refusals have different causes: b drops MISSING in the first index, and the second has
  // no key b.
  info.paths_to_cover = PathsToCover{{path("a"), path("_id")}, std::vector<IndexPath>{path("b")}, false};
  EXPECT_FALSE(info.covers_all_paths(a_b_without));
  EXPECT_FALSE(info.covers_all_paths(only_a));

  info.paths_to_cover = PathsToCover{{IndexPath::path({"a", "x"}), path("_id")}, std::nullopt, false};
  EXPECT_TRUE(info.covers_all_paths(only_a)) << "a key covers the paths inside it";

  info.paths_to_cover->has_generated_paths = true;
  EXPECT_FALSE(info.covers_all_paths(only_a));
  info.paths_to_cover->has_generated_paths = false;
  // has_generated_paths goes back to false first, so the lost projection is the sole cause of this
  // refusal.
  info.has_projection = false;
  EXPECT_FALSE(info.covers_all_paths(only_a));
}

}  // namespace
}  // namespace zelto::zql::planner::rule_based
