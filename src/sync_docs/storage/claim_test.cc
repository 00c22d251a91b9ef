/*
 * Exercises the claim protocol and the session cache against storages opened in a StorageEnv: who
 * opens and who waits, what the watches show when a claim is taken or dropped, when a cache entry
 * may leave, and what clearing deletes. The contention tests share one pattern: the test holds the
 * claim, spawns a rival, gives it time to block, then publishes or releases and joins it. Scopes
 * and resets carry meaning throughout, because dropping a guard or a share is the event under
 * test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/test_util.h"
#include "sync_docs/storage/cache.h"
#include "sync_docs/storage/storage_test_support.h"
#include "zql_shared/collection_change_notifier.h"

namespace zelto::sync_docs::storage {
namespace {

using testing::StorageEnv;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Lets the runtime's other tasks run a while; a task blocked on a lock stays blocked through it.
void let_others_run(StorageEnv& env) {
  // The count is bounded because a blocked rival never finishes by itself; a task still unfinished
  // after these yields is taken to be waiting.
  for (int i = 0; i < 50; ++i) env.run(runtime::testing::yield());
}

SyncSessionStatus status_of(const CachedSession& s) { return s.state().borrow()->status; }

TEST(GetStorageOrClaim, OneTaskOpensAndTheOtherGetsWhatItPublished) {
  StorageEnv env;
  auto cfg = env.config();
  auto session = CachedSession::make_default();

  auto first = env.run(session.get_storage_or_claim());
  ASSERT_FALSE(first.is_storage());
  // The spawned coroutine is a member call that reaches `session` through `this`, so `session` has
  // to outlive the join.
  auto second = env.inst.handle().spawn("second", session.get_storage_or_claim());
  let_others_run(env);
  EXPECT_FALSE(second.is_finished()) << "a second opener while the first holds the claim";

  // `first` keeps its claim to the end of the test, so the join below can return only if
  // publishing the storage wakes the waiter.
  auto opened = env.run(ClaimableSessionStorage::open(cfg, *first.claim(), StateReceiver(session.state()),
                                                      env.inst.registry()));
  ASSERT_TRUE(opened.has_value()) << opened.error().debug();
  auto got = second.blocking_join();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->is_storage()) << "the published storage, without waiting for the claim";
  EXPECT_EQ(*got->storage(), *opened);
}

TEST(GetStorageOrClaim, WhenTheOpenerFailsTheNextTaskGetsTheClaim) {
  StorageEnv env;
  auto session = CachedSession::make_default();
  // Held in an optional so that the claim can be dropped in the middle of the test.
  std::optional<StorageOrClaim> first = env.run(session.get_storage_or_claim());
  ASSERT_FALSE(first->is_storage());
  auto second = env.inst.handle().spawn("second", session.get_storage_or_claim());
  let_others_run(env);
  EXPECT_FALSE(second.is_finished());
  first.reset();  // gave up without publishing anything
  auto got = second.blocking_join();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->is_storage());
}

TEST(Claim, ASecondClaimWaitsForTheFirstAndSeesNotConnectedInBetween) {
  StorageEnv env;
  auto session = CachedSession::make_default();
  auto storage = env.open(session, env.config());
  ASSERT_TRUE(storage.has_value()) << storage.error().debug();

  std::optional<ClaimedSessionStorage> first = env.run((*storage)->claim());
  first->set_status(SyncSessionStatus::Connected);
  EXPECT_EQ(status_of(session), SyncSessionStatus::Connected);
  EXPECT_FALSE((*storage)->try_claim().has_value()) << "try_claim on a claimed storage";
  // The storage's claim and the cached session's lock are the same lock, so trying it directly
  // fails too.
  EXPECT_FALSE(StorageClaimLock::try_lock(session.claim_lock()).has_value());

  auto second = env.inst.handle().spawn("second", (*storage)->claim());
  let_others_run(env);
  EXPECT_FALSE(second.is_finished());
  EXPECT_EQ(status_of(session), SyncSessionStatus::Connected);

  first.reset();
  auto claimed = second.blocking_join();
  ASSERT_TRUE(claimed.has_value());
  // Releasing `first` published this status, and taking the claim does not by itself raise it
  // again.
  EXPECT_EQ(status_of(session), SyncSessionStatus::NotConnected) << "the second session has not connected yet";
  claimed->set_status(SyncSessionStatus::Disabled);
  EXPECT_EQ(status_of(session), SyncSessionStatus::Disabled);
}

TEST(Claim, ClaimingClearsTheDerivedStateAndReleasingTellsDataSyncInfo) {
  StorageEnv env;
  service_registry::ServiceRegistry registry = env.inst.registry();
  ASSERT_TRUE(registry.register_service(zql_shared::CollectionChangeNotifier()).has_value());
  auto notifier = registry.get<zql_shared::CollectionChangeNotifier>();
  auto session = CachedSession::make_default();
  std::shared_ptr<ClaimableSessionStorage> storage;
  {
    // `got` holds the claim used for opening; it goes at the end of this block, which leaves the
    // lock free for the try_lock further down.
    auto got = env.run(session.get_storage_or_claim());
    auto opened = env.run(session.open_storage_with_corruption_recovery(env.config(), *got.claim(), registry));
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    storage = *opened;
  }
  const DerivedSessionState derived{7, 8, 9, true};
  {
    // Taking the bare lock leaves the derived state alone, and releasing it resets only the
    // status, so the value set here survives the block. Claiming through the storage, as done
    // further down, is what clears it.
    auto reader = StorageClaimLock::try_lock(session.claim_lock());
    ASSERT_TRUE(reader.has_value());
    reader->set_cached_derived_state(derived);
  }
  EXPECT_EQ(session.state().borrow()->derived, derived);

  const auto revision = [&] {
    return notifier->subscribe().borrow()->revision_of(zql_shared::system_collections::kDataSyncInfo);
  };
  const auto before = revision();
  {
    auto claimed = storage->try_claim();
    ASSERT_TRUE(claimed.has_value());
    EXPECT_EQ(session.state().borrow()->derived, std::nullopt);
    EXPECT_EQ(revision(), before) << "nothing told while claimed";
  }
  // The revision moves because the claimed storage was dropped at the end of the block above.
  EXPECT_NE(revision(), before);
}

TEST(SessionCache, EntriesLeaveOnlyWhenUnreferencedAndTheirDatabaseIsGone) {
  StorageEnv env;
  SessionCache cache;
  auto cfg = env.config();
  const auto& remote = StorageEnv::remote;

  auto a = env.run(cache.get_or_create_cached(remote));
  auto b = env.run(cache.get_or_create_cached(remote));
  EXPECT_EQ(a.claim_lock(), b.claim_lock()) << "one entry per peer";
  // A receiver holds no share of the claim lock, so it does not count as a reference to the entry,
  // and it can still observe the watch closing after the entry has been replaced.
  StateReceiver watcher = a.state();

  // Still referenced (a clone is held here): handed back unchanged.
  env.run(cache.remove_cached_if_unreferenced(remote, *cfg));
  auto kept = env.run(cache.get_cached(remote));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->claim_lock(), a.claim_lock());
  // This copy shares the claim lock as well and would keep the entry referenced in the steps
  // below.
  kept.reset();

  // A live storage holds the claim lock too.
  auto storage = env.open(a, cfg);
  ASSERT_TRUE(storage.has_value()) << storage.error().debug();
  // Held weakly: a strong reference would keep the entry referenced, and a bare address may be
  // reused by the fresh entry's lock.
  const std::weak_ptr old_lock = a.claim_lock();
  { auto consume_a = std::move(a); auto consume_b = std::move(b); }
  env.run(cache.remove_cached_if_unreferenced(remote, *cfg));
  // The copy returned here is a temporary that dies with the statement, so it does not count as a
  // reference at the next removal.
  ASSERT_TRUE(env.run(cache.get_cached(remote)).has_value());
  // The arrow reaches the shared_ptr inside the expected, so this drops the test's strong share of
  // the storage, and with it the storage's share of the lock.
  storage->reset();

  // Unreferenced, database on disk: a fresh entry in its place, and the old watches closed.
  env.run(cache.remove_cached_if_unreferenced(remote, *cfg));
  auto fresh = env.run(cache.get_cached(remote));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(old_lock.expired()) << "a fresh entry, not the old one";
  (void)watcher.borrow_and_update();  // the status changes the open made
  EXPECT_FALSE(env.run(watcher.changed()).has_value()) << "the old state watch is closed";
  // Without this the fresh entry would count as referenced and would stay even with its database
  // gone.
  fresh.reset();

  // Unreferenced, database gone: the entry leaves.
  ASSERT_TRUE(env.run(cfg->do_delete_all()).has_value());
  env.run(cache.remove_cached_if_unreferenced(remote, *cfg));
  EXPECT_FALSE(env.run(cache.get_cached(remote)).has_value());
}

TEST(ClaimedSessionStorage, ClearEmptiesTheMetadataAndRemovesOnlyUpdateFiles) {
  StorageEnv env;
  auto cfg = env.config();
  auto session = CachedSession::make_default();
  auto storage = env.open(session, cfg);
  ASSERT_TRUE(storage.has_value()) << storage.error().debug();
  auto claimed = env.run((*storage)->claim());

  ASSERT_TRUE(env.run(testing::put_record(**storage)));
  ASSERT_EQ(env.run(testing::count_records(**storage)), 1u);
  const std::vector<std::string> removed = {"inbound_00003", "outbound_00004", "receiving_update", "sending_update"};
  // Near misses: a prefix without its number and an unrelated file must both survive the clearing.
  const std::vector<std::string> kept = {"inbound", "notes.txt"};
  for (const auto& name : removed) ASSERT_TRUE(env.run(claimed.config().blob_store().write_all_at(cfg->blob_dir() / name, bytes_of("x"), 0, false)));
  for (const auto& name : kept) ASSERT_TRUE(env.run(claimed.config().blob_store().write_all_at(cfg->blob_dir() / name, bytes_of("x"), 0, false)));
  EXPECT_EQ(claimed.inbound_update(message::UpdateFileIndex(3)).path(), cfg->blob_dir() / "inbound_00003");
  // The number in the name has five digits, so index 100004 wraps to 4.
  EXPECT_EQ(claimed.outbound_update(message::UpdateFileIndex(100004)).path(), cfg->blob_dir() / "outbound_00004");

  auto cleared = env.run(claimed.clear());
  ASSERT_TRUE(cleared.has_value()) << cleared.error().debug();
  // The blob store takes paths relative to its working directory, while std::filesystem needs that
  // directory in front.
  const auto dir = env.blob->working_dir() / cfg->blob_dir();
  for (const auto& name : removed) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;

  auto rows = env.run(testing::count_records(**storage));
  EXPECT_EQ(rows, 0u);
}

}  // namespace
}  // namespace zelto::sync_docs::storage
