// The session machine between two peers: its states and transitions, what it does around every
// state call (the data_sync_enabled check, the error counters, poisoning) and its readiness.
#include "sync_docs/machine/docs_machine.h"

#include <gtest/gtest.h>

#include "sync_docs/machine/machine_test_support.h"

namespace zelto::sync_docs::machine {
namespace {

using message::DocMessage;
using protocol::ProtocolVersion;
using testing::LogCapture;
using testing::MachinePair;
using testing::MetricsCapture;

// An Ack that names no index and carries no directives. At V27, which the tests here use
// throughout, it has nothing to report, so an established session accepts it without a change of
// state; in Negotiating it counts as the remote's first Progress.
DocMessage ack_none() { return DocMessage(message::ProgressPayload{message::AckPayload{}, {}}); }

// Builds a chunk whose `size` bytes are all 7, for cases where the index, offset or declared total
// settles the outcome: chunk(0, 0, 10, 10) is a 10-byte file in a single chunk. A failed EXPECT
// does not stop the function and the result is dereferenced next, so the arguments must be ones
// try_new accepts.
DocMessage chunk(std::uint64_t index, std::uint64_t offset, std::uint64_t total, std::size_t size) {
  auto p = message::UpdatePayload::try_new(message::UpdateFileIndex(index), offset, total,
                                           message::ChunkBytes(std::vector<std::uint8_t>(size, 7)));
  EXPECT_TRUE(p.has_value());
  return DocMessage(std::move(*p));
}

// A peer leaves Negotiating once it has both sent its own Progress and received the other's. B
// sends first in both rounds; what varies is whether A sends before or after it receives.
TEST(MachineLifecycle, NegotiatesInEitherOrderOfTheFirstProgress) {
  for (bool send_first : {true, false}) {
    SCOPED_TRACE(send_first ? "our Progress first" : "the remote's Progress first");
    // Created before the pair, so that it also sees what the machines log while they start.
    LogCapture logs;
    MachinePair pair(ProtocolVersion::V27);
    pair.start();
    ASSERT_TRUE(pair.a.machine && pair.b.machine);
    EXPECT_TRUE(logs.has("Initial state set to 'Negotiating'"));
    EXPECT_EQ(pair.a.state(), "Negotiating");
    EXPECT_TRUE(is_ready(pair.a.machine->readiness()));

    auto from_b = pair.b.next();
    ASSERT_TRUE(from_b && *from_b);
    ASSERT_NE((*from_b)->get_if<message::ProgressPayload>(), nullptr);
    // Having sent its Progress, B only waits for A's.
    EXPECT_EQ(pair.b.machine->readiness(), Readiness(NotReady{std::nullopt, WaitKind::AwaitMessage}));
    if (send_first) {
      auto from_a = pair.a.next();
      ASSERT_TRUE(from_a && *from_a);
      // A has sent but not received, so only half of the negotiation is done.
      EXPECT_EQ(pair.a.state(), "Negotiating");
      ASSERT_TRUE(pair.a.receive(std::move(**from_b)));
      ASSERT_TRUE(pair.b.receive(std::move(**from_a)));
    } else {
      ASSERT_TRUE(pair.a.receive(std::move(**from_b)));
      EXPECT_EQ(pair.a.state(), "Negotiating");
      // The second half completes on the send: the Progress is the first message of Syncing.
      auto from_a = pair.a.next();
      ASSERT_TRUE(from_a && *from_a);
      ASSERT_NE((*from_a)->get_if<message::ProgressPayload>(), nullptr);
      ASSERT_TRUE(pair.b.receive(std::move(**from_a)));
    }
    EXPECT_EQ(pair.a.state(), "Syncing");
    EXPECT_EQ(pair.b.state(), "Syncing");
    // Both peers log into the same capture, so 2 means one transition each.
    EXPECT_EQ(logs.count("State transitioning from 'Negotiating' to 'Syncing'"), 2u);
  }
}

// Only B subscribes, and the document is written before the machines start, so it has to arrive
// without any documents event being passed to A.
TEST(MachineLifecycle, DocumentsReachTheOtherPeer) {
  MachinePair pair(ProtocolVersion::V27);
  pair.subs_b.subscribe("cars");
  pair.peers.a.put("cars", "\"one\"", R"({"make":"a"})");
  pair.start();
  pair.negotiate();
  pair.settle();
  EXPECT_EQ(pair.peers.b.dump({"cars"}), pair.peers.a.dump({"cars"}));
  // Two empty dumps would also be equal; this makes sure that the document really arrived.
  EXPECT_EQ(pair.peers.b.dump({"cars"})["cars"].size(), 1u);
}

// Being switched off must not look like a failed state call: the calls return an error, but the
// machine is not poisoned, keeps its state and counts nothing.
TEST(MachineDataSyncParameter, SwitchedOffFailsEveryCallWithoutChangingTheState) {
  MetricsCapture metrics;
  MachinePair pair(ProtocolVersion::V27);
  pair.start();
  pair.negotiate();
  // Set after the negotiation and on A's instance alone, which shows that the parameter is read
  // again at each call and not just when the machine is created.
  pair.peers.a.inst.set("data_sync_enabled", false);
  const std::string text = "Doc sync sessions have been disabled by `data_sync_enabled = false` system parameter";
  auto r = pair.a.receive(ack_none());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), text);
  auto n = pair.a.next();
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), text);
  EXPECT_EQ(pair.a.state(), "Syncing");
  EXPECT_FALSE(pair.a.machine->is_failed());
  EXPECT_TRUE(metrics.matching("session_errors").empty());
  // Switched on again, the same session goes on.
  pair.peers.a.inst.set("data_sync_enabled", true);
  EXPECT_TRUE(pair.a.receive(ack_none()).has_value());
  EXPECT_EQ(pair.a.state(), "Syncing");
}

// A failed state call: counted once under its label, then the machine is Errored for good,
// ready (so its owner looks and stops), and answers Poisoned.
TEST(MachineErrors, FailedCallCountsItsLabelAndPoisonsTheMachine) {
  // For the syncing case `failing` is only a filler, replaced in the loop, because the real chunk
  // depends on the index and sizes B chooses. An empty `text` skips the comparison of the message.
  struct Case {
    const char* name;
    bool syncing;                     // negotiate first
    std::vector<DocMessage> before;   // accepted first
    DocMessage failing;
    std::string label;
    std::string text;
  };
  std::vector<Case> cases;
  // The first Progress is accepted as the remote's half of the negotiation. A has not sent its own
  // yet, so the second one still finds it in Negotiating.
  cases.push_back({"second Progress in Negotiating", false, {ack_none()}, ack_none(), "out_of_order_message",
                   "Message received out of order: Progress"});
  cases.push_back({"Update in Negotiating", false, {}, chunk(0, 0, 10, 10), "out_of_order_message",
                   "Message received out of order: Update"});
  cases.push_back({"UpdateCanceled in Negotiating", false, {}, DocMessage(message::UpdateCanceledPayload{}),
                   "out_of_order_message", "Message received out of order: UpdateCanceled"});
  cases.push_back({"unexpected failure in Syncing", true, {}, ack_none(), "unexpected", ""});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The captures live for one case, so the counts below start from zero each time.
    MetricsCapture metrics;
    LogCapture logs;
    MachinePair pair(ProtocolVersion::V27);
    pair.start();
    if (c.syncing) {
      // The active file's declared size changes between two chunks of B's first file.
      pair.negotiate();
      // The budget of 4 keeps the first chunk shorter than the file, so A still has the file open
      // when the bad chunk follows.
      auto first = pair.b.next(4);
      ASSERT_TRUE(first && *first);
      const auto* u = (*first)->get_if<message::UpdatePayload>();
      ASSERT_NE(u, nullptr) << (*first)->debug();
      ASSERT_LT(u->data().size(), u->total_size());
      // Index and offset continue the file correctly and only the total differs: after 4 of T
      // bytes, this is one byte at offset 4 that declares T + 1. It has to be built before the
      // move below, since `u` points into `first`.
      c.failing = chunk(u->index().value(), u->data().size(), u->total_size() + 1, 1);
      ASSERT_TRUE(pair.a.receive(std::move(**first)));
    }
    for (auto& m : c.before) ASSERT_TRUE(pair.a.receive(std::move(m)));
    auto r = pair.a.receive(std::move(c.failing));
    ASSERT_FALSE(r.has_value());
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().message(), c.text);
    }
    // Compares the whole list, so a second increment or another label on the receive counter would
    // fail too.
    EXPECT_EQ(metrics.matching("zelto.replication.session_errors_recv"),
              std::vector<std::string>{"counter_increment zelto.replication.session_errors_recv{error_type=\"" + c.label +
                                       "\"} 1"});
    EXPECT_TRUE(logs.has("State transitioning to 'Errored'"));
    EXPECT_TRUE(pair.a.machine->is_failed());
    EXPECT_TRUE(is_ready(pair.a.machine->readiness()));
    // Later calls get the Poisoned error, not the one that caused the failure.
    auto again = pair.a.receive(ack_none());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "State machine is in a poisoned state");
    auto next = pair.a.next();
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().kind(), error::DocsMachineError::Kind::Poisoned);
    // An event returns no result, so the log line is the only sign that it was refused.
    pair.a.machine->receive_event(wakeup::DbChange{1, time::Instant::now()});
    EXPECT_TRUE(logs.has("DocsMachine invoked while in failed state: Poisoned"));
    // Only the first failure counts.
    EXPECT_EQ(metrics.matching("session_errors").size(), 1u);
  }
}

// First A is idle, and an event turns it from waiting to ready with `activation` set. Then A has
// an unacknowledged file out, and the same kind of event must leave its readiness as it was.
TEST(MachineEvents, AnEventWakesOnlyAnIdleOutboundSide) {
  MachinePair pair(ProtocolVersion::V27);
  pair.subs_b.subscribe("cars");
  pair.start();
  pair.negotiate();
  pair.settle();
  auto idle = pair.a.machine->readiness();
  ASSERT_FALSE(is_ready(idle)) << pair.a.machine->debug();
  pair.a.machine->receive_event(wakeup::DbChange{1, time::Instant::now()});
  auto woken = pair.a.machine->readiness();
  ASSERT_TRUE(is_ready(woken)) << pair.a.machine->debug();
  EXPECT_TRUE(std::get<Ready>(woken).activation);

  // Busy with a file whose acknowledgement is still out: an event changes nothing.
  pair.peers.a.put("cars", "\"one\"", R"({"make":"a"})");
  // The messages taken from here on are never handed to B, so no acknowledgement can come back and
  // A stays busy.
  auto sent = pair.a.next();
  ASSERT_TRUE(sent && *sent);
  ASSERT_NE((*sent)->get_if<message::UpdatePayload>(), nullptr) << (*sent)->debug();
  // Sends whatever else A has until it can only wait for B. Each ready state must yield a message,
  // so a machine that is ready with nothing to send fails the test instead of looping forever.
  while (is_ready(pair.a.machine->readiness())) {
    auto more = pair.a.next();
    ASSERT_TRUE(more && *more);
  }
  const auto busy = pair.a.machine->readiness();
  EXPECT_EQ(busy, Readiness(NotReady{std::nullopt, WaitKind::AwaitMessage}));
  pair.a.machine->receive_event(wakeup::DbChange{2, time::Instant::now()});
  EXPECT_EQ(pair.a.machine->readiness(), busy);
}

// Disabled is terminal but, unlike Errored, not a failure: calls succeed and simply do nothing.
// The second round checks that the calls of the first one changed nothing.
TEST(MachineTerminal, DisabledNeverBecomesReadyAgain) {
  MachinePair pair(ProtocolVersion::V27);
  pair.start();
  pair.negotiate();
  ASSERT_TRUE(pair.a.receive(DocMessage(message::DisablePayload{message::LimitedText("remote says stop")})));
  EXPECT_EQ(pair.a.state(), "Disabled");
  EXPECT_FALSE(pair.a.machine->is_active_state());
  // A remote's Disable is not echoed: nothing to send, now or later.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(pair.a.machine->readiness(), Readiness(NotReady{std::nullopt, WaitKind::AwaitMessage}));
    auto n = pair.a.next();
    // Two layers: the call itself succeeds, and the optional inside it holds no message.
    ASSERT_TRUE(n.has_value());
    EXPECT_FALSE(n->has_value());
    EXPECT_TRUE(pair.a.receive(ack_none()).has_value());
    EXPECT_EQ(pair.a.state(), "Disabled");
  }
  EXPECT_EQ(pair.a.machine->transport_label(), "unknown");
}

// B resets for a local cause, settling carries the reset to A, which then resets as well, and both
// return to Syncing.
TEST(MachineReset, ResetRunsItsEntryOnceAndSyncingNone) {
  MetricsCapture metrics;
  LogCapture logs;
  MachinePair pair(ProtocolVersion::V27);
  pair.start();
  pair.negotiate();
  pair.settle();
  // B resets on its own: an Update of an index A never announced.
  ASSERT_TRUE(pair.b.receive(chunk(0xFFFF'FFFF'FFFF'FFFFull, 0, 10, 10)).has_value());
  // The unknown index does not fail the call, so the machine is not poisoned; it moves to
  // Resetting, from where the session can recover.
  EXPECT_EQ(pair.b.state(), "Resetting");
  pair.settle();
  EXPECT_EQ(pair.a.state(), "Syncing");
  EXPECT_EQ(pair.b.state(), "Syncing");
  EXPECT_EQ(logs.count("State transitioning from 'Syncing' to 'Resetting'"), 2u);
  EXPECT_EQ(logs.count("State transitioning from 'Resetting' to 'Syncing'"), 2u);
  // One entry per side: B's local cause and A's remote one.
  EXPECT_EQ(metrics.matching("zelto.replication.session_resets").size(), 2u);
  EXPECT_EQ(metrics.matching("session_resets{cause=\"unexpected_update_index\"}").size(), 1u);
  EXPECT_EQ(metrics.matching("session_resets{cause=\"remote_reset\"}").size(), 1u);
}

}  // namespace
}  // namespace zelto::sync_docs::machine
