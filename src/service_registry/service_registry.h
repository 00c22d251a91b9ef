#pragma once
// The type-keyed registry of an instance's shared services.
//
// Each instance has one registry holding at most one object per service type. Components that
// need a service several subsystems share (the task executor, the parameter store, the query
// engine, ...) look it up by type instead of being handed it through every constructor. The
// registry is a cheap handle: copies share one map.
//
// A service type names itself through a constant qualified name, the text `get` prints when the
// service is missing:
//
//   class ParameterStore {
//    public:
//     static constexpr std::string_view kServiceName = "zelto_configuration::store::ParameterStore";
//     Task<Residue> shutdown() const;   // or any type zelto::shutdown::shutdown_of accepts
//   };
//
// (a type that cannot carry the member specialises ServiceName<T> instead).
//
// Entries are never removed. Shutting the registry down shuts every service down, one at a
// time, and leaves them all registered: lookups keep working and a further shutdown shuts every
// service down again (a registry is reached through many owners while an instance closes).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "runtime/task.h"
#include "shutdown/residue.h"
#include "shutdown/shutdown.h"

namespace zelto::service_registry {

using runtime::Task;
using shutdown::Residue;

// The qualified name of a service type; specialise for a type that has no kServiceName member.
template <class T>
struct ServiceName {
  static constexpr std::string_view value = T::kServiceName;
};

template <class T>
[[nodiscard]] constexpr std::string_view service_name() {
  return ServiceName<T>::value;
}

// A registration whose type was already present.
struct DuplicateService {
  [[nodiscard]] static std::string_view message() noexcept {
    return "a service of this type was already registered";
  }
  [[nodiscard]] static std::string_view debug_string() noexcept { return "DuplicateService"; }
  bool operator==(const DuplicateService&) const = default;
};

// The interface of every stored object: its type identity and its shutdown.
class AnyService : public shutdown::Shutdown {
 public:
  [[nodiscard]] virtual const std::type_info& type_id() const noexcept = 0;
};

// The registry's shutdown residue: every service's own result, in the order they were shut
// down, empty ones included. Always present, also for an empty registry.
struct ServiceResidues {
  std::vector<Residue> results;
};

namespace detail {

template <class T>
class ServiceBox final : public AnyService {
 public:
  explicit ServiceBox(T value) : value_(std::move(value)) {}
  [[nodiscard]] const std::type_info& type_id() const noexcept override { return typeid(T); }
  [[nodiscard]] Task<Residue> shutdown() const override { return shutdown::shutdown_of(value_); }
  T& value() noexcept { return value_; }

 private:
  T value_;
};

// A type identity with its hash computed once per type, so a lookup hashes nothing.
struct TypeKey {
  const std::type_info* type;
  std::size_t hash;
  bool operator==(const TypeKey& other) const noexcept { return *type == *other.type; }
};

struct TypeKeyHash {
  std::size_t operator()(const TypeKey& key) const noexcept { return key.hash; }
};

template <class T>
const TypeKey& type_key() {
  static const TypeKey key{&typeid(T), typeid(T).hash_code()};
  return key;
}

using Map = std::unordered_map<TypeKey, std::shared_ptr<AnyService>, TypeKeyHash>;

struct alignas(64) Shard {
  mutable std::shared_mutex mutex;
  Map map;
};

inline constexpr std::size_t kShardCount = 16;

struct Shared {
  Shared();
  std::uint64_t seed;
  std::array<Shard, kShardCount> shards;
  Shard& shard_for(const TypeKey& key) noexcept;
};

[[noreturn]] void missing_service(std::string_view name);
[[noreturn]] void wrong_service_type(std::string_view name);

}  // namespace detail

class ServiceRegistry {
 public:
  // A new, empty registry.
  ServiceRegistry();

  // Stores `service` under its type. When the type is already present the offered object is
  // destroyed, the registered one is left as it was, and DuplicateService is returned. The
  // check and the insertion are one step: of two racing registrations exactly one succeeds.
  template <class T>
  std::expected<void, DuplicateService> register_service(T service) {
    if (register_inner(std::move(service))) {
      return std::unexpected(DuplicateService{});
    }
    return {};
  }

  // True when the type was already present (the object was not stored).
  template <class T>
  bool register_inner(T service) {
    const detail::TypeKey& key = detail::type_key<T>();
    // Allocated before the lock and released after it: a refused object's destructor never
    // runs under the shard's lock.
    std::shared_ptr<AnyService> box = std::make_shared<detail::ServiceBox<T>>(std::move(service));
    detail::Shard& shard = shared_->shard_for(key);
    std::unique_lock lock(shard.mutex);
    return !shard.map.try_emplace(key, box).second;
  }

  // The T service, or nullptr when none is registered.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> try_get() const {
    const detail::TypeKey& key = detail::type_key<T>();
    std::shared_ptr<AnyService> entry;
    {
      const detail::Shard& shard = shared_->shard_for(key);
      std::shared_lock lock(shard.mutex);
      auto it = shard.map.find(key);
      if (it == shard.map.end()) return nullptr;
      entry = it->second;
    }
    return downcast<T>(std::move(entry));
  }

  // The T service. A missing service is a programming error: the process ends with
  // "no <qualified name> service has been registered".
  template <class T>
  [[nodiscard]] std::shared_ptr<T> get() const {
    std::shared_ptr<T> service = try_get<T>();
    if (!service) detail::missing_service(service_name<T>());
    return service;
  }

  // The T service, made with `construct()` and registered first when none is present. The
  // constructor runs under the shard's write lock: at most once per type and registry, with
  // concurrent callers waiting for it. It must not call into the registry.
  template <class T, class F>
  std::shared_ptr<T> get_or_register_with(F&& construct) {
    const detail::TypeKey& key = detail::type_key<T>();
    std::shared_ptr<AnyService> entry;
    {
      detail::Shard& shard = shared_->shard_for(key);
      std::unique_lock lock(shard.mutex);
      auto [it, inserted] = shard.map.try_emplace(key);
      if (inserted) {
        try {
          it->second = std::make_shared<detail::ServiceBox<T>>(std::forward<F>(construct)());
        } catch (...) {
          shard.map.erase(it);
          throw;
        }
      }
      entry = it->second;
    }
    return downcast<T>(std::move(entry));
  }

  // Shuts every registered service down, one after another, each awaited; completes with a
  // residue holding ServiceResidues. The order among services is not defined.
  [[nodiscard]] Task<Residue> shutdown() const;

  // Whether two handles share one map.
  [[nodiscard]] bool same_registry(const ServiceRegistry& other) const noexcept {
    return shared_ == other.shared_;
  }

  // A handle that does not keep the map alive: for a service filed in the registry it reaches,
  // which would otherwise keep itself and every other service alive.
  class Weak {
   public:
    // The registry, or nothing once every strong handle has gone.
    [[nodiscard]] std::optional<ServiceRegistry> lock() const {
      auto shared = shared_.lock();
      if (!shared) return std::nullopt;
      return ServiceRegistry(std::move(shared));
    }

   private:
    friend class ServiceRegistry;
    explicit Weak(std::weak_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}
    std::weak_ptr<detail::Shared> shared_;
  };
  [[nodiscard]] Weak downgrade() const { return Weak(shared_); }

 private:
  explicit ServiceRegistry(std::shared_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}

  template <class T>
  static std::shared_ptr<T> downcast(std::shared_ptr<AnyService> entry) {
    // Every object is filed under its own type, so this check never fails.
    if (entry->type_id() != typeid(T)) detail::wrong_service_type(service_name<T>());
    auto* box = static_cast<detail::ServiceBox<T>*>(entry.get());
    return std::shared_ptr<T>(std::move(entry), &box->value());
  }

  std::shared_ptr<detail::Shared> shared_;
};

}  // namespace zelto::service_registry

template <>
struct fmt::formatter<zelto::service_registry::DuplicateService> : fmt::formatter<std::string_view> {
  auto format(const zelto::service_registry::DuplicateService& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
