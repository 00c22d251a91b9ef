// Document paths: the textual paths that reads and updates of a document take ("a.b[2]",
// "[\"quoted key\"].x", "@", or the empty text for the whole document), parsed into a list of
// path elements.
//
// A parsed path always starts with one current-node element; the empty text is the current
// node alone (a path to the root, on which whole-document updates rely). The grammar is the
// older query language's unambiguous access expressions (ql/parser.h); only field
// names, array indexes, the current node and dotted chains of them are paths, anything else
// in the expression tree is refused with InvalidPointer.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelto::ql {
struct Ast;
}  // namespace zelto::ql

namespace zelto::crdt {

// The current node ("@"): the document root when it is the first element.
struct CurrentNode {
  friend bool operator==(const CurrentNode&, const CurrentNode&) = default;
};
// A field (map key or object member) by name.
struct FieldName {
  std::string name;
  friend bool operator==(const FieldName&, const FieldName&) = default;
};
// An array index; negative indexes parse but never address anything.
struct ArrayIndex {
  std::int32_t index = 0;
  friend bool operator==(const ArrayIndex&, const ArrayIndex&) = default;
};

using PathElement = std::variant<CurrentNode, FieldName, ArrayIndex>;
using Path = std::vector<PathElement>;

// Debug text of one element and of a path: Current, Field("a"), Index(-1);
// [Current, Field("a"), Index(2)].
std::string debug_string(const PathElement& e);
std::string debug_string(const Path& p);

class Error;

// Parses a textual path; InvalidPointer when the text is not an access expression or holds
// anything but names, indexes, the current node and dots.
std::expected<Path, Error> parse_path(std::string_view text);

// Appends the elements of `expr` to `path`: a field name or an index is appended, the current
// node appends nothing, a sub-expression appends its left side, then its right side, so any
// nesting of the same chain gives the same path. Any other node is InvalidPointer (what was
// appended before it stays).
std::expected<void, Error> linear_pointer_ast(Path& path, const ql::Ast& expr);

}  // namespace zelto::crdt
