// Update creation over a real store and session storage: what each kind of update file holds
// (read back record by record), the remote's permission, the initial diff limit and the scan
// marker the next diff sync builds on, and when a scan is done with the ids invalidated before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "logging/test_sink.h"
#include "sync_docs/metadata/records/scan_markers.h"
#include "sync_docs/metadata/records/session_state.h"
#include "sync_docs/record/record_test_util.h"
#include "sync_docs/sync_controller/sync_controller.h"
#include "sync_docs/update/create/create.h"
#include "sync_docs/update/create/trigger.h"
#include "sync_docs/update/update_test_support.h"

namespace zelto::sync_docs::update {
namespace {

using namespace ::zelto::sync_docs::update::testing;
using record::Record;
using record::RecordKind;
using record::test_util::VecSink;
using V = ProtocolVersion;

// A documents peer of side A for B, resumed at `resume_marker`, and what it sends.
class CreateFlow : public ::testing::Test {
 protected:
  explicit CreateFlow(V version = V::V27) : engine_(runtime::watch::channel<subscription::RemoteSubscriptionRestrictions>({})) {
    version_ = version;
  }

  void open_peer(std::optional<std::uint64_t> resume_marker = std::nullopt) {
    peer_.reset();
    auto components = documents_peer::DocsComponents::over(*a().store, *a().blob);
    documents_peer::PermissionSource source(documents_peer::PermissionSource::PeerIdWithIdentitySource{
        a().remote.key, auth::identity_source::IdentitySource(a().identity)});
    std::optional<message::SessionSyncMarker> resume;
    if (resume_marker) resume = message::SessionSyncMarker(*resume_marker);
    auto peer = a().run(DocumentsPeer::create(std::move(components), a().claim(), SessionProtocolSettings{{}, version_},
                                              subs_.channel.second, engine_.second, {}, a().registry,
                                              std::move(source), resume));
    ASSERT_TRUE(peer.has_value()) << peer.error().message();
    peer_.emplace(std::move(*peer));
  }

  Side& a() { return sides_.a; }
  DocumentsPeer& peer() { return *peer_; }
  const metadata::SessionMetadata& meta() { return peer().metadata(); }

  // The next update's records, with the creation's transaction committed; none when nothing was
  // due. A creation error is returned as is.
  error::Result<std::optional<std::pair<CreatedUpdate, std::vector<Record>>>> create() {
    VecSink sink;
    return a().run([&]() -> runtime::Task<error::Result<std::optional<std::pair<CreatedUpdate, std::vector<Record>>>>> {
      record::RecordWriter writer(sink, version_, {}, false, record::UpdateFlavor::DiffSync);
      auto made = co_await peer().create_sending_update_if_needed(writer, CreationContext{});
      if (!made) co_return std::unexpected(std::move(made.error()));
      auto committed = co_await made->txn.commit();
      EXPECT_TRUE(committed.has_value());
      if (!made->created) co_return std::nullopt;
      EXPECT_EQ(made->created->size, sink.bytes.size());
      co_return std::pair{*made->created, record::test_util::read_all(sink.bytes)};
    }());
  }

  template <class F>
  void in_meta(F f) {
    a().run([&]() -> runtime::Task<void> {
      auto txn = co_await meta().write_transaction();
      EXPECT_TRUE(txn.has_value());
      if (!txn) co_return;
      co_await f(*txn);
      { auto done = co_await txn->commit(); EXPECT_TRUE(done.has_value()); }
    }());
  }

  // The first diff sync of "cars", holding `first_id`, made and acknowledged: its sending
  // continuity becomes the synced one. Its update's range, or none when it failed.
  std::optional<CommitRange> acknowledged_first_sync(const std::string& first_id) {
    subs_.subscribe("cars");
    a().put("cars", first_id, R"({"n": 1})");
    open_peer();
    settle_for_diff_sync(queries_of({"cars"}));
    auto first = create();
    EXPECT_TRUE(first.has_value() && first->has_value()) << (first ? "" : first.error().message());
    if (!first || !*first) return std::nullopt;
    in_meta([&](metadata::Transaction& txn) -> runtime::Task<void> {
      auto done = co_await metadata::update_synced_scan_continuity(txn);
      EXPECT_TRUE(done.has_value());
    });
    return (*first)->first.scan_range;
  }

  std::optional<metadata::SessionSyncMeta> stored_meta() {
    return a().run([&]() -> runtime::Task<std::optional<metadata::SessionSyncMeta>> {
      auto txn = co_await meta().read_transaction();
      EXPECT_TRUE(txn.has_value());
      auto m = co_await metadata::get_session_sync_meta(*txn);
      EXPECT_TRUE(m.has_value());
      co_return m ? *m : std::nullopt;
    }());
  }

  std::uint64_t store_epoch() {
    auto sync = documents_peer::DocsComponents::over(*a().store, *a().blob)->sync_store;
    return a().run([&]() -> runtime::Task<std::uint64_t> {
      auto txn = co_await sync->read_transaction();
      auto e = co_await sync->epoch(*txn);
      co_return *e;
    }());
  }

  // The session as if a session sync each way had been completed and acknowledged: the next
  // update is a diff sync on basis 1 (remote subscriptions: `remote_subs`).
  void settle_for_diff_sync(const subscription::SyncQuerySet& remote_subs) {
    const auto epoch = store_epoch();
    const auto local = subs_.channel.second.borrow()->to_sync_queries();
    in_meta([&](metadata::Transaction& txn) -> runtime::Task<void> {
      co_await update::testing::write_completed_session_sync(txn, epoch, local, remote_subs);
    });
  }

  static subscription::SyncQuerySet queries_of(std::vector<std::string> collections) {
    Subscriptions s;
    for (const auto& c : collections) s.subscribe(c);
    return s.channel.second.borrow()->to_sync_queries();
  }

  static std::vector<RecordKind> kinds(const std::vector<Record>& records) {
    std::vector<RecordKind> out;
    for (const auto& r : records) out.push_back(r.kind());
    return out;
  }
  // "collection/id" of every diff record, in file order.
  static std::vector<std::string> diffed(const std::vector<Record>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) {
      if (const auto* d = r.get_if<record::DiffRecord>()) {
        out.push_back(std::string(d->coll.view()) + "/" + d->doc_id.to_owned().to_string());
      }
    }
    return out;
  }

  TwoSides sides_;
  Subscriptions subs_;
  std::pair<runtime::watch::Sender<subscription::RemoteSubscriptionRestrictions>,
            runtime::watch::Receiver<subscription::RemoteSubscriptionRestrictions>>
      engine_;
  V version_;
  std::optional<DocumentsPeer> peer_;
};

TEST_F(CreateFlow, FreshSessionStartsWithSessionSyncZero) {
  subs_.subscribe("cars");
  a().put("cars", "c1", R"({"wheels": 4})");
  open_peer();
  auto made = create();
  ASSERT_TRUE(made.has_value()) << made.error().message();
  ASSERT_TRUE(made->has_value());
  const auto& [created, records] = **made;
  EXPECT_EQ(created.flavor, record::UpdateFlavor::SessionSync);
  // Epoch and subscriptions first, the end marker last; between them what the remote learns of
  // the subscribed document (its summary and local id subscription), never a diff.
  const auto k = kinds(records);
  ASSERT_GE(k.size(), 3u);
  EXPECT_EQ(k[0], RecordKind::SenderEpoch);
  EXPECT_EQ(k[1], RecordKind::Subscriptions);
  EXPECT_EQ(k.back(), RecordKind::EndSessionSync);
  EXPECT_TRUE(std::find(k.begin(), k.end(), RecordKind::Summary) != k.end());
  EXPECT_TRUE(diffed(records).empty());
  EXPECT_EQ(records[0].get_if<record::SenderEpochRecord>()->epoch, store_epoch());
  EXPECT_EQ(records.back().get_if<record::EndSessionSyncRecord>()->marker, 0u);
  ASSERT_TRUE(created.session_sync.has_value());
  EXPECT_EQ(created.session_sync->marker, message::SessionSyncMarker(0));

  // The initiated sync is remembered, and required until the remote acknowledges it.
  auto m = stored_meta();
  ASSERT_TRUE(m && m->last_initiated);
  EXPECT_EQ(m->last_initiated->marker, message::SessionSyncMarker(0));
  EXPECT_EQ(m->must_send_state, message::SessionSyncMarker(0));
}

TEST_F(CreateFlow, DiffSyncCarriesOnlyWhatTheRemoteMayRead) {
  subs_.subscribe("cars");
  subs_.subscribe("secret");
  a().identity->set_peer_permission(a().remote, collections({"cars"}, {"cars"}));
  a().put("cars", "c1", R"({"wheels": 4})");
  a().put("cars", "c2", R"({"wheels": 3})");
  a().put("secret", "s1", R"({"code": 7})");
  open_peer();
  settle_for_diff_sync(queries_of({"cars", "secret"}));

  auto made = create();
  ASSERT_TRUE(made.has_value()) << made.error().message();
  ASSERT_TRUE(made->has_value());
  const auto& [created, records] = **made;
  EXPECT_EQ(created.flavor, record::UpdateFlavor::DiffSync);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].get_if<record::AssumedRecipientBasisRecord>()->basis, 1u);
  EXPECT_EQ(diffed(records), (std::vector<std::string>{"cars/\"c1\"", "cars/\"c2\""}));
  for (const auto& r : records) {
    if (const auto* s = r.get_if<record::SummaryRecord>()) { EXPECT_NE(s->coll.view(), "secret"); }
  }
  // Both sides' subscriptions are compiled under the remote's permission: the scan never
  // yields the unreadable collection.
  EXPECT_EQ(created.num_docs, 2u);
  ASSERT_TRUE(created.scan_range.has_value());
}

TEST_F(CreateFlow, NothingDueWithoutAnIntegratedBasisStoresNothing) {
  open_peer();
  const auto epoch = store_epoch();
  in_meta([&](metadata::Transaction& txn) -> runtime::Task<void> {
    metadata::SessionSyncMeta m;
    m.last_initiated = metadata::LastInitiatedSessionSync{message::SessionSyncMarker(0), epoch, 0, std::nullopt};
    m.must_await_state = message::SessionSyncMarker(0);
    { auto done = co_await metadata::set_session_sync_meta(txn, m); EXPECT_TRUE(done.has_value()); }
    { auto done = co_await metadata::set_acked_local_epoch(txn, epoch); EXPECT_TRUE(done.has_value()); }
    const subscription::SyncQuerySet none;
    { auto done = co_await metadata::set_local_subscriptions(txn, none); EXPECT_TRUE(done.has_value()); }
    { auto done = co_await metadata::set_local_subscriptions_acked(txn, 2); EXPECT_TRUE(done.has_value()); }
  });
  auto made = create();
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_FALSE(made->has_value());
}

TEST_F(CreateFlow, InitialDiffLimitRequiresASessionSyncInstead) {
  subs_.subscribe("cars");
  for (int i = 0; i < 3; ++i) a().put("cars", "c" + std::to_string(i), R"({"n": 1})");
  a().inst.set<std::uint32_t>(kInitialDiffLimitParameter, 2);
  open_peer(/*resume_marker=*/1);
  settle_for_diff_sync(queries_of({"cars"}));

  auto made = create();
  ASSERT_FALSE(made.has_value());
  ASSERT_NE(made.error().interrupted(), nullptr);
  EXPECT_EQ(*made.error().interrupted(), error::UpdateFileCreationInterrupted::InitialDiffLimitExceeded);
  // The requirement was committed; what the failed creation stored was not.
  auto m = stored_meta();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->must_await_state, message::SessionSyncMarker(2));
  EXPECT_EQ(m->last_integrated_complete, message::SessionSyncMarker(1));

  // Now awaiting the remote's session sync, nothing is sent; once it is integrated (marker 2,
  // past the resumed one) the limit no longer applies and all three diffs go.
  auto waiting = create();
  ASSERT_TRUE(waiting.has_value()) << waiting.error().message();
  EXPECT_FALSE(waiting->has_value());
  in_meta([&](metadata::Transaction& txn) -> runtime::Task<void> {
    auto stored = co_await metadata::get_session_sync_meta(txn);
    auto meta = **stored;
    meta.must_await_state.reset();
    meta.last_integrated_complete = message::SessionSyncMarker(2);
    { auto done = co_await metadata::set_session_sync_meta(txn, meta); EXPECT_TRUE(done.has_value()); }
  });
  auto all = create();
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_TRUE(all->has_value());
  EXPECT_EQ(diffed((*all)->second).size(), 3u);
}

TEST_F(CreateFlow, LimitNotExceededSendsEveryDiff) {
  subs_.subscribe("cars");
  for (int i = 0; i < 2; ++i) a().put("cars", "c" + std::to_string(i), R"({"n": 1})");
  a().inst.set<std::uint32_t>(kInitialDiffLimitParameter, 2);
  open_peer(/*resume_marker=*/1);
  settle_for_diff_sync(queries_of({"cars"}));
  auto made = create();
  ASSERT_TRUE(made.has_value()) << made.error().message();
  ASSERT_TRUE(made->has_value());
  EXPECT_EQ(diffed((*made)->second).size(), 2u);
}

TEST_F(CreateFlow, ScanMarkerBoundsTheNextDiffScan) {
  // The first diff sync sends the old document and records how far it scanned.
  const auto first = acknowledged_first_sync("old");
  ASSERT_TRUE(first.has_value());
  const auto scanned_to = first->end;

  a().put("cars", "new", R"({"n": 2})");
  logging::LogCapture log;
  auto second = create();
  ASSERT_TRUE(second.has_value() && second->has_value()) << (second ? "" : second.error().message());
  EXPECT_EQ(diffed((*second)->second), (std::vector<std::string>{"cars/\"new\""}));
  EXPECT_GT((*second)->first.scan_range->end, scanned_to);

  // The creation's summary, logged inside the creation's span, names where the scan began and
  // what it passed over.
  std::map<std::string, logging::FieldValue> done;
  for (const auto& e : log.events()) {
    if (e.message != "update creation done") continue;
    EXPECT_NE(std::find(e.spans.begin(), e.spans.end(), "create_sending_update_ext"), e.spans.end());
    for (const auto& f : e.fields) done.insert_or_assign(f.name, f.value);
  }
  ASSERT_TRUE(done.contains("from_commit_id") && done.contains("skipped_documents"));
  EXPECT_EQ(std::get<std::uint64_t>(done.at("from_commit_id")), (*second)->first.scan_range->start);
  EXPECT_GT((*second)->first.scan_range->start, 0u);
  EXPECT_EQ(std::get<std::uint64_t>(done.at("skipped_documents")), 0u);
  EXPECT_EQ(std::get<std::uint64_t>(done.at("num_docs")), 1u);
}

TEST_F(CreateFlow, MarkerAheadOfTheStoreResets) {
  subs_.subscribe("cars");
  a().put("cars", "c1", R"({"n": 1})");
  open_peer();
  settle_for_diff_sync(queries_of({"cars"}));
  auto first = create();
  ASSERT_TRUE(first.has_value() && first->has_value());
  // A synced marker beyond anything the store committed: the metadata ran ahead of the store.
  in_meta([&](metadata::Transaction& txn) -> runtime::Task<void> {
    auto sending = co_await metadata::get_sending_update_scan_continuity(txn);
    EXPECT_TRUE(sending.has_value() && *sending);
    auto ahead = std::make_shared<metadata::ScanContinuity>(**sending);
    for (auto tier : metadata::kTiers) ahead->scan_marker.set_diff_mark(tier, 1'000'000);
    ahead->scan_marker.set_summaries_mark(1'000'000);
    auto seq = co_await metadata::get_last_scan_seq_number(txn);
    { auto done = co_await metadata::set_last_scan_continuity(txn, **seq, ahead, true); EXPECT_TRUE(done.has_value()); }
  });
  auto made = create();
  ASSERT_FALSE(made.has_value());
  ASSERT_NE(made.error().reset_required(), nullptr) << made.error().message();
  EXPECT_NE(made.error().message().find("Document database and metadata are out of sync, expected commit_id >= 1000000"),
            std::string::npos)
      << made.error().message();
}

// Ids the remote's id subscriptions invalidated are looked at again by the next diff scan. A scan
// that finds nothing to send is synced at once, so the ids it read are done with; a scan that
// sends an update keeps them until the remote acknowledges it, and an id invalidated under the
// scan's own number (after the scan was made) stays either way.
TEST_F(CreateFlow, InvalidatedIdsLastUntilAScanCoversThem) {
  ASSERT_TRUE(acknowledged_first_sync("c1").has_value());

  // Each id under the last scan number so far (`offset` 0) or under the next scan's own (1).
  auto invalidate = [&](std::vector<std::pair<std::string, std::uint64_t>> ids) {
    in_meta([&](metadata::Transaction& txn) -> runtime::Task<void> {
      auto seq = co_await metadata::get_last_scan_seq_number(txn);
      EXPECT_TRUE(seq.has_value() && seq->has_value());
      if (!seq || !*seq) co_return;
      for (const auto& [id, offset] : ids) {
        const std::vector<metadata::InvalidatedId> one{{"cars", Side::doc_id(id), types::Priority{600}}};
        auto added = co_await metadata::add_invalidated_ids_batch(meta(), txn, one, (*seq)->value + offset);
        EXPECT_TRUE(added.has_value() && !*added);
      }
    });
  };
  auto left = [&] {
    std::vector<std::string> out;
    in_meta([&](metadata::Transaction& txn) -> runtime::Task<void> {
      auto ids = co_await metadata::get_invalidated_ids(txn);
      EXPECT_TRUE(ids.has_value());
      if (ids) {
        for (const auto& id : *ids) out.push_back(id.doc_id.to_string());
      }
    });
    std::ranges::sort(out);
    return out;
  };
  auto ids = [](std::vector<std::string> names) {
    std::vector<std::string> out;
    for (const auto& n : names) out.push_back(Side::doc_id(n).to_string());
    std::ranges::sort(out);
    return out;
  };

  // No document holds "gone": the scan sends nothing and is done with it, not with "later".
  invalidate({{"gone", 0}, {"later", 1}});
  auto nothing = create();
  ASSERT_TRUE(nothing.has_value()) << nothing.error().message();
  EXPECT_FALSE(nothing->has_value());
  EXPECT_EQ(left(), ids({"later"}));

  // A scan that sends an update leaves them for its acknowledgement.
  invalidate({{"gone", 0}});
  a().put("cars", "c2", R"({"n": 2})");
  auto sent = create();
  ASSERT_TRUE(sent.has_value() && sent->has_value()) << (sent ? "" : sent.error().message());
  EXPECT_EQ(diffed((*sent)->second), (std::vector<std::string>{"cars/\"c2\""}));
  EXPECT_EQ(left(), ids({"gone", "later"}));
}

}  // namespace
}  // namespace zelto::sync_docs::update
