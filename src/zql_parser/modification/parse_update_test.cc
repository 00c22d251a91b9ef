/*
 * Feeds UPDATE statements to parse and checks the outcome in three ways: the text that describe or
 * joined renders from the tree, the tree nodes themselves, and the error for refused input. Two
 * dialects take part, kBase and kV4, and in these cases kV4 alone accepts the arrow form of a
 * mutator. A fixture adds a capturing log sink, so that the warnings emitted during a parse can be
 * counted and their text compared. The last test drives deep nesting, where the parser has to
 * return its recursion error.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "zql_parser/modification/dml_test_util.h"

namespace zelto::zql_parser {
namespace {

using namespace dml_testing;

// The canonical text hides the spelling of the input: `OFFSET 2 LIMIT 5` comes out as `LIMIT 5
// OFFSET 2`, keywords may be in either case, and RESTART without WITH is rendered as a set to 0.
TEST(ParseUpdate, StatementsDescribeCanonically) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"UPDATE cars SET color = 'red' WHERE _id = 1", "UPDATE cars [color = 'red'] WHERE (_id = 1)"},
      // Dotted paths become nested bulks, one level per segment.
      {"UPDATE cars SET a.b.c = 1", "UPDATE cars [a -> (b -> (c = 1))]"},
      {"UPDATE cars UNSET a.b, c", "UPDATE cars [a -> (b -> tombstone()), c -> tombstone()]"},
      {"UPDATE cars APPLY hits PN_INCREMENT BY 1, visits restart, `n` `Restart` WITH :v",
       "UPDATE cars [hits -> PNIncrement(1), visits -> SetStCounter(0), `n` -> SetStCounter(:v)]"},
      {"UPDATE cars APPLY m.n increment by 2", "UPDATE cars [m -> (n -> IncStCounter(2))]"},
      // APPLY items first, then SET, then UNSET.
      {"UPDATE cars APPLY n INCREMENT BY 2 SET a = 1, b = 2 UNSET c", "UPDATE cars [n -> IncStCounter(2), a = 1, b = 2, c -> tombstone()]"},
      {"UPDATE sys:cars AS x USE IDS 'a', 'b' SET a = 1", "UPDATE sys:cars AS x USE IDS LIST ['a', 'b'] [a = 1]"},
      {"UPDATE c SET a = 1 WHERE b ORDER BY a DESC, b LIMIT 5 OFFSET :o RETURNING *, a",
       "UPDATE c [a = 1] WHERE b ORDER BY a DESC, b LIMIT 5 OFFSET :o RETURNING *, a"},
      {"UPDATE c SET a = 1 OFFSET 2 LIMIT 5", "UPDATE c [a = 1] LIMIT 5 OFFSET 2"},
  };
  // The casts in the inner loop give both list elements the same pointer type; a braced list of
  // two different types could not be deduced.
  for (const auto& [text, want] : cases) {
    // Without arrows the two dialects read alike.
    for (const Dialect* dialect : {static_cast<const Dialect*>(&kBase), static_cast<const Dialect*>(&kV4)}) {
      auto statement = parse(text, *dialect);
      // A failed ASSERT leaves the whole test, so describe below is not reached with an error in
      // hand. The streamed error is evaluated on failure alone.
      ASSERT_TRUE(statement.has_value()) << text << ": " << statement.error();
      EXPECT_EQ(describe(*statement), want) << text;
    }
  }
}

// Two flags are told apart here: the last member of Mutation::Set and the last member of the
// Mutator around it. `a = 1` has both true, `f -> SET(4)` has both false, and `e = 3` inside an
// arrow bulk has the first true and the second false.
TEST(ParseUpdate, AssignmentMutatorsAreNewSyntaxAndArrowsAreNot) {
  using ast::Mutation;
  auto statement = parse("UPDATE c SET a = 1, b.c = 2, d -> (e = 3, f -> SET(4))", kV4);
  ASSERT_TRUE(statement.has_value()) << statement.error();
  const auto& m = statement->get_if<ast::Update>()->mutators;
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0], (ast::Mutator{ast::Ident::from("a"), Mutation(Mutation::Set{ast::Expr::number("1"), true}), true}));

  // `b.c = 2` has no arrow in its text, so the bulk made for the dotted path carries the
  // new-syntax flag on both levels.
  std::vector<ast::Mutator> c{{ast::Ident::from("c"), Mutation(Mutation::Set{ast::Expr::number("2"), true}), true}};
  EXPECT_EQ(m[1], (ast::Mutator{ast::Ident::from("b"), Mutation(Mutation::Bulk{c}), true}));

  // Inside an arrow bulk even an assignment is the old syntax.
  std::vector<ast::Mutator> bulk{
      {ast::Ident::from("e"), Mutation(Mutation::Set{ast::Expr::number("3"), true}), false},
      {ast::Ident::from("f"), Mutation(Mutation::Set{ast::Expr::number("4"), false}), false}};
  EXPECT_EQ(m[2], (ast::Mutator{ast::Ident::from("d"), Mutation(Mutation::Bulk{bulk}), false}));
  // The rendered text does not show the flags: `b.c = 2` prints with an arrow although its mutator
  // is marked as new syntax, so the node comparisons above are what fixes them.
  EXPECT_EQ(joined(m), "a = 1, b -> (c = 2), d -> (e = 3, f -> set(4))");
}

TEST(ParseUpdate, ErrorsNameTheTokenAndWhatWasExpected) {
  struct Case {
    std::string_view text;
    const Dialect* dialect;
    // Token text, 1-based column and expected text. At the end of input the token is empty and the
    // column is one past the last character: `UPDATE c SET a -> DEFAULT` has 25 characters, so the
    // column is 26.
    Unexpected want;
  };
  const Case cases[] = {
      {"UPDATE cars SET a -> INCREMENT(1)", &kBase, {"->", 19, "="}},
      {"UPDATE cars SET a + 1", &kV4, {"+", 19, "= or ->"}},
      // Only a SET item may continue with "."; arrows only under the V4 dialect.
      {"UPDATE c SET a -> (b.c = 1)", &kV4, {".", 21, "= or ->"}},
      {"UPDATE c SET a.b -> SET(1)", &kV4, {"->", 18, "= or ."}},
      {"UPDATE c SET a -> DEFAULT", &kV4, {"", 26, "("}},
      {"UPDATE c SET a -> INCREMENT(1", &kV4, {"", 30, ")"}},
      {"UPDATE c SET a -> ()", &kV4, {")", 20, "identifier"}},
      {"UPDATE c APPLY n SET 1", &kBase, {"SET", 18, "path separator (.) or PN_INCREMENT"}},
      {"UPDATE c APPLY n PN_INCREMENT 1", &kBase, {"1", 31, "BY"}},
      {"UPDATE c APPLY n.m INCREMENT", &kBase, {"", 29, "BY"}},
      // The clauses come in a fixed order: a late one is left for the end check.
      {"UPDATE cars SET a = 1 APPLY n INCREMENT BY 1", &kBase, {"APPLY", 23, "end of statement"}},
      {"UPDATE c SET a = 1 ORDER a", &kBase, {"ORDER", 20, "end of statement"}},
      {"UPDATE c SET a = 1 LIMIT 1 LIMIT 2", &kBase, {"LIMIT", 28, "end of statement"}},
      {"UPDATE c SET a = 1 LIMIT 'x'", &kBase, {"\\'x\\'", 26, "literal number"}},
      {"UPDATE c UNSET a.", &kBase, {"", 18, "identifier"}},
  };
  for (const Case& c : cases) {
    // expect_unexpected runs its checks outside this body, so the trace is what ties a failure to
    // its input.
    SCOPED_TRACE(c.text);
    auto statement = parse(c.text, *c.dialect);
    ASSERT_FALSE(statement.has_value()) << describe(*statement);
    expect_unexpected(statement.error(), c.want);
  }

  // Without a mutator clause the statement is refused whether a WHERE or the end of input follows.
  // This error has no token or position, so it is compared whole.
  for (std::string_view text : {"UPDATE cars WHERE a = 1", "UPDATE cars"}) {
    auto statement = parse(text);
    ASSERT_FALSE(statement.has_value()) << text;
    EXPECT_EQ(statement.error(), ParserError::parser("Missing SET and/or UNSET clause"));
  }

  auto directive = parse("UPDATE c /*+ nope */ SET a = 1");
  ASSERT_FALSE(directive.has_value());
  // Just the ending is compared, which leaves the token, position and excerpt in front of it
  // unchecked.
  EXPECT_TRUE(directive.error().text().ends_with("; expected valid JSON for directive")) << directive.error();
}

TEST(ParseUpdate, CarriesTheDirectivesOfItsCollection) {
  auto statement = parse("UPDATE c AS x USE DIRECTIVES '{\"#max_scans\":2}' SET a = 1");
  ASSERT_TRUE(statement.has_value()) << statement.error();
  // The directive is filed under the alias `x`, not under the collection name `c`.
  EXPECT_EQ(statement->get_if<ast::Update>()->directives,
            types::Value::from_json_str(R"({"x":{"#max_scans":2}})").value());
}

class ParseUpdateArrows : public ::testing::Test {
 protected:
  // Filters the captured events by target, level and the opening words of the message, so
  // unrelated log output cannot disturb the counts. The prefix has to match the logged spelling
  // letter for letter.
  std::vector<logging::CaptureSink::Record> deprecations(logging::Level level) const {
    std::vector<logging::CaptureSink::Record> out;
    for (auto& e : sink_->events()) {
      if (e.target == kParserTarget && e.level == level && e.message.starts_with("Arrow fuctions (->) are deprecated")) {
        out.push_back(e);
      }
    }
    return out;
  }

  // Declared before sinks_ because the initializer of sinks_ reads it. Members are destroyed in
  // reverse order, so sinks_ goes first.
  std::shared_ptr<logging::CaptureSink> sink_ = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks sinks_{logging::installed_sinks_and(sink_)};
};

TEST_F(ParseUpdateArrows, EveryArrowCallWarnsWithTheStatementsLiteralsWithheld) {
  const std::string secret =
      "UPDATE c SET a -> (b = 'secret-value', c -> TOMBSTONE()), d -> DEFAULT(), e -> INCREMENT(2) WHERE x = 1";
  auto statement = parse(secret, kV4);
  ASSERT_TRUE(statement.has_value()) << statement.error();
  // The tree keeps the literals; withholding them concerns the log text alone.
  EXPECT_EQ(joined(statement->get_if<ast::Update>()->mutators),
            "a -> (b = 'secret-value', c -> tombstone()), d -> default(), e -> increment(2)");

  // One per arrow call, nested ones included, each naming the whole statement.
  auto warnings = deprecations(logging::Level::Warn);
  // The four are `a -> (`, `c -> TOMBSTONE()`, `d -> DEFAULT()` and `e -> INCREMENT(2)`; the
  // assignment to `b` within the bulk adds none.
  ASSERT_EQ(warnings.size(), 4u);
  for (const auto& w : warnings) {
    EXPECT_EQ(w.message,
              "Arrow fuctions (->) are deprecated and will be unsupported in 5.0. (See: " +
                  std::string(Parser::kArrowMutatorDocsLink) +
                  ") Please migrate your query: UPDATE c SET a -> (b = [REDACTED], c -> TOMBSTONE()), d -> DEFAULT(), "
                  "e -> INCREMENT([REDACTED]) WHERE x = [REDACTED]");
    // The structured fields are a second way into the log, so each one is searched for the literal
    // as well.
    for (const auto& f : w.fields) EXPECT_EQ(logging::format_value(f.value).find("secret"), std::string::npos) << f.name;
  }
  // Assignments alone log nothing.
  ASSERT_TRUE(parse("UPDATE c SET a.b = 1, c = 2", kV4).has_value());
  // The sink still holds the earlier events, so an unchanged count of 4 means that the second
  // parse added none.
  EXPECT_EQ(deprecations(logging::Level::Warn).size(), 4u);
}

TEST(ParseUpdate, DeepPathsAndBulksEndInTheRecursionError) {
  // dotted("UPDATE c SET a", 2, " = 1") gives `UPDATE c SET a.p.p = 1`: n counts the segments
  // after the first.
  auto dotted = [](std::string_view head, int n, std::string_view end) {
    std::string path(head);
    for (int i = 0; i < n; ++i) path += ".p";
    return path + std::string(end);
  };
  // bulks(2) gives `UPDATE c SET a -> (a -> (b = 1))`. As many parentheses are closed as were
  // opened, so depth is the one reason left for a failure.
  auto bulks = [](int n) {
    std::string s = "UPDATE c SET ";
    for (int i = 0; i < n; ++i) s += "a -> (";
    return s + "b = 1" + std::string(n, ')');
  };
  struct Case {
    std::string text;
    bool fits;
  };
  // SET, UNSET and APPLY are each tried with a long path. The depths lie well to either side of
  // the limit, so the test does not pin how many levels a segment costs.
  const Case cases[] = {
      {dotted("UPDATE c SET a", 50, " = 1"), true},
      {dotted("UPDATE c SET a", 200, " = 1"), false},
      {dotted("UPDATE c UNSET a", 50, ""), true},
      {dotted("UPDATE c UNSET a", 200, ""), false},
      {dotted("UPDATE c APPLY a", 50, " RESTART"), true},
      {dotted("UPDATE c APPLY a", 200, " RESTART"), false},
      {bulks(40), true},
      {bulks(200), false},
      {dotted("UPDATE c SET a", 100000, " = 1"), false},
  };
  for (const Case& c : cases) {
    // kV4 is needed for the arrow bulks; the dotted forms are accepted by both dialects.
    auto statement = parse(c.text, kV4);
    if (c.fits) {
      // The longest input runs to some 200000 characters, so the messages quote the first 40.
      EXPECT_TRUE(statement.has_value()) << c.text.substr(0, 40) << ": " << statement.error();
    } else {
      ASSERT_FALSE(statement.has_value()) << c.text.substr(0, 40);
      EXPECT_EQ(statement.error(), ParserError::recursion_limit_exceeded()) << c.text.substr(0, 40);
    }
  }
}

}  // namespace
}  // namespace zelto::zql_parser
