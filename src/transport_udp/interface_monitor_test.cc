// The interface monitor: interfaces made and removed with `ip` inside a namespace the test makes
// drive its announcements and the shared sender map; a failing listing and a departed network
// service; the peers named by URL that it starts and withdraws.
#include "transport_udp/interface_monitor.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <map>

#include "test_support/netns.h"
#include "test_support/run.h"
#include "transport_udp/transport_test_bed.h"

namespace zelto::transport_udp {
namespace {

namespace ip = boost::asio::ip;
using logging::Level;

std::uint32_t ifindex(const std::string& name) {
  return static_cast<std::uint32_t>(
      std::stoul(test_support::run_checked("ip -j link show " + name + " | jq .[0].ifindex")));
}

struct MonitorBed : testing::UdpBed {
  explicit MonitorBed(InterfaceLister lister = discover_network_interfaces, bool spawn = true) {
    auto socket = create_async_udp_socket(SocketAddr(ip::address_v6::any(), 0), vt.handle());
    EXPECT_TRUE(socket.has_value());
    auto [etx, erx] = runtime::mpsc::unbounded_channel<UdpTransportInterfaceEvent>();
    auto [rtx, rrx] = runtime::mpsc::unbounded_channel<InterfaceUpdateRequest>();
    events.emplace(std::move(erx));
    requests.emplace(std::move(rtx));
    auto [wtx, wrx] = runtime::watch::channel<WeakDiscoveryManager>(WeakDiscoveryManager());
    wifi_aware_watch.emplace(std::move(wtx));
    MonitorParts parts{transports::ExternalDiscoveredPeers("udp", registry),
                       std::move(etx),
                       senders,
                       *socket,
                       0x01020304,
                       UdpTransportManagers{nullptr, nullptr, std::move(wrx), nullptr},
                       executor(),
                       registry,
                       sli,
                       std::move(rrx),
                       std::move(lister)};
    if (spawn) {
      task.emplace(executor().spawn_scoped(zelto::utils::TaskSpan::named("UDP interfaces monitor task"),
                                           run_interface_monitor(std::move(parts))));
    } else {
      monitor.emplace(std::move(parts));
    }
  }

  // Asks for a listing and waits until the monitor says it is done.
  void refresh() {
    InterfaceUpdateRequest done;
    ASSERT_TRUE(requests->try_send(done).has_value());
    ASSERT_TRUE(pump_standing([&] { return done.try_take(); }));
  }

  // Every event that arrived since the last call: "+name@index" (by the interface's address) or
  // "-index".
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    for (;;) {
      auto e = events->try_recv();
      if (!e) return out;
      if (auto* a = std::get_if<InterfaceAdded>(&*e)) {
        out.push_back("+" + std::to_string(a->interface->interface_index()));
        added.emplace(a->interface->interface_index(), a->interface);
      } else {
        out.push_back("-" + std::to_string(std::get<InterfaceRemoved>(*e).interface_index));
      }
    }
  }

  std::uint64_t published() {
    std::lock_guard lk(sli->published_mutex());
    return sli->published_locked().published_interface_handlers;
  }

  SharedInterfaceSenders senders = std::make_shared<InterfaceSenders>();
  std::optional<runtime::mpsc::Receiver<UdpTransportInterfaceEvent>> events;
  std::optional<runtime::mpsc::Sender<InterfaceUpdateRequest>> requests;
  std::optional<runtime::watch::Sender<WeakDiscoveryManager>> wifi_aware_watch;
  std::map<std::uint32_t, std::shared_ptr<UdpTransportInterface>> added;
  std::optional<zelto::utils::KronTaskHandle<void>> task;
  // The monitor itself when the test drives it without its task.
  std::optional<InterfaceMonitor> monitor;
};

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST(InterfaceMonitor, FollowsInterfacesAddedAndRemovedWithIp) {
  ZELTO_RUN_IN_NETNS();
  test_support::run_checked("ip link set lo up");
  MonitorBed bed;
  // The start lists once and the interval's immediate tick once more: lo is announced once.
  bed.refresh();
  const auto lo = ifindex("lo");
  EXPECT_EQ(bed.drain(), std::vector<std::string>{"+" + std::to_string(lo)});
  EXPECT_TRUE(bed.senders->get(lo).has_value());
  EXPECT_EQ(Ipv6Address(bed.added.at(lo)->address()).to_string(), "fe80::102:304:0:" + std::to_string(lo));
  EXPECT_EQ(bed.published(), 1u);

  test_support::run_checked("ip link add udpm0 type veth peer name udpm1 && ip addr add 10.93.0.1/24 dev udpm0 && "
                            "ip addr add 10.93.0.2/24 dev udpm1");
  const auto m0 = ifindex("udpm0");
  const auto m1 = ifindex("udpm1");
  bed.refresh();
  auto events = bed.drain();
  EXPECT_EQ(events.size(), 2u);
  EXPECT_TRUE(has(events, "+" + std::to_string(m0)));
  EXPECT_TRUE(has(events, "+" + std::to_string(m1)));
  EXPECT_EQ(bed.senders->size(), 3u);
  EXPECT_EQ(bed.published(), 3u);

  // Nothing changed: nothing is announced again.
  bed.refresh();
  EXPECT_TRUE(bed.drain().empty());

  // Gone and back under the same name: withdrawn under the old index, announced under the new.
  test_support::run_checked("ip link del udpm0 && ip link add udpm0 type veth peer name udpm1 && "
                            "ip addr add 10.93.0.1/24 dev udpm0");
  const auto n0 = ifindex("udpm0");
  ASSERT_NE(n0, m0);
  bed.refresh();
  events = bed.drain();
  EXPECT_TRUE(has(events, "-" + std::to_string(m0)));
  EXPECT_TRUE(has(events, "-" + std::to_string(m1)));  // udpm1 has no address now
  EXPECT_TRUE(has(events, "+" + std::to_string(n0)));
  EXPECT_EQ(events.size(), 3u);
  EXPECT_FALSE(bed.senders->get(m0).has_value());
  EXPECT_TRUE(bed.senders->get(n0).has_value());
  EXPECT_EQ(bed.published(), 2u);
}

TEST(InterfaceMonitor, AFailedListingChangesNothingAndStillAnswersTheRequest) {
  auto fail = std::make_shared<bool>(false);
  MonitorBed bed([fail]() -> std::expected<std::vector<DiscoveredInterface>, std::error_code> {
    if (*fail) return std::unexpected(std::make_error_code(std::errc::no_buffer_space));
    return std::vector<DiscoveredInterface>{{"eth9", 9, DiscoveredInterfaceType::Other}};
  });
  bed.refresh();
  EXPECT_EQ(bed.drain(), std::vector<std::string>{"+9"});
  *fail = true;
  bed.refresh();
  EXPECT_TRUE(bed.drain().empty());
  EXPECT_TRUE(bed.senders->get(9).has_value());
  EXPECT_EQ(bed.sli->value(UdpCounter::InterfaceDiscoveryFailures), 1u);
  EXPECT_EQ(bed.logged(Level::Error, "Failed to discover network interfaces"), 1u);
}

TEST(InterfaceMonitor, AnnouncementsRefusedByADepartedServiceLeaveNoSender) {
  auto listed = std::make_shared<std::vector<DiscoveredInterface>>();
  MonitorBed bed([listed]() -> std::expected<std::vector<DiscoveredInterface>, std::error_code> { return *listed; });
  bed.refresh();
  bed.events.reset();
  *listed = {{"eth9", 9, DiscoveredInterfaceType::Other}};
  bed.refresh();
  bed.refresh();
  EXPECT_EQ(bed.logged(Level::Error, "Failed to send UDP transport interface add event"), 2u);
  EXPECT_FALSE(bed.senders->get(9).has_value());
  EXPECT_EQ(bed.published(), 0u);
}

// A transport made again while the old one winds down runs two monitors over one state: the
// gauge must follow the newer one only, or the old one's withdrawals would be subtracted twice.
TEST(InterfaceMonitor, OnlyTheNewestMonitorPublishesItsHandlerCount) {
  using Listed = std::expected<std::vector<DiscoveredInterface>, std::error_code>;
  const DiscoveredInterface eth8{"eth8", 8, DiscoveredInterfaceType::Other};
  const DiscoveredInterface eth9{"eth9", 9, DiscoveredInterfaceType::Other};
  MonitorBed bed([&]() -> Listed { return std::vector<DiscoveredInterface>{eth9}; }, /*spawn=*/false);
  {
    // The counter wraps past its last value to 1, never to 0 (the value before any monitor).
    std::lock_guard lk(bed.sli->published_mutex());
    bed.sli->published_locked() = {UINT64_MAX, 0};
  }
  auto& older = *bed.monitor;
  older.start();
  EXPECT_EQ(older.generation(), 1u);
  EXPECT_EQ(bed.drain(), std::vector<std::string>{"+9"});
  EXPECT_EQ(bed.published(), 1u);

  auto socket = create_async_udp_socket(SocketAddr(ip::address_v6::any(), 0), bed.vt.handle());
  ASSERT_TRUE(socket.has_value());
  auto [etx, newer_events] = runtime::mpsc::unbounded_channel<UdpTransportInterfaceEvent>();
  auto [rtx, rrx] = runtime::mpsc::unbounded_channel<InterfaceUpdateRequest>();
  auto [wtx, wrx] = runtime::watch::channel<WeakDiscoveryManager>(WeakDiscoveryManager());
  InterfaceMonitor newer(MonitorParts{transports::ExternalDiscoveredPeers("udp", bed.registry),
                                      std::move(etx),
                                      bed.senders,
                                      *socket,
                                      0x01020304,
                                      UdpTransportManagers{nullptr, nullptr, std::move(wrx), nullptr},
                                      bed.executor(),
                                      bed.registry,
                                      bed.sli,
                                      std::move(rrx),
                                      [&]() -> Listed { return std::vector<DiscoveredInterface>{eth8, eth9}; }});
  newer.start();
  EXPECT_EQ(newer.generation(), 2u);
  EXPECT_EQ(bed.published(), 2u);

  // The older one still withdraws its interface, but the count is no longer its to set.
  older.update_interfaces({});
  EXPECT_EQ(bed.drain(), std::vector<std::string>{"-9"});
  EXPECT_EQ(older.current_count(), 0u);
  EXPECT_EQ(bed.published(), 2u);
  newer.update_interfaces({eth8});
  EXPECT_EQ(bed.published(), 1u);

  std::vector<std::string> gauge;
  for (const auto& c : bed.exporter->calls()) {
    if (c.find("zelto.transport.udp.published_interface_handlers") != std::string::npos) gauge.push_back(c);
  }
  EXPECT_EQ(gauge, (std::vector<std::string>{"gauge_increment zelto.transport.udp.published_interface_handlers 1",
                                             "gauge_decrement zelto.transport.udp.published_interface_handlers 1",
                                             "gauge_increment zelto.transport.udp.published_interface_handlers 2",
                                             "gauge_decrement zelto.transport.udp.published_interface_handlers 1"}));
}

types::DiscoveredPeer peer(std::string_view u, std::optional<std::string> hint = std::nullopt) {
  types::DiscoveredPeer p;
  p.address = boost::urls::url(*boost::urls::parse_absolute_uri(u));
  p.type = types::DiscoveredPeerType::Force;
  p.discovery_hint = std::move(hint);
  return p;
}

TEST(InterfaceMonitor, UrlPeersAreHandedOverAndWithdrawnWhenDropped) {
  const std::uint32_t lo = ifindex("lo");
  MonitorBed bed(
      [lo]() -> std::expected<std::vector<DiscoveredInterface>, std::error_code> {
        return std::vector<DiscoveredInterface>{{"lo", lo, DiscoveredInterfaceType::Other}};
      },
      /*spawn=*/false);
  auto& monitor = *bed.monitor;
  monitor.start();
  // The test stands in for lo's worker.
  auto [tx, rx] = udp_transport_event_channel();
  bed.senders->insert(lo, tx);

  monitor.handle_peer_changes({{peer("udp://127.0.0.1:4999")}, {}});
  ASSERT_TRUE(bed.pump_standing([&] { return monitor.byod_peers()->size() == 1; }));
  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  const auto* c = std::get_if<Candidate>(&*got);
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->announce.has_value());
  EXPECT_EQ(c->candidate_kind, 0);
  const auto id = c->connection_id;
  EXPECT_EQ(monitor.byod_peers()->get("udp://127.0.0.1:4999")->interface_index, lo);
  ASSERT_TRUE(bed.pump_standing([&] { return monitor.peer_task_count() == 0; }));

  monitor.handle_peer_changes({{}, {peer("udp://127.0.0.1:4999")}});
  EXPECT_EQ(monitor.byod_peers()->size(), 0u);
  got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  const auto* removed = std::get_if<CandidateRemoved>(&*got);
  ASSERT_NE(removed, nullptr);
  const auto* key = std::get_if<RemoveEndpoint>(&removed->key);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->connection_id, id);
  EXPECT_TRUE(socket_addr_equal(key->neighbour_id, SocketAddr(ip::make_address("127.0.0.1"), 4999)));
}

TEST(InterfaceMonitor, APeerDroppedWhileItsTaskRetriesHasTheTaskAborted) {
  MonitorBed bed([]() -> std::expected<std::vector<DiscoveredInterface>, std::error_code> { return {}; },
                 /*spawn=*/false);
  auto& monitor = *bed.monitor;
  monitor.start();
  // A link-local address without a scope routes nowhere: the task keeps retrying.
  monitor.handle_peer_changes({{peer("udp://[fe80::1]:4040")}, {}});
  ASSERT_TRUE(bed.pump_until([&] { return bed.sli->value(UdpCounter::ByodNotificationRetries) >= 2; }));
  EXPECT_EQ(monitor.peer_task_count(), 1u);
  monitor.handle_peer_changes({{}, {peer("udp://[fe80::1]:4040")}});
  ASSERT_TRUE(bed.pump_standing([&] { return monitor.peer_task_count() == 0; }));
  EXPECT_EQ(monitor.byod_peers()->size(), 0u);
  EXPECT_EQ(bed.logged(Level::Debug, "No UDP transport interface for candidate removal"), 0u);
}

}  // namespace
}  // namespace zelto::transport_udp
