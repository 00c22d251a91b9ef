/*
 * Checks how a stored inbound stream meets the files that are really on disk, and what the first
 * Progress then says. Each test puts a meta record and files into the session directory of the
 * peers_ fixture, runs prepare and compares the resumer, the stored record and the files left
 * behind; the later tests pass the resumer on to resume. Because prepare commits on success, a
 * second prepare in the same test starts from the reconciled record, not from the one the test
 * stored first.
 */
#include "sync_docs/machine/inbound_sync/resume.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "sync_docs/machine/inbound_sync/inbound_test_support.h"
#include "sync_docs/metadata/database/paths.h"
#include "test_support/temp_dir.h"

namespace zelto::sync_docs::machine::inbound_sync {
namespace {

using testing::Bytes;
using testing::InboundStreamMeta;

// The predecessor of index 0: the subtraction wraps around, and adding one again gives 0.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

metadata::NackInfo nack_of(std::string_view reason) { return metadata::NackInfo{limited_text::LimitedText(reason)}; }

class InboundResume : public ::testing::Test {
 protected:
  using Prepared = std::expected<InboundSequenceResumer, error::PrepareResumeError>;

  // Resume preparation over whatever the session storage holds now, committed on success.
  Prepared prepare() {
    // The closure is a temporary and the coroutine reads its captures through it. That holds
    // because run hands back the finished result within the same full expression, so the closure
    // outlives the coroutine.
    return peers_.run([&]() -> runtime::Task<Prepared> {
      auto txn = co_await peers_.inner().documents_peer.metadata().write_transaction();
      // The ASSERT macros contain a plain return, which a coroutine does not allow, hence EXPECT
      // followed by an explicit co_return.
      EXPECT_TRUE(txn.has_value());
      if (!txn) co_return std::unexpected(error::PrepareResumeError::from(std::move(txn.error())));
      auto r = co_await InboundSequenceResumer::prepare_resume(*txn, peers_.storage());
      // On failure the transaction goes out of scope uncommitted, and the caller gets the
      // preparation's own error to inspect.
      if (r) {
        auto c = co_await txn->commit();
        EXPECT_TRUE(c.has_value());
      }
      co_return r;
    }());
  }
  error::Result<std::pair<message::ProgressDecision, InboundUpdateSequencer>> resume(InboundSequenceResumer r) {
    return peers_.run(InboundSequenceResumer::resume(std::move(r), peers_.inner()));
  }

  std::filesystem::path dir() { return peers_.receiver().root() / peers_.storage().config().blob_dir(); }
  // The bytes are filler. The tests that use this look at names and sizes only; the test that
  // processes a file writes a real one instead.
  void put_file(std::string_view name, std::size_t size) { test_support::write_file(dir() / name, Bytes(size, 0x5a)); }
  // The update files of the session (the directory also holds its metadata database).
  std::set<std::string> files() {
    // A set makes the comparisons independent of the order in which the directory is listed.
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("inbound_") || name.starts_with("outbound_") || name == "receiving_update") out.insert(name);
    }
    return out;
  }
  void clear_files() {
    // files() returns its own set of names, so removing entries here does not disturb a directory
    // iteration.
    for (const auto& name : files()) std::filesystem::remove(dir() / name);
  }

  testing::InboundPeers peers_;
};

// Each row pairs a stored record with a file size and expects the file's size to win. For example,
// offset 1000 with a file of 1500 bytes moves forward to 1500, and offset 2000 with the same file
// moves back to 1500. If that leaves offset 0, the state becomes Received for the index before, so
// a stored index 4 shows up as 3 while the mirror still says 4.
TEST_F(InboundResume, StoredMetaIsReconciledWithTheReceivingFile) {
  struct Case {
    std::string name;
    std::optional<InboundStreamMeta> stored;
    std::optional<std::size_t> file;  // the expected file's size; none: absent
    std::string resumer;
    InboundStreamMeta mirror;
    bool file_kept;
    std::size_t info_logs;
  };
  // Without a value for i the record has no index, as in a session that has not yet learned one.
  const auto meta = [](std::optional<std::uint64_t> i, std::uint64_t off, std::uint64_t total,
                       std::optional<metadata::NackInfo> nack = {}) {
    return InboundStreamMeta{i ? std::optional(UpdateFileIndex(*i)) : std::nullopt, off, total, std::move(nack)};
  };
  // The rows share one peers_, and a stored record stays until the next row replaces it. New rows
  // therefore belong after the first, which needs an empty store.
  const Case cases[] = {
      {"first session", std::nullopt, {}, "Idle { expected_index: None }", meta({}, 0, 0), false, 0},
      {"fast-forwarded", meta(4, 1000, 5000), 1500, "Active { index: 4 }", meta(4, 1500, 5000), true, 1},
      {"rewound", meta(4, 2000, 5000), 1500, "Active { index: 4 }", meta(4, 1500, 5000), true, 1},
      {"in step", meta(4, 1500, 5000), 1500, "Active { index: 4 }", meta(4, 1500, 5000), true, 0},
      {"file lost", meta(4, 1000, 5000), {}, "Received { index: 3, redundancy: None, nack_info: None }", meta(4, 0, 0),
       false, 1},
      {"nothing received yet", meta(4, 0, 5000), 0, "Received { index: 3, redundancy: None, nack_info: None }",
       meta(4, 0, 0), true, 0},
      {"nack owed, file left behind", meta(4, 700, 0, nack_of("why")), 700,
       "Received { index: 3, redundancy: None, nack_info: Some(NackInfo { reason: \"why\" }) }",
       meta(4, 0, 0, nack_of("why")), false, 1},
      {"position without a size", meta(4, 300, 0), 300, "Recovering { index: 4, offset: 300 }", meta(4, 300, 0), true,
       0},
      {"position without a size, file grew", meta(4, 300, 0), 350, "Recovering { index: 4, offset: 350 }",
       meta(4, 350, 0), true, 1},
      {"index 0 stands for the file before it", meta(0, 0, 0),
       {},
       fmt::format("Received {{ index: {}, redundancy: None, nack_info: None }}", kMax),
       meta(0, 0, 0),
       false,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_files();
    // The first case runs before anything was stored: resume preparation needs no record.
    if (c.stored) peers_.store_meta(*c.stored);
    if (!c.stored) {
      EXPECT_EQ(peers_.stored().meta, std::nullopt);
    }
    // The file is named after the stored index, so a row can only have a file if it also stores an
    // index.
    const std::string expected_name =
        c.stored && c.stored->index ? storage::update_file_name(storage::kInboundPrefix, *c.stored->index) : "";
    if (c.file) put_file(expected_name, *c.file);
    testing::Logs logs(logging::Level::Info);
    auto r = prepare();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->debug(), c.resumer);
    EXPECT_EQ(r->to_inbound_stream_meta(), c.mirror);
    // The stored record must match the in-memory mirror. This holds for the first session too: it
    // begins with no record and ends with one that has no index and two zeros.
    EXPECT_EQ(peers_.stored().meta, c.mirror);
    EXPECT_EQ(!expected_name.empty() && files().contains(expected_name), c.file_kept);
    std::size_t infos = 0;
    // Each comparison adds 0 or 1, so the sum counts the recovery messages. Only rows whose stored
    // offset had to change expect one: 1000 to 1500 logs, 1500 to 1500 does not.
    for (const auto& e : logs.events()) infos += e.message.starts_with("Initialization recovery.");
    EXPECT_EQ(infos, c.info_logs);
  }
}

TEST_F(InboundResume, OnlyTheExpectedInboundFileSurvives) {
  // File names carry five digits, so index 123456 is expected under inbound_23456. inbound_00001
  // and inbound_99999 do not match it and have to go.
  peers_.store_meta(InboundStreamMeta{UpdateFileIndex(123456), 10, 40, {}});
  for (const auto* name : {"inbound_23456", "inbound_00001", "inbound_99999", "outbound_00007", "receiving_update"})
    put_file(name, 10);
  auto r = prepare();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->debug(), "Active { index: 123456 }");
  // Outbound files and older single files belong to others.
  EXPECT_EQ(files(), (std::set<std::string>{"inbound_23456", "outbound_00007", "receiving_update"}));

  // With no index known, no inbound file is expected.
  peers_.store_meta(InboundStreamMeta{});
  auto none = prepare();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(files(), (std::set<std::string>{"outbound_00007", "receiving_update"}));
}

TEST_F(InboundResume, StoredStateThatCannotBeTrustedResets) {
  // A record that does not decode.
  peers_.run([&]() -> runtime::Task<void> {
    // The raw put goes past the typed setter, which could only store a well-formed record. It is
    // committed so that the separate transaction in prepare reads it.
    auto txn = co_await peers_.inner().documents_peer.metadata().write_transaction();
    EXPECT_TRUE(txn.has_value());
    const std::uint8_t not_a_map[] = {0x63, 'a', 'b', 'c'};
    auto put = co_await metadata::put_single_raw(*txn, metadata::paths::kInboundStream, not_a_map);
    EXPECT_TRUE(put.has_value());
    auto c = co_await txn->commit();
    EXPECT_TRUE(c.has_value());
  }());
  auto malformed = prepare();
  ASSERT_FALSE(malformed.has_value());
  ASSERT_NE(malformed.error().reset_required(), nullptr);
  EXPECT_EQ(malformed.error().reset_required()->metric_label(), "malformed_metadata");

  // A receiving file larger than the update it belongs to cannot be continued: it goes, and the
  // session resets.
  peers_.store_meta(InboundStreamMeta{UpdateFileIndex(4), 90, 50, {}});
  // Stored offset and file size agree at 90, so nothing needs reconciling. It is the total of 50
  // that makes the file impossible to continue.
  put_file("inbound_00004", 90);
  auto oversized = prepare();
  ASSERT_FALSE(oversized.has_value());
  ASSERT_NE(oversized.error().reset_required(), nullptr);
  EXPECT_EQ(oversized.error().reset_required()->metric_label(), "irrecoverable_session");
  EXPECT_NE(oversized.error().message().find(
                "size after appending inbound data did not match expectation: expected = 50, actual = 90"),
            std::string::npos)
      << oversized.error().message();
  EXPECT_FALSE(files().contains("inbound_00004"));
}

// No files are involved here: the states are built directly. Whatever the state before, the
// sequencer ends up Idle on the index that the decision names, so the next chunk is checked
// against what the remote was told.
TEST_F(InboundResume, FirstProgressOfEachResumedState) {
  struct Case {
    InboundSequenceResumer::State state;
    message::ProgressDecision decision;
    std::string after;
  };
  // Filled by push_back, which can move each temporary in, whereas an initializer list would copy
  // its elements.
  std::vector<Case> cases;
  cases.push_back({InboundRecovering{UpdateFileIndex(7), 300}, message::AckPayload{UpdateFileIndex(7), 300, {}},
                   "Idle { expected_index: Some(7) }"});
  cases.push_back({InboundIdle{}, message::AckPayload{std::nullopt, 0, {}}, "Idle { expected_index: None }"});
  // new_when_resuming takes the next index: 4 is kept as Received 3, and the decision adds the one
  // back to acknowledge 4.
  cases.push_back({InboundReceived::new_when_resuming(UpdateFileIndex(4), std::nullopt),
                   message::AckPayload{UpdateFileIndex(4), 0, {}}, "Idle { expected_index: Some(4) }"});
  // Here the index wraps both ways: next 0 is kept as the largest value, and the Nack names 0
  // again.
  cases.push_back({InboundReceived::new_when_resuming(UpdateFileIndex(0), nack_of("again")),
                   message::NackPayload{UpdateFileIndex(0), message::NackType::Everything, limited_text::LimitedText("again")},
                   "Idle { expected_index: Some(0) }"});
  // Not const, because each state is moved into its resumer.
  for (auto& c : cases) {
    SCOPED_TRACE(c.after);
    auto got = resume(InboundSequenceResumer(std::move(c.state)));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->first, c.decision);
    EXPECT_EQ(got->second.debug(), c.after);
  }
}

TEST_F(InboundResume, AFileReceivedCompletelyButNotProcessedIsProcessedFirst) {
  const Bytes file = peers_.diff_file(2);
  // A partly received file resumes as Active and asks for the rest.
  peers_.store_meta(InboundStreamMeta{UpdateFileIndex(11), 0, file.size(), {}});
  // One byte short of the total. The stored offset is 0, so the position acknowledged below can
  // only come from the size of the file.
  test_support::write_file(dir() / "inbound_00011", std::span(file.data(), file.size() - 1));
  auto partial = prepare();
  ASSERT_TRUE(partial.has_value()) << partial.error().message();
  auto asked = resume(std::move(*partial));
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->first, message::ProgressDecision(message::AckPayload{UpdateFileIndex(11), file.size() - 1, {}}));
  EXPECT_TRUE(asked->second.is_active());

  // The whole file on disk: processed before the first Progress, which then names the next index
  // (without a redundancy measure).
  test_support::write_file(dir() / "inbound_00011", file);
  // The record committed by the first prepare still has the offset one byte short. This run moves
  // it up to the full size, and offset equal to total is what makes resume process the file.
  auto full = prepare();
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->debug(), "Active { index: 11 }");
  testing::Logs logs(logging::Level::Info);
  testing::MetricCalls calls;
  auto processed = resume(std::move(*full));
  ASSERT_TRUE(processed.has_value()) << processed.error().message();
  // Index 11 is done, so the remote is sent to offset 0 of 12, and the Ack carries no ratio.
  EXPECT_EQ(processed->first, message::ProgressDecision(message::AckPayload{UpdateFileIndex(12), 0, {}}));
  EXPECT_EQ(processed->second.debug(), "Idle { expected_index: Some(12) }");
  EXPECT_EQ(logs.count("an update file was previously fully received but was not processed; it will now be processed "
                       "as we resume the session"),
            1u);
  EXPECT_TRUE(calls.with_prefix("histogram_record zelto.replication.received_update_redundancy").empty());
  // Processing itself stored the new position, so a session ending right here would resume at 12
  // and not process 11 twice.
  EXPECT_EQ(peers_.stored().meta, (InboundStreamMeta{UpdateFileIndex(12), 0, 0, {}}));
  EXPECT_EQ(peers_.receiver().dump({"cars"})["cars"].size(), 2u);
  EXPECT_FALSE(files().contains("inbound_00011"));

  // A file gone between preparation and processing fails the call with the context of the resume.
  test_support::write_file(dir() / "inbound_00013", file);
  // 13 does not follow the stored 12, which does not matter here: prepare goes by the record it
  // finds, not by the one before it.
  peers_.store_meta(InboundStreamMeta{UpdateFileIndex(13), file.size(), file.size(), {}});
  auto again = prepare();
  ASSERT_TRUE(again.has_value());
  // Removed only after prepare succeeded, since a file already missing at that point would resume
  // as Received instead of failing.
  std::filesystem::remove(dir() / "inbound_00013");
  auto lost = resume(std::move(*again));
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().kind(), error::Error::Kind::UnexpectedFailure);
}

}  // namespace
}  // namespace zelto::sync_docs::machine::inbound_sync
