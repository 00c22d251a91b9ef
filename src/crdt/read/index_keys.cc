#include "crdt/read/index_keys.h"

#include "crdt/read/doc_read.h"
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

}  // namespace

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
  out.reserve(paths.size());
  for (auto& p : paths) {
    EvalValue<Value> v = p.starts_at_id() ? read_id(id, p.id_subpath())
                                        : document::get_value_at_path(doc, p.as_eval_args());
    out.emplace_back(std::move(p), std::move(v));
  }
  return out;
}

}  // namespace zelto::crdt::indexes
