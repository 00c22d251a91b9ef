/*
 * Runs a PeerBlobSession over a scripted peer and checks what the session adds around it: the
 * chunk budget, the pending-work gate, the timer loop, the data-sync switch and the lasting failed
 * state. Peer and fixture share one State, so a test loads answers before a call and reads the
 * records afterwards, although the session owns the peer. The fixture keeps the sending end of the
 * switch and can flip it between calls. Each session coroutine is driven to its end by block_on
 * before the test looks at any result.
 */
#include "peer/transfer/session/blob_session.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "runtime/runtime.h"
#include "runtime/test_util.h"

namespace zelto::peer::transfer {
namespace blob_session_test {

using NextMessage = std::expected<std::optional<BlobMessage>, AttachmentPeerError>;

struct Checker {
  int id = 0;
};

// A transfer peer that answers from scripts and records what the session asked of it.
struct ScriptedPeer {
  struct State {
    // True from the start, so get_next_message reaches the outbox unless a test clears it.
    bool pending = true;
    std::deque<NextMessage> outbox;
    std::vector<std::size_t> budgets;
    std::vector<BlobMessage> received;
    std::vector<int> checkers;
    int due_timers = 0;
    int timer_polls = 0;
    std::optional<AttachmentPeerError> timer_error;
  };
  std::shared_ptr<State> s = std::make_shared<State>();

  runtime::Task<void> wait_ready() { co_return; }
  runtime::Task<void> wait_timer() { co_return; }
  bool has_pending_work() const { return s->pending; }
  bool check_ready() { return s->pending; }
  void notify_on(const runtime::Notify&) {}
  std::optional<time::Instant> next_deadline() const { return std::nullopt; }
  runtime::Task<std::expected<bool, AttachmentPeerError>> poll_timers() {
    ++s->timer_polls;
    // Tested before the timer count and never cleared, so once set every later poll fails, even
    // with no timer due.
    if (s->timer_error) co_return std::unexpected(*s->timer_error);
    // False is what ends the session's poll loop; true makes it ask again.
    if (s->due_timers == 0) co_return false;
    --s->due_timers;
    co_return true;
  }
  runtime::Task<NextMessage> next_message(std::size_t budget) {
    s->budgets.push_back(budget);
    // An empty outbox is a success without a message, which leaves the session usable, unlike a
    // scripted error.
    if (s->outbox.empty()) co_return NextMessage{std::nullopt};
    NextMessage next = std::move(s->outbox.front());
    s->outbox.pop_front();
    co_return next;
  }
  runtime::Task<std::expected<void, AttachmentPeerError>> receive_message(BlobMessage m, const Checker& c) {
    s->received.push_back(std::move(m));
    s->checkers.push_back(c.id);
    co_return std::expected<void, AttachmentPeerError>{};
  }
};

static_assert(TransferPeer<ScriptedPeer, Checker>);

using Session = PeerBlobSession<std::unique_ptr<ScriptedPeer>, Checker>;

// Each call builds an equal message, so a test can compare what came through with a fresh one.
BlobMessage busy() {
  auto id = *types::AttachmentId::from_bytes(std::vector<std::uint8_t>{0x45, 0x03, 0x01});
  return BlobMessage(message::AttachmentErrPayload{id, message::AttachmentErrorKind::Busy});
}

class BlobSessionTest : public ::testing::Test {
 protected:
  BlobSessionTest() {
    auto peer = std::make_unique<ScriptedPeer>();
    // Taken before the peer is moved into the session; afterwards the fixture has no other way to
    // its records.
    state_ = peer->s;
    session_.emplace(std::move(peer), Checker{42}, sync_rx_, SessionPeers{"local", "remote"});
  }
  template <class T>
  T run(runtime::Task<T> t) {
    return rt_.block_on(std::move(t));
  }

  runtime::Runtime rt_ = runtime::testing::make_runtime(1);
  // Only the sender is kept from the new channel; the receiver comes from subscribing to it, so
  // the sender must be declared first. The switch starts enabled.
  runtime::watch::Sender<bool> sync_tx_ = runtime::watch::channel<bool>(true).first;
  runtime::watch::Receiver<bool> sync_rx_ = sync_tx_.subscribe();
  std::shared_ptr<ScriptedPeer::State> state_;
  // Declared last and so destroyed first, while the runtime and the switch still exist. Optional
  // because the constructor body builds it once the peer's state has been saved.
  std::optional<Session> session_;
};

TEST(BlobSessionBudget, IsTheSendSizeLessTheEnvelopeWithAKilobyteFloor) {
  struct Case {
    std::size_t send_size;
    std::size_t budget;
  };
  // Up to 1024 the floor decides: 1023 is raised to 1024, less 256 gives 768. From 1025 on the
  // send size itself counts, giving 769, and 16384 gives 16128.
  for (Case c : {Case{0, 768}, Case{500, 768}, Case{1023, 768}, Case{1024, 768}, Case{1025, 769},
                 Case{16384, 16128}}) {
    EXPECT_EQ(chunk_budget(c.send_size), c.budget) << c.send_size;
  }
}

TEST_F(BlobSessionTest, AsksThePeerWithTheBudgetAndPassesItsAnswer) {
  state_->outbox.push_back(NextMessage{busy()});
  auto first = run(session_->get_next_message(500));
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, busy());
  // The outbox is empty by now but pending is still true, so the peer is asked again and a second
  // budget is recorded.
  auto none = run(session_->get_next_message(16384));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(state_->budgets, (std::vector<std::size_t>{768, 16128}));

  // Received messages reach the peer with the session's checker.
  EXPECT_TRUE(run(session_->receive_message(busy())).has_value());
  EXPECT_EQ(state_->received, std::vector<BlobMessage>{busy()});
  EXPECT_EQ(state_->checkers, std::vector<int>{42});
}

// The gate sits before the session's first log line and before the peer's next_message, so an idle
// carrier may call this often without filling the log.
TEST_F(BlobSessionTest, WithoutPendingWorkThePeerIsNotAskedAndNothingIsLogged) {
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Trace);
  logging::ScopedSinks capture(logging::SinkList{sink});
  state_->pending = false;
  state_->due_timers = 3;  // overdue timers wait for poll_timers
  auto none = run(session_->get_next_message(4096));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(state_->budgets.empty());
  EXPECT_EQ(state_->timer_polls, 0);
  // Only the session's own target is checked; events from other targets may appear in the sink.
  for (const auto& e : sink->events()) EXPECT_NE(e.target, kSessionTarget) << e.message;
}

TEST_F(BlobSessionTest, PollTimersHandlesEveryDueTimerAndPassesAFailure) {
  state_->due_timers = 3;
  EXPECT_TRUE(run(session_->poll_timers()).has_value());
  EXPECT_EQ(state_->timer_polls, 4);  // three handled, then one that found none
  // No timer is due any more, yet the next poll fails because the scripted error is looked at
  // first.
  state_->timer_error = AttachmentPeerError::token_never_issued(9);
  auto failed = run(session_->poll_timers());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), AttachmentPeerError::token_never_issued(9).message());
}

TEST_F(BlobSessionTest, DisabledDataSyncRefusesBothWaysAndOnlyASendStepFails) {
  sync_tx_.send_replace(false);
  const std::string text =
      "Attachment blob sessions have been disabled by `DATA_SYNC_ENABLED = false` system parameter";

  // Receiving: refused and dropped, the session goes on.
  auto refused = run(session_->receive_message(busy()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), text);
  // The switch is read before the message is handed on, so the peer never saw it.
  EXPECT_TRUE(state_->received.empty());
  EXPECT_FALSE(session_->failed());
  // Turning the switch back on is enough for receiving, since a refused receive does not set the
  // failed flag.
  sync_tx_.send_replace(true);
  EXPECT_TRUE(run(session_->receive_message(busy())).has_value());
  EXPECT_EQ(state_->received.size(), 1u);

  // Sending: refused, and the session is failed for good.
  sync_tx_.send_replace(false);
  auto send = run(session_->get_next_message(1024));
  ASSERT_FALSE(send.has_value());
  EXPECT_EQ(send.error().message(), text);
  EXPECT_TRUE(session_->failed());
  // The refusal comes before the peer is asked, so no budget was recorded and no outbox entry was
  // used up.
  EXPECT_TRUE(state_->budgets.empty());
}

TEST_F(BlobSessionTest, AFailedSendStepLeavesTheSessionFailed) {
  // The error comes from the peer itself here, with the switch on, which is the other way into the
  // failed state.
  state_->outbox.push_back(NextMessage{std::unexpected(AttachmentPeerError::token_never_issued(3))});
  auto failed = run(session_->get_next_message(2048));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(session_->failed());
  // Using a failed session is a fault of its carrier.
  EXPECT_DEATH((void)run(session_->get_next_message(2048)), "failed");
}

}  // namespace blob_session_test
}  // namespace zelto::peer::transfer
