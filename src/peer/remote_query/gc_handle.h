// How evictions made by statements of other peers reach the replication garbage collector: the
// remote query service gives a copy of this handle to every access it builds, and the access
// hands over what it evicted without waiting for the clean-up.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "configuration/store.h"
#include "peer/tasks/gc/garbage_collector.h"
#include "shutdown/until_shutdown.h"
#include "types/ids/document_id.h"

namespace zelto::peer::remote_query {

class GarbageCollectorHandle {
 public:
  using Cell = shutdown::UntilShutdown<tasks::gc::GarbageCollector>;

  GarbageCollectorHandle(std::shared_ptr<const Cell> collector, std::shared_ptr<const configuration::ParameterStore> params)
      : collector_(std::move(collector)), params_(std::move(params)) {}

  // Queues the clean-up after the evictions of (collection, document id) pairs, for every
  // application, unless `disable_replication_gc_on_evict` is set. Never waits; after the
  // collector's cell was shut down the list is dropped with a debug line.
  void enqueue_post_evict_doc_sync_gc(std::vector<std::pair<std::string, types::DocumentId>> evicted) const;

 private:
  std::shared_ptr<const Cell> collector_;
  std::shared_ptr<const configuration::ParameterStore> params_;
};

}  // namespace zelto::peer::remote_query
