// ZQL's two kinds of keywords. Reserved keywords are tagged on every bare word by the tokenizer,
// so the grammar matches them by tag and a word between grave accents never is one. Context
// keywords are ordinary words that the grammar recognises only where it asks for one.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>
#include <unordered_map>

namespace zelto::zql_parser {

// The enumerators are the keywords' texts, except that NULL, a macro of the C library, is
// spelt NULL_ (its text and printed form stay "NULL").
enum class Keyword : std::uint8_t {
  NoKeyword = 0,
  ADVISE, ALL, ALTER, AND, ANTI, ANY, APPLY, ARRAY, AS, ASC, AT, BETWEEN, BINARY, BOOLEAN, BOTH,
  BY, CASE, CAST, COLLECTION, CONTEXT, CREATE, CROSS, CURRENT, DEFAULT, DELETE, DESC, DISTINCT,
  DISTRIBUTE, DO, DOCUMENTS, DROP, ELEMENT, ELSE, END, ESCAPE, EVERY, EVICT, EXCEPT, EXISTS,
  EXPLAIN, FAIL, FALSE, FETCH, FILTER, FLOAT, FOLLOWING, FOR, FROM, FULL, GROUP, GROUPS, HAVING,
  ILIKE, IN, INCREMENT, INDEX, INITIAL, INNER, INSERT, INT, INTEGER, INTERSECT, INTO, IS, JOIN,
  LANGUAGE, LATERAL, LEADING, LEFT, LIKE, LIMIT, MERGE, MISSING, NOT, NOTHING, NULL_, OBJECT,
  OFFSET, ON, OPERATOR, OR, ORDER, OUTER, OVER, PARTITION, PEERS, POSITION, PRECEDING, RANGE, RAW,
  RESET, RETURNING, RIGHT, ROW, ROWS, SELECT, SEMI, SET, SHOW, SIMILAR, SORT, STRING, SUBSTRING,
  SYNC, SYSTEM, TABLE, TEMP, TEMPORARY, THEN, TO, TOMBSTONE, TRAILING, TRIM, TRUE, UNBOUNDED,
  UNION, UNKNOWN, UNNEST, UNSET, UPDATE, UPDATE_LOCAL_DIFF, USE, USING, VALUE, VALUES, VIEW, WHEN,
  WHERE, WITH, WITHIN, XOR,
};

inline constexpr std::size_t kKeywordCount = 131;

// Every reserved keyword by its upper-case text (131 entries), built once on first use.
const std::unordered_map<std::string_view, Keyword>& all_keywords();

// The keyword's text ("SELECT"); "NoKeyword" for NoKeyword.
std::string_view keyword_name(Keyword keyword) noexcept;

// The reserved keyword whose text is `word` in upper case, or NoKeyword.
Keyword lookup_keyword(std::string_view word);

enum class ContextKeyword : std::uint8_t {
  CONFLICT = 0,
  DIRECTIVES = 1,
  EXCLUDE = 2,
  EXECUTE = 3,
  FUNCTION = 4,
  ID = 5,
  IDS = 6,
  INCLUDE = 7,
  IF = 8,
  SATISFIES = 9,
  LIST = 10,
  PROFILE = 11,
  PN_INCREMENT = 12,
  RESTART = 13,
  ATTACHMENT = 14,
  MAP = 15,
  REGISTER = 16,
  COUNTER = 17,
  PN_COUNTER = 18,
  PROVISION = 19,
};

inline constexpr std::size_t kContextKeywordCount = 20;

std::string_view context_keyword_name(ContextKeyword keyword) noexcept;

// Every context keyword by its upper-case text (20 entries), built once on first use.
const std::unordered_map<std::string_view, ContextKeyword>& context_keywords();

// The context keyword whose text is `word` in upper case.
std::optional<ContextKeyword> lookup_context_keyword(std::string_view word);

std::ostream& operator<<(std::ostream& os, Keyword keyword);
std::ostream& operator<<(std::ostream& os, ContextKeyword keyword);

}  // namespace zelto::zql_parser
