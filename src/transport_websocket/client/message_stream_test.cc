// The message pipe over a stand-in WebSocket whose writes wait for the test: the write buffer
// holds back senders, a message over the bound closes the connection, the two halves work from
// different tasks at once.
#include "transport_websocket/client/message_stream.h"

#include <gtest/gtest.h>

#include "runtime/notify.h"
#include "transport_websocket/client/test_fixture.h"

namespace zelto::transport_websocket::client {
namespace {

// Writes complete only when the test lets them; reads come from what the test queues.
class HeldStream final : public WsStream {
 public:
  // Shared between the stream and the test, because the stream itself is moved into the pipe's I/O
  // task and is out of the test's reach from then on.
  struct State {
    std::mutex mu;
    std::vector<std::vector<std::uint8_t>> written;
    std::optional<std::uint16_t> closed_with;
    // Each finished write uses up one; at zero, write waits at the gate.
    std::size_t writes_allowed = 0;
    runtime::Notify write_gate;
    std::deque<std::optional<WsMessage>> incoming;
    runtime::Notify read_gate;
  };
  explicit HeldStream(std::shared_ptr<State> s, WsLimits limits) : s_(std::move(s)), limits_(limits) {}

  runtime::Task<std::expected<std::optional<WsMessage>, LibraryError>> read() override {
    for (;;) {
      {
        // The lock lives in an inner scope so that it is released before the wait below; held
        // across it, it would keep queue() from adding the message that read waits for.
        std::lock_guard lk(s_->mu);
        if (!s_->incoming.empty()) {
          auto m = std::move(s_->incoming.front());
          s_->incoming.pop_front();
          // A queued nullopt is handed on as it is and plays the end of the stream.
          co_return m;
        }
      }
      co_await s_->read_gate.wait();
    }
  }
  runtime::Task<std::expected<void, LibraryError>> write(WsMessage::Kind,
                                                         std::span<const std::uint8_t> payload) override {
    for (;;) {
      {
        std::lock_guard lk(s_->mu);
        if (s_->writes_allowed > 0) {
          --s_->writes_allowed;
          // The payload is recorded only once a write is allowed, so written() counts finished
          // writes, not started ones.
          s_->written.emplace_back(payload.begin(), payload.end());
          co_return std::expected<void, LibraryError>{};
        }
      }
      co_await s_->write_gate.wait();
    }
  }
  runtime::Task<std::expected<void, LibraryError>> close(std::uint16_t code) override {
    std::lock_guard lk(s_->mu);
    s_->closed_with = code;
    co_return std::expected<void, LibraryError>{};
  }
  void report_control_frames(bool) override {}
  const WsLimits& limits() const noexcept override { return limits_; }

 private:
  std::shared_ptr<State> s_;
  WsLimits limits_;
};

// Members are destroyed in reverse order, so the pipe, with its I/O task, goes before the bed
// whose executor runs that task.
struct PipeBed {
  testing::WsBed bed{testing::IdentityKind::UnitTest};
  std::shared_ptr<HeldStream::State> state = std::make_shared<HeldStream::State>();
  std::unique_ptr<ReplicationWebsocket> pipe;
  explicit PipeBed(WsLimits limits) {
    pipe = ReplicationWebsocket::start(std::make_unique<HeldStream>(state, limits),
                                       *bed.registry.get<utils::TaskExecutor>());
  }
  void allow_writes(std::size_t n) {
    {
      std::lock_guard lk(state->mu);
      // Adds to what is left over, so writes can be allowed before they are attempted.
      state->writes_allowed += n;
    }
    state->write_gate.notify();
  }
  void queue(std::optional<WsMessage> m) {
    {
      std::lock_guard lk(state->mu);
      state->incoming.push_back(std::move(m));
    }
    state->read_gate.notify();
  }
  std::size_t written() {
    std::lock_guard lk(state->mu);
    return state->written.size();
  }
};

WsMessage binary(std::vector<std::uint8_t> bytes) {
  WsMessage m;
  m.kind = WsMessage::Kind::Binary;
  m.bytes = std::move(bytes);
  return m;
}

TEST(ReplicationWebsocket, SendersWaitWhileTheWriteBufferIsFullAndGoOnAsItDrains) {
  PipeBed t(WsLimits{1000, 100});
  std::vector<runtime::JoinHandle<std::expected<void, std::error_code>>> sends;
  // Three messages of 40 bytes fill 120 > 100: the third waits for the first to be written.
  for (int i = 0; i < 3; ++i) {
    sends.push_back(t.bed.vt.spawn("send", t.pipe->send(std::vector<std::uint8_t>(40, static_cast<std::uint8_t>(i)))));
    t.bed.vt.run_until_idle();
  }
  // The first message is already held in write, yet its 40 bytes still count. Two messages take 80
  // of 100, and the 20 left are too few for the third.
  EXPECT_TRUE(sends[0].is_finished());
  EXPECT_TRUE(sends[1].is_finished());
  EXPECT_FALSE(sends[2].is_finished());
  // One finished write returns 40 bytes, leaving 60 free, so the third send is accepted although
  // its message is not yet written.
  t.allow_writes(1);
  t.bed.vt.run_until_idle();
  EXPECT_TRUE(sends[2].is_finished());
  t.allow_writes(2);
  t.bed.vt.run_until_idle();
  EXPECT_EQ(t.written(), 3u);
  std::lock_guard lk(t.state->mu);
  // Each message is filled with its own index, so this also checks that they were written in the
  // order sent.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(t.state->written[i], std::vector<std::uint8_t>(40, static_cast<std::uint8_t>(i)));
}

TEST(ReplicationWebsocket, AMessageOverTheBoundClosesTheConnectionAndLaterSendsFail) {
  PipeBed t(WsLimits{64, 1000});
  // One byte over the bound of 64. The send returns although no write was ever allowed, since an
  // oversized message never reaches the stream.
  auto too_big = t.bed.vt.run(t.pipe->send(std::vector<std::uint8_t>(65, 1)));
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error(), message_too_big_error());
  // Lets the I/O task take the queued close request.
  t.bed.vt.run_until_idle();
  {
    std::lock_guard lk(t.state->mu);
    EXPECT_EQ(t.state->closed_with, std::optional<std::uint16_t>(1009));
  }
  // A single byte is within both limits, so only the recorded failure can make this send fail.
  EXPECT_FALSE(t.bed.vt.run(t.pipe->send({1})).has_value());
  // The reader is gone with the connection: the stream has ended.
  auto end = t.bed.vt.run(t.pipe->receive());
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST(ReplicationWebsocket, ReceivingGoesOnWhileASendWaitsAndTheEndOfTheStreamIsNothing) {
  // Each 10-byte message needs the whole buffer. The first takes it and no write is ever allowed
  // here, so the second stays waiting.
  PipeBed t(WsLimits{1000, 10});
  auto waiting = t.bed.vt.spawn("send", t.pipe->send(std::vector<std::uint8_t>(10, 7)));
  auto blocked = t.bed.vt.spawn("send", t.pipe->send(std::vector<std::uint8_t>(10, 8)));
  t.bed.vt.run_until_idle();
  EXPECT_FALSE(blocked.is_finished());
  t.queue(binary({1, 2}));
  WsMessage text;
  text.kind = WsMessage::Kind::Text;
  text.text = "ignored";
  // Should be skipped, so the next receive has to give the empty binary message queued after it.
  t.queue(text);
  t.queue(binary({}));
  // Ends the read loop, and with it the I/O task, even though the write loop is still stuck in its
  // first write.
  t.queue(std::nullopt);
  auto a = t.bed.vt.run(t.pipe->receive());
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(**a, (std::vector<std::uint8_t>{1, 2}));
  auto b = t.bed.vt.run(t.pipe->receive());
  ASSERT_TRUE(b && *b);
  // An empty message is a present but empty vector, whereas the end of the stream is an absent
  // one.
  EXPECT_TRUE((*b)->empty());
  auto c = t.bed.vt.run(t.pipe->receive());
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->has_value());
  // The send still waiting for room fails instead of waiting for good.
  t.bed.vt.run_until_idle();
  ASSERT_TRUE(blocked.is_finished());
  auto r = blocked.blocking_join();
  // The outer result is that of the join and shows that the task ran to its end; the inner one is
  // the send's own and must be an error.
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

}  // namespace
}  // namespace zelto::transport_websocket::client
