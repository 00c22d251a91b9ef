/*
 * Looks up index definitions in the store's metadata, steps index reads over the backend's cursor,
 * and creates or drops an index together with its definition record. A single definition is read
 * from its record on each call, while a collection's list comes through the shared index cache, so
 * creating and dropping both end by invalidating that cache. The stepped cursor has two modes,
 * fixed when it is opened: with a target version its rows are joined to documents and decoded,
 * without one it yields ids and key values only. Every write goes through the caller's write
 * transaction, and nothing here commits or rolls back.
 */
#include "lume_peer_store/collection/zql_indexes.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "crdt/document/read_in_place.h"
#include "crdt/read/index_keys.h"
#include "logging/log.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/collection/collection_access.h"
#include "lume_peer_store/collection/collection_rows.h"
#include "lume_peer_store/collection/index_upkeep.h"
#include "lume_peer_store/tables/collection_tables.h"
#include "lume_peer_store/tables/store_caches.h"
#include "lume_peer_store/tables/undecodable_row.h"
#include "store/document.h"
#include "text_utils/utf8.h"

namespace zelto::lume_peer_store::collection {

namespace sb = store_backend;
using store::error::Error;
using store::error::Result;
using zql_shared::IndexKey;
using zql_shared::IndexPath;
using Token = sb::Token;

namespace {

constexpr std::string_view kTarget = "zelto_lume_peer_store::lume_peer_store";

// Built outside the coroutines: GCC keeps a braced list's backing array in the frame badly.
sb::Path definition_path(std::string_view collection, std::string_view index_name) {
  // The collection comes before the index name, so one collection's definitions share a key
  // prefix. path_to_coll_and_name relies on the same order when it takes a key apart.
  return sb::Path{sb::as_bytes(kZqlIndexFolder), sb::as_bytes(collection), sb::as_bytes(index_name)};
}
sb::Path all_definitions_path() { return sb::Path{sb::as_bytes(kZqlIndexFolder)}; }

// Only for log output. A key on a.b ascending and one on c descending give "[a.b ASC, c DESC]".
// The bracket is already in `out` when the loop starts, so a size above 1 means that a key has
// been written and a comma is due.
std::string describe_keys(std::span<const IndexKey> keys) {
  std::string out = "[";
  for (const auto& k : keys) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("{} {}{}", fmt::join(k.key.components(), "."),
                       k.direction == zql_shared::QuerySortDirection::Ascending ? "ASC" : "DESC",
                       k.include_missing ? "" : " (without missing)");
  }
  return out + "]";
}

// The collection's entry goes now, and once more when the transaction ends; in between nobody
// caches a list of it, since no list read meanwhile is the one the end leaves. The store's count
// of index changes moves at both moments too, so that query plans kept from before are checked
// again: for statements in this transaction, and after it, committed or rolled back.
void invalidate_definitions(const Store& store, transaction::WriteTransaction& txn, std::string_view collection) {
  auto cache = store.caches().indexes;
  auto changes = store.caches().schema_changes;
  cache->begin_change(collection);
  // With no other change going on, a count of 7 becomes 8 here and 9 at the end. A plan kept at 7
  // is therefore checked again inside the transaction, and one made inside it at 8 is checked
  // again afterwards.
  changes->fetch_add(1, std::memory_order_acq_rel);
  // The hook runs after this function has returned, so it holds its own handles and its own copy
  // of the name instead of the `store` reference and the string_view. It ignores the outcome,
  // since a rollback changes the visible list as much as a commit does.
  txn.end_hooks().on_end([cache, changes, name = std::string(collection)](transaction::TransactionEndHooks::Outcome) {
    cache->end_change(name);
    changes->fetch_add(1, std::memory_order_acq_rel);
  });
}

// Folder items below "zql_index_" as definitions.
class AllDefinitionsSource final : public sb::StreamSource<IndexDescriptor, Error> {
 public:
  explicit AllDefinitionsSource(sb::FolderStream<ZqlIndexMetadata> items) : items_(std::move(items)) {}

  // False means the folder is exhausted, true that more may follow. For a batch of a, b, a
  // malformed key and c, the first call delivers a and b and answers true, the second answers with
  // the error, and c is never delivered.
  runtime::Task<Result<bool>> fill(std::vector<IndexDescriptor>& out) override {
    if (pending_bad_path_) co_return std::unexpected(Error::database_from_metadata(sb::metadata_detail::bad_path()));
    auto batch = co_await items_.next_batch();
    // Two layers are tested: no batch at all is the normal end of the folder, while a batch
    // holding an error is a failed read or a record that did not decode.
    if (!batch) co_return false;
    if (!*batch) co_return std::unexpected(Error::database_from_metadata(std::move(batch->error())));
    for (auto& item : **batch) {
      auto names = path_to_coll_and_name(item.path);
      if (!names) {
        // The items before it are delivered first; the error is the stream's last item.
        pending_bad_path_ = true;
        break;
      }
      // path_to_coll_and_name gives the collection first, whereas the descriptor takes the index
      // name first, so the pair is used in reverse.
      out.push_back(IndexDescriptor{std::move(names->second), std::move(names->first), std::move(item.value.index_keys)});
    }
    // With nothing ahead of it in `out`, the error need not wait for another call. If `out` holds
    // items, true is returned and the flag makes the next call fail.
    if (pending_bad_path_ && out.empty()) {
      co_return std::unexpected(Error::database_from_metadata(sb::metadata_detail::bad_path()));
    }
    co_return true;
  }

 private:
  sb::FolderStream<ZqlIndexMetadata> items_;
  // Never reset, so once a malformed key was met, each later fill fails too instead of reading on
  // past it.
  bool pending_bad_path_ = false;
};

}  // namespace

std::optional<std::pair<std::string, std::string>> path_to_coll_and_name(std::span<const sb::Bytes> path) {
  if (path.size() != 2) return std::nullopt;
  return std::pair(text_utils::utf8_lossy(path[0]), text_utils::utf8_lossy(path[1]));
}

std::optional<std::string> path_to_name(std::span<const sb::Bytes> path) {
  if (path.size() != 1) return std::nullopt;
  return text_utils::utf8_lossy(path[0]);
}

// Does not go through the index cache. The record stores just the keys, so the names in the
// descriptor are the caller's arguments. A missing record is a successful empty answer, distinct
// from a failed read or decode.
template <Token K>
runtime::Task<Result<std::optional<IndexDescriptor>>> get_zql_index(const Store& store,
                                                                     transaction::Transaction<K>& txn,
                                                                     std::string_view index_name,
                                                                     std::string_view collection) {
  ZLOG_TRACE(kTarget, "retrieving ZQL index", logging::schema_name("index_name", index_name),
             logging::schema_name("collection_name", collection));
  auto raw = co_await store.metadata().get_raw(txn.backend(), definition_path(collection, index_name));
  if (!raw) co_return std::unexpected(Error::database_from_metadata(std::move(raw.error())));
  if (!*raw) co_return std::nullopt;
  auto record = sb::metadata_detail::decode<ZqlIndexMetadata>(**raw);
  if (!record) co_return std::unexpected(Error::database_from_metadata(std::move(record.error())));
  co_return IndexDescriptor{std::string(index_name), std::string(collection), std::move(record->index_keys)};
}

template <Token K>
runtime::Task<Result<std::vector<IndexDescriptor>>> get_zql_indexes_for_collection(
    const Store& store, transaction::Transaction<K>& txn, std::string_view collection,
    std::span<const IndexPath> paths) {
  auto list = co_await get_zql_indexes_for_collection(*store.caches().indexes, txn.backend(), collection);
  if (!list) co_return std::unexpected(Error::database_from_metadata(std::move(list.error())));
  // No paths means no filter, not a filter that nothing passes.
  if (paths.empty()) co_return std::move(*list);
  // One matching key in any position keeps an index: with paths [b], an index on (a, b) stays and
  // one on (a) goes. Callers that need the path to be the leading key must check that themselves.
  std::erase_if(*list, [&](const IndexDescriptor& d) {
    return std::ranges::none_of(d.keys, [&](const IndexKey& k) { return std::ranges::find(paths, k.key) != paths.end(); });
  });
  co_return std::move(*list);
}

template <Token K>
runtime::Task<Result<IndexDescriptorStream>> get_all_zql_indexes(const Store& store, transaction::Transaction<K>& txn) {
  ZLOG_TRACE(kTarget, "retrieving all ZQL indexes in the store");
  auto items = co_await store.metadata().folder_items<ZqlIndexMetadata>(txn.backend(), all_definitions_path());
  // The definitions are decoded as the reader pulls them, so a bad record shows up as an item of
  // the stream and not as a failure of this call.
  co_return IndexDescriptorStream(std::make_unique<AllDefinitionsSource>(std::move(items)));
}

template <Token K>
runtime::Task<Result<sb::IndexScanStream>> zql_index_scan(const Store&, transaction::Transaction<K>& txn,
                                                          const IndexDescriptor& index, const sb::IndexKeySpan& span) {
  ZLOG_TRACE(kTarget, "ZQL index scan", logging::schema_name("index", index.index_name),
             logging::redacted("span_list", span));
  // Only the first key sets the direction: keys (a DESC, b ASC) scan descending. The emptiness
  // test guards front(), and a descriptor without keys scans ascending.
  const auto direction = !index.keys.empty() && index.keys.front().direction == zql_shared::QuerySortDirection::Descending
                             ? sb::IndexScanDirection::Descending
                             : sb::IndexScanDirection::Ascending;
  auto stream = co_await txn.backend().index_scan(index.collection, index.index_name, index.keys.size(), span, direction);
  if (!stream) co_return std::unexpected(Error(std::move(stream.error())));
  co_return std::move(*stream);
}

namespace {
// The same choice as in zql_index_scan. The two must stay in step, because the cursor promises the
// scan's order.
sb::IndexScanDirection scan_direction(const IndexDescriptor& index) {
  return !index.keys.empty() && index.keys.front().direction == zql_shared::QuerySortDirection::Descending
             ? sb::IndexScanDirection::Descending
             : sb::IndexScanDirection::Ascending;
}
}  // namespace

// `target` selects the mode: empty means a read of entries alone, and `tombstone_column` then has
// no effect, since it is consulted only for rows joined to documents.
ZqlIndexCursor::ZqlIndexCursor(sb::IndexCursorPtr cursor, std::shared_ptr<const std::string> collection,
                               std::optional<crdt::CRDTVersion> target, bool tombstone_column)
    : cursor_(std::move(cursor)),
      collection_(std::move(collection)),
      target_(target),
      tombstone_column_(tombstone_column) {}

// Requires target_ to be set, as it is dereferenced unchecked; take() and try_visit() test it
// before any row gets here. An empty result means "leave this row out" and never fails the whole
// read.
std::optional<store::document::Document> ZqlIndexCursor::live_document(const types::DocumentId& id,
                                                                       sb::ByteView value) const {
  auto document = detail::decode_direct(id, value, *target_);
  if (!document) {
    report_undecodable_row(detail::kIdReadSkipMessage, *collection_, id.to_string(), value, document.error().log_text());
    return std::nullopt;
  }
  if (!tombstone_column_) {
    // Without the column the statement could not leave tombstones out.
    auto tombstone = detail::is_tombstone(detail::kIdReadSkipMessage, *collection_, *document, value);
    // A test that gives no answer drops the row just as a tombstone does.
    if (!tombstone || *tombstone) return std::nullopt;
  }
  return std::move(*document);
}

// Takes the shorter route when the statement has already left tombstones out: only the CRDT
// document is decoded, and the id comes from the row. Otherwise it goes through live_document and
// splits the result, so both routes leave out the same kinds of row.
std::optional<ZqlIndexCursor::Taken> ZqlIndexCursor::live_parts(const types::DocumentId& id, sb::ByteView value) const {
  if (!tombstone_column_) {
    // The tombstone test reads the store document.
    auto document = live_document(id, value);
    if (!document) return std::nullopt;
    auto [taken, crdt] = std::move(*document).into_id_and_crdt();
    return Taken{std::move(taken), std::move(crdt)};
  }
  auto document = detail::decode_crdt_direct(id, value, *target_);
  if (!document) {
    report_undecodable_row(detail::kIdReadSkipMessage, *collection_, id.to_string(), value, document.error().log_text());
    return std::nullopt;
  }
  return std::optional<Taken>(std::in_place, id, std::move(*document));
}

// Shared end of try_fill and fill: turns the raw rows in rows_ into hits, then passes on the
// backend's own result. Hits may have been appended to `out` even when an error is returned, so a
// caller should not assume that `out` is unchanged.
ZqlIndexCursor::Result ZqlIndexCursor::take(sb::Result<bool> got, std::vector<ZqlIndexHit>& out) {
  // The rows a failing fill read before its failure are handed on first, as a stream would.
  for (auto& row : rows_) {
    auto id = types::DocumentIdView::from_bytes(row.doc_id);
    if (!id) {
      // target_ tells the two modes apart here: a read of entries fails on such a key, while a
      // joined read skips the row. The row_id call below is made only for the report it leaves, so
      // its result is dropped.
      if (!target_) {
        // Stored bytes that are no document id fail the read, as they fail the streamed scan.
        return std::unexpected(
            Error(sb::BackendError::other(fmt::format("invalid document id in index: {}", id.error().message))));
      }
      // Joined to its row, the key is the document's too: reported as the reads by id report it.
      (void)detail::row_id(detail::kIdReadSkipMessage, *collection_, sb::Row{row.doc_id, row.value});
      continue;
    }
    // The key values are moved out of the row, which is spent after this. On a read without
    // documents `document` stays empty, so its absence there does not mean that the document is
    // gone.
    ZqlIndexHit hit{id->to_owned(), std::move(row.keys), std::nullopt};
    if (target_) {
      auto document = live_document(hit.id, row.value);
      if (!document) continue;
      hit.document.emplace(std::move(*document));
    }
    out.push_back(std::move(hit));
  }
  rows_.clear();
  if (!got) return std::unexpected(Error(std::move(got.error())));
  // Says whether the span may hold more, not whether anything was appended. If 10 rows are read
  // and 3 are tombstones, 7 hits are added; if all 10 are, none is added and the answer can still
  // be true. Readers must loop on this value and not on the size of `out`.
  return *got;
}

std::optional<ZqlIndexCursor::Result> ZqlIndexCursor::try_fill(std::vector<ZqlIndexHit>& out, std::size_t max) {
  if (!cursor_) return Result(false);
  // take() can return early on an invalid id and leave rows behind; without this they would be
  // converted again with the next batch.
  rows_.clear();
  auto got = cursor_->try_fill(rows_, max);
  // The connection is busy: nothing has been added to `out`, and the caller can turn to fill().
  if (!got) return std::nullopt;
  return take(std::move(*got), out);
}

std::optional<store::document::Document> ZqlIndexCursor::Row::take() { return cursor_.live_document(id_, value_); }

// Like take(), this decodes the stored bytes anew on each call and keeps no result, so calling
// both on one row costs two decodings.
std::optional<ZqlIndexCursor::Taken> ZqlIndexCursor::Row::take_apart() { return cursor_.live_parts(id_, value_); }

// A hit read in place has its digest checked before anyone reads it, as take() checks it: the
// hits of an index read are the rows a statement returns or joins, so bytes the file damaged
// would reach an answer. What the lending saves is the copies and the owned document.
std::optional<ZqlIndexCursor::Result> ZqlIndexCursor::try_visit(const Visitor& visitor, std::size_t max) {
  // Must come before the target_ test. A default-made cursor has no target either, and it has to
  // answer "exhausted" rather than send its reader to fill().
  if (!cursor_) return Result(false);
  if (!target_) return std::nullopt;
  auto got = cursor_->try_visit(
      [&](sb::ByteView key, sb::ByteView value) {
        // Joined to its row, the key is the document's too: reported as the reads by id report it.
        auto id = detail::row_id(detail::kIdReadSkipMessage, *collection_, key, value);
        // True asks the backend for the next row, so a key that is no document id is passed over
        // without the visitor seeing it or ending the visit.
        if (!id) return true;
        // The row borrows both this cursor and the backend's bytes, so a visitor must not keep a
        // reference to it; take() and take_apart() give owned documents.
        Row row(*this, std::move(*id), value);
        // Without the tombstone column only a decoding tells a tombstone; take() does that.
        if (tombstone_column_) row.read_in_place_when_asked(*target_, true);
        return visitor(row);
      },
      max);
  // Three layers come back: no value for a busy connection, an error for a failed step, and a bool
  // for whether more may follow. The first must stay distinct from the second, as only it invites
  // a retry through fill().
  if (!got) return std::nullopt;
  if (!*got) return Result(std::unexpect, Error(std::move(got->error())));
  return Result(**got);
}

// Steps the same cursor_ as try_fill and ends in the same take(), so decoding, skipping and error
// order are identical; the difference is that it waits for the connection.
runtime::Task<ZqlIndexCursor::Result> ZqlIndexCursor::fill(std::vector<ZqlIndexHit>& out, std::size_t max) {
  if (!cursor_) co_return Result(false);
  rows_.clear();
  auto got = co_await cursor_->fill(rows_, max);
  co_return take(std::move(got), out);
}

template <Token K>
runtime::Task<Result<ZqlIndexCursor>> zql_index_cursor(const Store& store, transaction::Transaction<K>& txn,
                                                       const IndexDescriptor& index, const sb::IndexKeySpan& span,
                                                       bool with_documents) {
  ZLOG_TRACE(kTarget, "ZQL index cursor", logging::schema_name("index", index.index_name),
             logging::redacted("span_list", span));
  auto& backend = txn.backend();
  // The cursor outlives this call and names the collection in its reports, so it gets its own copy
  // instead of a reference into `index`.
  auto collection = std::make_shared<const std::string>(index.collection);
  // Without documents no table is joined (the null argument), and neither the target version nor
  // the table is looked up. An entry is then yielded without any check that its document is still
  // live.
  if (!with_documents) {
    auto cursor = backend.index_cursor(index.collection, index.index_name, index.keys.size(), span,
                                       scan_direction(index), nullptr);
    if (!cursor) co_return std::unexpected(Error(std::move(cursor.error())));
    co_return ZqlIndexCursor(std::move(*cursor), std::move(collection), std::nullopt, true);
  }
  auto target = co_await detail::target_version(store, txn);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto table = co_await detail::open_table(store, backend, index.collection);
  if (!table) co_return std::unexpected(std::move(table.error()));
  // A collection never written has no documents for any entry.
  if (!*table) co_return ZqlIndexCursor();
  auto cursor = backend.index_cursor(index.collection, index.index_name, index.keys.size(), span,
                                     scan_direction(index), &**table);
  if (!cursor) co_return std::unexpected(Error(std::move(cursor.error())));
  // is_collection() tells the cursor whether the statement could leave tombstones out. When it is
  // false, each document has to be decoded and tested instead.
  co_return ZqlIndexCursor(std::move(*cursor), std::move(collection), *target, (*table)->is_collection());
}

runtime::Task<Result<void>> create_zql_index(const Store& store, transaction::WriteTransaction& txn,
                                             std::string_view index_name, std::string_view collection,
                                             std::vector<IndexKey> keys) {
  ZLOG_INFO(kTarget, "creating ZQL index", logging::schema_name("index_name", index_name),
            logging::schema_name("collection_name", collection),
            logging::schema_name("index_keys", describe_keys(keys)));
  // Both refusals come before the first write, so a rejected request leaves the transaction
  // untouched.
  if (keys.empty()) co_return std::unexpected(Error(sb::BackendError::not_implemented("index with no keys")));
  if (std::ranges::any_of(keys, [](const IndexKey& k) { return !k.include_missing; })) {
    co_return std::unexpected(Error(sb::BackendError::not_implemented("index with include_missing=false")));
  }
  auto& backend = txn.backend();
  const auto& metadata = store.metadata();
  // The definition record decides whether the name is taken, not the index table, so it is read
  // before ensure_index touches anything.
  auto existing = co_await metadata.get_raw(backend, definition_path(collection, index_name));
  if (!existing) co_return std::unexpected(Error::database_from_metadata(std::move(existing.error())));
  if (*existing) co_return std::unexpected(Error(sb::BackendError::zql_index_already_exists()));

  if (auto made = co_await backend.ensure_index(collection, index_name, keys.size()); !made) {
    co_return std::unexpected(Error(std::move(made.error())));
  }

  auto target = co_await target_crdt_version(store.caches(), txn);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // The paths are copied out because `keys` itself is still needed for the record at the end.
  // Their order is that of the keys, as the index has one value per key position.
  std::vector<IndexPath> paths;
  paths.reserve(keys.size());
  for (const auto& k : keys) paths.push_back(k.key);
  // The keys of an index are a few values of each document, read on the stored bytes where they
  // answer: decoding each whole document would cost many times over.
  const crdt::indexes::StoredKeyReader reader(std::move(paths));

  // Tombstones get no posting: the write path deletes a removed document's postings, and a
  // posting without key values is no row an index table can hold.
  std::vector<sb::IndexPostingBatchEntry> entries;
  auto rows = collection_tables::document_bytes_with_tombstones(backend, {std::string(collection)});
  while (auto item = co_await rows.next()) {
    // Any failure from here on ends the creation. What was already written stays in the
    // transaction, since nothing here undoes it; the caller has to roll back to be rid of it.
    if (!*item) co_return std::unexpected(std::move(item->error()));
    auto& row = **item;
    // A slim member at the target version is read where it lies, its digest checked first: the
    // posting outlives the read, so damaged bytes must not make one even when they still parse.
    // Every other row, a refused digest included, is decoded whole, which reports the error.
    std::optional<crdt::document::Document> in_place;
    crdt::document::DocumentAccess::slim_row_in_place(row.bytes, *target, true, in_place);
    std::optional<store::document::Document> decoded;
    // A document that does not decode fails the whole creation, unlike in the cursor, which skips
    // it. Skipping here would record an index that silently lacks one of the collection's
    // documents.
    if (!in_place) {
      auto document = store::document::Document::from_raw_data(row.id, row.bytes, *target);
      if (!document) co_return std::unexpected(Error(std::move(document.error())));
      decoded.emplace(std::move(*document));
    }
    // Exactly one of the two holds a document at this point: `decoded` is filled only if
    // `in_place` stayed empty, and a failed decoding has already returned.
    auto values = reader.read(in_place ? *in_place : decoded->crdt(), row.id.view());
    if (!values) co_return std::unexpected(Error::crdt_document(row.id, std::move(values.error())));
    // No values and no error means that this document gets no posting, which is how tombstones
    // drop out of the index.
    if (!*values) continue;
    // The id's bytes are copied because `row` ends with this pass of the loop, while the entries
    // wait for the scan to finish. Memory use therefore grows with the number of indexed documents
    // and the size of their key values, not with whole documents.
    entries.push_back(sb::IndexPostingBatchEntry{sb::Bytes(row.id.bytes().begin(), row.id.bytes().end()),
                                                 std::move(**values)});
  }
  // An empty collection, or one holding only tombstones, writes no postings but still gets its
  // definition below.
  if (!entries.empty()) {
    if (auto written = co_await backend.upsert_postings_batch(collection, index_name, entries); !written) {
      co_return std::unexpected(Error(std::move(written.error())));
    }
  }

  // Moves `keys` away, so nothing after this may use them; the key count and the paths were taken
  // earlier.
  const ZqlIndexMetadata record{std::move(keys)};
  // Written after the postings, so an early return above never leaves a definition that names a
  // partly filled index.
  auto put = co_await metadata.put_vesk(backend, definition_path(collection, index_name), record);
  if (!put) co_return std::unexpected(Error::database_from_metadata(std::move(put.error())));
  // Reached only once the record is written, and with no suspension between that write's success
  // and this call.
  invalidate_definitions(store, txn, collection);
  co_return Result<void>{};
}

runtime::Task<Result<void>> delete_zql_index(const Store& store, transaction::WriteTransaction& txn,
                                             std::string_view index_name, std::string_view collection) {
  ZLOG_INFO(kTarget, "deleting ZQL index", logging::schema_name("index_name", index_name),
            logging::schema_name("collection_name", collection));
  auto& backend = txn.backend();
  // The deletion doubles as the existence check: its answer says whether there was a record, which
  // saves a separate read. For an unknown name the function returns before it touches any index
  // table.
  auto deleted = co_await store.metadata().del_single(backend, definition_path(collection, index_name));
  if (!deleted) co_return std::unexpected(Error::database_from_metadata(std::move(deleted.error())));
  if (!*deleted) co_return std::unexpected(Error(sb::BackendError::zql_index_not_found(std::string(index_name))));
  if (auto dropped = co_await backend.drop_index(collection, index_name); !dropped) {
    co_return std::unexpected(Error(std::move(dropped.error())));
  }
  invalidate_definitions(store, txn, collection);
  co_return Result<void>{};
}

// ---- Collection's reads of its definitions

template <Token K>
runtime::Task<Result<std::vector<IndexDescriptor>>> Collection::get_indexes(Txn<K>& txn) const {
  // Passes no paths, so the list comes back unfiltered.
  co_return co_await get_zql_indexes_for_collection(store_, txn, name());
}

// The templates are defined in this source file and not in the header, so other sources can link
// only against the instantiations listed here. A new template over the token, or a changed
// signature, needs its line in this list as well.
#define ZELTO_ZQL_INDEX_READS(K)                                                                                      \
  template runtime::Task<Result<std::optional<IndexDescriptor>>> get_zql_index(                                     \
      const Store&, transaction::Transaction<K>&, std::string_view, std::string_view);                              \
  template runtime::Task<Result<std::vector<IndexDescriptor>>> get_zql_indexes_for_collection(                      \
      const Store&, transaction::Transaction<K>&, std::string_view, std::span<const IndexPath>);                    \
  template runtime::Task<Result<IndexDescriptorStream>> get_all_zql_indexes(const Store&,                          \
                                                                            transaction::Transaction<K>&);          \
  template runtime::Task<Result<sb::IndexScanStream>> zql_index_scan(const Store&, transaction::Transaction<K>&,   \
                                                                     const IndexDescriptor&, const sb::IndexKeySpan&); \
  template runtime::Task<Result<ZqlIndexCursor>> zql_index_cursor(const Store&, transaction::Transaction<K>&,      \
                                                                  const IndexDescriptor&, const sb::IndexKeySpan&,  \
                                                                  bool);                                            \
  template runtime::Task<Result<std::vector<IndexDescriptor>>> Collection::get_indexes(Txn<K>&) const;
// Both tokens are instantiated, so the reads work in read-only and in write transactions; creating
// and dropping take a WriteTransaction directly and need no entry.
ZELTO_ZQL_INDEX_READS(Token::ReadOnly)
ZELTO_ZQL_INDEX_READS(Token::ReadWrite)
#undef ZELTO_ZQL_INDEX_READS

}  // namespace zelto::lume_peer_store::collection
