// Peers named by URL: refused at once when the URL can never work, retried with back-off on the
// virtual clock until one attempt gets through, and recorded where they went.
#include "transport_udp/candidates/byod.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "transport_udp/transport_test_bed.h"

namespace zelto::transport_udp::byod {
namespace {

namespace ip = boost::asio::ip;
using logging::Level;

// The text has to be a valid absolute URI, because the parse result is dereferenced without a
// test. The copy into an owning url frees the result from the lifetime of `text`, which a parsed
// view would still point into.
boost::urls::url parse(std::string_view text) { return boost::urls::url(*boost::urls::parse_absolute_uri(text)); }

// Fails the first `failures` lookups, then routes everything through interface 7.
OutboundInterfaceLookup flaky_route(std::shared_ptr<int> calls, int failures) {
  // The count is shared through a pointer because the notifier, and this function with it, is
  // copied into each task. A failed attempt asks once, in resolve_peer_to_interface; a successful
  // one asks twice, as the notifier routes again. With `failures` at 3, calls 0, 1 and 2 fail
  // three attempts, and calls 3 and 4 both serve the fourth.
  return [calls, failures](const SocketAddr&) -> std::expected<transports::Interface, OutboundInterfaceError> {
    if ((*calls)++ < failures) return std::unexpected(OutboundInterfaceError{{}, "Network is unreachable"});
    return transports::Interface{"eth7", 7, {}};
  };
}

// Registers a channel for interface 7, the one flaky_route answers with. The receiver is kept in
// the bed because dropping it would close the channel and make deliveries fail; it is optional
// since it exists only once the constructor has made the channel.
struct Bed : testing::UdpBed {
  Bed() {
    auto [tx, rx] = udp_transport_event_channel();
    senders->insert(7, tx);
    events.emplace(std::move(rx));
  }
  SharedInterfaceSenders senders = std::make_shared<InterfaceSenders>();
  SharedByodPeerMap byod = std::make_shared<ByodPeerMap>();
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  std::optional<UdpTransportEventReceiver> events;
};

TEST(UrlPeer, AUrlThatCanNeverWorkIsRefusedAtOnce) {
  // The first two name no port and the last no host. The route would succeed at the first call, so
  // an unused lookup and an empty timer list show that the refusal came before any attempt.
  for (std::string_view text : {"udp://192.0.2.7", "udp://peer.example", "udp://:4040"}) {
    SCOPED_TRACE(text);
    Bed bed;
    UdpCandidateNotifier notifier(bed.senders, bed.sli, flaky_route(bed.calls, 0));
    bed.run(notify_peer_until_success(parse(text), std::nullopt, types::DiscoveredPeerType::Force,
                                      transports::ConnectionId{3}, notifier, bed.byod, Backoff(1)));
    EXPECT_TRUE(bed.vt.fired().empty());
    EXPECT_EQ(*bed.calls, 0);
    EXPECT_EQ(bed.byod->size(), 0u);
    EXPECT_EQ(bed.sli->value(UdpCounter::CandidateNotificationFailures), 1u);
    EXPECT_EQ(bed.sli->value(UdpCounter::ByodNotificationRetries), 0u);
    EXPECT_EQ(bed.logged(Level::Warn, "UDP peer URL cannot be used, not retrying"), 1u);
  }
}

TEST(UrlPeer, RetriesOnTheBackoffsDelaysUntilTheCandidateIsHandedOver) {
  Bed bed;
  UdpCandidateNotifier notifier(bed.senders, bed.sli, flaky_route(bed.calls, 3));
  const auto start = bed.vt.now();
  auto h = bed.vt.spawn("peer", notify_peer_until_success(parse("udp://[fe80::1]:4040"), std::nullopt,
                                                          types::DiscoveredPeerType::Force, transports::ConnectionId{3},
                                                          notifier, bed.byod, Backoff(9)));
  ASSERT_TRUE(bed.pump_until([&] { return h.is_finished(); }));

  // Three failed attempts, each followed by the next delay of the same back-off.
  Backoff same(9);
  // Deadlines add up, since each sleep starts when the previous one has ended: delays a, b and c
  // fire at start+a, start+a+b and start+a+b+c. The attempts themselves take no virtual time.
  auto at = start;
  ASSERT_EQ(bed.vt.fired().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    at = at + same.next_delay();
    EXPECT_EQ(bed.vt.fired()[i], at) << i;
  }
  // These come from try_notify_peer, as the route fails before the notifier is asked to deliver.
  EXPECT_EQ(bed.sli->value(UdpCounter::CandidateNotificationFailures), 3u);
  EXPECT_EQ(bed.sli->value(UdpCounter::ByodNotificationRetries), 3u);
  EXPECT_EQ(bed.sli->value(UdpCounter::CandidateNotificationsSucceeded), 1u);
  EXPECT_EQ(bed.logged(Level::Warn, "Failed to notify UDP candidate, will retry"), 3u);
  EXPECT_EQ(bed.logged(Level::Debug, "Successfully notified UDP candidate"), 1u);

  auto recorded = bed.byod->get("udp://[fe80::1]:4040");
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded->interface_index, 7u);
  EXPECT_EQ(recorded->connection_id, transports::ConnectionId{3});
  EXPECT_TRUE(socket_addr_equal(recorded->neighbour_id, SocketAddr(ip::make_address("fe80::1"), 4040)));

  auto got = bed.events->try_recv();
  ASSERT_TRUE(got.has_value());
  const auto* c = std::get_if<Candidate>(&*got);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->candidate_kind, 0);  // Force
  EXPECT_TRUE(c->skip_announce_index);
  EXPECT_FALSE(c->remote_addr.has_value());
  EXPECT_EQ(c->connection_id, transports::ConnectionId{3});
}

TEST(UrlPeer, AbortedWhileItSleepsItLeavesNoRecord) {
  Bed bed;
  // Enough failures that no attempt can succeed before the abort.
  UdpCandidateNotifier notifier(bed.senders, bed.sli, flaky_route(bed.calls, 1000));
  auto h = bed.executor().spawn_scoped(
      zelto::utils::TaskSpan::named("peer"),
      notify_peer_until_success(parse("udp://192.0.2.7:4040"), std::nullopt, types::DiscoveredPeerType::Candidate,
                                transports::ConnectionId{5}, notifier, bed.byod, Backoff(2)));
  // The retry count rises just before each sleep, so reaching 2 means that at least one full wait
  // has passed and the task is in its retry cycle.
  ASSERT_TRUE(bed.pump_until([&] { return bed.sli->value(UdpCounter::ByodNotificationRetries) >= 2; }));
  h.abort();
  ASSERT_TRUE(bed.pump_standing([&] { return h.is_finished(); }));
  EXPECT_EQ(bed.byod->size(), 0u);
  EXPECT_FALSE(bed.events->try_recv().has_value());
}

TEST(UrlPeer, ASecondSuccessForTheSameUrlReplacesTheRecord) {
  Bed bed;
  UdpCandidateNotifier notifier(bed.senders, bed.sli, flaky_route(bed.calls, 0));
  // Both runs deliver and record under the same text, so the second insert overwrites connection
  // id 5 with 6 and the size stays 1.
  for (std::int64_t id : {5, 6}) {
    bed.run(notify_peer_until_success(parse("udp://192.0.2.7:4040"), std::nullopt, types::DiscoveredPeerType::Candidate,
                                      transports::ConnectionId{id}, notifier, bed.byod, Backoff(2)));
  }
  EXPECT_EQ(bed.byod->size(), 1u);
  EXPECT_EQ(bed.byod->get("udp://192.0.2.7:4040")->connection_id, transports::ConnectionId{6});
}

}  // namespace
}  // namespace zelto::transport_udp::byod
