// What every member of a session shares: the instance's store (until it is closed), its service
// registry, the query engine it was handed, the executor its background work runs on, and the
// inputs of each statement's store access.
#pragma once

#include <memory>
#include <string>

#include "core/store_access/core_access.h"
#include "lume_peer_store/lume_peer_store.h"
#include "service_registry/service_registry.h"
#include "shutdown/until_shutdown.h"
#include "utils/task_executor.h"
#include "zql/engine/engine.h"

namespace zelto::core::session {

using Store = lume_peer_store::lume_peer_store::LumePeerStore;
using Arguments = zql::access::StoreAccess::Arguments;

struct Parts {
  // Emptied when the instance closes: every call after that is refused.
  std::shared_ptr<const shutdown::UntilShutdown<Store>> store;
  service_registry::ServiceRegistry registry;
  std::shared_ptr<const zql::engine::Engine> engine;
  utils::TaskExecutor executor;
  // The application the statements' requests are recorded under; null for the store access's own.
  std::shared_ptr<const std::string> app_id;
  // Called after an EVICT with what it removed; empty for none.
  store_access::PostEvictHook post_evict_hook;
};

}  // namespace zelto::core::session
