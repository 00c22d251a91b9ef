/*
 * Checks the keyword tables in both directions, text to enumerator and enumerator to text, and
 * then the dialects' character rules, ending with a run of the tokenizer on a short text. The
 * keyword tests walk the enumerators by number, so they also pin the numbering and the counts
 * declared in the header. The dialect tests put both dialects through one table of characters and
 * then check where they differ. No test shares state with another.
 */
#include "zql_parser/lexer/keywords.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zql_parser/lexer/dialect.h"
#include "zql_parser/lexer/tokenizer.h"

namespace zelto::zql_parser::keywords_test {
namespace {

TEST(Keywords, ReservedKeywordsAreNumberedAlphabeticallyFromOne) {
  // An assertion that stops the test, because the loop below relies on the count and calls `at`,
  // which throws for a text that is absent.
  ASSERT_EQ(all_keywords().size(), kKeywordCount);
  EXPECT_EQ(static_cast<int>(Keyword::ADVISE), 1);
  EXPECT_EQ(static_cast<int>(Keyword::XOR), 131);
  EXPECT_EQ(keyword_name(Keyword::NoKeyword), "NoKeyword");
  for (std::size_t i = 1; i <= kKeywordCount; ++i) {
    auto k = static_cast<Keyword>(i);
    std::string name(keyword_name(k));
    if (i > 1) {
      // The strict order also rules out duplicates. A prefix sorts before its longer form, so
      // UPDATE comes before UPDATE_LOCAL_DIFF.
      EXPECT_LT(keyword_name(static_cast<Keyword>(i - 1)), name);
    }
    EXPECT_EQ(all_keywords().at(name), k);
    std::string lower;
    // The cast to unsigned char is needed because `std::tolower` is undefined for negative values
    // other than EOF.
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lookup_keyword(lower), k) << lower;
  }
}

TEST(Keywords, LookUpIgnoresLetterCaseOnly) {
  // Besides mixed case, this covers near misses: a context keyword, a cut keyword, a trailing
  // blank (nothing is trimmed), the empty text and a very long word.
  const std::vector<std::pair<std::string, Keyword>> cases = {
      {"select", Keyword::SELECT},   {"Select", Keyword::SELECT},
      {"SELECT", Keyword::SELECT},   {"update_local_diff", Keyword::UPDATE_LOCAL_DIFF},
      {"null", Keyword::NULL_},       {"Missing", Keyword::MISSING},
      {"id", Keyword::NoKeyword},    {"selec", Keyword::NoKeyword},
      {"select ", Keyword::NoKeyword}, {"", Keyword::NoKeyword},
      {std::string(200, 'a'), Keyword::NoKeyword},
  };
  for (const auto& [word, keyword] : cases) EXPECT_EQ(lookup_keyword(word), keyword) << word;
}

TEST(Keywords, ContextKeywordsKeepTheirOrderAndAreNeverReserved) {
  const std::vector<std::string> texts = {"CONFLICT", "DIRECTIVES", "EXCLUDE", "EXECUTE", "FUNCTION",
                                          "ID", "IDS", "INCLUDE", "IF", "SATISFIES", "LIST", "PROFILE",
                                          "PN_INCREMENT", "RESTART", "ATTACHMENT", "MAP", "REGISTER",
                                          "COUNTER", "PN_COUNTER", "PROVISION"};
  // Both sizes are settled before the loop, which uses each index as the enumerator's value: "ID"
  // at index 5 must be ContextKeyword::ID.
  ASSERT_EQ(texts.size(), kContextKeywordCount);
  ASSERT_EQ(context_keywords().size(), kContextKeywordCount);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto k = static_cast<ContextKeyword>(i);
    EXPECT_EQ(context_keyword_name(k), texts[i]);
    EXPECT_EQ(lookup_context_keyword(texts[i]), k);
    EXPECT_EQ(lookup_keyword(texts[i]), Keyword::NoKeyword) << texts[i];
  }
  EXPECT_EQ(lookup_context_keyword("conflict"), ContextKeyword::CONFLICT);
  EXPECT_EQ(lookup_context_keyword("Pn_Counter"), ContextKeyword::PN_COUNTER);
  EXPECT_EQ(lookup_context_keyword("SELECT"), std::nullopt);
}

TEST(Dialects, CharacterRulesAndSwitches) {
  const ZeltoQLDialect base;
  const ZeltoQLDialectV4 v4;
  // Both dialects go through the same table, so a character rule changed in only one of them fails
  // here.
  for (const Dialect* d : {static_cast<const Dialect*>(&base), static_cast<const Dialect*>(&v4)}) {
    struct Case {
      char32_t c;
      bool start, part, delimited;
    };
    const std::vector<Case> cases = {
        {U'a', true, true, false},   {U'Z', true, true, false},     {U'_', true, true, false},
        {U'0', false, true, false},  {U'9', false, true, false},    {U'$', false, false, false},
        {U'`', false, false, true},  {U'"', false, false, false},   {U'[', false, false, false},
        {U'\u00e9', false, false, false}, {U'-', false, false, false},
    };
    for (const auto& c : cases) {
      // The character is streamed as an int since C++20 deletes the `char32_t` output operator for
      // narrow streams.
      EXPECT_EQ(d->is_identifier_start(c.c), c.start) << d->name() << " " << static_cast<int>(c.c);
      EXPECT_EQ(d->is_identifier_part(c.c), c.part) << d->name() << " " << static_cast<int>(c.c);
      EXPECT_EQ(d->is_delimited_identifier_start(c.c), c.delimited) << d->name() << " " << static_cast<int>(c.c);
    }
    EXPECT_TRUE(d->is_proper_identifier_inside_quotes("`x"));
    EXPECT_FALSE(d->allows_aggregate_filter());
  }
  EXPECT_EQ(base.name(), "ZeltoQLDialect");
  EXPECT_EQ(v4.name(), "ZeltoQLDialectV4");
  EXPECT_FALSE(base.use_mutators());
  EXPECT_TRUE(v4.use_mutators());
  // Told apart by type: neither is the other.
  const Dialect& as_base = v4;
  EXPECT_EQ(dynamic_cast<const ZeltoQLDialect*>(&as_base), nullptr);
}

TEST(Dialects, AWordEndsBeforeACharacterOutsideItsRules) {
  const ZeltoQLDialect dialect;
  // The literal is split after \xa9 because a hex escape takes every hex digit that follows, and
  // "cd" would be read as part of it.
  auto tokens = Tokenizer(dialect, "ab\xc3\xa9" "cd-e").tokenize_with_location();
  ASSERT_TRUE(tokens.has_value());
  std::vector<Token> got;
  // Locations are dropped so that the comparison covers kinds and payloads only.
  for (auto& t : *tokens) got.push_back(t.token);
  EXPECT_EQ(got, (std::vector<Token>{Token::make_word("ab", std::nullopt), Token::character(U'\u00e9'),
                                     Token::make_word("cd", std::nullopt), Token::simple(TokenKind::Minus),
                                     Token::make_word("e", std::nullopt), Token::eof()}));
}

}  // namespace
}  // namespace zelto::zql_parser::keywords_test
