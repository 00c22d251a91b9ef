/*
 * Checks how sync scopes become the list of collections withheld from a peer, and how shared
 * scopes follow their configuration parameter. The plain cases call the rule functions and
 * SyncScopes directly. The fixture cases create SharedSyncScopes over an instance's registry,
 * which gives a handle and a snapshot receiver. User scopes reach the handle through a watcher, so
 * a test that writes the parameter waits on the receiver or polls the handle before it checks the
 * result.
 */
#include "store/sync_scope.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "backend_sqlite3/opening/builder_test_support.h"
#include "configuration/store.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "service_registry/service_registry.h"

namespace zelto::store::sync_scope {
namespace {

using Names = std::multiset<std::string>;
constexpr auto kAll = SyncScope::AllPeers;
constexpr auto kLocal = SyncScope::LocalPeerOnly;
constexpr auto kLume = SyncScope::LumePeersOnly;
constexpr auto kGrom = SyncScope::GromPeerOnly;

// A multiset drops the order of the exclusions but keeps their counts, so a name listed twice does
// not equal the same name listed once.
Names names(const ExcludedCollections& e) { return Names(e.begin(), e.end()); }
// Two built-in names are withheld from both kinds of peer because their scope is LocalPeerOnly.
// "__presence" has LumePeersOnly, so it is added only when the remote is the Grom Peer.
Names with_builtins(Names extra, bool grom) {
  extra.insert("__feature_flags");
  extra.insert("__revocation_cache");
  if (grom) extra.insert("__presence");
  return extra;
}

TEST(SyncScopeExclusion, RuleByScopeAndPeerKind) {
  struct Case {
    SyncScope scope;
    bool excluded_for_lume_peer;
    bool excluded_for_grom_peer;
  };
  for (const Case& c : std::vector<Case>{
           {kAll, false, false}, {kLocal, true, true}, {kLume, false, true}, {kGrom, true, false}}) {
    SCOPED_TRACE(std::string(types::sync_scope_name(c.scope)));
    // The last argument tells whether the remote is the Grom Peer. For kLume, false gives no value
    // and the collection syncs, while true gives a name and it is withheld.
    EXPECT_EQ(filter_exclusion("c", c.scope, false).has_value(), c.excluded_for_lume_peer);
    EXPECT_EQ(filter_exclusion("c", c.scope, true).has_value(), c.excluded_for_grom_peer);
    if (auto name = filter_exclusion("c", c.scope, true)) {
      EXPECT_EQ(*name, "c");
    }
  }
}

TEST(SyncScopeExclusion, ExcludedCollectionsPerPeerKind) {
  struct Case {
    std::string what;
    ScopeMap assigned;
    ScopeMap user;
    Names lume_peer;  // besides the built-in exclusions
    Names grom_peer;
  };
  // In the last case a Lume peer is refused "a" (kGrom) and "c" (kLocal), four names with the
  // built-ins. The Grom Peer is refused "b" (kLume) and "c", five names with the built-ins. "d" is
  // kAll and appears in neither list.
  const std::vector<Case> cases{
      {"built-in scopes only", {}, {}, {}, {}},
      {"peer info goes to the Grom Peer only", {{"__lume_peer_info", kGrom}}, {}, {"__lume_peer_info"}, {}},
      {"user AllPeers does not lift an assigned LocalPeerOnly", {{"cars", kLocal}}, {{"cars", kAll}}, {"cars"}, {"cars"}},
      {"assigned AllPeers does not lift a user LocalPeerOnly", {}, {{"cars", kLocal}}, {"cars"}, {"cars"}},
      {"user LumePeersOnly", {}, {{"cars", kLume}}, {}, {"cars"}},
      {"one name excluded by two sources appears twice", {{"cars", kLocal}}, {{"cars", kLocal}}, {"cars", "cars"},
       {"cars", "cars"}},
      {"mixed", {{"a", kGrom}, {"b", kLume}}, {{"c", kLocal}, {"d", kAll}}, {"a", "c"}, {"b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Assigned scopes come first and user scopes second; swapping them would go unnoticed here, as
    // exclusions from both are simply added up.
    SyncScopes scopes{c.assigned, c.user};
    EXPECT_EQ(names(scopes.cow_excluded_collections(false)), with_builtins(c.lume_peer, false));
    EXPECT_EQ(names(scopes.cow_excluded_collections(true)), with_builtins(c.grom_peer, true));
  }
}

TEST(SyncScopeExclusion, IsSupersetOf) {
  using L = std::vector<std::string_view>;
  struct Case {
    L a, b;
    bool expected;
  };
  // Only membership counts: {"a", "b"} covers {"b", "b"} although it holds "b" once. Order is
  // ignored, letter case is not, and the empty list is covered by any list.
  for (const Case& c : std::vector<Case>{{{}, {}, true},
                                         {{}, {"a"}, false},
                                         {{"a"}, {}, true},
                                         {{"a", "b"}, {"b", "a"}, true},
                                         {{"a", "b"}, {"b", "b"}, true},
                                         {{"a"}, {"a", "b"}, false},
                                         {{"A"}, {"a"}, false}}) {
    EXPECT_EQ(is_superset_of(c.a, c.b), c.expected) << c.a.size() << " " << c.b.size();
  }
}

TEST(SyncScopes, IterationOrderGivesUserOverAssignedOverBuiltIn) {
  using Pairs = std::vector<std::pair<std::string, SyncScope>>;
  // The pairs are compared as a sequence, so this order is part of what is checked; it is not
  // alphabetical.
  const Pairs builtins{{"__presence", kLume}, {"__feature_flags", kLocal}, {"__revocation_cache", kLocal}};
  EXPECT_EQ(SyncScopes{}.into_iter(), builtins);

  SyncScopes scopes{{{"b", kLocal}, {"a", kGrom}}, {{"a", kLocal}, {"__presence", kAll}}};
  Pairs expected = builtins;
  // Within the assigned and user groups names come in key order: "b" was given before "a" but
  // follows it, and "__presence" precedes "a" because '_' sorts below the lower-case letters.
  expected.insert(expected.end(), {{"a", kGrom}, {"b", kLocal}, {"__presence", kAll}, {"a", kLocal}});
  auto pairs = std::move(scopes).into_iter();
  EXPECT_EQ(pairs, expected);
  ScopeMap merged;
  // A later pair overwrites an earlier one, which is what makes the order a precedence. Seven
  // pairs shrink to five names: "a" goes from kGrom to kLocal and "__presence" from kLume to kAll.
  for (auto& [name, scope] : pairs) merged.insert_or_assign(name, scope);
  EXPECT_EQ(merged, (ScopeMap{{"__feature_flags", kLocal}, {"__presence", kAll}, {"__revocation_cache", kLocal},
                              {"a", kLocal}, {"b", kLocal}}));
}

class SharedSyncScopesTest : public ::testing::Test {
 protected:
  // Counts exact matches of level, target and whole message, so a reworded warning gives 0 here
  // rather than a partial match.
  int warnings(std::string_view message) const {
    int n = 0;
    for (const auto& e : sink->events()) {
      n += e.level == logging::Level::Warn && e.target == "zelto_store::sync_scope" && e.message == message;
    }
    return n;
  }

  // Sets the user parameter from its JSON-like value form and waits for the scopes to follow.
  void set_user_scopes(runtime::watch::Receiver<SharedUserScopesSnapshot>& rx, types::Value value,
                       const ScopeMap& expected) {
    ASSERT_TRUE(inst.params().set_value(kUserScopesParameter, std::move(value), configuration::PersistMode::MemoryOnly));
    // The references are passed as parameters so that the coroutine frame holds them; captures
    // would live in the temporary closure instead.
    auto waited = inst.run([](runtime::watch::Receiver<SharedUserScopesSnapshot>& rx,
                              const ScopeMap& expected) -> runtime::Task<std::expected<void, std::error_code>> {
      // Compares the whole map, so a snapshot that still shows earlier scopes does not end the
      // wait.
      co_return co_await rx.wait_for([&](const SharedUserScopesSnapshot& s) { return s->user_scopes == expected; });
    }(rx, expected));
    ASSERT_TRUE(waited);
  }

  // The order of these members matters: sinks is initialized from sink, and on destruction the
  // scoped sinks go before the instance.
  std::shared_ptr<logging::CaptureSink> sink = std::make_shared<logging::CaptureSink>(logging::Level::Warn);
  backend_sqlite3::testing::Instance inst;
  logging::ScopedSinks sinks{logging::installed_sinks_and(sink)};
};

TEST_F(SharedSyncScopesTest, AssignSetsAndAllPeersRemoves) {
  // An AllPeers entry in the starting map is dropped, because no entry already means no
  // restriction.
  auto [scopes, rx] = SharedSyncScopes::create({{"__lume_peer_info", kGrom}, {"ignored", kAll}}, inst.registry());
  EXPECT_EQ(scopes.get().assigned_scopes, (ScopeMap{{"__lume_peer_info", kGrom}}));
  scopes.assign("cars", kLocal);
  // The retained handle shares its state with the first one, so this replaces the kLocal set just
  // above.
  scopes.retain().assign("cars", kLume);
  scopes.assign("__lume_peer_info", kAll);
  scopes.assign("never_assigned", kAll);
  EXPECT_EQ(scopes.get().assigned_scopes, (ScopeMap{{"cars", kLume}}));
}

TEST_F(SharedSyncScopesTest, UserScopesFollowTheParameter) {
  auto [scopes, rx] = SharedSyncScopes::create({}, inst.registry());
  // The current value is applied at once, with its time.
  ASSERT_TRUE(inst.run(rx.wait_for([](const SharedUserScopesSnapshot& s) { return s->changed_at != time::DateTime{}; })));
  // The parameter holds no scopes yet, so only the changed time, not the map, could show that the
  // first value had arrived.
  EXPECT_TRUE(scopes.get().user_scopes.empty());

  types::Value::Object value;
  // Scope names are read without regard to case: this gives kLocal and the upper-case one below
  // gives kLume.
  value.emplace("cars", types::Value("localpeeronly"));
  value.emplace("boats", types::Value("LUMEPEERSONLY"));
  set_user_scopes(rx, types::Value::object(value), ScopeMap{{"boats", kLume}, {"cars", kLocal}});
  auto now = scopes.get();
  EXPECT_EQ(now.user_scopes, (ScopeMap{{"boats", kLume}, {"cars", kLocal}}));
  EXPECT_EQ(names(now.cow_excluded_collections(false)), with_builtins({"cars"}, false));
  EXPECT_EQ(names(now.cow_excluded_collections(true)), with_builtins({"boats", "cars"}, true));
  // This test registers no SyncStateService, so creating the scopes warns, and only once despite
  // the later update.
  EXPECT_EQ(warnings("no SyncStateService registered at time of SharedSyncScope initialisation"), 1);

  // The parameter refuses what the scopes must never hold.
  for (auto& [key, scope] : std::vector<std::pair<std::string, std::string>>{{"__hidden", "LocalPeerOnly"}, {"cars", "Everyone"}}) {
    types::Value::Object bad;
    bad.emplace(key, types::Value(scope));
    EXPECT_FALSE(inst.params().set_value(kUserScopesParameter, types::Value::object(bad), configuration::PersistMode::MemoryOnly))
        << key;
  }
  // Both refused values leave the scopes as they were: "__hidden" fails for its name, "Everyone"
  // for its scope.
  EXPECT_EQ(scopes.get().user_scopes, now.user_scopes);
}

TEST_F(SharedSyncScopesTest, ChangeWhileSyncIsActiveIsReportedAndApplied) {
  auto registry = inst.registry();
  // Must come before create, which looks for the service while it sets up.
  ASSERT_TRUE(registry.register_service(SyncStateService(false)));
  auto state = registry.get<SyncStateService>();
  auto [scopes, rx] = SharedSyncScopes::create({}, registry);
  const std::string warning =
      "value of system parameter `user_collection_sync_scopes` updated while sync is active; please set sync scopes "
      "before calling `start_sync()`";

  types::Value::Object first;
  first.emplace("cars", types::Value("GromPeerOnly"));
  set_user_scopes(rx, types::Value::object(first), ScopeMap{{"cars", kGrom}});
  EXPECT_EQ(warnings(warning), 0);

  state->set_sync_active(true);
  EXPECT_TRUE(registry.get<SyncStateService>()->sync_active());
  // An empty object clears the user scopes. The change is applied although sync is active; the
  // warning does not block it.
  set_user_scopes(rx, types::Value::object(), ScopeMap{});
  // Read right after the wait, so this relies on the warning being logged before the new snapshot
  // is published.
  EXPECT_EQ(warnings(warning), 1);
  EXPECT_TRUE(scopes.get().user_scopes.empty());
  // The registered service was used, not a new one.
  EXPECT_EQ(warnings("no SyncStateService registered at time of SharedSyncScope initialisation"), 0);
}

TEST_F(SharedSyncScopesTest, ReadingTheScopesWhileHoldingASnapshotDoesNotWaitForTheWatcher) {
  auto [scopes, rx] = SharedSyncScopes::create({}, inst.registry());
  ASSERT_TRUE(inst.run(rx.wait_for([](const SharedUserScopesSnapshot& s) { return s->changed_at != time::DateTime{}; })));
  types::Value::Object value;
  value.emplace("cars", types::Value("LocalPeerOnly"));
  bool seen = false;
  {
    auto held = rx.borrow();  // the watcher cannot publish while this is held
    ASSERT_TRUE(inst.params().set_value(kUserScopesParameter, types::Value::object(value),
                                        configuration::PersistMode::MemoryOnly));
    // Polls for at least five seconds before giving up, since waiting on rx is no use while its
    // value is borrowed. The handle has to show the new scopes although the snapshot is still held
    // back.
    for (int i = 0; i < 5000 && !seen; ++i) {
      seen = scopes.get().user_scopes.contains("cars");
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_TRUE(seen);
  // With the borrow released, the watcher can publish and the receiver catches up.
  ASSERT_TRUE(inst.run(rx.wait_for([](const SharedUserScopesSnapshot& s) { return s->user_scopes.contains("cars"); })));
}

TEST_F(SharedSyncScopesTest, DroppingTheLastHandleEndsTheWatcher) {
  auto [scopes, rx] = SharedSyncScopes::create({}, inst.registry());
  // Takes in the first snapshot, so that changed() further down reports the closing and not this
  // value.
  ASSERT_TRUE(inst.run(rx.wait_for([](const SharedUserScopesSnapshot& s) { return s->changed_at != time::DateTime{}; })));
  auto copy = scopes.retain();
  // The new pair's receiver is discarded, while rx stays tied to the first watcher, which copy
  // still keeps running.
  scopes = SharedSyncScopes::create({}, inst.registry()).first;  // drops one handle only
  EXPECT_EQ(copy.get(), SyncScopes{});
  { auto gone = std::move(copy); }
  // The last handle died with the inner block, so the wait ends with an error instead of a new
  // value.
  auto closed = inst.run(rx.changed());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), runtime::make_error_code(runtime::Errc::closed));
}

}  // namespace
}  // namespace zelto::store::sync_scope
