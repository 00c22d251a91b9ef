/*
 * Renders parsed statements and predicates as debug text, and builds the query that selects a
 * collection's documents by a predicate.
 */
#include "zql/resolver/records/parsed.h"

#include "zql/resolver/records/collection.h"
#include "zql/resolver/records/debug_text.h"

namespace zelto::zql {

std::string ZqlStmt::debug() const {
  using resolver::debug_text::of;
  return resolver::debug_text::StructWriter("ZqlStmt")
      .field("statement", of(statement))
      .field("parameters", of(parameters))
      .finish();
}

std::string ParsedPred::debug() const {
  using resolver::debug_text::of;
  return resolver::debug_text::StructWriter("ParsedPred")
      .field("ast", of(ast))
      .field("parameters", of(parameters))
      .finish();
}

// The predicate is taken by value so that its expression and arguments can be moved out, while the
// collection is only read.
ParsedSelect ParsedSelect::new_from_predicate(const resolver::collection::Collection& collection,
                                              ParsedPred predicate) {
  namespace ast = zql_shared::ast;
  ParsedSelect out;
  out.query.projection.push_back(ast::SelectItem(ast::SelectItem::Wildcard{}));
  // Uses a copy of the term as written, so its alias and clauses carry over; the single source has
  // no ON condition, and Inner is just the neutral operator.
  out.query.from.push_back(ast::FromTerm{ast::Source(*collection.ast), std::nullopt, ast::JoinOp::Inner});
  // An absent predicate moves over as an empty optional, leaving the query without a WHERE.
  out.query.selection = std::move(predicate.ast);
  out.parameters = std::move(predicate.parameters);
  return out;
}

}  // namespace zelto::zql
