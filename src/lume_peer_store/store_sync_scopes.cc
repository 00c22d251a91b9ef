/*
 * Builds the sync scopes a store starts with and serves their reads, their assignments and the
 * single handover to the mirror. Construction keeps the change sender in StoreSyncScopes and parks
 * both receivers in `mirror`. Assignments made before the handover therefore wait in the unbounded
 * channel, and whoever takes the inputs receives them after the initial map.
 */
#include "lume_peer_store/store_sync_scopes.h"

#include "logging/log.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/state.h"
#include "time/instant.h"

namespace zelto::lume_peer_store {

using store::sync_scope::SharedSyncScopes;
using store::sync_scope::SyncScopeChange;

std::vector<std::pair<std::string, types::SyncScope>> initial_assigned_sync_scopes() {
  return {{"__lume_peer_info", types::SyncScope::GromPeerOnly}};
}

// Delegates so that each created pair exists whole before its halves are split between the members
// and the mirror's inputs.
StoreSyncScopes::StoreSyncScopes(const service_registry::ServiceRegistry& registry)
    : StoreSyncScopes(SharedSyncScopes::create(initial_assigned_sync_scopes(), registry),
                      runtime::mpsc::unbounded_channel<SyncScopeChange>()) {}

StoreSyncScopes::StoreSyncScopes(
    std::pair<SharedSyncScopes, runtime::watch::Receiver<store::sync_scope::SharedUserScopesSnapshot>> created,
    std::pair<runtime::mpsc::Sender<SyncScopeChange>, runtime::mpsc::Receiver<SyncScopeChange>> channel)
    : scopes(std::move(created.first)), changes(std::move(channel.first)) {
  store::sync_scope::ScopeMap initial;
  // A name that comes up again replaces its earlier scope, where a plain insert would keep the
  // first.
  for (auto& [name, scope] : scopes.get().into_iter()) initial.insert_or_assign(std::move(name), scope);
  mirror.emplace(SyncScopesMirrorInputs{std::move(initial), std::move(channel.second), std::move(created.second)});
}

namespace lume_peer_store {

const store::sync_scope::SharedSyncScopes& LumePeerStore::sync_scopes() const noexcept {
  return state_->sync_scopes->scopes;
}

void LumePeerStore::set_sync_scope(std::string collection, types::SyncScope scope) const {
  auto span = logging::Span(logging::Level::Info, "set_sync_scope");
  auto entered = span.enter();
  auto& own = *state_->sync_scopes;
  // The assignment copies from `collection` before the record below moves the name away, so the
  // two cannot be swapped as written.
  own.scopes.assign(collection, scope);
  SyncScopeChange change{std::move(collection),
                         store::sync_scope::SyncScopeEntry{scope, time::datetime(), store::sync_scope::SyncScopeSetBy::Sdk}};
  // Without a mirror listening the record is simply lost.
  (void)own.changes.try_send(std::move(change));
}

std::optional<SyncScopesMirrorInputs> LumePeerStore::take_sync_scopes_mirror_inputs() const {
  auto& own = *state_->sync_scopes;
  std::lock_guard lock(own.mirror_mu);
  // The exchange leaves the member empty, so a second call gets nullopt; a plain move would leave
  // it engaged with moved-from receivers.
  return std::exchange(own.mirror, std::nullopt);
}

}  // namespace lume_peer_store
}  // namespace zelto::lume_peer_store
