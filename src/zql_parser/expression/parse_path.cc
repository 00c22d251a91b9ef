// Paths into documents (a.b, a[0], a.[expr], a.*), array and object literals, the searches
// ANY / EVERY / ANY AND EVERY ... SATISFIES ... END and the transforms ARRAY / OBJECT ... FOR ... END.
#include <utility>
#include <vector>

#include "zql_parser/frame/parser.h"

namespace zelto::zql_parser {

namespace {

using ast::Expr;

// Builds the tree for document paths, array and object literals, searches and transforms by
// calling parse_expr for the parts and matching the punctuation between them. The methods start
// after their opening token or keyword, which the caller has consumed, and themselves consume the
// closing one. parse_path loops over plain steps and hands a dynamic field to parse_dynamic_field,
// which calls parse_path again for the rest. Array and object literals share
// parse_literal_elements, and searches and transforms share parse_binding.
const Token kLBracket = Token::simple(TokenKind::LBracket);
const Token kRBracket = Token::simple(TokenKind::RBracket);
const Token kColon = Token::simple(TokenKind::Colon);

// Elements until one fails to parse (its error is dropped and the cursor put back), each
// followed by a comma or not; then `close`. So [] is empty and [1, 2,] has two elements. An
// exhausted depth budget is no "not an element": it ends the literal with its own error.
template <class T, class F>
std::expected<std::vector<T>, ParserError> parse_literal_elements(Parser& p, F element, const Token& close) {
  std::vector<T> elements;
  do {
    // A failed element may have consumed several tokens before it gave up, so its start is kept to
    // return to.
    const std::size_t start = p.index();
    auto e = element(p);
    if (!e) {
      if (e.error().kind() == ParserError::Kind::RecursionLimitExceeded) return Parser::fail(e);
      p.set_index(start);
      break;
    }
    elements.push_back(std::move(*e));
  } while (p.consume_token(kComma));
  // After a dropped error, this is where a malformed literal gets reported. In [1 2] no comma
  // follows the 1, so the loop ends and the error names the 2 as found where the bracket was
  // expected.
  if (auto closed = p.expect_token(close); !closed) return Parser::fail(closed);
  return elements;
}

// [name ":"] var (IN | WITHIN): the variables of a search or transform and whether WITHIN was
// written.
struct Binding {
  // Set only when the name and colon were written: i:v IN gives first i and var v, while v IN
  // gives var v alone.
  std::optional<ast::Ident> first;
  ast::Ident var;
  bool nested = false;
};

std::expected<Binding, ParserError> parse_binding(Parser& p) {
  Binding b;
  auto name = p.parse_identifier();
  if (!name) return Parser::fail(name);
  // The first name is read before its role is known; the colon decides whether it is the extra
  // name or the variable itself.
  if (p.consume_token(kColon)) {
    auto var = p.parse_identifier();
    if (!var) return Parser::fail(var);
    b.first = std::move(*name);
    b.var = std::move(*var);
  } else {
    b.var = std::move(*name);
  }
  auto in = p.expect_one_of_keywords({Keyword::IN, Keyword::WITHIN});
  if (!in) return Parser::fail(in);
  b.nested = *in == Keyword::WITHIN;
  return b;
}

}  // namespace

std::expected<ast::Expr, ParserError> Parser::parse_path(ast::Expr head, std::vector<ast::PathComponent> components,
                                                         bool dynamic_next) {
  // dynamic_next concerns only the very first token: a bracket there opens a dynamic field, as if
  // its period had been read already. From the second round on, a bare bracket is an array index.
  // Wherever head and components are moved from, the method returns at once, so the loop does not
  // see them emptied.
  for (bool first = true;; first = false) {
    if (consume_token(kLBracket)) {
      if (first && dynamic_next) return parse_dynamic_field(Expr::Path{std::move(head), std::move(components)});
      auto element = parse_array_index();
      if (!element) return fail(element);
      components.push_back(std::move(*element));
      continue;
    }
    if (!consume_token(kPeriod)) break;
    // What has been read so far becomes the inner path. For a.b.[x].c, Path(a, b) goes into a
    // DynamicPath with field x, and that becomes the head of a new Path with the single step c.
    if (consume_token(kLBracket)) return parse_dynamic_field(Expr::Path{std::move(head), std::move(components)});
    // The wildcard ends the path: a step written after it is not read here.
    if (consume_token(Token::simple(TokenKind::Mul))) {
      return Expr::WildcardPath{Expr(Expr::Path{std::move(head), std::move(components)})};
    }
    auto field = parse_identifier();
    if (!field) return fail(field);
    components.emplace_back(ast::PathComponent::Field{std::move(*field)});
  }
  return Expr::Path{std::move(head), std::move(components)};
}

std::expected<ast::Expr, ParserError> Parser::parse_dynamic_field(ast::Expr path) {
  // a.[x].[y]... nests each dynamic field inside the next without passing through parse_expr.
  auto guard = take_depth_guard();
  // The guard stays alive through the parse_path call at the end, so in a.[x].[y] the second field
  // is parsed while the first still holds its level.
  if (!guard) return fail(guard);
  auto field = parse_expr();
  if (!field) return field;
  if (auto closed = expect_token(kRBracket); !closed) return fail(closed);
  return parse_path(Expr::DynamicPath{std::move(path), std::move(*field)}, {}, false);
}

std::expected<ast::PathComponent, ParserError> Parser::parse_array_index() {
  auto index = parse_expr();
  if (!index) return fail(index);
  if (auto closed = expect_token(kRBracket); !closed) return fail(closed);
  return ast::PathComponent::Element{std::move(*index)};
}

std::expected<ast::Expr, ParserError> Parser::parse_array_expr() {
  auto elements = parse_literal_elements<Expr>(*this, [](Parser& p) { return p.parse_expr(); }, kRBracket);
  if (!elements) return fail(elements);
  return Expr(ast::Array{std::move(*elements)});
}

std::expected<ast::Expr, ParserError> Parser::parse_object_expr() {
  // A broken member is undone as a whole. In {"a" 1} the key parses, the colon is missing, the
  // cursor returns to "a", and the error reported is the missing closing brace at "a", not the
  // missing colon.
  auto members = parse_literal_elements<ast::KeyValuePair>(
      *this, [](Parser& p) { return p.parse_key_value_pair(); }, Token::simple(TokenKind::RBrace));
  if (!members) return fail(members);
  return Expr(ast::Object{std::move(*members)});
}

std::expected<ast::KeyValuePair, ParserError> Parser::parse_key_value_pair() {
  auto key = parse_expr();
  if (!key) return fail(key);
  if (auto colon = expect_token(kColon); !colon) return fail(colon);
  auto value = parse_expr();
  if (!value) return fail(value);
  return ast::KeyValuePair{std::move(*key), std::move(*value)};
}

std::expected<ast::Expr, ParserError> Parser::parse_array_search(bool every) {
  ast::ArraySearchOp op = every ? ast::ArraySearchOp::Every : ast::ArraySearchOp::Any;
  if (!every) {
    // AND may be consumed before EVERY turns out to be missing, so the cursor goes back to just
    // after ANY. The word can then still be the variable's name, because parse_identifier accepts
    // keywords.
    const std::size_t after_any = index();
    if (parse_keyword(Keyword::AND) && parse_keyword(Keyword::EVERY)) {
      op = ast::ArraySearchOp::AnyAndEvery;
    } else {
      set_index(after_any);
    }
  }
  auto binding = parse_binding(*this);
  if (!binding) return fail(binding);
  auto searched = parse_expr();
  if (!searched) return searched;
  if (auto satisfies = expect_context_keyword(ContextKeyword::SATISFIES); !satisfies) return fail(satisfies);
  auto condition = parse_expr();
  if (!condition) return condition;
  if (auto end = expect_keyword(Keyword::END); !end) return fail(end);
  return Expr::ArraySearch{op,
                           std::move(binding->first),
                           std::move(binding->var),
                           binding->nested,
                           std::move(*searched),
                           std::move(*condition)};
}

// The result expressions are read before the binding that introduces their variables, and names
// are not checked against it here. OBJECT k : v FOR k:v IN o END gives n_expr k, v_expr v, index k
// and var v; for ARRAY, n_expr is left unassigned.
std::expected<ast::Expr, ParserError> Parser::parse_array_object_transform(bool is_array) {
  Expr::ArrayObjectTransform t;
  auto first = parse_expr();
  if (!first) return first;
  if (is_array) {
    t.v_expr = std::move(*first);
  } else {
    t.n_expr = std::move(*first);
    if (auto colon = expect_token(kColon); !colon) return fail(colon);
    auto value = parse_expr();
    if (!value) return value;
    t.v_expr = std::move(*value);
  }
  if (auto for_ = expect_keyword(Keyword::FOR); !for_) return fail(for_);
  auto binding = parse_binding(*this);
  if (!binding) return fail(binding);
  t.index = std::move(binding->first);
  t.var = std::move(binding->var);
  t.nested = binding->nested;
  auto source = parse_expr();
  if (!source) return source;
  t.source = std::move(*source);
  // WHEN is optional; without it t.condition stays unassigned.
  if (parse_keyword(Keyword::WHEN)) {
    auto condition = parse_expr();
    if (!condition) return condition;
    t.condition = std::move(*condition);
  }
  if (auto end = expect_keyword(Keyword::END); !end) return fail(end);
  return Expr(std::move(t));
}

}  // namespace zelto::zql_parser
