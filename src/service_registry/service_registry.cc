#include "service_registry/service_registry.h"

#include <fmt/format.h>

#include "logging/panic.h"
#include "runtime/random_seed.h"

namespace zelto::service_registry {

namespace detail {

Shared::Shared() : seed(runtime::random_seed()) {}

Shard& Shared::shard_for(const TypeKey& key) noexcept {
  // A seeded mix of the type's hash, so which services share a shard differs between maps.
  std::uint64_t h = (static_cast<std::uint64_t>(key.hash) ^ seed) * 0x9e3779b97f4a7c15ULL;
  return shards[(h >> 60) % kShardCount];
}

void missing_service(std::string_view name) {
  zelto::panic(fmt::format("no {} service has been registered", name));
}

void wrong_service_type(std::string_view name) {
  zelto::panic(fmt::format("the registered {} service is of another type", name));
}

}  // namespace detail

ServiceRegistry::ServiceRegistry() : shared_(std::make_shared<detail::Shared>()) {}

Task<Residue> ServiceRegistry::shutdown() const {
  // Holds the map alive for the whole walk, whatever happens to this handle.
  std::shared_ptr<detail::Shared> shared = shared_;
  ServiceResidues residues;
  for (detail::Shard& shard : shared->shards) {
    // The shard's entries are taken under its read lock and shut down after it is released:
    // the lock is bound to a thread and the walk may resume on another worker, and a service
    // whose shutdown registers into the same shard must not wait for itself. Entries are never
    // removed, so the taken references stay the registered objects.
    std::vector<std::shared_ptr<AnyService>> services;
    {
      std::shared_lock lock(shard.mutex);
      services.reserve(shard.map.size());
      for (const auto& [key, service] : shard.map) services.push_back(service);
    }
    for (const std::shared_ptr<AnyService>& service : services) {
      residues.results.push_back(co_await service->shutdown());
    }
  }
  co_return Residue::hold(std::move(residues));
}

}  // namespace zelto::service_registry
