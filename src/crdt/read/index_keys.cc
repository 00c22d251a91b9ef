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

// The values read on the bytes of a slim stored member; none when the decoded document must
// answer, and an empty optional for a tombstone. `id_value()` gives the document's id as a value,
// asked only when a path starts at the id.
using Values = std::vector<EvalValue<Value>>;
template <class IdValue>
std::optional<std::optional<Values>> slim_values(const document::Document& doc,
                                                 std::span<const zql_shared::IndexPath> paths,
                                                 std::span<const zql_shared::CrdtPath> field_paths,
                                                 IdValue&& id_value) {
  if (doc.is_decoded()) return std::nullopt;
  const document::DocTLVMarker* member = doc.stored_member();
  if (!member) return std::nullopt;
  auto bytes = document::detail::slim_cbor_bytes(*member);
  if (!bytes) return std::nullopt;
  auto read = document::detail::slim_field_values(*bytes, field_paths);
  if (!read) return std::nullopt;
  if (read->tombstone) return std::optional<Values>();
  if (field_paths.size() == paths.size()) return std::optional<Values>(std::move(read->values));
  Values out;
  out.reserve(paths.size());
  const auto& id = id_value();
  std::size_t next = 0;
  for (const auto& p : paths) {
    out.push_back(p.starts_at_id() ? read_id(id, p.id_subpath()) : std::move(read->values[next++]));
  }
  return std::optional<Values>(std::move(out));
}

std::vector<zql_shared::CrdtPath> field_paths_of(std::span<const zql_shared::IndexPath> paths) {
  std::vector<zql_shared::CrdtPath> out;
  for (const auto& p : paths) {
    if (!p.starts_at_id()) out.push_back(p.as_eval_args());
  }
  return out;
}

}  // namespace

StoredKeyReader::StoredKeyReader(std::vector<zql_shared::IndexPath> paths)
    : paths_(std::move(paths)), field_paths_(field_paths_of(paths_)) {}

std::expected<std::optional<std::vector<EvalValue<Value>>>, Error> StoredKeyReader::read(
    const document::Document& doc, types::DocumentIdView id) const {
  if (auto read = slim_values(doc, paths_, field_paths_, [&] { return id.to_value(); })) return std::move(*read);
  auto tomb = doc.is_tombstone();
  if (!tomb) return std::unexpected(std::move(tomb.error()));
  if (*tomb) return std::optional<Values>();
  Values out;
  out.reserve(paths_.size());
  for (auto& [path, value] : live_values(doc, id.to_value(), paths_)) out.push_back(std::move(value));
  return std::optional<Values>(std::move(out));
}

IndexExtraction LatestVariantExtractor::for_doc(const document::Document& doc, const Value& id,
                                                std::vector<zql_shared::IndexPath> paths) {
  IndexExtraction out;
  auto tomb = doc.is_tombstone();
  if (!tomb) {
    // The error's kind only: a reader's error text can quote the stored bytes, a document's values.
    ZLOG_ERROR(kLogTarget, "cannot read the tombstone state of a stored document; no index values",
               logging::field("error", error_kind_name(tomb.error().kind())));
    return out;
  }
  if (*tomb) return out;
  return live_values(doc, id, std::move(paths));
}

IndexExtraction LatestVariantExtractor::for_stored(const document::Document& doc, const Value& id,
                                                   std::vector<zql_shared::IndexPath> paths) {
  if (doc.is_decoded()) return for_doc(doc, id, std::move(paths));
  auto read = slim_values(doc, paths, field_paths_of(paths), [&]() -> const Value& { return id; });
  if (!read) return for_doc(doc, id, std::move(paths));
  IndexExtraction out;
  if (!*read) return out;
  out.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) out.emplace_back(std::move(paths[i]), std::move((**read)[i]));
  return out;
}

}  // namespace zelto::crdt::indexes
