/*
 * Builds the text forms of a collection reference and compares two of them field by field, looking
 * through the box that holds the term as written.
 */
#include "zql/resolver/records/collection.h"

#include "zql/resolver/records/debug_text.h"

namespace zelto::zql::resolver::collection {

// Datasource default and name cars give default:cars; the alias plays no part.
std::string Collection::full_name() const { return datasource + ":" + name; }

std::string Collection::debug() const {
  using debug_text::of;
  return debug_text::StructWriter("Collection")
      .field("datasource", of(datasource))
      .field("name", of(name))
      .field("alias", of(alias))
      .field("def", of(def))
      .field("on_unknown_field_type", of(on_unknown_field_type))
      .field("ast", of(*ast))
      .field("ids", of(ids))
      .finish();
}

// Dereferencing both boxes compares the terms' content, so copies with separate trees are equal
// until one tree changes.
bool operator==(const Collection& a, const Collection& b) {
  return a.datasource == b.datasource && a.name == b.name && a.alias == b.alias && a.def == b.def &&
         a.on_unknown_field_type == b.on_unknown_field_type && *a.ast == *b.ast && a.ids == b.ids;
}

}  // namespace zelto::zql::resolver::collection
