/*
 * Carries out the writes of statements and collection accesses inside a transaction that is
 * already open. Control takes one path throughout: lock the record's transaction for writing, set
 * the operation hint where there is one, call the collection or index code, then turn its outcome
 * into ids, rows or an error. UPDATE and REMOVE first pass through select_documents, which filters
 * the collection's stream, sorts and cuts it, and returns a finished vector, so the changes never
 * run against a scan still in progress. Both removing works share remove_or_evict.
 */
#include "lume_peer_store/by_id/writing_works.h"

#include <memory>

#include "lume_peer_store/collection/eviction.h"
#include "lume_peer_store/collection/zql_indexes.h"
#include "lume_peer_store/query/sort_stream.h"

namespace zelto::lume_peer_store::by_id {

namespace {

using store::error::Error;
using store::error::Result;

// Shared by the statement works and the collection works, so the same kind of write reports the
// same hint by either route.
constexpr const char* kInsert = "insert";
constexpr const char* kUpdate = "update";
constexpr const char* kDelete = "delete";
constexpr const char* kEvict = "evict";

// The stream's documents that the expression selects; a document on which it cannot be
// evaluated becomes that document's error item.
class MatchingDocuments final : public DocumentStream::Source {
 public:
  MatchingDocuments(DocumentStream inner, store::query::Expression expression)
      : inner_(std::move(inner)), expression_(std::move(expression)) {}

  // Pulls from the inner stream until there is something to hand on, so one call may read many
  // documents that do not match.
  runtime::Task<std::optional<DocumentStream::Item>> next() override {
    while (true) {
      auto item = co_await inner_.next();
      // The end of the stream and an error item of the inner stream both pass through untouched;
      // neither holds a document to test.
      if (!item || !*item) co_return std::move(item);
      const Document& doc = **item;
      auto matches = store::query::doc_matches_with_id(doc.id(), doc.crdt(), expression_, /*exclude_tombstones=*/true);
      // Only this document's place is taken by the error: the source keeps no failed state, and a
      // further call reads on behind it.
      if (!matches) co_return DocumentStream::Item(std::unexpected(Error::crdt_document(doc.id(), std::move(matches.error()))));
      // `doc` refers into `item`, so the item may be moved only here, after the last use of `doc`.
      if (*matches) co_return std::move(item);
    }
  }

 private:
  DocumentStream inner_;
  store::query::Expression expression_;
};

// The ids the collection reports as removed or evicted, in their order; the rest is dropped.
std::vector<types::DocumentId> removed_ids(std::vector<Result<std::optional<types::DocumentId>>> outcomes) {
  std::vector<types::DocumentId> ids;
  for (auto& outcome : outcomes) {
    // Tests twice: the outer check skips a failed outcome, the inner one an outcome without an id.
    // Outcomes of id A, an error, none and id B give [A, B], so positions no longer match the
    // input.
    if (outcome && *outcome) ids.push_back(std::move(**outcome));
  }
  return ids;
}

// Tombstones the ids in one batched write, or evicts them one by one; an eviction that fails for
// one document leaves that id out and fails nothing.
runtime::Task<Result<std::vector<types::DocumentId>>> remove_or_evict(const Collection& collection,
                                                                      transaction::WriteTransaction& txn,
                                                                      std::vector<types::DocumentId> ids, bool evict) {
  // This branch always answers with a list, possibly empty; only the batched removal below can
  // return an error.
  if (evict) co_return removed_ids(co_await collection.evict_ids(txn, ids));
  co_return co_await collection.remove_docs_batch(txn, ids);
}

}  // namespace

zql::value::Item ItemContext::item(types::DocumentId id, crdt::document::Document document) const {
  // `name`, `def` and `rule` are passed without a move because one context builds the items of
  // many rows.
  return zql::value::Item::new_from_document(std::move(id), name, std::move(document), def, rule);
}

zql::value::ScanItem ItemContext::scan_item(types::DocumentId id, crdt::document::Document document) const {
  return zql::value::ScanItem::document(std::move(id), std::move(document), def, rule);
}

// The kind of error tells where it arose: failing to open the document stream is a store error,
// while anything that surfaces during filtering and sorting is a query error. The query is only
// borrowed, so its filter and order terms are copied.
runtime::Task<std::expected<std::vector<Document>, SelectionError>> select_documents(const Collection& collection,
                                                                                      transaction::WriteTransaction& txn,
                                                                                      const StoreQuery& query) {
  auto stream = co_await collection.documents(txn);
  if (!stream) co_return std::unexpected(SelectionError::store(std::move(stream.error())));
  DocumentStream matching(std::make_unique<MatchingDocuments>(std::move(*stream), query.filter));
  std::vector<ql::sorting::OrderByTerm> order_by = query.order_by;
  // The flag keeps a limit of zero apart from no limit: LIMIT 0 passes (true, 0), no LIMIT passes
  // (false, 0). An absent offset needs no flag, as it means the same as 0.
  auto selected = co_await query::query_sort_stream(std::move(matching), std::move(order_by), query.limit.has_value(),
                                                    query.limit.value_or(0), query.offset.value_or(0));
  if (!selected) co_return std::unexpected(SelectionError::query(std::move(selected.error())));
  co_return std::move(*selected);
}

runtime::Task<Result<IdsWithHint>> InsertStatement::operator()(WriteRecord& record) {
  auto txn = co_await record.transaction.write();
  // Declared after `txn`, so on an early return the guard is destroyed first, with the lock still
  // held. On success it moves into the result and outlives the lock.
  HintGuard hint = txn->try_set_current_operation_hint(kInsert);
  auto written = co_await collection.exec_mutations(*txn, std::move(documents), strategy, target);
  if (!written) co_return std::unexpected(std::move(written.error()));
  std::vector<types::DocumentId> ids;
  ids.reserve(written->size());
  for (auto& doc : *written) ids.push_back(std::move(doc).into_id());
  co_return IdsWithHint{std::move(ids), std::move(hint)};
}

runtime::Task<std::expected<IdsWithHint, SelectionError>> UpdateStatement::operator()(WriteRecord& record) {
  auto txn = co_await record.transaction.write();
  HintGuard hint = txn->try_set_current_operation_hint(kUpdate);
  auto selected = co_await select_documents(collection, *txn, query);
  // Passed on as it is, since the selection has already set the kind.
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  std::vector<types::DocumentId> ids;
  ids.reserve(selected->size());
  for (auto& doc : *selected) {
    // Copied before the document is moved into the update, which leaves `doc` unusable.
    types::DocumentId id = doc.id();
    // The mutators are not moved, as the next document needs them too.
    auto updated = co_await collection.update_doc_with_mutations(*txn, std::move(doc), mutators, target);
    // Stops at the first failure and returns no ids. If the third of five documents fails, the
    // first two are already written and the last two are never tried.
    if (!updated) co_return std::unexpected(SelectionError::store(std::move(updated.error())));
    ids.push_back(std::move(id));
  }
  co_return IdsWithHint{std::move(ids), std::move(hint)};
}

runtime::Task<std::expected<IdsWithHint, SelectionError>> RemoveStatement::operator()(WriteRecord& record) {
  auto txn = co_await record.transaction.write();
  HintGuard hint = txn->try_set_current_operation_hint(evict ? kEvict : kDelete);
  auto selected = co_await select_documents(collection, *txn, query);
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  std::vector<types::DocumentId> ids;
  ids.reserve(selected->size());
  for (auto& doc : *selected) ids.push_back(std::move(doc).into_id());
  // The ids have been taken out, so what is left of the documents is destroyed here instead of
  // being held while the removal runs.
  selected->clear();
  // What is reported comes from this result, not from the selection: evicting three documents of
  // which one fails returns two ids.
  auto removed = co_await remove_or_evict(collection, *txn, std::move(ids), evict);
  if (!removed) co_return std::unexpected(SelectionError::store(std::move(removed.error())));
  co_return IdsWithHint{std::move(*removed), std::move(hint)};
}

runtime::Task<Result<zql::access::InsertOutcome>> CollectionInsert::operator()(WriteRecord& record) {
  auto txn = co_await record.transaction.write();
  // The guard stays local because the rows are built in here; it is dropped on return, before the
  // lock.
  HintGuard hint = txn->try_set_current_operation_hint(kInsert);
  auto written = co_await collection.exec_mutations(*txn, std::move(documents), strategy, target);
  if (!written) co_return std::unexpected(std::move(written.error()));
  zql::access::InsertOutcome out;
  out.rows.reserve(written->size());
  for (auto& doc : *written) {
    auto [id, crdt] = std::move(doc).into_id_and_crdt();
    out.rows.push_back(context.item(std::move(id), std::move(crdt)));
  }
  co_return out;
}

runtime::Task<Result<std::vector<zql::value::Item>>> CollectionUpdate::operator()(WriteRecord& record) {
  auto txn = co_await record.transaction.write();
  HintGuard hint = txn->try_set_current_operation_hint(kUpdate);
  std::vector<types::DocumentId> ids;
  ids.reserve(entries.size());
  // Collected now because the entries are moved into the batch below, and the rows still need
  // their ids.
  for (const auto& entry : entries) ids.push_back(entry.first.id());
  auto written = co_await collection.update_docs_with_mutations_batch(*txn, std::move(entries), target);
  if (!written) co_return std::unexpected(std::move(written.error()));
  std::vector<zql::value::Item> out;
  out.reserve(written->size());
  for (std::size_t i = 0; i < written->size(); ++i) {
    // Pairs by position: row i joins the id of entry i with written document i, which relies on
    // the batch answering in entry order, one document per entry.
    out.push_back(context.item(std::move(ids[i]), std::move((*written)[i]).into_crdt()));
  }
  co_return out;
}

runtime::Task<Result<IdsWithHint>> CollectionRemove::operator()(WriteRecord& record) {
  auto txn = co_await record.transaction.write();
  HintGuard hint = txn->try_set_current_operation_hint(evict ? kEvict : kDelete);
  // The ids come straight from the caller with no selection before them, so a failure is a plain
  // store error without a kind.
  auto removed = co_await remove_or_evict(collection, *txn, std::move(ids), evict);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return IdsWithHint{std::move(*removed), std::move(hint)};
}

runtime::Task<Result<void>> CreateIndex::operator()(WriteRecord& record) {
  auto txn = co_await record.transaction.write();
  HintGuard hint = txn->try_set_current_operation_hint("create_index");
  // The member string `collection` hides the namespace of that name, hence the call spelled from
  // the global scope. Awaiting inside the return keeps the lock and the hint until the index call
  // has finished.
  co_return co_await ::zelto::lume_peer_store::collection::create_zql_index(store, *txn, index, collection, std::move(keys));
}

runtime::Task<Result<bool>> DropIndex::operator()(WriteRecord& record) {
  auto txn = co_await record.transaction.write();
  HintGuard hint = txn->try_set_current_operation_hint("drop_index");
  auto dropped = co_await ::zelto::lume_peer_store::collection::delete_zql_index(store, *txn, index, collection);
  // Only a failure is looked at; any success answers true.
  if (!dropped) co_return std::unexpected(std::move(dropped.error()));
  co_return true;
}

runtime::Task<void> TraceRequestWork::operator()(WriteRecord& record) {
  auto txn = co_await record.transaction.write();
  // Nothing is returned, so the work's caller does not learn from it whether the request was
  // taken.
  txn->request_propagation_traces(std::move(request));
}

}  // namespace zelto::lume_peer_store::by_id
