/*
 * Connects the write rules, free functions over the abstract WriteAccess, to a real collection and
 * its open write transaction. Collection's write operations build a short-lived StoreWriteAccess
 * in their own frame and pass it by reference to the free function of the same name, so it lives
 * until that function is done. The access buffers no rows or events: reads, flags and tables go
 * through the collection and its store, events through the transaction's monotonic sender, traces
 * through the transaction's propagation state. Whatever has to last between two calls, as in a
 * batched write, is held by the caller.
 */
#include "lume_peer_store/write/collection_write_access.h"

#include "configuration/store.h"
#include "lume_peer_store/collection/collection_access.h"
#include "lume_peer_store/write/batched_write.h"
#include "lume_peer_store/write/collection_write.h"
#include "lume_peer_store/write/local_peer.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/propagation.h"
#include "lume_peer_store/state.h"
#include "lume_peer_store/tables/store_caches.h"
#include "service_registry/service_registry.h"
#include "store_backend/backend.h"

// The registry names a service in the message of a failed look-up; the parameter store carries no
// name of its own.
template <>
struct zelto::service_registry::ServiceName<zelto::configuration::ParameterStore> {
  static constexpr std::string_view value = "zelto_configuration::store::ParameterStore";
};

namespace zelto::lume_peer_store::collection {

using detail::in_operation_span;
using detail::operation_span;

using store::error::Error;

namespace {

// Reads a stream of documents to its end; the first item that fails fails the read.
runtime::Task<WriteAccess::Result<std::vector<WriteAccess::Document>>> collect_documents(
    WriteAccess::Result<DocumentStream> stream) {
  // A stream that could not be opened ends here with its own error, so the callers can pass the
  // result of the opening straight in.
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  std::vector<WriteAccess::Document> found;
  // next() gives an optional around a Result: an empty optional is the end of the stream, an error
  // inside it a failed read. Hence the two dereferences before a document is reached.
  while (auto item = co_await stream->next()) {
    // The documents read so far are dropped with the frame; a caller gets the full list or an
    // error, not a part.
    if (!*item) co_return std::unexpected(std::move(item->error()));
    found.push_back(std::move(**item));
  }
  co_return found;
}

}  // namespace

StoreWriteAccess::StoreWriteAccess(const Collection& collection, transaction::WriteTransaction& txn)
    : collection_(collection), txn_(txn) {}

std::uint64_t StoreWriteAccess::site_id() const { return collection_.store().site_id(); }

runtime::Task<WriteAccess::Result<crdt::ActorId>> StoreWriteAccess::actor_id() {
  co_return co_await collection_.store().actor_id(txn_);
}

// std::nullopt says that the actor cannot be had without a read, not that something failed;
// actor_id() is the way that can wait for one.
std::optional<WriteAccess::Result<crdt::ActorId>> StoreWriteAccess::actor_id_now() {
  auto actor = ::zelto::lume_peer_store::lume_peer_store::actor_id_without_read(*collection_.store().state(), txn_);
  if (!actor) return std::nullopt;
  return Result<crdt::ActorId>(std::move(*actor));
}

const configuration::ParameterStore& StoreWriteAccess::parameters() const {
  // The method is const but fills the field on its first call, hence the cast; this is defined as
  // long as the access itself is not declared const. Later calls skip the registry.
  if (!parameters_) {
    // A registry without a parameter store ends the process (ServiceRegistry::get).
    const_cast<StoreWriteAccess*>(this)->parameters_ = collection_.services().get<configuration::ParameterStore>();
  }
  return *parameters_;
}

// Gives a reference to the pointer in the store's state, so a look costs no reference count. A
// caller that must keep the values copies the shared_ptr.
const std::shared_ptr<const WriteParameters>& StoreWriteAccess::write_parameters() {
  return collection_.store().state()->write_parameters;
}

// The cache is the store's, so the accesses built for separate writes share it.
ZqlIndexCache& StoreWriteAccess::index_cache() { return *collection_.store().caches().indexes; }

std::uint64_t StoreWriteAccess::max_batch_size() const { return collection_.store().backend()->max_batch_size(); }

// A plain call that gives the store's task: the name and the transaction outlive the await.
runtime::Task<WriteAccess::Result<store_backend::Table>> StoreWriteAccess::ensure_collection_table() {
  return ::zelto::lume_peer_store::ensure_collection_table(collection_.store().caches(), txn_, collection_.name());
}

// Answers from the transaction's backend and the name, without a task; nullopt leaves the caller
// to await ensure_collection_table().
std::optional<store_backend::Table> StoreWriteAccess::collection_table_now() {
  return collection_tables::collection_table_now(txn_.backend(), collection_.name());
}

runtime::Task<WriteAccess::Result<void>> StoreWriteAccess::clear_suppressed_doc_flag(const types::DocumentId& id) {
  // Whatever the store reports on success is dropped; the write rules learn just whether the
  // clearing failed.
  auto cleared = co_await collection_.store().clear_suppressed_doc_flag(txn_, collection_.name(), id);
  if (!cleared) co_return std::unexpected(std::move(cleared.error()));
  co_return Result<void>();
}

runtime::Task<void> StoreWriteAccess::send_event(store::event::ModificationEvent event) {
  // A closed channel hands the event back; the write stands whatever the send reports.
  (void)co_await txn_.monotonic_sender().send(store::event::DatabaseEvent(std::move(event)));
}

namespace {

// Takes the events by value, so they live in the coroutine's frame across the awaits, whatever
// becomes of the caller's vector. The transaction is held by reference and must outlive the task.
// No events means no send: the loop of the short branch then runs zero times.
runtime::Task<void> send_events_as_run(transaction::WriteTransaction& txn,
                                       std::vector<store::event::ModificationEvent> events, bool wake) {
  // A single write's event goes in alone, without the run's vector.
  if (events.size() <= 1) {
    for (auto& event : events) (void)co_await txn.monotonic_sender().send(store::event::DatabaseEvent(std::move(event)));
    co_return;
  }
  std::vector<store::event::DatabaseEvent> run;
  run.reserve(events.size());
  // The order of the vector is the order of the run, so receivers see the modifications as they
  // were written.
  for (auto& event : events) run.emplace_back(std::move(event));
  co_await txn.monotonic_sender().send_run(std::move(run), wake);
}

}  // namespace

// No coroutine itself: it moves the events into the helper's task and returns that, so nothing of
// this call needs to survive until the await.
runtime::Task<void> StoreWriteAccess::send_events(std::vector<store::event::ModificationEvent> events) {
  return send_events_as_run(txn_, std::move(events), false);
}

// The flag has an effect from two events on; a single event goes through send(), which does not
// take it.
runtime::Task<void> StoreWriteAccess::send_events_waking(std::vector<store::event::ModificationEvent> events) {
  return send_events_as_run(txn_, std::move(events), true);
}

// Tries to get the events out without a coroutine. nullopt means there is nothing left to do; a
// returned task holds the events and has to be awaited, or they are not sent. After a single event
// the caller's vector still has its one moved-from element, so it must be cleared before it is
// used again.
std::optional<runtime::Task<void>> StoreWriteAccess::send_events_now(std::vector<store::event::ModificationEvent>& events) {
  // The exchange leaves the caller's vector empty, so the same run cannot go out twice.
  if (events.size() > 1) return send_events(std::exchange(events, {}));
  if (events.empty()) return std::nullopt;
  // send_event's steps: a full channel leaves the recorded event to the wait for room.
  store::event::DatabaseEvent event(std::move(events.front()));
  // Handed to try_send_now and then to send_waiting, so both steps work with one start time.
  time::Instant start;
  auto& guard = txn_.monotonic_sender();
  // On false the event must still be whole, as the task below takes it over for the waiting send.
  if (guard.try_send_now(event, start)) return std::nullopt;
  // The lambda captures nothing on purpose: its closure is a temporary that is gone when this
  // statement ends, while a coroutine's parameters are moved into its frame. The guard remains a
  // reference into the transaction, which must therefore outlive the task.
  return [](sender::MonotonicSenderGuard& g, store::event::DatabaseEvent e, time::Instant t) -> runtime::Task<void> {
    (void)co_await g.send_waiting(std::move(e), t);
  }(guard, std::move(event), start);
}

// The outer Result tells whether the read worked, the optional inside whether there is a version,
// a tombstone included.
runtime::Task<WriteAccess::Result<std::optional<WriteAccess::Document>>> StoreWriteAccess::get_with_tombstone(
    const types::DocumentId& id) {
  co_return co_await collection_.get_with_tombstone(txn_, id);
}

runtime::Task<WriteAccess::Result<std::vector<WriteAccess::Document>>> StoreWriteAccess::get_multiple_with_tombstone(
    std::span<const types::DocumentId> ids) {
  // Two awaits: the inner one opens the stream, the outer one drains it. ids is a view, so its
  // storage must stay in place until the task has ended.
  co_return co_await collect_documents(co_await collection_.get_multiple_with_tombstone(txn_, ids));
}

runtime::Task<WriteAccess::Result<std::vector<WriteAccess::Document>>> StoreWriteAccess::get_multiple(
    std::span<const types::DocumentId> ids) {
  co_return co_await collect_documents(co_await collection_.get_multiple(txn_, ids));
}

bool StoreWriteAccess::can_trace_collection() {
  return txn_.propagation_trace_state().can_trace_collection(collection_.name());
}

// The id alone decides beside the collection's name; the author and the content are not looked at
// here.
bool StoreWriteAccess::can_trace_document(const AuthoredDocument& doc) {
  return txn_.propagation_trace_state().can_trace_document(collection_.name(), doc.document.id());
}

// Records the dot under the collection's name and the document's id, with the local peer's key as
// it is at this moment. The outcome of try_trace is dropped, so a trace that is not taken does not
// disturb the write.
void StoreWriteAccess::try_trace(const types::DocumentId& id, const crdt::Dot& dot) {
  // The identity source lives above the store: the instance registers its reader of the local
  // peer's key. Without one (a store opened on its own) the key is the empty one.
  base::PeerPubkey local_peer;
  // try_get, unlike the get in parameters(), leaves the process running when the service is
  // absent.
  if (auto key = collection_.services().try_get<LocalPeerKey>()) local_peer = key->current();
  (void)txn_.propagation_trace_state().traces_mut_or_init().try_trace(collection_.name(), id, dot, local_peer);
}

// ---- Collection's write operations

runtime::Task<Collection::Result<void>> Collection::write(transaction::WriteTransaction& txn, Document doc,
                                                          const Document* previous) const {
  StoreWriteAccess access(*this, txn);
  // The namespace is spelled out because a plain write would find this member function first; the
  // same holds for the calls below. previous is borrowed and must outlive the await; null stands
  // for no earlier version.
  co_return co_await collection::write(access, std::move(doc), previous);
}

runtime::Task<Collection::Result<types::DocumentId>> Collection::insert(transaction::WriteTransaction& txn,
                                                                        Document doc) const {
  StoreWriteAccess access(*this, txn);
  // The callback builds the task, so in_operation_span settles when that happens. It may capture
  // by reference because this frame, with access and doc in it, stays suspended until the await
  // ends.
  co_return co_await in_operation_span(operation_span("insert"), [&] { return collection::insert(access, std::move(doc)); });
}

runtime::Task<Collection::Result<void>> Collection::update(transaction::WriteTransaction& txn, Document doc) const {
  StoreWriteAccess access(*this, txn);
  co_return co_await in_operation_span(operation_span("update"), [&] { return collection::update(access, std::move(doc)); });
}

runtime::Task<Collection::Result<types::DocumentId>> Collection::insert_value_with_strategy(
    transaction::WriteTransaction& txn, types::DocumentId id, types::Value value, WriteStrategy strategy) const {
  StoreWriteAccess access(*this, txn);
  // The callback moves id and value out of this frame, so it can be called just once.
  co_return co_await in_operation_span(operation_span("insert_value_with_strategy"), [&] { return collection::insert_value_with_strategy(access, std::move(id), std::move(value), strategy); });
}

runtime::Task<Collection::Result<void>> Collection::upsert_with_strategy(transaction::WriteTransaction& txn,
                                                                         Document doc, std::optional<Document> stored,
                                                                         std::optional<TraceRequest> trace,
                                                                         WriteStrategy strategy) const {
  StoreWriteAccess access(*this, txn);
  // The stored version is owned here and moved on, unlike the borrowed pointer that write() takes.
  co_return co_await collection::upsert_with_strategy(access, std::move(doc), std::move(stored), std::move(trace),
                                                      strategy);
}

runtime::Task<Collection::Result<AuthoredDocument>> Collection::new_doc_from_value(transaction::WriteTransaction& txn,
                                                                                  types::DocumentId id,
                                                                                  const types::Value& value,
                                                                                  WriteStrategy strategy) const {
  StoreWriteAccess access(*this, txn);
  // value is a reference all the way down, so the caller keeps it alive until the task ends; id is
  // moved in.
  co_return co_await in_operation_span(operation_span("new_doc_from_value"), [&] { return collection::new_doc_from_value(access, std::move(id), value, strategy); });
}

// Needs no task, since the tracing calls of the access are plain functions; the access can go when
// this returns.
void Collection::maybe_trace_change(transaction::WriteTransaction& txn, const std::optional<TraceRequest>& request) const {
  StoreWriteAccess access(*this, txn);
  collection::maybe_trace_change(access, request);
}

runtime::Task<Collection::Result<std::optional<types::DocumentId>>> Collection::remove(
    transaction::WriteTransaction& txn, types::DocumentId id) const {
  StoreWriteAccess access(*this, txn);
  // The optional tells a removal from a no-op: the id when a document was removed, empty when
  // there was none.
  co_return co_await in_operation_span(operation_span("remove"), [&] { return collection::remove(access, std::move(id)); });
}

// There is no error for the call as a whole: each entry has its own Result, and the caller has to
// look through them.
runtime::Task<std::vector<Collection::Result<std::optional<types::DocumentId>>>> Collection::remove_ids(
    transaction::WriteTransaction& txn, std::vector<types::DocumentId> ids) const {
  StoreWriteAccess access(*this, txn);
  co_return co_await in_operation_span(operation_span("remove_ids"), [&] { return collection::remove_ids(access, std::move(ids)); });
}

// First step of a batched write: prepare once, accumulate once per document, finish once, all on
// the same transaction. Each step builds a new access, so the thresholds travel in the
// PreparedBatchedWrite and the rows and events still held back in the BatchedWriteState, both
// owned by the caller.
runtime::Task<Collection::Result<PreparedBatchedWrite>> Collection::prepare_batched_write(
    transaction::WriteTransaction& txn) const {
  StoreWriteAccess access(*this, txn);
  co_return co_await collection::prepare_batched_write(access);
}

runtime::Task<Collection::Result<Collection::Document>> Collection::accumulate_write(
    const crdt::ActorId& local_actor, Document doc, const Document* previous, transaction::WriteTransaction& txn,
    const PreparedBatchedWrite& prepared, BatchedWriteState& state) const {
  StoreWriteAccess access(*this, txn);
  co_return co_await collection::accumulate_write(local_actor, std::move(doc), previous, access, prepared, state);
}

// Has to run before the commit: events held back in state are sent from here, and they belong
// between the transaction's Started and its Committed.
runtime::Task<Collection::Result<void>> Collection::finish_batched_write(const PreparedBatchedWrite& prepared,
                                                                         BatchedWriteState& state,
                                                                         transaction::WriteTransaction& txn,
                                                                         bool mark_changed) const {
  StoreWriteAccess access(*this, txn);
  co_return co_await collection::finish_batched_write(prepared, state, access, mark_changed);
}

}  // namespace zelto::lume_peer_store::collection
