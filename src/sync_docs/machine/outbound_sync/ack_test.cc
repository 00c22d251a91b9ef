// The remote's verdict on a sent file: what is committed, what is removed, what is checked, and
// when the next cycle may start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

// `next` is the position after the answered file, so next - 1 names the file that must be gone.
// The leading 7 in both expected positions is their other field and stays fixed while `next`
// varies. The position is checked in memory and in the stored meta, since the two are written
// separately.
void expect_cycle_ended_at(OutboundFixture& f, const OutboundUpdateSequencer& s, std::uint64_t next) {
  ASSERT_TRUE(s.is_idle()) << s.debug();
  const auto& idle = std::get<OutboundWait>(s.state());
  EXPECT_EQ(idle.next_index, (OutboundIndexInfo{7, next}));
  ASSERT_TRUE(idle.pending_trigger);
  EXPECT_EQ(idle.pending_trigger->trigger, OutboundTrigger{OutboundTrigger::CycleEnded{}});
  auto stored = f.stored_meta();
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (metadata::OutboundStreamMeta{7, message::UpdateFileIndex(next), 0, std::nullopt}));
  EXPECT_FALSE(f.run(f.outbound_file(next - 1).size())) << "the answered file is removed";
  EXPECT_FALSE(f.run(f.outbound_file(next - 1).read_companion())) << "and its companion with it";
}

// An answer names the position the remote expects next, so file 7 is acknowledged by 8, and ack(7)
// is refused.
TEST(OutboundAck, AcknowledgedFileCompletesTheCycleAndAWrongIndexResets) {
  OutboundFixture f;
  f.a().put("cars", "c1", R"({"wheels": 4})");
  auto s = f.sent_file(7);
  EXPECT_TRUE(f.run(f.outbound_file(7).read_companion())) << "the companion is made with the file";
  // The verdict comes from the other peer actually processing the file, unlike the hand-made
  // answers in the tests below.
  const auto verdict = f.answer_from_b(7);
  ASSERT_TRUE(std::holds_alternative<message::AckPayload>(verdict));

  // Works on a sequencer built from the same state, so that `s` is still waiting when the real
  // verdict arrives.
  auto wrong = f.progress(OutboundUpdateSequencer(s.state()), ack(7));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(reset_label(wrong.error()), "unexpected_progress_index");
  EXPECT_TRUE(f.run(f.outbound_file(7).size())) << "a refused Progress leaves the file";

  auto done = f.progress(std::move(s), verdict);
  ASSERT_TRUE(done) << done.error().message();
  expect_cycle_ended_at(f, *done, 8);
  // With neither a throttle nor a back-off delay in force, the next cycle has nothing to wait for.
  EXPECT_FALSE(std::get<OutboundWait>(done->state()).delay_deadline);
}

TEST(OutboundAck, NackStillEndsTheCycle) {
  OutboundFixture f;
  f.a().put("cars", "c1", R"({"wheels": 4})");
  auto s = f.sent_file(7);
  // A nack also carries the next position, 8, and moves the stream on exactly as an acknowledgment
  // does.
  auto done = f.progress(std::move(s), nack(8));
  ASSERT_TRUE(done) << done.error().message();
  expect_cycle_ended_at(f, *done, 8);
}

// Each case damages either the file or the in-memory awaiting state, then sends a correct
// acknowledgment. The final undamaged run shows that the failures came from the damage and that
// none of them advanced the stored state.
TEST(OutboundAck, FileOrChecksumChangedAfterCreationFailsVerification) {
  OutboundFixture f;
  f.a().put("cars", "c1", R"({"wheels": 4})");
  auto s = f.sent_file(7);
  const auto file = f.outbound_file(7);
  const auto original = f.a().read_file(file.path());
  ASSERT_GT(original.size(), 4u);

  // `damage` receives the copied awaiting state and a copy of the file's bytes, so one table can
  // cover changes to either.
  struct Case {
    std::string name;
    std::function<void(AwaitingAck&, std::vector<std::uint8_t>&)> damage;
    std::string label;
    std::string text;  // empty: not checked
  };
  // An index of a third of the size falls among the records, while the last byte belongs to the
  // trailer. Where the text is empty only the reset label is pinned, because the wording depends
  // on which step of the verification notices the damage first.
  const std::vector<Case> cases = {
      {"one record byte", [](AwaitingAck&, std::vector<std::uint8_t>& b) { b[b.size() / 3] ^= 0x01; },
       "data_verification_failure", "sent update doesn't match original checksum"},
      {"one trailer byte", [](AwaitingAck&, std::vector<std::uint8_t>& b) { b.back() ^= 0x80; },
       "data_verification_failure", ""},
      {"one byte appended", [](AwaitingAck&, std::vector<std::uint8_t>& b) { b.push_back(0); },
       "data_verification_failure", ""},
      {"stored digest", [](AwaitingAck& a, std::vector<std::uint8_t>&) { a.update_meta.checksum.bytes.back() ^= 0x01; },
       "data_verification_failure", "sent update doesn't match original checksum"},
      {"stored record unreadable", [](AwaitingAck& a, std::vector<std::uint8_t>&) { a.update_meta.checksum.bytes.resize(3); },
       "data_verification_failure", ""},
      {"file gone", [&](AwaitingAck&, std::vector<std::uint8_t>& b) { b.clear(); },
       "lost_update_file_on_ack", ""},
      {"canceled meanwhile", [](AwaitingAck& a, std::vector<std::uint8_t>&) { a.update_meta.canceled = true; },
       "sending_update_canceled", ""},
      {"implicitly canceled", [](AwaitingAck& a, std::vector<std::uint8_t>&) { a.update_access.reset(); },
       "sending_update_canceled", ""},
  };
  for (const auto& c : cases) {
    OutboundUpdateSequencer copy(s.state());
    auto& awaiting = std::get<AwaitingAck>(copy.state());
    std::vector<std::uint8_t> bytes = original;
    c.damage(awaiting, bytes);
    // Empty bytes are the signal for a missing file, so it is removed rather than written with no
    // content. That exercises the lost-file reset instead of a verification failure.
    if (bytes.empty()) {
      ASSERT_TRUE(f.run(f.a().blob->remove(file.path())));
    } else {
      f.a().write_file(file, bytes);
    }
    auto r = f.progress(std::move(copy), ack(8));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(reset_label(r.error()), c.label) << c.name << ": " << r.error().message();
    if (!c.text.empty()) {
      EXPECT_THAT(r.error().message(), ::testing::HasSubstr(c.text)) << c.name;
    }
    // Restores the file, recreating it after the "file gone" case, so that the next case and the
    // final run start from the original bytes.
    f.a().write_file(file, original);
  }
  // The undamaged file still goes through.
  auto done = f.progress(std::move(s), ack(8));
  ASSERT_TRUE(done) << done.error().message();
  expect_cycle_ended_at(f, *done, 8);
}

// Every case runs a full cycle on a fixture of its own, so neither the clock nor the throttle
// settings carry over.
TEST(OutboundAck, NextCycleWaitsForTheLaterOfThrottleAndBackoff) {
  struct Case {
    std::optional<float> redundancy;
    bool throttle;
    unsigned throttle_ms;
    std::optional<long> deadline_after_trigger_ms;
  };
  // A ratio of 0.75 exceeds the threshold of 0.6 and asks for 1000 ms, while 0.25 asks for no
  // delay. With the throttle on, 0.75 gives 1000 against a throttle of 250 but 3000 against one of
  // 3000. A throttle delay that is configured but switched off has no effect.
  const Case cases[] = {
      {std::nullopt, false, 250, std::nullopt},
      {std::nullopt, true, 250, 250},
      {0.75f, false, 250, 1000},   // back-off delay from the default threshold 0.6
      {0.25f, false, 250, std::nullopt},  // below the threshold: proceed
      {0.25f, true, 250, 250},
      {0.75f, true, 3000, 3000},   // the throttle is the later one
      {0.75f, true, 250, 1000},
  };
  for (const auto& c : cases) {
    OutboundFixture f;
    f.a().put("cars", "c1", R"({"wheels": 4})");
    f.a().inst.set<bool>(kThrottleParameter, c.throttle);
    f.a().inst.set<configuration::Milliseconds>(kThrottleDelayParameter, configuration::Milliseconds{c.throttle_ms});
    auto s = f.sent_file(7);
    auto verdict = f.answer_from_b(7);
    ASSERT_TRUE(std::holds_alternative<message::AckPayload>(verdict));
    // Overwrites the ratio in a genuine verdict, so the outcome depends on the table and not on
    // how redundant the file really was.
    if (c.redundancy) std::get<message::AckPayload>(verdict).redundancy = message::LossyRatio(*c.redundancy);
    // Moves time on between sending and answering, so that a deadline counted from the sending
    // would miss the expected value by 5 ms.
    f.clock.advance(5ms);
    auto done = f.progress(std::move(s), verdict);
    ASSERT_TRUE(done) << done.error().message();
    const auto& idle = std::get<OutboundWait>(done->state());
    ASSERT_TRUE(idle.pending_trigger);
    const auto base = idle.pending_trigger->observed_time;
    EXPECT_EQ(base, f.clock.now());
    if (c.deadline_after_trigger_ms) {
      EXPECT_EQ(idle.delay_deadline, base + std::chrono::milliseconds(*c.deadline_after_trigger_ms))
          << c.throttle << " " << c.throttle_ms;
      // Checked before the clock moves: while the deadline lies ahead the sequencer must not
      // report ready, although a trigger is pending.
      EXPECT_FALSE(done->readiness() == Readiness(Ready{true}));
      f.clock.advance(std::chrono::milliseconds(*c.deadline_after_trigger_ms));
    } else {
      EXPECT_FALSE(idle.delay_deadline);
    }
    // With a deadline, the clock now stands exactly on it, so reaching the deadline is enough.
    // Without one, the sequencer must be ready at once.
    EXPECT_EQ(done->readiness(), Readiness(Ready{true}));
  }
}

}  // namespace
}  // namespace zelto::sync_docs::machine::outbound_sync
