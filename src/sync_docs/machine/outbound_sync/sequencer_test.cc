// What the remote's Progress does to each state of the outbound sequencer, and chunking.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "sync_docs/machine/outbound_sync/outbound_test_support.h"

namespace zelto::sync_docs::machine::outbound_sync {
namespace {

using namespace std::chrono_literals;
using testing::ack;
using testing::nack;
using testing::OutboundFixture;
using testing::reset_label;
// Adding 1 to this index gives 0, which the wrap-around test relies on.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Builds sequencers directly in the state under test, without running the steps that normally lead
// there, and feeds them one Progress or asks them for one chunk through the fixture.
class OutboundProgress : public ::testing::Test {
 protected:
  // A file of `size` bytes at `index`, `sent` of them sent.
  OutboundUpdateSequencer active(std::uint64_t index, std::uint64_t size, std::uint64_t sent) {
    auto file = f.outbound_file(index);
    // The file has to exist with exactly this size, because the streamer reads it and compares its
    // size with the expected one when a chunk is asked for.
    f.a().write_file(file, std::vector<std::uint8_t>(size, 0x5a));
    metadata::SendingUpdateFileMeta meta;
    meta.total_size = size;
    meta.ack_handling.can_be_nacked = true;
    // Initial and current index are the same, so after file 7 is settled the expected pair is {7,
    // 8}: the initial index stays and only the current one moves.
    auto cycle = OutboundTriggerInfo::triggered_now({OutboundTrigger::BeginSync{}}).into_cycle({index, index});
    return OutboundUpdateSequencer(OutboundActive{std::move(cycle), OutboundUpdate{meta, OutboundStreamer(file, size, sent), 0},
                                                  OutboundUpdateStart{OutboundUpdateStart::Resumed{}}});
  }
  // The file is none, as if it were already gone, so the verdicts on this state are settled
  // without any stored file.
  OutboundUpdateSequencer canceled(std::uint64_t index) {
    metadata::SendingUpdateFileMeta meta;
    meta.total_size = 10;
    meta.canceled = true;
    auto cycle = OutboundTriggerInfo::triggered_now({OutboundTrigger::BeginSync{}}).into_cycle({index, index});
    return OutboundUpdateSequencer(
        OutboundCanceled{std::move(cycle), meta, std::nullopt, OutboundUpdateStart{OutboundUpdateStart::Resumed{}}});
  }
  static OutboundUpdateSequencer idle(std::uint64_t next) {
    // The initial index 3 differs from the next index in the tests, so a check made against the
    // wrong one of the two would show.
    return OutboundUpdateSequencer(OutboundWait{{3, next}, std::nullopt, std::nullopt});
  }
  static OutboundUpdateSequencer copy(const OutboundUpdateSequencer& s) { return OutboundUpdateSequencer(s.state()); }

  OutboundFixture f;
};

// Runs the same table against both states that have no file in flight, as they share one branch in
// receive_progress. With 8 as the next index, only a whole verdict on 8 passes; a wrong offset and
// a wrong index give different resets.
TEST_F(OutboundProgress, IdleAndActivatingAcceptOnlyTheNextIndexAtOffsetZero) {
  struct Case {
    message::ProgressDecision decision;
    std::string outcome;  // "unchanged" or the reset label
  };
  const Case cases[] = {
      {ack(8), "unchanged"},
      {nack(8), "unchanged"},
      {ack(8, 5), "data_verification_failure"},
      {ack(9), "unexpected_progress_index"},
      {ack(7), "unexpected_progress_index"},
      {nack(9), "unexpected_progress_index"},
  };
  for (bool activating : {false, true}) {
    for (const auto& c : cases) {
      auto s = activating ? OutboundUpdateSequencer::begin(8) : idle(8);
      // Taken before the sequencer is moved into the call. Equal text afterwards stands for an
      // unchanged state, and a difference is printed as part of the outcome.
      const std::string before = s.debug();
      auto r = f.progress(std::move(s), c.decision);
      const std::string got = r ? (r->debug() == before ? "unchanged" : "changed: " + r->debug()) : reset_label(r.error());
      EXPECT_EQ(got, c.outcome) << (activating ? "Activating " : "Idle ") << message::DocMessage(message::ProgressPayload{c.decision, {}});
    }
  }
  // Repeats one case of the table to pin down the message, which has to name the refused offset.
  auto partial = f.progress(idle(8), ack(8, 5));
  ASSERT_FALSE(partial);
  EXPECT_THAT(partial.error().message(), ::testing::HasSubstr("received partial acknowledgement for a sending update file that has not yet been created: acked_offset = 5"));
}

TEST_F(OutboundProgress, AckNamingNoFileForgetsTheSessionOnlyOnOlderProtocols) {
  // This fixture negotiated 27; the rule follows the version the state carries.
  struct Case {
    protocol::ProtocolVersion version;
    bool resets;
  };
  // The cases sit on both sides of the boundary, 25 and 26, with 13 and 27 further out on each
  // side.
  for (const auto& c : {Case{protocol::ProtocolVersion::V25, true}, Case{protocol::ProtocolVersion::V26, false},
                        Case{protocol::ProtocolVersion::V13, true}, Case{protocol::ProtocolVersion::V27, false}}) {
    // The version is overwritten in the state that the passes share, so each case has to set it
    // before its call.
    f.state().protocol_version = c.version;
    // The file is sent whole but still Active, so the unchanged result also shows that an Ack
    // without an index does not count as a final acknowledgement.
    auto s = active(7, 100, 100);
    const std::string before = s.debug();
    auto r = f.progress(std::move(s), ack(std::nullopt));
    if (c.resets) {
      ASSERT_FALSE(r);
      EXPECT_EQ(reset_label(r.error()), "session_forgotten_by_remote");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->debug(), before);
    }
  }
}

// With 1000 of 2000 bytes sent, 600 and then 1000 are recorded and 1001 is refused. Each call
// consumes the sequencer, so the steps go on with the returned one.
TEST_F(OutboundProgress, ActiveRecordsPartialAcksUpToWhatWasSent) {
  auto s = active(7, 2000, 1000);
  auto r = f.progress(std::move(s), ack(7, 600));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(std::holds_alternative<OutboundActive>(r->state()));
  EXPECT_EQ(std::get<OutboundActive>(r->state()).update.offset_acked, 600u);
  EXPECT_EQ(r->to_outbound_stream_meta().offset_acked, 600u);
  // All that was sent may be acknowledged; one byte more may not.
  r = f.progress(std::move(*r), ack(7, 1000));
  ASSERT_TRUE(r);
  auto over = f.progress(std::move(*r), ack(7, 1001));
  ASSERT_FALSE(over);
  EXPECT_EQ(reset_label(over.error()), "unexpected_progress_offset");

  // Offset 1200 lies within the 2000-byte file but beyond the 1000 bytes sent, which shows that
  // the sent offset is the bound; it is also the number the message gives as update_size.
  auto far = f.progress(active(7, 2000, 1000), ack(7, 1200));
  ASSERT_FALSE(far);
  EXPECT_EQ(reset_label(far.error()), "unexpected_progress_offset");
  EXPECT_THAT(far.error().message(), ::testing::HasSubstr("Received progress message with file offset exceeding total update size: index = 7, received offset = 1200, "
            "update_size = 1000"));

  // For file 7, index 9 skips ahead and 6 lies behind. Ack 8 at offset 3 has the right index for a
  // final answer but a non-zero offset, so it fits neither a partial nor a whole acknowledgement.
  for (const auto& d : {ack(9), ack(8, 3), ack(6), nack(9)}) {
    auto bad = f.progress(active(7, 2000, 1000), d);
    ASSERT_FALSE(bad);
    EXPECT_EQ(reset_label(bad.error()), "unexpected_progress_index");
  }
}

// Only 1000 of 2000 bytes are sent when Nack 8 settles file 7. The cycle ends within that one
// call: AwaitingAck is passed through internally and the caller sees Idle.
TEST_F(OutboundProgress, EarlyNackStopsSendingAndEndsTheCycleAtOnce) {
  auto s = active(7, 2000, 1000);
  auto r = f.progress(std::move(s), nack(8));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->is_idle()) << r->debug();
  const auto& idle = std::get<OutboundWait>(r->state());
  EXPECT_EQ(idle.next_index, (OutboundIndexInfo{7, 8}));
  ASSERT_TRUE(idle.pending_trigger);
  EXPECT_EQ(idle.pending_trigger->trigger, OutboundTrigger{OutboundTrigger::CycleEnded{}});
  // With no deadline the CycleEnded trigger could start the next cycle at once.
  EXPECT_FALSE(idle.delay_deadline) << "throttling is off and no ratio came";
  EXPECT_FALSE(f.run(f.outbound_file(7).size())) << "the nacked file is removed";
  // The stored position is checked apart from the returned state: it has to be at 8 with no
  // update, or a resumed session would take up the removed file again.
  auto stored = f.stored_meta();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->index.value(), 8u);
  EXPECT_FALSE(stored->update);
}

// The file after the largest index is 0, so Nack 0 settles the file at kMax. An index compared by
// size and not by equality would fail here.
TEST_F(OutboundProgress, IndicesWrapAtTheLargestIndex) {
  auto r = f.progress(active(kMax, 50, 50), nack(0));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(std::get<OutboundWait>(r->state()).next_index, (OutboundIndexInfo{kMax, 0}));
  EXPECT_EQ(f.stored_meta()->index.value(), 0u);
  // Idle at 0 after the wrap accepts 0 and nothing else.
  EXPECT_TRUE(f.progress(idle(0), ack(0)));
  auto bad = f.progress(idle(0), ack(1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(reset_label(bad.error()), "unexpected_progress_index");
  // A partial ack of the file at the largest index is its own index, not the wrapped one.
  auto partial = f.progress(active(kMax, 50, 20), ack(kMax, 20));
  ASSERT_TRUE(partial) << partial.error().message();
}

TEST_F(OutboundProgress, CanceledFileWaitsForItsVerdictAndRefusesAnAck) {
  // Offset 4 belongs to file 7 itself, so the state stays Canceled; it has no acknowledged offset
  // to update.
  auto same = f.progress(canceled(7), ack(7, 4));
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->is_canceled());
  // The same index 8 leads to opposite results: an Ack of a canceled file is a reset, while a Nack
  // ends the cycle and moves on to 8.
  auto acked = f.progress(canceled(7), ack(8));
  ASSERT_FALSE(acked);
  EXPECT_EQ(reset_label(acked.error()), "sending_update_canceled");
  auto nacked = f.progress(canceled(7), nack(8));
  ASSERT_TRUE(nacked) << nacked.error().message();
  EXPECT_EQ(std::get<OutboundWait>(nacked->state()).next_index.index, 8u);
  auto other = f.progress(canceled(7), ack(9));
  ASSERT_FALSE(other);
  EXPECT_EQ(reset_label(other.error()), "unexpected_progress_index");

  // Sending the cancel moves it to awaiting the verdict, with the file's index.
  auto [awaiting, payload] = OutboundUpdateSequencer::send_canceled(canceled(7));
  EXPECT_EQ(payload.index.value(), 7u);
  ASSERT_TRUE(std::holds_alternative<AwaitingAck>(awaiting.state()));
  // The exact match holds only while the fixture's clock does not move between the call and this
  // line.
  EXPECT_EQ(std::get<AwaitingAck>(awaiting.state()).last_active, f.clock.now());
  EXPECT_TRUE(std::get<AwaitingAck>(awaiting.state()).update_meta.canceled);
  ASSERT_TRUE(awaiting.to_outbound_stream_meta().update);
  EXPECT_TRUE(awaiting.to_outbound_stream_meta().update->canceled);
}

// Reads 25 bytes with a limit of 10, which gives chunks at offsets 0, 10 and 20 with 10, 10 and 5
// bytes. No empty chunk follows, because the third one already moves the state to AwaitingAck.
TEST_F(OutboundProgress, ChunksCoverTheFileAndThenAwaitTheVerdict) {
  auto s = active(7, 25, 0);
  std::vector<std::pair<std::uint64_t, std::size_t>> chunks;
  // The count of 10 only keeps a sequencer that never leaves Active from looping forever; three
  // passes are enough here.
  for (int i = 0; i < 10 && std::holds_alternative<OutboundActive>(s.state()); ++i) {
    auto [next, m] = f.next(std::move(s), 10);
    s = std::move(next);
    ASSERT_TRUE(m);
    const auto* u = m->get_if<message::UpdatePayload>();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->index().value(), 7u);
    EXPECT_EQ(u->total_size(), 25u);
    chunks.emplace_back(u->offset(), u->data().size());
  }
  EXPECT_EQ(chunks, (std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 10}, {10, 10}, {20, 5}}));
  ASSERT_TRUE(std::holds_alternative<AwaitingAck>(s.state()));
  EXPECT_EQ(s.readiness(), Readiness(NotReady{std::nullopt, WaitKind::AwaitMessage}));
  auto [still, none] = f.next(std::move(s));
  EXPECT_FALSE(none) << "nothing to send while the verdict is awaited";

  // A fully sent file that is still Active (resumed at its end) sends one empty chunk.
  auto [done, empty] = f.next(active(9, 25, 25));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->get_if<message::UpdatePayload>()->offset(), 25u);
  EXPECT_TRUE(empty->get_if<message::UpdatePayload>()->data().size() == 0);
  EXPECT_TRUE(std::holds_alternative<AwaitingAck>(done.state()));
}

TEST_F(OutboundProgress, ChangedFileFailsTheNextChunk) {
  auto s = active(7, 25, 0);
  auto [s2, first] = f.next(std::move(s), 10);
  ASSERT_TRUE(first);
  // The file grows from 25 to 30 bytes after the first 10 were sent. The size is compared when the
  // next chunk is read, so the change is noticed there and not at the start.
  f.a().write_file(f.outbound_file(7), std::vector<std::uint8_t>(30, 1));
  auto r = f.run(OutboundUpdateSequencer::next_message(std::move(s2), f.state(), f.signaller(), 10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Error::Kind::UnexpectedFailure);
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("size of outbound data changed after begining to send: expected = 25, actual = 30"));

  // A file that is gone before its first chunk gives the same kind of error as one that changed
  // size.
  auto gone = active(8, 25, 0);
  ASSERT_TRUE(f.run(f.a().blob->remove(f.outbound_file(8).path())));
  auto r2 = f.run(OutboundUpdateSequencer::next_message(std::move(gone), f.state(), f.signaller(), 10));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind(), error::Error::Kind::UnexpectedFailure);
}

TEST_F(OutboundProgress, StreamerReopensAtAnOffsetWithinTheFile) {
  auto file = f.outbound_file(3);
  f.a().write_file(file, std::vector<std::uint8_t>(40, 2));
  // An offset equal to the size is valid and means finished, while 41 of 40 is refused. The
  // boundary matters for a session that resumes after the whole file was sent.
  auto at = f.run(OutboundStreamer::create_with_offset(file, 40));
  ASSERT_TRUE(at);
  EXPECT_TRUE(at->is_finished());
  auto past = f.run(OutboundStreamer::create_with_offset(file, 41));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().first.message(), "offset for outbound data exceeds total size: offset = 41, total size = 40");
  struct Case {
    OutboundStreamError error;
    std::string label;
    error::Error::Kind kind;
  };
  // The same stream errors are judged here in the context of a received Progress, where a wrong
  // offset, a wrong size and a missing file all call for a reset; while sending, a wrong size and
  // a missing file are an UnexpectedFailure. Only the failed read stays an UnexpectedFailure here.
  const Case cases[] = {
      {OutboundStreamError::InvalidOffset{41, 40}, "unexpected_progress_offset", error::Error::Kind::ResetRequired},
      {OutboundStreamError::UnexpectedSize{40, 39}, "data_verification_failure", error::Error::Kind::ResetRequired},
      {OutboundStreamError::UnexpectedDeletion{}, "data_verification_failure", error::Error::Kind::ResetRequired},
      {OutboundStreamError::ReadFailed{blob_storage::BlobStoreError::io(std::make_error_code(std::errc::io_error))}, "",
       error::Error::Kind::UnexpectedFailure},
  };
  for (const auto& c : cases) {
    const auto e = handle_failed_stream_on_received_progress(c.error, 3);
    EXPECT_EQ(e.kind(), c.kind) << c.error.message();
    // An empty label marks the case that is not a reset and so has no label to compare.
    if (!c.label.empty()) {
      EXPECT_EQ(reset_label(e), c.label);
    }
  }
  // No file was written at index 4, so opening it reports a deletion and not a read failure.
  auto missing = f.run(OutboundStreamer::create(f.outbound_file(4)));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().first.get_if<OutboundStreamError::UnexpectedDeletion>());
}

}  // namespace
}  // namespace zelto::sync_docs::machine::outbound_sync
