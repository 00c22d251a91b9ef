/*
 * Renders a resolved SELECT and its parts as debug text. Select::debug is the outermost call; the
 * parts have their own debug methods, so a source nests inside its FROM term. Rendering only reads
 * the records and builds new strings.
 */
#include "zql/resolver/records/select.h"

#include "zql/resolver/records/debug_text.h"

namespace zelto::zql::resolver::select {

using debug_text::of;

namespace {
// The first dereference opens the optional and the second the box, so the text shows the
// expression itself. An absent one prints "None".
std::string of_boxed(const std::optional<zql_shared::Box<zql_shared::ScalarExpr>>& e) {
  return e ? "Some(" + of(**e) + ")" : std::string("None");
}
}  // namespace

std::string Binding::debug() const {
  return debug_text::StructWriter("Binding")
      .field("expr", of(expr))
      .field("alias", of(alias))
      .field("qualification", of(qualification))
      .finish();
}

std::string Source::debug() const {
  if (const auto* c = collection()) return debug_text::tuple("Collection", {c->debug()});
  // The variant has two alternatives and the collection case has returned, so this get cannot
  // throw.
  const auto& e = std::get<Expr>(node);
  return debug_text::tuple("Expr", {of(e.expression), of(e.alias)});
}

std::string FromTerm::debug() const {
  return debug_text::StructWriter("FromTerm").field("from", from.debug()).field("on", of(on)).field("outer", of(outer)).finish();
}

std::string Select::debug() const {
  return debug_text::StructWriter("Select")
      .field("projection", of(projection))
      .field("raw_projection", of_boxed(raw_projection))
      .field("from", of(from))
      .field("pred", of(pred))
      .field("order_by", of(order_by))
      .field("limit", of(limit))
      .field("offset", of(offset))
      .field("group_by", of(group_by))
      .field("having", of_boxed(having))
      .field("raw", raw.debug())
      .field("distinct", of(distinct))
      .field("directives", of(directives))
      .finish();
}

}  // namespace zelto::zql::resolver::select
