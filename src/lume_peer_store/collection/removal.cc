// Removal: a removed document stays in its table as a tombstone, a CRDT state that records the
// removal, so that it merges with concurrent changes on other peers and reaches them through
// replication like any other change. (Eviction, by contrast, drops the row locally and writes
// nothing that replicates.)
#include "lume_peer_store/collection/collection_access.h"
#include "lume_peer_store/write/collection_write.h"

namespace zelto::lume_peer_store::collection {

runtime::Task<StoreResult<std::optional<types::DocumentId>>> remove(WriteAccess& access, types::DocumentId id) {
  auto read = co_await access.get_with_tombstone(id);
  if (!read) co_return std::unexpected(std::move(read.error()));
  std::optional<Document> live;
  if (*read) {
    auto state = stored_state_of(*read);
    if (!state) co_return std::unexpected(std::move(state.error()));
    if (*state == StoredState::Live) live = std::move(*read);
  }

  bool removed = false;
  if (live) {
    // A second handle: the first keeps the version as read, the tombstone gets its own copy.
    Document tombstone = *live;
    if (auto deleted = tombstone.as_crdt_mut().delete_document(); !deleted) {
      co_return std::unexpected(store::error::Error::crdt_document(id, std::move(deleted.error())));
    }
    auto author = tombstone.crdt().actor_id();
    AuthoredDocument authored{std::move(tombstone), author ? std::optional(*author) : std::nullopt};
    auto trace = trace_request_for(access, authored, &*live);
    auto written = co_await upsert_with_strategy(access, std::move(authored.document), std::move(live),
                                                 std::move(trace), WriteStrategy::UpdateAll);
    if (!written) co_return std::unexpected(std::move(written.error()));
    removed = true;
  }

  // Cleared whether or not a document was removed: a suppressed id with no row loses its mark.
  if (auto cleared = co_await access.clear_suppressed_doc_flag(id); !cleared) {
    co_return std::unexpected(std::move(cleared.error()));
  }
  if (!removed) co_return std::optional<types::DocumentId>();
  co_return std::optional(std::move(id));
}

runtime::Task<std::vector<StoreResult<std::optional<types::DocumentId>>>> remove_ids(
    WriteAccess& access, std::vector<types::DocumentId> ids) {
  std::vector<StoreResult<std::optional<types::DocumentId>>> results;
  results.reserve(ids.size());
  for (auto& id : ids) {
    results.push_back(
        co_await detail::in_operation_span(detail::operation_span("remove"), [&] { return remove(access, std::move(id)); }));
  }
  co_return results;
}

}  // namespace zelto::lume_peer_store::collection
