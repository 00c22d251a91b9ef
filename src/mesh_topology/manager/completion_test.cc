// The harvesting side of the connection manager: finished connect, finalizing and established
// tasks become changes of its maps, failures are classified and counted, and the queues the
// chooser and the presence subsystem drain fill as they should. Outcomes are handed to the task
// sets directly, with fake running connections that end when a test says so.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "auth/testing/fake_identity_source.h"
#include "logging/test_sink.h"
#include "mesh_topology/chooser.h"
#include "mesh_topology/manager/manager.h"
#include "mesh_topology/manager/test_peers.h"
#include "metrics/recorder.h"
#include "metrics/test_support.h"
#include "runtime/channel.h"
#include "test_support/temp_dir.h"
#include "transports/connect/test_support.h"
#include "transports/mesh_event/mesh_state.h"
#include "transports/model/condition_reports.h"
#include "transports/tls/test_tcp.h"

namespace zelto::mesh_topology::manager {
namespace {

using configuration::AtCapacityAction;
using logging::Level;
using test_peers::key_of;
using test_peers::Peer;
using transports::ConnectError;
using transports::ConnectionId;
using transports::RemoteDiscoveryAnnounce;
using transports::RemoteHelloAnnounce;
using types::DiscoveredPeerType;

// Completes on its first resume with the value it was given, which lets a test put a ready-made
// outcome into a task set as if real connect or finalizing work had produced it. The value is
// moved out of the coroutine's own parameter, so outcomes that can only be moved pass through as
// well.
template <class T>
runtime::Task<T> finished_with(T value) {
  co_return std::move(value);
}

// Stands in for the task that runs a connection: it stays suspended until the test sends an
// outcome. If the channel gives no value, it ends with a default outcome instead of hanging.
runtime::Task<DisconnectOutcome> ends_when(runtime::oneshot::Receiver<DisconnectOutcome> rx) {
  auto v = co_await rx.recv();
  co_return v ? *v : DisconnectOutcome{};
}

// A running connection whose end the test decides; `closed` tells whether its handle went.
struct FakeConnection {
  // Shared with the ClosingHandle, so the test can still read the flag after the manager has
  // destroyed the handle.
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  // Sending consumes the sender, so an empty optional means the end was already given. The
  // crossed-links test relies on this to skip connections it has ended before.
  std::optional<runtime::oneshot::Sender<DisconnectOutcome>> end;
  // A second call is a fatal test failure, but the assertion returns only from this function, so
  // the calling test goes on.
  void ends(DisconnectOutcome outcome) {
    ASSERT_TRUE(end.has_value());
    (void)std::move(*end).send(outcome);
    end.reset();
  }
};

// The object a fake RunningConnection hands out as its handle. Copying is deleted so that the
// destructor runs once per handle, and `closed` turns true exactly when the last shared_ptr to it
// is released.
struct ClosingHandle {
  explicit ClosingHandle(std::shared_ptr<std::atomic<bool>> c) : closed(std::move(c)) {}
  ClosingHandle(const ClosingHandle&) = delete;
  ClosingHandle& operator=(const ClosingHandle&) = delete;
  ~ClosingHandle() { closed->store(true); }
  std::shared_ptr<std::atomic<bool>> closed;
};

// A custom error whose two classifications the test picks. A permanent one makes the manager
// forget the route, a peer-terminated one queues an announce for the chooser, and with both false
// it is an ordinary failure that may be retried.
class PermanentError final : public transports::CustomConnectionError {
 public:
  explicit PermanentError(bool permanent, bool terminated = false) : permanent_(permanent), terminated_(terminated) {}
  std::string message() const override { return "custom failure"; }
  std::string debug() const override { return "PermanentError"; }
  bool is_permanent_failure() const override { return permanent_; }
  bool is_peer_terminated() const override { return terminated_; }

 private:
  bool permanent_;
  bool terminated_;
};

// An ordinary I/O failure, for tests that need something to be logged and counted without the
// route being given up.
ConnectError refused() { return ConnectError::io(std::make_error_code(std::errc::connection_refused)); }
ConnectError custom(bool permanent, bool terminated = false) {
  return ConnectError::custom(std::make_shared<PermanentError>(permanent, terminated));
}

// The announce a remote end sends in its hello. Tests give it the same number they passed to
// `discover`, so that the hello and the discovered route name the same network id.
RemoteHelloAnnounce hello_of(std::uint32_t net, std::string device = "device") {
  RemoteHelloAnnounce h;
  h.network_id = transports::NetworkId{net};
  h.device_name = std::move(device);
  return h;
}

// Joins the manager under test to recorders for its side effects: metrics go to exporter_, log
// lines to sink_ and completion signals to signals_. The runtime, the virtual clock and the
// registry come from the base fixture. Tests inject outcomes with the helpers below, turn the
// runtime, and then compare maps, queues, logs and counters.
class CompletionTest : public mesh_topology::testing::ChooserFixture {
 protected:
  CompletionTest()
      : exporter_(std::make_shared<zelto::metrics::testing::RecordingExporter>()),
        sink_(std::make_shared<logging::CaptureSink>(Level::Trace)),
        sinks_(logging::installed_sinks_and(sink_)) {
    // The manager finds its executor through the registry, so this has to be in place before a
    // test calls `make`.
    EXPECT_TRUE(registry_.register_service(executor_).has_value());
    // The metrics recorder is global to the process, so the registration is kept for the
    // destructor. Without the removal there, this exporter would go on receiving the counters of
    // later tests.
    registration_ = *zelto::metrics::global_metrics_recorder().register_exporter(exporter_);
  }
  ~CompletionTest() override { zelto::metrics::global_metrics_recorder().unregister_exporter(registration_); }

  std::unique_ptr<TransportConnectionManager> make(LegacyTransport type = LegacyTransport::Tcp) {
    // The signal callback holds its own reference to the counter, so it stays valid even if the
    // manager outlives the test body's locals. Managers made in the same test add to the same
    // counter, which is why tests compare it with a value read beforehand.
    return std::make_unique<TransportConnectionManager>(TransportId{1}, type, transports::LocalAnnounceData{},
                                                        registry_, [count = signals_] { ++*count; });
  }
  // A manager whose local identity has `local` as its peer key, with a registry of its own.
  std::unique_ptr<TransportConnectionManager> make_with_identity(LegacyTransport type, const base::PeerPubkey& local) {
    // A separate registry lets two managers in one test have different local keys, as the two ends
    // of a crossed link need; a shared one would give both the same identity source.
    service_registry::ServiceRegistry registry;
    // The layer starts from an empty map, so no override from a file influences the managers built
    // here.
    auto file = std::make_shared<configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/dir/overrides.json"), configuration::PersistableFileLayer::Map{}, 2);
    EXPECT_TRUE(registry.register_service(configuration::ParameterStore::create(executor_, {file}, file)).has_value());
    EXPECT_TRUE(registry.register_service(executor_).has_value());
    EXPECT_TRUE(registry
                    .register_service(auth::identity_source::IdentitySource(
                        std::make_shared<auth::testing::FakeIdentitySource>(local)))
                    .has_value());
    // Signals from these managers go to the same counter as those from `make`.
    return std::make_unique<TransportConnectionManager>(TransportId{1}, type, transports::LocalAnnounceData{}, registry,
                                                        [count = signals_] { ++*count; });
  }
  // A discovered peer whose connect waits on the virtual clock for longer than any test runs.
  static void discover(TransportConnectionManager& m, std::int64_t id, std::string address,
                       std::optional<std::uint32_t> net = std::nullopt) {
    // Two ids discovered with the same `net` are two routes to one peer, since failure state and
    // chooser queues go by the announce and not by the connection id. The cool-down and Bluetooth
    // tests depend on that.
    m.peer_appeared(std::make_unique<Peer>(id, std::move(address), DiscoveredPeerType::Candidate, net));
  }
  // Starts a real attempt and returns its identity, the attempt id together with the route's
  // revision. Injected outcomes must carry this same pair; the manager treats one with any other
  // pair as superseded or obsolete.
  static OutboundAttempt connect(TransportConnectionManager& m, std::int64_t id) {
    EXPECT_TRUE(m.connect_to_peer(ConnectionId{id}).has_value());
    const ConnectingEntry* e = m.connecting_entry(ConnectionId{id});
    EXPECT_NE(e, nullptr);
    // The checks above do not stop the test, so a missing entry yields a default attempt here
    // instead of a null dereference.
    return e ? e->attempt : OutboundAttempt{};
  }
  // Splits one channel between the two sides: the receiver goes into the running task the manager
  // will own, and the sender stays with the test. Keep the returned object for as long as the
  // connection should run, because it holds the only sender.
  FakeConnection fake(RunningConnection& out) {
    FakeConnection f;
    auto [tx, rx] = runtime::oneshot::channel<DisconnectOutcome>();
    f.end.emplace(std::move(tx));
    out = RunningConnection{std::make_shared<ClosingHandle>(f.closed), ends_when(std::move(rx))};
    return f;
  }
  // Hands the finalizing task set a successful outcome for `id`.
  FakeConnection finalize(TransportConnectionManager& m, std::int64_t id, std::optional<OutboundAttempt> attempt,
                          std::uint8_t key, std::optional<RemoteHelloAnnounce> hello = std::nullopt,
                          std::optional<transports::CapacityToken> token = std::nullopt) {
    // No socket or handshake is involved: the running connection, the security context and the
    // presence events are all made up here, and only the manager's handling of the finished
    // outcome is exercised.
    RunningConnection running;
    FakeConnection f = fake(running);
    transports::LegacySecurityContext context;
    context.remote_peer_key = key_of(key);
    context.remote_announce = hello;
    // Direction follows from the attempt: `finalize(m, 40, std::nullopt, 4)` has none and so gives
    // an event with is_inbound true. The event travels inside the outcome, so it becomes visible
    // only if the manager accepts the connection.
    std::vector<PresenceEvent> events{
        ConnectionAddedEvent{key_of(key), TransportId{1}, ConnectionId{id}, !attempt, LegacyTransport::Tcp, hello}};
    Finalized done{std::move(running), std::move(context), std::move(token), std::move(events)};
    // Spawning into the manager's own set means the outcome arrives by the same completion path as
    // a real one and is applied only at a later harvest.
    m.finalizing_tasks()->spawn(
        finished_with(FinalizeOutcome{ConnectionId{id}, FinalizingOrigin{attempt}, std::move(done)}));
    return f;
  }
  void fail_finalizing(TransportConnectionManager& m, std::int64_t id, std::optional<OutboundAttempt> attempt,
                       ConnectError e) {
    // As in `finalize`, an attempt marks the failure as outbound, while std::nullopt makes it an
    // inbound one with no connecting entry to remove.
    m.finalizing_tasks()->spawn(
        finished_with(FinalizeOutcome{ConnectionId{id}, FinalizingOrigin{attempt}, std::unexpected(std::move(e))}));
  }
  void fail_connect(TransportConnectionManager& m, std::int64_t id, OutboundAttempt attempt, ConnectError e) {
    // The attempt's real connect task is still waiting on the virtual clock at this time, so the
    // injected outcome is the one that reaches the manager first.
    m.connect_tasks()->spawn(finished_with(ConnectOutcome{ConnectionId{id}, attempt, std::unexpected(std::move(e))}));
  }
  // Drains the manager between turns of the runtime until `done` holds; the events drained.
  template <class F>
  std::vector<PresenceEvent> poll_until(TransportConnectionManager& m, F done) {
    std::vector<PresenceEvent> events;
    // The bound turns a state that never comes into a test failure instead of a hang. Only the
    // runtime is turned here; the virtual clock stands still, so nothing that waits for time to
    // pass gets going.
    for (int i = 0; i < 200000; ++i) {
      // Harvest comes before the check because draining is what applies finished tasks to the
      // maps. The events of the harvest that made `done` true are therefore part of the result.
      for (auto& e : m.drain_presence_events()) events.push_back(std::move(e));
      if (done()) return events;
      rt_.block_on(runtime::testing::yield());
    }
    ADD_FAILURE() << "the manager never reached the expected state";
    return events;
  }
  // Runs a fixed number of turns with no condition to wait for. Tests use it to show that nothing
  // more arrives, for example that one end is not reported twice.
  std::vector<PresenceEvent> poll_once(TransportConnectionManager& m) {
    std::vector<PresenceEvent> events;
    // Every finished task is recorded before its set's signal: once the signal count stops
    // moving between turns, everything that finished has been taken.
    for (int i = 0; i < 50; ++i) {
      for (auto& e : m.drain_presence_events()) events.push_back(std::move(e));
      rt_.block_on(runtime::testing::yield());
    }
    // A last harvest takes what the final turn of the loop made ready.
    for (auto& e : m.drain_presence_events()) events.push_back(std::move(e));
    return events;
  }
  // Turns the runtime without harvesting until `done` holds, so that what the tasks report
  // meanwhile waits on the completion channel for one later harvest.
  template <class F>
  void turn_until(F done) {
    for (int i = 0; i < 200000 && !done(); ++i) rt_.block_on(runtime::testing::yield());
    // Asking once more after the loop lets a condition met on the very last turn pass. The
    // assertion leaves only this helper, not the test that called it.
    ASSERT_TRUE(done()) << "the tasks never reported";
  }
  // Counts lines that match level, full text and target exactly. Lines with the same text from
  // another module do not count, and rewording a message in the manager breaks the tests that look
  // for it. The count covers the whole test, across every manager it made.
  int logged(Level level, std::string_view message) const {
    int n = 0;
    for (const auto& r : sink_->events()) {
      if (r.level == level && r.message == message && r.target == "zelto_mesh_topology::connection_manager") ++n;
    }
    return n;
  }
  // Adds up the recorded increments of one counter with its labels. A call is kept as text ending
  // in its amount, so increments of 1 and 2 under the same key give 3.
  std::uint64_t counted(const std::string& key) const {
    std::uint64_t n = 0;
    // The trailing space makes the key match in full, so a key that merely begins with the wanted
    // one is left out, and what follows the prefix is just the number.
    const std::string prefix = "counter_increment " + key + " ";
    for (const auto& c : exporter_->calls()) {
      if (c.starts_with(prefix)) n += std::stoull(c.substr(prefix.size()));
    }
    return n;
  }
  // Sorted so that comparisons with an expected list do not depend on the order in which the
  // manager walks its map.
  static std::vector<ConnectionId> connectable(const TransportConnectionManager& m) {
    auto ids = m.iter_connectable_peers();
    std::ranges::sort(ids);
    return ids;
  }

  std::shared_ptr<zelto::metrics::testing::RecordingExporter> exporter_;
  zelto::metrics::ExporterRegistration registration_;
  std::shared_ptr<logging::CaptureSink> sink_;
  // Built from sink_ in the constructor's initialiser list. Members are initialised in the order
  // they are declared, so this one must stay below sink_.
  logging::ScopedSinks sinks_;
  std::shared_ptr<std::atomic<int>> signals_ = std::make_shared<std::atomic<int>>(0);
};

// ---------------------------------------------------------------- establishment and end

TEST_F(CompletionTest, AFinalizedOutboundConnectionIsEstablishedAndItsEndLeavesTheMaps) {
  auto m = make();
  discover(*m, 1, "127.0.1.1", 7);
  // The attempt is kept because the finalized outcome has to present it to take over the
  // connecting entry.
  const OutboundAttempt attempt = connect(*m, 1);
  // An earlier failure; the success clears it.
  m->record_and_log_connection_failure(ConnectionId{1}, refused());
  // The tracker is looked up by announce. Checking that it exists first gives the later null check
  // its meaning: the success removed it.
  ASSERT_NE(m->failure_tracker(mesh_topology::testing::announce(7)), nullptr);

  FakeConnection conn = finalize(*m, 1, attempt, 9, hello_of(7));
  auto events = poll_until(*m, [&] { return m->is_established(ConnectionId{1}); });
  EXPECT_EQ(m->connecting_entry(ConnectionId{1}), nullptr);
  EXPECT_EQ(m->failure_tracker(mesh_topology::testing::announce(7)), nullptr);
  // One event for one establishment: the added event that was carried in the outcome, released
  // when the connection was accepted.
  ASSERT_EQ(events.size(), 1u);
  const auto* added = std::get_if<ConnectionAddedEvent>(&events[0]);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->connection_id, ConnectionId{1});
  EXPECT_FALSE(added->is_inbound);
  // Admitted without a token, the connection holds a slot of its own while its task lives.
  EXPECT_EQ(m->live_connections()->load(), 1u);
  EXPECT_EQ(counted("zelto.network.connections.established_count{transport_type=\"tcp\", direction=\"outbound\"}"),
            1u);
  auto outbound = m->iter_established_outbound_connections();
  ASSERT_EQ(outbound.size(), 1u);
  // Exact equality holds because the virtual clock has not moved since the connection was
  // accepted.
  EXPECT_EQ(outbound[0].second->established_at, now());
  EXPECT_EQ(outbound[0].second->attempt, attempt);
  EXPECT_FALSE(conn.closed->load());

  // The end is not permanent, so the route is kept, and its reason says that the peer closed it.
  // These two values choose between the queues checked below.
  conn.ends(DisconnectOutcome{false, DisconnectReason::PeerTerminated});
  events = poll_until(*m, [&] { return !m->is_established(ConnectionId{1}); });
  ASSERT_EQ(events.size(), 1u);
  const auto* removed = std::get_if<ConnectionRemovedEvent>(&events[0]);
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(*removed, (ConnectionRemovedEvent{key_of(9), TransportId{1}, ConnectionId{1}, false, false,
                                              LegacyTransport::Tcp}));
  // The route is offered again, and the chooser learns that the peer ended it.
  EXPECT_EQ(connectable(*m), std::vector<ConnectionId>{ConnectionId{1}});
  EXPECT_EQ(m->drain_peer_terminated_announces(), std::vector<RemoteDiscoveryAnnounce>{mesh_topology::testing::announce(7)});
  // Draining hands the queue over and empties it, so the chooser hears of one end only once.
  EXPECT_EQ(m->drain_peer_terminated_announces(), std::vector<RemoteDiscoveryAnnounce>{});
  // The slot belongs to the connection's task and not to its map entry, so it may come free some
  // turns after the entry has gone. That is why it is waited for separately.
  poll_until(*m, [&] { return m->live_connections()->load() == 0; });
  // A task that ran to its end reports through its outcome only.
  EXPECT_EQ(logged(Level::Debug, "Cleaning up connection after established task stopped early"), 0);
}

// The overlay's session builder as the manager sees it: each link's session runs until its
// shutdown signal fires; with no remote peer it builds nothing.
struct FakeL2Builder final : L2SessionBuilder {
  // Which peer the session claims to reach; when it is empty, `build` returns no session. The test
  // changes it between links.
  std::optional<base::PeerPubkey> remote;
  // Counts sessions that ran to their end, shared with the session coroutines so they can still
  // report after `build` has returned.
  std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);
  // Mutable because `build` is const yet has to record its calls; the mutex covers `calls` between
  // the runtime's tasks and the test body.
  mutable std::mutex mu;
  mutable std::vector<std::pair<transports::ConnectionRole, transports::InterfaceAddressPair>> calls;

  runtime::Task<std::optional<L2Session>> build(runtime::oneshot::Receiver<std::monostate> shutdown,
                                                transports::ConnectionRole role, std::function<runtime::Task<void>()>,
                                                transports::InterfaceAddressPair pair,
                                                std::weak_ptr<transports::MeshStateTracker>,
                                                std::shared_ptr<const configuration::ParameterStore>) const override {
    {
      // The call is recorded before the remote is looked at, so attempts that yield no session are
      // listed too. The block ends the lock before the coroutine returns.
      std::lock_guard lk(mu);
      calls.emplace_back(role, pair);
    }
    if (!remote) co_return std::nullopt;
    // The shutdown receiver moves into the session, which makes the manager's matching sender the
    // way to end it.
    co_return L2Session{*remote, run(std::move(shutdown), ended)};
  }
  static runtime::Task<void> run(runtime::oneshot::Receiver<std::monostate> shutdown,
                                 std::shared_ptr<std::atomic<int>> ended) {
    (void)co_await shutdown.recv();
    // Reached only after the shutdown receiver has resumed, so a count of 0 shows the session is
    // still running.
    ++*ended;
  }
};

TEST_F(CompletionTest, AnOverlayLinkRunsAsItsSessionUntilTerminatedAndALinkWithoutOneFailsAsATimeout) {
  EXPECT_FALSE(registry_.register_inner(transports::MeshStateTracker()));
  auto m = make(LegacyTransport::Udp);
  // This builder refuses every connection. An overlay link must therefore become established
  // through its session alone; if it went through the ordinary builder, it would never get a
  // running connection.
  m->set_phy_conn_builder(std::make_shared<const PhyConnBuilder>(
      [](transports::SecuredConnection, PhyConnData) -> std::optional<RunningConnection> { return std::nullopt; }));
  auto builder = std::make_shared<FakeL2Builder>();
  builder->remote = key_of(9);
  m->set_l2_session_builder(builder);
  transports::InterfaceAddressPair pair;
  // Two link-local addresses that differ only in their last byte, 1 for the local and 2 for the
  // remote end. A pair passed on the wrong way round would fail the comparison with the recorded
  // call.
  pair.local_addr.bytes[0] = 0xfe;
  pair.local_addr.bytes[1] = 0x80;
  pair.local_addr.bytes[15] = 1;
  pair.remote_addr = pair.local_addr;
  pair.remote_addr.bytes[15] = 2;

  // An incoming link: the session is built in the server role for its address pair, and the
  // connection is an established inbound one of the session's remote peer, announced as such.
  m->on_connection_ready(transports::PeerConnection::overlay(ConnectionId{21}, pair));
  auto events = poll_until(*m, [&] { return m->is_established(ConnectionId{21}); });
  {
    std::lock_guard lk(builder->mu);
    ASSERT_EQ(builder->calls.size(), 1u);
    EXPECT_EQ(builder->calls[0].first, transports::ConnectionRole::Server);
    EXPECT_EQ(builder->calls[0].second, pair);
  }
  ASSERT_EQ(events.size(), 1u);
  const auto* added = std::get_if<ConnectionAddedEvent>(&events[0]);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->remote_peer, key_of(9));
  EXPECT_TRUE(added->is_inbound);
  EXPECT_EQ(added->transport_type, LegacyTransport::Udp);
  // The session has to outlive establishment. Without this check, a session that ended at once
  // would also satisfy the count of 1 after termination.
  EXPECT_EQ(builder->ended->load(), 0);

  // Terminating the connection fires the session's shutdown; the session's end ends the connection.
  ASSERT_TRUE(m->terminate_connection(ConnectionId{21}).has_value());
  // A terminated connection stays listed as disconnecting until its task reports the end, so
  // leaving that state proves the shutdown signal reached the session.
  poll_until(*m, [&] { return !m->is_disconnecting(ConnectionId{21}); });
  EXPECT_EQ(builder->ended->load(), 1);
  EXPECT_FALSE(m->is_established(ConnectionId{21}));

  // No session comes of the next link: its finalizing fails as a time-out, and no established
  // connection is left.
  builder->remote.reset();
  m->on_connection_ready(transports::PeerConnection::overlay(ConnectionId{22}, pair));
  // The result is taken straight from the task set and not through a harvest, because the error
  // itself is to be examined and a harvest would consume it.
  auto joined = rt_.block_on(m->finalizing_tasks()->join_next());
  // Two layers are unpacked here: the set had a task to give, and that task finished without a
  // join error. Only then is the finalizing result inside it looked at.
  ASSERT_TRUE(joined.has_value() && joined->has_value());
  ASSERT_FALSE((*joined)->result.has_value());
  EXPECT_EQ((*joined)->result.error().kind(), transports::ConnectError::Kind::Timeout);
  // The missing session comes back as an ordinary failed result; it must not also raise this error
  // line.
  EXPECT_EQ(logged(Level::Error, "failing to build L2 session, Zelto is likely shutting down"), 0);
}

TEST_F(CompletionTest, APermanentEndOfAnOwningConnectionForgetsTheRouteAndQueuesItsAnnounceOnce) {
  auto m = make();
  discover(*m, 2, "127.0.1.2", 8);
  FakeConnection conn = finalize(*m, 2, connect(*m, 2), 2);
  poll_until(*m, [&] { return m->is_established(ConnectionId{2}); });
  // Permanent, but without the peer as its cause. This separates the two queues: the
  // permanent-failure announce must appear and the peer-terminated one must not.
  conn.ends(DisconnectOutcome{true, DisconnectReason::Unknown});
  auto events = poll_until(*m, [&] { return !m->is_established(ConnectionId{2}); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::get<ConnectionRemovedEvent>(events[0]).is_permanent_failure);
  EXPECT_FALSE(m->is_peer_discovered(ConnectionId{2}));
  // The revision goes together with the route, so a later discovery of the same id starts afresh
  // instead of matching an old attempt.
  EXPECT_EQ(m->stored_revision(ConnectionId{2}), std::nullopt);
  EXPECT_EQ(m->drain_permanent_failure_announces(), std::vector<RemoteDiscoveryAnnounce>{mesh_topology::testing::announce(8)});
  EXPECT_EQ(m->drain_permanent_failure_announces(), std::vector<RemoteDiscoveryAnnounce>{});
  EXPECT_EQ(m->drain_peer_terminated_announces(), std::vector<RemoteDiscoveryAnnounce>{});
}

TEST_F(CompletionTest, AnEndAfterTheRouteWasRediscoveredOnlyOffersTheRouteAgain) {
  auto m = make();
  discover(*m, 3, "127.0.1.3", 3);
  FakeConnection conn = finalize(*m, 3, connect(*m, 3), 3);
  poll_until(*m, [&] { return m->is_established(ConnectionId{3}); });
  m->peer_refreshed(std::make_unique<Peer>(3, "127.0.1.3", DiscoveredPeerType::Candidate, 3));  // new revision
  // The connection was established under the earlier revision, so from here on it no longer owns
  // the failure state of the route stored under its id.
  ASSERT_TRUE(m->terminate_connection(ConnectionId{3}).has_value());
  EXPECT_TRUE(conn.closed->load());  // terminating releases the handle
  // Both signals are set on purpose: on a current route this outcome would forget the route and
  // queue announces. That nothing of the kind happens below is due to the changed revision alone.
  conn.ends(DisconnectOutcome{true, DisconnectReason::PeerTerminated});
  auto events = poll_until(*m, [&] { return !m->is_disconnecting(ConnectionId{3}); });
  // The presence side is still told: the connection did exist, whatever became of its route.
  EXPECT_EQ(events.size(), 1u);
  // The obsolete route's end touches no failure state: still discovered, nothing queued.
  EXPECT_TRUE(m->is_peer_discovered(ConnectionId{3}));
  EXPECT_EQ(connectable(*m), std::vector<ConnectionId>{ConnectionId{3}});
  EXPECT_EQ(m->drain_permanent_failure_announces(), std::vector<RemoteDiscoveryAnnounce>{});
  EXPECT_EQ(m->drain_peer_terminated_announces(), std::vector<RemoteDiscoveryAnnounce>{});
  EXPECT_EQ(logged(Level::Debug, "Connection ended without owning current discovered-route failure state"), 1);
}

TEST_F(CompletionTest, InboundConnectionsAreEstablishedAndDuplicateIdsDropped) {
  auto m = make();
  // Without an attempt the outcome counts as inbound, so it needs neither a discovered peer nor a
  // connecting entry.
  FakeConnection first = finalize(*m, 40, std::nullopt, 4);
  poll_until(*m, [&] { return m->is_established(ConnectionId{40}); });
  EXPECT_EQ(m->iter_established_inbound_connections().size(), 1u);
  EXPECT_EQ(counted("zelto.network.connections.established_count{transport_type=\"tcp\", direction=\"inbound\"}"),
            1u);
  // A second connection under the same id is dropped, which closes it; the first one lives on.
  FakeConnection second = finalize(*m, 40, std::nullopt, 5);
  auto events = poll_until(*m, [&] { return second.closed->load(); });
  // The dropped connection's outcome carried an added event too. It must be discarded with the
  // connection, or presence would hear of a peer with no matching removal later.
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(logged(Level::Debug, "Active connection with duplicate ConnectionId detected, terminating new connection"),
            1);
  EXPECT_FALSE(first.closed->load());
  EXPECT_TRUE(m->is_established(ConnectionId{40}));
  // An inbound end carries the inbound flag; there is no route to offer.
  first.ends(DisconnectOutcome{});
  events = poll_until(*m, [&] { return !m->is_established(ConnectionId{40}); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::get<ConnectionRemovedEvent>(events[0]).is_inbound);
  // Id 40 was never discovered, so its end leaves nothing to dial.
  EXPECT_EQ(connectable(*m), std::vector<ConnectionId>{});
}

TEST_F(CompletionTest, AFinalizedOutboundConnectionThatLostItsAttemptIsClosed) {
  auto m = make();
  discover(*m, 5, "127.0.1.5");
  const OutboundAttempt attempt = connect(*m, 5);
  // Only the attempt id differs and the revision is the current one, so the rejection rests on who
  // owns the connecting entry and not on an outdated route.
  const OutboundAttempt other{AttemptId{attempt.attempt.value + 50}, attempt.revision};
  FakeConnection conn = finalize(*m, 5, other, 5);
  // Rejection shows in the handle being released: the manager lets the running connection go
  // instead of keeping it without an entry.
  poll_until(*m, [&] { return conn.closed->load(); });
  EXPECT_EQ(logged(Level::Debug, "Rejecting finalized outbound connection that no longer owns connecting state"), 1);
  EXPECT_FALSE(m->is_established(ConnectionId{5}));
  ASSERT_NE(m->connecting_entry(ConnectionId{5}), nullptr);  // the live attempt keeps its entry
}

TEST_F(CompletionTest, OnBluetoothANewOutboundConnectionReplacesOlderOutboundOnesToTheSamePeer) {
  // The same steps run on both transports. TCP is the counter-check that shows the replacement is
  // particular to Bluetooth and does not follow from two routes sharing a peer.
  for (const auto type : {LegacyTransport::Bluetooth, LegacyTransport::Tcp}) {
    SCOPED_TRACE(transports::legacy_transport_label(type));
    auto m = make_with_identity(type, key_of(9));
    discover(*m, 1, "ble-1", 1);
    // Connections 1 and 2 both get remote key 1, which is what makes them links to the same peer.
    FakeConnection old_conn = finalize(*m, 1, connect(*m, 1), 1, hello_of(1));
    poll_until(*m, [&] { return m->is_established(ConnectionId{1}); });
    // The same peer heard again under another device, and dialled there.
    discover(*m, 2, "ble-1-again", 1);
    // Leaves enough virtual time between the two dials for the spacing of Bluetooth LE connects;
    // otherwise the second connect could be held back.
    vt_.advance(std::chrono::seconds(3));
    FakeConnection new_conn = finalize(*m, 2, connect(*m, 2), 1, hello_of(1));
    // And a different peer, which stays.
    FakeConnection other = finalize(*m, 91, std::nullopt, 2, hello_of(2));
    // Waiting for both 2 and 91 ensures that every competing connection has been handled before
    // the state of the oldest is judged.
    poll_until(*m, [&] { return m->is_established(ConnectionId{2}) && m->is_established(ConnectionId{91}); });
    if (type == LegacyTransport::Bluetooth) {
      EXPECT_TRUE(m->is_disconnecting(ConnectionId{1}));
      EXPECT_TRUE(old_conn.closed->load());
      // Its attempt matched the current revision: the route is forgotten, the newer one's stays.
      EXPECT_FALSE(m->is_peer_discovered(ConnectionId{1}));
      EXPECT_TRUE(m->is_peer_discovered(ConnectionId{2}));
    } else {
      // On TCP both outbound connections to the one peer stay up side by side.
      EXPECT_TRUE(m->is_established(ConnectionId{1}));
      EXPECT_FALSE(old_conn.closed->load());
    }
    EXPECT_FALSE(new_conn.closed->load());
    EXPECT_FALSE(other.closed->load());
  }
}

// Two peers that dial each other at once over Bluetooth LE hold two links, one each way, and each
// end sees the two established in either order. Whichever order each end saw and whichever key
// sorts first, both ends keep the same one; and once that one is lost too, both ends can dial
// again, the end that let its own outbound link go included.
TEST_F(CompletionTest, BothEndsOfTwoCrossedBluetoothLinksKeepTheSameOneAndCanDialAgainOnceItIsLost) {
  struct End {
    std::uint8_t key;
    std::uint32_t net;
    std::unique_ptr<TransportConnectionManager> m;
  };
  // The three bits of `combo` cover each mix of key order and arrival order. For example combo 5,
  // binary 101, swaps the keys, lets x see its inbound link first and y its outbound one first.
  for (int combo = 0; combo < 8; ++combo) {
    const bool swapped_keys = (combo & 1) != 0;
    // Per end: whether its own outbound link is established before the one the other end dialled.
    const bool x_outbound_first = (combo & 2) != 0;
    const bool y_outbound_first = (combo & 4) != 0;
    // Only the keys are swapped; the network ids stay 11 and 12. A change in the outcome between
    // combos can then come only from the keys or the arrival order.
    End x{static_cast<std::uint8_t>(swapped_keys ? 2 : 1), 11, nullptr};
    End y{static_cast<std::uint8_t>(swapped_keys ? 1 : 2), 12, nullptr};
    x.m = make_with_identity(LegacyTransport::Bluetooth, key_of(x.key));
    y.m = make_with_identity(LegacyTransport::Bluetooth, key_of(y.key));
    discover(*x.m, 1, "ble-y", y.net);
    discover(*y.m, 1, "ble-x", x.net);
    // Later rounds reuse the same managers, so anything the previous round left behind, such as a
    // forgotten route or a stale entry, would stop the next dial.
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(::testing::Message() << "keys swapped " << swapped_keys << ", x outbound first " << x_outbound_first
                                        << ", y outbound first " << y_outbound_first << ", round " << round);
      // The two ends' own outbound links are id 1; each takes the other's as inbound id `in`.
      const std::int64_t in = 100 + round;
      const OutboundAttempt ax = connect(*x.m, 1);
      const OutboundAttempt ay = connect(*y.m, 1);
      if (::testing::Test::HasFatalFailure()) return;
      // Link A: x dialled y. Link B: y dialled x.
      FakeConnection a_at_x, b_at_x, a_at_y, b_at_y;
      auto establish = [&](End& end, bool outbound_first, FakeConnection& own, FakeConnection& other,
                           const OutboundAttempt& attempt, const End& remote) {
        // The hello names the remote end's network id, the same one it was discovered under, so
        // both links are recognised as leading to one peer.
        auto hello = hello_of(remote.net, "peer-" + std::to_string(remote.net));
        for (int i = 0; i < 2; ++i) {
          // Picks the direction for this step. With outbound_first false, step 0 compares true
          // with false and takes the inbound link, and step 1 compares false with false and takes
          // the outbound one.
          const bool outbound_now = (i == 0) == outbound_first;
          if (outbound_now) {
            own = finalize(*end.m, 1, attempt, remote.key, hello);
          } else {
            other = finalize(*end.m, in, std::nullopt, remote.key, hello);
          }
          const ConnectionId id = outbound_now ? ConnectionId{1} : ConnectionId{in};
          // A newcomer may be let go as soon as it is accepted, so either state counts as handled.
          // Waiting for establishment alone could run into the turn limit.
          poll_until(*end.m, [&] { return end.m->is_established(id) || end.m->is_disconnecting(id); });
        }
      };
      // The arguments are ordered by role, own link first. For x that is link A and for y it is
      // link B, which is why the names swap in the second call.
      establish(x, x_outbound_first, a_at_x, b_at_x, ax, y);
      establish(y, y_outbound_first, b_at_y, a_at_y, ay, x);

      // Exactly one link stays, and it is the same one at both ends.
      EXPECT_EQ(x.m->iter_established_inbound_connections().size() + x.m->iter_established_outbound_connections().size(),
                1u);
      EXPECT_EQ(y.m->iter_established_inbound_connections().size() + y.m->iter_established_outbound_connections().size(),
                1u);
      const bool a_kept_at_x = x.m->is_established(ConnectionId{1});
      const bool a_kept_at_y = y.m->is_established(ConnectionId{in});
      // Link A is id 1 at x but id `in` at y, so the comparison is across different ids. If the
      // ends disagreed, each would close the link the other kept and none would survive.
      EXPECT_EQ(a_kept_at_x, a_kept_at_y);
      EXPECT_NE(a_kept_at_x, x.m->is_established(ConnectionId{in}));
      EXPECT_NE(a_kept_at_y, y.m->is_established(ConnectionId{1}));

      // The link each end let go ends at both ends, then the one kept is lost as well.
      for (FakeConnection* c : {&a_at_x, &b_at_x, &a_at_y, &b_at_y}) {
        // A released handle marks a link its manager gave up, and its task must still report an
        // end before the id is free again.
        if (c->closed->load()) c->ends(DisconnectOutcome{});
      }
      for (FakeConnection* c : {&a_at_x, &b_at_x, &a_at_y, &b_at_y}) {
        // Whatever still has its sender was not ended in the loop above, so this ends the
        // surviving link without sending twice.
        if (c->end) c->ends(DisconnectOutcome{});
      }
      for (End* end : {&x, &y}) {
        // Ownership of an id covers more than being established. Both ids have to be free in every
        // respect before the next round can dial or accept under them.
        poll_until(*end->m, [&] { return !end->m->has_lifecycle_owner(ConnectionId{1}) &&
                                         !end->m->has_lifecycle_owner(ConnectionId{in}); });
        // The peer is still heard: its route is offered again.
        EXPECT_EQ(connectable(*end->m), std::vector<ConnectionId>{ConnectionId{1}});
      }
      // The next attempts wait out the throttle's spacing of Bluetooth LE connects.
      vt_.advance(std::chrono::seconds(3));
    }
  }
}

TEST_F(CompletionTest, AnEstablishedTaskStoppedEarlyEndsItsConnectionExactlyOnce) {
  auto m = make();
  discover(*m, 6, "127.0.1.6");
  FakeConnection conn = finalize(*m, 6, connect(*m, 6), 6);
  poll_until(*m, [&] { return m->is_established(ConnectionId{6}); });
  // Aborting means the task never returns an outcome, so the end has to be reported from the guard
  // that runs as the task is destroyed.
  m->established_tasks()->tasks.abort_all();
  auto events = poll_until(*m, [&] { return !m->is_established(ConnectionId{6}); });
  // The join error for the aborted task may arrive later than the guard's report. Extra turns give
  // it the chance to produce a second event, which the check below would catch.
  for (auto& e : poll_once(*m)) events.push_back(std::move(e));
  // One end, reported through the guard; the join error itself changes nothing.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ConnectionRemovedEvent>(events[0]).connection_id, ConnectionId{6});
  EXPECT_EQ(logged(Level::Debug, "Cleaning up connection after established task stopped early"), 1);
  EXPECT_EQ(logged(Level::Debug, "Established connection task stopped early (task error)"), 1);
  EXPECT_EQ(logged(Level::Debug, "Established task stopped after connection state was already cleaned up"), 0);
  // The slot is released on the abort path as well; otherwise each aborted connection would use up
  // part of the limit for good.
  EXPECT_EQ(m->live_connections()->load(), 0u);
  EXPECT_EQ(connectable(*m), std::vector<ConnectionId>{ConnectionId{6}});
}

TEST_F(CompletionTest, AnEndOfAnUnknownConnectionIsIgnored) {
  auto m = make();
  // Called directly with both signals set. With no record under id 42 there is no peer or route to
  // attribute them to, so no event is made and no announce is queued.
  m->on_connection_ended(ConnectionId{42}, true, DisconnectReason::PeerTerminated);
  EXPECT_EQ(logged(Level::Debug, "Unexpected connection 42 ended, ignoring."), 1);
  EXPECT_TRUE(m->drain_presence_events().empty());
  EXPECT_TRUE(m->drain_peer_terminated_announces().empty());
}

// ---------------------------------------------------------------- failures

TEST_F(CompletionTest, FailuresOfObsoleteOrSupersededAttemptsTouchNoFailureState) {
  auto m = make();
  discover(*m, 1, "127.0.1.1", 1);
  const OutboundAttempt attempt = connect(*m, 1);
  // Re-discovered since the attempt began: the route is obsolete.
  m->peer_refreshed(std::make_unique<Peer>(1, "127.0.1.1", DiscoveredPeerType::Candidate, 1));
  EXPECT_TRUE(m->should_ignore_attempt_failure(ConnectionId{1}, attempt));
  // Permanent and ended by the peer at once: on a current attempt this would forget the route and
  // fill the queues. Here only the connecting entry may go.
  fail_connect(*m, 1, attempt, custom(true, true));
  poll_until(*m, [&] { return m->connecting_entry(ConnectionId{1}) == nullptr; });
  EXPECT_EQ(logged(Level::Debug, "Connection failure belongs to an obsolete route or superseded attempt"), 1);
  EXPECT_EQ(m->failure_tracker(mesh_topology::testing::announce(1)), nullptr);
  EXPECT_TRUE(m->is_peer_discovered(ConnectionId{1}));  // a permanent error of an obsolete route forgets nothing
  EXPECT_EQ(connectable(*m), std::vector<ConnectionId>{ConnectionId{1}});
  EXPECT_TRUE(m->drain_permanent_failure_announces().empty());
  EXPECT_TRUE(m->drain_peer_terminated_announces().empty());

  // Superseded: a newer attempt owns the id and keeps its entry.
  const OutboundAttempt newer = connect(*m, 1);
  // Keeps the current revision and changes only the attempt id, so the failure is superseded
  // without the route being obsolete.
  const OutboundAttempt stale{AttemptId{newer.attempt.value + 7}, newer.revision};
  EXPECT_TRUE(m->should_ignore_attempt_failure(ConnectionId{1}, stale));
  // The call has to compare attempts before it removes anything. Going by the id alone, it would
  // delete the entry of the newer attempt that is still running.
  m->on_connect_failed(ConnectionId{1}, false, stale);
  ASSERT_NE(m->connecting_entry(ConnectionId{1}), nullptr);
  EXPECT_EQ(logged(Level::Info, "connecting entry for failed attempt is already absent"), 1);
  // The attempt that owns the entry and matches the revision is the one whose failure counts.
  EXPECT_FALSE(m->should_ignore_attempt_failure(ConnectionId{1}, newer));
  // An id nobody knows is not obsolete.
  EXPECT_FALSE(m->should_ignore_attempt_failure(ConnectionId{77}, stale));
}

TEST_F(CompletionTest, APermanentConnectFailureForgetsTheRouteEverywhere) {
  auto m = make();
  discover(*m, 2, "127.0.1.2", 2);
  const OutboundAttempt attempt = connect(*m, 2);
  // Both sets are filled beforehand to show that forgetting the route also takes its id out of
  // them. An id left there would reach the chooser with no route behind it.
  m->failed_peer_ids.insert(ConnectionId{2});
  m->refreshed_peer_ids.insert(ConnectionId{2});
  fail_connect(*m, 2, attempt, custom(true));
  poll_until(*m, [&] { return m->connecting_entry(ConnectionId{2}) == nullptr; });
  EXPECT_FALSE(m->is_peer_discovered(ConnectionId{2}));
  EXPECT_EQ(m->stored_revision(ConnectionId{2}), std::nullopt);
  EXPECT_TRUE(m->drain_failed_peer_ids().empty());
  EXPECT_TRUE(m->drain_refreshed_peer_ids().empty());
  EXPECT_EQ(m->drain_permanent_failure_announces(), std::vector<RemoteDiscoveryAnnounce>{mesh_topology::testing::announce(2)});
  EXPECT_TRUE(m->drain_permanent_failure_announces().empty());
  EXPECT_EQ(connectable(*m), std::vector<ConnectionId>{});
  EXPECT_EQ(logged(Level::Warn, "failed to connect to peer"), 1);
}

TEST_F(CompletionTest, OnlyAPeerWithAnotherRouteGetsTheRetryCooldown) {
  // Failed ids are what the chooser turns into cool-downs, so the presence of the id in the
  // drained set stands for the cool-down here.
  for (const bool second_route : {false, true}) {
    SCOPED_TRACE(second_route ? "two routes" : "one route");
    auto m = make();
    discover(*m, 3, "127.0.1.3", 3);
    if (second_route) discover(*m, 4, "127.0.2.3", 3);  // another address, the same announce
    const OutboundAttempt attempt = connect(*m, 3);
    // Not permanent, so the route stays in both cases, but marked as ended by the peer, which has
    // its own queue apart from the cool-down.
    fail_connect(*m, 3, attempt, custom(false, true));
    poll_until(*m, [&] { return m->connecting_entry(ConnectionId{3}) == nullptr; });
    // With one route the id must be absent, with two it must be present. The second route shares
    // only the announce, so the manager has to look for alternatives by peer and not by address.
    EXPECT_EQ(m->drain_failed_peer_ids().contains(ConnectionId{3}), second_route);
    EXPECT_TRUE(m->is_peer_discovered(ConnectionId{3}));
    auto ids = connectable(*m);
    EXPECT_NE(std::ranges::find(ids, ConnectionId{3}), ids.end());
    // The peer ended it: the chooser hears of that too.
    EXPECT_EQ(m->drain_peer_terminated_announces(), std::vector<RemoteDiscoveryAnnounce>{mesh_topology::testing::announce(3)});
  }
}

TEST_F(CompletionTest, RepeatedFailuresLogOnceWhenTheThresholdIsCrossedWithinTheWindow) {
  auto m = make();
  // The steps below are timed for exactly these values, so a changed default fails here first and
  // not in some later count.
  ASSERT_EQ(m->failure_threshold(), 3u);
  ASSERT_EQ(m->failure_window(), std::chrono::seconds(60));
  discover(*m, 1, "127.0.1.1", 1);
  const ConnectionId id{1};
  const std::string error_text = "repeatedly failed to connect to peer (exceeded 3 failures in 60s)";
  auto fail = [&] { m->record_and_log_connection_failure(id, refused()); };
  fail();
  vt_.advance(std::chrono::seconds(10));
  fail();
  EXPECT_EQ(logged(Level::Warn, "failed to connect to peer"), 2);
  vt_.advance(std::chrono::seconds(50));  // the first failure is now exactly at the cut-off: it stays
  fail();
  // The failures came at 0, 10 and 60 seconds. At 60 the window reaches back to 0 and includes it,
  // which makes three and meets the threshold, so this failure is logged as an error instead of a
  // warning.
  EXPECT_EQ(logged(Level::Error, error_text), 1);
  EXPECT_TRUE(m->failure_tracker(mesh_topology::testing::announce(1))->exceeded);
  // Once the threshold is exceeded, further failures in the window drop to debug level, so a peer
  // that stays unreachable does not repeat the error.
  fail();
  EXPECT_EQ(logged(Level::Debug, "still repeatedly failing to connect to peer"), 1);
  EXPECT_EQ(logged(Level::Error, error_text), 1);
  // After a long quiet time pruning empties the window: a fresh count, and the next crossing
  // is an error again.
  vt_.advance(std::chrono::seconds(120));
  fail();
  // At 180 seconds the window begins at 120, past all four earlier failures. Only the new one is
  // left, and the exceeded mark has to fall with the count or the next crossing would stay silent.
  EXPECT_FALSE(m->failure_tracker(mesh_topology::testing::announce(1))->exceeded);
  EXPECT_EQ(m->failure_tracker(mesh_topology::testing::announce(1))->recent_failures.size(), 1u);
  fail();
  fail();
  // The two further failures bring the fresh window to three again, which is the second crossing.
  EXPECT_EQ(logged(Level::Error, error_text), 2);
  // The fields name the error, the connection and the transport.
  for (const auto& r : sink_->events()) {
    if (r.message != error_text) continue;
    ASSERT_EQ(r.fields.size(), 3u);
    EXPECT_EQ(r.fields[0].name, "error");
    EXPECT_EQ(r.fields[1].name, "connection_id");
    EXPECT_EQ(r.fields[2].name, "transport");
  }
  // A connection without a discovered peer is only warned about.
  m->record_and_log_connection_failure(ConnectionId{99}, refused());
  // Two warnings before the first crossing, two after the quiet time and one for the unknown
  // connection make five; crossings are logged as errors and so do not count here.
  EXPECT_EQ(logged(Level::Warn, "failed to connect to peer"), 5);
}

TEST_F(CompletionTest, FinalizingFailuresAreCountedByWhoseCapacityRanOut) {
  auto m = make();
  discover(*m, 1, "127.0.1.1", 1);
  discover(*m, 2, "127.0.1.2", 2);
  const OutboundAttempt a1 = connect(*m, 1);
  const OutboundAttempt a2 = connect(*m, 2);
  // Our own limit counts as inbound, even for an outbound origin; the peer's as outbound.
  fail_finalizing(*m, 1, a1, ConnectError::of(ConnectError::Kind::LocalAtCapacity));
  fail_finalizing(*m, 2, a2, ConnectError::hello(transports::HelloError::remote_at_capacity()));
  // An inbound failure only logs.
  fail_finalizing(*m, 50, std::nullopt, refused());
  // The inbound failure has no connecting entry whose removal could be watched, so its log line
  // serves as the sign that it was handled.
  poll_until(*m, [&] {
    return m->connecting_entry(ConnectionId{1}) == nullptr && m->connecting_entry(ConnectionId{2}) == nullptr &&
           logged(Level::Warn, "failed to finalize inbound connection") == 1;
  });
  const std::string rejected = "zelto.network.connections.rejected_count{transport_type=\"tcp\", ";
  EXPECT_EQ(counted(rejected + "direction=\"inbound\", reason=\"at_capacity_local\"}"), 1u);
  EXPECT_EQ(counted(rejected + "direction=\"outbound\", reason=\"at_capacity_remote\"}"), 1u);
  // Both kinds of capacity failure feed this one queue. The order in which the tasks finish is not
  // fixed, so the result is sorted by network id before it is compared.
  auto at_capacity = m->drain_at_capacity_announces();
  std::ranges::sort(at_capacity, {}, [](const auto& a) { return a.network_id->id; });
  EXPECT_EQ(at_capacity, (std::vector<RemoteDiscoveryAnnounce>{mesh_topology::testing::announce(1),
                                                               mesh_topology::testing::announce(2)}));
  EXPECT_TRUE(m->drain_at_capacity_announces().empty());
  // Lack of capacity is temporary, so both routes remain on offer; holding back is left to the
  // chooser.
  EXPECT_EQ(connectable(*m), (std::vector<ConnectionId>{ConnectionId{1}, ConnectionId{2}}));
}

// A peer whose certificate this side refuses is told to the host once, whichever way the
// connection went and however often it is retried; a refusal by the peer (an alert here) is not.
TEST_F(CompletionTest, ARefusedCertificateIsToldOncePerPeer) {
  std::mutex mu;
  std::vector<std::pair<std::uint32_t, transports::TransportCondition>> told;
  auto reports = registry_.get_or_register_with<transports::ConditionReports>([] { return transports::ConditionReports(); });
  reports->set_sink([&](std::uint32_t source, transports::TransportCondition c) {
    std::lock_guard lock(mu);
    told.emplace_back(source, c);
  });
  // A certificate verification error that carries the key of the refused peer. The key is 32 bytes
  // of the given number, so refusal(1) is the same peer each time and refusal(2) another one.
  auto refusal = [](std::uint8_t peer) {
    std::array<std::uint8_t, 32> key{};
    key.fill(peer);
    return ConnectError::tls(transports::tls::Error::io(transports::tls::IoError{
        transports::tls::make_verify_error(X509_V_ERR_CERT_SIGNATURE_FAILURE), "invalid peer certificate", key}));
  };
  auto m = make();
  discover(*m, 1, "127.0.1.1", 1);
  fail_finalizing(*m, 1, connect(*m, 1), refusal(1));
  poll_until(*m, [&] { return m->connecting_entry(ConnectionId{1}) == nullptr; });
  // The same peer again over a new outbound attempt, and then inbound in the next line. Neither
  // may be reported, because the record goes by peer key and not by connection or direction.
  fail_finalizing(*m, 1, connect(*m, 1), refusal(1));
  fail_finalizing(*m, 60, std::nullopt, refusal(1));
  fail_finalizing(*m, 61, std::nullopt, refusal(2));
  // A protocol error with no verification result and no key: the peer's refusal of this side. It
  // is logged as a finalizing failure like the others but not told to the host.
  fail_finalizing(*m, 62, std::nullopt,
                  ConnectError::tls(transports::tls::Error::io(transports::tls::IoError{
                      std::make_error_code(std::errc::protocol_error), "tlsv1 alert decrypt error"})));
  // Connections 60, 61 and 62 each log one line, reported to the host or not, so three lines mean
  // all inbound failures were handled.
  poll_until(*m, [&] { return logged(Level::Warn, "failed to finalize inbound connection") == 3; });
  std::lock_guard lock(mu);
  using C = transports::TransportCondition;
  // One entry for peer 1 and one for peer 2. They are equal because the condition carries the
  // transport and not the peer.
  EXPECT_EQ(told, (std::vector<std::pair<std::uint32_t, C>>{{transports::condition_source::kTcp, C::CannotEstablishConnection},
                                                             {transports::condition_source::kTcp, C::CannotEstablishConnection}}));
  EXPECT_EQ(logged(Level::Warn, "refused a peer whose certificate does not verify; told once per peer"), 2);
}

TEST_F(CompletionTest, TheChooserLearnsWhatTheManagerQueuedAndTheQueuesEmpty) {
  MeshChooser chooser(registry_);
  auto m = make();
  discover(*m, 1, "127.0.1.1", 1);                             // fails for good
  discover(*m, 2, "127.0.1.2", 2);                             // refused for capacity
  discover(*m, 3, "127.0.1.3", 3);                             // two routes, one fails
  discover(*m, 4, "127.0.2.3", 3);
  fail_connect(*m, 1, connect(*m, 1), custom(true));
  fail_finalizing(*m, 2, connect(*m, 2), ConnectError::hello(transports::HelloError::remote_at_capacity()));
  fail_connect(*m, 3, connect(*m, 3), custom(false, true));
  poll_until(*m, [&] {
    return m->connecting_entry(ConnectionId{1}) == nullptr && m->connecting_entry(ConnectionId{2}) == nullptr &&
           m->connecting_entry(ConnectionId{3}) == nullptr;
  });
  // Moves all queued outcomes to the chooser in one call. The wait above matters, since a failure
  // not yet harvested would not be in any queue.
  m->hand_outcomes_to(chooser);
  // The chooser keeps its records under different keys: a block is by network id, capacity and
  // peer-ended waits are by network id and transport, and the retry cool-down is by connection id.
  EXPECT_TRUE(chooser.blocked_peers().contains(transports::NetworkId{1}));
  EXPECT_TRUE(chooser.at_capacity_backoffs().contains({transports::NetworkId{2}, LegacyTransport::Tcp}));
  EXPECT_TRUE(chooser.peer_terminated_cooldowns().contains({transports::NetworkId{3}, LegacyTransport::Tcp}));
  // Route 4 leads to the same peer, so it stays free of this cool-down while route 3 waits.
  EXPECT_TRUE(chooser.connect_cooldowns().contains(ConnectionId{3}));
  // A re-announcement lifts the retry cool-down.
  m->peer_refreshed(std::make_unique<Peer>(3, "127.0.1.3", DiscoveredPeerType::Candidate, 3));
  m->hand_outcomes_to(chooser);
  EXPECT_FALSE(chooser.connect_cooldowns().contains(ConnectionId{3}));
  EXPECT_TRUE(m->drain_failed_peer_ids().empty());
  EXPECT_TRUE(m->drain_refreshed_peer_ids().empty());
  EXPECT_TRUE(m->drain_permanent_failure_announces().empty());
  EXPECT_TRUE(m->drain_at_capacity_announces().empty());
  EXPECT_TRUE(m->drain_evicted_announces().empty());
  EXPECT_TRUE(m->drain_peer_terminated_announces().empty());
}

// ---------------------------------------------------------------- orphans

TEST_F(CompletionTest, AnAttemptWhoseConnectTaskWentIsCleanedUpAndItsRouteOffered) {
  auto m = make();
  discover(*m, 1, "127.0.1.1");
  (void)connect(*m, 1);
  // Only the task is aborted and the entry is left in place, so no outcome will ever come for it.
  // The task's guard has to report the stop for the entry to be swept.
  m->connecting_entry(ConnectionId{1})->connect_task.abort();
  poll_until(*m, [&] { return m->connecting_entry(ConnectionId{1}) == nullptr; });
  EXPECT_EQ(logged(Level::Warn, "Cleaning up orphaned connecting state after task cancellation"), 1);
  EXPECT_EQ(logged(Level::Debug, "Cleaned up orphaned connection"), 1);
  EXPECT_EQ(connectable(*m), std::vector<ConnectionId>{ConnectionId{1}});
}

TEST_F(CompletionTest, AStopReportedByAReplacedAttemptLeavesTheNewAttemptsRecord) {
  auto m = make();
  m->peer_appeared(std::make_unique<Peer>(1, "127.0.1.1", DiscoveredPeerType::Force));
  (void)connect(*m, 1);
  // Withdrawing a forced peer aborts its attempt; the peer is back and tried again before the
  // harvest hears that the first attempt's task went.
  const int before = *signals_;
  m->peer_disappeared(ConnectionId{1});
  // This turns the runtime without harvesting, which keeps the first attempt's stop report waiting
  // in the channel until the second attempt exists.
  turn_until([&] { return *signals_ >= before + 2; });  // the withdrawal's signal, then the guard's
  m->peer_appeared(std::make_unique<Peer>(1, "127.0.1.1", DiscoveredPeerType::Force));
  const OutboundAttempt second = connect(*m, 1);
  // Harvests the stale report now that id 1 belongs to the second attempt. A sweep by id alone
  // would remove the new record here.
  poll_once(*m);
  const ConnectingEntry* e = m->connecting_entry(ConnectionId{1});
  ASSERT_NE(e, nullptr);
  // Comparing the whole attempt shows that the surviving entry is the second one and not the first
  // left in place.
  EXPECT_EQ(e->attempt, second);
  EXPECT_EQ(logged(Level::Warn, "Cleaning up orphaned connecting state after task cancellation"), 0);
}

// ---------------------------------------------------------------- the order of reports

TEST_F(CompletionTest, ReportsTakenInOneHarvestAreAppliedInTheOrderTheyArrived) {
  auto m = make();
  FakeConnection first = finalize(*m, 40, std::nullopt, 4);
  poll_until(*m, [&] { return m->is_established(ConnectionId{40}); });
  // The first connection ends, then a new one arrives under the same id; one harvest takes both.
  const int before = *signals_;
  first.ends(DisconnectOutcome{});
  turn_until([&] { return *signals_ >= before + 2; });  // the guard's signal, then the report's
  // The same id with a different key, so the events and the final entry show which of the two
  // connections they belong to.
  FakeConnection second = finalize(*m, 40, std::nullopt, 5);
  turn_until([&] { return *signals_ >= before + 3; });
  // A single drain has to take both reports; a loop of drains could hide a wrong order by applying
  // them in separate harvests.
  const std::vector<PresenceEvent> events = m->drain_presence_events();
  // Taken the other way round, the new connection would be dropped as a duplicate of the old.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<ConnectionRemovedEvent>(events[0]).remote_peer, key_of(4));
  EXPECT_EQ(std::get<ConnectionAddedEvent>(events[1]).remote_peer, key_of(5));
  EXPECT_FALSE(second.closed->load());
  const auto inbound = m->iter_established_inbound_connections();
  ASSERT_EQ(inbound.size(), 1u);
  EXPECT_EQ(inbound[0].second->remote_key, key_of(5));
}

TEST_F(CompletionTest, AConnectionThatEndsWhileClosingLeavesNoRecord) {
  // The end can arrive as a normal outcome or through the guard of an aborted task. Both must
  // clear a record that has already moved from established to disconnecting.
  for (const bool stopped_early : {false, true}) {
    SCOPED_TRACE(stopped_early ? "its task stopped early" : "its task finished");
    auto m = make();
    FakeConnection conn = finalize(*m, 7, std::nullopt, 7);
    poll_until(*m, [&] { return m->is_established(ConnectionId{7}); });
    ASSERT_TRUE(m->terminate_connection(ConnectionId{7}).has_value());
    ASSERT_TRUE(m->is_disconnecting(ConnectionId{7}));
    if (stopped_early) {
      m->established_tasks()->tasks.abort_all();
    } else {
      conn.ends(DisconnectOutcome{});
    }
    auto events = poll_until(*m, [&] { return !m->is_disconnecting(ConnectionId{7}); });
    // Goes on harvesting after the record has gone, so a second removal event for the same
    // connection would be counted below.
    for (auto& e : poll_once(*m)) events.push_back(std::move(e));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<ConnectionRemovedEvent>(events[0]).connection_id, ConnectionId{7});
    EXPECT_FALSE(m->is_connection_tracked(ConnectionId{7}));
    EXPECT_TRUE(m->snapshot_connections().empty());
    EXPECT_EQ(m->live_connections()->load(), 0u);
  }
}

// ---------------------------------------------------------------- admission at the limit

TEST_F(CompletionTest, EvictionOrderIsByEstablishmentThenId) {
  // t0 is the earlier instant. Each instant is used twice, so the order has to fall back on the id
  // in both halves of the list.
  const time::Instant t0(100, 0);
  const time::Instant t1(100, 5);
  std::vector<EvictionCandidate> base{{ConnectionId{5}, false, t1}, {ConnectionId{3}, false, t0},
                                      {ConnectionId{4}, false, t0}, {ConnectionId{1}, false, t1}};
  struct Case {
    AtCapacityAction action;
    std::vector<std::int64_t> order;
  };
  // Oldest first puts 3 and 4 from t0 ahead of 1 and 5 from t1, with the smaller id first on a
  // tie. Dropping the newest uses the exact reverse, ties included: 5, 1, 4, 3.
  for (const Case& c : {Case{AtCapacityAction::DropOldest, {3, 4, 1, 5}}, Case{AtCapacityAction::DropNewest, {5, 1, 4, 3}}}) {
    auto list = base;
    TransportConnectionManager::pick_eviction_victims(c.action, list);
    std::vector<std::int64_t> ids;
    for (const auto& v : list) ids.push_back(v.connection_id.value);
    EXPECT_EQ(ids, c.order) << configuration::variant_name(c.action);
  }
  // Ids are compared as signed numbers: the top bit makes an id smaller.
  std::vector<EvictionCandidate> signed_ids{{ConnectionId{1}, false, t0}, {ConnectionId{-1}, false, t0}};
  TransportConnectionManager::pick_eviction_victims(AtCapacityAction::DropOldest, signed_ids);
  // Read as an unsigned number, -1 would be the largest id and come last.
  EXPECT_EQ(signed_ids[0].connection_id, ConnectionId{-1});
}

class AdmissionTest : public CompletionTest {
 protected:
  // A TCP manager with a limit of 4, whose established connections have the given ages.
  std::unique_ptr<TransportConnectionManager> with_connections(std::vector<std::pair<std::int64_t, bool>> conns) {
    // Set before the manager is made, and checked again just below, so the cases can count on a
    // limit of 4.
    set<std::uint64_t>("mesh_chooser_max_wlan_connections", 4);
    auto m = make();
    EXPECT_EQ(m->connection_limit(), std::optional<std::size_t>(4));
    for (const auto& [id, outbound] : conns) {
      EstablishedEntry e;
      e.remote_key = key_of(static_cast<std::uint8_t>(id));
      e.established_at = now();
      // An entry holding a peer counts as outbound and one without as inbound; the entry is given
      // no other sign of its direction here.
      if (outbound) e.peer = std::make_unique<test_peers::AddressRef>("o" + std::to_string(id), id);
      m->add_established(ConnectionId{id}, std::move(e));
      // One second between entries makes the order of the list the order of age, so the first
      // element is the oldest.
      vt_.advance(std::chrono::seconds(1));
    }
    return m;
  }
  std::vector<ConnectionId> disconnecting(const TransportConnectionManager& m) {
    std::vector<ConnectionId> out;
    // Looks up every id from 0 to 99, which gives an ascending list. Ids used with this helper
    // have to stay in that range.
    for (std::int64_t id = 0; id < 100; ++id) {
      if (m.is_disconnecting(ConnectionId{id})) out.push_back(ConnectionId{id});
    }
    return out;
  }
};

TEST_F(AdmissionTest, DroppingActionsEvictInboundBeforeOutboundInTheirOrder) {
  struct Case {
    AtCapacityAction action;
    // Slots in use, which can be more than the connections listed, since a slot may belong to one
    // that is not yet established. With the limit at 4, admission must free live - 4 + 1 slots:
    // one at 4, two at 5 and none at 3.
    std::uint64_t live;
    std::vector<std::pair<std::int64_t, bool>> conns;  // id, outbound; oldest first
    std::vector<std::int64_t> evicted;
  };
  // In the fourth row two must go: the only inbound one, 2, goes first, and then the oldest
  // outbound one, 1. In the sixth row dropping the newest takes inbound 2 first although it is
  // older than 4 and 5, and then 5.
  const Case cases[] = {
      {AtCapacityAction::DropOldest, 4, {{1, true}, {2, false}, {3, false}, {4, true}}, {2}},
      {AtCapacityAction::DropOldest, 4, {{1, true}, {4, true}}, {1}},
      {AtCapacityAction::DropOldest, 5, {{1, true}, {2, false}, {3, false}, {4, true}}, {2, 3}},
      {AtCapacityAction::DropOldest, 5, {{1, true}, {2, false}, {4, true}}, {1, 2}},
      {AtCapacityAction::DropNewest, 4, {{1, true}, {2, false}, {3, false}, {4, true}}, {3}},
      {AtCapacityAction::DropNewest, 5, {{1, true}, {2, false}, {4, true}, {5, true}}, {2, 5}},
      {AtCapacityAction::DropOldest, 3, {{1, true}, {2, false}}, {}},  // below the limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << configuration::variant_name(c.action) << " live " << c.live << " first "
                                    << c.conns.front().first);
    set("mesh_chooser_at_capacity_action", c.action);
    auto m = with_connections(c.conns);
    // Overwrites the count directly, because the entries were added by hand and the case decides
    // how many slots are taken.
    m->live_connections()->store(c.live);
    // Totals are compared as differences, so whatever building the manager and its entries added
    // to them does not matter.
    const std::uint64_t evicted_before = m->established_totals()->evicted_count();
    const std::uint64_t moved_before = m->established_totals()->disconnecting_count();
    // No value means the inbound connection is admitted with no further check; the evictions have
    // already begun by the time this returns.
    EXPECT_EQ(m->resolve_inbound_capacity_check(), std::nullopt);
    EXPECT_EQ(m->established_totals()->evicted_count() - evicted_before, c.evicted.size());
    EXPECT_EQ(m->established_totals()->disconnecting_count() - moved_before, c.evicted.size());
    std::vector<ConnectionId> want;
    for (auto id : c.evicted) want.push_back(ConnectionId{id});
    // The helper returns ids in ascending order, while the table may list victims in the order
    // they are chosen.
    std::ranges::sort(want);
    EXPECT_EQ(disconnecting(*m), want);
    // Evicted outbound connections are announced to the chooser.
    std::size_t outbound_evicted = 0;
    for (auto id : c.evicted) {
      for (const auto& [cid, out] : c.conns) outbound_evicted += (cid == id && out) ? 1 : 0;
    }
    EXPECT_EQ(m->drain_evicted_announces().size(), outbound_evicted);
  }
  const std::string oldest = "zelto.network.connections.evicted_count{transport_type=\"tcp\", reason=\"drop_oldest\"}";
  // The five drop-oldest rows evict 1, 1, 2, 2 and 0 connections, six in all.
  EXPECT_EQ(counted(oldest), 6u);
  // One warning per admission that evicts, not per connection: six of the seven rows reach the
  // limit.
  EXPECT_EQ(logged(Level::Warn, "evicting connections to admit new inbound"), 6);
}

TEST_F(AdmissionTest, AcceptAdmitsPastTheLimitAndRejectLeavesItToTheCheck) {
  set("mesh_chooser_at_capacity_action", AtCapacityAction::Accept);
  auto m = with_connections({});
  // Three of four slots taken, so the same mode is first seen below the limit, where it logs at
  // debug level and counts nothing.
  m->live_connections()->store(3);
  EXPECT_EQ(m->resolve_inbound_capacity_check(), std::nullopt);
  EXPECT_EQ(logged(Level::Debug, "admitting inbound: mode=Accept (no hard cap)"), 1);
  m->live_connections()->store(4);
  EXPECT_EQ(m->resolve_inbound_capacity_check(), std::nullopt);
  EXPECT_EQ(logged(Level::Warn, "admitting inbound over capacity: mode=Accept (no hard cap)"), 1);
  EXPECT_EQ(counted("zelto.network.connections.admitted_over_capacity_count{transport_type=\"tcp\", reason=\"accept\"}"),
            1u);

  // Dropping with every slot held by connections not yet established admits with a warning.
  set("mesh_chooser_at_capacity_action", AtCapacityAction::DropOldest);
  // There are four live slots but no established entry to evict. Waiting for one could block
  // admission, so the connection is let in over the limit.
  EXPECT_EQ(m->resolve_inbound_capacity_check(), std::nullopt);
  EXPECT_EQ(logged(Level::Warn, "admitting inbound with no evictable candidates (all slots in finalizing/disconnecting)"),
            1);

  // Reject counts every live slot, outbound ones too, against the limit.
  set("mesh_chooser_at_capacity_action", AtCapacityAction::Reject);
  // Under Reject the decision is not made here: the caller gets a check object, and the slot is
  // claimed when `try_acquire` is called.
  auto check = m->resolve_inbound_capacity_check();
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(check->limit(), 4u);
  // Four live slots against a limit of four leave no room, and the failed claim must not change
  // the count.
  EXPECT_FALSE(check->try_acquire().has_value());
  m->live_connections()->store(2);
  {
    // Holding the token is holding the slot: the count goes from 2 to 3 here and back to 2 when
    // the token is destroyed at the end of the block.
    auto token = check->try_acquire();
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(m->live_connections()->load(), 3u);
  }
  EXPECT_EQ(m->live_connections()->load(), 2u);
}

// ---------------------------------------------------------------- over loopback

runtime::Task<DisconnectOutcome> ends_with(runtime::oneshot::Receiver<DisconnectOutcome> rx) {
  auto v = co_await rx.recv();
  co_return v ? *v : DisconnectOutcome{};
}

// Collects the sender of every connection a builder makes, so the test can end them later. The
// mutex is there because the builder runs within the manager's tasks while the test reads from
// outside.
struct Ends {
  std::mutex mu;
  std::vector<runtime::oneshot::Sender<DisconnectOutcome>> senders;
};

// Replaces the layer above a secured connection: the handshake is real, but the running connection
// that follows only waits for an outcome from the test.
std::shared_ptr<const PhyConnBuilder> ending_builder(std::shared_ptr<Ends> ends) {
  return std::make_shared<const PhyConnBuilder>(
      [ends](transports::SecuredConnection, PhyConnData) -> std::optional<RunningConnection> {
        auto [tx, rx] = runtime::oneshot::channel<DisconnectOutcome>();
        std::lock_guard lk(ends->mu);
        ends->senders.push_back(std::move(tx));
        // The handle has no work to do here, so any shared object will serve.
        return RunningConnection{std::make_shared<int>(0), ends_with(std::move(rx))};
      });
}

TEST(ConnectionCompletion, BothEndsOfALoopbackConnectionBecomeEstablishedAndLeaveWhenItEnds) {
  auto rt = runtime::testing::make_runtime();
  test_support::TempDir da, db;
  auto a = transports::testing::open_instance(rt, transports::testing::unit_test_identity("mesh.example"), da.path(), "a");
  auto b = transports::testing::open_instance(rt, transports::testing::unit_test_identity("mesh.example"), db.path(), "b");
  auto ends_a = std::make_shared<Ends>();
  auto ends_b = std::make_shared<Ends>();
  {
    TransportConnectionManager ma(TransportId{1}, LegacyTransport::Tcp, a.announce, a.registry, {});
    TransportConnectionManager mb(TransportId{2}, LegacyTransport::Tcp, b.announce, b.registry, {});
    // The builders must be set before a connection becomes ready, since finalizing uses them to
    // turn a secured stream into a running connection.
    ma.set_phy_conn_builder(ending_builder(ends_a));
    mb.set_phy_conn_builder(ending_builder(ends_b));
    auto [c, s] = rt.handle().block_on(transports::tls::testing::tcp_pair());
    auto peer = std::make_unique<Peer>(12, "127.0.1.12", DiscoveredPeerType::Candidate, 12);
    // The connection can only be moved, while the callable stored in the peer may need to be
    // copyable, so it sits behind a shared pointer. It is moved out on the first connect, and this
    // peer is therefore good for a single dial.
    auto stream = std::make_shared<std::optional<transports::PeerConnection>>(
        transports::PeerConnection::raw_stream(ConnectionId{12}, transports::ConnectionRole::Client, std::move(c),
                                               transports::TransportSettings{}));
    peer->connects = [stream]() -> runtime::Task<std::expected<transports::PeerConnection, ConnectError>> {
      co_return std::move(**stream);
    };
    ma.peer_appeared(std::move(peer));
    ASSERT_TRUE(ma.connect_to_peer(ConnectionId{12}).has_value());
    // The accepting side has no dial or connecting entry: the server half of the pair goes
    // straight to finalizing, which makes it inbound at `mb`.
    mb.on_connection_ready(transports::PeerConnection::raw_stream(ConnectionId{21}, transports::ConnectionRole::Server,
                                                                  std::move(s), transports::TransportSettings{}));
    std::vector<PresenceEvent> ea, eb;
    auto drain_both = [&] {
      for (auto& e : ma.drain_presence_events()) ea.push_back(std::move(e));
      for (auto& e : mb.drain_presence_events()) eb.push_back(std::move(e));
    };
    // Both managers are drained on each turn because the handshake needs both sides to move
    // forward, and either may become established first.
    for (int i = 0; i < 200000 && !(ma.is_established(ConnectionId{12}) && mb.is_established(ConnectionId{21})); ++i) {
      drain_both();
      rt.block_on(runtime::testing::yield());
    }
    ASSERT_TRUE(ma.is_established(ConnectionId{12}));
    ASSERT_TRUE(mb.is_established(ConnectionId{21}));
    EXPECT_EQ(ma.connecting_entry(ConnectionId{12}), nullptr);
    ASSERT_EQ(ea.size(), 1u);
    ASSERT_EQ(eb.size(), 1u);
    const auto& added_a = std::get<ConnectionAddedEvent>(ea[0]);
    const auto& added_b = std::get<ConnectionAddedEvent>(eb[0]);
    EXPECT_FALSE(added_a.is_inbound);
    EXPECT_TRUE(added_b.is_inbound);
    ASSERT_TRUE(added_a.remote_announce.has_value());
    // The name comes from the other instance's announce, which shows that the hello really crossed
    // the connection.
    EXPECT_EQ(added_a.remote_announce->device_name, "b");
    // The accepting side took its place through its token; the connecting side a slot of its own.
    EXPECT_EQ(ma.live_connections()->load(), 1u);
    EXPECT_EQ(mb.live_connections()->load(), 1u);

    for (auto* ends : {ends_a.get(), ends_b.get()}) {
      std::lock_guard lk(ends->mu);
      // Exactly one sender per side also shows that each builder was called once for the one
      // connection.
      ASSERT_EQ(ends->senders.size(), 1u);
      (void)std::move(ends->senders[0]).send(DisconnectOutcome{});
    }
    ea.clear();
    eb.clear();
    for (int i = 0; i < 200000 && (ma.is_established(ConnectionId{12}) || mb.is_established(ConnectionId{21})); ++i) {
      drain_both();
      rt.block_on(runtime::testing::yield());
    }
    EXPECT_FALSE(ma.is_established(ConnectionId{12}));
    EXPECT_FALSE(mb.is_established(ConnectionId{21}));
    ASSERT_EQ(ea.size(), 1u);
    ASSERT_EQ(eb.size(), 1u);
    EXPECT_EQ(std::get<ConnectionRemovedEvent>(ea[0]).remote_peer, added_a.remote_peer);
    EXPECT_EQ(ma.iter_connectable_peers(), std::vector<ConnectionId>{ConnectionId{12}});
    // No draining is needed for this: the slots come free as the tasks and their tokens are
    // destroyed, which can be later than the removal from the maps.
    for (int i = 0; i < 200000 && (ma.live_connections()->load() != 0 || mb.live_connections()->load() != 0); ++i) {
      rt.block_on(runtime::testing::yield());
    }
    EXPECT_EQ(ma.live_connections()->load(), 0u);
    EXPECT_EQ(mb.live_connections()->load(), 0u);
  }
}

TEST(ConnectionCompletion, AFinalizingAttemptWhoseTaskWentIsCleanedUpAndItsRouteOffered) {
  auto rt = runtime::testing::make_runtime();
  test_support::TempDir dir;
  auto a = transports::testing::open_instance(rt, transports::testing::unit_test_identity("mesh.example"), dir.path(), "a");
  auto sink = std::make_shared<logging::CaptureSink>(Level::Debug);
  logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
  {
    TransportConnectionManager m(TransportId{1}, LegacyTransport::Tcp, a.announce, a.registry, {});
    // The handshake never completes in this test, so the builder is set but not reached.
    m.set_phy_conn_builder(ending_builder(std::make_shared<Ends>()));
    m.peer_appeared(std::make_unique<Peer>(1, "127.0.1.1"));
    ASSERT_TRUE(m.connect_to_peer(ConnectionId{1}).has_value());
    const OutboundAttempt attempt = m.connecting_entry(ConnectionId{1})->attempt;
    auto [client, server] = rt.handle().block_on(transports::tls::testing::tcp_pair());
    // Must come before on_connection_ready: it says which attempt the ready connection belongs to,
    // and so ties the finalizing task to the existing connecting entry.
    m.set_ready_attempt(FinalizingOrigin{attempt});
    // Securing waits for a TLS handshake the other end never answers.
    m.on_connection_ready(transports::PeerConnection::raw_stream(ConnectionId{1}, transports::ConnectionRole::Client,
                                                                 std::move(client), transports::TransportSettings{}));
    const ConnectingEntry* e = m.connecting_entry(ConnectionId{1});
    ASSERT_NE(e, nullptr);
    // The entry stays the same and passes from connecting to finalizing, so the abort below hits
    // the finalizing task and not the connect task.
    ASSERT_TRUE(e->finalizing);
    e->finalizing_task->abort();
    // Harvesting within the loop is essential, since the entry is removed only when the manager
    // processes the report of the stopped task.
    for (int i = 0; i < 200000 && m.connecting_entry(ConnectionId{1}) != nullptr; ++i) {
      (void)m.drain_presence_events();
      rt.block_on(runtime::testing::yield());
    }
    EXPECT_EQ(m.connecting_entry(ConnectionId{1}), nullptr);
    EXPECT_EQ(m.iter_connectable_peers(), std::vector<ConnectionId>{ConnectionId{1}});
  }
  // The abort reaches the task either before it resumes (its guard marks the entry for the
  // sweep) or inside the handshake, which then ends as an ordinary failure: once either way.
  int swept = 0;
  int failed = 0;
  for (const auto& r : sink->events()) {
    // Each comparison adds 1 when it matches. Summing both messages accepts either way the abort
    // may land, while a total of 2 would mean the attempt was cleaned up twice and 0 that it was
    // not reported.
    swept += r.message == "Cleaning up finalizing state after task cancellation";
    failed += r.message == "failed to connect to peer";
  }
  EXPECT_EQ(swept + failed, 1);
}

}  // namespace
}  // namespace zelto::mesh_topology::manager
