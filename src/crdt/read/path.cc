/*
 * Parses a path text with the query language's parser, then flattens the resulting tree from left
 * to right into a list of elements. A failure in either step comes out as InvalidPointer, without
 * the parser's own error.
 */
#include "crdt/read/path.h"

#include <fmt/format.h>

#include "crdt/error.h"
#include "ql/parser.h"

namespace zelto::crdt {

std::string debug_string(const PathElement& e) {
  struct V {
    std::string operator()(const CurrentNode&) const { return "Current"; }
    // The debug format quotes and escapes the name, which keeps a dotted or empty name readable:
    // Field("a.b"), Field("").
    std::string operator()(const FieldName& f) const { return fmt::format("Field({:?})", f.name); }
    std::string operator()(const ArrayIndex& i) const { return fmt::format("Index({})", i.index); }
  };
  return std::visit(V{}, e);
}

std::string debug_string(const Path& p) {
  std::string out = "[";
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (i) out += ", ";
    out += debug_string(p[i]);
  }
  out += "]";
  return out;
}

std::expected<void, Error> linear_pointer_ast(Path& path, const ql::Ast& expr) {
  switch (expr.kind) {
    case ql::AstKind::Field:
      path.emplace_back(FieldName{expr.name});
      return {};
    case ql::AstKind::Index:
      path.emplace_back(ArrayIndex{expr.index});
      return {};
    case ql::AstKind::Identity:
      return {};
    case ql::AstKind::Subexpr:
      if (!expr.lhs || !expr.rhs) return std::unexpected(Error::invalid_pointer());
      // Left before right keeps the reading order; a failure on the left returns before the right
      // side is touched.
      if (auto l = linear_pointer_ast(path, *expr.lhs); !l) return l;
      return linear_pointer_ast(path, *expr.rhs);
    default:
      return std::unexpected(Error::invalid_pointer());
  }
}

std::expected<Path, Error> parse_path(std::string_view text) {
  auto expr = ql::non_ambiguous_access_expr(text);
  if (!expr) return std::unexpected(Error::invalid_pointer());
  Path path;
  // Added here because an identity node appends nothing; "" and "@" therefore both give exactly
  // [Current].
  path.emplace_back(CurrentNode{});
  if (auto r = linear_pointer_ast(path, **expr); !r) return std::unexpected(std::move(r.error()));
  return path;
}

}  // namespace zelto::crdt
