// The store's ZQL index definitions: looking them up (one, a collection's, all), the index range
// scan, and creating and dropping an index with its definition record and its index table.
//
// Storage (zql_index_definitions.h has the record): ["zql_index_", collection, index name] ->
// ZqlIndexMetadata. A collection's list is served from the store's ZqlIndexCache. Creating or
// dropping a definition takes the collection out of the cache until the transaction ends,
// whatever its outcome: until then no list anybody reads is the one that the end leaves.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/document/version.h"
#include "lume_peer_store/collection/lent_row.h"
#include "lume_peer_store/collection/zql_index_definitions.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/transaction.h"
#include "runtime/task.h"
#include "store/document.h"
#include "store/error.h"
#include "store_backend/backend.h"
#include "store_backend/stream.h"
#include "types/ids/document_id.h"
#include "zql_shared/index.h"

namespace zelto::lume_peer_store::collection {

using Store = ::zelto::lume_peer_store::lume_peer_store::LumePeerStore;
using zql_shared::IndexDescriptor;

using IndexDescriptorStream = store_backend::Stream<IndexDescriptor, store::error::Error>;

// [collection, index name] below "zql_index_" -> the two names (invalid UTF-8 replaced); none for
// any other number of components.
std::optional<std::pair<std::string, std::string>> path_to_coll_and_name(std::span<const store_backend::Bytes> path);
// [index name] below a collection's folder -> the name; none for any other number of components.
std::optional<std::string> path_to_name(std::span<const store_backend::Bytes> path);

// The definition, or none when the collection has no index of that name. A record that does not
// decode, like a read failure, is the store's database error.
template <store_backend::Token K>
runtime::Task<store::error::Result<std::optional<IndexDescriptor>>> get_zql_index(
    const Store& store, transaction::Transaction<K>& txn, std::string_view index_name, std::string_view collection);

// The collection's definitions (cached), keeping, when `paths` is not empty, only those with a
// key on one of the paths.
template <store_backend::Token K>
runtime::Task<store::error::Result<std::vector<IndexDescriptor>>> get_zql_indexes_for_collection(
    const Store& store, transaction::Transaction<K>& txn, std::string_view collection,
    std::span<const zql_shared::IndexPath> paths = {});

// Every definition of the store in key order (collection, then index name). A record that does
// not decode, or an entry that is not exactly [collection, index name], ends the stream with the
// store's database error.
template <store_backend::Token K>
runtime::Task<store::error::Result<IndexDescriptorStream>> get_all_zql_indexes(const Store& store,
                                                                               transaction::Transaction<K>& txn);

// The ids of the documents whose key values lie in the span, in the first key's direction.
template <store_backend::Token K>
runtime::Task<store::error::Result<store_backend::IndexScanStream>> zql_index_scan(
    const Store& store, transaction::Transaction<K>& txn, const IndexDescriptor& index,
    const store_backend::IndexKeySpan& span);

// One hit of a stepped index read: the entry, and on a read with documents the live document,
// decoded as the reads by id decode it.
struct ZqlIndexHit {
  types::DocumentId id;
  std::vector<store_backend::IndexKeyValue> keys;
  std::optional<store::document::Document> document;
};

// zql_index_scan's span as one backend statement that its reader steps (the backend's
// index_cursor), in the same order. With documents, each entry comes with its document, read by
// the same statement; an entry whose document is gone, a tombstone or undecodable (logged and
// counted as the reads by id do) is left out. It must not outlive the transaction.
class ZqlIndexCursor {
 public:
  using Result = store::error::Result<bool>;

  // A cursor that yields nothing (the collection has no table yet).
  ZqlIndexCursor() = default;
  ZqlIndexCursor(store_backend::IndexCursorPtr cursor, std::shared_ptr<const std::string> collection,
                 std::optional<crdt::CRDTVersion> target, bool tombstone_column);
  ZqlIndexCursor(ZqlIndexCursor&&) noexcept = default;
  ZqlIndexCursor& operator=(ZqlIndexCursor&&) noexcept = default;

  // Up to `max` hits appended to `out` (fewer where entries were left out): false once the span
  // is exhausted. On the caller's thread; std::nullopt when the transaction's connection is in
  // use elsewhere at the moment (`fill` then waits for it).
  std::optional<Result> try_fill(std::vector<ZqlIndexHit>& out, std::size_t max);
  runtime::Task<Result> fill(std::vector<ZqlIndexHit>& out, std::size_t max);

  // A hit's id and its document, owned.
  struct Taken {
    types::DocumentId id;
    crdt::document::Document document;
  };

  // One hit of try_visit, valid only during the visitor's call. Its in_place() document has its
  // digest checked; it is there for a slim member stored in the store's version, in a table that
  // leaves tombstones out.
  class Row : public LentRow {
   public:
    // The hit's document as try_fill reads it, owned; none when it is undecodable (reported and
    // counted as the reads by id do) or a tombstone.
    std::optional<store::document::Document> take();
    // take()'s document with the row's id, for a reader that keeps them apart (a row of a
    // statement's result does).
    std::optional<Taken> take_apart();

   private:
    friend class ZqlIndexCursor;
    Row(const ZqlIndexCursor& cursor, types::DocumentId id, store_backend::ByteView value)
        : LentRow(std::move(id), value), cursor_(cursor) {}
    const ZqlIndexCursor& cursor_;
  };
  // Answers whether more hits are wanted.
  using Visitor = std::function<bool(Row&)>;

  // On a read with documents, its hits handed to `visitor` while the backend's step holds their
  // bytes, in try_fill's order, up to `max` rows: no copy of a row, and no decoding of a document
  // whose form can be read where it lies. False once the span is exhausted; true while more may
  // follow, also after the visitor declined one. An entry whose key is no document id is reported
  // and left out, as try_fill leaves it. std::nullopt, with nothing visited, on a read without
  // documents or when the connection is in use elsewhere (`fill` then reads the hits).
  std::optional<Result> try_visit(const Visitor& visitor, std::size_t max);

 private:
  Result take(store_backend::Result<bool> got, std::vector<ZqlIndexHit>& out);
  // The document of a row read with documents; none, reported as the reads by id report it, when
  // it does not decode, and none for a tombstone.
  std::optional<store::document::Document> live_document(const types::DocumentId& id,
                                                         store_backend::ByteView value) const;
  std::optional<Taken> live_parts(const types::DocumentId& id, store_backend::ByteView value) const;

  store_backend::IndexCursorPtr cursor_;
  std::shared_ptr<const std::string> collection_;
  // Set on a read with documents.
  std::optional<crdt::CRDTVersion> target_;
  bool tombstone_column_ = true;
  std::vector<store_backend::IndexCursorRow> rows_;
};

template <store_backend::Token K>
runtime::Task<store::error::Result<ZqlIndexCursor>> zql_index_cursor(const Store& store,
                                                                     transaction::Transaction<K>& txn,
                                                                     const IndexDescriptor& index,
                                                                     const store_backend::IndexKeySpan& span,
                                                                     bool with_documents);

// CREATE INDEX: the index table filled from the collection's live documents, then the record.
// Refused: no keys, a key with include_missing false, a name the collection already has.
runtime::Task<store::error::Result<void>> create_zql_index(const Store& store, transaction::WriteTransaction& txn,
                                                           std::string_view index_name, std::string_view collection,
                                                           std::vector<zql_shared::IndexKey> keys);

// DROP INDEX: the record and the index table; ZqlIndexNotFound when there is no such index.
runtime::Task<store::error::Result<void>> delete_zql_index(const Store& store, transaction::WriteTransaction& txn,
                                                           std::string_view index_name, std::string_view collection);

}  // namespace zelto::lume_peer_store::collection
