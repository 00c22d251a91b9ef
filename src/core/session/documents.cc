/*
 * Carries out a session's document work on the store: reads, inserts, updates, removals,
 * evictions, queries, hashes and timeseries events. The public methods check or convert their
 * input and mostly hand over to coroutines in the unnamed namespace. Work on a caller's
 * transaction handle locks it, runs inside it and leaves the commit to the caller. Work without a
 * handle borrows the store from the shared parts, which fails once the instance is closed, and a
 * write then opens, commits or discards a transaction of its own. Failures travel back as values,
 * so each step is tested before the next.
 */
#include "core/session/documents.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/opening/builder.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "lume_peer_store/collection/timeseries.h"
#include "lume_peer_store/query/ql_predicate.h"
#include "lume_peer_store/query/sort_stream.h"
#include "lume_peer_store/sync/sync_store.h"
#include "lume_peer_store/tables/store_caches.h"
#include "ql/prepare.h"
#include "store/query/expression.h"

namespace zelto::core::session {

namespace {

using types::DocumentId;
// Not `Error`: in a unity batch the session's own Error is in scope beside this file.
using StoreError = store::error::Error;
// Used where the store comes with the caller's handle. Operations that borrow the store from the
// parts return StoreFailure or TimeseriesFailure instead, which can also carry the refusal of the
// borrow.
template <class T>
using Outcome = std::expected<T, StoreError>;

constexpr std::uint64_t kDefaultMaxKeys = 1024;

// One body for both kinds of transaction: the pack is empty for a read and holds a single
// operation hint for a write, and is passed straight on to the lock. The parameters are taken by
// value so that they live in the coroutine's frame across its suspensions.
template <class Handle, class... Hint>
runtime::Task<Outcome<std::optional<Document>>> get_one(Handle handle, std::string name, DocumentId id,
                                                        Hint... hint) {
  auto c = Documents::collection(handle.store, name);
  if (!c) co_return std::unexpected(std::move(c.error()));
  // Taken after the collection look-up, so a refused name is reported without touching the
  // transaction. The lock then lasts until the coroutine returns, which covers the read.
  auto lock = lock_uncontended(handle, hint...);
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  auto found = co_await c->get(lock->txn(), id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  co_return std::move(*found);
}

// The insertion step shared by the caller's transaction and an own one; it neither commits nor
// discards. Its arguments are references, so the calling coroutine must keep them alive until this
// one finishes, and the value is moved out of `args`, which therefore serves one insertion only.
runtime::Task<Outcome<DocumentId>> insert_in(WriteTxn& txn, const Store& store, Insertion& args) {
  auto c = Documents::collection(store, args.collection);
  if (!c) co_return std::unexpected(std::move(c.error()));
  co_return co_await c->insert_value_with_strategy(txn, args.id, std::move(args.value), args.strategy);
}

// Inserts in a transaction opened just for this value. The id is returned only after the commit
// succeeded, so a caller that receives it knows the insertion was committed.
runtime::Task<std::expected<DocumentId, StoreFailure>> insert_own(std::shared_ptr<const Parts> parts, Insertion args) {
  auto borrowed = parts->store->try_borrow_to("insert a value");
  if (!borrowed) co_return std::unexpected(StoreFailure(std::move(borrowed.error())));
  Store store = **borrowed;
  store_write_transaction_context::WriteTransactionContext context(
      store_write_transaction_context::TxnOriginator::user(), args.log_hint);
  auto txn = co_await store.write_transaction(std::move(context));
  if (!txn) co_return std::unexpected(StoreFailure(std::move(txn.error())));
  Outcome<DocumentId> inserted;
  {
    // The inner block ends the hint's life before the transaction is moved into the discard or the
    // commit below.
    auto hint = txn->try_set_current_operation_hint("insert");
    inserted = co_await insert_in(*txn, store, args);
  }
  if (!inserted) {
    // After a failed insertion the transaction is given up explicitly, and the insertion's own
    // error is what the caller sees.
    discard_write_transaction(store, std::move(*txn));
    co_return std::unexpected(StoreFailure(std::move(inserted.error())));
  }
  auto committed = co_await lume_peer_store::sync::commit(store, std::move(*txn));
  if (!committed) co_return std::unexpected(StoreFailure(std::move(committed.error())));
  co_return std::move(*inserted);
}

// Removes (or evicts) the ids in a transaction the caller has locked, in the given order; with
// `clean_up`, asks the core to clean up the replication state of what was taken out.
runtime::Task<Outcome<std::vector<DocumentId>>> remove_or_evict_ids_locked(std::shared_ptr<const Parts> parts, const Collection& c,
                                                                          WriteTxn& txn, std::vector<DocumentId> ids,
                                                                          bool remove, bool clean_up) {
  std::vector<DocumentId> taken;
  // With nothing to take out, neither the collection nor the clean-up hook is called, and the
  // result is an empty list.
  if (ids.empty()) co_return taken;
  std::vector<std::expected<std::optional<DocumentId>, StoreError>> outcomes;
  if (remove) {
    outcomes = co_await c.remove_ids(txn, std::move(ids));
  } else {
    // Eviction reads the ids through a span where removal takes over the vector, so here `ids`
    // must stay untouched in this frame until the call has finished.
    const std::span<const DocumentId> all(ids);
    outcomes = co_await c.evict_ids(txn, all);
  }
  // An outcome is an error, an id that was taken out, or empty. If a, b and c are asked for and
  // b's outcome is empty, the result is a and c. The first error ends the call without undoing
  // anything: what becomes of the transaction is up to the caller that holds it.
  for (auto& outcome : outcomes) {
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    if (*outcome) taken.push_back(std::move(**outcome));
  }
  if (clean_up && !taken.empty()) {
    std::vector<std::pair<std::string, DocumentId>> request;
    // The hook wants each id paired with its collection's name. Ids are copied, since `taken` is
    // still the return value.
    for (const auto& id : taken) request.emplace_back(c.name(), id);
    if (parts->post_evict_hook) parts->post_evict_hook(std::move(request));
  }
  co_return taken;
}

// Takes out a single document and answers whether there was one to take: an empty outcome from the
// collection becomes false, not an error.
runtime::Task<Outcome<bool>> remove_or_evict_one(std::shared_ptr<const Parts> parts, TransactionHandle<WriteTxn> handle, std::string name,
                                                 DocumentId id, bool remove) {
  auto c = Documents::collection(handle.store, name);
  if (!c) co_return std::unexpected(std::move(c.error()));
  // Declared outside the block so that the id survives it; the lock ends with the block, before
  // the hook is called.
  std::optional<DocumentId> taken;
  {
    auto lock = lock_uncontended(handle, remove ? "remove" : "evict");
    if (!lock) co_return std::unexpected(std::move(lock.error()));
    Outcome<std::optional<DocumentId>> done;
    if (remove) {
      done = co_await c->remove(lock->txn(), std::move(id));
    } else {
      done = co_await c->evict(lock->txn(), std::move(id));
    }
    if (!done) co_return std::unexpected(std::move(done.error()));
    taken = std::move(*done);
  }
  // Only an eviction that took something out is reported to the hook; a removal never is on this
  // path.
  if (!remove && taken) {
    std::vector<std::pair<std::string, DocumentId>> evicted;
    evicted.emplace_back(name, *taken);
    if (parts->post_evict_hook) parts->post_evict_hook(std::move(evicted));
  }
  co_return taken.has_value();
}

// Locks the handle for the whole batch. The final `true` requests the clean-up for removals as
// well as for evictions, whereas the single-document and query paths request it for evictions
// only.
runtime::Task<Outcome<std::vector<DocumentId>>> remove_or_evict_ids(std::shared_ptr<const Parts> parts, TransactionHandle<WriteTxn> handle,
                                                                   std::string name, std::vector<DocumentId> ids,
                                                                   bool remove) {
  auto c = Documents::collection(handle.store, name);
  if (!c) co_return std::unexpected(std::move(c.error()));
  auto lock = lock_uncontended(handle, remove ? "remove" : "evict");
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  co_return co_await remove_or_evict_ids_locked(std::move(parts), *c, lock->txn(), std::move(ids), remove, true);
}

// Runs a compiled query in two stages, filtering the collection into a stream and then sorting and
// cutting it into a vector. It is a template so that it serves read and write transactions alike.
// The collection, transaction and query are references, which the awaiting coroutine keeps alive.
template <class Txn>
runtime::Task<std::expected<std::vector<Document>, SelectFailure>> select(const Collection& c, Txn& txn,
                                                                         const CompiledOlderQuery& query) {
  auto stream = co_await c.documents_filtered(txn, lume_peer_store::query::ql_document_predicate(query.filter));
  if (!stream) co_return std::unexpected(SelectFailure{false, std::move(stream.error())});
  // Copied because the query is const here, while the sort takes its terms by move.
  std::vector<ql::sorting::OrderByTerm> terms(query.order_by.begin(), query.order_by.end());
  // Whether there is a limit is passed apart from its value: no limit becomes (false, 0) and a
  // limit of zero becomes (true, 0), so the two stay distinct. A missing offset counts as 0.
  auto sorted = co_await lume_peer_store::query::query_sort_stream(std::move(*stream), std::move(terms),
                                                                   query.limit.has_value(), query.limit.value_or(0),
                                                                   query.offset.value_or(0));
  if (!sorted) {
    // The flag tells the caller that the failure belongs to the sorting. It is set only for a
    // document error raised in this stage; a failure while filtering reports false above.
    const bool sort = sorted.error().kind() == StoreError::Kind::CRDTDocumentError;
    co_return std::unexpected(SelectFailure{sort, std::move(sorted.error())});
  }
  co_return std::move(*sorted);
}

// Selects and takes out under one lock, so the documents removed are those the query found in that
// same transaction. Order, limit and offset apply as in a find: a query limited to 10 takes out at
// most 10 documents, the first ones in its order.
runtime::Task<Outcome<std::vector<DocumentId>>> remove_or_evict_matching(std::shared_ptr<const Parts> parts,
                                                                        TransactionHandle<WriteTxn> handle,
                                                                        Collection c, CompiledOlderQuery query,
                                                                        bool remove) {
  auto lock = lock_uncontended(handle, remove ? "remove" : "evict");
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  auto selected = co_await select(c, lock->txn(), query);
  // Only the store's error is passed on; whether it came from sorting is dropped, as this result
  // type has no place for it.
  if (!selected) co_return std::unexpected(std::move(selected.error().error));
  std::vector<DocumentId> ids;
  ids.reserve(selected->size());
  for (const auto& d : *selected) ids.push_back(d.id());
  // `!remove` asks for the clean-up after an eviction and not after a removal.
  co_return co_await remove_or_evict_ids_locked(std::move(parts), c, lock->txn(), std::move(ids), remove, !remove);
}

// Succeeds when the store hands out a collection for the name. It opens no transaction and
// discards the collection again, so only the error is of interest.
runtime::Task<std::expected<void, StoreFailure>> check_collection(std::shared_ptr<const Parts> parts, std::string name) {
  auto borrowed = parts->store->try_borrow_to("get a collection");
  if (!borrowed) co_return std::unexpected(StoreFailure(std::move(borrowed.error())));
  auto c = Documents::collection(**borrowed, name);
  if (!c) co_return std::unexpected(StoreFailure(std::move(c.error())));
  co_return std::expected<void, StoreFailure>{};
}

runtime::Task<std::expected<std::vector<std::string>, StoreFailure>> collection_names(std::shared_ptr<const Parts> parts) {
  auto borrowed = parts->store->try_borrow_to("get collection names");
  if (!borrowed) co_return std::unexpected(StoreFailure(std::move(borrowed.error())));
  // The names are read inside a read transaction, which needs no commit and ends with the
  // coroutine.
  auto txn = co_await (**borrowed).read_transaction();
  if (!txn) co_return std::unexpected(StoreFailure(std::move(txn.error())));
  auto names = co_await lume_peer_store::collection_names_with_transaction(*txn, false);
  if (!names) co_return std::unexpected(StoreFailure(std::move(names.error())));
  co_return std::move(*names);
}

// `action` is a text of static storage: a refusal after close keeps a view of it.
runtime::Task<std::expected<std::uint64_t, StoreFailure>> queries_hash(std::shared_ptr<const Parts> parts,
                                                                       std::vector<HashQuery> queries,
                                                                       std::string_view action) {
  auto borrowed = parts->store->try_borrow_to(action);
  if (!borrowed) co_return std::unexpected(StoreFailure(std::move(borrowed.error())));
  // The store is passed by reference out of `borrowed`, which stays in this frame until the hash
  // is ready.
  auto hash = co_await lume_peer_store::queries_hash::queries_hash(**borrowed, std::move(queries));
  if (!hash) co_return std::unexpected(StoreFailure(std::move(hash.error())));
  co_return *hash;
}

// ---- timeseries

runtime::Task<std::expected<void, TimeseriesFailure>> insert_event(const Store& store, WriteTxn& txn,
                                                                   TimeseriesEvent& args) {
  // The document is created under the store's actor id, read in the same transaction that will
  // insert the event. The steps depend on each other: actor, document, event, series collection,
  // insertion.
  auto actor = co_await store.actor_id(txn);
  if (!actor) co_return std::unexpected(TimeseriesFailure(std::move(actor.error())));
  // The id and value are passed without a move, because the id is needed again to describe a
  // failure.
  auto document = store::document::Document::new_with(args.id, *actor, args.value);
  if (!document) co_return std::unexpected(TimeseriesFailure(StoreError::crdt_document(args.id, document.error())));
  auto event = lume_peer_store::timeseries::TimeseriesEvent::from_document(args.series, std::move(*document));
  if (!event) co_return std::unexpected(TimeseriesFailure(std::move(event.error())));
  // The series collection's name carries the prefix that user collection names may not have; the
  // series name itself was checked when the event was built.
  lume_peer_store::Collection series(store, std::make_shared<const std::string>(event->collection_name()),
                                     store.registry());
  auto inserted = co_await lume_peer_store::timeseries::TimeseriesEvent::insert(std::move(*event), series, txn);
  if (!inserted) co_return std::unexpected(TimeseriesFailure(std::move(inserted.error())));
  co_return std::expected<void, TimeseriesFailure>{};
}

// Inserts an event either in the caller's transaction or, without a handle, in one of its own. The
// store is borrowed first in both cases, so a closed instance refuses the event even when a handle
// is given.
runtime::Task<std::expected<void, TimeseriesFailure>> insert_timeseries(
    std::shared_ptr<const Parts> parts, std::optional<TransactionHandle<WriteTxn>> handle, TimeseriesEvent args) {
  auto borrowed = parts->store->try_borrow_to("insert_timeseries_event");
  if (!borrowed) co_return std::unexpected(TimeseriesFailure(std::move(borrowed.error())));
  if (handle) {
    auto lock = lock_uncontended(*handle, "insert");
    // A handle that cannot be locked is reported as TransactionBusy, which keeps it apart from
    // errors of the store itself.
    if (!lock) co_return std::unexpected(TimeseriesFailure(TransactionBusy{std::move(lock.error())}));
    // Returns without a commit: the transaction belongs to the caller, on failure as on success.
    co_return co_await insert_event(handle->store, lock->txn(), args);
  }
  Store store = **borrowed;
  store_write_transaction_context::WriteTransactionContext context(
      store_write_transaction_context::TxnOriginator::user(), std::string("insert-timeseries"));
  auto txn = co_await store.write_transaction(std::move(context));
  if (!txn) co_return std::unexpected(TimeseriesFailure(std::move(txn.error())));
  // Starts out as success and is overwritten by the insertion. It is declared outside the block so
  // that the hint is gone before the transaction is moved.
  std::expected<void, TimeseriesFailure> done;
  {
    auto hint = txn->try_set_current_operation_hint("insert");
    done = co_await insert_event(store, *txn, args);
  }
  if (!done) {
    discard_write_transaction(store, std::move(*txn));
    // The failure of the insertion is returned after the discard, and the commit below is never
    // reached.
    co_return done;
  }
  auto committed = co_await lume_peer_store::sync::commit(store, std::move(*txn));
  if (!committed) co_return std::unexpected(TimeseriesFailure(std::move(committed.error())));
  co_return done;
}

}  // namespace

// Resolves a collection by name for the operations here that receive one as text. The series
// collection of a timeseries event is built directly instead, since its prefixed name would be
// refused here.
std::expected<Collection, StoreError> Documents::collection(const Store& store, std::string_view name) {
  return lume_peer_store::traits::collection(store, name);
}

runtime::Task<std::expected<void, StoreFailure>> Documents::check_collection(std::string name) const {
  // The qualifier is needed: inside the class the bare name would find this member again. The task
  // gets its own share of the parts, so it does not depend on this object staying alive.
  return session::check_collection(parts_, std::move(name));
}

runtime::Task<std::expected<std::vector<std::string>, StoreFailure>> Documents::collection_names() const {
  return session::collection_names(parts_);
}

// Looked up on each call, so a changed parameter takes effect at the next one. The default of 1024
// answers when no parameter store is registered, when the value cannot be read, or when it is not
// an unsigned integer; a configured number is returned as it is, without a range check.
std::uint64_t Documents::max_keys_per_request() const {
  auto parameters = parts_->registry.try_get<configuration::ParameterStore>();
  if (!parameters) return kDefaultMaxKeys;
  auto value = parameters->get_value("max_keys_per_request");
  if (!value) return kDefaultMaxKeys;
  return value->as_u64().value_or(kDefaultMaxKeys);
}

runtime::Task<Outcome<std::optional<Document>>> Documents::get(TransactionHandle<ReadTxn> handle,
                                                               std::string collection, DocumentId id) {
  return get_one(std::move(handle), std::move(collection), std::move(id));
}

runtime::Task<Outcome<std::optional<Document>>> Documents::get(TransactionHandle<WriteTxn> handle,
                                                               std::string collection, DocumentId id) {
  // The hint is spelled out as an optional view because the template deduces its type from this
  // argument.
  return get_one(std::move(handle), std::move(collection), std::move(id), std::optional<std::string_view>("get"));
}

// Reads several documents and returns them beside their ids. The ids come from the documents that
// were found, not from the request: asking for c and a gives a, c in both lists, and an id without
// a returned document appears in neither.
runtime::Task<Outcome<DocumentsAndIds>> Documents::find_by_ids(TransactionHandle<ReadTxn> handle,
                                                               std::string collection, std::vector<DocumentId> ids) {
  auto c = Documents::collection(handle.store, collection);
  if (!c) co_return std::unexpected(std::move(c.error()));
  auto lock = lock_uncontended(handle);
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  auto stream = co_await c->get_multiple(lock->txn(), ids);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  // The whole stream is gathered while the lock is held, since sorting needs the complete list.
  auto documents = co_await stream->collect();
  if (!documents) co_return std::unexpected(std::move(documents.error()));
  // Ascending id order, so that the i-th id is the i-th document's whatever order the read gave.
  std::sort(documents->begin(), documents->end(),
            [](const Document& a, const Document& b) { return a.id() < b.id(); });
  DocumentsAndIds out;
  for (auto& d : *documents) {
    // The id is read before the document is moved away in the next step.
    out.ids.push_back(d.id());
    out.documents.push_back(std::move(d));
  }
  co_return out;
}

std::optional<WriteStrategy> Documents::write_strategy(std::uint32_t number) {
  return lume_peer_store::collection::write_strategy_from_u32(number);
}

// The new document stays part of the caller's transaction and becomes lasting only when the caller
// commits; an error leaves the transaction open as well.
runtime::Task<Outcome<DocumentId>> Documents::insert(TransactionHandle<WriteTxn> handle, Insertion insertion) {
  auto lock = lock_uncontended(handle, "insert");
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  co_return co_await insert_in(lock->txn(), handle.store, insertion);
}

runtime::Task<std::expected<DocumentId, StoreFailure>> Documents::insert(Insertion insertion) const {
  return insert_own(parts_, std::move(insertion));
}

// Writes the documents one by one in the given order and stops at the first failure. If the second
// of three fails, the first remains written in the open transaction and the third is not tried, so
// a caller that wants all or nothing must not commit after an error. An empty list still checks
// the name and the lock.
runtime::Task<Outcome<void>> Documents::update(TransactionHandle<WriteTxn> handle, std::string collection,
                                               std::vector<Document> documents) {
  auto c = Documents::collection(handle.store, collection);
  if (!c) co_return std::unexpected(std::move(c.error()));
  auto lock = lock_uncontended(handle, "update");
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  for (auto& d : documents) {
    auto updated = co_await c->update(lock->txn(), std::move(d));
    if (!updated) co_return std::unexpected(std::move(updated.error()));
  }
  co_return Outcome<void>{};
}

runtime::Task<Outcome<bool>> Documents::remove_or_evict(TransactionHandle<WriteTxn> handle, std::string collection,
                                                        DocumentId id, bool remove) const {
  return remove_or_evict_one(parts_, std::move(handle), std::move(collection), std::move(id), remove);
}

runtime::Task<Outcome<std::vector<DocumentId>>> Documents::remove_or_evict_ids(TransactionHandle<WriteTxn> handle,
                                                                              std::string collection,
                                                                              std::vector<DocumentId> ids,
                                                                              bool remove) const {
  return session::remove_or_evict_ids(parts_, std::move(handle), std::move(collection), std::move(ids), remove);
}

// Turns query text and its options into a compiled query without touching the store. Failures of
// either step come back as display text.
std::expected<CompiledOlderQuery, std::string> Documents::compile(std::string query,
                                                                  const std::optional<QueryArguments>& arguments,
                                                                  std::span<const OrderByText> order_by,
                                                                  std::optional<std::uint64_t> limit,
                                                                  std::uint64_t offset) {
  // The arguments are worked into the text first, and `ref` is built only afterwards so that it
  // refers to the finished text. Without arguments the text is compiled as given.
  if (arguments) {
    auto prepared = ql::prepare::prepare(query, *arguments);
    if (!prepared) return std::unexpected(prepared.error().display());
    query = std::move(*prepared);
  }
  ql_compat::QueryRef ref{query, order_by, limit, offset};
  auto compiled = CompiledOlderQuery::compile_with_features(ref, kOlderQueryFeatures);
  if (!compiled) return std::unexpected(compiled.error().display());
  return std::move(*compiled);
}

// Finds inside the caller's write transaction, holding its lock until the sorted result is
// complete. A refused lock is not a sorting failure, hence the false flag.
runtime::Task<std::expected<std::vector<Document>, SelectFailure>> Documents::find(TransactionHandle<WriteTxn> handle,
                                                                                   Collection collection,
                                                                                   CompiledOlderQuery query) {
  auto lock = lock_uncontended(handle, "select");
  if (!lock) co_return std::unexpected(SelectFailure{false, std::move(lock.error())});
  co_return co_await select(collection, lock->txn(), query);
}

// Finds in a read transaction of its own. The result is a vector gathered before that transaction
// ends with the coroutine, so the caller needs neither handle nor commit.
runtime::Task<std::expected<std::vector<Document>, SelectFailure>> Documents::find(Store store, Collection collection,
                                                                                   CompiledOlderQuery query) {
  auto txn = co_await store.read_transaction();
  if (!txn) co_return std::unexpected(SelectFailure{false, std::move(txn.error())});
  co_return co_await select(collection, *txn, query);
}

runtime::Task<Outcome<std::vector<DocumentId>>> Documents::remove_or_evict_matching(TransactionHandle<WriteTxn> handle,
                                                                                   Collection collection,
                                                                                   CompiledOlderQuery query,
                                                                                   bool remove) const {
  return session::remove_or_evict_matching(parts_, std::move(handle), std::move(collection), std::move(query), remove);
}

// Prepares one query for queries_hash. Only the text is compiled, with no separate order, limit or
// offset, and only the filter is kept beside the collection's name.
std::expected<HashQuery, std::string> Documents::hash_query(std::string collection, std::string_view query) {
  ql_compat::QueryRef ref{query};
  auto compiled = ql_compat::CompiledQuery<store::query::Expression>::compile_with_features(ref, kOlderQueryFeatures);
  if (!compiled) return std::unexpected(compiled.error().display());
  return HashQuery{std::move(collection), std::move(compiled->filter)};
}

runtime::Task<std::expected<std::uint64_t, StoreFailure>> Documents::queries_hash(std::vector<HashQuery> queries,
                                                                                  std::string_view action) const {
  return session::queries_hash(parts_, std::move(queries), action);
}

// Works on the document in hand alone, so it needs neither an open store nor a transaction.
std::expected<std::uint64_t, StoreError> Documents::document_hash(const Document& document) {
  return lume_peer_store::queries_hash::hash_document(document);
}

std::string Documents::mnemonic_of(std::uint64_t hash) { return lume_peer_store::queries_hash::mnemonic_of(hash); }

bool Documents::is_encrypted() const {
  // A closed instance has no open store to ask.
  auto borrowed = parts_->store->try_borrow_to("check whether Zelto is encrypted");
  if (!borrowed) return false;
  // The cast yields null for any other kind of backend. False can thus mean a closed instance, a
  // different backend or a SQLite store that is not encrypted; only true is unambiguous.
  const auto* backend = dynamic_cast<const backend_sqlite3::Backend*>((**borrowed).backend().get());
  return backend != nullptr && backend_sqlite3::is_encrypted(*backend);
}

runtime::Task<std::expected<void, TimeseriesFailure>> Documents::insert_timeseries_event(
    std::optional<TransactionHandle<WriteTxn>> handle, TimeseriesEvent event) const {
  return insert_timeseries(parts_, std::move(handle), std::move(event));
}

}  // namespace zelto::core::session
