#include "crdt/read/index_keys.h"

#include "crdt/read/doc_read.h"
#include "crdt/read/doc_read_internal.h"
#include "logging/log.h"

namespace zelto::crdt::indexes {

using types::EvalValue;
using types::Value;

namespace {

constexpr std::string_view kLogTarget = "zelto::crdt::indexes";

// The id value walked with the query language's field lookup (plain objects only: an id holds
// no CRDT values).
EvalValue<Value> read_id(const Value& id, std::span<const std::string> rest) {
  const Value* pos = &id;
  for (const auto& key : rest) {
    pos = pos->get_field(key);
    if (!pos) return EvalValue<Value>::missing();
  }
  return EvalValue<Value>(*pos);
}

// The pairs of a live document.
IndexExtraction live_values(const document::Document& doc, const Value& id, std::vector<zql_shared::IndexPath> paths) {
  IndexExtraction out;
  out.reserve(paths.size());
  for (auto& p : paths) {
    EvalValue<Value> v = p.starts_at_id() ? read_id(id, p.id_subpath())
                                        : document::get_value_at_path(doc, p.as_eval_args());
    out.emplace_back(std::move(p), std::move(v));
  }
  return out;
}

// The pairs read on the bytes of a slim stored member; none when the decoded document must
// answer.
std::optional<std::optional<IndexExtraction>> slim_values(const document::Document& doc, const Value& id,
                                                          std::vector<zql_shared::IndexPath>& paths) {
  if (doc.is_decoded()) return std::nullopt;
  const document::DocTLVMarker* member = doc.stored_member();
  if (!member) return std::nullopt;
  auto bytes = document::detail::slim_cbor_bytes(*member);
  if (!bytes) return std::nullopt;
  std::vector<zql_shared::CrdtPath> field_paths;
  field_paths.reserve(paths.size());
  for (const auto& p : paths) {
    if (!p.starts_at_id()) field_paths.push_back(p.as_eval_args());
  }
  auto read = document::detail::slim_field_values(*bytes, field_paths);
  if (!read) return std::nullopt;
  if (read->tombstone) return std::optional<IndexExtraction>();
  IndexExtraction out;
  out.reserve(paths.size());
  std::size_t next = 0;
  for (auto& p : paths) {
    EvalValue<Value> v = p.starts_at_id() ? read_id(id, p.id_subpath()) : std::move(read->values[next++]);
    out.emplace_back(std::move(p), std::move(v));
  }
  return std::optional<IndexExtraction>(std::move(out));
}

}  // namespace

std::expected<std::optional<IndexExtraction>, Error> LatestVariantExtractor::for_stored_doc(
    const document::Document& doc, const Value& id, std::vector<zql_shared::IndexPath> paths) {
  if (auto read = slim_values(doc, id, paths)) return std::move(*read);
  auto tomb = doc.is_tombstone();
  if (!tomb) return std::unexpected(std::move(tomb.error()));
  if (*tomb) return std::optional<IndexExtraction>();
  return std::optional<IndexExtraction>(live_values(doc, id, std::move(paths)));
}

IndexExtraction LatestVariantExtractor::for_doc(const document::Document& doc, const Value& id,
                                                std::vector<zql_shared::IndexPath> paths) {
  IndexExtraction out;
  auto tomb = doc.is_tombstone();
  if (!tomb) {
    ZLOG_ERROR(kLogTarget, "cannot read the tombstone state of a stored document; no index values",
               logging::field("error", tomb.error().debug()));
    return out;
  }
  if (*tomb) return out;
  return live_values(doc, id, std::move(paths));
}

}  // namespace zelto::crdt::indexes
