/*
 * Checks the marker arithmetic behind the initial diff limit first on plain values and then
 * through stored metadata. The value tests walk the boundary around the resume marker and the step
 * past the known marker, including the largest 64-bit value. The fixture tests run the whole
 * requirement against a backend that can be told to fail its commits. They read the record back
 * through a new metadata handle, so they judge what was committed and not what the session
 * remembers.
 */
#include "sync_docs/update/create/trigger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "backend_sqlite3/opening/builder_test_support.h"
#include "sync_docs/metadata/database/paths.h"
#include "sync_docs/metadata/database/test_backend.h"
#include "sync_docs/metadata/records/session_state.h"
#include "zql_shared/collection_change_notifier.h"

namespace zelto::sync_docs::update {
namespace {

using V = ProtocolVersion;
using metadata::SessionSyncMeta;

// Turns plain numbers into optional markers, so the case tables can write nullopt for a missing
// one.
std::optional<SessionSyncMarker> M(std::optional<std::uint64_t> v) {
  return v ? std::optional<SessionSyncMarker>(SessionSyncMarker(*v)) : std::nullopt;
}

// The awaited marker comes first and the integrated one second: meta(4, 9) awaits 4 and has
// integrated 9.
SessionSyncMeta meta(std::optional<std::uint64_t> must_await, std::optional<std::uint64_t> last_complete) {
  SessionSyncMeta m;
  m.must_await_state = M(must_await);
  m.last_integrated_complete = M(last_complete);
  return m;
}

TEST(TriggerInitialDiffLimit, AppliesUntilANewerRemoteSessionSync) {
  struct Case {
    const char* name;
    V version;
    std::optional<SessionSyncMeta> stored;
    std::optional<std::uint64_t> resume;
    bool applies;
  };
  // The resume marker 7 makes the bound 8, so 7 is still held to the limit and 8 is not. In
  // meta(7, 9) the awaited 7 decides and the integrated 9 is not looked at; in meta(8, 1) the
  // awaited 8 lifts the limit.
  const Case cases[] = {
      {"protocol without the limit", V::V25, std::nullopt, std::nullopt, false},
      {"fresh session", V::V26, std::nullopt, std::nullopt, true},
      {"meta without either marker", V::V27, meta(std::nullopt, std::nullopt), 3, true},
      {"integrated the resumed sync", V::V27, meta(std::nullopt, 7), 7, true},
      {"integrated a newer sync", V::V27, meta(std::nullopt, 8), 7, false},
      {"awaits the resumed sync", V::V27, meta(7, 9), 7, true},
      {"awaits a newer sync", V::V26, meta(8, 1), 7, false},
      {"marker but no resume marker", V::V27, meta(std::nullopt, 0), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = initial_diff_limit_applies(c.version, c.stored, M(c.resume));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.applies);
  }
  // A stored marker is needed to get here: without one the function returns true before it
  // computes the resume marker's successor.
  auto overflow = initial_diff_limit_applies(V::V27, meta(std::nullopt, 1), SessionSyncMarker(UINT64_MAX));
  ASSERT_FALSE(overflow.has_value());
  EXPECT_NE(overflow.error().reset_required(), nullptr);
}

TEST(TriggerInitialDiffLimit, BacklogRaisesMustAwaitPastWhatIsKnown) {
  struct Case {
    const char* name;
    SessionSyncMeta before;
    std::uint64_t raised;
  };
  // In the second case the awaited 4 is the base although 9 has been integrated, so the result is
  // 5 and not 10.
  const Case cases[] = {
      {"nothing known", meta(std::nullopt, std::nullopt), 0},
      {"after the awaited one", meta(4, 9), 5},
      {"after the integrated one", meta(std::nullopt, 9), 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, so that `before` can still show the integrated marker was left alone.
    auto m = c.before;
    auto r = raise_must_await_for_backlog(m);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, SessionSyncMarker(c.raised));
    EXPECT_EQ(m.must_await_state, M(c.raised));
    EXPECT_EQ(m.last_integrated_complete, c.before.last_integrated_complete);
  }
  auto full = meta(UINT64_MAX, std::nullopt);
  EXPECT_FALSE(raise_must_await_for_backlog(full).has_value());
  // The failed raise must not have touched the record; a wrapped value would show up here as 0.
  EXPECT_EQ(full.must_await_state, M(UINT64_MAX));
}

class TriggerBacklog : public ::testing::Test {
 protected:
  // The notifier is registered before the session is built, since the session is handed this
  // registry.
  TriggerBacklog() : registry_(inst_.registry()) {
    (void)registry_.register_service(zql_shared::CollectionChangeNotifier());
    backend_ = std::make_shared<metadata::testing::FaultyBackend>();
    session_.emplace(backend_, registry_);
  }
  template <class T>
  T run(runtime::Task<T> t) {
    return inst_.run(std::move(t));
  }
  // The record as stored, read through a handle with an empty cache.
  std::optional<SessionSyncMeta> stored() {
    metadata::SessionMetadata fresh(backend_, registry_);
    auto txn = run(fresh.read_transaction());
    EXPECT_TRUE(txn.has_value());
    auto r = run(metadata::get_session_sync_meta(*txn));
    EXPECT_TRUE(r.has_value());
    // A failed read and a missing record both come back as nullopt; the expectation above tells
    // them apart.
    return r ? *r : std::nullopt;
  }
  void store(const SessionSyncMeta& m) {
    auto txn = run(session_->write_transaction());
    ASSERT_TRUE(txn.has_value());
    ASSERT_TRUE(run(metadata::set_session_sync_meta(*txn, m)).has_value());
    ASSERT_TRUE(run(txn->commit()).has_value());
  }
  // Writes bytes straight to the backend, past the record's encoder, at the path the session-sync
  // record is read from. The lambda coroutine is run to its end within the same statement, so its
  // closure and the captured reference stay alive throughout.
  void put_raw_y(const store_backend::Bytes& value) {
    run([&]() -> runtime::Task<void> {
      auto txn = std::move(*co_await backend_->write_transaction());
      auto entry = co_await txn->table_entry(metadata::kDocumentsMetaTable);
      auto table = co_await entry->or_create();
      store_backend::Metadata meta(*table);
      EXPECT_TRUE(co_await meta.put_raw(*txn, metadata::paths::letter_path('y'), value));
      EXPECT_TRUE(co_await txn->commit());
    }());
  }

  // Declaration order matters: the registry is taken from the instance, and the session, which
  // uses the backend and registry, is declared last and so destroyed first.
  backend_sqlite3::testing::Instance inst_;
  service_registry::ServiceRegistry registry_;
  std::shared_ptr<metadata::testing::FaultyBackend> backend_;
  std::optional<metadata::SessionMetadata> session_;
};

TEST_F(TriggerBacklog, RequirementIsCommittedAndKeepsTheRest) {
  auto before = meta(std::nullopt, 7);
  // Not involved in the requirement; it is set to show that rewriting the record keeps it.
  before.must_send_state = SessionSyncMarker(3);
  store(before);
  ASSERT_TRUE(run(require_session_sync_for_backlog(*session_, 500)).has_value());
  auto after = stored();
  ASSERT_TRUE(after.has_value());
  // Nothing was awaited, so the base is the integrated 7 and the result is 8. On the second call
  // the awaited 8 is the base, which gives 9.
  EXPECT_EQ(after->must_await_state, M(8));
  EXPECT_EQ(after->last_integrated_complete, M(7));
  EXPECT_EQ(after->must_send_state, M(3));

  // Asked again, the requirement moves on past the one now awaited.
  ASSERT_TRUE(run(require_session_sync_for_backlog(*session_, 500)).has_value());
  EXPECT_EQ(stored()->must_await_state, M(9));
}

TEST_F(TriggerBacklog, FreshSessionAwaitsMarkerZero) {
  ASSERT_TRUE(run(require_session_sync_for_backlog(*session_, 500)).has_value());
  ASSERT_TRUE(stored().has_value());
  // No record was stored before, so this also shows that one is created, starting at marker 0.
  EXPECT_EQ(stored()->must_await_state, M(0));
}

TEST_F(TriggerBacklog, UndecodableRecordResetsInsteadOfBeingOverwritten) {
  // These bytes do not decode as the record. The call must report that a reset is required, and
  // not treat the record as missing and start again from 0.
  put_raw_y({0xff, 0x00});
  auto r = run(require_session_sync_for_backlog(*session_, 500));
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().reset_required(), nullptr) << r.error().message();
}

TEST_F(TriggerBacklog, FailuresStoreNothing) {
  // A commit that fails is reported and leaves the stored record as it was.
  TriggerBacklog::store(meta(2, std::nullopt));
  backend_->faults().fail_commit = true;
  auto failed = run(require_session_sync_for_backlog(*session_, 500));
  // Switched off again because the store() further down needs a commit that works.
  backend_->faults().fail_commit = false;
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), error::Error::Kind::UnexpectedFailure);
  // The raise to 3 was made inside the transaction whose commit failed, so the stored marker is
  // still 2.
  EXPECT_EQ(stored()->must_await_state, M(2));

  // At the largest marker there is no next one.
  TriggerBacklog::store(meta(UINT64_MAX, std::nullopt));
  auto overflow = run(require_session_sync_for_backlog(*session_, 500));
  ASSERT_FALSE(overflow.has_value());
  EXPECT_NE(overflow.error().reset_required(), nullptr);
  EXPECT_EQ(stored()->must_await_state, M(UINT64_MAX));
}

}  // namespace
}  // namespace zelto::sync_docs::update
