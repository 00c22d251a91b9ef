/*
 * Checks the object functions through the registry and the evaluator, as a query would reach them.
 * The table tests give run_table a function name, its arguments as JSON text and the expected
 * result, in which "MISSING" stands for an absent value and "ERR name" for a call that must fail.
 * The other tests cover what such rows cannot show: registered metadata, exact error text,
 * operands lent to a call, and agreement with Python dicts on generated objects.
 */
#include "zql_shared/scalar_expr/functions/collections/object.h"

#include <gtest/gtest.h>

#include "zql_shared/scalar_expr/functions/collections/collection_test_util.h"

namespace zelto::zql_shared::functions {
namespace {

using types::Value;
using namespace collection_test;

// The rows repeat the argument bounds and determinism declared with the classes, so a change to
// either has to be made in both places. INT32_MAX is the upper bound of the two functions that
// take an open-ended argument list, object_concat and object_content.
TEST(ObjectFunctionsTest, Registry) {
  const std::tuple<std::string_view, int, int, bool> rows[] = {
      {"object_field", 2, 2, false},         {"object_length", 1, 1, true},  {"object_keys", 1, 1, true},
      {"object_values", 1, 1, true},         {"object_set", 3, 4, true},     {"object_unset", 2, 3, true},
      {"object_concat", 2, INT32_MAX, true}, {"object_rename", 3, 3, true},  {"object_content", 1, INT32_MAX, true},
      {"object_size", 1, 1, true},
  };
  for (const auto& [name, min, max, deterministic] : rows) {
    // The bounds are read from the registry entry and not from the class, so a function that
    // exists but is not registered under this name fails here. The assertion has to come first
    // because the entry is dereferenced on the lines after it.
    auto f = FuncName::lookup(name, false);
    ASSERT_TRUE(f) << name;
    EXPECT_EQ(f->min_args, min) << name;
    EXPECT_EQ(f->max_args, max) << name;
    EXPECT_EQ(f->deterministic, deterministic) << name;
    EXPECT_TRUE(f->allows_index_scan_on_args) << name;
  }
  // object_field is the one row with determinism false. Both arguments are valid and the key
  // exists, so with the final flag set the refusal can only come from the function being
  // non-deterministic, which the message confirms.
  auto refused =
      eval_function(*FuncName::lookup("object_field", false), {arg(R"({"a":1})"), arg(R"("a")")}, nullptr, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Inconsistent function \"object_field\" is not permitted");
}

// Sizes add up through nesting, with brackets costing nothing: {"a":"xyz","b":[1,true]} is 1+3 for
// the first member and 1+8+1 for the second, 14 in all. Replacing a key with object_set, or
// unsetting an absent one, is an error unless the trailing flag is true. Setting a key to MISSING
// removes it or leaves it out, and renaming onto an existing key replaces that member. Keys are
// plain names, so "a.b" is one key and not a path.
TEST(ObjectFunctionsTest, ReadingAndChanging) {
  run_table({
      {"object_keys", {"{}"}, "[]"},
      {"object_length", {"{}"}, "0"},
      {"object_size", {"{}"}, "0"},
      {"object_keys", {R"({"b":1,"a":2,"B":3})"}, R"(["B","a","b"])"},
      {"object_values", {R"({"b":1,"a":[2],"B":null})"}, R"([null,[2],1])"},
      {"object_length", {R"({"b":1,"a":{"x":1,"y":2}})"}, "2"},
      {"object_size", {R"({"a":1})"}, "9"},
      {"object_size", {R"({"a":null})"}, "2"},
      {"object_size", {R"({"ab":"ü"})"}, "4"},
      {"object_size", {R"({"a":"xyz","b":[1,true]})"}, "14"},
      {"object_size", {R"({"a":{"bb":[[],[-1,2.5]]},"c":false})"}, "21"},
      {"object_set", {R"({"a":1})", R"("a")", "2"}, "ERR object_set"},
      {"object_set", {R"({"a":1})", R"("a")", "2", "true"}, R"({"a":2})"},
      {"object_set", {R"({"a":1})", R"("a")", "2", "false"}, "ERR object_set"},
      {"object_set", {R"({"a":1})", R"("b")", "MISSING"}, R"({"a":1})"},
      {"object_set", {R"({"a":1})", R"("a")", "MISSING", "true"}, "{}"},
      {"object_set", {R"({"a":1})", R"("a.b")", "2"}, R"({"a":1,"a.b":2})"},
      {"object_set", {R"({"b":1})", R"("a")", "null"}, R"({"a":null,"b":1})"},
      {"object_unset", {R"({"a":1})", R"("b")"}, "ERR object_unset"},
      {"object_unset", {R"({"a":1})", R"("b")", "true"}, R"({"a":1})"},
      {"object_unset", {R"({"a":1,"b":2})", R"("a")"}, R"({"b":2})"},
      {"object_field", {R"({"a":{"b":1}})", R"("a.b")"}, "MISSING"},
      {"object_field", {R"({"a":null})", R"("a")"}, "null"},
      {"object_field", {R"({"a":{"b":1}})", R"("a")"}, R"({"b":1})"},
      {"object_field", {R"({"a":1})", R"("A")"}, "MISSING"},
      {"object_concat", {R"({"a":1})", R"({"a":2,"b":3})"}, R"({"a":2,"b":3})"},
      {"object_concat", {R"({"c":1})", R"({"a":2})", R"({"a":3,"b":4})"}, R"({"a":3,"b":4,"c":1})"},
      {"object_rename", {R"({"a":1,"b":2})", R"("a")", R"("b")"}, R"({"b":1})"},
      {"object_rename", {R"({"a":1,"b":2})", R"("a")", R"("a")"}, R"({"a":1,"b":2})"},
      {"object_rename", {R"({"a":1,"b":2})", R"("b")", R"("0")"}, R"({"0":2,"a":1})"},
      {"object_rename", {R"({"a":1})", R"("x")", R"("y")"}, "ERR object_rename"},
  });
}

// Arguments are judged from left to right and the first MISSING, NULL or wrong kind settles the
// call. That is why object_set on [] fails before its MISSING key is seen, while a null key gives
// null before the bad flag is seen. The flag itself is stricter: a null flag is an error, a
// MISSING one still gives MISSING. object_rename returns null for a null new name even though the
// old key is absent, so the lookup comes after these checks.
TEST(ObjectFunctionsTest, MissingNullAndWrongKinds) {
  run_table({
      {"object_set", {"null", "5", "1"}, "null"},
      {"object_set", {"{}", "5", "1"}, "ERR object_set"},
      {"object_set", {"{}", R"("k")", "1", "null"}, "ERR object_set"},
      {"object_set", {"{}", R"("k")", "1", "MISSING"}, "MISSING"},
      {"object_set", {"{}", "null", "1", "5"}, "null"},
      {"object_set", {"MISSING", "5", "1"}, "MISSING"},
      {"object_set", {"[]", "MISSING", "1"}, "ERR object_set"},
      {"object_unset", {"{}", R"("k")", "null"}, "ERR object_unset"},
      {"object_unset", {"{}", R"("k")", "MISSING"}, "MISSING"},
      {"object_unset", {"{}", "null", "5"}, "null"},
      {"object_field", {"null", "MISSING"}, "null"},
      {"object_field", {"{}", "1"}, "ERR object_field"},
      {"object_keys", {"5"}, "ERR object_keys"},
      {"object_values", {"MISSING"}, "MISSING"},
      {"object_length", {"null"}, "null"},
      {"object_size", {"[1]"}, "ERR object_size"},
      {"object_concat", {R"({"a":1})", "null", "5"}, "null"},
      {"object_concat", {R"({"a":1})", "5", "null"}, "ERR object_concat"},
      {"object_concat", {R"({"a":1})", "{}", "MISSING"}, "MISSING"},
      {"object_rename", {"{}", R"("a")", "null"}, "null"},
      {"object_rename", {"{}", "5", "MISSING"}, "ERR object_rename"},
      {"object_content", {"5"}, "ERR object_content"},
      {"object_content", {"null", "5"}, "null"},
  });
  // The tables only tell that a call failed. This one pins the wording, including how the
  // offending argument is printed with its kind.
  auto r = call("object_keys", {arg("5")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Function object_keys not supported on argument(s) [U64(5)]");
}

// Covers the walk over nested members, the collapsing of repeats and the option parsing. Under
// "[*]" repeats are dropped by what is output, not by path: with values, z:1 and y:1 give a single
// 1. The kind of number counts too, so 1 and 1.0 both stay. An empty object or an array without
// objects has nothing nested to list, so "nested-only" lists the member itself.
TEST(ObjectFunctionsTest, Content) {
  // Both elements of c hold the same member, so the results differ by option: "c[*].d" appears
  // once when merged, while subscripts give "c[0].d" and "c[1].d".
  const std::string o = R"({"a":{"b":1},"c":[{"d":2},{"d":2}],"e":5})";
  run_table({
      {"object_content", {o}, R"([{"a":{"b":1}},{"c":[{"d":2},{"d":2}]},{"e":5}])"},
      {"object_content", {o, R"("nested")"},
       R"([{"a":{"b":1}},{"a.b":1},{"c":[{"d":2},{"d":2}]},{"c[*].d":2},{"e":5}])"},
      {"object_content", {o, R"("nested-only")"}, R"([{"a.b":1},{"c[*].d":2},{"e":5}])"},
      {"object_content", {o, R"("keys")", R"("nested")", R"("subscripts")"},
       R"(["a","a.b","c","c[0].d","c[1].d","e"])"},
      {"object_content", {o, R"({"output":"VALUES","nested":"yes"})"}, R"([{"b":1},1,[{"d":2},{"d":2}],2,5])"},
      {"object_content", {R"({"x.y":{"z":1}})", R"("nested")", R"("keys")"}, R"(["`x.y`","`x.y`.z"])"},
      {"object_content", {R"({"a":[1,2]})", R"("nested-only")"}, R"([{"a":[1,2]}])"},
      {"object_content", {R"({"a":{}})", R"("nested-only")"}, R"([{"a":{}}])"},
      {"object_content", {R"({"m":[[{"z":1}],[{"z":1},{"z":2}]]})", R"("keys")", R"("nested-only")",
                          R"("subscripts")"},
       R"(["m[0].[0].z","m[1].[0].z","m[1].[1].z"])"},
      // Without subscripts the repeats within one array collapse, nested arrays included.
      {"object_content", {R"({"m":[[{"z":1}],[{"z":1},{"z":2}]]})", R"("keys")", R"("nested-only")"},
       R"(["m[*].[*].z"])"},
      {"object_content", {R"({"m":[{"z":1},{"z":2},{"z":1.0}]})", R"("nested-only")"},
       R"([{"m[*].z":1},{"m[*].z":2},{"m[*].z":1.0}])"},
      {"object_content", {R"({"m":[{"z":1},{"y":1}]})", R"("values")", R"("nested-only")"}, "[1]"},
      {"object_content", {"{}", R"("nested")"}, "[]"},
      // Options: conflicts, repeats, the order of "no" and the option objects.
      {"object_content", {o, R"("keys")", R"("values")"}, "ERR object_content"},
      {"object_content", {R"({"a":1})", R"("keys")", R"("KEYS")"}, R"(["a"])"},
      {"object_content", {R"({"a":{"b":1}})", R"({"nested":"no"})", R"("nested")", R"("keys")"}, R"(["a","a.b"])"},
      {"object_content", {o, R"("nested")", R"({"nested":"no"})"}, "ERR object_content"},
      {"object_content", {o, R"("nested")", R"("nested-only")"}, "ERR object_content"},
      {"object_content", {o, R"({"subscripts":false})", R"("subscripts")"}, "ERR object_content"},
      {"object_content", {R"({"a":[{"b":1}]})", R"({"subscripts":true,"nested":"only","output":"keys"})",
                          R"("subscripts")"},
       R"(["a[0].b"])"},
      {"object_content", {R"({"a":1})", R"({"OUTPUT":"Keys"})"}, R"(["a"])"},
      {"object_content", {o, R"({"output":"paths"})"}, "ERR object_content"},
      {"object_content", {o, R"({"nested":true})"}, "ERR object_content"},
      {"object_content", {o, R"({"subscripts":"yes"})"}, "ERR object_content"},
      {"object_content", {o, R"({"depth":1})"}, "ERR object_content"},
      {"object_content", {o, R"("everything")"}, "ERR object_content"},
      {"object_content", {o, "1"}, "ERR object_content"},
      {"object_content", {o, "MISSING"}, "MISSING"},
      {"object_content", {o, R"("keys")", "null", "1"}, "null"},
      {"object_content", {o, "1", "null"}, "ERR object_content"},
  });
}

// Guards the promise that changing functions work on a copy. The object is lent to each call, so a
// function that edited its operand in place would alter o itself.
TEST(ObjectFunctionsTest, BorrowedOperandsAreNotChanged) {
  const Value o = *Value::from_json_str(R"({"a":1,"b":{"c":2}})");
  // Taken before the first call, since o is passed to every call in the loop and a change made by
  // one of them would otherwise go unnoticed.
  const Value before = o;
  const std::pair<std::string_view, std::vector<std::string>> calls[] = {
      {"object_set", {R"("a")", "5", "true"}},   {"object_unset", {R"("a")"}}, {"object_rename", {R"("a")", R"("z")"}},
      {"object_concat", {R"({"a":3})"}},          {"object_values", {}},        {"object_content", {R"("nested")"}},
  };
  for (const auto& [name, rest] : calls) {
    std::vector<EvalValue> args{EvalValue::borrowed(o)};
    for (const auto& t : rest) args.push_back(arg(t));
    ASSERT_TRUE(call(name, std::move(args))) << name;
  }
  EXPECT_EQ(o, before);
}

// Python's dicts over the same JSON: key order by code point is the order of the UTF-8 bytes,
// and len() of the encoded text is the byte length.
TEST(ObjectFunctionsTest, AgreesWithPythonOnRandomObjects) {
  // The seed is fixed, so a failure can be reproduced. In size, bool is tested before int because
  // Python's bool is a subclass of int, and true would otherwise count 8 bytes instead of 1.
  // Merging with {**o, **p} lets the right side win, as object_concat must. The flag True is
  // passed to object_set and object_unset because the random key may or may not be present. A
  // rename pops the old key before assigning the new one, so renaming a key to itself keeps the
  // member.
  const std::string script = R"PY(
import json, random
random.seed(11)
KEYS = ["a", "b", "B", "ab", "a.b", "ü", "€", "z", "0", ""]
def scalar():
    return random.choice([0, 7, -3, 2.5, "x", "üü", "", True, False, None])
def value(depth=0):
    r = random.random()
    if depth < 3 and r < 0.2:
        return [value(depth + 1) for _ in range(random.randint(0, 3))]
    if depth < 3 and r < 0.4:
        return obj(depth + 1)
    return scalar()
def obj(depth=0):
    return {random.choice(KEYS): value(depth) for _ in range(random.randint(0, 5))}
def size(v):
    if isinstance(v, dict): return sum(len(k.encode()) + size(x) for k, x in v.items())
    if isinstance(v, list): return sum(size(x) for x in v)
    if isinstance(v, bool) or v is None: return 1
    if isinstance(v, (int, float)): return 8
    return len(v.encode())
def emit(name, args, result):
    print(json.dumps([name, args, result], ensure_ascii=False))
for _ in range(200):
    o, p = obj(), obj()
    k = random.choice(KEYS)
    v = value()
    emit("object_keys", [o], sorted(o))
    emit("object_values", [o], [o[x] for x in sorted(o)])
    emit("object_length", [o], len(o))
    emit("object_size", [o], size(o))
    emit("object_concat", [o, p], {**o, **p})
    emit("object_set", [o, k, v, True], {**o, k: v})
    rest = dict(o); rest.pop(k, None)
    emit("object_unset", [o, k, True], rest)
    if k in o:
        emit("object_field", [o, k], o[k])
        k2 = random.choice(KEYS)
        renamed = dict(o); moved = renamed.pop(k); renamed[k2] = moved
        emit("object_rename", [o, k, k2], renamed)
)PY";
  check_python_cases(script, 1201);
}

}  // namespace
}  // namespace zelto::zql_shared::functions
