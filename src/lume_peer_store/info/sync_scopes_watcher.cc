/*
 * Mirrors the sync scope settings of collections into system information, with one list per
 * collection that has an entry for each origin that set it. A single task owns the state and
 * sleeps until the channel of application settings or the watched parameter wakes it. Each piece
 * of news updates the state, and then all lists are rebuilt and sent. The names published last
 * time are remembered so that a collection that has lost its last entry gets a removal.
 */
#include "lume_peer_store/info/sync_scopes_watcher.h"

#include <set>

#include "runtime/notify.h"

namespace zelto::lume_peer_store::sync_scopes_watcher {

namespace {

namespace ss = store::sync_scope;

// The switch has no default, so a compiler can warn when an enumerator is added and not handled
// here. The final return is reached only for a value outside the enumerators.
system_info::SyncScopeSetBy set_by_of(ss::SyncScopeSetBy by) {
  switch (by) {
    case ss::SyncScopeSetBy::Startup: return system_info::SyncScopeSetBy::Startup;
    case ss::SyncScopeSetBy::Sdk: return system_info::SyncScopeSetBy::Sdk;
    case ss::SyncScopeSetBy::AlterSystem: return system_info::SyncScopeSetBy::AlterSystem;
  }
  return system_info::SyncScopeSetBy::Sdk;
}

system_info::SyncScopeEntry entry_of(const ss::SyncScopeEntry& e) {
  return system_info::SyncScopeEntry{e.scope, system_info::DateTimeNs(e.set_at), set_by_of(e.set_by)};
}

// One source per origin, kept apart so that a new setting replaces only the entry of its own
// origin. `published` holds the names sent by the last publication.
struct State {
  std::map<std::string, system_info::SyncScopeEntry> startup;
  std::map<std::string, system_info::SyncScopeEntry> sdk;
  ss::SharedUserScopesSnapshot parameter;
  std::set<std::string> published;
};

// Lists are filled in a fixed order: startup, SDK, parameter. If startup names "a" and the SDK has
// set "a" and "b", then "a" gets two entries, startup first, and "b" gets one.
void publish(State& state, system_info::SystemInfoSender& sender) {
  std::map<std::string, system_info::SyncScopeEntries> lists;
  for (const auto& [name, entry] : state.startup) lists[name].push_back(entry);
  for (const auto& [name, entry] : state.sdk) lists[name].push_back(entry);
  if (state.parameter) {
    for (const auto& [name, scope] : state.parameter->user_scopes) {
      lists[name].push_back(system_info::SyncScopeEntry{scope, system_info::DateTimeNs(state.parameter->changed_at),
                                                        system_info::SyncScopeSetBy::AlterSystem});
    }
  }
  const bool sending = !sender.is_noop();
  // Must run before `published` is cleared, as it compares the previous names with the new lists.
  for (const std::string& name : state.published) {
    if (sending && !lists.contains(name)) sender.send_removal(system_info::indexed_key(system_info::kSyncScopesFolder, name));
  }
  state.published.clear();
  for (const auto& [name, entries] : lists) {
    // Names are recorded even when nothing is sent.
    state.published.insert(name);
    if (sending) sender.send_cbor(system_info::indexed_key(system_info::kSyncScopesFolder, name), system_info::to_cbor(entries));
  }
}

runtime::Task<void> run_watcher(system_info::AbstractSystemInfoSender sender, SyncScopesMirrorInputs inputs,
                                std::map<std::string, system_info::SyncScopeEntry> startup) {
  // The current parameter value is taken over here but not published by itself; it goes out with
  // the first publication.
  State state{std::move(startup), {}, *inputs.snapshots.borrow(), {}};
  const runtime::Notify wake;
  inputs.changes.notify_on(wake);
  inputs.snapshots.notify_on(wake);
  for (;;) {
    co_await wake.wait();
    // One publication per piece of news: every application setting waiting, then the parameter.
    for (;;) {
      // One wake can stand for several settings, so the queue is drained until it is empty. A
      // closed channel ends the watcher.
      auto change = inputs.changes.try_recv();
      if (!change) {
        if (change.error() == runtime::Errc::closed) co_return;
        break;
      }
      state.sdk.insert_or_assign(std::move(change->collection), entry_of(change->entry));
      publish(state, *sender);
    }
    // A watched value keeps only its latest state, so several quick changes of the parameter may
    // end in one publication. borrow_and_update marks the value as seen; without it the next wake
    // would publish it again.
    if (inputs.snapshots.has_changed()) {
      state.parameter = *inputs.snapshots.borrow_and_update();
      publish(state, *sender);
    } else if (inputs.snapshots.is_closed()) {
      co_return;
    }
  }
}

}  // namespace

// Gives every initial scope the same time, `started`, and the origin Startup.
std::map<std::string, system_info::SyncScopeEntry> startup_entries(const ss::ScopeMap& initial, time::DateTime started) {
  std::map<std::string, system_info::SyncScopeEntry> out;
  for (const auto& [name, scope] : initial) {
    out.emplace(name, system_info::SyncScopeEntry{scope, system_info::DateTimeNs(started), system_info::SyncScopeSetBy::Startup});
  }
  return out;
}

// The returned handle owns the task, so the caller must keep it for as long as the mirror should
// run.
utils::KronTaskHandle<void> start(const utils::TaskExecutor& executor, system_info::AbstractSystemInfoSender sender,
                                  SyncScopesMirrorInputs inputs,
                                  std::map<std::string, system_info::SyncScopeEntry> startup) {
  return executor.spawn_scoped(utils::TaskSpan::named("sync_scopes_system_info_watcher", logging::Level::Debug),
                               run_watcher(std::move(sender), std::move(inputs), std::move(startup)));
}

}  // namespace zelto::lume_peer_store::sync_scopes_watcher
