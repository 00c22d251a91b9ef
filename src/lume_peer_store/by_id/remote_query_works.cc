/*
 * Runs fetches, inserts, updates and removals against a write transaction that is already
 * registered in a WriteRecord. Every work first awaits the record's lock, for reading or for
 * writing, and keeps the guard in its coroutine frame until it finishes, so the transaction stays
 * held across all its waits. Insert and update then settle one target CRDT version and write
 * document by document, while both kinds of removal end in the same helper. Nothing here commits
 * or rolls back: that stays with whoever owns the registered transaction.
 */
#include "lume_peer_store/by_id/remote_query_works.h"

#include "lume_peer_store/tables/store_caches.h"

namespace zelto::lume_peer_store::by_id {

using store::error::Error;
using store::error::Result;
using store_backend::Token;

namespace {

// Keeps the ids that were reported back and drops both errors and empty outcomes. Outcomes of A,
// error, empty, D give A, D, so positions in the answer no longer match those in the request.
std::vector<types::DocumentId> reported_ids(std::vector<Result<std::optional<types::DocumentId>>> outcomes) {
  std::vector<types::DocumentId> ids;
  for (auto& outcome : outcomes) {
    if (outcome && *outcome) ids.push_back(std::move(**outcome));
  }
  return ids;
}

// The removal of remote statements: one outcome per id, in the order of the list.
runtime::Task<std::vector<types::DocumentId>> remove_or_evict_each(const Collection& collection,
                                                                   transaction::WriteTransaction& txn,
                                                                   std::vector<types::DocumentId> ids, bool evict) {
  if (evict) co_return reported_ids(co_await collection.evict_ids(txn, ids));
  co_return reported_ids(co_await collection.remove_ids(txn, std::move(ids)));
}

}  // namespace

template <Token K>
runtime::Task<Result<ScanItemsById>> remote_get_by_id(const Collection& collection, StoreTxn<K>& txn,
                                                      std::set<types::DocumentId> ids, const ItemContext& context) {
  auto stream = co_await collection.get_multiple(txn, ids);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  ScanItemsById out;
  while (auto item = co_await stream->next()) {
    // The reads by id yield no error items: rows that do not decode are left out.
    if (!*item) continue;
    // The key has to be built before the next line moves the id out of the document.
    types::ValueOrd key((*item)->id().to_value());
    auto [id, crdt] = std::move(**item).into_id_and_crdt();
    out.insert_or_assign(std::move(key), context.scan_item(std::move(id), std::move(crdt)));
  }
  co_return out;
}

// The template's body is in this source file, so other units can link only to the instantiations
// listed here; a further Token value needs its own.
template runtime::Task<Result<ScanItemsById>> remote_get_by_id<Token::ReadOnly>(const Collection&,
                                                                               StoreTxn<Token::ReadOnly>&,
                                                                               std::set<types::DocumentId>,
                                                                               const ItemContext&);
template runtime::Task<Result<ScanItemsById>> remote_get_by_id<Token::ReadWrite>(const Collection&,
                                                                                StoreTxn<Token::ReadWrite>&,
                                                                                std::set<types::DocumentId>,
                                                                                const ItemContext&);

runtime::Task<Result<ScanItemsById>> RemoteGetById::operator()(WriteRecord& record) {
  auto guard = co_await record.transaction.read();
  // The ids are moved out of the work, so it is good for one run.
  co_return co_await remote_get_by_id(collection, read_locked(*guard), std::move(ids), context);
}

runtime::Task<Result<zql::access::InsertOutcome>> RemoteInsert::operator()(WriteRecord& record) {
  auto txn = co_await record.transaction.write();
  // Settled once before the loop, so that all documents of the statement are written with the same
  // target version.
  auto target = co_await ::zelto::lume_peer_store::target_crdt_version(collection.store().caches(), *txn);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Declared after the lock guard and therefore destroyed before it: the hint is let go while the
  // transaction is still locked.
  HintGuard hint = txn->try_set_current_operation_hint("insert");
  zql::access::InsertOutcome out;
  for (auto& [id, document] : documents) {
    auto written = co_await collection.exec_mutation(*txn, id, std::move(document), strategy, *target);
    // Ends the statement at the first error. Documents handled earlier in the loop have already
    // gone through this transaction, and the rows gathered for them are discarded.
    if (!written) co_return std::unexpected(std::move(written.error()));
    // An empty outcome is no error, it just adds no row: three documents with one left unchanged
    // give two rows.
    if (!*written) continue;
    auto [written_id, crdt] = std::move(**written).into_id_and_crdt();
    out.rows.push_back(context.item(std::move(written_id), std::move(crdt)));
  }
  co_return out;
}

runtime::Task<Result<std::vector<zql::value::Item>>> RemoteUpdate::operator()(WriteRecord& record) {
  auto txn = co_await record.transaction.write();
  auto target = co_await ::zelto::lume_peer_store::target_crdt_version(collection.store().caches(), *txn);
  if (!target) co_return std::unexpected(std::move(target.error()));
  HintGuard hint = txn->try_set_current_operation_hint("update");
  std::vector<zql::value::Item> out;
  out.reserve(rows.size());
  for (auto& [row, mutators] : rows) {
    // Built from the row as the statement read it, with no fresh read here. The row itself is not
    // moved from, since its id is needed again for the answer.
    Document doc(row.id(), row.to_document());
    auto written = co_await collection.update_doc_with_mutations(*txn, std::move(doc), std::move(mutators), *target);
    if (!written) co_return std::unexpected(std::move(written.error()));
    out.push_back(context.item(row.id(), std::move(*written).into_crdt()));
  }
  co_return out;
}

runtime::Task<IdsWithHint> RemoteRemove::operator()(WriteRecord& record) {
  auto txn = co_await record.transaction.write();
  HintGuard hint = txn->try_set_current_operation_hint(evict ? "evict" : "delete");
  auto ids_removed = co_await remove_or_evict_each(collection, *txn, std::move(ids), evict);
  // Moving the hint into the result lets it outlive this frame, and with it the write lock taken
  // above.
  co_return IdsWithHint{std::move(ids_removed), std::move(hint)};
}

runtime::Task<std::expected<std::vector<types::DocumentId>, SelectionError>> RemoveOrEvictByQuery::operator()(
    WriteRecord& record) {
  auto txn = co_await record.transaction.write();
  // Selection and removal run under one hold of the write lock, so no other work on this record
  // can change the documents in between.
  auto selected = co_await select_documents(collection, *txn, query);
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  std::vector<types::DocumentId> ids;
  ids.reserve(selected->size());
  for (auto& doc : *selected) ids.push_back(std::move(doc).into_id());
  // Destroys what is left of the documents now; otherwise the frame would keep them until the
  // removal has finished.
  selected->clear();
  co_return co_await remove_or_evict_each(collection, *txn, std::move(ids),
                                          mode == zql_shared::ast::RemoveMode::Evict);
}

}  // namespace zelto::lume_peer_store::by_id
