/*
 * Drives a mesh node on a virtual clock and checks when chooser rounds run, how decisions are
 * carried out, what diagnostics report, where connection news ends up and what shutdown stops. The
 * fixture opens nodes through `MeshNode` and completes coroutines with `run`; time moves where a
 * test calls `vt.advance`, so rounds can be counted to the millisecond. Tests reach the mesh
 * through its cell, with `try_read` for a quick look and an awaited read or write guard inside a
 * coroutine. Work that the listener task does becomes visible after `run_until_idle`, which the
 * helpers `updates` and `connecting` call first.
 */
#include "peer/subsystems/mesh/mesh_subsystem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "mesh_topology/manager/test_peers.h"
#include "peer/subsystems/mesh/mesh_test_support.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "time/virtual_time.h"
#include "time/virtual_io.h"
#include "transport_tcp/tcp_client.h"
#include "transport_tcp/tcp_server.h"
#include "transport_udp/sli/sli.h"

namespace zelto::peer::subsystems::mesh {
namespace {

using namespace std::chrono_literals;
using mesh_topology::manager::test_peers::Peer;
using testing::MeshNode;

class MeshSubsystemTest : public ::testing::Test {
 protected:
  MeshSubsystemTest() {
    // Certificates are valid from the real date on: the virtual wall clock starts at the epoch.
    vt.advance(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()));
  }
  // Shuts down whichever nodes the test opened; an unopened one is null and skipped. The last
  // `run_until_idle` lets tasks that the shutdown woke finish while the clock, the directories and
  // the nodes still exist.
  ~MeshSubsystemTest() override {
    for (auto* n : {&node, &other}) {
      if (*n) run((*n)->shutdown());
    }
    vt.run_until_idle();
  }

  // Drives the task to its result while the virtual clock stands still. The timing tests depend on
  // this: opening a node or adding a transport must not use up any of the milliseconds they count.
  template <class T>
  T run(runtime::Task<T> task) {
    return testing::run_without_time(vt, std::move(task));
  }

  std::unique_ptr<MeshNode> open(test_support::TempDir& dir, const std::vector<std::uint8_t>& key) {
    return run(MeshNode::open(vt.handle(), dir.path(), key));
  }

  // Lets timers and signals that are already due take effect before the count is read, so a caller
  // sees the rounds up to the current instant. It panics on a locked cell because gtest's
  // `ASSERT_` macros need a function that returns void.
  std::uint64_t updates() {
    vt.run_until_idle();
    auto guard = node->mesh->try_read();
    if (!guard) zelto::panic("the mesh is locked while the test reads it");
    return (*guard)->mesh_updates();
  }

  // The manager's transport reports a peer, which signals a change to the mesh.
  void discover(ManagedConnections& m, std::int64_t id, std::optional<std::uint32_t> net) {
    // The manager may be changed only under its cell's write lock. The guard ends with this
    // helper, which leaves the lock free for the listener's next look at the manager. A failed
    // assertion here returns from the helper, not from the test that called it.
    auto guard = m.locked->try_write();
    ASSERT_TRUE(guard);
    m.manager->peer_appeared(std::make_unique<Peer>(id, "127.0.0." + std::to_string(id),
                                                    types::DiscoveredPeerType::Candidate, net));
  }
  // True once a connect to this peer has begun and is still in the manager's connecting entries.
  // False means either that there is no such entry or that the manager is locked at that moment.
  bool connecting(ManagedConnections& m, std::int64_t id) {
    vt.run_until_idle();
    auto guard = m.locked->try_read();
    return guard && m.manager->connecting_entry(transports::ConnectionId{id}) != nullptr;
  }

  // Members are destroyed in reverse order, so both nodes go before the directories they were
  // opened on, and the clock goes last because the nodes hold a handle to it. Keep `vt` first and
  // the nodes after the directories.
  time::VirtualTime vt;
  test_support::TempDir dir{"mesh-a"};
  test_support::TempDir other_dir{"mesh-b"};
  std::vector<std::uint8_t> key = testing::new_shared_key();
  std::unique_ptr<MeshNode> node;
  std::unique_ptr<MeshNode> other;
};

// The chooser reads a record's slots in its own link order ("l", "g", "w", ...), which differs
// from the record's ("g", "l", "w", ...) in its first two places.
TEST(MultihopPresencePeers, SlotsBecomeTheChoosersLinks) {
  presence::MultihopPeerV3 record;
  record.n = 5;
  presence::PeerConnections to_seven;
  to_seven.p = base::PeerPubkey(std::vector<std::uint8_t>{7, 7});
  to_seven.slot(presence::Slot::g) = presence::ConnectionInfo{};
  to_seven.slot(presence::Slot::w) = presence::ConnectionInfo{};
  record.c.peers[7] = to_seven;
  presence::PeerConnections to_eight;
  to_eight.p = base::PeerPubkey(std::vector<std::uint8_t>{8, 8});
  to_eight.slot(presence::Slot::l) = presence::ConnectionInfo{};
  to_eight.slot(presence::Slot::m) = presence::ConnectionInfo{};
  record.c.peers[8] = to_eight;

  const std::vector<presence::MultihopPeerV3> records{record};
  auto peers = to_presence_peers(records);
  ASSERT_EQ(peers.size(), 1u);
  const auto& neighbours = peers.at(transports::NetworkId{5});
  ASSERT_EQ(neighbours.size(), 2u);
  const auto& seven = neighbours.at(transports::NetworkId{7});
  EXPECT_EQ(seven.peer, to_seven.p);
  // Position in the array is the chooser's order: `g` is index 1 and `w` index 2. Read in the
  // record's order, `g` would land on index 0 and give {true, false, true, ...}, so this row fails
  // if the first two places are not swapped. Peer 8 checks the other half of the swap, with `l` at
  // index 0, and the far end, with `m` at index 6.
  EXPECT_EQ(seven.links, (std::array<bool, 7>{false, true, true, false, false, false, false}));
  EXPECT_EQ(neighbours.at(transports::NetworkId{8}).links,
            (std::array<bool, 7>{true, false, false, false, false, false, true}));
}

TEST_F(MeshSubsystemTest, RunsARoundEverySecondAndOneHundredMillisecondsAfterTheLastWhenManagersChange) {
  node = open(dir, key);
  EXPECT_EQ(updates(), 0u);
  // The first round comes a full second after the start, not at the start: none at 999 ms, one at
  // 1000 ms.
  vt.advance(999ms);
  EXPECT_EQ(updates(), 0u);
  vt.advance(1ms);
  EXPECT_EQ(updates(), 1u);
  vt.advance(1s);
  EXPECT_EQ(updates(), 2u) << "without changes the mesh is still looked at once a second";

  // A burst of changes within 100 ms of the last round: one round, at the 100 ms mark.
  auto tcp = run(node->add_transport());
  // With the last round at 2000 ms, the peers appear at 2020 and 2050 ms, and the round is due at
  // 2100 ms. The wait is counted from the last round and not from the latest change, so the second
  // discovery does not push it back: nothing at 2099 ms, one round for both peers at 2100 ms.
  vt.advance(20ms);
  discover(tcp, 7, 1007);
  EXPECT_EQ(updates(), 2u);
  vt.advance(30ms);
  discover(tcp, 8, 1008);
  vt.advance(49ms);
  EXPECT_EQ(updates(), 2u);
  EXPECT_FALSE(connecting(tcp, 7));
  vt.advance(1ms);
  EXPECT_EQ(updates(), 3u);
  // The round's decisions were carried out on the manager that discovered the peers.
  EXPECT_TRUE(connecting(tcp, 7));
  EXPECT_TRUE(connecting(tcp, 8));

  // A change long after the last round is looked at at once.
  vt.advance(150ms);
  EXPECT_EQ(updates(), 3u);
  // The clock reads 2250 ms and the last round was at 2100 ms, so the 100 ms spacing has already
  // passed. The round runs without any further advance of the clock.
  discover(tcp, 9, 1009);
  EXPECT_EQ(updates(), 4u);
  EXPECT_TRUE(connecting(tcp, 9));
  // And the once-a-second rhythm goes on from there.
  vt.advance(999ms);
  EXPECT_EQ(updates(), 4u);
  // The second is counted from the round at 2250 ms, so the next is due at 3250 ms. A fixed grid
  // of whole seconds would have run one at 3000 ms, and the count at 3249 ms would already be 5.
  vt.advance(1ms);
  EXPECT_EQ(updates(), 5u);
}

TEST_F(MeshSubsystemTest, AManagerDroppedBetweenPollsIsForgottenWithOneTransportGoneEvent) {
  node = open(dir, key);
  auto map_has = [&](transports::TransportId id) {
    auto map = run(node->connections.map().read());
    return map->contains(id);
  };

  auto gone = run(node->add_transport());
  const auto gone_id = gone.manager->transport_id();
  // Assigning an empty value drops the test's hold on the manager, which is why the id is read
  // beforehand. The map's entry does not keep the manager alive, so the next poll finds it gone.
  gone = ManagedConnections{};
  vt.advance(1s);
  ASSERT_EQ(node->presence->transports_gone().size(), 1u);
  EXPECT_EQ(node->presence->transports_gone()[0].transport_id, gone_id);
  EXPECT_FALSE(map_has(gone_id));
  vt.advance(3s);
  EXPECT_EQ(node->presence->transports_gone().size(), 1u) << "a forgotten manager is reported once";

  // A transport that started again under the same id before the next poll keeps its entry.
  auto first = run(node->add_transport());
  const auto id = first.manager->transport_id();
  first = ManagedConnections{};
  // The clock does not move between the drop and the restart. When it does, the entry under this
  // id leads to a live manager again, so the count stays at the 1 left by the first transport.
  auto again = run(node->add_transport_as(id));
  vt.advance(2s);
  EXPECT_EQ(node->presence->transports_gone().size(), 1u);
  EXPECT_TRUE(map_has(id));
}

TEST_F(MeshSubsystemTest, DecisionsForManagersThatAreGoneAreSkippedAndFailuresDoNotStopTheRest) {
  node = open(dir, key);
  auto live = run(node->add_transport());
  discover(live, 7, 1007);
  auto dropped = run(node->add_transport());
  const auto dropped_id = dropped.manager->transport_id();
  dropped = ManagedConnections{};

  using mesh_topology::ConnectReason;
  using mesh_topology::DecisionKind;
  using mesh_topology::EvictReason;
  // Builds a decision whose reason matches its kind: a `ConnectReason` for a connect, an
  // `EvictReason` for anything else.
  auto decision = [](DecisionKind kind, transports::TransportId t, std::int64_t conn) {
    mesh_topology::MeshDecision d;
    d.kind = kind;
    d.transport_id = t;
    d.transport_type = transports::LegacyTransport::Tcp;
    if (kind == DecisionKind::Connect) {
      d.reason = ConnectReason::OnlyOption;
    } else {
      d.reason = EvictReason::ExcessPickedEqual;
    }
    d.connection_id = transports::ConnectionId{conn};
    return d;
  };
  // The one decision that can succeed stands last on purpose: a connect to peer 7 shows that
  // neither the two skipped entries nor the failed connect ended the loop.
  const std::vector<mesh_topology::MeshDecision> decisions{
      decision(DecisionKind::Connect, transports::TransportId{999}, 7),  // no such transport
      decision(DecisionKind::Connect, dropped_id, 7),                    // its manager is gone
      decision(DecisionKind::Connect, live.manager->transport_id(), 12345),  // unknown peer: fails
      decision(DecisionKind::Disconnect, live.manager->transport_id(), 54321),  // nothing to end
      decision(DecisionKind::Connect, live.manager->transport_id(), 7),
  };

  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Trace);
  logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
  // The mesh and the decisions are parameters, not captures, so they live in the coroutine's own
  // frame. `execute_decisions` takes a span, and the vector behind it has to last until the await
  // is done.
  run([](MeshSubsystem::Shared mesh, std::vector<mesh_topology::MeshDecision> ds) -> runtime::Task<void> {
    auto guard = co_await mesh->write();
    co_await guard->execute_decisions(ds);
  }(node->mesh, decisions));
  EXPECT_TRUE(connecting(live, 7));

  int requested = 0;
  std::vector<std::string> failures;
  for (const auto& e : sink->events()) {
    if (e.message == "Mesh chooser requesting connection" || e.message == "Mesh chooser requesting disconnection") {
      ++requested;
    }
    if (e.message == "connect_to_peer failed") {
      ASSERT_EQ(e.fields.size(), 1u);
      EXPECT_EQ(e.fields[0].name, "error");
      const auto* text = std::get_if<std::string>(&e.fields[0].value);
      ASSERT_NE(text, nullptr);
      failures.push_back(*text);
    }
  }
  // Of five decisions two are skipped without a request, which leaves the connect to 12345, the
  // disconnect of 54321 and the connect to 7. The request is logged before its outcome is known,
  // so the failed connect counts here too, while the disconnect that finds nothing adds no connect
  // failure.
  EXPECT_EQ(requested, 3) << "only decisions whose manager is alive are carried out";
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "Attempted to connect to unknown peer `12345`.");
}

TEST_F(MeshSubsystemTest, DiagnosticsListEachTransportsShortIds) {
  node = open(dir, key);
  auto json = [&] {
    auto d = run([](MeshSubsystem::Shared mesh) -> runtime::Task<dto::TransportsDiagnostics> {
      auto guard = co_await mesh->read();
      co_return co_await guard->diagnostics();
    }(node->mesh));
    return d.to_json();
  };
  const std::string empty = json();
  // No UDP transport runs: its counters are zero and its latencies null.
  EXPECT_EQ(empty, dto::TransportsDiagnostics{}.to_json());
  EXPECT_EQ(test_support::run_checked("printf '%s' " + test_support::shell_quote(empty) +
                                      " | jq -c '[.transports, .udp.datagrams_enqueued, .udp.inbound_processing_duration_secs]'"),
            "[[],0,{\"count\":0,\"p50_secs\":null,\"p99_secs\":null,\"max_secs\":null}]\n");

  auto tcp = run(node->add_transport());
  // The short ids are 123456 % 10000 = 3456, 1 for the peer without a network id, 20001 % 10000 =
  // 1, and 42. The expected list is in ascending order, not in order of discovery, and keeps both
  // 1s, so a short id does not identify a peer.
  discover(tcp, 1, 123456);
  discover(tcp, 2, std::nullopt);
  discover(tcp, 3, 20001);
  discover(tcp, 4, 42);
  const std::string one = json();
  EXPECT_EQ(test_support::run_checked("printf '%s' " + test_support::shell_quote(one) +
                                      " | jq -c '.transports[0] | [.connection_type, .connecting, .connected, "
                                      ".disconnecting, .disconnected]'"),
            "[\"Tcp\",[],[],[],[1,1,42,3456]]\n")
      << one;

  // Once the instance has UDP counters, the diagnostics carry their snapshot.
  auto udp = transport_udp::instance_sli_state(node->registry);
  udp->count(transport_udp::UdpCounter::DatagramsEnqueued);
  udp->count(transport_udp::UdpCounter::DatagramsEnqueued);
  udp->count(transport_udp::UdpCounter::ByodNotificationRetries);
  // With a single sample the median, the 99th percentile and the maximum are all that sample, 3 ms
  // written as 0.003 seconds. Without samples they are null, as checked above.
  udp->record_inbound(std::chrono::milliseconds(3));
  const std::string with_udp = json();
  EXPECT_EQ(test_support::run_checked("printf '%s' " + test_support::shell_quote(with_udp) +
                                      " | jq -c '[.udp.datagrams_enqueued, .udp.byod_notification_retries, "
                                      ".udp.inbound_processing_duration_secs]'"),
            "[2,1,{\"count\":1,\"p50_secs\":0.003,\"p99_secs\":0.003,\"max_secs\":0.003}]\n")
      << with_udp;
}

TEST_F(MeshSubsystemTest, VirtualConnectionNewsReachesTheMeshStateAndPresence) {
  node = open(dir, key);
  const base::PeerPubkey peer = mesh_topology::manager::test_peers::key_of(3);
  const std::string text = peer.to_string();
  // Calls the handler directly under the write lock instead of sending through the listener's
  // channel, so the effects are in place as soon as this returns.
  auto handle = [&](VirtEvent e) {
    run([](MeshSubsystem::Shared mesh, VirtEvent ev) -> runtime::Task<void> {
      auto guard = co_await mesh->write();
      guard->handle_virt_event(ev);
    }(node->mesh, std::move(e)));
  };
  auto state = [&]() -> std::optional<transports::LegacyPeerState> {
    auto s = node->mesh->try_read().value()->mesh_state()->snapshot();
    auto it = s.legacy.find(peer);
    if (it == s.legacy.end()) return std::nullopt;
    return it->second;
  };
  const multiplexer::PhyId x{1};
  const multiplexer::PhyId y{2};

  handle(channels::VirtualConnUp{types::PeerId{peer}, true});
  ASSERT_TRUE(state());
  EXPECT_EQ(state()->prefer_ovl, 1);
  EXPECT_EQ(state()->active, 1);
  EXPECT_TRUE(node->presence->events.empty()) << "a new virtual connection is no presence event";

  struct Case {
    std::optional<multiplexer::PhyId> new_active;
    std::optional<multiplexer::PhyId> old_active;
    std::uint8_t active_after;
  };
  const Case cases[] = {
      {std::nullopt, x, 0},  // the last link went
      {y, std::nullopt, 1},  // a link came back
      {x, y, 1},             // one link took over from another
  };
  // `active` follows whether there is a new active link, whatever the old one was: 0 for none, 1
  // for `y` and 1 for `x`. Each change also reaches presence, which makes three events after the
  // loop.
  for (const auto& c : cases) {
    handle(multiplexer::ActiveConnChanged{c.new_active, c.old_active, text});
    ASSERT_TRUE(state());
    EXPECT_EQ(state()->active, c.active_after);
  }
  EXPECT_EQ(node->presence->events.size(), std::size(cases));

  // A key that does not parse names no peer: nothing changes.
  handle(multiplexer::ActiveConnChanged{std::nullopt, x, "not a key"});
  EXPECT_EQ(node->presence->events.size(), std::size(cases));
  EXPECT_EQ(state()->active, 1);

  // What the physical connections' set-up tells the mesh goes to presence through the listener.
  ASSERT_TRUE(node->peer_events->try_send(
      PeerEvent{multiplexer::physical::PeerAuthenticated{peer, transports::LegacyTransport::Tcp, false}}));
  // This event went into the channel, so nothing has happened until the listener task gets to run.
  vt.run_until_idle();
  ASSERT_EQ(node->presence->events.size(), std::size(cases) + 1);
  const auto* last = std::get_if<multiplexer::physical::PeerEvent>(&node->presence->events.back());
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(std::holds_alternative<multiplexer::physical::PeerAuthenticated>(*last));

  // A link that joined is news for presence alone; the end of the virtual connection takes the
  // peer out of the mesh state, which tells its subscribers, and is told to presence.
  handle(VirtualConnJoined{transports::ConnectionId{9}, transports::TransportId{4}, transports::LegacyTransport::Tcp,
                           false, peer});
  ASSERT_TRUE(state());
  // Taken after the join and before the end, so the difference of one belongs to the removal
  // alone. Subscribers depend on the version moving once per real change, which is why a repeated
  // end must leave it as it is.
  const auto version = node->mesh->try_read().value()->mesh_state()->version();
  handle(VirtualConnDestroyed{peer});
  EXPECT_FALSE(state());
  EXPECT_EQ(node->mesh->try_read().value()->mesh_state()->version(), version + 1);
  ASSERT_EQ(node->presence->events.size(), std::size(cases) + 3);
  const auto& events = node->presence->events;
  ASSERT_TRUE(std::holds_alternative<VirtualConnJoined>(events[events.size() - 2]));
  EXPECT_EQ(std::get<VirtualConnJoined>(events[events.size() - 2]).id, transports::ConnectionId{9});
  ASSERT_TRUE(std::holds_alternative<VirtualConnDestroyed>(events.back()));
  EXPECT_EQ(std::get<VirtualConnDestroyed>(events.back()).peer, peer);
  // The end of a connection whose peer the state no longer holds publishes nothing.
  handle(VirtualConnDestroyed{peer});
  EXPECT_EQ(node->mesh->try_read().value()->mesh_state()->version(), version + 1);
}

TEST_F(MeshSubsystemTest, OverlayReplicationWithoutTheOverlayNetworkIsWarnedOfOnce) {
  struct Case {
    bool replication_over_ovl;
    bool network_enable_ovl;
    std::size_t warnings;
  };
  const Case cases[] = {{false, false, 0}, {true, false, 1}, {false, true, 0}, {true, true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.replication_over_ovl << "/" << c.network_enable_ovl);
    test_support::TempDir d{"mesh-ovl"};
    // The sink has to be in place before the node opens, because the warning is logged while the
    // mesh is being built. The parameters are likewise set in the callback that `open` takes, as
    // the mesh reads them at that time.
    auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Warn);
    logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
    auto n = run(MeshNode::open(vt.handle(), d.path(), key, [&](const configuration::ParameterStore& params) {
      ASSERT_TRUE(params.set("replication_over_ovl", c.replication_over_ovl));
      ASSERT_TRUE(params.set("network_enable_ovl", c.network_enable_ovl));
    }));
    std::size_t warnings = 0;
    for (const auto& e : sink->events()) {
      if (e.message == kOverlayReplicationWithoutNetwork) ++warnings;
    }
    EXPECT_EQ(warnings, c.warnings);
    // Replication goes over service channels whatever the parameters say, and over the overlay
    // only with both on: then its document topic is bound on the network service's endpoint.
    auto guard = n->mesh->try_read();
    ASSERT_TRUE(guard);
    EXPECT_NE((*guard)->channel_repo()->get_service(channels::kReplicationServiceId), nullptr);
    const bool overlay = c.replication_over_ovl && c.network_enable_ovl;
    EXPECT_EQ((*guard)->overlay_replication() != nullptr, overlay);
    if (overlay) {
      auto endpoint = n->registry.get<link2::host::DatastreamsService>()->endpoint;
      // A topic can be bound once per endpoint, so a refused second bind shows that the overlay
      // replication already holds it.
      auto again = endpoint->bind_topic("__zelto_docsync", link2::host::Reliability::Reliable,
                                        link2::host::CandidateCallback([](std::shared_ptr<link2::host::IStreamCandidate>) {}));
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), link2::host::BindError::TopicAlreadyBound);
    }
    // Releases the read lock before the node shuts down. This node is local to the loop, so the
    // fixture's destructor does not shut it down.
    guard.reset();
    run(n->shutdown());
  }
}

// A service whose shutdown notes that it happened.
struct Probe {
  // Shared with the test, so the registry's copy of the probe and the presence hook write into one
  // list and their order can be compared.
  std::shared_ptr<std::vector<std::string>> log;
  runtime::Task<shutdown::Residue> shutdown() const {
    log->push_back("registry");
    co_return shutdown::Residue();
  }
};

TEST_F(MeshSubsystemTest, ShutdownStopsTheRegistryFirstAndTheListenerLast) {
  node = open(dir, key);
  auto log = std::make_shared<std::vector<std::string>>();
  node->registry.register_inner(Probe{log});
  node->presence->on_shutdown = [log] { log->push_back("presence"); };
  vt.advance(1s);
  const auto before = updates();
  EXPECT_EQ(before, 1u);

  run(node->mesh->shutdown());
  EXPECT_EQ(*log, (std::vector<std::string>{"registry", "presence"}));
  vt.advance(3s);
  // Three seconds without changes would have brought three more rounds had the listener still been
  // running.
  EXPECT_EQ(updates(), before) << "the listener has ended";

  auto guard = node->mesh->try_read();
  ASSERT_TRUE(guard);
  EXPECT_EQ((*guard)->connection_request_handler()->load(), nullptr);
  // The cell can still be read after shutdown, but what it guards can no longer be borrowed. The
  // words passed here become part of the error message.
  auto callback = (*guard)->legacy_presence_callback()->try_borrow_to("register presence callback");
  ASSERT_FALSE(callback);
  EXPECT_EQ(callback.error().message(), "Attempted to register presence callback after the Zelto instance was closed");
  auto vc = run((*guard)->virtual_connections()->find("mesh.test", types::PeerId{node->key}));
  EXPECT_EQ(vc, nullptr);
  guard.reset();

  // A second shutdown finds everything stopped already.
  run(node->mesh->shutdown());
  // The second call goes through the sequence again and reaches the registry's services and
  // presence once more, so whatever is registered there has to bear being shut down twice.
  EXPECT_EQ(*log, (std::vector<std::string>{"registry", "presence", "registry", "presence"}));
}

}  // namespace
}  // namespace zelto::peer::subsystems::mesh
