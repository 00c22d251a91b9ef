/*
 * Opens a store on the in-memory backend and follows scope assignments to both places they reach:
 * the shared scopes and the mirror's change channel. It takes the mirror's inputs before
 * assigning, so the initial map shows the starting state and the channel holds just the test's own
 * records.
 */
#include "lume_peer_store/store_sync_scopes.h"

#include <gtest/gtest.h>

#include "backend_in_memory/backend.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/test_instance.h"

namespace zelto::lume_peer_store::store_sync_scopes_test {
namespace {

using store::sync_scope::ScopeMap;
using types::SyncScope;

TEST(StoreSyncScopes, SetSyncScopeAssignsAndTellsTheMirror) {
  testing::Instance inst;
  auto opened = inst.run(lume_peer_store::LumePeerStore::open_with_backend(backend_in_memory::Backend::create(), 1,
                                                                           inst.registry(), {}));
  ASSERT_TRUE(opened) << opened.error().message();
  auto& store = *opened;
  EXPECT_EQ(store.sync_scopes().get().assigned_scopes, (ScopeMap{{"__lume_peer_info", SyncScope::GromPeerOnly}}));

  auto mirror = store.take_sync_scopes_mirror_inputs();
  ASSERT_TRUE(mirror);
  EXPECT_FALSE(store.take_sync_scopes_mirror_inputs());
  // The initial map covers more than the assigned scopes checked above: three further names appear
  // in it beside the assigned "__lume_peer_info".
  EXPECT_EQ(mirror->initial, (ScopeMap{{"__feature_flags", SyncScope::LocalPeerOnly},
                                       {"__lume_peer_info", SyncScope::GromPeerOnly},
                                       {"__presence", SyncScope::LumePeersOnly},
                                       {"__revocation_cache", SyncScope::LocalPeerOnly}}));

  store.set_sync_scope("cars", SyncScope::LocalPeerOnly);
  store.set_sync_scope("__lume_peer_info", SyncScope::AllPeers);
  // Assigning AllPeers removed the starting "__lume_peer_info" entry instead of storing it, so
  // "cars" is the one left.
  EXPECT_EQ(store.sync_scopes().get().assigned_scopes, (ScopeMap{{"cars", SyncScope::LocalPeerOnly}}));
  // Records arrive in call order, and the AllPeers assignment is reported although it left no
  // entry in the map.
  for (auto [name, scope] : {std::pair{"cars", SyncScope::LocalPeerOnly}, std::pair{"__lume_peer_info", SyncScope::AllPeers}}) {
    auto change = mirror->changes.try_recv();
    ASSERT_TRUE(change) << name;
    EXPECT_EQ(change->collection, name);
    EXPECT_EQ(change->entry.scope, scope);
    EXPECT_EQ(store::sync_scope::sync_scope_set_by_name(change->entry.set_by), "sdk");
    // A default DateTime here would mean the record was sent without its time.
    EXPECT_NE(change->entry.set_at, time::DateTime{});
  }

  // Without the mirror the records are dropped and nothing fails.
  mirror.reset();
  store.set_sync_scope("boats", SyncScope::LumePeersOnly);
  EXPECT_EQ(store.sync_scopes().get().assigned_scopes.at("boats"), SyncScope::LumePeersOnly);
}

}  // namespace
}  // namespace zelto::lume_peer_store::store_sync_scopes_test
