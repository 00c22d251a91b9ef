#pragma once
// Evaluation of expression pairs against a document: the overlay value and the document's root
// entry form the evaluation document (`Eval`), over which an expression of the older query
// language or a ZQL scalar expression is evaluated.
//
// Pair rules (shared by the decoded and the archived evaluation):
//   - a root entry without value (a deleted document) fails with EmptyCRDT: the callers never
//     evaluate one, but a stored or replicated document is data, which never ends the process;
//   - the condition, when present: the older language gives a truth value by its truthiness;
//     ZQL must give a value (MISSING is InvalidPointer), and only the Boolean true is true;
//   - a false condition gives the Boolean false without evaluating the main expression, also
//     on the slim bytes of a document not yet decoded (the condition's own value would tell
//     the two forms apart, while decoding a document must never change an answer);
//   - the main expression's value is the result (ZQL: MISSING is InvalidPointer).
#include <expected>

#include "crdt/error.h"
#include "crdt/map/map_entry.h"
#include "types/value/value.h"
#include "zql_shared/eval_document.h"
#include "zql_shared/eval_visitor.h"
#include "zql_shared/query_expr.h"

namespace zelto::ql {
struct Ast;
}

namespace zelto::crdt {

// A document's root value (decoded) seen by the ZQL evaluator; the overlay answers the id.
class DecodedEvalDocument final : public zql_shared::EvalDocument<Error> {
 public:
  DecodedEvalDocument(const types::Value& overlay, const EmbeddedCrdt& root) : overlay_(overlay), root_(root) {}
  // The overlay's "_id" member; MISSING when it has none.
  std::expected<types::EvalValue<types::Value>, Error> get_document_id() const override;
  std::expected<types::EvalValue<types::Value>, Error> materialize_crdt_path(
      std::span<const zql_shared::CrdtPathSegment> path, zql_shared::CrdtMapRef declared,
      zql_shared::OnUnknownType rule) const override;

 private:
  const types::Value& overlay_;
  const EmbeddedCrdt& root_;
};

// The overlay's "_id" member as an evaluation value.
types::EvalValue<types::Value> overlay_document_id(const types::Value& overlay);

class Eval {
 public:
  Eval(const types::Value& overlay, const AWRWMapEntry& root) : overlay_(overlay), root_(root) {}

  // The older language's value of `expr`; EmptyCRDT for a root without value.
  std::expected<types::Value, Error> with_feed_old_builder_query_to(const ql::Ast& expr) const;
  // The ZQL value of `expr` (possibly MISSING); EmptyCRDT for a root without value.
  std::expected<types::EvalValue<types::Value>, Error> feed_zql_to(const zql_shared::ScalarExpr& expr) const;

 private:
  const types::Value& overlay_;
  const AWRWMapEntry& root_;
};

// Evaluates a pair with an evaluator that has the two members of Eval above.
template <class Ev>
std::expected<types::Value, Error> eval_query_pair(const Ev& ev, const zql_shared::QueryExprPair& pair);

// ---- Implementation ---------------------------------------------------------------------------

bool old_builder_is_truthy(const types::Value& v);

template <class Ev>
std::expected<bool, Error> eval_condition(const Ev& ev, const zql_shared::QueryExpr& cond) {
  if (const zql_shared::ScalarExpr* z = cond.zql_expr()) {
    auto r = ev.feed_zql_to(*z);
    if (!r) return std::unexpected(std::move(r.error()));
    const types::Value* v = r->get();
    if (!v) return std::unexpected(Error::invalid_pointer());
    const bool* b = v->if_bool();
    return b != nullptr && *b;
  }
  auto r = ev.with_feed_old_builder_query_to(*cond.old_builder_query_node());
  if (!r) return std::unexpected(std::move(r.error()));
  return old_builder_is_truthy(*r);
}

template <class Ev>
std::expected<types::Value, Error> eval_query_pair(const Ev& ev, const zql_shared::QueryExprPair& pair) {
  if (pair.condition) {
    auto c = eval_condition(ev, *pair.condition);
    if (!c) return std::unexpected(std::move(c.error()));
    if (!*c) return types::Value(false);
  }
  if (const zql_shared::ScalarExpr* z = pair.main.zql_expr()) {
    auto r = ev.feed_zql_to(*z);
    if (!r) return std::unexpected(std::move(r.error()));
    types::Value* v = r->get();
    if (!v) return std::unexpected(Error::invalid_pointer());
    return std::move(*v);
  }
  return ev.with_feed_old_builder_query_to(*pair.main.old_builder_query_node());
}

}  // namespace zelto::crdt
