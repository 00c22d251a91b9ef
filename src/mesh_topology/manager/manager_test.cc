/*
 * Drives a TransportConnectionManager from the first sighting of a peer through connecting,
 * finalizing, established and disconnecting, together with the totals, the chooser and the task
 * guard that work with it. Tests reach a state either by recording entries directly through the
 * fixture's `start` and `establish`, or through `connect_to_peer`, which spawns a task whose
 * outcome is then joined. Results are read back through the manager's own queries, its connection
 * snapshot and the text of the metric calls captured by an exporter. That exporter must be
 * registered before a manager is made, because construction already publishes gauges. Peers that
 * share an address count as one physical peer, whatever their ids.
 */
#include "mesh_topology/manager/manager.h"
#include "mesh_topology/manager/established_guard.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "mesh_topology/fake_manager.h"
#include "mesh_topology/manager/established_totals.h"
#include "mesh_topology/manager/test_peers.h"
#include "mesh_topology/manager/metrics.h"
#include "logging/test_sink.h"
#include "metrics/recorder.h"
#include "metrics/test_support.h"
#include "time/backend.h"

namespace zelto::mesh_topology::manager {
namespace {

using transports::ConnectionRole;
using types::DiscoveredPeerType;
using State = ConnectionSnapshot::State;
using test_peers::AddressRef;
using test_peers::key_of;
using test_peers::Peer;

// Each test gets its own exporter, so `increments` and `gauge` start from nothing. Counts read
// from `established_totals()` are compared with an earlier reading instead, so they do not depend
// on what the total held when the test began.
class ManagerTest : public testing::ChooserFixture {
 protected:
  ManagerTest() : exporter_(std::make_shared<zelto::metrics::testing::RecordingExporter>()) {
    // EXPECT rather than ASSERT, because a fatal assertion returns from the enclosing function and
    // cannot be used in a constructor.
    EXPECT_TRUE(registry_.register_service(executor_).has_value());
    registration_ = *zelto::metrics::global_metrics_recorder().register_exporter(exporter_);
  }
  ~ManagerTest() override {
    managers_.clear();  // their notifier counts into this fixture
    // Comes after the managers held in `managers_` are gone, since destroying a manager still
    // publishes gauges. A manager held in a test's local variable is already destroyed when this
    // destructor runs.
    zelto::metrics::global_metrics_recorder().unregister_exporter(registration_);
  }

  // Managers made by one test share TransportId 1 and one signal counter, so a test with two of
  // them cannot tell from `signals_` which one signalled. The lambda captures the shared pointer
  // by value, not the fixture.
  std::unique_ptr<TransportConnectionManager> make(LegacyTransport type = LegacyTransport::Tcp) {
    return std::make_unique<TransportConnectionManager>(TransportId{1}, type, transports::LocalAnnounceData{},
                                                        registry_, [count = signals_] { ++*count; });
  }
  // The address, not the id, decides whether two peers are the same physical one. Giving two ids
  // the same address is how a test plays a re-announcement.
  static transports::BoxedRemotePeer peer(std::int64_t id, std::string address,
                                          DiscoveredPeerType type = DiscoveredPeerType::Candidate,
                                          std::optional<std::uint32_t> net = std::nullopt) {
    return std::make_unique<Peer>(id, std::move(address), type, net);
  }
  // An outbound attempt to a discovered peer, as the set-up step records it.
  static void start(TransportConnectionManager& m, std::int64_t id, std::string address,
                    std::optional<std::uint32_t> net = std::nullopt) {
    // Records the connecting state without running a connect: no task is spawned and
    // `connect_task` is not set. Tests that need a task to join or abort go through
    // `connect_to_peer`.
    ConnectingEntry e;
    e.peer = std::make_unique<AddressRef>(std::move(address), net);
    // The revision is looked up only for an id that discovery holds; any other id gets 0. That
    // lets a test have an attempt running for a peer that was never discovered or has been
    // withdrawn.
    e.attempt = OutboundAttempt{m.next_attempt_id(), m.is_peer_discovered(ConnectionId{id}) ? m.revision_of(ConnectionId{id}) : 0};
    m.start_connecting(ConnectionId{id}, std::move(e));
  }
  // An established connection; outbound when it carries the reference of the peer it was made to.
  void establish(TransportConnectionManager& m, std::int64_t id, std::uint8_t key, bool outbound,
                 std::optional<std::uint32_t> hello_net = std::nullopt, std::string address = "a") {
    // Whether `peer` is set is what marks the direction: with a reference the entry counts as
    // outbound, without one as inbound. `address` is therefore ignored for an inbound entry.
    EstablishedEntry e;
    e.remote_key = key_of(key);
    if (hello_net) e.hello.network_id = NetworkId{*hello_net};
    e.established_at = now();
    // The reference carries no network id, so an outbound entry made here has none to report even
    // when `hello_net` is given.
    if (outbound) e.peer = std::make_unique<AddressRef>(std::move(address), std::nullopt);
    m.add_established(ConnectionId{id}, std::move(e));
  }
  // The last value a gauge was set to, by its key text.
  std::optional<double> gauge(const std::string& key) const {
    // Stays empty when the gauge was never set, which keeps "never published" apart from
    // "published as 0". A comparison with 0.0 therefore also proves that a value was written.
    std::optional<double> last;
    // The space after the key ends the match there, so a key that merely begins with the same text
    // is not picked up. For key `k`, the call `gauge_set k 2` leaves `2`, which parses to 2.0;
    // later matches overwrite earlier ones.
    const std::string prefix = "gauge_set " + key + " ";
    for (const auto& c : exporter_->calls()) {
      if (c.starts_with(prefix)) last = std::stod(c.substr(prefix.size()));
    }
    return last;
  }
  int increments(const std::string& key) const {
    // Matches the whole call text, so only steps of exactly 1 are counted. An increment by another
    // amount would not show up in the result.
    const std::string call = "counter_increment " + key + " 1";
    // Held in a local so that `begin()` and `end()` belong to the same container even if `calls()`
    // returns a new one each time.
    const auto calls = exporter_->calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
  static std::string labelled(std::string_view name, std::string_view type, std::string_view dir) {
    // Doubled braces are fmt's escape for literal ones: name `n` with `tcp` and `inbound` gives
    // `n{transport_type="tcp", direction="inbound"}`. The label order and the space after the
    // comma must equal the recorder's key text, or `gauge` finds nothing and `increments` returns
    // 0.
    return fmt::format("{}{{transport_type=\"{}\", direction=\"{}\"}}", name, type, dir);
  }
  // Takes a fresh snapshot on each call and returns all rows of the id, not just the first, so
  // tests can assert that an id has exactly one row while it moves between states.
  static std::vector<ConnectionSnapshot> rows_of(const TransportConnectionManager& m, ConnectionId id) {
    std::vector<ConnectionSnapshot> out;
    for (auto& r : m.snapshot_connections()) {
      if (r.connection_id == id) out.push_back(r);
    }
    return out;
  }

  std::shared_ptr<zelto::metrics::testing::RecordingExporter> exporter_;
  // Kept for the destructor, which needs it to take the exporter out of the process-wide recorder
  // again.
  zelto::metrics::ExporterRegistration registration_;
  // Shared with the notifiers: a connect task's drop guard may signal after its manager went.
  std::shared_ptr<std::atomic<int>> signals_ = std::make_shared<std::atomic<int>>(0);
};

// Discovery is keyed by physical peer as well as by id: id 3 has id 1's address and pushes id 1
// out of the discovered peers. The connection state is keyed by id alone, so the attempt stays
// under id 1.
TEST_F(ManagerTest, SamePhysicalPeerUnderAnotherIdReplacesTheStoredOneButNotItsConnection) {
  auto m = make();
  m->peer_appeared(peer(1, "127.0.1.1"));
  start(*m, 1, "127.0.1.1");
  m->peer_appeared(peer(2, "127.0.1.2"));
  m->peer_appeared(peer(3, "127.0.1.1"));  // id 1's peer again, under a new id
  EXPECT_FALSE(m->is_peer_discovered(ConnectionId{1}));
  EXPECT_TRUE(m->is_peer_discovered(ConnectionId{3}));
  EXPECT_TRUE(m->has_lifecycle_owner(ConnectionId{1}));  // the attempt of the old id keeps running
  auto ids = m->iter_connectable_peers();
  // Sorted because the order in which connectable peers are listed is not part of what is checked.
  std::ranges::sort(ids, {}, &ConnectionId::value);
  EXPECT_EQ(ids, (std::vector<ConnectionId>{ConnectionId{2}, ConnectionId{3}}));
  // The chooser skips id 3: an outbound attempt already leads to its physical peer.
  EXPECT_TRUE(m->has_active_outbound_to_same_peer(ConnectionId{3}));
  // The counter-example: id 2 has an address of its own, so the attempt under id 1 does not hold
  // it back.
  EXPECT_FALSE(m->has_active_outbound_to_same_peer(ConnectionId{2}));
}

TEST_F(ManagerTest, AnIdWithAConnectionStateIsStoredButNotConnectable) {
  auto m = make();
  // The rounds put one id each into connecting (10), established (11) and disconnecting (12), all
  // in the same manager. The list of connectable peers must stay empty after every round, so the
  // earlier ids are checked again with each later one.
  for (int owner = 0; owner < 3; ++owner) {
    const std::int64_t id = 10 + owner;
    if (owner == 0) start(*m, id, "c");
    if (owner >= 1) establish(*m, id, 1, false);
    if (owner == 2) {
      ASSERT_TRUE(m->terminate_connection(ConnectionId{id}).has_value());
    }
    // Discovered after the connection state exists, so the peer must be stored even though its id
    // already has an owner.
    m->peer_appeared(peer(id, "p" + std::to_string(id)));
    EXPECT_TRUE(m->is_peer_discovered(ConnectionId{id}));
    EXPECT_TRUE(m->is_connection_tracked(ConnectionId{id}));
    EXPECT_EQ(m->iter_connectable_peers(), std::vector<ConnectionId>{}) << owner;
  }
  EXPECT_FALSE(m->is_connection_tracked(ConnectionId{99}));
  // When the connection state ends, a still discovered id is connectable again.
  m->end_connection(ConnectionId{12});
  // Only id 12 comes back, since ids 10 and 11 still have their connection state.
  EXPECT_EQ(m->iter_connectable_peers(), std::vector<ConnectionId>{ConnectionId{12}});
  // With the connection state gone, being discovered is enough to keep the id tracked.
  EXPECT_TRUE(m->is_connection_tracked(ConnectionId{12}));
}

// Three events are expected: one appearance of id 1, one refresh of id 1, and one refresh of the
// unknown id 2. The last must not count twice, once as a refresh and once as a registration.
TEST_F(ManagerTest, EveryDiscoveryEventCountsOnceAndRefreshRenewsTheRevision) {
  auto m = make();
  const std::string key = "zelto.network.peers.discovered_count{transport_type=\"tcp\"}";
  const std::uint64_t events_before = m->established_totals()->discovered_events();
  m->peer_appeared(peer(1, "a"));
  const PeerRevision first = m->revision_of(ConnectionId{1});
  // Marked as failed by hand, to show that a refresh clears the mark and gives the peer another
  // chance.
  m->failed_peer_ids.insert(ConnectionId{1});
  m->peer_refreshed(peer(1, "a"));
  EXPECT_GT(m->revision_of(ConnectionId{1}), first);
  EXPECT_FALSE(m->failed_peer_ids.contains(ConnectionId{1}));
  // Unknown to the manager: registered, and still one event.
  m->failed_peer_ids.insert(ConnectionId{2});
  m->peer_refreshed(peer(2, "b"));
  EXPECT_TRUE(m->is_peer_discovered(ConnectionId{2}));
  EXPECT_FALSE(m->failed_peer_ids.contains(ConnectionId{2}));
  // A refresh that turns out to be a first sighting is listed as a refresh too, so id 2 is in the
  // set beside id 1.
  EXPECT_EQ(m->refreshed_peer_ids, (std::unordered_set<ConnectionId>{ConnectionId{1}, ConnectionId{2}}));
  EXPECT_EQ(increments(key), 3);
  EXPECT_EQ(m->established_totals()->discovered_events() - events_before, 3u);
  EXPECT_EQ(&manager_metrics::peers_discovered_counter(LegacyTransport::Tcp),
            &manager_metrics::peers_discovered_counter(LegacyTransport::Tcp));
}

// The peers differ in type and state: a candidate with an established connection keeps it, a force
// peer with one moves to disconnecting, and a force peer still connecting loses its attempt
// outright.
TEST_F(ManagerTest, DisappearanceEndsTheConnectionsOfAForcePeerOnly) {
  auto m = make();
  m->peer_appeared(peer(1, "cand", DiscoveredPeerType::Candidate));
  m->peer_appeared(peer(2, "force-est", DiscoveredPeerType::Force));
  m->peer_appeared(peer(3, "force-conn", DiscoveredPeerType::Force));
  establish(*m, 1, 1, true);
  establish(*m, 2, 2, true);
  start(*m, 3, "force-conn");
  EXPECT_EQ(m->iter_forced_peer_ids().size(), 2u);
  for (std::int64_t id : {1, 2, 3}) m->peer_disappeared(ConnectionId{id});
  EXPECT_EQ(m->iter_established_outbound_connections().size(), 1u);
  EXPECT_EQ(m->iter_established_outbound_connections()[0].first, ConnectionId{1});
  auto disc = rows_of(*m, ConnectionId{2});
  ASSERT_EQ(disc.size(), 1u);
  EXPECT_EQ(disc[0].state, State::Disconnecting);
  // A dropped attempt leaves no connection state behind; it does not pass through disconnecting.
  // This is why the disconnecting counter at the end is 1 and not 2.
  EXPECT_FALSE(m->has_lifecycle_owner(ConnectionId{3}));
  // An unknown id only tells the network service to look.
  const int before = *signals_;
  m->peer_disappeared(ConnectionId{42});
  EXPECT_EQ(*signals_, before + 1);
  EXPECT_EQ(increments(labelled("zelto.network.connections.disconnecting_count", "tcp", "outbound")), 1);
}

TEST_F(ManagerTest, LimitsAndThrottlesFollowTheTransportType) {
  // `limit` is empty where the transport has no connection limit, whereas an absent in-flight cap
  // is the largest `size_t`. A caller can thus compare against the cap without asking first
  // whether there is one.
  struct Case {
    LegacyTransport type;
    std::optional<std::size_t> limit;
    std::size_t cap;
    time::Duration interval;
  };
  constexpr auto none = std::numeric_limits<std::size_t>::max();
  // Resolved from the fixture's parameters rather than written as a number, so the TCP row follows
  // the configuration in use.
  const std::size_t wlan = resolve_max_wlan(params());
  const Case cases[] = {
      {LegacyTransport::Tcp, wlan, none, {}},
      {LegacyTransport::Awdl, 4, none, {}},
      {LegacyTransport::WifiAware, 4, none, {}},
      {LegacyTransport::Bluetooth, std::nullopt, 2, std::chrono::milliseconds(2000)},
      {LegacyTransport::Udp, std::nullopt, none, {}},
      {LegacyTransport::Websocket, std::nullopt, none, {}},
      {LegacyTransport::Multicast, std::nullopt, none, {}},
      {LegacyTransport::UnitTest, std::nullopt, none, {}},
  };
  for (const auto& c : cases) {
    auto m = make(c.type);
    SCOPED_TRACE(transports::legacy_transport_name(c.type));
    EXPECT_EQ(m->connection_limit(), c.limit);
    EXPECT_EQ(m->ble_inflight_cap(), c.cap);
    EXPECT_EQ(m->ble_min_connect_interval(), c.interval);
    // No transport in the table has a jitter by default, Bluetooth included, although Bluetooth
    // does have an in-flight cap and a minimum interval.
    EXPECT_EQ(m->ble_max_connect_jitter(), time::Duration::zero());
    EXPECT_EQ(m->is_bluetooth(), c.type == LegacyTransport::Bluetooth);
    EXPECT_EQ(m->failure_window(), std::chrono::seconds(60));
    EXPECT_EQ(m->failure_threshold(), 3u);
  }
}

TEST_F(ManagerTest, BleJitterIsNoneBelowOneMillisecondAndBelowTheMaximumOtherwise) {
  EXPECT_EQ(TransportConnectionManager::sample_outbound_ble_jitter(time::Duration::zero()), std::nullopt);
  // 999 microseconds contain no whole millisecond, so this maximum behaves like zero and yields no
  // jitter.
  EXPECT_EQ(TransportConnectionManager::sample_outbound_ble_jitter(std::chrono::microseconds(999)), std::nullopt);
  // A maximum of 3500 microseconds counts as 3 whole milliseconds with 3 itself excluded, which
  // leaves 0, 1 or 2 ms. The result is sampled, so the bound is checked over 200 draws.
  for (int i = 0; i < 200; ++i) {
    auto j = TransportConnectionManager::sample_outbound_ble_jitter(std::chrono::microseconds(3500));
    ASSERT_TRUE(j.has_value());
    EXPECT_LT(*j, std::chrono::milliseconds(3));
    EXPECT_EQ(*j % std::chrono::milliseconds(1), time::Duration::zero());
  }
}

// An inbound connection takes its network id from the hello, an outbound one from the reference of
// the peer it was made to. The 99 in an outbound hello must therefore appear nowhere.
TEST_F(ManagerTest, TheChooserReadsNetworkIdsByDirection) {
  auto m = make();
  m->peer_appeared(peer(1, "x", DiscoveredPeerType::Candidate, 7));
  start(*m, 1, "x", 7);
  establish(*m, 2, 2, false, 8);  // inbound: the hello's network id
  establish(*m, 3, 3, true, 99);  // outbound: the discovery announce's (none here)
  auto ids = m->active_network_ids();
  std::ranges::sort(ids, {}, &NetworkId::id);
  // Id 1's network 7 is listed once although both its discovery entry and its attempt carry it. Id
  // 3 adds nothing, because its reference has no network id.
  EXPECT_EQ(ids, (std::vector<NetworkId>{NetworkId{7}, NetworkId{8}}));
  ASSERT_EQ(m->established_inbound_connections().size(), 1u);
  EXPECT_FALSE(m->established_inbound_connections()[0].has_remote_peer);
  EXPECT_EQ(m->established_inbound_connections()[0].network_id, NetworkId{8});
  EXPECT_EQ(m->established_outbound_connections()[0].network_id, std::nullopt);
  auto d = m->discovered_peer(ConnectionId{1});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->network_id, NetworkId{7});
}

TEST_F(ManagerTest, AnEmptyManagerPublishesZeroes) {
  auto m = make(LegacyTransport::Udp);
  // Nothing is done to the manager before these checks, so its construction alone must have
  // written the zeroes; an unset gauge would read as empty and fail.
  for (auto dir : {"inbound", "outbound"}) {
    EXPECT_EQ(gauge(labelled("zelto.network.connections.connecting", "udp", dir)), 0.0);
    EXPECT_EQ(gauge(labelled("zelto.network.connections.disconnecting", "udp", dir)), 0.0);
    EXPECT_EQ(gauge(labelled("zelto.network.connections.established", "udp", dir)), 0.0);
  }
  EXPECT_EQ(gauge("zelto.network.peers.established{transport_type=\"udp\"}"), 0.0);
  EXPECT_TRUE(m->snapshot_connections().empty());
}

// A gauge keeps just the last value set, so each write has to be the sum over the managers of that
// type rather than the writer's own count. Connections are summed, while peers are counted by
// distinct remote key.
TEST_F(ManagerTest, EstablishedGaugeSumsTheManagersOfOneTypeAndDropsToZeroWithThem) {
  auto a = make(LegacyTransport::Websocket);
  auto b = make(LegacyTransport::Websocket);
  establish(*a, 1, 1, true);
  establish(*b, 1, 1, true);  // the same remote peer on both
  establish(*b, 2, 2, false);
  EXPECT_EQ(gauge(labelled("zelto.network.connections.established", "websocket", "outbound")), 2.0);
  EXPECT_EQ(gauge(labelled("zelto.network.connections.established", "websocket", "inbound")), 1.0);
  // Three connections but two peers: key 1 is established on both managers, key 2 on `b` alone.
  EXPECT_EQ(gauge("zelto.network.peers.established{transport_type=\"websocket\"}"), 2.0);
  // Termination takes the connection out of the established counts at once, without waiting for
  // `end_connection`. Key 2 had no other connection, so the peer count falls from 2 to 1.
  ASSERT_TRUE(b->terminate_connection(ConnectionId{2}).has_value());
  EXPECT_EQ(gauge("zelto.network.peers.established{transport_type=\"websocket\"}"), 1.0);
  EXPECT_EQ(gauge(labelled("zelto.network.connections.established", "websocket", "inbound")), 0.0);
  a.reset();
  // Destroying `a` withdraws its one outbound connection from the sum; the one of `b` remains.
  EXPECT_EQ(gauge(labelled("zelto.network.connections.established", "websocket", "outbound")), 1.0);
  b.reset();
  EXPECT_EQ(gauge(labelled("zelto.network.connections.established", "websocket", "outbound")), 0.0);
  EXPECT_EQ(gauge("zelto.network.peers.established{transport_type=\"websocket\"}"), 0.0);
}

// Follows one id through the states to show that a snapshot holds a single row for it each time.
// `side` is true for the server side and `type` is true for a candidate.
TEST_F(ManagerTest, SnapshotRowsFollowTheConnectionState) {
  auto m = make();
  auto discovered = std::make_unique<Peer>(1, "a");
  discovered->key = key_of(9);
  discovered->role_ = ConnectionRole::Server;
  m->peer_appeared(std::move(discovered));
  auto rows = rows_of(*m, ConnectionId{1});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, State::Discovered);
  // While the peer is only discovered, key and side come from the discovery entry. Key 9 differs
  // from the 5 used for the connection below, so a row shows which source it was filled from.
  EXPECT_EQ(rows[0].remote_peer, key_of(9));
  EXPECT_TRUE(rows[0].side);
  EXPECT_TRUE(rows[0].type);
  EXPECT_EQ(rows[0].discovery_info.source, "user");

  start(*m, 1, "a");  // only the connecting row now
  rows = rows_of(*m, ConnectionId{1});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, State::Connecting);
  EXPECT_EQ(rows[0].discovery_info.source, "mdns");  // from the attempt's reference

  // Withdrawn from discovery while connected: candidate, with the authenticated key.
  establish(*m, 1, 5, true);
  m->peer_disappeared(ConnectionId{1});
  rows = rows_of(*m, ConnectionId{1});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, State::Connected);
  EXPECT_TRUE(rows[0].type);
  EXPECT_EQ(rows[0].remote_peer, key_of(5));
  EXPECT_FALSE(rows[0].side);

  // An inbound connection that is terminated: server side, fallback info, counted inbound.
  establish(*m, 2, 6, false);
  const std::uint64_t moved_before = m->established_totals()->disconnecting_count();
  ASSERT_TRUE(m->terminate_connection(ConnectionId{2}).has_value());
  // The first call already moved the connection to disconnecting, so a second one finds nothing
  // established and fails. The total must rise by 1 over both calls.
  EXPECT_FALSE(m->terminate_connection(ConnectionId{2}).has_value());
  EXPECT_EQ(m->established_totals()->disconnecting_count() - moved_before, 1u);
  rows = rows_of(*m, ConnectionId{2});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, State::Disconnecting);
  EXPECT_TRUE(rows[0].side);
  EXPECT_EQ(rows[0].discovery_info, fallback_discovery_info());
  // The authenticated key 6 is not carried into the disconnecting row, and discovery does not know
  // id 2, so no key is left to report.
  EXPECT_EQ(rows[0].remote_peer, std::nullopt);
  EXPECT_EQ(gauge(labelled("zelto.network.connections.disconnecting", "tcp", "inbound")), 1.0);
  // Id 1 is still established, so no outbound connection is disconnecting.
  EXPECT_EQ(gauge(labelled("zelto.network.connections.disconnecting", "tcp", "outbound")), 0.0);
  EXPECT_EQ(increments(labelled("zelto.network.connections.disconnecting_count", "tcp", "inbound")), 1);
  EXPECT_EQ(snapshot_state_name(State::Connected), "connected");
}

// Where discovery and connection disagree, the state decides which one fills a column. The keys
// and roles are chosen to conflict, so a row filled from the wrong source fails the comparison.
TEST_F(ManagerTest, SnapshotRowsTakeTypeKeyAndSideFromDiscoveryWhereItKnowsTheId) {
  auto m = make(LegacyTransport::Websocket);
  auto discovered = [&](std::int64_t id, std::uint8_t key, DiscoveredPeerType type, ConnectionRole role) {
    auto p = std::make_unique<Peer>(id, "p" + std::to_string(id), type);
    p->key = key_of(key);
    p->role_ = role;
    m->peer_appeared(std::move(p));
  };
  discovered(1, 9, DiscoveredPeerType::Force, ConnectionRole::Server);  // only discovered
  start(*m, 2, "p2");                                                   // connecting, never discovered
  discovered(3, 8, DiscoveredPeerType::Force, ConnectionRole::Server);
  start(*m, 3, "p3");
  establish(*m, 4, 4, false);  // inbound, then also discovered as a force peer
  // Discovery says client, but the connection is inbound, so its row must still show the server
  // side. Only the force type is taken from discovery.
  discovered(4, 7, DiscoveredPeerType::Force, ConnectionRole::Client);
  establish(*m, 5, 5, true);
  ASSERT_TRUE(m->terminate_connection(ConnectionId{5}).has_value());
  discovered(6, 6, DiscoveredPeerType::Candidate, ConnectionRole::Client);
  establish(*m, 6, 3, true, std::nullopt, "p6");
  ASSERT_TRUE(m->terminate_connection(ConnectionId{6}).has_value());

  struct Row {
    std::int64_t id;
    State state;
    std::optional<std::uint8_t> key;
    bool side;
    bool candidate;
    std::string source;
  };
  // Row 3 shows discovery's key and server side although its attempt is outbound, while its source
  // comes from the attempt's reference. Rows 2 and 5 have no discovery entry and fall back to a
  // candidate without a key. Row 4 is inbound and has no reference, which gives the source
  // `unknown`.
  const Row want[] = {
      {1, State::Discovered, 9, true, false, "user"},
      {2, State::Connecting, std::nullopt, false, true, "mdns"},
      {3, State::Connecting, 8, true, false, "mdns"},
      {4, State::Connected, 4, true, false, "unknown"},  // the authenticated key, not the discovered one
      {5, State::Disconnecting, std::nullopt, false, true, "mdns"},
      {6, State::Disconnecting, 6, false, true, "mdns"},  // the discovered key
  };
  const auto rows = m->snapshot_connections();
  // Checked before the per-id loop, which looks up expected ids only and would not notice a row of
  // an id nobody asked for.
  ASSERT_EQ(rows.size(), std::size(want));
  for (const auto& w : want) {
    SCOPED_TRACE(w.id);
    auto got = rows_of(*m, ConnectionId{w.id});
    ASSERT_EQ(got.size(), 1u);
    const auto& r = got[0];
    EXPECT_EQ(r.state, w.state);
    EXPECT_EQ(r.remote_peer, w.key ? std::optional(key_of(*w.key)) : std::nullopt);
    EXPECT_EQ(r.side, w.side);
    EXPECT_EQ(r.type, w.candidate);
    EXPECT_EQ(r.discovery_info.source, w.source);
    EXPECT_EQ(r.transport, LegacyTransport::Websocket);
  }
  // Discovered rows come first, then the connections.
  EXPECT_EQ(rows.front().state, State::Discovered);
}

// The totals of one transport type sum what its managers report; a report a total cannot take
// leaves it where it was.
TEST_F(ManagerTest, EstablishedTotalsAddChangesAndOnesATotalCannotTakeLeaveIt) {
  // A report replaces a manager's old counts with its new ones, so a total becomes total - old +
  // new. "Added and removed" gives 2 - 1 + 3 = 4 inbound and 1 - 1 + 0 = 0 outbound.
  struct Case {
    const char* name;
    std::size_t start_in, start_out;                 // reached from (0, 0)
    std::size_t old_in, old_out, new_in, new_out;    // the report
    std::size_t want_in, want_out;
  };
  // Added to an inbound total of 2, this would exceed the range of `size_t`, so the total has to
  // stay at 2 instead of wrapping around to a small number.
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // Each direction is judged on its own. In "below zero" the inbound side would be 2 - 5 + 0 and
  // is left at 2, while the outbound side of the same report is accepted as 1 - 0 + 1 = 2.
  const Case cases[] = {
      {"nothing changes", 2, 1, 0, 0, 0, 0, 2, 1},
      {"added and removed", 2, 1, 1, 1, 3, 0, 4, 0},
      {"down to zero", 2, 1, 2, 1, 0, 0, 0, 0},
      {"below zero leaves it", 2, 1, 5, 0, 0, 1, 2, 2},
      {"past the range leaves it", 2, 1, 0, 0, kMax, 0, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate object for each case, so it starts from zero and the first report can bring it to
    // the starting values.
    EstablishedTotals totals(LegacyTransport::UnitTest);
    totals.update_active_connections(0, 0, c.start_in, c.start_out);
    totals.update_active_connections(c.old_in, c.old_out, c.new_in, c.new_out);
    EXPECT_EQ(totals.inbound_total(), c.want_in);
    EXPECT_EQ(totals.outbound_total(), c.want_out);
    EXPECT_EQ(gauge(labelled("zelto.network.connections.established", "unit_test", "inbound")),
              static_cast<double>(c.want_in));
  }
}

// Comparing addresses shows that handles are shared rather than merely equal. The value 9 must
// land on the UnitTest handles and carry their label, while Tcp and Udp must stay apart.
TEST(ManagerMetrics, PerTypeHandlesAreMadeOnceAndHighTypesShareUnitTest) {
  const auto high = static_cast<LegacyTransport>(9);
  EXPECT_EQ(&manager_metrics::established_peers_gauge(high), &manager_metrics::established_peers_gauge(LegacyTransport::UnitTest));
  EXPECT_EQ(&manager_metrics::peers_discovered_counter(high), &manager_metrics::peers_discovered_counter(LegacyTransport::UnitTest));
  EXPECT_NE(&manager_metrics::established_peers_gauge(LegacyTransport::Tcp), &manager_metrics::established_peers_gauge(LegacyTransport::Udp));
  EXPECT_EQ(manager_metrics::peers_discovered_counter(high).info().key.to_string(),
            "zelto.network.peers.discovered_count{transport_type=\"unit_test\"}");
  EXPECT_EQ(&manager_metrics::ble_throttled_counter(manager_metrics::ThrottleReason::RateLimit),
            &manager_metrics::ble_throttled_counter(manager_metrics::ThrottleReason::RateLimit));
}

}  // namespace
}  // namespace zelto::mesh_topology::manager

namespace zelto::mesh_topology::manager {
namespace {

// The guard does its work when it is destroyed. Both endings signal once and free one slot;
// `release_sender` makes the difference by dropping the channel's sender, so that a finished task
// sends no id.
TEST(EstablishedTaskGuard, OnlyATaskStoppedEarlyReportsItsIdAndEveryEndFreesTheSlot) {
  for (const bool finished : {true, false}) {
    SCOPED_TRACE(finished ? "finished" : "stopped early");
    auto [tx, rx] = runtime::mpsc::unbounded_channel<ConnectionId>();
    // Starting at 2 tells a release of one slot (leaving 1) from a reset of the counter to 0.
    auto slots = std::make_shared<transports::CapacityCheck::Counter>(2);
    int signals = 0;
    {
      // The only sender moves into the guard, so nothing outside it keeps the channel open once it
      // is gone.
      EstablishedTaskGuard guard([&] { ++signals; }, ConnectionId{7}, std::move(tx), slots);
      if (finished) guard.release_sender();
    }
    EXPECT_EQ(slots->load(), 1u);
    EXPECT_EQ(signals, 1);
    auto got = rx.try_recv();
    if (finished) {
      EXPECT_FALSE(got.has_value());  // the last sender went without sending: closed
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, ConnectionId{7});
    }
  }
}

}  // namespace
}  // namespace zelto::mesh_topology::manager

namespace zelto::mesh_topology::manager {
namespace {

TEST_F(ManagerTest, TheChooserConnectsAConnectablePeerOnceAndNotWhileItsAttemptRuns) {
  MeshChooser chooser(registry_);
  auto owned = make();
  // Taken before ownership moves to the `GuardedManager`. The move hands over the pointer and
  // leaves the manager where it is, so the reference stays usable while `managers_` holds it.
  TransportConnectionManager& m = *owned;
  managers_.push_back(std::make_shared<GuardedManager>(std::move(owned)));
  m.peer_appeared(peer(1, "127.0.1.1", DiscoveredPeerType::Candidate, 5));
  auto decisions = round(chooser);
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].kind, DecisionKind::Connect);
  EXPECT_EQ(decisions[0].connection_id, ConnectionId{1});
  EXPECT_EQ(decisions[0].transport_id, TransportId{1});
  // The round returned a decision; the attempt it calls for is recorded by hand.
  start(m, 1, "127.0.1.1", 5);
  // The same physical peer re-announced under another id while the attempt runs.
  m.peer_appeared(peer(2, "127.0.1.1", DiscoveredPeerType::Candidate, 5));
  // Id 2 has replaced id 1 in discovery and has no attempt of its own, yet it is passed over
  // because the attempt under id 1 leads to the same address on the same network.
  EXPECT_EQ(round(chooser), std::vector<MeshDecision>{});
}

}  // namespace
}  // namespace zelto::mesh_topology::manager

namespace zelto::mesh_topology::manager {
namespace {

using transports::ManagerConnectError;

// Id 1 is connecting but not discovered, and must be refused as already connecting rather than as
// unknown. Id 5 has neither a connection state nor a discovery entry, so only there does the
// unknown-peer refusal apply.
TEST_F(ManagerTest, ConnectRefusalsNameTheOwnerBeforeAskingWhetherThePeerIsKnown) {
  auto m = make();
  m->peer_appeared(peer(2, "127.0.1.2"));
  m->peer_appeared(peer(3, "127.0.1.3"));
  start(*m, 1, "127.0.1.1");  // connecting but not discovered
  establish(*m, 2, 2, true);
  establish(*m, 3, 3, false);
  ASSERT_TRUE(m->terminate_connection(ConnectionId{3}).has_value());
  struct Case {
    std::int64_t id;
    ManagerConnectError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {1, ManagerConnectError::Kind::AlreadyConnecting, "Already connecting to `1`."},
      {2, ManagerConnectError::Kind::AlreadyEstablished, "Already established connection to `2`."},
      {3, ManagerConnectError::Kind::Disconnecting, "Connection `3` is disconnecting."},
      {5, ManagerConnectError::Kind::UnknownPeer, "Attempted to connect to unknown peer `5`."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = m->connect_to_peer(ConnectionId{c.id});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.text);
  }
  // Refusals are not counted as connects. Id 1's recorded attempt is not counted either, because
  // the counter belongs to `connect_to_peer` and `start` bypasses it.
  EXPECT_EQ(increments(labelled("zelto.network.connections.connecting_count", "tcp", "outbound")), 0);
}

TEST_F(ManagerTest, AConnectStartsOneAttemptWhoseTaskReportsItsIdAndAttempt) {
  auto m = make();
  auto p = std::make_unique<Peer>(7, "127.0.1.7");
  p->fails = true;
  m->peer_appeared(std::move(p));
  // Read before connecting, to check that the attempt carries the revision the peer had when it
  // was started.
  const PeerRevision revision = m->revision_of(ConnectionId{7});
  ASSERT_TRUE(m->connect_to_peer(ConnectionId{7}).has_value());
  EXPECT_EQ(m->iter_connectable_peers(), std::vector<ConnectionId>{});
  // Points into the manager's connecting state. It stays usable after the task is joined, because
  // joining does not remove the entry; `end_connection` would.
  const ConnectingEntry* e = m->connecting_entry(ConnectionId{7});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->attempt.revision, revision);
  EXPECT_FALSE(e->finalizing);
  ASSERT_NE(e->peer, nullptr);
  EXPECT_EQ(increments(labelled("zelto.network.connections.connecting_count", "tcp", "outbound")), 1);
  EXPECT_EQ(m->connect_to_peer(ConnectionId{7}).error().kind(), ManagerConnectError::Kind::AlreadyConnecting);

  // The result has three layers: whether there was a task to join, whether that task ran to its
  // end, and whether the connect itself succeeded. A failing peer shows up in the last one only,
  // so the first two must hold a value.
  auto joined = rt_.block_on(m->connect_tasks()->join_next());
  ASSERT_TRUE(joined.has_value());
  ASSERT_TRUE(joined->has_value());
  EXPECT_EQ((*joined)->id, ConnectionId{7});
  EXPECT_EQ((*joined)->attempt, e->attempt);
  ASSERT_FALSE((*joined)->result.has_value());
  EXPECT_EQ((*joined)->result.error().kind(), transports::ConnectError::Kind::IOError);
  // A task that ran to its end reports through its outcome, not its drop guard.
  EXPECT_FALSE(e->connect_cancelled.is_raised());
}

// A join error carries no outcome and hence no id. The flag raised on the connecting entry is what
// ties the cancellation back to id 8, and the extra signal is the prompt to look for it.
TEST_F(ManagerTest, AnAbortedConnectTaskRaisesItsCancellationFlag) {
  auto m = make();
  m->peer_appeared(peer(8, "127.0.1.8"));
  ASSERT_TRUE(m->connect_to_peer(ConnectionId{8}).has_value());
  const ConnectingEntry* e = m->connecting_entry(ConnectionId{8});
  ASSERT_NE(e, nullptr);
  const int before = *signals_;
  e->connect_task.abort();
  auto joined = rt_.block_on(m->connect_tasks()->join_next());
  ASSERT_TRUE(joined.has_value());
  EXPECT_FALSE(joined->has_value());  // cancelled: a join error, no outcome
  EXPECT_TRUE(e->connect_cancelled.is_raised());
  EXPECT_GT(*signals_, before);
}

// The peer is discovered and has no connection state, so no other refusal applies and the closed
// state alone must explain the error.
TEST_F(ManagerTest, AClosedManagerRefusesConnectsAndKeepsTheIdOutOfConnectable) {
  auto m = make();
  m->peer_appeared(peer(9, "127.0.1.9"));
  m->shutdown_tasks();
  auto r = m->connect_to_peer(ConnectionId{9});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ManagerConnectError::Kind::InstanceClosed);
  EXPECT_EQ(r.error().message(), "Attempted to begin connecting after the Zelto instance was closed");
  EXPECT_EQ(m->iter_connectable_peers(), std::vector<ConnectionId>{});
  EXPECT_EQ(m->connecting_entry(ConnectionId{9}), nullptr);
}

// Measured from the first connect: id 2 is refused at 1999 ms and starts at 2000 ms, id 3 meets
// the cap at 4000 ms, and the forced id 5 starts at that same moment. Id 3 is tried again at 4001
// ms, once the cap has room.
TEST_F(ManagerTest, BleConnectsAreThrottledByRateThenInFlightCapButForcePeersNever) {
  auto m = make(LegacyTransport::Bluetooth);
  for (std::int64_t id = 1; id <= 4; ++id) m->peer_appeared(peer(id, "ble-" + std::to_string(id)));
  m->peer_appeared(peer(5, "ble-5", DiscoveredPeerType::Force));
  const std::string rate = "zelto.network.ble.outbound_connect_throttled_count{reason=\"rate_limit\"}";
  const std::string cap = "zelto.network.ble.outbound_connect_throttled_count{reason=\"inflight_cap\"}";
  ASSERT_TRUE(m->connect_to_peer(ConnectionId{1}).has_value());
  // Less than the 2000 ms interval later.
  vt_.advance(std::chrono::milliseconds(1999));
  auto r = m->connect_to_peer(ConnectionId{2});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ManagerConnectError::Kind::BleThrottled);
  EXPECT_EQ(r.error().message(), "Outbound BLE connect to `2` throttled (in-flight cap or rate limit).");
  EXPECT_EQ(increments(rate), 1);
  // A deferred attempt leaves the id connectable.
  auto ids = m->iter_connectable_peers();
  EXPECT_NE(std::ranges::find(ids, ConnectionId{2}), ids.end());
  // Exactly 2000 ms have now passed; the interval counts as elapsed when it is reached, not only
  // once it is exceeded.
  vt_.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(m->connect_to_peer(ConnectionId{2}).has_value());
  vt_.advance(std::chrono::milliseconds(2000));
  // Two attempts in connecting, none finalizing: the cap of 2 is reached.
  r = m->connect_to_peer(ConnectionId{3});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ManagerConnectError::Kind::BleThrottled);
  // A forced peer is throttled by neither, and its start does not restart the interval.
  ASSERT_TRUE(m->connect_to_peer(ConnectionId{5}).has_value());
  vt_.advance(std::chrono::milliseconds(1));
  // The task is stopped and joined before its entry is ended. Ending ids 1 and 5 leaves id 2 as
  // the one attempt in flight, below the cap of 2.
  m->connecting_entry(ConnectionId{1})->connect_task.abort();
  (void)rt_.block_on(m->connect_tasks()->join_next());
  m->end_connection(ConnectionId{1});
  m->end_connection(ConnectionId{5});
  // Passes the rate check because the last unforced start was 2001 ms ago. Had id 5 restarted the
  // interval, only 1 ms would have elapsed and this connect would be refused.
  ASSERT_TRUE(m->connect_to_peer(ConnectionId{3}).has_value());
  EXPECT_EQ(increments(cap), 1);
  EXPECT_EQ(increments(rate), 1);
}

// Every connect, started or refused, runs in its own span, so the throttle's lines say which
// attempt they are about.
TEST_F(ManagerTest, EachConnectRunsInItsOwnSpan) {
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Trace);
  // Adds the capturing sink to those already installed. The object has to live until the log is
  // read, so it needs a name; a temporary would end with its statement.
  const logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
  auto m = make(LegacyTransport::Bluetooth);
  m->peer_appeared(peer(1, "ble-1"));
  m->peer_appeared(peer(2, "ble-2"));
  ASSERT_TRUE(m->connect_to_peer(ConnectionId{1}).has_value());
  // No time passes between the two connects, so the second is refused by the minimum interval and
  // writes the message looked for below.
  ASSERT_FALSE(m->connect_to_peer(ConnectionId{2}).has_value());
  const auto notes = sink->span_log();
  EXPECT_EQ(std::ranges::count(notes, std::string("new connect_to_peer")), 2);
  EXPECT_EQ(std::ranges::count(notes, std::string("close connect_to_peer")), 2);
  // Stays false if the message is never logged, so the final check covers both its presence and
  // its span. The comparison asks for exactly one enclosing span.
  bool deferred_in_span = false;
  for (const auto& e : sink->events()) {
    if (e.message == "Deferring outbound BLE connect: minimum start interval not elapsed") {
      deferred_in_span = e.spans == std::vector<std::string>{"connect_to_peer"};
    }
  }
  EXPECT_TRUE(deferred_in_span);
}

TEST_F(ManagerTest, AReadyOutboundConnectionThatLostItsAttemptIsDroppedAndItsRouteOffered) {
  auto m = make();
  m->peer_appeared(peer(10, "127.0.1.10"));
  ASSERT_TRUE(m->connect_to_peer(ConnectionId{10}).has_value());
  // Copied rather than referenced, because the entry it comes from is removed before the test
  // ends.
  const OutboundAttempt attempt = m->connecting_entry(ConnectionId{10})->attempt;
  // The peer was re-stored meanwhile: the attempt's revision no longer matches a new one.
  const OutboundAttempt stale{attempt.attempt, attempt.revision + 100};
  // Names the attempt that the next ready connection belongs to, so it is called before each
  // `on_connection_ready`. The stale value has the live attempt's number and differs only in its
  // revision, which must be enough to reject it.
  m->set_ready_attempt(FinalizingOrigin{stale});
  m->on_connection_ready(transports::PeerConnection::overlay(ConnectionId{10}, {}));
  // The live attempt keeps its entry; nothing was spawned for the stale one.
  EXPECT_NE(m->connecting_entry(ConnectionId{10}), nullptr);

  m->set_ready_attempt(FinalizingOrigin{attempt});
  m->on_connection_ready(transports::PeerConnection::overlay(ConnectionId{10}, {}));
  // Without a physical connection builder the ready connection is given up.
  EXPECT_EQ(m->connecting_entry(ConnectionId{10}), nullptr);
  // Giving up the connection removes the connecting state but not the discovery entry, so the id
  // is offered for a new attempt.
  EXPECT_EQ(m->iter_connectable_peers(), std::vector<ConnectionId>{ConnectionId{10}});
}

}  // namespace
}  // namespace zelto::mesh_topology::manager

namespace zelto::mesh_topology::manager {
namespace {

TEST_F(ManagerTest, AReadyConnectionIsFinalizedInItsOwnTaskAndItsAttemptMarkedFinalizing) {
  auto m = make();
  int built = 0;
  // A builder must be set for a ready connection to be finalized at all. This one merely counts
  // its calls, which shows whether finalizing got as far as a secured connection.
  m->set_phy_conn_builder(std::make_shared<const PhyConnBuilder>(
      [&built](transports::SecuredConnection, PhyConnData) -> std::optional<RunningConnection> {
        ++built;
        return std::nullopt;
      }));
  m->peer_appeared(peer(11, "127.0.1.11"));
  ASSERT_TRUE(m->connect_to_peer(ConnectionId{11}).has_value());
  const OutboundAttempt attempt = m->connecting_entry(ConnectionId{11})->attempt;
  m->set_ready_attempt(FinalizingOrigin{attempt});
  // An overlay link cannot be secured as a stream and this instance builds no overlay sessions.
  m->on_connection_ready(transports::PeerConnection::overlay(ConnectionId{11}, {}));
  const ConnectingEntry* e = m->connecting_entry(ConnectionId{11});
  ASSERT_NE(e, nullptr);
  // The entry stays in place and is marked, rather than being removed when the connect is done, so
  // the id keeps an owner and stays out of the connectable list while the finalizing task runs.
  EXPECT_TRUE(e->finalizing);
  ASSERT_TRUE(e->finalizing_task.has_value());
  ASSERT_TRUE(e->finalizing_cancelled.has_value());
  EXPECT_EQ(m->iter_connectable_peers(), std::vector<ConnectionId>{});

  auto joined = rt_.block_on(m->finalizing_tasks()->join_next());
  ASSERT_TRUE(joined.has_value());
  ASSERT_TRUE(joined->has_value());
  EXPECT_EQ((*joined)->id, ConnectionId{11});
  ASSERT_TRUE((*joined)->origin.outbound.has_value());
  // The outcome brings back the attempt it was started for, not just the id, so a late result can
  // be told from one of a newer attempt under the same id.
  EXPECT_EQ(*(*joined)->origin.outbound, attempt);
  ASSERT_FALSE((*joined)->result.has_value());
  EXPECT_EQ((*joined)->result.error().kind(), transports::ConnectError::Kind::Timeout);
  EXPECT_EQ((*joined)->result.error().message(), "Connect failed to complete before a timeout deadline was reached");
  EXPECT_FALSE(e->finalizing_cancelled->is_raised());
  // Securing failed first, so the builder was never called.
  EXPECT_EQ(built, 0);
}

TEST_F(ManagerTest, AnInboundReadyConnectionTouchesNoConnectingStateAndAClosedManagerGivesItUp) {
  auto m = make();
  m->set_phy_conn_builder(std::make_shared<const PhyConnBuilder>(
      [](transports::SecuredConnection, PhyConnData) -> std::optional<RunningConnection> { return std::nullopt; }));
  // No ready attempt is set beforehand, which makes this an inbound connection: its outcome has no
  // outbound origin, and no connecting entry is created for id 12.
  m->on_connection_ready(transports::PeerConnection::overlay(ConnectionId{12}, {}));
  EXPECT_EQ(m->connecting_entry(ConnectionId{12}), nullptr);
  auto joined = rt_.block_on(m->finalizing_tasks()->join_next());
  ASSERT_TRUE(joined.has_value() && joined->has_value());
  EXPECT_FALSE((*joined)->origin.outbound.has_value());
  // Joined beforehand, the first finalizing task is out of the way when the manager closes. The
  // second ready connection then finds no task set to run in and is dropped without a new one
  // being made.
  m->shutdown_tasks();
  m->on_connection_ready(transports::PeerConnection::overlay(ConnectionId{13}, {}));
  EXPECT_EQ(m->finalizing_tasks(), nullptr);
}

}  // namespace
}  // namespace zelto::mesh_topology::manager
