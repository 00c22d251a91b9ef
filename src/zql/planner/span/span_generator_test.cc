/*
 * Feeds predicates to a SpanGenerator and compares the outcome as text. Most tests build the
 * expression tree by hand and go through generate(), which makes a new generator for the predicate
 * and tells apart giving up, succeeding without spans, and a span set. The tests at the end start
 * from ZQL text: spans_of() parses it, converts it against a scope of collections, and hands the
 * compiled expression to the same generate(). Two tests drive a generator directly, one because it
 * needs state kept between calls, the other to time the work and count alternatives.
 */
#include "zql/planner/span/span_generator.h"

#include <chrono>

#include <gtest/gtest.h>

#include "zql/resolver/binding/converter.h"
#include "zql/planner/span/span_test_util.h"
#include "zql/resolver/binding/collection_resolve.h"
#include "zql_parser/frame/parser.h"

namespace zelto::zql::planner::rule_based {
namespace {

using namespace span::testing;

// The generator settings a test may vary. The defaults describe a scan of "c" with nothing planned
// before it, so a bound may name no other collection.
struct Options {
  std::string alias = "c";
  std::uint64_t max_inlist = std::numeric_limits<std::uint64_t>::max();
  bool complex_bounds = true;
  std::optional<std::set<std::string, std::less<>>> typed_fields;
  std::vector<std::string> extract_names = {"c"};
};

// "give up", "no spans" or the span set's text.
std::string generate(const SE& predicate, const Options& o = {}) {
  // get_spans adds to what the generator already holds, so a generator shared between predicates
  // would combine their spans.
  SpanGenerator g;
  g.alias = o.alias;
  g.max_inlist = o.max_inlist;
  g.complex_bounds = o.complex_bounds;
  g.typed_fields = o.typed_fields;
  g.extract_names = o.extract_names;
  // This check has to come before spans is read: after a false return the generator may still hold
  // spans, but they mean nothing.
  if (!g.get_spans(predicate)) return "give up";
  return g.spans ? g.spans->to_string() : "no spans";
}

// One predicate and the text generate() must return for it, spelled exactly as to_string writes
// it, including path order and open or closed brackets.
struct Case {
  const char* name;
  SE predicate;
  std::string want;
};

// Runs the table with default Options; a case that needs other settings calls generate() itself.
// EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the name tells
// which one failed.
void expect_all(std::span<const Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(generate(c.predicate), c.want) << c.name;
}

SE x() { return fld("x"); }
SE y() { return fld("y"); }

TEST(SpanGeneratorTest, IndexPathFromExpr) {
  // Folds the optional result and its truncated flag into one string, so that the table can state
  // both.
  const auto path_of = [](const SE& e) -> std::string {
    const auto p = try_index_path_from_expr(e);
    if (!p) return "none";
    return p->path.to_string() + (p->truncated ? " truncated" : "");
  };
  const auto over = [](SE base, std::vector<zql_shared::PathStep> steps) {
    return SE(SE::ValuePath{std::move(base), std::move(steps)});
  };
  using zql_shared::PathStep;
  // The alias stays in the path here, whereas the spans in later tests leave it out. A path stops
  // at the first array position: c.x.a[0].b gives `c`.`x`.`a` and the flag, and the later field b
  // is not appended. A qualified binding has a path, but member steps over it have none.
  const std::pair<SE, std::string> cases[] = {
      {SE(SE::GetDocumentId{"c"}), "`c`.`_id`"},
      {SE(SE::GetDocumentId{}), "`_id`"},
      {SE(SE::BindingRef{"b", "n"}), "`b`.`n`"},
      {SE(SE::BindingRef{"", "v"}), "none"},
      {qfld("c", "x"), "`c`.`x`"},
      {fld(std::vector<std::string>{"x", "y"}), "`x`.`y`"},
      {fld(std::vector<std::string>{}), "none"},
      {over(qfld("c", "x"), {PathStep::field("a"), PathStep::index(num(0)), PathStep::field("b")}),
       "`c`.`x`.`a` truncated"},
      {over(SE(SE::GetDocumentId{}), {PathStep::field("k")}), "`_id`.`k`"},
      {over(SE(SE::BindingRef{"b", "n"}), {PathStep::field("k")}), "none"},
      {over(str("s"), {PathStep::field("k")}), "none"},
      {num(1), "none"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(path_of(e), want) << e.to_string();

  // The key side of a comparison reads the scanned collection's document.
  EXPECT_TRUE(as_index_key_expr("c", qfld("c", "x")));
  // A field or document id without a collection counts as belonging to the scanned one.
  EXPECT_TRUE(as_index_key_expr("c", x()));
  EXPECT_TRUE(as_index_key_expr("c", SE(SE::GetDocumentId{})));
  EXPECT_FALSE(as_index_key_expr("c", qfld("b", "x")));
  EXPECT_FALSE(as_index_key_expr("c", num(1)));
  // A binding is refused as a key even when its qualifier equals the alias, although
  // try_index_path_from_expr does give a path for a qualified binding.
  EXPECT_FALSE(as_index_key_expr("c", SE(SE::BindingRef{"c", "x"})));
}

TEST(SpanGeneratorTest, Comparisons) {
  // The key may stand on either side: 5 >= x is turned into x <= 5, hence (-inf, 5]. Terms on one
  // path intersect, so x > 5 AND x < 10 leaves (5, 10), while x > 5 AND x < 3 leaves nothing and
  // gives up. An unusable bound instead succeeds with no spans. For x[0] = 5 the value at x is the
  // array, not 5, so the span must be unbounded.
  const Case cases[] = {
      {"x > 5", cmp(">", x(), num(5)), "{`x`: (5, +inf)}"},
      {"5 < x is mirrored", cmp("<", num(5), x()), "{`x`: (5, +inf)}"},
      {"5 >= x is mirrored", cmp(">=", num(5), x()), "{`x`: (-inf, 5]}"},
      {"x = 5", cmp("=", x(), num(5)), "{`x`: [5, 5]}"},
      {"x <= 'a'", cmp("<=", x(), str("a")), "{`x`: (-inf, \"a\"]}"},
      {"range on one path", and_({cmp(">", x(), num(5)), cmp("<", x(), num(10))}), "{`x`: (5, 10)}"},
      {"empty range gives up", and_({cmp(">", x(), num(5)), cmp("<", x(), num(3))}), "give up"},
      {"two paths", and_({cmp(">=", y(), num(1)), cmp("=", x(), num(2))}), "{`x`: [2, 2], `y`: [1, +inf)}"},
      {"x <> 4", cmp("<>", x(), num(4)), "Or({`x`: (-inf, 4)}, {`x`: (4, +inf)})"},
      {"value computed now", cmp("=", x(), call("+", {num(2), num(3)})), "{`x`: [5, 5]}"},
      {"x = y: both sides read the document", cmp("=", x(), y()), "no spans"},
      {"x = y + 1: the bound reads the document", cmp("=", x(), call("+", {y(), num(1)})), "no spans"},
      // Not computed now, but by the scan when it runs.
      {"x = clock()", cmp("=", x(), call("clock", {})), "{`x`: [clock(), clock()]}"},
      {"x > NULL written by the user", cmp(">", x(), null()), "no spans"},
      {"x = MISSING", cmp("=", x(), missing()), "no spans"},
      {"binary bound", cmp("=", x(), lit(Value::binary(std::string_view("ab")))), "no spans"},
      {"array bound", cmp("=", x(), lit(Value::array({Value(1)}))), "{`x`: [[1], [1]]}"},
      {"x + 1 = 5: no path", cmp("=", call("+", {x(), num(1)}), num(5)), "no spans"},
      {"x[0] = 5: truncated path", cmp("=", at(x(), 0), num(5)), "{`x`: (-inf, +inf)}"},
      {"nested path", cmp("=", fld(std::vector<std::string>{"a", "b"}), num(1)), "{`a`.`b`: [1, 1]}"},
      {"x || 'a' is no comparison", cmp("||", x(), str("a")), "no spans"},
      {"document id", cmp("=", SE(SE::GetDocumentId{}), str("k")), "{`_id`: [\"k\", \"k\"]}"},
  };
  expect_all(cases);
  // The array literal that bounds x in the table above is no longer accepted, and the comparison
  // is then left out without giving up.
  Options plain;
  plain.complex_bounds = false;
  EXPECT_EQ(generate(cmp("=", x(), lit(Value::array({Value(1)}))), plain), "no spans");
}

TEST(SpanGeneratorTest, AliasesAndJoins) {
  // The scanned collection's alias is no part of the key path.
  EXPECT_EQ(generate(cmp("=", qfld("c", "x"), num(5))), "{`x`: [5, 5]}");
  // A join: the partner's field is a bound the scan computes when it runs.
  Options join;
  join.alias = "a";
  // b is planned before a, so its fields are known when the scan of a runs; a itself is listed
  // too.
  join.extract_names = {"b", "a"};
  EXPECT_EQ(generate(cmp("=", qfld("a", "x"), qfld("b", "y")), join), "{`x`: [`b`.`y`, `b`.`y`]}");
  // Mirrored to a.x > b.y, which makes the partner's field an exclusive low bound.
  EXPECT_EQ(generate(cmp("<", qfld("b", "y"), qfld("a", "x")), join), "{`x`: (`b`.`y`, +inf)}");
  // A collection not planned yet cannot give a bound.
  join.extract_names = {"a"};
  EXPECT_EQ(generate(cmp("=", qfld("a", "x"), qfld("b", "y")), join), "no spans");
  // Tests of the partner's fields say nothing about this collection's documents.
  join.extract_names = {"b", "a"};
  // Here b's field is the tested side, not the bound. A path taken from it must not turn into a
  // span on a's own field of the same name.
  EXPECT_EQ(generate(is_null(qfld("b", "y")), join), "no spans");
  EXPECT_EQ(generate(between(qfld("b", "y"), num(1), num(2)), join), "no spans");
  EXPECT_EQ(generate(in_(qfld("b", "y"), {num(1), num(2)}), join), "no spans");
  EXPECT_EQ(generate(like(qfld("b", "y"), str("ab%")), join), "no spans");
  // Declared CRDT fields get no span.
  Options typed;
  typed.typed_fields = std::set<std::string, std::less<>>{"x"};
  // The term on x is left out and the one on y still narrows the scan.
  EXPECT_EQ(generate(and_({cmp("=", x(), num(1)), cmp("=", y(), num(2))}), typed), "{`y`: [2, 2]}");
  // The declaration is by top-level name, so x also rules out the nested path x.a.
  EXPECT_EQ(generate(cmp("=", fld(std::vector<std::string>{"x", "a"}), num(1)), typed), "no spans");
}

TEST(SpanGeneratorTest, Negation) {
  // NOT is pushed into the operand: > becomes <=, a double NOT cancels, and BETWEEN 1 AND 5
  // becomes below 1 or above 5. NOT IN needs the value to differ from each member, so it is an And
  // with one Or per distinct value. Where the operand cannot be turned round, the result is to
  // give up, even in forms that merely yield no spans without the NOT, such as x[0] IN (1). The
  // range for NOT IS MISSING ends at MISSING, which sorts after the other values.
  const Case cases[] = {
      {"NOT x > 5", not_(cmp(">", x(), num(5))), "{`x`: (-inf, 5]}"},
      {"NOT NOT x > 5", not_(not_(cmp(">", x(), num(5)))), "{`x`: (5, +inf)}"},
      {"NOT x = 4", not_(cmp("=", x(), num(4))), "Or({`x`: (-inf, 4)}, {`x`: (4, +inf)})"},
      {"NOT x <> 4", not_(cmp("<>", x(), num(4))), "{`x`: [4, 4]}"},
      {"NOT x IN (1, 2)", not_(in_(x(), {num(2), num(1)})),
       "And(Or({`x`: (-inf, 1)}, {`x`: (1, +inf)}), Or({`x`: (-inf, 2)}, {`x`: (2, +inf)}))"},
      {"NOT x IN [2, 1, 2]", not_(in_array(x(), {Value(2), Value(1), Value(2)})),
       "And(Or({`x`: (-inf, 1)}, {`x`: (1, +inf)}), Or({`x`: (-inf, 2)}, {`x`: (2, +inf)}))"},
      {"NOT x[0] IN (1)", not_(in_(at(x(), 0), {num(1)})), "give up"},
      {"NOT x BETWEEN 1 AND 5", not_(between(x(), num(1), num(5))), "Or({`x`: (-inf, 1)}, {`x`: (5, +inf)})"},
      {"NOT x BETWEEN y AND 5", not_(between(x(), y(), num(5))), "give up"},
      {"NOT x IS NULL", not_(is_null(x())), "Or({`x`: (-inf, null)}, {`x`: (null, +inf)})"},
      {"NOT x IS NOT NULL", not_(is_not_null(x())), "{`x`: [null, null]}"},
      {"NOT x IS NOT MISSING", not_(is_not_missing(x())), "{`x`: [MISSING, MISSING]}"},
      {"NOT x IS MISSING", not_(is_missing(x())), "{`x`: (-inf, MISSING)}"},
      {"NOT (a AND b)", not_(and_({cmp("=", x(), num(1)), cmp("=", y(), num(1))})), "give up"},
      {"NOT x LIKE 'a%'", not_(like(x(), str("a%"))), "give up"},
  };
  expect_all(cases);
  Options plain;
  plain.complex_bounds = false;
  // The negation needs the IS NOT MISSING range, which complex_bounds switches off. Under NOT that
  // gives up, while the plain test on the next line just adds no spans.
  EXPECT_EQ(generate(not_(is_missing(x())), plain), "give up");
  EXPECT_EQ(generate(is_not_missing(x()), plain), "no spans");
  Options short_lists;
  short_lists.max_inlist = 1;
  // An overlong list is skipped with success, even under NOT.
  EXPECT_EQ(generate(not_(in_(x(), {num(2), num(1)})), short_lists), "no spans");
}

TEST(SpanGeneratorTest, Shapes) {
  // IN members are sorted and de-duplicated by value: 1.0 and 1 compare equal, and in [3, 1.0, 1]
  // the 1.0 is the one kept. A single member gives a plain span map, not an Or of one. A member
  // that cannot be a bound, as in (1, y), gives up, because documents matching through it could
  // lie outside the other members' spans.
  const Case cases[] = {
      {"x IN (3, 1, 3)", in_(x(), {num(3), num(1), num(3)}), "Or({`x`: [1, 1]}, {`x`: [3, 3]})"},
      {"x IN [3, 1.0, 1]", in_array(x(), {Value(3), Value(1.0), Value(1)}), "Or({`x`: [1.0, 1.0]}, {`x`: [3, 3]})"},
      {"x IN (1)", in_(x(), {num(1)}), "{`x`: [1, 1]}"},
      {"x IN (1, y)", in_(x(), {num(1), y()}), "give up"},
      {"x IN y", SE(SE::InExpr(x(), y())), "no spans"},
      {"x[0] IN (1)", in_(at(x(), 0), {num(1)}), "no spans"},
      {"x IS NULL", is_null(x()), "{`x`: [null, null]}"},
      {"x IS NOT NULL", is_not_null(x()), "Or({`x`: (-inf, null)}, {`x`: (null, +inf)})"},
      {"x IS MISSING", is_missing(x()), "{`x`: [MISSING, MISSING]}"},
      {"x IS NOT MISSING", is_not_missing(x()), "{`x`: (-inf, MISSING)}"},
      {"x[0] IS NULL", is_null(at(x(), 0)), "{`x`: (-inf, +inf)}"},
      {"1 IS NULL", is_null(num(1)), "no spans"},
      {"x BETWEEN 1 AND 5", between(x(), num(1), num(5)), "{`x`: [1, 5]}"},
      {"x BETWEEN 1 AND y", between(x(), num(1), y()), "no spans"},
      {"a bare field", x(), "{`x`: (-inf, +inf)}"},
      {"TRUE", boolean(true), "no spans"},
      {"a function", call("lower", {x()}), "no spans"},
  };
  expect_all(cases);
  Options short_lists;
  // The limit counts members as written: (3, 1, 3) has two distinct values, which would fit, but
  // three entries, which do not.
  short_lists.max_inlist = 2;
  EXPECT_EQ(generate(in_(x(), {num(3), num(1), num(3)}), short_lists), "no spans");
  EXPECT_EQ(generate(in_array(x(), {Value(3), Value(1), Value(3)}), short_lists), "no spans");
}

TEST(SpanGeneratorTest, AndOr) {
  const SE x1 = cmp("=", x(), num(1));
  const SE y2 = cmp("=", y(), num(2));
  // An OR with lower(y) gives up because a document matching on that side may have any x, whereas
  // OR TRUE succeeds without spans. An alternative with an empty range also makes the whole OR
  // give up, although x = 1 alone is usable. In a conjunction the position of the OR changes the
  // shape of the tree: x > 0 and x < 9 merge into (0, 9) when both follow it, but stay in separate
  // maps when it stands between them.
  const Case cases[] = {
      {"x = 1 OR lower(y)", or_({x1, call("lower", {y()})}), "give up"},
      {"x = 1 OR TRUE", or_({x1, boolean(true)}), "no spans"},
      {"x = 1 OR y = 2", or_({x1, y2}), "Or({`x`: [1, 1]}, {`y`: [2, 2]})"},
      {"nested ORs are spliced", or_({x1, or_({y2, cmp("=", x(), num(3))})}),
       "Or({`x`: [1, 1]}, {`y`: [2, 2]}, {`x`: [3, 3]})"},
      // The OR takes the span map built so far with it; the later spans make a new map.
      {"AND with an OR", and_({cmp(">", x(), num(0)), or_({x1, y2}), cmp("<", x(), num(9))}),
       "And(And({`x`: (0, +inf)}, Or({`x`: [1, 1]}, {`y`: [2, 2]})), {`x`: (-inf, 9)})"},
      {"OR first", and_({or_({x1, y2}), cmp(">", x(), num(0)), cmp("<", x(), num(9))}),
       "And(Or({`x`: [1, 1]}, {`y`: [2, 2]}), {`x`: (0, 9)})"},
      {"AND leaves out what it cannot use", and_({call("lower", {y()}), x1}), "{`x`: [1, 1]}"},
      {"AND of nothing usable", and_({call("lower", {y()}), cmp("=", x(), y())}), "no spans"},
      {"OR of ANDs", or_({and_({x1, y2}), and_({cmp(">", x(), num(5)), cmp("<", x(), num(7))})}),
       "Or({`x`: [1, 1], `y`: [2, 2]}, {`x`: (5, 7)})"},
      {"an alternative gives up", or_({x1, and_({cmp(">", x(), num(5)), cmp("<", x(), num(3))})}), "give up"},
      {"x <> 4 AND y = 2", and_({cmp("<>", x(), num(4)), y2}), "And(Or({`x`: (-inf, 4)}, {`x`: (4, +inf)}), {`y`: [2, 2]})"},
  };
  expect_all(cases);
}

TEST(SpanGeneratorTest, SuccessiveCallsCombine) {
  // One generator for both calls, since the point is what the second call does with the spans of
  // the first.
  SpanGenerator g;
  g.alias = "c";
  // ASSERT, because after a failure the text compared below would mean nothing.
  ASSERT_TRUE(g.get_spans(cmp("=", x(), num(1))));
  ASSERT_TRUE(g.get_spans(or_({cmp("=", y(), num(1)), cmp("=", y(), num(2))})));
  // The calls combine as a conjunction: the first map and the new Or become members of an And.
  EXPECT_EQ(g.spans->to_string(), "And({`x`: [1, 1]}, Or({`y`: [1, 1]}, {`y`: [2, 2]}))");
  // A span map set aside by a later call cannot take a single span any more.
  EXPECT_FALSE(g.add_span(zql_shared::IndexPath::top_level("z"), PlannedSpan{}));
}

TEST(SpanGeneratorTest, LikePrefix) {
  // The prefix runs to the first unescaped wildcard, and the high bound is that prefix with its
  // last character raised: "ab" gives ["ab", "ac"). With # as escape, a#_b_ has the prefix "a_b".
  // A final non-ASCII character is not raised; it is dropped from the high bound and the character
  // before it is raised, so the range widens to end at "b". With no ASCII character to raise there
  // is no span. DEL, 0x7F, is raised to U+0080, two bytes in UTF-8.
  const Case cases[] = {
      {"x LIKE 'ab%'", like(x(), str("ab%")), "{`x`: [\"ab\", \"ac\")}"},
      {"escaped wildcard", like(x(), str("a\\%b%")), "{`x`: [\"a%b\", \"a%c\")}"},
      {"own escape", like(x(), str("a#_b_"), false, false, str("#")), "{`x`: [\"a_b\", \"a_c\")}"},
      {"no wildcard", like(x(), str("ab")), "{`x`: [\"ab\", \"ac\")}"},
      {"'%b' has no prefix", like(x(), str("%b")), "no spans"},
      {"'_b' has no prefix", like(x(), str("_b")), "no spans"},
      {"ILIKE", like(x(), str("ab%"), true), "no spans"},
      // A SIMILAR TO pattern is a regular expression: 'ab|cd' matches "cd", which no prefix
      // range starting at "ab" holds.
      {"SIMILAR TO", like(x(), str("ab|cd"), false, true), "no spans"},
      {"SIMILAR TO with a wildcard", like(x(), str("ab%"), false, true), "no spans"},
      {"non-ASCII last character", like(x(), str("a\xC3\xA9%")), "{`x`: [\"a\xC3\xA9\", \"b\")}"},
      {"only non-ASCII characters", like(x(), str("\xC3\xA9%")), "no spans"},
      {"DEL raised past ASCII", like(x(), str("a\x7F%")), "{`x`: [\"a\x7F\", \"a\xC2\x80\")}"},
      {"pattern computed now", like(x(), call("||", {str("a"), str("b%")})), "{`x`: [\"ab\", \"ac\")}"},
      {"pattern from the document", like(x(), y()), "no spans"},
      {"number pattern", like(x(), num(1)), "no spans"},
      {"truncated path", like(at(x(), 0), str("ab%")), "{`x`: (-inf, +inf)}"},
  };
  expect_all(cases);
}

// Long IN lists are sorted once and folded into one alternative per distinct value, without any
// pairwise work between the values.
TEST(SpanGeneratorTest, LongInListsStayFast) {
  constexpr int kValues = 20000;
  std::vector<SE> list;
  Value::Array array;
  // Counting down modulo 10000 gives 0, 9999, ..., 1 and then the same again, so the input is
  // unsorted and holds each value twice.
  for (int i = kValues; i > 0; --i) {
    list.push_back(num(i % (kValues / 2)));
    array.push_back(Value(i % (kValues / 2)));
  }
  // The first two forms give an Or at the top, the negated one an And whose members are themselves
  // Ors.
  for (const SE& p : {in_(x(), list), in_array(x(), array), not_(in_(x(), list))}) {
    const auto start = std::chrono::steady_clock::now();
    SpanGenerator g;
    g.alias = "c";
    ASSERT_TRUE(g.get_spans(p));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto& top = g.spans->node();
    // The list is taken from whichever node is on top; a bare span map there would make std::get
    // throw.
    const auto& alternatives =
        std::holds_alternative<SpanSet::Or>(top) ? std::get<SpanSet::Or>(top).list : std::get<SpanSet::And>(top).list;
    // 20000 entries fold into 10000 alternatives, one per distinct value.
    EXPECT_EQ(alternatives.size(), static_cast<std::size_t>(kValues / 2));
    // The cast drops fractions of a second, so this fails once 20 full seconds have passed.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 20);
  }
}

}  // namespace
}  // namespace zelto::zql::planner::rule_based

// ZQL text -> parser -> converter -> span generator.
namespace zelto::zql::planner::rule_based {
namespace {

namespace ast = zql_shared::ast;

// Values for the named parameters in the query texts. They are known at conversion, so x = :p
// becomes [7, 7] and :pat works as a LIKE prefix.
const resolver::Parameters kParams{{"p", Value(7)}, {"pat", Value("ab%")}};

// Builds a collection term as the parser's syntax tree holds it and resolves it into a scope
// entry. The CRDT types in def travel with it, and spans_of reads them back.
resolver::Collection collection(std::string name, std::optional<std::string> alias, ast::CrdtTypeMap def = {}) {
  ast::Collection term;
  term.name = ast::Ident::from(name);
  if (alias) term.alias = ast::Ident::from(*alias);
  term.def = std::move(def);
  return *resolver::try_from_ast(std::move(term), zql_shared::OnUnknownType::Register, kParams);
}

// The spans of `where` for the scan of `alias`, with `scope` the collections the predicate may name.
std::string spans_of(std::string_view where, std::span<const resolver::Collection> scope, const std::string& alias,
                     std::vector<std::string> planned) {
  // Built on the first call and kept, so it outlives the parsers made from it.
  static const zql_parser::ZeltoQLDialect kDialect;
  auto parser = zql_parser::Parser(kDialect).try_with_sql(where);
  // Each stage's failure is returned as text, so a mismatch shows whether parsing, conversion or
  // span generation went wrong.
  if (!parser) return "parse error";
  auto e = parser->parse_isolated_expr();
  if (!e) return "parse error: " + e.error().to_string();
  auto compiled = resolver::convert(*e, kParams, scope, zql_shared::OnUnknownType::Register);
  if (!compiled) return "error: " + compiled.error().message();
  Options o;
  o.alias = alias;
  o.extract_names = std::move(planned);
  for (const auto& c : scope) {
    // Declared types matter for the scanned collection alone; a join partner's are not copied.
    // Without a declaration typed_fields stays absent.
    if (c.alias == alias && !c.def.empty()) {
      o.typed_fields.emplace();
      for (const auto& [name, type] : c.def) o.typed_fields->insert(name);
    }
  }
  return generate(compiled->expr(), o);
}

TEST(SpanGeneratorTest, FromZqlText) {
  // The counter field n is what makes n > 1 yield no spans below, where x > 5 gets a range.
  ast::CrdtTypeMap def;
  def.emplace("n", ast::CrdtType(ast::CrdtType::Counter{}));
  const std::vector<resolver::Collection> one{collection("cars", "c", def)};
  struct Case {
    std::string_view where;
    std::string want;
  };
  // Both spellings of a negated IN must reach the same tree, as must the list and array forms of
  // IN. With c as the sole collection in scope, the a in a.b is read as a field, so the path is
  // `a`.`b`.
  const Case cases[] = {
      {"x > 5", "{`x`: (5, +inf)}"},
      {"c.x > 5 AND c.x < 10", "{`x`: (5, 10)}"},
      {"x > 5 AND x < 3", "give up"},
      {"5 < x", "{`x`: (5, +inf)}"},
      {"x IN (3, 1, 3)", "Or({`x`: [1, 1]}, {`x`: [3, 3]})"},
      {"x IN [3, 1, 3]", "Or({`x`: [1, 1]}, {`x`: [3, 3]})"},
      {"x <> 4", "Or({`x`: (-inf, 4)}, {`x`: (4, +inf)})"},
      {"NOT (x IN (1, 2))", "And(Or({`x`: (-inf, 1)}, {`x`: (1, +inf)}), Or({`x`: (-inf, 2)}, {`x`: (2, +inf)}))"},
      {"x NOT IN (1, 2)", "And(Or({`x`: (-inf, 1)}, {`x`: (1, +inf)}), Or({`x`: (-inf, 2)}, {`x`: (2, +inf)}))"},
      {"x = 1 OR lower(y) = 'a'", "give up"},
      {"x = 1 OR TRUE", "no spans"},
      {"x LIKE 'ab%'", "{`x`: [\"ab\", \"ac\")}"},
      {"x LIKE :pat", "{`x`: [\"ab\", \"ac\")}"},
      {"x LIKE 'a!%b%' ESCAPE '!'", "{`x`: [\"a%b\", \"a%c\")}"},
      {"x LIKE '%b'", "no spans"},
      {"x ILIKE 'ab%'", "no spans"},
      {"x SIMILAR TO 'ab|cd'", "no spans"},
      {"x IS NOT NULL", "Or({`x`: (-inf, null)}, {`x`: (null, +inf)})"},
      {"x > NULL", "no spans"},
      {"x[0] = 5", "{`x`: (-inf, +inf)}"},
      {"flag", "{`flag`: (-inf, +inf)}"},
      {"x = 2 + 3", "{`x`: [5, 5]}"},
      {"x = :p", "{`x`: [7, 7]}"},
      {"x BETWEEN 1 AND 5", "{`x`: [1, 5]}"},
      {"n > 1", "no spans"},
      {"a.b = 1", "{`a`.`b`: [1, 1]}"},
      {"_id = 'k'", "{`_id`: [\"k\", \"k\"]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(spans_of(c.where, one, "c", {"c"}), c.want) << c.where;

  // A join: the scan of a reads b's field when it runs.
  const std::vector<resolver::Collection> two{collection("as", "a"), collection("bs", "b")};
  EXPECT_EQ(spans_of("a.x = b.y", two, "a", {"b", "a"}), "{`x`: [`b`.`y`, `b`.`y`]}");
  // Bounds of both kinds share one span map: b.y stays an expression for the scan to compute,
  // while 1 is already a value.
  EXPECT_EQ(spans_of("a.x = b.y AND a.z > 1", two, "a", {"b", "a"}), "{`x`: [`b`.`y`, `b`.`y`], `z`: (1, +inf)}");
}

}  // namespace
}  // namespace zelto::zql::planner::rule_based
