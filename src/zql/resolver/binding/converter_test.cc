// ZQL text -> parser -> converter -> the compiled expression's printed form, its value or the
// refusal's exact message.
#include "zql/resolver/binding/converter.h"

#include <gtest/gtest.h>

#include "zql_parser/frame/parser.h"
#include "types/value/value_json.h"
#include "zql/expression/analysis.h"
#include "zql/resolver/binding/collection_resolve.h"
#include "zql_shared/eval_document.h"
#include "zql_shared/eval_visitor.h"

namespace zelto::zql::resolver {
namespace {

namespace ast = zql_shared::ast;
using expression::BindingContext;
using expression::NameBinding;
using expression::evaluate_expr;
using types::Value;
using zql_shared::CompiledExpr;
using zql_shared::OnUnknownType;
using zql_shared::ScalarExpr;
using SE = ScalarExpr;

// gtest's ASSERT macros need a function that returns void, so failures here are recorded with
// EXPECT. An expression that does not parse fails the test with its text and yields a default
// Expr, so the caller still has something to convert.
ast::Expr converter_parse(std::string_view text) {
  static const zql_parser::ZeltoQLDialect kDialect;
  auto parser = zql_parser::Parser(kDialect).try_with_sql(text);
  EXPECT_TRUE(parser.has_value()) << text;
  auto e = parser->parse_isolated_expr();
  EXPECT_TRUE(e.has_value()) << text << ": " << (e ? "" : e.error().to_string());
  return e ? std::move(*e) : ast::Expr();
}

// The printed compiled expression, or "error: " and the refusal's message.
std::string shown(const ConvertResult& r) {
  // Both outcomes share one string type, so a single table can mix converted forms with refusals.
  if (!r) return "error: " + r.error().message();
  return r->expr().to_string();
}

// The converter keeps a reference to its parameters and the builder a pointer, so the map has to
// outlive both; at namespace scope it does. The tests rely on `nope` being absent. No
// ParameterScope is opened in these tests, so `:p` turns up in the results as the literal 7.
const Parameters kParams{{"p", Value(7)}, {"name", Value("x")}};

// Without collections no name can be ambiguous: an unqualified name is simply a field. The
// Register rule gives undeclared fields a definite type. The signature has to match the function
// pointer that expect_all takes.
std::string converted(std::string_view text) { return shown(convert(converter_parse(text), kParams, {}, OnUnknownType::Register)); }
// Differs from `converted` in that aggregates are allowed, as they are for projections. No alias
// and no projection names are given, so plain names resolve the same way in both.
std::string with_aggregates(std::string_view text) {
  return shown(convert_with_formalise(converter_parse(text), std::nullopt, kParams, {}, OnUnknownType::Register, true, nullptr));
}

// Builds the collection through the resolver's own try_from_ast, so its definition has the shape
// the converter meets in a statement. Without an alias the term's alias stays unset and the
// collection goes by its name.
resolver::Collection collection(std::string name, std::optional<std::string> alias, ast::CrdtTypeMap def = {}) {
  ast::Collection term;
  term.name = ast::Ident::from(name);
  if (alias) term.alias = ast::Ident::from(*alias);
  term.def = std::move(def);
  return *resolver::try_from_ast(std::move(term), OnUnknownType::Register, kParams);
}

// `text` is a view, so it must refer to storage that outlives the table; the string literals used
// here do.
struct Case {
  std::string_view text;
  std::string want;
};

// EXPECT lets the table run on after a mismatch, and the source text printed with it tells the
// failing row. `conv` is a plain function pointer, so a lambda with captures cannot be passed.
void expect_all(const std::vector<Case>& cases, std::string (*conv)(std::string_view)) {
  for (const Case& c : cases) EXPECT_EQ(conv(c.text), c.want) << c.text;
}

// Comparing with NULL or MISSING folds to MISSING whatever the other side is. In an AND, false
// beats MISSING in either position, and MISSING beats an operand that is not constant. A constant
// true or NULL inside an AND stays, and an OR keeps its false, so `a OR false` is not reduced to
// `a`.
TEST(ExprConverter, OperatorsFoldAndFlatten) {
  // The printed parentheses reveal the tree: `a + 1 * b` shows the product nested under the sum,
  // while `(a AND b) AND (c AND d)` shows one AND with four operands. Negated forms such as NOT IN
  // and NOT BETWEEN come out as a NOT around the positive form.
  expect_all(
      {
          {"a = 1", "(`a` = 1)"},
          {"a <> 'x'", "(`a` <> \"x\")"},
          {"a = NULL", "MISSING"},
          {"MISSING < a", "MISSING"},
          {"a + 1 * b", "(`a`+(1*`b`))"},
          {"a || 'x'", "(`a`||\"x\")"},
          {"a = 1 AND false", "false"},
          {"b AND MISSING", "MISSING"},
          {"MISSING AND false", "false"},
          {"a = 1 AND MISSING", "MISSING"},
          {"a AND true AND NULL", "(`a` AND true AND null)"},
          {"a OR (b OR c)", "(`a` OR `b` OR `c`)"},
          {"(a AND b) AND (c AND d)", "(`a` AND `b` AND `c` AND `d`)"},
          {"a OR false", "(`a` OR false)"},
          {"NOT NOT a", "NOT (NOT (`a`))"},
          {"a IS NULL", "`a` IS NULL"},
          {"a IS NOT MISSING", "`a` IS NOT MISSING"},
          {"a IN (1, b)", "`a` IN (1,`b`)"},
          {"NOT a IN (1, b)", "NOT (`a` IN (1,`b`))"},
          {"a NOT IN (1, b)", "NOT (`a` IN (1,`b`))"},
          {"a IN tags", "`a` IN `tags`"},
          {"a BETWEEN 1 AND 2", "`a` BETWEEN 1 AND 2"},
          {"a NOT BETWEEN 1 AND 2", "NOT (`a` BETWEEN 1 AND 2)"},
          {"a LIKE 'x%'", "(`a` LIKE \"x%\")"},
          {"a NOT ILIKE 'x%'", "NOT ((`a` ILIKE \"x%\"))"},
          {"a SIMILAR TO 'x!%' ESCAPE '!'", "(`a` SIMILAR TO \"x!%\" ESCAPE \"!\")"},
          {"(a)", "`a`"},
      },
      converted);
}

// Covers which number type a literal ends up with. An unsigned literal is U64, a negated one I64
// while it fits, and F64 beyond that. The limits matter most, since a slip there would silently
// change the type or the value.
TEST(ExprConverter, UnaryMinusFoldsLiterals) {
  // Tests look at debug_string because it carries the type: the printed form of an expression
  // would not tell I64 from F64 or U64 as plainly.
  const auto literal_of = [](std::string_view text) {
    auto r = convert(converter_parse(text), kParams, {}, OnUnknownType::Register);
    EXPECT_TRUE(r.has_value()) << text;
    const auto* l = r->expr().get_if<SE::Literal>();
    EXPECT_NE(l, nullptr) << text;
    // Returned by value, since the literal belongs to `r`, which ends with the lambda.
    return l ? l->value : Value();
  };
  EXPECT_EQ(literal_of("-5").debug_string(), "I64(-5)");
  EXPECT_EQ(literal_of("-(5)").debug_string(), "I64(-5)");
  EXPECT_EQ(literal_of("-9223372036854775807").debug_string(), "I64(-9223372036854775807)");
  // The smallest signed 64-bit integer. Its magnitude 9223372036854775808 is one more than the
  // largest positive I64, so a fold that narrowed the number before applying the sign would miss
  // this case.
  EXPECT_EQ(literal_of("-9223372036854775808").debug_string(), "I64(-9223372036854775808)");
  // The magnitude fits U64 but its negation lies below the I64 range, so the result falls back to
  // a float.
  EXPECT_TRUE(literal_of("-18446744073709551615").is_f64());
  EXPECT_EQ(literal_of("-1.5").debug_string(), "F64(-1.5)");
  // Unary plus leaves the literal as it was: the type stays U64 and does not become signed.
  EXPECT_EQ(literal_of("+7").debug_string(), "U64(7)");
  EXPECT_EQ(literal_of("18446744073709551615").debug_string(), "U64(18446744073709551615)");
  // One past the largest U64, hence a float; the line above is the last value kept as an integer.
  EXPECT_TRUE(literal_of("18446744073709551616").is_f64());
  EXPECT_EQ(literal_of("0xff").debug_string(), "U64(255)");
  EXPECT_EQ(literal_of("0xffffffffffffffff").debug_string(), "U64(18446744073709551615)");
  // Hexadecimal literals have the same limit: sixteen f digits still fit U64, and the next number,
  // 2 to the power 64, becomes a float.
  EXPECT_EQ(literal_of("0x10000000000000000").debug_string(), "F64(1.8446744073709552e+19)");
  // Negation folds numbers only. A field keeps a negation that runs on the row, and a text is
  // refused. Parentheses around a plain number do not matter, so `-(5)` folds, but `-(-5)` is
  // refused, as is one sign directly after another. A hexadecimal number too large for its target
  // type is an error, not a float.
  expect_all(
      {
          {"-a", "-(`a`)"},
          {"-(-5)", "error: -(-5) is not supported"},
          {"-'x'", "error: -'x' is not supported"},
          {"- -a", "error: chaining unary operators (- -a) is not supported"},
          {"+ -a", "error: chaining unary operators (+-a) is not supported"},
          {"0x100000000000000000000000000000000", "error: Invalid hexadecimal - number too large to fit in target type"},
      },
      converted);
}

// Special syntax turns into ordinary calls whose argument order differs from the text. SUBSTRING
// counts from 0, so a missing FROM is filled in as 0, while a missing FOR just leaves the third
// argument out. POSITION swaps its operands: the text searched comes first. LEADING and TRAILING
// select a different function instead of passing a flag.
TEST(ExprConverter, TextFormsBecomeCalls) {
  expect_all(
      {
          {"SUBSTRING(s FOR 3)", "substr(`s`,0,3)"},
          {"SUBSTRING(s FROM 2)", "substr(`s`,2)"},
          {"SUBSTRING(s FROM 2 FOR 3)", "substr(`s`,2,3)"},
          {"SUBSTRING(s)", "substr(`s`,0)"},
          {"POSITION('a' IN s)", "pos(`s`,\"a\")"},
          {"TRIM(LEADING 'x' FROM s)", "ltrim(`s`,\"x\")"},
          {"TRIM(TRAILING 'y' FROM s)", "rtrim(`s`,\"y\")"},
          {"TRIM(s)", "trim(`s`)"},
          {"TRIM(BOTH 'x' FROM s)", "`trim`(`s`,\"x\")"},
      },
      converted);
}

// Function names match in any letter case and print in lower case. For ordinary functions DISTINCT
// and argument names are dropped. A dotted name is looked up as a whole, which is why the message
// quotes `a.b`. `count` is known but refused, because `converted` does not allow aggregates.
TEST(ExprConverter, FunctionCalls) {
  expect_all(
      {
          {"LOWER(a)", "lower(`a`)"},
          {"upper(DISTINCT x)", "upper(`x`)"},
          {"nosuch(1)", "error: Function \"nosuch\" not found"},
          {"a.b(1)", "error: Function \"a.b\" not found"},
          {"lower(1, 2, 3)", "error: Wrong number of arguments for function lower(): 3"},
          {"lower(*)", "error: Forbidden: Wildcard function arguments"},
          {"lower(x => a)", "lower(`a`)"},
          {"count(x)", "error: Forbidden: Use of aggregates limited to projections, HAVING and ORDER BY clauses"},
      },
      converted);
}

// `count(*)` becomes a count of the constant true, which has a value on every row; no other
// aggregate tried here accepts a wildcard. Nesting is found at depth too: in `sum(1 + max(x))` the
// inner aggregate sits under an addition. The arity message gives the number found, 0 as well as
// 2.
TEST(ExprConverter, Aggregates) {
  expect_all(
      {
          {"count(*)", "count(true)"},
          {"COUNT(DISTINCT x)", "count(distinct`x`)"},
          {"mid(x)", "mid(`x`)"},
          {"median(x)", "median(`x`)"},
          {"sum(*)", "error: Forbidden: Wildcard aggregate expressions"},
          {"sum(c.*)", "error: Forbidden: Wildcard aggregate expressions"},
          {"count(c.*)", "error: Forbidden: Qualified wildcard (.*) in aggregate expression"},
          {"sum(max(x))", "error: Forbidden: Nested aggregates"},
          {"sum(1 + max(x))", "error: Forbidden: Nested aggregates"},
          {"count(a, b)", "error: Aggregate count requires one argument, found 2"},
          {"count()", "error: Aggregate count requires one argument, found 0"},
          {"max(x) OVER ()", "error: max(x) OVER () is not supported"},
      },
      with_aggregates);
  // A deterministic-only conversion refuses aggregates even where they would be allowed.
  EXPECT_EQ(shown(convert_to_literal(converter_parse("count(1)"), kParams, {}, OnUnknownType::Register)),
            "error: Forbidden: Use of aggregates limited to projections, HAVING and ORDER BY clauses");
}

// Constructors made of constants fold to one literal, and duplicate keys or keys that are not
// texts are refused during that fold. One entry that is not constant, such as `x`, keeps the whole
// constructor for evaluation and skips those checks, so `{'a': x, 'a': 1}` and `{1: x}` convert.
TEST(ExprConverter, Constructors) {
  expect_all(
      {
          {"[1, 'b', NULL]", "[1,\"b\",null]"},
          {"[1, x]", "[1,`x`]"},
          {"[]", "[]"},
          {"{'a': 1, 'b': [true]}", "{\"a\":1,\"b\":[true]}"},
          {"{'a': 1, 'a': 2}", "error: a is a duplicate object key"},
          {"{1: 2}", "error: Expected 1 to be a string because it is an object key"},
          // Keys out of order come out sorted; of several refusals the one met first reading
          // from the left is given: the earliest repeat (not the key that sorts first), or a
          // key that is not a text written before any repeat.
          {"{'z': 1, 'f10': 2, 'f2': 3, 'a': 4}", "{\"a\":4,\"f10\":2,\"f2\":3,\"z\":1}"},
          {"{'b': 1, 'a': 2, 'b': 3, 'a': 4}", "error: b is a duplicate object key"},
          {"{'b': 1, 'a': 2, 'a': 3, 'b': 4}", "error: a is a duplicate object key"},
          {"{'a': 1, 2: 3, 'a': 4}", "error: Expected 2 to be a string because it is an object key"},
          {"{'a': 1, 'a': 2, 3: 4}", "error: a is a duplicate object key"},
          {"{'a': x, 'a': 1}", "{\"a\":`x`,\"a\":1}"},
          {"{1: x}", "{1:`x`}"},
      },
      converted);
  // One literal, not a constructor.
  auto r = convert(converter_parse("[1, 'b', NULL]"), kParams, {}, OnUnknownType::Register);
  ASSERT_TRUE(r.has_value());
  // A folded literal and a constructor both print in brackets, so the strings above cannot tell
  // them apart; the node type can.
  EXPECT_NE(r->expr().get_if<SE::Literal>(), nullptr);
  r = convert(converter_parse("[1, x]"), kParams, {}, OnUnknownType::Register);
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->expr().get_if<SE::DynamicArrayLiteral>(), nullptr);
}

// The converted forms mean what the text says: evaluated against one plain document.
TEST(ExprConverter, ConvertedFormsEvaluate) {
  // One field per shape the cases need: a text, a number, an array and a nested object. `n` is 5
  // and `tags` has two entries, which fixes the indexes 0 and 1 used below.
  const types::Value::Object doc{{"_id", Value("d1")},
                                 {"s", Value("hello")},
                                 {"n", Value(5)},
                                 {"tags", Value::array({Value("x"), Value("y")})},
                                 {"o", Value::object({{"k", Value::array({Value(10), Value(20)})}})}};
  // The two prefixes tell at which stage a case failed: "error" for conversion, "eval error" for
  // evaluation.
  const auto eval = [&](std::string_view text) -> std::string {
    auto r = convert(converter_parse(text), kParams, {}, OnUnknownType::LatestVariant);
    if (!r) return "error: " + r.error().message();
    auto v = evaluate_expr(r->expr(), doc, nullptr);
    if (!v) return "eval error: " + v.error().message();
    // MISSING has no JSON form, so it is tested for first and spelled out; a NULL result would
    // print as null and stay distinguishable.
    return v->is_missing() ? std::string("MISSING") : types::to_json_string(*v->get());
  };
  // Positions count from 0: `SUBSTRING(s FROM 1 FOR 3)` of "hello" is "ell", and the first "l" is
  // at 2. TRIM takes a set of characters, so 'ho' removes the "h" in front and the "o" at the end.
  // BETWEEN includes its upper bound, as 5 lies between 1 and 5. An index past the end gives
  // MISSING, not an error. In the searched CASE, 5 > 9 fails and 5 > 4 holds, giving "mid".
  const std::vector<Case> cases{
      {"SUBSTRING(s FOR 3)", "\"hel\""},
      {"SUBSTRING(s FROM 1 FOR 3)", "\"ell\""},
      {"POSITION('l' IN s)", "2"},
      {"TRIM(LEADING 'h' FROM s)", "\"ello\""},
      {"TRIM(BOTH 'ho' FROM s)", "\"ell\""},
      {"-n", "-5"},
      {"n * 2 + 1", "11"},
      {"o.k[1]", "20"},
      {"o.['k'][0]", "10"},
      {"o.k[5]", "MISSING"},
      {"_id", "\"d1\""},
      {"ANY v IN tags SATISFIES v = 'y' END", "true"},
      {"EVERY v IN tags SATISFIES v = 'y' END", "false"},
      {"ARRAY i FOR i:v IN tags END", "[0,1]"},
      {"OBJECT v: i FOR i:v IN tags WHEN i > 0 END", "{\"y\":1}"},
      {"CASE n WHEN 5 THEN 'five' ELSE 'other' END", "\"five\""},
      {"CASE WHEN n > 9 THEN 'big' WHEN n > 4 THEN 'mid' END", "\"mid\""},
      {"n BETWEEN 1 AND 5 AND s LIKE 'he%' AND s NOT ILIKE 'X%'", "true"},
      {"n IN (1, 5) AND NOT 'z' IN tags", "true"},
      {"{'a': n, 'b': [s, :p]}", "{\"a\":5,\"b\":[\"hello\",7]}"},
      {"nothing IS MISSING AND n IS NOT NULL", "true"},
  };
  // A loop of its own, since `eval` captures the document and so does not convert to the function
  // pointer expect_all takes.
  for (const Case& c : cases) EXPECT_EQ(eval(c.text), c.want) << c.text;
}

// The converted children come off a stack, so a slip in the order would swap conditions with
// results or reverse the pairs. Distinct names and numbers in each position make such a swap
// visible.
TEST(ExprConverter, CaseKeepsPairsInOrder) {
  auto r = convert(converter_parse("CASE WHEN a THEN 1 WHEN b THEN 2 ELSE 3 END"), kParams, {}, OnUnknownType::Register);
  ASSERT_TRUE(r.has_value());
  const auto* c = r->expr().get_if<SE::Case>();
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->simple.has_value());
  // Asserted, not merely expected, because the lines below index into the list.
  ASSERT_EQ(c->when_then.size(), 2u);
  EXPECT_EQ(c->when_then[0].when->to_string(), "`a`");
  EXPECT_EQ(c->when_then[0].then->to_string(), "1");
  EXPECT_EQ(c->when_then[1].when->to_string(), "`b`");
  EXPECT_EQ(c->when_then[1].then->to_string(), "2");
  ASSERT_TRUE(c->case_else.has_value());
  EXPECT_EQ((*c->case_else)->to_string(), "3");

  // With an operand after CASE the first child belongs in `simple` and must not be taken for a
  // WHEN. Without an ELSE `case_else` stays empty instead of holding a NULL literal.
  r = convert(converter_parse("CASE x WHEN 1 THEN 'one' END"), kParams, {}, OnUnknownType::Register);
  ASSERT_TRUE(r.has_value());
  // Fetched again because the assignment to `r` replaced the expression that `c` pointed into.
  c = r->expr().get_if<SE::Case>();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->simple.has_value());
  EXPECT_EQ((*c->simple)->to_string(), "`x`");
  ASSERT_EQ(c->when_then.size(), 1u);
  EXPECT_EQ(c->when_then[0].then->to_string(), "\"one\"");
  EXPECT_FALSE(c->case_else.has_value());
}

// The tree is built by hand: `when_then` is a flat list in which conditions and results alternate,
// so a single entry is a WHEN without its THEN. The converter must refuse it before pairing the
// entries up.
TEST(ExprConverter, OddCaseListIsRefused) {
  ast::Expr::Case c;
  c.when_then.push_back(ast::Expr::identifier("a"));
  auto r = convert(ast::Expr(std::move(c)), kParams, {}, OnUnknownType::Register);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Unexpected AST expression CASE with mismatched arguments");
}

// The refusal quotes the expression as the syntax tree prints it, except for `.*`, which has a
// fixed message. IS NULL and IS MISSING convert, whereas the tests against TRUE and FALSE do not.
TEST(ExprConverter, RefusedNodes) {
  expect_all(
      {
          {"a IS TRUE", "error: a IS TRUE is not supported"},
          {"a IS NOT FALSE", "error: a IS NOT FALSE is not supported"},
          {"a.*", "error: .* in expressions is not supported"},
          {"a IS DISTINCT FROM b", "error: a IS DISTINCT FROM b is not supported"},
          {"(a, b)", "error: (a, b) is not supported"},
          {"EXISTS (SELECT * FROM c)", "error: EXISTS (SELECT * FROM c) is not supported"},
      },
      converted);
}

// The argument's value replaces the name, but the arithmetic around it is left alone: `:p + 1`
// gives `(7+1)`, not 8. A missing argument is reported with its quoting as written.
TEST(ExprConverter, Parameters) {
  expect_all(
      {
          {":p + 1", "(7+1)"},
          {":name", "\"x\""},
          {":nope", "error: Parameter nope was not provided"},
          {":`nope`", "error: Parameter `nope` was not provided"},
      },
      converted);
  EXPECT_EQ(shown(from_permission(converter_parse("_id = :p"))), "error: Forbidden: Parameters are not supported.");
  // The same message as for `:p`: the refusal concerns the use of a parameter at all, not whether
  // an argument of that name exists.
  EXPECT_EQ(shown(from_permission(converter_parse("_id = :nope"))), "error: Forbidden: Parameters are not supported.");
}

TEST(ExprConverter, PermissionsReadOnlyTheDocumentId) {
  EXPECT_EQ(shown(from_permission(converter_parse("_id = 'abc'"))), "(`_id` = \"abc\")");
  EXPECT_EQ(shown(from_permission(converter_parse("x = 'abc'"))),
            "error: Forbidden: Path(s) that refer to a field other than the document id are forbidden.");
  // `_id` alone would be accepted; it is `clock()` that fails, because a permission must give the
  // same answer for the same document id.
  EXPECT_EQ(shown(from_permission(converter_parse("_id = clock()"))), "error: Forbidden: Inconsistent functions");
}

// Here constant expressions are evaluated during conversion, so `1 + 2` becomes 3 where `convert`
// would keep the sum. An expression that needs a document, such as `a + 1`, cannot be evaluated
// and is refused.
TEST(ExprConverter, ConvertToLiteralFolds) {
  const auto lit = [](std::string_view text) { return shown(convert_to_literal(converter_parse(text), kParams, {}, OnUnknownType::Register)); };
  EXPECT_EQ(lit("1 + 2"), "3");
  EXPECT_EQ(lit("upper('ab')"), "\"AB\"");
  EXPECT_EQ(lit("[1, :p]"), "[1,7]");
  EXPECT_EQ(lit("MISSING"), "error: Expected MISSING to be a literal or to statically evaluate to a value");
  // The message names the inner MISSING, not the array around it: the element that has no value is
  // what fails.
  EXPECT_EQ(lit("[1, MISSING]"), "error: Expected MISSING to be a literal or to statically evaluate to a value");
  EXPECT_EQ(lit("a + 1"), "error: Expected (a + 1) to be a literal or to statically evaluate to a value");
  // Refused during conversion by the test for determinism, hence a different message from that of
  // an expression that fails to evaluate.
  EXPECT_EQ(lit("clock()"), "error: Forbidden: Inconsistent functions");
  // A dynamic path converts without the deterministic test; its evaluation then refuses it.
  EXPECT_EQ(lit("{'a': 1}.['a']"),
            "error: Expected {'a': 1}.['a'] to be a literal or to statically evaluate to a value");

  auto r = convert_to_literal(converter_parse("1 + 2"), kParams, {}, OnUnknownType::Register);
  ASSERT_TRUE(r.has_value());
  // Compares the node itself, which the printed "3" does not pin down.
  EXPECT_EQ(r->expr(), SE::literal(Value(3)));
  // The hash is cached on demand; conversion leaves the cache empty.
  EXPECT_FALSE(r->cached_hash().get().has_value());
}

TEST(ExprConverter, DocumentIdAndTopPaths) {
  auto r = convert(converter_parse("_id = 'x' AND a = 1 AND b.c = 2"), kParams, {}, OnUnknownType::Register);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->expr().to_string(), "((`_id` = \"x\") AND (`a` = 1) AND (`b`.`c` = 2))");
  const auto& top = r->inner().only_top_paths;
  // Two entries for three conditions: `b.c` is recorded under its first part `b`, and `_id` is
  // left out.
  EXPECT_EQ(top.size(), 2u);
  EXPECT_EQ(top.at("a"), types::CrdtType::Register);
  EXPECT_EQ(top.at("b"), types::CrdtType::Register);
  // The guard is the part of the AND that depends on the document id alone, here the first of
  // three conditions. It can be true or false before other fields are known.
  ASSERT_TRUE(r->inner().id_guard.has_value());
  EXPECT_EQ(r->inner().id_guard->to_string(), "(`_id` = \"x\")");
  EXPECT_EQ(r->inner().on_unknown_type, OnUnknownType::Register);
  EXPECT_FALSE(r->cached_hash().get().has_value());

  // Variables of an array search enter the map too; the document id never does.
  r = convert(converter_parse("ANY v IN tags SATISFIES v = _id END"), kParams, {}, OnUnknownType::LatestVariant);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->inner().only_top_paths.size(), 2u);
  // The entry exists but holds no type, since LatestVariant leaves an undeclared name untyped;
  // `at` would throw if `v` were absent.
  EXPECT_EQ(r->inner().only_top_paths.at("v"), std::nullopt);
  EXPECT_TRUE(r->inner().only_top_paths.contains("tags"));
  EXPECT_EQ(r->inner().on_unknown_type, OnUnknownType::LatestVariant);
}

TEST(ExprConverter, ArraySearchAndTransformBindTheirVariables) {
  auto r = convert(converter_parse("ANY i:v IN tags SATISFIES v = i END"), kParams, {}, OnUnknownType::Register);
  ASSERT_TRUE(r.has_value());
  const auto* s = r->expr().get_if<SE::ArraySearch>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->name, std::optional<std::string>("i"));
  EXPECT_EQ(s->var, "v");
  // Compared as nodes, because a variable and a field of the same name both print as `v`. The
  // empty first part of a BindingRef marks a variable of the search, as opposed to a name handed
  // in by the caller.
  EXPECT_EQ(*s->condition, SE::comparison("=", SE(SE::BindingRef{"", "v"}), SE(SE::BindingRef{"", "i"})));
  // The source is resolved as a field, not as a variable of the search.
  EXPECT_NE(s->expr->get_if<SE::MaterializeCrdt>(), nullptr);

  // `k` occurs in two roles: after FOR it names the index variable, and before the colon it is an
  // expression that refers to that variable and supplies the key of the result.
  r = convert(converter_parse("OBJECT k: v * 2 FOR k:v IN o WHEN v > 1 END"), kParams, {}, OnUnknownType::Register);
  ASSERT_TRUE(r.has_value());
  const auto* t = r->expr().get_if<SE::ArrayObjectTransform>();
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->n_expr.has_value());
  // The outer `*` opens the optional and the inner one follows the pointer to the expression.
  EXPECT_EQ(**t->n_expr, SE(SE::BindingRef{"", "k"}));
  EXPECT_EQ(t->v_expr->to_string(), "(`v`*2)");
  EXPECT_EQ(t->index, std::optional<std::string>("k"));
  EXPECT_EQ(t->source->to_string(), "`o`");
  ASSERT_TRUE(t->condition.has_value());
  EXPECT_EQ((*t->condition)->to_string(), "(`v` > 1)");

  // Outside the search the variable is a field again, also after a failed condition.
  EXPECT_EQ(converted("(ANY v IN tags SATISFIES v END) AND v"), "(ANY v IN `tags` SATISFIES `v` END AND `v`)");
}

TEST(ExprConverter, ScopeIsLeftWhenTheConditionFails) {
  // Built directly instead of through `convert`, so that the converter is still at hand after the
  // failure and its bindings can be inspected.
  auto c = ExprConverterBuilder()
               .all_parameters(kParams)
               .collections({})
               .on_unknown_field_type(OnUnknownType::Register)
               .collection_alias(std::nullopt)
               .build();
  ASSERT_TRUE(c.has_value());
  auto r = c->run(converter_parse("ANY v IN tags SATISFIES nosuch(v) END"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Function \"nosuch\" not found");
  // The scope opened for `v` has to be closed on the failing path too; left open, it would make a
  // later `v` on this converter resolve to a variable that no longer exists.
  EXPECT_EQ(c->bindings().depth(), 0u);
}

// The settings are tested in a fixed order, and each case supplies one more than the last, so the
// name reported moves on by one.
TEST(ExprConverterBuilder, ReportsTheFirstMissingSetting) {
  const std::string prefix =
      "Some must-have fields without reasonable defaults were missed out while building expression converter: "
      "Field not initialized: ";
  EXPECT_EQ(ExprConverterBuilder().build().error().message(), prefix + "all_parameters");
  EXPECT_EQ(ExprConverterBuilder().all_parameters(kParams).build().error().message(), prefix + "collections");
  EXPECT_EQ(ExprConverterBuilder().all_parameters(kParams).collections({}).build().error().message(),
            prefix + "on_unknown_field_type");
  // Leaving the alias out differs from setting it to none, which is why the builder wraps an
  // optional in an optional.
  EXPECT_EQ(ExprConverterBuilder()
                .all_parameters(kParams)
                .collections({})
                .on_unknown_field_type(OnUnknownType::Register)
                .build()
                .error()
                .message(),
            prefix + "collection_alias");
  // The order of the calls has no influence: two settings are given, and the first one missing in
  // the fixed order is still the parameters.
  EXPECT_EQ(ExprConverterBuilder().collection_alias(std::nullopt).collections({}).build().error().message(),
            prefix + "all_parameters");
}

// Names are looked up in the outer index first and then from the outermost scope inwards, so an
// earlier binding wins over a later one. This is the reverse of the usual block scoping.
TEST(BindingContext, SearchOrder) {
  expression::NameIndex outer;
  outer.add({"$$(projection)$$", "x"});
  outer.add({"shadowed", "x"});
  // `outer` is borrowed by pointer and is therefore declared before the context that reads it.
  BindingContext b({}, &outer);
  EXPECT_EQ(b.contains("y"), std::nullopt);
  b.add("inner", "y");  // opens a first scope
  EXPECT_EQ(b.depth(), 1u);
  b.push();
  b.add("", "x");
  b.add("deeper", "y");
  // `x` is bound three times: twice in the outer index, where the entry added first wins, and once
  // in the inner scope, which is not reached.
  EXPECT_EQ(b.contains("x"), std::optional<std::string>("$$(projection)$$"));
  // The first scope's `y` hides the one in the deeper scope.
  EXPECT_EQ(b.contains("y"), std::optional<std::string>("inner"));
  // Unlike function names, bound names are case-sensitive.
  EXPECT_EQ(b.contains("Y"), std::nullopt);
  b.pop();
  b.pop();
  b.pop();  // nothing left to pop
  EXPECT_EQ(b.depth(), 0u);
  EXPECT_EQ(b.contains("y"), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Names against collections.

TEST(ExprConverter, NamesAgainstCollections) {
  ast::CrdtTypeMap def;
  def.emplace("m", ast::CrdtType(ast::CrdtType::Map{{{"r", ast::CrdtType(ast::CrdtType::Register{})}}}));
  def.emplace("n", ast::CrdtType(ast::CrdtType::Counter{}));
  // The two differ on purpose: `cars` has an alias and a definition, `people` has neither and is
  // addressed by its name.
  const std::vector<resolver::Collection> two{collection("cars", "c", def), collection("people", std::nullopt)};
  const std::vector<resolver::Collection> one{collection("cars", "c", def)};
  const auto run = [&](std::string_view text, std::span<const resolver::Collection> cs, std::optional<std::string> alias,
                       OnUnknownType rule = OnUnknownType::Register) {
    return convert_with_formalise(converter_parse(text), std::move(alias), kParams, cs, rule, false, nullptr);
  };
  // Builds the expected node. The path carries the types met on the way, and the definition is
  // what remains below the end of the path: `nested` for `m`, nothing for the counter `n`.
  const auto materialize = [](std::string collection, zql_shared::CrdtPath path, zql_shared::CrdtTypeDef def = {},
                              OnUnknownType rule = OnUnknownType::Register) {
    return SE(SE::MaterializeCrdt{std::move(collection), std::move(path), std::move(def), rule});
  };
  using types::CrdtType;
  const zql_shared::CrdtTypeDef nested{{"r", zql_shared::DeclaredCrdtType::reg()}};

  // One collection, no alias: the field of the only document, typed by the definition.
  auto r = run("m", one, std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->expr(), materialize("", {{"m", CrdtType::Map}}, nested));
  EXPECT_EQ(r->inner().only_top_paths.at("m"), CrdtType::Map);
  r = run("n", one, std::nullopt);
  EXPECT_EQ(r->expr(), materialize("", {{"n", CrdtType::Counter}}));
  r = run("zz", one, std::nullopt, OnUnknownType::LatestVariant);
  // An undeclared field gets no type under LatestVariant; under Register it would be typed
  // Register, as the `people` case below shows.
  EXPECT_EQ(r->expr(), materialize("", {{"zz", std::nullopt}}, {}, OnUnknownType::LatestVariant));

  // Two collections, no alias: a collection's alias is its whole document; other names are ambiguous.
  EXPECT_EQ(shown(run("zz", two, std::nullopt)), "error: Ambiguous reference to field: zz");
  r = run("people", two, std::nullopt);
  ASSERT_TRUE(r.has_value());
  // The empty path stands for the whole document, which a bare collection name refers to.
  EXPECT_EQ(r->expr(), materialize("people", {}));
  r = run("c.m.r", two, std::nullopt);
  ASSERT_TRUE(r.has_value());
  // A whole document keeps its definition when fields are appended.
  EXPECT_EQ(r->expr(), materialize("c", {{"m", CrdtType::Map}, {"r", CrdtType::Register}}, resolver::to_type_def(def)));
  // The entry is the collection's alias `c`, not the field `m`, since the alias is the first part
  // of the path as written.
  EXPECT_EQ(r->inner().only_top_paths.size(), 1u);
  EXPECT_TRUE(r->inner().only_top_paths.contains("c"));
  // A bound name is no field of any collection.
  expression::NameIndex names;
  names.add({"$$(projection)$$", "total"});
  r = convert_with_formalise(converter_parse("total"), std::nullopt, kParams, two, OnUnknownType::Register, false,
                             &names);
  ASSERT_TRUE(r.has_value());
  // Without the handed-in name `total` would be ambiguous between the two collections, like `zz`;
  // the binding is consulted first.
  EXPECT_EQ(r->expr(), SE(SE::BindingRef{"$$(projection)$$", "total"}));

  // An alias: unqualified names belong to it; the alias itself is its whole document.
  r = run("m", two, "c");
  ASSERT_TRUE(r.has_value());
  // The same path and definition as with one collection, but the node names `c`, so it is read
  // from that collection's document.
  EXPECT_EQ(r->expr(), materialize("c", {{"m", CrdtType::Map}}, nested));
  r = run("_id", two, "c");
  EXPECT_EQ(r->expr(), SE(SE::GetDocumentId{"c"}));
  r = run("c", two, "c");
  EXPECT_EQ(r->expr(), materialize("c", {}, resolver::to_type_def(def)));
  r = run("m", two, "people");
  // The definition of `m` belongs to `cars` and must not leak into `people`, where the field is
  // undeclared and takes its type from the rule.
  EXPECT_EQ(r->expr(), materialize("people", {{"m", CrdtType::Register}}));
  r = run("m", two, "elsewhere");
  // An alias that matches no collection is accepted and treated as a document without a
  // definition.
  EXPECT_EQ(r->expr(), materialize("elsewhere", {{"m", CrdtType::Register}}));
}

TEST(ExprConverter, ConvertWithDefUsesTheGivenDefinition) {
  // `m` is declared as a map with no fields, so anything below it is undeclared although `m`
  // itself has a type.
  const zql_shared::CrdtTypeDef def{{"att", zql_shared::DeclaredCrdtType::attachment()},
                                    {"m", zql_shared::DeclaredCrdtType::map({})}};
  auto r = convert_with_def(converter_parse("att.len"), kParams, zql_shared::CrdtMapRef(def), OnUnknownType::Register);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->expr().to_string(), "`att`.`len`");
  // Fields of an attachment get a node of their own, which the printed path does not show.
  EXPECT_NE(r->expr().get_if<SE::AttachmentPath>(), nullptr);
  r = convert_with_def(converter_parse("m.x"), kParams, zql_shared::CrdtMapRef(def), OnUnknownType::LatestVariant);
  ASSERT_TRUE(r.has_value());
  // The declared `m` keeps its type while `x` has none, so the unknown-type rule applies per path
  // step and not to the whole path.
  EXPECT_EQ(r->expr(), SE(SE::MaterializeCrdt{"", {{"m", types::CrdtType::Map}, {"x", std::nullopt}}, {},
                                              OnUnknownType::LatestVariant}));
}

}  // namespace
}  // namespace zelto::zql::resolver
