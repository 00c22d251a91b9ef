/*
 * Checks the text functions of the scalar expression library, from padding and trimming to
 * regexp_like, by evaluating them on literal arguments and comparing whole results. Small helpers
 * build the arguments, and call finds the function by name in the registry and runs its eval.
 * Table tests pass rows to expect_cases for results and to expect_failures for errors. Case
 * mapping, the text form of doubles and the verbose regex syntax are compared with the output of
 * Python scripts, so those tests need a working interpreter. Evaluation runs without a context
 * except in the cache test, which creates its own contexts, so no test depends on another having
 * run.
 */
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "text_utils/utf8.h"
#include "zql_shared/eval_context.h"
#include "zql_shared/scalar_expr/functions/functions.h"
#include "zql_shared/scalar_expr/functions/text/string_regex.h"

namespace zelto::zql_shared::functions {
namespace {

using types::Value;

// These builders fix the value's type as well as its content, and the functions tell the types
// apart: lpad takes u(5) as a width but refuses i(5), and substr counts u from the start and i
// from the end.
EvalValue s(std::string_view x) { return EvalValue(Value(x)); }
EvalValue u(std::uint64_t x) { return EvalValue(Value::u64(x)); }
EvalValue i(std::int64_t x) { return EvalValue(Value::i64(x)); }
EvalValue f(double x) { return EvalValue(Value::f64(x)); }
EvalValue b(bool x) { return EvalValue(Value(x)); }
// NULL, as opposed to MISSING below. Many rows hold both, because which of the two comes back
// depends on the function and on the argument order.
const EvalValue N = EvalValue(Value::null());
const EvalValue M = EvalValue::missing();
// strs({}) is an empty array, which is what split gives for an empty text.
EvalValue strs(std::initializer_list<std::string_view> xs) {
  Value::Array a;
  for (auto x : xs) a.emplace_back(x);
  return EvalValue(Value::array(std::move(a)));
}
// Copies the value inside each argument, so the elements must be present values. N may be an
// element, but the tables keep M out.
EvalValue arr(std::initializer_list<EvalValue> xs) {
  Value::Array a;
  for (const auto& x : xs) a.push_back(*x.get());
  return EvalValue(Value::array(std::move(a)));
}

// Looks the name up with operators included, so that "||" resolves too. eval is called directly
// and the argument count is not checked here, so rows must keep to the function's bounds
// themselves. With the default null context, regexp_like compiles its pattern on every call.
EvalResult call(std::string_view name, std::vector<EvalValue> args, const EvalContext* ctx = nullptr) {
  const ScalarFunction* fn = find_function(name, true);
  if (!fn) {
    // A fatal ASSERT is only possible in a function returning void, so the failure is recorded and
    // MISSING is handed back for the caller to go on with.
    ADD_FAILURE() << "no function " << name;
    return EvalValue::missing();
  }
  return fn->eval(std::move(args), ctx);
}

// Tests for the error first, because reading the value of a failed result is undefined.
std::string show(const EvalResult& r) {
  if (!r) return "error " + r.error().message();
  return r->debug_string();
}

// For calls that must give a string. The checks run in this order because get() may only be
// followed once the result is known to be neither an error nor MISSING. Anything else records a
// failure and yields an empty string.
std::string call_text(std::string_view name, std::vector<EvalValue> args) {
  auto r = call(name, std::move(args));
  if (!r || r->is_missing() || !r->get()->if_string()) {
    ADD_FAILURE() << name << " gave " << show(r);
    return {};
  }
  return *r->get()->if_string();
}

// The expected value is compared with its type, so a row wanting u(2) is not met by a signed 2.
struct Case {
  std::string_view fn;
  std::vector<EvalValue> args;
  EvalValue want;
};

// An unexpected error ends the whole table, since there is no value left to compare, while a wrong
// value is only recorded and the next row still runs. The ASSERT returns from this helper alone,
// so the calling test continues after it.
void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = call(c.fn, c.args);
    ASSERT_TRUE(r.has_value()) << c.fn << debug_string(c.args) << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.fn << debug_string(c.args) << " gave " << r->debug_string();
  }
}

// The name can differ from fn: pos reports "position", joinstr reports "join" and "||" reports
// "concat".
struct FailCase {
  std::string_view fn;
  std::vector<EvalValue> args;
  EvalErrorKind kind;
  std::string_view name;  // the function text the error carries
};

void expect_failures(const std::vector<FailCase>& cases) {
  for (const auto& c : cases) {
    auto r = call(c.fn, c.args);
    ASSERT_FALSE(r.has_value()) << c.fn << debug_string(c.args) << " gave " << r->debug_string();
    EXPECT_EQ(r.error().kind(), c.kind) << c.fn << debug_string(c.args) << ": " << r.error();
    EXPECT_EQ(r.error().field(0), c.name) << c.fn << debug_string(c.args);
    // Only this kind is checked for the rendered argument list in its second field. For Overflow
    // rows just the kind and the name are compared.
    if (c.kind == EvalErrorKind::WrongArguments) {
      EXPECT_EQ(r.error().field(1), debug_string(c.args));
    }
  }
}

// INT32_MAX as the upper bound stands for a function with no practical limit on its arguments.
// Changing a bound in the registry means changing its row here.
TEST(StringFunctionsTest, RegistryNamesBoundsAndAliases) {
  struct Row {
    std::string_view name;
    std::int32_t min, max;
  };
  const Row rows[] = {
      {"byte_length", 1, 1}, {"char_length", 1, 1}, {"character_length", 1, 1}, {"concat", 2, INT32_MAX},
      {"contains", 2, INT32_MAX}, {"ends_with", 2, 2}, {"joinstr", 2, INT32_MAX}, {"length", 1, 1},
      {"lower", 1, 1}, {"lpad", 2, 3}, {"ltrim", 1, 2}, {"pos", 2, 2}, {"regexp_like", 2, 3},
      {"repeat", 2, 2}, {"rpad", 2, 3}, {"rtrim", 1, 2}, {"split", 2, 2}, {"starts_with", 2, 2},
      {"substr", 2, 3}, {"trim", 1, 2}, {"upper", 1, 1},
  };
  for (const auto& r : rows) {
    auto name = FuncName::lookup(r.name, false);
    ASSERT_TRUE(name) << r.name;
    EXPECT_EQ(name->min_args, r.min) << r.name;
    EXPECT_EQ(name->max_args, r.max) << r.name;
    EXPECT_TRUE(name->deterministic && name->allows_index_scan_on_args) << r.name;
  }
  // These compare pointers, so an alias must resolve to the very same function object and not
  // merely to one that behaves alike.
  EXPECT_EQ(find_function("length", false), find_function("byte_length", false));
  EXPECT_EQ(find_function("character_length", false), find_function("char_length", false));
  // The operator is the concat function itself, reachable only with operators included.
  EXPECT_EQ(find_function("||", true), find_function("concat", false));
  EXPECT_EQ(find_function("||", false), nullptr);
  // Lookup ignores case and hands back the lower-case name.
  EXPECT_EQ(FuncName::lookup("UPPER", false)->name, "upper");
}

// Widths count characters, not bytes, and only the first character of the padding is used: "a"
// padded to 4 with "xy" needs three more characters and becomes "xxxa". Empty padding falls back
// to a blank, and a text already as wide as asked is returned uncut.
TEST(StringFunctionsTest, PadAndRepeat) {
  expect_cases({
      {"lpad", {s("abc"), u(2)}, s("abc")},
      {"lpad", {s("abc"), u(3)}, s("abc")},
      {"lpad", {s("abc"), u(5)}, s("  abc")},
      {"rpad", {s("abc"), u(5), s("")}, s("abc  ")},
      {"lpad", {s("a"), u(4), s("xy")}, s("xxxa")},
      {"rpad", {s("a"), u(3), s("xy")}, s("axx")},
      {"lpad", {s("é"), u(3), s("ü")}, s("üüé")},
      {"rpad", {s(""), u(2), s("😀z")}, s("😀😀")},
      {"lpad", {s("abc"), u(0)}, s("abc")},
      {"lpad", {N, s("x")}, N},
      {"lpad", {s("abc"), N}, N},
      {"lpad", {s("abc"), u(5), N}, N},
      {"rpad", {M, N}, M},
      {"rpad", {s("abc"), M}, M},
      {"repeat", {s("ab"), u(3)}, s("ababab")},
      {"repeat", {s("ab"), u(0)}, s("")},
      {"repeat", {s(""), u(UINT64_MAX)}, s("")},
      {"repeat", {N, i(3)}, N},
      {"repeat", {s("ab"), M}, M},
  });
  // 2^62 copies of a two-byte text come to 2^63 bytes, which still fits an unsigned 64-bit size. A
  // check for wrap-around alone would let these rows through, so they need the real size bound.
  const std::uint64_t huge = std::uint64_t{1} << 62;
  // In the second row the wrong type of the first argument wins over the MISSING after it. The
  // last row asks for 33,554,433 copies of two bytes, 67,108,866 in all, one copy more than the
  // accepted call below.
  expect_failures({
      {"lpad", {s("abc"), i(5)}, EvalErrorKind::WrongArguments, "lpad"},
      {"lpad", {i(5), M}, EvalErrorKind::WrongArguments, "lpad"},
      {"rpad", {s("abc"), f(5)}, EvalErrorKind::WrongArguments, "rpad"},
      {"rpad", {s("abc"), u(5), u(1)}, EvalErrorKind::WrongArguments, "rpad"},
      {"repeat", {s("ab"), i(2)}, EvalErrorKind::WrongArguments, "repeat"},
      {"repeat", {u(1), u(2)}, EvalErrorKind::WrongArguments, "repeat"},
      // Counts that would need more memory than a result may take are refused, not attempted.
      {"lpad", {s("abc"), u(UINT64_MAX)}, EvalErrorKind::Overflow, "lpad"},
      {"rpad", {s("abc"), u(huge), s("é")}, EvalErrorKind::Overflow, "rpad"},
      {"repeat", {s("ab"), u(huge)}, EvalErrorKind::Overflow, "repeat"},
      {"repeat", {s("ab"), u((64u << 20) / 2 + 1)}, EvalErrorKind::Overflow, "repeat"},
  });
  // Just under the bound is built.
  auto big = call("repeat", {s("ab"), u((64u << 20) / 2)});
  // 33,554,432 copies of two bytes give exactly 67,108,864, so the limit itself is still allowed.
  ASSERT_TRUE(big);
  EXPECT_EQ(big->get()->if_string()->size(), 64u << 20);
}

// The second argument is a set of characters, not a prefix or suffix: "xyhixyx" with "xy" loses
// the trailing "xyx" and leaves "hi". An empty set removes blanks only, so "\ta\t" keeps its tabs,
// whereas leaving the argument out removes all white space. A NULL text decides the result before
// the type of the set is looked at.
TEST(StringFunctionsTest, Trim) {
  expect_cases({
      {"trim", {s("  a b  ")}, s("a b")},
      {"trim", {s("\t\u00a0\t\u3000")}, s("")},
      {"ltrim", {s("  a ")}, s("a ")},
      {"rtrim", {s("  a ")}, s("  a")},
      {"ltrim", {s("xxa"), s("x")}, s("a")},
      {"rtrim", {s("a  "), s("")}, s("a")},
      {"trim", {s("\ta\t"), s("")}, s("\ta\t")},
      {"trim", {s("xyhixyx"), s("xy")}, s("hi")},
      {"trim", {s("éaéé"), s("é")}, s("a")},
      {"rtrim", {s("a😀😀"), s("😀")}, s("a")},
      {"trim", {s("xxx"), s("x")}, s("")},
      {"trim", {s("")}, s("")},
      {"trim", {N, i(1)}, N},
      {"trim", {s("a"), N}, N},
      {"ltrim", {s("a"), M}, M},
  });
  expect_failures({
      {"trim", {i(1)}, EvalErrorKind::WrongArguments, "trim"},
      {"ltrim", {s("a"), b(true)}, EvalErrorKind::WrongArguments, "ltrim"},
      {"rtrim", {Value::array()}, EvalErrorKind::WrongArguments, "rtrim"},
  });
}

// Without characters given, exactly the White_Space characters are removed; pinned here as a
// table so that neither the library's nor the oracle's Unicode version moves it. All of them lie
// in the first plane.
TEST(StringFunctionsTest, TrimRemovesExactlyWhiteSpace) {
  const std::vector<char32_t> white = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2001,
                                       0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
                                       0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c = 1; c < 0x10000; ++c) {
    // Surrogates are not characters of their own and have no valid UTF-8 form.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string ch;
    text_utils::append_utf8(ch, c);
    const bool is_white = std::find(white.begin(), white.end(), c) != white.end();
    // The "a" in the middle stops the trimming from both sides, so one call checks the leading and
    // the trailing end. White space must vanish from both, and any other character must stay on
    // both.
    const std::string got = call_text("trim", {s(ch + "a" + ch)});
    // Fatal on purpose of the loop's size: one wrong rule could otherwise report tens of thousands
    // of characters.
    ASSERT_EQ(got, is_white ? "a" : ch + "a" + ch) << std::hex << static_cast<std::uint32_t>(c);
  }
}

// Hex keeps non-ASCII text and blanks intact on the way to and from Python. The digits must look
// like those of Python's bytes.hex(), lower case without separators, because the case mapping test
// compares the two directly.
std::string hex_of(std::string_view text) {
  return test_support::hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Every code point assigned in the Unicode version of both this library and the system's
// Python, mapped by both; Python's full mappings are the oracle.
TEST(StringFunctionsTest, CaseMappingMatchesPythonOnSharedUnicodeVersion) {
  // The script prints its Unicode version on the first line and then only the characters that a
  // mapping changes. A code point absent from the output therefore maps to itself both ways.
  const std::string out = test_support::run_python(R"(
import sys, unicodedata
print(unicodedata.unidata_version)
for c in range(0x110000):
    if 0xD800 <= c <= 0xDFFF: continue
    ch = chr(c)
    lo, up = ch.lower(), ch.upper()
    if lo != ch or up != ch:
        print('%x %s %s' % (c, lo.encode().hex(), up.encode().hex()))
)");
  std::istringstream in(out);
  std::string version;
  // The version line has to be taken off before the loop below, which reads the rest in groups of
  // three words.
  std::getline(in, version);
  UVersionInfo oracle_version{};
  // Both this and u_charAge fill a byte array with the major number first, so memcmp further down
  // orders versions correctly.
  u_versionFromString(oracle_version, version.c_str());
  // Code point to its lower-case and upper-case text, in that order, both in hex.
  std::map<std::uint32_t, std::pair<std::string, std::string>> oracle;
  std::string cp, lo, up;
  while (in >> cp >> lo >> up) oracle[std::stoul(cp, nullptr, 16)] = {lo, up};
  // Guards against a script that printed little or nothing: with an empty map every character
  // would be expected to map to itself.
  ASSERT_GT(oracle.size(), 2000u);
  // All of them mapped in one text, each on its own line: a line feed is neither cased nor
  // case-ignorable, so no character sees another as its context (the final sigma rule).
  std::vector<UChar32> chars;
  std::string joined;
  // Starting at the blank leaves out the line feed, which would add a line of its own and shift
  // every later character against its result.
  for (UChar32 c = 0x20; c < 0x110000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    UVersionInfo age;
    u_charAge(c, age);
    // An age of zero means unassigned. A character newer than Python's tables is skipped because
    // Python would leave it unchanged whatever its real mapping is.
    if (age[0] == 0 || std::memcmp(age, oracle_version, sizeof age) > 0) continue;
    if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) continue;
    chars.push_back(c);
    text_utils::append_utf8(joined, static_cast<char32_t>(c));
    joined += '\n';
  }
  ASSERT_GT(chars.size(), 100000u);
  for (const bool upper : {false, true}) {
    std::istringstream mapped(call_text(upper ? "upper" : "lower", {s(joined)}));
    std::string line;
    // The n-th line belongs to the n-th entry of chars. Pairing by line rather than by offset is
    // needed because a mapping can change the length, as "ß" does when it becomes "SS".
    for (UChar32 c : chars) {
      ASSERT_TRUE(std::getline(mapped, line));
      std::string ch;
      text_utils::append_utf8(ch, static_cast<char32_t>(c));
      auto it = oracle.find(static_cast<std::uint32_t>(c));
      // For "ß" the map holds "c39f" as lower and "5353" as upper. A character not in the map must
      // come back as its own bytes.
      const std::string want = it == oracle.end() ? hex_of(ch) : upper ? it->second.second : it->second.first;
      ASSERT_EQ(hex_of(line), want) << (upper ? "upper " : "lower ") << std::hex << c;
    }
  }
}

TEST(StringFunctionsTest, CaseMappingOfWholeStrings) {
  expect_cases({
      {"upper", {s("ß")}, s("SS")},
      {"upper", {s("straße")}, s("STRASSE")},
      {"lower", {s("ABC def")}, s("abc def")},
      // A capital sigma at the end of a word lowers to the final form.
      {"lower", {s("ΟΔΟΣ ΟΔΟΣ.")}, s("οδος οδος.")},
      {"lower", {s("İ")}, s("i̇")},
      {"upper", {s("")}, s("")},
      {"upper", {N}, N},
      {"lower", {M}, M},
  });
  expect_failures({
      {"upper", {u(1)}, EvalErrorKind::WrongArguments, "upper"},
      {"lower", {strs({"a"})}, EvalErrorKind::WrongArguments, "lower"},
  });
}

// Empty pieces at the front are dropped, while later ones, including the last, are kept: ",,a"
// gives just "a", but "a,b,,c," gives five pieces. A lone "," has only empty pieces and gives an
// empty array. "aaa" split at "aa" matches from the left, leaving a dropped empty piece and "a".
// An empty separator cuts between characters and also leaves an empty piece at the end.
TEST(StringFunctionsTest, SplitAndConcat) {
  expect_cases({
      {"split", {s("a,b,,c,"), s(",")}, strs({"a", "b", "", "c", ""})},
      {"split", {s(",,a"), s(",")}, strs({"a"})},
      {"split", {s(","), s(",")}, strs({})},
      {"split", {s("abc"), s("")}, strs({"a", "b", "c", ""})},
      {"split", {s("héé"), s("")}, strs({"h", "é", "é", ""})},
      {"split", {s(""), s(",")}, strs({})},
      {"split", {s(""), s("")}, strs({})},
      {"split", {s("a"), s(",")}, strs({"a"})},
      {"split", {s("aaa"), s("aa")}, strs({"a"})},
      {"split", {s("a::b::"), s("::")}, strs({"a", "b", ""})},
      {"split", {N, u(1)}, N},
      {"split", {s("a"), M}, M},
      {"concat", {s("a"), s("b")}, s("ab")},
      {"concat", {s("a"), s(""), s("é"), s("c")}, s("aéc")},
      {"concat", {s("a"), N, M}, N},
      {"concat", {s("a"), M, N}, M},
      {"concat", {s("a"), N, u(1)}, N},
      {"||", {s("a"), s("b")}, s("ab")},
  });
  // concat goes through its arguments in order and the first one that is not a string decides. The
  // boolean before N therefore fails, while the table above gives NULL where N comes before a
  // number.
  expect_failures({
      {"concat", {s("a"), u(1)}, EvalErrorKind::WrongArguments, "concat"},
      {"||", {b(true), N}, EvalErrorKind::WrongArguments, "concat"},
      {"split", {s("a"), u(1)}, EvalErrorKind::WrongArguments, "split"},
  });
}

TEST(StringFunctionsTest, Substr) {
  // This value has no positive counterpart in 64 bits, so code that negates the start to count
  // from the end would overflow on it.
  const std::int64_t least = std::numeric_limits<std::int64_t>::min();
  // An unsigned start counts characters from the front beginning at 0, and a signed one is added
  // to the length: -3 on "hello" is 5 - 3 = 2 and gives "llo". A start before the text or at its
  // end gives NULL, which is why i(0), being 5 + 0, does too. A length past the end is cut off,
  // and a length of 0 at a valid start gives an empty string, not NULL.
  expect_cases({
      {"substr", {s("hello"), u(1), u(3)}, s("ell")},
      {"substr", {s("hello"), i(-3)}, s("llo")},
      {"substr", {s("hello"), i(-5)}, s("hello")},
      {"substr", {s("hello"), i(-6)}, N},
      {"substr", {s("hello"), i(-9)}, N},
      {"substr", {s("hello"), u(5)}, N},
      {"substr", {s("hello"), i(0)}, N},  // a non-negative I64 counts from the end
      {"substr", {s("hello"), u(UINT64_MAX)}, N},
      {"substr", {s("hello"), i(std::numeric_limits<std::int64_t>::max())}, N},
      {"substr", {s("hello"), i(least)}, N},
      {"substr", {s(""), i(least)}, N},
      {"substr", {s("hello"), u(0), u(0)}, s("")},
      {"substr", {s("hello"), u(3), u(UINT64_MAX)}, s("lo")},
      {"substr", {s(""), u(0)}, N},
      {"substr", {s("héllo"), u(1), u(2)}, s("él")},
      {"substr", {s("h😀llo"), i(-4), u(1)}, s("😀")},
      {"substr", {N, f(1)}, N},
      {"substr", {s("a"), N, M}, N},
      {"substr", {s("a"), u(0), M}, M},
  });
  // The length must be unsigned: a signed 2 is refused even though it is positive.
  expect_failures({
      {"substr", {s("hello"), f(1)}, EvalErrorKind::WrongArguments, "substr"},
      {"substr", {s("hello"), u(1), i(2)}, EvalErrorKind::WrongArguments, "substr"},
      {"substr", {u(1), u(1)}, EvalErrorKind::WrongArguments, "substr"},
  });
}

TEST(StringFunctionsTest, JoinStr) {
  // The keys go in as b, a, but the text expected below lists a first.
  Value::Object obj;
  obj.emplace("b", Value::f64(1.0));
  obj.emplace("a", Value("x\"y"));
  const std::uint8_t bytes[] = {1, 2, 255};
  // Arrays are flattened at any depth shown here and a NULL inside one makes the whole result
  // NULL. An empty array still takes a place, so "a" followed by one gives "a,". A double of its
  // own is written without a trailing ".0", but inside an object it keeps it, as in "b":1.0.
  expect_cases({
      {"joinstr", {s("-"), s("a"), u(1), arr({u(2), arr({u(3), u(4)})}), b(true)}, s("a-1-2-3-4-true")},
      {"joinstr", {s(","), s("a"), arr({})}, s("a,")},
      {"joinstr", {s(","), arr({}), s("a")}, s(",a")},
      {"joinstr", {s(","), s("a"), arr({u(1), N})}, N},
      {"joinstr", {s(""), s("a"), s("b")}, s("ab")},
      {"joinstr", {s(","), f(1.5), f(2.0)}, s("1.5,2")},
      {"joinstr", {s(","), s("a"), M, N}, M},
      {"joinstr", {s(","), N, M}, N},
      {"joinstr", {s(","), i(-7), b(false)}, s("-7,false")},
      {"joinstr", {s(","), f(std::nan("")), f(INFINITY), f(-INFINITY)}, s("NaN,inf,-inf")},
      {"joinstr", {s(";"), EvalValue(Value::object(obj)), EvalValue(Value::binary(bytes))},
       s(R"({"a":"x\"y","b":1.0};[1,2,255])")},
      {"joinstr", {N, u(1)}, N},
      {"joinstr", {M, N}, M},
  });
  expect_failures({
      {"joinstr", {u(1), s("a")}, EvalErrorKind::WrongArguments, "join"},
  });
  // Many elements between long separators would multiply into a huge text.
  Value::Array many(100000, Value::u64(1));
  // 99,999 separators of 1,000 bytes plus 100,000 digits make 100,099,000 bytes, although neither
  // argument is large by itself.
  auto r = call("joinstr", {s(std::string(1000, '-')), EvalValue(Value::array(many))});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EvalErrorKind::Overflow);
}

// Doubles are written as the shortest text that reads back, in plain notation: Python's repr
// gives the shortest digits, its Decimal the plain form.
TEST(StringFunctionsTest, JoinStrDoublesMatchPython) {
  // Chosen for the extremes: the smallest and largest positive doubles, negative zero, and values
  // that a shorter notation would write with an exponent.
  std::vector<double> xs = {0.1, 1e21, 1e22, 5e-324, 1.7976931348623157e308, -0.0, 123456.789, 1e-7, 2.5e15, 1.0 / 3};
  // The fixed seed makes every run test the same numbers.
  std::uint64_t seed = 0x9E3779B97F4A7C15u;
  for (int k = 0; k < 300; ++k) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    double x;
    std::memcpy(&x, &seed, sizeof x);
    // Random bits can also form infinities and NaN, which the script's plain number format does
    // not cover. Their texts are checked in the JoinStr table.
    if (std::isfinite(x)) xs.push_back(x);
  }
  std::string hexes;
  // Hexadecimal floats carry each double to Python exactly, so no decimal rounding enters the
  // comparison.
  for (double x : xs) hexes += fmt::format("{:a} ", x);
  // Zeros are stripped only after a decimal point: 2.5e15 loses its ".0", but 1e22 is printed
  // without a point and must keep all its zeros.
  const std::string out = test_support::run_python(R"(
import sys
from decimal import Decimal
for h in sys.argv[1].split():
    t = format(Decimal(repr(float.fromhex(h))), 'f')
    if '.' in t: t = t.rstrip('0').rstrip('.')
    print(t)
)",
                                                    test_support::shell_quote(hexes));
  std::istringstream in(out);
  for (double x : xs) {
    std::string want;
    in >> want;
    // With a single value no separator is written, so the result is the text of the number alone.
    EXPECT_EQ(call_text("joinstr", {s(","), f(x)}), want) << fmt::format("{:a}", x);
  }
}

// MISSING in either of the first two arguments wins over NULL, and NULL wins over a wrong type,
// whatever the order: u(5) with N gives NULL. lpad differs here, as it fails on a wrong first
// argument before it sees a later MISSING.
TEST(StringFunctionsTest, ContainsStartsEndsWith) {
  expect_cases({
      {"contains", {s("abc"), s("")}, b(true)},
      {"contains", {s("abc"), s("bc")}, b(true)},
      {"contains", {s("abc"), s("cb")}, b(false)},
      {"contains", {s("abc"), s("b"), u(1), M}, b(true)},  // arguments after the second are not read
      {"contains", {N, M}, M},
      {"contains", {M, N}, M},
      {"contains", {N, u(1)}, N},
      {"contains", {u(5), N}, N},
      {"contains", {s("a"), N}, N},
      {"starts_with", {s("abc"), s("ab")}, b(true)},
      {"starts_with", {s("abc"), s("bc")}, b(false)},
      {"starts_with", {s(""), s("")}, b(true)},
      {"ends_with", {s("abc"), s("bc")}, b(true)},
      {"ends_with", {s("abc"), s("abcd")}, b(false)},
      {"ends_with", {N, s("a")}, N},
  });
  expect_failures({
      {"contains", {u(5), s("a")}, EvalErrorKind::WrongArguments, "contains"},
      {"contains", {s("a"), u(5)}, EvalErrorKind::WrongArguments, "contains"},
      {"starts_with", {s("a"), arr({})}, EvalErrorKind::WrongArguments, "starts_with"},
      {"ends_with", {b(true), s("a")}, EvalErrorKind::WrongArguments, "ends_with"},
  });
}

// A position is an unsigned character index from 0, so "b" in "a😀b😀" is at 2 although it starts at
// byte 5. No match is a signed -1. An empty needle is found at 0 in "abc" but not at all in an
// empty text.
TEST(StringFunctionsTest, PositionAndLengths) {
  expect_cases({
      {"pos", {s("héllo"), s("l")}, u(2)},
      {"pos", {s("abc"), s("z")}, i(-1)},
      {"pos", {s(""), s("")}, i(-1)},
      {"pos", {s("abc"), s("")}, u(0)},
      {"pos", {s("a😀b😀"), s("b")}, u(2)},
      {"pos", {N, u(1)}, N},
      {"pos", {s("a"), M}, M},
      {"byte_length", {s("é")}, u(2)},
      {"length", {s("é")}, u(2)},
      {"char_length", {s("é")}, u(1)},
      {"character_length", {s("a😀")}, u(2)},
      {"char_length", {s("")}, u(0)},
      {"length", {N}, N},
      {"char_length", {M}, M},
  });
  // Errors carry the function's own name, not the one it was called by.
  expect_failures({
      {"pos", {s("a"), u(1)}, EvalErrorKind::WrongArguments, "position"},
      {"length", {u(1)}, EvalErrorKind::WrongArguments, "byte_length"},
      {"character_length", {arr({})}, EvalErrorKind::WrongArguments, "char_length"},
  });
}

TEST(StringFunctionsTest, RegexpLikeArgumentsAndFlags) {
  // Flags are applied from left to right, so "ic" ends up case-sensitive and "ci" does not. In the
  // quoted rows only the blank after "x" is dropped: "x \\Qa b\\E" becomes "x\\Qa b\\E", which
  // needs "xa b" and so does not match "xab".
  expect_cases({
      {"regexp_like", {s("Hello"), s("^h"), s("i")}, b(true)},
      {"regexp_like", {s("Hello"), s("^h")}, b(false)},
      {"regexp_like", {s("Hello"), s("^h"), s("ic")}, b(false)},
      {"regexp_like", {s("Hello"), s("^h"), s("ci")}, b(true)},
      {"regexp_like", {s("a\nb"), s("a.b")}, b(false)},
      {"regexp_like", {s("a\nb"), s("a.b"), s("n")}, b(true)},
      {"regexp_like", {s("a\nb"), s("a.b"), s("s")}, b(true)},
      {"regexp_like", {s("x\nb"), s("^b$")}, b(false)},
      {"regexp_like", {s("x\nb"), s("^b$"), s("m")}, b(true)},
      {"regexp_like", {s("abc"), s("b")}, b(true)},
      {"regexp_like", {s("abc"), s("a b c"), s("x")}, b(true)},
      {"regexp_like", {s("abc"), s("a"), s("")}, b(true)},
      // A quoted run keeps its blanks and "#" under the verbose flag.
      {"regexp_like", {s("xa b#c"), s("x \\Qa b#c\\E"), s("x")}, b(true)},
      {"regexp_like", {s("xab"), s("x \\Qa b\\E"), s("x")}, b(false)},
      {"regexp_like", {s("abc"), s("a"), N}, N},
      {"regexp_like", {N, s("a"), u(5)}, N},
      {"regexp_like", {N, s("a"), M}, M},
      {"regexp_like", {u(1), M}, M},
      {"regexp_like", {u(1), N}, N},
  });
  expect_failures({
      {"regexp_like", {s("abc"), s("a"), u(5)}, EvalErrorKind::WrongArguments, "regexp_like"},
      {"regexp_like", {s("abc"), u(1)}, EvalErrorKind::WrongArguments, "regexp_like"},
      {"regexp_like", {u(1), s("a"), s("i")}, EvalErrorKind::WrongArguments, "regexp_like"},
  });
  // Rejected flags and patterns fail as parsing errors naming the offending flag or the engine's
  // complaint.
  const struct {
    // An empty message below means the wording comes from the regex engine and is not compared.
    // The "[a # b" row shows that an unclosed class is copied with its "#" and left for the engine
    // to reject. Back-references and lookahead are rejected because RE2 does not support them.
    std::vector<EvalValue> args;
    std::string message;
  } bad[] = {
      {{s("abc"), s("a"), s("q")}, "Error in regexp_like when parsing args: 'q' is not a valid flag"},
      {{s("abc"), s("a"), s("iI")}, "Error in regexp_like when parsing args: 'I' is not a valid flag"},
      {{s("abc"), s("a"), s("é")}, "Error in regexp_like when parsing args: 'é' is not a valid flag"},
      {{s("abc"), s("(")}, ""},
      {{s("abc"), s("[a # b"), s("x")}, ""},
      {{s("abc"), s("(a)\\1")}, ""},
      {{s("abc"), s("a(?=b)")}, ""},
  };
  for (const auto& c : bad) {
    auto r = call("regexp_like", c.args);
    ASSERT_FALSE(r) << debug_string(c.args);
    EXPECT_EQ(r.error().kind(), EvalErrorKind::ParsingError);
    EXPECT_EQ(r.error().field(0), "regexp_like");
    EXPECT_EQ(r.error().field(1), "args");
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
    // Checked for every row, so that even the failures without an expected wording must give some
    // reason.
    EXPECT_FALSE(r.error().field(2).empty());
  }
}

TEST(StringFunctionsTest, RegexpLikeCacheKeepsTenPatterns) {
  EvalContext ctx("r", "a", "t");
  for (int k = 0; k < 11; ++k) {
    auto r = call("regexp_like", {s("x5"), s(fmt::format("x{}", k))}, &ctx);
    ASSERT_TRUE(r);
    // Each pattern is "x" and a number, searched in "x5", so only one of the eleven can match.
    EXPECT_EQ(*r, b(k == 5));
  }
  // The first ten stay and the eleventh is not stored: a full cache refuses new entries instead of
  // pushing out old ones.
  for (int k = 0; k < 10; ++k) EXPECT_NE(ctx.get_regex(fmt::format("x{}", k), std::nullopt), nullptr) << k;
  EXPECT_EQ(ctx.get_regex("x10", std::nullopt), nullptr);
  // The eleventh still answers, compiled anew each time.
  EXPECT_EQ(*call("regexp_like", {s("x10"), s("x10")}, &ctx), b(true));

  // Flags are part of the key: none and empty are apart; a failed compilation is not stored.
  EvalContext ctx2("r", "a", "t");
  ASSERT_TRUE(call("regexp_like", {s("A"), s("a"), s("i")}, &ctx2));
  EXPECT_NE(ctx2.get_regex("a", std::string_view("i")), nullptr);
  EXPECT_EQ(ctx2.get_regex("a", std::nullopt), nullptr);
  EXPECT_EQ(ctx2.get_regex("a", std::string_view("")), nullptr);
  // An entry found without regard to its flags would be the case-insensitive one and would wrongly
  // match here.
  EXPECT_EQ(*call("regexp_like", {s("A"), s("a")}, &ctx2), b(false));
  EXPECT_FALSE(call("regexp_like", {s("A"), s("(")}, &ctx2));
  EXPECT_EQ(ctx2.get_regex("(", std::nullopt), nullptr);
  // A cached entry is what a hit uses.
  ctx2.add_regex("zzz", std::nullopt, *RegexpLike::build_regex("q", std::nullopt));
  // The pattern "zzz" could never match "q", so true proves that the regex stored under that key
  // was used without compiling the pattern.
  EXPECT_EQ(*call("regexp_like", {s("q"), s("zzz")}, &ctx2), b(true));
}

// The verbose pre-pass and the flags against Python's re, which reads the same syntax for these
// patterns (verbose: whitespace and comments outside classes ignored, an escaped blank literal).
TEST(StringFunctionsTest, RegexpLikeMatchesPythonRe) {
  struct Probe {
    std::string_view pattern, flags, text;
  };
  // Several probes turn on where a class ends. In "[]# ]+" the first "]" is a member; taken as the
  // end, it would let "#" start a comment. In "a\\[ b ]" the escaped bracket opens no class, so
  // the blanks go and "a\\[b]" remains.
  const Probe probes[] = {
      {"a b c", "x", "abc"},
      {"a b c", "x", "a b c"},
      {"a\\ b", "x", "a b"},
      {"a\\ b", "x", "ab"},
      {"a[ ]b", "x", "a b"},
      {"a[ ]b", "x", "ab"},
      {"a # comment\nb", "x", "ab"},
      {"a # comment\nb", "x", "a # comment\nb"},
      {"a\\#b", "x", "a#b"},
      {"[#]a", "x", "#a"},
      {"[]# ]+", "x", "] #"},
      {"[^] ]x", "x", "ax"},
      {"[^] ]x", "x", " x"},
      {"a\\[ b ]", "x", "a[b]"},
      {"\\d +", "x", "12"},
      {"(?: a | b ) c", "x", "bc"},
      {"a\tb\nc", "x", "abc"},
      {"^ b $", "xm", "a\nb\nc"},
      {"^ b $", "x", "a\nb\nc"},
      {"a . b", "xs", "a\nb"},
      {"a . b", "x", "a\nb"},
      {"HELLO", "i", "hello"},
      {"HELLO", "ix", "hello"},
      {"é", "i", "É"},
      {"\\w+@\\w+", "", "me@host"},
      {"colou?r", "", "color"},
      {"^$", "", ""},
      {"^$", "m", "a\n\nb"},
  };
  std::string lines;
  for (const auto& p : probes) {
    // The dash stands for no flags, so that the field is never empty on the line. The script
    // strips it again.
    const std::string flags = p.flags.empty() ? "-" : std::string(p.flags);
    // An empty text leaves the line ending in a blank. The script splits at single blanks, so it
    // still gets three fields, the last one empty.
    lines += hex_of(p.pattern) + " " + flags + " " + hex_of(p.text) + "\n";
  }
  // The script knows only i, m, s and x, so a probe using c or n would stop it with a KeyError.
  // re.search looks anywhere in the text, as regexp_like does.
  const std::string out = test_support::run_python(R"(
import re, sys
for line in sys.argv[1].splitlines():
    pat, flags, text = line.split(' ')
    f = 0
    for c in flags.strip('-'):
        f |= {'i': re.I, 'm': re.M, 's': re.S, 'x': re.X}[c]
    print(1 if re.search(bytes.fromhex(pat).decode(), bytes.fromhex(text).decode(), f) else 0)
)",
                                                    test_support::shell_quote(lines));
  std::istringstream in(out);
  for (const auto& p : probes) {
    int want = -1;
    in >> want;
    std::vector<EvalValue> args = {s(p.text), s(p.pattern)};
    // Probes without flags use the two-argument form rather than passing an empty string.
    if (!p.flags.empty()) args.push_back(s(p.flags));
    auto r = call("regexp_like", std::move(args));
    ASSERT_TRUE(r) << p.pattern << ": " << r.error();
    EXPECT_EQ(*r, b(want == 1)) << "pattern " << p.pattern << " flags " << p.flags << " text " << p.text
                                << " stripped " << strip_verbose_pattern(p.pattern);
  }
}

}  // namespace
}  // namespace zelto::zql_shared::functions
