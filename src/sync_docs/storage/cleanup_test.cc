// Retention cleanup (which stored sessions a sweep keeps, by class, limit, TTL and age) and
// eviction cleanup of the sessions it keeps.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "sync_docs/metadata/records/id_subscriptions.h"
#include "sync_docs/storage/cleanup.h"
#include "sync_docs/storage/storage_test_support.h"
#include "time/instant.h"

namespace zelto::sync_docs::storage::cleanup {
namespace {

using testing::peer;
using testing::RepoEnv;
using testing::StoredSession;
using namespace std::chrono_literals;

// A fixed time in milliseconds, large enough that the ages subtracted below do not wrap: an hour
// and a millisecond before it is 996'399'999.
constexpr std::uint64_t kNow = 1'000'000'000;

// Passes the time to the `now_ms` overload instead of reading the wall clock, so the cases at the
// edge of the TTL are exact to the millisecond.
TEST(CleanupDisposition, DecisionTable) {
  const auto p = peer(60);
  // A request with null documents means that everything was evicted, which is not the same as
  // having no request; the loop passes std::nullopt for that.
  const EvictionRequest request{nullptr};
  struct Case {
    const char* name;
    SyncSessionStatus status;
    std::optional<std::uint64_t> last_seen;
    std::chrono::nanoseconds ttl;
    bool eviction;
    CleanupDisposition::Kind expected;
  };
  using K = CleanupDisposition::Kind;
  // The cases also fix the precedence: a Connected or Disabled status wins over the TTL, and the
  // TTL wins over an eviction request. For the dropped fraction, 1s + 999us counts as 1000 ms, so
  // an age of 1001 ms is past it, while rounding up would keep the session. In the last case,
  // adding the 3'600'000 ms TTL to UINT64_MAX - 5 in plain 64-bit arithmetic would give 3'599'994,
  // far below kNow, and the session would be deleted.
  const Case cases[] = {
      {"connected stays even with ttl zero", SyncSessionStatus::Connected, std::nullopt, 0s, false, K::Keep},
      {"disabled stays", SyncSessionStatus::Disabled, std::nullopt, 0s, true, K::Keep},
      {"ttl zero deletes", SyncSessionStatus::NotConnected, kNow, 0s, true, K::Delete},
      {"never seen deletes", SyncSessionStatus::NotConnected, std::nullopt, 3600s, false, K::Delete},
      {"past ttl deletes", SyncSessionStatus::NotConnected, kNow - 3'600'001, 3600s, true, K::Delete},
      {"exactly at ttl is within", SyncSessionStatus::NotConnected, kNow - 3'600'000, 3600s, false, K::Keep},
      {"sub-millisecond ttl part is dropped", SyncSessionStatus::NotConnected, kNow - 1001, 1s + 999us, false, K::Delete},
      {"within ttl after eviction", SyncSessionStatus::NotConnected, kNow - 10, 3600s, true, K::EvictionCleanup},
      {"a last-seen near the top does not wrap", SyncSessionStatus::NotConnected, UINT64_MAX - 5, 3600s, false, K::Keep},
  };
  for (const auto& c : cases) {
    SessionStatusInfo info;
    info.sync_session_status = c.status;
    info.last_seen = c.last_seen;
    auto got = determine_cleanup_disposition(p, info, c.ttl, c.eviction ? std::optional(request) : std::nullopt, kNow);
    EXPECT_EQ(got.kind(), c.expected) << c.name;
  }
}

TEST(RetainedSessionQueue, YieldsNeverSeenThenOldestThenLargerPeer) {
  RetainedSessionQueue queue(0);
  std::vector<RetainedSessionQueueEntry> entries = {
      {std::uint64_t{300}, CleanupDisposition::keep(), peer(61)},
      {std::nullopt, CleanupDisposition::keep(), peer(62)},
      {std::uint64_t{100}, CleanupDisposition::keep(), peer(63)},
      {std::uint64_t{100}, CleanupDisposition::keep(), peer(64)},
  };
  // The arguments are swapped to sort the greatest entry first, which is the order in which a
  // max-heap by entry_less gives them up. Peers 63 and 64 share the time 100, so the larger id,
  // 64, comes out before 63.
  std::ranges::sort(entries, [](const auto& a, const auto& b) { return entry_less(b, a); });
  std::vector<types::PeerId> order;
  for (const auto& e : entries) order.push_back(e.remote);
  EXPECT_EQ(order, (std::vector<types::PeerId>{peer(62), peer(64), peer(63), peer(61)}));
}

// One stored session of a retention case: its age (none: never seen), class and live status.
struct Stored {
  std::uint8_t seed;
  // Milliseconds before the time the test reads at the start of its case.
  std::optional<std::uint64_t> age_ms;
  // True counts the session against the server limit; false and none both count it against the
  // mesh limit.
  std::optional<bool> wildcard{};
  // Any status but NotConnected makes the test hold a claim on the storage while the sweep runs.
  SyncSessionStatus status = SyncSessionStatus::NotConnected;
};

struct RetentionCase {
  const char* name;
  std::uint32_t server_limit;
  std::uint32_t mesh_limit;
  std::chrono::nanoseconds ttl;
  std::vector<Stored> sessions;
  // The exact set of seeds that must be gone afterwards; a session that is not listed must still
  // be stored.
  std::set<std::uint8_t> deleted;
};

// Each case gets a repository of its own and one sweep without an eviction request, so a session
// is either kept as it is or deleted.
TEST(RetentionCleanup, LimitsTtlAndOrder) {
  const auto ttl = std::chrono::nanoseconds(3600s);
  using S = SyncSessionStatus;
  // Example for the connected session: with a mesh limit of 2, peer 63 takes one place and leaves
  // one for the disconnected sessions aged 300, 200 and 100 ms. Only the most recently seen, peer
  // 62, stays, so 60 and 61 go.
  const std::vector<RetentionCase> cases = {
      {"limit 0 deletes every disconnected session, not the connected one", 5, 0, ttl,
       {{60, 100}, {61, 200}, {62, 300, std::nullopt, S::Connected}},
       {60, 61}},
      {"limit 2 keeps the two most recently seen", 5, 2, ttl, {{60, 300}, {61, 200}, {62, 100}}, {60}},
      {"a connected session of the class takes a place", 5, 2, ttl,
       {{60, 300}, {61, 200}, {62, 100}, {63, 50, std::nullopt, S::Connected}},
       {60, 61}},
      {"equal times: the larger peer goes", 5, 1, ttl, {{60, 100}, {61, 100}}, {61}},
      {"never seen goes whatever the limit", 5, 50, ttl, {{60, std::nullopt}, {61, 100}}, {60}},
      {"ttl zero deletes every disconnected session", 5, 50, 0s,
       {{60, 100}, {61, 100, true}, {62, 100, std::nullopt, S::Connected}, {63, 100, std::nullopt, S::Disabled}},
       {60, 61}},
      {"a disabled session takes no place", 5, 1, ttl, {{60, 100, std::nullopt, S::Disabled}, {61, 100}}, {}},
      {"classes count apart; no flag is mesh", 1, 1, ttl,
       {{60, 100, true}, {61, 200, true}, {62, 100, false}, {63, 200}},
       {61, 63}},
      {"outside the ttl goes within the limit", 5, 50, ttl, {{60, 3'700'000}, {61, 100}}, {60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepoEnv env;
    // The sweep gets no time from here, so the ages it sees are not exact. The expired case
    // therefore lies 100 seconds beyond the TTL (3'700'000 against 3'600'000 ms) rather than at
    // its edge.
    const std::uint64_t now = time::wall_clock();
    for (const auto& s : c.sessions) {
      std::optional<std::uint64_t> seen;
      if (s.age_ms) seen = now - *s.age_ms;
      env.store(peer(s.seed), StoredSession{.last_seen = seen, .wildcard = s.wildcard});
    }
    // Holds the claims until the end of the case, so these sessions are still live during the
    // sweep and the checks.
    std::vector<ClaimedSessionStorage> live;
    for (const auto& s : c.sessions) {
      // A disconnected session must stay unclaimed, since deletion only tries the claim and gives
      // way to a holder.
      if (s.status == SyncSessionStatus::NotConnected) continue;
      auto claimed = env.claim(peer(s.seed), s.status);
      ASSERT_TRUE(claimed.has_value());
      live.push_back(std::move(*claimed));
    }
    auto run = env.run(run_session_cleanup(env.repo, env.repo->cache_ptr(), env.params(), c.ttl, std::nullopt,
                                           c.server_limit, c.mesh_limit));
    ASSERT_TRUE(run.has_value()) << run.error().chain_text();
    for (const auto& s : c.sessions) {
      EXPECT_EQ(!env.stored(peer(s.seed)), c.deleted.contains(s.seed)) << "peer " << int(s.seed);
    }
  }
}

// ---------------------------------------------------------------- eviction cleanup

// Runs the eviction cleanup of `remote` and reads back the pending filter.
struct EvictionOutcome {
  bool delete_instead = false;
  // None when there is no cleanup record, when the record has no filter, and also when reading it
  // failed.
  std::optional<discard_filter::MetadataDiscardFilter> pending;
};

// Calls the cleanup directly, without the TTL and limit decisions of a sweep, then opens the
// session's storage through the same cache to see what was committed.
EvictionOutcome evict(RepoEnv& env, const types::PeerId& remote, EvictedDocuments documents) {
  EvictionOutcome out;
  out.delete_instead = env.run(
      attempt_eviction_cleanup(*env.repo, env.repo->cache(), env.inst.params(), remote, std::move(documents)));
  auto cached = env.run(env.repo->cache().get_or_create_cached(remote));
  auto storage = env.open(cached, env.repo->session_storage_config(remote));
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
  // one; the check below then stops before the storage is dereferenced.
  EXPECT_TRUE(storage.has_value());
  if (!storage) return out;
  // The coroutine reaches its locals through the closure's references. The closure is a temporary
  // that lives until the end of this full expression, and so until run has returned the result.
  out.pending = env.run([&]() -> runtime::Task<std::optional<discard_filter::MetadataDiscardFilter>> {
    auto txn = co_await (*storage)->metadata()->read_transaction();
    if (!txn) co_return std::nullopt;
    auto meta = co_await metadata::get_offline_cleanup_meta(*txn);
    if (!meta || !*meta) co_return std::nullopt;
    co_return (*meta)->pending_filter;
  }());
  return out;
}

// The ids depend only on the index, so separate calls give equal documents. docs(0) is an empty
// list, not null, and so does not mean that everything was evicted.
EvictedDocuments docs(std::size_t n) {
  auto list = std::make_shared<std::vector<EvictedDocument>>();
  for (std::size_t i = 0; i < n; ++i) {
    list->emplace_back("cars", types::DocumentId::try_from_value(types::Value::string("car" + std::to_string(i))).value());
  }
  return list;
}

TEST(EvictionCleanup, ProtocolVersionAndParameterDecideBetweenCleaningAndDeleting) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> version;
    bool retain_post_eviction;
    bool delete_instead;
  };
  // Tests both sides of each end of the range 23 to 27. The last case has an allowed version, 25,
  // so only the parameter can be what refuses the cleaning.
  const Case cases[] = {
      {"22 is too old", 22, true, true},     {"23 allows it", 23, true, false},
      {"27 allows it", 27, true, false},     {"28 is too new", 28, true, true},
      {"no protocol metadata", std::nullopt, true, true},
      {"cleanup switched off", 25, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepoEnv env;
    env.inst.set("doc_sync_retain_sessions_post_eviction", c.retain_post_eviction);
    env.store(peer(60), StoredSession{.last_seen = 1, .protocol_version = c.version});
    auto got = evict(env, peer(60), nullptr);
    EXPECT_EQ(got.delete_instead, c.delete_instead);
    // Cleaned: everything is discarded, with every flag.
    EXPECT_EQ(got.pending.has_value(), !c.delete_instead);
    if (got.pending) {
      EXPECT_TRUE(got.pending->scope.is_everything());
      EXPECT_TRUE(got.pending->flags.receiver_discards_remote_summaries);
      EXPECT_TRUE(got.pending->flags.receiver_discards_remote_id_subs);
      EXPECT_TRUE(got.pending->flags.sender_discards_remote_summaries);
    }
  }
}

// The steps on one environment build on each other, because the pending filter is stored with the
// session and the next cleanup finds it.
TEST(EvictionCleanup, IndividualDocumentsBuildOrKeepThePendingFilter) {
  RepoEnv env;
  const auto p = peer(60);
  env.store(p, StoredSession{.last_seen = 1, .protocol_version = 25});

  // An empty list leaves no filter behind.
  EXPECT_FALSE(evict(env, p, docs(0)).pending.has_value());
  // The new filter expects the larger of the list's length and 100.
  auto small = evict(env, p, docs(20));
  ASSERT_TRUE(small.pending && small.pending->scope.filter());
  EXPECT_EQ(small.pending->scope.filter()->est_insertions(), 100u);
  auto evicted = docs(20);
  // Only membership is checked: a filter with a false positive rate may also report documents that
  // were never added, so a negative check could fail by chance.
  for (const auto& [collection, id] : *evicted) EXPECT_TRUE(small.pending->may_contain(collection, id.bytes()));

  // A second environment has no pending filter yet, so the 150 documents make a new one, sized by
  // max(150, 100) = 150.
  RepoEnv other;
  other.store(p, StoredSession{.last_seen = 1, .protocol_version = 25});
  auto large = evict(other, p, docs(150));
  ASSERT_TRUE(large.pending && large.pending->scope.filter());
  EXPECT_EQ(large.pending->scope.filter()->est_insertions(), 150u);

  // Once everything is pending, a later per-document cleanup keeps that scope.
  EXPECT_TRUE(evict(other, p, nullptr).pending->scope.is_everything());
  // Replacing the scope with a filter of three documents would forget that all the others are
  // pending too.
  EXPECT_TRUE(evict(other, p, docs(3)).pending->scope.is_everything());

  // Selective filters off: the everything cleanup even for a list.
  RepoEnv off;
  off.inst.set("enable_selective_eviction_filters", false);
  off.store(p, StoredSession{.last_seen = 1, .protocol_version = 25});
  EXPECT_TRUE(evict(off, p, docs(3)).pending->scope.is_everything());
}

TEST(EvictionCleanup, LocalIdSubscriptionsOfEvictedDocumentsGo) {
  RepoEnv env;
  const auto p = peer(60);
  env.store(p, StoredSession{.last_seen = 1, .protocol_version = 25});
  auto evicted = docs(3);
  const std::uint16_t words[] = {0x0404, 0x0004, 0x0400};  // both parties, local only, remote only
  {
    // Both handles end with this block, before evict opens the same session's storage below.
    auto cached = env.run(env.repo->cache().get_or_create_cached(p));
    auto storage = env.open(cached, env.repo->session_storage_config(p));
    ASSERT_TRUE(storage.has_value());
    ASSERT_TRUE(env.run([&]() -> runtime::Task<bool> {
      auto txn = co_await (*storage)->metadata()->write_transaction();
      if (!txn) co_return false;
      for (std::size_t i = 0; i < 3; ++i) {
        const auto& [collection, id] = (*evicted)[i];
        auto path = metadata::id_sub_path(collection, id);
        if (!co_await txn->documents_meta_mut().put_vesk(txn->write_backend(), store_backend::Path(path), words[i])) {
          co_return false;
        }
      }
      // The three entries become visible to later transactions only through this commit; a failed
      // write returns false earlier and fails the test.
      co_return (co_await txn->commit()).has_value();
    }()));
  }
  // The first document twice: handled once.
  auto list = std::make_shared<std::vector<EvictedDocument>>(*evicted);
  list->push_back((*evicted)[0]);
  ASSERT_FALSE(evict(env, p, list).delete_instead);

  auto cached = env.run(env.repo->cache().get_or_create_cached(p));
  auto storage = env.open(cached, env.repo->session_storage_config(p));
  ASSERT_TRUE(storage.has_value());
  auto stored = env.run([&]() -> runtime::Task<std::vector<std::optional<std::uint16_t>>> {
    std::vector<std::optional<std::uint16_t>> out;
    auto txn = co_await (*storage)->metadata()->read_transaction();
    // A failed transaction gives an empty vector, which cannot equal the three expected values, so
    // the test fails instead of passing unnoticed.
    if (!txn) co_return out;
    for (const auto& [collection, id] : *evicted) {
      auto path = metadata::id_sub_path(collection, id);
      auto v = co_await txn->documents_meta()->get_vesk<std::uint16_t>(txn->backend(), store_backend::Path(path));
      out.push_back(v ? *v : std::nullopt);
    }
    co_return out;
  }());
  // The cleanup takes away the local part and leaves the remote one: 0x0404 becomes 0x0400, 0x0004
  // has nothing left and its entry is gone, and 0x0400 stays as it was.
  EXPECT_EQ(stored, (std::vector<std::optional<std::uint16_t>>{0x0400, std::nullopt, 0x0400}));
}

// No session has a class flag, so all three fall under the mesh limit of 50 and the limit decides
// nothing here. Peer 61 is two hours old against a TTL of one.
TEST(RetentionCleanup, EvictionRequestCleansRetainedAndDeletesExpired) {
  RepoEnv env;
  const std::uint64_t now = time::wall_clock();
  env.store(peer(60), StoredSession{.last_seen = now - 10, .protocol_version = 25});
  env.store(peer(61), StoredSession{.last_seen = now - 7'200'000, .protocol_version = 25});
  env.store(peer(62), StoredSession{.last_seen = now - 10, .protocol_version = 22});
  auto run = env.run(run_session_cleanup(env.repo, env.repo->cache_ptr(), env.params(), 3600s,
                                         EvictionRequest{nullptr}, 5, 50));
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(env.stored(peer(60)));
  EXPECT_FALSE(env.stored(peer(61)));  // outside the ttl: deleted, not cleaned
  EXPECT_FALSE(env.stored(peer(62)));  // its protocol does not allow cleaning
  // This runs another cleanup, for one document, and still finds the everything scope. That shows
  // the sweep had cleaned peer 60, since without an earlier scope the list would have built a
  // filter of its own.
  EXPECT_TRUE(evict(env, peer(60), docs(1)).pending->scope.is_everything());

  // Peer 60 is still within the TTL and its version is allowed, so its deletion by the second
  // sweep comes from this parameter alone.
  env.inst.set("doc_sync_retain_sessions_post_eviction", false);
  run = env.run(run_session_cleanup(env.repo, env.repo->cache_ptr(), env.params(), 3600s, EvictionRequest{nullptr}, 5, 50));
  ASSERT_TRUE(run.has_value());
  EXPECT_FALSE(env.stored(peer(60)));
}

}  // namespace
}  // namespace zelto::sync_docs::storage::cleanup
