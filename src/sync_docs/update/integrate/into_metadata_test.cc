// The metadata half: what each record kind writes under the protocol versions that change it,
// the refusals (assumptions, write permission, summary requests), redundancy judged by what the
// store holds, and the session-basis check at both ends of the marker range.
#include "sync_docs/update/integrate/into_metadata.h"

#include <gtest/gtest.h>

#include <limits>

#include <fmt/format.h>

#include "sync_docs/metadata/records/id_subscriptions.h"
#include "sync_docs/metadata/records/scan_markers.h"
#include "sync_docs/metadata/records/session_state.h"
#include "sync_docs/metadata/records/summaries.h"
#include "sync_docs/update/integrate/integrate_test_support.h"

namespace zelto::sync_docs::update::integrate_testing {
namespace {

using protocol::ProtocolVersion;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Gives a summary with one entry, for the actor of this site in epoch 1. Different sites give
// different actors, so meta_summary_of(1, 2) and meta_summary_of(3, 4) share no entry.
crdt::Summary meta_summary_of(std::uint64_t site, std::uint64_t counter) {
  crdt::Summary s;
  s.set(crdt::ActorId::from_siteid64_epoch64(site, 1), counter);
  return s;
}

// The tests reach the code through two entrances: walk runs the metadata half on records under a
// chosen protocol, integrate puts a whole file through. Both prepare and a successful walk commit,
// and read opens a transaction of its own, so several walks in one test build on one another.
class IntegrateMetadataTest : public IntegrateFixture {
 protected:
  // The metadata half alone over a file of record version 14, whatever protocol it is told
  // (the gates of older protocols are reachable only this way in this build). Commits on success.
  Result<MetadataIntegrationOutcome> walk(std::vector<record::Record> records, ProtocolVersion protocol,
                                          std::shared_ptr<const auth::PermissionsCheck> permission = everything_permitted()) {
    // The coroutine reaches the parameters through the closure's references, and the closure is a
    // temporary, so run has to finish the coroutine before this statement ends.
    return run([&]() -> runtime::Task<Result<MetadataIntegrationOutcome>> {
      auto txn = co_await session_->write_transaction();
      EXPECT_TRUE(txn.has_value());
      auto reader = record::RecordReader::open(std::make_unique<tlv::io::VecRead>(file_of(std::move(records))),
                                               protocol::DocSyncRecordVersion::V14);
      // ASSERT macros contain a plain return, which a coroutine may not have, so failures are
      // noted with EXPECT and the missing reader is handled by a co_return of its own.
      EXPECT_TRUE(reader.has_value()) << (reader ? "" : reader.error().message());
      if (!reader) co_return std::unexpected(Error::from(std::move(reader.error())));
      // Nothing drains the receiver in this walk. It is kept as a local so that the sender has its
      // counterpart for as long as the integration runs.
      auto [sender, receiver] = DocStoreUpdateSender::create(TxnOriginator::replication({}), sync_, SessionPeers{});
      MetadataIntegrationArgs args;
      args.session = &*session_;
      args.txn = &*txn;
      args.reader = &*reader;
      args.protocol = protocol;
      args.remote_permission = std::move(permission);
      args.local_subscriptions = &local_subscriptions_;
      auto out = co_await integrate_updates_into_metadata(args, std::move(sender));
      // A refused update is not committed: the transaction ends with this frame, so what was
      // written before the refusal is gone by the next walk.
      if (out) {
        EXPECT_TRUE((co_await txn->commit()).has_value());
      }
      co_return out;
    }());
  }

  // Runs `fill` in a committed metadata write transaction.
  void prepare(std::function<runtime::Task<void>(metadata::Transaction&)> fill) {
    run([&]() -> runtime::Task<void> {
      auto txn = co_await session_->write_transaction();
      EXPECT_TRUE(txn.has_value());
      co_await fill(*txn);
      EXPECT_TRUE((co_await txn->commit()).has_value());
    }());
  }

  template <class T>
  T read(std::function<runtime::Task<T>(metadata::Transaction&)> get) {
    return run([&]() -> runtime::Task<T> {
      auto txn = co_await session_->read_transaction();
      EXPECT_TRUE(txn.has_value());
      co_return co_await get(*txn);
    }());
  }

  // An unset epoch and a failed read both come back as nullopt, so a comparison with a number also
  // fails when the read does.
  std::optional<std::uint64_t> remote_epoch() {
    return read<std::optional<std::uint64_t>>([](metadata::Transaction& t) -> runtime::Task<std::optional<std::uint64_t>> {
      auto e = co_await metadata::get_remote_epoch(t);
      co_return e.value_or(std::nullopt);
    });
  }
  // The epoch of the document store itself, not the remote's epoch kept in the session metadata. A
  // last initiated session sync has to carry this number to count as current; a failed read gives
  // 0.
  std::uint64_t store_epoch() {
    return run([&]() -> runtime::Task<std::uint64_t> {
      auto txn = co_await sync_->read_transaction();
      auto e = co_await sync_->epoch(*txn);
      co_return e.value_or(0);
    }());
  }
};

// Walks the two effects of a changed sender epoch over their protocol borders. At V20 the stored
// summaries go but no session sync is asked for, at V21 and V22 both happen, and at V23 neither
// does, though the new epoch is stored in all four cases.
TEST_P(IntegrateMetadataTest, ARemoteEpochChangeClearsUpToProtocol22AndTriggersASessionSyncFrom21) {
  struct Case {
    ProtocolVersion protocol;
    bool clears;
    bool triggers;
  };
  const Case cases[] = {{ProtocolVersion::V20, true, false},
                        {ProtocolVersion::V21, true, true},
                        {ProtocolVersion::V22, true, true},
                        {ProtocolVersion::V23, false, false}};
  std::uint64_t epoch = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(protocol::to_string(c.protocol)));
    prepare([&](metadata::Transaction& t) -> runtime::Task<void> {
      EXPECT_TRUE((co_await metadata::set_remote_epoch(t, epoch)).has_value());
      // Both summaries are filled anew for each case, because the case before may have cleared
      // them and an empty entry could not show a clearing.
      std::vector<metadata::SummariesEntry> entries{{"cars", string_id("s"), {meta_summary_of(1, 2), meta_summary_of(3, 4)}}};
      EXPECT_TRUE((co_await metadata::set_summaries_batch(*session_, t, entries)).has_value());
    });
    // The stored epoch again: nothing changes.
    auto same = walk({record::SenderEpochRecord{epoch}}, c.protocol);
    ASSERT_TRUE(same.has_value()) << same.error().message();
    EXPECT_FALSE(same->triggers_session_sync);
    EXPECT_FALSE(meta_summaries("cars", "s").is_empty());

    auto changed = walk({record::SenderEpochRecord{epoch + 1}}, c.protocol);
    ASSERT_TRUE(changed.has_value()) << changed.error().message();
    EXPECT_EQ(remote_epoch(), epoch + 1);
    EXPECT_EQ(changed->triggers_session_sync, c.triggers);
    EXPECT_EQ(meta_summaries("cars", "s").is_empty(), c.clears);
    // Moves past both numbers just used: the first case goes from 10 to 11, the next from 20 to
    // 21.
    epoch += 10;
  }
}

// The same record with the same value runs on both sides of the border, so the protocol version
// alone decides the result.
TEST_P(IntegrateMetadataTest, SummaryRequestsExpectedIsRefusedBeforeProtocol21) {
  struct Case {
    const char* name;
    record::Record record;
    ProtocolVersion protocol;
    std::optional<Error::Kind> error;
    std::string text;
  };
  const Case cases[] = {
      {"summary requests expected at 20", record::SummaryRequestsExpectedRecord{3}, ProtocolVersion::V20,
       Error::Kind::BadUpdateFile, "Summary requests are not supported in this protocol version"},
      {"and at 21", record::SummaryRequestsExpectedRecord{3}, ProtocolVersion::V21, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = walk({c.record.deep_owned()}, c.protocol);
    if (!c.error) {
      ASSERT_TRUE(out.has_value()) << out.error().message();
      continue;
    }
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), *c.error);
    EXPECT_NE(out.error().message().find(c.text), std::string::npos) << out.error().message();
  }
}

// Four updates offer five requests, and two of them are stored: late, which follows an accepted
// enclosure, and current, whose enclosure reaches the awaited marker.
TEST_P(IntegrateMetadataTest, SummaryRequestsCountOnlyAfterAnAcceptedEnclosureAndWhenReadable) {
  auto request = [](std::string_view id) {
    return record::Record(record::SummaryRequestRecord{record::CollName::owned("cars"), record::DocIdRef(string_id(id))});
  };
  // The enclosure record opens the way for what follows it, so early, which stands before it, is
  // passed over and late is stored. Nothing is awaited yet, so marker 0 is accepted.
  auto out = walk({request("early"), record::SummaryRequestsEnclosedRecord{0}, request("late")}, ProtocolVersion::V25);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->summary_requests_enclosed, SessionSyncMarker(0));
  // Refused: a remote that may not read the document; an enclosure older than awaited.
  auto unreadable = std::make_shared<const auth::CompiledPermission>(auth::CompiledPermissionRules({}, false),
                                                                     auth::CompiledPermissionRules({}, true));
  // The walk as a whole still succeeds: a request the remote may not make is skipped and does not
  // refuse the update.
  ASSERT_TRUE(walk({record::SummaryRequestsEnclosedRecord{0}, request("hidden")}, ProtocolVersion::V25, unreadable));
  prepare([](metadata::Transaction& t) -> runtime::Task<void> {
    metadata::SessionSyncMeta meta;
    // From here an enclosure must reach 4: marker 3 is too old and its request is dropped, marker
    // 4 is just enough.
    meta.await_summary_requests = SessionSyncMarker(4);
    EXPECT_TRUE((co_await metadata::set_session_sync_meta(t, meta)).has_value());
  });
  ASSERT_TRUE(walk({record::SummaryRequestsEnclosedRecord{3}, request("stale")}, ProtocolVersion::V25));
  ASSERT_TRUE(walk({record::SummaryRequestsEnclosedRecord{4}, request("current")}, ProtocolVersion::V25));

  auto stored = read<std::vector<metadata::DocKey>>([](metadata::Transaction& t) -> runtime::Task<std::vector<metadata::DocKey>> {
    auto r = co_await metadata::get_unsatisfied_summary_requests(t);
    co_return r.value_or(std::vector<metadata::DocKey>{});
  });
  std::vector<std::string> names;
  for (const auto& [coll, id] : stored) names.push_back(id.to_string());
  // The ids are sorted so that the order in which the store returns them does not matter.
  // to_string puts a string id in quotes, hence the escaped quotes in the expected names.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"\"current\"", "\"late\""}));
}

// Adds and removes take effect in record order within one update: gone is added and removed again,
// and removing never, which was not subscribed, is no error. Only kept is left.
TEST_P(IntegrateMetadataTest, RemoteIdSubscriptionsAreAddedAndRemovedPerDocument) {
  // The update file carries no priority: every id subscription arrives at the user level 600.
  auto add = [](std::string_view id) {
    return record::Record(record::AddSubscriptionIdRecord{record::CollName::owned("cars"),
                                                          record::DocIdRef(string_id(id)), types::Priority{600}});
  };
  auto remove = [](std::string_view id) {
    return record::Record(record::RemoveSubscriptionIdRecord{record::CollName::owned("cars"),
                                                             record::DocIdRef(string_id(id)), types::Priority{600}});
  };
  ASSERT_TRUE(walk({add("kept"), add("gone"), remove("gone"), remove("never")}, ProtocolVersion::V25));
  auto all = read<std::vector<std::pair<types::DocumentId, metadata::IdSubs>>>(
      [](metadata::Transaction& t) -> runtime::Task<std::vector<std::pair<types::DocumentId, metadata::IdSubs>>> {
        auto r = co_await metadata::get_all_id_subscriptions(t, "cars");
        co_return r.value_or(std::vector<std::pair<types::DocumentId, metadata::IdSubs>>{});
      });
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, string_id("kept"));
  EXPECT_EQ(all[0].second, metadata::IdSubs{0x0400});
}

// Uses the full integration and not walk, because the refusal has to hold for both halves: neither
// the document store nor the stored summaries may know the document afterwards.
TEST_P(IntegrateMetadataTest, ADiffTheRemoteMayNotWriteRefusesTheWholeUpdate) {
  Options o;
  o.permission = read_only();
  auto out = integrate(file_of({diff_record("cars", "w", complete_diff("w", 1))}), std::move(o));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), Error::Kind::BadUpdateFile);
  EXPECT_NE(out.error().message().find(
                "The received update contained diffs for which the remote did not have write permission - cars/\"w\""),
            std::string::npos)
      << out.error().message();
  EXPECT_FALSE(store_summary("cars", "w").has_value());
  EXPECT_TRUE(meta_summaries("cars", "w").is_empty());
}

// The same bytes are integrated three times. The stored summaries cover the diff before the second
// run and before the third, and only the store differs, so the redundant count going from 1 back
// to 0 shows which of the two is asked.
TEST_P(IntegrateMetadataTest, RedundancyIsJudgedByWhatTheStoreHoldsSoAnEvictedDocumentComesBack) {
  const Bytes file = file_of({diff_record("cars", "ev", complete_diff("ev", 1))});
  auto first = integrate(file);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->num_redundant_diffs, 0u);
  const auto held = store_summary("cars", "ev");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(meta_summaries("cars", "ev").l, held);

  // Sent again: the stored summaries and the store both hold it.
  auto again = integrate(file);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->num_diffs, 1u);
  // A redundant diff still counts as a diff: num_diffs is 1 as well, so the redundant count is a
  // part of it and not a separate tally.
  EXPECT_EQ(again->num_redundant_diffs, 1u);

  // Evicted locally while the stored summaries still say the remote's state is known.
  commit_deletes("cars", {"ev"});
  ASSERT_FALSE(store_summary("cars", "ev").has_value());
  auto resent = integrate(file);
  ASSERT_TRUE(resent.has_value()) << resent.error().message();
  EXPECT_EQ(resent->num_redundant_diffs, 0u);
  EXPECT_EQ(store_summary("cars", "ev"), held);
}

// An assumed marker holds when it equals the last initiated one, no later sync is waiting to be
// sent and the subscriptions are acknowledged. If a further sync is needed, the error names its
// marker: initiated 0 but unacknowledged gives Anticipated(1). A mere mismatch names the initiated
// one, as 3 against Initiated(4). The largest marker has no successor, so the unacknowledged case
// there ends in ResetRequired.
TEST_P(IntegrateMetadataTest, TheSessionBasisHoldsOnlyForTheLastInitiatedSyncWithAcknowledgedSubscriptions) {
  const std::uint64_t e = store_epoch();
  struct Case {
    const char* name;
    // A marker still to be sent. It outranks the initiated one: with 6 here and 4 initiated, an
    // assumption of 4 is refused with Anticipated(6).
    std::optional<std::uint64_t> must_send;
    std::optional<std::uint64_t> last_initiated;
    std::uint8_t acked;  // of the stored local subscriptions (empty, as the current ones)
    std::uint64_t assumed;
    std::optional<Error::Kind> error;
    std::string text;
  };
  const Case cases[] = {
      {"nothing initiated", std::nullopt, std::nullopt, 1, 0, Error::Kind::OutdatedSessionStateAssumption,
       "assumed local session sync: 0, actual local session sync: Anticipated(0)"},
      {"initiated 0", std::nullopt, 0, 1, 0, std::nullopt, ""},
      {"initiated 0, unacknowledged", std::nullopt, 0, 0, 0, Error::Kind::OutdatedSessionStateAssumption,
       "actual local session sync: Anticipated(1)"},
      {"another marker", std::nullopt, 4, 1, 3, Error::Kind::OutdatedSessionStateAssumption,
       "assumed local session sync: 3, actual local session sync: Initiated(4)"},
      {"a sync still to send", 6, 4, 1, 4, Error::Kind::OutdatedSessionStateAssumption,
       "actual local session sync: Anticipated(6)"},
      {"initiated the largest", std::nullopt, kMax, 1, kMax, std::nullopt, ""},
      {"the largest, unacknowledged", std::nullopt, kMax, 0, kMax, Error::Kind::ResetRequired, "session sync marker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prepare([&](metadata::Transaction& t) -> runtime::Task<void> {
      metadata::SessionSyncMeta meta;
      if (c.must_send) meta.must_send_state = SessionSyncMarker(*c.must_send);
      if (c.last_initiated) {
        // The store's real epoch is recorded, so no case in this table is refused for its epoch.
        meta.last_initiated = metadata::LastInitiatedSessionSync{SessionSyncMarker(*c.last_initiated), e, std::nullopt, std::nullopt};
      }
      EXPECT_TRUE((co_await metadata::set_session_sync_meta(t, meta)).has_value());
      const subscription::SyncQuerySet empty;
      EXPECT_TRUE((co_await metadata::set_local_subscriptions(t, empty)).has_value());
      EXPECT_TRUE((co_await metadata::set_local_subscriptions_acked(t, c.acked)).has_value());
    });
    // The writer holds assumed records back until another record follows.
    auto out = walk({record::AssumedRecipientBasisRecord{c.assumed}, record::UpdateFilePriorityRecord{types::Priority{600}}}, ProtocolVersion::V25);
    if (!c.error) {
      EXPECT_TRUE(out.has_value()) << out.error().message();
      continue;
    }
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), *c.error);
    EXPECT_NE(out.error().message().find(c.text), std::string::npos) << out.error().message();
  }
}

// The marker matches, 4 against 4, but the epoch stored beside it differs from the store's, so the
// basis is refused and the error asks for marker 4 + 1 = 5.
TEST_P(IntegrateMetadataTest, AConfirmedBasisStillChecksTheEpochItImplies) {
  const std::uint64_t e = store_epoch();
  prepare([&](metadata::Transaction& t) -> runtime::Task<void> {
    metadata::SessionSyncMeta meta;
    meta.last_initiated = metadata::LastInitiatedSessionSync{SessionSyncMarker(4), e + 1, std::nullopt, std::nullopt};
    EXPECT_TRUE((co_await metadata::set_session_sync_meta(t, meta)).has_value());
  });
  // The basis names the session sync the store has moved past: a further session sync is needed.
  auto out = walk({record::AssumedRecipientBasisRecord{4}, record::UpdateFilePriorityRecord{types::Priority{600}}}, ProtocolVersion::V25);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), Error::Kind::OutdatedSessionStateAssumption);
  EXPECT_NE(out.error().message().find("Anticipated(5)"), std::string::npos) << out.error().message();
}

// The absent remote epoch at the end shows that the failure left no sender epoch behind in the
// session metadata.
TEST_P(IntegrateMetadataTest, AnUndecodableFirstRecordFailsAndWritesNothing) {
  Bytes file = file_of({});
  file.push_back(0x1C);  // a CBOR head with a reserved length
  auto out = integrate(file);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), Error::Kind::BadUpdateFile) << out.error().message();
  EXPECT_FALSE(remote_epoch().has_value());
}

// An added id subscription also puts its id on the list of invalidated ids, which may hold 2 here.
// Two ids fit exactly; the third overflows and the list is emptied as a whole. The diff mark for
// priority 600 goes with it, so the dropped ids are not passed over as already scanned.
TEST_P(IntegrateMetadataTest, OverflowingInvalidatedIdsAreDroppedAndTheDiffScanMarksReset) {
  set_param<std::uint64_t>("replication_metadata_max_invalidated_ids", 2);
  prepare([](metadata::Transaction& t) -> runtime::Task<void> {
    auto continuity = std::make_shared<metadata::ScanContinuity>();
    continuity->scan_marker.set_summaries_mark(7);
    continuity->scan_marker.set_diff_mark(types::Priority{600}, 7);
    EXPECT_TRUE((co_await metadata::set_last_scan_continuity(t, metadata::ScanSeqNumber{3}, continuity, true)).has_value());
  });
  auto add = [](std::string_view id) {
    return record::Record(record::AddSubscriptionIdRecord{record::CollName::owned("cars"),
                                                          record::DocIdRef(string_id(id)), types::Priority{600}});
  };
  auto count = [&] {
    return read<std::size_t>([](metadata::Transaction& t) -> runtime::Task<std::size_t> {
      auto r = co_await metadata::get_invalidated_ids(t);
      // 999 stands for a failed read: 0 is an expected result here and must not be reached by an
      // error.
      co_return r ? r->size() : 999;
    });
  };
  ASSERT_TRUE(walk({add("i1"), add("i2")}, ProtocolVersion::V25));
  EXPECT_EQ(count(), 2u);
  // The limit applies to the stored list, not to one update: a single id is added here, but with
  // the two already kept it makes three.
  ASSERT_TRUE(walk({add("i3")}, ProtocolVersion::V25));
  EXPECT_EQ(count(), 0u);
  auto synced = read<std::shared_ptr<const metadata::ScanContinuity>>(
      [](metadata::Transaction& t) -> runtime::Task<std::shared_ptr<const metadata::ScanContinuity>> {
        auto r = co_await metadata::get_synced_scan_continuity(t);
        co_return r.value_or(nullptr);
      });
  // The diff mark is gone; the summaries mark stays.
  ASSERT_TRUE(synced);
  EXPECT_FALSE(synced->scan_marker.diff_mark(types::Priority{600}).has_value());
  EXPECT_EQ(synced->scan_marker.summaries_mark(), 7u);
}

// Runs the tests above on both backends, so an expectation must hold for the in-memory store and
// for Sqlite alike.
INSTANTIATE_TEST_SUITE_P(Backends, IntegrateMetadataTest, ::testing::Values(BackendKind::InMemory, BackendKind::Sqlite),
                         lume_peer_store::testing::BackendKindName());

}  // namespace
}  // namespace zelto::sync_docs::update::integrate_testing
