#include "ql_compat/compat.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support/run.h"
#include "zql/dto/v0.h"
#include "zql/flags/feature_flags.h"
#include "zql/resolver/records/statement.h"

namespace zelto::ql_compat {
namespace {

using types::QuerySortDirection;
using types::Value;

std::string error_text(const ql::errors::Error& e) {
  return std::string(ql::errors::kind_name(e.kind())) + ": " + e.text();
}

// What the statement model says of an arguments text it cannot read.
std::string base64_fault(std::string_view text) {
  auto r = zql::dto::v0::deserialize_parameters(text);
  return r ? "(read)" : r.error().message();
}

// The outcome as "statement | arguments" or "<Kind>: <text>".
std::string convert(std::string_view text) {
  auto r = QueryRef{text}.try_convert_to_zql();
  if (!r) return error_text(r.error());
  std::string out = r->first + " |";
  for (const auto& [k, v] : r->second) out += " " + k + "=" + v.debug_string();
  return out;
}

TEST(ZqlWrapperTest, Conversions) {
  // The arguments are base64 of a CBOR map, made here by outside tools.
  const std::string args = test_support::run_python(
      "import base64, cbor2\nprint(base64.b64encode(cbor2.dumps({'n': 5, 's': 'x'})).decode(), end='')");
  const std::pair<std::string, std::string> cases[] = {
      {"zql('SELECT * FROM cars')", "SELECT * FROM cars |"},
      {"zql(\"SELECT * FROM cars WHERE n = :n\", '" + args + "')", "SELECT * FROM cars WHERE n = :n | n=U64(5) s=String(\"x\")"},
      {"zql('SELECT 1', '')", "SELECT 1 |"},
      {"zql()", "CorruptZQLError: Incorrect number of arguments to 'zql': 0"},
      {"zql('a', 'b', 'c')", "CorruptZQLError: Incorrect number of arguments to 'zql': 3"},
      {"zql(x)", "CorruptZQLError: first argument to function 'zql' is not a literal."},
      {"zql(1)", "CorruptZQLError: first argument to function 'zql' is not a string."},
      {"zql('SELECT * FROM c', 5)", "CorruptZQLError: second argument to function 'zql' is not a string."},
      {"zql('SELECT * FROM c', x)", "CorruptZQLError: second argument to function 'zql' is not a literal."},
      {"zql('SELECT * FROM c', '***')", "ZqlError: " + base64_fault("***")},
      {"a == 1", "CorruptZQLError: Incorrectly formatted legacy expression: a == 1"},
      {"contains(a, 'x')", "CorruptZQLError: Unexpected legacy expression without zql function call: contains(a, 'x')"},
      {"ZQL('SELECT 1')", "CorruptZQLError: Unexpected legacy expression without zql function call: ZQL('SELECT 1')"},
      {"zql('x'", "ParseError: Error while parsing: `('x'`"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(convert(text), want);
  }
  const OrderByText order[] = {{"a", QuerySortDirection::Ascending}};
  for (const QueryRef& q : {QueryRef{"zql('SELECT 1')", order}, QueryRef{"zql('SELECT 1')", {}, 1},
                            QueryRef{"zql('SELECT 1')", {}, std::nullopt, 2}}) {
    auto r = q.try_convert_to_zql();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ql::errors::Error::corrupt_zql_error("Order by, limit and offset are expected to be empty for ZQL"));
  }
}

TEST(CompiledQueryTest, OlderLanguageQueries) {
  const OrderByText order[] = {{"n", QuerySortDirection::Descending}, {"name", QuerySortDirection::Ascending}};
  auto q = CompiledQuery<ql::Expression>::compile_old_builder_query(QueryRef{"color == 'red'", order, 10, 0});
  ASSERT_TRUE(q) << q.error().display();
  EXPECT_EQ(q->filter.main().old_builder_query()->text, "color == 'red'");
  EXPECT_EQ(q->limit, std::optional<std::uint64_t>(10));
  EXPECT_EQ(q->offset, std::nullopt);
  ASSERT_EQ(q->order_by.size(), 2u);
  EXPECT_EQ(q->order_by[0].first.main().old_builder_query()->text, "n");
  EXPECT_EQ(q->order_by[0].second, QuerySortDirection::Descending);
  EXPECT_TRUE(q->type_definition.empty());
  EXPECT_EQ(q->collection_option, 0);
  EXPECT_EQ(CompiledQuery<ql::Expression>::compile_old_builder_query(QueryRef{"true", {}, std::nullopt, 3})->offset,
            std::optional<std::uint64_t>(3));
  // A term that does not parse fails the query, even with a valid main text.
  const OrderByText bad[] = {{"a = 1", QuerySortDirection::Ascending}};
  auto r = CompiledQuery<ql::Expression>::compile_old_builder_query(QueryRef{"true", bad});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ql::errors::Error::parse_error("Error while parsing: `= 1`"));
}

constexpr std::uint64_t kLenient = zql::flags::FeatureFlags::kLenientTypes;
constexpr std::uint64_t kJoins = zql::flags::FeatureFlags::kJoins;

std::string describe_kind(const ql::ExpressionKind& k) {
  if (const auto* q = k.old_builder_query()) return "old " + q->text;
  return "zql " + k.zql()->to_string();
}

// The compiled query in one line: the filter, then only what is set.
template <class Q>
std::string describe(const Q& q) {
  std::string out = describe_kind(q.filter.main());
  for (const auto& [e, d] : q.order_by) {
    out += " | order " + describe_kind(e.main()) + (d == QuerySortDirection::Descending ? " DESC" : "");
  }
  if (q.limit) out += " | limit " + std::to_string(*q.limit);
  if (q.offset) out += " | offset " + std::to_string(*q.offset);
  if (q.collection_option != 0) out += " | option " + std::to_string(q.collection_option);
  for (const auto& [name, type] : q.type_definition) out += " | typed " + name;
  return out;
}

std::string compile(const QueryRef& query, std::uint64_t features = 0) {
  auto q = CompiledQuery<ql::Expression>::compile_with_features(query, features);
  auto verified = CompiledQuery<ql::Expression>::verify_compilable(query, features);
  EXPECT_EQ(verified.has_value(), q.has_value()) << query.text;
  if (!q) {
    if (!verified) {
      EXPECT_EQ(verified.error(), q.error()) << query.text;
    }
    return error_text(q.error());
  }
  return describe(*q);
}

// The display text of the statement model's own refusal of `text`.
std::string prepare_error(std::string_view text, std::uint64_t features = 0) {
  auto r = zql::resolver::Statement::parse(text, {}, features);
  return r ? "(prepares)" : "ZqlError: " + r.error().message();
}

TEST(CompiledQueryTest, CompileWithFeatures) {
  const std::string args = test_support::run_python(
      "import base64, cbor2\nprint(base64.b64encode(cbor2.dumps({'n': 5})).decode(), end='')");
  struct Case {
    std::string text;
    std::uint64_t features;
    std::string want;
  };
  const Case cases[] = {
      // Older-language texts, including calls of other spellings of the name.
      {"color == 'red'", 0, "old color == 'red' | order old n DESC | limit 10 | offset 4"},
      {"ZQL('SELECT * FROM cars')", 0, "old ZQL('SELECT * FROM cars') | order old n DESC | limit 10 | offset 4"},
      {"Zql('SELECT * FROM cars')", 0, "old Zql('SELECT * FROM cars') | order old n DESC | limit 10 | offset 4"},
      {"color ==", 0, "ParseError: Error while parsing: `==`"},
      // A zql(...) text is its SELECT: the query's own ORDER BY, limit and offset are not used.
      {"zql('SELECT * FROM cars')", 0, "zql true"},
      {"zql('SELECT * FROM cars WHERE a = 1 ORDER BY b DESC, c LIMIT 5 OFFSET 2')", 0,
       "zql (`a` = 1) | order zql `b` DESC | order zql `c` | limit 5 | offset 2"},
      {"zql('SELECT * FROM cars WHERE a = :n', '" + args + "')", 0, "zql (`a` = 5)"},
      {"zql('SELECT * FROM COLLECTION cars (m MAP (x REGISTER), s COUNTER) WHERE a = 1')", kLenient,
       "zql (`a` = 1) | option 1 | typed m | typed s"},
      // The statement model's refusals, in its words.
      {"zql('SELEKT * FROM cars')", 0, prepare_error("SELEKT * FROM cars")},
      {"zql('SELECT * FROM x JOIN y ON x.a = y.a')", 0, prepare_error("SELECT * FROM x JOIN y ON x.a = y.a")},
      {"zql('SELECT * FROM cars WHERE a = :n')", 0, prepare_error("SELECT * FROM cars WHERE a = :n")},
      {"zql('SELECT * FROM cars', 'AB==x')", 0, "ZqlError: " + base64_fault("AB==x")},
      // Joins the statement model admits are still refused here.
      {"zql('SELECT * FROM x JOIN y ON x.a = y.a')", kJoins, "ZqlError: joins are not supported in this context"},
      // Any other kind of statement fails with its own text.
      {"zql('UPDATE cars SET a = 1')", 0, "ZqlError: UPDATE cars SET a = 1"},
      {"zql('EXPLAIN SELECT * FROM cars')", 0, "ZqlError: EXPLAIN SELECT * FROM cars"},
      {"zql()", 0, "CorruptZQLError: Incorrect number of arguments to 'zql': 0"},
      {"zql('a', 'b', 'c')", 0, "CorruptZQLError: Incorrect number of arguments to 'zql': 3"},
      {"zql(x)", 0, "CorruptZQLError: first argument to function 'zql' is not a literal."},
      {"zql(1)", 0, "CorruptZQLError: first argument to function 'zql' is not a string."},
      {"zql('SELECT * FROM c', 5)", 0, "CorruptZQLError: second argument to function 'zql' is not a string."},
  };
  // ORDER BY terms that do not even parse show they are not looked at for zql(...).
  const OrderByText order[] = {{"n", QuerySortDirection::Descending}};
  const OrderByText bad[] = {{"a = 1", QuerySortDirection::Ascending}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const bool zql = c.text.starts_with("zql(");
    EXPECT_EQ(compile(QueryRef{c.text, zql ? std::span<const OrderByText>(bad) : order, 10, 4}, c.features), c.want);
  }
  // The refusals taken from the statement model are refusals at all.
  EXPECT_NE(prepare_error("SELEKT * FROM cars"), "(prepares)");
  EXPECT_NE(prepare_error("SELECT * FROM x JOIN y ON x.a = y.a"), "(prepares)");
  EXPECT_EQ(prepare_error("SELECT * FROM x JOIN y ON x.a = y.a", kJoins), "(prepares)");
}

TEST(CompiledQueryTest, TheLegacyFormOfASelectCompilesAsTheSelect) {
  // The statement model writes the wrapper (quotes escaped, arguments encoded); the bridge reads
  // the same SELECT back from it.
  const std::string text = R"(SELECT * FROM cars WHERE name = 'O\'Neil' OR p = 'a\\b' OR n = :n ORDER BY n LIMIT 3)";
  const ZqlArguments args{{"n", Value(std::uint64_t{7})}};
  const std::string wrapped = zql::dto::v0::serialize_select_into_jmespath(text, args);
  auto direct = zql::resolver::Statement::parse(text, args, 0);
  ASSERT_TRUE(direct) << direct.error().message();
  auto want = CompiledQuery<ql::Expression>::from_resolved_select(*direct->as_select());
  ASSERT_TRUE(want);
  auto got = CompiledQuery<ql::Expression>::compile_with_features(QueryRef{wrapped}, 0);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(describe(*got), describe(*want));
  EXPECT_EQ(got->filter, want->filter);
  auto converted = QueryRef{wrapped}.try_convert_to_zql();
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->first, text);
  EXPECT_EQ(converted->second, args);
}

TEST(CompiledQueryTest, SelectsOfOtherThanOneCollectionGiveNothing) {
  auto parsed = zql::resolver::Statement::parse("SELECT * FROM x JOIN y ON x.a = y.a", {}, kJoins);
  ASSERT_TRUE(parsed) << parsed.error().message();
  zql::resolver::select::Select select = *parsed->as_select();
  ASSERT_EQ(select.from.size(), 2u);
  EXPECT_FALSE(CompiledQuery<ql::Expression>::from_resolved_select(select));
  // One source, but an expression rather than a collection (the statement model refuses to
  // resolve such a source today, so it is built here).
  select.from.resize(1);
  EXPECT_TRUE(CompiledQuery<ql::Expression>::from_resolved_select(select));
  select.from[0].from.node = zql::resolver::select::Source::Expr{zql_shared::ScalarExpr::literal(Value(true)), "t"};
  EXPECT_FALSE(CompiledQuery<ql::Expression>::from_resolved_select(select));
  select.from.clear();
  EXPECT_FALSE(CompiledQuery<ql::Expression>::from_resolved_select(select));
}

// A store-backed call keeps the predicate whole wherever it sits, in a CASE arm or a search's
// condition too: cut out of its AND, the term would widen the filter to every document.
TEST(CompiledQueryTest, StoreBackedCallsInAnyPartKeepThePredicateWhole) {
  using SE = zql_shared::ScalarExpr;
  const SE field = SE::MaterializeCrdt{"c", {{"a", std::nullopt}}, {}, zql_shared::OnUnknownType::Register};
  const SE own = SE::comparison("=", field, SE::literal(Value(1)));
  const SE store_backed = SE::AsyncFunction{
      zql_shared::functions::FuncName{"system_trace_sync_propagation", 1, 2, false, false, false}, {}};
  SE::Case arm;
  arm.when_then.push_back({zql_shared::Box<SE>(SE::literal(Value(true))), zql_shared::Box<SE>(store_backed)});
  const SE in_arm(std::move(arm));
  const SE in_search = SE::ArraySearch{zql_shared::ArraySearchOp::Any, std::nullopt, "v", false, field, store_backed};
  for (const SE& term : {store_backed, in_arm, in_search}) {
    const SE predicate = SE::And{{own, term}};
    EXPECT_EQ(*detail::on_document(predicate, "c"), predicate) << term;
  }
  // Without one, the collection's own part is read unqualified.
  EXPECT_EQ(detail::on_document(SE::And{{own, SE::literal(Value(true))}}, "c")->to_string(), "((`a` = 1) AND true)");
}

TEST(CompiledQueryTest, FromTheEnginesStoreAccess) {
  auto parsed = zql::resolver::Statement::parse(
      "EVICT FROM COLLECTION cars (m MAP (x REGISTER)) WHERE a = 1 ORDER BY b DESC, c LIMIT 2 OFFSET 1", {}, kLenient);
  ASSERT_TRUE(parsed) << parsed.error().message();
  const auto* remove = parsed->get_if<zql::resolver::modification::Remove>();
  ASSERT_NE(remove, nullptr);
  auto order = parsed->order_by();
  ASSERT_TRUE(order);
  auto q = CompiledQuery<ql::Expression>::new_from_predicate_with_constraints(
      remove->collection, remove->predicate.compiled, *order, remove->limit, remove->offset);
  EXPECT_EQ(describe(q), "zql (`a` = 1) | order zql `b` DESC | order zql `c` | limit 2 | "
                         "offset 1 | option 1 | typed m");

  // A collection scan carries its pushed-down condition; other scans are filtered elsewhere.
  zql::access::ScanDescriptor scan{3, 5, zql::access::ScanOperation::collection(remove->predicate.compiled.expr(),
                                                                           zql_shared::OnUnknownType::LatestVariant)};
  EXPECT_EQ(describe(CompiledQuery<ql::Expression>::new_from_scan_descriptor(remove->collection, scan)),
            "zql (`a` = 1) | limit 3 | offset 5 | option 1 | typed m");
  scan.operation.node = zql::access::RemoteQueryScanOperation{};
  EXPECT_EQ(describe(CompiledQuery<ql::Expression>::new_from_scan_descriptor(remove->collection, scan)),
            "zql true | limit 3 | offset 5 | option 1 | typed m");
}

}  // namespace
}  // namespace zelto::ql_compat
