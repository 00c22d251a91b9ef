// One received file into metadata and store together: the refusals that happen before or after
// both halves ran, the order of the commits, the slow-commit report and how long a large
// integration holds the store's single writer.
#include "sync_docs/update/integrate/integrate_one.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include <fmt/format.h>

#include "sync_docs/metadata/records/session_state.h"
#include "sync_docs/record/trailer_test_support.h"
#include "tlv/envelope.h"
#include "sync_docs/update/integrate/integrate_test_support.h"

namespace zelto::sync_docs::update::integrate_testing {
namespace {

using protocol::ProtocolVersion;

class IntegrateOneTest : public IntegrateFixture {};

TEST_P(IntegrateOneTest, AFileWithoutRecordsIsRefusedAfterBothHalvesRan) {
  LogCapture logs(logging::Level::Warn);
  // A well-formed file that holds nothing: the header of a one-record file without its record.
  Bytes file = file_of({record::SenderEpochRecord{10}});
  auto header = tlv::decode_header<tlv::SemanticTag, tlv::TypeTag>(file);
  ASSERT_TRUE(header.has_value());
  file.resize(header->second);
  auto out = integrate(file);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), Error::Kind::BadUpdateFile);
  EXPECT_NE(out.error().message().find("Update contained no records!"), std::string::npos) << out.error().message();
  EXPECT_EQ(logs.count("Update contained no records!"), 1u);
}

TEST_P(IntegrateOneTest, AFileOfAnotherRecordFormatFailsBeforeAnyRecord) {
  // Written for protocol 25 (record format 14), read for protocol 22 (record format 13).
  Options o;
  o.protocol = ProtocolVersion::V22;
  auto out = integrate(file_of({diff_record("cars", "old", complete_diff("old", 1))}), std::move(o));
  ASSERT_FALSE(out.has_value());
  EXPECT_FALSE(store_summary("cars", "old").has_value());
  EXPECT_TRUE(meta_summaries("cars", "old").is_empty());
}

TEST_P(IntegrateOneTest, TheStoreCommitsUnderItsHintAndCarriesEveryCollection) {
  Options o;
  o.before_store_commit = [&](StoreWriteTransaction& txn) {
    // The hint names the commit for the write-transaction diagnostics.
    EXPECT_EQ(txn.context()->current_operation_hint(), std::optional<std::string>("integrate-commit"));
  };
  auto out = integrate(file_of({record::SenderEpochRecord{9}, diff_record("cars", "c1", complete_diff("c1", 1)),
                                diff_record("trucks", "t1", complete_diff("t1", 2)), record::EndSessionSyncRecord{3}}),
                       std::move(o));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->num_diffs, 2u);
  EXPECT_EQ(out->end_of_session_sync, SessionSyncMarker(3));
  EXPECT_TRUE(store_summary("cars", "c1").has_value());
  EXPECT_TRUE(store_summary("trucks", "t1").has_value());
  EXPECT_EQ(meta_summaries("trucks", "t1").r, store_summary("trucks", "t1"));
}

// Sees what integration shows the protocol trace.
class CountingTracer final : public record::RecordTracer {
 public:
  CountingTracer(int& records, int& finalized) : records_(records), finalized_(finalized) {}
  void trace_record(record::Record) override { ++records_; }
  void finalize() override { ++finalized_; }

 private:
  int& records_;
  int& finalized_;
};

TEST_P(IntegrateOneTest, APropagationTraceAloneTakesTheStoreAndTheTraceSeesEveryRecord) {
  store::propagation::PropagationTraceInfo info{
      store::propagation::DocChangeKey{std::make_shared<const std::string>("cars"), string_id("p"),
                                       crdt::Dot(remote_actor(), 1)},
      std::nullopt};
  int traced = 0, finalized = 0;
  bool carries_trace = false;
  Options o;
  o.make_tracer = [&] { return std::make_unique<CountingTracer>(traced, finalized); };
  o.before_store_commit = [&](StoreWriteTransaction& txn) { carries_trace = txn.propagation_trace_state().is_active(); };
  auto out = integrate(file_of({record::SenderEpochRecord{1}, record::PropagationTraceRecord{info}}), std::move(o));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // The trace rides on the store transaction that integration commits.
  EXPECT_TRUE(carries_trace);
  EXPECT_EQ(traced, 2);
  EXPECT_EQ(finalized, 1);
}

TEST(IntegrateOneSlowCommit, OnlyCommitsLongerThan500MsAreSlow) {
  const std::pair<std::uint64_t, bool> cases[] = {{0, false}, {500, false}, {501, true}, {60000, true}};
  for (const auto& [ms, slow] : cases) EXPECT_EQ(is_slow_integration_commit(ms), slow) << ms;
}

// Not a timing assertion: it reports how long the store's single writer is held by an update of
// many diffs in one store transaction (from the handoff, when the first diff arrives, to the
// commit). With diff_batch_send_txn_enabled each batch holds it only until its own commit.
TEST_P(IntegrateOneTest, HowLongALargeIntegrationHoldsTheStoreWriter) {
  constexpr std::size_t kDiffs = 5000;
  for (bool send_txn : {false}) {
    std::vector<record::Record> records;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < kDiffs; ++i) {
      ids.push_back(fmt::format("{}{:05}", send_txn ? "s" : "o", i));
      records.emplace_back(diff_record("bulk", ids.back(), complete_diff(ids.back(), i)));
    }
    std::optional<time::Duration> held;
    Options o;
    o.store_params = params(send_txn);
    o.before_store_commit = [&](StoreWriteTransaction& txn) {
      if (txn.write_timings()) held = txn.write_timings()->backend_acquired_at.elapsed();
    };
    const auto start = time::Instant::now();
    auto out = integrate(file_of(std::move(records)), std::move(o));
    const auto total = start.elapsed();
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(stored_count("bulk", ids), kDiffs);
    ASSERT_TRUE(held.has_value());
    const auto ms = [](time::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::cout << fmt::format("[store writer] {} diffs, send_txn={}: last writer held {} ms before its commit; whole "
                             "integration {} ms\n",
                             kDiffs, send_txn, ms(*held), ms(total));
    RecordProperty(send_txn ? "writer_held_ms_send_txn" : "writer_held_ms", std::to_string(ms(*held)));
  }
}

// A file several store batches long, received as the documents peer receives it: read once, its
// hash checked on the way. A byte damaged in the middle is found only after batches before it went
// into the store's transaction, and none of it is committed, in the store or in the metadata.
TEST_P(IntegrateOneTest, ADamagedByteInTheMiddleOfALargeFileIsRefusedBeforeAnyOfItIsCommittedReadOnce) {
  constexpr std::size_t kDiffs = 2500;
  const std::string pad(200, 'p');
  std::vector<std::string> ids;
  std::vector<record::Record> records;
  for (std::size_t i = 0; i < kDiffs; ++i) {
    ids.push_back(fmt::format("d{:05}", i));
    types::Value::Object o;
    o.insert_or_assign("x", types::Value::u64(i));
    o.insert_or_assign("pad", types::Value::string(pad));
    auto doc = store::document::Document::new_with(string_id(ids.back()), remote_actor(),
                                                   types::Value::object(std::move(o)));
    ASSERT_TRUE(doc.has_value());
    records.emplace_back(diff_record("bulk", ids.back(), *doc->crdt().gen_complete_diff(crdt::CRDTVersion::V6)));
  }
  records.emplace_back(record::EndSessionSyncRecord{3});
  const Bytes file = record::test_util::finished_update_file(std::move(records), ProtocolVersion::V25).file;
  // The middle of the padding nearest the middle of the file: the record still decodes, so only
  // the hash check can tell.
  const auto middle = file.begin() + static_cast<std::ptrdiff_t>(file.size() / 2);
  const auto padding = std::search(middle, file.end(), pad.begin(), pad.end());
  ASSERT_NE(padding, file.end());
  const auto in_value = static_cast<std::size_t>(padding - file.begin()) + pad.size() / 2;

  struct Case {
    const char* name;
    std::optional<std::size_t> damaged_at;
  };
  for (const Case c : {Case{"a padding byte", in_value}, Case{"the middle byte", file.size() / 2},
                       Case{"undamaged", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    Bytes arrived = file;
    if (c.damaged_at) arrived[*c.damaged_at] ^= 0x03;
    Options o;
    o.store_params = params(false, 500);
    bool committed = false;
    o.before_store_commit = [&](StoreWriteTransaction&) { committed = true; };
    Reads reads;
    auto r = receive(arrived, std::move(o), reads);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(reads.opens, 1);
    EXPECT_EQ(reads.bytes, file.size());
    if (!c.damaged_at) {
      EXPECT_EQ(r->first, UpdateReceipt::ack(kDiffs, 0));
      EXPECT_TRUE(committed);
      EXPECT_EQ(stored_count("bulk", ids), kDiffs);
      continue;
    }
    ASSERT_TRUE(r->first.is_nack());
    EXPECT_EQ(r->first.as_nack()->reason.str(), kBadUpdateFileReason);
    EXPECT_FALSE(r->second.has_value());
    EXPECT_FALSE(committed);
    EXPECT_EQ(stored_count("bulk", ids), 0u);
    EXPECT_TRUE(meta_summaries("bulk", ids.front()).is_empty());
    EXPECT_TRUE(meta_summaries("bulk", ids.back()).is_empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, IntegrateOneTest, ::testing::Values(BackendKind::InMemory, BackendKind::Sqlite),
                         lume_peer_store::testing::BackendKindName());

}  // namespace
}  // namespace zelto::sync_docs::update::integrate_testing
