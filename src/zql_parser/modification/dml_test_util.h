// Helpers for the tests of the modification and admin statements: parse a whole statement under
// either dialect, describe a statement as one canonical line (the tree's own printed forms,
// joined in statement order), and check unexpected-token errors by what they name.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "zql_parser/frame/parser.h"

namespace zelto::zql_parser::dml_testing {

// parse() falls back to this dialect, so a test that names none runs without the arrow mutators.
inline const ZeltoQLDialect kBase;
// Passed to parse() explicitly by a test that needs the arrow mutators (`a -> SET(1)`), which the
// default dialect refuses.
inline const ZeltoQLDialectV4 kV4;

// Returns a failure to take in the text and a failure to parse it through the same error type, so
// a test need not know which step refused. Tokens left over after the statement are an error as
// well, which is what the "end of statement" rows in the tests rely on.
inline std::expected<ast::Statement, ParserError> parse(std::string_view text, const Dialect& dialect = kBase) {
  auto parser = Parser(dialect).try_with_sql(text);
  if (!parser) return std::unexpected(parser.error());
  return parser->parse_isolated_statement();
}

// Works for a list of any node type that has a printed form, so mutators, RETURNING items and call
// arguments are all separated the same way.
template <class T>
std::string joined(const T& items) {
  return ast::to_string(ast::DisplaySeparated{items, ", "});
}

// Prints the clauses in one fixed order whatever order they were written in: `OFFSET 5 LIMIT 10`
// comes out as ` LIMIT 10 OFFSET 5`. Each clause brings its own leading space, so an absent one
// leaves no trace. ORDER BY is a plain vector, where empty means absent; the others are optionals.
inline std::string tail(const std::optional<ast::Expr>& selection, const std::vector<ast::OrderByExpr>& order_by,
                        const std::optional<ast::RowsToReturn>& limit, const std::optional<ast::RowsToReturn>& offset,
                        const std::optional<std::vector<ast::SelectItem>>& returning) {
  std::string out;
  if (selection) out += " WHERE " + ast::to_string(*selection);
  if (!order_by.empty()) out += " ORDER BY " + joined(order_by);
  if (limit) out += " LIMIT " + ast::to_string(*limit);
  if (offset) out += " OFFSET " + ast::to_string(*offset);
  if (returning) out += " RETURNING " + joined(*returning);
  return out;
}

// MERGE has no text of its own here because the parser stores it as DoUpdate. The return after the
// switch covers a value outside the listed enumerators.
inline std::string_view conflict_text(ast::ConflictStrategy c) {
  switch (c) {
    case ast::ConflictStrategy::DoNothing: return "DO NOTHING";
    case ast::ConflictStrategy::DoUpdate: return "DO UPDATE";
    case ast::ConflictStrategy::DoUpdateLocalDiff: return "DO UPDATE_LOCAL_DIFF";
    case ast::ConflictStrategy::Fail: return "FAIL";
  }
  return "?";
}

// One line per statement: ZQL where the tree's printed forms allow it. UPDATE lists its
// mutators in brackets in their printed form; directives are not shown.
inline std::string describe(const ast::Statement& s) {
  using ast::to_string;
  std::string out;
  if (const auto* i = s.get_if<ast::Insert>()) {
    out = "INSERT INTO " + to_string(i->collection) + (i->initial ? " INITIAL" : "");
    if (i->select) {
      // Two dereferences: the first opens the optional, the second the box that holds the query.
      out += " " + to_string(**i->select);
    } else {
      out += " DOCUMENTS ";
      for (std::size_t n = 0; n < i->documents.size(); ++n) {
        // A document may hold something other than an expression; the pointer is then null and a
        // fixed marker is printed in its place.
        const auto* doc = std::get_if<ast::Document::Expr>(&i->documents[n].node);
        out += (n ? ", (" : "(") + (doc ? to_string(doc->expr) : std::string("<mutators>")) + ")";
      }
    }
    if (i->conflict_strategy) out += " ON ID CONFLICT " + std::string(conflict_text(*i->conflict_strategy));
    if (i->returning) out += " RETURNING " + joined(*i->returning);
  } else if (const auto* u = s.get_if<ast::Update>()) {
    // APPLY, SET and UNSET fill one list in the tree, so the brackets show the mutators in that
    // order without the clause words.
    out = "UPDATE " + to_string(u->collection) + " [" + joined(u->mutators) + "]" +
          tail(u->selection, u->order_by, u->limit, u->offset, u->returning);
  } else if (const auto* r = s.get_if<ast::Remove>()) {
    // Indexed by the numeric value of the remove mode, so the words must stay in the order of the
    // enumerators. A mode added or moved there needs the same change here, or the wrong word is
    // printed or the array is read past its end.
    static constexpr std::string_view kModes[] = {"EVICT", "DELETE", "TOMBSTONE"};
    out = std::string(kModes[static_cast<int>(r->remove_mode)]) + " FROM " + to_string(r->collection) +
          tail(r->selection, r->order_by, r->limit, r->offset, r->returning);
  } else if (const auto* c = s.get_if<ast::CreateIndex>()) {
    out = std::string("CREATE INDEX ") + (c->fail_if_exists ? "" : "IF NOT EXISTS ") + to_string(c->collection) +
          "." + to_string(c->name) + " (";
    for (std::size_t n = 0; n < c->keys.size(); ++n) {
      const ast::IndexKeySpec& k = c->keys[n];
      // A key is a path of parts: parts are joined by dots, keys by commas, as in `(a.b ASC, c)`.
      out += (n ? ", " : "") + ast::to_string(ast::DisplaySeparated{k.path, "."});
      // Printed only when it was given, so a key with an explicit ASC differs from one with no
      // direction.
      if (k.direction) out += k.direction == types::QuerySortDirection::Ascending ? " ASC" : " DESC";
      // The outer test asks whether the option was given at all, the dereference which of the two
      // it was.
      if (k.include_missing) out += *k.include_missing ? " INCLUDE MISSING" : " EXCLUDE MISSING";
    }
    out += ")";
  } else if (const auto* d = s.get_if<ast::DropIndex>()) {
    out = std::string("DROP INDEX ") + (d->fail_if_not_exists ? "" : "IF EXISTS ") + to_string(d->collection) + "." +
          to_string(d->name);
  } else if (const auto* a = s.get_if<ast::Statement::AlterSystem>()) {
    // The missing name has to be tested first, since both later branches dereference it.
    if (!a->name) {
      out = "ALTER SYSTEM RESET ALL";
    } else if (!a->value) {
      out = "ALTER SYSTEM RESET " + to_string(*a->name);
    } else {
      out = "ALTER SYSTEM SET " + to_string(*a->name) + " = " + to_string(*a->value);
    }
  } else if (const auto* w = s.get_if<ast::Statement::Show>()) {
    out = w->name ? "SHOW " + to_string(*w->name) : "SHOW ALL";
    if (w->pattern) {
      // Going through a string value prints the pattern as a quoted literal, as the tree prints
      // any other string.
      out += std::string(w->case_insensitive ? " ILIKE " : " LIKE ") + to_string(ast::Value::string(*w->pattern));
    }
    if (w->escape_char) {
      std::string c;
      // The escape character is held as a single code point and must be encoded as UTF-8 before it
      // can be printed as a string.
      append_utf8(c, *w->escape_char);
      out += " ESCAPE " + to_string(ast::Value::string(c));
    }
  } else if (const auto* e = s.get_if<ast::ExecuteFunction>()) {
    out = "EXECUTE FUNCTION " + to_string(e->name) + "(" + joined(e->args) + ")";
  } else {
    // Every statement kind without a branch above gives this same text, so comparing descriptions
    // cannot tell two of those kinds apart.
    out = "<other statement>";
  }
  return out;
}

// What an unexpected-token failure must name: the printed token found (empty for the end of
// input), its column on line 1, and what was expected.
struct Unexpected {
  // A view, so the text must outlive the struct; the test tables use string literals.
  std::string_view found;
  // Counted from 1: in `INSERT cars` the token `cars` is at column 8. The end of input is one past
  // the last character.
  int column;
  // "end of statement" is a special value, for which the message carries no "; expected" part.
  std::string_view wanted;
};

inline void expect_unexpected(const ParserError& error, const Unexpected& u) {
  EXPECT_EQ(error.kind(), ParserError::Kind::ParserError) << error;
  const std::string head = u.found.empty() ? std::string("Unexpected end of input")
                                           : "Unexpected token " + std::string(u.found);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // message begins with this text.
  EXPECT_EQ(error.text().rfind(head + " at line 1 column " + std::to_string(u.column) + " near ", 0), 0u)
      << error;
  // An end-of-statement error stops after the quoted text, so a closing quotation mark is all
  // there is to check.
  const std::string end = u.wanted == "end of statement" ? std::string("\"") : "; expected " + std::string(u.wanted);
  EXPECT_TRUE(error.text().ends_with(end)) << error << "\n  should end with: " << end;
}

}  // namespace zelto::zql_parser::dml_testing
