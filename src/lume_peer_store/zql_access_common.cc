/*
 * Translates between the query engine's terms and the store's for both store accesses. On the way
 * in, collection and scan descriptors become a row filter, a type definition and index key spans.
 * On the way out, documents and index entries already being read become the engine's items.
 * Nothing here opens a transaction: streams and documents come from the caller, which must keep
 * the transaction they read through.
 */
#include "lume_peer_store/zql_access_common.h"

#include <utility>

#include "logging/log.h"
#include "lume_peer_store/query/ql_predicate.h"
#include "ql/expression.h"
#include "ql_compat/compat.h"
#include "zql/datasource/system_datasource.h"
#include "zql/engine/engine.h"
#include "zql/resolver/binding/collection_resolve.h"

namespace zelto::lume_peer_store::zql_access_common {

namespace {

namespace exchange = ::zelto::zql::exchange;

// Recognises only the literal true. A condition that merely works out to true gives false here and
// is compiled as a filter. The copy is there because as_literal consumes what it is called on.
bool is_true_literal(const zql_shared::ScalarExpr& condition) {
  auto copy = condition;
  auto literal = std::move(copy).as_literal();
  return literal && *literal == types::Value(true);
}

store_backend::IndexBound to_bound(const zql_shared::SpanBound& b) {
  using Kind = zql_shared::SpanBound::Kind;
  // Decided before the value is touched, since an unbounded end has none that matters.
  if (b.kind == Kind::Unbounded) return store_backend::IndexBound::unbounded();
  auto value = b.value.map([](const types::ValueOrd& v) { return v.value; });
  return b.kind == Kind::Included ? store_backend::IndexBound::included(std::move(value))
                                  : store_backend::IndexBound::excluded(std::move(value));
}

}  // namespace

// Names match exactly, case included. Null stands both for an unknown name and for an access
// without a system datasource, so callers cannot tell the two apart.
std::shared_ptr<const ::zelto::zql::access::Datasource> StoreAccessBase::datasource(std::string_view name) const {
  if (name == "default") return default_datasource();
  if (name == "system") return system_datasource();
  return nullptr;
}

std::shared_ptr<const std::string> StoreAccessBase::request_app_id() const {
  // The qualified call reaches the engine's default. Without the qualification it would be a
  // virtual call back into this method and never end.
  return app_id_ ? app_id_ : ::zelto::zql::access::StoreAccess::request_app_id();
}

void StoreAccessBase::log_fmt(std::string_view message) const {
  // The target is a view held since construction, so the text behind it must outlive this access.
  // The message gets a string of its own.
  ZLOG_INFO(log_target_, "zql", logging::field("what", std::string(message)));
}

// Builds a new definition on each call. Callers make it once and share the pointer among all items
// of a read.
TypeDefRef collection_type_def(const resolver::collection::Collection& collection) {
  if (collection.def.empty()) return nullptr;
  return std::make_shared<const zql_shared::CrdtTypeDef>(resolver::collection::to_type_def(collection.def));
}

ScanFilter scan_filter(const resolver::collection::Collection& collection, const ::zelto::zql::access::ScanDescriptor& scan) {
  // Starts as an unfiltered scan with the collection's own rule for unknown types, which stands
  // unless the operation is a collection scan.
  ScanFilter out{nullptr, collection.on_unknown_field_type};
  if (const auto* full = scan.operation.if_collection()) {
    out.rule = full->type_rule;
    // Leaving the filter null for a plain true lets the scan take the unfiltered stream and run no
    // predicate per document.
    if (!is_true_literal(full->condition)) {
      auto compiled = ql_compat::CompiledQuery<ql::Expression>::new_from_scan_descriptor(collection, scan);
      out.filter = query::ql_document_predicate(std::move(compiled.filter));
    }
  }
  return out;
}

store_backend::IndexKeySpan index_key_span(std::span<const zql_shared::Span> spans) {
  store_backend::IndexKeySpan span;
  // A span's position is its key column, so the spans must come in the index's column order. No
  // spans give a key span without columns.
  for (const auto& s : spans) span.columns.emplace_back(to_bound(s.lower), to_bound(s.upper));
  return span;
}

// An empty result means no read failure, not that everything was sent: a reader that stops early
// ends the loop the same way as the end of the stream.
runtime::Task<std::optional<store_backend::BackendError>> send_index_entries(store_backend::IndexScanStream& stream,
                                                                             EntrySender& sender) {
  while (true) {
    auto item = co_await stream.next();
    // An absent item is the end of the stream. A present one may still hold an error, so the two
    // checks must stay in this order.
    if (!item) co_return std::nullopt;
    if (!*item) co_return std::move(item->error());
    ::zelto::zql::access::IndexEntry entry{std::move((*item)->doc_id), std::move((*item)->keys)};
    if (co_await sender.send(std::move(entry)) == exchange::SendOutcome::Stopped) co_return std::nullopt;
  }
}

// All or nothing: one bad value drops the ids already converted. Order and repeats are kept,
// because the answer is laid out by them.
std::expected<std::vector<types::DocumentId>, types::document_id::Error> asked_ids(const std::vector<types::Value>& ids) {
  std::vector<types::DocumentId> asked;
  asked.reserve(ids.size());
  for (const auto& value : ids) {
    auto id = types::DocumentId::try_from_value(value);
    if (!id) return std::unexpected(std::move(id.error()));
    asked.push_back(std::move(*id));
  }
  return asked;
}

std::vector<ScanItem> documents_in_asked_order(const std::vector<types::DocumentId>& asked,
                                               std::map<types::DocumentId, store::document::Document> found,
                                               const TypeDefRef& def, zql_shared::OnUnknownType rule) {
  // A document is copied only when some id is asked for more than once.
  std::size_t distinct = 0;
  {
    std::map<types::DocumentId, bool> seen;
    // emplace reports false for an id already seen, so asking for a, b, a counts 2 distinct ids
    // against 3 asked.
    for (const auto& id : asked) distinct += seen.emplace(id, true).second ? 1 : 0;
  }
  // Decided once for the whole lookup: a single repeated id makes every document a copy, as any
  // entry might be needed again.
  const bool repeats = distinct != asked.size();
  std::vector<ScanItem> out;
  for (const auto& id : asked) {
    auto it = found.find(id);
    // A missing document is skipped without a placeholder, so the result can be shorter than the
    // list asked.
    if (it == found.end()) continue;
    auto doc = repeats ? it->second : std::move(it->second);
    // The entry's document has been moved from and its id will not come up again, so the empty
    // shell is dropped.
    if (!repeats) found.erase(it);
    auto [doc_id, crdt] = std::move(doc).into_id_and_crdt();
    out.emplace_back(std::in_place_type<ScanItem::Document>, std::move(doc_id), std::move(crdt), def, rule);
  }
  return out;
}

std::vector<ScanItem> document_as_asked(std::size_t times, std::optional<store::document::Document> found,
                                        const TypeDefRef& def, zql_shared::OnUnknownType rule) {
  std::vector<ScanItem> out;
  // The zero check is needed because the last part is added after the loop, which would otherwise
  // give one document for none asked.
  if (!found || times == 0) return out;
  out.reserve(times);
  // Each part is built in its slot: a CRDT document moved on the way costs a copy of its holder.
  for (std::size_t i = 1; i < times; ++i) {
    // Copies for all but the last part, which takes the original: asked 3 times, the loop makes 2
    // copies and the final step moves.
    auto [doc_id, crdt] = store::document::Document(*found).into_id_and_crdt();
    out.emplace_back(std::in_place_type<ScanItem::Document>, std::move(doc_id), std::move(crdt), def, rule);
  }
  // Id and state taken out straight into the part: the pair of into_id_and_crdt() would move the
  // state once more. The two leave different members, so their order does not matter.
  out.emplace_back(std::in_place_type<ScanItem::Document>, std::move(*found).into_id(), std::move(*found).into_crdt(),
                   def, rule);
  return out;
}

::zelto::zql::errors::Error::StoreFailure store_failure_kind(const store::error::Error* error) {
  using Failure = ::zelto::zql::errors::Error::StoreFailure;
  // Null is accepted and means the failure did not come with a store error.
  if (error == nullptr) return Failure::Other;
  const auto* backend = error->backend_error();
  // A store error that did not come from the backend has no backend kind to look at.
  if (backend == nullptr) return Failure::Other;
  if (backend->kind() == store_backend::BackendErrorKind::ZqlIndexNotFound) return Failure::IndexNotFound;
  if (backend->kind() == store_backend::BackendErrorKind::ZqlIndexAlreadyExists) return Failure::IndexAlreadyExists;
  return Failure::Other;
}

}  // namespace zelto::lume_peer_store::zql_access_common
