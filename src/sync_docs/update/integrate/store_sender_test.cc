// The document-store half on a real store: how diffs are batched, what each setting of
// diff_batch_send_txn_enabled leaves behind when the update fails, that a file without diffs
// never takes the store's writer, and the assumed-epoch checks before and after the handoff.
#include "sync_docs/update/integrate/store_sender.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sync_docs/metadata/records/session_state.h"
#include "sync_docs/update/integrate/integrate_test_support.h"

namespace zelto::sync_docs::update::integrate_testing {
namespace {

using protocol::ProtocolVersion;

std::vector<std::string> ids(std::size_t n, std::string_view prefix = "d") {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(fmt::format("{}{:05}", prefix, i));
  return out;
}

std::vector<record::Record> diffs_of(const std::vector<std::string>& doc_ids, std::uint64_t x = 1) {
  std::vector<record::Record> out;
  for (const auto& id : doc_ids) out.emplace_back(diff_record("cars", id, complete_diff(id, x)));
  return out;
}

class IntegrateStoreSenderTest : public IntegrateFixture {
 protected:
  std::uint64_t store_epoch() {
    return run([&]() -> runtime::Task<std::uint64_t> {
      auto txn = co_await sync_->read_transaction();
      EXPECT_TRUE(txn.has_value());
      auto e = co_await sync_->epoch(*txn);
      EXPECT_TRUE(e.has_value());
      co_return e.value_or(0);
    }());
  }
};

TEST_P(IntegrateStoreSenderTest, BatchesFlushAtTheBatchSizeAndAtTheMemoryLimit) {
  struct Case {
    std::size_t diffs;
    std::uint64_t max_batch;
    std::uint64_t memory_limit;
    std::size_t flushes_in_loop;  // the final flush is not logged
  };
  // A memory limit of one byte: every diff is larger, so each is flushed alone right after it
  // is appended.
  const Case cases[] = {
      {1, 1000, 10485760, 0}, {100, 1, 10485760, 100}, {1000, 100, 10485760, 10},
      {1000, 1000, 10485760, 1}, {7, 1000, 1, 7},
  };
  int round = 0;
  std::uint64_t total = 0;
  for (const auto& c : cases) {
    total += c.diffs;
    SCOPED_TRACE(fmt::format("{} diffs, batch {}, limit {}", c.diffs, c.max_batch, c.memory_limit));
    const auto doc_ids = ids(c.diffs, fmt::format("r{}-", round++));
    LogCapture logs(logging::Level::Debug);
    Options o;
    o.store_params = params(false, c.max_batch, c.memory_limit);
    auto out = integrate(file_of(diffs_of(doc_ids)), std::move(o));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->num_diffs, c.diffs);
    EXPECT_EQ(out->num_redundant_diffs, 0u);
    EXPECT_EQ(logs.count("flushing diff batch to store"), c.flushes_in_loop);
    EXPECT_EQ(stored_count("cars", doc_ids), c.diffs);
  }
  EXPECT_EQ(counter("zelto.replication.update_integration.diffs_integrated", {{"redundant", "false"}, {"suppressed", "false"}}),
            total);
}

TEST_P(IntegrateStoreSenderTest, ABatchBoundaryInsideOneDocumentsRecordsChangesNothing) {
  // One file, several records per document: "a" is made, changed twice and deleted; "b" is made
  // and changed, "c" is made alone. Cut into batches of one to four records (or one record per
  // batch by bytes), the boundaries fall between records of one document; every cut must leave
  // the store and the session metadata as the whole file in one batch does.
  auto file = [] {
    auto a = remote_document("a", 1);
    auto b = remote_document("b", 10);
    auto next = [](store::document::Document& doc, std::uint64_t x) {
      const auto before = *doc.crdt().summary();
      EXPECT_TRUE(doc.update_at("x", types::Value::u64(x)).has_value());
      return *doc.crdt().diff(before);
    };
    std::vector<std::pair<std::string, crdt::document::DocumentDiff>> diffs;
    diffs.emplace_back("a", *a.crdt().gen_complete_diff(crdt::CRDTVersion::V6));
    diffs.emplace_back("a", next(a, 2));
    diffs.emplace_back("b", *b.crdt().gen_complete_diff(crdt::CRDTVersion::V6));
    diffs.emplace_back("a", next(a, 3));
    diffs.emplace_back("b", next(b, 11));
    diffs.emplace_back("c", complete_diff("c", 7));
    const auto before_delete = *a.crdt().summary();
    EXPECT_TRUE(a.as_crdt_mut().delete_document().has_value());
    diffs.emplace_back("a", *a.crdt().diff(before_delete));
    return diffs;
  }();
  auto file_into = [&](const std::string& collection) {
    std::vector<record::Record> records;
    for (const auto& [id, diff] : file) records.emplace_back(diff_record(collection, id, diff));
    return file_of(std::move(records));
  };
  auto contents = [&](const std::string& collection) {
    std::string out;
    auto txn = read_txn();
    for (const char* id : {"a", "b", "c"}) {
      auto doc = run(this->collection(collection).get_with_tombstone(txn, string_id(id)));
      EXPECT_TRUE(doc.has_value());
      const auto summary = store_summary(collection, id);
      const auto meta = meta_summaries(collection, id);
      out += fmt::format("{}={} store={} meta.l={} meta.r={}; ", id,
                         doc && *doc ? lume_peer_store::testing::describe(**doc) : "absent",
                         summary ? summary->debug() : "none", meta.l ? meta.l->debug() : "none",
                         meta.r ? meta.r->debug() : "none");
    }
    return out;
  };

  ASSERT_TRUE(integrate(file_into("whole"), Options{}).has_value());
  const std::string whole = contents("whole");
  EXPECT_NE(whole.find("a=tombstone"), std::string::npos) << whole;
  EXPECT_NE(whole.find("b=live:11"), std::string::npos) << whole;

  struct Cut {
    std::uint64_t max_batch;
    std::uint64_t memory_limit;
  };
  const Cut cuts[] = {{1, 10485760}, {2, 10485760}, {3, 10485760}, {4, 10485760}, {1000, 1}};
  for (const auto& cut : cuts) {
    for (bool send_txn : {false, true}) {
      const std::string collection = fmt::format("cut{}x{}{}", cut.max_batch, cut.memory_limit, send_txn ? "t" : "f");
      SCOPED_TRACE(collection);
      Options o;
      o.store_params = params(send_txn, cut.max_batch, cut.memory_limit);
      auto out = integrate(file_into(collection), std::move(o));
      ASSERT_TRUE(out.has_value()) << out.error().message();
      EXPECT_EQ(out->num_diffs, file.size());
      EXPECT_EQ(out->num_redundant_diffs, 0u);
      EXPECT_EQ(contents(collection), whole);
    }
  }
}

TEST_P(IntegrateStoreSenderTest, OnlyASeparatelyCommittedBatchOutlivesALaterFailure) {
  // Two complete diffs fill the first batch; the second batch holds a delta whose base the store
  // never had, which the store refuses.
  auto doc = remote_document("late", 1);
  const auto base = *doc.crdt().summary();
  ASSERT_TRUE(doc.as_crdt_mut().delete_document().has_value());
  auto delta = *doc.crdt().gen_diff(base, crdt::CRDTVersion::V6);
  for (bool send_txn : {false, true}) {
    SCOPED_TRACE(send_txn ? "send txn" : "one txn");
    const auto firsts = ids(2, send_txn ? "t" : "f");
    auto records = diffs_of(firsts);
    records.emplace_back(diff_record("cars", "late", delta));
    Options o;
    o.store_params = params(send_txn, 2);
    auto out = integrate(file_of(std::move(records)), std::move(o));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(stored_count("cars", firsts), send_txn ? 2u : 0u);
    EXPECT_FALSE(store_summary("cars", "late").has_value());
    // The metadata transaction was not committed: nothing of the update is recorded there.
    EXPECT_TRUE(meta_summaries("cars", firsts[0]).is_empty());
  }
}

TEST_P(IntegrateStoreSenderTest, ConvergesAfterAFailedIntegrationWithEitherSetting) {
  // The file's last diff builds on a version of "base" that arrives only with a later update; the
  // first attempt fails in its last batch, the second (after that update) succeeds.
  for (bool send_txn : {false, true}) {
    SCOPED_TRACE(send_txn ? "send txn" : "one txn");
    const auto doc_ids = ids(4, send_txn ? "ct" : "cf");
    const std::string base_id = send_txn ? "base-t" : "base-f";
    auto base = remote_document(base_id, 1);
    const auto base_summary = *base.crdt().summary();
    const auto base_diff = *base.crdt().gen_complete_diff(crdt::CRDTVersion::V6);
    ASSERT_TRUE(base.as_crdt_mut().delete_document().has_value());
    auto records = diffs_of(doc_ids);
    records.emplace_back(diff_record("cars", base_id, *base.crdt().gen_diff(base_summary, crdt::CRDTVersion::V6)));
    const Bytes file = file_of(std::move(records));
    Options o;
    o.store_params = params(send_txn, 2);

    auto first = integrate(file, o);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(stored_count("cars", doc_ids), send_txn ? 4u : 0u);
    ASSERT_TRUE(integrate(file_of({diff_record("cars", base_id, base_diff)}), o).has_value());
    auto second = integrate(file, o);
    ASSERT_TRUE(second.has_value()) << second.error().message();

    // Both settings end where a clean integration ends: every document stored, and the
    // metadata's summaries those of the store.
    EXPECT_EQ(stored_count("cars", doc_ids), 4u);
    for (const auto& id : doc_ids) {
      const auto s = meta_summaries("cars", id);
      ASSERT_TRUE(s.l && s.r) << id;
      EXPECT_EQ(*s.l, *store_summary("cars", id)) << id;
    }
    EXPECT_EQ(meta_summaries("cars", base_id).l, store_summary("cars", base_id));
    // What the first attempt made durable is redundant the second time, nothing else.
    EXPECT_EQ(second->num_redundant_diffs, send_txn ? 4u : 0u);
  }
}

TEST_P(IntegrateStoreSenderTest, AFileWithoutDiffsNeverTakesTheStoreWriter) {
  bool committed = false;
  Options o;
  o.before_store_commit = [&](StoreWriteTransaction&) { committed = true; };
  auto out = integrate(file_of({record::SenderEpochRecord{3}, record::UpdateFilePriorityRecord{types::Priority{600}}}), std::move(o));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_FALSE(committed);
  EXPECT_EQ(out->num_diffs, 0u);
}

TEST_P(IntegrateStoreSenderTest, TheEpochOfAConfirmedBasisIsCheckedBeforeAndAfterTheHandoff) {
  const std::uint64_t e = store_epoch();
  // A confirmed basis names session sync 4, initiated when the store had `epoch`.
  auto initiated_at = [&](std::uint64_t epoch) {
    run([&]() -> runtime::Task<void> {
      auto txn = co_await session_->write_transaction();
      metadata::SessionSyncMeta meta;
      meta.last_initiated = metadata::LastInitiatedSessionSync{SessionSyncMarker(4), epoch, std::nullopt, std::nullopt};
      EXPECT_TRUE((co_await metadata::set_session_sync_meta(*txn, meta)).has_value());
      EXPECT_TRUE((co_await txn->commit()).has_value());
    }());
  };
  struct Case {
    const char* name;
    std::uint64_t epoch;
    std::vector<std::string> diffs;
    bool basis_last;
    bool ok;
    std::uint8_t basis = 4;
    std::string text = "actual local session sync: Anticipated(5)";
  };
  const Case cases[] = {
      {"held, no diffs: checked at the finish", e, {}, false, true},
      {"moved on, no diffs: checked at the finish", e + 1, {}, false, false},
      {"moved on, then a diff: checked at the handoff", e + 1, {"h1"}, false, false},
      {"a diff, then the basis: checked by the task", e + 1, {"h2"}, true, false},
      {"held, a diff, then the basis", e, {"h3"}, true, true},
      // The store half already holds the diff when the metadata half refuses the update.
      {"a diff, then another basis: refused by the metadata half", e, {"h4"}, true, false, 3,
       "assumed local session sync: 3, actual local session sync: Initiated(4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    initiated_at(c.epoch);
    std::vector<record::Record> records;
    if (!c.basis_last) records.emplace_back(record::AssumedRecipientBasisRecord{c.basis});
    records.emplace_back(record::UpdateFilePriorityRecord{types::Priority{600}});
    for (const auto& id : c.diffs) records.emplace_back(diff_record("cars", id, complete_diff(id, 1)));
    Bytes file = file_of(std::move(records));
    // The writer puts the basis first; a basis after the diffs is appended by hand: {"m": basis}.
    if (c.basis_last) file.insert(file.end(), {0xA1, 0x61, 0x6D, c.basis});
    auto out = integrate(file);
    if (c.ok) {
      EXPECT_TRUE(out.has_value()) << out.error().message();
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().kind(), Error::Kind::OutdatedSessionStateAssumption);
      EXPECT_NE(out.error().message().find(c.text), std::string::npos) << out.error().message();
    }
    for (const auto& id : c.diffs) EXPECT_EQ(store_summary("cars", id).has_value(), c.ok) << id;
  }
}

TEST_P(IntegrateStoreSenderTest, ARepeatedAssumedEpochWarnsAndAConflictingOneMakesTheFileBad) {
  auto [sender, receiver] = DocStoreUpdateSender::create(TxnOriginator::internal(), sync_, SessionPeers{});
  LogCapture logs(logging::Level::Warn);
  ASSERT_TRUE(sender.send_assumed_epoch(AssumedEpochInfo{7, std::nullopt}).has_value());
  ASSERT_TRUE(sender.send_assumed_epoch(AssumedEpochInfo{7, std::nullopt}).has_value());
  EXPECT_EQ(logs.count("The received update contained duplicate assumed recipient epoch records"), 1u);
  auto conflict = sender.send_assumed_epoch(AssumedEpochInfo{8, std::nullopt});
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().kind(), Error::Kind::BadUpdateFile);
  EXPECT_NE(conflict.error().message().find(
                "The received update contained two conflicting assumed recipient epochs - first: 7, second: 8"),
            std::string::npos)
      << conflict.error().message();
}

INSTANTIATE_TEST_SUITE_P(Backends, IntegrateStoreSenderTest,
                         ::testing::Values(BackendKind::InMemory, BackendKind::Sqlite),
                         lume_peer_store::testing::BackendKindName());

}  // namespace
}  // namespace zelto::sync_docs::update::integrate_testing
