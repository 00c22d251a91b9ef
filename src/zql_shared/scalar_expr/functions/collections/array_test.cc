/*
 * Exercises the array functions by their registered names, through the same lookup and call path
 * the evaluator uses, not through the classes themselves. Most expectations are rows of JSON text
 * that go through run_table: the arguments are parsed, the function is called, and its answer is
 * turned back into text and compared. Separate tests cover what that text cannot show: registered
 * arities, integer kinds, full error messages, untouched operands and the size cap. The last test
 * compares the functions with results computed by a Python script over random arrays.
 */
#include "zql_shared/scalar_expr/functions/collections/array.h"

#include <gtest/gtest.h>

#include "zql_shared/scalar_expr/functions/collections/collection_test_util.h"

namespace zelto::zql_shared::functions {
namespace {

using types::Value;
using namespace collection_test;

// Ties each registered name to its argument bounds and planner flags. The bounds repeat the min
// and max given in the ZELTO_ARRAY_FUNCTION lines of array.h, so changing an arity there means
// changing the row here too.
TEST(ArrayFunctionsTest, Registry) {
  const std::pair<std::string_view, std::pair<int, int>> arities[] = {
      {"array_contains", {2, 2}},         {"array_contains_null", {1, 1}}, {"array_length", {1, 1}},
      {"array_append", {2, INT32_MAX}},   {"array_concat", {2, INT32_MAX}}, {"array_flatten", {2, 2}},
      {"array_except", {2, 2}},           {"array_intersect", {2, INT32_MAX}}, {"array_insert", {3, INT32_MAX}},
      {"array_position", {2, 2}},         {"array_remove", {2, INT32_MAX}}, {"array_replace", {3, 4}},
      {"array_reverse", {1, 1}},          {"array_sort", {1, 1}},          {"array_union", {2, INT32_MAX}},
      {"array_zip", {2, 2}},
  };
  // The name is streamed into every check because all rows share the same assertions, and a bare
  // failure would not tell which function differs.
  for (const auto& [name, bounds] : arities) {
    auto f = FuncName::lookup(name, false);
    // This has to be an ASSERT: the lines below dereference f, which holds nothing when the name
    // is not registered.
    ASSERT_TRUE(f) << name;
    EXPECT_EQ(f->min_args, bounds.first) << name;
    EXPECT_EQ(f->max_args, bounds.second) << name;
    EXPECT_TRUE(f->deterministic) << name;
    EXPECT_TRUE(f->allows_index_scan_on_args) << name;
  }
  // Lookup ignores letter case, so a mixed-case spelling finds the same function.
  EXPECT_TRUE(FuncName::lookup("ARRAY_Length", false));
}

// Results are compared as text, so 1 and 1.0 differ here although the functions treat them as
// equal. That makes visible which of two equal elements survived: the union of [1,1,2] and [2.0,3]
// must give [1,2,3], with the 2 that appeared first and not the later 2.0.
TEST(ArrayFunctionsTest, Computations) {
  // A negative insert position counts from the end and both directions clamp: in [1,2,3], -1 means
  // index 3 - 1 = 2, in front of the 3, while -10 becomes 0 and 10 becomes 3. The optional last
  // argument of array_replace limits replacements from the left, so a limit of 2 on [1,2,1,1]
  // changes the first two 1s and leaves the third. The two one-line array_sort rows with 1 and 1.0
  // show that equal elements keep their input order.
  run_table({
      {"array_zip", {"[1,2,3]", R"(["a"])"}, R"([1,"a",2,3])"},
      {"array_zip", {"[]", "[1]"}, "[1]"},
      {"array_zip", {"[[1]]", "[[2],3]"}, "[[1],[2],3]"},
      {"array_sort", {R"([null,"b",2,true,1.5,"a"])"}, R"([true,1.5,2,"a","b",null])"},
      {"array_sort", {"[1.0,1]"}, "[1.0,1]"},
      {"array_sort", {"[1,1.0]"}, "[1,1.0]"},
      {"array_sort", {R"([{"a":1},[2],"x",[1]])"}, R"(["x",[1],[2],{"a":1}])"},
      {"array_union", {"[1,1,2]", "[2.0,3]"}, "[1,2,3]"},
      {"array_union", {"[null]", "[null,[1]]", "[[1.0]]"}, "[null,[1]]"},
      {"array_concat", {"[1,2]", "[2]"}, "[1,2,2]"},
      {"array_concat", {"[]", "[]", "[[]]"}, "[[]]"},
      {"array_intersect", {"[1,2,2,3]", "[2,3,4]", "[3,2]"}, "[2,3]"},
      {"array_intersect", {"[1,null]", "[null]"}, "[null]"},
      {"array_except", {"[1,2,2,3]", "[3]"}, "[1,2]"},
      {"array_insert", {"[1,2,3]", "1", R"("x")", R"("y")"}, R"([1,"x","y",2,3])"},
      {"array_insert", {"[1,2,3]", "-1", R"("x")", R"("y")"}, R"([1,2,"x","y",3])"},
      {"array_insert", {"[1,2,3]", "10", R"("x")", R"("y")"}, R"([1,2,3,"x","y"])"},
      {"array_insert", {"[1,2,3]", "-10", R"("x")"}, R"(["x",1,2,3])"},
      {"array_insert", {"[1,2,3]", "-3", R"("x")"}, R"(["x",1,2,3])"},
      {"array_insert", {"[]", "0", "[1]"}, "[[1]]"},
      // Positions at the limits of both integer kinds: a U64 is never read as negative.
      {"array_insert", {"[1,2]", "9223372036854775808", "0"}, "[1,2,0]"},
      {"array_insert", {"[1,2]", "18446744073709551615", "0"}, "[1,2,0]"},
      {"array_insert", {"[1,2]", "9223372036854775807", "0"}, "[1,2,0]"},
      {"array_insert", {"[1,2]", "-9223372036854775808", "0"}, "[0,1,2]"},
      {"array_append", {"[1]", "null", "[2]"}, "[1,null,[2]]"},
      {"array_remove", {"[1,null,2,1.0]", "1"}, "[null,2]"},
      {"array_remove", {"[1,null]", "null"}, "[1]"},
      {"array_remove", {"[1,2,3,[1]]", "3", "[1.0]", "9"}, "[1,2]"},
      {"array_replace", {"[1,2,1,1]", "1", "9", "2"}, "[9,2,9,1]"},
      {"array_replace", {"[1,2,1,1]", "1", "9", "0"}, "[1,2,1,1]"},
      {"array_replace", {"[1,2,1.0]", "1", "null"}, "[null,2,null]"},
      {"array_replace", {"[null,2]", "null", "[0]", "18446744073709551615"}, "[[0],2]"},
      {"array_flatten", {"[1,[2,[3,[4]]]]", "1"}, "[1,2,[3,[4]]]"},
      {"array_flatten", {"[1,[2,[3,[4]]]]", "2"}, "[1,2,3,[4]]"},
      {"array_flatten", {"[1,[2,[3,[4]]]]", "0"}, "[1,[2,[3,[4]]]]"},
      {"array_flatten", {"[[],[[]],1]", "18446744073709551615"}, "[1]"},
      {"array_reverse", {"[1,[2,3],null]"}, "[null,[2,3],1]"},
      {"array_contains", {"[1,2]", "2.0"}, "true"},
      {"array_contains", {"[]", "2"}, "false"},
      {"array_contains", {R"([[1,"a"]])", R"([1.0,"a"])"}, "true"},
      {"array_contains_null", {"[1,null]"}, "true"},
      {"array_contains_null", {"[[null]]"}, "false"},
      {"array_position", {R"(["a","b","a"])", R"("a")"}, "0"},
      {"array_position", {"[1,2,3]", "3.0"}, "2"},
      {"array_position", {"[]", "1"}, "-1"},
      {"array_length", {"[]"}, "0"},
      {"array_length", {"[[1,2],3]"}, "2"},
  });
}

// The integer kind needs its own test, because a U64 and an I64 of the same value print as the
// same JSON text and run_table could not tell them apart.
TEST(ArrayFunctionsTest, ResultKinds) {
  // array_position answers a U64 index or the I64 -1; array_length a U64.
  auto kind_of = [](std::string_view name, std::vector<EvalValue> args) {
    // An error or MISSING is reported as Null, a kind none of the expectations below use, so a
    // failed call shows up as a mismatch instead of dereferencing an absent value.
    auto r = call(name, std::move(args));
    return r && !r->is_missing() ? r->get()->kind() : types::ValueKind::Null;
  };
  EXPECT_EQ(kind_of("array_position", {arg("[5]"), arg("5")}), types::ValueKind::U64);
  // 6 does not occur in [5], so the answer is -1, which needs the signed kind; the hit above is
  // index 0 and stays unsigned.
  EXPECT_EQ(kind_of("array_position", {arg("[5]"), arg("6")}), types::ValueKind::I64);
  EXPECT_EQ(kind_of("array_length", {arg("[]")}), types::ValueKind::U64);
}

// Fixes which operand decides when several are unusable. Most rows therefore pair two operands
// that would each give a different answer alone, and the result reveals which one was examined
// first. Reordering the argument checks of a function changes these answers even if each check
// stays the same.
TEST(ArrayFunctionsTest, MissingNullAndWrongKinds) {
  // Swapping the last two operands shows the rule: array_union of [1], null, MISSING is null, but
  // of [1], MISSING, null it is MISSING. An expected "ERR name" matches field 0 of the error,
  // which holds the function name, so these rows do not look at the rest of the message.
  run_table({
      // Many arrays: the first that is not an array decides.
      {"array_union", {"[1]", "null", "MISSING"}, "null"},
      {"array_union", {"[1]", "MISSING", "null"}, "MISSING"},
      {"array_union", {"[1]", "5"}, "ERR array_union"},
      {"array_union", {"[1]", "5", "MISSING"}, "ERR array_union"},
      {"array_concat", {"null", "5"}, "null"},
      {"array_intersect", {"[1]", "[1]", R"("x")"}, "ERR array_intersect"},
      // Two arrays: MISSING first, then a NULL first operand, then the kinds, then a NULL second.
      {"array_zip", {"null", "MISSING"}, "MISSING"},
      {"array_zip", {"null", "5"}, "null"},
      {"array_zip", {"5", "null"}, "null"},
      {"array_zip", {"5", "[1]"}, "ERR array_zip"},
      {"array_except", {"[1]", "null"}, "null"},
      {"array_except", {"[1]", "{}"}, "ERR array_except"},
      // Array and value: MISSING, then NULL in either (the searched value included).
      {"array_contains", {"[1,null]", "null"}, "null"},
      {"array_contains", {"null", "MISSING"}, "MISSING"},
      {"array_contains", {"5", "null"}, "null"},
      {"array_contains", {"5", "1"}, "ERR array_contains"},
      {"array_position", {"[null]", "null"}, "null"},
      {"array_position", {R"("abc")", "1"}, "ERR array_position"},
      // One array decides.
      {"array_length", {R"("abc")"}, "ERR array_length"},
      {"array_length", {"null"}, "null"},
      {"array_sort", {"MISSING"}, "MISSING"},
      {"array_reverse", {"{}"}, "ERR array_reverse"},
      {"array_contains_null", {"null"}, "null"},
      // array_append: the array first, then MISSING among the values.
      {"array_append", {"5", "MISSING"}, "ERR array_append"},
      {"array_append", {"[1]", "2", "MISSING"}, "MISSING"},
      {"array_append", {"null", "MISSING"}, "null"},
      // array_insert: the position first, then the array, then the values.
      {"array_insert", {"[1]", "0", "MISSING"}, "MISSING"},
      {"array_insert", {"null", "0", "1"}, "null"},
      {"array_insert", {"5", R"("a")", "1"}, "ERR array_insert"},
      {"array_insert", {"5", "1.0", "1"}, "ERR array_insert"},
      {"array_insert", {"MISSING", "null", "1"}, "null"},
      {"array_insert", {"5", "0", "MISSING"}, "ERR array_insert"},
      // array_remove: MISSING among the values before the array.
      {"array_remove", {"null", "MISSING"}, "MISSING"},
      {"array_remove", {"5", "1", "MISSING"}, "MISSING"},
      {"array_remove", {"5", "1"}, "ERR array_remove"},
      // array_flatten: the depth first.
      {"array_flatten", {"5", "-1"}, "ERR array_flatten"},
      {"array_flatten", {"MISSING", "null"}, "null"},
      {"array_flatten", {"5", "MISSING"}, "MISSING"},
      {"array_flatten", {"[1]", "1.0"}, "ERR array_flatten"},
      {"array_flatten", {"null", "1"}, "null"},
      // array_replace: the limit first, then MISSING in the others, then the array.
      {"array_replace", {"[1]", "1", "9", "-1"}, "ERR array_replace"},
      {"array_replace", {"MISSING", "1", "9", "-1"}, "ERR array_replace"},
      {"array_replace", {"5", "1", "9", "null"}, "null"},
      {"array_replace", {"null", "1", "MISSING"}, "MISSING"},
      {"array_replace", {"5", "1", "MISSING"}, "MISSING"},
      {"array_replace", {"null", "1", "2"}, "null"},
      {"array_replace", {"5", "null", "null"}, "ERR array_replace"},
  });
}

// Checks the whole message, where the tables look at one field. The list must show every argument,
// including the MISSING that comes after the 5 that caused the error.
TEST(ArrayFunctionsTest, ErrorTextNamesTheArguments) {
  auto r = call("array_union", {arg("[1]"), arg("5"), EvalValue::missing()});
  // error() may be read only when the result holds an error, so the test stops here if the call
  // succeeded.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EvalErrorKind::WrongArguments);
  // Values appear with their kinds, U64(5) and not 5, nested elements included, so the text also
  // depends on how the JSON arguments were parsed.
  EXPECT_EQ(r.error().message(), "Function array_union not supported on argument(s) [Array([U64(1)]), U64(5), MISSING]");
}

// A borrowed operand refers to a value that belongs to the caller. Functions that build their
// result by reusing the operand must take a copy in that case; this test would see a write that
// reached the caller's array.
TEST(ArrayFunctionsTest, BorrowedOperandsAreNotChanged) {
  // The value gives the functions something to change: it is unsorted for array_sort, holds a
  // nested array for array_flatten and two 1s for array_replace.
  const Value a = *Value::from_json_str("[3,1,[2],1]");
  const Value before = a;
  for (std::string_view name : {"array_sort", "array_reverse", "array_length", "array_contains_null"}) {
    ASSERT_TRUE(call(name, {EvalValue::borrowed(a)})) << name;
  }
  const std::pair<std::string_view, std::vector<EvalValue>> calls[] = {
      {"array_append", {EvalValue::borrowed(a), arg("1")}},
      {"array_concat", {EvalValue::borrowed(a), EvalValue::borrowed(a)}},
      {"array_insert", {EvalValue::borrowed(a), arg("0"), arg("1")}},
      {"array_replace", {EvalValue::borrowed(a), arg("1"), arg("2")}},
      {"array_flatten", {EvalValue::borrowed(a), arg("1")}},
  };
  for (const auto& [name, args] : calls) {
    std::vector<EvalValue> copy;
    // The table entries are const while call takes its vector by value, so each argument list is
    // rebuilt. Borrowed entries are borrowed again from the same value; turning them into owned
    // ones would let a function modify its private copy and the final comparison would prove
    // nothing.
    for (const auto& e : args) copy.push_back(e.is_borrowed() ? EvalValue::borrowed(*e.get()) : e.to_owned());
    auto r = call(name, std::move(copy));
    ASSERT_TRUE(r) << name;
  }
  // One comparison after all nine calls covers both loops.
  EXPECT_EQ(a, before);
}

// Probes the cap from both sides. With kMaxResultElements at 1,000,000 the large array has 500,001
// elements, so passing it twice asks for 1,000,002 and must fail.
TEST(ArrayFunctionsTest, CombinedResultsAreBounded) {
  // One large array passed several times over would build an array of any size.
  Value::Array big(array::kMaxResultElements / 2 + 1, Value(1));
  const Value v = Value::array(std::move(big));
  auto r = call("array_concat", {EvalValue::borrowed(v), EvalValue::borrowed(v)});
  ASSERT_FALSE(r);
  // Field 0 is the function name, which confirms that the error comes from the function called.
  EXPECT_EQ(r.error().field(0), "array_concat");
  r = call("array_zip", {EvalValue::borrowed(v), EvalValue::borrowed(v)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().field(0), "array_zip");
  // The same large operand with a single extra element gives 500,002 and passes, so it is the size
  // of the result that counts, not that of one operand.
  r = call("array_concat", {EvalValue::borrowed(v), arg("[1]")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get()->array_ref().size(), array::kMaxResultElements / 2 + 2);

  // This array sits exactly at the cap, so one more value is already too many for array_append and
  // array_insert.
  const Value full = Value::array(Value::Array(array::kMaxResultElements, Value(1)));
  r = call("array_append", {EvalValue::borrowed(full), arg("2")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().field(0), "array_append");
  r = call("array_insert", {EvalValue::borrowed(full), arg("0"), arg("2")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().field(0), "array_insert");
  // The whole array itself is no combination: it is returned as it is.
  r = call("array_reverse", {EvalValue::borrowed(full)});
  // An array of the full size is still accepted as an operand and as a result when nothing is
  // added to it.
  ASSERT_TRUE(r);
}

// Python's list operations over the same JSON: its == agrees with the collation's equality on
// numbers, strings, NULL and nested arrays (booleans are left out: Python counts True as 1),
// and list slicing clamps insert positions exactly as array_insert does.
TEST(ArrayFunctionsTest, AgreesWithPythonOnRandomArrays) {
  // The fixed seed gives the same cases on every run. Arrays hold 0 to 6 elements while insert
  // positions run from -8 to 8, so clamping happens at both ends. The None search is skipped for
  // array_contains and array_position, since they answer NULL where Python would answer True or an
  // index. Sorting uses flat arrays, as Python cannot order lists against numbers; rank puts
  // numbers first, then strings by bytes, then None, and the stable sort keeps 1 and 1.0 in input
  // order.
  const std::string script = R"PY(
import json, random
random.seed(7)
def scalar():
    return random.choice([0, 1, 2, 3, 1.0, 2.0, 2.5, -1, "a", "b", "ü", None])
def element(depth=0):
    if depth < 2 and random.random() < 0.2:
        return [element(depth + 1) for _ in range(random.randint(0, 3))]
    return scalar()
def arr():
    return [element() for _ in range(random.randint(0, 6))]
def flat():
    return [random.choice([0, 1, 2, 1.0, 2.5, -1, "a", "b", None]) for _ in range(random.randint(0, 7))]
def union(*arrs):
    out = []
    for a in arrs:
        for x in a:
            if x not in out: out.append(x)
    return out
def intersect(first, *rest):
    out = []
    for x in first:
        if all(x in r for r in rest) and x not in out: out.append(x)
    return out
def except_(a, b):
    out = []
    for x in a:
        if x not in b and x not in out: out.append(x)
    return out
def replace(a, old, new, limit=None):
    out = []
    for x in a:
        if x == old and (limit is None or limit > 0):
            out.append(new)
            if limit is not None: limit -= 1
        else:
            out.append(x)
    return out
def flatten(a, depth):
    if depth == 0: return a
    out = []
    for x in a:
        if isinstance(x, list): out.extend(flatten(x, depth - 1))
        else: out.append(x)
    return out
def insert(a, pos, xs):
    out = list(a); out[pos:pos] = xs; return out
def zip_(a, b):
    m = min(len(a), len(b))
    out = []
    for i in range(m): out += [a[i], b[i]]
    return out + a[m:] + b[m:]
def rank(x):
    if x is None: return (3, 0)
    if isinstance(x, str): return (1, x.encode())
    return (0, x)
def emit(name, args, result):
    print(json.dumps([name, args, result], ensure_ascii=False))
for _ in range(150):
    a, b, c = arr(), arr(), arr()
    v = element()
    emit("array_union", [a, b, c], union(a, b, c))
    emit("array_intersect", [a, b, c], intersect(a, b, c))
    emit("array_except", [a, b], except_(a, b))
    emit("array_remove", [a, v], [x for x in a if x != v])
    emit("array_remove", [a, v, b], [x for x in a if x != v and x != b])
    emit("array_replace", [a, v, "r"], replace(a, v, "r"))
    lim = random.randint(0, 3)
    emit("array_replace", [a, v, "r", lim], replace(a, v, "r", lim))
    d = random.randint(0, 3)
    emit("array_flatten", [a, d], flatten(a, d))
    p = random.randint(-8, 8)
    emit("array_insert", [a, p, v, "i"], insert(a, p, [v, "i"]))
    emit("array_zip", [a, b], zip_(a, b))
    emit("array_concat", [a, b, c], a + b + c)
    emit("array_append", [a, v, b], a + [v, b])
    emit("array_reverse", [a], a[::-1])
    if v is not None:
        emit("array_contains", [a, v], v in a)
        emit("array_position", [a, v], a.index(v) if v in a else -1)
    emit("array_contains_null", [a], None in a)
    emit("array_length", [a], len(a))
    f = flat()
    emit("array_sort", [f], sorted(f, key=rank))
)PY";
  // Each of the 150 rounds prints 16 cases, and 2 more when v is not None, so at least 2,400 lines
  // are expected. The floor of 2,001 lies below that and makes the test fail if the script printed
  // far too little, which would otherwise pass with few or no comparisons. Removing emit lines or
  // rounds may require a lower floor.
  check_python_cases(script, 2001);
}

}  // namespace
}  // namespace zelto::zql_shared::functions
