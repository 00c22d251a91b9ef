/*
 * Computes which collections replication leaves out for a peer, and keeps the assigned and user
 * scopes that this depends on. SharedSyncScopes::create fills the assigned scopes and starts a
 * watcher task, which copies each value of the user parameter into the shared state and then
 * publishes a snapshot of it. One shared mutex guards both maps: assign and the watcher take it
 * exclusively, while get takes it shared and returns a copy. Exclusions are then computed on such
 * a copy without any lock.
 */
#include "store/sync_scope.h"

#include <algorithm>
#include <mutex>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/log.h"
#include "service_registry/service_registry.h"
#include "shutdown/shutdown.h"
#include "utils/task_executor.h"

namespace zelto::store::sync_scope {

namespace {

constexpr std::string_view kTarget = "zelto_store::sync_scope";
constexpr std::string_view kWatcherName = "user_collection_sync_scopes_watcher";

using configuration::SyncScopeMap;

template <class Pairs>
void collect_exclusions(const Pairs& pairs, bool remote_is_grom_peer, ExcludedCollections& out) {
  // Bound by reference because the collected views point into the names; a view into a
  // per-iteration copy would dangle.
  for (const auto& [name, scope] : pairs) {
    if (auto excluded = filter_exclusion(name, scope, remote_is_grom_peer)) out.push_back(*excluded);
  }
}

// Follows the user parameter: the current value at once, then every change, until the
// parameter's watch closes (which ends the task and with it the snapshot channel).
runtime::Task<void> watch_user_scopes(std::shared_ptr<SharedSyncScopes::Inner> inner,
                                      runtime::watch::Receiver<SyncScopeMap> parameter,
                                      runtime::watch::Sender<SharedUserScopesSnapshot> snapshots,
                                      std::shared_ptr<SyncStateService> sync_state) {
  // The first pass doesn't wait for a change, so the value already in the parameter is applied and
  // published too.
  for (bool first = true;; first = false) {
    if (!first) {
      auto changed = co_await parameter.changed();
      if (!changed) co_return;
    }
    // Only a warning: the new value is still applied below. The first pass checks this as well, so
    // creating a store while sync is active also warns.
    if (sync_state->sync_active()) {
      ZLOG_WARN(kTarget, fmt::format("value of system parameter `{}` updated while sync is active; please set sync "
                                     "scopes before calling `start_sync()`",
                                     kUserScopesParameter));
    }
    // Copied before the lock is taken, so the exclusive section covers just the map assignment,
    // and the same copy is later moved into the snapshot.
    ScopeMap value = *parameter.borrow_and_update();
    {
      std::unique_lock lock(inner->mu);
      inner->scopes.update_user_scopes(value);
    }
    // Published after the lock is released: a reader that holds a snapshot while it asks for
    // the scopes must not wait for a writer that waits for that snapshot. This task is the only
    // writer of user scopes, so snapshots still leave in the order the scopes changed.
    snapshots.send_replace(std::make_shared<const UserScopesSnapshot>(UserScopesSnapshot{time::datetime(), std::move(value)}));
  }
}

}  // namespace

// The returned view is the argument itself, so it lives only as long as the caller's name. For
// example, LumePeersOnly is left out when the remote is a grom peer and kept otherwise;
// GromPeerOnly is the reverse.
std::optional<std::string_view> filter_exclusion(std::string_view collection, SyncScope scope,
                                                 bool remote_is_grom_peer) noexcept {
  bool excluded = false;
  switch (scope) {
    case SyncScope::AllPeers: excluded = false; break;
    case SyncScope::LocalPeerOnly: excluded = true; break;
    case SyncScope::LumePeersOnly: excluded = remote_is_grom_peer; break;
    case SyncScope::GromPeerOnly: excluded = !remote_is_grom_peer; break;
  }
  if (!excluded) return std::nullopt;
  return collection;
}

// Order and repetition don't matter: {"x", "x"} is contained in {"x"}. Each name is searched
// linearly, which suits short lists.
bool is_superset_of(std::span<const std::string_view> a, std::span<const std::string_view> b) noexcept {
  return std::ranges::all_of(b, [&](std::string_view name) { return std::ranges::find(a, name) != a.end(); });
}

// Entries add up and never cancel. If the user sets "__presence" to GromPeerOnly, the built-in
// entry excludes it for a grom peer and the user entry for the others, so it reaches no remote
// peer.
ExcludedCollections SyncScopes::cow_excluded_collections(bool remote_is_grom_peer) const& {
  ExcludedCollections out;
  collect_exclusions(kBuiltInScopes, remote_is_grom_peer, out);
  collect_exclusions(assigned_scopes, remote_is_grom_peer, out);
  collect_exclusions(user_scopes, remote_is_grom_peer, out);
  return out;
}

std::vector<std::pair<std::string, SyncScope>> SyncScopes::into_iter() && {
  std::vector<std::pair<std::string, SyncScope>> out;
  out.reserve(kBuiltInScopes.size() + assigned_scopes.size() + user_scopes.size());
  for (const auto& [name, scope] : kBuiltInScopes) out.emplace_back(std::string(name), scope);
  // Map keys are const, so the names are copied rather than moved; the maps are cleared afterwards
  // to leave the consumed object empty.
  for (auto& [name, scope] : assigned_scopes) out.emplace_back(name, scope);
  for (auto& [name, scope] : user_scopes) out.emplace_back(name, scope);
  assigned_scopes.clear();
  user_scopes.clear();
  return out;
}

runtime::Task<shutdown::Residue> SyncStateService::shutdown() const { return shutdown::shutdown_of(sync_active_); }

std::string_view sync_scope_set_by_name(SyncScopeSetBy by) noexcept {
  switch (by) {
    case SyncScopeSetBy::Startup: return "startup";
    case SyncScopeSetBy::Sdk: return "sdk";
    case SyncScopeSetBy::AlterSystem: return "alter_system";
  }
  return "sdk";
}

std::pair<SharedSyncScopes, runtime::watch::Receiver<SharedUserScopesSnapshot>> SharedSyncScopes::create(
    std::vector<std::pair<std::string, SyncScope>> initial_assigned, const service_registry::ServiceRegistry& registry) {
  auto executor = registry.get<utils::TaskExecutor>();
  auto params = registry.get<configuration::ParameterStore>();
  auto parameter = params->watch<SyncScopeMap>(kUserScopesParameter);

  // Looked up and, when missing, registered as one step, so two stores of one instance built at
  // the same time share one flag.
  auto shared_registry = registry;  // a handle: copies share one map
  auto sync_state = shared_registry.get_or_register_with<SyncStateService>([] {
    ZLOG_WARN(kTarget, "no SyncStateService registered at time of SharedSyncScope initialisation");
    return SyncStateService(false);
  });

  auto inner = std::make_shared<Inner>();
  // Entries apply in order, so for a repeated name the last one wins, and a later AllPeers removes
  // an earlier scope. No lock is needed because nothing else holds the state yet.
  for (auto& [name, scope] : initial_assigned) {
    if (scope == SyncScope::AllPeers) {
      inner->scopes.assigned_scopes.erase(name);
    } else {
      inner->scopes.assigned_scopes.insert_or_assign(std::move(name), scope);
    }
  }
  // Starts with an empty snapshot rather than a null pointer, so a receiver can dereference the
  // value before the watcher has published anything.
  auto [snapshot_tx, snapshot_rx] =
      runtime::watch::channel<SharedUserScopesSnapshot>(std::make_shared<const UserScopesSnapshot>());

  // The task holds the inner state but not the handle to itself; holding a SharedSyncScopes would
  // form a cycle that keeps the watcher alive forever.
  auto watcher = std::make_shared<utils::KronTaskHandle<void>>(executor->spawn_scoped(
      utils::TaskSpan::named(kWatcherName, logging::Level::Debug), watch_user_scopes(inner, std::move(parameter), std::move(snapshot_tx), std::move(sync_state))));
  return {SharedSyncScopes(std::move(inner), std::move(watcher)), std::move(snapshot_rx)};
}

// Changes only the assigned entry: AllPeers here doesn't lift a built-in or user exclusion of the
// same collection. No user snapshot is published.
void SharedSyncScopes::assign(std::string collection, SyncScope scope) const {
  std::unique_lock lock(inner_->mu);
  if (scope == SyncScope::AllPeers) {
    inner_->scopes.assigned_scopes.erase(collection);
  } else {
    inner_->scopes.assigned_scopes.insert_or_assign(std::move(collection), scope);
  }
}

// Until the watcher's first pass has run, the user scopes in this copy are empty.
SyncScopes SharedSyncScopes::get() const {
  std::shared_lock lock(inner_->mu);
  return inner_->scopes;
}

}  // namespace zelto::store::sync_scope
