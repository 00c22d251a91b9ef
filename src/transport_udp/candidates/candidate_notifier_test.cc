// The candidate notifier's routing and accounting: which interface a candidate goes to, and what
// each refusal logs and counts.
#include "transport_udp/candidates/candidate_notifier.h"

#include <gtest/gtest.h>

#include "transport_udp/transport_test_bed.h"

namespace zelto::transport_udp {
namespace {

namespace ip = boost::asio::ip;
using logging::Level;
using transports::ConnectError;

const SocketAddr kNeighbour(ip::make_address("192.0.2.7"), 4040);

// `from_url` sets skip_announce_index, the flag by which the notifier picks debug or warning level
// when there is no route.
Candidate candidate(bool from_url) {
  Candidate c;
  c.neighbour_id = kNeighbour;
  c.connection_id = transports::ConnectionId{42};
  c.skip_announce_index = from_url;
  c.candidate_kind = from_url ? 1 : 2;
  return c;
}

// Routes every destination through interface `index`, or fails when it is 0.
OutboundInterfaceLookup routes_through(std::uint32_t index) {
  // The index is captured by value, so a lookup made here keeps its answer for life; a test that
  // moves the route has to build a new one on each call.
  return [index](const SocketAddr&) -> std::expected<transports::Interface, OutboundInterfaceError> {
    if (index == 0) return std::unexpected(OutboundInterfaceError{{}, "Network is unreachable"});
    return transports::Interface{"eth" + std::to_string(index), index, {}};
  };
}

struct Counts {
  std::uint64_t succeeded, filtered, failures;
};

TEST(CandidateNotifier, RoutesByTheSystemsInterfaceAndAccountsForEachRefusal) {
  // `level` is read only where `message` is set, so its value in the delivered rows has no effect.
  // `counts` lists succeeded, filtered and failures in that order.
  struct Case {
    const char* name;
    std::uint32_t routed;     // 0: no route
    std::uint32_t preferred;  // 0: any
    bool worker_on_7;
    bool from_url;
    bool delivered;
    Counts counts;
    Level level;
    const char* message;
  };
  // In the "another preferred" row the route gives 7 and the preference is 4, so the candidate is
  // filtered although a worker is registered on 7. The last two rows differ only in `from_url`,
  // which moves the same message from warning to debug while the failure count stays 1.
  const Case cases[] = {
      {"preferred matches", 7, 7, true, false, true, {1, 0, 0}, Level::Debug, nullptr},
      {"any interface", 7, 0, true, false, true, {1, 0, 0}, Level::Debug, nullptr},
      {"another preferred", 7, 4, true, false, false, {0, 1, 0}, Level::Debug,
       "Ignoring UDP candidate on non-preferred interface"},
      {"no worker there", 7, 0, false, false, false, {0, 0, 1}, Level::Warn, "No UDP transport interface for index"},
      {"no route, DNS-SD", 0, 0, true, false, false, {0, 0, 1}, Level::Warn, "No available interface for candidate"},
      {"no route, URL peer", 0, 0, true, true, false, {0, 0, 1}, Level::Debug, "No available interface for candidate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh bed for each row starts the counters and the captured log at nothing, so the exact
    // counts below belong to one call.
    testing::UdpBed bed;
    auto senders = std::make_shared<InterfaceSenders>();
    auto [tx, rx] = udp_transport_event_channel();
    // Without this registration the receiver still exists but no sender is in the table, which
    // gives the missing-interface refusal and not a closed channel.
    if (c.worker_on_7) senders->insert(7, tx);
    UdpCandidateNotifier notifier(senders, bed.sli, routes_through(c.routed));
    auto r = bed.run(notifier.notify_candidate_with_target(candidate(c.from_url), c.preferred));
    EXPECT_EQ(r.has_value(), c.delivered);
    if (r) {
      EXPECT_EQ(r->interface_index(), 7u);
    } else {
      EXPECT_EQ(r.error().kind(), ConnectError::Kind::NotifyCandidate);
    }
    // The receiver is read in the refused rows too, to show that a refusal queues nothing.
    auto got = rx.try_recv();
    ASSERT_EQ(got.has_value(), c.delivered);
    if (got) {
      const auto* sent = std::get_if<Candidate>(&*got);
      ASSERT_NE(sent, nullptr);
      EXPECT_EQ(sent->connection_id, transports::ConnectionId{42});
      EXPECT_TRUE(socket_addr_equal(sent->neighbour_id, kNeighbour));
    }
    EXPECT_EQ(bed.sli->value(UdpCounter::CandidateNotificationsSucceeded), c.counts.succeeded);
    EXPECT_EQ(bed.sli->value(UdpCounter::CandidateNotificationsFiltered), c.counts.filtered);
    EXPECT_EQ(bed.sli->value(UdpCounter::CandidateNotificationFailures), c.counts.failures);
    if (c.message) {
      EXPECT_EQ(bed.logged(c.level, c.message), 1u);
      // The other level never carries it.
      EXPECT_EQ(bed.logged(c.level == Level::Warn ? Level::Debug : Level::Warn, c.message), 0u);
    }
  }
}

TEST(CandidateNotifier, AnEndedWorkerClosesItsTargetForGood) {
  testing::UdpBed bed;
  auto senders = std::make_shared<InterfaceSenders>();
  auto [tx, rx] = udp_transport_event_channel();
  senders->insert(7, tx);
  UdpCandidateNotifier notifier(senders, bed.sli, routes_through(7));
  // A first delivery while the receiver is alive yields the target; the rest of the test uses it
  // after the channel has closed.
  auto target = bed.run(notifier.notify_candidate_with_target(candidate(false), 0));
  ASSERT_TRUE(target.has_value());
  EXPECT_FALSE(target->is_closed());
  { auto gone = std::move(rx); }

  // The receiver was moved into a block of its own and destroyed there, and the target's copy of
  // the sender notices without a send.
  EXPECT_TRUE(target->is_closed());
  // Sends straight to the stored target with no routing, so the failure can only come from the
  // channel.
  auto again = notifier.notify_candidate_on_target(*target, candidate(false));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ConnectError::Kind::NotifyCandidate);
  EXPECT_EQ(bed.logged(Level::Error, "Failed to send UDP candidate event"), 1u);
  EXPECT_EQ(bed.sli->value(UdpCounter::CandidateNotificationFailures), 1u);

  // Withdrawing through the closed channel says so at debug level and counts nothing.
  auto removed = target->remove_mdns_candidate(transports::RemoteDiscoveryAnnounce{}, transports::ConnectionId{42},
                                               kNeighbour);
  EXPECT_FALSE(removed.has_value());
  EXPECT_EQ(bed.logged(Level::Debug, "Failed to send UDP candidate removed event"), 1u);
  // Still the one failure from the refused send above.
  EXPECT_EQ(bed.sli->value(UdpCounter::CandidateNotificationFailures), 1u);
}

TEST(CandidateNotifier, AnMdnsWithdrawalGoesToTheTargetsOwnInterface) {
  testing::UdpBed bed;
  auto senders = std::make_shared<InterfaceSenders>();
  auto [tx7, rx7] = udp_transport_event_channel();
  auto [tx4, rx4] = udp_transport_event_channel();
  senders->insert(7, tx7);
  senders->insert(4, tx4);
  std::uint32_t routed = 7;
  // `routed` is captured by reference and a new lookup is built on each call, so assigning to it
  // later changes what this notifier's routing answers.
  UdpCandidateNotifier notifier(senders, bed.sli, [&](const SocketAddr& a) { return routes_through(routed)(a); });
  auto target = bed.run(notifier.notify_candidate_with_target(candidate(false), 0));
  ASSERT_TRUE(target.has_value());
  // Takes the candidate off the queue, so that the next event read from this receiver is the
  // withdrawal.
  ASSERT_TRUE(rx7.try_recv().has_value());
  routed = 4;  // the route moved
  // Interface 4 is registered and is now the routed one, so a withdrawal that looked up the route
  // again would arrive there. It has to reach 7, where the candidate went.
  ASSERT_TRUE(target->remove_mdns_candidate(transports::RemoteDiscoveryAnnounce{}, transports::ConnectionId{42},
                                            kNeighbour));
  auto got = rx7.try_recv();
  ASSERT_TRUE(got.has_value());
  const auto* removed = std::get_if<CandidateRemoved>(&*got);
  ASSERT_NE(removed, nullptr);
  const auto* key = std::get_if<RemoveMdns>(&removed->key);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->connection_id, transports::ConnectionId{42});
  // Together with the event found on 7, this shows that the withdrawal went to one interface and
  // was not sent to both.
  EXPECT_FALSE(rx4.try_recv().has_value());
}

}  // namespace
}  // namespace zelto::transport_udp
