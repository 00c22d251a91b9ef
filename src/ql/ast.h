// Expression trees of the older query language.
//
// The node kinds are the full set of the language's evaluator; the parser (parser.h) builds
// Identity, Field, Index, Subexpr, Projection, Filter (a projection's condition), Flatten,
// Comparison, And, Or, Not, Function and Literal. Children are owned; a parsed tree is
// immutable and shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "types/value/value.h"

namespace zelto::ql {

enum class AstKind : std::uint8_t {
  Identity,     // @, the current node
  Field,        // a name, quoted or not
  Index,        // [n], a signed 32-bit index
  Subexpr,      // lhs.rhs, and lhs[n] (rhs an Index)
  Projection,   // lhs[*] / lhs[] / lhs[?...]: rhs evaluated on every element of lhs
  Filter,       // the condition of [? ...]: lhs the predicate, rhs what a kept element gives
  Slice,        // [a:b:c]
  Function,
  Literal,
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

// The operators of a Comparison node, in the evaluator's order.
enum class Comparator : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

// "==", "!=", "<", "<=", ">", ">=".
std::string_view comparator_text(Comparator c) noexcept;

struct Ast {
  AstKind kind = AstKind::Identity;
  // Byte offset of the node's first token in the source text (the parser leaves 0).
  std::size_t offset = 0;
  std::string name;            // Field; Function's name
  std::int32_t index = 0;      // Index
  std::unique_ptr<Ast> lhs;    // Subexpr, Projection, Filter (predicate), Comparison, And, Or; Not's and Flatten's operand
  std::unique_ptr<Ast> rhs;    // Subexpr, Projection, Filter (then), Comparison, And, Or
  Comparator comparator = Comparator::Eq;  // Comparison
  std::vector<std::unique_ptr<Ast>> args;  // Function
  types::Value value;          // Literal

  static std::unique_ptr<Ast> identity(std::size_t offset = 0);
  static std::unique_ptr<Ast> field(std::string name, std::size_t offset = 0);
  static std::unique_ptr<Ast> index_of(std::int32_t index, std::size_t offset = 0);
  static std::unique_ptr<Ast> subexpr(std::unique_ptr<Ast> lhs, std::unique_ptr<Ast> rhs);
  // Named apart from the other factories so that a text never turns into a string literal
  // by accident.
  static std::unique_ptr<Ast> literal_value(types::Value value, std::size_t offset = 0);
  static std::unique_ptr<Ast> comparison(Comparator c, std::unique_ptr<Ast> lhs, std::unique_ptr<Ast> rhs);
  static std::unique_ptr<Ast> and_of(std::unique_ptr<Ast> lhs, std::unique_ptr<Ast> rhs);
  static std::unique_ptr<Ast> or_of(std::unique_ptr<Ast> lhs, std::unique_ptr<Ast> rhs);
  static std::unique_ptr<Ast> not_of(std::unique_ptr<Ast> operand);
  static std::unique_ptr<Ast> projection(std::unique_ptr<Ast> lhs, std::unique_ptr<Ast> rhs);
  static std::unique_ptr<Ast> filter(std::unique_ptr<Ast> predicate, std::unique_ptr<Ast> then);
  static std::unique_ptr<Ast> flatten(std::unique_ptr<Ast> operand);
  static std::unique_ptr<Ast> function(std::string name, std::vector<std::unique_ptr<Ast>> args);

  // Debug text: Subexpr(Field("a"), Index(2)), Identity, Literal(1.0),
  // Comparison(==, Field("a"), Literal("x")), Not(Field("a")), Function("f", [Field("a")]).
  std::string debug_string() const;
};

}  // namespace zelto::ql
