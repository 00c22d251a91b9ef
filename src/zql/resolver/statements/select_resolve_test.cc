/*
 * Drives SELECT resolution from statement text: the helpers parse, resolve and hand back either
 * the record or the error message. Trees the parser would not write are made by parsing a close
 * statement and editing it before resolve_select gets it. Expressions are mostly compared in
 * printed form, where `$$(projection)$$`.`x` is a reference to column x, `$$(group_by_key_1)$$`
 * one to the first group key, and `t`.`a` a read from the document. The last tests turn to the
 * sync-context form and the helpers for a single collection, which do not pass through
 * resolve_select.
 */
#include "zql/resolver/statements/select_resolve.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "types/value/value_json.h"
#include "zql/resolver/binding/collection_resolve.h"
#include "zql/resolver/records/sync_context.h"
#include "zql/resolver/statements/parse_test_util.h"
#include "zql_parser/frame/parser.h"

namespace zelto::zql::resolver::select {
namespace {

namespace ast = zql_shared::ast;
using zql_shared::ScalarExpr;

constexpr std::uint64_t kEngine = kJoinsAdmitted;  // what the engine's own word always has
constexpr std::uint64_t kSub = kSubscriptionForm;

ast::Query parse_query(std::string_view text) { return zql::testing::parse_node<ast::Query>(text); }

// The text goes in twice, once parsed and once as it stands, because the record stores the
// statement beside what was resolved from it.
std::expected<Select, errors::ResolverError> resolve(std::string_view text, std::uint64_t flags = kEngine,
                                                     const Parameters& arguments = {}) {
  return resolve_select(text, parse_query(text), arguments, flags);
}

// A failure is recorded but does not stop the test, since ASSERT cannot be used in a function that
// returns a value. The caller then gets an empty Select, so a test that indexes from or projection
// should assert the size first.
Select resolved(std::string_view text, std::uint64_t flags = kEngine, const Parameters& arguments = {}) {
  auto s = resolve(text, flags, arguments);
  EXPECT_TRUE(s) << text << ": " << (s ? "" : s.error().message());
  return s ? std::move(*s) : Select{};
}

// A statement that resolves against expectation yields the word resolved, which then shows up as a
// mismatch with the expected message.
std::string refusal(std::string_view text, std::uint64_t flags = kEngine, const Parameters& arguments = {}) {
  auto s = resolve(text, flags, arguments);
  return s ? "resolved" : s.error().message();
}

// "alias=expression" per column; the qualification is checked apart.
std::vector<std::string> columns(const Select& s) {
  std::vector<std::string> out;
  for (const auto& b : s.projection) out.push_back(b.alias + "=" + b.expr.to_string());
  return out;
}

std::vector<std::string> order_terms(const Select& s) {
  std::vector<std::string> out;
  for (const auto& [e, d] : s.order_by) {
    // Only descending terms are marked, so a bare expression in the expected lists also asserts
    // ascending order.
    out.push_back(e.expr().to_string() + (d == OrderDirection::Descending ? " DESC" : ""));
  }
  return out;
}

// Where a statement breaks more than one rule, its row also fixes which one is reported: SELECT a
// with a join in the subscription form names the projection.
TEST(SelectResolve, RefusalsCarryTheirMessages) {
  struct Case {
    const char* text;
    std::uint64_t flags;
    const char* message;
  };
  // The flags matter as much as the text. Rows with kSub | kEngine show the subscription checks
  // refusing a join although joins are admitted, the row with 0 shows a join refused for want of
  // the joins bit, and LIMIT 5 under kEngine | kRestrictSubscriptions shows the restriction
  // working outside the subscription form.
  const Case cases[] = {
      // The subscription form, its checks in order.
      {"SELECT a FROM cars", kSub, "A projection other than wildcard (*) is not supported"},
      {"SELECT a FROM x JOIN y ON x.a = y.a", kSub | kEngine, "A projection other than wildcard (*) is not supported"},
      {"SELECT * FROM x JOIN y ON x.a = y.a", kSub | kEngine, "Joining is not supported"},
      {"SELECT * FROM ([1, 2]) AS t", kSub, "An expression source is not supported"},
      {"SELECT * FROM cars USE IDS 'a', 'b'", kSub, "USE IDS is not supported"},
      {"SELECT DISTINCT * FROM cars", kSub, "DISTINCT is not supported"},
      {"SELECT * FROM cars GROUP BY a", kSub, "Grouping is not supported"},
      {"SELECT * FROM cars ORDER BY a", kSub | kRestrictSubscriptions, "Limit or Order by is not supported"},
      {"SELECT * FROM cars LIMIT 1", kSub | kRestrictSubscriptions, "Limit or Order by is not supported"},
      {"SELECT a FROM c LIMIT 5", kEngine | kRestrictSubscriptions, "Limit or Order by is not supported"},
      // Aggregates of a subscription's ORDER BY are not gathered, so there is never a group for them.
      {"SELECT * FROM cars ORDER BY COUNT(*)", kSub, "Use of aggregates in an ORDER BY clause requires a GROUP BY clause"},
      // Sources and joins.
      {"SELECT * FROM x JOIN y ON x.a = y.a", 0, "Joining is not supported"},
      // Joined sources give no default alias: unqualified names are ambiguous.
      {"SELECT a FROM x JOIN y ON x.a = y.a", kEngine, "Ambiguous reference to field: a"},
      {"SELECT * FROM ([1, 2]) AS t", kEngine, "An expression source is not supported"},
      {"SELECT * FROM x JOIN ([1]) AS t ON x.a = t.a", kEngine, "An expression source is not supported"},
      {"SELECT * FROM cars c JOIN bikes c ON c.x = c.y", kEngine, "Duplicate collection alias \"c\""},
      {"SELECT * FROM cars JOIN x AS cars ON cars.a = cars.b", kEngine, "Duplicate collection alias \"cars\""},
      {"SELECT * FROM a JOIN b ON a.x = b.x RIGHT OUTER JOIN c ON a.x = c.x", kEngine,
       "RIGHT OUTER join that isn't the first join is not supported"},
      // The SELECT list.
      {"SELECT a, a FROM t", kEngine, "Duplicate term \"a\" in projection list"},
      {"SELECT a, x.a FROM t", kEngine, "Duplicate term \"a\" in projection list"},
      {"SELECT b AS a, a FROM t", kEngine, "Duplicate term \"a\" in projection list"},
      {"SELECT c, b, a, b, a FROM t", kEngine, "Duplicate term \"b\" in projection list"},
      {"SELECT *, a FROM t", kEngine, "unqualified * with other projection elements is not supported"},
      {"SELECT a, * FROM t", kEngine, "unqualified * with other projection elements is not supported"},
      {"SELECT RAW x FROM cars c", kEngine, "raw projection other than on a collection is not supported"},
      {"SELECT RAW cars FROM cars c", kEngine, "raw projection other than on a collection is not supported"},
      {"SELECT RAW c.a FROM cars c", kEngine, "raw projection other than on a collection is not supported"},
      {"SELECT RAW c FROM cars c JOIN bikes b ON c.x = b.x", kEngine,
       "raw projection other than on a collection is not supported"},
      {"SELECT (a).* FROM t", kEngine, "qualified * is not supported"},
      // Grouping.
      {"SELECT * FROM cars GROUP BY color", kEngine, "Projection \"*\" must depend only on group keys or aggregates"},
      {"SELECT RAW cars FROM cars GROUP BY color", kEngine,
       "Projection \"RAW cars\" must depend only on group keys or aggregates"},
      {"SELECT *, COUNT(*) FROM cars", kEngine, "unqualified * with other projection elements is not supported"},
      {"SELECT name FROM cars GROUP BY color", kEngine,
       "Projection \"name\" must depend only on group keys or aggregates"},
      {"SELECT color, upper(name) FROM cars GROUP BY color", kEngine,
       "Projection \"($2)\" must depend only on group keys or aggregates"},
      {"SELECT name, COUNT(*) FROM cars", kEngine, "Projection \"name\" must depend only on group keys or aggregates"},
      {"SELECT color FROM cars GROUP BY color HAVING name = 'x'", kEngine,
       "HAVING clause terms must depend only on group keys or aggregates"},
      {"SELECT color FROM cars GROUP BY color ORDER BY name", kEngine,
       "ORDER BY clause terms must depend only on group keys, aggregates or projections"},
      {"SELECT a FROM t GROUP BY a - b, a ORDER BY a - c", kEngine,
       "ORDER BY clause terms must depend only on group keys, aggregates or projections"},
      {"SELECT COUNT(*) FROM cars ORDER BY COUNT(*)", kEngine,
       "Use of aggregates in an ORDER BY clause requires a GROUP BY clause"},
      {"SELECT a FROM cars ORDER BY COUNT(*) + 1", kEngine,
       "Use of aggregates in an ORDER BY clause requires a GROUP BY clause"},
      // Aggregates outside projections, HAVING and ORDER BY (the converter's refusal).
      {"SELECT a FROM t WHERE COUNT(*) > 1", kEngine,
       "Forbidden: Use of aggregates limited to projections, HAVING and ORDER BY clauses"},
      {"SELECT a FROM t GROUP BY COUNT(*)", kEngine,
       "Forbidden: Use of aggregates limited to projections, HAVING and ORDER BY clauses"},
      {"SELECT * FROM x JOIN y ON COUNT(*) = 1", kEngine,
       "Forbidden: Use of aggregates limited to projections, HAVING and ORDER BY clauses"},
      // LIMIT and OFFSET parameters.
      {"SELECT a FROM t LIMIT :n", kEngine, "Parameter n was not provided"},
      {"SELECT a FROM t LIMIT 1 OFFSET :skip", kEngine, "Parameter skip was not provided"},
  };
  // The text is added to each failure because the rows share this one line, and EXPECT lets the
  // remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text, c.flags), c.message) << c.text;
}

TEST(SelectResolve, RowsToReturnFromArguments) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    types::Value value;
    std::optional<std::uint64_t> rows;  // none: refused
  };
  // A double counts when it is whole, finite and not negative, so 10.0 gives 10 and 2.5 is
  // refused; 1e30 lies above 2^64 and saturates. The string "10" is not converted, and a
  // default-constructed Value is refused too.
  const Case cases[] = {
      {types::Value::u64(10), 10},      {types::Value::i64(10), 10},        {types::Value(10.0), 10},
      {types::Value(0.0), 0},           {types::Value(-0.0), 0},            {types::Value(1e30), max},
      {types::Value::i64(-1), {}},      {types::Value(2.5), {}},            {types::Value(-1.0), {}},
      {types::Value("10"), {}},         {types::Value(true), {}},           {types::Value(), {}},
      {types::Value(std::numeric_limits<double>::infinity()), {}},
      {types::Value(std::numeric_limits<double>::quiet_NaN()), {}},
  };
  for (const auto& c : cases) {
    const Parameters args = {{"n", c.value}};
    const std::string shown = types::to_json_string(c.value);
    // The clause is built by hand so that the function is tested by itself, without a statement
    // around it.
    auto limit = resolve_rows_to_return(ast::RowsToReturn(ast::RowsToReturn::Parameter{ast::Ident::from("n")}), args);
    if (c.rows) {
      ASSERT_TRUE(limit) << shown;
      // limit is an expected around an optional, so this compares presence and number at once.
      EXPECT_EQ(*limit, c.rows) << shown;
    } else {
      ASSERT_FALSE(limit) << shown;
      EXPECT_EQ(limit.error().message(), "Expected parameter n to be a usize") << shown;
    }
  }
  auto none = resolve_rows_to_return(std::nullopt, {});
  ASSERT_TRUE(none);
  // The outer result succeeds and the inner one is empty: a missing clause is not an error.
  EXPECT_EQ(*none, std::nullopt);

  const Parameters args = {{"n", types::Value(10.0)}, {"m", types::Value::u64(3)}};
  // One argument is a double and the other unsigned, yet the record holds plain numbers for both.
  Select s = resolved("SELECT a FROM t LIMIT :n OFFSET :m", kEngine, args);
  EXPECT_EQ(s.limit, 10u);
  EXPECT_EQ(s.offset, 3u);
  // OFFSET stands without LIMIT, and the reverse below; neither gives the other a default.
  s = resolved("SELECT a FROM t OFFSET 4");
  EXPECT_EQ(s.limit, std::nullopt);
  EXPECT_EQ(s.offset, 4u);
  s = resolved("SELECT a FROM t LIMIT 7");
  EXPECT_EQ(s.limit, 7u);
  EXPECT_EQ(s.offset, std::nullopt);
  EXPECT_EQ(refusal("SELECT a FROM t LIMIT :n", kEngine, {{"n", types::Value("10")}}),
            "Expected parameter n to be a usize");
}

TEST(SelectResolve, SubscriptionFormAdmitsAPlainSelectStar) {
  Select s = resolved("SELECT * FROM cars WHERE color = 'red'", kSub);
  // The star adds no column, so an empty projection is what the whole document looks like in the
  // record.
  EXPECT_TRUE(s.projection.empty());
  ASSERT_EQ(s.from.size(), 1u);
  EXPECT_EQ(s.from[0].from.collection()->name, "cars");
  // Only the literal is looked for. This form compiles WHERE without a default alias, and the test
  // does not pin how the field itself prints.
  EXPECT_EQ(s.pred.to_string().find("red") != std::string::npos, true);
  // OFFSET is not restricted; ORDER BY is without the restriction bit.
  EXPECT_EQ(resolved("SELECT * FROM cars OFFSET 5", kSub | kRestrictSubscriptions).offset, 5u);
  EXPECT_EQ(resolved("SELECT * FROM cars ORDER BY a DESC", kSub).order_by.size(), 1u);
}

TEST(SelectResolve, ProjectionColumnsAreNamedAndQualified) {
  Select s = resolved("SELECT a, b.c, d[0], e + 1, f AS g FROM t");
  std::vector<std::string> aliases;
  for (const auto& b : s.projection) {
    aliases.push_back(b.alias);
    EXPECT_EQ(b.qualification, std::optional<std::string>("$$(projection)$$"));
  }
  // The last field names b.c, and AS names f. d[0] ends in an index and e + 1 is not a path, so
  // both take their place in the list, counted from 1.
  EXPECT_EQ(aliases, (std::vector<std::string>{"a", "c", "($3)", "($4)", "g"}));
  EXPECT_FALSE(s.raw_projection);
  // With no keys and no aggregates the query counts as ungrouped, which is what lets its columns
  // keep reading the document.
  EXPECT_TRUE(s.group_by.first.empty());
  EXPECT_TRUE(s.group_by.second.empty());

  // Second place: a[0] is named by its position like any other expression.
  s = resolved("SELECT x, a[0] FROM t");
  EXPECT_EQ(s.projection[1].alias, "($2)");

  // Qualified wildcards have no alias and are never duplicates of each other.
  s = resolved("SELECT x.*, y.* FROM x JOIN y ON x.a = y.a");
  ASSERT_EQ(s.projection.size(), 2u);
  EXPECT_EQ(s.projection[0].alias, "");
  EXPECT_EQ(s.projection[1].alias, "");
}

TEST(SelectResolve, RawProjectionOfTheSingleCollection) {
  Select s = resolved("SELECT RAW c FROM cars c");
  // RAW sets raw_projection in place of adding a column, so the two are not filled together here.
  EXPECT_TRUE(s.projection.empty());
  ASSERT_TRUE(s.raw_projection);
  // Items after RAW are not looked at, duplicates included (the parser writes no such list).
  ast::Query q = parse_query("SELECT RAW c FROM cars c");
  q.projection.push_back(ast::SelectItem(ast::Expr::identifier("a")));
  q.projection.push_back(ast::SelectItem(ast::Expr::identifier("a")));
  // An empty text will do, as resolve_select only stores it in the record and works from the tree.
  auto more = resolve_select("", std::move(q), {}, kEngine);
  ASSERT_TRUE(more) << more.error().message();
  EXPECT_TRUE(more->projection.empty());
  EXPECT_TRUE(more->raw_projection);
  // Without alias the collection name is the alias.
  EXPECT_TRUE(resolved("SELECT RAW cars FROM cars").raw_projection);
}

TEST(SelectResolve, JoinsKeepWrittenOrderAndTurnRightOuterJoinsAround) {
  Select s = resolved("SELECT * FROM a JOIN b ON a.x = b.y LEFT OUTER JOIN c ON c.z = b.y");
  ASSERT_EQ(s.from.size(), 3u);
  EXPECT_EQ(s.from[0].from.collection()->alias, "a");
  // A condition sits on the term that joins, so the first one has none.
  EXPECT_FALSE(s.from[0].on);
  // An inner and a left outer join differ only in this mark, which is set on the right-hand term;
  // the order stays a, b, c.
  EXPECT_FALSE(s.from[1].outer);
  ASSERT_TRUE(s.from[1].on);
  EXPECT_TRUE(s.from[2].outer);

  s = resolved("SELECT * FROM a RIGHT OUTER JOIN b ON a.x = b.y");
  ASSERT_EQ(s.from.size(), 2u);
  // The pair has changed places: b now leads with neither condition nor outer mark, and a, written
  // first, carries both.
  EXPECT_EQ(s.from[0].from.collection()->name, "b");
  EXPECT_FALSE(s.from[0].on);
  EXPECT_FALSE(s.from[0].outer);
  EXPECT_EQ(s.from[1].from.collection()->name, "a");
  ASSERT_TRUE(s.from[1].on);
  // The condition is moved, not mirrored. Its fields are qualified by alias, so it reads the same
  // whichever collection comes first.
  EXPECT_EQ(s.from[1].on->to_string(), "(`a`.`x` = `b`.`y`)");
  EXPECT_TRUE(s.from[1].outer);

  // A first term that already carries a condition cannot take the right join's.
  ast::Query q = parse_query("SELECT * FROM a RIGHT OUTER JOIN b ON a.x = b.y");
  // Any condition that compiles will do, because the refusal depends on its presence and not on
  // its content.
  q.from[0].on = ast::Expr::value(ast::Value::boolean(true));
  auto refused = resolve_select("", std::move(q), {}, kEngine);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Invalid from term");
}

TEST(SelectResolve, GroupedQueriesReferToKeysAndAggregates) {
  Select s = resolved("SELECT color, COUNT(*) FROM cars GROUP BY color");
  ASSERT_EQ(s.group_by.first.size(), 1u);
  EXPECT_EQ(s.group_by.first[0].alias, "$$(group_by_key_1)$$");
  // Keys carry no qualification while projection columns do, which tells a reference to one from a
  // reference to the other.
  EXPECT_EQ(s.group_by.first[0].qualification, std::nullopt);
  ASSERT_EQ(s.projection.size(), 2u);
  // The read of color has become a reference to the key, since a grouped row no longer holds the
  // document's fields.
  EXPECT_EQ(s.projection[0].expr, ScalarExpr(ScalarExpr::BindingRef{"", "$$(group_by_key_1)$$"}));
  // A column that is one aggregate call stays an aggregate and is not turned into a reference.
  EXPECT_NE(s.projection[1].expr.get_if<ScalarExpr::Aggregate>(), nullptr);
  EXPECT_EQ(s.group_by.second.size(), 1u);

  s = resolved("SELECT COUNT(*) FROM cars");
  // Grouping without GROUP BY: the key list is empty and the single aggregate alone makes the
  // query a grouped one.
  EXPECT_TRUE(s.group_by.first.empty());
  EXPECT_EQ(s.group_by.second.size(), 1u);

  // Keys by expression, HAVING and ORDER BY over keys, columns and aggregates.
  s = resolved(
      "SELECT upper(color) AS u, COUNT(*) AS n, SUM(price) FROM cars GROUP BY color, make "
      "HAVING MAX(price) > 10 AND make <> 'x' ORDER BY COUNT(*) DESC, upper(color), make");
  EXPECT_EQ(s.group_by.first.size(), 2u);
  EXPECT_EQ(s.group_by.first[1].alias, "$$(group_by_key_2)$$");
  // COUNT(*) occurs in the list and again in ORDER BY but is gathered once; MAX comes from HAVING
  // alone.
  EXPECT_EQ(s.group_by.second.size(), 3u);  // count, sum, max
  EXPECT_EQ(columns(s)[0], "u=upper(`$$(group_by_key_1)$$`)");
  ASSERT_TRUE(s.having);
  // Two checks belong together here: the read of make has to be gone, and the second key has to
  // stand in its place.
  EXPECT_EQ((*s.having)->to_string().find("`make`"), std::string::npos);
  EXPECT_NE((*s.having)->to_string().find("`$$(group_by_key_2)$$`"), std::string::npos);
  const auto order = order_terms(s);
  ASSERT_EQ(order.size(), 3u);
  // Only the direction is checked, not how the aggregate prints.
  EXPECT_NE(order[0].find(" DESC"), std::string::npos);
  // Not the column u: that one was rewritten to the key before ORDER BY looked at it.
  EXPECT_EQ(order[1], "upper(`$$(group_by_key_1)$$`)");
  EXPECT_EQ(order[2], "`$$(group_by_key_2)$$`");

  // Variables of an array search are neither keys nor document reads.
  s = resolved("SELECT ANY v IN tags SATISFIES v = 1 END AS t FROM cars GROUP BY tags");
  EXPECT_EQ(columns(s), (std::vector<std::string>{"t=ANY v IN `$$(group_by_key_1)$$` SATISFIES (`v` = 1) END"}));

  // An ORDER BY term may name a column or reach into a key.
  s = resolved("SELECT address AS a FROM cars GROUP BY address ORDER BY a, address.city");
  // The term a stays a reference to the column even though that column is itself the first key,
  // while address.city keeps its last step on top of the key.
  EXPECT_EQ(order_terms(s), (std::vector<std::string>{"`$$(projection)$$`.`a`", "`$$(group_by_key_1)$$`.`city`"}));

  // A term that is a key as written, though it reads a column by its name, whichever key comes
  // first; a column it names keeps its reference where the key is not the whole term.
  for (const char* keys : {"a - b, a", "a, a - b"}) {
    s = resolved(std::string("SELECT a, COUNT(*) AS n FROM t GROUP BY ") + keys +
                 " ORDER BY a - b, (a - b) * n DESC, a");
    // Keys are numbered in GROUP BY order, so a - b is key 1 in the first round and key 2 in the
    // second.
    const std::string key = std::string(keys) == "a - b, a" ? "`$$(group_by_key_1)$$`" : "`$$(group_by_key_2)$$`";
    // In the second term the retry puts the columns' own expressions in place of both a and n. The
    // part a - b then matches the key, and COUNT(*) matches the column n again, because the
    // columns were added to the resolver before ORDER BY was rewritten.
    EXPECT_EQ(order_terms(s), (std::vector<std::string>{key, "(" + key + "*`$$(projection)$$`.`n`) DESC",
                                                        "`$$(projection)$$`.`a`"}))
        << keys;
  }
}

TEST(SelectResolve, UngroupedOrderByReusesProjectedValues) {
  Select s = resolved("SELECT a + 1 AS x, b.c FROM t ORDER BY a + 1, b, b.c.d DESC, x");
  const auto order = order_terms(s);
  ASSERT_EQ(order.size(), 4u);
  // a + 1 is the very expression of column x, so the term sorts on the column just as the last
  // term does by naming it.
  EXPECT_EQ(order[0], "`$$(projection)$$`.`x`");
  EXPECT_EQ(order[1].find("$$(projection)$$"), std::string::npos);  // b is not projected: a document read
  // Only the projected part b.c is replaced; the further step .d stays on top of the reference.
  EXPECT_EQ(order[2], "`$$(projection)$$`.`c`.`d` DESC");
  EXPECT_EQ(order[3], "`$$(projection)$$`.`x`");
  // Neither ASC nor DESC is written on this term, and it sorts like the explicit ASC below.
  EXPECT_EQ(s.order_by[0].second, OrderDirection::Ascending);
  EXPECT_EQ(s.order_by[2].second, OrderDirection::Descending);
  EXPECT_EQ(resolved("SELECT a FROM t ORDER BY a ASC").order_by[0].second, OrderDirection::Ascending);
}

TEST(SelectResolve, RecordKeepsTheStatementAsReceived) {
  const Parameters args = {{"v", types::Value(3)}};
  const std::string text = "SELECT DISTINCT a FROM cars AS c WHERE a > :v";
  Select s = resolved(text, kEngine, args);
  // The received text is kept, not a print of the tree, which would for instance put parentheses
  // around the predicate.
  EXPECT_EQ(s.raw.statement, text);
  // The stored statement still says :v, so the arguments have to travel with it.
  EXPECT_EQ(s.raw.parameters, args);
  EXPECT_TRUE(s.distinct);
  EXPECT_EQ(s.from[0].from.collection()->alias, "c");
  EXPECT_EQ(s.from[0].from.collection()->datasource, "default");

  s = resolved("SELECT a FROM t");
  // Without WHERE the predicate is the literal TRUE and not absent, so a reader of pred has no
  // missing case to handle.
  EXPECT_EQ(s.pred, ScalarExpr::literal(types::Value(true)));
  EXPECT_FALSE(s.distinct);
  EXPECT_FALSE(s.having);
  EXPECT_FALSE(s.directives);
}

TEST(SelectResolve, LenientTypesBitChoosesTheRuleForUndeclaredFields) {
  using zql_shared::OnUnknownType;
  // Two collections show that the rule reaches every FROM term and not just the first.
  const char* text = "SELECT * FROM a JOIN b ON a.x = b.y";
  EXPECT_EQ(resolved(text).from[0].from.collection()->on_unknown_field_type, OnUnknownType::Register);
  // The joins bit has to stay in the word, or the statement would be refused as a join before any
  // collection is resolved.
  const Select lenient = resolved(text, kEngine | kLenientTypes);
  EXPECT_EQ(lenient.from[0].from.collection()->on_unknown_field_type, OnUnknownType::LatestVariant);
  EXPECT_EQ(lenient.from[1].from.collection()->on_unknown_field_type, OnUnknownType::LatestVariant);
}

TEST(SelectResolve, CollectionResolutionErrorsPassThrough) {
  // Both faults come up while the FROM term is turned into a collection, and the message has to
  // reach the caller unchanged.
  EXPECT_EQ(refusal("SELECT * FROM COLLECTION cars (_id REGISTER)"),
            "No CRDT type definition can be specified for the document identifier `_id`");
  // The argument is a string where USE IDS LIST needs a list of identifiers.
  EXPECT_EQ(refusal("SELECT * FROM cars USE IDS LIST :ids", kEngine, {{"ids", types::Value("x")}}),
            "Forbidden: Invalid USE IDS list format");
}

TEST(SelectResolve, WholeRecords) {
  // Whole printed records catch a change in fields the other tests leave alone. In the first,
  // ORDER BY a has become a reference to the column a. In the second, b AS q leads and a AS p
  // carries the condition and the outer mark, while q.* prints as the expression `q` with an empty
  // alias. The third shows a declared type and the listed ids.
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT a, b + 1 FROM t WHERE b = 1 ORDER BY a DESC LIMIT 2",
       "Select { projection: [Binding { expr: `t`.`a`, alias: \"a\", qualification: Some(\"$$(projection)$$\") }, "
       "Binding { expr: (`t`.`b`+1), alias: \"($2)\", qualification: Some(\"$$(projection)$$\") }], "
       "raw_projection: None, from: [FromTerm { from: Collection(Collection { datasource: \"default\", name: \"t\", "
       "alias: \"t\", def: {}, on_unknown_field_type: Register, ast: t, ids: None }), on: None, outer: false }], "
       "pred: (`t`.`b` = 1), order_by: [(CompiledExpr(`$$(projection)$$`.`a`), Descending)], limit: Some(2), "
       "offset: None, group_by: ([], {}), having: None, raw: ZqlStmt { statement: \"SELECT a, b + 1 FROM t WHERE "
       "b = 1 ORDER BY a DESC LIMIT 2\", parameters: {} }, distinct: false, directives: None }"},
      {"SELECT p.name, q.* FROM a AS p RIGHT OUTER JOIN b AS q ON p.id = q.pid OFFSET 3",
       "Select { projection: [Binding { expr: `p`.`name`, alias: \"name\", qualification: Some(\"$$(projection)$$\") "
       "}, Binding { expr: `q`, alias: \"\", qualification: Some(\"$$(projection)$$\") }], raw_projection: None, "
       "from: [FromTerm { from: Collection(Collection { datasource: \"default\", name: \"b\", alias: \"q\", def: {}, "
       "on_unknown_field_type: Register, ast: b AS q, ids: None }), on: None, outer: false }, FromTerm { from: "
       "Collection(Collection { datasource: \"default\", name: \"a\", alias: \"p\", def: {}, on_unknown_field_type: "
       "Register, ast: a AS p, ids: None }), on: Some((`p`.`id` = `q`.`pid`)), outer: true }], pred: true, "
       "order_by: [], limit: None, offset: Some(3), group_by: ([], {}), having: None, raw: ZqlStmt { statement: "
       "\"SELECT p.name, q.* FROM a AS p RIGHT OUTER JOIN b AS q ON p.id = q.pid OFFSET 3\", parameters: {} }, "
       "distinct: false, directives: None }"},
      {"SELECT RAW c FROM COLLECTION cars (engine MAP (hp COUNTER)) AS c USE IDS 'x', 'y' WHERE c.engine.hp > 100",
       "Select { projection: [], raw_projection: Some(`c`), from: [FromTerm { from: Collection(Collection { "
       "datasource: \"default\", name: \"cars\", alias: \"c\", def: {\"engine\": MAP(`hp` COUNTER)}, "
       "on_unknown_field_type: Register, ast: COLLECTION cars(`engine` MAP(`hp` COUNTER)) AS c USE IDS LIST ['x', 'y'], "
       "ids: Some([\"x\", \"y\"]) }), on: None, outer: false }], pred: (`c`.`engine`.`hp` > 100), order_by: [], "
       "limit: None, offset: None, group_by: ([], {}), having: None, raw: ZqlStmt { statement: \"SELECT RAW c FROM "
       "COLLECTION cars (engine MAP (hp COUNTER)) AS c USE IDS 'x', 'y' WHERE c.engine.hp > 100\", parameters: {} "
       "}, distinct: false, directives: None }"},
  };
  // Resolved with the default flags, hence Register as the rule for unknown fields in each record.
  for (const auto& [text, debug] : cases) EXPECT_EQ(resolved(text).debug(), debug) << text;
}

TEST(SelectResolve, FirstCollectionAccessors) {
  Select s = resolved("SELECT * FROM COLLECTION cars (engine MAP (hp COUNTER), owner REGISTER) AS x");
  const auto def = cloned_first_def(s);
  ASSERT_EQ(def.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ast::CrdtType::Map>(def.at("engine").node));
  // The collection's name is wanted here, not its alias x.
  EXPECT_EQ(first_collection_name(s), "cars");
  // A default Select has no FROM term at all; both accessors must answer with an empty value
  // instead of reading a first element.
  EXPECT_TRUE(cloned_first_def(Select{}).empty());
  EXPECT_EQ(first_collection_name(Select{}), "");
}

TEST(SelectResolve, SyncContextFormReadsPeers) {
  const Parameters args = {{"p", types::Value("x")}};
  const Collection peers = sync_context::Peers::collection();
  // Only the WHERE tree is taken from this statement. Its FROM is dropped, since the collection
  // comes from sync_context::Peers.
  ast::Expr predicate = parse_query("SELECT * FROM peers WHERE name = :p").selection.value();
  auto compiled = predicate_with_alias(predicate, args, peers, 0, "peers");
  ASSERT_TRUE(compiled) << compiled.error().message();
  // The call received a copy of the tree, so the original is still there to compare with.
  EXPECT_EQ(compiled->raw.ast, predicate);
  EXPECT_EQ(compiled->raw.parameters, args);

  // Passing *compiled makes a copy as well, which is needed because select_from_peers moves its
  // argument apart and compiled is read again below.
  Select s = select_from_peers(*compiled);
  // The parentheses come from printing the tree; the statement parsed above had none.
  EXPECT_EQ(s.raw.statement, "SELECT * FROM peers WHERE (name = :p)");
  EXPECT_EQ(s.raw.parameters, args);
  ASSERT_EQ(s.from.size(), 1u);
  EXPECT_EQ(*s.from[0].from.collection(), peers);
  EXPECT_FALSE(s.from[0].on);
  // The predicate goes into the record as it was compiled, without a second conversion.
  EXPECT_EQ(s.pred, compiled->compiled.expr());
  EXPECT_TRUE(s.projection.empty());
  EXPECT_TRUE(s.order_by.empty());
  EXPECT_EQ(first_collection_name(s), "peers");
  EXPECT_TRUE(cloned_first_def(s).empty());

  // Without a predicate: TRUE and no syntax tree.
  auto always = predicate_with_alias(std::nullopt, args, peers, 0, "peers");
  ASSERT_TRUE(always);
  EXPECT_FALSE(always->raw.ast);
  EXPECT_EQ(always->compiled.expr(), ScalarExpr::literal(types::Value(true)));
}

TEST(SelectResolve, SingleCollectionTermsWithAnAlias) {
  auto cars = collection::try_simple("default", "cars");
  ASSERT_TRUE(cars);
  // The collection t in the text plays no part, as only the WHERE tree is used and cars is the
  // collection in scope. COUNT(*) is refused just as in the WHERE of a full SELECT, because the
  // predicate helper compiles with aggregates switched off.
  auto refused = predicate_with_alias(parse_query("SELECT * FROM t WHERE COUNT(*) > 1").selection, {}, *cars, 0, "cars");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Forbidden: Use of aggregates limited to projections, HAVING and ORDER BY clauses");

  // The same COUNT(*) is accepted as an ORDER BY term, and without a GROUP BY, which
  // resolve_select would demand.
  auto by_count = order_by_with_alias(*parse_query("SELECT * FROM t ORDER BY COUNT(*)").order_by[0].expr, {}, *cars, 0,
                                      types::QuerySortDirection::Descending, "cars");
  ASSERT_TRUE(by_count) << by_count.error().message();
  // The text has no DESC: the direction comes from the argument alone and is passed through.
  EXPECT_EQ(by_count->direction, types::QuerySortDirection::Descending);
  EXPECT_NE(by_count->compiled_expr.expr().get_if<ScalarExpr::Aggregate>(), nullptr);
}

}  // namespace
}  // namespace zelto::zql::resolver::select
