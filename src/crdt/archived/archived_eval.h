#pragma once
// Reading and evaluating archived CRDT values in place: variant selection, field lookups of the
// query language, typed-path materialisation, query results, untyped views, the attachment walk,
// the add-wins diff of an entry, value views for the older query language, and the evaluation
// document of an archived root. Each gives what its decoded counterpart gives for the converted
// value; only what a read reaches is converted.
//
// Archives read here are validated or trusted (see archived_document.h); conversions that fail
// report DeserializationError.
#include <compare>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "crdt/archived/archived_crdt.h"
#include "crdt/read/attachment_visitor.h"
#include "crdt/error.h"
#include "crdt/map/map_entry.h"
#include "crdt/read/value_view.h"
#include "types/value/value.h"
#include "zql_shared/crdt_type_def.h"
#include "zql_shared/eval_document.h"
#include "zql_shared/query_expr.h"

namespace zelto::ql {
struct Ast;
}

namespace zelto::crdt {

// ---- Variant selection --------------------------------------------------------------------------

// The value of the (key, t) entry and the current latest-variant rule are ArchivedAWRWMap's own
// get_variant and get_most_recent_variant.

// The legacy rule (select.h): among the variants with the greatest entry dot, those whose content
// holds the dot, then the lowest CRDT type code. Ties are decided on converted variants.
std::optional<ArchivedEmbeddedCrdt> archived_get_legacy_latest_variant(const ArchivedAWRWMap& m, std::string_view key);

// ---- Field lookups and typed paths ----------------------------------------------------------------

// Where a walk stands: an archived CRDT value, an archived plain value, or a plain value the walk
// produced (an attachment's untyped object or a member of it).
using ArchivedEvalPos = std::variant<ArchivedEmbeddedCrdt, types::ArchivedValue, types::Value>;

struct ArchivedZqlEval {
  // As ZqlEval::get_field_from_map_like (eval_field.h), on the archive.
  static std::expected<ArchivedEvalPos, Error> get_field_from_map_like(const ArchivedEvalPos& pos,
                                                                       std::string_view key,
                                                                       std::optional<CrdtType> declared);
};

// The archived walk of a typed path from a root value (as materialize_crdt_path_decoded).
std::expected<types::EvalValue<types::Value>, Error> materialize_crdt_path(
    ArchivedEmbeddedCrdt root, std::span<const zql_shared::CrdtPathSegment> path, zql_shared::CrdtMapRef declared,
    zql_shared::OnUnknownType rule);

// ---- Views as plain values ------------------------------------------------------------------------

std::expected<types::Value::Object, Error> to_zql_result_value(const ArchivedAWRWMap& m, zql_shared::CrdtMapRef declared,
                                                               zql_shared::OnUnknownType rule);
// The Register rule's object (to_zql_result_value under Register).
std::expected<types::Value::Object, Error> to_legacy_zql_result_value(const ArchivedAWRWMap& m,
                                                                      zql_shared::CrdtMapRef declared);
// As the decoded for_each_zql_result_variant (materialise.h), on the archive.
template <class F>
void for_each_zql_result_variant(const ArchivedAWRWMap& m, zql_shared::CrdtMapRef declared, F&& f) {
  m.for_each_key([&](std::string_view key, std::uint32_t first, std::uint32_t last) {
    const auto found = declared.lookup(key);
    std::optional<ArchivedEmbeddedCrdt> chosen;
    if (!found) {
      chosen = m.most_recent_variant_in(first, last);
    } else {
      for (std::uint32_t i = first; i < last; ++i) {
        if (m.entry(i).crdt_type() == found->crdt_type) chosen = m.entry(i).value_opt();
      }
    }
    if (chosen) f(key, *chosen, found ? found->nested : zql_shared::CrdtMapRef::none());
  });
}
std::expected<std::optional<types::Value>, Error> to_zql_result_value(ArchivedEmbeddedCrdt v,
                                                                      zql_shared::CrdtMapRef declared,
                                                                      zql_shared::OnUnknownType rule);
std::expected<types::Value, Error> untyped_value(ArchivedEmbeddedCrdt v);

// Walks attachments depth first in stored order: each attachment's id bytes and length; a map
// recurses into every entry with a value; other kinds are skipped.
void visit_attachments(ArchivedEmbeddedCrdt v, AttachmentVisitor& visitor);

// What a peer with summary `s` lacks of the entry; none when `s` has seen all of it.
std::expected<std::optional<AWRWMapEntry>, Error> aw_diff(const ArchivedAWRWMapEntry& e, const Summary& s);

// ---- Views for the older query language -----------------------------------------------------------

// Keeps the object and sequence adapters that views of archived maps and sets point to; views
// made with it must not outlive it.
class ArchivedViewArena {
 public:
  ArchivedViewArena();
  ~ArchivedViewArena();
  ArchivedViewArena(const ArchivedViewArena&) = delete;
  ArchivedViewArena& operator=(const ArchivedViewArena&) = delete;

  // Registers: their value; counters: the sum; settable counters: the value; maps: an object of
  // each key's variant by the legacy rule (as decoded maps are viewed); sets: the members;
  // attachments: the handle.
  ValueLike view(ArchivedEmbeddedCrdt v);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The older language's comparison of two archived values as plain values (value_view.h).
std::partial_ordering partial_cmp_as_value(ArchivedEmbeddedCrdt a, ArchivedEmbeddedCrdt b);

// ---- Evaluation on an archived root ---------------------------------------------------------------

// The ZQL evaluator's document over an archived root value; the overlay answers the id.
class ArchivedEvalDocument final : public zql_shared::EvalDocument<Error> {
 public:
  ArchivedEvalDocument(const types::Value& overlay, ArchivedEmbeddedCrdt root) : overlay_(overlay), root_(root) {}
  std::expected<types::EvalValue<types::Value>, Error> get_document_id() const override;
  std::expected<types::EvalValue<types::Value>, Error> materialize_crdt_path(
      std::span<const zql_shared::CrdtPathSegment> path, zql_shared::CrdtMapRef declared,
      zql_shared::OnUnknownType rule) const override;

 private:
  const types::Value& overlay_;
  ArchivedEmbeddedCrdt root_;
};

// The evaluation document of an archived root entry and an overlay (see eval_document.h).
class ArchivedEval {
 public:
  ArchivedEval(const types::Value& overlay, ArchivedAWRWMapEntry root) : overlay_(overlay), root_(root) {}
  std::expected<types::Value, Error> with_feed_old_builder_query_to(const ql::Ast& expr) const;
  std::expected<types::EvalValue<types::Value>, Error> feed_zql_to(const zql_shared::ScalarExpr& expr) const;

 private:
  const types::Value& overlay_;
  ArchivedAWRWMapEntry root_;
};

}  // namespace zelto::crdt
