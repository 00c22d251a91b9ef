// What an expression is evaluated against, and what can be turned into a query result.
//
// Each kind of evaluation document brings its own error type E (the evaluator's EvalError
// converts into it): plain objects and rows use EvalError, CRDT documents the CRDT error.
// The evaluator is generic over the concrete document, so implementations should be final
// classes; calls through the concrete type then cost no indirect call.
#pragma once

#include <expected>
#include <span>

#include "types/value/value.h"
#include "zql_shared/crdt_type_def.h"
#include "zql_shared/eval_error.h"

namespace zelto::zql_shared {

template <class E>
class EvalDocument {
 public:
  using Error = E;
  virtual ~EvalDocument() = default;

  // The document's id as a value; MISSING when the document has none.
  virtual std::expected<types::EvalValue<types::Value>, E> get_document_id() const = 0;
  // The value at `path` materialised as a plain value (CRDT values become their current plain
  // values under the path's declared types, `declared` and `rule`); MISSING when a field along
  // the path is absent. An empty path is the whole document. The result is owned.
  virtual std::expected<types::EvalValue<types::Value>, E> materialize_crdt_path(std::span<const CrdtPathSegment> path,
                                                                                CrdtMapRef declared,
                                                                                OnUnknownType rule) const = 0;

 protected:
  EvalDocument() = default;
  EvalDocument(const EvalDocument&) = default;
  EvalDocument& operator=(const EvalDocument&) = default;
};

// A plain object: its members by field name. A path walks members of nested objects only (an
// array, a scalar or null has no members); declared types and the rule play no part, as a
// plain object holds no CRDTs. Never fails. The object is borrowed and must outlive the
// document; results are copies.
class ObjectEvalDocument final : public EvalDocument<EvalError> {
 public:
  explicit ObjectEvalDocument(const types::Value::Object& object) : object_(&object) {}

  // The "_id" member; MISSING (not NULL) when there is none.
  std::expected<types::EvalValue<types::Value>, EvalError> get_document_id() const override;
  std::expected<types::EvalValue<types::Value>, EvalError> materialize_crdt_path(std::span<const CrdtPathSegment> path,
                                                                                CrdtMapRef declared,
                                                                                OnUnknownType rule) const override;

 private:
  const types::Value::Object* object_;
};

// No document at all: what constant expressions (INSERT values, mutator arguments, isolated
// and constant predicates) are evaluated against. The whole document is NULL; asking for its
// id or for any field fails with InternalNoDocument naming the field (the first one of a path).
class BlankEvalDocument final : public EvalDocument<EvalError> {
 public:
  std::expected<types::EvalValue<types::Value>, EvalError> get_document_id() const override;
  std::expected<types::EvalValue<types::Value>, EvalError> materialize_crdt_path(std::span<const CrdtPathSegment> path,
                                                                                CrdtMapRef declared,
                                                                                OnUnknownType rule) const override;
};

// A CRDT map or document shown as a query result object.
class MaterializeZQL {
 public:
  virtual ~MaterializeZQL() = default;
  // The object members of the query result, under the declared types and the rule for fields
  // without a declaration.
  virtual types::Value::Object to_zql_result_value(CrdtMapRef declared, OnUnknownType rule) const = 0;

 protected:
  MaterializeZQL() = default;
  MaterializeZQL(const MaterializeZQL&) = default;
  MaterializeZQL& operator=(const MaterializeZQL&) = default;
};

}  // namespace zelto::zql_shared
