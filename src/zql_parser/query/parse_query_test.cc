// SELECT queries and their FROM clause: every form parses and prints back canonically; the
// errors name what was expected; USE clauses land in the directive map; nesting ends in the
// recursion error.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "types/value/value.h"
#include "zql_parser/statement/statement_test_util.h"

namespace zelto::zql_parser::statement_test {
namespace {

using types::Value;

// The input and the text its tree prints as; the two are equal where the input is already
// canonical.
struct PrintCase {
  std::string text;
  std::string printed;
};

// Parser and formatter are exercised together, so a mistake in either shows as a wrong text. What
// the text does not reveal, such as the directives of a USE clause, is left to the later tests.
TEST(ParseQuery, PrintsBackCanonically) {
  // The pairs show which differences disappear in the tree: keyword case, ALL, the choice between
  // RAW, VALUE and ELEMENT, a missing AS, and a missing OUTER in `LEFT JOIN`. A comparison gains
  // parentheses, so `b > 1` prints as `(b > 1)`. The largest LIMIT needs a size_t of 64 bits.
  const std::vector<PrintCase> cases = {
      {"SELECT * FROM c", "SELECT * FROM c"},
      {"select * from cars where color = 'blue' limit 10", "SELECT * FROM cars WHERE (color = 'blue') LIMIT 10"},
      {"SELECT DISTINCT a AS x, b FROM c ORDER BY a DESC OFFSET :skip",
       "SELECT DISTINCT a AS x, b FROM c ORDER BY a DESC OFFSET :skip"},
      {"SELECT ALL a FROM c", "SELECT a FROM c"},
      // Aliases: without AS, in backticks (a reserved word then becomes a name).
      {"SELECT a b FROM c", "SELECT a AS b FROM c"},
      {"SELECT a AS `from` FROM c", "SELECT a AS `from` FROM c"},
      {"SELECT a `select` FROM c", "SELECT a AS `select` FROM c"},
      // One raw projection, whatever word introduced it.
      {"SELECT RAW a FROM c", "SELECT RAW a FROM c"},
      {"SELECT VALUE a FROM c", "SELECT RAW a FROM c"},
      {"SELECT ELEMENT a.b FROM c", "SELECT RAW a.b FROM c"},
      {"SELECT c.* FROM c", "SELECT c.* FROM c"},
      {"SELECT *, a FROM c", "SELECT *, a FROM c"},
      // Clauses print in their fixed order.
      {"SELECT a, count(*) FROM c WHERE b > 1 GROUP BY a, d HAVING count(*) > 1 ORDER BY a ASC, d",
       "SELECT a, count(*) FROM c WHERE (b > 1) GROUP BY a, d HAVING (count(*) > 1) ORDER BY a ASC, d"},
      {"SELECT a FROM c OFFSET 10 LIMIT 5", "SELECT a FROM c LIMIT 5 OFFSET 10"},
      {"SELECT a FROM c LIMIT 5L OFFSET 7", "SELECT a FROM c LIMIT 5 OFFSET 7"},
      {"SELECT a FROM c LIMIT :n", "SELECT a FROM c LIMIT :n"},
      {"SELECT a FROM c LIMIT 18446744073709551615", "SELECT a FROM c LIMIT 18446744073709551615"},
      // Joins.
      {"SELECT * FROM a AS p JOIN b AS q ON p.id = q.pid", "SELECT * FROM a AS p INNER JOIN b AS q ON (p.id = q.pid)"},
      {"SELECT * FROM a INNER JOIN b ON x", "SELECT * FROM a INNER JOIN b ON x"},
      {"SELECT * FROM a LEFT JOIN b ON x", "SELECT * FROM a LEFT OUTER JOIN b ON x"},
      {"SELECT * FROM a LEFT OUTER JOIN b ON x", "SELECT * FROM a LEFT OUTER JOIN b ON x"},
      {"SELECT * FROM a OUTER JOIN b ON x", "SELECT * FROM a LEFT OUTER JOIN b ON x"},
      {"SELECT * FROM a RIGHT JOIN b ON x", "SELECT * FROM a RIGHT OUTER JOIN b ON x"},
      {"SELECT * FROM a RIGHT OUTER JOIN b ON x JOIN c ON y",
       "SELECT * FROM a RIGHT OUTER JOIN b ON x INNER JOIN c ON y"},
      // Expression sources: the source's own parentheses, then the expression's.
      {"SELECT * FROM ([1, 2]) AS t", "SELECT * FROM ([1, 2]) AS t"},
      // Collection references.
      {"SELECT * FROM system:c", "SELECT * FROM system:c"},
      {"SELECT * FROM sys:peers AS p USE IDS 'a', 'b'", "SELECT * FROM sys:peers AS p USE IDS LIST ['a', 'b']"},
      {"SELECT * FROM c USE IDS LIST :ids", "SELECT * FROM c USE IDS LIST :ids"},
      {"SELECT * FROM c use ids list ['x']", "SELECT * FROM c USE IDS LIST ['x']"},
      {"SELECT * FROM COLLECTION c", "SELECT * FROM c"},
      {"SELECT * FROM COLLECTION cars (engine MAP (hp COUNTER), owner REGISTER) AS x",
       "SELECT * FROM COLLECTION cars(`engine` MAP(`hp` COUNTER), `owner` REGISTER) AS x"},
      // The USE clauses that only feed directives leave no trace in the text.
      {"SELECT * FROM c USE DIRECTIVES '{\"#max_scans\":2}'", "SELECT * FROM c"},
      {"SELECT * FROM c AS x USE INDEX idx", "SELECT * FROM c AS x"},
  };
  for (const auto& c : cases) {
    // EXPECT keeps the loop going, so one run lists all the pairs that differ.
    EXPECT_EQ(fmt::format("{}", parse_select(c.text)), c.printed) << c.text;
  }
}

// Inspects nodes directly, because printing does not show some of their state, such as the join
// operator held by the first FROM term.
TEST(ParseQuery, BuildsTheNodesTheTextMeans) {
  ast::Query plain = parse_select("SELECT * FROM c");
  // The size is asserted before an element is indexed, so a wrong count ends the test instead of
  // causing an access past the end.
  ASSERT_EQ(plain.projection.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ast::SelectItem::Wildcard>(plain.projection[0].node));
  ASSERT_EQ(plain.from.size(), 1u);
  EXPECT_FALSE(plain.distinct);
  // The members are joined with ||, so a single one that is set fails the check; the failure does
  // not say which.
  EXPECT_FALSE(plain.selection || plain.limit || plain.offset || plain.having || plain.directives);

  ast::Query joined = parse_select("SELECT * FROM a JOIN b ON a.x = b.y");
  ASSERT_EQ(joined.from.size(), 2u);
  // The first term has no join before it and carries the initial Inner from parse_from. Its empty
  // ON condition is what sets it apart from a joined term.
  EXPECT_EQ(joined.from[0].op, ast::JoinOp::Inner);
  EXPECT_FALSE(joined.from[0].on);
  EXPECT_EQ(joined.from[1].op, ast::JoinOp::Inner);
  EXPECT_TRUE(joined.from[1].on);

  ast::Query ordered = parse_select("SELECT a FROM c ORDER BY a DESC, b, d ASC");
  ASSERT_EQ(ordered.order_by.size(), 3u);
  EXPECT_EQ(ordered.order_by[0].asc, false);
  // `b` has no direction in the text, so its flag is empty rather than true.
  EXPECT_EQ(ordered.order_by[1].asc, std::nullopt);
  EXPECT_EQ(ordered.order_by[2].asc, true);

  // Each word names its own role, so a swap of the identifiers on either side of the colon shows
  // at once.
  ast::Query sourced = parse_select("SELECT * FROM datasource:name AS alias");
  const auto& collection = std::get<ast::Collection>(sourced.from[0].from.node);
  EXPECT_EQ(collection.datasource, ast::Ident::from("datasource"));
  EXPECT_EQ(collection.name, ast::Ident::from("name"));
  EXPECT_EQ(collection.alias, ast::Ident::from("alias"));

  // LIMIT 5L: the long flag of the number is no part of the count.
  EXPECT_EQ(parse_select("SELECT a FROM c LIMIT 5L").limit, ast::RowsToReturn(ast::RowsToReturn::Fixed{5}));
}

// An input and the full text of its error, prefix included.
struct ErrorCase {
  std::string text;
  std::string error;
};

TEST(ParseQuery, ErrorsNameWhatWasExpected) {
  // Three kinds of message occur. One that ends in `; expected ...` comes from a step that needed
  // a certain token. One with a position but no such ending comes from the end-of-statement check
  // on a leftover token. One without a position comes from a rule about tokens already read, such
  // as ALL with DISTINCT or a count that is no whole number.
  const std::vector<ErrorCase> cases = {
      {"SELECT a AS FROM c",
       R"~(ZQL parser error: Unexpected token FROM at line 1 column 13 near "SELECT a AS FROM c"; expected an identifier)~"},
      {"SELECT a", R"~(ZQL parser error: Unexpected end of input at line 1 column 9 near "SELECT a"; expected FROM)~"},
      {"SELECT ALL DISTINCT a FROM c", "ZQL parser error: Cannot specify both ALL and DISTINCT"},
      {"SELECT RAW a, b FROM c",
       R"~(ZQL parser error: Unexpected token , at line 1 column 13 near "SELECT RAW a, b FROM c"; expected FROM)~"},
      // A second LIMIT, and a lone GROUP, are left over for the end-of-statement check.
      {"SELECT a FROM c LIMIT 1 LIMIT 2",
       R"~(ZQL parser error: Unexpected token LIMIT at line 1 column 25 near "SELECT a FROM c LIMIT 1 LIMIT 2")~"},
      {"SELECT a FROM c GROUP a", R"~(ZQL parser error: Unexpected token GROUP at line 1 column 17 near "SELECT a FROM c GROUP a")~"},
      {"SELECT a FROM c ORDER a", R"~(ZQL parser error: Unexpected token ORDER at line 1 column 17 near "SELECT a FROM c ORDER a")~"},
      // LIMIT and OFFSET counts.
      {"SELECT a FROM c LIMIT 1.5", "ZQL parser error: Could not parse '1.5' as usize: invalid digit found in string"},
      {"SELECT a FROM c OFFSET 1e3", "ZQL parser error: Could not parse '1e3' as usize: invalid digit found in string"},
      {"SELECT a FROM c LIMIT 18446744073709551616",
       "ZQL parser error: Could not parse '18446744073709551616' as usize: number too large to fit in target type"},
      // FROM lists: joins need ON, LEFT needs JOIN; no comma lists.
      {"SELECT * FROM a JOIN b",
       R"~(ZQL parser error: Unexpected end of input at line 1 column 23 near "SELECT * FROM a JOIN b"; expected ON)~"},
      {"SELECT * FROM a LEFT b ON c",
       R"~(ZQL parser error: Unexpected token b at line 1 column 22 near "SELECT * FROM a LEFT b ON c"; expected JOIN)~"},
      {"SELECT * FROM a RIGHT OUTER b ON c",
       R"~(ZQL parser error: Unexpected token b at line 1 column 29 near "SELECT * FROM a RIGHT OUTER b ON c"; expected JOIN)~"},
      {"SELECT * FROM a, b", R"~(ZQL parser error: Unexpected token , at line 1 column 16 near "SELECT * FROM a, b")~"},
      {"SELECT * FROM a CROSS JOIN b",
       R"~(ZQL parser error: Unexpected token CROSS at line 1 column 17 near "SELECT * FROM a CROSS JOIN b")~"},
      // COLLECTION announces the definitions; without it the parenthesis is left over.
      {"SELECT * FROM cars (engine MAP)",
       R"~(ZQL parser error: Unexpected token ( at line 1 column 20 near "SELECT * FROM cars (engine MAP)")~"},
      // USE clauses.
      {"SELECT * FROM c USE SOMETHING",
       R"~(ZQL parser error: Unexpected token SOMETHING at line 1 column 21 near "SELECT * FROM c USE SOMETHING"; expected IDS, DIRECTIVES or INDEX)~"},
      {"SELECT * FROM c USE DIRECTIVES '[1,2]'",
       R"~(ZQL parser error: Unexpected token \'[1,2]\' at line 1 column 32 near "SELECT * FROM c USE DIRECTIVES '[1,2]'"; expected valid JSON for directive)~"},
      {"SELECT * FROM c USE DIRECTIVES '{\"a\":'",
       R"~(ZQL parser error: Unexpected token \'{\"a\":\' at line 1 column 32 near "SELECT * FROM c USE DIRECTIVES '{\"a\":'"; expected valid JSON for directive)~"},
  };
  for (const auto& c : cases) {
    // Columns count from 1 and the end of input lies one past the last character: `SELECT a` has 8
    // characters, so its error says column 9.
    EXPECT_EQ(parse_error(c.text), c.error) << c.text;
  }
}

// The query parser stops at what it does not know and leaves it to its caller.
TEST(ParseQuery, LeavesUnknownClausesUnconsumed) {
  // The second member is the rest of the input from the first unread token on. In `OFFSET 1 LIMIT
  // 2 OFFSET 3` the last OFFSET finds its slot already full and is therefore not consumed.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"SELECT a FROM c GROUP a", "GROUP a"},
      {"SELECT a FROM c ORDER a", "ORDER a"},
      {"SELECT a FROM c LIMIT 1 LIMIT 2", "LIMIT 2"},
      {"SELECT a FROM c OFFSET 1 LIMIT 2 OFFSET 3", "OFFSET 3"},
      {"SELECT * FROM a, b", ", b"},
      {"SELECT * FROM cars (engine MAP)", "(engine MAP)"},
  };
  for (const auto& [text, rest] : cases) {
    // parse_query is called directly on a parser, because a full statement parse would turn the
    // leftover into an error and hide where the query parser stopped.
    auto parser = Parser(kDialect).try_with_sql(text);
    ASSERT_TRUE(parser);
    // The parse has to succeed here: the leftover tokens are not an error of the query itself.
    ASSERT_TRUE(parser->parse_query()) << text;
    // The byte offset of the next unread token cuts the input. For `SELECT * FROM a, b` it is 15,
    // which leaves `, b`.
    EXPECT_EQ(text.substr(parser->peek_token().location.byte_offset), rest) << text;
  }
}

// ---- Directives ------------------------------------------------------------------------------

Value json(std::string_view text) {
  // EXPECT with a fallback is used because a fatal ASSERT cannot appear in a function that returns
  // a value. A malformed text is reported here and then stands in the comparison as a default
  // Value.
  auto value = Value::from_json_str(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Value();
}

// The second member is parsed before it is compared, so its spacing does not matter.
struct DirectiveCase {
  std::string text;
  std::string directives;  // JSON
};

TEST(ParseQuery, UseClausesAndCommentsFillTheDirectives) {
  const std::vector<DirectiveCase> cases = {
      {R"(SELECT * FROM c USE DIRECTIVES '{"#max_scans":2}')", R"({"c":{"#max_scans":2}})"},
      {R"(SELECT * FROM c AS x USE DIRECTIVES '{"#max_scans":2}')", R"({"x":{"#max_scans":2}})"},
      {R"(SELECT * FROM c x USE DIRECTIVES "{}")", R"({"x":{}})"},
      {R"(SELECT * FROM c USE INDEX 'by_name')", R"({"c":{"#index":"by_name"}})"},
      {R"(SELECT * FROM c USE INDEX by_name)", R"({"c":{"#index":"by_name"}})"},
      // The index name is a value, never JSON text: quotes in it cannot add members.
      {R"(SELECT * FROM c USE INDEX 'a"b')", R"({"c":{"#index":"a\"b"}})"},
      {R"(SELECT * FROM c USE INDEX 'x","#max_scans":"9')", R"({"c":{"#index":"x\",\"#max_scans\":\"9"}})"},
      // One entry per collection key, the later replacing the earlier; comments merge in.
      {R"(SELECT * FROM c USE INDEX i JOIN c USE DIRECTIVES '{"b":2}' ON x)", R"({"c":{"b":2}})"},
      {R"(SELECT /*+ {"a":1} */ * FROM c USE DIRECTIVES '{"b":2}')", R"({"a":1,"c":{"b":2}})"},
      {"PROFILE SELECT * FROM c", R"({"#profile":true})"},
      {"profile /*+ {\"#profile\":false} */ SELECT * FROM c", R"({"#profile":false})"},
  };
  for (const auto& c : cases) {
    ast::Query query = parse_select(c.text);
    // Ends the test before the dereference below if the query carries no directives at all.
    ASSERT_TRUE(query.directives) << c.text;
    EXPECT_EQ(*query.directives, json(c.directives)) << c.text << ": " << *query.directives;
  }
}

// The comment holds valid JSON, but an array, and a directive must be an object. The failure is
// kept in the parser's directive state and comes out when the statement reads that state. It
// therefore points at the comment in column 1 and not at the token being parsed.
TEST(ParseQuery, ABadDirectiveCommentFailsTheQuery) {
  const std::string expected_error =
      R"~(ZQL parser error: Unexpected token /*+  [1] */ at line 1 column 1 near "/*+ [1] */ SELECT * FROM c"; expected valid JSON for directive)~";
  EXPECT_EQ(parse_error("/*+ [1] */ SELECT * FROM c"), expected_error);
  // PROFILE reads the failed state before the query does.
  EXPECT_EQ(parse_error("/*+ [1] */ PROFILE SELECT * FROM c"),
            R"~(ZQL parser error: Unexpected token /*+  [1] */ at line 1 column 1 near "/*+ [1] */ PROFILE SELECT * FROM c"; expected valid JSON for directive)~");
  // A USE DIRECTIVES after a bad comment reports the comment, not its own JSON.
  EXPECT_EQ(parse_error("/*+ [1] */ SELECT * FROM c USE DIRECTIVES 'nope'"),
            R"~(ZQL parser error: Unexpected token /*+  [1] */ at line 1 column 1 near "/*+ [1] */ SELECT * FROM c USE DIRECTIVES 'nope'"; expected valid JSON for directive)~");
}

// Two clauses are read in sequence by one parser under the same key. The refused `[2]` neither
// replaces the entry of the first clause nor marks the directive state as failed, so
// statement_directives still succeeds afterwards.
TEST(ParseQuery, AFailedDirectiveLeavesTheMapAsItWas) {
  // This is not a statement but two bare USE clauses. The test steps through them itself and takes
  // USE first each time, because parse_ids_or_directives begins at the word after it.
  auto parser = Parser(kDialect).try_with_sql(R"(USE DIRECTIVES '{"a":1}' USE DIRECTIVES '[2]')");
  ASSERT_TRUE(parser);
  ASSERT_TRUE(parser->parse_keyword(Keyword::USE));
  ASSERT_TRUE(parser->parse_ids_or_directives("k"));
  ASSERT_TRUE(parser->parse_keyword(Keyword::USE));
  ASSERT_FALSE(parser->parse_ids_or_directives("k"));
  auto directives = parser->statement_directives();
  // Two layers are checked: the outer one fails if the directive state is an error, the inner one
  // if there are no directives.
  ASSERT_TRUE(directives && *directives);
  EXPECT_EQ(**directives, json(R"({"k":{"a":1}})"));
}

// ---- Subqueries as sources -----------------------------------------------------------------

TEST(ParseQuery, SubqueriesAsSources) {
  // The source's parentheses, then the subquery's own.
  EXPECT_EQ(fmt::format("{}", parse_select("SELECT * FROM ((SELECT * FROM c)) AS s")),
            "SELECT * FROM ((SELECT * FROM c)) AS s");
  // AS may be missing before the alias of a source and is added in print.
  EXPECT_EQ(fmt::format("{}", parse_select("SELECT * FROM ((SELECT * FROM c)) s")),
            "SELECT * FROM ((SELECT * FROM c)) AS s");
  // The alias itself is required. The error falls at the end of input, where parse_from looked for
  // an identifier after the closing parenthesis.
  EXPECT_EQ(parse_error("SELECT * FROM ((SELECT * FROM c))"),
            R"~(ZQL parser error: Unexpected end of input at line 1 column 34 near "...ELECT * FROM ((SELECT * FROM c))"; expected identifier)~");

  // A subquery's directives are in the map when the outer query ends; the subquery holds
  // those read until it ended.
  ast::Query outer =
      parse_select(R"(SELECT * FROM ((SELECT * FROM d USE INDEX i)) AS s JOIN e USE DIRECTIVES '{"b":1}' ON x)");
  ASSERT_TRUE(outer.directives);
  // Both entries sit side by side at the top level: the one from inside the subquery is not nested
  // under the alias `s`.
  EXPECT_EQ(*outer.directives, json(R"({"d":{"#index":"i"},"e":{"b":1}})"));
  ASSERT_EQ(outer.from.size(), 2u);
  const auto* source = std::get_if<ast::Source::Expr>(&outer.from[0].from.node);
  ASSERT_NE(source, nullptr);
  // The source holds an expression, so the inner query is reached through a Subquery node. Each
  // pointer is asserted to be non-null before the next step uses it.
  const auto* subquery = source->expr.get_if<ast::Expr::Subquery>();
  ASSERT_NE(subquery, nullptr);
  // The subquery took its directives at its own closing parenthesis, before `JOIN e` had been
  // read.
  EXPECT_EQ(subquery->query->directives, json(R"({"d":{"#index":"i"}})"));
}

std::string nested_sources(int depth) {
  // Built from the inside out: nested_sources(1) gives `SELECT * FROM ((SELECT * FROM c)) AS s`,
  // and each round wraps the text made so far.
  std::string text = "SELECT * FROM c";
  for (int i = 0; i < depth; ++i) text = "SELECT * FROM ((" + text + ")) AS s";
  return text;
}

TEST(ParseQuery, DeeplyNestedSourcesEndInTheRecursionError) {
  // Both sizes keep clear of the limit itself, so the test holds as long as 20 levels fit and 300
  // do not.
  EXPECT_TRUE(parse(nested_sources(20)));
  EXPECT_EQ(parse_error(nested_sources(300)), "ZQL parser error: recursion limit exceeded");

  // The same input again on a parser that can be inspected afterwards; here the error is matched
  // by kind, above by its text.
  auto parser = Parser(kDialect).try_with_sql(nested_sources(300));
  ASSERT_TRUE(parser);
  EXPECT_EQ(parser->parse_statement().error().kind(), ParserError::Kind::RecursionLimitExceeded);
  // A failed parse must hand back the full limit. A level that was not returned would make later
  // parses by this parser fail at a smaller depth.
  EXPECT_EQ(parser->remaining_depth(), Parser::kRecursionLimit);
}

// A dialect that lets an aggregate in a select item carry FILTER (WHERE condition); neither ZQL
// dialect does.
class FilteringDialect final : public detail::ZqlCharacterRules {
 public:
  // The remaining rules are inherited from ZqlCharacterRules, so beside the name the aggregate
  // filter is the one thing this class overrides.
  std::string_view name() const noexcept override { return "FilteringDialect"; }
  // parse_select_item asks this before it looks for FILTER; when it is false the word is not
  // consumed.
  bool allows_aggregate_filter() const noexcept override { return true; }
};

TEST(ParseQuery, AggregateFiltersAreReadOnlyWhereTheDialectAllowsThem) {
  // One item has an alias after its filter and the other has none, so both the aliased and the
  // unnamed way out of parse_select_item are taken.
  const std::string text = "SELECT count(*) FILTER (WHERE a > 1) AS n, sum(b) FILTER (WHERE c) FROM t";
  // The casts give both elements one pointer type, which the braced list needs to be deduced.
  for (const Dialect* d : {static_cast<const Dialect*>(&dml_testing::kBase), static_cast<const Dialect*>(&dml_testing::kV4)}) {
    auto refused = parse(text, *d);
    ASSERT_FALSE(refused.has_value()) << d->name();
    // FILTER is a keyword, so it is not taken as an alias of `count(*)`. The item ends in front of
    // it, and parse_query asks for FROM at column 17.
    EXPECT_EQ(refused.error().to_string(),
              "ZQL parser error: Unexpected token FILTER at line 1 column 17 near \"" + text + "\"; expected FROM")
        << d->name();
  }

  const FilteringDialect filtering;
  auto statement = parse(text, filtering);
  ASSERT_TRUE(statement.has_value()) << statement.error();
  const ast::Query& query = *statement->get_if<ast::Query>();
  // The condition `a > 1` prints with its own parentheses inside those of the clause, while the
  // bare `c` has just the clause's pair.
  EXPECT_EQ(ast::to_string(query), "SELECT count(*) FILTER (WHERE (a > 1)) AS n, sum(b) FILTER (WHERE c) FROM t");
  const auto* aliased = std::get_if<ast::SelectItem::ExprWithAlias>(&query.projection.at(0).node);
  ASSERT_NE(aliased, nullptr);
  // The alias is outermost: ExprWithAlias holds the filtered expression, which in turn holds the
  // function call and the condition.
  const auto* filtered = aliased->expr.get_if<ast::Expr::AggregateExpressionWithFilter>();
  ASSERT_NE(filtered, nullptr);
  // The wrapped expression is the plain call, so code that looks for a function in a select item
  // has to go through the filter node first.
  EXPECT_TRUE(filtered->expr->is<ast::Function>());
  EXPECT_EQ(ast::to_string(*filtered->expr), "count(*)");
  EXPECT_EQ(ast::to_string(*filtered->filter), "(a > 1)");

  // The clause is FILTER, "(", WHERE, a condition and ")", each required once FILTER was read.
  const std::pair<std::string, std::string> errors[] = {
      {"SELECT count(*) FILTER a FROM t", "Unexpected token a at line 1 column 24 near \"SELECT count(*) FILTER a FROM t\"; expected ("},
      {"SELECT count(*) FILTER (a) FROM t",
       "Unexpected token a at line 1 column 25 near \"SELECT count(*) FILTER (a) FROM t\"; expected WHERE"},
      {"SELECT count(*) FILTER (WHERE a FROM t",
       "Unexpected token FROM at line 1 column 33 near \"SELECT count(*) FILTER (WHERE a FROM t\"; expected )"},
  };
  // The three inputs break off in turn at the opening parenthesis, at WHERE and at the closing
  // parenthesis.
  for (const auto& [bad, message] : errors) {
    auto failed = parse(bad, filtering);
    ASSERT_FALSE(failed.has_value()) << bad;
    // ParserError::parser takes the message without the `ZQL parser error: ` prefix that to_string
    // shows, so the texts above leave it out.
    EXPECT_EQ(failed.error(), ParserError::parser(message)) << bad;
  }
}

}  // namespace
}  // namespace zelto::zql_parser::statement_test
