// fmt support: the syntax-tree nodes format as their canonical ZQL text.
#pragma once

#include <string>
#include <string_view>

#include <fmt/core.h>

#include "zql_shared/ast/expr.h"

namespace zelto::zql_shared::ast::detail {

// Prints the node into a string first and hands that to the inherited string_view formatter, so
// width and alignment apply to the whole text: {:>3} pads the identifier x to two spaces and x.
template <class T>
struct NodeFormatter : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const T& node, FormatContext& ctx) const {
    std::string text;
    print(text, node);
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};

}  // namespace zelto::zql_shared::ast::detail

// Use it at global scope: it specialises fmt::formatter by qualified name and looks T up in the
// ast namespace.
#define ZELTO_AST_FORMATTER(T) \
  template <>                  \
  struct fmt::formatter<zelto::zql_shared::ast::T> : zelto::zql_shared::ast::detail::NodeFormatter<zelto::zql_shared::ast::T> {}

ZELTO_AST_FORMATTER(Ident);
ZELTO_AST_FORMATTER(ObjectName);
ZELTO_AST_FORMATTER(Value);
ZELTO_AST_FORMATTER(Expr);
ZELTO_AST_FORMATTER(Function);
ZELTO_AST_FORMATTER(OrderByExpr);
ZELTO_AST_FORMATTER(Query);
ZELTO_AST_FORMATTER(SelectItem);
ZELTO_AST_FORMATTER(Collection);
ZELTO_AST_FORMATTER(Mutator);
ZELTO_AST_FORMATTER(Mutation);
ZELTO_AST_FORMATTER(CrdtType);

#undef ZELTO_AST_FORMATTER
