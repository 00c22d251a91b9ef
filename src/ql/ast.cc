/*
 * Builds expression tree nodes and prints them as text. A factory allocates one node, sets its
 * kind and fills only the fields that kind uses, leaving the rest at their defaults. Children are
 * passed by unique_ptr, so the new node takes over their ownership. Most operator nodes go through
 * one shared helper, and debug_string() walks the finished tree from the root down.
 */
#include "ql/ast.h"

#include <fmt/format.h>

#include <utility>

namespace zelto::ql {

// There is no default case; a value outside the enumeration falls through to "Unknown". The views
// refer to string literals and stay valid for the whole run.
std::string_view ast_kind_name(AstKind k) noexcept {
  switch (k) {
    case AstKind::Identity: return "Identity";
    case AstKind::Field: return "Field";
    case AstKind::Index: return "Index";
    case AstKind::Subexpr: return "Subexpr";
    case AstKind::Projection: return "Projection";
    case AstKind::Filter: return "Filter";
    case AstKind::Slice: return "Slice";
    case AstKind::Function: return "Function";
    case AstKind::Literal: return "Literal";
    case AstKind::MultiList: return "MultiList";
    case AstKind::MultiHash: return "MultiHash";
    case AstKind::Comparison: return "Comparison";
    case AstKind::Flatten: return "Flatten";
    case AstKind::ObjectValues: return "ObjectValues";
    case AstKind::Or: return "Or";
    case AstKind::And: return "And";
    case AstKind::Not: return "Not";
    case AstKind::Expref: return "Expref";
  }
  return "Unknown";
}

std::string_view comparator_text(Comparator c) noexcept {
  switch (c) {
    case Comparator::Eq: return "==";
    case Comparator::Ne: return "!=";
    case Comparator::Lt: return "<";
    case Comparator::Le: return "<=";
    case Comparator::Gt: return ">";
    case Comparator::Ge: return ">=";
  }
  return "?";
}

std::unique_ptr<Ast> Ast::identity(std::size_t offset) {
  auto a = std::make_unique<Ast>();
  a->kind = AstKind::Identity;
  a->offset = offset;
  return a;
}

std::unique_ptr<Ast> Ast::field(std::string name, std::size_t offset) {
  auto a = std::make_unique<Ast>();
  a->kind = AstKind::Field;
  a->offset = offset;
  a->name = std::move(name);
  return a;
}

std::unique_ptr<Ast> Ast::index_of(std::int32_t index, std::size_t offset) {
  auto a = std::make_unique<Ast>();
  a->kind = AstKind::Index;
  a->offset = offset;
  a->index = index;
  return a;
}

std::unique_ptr<Ast> Ast::subexpr(std::unique_ptr<Ast> lhs, std::unique_ptr<Ast> rhs) {
  auto a = std::make_unique<Ast>();
  a->kind = AstKind::Subexpr;
  // A chain starts where its leftmost part starts: both Subexpr nodes of "a.b[2]" have offset 0.
  // This must be read before `lhs` is moved from, as the pointer is null afterwards.
  a->offset = lhs ? lhs->offset : 0;
  a->lhs = std::move(lhs);
  a->rhs = std::move(rhs);
  return a;
}

std::unique_ptr<Ast> Ast::literal_value(types::Value value, std::size_t offset) {
  auto a = std::make_unique<Ast>();
  a->kind = AstKind::Literal;
  a->offset = offset;
  // Evaluation and printing look at `value` only through the Literal kind, so the kind and the
  // value have to be set together.
  a->value = std::move(value);
  return a;
}

namespace {
// Common construction for nodes with up to two operands. One-operand kinds pass null as `rhs`, and
// a null `lhs` gives offset 0. As in subexpr(), the offset is taken before the move.
std::unique_ptr<Ast> binary(AstKind k, std::unique_ptr<Ast> lhs, std::unique_ptr<Ast> rhs) {
  auto a = std::make_unique<Ast>();
  a->kind = k;
  a->offset = lhs ? lhs->offset : 0;
  a->lhs = std::move(lhs);
  a->rhs = std::move(rhs);
  return a;
}
}  // namespace

std::unique_ptr<Ast> Ast::comparison(Comparator c, std::unique_ptr<Ast> lhs, std::unique_ptr<Ast> rhs) {
  auto a = binary(AstKind::Comparison, std::move(lhs), std::move(rhs));
  // binary() leaves the comparator at its default, Eq, so it has to be set here.
  a->comparator = c;
  return a;
}
std::unique_ptr<Ast> Ast::and_of(std::unique_ptr<Ast> lhs, std::unique_ptr<Ast> rhs) {
  return binary(AstKind::And, std::move(lhs), std::move(rhs));
}
std::unique_ptr<Ast> Ast::or_of(std::unique_ptr<Ast> lhs, std::unique_ptr<Ast> rhs) {
  return binary(AstKind::Or, std::move(lhs), std::move(rhs));
}
// The single operand goes in `lhs`, where debug_string() looks for it; `rhs` stays null.
std::unique_ptr<Ast> Ast::not_of(std::unique_ptr<Ast> operand) { return binary(AstKind::Not, std::move(operand), nullptr); }
std::unique_ptr<Ast> Ast::projection(std::unique_ptr<Ast> lhs, std::unique_ptr<Ast> rhs) {
  return binary(AstKind::Projection, std::move(lhs), std::move(rhs));
}
// The predicate is stored as `lhs` and the result for a kept element as `rhs`; swapping them would
// still compile, as both have the same type.
std::unique_ptr<Ast> Ast::filter(std::unique_ptr<Ast> predicate, std::unique_ptr<Ast> then) {
  return binary(AstKind::Filter, std::move(predicate), std::move(then));
}
std::unique_ptr<Ast> Ast::flatten(std::unique_ptr<Ast> operand) {
  return binary(AstKind::Flatten, std::move(operand), nullptr);
}
// Takes no offset, so the node keeps 0. The arguments stay in call order and the vector may be
// empty.
std::unique_ptr<Ast> Ast::function(std::string name, std::vector<std::unique_ptr<Ast>> args) {
  auto a = std::make_unique<Ast>();
  a->kind = AstKind::Function;
  a->name = std::move(name);
  a->args = std::move(args);
  return a;
}

// Recurses once per tree level, so the stack depth follows the depth of the expression. Names are
// printed quoted and escaped, which keeps a field called "a.b" distinct from a Subexpr of a and b.
std::string Ast::debug_string() const {
  // An absent child prints as "None", so a partly built tree can be printed too.
  const auto child = [](const std::unique_ptr<Ast>& c) { return c ? c->debug_string() : std::string("None"); };
  switch (kind) {
    case AstKind::Identity: return "Identity";
    case AstKind::Field: return fmt::format("Field({:?})", name);
    case AstKind::Index: return fmt::format("Index({})", index);
    case AstKind::Subexpr:
      return fmt::format("Subexpr({}, {})", child(lhs), child(rhs));
    case AstKind::Literal: return fmt::format("Literal({})", value.debug_string());
    case AstKind::Projection: return fmt::format("Projection({}, {})", child(lhs), child(rhs));
    // Prints "Condition", unlike ast_kind_name(), which says "Filter" for the same kind. Text
    // compared with this output has to use "Condition".
    case AstKind::Filter: return fmt::format("Condition({}, {})", child(lhs), child(rhs));
    case AstKind::Flatten: return fmt::format("Flatten({})", child(lhs));
    case AstKind::Function: {
      // A call f(a, @) prints as Function("f", [Field("a"), Identity]), and one without arguments
      // as Function("f", []).
      std::string out = fmt::format("Function({:?}, [", name);
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out += ", ";
        out += child(args[i]);
      }
      return out + "])";
    }
    case AstKind::Comparison:
      return fmt::format("Comparison({}, {}, {})", comparator_text(comparator), child(lhs), child(rhs));
    case AstKind::And: return fmt::format("And({}, {})", child(lhs), child(rhs));
    case AstKind::Or: return fmt::format("Or({}, {})", child(lhs), child(rhs));
    case AstKind::Not: return fmt::format("Not({})", child(lhs));
    // Kinds without a case above, such as Slice or MultiList, print their bare name and none of
    // their children.
    default: return std::string(ast_kind_name(kind));
  }
}

}  // namespace zelto::ql
