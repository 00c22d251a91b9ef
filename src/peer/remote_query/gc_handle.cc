/*
 * Turns a list of evicted documents into one fire-and-forget job for the garbage collector,
 * provided that a parameter allows it and the collector can still be borrowed.
 */
#include "peer/remote_query/gc_handle.h"

#include "logging/log.h"

namespace zelto::peer::remote_query {

namespace {
constexpr std::string_view kTarget = "zelto_peer::remote_query::service";
}

void GarbageCollectorHandle::enqueue_post_evict_doc_sync_gc(
    std::vector<std::pair<std::string, types::DocumentId>> evicted) const {
  if (params_->get<bool>("disable_replication_gc_on_evict")) return;
  // The borrow stays in gc until the job is enqueued.
  auto gc = collector_->try_borrow_to("fire-and-forget replication gc task");
  if (!gc) {
    ZLOG_DEBUG(kTarget, "Failed to borrow garbage collector for post-evict GC: " + gc.error().debug_string());
    return;
  }
  (*gc)->enqueue_fire_and_forget(tasks::gc::GCMode::all_apps().with_eviction_cleanup(std::move(evicted)));
}

}  // namespace zelto::peer::remote_query
