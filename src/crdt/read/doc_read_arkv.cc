/*
 * Answers reads straight from an archived document, starting each from its root entry and keeping
 * nothing between calls. A root without a value is treated differently by each: the step walk
 * gives an empty optional, the evaluation fails with EmptyCRDT, and the diff passes the entry to
 * aw_diff as it is.
 */
#include "crdt/read/doc_read_arkv.h"

#include <fmt/format.h>

#include "crdt/archived/archived_eval.h"
#include "crdt/read/eval_document.h"
#include "logging/log.h"

namespace zelto::crdt::arkv_document {

using types::ArchivedValue;
using types::Value;

namespace {
constexpr std::string_view kLogTarget = "zelto::crdt::arkv_document";

// Keys are printed quoted and escaped, so a key holding a comma stays distinct: steps a and b give
// ["a", "b"].
std::string steps_debug(std::span<const zql_shared::CrdtPathSegment> steps) {
  std::string out = "[";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{:?}", steps[i].key);
  }
  return out + "]";
}
}  // namespace

std::expected<std::optional<Value>, Error> get_value_at_path(const ArchivedDocument& doc,
                                                             std::span<const zql_shared::CrdtPathSegment> steps) {
  const ArchivedAWRWMapEntry root = doc.root();
  if (!root.has_value()) return std::optional<Value>();
  ArchivedEvalPos pos(root.value());
  // With no steps the position stays at the root, and the whole root is converted below.
  for (const auto& step : steps) {
    // Only the step's key is read; a declared type on the step has no effect here.
    auto next = ArchivedZqlEval::get_field_from_map_like(pos, step.key, std::nullopt);
    if (!next) {
      const ErrorKind k = next.error().kind();
      // These two kinds mean the path leads nowhere; other errors are returned, so that a failed
      // read is not mistaken for an absent field.
      if (k == ErrorKind::InvalidPointer || k == ErrorKind::WrongType) return std::optional<Value>();
      return std::unexpected(std::move(next.error()));
    }
    pos = std::move(*next);
  }
  if (const auto* v = std::get_if<ArchivedValue>(&pos)) return std::optional<Value>(v->to_value());
  if (auto* v = std::get_if<Value>(&pos)) return std::optional<Value>(std::move(*v));
  const ArchivedEmbeddedCrdt c = std::get<ArchivedEmbeddedCrdt>(pos);
  auto r = to_zql_result_value(c, zql_shared::CrdtMapRef::none(), zql_shared::OnUnknownType::LatestVariant);
  if (!r) return std::unexpected(std::move(r.error()));
  // An empty optional here is not an error: the CRDT has no query-result view, and the untyped
  // view answers instead.
  if (*r) return std::move(*r);
  ZLOG_WARN(kLogTarget,
            "to_zql_result_value failed for " + logging::schema_text(steps_debug(steps)) + ", falling back to untype_value");
  auto u = untyped_value(c);
  if (!u) return std::unexpected(std::move(u.error()));
  return std::optional<Value>(std::move(*u));
}

std::expected<Value, Error> eval_with_overlay_to_value(const ArchivedDocument& doc, const Value& overlay,
                                                       const zql_shared::QueryExprPair& pair) {
  // Tested before evaluating, so even a pair the overlay alone could answer fails on a root
  // without a value.
  if (!doc.root().has_value()) return std::unexpected(Error::empty_crdt());
  return eval_query_pair(ArchivedEval(overlay, doc.root()), pair);
}

std::expected<v5::document::DocumentDiff, Error> diff(const ArchivedDocument& doc, const Summary& from) {
  auto version = doc.summary().to_owned();
  if (!version) return std::unexpected(std::move(version.error()));
  auto d = aw_diff(doc.root(), from);
  if (!d) return std::unexpected(std::move(d.error()));
  return v5::document::DocumentDiff{std::move(*version), from, std::move(*d)};
}

}  // namespace zelto::crdt::arkv_document
