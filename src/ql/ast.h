// Expression trees of the older query language.
//
// The node kinds are the full set of the language; the access-expression parser
// (access_expr.h) builds only Identity, Field, Index and Subexpr. The evaluator (eval.h)
// also runs Literal, Comparison, And, Or and Not, which trees built in code use until the
// full parser exists. Children are owned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zelto::ql {

enum class AstKind : std::uint8_t {
  Identity,     // @, the current node
  Field,        // a name, quoted or not
  Index,        // [n], a signed 32-bit index
  Subexpr,      // lhs.rhs, and lhs[n] (rhs an Index)
  Projection,
  Filter,       // [? ...]
  Slice,        // [a:b:c]
  Function,
  Literal,      // `...` and '...'
  MultiList,    // [a, b]
  MultiHash,    // {k: a}
  Comparison,
  Flatten,      // []
  ObjectValues, // *
  Or,
  And,
  Not,
  Expref,       // &expr
};

// "Identity", "Field", ...
std::string_view ast_kind_name(AstKind k) noexcept;

// The operators of a Comparison node.
enum class Comparator : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

// "==", "!=", "<", "<=", ">", ">=".
std::string_view comparator_text(Comparator c) noexcept;

struct Ast {
  AstKind kind = AstKind::Identity;
  // Byte offset of the node's first token in the source text.
  std::size_t offset = 0;
  std::string name;            // Field
  std::int32_t index = 0;      // Index
  std::unique_ptr<Ast> lhs;    // Subexpr, Comparison, And, Or; Not's operand
  std::unique_ptr<Ast> rhs;    // Subexpr, Comparison, And, Or
  Comparator comparator = Comparator::Eq;  // Comparison
  std::string json;            // Literal: the literal's JSON text

  static std::unique_ptr<Ast> identity(std::size_t offset);
  static std::unique_ptr<Ast> field(std::string name, std::size_t offset);
  static std::unique_ptr<Ast> index_of(std::int32_t index, std::size_t offset);
  static std::unique_ptr<Ast> subexpr(std::unique_ptr<Ast> lhs, std::unique_ptr<Ast> rhs);
  static std::unique_ptr<Ast> literal(std::string json, std::size_t offset = 0);
  static std::unique_ptr<Ast> comparison(Comparator c, std::unique_ptr<Ast> lhs, std::unique_ptr<Ast> rhs);
  static std::unique_ptr<Ast> and_of(std::unique_ptr<Ast> lhs, std::unique_ptr<Ast> rhs);
  static std::unique_ptr<Ast> or_of(std::unique_ptr<Ast> lhs, std::unique_ptr<Ast> rhs);
  static std::unique_ptr<Ast> not_of(std::unique_ptr<Ast> operand);

  // Debug text: Subexpr(Field("a"), Index(2)), Identity, Literal(`1`),
  // Comparison(==, Field("a"), Literal(`"x"`)), Not(Field("a")).
  std::string debug_string() const;
};

}  // namespace zelto::ql
