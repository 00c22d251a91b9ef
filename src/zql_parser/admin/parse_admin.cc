// The statements that read or write no documents: CREATE and DROP INDEX, ALTER SYSTEM, SHOW and
// EXECUTE FUNCTION.
#include <utility>

#include "zql_parser/frame/parser.h"

namespace zelto::zql_parser {

namespace {


// Where an index lives and what it is called, in one shape for both written forms, so CREATE and
// DROP can move the two parts out without knowing which form was used.
struct IndexTarget {
  ast::Collection collection;
  ast::Ident name;
};

// collection . index | index ON collection. The first reference is read before the form is
// known; in the ON form only its name is kept, as the index name.
std::expected<IndexTarget, ParserError> parse_index_target(Parser& p) {
  // Aliases stay off so that the token after the reference, a period or ON, is left for the checks
  // below.
  auto first = p.parse_collection(/*allow_alias=*/false, /*allow_use=*/false);
  if (!first) return std::unexpected(std::move(first.error()));
  // A datasource rules out the ON form, so the period is left unread here and demanded by the next
  // check; consuming it here would make that check fail. `sys:cars.i` passes, while `sys:cars ON
  // c` stops at ON, wanting a period.
  const bool dotted = first->datasource ? true : p.consume_token(kPeriod);
  if (first->datasource) {
    if (auto period = p.expect_token(kPeriod); !period) return std::unexpected(std::move(period.error()));
  }
  if (dotted) {
    auto name = p.parse_identifier();
    if (!name) return std::unexpected(std::move(name.error()));
    return IndexTarget{std::move(*first), std::move(*name)};
  }
  if (auto on = p.expect_keyword(Keyword::ON); !on) return std::unexpected(std::move(on.error()));
  auto collection = p.parse_collection(/*allow_alias=*/false, /*allow_use=*/false);
  if (!collection) return std::unexpected(std::move(collection.error()));
  // No datasource is lost by keeping just the name: a first reference that had one has already
  // gone down the dotted path.
  return IndexTarget{std::move(*collection), std::move(first->name)};
}

}  // namespace

std::expected<ast::Statement, ParserError> Parser::parse_create() {
  if (auto index = expect_one_of_keywords({Keyword::INDEX}); !index) return std::unexpected(std::move(index.error()));
  return parse_create_index();
}

std::expected<ast::Statement, ParserError> Parser::parse_drop() {
  if (auto index = expect_one_of_keywords({Keyword::INDEX}); !index) return std::unexpected(std::move(index.error()));
  return parse_drop_index();
}

std::expected<ast::Statement, ParserError> Parser::parse_create_index() {
  ast::CreateIndex create;
  if (parse_context_keyword(ContextKeyword::IF)) {
    if (auto no = expect_keyword(Keyword::NOT); !no) return std::unexpected(std::move(no.error()));
    if (auto exists = expect_keyword(Keyword::EXISTS); !exists) return std::unexpected(std::move(exists.error()));
    // Cleared only after the whole IF NOT EXISTS is read; without the clause the flag keeps its
    // default, true.
    create.fail_if_exists = false;
  }
  auto target = parse_index_target(*this);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto open = expect_token(kLParen); !open) return std::unexpected(std::move(open.error()));
  // The list cannot be empty: a key has to begin with an identifier, so `()` fails at the closing
  // parenthesis.
  auto keys = parse_comma_separated(&Parser::parse_index_key);
  if (!keys) return std::unexpected(std::move(keys.error()));
  if (auto close = expect_token(kRParen); !close) return std::unexpected(std::move(close.error()));
  // Directives are collected last, so a syntax error in the statement is reported ahead of a bad
  // directive, even one written before it.
  auto directives = statement_directives();
  if (!directives) return std::unexpected(std::move(directives.error()));

  create.collection = std::move(target->collection);
  create.name = std::move(target->name);
  create.keys = std::move(*keys);
  create.directives = std::move(*directives);
  return ast::Statement(std::move(create));
}

std::expected<ast::Statement, ParserError> Parser::parse_drop_index() {
  ast::DropIndex drop;
  if (parse_context_keyword(ContextKeyword::IF)) {
    if (auto exists = expect_keyword(Keyword::EXISTS); !exists) return std::unexpected(std::move(exists.error()));
    drop.fail_if_not_exists = false;
  }
  auto target = parse_index_target(*this);
  if (!target) return std::unexpected(std::move(target.error()));
  auto directives = statement_directives();
  if (!directives) return std::unexpected(std::move(directives.error()));

  drop.collection = std::move(target->collection);
  drop.name = std::move(target->name);
  drop.directives = std::move(*directives);
  return ast::Statement(std::move(drop));
}

std::expected<ast::IndexKeySpec, ParserError> Parser::parse_index_key() {
  ast::IndexKeySpec key;
  auto first = parse_identifier();
  if (!first) return std::unexpected(std::move(first.error()));
  key.path.push_back(std::move(*first));
  while (consume_token(kPeriod)) {
    // Later segments are taken from the raw token instead of through parse_identifier, which lets
    // a reserved word follow a period. A token that is not a word, such as 'b', is refused here,
    // and verify_identifier has the last say on one that is.
    const TokenWithLocation& token = next_token();
    const Word* word = token.token.if_word();
    if (word == nullptr) return expected("an identifier", token);
    auto segment = verify_identifier(*word);
    if (!segment) return std::unexpected(std::move(segment.error()));
    key.path.push_back(std::move(*segment));
  }

  // Direction stays unset when neither word is given, so `color` and `color ASC` are different
  // keys in the tree. The order of the options is fixed: in `a INCLUDE MISSING DESC` the DESC is
  // left over and fails the caller's check for a closing parenthesis.
  if (parse_keyword(Keyword::ASC)) {
    key.direction = types::QuerySortDirection::Ascending;
  } else if (parse_keyword(Keyword::DESC)) {
    key.direction = types::QuerySortDirection::Descending;
  }

  // Three states: true for INCLUDE, false for EXCLUDE, empty for neither. Either word commits the
  // key to MISSING, so `(a EXCLUDE)` fails at the parenthesis.
  std::optional<bool> include;
  if (parse_context_keyword(ContextKeyword::INCLUDE)) {
    include = true;
  } else if (parse_context_keyword(ContextKeyword::EXCLUDE)) {
    include = false;
  }
  if (include) {
    if (auto missing = expect_keyword(Keyword::MISSING); !missing) return std::unexpected(std::move(missing.error()));
    key.include_missing = include;
  }
  return key;
}

// SET and RESET build the same node and differ only in what is left empty: no value means reset,
// and no name means every parameter.
std::expected<ast::Statement, ParserError> Parser::parse_alter() {
  if (auto system = expect_keyword(Keyword::SYSTEM); !system) return std::unexpected(std::move(system.error()));
  auto action = expect_one_of_keywords({Keyword::SET, Keyword::RESET});
  if (!action) return std::unexpected(std::move(action.error()));

  ast::Statement::AlterSystem alter;
  if (*action == Keyword::RESET) {
    if (!parse_keyword(Keyword::ALL)) {
      auto name = parse_identifier();
      if (!name) return std::unexpected(std::move(name.error()));
      alter.name = std::move(*name);
    }
    return ast::Statement(std::move(alter));
  }

  auto name = parse_identifier();
  if (!name) return std::unexpected(std::move(name.error()));
  alter.name = std::move(*name);
  if (!parse_keyword(Keyword::TO)) {
    if (auto eq = expect_token(kEq); !eq) return std::unexpected(std::move(eq.error()));
  }
  // DEFAULT leaves the value empty, so `SET p TO DEFAULT` yields the same node as `RESET p`.
  if (!parse_keyword(Keyword::DEFAULT)) {
    // The value runs to the end of the text. It is read by this parser, so its nesting draws
    // on the same depth budget as the rest of the statement.
    auto value = parse_isolated_expr();
    if (!value) return std::unexpected(std::move(value.error()));
    alter.value = std::move(*value);
  }
  return ast::Statement(std::move(alter));
}

std::expected<ast::Statement, ParserError> Parser::parse_show() {
  ast::Statement::Show show;
  // A pattern can follow only ALL; a single name returns at once with the pattern fields
  // untouched.
  if (!parse_keyword(Keyword::ALL)) {
    auto name = parse_identifier();
    if (!name) return std::unexpected(std::move(name.error()));
    show.name = std::move(*name);
    return ast::Statement(std::move(show));
  }
  // ILIKE is tried only when LIKE was not there, so inside the branch `!like` is enough to tell
  // that ILIKE was read.
  const bool like = parse_keyword(Keyword::LIKE);
  if (like || parse_keyword(Keyword::ILIKE)) {
    auto pattern = parse_literal_string();
    if (!pattern) return std::unexpected(std::move(pattern.error()));
    auto escape = parse_escape_char();
    if (!escape) return std::unexpected(std::move(escape.error()));
    show.pattern = std::move(*pattern);
    show.escape_char = *escape;
    show.case_insensitive = !like;
  }
  return ast::Statement(std::move(show));
}

std::expected<ast::Statement, ParserError> Parser::parse_execute() {
  // FUNCTION is a context keyword, so the error is built by hand. Peeking leaves the offending
  // token unread and gives its position: 9 for `EXECUTE refresh()`.
  if (!parse_context_keyword(ContextKeyword::FUNCTION)) return expected("FUNCTION", peek_token());
  auto name = parse_identifier();
  if (!name) return std::unexpected(std::move(name.error()));
  if (auto open = expect_token(kLParen); !open) return std::unexpected(std::move(open.error()));
  // This call also takes the closing parenthesis, which is why none is expected afterwards;
  // `refresh()` gives an empty list.
  auto args = parse_optional_args();
  if (!args) return std::unexpected(std::move(args.error()));
  return ast::Statement(ast::ExecuteFunction{std::move(*name), std::move(*args)});
}

}  // namespace zelto::zql_parser
