// EXPLAIN objects of every node kind, compared as JSON after normalisation by jq.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/run.h"
#include "types/value/value_json.h"
#include "zql/access/testing/fake_store_access.h"
#include "zql/access/testing/scan_descriptors.h"
#include "zql/plan/relational/advise.h"
#include "zql/plan/scan/count_scan.h"
#include "zql/plan/modification/create_index.h"
#include "zql/plan/modification/drop_index.h"
#include "zql/plan/modification/execute_function.h"
#include "zql/plan/relational/explain.h"
#include "zql/plan/relational/group_by.h"
#include "zql/plan/scan/index_scan.h"
#include "zql/plan/modification/insert.h"
#include "zql/plan/plan_operator.h"
#include "zql/plan/modification/remote_query_scan.h"
#include "zql/plan/modification/remote_remove.h"
#include "zql/plan/modification/remove.h"
#include "zql/plan/scan/scan.h"
#include "zql/plan/relational/sort.h"
#include "zql/plan/modification/update.h"
#include "zql/plan/relational/value_scan.h"
#include "zql/access/planned_span.h"
#include "zql/resolver/records/select.h"

namespace zelto::zql::plan::explain_render_test {
namespace {

using types::Value;
using zql_shared::IndexKey;
using zql_shared::IndexPath;
using zql_shared::ScalarExpr;
using Span = access::PlannedSpan;
using Bound = access::SpanBound;
using namespace access::testing::scan_names;

// jq's compact form with sorted keys.
std::string normalised_with(const std::string& json, const std::string& command) {
  // A non-zero exit, as for JSON that jq can't parse, is reported with the offending text. EXPECT
  // is used because an ASSERT can't return from a function that has a result.
  int status = 0;
  auto out = test_support::run_with_input(command, json, &status);
  EXPECT_EQ(test_support::exit_code(status), 0) << json;
  return out;
}

std::string rendered(const PlanOperator& plan) {
  return types::to_json_string(Value::object(plan.to_value_object(nullptr)));
}

DescriptorPtr descriptor() {
  return std::make_shared<const access::testing::FakeCollectionDescriptor>(
      "default", "c", std::make_shared<const access::testing::FakeCollection>());
}

// Rendered as text with the field in backticks: x_above(5) becomes "(`x` > 5)".
ScalarExpr x_above(std::int64_t n) {
  return ScalarExpr::comparison(">", ScalarExpr::field({"x"}), ScalarExpr::literal(Value(n)));
}
// The always-true condition, which the scan and join cases expect to be left out of the object.
ScalarExpr truth() { return ScalarExpr::literal(Value(true)); }


// Describes a remote scan without an offset. The first string of the operation appears in no
// expected object, so a rendering that printed it would fail the comparison.
ScanDescriptor remote_scan(std::string node, std::map<std::string, Value, std::less<>> args,
                           std::optional<ScalarExpr> node_filter, std::optional<std::uint64_t> limit) {
  return ScanDescriptor{limit, std::nullopt,
                        ScanOperation{RemoteQueryScanOperation{"secret-auth", "SELECT * FROM vitals", std::move(args),
                                                               std::move(node), std::move(node_filter)}},
                        DiffScanCondition::Never};
}

// Builds a scan over two ranges of an index on x ascending and y.z descending. Its spans must stay
// in step with kSpans, which the expected objects of both index scan cases share; a changed bound
// or key here needs the same change there.
PlanOperator index_scan(std::uint64_t id, bool covering, DeduplicateScan dedup, std::string directives) {
  // The last member of a key is its include-missing setting. Only the second key sets it, so
  // kSpans shows "include_missing" for y.z and leaves it out for x.
  zql_shared::IndexDescriptor index{
      "by_xy", "c",
      {IndexKey{IndexPath::top_level("x"), types::QuerySortDirection::Ascending, false},
       IndexKey{IndexPath::path({"y", "z"}), types::QuerySortDirection::Descending, true}}};
  auto lit = [](std::int64_t n) { return ScalarExpr::literal(Value(n)); };
  // The outer list holds the ranges, the inner ones a span per index key in key order. An
  // unbounded side is left out of the JSON, so the first range's second span becomes an empty
  // "range" object, and a span from above 7 has only a "low" with "included" false.
  std::vector<std::vector<Span>> ranges{
      {Span{Bound::included(lit(1)), Bound::excluded(lit(5))}, Span::unbounded()},
      {Span{Bound::excluded(lit(7)), Bound::unbounded()}, Span{Bound::unbounded(), Bound::included(lit(2))}},
  };
  // The limit is absent and the offset is 4, hence "offset":4 and no "limit" in the expected
  // "desc".
  return PlanOperator::new_index_scan(
      id, descriptor(), "default", "c", "c",
      ScanDescriptor{std::nullopt, 4, ScanOperation{IndexScanOperation(index, ranges, covering, false, dedup)},
                     DiffScanCondition::Never},
      std::move(directives));
}

// Wraps a plain field as a bound expression. The third member is the same for each binding made
// here and isn't part of the expected key or projection objects.
resolver::select::Binding binding(std::string field, std::string alias) {
  return resolver::select::Binding{ScalarExpr::field({std::move(field)}), std::move(alias), "$$(projection)$$"};
}

struct Case {
  const char* name;
  PlanOperator plan;
  std::string json;
};

// The "spans" member of the index scans that index_scan() builds.
const std::string kSpans = R"j("spans":[
    [{"range":{"low":{"expr":"1","included":true},"high":{"expr":"5","included":false}},
      "index_key":{"key":["x"],"direction":"asc"}},
     {"range":{},"index_key":{"key":["y","z"],"direction":"desc","include_missing":true}}],
    [{"range":{"low":{"expr":"7","included":false}},
      "index_key":{"key":["x"],"direction":"asc"}},
     {"range":{"high":{"expr":"2","included":true}},
      "index_key":{"key":["y","z"],"direction":"desc","include_missing":true}}]])j";

// Pairs a plan with the JSON it must render to. The whole object is compared, so a member missing
// from the expected text is as much a part of the check as one that is present. Plan ids appear in
// none of the expected objects.
std::vector<Case> cases() {
  using zql_shared::Aggregate;
  // One descriptor is shared by the plans below; the collection names in the expected objects come
  // from the strings passed beside it, such as "cars", and not from the descriptor's own "c".
  auto d = descriptor();
  std::vector<Case> out;
  out.push_back({"filter", PlanOperator::new_filter(3, x_above(5)), R"j({"#operator":"filter","condition":"(`x` > 5)"})j"});
  // The same key is rendered in two ways: the suggestion spells out direction and include_missing,
  // while the createIndex child lists just the path. The statement's note doesn't appear in the
  // expected object.
  out.push_back({"advise with suggestions",
                 PlanOperator::new_advise(
                     0, "SELECT * FROM c WHERE x > 5", "some note",
                     {advise::SuggestedIndex{"default", "c", "adv_c_x", {IndexKey{IndexPath::top_level("x")}},
                                             "range predicates on `x`"}},
                     {advise::SuggestedIndex{"default", "c", "old", {}, ""}},
                     {PlanOperator::new_create_index(1, d, "default", "c", "adv_c_x",
                                                     {IndexKey{IndexPath::top_level("x")}}, false)}),
                 R"j({"#operator":"advise","statement":"SELECT * FROM c WHERE x > 5",
                     "suggestedIndexes":[{"datasource":"default","collectionName":"c","indexName":"adv_c_x",
                        "keys":[{"key":["x"],"direction":"asc","include_missing":true}],
                        "reason":"range predicates on `x`"}],
                     "existingIndexes":[{"datasource":"default","collectionName":"c","indexName":"old","keys":[]}],
                     "children":[{"#operator":"createIndex","collection":"c","name":"adv_c_x",
                        "keys":[{"key":["x"]}],"fail_if_exists":false}]})j"});
  // Empty lists of suggestions, existing indexes and children leave no members behind, unlike the
  // empty "keys" list of an existing index above.
  out.push_back({"advise with empty lists", PlanOperator::new_advise(0, "SELECT 1", "", {}, {}, {}),
                 R"j({"#operator":"advise","statement":"SELECT 1"})j"});
  // Neither explain node leaves a trace: the expected object is that of the distinct node two
  // levels down.
  out.push_back({"nested explains render the innermost plan",
                 PlanOperator::new_explain(2, PlanOperator::new_explain(1, PlanOperator::new_distinct(0))),
                 R"j({"#operator":"distinct"})j"});
  {
    // The sum goes in first but the count is expected first. Sorting keys in jq doesn't reorder
    // arrays, so this case fixes the order in which the set yields its aggregates.
    zql_shared::AggregateSet aggregates;
    aggregates.insert(Aggregate{Aggregate::Kind::Sum, ScalarExpr::field({"n"}), false});
    aggregates.insert(Aggregate{Aggregate::Kind::Count, truth(), false});
    out.push_back({"group by",
                   PlanOperator::new_group_by(0, {binding("color", "$$(group_by_key_1)$$"), binding("q", "")},
                                              aggregates),
                   R"j({"#operator":"groupBy",
                       "keys":[{"expression":"`color`","alias":"$$(group_by_key_1)$$"},
                               {"expression":"`q`","wildcard":true}],
                       "aggregates":[{"name":"count(true)","expr":"true"},{"name":"sum(`n`)","expr":"`n`"}]})j"});
  }
  out.push_back({"limit", PlanOperator::new_limit(0, 10), R"j({"#operator":"limit","limit":10})j"});
  out.push_back({"offset", PlanOperator::new_offset(0, 3), R"j({"#operator":"offset","offset":3})j"});
  out.push_back({"projection", PlanOperator::new_projection(0, {binding("a", "a"), binding("b", "")}, false),
                 R"j({"#operator":"projection","projections":[{"expression":"`a`","alias":"a"},
                                                             {"expression":"`b`","wildcard":true}]})j"});
  out.push_back({"raw projection", PlanOperator::new_raw_projection(0, ScalarExpr::field({"c"})),
                 R"j({"#operator":"rawProjection","expression":"`c`"})j"});
  // Both the TRUE condition and the null path are left out, while the diff-scan condition is shown
  // even at "never".
  out.push_back({"scan with TRUE and no path",
                 PlanOperator::new_scan(0, d, "default", "cars", "k", collection_scan(truth()), Value::null()),
                 R"j({"#operator":"scan","datasource":"default","collection":"cars","alias":"k",
                     "descriptor":{"diff_scan_condition":"never"}})j"});
  {
    // The two numbers are the limit, 10, and the offset, 2; both end up inside "descriptor" and
    // not beside it.
    auto scan = collection_scan(x_above(5), 10, 2);
    // Replaces the "never" seen in the case above, to check the snake-case spelling of another
    // enumerator.
    scan.diff_scan_condition = DiffScanCondition::WithoutEpochChange;
    out.push_back({"scan with condition, pushed counts and path",
                   PlanOperator::new_scan(0, d, "default", "cars", "cars", scan, Value::object({{"table", Value("t")}})),
                   R"j({"#operator":"scan","datasource":"default","collection":"cars","alias":"cars",
                       "descriptor":{"condition":"(`x` > 5)","diff_scan_condition":"without_epoch_change",
                                     "limit":10,"offset":2,"path":{"table":"t"}}})j"});
  }
  // Literal ids keep their JSON type, so 7 stays a number, while an id that must be evaluated is
  // given as expression text.
  out.push_back({"id scan",
                 PlanOperator::new_id_scan(0, d, "default", "c", "c",
                                           {ScalarExpr::literal(Value("a")), ScalarExpr::literal(Value(7)),
                                            ScalarExpr::field({"other"})}),
                 R"j({"#operator":"idScan","datasource":"default","collection":"c","alias":"c",
                     "ids":["a",7,"`other`"]})j"});
  // Children are listed in execution order as given, each as a full object of its own.
  out.push_back({"sequence",
                 PlanOperator::new_sequence(2, {PlanOperator::new_fetch(0, d, "default", "c", "c"),
                                                PlanOperator::new_final_projection(1, "")}),
                 R"j({"#operator":"sequence","children":[
                        {"#operator":"fetch","datasource":"default","collection":"c","alias":"c"},
                        {"#operator":"finalProjection"}]})j"});
  // Neither limit nor offset is set, so both members are absent.
  out.push_back({"sort without offset",
                 PlanOperator::new_sort(0, {{ScalarExpr::field({"a"}), types::QuerySortDirection::Ascending}},
                                        std::nullopt, std::nullopt),
                 R"j({"#operator":"sort","orderBy":[{"key":"`a`","direction":"asc"}]})j"});
  // An explicit offset of 0 is rendered like no offset at all, while the empty term list still
  // gives "orderBy":[].
  out.push_back({"sort with OFFSET 0", PlanOperator::new_sort(0, {}, 5, 0),
                 R"j({"#operator":"sort","orderBy":[],"limit":5})j"});
  out.push_back({"sort with limit and offset",
                 PlanOperator::new_sort(0, {{ScalarExpr::field({"a"}), types::QuerySortDirection::Descending}}, 5, 3),
                 R"j({"#operator":"sort","orderBy":[{"key":"`a`","direction":"desc"}],"limit":5,"offset":3})j"});
  out.push_back({"distinct", PlanOperator::new_distinct(0), R"j({"#operator":"distinct"})j"});
  // A top-level name containing a dot stays one path element, "a.b", whereas a path of p and q
  // gives two. Ascending order is left unsaid, and the include-missing setting isn't shown for
  // either key although the two differ in it.
  out.push_back({"create index",
                 PlanOperator::new_create_index(
                     0, d, "default", "c", "i",
                     {IndexKey{IndexPath::top_level("a.b"), types::QuerySortDirection::Ascending, true},
                      IndexKey{IndexPath::path({"p", "q"}), types::QuerySortDirection::Descending, false}},
                     true),
                 R"j({"#operator":"createIndex","collection":"c","name":"i",
                     "keys":[{"key":["a.b"]},{"key":["p","q"],"descending":true}],"fail_if_exists":true})j"});
  // The flag is written even when false, as "fail_if_exists" is for createIndex.
  out.push_back({"drop index", PlanOperator::new_drop_index(0, d, "default", "c", "i", false),
                 R"j({"#operator":"dropIndex","collection":"c","name":"i","fail_if_not_exists":false})j"});
  // The function name is rendered without its quotes. Arguments are expression text, so the
  // literal 1 becomes the string "1", unlike the literal ids of an id scan.
  out.push_back({"execute function",
                 PlanOperator::new_execute_function(
                     0, zql_shared::ast::Ident::quoted("my fn", '"'),
                     {zql_shared::CompiledExpr(ScalarExpr::literal(Value(1))), zql_shared::CompiledExpr(x_above(2))}),
                 R"j({"#operator":"executeFunction","function":"my fn","args":["1","(`x` > 2)"]})j"});
  // The expected text is glued together around kSpans; the closing braces end "desc" and the node.
  out.push_back({"index scan over two ranges of a two-key index", index_scan(0, true, DeduplicateScan::Hash, "#a,#b"),
                 R"j({"#operator":"indexScan","datasource":"default","collection":"c","alias":"c",
                     "directives":"#a,#b",
                     "desc":{"index":"by_xy","covering":true,"deduplicate":"hash","offset":4,)j" +
                     kSpans + "}}"});
  {
    // Not covering, so its expected "desc" has no "covering" member, and its deduplication is
    // spelled "id" in place of "hash".
    auto plain = index_scan(1, false, DeduplicateScan::Id, "");
    // "early_out" is written even when false, while "covering" appears only once as_covering() has
    // been applied, as in the next case.
    out.push_back({"intersection as index choice builds it",
                   PlanOperator::new_intersect_scan(2, "c", {PlanOperator::new_fetch(0, d, "default", "c", "c")},
                                                    false),
                   R"j({"#operator":"intersectScan","early_out":false,"children":[
                          {"#operator":"fetch","datasource":"default","collection":"c","alias":"c"}]})j"});
    // An intersection without children still lists them as an empty array.
    out.push_back({"covering intersection",
                   PlanOperator::new_intersect_scan(2, "c", {}, true).as_covering(),
                   R"j({"#operator":"intersectScan","covering":true,"early_out":true,"children":[]})j"});
    // A false last argument leaves out "all"; the case after this block passes true and expects
    // "all":true.
    out.push_back({"union of index scans keeps no duplicates", PlanOperator::new_union_scan(3, {plain}, false),
                   R"j({"#operator":"unionScan","children":[
                          {"#operator":"indexScan","datasource":"default","collection":"c","alias":"c",
                           "desc":{"index":"by_xy","deduplicate":"id","offset":4,)j" +
                       kSpans + "}}]}"});
  }
  out.push_back({"union of remote scans keeps all", PlanOperator::new_union_scan(0, {}, true),
                 R"j({"#operator":"unionScan","children":[],"all":true})j"});
  // Both defaults vanish: a join that isn't outer has no "outer" member, and a TRUE condition has
  // no "condition".
  out.push_back({"inner join on TRUE",
                 PlanOperator::new_nl_join(1, false, PlanOperator::new_distinct(0), truth()),
                 R"j({"#operator":"nlJoin","inner":{"#operator":"distinct"}})j"});
  out.push_back({"outer join with a condition",
                 PlanOperator::new_nl_join(1, true, PlanOperator::new_distinct(0), x_above(1)),
                 R"j({"#operator":"nlJoin","outer":true,"condition":"(`x` > 1)","inner":{"#operator":"distinct"}})j"});
  // The condition is the comparison 1 = 1 and not the literal TRUE, yet the expected object is the
  // same as for the inner join on TRUE.
  out.push_back({"join with a condition that folds to TRUE",
                 PlanOperator::new_nl_join(
                     1, false, PlanOperator::new_distinct(0),
                     ScalarExpr::comparison("=", ScalarExpr::literal(Value(1)), ScalarExpr::literal(Value(1)))),
                 R"j({"#operator":"nlJoin","inner":{"#operator":"distinct"}})j"});
  {
    // One of the aliases looks like an expression but is passed through as a plain string. The
    // condition is called "filter" here, not "condition" as in a collection scan.
    std::vector<std::string> aliases{"count(true)", "n"};
    out.push_back({"count scan", PlanOperator::new_count_scan(0, d, "default", "c", "c", aliases, x_above(0)),
                   R"j({"#operator":"countScan","datasource":"default","collection":"c","alias":"c",
                       "count_aliases":["count(true)","n"],"filter":"(`x` > 0)"})j"});
    // The empty alias list is kept as an array, while the absent filter leaves no member.
    out.push_back({"count scan without filter",
                   PlanOperator::new_count_scan(0, d, "default", "c", "c", {}, std::nullopt),
                   R"j({"#operator":"countScan","datasource":"default","collection":"c","alias":"c",
                       "count_aliases":[]})j"});
  }
  // The node is reduced to host and port: the scheme and path are dropped, and since the URL names
  // no port, the wss scheme supplies 443.
  out.push_back({"remote query scan",
                 PlanOperator::new_remote_query_scan(
                     0, "system", "v",
                     remote_scan("wss://peer.example/path", {{"a", Value(1)}}, x_above(3), 20)),
                 R"j({"#operator":"remoteQueryScan","alias":"v","datasource":"system",
                     "descriptor":{"statement":"SELECT * FROM vitals","args":{"a":1},"node":"peer.example:443",
                                   "node_filter":"(`x` > 3)","limit":20}})j"});
  // A port given in the URL is kept. Empty arguments, the filter and the limit are each left out,
  // which leaves a descriptor of just statement and node.
  out.push_back({"remote query scan without arguments or filter",
                 PlanOperator::new_remote_query_scan(0, "system", "v",
                                                     remote_scan("http://10.0.0.1:8080", {}, std::nullopt, std::nullopt)),
                 R"j({"#operator":"remoteQueryScan","alias":"v","datasource":"system",
                     "descriptor":{"statement":"SELECT * FROM vitals","node":"10.0.0.1:8080"}})j"});
  out.push_back({"empty value scan with an empty alias", PlanOperator::new_value_scan(0, "", {}, false),
                 R"j({"#operator":"valueScan","alias":"","values":[]})j"});
  // Without an alias the member is missing, and the values keep their JSON types.
  out.push_back({"value scan of values", PlanOperator::new_value_scan(0, std::nullopt, {Value(1), Value("a")}, false),
                 R"j({"#operator":"valueScan","values":[1,"a"]})j"});
  // The last argument marks the values as INSERT documents. With at least one document the
  // "values" member is missing altogether, so the plan doesn't repeat the inserted data.
  out.push_back({"INSERT documents are not listed",
                 PlanOperator::new_value_scan(0, std::nullopt, {Value::object({{"_id", Value(1)}})}, true),
                 R"j({"#operator":"valueScan"})j"});
  // With no documents the same flag still gives "values":[], so the two INSERT cases differ in
  // whether the member exists.
  out.push_back({"INSERT without documents", PlanOperator::new_value_scan(0, std::nullopt, {}, true),
                 R"j({"#operator":"valueScan","values":[]})j"});
  // The strategy is rendered with its enumerator's spelling. The empty list, the boolean and the
  // feature flags after it have no member in the expected object.
  out.push_back({"insert",
                 PlanOperator::new_insert(0, d, "default", "c",
                                          resolver::modification::ConflictStrategy::InsertInitialIfAbsent, {}, true,
                                          flags::FeatureFlags()),
                 R"j({"#operator":"insert","datasource":"default","collection":"c","strategy":"InsertInitialIfAbsent"})j"});
  {
    using zql_shared::ast::Mutation;
    using zql_shared::ast::Mutator;
    // A mutator is rendered as target, arrow and mutation. The quoted identifier keeps its double
    // quotes here, which the JSON text has to escape, unlike the function name of executeFunction.
    std::vector<Mutator> mutators{
        Mutator{zql_shared::ast::Ident::from("a"), Mutation(Mutation::Tombstone{}), true},
        Mutator{zql_shared::ast::Ident::quoted("b c", '"'), Mutation(Mutation::Default{}), true},
    };
    // The mutation flags and the trailing boolean don't show in the expected object.
    out.push_back({"update",
                   PlanOperator::new_update(0, d, "default", "c", "k", {}, update::MutationFlags{true, false}, mutators,
                                            false),
                   R"j({"#operator":"update","datasource":"default","collection":"c","alias":"k",
                       "mutators":["a -> tombstone()","\"b c\" -> default()"]})j"});
  }
  // The mode is shown for a local remove; the remote remove below has no such member.
  out.push_back({"remove", PlanOperator::new_remove(0, d, "default", "c", zql_shared::ast::RemoveMode::Tombstone, true),
                 R"j({"#operator":"remove","datasource":"default","collection":"c","mode":"Tombstone"})j"});
  // Nodes are listed exactly as given, with scheme and without an added port, in contrast to the
  // node of a remote query scan. Neither the removal mode nor the "auth" argument is part of the
  // expected object.
  out.push_back({"remote remove",
                 PlanOperator::new_remote_remove(0, "system", "vitals", "v", "auth", {"ws://a:1", "wss://b"}, x_above(0),
                                                 zql_shared::ast::RemoveMode::Evict, false),
                 R"j({"#operator":"remoteRemove","datasource":"system","collection":"vitals","alias":"v",
                     "nodes":["ws://a:1","wss://b"],"node_filter":"(`x` > 0)"})j"});
  // An empty node list is left out, unlike the empty "children" and "count_aliases" lists above.
  out.push_back({"remote remove without nodes",
                 PlanOperator::new_remote_remove(0, "system", "vitals", "v", "auth", {}, std::nullopt,
                                                 zql_shared::ast::RemoveMode::Delete, false),
                 R"j({"#operator":"remoteRemove","datasource":"system","collection":"vitals","alias":"v"})j"});
  return out;
}

// One jq run per side: the elements of a JSON array, each on its own line.
std::vector<std::string> normalised_lines(const std::string& json_array) {
  // With -c each element takes one line, and JSON escapes line breaks inside strings, so splitting
  // at newlines can't cut an element. -S sorts object keys, so member order doesn't matter, but
  // arrays keep their order.
  auto text = normalised_with(json_array, "jq -S -c '.[]'");
  std::vector<std::string> lines;
  // Text ending in a newline yields no empty last line: for "a\nb\n" the starts are 0, 2 and then
  // 4, which equals the size and ends the loop. A last line without a newline is kept by setting
  // its end to the size.
  for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST(ExplainRendering, EveryNodeKind) {
  auto all = cases();
  // All cases go into one array per side, so jq starts twice in total however many cases there
  // are.
  std::string got = "[", want = "[";
  for (const auto& c : all) {
    // The size is above 1 once an element follows the opening bracket, so the first element gets
    // no leading comma. Both sides grow together, so one test serves for both.
    if (got.size() > 1) got += ',', want += ',';
    got += rendered(c.plan);
    want += c.json;
  }
  auto got_lines = normalised_lines(got + "]");
  auto want_lines = normalised_lines(want + "]");
  // Must hold before the loop below indexes the lines by case. When jq fails and prints nothing,
  // the test stops here.
  ASSERT_EQ(got_lines.size(), all.size());
  ASSERT_EQ(want_lines.size(), all.size());
  // Array order is kept on both sides, so the index ties a line back to its case and its name.
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(got_lines[i], want_lines[i]) << all[i].name;
}


}  // namespace
}  // namespace zelto::zql::plan::explain_render_test
