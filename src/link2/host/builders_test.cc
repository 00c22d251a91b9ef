/*
 * Drives the acceptor and connection builders against a scripted endpoint and checks what they
 * pass on and what they report back. The endpoint answers inside `connect` and holds both ends of
 * a command channel, so the commands posted by a stream or by a cancel can be read back without a
 * real connection. The last two tests cover the ownership rule of the connection handle and the
 * wait for a send's final status.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link2/connection/command.h"
#include "link2/host/builders.h"
#include "link2/host/connection_handle.h"
#include "link2/host/stream.h"
#include "link2/host/stream_candidate.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/test_util.h"

namespace zelto::link2::host {
namespace {

using connection::ConnectionCommand;

// An endpoint that answers a connect at once, as scripted.
struct ScriptedEndpoint final : IEndpoint {
  enum class Answer { Accept, Reject, Drop };
  Answer answer = Answer::Accept;
  int binds = 0;
  int connects = 0;
  std::string last_topic;
  // Starts as the opposite of the expected default, so a later Reliable shows that the builder
  // passed it.
  Reliability last_reliability = Reliability::Unreliable;
  std::shared_ptr<CancelableConnectionHandle> handle = CancelableConnectionHandle::create();
  connection::CommandSender commands;
  connection::CommandReceiver received;

  // Delegates so that one channel supplies both members: `commands` is the sending end and
  // `received` the receiving end of the same queue.
  ScriptedEndpoint() : ScriptedEndpoint(runtime::mpsc::unbounded_channel<ConnectionCommand>()) {}
  explicit ScriptedEndpoint(std::pair<connection::CommandSender, connection::CommandReceiver> ch)
      : commands(std::move(ch.first)), received(std::move(ch.second)) {}

  // Fails even for a good topic, with InternalError, which tells a bind that reached the endpoint
  // from one the builder refused with InvalidTopic.
  BindResult bind_topic(std::string_view topic, Reliability reliability, CandidateCallback) override {
    ++binds;
    last_topic = topic;
    last_reliability = reliability;
    return std::unexpected(BindError::InternalError);  // what the builder passes on
  }
  // The result is delivered before the handle is returned, so the builder has to cope with an
  // answer that comes ahead of its handle.
  std::shared_ptr<IConnectionHandle> connect(ConnectTarget, std::string_view topic, Reliability reliability, bool,
                                             std::uint32_t, ResultCallback on_result,
                                             std::optional<Payload>) override {
    ++connects;
    last_topic = topic;
    last_reliability = reliability;
    switch (answer) {
      case Answer::Accept:
        // Binding the handle to the channel makes a later cancel show up as a command in
        // `received`.
        handle->start(commands, 0, reliability);
        on_result(std::make_shared<ConcreteStreamCandidate>(
            0, connection::OpenStep::ReliableAfterAnswer, commands, base::PeerPubkey(std::vector<std::uint8_t>(33, 1)),
            *Topic::try_from(topic), reliability, make_size_cell(kReliableFrameBudget), nullptr));
        break;
      case Answer::Reject:
        on_result(std::unexpected(ConnectionError::ConnectionRejected));
        break;
      case Answer::Drop:
        break;  // the callback goes unanswered
    }
    return handle;
  }
  std::uint64_t type_id() const override { return 0; }
};

TEST(AcceptorBuilder, BindsOnlyAValidTopicReliableUnlessSaid) {
  auto e = std::make_shared<ScriptedEndpoint>();
  // The hyphen is outside the topic alphabet, so the builder answers by itself and the bind count
  // stays 0.
  EXPECT_EQ(bind_topic(e, "a-b").finish(CandidateCallback{}).error(), BindError::InvalidTopic);
  EXPECT_EQ(e->binds, 0);
  EXPECT_EQ(bind_topic(e, "__babel_l2").finish(CandidateCallback{}).error(), BindError::InternalError);
  EXPECT_EQ(e->last_topic, "__babel_l2");
  EXPECT_EQ(e->last_reliability, Reliability::Reliable);
  (void)bind_topic(e, "x").reliability(Reliability::Unreliable).finish(CandidateCallback{});
  EXPECT_EQ(e->last_reliability, Reliability::Unreliable);
}

TEST(ConnectionBuilder, AnswersWithTheOpenedStreamOrTheReason) {
  auto rt = runtime::testing::make_runtime();
  // `connects` tells apart the two sources of an error: the bad topic fails with 0 connects, the
  // other failures come after 1.
  struct Case {
    ScriptedEndpoint::Answer answer;
    std::string topic;
    std::optional<ConnectionError> error;
    int connects;
  } cases[] = {
      {ScriptedEndpoint::Answer::Accept, "chat", std::nullopt, 1},
      {ScriptedEndpoint::Answer::Reject, "chat", ConnectionError::ConnectionRejected, 1},
      {ScriptedEndpoint::Answer::Drop, "chat", ConnectionError::InternalError, 1},
      {ScriptedEndpoint::Answer::Accept, "bad-topic", ConnectionError::InvalidTopic, 0},
  };
  for (const auto& c : cases) {
    auto e = std::make_shared<ScriptedEndpoint>();
    e->answer = c.answer;
    auto [tx, rx] = runtime::mpsc::unbounded_channel<SharedBytes>();
    // Under Drop, `connect` destroys the callback uncalled; the wait must still end, with
    // InternalError.
    auto got = rt.block_on(ConnectionBuilder(e, base::PeerPubkey(std::vector<std::uint8_t>(33, 2)), c.topic)
                               .on_message(tx)
                               .finish_async());
    EXPECT_EQ(e->connects, c.connects) << c.topic;
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)->topic().view(), "chat");
    // The stream was opened with a handler that feeds the builder's channel.
    auto open = e->received.try_recv();
    ASSERT_TRUE(open.has_value());
    auto& o = std::get<ConnectionCommand::Open>(open->kind);
    ASSERT_TRUE(o.on_datagram.has_value());
    (*o.on_datagram)(std::vector<std::uint8_t>{1, 2});
    auto msg = rx.try_recv();
    ASSERT_TRUE(msg.has_value());
    // The first star opens the optional, the second the shared buffer.
    EXPECT_EQ(**msg, (std::vector<std::uint8_t>{1, 2}));
    // Answered: the handle was detached, not cancelled.
    EXPECT_FALSE(e->received.try_recv().has_value());
  }
}

TEST(ConnectionHandle, CancelsOnDropUnlessDetached) {
  // Counts through a pointer because the object dies with its handle, before the count is read.
  struct Counting final : IConnectionHandle {
    int* cancels;
    explicit Counting(int* c) : cancels(c) {}
    void cancel() override { ++*cancels; }
  };
  int cancels = 0;
  { ConnectionHandle h(std::make_shared<Counting>(&cancels)); }
  EXPECT_EQ(cancels, 1);
  {
    ConnectionHandle h(std::make_shared<Counting>(&cancels));
    std::move(h).detach();
  }
  EXPECT_EQ(cancels, 1);
  {
    ConnectionHandle a(std::make_shared<Counting>(&cancels));
    a = ConnectionHandle::noop();  // the replaced one is cancelled
  }
  EXPECT_EQ(cancels, 2);
}

TEST(FinalStatus, ResolvesOnceTheHandleLeavesPending) {
  auto rt = runtime::testing::make_runtime();
  struct Case {
    std::optional<SendStatus> before;  // set before waiting
    SendStatus expected;
  } cases[] = {{SendStatus::Sent, SendStatus::Sent}, {SendStatus::Failed, SendStatus::Failed}, {std::nullopt, SendStatus::Cancelled}};
  for (const auto& c : cases) {
    auto h = ConcreteSendHandle::create();
    if (c.before) h->set_status(*c.before);
    auto waiting = rt.handle().spawn("final_status", final_status(h));
    // The spawned task may not have run yet, so the cancel may come before or after it starts
    // waiting; both orders must give Cancelled.
    if (!c.before) h->cancel();
    auto got = rt.block_on(waiting.join());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.expected);
  }
}

}  // namespace
}  // namespace zelto::link2::host
