#pragma once
// The store's sync scopes: the shared scopes with their user-parameter watcher, and the two
// channels through which the mirror of the scopes in system information learns of every change
// (snapshots of the user scopes, and each scope the application assigns through the store).
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/channel.h"
#include "store/sync_scope.h"

namespace zelto::service_registry {
class ServiceRegistry;
}

namespace zelto::lume_peer_store {

// Scopes every store starts with: the peer-info collection replicates to the Grom Peer only.
std::vector<std::pair<std::string, types::SyncScope>> initial_assigned_sync_scopes();

// What the mirror of the scopes starts from: the scopes when the store was built (later sources
// win), the assignments made since, and the user-scope snapshots.
struct SyncScopesMirrorInputs {
  store::sync_scope::ScopeMap initial;
  runtime::mpsc::Receiver<store::sync_scope::SyncScopeChange> changes;
  runtime::watch::Receiver<store::sync_scope::SharedUserScopesSnapshot> snapshots;
};

struct StoreSyncScopes {
  explicit StoreSyncScopes(const service_registry::ServiceRegistry& registry);

  store::sync_scope::SharedSyncScopes scopes;
  runtime::mpsc::Sender<store::sync_scope::SyncScopeChange> changes;
  // Held until the mirror takes them.
  std::mutex mirror_mu;
  std::optional<SyncScopesMirrorInputs> mirror;

 private:
  StoreSyncScopes(std::pair<store::sync_scope::SharedSyncScopes,
                            runtime::watch::Receiver<store::sync_scope::SharedUserScopesSnapshot>> created,
                  std::pair<runtime::mpsc::Sender<store::sync_scope::SyncScopeChange>,
                            runtime::mpsc::Receiver<store::sync_scope::SyncScopeChange>> channel);
};

}  // namespace zelto::lume_peer_store
