/*
 * Builds expression nodes and walks the trees they form: to list children, to print ZQL text, to
 * order two trees and to hash one. A node holds one variant, node_, and each walk visits its
 * current alternative and recurses into the boxed operands. Ordering and hashing belong together:
 * trees that compare equal are meant to feed the same bytes, so a field added to a node has to be
 * considered in both. Both also start from the alternative's position in the variant, so moving an
 * alternative changes sort order and hashes.
 */
#include "zql_shared/scalar_expr/scalar_expr.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <ostream>

#include "hashio/siphash13.h"
#include "logging/panic.h"
#include "types/value/value_json.h"
#include "types/value/value_ord.h"
#include "zql_shared/scalar_expr/aggregate.h"
#include "zql_shared/scalar_expr/subexpr.h"

namespace zelto::zql_shared {

using types::Value;
using types::ValueKind;

std::string_view array_search_op_text(ArraySearchOp op) noexcept {
  switch (op) {
    case ArraySearchOp::Any: return "ANY";
    case ArraySearchOp::Every: return "EVERY";
    case ArraySearchOp::AnyAndEvery: return "ANY AND EVERY";
  }
  // Reached only when op holds a number outside the enumerators.
  return "ANY";
}

// The index is itself an expression, kept in a Box because an expression holds path steps and a
// step holds an expression.
PathStep PathStep::index(ScalarExpr e) { return PathStep{ArrayIndex{Box<ScalarExpr>(std::move(e))}}; }
PathStep PathStep::field(std::string name) { return PathStep{ObjectField{std::move(name)}}; }

// A default-constructed expression is the MISSING node, so node_ holds a real alternative from the
// start.
ScalarExpr::ScalarExpr() : node_(Missing{}) {}
ScalarExpr::ScalarExpr(const ScalarExpr&) = default;
ScalarExpr::ScalarExpr(ScalarExpr&&) noexcept = default;
ScalarExpr& ScalarExpr::operator=(const ScalarExpr&) = default;
ScalarExpr& ScalarExpr::operator=(ScalarExpr&&) noexcept = default;
ScalarExpr::~ScalarExpr() = default;

ScalarExpr::InExpr::InExpr(ScalarExpr expr, ScalarExpr array_expr)
    : expr_(std::move(expr)), array_expr_(std::move(array_expr)) {
  // The parameter has been moved from by now, so the member is read. The key is set only when the
  // list cannot change from row to row. A parameter inside the list passes that test but feeds
  // just its name to the hash, so the key tells lists apart only among evaluations that share the
  // same parameter values.
  if (is_request_constant(*array_expr_)) list_key_ = array_expr_->stable_hash();
}

ScalarExpr ScalarExpr::literal(Value v) { return ScalarExpr(Literal{std::move(v)}); }

// Turns plain names into path segments without a declared type: {"a", "b"} becomes the path that
// prints as `a`.`b`. An empty vector gives the empty path, which is the whole document and prints
// as nothing.
ScalarExpr ScalarExpr::field(std::vector<std::string> names) {
  CrdtPath path;
  path.reserve(names.size());
  for (auto& n : names) path.push_back(CrdtPathSegment{std::move(n), std::nullopt});
  return field_path(std::move(path));
}

ScalarExpr ScalarExpr::field_path(CrdtPath path, OnUnknownType rule) {
  // The collection name stays empty and no type definition is set, so such a node prints its path
  // alone.
  return ScalarExpr(MaterializeCrdt{std::string(), std::move(path), CrdtTypeDef{}, rule});
}

ScalarExpr ScalarExpr::comparison(std::string_view op, ScalarExpr lhs, ScalarExpr rhs) {
  auto f = FuncName::try_from(op);
  // The operator text must name a known function. An unknown one is a mistake of the calling code,
  // not of a query value, and stops here instead of giving a node without a function.
  if (!f) zelto::panic("comparison: no operator function for the key");
  return ScalarExpr(Comparison{std::move(*f), std::move(lhs), std::move(rhs)});
}

ScalarExpr ScalarExpr::comparison(types::ComparisonOp op, ScalarExpr lhs, ScalarExpr rhs) {
  // The switch covers each named operator; the initial "=" stands only for a number outside the
  // enumerators.
  std::string_view key = "=";
  switch (op) {
    case types::ComparisonOp::Eq: key = "="; break;
    case types::ComparisonOp::Ne: key = "<>"; break;
    case types::ComparisonOp::Lt: key = "<"; break;
    case types::ComparisonOp::Gt: key = ">"; break;
    case types::ComparisonOp::Le: key = "<="; break;
    case types::ComparisonOp::Ge: key = ">="; break;
  }
  return comparison(key, std::move(lhs), std::move(rhs));
}

// ---------------------------------------------------------------------------------------------
// Children

std::vector<const ScalarExpr*> ScalarExpr::get_children() const {
  // The pointers refer into this node, so they hold only while it is alive and unchanged. The
  // order is the order in which the branches push, for instance lhs before rhs. A node kind
  // without a branch adds nothing, so a new kind with operands needs one here.
  std::vector<const ScalarExpr*> out;
  const auto list = [&](const std::vector<ScalarExpr>& l) {
    for (const auto& e : l) out.push_back(&e);
  };
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, IsMissing> || std::is_same_v<T, IsNotMissing> || std::is_same_v<T, IsNull> ||
                      std::is_same_v<T, IsNotNull> || std::is_same_v<T, Not> || std::is_same_v<T, Is> ||
                      std::is_same_v<T, AttachmentPath>) {
          out.push_back(n.expr.get());
        } else if constexpr (std::is_same_v<T, ValuePath>) {
          out.push_back(n.expr.get());
          for (const auto& s : n.path) {
            // Index steps carry an expression and so count as children; field steps carry only a
            // name and are skipped.
            if (const auto* i = std::get_if<PathStep::ArrayIndex>(&s.step)) out.push_back(i->expr.get());
          }
        } else if constexpr (std::is_same_v<T, And> || std::is_same_v<T, Or> || std::is_same_v<T, DynamicArrayLiteral> ||
                             std::is_same_v<T, DynamicObjectLiteral>) {
          list(n.list);
        } else if constexpr (std::is_same_v<T, In>) {
          out.push_back(n.expr.get());
          list(n.list);
        } else if constexpr (std::is_same_v<T, InExpr>) {
          // The two operands of this node are reached through accessors, which keeps them in step
          // with the key derived from the list in the constructor.
          out.push_back(&n.expr());
          out.push_back(&n.array_expr());
        } else if constexpr (std::is_same_v<T, Comparison>) {
          out.push_back(n.lhs.get());
          out.push_back(n.rhs.get());
        } else if constexpr (std::is_same_v<T, Function> || std::is_same_v<T, AsyncFunction>) {
          list(n.args);
        } else if constexpr (std::is_same_v<T, Like>) {
          out.push_back(n.expr.get());
          out.push_back(n.pattern_expr.get());
          out.push_back(n.case_insensitive.get());
          out.push_back(n.similar.get());
          // Absent when the text had no ESCAPE part, so a LIKE node has four or five children.
          if (n.escape_char) out.push_back(n.escape_char->get());
        } else if constexpr (std::is_same_v<T, ArraySearch>) {
          // Only the searched array is listed. The condition is evaluated with the search variable
          // bound, and a caller that needs it must take it from the node.
          out.push_back(n.expr.get());
        } else if constexpr (std::is_same_v<T, ArrayObjectTransform>) {
          // As with a search, only the source is listed: the name, value and condition expressions
          // refer to the bound variable and are left out.
          out.push_back(n.source.get());
        } else if constexpr (std::is_same_v<T, Between>) {
          out.push_back(n.expr.get());
          out.push_back(n.low.get());
          out.push_back(n.high.get());
        } else if constexpr (std::is_same_v<T, Case>) {
          // The WHEN, THEN and ELSE expressions are not listed, so a CASE without a simple operand
          // has no children here even when its arms hold expressions.
          if (n.simple) out.push_back(n.simple->get());
        }
        // GetDocumentId, BindingRef, MaterializeCrdt, Literal, Missing, Aggregate, Parameter: none.
      },
      node_);
  return out;
}

std::optional<Value> ScalarExpr::as_literal() && {
  // Moves the value out, so a literal is spent by the call, as the && qualifier tells the caller.
  // Any other node is left untouched and gives nullopt.
  if (auto* l = std::get_if<Literal>(&node_)) return std::move(l->value);
  return std::nullopt;
}

// A literal gives its value with its own kind; any other node gives a string with its printed
// text, such as "`a`" for the field a. The result does not show which case applied, so a caller
// that must know has to test for a literal first.
Value ScalarExpr::as_value() const {
  if (const auto* l = std::get_if<Literal>(&node_)) return l->value;
  return Value(to_string());
}

bool is_request_constant(const ScalarExpr& e) {
  using SE = ScalarExpr;
  // Every part counts, also those evaluated per element of a search or transform: a variable is
  // a binding reference and refused like the row's, which errs on the side of not constant.
  return !any_subexpr(e, [](const SE& x) {
    // What refuses constancy is a read of the row or of a binding, an aggregate, an async call, or
    // a call that may answer differently each time. A parameter is not refused, as its value is
    // fixed for the request: [1, $x] with a parameter in place of $x is constant, while a list
    // holding a field is not.
    return x.get_if<SE::GetDocumentId>() != nullptr || x.get_if<SE::BindingRef>() != nullptr ||
           x.get_if<SE::MaterializeCrdt>() != nullptr || x.get_if<SE::Aggregate>() != nullptr ||
           x.get_if<SE::AsyncFunction>() != nullptr || is_nondeterministic_call(x);
  });
}

// ---------------------------------------------------------------------------------------------
// Printing

// Embedded backticks are doubled, as the tokenizer reads a quoted identifier: the printed text
// becomes the statement of a remote query, and a name holding a backtick would otherwise end
// the identifier early and let the rest of the name read as ZQL.
void print_identifier(std::string& out, std::string_view name) {
  // The name a`b comes out as `a``b`. The quotes are written even for a plain word, so a name that
  // is also a keyword still reads as a name.
  out += '`';
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
}

namespace {

// The fourteen binary operator texts that print infix.
bool is_binary_operator_text(std::string_view n) {
  static constexpr std::string_view kOps[] = {"+", "-", "*", "/", "%", "||", ">", "<", ">=", "<=", "=", "<>", "AND", "OR"};
  // The whole text must match, so the key "-::unary" is not taken for the binary "-" and goes to
  // the call form in print.
  return std::find(std::begin(kOps), std::end(kOps), n) != std::end(kOps);
}

bool is_literal_true(const ScalarExpr& e) {
  const auto* l = e.get_if<ScalarExpr::Literal>();
  // The kind is tested before if_bool is dereferenced. A literal 1 or "true" does not count, only
  // the boolean TRUE.
  return l && l->value.is_bool() && *l->value.if_bool();
}

// Items are written without parentheses of their own; the callers put a bracket pair around the
// whole list. Where the separator is an operator that binds its neighbours, print_operands is the
// one to use. An empty list adds nothing.
void print_joined(std::string& out, const std::vector<ScalarExpr>& list, std::string_view sep) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += sep;
    list[i].print(out);
  }
}

// IS [NOT] NULL/MISSING, IN, BETWEEN and NOT print without enclosing parentheses. Standing as the
// operand of another operator they are enclosed, so that the text reads back as the same tree
// (`(a+b IS NULL)` would read as `(a+b) IS NULL`).
bool prints_open(const ScalarExpr& e) {
  // A node kind that prints with neither brackets nor a closing word of its own has to be added
  // here, or its text can merge with the operator next to it.
  return e.get_if<ScalarExpr::IsMissing>() || e.get_if<ScalarExpr::IsNotMissing>() || e.get_if<ScalarExpr::IsNull>() ||
         e.get_if<ScalarExpr::IsNotNull>() || e.get_if<ScalarExpr::In>() || e.get_if<ScalarExpr::InExpr>() ||
         e.get_if<ScalarExpr::Between>() || e.get_if<ScalarExpr::Not>();
}

void print_operand(std::string& out, const ScalarExpr& e) {
  // The start is remembered because the minus test below looks at the printed text: a leading
  // minus can come from a negative literal as well as from the unary function, and the node kind
  // alone would not show it.
  const std::size_t at = out.size();
  // NOT already puts parentheses round its operand, yet it is enclosed again as a whole, giving
  // (NOT (`a`)) on one side of a comparison.
  if (prints_open(e)) out += '(';
  e.print(out);
  if (prints_open(e)) {
    out += ')';
  } else if (out.size() > at && out[at] == '-') {
    // A leading minus would take in the whole operator chain that follows (`-1*a` reads as
    // `-(1*a)`), and after a minus it would start a comment.
    out.insert(at, 1, '(');
    // Inserting at the start moves the operand's text one place on, so the closing parenthesis
    // still lands at its end. For -1 as the left side of a comparison, "(-1" becomes "((-1" and
    // then "((-1)".
    out += ')';
  }
}

void print_operands(std::string& out, const std::vector<ScalarExpr>& list, std::string_view sep) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += sep;
    print_operand(out, list[i]);
  }
}

// The variable of an array search or transform: bare when it is a plain word, else in backticks
// so that the text reads back (a variable may be any quoted identifier).
void print_bound_name(std::string& out, std::string_view name) {
  const auto word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  // item1 and _x are plain, while 1item, a-b and the empty name are not. The character test covers
  // ASCII letters only, so a name with any other letter goes into backticks.
  const bool plain = !name.empty() && !(name.front() >= '0' && name.front() <= '9') &&
                     std::all_of(name.begin(), name.end(), word_char);
  if (plain) {
    out += name;
  } else {
    print_identifier(out, name);
  }
}

// The expression before the steps of a path: names, calls and paths take steps directly; any
// other form is enclosed, since `1.a` would read as a number and `a IS NULL.b` as another tree.
void print_path_base(std::string& out, const ScalarExpr& e) {
  // AND, OR, comparison and LIKE are on this list because they write their own parentheses;
  // enclosing them here would only double these.
  const bool takes_steps = e.get_if<ScalarExpr::MaterializeCrdt>() || e.get_if<ScalarExpr::BindingRef>() ||
                           e.get_if<ScalarExpr::GetDocumentId>() || e.get_if<ScalarExpr::ValuePath>() ||
                           e.get_if<ScalarExpr::AttachmentPath>() || e.get_if<ScalarExpr::Function>() ||
                           e.get_if<ScalarExpr::AsyncFunction>() || e.get_if<ScalarExpr::Aggregate>() ||
                           e.get_if<ScalarExpr::Comparison>() || e.get_if<ScalarExpr::And>() ||
                           e.get_if<ScalarExpr::Or>() || e.get_if<ScalarExpr::Like>();
  if (takes_steps) {
    e.print(out);
    return;
  }
  out += '(';
  e.print(out);
  out += ')';
}

// Such a node prints as nothing at all, which the ValuePath branch of print must know to leave out
// the dot before the first step.
bool is_bare_document(const ScalarExpr& e) {
  const auto* m = e.get_if<ScalarExpr::MaterializeCrdt>();
  return m && m->collection.empty() && m->document_path.empty();
}

}  // namespace

// Appends to out and never clears it, so one buffer serves the whole recursion and print_operand
// can look back at what a child wrote. There is no branch for an unknown kind: a new alternative
// prints as nothing until it gets one.
void ScalarExpr::print(std::string& out) const {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, GetDocumentId>) {
          // Without an alias there must be no dot either: `t`.`_id` with the alias t, plain `_id`
          // without one.
          if (!n.alias.empty()) {
            print_identifier(out, n.alias);
            out += '.';
          }
          print_identifier(out, "_id");
        } else if constexpr (std::is_same_v<T, BindingRef>) {
          if (!n.alias.empty()) {
            print_identifier(out, n.alias);
            out += '.';
          }
          print_identifier(out, n.name);
        } else if constexpr (std::is_same_v<T, MaterializeCrdt>) {
          if (!n.collection.empty()) print_identifier(out, n.collection);
          for (std::size_t i = 0; i < n.document_path.size(); ++i) {
            // The dot stands between parts only, so with no collection the first key comes without
            // one. Declared types and the rule for unknown types are not printed; two nodes can
            // therefore print alike and still compare as different.
            if (i > 0 || !n.collection.empty()) out += '.';
            print_identifier(out, n.document_path[i].key);
          }
        } else if constexpr (std::is_same_v<T, Literal>) {
          std::string json = types::to_json_string(n.value);
          // JSON escapes stay in the text, and a string that has any gets the prefix e: a string
          // holding a line break prints as e"a\nb", while "ab" prints without the prefix.
          if (n.value.is_string() && json.find('\\') != std::string::npos) out += 'e';
          out += json;
        } else if constexpr (std::is_same_v<T, IsMissing>) {
          print_operand(out, *n.expr);
          out += " IS MISSING";
        } else if constexpr (std::is_same_v<T, IsNotMissing>) {
          print_operand(out, *n.expr);
          out += " IS NOT MISSING";
        } else if constexpr (std::is_same_v<T, IsNull>) {
          print_operand(out, *n.expr);
          out += " IS NULL";
        } else if constexpr (std::is_same_v<T, IsNotNull>) {
          print_operand(out, *n.expr);
          out += " IS NOT NULL";
        } else if constexpr (std::is_same_v<T, ValuePath>) {
          print_path_base(out, *n.expr);
          bool first = true;
          for (const auto& s : n.path) {
            if (const auto* f = std::get_if<PathStep::ObjectField>(&s.step)) {
              // On the bare document nothing stands before the first step, so the field a prints
              // as `a` and not as .`a`. From the second step on the dot is needed: `a`.`b`.
              if (!(first && is_bare_document(*n.expr))) out += '.';
              print_identifier(out, f->name);
            } else {
              out += '[';
              // The square brackets already delimit the index, so it needs no parentheses even
              // when it is an open form.
              std::get<PathStep::ArrayIndex>(s.step).expr->print(out);
              out += ']';
            }
            first = false;
          }
        } else if constexpr (std::is_same_v<T, AttachmentPath>) {
          n.expr->print(out);
          for (const auto& name : n.inner_path.stringify()) {
            out += '.';
            print_identifier(out, name);
          }
        } else if constexpr (std::is_same_v<T, And>) {
          // The list may hold more than two items, which print flat: three operands give (x AND y
          // AND z). The outer parentheses let this node stand as an operand without help.
          out += '(';
          print_joined(out, n.list, " AND ");
          out += ')';
        } else if constexpr (std::is_same_v<T, Or>) {
          out += '(';
          print_joined(out, n.list, " OR ");
          out += ')';
        } else if constexpr (std::is_same_v<T, Not>) {
          out += "NOT (";
          n.expr->print(out);
          out += ')';
        } else if constexpr (std::is_same_v<T, In>) {
          print_operand(out, *n.expr);
          out += " IN (";
          print_joined(out, n.list, ",");
          out += ')';
        } else if constexpr (std::is_same_v<T, InExpr>) {
          print_operand(out, n.expr());
          out += " IN ";
          // The array side is a single expression, so no list parentheses are added: an array
          // literal prints as `a` IN [1,2], where the In node above prints `a` IN (1,2).
          print_operand(out, n.array_expr());
        } else if constexpr (std::is_same_v<T, Is>) {
          // This node prints as a call of its function, so it brings its own parentheses and is
          // absent from prints_open.
          out += n.func_name.name;
          out += '(';
          n.expr->print(out);
          out += ')';
        } else if constexpr (std::is_same_v<T, Comparison>) {
          out += '(';
          print_operand(out, *n.lhs);
          out += ' ';
          out += n.func_name.name;
          out += ' ';
          print_operand(out, *n.rhs);
          out += ')';
        } else if constexpr (std::is_same_v<T, Function> || std::is_same_v<T, AsyncFunction>) {
          // The name decides the form, not the number of arguments: + with three arguments prints
          // as (`a`+`b`+1). The operands go through print_operands, since an open form or a
          // leading minus would regroup the chain.
          if (is_binary_operator_text(n.func_name.name)) {
            out += '(';
            print_operands(out, n.args, n.func_name.name);
            out += ')';
          } else {
            if (n.func_name.name == "-::unary") {
              // The key is not text that a query can hold, so it is replaced by the sign: the call
              // on a prints as -(`a`).
              out += '-';
            } else if (n.func_name.name == "trim" && n.args.size() != 1) {
              // Bare, TRIM( begins the TRIM([side] [chars FROM] text) form, which takes no comma.
              out += "`trim`";
            } else {
              out += n.func_name.name;
            }
            out += '(';
            print_joined(out, n.args, ",");
            out += ')';
          }
        } else if constexpr (std::is_same_v<T, Like>) {
          out += '(';
          print_operand(out, *n.expr);
          // The order of the tests matters: with both flags TRUE the text says SIMILAR TO, and the
          // case flag does not show.
          if (is_literal_true(*n.similar)) {
            out += " SIMILAR TO ";
          } else if (is_literal_true(*n.case_insensitive)) {
            out += " ILIKE ";
          } else {
            out += " LIKE ";
          }
          print_operand(out, *n.pattern_expr);
          if (n.escape_char) {
            out += " ESCAPE ";
            (*n.escape_char)->print(out);
          }
          out += ')';
        } else if constexpr (std::is_same_v<T, Missing>) {
          out += "MISSING";
        } else if constexpr (std::is_same_v<T, ScalarExpr::Aggregate>) {
          // The aggregate supplies its own text; nothing of its operands is added here.
          out += n.aggregate->name();
        } else if constexpr (std::is_same_v<T, DynamicObjectLiteral>) {
          out += '{';
          for (std::size_t i = 0; i < n.list.size(); ++i) {
            // Keys and values alternate in one flat list, keys at even places. A colon therefore
            // goes before odd places and a comma before the other even ones: k1, v1, k2, v2 prints
            // as {k1:v1,k2:v2}.
            if (i) out += (i % 2 == 1) ? ':' : ',';
            n.list[i].print(out);
          }
          out += '}';
        } else if constexpr (std::is_same_v<T, DynamicArrayLiteral>) {
          out += '[';
          print_joined(out, n.list, ",");
          out += ']';
        } else if constexpr (std::is_same_v<T, ArraySearch>) {
          out += array_search_op_text(n.op);
          out += ' ';
          // The optional first name and the variable print as one pair, i:v, and each is quoted on
          // its own if it is not a plain word.
          if (n.name) {
            print_bound_name(out, *n.name);
            out += ':';
          }
          print_bound_name(out, n.var);
          out += n.nested ? " WITHIN " : " IN ";
          // The source needs no parentheses, as the word SATISFIES ends it, and END closes the
          // condition in turn.
          n.expr->print(out);
          out += " SATISFIES ";
          n.condition->print(out);
          out += " END";
        } else if constexpr (std::is_same_v<T, ArrayObjectTransform>) {
          // The presence of a name expression is what makes this an OBJECT transform; without it
          // the same node prints as ARRAY with the value expression alone.
          if (n.n_expr) {
            out += "OBJECT ";
            (*n.n_expr)->print(out);
            out += ':';
            n.v_expr->print(out);
          } else {
            out += "ARRAY ";
            n.v_expr->print(out);
          }
          out += " FOR ";
          if (n.index) {
            print_bound_name(out, *n.index);
            out += ':';
          }
          print_bound_name(out, n.var);
          out += n.nested ? " WITHIN " : " IN ";
          n.source->print(out);
          if (n.condition) {
            out += " WHEN ";
            (*n.condition)->print(out);
          }
          out += " END";
        } else if constexpr (std::is_same_v<T, Between>) {
          print_operand(out, *n.expr);
          out += " BETWEEN ";
          // The bounds are printed as operands because BETWEEN has an AND of its own: a bound that
          // is itself a BETWEEN would otherwise leave two bare ANDs in a row.
          print_operand(out, *n.low);
          out += " AND ";
          print_operand(out, *n.high);
        } else if constexpr (std::is_same_v<T, Case>) {
          out += "CASE";
          // With an operand the text begins CASE x WHEN, without one CASE WHEN. The arms keep
          // their order, and END closes the form so that it needs no parentheses as an operand.
          if (n.simple) {
            out += ' ';
            (*n.simple)->print(out);
          }
          for (const auto& wt : n.when_then) {
            out += " WHEN ";
            wt.when->print(out);
            out += " THEN ";
            wt.then->print(out);
          }
          if (n.case_else) {
            out += " ELSE ";
            (*n.case_else)->print(out);
          }
          out += " END";
        } else if constexpr (std::is_same_v<T, Parameter>) {
          out += ':';
          out += n.name;
        }
      },
      node_);
}

std::string ScalarExpr::to_string() const {
  std::string out;
  print(out);
  return out;
}

std::ostream& operator<<(std::ostream& os, const ScalarExpr& e) { return os << e.to_string(); }

// ---------------------------------------------------------------------------------------------
// Order

namespace {

using Ord = std::strong_ordering;

// Orders by the enumerator's number, so reordering an enum's members changes the sort order of
// trees.
template <class T>
Ord cmp_enum(T a, T b) {
  return static_cast<int>(a) <=> static_cast<int>(b);
}

// The first differing item decides, and a list that is the beginning of a longer one sorts before
// it: [a] comes before [a, b].
Ord cmp_list(const std::vector<ScalarExpr>& a, const std::vector<ScalarExpr>& b) {
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end(),
                                                [](const ScalarExpr& x, const ScalarExpr& y) { return compare(x, y); });
}

template <class T, class F>
Ord cmp_opt(const std::optional<T>& a, const std::optional<T>& b, F&& f) {
  // An absent value sorts before a present one and two absent ones are equal. f is called only
  // when both are there, so it may read its arguments freely.
  if (!a || !b) return a.has_value() <=> b.has_value();
  return f(*a, *b);
}

Ord cmp_box_opt(const std::optional<Box<ScalarExpr>>& a, const std::optional<Box<ScalarExpr>>& b) {
  return cmp_opt(a, b, [](const Box<ScalarExpr>& x, const Box<ScalarExpr>& y) { return compare(*x, *y); });
}

Ord cmp_str_opt(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return cmp_opt(a, b, [](const std::string& x, const std::string& y) { return x <=> y; });
}

// Declared ahead because the two functions call each other: a type definition holds declared
// types, and a declared type holds the definition of its fields. The recursion ends at a type
// without fields.
Ord cmp_declared(const DeclaredCrdtType& a, const DeclaredCrdtType& b);

Ord cmp_type_def(const CrdtTypeDef& a, const CrdtTypeDef& b) {
  // Entries are compared in the order in which the container yields them, the name before the
  // type.
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    if (auto c = x.first <=> y.first; c != 0) return c;
    return cmp_declared(x.second, y.second);
  });
}

Ord cmp_declared(const DeclaredCrdtType& a, const DeclaredCrdtType& b) {
  if (auto c = cmp_enum(a.kind, b.kind); c != 0) return c;
  return cmp_type_def(a.fields, b.fields);
}

Ord cmp_path(const CrdtPath& a, const CrdtPath& b) {
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    if (auto c = x.key <=> y.key; c != 0) return c;
    // For equal keys, a segment without a declared type sorts before one that has it.
    return cmp_opt(x.declared, y.declared, [](types::CrdtType p, types::CrdtType q) { return cmp_enum(p, q); });
  });
}

Ord cmp_steps(const std::vector<PathStep>& a, const std::vector<PathStep>& b) {
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end(), [](const PathStep& x, const PathStep& y) {
    // The step kinds are settled first. After this line both steps hold the same alternative,
    // which is what lets the std::get calls on y below succeed.
    if (auto c = x.step.index() <=> y.step.index(); c != 0) return c;
    if (const auto* i = std::get_if<PathStep::ArrayIndex>(&x.step)) {
      return compare(*i->expr, *std::get<PathStep::ArrayIndex>(y.step).expr);
    }
    return std::get<PathStep::ObjectField>(x.step).name <=> std::get<PathStep::ObjectField>(y.step).name;
  });
}

Ord cmp_inner_path(const types::AttachmentInnerPath& a, const types::AttachmentInnerPath& b) {
  if (auto c = cmp_enum(a.kind, b.kind); c != 0) return c;
  // The key has a meaning for this one kind only, so a leftover key on another kind must not make
  // two equal paths differ. hash_into leaves it out under the same condition.
  if (a.kind != types::AttachmentInnerPathKind::MetadataKey) return Ord::equal;
  return a.key <=> b.key;
}

}  // namespace

// A total order over trees, settled by the first difference found. Which field comes first affects
// only the sorting, while leaving a field out would make different trees equal.
std::strong_ordering compare(const ScalarExpr& a, const ScalarExpr& b) {
  using SE = ScalarExpr;
  // Nodes of different kinds are ordered by their place in the variant and never reach the visit.
  // The std::get on b.node_ below relies on that, since it would throw on another alternative.
  if (auto c = a.node_.index() <=> b.node_.index(); c != 0) return c;
  return std::visit(
      [&](const auto& x) -> Ord {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.node_);
        if constexpr (std::is_same_v<T, SE::GetDocumentId>) {
          return x.alias <=> y.alias;
        } else if constexpr (std::is_same_v<T, SE::BindingRef>) {
          if (auto c = x.alias <=> y.alias; c != 0) return c;
          return x.name <=> y.name;
        } else if constexpr (std::is_same_v<T, SE::MaterializeCrdt>) {
          if (auto c = x.collection <=> y.collection; c != 0) return c;
          if (auto c = cmp_path(x.document_path, y.document_path); c != 0) return c;
          if (auto c = cmp_type_def(x.crdt_type_def, y.crdt_type_def); c != 0) return c;
          return cmp_enum(x.on_unknown_type, y.on_unknown_type);
        } else if constexpr (std::is_same_v<T, SE::Literal>) {
          // Literals follow the collation and not their kind, so an integer and a float of the
          // same numeric value are equal. hash_literal is written to match this.
          return types::zql_collate(x.value, y.value);
        } else if constexpr (std::is_same_v<T, SE::IsMissing> || std::is_same_v<T, SE::IsNotMissing> ||
                             std::is_same_v<T, SE::IsNull> || std::is_same_v<T, SE::IsNotNull> ||
                             std::is_same_v<T, SE::Not>) {
          return compare(*x.expr, *y.expr);
        } else if constexpr (std::is_same_v<T, SE::ValuePath>) {
          if (auto c = compare(*x.expr, *y.expr); c != 0) return c;
          return cmp_steps(x.path, y.path);
        } else if constexpr (std::is_same_v<T, SE::AttachmentPath>) {
          if (auto c = compare(*x.expr, *y.expr); c != 0) return c;
          return cmp_inner_path(x.inner_path, y.inner_path);
        } else if constexpr (std::is_same_v<T, SE::And> || std::is_same_v<T, SE::Or> ||
                             std::is_same_v<T, SE::DynamicObjectLiteral> || std::is_same_v<T, SE::DynamicArrayLiteral>) {
          return cmp_list(x.list, y.list);
        } else if constexpr (std::is_same_v<T, SE::In>) {
          if (auto c = compare(*x.expr, *y.expr); c != 0) return c;
          return cmp_list(x.list, y.list);
        } else if constexpr (std::is_same_v<T, SE::InExpr>) {
          // The key derived from the list is not compared: it follows from array_expr and adds
          // nothing.
          if (auto c = compare(x.expr(), y.expr()); c != 0) return c;
          return compare(x.array_expr(), y.array_expr());
        } else if constexpr (std::is_same_v<T, SE::Is>) {
          if (auto c = compare(*x.expr, *y.expr); c != 0) return c;
          return x.func_name <=> y.func_name;
        } else if constexpr (std::is_same_v<T, SE::Comparison>) {
          if (auto c = x.func_name <=> y.func_name; c != 0) return c;
          if (auto c = compare(*x.lhs, *y.lhs); c != 0) return c;
          return compare(*x.rhs, *y.rhs);
        } else if constexpr (std::is_same_v<T, SE::Function> || std::is_same_v<T, SE::AsyncFunction>) {
          if (auto c = x.func_name <=> y.func_name; c != 0) return c;
          return cmp_list(x.args, y.args);
        } else if constexpr (std::is_same_v<T, SE::Like>) {
          if (auto c = compare(*x.expr, *y.expr); c != 0) return c;
          if (auto c = compare(*x.pattern_expr, *y.pattern_expr); c != 0) return c;
          if (auto c = cmp_box_opt(x.escape_char, y.escape_char); c != 0) return c;
          if (auto c = compare(*x.case_insensitive, *y.case_insensitive); c != 0) return c;
          return compare(*x.similar, *y.similar);
        } else if constexpr (std::is_same_v<T, SE::Missing>) {
          return Ord::equal;
        } else if constexpr (std::is_same_v<T, SE::Aggregate>) {
          return *x.aggregate <=> *y.aggregate;
        } else if constexpr (std::is_same_v<T, SE::ArraySearch>) {
          if (auto c = cmp_enum(x.op, y.op); c != 0) return c;
          if (auto c = cmp_str_opt(x.name, y.name); c != 0) return c;
          if (auto c = x.var <=> y.var; c != 0) return c;
          if (auto c = x.nested <=> y.nested; c != 0) return c;
          if (auto c = compare(*x.expr, *y.expr); c != 0) return c;
          return compare(*x.condition, *y.condition);
        } else if constexpr (std::is_same_v<T, SE::ArrayObjectTransform>) {
          // An absent name expression sorts first, so ARRAY transforms come before OBJECT
          // transforms.
          if (auto c = cmp_box_opt(x.n_expr, y.n_expr); c != 0) return c;
          if (auto c = compare(*x.v_expr, *y.v_expr); c != 0) return c;
          if (auto c = cmp_str_opt(x.index, y.index); c != 0) return c;
          if (auto c = x.var <=> y.var; c != 0) return c;
          if (auto c = compare(*x.source, *y.source); c != 0) return c;
          if (auto c = cmp_box_opt(x.condition, y.condition); c != 0) return c;
          return x.nested <=> y.nested;
        } else if constexpr (std::is_same_v<T, SE::Between>) {
          if (auto c = compare(*x.expr, *y.expr); c != 0) return c;
          if (auto c = compare(*x.low, *y.low); c != 0) return c;
          return compare(*x.high, *y.high);
        } else if constexpr (std::is_same_v<T, SE::Parameter>) {
          return x.name <=> y.name;
        } else {
          // Only CASE may reach the last branch. A new node kind without a branch of its own stops
          // the build here instead of being compared by the wrong fields.
          static_assert(std::is_same_v<T, SE::Case>);
          if (auto c = cmp_box_opt(x.simple, y.simple); c != 0) return c;
          auto c = std::lexicographical_compare_three_way(
              x.when_then.begin(), x.when_then.end(), y.when_then.begin(), y.when_then.end(),
              [](const SE::WhenThen& p, const SE::WhenThen& q) {
                // An arm counts as one unit: its WHEN decides, and its THEN is looked at only when
                // the WHEN parts are equal. A CASE whose arms are the first arms of a longer one
                // sorts before it.
                if (auto d = compare(*p.when, *q.when); d != 0) return d;
                return compare(*p.then, *q.then);
              });
          if (c != 0) return c;
          return cmp_box_opt(x.case_else, y.case_else);
        }
      },
      a.node_);
}

// ---------------------------------------------------------------------------------------------
// Hash

namespace {

// Writes typed values to the sink in one fixed byte form. It holds a reference and no state of its
// own, so several Feeds on one sink, as arise in the recursion, simply continue the same stream.
class Feed {
 public:
  explicit Feed(HashSink& s) : s_(s) {}
  void u8(std::uint8_t v) { s_.update(std::span<const std::uint8_t>(&v, 1)); }
  void u64(std::uint64_t v) {
    std::uint8_t b[8];
    // The lowest byte goes first whatever the machine's own byte order, so the hash does not
    // depend on the platform: 258 is fed as 2, 1 and six zeros.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    s_.update(std::span<const std::uint8_t>(b, 8));
  }
  void text(std::string_view t) {
    // The length in front marks where a text ends. Without it the pair "ab", "c" would feed the
    // same bytes as "a", "bc".
    u64(t.size());
    s_.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
  }
  void boolean(bool b) { u8(b ? 1 : 0); }
  // Feeds only the marker byte; the caller feeds the value after it if there is one. The marker
  // keeps an absent optional apart from a present one whose bytes are followed by other fields.
  template <class T>
  void presence(const std::optional<T>& o) {
    u8(o ? 1 : 0);
  }
  HashSink& sink() { return s_; }

 private:
  HashSink& s_;
};

// The literal's bytes agree with the collation's equality: numbers of equal numeric value feed
// the same bytes whatever their kind (an integral float as the integer), every NaN alike.
void hash_literal(Feed& f, const Value& v) {
  // The first byte fed is a tag for the kind, and numbers share these two tags across the three
  // number kinds. The tags must stay distinct from those written as plain numbers below, or values
  // of different kinds could feed equal bytes. Changing one changes the stable hash.
  enum : std::uint8_t { kInt = 2, kFloat = 4 };
  switch (v.kind()) {
    case ValueKind::Object:
      f.u8(0);
      // The count comes before the members, so the end of a nested object cannot be confused with
      // the members that follow it in the outer one.
      f.u64(v.object_ref().size());
      for (const auto& [k, m] : v.object_ref()) {
        f.text(k);
        hash_literal(f, m);
      }
      return;
    case ValueKind::Array:
      f.u8(1);
      f.u64(v.array_ref().size());
      for (const auto& e : v.array_ref()) hash_literal(f, e);
      return;
    case ValueKind::U64:
      f.u8(kInt);
      // The sign byte, written as 0 so that 7 held as U64 and 7 held as I64 feed the same bytes.
      f.u8(0);
      f.u64(*v.if_u64());
      return;
    case ValueKind::I64: {
      const std::int64_t n = *v.if_i64();
      f.u8(kInt);
      f.u8(n < 0 ? 1 : 0);
      // The magnitude is formed in unsigned arithmetic because negating INT64_MIN as a signed
      // number overflows: here it gives 2^63. For -5 the bytes are sign 1 and magnitude 5.
      f.u64(n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n));
      return;
    }
    case ValueKind::F64: {
      const double x = *v.if_f64();
      // NaN has many bit patterns, so one fixed pattern is fed for all of them. The test must come
      // first, as NaN fails every comparison below and would end up feeding its own bits.
      if (std::isnan(x)) {
        f.u8(kFloat);
        f.u64(0x7FF8000000000000ull);
        return;
      }
      // 3.0 takes this path and feeds what the integer 3 feeds, while 2.5 goes on to its raw bits.
      // Infinity equals its own trunc, so the bound is what turns it away; the bound also keeps
      // the cast to a 64-bit integer defined.
      if (x == std::trunc(x) && std::abs(x) < 18446744073709551616.0) {
        // Integral and within the magnitude an integer kind can hold.
        f.u8(kInt);
        // Negative zero is not below zero, so -0.0 gets sign 0 and magnitude 0, just as the
        // integer 0 does.
        f.u8(x < 0 ? 1 : 0);
        f.u64(static_cast<std::uint64_t>(std::abs(x)));
        return;
      }
      f.u8(kFloat);
      f.u64(std::bit_cast<std::uint64_t>(x));
      return;
    }
    case ValueKind::Bool:
      f.u8(5);
      f.boolean(*v.if_bool());
      return;
    case ValueKind::String:
      f.u8(6);
      f.text(v.string_ref());
      return;
    case ValueKind::Binary:
      f.u8(7);
      f.u64(v.binary_ref().size());
      // The raw bytes go straight to the sink, with the size fed before them for the same reason
      // as in text.
      f.sink().update(v.binary_ref());
      return;
    case ValueKind::Null: f.u8(8); return;
  }
}

void hash_func(Feed& f, const functions::FuncName& n) {
  f.text(n.name);
  // Going through 32 unsigned bits before widening gives each count one fixed form without sign
  // extension.
  f.u64(static_cast<std::uint32_t>(n.min_args));
  f.u64(static_cast<std::uint32_t>(n.max_args));
  f.boolean(n.deterministic);
  f.boolean(n.allows_index_scan_on_args);
  f.boolean(n.is_read_only);
}

void hash_type_def(Feed& f, const CrdtTypeDef& d) {
  // The count is fed even when it is 0, so a type without fields still leaves a mark and nested
  // definitions cannot run into each other.
  f.u64(d.size());
  for (const auto& [k, t] : d) {
    f.text(k);
    f.u8(static_cast<std::uint8_t>(t.kind));
    hash_type_def(f, t.fields);
  }
}

void hash_list(Feed& f, const std::vector<ScalarExpr>& l) {
  // Without the count, the items of one list could be taken for whatever is fed after it, such as
  // the next argument of an enclosing call.
  f.u64(l.size());
  for (const auto& e : l) e.hash_into(f.sink());
}

void hash_box_opt(Feed& f, const std::optional<Box<ScalarExpr>>& b) {
  // The marker goes in even for an absent expression, so that a LIKE without ESCAPE and one with
  // it differ from this byte on.
  f.presence(b);
  if (b) (*b)->hash_into(f.sink());
}

void hash_str_opt(Feed& f, const std::optional<std::string>& s) {
  f.presence(s);
  if (s) f.text(*s);
}

}  // namespace

// Appends this tree's bytes to the sink without finishing it, so a caller can hash an expression
// as part of something larger. The order of the fields is part of the result: swapping two lines
// changes stable hashes even though equality stays the same.
void ScalarExpr::hash_into(HashSink& sink) const {
  Feed f(sink);
  // The kind goes first, which keeps x IS NULL apart from x IS MISSING, whose operands feed the
  // same bytes. For a MISSING node this byte is all there is.
  f.u8(static_cast<std::uint8_t>(node_.index()));
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, GetDocumentId>) {
          f.text(x.alias);
        } else if constexpr (std::is_same_v<T, BindingRef>) {
          f.text(x.alias);
          f.text(x.name);
        } else if constexpr (std::is_same_v<T, MaterializeCrdt>) {
          f.text(x.collection);
          f.u64(x.document_path.size());
          for (const auto& s : x.document_path) {
            f.text(s.key);
            // The declared type is marked as present or absent before its own byte, matching the
            // optional comparison in cmp_path.
            f.presence(s.declared);
            if (s.declared) f.u8(static_cast<std::uint8_t>(*s.declared));
          }
          hash_type_def(f, x.crdt_type_def);
          f.u8(static_cast<std::uint8_t>(x.on_unknown_type));
        } else if constexpr (std::is_same_v<T, Literal>) {
          hash_literal(f, x.value);
        } else if constexpr (std::is_same_v<T, IsMissing> || std::is_same_v<T, IsNotMissing> ||
                             std::is_same_v<T, IsNull> || std::is_same_v<T, IsNotNull> || std::is_same_v<T, Not>) {
          x.expr->hash_into(sink);
        } else if constexpr (std::is_same_v<T, ValuePath>) {
          x.expr->hash_into(sink);
          f.u64(x.path.size());
          for (const auto& s : x.path) {
            // The step's kind is fed before its content, so a field name and an index expression
            // cannot stand for each other.
            f.u8(static_cast<std::uint8_t>(s.step.index()));
            if (const auto* i = std::get_if<PathStep::ArrayIndex>(&s.step)) {
              i->expr->hash_into(sink);
            } else {
              f.text(std::get<PathStep::ObjectField>(s.step).name);
            }
          }
        } else if constexpr (std::is_same_v<T, AttachmentPath>) {
          x.expr->hash_into(sink);
          f.u8(static_cast<std::uint8_t>(x.inner_path.kind));
          // The same condition as in cmp_inner_path: an unused key must not give equal paths
          // different hashes.
          if (x.inner_path.kind == types::AttachmentInnerPathKind::MetadataKey) f.text(x.inner_path.key);
        } else if constexpr (std::is_same_v<T, And> || std::is_same_v<T, Or> || std::is_same_v<T, DynamicObjectLiteral> ||
                             std::is_same_v<T, DynamicArrayLiteral>) {
          hash_list(f, x.list);
        } else if constexpr (std::is_same_v<T, In>) {
          x.expr->hash_into(sink);
          hash_list(f, x.list);
        } else if constexpr (std::is_same_v<T, InExpr>) {
          x.expr().hash_into(sink);
          // The key stored beside the list is left out, as compare leaves it out. The constructor
          // itself hashes array_expr to make that key.
          x.array_expr().hash_into(sink);
        } else if constexpr (std::is_same_v<T, Is>) {
          x.expr->hash_into(sink);
          hash_func(f, x.func_name);
        } else if constexpr (std::is_same_v<T, Comparison>) {
          hash_func(f, x.func_name);
          x.lhs->hash_into(sink);
          x.rhs->hash_into(sink);
        } else if constexpr (std::is_same_v<T, Function> || std::is_same_v<T, AsyncFunction>) {
          hash_func(f, x.func_name);
          hash_list(f, x.args);
        } else if constexpr (std::is_same_v<T, Like>) {
          x.expr->hash_into(sink);
          x.pattern_expr->hash_into(sink);
          hash_box_opt(f, x.escape_char);
          x.case_insensitive->hash_into(sink);
          x.similar->hash_into(sink);
        } else if constexpr (std::is_same_v<T, Missing>) {
        } else if constexpr (std::is_same_v<T, ScalarExpr::Aggregate>) {
          x.aggregate->hash_into(sink);
        } else if constexpr (std::is_same_v<T, ArraySearch>) {
          f.u8(static_cast<std::uint8_t>(x.op));
          hash_str_opt(f, x.name);
          f.text(x.var);
          // IN and WITHIN searches differ in this flag alone, so it has to be fed.
          f.boolean(x.nested);
          x.expr->hash_into(sink);
          x.condition->hash_into(sink);
        } else if constexpr (std::is_same_v<T, ArrayObjectTransform>) {
          hash_box_opt(f, x.n_expr);
          x.v_expr->hash_into(sink);
          hash_str_opt(f, x.index);
          f.text(x.var);
          x.source->hash_into(sink);
          hash_box_opt(f, x.condition);
          f.boolean(x.nested);
        } else if constexpr (std::is_same_v<T, Between>) {
          x.expr->hash_into(sink);
          x.low->hash_into(sink);
          x.high->hash_into(sink);
        } else if constexpr (std::is_same_v<T, Parameter>) {
          f.text(x.name);
        } else {
          // The last branch is CASE, the one kind with these fields. The number of arms stands
          // between the two optional expressions, so an arm cannot be read as the ELSE part.
          hash_box_opt(f, x.simple);
          f.u64(x.when_then.size());
          for (const auto& wt : x.when_then) {
            wt.when->hash_into(sink);
            wt.then->hash_into(sink);
          }
          hash_box_opt(f, x.case_else);
        }
      },
      node_);
}

// Each call starts a new hasher, so the result depends on the tree alone and not on earlier calls.
// Different trees can still share a 64-bit value: equal hashes do not prove equal expressions,
// which takes compare.
std::uint64_t ScalarExpr::stable_hash() const {
  hashio::SipHasher13 h;
  HashSinkOf<hashio::SipHasher13> sink(h);
  hash_into(sink);
  return h.finish();
}

}  // namespace zelto::zql_shared
