/*
 * Drives the sending and the receiving half of the reliable channel as plain state machines, with
 * no radio and no clock: a test hands in an event, then takes actions from run() until there is
 * nothing left to do. Events are a loaded message, received bytes, a ready event or an expired
 * timer. Actions that write are answered with a result before run() is called again, and that
 * answer decides whether the machine goes on, waits or fails. The two halves never meet here; what
 * one expects of the other is spelled out in bytes, an acknowledgement being 0x01 followed by the
 * message id.
 */
#include "transport_ble/reliable.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <variant>
#include <vector>

#include "transport_ble/test_support.h"

namespace zelto::transport_ble {
namespace {

using transport_ble::testing::counting_bytes;
using Bytes = std::vector<std::uint8_t>;
using SState = ReliableSender::State;
using RState = ReliableReceiver::State;

// The first flag says whether the write was taken, the second whether a ready event will follow. A
// refusal with such an event is waited out; one without it fails at once, because nothing would
// ever wake the waiting side.
constexpr GattSendResult kWritten{true, false};
constexpr GattSendResult kWrittenFull{true, true};
constexpr GattSendResult kRefused{false, true};
constexpr GattSendResult kRefusedForGood{false, false};

// What one run of the sender's loop did, with every write answered by `answer`.
struct SenderRun {
  // Fragments are recorded before their write is answered, so refused attempts are in here too.
  std::vector<Bytes> sent;
  std::vector<std::uint64_t> timers;
  bool acked = false;
  bool protocol_error = false;
};

// Plays the platform: each Send is answered through write_result before the next run(), and the
// loop stops at the first action that asks for nothing. The sender then rests until the test
// supplies an event.
SenderRun run_sender(ReliableSender& sender, const std::function<GattSendResult(const Bytes&)>& answer) {
  SenderRun out;
  // The bound ends the test if a sender never comes to rest. The longest message here takes 256
  // fragments, well below it.
  for (int step = 0; step < 1000; ++step) {
    auto action = sender.run();
    if (auto* send = std::get_if<ReliableSender::Send>(&action)) {
      out.sent.push_back(send->fragment);
      sender.write_result(answer(send->fragment));
    } else if (auto* timer = std::get_if<ReliableSender::StartTimer>(&action)) {
      out.timers.push_back(timer->timer_id);
    } else if (std::holds_alternative<ReliableSender::MessageAcked>(action)) {
      out.acked = true;
    } else if (std::holds_alternative<ReliableSender::ProtocolErrorAction>(action)) {
      out.protocol_error = true;
    } else {
      break;
    }
  }
  return out;
}

SenderRun run_written(ReliableSender& sender) {
  return run_sender(sender, [](const Bytes&) { return kWritten; });
}

TEST(ReliableSender, SendsAMessageThenWaitsForItsAcknowledgement) {
  ReliableSender sender;
  EXPECT_EQ(sender.load_message(counting_bytes(50)), 50u);
  EXPECT_EQ(sender.load_message(counting_bytes(5)), 0u) << "one message at a time";
  auto first = run_written(sender);
  EXPECT_EQ(first.sent.size(), 3u);
  // One timer covers the whole message: three sends, then a single StartTimer.
  EXPECT_EQ(first.timers, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(sender.state(), SState::AwaitingAck);

  // Anything but this message's two-byte acknowledgement is ignored.
  for (const Bytes& wrong : {Bytes{0x01, 0x01}, Bytes{0x01, 0x00, 0x00}, Bytes{0x02, 0x00}, Bytes{0x01}, Bytes{}}) {
    // In turn: another message's id, a byte too many, a wrong first byte, a missing id, nothing at
    // all. Accepting one of them would end a message the receiver may not have.
    sender.control_received(wrong);
    EXPECT_EQ(sender.state(), SState::AwaitingAck);
  }
  // A timer of an earlier message does nothing.
  EXPECT_FALSE(sender.timer_expired(0));
  // The id of the first message is 0. The acknowledgement is reported by the next run(), after
  // which the sender is idle and its id has moved on to 1.
  sender.control_received(Bytes{0x01, 0x00});
  EXPECT_TRUE(run_written(sender).acked);
  EXPECT_EQ(sender.state(), SState::Idle);
  EXPECT_EQ(sender.message_id(), 1);
  EXPECT_FALSE(sender.timer_expired(1)) << "the acknowledged message has no timer any more";
}

TEST(ReliableSender, CutsAnOverlongMessageAndRefusesAnEmptyOne) {
  ReliableSender sender;
  EXPECT_EQ(sender.load_message({}), 0u);
  EXPECT_EQ(sender.state(), SState::Idle);
  // The result is the number of bytes taken, so a caller has to compare it with what it offered.
  // The limit fits 256 fragments of 20 bytes with 17 data bytes in the first and 19 in the others:
  // 17 + 255 * 19 = 4862, one less than offered.
  EXPECT_EQ(sender.load_message(counting_bytes(4863)), 4862u);
  EXPECT_EQ(run_written(sender).sent.size(), 256u);
}

TEST(ReliableSender, SendsTheWholeMessageAgainOnEachTimeoutAndGivesUpAfterTheFourth) {
  ReliableSender sender;
  ASSERT_EQ(sender.load_message(counting_bytes(30)), 30u);
  const auto original = run_written(sender).sent;
  for (int retransmission = 1; retransmission <= 4; ++retransmission) {
    // Every attempt starts a timer with a new id: 1 for the first sending, 2 for the first
    // retransmission, 5 for the fourth. A late expiry of an earlier attempt can thus be told from
    // the current one.
    EXPECT_TRUE(sender.timer_expired(sender.timer_id()));
    auto again = run_written(sender);
    // The copy is the same byte for byte, its message id included, which is how a receiver can
    // recognise a message it already has.
    EXPECT_EQ(again.sent, original) << retransmission;
    EXPECT_EQ(again.timers, (std::vector<std::uint64_t>{static_cast<std::uint64_t>(retransmission + 1)}));
  }
  // This is the fifth expiry, of timer 5. It is still accepted, but the four retransmissions are
  // used up, so run() yields the error and no fragment.
  EXPECT_TRUE(sender.timer_expired(sender.timer_id()));
  auto last = run_written(sender);
  EXPECT_TRUE(last.sent.empty());
  EXPECT_TRUE(last.protocol_error);
  EXPECT_EQ(sender.state(), SState::Failed);
  EXPECT_EQ(sender.load_message(counting_bytes(3)), 0u) << "a failed sender is done with its connection";
}

TEST(ReliableSender, RefusedWritesWaitForReadyAndTheTwentiethFails) {
  struct Case {
    const char* what;
    int refusals;
    GattSendResult refusal;
    bool fails;
  };
  for (const Case& c : {Case{"nineteen refusals are waited out", 19, kRefused, false},
                        Case{"the twentieth refusal fails", 20, kRefused, true},
                        Case{"a refusal without a ready event to come fails", 1, kRefusedForGood, true}}) {
    ReliableSender sender;
    ASSERT_EQ(sender.load_message(counting_bytes(40)), 40u);
    std::vector<Bytes> sent;
    for (int i = 0; i < c.refusals; ++i) {
      // Each round hands out one fragment, has it refused and comes to rest; ready_to_send then
      // allows the next attempt. The last refusal of a failing case reports its error within the
      // same run, so the loop is left before the waiting state is expected.
      auto run = run_sender(sender, [&](const Bytes&) { return c.refusal; });
      sent.insert(sent.end(), run.sent.begin(), run.sent.end());
      if (run.protocol_error) break;
      EXPECT_EQ(sender.state(), SState::AwaitingReady) << c.what;
      sender.ready_to_send();
    }
    // Every attempt handed out the same fragment.
    for (const auto& f : sent) EXPECT_EQ(f, sent.front()) << c.what;
    if (c.fails) {
      EXPECT_EQ(sender.state(), SState::Failed) << c.what;
      continue;
    }
    auto rest = run_written(sender);
    // A refused write must not advance the message: after nineteen refusals all three fragments of
    // the 40 bytes are still to go, the first one included.
    EXPECT_EQ(rest.sent.size(), 3u) << c.what;
    EXPECT_EQ(rest.sent.front(), sent.front()) << c.what;
    EXPECT_EQ(sender.state(), SState::AwaitingAck) << c.what;
  }
}

TEST(ReliableSender, AWrittenFragmentWithAReadyEventToComeWaitsForIt) {
  ReliableSender sender;
  ASSERT_EQ(sender.load_message(counting_bytes(40)), 40u);
  auto run = run_sender(sender, [](const Bytes&) { return kWrittenFull; });
  // The write was taken, yet the other two fragments are held back until the ready event.
  EXPECT_EQ(run.sent.size(), 1u);
  EXPECT_EQ(sender.state(), SState::AwaitingReady);
  // An acknowledgement while waiting (the receiver had the message already) ends the message.
  sender.control_received(Bytes{0x01, 0x00});
  EXPECT_TRUE(run_written(sender).acked);
}

TEST(ReliableSender, AShorterFragmentLengthRestartsTheMessageAndATimeoutKeepsTheLoadedOne) {
  ReliableSender sender;
  sender.set_mtu(100);
  EXPECT_EQ(sender.max_fragment_length(), 100u);
  ASSERT_EQ(sender.load_message(counting_bytes(150)), 150u);
  auto first = run_sender(sender, [](const Bytes&) { return kWrittenFull; });
  ASSERT_EQ(first.sent.size(), 1u);
  EXPECT_EQ(first.sent[0].size(), 100u);
  sender.ready_to_send();
  // The length shrinks in the middle of a message, with one fragment of 100 bytes already out. The
  // rest cannot simply go on in smaller pieces, so the message is cut afresh.
  sender.set_mtu(10);  // clamped to 20
  EXPECT_EQ(sender.max_fragment_length(), 20u);
  auto restarted = run_written(sender);
  ASSERT_FALSE(restarted.sent.empty());
  EXPECT_EQ(restarted.sent[0][0], 0x00) << "the message starts again from its first fragment";
  for (const auto& f : restarted.sent) EXPECT_LE(f.size(), 20u);
  // The retransmission is cut as the message was loaded.
  ASSERT_TRUE(sender.timer_expired(sender.timer_id()));
  auto again = run_written(sender);
  // 150 bytes fit two fragments of up to 100 bytes; at 20 bytes they would take at least eight.
  // The count shows that the retransmission uses the original cut.
  ASSERT_EQ(again.sent.size(), 2u);
  EXPECT_EQ(again.sent[0].size(), 100u);

  // A longer length waits for the next message; so does a shorter one while not sending.
  sender.control_received(Bytes{0x01, 0x00});
  (void)run_written(sender);
  // Nothing is loaded now, so the new length, clamped to 512, holds at once. The next 600 bytes
  // take two fragments, where the old length would need at least thirty.
  sender.set_mtu(600);
  EXPECT_EQ(sender.max_fragment_length(), 512u);
  ASSERT_EQ(sender.load_message(counting_bytes(600)), 600u);
  EXPECT_EQ(run_written(sender).sent.size(), 2u);
}

// Feeds a message's fragments to the receiver and collects what it announces and acknowledges.
struct ReceiverRun {
  std::vector<Bytes> announced;
  std::vector<Bytes> acks;
  bool protocol_error = false;
};

// The receiver's counterpart of run_sender: one answer serves for every acknowledgement of the
// run. A refused acknowledgement is recorded in acks as well, and the loop then stops until the
// test calls ready_to_send.
ReceiverRun run_receiver(ReliableReceiver& receiver, GattSendResult answer = kWritten) {
  ReceiverRun out;
  for (int step = 0; step < 100; ++step) {
    auto action = receiver.run();
    if (auto* a = std::get_if<ReliableReceiver::Announce>(&action)) {
      out.announced.push_back(a->message);
    } else if (auto* ack = std::get_if<ReliableReceiver::SendAck>(&action)) {
      out.acks.emplace_back(ack->ack.begin(), ack->ack.end());
      receiver.ack_result(answer);
    } else if (std::holds_alternative<ReliableReceiver::ProtocolErrorAction>(action)) {
      out.protocol_error = true;
    } else {
      break;
    }
  }
  return out;
}

// Uses the splitter directly instead of a sender, so that a test can choose the message id and
// lose, repeat or mix single fragments.
std::vector<Bytes> fragments_of(const Bytes& data, std::uint8_t id) {
  auto splitter = Splitter::new_small(20, id);
  EXPECT_TRUE(splitter->load_data(data).has_value());
  std::vector<Bytes> out;
  while (auto f = splitter->next_fragment()) out.push_back(std::move(*f));
  return out;
}

TEST(ReliableReceiver, AnnouncesANewMessageOnceAndAcknowledgesARepeatWithItsOwnId) {
  ReliableReceiver receiver;
  for (const auto& f : fragments_of(counting_bytes(40), 0)) receiver.received_data(f);
  auto first = run_receiver(receiver);
  EXPECT_EQ(first.announced, (std::vector<Bytes>{counting_bytes(40)}));
  EXPECT_EQ(first.acks, (std::vector<Bytes>{{0x01, 0x00}}));
  EXPECT_EQ(receiver.expected_id(), 1);

  // The acknowledgement was lost: the same message comes again and is only acknowledged.
  for (const auto& f : fragments_of(counting_bytes(40), 0)) receiver.received_data(f);
  auto repeat = run_receiver(receiver);
  EXPECT_TRUE(repeat.announced.empty());
  // The repeat is answered with its own id 0, not with the expected id 1. A sender ignores an
  // acknowledgement for another id and would go on retransmitting until it failed.
  EXPECT_EQ(repeat.acks, (std::vector<Bytes>{{0x01, 0x00}}));
  EXPECT_EQ(receiver.expected_id(), 1);

  // A malformed fragment drops the partial message without a word.
  auto next = fragments_of(counting_bytes(40, 9), 1);
  receiver.received_data(next[0]);
  receiver.received_data(Bytes{0x00, 0x01});
  receiver.received_data(next[1]);
  receiver.received_data(next[2]);
  EXPECT_TRUE(run_receiver(receiver).announced.empty());
  // Only the first fragment was dropped with the partial message; the two continuations that came
  // after the malformed one were kept. Sending the first fragment again is therefore enough to
  // complete the message.
  receiver.received_data(next[0]);
  EXPECT_EQ(run_receiver(receiver).announced, (std::vector<Bytes>{counting_bytes(40, 9)}));
}

// The first copy of a message lost its first fragment; the second copy completes it on its first
// fragment, and the rest of that copy follows. Those continuations carry no id: taken, they would
// stand in for the lost fragments of the next message and deliver bytes it never had.
TEST(ReliableReceiver, TheRestOfACopyAlreadyTakenNeverEntersTheNextMessage) {
  ReliableReceiver receiver;
  // The two messages start at different byte values, so a fragment of one inside the other would
  // show in the announced bytes.
  const auto first = fragments_of(counting_bytes(50, 0), 0);
  const auto second = fragments_of(counting_bytes(50, 100), 1);
  ASSERT_EQ(first.size(), 3u);
  receiver.received_data(first[1]);
  receiver.received_data(first[2]);
  EXPECT_TRUE(run_receiver(receiver).announced.empty());
  // The receiver runs after each fragment, so message 0 is complete and taken after first[0]. The
  // copies of first[1] and first[2] then arrive while message 1 is expected.
  for (const auto& f : first) {
    receiver.received_data(f);
    (void)run_receiver(receiver);
  }
  // The next message loses its second fragment.
  receiver.received_data(second[0]);
  // Had the copy of first[1] been kept, it would fill the gap between these two and a mixed
  // message would be announced here.
  receiver.received_data(second[2]);
  EXPECT_TRUE(run_receiver(receiver).announced.empty());
  // Its copy brings it whole.
  for (const auto& f : second) receiver.received_data(f);
  EXPECT_EQ(run_receiver(receiver).announced, (std::vector<Bytes>{counting_bytes(50, 100)}));
}

TEST(ReliableReceiver, RefusedAcknowledgementsWaitForReadyAndTheTwentiethFails) {
  struct Case {
    int refusals;
    GattSendResult refusal;
    bool fails;
  };
  for (const Case& c : {Case{19, kRefused, false}, Case{20, kRefused, true}, Case{1, kRefusedForGood, true}}) {
    ReliableReceiver receiver;
    receiver.received_data(fragments_of(counting_bytes(3), 0)[0]);
    auto run = run_receiver(receiver, c.refusal);
    // The message is announced even when its acknowledgement is refused for good: delivery does
    // not wait for the acknowledgement to be written.
    EXPECT_EQ(run.announced.size(), 1u);
    // Counting starts at 1 because the run above already met the first refusal. With 19 refusals
    // the loop adds 18, and the acknowledgement after one more ready event is written.
    for (int i = 1; i < c.refusals && !run.protocol_error; ++i) {
      EXPECT_EQ(receiver.state(), RState::AckAwaitingReady);
      receiver.ready_to_send();
      run = run_receiver(receiver, c.refusal);
    }
    EXPECT_EQ(run.protocol_error, c.fails) << c.refusals;
    if (!c.fails) {
      receiver.ready_to_send();
      EXPECT_EQ(run_receiver(receiver).acks.size(), 1u);
      EXPECT_EQ(receiver.state(), RState::Receiving);
    } else {
      EXPECT_EQ(receiver.state(), RState::Failed);
    }
  }
}

}  // namespace
}  // namespace zelto::transport_ble
