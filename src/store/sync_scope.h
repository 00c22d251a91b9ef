#pragma once
// How far each collection's documents replicate, and which collections replication leaves out for
// a given remote peer.
//
// Three sources give a collection its scope: scopes built into the system (constant), scopes the
// application assigns through the store, and scopes the user sets through the system parameter
// `user_collection_sync_scopes`. Every entry of every source is judged on its own when the
// exclusions for a peer are computed: a more permissive entry in one source never lifts an
// exclusion made by another, so no source can widen what another one keeps local.
//
// The process-wide SyncStateService says whether data sync is running, so that a change of the
// user scopes made too late (after sync started) can be reported.
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "runtime/channel.h"
#include "runtime/task.h"
#include "shutdown/residue.h"
#include "time/instant.h"
#include "types/ids/sync_scope.h"
#include "utils/kron.h"

namespace zelto::service_registry {
class ServiceRegistry;
}

namespace zelto::store::sync_scope {

using types::SyncScope;

// Collection name -> scope; std::string orders bytewise, so maps iterate in ascending byte order.
using ScopeMap = std::map<std::string, SyncScope>;

// The system parameter that holds the user's scopes.
inline constexpr std::string_view kUserScopesParameter = "user_collection_sync_scopes";

// Constant, always in force, never stored.
inline constexpr std::array<std::pair<std::string_view, SyncScope>, 3> kBuiltInScopes{{
    {"__presence", SyncScope::LumePeersOnly},
    {"__feature_flags", SyncScope::LocalPeerOnly},
    {"__revocation_cache", SyncScope::LocalPeerOnly},
}};

// Names of collections to leave out for one remote peer; up to four without allocating. The
// names borrow from the SyncScopes they were computed from (or from the built-in table).
using ExcludedCollections = boost::container::small_vector<std::string_view, 4>;

// The name when a collection of that scope is left out for the remote peer, else none.
std::optional<std::string_view> filter_exclusion(std::string_view collection, SyncScope scope,
                                                 bool remote_is_grom_peer) noexcept;

// Whether every name of `b` occurs in `a` (bytewise). An empty `b` is always contained.
bool is_superset_of(std::span<const std::string_view> a, std::span<const std::string_view> b) noexcept;

struct SyncScopes {
  // Never holds AllPeers: assigning AllPeers removes the entry.
  ScopeMap assigned_scopes;
  // Always a copy of the parameter's current value.
  ScopeMap user_scopes;

  void update_user_scopes(const ScopeMap& user) { user_scopes = user; }

  // Every excluded name, one per excluding entry: a name excluded by two sources appears twice.
  ExcludedCollections cow_excluded_collections(bool remote_is_grom_peer) const&;
  ExcludedCollections cow_excluded_collections(bool) && = delete;  // the names would dangle

  // The built-in pairs in table order, then the assigned pairs, then the user pairs, each in name
  // order. Collected into a map with later entries winning, user beats assigned beats built-in.
  std::vector<std::pair<std::string, SyncScope>> into_iter() &&;

  friend bool operator==(const SyncScopes&, const SyncScopes&) = default;
};

// Whether data sync is running; one per instance, registered in its service registry. The
// transport side sets it when sync starts and stops.
class SyncStateService {
 public:
  static constexpr std::string_view kServiceName = "zelto_store::sync_scope::SyncStateService";

  explicit SyncStateService(bool active = false) noexcept : sync_active_(active) {}
  // The registry stores services by value; the flag's value moves with it.
  SyncStateService(SyncStateService&& o) noexcept : sync_active_(o.sync_active()) {}
  SyncStateService& operator=(SyncStateService&&) = delete;

  bool sync_active() const noexcept { return sync_active_.load(std::memory_order_acquire); }
  void set_sync_active(bool active) noexcept { sync_active_.store(active, std::memory_order_seq_cst); }

  runtime::Task<shutdown::Residue> shutdown() const;

 private:
  std::atomic<bool> sync_active_;
};

// What the user scopes became, and when. The initial value is the epoch with an empty map.
struct UserScopesSnapshot {
  time::DateTime changed_at{};
  ScopeMap user_scopes;
};
using SharedUserScopesSnapshot = std::shared_ptr<const UserScopesSnapshot>;

// Who set a collection's scope: "startup", "sdk" or "alter_system".
enum class SyncScopeSetBy : std::uint8_t { Startup, Sdk, AlterSystem };
std::string_view sync_scope_set_by_name(SyncScopeSetBy by) noexcept;

struct SyncScopeEntry {
  SyncScope scope = SyncScope::AllPeers;
  time::DateTime set_at{};
  SyncScopeSetBy set_by = SyncScopeSetBy::Sdk;
  friend bool operator==(const SyncScopeEntry&, const SyncScopeEntry&) = default;
};

// One change of an assigned scope, for the mirror of the scopes in system information.
struct SyncScopeChange {
  std::string collection;
  SyncScopeEntry entry;
};

// The store's scopes, shared by reference. The watcher task that follows the user parameter runs
// as long as any handle exists.
class SharedSyncScopes {
 public:
  // Starts the watcher "user_collection_sync_scopes_watcher"; the receiver gets a new snapshot
  // at every change of the user scopes (the current value is applied at once). Registers a
  // SyncStateService (sync inactive) when the registry has none.
  static std::pair<SharedSyncScopes, runtime::watch::Receiver<SharedUserScopesSnapshot>> create(
      std::vector<std::pair<std::string, SyncScope>> initial_assigned, const service_registry::ServiceRegistry& registry);

  // AllPeers removes the collection's assigned scope; any other scope sets it.
  void assign(std::string collection, SyncScope scope) const;
  // A copy of both maps: callers never hold the lock while using them.
  SyncScopes get() const;

  SharedSyncScopes retain() const { return *this; }

  struct Inner {
    mutable std::shared_mutex mu;
    SyncScopes scopes;
  };

 private:
  SharedSyncScopes(std::shared_ptr<Inner> inner, std::shared_ptr<utils::KronTaskHandle<void>> watcher)
      : inner_(std::move(inner)), watcher_(std::move(watcher)) {}

  std::shared_ptr<Inner> inner_;
  std::shared_ptr<utils::KronTaskHandle<void>> watcher_;
};

}  // namespace zelto::store::sync_scope
