// The repository: the listing of stored sessions (from disk once, live and dormant status, pruning
// of entries without a database, the commit id the remote is in sync up to, a storage that does not
// open) and deletion of storages nobody uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "logging/test_sink.h"
#include "sync_docs/metadata/records/scan_markers.h"
#include "sync_docs/metadata/records/tiers.h"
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

// The remote is in sync up to the smallest diff mark of the scan it acknowledged, and only while
// every scan of what it subscribes to is one that scan covered.
TEST(SessionListing, ReportsTheCommitIdTheRemoteIsInSyncUpTo) {
  using subscription::QueryScanStatus;
  // Diff marks in tier order: system, then the four user tiers.
  const auto marker_of = [](std::vector<std::uint64_t> marks) {
    metadata::ScanMarker marker;
    for (std::size_t i = 0; i < marks.size(); ++i) marker.set_diff_mark(metadata::kTiers[i], marks[i]);
    marker.set_summaries_mark(5);
    return marker;
  };
  const auto synced_at = [](std::uint64_t seq, metadata::ScanMarker marker) {
    auto continuity = std::make_shared<metadata::ScanContinuity>();
    continuity->scan_marker = std::move(marker);
    return metadata::ScanContinuityRecord{metadata::ScanSeqNumber{seq}, std::move(continuity)};
  };
  const auto everything = [](QueryScanStatus status) {
    subscription::SyncQuerySet set;
    set.everything = status;
    return set;
  };
  struct Case {
    std::string name;
    std::optional<metadata::ScanContinuityRecord> synced;
    std::optional<subscription::SyncQuerySet> subscriptions;
    std::optional<std::uint64_t> expected;
  };
  const auto full = marker_of({40, 30, 50, 60, 70});
  const Case cases[] = {
      {"scanned before the synced scan", synced_at(9, full), everything(QueryScanStatus::ScannedSince(9)), 30},
      {"a query still new", synced_at(9, full), everything(QueryScanStatus::New()), std::nullopt},
      {"scanned after the synced scan", synced_at(9, full), everything(QueryScanStatus::ScannedSince(10)), std::nullopt},
      {"a tier without a diff mark", synced_at(9, marker_of({40, 30, 50, 60})),
       everything(QueryScanStatus::ScannedSince(3)), std::nullopt},
      {"no subscriptions stored", synced_at(9, full), std::nullopt, std::nullopt},
      {"subscribed to nothing", synced_at(9, full), subscription::SyncQuerySet{}, std::nullopt},
      {"no synced scan", std::nullopt, everything(QueryScanStatus::ScannedSince(3)), std::nullopt},
  };
  RepoEnv env;
  std::uint8_t seed = 110;
  std::vector<std::pair<types::PeerId, const Case*>> stored;
  for (const auto& c : cases) {
    const auto remote = peer(seed++);
    env.store(remote, StoredSession{.last_seen = 1, .last_update_received = 1700000000123, .synced = c.synced,
                                    .remote_subscriptions = c.subscriptions});
    stored.emplace_back(remote, &c);
  }
  auto items = env.list();
  ASSERT_EQ(items.size(), stored.size());
  for (const auto& [remote, c] : stored) {
    SCOPED_TRACE(c->name);
    const auto* item = find(items, remote);
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(item->status.has_value());
    EXPECT_EQ(item->status->synced_up_to_local_commit_id, c->expected);
    EXPECT_EQ(item->status->last_update_received_time, 1700000000123u);
  }
}

// A storage that does not open is listed with what is known of it (here nothing) and logged; the
// listing goes on.
TEST(SessionListing, AStorageThatDoesNotOpenIsListedWithDefaults) {
  RepoEnv env;
  const auto locked = peer(120);
  const auto plain = peer(121);
  env.store(locked, StoredSession{.last_seen = 1234, .wildcard = true}, "the key");
  env.store(plain, StoredSession{.last_seen = 77}, "another key");
  env.repo = env.make_repo("another key");

  logging::LogCapture capture;
  auto items = env.list();
  ASSERT_EQ(items.size(), 2u);
  const auto* l = find(items, locked);
  ASSERT_NE(l, nullptr);
  ASSERT_TRUE(l->status.has_value());
  EXPECT_EQ(*l->status, SessionStatusInfo{});
  const auto* p = find(items, plain);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->status.has_value());
  EXPECT_EQ(p->status->last_seen, 77u);

  std::size_t logged = 0;
  for (const auto& e : capture.events()) {
    if (e.message != "failed to open session metadata for dormant session - using defaults") continue;
    ++logged;
    EXPECT_EQ(e.level, logging::Level::Debug);
    EXPECT_TRUE(std::ranges::any_of(e.fields, [](const logging::Field& f) { return f.name == "error"; }));
  }
  EXPECT_EQ(logged, 1u);
  // The database is left as it was for the right key.
  EXPECT_TRUE(env.stored(locked));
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
