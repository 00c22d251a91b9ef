/*
 * Runs the unified session over scripted halves, so that turn order, readiness tests, timer
 * handling, routing and error wrapping can be seen one by one. A test fills a script through a
 * shared state, drives a session task to its end with `run`, then reads from that state what the
 * half was asked. The earlier tests have a documents half alone; the later ones add a scripted
 * attachment half through `WithAtts`. The state pointer must be copied before the session takes
 * the documents half, because the move leaves the half's own pointer null.
 */
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "logging/test_sink.h"
#include "peer/service/session/unified_session.h"
#include "peer/transfer/session/blob_session_test_support.h"
#include "runtime/runtime.h"
#include "runtime/test_util.h"

namespace zelto::peer::service::session {
namespace {

using sync_docs::error::DocsMachineError;
using sync_docs::message::DisablePayload;
using sync_docs::message::DocMessage;
using sync_docs::message::LimitedText;
using sync_docs::message::UpdateCanceledPayload;
using sync_docs::message::UpdateFileIndex;
using NextDoc = std::expected<std::optional<DocMessage>, DocsMachineError>;

// A doc half that answers from scripts and records what it was asked: the unified session's own
// rules (turn order, readiness test, error wrapping, routing) are what these tests look at.
struct ScriptedDocs {
  struct State {
    // Answers `readiness()` only and is not tied to the outbox: a message can lie there while the
    // half reports itself not ready.
    bool ready = true;
    // What the awaitable `becomes_ready()` gives at once, independent of `ready`; false means that
    // the doc session will never have anything to send.
    bool becomes_ready = true;
    std::deque<NextDoc> outbox;
    std::vector<std::size_t> asked_sizes;
    std::vector<DocMessage> received;
    std::optional<DocsMachineError> receive_error;
  };
  std::shared_ptr<State> s = std::make_shared<State>();

  runtime::Task<bool> becomes_ready() { co_return s->becomes_ready; }
  sync_docs::machine::Readiness readiness() const {
    if (s->ready) return sync_docs::machine::Ready{};
    return sync_docs::machine::NotReady{};
  }
  runtime::Task<NextDoc> get_next_message(std::size_t n) {
    // Recorded before the outbox is looked at, so the list also counts the requests that found
    // nothing.
    s->asked_sizes.push_back(n);
    if (s->outbox.empty()) co_return NextDoc{std::nullopt};
    NextDoc next = std::move(s->outbox.front());
    s->outbox.pop_front();
    co_return next;
  }
  runtime::Task<std::expected<void, DocsMachineError>> receive_message(DocMessage m) {
    // A refused message is not recorded. The error is copied out, so each later receive fails as
    // well until the test resets it.
    if (s->receive_error) co_return std::unexpected(*s->receive_error);
    s->received.push_back(std::move(m));
    co_return std::expected<void, DocsMachineError>{};
  }
};

using Session = BasicUnifiedSyncSession<ScriptedDocs>;

// Records the preference orders it hands out.
class CountingScheduler final : public scheduler::Scheduler {
 public:
  // The counter stays with the test and must outlive the session, which owns this scheduler.
  explicit CountingScheduler(int* calls) : calls_(calls) {}
  scheduler::Preference next() override {
    ++*calls_;
    return inner_.next();
  }

 private:
  int* calls_;
  scheduler::IWRRScheduler inner_;
};

class UnifiedSessionScripted : public ::testing::Test {
 protected:
  // Blocks until the task has finished, so a test never has two operations of one session under
  // way; a wait that nothing ends would hang the test.
  template <class T>
  T run(runtime::Task<T> t) {
    return rt_.block_on(std::move(t));
  }
  runtime::Runtime rt_ = runtime::testing::make_runtime(1);
};

DocMessage disable(std::string_view why) { return DocMessage(DisablePayload{LimitedText(why)}); }

TEST_F(UnifiedSessionScripted, DocsTurnsPassTheSizeAndSkipAMachineThatIsNotReady) {
  ScriptedDocs docs;
  auto state = docs.s;
  int orders = 0;
  // The second argument converts to a scheduler pointer and not to a blob session, so this picks
  // the constructor without an attachment half.
  Session session(std::move(docs), std::make_unique<CountingScheduler>(&orders));
  state->outbox.push_back(NextDoc{disable("a")});
  state->outbox.push_back(NextDoc{disable("b")});

  // Every call consumes one order, whichever machine leads it (the default cycle is D A D D D):
  // the documents machine answers in all five since the attachment half passes its turns.
  auto first = run(session.get_next_message(32768));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, message::UnifiedMessage(disable("a")));
  // This order leads with attachments; with no such half the loop moves on, and the documents
  // machine answers within the same call.
  auto second = run(session.get_next_message(100));
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(**second, message::UnifiedMessage(disable("b")));
  EXPECT_EQ(state->asked_sizes, (std::vector<std::size_t>{32768, 100}));

  // A machine with nothing gives nothing, and the order is still spent.
  auto empty = run(session.get_next_message(7));
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());
  EXPECT_EQ(state->asked_sizes.size(), 3u);

  // Not ready: not even asked, and the order still spent.
  state->ready = false;
  state->outbox.push_back(NextDoc{disable("c")});
  auto idle = run(session.get_next_message(7));
  ASSERT_TRUE(idle.has_value());
  EXPECT_FALSE(idle->has_value());
  EXPECT_EQ(state->asked_sizes.size(), 3u);
  // The session takes an order before it tests any readiness, so four calls cost four orders
  // although the last one asked nobody.
  EXPECT_EQ(orders, 4);
  EXPECT_EQ(state->outbox.size(), 1u);
}

TEST_F(UnifiedSessionScripted, DocsErrorsAreWrappedWithTheirText) {
  ScriptedDocs docs;
  auto state = docs.s;
  Session session(std::move(docs));
  // The failure is the scripted result of a request, so the half has to be ready, as it is by
  // default, for the session to reach it.
  state->outbox.push_back(NextDoc{std::unexpected(DocsMachineError::poisoned())});
  auto r = run(session.get_next_message(10));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Docs);
  EXPECT_EQ(r.error().message(), "Document replication machine failed: State machine is in a poisoned state");

  state->receive_error = DocsMachineError::out_of_order_message("Update while negotiating");
  auto rr = run(session.receive_message(message::UnifiedMessage(disable("x"))));
  ASSERT_FALSE(rr.has_value());
  EXPECT_EQ(rr.error().message(),
            "Document replication machine failed: Message received out of order: Update while negotiating");
  // The session itself goes on: the carrier decides what a failure means.
  state->receive_error.reset();
  EXPECT_TRUE(run(session.receive_message(message::UnifiedMessage(disable("y")))).has_value());
}

TEST_F(UnifiedSessionScripted, ReceivedMessagesGoWhereTheyBelong) {
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Warn);
  logging::ScopedSinks capture(logging::SinkList{sink});
  ScriptedDocs docs;
  auto state = docs.s;
  Session session(std::move(docs));

  const DocMessage canceled(UpdateCanceledPayload{UpdateFileIndex(4)});
  EXPECT_TRUE(run(session.receive_message(message::UnifiedMessage(canceled))).has_value());
  // This message is neither a document nor a blob message, so it falls through both branches and
  // still counts as a success.
  EXPECT_TRUE(run(session.receive_message(message::UnifiedMessage::other())).has_value());
  auto id = *types::AttachmentId::from_bytes(std::vector<std::uint8_t>{0x45, 0x03, 0x01});
  const message::BlobMessage blob(message::AttachmentErrPayload{id, message::AttachmentErrKind::Busy});
  EXPECT_TRUE(run(session.receive_message(message::UnifiedMessage(blob))).has_value());

  EXPECT_EQ(state->received, (std::vector<DocMessage>{canceled}));
  std::vector<std::string> warnings;
  // Filtering by target keeps warnings of other modules out of the comparison. A single entry for
  // three messages also shows that the message of no known kind was dropped without a log line.
  for (const auto& e : sink->events())
    if (e.level == logging::Level::Warn && e.target == kSessionTarget) warnings.push_back(e.message);
  EXPECT_EQ(warnings, (std::vector<std::string>{"Received attachments message on the wrong service: " + blob.debug()}));
}

TEST_F(UnifiedSessionScripted, BecomesReadyGivesTheDocSessionsAnswer) {
  // Without an attachment half the doc session's answer is passed on as it is, and this is the
  // only setup in which `becomes_ready` can give false.
  for (bool answer : {true, false}) {
    ScriptedDocs docs;
    docs.s->becomes_ready = answer;
    Session session(std::move(docs));
    EXPECT_EQ(run(session.becomes_ready()), answer);
  }
}

// ---------------------------------------------------------------- with an attachment half

using transfer::testing::NextBlob;
using transfer::testing::ScriptedBlobSession;

// A different `n` gives a different attachment id, so that tests can tell the messages apart and
// check their order.
message::BlobMessage blob_err(std::uint8_t n) {
  auto id = *types::AttachmentId::from_bytes(std::vector<std::uint8_t>{0x45, 0x03, n});
  return message::BlobMessage(message::AttachmentErrPayload{id, message::AttachmentErrKind::Busy});
}

// The order of the members matters, since they are initialised as declared: `doc_state` copies the
// pointer out of `docs` before `session` moves `docs` away. Afterwards tests must use `doc_state`,
// as `docs.s` is null.
struct WithAtts {
  ScriptedDocs docs;
  std::shared_ptr<ScriptedBlobSession::State> atts = std::make_shared<ScriptedBlobSession::State>();
  std::shared_ptr<ScriptedDocs::State> doc_state = docs.s;
  Session session{std::move(docs), transfer::testing::scripted(atts)};
};

TEST_F(UnifiedSessionScripted, BothMachinesReadyShareTheTurnsFourToOne) {
  WithAtts w;
  // Ten messages on each side for ten calls, so neither half runs dry and only the scheduler
  // decides who sends.
  for (int i = 0; i < 10; ++i) {
    w.doc_state->outbox.push_back(NextDoc{disable("d")});
    w.atts->push(NextBlob{blob_err(static_cast<std::uint8_t>(i))});
  }
  std::string kinds;
  for (int i = 0; i < 10; ++i) {
    auto next = run(w.session.get_next_message(4096));
    ASSERT_TRUE(next.has_value() && next->has_value());
    kinds += (*next)->doc() ? 'D' : 'A';
  }
  // Two cycles of D A D D D. The attachments lead in calls 2 and 7 only, which is why just two
  // sizes are recorded below.
  EXPECT_EQ(kinds, "DADDDDADDD");
  // The size reaches the attachment machine unchanged: the blob session makes its own budget.
  EXPECT_EQ(w.atts->asked_sizes, (std::vector<std::size_t>{4096, 4096}));
}

TEST_F(UnifiedSessionScripted, AnIdleMachinePassesItsTurnsToTheOther) {
  WithAtts w;
  w.doc_state->ready = false;
  for (int i = 0; i < 5; ++i) w.atts->push(NextBlob{blob_err(static_cast<std::uint8_t>(i))});
  // Four of these five orders name documents first. The failed readiness test passes each of them
  // on within the same call, so the ids come out as 0 to 4 with no empty answer between.
  for (int i = 0; i < 5; ++i) {
    auto next = run(w.session.get_next_message(100));
    ASSERT_TRUE(next.has_value() && next->has_value());
    EXPECT_EQ(**next, message::UnifiedMessage(blob_err(static_cast<std::uint8_t>(i))));
  }
  // Without pending work the attachment session is not asked.
  auto none = run(w.session.get_next_message(100));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // Still five after six calls: `has_pending_work` is tested first and spares the request.
  EXPECT_EQ(w.atts->asked_sizes.size(), 5u);
}

TEST_F(UnifiedSessionScripted, AttachmentMessagesAndFailuresGoThroughTheAttachmentHalf) {
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Warn);
  logging::ScopedSinks capture(logging::SinkList{sink});
  WithAtts w;
  EXPECT_TRUE(run(w.session.receive_message(message::UnifiedMessage(blob_err(1)))).has_value());
  EXPECT_EQ(w.atts->received, std::vector<message::BlobMessage>{blob_err(1)});
  // The warning about the wrong service belongs to sessions without an attachment half, so nothing
  // may be logged here.
  EXPECT_TRUE(sink->events().empty());

  w.atts->receive_error = attachments::AttachmentPeerError::token_never_issued(5);
  auto refused = run(w.session.receive_message(message::UnifiedMessage(blob_err(2))));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Error::Kind::Attachments);
  EXPECT_EQ(refused.error().message(),
            "Attachment replication machine failed: " + attachments::AttachmentPeerError::token_never_issued(5).message());

  // Receiving spends no order, so the next request is the first one and names documents first; as
  // that half is not ready, the same call goes on to the failing attachment half.
  w.doc_state->ready = false;
  w.atts->push(NextBlob{std::unexpected(attachments::AttachmentPeerError::data_sync_disabled())});
  auto failed = run(w.session.get_next_message(100));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "Attachment replication machine failed: Attachment blob sessions have been disabled by "
            "`DATA_SYNC_ENABLED = false` system parameter");
}

TEST_F(UnifiedSessionScripted, TheAttachmentTimersAreDrivenByTheUnifiedSession) {
  WithAtts w;
  w.doc_state->ready = false;
  w.doc_state->becomes_ready = false;  // the doc session will never have anything
  // A due timer makes the session ready although neither machine has a message ...
  w.atts->set_timer_due();
  // The doc half answers false, which is remembered, and its branch then parks; the wait goes
  // round again until the timer branch completes. The due mark outlives this call, and the next
  // request for a message clears it.
  EXPECT_TRUE(run(w.session.becomes_ready()));
  // ... and the next request handles it before asking the machines.
  auto none = run(w.session.get_next_message(100));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(w.atts->timer_polls, 1);
  EXPECT_FALSE(w.atts->timer_due);

  // With the doc session done for good, readiness still comes from the attachment half.
  w.atts->set_pending(true);
  EXPECT_TRUE(run(w.session.becomes_ready()));

  w.atts->timer_error = attachments::AttachmentPeerError::token_never_issued(1);
  // A failing timer poll ends the request before either machine is asked, even with attachment
  // work pending, and is reported as an attachments error.
  auto failed = run(w.session.get_next_message(100));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), Error::Kind::Attachments);
}

}  // namespace
}  // namespace zelto::peer::service::session
