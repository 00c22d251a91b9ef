/*
 * Answers a live query inside one read transaction, either by patching the previous result or by
 * scanning the collection. ql_query first tries read_changes, which maps each changed id to its
 * new matching version or to nothing. If the previous result cannot be built on, or documents
 * outside a limit's window may have to move in, a filtered scan runs in the same transaction. Both
 * routes finish in sorted and to_entries.
 */
#include "lume_peer_store/query/ql_query.h"

#include <algorithm>
#include <map>
#include <utility>

#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/query/ql_predicate.h"
#include "lume_peer_store/query/sort_stream.h"

namespace zelto::lume_peer_store::query {

namespace {

using live_query::DocumentEntry;
using store::document::Document;

// The candidates of an incremental evaluation as a document stream.
class VectorSource final : public DocumentStream::Source {
 public:
  explicit VectorSource(std::vector<Document> docs) : docs_(std::move(docs)) {}
  runtime::Task<std::optional<DocumentStream::Item>> next() override {
    if (at_ == docs_.size()) co_return std::nullopt;
    co_return DocumentStream::Item(std::move(docs_[at_++]));
  }

 private:
  std::vector<Document> docs_;
  std::size_t at_ = 0;
};

// Keeps the order of docs. No documents give an empty list and not a null pointer, which ql_query
// would take as no previous result to build on.
live_query::SharedDocuments to_entries(std::vector<Document> docs) {
  auto out = std::make_shared<live_query::DocumentEntries>();
  out->reserve(docs.size());
  for (auto& doc : docs) {
    auto [id, crdt] = std::move(doc).into_id_and_crdt();
    out->push_back({std::make_shared<const types::DocumentId>(std::move(id)),
                    std::make_shared<const crdt::document::Document>(std::move(crdt))});
  }
  return out;
}

runtime::Task<std::expected<std::vector<Document>, Error>> sorted(DocumentStream stream, const QlQuery& query,
                                                                  std::uint64_t offset) {
  // No limit is passed as false and 0, a limit of 0 as true and 0, so the two stay distinct.
  auto docs = co_await query_sort_stream(std::move(stream), query.order_by, query.limit.has_value(),
                                         query.limit.value_or(0), offset);
  if (!docs) co_return std::unexpected(Error::store(std::move(docs.error())));
  co_return std::move(*docs);
}

struct IdLess {
  bool operator()(const types::DocumentId& a, const types::DocumentId& b) const noexcept {
    return live_query::document_id_less(a, b);
  }
};

// The changes since the previous result: the new version of a changed document that matches,
// none for one that left. Nothing when a full evaluation is needed after all.
using ChangeMap = std::map<types::DocumentId, std::optional<Document>, IdLess>;

// Gives an error, an empty optional when only a full evaluation will do, or a map, which is empty
// if nothing changed.
template <class Txn>
runtime::Task<std::expected<std::optional<ChangeMap>, Error>> read_changes(Txn& txn, const collection::Collection& coll,
                                                                           const QlQuery& query,
                                                                           const QlDocumentPredicate& predicate,
                                                                           const QlOutput& previous) {
  // The previous result already covers its own commit: one read at commit 7 asks for changes from
  // 8 on.
  auto stream = co_await coll.changed_with_tombstones(txn, previous.commit_id + 1, false);
  if (!stream) co_return std::unexpected(Error::store(std::move(stream.error())));
  // Ids of the previous result, for the documents that leave it.
  std::vector<const types::DocumentId*> before;
  for (const auto& e : *previous.documents) before.push_back(e.id.get());
  // An ordered query's result is not in id order, so the pointers are sorted for the binary search
  // below. They point into previous, which must stay alive.
  std::ranges::sort(before, [](const auto* a, const auto* b) { return live_query::document_id_less(*a, *b); });
  auto was_in_result = [&](const types::DocumentId& id) {
    auto it = std::ranges::lower_bound(before, &id, [](const auto* a, const auto* b) {
      return live_query::document_id_less(*a, *b);
    });
    return it != before.end() && !live_query::document_id_less(id, **it);
  };
  ChangeMap changes;
  std::optional<Error> failure;
  bool full = false;
  while (true) {
    auto item = co_await stream->next();
    if (!item) break;
    if (!*item) {
      // Errors leave the loop by break, so that the stream is replaced below before the function
      // returns.
      failure = Error::store(std::move(item->error()));
      break;
    }
    auto& doc = **item;
    auto tombstone = doc.is_tombstone();
    if (!tombstone) {
      failure = Error::store(store::error::Error::crdt_document(doc.id(), std::move(tombstone.error())));
      break;
    }
    bool matching = false;
    if (!*tombstone) {
      auto m = predicate.matches(doc.id(), doc.crdt());
      if (!m) {
        failure = Error::store(store::error::Error::crdt_document(doc.id(), std::move(m.error())));
        break;
      }
      matching = *m;
    }
    if (query.limit) {
      // Under a limit the previous result is a window: a deletion, a document that leaves it,
      // or (with an ordering) one whose sort key may have moved it out, lets documents that were
      // outside the window in, and only a full evaluation finds them.
      const bool leaves = *tombstone || (was_in_result(doc.id()) && (!matching || !query.order_by.empty()));
      if (leaves) {
        full = true;
        break;
      }
    }
    auto id = doc.id();
    if (matching) {
      changes.insert_or_assign(std::move(id), std::move(doc));
    } else {
      // The entry without a document stays in the map so that ql_query drops the old version of
      // this id.
      changes.insert_or_assign(std::move(id), std::nullopt);
    }
  }
  stream = std::unexpected(store::error::Error::database_message("change scan ended"));
  if (failure) co_return std::unexpected(std::move(*failure));
  if (full) co_return std::optional<ChangeMap>{};
  co_return std::optional<ChangeMap>(std::move(changes));
}

}  // namespace

// query and previous are held by reference across suspensions, so the caller keeps both alive
// until the task ends.
runtime::Task<std::expected<QlOutput, Error>> ql_query(lume_peer_store::LumePeerStore store, const QlQuery& query,
                                                       const std::optional<QlOutput>& previous) {
  auto txn = co_await store.read_transaction();
  if (!txn) co_return std::unexpected(Error::store(std::move(txn.error())));
  auto epoch = co_await store.epoch(*txn);
  if (!epoch) co_return std::unexpected(Error::store(std::move(epoch.error())));
  // Taken from the transaction that reads the documents, so the next change scan starts right
  // after this snapshot.
  const std::uint64_t commit_id = txn->id();
  auto coll = traits::collection(store, query.collection);
  if (!coll) co_return std::unexpected(Error::store(std::move(coll.error())));
  auto predicate = std::make_shared<const QlDocumentPredicate>(query.predicate);

  // Documents skipped by an offset are not in the previous result. With offset 1 and limit 2, a to
  // d give b and c; when 0 joins, the answer is a and b, but a is unknown here.
  const bool incremental = previous && previous->documents && query.offset.value_or(0) == 0 &&
                           previous->epoch == *epoch;
  if (incremental) {
    auto changes = co_await read_changes(*txn, *coll, query, *predicate, *previous);
    if (!changes) co_return std::unexpected(std::move(changes.error()));
    if (*changes) {
      std::vector<Document> candidates;
      for (const auto& e : *previous->documents) {
        // Unchanged documents are copied without testing the predicate again; changed ones are
        // left to the next loop, so none is taken twice.
        if (!(*changes)->contains(*e.id)) candidates.emplace_back(*e.id, *e.document);
      }
      for (auto& [id, doc] : **changes) {
        if (doc) candidates.push_back(std::move(*doc));
      }
      // Without an ordering the result keeps the collection's order: by id.
      if (query.order_by.empty()) {
        // Old entries come first and changed ones after, and query_sort_stream keeps the stream's
        // order when there are no terms, so without this sort a limit would cut the wrong
        // documents.
        std::ranges::sort(candidates, [](const Document& a, const Document& b) {
          return live_query::document_id_less(a.id(), b.id());
        });
      }
      DocumentStream stream(std::make_unique<VectorSource>(std::move(candidates)));
      auto docs = co_await sorted(std::move(stream), query, 0);
      if (!docs) co_return std::unexpected(std::move(docs.error()));
      co_return QlOutput{to_entries(std::move(*docs)), *epoch, commit_id};
    }
  }
  auto stream = co_await coll->documents_filtered(*txn, predicate);
  if (!stream) co_return std::unexpected(Error::store(std::move(stream.error())));
  auto docs = co_await sorted(std::move(*stream), query, query.offset.value_or(0));
  if (!docs) co_return std::unexpected(std::move(docs.error()));
  co_return QlOutput{to_entries(std::move(*docs)), *epoch, commit_id};
}

}  // namespace zelto::lume_peer_store::query
