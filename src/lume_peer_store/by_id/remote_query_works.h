#pragma once
// The works of statements that other peers run here (remote query execution), on the write
// transaction that the remote-query access registered under an id. Reading works (count, fetch
// by id, scan) take the record's lock for reading, the others for writing. The count is the
// core access's (CollectionCount); the fetch by id and the scan have steps over any store
// transaction, for statements that run in a registered read transaction.
//
// Unlike the core access's writes, the insert and the update write document by document (no
// batched write), and the removes by id report per id: an id the collection could not remove is
// left out of the answer, never an error. Remote execution reports a SelectionError of kind
// Store as its store error and one of kind Query as its query error.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "logging/panic.h"
#include "lume_peer_store/by_id/reading_works.h"
#include "store/query/expression.h"

namespace zelto::lume_peer_store::by_id {

inline constexpr std::string_view kRemoteExecutionTarget = "zelto_peer::remote_query::execution";

using ScanItemsById = std::map<types::ValueOrd, zql::value::ScanItem>;

// The live documents among the ids, as scan items keyed by the id's value.
template <store_backend::Token K>
runtime::Task<store::error::Result<ScanItemsById>> remote_get_by_id(const Collection& collection, StoreTxn<K>& txn,
                                                                    std::set<types::DocumentId> ids,
                                                                    const ItemContext& context);

// The scan of a remote statement: every live document that the predicate takes, one item per
// send, in key order. A collection that cannot be read is an empty result (logged); an error of
// the stream is logged and sent as the exchange's error item; a document on which the predicate
// cannot be evaluated is skipped. The exchange is closed once, here.
template <store_backend::Token K, class E, class ToError>
runtime::Task<void> scan_collection(const Collection& collection, StoreTxn<K>& txn,
                                    const store::query::Expression& predicate, const ItemContext& context,
                                    ScanSender<E>& sender, ToError to_error);

struct RemoteGetById {
  Collection collection;
  std::set<types::DocumentId> ids;
  ItemContext context;  // name: the alias
  runtime::Task<store::error::Result<ScanItemsById>> operator()(WriteRecord& record);
};

template <class E, class ToError>
struct RemoteCollectionScan {
  Collection collection;
  store::query::Expression predicate;
  ItemContext context;
  std::unique_ptr<ScanSender<E>>& slot;
  ToError to_error;

  runtime::Task<void> operator()(WriteRecord& record) {
    auto guard = co_await record.transaction.read();
    if (!slot) zelto::panic("sender taken exactly once by the closure");
    std::unique_ptr<ScanSender<E>> sender = std::move(slot);
    co_await scan_collection(collection, read_locked(*guard), predicate, context, *sender, to_error);
  }
};

// INSERT, in ascending id order; nothing for an id the strategy leaves unchanged. Hint "insert".
struct RemoteInsert {
  Collection collection;
  MutationsById documents;
  ConflictStrategy strategy;
  ItemContext context;  // name: the alias
  runtime::Task<store::error::Result<zql::access::InsertOutcome>> operator()(WriteRecord& record);
};

// UPDATE of the rows as the statement read them, in the order of the pairs. Hint "update".
struct RemoteUpdate {
  Collection collection;
  std::vector<std::pair<zql::value::Item, zql_shared::MapMutators>> rows;
  ItemContext context;  // name: the alias
  runtime::Task<store::error::Result<std::vector<zql::value::Item>>> operator()(WriteRecord& record);
};

// Removal by id. The guard of the hint ("evict" or "delete") is handed back: the caller drops it
// once it has dealt with what the removal left behind.
struct RemoteRemove {
  Collection collection;
  std::vector<types::DocumentId> ids;
  bool evict = false;
  runtime::Task<IdsWithHint> operator()(WriteRecord& record);
};

// REMOVE or EVICT by query: the selected documents' ids that the collection removed or evicted.
// Sets no hint.
struct RemoveOrEvictByQuery {
  Collection collection;
  StoreQuery query;
  zql_shared::ast::RemoveMode mode = zql_shared::ast::RemoveMode::Delete;
  runtime::Task<std::expected<std::vector<types::DocumentId>, SelectionError>> operator()(WriteRecord& record);
};

// ---- implementation of the scan

template <store_backend::Token K, class E, class ToError>
runtime::Task<void> scan_collection(const Collection& collection, StoreTxn<K>& txn,
                                    const store::query::Expression& predicate, const ItemContext& context,
                                    ScanSender<E>& sender, ToError to_error) {
  using zql::exchange::SendOutcome;
  auto stream = co_await collection.documents(txn);
  if (!stream) {
    ZLOG_WARN(kRemoteExecutionTarget, "Error retrieving documents from collection",
              logging::field("err", stream.error().debug()));
  } else {
    while (auto item = co_await stream->next()) {
      if (!*item) {
        ZLOG_WARN(kRemoteExecutionTarget, "Error retrieving result from stream",
                  logging::field("err", item->error().debug()));
        E err = to_error(std::move(item->error()));
        (void)co_await sender.error(std::move(err));
        break;
      }
      const Document& doc = **item;
      auto matches = store::query::doc_matches_with_id(doc.id(), doc.crdt(), predicate, /*exclude_tombstones=*/true);
      if (!matches || !*matches) continue;
      auto [id, crdt] = std::move(**item).into_id_and_crdt();
      auto scan_item = context.scan_item(std::move(id), std::move(crdt));
      const SendOutcome sent = co_await sender.send(std::move(scan_item));
      if (sent != SendOutcome::Delivered) break;
    }
  }
  sender.close();
}

}  // namespace zelto::lume_peer_store::by_id
