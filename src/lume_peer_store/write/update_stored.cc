/*
 * Reads the stored document, tombstone included, lets the caller's change work on a copy of it or
 * on a new empty document, and upserts the result through the same access. What was read also
 * decides the write strategy, so the read, the change and the write belong to one transaction.
 */
#include "lume_peer_store/write/update_stored.h"

#include "logging/panic.h"
#include "lume_peer_store/write/collection_write.h"
#include "lume_peer_store/write/collection_write_access.h"

namespace zelto::lume_peer_store::collection {

runtime::Task<store::error::Result<bool>> update_stored(WriteAccess& access, const types::DocumentId& id,
                                                        const StoredChange& change) {
  auto stored = co_await access.get_with_tombstone(id);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  auto state = stored_state_of(*stored);
  if (!state) co_return std::unexpected(std::move(state.error()));
  const bool live = *state == StoredState::Live;
  // The change's operations go under the local actor, as the write would stamp them anyway.
  auto actor = co_await access.actor_id();
  if (!actor) co_return std::unexpected(std::move(actor.error()));
  std::optional<store::document::Document> given;
  if (live) {
    // A copy, because the stored version is still needed below as the previous state for the trace
    // request and the upsert.
    given = **stored;
    if (auto stamped = stamp_local_actor(*given, *actor, access.site_id()); !stamped) {
      co_return std::unexpected(std::move(stamped.error()));
    }
  } else {
    auto fresh = store::document::Document::new_with(id, *actor, types::Value::object());
    if (!fresh) co_return std::unexpected(store::error::Error::crdt_document(id, std::move(fresh.error())));
    given = std::move(*fresh);
  }
  auto changed = change(std::move(*given));
  // This function has written nothing up to here, so a declined change ends without an upsert.
  if (!changed) co_return false;
  if (changed->id() != id) zelto::panic("a stored change keeps the document id");
  auto author = changed->crdt().actor_id();
  AuthoredDocument authored{std::move(*changed), author ? std::optional(*author) : std::nullopt};
  // Has to come before the upsert call, which moves both the new document and the stored version
  // away.
  auto trace = trace_request_for(access, authored, *stored ? &**stored : nullptr);
  // UpdateDifferent writes over the live version without a merge, since the copy already holds its
  // history. UpdateAll merges with a tombstone, and writes directly when nothing is stored.
  const WriteStrategy strategy = live ? WriteStrategy::UpdateDifferent : WriteStrategy::UpdateAll;
  auto written =
      co_await upsert_with_strategy(access, std::move(authored.document), std::move(*stored), std::move(trace), strategy);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return true;
}

runtime::Task<store::error::Result<bool>> update_stored(const Collection& collection,
                                                        transaction::WriteTransaction& txn,
                                                        const types::DocumentId& id, const StoredChange& change) {
  StoreWriteAccess access(collection, txn);
  co_return co_await update_stored(access, id, change);
}

}  // namespace zelto::lume_peer_store::collection
