/*
 * Creates a spawner and a requester that share one atomic flag, initially false.
 */
#include "deferred_spawn/deferred_spawn.h"

namespace zelto::deferred_spawn {

std::pair<DeferredSpawner, SpawnRequester> DeferredSpawner::create() {
  auto request = std::make_shared<std::atomic<bool>>(false);
  return {DeferredSpawner(request), SpawnRequester(request)};
}

}  // namespace zelto::deferred_spawn
