// Expression trees of the older query language.
//
// The node kinds are the full set of the language; the access-expression parser
// (access_expr.h) builds only Identity, Field, Index and Subexpr. Children are owned.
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

struct Ast {
  AstKind kind = AstKind::Identity;
  // Byte offset of the node's first token in the source text.
  std::size_t offset = 0;
  std::string name;            // Field
  std::int32_t index = 0;      // Index
  std::unique_ptr<Ast> lhs;    // Subexpr
  std::unique_ptr<Ast> rhs;    // Subexpr

  static std::unique_ptr<Ast> identity(std::size_t offset);
  static std::unique_ptr<Ast> field(std::string name, std::size_t offset);
  static std::unique_ptr<Ast> index_of(std::int32_t index, std::size_t offset);
  static std::unique_ptr<Ast> subexpr(std::unique_ptr<Ast> lhs, std::unique_ptr<Ast> rhs);

  // Debug text: Subexpr(Field("a"), Index(2)), Identity.
  std::string debug_string() const;
};

}  // namespace zelto::ql
