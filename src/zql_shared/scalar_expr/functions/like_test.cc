/*
 * Checks LIKE and SIMILAR TO through their operand rules, the translated expression text and the
 * per-context cache, then compares both operators with Python's re module. The table tests build
 * argument vectors with the helpers below, in the order the operators read them. The Python
 * comparison writes its cases to one JSON file, runs a script once, and matches the answers back
 * by position.
 */
#include "zql_shared/scalar_expr/functions/like.h"

#include <gtest/gtest.h>

#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "types/value/value_json.h"
#include "zql_shared/eval_context.h"

namespace zelto::zql_shared::functions {
namespace {

using types::Value;

EvalValue S(std::string s) { return EvalValue(Value(std::move(s))); }
// Default-constructed, so it holds no value at all, whereas kNull holds a Value that is null.
const EvalValue kMissing;
const EvalValue kNull{Value()};
const EvalValue kTrue{Value(true)};
const EvalValue kFalse{Value(false)};

// text, pattern, case-insensitivity, the unread kind flag, then the escape operand if any.
std::vector<EvalValue> args(EvalValue text, EvalValue pattern, EvalValue ci = kFalse,
                            std::optional<EvalValue> escape = {}) {
  // The fourth element is only a filler that keeps the escape at index 4, where the operators look
  // for it.
  std::vector<EvalValue> a{std::move(text), std::move(pattern), std::move(ci), kFalse};
  // Without an escape the vector ends at four elements. The optional keeps "not written" apart
  // from an escape that is written but MISSING or NULL.
  if (escape) a.push_back(std::move(*escape));
  return a;
}

// Covers LIKE's answers along with the precedence among MISSING, NULL and operands of the wrong
// kind.
TEST(LikeTest, OperandRules) {
  struct Case {
    const char* what;
    std::vector<EvalValue> args;
    EvalValue want;
  };
  // Some rows fail two rules at once to pin down which is checked first: the NULL escape row also
  // has a number as text, which alone would give MISSING, yet the answer must be NULL.
  const Case cases[] = {
      {"prefix", args(S("abc"), S("a%")), kTrue},
      {"one character too few", args(S("abc"), S("a_")), kFalse},
      {"trailing percent matches nothing", args(S("abc"), S("abc%")), kTrue},
      {"escaped percent", args(S("a%c"), S("a!%c"), kFalse, S("!")), kTrue},
      {"escaped percent is literal", args(S("abc"), S("a!%c"), kFalse, S("!")), kFalse},
      {"escape as the last character", args(S("a!"), S("a!"), kFalse, S("!")), kFalse},
      {"escape of two characters", args(S("a"), S("a"), kFalse, S("!!")), kMissing},
      {"escape of one non-ASCII character", args(S("a"), S("a"), kFalse, S("é")), kMissing},
      {"escape of another kind", args(S("a"), S("a"), kFalse, EvalValue(Value(1))), kMissing},
      {"NULL escape", args(EvalValue(Value(5)), S("a"), kFalse, kNull), kNull},
      {"MISSING escape is no escape", args(S("a!"), S("a!"), kFalse, kMissing), kTrue},
      {"number text", args(EvalValue(Value(5)), S("5")), kMissing},
      {"NULL text", args(kNull, S("a")), kNull},
      {"NULL pattern", args(S("a"), kNull), kNull},
      {"MISSING text", args(kMissing, S("a")), kMissing},
      {"MISSING text beats NULL pattern", args(kMissing, kNull), kMissing},
      {"MISSING flag", args(S("a"), S("a"), kMissing), kMissing},
      {"flag of another kind", args(S("a"), S("a"), S("yes")), kMissing},
      {"case-insensitive, non-ASCII", args(S("ÄBC"), S("äbc"), kTrue), kTrue},
      {"case-insensitive, ASCII", args(S("ABC"), S("abc"), kTrue), kTrue},
      {"case-sensitive", args(S("ABC"), S("abc")), kFalse},
      {"Kelvin sign folds to k", args(S("\u212A"), S("k"), kTrue), kTrue},
      {"underscore is one character, not one byte", args(S("ä"), S("_")), kTrue},
      {"backtracking over several percents", args(S("abcabcabd"), S("%abc%abd")), kTrue},
  };
  for (const Case& c : cases) {
    // A null context is enough here, because LIKE does not use it.
    auto r = Like().eval(c.args, nullptr);
    ASSERT_TRUE(r.has_value()) << c.what;
    EXPECT_EQ(*r, c.want) << c.what << ": got " << r->debug_string();
    // SIMILAR TO reads its operands by the same rules.
    if (c.want.is_missing() || c.want.is_null()) {
      // Only rows decided by the operands alone can be shared; for the others the two operators
      // give the pattern different meanings. These rows also return before SIMILAR TO would
      // compile anything.
      auto s = SimilarTo().eval(c.args, nullptr);
      ASSERT_TRUE(s.has_value()) << c.what;
      EXPECT_EQ(*s, c.want) << c.what << " (SIMILAR TO)";
    }
  }
}

// Compares the expression text itself, so an error in quoting shows up even where the engine would
// happen to match the same strings.
TEST(LikeTest, SimilarToTranslation) {
  struct Case {
    const char* pattern;
    std::optional<char32_t> escape;
    const char* want;
  };
  // C++ escaping doubles each backslash. The row for a backslash before "%" expects two
  // backslashes and ".*": a literal backslash, then any run. In the second row the escaped "%" and
  // "x" come out bare, and only the "." gains a backslash, because it alone is in the quoted set.
  const Case cases[] = {
      {"a%b_c.d", std::nullopt, "a.*b.c\\.d"},
      {"a!%!.!x", U'!', "a%\\.x"},
      {"!!", U'!', "!"},
      {"\\d", std::nullopt, "\\d"},
      {"\\%", std::nullopt, "\\\\.*"},
      {"\\.", std::nullopt, "\\\\\\."},
      {"\\\\", std::nullopt, "\\\\\\\\"},
      {"a\\", std::nullopt, "a\\\\"},
      {"\\!x", U'!', "\\\\x"},
      {"(a|b)*", std::nullopt, "(a|b)*"},
  };
  for (const Case& c : cases) EXPECT_EQ(similar_regex_builder_for(c.pattern, c.escape), c.want) << c.pattern;
}

// The cache key is the pattern as written plus the escape and the case flag, so changing any one
// of them must miss.
TEST(LikeTest, SimilarToCachesPerPatternEscapeAndCase) {
  const EvalContext ctx("r", "a", "t");
  auto r = similar_regex_match("ABC", "a%", true, std::nullopt, &ctx);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  // Kept so that its pointer can be compared after a second match.
  const auto cached = ctx.get_similar_regex("a%", std::nullopt, true);
  ASSERT_NE(cached, nullptr);
  // These two lookups differ from the stored entry in one part of the key each.
  EXPECT_EQ(ctx.get_similar_regex("a%", std::nullopt, false), nullptr);
  EXPECT_EQ(ctx.get_similar_regex("a%", U'!', true), nullptr);
  // The cached program answers again; a case-sensitive use is compiled and stored apart.
  EXPECT_EQ(similar_regex_match("abc", "a%", true, std::nullopt, &ctx).value_or(false), true);
  // The same pointer means the second match neither compiled a new program nor replaced the stored
  // one.
  EXPECT_EQ(ctx.get_similar_regex("a%", std::nullopt, true), cached);
  // The fallback is the opposite of the expected answer, so a failed compile cannot pass as a
  // mismatch.
  EXPECT_EQ(similar_regex_match("ABC", "a%", false, std::nullopt, &ctx).value_or(true), false);
  EXPECT_NE(ctx.get_similar_regex("a%", std::nullopt, false), nullptr);

  // A pattern that does not compile fails every time and is never stored.
  for (int i = 0; i < 2; ++i) {
    // An unclosed group. The second round shows that the first failure left nothing behind that
    // would change the outcome.
    auto bad = similar_regex_match("x", "(", false, std::nullopt, &ctx);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), EvalErrorKind::ParsingError);
    EXPECT_EQ(bad.error().field(0), "similar to");
    EXPECT_EQ(bad.error().field(1), "pattern");
    EXPECT_TRUE(bad.error().message().starts_with("Error in similar to when parsing pattern: ")) << bad.error();
    EXPECT_EQ(ctx.get_similar_regex("(", std::nullopt, false), nullptr);
  }
}

// Both operators against Python's regular expressions: the test translates each pattern by the
// operators' rules in Python and matches the whole text with `re`, for every pattern and text.
TEST(LikeTest, AgreesWithPythonRegularExpressions) {
  // The comparison is skipped, not failed, on a machine without Python.
  if (!test_support::tool_available("python3")) GTEST_SKIP() << "python3 not installed";
  struct Pattern {
    bool similar;
    std::string pattern;
    std::optional<std::string> escape;
  };
  // "a|x" checks that anchoring covers each alternative, so "abc" must not match through its "a".
  // "a)|(b" must be refused: wrapping the pattern in a group to anchor it would turn it into the
  // valid "(a)|(b)". "a%%" with escape "%" and "a__" with escape "_" use a wildcard as its own
  // escape.
  const Pattern patterns[] = {
      {false, "a%", {}},         {false, "a_", {}},          {false, "abc%", {}},     {false, "%", {}},
      {false, "_", {}},          {false, "", {}},            {false, "%b%", {}},      {false, "a!%c", "!"},
      {false, "a!_c", "!"},      {false, "%%a", {}},         {false, "_%_", {}},      {false, "a%c%e", {}},
      {false, "ä_c", {}},        {false, "!!", "!"},         {false, "a!", "!"},      {false, "a.c", {}},
      {false, "a*c", {}},        {false, "[ab]", {}},        {false, "a%%", "%"},     {false, "a__", "_"},
      {false, "%c", {}},         {false, "a%b", {}},         {false, "\\%", {}},      {false, "ÄB%", {}},
      {true, "a.c", {}},         {true, "(a|b)*", {}},       {true, "b", {}},         {true, "a|x", {}},
      {true, "a%b", {}},         {true, "%", {}},            {true, "_b%", {}},       {true, "[a-c]+", {}},
      {true, "a\\d", {}},        {true, "a\\%", {}},         {true, "a!%", "!"},      {true, "a!.c", "!"},
      {true, "a!|b", "!"},       {true, "\\\\\\\\", {}},     {true, "a\\.c", {}},     {true, "(", {}},
      {true, "a)|(b", {}},       {true, "x+|a_c", {}},       {true, "ä+bc?", {}},     {true, "a\\", {}},
      {true, "%!!", "!"},        {true, "a{2}b?", {}},       {true, "[^a]%", {}},     {true, "a!%%", "!"},
  };
  // "a\nb" is there because the wildcards must cross line ends, and the "Ä" texts exercise
  // characters of two bytes under both case settings.
  const char* texts[] = {"",    "a",     "abc",   "ABC",   "a%c",   "a_c", "abcde", "aXc", "a.c",  "a*c",
                         "ÄBC", "äbc",   "a\nb",  "!",     "a!",    "ab",  "xx",    "[ab]", "b",   "a%",
                         "a5",  "a|b",   "A.C",   "bbb",   "\\\\",  "aab", "a\\",   "a\\x", "äääb", "x!",
                         "aa",  "a%%",   "cab",   "abcabc"};
  // These three lists grow in step: index i names the same case in each of them, and the answers
  // from Python follow the same order.
  Value::Array cases;
  std::vector<std::vector<EvalValue>> ours_args;
  std::vector<bool> similar;
  for (const Pattern& p : patterns) {
    for (const char* t : texts) {
      for (bool ci : {false, true}) {
        // The element order must match the tuple the script unpacks. An absent escape is sent as
        // null, which Python reads as None.
        cases.push_back(Value::array({Value(p.similar), Value(t), Value(p.pattern), Value(ci),
                                      p.escape ? Value(*p.escape) : Value()}));
        ours_args.push_back(args(S(t), S(p.pattern), EvalValue(Value(ci)),
                                 p.escape ? std::optional<EvalValue>(S(*p.escape)) : std::nullopt));
        similar.push_back(p.similar);
      }
    }
  }
  test_support::TempDir tmp("zelto-like");
  const std::string in = tmp.file("cases.json").string();
  // `cases` is moved from here and not used again; the loop below reads ours_args and `similar`.
  test_support::write_file(in, types::to_json_string(Value(std::move(cases))));
  // The raw string passes backslashes to Python unchanged. like_regex returns None for a trailing
  // escape that it reaches, which is answered as False, and a pattern that Python cannot compile
  // is answered with the string "error" instead of a Bool. DOTALL and fullmatch correspond to
  // RE2's dot_nl option and its anchoring at both ends.
  const std::string script = R"PY(
import json, re, sys

QUOTED = set("#$&()*+-.?[\\]^{|}~")

def like_regex(pattern, esc):
    out, i = "", 0
    while i < len(pattern):
        c = pattern[i]
        if esc is not None and c == esc:
            if i + 1 == len(pattern):
                return None  # a trailing escape never matches
            out += re.escape(pattern[i + 1])
            i += 2
            continue
        out += ".*" if c == "%" else "." if c == "_" else re.escape(c)
        i += 1
    return out

def similar_regex(pattern, esc):
    out, escaped, pending = "", False, False
    for c in pattern:
        if escaped:
            out += ("\\" + c) if c in QUOTED else c
            escaped = pending = False
        elif esc is not None and c == esc:
            out += "\\" if pending else ""
            escaped, pending = True, False
        elif c in "%_":
            out += ("\\" if pending else "") + (".*" if c == "%" else ".")
            pending = False
        elif c == ".":
            out += ("\\" if pending else "") + "\\."
            pending = False
        elif c == "\\":
            if pending:
                out += "\\\\\\"
                pending = False
            else:
                out += "\\"
                pending = True
        else:
            out += c
            pending = False
    return out + ("\\" if pending else "")

answers = []
for similar, text, pattern, ci, esc in json.load(open(sys.argv[1])):
    rx = (similar_regex if similar else like_regex)(pattern, esc)
    if rx is None:
        answers.append(False)
        continue
    try:
        compiled = re.compile(rx, re.DOTALL | (re.IGNORECASE if ci else 0))
    except re.error:
        answers.append("error")
        continue
    answers.append(compiled.fullmatch(text) is not None)
print(json.dumps(answers))
)PY";
  const std::string out = test_support::run_python(script, test_support::shell_quote(in));
  auto oracle = Value::from_json_str(out);
  ASSERT_TRUE(oracle.has_value()) << out;
  const auto* answers = oracle->if_array();
  // Must hold before answers are indexed below, and it also catches a script that stopped early or
  // printed something else.
  ASSERT_TRUE(answers && answers->size() == ours_args.size()) << out;
  // One context serves all SIMILAR TO cases, so after the first text for a pattern and case flag,
  // the later ones run on the cached program.
  const EvalContext ctx("r", "a", "t");
  for (std::size_t i = 0; i < ours_args.size(); ++i) {
    const std::string what = std::string(similar[i] ? "SIMILAR TO" : "LIKE") + " text " +
                             ours_args[i][0].debug_string() + " pattern " + ours_args[i][1].debug_string() +
                             " ci " + ours_args[i][2].debug_string() +
                             (ours_args[i].size() > 4 ? " escape " + ours_args[i][4].debug_string() : "");
    auto r = similar[i] ? SimilarTo().eval(ours_args[i], &ctx) : Like().eval(ours_args[i], nullptr);
    const Value& want = (*answers)[i];
    // Only the refusal is compared, since the two engines word their messages differently.
    if (want.is_string()) {
      EXPECT_FALSE(r.has_value()) << what << ": Python refuses the pattern";
      continue;
    }
    // Stops at the first unexpected error, because the next check reads the result.
    ASSERT_TRUE(r.has_value()) << what << ": " << r.error();
    EXPECT_EQ(*r, EvalValue(want)) << what;
  }
}

}  // namespace
}  // namespace zelto::zql_shared::functions
