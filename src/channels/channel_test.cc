#include "channels/channel.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "channels/channel_pump.h"
#include "time/virtual_time.h"

namespace zelto::channels {
namespace {

using auth::identity_data::IdentityData;
using auth::identity_data::IdentityDataFields;

IdentityData identity(std::string app) {
  IdentityDataFields f;
  f.app_name = std::move(app);
  f.site_id = 7;
  std::vector<std::uint8_t> key(33, 2);
  f.pk = base::PeerPubkey(key);
  return IdentityData(std::move(f));
}

// The connection side of one channel: the ends the channel layer keeps.
struct ConnectionSide {
  std::optional<runtime::mpsc::Sender<Inbound>> inbound;
  runtime::mpsc::Receiver<Outbound> outbound;
  std::optional<runtime::watch::Sender<std::uint64_t>> ready_to_send;
  runtime::watch::Sender<std::optional<std::uint64_t>> acknowledged;
  runtime::watch::Sender<std::uint32_t> send_size;
  std::optional<runtime::mpsc::Receiver<CloseNotice>> close_notices;

  // The multiplexer handed the last payload to a physical link.
  void hand_out() { ready_to_send->send_modify([](std::uint64_t& n) { ++n; }); }
};

struct Pair {
  ConnectionSide side;
  std::optional<Channel> channel;
};

// `outbound`, when given, is another channel's connection queue, which the new one shares (the
// new pair's own receiver is then a detached one).
Pair make_pair(std::uint64_t local = 3, std::uint64_t remote = 9,
               std::optional<runtime::mpsc::Sender<Outbound>> outbound = std::nullopt) {
  auto [in_tx, in_rx] = runtime::mpsc::channel<Inbound>(1);
  auto [out_tx, out_rx] = runtime::mpsc::channel<Outbound>(1);
  if (outbound) out_tx = std::move(*outbound);
  auto [ready_tx, ready_rx] = runtime::watch::channel<std::uint64_t>(0);
  auto [ack_tx, ack_rx] = runtime::watch::channel<std::optional<std::uint64_t>>(std::nullopt);
  auto [size_tx, size_rx] = runtime::watch::channel<std::uint32_t>(2048);
  auto [close_tx, close_rx] = runtime::mpsc::unbounded_channel<CloseNotice>();
  Pair p{ConnectionSide{std::move(in_tx), std::move(out_rx), std::nullopt, std::move(ack_tx), std::move(size_tx),
                        std::move(close_rx)},
         std::nullopt};
  p.side.ready_to_send.emplace(std::move(ready_tx));
  p.channel.emplace(ChannelParts{11, local, remote, 4, identity("app"), 15, ProtocolFlags{5, 2}, std::move(in_rx),
                                 std::move(out_tx), std::move(ready_rx), std::move(ack_rx), std::move(size_rx),
                                 std::move(close_tx)});
  return p;
}

// Starts three payloads one after the other, noting each start.
runtime::Task<int> send_three(Channel& c, std::vector<std::uint64_t>& sent) {
  for (int i = 0; i < 3; ++i) {
    auto r = co_await c.ready();
    if (!r) co_return i;
    if (!c.start_send(copy_of("p")).has_value()) co_return i;
    sent.push_back(static_cast<std::uint64_t>(i));
  }
  co_return 3;
}

class ChannelTest : public ::testing::Test {
 protected:
  time::VirtualTime vt_;
};

TEST_F(ChannelTest, CarriesItsIdsAndTheConnectionsCells) {
  auto p = make_pair();
  auto& c = *p.channel;
  EXPECT_EQ(c.global_id(), 11u);
  EXPECT_EQ(c.local_conn_id(), 3u);
  EXPECT_EQ(c.remote_conn_id(), 9u);
  EXPECT_EQ(c.service_id(), 4u);
  EXPECT_EQ(c.protocol_version(), 15u);
  EXPECT_EQ(c.protocol_flags(), (ProtocolFlags{5, 2}));
  EXPECT_EQ(c.remote_identity()->fields().app_name, "app");
  EXPECT_EQ(c.recommended_send_size(), 2048u);
  p.side.send_size.send_replace(65536);
  EXPECT_EQ(c.recommended_send_size(), 65536u);
  EXPECT_EQ(c.acknowledged_sequence(), std::nullopt);
  p.side.acknowledged.send_replace(4);
  EXPECT_EQ(c.acknowledged_sequence(), 4u);
}

TEST_F(ChannelTest, PayloadsAreNumberedAndTheNextWaitsForTheHandOutOfThePrevious) {
  auto p = make_pair();
  auto& c = *p.channel;
  std::vector<std::uint64_t> sent;
  auto sender = vt_.spawn("sender", send_three(c, sent));
  for (std::uint64_t i = 0; i < 3; ++i) {
    vt_.run_until_idle();
    ASSERT_EQ(sent.size(), i + 1);
    auto out = p.side.outbound.try_recv();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->sequence, i);
    EXPECT_EQ(out->local_conn_id, 3u);
    EXPECT_EQ(out->remote_conn_id, 9u);
    // Taking the message out of the queue is not its hand-out: the next payload still waits.
    vt_.run_until_idle();
    EXPECT_EQ(sent.size(), i + 1);
    p.side.hand_out();
  }
  vt_.run_until_idle();
  ASSERT_TRUE(sender.is_finished());
  EXPECT_EQ(*sender.blocking_join(), 3);
}

TEST_F(ChannelTest, FlushWaitsForTheHandOutAndIsReadyAtOnceWithoutAPendingPayload) {
  auto p = make_pair();
  auto& c = *p.channel;
  EXPECT_TRUE(vt_.run(c.flush()).has_value());
  auto flushed = vt_.spawn("flush", c.send(copy_of("x")));
  // Parked for lack of credit: nothing is handed out for a long while.
  vt_.advance(std::chrono::hours(1));
  EXPECT_FALSE(flushed.is_finished());
  p.side.hand_out();
  vt_.run_until_idle();
  ASSERT_TRUE(flushed.is_finished());
  EXPECT_TRUE(flushed.blocking_join()->has_value());
}

TEST_F(ChannelTest, StreamEndsAfterTheBufferedPayloadWhenTheConnectionSideRemovesTheChannel) {
  auto p = make_pair();
  auto& c = *p.channel;
  ASSERT_TRUE(p.side.inbound->try_send(Inbound{copy_of("last"), 0}).has_value());
  ASSERT_TRUE(vt_.run(c.ready()).has_value());
  ASSERT_TRUE(c.start_send(copy_of("mine")).has_value());
  // The entry's removal drops the inbound sender and the ready-to-send cell.
  auto flushed = vt_.spawn("flush", c.flush());
  p.side.inbound.reset();
  p.side.ready_to_send.reset();
  vt_.run_until_idle();
  auto first = vt_.run(c.next());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(to_vector(first->data), std::vector<std::uint8_t>({'l', 'a', 's', 't'}));
  EXPECT_EQ(vt_.run(c.next()), std::nullopt);
  ASSERT_TRUE(flushed.is_finished());
  EXPECT_EQ(*flushed.blocking_join(), std::unexpected(ChannelClosed{}));
  EXPECT_EQ(vt_.run(c.ready()), std::unexpected(ChannelClosed{}));
}

TEST_F(ChannelTest, AGivenUpChannelFailsAPendingFlushInsteadOfWaitingForEver) {
  // The connection side keeps the channel's entry but gives up its ready-to-send cell, as after
  // a compression failure.
  auto p = make_pair();
  auto& c = *p.channel;
  auto sending = vt_.spawn("send", c.send(copy_of("x")));
  vt_.run_until_idle();
  EXPECT_FALSE(sending.is_finished());
  p.side.ready_to_send.reset();
  vt_.run_until_idle();
  ASSERT_TRUE(sending.is_finished());
  EXPECT_EQ(*sending.blocking_join(), std::unexpected(ChannelClosed{}));
}

TEST_F(ChannelTest, CloseWithAPendingPayloadClosesTheSenderOnlyAfterItsHandOut) {
  auto p = make_pair();
  auto& c = *p.channel;
  ASSERT_TRUE(vt_.run(c.ready()).has_value());
  ASSERT_TRUE(c.start_send(copy_of("x")).has_value());
  auto closing = vt_.spawn("close", c.close());
  vt_.run_until_idle();
  EXPECT_FALSE(closing.is_finished());
  ASSERT_TRUE(p.side.outbound.try_recv().has_value());
  p.side.hand_out();
  vt_.run_until_idle();
  ASSERT_TRUE(closing.is_finished());
  EXPECT_TRUE(closing.blocking_join()->has_value());
  EXPECT_EQ(c.start_send(copy_of("y")), std::unexpected(ChannelClosed{}));
  EXPECT_EQ(vt_.run(c.ready()), std::unexpected(ChannelClosed{}));
  // The stream still works.
  ASSERT_TRUE(p.side.inbound->try_send(Inbound{copy_of("in"), 0}).has_value());
  EXPECT_TRUE(vt_.run(c.next()).has_value());
}

TEST_F(ChannelTest, ReadyFailsWhenTheConnectionsQueueIsGone) {
  auto p = make_pair();
  p.side.outbound = runtime::mpsc::channel<Outbound>(1).second;  // the old receiver is released
  EXPECT_EQ(vt_.run(p.channel->ready()), std::unexpected(ChannelClosed{}));
}

TEST_F(ChannelTest, DropPostsOneCloseNoticeWithTheStopFlag) {
  for (bool stop : {false, true}) {
    auto p = make_pair(3, 9);
    p.channel->stop_virtual_conn_on_drop = stop;
    Channel moved(std::move(*p.channel));
    p.channel.reset();  // a moved-from channel posts nothing
    EXPECT_FALSE(p.side.close_notices->try_recv().has_value());
    {
      Channel gone(std::move(moved));
    }
    auto notice = p.side.close_notices->try_recv();
    ASSERT_TRUE(notice.has_value()) << stop;
    EXPECT_EQ(*notice, (CloseNotice{3, 9, stop}));
    EXPECT_FALSE(p.side.close_notices->try_recv().has_value());
  }
}

TEST_F(ChannelTest, DropWhoseCloseNoticeHasNowhereToGoStillReleasesTheConnectionsQueues) {
  auto p = make_pair();
  p.side.close_notices.reset();
  ASSERT_FALSE(p.side.inbound->is_closed());
  p.channel.reset();  // the notice is not posted, and the drop goes on
  EXPECT_TRUE(p.side.inbound->is_closed());
  auto out = p.side.outbound.try_recv();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), runtime::make_error_code(runtime::Errc::closed));
}

TEST_F(ChannelTest, IdentityChangesReceiverSeesNoChangeAndReportsClosedOnDrop) {
  auto p = make_pair();
  auto rx = p.channel->remote_identity_changes_rx();
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ((*rx.borrow())->fields().app_name, "app");
  auto waiting = vt_.spawn("changes", rx.changed());
  vt_.run_until_idle();
  EXPECT_FALSE(waiting.is_finished());
  p.channel.reset();
  vt_.run_until_idle();
  ASSERT_TRUE(waiting.is_finished());
  EXPECT_FALSE(waiting.blocking_join()->has_value());
}

// ---------------------------------------------------------------- the pump's one flag

// A serving task parked on the flag sees everything that came at once when it wakes: the hand-out
// of its payload, a new send size and a received payload, none of them lost to the others.
TEST_F(ChannelTest, PumpSeesEverySourceThatFiredAtOnce) {
  auto p = make_pair();
  auto& c = *p.channel;
  ChannelPump pump(c, c.recommended_send_size_rx());
  pump.put(copy_of("out"));
  EXPECT_FALSE(pump.advance());  // reserved and started; the hand-out is still to come
  ASSERT_TRUE(p.side.outbound.try_recv().has_value());
  auto serving = vt_.spawn("serve", pump.serve());
  vt_.run_until_idle();
  EXPECT_FALSE(serving.is_finished());

  p.side.send_size.send_replace(65536);
  ASSERT_TRUE(p.side.inbound->try_send(Inbound{copy_of("in"), 0}).has_value());
  p.side.hand_out();
  vt_.run_until_idle();
  ASSERT_TRUE(serving.is_finished());
  EXPECT_EQ(pump.take_sent(), std::optional<bool>(true));
  EXPECT_TRUE(pump.idle());
  EXPECT_EQ(pump.take_size(), 65536u);
  auto in = pump.take_received();
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(to_vector(in->data), std::vector<std::uint8_t>({'i', 'n'}));
  EXPECT_FALSE(pump.advance());  // nothing left over
}

// The connection side going away while the pump is idle ends its wait, with every end recorded:
// the stream's, the send size's and the pending payload's refusal.
TEST_F(ChannelTest, PumpWakesForTheConnectionSideGoingWhileIdle) {
  auto p = make_pair();
  auto& c = *p.channel;
  ChannelPump pump(c, c.recommended_send_size_rx());
  pump.put(copy_of("out"));
  EXPECT_FALSE(pump.advance());
  auto serving = vt_.spawn("serve", pump.serve());
  vt_.run_until_idle();
  EXPECT_FALSE(serving.is_finished());

  p.side.inbound.reset();
  p.side.ready_to_send.reset();
  vt_.run_until_idle();
  ASSERT_TRUE(serving.is_finished());
  EXPECT_TRUE(pump.stream_ended());
  EXPECT_EQ(pump.take_sent(), std::optional<bool>(false));
  EXPECT_FALSE(pump.idle());
  EXPECT_FALSE(pump.size_gone());
  // The send size's cell goes with the connection state, later.
  { auto gone = std::move(p.side.send_size); }
  auto again = vt_.spawn("serve", pump.serve());
  vt_.run_until_idle();
  ASSERT_TRUE(again.is_finished());
  EXPECT_TRUE(pump.size_gone());
}

// Channels of one connection share its outbound slot: a pump that found it taken is woken when
// the connection takes the other channel's payload, whichever pump named its flag first.
TEST_F(ChannelTest, PumpWaitingForTheSharedSlotIsWokenWhenItFrees) {
  // Two channels on one connection queue.
  auto [shared_tx, shared_rx] = runtime::mpsc::channel<Outbound>(1);
  auto a = make_pair(3, 9, shared_tx);
  auto b = make_pair(4, 10, shared_tx);
  ChannelPump waiting(*a.channel, a.channel->recommended_send_size_rx());
  ChannelPump sending(*b.channel, b.channel->recommended_send_size_rx());
  sending.put(copy_of("b"));
  EXPECT_FALSE(sending.advance());
  waiting.put(copy_of("a"));
  EXPECT_FALSE(waiting.advance());  // the slot is taken
  auto serving = vt_.spawn("serve", waiting.serve());
  vt_.run_until_idle();
  EXPECT_FALSE(serving.is_finished());

  auto taken = shared_rx.try_recv();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->local_conn_id, 4u);
  vt_.run_until_idle();
  // Woken, it took the slot and started its payload; its own hand-out ends the serve.
  auto next = shared_rx.try_recv();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->local_conn_id, 3u);
  EXPECT_FALSE(serving.is_finished());
  a.side.hand_out();
  vt_.run_until_idle();
  ASSERT_TRUE(serving.is_finished());
  EXPECT_EQ(waiting.take_sent(), std::optional<bool>(true));
}

}  // namespace
}  // namespace zelto::channels
