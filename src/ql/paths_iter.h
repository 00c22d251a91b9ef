// The document paths an older-language tree reads, as a stream of events:
//
//   a.b == 'x'        Begin Field(a) Field(b) End  Begin End  Begin End  Finished
//   items[*].price    Begin Field(items) Projection End  Finished
//
// A path stops at a projection, and a filter's condition is not walked. An empty path (Begin
// directly followed by End) carries nothing and consumers skip it.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "ql/ast.h"

namespace zelto::ql::paths_iter {

struct Begin {
  friend bool operator==(const Begin&, const Begin&) = default;
};
struct Field {
  std::string name;
  friend bool operator==(const Field&, const Field&) = default;
};
struct Index {
  std::int32_t index = 0;
  friend bool operator==(const Index&, const Index&) = default;
};
struct Projection {
  friend bool operator==(const Projection&, const Projection&) = default;
};
struct End {
  friend bool operator==(const End&, const End&) = default;
};
struct Finished {
  friend bool operator==(const Finished&, const Finished&) = default;
};
using PathEvent = std::variant<Begin, Field, Index, Projection, End, Finished>;

// One node being walked and how far.
struct AstIter {
  const Ast* node = nullptr;
  std::size_t step = 0;
};

class PathsIter {
 public:
  explicit PathsIter(const Ast& root) { stack_.push_back(AstIter{&root, 0}); }
  // The next event; Finished for ever once the tree is walked.
  PathEvent next_internal();

 private:
  std::vector<AstIter> stack_;
  bool started_ = false;
  bool cut_ = false;
};

}  // namespace zelto::ql::paths_iter
