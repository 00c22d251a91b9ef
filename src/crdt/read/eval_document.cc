/*
 * Runs expressions of both query languages over one overlay and root: the older language gets a
 * view of the root, while ZQL goes through a visitor that reads ids from the overlay and paths
 * from the root.
 */
#include "crdt/read/eval_document.h"

#include "crdt/read/eval_field.h"
#include "crdt/read/eval_views.h"

namespace zelto::crdt {

using types::EvalValue;
using types::Value;

EvalValue<Value> overlay_document_id(const Value& overlay) {
  if (const Value* id = overlay.get_field("_id")) return EvalValue<Value>(*id);
  return EvalValue<Value>::missing();
}

std::expected<EvalValue<Value>, Error> DecodedEvalDocument::get_document_id() const {
  return overlay_document_id(overlay_);
}

std::expected<EvalValue<Value>, Error> DecodedEvalDocument::materialize_crdt_path(
    std::span<const zql_shared::CrdtPathSegment> path, zql_shared::CrdtMapRef declared,
    zql_shared::OnUnknownType rule) const {
  return materialize_crdt_path_decoded(root_, path, declared, rule);
}

std::expected<Value, Error> Eval::with_feed_old_builder_query_to(const ql::Ast& expr) const {
  const EmbeddedCrdt* root = root_.value_ptr();
  // A null root must stop here, since the return below dereferences it.
  if (!root) return std::unexpected(Error::empty_crdt());
  return eval_old_builder_query(expr, overlay_, view(*root));
}

std::expected<EvalValue<Value>, Error> Eval::feed_zql_to(const zql_shared::ScalarExpr& expr) const {
  const EmbeddedCrdt* root = root_.value_ptr();
  if (!root) return std::unexpected(Error::empty_crdt());
  // Holds only references, so the overlay and the root entry must outlive the visit.
  DecodedEvalDocument doc(overlay_, *root);
  zql_shared::EvalVisitor<Error> visitor(doc);
  if (auto r = visitor.visit(expr); !r) return std::unexpected(std::move(r.error()));
  // The visit itself reports just success or an error; the result waits in the visitor, so pop
  // follows a successful visit.
  return visitor.pop();
}

}  // namespace zelto::crdt
