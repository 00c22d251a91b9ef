/*
 * Drives the revocation storage, its in-memory cache and the peer check built on both, using a
 * store opened in a temporary directory. Entries are made at small offsets from one base time,
 * signed with the fixture's key and written through the storage, then read back by one of three
 * ways: the signed query, the collection query or a check. Results are mostly compared by
 * revocation id, so a case shows selection and order at once. Asynchronous calls run to their
 * result through the fixture's instance. The cache's own rules are tested without a store.
 */
#include "auth/revocation/storage.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/revocation/checker.h"
#include "auth/revocation/revocation_test_support.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/test_instance.h"
#include "store_write_transaction_context/write_transaction_context.h"
#include "test_support/temp_dir.h"

namespace zelto::auth::revocation {
namespace storage_test {

using lume_peer_store::collection::Collection;
using Store = lume_peer_store::lume_peer_store::LumePeerStore;
using runtime::Task;
using testing::at;

// Base time in epoch seconds. Tests write times as offsets from it: kT0 + 10 is stored as
// 2027-01-15T08:00:10+00:00.
constexpr std::int64_t kT0 = 1'800'000'000;

// The default filter "true" matches any identity, but it matters only where a checker evaluates
// filters; the storage tests pick entries by id and ignore it. Note the argument order: time
// first, then commit id.
RevocationEntry entry(std::string id, std::int64_t seconds, std::uint64_t commit, std::string filter = "true") {
  return RevocationEntry{std::move(id), std::move(filter), "reason " + std::to_string(seconds), at(seconds), commit};
}

class RevocationStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = inst.run(Store::open(dir.path(), 7, std::nullopt, inst.registry(), {}));
    // A fatal failure here makes gtest skip the test body, so the tests may dereference `store`
    // without checking it. The error is only touched when the open failed.
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store.emplace(std::move(*opened));
  }

  // Each call gives a storage with its own cache and watermark, while all of them work on the
  // fixture's one store. A second storage therefore acts like a peer after a restart: it knows
  // only what the collection holds.
  std::shared_ptr<LumePeerStorage> make_storage(std::size_t bound = 1000) {
    Store s = *store;
    return std::make_shared<LumePeerStorage>([s]() -> std::expected<Store, std::string> { return s; }, bound);
  }

  // Signs the entries and stores them in one process_input call, so they share a transaction.
  // Returns just the newly stored ones. An empty result means nothing was new, or a failure that
  // the expectation has already reported.
  std::vector<RevocationEntry> put(const LumePeerStorage& storage, const std::vector<RevocationEntry>& entries) {
    std::vector<std::pair<RevocationEntry, SignedRevocationEntry>> pairs;
    for (const auto& e : entries) pairs.emplace_back(e, testing::sign_entry(key, e));
    auto stored = inst.run(storage.process_input(std::move(pairs)));
    EXPECT_TRUE(stored.has_value()) << stored.error().message;
    return stored.value_or(std::vector<RevocationEntry>{});
  }

  // Runs one check that accepts the entry with the id `wanted`; an empty `wanted` accepts the
  // first candidate offered, so no result then means there was no candidate at all.
  std::optional<RevocationEntry> check(const LumePeerStorage& storage, RevocationQuery q, std::string wanted) {
    auto found = inst.run(storage.query_with_check(q, [wanted](const RevocationEntry& e) {
      return wanted.empty() || e.revocation_id == wanted;
    }));
    EXPECT_TRUE(found.has_value());
    return found.value_or(std::nullopt);
  }

  // The ids come from decoding the signed payloads, so a matching list also shows that the
  // payloads came through the store readable.
  static std::vector<std::string> ids(const std::vector<SignedRevocationEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(decode_entry_payload(e.payload)->revocation_id);
    return out;
  }

  // A document in the collection written directly, as a damaged or foreign writer might leave it.
  void write_raw(std::string id, types::Value value) {
    // Store, id and value are passed by value, so they live in the coroutine's frame across every
    // co_await. The write goes past the storage object: its cache is not invalidated and its
    // watermark does not move.
    inst.run([](Store s, std::string id, types::Value value) -> Task<void> {
      auto c = lume_peer_store::traits::collection(s, kRevocationCollection);
      auto txn = co_await s.write_transaction(store_write_transaction_context::WriteTransactionContext(
          store_write_transaction_context::TxnOriginator::internal(), "test"));
      auto w = co_await c->insert_value_with_strategy(*txn, types::DocumentId::from_trusted_str(id), std::move(value),
                                                      lume_peer_store::collection::WriteStrategy::UpdateAll);
      EXPECT_TRUE(w.has_value());
      EXPECT_TRUE((co_await std::move(*txn).commit()).has_value());
    }(*store, std::move(id), std::move(value)));
  }

  // Members are destroyed in reverse order, so the store handle goes before the directory it was
  // opened in and the instance that runs its tasks. Keep `inst` first and `store` after `dir`.
  lume_peer_store::testing::Instance inst;
  test_support::TempDir dir{"revocation-storage"};
  std::optional<Store> store;
  keys::LocalPeerKey key = keys::LocalPeerKey::random();
};

TEST_F(RevocationStorageTest, AnEmptyCollectionHoldsNothing) {
  auto storage = make_storage();
  // The fallback 99 keeps a failed read from passing as a watermark of 0.
  EXPECT_EQ(inst.run(storage->current_max_gp_commit_id()).value_or(99), 0u);
  auto signed_entries = inst.run(storage->query_signed({}));
  ASSERT_TRUE(signed_entries.has_value());
  EXPECT_TRUE(signed_entries->entries.empty());
  EXPECT_EQ(signed_entries->max_gp_commit_id, 0u);
  EXPECT_FALSE(check(*storage, {}, "").has_value());
}

TEST_F(RevocationStorageTest, StoresEachIdOnceAndKeepsTheCacheWhenNothingIsNew) {
  auto storage = make_storage();
  auto a = entry("a", kT0 + 10, 3);
  // Entry "a" appears twice in one batch, so duplicates must be caught within the call as well as
  // against the collection: three pairs in, two stored, in the order of their first appearance.
  auto stored = put(*storage, {a, entry("b", kT0 + 20, 5), a});
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].revocation_id, "a");
  EXPECT_EQ(stored[1].revocation_id, "b");

  // A check loads the cache; a call that stores nothing new leaves it loaded.
  EXPECT_TRUE(check(*storage, {}, "a").has_value());
  EXPECT_FALSE(storage->cache().needs_refresh());
  EXPECT_TRUE(put(*storage, {a}).empty());
  EXPECT_FALSE(storage->cache().needs_refresh());
  put(*storage, {entry("c", kT0 + 30, 9)});
  // A newly stored id must invalidate the loaded cache, or later checks would be answered from a
  // list without "c".
  EXPECT_TRUE(storage->cache().needs_refresh());

  // The stored form reads back as plain values through the store.
  auto doc = inst.run([](Store s) -> Task<std::optional<store::document::Document>> {
    auto c = lume_peer_store::traits::collection(s, kRevocationCollection);
    auto read = co_await s.read_transaction();
    auto got = co_await c->get(*read, types::DocumentId::from_trusted_str("a"));
    // A read error and an absent document both become an empty result, and the assertion below
    // fails on either.
    co_return got.value_or(std::nullopt);
  }(*store));
  ASSERT_TRUE(doc.has_value());
  const auto json = boost::json::serialize(doc->to_untyped_json_value());
  EXPECT_NE(json.find("\"created_at\":\"2027-01-15T08:00:10+00:00\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"gp_commit_id\":3"), std::string::npos) << json;
  auto read = SignedRevocationDoc::from_document(*doc, "a");
  ASSERT_TRUE(read.has_value());
  // The payload must come back byte for byte, because the signature covers exactly these bytes.
  EXPECT_EQ(read->signed_payload, testing::encode_payload(a));
  EXPECT_EQ(read->into_signed_entry().verifying_key, key.public_key());
}

TEST_F(RevocationStorageTest, QueriesSelectStrictlyAndLimitInScanOrder) {
  auto storage = make_storage();
  // Written neither in id order nor in time order, so a result in insertion order would show.
  // Entry "z" has commit id 0, which the default bound "above 0" leaves out.
  put(*storage, {entry("c", kT0 + 30, 4), entry("a", kT0 + 10, 2), entry("b", kT0 + 20, 3), entry("z", kT0, 0)});
  struct Case {
    RevocationQuery query;
    std::vector<std::string> ids;  // query_signed, scan (id) order
  };
  // Bounds are strict: since 2 drops "a" (commit id 2), after kT0 + 10 drops "a", and before kT0 +
  // 20 drops "b". Limit 2 gives "a" and "b", the first two in id order and not the two newest.
  // Entry "z" is early enough for the last time bound but still fails the commit-id bound.
  const std::vector<Case> cases = {
      {RevocationQuery{}, {"a", "b", "c"}},
      {RevocationQuery{std::nullopt, 2}, {"b", "c"}},
      {RevocationQuery{2, 0}, {"a", "b"}},
      {RevocationQuery{std::nullopt, 0, at(kT0 + 10)}, {"b", "c"}},
      {RevocationQuery{std::nullopt, 0, std::nullopt, at(kT0 + 20)}, {"a"}},
      {RevocationQuery{std::nullopt, 4}, {}},
  };
  for (const auto& c : cases) {
    auto got = inst.run(storage->query_signed(c.query));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(ids(got->entries), c.ids) << c.query.debug();
  }
  // Newest first from the collection, and the entry without a commit id only without a bound.
  RevocationQuery all;
  // An unset bound differs from 0: it lifts the commit-id test altogether, which lets "z" in.
  // Being the oldest, it comes last.
  all.since_gp_commit_id = std::nullopt;
  auto db = inst.run(storage->query_db(all));
  ASSERT_TRUE(db.has_value());
  ASSERT_EQ(db->size(), 4u);
  EXPECT_EQ((*db)[0].revocation_id, "c");
  EXPECT_EQ((*db)[3].revocation_id, "z");
}

TEST_F(RevocationStorageTest, TheWatermarkIsSeededOnceAndOnlyGrows) {
  {
    auto first = make_storage();
    put(*first, {entry("a", kT0, 7), entry("b", kT0, 3)});
    // Storing does not advance it; the seed came before the first store.
    EXPECT_EQ(inst.run(first->current_max_gp_commit_id()).value_or(0), 0u);
    ASSERT_TRUE(inst.run(first->advance_max_gp_commit_id(7)).has_value());
    // The lower value succeeds without effect: the watermark stays at 7.
    ASSERT_TRUE(inst.run(first->advance_max_gp_commit_id(5)).has_value());
    EXPECT_EQ(inst.run(first->current_max_gp_commit_id()).value_or(0), 7u);
  }
  // The new storage shares no memory with the first one, so its 7 can only come from scanning the
  // collection, where the stored commit ids are 7 and 3.
  auto restarted = make_storage();
  EXPECT_EQ(inst.run(restarted->current_max_gp_commit_id()).value_or(0), 7u);
  auto signed_entries = inst.run(restarted->query_signed({}));
  EXPECT_EQ(signed_entries->max_gp_commit_id, 7u);
}

TEST_F(RevocationStorageTest, DocumentsThatDoNotReadAreSkipped) {
  auto storage = make_storage();
  put(*storage, {entry("good", kT0, 2)});
  // A valid payload with an unreadable time beside it, and a document with no fields at all.
  types::Value::Object fields;
  // Wraps a field value in the marker and value pair that typed document values use. The root map
  // below is wrapped the same way under a different marker.
  auto typed = [](types::Value v) {
    types::Value::Object o;
    o.insert_or_assign(std::string(types::Value::kTypeMarkerKey), types::Value(1));
    o.insert_or_assign(std::string(types::Value::kTypedValueKey), std::move(v));
    return types::Value::object(std::move(o));
  };
  // Newer than "good" and with a higher commit id, so it would stand out in any result that let it
  // through.
  const auto bad_time = entry("bad-time", kT0 + 5, 9);
  fields.insert_or_assign("signed_payload", typed(types::Value::binary(testing::encode_payload(bad_time))));
  fields.insert_or_assign("signature", typed(types::Value::binary(std::vector<std::uint8_t>(64, 1))));
  fields.insert_or_assign("verifying_key", typed(types::Value::binary(std::vector<std::uint8_t>{1})));
  fields.insert_or_assign("gp_commit_id", typed(types::Value::u64(9)));
  fields.insert_or_assign("created_at", typed(types::Value("yesterday")));
  types::Value::Object root;
  root.insert_or_assign(std::string(types::Value::kTypeMarkerKey), types::Value(4));
  root.insert_or_assign(std::string(types::Value::kTypedValueKey), types::Value::object(std::move(fields)));
  write_raw("bad-time", types::Value::object(std::move(root)));
  write_raw("empty", types::Value::object());

  // The put above had already seeded the watermark while the collection was empty, so neither
  // commit id 2 nor the later 9 changes it.
  EXPECT_EQ(inst.run(storage->current_max_gp_commit_id()).value_or(99), 0u);  // seeded without the bad one
  auto signed_entries = inst.run(storage->query_signed({}));
  ASSERT_TRUE(signed_entries.has_value());
  EXPECT_EQ(ids(signed_entries->entries), std::vector<std::string>{"good"});
  // The collection read by payload still sees the entry whose stored time is unreadable.
  auto db = inst.run(storage->query_db({}));
  ASSERT_TRUE(db.has_value());
  ASSERT_EQ(db->size(), 2u);
  // At kT0 + 5 it sorts ahead of "good" at kT0, by the time inside its payload. The document
  // without fields has no payload to decode and is left out of both queries.
  EXPECT_EQ((*db)[0].revocation_id, "bad-time");
}

TEST(RevocationCacheTest, RefreshKeepsTheBoundAndDropsAnOvertakenList) {
  RevocationCache cache(2);
  EXPECT_TRUE(cache.needs_refresh());
  EXPECT_FALSE(cache.query({}).has_value());
  cache.refresh({entry("c", kT0 + 3, 3), entry("b", kT0 + 2, 2)});
  // Exactly as many entries as the bound is not a cut list; the third entry in the next refresh is
  // what sets the flag.
  EXPECT_FALSE(cache.has_more());
  cache.refresh({entry("c", kT0 + 3, 3), entry("b", kT0 + 2, 2), entry("a", kT0 + 1, 1)});
  EXPECT_TRUE(cache.has_more());
  RevocationQuery after;
  after.created_after = at(kT0 + 2);
  // Entry "b" was created exactly at the bound and is left out, so only "c" remains.
  ASSERT_EQ(cache.query(after)->size(), 1u);
  RevocationQuery one;
  one.limit = 1;
  EXPECT_EQ(cache.query(one)->front().revocation_id, "c");

  cache.invalidate();
  EXPECT_FALSE(cache.query({}).has_value());  // none, not an empty list
  // A list read before an invalidation does not replace the state that followed it.
  const std::uint64_t before = cache.generation();
  cache.invalidate();
  // `before` was taken ahead of the second invalidation, so the generations differ and the list is
  // dropped. The one-argument refresh takes the current generation itself and would have loaded
  // it.
  cache.refresh({entry("old", kT0, 1)}, before);
  EXPECT_TRUE(cache.needs_refresh());
}

// The checks of connecting peers through the storage.
class RevocationCheckerTest : public RevocationStorageTest {
 protected:
  revocation_checker::RevocationStatus status(const LumePeerRevocationChecker& checker,
                                              std::optional<std::string> user, std::int64_t valid_from) {
    revocation_checker::RemoteIdentity identity{"app", std::move(user),
                                                UtcTime(std::chrono::seconds(valid_from)), std::nullopt};
    auto r = inst.run(checker.check_revocation(std::move(identity)));
    EXPECT_TRUE(r.has_value());
    return r.value_or(revocation_checker::NotRevoked{});
  }
  // Turns a status into the id that revoked the peer, or an empty string when it is allowed, so a
  // case can state either outcome as one string.
  static std::string revoked_id(const revocation_checker::RevocationStatus& s) {
    const auto* r = std::get_if<revocation_checker::Revoked>(&s);
    return r ? r->revocation_id : std::string();
  }
};

TEST_F(RevocationCheckerTest, TheNewestMatchingRevocationAfterTheCredentialApplies) {
  auto storage = make_storage();
  const LumePeerRevocationChecker checker(storage);
  // For alice at kT0 the candidates run newest first: bob, broken, newer. The incomplete filter of
  // "broken" matches nobody and does not end the search, so "newer" is still reached.
  put(*storage, {entry("older", kT0 + 10, 1, "userID = 'alice'"), entry("newer", kT0 + 20, 2, "userID = 'alice'"),
                 entry("broken", kT0 + 30, 3, "userID ="), entry("bob", kT0 + 40, 4, "userID = 'bob'"),
                 // The issuer gave this one no commit id: it is enforced all the same.
                 entry("uncommitted", kT0 + 5, 0, "userID = 'carol'")});
  struct Case {
    std::optional<std::string> user;
    std::int64_t valid_from;
    std::string revoked;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {"alice", kT0, "newer"},          // both apply; the newer one is reported
      {"alice", kT0 + 15, "newer"},     // the older one predates the credential
      {"alice", kT0 + 20, ""},          // created at the very instant: not after
      {"alice", kT0 + 50, ""},          // newer than every revocation
      {"bob", kT0, "bob"},
      {std::nullopt, kT0, ""},          // the empty context matches no user
      {"carol", kT0, "uncommitted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(revoked_id(status(checker, c.user, c.valid_from)), c.revoked)
        << c.user.value_or("-") << " from " << c.valid_from - kT0;
  }
}

TEST_F(RevocationCheckerTest, EntriesBeyondTheCacheAreFoundInTheCollection) {
  auto storage = make_storage(3);
  const LumePeerRevocationChecker checker(storage);
  put(*storage, {entry("oldest", kT0 + 1, 1, "userID = 'dave'"), entry("e2", kT0 + 2, 2, "userID = 'erin'"),
                 entry("e3", kT0 + 3, 3, "userID = 'erin'"), entry("e4", kT0 + 4, 4, "userID = 'erin'")});
  // The cache holds the three newest; dave's revocation is found only in the collection.
  EXPECT_EQ(revoked_id(status(checker, "dave", kT0)), "oldest");
  EXPECT_TRUE(storage->cache().has_more());
  EXPECT_EQ(revoked_id(status(checker, "erin", kT0)), "e4");
  // A credential newer than the oldest cached entry needs no collection read to be allowed.
  EXPECT_EQ(revoked_id(status(checker, "dave", kT0 + 2)), "");
}

TEST_F(RevocationCheckerTest, WithoutItsStorageEveryPeerIsAllowed) {
  auto storage = make_storage();
  put(*storage, {entry("all", kT0 + 10, 1)});
  const LumePeerRevocationChecker checker(storage);
  // The filter "true" revokes any user, so this refusal shows that the later allowance comes from
  // the storage being gone.
  EXPECT_EQ(revoked_id(status(checker, "x", kT0)), "all");
  inst.run(checker.shutdown());
  // Drops the test's own reference after the checker's shutdown; the identity refused before is
  // then allowed, and the check still returns a status instead of an error.
  storage.reset();
  EXPECT_EQ(revoked_id(status(checker, "x", kT0)), "");
}

}  // namespace storage_test
}  // namespace zelto::auth::revocation
