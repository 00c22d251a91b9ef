#include "presence/multihop_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "auth/keys/peer_key.h"
#include "backend_in_memory/backend.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/test_instance.h"
#include "presence/local/presence_test_support.h"

namespace zelto::presence {
namespace {

using namespace std::chrono_literals;
using auth::keys::LocalPeerKey;
using runtime::Task;

// A manager over an in-memory store on virtual time; every persist is counted from the log.
class MultihopManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = vt().run(Store::open_with_backend(backend_in_memory::Backend::create(), 1, inst.registry, {}));
    ASSERT_TRUE(opened.has_value());
    store.emplace(std::move(*opened));
  }
  void TearDown() override {
    if (manager) vt().run(manager->shutdown());
    vt().run_until_idle();
  }

  time::VirtualTime& vt() { return inst.vt; }

  void start() {
    local = std::make_shared<local::Manager>(local::testing::local_peer(own.public_key()),
                                             local::VersionRange{});
    StoreSource source = [s = *store](std::string_view) -> std::expected<Store, Error> { return s; };
    manager = MultihopManager::start(
        inst.registry, local, std::move(source),
        [this](std::string collection, std::string expr) {
          subscriptions.push_back(collection + ": " + expr);
          return std::optional(sync_docs::local_subscriptions::SubscriptionHandle::new_random());
        },
        [this](sync_docs::local_subscriptions::SubscriptionHandle) { ++cancelled; });
    vt().run_until_idle();
  }

  // The `t` of the stored own document: the wall-clock time of the last persist.
  std::optional<std::uint64_t> own_t() {
    return vt().run([](Store s, base::PeerPubkey k) -> Task<std::optional<std::uint64_t>> {
      auto coll = lume_peer_store::traits::collection(s, kPresenceCollection);
      auto read = co_await s.read_transaction();
      auto doc = co_await coll->get(*read, multihop_doc_id(k));
      if (!doc || !*doc) co_return std::nullopt;
      auto rec = read_update((*doc)->to_untyped_json_value());
      if (!rec) co_return std::nullopt;
      co_return rec->second.t;
    }(*store, own.public_key()));
  }

  std::uint64_t wall_now() {
    return vt().run([]() -> Task<std::uint64_t> { co_return now_unix_millis(); }());
  }

  // Another peer's own document, written as that peer's broadcaster would, stamped now.
  void write_remote(const LocalPeerKey& key, std::string name) {
    vt().run([](Store s, base::PeerPubkey k, std::string name) -> Task<void> {
      MultihopPeerV3 u;
      u.n = 9;
      u.d = std::move(name);
      u.t = now_unix_millis();
      auto r = co_await persist_update(std::move(s), k, std::move(u));
      EXPECT_TRUE(r.has_value()) << r.error().message();
    }(*store, key.public_key(), std::move(name)));
    vt().run_until_idle();
  }

  std::uint64_t stored_count() {
    return vt().run([](Store s) -> Task<std::uint64_t> {
      auto coll = lume_peer_store::traits::collection(s, kPresenceCollection);
      auto read = co_await s.read_transaction();
      co_return (co_await coll->count_with_tombstones(*read)).value_or(0);
    }(*store));
  }

  lume_peer_store::testing::VirtualInstance inst;
  std::optional<Store> store;
  LocalPeerKey own = LocalPeerKey::random();
  std::shared_ptr<local::Manager> local;
  std::shared_ptr<MultihopManager> manager;
  std::vector<std::string> subscriptions;
  int cancelled = 0;
};

TEST_F(MultihopManagerTest, PublishesOwnDocumentAndShowsPeersFromTheStore) {
  start();
  ASSERT_EQ(subscriptions.size(), 1u);
  EXPECT_TRUE(subscriptions[0].starts_with("__presence: v == 3 && t > ")) << subscriptions[0];
  vt().advance(499ms);
  vt().run_until_idle();
  EXPECT_FALSE(own_t().has_value());
  vt().advance(1ms);
  vt().run_until_idle();
  EXPECT_EQ(own_t(), wall_now());
  EXPECT_EQ(stored_count(), 1u);

  auto listener = manager->subscribe();
  auto far = LocalPeerKey::random();
  write_remote(far, "far away");
  // The subscriber hears of the peer the live query found.
  auto heard = listener.try_changed();
  ASSERT_TRUE(heard.has_value());
  ASSERT_TRUE(heard->has_value());
  EXPECT_TRUE((*heard)->any());

  // The own current record first, then the other stored ones: the own stored record, an earlier
  // copy of the current one, is not listed a second time.
  auto peers = manager->multihop_peers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].peer_key, own.public_key());
  EXPECT_EQ(peers[0].t, wall_now());
  EXPECT_EQ(std::count_if(peers.begin(), peers.end(), [&](const auto& p) { return p.peer_key == own.public_key(); }), 1);
  auto found = std::find_if(peers.begin(), peers.end(), [&](const auto& p) { return p.peer_key == far.public_key(); });
  ASSERT_NE(found, peers.end());
  EXPECT_EQ(found->d, "far away");

  // Nothing rewrites the far peer's document: it leaves the picture after the time-to-live.
  vt().advance(61s);
  vt().run_until_idle();
  peers = manager->multihop_peers();
  EXPECT_TRUE(std::none_of(peers.begin(), peers.end(), [&](const auto& p) { return p.peer_key == far.public_key(); }));
}

TEST_F(MultihopManagerTest, BurstOfChangesPersistsOnceAndQuietPeerKeepsAlive) {
  start();
  vt().advance(500ms);
  vt().run_until_idle();
  const auto first = own_t();
  ASSERT_TRUE(first.has_value());
  // Ten changes within the debounce interval: one persist, 500 ms after the first of them.
  const auto burst_start = wall_now();
  for (int i = 0; i < 10; ++i) {
    local->update_announce(transports::LocalAnnounceData{});
    vt().advance(10ms);
    vt().run_until_idle();
  }
  EXPECT_EQ(own_t(), first);
  vt().advance(399ms);
  vt().run_until_idle();
  EXPECT_EQ(own_t(), first);
  vt().advance(1ms);
  vt().run_until_idle();
  EXPECT_EQ(own_t(), burst_start + 500);
  // Quiet from here on: one rewrite every keep-alive interval after the last persist, although
  // the burst's later changes each postponed the keep-alive.
  const auto second = *own_t();
  vt().advance(29'999ms);
  vt().run_until_idle();
  EXPECT_EQ(own_t(), second);
  vt().advance(1ms);
  vt().run_until_idle();
  EXPECT_EQ(own_t(), second + 30'000);
  vt().advance(30s);
  vt().run_until_idle();
  EXPECT_EQ(own_t(), second + 60'000);
}

// The first eviction check must not run on the list the live query has not filled yet: the
// documents of peers that are alive stay.
TEST_F(MultihopManagerTest, LivePeersSurviveTheFirstEvictionCheck) {
  std::vector<LocalPeerKey> keys;
  for (int i = 0; i < 520; ++i) keys.push_back(LocalPeerKey::random());
  // The filter selects documents written after midnight: the virtual wall clock starts on it.
  vt().advance(1s);
  for (const auto& k : keys) write_remote(k, "alive");
  ASSERT_EQ(stored_count(), 520u);
  start();
  EXPECT_EQ(stored_count(), 520u);
  EXPECT_EQ(manager->multihop_peers().size(), 521u);
}

// The filter names the day: an hourly check that finds the same text keeps the live query and
// its subscription; the first check after midnight plus the time-to-live replaces both.
TEST_F(MultihopManagerTest, TheLiveQueryIsRecreatedOnlyWhenTheDayChanges) {
  start();
  ASSERT_EQ(subscriptions.size(), 1u);
  EXPECT_EQ(subscriptions[0], "__presence: v == 3 && t > 0");
  for (int hour = 1; hour <= 24; ++hour) {
    vt().advance(1h);
    vt().run_until_idle();
  }
  // At 24:00 now minus the time-to-live still falls on the first day.
  EXPECT_EQ(subscriptions.size(), 1u);
  EXPECT_EQ(cancelled, 0);
  vt().advance(1h);
  vt().run_until_idle();
  ASSERT_EQ(subscriptions.size(), 2u);
  EXPECT_EQ(subscriptions[1], "__presence: v == 3 && t > 86400000");
  EXPECT_EQ(cancelled, 1);
  // The new live query follows the store as the first did.
  auto far = LocalPeerKey::random();
  write_remote(far, "next day");
  auto peers = manager->multihop_peers();
  EXPECT_TRUE(std::any_of(peers.begin(), peers.end(), [&](const auto& p) { return p.peer_key == far.public_key(); }));
}

TEST_F(MultihopManagerTest, AfterShutdownNothingIsWritten) {
  start();
  vt().run(manager->shutdown());
  manager.reset();
  vt().advance(60s);
  vt().run_until_idle();
  EXPECT_FALSE(own_t().has_value());
}

}  // namespace
}  // namespace zelto::presence
