// A documents peer over a real session storage (SQLite metadata, claimed) and a real store: the
// directives it applies and infers across protocol versions, what reaches the database and what a
// failure leaves, the wildcard flag it persists, the storage it hands back, and both forms of the
// permission source.
#include "sync_docs/documents_peer/documents_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/identity_data/identity_data.h"
#include "cbor/codec.h"
#include "configuration/types.h"
#include "logging/test_sink.h"
#include "sync_docs/documents_peer/session_cache.h"
#include "sync_docs/metadata/records/session_state.h"
#include "sync_docs/sync_controller/sync_controller.h"
#include "sync_docs/update/update_test_support.h"
#include "zql_shared/collection_change_notifier.h"

namespace zelto::sync_docs::documents_peer {
namespace {

using message::SessionSyncMarker;
using metadata::SessionSyncMeta;
using sync_controller::expect_session_sync;
using sync_controller::send_session_basis;
using sync_controller::send_session_basis_unmarked;
using update::testing::everything;
using update::testing::Side;
using IdentityData = auth::identity_data::IdentityData;

// Lets the tests loop over protocol versions as plain numbers.
protocol::ProtocolVersion V(std::uint32_t v) { return static_cast<protocol::ProtocolVersion>(v); }

// The permission is embedded as encoded CBOR, so a source built on this data has to decode it
// before it can compile it. The app name is a parameter because the wildcard tests switch on it.
IdentityData identity_data(const types::PeerId& id, std::string app, const auth::Permission& permission) {
  return IdentityData::create(std::move(app), 7, id.key, std::nullopt,
                              auth::identity_data::EncodedPermission{cbor::to_bytes(permission)}, {});
}

// Each test has one side whose session storage outlives the peers made over it. A peer holds the
// storage's claim while it lives, so a test that needs several peers creates them one after
// another.
class DocumentsPeerSession : public ::testing::Test {
 protected:
  template <class T>
  T run(runtime::Task<T> t) {
    return side_.run(std::move(t));
  }

  // The source shares the side's identity object, so a permission granted there later is visible
  // to a source that already exists.
  PermissionSource by_peer_id() const {
    return PermissionSource(PermissionSource::PeerIdWithIdentitySource{
        side_.remote.key, auth::identity_source::IdentitySource(side_.identity)});
  }

  // Builds a peer that claims the side's storage, using the peer-id source unless another is
  // given. Both watch senders are dropped on return, so the peer keeps seeing empty local
  // subscriptions and default restrictions.
  DocumentsPeer peer(std::uint32_t version, std::optional<PermissionSource> source = std::nullopt) {
    auto [subs_tx, subs_rx] = runtime::watch::channel(local_subscriptions::LocalSubscriptions{});
    auto [engine_tx, engine_rx] = runtime::watch::channel(subscription::RemoteSubscriptionRestrictions{});
    auto created = run(DocumentsPeer::create(DocsComponents::over(*side_.store, *side_.blob), side_.claim(),
                                             update::SessionProtocolSettings{{}, V(version)}, std::move(subs_rx), std::move(engine_rx), {},
                                             side_.registry, source ? std::move(*source) : by_peer_id(),
                                             std::nullopt));
    // Throws because a fatal assertion cannot be used in a function that returns a value; the test
    // framework reports the exception as a failure.
    if (!created) throw std::runtime_error(created.error().message());
    return std::move(*created);
  }

  // Straight through the storage's metadata, without claiming it (a live peer holds the claim).
  void store_meta(const SessionSyncMeta& m) {
    auto txn = std::move(*run(side_.session_storage->metadata()->write_transaction()));
    ASSERT_TRUE(run(metadata::set_session_sync_meta(txn, m)));
    ASSERT_TRUE(run(txn.commit()));
  }
  std::optional<SessionSyncMeta> stored_meta() {
    // A new handle over the same backend shows what was committed, independent of anything the
    // peer's own handle keeps.
    metadata::SessionMetadata fresh(side_.session_storage->metadata()->backend(), side_.registry);
    auto txn = std::move(*run(fresh.read_transaction()));
    return *run(metadata::get_session_sync_meta(txn));
  }
  // A session-sync record that does not decode: every write transaction fails to warm up.
  void store_undecodable_meta() {
    run([&]() -> runtime::Task<void> {
      auto backend = side_.session_storage->metadata()->backend();
      auto txn = std::move(*co_await backend->write_transaction());
      auto entry = co_await txn->table_entry(metadata::kDocumentsMetaTable);
      auto table = co_await entry->or_create();
      store_backend::Metadata folder(*table);
      // The same place the session-sync record is read from. Writing it through the backend goes
      // around the record's encoder, which could not produce such bytes.
      const std::vector<store_backend::Bytes> components{store_backend::to_bytes("y")};
      const std::vector<std::uint8_t> text{0x61, 0x78};
      EXPECT_TRUE(co_await folder.put_raw(*txn, store_backend::Path(components), text));
      EXPECT_TRUE(co_await txn->commit());
    }());
  }

  Side side_{"documents-peer", 1, 2};
};

// The marker to send comes first and the awaited one second: meta(4, 9) must send 4 and awaits 9.
SessionSyncMeta meta(std::optional<std::uint64_t> must_send, std::optional<std::uint64_t> must_await) {
  SessionSyncMeta m;
  if (must_send) m.must_send_state = SessionSyncMarker(*must_send);
  if (must_await) m.must_await_state = SessionSyncMarker(*must_await);
  return m;
}

TEST_F(DocumentsPeerSession, AFreshStorageInfersNothing) {
  for (std::uint32_t v : {13u, 20u, 27u}) {
    // The peer is dropped at the end of each round, which frees the claim for the next version's
    // peer.
    auto p = peer(v);
    for (bool nack : {false, true}) {
      auto d = run(p.infer_directives(nack));
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_TRUE(d->empty()) << v;
    }
  }
}

// The stored markers appear as directives seen from the other end: a state this side must send
// becomes an expectation for the remote, and a state it awaits becomes a request for the remote's
// basis.
TEST_F(DocumentsPeerSession, InferredDirectivesAcrossVersions) {
  store_meta(meta(4, 9));
  for (std::uint32_t v = 13; v <= 27; ++v) {
    auto p = peer(v);
    for (bool nack : {false, true}) {
      SCOPED_TRACE(testing::Message() << "version " << v << ", nack " << nack);
      message::ProgressDirectives expected;
      // From version 21 the expectation is inferred in every case, and from 18 to 20 only after a
      // nack. At 20 a nack gives the expectation of 4 and an ack gives nothing; at 17 neither
      // does.
      if (v >= 21 || (nack && v >= 18)) expected.push_back(expect_session_sync(SessionSyncMarker(4)));
      // Comes second because the lists are compared in order. From 25 on both directives are
      // expected, with or without a nack.
      if (v >= 25) expected.push_back(send_session_basis(SessionSyncMarker(9)));
      auto d = run(p.infer_directives(nack));
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ(*d, expected);
    }
  }
}

TEST_F(DocumentsPeerSession, AppliedDirectivesAreCommitted) {
  auto p = peer(27);
  // The unmarked request makes this side owe a session basis, starting at marker 0 since nothing
  // was stored. The expectation sets the awaited marker to 3. Together they give meta(0, 3).
  auto changed = run(p.apply_directives(std::vector{send_session_basis_unmarked(), expect_session_sync(SessionSyncMarker(3))}));
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(stored_meta(), meta(0, 3));
  // Applying the same again changes nothing and says so.
  changed = run(p.apply_directives(std::vector{send_session_basis_unmarked()}));
  ASSERT_TRUE(changed);
  // must_send_state is already set, so the repeated unmarked request has nothing left to raise.
  EXPECT_FALSE(*changed);
}

TEST_F(DocumentsPeerSession, AFailedApplicationCommitsNothing) {
  store_meta(meta({}, 7));
  auto p = peer(24);
  // The first directive would raise must_send_state; the second cannot be honoured at 24.
  auto r = run(p.apply_directives(std::vector{send_session_basis(SessionSyncMarker(2)), expect_session_sync(SessionSyncMarker(5))}));
  // The whole list is applied in one transaction. When the second directive fails, the raise to 2
  // from the first is lost with it, and the stored record still has no must_send_state.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reset_required()->metric_label(), "irrecoverable_session");
  EXPECT_EQ(stored_meta(), meta({}, 7));
}

TEST_F(DocumentsPeerSession, AnEmptyListOpensNoTransaction) {
  // Stored before the peer is made, which also shows that creating a peer does not need this
  // record to decode.
  store_undecodable_meta();
  auto p = peer(27);
  // Opening a write transaction would fail on the record; an empty list never gets that far.
  auto r = run(p.apply_directives({}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  // A single directive is enough to open the transaction, and the damaged record then surfaces as
  // an error that requires a reset.
  auto with_one = run(p.apply_directives(std::vector{send_session_basis_unmarked()}));
  ASSERT_FALSE(with_one);
  EXPECT_EQ(with_one.error().reset_required()->metric_label(), "malformed_metadata");
  // Reading the directives decodes the record too.
  auto inferred = run(p.infer_directives(false));
  ASSERT_FALSE(inferred);
  EXPECT_EQ(inferred.error().reset_required()->metric_label(), "malformed_metadata");
}

TEST_F(DocumentsPeerSession, PersistsTheRemoteWildcardFlag) {
  // Reads through the given peer's own metadata, and does so anew on each call, so it shows the
  // flag as it is after the latest persist.
  auto read_flag = [&](DocumentsPeer& p) {
    auto txn = std::move(*run(p.metadata().read_transaction()));
    return *run(metadata::get_remote_is_wildcard(txn));
  };
  {
    // The scope drops this peer and its claim before the second one is created over the same
    // storage.
    auto p = peer(27);
    ASSERT_TRUE(run(p.persist_remote_peer_info()));
    // The peer-id source reports no wildcard, and the flag is stored as false rather than left
    // absent.
    EXPECT_EQ(read_flag(p), false);
  }
  // In these tests the app name decides the flag: com.zelto.anyapp makes the remote a wildcard,
  // while app does not.
  auto [tx, rx] = runtime::watch::channel(identity_data(side_.remote, "com.zelto.anyapp", everything()));
  auto p = peer(27, PermissionSource(PermissionSource::IdentityDataWatch{std::move(rx)}));
  ASSERT_TRUE(run(p.persist_remote_peer_info()));
  EXPECT_EQ(read_flag(p), true);
  // The flag follows the identity the remote presents now.
  tx.send_replace(identity_data(side_.remote, "app", everything()));
  ASSERT_TRUE(run(p.persist_remote_peer_info()));
  EXPECT_EQ(read_flag(p), false);
}

TEST_F(DocumentsPeerSession, AnUnchangedWildcardFlagCommitsNothing) {
  // Every committed metadata write announces the session's data-sync information once.
  if (!side_.registry.try_get<zql_shared::CollectionChangeNotifier>())
    (void)side_.registry.register_service(zql_shared::CollectionChangeNotifier());
  // Has to be the instance from the side's registry, since that is the one the peer's metadata
  // announces to.
  auto notifier = side_.registry.get<zql_shared::CollectionChangeNotifier>();
  // Uses the announced revision as a measure of commits; 0 stands for nothing announced yet.
  // Comparing two readings shows whether anything was committed between them.
  auto commits = [&] {
    return notifier->subscribe().borrow()->revision_of(zql_shared::system_collections::kDataSyncInfo).value_or(0);
  };
  auto [tx, rx] = runtime::watch::channel(identity_data(side_.remote, "app", everything()));
  auto p = peer(27, PermissionSource(PermissionSource::IdentityDataWatch{std::move(rx)}));
  const auto before = commits();
  ASSERT_TRUE(run(p.persist_remote_peer_info()));  // absent until now
  const auto written = commits();
  EXPECT_GT(written, before);
  ASSERT_TRUE(run(p.persist_remote_peer_info()));
  // The stored flag already equals the current one, so the second call must not commit. An extra
  // commit would raise the revision even with the same value.
  EXPECT_EQ(commits(), written);
  tx.send_replace(identity_data(side_.remote, "com.zelto.anyapp", everything()));
  ASSERT_TRUE(run(p.persist_remote_peer_info()));
  // Only the app name changed, but it flips the flag from false to true, so this call has to
  // write.
  EXPECT_GT(commits(), written);
}

TEST_F(DocumentsPeerSession, IntoSessionStorageKeepsTheClaim) {
  auto [tx, rx] = runtime::watch::channel(identity_data(side_.remote, "app", everything()));
  auto p = peer(27, PermissionSource(PermissionSource::IdentityDataWatch{std::move(rx)}));
  // The peer's permission source owns the watch's only receiver, so the receiver count shows
  // whether that source is still alive.
  EXPECT_EQ(tx.receiver_count(), 1u);
  auto storage = DocumentsPeer::into_session_storage(std::move(p));
  // The permission source went with the peer; the claim did not.
  EXPECT_EQ(tx.receiver_count(), 0u);
  // The storage handed back still holds the claim, so a second claim is refused until that handle
  // is dropped below.
  EXPECT_FALSE(side_.session_storage->try_claim().has_value());
  // The returned storage can be used straight away, without claiming it again.
  EXPECT_TRUE(run(storage.clear()).has_value());
  { auto gone = std::move(storage); }
  EXPECT_TRUE(side_.session_storage->try_claim().has_value());
}

TEST_F(DocumentsPeerSession, DroppingThePeerLetsTheClaimGo) {
  { auto p = peer(27); }
  // The peer ended with the scope above, and its claim with it, so no explicit release is needed
  // before the storage can be claimed again.
  EXPECT_TRUE(side_.session_storage->try_claim().has_value());
}

TEST_F(DocumentsPeerSession, PeerIdSource) {
  auto source = by_peer_id();
  EXPECT_FALSE(source.is_remote_wildcard());
  EXPECT_EQ(source.get_remote_peer_id(), side_.remote.key);
  update::CompiledPermissionCache cache;
  // A peer granted nothing reads nothing; what the identity source grants is handed on.
  auto none = run(source.get_remote_permissions(cache));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->plain->read.everything);
  // The grant is made after the source was built and queried once, so the next call has to ask the
  // identity source again instead of repeating the first answer.
  side_.identity->set_peer_permission(side_.remote, everything());
  auto all = run(source.get_remote_permissions(cache));
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->plain->read.everything);
  EXPECT_TRUE(all->compiled->read.everything());
  // This source hands on a permission that is already compiled. The session's cache is used when
  // identity data has to be decoded and compiled, as in the next test.
  EXPECT_FALSE(cache.has_entry()) << "the identity source compiles, not the session";
}

TEST_F(DocumentsPeerSession, IdentityDataSourceFollowsChanges) {
  // A peer other than the side's remote, so the id comparison below can tell the new identity from
  // the first one.
  const auto other = update::testing::peer_id(9);
  auto [tx, rx] = runtime::watch::channel(identity_data(side_.remote, "app", auth::Permission{}));
  PermissionSource source(PermissionSource::IdentityDataWatch{std::move(rx)});
  update::CompiledPermissionCache cache;

  EXPECT_EQ(source.get_remote_peer_id(), side_.remote.key);
  EXPECT_FALSE(source.is_remote_wildcard());
  auto first = run(source.get_remote_permissions(cache));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->compiled->read.everything());

  // Replaces id, app name and permission in one step, so each getter below must follow the watch's
  // current value.
  tx.send_replace(identity_data(other, "com.zelto.anyapp", everything()));
  // Resolves because the value was replaced after the source was given its receiver. It says only
  // that the permission may have changed; the caller has to fetch it to find out.
  EXPECT_EQ(run(source.permission_change_notifier()), PermissionChange::MayHaveChanged);
  EXPECT_EQ(source.get_remote_peer_id(), other.key);
  EXPECT_TRUE(source.is_remote_wildcard());
  auto second = run(source.get_remote_permissions(cache));
  ASSERT_TRUE(second);
  // The same cache served the first, empty permission. Getting full access here shows that the
  // earlier compiled permission is not reused for different identity data.
  EXPECT_TRUE(second->compiled->read.everything());
  EXPECT_TRUE(second->plain->write.everything);
  EXPECT_TRUE(cache.has_entry());

  // Once the sender is gone, nothing can change any more.
  { auto gone = std::move(tx); }
  // With the sender dropped, the wait ends with its own result and does not hang, so a caller can
  // tell that there is no point in waiting again.
  EXPECT_EQ(run(source.permission_change_notifier()), PermissionChange::SourceGone);
}

TEST_F(DocumentsPeerSession, IdentityDataFromElsewhereFailsWithoutEndingTheProcess) {
  // Built field by field, without the helper above, so that the contents can be invalid. Only the
  // app name and the permission are set, which leaves no usable peer id.
  auth::identity_data::IdentityDataFields fields;
  fields.app_name = "app";
  fields.permission.cbor = {0x61, 0x78};  // a text, not a permission
  auto [tx, rx] = runtime::watch::channel(IdentityData(fields));
  PermissionSource source(PermissionSource::IdentityDataWatch{std::move(rx)});
  update::CompiledPermissionCache cache;

  auto id = source.get_remote_peer_id();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind(), error::Error::Kind::UnexpectedFailure);
  // Undecodable permission bytes come back as an ordinary error the caller can handle. The check
  // after it shows that a failed attempt leaves nothing in the cache.
  auto permissions = run(source.get_remote_permissions(cache));
  ASSERT_FALSE(permissions);
  EXPECT_EQ(permissions.error().kind(), error::Error::Kind::UnexpectedFailure);
  EXPECT_FALSE(cache.has_entry());
}

}  // namespace
}  // namespace zelto::sync_docs::documents_peer

namespace zelto::sync_docs::documents_peer {
namespace {

// The spans of the first event logged with `message`, outermost first; none when it was not logged.
std::optional<std::vector<std::string>> spans_of(const logging::LogCapture& log, std::string_view message) {
  // Stops at the first match, so a message logged several times is judged by its earliest event.
  // Each test block uses its own capture to keep earlier runs out.
  for (const auto& e : log.events()) {
    if (e.message == message) return e.spans;
  }
  // Differs from an empty list, which means that the message was logged outside any span.
  return std::nullopt;
}

bool within(const std::optional<std::vector<std::string>>& spans, std::string_view name) {
  // False both when the message was never logged and when it was logged outside the named span, so
  // a missing log line fails the test too.
  return spans && std::find(spans->begin(), spans->end(), name) != spans->end();
}

// Creating, integrating and answering an update file each run inside their operation's span, so
// that what they log carries it: a file damaged in transit (Nacked), then an intact one (Acked).
TEST(DocumentsPeerExchange, EachStepOfAnUpdateRunsInsideItsSpan) {
  using namespace update::testing;
  TwoSides sides;
  Subscriptions subs_a;
  Subscriptions subs_b;
  subs_a.subscribe("cars");
  subs_b.subscribe("cars");
  // Only side a has a document, so updates in this test go from a to b.
  sides.a.put("cars", "c1", R"({"wheels": 4})");
  Session a(sides.a, subs_a, protocol::ProtocolVersion::V27);
  Session b(sides.b, subs_b, protocol::ProtocolVersion::V27);
  ASSERT_TRUE(a.ok() && b.ok());

  {
    logging::LogCapture log;
    auto sent = create_update(a);
    ASSERT_TRUE(sent.has_value() && sent->has_value());
    EXPECT_TRUE(within(spans_of(log, "update creation done"), "create_sending_update_ext"));
    auto bytes = sides.a.read_file((*sent)->file.path());
    // Makes sure there is a middle byte to damage; an empty file would be indexed out of range on
    // the next line.
    ASSERT_GT(bytes.size(), 8u);
    // Inverts all eight bits of one byte, so the content is certain to differ from what was sent
    // while the length stays the same.
    bytes[bytes.size() / 2] ^= 0xff;
    // The damaged copy is passed explicitly, so the file on a's disk stays intact.
    auto receipt = receive_update(a, b, **sent, bytes);
    ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
    ASSERT_TRUE(receipt->is_nack());
    // Handing the nack back to a clears its scan marker, as the log line checked below shows. The
    // block after this one relies on it: a must create an update again for the same document.
    ASSERT_TRUE(answer_update(a, b, **sent, *receipt).has_value());
    EXPECT_TRUE(within(spans_of(log, "clearing scan marker for outbound updates"), "nack_sending_update"));
  }
  {
    logging::LogCapture log;
    auto sent = create_update(a);
    ASSERT_TRUE(sent.has_value() && sent->has_value());
    auto receipt = receive_update(a, b, **sent);
    ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
    ASSERT_TRUE(receipt->is_ack());
    const auto integrated = spans_of(log, "update integration done");
    // Asserted on its own because the iterators below dereference the optional.
    ASSERT_TRUE(integrated.has_value());
    const auto outer = std::find(integrated->begin(), integrated->end(), "integrate_received_update");
    const auto inner = std::find(integrated->begin(), integrated->end(), "integrate_update_without_handling_result");
    // Spans are listed outermost first, so a lower position means an enclosing span. Both must be
    // present before their order says anything.
    EXPECT_TRUE(outer != integrated->end() && inner != integrated->end() && outer < inner);
    ASSERT_TRUE(answer_update(a, b, **sent, *receipt).has_value());
    EXPECT_TRUE(within(spans_of(log, "update ack done"), "acknowledge_sending_update"));
  }
}

// A diff that carries a document's propagation trace is logged inside the trace's own span,
// whether the remote can take the trace or not.
TEST(DocumentsPeerExchange, ATracedDiffIsLoggedInsideTheTracesSpan) {
  using namespace update::testing;
  TwoSides sides;
  // Set on side a, where the document is written, and before its session is created.
  ASSERT_TRUE(sides.a.inst.try_set<configuration::StringList>("propagation_trace_auto_trace_collections", {"cars"}));
  Subscriptions subs_a;
  Subscriptions subs_b;
  subs_a.subscribe("cars");
  subs_b.subscribe("cars");
  Session a(sides.a, subs_a, protocol::ProtocolVersion::V27);
  Session b(sides.b, subs_b, protocol::ProtocolVersion::V27);
  ASSERT_TRUE(a.ok() && b.ok());
  // Lets both sides settle with no documents first, so that the change made below is sent as a
  // diff, which is the kind of record whose logging is tested.
  converge(a, b);

  // The capture starts before the write, so the change's whole path through creation and
  // integration is covered.
  logging::LogCapture log;
  sides.a.put("cars", "c1", R"({"wheels": 4})");
  const auto sent = converge(a, b);
  // Without a diff from a, neither of the trace messages below could be expected; on failure the
  // list of what was sent is printed.
  EXPECT_NE(std::find(sent.begin(), sent.end(), "a:diff_sync"), sent.end()) << ::testing::PrintToString(sent);
  auto spans = spans_of(log, "propagation trace not sent; remote peer does not support tracing");
  // Either message is accepted, depending on whether the remote supports tracing. If neither was
  // logged, `spans` stays empty and the check below fails.
  if (!spans) spans = spans_of(log, "propagating a traced document change");
  EXPECT_TRUE(within(spans, "doc_trace"));
}

}  // namespace
}  // namespace zelto::sync_docs::documents_peer
