/*
 * Holds the helpers that the metadata record code shares for its keys: reading all rows of a
 * folder into memory, making one- and two-segment paths, and turning a discard scope into a test
 * on raw key segments.
 */
#include "sync_docs/metadata/record_keys.h"

#include <algorithm>

#include "cbor/error.h"
#include "text_utils/utf8.h"

namespace zelto::sync_docs::metadata {

MetadataError corrupt(std::string what) { return MetadataError::deserialization(cbor::custom(std::move(what))); }

runtime::Task<MetadataResult<std::vector<store_backend::Row>>> folder_rows(store_backend::ReadTransaction& txn,
                                                                           const Metadata& meta, OwnedPath folder) {
  // The range is made from a view of the folder, which is a by-value parameter so that the
  // coroutine frame keeps it alive.
  auto range = store_backend::MetadataRange::folder(Path(folder));
  auto rows = co_await txn.get_range(meta.table(), range.key_range(), std::nullopt, false);
  if (!rows) co_return std::unexpected(MetadataError::backend(std::move(rows.error())));
  auto all = co_await rows->collect();
  if (!all) co_return std::unexpected(MetadataError::backend(std::move(all.error())));
  co_return std::move(*all);
}

OwnedPath path_of(std::string_view first) {
  OwnedPath p;
  p.push_back(store_backend::to_bytes(first));
  return p;
}

OwnedPath path_of(std::string_view first, ByteView second) {
  OwnedPath p = path_of(first);
  p.emplace_back(second.begin(), second.end());
  return p;
}

std::optional<KeyInScope> key_in_scope(const std::optional<discard_filter::Scope>& scope) {
  // None stands for no restriction, so a scope of everything takes the same path as no scope at
  // all.
  if (!scope || scope->is_everything()) return std::nullopt;
  // The memo keeps the last collection name, so that a run of one collection's keys checks its
  // bytes once.
  return KeyInScope([scope = *scope, memo = std::make_shared<CollectionMemo>()](ByteView collection, ByteView doc_id) {
    // A collection that is not UTF-8 or an invalid document id counts as out of scope, not as an
    // error.
    auto name = memo->collection(collection);
    if (!name || !types::DocumentIdView::from_bytes(doc_id)) return false;
    return scope.may_contain(**name, doc_id);
  });
}

bool is_utf8(ByteView b) noexcept { return text_utils::is_utf8(b); }

}  // namespace zelto::sync_docs::metadata
