#pragma once
// A position inside a plain value reached by a textual path ("a[1].b"), as the store and the C
// interface use to read inside a document id value.
#include <cstddef>
#include <expected>
#include <string_view>

#include "crdt/error.h"
#include "crdt/read/path.h"
#include "types/value/value.h"

namespace zelto::crdt::cursor {

// How far a path gets into a value.
struct Nearest {
  Path path;                     // the parsed path
  const types::Value* position;  // the deepest value reached (borrowed)
  std::size_t matched;           // path elements passed, the leading current node included
};

// Walks the path: the current node passes; a field name needs an object holding it; an index
// needs an array and 0 <= index < length. The first element that does not apply ends the walk.
// The parser's InvalidPointer for a text that is not a path.
std::expected<Nearest, Error> nearest(const types::Value& value, std::string_view text);

// A cursor exists only where every path element applies; it borrows the value it walked.
class Cursor {
 public:
  // DoesNotExist when an element does not apply; errors of nearest are returned.
  static std::expected<Cursor, Error> new_if_match(const types::Value& value, std::string_view text);

  const Path& path() const noexcept { return path_; }
  const types::Value& value() const noexcept { return *value_; }
  std::size_t matched() const noexcept { return matched_; }

 private:
  Cursor(Path p, const types::Value* v, std::size_t n) : path_(std::move(p)), value_(v), matched_(n) {}
  Path path_;
  const types::Value* value_;
  std::size_t matched_;
};

}  // namespace zelto::crdt::cursor
