/*
 * Checks the logical, comparison and membership operators and the function registry against tables
 * of expected outcomes. A table row names its operands and the letter it expects; run evaluates
 * the operator and turns the result into such a letter, with a failure shown as E. The logical,
 * BETWEEN and IN operators are built directly, while the comparisons are fetched from the registry
 * by their operator key. The array membership test shares one context between its calls, and their
 * order matters because a call may leave a stored set for later ones. The last two tests cover
 * lookup by name and the registry's complete contents.
 */
#include "zql_shared/scalar_expr/functions/operators.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "zql_shared/eval_context.h"

namespace zelto::zql_shared::functions {
namespace {

using types::Value;

// Truth values written as in the tables: T, F, N (NULL), M (MISSING).
EvalValue tv(char c) {
  // A letter without a case becomes MISSING, which is how M works; a mistyped letter in a table
  // would therefore also be read as MISSING.
  switch (c) {
    case 'T': return EvalValue(Value(true));
    case 'F': return EvalValue(Value(false));
    case 'N': return EvalValue(Value::null());
  }
  return EvalValue::missing();
}
// MISSING has to be tested first, since the lines after it dereference get(). A value that is
// neither NULL nor a Bool gives '?', a letter no table expects, so such a result fails its row.
char to_tv(const EvalValue& v) {
  if (v.is_missing()) return 'M';
  if (v.get()->is_null()) return 'N';
  if (const bool* b = v.get()->if_bool()) return *b ? 'T' : 'F';
  return '?';
}
// A failure is reduced to E, so tests that care about the message call eval themselves. The
// default null context makes InExpr compare element by element even when it has a key.
char run(const ScalarFunction& f, std::vector<EvalValue> args, const EvalContext* ctx = nullptr) {
  auto r = f.eval(std::move(args), ctx);
  if (!r) return 'E';
  return to_tv(*r);
}

TEST(LogicalOperatorsTest, ThreeValuedTruthTables) {
  // a, b, a AND b, a OR b, NOT a; symmetric in a and b.
  const char* rows[] = {"TTTTF", "TFFTF", "TNNTF", "TMMTF", "FFFFT", "FNFNT", "FMFMT", "NNNNN", "NMMNN", "MMMMM"};
  const And and_op;
  const Or or_op;
  const Not not_op;
  // The ten rows are the unordered pairs of the four values, each value with itself included.
  // "NMMNN" reads: NULL AND MISSING is MISSING, NULL OR MISSING is NULL, NOT NULL is NULL.
  for (const char* r : rows) {
    // Operands are examined from the last, so both orders are run to show that the place of a
    // boolean, NULL or MISSING operand does not change the answer.
    for (bool swap : {false, true}) {
      const char x = swap ? r[1] : r[0];
      const char y = swap ? r[0] : r[1];
      EXPECT_EQ(run(and_op, {tv(x), tv(y)}), r[2]) << x << " AND " << y;
      EXPECT_EQ(run(or_op, {tv(x), tv(y)}), r[3]) << x << " OR " << y;
    }
    EXPECT_EQ(run(not_op, {tv(r[0])}), r[4]) << "NOT " << r[0];
  }
  EXPECT_EQ(run(and_op, {}), 'T');
  EXPECT_EQ(run(or_op, {}), 'F');
  // The closing F is examined first and settles the AND. In the OR below, F leaves the matter
  // open, N is met next, and the M examined last does not displace it.
  EXPECT_EQ(run(and_op, {tv('T'), tv('N'), tv('M'), tv('F')}), 'F');
  EXPECT_EQ(run(or_op, {tv('M'), tv('N'), tv('F')}), 'N');
}

TEST(LogicalOperatorsTest, NonBooleanOperands) {
  const And and_op;
  const Or or_op;
  // Examined from the last operand: a deciding value after the bad one wins.
  EXPECT_EQ(run(and_op, {EvalValue(Value(1)), tv('F')}), 'F');
  EXPECT_EQ(run(or_op, {EvalValue(Value("x")), tv('T')}), 'T');
  // The same kinds of operand as the first AND case with their places exchanged: the number is now
  // examined before F can decide. eval is called directly because run would drop the message.
  auto r = and_op.eval({tv('F'), EvalValue(Value(1))}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Function Implicit bool cast not supported on argument(s) U64(1)");
  EXPECT_EQ(run(Not(), {EvalValue(Value("x"))}), 'E');
  // The array stands last and is examined first, so the FALSE before it is never a way out.
  EXPECT_EQ(run(or_op, {tv('F'), EvalValue(Value::array())}), 'E');
  auto cast = implicit_cast_to_bool(Value(1));
  ASSERT_FALSE(cast);
  EXPECT_EQ(cast.error().kind(), EvalErrorKind::WrongArguments);
}

TEST(ComparisonOperatorsTest, Table) {
  struct Case {
    std::string_view op;
    EvalValue l, r;
    char want;
  };
  // Ne is not the negation of Eq here: 1 against "1" gives MISSING under both. MISSING also wins
  // over NULL whichever side it stands on, and I64(-1) is ordered before U64(0) by numeric value.
  const Case cases[] = {
      {"=", Value(1), Value(1.0), 'T'},
      {"=", Value(1), Value("1"), 'M'},
      {"<>", Value(1), Value("1"), 'M'},
      {"=", Value(), Value(), 'N'},
      {"=", EvalValue::missing(), Value(), 'M'},
      {"<", Value(), EvalValue::missing(), 'M'},
      {"<", Value::i64(-1), Value(0), 'T'},
      {">=", Value("b"), Value("a"), 'T'},
      {"<=", Value(2.5), Value(2), 'F'},
      {">", Value(true), Value(false), 'T'},
      {"<>", Value(Value::Object{{"a", Value(1)}}), Value(Value::Object{{"a", Value(2)}}), 'T'},
      {"=", Value::array({Value(1)}), Value(Value::Object{}), 'M'},
  };
  for (const auto& c : cases) {
    // The second argument selects the operator keys, which a lookup by function name does not
    // find. The assertion after it must be fatal, because f is dereferenced next.
    const ScalarFunction* f = find_function(c.op, true);
    ASSERT_NE(f, nullptr) << c.op;
    EXPECT_EQ(run(*f, {c.l, c.r}), c.want) << c.l.debug_string() << " " << c.op << " " << c.r.debug_string();
  }
}

TEST(ComparisonOperatorsTest, Between) {
  const Between between;
  struct Case {
    EvalValue v, lo, hi;
    char want;
  };
  // Both bounds are inclusive, so 3 lies between 1 and 3. For 5, 1, "x" the low test is TRUE and 5
  // <= "x" then gives MISSING; for 0, 1, "x" the low test is already FALSE and "x" is never
  // compared.
  const Case cases[] = {
      {Value(2), Value(1), Value(3), 'T'},     {Value(3), Value(1), Value(3), 'T'},
      {Value(4), Value(1), Value(3), 'F'},     {Value(0), Value(1), Value(3), 'F'},
      {Value(5), Value(), Value(3), 'N'},      // the high bound is not consulted
      {Value(5), Value(1), Value("x"), 'M'},   {Value(5), Value("a"), Value(9), 'M'},
      {EvalValue::missing(), Value(1), Value(2), 'M'}, {Value(1), Value(1), EvalValue::missing(), 'M'},
      {Value(0), Value(1), Value("x"), 'F'},   // decided by the low bound alone
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(between, {c.v, c.lo, c.hi}), c.want) << c.v.debug_string() << " " << c.lo.debug_string() << " "
                                                         << c.hi.debug_string();
  }
}

std::vector<EvalValue> values(std::initializer_list<EvalValue> l) { return l; }

TEST(MembershipOperatorsTest, InList) {
  const In in;
  // The first value is the needle and the rest is the list. 2 matches nothing in (1, NULL), and
  // the NULL leaves the answer unknown; in the next line a match outweighs the NULL.
  EXPECT_EQ(run(in, values({Value(2), Value(1), Value()})), 'N');
  EXPECT_EQ(run(in, values({Value(1), Value(1), Value()})), 'T');
  EXPECT_EQ(run(in, values({Value(1), Value(1.0)})), 'T');
  EXPECT_EQ(run(in, values({Value(), Value(1)})), 'N');
  EXPECT_EQ(run(in, values({EvalValue::missing(), Value(1)})), 'M');
  EXPECT_EQ(run(in, values({Value(1)})), 'F');
  EXPECT_EQ(run(in, values({Value(3), EvalValue::missing(), Value(3)})), 'T');
  // A MISSING element counts like a NULL one: without a match the answer is NULL, not MISSING.
  // Only a MISSING needle gives MISSING.
  EXPECT_EQ(run(in, values({Value(3), EvalValue::missing()})), 'N');
  // An incomparable element fails even after a match.
  auto r = in.eval(values({Value(1), Value(1), Value("a")}), nullptr);
  // The message quotes the needle together with the whole list, in the order they were passed.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Function IN not supported on argument(s) [U64(1), U64(1), String(\"a\")]");
}

TEST(MembershipOperatorsTest, InArrayWithAndWithoutTheCache) {
  // Both arrays hold a NULL so that the answer for 9 reveals the path taken: comparing elements
  // gives N, probing a set gives F. Five elements are one short of kMinCachedElements, six just
  // reach it.
  const Value five = Value::array({Value(1), Value(2), Value(3), Value(4), Value()});
  const Value six = Value::array({Value(1), Value(2), Value(3), Value(4), Value(5), Value()});
  // This context collects the stored sets for the whole test, so moving a call that fills it
  // changes what the later expectations see.
  const EvalContext ctx("req", "app", "now");
  // The key alone identifies the stored set. Further down, an array of nothing but 7s passed with
  // key 42 still finds 1, because the set built from six answers for it.
  const InExpr keyed(42);
  const InExpr unkeyed(0);
  // Below six elements, or without key or context, the elements are compared one by one.
  EXPECT_EQ(run(keyed, values({Value(9), EvalValue::borrowed(five)}), &ctx), 'N');
  EXPECT_EQ(run(unkeyed, values({Value(9), EvalValue::borrowed(six)}), &ctx), 'N');
  EXPECT_EQ(run(keyed, values({Value(9), EvalValue::borrowed(six)}), nullptr), 'N');
  // No value means no set is stored under 42, so none of the three calls above has filled the
  // context. This must stay ahead of the first call that takes the cached path.
  EXPECT_EQ(ctx.match_in_list(42, Value(1)), std::nullopt);
  // The cached path answers TRUE or FALSE only.
  EXPECT_EQ(run(keyed, values({Value(9), EvalValue::borrowed(six)}), &ctx), 'F');
  EXPECT_EQ(ctx.match_in_list(42, Value(5)), true);
  // The set holds 5 as an integer, yet 5.0 finds it: the probe treats numbers as one kind, as the
  // comparisons do.
  EXPECT_EQ(run(keyed, values({Value(5.0), EvalValue::borrowed(six)}), &ctx), 'T');
  // Later rows answer from the stored set.
  EXPECT_EQ(run(keyed, values({Value(1), EvalValue(Value::array({Value(7), Value(7), Value(7), Value(7), Value(7), Value(7)}))}),
                &ctx),
            'T');
  // A second list has its own set.
  const InExpr other(43);
  const Value strings = Value::array({Value("a"), Value("b"), Value("c"), Value("d"), Value("e"), Value("f")});
  EXPECT_EQ(run(other, values({Value("f"), EvalValue::borrowed(strings)}), &ctx), 'T');
  // A probe with a needle of another kind is simply not found. Compared element by element, the
  // same mixture would fail, as the last expectation of this test shows.
  EXPECT_EQ(run(other, values({Value(1), EvalValue::borrowed(strings)}), &ctx), 'F');
  EXPECT_EQ(run(keyed, values({Value("f"), EvalValue::borrowed(six)}), &ctx), 'F');

  EXPECT_EQ(run(unkeyed, values({EvalValue::missing(), EvalValue::borrowed(six)})), 'M');
  EXPECT_EQ(run(unkeyed, values({Value(), EvalValue::borrowed(six)})), 'N');
  EXPECT_EQ(run(unkeyed, values({Value(1), EvalValue::missing()})), 'M');
  EXPECT_EQ(run(unkeyed, values({Value(1), EvalValue(Value::array())})), 'F');
  auto r = unkeyed.eval(values({Value(1), Value("abc")}), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Function IN not supported on argument(s) [U64(1), String(\"abc\")]");
  EXPECT_EQ(run(unkeyed, values({Value(1), EvalValue(Value::array({Value("x")}))})), 'E');
}

TEST(FunctionRegistryTest, LookupAndCall) {
  for (std::string_view op : {"=", "<>", "<", "<=", ">", ">=", "between: "}) {
    const auto f = FuncName::try_from(op);
    // The bounds 0 to INT32_MAX mean the registry itself puts no useful limit on the operand count
    // of these operators.
    ASSERT_TRUE(f) << op;
    EXPECT_EQ(f->name, op);
    EXPECT_EQ(f->min_args, 0);
    EXPECT_EQ(f->max_args, INT32_MAX);
    EXPECT_TRUE(f->deterministic && f->allows_index_scan_on_args && f->is_read_only);
  }
  EXPECT_FALSE(FuncName::lookup("between: ", false));
  // Capitals are folded for operator keys as well; the colon and the trailing space belong to the
  // key.
  EXPECT_TRUE(FuncName::lookup("BETWEEN: ", true));
  for (std::string_view none : {"AND", "OR", "IS TRUE", "IS NOT TRUE", "IS FALSE", "IS NOT FALSE", "NOT::unary", "~::unary"}) {
    EXPECT_FALSE(FuncName::try_from(none)) << none;
  }
  EXPECT_EQ(find_function("between: ", false), nullptr);

  auto eq = eval_function(*FuncName::try_from("="), {EvalValue(Value(1)), EvalValue(Value(1))}, nullptr, true);
  ASSERT_TRUE(eq);
  EXPECT_EQ(to_tv(*eq), 'T');
  // A reference made without the registry (as a kept statement may hold) is the same reference
  // and evaluates alike; only the reference the lookup made skips the name's hashing.
  FuncName bare = *FuncName::try_from("=");
  bare.function = nullptr;
  // The function pointer takes no part in equality or ordering, so a reference with a null pointer
  // equals the one the lookup returned.
  EXPECT_EQ(bare, *FuncName::try_from("="));
  EXPECT_EQ(bare <=> *FuncName::try_from("="), std::strong_ordering::equal);
  auto bare_eq = eval_function(bare, {EvalValue(Value(1)), EvalValue(Value(2))}, nullptr, true);
  ASSERT_TRUE(bare_eq);
  EXPECT_EQ(to_tv(*bare_eq), 'F');
  auto missing = eval_function(FuncName{"no_such", 0, 0, true, true, true}, {}, nullptr, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Internal unexpected ZQL evaluation error: Could not find function \"no_such\"");
  EXPECT_EQ(FuncName::try_from("=")->debug_string(),
            "FuncName { name: \"=\", min_args: 0, max_args: 2147483647, deterministic: true, "
            "allows_index_scan_on_args: true, is_read_only: true }");
}

// The whole registry as the library publishes it: exactly these 100 names (95 objects, the
// aliases sharing their primary's) and these 14 operator keys, with the two non-deterministic
// functions and the eleven that may turn a MISSING argument into a value. A name added, lost or
// aliased to the wrong object shows here even when its own family's table forgot it.
TEST(FunctionRegistryTest, HoldsExactlyThePublishedNamesAndOperatorKeys) {
  const std::set<std::string_view> names = {
      "request_info", "array_contains", "array_contains_null", "array_length", "array_append", "array_concat",
      "array_flatten", "array_except", "array_intersect", "array_insert", "array_position", "array_remove",
      "array_replace", "array_reverse", "array_sort", "array_union", "array_zip", "coalesce", "decode", "ifmissing",
      "ifmissingornull", "ifnull", "ismissing", "ismissingornull", "isnull", "missingif", "nullif", "nvl",
      "serialize_json", "deserialize_json", "clock", "date_add", "date_cast", "date_diff", "date_format", "date_part",
      "date_range", "date_sub", "date_trunc", "tz_offset", "duration_cast", "duration_format", "abs", "ceil", "floor",
      "round", "sin", "cos", "tan", "asin", "acos", "atan", "atan2", "sinh", "cosh", "tanh", "asinh", "acosh", "atanh",
      "degrees_to_radians", "radians", "radians_to_degrees", "degrees", "object_field", "object_length", "object_keys",
      "object_values", "object_set", "object_unset", "object_concat", "object_rename", "object_content", "object_size",
      "byte_length", "char_length", "character_length", "concat", "contains", "ends_with", "joinstr", "length", "lower",
      "lpad", "ltrim", "pos", "regexp_like", "repeat", "rpad", "rtrim", "split", "starts_with", "substr", "trim",
      "upper", "cast", "is_boolean", "is_number", "is_string", "json_type", "type"};
  // A std::set silently drops repeats, so this count guards the list above: a name written twice
  // there would leave 99.
  ASSERT_EQ(names.size(), 100u);
  std::set<std::string_view> registered;
  std::set<const ScalarFunction*> objects;
  for (const FunctionEntry& e : scalar_functions()) {
    // The set would hide a second registration of a name, hence the check on the insertion result.
    // Objects are counted by address: 100 names less the 5 aliases below leave 95.
    EXPECT_TRUE(registered.insert(e.name).second) << "registered twice: " << e.name;
    objects.insert(e.function);
  }
  EXPECT_EQ(registered, names);
  EXPECT_EQ(objects.size(), 95u);
  const std::pair<std::string_view, std::string_view> aliases[] = {{"ifmissingornull", "coalesce"},
                                                                   {"length", "byte_length"},
                                                                   {"character_length", "char_length"},
                                                                   {"radians", "degrees_to_radians"},
                                                                   {"degrees", "radians_to_degrees"}};
  for (const auto& [alias, primary] : aliases) {
    EXPECT_EQ(find_function(alias, false), find_function(primary, false)) << alias;
  }

  const std::set<std::string_view> not_deterministic = {"clock", "object_field"};
  const std::set<std::string_view> no_index_scan = {"coalesce", "ifmissingornull", "decode",  "ifmissing",
                                                     "ismissing", "ismissingornull", "isnull", "nullif",
                                                     "nvl",      "type",            "json_type"};
  for (std::string_view name : names) {
    // Written in capitals, a name resolves to its lower-case registry key.
    std::string upper(name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto f = FuncName::lookup(upper, false);
    ASSERT_TRUE(f) << name;
    // The reference carries the registry's own key, not the spelling it was looked up with.
    EXPECT_EQ(f->name, name);
    EXPECT_EQ(f->deterministic, !not_deterministic.contains(name)) << name;
    EXPECT_EQ(f->allows_index_scan_on_args, !no_index_scan.contains(name)) << name;
    EXPECT_TRUE(f->is_read_only) << name;
    EXPECT_LE(f->min_args, f->max_args) << name;
  }

  const std::set<std::string_view> operators = {"=", ">", ">=", "<", "<=", "<>", "/",
                                                "-", "%", "*", "+", "-::unary", "||", "between: "};
  std::set<std::string_view> keys;
  for (const FunctionEntry& e : operator_functions()) EXPECT_TRUE(keys.insert(e.name).second) << e.name;
  EXPECT_EQ(keys, operators);
  for (std::string_view key : operators) {
    // None of them can be called by name.
    EXPECT_FALSE(FuncName::lookup(key, false)) << key;
    const auto f = FuncName::try_from(key);
    ASSERT_TRUE(f) << key;
    EXPECT_TRUE(f->deterministic && f->allows_index_scan_on_args) << key;
    EXPECT_EQ(f->max_args, INT32_MAX) << key;
    // "||" is the concat object under another key and brings that function's minimum of 2 with it.
    EXPECT_EQ(f->min_args, key == "||" ? 2 : 0) << key;
  }
  EXPECT_EQ(find_function("||", true), find_function("concat", false));
}

}  // namespace
}  // namespace zelto::zql_shared::functions
