/*
 * Answers reads on a document that may be held decoded, as a stored archive or in the slim form.
 * Some reads work on the archive or slim bytes directly and decode when that route does not apply;
 * the plain path reads go through Decoded. Functions that return a Value, an optional or an
 * EvalValue log a broken member and answer as if there were no value, while those returning
 * std::expected can hand the error to the caller. The expression functions build on each other,
 * from evaluate through eval_with_overlay_to_value to the decoded fallback.
 */
#include "crdt/read/doc_read.h"

#include <fmt/format.h>

#include "crdt/archived/archived_eval.h"
#include "crdt/read/doc_read_arkv.h"
#include "crdt/read/doc_read_internal.h"
#include "crdt/read/eval_document.h"
#include "crdt/read/eval_field.h"
#include "crdt/read/eval_views.h"
#include "crdt/read/materialise.h"
#include "crdt/read/path.h"
#include "logging/log.h"
#include "types/value/value_json.h"

namespace zelto::crdt::document {

using types::EvalValue;
using types::Value;
using v5::document::ArchivedDocument;

namespace {

constexpr std::string_view kLogTarget = "zelto::crdt::document::read";

// A stored member that should always decode or open did not. Reads without room for an error
// report it here and answer as for a document without value.
void broken_member(std::string_view what, const Error& e) {
  // The log gets the name of the error's kind, not its message.
  ZLOG_ERROR(kLogTarget, what, logging::field("error", error_kind_name(e.kind())));
}

// The decoded document: kept (inner) or a private decoding that dies with the holder.
class Decoded {
 public:
  // The holder borrows from doc, which must outlive it; owned_ stays empty.
  static std::optional<Decoded> keep(const Document& doc) {
    auto r = doc.inner();
    if (!r) {
      broken_member("able to deserialize document", r.error());
      return std::nullopt;
    }
    return Decoded(*r);
  }
  static std::optional<Decoded> transient(const Document& doc) {
    // An existing decoding is reused, so a private one is made just for a document not yet
    // decoded. That one ends with the holder, so a later transient read of the same undecoded
    // document decodes again.
    if (doc.is_decoded()) return keep(doc);
    auto r = doc.decode_transient();
    if (!r) {
      broken_member("able to deserialize document", r.error());
      return std::nullopt;
    }
    Decoded d(nullptr);
    d.owned_.emplace(std::move(*r));
    d.p_ = &*d.owned_;
    return d;
  }
  const v5::document::Document& operator*() const { return *p_; }
  const v5::document::Document* operator->() const { return p_; }

  // The pointer must follow the document: after transient, p_ points into owned_, and a
  // member-wise move would leave it aimed at the old holder. A holder made by keep has no owned_,
  // so its pointer is taken over as it is. owned_ must stay declared before p_, whose initialiser
  // reads it.
  Decoded(Decoded&& o) noexcept : owned_(std::move(o.owned_)), p_(owned_ ? &*owned_ : o.p_) {}

 private:
  explicit Decoded(const v5::document::Document* p) : p_(p) {}
  std::optional<v5::document::Document> owned_;
  const v5::document::Document* p_;
};

// The archived member when the document is held only as its stored archive.
const DocTLVMarker* archived_member(const Document& doc) {
  // Null sends the caller to the decoding route: the document is decoded already, has no stored
  // member, or is stored slim.
  if (doc.is_decoded()) return nullptr;
  const DocTLVMarker* m = doc.stored_member();
  if (!m || m->kind == DocTLVMarker::Kind::Slim) return nullptr;
  return m;
}

// An empty root, a text that does not parse and a failed lookup give the same nullopt, so callers
// cannot tell them apart.
std::optional<ValueWithHint> path_read(const v5::document::Document& d, std::string_view text, bool untyped) {
  const EmbeddedCrdt* root = d.root.value_ptr();
  if (!root) return std::nullopt;
  auto path = parse_path(text);
  if (!path) return std::nullopt;
  auto r = crdt::get(*root, *path, untyped);
  if (!r) return std::nullopt;
  return ValueWithHint{std::move(r->value), r->crdt_type};
}

Value untyped_root(const v5::document::Document& d) {
  const EmbeddedCrdt* root = d.root.value_ptr();
  return root ? untyped_value(*root) : Value::null();
}

Value::Object zql_result_of(const v5::document::Document& d, zql_shared::CrdtMapRef declared,
                            zql_shared::OnUnknownType rule) {
  const EmbeddedCrdt* root = d.root.value_ptr();
  const AWRWMap* m = root ? root->if_map() : nullptr;
  return m ? crdt::to_zql_result_value(*m, declared, rule) : Value::Object();
}

}  // namespace

// ---- Archive and slim helpers -------------------------------------------------------------------

namespace detail {

// Whatever is not Arkv is opened as a full diff with actor, whose nested root is the document. A
// slim marker must therefore be filtered out before the call, as the callers here do.
std::expected<ArchivedDocument, Error> open_member_archive(const DocTLVMarker& m) {
  const auto bytes = m.member.value.bytes();
  if (m.kind == DocTLVMarker::Kind::Arkv) return ArchivedDocument::open_trusted(bytes);
  auto pair = v5::document::ArchivedFullDocumentDiffWithActor::open_trusted(bytes);
  if (!pair) return std::unexpected(std::move(pair.error()));
  return pair->nested_root();
}

// The span borrows from m. A slim member with another primary tag gives nullopt, and the callers
// then decode the document.
std::optional<std::span<const std::uint8_t>> slim_cbor_bytes(const DocTLVMarker& m) {
  if (m.kind != DocTLVMarker::Kind::Slim || m.member.primary() != tlv::TypeTag::CBOR) return std::nullopt;
  return m.member.value.bytes();
}

}  // namespace detail

// ---- Path reads ---------------------------------------------------------------------------------

std::optional<Value> get(const Document& doc, std::string_view path) {
  auto d = Decoded::keep(doc);
  if (!d) return std::nullopt;
  auto r = path_read(**d, path, false);
  if (!r) return std::nullopt;
  return std::move(r->value);
}

std::optional<Value> get_untyped(const Document& doc, std::string_view path) {
  auto d = Decoded::keep(doc);
  if (!d) return std::nullopt;
  auto r = path_read(**d, path, true);
  if (!r) return std::nullopt;
  return std::move(r->value);
}

std::optional<ValueWithHint> get_value_with_hint(const Document& doc, std::string_view path) {
  auto d = Decoded::keep(doc);
  if (!d) return std::nullopt;
  return path_read(**d, path, true);
}

std::optional<ValueWithHint> get_value_with_hint_transient(const Document& doc, std::string_view path) {
  auto d = Decoded::transient(doc);
  if (!d) return std::nullopt;
  return path_read(**d, path, true);
}

// ---- Whole-document views -----------------------------------------------------------------------

Value untyped_value_transient(const Document& doc) {
  auto d = Decoded::transient(doc);
  if (!d) return Value::null();
  return untyped_root(**d);
}

boost::json::value to_untyped_json_value(const Document& doc) {
  auto d = Decoded::keep(doc);
  if (!d) return boost::json::value(nullptr);
  return types::to_json_value(untyped_root(**d));
}

Value::Object to_zql_result_value(const Document& doc, zql_shared::CrdtMapRef declared,
                                  zql_shared::OnUnknownType rule) {
  if (const DocTLVMarker* m = archived_member(doc)) {
    auto a = detail::open_member_archive(*m);
    if (!a) {
      broken_member("Couldn't access validated arkv TLV", a.error());
      return {};
    }
    const ArchivedAWRWMapEntry root = a->root();
    // An empty object returned here or for a root that is not a map leaves no log entry, unlike a
    // failure to open the archive or to read its registers.
    if (!root.has_value()) return {};
    auto map = root.value().if_map();
    if (!map) return {};
    auto r = crdt::to_zql_result_value(*map, declared, rule);
    if (!r) {
      broken_member("able to deserialize registers during ZQL materialization", r.error());
      return {};
    }
    return std::move(*r);
  }
  auto d = Decoded::transient(doc);
  if (!d) return {};
  return zql_result_of(**d, declared, rule);
}

// ---- Field steps and typed paths ----------------------------------------------------------------

EvalValue<Value> get_value_at_path(const Document& doc, std::span<const zql_shared::CrdtPathSegment> steps) {
  if (const DocTLVMarker* m = archived_member(doc)) {
    auto a = detail::open_member_archive(*m);
    if (!a) {
      broken_member("Couldn't access validated arkv TLV", a.error());
      return EvalValue<Value>::missing();
    }
    auto r = arkv_document::get_value_at_path(*a, steps);
    if (!r) {
      broken_member("Must be able to deserialize a arkv document", r.error());
      return EvalValue<Value>::missing();
    }
    // r is an expected around an optional: the outer test caught a failure, this one a path
    // without a value, and the double star below takes the value out.
    if (!*r) return EvalValue<Value>::missing();
    return EvalValue<Value>(std::move(**r));
  }
  auto d = Decoded::keep(doc);
  if (!d) return EvalValue<Value>::missing();
  auto r = (*d)->get_value_at_path(steps);
  if (!r) return EvalValue<Value>::missing();
  return EvalValue<Value>(std::move(*r));
}

// Three routes, in order. An archive settles the answer, errors included. The slim route may
// return an empty optional, which means it declines, and control falls through to the decoded
// route at the end. An absent root is the error empty_crdt here, where to_zql_result_value gives
// an empty object.
std::expected<EvalValue<Value>, Error> materialize_crdt_path(const Document& doc,
                                                             std::span<const zql_shared::CrdtPathSegment> path,
                                                             zql_shared::CrdtMapRef declared,
                                                             zql_shared::OnUnknownType rule) {
  if (!doc.is_decoded()) {
    if (const DocTLVMarker* m = doc.stored_member()) {
      if (m->kind != DocTLVMarker::Kind::Slim) {
        auto a = detail::open_member_archive(*m);
        if (!a) return std::unexpected(std::move(a.error()));
        const ArchivedAWRWMapEntry root = a->root();
        if (!root.has_value()) return std::unexpected(Error::empty_crdt());
        return crdt::materialize_crdt_path(root.value(), path, declared, rule);
      }
      if (auto bytes = detail::slim_cbor_bytes(*m)) {
        auto r = detail::slim_materialize_crdt_path(*bytes, path, declared, rule);
        if (!r) return std::unexpected(std::move(r.error()));
        if (*r) return std::move(**r);
      }
    }
  }
  auto d = doc.inner();
  if (!d) return std::unexpected(std::move(d.error()));
  const EmbeddedCrdt* root = (*d)->root.value_ptr();
  if (!root) return std::unexpected(Error::empty_crdt());
  return materialize_crdt_path_decoded(*root, path, declared, rule);
}

// ---- Expression pairs ---------------------------------------------------------------------------

std::expected<Value, Error> fallback_eval_with_overlay_to_value(const Document& doc, const Value& overlay,
                                                                const zql_shared::QueryExprPair& pair) {
  auto d = doc.inner();
  if (!d) {
    // A failed decoding must leave here as a DeserializationError. evaluate turns kinds such as
    // WrongType and InvalidIndex into null, so under its own kind the failure could pass for a
    // null result.
    if (d.error().kind() == ErrorKind::DeserializationError) return std::unexpected(std::move(d.error()));
    return std::unexpected(Error::deserialization_error(
        Error::TlvError::deserialization_message(fmt::format("stored document does not decode: {}", d.error().message()))));
  }
  const AWRWMapEntry& root = (*d)->root;
  if (!root.has_value()) return std::unexpected(Error::empty_crdt());
  return eval_query_pair(Eval(overlay, root), pair);
}

std::expected<Value, Error> eval_with_overlay_to_value(const Document& doc, const Value& overlay,
                                                       const zql_shared::QueryExprPair& pair) {
  if (!doc.is_decoded()) {
    if (const DocTLVMarker* m = doc.stored_member()) {
      if (m->kind != DocTLVMarker::Kind::Slim) {
        auto a = detail::open_member_archive(*m);
        if (!a) return std::unexpected(std::move(a.error()));
        return arkv_document::eval_with_overlay_to_value(*a, overlay, pair);
      }
      if (auto bytes = detail::slim_cbor_bytes(*m)) {
        auto r = detail::slim_eval_with_overlay(*bytes, overlay, pair);
        if (!r) return std::unexpected(std::move(r.error()));
        // An empty optional from the slim evaluator is not a result: control drops to the
        // fallback, which decodes the document.
        if (*r) return std::move(**r);
      }
    }
  }
  return fallback_eval_with_overlay_to_value(doc, overlay, pair);
}

std::expected<bool, Error> eval_with_overlay_is_truthy(const Document& doc, const Value& overlay,
                                                       const zql_shared::QueryExprPair& pair) {
  auto v = eval_with_overlay_to_value(doc, overlay, pair);
  if (!v) return std::unexpected(std::move(v.error()));
  // For ZQL just the boolean true counts: a result of 1 or "yes" gives false, with no error. Other
  // expressions leave the judgement to old_builder_is_truthy.
  if (pair.main.is_zql()) {
    const bool* b = v->if_bool();
    return b != nullptr && *b;
  }
  return old_builder_is_truthy(*v);
}

std::expected<EvalValue<Value>, Error> evaluate(const Document& doc, const Value& overlay,
                                                const zql_shared::QueryExprPair& pair, bool missing) {
  auto v = eval_with_overlay_to_value(doc, overlay, pair);
  if (v) return EvalValue<Value>(std::move(*v));
  // Four kinds of error become values, the rest stay errors. InvalidPointer gives a missing result
  // when the missing flag is set and null otherwise; WrongType, InvalidIndex and ZQLError give
  // null whatever the flag says.
  switch (v.error().kind()) {
    case ErrorKind::InvalidPointer:
      if (missing) return EvalValue<Value>::missing();
      return EvalValue<Value>(Value::null());
    case ErrorKind::WrongType:
    case ErrorKind::InvalidIndex:
    case ErrorKind::ZQLError: return EvalValue<Value>(Value::null());
    default: return std::unexpected(std::move(v.error()));
  }
}

std::expected<EvalValue<Value>, Error> evaluate(const Document& doc, types::DocumentIdView id,
                                                const zql_shared::QueryExprPair& pair, bool missing) {
  // The overlay is an object with the one member _id. Wrapping it in a Value below selects the
  // other overload, so this function does not call itself.
  Value::Object overlay;
  overlay.emplace("_id", id.to_value());
  return evaluate(doc, Value(std::move(overlay)), pair, missing);
}

// ---- DocumentWithId -----------------------------------------------------------------------------

std::expected<EvalValue<Value>, Error> DocumentWithId::get_document_id() const {
  // Succeeds without touching document_, so the id is available even where the stored document
  // does not decode.
  return EvalValue<Value>(id_.to_value());
}

std::expected<EvalValue<Value>, Error> DocumentWithId::materialize_crdt_path(
    std::span<const zql_shared::CrdtPathSegment> path, zql_shared::CrdtMapRef declared,
    zql_shared::OnUnknownType rule) const {
  // The namespace is spelled out because the member of the same name would hide the free function.
  return document::materialize_crdt_path(document_, path, declared, rule);
}

}  // namespace zelto::crdt::document
