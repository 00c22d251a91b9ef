// A stored outbound stream reconciled with the files on disk, then resumed from the remote's
// first Progress.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync_docs/machine/outbound_sync/outbound_test_support.h"
#include "sync_docs/machine/outbound_sync/resume.h"
#include "sync_docs/metadata/database/paths.h"

namespace zelto::sync_docs::machine::outbound_sync {
namespace {

using testing::ack;
using testing::nack;
using testing::OutboundFixture;
using testing::reset_label;
using V = protocol::ProtocolVersion;

// Builds a stored position. Without a `size` nothing is in flight, and `canceled` and
// `can_be_nacked` then have no effect.
metadata::OutboundStreamMeta meta(std::uint64_t initial, std::uint64_t index, std::uint64_t acked,
                                  std::optional<std::uint64_t> size, bool canceled = false, bool can_be_nacked = true) {
  metadata::OutboundStreamMeta m{initial, message::UpdateFileIndex(index), acked, std::nullopt};
  if (size) {
    metadata::SendingUpdateFileMeta u;
    u.total_size = *size;
    u.ack_handling.can_be_nacked = can_be_nacked;
    u.canceled = canceled;
    m.update = u;
  }
  return m;
}

// Runs the two steps of a resume apart or together against one peer's state. Tests that need
// several protocol versions set the version on the state between calls instead of building a new
// fixture.
class OutboundResume : public ::testing::Test {
 protected:
  explicit OutboundResume(V v = V::V27) : f(v) {}

  std::expected<OutboundSequenceResumer, error::PrepareResumeError> prepare() {
    // The coroutine reaches `this` through the lambda object, which must outlive it. The temporary
    // lasts until the end of the full expression, and f.run finishes the task within that.
    return f.run([this]() -> runtime::Task<std::expected<OutboundSequenceResumer, error::PrepareResumeError>> {
      auto txn = co_await f.state().documents_peer.metadata().write_transaction();
      EXPECT_TRUE(txn.has_value());
      auto r = co_await OutboundSequenceResumer::prepare_resume(*txn, f.storage());
      // Plays the caller's part: the meta is committed only when the preparation succeeded, so a
      // failed one leaves the stored position as it was.
      if (r) { auto done_ = co_await txn->commit(); EXPECT_TRUE(done_.has_value()); }
      co_return r;
    }());
  }
  // The content is arbitrary; the reconciliation looks at the length alone.
  void file(std::uint64_t index, std::size_t size) {
    f.a().write_file(f.outbound_file(index), std::vector<std::uint8_t>(size, 7));
  }
  bool exists(const storage::UpdateFile& u) { return f.run(u.size()).has_value(); }

  // Skips the preparation: `s` is handed over as if already reconciled, and nothing checks it
  // against the disk or the stored meta. `present` matters only for canceled updates. The payload
  // is a temporary that lives until f.run returns, as the task needs it to.
  error::Result<OutboundUpdateSequencer> initial(message::ProgressDecision d, std::optional<metadata::OutboundStreamMeta> s,
                                                 bool present = true) {
    return f.run(OutboundSequenceResumer::process_initial_progress(OutboundSequenceResumer(std::move(s), present),
                                                                   message::ProgressPayload{d, {}}, f.state()));
  }

  OutboundFixture f;
};

// Both files have index 3 and lie in the same directory, so only the name prefix can tell them
// apart.
TEST_F(OutboundResume, FirstSessionRemovesStrayOutboundFilesOnly) {
  file(3, 10);
  const auto inbound = f.storage().inbound_update(message::UpdateFileIndex(3));
  f.a().write_file(inbound, std::vector<std::uint8_t>(5, 1));
  auto r = prepare();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->stored());
  EXPECT_FALSE(exists(f.outbound_file(3)));
  EXPECT_TRUE(exists(inbound)) << "inbound files are the inbound side's";
  EXPECT_FALSE(f.stored_meta()) << "no made-up position is stored";
}

// Each case stores index 9 of a stream begun at 5 and may put a file there. A stray file 8 is
// added every time and must go whatever happens to file 9.
TEST_F(OutboundResume, StoredPositionIsReconciledWithItsFile) {
  struct Case {
    std::string name;
    metadata::OutboundStreamMeta stored;
    std::optional<std::size_t> file_size;
    bool canceled_after;
    bool file_after;
  };
  // 39 bytes against a stated 40 loses the file and cancels the update. With no update in the
  // meta, a 12-byte file is removed, yet nothing is marked canceled because there is no update to
  // mark.
  const Case cases[] = {
      {"file in flight present", meta(5, 9, 0, 40), 40, false, true},
      {"file in flight missing", meta(5, 9, 0, 40), std::nullopt, true, false},
      {"file in flight of another size", meta(5, 9, 10, 40), 39, true, false},
      {"already canceled and missing", meta(5, 9, 0, 40, true), std::nullopt, true, false},
      {"no file in flight but one on disk", meta(5, 9, 0, std::nullopt), 12, false, false},
      {"nothing in flight", meta(5, 9, 0, std::nullopt), std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    f.store_meta(c.stored);
    if (c.file_size) file(9, *c.file_size);
    file(8, 3);  // a file of an earlier position
    auto r = prepare();
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    ASSERT_TRUE(r->stored()) << c.name;
    EXPECT_EQ(r->stored()->update.has_value(), c.stored.update.has_value()) << c.name;
    if (r->stored()->update) { EXPECT_EQ(r->stored()->update->canceled, c.canceled_after) << c.name; }
    EXPECT_EQ(r->file_present(), c.file_after) << c.name;
    EXPECT_EQ(exists(f.outbound_file(9)), c.file_after) << c.name;
    EXPECT_FALSE(exists(f.outbound_file(8))) << c.name;
    EXPECT_EQ(f.stored_meta(), r->stored()) << c.name << ": the reconciled meta is stored";
    // The cases share one directory. A file kept by this case would otherwise turn up in the next
    // one, which may expect it to be missing.
    if (exists(f.outbound_file(9))) { ASSERT_TRUE(f.run(f.a().blob->remove(f.outbound_file(9).path()))); }
  }
}

// A restart between the creation of a file and its Ack: the file's companion is found again
// beside it, strays of other positions go, and the Ack that resumes the stream removes both.
TEST_F(OutboundResume, TheCompanionOfTheFileInFlightSurvivesARestart) {
  f.a().put("cars", "c1", R"({"wheels": 4})");
  (void)f.sent_file(7);
  // The verdict is obtained before the simulated restart, so the second step receives a real
  // answer to file 7 and not a handmade one.
  const auto verdict = f.answer_from_b(7);
  const auto stray = f.outbound_file(6);
  // Only the companion is written, with no update file beside it, which shows that the sweep finds
  // companions by themselves.
  ASSERT_TRUE(f.run(stray.write_companion(std::vector<std::uint8_t>(4, 1), false)));
  auto r = prepare();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->file_present());
  EXPECT_TRUE(f.run(f.outbound_file(7).read_companion())) << "kept with its file";
  EXPECT_FALSE(f.run(stray.read_companion())) << "a companion of no stored position goes";

  auto resumed = initial(verdict, r->stored());
  ASSERT_TRUE(resumed) << resumed.error().message();
  // Being idle proves the verdict was processed: had the remote still stood at 7, the stream would
  // be active again and the file kept.
  EXPECT_TRUE(resumed->is_idle()) << resumed->debug();
  EXPECT_FALSE(exists(f.outbound_file(7)));
  EXPECT_FALSE(f.run(f.outbound_file(7).read_companion()));
}

// In the first case the 800-byte file agrees with its meta, so the offset of 900 is the only
// contradiction. The second case finds that same file left over, removes it for want of an update,
// and still fails on the offset of 10.
TEST_F(OutboundResume, AcknowledgedOffsetBeyondWhatExistsIsIrrecoverable) {
  struct Case {
    metadata::OutboundStreamMeta stored;
    std::string text;
  };
  const Case cases[] = {
      {meta(1, 2, 900, 800), "Acknowledged offset exceeded total size of sending update: total_size = 800 offset = 900"},
      {meta(1, 2, 10, std::nullopt),
       "Acknowledged offset was non-zero, but metadata didn't indicate existence of any file: offset = 10"},
  };
  for (const auto& c : cases) {
    f.store_meta(c.stored);
    if (c.stored.update) file(2, 800);
    auto r = prepare();
    // The check fails after the reconciliation, so the changed meta must not be committed;
    // prepare() returns the error without doing so.
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().reset_required());
    EXPECT_EQ(r.error().reset_required()->metric_label(), "irrecoverable_session");
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr(c.text));
  }
}

TEST_F(OutboundResume, UnreadableStoredPositionResets) {
  // Written raw, past the encoder, so that reading the position back fails as the very first step
  // of the preparation.
  f.in_meta([](metadata::Transaction& txn) -> runtime::Task<void> {
    const std::vector<std::uint8_t> junk{0xff, 0x00, 0x13};
    { auto done_ = co_await metadata::put_single_raw(txn, metadata::paths::kOutboundStream, junk); EXPECT_TRUE(done_.has_value()); }
  });
  auto r = prepare();
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().reset_required());
  EXPECT_EQ(r.error().reset_required()->metric_label(), "malformed_metadata");
}

// 4242 is what the fixture's index generator yields, which makes the random start predictable.
TEST_F(OutboundResume, WithoutStoredStreamANewOneBeginsUnlessTheRemoteHadProgress) {
  auto fresh = initial(ack(std::nullopt), std::nullopt);
  ASSERT_TRUE(fresh) << fresh.error().message();
  ASSERT_TRUE(std::holds_alternative<OutboundActivating>(fresh->state()));
  EXPECT_EQ(fresh->index_info(), OutboundIndexInfo::initial(4242)) << "a random first index";
  // Also where a Reset carries no initial index: the receiver adopts the first chunk's index.
  f.state().protocol_version = V::V19;
  EXPECT_EQ(initial(ack(std::nullopt), std::nullopt)->index_info(), OutboundIndexInfo::initial(4242));

  // An index alone is enough for the reset: an Ack, a Nack and an Ack with an offset all end the
  // same way.
  for (const auto& d : {ack(5), nack(5), ack(5, 3)}) {
    auto r = initial(d, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(reset_label(r.error()), "session_forgotten_by_local");
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr("Session forgotten by local peer but remote peer reported receiving progress: index = 5"));
  }
}

// An Ack without an index is harmless while the stream is still at its first index with nothing
// acknowledged, and the result is the same for both versions tried.
TEST_F(OutboundResume, ProgressNamingNoFileIsAForgottenSessionOnlyWhenProgressWasMade) {
  for (V v : {V::V25, V::V27}) {
    f.state().protocol_version = v;
    auto idle = initial(ack(std::nullopt), meta(5, 5, 0, std::nullopt));
    ASSERT_TRUE(idle) << idle.error().message();
    ASSERT_TRUE(idle->is_idle());
    EXPECT_EQ(idle->index_info(), OutboundIndexInfo::initial(5));
    EXPECT_TRUE(is_ready(idle->readiness())) << "the resume starts a cycle";
    // Progress shows in two ways here: the index moved from 5 to 6, or 4 of 10 bytes of the first
    // file were acknowledged.
    for (const auto& s : {meta(5, 6, 0, std::nullopt), meta(5, 5, 4, 10)}) {
      auto r = initial(ack(std::nullopt), s);
      ASSERT_FALSE(r);
      EXPECT_EQ(reset_label(r.error()), "session_forgotten_by_remote");
    }
    // The stored side looks untouched this time; the offset of 3 in the Progress is what
    // contradicts it.
    auto r = initial(ack(std::nullopt, 3), meta(5, 5, 0, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr("Session forgotten by remote peer, but local peer had record of sending progress: index = 5"));
  }
}

// File 9 has 40 bytes and the stored offset is 0 throughout, so the differences in outcome come
// from the Progress or from the file on disk.
TEST_F(OutboundResume, FileInFlightResumesWhereTheRemoteStands) {
  file(9, 40);
  // The remote holds 10 bytes: sending goes on from there.
  auto at = initial(ack(9, 10), meta(5, 9, 0, 40));
  ASSERT_TRUE(at) << at.error().message();
  ASSERT_TRUE(std::holds_alternative<OutboundActive>(at->state()));
  EXPECT_EQ(std::get<OutboundActive>(at->state()).update.streamer.offset(), 10u);
  // The stored offset follows the remote's 10, replacing the 0 the resume started with.
  EXPECT_EQ(f.stored_meta()->offset_acked, 10u);
  auto [next, m] = f.next(std::move(*at), 100);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get_if<message::UpdatePayload>()->offset(), 10u);
  // 40 bytes in total less the 10 already held leaves 30 for this chunk.
  EXPECT_EQ(m->get_if<message::UpdatePayload>()->data().size(), 30u);

  // A Nack of the file itself restarts it from 0.
  auto restart = initial(nack(9), meta(5, 9, 0, 40));
  ASSERT_TRUE(restart);
  EXPECT_EQ(std::get<OutboundActive>(restart->state()).update.streamer.offset(), 0u);

  struct Case {
    message::ProgressDecision d;
    std::string label;
  };
  // Offset 41 lies beyond the 40-byte file. Indexes 8 and 11 are neither 9 nor its successor.
  // Index 10 would be accepted at offset 0, but not at 2, since no byte of file 10 was ever sent.
  const Case failures[] = {
      {ack(9, 41), "unexpected_progress_offset"},
      {ack(11), "unexpected_progress_index"},
      {ack(8), "unexpected_progress_index"},
      {ack(10, 2), "unexpected_progress_index"},
  };
  for (const auto& c : failures) {
    auto r = initial(c.d, meta(5, 9, 0, 40));
    ASSERT_FALSE(r);
    EXPECT_EQ(reset_label(r.error()), c.label);
  }
  // A file whose size changed since the reconciliation is a verification failure.
  file(9, 41);
  // Offset 0 is valid for a file of any length, so only the comparison of 41 with the stated 40
  // can fail.
  auto changed = initial(ack(9, 0), meta(5, 9, 0, 40));
  ASSERT_FALSE(changed);
  EXPECT_EQ(reset_label(changed.error()), "data_verification_failure");

  // The remote already holds the whole file: its verdict is processed at once.
  file(9, 40);
  auto nacked = initial(nack(10), meta(5, 9, 0, 40));
  ASSERT_TRUE(nacked) << nacked.error().message();
  // The refusal of file 9 uses up its index: the stream waits at 10, keeps its initial index of 5,
  // and has stored the new position.
  EXPECT_EQ(std::get<OutboundWait>(nacked->state()).next_index, (OutboundIndexInfo{5, 10}));
  EXPECT_EQ(f.stored_meta()->index.value(), 10u);
  EXPECT_FALSE(exists(f.outbound_file(9)));
}

// The file is missing in each case (`present` is false), so the outcome depends on the version, on
// whether the update may be nacked, and on the Progress.
TEST_F(OutboundResume, CanceledFileByProtocolVersion) {
  struct Case {
    V version;
    bool can_be_nacked;
    message::ProgressDecision d;
    std::string outcome;  // "canceled", "idle 10", or a reset label
  };
  // On V27 the canceled state is kept and takes the Progress: 9 leaves it canceled at any offset,
  // Nack 10 completes the cancellation, Ack 10 resets. On V26 only 9 at offset 0 can be turned
  // into an inferred Nack. An update that can't be nacked resets on both.
  const Case cases[] = {
      {V::V27, true, ack(9), "canceled"},
      {V::V27, true, ack(9, 4), "canceled"},
      {V::V27, true, nack(10), "idle 10"},
      {V::V27, true, ack(10), "sending_update_canceled"},
      {V::V26, true, ack(9), "idle 10"},
      {V::V26, true, nack(9), "idle 10"},
      {V::V26, true, ack(9, 4), "sending_update_canceled"},
      {V::V26, true, ack(10), "sending_update_canceled"},
      {V::V26, false, ack(9), "sending_update_canceled"},
      {V::V27, false, ack(9), "sending_update_canceled"},
  };
  for (const auto& c : cases) {
    f.state().protocol_version = c.version;
    // The same meta is stored as well as passed in, because the checks below read the stored copy
    // after the resume.
    f.store_meta(meta(5, 9, 0, 40, true, c.can_be_nacked));
    auto r = initial(c.d, meta(5, 9, 0, 40, true, c.can_be_nacked), false);
    std::string got;
    if (!r) {
      got = reset_label(r.error());
    } else if (r->is_canceled()) {
      got = "canceled";
      auto stored = f.stored_meta();
      // The cancellation has to be on disk too, or the next session would take the update for one
      // still being sent.
      EXPECT_TRUE(stored && stored->update && stored->update->canceled);
    } else if (r->is_idle()) {
      got = "idle " + std::to_string(r->index_info().index);
      // The move from 9 to 10 was stored, not just made in memory.
      EXPECT_EQ(f.stored_meta()->index.value(), r->index_info().index);
    } else {
      // An unforeseen state ends up in the comparison as its debug text, so the failure message
      // tells what it was.
      got = r->debug();
    }
    EXPECT_EQ(got, c.outcome) << protocol::to_string(c.version) << " " << c.can_be_nacked << " "
                              << message::DocMessage(message::ProgressPayload{c.d, {}});
  }
}

}  // namespace
}  // namespace zelto::sync_docs::machine::outbound_sync
