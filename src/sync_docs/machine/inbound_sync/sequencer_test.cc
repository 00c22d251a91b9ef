/*
 * Checks the inbound sequencer at two levels: its plain functions (index arithmetic, forced
 * decisions, redundancy ratio, slow-commit warning) run over tables of cases, and whole files are
 * pushed through it by the InboundReceive fixture. The sequencer travels by value: a receive or
 * cancel consumes it and hands back either its successor or an error, so a test carries on with
 * the returned one and has nothing to continue with after a failure. Results are read in three
 * places: the returned state, the stored stream meta and the receiving file on disk. Cases looped
 * inside one test share the same peers, so stored data and files of one case are still there for
 * the next.
 */
#include "sync_docs/machine/inbound_sync/sequencer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "sync_docs/machine/inbound_sync/inbound_test_support.h"

namespace zelto::sync_docs::machine::inbound_sync {
namespace {

using testing::Bytes;
using testing::chunk;
using testing::InboundStreamMeta;

// Largest index, so the one just before 0; it also serves as the largest total size a chunk can
// declare.
constexpr std::uint64_t kSeqMax = std::numeric_limits<std::uint64_t>::max();

metadata::NackInfo nack_of(std::string_view reason) { return metadata::NackInfo{limited_text::LimitedText(reason)}; }

// Resuming and storing must cancel out at the wrap too. For stored index 0 the resumed state holds
// file 2^64-1, whose meta adds one and gives 0 again; an off-by-one in either direction would make
// a restarted session ask for the wrong file.
TEST(InboundIndices, WrapAtBothEnds) {
  struct Case {
    std::uint64_t index, next, previous;
  };
  for (const auto& c : {Case{0, 1, kSeqMax}, Case{kSeqMax, 0, kSeqMax - 1}, Case{41, 42, 40}}) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(next_index(UpdateFileIndex(c.index)).value(), c.next);
    EXPECT_EQ(previous_index(UpdateFileIndex(c.index)).value(), c.previous);
    // A Received state stands for the file before the stored index, and stores that index again.
    auto received = InboundReceived::new_when_resuming(UpdateFileIndex(c.index), std::nullopt);
    EXPECT_EQ(received.index.value(), c.previous);
    EXPECT_EQ(received.to_inbound_stream_meta(), (InboundStreamMeta{UpdateFileIndex(c.index), 0, 0, {}}));
    // Its answer names the stored index as the next one.
    auto [decision, after] = InboundUpdateSequencer::force_progress_decision(InboundUpdateSequencer(std::move(received)));
    // Offset 0 and no redundancy: the stored meta does not keep the ratio, so a repeated answer
    // goes out without it.
    EXPECT_EQ(decision, message::ProgressDecision(message::AckPayload{UpdateFileIndex(c.index), 0, {}}));
    EXPECT_EQ(after.current_index(), UpdateFileIndex(c.index));
  }
}

// Active is left out of this table because it needs a streamer with a real file; its forced
// decision is checked in the fixture tests below.
TEST(InboundDecisions, IdleAndReceivedStates) {
  struct Case {
    InboundUpdateSequencer::State state;
    message::ProgressDecision decision;
    std::string debug_before;
    std::string debug_after;
    // How often the trace event for a discarded ratio is expected. It is 1 just for the case
    // holding both a Nack and a ratio, since the Nack payload has an index, a type and a reason
    // but no ratio.
    std::size_t dropped_redundancy_logs;
  };
  // A Received state carries its index twice, directly and in its cycle; building both from one
  // number keeps them in agreement.
  const auto received = [](std::uint64_t i, std::optional<metadata::NackInfo> nack, std::optional<float> r) {
    return InboundReceived{UpdateFileIndex(i), InboundCycle(UpdateFileIndex(i)), std::move(nack), r};
  };
  std::vector<Case> cases;
  cases.push_back({InboundIdle{UpdateFileIndex(4)}, message::AckPayload{UpdateFileIndex(4), 0, {}},
                   "Idle { expected_index: Some(4) }", "Idle { expected_index: Some(4) }", 0});
  cases.push_back({InboundIdle{}, message::AckPayload{std::nullopt, 0, {}}, "Idle { expected_index: None }",
                   "Idle { expected_index: None }", 0});
  // The state holds file 9, the answer names 10, and the new state expects 10. The ratio 0.25 is
  // exact in binary, so it can be compared and printed without rounding.
  cases.push_back({received(9, {}, 0.25f), message::AckPayload{UpdateFileIndex(10), 0, message::LossyRatio(0.25f)},
                   "Received { index: 9, redundancy: Some(0.25), nack_info: None }",
                   "Idle { expected_index: Some(10) }", 0});
  // The quotes in the reason show that the debug form escapes them while the Nack payload carries
  // the text unchanged.
  cases.push_back({received(9, nack_of("bad \"file\""), 0.5f),
                   message::NackPayload{UpdateFileIndex(10), message::NackType::Everything,
                                        limited_text::LimitedText("bad \"file\"")},
                   "Received { index: 9, redundancy: Some(0.5), nack_info: Some(NackInfo { reason: \"bad \\\"file\\\"\" "
                   "}) }",
                   "Idle { expected_index: Some(10) }", 1});
  // File 2^64-1 is answered by naming 0. With no ratio to discard, no trace event is expected,
  // unlike in the case above.
  cases.push_back({received(kSeqMax, nack_of("no"), {}),
                   message::NackPayload{UpdateFileIndex(0), message::NackType::Everything, limited_text::LimitedText("no")},
                   fmt::format("Received {{ index: {}, redundancy: None, nack_info: Some(NackInfo {{ reason: \"no\" }}) }}",
                               kSeqMax),
                   "Idle { expected_index: Some(0) }", 0});
  for (auto& c : cases) {
    SCOPED_TRACE(c.debug_before);
    testing::Logs logs;
    // The state is moved out of the case here, which is why the loop takes its cases by non-const
    // reference and labels the trace with the text instead of the state.
    InboundUpdateSequencer s(std::move(c.state));
    EXPECT_EQ(s.debug(), c.debug_before);
    auto [decision, after] = InboundUpdateSequencer::force_progress_decision(std::move(s));
    EXPECT_EQ(decision, c.decision);
    EXPECT_EQ(after.debug(), c.debug_after);
    // A trace event: builds that compile trace logging out never emit it.
    EXPECT_EQ(logs.count("dropping redundancy provided for Nack"),
              logging::kStaticMaxLevel >= logging::Level::Trace ? c.dropped_redundancy_logs : 0u);
  }
}

// The ratio is redundant / total, capped at 1: 4 of 10 gives 0.4 and 9 of 4 gives 1 instead of
// 2.25. 0 of 0 is not a number and gives none, whereas 0 of 7 is a real ratio of 0 and must be
// recorded.
TEST(InboundRedundancy, RatioOfAnAckIsRecordedWhenFinite) {
  struct Case {
    std::uint64_t total, redundant;
    std::optional<float> ratio;
  };
  for (const auto& c : {Case{10, 4, 0.4f}, Case{0, 0, {}}, Case{4, 4, 1.0f}, Case{4, 9, 1.0f}, Case{7, 0, 0.0f}}) {
    SCOPED_TRACE(fmt::format("{} of {}", c.redundant, c.total));
    testing::MetricCalls calls;
    EXPECT_EQ(record_redundancy(c.total, c.redundant), c.ratio);
    // Stays empty when no ratio is expected, so the comparison below also proves that nothing was
    // recorded in that case.
    std::vector<std::string> expected;
    if (c.ratio)
      expected.push_back(fmt::format("histogram_record zelto.replication.received_update_redundancy {}",
                                     static_cast<double>(*c.ratio)));
    // The recorded value is the float widened to double, so 0.4f is expected as 0.4000000059604645
    // and not as 0.4.
    EXPECT_EQ(calls.with_prefix("histogram_record zelto.replication.received_update_redundancy"), expected);
  }
}

// The elapsed time is cut to whole milliseconds before it is compared with 100. 100999
// microseconds become 100 and stay silent, while 101 milliseconds warn; a comparison in
// nanoseconds would warn for both.
TEST(InboundSlowCommit, WarnsAboveOneHundredWholeMilliseconds) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  struct Case {
    std::chrono::nanoseconds elapsed;
    bool warns;
  };
  for (const auto& c : {Case{milliseconds(150), true}, Case{milliseconds(100), false},
                        Case{microseconds(100999), false}, Case{milliseconds(101), true},
                        Case{std::chrono::seconds(2) + milliseconds(5), true}, Case{{}, false}}) {
    SCOPED_TRACE(c.elapsed.count());
    // A fresh capture for each case, so that the count below is of this case's warning alone.
    testing::Logs logs(logging::Level::Warn);
    detail::warn_if_slow_commit(c.elapsed, 77);
    EXPECT_EQ(detail::is_slow_commit(c.elapsed), c.warns);
    EXPECT_EQ(logs.count("slow metadata sync transaction commit"), c.warns ? 1u : 0u);
  }
  testing::Logs logs(logging::Level::Warn);
  detail::warn_if_slow_commit(milliseconds(150), 77);
  const auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  // Compares names, values and order together: the elapsed whole milliseconds first, then the
  // transaction id that was passed in.
  EXPECT_EQ(events[0].fields,
            (std::vector<logging::Field>{logging::field("elapsed_ms", std::uint64_t{150}),
                                         logging::field("id", std::uint64_t{77})}));
}

// ---- receiving files from a real sender

class InboundReceive : public ::testing::Test {
 protected:
  using Outcome = InboundOutcome;

  // Feeds `file` to the sequencer as chunks of index `index` cut at `cuts` (ascending; none: one
  // chunk); the sequencer's debug form and the outcome after each chunk.
  std::vector<std::pair<std::string, Outcome>> feed(InboundUpdateSequencer& s, std::uint64_t index, const Bytes& file,
                                                    std::vector<std::size_t> cuts = {},
                                                    const std::function<void(std::size_t)>& after_chunk = {}) {
    std::vector<std::pair<std::string, Outcome>> out;
    // The end of the file is added as the last cut, so callers name inner cuts only. A 30-byte
    // file cut at 10 and 20 goes out as 0..10, 10..20 and 20..30. Cuts must ascend and stay within
    // the file, or the iterator ranges below are invalid; passing the file size as a cut would
    // send an extra empty chunk.
    cuts.push_back(file.size());
    std::size_t at = 0;
    for (std::size_t n = 0; n < cuts.size(); ++n) {
      const std::size_t end = cuts[n];
      auto got = peers_.receive(std::move(s), chunk(index, at, file.size(), Bytes(file.begin() + at, file.begin() + end)));
      at = end;
      if (!got) {
        // A non-fatal failure, because the fatal ASSERT macros cannot be used in a function that
        // returns a value. The caller gets the steps made so far and has to check their number
        // before indexing them.
        ADD_FAILURE() << "chunk " << n << ": " << got.error().message();
        // The sequencer was moved into the failed call, so the caller's variable is given a
        // defined state again.
        s = InboundUpdateSequencer::idle(std::nullopt);
        return out;
      }
      s = std::move(got->first);
      out.emplace_back(s.debug(), got->second);
      // Called once the chunk is fully handled and `s` holds the new state, so the callback sees
      // the store as this chunk left it; `n` counts from 0.
      if (after_chunk) after_chunk(n);
    }
    return out;
  }

  // GoogleTest builds a new fixture object for each test, so stored metadata and documents do not
  // carry over from one test to another, only between loop rounds within one.
  testing::InboundPeers peers_;
};

TEST_F(InboundReceive, AFileInThreeChunksStoresItsPositionAfterTheFirstAndIsProcessedAfterTheLast) {
  const Bytes file = peers_.diff_file(3);
  ASSERT_GE(file.size(), 3u);
  // Integer division leaves the remainder to the last chunk: 100 bytes go out as 33, 33 and 34.
  // The size check above keeps each chunk from being empty.
  const std::size_t third = file.size() / 3;
  const std::uint64_t before = time::wall_clock();
  std::vector<std::optional<InboundStreamMeta>> stored;
  InboundUpdateSequencer s = InboundUpdateSequencer::idle(UpdateFileIndex(5));
  testing::MetricCalls calls;
  // The store holds only the latest meta, so a copy is taken after each chunk; otherwise the
  // skipped write after the middle chunk could not be seen.
  auto steps = feed(s, 5, file, {third, 2 * third}, [&](std::size_t) { stored.push_back(peers_.stored().meta); });
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0], (std::pair<std::string, Outcome>{"Active { index: 5 }", Outcome::Partial}));
  EXPECT_EQ(steps[1], (std::pair<std::string, Outcome>{"Active { index: 5 }", Outcome::Partial}));
  EXPECT_EQ(steps[2],
            (std::pair<std::string, Outcome>{"Received { index: 5, redundancy: Some(0), nack_info: None }",
                                             Outcome::AckWithDiffs}));
  const InboundStreamMeta first{UpdateFileIndex(5), third, file.size(), {}};
  EXPECT_EQ(stored[0], first);
  EXPECT_EQ(stored[1], first);  // not rewritten after the middle chunk
  EXPECT_EQ(stored[2], (InboundStreamMeta{UpdateFileIndex(6), 0, 0, {}}));
  // The file went to the documents peer, which removed it, and its answer is owed.
  EXPECT_FALSE(std::filesystem::exists(peers_.inbound_path(5)));
  const auto times = peers_.stored();
  ASSERT_TRUE(times.last_seen && times.last_update_received);
  // The clock was read before the first chunk, so a last-seen time below it would be a stale or
  // wrong one. The update time is taken no earlier than the time of receipt, hence the second
  // comparison.
  EXPECT_GE(*times.last_seen, before);
  EXPECT_GE(*times.last_update_received, *times.last_seen);
  EXPECT_EQ(calls.with_prefix("histogram_record zelto.replication.received_update_redundancy"),
            std::vector<std::string>{"histogram_record zelto.replication.received_update_redundancy 0"});
  auto [decision, after] = InboundUpdateSequencer::force_progress_decision(std::move(s));
  // A ratio of 0 is present in the Ack and differs from no ratio at all: the file did contain
  // diffs, and none of them was redundant.
  EXPECT_EQ(decision, message::ProgressDecision(message::AckPayload{UpdateFileIndex(6), 0, message::LossyRatio(0.0f)}));
  EXPECT_EQ(after.debug(), "Idle { expected_index: Some(6) }");
  EXPECT_EQ(peers_.receiver().dump({"cars"})["cars"].size(), 3u);
}

TEST_F(InboundReceive, AFirstChunkWhosePositionWasNotStoredIsStoredWithTheNextChunk) {
  const Bytes file = peers_.diff_file();
  ASSERT_GE(file.size(), 4u);
  // Three quarters always fall short of the file's end, so the file stays Active throughout this
  // test. With 40 bytes the chunks end at 10, 20 and 30.
  const std::size_t quarter = file.size() / 4;
  InboundUpdateSequencer s = InboundUpdateSequencer::idle(UpdateFileIndex(3));
  auto first = peers_.receive(std::move(s), chunk(3, 0, file.size(), Bytes(file.begin(), file.begin() + quarter)));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // As if the first write had failed: nothing stored yet, the written offset still 0.
  peers_.store_meta(InboundStreamMeta{});
  // Zero means that no meta was stored for this file. The stored meta and this field are reset
  // together, because a failed write would leave both behind.
  std::get<InboundActive>(first->first.state()).last_metadata_write_offset = 0;
  auto second = peers_.receive(std::move(first->first),
                               chunk(3, quarter, file.size(), Bytes(file.begin() + quarter, file.begin() + 2 * quarter)));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // The position written is the one after the second chunk was appended, 20 in a 40-byte file, not
  // the 10 whose write was missed.
  EXPECT_EQ(peers_.stored().meta, (InboundStreamMeta{UpdateFileIndex(3), 2 * quarter, file.size(), {}}));
  EXPECT_EQ(std::get<InboundActive>(second->first.state()).last_metadata_write_offset, 2 * quarter);
  // The stored position lags once written: the third chunk writes nothing.
  auto third = peers_.receive(std::move(second->first), chunk(3, 2 * quarter, file.size(),
                                                               Bytes(file.begin() + 2 * quarter, file.begin() + 3 * quarter)));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(peers_.stored().meta, (InboundStreamMeta{UpdateFileIndex(3), 2 * quarter, file.size(), {}}));
  // Progress forced meanwhile names the bytes actually held.
  auto [decision, after] = InboundUpdateSequencer::force_progress_decision(std::move(third->first));
  // With 40 bytes the store still says 20 while the Ack says 30. The stored position may lag
  // behind the file, but an answer given in the running session counts what the streamer has
  // received.
  EXPECT_EQ(decision, message::ProgressDecision(message::AckPayload{UpdateFileIndex(3), 3 * quarter, {}}));
  EXPECT_TRUE(after.is_active());
}

TEST_F(InboundReceive, StreamFailuresResetOrFailAndDropTheFileWhenItCannotContinue) {
  const Bytes file = peers_.diff_file();
  // Gives room for the slices up to byte 16 and keeps the first 10 bytes from already being the
  // whole file.
  ASSERT_GE(file.size(), 20u);
  struct Case {
    std::string name;
    message::UpdatePayload second;
    error::Error::Kind kind;
    std::string message;
    std::optional<std::string_view> reset_label;
    bool file_kept;
  };
  const std::uint64_t total = file.size();
  std::vector<Case> cases;
  // Ten bytes are held and the chunk starts at 15, so bytes 10 to 14 are absent. The session is
  // reset and the partial file goes.
  cases.push_back({"gap", chunk(2, 15, total, Bytes(file.begin() + 15, file.begin() + 16)),
                   error::Error::Kind::ResetRequired,
                   "Replication reset required: Discontinuity in session messaging: Received update file chunk with unexpected offset: index = 2, "
                   "received offset = 15, expected offset = 10. This could be caused by multiple peers using the same "
                   "identifier",
                   "unexpected_update_offset", false});
  // The chunk continues correctly at offset 10 but declares one byte more than the first chunk
  // did. This is a plain failure without a reset label, yet the file is deleted all the same.
  cases.push_back({"other total", chunk(2, 10, total + 1, Bytes(file.begin() + 10, file.begin() + 12)),
                   error::Error::Kind::UnexpectedFailure,
                   fmt::format("Unexpected failure occurred: size after appending inbound data did not match "
                               "expectation: expected = {}, actual = {}",
                               total, total + 1),
                   {}, false});
  // Bytes 2..5 lie wholly within the 10 already held, so the chunk adds nothing. The call fails,
  // but the file is kept, unlike in the two cases above.
  cases.push_back({"backtracking", chunk(2, 2, total, Bytes(file.begin() + 2, file.begin() + 5)),
                   error::Error::Kind::UnexpectedFailure,
                   "Unexpected failure occurred: received inbound data ending before the current expected offset: "
                   "expected offset = 10, received range: 2..5",
                   {}, true});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = peers_.receive(InboundUpdateSequencer::idle(UpdateFileIndex(2)),
                                chunk(2, 0, total, Bytes(file.begin(), file.begin() + 10)));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_TRUE(std::filesystem::exists(peers_.inbound_path(2)));
    auto got = peers_.receive(std::move(first->first), std::move(c.second));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().message(), c.message);
    if (c.reset_label) {
      EXPECT_EQ(got.error().reset_required()->metric_label(), *c.reset_label);
    }
    EXPECT_EQ(std::filesystem::exists(peers_.inbound_path(2)), c.file_kept);
    // Clears what a case may have kept, so that another one can start index 2 from nothing.
    // Removing a file that is already gone is not an error here.
    std::filesystem::remove(peers_.inbound_path(2));
  }
}

TEST_F(InboundReceive, ATotalSizeAboveTheLimitResetsBeforeAnythingIsStored) {
  // One above the limit finds an off-by-one in the comparison; the largest 64-bit value finds
  // arithmetic that would overflow.
  for (std::uint64_t total : {message::kMaxUpdateTotalSize + 1, kSeqMax}) {
    SCOPED_TRACE(total);
    // The chunk carries a single byte, so it is the declared total that gets refused and not the
    // amount of data.
    auto got = peers_.receive(InboundUpdateSequencer::idle(std::nullopt), chunk(4, 0, total, testing::bytes_of("x")));
    ASSERT_FALSE(got.has_value());
    ASSERT_EQ(got.error().kind(), error::Error::Kind::ResetRequired);
    EXPECT_EQ(got.error().reset_required()->metric_label(), "data_verification_failure");
    EXPECT_EQ(got.error().message(),
              fmt::format("Replication reset required: Data verification in replication state failed: Received update file chunk declaring a "
                          "total size above the limit: index = 4, total size = {}, limit = {}",
                          total, message::kMaxUpdateTotalSize));
    // The reason text is shorter than the error message: it leaves out the index, the size and the
    // limit.
    EXPECT_EQ(got.error().reset_required()->to_reason_message().str(), "Data verification failure");
    EXPECT_FALSE(std::filesystem::exists(peers_.inbound_path(4)));
  }
  // The limit itself is accepted.
  auto at_limit = peers_.receive(InboundUpdateSequencer::idle(std::nullopt),
                                 chunk(4, 0, message::kMaxUpdateTotalSize, testing::bytes_of("x")));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message();
  EXPECT_EQ(at_limit->first.debug(), "Active { index: 4 }");
}

// Idle expects its own index, Received expects the one after its file, and Active accepts nothing
// but its own. Index 5 against Received{5} is missing from the table because that is a repetition,
// which is ignored rather than refused.
TEST_F(InboundReceive, ChunksOfAnyOtherIndexReset) {
  struct Case {
    InboundUpdateSequencer::State state;
    std::uint64_t chunk_index;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({InboundIdle{UpdateFileIndex(5)}, 6, "received = 6, expected = 5"});
  // Index 0 does follow 2^64-1, but that file has not arrived yet, so 0 is as far out of sequence
  // here as 6 is for an expected 5.
  cases.push_back({InboundIdle{UpdateFileIndex(kSeqMax)}, 0, fmt::format("received = 0, expected = {}", kSeqMax)});
  cases.push_back({InboundReceived{UpdateFileIndex(5), InboundCycle(UpdateFileIndex(5)), {}, {}}, 7,
                   "received = 7, expected = 6"});
  cases.push_back({InboundReceived{UpdateFileIndex(5), InboundCycle(UpdateFileIndex(5)), {}, {}}, 4,
                   "received = 4, expected = 6"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto got = peers_.receive(InboundUpdateSequencer(std::move(c.state)), chunk(c.chunk_index, 0, 3, testing::bytes_of("abc")));
    ASSERT_FALSE(got.has_value());
    ASSERT_NE(got.error().reset_required(), nullptr);
    EXPECT_EQ(got.error().reset_required()->metric_label(), "unexpected_update_index");
    EXPECT_NE(got.error().message().find("Received update file chunk with unexpected index: " + c.message),
              std::string::npos)
        << got.error().message();
    // The index is checked before a receiving file is opened, so a refused chunk leaves nothing on
    // disk.
    EXPECT_FALSE(std::filesystem::exists(peers_.inbound_path(c.chunk_index)));
  }
  // An Active file accepts only its own index.
  auto active = peers_.receive(InboundUpdateSequencer::idle(std::nullopt), chunk(9, 0, 6, testing::bytes_of("abc")));
  ASSERT_TRUE(active.has_value());
  auto other = peers_.receive(std::move(active->first), chunk(10, 3, 6, testing::bytes_of("def")));
  ASSERT_FALSE(other.has_value());
  // File 9 is incomplete, so 9 itself is still the expected index; 10 would be right only after 9
  // had been processed.
  EXPECT_NE(other.error().message().find("received = 10, expected = 9"), std::string::npos);
}

// The sender repeats an empty last chunk of a file it sent completely, to have it processed. When
// that file was processed already, the repetition must not start a copy of it (or a gap), in
// whichever order the repetition and the answer meet; the next index starts the next file.
TEST_F(InboundReceive, ARepeatedChunkOfTheProcessedFileIsIgnoredAndTheNextIndexStartsTheNextFile) {
  const Bytes file = peers_.diff_file();
  const Bytes next = peers_.diff_file();
  for (const bool next_while_owed : {false, true}) {
    SCOPED_TRACE(next_while_owed ? "the next file while the answer is owed" : "the repetition while the answer is owed");
    const std::uint64_t i = next_while_owed ? kSeqMax : 20;  // the second round also wraps
    InboundUpdateSequencer s = InboundUpdateSequencer::idle(UpdateFileIndex(i));
    feed(s, i, file);
    ASSERT_TRUE(s.is_received());
    // The empty last chunk: offset and total are both the file size. Taken as the start of a new
    // file it would be a gap, since offset 0 would be expected.
    const auto trigger = [&] { return chunk(i, file.size(), file.size(), {}); };
    if (!next_while_owed) {
      auto repeated = peers_.receive(std::move(s), trigger());
      ASSERT_TRUE(repeated.has_value()) << repeated.error().message();
      // Partial tells the caller that no file was completed by this chunk; the answer already owed
      // is kept in the state.
      EXPECT_EQ(repeated->second, InboundOutcome::Partial);
      s = std::move(repeated->first);
      EXPECT_TRUE(s.is_received());
      EXPECT_FALSE(std::filesystem::exists(peers_.inbound_path(i)));
      // The answer is still owed, and the next file follows it.
      auto [decision, after] = InboundUpdateSequencer::force_progress_decision(std::move(s));
      EXPECT_EQ(std::get<message::AckPayload>(decision).index, next_index(UpdateFileIndex(i)));
      s = std::move(after);
      feed(s, next_index(UpdateFileIndex(i)).value(), next);
      EXPECT_TRUE(s.is_received());
      EXPECT_EQ(s.current_index(), next_index(UpdateFileIndex(i)));
    } else {
      // Received{i} with the answer not yet sent: the next index starts the next file at once.
      feed(s, next_index(UpdateFileIndex(i)).value(), next);
      EXPECT_EQ(s.current_index(), next_index(UpdateFileIndex(i)));
      EXPECT_TRUE(s.is_received());
      // In this round Received{0} has replaced Received{2^64-1}, so the one answer taken names 1
      // and covers both files. Idle then expects 1, and the repetition of 2^64-1 no longer matches
      // the file just processed.
      auto [decision, after] = InboundUpdateSequencer::force_progress_decision(std::move(s));
      s = std::move(after);
      // Once answered, a late repetition of the old file is out of sequence.
      auto late = peers_.receive(std::move(s), trigger());
      ASSERT_FALSE(late.has_value());
      EXPECT_EQ(late.error().reset_required()->metric_label(), "unexpected_update_index");
    }
  }
  // Both rounds feed the same two files under different indices, so four files are processed but
  // only two entries result: applying the same diffs again adds nothing.
  EXPECT_EQ(peers_.receiver().dump({"cars"})["cars"].size(), 2u);
}

TEST_F(InboundReceive, ADamagedFileIsNackedAndTheNackStoredWithTheNextIndex) {
  Bytes file = peers_.diff_file();
  ASSERT_GT(file.size(), 8u);
  // Flipping all bits of one byte is sure to change it, and the size stays the same, so the file
  // is received completely and fails only when it is processed.
  file[file.size() / 2] ^= 0xff;
  InboundUpdateSequencer s = InboundUpdateSequencer::idle(UpdateFileIndex(8));
  auto steps = feed(s, 8, file);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].second, InboundOutcome::Nack);
  const auto stored = peers_.stored();
  // The index moves on to 9 although file 8 was refused. The reason is stored along with it, so a
  // session that resumes from this meta can send the same Nack again.
  EXPECT_EQ(stored.meta,
            (InboundStreamMeta{UpdateFileIndex(9), 0, 0, nack_of("Bad update file detected when processing update")}));
  // No diff was applied, so the last-update time must stay unset.
  EXPECT_FALSE(stored.last_update_received.has_value());
  auto [decision, after] = InboundUpdateSequencer::force_progress_decision(std::move(s));
  EXPECT_EQ(decision, message::ProgressDecision(message::NackPayload{UpdateFileIndex(9), message::NackType::Everything,
                                                                     limited_text::LimitedText(
                                                                         "Bad update file detected when processing update")}));
  EXPECT_TRUE(peers_.receiver().dump({"cars"})["cars"].empty());
}

TEST_F(InboundReceive, ACanceledFileIsRemovedAndNacked) {
  // Partly received, then canceled: the partial file goes and a Nack naming the next index is owed.
  auto active = peers_.receive(InboundUpdateSequencer::idle(UpdateFileIndex(kSeqMax)), chunk(kSeqMax, 0, 10, testing::bytes_of("abcd")));
  ASSERT_TRUE(active.has_value()) << active.error().message();
  ASSERT_TRUE(std::filesystem::exists(peers_.inbound_path(kSeqMax)));
  auto canceled = peers_.run(receive_update_canceled(std::move(active->first), UpdateFileIndex(kSeqMax), peers_.inner()));
  ASSERT_TRUE(canceled.has_value()) << canceled.error().message();
  EXPECT_FALSE(std::filesystem::exists(peers_.inbound_path(kSeqMax)));
  EXPECT_EQ(peers_.stored().meta, (InboundStreamMeta{UpdateFileIndex(0), 0, 0, nack_of("Update was canceled by sender")}));
  // Once it is canceled, a second cancel is of a file held as received.
  auto again = peers_.run(receive_update_canceled(*canceled, UpdateFileIndex(kSeqMax), peers_.inner()));
  // The second cancel was given a copy of the sequencer, so its failure leaves `*canceled` intact
  // for the decision taken below.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().reset_required()->metric_label(), "update_canceled_after_received");
  EXPECT_NE(again.error().message().find(
                fmt::format("Received an update canceled message after the full update was received: index = {}", kSeqMax)),
            std::string::npos);
  auto [decision, after] = InboundUpdateSequencer::force_progress_decision(std::move(*canceled));
  EXPECT_EQ(decision, message::ProgressDecision(message::NackPayload{UpdateFileIndex(0), message::NackType::Everything,
                                                                     limited_text::LimitedText("Update was canceled by sender")}));

  struct Case {
    InboundUpdateSequencer::State state;
    std::uint64_t canceled;
    std::optional<std::string> error;  // part of the message; none: accepted
  };
  std::vector<Case> cases;
  cases.push_back({InboundIdle{UpdateFileIndex(3)}, 4,
                   "Received an update canceled message with an unexpected index: received = 4, expected = 3"});
  cases.push_back({InboundIdle{UpdateFileIndex(3)}, 3, {}});  // canceled before any chunk
  // With no expected index, a cancel of any file is accepted and its index is taken over.
  cases.push_back({InboundIdle{}, 12, {}});
  cases.push_back({InboundReceived{UpdateFileIndex(3), InboundCycle(UpdateFileIndex(3)), {}, {}}, 3,
                   "Received an update canceled message after the full update was received: index = 3"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.canceled);
    auto got = peers_.run(receive_update_canceled(InboundUpdateSequencer(std::move(c.state)), UpdateFileIndex(c.canceled),
                                                  peers_.inner()));
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().message().find(*c.error), std::string::npos) << got.error().message();
    } else {
      // Neither accepted case has a receiving file on disk, so a cancel must also succeed when
      // there is nothing to remove.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->debug(),
                fmt::format("Received {{ index: {}, redundancy: None, nack_info: Some(NackInfo {{ reason: \"Update was "
                            "canceled by sender\" }}) }}",
                            c.canceled));
    }
  }
}

}  // namespace
}  // namespace zelto::sync_docs::machine::inbound_sync
