/*
 * Runs the two presence writes against a store opened in a temporary directory and judges them by
 * reading the documents back. The fixture opens a new store for each test and drives each
 * coroutine to its end through `inst.run`, so a write has finished before the next check reads.
 * The current time is a constant handed to the eviction, which keeps a record's age independent of
 * the clock.
 */
#include "presence/multihop_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/test_instance.h"
#include "presence/multihop_crdt.h"
#include "presence/multihop_document.h"
#include "store/document.h"
#include "store_write_transaction_context/write_transaction_context.h"
#include "test_support/temp_dir.h"

namespace zelto::presence {
namespace {

using lume_peer_store::collection::Collection;
using runtime::Task;
using store_write_transaction_context::TxnOriginator;
using store_write_transaction_context::WriteTransactionContext;

// Puts the low three bytes of `i` after a fixed first byte, highest first, so numbers below 2^24
// give distinct keys: key(500) ends in 00 01 F4.
base::PeerPubkey key(std::uint32_t i) {
  return base::PeerPubkey(std::vector<std::uint8_t>{0x02, static_cast<std::uint8_t>(i >> 16),
                                                    static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
}

// With a time-to-live of 60,000 ms, a record stamped `kNow - 1000` is still live, while one
// stamped 1 expired long ago.
constexpr std::uint64_t kNow = 10'000'000;
constexpr std::chrono::milliseconds kTtl{60'000};

class MultihopStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = inst.run(Store::open(dir.path(), 7, std::nullopt, inst.registry(), {}));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store.emplace(std::move(*opened));
  }

  Collection coll() const { return *lume_peer_store::traits::collection(*store, kPresenceCollection); }

  // `n` documents of other peers, keys 1..n, written in one transaction.
  void seed_others(std::uint32_t n) {
    // The lambda captures nothing and takes its inputs by value: parameters are copied into the
    // coroutine frame, whereas captures would stay in the closure object and have to outlive each
    // suspension.
    inst.run([](Store s, Collection c, std::uint32_t n) -> Task<void> {
      auto txn = co_await s.write_transaction(WriteTransactionContext(TxnOriginator::user(), "seed"));
      EXPECT_TRUE(txn.has_value());
      auto actor = co_await s.actor_id(*txn);
      for (std::uint32_t i = 1; i <= n; ++i) {
        auto doc = store::document::Document::new_with(multihop_doc_id(key(i)), *actor, types::Value::object());
        EXPECT_TRUE((co_await c.insert(*txn, std::move(*doc))).has_value());
      }
      EXPECT_TRUE((co_await std::move(*txn).commit()).has_value());
    }(*store, coll(), n));
  }

  std::uint64_t count() {
    return inst.run([](Store s, Collection c) -> Task<std::uint64_t> {
      auto read = co_await s.read_transaction();
      co_return (co_await c.count_with_tombstones(*read)).value_or(0);
    }(*store, coll()));
  }

  // None stands for three cases alike: the read failed, the document is absent, or `read_update`
  // rejects its content.
  std::optional<MultihopPeerV3> stored(const base::PeerPubkey& k) {
    return inst.run([](Store s, Collection c, base::PeerPubkey k) -> Task<std::optional<MultihopPeerV3>> {
      auto read = co_await s.read_transaction();
      auto doc = co_await c.get(*read, multihop_doc_id(k));
      if (!doc || !*doc) co_return std::nullopt;
      auto rec = read_update((*doc)->to_untyped_json_value());
      if (!rec) co_return std::nullopt;
      co_return rec->second;
    }(*store, coll(), k));
  }

  EvictionOutcome evict(std::optional<MultihopList> current) {
    auto out = inst.run(evict_data_if_needed(*store, own, std::move(current), kTtl, kNow));
    EXPECT_TRUE(out.has_value()) << out.error().message();
    return out.value_or(EvictionOutcome{});
  }

  MultihopPeerV3 own_update(std::uint64_t t) {
    MultihopPeerV3 u;
    u.n = 5;
    u.d = "own device";
    u.t = t;
    u.peer_key = own;
    return u;
  }

  // Members are destroyed in reverse order, so the store handle goes before its directory and
  // before the instance that runs its tasks.
  lume_peer_store::testing::Instance inst;
  test_support::TempDir dir;
  std::optional<Store> store;
  base::PeerPubkey own = key(0xabcdef);
};

TEST_F(MultihopStore, PersistCreatesThenRewritesTheOwnDocument) {
  ASSERT_TRUE(inst.run(persist_update(*store, own, own_update(1000))).has_value());
  auto first = stored(own);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->t, 1000u);
  EXPECT_EQ(first->d, "own device");
  EXPECT_EQ(first->n, 5u);

  auto later = own_update(2000);
  later.d = "renamed";
  ASSERT_TRUE(inst.run(persist_update(*store, own, later)).has_value());
  auto second = stored(own);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->t, 2000u);
  EXPECT_EQ(second->d, "renamed");
  // Still one document: the second write reused the first one's id.
  EXPECT_EQ(count(), 1u);
}

// Before the live query reported anything the list is empty only because nothing was read yet:
// evicting then would throw away the record of every peer that is still alive.
TEST_F(MultihopStore, NothingIsEvictedBeforeTheFirstLiveQueryEvent) {
  // 600 is above the threshold of 500, so only the missing list can hold the eviction back.
  seed_others(600);
  auto out = evict(std::nullopt);
  EXPECT_FALSE(out.ran);
  EXPECT_EQ(out.num_docs, 600u);
  EXPECT_EQ(count(), 600u);
}

TEST_F(MultihopStore, EvictionThresholdKeepsOwnAndLiveDocuments) {
  // The own document is older than the time-to-live and is kept all the same.
  ASSERT_TRUE(inst.run(persist_update(*store, own, own_update(1))).has_value());
  seed_others(499);
  // 500 documents, none live: 500 unaccounted for.
  auto live = own_update(kNow - 1000);
  // Key 3 is among the seeded ones, so this record accounts for a stored document: 500 - 1 = 499.
  live.peer_key = key(3);
  auto list = std::make_shared<const std::vector<MultihopPeerV3>>(std::vector<MultihopPeerV3>{live});
  // With the live record, 499 are unaccounted for: below the threshold.
  auto below = evict(list);
  EXPECT_FALSE(below.ran);
  EXPECT_EQ(below.num_active_docs, 1u);
  EXPECT_EQ(count(), 500u);

  // The same record expired: 500 unaccounted for, and all but the own one go.
  auto empty = std::make_shared<const std::vector<MultihopPeerV3>>();
  // An empty list is not the same as none: it says that the live query has reported and found
  // nobody, which lets the eviction run.
  auto at = evict(empty);
  EXPECT_TRUE(at.ran);
  // The own document counts towards the 500 that reach the threshold but is spared, which leaves
  // 499 to evict.
  EXPECT_EQ(at.evicted, 499u);
  EXPECT_FALSE(at.partial);
  EXPECT_EQ(count(), 1u);
  EXPECT_TRUE(stored(own).has_value());
}

}  // namespace
}  // namespace zelto::presence
