#pragma once
// Reading a stored document without changing it: values at textual paths, the whole document as
// a plain, JSON or query-result value, values at field steps (index keys), values at typed paths
// (query materialisation), and expression pairs evaluated against the document with an overlay
// (query filters).
//
// Most reads do not need the decoded document. A document read from storage holds its stored
// member (a slim CBOR record or an archive) until something decodes it; each read picks the
// cheapest form that answers it:
//
//   read                                      decoded   slim member            archive member
//   get, get_untyped, get_value_with_hint     decoded   decode and keep        decode and keep
//   ..._transient, untyped_value_transient    decoded   decode, not kept       decode, not kept
//   to_untyped_json_value                     decoded   decode and keep        decode and keep
//   to_zql_result_value                       decoded   decode, not kept       in place
//   get_value_at_path                         decoded   decode and keep        in place
//   materialize_crdt_path                     decoded   walk the CBOR bytes    in place
//   eval_with_overlay_to_value                decoded   evaluate on the bytes  in place
//
// ("in place" reads the archive without converting it; for a member that pairs an actor id with
// a nested archive, the nested archive. The CBOR walk and the slim evaluation hand over to the
// decoded document for what they cannot answer on the bytes.)
//
// A stored member always decodes and opens: the container digest, or the validation of a
// member that came from a peer, vouches for it. Reads whose result has no room for an error
// (path reads, whole-document views, field steps) still never end the process on a member that
// breaks this promise: they log the failure at ERROR level and answer as for a document without
// value (none, Null, the empty object, MISSING). Reads that report errors return it.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include <boost/json/value.hpp>

#include "crdt/document/document.h"
#include "crdt/error.h"
#include "types/ids/document_id.h"
#include "types/value/value.h"
#include "zql_shared/crdt_type_def.h"
#include "zql_shared/eval_document.h"
#include "zql_shared/query_expr.h"

namespace zelto::crdt::document {

// ---- Path reads ---------------------------------------------------------------------------------
// None for a deleted document, a text that does not parse as a path, or a path that leads
// nowhere.

// The typed view of what `path` reaches.
std::optional<types::Value> get(const Document& doc, std::string_view path);
// The untyped view.
std::optional<types::Value> get_untyped(const Document& doc, std::string_view path);

struct ValueWithHint {
  types::Value value;  // the untyped view
  // The CRDT type of what the path reached; none for a plain value inside a register.
  std::optional<CrdtType> crdt_type;
  friend bool operator==(const ValueWithHint&, const ValueWithHint&) = default;
};
std::optional<ValueWithHint> get_value_with_hint(const Document& doc, std::string_view path);
// The same without keeping a decoded document.
std::optional<ValueWithHint> get_value_with_hint_transient(const Document& doc, std::string_view path);

// ---- Whole-document views -----------------------------------------------------------------------

// The untyped view of the whole document (Null once deleted), without keeping a decoded document.
types::Value untyped_value_transient(const Document& doc);
// The same as JSON; keeps the decoded document.
boost::json::value to_untyped_json_value(const Document& doc);
// The document as a query result object under declared types; empty once deleted or when the
// root is not a map.
types::Value::Object to_zql_result_value(const Document& doc, zql_shared::CrdtMapRef declared,
                                         zql_shared::OnUnknownType rule);

// ---- Field steps and typed paths ----------------------------------------------------------------

// The value at field steps (map keys by their most recent variant); MISSING when a step does not
// apply or the document is deleted.
types::EvalValue<types::Value> get_value_at_path(const Document& doc,
                                                 std::span<const zql_shared::CrdtPathSegment> steps);
// The value at a typed path, materialised as a query result; MISSING when a segment does not
// apply. EmptyCRDT for a deleted document; InvalidCbor / InvalidEvalCbor for slim bytes the walk
// cannot read.
std::expected<types::EvalValue<types::Value>, Error> materialize_crdt_path(
    const Document& doc, std::span<const zql_shared::CrdtPathSegment> path, zql_shared::CrdtMapRef declared,
    zql_shared::OnUnknownType rule);

// ---- Expression pairs ---------------------------------------------------------------------------

// The pair evaluated against the overlay and the document (see crdt/read/eval_document.h for the
// rules); the decoded, slim or archived evaluation as the stored form allows.
std::expected<types::Value, Error> eval_with_overlay_to_value(const Document& doc, const types::Value& overlay,
                                                              const zql_shared::QueryExprPair& pair);
// The evaluation on the decoded document (decoding and keeping it). A member that does not
// decode is DeserializationError.
std::expected<types::Value, Error> fallback_eval_with_overlay_to_value(const Document& doc,
                                                                       const types::Value& overlay,
                                                                       const zql_shared::QueryExprPair& pair);
// The pair's value as a truth value: by the older language's truthiness when the main expression
// is of that language, else only the Boolean true.
std::expected<bool, Error> eval_with_overlay_is_truthy(const Document& doc, const types::Value& overlay,
                                                       const zql_shared::QueryExprPair& pair);

// The pair's value as projections and sort keys read it: a field that is absent gives MISSING
// when `missing` is set and null otherwise; a step into the wrong kind, an index outside an array
// and a failed ZQL expression give null; every other error (a false condition's Noop, an unknown
// or failing function, a damaged member) is returned.
std::expected<types::EvalValue<types::Value>, Error> evaluate(const Document& doc, const types::Value& overlay,
                                                               const zql_shared::QueryExprPair& pair, bool missing);
// The same with the document id as the overlay's "_id".
std::expected<types::EvalValue<types::Value>, Error> evaluate(const Document& doc, types::DocumentIdView id,
                                                              const zql_shared::QueryExprPair& pair, bool missing);

// ---- A document with its id, as the query evaluator's document ---------------------------------

// Borrows both for one evaluation.
class DocumentWithId final : public zql_shared::EvalDocument<Error> {
 public:
  DocumentWithId(types::DocumentIdView id, const Document& document) : id_(id), document_(document) {}

  // The id's value; never fails.
  std::expected<types::EvalValue<types::Value>, Error> get_document_id() const override;
  std::expected<types::EvalValue<types::Value>, Error> materialize_crdt_path(
      std::span<const zql_shared::CrdtPathSegment> path, zql_shared::CrdtMapRef declared,
      zql_shared::OnUnknownType rule) const override;

  types::DocumentIdView id() const noexcept { return id_; }
  const Document& document() const noexcept { return document_; }

 private:
  types::DocumentIdView id_;
  const Document& document_;
};

}  // namespace zelto::crdt::document
