#pragma once
// What the write path of one collection needs of the store and of the write transaction it runs
// in, gathered in one interface so that the write rules (collection_write, batched_write,
// removal) are written once against it.
//
// StoreWriteAccess (collection_write_access.h) implements it over the store and its write
// transaction; tests implement it over a bare backend transaction. Each member names the store
// operation it stands for.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "crdt/causal/actor_id.h"
#include "crdt/causal/dot.h"
#include "runtime/task.h"
#include "store/document.h"
#include "store/error.h"
#include "store/event.h"
#include "store_backend/backend.h"
#include "types/ids/document_id.h"

namespace zelto::configuration {
class ParameterStore;
}

namespace zelto::lume_peer_store::collection {

class ZqlIndexCache;
class WriteParameters;
struct AuthoredDocument;

class WriteAccess {
 public:
  template <class T>
  using Result = std::expected<T, store::error::Error>;
  using Document = store::document::Document;

  virtual ~WriteAccess() = default;

  // The collection's shared, validated name.
  virtual const store::event::SharedName& collection() const = 0;

  // ---- the store
  // The store's site id (the first half of the actor ids it writes with).
  virtual std::uint64_t site_id() const = 0;
  // LumePeerStore::actor_id: the site id with the transaction's epoch.
  virtual runtime::Task<Result<crdt::ActorId>> actor_id() = 0;
  // actor_id from a plain call, where it needs no read: none otherwise (the default).
  virtual std::optional<Result<crdt::ActorId>> actor_id_now() { return std::nullopt; }
  // The instance's parameter store (a registry without one is a broken invariant).
  virtual const configuration::ParameterStore& parameters() const = 0;
  // The parameters every write reads, watched once for the store (write_parameters.h); never
  // empty.
  virtual const std::shared_ptr<const WriteParameters>& write_parameters() = 0;
  // The store's cache of ZQL index definitions.
  virtual ZqlIndexCache& index_cache() = 0;
  // Backend::max_batch_size.
  virtual std::uint64_t max_batch_size() const = 0;
  // LumePeerStore::ensure_collection_table: the collection's table, created when absent.
  virtual runtime::Task<Result<store_backend::Table>> ensure_collection_table() = 0;
  // ensure_collection_table from a plain call where the table is there and known without asking;
  // none (the default) otherwise.
  virtual std::optional<store_backend::Table> collection_table_now() { return std::nullopt; }
  // LumePeerStore::clear_suppressed_doc_flag.
  virtual runtime::Task<Result<void>> clear_suppressed_doc_flag(const types::DocumentId& id) = 0;

  // ---- the write transaction
  // The backend write transaction; a store transaction without it is a broken invariant
  // ("backend transaction is present").
  virtual store_backend::WriteTransaction& backend() = 0;
  // The transaction id (the commit id).
  virtual std::uint64_t transaction_id() const = 0;
  // Transaction::mark_collection_changed for this collection.
  virtual void mark_collection_changed() = 0;
  // MonotonicSenderGuard::send; what the send reports is dropped. A transaction without its
  // sender guard is a broken invariant ("monotonic_sender should be present").
  virtual runtime::Task<void> send_event(store::event::ModificationEvent event) = 0;
  // The events of a batch of writes, in order, as MonotonicSenderGuard::send_run sends them.
  virtual runtime::Task<void> send_events(std::vector<store::event::ModificationEvent> events) = 0;
  // send_events from a plain call: none when they all went without a wait, the task that sends
  // the rest otherwise. Either way `events` is left to the caller, taken or not. The default is
  // send_events' own task.
  virtual std::optional<runtime::Task<void>> send_events_now(std::vector<store::event::ModificationEvent>& events) {
    return send_events(std::exchange(events, {}));
  }

  // ---- reads of the collection
  // Collection::get_with_tombstone.
  virtual runtime::Task<Result<std::optional<Document>>> get_with_tombstone(const types::DocumentId& id) = 0;
  // Collection::get_multiple_with_tombstone: the stored documents among `ids`, tombstones
  // included, in no particular order, each found id once. The default reads one id at a time;
  // the store's access answers with one multi-read.
  virtual runtime::Task<Result<std::vector<Document>>> get_multiple_with_tombstone(
      std::span<const types::DocumentId> ids);
  // Collection::get_multiple: the live documents among `ids`, in no particular order, each found
  // id once. The default reads one id at a time and leaves tombstones out; the store's access
  // answers with one multi-read that never decodes a tombstone row.
  virtual runtime::Task<Result<std::vector<Document>>> get_multiple(std::span<const types::DocumentId> ids);

  // ---- propagation tracing
  // TransactionPropagationTraceState::can_trace_collection, asked once per batch operation. The
  // default leaves the decision to can_trace_document.
  virtual bool can_trace_collection() { return true; }
  // Whether the transaction's trace state is the write form and lets this change be traced
  // (TransactionPropagationTraceState::can_trace_document).
  virtual bool can_trace_document(const AuthoredDocument& doc) = 0;
  // Collection::maybe_trace_change's last step: UncommittedTraceTracker::try_trace on the
  // transaction's trace list with the local peer's key (local_peer.h; the empty key without
  // one).
  virtual void try_trace(const types::DocumentId& id, const crdt::Dot& dot) = 0;
};

}  // namespace zelto::lume_peer_store::collection
