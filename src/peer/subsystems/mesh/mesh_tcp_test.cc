// Two meshes over loopback TCP: the chooser of one decides to connect to the peer its client
// transport discovered, and both ends learn of the other through their mesh state, presence and
// diagnostics.
#include <gtest/gtest.h>

#include <boost/url.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peer/subsystems/mesh/mesh_subsystem.h"
#include "peer/subsystems/mesh/mesh_test_support.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "time/virtual_time.h"
#include "time/virtual_io.h"
#include "transport_tcp/tcp_client.h"
#include "transport_tcp/tcp_server.h"

namespace zelto::peer::subsystems::mesh {
namespace {

using namespace std::chrono_literals;
using testing::MeshNode;

// One node's TCP transports, each with a manager from its mesh's builder.
struct Transports {
  ManagedConnections server_manager;
  ManagedConnections client_manager;
  std::optional<transport_tcp::TcpServer> server;
  std::optional<runtime::mpsc::Sender<transport_tcp::TcpClientRequest>> requests;
  std::optional<utils::KronTaskHandle<void>> client;
};

class MeshTcpTest : public ::testing::Test {
 protected:
  MeshTcpTest() {
    vt.advance(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()));
    const auto key = testing::new_shared_key();
    a = run(MeshNode::open(vt.handle(), dir_a.path(), key));
    b = run(MeshNode::open(vt.handle(), dir_b.path(), key));
    start_transports(*a, ta);
    start_transports(*b, tb);
  }
  ~MeshTcpTest() override {
    stop_transports(ta);
    stop_transports(tb);
    run(a->shutdown());
    run(b->shutdown());
    vt.run_until_idle();
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return testing::run_without_time(vt, std::move(task));
  }

  // Steps the virtual clock a millisecond at a time, giving real sockets a moment in between,
  // until `condition` holds or `limit` of virtual time passed.
  template <class Condition>
  bool pump_until(Condition condition, std::chrono::milliseconds limit = 60s) {
    const auto deadline = vt.now() + limit;
    while (vt.now() < deadline) {
      vt.run_until_idle();
      if (condition()) return true;
      time::wait_for_io(vt, 1ms);
      if (condition()) return true;
      vt.advance(1ms);
    }
    return condition();
  }

  void start_transports(MeshNode& n, Transports& t) {
    t.server_manager = run(n.add_transport());
    t.client_manager = run(n.add_transport());
    run([](MeshNode& node, Transports& tr) -> runtime::Task<void> {
      auto server = transport_tcp::TcpServer::create("127.0.0.1:0", false, tr.server_manager.locked, node.registry);
      if (!server) zelto::panic("a mesh test listener: " + server.error().message());
      tr.server.emplace(std::move(*server));
      co_return;
    }(n, t));
    auto [tx, rx] = runtime::mpsc::unbounded_channel<transport_tcp::TcpClientRequest>();
    t.requests.emplace(std::move(tx));
    t.client.emplace(transport_tcp::create_tcp_client_transport(t.client_manager.locked, std::move(rx), n.registry));
  }

  void stop_transports(Transports& t) {
    t.client.reset();
    t.requests.reset();
    t.server.reset();
    for (auto* m : {&t.client_manager, &t.server_manager}) {
      run([](ManagedConnections& mc) -> runtime::Task<void> {
        auto guard = co_await mc.locked->write();
        mc.manager->set_phy_conn_builder(nullptr);
        mc.manager->shutdown_tasks();
      }(*m));
    }
  }

  // Tells `t`'s client transport of a peer listening at `at`, announcing `announce`.
  void add_peer(Transports& t, const boost::asio::ip::tcp::endpoint& at, std::string announce) {
    types::DiscoveredPeer peer;
    peer.discovery_hint = std::move(announce);
    peer.address = boost::urls::url("tcp://" + at.address().to_string() + ":" + std::to_string(at.port()));
    ASSERT_TRUE(t.requests->try_send(transport_tcp::TcpClientRequest{transport_tcp::TcpClientRequest::Kind::Add, peer}));
  }

  bool knows(MeshNode& n, const base::PeerPubkey& peer) {
    auto guard = n.mesh->try_read();
    if (!guard) return false;
    return (*guard)->mesh_state()->snapshot().legacy.contains(peer);
  }

  std::string diagnostics(MeshNode& n) {
    return run([](MeshSubsystem::Shared mesh) -> runtime::Task<std::string> {
      auto guard = co_await mesh->read();
      auto d = co_await guard->diagnostics();
      co_return d.to_json();
    }(n.mesh));
  }

  time::VirtualTime vt;
  test_support::TempDir dir_a{"mesh-tcp-a"};
  test_support::TempDir dir_b{"mesh-tcp-b"};
  std::unique_ptr<MeshNode> a;
  std::unique_ptr<MeshNode> b;
  Transports ta;
  Transports tb;
};

TEST_F(MeshTcpTest, TheChooserConnectsToADiscoveredPeerAndBothMeshesLearnOfIt) {
  add_peer(ta, tb.server->local_address(), b->announce.into_discovery_format().display());
  ASSERT_TRUE(pump_until([&] { return knows(*a, b->key) && knows(*b, a->key); }))
      << "no virtual connection came up between the two meshes";

  // The managers' news of the established connection reached presence on both ends.
  auto added = [](const MeshNode& n) {
    std::size_t count = 0;
    for (const auto& e : n.presence->events) {
      const auto* m = std::get_if<mesh_topology::manager::PresenceEvent>(&e);
      if (m && std::holds_alternative<mesh_topology::manager::ConnectionAddedEvent>(*m)) ++count;
    }
    return count;
  };
  ASSERT_TRUE(pump_until([&] { return added(*a) == 1 && added(*b) == 1; }, 5s));

  // Each side lists the other by its short id among its connected peers, B's server from the
  // inbound connection and A's client from the outbound one; A's client has no peer left to
  // connect to. Checked with jq.
  const std::string b_json = diagnostics(*b);
  const std::string a_short = std::to_string(a->announce.network_id.id % 10000);
  const std::string b_short = std::to_string(b->announce.network_id.id % 10000);
  EXPECT_EQ(test_support::run_checked("printf '%s' " + test_support::shell_quote(b_json) +
                                      " | jq -c '[.transports[].connected] | add'"),
            "[" + a_short + "]\n")
      << b_json;
  const std::string a_json = diagnostics(*a);
  EXPECT_EQ(test_support::run_checked("printf '%s' " + test_support::shell_quote(a_json) +
                                      " | jq -c '[([.transports[].connected] | add), ([.transports[].disconnected] | add)]'"),
            "[[" + b_short + "],[]]\n")
      << a_json;
}

// B's virtual connection to A ends (here with B's repository, as at B's shutdown): B's tracker
// forgets A and tells its subscribers that A disconnected, and B's presence hears of the link that
// had joined and of the end.
TEST_F(MeshTcpTest, AVirtualConnectionThatEndsTakesItsPeerOutOfTheMeshState) {
  add_peer(ta, tb.server->local_address(), b->announce.into_discovery_format().display());
  ASSERT_TRUE(pump_until([&] { return knows(*a, b->key) && knows(*b, a->key); }));

  std::optional<transports::MeshEventStream> stream;
  {
    auto guard = b->mesh->try_read();
    ASSERT_TRUE(guard.has_value());
    stream.emplace((*guard)->mesh_state()->subscribe());
  }
  std::vector<transports::MeshEvent> published;
  auto collector = vt.spawn("mesh_events", [](transports::MeshEventStream& s,
                                              std::vector<transports::MeshEvent>& out) -> runtime::Task<void> {
    while (auto e = co_await s.next()) out.push_back(*e);
  }(*stream, published));
  vt.run_until_idle();
  ASSERT_FALSE(published.empty()) << "the stream starts with the current state";
  EXPECT_EQ(published.front().kind, transports::MeshEventKind::LegacyUp);
  EXPECT_EQ(published.front().peer, a->key);

  std::shared_ptr<multiplexer::VirtualConnRepo> repo;
  {
    auto guard = b->mesh->try_read();
    ASSERT_TRUE(guard.has_value());
    repo = (*guard)->virtual_connections();
  }
  (void)run(repo->shutdown());
  const auto disconnected = transports::MeshEvent::legacy_down(a->key);
  EXPECT_TRUE(pump_until([&] {
    return !knows(*b, a->key) && std::find(published.begin(), published.end(), disconnected) != published.end();
  }, 5s)) << "B still holds A, or never said A disconnected";

  std::size_t joined = 0;
  std::size_t destroyed = 0;
  for (const auto& e : b->presence->events) {
    if (const auto* j = std::get_if<VirtualConnJoined>(&e); j && j->peer == a->key) ++joined;
    if (const auto* d = std::get_if<VirtualConnDestroyed>(&e); d && d->peer == a->key) ++destroyed;
  }
  EXPECT_GE(joined, 1u);
  EXPECT_EQ(destroyed, 1u);
  collector.abort();
  vt.run_until_idle();
}

}  // namespace
}  // namespace zelto::peer::subsystems::mesh

namespace zelto::peer::subsystems::mesh {
namespace {

std::string jq_of(const std::string& json, const std::string& filter) {
  return test_support::run_checked("printf '%s' " + test_support::shell_quote(json) + " | jq -c " +
                                   test_support::shell_quote(filter));
}

// Each side's presence graph lists the other as a directly connected peer, and an observer
// registered before the connection is told of the graph that shows it.
TEST_F(MeshTcpTest, ThePresenceGraphShowsTheConnectedPeerAndObserversHearOfIt) {
  auto seen = std::make_shared<std::vector<std::string>>();
  auto seen_mu = std::make_shared<std::mutex>();
  auto id = run([](MeshSubsystem::Shared mesh, std::shared_ptr<std::vector<std::string>> out,
                   std::shared_ptr<std::mutex> mu)
                    -> runtime::Task<std::expected<PresenceObserverId, shutdown::UntilShutdownError>> {
    auto guard = co_await mesh->read();
    co_return guard->presence_register_observer([out, mu](std::string json) {
      std::lock_guard lock(*mu);
      out->push_back(std::move(json));
    });
  }(a->mesh, seen, seen_mu));
  ASSERT_TRUE(id);

  add_peer(ta, tb.server->local_address(), b->announce.into_discovery_format().display());
  auto lists = [](const MeshNode& n, const base::PeerPubkey& other) {
    auto g = n.presence->presence_graph();
    auto it = g.remote_peers.find(other);
    return it != g.remote_peers.end() && !it->second.connections.empty();
  };
  ASSERT_TRUE(pump_until([&] { return lists(*a, b->key) && lists(*b, a->key); }))
      << "the graphs never showed the connection";

  const std::string a_json = a->presence->presence_graph().to_json();
  EXPECT_EQ(jq_of(a_json, "[.remotePeers[] | [.peerKeyString, (.connections | map(.connectionType))]]"),
            "[[\"" + b->key.to_string() + "\",[\"AccessPoint\"]]]\n");
  EXPECT_EQ(jq_of(a_json, ".localPeer.connections | length"), "1\n");

  auto observed_b = [&] {
    std::lock_guard lock(*seen_mu);
    return std::any_of(seen->begin(), seen->end(),
                       [&](const std::string& j) { return j.find(b->key.to_string()) != std::string::npos; });
  };
  EXPECT_TRUE(pump_until(observed_b, 20s)) << "the observer was not told of the new peer";
  run([](MeshSubsystem::Shared mesh, PresenceObserverId observer) -> runtime::Task<void> {
    auto guard = co_await mesh->read();
    guard->presence_observer_cancel(observer);
    EXPECT_TRUE(guard->presence_observer_is_cancelled(observer));
  }(a->mesh, *id));
}

}  // namespace
}  // namespace zelto::peer::subsystems::mesh
