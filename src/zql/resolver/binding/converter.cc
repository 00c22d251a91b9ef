/*
 * Compiles a parsed ZQL expression into a CompiledExpr by walking the tree with an operand stack.
 * The entry points set up a builder, and run visits the tree: pre_visit_expr opens a scope for
 * nodes that bind variables, and post_visit_expr lets convert_node pop the operands its children
 * pushed, then pushes one result. Operands come off in reverse of the order they were visited, so
 * the popping order in each rule matters. Field names gather in top_paths_, and parameter use is
 * reported to the thread's current ParameterScope. The first error stops the walk, and run then
 * clears up.
 */
#include "zql/resolver/arguments/parameterised.h"
#include "zql/resolver/binding/converter.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <utility>

#include "logging/panic.h"
#include "zql/crdt_map/path_expression.h"
#include "zql/expression/analysis.h"
#include "zql/expression/async_expression.h"
#include "zql/resolver/binding/collection_resolve.h"
#include "text_utils/utf8.h"
#include "zql_shared/scalar_expr/aggregate.h"

namespace zelto::zql::resolver {

namespace ast = zql_shared::ast;
using errors::ResolverError;
using expression::evaluate_isolated_expr;
using expression::extract_top_paths_and_id_guard;
using expression::NameBinding;
using zql_shared::CompiledExpr;
using zql_shared::CrdtMapRef;
using zql_shared::CrdtPathSegment;
using zql_shared::CrdtTypeDef;
using zql_shared::PathStep;
using zql_shared::ScalarExpr;
using zql_shared::functions::FuncName;

namespace {

std::unexpected<ResolverError> forbidden(std::string message) {
  return std::unexpected(ResolverError(ResolverError::Forbidden{std::move(message)}));
}
std::unexpected<ResolverError> unimplemented(std::string what) {
  return std::unexpected(ResolverError(ResolverError::UnimplementedError{std::move(what)}));
}
std::unexpected<ResolverError> unimplemented(const ast::Expr& node) { return unimplemented(ast::to_string(node)); }

ScalarExpr literal_of(types::Value v) { return ScalarExpr(ScalarExpr::Literal{std::move(v)}); }
ScalarExpr bool_literal(bool b) { return literal_of(types::Value(b)); }

// Null when the expression is not a literal. The pointer looks into e, so it is good only while e
// is neither changed nor moved.
const types::Value* literal_value(const ScalarExpr& e) {
  const auto* l = e.get_if<ScalarExpr::Literal>();
  return l ? &l->value : nullptr;
}
// A Parameter node is neither, even when its value is null, so callers fold parameters before
// asking.
bool is_null_or_missing(const ScalarExpr& e) {
  if (e.get_if<ScalarExpr::Missing>()) return true;
  const types::Value* v = literal_value(e);
  return v && v->is_null();
}
bool is_false_literal(const ScalarExpr& e) {
  const types::Value* v = literal_value(e);
  return v && v->if_bool() && !*v->if_bool();
}

// Gives NOT IN, NOT BETWEEN and NOT LIKE one shape, a Not around the plain test.
ScalarExpr negated(ScalarExpr e, bool negate) {
  if (!negate) return e;
  return ScalarExpr(ScalarExpr::Not{std::move(e)});
}

zql_shared::ArraySearchOp search_op(ast::ArraySearchOp op) {
  switch (op) {
    case ast::ArraySearchOp::Any: return zql_shared::ArraySearchOp::Any;
    case ast::ArraySearchOp::Every: return zql_shared::ArraySearchOp::Every;
    case ast::ArraySearchOp::AnyAndEvery: return zql_shared::ArraySearchOp::AnyAndEvery;
  }
  zelto::panic("array search operator out of range");
}

// Decimal number text: unsigned, else signed, else a double (out-of-range doubles saturate to an
// infinity or zero, as the text reader of doubles does).
std::optional<types::Value> parse_number(std::string_view text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // std::from_chars does not accept a leading plus, so it is skipped here.
  if (!text.empty() && text.front() == '+') ++first;
  // Each integer reading counts only if it uses the whole text. 5 becomes an unsigned 5; 1.5 stops
  // at the point and falls through to the double; 18446744073709551616 is one past the unsigned
  // range, fails the signed reading too and also becomes a double.
  if (first != last && *first != '-') {
    std::uint64_t u = 0;
    auto [p, ec] = std::from_chars(first, last, u);
    if (ec == std::errc() && p == last) return types::Value::u64(u);
  }
  {
    std::int64_t i = 0;
    auto [p, ec] = std::from_chars(first, last, i);
    if (ec == std::errc() && p == last && first != last) return types::Value::i64(i);
  }
  double d = 0;
  auto [p, ec] = std::from_chars(first, last, d);
  // Tested before ec: text that is not a number, or has a tail after it, ends here, while an
  // out-of-range number has been read to its end and goes on.
  if (p != last || first == last) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // std::from_chars leaves d untouched when the number is out of range, so strtod supplies the
    // infinity or zero; it needs a terminated string, hence the copy. 1e999 gives infinity.
    const std::string copy(first, last);
    d = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return types::Value::f64(d);
}

// Hexadecimal digits as an unsigned 128-bit number, with the messages of the integer reader.
std::expected<unsigned __int128, std::string> parse_hex(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::size_t i = 0;
  if (text.front() == '+') {
    // A lone plus has no digits and is refused, rather than read as zero.
    if (text.size() == 1) return std::unexpected("invalid digit found in string");
    i = 1;
  }
  unsigned __int128 n = 0;
  constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
  for (; i < text.size(); ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::unexpected("invalid digit found in string");
    }
    // Checked before the digit is added, because unsigned arithmetic would wrap silently. For ff,
    // n goes 0, 15, then 15 * 16 + 15 = 255; 32 digits of f fill the 128 bits, and one more digit
    // is refused.
    if (n > kMax / 16 || n * 16 > kMax - digit) return std::unexpected("number too large to fit in target type");
    n = n * 16 + digit;
  }
  return n;
}

// Operators and named functions share FuncName::lookup, and the flag picks which kind is looked
// up.
std::optional<FuncName> operator_function(std::string_view key) { return FuncName::lookup(key, true); }

std::optional<FuncName> named_function(std::string_view name) { return FuncName::lookup(name, false); }

// The name of a named argument is dropped: callers see just its value, in the written position.
const ast::FunctionArgExpr& argument_value(const ast::FunctionArg& a) {
  if (const auto* n = std::get_if<ast::FunctionArg::Named>(&a.node)) return n->arg;
  return std::get<ast::FunctionArg::Unnamed>(a.node).arg;
}

// A collection's definition, whichever form the record keeps it in.
[[maybe_unused]] void set_def(zql_shared::ast::CrdtTypeMap& out, CrdtMapRef def) {
  out = resolver::collection::to_ast_def(def.to_owned());
}
[[maybe_unused]] void set_def(CrdtTypeDef& out, CrdtMapRef def) { out = def.to_owned(); }

constexpr std::string_view kAggregatesForbidden = "Use of aggregates limited to projections, HAVING and ORDER BY clauses";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Builder and entry points.

std::expected<ExprConverter, ResolverError> ExprConverterBuilder::build() {
  // The four required settings are held as optionals, so one left out is an error, not a default.
  // For the alias this means that having none must be stated, as settings() does with
  // std::nullopt.
  const auto missing = [](std::string_view name) {
    return std::unexpected(ResolverError(ResolverError::ExprConverterMalformed{"Field not initialized: " + std::string(name)}));
  };
  if (!parameters_) return missing("all_parameters");
  if (!collections_) return missing("collections");
  if (!rule_) return missing("on_unknown_field_type");
  if (!alias_) return missing("collection_alias");
  // The scopes are moved into the converter, so a builder is meant for one build().
  ExprConverter c(*parameters_, *collections_, *rule_, *alias_, expression::BindingContext(std::move(scopes_), outer_));
  c.deterministic_only = deterministic_only_;
  c.document_id_only = document_id_only_;
  c.allow_parameters = allow_parameters_;
  c.allow_aggregates = allow_aggregates_;
  c.allow_missing = allow_missing_;
  c.keep_parameters = keep_parameters_;
  return c;
}

namespace {
// Resolution is synchronous: a scope covers exactly the statement its thread resolves.
thread_local ParameterScope* current_scope = nullptr;
}  // namespace

// Scopes nest as a stack: the constructor remembers the scope in force and the destructor puts it
// back. They must therefore end in reverse order of creation, on the thread that made them.
ParameterScope::ParameterScope() : previous_(current_scope) { current_scope = this; }
ParameterScope::~ParameterScope() { current_scope = previous_; }
ParameterScope* ParameterScope::current() noexcept { return current_scope; }

// Replaces a Parameter node by its literal value and tells the scope that a value is now fixed in
// the tree. Other expressions pass through untouched. A name that is not found is a broken
// invariant, as literal() creates the node from an entry of the same map.
void ExprConverter::fold_parameter(ScalarExpr& e) {
  const auto* p = e.get_if<ScalarExpr::Parameter>();
  if (p == nullptr) return;
  auto it = all_parameters_.find(p->name);
  if (it == all_parameters_.end()) zelto::panic("a parameter is made only for a named argument");
  if (ParameterScope* scope = ParameterScope::current()) scope->fold();
  e = literal_of(it->second);
}

// For places where the value of a parameter can change the shape of the result. If
// folds_to_constant says so, the value is written into the tree; otherwise the parameter stays and
// the scope records a guard under its name.
void ExprConverter::guard_parameter(ScalarExpr& e) {
  const auto* p = e.get_if<ScalarExpr::Parameter>();
  if (p == nullptr) return;
  auto it = all_parameters_.find(p->name);
  if (it == all_parameters_.end()) zelto::panic("a parameter is made only for a named argument");
  const types::Value& v = it->second;
  if (folds_to_constant(v)) {
    fold_parameter(e);
    return;
  }
  if (ParameterScope* scope = ParameterScope::current()) scope->guard(p->name);
}

std::expected<CompiledExpr, ResolverError> ExprConverter::run(const ast::Expr& e) {
  // The scopes present at the start were not opened by this walk and must survive, so a failed
  // walk pops back to this depth and no further.
  const std::size_t depth = bindings_.depth();
  auto flow = ast::visit(e, *this);
  if (flow.is_break()) {
    // A failure inside an array search or transform ends the walk before the node that opened
    // the scope is left: close what the walk opened, and drop the partial operands.
    while (bindings_.depth() > depth) bindings_.pop();
    stack_.clear();
    return std::unexpected(std::move(flow).break_value());
  }
  return consume();
}

// Takes the result off the stack and ends the converter's work: top_paths_ is moved out with it.
// The id guard is computed from the finished expression, whereas the top paths were gathered
// during the walk and so include fields that folding later removed.
CompiledExpr ExprConverter::consume() {
  ScalarExpr expr = pop();
  auto guard = extract_top_paths_and_id_guard(expr).second;
  return CompiledExpr(zql_shared::CompiledExprInner{std::move(expr), std::move(top_paths_), on_unknown_field_type_,
                                                    std::move(guard)});
}

namespace {

// The settings every entry point gives: no alias unless it sets one.
ExprConverterBuilder settings(const Parameters& parameters, Collections collections, zql_shared::OnUnknownType rule) {
  ExprConverterBuilder b;
  b.all_parameters(parameters).collections(collections).on_unknown_field_type(rule).collection_alias(std::nullopt);
  return b;
}

}  // namespace

ConvertResult convert(const ast::Expr& e, const Parameters& parameters, Collections collections,
                      zql_shared::OnUnknownType rule) {
  auto c = settings(parameters, collections, rule).build();
  if (!c) return std::unexpected(std::move(c.error()));
  return c->run(e);
}

ConvertResult convert_with_formalise(const ast::Expr& e, std::optional<std::string> alias,
                                     const Parameters& parameters, Collections collections,
                                     zql_shared::OnUnknownType rule, bool allow_aggregates,
                                     const expression::NameIndex* names) {
  // The alias makes bare names fields of that collection, and names become the outer part of the
  // binding context that identifier() asks.
  auto c = settings(parameters, collections, rule)
               .collection_alias(std::move(alias))
               .outer_bindings(names)
               .allow_aggregates(allow_aggregates)
               .build();
  if (!c) return std::unexpected(std::move(c.error()));
  return c->run(e);
}

ConvertResult convert_with_def(const ast::Expr& e, const Parameters& parameters, CrdtMapRef def,
                               zql_shared::OnUnknownType rule) {
  // Wraps the bare definition in a nameless collection, so that names resolve against it just as
  // they do for a single collection in scope.
  ast::Collection term;
  term.name = ast::Ident::from("");
  static const Parameters kNone;
  auto collection = resolver::try_from_ast(std::move(term), rule, kNone);
  if (!collection) return std::unexpected(std::move(collection.error()));
  set_def(collection->def, def);
  return convert(e, parameters, std::span<const resolver::Collection>(&*collection, 1), rule);
}

ConvertResult convert_to_literal(const ast::Expr& e, const Parameters& parameters, Collections collections,
                                 zql_shared::OnUnknownType rule) {
  auto c = settings(parameters, collections, rule)
               .deterministic_only(true)
               .allow_missing(false)
               .keep_parameters(false)
               .build();
  if (!c) return std::unexpected(std::move(c.error()));
  auto compiled = c->run(e);
  // An error or a plain literal is returned as it is; only other trees, such as 1 + 2, need
  // evaluating.
  if (!compiled || compiled->expr().get_if<ScalarExpr::Literal>()) return compiled;
  auto value = evaluate_isolated_expr(compiled->expr());
  // Fails for an expression that reads a document, and for one whose value is missing; the message
  // shows the expression as written.
  if (!value || value->is_missing()) {
    return std::unexpected(ResolverError(ResolverError::ExpectedLiteralArgument{ast::to_string(e)}));
  }
  // Only the expression is replaced; the rule, top paths and id guard from the compilation remain.
  compiled->inner_mut().expr = literal_of(std::move(*std::move(*value).into_eval_value().get()));
  return compiled;
}

ConvertResult from_permission(const ast::Expr& e) {
  static const Parameters kNone;
  // With no collections and document_id_only set, _id is the one field that compiles.
  // deterministic_only also refuses aggregates, see aggregate().
  auto c = settings(kNone, {}, zql_shared::OnUnknownType::Register)
               .deterministic_only(true)
               .document_id_only(true)
               .allow_parameters(false)
               .build();
  if (!c) return std::unexpected(std::move(c.error()));
  return c->run(e);
}

// ---------------------------------------------------------------------------------------------
// The walk.

namespace {

bool binds_variables(const ast::Expr& node) {
  return node.is<ast::Expr::ArraySearch>() || node.is<ast::Expr::ArrayObjectTransform>();
}

}  // namespace

ExprConverter::Flow ExprConverter::pre_visit_expr(const ast::Expr& node) {
  // Opened before the operands are visited, so that identifier() finds the variables and makes
  // BindingRefs of them. The scope lasts until post_visit_expr leaves this node.
  if (const auto* s = node.get_if<ast::Expr::ArraySearch>()) {
    bindings_.push();
    if (s->name) bindings_.add("", s->name->value);
    bindings_.add("", s->var.value);
  } else if (const auto* t = node.get_if<ast::Expr::ArrayObjectTransform>()) {
    bindings_.push();
    if (t->index) bindings_.add("", t->index->value);
    bindings_.add("", t->var.value);
  }
  return Flow::Continue();
}

ExprConverter::Flow ExprConverter::post_visit_expr(const ast::Expr& node) {
  Result r = convert_node(node);
  // The scope is closed on success and failure alike, so it pairs with the push in pre_visit_expr
  // before the walk breaks off.
  if (binds_variables(node)) bindings_.pop();
  if (!r) return Flow::Break(std::move(r.error()));
  stack_.push_back(std::move(*r));
  return Flow::Continue();
}

ScalarExpr ExprConverter::pop() {
  if (stack_.empty()) zelto::panic("stack element");
  ScalarExpr e = std::move(stack_.back());
  stack_.pop_back();
  return e;
}

// Takes the last n results in the order they were visited, unlike n calls of pop(), which would
// give them reversed. With n = 0 the stack is left alone.
std::vector<ScalarExpr> ExprConverter::pop_n(std::size_t n) {
  if (stack_.size() < n) zelto::panic("stack element");
  std::vector<ScalarExpr> out(std::make_move_iterator(stack_.end() - static_cast<std::ptrdiff_t>(n)),
                              std::make_move_iterator(stack_.end()));
  stack_.resize(stack_.size() - n);
  return out;
}

// defs_ runs parallel to collections_, index for index; with no collection there is no declared
// type for a name.
CrdtMapRef ExprConverter::first_def() const {
  if (defs_.empty()) return CrdtMapRef::none();
  return CrdtMapRef(defs_.front());
}

// ---------------------------------------------------------------------------------------------
// The rules, one per kind of node.

ExprConverter::Result ExprConverter::convert_node(const ast::Expr& node) {
  using E = ast::Expr;
  return std::visit(
      [&](const auto& n) -> Result {
        using N = std::remove_cvref_t<decltype(n)>;
        if constexpr (std::is_same_v<N, ast::Ident>) {
          return identifier(n);
        } else if constexpr (std::is_same_v<N, E::Path>) {
          return path(n);
        } else if constexpr (std::is_same_v<N, E::DynamicPath>) {
          return dynamic_path(node);
        } else if constexpr (std::is_same_v<N, E::WildcardPath>) {
          return unimplemented(std::string(".* in expressions"));
        } else if constexpr (std::is_same_v<N, E::IsNull>) {
          return ScalarExpr(ScalarExpr::IsNull{pop()});
        } else if constexpr (std::is_same_v<N, E::IsNotNull>) {
          return ScalarExpr(ScalarExpr::IsNotNull{pop()});
        } else if constexpr (std::is_same_v<N, E::IsMissing>) {
          return ScalarExpr(ScalarExpr::IsMissing{pop()});
        } else if constexpr (std::is_same_v<N, E::IsNotMissing>) {
          return ScalarExpr(ScalarExpr::IsNotMissing{pop()});
        } else if constexpr (std::is_same_v<N, E::IsOp>) {
          auto f = operator_function(ast::as_str(n.op));
          if (!f) return unimplemented(node);
          return ScalarExpr(ScalarExpr::Is{pop(), std::move(*f)});
        } else if constexpr (std::is_same_v<N, E::InList>) {
          std::vector<ScalarExpr> list = pop_n(n.list.size());
          ScalarExpr e = pop();
          return negated(ScalarExpr(ScalarExpr::In{std::move(e), std::move(list)}), n.negated);
        } else if constexpr (std::is_same_v<N, E::InExpr>) {
          ScalarExpr array = pop();
          ScalarExpr e = pop();
          return negated(ScalarExpr(ScalarExpr::InExpr(std::move(e), std::move(array))), n.negated);
        } else if constexpr (std::is_same_v<N, E::Between>) {
          // For x BETWEEN 1 AND 9 the stack holds x, 1, 9, so 9 comes off first.
          ScalarExpr high = pop();
          ScalarExpr low = pop();
          ScalarExpr e = pop();
          return negated(ScalarExpr(ScalarExpr::Between{std::move(e), std::move(low), std::move(high)}), n.negated);
        } else if constexpr (std::is_same_v<N, E::BinaryOp>) {
          return binary(node, n.op);
        } else if constexpr (std::is_same_v<N, E::Like> || std::is_same_v<N, E::ILike> ||
                             std::is_same_v<N, E::SimilarTo>) {
          ScalarExpr pattern = pop();
          ScalarExpr e = pop();
          std::optional<zql_shared::Box<ScalarExpr>> escape;
          if (n.escape_char) {
            std::string text;
            text_utils::append_utf8(text, *n.escape_char);
            escape = literal_of(types::Value::string(std::move(text)));
          }
          // The three operators share one node; the two flags tell ILIKE and SIMILAR TO from a
          // plain LIKE.
          ScalarExpr like(ScalarExpr::Like{std::move(e), std::move(pattern), std::move(escape),
                                           bool_literal(std::is_same_v<N, E::ILike>),
                                           bool_literal(std::is_same_v<N, E::SimilarTo>)});
          return negated(std::move(like), n.negated);
        } else if constexpr (std::is_same_v<N, E::UnaryOp>) {
          return unary(node, n);
        } else if constexpr (std::is_same_v<N, E::Position>) {
          // POSITION(needle IN haystack) pushes the needle first, while pos takes the haystack
          // first, so the two change places.
          ScalarExpr haystack = pop();
          ScalarExpr needle = pop();
          std::vector<ScalarExpr> args;
          args.push_back(std::move(haystack));
          args.push_back(std::move(needle));
          return text_call(node, "pos", std::move(args));
        } else if constexpr (std::is_same_v<N, E::Substring>) {
          std::optional<ScalarExpr> for_part;
          std::optional<ScalarExpr> from_part;
          if (n.substring_for) for_part = pop();
          if (n.substring_from) from_part = pop();
          std::vector<ScalarExpr> args;
          args.push_back(pop());
          // An absent FROM is filled with 0 because substr takes its arguments by position:
          // SUBSTRING(s FOR 3) becomes substr(s, 0, 3).
          args.push_back(from_part ? std::move(*from_part) : literal_of(types::Value::u64(0)));
          if (for_part) args.push_back(std::move(*for_part));
          return text_call(node, "substr", std::move(args));
        } else if constexpr (std::is_same_v<N, E::Trim>) {
          std::optional<ScalarExpr> what;
          if (n.trim_what) what = pop();
          std::vector<ScalarExpr> args;
          args.push_back(pop());
          if (what) args.push_back(std::move(*what));
          // Leading and Trailing pick one side; anything else, including no side given, stays
          // trim.
          std::string_view name = "trim";
          if (n.trim_where == ast::TrimWhereField::Leading) name = "ltrim";
          if (n.trim_where == ast::TrimWhereField::Trailing) name = "rtrim";
          return text_call(node, name, std::move(args));
        } else if constexpr (std::is_same_v<N, E::Nested>) {
          // Parentheses leave no node of their own, so (a AND b) AND c is flattened by binary()
          // like a AND b AND c.
          return pop();
        } else if constexpr (std::is_same_v<N, ast::Value>) {
          return literal(node, n);
        } else if constexpr (std::is_same_v<N, ast::Function>) {
          return call(node, n);
        } else if constexpr (std::is_same_v<N, E::Case>) {
          return case_expr(n);
        } else if constexpr (std::is_same_v<N, ast::Array>) {
          return array(n);
        } else if constexpr (std::is_same_v<N, ast::Object>) {
          return object(n);
        } else if constexpr (std::is_same_v<N, E::ArraySearch>) {
          ScalarExpr condition = pop();
          ScalarExpr searched = pop();
          std::optional<std::string> name;
          if (n.name) name = n.name->value;
          return ScalarExpr(ScalarExpr::ArraySearch{search_op(n.op), std::move(name), n.var.value, n.nested,
                                                    std::move(searched), std::move(condition)});
        } else if constexpr (std::is_same_v<N, E::ArrayObjectTransform>) {
          // Visited as n_expr, v_expr, source, condition; the optional first and last are popped
          // only if written, or the stack would shift.
          std::optional<zql_shared::Box<ScalarExpr>> condition;
          if (n.condition) condition = pop();
          ScalarExpr source = pop();
          ScalarExpr v_expr = pop();
          std::optional<zql_shared::Box<ScalarExpr>> n_expr;
          if (n.n_expr) n_expr = pop();
          std::optional<std::string> index;
          if (n.index) index = n.index->value;
          return ScalarExpr(ScalarExpr::ArrayObjectTransform{std::move(n_expr), std::move(v_expr), std::move(index),
                                                             n.var.value, std::move(source), std::move(condition),
                                                             n.nested});
        } else {
          // JSON access, IS [NOT] DISTINCT FROM, subqueries, UNNEST, ANY/ALL, casts, AT TIME ZONE,
          // OVERLAY, COLLATE, typed strings, filtered aggregates, EXISTS, LISTAGG, ARRAY_AGG,
          // grouping sets, tuples and MATCH ... AGAINST.
          return unimplemented(node);
        }
      },
      node.node);
}

// Decides what a bare name means. In order: the document id, a variable or outer binding, a field
// of the collection given by the alias, a whole document when the name is a collection's alias, or
// a field of the single collection in scope.
ExprConverter::Result ExprConverter::identifier(const ast::Ident& ident) {
  const std::string& n = ident.value;
  // _id returns before the top paths are recorded and before document_id_only is checked, which is
  // what lets from_permission accept it.
  if (n == "_id") return ScalarExpr(ScalarExpr::GetDocumentId{collection_alias_.value_or(std::string())});

  // Recorded once per name, with the type from the first collection's definition; a later mention
  // keeps the first entry.
  if (!top_paths_.contains(n)) {
    const auto found = first_def().lookup_on_unknown_type(n, on_unknown_field_type_);
    top_paths_.emplace(n, found ? std::optional(found->crdt_type) : std::nullopt);
  }
  if (document_id_only) return forbidden("Path(s) that refer to a field other than the document id are forbidden.");

  const auto def_of_alias = [&](std::string_view alias) -> CrdtMapRef {
    for (std::size_t i = 0; i < collections_.size(); ++i) {
      if (collections_[i].alias == alias) return CrdtMapRef(defs_[i]);
    }
    return CrdtMapRef::none();
  };

  std::optional<std::string> source;
  CrdtMapRef def = first_def();
  // Holds the qualification to put in the BindingRef, which may be empty text; an unset value
  // means the name is not bound.
  const std::optional<std::string> bound = bindings_.contains(n);
  if (collection_alias_) {
    // With alias c, the name color becomes field color of c. The name c itself leaves source unset
    // and becomes the whole document below, so that c.color can be built by adding a step.
    if (*collection_alias_ != n) {
      source = *collection_alias_;
      if (!collection_alias_->empty()) def = def_of_alias(*collection_alias_);
    }
  } else if (collections_.size() >= 2 && !bound) {
    // With two or more collections a bare name must be one of their aliases. For aliases c and d,
    // c.color starts from the document c, but color alone could belong to either and is refused.
    bool named = false;
    for (std::size_t i = 0; i < collections_.size(); ++i) {
      if (collections_[i].alias == n) {
        def = CrdtMapRef(defs_[i]);
        named = true;
        break;
      }
    }
    if (!named) return std::unexpected(ResolverError(ResolverError::AmbiguousFieldReference{n}));
  }

  const auto found = def.lookup_on_unknown_type(n, on_unknown_field_type_);
  const std::optional<types::CrdtType> type = found ? std::optional(found->crdt_type) : std::nullopt;
  CrdtTypeDef nested = found ? found->nested.to_owned() : CrdtTypeDef{};

  // Bound names win over document fields, so a search variable hides a field of the same name.
  if (bound) return ScalarExpr(ScalarExpr::BindingRef{*bound, n});
  if (source) {
    return ScalarExpr(ScalarExpr::MaterializeCrdt{std::move(*source), {CrdtPathSegment{n, type}}, std::move(nested),
                                                  on_unknown_field_type_});
  }
  if (collection_alias_ || collections_.size() >= 2) {
    return ScalarExpr(ScalarExpr::MaterializeCrdt{n, {}, def.to_owned(), on_unknown_field_type_});
  }
  return ScalarExpr(
      ScalarExpr::MaterializeCrdt{std::string(), {CrdtPathSegment{n, type}}, std::move(nested), on_unknown_field_type_});
}

ExprConverter::Result ExprConverter::path(const ast::Expr::Path& p) {
  std::vector<PathStep> steps(p.components.size());
  // Index expressions were pushed from left to right, so the components are filled from the right.
  // In a[i].b[j], j comes off first for the last place, then i, and the base a last.
  for (std::size_t i = p.components.size(); i-- > 0;) {
    if (const auto* f = std::get_if<ast::PathComponent::Field>(&p.components[i].node)) {
      steps[i] = PathStep::field(f->ident.value);
    } else {
      steps[i] = PathStep::index(pop());
    }
  }
  ScalarExpr base = pop();
  return crdt_map::build_path_expression(std::move(base), std::move(steps), first_def());
}

ExprConverter::Result ExprConverter::dynamic_path(const ast::Expr&) {
  // object_field takes the value and then the key, the order in which they were pushed.
  ScalarExpr key = pop();
  ScalarExpr value = pop();
  auto f = named_function("object_field");
  if (!f) return unimplemented(std::string("dynamic paths"));
  std::vector<ScalarExpr> args;
  args.push_back(std::move(value));
  args.push_back(std::move(key));
  return ScalarExpr(ScalarExpr::Function{std::move(*f), std::move(args)});
}

ExprConverter::Result ExprConverter::literal(const ast::Expr& node, const ast::Value& v) {
  using V = ast::Value;
  return std::visit(
      [&](const auto& x) -> Result {
        using X = std::remove_cvref_t<decltype(x)>;
        if constexpr (std::is_same_v<X, V::Number>) {
          auto value = parse_number(x.text);
          if (!value) return std::unexpected(ResolverError(ResolverError::UnexpectedError{ast::to_string(node)}));
          return literal_of(std::move(*value));
        } else if constexpr (std::is_same_v<X, V::HexNumber>) {
          auto n = parse_hex(x.text);
          if (!n) return std::unexpected(ResolverError(ResolverError::InvalidHex{std::move(n.error())}));
          // Up to sixteen significant digits fit an unsigned 64-bit value; a larger number becomes
          // a double and may lose its low digits.
          if (*n <= std::numeric_limits<std::uint64_t>::max()) {
            return literal_of(types::Value::u64(static_cast<std::uint64_t>(*n)));
          }
          return literal_of(types::Value::f64(static_cast<double>(*n)));
        } else if constexpr (std::is_same_v<X, V::SingleQuotedString> || std::is_same_v<X, V::EscapedStringLiteral> ||
                             std::is_same_v<X, V::DoubleQuotedString>) {
          return literal_of(types::Value::string(x.text));
        } else if constexpr (std::is_same_v<X, V::Boolean>) {
          return bool_literal(x.value);
        } else if constexpr (std::is_same_v<X, V::Null>) {
          return literal_of(types::Value::null());
        } else if constexpr (std::is_same_v<X, V::Missing>) {
          if (!allow_missing) {
            return std::unexpected(ResolverError(ResolverError::ExpectedLiteralArgument{ast::to_string(node)}));
          }
          return ScalarExpr(ScalarExpr::Missing{});
        } else if constexpr (std::is_same_v<X, V::Placeholder>) {
          if (!allow_parameters) return forbidden("Parameters are not supported.");
          auto it = all_parameters_.find(x.name.value);
          if (it == all_parameters_.end()) {
            return std::unexpected(ResolverError(ResolverError::MissingParameterError{ast::to_string(x.name)}));
          }
          // Inside a scope the parameter may stay a node, recorded by name, so that its value is
          // not fixed in the tree. With keep_parameters off the scope is told of the fold; without
          // a scope the value is simply written in.
          if (ParameterScope* scope = ParameterScope::current()) {
            if (keep_parameters) {
              scope->use(it->first);
              return ScalarExpr(ScalarExpr::Parameter{it->first});
            }
            scope->fold();
          }
          return literal_of(it->second);
        } else {
          return unimplemented(node);
        }
      },
      v.node);
}

ExprConverter::Result ExprConverter::binary(const ast::Expr& node, ast::BinaryOperator op) {
  using B = ast::BinaryOperator;
  ScalarExpr right = pop();
  ScalarExpr left = pop();
  if (op == B::And || op == B::Or) {
    std::vector<ScalarExpr> terms;
    // Lifts the terms of a nested list of the same operator, keeping their order: (a AND b) AND c
    // gives one And of a, b and c. An OR under an AND stays one term.
    const auto add = [&](ScalarExpr e) {
      auto* list = op == B::And ? (std::get_if<ScalarExpr::And>(&e.node()) ? &std::get<ScalarExpr::And>(e.node()).list
                                                                           : nullptr)
                                : (std::get_if<ScalarExpr::Or>(&e.node()) ? &std::get<ScalarExpr::Or>(e.node()).list
                                                                          : nullptr);
      if (list) {
        std::move(list->begin(), list->end(), std::back_inserter(terms));
      } else {
        terms.push_back(std::move(e));
      }
    };
    add(std::move(left));
    add(std::move(right));
    if (op == B::Or) return ScalarExpr(ScalarExpr::Or{std::move(terms)});
    bool missing = false;
    // Guarded before the tests below, since a parameter whose value folds must be a literal for
    // them to see it. OR has already returned and keeps its parameters as they are.
    for (ScalarExpr& t : terms) guard_parameter(t);
    for (const ScalarExpr& t : terms) {
      // A false literal decides the AND wherever it stands, even after a MISSING term, so the
      // MISSING result has to wait until the other terms are seen.
      if (is_false_literal(t)) return bool_literal(false);
      if (t.get_if<ScalarExpr::Missing>()) missing = true;
    }
    if (missing) return ScalarExpr(ScalarExpr::Missing{});
    return ScalarExpr(ScalarExpr::And{std::move(terms)});
  }
  auto f = operator_function(ast::as_str(op));
  if (!f) return unimplemented(std::string(ast::as_str(op)));
  switch (op) {
    case B::Gt:
    case B::Lt:
    case B::GtEq:
    case B::LtEq:
    case B::Eq:
    case B::NotEq:
      // Same reason as for AND: a null held by a parameter must show as a literal before the null
      // test. a = NULL then compiles to MISSING, without a comparison.
      guard_parameters(left, right);
      if (is_null_or_missing(left) || is_null_or_missing(right)) return ScalarExpr(ScalarExpr::Missing{});
      return ScalarExpr(ScalarExpr::Comparison{std::move(*f), std::move(left), std::move(right)});
    default: {
      std::vector<ScalarExpr> args;
      args.push_back(std::move(left));
      args.push_back(std::move(right));
      return ScalarExpr(ScalarExpr::Function{std::move(*f), std::move(args)});
    }
  }
  (void)node;
}

ExprConverter::Result ExprConverter::unary(const ast::Expr& node, const ast::Expr::UnaryOp& u) {
  using U = ast::UnaryOperator;
  ScalarExpr x = pop();
  // Tests the written operand: - -x is refused here, while -(-x) has a parenthesis node in between
  // and goes on.
  if ((u.op == U::Plus || u.op == U::Minus) && u.expr->is<ast::Expr::UnaryOp>()) {
    return unimplemented("chaining unary operators (" + ast::to_string(node) + ")");
  }
  switch (u.op) {
    case U::Plus: return x;
    case U::Not: return ScalarExpr(ScalarExpr::Not{std::move(x)});
    case U::Minus: {
      fold_parameter(x);
      if (const types::Value* v = literal_value(x)) {
        constexpr std::uint64_t kMaxI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (const std::uint64_t* n = v->if_u64()) {
          // Negated in the signed type when the value fits. 9223372036854775808 has no positive
          // signed form, but its negative is the smallest signed value, so it is handled apart;
          // anything larger becomes a double.
          if (*n <= kMaxI64) return literal_of(types::Value::i64(-static_cast<std::int64_t>(*n)));
          if (*n == kMaxI64 + 1) return literal_of(types::Value::i64(std::numeric_limits<std::int64_t>::min()));
          return literal_of(types::Value::f64(-static_cast<double>(*n)));
        }
        if (const double* d = v->if_f64()) return literal_of(types::Value::f64(-*d));
        return unimplemented(node);
      }
      auto f = operator_function("-::unary");
      if (!f) return unimplemented(node);
      std::vector<ScalarExpr> args;
      args.push_back(std::move(x));
      return ScalarExpr(ScalarExpr::Function{std::move(*f), std::move(args)});
    }
    default: return unimplemented(node);
  }
}

// For syntax such as TRIM or POSITION that is really a call: the arguments come ready in the
// function's own order.
ExprConverter::Result ExprConverter::text_call(const ast::Expr& node, std::string_view name,
                                               std::vector<ScalarExpr> args) {
  auto f = named_function(name);
  if (!f) return unimplemented(node);
  return ScalarExpr(ScalarExpr::Function{std::move(*f), std::move(args)});
}

ExprConverter::Result ExprConverter::call(const ast::Expr& node, const ast::Function& f) {
  if (f.over) return unimplemented(node);
  std::vector<std::string> parts;
  parts.reserve(f.name.parts.size());
  for (const ast::Ident& p : f.name.parts) parts.push_back(p.value);
  // Aggregates are recognised first, so their names do not reach the function lookup.
  if (auto agg = zql_shared::Aggregate::from_call(parts, f.distinct)) return aggregate(f, std::move(*agg));

  const std::string written = f.name.unquoted();
  auto found = async_expression::find_function(written, false);
  if (!found) return std::unexpected(ResolverError(ResolverError::FunctionNotFound{written}));
  auto& [name, is_internal] = *found;
  const std::size_t count = f.args.size();
  const auto n = static_cast<std::int32_t>(count);
  // Both bounds are allowed counts. Refusing here leaves the operands on the stack, which run()
  // clears after an error.
  if (n < name.min_args || n > name.max_args) {
    return std::unexpected(ResolverError(ResolverError::WrongArguments{name.name, n}));
  }
  if (deterministic_only && !name.deterministic) return forbidden("Inconsistent functions");
  if (!name.is_read_only) {
    return std::unexpected(ResolverError(ResolverError::FunctionWithSideEffectsNotAllowed{name.name}));
  }
  // A wildcard is no expression and pushes no operand, so it must be refused before pop_n counts
  // on one operand per argument.
  for (const ast::FunctionArg& a : f.args) {
    if (!std::holds_alternative<ast::FunctionArgExpr::Expr>(argument_value(a).node)) {
      return forbidden("Wildcard function arguments");
    }
  }
  std::vector<ScalarExpr> args = pop_n(count);
  if (is_internal) return ScalarExpr(ScalarExpr::AsyncFunction{std::move(name), std::move(args)});
  return ScalarExpr(ScalarExpr::Function{std::move(name), std::move(args)});
}

ExprConverter::Result ExprConverter::aggregate(const ast::Function& f, zql_shared::Aggregate agg) {
  if (!allow_aggregates || deterministic_only) return forbidden(std::string(kAggregatesForbidden));
  if (f.args.size() != 1) {
    return std::unexpected(ResolverError(
        ResolverError::WrongAggregateArguments{f.name.unquoted(), static_cast<std::int32_t>(f.args.size())}));
  }
  const ast::FunctionArgExpr& arg = argument_value(f.args.front());
  const bool is_count = agg.kind == zql_shared::Aggregate::Kind::Count;
  if (std::holds_alternative<ast::FunctionArgExpr::Wildcard>(arg.node)) {
    if (!is_count) return forbidden("Wildcard aggregate expressions");
    // count(*) has no operand on the stack, so nothing is popped and it compiles as count(true).
    agg.arg = bool_literal(true);
  } else if (std::holds_alternative<ast::FunctionArgExpr::QualifiedWildcard>(arg.node)) {
    if (!is_count) return forbidden("Wildcard aggregate expressions");
    return forbidden("Qualified wildcard (.*) in aggregate expression");
  } else {
    agg.arg = pop();
    // The inner call has been converted by now, so sum(count(x)) shows up as an aggregate inside
    // arg.
    if (zql_shared::AggregateExtractor().extract(agg.arg)) return forbidden("Nested aggregates");
  }
  return ScalarExpr(ScalarExpr::Aggregate{std::move(agg)});
}

ExprConverter::Result ExprConverter::case_expr(const ast::Expr::Case& c) {
  // when_then is a flat list of alternating conditions and results. CASE x WHEN 1 THEN 'a' ELSE
  // 'b' END has 2 + 1 + 1 = 4 operands.
  const std::size_t total = c.when_then.size() + (c.simple ? 1 : 0) + (c.case_else ? 1 : 0);
  std::vector<ScalarExpr> operands = pop_n(total);
  std::size_t next = 0;
  ScalarExpr::Case out;
  if (c.simple) out.simple = std::move(operands[next++]);
  for (std::size_t i = 0; i + 1 < c.when_then.size(); i += 2) {
    ScalarExpr when = std::move(operands[next++]);
    ScalarExpr then = std::move(operands[next++]);
    out.when_then.push_back(ScalarExpr::WhenThen{std::move(when), std::move(then)});
  }
  if (c.case_else) out.case_else = std::move(operands[next++]);
  // An odd when_then leaves one operand unused, since the loop takes whole pairs.
  if (next != operands.size()) {
    return std::unexpected(ResolverError(ResolverError::UnexpectedError{"CASE with mismatched arguments"}));
  }
  return ScalarExpr(std::move(out));
}

ExprConverter::Result ExprConverter::array(const ast::Array& a) {
  std::vector<ScalarExpr> elements = pop_n(a.elements.size());
  // Parameters are folded so that a list like [1, :p] becomes a single literal; one element that
  // is not constant makes the whole list dynamic.
  for (ScalarExpr& e : elements) fold_parameter(e);
  const bool constant = std::all_of(elements.begin(), elements.end(),
                                    [](const ScalarExpr& e) { return e.get_if<ScalarExpr::Literal>() != nullptr; });
  if (!constant) return ScalarExpr(ScalarExpr::DynamicArrayLiteral{std::move(elements)});
  types::Value::Array values;
  values.reserve(elements.size());
  for (ScalarExpr& e : elements) values.push_back(*std::move(e).as_literal());
  return literal_of(types::Value::array(std::move(values)));
}

ExprConverter::Result ExprConverter::object(const ast::Object& o) {
  // Keys and values alternate, so member i has its key at 2 * i and its value right after it.
  std::vector<ScalarExpr> operands = pop_n(o.members.size() * 2);
  for (ScalarExpr& e : operands) fold_parameter(e);
  const bool constant = std::all_of(operands.begin(), operands.end(),
                                    [](const ScalarExpr& e) { return e.get_if<ScalarExpr::Literal>() != nullptr; });
  if (!constant) return ScalarExpr(ScalarExpr::DynamicObjectLiteral{std::move(operands)});
  // The members up to the first key that is not a text, in the order written.
  types::ValueMembers written;
  written.reserve(o.members.size());
  std::size_t non_text = o.members.size();
  for (std::size_t i = 0; i < o.members.size(); ++i) {
    types::Value key = *std::move(operands[2 * i]).as_literal();
    std::string* text = key.if_string();
    if (!text) {
      non_text = i;
      break;
    }
    written.emplace_back(std::move(*text), *std::move(operands[2 * i + 1]).as_literal());
  }
  // Sorted once rather than inserted one by one, which moves every later member each time. The
  // refusal is the one a member-by-member reading meets first: the earliest repeat of a key,
  // unless a key that is not a text comes before it.
  std::vector<std::size_t> order(written.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stable, so equal keys keep their written order and the later one of a neighbouring pair is the
  // repeat.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return written[a].first < written[b].first; });
  std::size_t repeat = written.size();
  for (std::size_t j = 1; j < order.size(); ++j) {
    // For keys b, a, b, a the sorted order is 1, 3, 0, 2. The pairs give repeats at 3 and 2, and
    // the smaller one, 2, names b as the key met twice first.
    if (written[order[j]].first == written[order[j - 1]].first) repeat = std::min(repeat, order[j]);
  }
  if (repeat < written.size()) {
    return std::unexpected(ResolverError(ResolverError::DuplicateObjectKey{written[repeat].first}));
  }
  // Reached only when the members before the bad key have no repeat. The key is printed from the
  // syntax tree, as its operand has been moved away.
  if (non_text < o.members.size()) {
    return std::unexpected(
        ResolverError(ResolverError::ExpectedStringObjectKey{ast::to_string(*o.members[non_text].key)}));
  }
  types::ValueMembers sorted;
  sorted.reserve(written.size());
  for (std::size_t i : order) sorted.push_back(std::move(written[i]));
  return literal_of(types::Value::object(types::object_from_members(std::move(sorted))));
}

}  // namespace zelto::zql::resolver
