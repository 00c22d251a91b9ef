/*
 * Pins how directive values are read, looked up by scope and merged under limits. Most tests walk
 * a table whose rows hold JSON text; two helpers turn that text into values and directive maps,
 * and each check prints the row's text so a failure names its input. The tests go from single
 * values, through lookup and the boolean getters, to merging and the shared holder of defaults.
 * The merge tests use two views: one compares whole maps, the other mostly reads a limit back
 * through the getter as a planner would. No state passes from one test to another.
 */
#include "zql/planner/directives.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zelto::zql::planner::directives {
namespace {

using types::Value;
// Equals kDefaultMaxInlist, and is also what negative, NaN and too large numbers read as.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// A parse error records a non-fatal failure and yields null, so the remaining rows of a table
// still run.
Value json(std::string_view text) {
  auto v = Value::from_json_str(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value::null();
}
// Needs the text of a JSON object. The result always holds a map, so "{}" gives a present but
// empty map, which compares unequal to std::nullopt.
Directives map(std::string_view text) { return json(text).object_ref(); }

TEST(Directives, ValuesReadAsEachRequestedType) {
  struct Case {
    const char* value;
    // In these four columns an empty optional means the value cannot be read as that type. For the
    // list, {} is that unusable answer while L{} is a usable list with no names, so the two must
    // not be swapped.
    std::optional<std::uint64_t> integer;
    std::optional<bool> boolean;
    std::optional<std::string> text;
    std::optional<std::vector<std::string>> list;
  };
  using L = std::vector<std::string>;
  // The sign is tested before truncation, so -0.5 reads as no limit although cutting it toward
  // zero would give 0; 2.9 passes that test and becomes 2. In the array row the 2 and the null are
  // dropped, and "-ix2" keeps its dash because names are copied as they are.
  const Case cases[] = {
      {"7", 7, {}, {}, L{}},
      {"-1", kNoLimit, {}, {}, L{}},
      {"-9223372036854775808", kNoLimit, {}, {}, L{}},
      {"2.9", 2, {}, {}, L{}},
      {"-0.5", kNoLimit, {}, {}, L{}},
      {"1e300", kNoLimit, {}, {}, L{}},
      {"18446744073709551615", kNoLimit, {}, {}, L{}},
      {"true", {}, true, "true", L{}},
      {"false", {}, false, "false", L{}},
      {R"("true")", {}, true, "true", L{"true"}},
      {R"("false")", {}, false, "false", L{"false"}},
      {R"("TRUE")", {}, {}, "TRUE", L{"TRUE"}},
      {R"("yes")", {}, {}, "yes", L{"yes"}},
      {R"("3")", {}, {}, "3", L{"3"}},
      {R"("ix1")", {}, {}, "ix1", L{"ix1"}},
      {R"("")", {}, {}, "", {}},
      {"null", {}, {}, {}, {}},
      {R"(["ix1", 2, "-ix2", null])", {}, {}, {}, L{"ix1", "-ix2"}},
      {R"({"a": 1})", {}, {}, {}, L{}},
  };
  for (const Case& c : cases) {
    const Value v = json(c.value);
    EXPECT_EQ(DirectiveFromValue<std::uint64_t>::get_from_value(v), c.integer) << c.value;
    EXPECT_EQ(DirectiveFromValue<bool>::get_from_value(v), c.boolean) << c.value;
    EXPECT_EQ(DirectiveFromValue<std::string>::get_from_value(v), c.text) << c.value;
    EXPECT_EQ(DirectiveFromValue<std::vector<std::string>>::get_from_value(v), c.list) << c.value;
  }
  // A NaN cannot be written in JSON.
  EXPECT_EQ(DirectiveFromValue<std::uint64_t>::get_from_value(Value::f64(std::nan(""))), kNoLimit);
  // Builds the signed form directly, so that branch is covered whichever integer form the JSON
  // reader picks for a plain 7.
  EXPECT_EQ(DirectiveFromValue<std::uint64_t>::get_from_value(Value::i64(5)), 5u);
}

TEST(Directives, LookupAnswersAbsentUnusableOrValueAndScopesOverrideTheTopLevel) {
  using A = DirectiveAnswer<std::uint64_t>;
  struct Case {
    const char* directives;  // nullptr: no directive map
    const char* scope;
    // Equality also compares whether the directive was present, so a row can tell absent from
    // unusable even though value_or treats them alike.
    A expected;
  };
  // An unusable entry in a scope still wins: with 5 at the top and "x" under c, the answer for c
  // is unusable, not 5. A scope that is not an object, or lacks the key, leaves the top-level
  // answer standing.
  const Case cases[] = {
      {nullptr, "c", A::absent()},
      {"{}", "", A::absent()},
      {R"({"#max_scans": 5})", "", A::of(5)},
      {R"({"#max_scans": "8"})", "", A::unusable()},
      {R"({"#max_scans": 5, "c": {"#max_scans": 7}})", "c", A::of(7)},
      {R"({"#max_scans": 5, "c": {"#max_scans": 7}})", "d", A::of(5)},
      {R"({"#max_scans": 5, "c": {"#max_scans": 7}})", "", A::of(5)},
      {R"({"c": {"#max_scans": 7}})", "d", A::absent()},
      {R"({"#max_scans": 5, "c": 7})", "c", A::of(5)},
      {R"({"#max_scans": 5, "c": {"#index": "i"}})", "c", A::of(5)},
      {R"({"#max_scans": 5, "c": {"#max_scans": "x"}})", "c", A::unusable()},
      {R"({"#max_scans": "x", "c": {"#max_scans": 7}})", "c", A::of(7)},
  };
  for (const Case& c : cases) {
    const Directives d = c.directives ? map(c.directives) : Directives{};
    EXPECT_EQ(get_directive<std::uint64_t>(d, c.scope, kMaxScans), c.expected) << c.directives << " " << c.scope;
  }
}

TEST(Directives, BooleanDefaultsTurnOnlyOnAnExplicitReading) {
  struct Case {
    const char* directives;
    bool disable_dml;
    bool auto_ids;
  };
  // Numbers are not booleans here: 0 does not turn the ids directive off and 1 does not turn the
  // other one on. Text must match in lower case. In the last row the false comes from scope c,
  // which only the second check below looks up.
  const Case cases[] = {
      {"{}", false, true},
      {R"({"#disable_dml": true, "#auto_use_ids": false})", true, false},
      {R"({"#disable_dml": "true", "#auto_use_ids": "false"})", true, false},
      {R"({"#disable_dml": "TRUE", "#auto_use_ids": "FALSE"})", false, true},
      {R"({"#disable_dml": "yes", "#auto_use_ids": 0})", false, true},
      {R"({"#disable_dml": 1, "c": {"#auto_use_ids": false}})", false, false},
  };
  for (const Case& c : cases) {
    const Directives d = map(c.directives);
    EXPECT_EQ(is_directive_on(d, "", kDisableDml), c.disable_dml) << c.directives;
    EXPECT_EQ(auto_use_ids(d, "c"), c.auto_ids) << c.directives;
  }
  // With no directive map at all the default of on still applies.
  EXPECT_TRUE(auto_use_ids(std::nullopt, "c"));
  // A boolean read as text selects hashing of duplicate scans.
  EXPECT_EQ(get_directive<std::string>(map(R"({"#dedup_scans": true})"), "", kDedupScans).value(), "true");
}

// An array has no such field, so it answers false just as a missing object does.
TEST(Directives, ReprepareNeedsTheBooleanTrueInTheStatementsOwnObject) {
  EXPECT_TRUE(wants_reprepare(json(R"({"#reprepare": true})")));
  EXPECT_FALSE(wants_reprepare(json(R"({"#reprepare": "true"})")));
  EXPECT_FALSE(wants_reprepare(json(R"({"#reprepare": false})")));
  EXPECT_FALSE(wants_reprepare(json(R"([1])")));
  EXPECT_FALSE(wants_reprepare(std::nullopt));
}

TEST(Directives, MergePutsTheStatementsEntriesOverTheDefaultsWhole) {
  struct Case {
    const char* defaults;  // nullptr: no defaults
    const char* own;       // nullptr: no directive object
    const char* expected;  // nullptr: no directives
  };
  // An own value that is not an object leaves the defaults untouched, whereas "{}" over no
  // defaults yields a present empty map. In the last row "#index" vanishes from c because the
  // whole scope is replaced, and only the three limits are ever carried over.
  const Case cases[] = {
      {nullptr, nullptr, nullptr},
      {nullptr, "5", nullptr},
      {R"({"#index": "i"})", nullptr, R"({"#index": "i"})"},
      {R"({"#index": "i"})", "[1]", R"({"#index": "i"})"},
      {nullptr, R"({"#profile": true})", R"({"#profile": true})"},
      {nullptr, "{}", "{}"},
      {R"({"#max_joins": 2})", R"({"#profile": true})", R"({"#max_joins": 2, "#profile": true})"},
      {R"({"#prefer_order": true})", R"({"#prefer_order": false})", R"({"#prefer_order": false})"},
      // A scope object is replaced, not merged.
      {R"({"c": {"#index": "i"}})", R"({"c": {"#intersects": 2}})", R"({"c": {"#intersects": 2}})"},
  };
  for (const Case& c : cases) {
    const Directives defaults = c.defaults ? map(c.defaults) : Directives{};
    const std::optional<Value> own = c.own ? std::optional(json(c.own)) : std::nullopt;
    const Directives expected = c.expected ? map(c.expected) : Directives{};
    EXPECT_EQ(merge_directives(defaults, own), expected) << (c.defaults ? c.defaults : "-") << " + "
                                                         << (c.own ? c.own : "-");
  }
}

// Statements reach the planner from peers too: their directives may lower the engine's limits,
// never raise them above what the defaults alone give.
TEST(Directives, MergeKeepsTheLimitsWithinTheDefaults) {
  struct Case {
    const char* defaults;
    const char* own;
    const char* key;
    const char* scope;
    std::uint64_t expected;  // what the planner reads, built-in default included
  };
  // A default of -1 reads as the largest value, so a statement's 1000 passes. With defaults of 50
  // at the top and 7 in c, a statement that rewrites c without the limit must still read 7; were
  // the 7 not carried into the new scope, the lookup would fall through to 50. Even the scope
  // value 1 is turned into an object to hold it. In the last row c held no default limit of its
  // own, so it follows the lowered top-level 3.
  const Case cases[] = {
      {nullptr, R"({"#max_joins": 5})", "#max_joins", "", 5},
      {nullptr, R"({"#max_joins": 50})", "#max_joins", "", kDefaultMaxJoins},
      {nullptr, R"({"#max_joins": -1})", "#max_joins", "", kDefaultMaxJoins},
      {R"({"#max_joins": 3})", R"({"#max_joins": 5})", "#max_joins", "", 3},
      {R"({"#max_joins": 3})", R"({"#max_joins": 2.9})", "#max_joins", "", 2},
      {R"({"#max_joins": 3})", R"({"#max_joins": "x"})", "#max_joins", "", 3},
      {R"({"#max_joins": 40})", R"({"#max_joins": 20})", "#max_joins", "", 20},
      {R"({"#max_joins": -1})", R"({"#max_joins": 1000})", "#max_joins", "", 1000},
      {R"({"#max_scans": 5})", R"({"c": {"#max_scans": 7}})", "#max_scans", "c", 5},
      {R"({"#max_scans": 5})", R"({"c": {"#max_scans": 3}})", "#max_scans", "c", 3},
      {nullptr, R"({"c": {"#max_scans": 100}})", "#max_scans", "c", kDefaultMaxScans},
      {R"({"c": {"#max_scans": 7}})", R"({"c": {"#max_scans": 9}})", "#max_scans", "c", 7},
      {R"({"c": {"#max_scans": 7}, "#max_scans": 50})", R"({"c": {"#index": "i"}})", "#max_scans", "c", 7},
      {R"({"c": {"#max_scans": 7}, "#max_scans": 50})", R"({"c": 1})", "#max_scans", "c", 7},
      {R"({"c": {"#max_scans": 7}, "#max_scans": 50})", R"({"#max_scans": 40})", "#max_scans", "c", 7},
      {R"({"c": {"#max_scans": 7}, "#max_scans": 50})", R"({"#max_scans": 40})", "#max_scans", "d", 40},
      {nullptr, R"({"#max_inlist": 100000})", "#max_inlist", "", 100000},
      {R"({"#max_inlist": 10})", R"({"c": {"#max_inlist": -1}})", "#max_inlist", "c", 10},
      {R"({"#max_inlist": 10})", R"({"c": {"#index": "i"}, "#max_inlist": 3})", "#max_inlist", "c", 3},
  };
  for (const Case& c : cases) {
    const Directives defaults = c.defaults ? map(c.defaults) : Directives{};
    const Directives merged = merge_directives(defaults, json(c.own));
    // The merge does not add a limit nobody wrote, so the reader supplies the built-in value.
    // Wrapping the key in string_view compares its text rather than pointers.
    const std::uint64_t builtin = std::string_view(c.key) == kMaxJoins   ? kDefaultMaxJoins
                                  : std::string_view(c.key) == kMaxScans ? kDefaultMaxScans
                                                                         : kDefaultMaxInlist;
    EXPECT_EQ(get_directive<std::uint64_t>(merged, c.scope, c.key).value_or(builtin), c.expected)
        << (c.defaults ? c.defaults : "-") << " + " << c.own << " for " << c.scope;
  }
  // Other entries of a capped scope stay as written.
  const Directives merged = merge_directives(map(R"({"#max_scans": 5})"), json(R"({"c": {"#max_scans": 9, "#index": "i"}})"));
  // The defaults have no scope c, so its ceiling is their top-level 5 and the 9 becomes 5.
  // Comparing the whole map also catches a lost "#index" or a stray extra key.
  EXPECT_EQ(merged, map(R"({"#max_scans": 5, "c": {"#max_scans": 5, "#index": "i"}})"));
}

TEST(Directives, DefaultDirectivesTreatAnEmptyMapAsNone) {
  DefaultDirectives defaults;
  EXPECT_EQ(defaults.get(), std::nullopt);
  defaults.set(*map(R"({"#max_joins": 2})"));
  EXPECT_EQ(defaults.get_merged(json(R"({"#profile": true})")), map(R"({"#max_joins": 2, "#profile": true})"));
  // Setting an empty map must clear the earlier limit of 2 and leave no map at all, not an empty
  // one; the merge with no own object then returns that same absence.
  defaults.set({});
  EXPECT_EQ(defaults.get(), std::nullopt);
  EXPECT_EQ(defaults.get_merged(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace zelto::zql::planner::directives
