// The history of every collection's sync-scope settings as system information (namespace
// "sync_scopes", one folder per collection): the scope in force when the store was built, the
// latest one the application set, and the one `user_collection_sync_scopes` gives, each with when
// and by whom it was set. Every change republishes every collection's list; a collection left with
// no setting loses its folder.
#pragma once

#include "lume_peer_store/store_sync_scopes.h"
#include "system_info/records.h"
#include "system_info/system_info.h"
#include "time/instant.h"
#include "utils/kron.h"
#include "utils/task_executor.h"

namespace zelto::lume_peer_store::sync_scopes_watcher {

// The scopes in force at the start, stamped with `started` and set by "startup".
std::map<std::string, system_info::SyncScopeEntry> startup_entries(const store::sync_scope::ScopeMap& initial,
                                                                  time::DateTime started);

// Spawns the watcher "sync_scopes_system_info_watcher" over the store's mirror inputs; it ends when
// the store drops either source, or when the handle is dropped.
utils::KronTaskHandle<void> start(const utils::TaskExecutor& executor, system_info::AbstractSystemInfoSender sender,
                                  SyncScopesMirrorInputs inputs,
                                  std::map<std::string, system_info::SyncScopeEntry> startup);

}  // namespace zelto::lume_peer_store::sync_scopes_watcher
