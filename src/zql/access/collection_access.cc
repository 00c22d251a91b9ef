/*
 * Supplies the behaviour an index, indexer or collection has when it does not override an optional
 * operation. Most of these fail with one shared error and ignore their arguments. Two differ: the
 * cursor default succeeds with a null pointer, and insert_fields converts its input and forwards
 * to the virtual insert, so overriding insert alone serves both write paths.
 */
#include "zql/access/collection_access.h"

#include <string>
#include <utility>

namespace zelto::zql::access {

namespace {

// Read-only collections (virtual ones, those of live-query observers) keep the defaults below; a
// statement that reaches one ends with this error instead of a crash.
errors::Error not_implemented() {
  return errors::Error::Store{"not implemented: This function should be overridden for implementations that support it"};
}

}  // namespace

runtime::Task<std::expected<IndexCursorPtr, errors::Error>> Index::index_cursor(std::span<const zql_shared::Span>,
                                                                                bool) {
  // A null cursor is a success, not a failure: the caller has to test the pointer as well as the
  // expected before stepping it.
  co_return IndexCursorPtr();
}

runtime::Task<std::expected<std::unique_ptr<Index>, errors::Error>> Indexer::index_by_name(std::string) {
  co_return std::unexpected(not_implemented());
}

runtime::Task<std::expected<void, errors::Error>> Indexer::create_index(std::string, std::vector<zql_shared::IndexKey>) {
  co_return std::unexpected(not_implemented());
}

runtime::Task<std::expected<void, errors::Error>> Indexer::drop_index(std::string) {
  co_return std::unexpected(not_implemented());
}

runtime::Task<std::expected<void, errors::Error>> CollectionAccess::scan_into(const access::ScanDescriptor&,
                                                                             ScanSink&) {
  // The sink is never called, so no document precedes this error.
  co_return std::unexpected(not_implemented());
}

runtime::Task<std::expected<InsertOutcome, errors::Error>> CollectionAccess::insert(
    std::map<types::DocumentId, zql_shared::MapMutators>, resolver::modification::ConflictStrategy, bool) {
  co_return std::unexpected(not_implemented());
}

runtime::Task<std::expected<InsertOutcome, errors::Error>> CollectionAccess::insert_fields(
    std::map<types::DocumentId, zql_shared::InsertFields> documents, resolver::modification::ConflictStrategy strategy,
    bool with_rows) {
  std::map<types::DocumentId, zql_shared::MapMutators> mutators;
  while (!documents.empty()) {
    // Extracting the node makes its key mutable, so the id can be moved out; iterating the map
    // would give a const key and force a copy.
    auto node = documents.extract(documents.begin());
    // Ids leave the source map in ascending order, so each belongs at the end and the hint spares
    // a search.
    mutators.emplace_hint(mutators.end(), std::move(node.key()), std::move(node.mapped()).into_mutators());
  }
  co_return co_await insert(std::move(mutators), strategy, with_rows);
}

runtime::Task<std::expected<std::vector<value::Item>, errors::Error>> CollectionAccess::update(
    std::vector<std::pair<value::Item, zql_shared::MapMutators>>, bool) {
  co_return std::unexpected(not_implemented());
}

runtime::Task<std::expected<RemoveOutcome, errors::Error>> CollectionAccess::remove(std::vector<types::DocumentId>,
                                                                                   zql_shared::ast::RemoveMode) {
  co_return std::unexpected(not_implemented());
}

}  // namespace zelto::zql::access
