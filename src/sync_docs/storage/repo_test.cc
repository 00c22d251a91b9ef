// The repository: the listing of stored sessions (from disk once, live and dormant status, pruning
// of entries without a database) and deletion of storages nobody uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "sync_docs/storage/repo.h"
#include "sync_docs/storage/storage_test_support.h"
#include "time/instant.h"

namespace zelto::sync_docs::storage {
namespace {

using testing::peer;
using testing::RepoEnv;
using testing::StoredSession;

const SessionStreamItem* find(const std::vector<SessionStreamItem>& items, const types::PeerId& remote) {
  auto it = std::ranges::find_if(items, [&](const auto& item) { return item.remote == remote; });
  return it == items.end() ? nullptr : &*it;
}

TEST(SessionListing, FillsFromDiskOnceAndReportsDormantAndLiveSessions) {
  RepoEnv env;
  const auto dormant = peer(60);
  const auto live = peer(70);
  env.store(dormant, StoredSession{.last_seen = 1234, .wildcard = true});
  env.store(live, StoredSession{.last_seen = 99});

  auto first = env.list();
  ASSERT_EQ(first.size(), 2u);
  const auto* d = find(first, dormant);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->status.has_value());
  EXPECT_EQ(d->status->last_seen, 1234u);
  EXPECT_EQ(d->status->remote_is_wildcard, true);
  EXPECT_EQ(d->status->sync_session_status, SyncSessionStatus::NotConnected);
  EXPECT_FALSE(d->status->synced_up_to_local_commit_id.has_value());
  EXPECT_FALSE(d->status->last_update_received_time.has_value());
  // The dormant state is kept for the next listing.
  auto cached = env.run(env.repo->cache().get_cached(dormant));
  ASSERT_TRUE(cached.has_value());
  EXPECT_TRUE(cached->state().borrow()->derived.has_value());

  // A storage that appears on disk later is not found: the directories are read once.
  env.store(peer(80), StoredSession{.last_seen = 5});
  auto claimed = env.claim(live, SyncSessionStatus::Connected);
  ASSERT_TRUE(claimed.has_value());
  auto second = env.list();
  EXPECT_EQ(second.size(), 2u);
  EXPECT_EQ(find(second, peer(80)), nullptr);
  const auto* l = find(second, live);
  ASSERT_NE(l, nullptr);
  ASSERT_TRUE(l->status.has_value());
  EXPECT_EQ(l->status->sync_session_status, SyncSessionStatus::Connected);
  EXPECT_EQ(l->status->last_seen, 99u);
  // Derived while live, not kept: claiming cleared it and the reader could not take the claim.
  auto live_entry = env.run(env.repo->cache().get_cached(live));
  ASSERT_TRUE(live_entry.has_value());
  EXPECT_FALSE(live_entry->state().borrow()->derived.has_value());
}

TEST(SessionListing, PrunesEntriesWithoutDatabaseAndReadsMalformedValuesAsAbsent) {
  RepoEnv env;
  const auto empty = peer(90);
  // A directory named like a peer that holds no session.
  std::filesystem::create_directories(env.repo->session_storage_config(empty)->metadata_dir());
  const auto odd = peer(100);
  env.store(odd, StoredSession{.last_seen = 7});
  // A last-seen value of 7 bytes instead of 8.
  auto config = env.repo->session_storage_config(odd);
  auto put = env.sql(*config, "UPDATE documents_meta SET v = X'8701020304050607' WHERE k = X'" +
                                   RepoEnv::key_hex("n") + "';");
  ASSERT_EQ(put.exit_code, 0) << put.output;

  auto items = env.list();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].remote, odd);
  ASSERT_TRUE(items[0].status.has_value());
  EXPECT_FALSE(items[0].status->last_seen.has_value());
  EXPECT_FALSE(env.run(env.repo->cache().get_cached(empty)).has_value());
}

TEST(SessionDeletion, DeletesOnlyKnownUnclaimedClosedStorages) {
  RepoEnv env;
  const auto unknown = peer(60);
  const auto claimed_peer = peer(70);
  const auto open_peer = peer(80);
  const auto idle = peer(90);
  for (const auto& p : {unknown, claimed_peer, open_peer, idle}) env.store(p, StoredSession{.last_seen = 1});

  // Not in the cache: nothing is deleted, even though it is on disk.
  env.run(env.repo->attempt_delete_session(unknown));
  EXPECT_TRUE(env.stored(unknown));

  auto claimed = env.claim(claimed_peer, SyncSessionStatus::Connected);
  ASSERT_TRUE(claimed.has_value());
  env.run(env.repo->attempt_delete_session(claimed_peer));
  EXPECT_TRUE(env.stored(claimed_peer));

  {
    auto open_entry = env.run(env.repo->cache().get_or_create_cached(open_peer));
    auto open_storage = env.open(open_entry, env.repo->session_storage_config(open_peer));
    ASSERT_TRUE(open_storage.has_value());
    env.run(env.repo->attempt_delete_session(open_peer));
    EXPECT_TRUE(env.stored(open_peer));
  }

  (void)env.run(env.repo->cache().get_or_create_cached(idle));
  env.run(env.repo->attempt_delete_session(idle));
  EXPECT_FALSE(env.stored(idle));
  EXPECT_FALSE(env.run(env.repo->cache().get_cached(idle)).has_value());

  // An entry whose storage is still on disk stays, as a fresh one.
  (void)env.run(env.repo->cache().get_or_create_cached(unknown));
  env.run(env.repo->remove_if_unreferenced(unknown));
  EXPECT_TRUE(env.run(env.repo->cache().get_cached(unknown)).has_value());
}

}  // namespace
}  // namespace zelto::sync_docs::storage
