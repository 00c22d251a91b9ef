/*
 * Runs real interface workers over loopback sockets against a fake discovery manager and observes
 * them from outside: through counters, captured log lines, the manager's event list and the bytes
 * that arrive at a neighbour's socket or at the router's sink. InterfaceBed builds the interfaces
 * and Link holds the ends that the transport and the router would hold. The workers run
 * asynchronously, so a test sends something, pumps until a counter or log line shows that it was
 * handled, and only then checks the result. Counters and logs belong to the bed and add up over
 * all its interfaces and steps, which is why expected values are totals.
 */
#include "transport_udp/interface/udp_transport_interface.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <string>
#include <vector>

#include "ip_router/packet.h"
#include "logging/test_sink.h"
#include "transport_udp/interface/udp_client_remote_peer.h"
#include "transport_udp/socket/test_support.h"
#include "transports/overlay/overlay_address.h"

namespace zelto::transport_udp {
namespace {

using testing::endpoint;
using transports::ConnectionId;

using testing::v6;

// An IPv6/UDP packet as the router builds it.
std::vector<std::uint8_t> udp_packet(const Ipv6Address& source, const Ipv6Address& destination,
                                     std::string_view payload = "hello") {
  // Both ports are the same fixed number, as the tests look at addresses and payload and not at
  // the inner ports.
  ip_router::Ipv6Header ip;
  ip.next_header = ip_router::kProtoUdp;
  ip.hop_limit = 64;
  ip.source = source.to_bytes();
  ip.destination = destination.to_bytes();
  const std::vector<std::uint8_t> body(payload.begin(), payload.end());
  return ip_router::build_udp_packet(ip, 46281, 46281, body);
}

Ipv6Address destination_of(const std::vector<std::uint8_t>& packet) {
  // Dereferences without a check, so it is meant for packets already known to be IPv6.
  return transports::extract_ipv6_source_destination(packet)->destination;
}

// A candidate as the discovery hands it over.
Candidate candidate(std::int64_t id, SocketAddr at, std::optional<Ipv6Address> remote = std::nullopt,
                    std::uint8_t kind = 2, std::optional<std::string> announce = std::nullopt,
                    bool skip_announce_index = false) {
  Candidate c;
  c.connection_id = ConnectionId{id};
  c.neighbour_id = at;
  c.remote_addr = remote;
  c.candidate_kind = kind;
  // Only the raw text is filled in, which is the part that the mDNS removal compares.
  if (announce) {
    transports::RemoteDiscoveryAnnounce a;
    a.raw = *announce;
    c.announce = a;
  }
  c.skip_announce_index = skip_announce_index;
  return c;
}

// One interface on the bed: its event sender, the object the router would hold, and what the router's sink
// received.
struct Link {
  // Tests may move events or delivered out and let them go, to see how the worker behaves once
  // that side is closed.
  UdpTransportEventSender events;
  std::shared_ptr<UdpTransportInterface> iface;
  runtime::mpsc::Receiver<ip_router::Packet> delivered;
  runtime::mpsc::Sender<ip_router::Packet> sink_tx;

  // A failed ASSERT leaves just this function and not the calling test, so a refused event shows
  // up as a failure here and the test goes on.
  void send(UdpTransportEvent e) { ASSERT_TRUE(events.send(std::move(e)).has_value()); }
  // Passes a copy of the sender, so the link keeps its own and the method can be called a second
  // time, which the death test needs.
  void register_sink() { iface->register_inbound_traffic_sink(ip_router::DataSink(sink_tx)); }
  // Empties the queue and returns copies of the packets; a second call returns only what has
  // arrived since.
  std::vector<std::vector<std::uint8_t>> take_delivered() {
    std::vector<std::vector<std::uint8_t>> out;
    while (auto p = delivered.try_recv()) out.push_back(**p);
    return out;
  }
};

class InterfaceBed : public testing::UdpBed {
 public:
  InterfaceBed() : socket(open("::")) {}

  Link make(std::uint32_t network_id, std::uint32_t index, AsyncPktInfoUdpSocket on, WeakDiscoveryManager dm) {
    auto [tx, rx] = udp_transport_event_channel();
    auto [sink_tx, sink_rx] = runtime::mpsc::channel<ip_router::Packet>(ip_router::DataSink::kCapacity);
    // Every interface made on one bed shares the same counters, so with two links a count is the
    // sum of both.
    UdpTransportInterfaceParts parts{std::move(on), std::move(rx), sli, udp_interface_address(network_id, index),
                                     network_id,    index};
    auto iface = UdpTransportInterface::create(std::move(parts), std::move(dm), *registry.get<utils::TaskExecutor>());
    return Link{std::move(tx), std::move(iface), std::move(sink_rx), std::move(sink_tx)};
  }
  // By default the interface gets network id 0x01020304 and index 5, the bed's own socket and its
  // fake manager.
  Link make(std::uint32_t network_id = 0x01020304, std::uint32_t index = 5) {
    return make(network_id, index, socket, manager);
  }

  // What the transport's receiver does for the tests: every datagram on `s` goes to `link`.
  utils::KronTaskHandle<void> forward(AsyncPktInfoUdpSocket s, UdpTransportEventSender to) {
    // Socket and sender are parameters and not captures: parameters are copied into the coroutine
    // frame, while captures would die with the lambda object when forward() returns.
    auto body = [](AsyncPktInfoUdpSocket s, UdpTransportEventSender to) -> runtime::Task<void> {
      // Larger than the biggest UDP payload, so no datagram is cut short.
      std::vector<std::uint8_t> buffer(65536);
      for (;;) {
        auto got = co_await s.recv(buffer);
        // A failed receive is skipped and tried again; the task has no end of its own and stops
        // when the returned handle is dropped, so the test must keep that handle.
        if (!got) continue;
        (void)to.send(Datagram{{buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got->len)},
                               got->source,
                               time::Instant::now()});
      }
    };
    return registry.get<utils::TaskExecutor>()->spawn_scoped(utils::TaskSpan::named("test_forward"),
                                                             body(std::move(s), std::move(to)));
  }

  std::uint64_t counted(UdpCounter c) const { return sli->value(c); }
  template <class C>
  bool wait(C condition) {
    return pump_until(condition);
  }
  std::vector<std::string> manager_events() {
    // The worker reports to the fake while the test reads it, so the list is copied under the
    // mutex.
    std::lock_guard lk(fake->mu);
    return fake->events;
  }
  // The reference is used after the mutex is released, so call this once the peer's appearance has
  // been seen. An index that isn't there yet makes at() throw. The cast is unchecked and relies on
  // the worker reporting this one peer type.
  const UdpClientRemotePeer& peer(std::size_t i) {
    std::lock_guard lk(fake->mu);
    return static_cast<const UdpClientRemotePeer&>(*fake->peers.at(i));
  }

  std::shared_ptr<UdpTransportSliState> sli = std::make_shared<UdpTransportSliState>();
  AsyncPktInfoUdpSocket socket;
  logging::LogCapture log;
};

TEST(UdpTransportInterface, AddressMtuAndTheInterfaceAddressLayout) {
  InterfaceBed b;
  auto l = b.make(0xA1B2C3D4, 0x00000007);
  // 0xA1B2C3D4 gives the groups a1b2 and c3d4, and 7 gives 0 and 7, so both numbers must be laid
  // out high byte first for this text to match.
  EXPECT_EQ(from_router_address(l.iface->address()), v6("fe80::a1b2:c3d4:0:7"));
  EXPECT_EQ(l.iface->mtu(), 1500u);
}

TEST(UdpTransportInterfaceDeathTest, ASecondSinkBreaksTheRoutersContract) {
  // The statement runs in a child process, so the bed and its worker are created inside it and the
  // panic ends the child alone. The text is matched against what the child writes to standard
  // error.
  EXPECT_DEATH(
      {
        InterfaceBed b;
        auto l = b.make();
        l.register_sink();
        l.register_sink();
      },
      "data_sink not set");
}

TEST(UdpTransportInterface, InboundDatagramsPassTheOverlayManagerIntoTheSink) {
  InterfaceBed b;
  auto l = b.make();
  const auto own = from_router_address(l.iface->address());
  const auto from = endpoint("127.0.0.7", 4040);
  const auto jump = transports::generate_jumpstart_address(endpoint("127.0.0.1", 4040));

  // Before the router registered its sink, datagrams are dropped and counted.
  l.send(Datagram{udp_packet(v6("fe80::99"), own), from, time::Instant::now()});
  // The drop has to be seen before the sink is registered. Otherwise the worker might take the
  // datagram afterwards, find the sink and deliver it.
  ASSERT_TRUE(b.wait([&] { return b.counted(UdpCounter::RecvDroppedNoSink) == 1; }));
  l.register_sink();

  struct Case {
    const char* what;
    std::vector<std::uint8_t> payload;
    // The destination the router sees, or none when the packet is dropped.
    std::optional<Ipv6Address> delivered_to;
  };
  // Three of the five cases are delivered and two are rejected, which gives the totals at the end
  // of the test.
  const std::vector<Case> cases = {
      {"to the interface address", udp_packet(v6("fe80::99"), own), own},
      {"to a jump-start address: rewritten to the interface address", udp_packet(v6("fe80::99"), jump), own},
      {"to a peer address", udp_packet(v6("fe80::99"), v6("b4c9:1::1")), v6("b4c9:1::1")},
      {"to another link-local address", udp_packet(v6("fe80::99"), v6("fe80::1234")), std::nullopt},
      {"not IPv6", {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2}, std::nullopt},
  };
  // Expected totals that grow with each case, because the counters are never reset between cases.
  std::uint64_t delivered = 0, rejected = 0;
  for (const auto& c : cases) {
    l.send(Datagram{c.payload, from, time::Instant::now()});
    (c.delivered_to ? delivered : rejected) += 1;
    // Waits for both totals at once, so a packet counted on the wrong side makes the wait fail
    // instead of passing unnoticed.
    ASSERT_TRUE(b.wait([&] {
      return b.counted(UdpCounter::DatagramsDelivered) == delivered &&
             b.counted(UdpCounter::OverlayIncomingRejections) == rejected;
    })) << c.what;
    auto got = l.take_delivered();
    if (!c.delivered_to) {
      EXPECT_TRUE(got.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(destination_of(got[0]), *c.delivered_to) << c.what;
    // The rewrite keeps the datagram intact for the router's checksum test.
    const auto parsed = ip_router::parse_ipv6_packet(got[0]);
    ASSERT_TRUE(parsed.has_value()) << c.what;
    EXPECT_TRUE(ip_router::parse_udp(parsed->header, parsed->upper).has_value()) << c.what;
  }
  // Durations exist for the three delivered packets only; the two rejected ones and the early drop
  // add none.
  EXPECT_EQ(b.sli->snapshot().inbound_processing_duration_secs.count, delivered);
  EXPECT_EQ(b.counted(UdpCounter::RecvDroppedNoSink), 1u);
}

// Moving the receiver into a scope that ends at once closes the sink's channel while the slot
// stays set. The datagrams therefore get past the sink check and the overlay manager and fail at
// the delivery itself.
TEST(UdpTransportInterface, AClosedSinkCountsEveryDatagramAndLogsOnce) {
  InterfaceBed b;
  auto l = b.make();
  l.register_sink();
  { auto gone = std::move(l.delivered); }
  for (int i = 0; i < 3; ++i) {
    l.send(Datagram{udp_packet(v6("fe80::99"), from_router_address(l.iface->address())), endpoint("127.0.0.7", 1),
                    time::Instant::now()});
  }
  ASSERT_TRUE(b.wait([&] { return b.counted(UdpCounter::SinkDeliveryFailures) == 3; }));
  EXPECT_EQ(b.log.count("IP-router sink rejected a UDP datagram; further "
                        "failures are reported by UDP metrics"),
            1u);
  EXPECT_EQ(b.counted(UdpCounter::DatagramsDelivered), 0u);
}

TEST(UdpTransportInterface, CandidatesBecomeRemotePeersAndRouteOutboundPackets) {
  InterfaceBed b;
  auto l = b.make();
  const auto own = from_router_address(l.iface->address());
  // Real sockets, so that the mapping is proved by bytes that arrive. Their ports are chosen when
  // they are opened and have to be read back for the endpoints.
  auto v4_neighbour = b.open("127.0.0.1");
  auto v6_neighbour = b.open("::1");
  const auto at_v4 = endpoint("127.0.0.1", b.port_of(v4_neighbour));
  const auto at_v6 = endpoint("::1", b.port_of(v6_neighbour));

  // Nothing is mapped yet: each packet is counted and logged.
  for (int i = 0; i < 2; ++i)
    b.run(l.iface->enqueue_traffic(ip_router::make_packet(udp_packet(own, v6("b4c9::5"))), {}));
  // Enqueuing succeeds for both packets; the failure comes later in the worker, when it finds no
  // neighbour for b4c9::5. Unlike send errors, translation failures are logged every time.
  ASSERT_TRUE(b.wait([&] { return b.counted(UdpCounter::OverlayOutgoingFailures) == 2; }));
  EXPECT_EQ(b.log.count("UDP transport failed to convert overlay address to IP address."), 2u);

  struct Case {
    const char* what;
    Candidate c;
    Ipv6Address mapped;
    types::DiscoveredPeerType type;
  };
  // The first case has kind 0 and no overlay address, the second kind 1 and a given one, so the
  // two cover both connection types and both sources of the mapped address.
  const std::vector<Case> cases = {
      {"IPv4 neighbour without an address: its jump-start address", candidate(1, at_v4, std::nullopt, 0),
       transports::generate_jumpstart_address(at_v4), types::DiscoveredPeerType::Force},
      {"IPv6 neighbour with its overlay address", candidate(2, at_v6, v6("b4c9:2::2"), 1), v6("b4c9:2::2"),
       types::DiscoveredPeerType::Candidate},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    l.send(c.c);
    // One more event per case: after case 0 the list must hold one entry and after case 1 two.
    // Waiting for it also makes b.peer(i) valid.
    ASSERT_TRUE(b.wait([&] { return b.manager_events().size() == i + 1; })) << c.what;
    const auto& p = b.peer(i);
    EXPECT_EQ(p.id(), c.c.connection_id) << c.what;
    EXPECT_EQ(p.fields().interface_addresses.local_addr.bytes, own.to_bytes()) << c.what;
    EXPECT_EQ(p.fields().interface_addresses.remote_addr.bytes, c.mapped.to_bytes()) << c.what;
    EXPECT_EQ(p.connection_type(), c.type) << c.what;
    EXPECT_TRUE(socket_addr_equal(p.fields().socket_addr, c.c.neighbour_id)) << c.what;
    EXPECT_EQ(p.transport_id(), b.fake->transport_id()) << c.what;
    EXPECT_EQ(p.transport_type(), b.fake->legacy_type()) << c.what;
    EXPECT_EQ(p.discovery_info().source, "unknown") << c.what;
  }
  // The packet leaves unchanged: to the IPv4 neighbour through the mapped address and the same port, to the IPv6
  // one by the router's next hop rather than the packet's destination.
  const auto to_v4 = udp_packet(own, transports::generate_jumpstart_address(at_v4), "to v4");
  b.run(l.iface->enqueue_traffic(ip_router::make_packet(to_v4), {}));
  auto [meta4, got4] = b.receive(v4_neighbour);
  EXPECT_EQ(got4, to_v4);
  // The neighbour sees the port of the bed's socket, so the worker sends from the socket it was
  // given and not from a new one.
  EXPECT_EQ(meta4.source.port(), b.port_of(b.socket));
  const auto to_v6 = udp_packet(own, v6("b4c9:77::1"), "to v6");
  b.run(l.iface->enqueue_traffic(ip_router::make_packet(to_v6), to_router_address(v6("b4c9:2::2"))));
  EXPECT_EQ(b.receive(v6_neighbour).second, to_v6);
  // The worker records the duration after the send has returned, so the neighbour can hold the
  // packet before the count is up; hence a wait and not a plain check.
  ASSERT_TRUE(b.wait([&] { return b.sli->snapshot().outbound_processing_duration_secs.count == 2; }));
  // Two unmapped packets and two sent ones make four: the counter tells what entered the queue and
  // not what left the host.
  EXPECT_EQ(b.counted(UdpCounter::DatagramsEnqueued), 4u);

  // A second candidate with a known id is ignored, even for another neighbour.
  l.send(candidate(1, at_v6));
  // Sent after the duplicate, so its appearance shows that the duplicate was already dealt with.
  // It shares its neighbour with candidate 2, which is allowed: one neighbour may have several
  // owners.
  l.send(candidate(3, at_v6));
  ASSERT_TRUE(b.wait([&] { return b.manager_events().size() == 3; }));
  EXPECT_EQ(b.log.count("Ignoring duplicate UDP candidate connection id"), 1u);
  EXPECT_EQ(b.manager_events(), (std::vector<std::string>{"appeared 1", "appeared 2", "appeared 3"}));
}

TEST(UdpTransportInterface, SendFailuresAreCountedAndLoggedOnce) {
  InterfaceBed b;
  auto l = b.make();
  // Port 0 is no destination: the system refuses every send to it.
  const auto nowhere = endpoint("127.0.0.1", 0);
  l.send(candidate(1, nowhere));
  // Waits until the mapping exists; otherwise the packets would fail as translation errors and
  // never reach the socket.
  ASSERT_TRUE(b.wait([&] { return b.manager_events().size() == 1; }));
  const auto packet = ip_router::make_packet(
      udp_packet(from_router_address(l.iface->address()), transports::generate_jumpstart_address(nowhere)));
  for (int i = 0; i < 3; ++i) b.run(l.iface->enqueue_traffic(packet, {}));
  ASSERT_TRUE(b.wait([&] { return b.counted(UdpCounter::SocketSendErrors) == 3; }));
  EXPECT_EQ(b.log.count("UDP transport failed to send a datagram; further "
                        "failures are reported by UDP metrics"),
            1u);
  // A refused send leaves no duration, so failures don't distort the timing.
  EXPECT_EQ(b.sli->snapshot().outbound_processing_duration_secs.count, 0u);
}

TEST(UdpTransportInterface, AFullOutboundQueueDropsAndCounts) {
  InterfaceBed b;
  auto l = b.make();
  // The worker is not given a turn between these calls, so the queue fills.
  const auto packet = ip_router::make_packet(udp_packet(from_router_address(l.iface->address()), v6("b4c9::1")));
  // 1024 + 5 calls make 1029 attempts, of which the queue takes 1024 and refuses 5. The tasks are
  // not awaited, which shows that the queuing happens in the call itself.
  for (std::size_t i = 0; i < kOutboundQueueCapacity + 5; ++i) {
    auto t = l.iface->enqueue_traffic(packet, {});
    (void)t;
  }
  EXPECT_EQ(b.counted(UdpCounter::DatagramsEnqueued), kOutboundQueueCapacity);
  EXPECT_EQ(b.counted(UdpCounter::OutboundDroppedQueueFull), 5u);
  // No neighbour is mapped, so each of the 1024 queued packets must end as a translation failure.
  // Reaching that total shows that the worker handled every packet that was accepted.
  ASSERT_TRUE(b.wait([&] { return b.counted(UdpCounter::OverlayOutgoingFailures) == kOutboundQueueCapacity; }));
}

// Removals and leases, observed through where packets go: a mapped address reaches the neighbour's socket, an
// unmapped one is counted as a translation failure.
class Mappings : public ::testing::Test {
 protected:
  // The order matters and follows the declarations below: the link is made by the bed, and the
  // endpoint needs the port of the socket opened just before it.
  Mappings() : l(b.make()), neighbour(b.open("127.0.0.1")), at(endpoint("127.0.0.1", b.port_of(neighbour))) {}

  // Whether a packet to `address` reaches the neighbour.
  bool reaches(const Ipv6Address& address) {
    const auto before = b.counted(UdpCounter::OverlayOutgoingFailures);
    // The address itself is the payload, so packets to different addresses differ and the
    // comparison below can't be satisfied by one left from an earlier call.
    const auto packet = udp_packet(from_router_address(l.iface->address()), address, address.to_string());
    b.run(l.iface->enqueue_traffic(ip_router::make_packet(packet), {}));
    // Waits for either outcome, since a packet is counted as a translation failure or as a
    // recorded send. Waiting for just one would run into the time limit whenever the other
    // happened.
    EXPECT_TRUE(b.wait([&] {
      return b.counted(UdpCounter::OverlayOutgoingFailures) > before ||
             b.sli->snapshot().outbound_processing_duration_secs.count > sent_;
    }));
    if (b.counted(UdpCounter::OverlayOutgoingFailures) > before) return false;
    // Keeps the number of packets sent so far in step with the recorded durations, so the next
    // call waits for its own packet. This needs all sending in these tests to go through
    // reaches().
    ++sent_;
    EXPECT_EQ(b.receive(neighbour).second, packet);
    return true;
  }
  void send_and_settle(UdpTransportEvent e, std::string_view logged) {
    // The same message can be logged several times in a test, so the wait is for one more than
    // before and not for its mere presence.
    const auto before = b.log.count(logged);
    l.send(std::move(e));
    EXPECT_TRUE(b.wait([&] { return b.log.count(logged) > before; })) << logged;
  }

  InterfaceBed b;
  Link l;
  AsyncPktInfoUdpSocket neighbour;
  SocketAddr at;
  std::uint64_t sent_ = 0;
};

TEST_F(Mappings, RemovalKeysMatchAsTheyShould) {
  const auto jump = transports::generate_jumpstart_address(at);
  transports::RemoteDiscoveryAnnounce a;
  a.raw = "A";
  // Candidate 1 is indexed under its announce; candidate 2 (a URL peer) keeps it unindexed.
  send_and_settle(candidate(1, at, v6("b4c9::1"), 2, "A"), "Registered candidate in overlay manager");
  // Both candidates name the same neighbour, and the later one owns the mapping: packets to
  // b4c9::2 get through from here on.
  send_and_settle(candidate(2, at, v6("b4c9::2"), 0, "A", true), "Registered candidate in overlay manager");
  EXPECT_TRUE(reaches(v6("b4c9::2")));

  struct Step {
    const char* what;
    CandidateRemovalKey key;
    const char* logged;
    std::vector<std::string> manager_events;
  };
  // The steps build on each other and each compares the whole event list. The first two match
  // nothing and leave it unchanged, the third removes candidate 2, and the fourth finds candidate
  // 1 through the announce.
  const std::vector<Step> steps = {
      {"mdns key for the unindexed candidate",
       RemoveMdns{a, at, ConnectionId{2}},
       "CandidateRemoved matched no registered candidates",
       {"appeared 1", "appeared 2"}},
      {"endpoint key with another neighbour",
       RemoveEndpoint{endpoint("127.0.0.2", 1), ConnectionId{2}},
       "CandidateRemoved matched no registered candidates",
       {"appeared 1", "appeared 2"}},
      {"endpoint key",
       RemoveEndpoint{at, ConnectionId{2}},
       "Removed UDP candidate(s) from overlay and transport manager",
       {"appeared 1", "appeared 2", "disappeared 2"}},
      {"by announce",
       RemoveByAnnounce{a},
       "Removed UDP candidate(s) from overlay and transport manager",
       {"appeared 1", "appeared 2", "disappeared 2", "disappeared 1"}},
  };
  for (const auto& s : steps) {
    send_and_settle(CandidateRemoved{s.key}, s.logged);
    EXPECT_EQ(b.manager_events(), s.manager_events) << s.what;
  }
  // With every owner gone the neighbour is off the overlay.
  EXPECT_FALSE(reaches(v6("b4c9::1")));
  // The jump-start address is checked along with the two given ones: releasing the last owner must
  // not fall back to the derived address.
  EXPECT_FALSE(reaches(v6("b4c9::2")));
  EXPECT_FALSE(reaches(jump));
}

TEST_F(Mappings, AMdnsKeyNeedsTheSameRawAnnounce) {
  transports::RemoteDiscoveryAnnounce other;
  other.raw = "B";
  send_and_settle(candidate(1, at, std::nullopt, 2, "A"), "Registered candidate in overlay manager");
  send_and_settle(CandidateRemoved{RemoveMdns{other, at, ConnectionId{1}}},
                  "CandidateRemoved matched no registered candidates");
  // Same raw text but another network id, which must still match the stored candidate.
  transports::RemoteDiscoveryAnnounce same;
  same.raw = "A";
  same.network_id = transports::NetworkId{99};  // other fields may differ
  send_and_settle(CandidateRemoved{RemoveMdns{same, at, ConnectionId{1}}},
                  "Removed UDP candidate(s) from overlay and transport manager");
  EXPECT_EQ(b.manager_events(), (std::vector<std::string>{"appeared 1", "disappeared 1"}));
}

TEST_F(Mappings, ALeaseTakesOverAndItsReleaseRestoresTheCandidate) {
  const auto jump = transports::generate_jumpstart_address(at);
  // The test keeps its own reference to the token, so at the end a use count of 1 means that the
  // worker and its registries hold none.
  const auto lease = UdpOverlayLeaseId::create();
  send_and_settle(candidate(1, at), "Registered candidate in overlay manager");
  EXPECT_TRUE(reaches(jump));
  send_and_settle(LeaseRegistered{at, lease, v6("b4c9::9")}, "Registered overlay mapping (no peer_appeared)");
  EXPECT_TRUE(reaches(v6("b4c9::9")));
  // The lease replaces the candidate's mapping instead of adding a second one, so the old address
  // stops working while the lease lasts.
  EXPECT_FALSE(reaches(jump));
  // The same token again changes nothing.
  send_and_settle(LeaseRegistered{at, lease, v6("b4c9::10")}, "Ignored duplicate overlay lease registration");
  // The repeated registration asked for b4c9::10, yet the neighbour is still found at b4c9::9: a
  // known token is refused before the mapping is touched.
  EXPECT_TRUE(reaches(v6("b4c9::9")));
  send_and_settle(LeaseReleased{at, lease}, "Restored previous UDP overlay owner");
  // The candidate was never removed, so releasing the lease makes it the owner again with the
  // address it had before.
  EXPECT_TRUE(reaches(jump));
  EXPECT_FALSE(reaches(v6("b4c9::9")));
  // A lease creates no remote peer.
  EXPECT_EQ(b.manager_events(), (std::vector<std::string>{"appeared 1"}));
  // The worker let go of its reference to the token.
  EXPECT_TRUE(b.wait([&] { return lease.use_count() == 1; }));
}

TEST(UdpTransportInterface, AGoneManagerStillReleasesMappingsButEndsTheWorkerAtTheNextCandidate) {
  InterfaceBed b;
  auto neighbour = b.open("127.0.0.1");
  const auto at = endpoint("127.0.0.1", b.port_of(neighbour));
  // This is the one strong reference to the manager. The interface holds a weak one, so the reset
  // below makes the worker's next lock() come back null.
  auto owned = std::make_shared<LockedDiscoveryManager>(std::make_unique<transport_tcp::testing::FakeManager>());
  auto l = b.make(1, 5, b.socket, owned);
  l.send(candidate(1, at, v6("b4c9::1")));
  ASSERT_TRUE(b.wait([&] { return b.log.has("Registered candidate in overlay manager"); }));
  owned.reset();
  l.send(CandidateRemoved{RemoveEndpoint{at, ConnectionId{1}}});
  // The removal is logged although the manager is gone; the packet sent next proves that the
  // mapping went too, because it ends as a translation failure.
  ASSERT_TRUE(b.wait([&] { return b.log.has("Removed UDP candidate(s) from overlay and transport manager"); }));
  b.run(l.iface->enqueue_traffic(
      ip_router::make_packet(udp_packet(from_router_address(l.iface->address()), v6("b4c9::1"))), {}));
  ASSERT_TRUE(b.wait([&] { return b.counted(UdpCounter::OverlayOutgoingFailures) == 1; }));

  // A candidate can't be handled without a manager to report to, so this one ends the worker,
  // where the removal before it did not.
  l.send(candidate(2, at));
  ASSERT_TRUE(b.wait([&] { return l.iface->is_finished(); }));
  EXPECT_TRUE(b.log.has("Transport manager has been dropped, exiting UDP transport task"));
  EXPECT_TRUE(b.log.has("UDP transport task finished"));
  // Packets and events for the ended worker fail at the sender; address and MTU still answer.
  b.run(l.iface->enqueue_traffic(ip_router::make_packet(udp_packet(v6("fe80::1"), v6("b4c9::1"))), {}));
  // After the worker's end the queue is closed and not full, so the packet is logged at the caller
  // and isn't counted as a queue drop.
  EXPECT_EQ(b.log.count("Failed to enqueue UDP traffic"), 1u);
  EXPECT_TRUE(l.events.is_closed());
  auto refused = l.events.send(candidate(3, at));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_closed());
  EXPECT_EQ(l.iface->mtu(), 1500u);
}

TEST(UdpTransportInterface, WithoutEventSendersTheWorkerStillSends) {
  InterfaceBed b;
  auto neighbour = b.open("127.0.0.1");
  const auto at = endpoint("127.0.0.1", b.port_of(neighbour));
  auto l = b.make();
  l.send(candidate(1, at, v6("b4c9::1")));
  { auto gone = std::move(l.events); }
  // The candidate was queued before its sender went away and is still handled: closing the sender
  // side doesn't discard what is already waiting.
  ASSERT_TRUE(b.wait([&] { return b.log.has("Registered candidate in overlay manager"); }));
  const auto packet = udp_packet(from_router_address(l.iface->address()), v6("b4c9::1"));
  b.run(l.iface->enqueue_traffic(ip_router::make_packet(packet), {}));
  EXPECT_EQ(b.receive(neighbour).second, packet);
  // The interface still holds the outbound sender, so just one of the two channels that decide the
  // end is closed and the worker goes on.
  EXPECT_FALSE(l.iface->is_finished());
}

TEST(UdpTransportInterface, DatagramsBeyondTheQueueAreRefusedButCandidatesAreNot) {
  // Works on the channel alone, without a worker, so nothing drains it between the sends and the
  // limit of 2 is hit exactly by the third datagram.
  auto [tx, rx] = udp_transport_event_channel(2);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(tx.send(Datagram{{1}, endpoint("127.0.0.1", 1), time::Instant::now()}));
  auto full = tx.send(Datagram{{2}, endpoint("127.0.0.1", 1), time::Instant::now()});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().reason, EventSendError::Reason::Full);
  EXPECT_TRUE(tx.send(candidate(1, endpoint("127.0.0.1", 1))));
  // Control events come first.
  EXPECT_TRUE(std::holds_alternative<Candidate>(*rx.try_recv()));
  EXPECT_TRUE(std::holds_alternative<Datagram>(*rx.try_recv()));
}

// Two peers on loopback, each with one interface: the first knows the second only by its UDP endpoint (a
// jump-start address), the second learns the first from its packet and answers to the address it learned.
TEST(UdpTransportInterface, TwoWorkersTalkByJumpStartThenByLearnedAddresses) {
  InterfaceBed b;
  auto socket_b = b.open("::");
  auto a = b.make(0xAAAA0001, 1, b.socket, b.manager);
  // A second manager for the second peer. The test holds it because the interface keeps just a
  // weak reference, and being separate it leaves the bed's event list to the first peer.
  auto other_manager =
      std::make_shared<LockedDiscoveryManager>(std::make_unique<transport_tcp::testing::FakeManager>(11));
  auto peer_b = b.make(0xBBBB0002, 1, socket_b, other_manager);
  a.register_sink();
  peer_b.register_sink();
  // The handles must stay in scope for the whole exchange: each one keeps the task alive that
  // feeds its socket's datagrams to the matching interface.
  auto fa = b.forward(b.socket, a.events);
  auto fb = b.forward(socket_b, peer_b.events);
  const auto addr_a = from_router_address(a.iface->address());
  const auto addr_b = from_router_address(peer_b.iface->address());
  const auto b_at = endpoint("::1", b.port_of(socket_b));

  a.send(candidate(1, b_at));
  ASSERT_TRUE(b.wait([&] { return b.manager_events().size() == 1; }));
  const auto jump_b = transports::generate_jumpstart_address(b_at);
  EXPECT_EQ(b.peer(0).fields().interface_addresses.remote_addr.bytes, jump_b.to_bytes());

  // A to B's jump-start address: B sees it addressed to its own interface address.
  b.run(a.iface->enqueue_traffic(ip_router::make_packet(udp_packet(addr_a, jump_b, "hello b")), {}));
  std::vector<std::vector<std::uint8_t>> at_b;
  // Packets are gathered inside the condition, since each look empties the sink. The list goes on
  // growing, so the last wait of the test can ask for two packets in all.
  ASSERT_TRUE(b.wait([&] {
    for (auto& p : peer_b.take_delivered()) at_b.push_back(std::move(p));
    return !at_b.empty();
  }));
  EXPECT_EQ(transports::extract_ipv6_source_destination(at_b[0])->source, addr_a);
  // The packet was addressed to the jump-start address and arrives with the interface address, so
  // the receiving side has put its own address in place.
  EXPECT_EQ(destination_of(at_b[0]), addr_b);

  // B answers A's interface address, learned from that packet, with no candidate of its own.
  b.run(peer_b.iface->enqueue_traffic(ip_router::make_packet(udp_packet(addr_b, addr_a, "hello a")), {}));
  std::vector<std::vector<std::uint8_t>> at_a;
  ASSERT_TRUE(b.wait([&] {
    for (auto& p : a.take_delivered()) at_a.push_back(std::move(p));
    return !at_a.empty();
  }));
  // Compared as a whole: this packet was already addressed to the interface, so it must arrive
  // byte for byte as it was sent.
  EXPECT_EQ(at_a[0], udp_packet(addr_b, addr_a, "hello a"));
  // And A now reaches B by B's interface address too.
  b.run(a.iface->enqueue_traffic(ip_router::make_packet(udp_packet(addr_a, addr_b, "again")), {}));
  ASSERT_TRUE(b.wait([&] {
    for (auto& p : peer_b.take_delivered()) at_b.push_back(std::move(p));
    return at_b.size() == 2;
  }));
  EXPECT_EQ(at_b[1], udp_packet(addr_a, addr_b, "again"));
  // The counter covers both workers, so zero means that neither of them ever lacked a mapping
  // during the exchange.
  EXPECT_EQ(b.counted(UdpCounter::OverlayOutgoingFailures), 0u);
}

}  // namespace
}  // namespace zelto::transport_udp
