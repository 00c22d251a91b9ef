/*
 * Steps that look up collections and documents run on a store transaction the caller already
 * holds; they take no lock themselves. The call operators below supply that lock: they await the
 * record's transaction for reading, keep the guard in their coroutine frame, and await the step or
 * store function inside it. The guard is thus released only once the result is complete. These
 * coroutines use the members of their work, so the work object must outlive the task it returns.
 */
#include "lume_peer_store/by_id/reading_works.h"

#include "lume_peer_store/tables/store_caches.h"

namespace zelto::lume_peer_store::by_id {

using store::error::Error;
using store::error::Result;
using store_backend::Token;

template <Token K>
runtime::Task<Result<bool>> is_collection(const Collection& collections, StoreTxn<K>& txn, std::string name) {
  // The name is checked before the transaction is touched, so a malformed one costs no read.
  auto id = types::DocumentId::try_from_untrusted_str(name);
  if (!id) co_return std::unexpected(Error::other(store::error::dyn_error(id.error().debug())));
  auto found = co_await collections.get(txn, *id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // A missing record is a successful false; only a failed read is an error.
  co_return found->has_value();
}

template <Token K>
runtime::Task<Result<std::vector<std::string>>> list_collections(const Collection& collections, StoreTxn<K>& txn) {
  auto stream = co_await collections.documents(txn);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  std::vector<std::string> names;
  while (auto item = co_await stream->next()) {
    // An error midway drops the names gathered so far: the caller gets the whole list or none of
    // it.
    if (!*item) co_return std::unexpected(std::move(item->error()));
    auto name = (*item)->get_with_path_type("name", store::document::PathType::String);
    if (!name || !*name) continue;
    if (const auto* text = (*name)->if_string()) names.emplace_back(*text);
  }
  co_return names;
}

// `out` is not cleared first, and an id without a live document gets no entry, so callers must
// look for absent keys.
template <Token K>
runtime::Task<Result<void>> get_by_id(const Collection& collection, StoreTxn<K>& txn, std::set<types::DocumentId> ids,
                                      DocumentsById& out) {
  auto stream = co_await collection.get_multiple(txn, ids);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  while (auto item = co_await stream->next()) {
    // The reads by id yield no error items: rows that do not decode are left out.
    if (!*item) continue;
    // The key is built while the document is still intact; the next line moves the document away.
    types::ValueOrd key((*item)->id().to_value());
    out.insert_or_assign(std::move(key), std::move(**item));
  }
  co_return Result<void>{};
}

// The step bodies are visible only here, so other sources link against these instantiations. A new
// step defined here needs its line in the macro.
#define ZELTO_READING_STEPS(K)                                                                                       \
  template runtime::Task<Result<bool>> is_collection<K>(const Collection&, StoreTxn<K>&, std::string);               \
  template runtime::Task<Result<std::vector<std::string>>> list_collections<K>(const Collection&, StoreTxn<K>&);    \
  template runtime::Task<Result<void>> get_by_id<K>(const Collection&, StoreTxn<K>&, std::set<types::DocumentId>, \
                                                    DocumentsById&);
ZELTO_READING_STEPS(Token::ReadOnly)
ZELTO_READING_STEPS(Token::ReadWrite)
#undef ZELTO_READING_STEPS

zql::access::IndexEntry to_index_entry(store_backend::IndexScanItem item) {
  zql::access::IndexEntry entry{std::move(item.doc_id), {}};
  entry.keys.reserve(item.keys.size());
  // Positions are kept: keys 5, missing, "x" become 5, null, "x".
  for (auto& key : item.keys) entry.keys.push_back(key.is_missing() ? types::Value() : std::move(*key.get()));
  return entry;
}

// Moves `name` out, so a work runs once.
runtime::Task<Result<bool>> IsCollection::operator()(WriteRecord& record) {
  auto guard = co_await record.transaction.read();
  co_return co_await is_collection(collections, read_locked(*guard), std::move(name));
}

runtime::Task<Result<std::vector<std::string>>> ListCollections::operator()(WriteRecord& record) {
  auto guard = co_await record.transaction.read();
  co_return co_await list_collections(collections, read_locked(*guard));
}

runtime::Task<Result<std::uint64_t>> CollectionCount::operator()(WriteRecord& record) {
  auto guard = co_await record.transaction.read();
  co_return co_await ::zelto::lume_peer_store::collection_count(read_locked(*guard), collection);
}

// Fills the lent map directly, so it must live until the task ends.
runtime::Task<Result<void>> GetById::operator()(WriteRecord& record) {
  auto guard = co_await record.transaction.read();
  co_return co_await get_by_id(collection, read_locked(*guard), std::move(ids), out);
}

runtime::Task<Result<std::vector<zql_shared::IndexDescriptor>>> ListIndexes::operator()(WriteRecord& record) {
  auto guard = co_await record.transaction.read();
  co_return co_await ::zelto::lume_peer_store::collection::get_zql_indexes_for_collection(store, read_locked(*guard), collection, paths);
}

runtime::Task<Result<std::optional<zql_shared::IndexDescriptor>>> IndexByName::operator()(WriteRecord& record) {
  auto guard = co_await record.transaction.read();
  // Index first, then collection: both are strings, so a swap would still compile.
  co_return co_await ::zelto::lume_peer_store::collection::get_zql_index(store, read_locked(*guard), index, collection);
}

}  // namespace zelto::lume_peer_store::by_id
