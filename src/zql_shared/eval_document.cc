/*
 * Serves the two kinds of document an expression can be evaluated against: a borrowed plain
 * object, and no document at all. Absent data in the object comes back as a successful MISSING
 * result, while the blank document answers field and id requests with an error.
 */
#include "zql_shared/eval_document.h"

namespace zelto::zql_shared {

using Result = std::expected<types::EvalValue<types::Value>, EvalError>;

Result ObjectEvalDocument::get_document_id() const {
  auto it = object_->find("_id");
  if (it == object_->end()) return types::EvalValue<types::Value>::missing();
  return types::EvalValue<types::Value>(it->second);
}

Result ObjectEvalDocument::materialize_crdt_path(std::span<const CrdtPathSegment> path, CrdtMapRef,
                                                 OnUnknownType) const {
  // This check has to come first, because path.front() below needs at least one segment.
  if (path.empty()) return types::EvalValue<types::Value>(types::Value(*object_));
  auto it = object_->find(path.front().key);
  if (it == object_->end()) return types::EvalValue<types::Value>::missing();
  // Walking by pointer copies just the value finally reached: with {"a": {"b": 1}} and path a, b,
  // `at` moves from the inner object to 1.
  const types::Value* at = &it->second;
  for (const auto& step : path.subspan(1)) {
    at = at->get_field(step.key);
    // A null pointer stands for an absent member and equally for a value that has no members.
    if (!at) return types::EvalValue<types::Value>::missing();
  }
  return types::EvalValue<types::Value>(*at);
}

Result BlankEvalDocument::get_document_id() const { return std::unexpected(EvalError::internal_no_document("_id")); }

Result BlankEvalDocument::materialize_crdt_path(std::span<const CrdtPathSegment> path, CrdtMapRef,
                                                OnUnknownType) const {
  if (path.empty()) return types::EvalValue<types::Value>(types::Value::null());
  return std::unexpected(EvalError::internal_no_document(path.front().key));
}

}  // namespace zelto::zql_shared
