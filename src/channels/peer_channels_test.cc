#include "channels/peer_channels.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "channels/codec.h"
#include "time/virtual_time.h"
#include "utils/task_executor.h"

namespace zelto::channels {
namespace {

using auth::identity_data::IdentityData;
using auth::identity_data::IdentityDataFields;
using Event = PeerChannelsEvent;

IdentityData identity() {
  IdentityDataFields f;
  f.app_name = "app";
  f.site_id = 7;
  f.pk = base::PeerPubkey(std::vector<std::uint8_t>(33, 2));
  return IdentityData(std::move(f));
}

// Keeps every channel it is given, so a test can read from it or drop it.
struct KeepingService final : Service {
  std::vector<Channel> channels;
  void channel_opened(Channel channel) override { channels.push_back(std::move(channel)); }
};

using Response = std::pair<std::uint64_t, OpenResult>;

class PeerChannelsTest : public ::testing::Test {
 protected:
  PeerChannelsTest() {
    repo_->register_service(kBlobServiceId, service_);
    repo_->register_service(kLinkServiceId, service_);
  }
  ~PeerChannelsTest() override {
    if (pc_) vt_.run(pc_->shutdown());
    pc_.reset();
    service_->channels.clear();
    repo_.reset();
    vt_.run_until_idle();
  }

  // A connection at `version`; its first event, the control flow, is taken.
  void connect(std::uint32_t version = 15) {
    auto [tx, rx] = runtime::mpsc::channel<RepoRequest>(1);
    requests_.emplace(std::move(tx));
    pc_.emplace((ProtocolFlags{3, 2}), repo_, identity(), version, std::move(rx));
    auto first = poll_now();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<Event::Opened>(first->event).flow, 0u);
  }

  // The next event if one comes without time passing.
  std::optional<Event> poll_now() {
    auto h = vt_.spawn("poll", pc_->poll());
    vt_.run_until_idle();
    if (!h.is_finished()) {
      h.abort();
      vt_.run_until_idle();
      return std::nullopt;
    }
    auto r = h.blocking_join();
    return std::move(*r);
  }

  // The next control message, which the multiplexer then reports handed out.
  ChannelMessage next_control() {
    auto ev = poll_now();
    if (!ev) ADD_FAILURE() << "no event";
    auto& send = std::get<Event::Send>(ev->event);
    EXPECT_EQ(send.flow, kControlFlowId);
    EXPECT_EQ(send.priority, 0);
    pc_->notify_message_was_sent(kControlFlowId);
    return std::get<ChannelMessage>(receive_channel_message(send.message).outcome);
  }

  // A remote open of `service` from the peer's id `remote`, acknowledged; the local channel id.
  std::uint64_t accept(std::uint64_t remote, std::uint64_t credit = 1'000'000, std::uint64_t service = kBlobServiceId) {
    pc_->handle_msg(ChannelOpenRequest{remote, service, credit, std::nullopt}, 0);
    auto opened = poll_now();
    auto id = std::get<Event::Opened>(opened->event).flow;
    auto ack = std::get<ChannelOpenAck>(next_control());
    EXPECT_EQ(ack.sender_conn_id, id);
    EXPECT_EQ(ack.receiver_conn_id, remote);
    return id;
  }

  void payload(std::uint64_t local, std::uint64_t seq, std::string_view text, std::uint64_t size = 10) {
    pc_->handle_msg(ChannelPayload{copy_of(text), local, seq}, size);
  }

  static std::string text_of(const Inbound& in) {
    auto s = in.data.span();
    return {s.begin(), s.end()};
  }

  time::VirtualTime vt_;
  std::shared_ptr<ChannelRepo> repo_ = ChannelRepo::create(utils::TaskExecutor(vt_.handle()));
  std::shared_ptr<KeepingService> service_ = std::make_shared<KeepingService>();
  std::optional<RepoRequestSender> requests_;
  std::optional<PeerChannels> pc_;
};

TEST_F(PeerChannelsTest, RemoteOpensAreAcceptedOrRefusedWithoutConsumingIds) {
  connect();
  pc_->handle_msg(ChannelOpenRequest{40, 99, 100, std::nullopt}, 0);
  EXPECT_EQ(std::get<ChannelFailed>(next_control()), (ChannelFailed{40, ChannelError::ServiceUnavailable}));
  // The refused request took no id: the first channel is 1.
  EXPECT_EQ(accept(41), 1u);
  ASSERT_EQ(service_->channels.size(), 1u);
  EXPECT_EQ(service_->channels[0].remote_conn_id(), 41u);
  EXPECT_EQ(service_->channels[0].protocol_flags(), (ProtocolFlags{3, 2}));
  EXPECT_EQ(accept(42), 2u);
}

TEST_F(PeerChannelsTest, CompressionIsAnnouncedByVersionAndRefusedWhereTheProtocolForbidsIt) {
  connect(14);
  pc_->handle_msg(ChannelOpenRequest{40, kBlobServiceId, 100, StreamCompression::Lz4}, 0);
  EXPECT_EQ(std::get<ChannelFailed>(next_control()), (ChannelFailed{40, ChannelError::InvalidChannel}));
  pc_->handle_msg(ChannelOpenRequest{41, kBlobServiceId, 100, std::nullopt}, 0);
  (void)poll_now();
  EXPECT_FALSE(std::get<ChannelOpenAck>(next_control()).compression.has_value());
  pc_->reject_open_lossy_request(43);
  EXPECT_EQ(std::get<ChannelFailed>(next_control()), (ChannelFailed{43, ChannelError::InvalidChannel}));
}

TEST_F(PeerChannelsTest, ControlMessagesWaitForTheHandOutOfThePreviousOne) {
  connect();
  pc_->handle_msg(ChannelOpenRequest{40, 99, 100, std::nullopt}, 0);
  pc_->handle_msg(ChannelOpenRequest{41, 99, 100, std::nullopt}, 0);
  auto first = poll_now();
  ASSERT_TRUE(first);
  EXPECT_FALSE(poll_now().has_value());
  pc_->notify_message_was_sent(kControlFlowId);
  auto second = poll_now();
  ASSERT_TRUE(second);
  auto m = receive_channel_message(std::get<Event::Send>(second->event).message);
  EXPECT_EQ(std::get<ChannelFailed>(std::get<ChannelMessage>(m.outcome)).receiver_conn_id, 41u);
}

TEST_F(PeerChannelsTest, LocalOpensAreAnsweredByTheAckTheFailureOrTheShutdown) {
  connect();
  std::vector<runtime::oneshot::Receiver<Response>> answers;
  for (std::uint64_t ctx = 7; ctx < 10; ++ctx) {
    auto [tx, rx] = runtime::oneshot::channel<Response>();
    pc_->open(ctx, ctx == 9 ? kLinkServiceId : kBlobServiceId, std::move(tx));
    answers.push_back(std::move(rx));
  }
  auto req = std::get<ChannelOpenRequest>(next_control());
  EXPECT_EQ(req, (ChannelOpenRequest{1, kBlobServiceId, 134'217'728, StreamCompression::Lz4}));
  (void)next_control();
  // The legacy link never compresses.
  EXPECT_FALSE(std::get<ChannelOpenRequest>(next_control()).compression.has_value());

  pc_->handle_msg(ChannelOpenAck{50, 1, 500, std::nullopt}, 0);
  EXPECT_EQ(std::get<Event::Opened>(poll_now()->event).flow, 1u);
  auto got = vt_.run(answers[0].recv());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 7u);
  ASSERT_TRUE(got->second.has_value());
  EXPECT_EQ(got->second->remote_conn_id(), 50u);

  pc_->handle_msg(ChannelFailed{2, ChannelError::ServiceUnavailable}, 0);
  auto refused = vt_.run(answers[1].recv());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->second.error(), OpenError::refused(ChannelError::ServiceUnavailable));

  vt_.run(pc_->shutdown());
  auto closed = vt_.run(answers[2].recv());
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->second.error(), OpenError::connection_closed());
  EXPECT_EQ(pc_->pending_open_count(), 0u);
}

TEST_F(PeerChannelsTest, DuplicatesDeliverOnceAndCountAgainstTheCredit) {
  connect();
  auto id = accept(40);
  auto& ch = service_->channels[0];
  payload(id, 0, "a");
  auto in = vt_.run(ch.next());
  ASSERT_TRUE(in);
  EXPECT_EQ(text_of(*in), "a");
  payload(id, 0, "a-again");
  payload(id, 1, "b");
  in = vt_.run(ch.next());
  ASSERT_TRUE(in);
  EXPECT_EQ(text_of(*in), "b");
  EXPECT_EQ(in->sequence, 1u);
  // 30 of the granted 134,217,728 bytes are used: exactly the rest is accepted, one more is not.
  payload(id, 2, "c", 134'217'728 - 30);
  EXPECT_EQ(pc_->channel_count(), 1u);
  in = vt_.run(ch.next());
  // Most of the window is used up: the peer is granted another window beyond what it sent.
  EXPECT_EQ(std::get<ChannelFlowCredit>(next_control()), (ChannelFlowCredit{40, 2 * 134'217'728ull}));
  // A payload one byte past the grant ends the channel, and nothing goes to the peer.
  auto other = accept(41);
  payload(other, 0, "d", 134'217'729);
  EXPECT_EQ(pc_->channel_count(), 1u);
  EXPECT_FALSE(vt_.run(service_->channels[1].next()).has_value());
  EXPECT_FALSE(poll_now().has_value());
}

TEST_F(PeerChannelsTest, ASlowReaderParksItsPayloadsWithoutHoldingUpOthers) {
  connect();
  auto slow = accept(40);
  auto other = accept(41);
  for (std::uint64_t q = 0; q < 3; ++q) payload(slow, q, std::string(1, static_cast<char>('a' + q)));
  EXPECT_EQ(pc_->parked_inbound(slow), 2u);
  // Other channels and control messages go on meanwhile.
  payload(other, 0, "x");
  EXPECT_EQ(text_of(*vt_.run(service_->channels[1].next())), "x");
  pc_->handle_msg(ChannelOpenRequest{42, 99, 1, std::nullopt}, 0);
  EXPECT_EQ(std::get<ChannelFailed>(next_control()).receiver_conn_id, 42u);

  // A poll waiting for work moves the parked payloads as the reader takes them, in order.
  auto waiting = vt_.spawn("poll", pc_->poll());
  auto& ch = service_->channels[0];
  std::string read;
  for (int i = 0; i < 3; ++i) {
    auto in = vt_.run(ch.next());
    ASSERT_TRUE(in);
    read += text_of(*in);
  }
  EXPECT_EQ(read, "abc");
  EXPECT_EQ(pc_->parked_inbound(slow), 0u);
  waiting.abort();
  vt_.run_until_idle();
}

TEST_F(PeerChannelsTest, ParkedPayloadsEarnTheirCreditOnlyOnceTheReaderTakesThem) {
  constexpr std::uint64_t kWindow = 134'217'728, kChunk = 20u << 20;
  connect();
  auto id = accept(40);
  // The first fills the reader's queue; the next six (120 MiB, far past the 16 MiB that earns a
  // credit) are parked, and no credit lets the peer send beyond the window meanwhile.
  payload(id, 0, "a");
  for (std::uint64_t q = 1; q <= 6; ++q) payload(id, q, std::string(1, static_cast<char>('a' + q)), kChunk);
  EXPECT_EQ(pc_->parked_inbound(id), 6u);
  EXPECT_FALSE(poll_now().has_value());
  // A peer that sends past the window all the same loses the channel.
  auto other = accept(41);
  payload(other, 0, "x");
  for (std::uint64_t q = 1; q <= 7; ++q) payload(other, q, "y", kChunk);
  EXPECT_EQ(pc_->channel_count(), 1u);

  auto& ch = service_->channels[0];
  // As the reader takes each, the next moves into its queue and the bytes taken so far earn a
  // credit of one window beyond them.
  std::string read;
  for (std::uint64_t taken = 0; taken <= 6; ++taken) {
    auto waiting = vt_.spawn("poll", pc_->poll());
    auto in = vt_.run(ch.next());
    ASSERT_TRUE(in);
    read += text_of(*in);
    vt_.run_until_idle();
    if (taken == 6) {
      // Nothing was parked any more: nothing moved, and no credit.
      EXPECT_FALSE(waiting.is_finished());
      waiting.abort();
      vt_.run_until_idle();
      break;
    }
    ASSERT_TRUE(waiting.is_finished());
    auto ev = waiting.blocking_join();
    ASSERT_TRUE(ev);
    auto& send = std::get<Event::Send>(ev->event);
    ASSERT_EQ(send.flow, kControlFlowId);
    pc_->notify_message_was_sent(kControlFlowId);
    EXPECT_EQ(std::get<ChannelFlowCredit>(std::get<ChannelMessage>(receive_channel_message(send.message).outcome)),
              (ChannelFlowCredit{40, 10 + (taken + 1) * kChunk + kWindow}));
  }
  EXPECT_EQ(read, "abcdefg");
  EXPECT_EQ(pc_->parked_inbound(id), 0u);
}

TEST_F(PeerChannelsTest, PayloadsGoOutOnTheirFlowAndWaitForCredit) {
  connect();
  auto id = accept(40, /*credit=*/60);
  auto& ch = service_->channels[0];
  auto sender = vt_.spawn("send", ch.send(copy_of(std::string(20, 'p'))));
  auto ev = poll_now();
  ASSERT_TRUE(ev);
  auto send = std::get<Event::Send>(ev->event);
  EXPECT_EQ(send.flow, id);
  EXPECT_EQ(send.priority, 2);
  EXPECT_EQ(send.token, 0u);
  auto sent_size = send.message.size();
  pc_->notify_message_was_sent(id);
  vt_.run_until_idle();
  ASSERT_TRUE(sender.is_finished());
  pc_->notify_message_was_acked(id, 0);
  EXPECT_EQ(ch.acknowledged_sequence(), 0u);

  // The second payload passes the 60-byte limit and is parked until the peer grants more.
  auto second = vt_.spawn("send", ch.send(copy_of(std::string(20, 'q'))));
  EXPECT_FALSE(poll_now().has_value());
  pc_->handle_msg(ChannelFlowCredit{id, 10'000}, 0);
  ev = poll_now();
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<Event::Send>(ev->event).token, 1u);
  EXPECT_GT(sent_size, 0u);
  pc_->notify_message_was_sent(id);
  vt_.run_until_idle();
  EXPECT_TRUE(second.is_finished());
  // A credit that does not raise the limit ends the channel.
  pc_->handle_msg(ChannelFlowCredit{id, 10'000}, 0);
  EXPECT_EQ(pc_->channel_count(), 0u);
}

TEST_F(PeerChannelsTest, DroppingAChannelClosesItOnceAndStopsTheConnectionWhenAsked) {
  connect();
  auto a = accept(40);
  auto b = accept(41);
  service_->channels.erase(service_->channels.begin());
  auto ev = poll_now();
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<Event::Closed>(ev->event).local_conn_id, a);
  EXPECT_EQ(std::get<ChannelFailed>(next_control()), (ChannelFailed{40, ChannelError::IntentionalClose}));
  // Closed by the peer first: nothing goes back.
  pc_->handle_msg(ChannelFailed{b, ChannelError::IntentionalClose}, 0);
  service_->channels.back().stop_virtual_conn_on_drop = true;
  service_->channels.clear();
  ev = poll_now();
  ASSERT_TRUE(ev);
  EXPECT_TRUE(std::holds_alternative<Event::Stop>(ev->event));
  EXPECT_FALSE(poll_now().has_value());
}

TEST_F(PeerChannelsTest, RequestsFromTheRepositoryOpenAndItsEndStops) {
  connect();
  auto [tx, rx] = runtime::oneshot::channel<Response>();
  ASSERT_TRUE(requests_->try_send(RepoRequest{RepoRequest::Open{5, kBlobServiceId, std::move(tx)}}).has_value());
  EXPECT_EQ(std::get<ChannelOpenRequest>(next_control()).sender_conn_id, 1u);
  EXPECT_EQ(pc_->pending_open_count(), 1u);
  requests_.reset();
  auto ev = poll_now();
  ASSERT_TRUE(ev);
  EXPECT_TRUE(std::holds_alternative<Event::Stop>(ev->event));
}

TEST_F(PeerChannelsTest, TheRecommendedSendSizeReachesChannels) {
  connect();
  accept(40);
  EXPECT_EQ(service_->channels[0].recommended_send_size(), 2048u);
  pc_->set_recc_send_size(65536);
  EXPECT_EQ(service_->channels[0].recommended_send_size(), 65536u);
}

TEST_F(PeerChannelsTest, ConcurrentOpensFollowTheEagernessRuleInEitherOrder) {
  using E = ConcurrentEagerness;
  struct Case {
    E local, remote;
    bool opens;
  };
  const Case cases[] = {{E::Passive, E::Passive, false}, {E::Passive, E::Mutual, false}, {E::Mutual, E::Mutual, true},
                        {E::Passive, E::Active, true},   {E::Active, E::Passive, true},  {E::Mutual, E::Active, true}};
  for (bool local_first : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(c.local) << "+" << static_cast<int>(c.remote)
                                        << (local_first ? " local first" : " remote first"));
      if (pc_) vt_.run(pc_->shutdown());
      service_->channels.clear();
      connect();
      auto [tx, rx] = runtime::oneshot::channel<std::monostate>();
      auto announce = [&, tx = std::move(tx)]() mutable { pc_->open_concurrent(kBlobServiceId, c.local, std::move(tx)); };
      auto hear = [&] { pc_->handle_msg(ChannelOpenConcurrent{70, kBlobServiceId, 500, c.remote, std::nullopt}, 0); };
      if (local_first) {
        announce();
        hear();
      } else {
        hear();
        announce();
      }
      EXPECT_TRUE(vt_.run(rx.recv()).has_value());
      EXPECT_EQ(service_->channels.size(), c.opens ? 1u : 0u);
      auto ev = poll_now();
      ASSERT_TRUE(ev);
      if (c.opens) {
        EXPECT_EQ(std::get<Event::Opened>(ev->event).flow, 1u);
        EXPECT_EQ(service_->channels[0].remote_conn_id(), 70u);
        ev = poll_now();
      }
      auto m = receive_channel_message(std::get<Event::Send>(ev->event).message);
      auto sent = std::get<ChannelOpenConcurrent>(std::get<ChannelMessage>(m.outcome));
      EXPECT_EQ(sent, (ChannelOpenConcurrent{1, kBlobServiceId, 134'217'728, c.local, StreamCompression::Lz4}));
      pc_->notify_message_was_sent(kControlFlowId);
    }
  }
}

TEST_F(PeerChannelsTest, ARepeatedConcurrentAnnouncementOpensNoSecondChannel) {
  connect();
  auto [tx, rx] = runtime::oneshot::channel<std::monostate>();
  pc_->open_concurrent(kBlobServiceId, ConcurrentEagerness::Active, std::move(tx));
  pc_->handle_msg(ChannelOpenConcurrent{70, kBlobServiceId, 500, ConcurrentEagerness::Passive, std::nullopt}, 0);
  ASSERT_EQ(service_->channels.size(), 1u);
  pc_->handle_msg(ChannelOpenConcurrent{71, kBlobServiceId, 500, ConcurrentEagerness::Active, std::nullopt}, 0);
  auto [tx2, rx2] = runtime::oneshot::channel<std::monostate>();
  pc_->open_concurrent(kBlobServiceId, ConcurrentEagerness::Active, std::move(tx2));
  EXPECT_EQ(service_->channels.size(), 1u);
  // Each request takes an id of its own; the channel keeps the first.
  EXPECT_EQ(service_->channels[0].local_conn_id(), 1u);
}

}  // namespace
}  // namespace zelto::channels

namespace zelto::channels {
namespace {

TEST_F(PeerChannelsTest, PayloadsThatOvertakeTheConcurrentOpenReachTheChannel) {
  connect();
  auto [tx, rx] = runtime::oneshot::channel<std::monostate>();
  pc_->open_concurrent(kBlobServiceId, ConcurrentEagerness::Active, std::move(tx));
  // The peer opened on this side's announcement and sent at once; its own announcement, queued
  // behind another control message, comes after its first payloads.
  payload(1, 0, "first");
  payload(1, 1, "second");
  pc_->handle_msg(ChannelOpenConcurrent{70, kBlobServiceId, 500, ConcurrentEagerness::Active, std::nullopt}, 0);
  ASSERT_EQ(service_->channels.size(), 1u);
  auto& ch = service_->channels[0];
  ASSERT_EQ(pc_->parked_inbound(1), 1u);
  // What the opening put at hand (the opened flow, this side's announcement) is taken first.
  for (int i = 0; i < 4; ++i) {
    auto ev = poll_now();
    if (!ev) break;
    if (std::holds_alternative<Event::Send>(ev->event)) pc_->notify_message_was_sent(kControlFlowId);
  }
  // A poll moves the second as the reader takes the first, as for any parked payload.
  auto waiting = vt_.spawn("poll", pc_->poll());
  std::string read;
  for (int i = 0; i < 2; ++i) {
    auto in = vt_.run(ch.next());
    ASSERT_TRUE(in);
    read += text_of(*in);
  }
  EXPECT_EQ(read, "firstsecond");
  waiting.abort();
  vt_.run_until_idle();
  // A payload for an id nobody is opening is still dropped.
  payload(9, 0, "stray");
  EXPECT_EQ(pc_->channel_count(), 1u);
}

}  // namespace
}  // namespace zelto::channels
