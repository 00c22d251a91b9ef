#pragma once
// The works that change the store inside the write transaction registered under an id: the
// query adapter packs a statement's inputs into one of these and hands it, with the id, to
// StoreTransactionHandle::with_write_transaction_with_id:
//
//   auto ids = co_await handle.with_write_transaction_with_id(
//       id, InsertStatement{collection, target, strategy, std::move(documents)});
//
// Each work takes the record's transaction lock for writing for its whole run, so two writing
// works of one transaction never overlap and reading works that hold the lock finish first.
// While it runs, the transaction carries the work's operation hint (what the write-admission
// diagnostics report as the blocking operation); a hint already set stays, and the work then
// holds no guard. Works whose result carries the guard leave the hint set until the caller drops
// it after building its answer.
//
// No work rolls back by itself: whatever it wrote before a failure stays in the transaction,
// and the statement's commit or rollback by id decides.
//
// A work runs at most once and owns its inputs; when the wrapper refuses the id, the work is
// dropped unrun with them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crdt/document/version.h"
#include "lume_peer_store/by_id/transactions_by_id.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/propagation.h"
#include "lume_peer_store/write/collection_mutations.h"
#include "ql_compat/compat.h"
#include "runtime/task.h"
#include "store/document.h"
#include "store/query/expression.h"
#include "store_write_transaction_context/write_transaction_context.h"
#include "types/ids/document_id.h"
#include "zql/access/collection_access.h"
#include "zql/value/item.h"
#include "zql_shared/ast/query.h"
#include "zql_shared/index.h"
#include "zql_shared/mutators.h"

namespace zelto::lume_peer_store::by_id {

using Document = store::document::Document;
using HintGuard = std::optional<store_write_transaction_context::CurrentOperationHintGuard>;
// A statement's selection: its predicate, ORDER BY, OFFSET and LIMIT over one collection.
using StoreQuery = ql_compat::CompiledQuery<store::query::Expression>;
using MutationsById = collection::MutationsById;
using ConflictStrategy = collection::ConflictStrategy;

// The ids a removing or updating work touched, with the guard of the hint it set (none when the
// transaction already carried one). Dropping the guard clears the hint.
struct IdsWithHint {
  std::vector<types::DocumentId> ids;
  HintGuard hint;
};

// What every result item of a collection carries besides its document: the part name, the
// collection's declared CRDT types and how it reads undeclared fields.
struct ItemContext {
  std::string name;
  zql::value::TypeDefRef def;
  zql_shared::OnUnknownType rule = zql_shared::OnUnknownType::Register;

  zql::value::Item item(types::DocumentId id, crdt::document::Document document) const;
  zql::value::ScanItem scan_item(types::DocumentId id, crdt::document::Document document) const;
};

// The failure of a work that selects documents with a store query: the store's own (the
// collection could not be read, or a write failed), or the selection's (an error item of the
// stream, or a document on which the query cannot be evaluated). Callers report the two
// differently; both carry the store error that says what went wrong.
struct SelectionError {
  enum class Kind : std::uint8_t { Store, Query };
  Kind kind = Kind::Store;
  store::error::Error error;

  static SelectionError store(store::error::Error e) { return {Kind::Store, std::move(e)}; }
  static SelectionError query(store::error::Error e) { return {Kind::Query, std::move(e)}; }
};

// The live documents of the collection that the query selects, in its order and within its
// offset and limit, all read before the caller changes anything.
runtime::Task<std::expected<std::vector<Document>, SelectionError>> select_documents(const Collection& collection,
                                                                                      transaction::WriteTransaction& txn,
                                                                                      const StoreQuery& query);

// ---- the works; each is called as work(record) by the wrapper

// INSERT: the ids of the documents written, in ascending id order. Hint "insert".
struct InsertStatement {
  Collection collection;
  crdt::CRDTVersion target;
  ConflictStrategy strategy;
  MutationsById documents;

  runtime::Task<store::error::Result<IdsWithHint>> operator()(WriteRecord& record);
};

// UPDATE: the ids of the selected documents, each changed by a fresh copy of the mutators and
// written on its own, in selection order. Hint "update".
struct UpdateStatement {
  Collection collection;
  crdt::CRDTVersion target;
  StoreQuery query;
  zql_shared::MapMutators mutators;

  runtime::Task<std::expected<IdsWithHint, SelectionError>> operator()(WriteRecord& record);
};

// REMOVE: the ids of the selected documents that were removed (tombstoned) or evicted. Hint
// "evict" when evicting, "delete" otherwise.
struct RemoveStatement {
  Collection collection;
  StoreQuery query;
  bool evict = false;

  runtime::Task<std::expected<IdsWithHint, SelectionError>> operator()(WriteRecord& record);
};

// The insert of a collection access: one row per written document, no warnings. Hint "insert".
struct CollectionInsert {
  Collection collection;
  crdt::CRDTVersion target;
  ConflictStrategy strategy;
  MutationsById documents;
  ItemContext context;

  runtime::Task<store::error::Result<zql::access::InsertOutcome>> operator()(WriteRecord& record);
};

// The batched update of a collection access: one row per entry, in entry order. Hint "update".
struct CollectionUpdate {
  Collection collection;
  crdt::CRDTVersion target;
  std::vector<std::pair<Document, zql_shared::MapMutators>> entries;
  ItemContext context;

  runtime::Task<store::error::Result<std::vector<zql::value::Item>>> operator()(WriteRecord& record);
};

// The remove of a collection access by id. Hint "evict" or "delete".
struct CollectionRemove {
  Collection collection;
  std::vector<types::DocumentId> ids;
  bool evict = false;

  runtime::Task<store::error::Result<IdsWithHint>> operator()(WriteRecord& record);
};

// CREATE INDEX (hint "create_index") and DROP INDEX (hint "drop_index"); the drop answers true.
struct CreateIndex {
  lume_peer_store::LumePeerStore store;
  std::string index;
  std::string collection;
  std::vector<zql_shared::IndexKey> keys;

  runtime::Task<store::error::Result<void>> operator()(WriteRecord& record);
};
struct DropIndex {
  lume_peer_store::LumePeerStore store;
  std::string index;
  std::string collection;

  runtime::Task<store::error::Result<bool>> operator()(WriteRecord& record);
};

// A propagation-trace request of the statement, accepted or refused by the transaction itself.
// Sets no hint.
struct TraceRequestWork {
  propagation::TraceRequest request;

  runtime::Task<void> operator()(WriteRecord& record);
};

}  // namespace zelto::lume_peer_store::by_id
