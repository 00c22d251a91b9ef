/*
 * Answers the write rules' questions by forwarding them: the short ones inline from the collection
 * or the transaction, the others through the store. An access owns neither of the two, so it is
 * built for one operation and must not outlive them.
 */
#pragma once
// The write path's view (WriteAccess) of a collection of the store and of the store's write
// transaction: what Collection's write operations hand to the write rules.
#include <memory>

#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/collection/zql_index_definitions.h"
#include "lume_peer_store/transaction.h"
#include "lume_peer_store/write/write_seams.h"
#include "runtime/task.h"

namespace zelto::lume_peer_store::collection {

// Everything but send_events_waking overrides WriteAccess, so that one can be called just by code
// that holds this concrete type, not by the write rules that see the interface.
class StoreWriteAccess final : public WriteAccess {
 public:
  StoreWriteAccess(const Collection& collection, transaction::WriteTransaction& txn);

  const store::event::SharedName& collection() const override { return collection_.shared_name(); }
  std::uint64_t site_id() const override;
  runtime::Task<Result<crdt::ActorId>> actor_id() override;
  std::optional<Result<crdt::ActorId>> actor_id_now() override;
  const configuration::ParameterStore& parameters() const override;
  const std::shared_ptr<const WriteParameters>& write_parameters() override;
  ZqlIndexCache& index_cache() override;
  std::uint64_t max_batch_size() const override;
  runtime::Task<Result<store_backend::Table>> ensure_collection_table() override;
  std::optional<store_backend::Table> collection_table_now() override;
  runtime::Task<Result<void>> clear_suppressed_doc_flag(const types::DocumentId& id) override;
  store_backend::WriteTransaction& backend() override { return txn_.backend(); }
  std::uint64_t transaction_id() const override { return txn_.id(); }
  // Passes the shared name, so the transaction can hold on to the name without a copy of its text.
  void mark_collection_changed() override { txn_.mark_collection_changed(collection_.shared_name()); }
  runtime::Task<void> send_event(store::event::ModificationEvent event) override;
  runtime::Task<void> send_events(std::vector<store::event::ModificationEvent> events) override;
  // Takes the vector by reference, unlike send_events, because it moves the events out before it
  // returns.
  std::optional<runtime::Task<void>> send_events_now(std::vector<store::event::ModificationEvent>& events) override;
  // send_events for one of the many runs a transaction sends before its end: the run wakes the
  // receivers itself (MonotonicSenderGuard::send_run).
  runtime::Task<void> send_events_waking(std::vector<store::event::ModificationEvent> events);
  runtime::Task<Result<std::optional<Document>>> get_with_tombstone(const types::DocumentId& id) override;
  runtime::Task<Result<std::vector<Document>>> get_multiple_with_tombstone(
      std::span<const types::DocumentId> ids) override;
  runtime::Task<Result<std::vector<Document>>> get_multiple(std::span<const types::DocumentId> ids) override;
  bool can_trace_collection() override;
  bool can_trace_document(const AuthoredDocument& doc) override;
  void try_trace(const types::DocumentId& id, const crdt::Dot& dot) override;

 private:
  // Both are borrowed and must outlive the access and the tasks it hands out, which go on using
  // them after the call.
  const Collection& collection_;
  transaction::WriteTransaction& txn_;
  // Null until the first call of parameters(), then kept for the life of the access.
  std::shared_ptr<configuration::ParameterStore> parameters_;
};

}  // namespace zelto::lume_peer_store::collection
