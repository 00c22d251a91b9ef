// Every request of the engine from registration until completion, by request id: what the
// system collection of active requests lists and the way to cancel a running request. No bound
// and no eviction; stopping or cancelling a request leaves its entry until completion removes it.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/task.h"
#include "zql/engine/caches/engine_cache.h"

namespace zelto::zql::engine::caches::cache {

// What the cache needs of a request record: a way to create one (with the creator's arguments,
// passed through), its id, its database id, and stopping it.
template <class R>
concept ActiveRequest = requires(R& r, const R& cr) {
  { cr.id() } -> std::convertible_to<std::array<std::uint8_t, 16>>;
  { cr.database_id() } -> std::convertible_to<std::string_view>;
  { r.stop() } -> std::same_as<bool>;
};

template <ActiveRequest R>
class ActiveRequestsCache {
 public:
  using Id = std::array<std::uint8_t, 16>;
  using Cache = EngineCache<Id, R>;
  using Iter = typename Cache::Iter;

  explicit ActiveRequestsCache(std::size_t capacity_hint = 32) : cache_(capacity_hint) {}

  // Creates the record (its id fresh and random) and enters it. Should the id be taken already,
  // the entry there stays and the new record is returned without being entered.
  template <class... A>
  runtime::Task<std::shared_ptr<R>> register_request(A&&... args) const {
    std::shared_ptr<R> request = R::create(std::forward<A>(args)...);
    const Id id = request->id();
    co_await cache_.insert(id, request);
    co_return request;
  }

  // Called once per request by request completion.
  runtime::Task<std::optional<std::shared_ptr<R>>> remove(Id id) const { return cache_.remove(id); }
  runtime::Task<std::optional<std::shared_ptr<R>>> get(Id id) const { return cache_.get(id); }

  // Stops the request when it is here and, given a database id, belongs to that database (byte
  // for byte). True only when its operators were running and are now told to stop.
  runtime::Task<bool> cancel_request(Id id, std::optional<std::string> database_id) const {
    auto found = co_await cache_.get(id);
    if (!found) co_return false;
    const std::shared_ptr<R>& request = *found;
    if (database_id && std::string_view(request->database_id()) != *database_id) co_return false;
    co_return request->stop();
  }

  // The entries, or those of one database; counted by walking the whole map, so entries come and
  // go as the buckets are visited.
  runtime::Task<std::uint64_t> count(std::optional<std::string> database_id) const {
    std::uint64_t n = 0;
    auto it = co_await cache_.begin_async();
    for (;;) {
      auto entry = co_await it.next();
      if (!entry) break;
      if (!database_id || std::string_view(entry->second->database_id()) == *database_id) ++n;
    }
    co_return n;
  }

  runtime::Task<Iter> begin_async() const { return cache_.begin_async(); }
  std::uint64_t len() const { return cache_.len(); }

 private:
  Cache cache_;
};

}  // namespace zelto::zql::engine::caches::cache
