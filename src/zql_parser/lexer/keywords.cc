/*
 * Maps words to keywords and back, for reserved keywords and for context keywords, which have a
 * table of their own. A lookup folds the word to upper case in a small stack buffer and searches a
 * hash map that is built from the name table on first use. Printing goes the other way and indexes
 * the name table by the enum value, so each table must keep the order of its enum.
 */
#include "zql_parser/lexer/keywords.h"

#include <array>
#include <cstddef>

namespace zelto::zql_parser {
namespace {

// The texts of the reserved keywords in the order of Keyword (stringizing keeps NULL as written).
#define ZELTO_ZQL_KEYWORDS(X)                                                                     \
  X(ADVISE) X(ALL) X(ALTER) X(AND) X(ANTI) X(ANY) X(APPLY) X(ARRAY) X(AS) X(ASC) X(AT) X(BETWEEN) \
  X(BINARY) X(BOOLEAN) X(BOTH) X(BY) X(CASE) X(CAST) X(COLLECTION) X(CONTEXT) X(CREATE) X(CROSS)  \
  X(CURRENT) X(DEFAULT) X(DELETE) X(DESC) X(DISTINCT) X(DISTRIBUTE) X(DO) X(DOCUMENTS) X(DROP)    \
  X(ELEMENT) X(ELSE) X(END) X(ESCAPE) X(EVERY) X(EVICT) X(EXCEPT) X(EXISTS) X(EXPLAIN) X(FAIL)    \
  X(FALSE) X(FETCH) X(FILTER) X(FLOAT) X(FOLLOWING) X(FOR) X(FROM) X(FULL) X(GROUP) X(GROUPS)     \
  X(HAVING) X(ILIKE) X(IN) X(INCREMENT) X(INDEX) X(INITIAL) X(INNER) X(INSERT) X(INT) X(INTEGER)  \
  X(INTERSECT) X(INTO) X(IS) X(JOIN) X(LANGUAGE) X(LATERAL) X(LEADING) X(LEFT) X(LIKE) X(LIMIT)   \
  X(MERGE) X(MISSING) X(NOT) X(NOTHING) X(NULL) X(OBJECT) X(OFFSET) X(ON) X(OPERATOR) X(OR)       \
  X(ORDER) X(OUTER) X(OVER) X(PARTITION) X(PEERS) X(POSITION) X(PRECEDING) X(RANGE) X(RAW)        \
  X(RESET) X(RETURNING) X(RIGHT) X(ROW) X(ROWS) X(SELECT) X(SEMI) X(SET) X(SHOW) X(SIMILAR)       \
  X(SORT) X(STRING) X(SUBSTRING) X(SYNC) X(SYSTEM) X(TABLE) X(TEMP) X(TEMPORARY) X(THEN) X(TO)    \
  X(TOMBSTONE) X(TRAILING) X(TRIM) X(TRUE) X(UNBOUNDED) X(UNION) X(UNKNOWN) X(UNNEST) X(UNSET)    \
  X(UPDATE) X(UPDATE_LOCAL_DIFF) X(USE) X(USING) X(VALUE) X(VALUES) X(VIEW) X(WHEN) X(WHERE)      \
  X(WITH) X(WITHIN) X(XOR)

// NoKeyword takes value 0, so the last keyword's value equals the count. This does not check the
// order in between: a new keyword must go in the same place in the enum and in the list above.
static_assert(static_cast<std::size_t>(Keyword::XOR) == kKeywordCount);


// Indexed by the enum value; the extra slot holds the name for value 0.
constexpr std::array<std::string_view, kKeywordCount + 1> kKeywordNames = {
    "NoKeyword",
#define ZELTO_ZQL_KEYWORD_NAME(k) #k,
    ZELTO_ZQL_KEYWORDS(ZELTO_ZQL_KEYWORD_NAME)
#undef ZELTO_ZQL_KEYWORD_NAME
};

// Follows the order of ContextKeyword from 0, with no placeholder in front. A name left out would
// shift those after it and leave an empty text in the last slot.
constexpr std::array<std::string_view, kContextKeywordCount> kContextKeywordNames = {
    "CONFLICT", "DIRECTIVES", "EXCLUDE",      "EXECUTE", "FUNCTION",   "ID",       "IDS",
    "INCLUDE",  "IF",         "SATISFIES",    "LIST",    "PROFILE",    "PN_INCREMENT", "RESTART",
    "ATTACHMENT", "MAP",      "REGISTER",     "COUNTER", "PN_COUNTER", "PROVISION",
};

// Longer than every keyword of either kind: longer words are never looked up.
constexpr std::size_t kMaxKeywordLength = 24;

// The word in ASCII upper case in `buffer`, or nothing when it is too long to be a keyword.
// Bare words are ASCII under the ZQL dialects, and every keyword is ASCII, so a non-ASCII
// byte can never turn a word into a keyword.
std::optional<std::string_view> upper(std::string_view word, std::array<char, kMaxKeywordLength>& buffer) {
  // The result points into the caller's buffer, so the buffer must outlive it. This check also
  // keeps the loop below within the array.
  if (word.size() > buffer.size()) return std::nullopt;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    // Plain ASCII arithmetic does not depend on the locale: 'd' becomes 'D', while digits,
    // underscores and other bytes are copied unchanged.
    buffer[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return std::string_view(buffer.data(), word.size());
}

}  // namespace

// Built once, on the first call, which C++ makes safe under concurrent calls. The map is never
// freed, so the reference stays valid even during static destruction. The keys are views of string
// literals and need no storage of their own.
const std::unordered_map<std::string_view, Keyword>& all_keywords() {
  static const auto* const map = [] {
    auto* m = new std::unordered_map<std::string_view, Keyword>();
    // Starts at 1 so that the placeholder name is not found as a keyword.
    for (std::size_t i = 1; i < kKeywordNames.size(); ++i) {
      m->emplace(kKeywordNames[i], static_cast<Keyword>(i));
    }
    return m;
  }();
  return *map;
}

const std::unordered_map<std::string_view, ContextKeyword>& context_keywords() {
  static const auto* const map = [] {
    auto* m = new std::unordered_map<std::string_view, ContextKeyword>();
    for (std::size_t i = 0; i < kContextKeywordNames.size(); ++i) {
      m->emplace(kContextKeywordNames[i], static_cast<ContextKeyword>(i));
    }
    return m;
  }();
  return *map;
}

std::string_view keyword_name(Keyword keyword) noexcept {
  auto i = static_cast<std::size_t>(keyword);
  // A value outside the table prints like the placeholder instead of reading past the array.
  return i < kKeywordNames.size() ? kKeywordNames[i] : std::string_view("NoKeyword");
}

std::string_view context_keyword_name(ContextKeyword keyword) noexcept {
  auto i = static_cast<std::size_t>(keyword);
  return i < kContextKeywordNames.size() ? kContextKeywordNames[i] : std::string_view();
}

// "SeLeCt" is folded to "SELECT" and found; an empty or overlong word gives NoKeyword. The buffer
// is left uninitialized because only the bytes written by the folding are read, and it must live
// until the search is done.
Keyword lookup_keyword(std::string_view word) {
  std::array<char, kMaxKeywordLength> buffer;
  auto key = upper(word, buffer);
  if (!key) return Keyword::NoKeyword;
  const auto& map = all_keywords();
  auto it = map.find(*key);
  return it == map.end() ? Keyword::NoKeyword : it->second;
}

// A miss is an empty optional, as this enum has no placeholder value. Reserved words such as
// "select" are not in this table and also give nothing.
std::optional<ContextKeyword> lookup_context_keyword(std::string_view word) {
  std::array<char, kMaxKeywordLength> buffer;
  auto key = upper(word, buffer);
  if (!key) return std::nullopt;
  const auto& map = context_keywords();
  auto it = map.find(*key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::ostream& operator<<(std::ostream& os, Keyword keyword) { return os << keyword_name(keyword); }
std::ostream& operator<<(std::ostream& os, ContextKeyword keyword) {
  return os << context_keyword_name(keyword);
}

}  // namespace zelto::zql_parser
